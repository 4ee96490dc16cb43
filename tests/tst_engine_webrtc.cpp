// The stand-in's WebRTC connection on its own: a sender and a receiver in
// one process, no server between them, the texts handed over by the test
// as signalling would: offer and answer, ICE candidates, pictures that
// arrive decoded, data channel messages both ways, the network's
// impairment acting live, and the encoder following a bitrate change.
// They meet in a network of the test's own.

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine_check.h"
#include "engine_media_check.h"
#include "media/frame.h"
#include "media/media.h"
#include "media/stamp.h"
#include "media/webrtc_peer.h"
#include "private_network.h"

using namespace standin;
using namespace standin::media;
using namespace enginetest;

namespace {

std::string &privateAddress()
{
    static std::string address;
    return address;
}

// Every picture different from the last, so that the encoder spends all it
// is allowed and its output shows its target.
class NoisySource : public SourceBase
{
public:
    NoisySource(int w, int h, int fps) : SourceBase(w, h, fps) {}

protected:
    void render(Frame &frame, uint64_t counter, bool) override
    {
        picture_.fill(frame.pixels, frame.width, frame.height, int(counter));
        frame.wholeChanged = true;
    }

private:
    NoisyPicture picture_;
};

// A sender and a receiver, each told what the other says as signalling
// would tell it: on a thread of the test's own, never inside the callback
// that said it (the peers call back on GStreamer's threads).
class PeerPair
{
public:
    PeerPair(WebRtcPeerOptions senderOptions, WebRtcPeerOptions receiverOptions)
    {
        senderOptions.role = WebRtcPeerOptions::Sender;
        receiverOptions.role = WebRtcPeerOptions::Receiver;
        senderOptions.iceAddress = receiverOptions.iceAddress = privateAddress();
        std::string why;
        receiver = WebRtcPeer::create(receiverOptions, callbacks(false), &why);
        if (!receiver)
            std::fprintf(stderr, "receiver: %s\n", why.c_str());
        CHECK(receiver);
        sender = WebRtcPeer::create(senderOptions, callbacks(true), &why);
        if (!sender)
            std::fprintf(stderr, "sender: %s\n", why.c_str());
        CHECK(sender);
        courier_ = std::thread([this] { deliver(); });
    }
    PeerPair(const PeerPair &) = delete;
    PeerPair &operator=(const PeerPair &) = delete;
    ~PeerPair()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        courier_.join();
        sender.reset();
        receiver.reset();
    }

    // What each side said or received so far, in order.
    std::vector<std::string> said(bool bySender) const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return bySender ? senderSaid_ : receiverSaid_;
    }
    std::vector<std::string> received(bool bySender) const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return bySender ? senderReceived_ : receiverReceived_;
    }
    std::vector<std::string> failures() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return failures_;
    }

    std::shared_ptr<WebRtcPeer> sender, receiver;

private:
    WebRtcPeer::Callbacks callbacks(bool isSender)
    {
        WebRtcPeer::Callbacks c;
        c.description = [this, isSender](const std::string &type, const std::string &sdp) {
            post(isSender, type,
                 [this, isSender, type, sdp] { other(isSender)->setRemoteDescription(type, sdp); });
        };
        c.candidate = [this, isSender](int mline, const std::string &candidate) {
            post(isSender, "candidate", [this, isSender, mline, candidate] {
                other(isSender)->addRemoteCandidate(mline, candidate);
            });
        };
        c.failed = [this, isSender](const std::string &why) {
            std::lock_guard<std::mutex> lock(mutex_);
            failures_.push_back(std::string(isSender ? "sender: " : "receiver: ") + why);
        };
        c.data = [this, isSender](const std::string &, const std::string &message) {
            std::lock_guard<std::mutex> lock(mutex_);
            (isSender ? senderReceived_ : receiverReceived_).push_back(message);
        };
        return c;
    }
    WebRtcPeer *other(bool isSender) { return isSender ? receiver.get() : sender.get(); }

    void post(bool bySender, const std::string &what, std::function<void()> task)
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            (bySender ? senderSaid_ : receiverSaid_).push_back(what);
            tasks_.push_back(std::move(task));
        }
        wake_.notify_all();
    }

    // Both peers exist before anything one of them said reaches the other.
    void deliver()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
            if (stopping_)
                return;
            std::function<void()> task = std::move(tasks_.front());
            tasks_.pop_front();
            lock.unlock();
            task();
            lock.lock();
        }
    }

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> tasks_;
    bool stopping_ = false;
    std::vector<std::string> senderSaid_, receiverSaid_;
    std::vector<std::string> senderReceived_, receiverReceived_;
    std::vector<std::string> failures_;
    std::thread courier_;
};

size_t countOf(const std::vector<std::string> &v, const std::string &what)
{
    size_t n = 0;
    for (const std::string &s : v)
        n += s == what;
    return n;
}

void printFailures(const PeerPair &pair)
{
    for (const std::string &f : pair.failures())
        std::fprintf(stderr, "   %s\n", f.c_str());
}

// The sender offers, the receiver answers, each once, and candidates go
// both ways; the pictures the receiver decodes are the sender's, one frame
// after another (their stamps read back in order), at the sent size.
void offerAnswerCarriesPictures()
{
    for (const orvo::lyn::VideoCodec codec : {orvo::lyn::codec_vp8, orvo::lyn::codec_h264}) {
        const VideoCodecKind kind = codecKind(codec);
        std::printf("   %s\n", codecName(kind));
        if (!codecAvailable(kind)) {
            // The sender refuses rather than sending another codec.
            CHECK(codec != orvo::lyn::codec_vp8);
            continue;
        }
        WebRtcPeerOptions s, r;
        s.video = makeTestPattern("Peer camera", 320, 240, 30);
        s.codec = codec;
        PeerPair pair(s, r);
        CHECK_WAIT(pair.receiver->framesDecoded() >= 20 || !pair.failures().empty());
        printFailures(pair);
        CHECK(pair.failures().empty());
        CHECK_EQ(countOf(pair.said(true), "offer"), size_t(1));
        CHECK_EQ(countOf(pair.said(true), "answer"), size_t(0));
        CHECK_EQ(countOf(pair.said(false), "answer"), size_t(1));
        CHECK_EQ(countOf(pair.said(false), "offer"), size_t(0));
        CHECK(countOf(pair.said(true), "candidate") >= 1);
        CHECK(countOf(pair.said(false), "candidate") >= 1);
        CHECK(pair.sender->accepted());
        CHECK_EQ(pair.sender->videoCodec(), std::string(codecName(kind)));
        CHECK_EQ(pair.receiver->videoCodec(), std::string(codecName(kind)));
        CHECK(pair.sender->framesSent() >= pair.receiver->framesDecoded());
        CHECK(pair.receiver->packetsReceived() > 0);

        Frame f;
        std::vector<uint32_t> numbers;
        CHECK_WAIT([&] {
            Stamp st;
            if (pair.receiver->latest(&f) &&
                readStamp(f.data(), f.width, f.height, f.stride(), &st))
                numbers.push_back(st.frame);
            return numbers.size() >= 10;
        }());
        CHECK_EQ(f.width, 320);
        CHECK_EQ(f.height, 240);
        for (size_t i = 1; i < numbers.size(); ++i)
            CHECK(numbers[i] > numbers[i - 1]);
        // Only the namespace's address was offered.
        for (const std::string &seen : candidatesSeen())
            CHECK_EQ(seen.substr(seen.find(' ') + 1), privateAddress());
    }
}

// Messages on the data channel arrive whole and as they were sent, text
// and binary alike, from the sender and from the receiver's own channel;
// one larger than a channel carries is refused with a reason, and the
// channel goes on.
void dataChannelCarriesMessages()
{
    WebRtcPeerOptions s, r;
    s.data = r.data = true;
    PeerPair pair(s, r);
    const std::vector<std::string> messages = {
        "hello",
        "成员 ✓ \"quoted\" \\ back",
        std::string("binary\0with a NUL", 17),
        std::string("\xFF\xFE not UTF-8"),
        std::string(60000, 'x'),
    };
    std::string why;
    CHECK_WAIT(pair.sender->sendData("first", &why));
    CHECK_WAIT(pair.received(false).size() == 1 || !pair.failures().empty());
    printFailures(pair);
    CHECK_EQ(pair.received(false).at(0), std::string("first"));
    for (const std::string &m : messages) {
        if (!pair.sender->sendData(m, &why))
            std::fprintf(stderr, "   not sent (%zu bytes): %s\n", m.size(), why.c_str());
        CHECK(pair.sender->sendData(m + "!", &why));
    }
    CHECK_WAIT(pair.received(false).size() == 1 + 2 * messages.size());
    const std::vector<std::string> got = pair.received(false);
    for (size_t i = 0; i < messages.size(); ++i) {
        CHECK(got[1 + 2 * i] == messages[i]);
        CHECK(got[2 + 2 * i] == messages[i] + "!");
    }

    CHECK_WAIT(pair.receiver->sendData("back to you", &why));
    CHECK_WAIT(pair.received(true).size() == 1);
    CHECK_EQ(pair.received(true).at(0), std::string("back to you"));

    why.clear();
    CHECK(!pair.sender->sendData(std::string(1 << 20, 'y'), &why));
    CHECK(!why.empty());
    CHECK(pair.sender->sendData("after", &why));
    CHECK_WAIT(pair.received(false).size() == 2 + 2 * messages.size());
    CHECK_EQ(pair.received(false).back(), std::string("after"));

    // A connection without a channel says so.
    WebRtcPeerOptions plain;
    plain.video = makeTestPattern("No channel", 160, 120, 15);
    PeerPair without(plain, WebRtcPeerOptions());
    why.clear();
    CHECK(!without.sender->sendData("nobody", &why));
    CHECK(!why.empty());
}

// What the network does to the sender's packets changes live: with all
// of them lost nothing more comes out of the receiver's jitter buffer, and
// once the loss is lifted pictures are decoded again.
void impairmentActsLive()
{
    WebRtcPeerOptions s, r;
    s.video = makeTestPattern("Impaired", 320, 240, 30);
    PeerPair pair(s, r);
    CHECK_WAIT(pair.receiver->framesDecoded() >= 10 || !pair.failures().empty());
    printFailures(pair);
    CHECK(pair.failures().empty());

    Impairment lost;
    lost.lossPercent = 100;
    pair.sender->setImpairment(lost);
    // What was on its way when the loss began comes out first.
    uint64_t sent = pair.sender->framesSent();
    CHECK_WAIT(pair.sender->framesSent() >= sent + 10);
    const uint64_t packets = pair.receiver->packetsReceived();
    const uint64_t decoded = pair.receiver->framesDecoded();
    sent = pair.sender->framesSent();
    CHECK_WAIT(pair.sender->framesSent() >= sent + 30);
    CHECK_EQ(pair.receiver->packetsReceived(), packets);
    CHECK_EQ(pair.receiver->framesDecoded(), decoded);

    pair.sender->setImpairment(Impairment());
    CHECK_WAIT(pair.receiver->packetsReceived() > packets);
    CHECK_WAIT(pair.receiver->framesDecoded() >= decoded + 10);
}

// The sender's video bits a second, from its statistics: the time `bytes`
// more take to go out; 0 if they do not within 10 s.
double sentBitsPerSecond(WebRtcPeer &sender, uint64_t bytes)
{
    auto videoBytes = [&] {
        for (const PeerStreamStats &st : sender.stats(2000)) {
            if (st.video && st.outbound)
                return st.bytes;
        }
        return uint64_t(0);
    };
    const uint64_t b0 = videoBytes();
    const auto t0 = std::chrono::steady_clock::now();
    uint64_t b1 = b0;
    if (!waitFor([&] { return (b1 = videoBytes()) >= b0 + bytes; }))
        return 0;
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return double(b1 - b0) * 8 / s;
}

// A new target reaches the live encoder: what goes on the wire follows it
// down and up again, and the receiver's estimate, once it gives one, caps
// what is applied.
void bitrateChangeReachesTheEncoder()
{
    WebRtcPeerOptions s, r;
    s.video = std::make_shared<NoisySource>(320, 240, 30);
    s.bitrate = 1200000;
    PeerPair pair(s, r);
    CHECK_WAIT(pair.receiver->framesDecoded() >= 10 || !pair.failures().empty());
    printFailures(pair);
    CHECK(pair.failures().empty());

    // Rates measured over 50 kB (2 s at the low target), each tried a few
    // times: a loaded machine may hold the encoder up for a while, and the
    // encoder takes a moment to follow.
    auto rateSettles = [&](const std::function<bool(double)> &ok) {
        double rate = 0;
        for (int i = 0; i < 6; ++i) {
            rate = sentBitsPerSecond(*pair.sender, 50000);
            std::printf("   %.0f bit/s (applied %d, estimate %d)\n", rate,
                        pair.sender->appliedBitrate(), pair.sender->estimatedBitrate());
            if (ok(rate))
                return true;
        }
        return false;
    };
    const auto capped = [&](int wanted) {
        const int estimate = pair.sender->estimatedBitrate();
        return estimate > 0 ? std::min(wanted, std::max(20000, estimate)) : wanted;
    };
    CHECK(rateSettles([&](double rate) { return rate > 0.5 * capped(1200000); }));
    pair.sender->setBitrate(200000);
    CHECK(pair.sender->appliedBitrate() <= 200000);
    CHECK(rateSettles([](double rate) { return rate < 200000 * 1.6; }));
    pair.sender->setBitrate(1200000);
    CHECK(rateSettles([&](double rate) { return rate > 0.5 * capped(1200000); }));
    CHECK(pair.sender->appliedBitrate() <= 1200000);
}

} // namespace

int main(int argc, char **argv)
{
    // Before any thread starts.
    std::string why;
    privateAddress() = enterPrivateNetwork(&why);
    if (privateAddress().empty())
        skipTest("no network of our own: " + why);
    return runMediaCases(argc, argv,
                         {
                             CASE(offerAnswerCarriesPictures),
                             CASE(dataChannelCarriesMessages),
                             CASE(impairmentActsLive),
                             CASE(bitrateChangeReachesTheEncoder),
                         });
}
