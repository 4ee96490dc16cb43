#ifndef STATS_HISTORY_H
#define STATS_HISTORY_H

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QStringList>
#include <QVector>

#include <array>

// The engine's statistics, one sample a second for the whole session, per
// stream (the room's own figures under the empty name). Each figure is kept
// as how far it is from what was expected of it (predicted(): a counter
// grows as before, bytes as the bit rate says, the rest stays), bit-packed
// in blocks of 64 samples at the width the block needs: a steady figure
// costs a byte per block, a jittering one its jitter.
class StatsHistory
{
public:
    enum Field {
        TimeMs, // since the epoch
        BpsSent,
        BpsReceived,
        BytesSent,
        BytesReceived,
        PacketsSent,
        PacketsReceived,
        PacketsLost,
        LostPercent,
        RttMs,
        FrameRate,
        FrameWidth,
        FrameHeight,
        Codec, // index into codecs()
        kFieldCount
    };
    using Sample = std::array<qint64, kFieldCount>;

    // `codec` is named once per stream and kept as an index.
    void add(const QString &stream, const Sample &sample, const QString &codec = QString());
    QStringList streams() const { return order_; }
    int count(const QString &stream) const;
    QVector<Sample> samples(const QString &stream) const;
    // The latest sample of a stream (zeros if none).
    Sample latest(const QString &stream) const;
    const QStringList &codecs() const { return codecs_; }
    // Bytes held by the packed history (what grows with the session).
    qint64 bytesUsed() const;
    static const char *fieldName(int field);
    void clear();

private:
    static constexpr int kBlock = 64;
    struct Series {
        int count = 0;
        Sample last{};
        Sample lastDelta{};
        std::array<std::array<quint64, kBlock>, kFieldCount> pending{}; // zigzagged residuals
        std::array<QByteArray, kFieldCount> packed;
    };
    static qint64 predicted(const Sample &current, qint64 lastDelta, int field);
    static void flushBlock(Series &s, int field, int n);

    QHash<QString, Series> series_;
    QStringList order_;
    QStringList codecs_;
};

#endif
