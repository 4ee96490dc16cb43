// The machine's sound devices, from a real sound server of the test's own
// (sound_server.h): its sources and sinks in the engine's lists by their
// names, a microphone that records what is played into the server's sink,
// a speaker that plays the members' audio into it, and a sink or a source
// that goes while in use. Exits with 77 (skipped) where no server starts.

#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "engine_listeners.h"
#include "sound_server.h"

using namespace enginetest;
namespace control = standin::control;
namespace sound = soundtest;

namespace {

sound::SoundServer server;

const std::string kMonitor = std::string(sound::kSink) + ".monitor";
// A member's tone peaks at 800 or more (of 32767); digital silence is 0.
const int kMemberHeard = 300;
const char kSilentRoom[] = R"({"members": []})";
// A member whose microphone is open from its join on.
const char kMemberRoom[] = R"({"members": [{"id": "m1", "name": "成员一", "join_ms": 0,
                                            "mic_ms": 0}]})";

std::string readLog()
{
    std::ifstream in(control::logFilePath());
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

int linesWith(const std::string &text)
{
    std::istringstream in(readLog());
    int n = 0;
    for (std::string line; std::getline(in, line);)
        n += line.find(text) != std::string::npos;
    return n;
}

// The engine initialised, with the machine's devices known: a device is
// chosen from the lists, which come once the device monitor has started.
void startEngine(const char *log, const char *scenario)
{
    CHECK_EQ(ILYNEngine::setLogParams("verbose", log), 0);
    initEngine();
    CHECK(control::loadScenario(scenario));
    CHECK_WAIT(linesWith("media: device monitor started") == 1);
}

void stopEngine(Session &s)
{
    s.leave();
    uninitEngine();
    control::reset();
}

MicrophonesType microphones(Session &s)
{
    MicrophonesType mics;
    CHECK_EQ(s.audio->getAudioDevice()->getMicrophones(mics), 0);
    return mics;
}

SpeakersType speakers(Session &s)
{
    SpeakersType list;
    CHECK_EQ(s.audio->getAudioDevice()->getSpeakers(list), 0);
    return list;
}

template <typename List>
const typename List::value_type *byRealId(const List &list, const std::string &realid)
{
    for (const auto &d : list) {
        if (d.realid == realid)
            return &d;
    }
    return nullptr;
}

// The ids of the machine's devices in a list ("<user>#dev:<name>"), as
// the names they stand for, sorted.
template <typename List>
std::vector<std::string> hostNames(const List &list, const std::string &user)
{
    std::vector<std::string> out;
    const std::string prefix = user + "#dev:";
    for (const auto &d : list) {
        if (d.id.compare(0, prefix.size(), prefix) == 0)
            out.push_back(d.id.substr(prefix.size()));
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<std::string> sorted(std::vector<std::string> v)
{
    std::sort(v.begin(), v.end());
    return v;
}

template <typename List> std::vector<std::string> ids(const List &list)
{
    std::vector<std::string> out;
    out.reserve(list.size());
    for (const auto &d : list)
        out.push_back(d.id);
    return out;
}

std::string join(const std::vector<std::string> &v)
{
    std::string out;
    for (const std::string &s : v)
        out += (out.empty() ? "" : ", ") + s;
    return out;
}

// The level reports that arrived after the first `from`.
std::vector<AudioInfo> levelsSince(Session &s, size_t from)
{
    const std::vector<AudioInfo> all = s.audioRec.levels();
    return std::vector<AudioInfo>(all.begin() + long(std::min(from, all.size())), all.end());
}

std::string inputLevels(const std::vector<AudioInfo> &reports)
{
    std::string out;
    for (const AudioInfo &i : reports)
        out += std::to_string(i.input_level) + " ";
    return out;
}

bool hears(sound::SourceRecorder &monitor)
{
    return monitor.hearsSound(kMemberHeard);
}

bool remapSource()
{
    return server.load({"module-remap-source", std::string("source_name=") + sound::kSource,
                        "master=" + kMonitor,
                        std::string("source_properties='device.description=\"") +
                            sound::kSourceName + "\"'"}) >= 0;
}

// The server's source and sink are listed with their names, before the
// synthetic devices, by ids that are the server's names of them: the same
// after the device went and came back and after the engine started again.
void serverDevicesAreListed()
{
    startEngine("logs/listed.log", kSilentRoom);
    Session s;
    s.join("sound-room", "u-l");
    const MicrophonesType mics = microphones(s);
    const SpeakersType spks = speakers(s);
    const std::vector<std::string> sources = server.names("sources");
    const std::vector<std::string> sinks = server.names("sinks");
    // Every source and sink the server has (the sink's monitor among the
    // sources), nothing else of the machine.
    if (hostNames(mics, "u-l") != sorted(sources) || hostNames(spks, "u-l") != sorted(sinks)) {
        std::fprintf(stderr,
                     "listed microphones: %s\nlisted speakers: %s\nthe server's sources: %s\n"
                     "its sinks: %s\n(is GStreamer's sound server plug-in installed?)\n",
                     join(ids(mics)).c_str(), join(ids(spks)).c_str(), join(sources).c_str(),
                     join(sinks).c_str());
        CHECK(!"the server's devices are listed");
    }
    const Microphone *mic = byRealId(mics, sound::kSource);
    CHECK(mic);
    CHECK_EQ(mic->id, std::string("u-l#dev:") + sound::kSource);
    CHECK_EQ(mic->name, std::string(sound::kSourceName));
    CHECK_EQ(mic->status, ds_ready);
    const Microphone *monitor = byRealId(mics, kMonitor);
    CHECK(monitor);
    CHECK_EQ(monitor->name, "Monitor of " + std::string(sound::kSinkName));
    const Speaker *spk = byRealId(spks, sound::kSink);
    CHECK(spk);
    CHECK_EQ(spk->id, std::string("u-l#dev:") + sound::kSink);
    CHECK_EQ(spk->name, std::string(sound::kSinkName));
    // The synthetic devices follow the machine's, and the index is the place.
    CHECK_EQ(mics.size(), sources.size() + 2);
    CHECK_EQ(mics[mics.size() - 2].id, "u-l#mic-tone");
    CHECK_EQ(mics.back().id, "u-l#mic-silent");
    CHECK_EQ(spks.size(), sinks.size() + 2);
    CHECK_EQ(spks[spks.size() - 2].id, "u-l#spk-null");
    for (size_t i = 0; i < mics.size(); ++i)
        CHECK_EQ(mics[i].index, int(i));
    for (size_t i = 0; i < spks.size(); ++i)
        CHECK_EQ(spks[i].index, int(i));

    // The source goes and comes back (the server numbers it anew): it is
    // told and listed again under the same id.
    CHECK(server.unload(server.moduleOfSource(sound::kSource)));
    const std::string gone =
        "microphone \"" + std::string(sound::kSourceName) + "\" (" + sound::kSource + ") went away";
    CHECK_WAIT(linesWith(gone) == 1);
    CHECK(!byRealId(microphones(s), sound::kSource));
    CHECK(remapSource());
    CHECK_WAIT(linesWith("microphone \"" + std::string(sound::kSourceName) + "\" (" +
                         sound::kSource + ") appeared") == 1);
    CHECK(sorted(ids(microphones(s))) == sorted(ids(mics)));

    // A new start of the engine lists the same ids.
    stopEngine(s);
    startEngine("logs/listed-again.log", kSilentRoom);
    Session again;
    again.join("sound-room", "u-l");
    CHECK(sorted(ids(microphones(again))) == sorted(ids(mics)));
    CHECK(sorted(ids(speakers(again))) == sorted(ids(spks)));
    stopEngine(again);
}

// The server's source opened as the microphone records what is played
// into the server's sink: the input level follows it, step by step.
void microphoneRecordsTheSink()
{
    startEngine("logs/microphone.log", kSilentRoom);
    Session s;
    s.join("mic-room", "u-m");
    CHECK_EQ(
        s.audio->getAudioDevice()->setRecordingMicrophone(std::string("u-m#dev:") + sound::kSource),
        0);
    CHECK_EQ(s.audio->monitorAudioLevel(), 0);
    CHECK_EQ(s.audio->openMicrophone(), 0);
    CHECK(s.audioRec.ev.waitHas("open 0"));
    CHECK_EQ(control::roomState("mic-room").recordingMicrophone,
             std::string("u-m#dev:") + sound::kSource);

    struct Step {
        const char *what;
        bool play;
        sound::SinkPlayer::Sound sound;
        bool heard;
    };
    const Step steps[] = {
        {"nothing played", false, sound::SinkPlayer::Silence, false},
        {"a tone", true, sound::SinkPlayer::Tone, true},
        {"silence", true, sound::SinkPlayer::Silence, false},
        {"the tone again", true, sound::SinkPlayer::Tone, true},
        {"the player gone", false, sound::SinkPlayer::Silence, false},
    };
    sound::SinkPlayer player;
    for (const Step &step : steps) {
        std::printf("  %s\n", step.what);
        std::fflush(stdout);
        if (step.play)
            CHECK(player.play(sound::kSink, step.sound));
        else
            player.stop();
        const size_t from = s.audioRec.levels().size();
        // Heard: a level well above zero. Not heard: a second (four reports)
        // of nothing but zero, once what was heard before has passed.
        const bool reached = waitFor([&] {
            const std::vector<AudioInfo> r = levelsSince(s, from);
            if (step.heard)
                return !r.empty() && r.back().input_level > 1000;
            return r.size() >= 4 && std::all_of(r.end() - 4, r.end(), [](const AudioInfo &i) {
                       return i.input_level == 0;
                   });
        });
        if (!reached) {
            std::fprintf(stderr, "%s: input levels %s\n", step.what,
                         inputLevels(levelsSince(s, from)).c_str());
            CHECK(!"the microphone's level follows the sink");
        }
    }
    CHECK_EQ(s.audio->closeMicrophone(), 0);
    stopEngine(s);
}

// The server's sink chosen as the speaker plays the member's audio into
// it (its monitor hears it); muted, or with a null speaker chosen, the
// sink hears nothing.
void speakerPlaysIntoTheSink()
{
    startEngine("logs/speaker.log", kMemberRoom);
    Session s;
    s.join("speaker-room", "u-s");
    // The member's audio is played (to the null speaker so far).
    CHECK_EQ(s.audio->monitorAudioLevel(), 0);
    CHECK_WAIT(!s.audioRec.levels().empty() &&
               s.audioRec.levels().back().output_level > kMemberHeard);

    sound::SourceRecorder monitor;
    CHECK(monitor.start(kMonitor));
    IAudioDevice *device = s.audio->getAudioDevice();
    struct Step {
        const char *what;
        std::function<Result()> act;
        bool heard;
    };
    const Step steps[] = {
        {"the null speaker chosen", [&] { return device->setPlayoutSpeaker("u-s#spk-null"); },
         false},
        {"the server's sink chosen",
         [&] { return device->setPlayoutSpeaker(std::string("u-s#dev:") + sound::kSink); }, true},
        {"the speaker muted", [&] { return s.audio->muteSpeaker(); }, false},
        {"the speaker unmuted", [&] { return s.audio->unmuteSpeaker(); }, true},
        {"the second null speaker chosen",
         [&] { return device->setPlayoutSpeaker("u-s#spk-null2"); }, false},
    };
    for (const Step &step : steps) {
        std::printf("  %s\n", step.what);
        std::fflush(stdout);
        CHECK_EQ(step.act(), 0);
        monitor.mark();
        const bool reached =
            waitFor([&] { return step.heard ? hears(monitor) : monitor.hearsSilence(); });
        if (!reached) {
            std::fprintf(stderr,
                         "%s: the sink's monitor peaked at %d in %d ms, the newest %d ms silent, "
                         "%d ms with sound\n",
                         step.what, monitor.peak(), monitor.heardMs(), monitor.silentMs(),
                         monitor.soundMs());
            CHECK(!"the sink plays what the speaker plays");
        }
    }
    stopEngine(s);
}

// A sink removed while chosen hands playout to the null speaker, with one
// log line; the member's audio goes on being played, and the server's
// other sink can be chosen at once.
void sinkRemovedWhileChosen()
{
    startEngine("logs/removed.log", kMemberRoom);
    Session s;
    s.join("removed-room", "u-r");
    const std::string name = "lyn_test_unplugged";
    const std::string description = "Unplugged test speaker";
    const std::string id = "u-r#dev:" + name;
    const int module = server.loadSink(name, description);
    CHECK(module >= 0);
    // It comes while the engine runs.
    const std::string key = "speaker \"" + description + "\" (" + name + ")";
    CHECK_WAIT(linesWith(key + " appeared") == 1);
    CHECK(byRealId(speakers(s), name));
    CHECK_EQ(s.audio->getAudioDevice()->setPlayoutSpeaker(id), 0);
    sound::SourceRecorder removed;
    CHECK(removed.start(name + ".monitor"));
    CHECK_WAIT(hears(removed));
    CHECK_EQ(s.audio->monitorAudioLevel(), 0);

    CHECK(server.unload(module));
    CHECK_WAIT(control::roomState("removed-room").playoutSpeaker == "u-r#spk-null");
    CHECK_WAIT(linesWith(key + " went away while chosen: playout goes to the null speaker") == 1);
    CHECK(!byRealId(speakers(s), name));
    // Playout goes on, to the null speaker: the output is measured, and the
    // server's own sink hears nothing of it.
    sound::SourceRecorder other;
    CHECK(other.start(kMonitor));
    const size_t from = s.audioRec.levels().size();
    CHECK_WAIT(levelsSince(s, from).size() >= 2 &&
               levelsSince(s, from).back().output_level > kMemberHeard);
    CHECK_WAIT(other.hearsSilence());
    // The other sink takes over when chosen.
    CHECK_EQ(s.audio->getAudioDevice()->setPlayoutSpeaker(std::string("u-r#dev:") + sound::kSink),
             0);
    other.mark();
    CHECK_WAIT(hears(other));
    // One line said what happened to the speaker, no other.
    CHECK_EQ(linesWith(key), 2);
    stopEngine(s);
}

// The server's source removed while it is the open microphone closes it
// with the device code and one log line; recording falls back to the tone
// microphone, which opens.
void sourceRemovedWhileOpen()
{
    startEngine("logs/source-removed.log", kSilentRoom);
    Session s;
    s.join("source-room", "u-o");
    CHECK_EQ(
        s.audio->getAudioDevice()->setRecordingMicrophone(std::string("u-o#dev:") + sound::kSource),
        0);
    CHECK_EQ(s.audio->openMicrophone(), 0);
    CHECK(s.audioRec.ev.waitHas("open 0"));
    CHECK(server.unload(server.moduleOfSource(sound::kSource)));
    CHECK(s.audioRec.ev.waitHas("close " + std::to_string(standin::kErrDeviceUnavailable)));
    CHECK(s.audioRec.ev.waitHas("mic 0 u-o"));
    CHECK(!control::roomState("source-room").microphoneOpen);
    CHECK_EQ(control::roomState("source-room").recordingMicrophone, "u-o#mic-tone");
    const std::string key =
        "microphone \"" + std::string(sound::kSourceName) + "\" (" + sound::kSource + ")";
    CHECK_WAIT(linesWith(key + " went away while open: closed with 2026") == 1);
    CHECK_EQ(s.audio->openMicrophone(), 0);
    CHECK_WAIT(s.audioRec.ev.count("open 0") == 2);
    CHECK_EQ(linesWith(key), 1);
    stopEngine(s);
    // The next case in this process finds the server as it started.
    CHECK(remapSource());
}

} // namespace

int main(int argc, char **argv)
{
    std::string why;
    if (!server.start(&why))
        skipTest("no sound server could be started: " + why);
    const int failed = runCases(argc, argv,
                                {
                                    CASE(serverDevicesAreListed),
                                    CASE(microphoneRecordsTheSink),
                                    CASE(speakerPlaysIntoTheSink),
                                    CASE(sinkRemovedWhileChosen),
                                    CASE(sourceRemovedWhileOpen),
                                });
    server.stop();
    return failed;
}
