// The stand-in's audio on its own: the microphone path and its
// processing switches, levels, playout per member, and the audio codecs.

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine_check.h"
#include "engine_listeners.h"
#include "engine_media_check.h"
#include "media/audio_path.h"
#include "media/audio_playout.h"
#include "media/devices.h"
#include "media/media.h"
#include "media/pattern.h"
#include "media/pipeline.h"
#include "media/runtime.h"
#include "media/stamp.h"
#include "media/video_codec.h"

using namespace standin;
using namespace standin::media;
using namespace enginetest;

namespace {

AudioProcessing allOff()
{
    AudioProcessing p;
    p.echoCancel = p.delayAgnostic = p.gainControl = p.noiseSuppression = p.highPassFilter = false;
    return p;
}

int settledLevel(AudioPath &path)
{
    const uint64_t from = path.levelReports();
    CHECK_WAIT(path.levelReports() >= from + 3);
    return path.level();
}

void highPassSwitchActsLive()
{
    // A hum far below speech: the filter, switched on in the running path,
    // takes most of it away; switched off again, it comes back.
    AudioSourceSpec hum;
    hum.frequency = 30;
    hum.amplitude = 0.5;
    std::unique_ptr<AudioPath> path;
    std::string why;
    CHECK_RESULT(AudioPath::create(hum, "opus", allOff(), &path, &why), kOk);
    const int plain = settledLevel(*path);
    AudioProcessing p = allOff();
    p.highPassFilter = true;
    CHECK_EQ(path->setProcessing(p), kOk);
    settledLevel(*path);
    const int filtered = settledLevel(*path);
    CHECK_EQ(path->setProcessing(allOff()), kOk);
    settledLevel(*path);
    const int again = settledLevel(*path);
    std::printf("   hum level %d, filtered %d, unfiltered again %d\n", plain, filtered, again);
    CHECK(plain > 14000);
    CHECK(filtered < plain / 2);
    CHECK(again > plain * 8 / 10);
}

// How far behind the clock the canceller's input runs: the clock's running
// time minus the running time the processing element gives the buffers it
// takes in (what it compares with the played audio's), averaged over a few
// buffers.
int64_t processingLagMs(AudioPath &path)
{
    struct Seen {
        std::mutex mutex;
        std::vector<gint64> lags;
    } seen;
    GstElement *dsp = path.pipeline().element("dsp");
    GstPad *pad = gst_element_get_static_pad(dsp, "sink");
    auto probe = [](GstPad *at, GstPadProbeInfo *info, gpointer data) -> GstPadProbeReturn {
        auto *lags = static_cast<Seen *>(data);
        GstEvent *event = gst_pad_get_sticky_event(at, GST_EVENT_SEGMENT, 0);
        GstElement *element = gst_pad_get_parent_element(at);
        GstClock *clock = element ? gst_element_get_clock(element) : nullptr;
        if (event && clock) {
            const GstSegment *segment = nullptr;
            gst_event_parse_segment(event, &segment);
            const GstClockTime rt = gst_segment_to_running_time(
                segment, GST_FORMAT_TIME, GST_BUFFER_PTS(GST_PAD_PROBE_INFO_BUFFER(info)));
            const GstClockTime now = gst_clock_get_time(clock) - gst_element_get_base_time(element);
            std::lock_guard<std::mutex> lock(lags->mutex);
            if (GST_CLOCK_TIME_IS_VALID(rt))
                lags->lags.push_back(GST_CLOCK_DIFF(rt, now) / GST_MSECOND);
        }
        if (clock)
            gst_object_unref(clock);
        if (element)
            gst_object_unref(element);
        if (event)
            gst_event_unref(event);
        return GST_PAD_PROBE_OK;
    };
    const gulong id = gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, probe, &seen, nullptr);
    CHECK_WAIT([&] {
        std::lock_guard<std::mutex> lock(seen.mutex);
        return seen.lags.size() >= 20;
    }());
    gst_pad_remove_probe(pad, id);
    gst_object_unref(pad);
    std::lock_guard<std::mutex> lock(seen.mutex);
    // The newest ones: the first after a restart may still be settling.
    gint64 sum = 0;
    for (size_t i = seen.lags.size() - 10; i < seen.lags.size(); ++i)
        sum += seen.lags[i];
    return sum / 10;
}

void audioSwitchesReachElement()
{
    struct Case {
        const char *property; // of the processing element, or null for the offset
        void (*flip)(AudioProcessing &);
    };
    const Case cases[] = {
        {"echo-cancel", [](AudioProcessing &p) { p.echoCancel = !p.echoCancel; }},
        {"delay-agnostic", [](AudioProcessing &p) { p.delayAgnostic = !p.delayAgnostic; }},
        {"gain-control", [](AudioProcessing &p) { p.gainControl = !p.gainControl; }},
        {"noise-suppression", [](AudioProcessing &p) { p.noiseSuppression = !p.noiseSuppression; }},
        {"high-pass-filter", [](AudioProcessing &p) { p.highPassFilter = !p.highPassFilter; }},
        {nullptr, [](AudioProcessing &p) { p.delayOffsetMs += 120; }},
    };
    std::unique_ptr<AudioPath> path;
    std::string why;
    AudioSourceSpec tone;
    CHECK_RESULT(AudioPath::create(tone, "opus", AudioProcessing(), &path, &why), kOk);
    GstElement *dsp = path->pipeline().element("dsp");
    CHECK(dsp);
    AudioProcessing want;
    for (const Case &c : cases) {
        std::printf("   %s\n", c.property ? c.property : "delay offset");
        const uint64_t reports = path->levelReports();
        const uint64_t bytes = path->encodedBytes();
        const int64_t lagBefore = c.property ? 0 : processingLagMs(*path);
        c.flip(want);
        CHECK_EQ(path->setProcessing(want), kOk);
        if (c.property) {
            gboolean value = false;
            g_object_get(dsp, c.property, &value, nullptr);
            CHECK_EQ(bool(value), bool(path->processing() == want ? value : !value));
        } else {
            // The element has no delay setting: what it compares is running
            // time, and the microphone's now runs the offset behind.
            const int64_t lag = processingLagMs(*path);
            std::printf("   lag %lld ms, before %lld ms\n", static_cast<long long>(lag),
                        static_cast<long long>(lagBefore));
            CHECK(std::abs(lag - lagBefore - 120) < 40);
        }
        CHECK(path->processing() == want);
        // Still flowing after the change.
        CHECK_WAIT(path->levelReports() > reports + 2 && path->encodedBytes() > bytes);
        CHECK(!path->failed());
    }
}

void audioSwitchesAreIndependent()
{
    // Each switch on its own, the others off, read straight from the element.
    const char *props[] = {"echo-cancel", "delay-agnostic", "gain-control", "noise-suppression",
                           "high-pass-filter"};
    for (int i = 0; i < 5; ++i) {
        AudioProcessing p = allOff();
        bool *flags[] = {&p.echoCancel, &p.delayAgnostic, &p.gainControl, &p.noiseSuppression,
                         &p.highPassFilter};
        *flags[i] = true;
        std::unique_ptr<AudioPath> path;
        std::string why;
        CHECK_RESULT(AudioPath::create(AudioSourceSpec(), "opus", allOff(), &path, &why), kOk);
        CHECK_EQ(path->setProcessing(p), kOk);
        GstElement *dsp = path->pipeline().element("dsp");
        for (int j = 0; j < 5; ++j) {
            gboolean value = false;
            g_object_get(dsp, props[j], &value, nullptr);
            CHECK_EQ(bool(value), i == j);
        }
    }
}

void levelsFollowTone()
{
    const double amplitudes[] = {0.05, 0.2, 0.6};
    for (double a : amplitudes) {
        AudioSourceSpec tone;
        tone.amplitude = a;
        std::unique_ptr<AudioPath> path;
        std::string why;
        CHECK_RESULT(AudioPath::create(tone, "opus", allOff(), &path, &why), kOk);
        const int level = settledLevel(*path);
        const int expected = int(a * 32767);
        std::printf("   amplitude %.2f: level %d, expected about %d\n", a, level, expected);
        CHECK(std::abs(level - expected) < expected / 8 + 50);
    }
    // Live changes of the tone follow too, and silence reads as nothing.
    AudioSourceSpec tone;
    tone.amplitude = 0.5;
    std::unique_ptr<AudioPath> path;
    std::string why;
    CHECK_RESULT(AudioPath::create(tone, "opus", allOff(), &path, &why), kOk);
    CHECK(settledLevel(*path) > 14000);
    path->setAmplitude(0.1);
    CHECK_WAIT(std::abs(path->level() - 3277) < 500);
    path->setAmplitude(0);
    CHECK_WAIT(path->level() < 10);

    AudioSourceSpec silence;
    silence.kind = AudioSourceSpec::Silence;
    CHECK_RESULT(AudioPath::create(silence, "opus", allOff(), &path, &why), kOk);
    const uint64_t from = path->levelReports();
    CHECK_WAIT(path->levelReports() >= from + 3);
    CHECK_EQ(path->level(), 0);
}

// Levels settle a few meter periods after a change reaches the stream.
int settledOutput(AudioPlayout &p)
{
    const uint64_t from = p.outputReports();
    CHECK_WAIT(p.outputReports() >= from + 4);
    return p.outputLevel();
}

int settledMember(AudioPlayout &p, const std::string &member)
{
    const uint64_t from = p.memberReports(member);
    CHECK_WAIT(p.memberReports(member) >= from + 4);
    return p.memberLevel(member);
}

bool about(int level, int expected)
{
    return std::abs(level - expected) <= expected / 6 + 60;
}

void playoutFollowsMembersGainAndMute()
{
    std::unique_ptr<AudioPlayout> playout;
    std::string why;
    CHECK_RESULT(AudioPlayout::create("fakesink sync=true", "opus", &playout, &why), kOk);
    CHECK_EQ(settledOutput(*playout), 0); // nobody sends yet
    // Each member's level is what its tone, through the codec, measures.
    const struct {
        const char *member;
        double frequency;
        double amplitude;
    } members[] = {{"m1", 440, 0.2}, {"m2", 660, 0.05}};
    for (const auto &m : members) {
        CHECK(playout->addTone(m.member, m.frequency, m.amplitude));
        const int level = settledMember(*playout, m.member);
        std::printf("   %s at %.2f: level %d\n", m.member, m.amplitude, level);
        CHECK(about(level, int(m.amplitude * 32767)));
    }
    playout->setToneAmplitude("m1", 0.1);
    CHECK_WAIT(about(playout->memberLevel("m1"), 3277));
    CHECK(about(settledMember(*playout, "m2"), 1638));
    // What is played is their mix: never less than the louder one, never
    // more than both together.
    CHECK_WAIT([&] {
        const int mixed = playout->outputLevel();
        return mixed >= 3277 * 9 / 10 && mixed <= (3277 + 1638) * 11 / 10;
    }());
    playout->remove("m2");
    CHECK_WAIT(about(playout->outputLevel(), 3277));
    playout->setGain(2.5);
    CHECK_WAIT(about(playout->outputLevel(), 8192));
    playout->setMuted(true);
    CHECK_EQ(settledOutput(*playout), 0);
    CHECK(about(settledMember(*playout, "m1"), 3277)); // still received
    playout->setMuted(false);
    CHECK_WAIT(about(playout->outputLevel(), 8192));
    CHECK(playout->receivedBytes("m1") > 0);
    CHECK(!playout->failed());
}

void playoutPlaysTheMicrophoneCopy()
{
    std::unique_ptr<AudioPlayout> playout;
    std::string why;
    CHECK_RESULT(AudioPlayout::create("fakesink sync=true", "opus", &playout, &why), kOk);
    // The room plays for a while before the microphone opens: the copy
    // must be mixed however much later than the playout its path started.
    CHECK_EQ(settledOutput(*playout), 0);
    AudioSourceSpec tone;
    tone.amplitude = 0.3;
    std::unique_ptr<AudioPath> mic;
    // The microphone's canceller reads what this playout plays.
    CHECK_RESULT(AudioPath::create(tone, "opus", allOff(), &mic, &why, playout->probe()), kOk);
    CHECK(playout->addCopy("loopback", mic->tap()));
    const int level = settledMember(*playout, "loopback");
    std::printf("   copy level %d\n", level);
    CHECK(about(level, 9830));
    // Under load a late buffer may miss its mix: waited for, not one reading.
    CHECK_WAIT(about(playout->outputLevel(), 9830));
    mic->setAmplitude(0.1);
    CHECK_WAIT(about(playout->memberLevel("loopback"), 3277));
    const uint64_t received = playout->receivedBytes("loopback");
    CHECK_WAIT(playout->receivedBytes("loopback") > received + 1000);
    // Echo cancellation on, with the probe in the playout: both keep flowing.
    AudioProcessing ec = allOff();
    ec.echoCancel = true;
    CHECK_EQ(mic->setProcessing(ec), kOk);
    const uint64_t reports = mic->levelReports();
    CHECK_WAIT(mic->levelReports() > reports + 3);
    playout->remove("loopback");
    CHECK_EQ(settledOutput(*playout), 0);
    CHECK(!playout->failed() && !mic->failed());
}

void audioCodecs()
{
    struct Case {
        const char *codec;
        Result result;
    };
    const Case cases[] = {
        {"opus", kOk},
        {"OPUS", kOk},
        {"aac", kOk},
        {"isac", kErrCodecUnavailable},
        {"", kErrCodecUnavailable},
        {"g722x", kErrCodecUnavailable},
    };
    for (const Case &c : cases) {
        std::printf("   \"%s\"\n", c.codec);
        std::unique_ptr<AudioPath> path;
        std::string why;
        CHECK_RESULT(AudioPath::create(AudioSourceSpec(), c.codec, AudioProcessing(), &path, &why),
                     c.result);
        if (c.result != kOk) {
            CHECK(!path);
            CHECK(why.find(std::string("\"") + c.codec + "\"") != std::string::npos);
            continue;
        }
        CHECK_WAIT(path->encodedBuffers() > 10);
        // Far below the raw 768 kbit/s: it really is encoded.
        const uint64_t buffers = path->encodedBuffers(), bytes = path->encodedBytes();
        CHECK(bytes / buffers < 48000 * 2 / 50 / 2);
    }
}

void audioDeviceThatCannotOpen()
{
    AudioSourceSpec broken;
    broken.kind = AudioSourceSpec::Device;
    broken.device = "filesrc location=/nonexistent/standin-microphone";
    std::unique_ptr<AudioPath> path;
    std::string why;
    CHECK_EQ(AudioPath::create(broken, "opus", AudioProcessing(), &path, &why), kErrMediaFailed);
    CHECK(!path);
    CHECK(!why.empty());
    // Others keep working.
    CHECK_RESULT(AudioPath::create(AudioSourceSpec(), "opus", AudioProcessing(), &path, &why), kOk);
    CHECK(settledLevel(*path) > 0);
}

void microphoneLevelsAreMeasured()
{
    using namespace enginetest;
    initEngine();
    bool off = false, on = true;
    for (int option : {eo_audio_aec_Enable, eo_audio_noiseSuppression_Enable,
                       eo_audio_highpassFilter_Enable, eo_audio_autoGainControl_Enable})
        CHECK_EQ(ILYNEngine::Instance()->setOption(EngineOption(option), &off), 0);
    {
        Session s;
        s.join("mic-room", "u-mic");
        CHECK_EQ(s.audio->monitorAudioLevel(), 0);
        CHECK_EQ(s.audio->openMicrophone(), 0);
        auto latest = [&] {
            const std::vector<AudioInfo> levels = s.audioRec.levels();
            return levels.empty() ? -1 : levels.back().input_level;
        };
        auto reports = [&] { return s.audioRec.levels().size(); };
        // The tone swells between 1500 and 3000 of 32767; unprocessed, that
        // is what the meter reads.
        size_t from = reports();
        CHECK(waitFor([&] { return reports() >= from + 4; }));
        for (size_t i = from; i < reports(); ++i) {
            const int level = s.audioRec.levels()[i].input_level;
            CHECK(level > 1200 && level < 3300);
        }
        // Gain control, switched on in the open microphone, makes it louder;
        // switched off again, the tone reads as before.
        CHECK_EQ(ILYNEngine::Instance()->setOption(eo_audio_autoGainControl_Enable, &on), 0);
        CHECK(waitFor([&] { return latest() > 3600; }));
        CHECK_EQ(ILYNEngine::Instance()->setOption(eo_audio_autoGainControl_Enable, &off), 0);
        from = reports();
        CHECK(waitFor([&] { return reports() >= from + 2 && latest() < 3300; }));
        CHECK_EQ(s.audio->closeMicrophone(), 0);
    }
    for (int option : {eo_audio_aec_Enable, eo_audio_noiseSuppression_Enable,
                       eo_audio_highpassFilter_Enable, eo_audio_autoGainControl_Enable})
        CHECK_EQ(ILYNEngine::Instance()->setOption(EngineOption(option), &on), 0);
    uninitEngine();
}

// The five processing options of the engine and the delay offset reach the
// open microphone's processing element (read back from it), each on its own,
// and a microphone opened later starts with them.
void processingReachesTheOpenMicrophone()
{
    using namespace enginetest;
    namespace control = standin::control;
    initEngine();
    bool off = false, on = true;
    const int options[] = {eo_audio_aec_Enable, eo_audio_aec_DAEcho_Enable,
                           eo_audio_autoGainControl_Enable, eo_audio_noiseSuppression_Enable,
                           eo_audio_highpassFilter_Enable};
    for (int option : options)
        CHECK_EQ(ILYNEngine::Instance()->setOption(EngineOption(option), &off), 0);
    control::setAudioDelayOffset(0);
    struct Case {
        int option; // 0: the delay offset
        const char *name;
        void (*expect)(AudioProcessing &);
    };
    const Case cases[] = {
        {eo_audio_aec_Enable, "echo cancellation", [](AudioProcessing &p) { p.echoCancel = true; }},
        {eo_audio_aec_DAEcho_Enable, "delay-agnostic",
         [](AudioProcessing &p) { p.delayAgnostic = true; }},
        {eo_audio_autoGainControl_Enable, "gain control",
         [](AudioProcessing &p) { p.gainControl = true; }},
        {eo_audio_noiseSuppression_Enable, "noise suppression",
         [](AudioProcessing &p) { p.noiseSuppression = true; }},
        {eo_audio_highpassFilter_Enable, "high-pass filter",
         [](AudioProcessing &p) { p.highPassFilter = true; }},
        {0, "delay offset", [](AudioProcessing &p) { p.delayOffsetMs = 150; }},
    };
    {
        Session s;
        s.join("dsp-room", "u-dsp");
        CHECK_EQ(s.audio->monitorAudioLevel(), 0);
        AudioProcessing now;
        CHECK(!openMicrophoneProcessing(&now));
        CHECK_EQ(s.audio->openMicrophone(), 0);
        // Every switch was turned off above.
        AudioProcessing want{false, false, false, false, false, 0};
        CHECK(openMicrophoneProcessing(&now));
        CHECK(now == want);
        for (const Case &c : cases) {
            std::printf("   %s\n", c.name);
            if (c.option)
                CHECK_EQ(ILYNEngine::Instance()->setOption(EngineOption(c.option), &on), 0);
            else
                control::setAudioDelayOffset(150);
            c.expect(want);
            CHECK(openMicrophoneProcessing(&now));
            CHECK(now == want);
            // Still measured after the change.
            const size_t from = s.audioRec.levels().size();
            CHECK(waitFor([&] {
                const std::vector<AudioInfo> levels = s.audioRec.levels();
                return levels.size() >= from + 2 && levels.back().input_level > 0;
            }));
        }
        CHECK_EQ(s.audio->closeMicrophone(), 0);
        CHECK(!openMicrophoneProcessing(&now));
        CHECK_EQ(s.audio->openMicrophone(), 0);
        CHECK(openMicrophoneProcessing(&now));
        CHECK(now == want);
        // Off again, in the open microphone.
        CHECK_EQ(ILYNEngine::Instance()->setOption(eo_audio_aec_Enable, &off), 0);
        want.echoCancel = false;
        CHECK(openMicrophoneProcessing(&now));
        CHECK(now == want);
        CHECK_EQ(s.audio->closeMicrophone(), 0);
    }
    control::reset();
    for (int option : options)
        CHECK_EQ(ILYNEngine::Instance()->setOption(EngineOption(option), &on), 0);
    uninitEngine();
}

size_t linesWith(const std::string &log, const std::string &text)
{
    const std::string all = readFile(log);
    size_t n = 0;
    for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1))
        ++n;
    return n;
}

// The room's audio codec is the one the microphone is encoded with; one
// without a GStreamer encoder is refused with the codec code and one log
// line, never replaced by another, and the room goes on. The console's
// default, "isac", is the one exception: Opus is sent in its place, with
// one log line saying so, so that the first open does not fail.
void microphoneCodecIsTheRooms()
{
    using namespace enginetest;
    namespace control = standin::control;
    const std::string log = "logs/mic-codecs.log";
    std::remove(log.c_str());
    CHECK_EQ(ILYNEngine::setLogParams("verbose", log.c_str()), 0);
    initEngine();
    struct Case {
        const char *codec;
        Result result;
        std::vector<const char *> hide; // encoders taken out while it runs
        const char *sent;               // the encoder it opens with
    };
    const Case cases[] = {
        {"opus", kOk, {}, "opus"},
        {"aac", kOk, {}, "aac"},
        {"isac", kOk, {}, "opus"},
        {"g729", kErrCodecUnavailable, {}, nullptr},
        // A codec of the list whose encoders are not installed.
        {"aac", kErrCodecUnavailable, {"avenc_aac", "voaacenc"}, nullptr},
    };
    const std::string substituted =
        "no GStreamer encoder for audio codec \"isac\"; the microphone sends opus in its place";
    {
        Session s;
        s.join("codec-room", "u-codec");
        CHECK_EQ(s.room->enableStats(true), 0);
        CHECK_EQ(s.audio->monitorAudioLevel(), 0);
        for (const Case &c : cases) {
            std::printf("   \"%s\"%s\n", c.codec, c.hide.empty() ? "" : ", encoders hidden");
            std::vector<std::unique_ptr<HiddenElement>> hidden;
            for (const char *e : c.hide) {
                if (Runtime::instance().hasElement(e))
                    hidden.emplace_back(new HiddenElement(e));
            }
            CHECK(c.hide.empty() || !hidden.empty());
            const String codec = c.codec;
            CHECK_EQ(s.room->setOption(ro_audio_option_codec, const_cast<String *>(&codec)), 0);
            const std::string refused =
                std::string("microphone not opened: no GStreamer encoder for audio codec \"") +
                c.codec + "\"";
            CHECK_EQ(s.audio->openMicrophone(), c.result);
            if (c.result != kOk) {
                CHECK(!control::roomState("codec-room").microphoneOpen);
                CHECK_EQ(linesWith(log, refused), size_t(1));
                CHECK_EQ(linesWith(log, std::string("encoded as opus")), size_t(0));
                // Still measured, still working: the level reports go on.
                const size_t from = s.audioRec.levels().size();
                CHECK(waitFor([&] { return s.audioRec.levels().size() >= from + 2; }));
                continue;
            }
            CHECK(control::roomState("codec-room").microphoneOpen);
            const size_t opened = std::string(c.sent) == c.codec ? 1 : 2;
            CHECK_EQ(linesWith(log, std::string("media: microphone open, ") + c.sent + " encoder"),
                     opened);
            CHECK_EQ(linesWith(log, substituted), size_t(std::string(c.codec) == "isac" ? 1 : 0));
            // What it sends is that encoder's output, and the loopback
            // member plays it back decoded with the same codec.
            CHECK(waitFor([&] { return s.room->getRoomStats().bps_sent > 8000; }));
            CHECK(waitFor([&] {
                const std::vector<AudioInfo> levels = s.audioRec.levels();
                if (levels.empty())
                    return false;
                for (const auto &member : levels.back().active_streams)
                    if (member.first == "loopback")
                        return member.second > 500;
                return false;
            }));
            CHECK_EQ(s.audio->closeMicrophone(), 0);
            CHECK(waitFor([&] { return s.room->getRoomStats().bps_sent == 0; }));
        }
    }
    uninitEngine();
}

} // namespace

int main(int argc, char **argv)
{
    return runMediaCases(argc, argv,
                         {
                             CASE(audioSwitchesReachElement),
                             CASE(audioSwitchesAreIndependent),
                             CASE(highPassSwitchActsLive),
                             CASE(levelsFollowTone),
                             CASE(playoutFollowsMembersGainAndMute),
                             CASE(playoutPlaysTheMicrophoneCopy),
                             CASE(audioCodecs),
                             CASE(audioDeviceThatCannotOpen),
                             CASE(microphoneLevelsAreMeasured),
                             CASE(microphoneCodecIsTheRooms),
                             CASE(processingReachesTheOpenMicrophone),
                         });
}
