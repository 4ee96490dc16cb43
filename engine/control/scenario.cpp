/*
 * Turns scenario text into the plan of members, faults and results that the engine plays.
 * parseScenario starts from defaultScenario and lays the given keys over it, so an absent key
 * keeps its default. The readers for times, numbers and streams take null or absent as success and
 * leave the output alone; on a bad value they write a message that names the key by its path and
 * return false. Chained && then stops at the first failure, so one message is reported.
 */
#include "scenario.h"

#include "json.h"
#include "rooms/engine_state.h"

namespace standin {

namespace {

// Used in both directions: parseScenario matches the keys of "faults" against the names, and
// opName goes from op to name. An operation left out of the table cannot be given a fault in a
// scenario, and opName calls it "?".
const struct {
    control::Op op;
    const char *name;
} kOps[] = {
    {control::Op::OpenMicrophone, "open_microphone"},
    {control::Op::CloseMicrophone, "close_microphone"},
    {control::Op::Preview, "preview"},
    {control::Op::Publish, "publish"},
    {control::Op::Subscribe, "subscribe"},
    {control::Op::AttachRender, "attach_render"},
    {control::Op::PublishScreen, "publish_screen"},
    {control::Op::SubscribeScreen, "subscribe_screen"},
};

// Finds a fraction by a round trip through long long: 2.5 becomes 2 and differs. The cast is
// undefined for values that do not fit, so callers check the range first.
bool isWhole(double v)
{
    return v == static_cast<double>(static_cast<long long>(v));
}

// A time in milliseconds, or -1 for never where `neverAllowed`.
bool readTime(const JsonValue &v, int *out, std::string *error, const std::string &what,
              bool neverAllowed = true)
{
    if (v.isNull())
        return true;
    const double ms = v.toNumber(-2);
    const bool never = neverAllowed && v.isNumber() && ms == -1;
    // Written as "not in range" so that a NaN would fail too, and placed before isWhole to keep
    // its cast in bounds. -1 passes and is stored where neverAllowed; elsewhere, as for join_ms,
    // it is refused.
    if (!never && (!v.isNumber() || !(ms >= 0 && ms <= 86400000.0) || !isWhole(ms))) {
        *error = what + " must be a whole number of milliseconds from 0 to 86400000" +
                 (neverAllowed ? ", or -1 for never" : "");
        return false;
    }
    *out = int(ms);
    return true;
}

// Out of range is refused, never read as a default: 1e20 is not "no fault".
bool readInt(const JsonValue &v, int *out, int lo, int hi, std::string *error,
             const std::string &what)
{
    if (v.isNull())
        return true;
    const double x = v.toNumber();
    if (!v.isNumber() || !(x >= lo && x <= hi) || !isWhole(x)) {
        *error = what + " must be a whole number from " + std::to_string(lo) + " to " +
                 std::to_string(hi);
        return false;
    }
    *out = int(x);
    return true;
}

bool readStream(const JsonValue &v, StreamPlan *s, std::string *error, const std::string &what)
{
    if (v.isNull())
        return true;
    if (!v.isObject()) {
        *error = what + " must be an object";
        return false;
    }
    // Giving the object at all is what schedules the stream: an empty one starts it at 0, while a
    // missing one returned above with atMs untouched. at_ms then overrides the 0, and may be -1
    // for never.
    s->atMs = 0;
    if (v.has("name"))
        s->name = v["name"].toString();
    return readTime(v["at_ms"], &s->atMs, error, what + ".at_ms") &&
           readTime(v["stop_ms"], &s->stopMs, error, what + ".stop_ms") &&
           readInt(v["width"], &s->width, int(kLimits.minSide), int(kLimits.maxWidth), error,
                   what + ".width") &&
           readInt(v["height"], &s->height, int(kLimits.minSide), int(kLimits.maxHeight), error,
                   what + ".height") &&
           readInt(v["fps"], &s->fps, int(kLimits.minFps), int(kLimits.maxFps), error,
                   what + ".fps") &&
           readInt(v["bitrate"], &s->bitrate, kLimits.minBitrate, 100000000, error,
                   what + ".bitrate");
}

bool readMember(const JsonValue &v, MemberPlan *m, std::string *error, const std::string &what)
{
    if (!v.isObject() || !v["id"].isString() || v["id"].toString().empty()) {
        *error = what + " needs a non-empty \"id\"";
        return false;
    }
    m->id = v["id"].toString();
    // Device ids have the form "<userId>#cam<n>", so a # inside the user id would blur where it
    // ends, and members() already lists the loopback member as "loopback".
    if (m->id.find('#') != std::string::npos || m->id == "loopback") {
        *error = what + ".id may not contain # or be \"loopback\"";
        return false;
    }
    m->name = v["name"].toString(m->id);
    // Set before readStream, which overwrites just the keys given: a camera of {"fps": 30} stays
    // 640x480 with a bitrate of 600000.
    m->camera.width = 640;
    m->camera.height = 480;
    m->camera.fps = 15;
    m->camera.bitrate = 600000;
    m->screen.width = 1280;
    m->screen.height = 720;
    m->screen.fps = 10;
    m->screen.bitrate = 1200000;
    return readTime(v["join_ms"], &m->joinMs, error, what + ".join_ms", false) &&
           readTime(v["leave_ms"], &m->leaveMs, error, what + ".leave_ms") &&
           readTime(v["mic_ms"], &m->micMs, error, what + ".mic_ms") &&
           readTime(v["mic_close_ms"], &m->micCloseMs, error, what + ".mic_close_ms") &&
           readStream(v["camera"], &m->camera, error, what + ".camera") &&
           readStream(v["screen"], &m->screen, error, what + ".screen");
}

bool readFault(const JsonValue &v, FaultPlan *f, std::string *error, const std::string &what)
{
    const int lo = -2147483647, hi = 2147483647;
    // The bare form sets just the code and leaves the rest of the plan at its defaults. The object
    // form must have a code, and fails in the call when "in" is absent.
    if (v.isNumber())
        return readInt(v, &f->code, lo, hi, error, what);
    if (!v.isObject() || !v["code"].isNumber()) {
        *error = what + " must be a code or an object with a \"code\"";
        return false;
    }
    if (!readInt(v["code"], &f->code, lo, hi, error, what + ".code"))
        return false;
    const std::string in = v["in"].toString("call");
    if (in != "call" && in != "result") {
        *error = what + ".in must be \"call\" or \"result\"";
        return false;
    }
    f->inResult = in == "result";
    return readInt(v["times"], &f->times, -1, 1000000, error, what + ".times");
}

} // namespace

const char *opName(control::Op op)
{
    for (const auto &o : kOps) {
        if (o.op == op)
            return o.name;
    }
    return "?";
}

// Both the scenario that reset() puts back and the base that parseScenario edits: one member who
// joins and opens the microphone at 1000 ms, then starts camera and screen at 3000 ms.
Scenario defaultScenario()
{
    Scenario s;
    MemberPlan m;
    m.id = "member-01";
    m.name = "测试成员";
    m.joinMs = 1000;
    m.micMs = 1000;
    m.camera.atMs = 3000;
    m.screen.atMs = 3000;
    m.screen.width = 1280;
    m.screen.height = 720;
    m.screen.fps = 10;
    m.screen.bitrate = 1200000;
    s.members.push_back(m);
    return s;
}

bool parseScenario(const std::string &text, Scenario *out, std::string *error)
{
    // Editors on some systems start UTF-8 files with a byte-order mark.
    const std::string bom = "\xEF\xBB\xBF";
    // A text shorter than the mark is no problem: compare then sees fewer bytes, finds them
    // different, and nothing is cut.
    const std::string json = text.compare(0, bom.size(), bom) == 0 ? text.substr(bom.size()) : text;
    std::string err;
    JsonValue root;
    if (!JsonValue::parse(json, &root, &err)) {
        if (error)
            *error = "not valid JSON: " + err;
        return false;
    }
    if (!root.isObject()) {
        if (error)
            *error = "the scenario must be a JSON object";
        return false;
    }
    // All changes go to this local copy and messages to err, as error may be null. *out is
    // assigned at the very end, so a failure leaves the caller's scenario as it was.
    Scenario s = defaultScenario();
    bool ok =
        readInt(root["init_result"], &s.initResult, -2147483647, 2147483647, &err, "init_result") &&
        readInt(root["join_result"], &s.joinResult, -2147483647, 2147483647, &err, "join_result") &&
        readTime(root["join_delay_ms"], &s.joinDelayMs, &err, "join_delay_ms", false) &&
        readInt(root["loss_percent"], &s.lossPercent, 0, 100, &err, "loss_percent");
    if (ok && root.has("loopback")) {
        if (!root["loopback"].isBool()) {
            err = "loopback must be true or false";
            ok = false;
        }
        s.loopback = root["loopback"].toBool(true);
    }
    if (ok && root.has("refuse_rooms")) {
        const JsonValue &r = root["refuse_rooms"];
        if (!r.isArray()) {
            err = "refuse_rooms must be an array of room ids";
            ok = false;
        }
        for (const JsonValue &id : r.items()) {
            if (!id.isString()) {
                err = "refuse_rooms must be an array of room ids";
                ok = false;
                break;
            }
            s.refuseRooms.push_back(id.toString());
        }
    }
    if (ok && root.has("members")) {
        const JsonValue &ms = root["members"];
        if (!ms.isArray()) {
            err = "members must be an array";
            ok = false;
        }
        // A given list replaces the default member instead of adding to it, so an empty array
        // means no members.
        s.members.clear();
        for (size_t i = 0; ok && i < ms.items().size(); ++i) {
            MemberPlan m;
            const std::string what = "members[" + std::to_string(i) + "]";
            ok = readMember(ms.items()[i], &m, &err, what);
            // Checks the new id against the members before it: with ids a, b, a the message names
            // members[2].
            for (const MemberPlan &earlier : s.members) {
                if (ok && earlier.id == m.id) {
                    err = what + ".id \"" + m.id + "\" is given to two members";
                    ok = false;
                }
            }
            s.members.push_back(m);
        }
    }
    if (ok && root.has("faults")) {
        const JsonValue &fs = root["faults"];
        if (!fs.isObject()) {
            err = "faults must be an object";
            ok = false;
        }
        for (const auto &kv : fs.members()) {
            // Keys come in the map's sorted order, not that of the text. Stopping at the first
            // failure keeps its message from being overwritten by a later one.
            if (!ok)
                break;
            bool known = false;
            for (const auto &o : kOps) {
                if (kv.first == o.name) {
                    known = true;
                    FaultPlan f;
                    ok = readFault(kv.second, &f, &err, "faults." + kv.first);
                    s.faults[o.op] = f;
                }
            }
            if (!known) {
                err = "faults." + kv.first + " is not an operation that can fail";
                ok = false;
            }
        }
    }
    if (!ok) {
        if (error)
            *error = err;
        return false;
    }
    *out = s;
    return true;
}

} // namespace standin
