#ifndef STANDIN_SCENARIO_SCENARIO_H
#define STANDIN_SCENARIO_SCENARIO_H

#include <map>
#include <string>
#include <vector>

#include "core/limits.h"
#include "terms.h"

namespace standin {

// What a member publishes. Times are milliseconds after the local user's
// join succeeded; -1 means never.
struct StreamPlan {
    int atMs = -1;
    int stopMs = -1;
    std::string name; // empty: "<member name> camera" / "<member name> screen"
    int width = 640;
    int height = 480;
    int fps = 15;
    int bitrate = 600000;
};

struct MemberPlan {
    std::string id;
    std::string name;
    int joinMs = 1000;
    int leaveMs = -1;
    int micMs = -1;
    int micCloseMs = -1;
    StreamPlan camera;
    StreamPlan screen;
};

struct FaultPlan {
    int code = 0;
    bool inResult = false;
    int times = -1; // -1: every call
};

// A phase of the network's conditions (network mode): from atMs on, what
// the network does to `member`'s stream `stream` where it is sent (up) and
// where it is received (down); "*" for any member or stream.
struct ConditionPlan {
    int atMs = 0;
    std::string member = "*";
    std::string stream = "*";
    bool hasUp = false;
    bool hasDown = false;
    control::NetworkCondition up;
    control::NetworkCondition down;
};

struct Scenario {
    int initResult = 0;
    std::vector<std::string> refuseRooms; // "*" refuses every id
    int joinResult = 0;
    int joinDelayMs = 60;
    int lossPercent = 0;
    bool loopback = true;
    std::vector<MemberPlan> members;
    std::map<control::Op, FaultPlan> faults;
    std::vector<ConditionPlan> conditions;
};

// No faults, the loopback member and one member, "member-01" ("测试成员"),
// who joins after 1 s with the microphone open and publishes a camera and a
// screen after 3 s.
Scenario defaultScenario();
bool parseScenario(const std::string &json, Scenario *out, std::string *error);
const char *opName(control::Op op);

} // namespace standin

#endif
