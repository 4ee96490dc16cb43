#ifndef STANDIN_CORE_H
#define STANDIN_CORE_H

#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "../api/lyn.h"
#include "dispatcher.h"
#include "errors.h"
#include "log.h"
#include "scenario.h"
#include "standin_control.h"

namespace standin {

class RoomImpl;

// Engine-wide state. One mutex guards it and every room and module; it is
// never held while waiting for a listener or while a callback runs.
struct Core {
    std::mutex mutex;

    enum State { Uninitialised, Initialising, Ready };
    State state = Uninitialised;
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
// Salted hash of the keys given to init; the keys themselves are not kept.
uint64_t hashInitKeys(uint64_t salt, const std::string &accessKey, const std::string &secretKey);
// A uniform integer in [lo, hi].
int randomLocked(int lo, int hi);
// Null unless `room` is a live room object of this engine.
RoomImpl *findRoomLocked(const orvo::lyn::IRoom *room);
std::shared_ptr<RoomImpl> findRoomLocked(const std::string &roomId);

} // namespace standin

#endif
