/*
 * Shows the newest decoded picture of a stream straight from the decoder's buffer, without a copy.
 * On each draw render() asks the callback for the current decoder output, takes its latest
 * picture, reads the stamp in it and hands the picture to the frame. noteStamp() turns the stamps
 * into running counts and delays. These have a lock of their own, so they can be read or restarted
 * from outside the drawing thread.
 */
#include "webrtc_peer.h"

#include "runtime.h"
#include "stamp.h"

namespace standin {
namespace media {

namespace {

// Pulled on the drawing thread like any source.
class ReceivedSource : public SourceBase
{
public:
    ReceivedSource(std::function<std::shared_ptr<DecodedPictures>()> pictures, int width,
                   int height, int fps, std::string label)
        : SourceBase(width, height, fps), pictures_(std::move(pictures)), label_(std::move(label))
    {
    }

    ReceivedStamps stamps() const
    {
        std::lock_guard<std::mutex> lock(stampsMutex_);
        return stamps_;
    }
    // Puts read back to 0, so the next stamp counts as a first one again: it sets first and
    // firstDelayUs anew and is logged.
    void restartStamps()
    {
        std::lock_guard<std::mutex> lock(stampsMutex_);
        stamps_ = ReceivedStamps();
    }

protected:
    bool drawsOnArrival() const override { return true; }
    bool arrived() override
    {
        const auto pictures = pictures_();
        // Tests for a difference, not for more, so a decoder whose count starts again lower is
        // noticed too.
        return pictures && pictures->framesDecoded() != decoded_.seq;
    }
    void render(Frame &frame, uint64_t, bool fresh) override
    {
        const auto pictures = pictures_();
        if (!pictures)
            return;
        bool newer = pictures->latest(&decoded_);
        if (!newer && fresh && decoded_.seq) {
            // The picture shown went with the frame just made anew, and
            // decoded_ holds an older one: the newest once more.
            decoded_.seq = 0;
            newer = pictures->latest(&decoded_);
        }
        // A seq of 0 means no picture has been taken yet; the frame stays as it is.
        if (!decoded_.seq)
            return;
        // The picture is not shown in this call, but decoded_.seq stays set. When the frame comes
        // back made anew in the new size, the `fresh` branch above fetches the picture again.
        if (decoded_.width != frame.width || decoded_.height != frame.height) {
            setFormat(decoded_.width, decoded_.height, fps()); // from the next frame on
            return;
        }
        if (newer) {
            Stamp st;
            // Set even if no stamp is found, so that the compositor takes this result instead of
            // reading the picture a second time.
            frame.stampRead = true;
            frame.stamped =
                readStamp(decoded_.data(), decoded_.width, decoded_.height, decoded_.stride(), &st);
            frame.stampFrame = st.frame;
            frame.stampCaptureUs = st.captureUs;
            if (frame.stamped)
                noteStamp(st);
            // Shown as the decoder gave it: the renders scale from its buffer.
            frame.showHeld(decoded_);
        }
        // Only the frame keeps the picture it shows.
        decoded_.release();
    }

private:
    void noteStamp(const Stamp &st)
    {
        // Signed, because the sender's clock may be ahead: a capture at 5020000 seen at 5000000
        // gives -20000, not a huge number.
        const int64_t delay = int64_t(stampClockUs()) - int64_t(st.captureUs);
        bool first;
        {
            std::lock_guard<std::mutex> lock(stampsMutex_);
            ReceivedStamps &t = stamps_;
            first = t.read == 0;
            // A paused publisher's picture, sent again: not a new frame.
            if (!first && st.frame == t.last)
                return;
            if (first) {
                t.first = st.frame;
                t.firstDelayUs = delay;
            } else {
                // Frames 7, 8, 10, 9 give three steps, of which one is a unit step (7 to 8) and
                // one goes backwards (10 to 9); the jump from 8 to 10 counts as a step alone.
                ++t.steps;
                if (st.frame == t.last + 1)
                    ++t.unitSteps;
                else if (st.frame < t.last)
                    ++t.backwards;
            }
            ++t.read;
            t.last = st.frame;
            t.lastDelayUs = delay;
            t.lastCaptureUs = st.captureUs;
        }
        // Logged after the lock is gone, so readers of the stamps do not wait for the log.
        if (first)
            Runtime::instance().log("media: %s: first frame drawn is frame %u, %.1f ms after its "
                                    "capture",
                                    label_.c_str(), st.frame, double(delay) / 1000);
    }

    const std::function<std::shared_ptr<DecodedPictures>()> pictures_;
    const std::string label_;
    Frame decoded_;
    mutable std::mutex stampsMutex_;
    ReceivedStamps stamps_;
};

} // namespace

std::shared_ptr<VideoSource>
makeReceivedSource(std::function<std::shared_ptr<DecodedPictures>()> pictures, int width,
                   int height, int fps, const std::string &label)
{
    return std::make_shared<ReceivedSource>(std::move(pictures), width, height, fps, label);
}

// False, with *out untouched, if the source is null or of another kind.
bool receivedStamps(const std::shared_ptr<VideoSource> &source, ReceivedStamps *out)
{
    const auto *received = dynamic_cast<const ReceivedSource *>(source.get());
    if (received)
        *out = received->stamps();
    return received != nullptr;
}

void restartStamps(const std::shared_ptr<VideoSource> &source)
{
    if (auto *received = dynamic_cast<ReceivedSource *>(source.get()))
        received->restartStamps();
}

} // namespace media
} // namespace standin
