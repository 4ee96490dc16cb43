#ifndef STANDIN_ENGINE_STATE_H
#define STANDIN_ENGINE_STATE_H

#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "core/api.h"
#include "core/dispatcher.h"
#include "core/errors.h"
#include "core/limits.h"
#include "core/log.h"
#include "scenario/scenario.h"
#include "scenario/terms.h"

namespace standin {

class RoomImpl;

// How long after a call its answer comes, in milliseconds: one table, so that
// the modules answer alike.
struct Delays {
    int initResultMs = 30;
    int connectingMs = 10;       // the "connecting" status after a join
    int microphoneResultMs = 20; // open and close
    int statusMs = 10;           // mute, unmute, pause, resume notifications
    int publishResultMs = 40;    // publish and unpublish of cameras and screens
    int subscribeResultMs = 30;  // subscribe and unsubscribe
    int windowWatchMs = 250;     // how often a shared window is checked to exist
};
constexpr Delays kDelays{};

struct StreamFormat {
    int width;
    int height;
    int fps;
};
// Clamps a requested format into kLimits while it is still unsigned, so that
// no value (4294967295 included) is converted before it fits; a width,
// height or rate of 0 takes the one of `fallback`.
StreamFormat clampFormat(uint32 width, uint32 height, uint32 fps, StreamFormat fallback);
// The same for signed figures (a negative one counts as 0).
StreamFormat clampFormat(int width, int height, int fps, StreamFormat fallback);

// Engine-wide state. One mutex guards it and every room and module; it is
// never held while waiting for a listener or while a callback runs. Every
// function whose name ends in "Locked" expects its caller to hold it.
struct Core {
    std::mutex mutex;

    enum State { Uninitialised, Initialising, Ready };
    State state = Uninitialised;
    // Rooms on a Janus server (a ws:// or wss:// site).
    bool network = false;
    uint64_t generation = 0; // bumped by init and uninit
    std::shared_ptr<ListenerSlot<orvo::lyn::ILYNEngine::IListener>> listener =
        std::make_shared<ListenerSlot<orvo::lyn::ILYNEngine::IListener>>();

    std::vector<control::OptionRecord> options;
    orvo::lyn::CameraCapability defaultCapability{640, 480, 30};
    float playoutGain = 1.0f;

    Scenario scenario = defaultScenario();
    std::map<control::Op, FaultPlan> faults;

    std::string lastSite;
    uint64_t keySalt = 0;
    uint64_t keyHash = 0;
    bool haveKeys = false;

    std::map<std::string, std::shared_ptr<RoomImpl>> rooms;
    // Rooms that uninit closed but the console has not released yet.
    std::vector<std::shared_ptr<RoomImpl>> orphans;

    std::mt19937 rng{12345};
};

Core &core();

// The stand-in keeps each stream's codec inside the record's own optionset
// (the record has no codec field): bit n says stream n was set, and four bits
// from 8 + 4n hold its codec.
uint32 withStreamCodec(uint32 optionset, orvo::lyn::StreamType type, orvo::lyn::VideoCodec codec);
orvo::lyn::VideoCodec streamCodec(uint32 optionset, orvo::lyn::StreamType type);

// The failure to apply to this call of `op`, if any (code 0: none).
FaultPlan takeFaultLocked(control::Op op);
// Whether the next result of `op` is to be swallowed, counting it off; the
// next `times` results of `op` are to be (0: none); every swallow forgotten.
bool takeSwallowLocked(control::Op op);
void setSwallowLocked(control::Op op, int times);
void clearSwallowsLocked();
// Salted hash of the keys given to init; the keys themselves are not kept.
uint64_t hashInitKeys(uint64_t salt, const std::string &accessKey, const std::string &secretKey);
// A uniform integer in [lo, hi].
int randomLocked(int lo, int hi);
// Null unless `room` is a live room object of this engine.
RoomImpl *findRoomLocked(const orvo::lyn::IRoom *room);
std::shared_ptr<RoomImpl> findRoomLocked(const std::string &roomId);

} // namespace standin

#endif
