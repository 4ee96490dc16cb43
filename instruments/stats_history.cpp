/*
 * Keeps the samples of each stream in memory, compressed without loss. add() stores for every
 * field only how far its change missed a prediction, and packs these misses a block at a time with
 * just the bits the widest one needs. samples() repeats the same predictions in the same field
 * order to rebuild the values, so the two must stay exact mirrors. The newest samples wait
 * unpacked until their block is full and are read from there.
 */
#include "stats_history.h"

namespace {

// Maps small numbers of either sign to small unsigned ones, so that they need few bits: 0, -1, 1,
// -2 become 0, 1, 2, 3.
quint64 zigzag(qint64 v)
{
    return (quint64(v) << 1) ^ quint64(v >> 63);
}

qint64 unzigzag(quint64 v)
{
    return qint64(v >> 1) ^ -qint64(v & 1);
}

// Goes through unsigned numbers because signed overflow is undefined in C++, while unsigned wraps
// and wrapAdd() undoes it exactly.
qint64 wrapSub(qint64 a, qint64 b)
{
    return qint64(quint64(a) - quint64(b));
}

qint64 wrapAdd(qint64 a, qint64 b)
{
    return qint64(quint64(a) + quint64(b));
}

// Zero needs no bits, so a block whose predictions all held costs just its width byte.
int bitsFor(quint64 v)
{
    int n = 0;
    while (v) {
        ++n;
        v >>= 1;
    }
    return n;
}

// Appends a block: its width in a byte, then `n` values of `width` bits,
// least significant first, padded to a byte.
void pack(QByteArray &out, const quint64 *values, int n, int width)
{
    // Grown by an eighth rather than doubled: a day's history is held whole.
    const int needed = out.size() + 1 + (n * width + 7) / 8;
    if (needed > out.capacity())
        out.reserve(needed + needed / 8 + 256);
    out.append(char(width));
    quint64 acc = 0; // fewer than 8 bits wait here between values
    int have = 0;
    for (int i = 0; i < n; ++i) {
        quint64 v = values[i];
        for (int left = width; left > 0;) {
            // At most 7 bits wait in acc, so 56 more still fit in its 64. A 64-bit value goes in
            // as 56 and then 8.
            const int take = qMin(left, 56);
            acc |= (v & ((quint64(1) << take) - 1)) << have;
            v = take < 64 ? v >> take : 0;
            have += take;
            left -= take;
            for (; have >= 8; have -= 8, acc >>= 8)
                out.append(char(acc & 0xFF));
        }
    }
    if (have > 0)
        out.append(char(acc & 0xFF));
}

// Reads back what pack() wrote, block after block. beginBlock() must come before a block's values,
// and the array must outlive the reader, which holds only a reference.
class BlockReader
{
public:
    explicit BlockReader(const QByteArray &data) : data_(data) {}
    int beginBlock()
    {
        have_ = 0; // the padding of the block before
        acc_ = 0;
        return quint8(data_.at(pos_++));
    }
    // Collects the value from its lowest bits up, a byte at a time. A width of 0 touches no byte
    // and gives 0.
    quint64 read(int width)
    {
        quint64 v = 0;
        for (int got = 0; got < width;) {
            if (have_ == 0) {
                acc_ = quint8(data_.at(pos_++));
                have_ = 8;
            }
            const int take = qMin(width - got, have_);
            v |= (acc_ & ((quint64(1) << take) - 1)) << got;
            acc_ >>= take;
            have_ -= take;
            got += take;
        }
        return v;
    }

private:
    const QByteArray &data_;
    int pos_ = 0;
    quint64 acc_ = 0;
    int have_ = 0;
};

} // namespace

// What a figure's change is expected to be: a counter grows as it grew a
// second ago, bytes as the bit rate of the same sample says (fields before
// it in the sample, known to the reader too), anything else stays.
qint64 StatsHistory::predicted(const Sample &current, qint64 lastDelta, int field)
{
    switch (field) {
    case BytesSent:
        // At 800,000 bit/s the counter is expected to grow by 100,000 bytes.
        return current[BpsSent] / 8;
    case BytesReceived:
        return current[BpsReceived] / 8;
    case TimeMs:
    case PacketsSent:
    case PacketsReceived:
    case PacketsLost:
        return lastDelta;
    default:
        return 0;
    }
}

// The names stand in the order of the field numbers. A number out of range gives an empty string.
const char *StatsHistory::fieldName(int field)
{
    static const char *const names[kFieldCount] = {
        "timeMs",      "bpsSent",         "bpsReceived", "bytesSent",   "bytesReceived",
        "packetsSent", "packetsReceived", "packetsLost", "lostPercent", "rttMs",
        "frameRate",   "frameWidth",      "frameHeight", "codec"};
    return field >= 0 && field < kFieldCount ? names[field] : "";
}

void StatsHistory::flushBlock(Series &s, int field, int n)
{
    quint64 widest = 0;
    for (int i = 0; i < n; ++i)
        widest |= s.pending[size_t(field)][size_t(i)];
    pack(s.packed[size_t(field)], s.pending[size_t(field)].data(), n, bitsFor(widest));
}

void StatsHistory::add(const QString &stream, const Sample &sample, const QString &codec)
{
    auto it = series_.find(stream);
    if (it == series_.end()) {
        it = series_.insert(stream, Series());
        order_.append(stream);
    }
    Series &s = *it;
    Sample value = sample;
    if (!codec.isEmpty()) {
        // The codec list is shared by all streams and only appended to until clear(), so indexes
        // in older samples stay valid.
        int index = codecs_.indexOf(codec);
        if (index < 0) {
            codecs_.append(codec);
            index = codecs_.size() - 1;
        }
        value[Codec] = index;
    } else {
        // With no codec given the stream keeps its previous one, or -1 on its first sample.
        // Whatever the caller put in this field is replaced.
        value[Codec] = s.count ? s.last[Codec] : -1;
    }
    const int slot = s.count % kBlock;
    for (int f = 0; f < kFieldCount; ++f) {
        // In wrapping arithmetic: any figure, however far it jumps, comes back.
        const qint64 delta = wrapSub(value[size_t(f)], s.last[size_t(f)]);
        // Packets sent of 100, 150 and 201 change by 100, 50 and 51, miss the prediction by 100,
        // -50 and 1, and are stored as 200, 99 and 2.
        const qint64 residual = wrapSub(delta, predicted(value, s.lastDelta[size_t(f)], f));
        s.pending[size_t(f)][size_t(slot)] = zigzag(residual);
        s.lastDelta[size_t(f)] = delta;
    }
    s.last = value;
    ++s.count;
    if (s.count % kBlock == 0)
        for (int f = 0; f < kFieldCount; ++f)
            flushBlock(s, f, kBlock);
}

int StatsHistory::count(const QString &stream) const
{
    const auto it = series_.constFind(stream);
    return it == series_.constEnd() ? 0 : it->count;
}

// An unknown stream gives a sample of zeros, so count() is needed to tell it from a real one.
StatsHistory::Sample StatsHistory::latest(const QString &stream) const
{
    const auto it = series_.constFind(stream);
    return it == series_.constEnd() ? Sample{} : it->last;
}

QVector<StatsHistory::Sample> StatsHistory::samples(const QString &stream) const
{
    QVector<Sample> out;
    const auto it = series_.constFind(stream);
    if (it == series_.constEnd())
        return out;
    const Series &s = *it;
    out.resize(s.count);
    // Samples before this index are in packed blocks, the rest still in pending.
    const int full = s.count / kBlock * kBlock;
    // Fields are rebuilt one after another over all samples, in ascending order, because
    // predicted() reads the bit rate from out[i] when it reaches the byte counters.
    for (int f = 0; f < kFieldCount; ++f) {
        BlockReader reader(s.packed[size_t(f)]);
        qint64 last = 0, lastDelta = 0;
        int width = 0;
        for (int i = 0; i < s.count; ++i) {
            quint64 z;
            if (i < full) {
                if (i % kBlock == 0)
                    width = reader.beginBlock();
                z = reader.read(width);
            } else {
                z = s.pending[size_t(f)][size_t(i % kBlock)];
            }
            // The figures before this one in the sample are already known.
            const qint64 delta = wrapAdd(unzigzag(z), predicted(out[i], lastDelta, f));
            last = wrapAdd(last, delta);
            lastDelta = delta;
            out[i][size_t(f)] = last;
        }
    }
    return out;
}

// Counts reserved capacity, not just bytes in use; stream names and codec names are left out.
qint64 StatsHistory::bytesUsed() const
{
    qint64 n = 0;
    for (const Series &s : series_) {
        n += qint64(sizeof(Series));
        for (const QByteArray &b : s.packed)
            n += b.capacity();
    }
    return n;
}

// The three go together: samples hold indexes into codecs_, and order_ names the entries of
// series_.
void StatsHistory::clear()
{
    series_.clear();
    order_.clear();
    codecs_.clear();
}
