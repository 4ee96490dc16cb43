/*
 * Reads a JSON text into a Scenario of members with their streams, planned faults and network
 * conditions. parseScenario parses the text, starts from defaultScenario and lays the given values
 * over it, section by section. The read helpers return false at the first bad value and leave a
 * message that names its place, such as members[0].camera.fps; callers chain them so that nothing
 * later overwrites it. Numbers and times that are absent or null keep the value already there. The
 * caller's Scenario is written only after everything has been accepted.
 */
#include "scenario.h"

#include <nlohmann/json.hpp>

namespace standin {

namespace {

using Json = nlohmann::json;

// Deeper than any scenario needs; a file nested deeper is refused before it
// costs anything.
const int kMaxDepth = 64;

// Thrown from the parser's callback to abandon the parse. Being a type of its own, it is told
// apart from the library's exceptions and gets its own message.
struct TooDeep {
};

// Members that are absent read as null, like those given as null.
const Json &at(const Json &v, const char *key)
{
    // Static, so that the returned reference outlives the call. A value that is not an object also
    // reads as having no members, so callers may ask without checking first.
    static const Json null;
    if (!v.is_object())
        return null;
    const auto it = v.find(key);
    return it == v.end() ? null : *it;
}

// A wrong type silently gives the fallback, so a caller that must refuse it has to test the type
// itself.
double numberOr(const Json &v, double fallback)
{
    return v.is_number() ? v.get<double>() : fallback;
}

std::string stringOr(const Json &v, const std::string &fallback)
{
    return v.is_string() ? v.get<std::string>() : fallback;
}

// Read both ways: opName turns an operation into its name, and parseScenario accepts these names
// as keys of "faults". An operation left out here prints as "?" and cannot be given a fault.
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
    {control::Op::Unpublish, "unpublish"},
    {control::Op::Unsubscribe, "unsubscribe"},
    {control::Op::UnpublishScreen, "unpublish_screen"},
    {control::Op::UnsubscribeScreen, "unsubscribe_screen"},
};

bool isWhole(double v)
{
    return v == static_cast<double>(static_cast<long long>(v));
}

// A time in milliseconds, or -1 for never where `neverAllowed`.
bool readTime(const Json &v, int *out, std::string *error, const std::string &what,
              bool neverAllowed = true)
{
    if (v.is_null())
        return true;
    // The fallback is -2 so that a text or other wrong type cannot be taken for the -1 that means
    // never.
    const double ms = numberOr(v, -2);
    const bool never = neverAllowed && v.is_number() && ms == -1;
    // The range test comes before isWhole and before the conversion to int, which keeps both
    // within what their types can hold. 1000.0 is accepted, 1.5 is not.
    if (!never && (!v.is_number() || !(ms >= 0 && ms <= 86400000.0) || !isWhole(ms))) {
        *error = what + " must be a whole number of milliseconds from 0 to 86400000" +
                 (neverAllowed ? ", or -1 for never" : "");
        return false;
    }
    *out = int(ms);
    return true;
}

// Out of range is refused, never read as a default: 1e20 is not "no fault".
bool readInt(const Json &v, int *out, int lo, int hi, std::string *error, const std::string &what)
{
    if (v.is_null())
        return true;
    // Read as a double so that a huge number is compared as it is and not cut down to an int
    // first. It also lets 1e3 pass as 1000.
    const double x = numberOr(v, 0);
    if (!v.is_number() || !(x >= lo && x <= hi) || !isWhole(x)) {
        *error = what + " must be a whole number from " + std::to_string(lo) + " to " +
                 std::to_string(hi);
        return false;
    }
    *out = int(x);
    return true;
}

bool readStream(const Json &v, StreamPlan *s, std::string *error, const std::string &what)
{
    if (v.is_null())
        return true;
    if (!v.is_object()) {
        *error = what + " must be an object";
        return false;
    }
    // Giving the object at all schedules the stream: {} starts it at 0, and at_ms changes that.
    // Null or no object leaves the time that was already planned.
    s->atMs = 0;
    // Unlike the numbers, a name given as null or as another type is not skipped but becomes
    // empty.
    if (v.contains("name"))
        s->name = stringOr(v["name"], std::string());
    return readTime(at(v, "at_ms"), &s->atMs, error, what + ".at_ms") &&
           readTime(at(v, "stop_ms"), &s->stopMs, error, what + ".stop_ms") &&
           readInt(at(v, "width"), &s->width, int(kLimits.minSide), int(kLimits.maxWidth), error,
                   what + ".width") &&
           readInt(at(v, "height"), &s->height, int(kLimits.minSide), int(kLimits.maxHeight), error,
                   what + ".height") &&
           readInt(at(v, "fps"), &s->fps, int(kLimits.minFps), int(kLimits.maxFps), error,
                   what + ".fps") &&
           readInt(at(v, "bitrate"), &s->bitrate, kLimits.minBitrate, 100000000, error,
                   what + ".bitrate");
}

bool readMember(const Json &v, MemberPlan *m, std::string *error, const std::string &what)
{
    // A missing id and one of the wrong type both come out empty and meet the same refusal.
    m->id = stringOr(at(v, "id"), std::string());
    if (m->id.empty()) {
        *error = what + " needs a non-empty \"id\"";
        return false;
    }
    if (m->id.find('#') != std::string::npos || m->id == "loopback") {
        *error = what + ".id may not contain # or be \"loopback\"";
        return false;
    }
    m->name = stringOr(at(v, "name"), m->id);
    // Set before the streams are read, so an object may give only part of them: a camera of
    // {"width": 320} becomes 320x480 at 15 frames and 600000. They do not schedule a stream by
    // themselves.
    m->camera.width = 640;
    m->camera.height = 480;
    m->camera.fps = 15;
    m->camera.bitrate = 600000;
    m->screen.width = 1280;
    m->screen.height = 720;
    m->screen.fps = 10;
    m->screen.bitrate = 1200000;
    // Joining must have a real time, so -1 is refused for join_ms, while the other times may be
    // never.
    return readTime(at(v, "join_ms"), &m->joinMs, error, what + ".join_ms", false) &&
           readTime(at(v, "leave_ms"), &m->leaveMs, error, what + ".leave_ms") &&
           readTime(at(v, "mic_ms"), &m->micMs, error, what + ".mic_ms") &&
           readTime(at(v, "mic_close_ms"), &m->micCloseMs, error, what + ".mic_close_ms") &&
           readStream(at(v, "camera"), &m->camera, error, what + ".camera") &&
           readStream(at(v, "screen"), &m->screen, error, what + ".screen");
}

// Takes a bare code or an object: 5 means the same as {"code": 5}, with the failure in the call
// and the other fields at their defaults.
bool readFault(const Json &v, FaultPlan *f, std::string *error, const std::string &what)
{
    const int lo = -2147483647, hi = 2147483647;
    if (v.is_number())
        return readInt(v, &f->code, lo, hi, error, what);
    // A text or an array has no members for at() to find, so it ends in this refusal too. An
    // explicit null code is refused as well, though readInt would let it pass.
    if (!at(v, "code").is_number()) {
        *error = what + " must be a code or an object with a \"code\"";
        return false;
    }
    if (!readInt(at(v, "code"), &f->code, lo, hi, error, what + ".code"))
        return false;
    const std::string in = stringOr(at(v, "in"), "call");
    if (in != "call" && in != "result") {
        *error = what + ".in must be \"call\" or \"result\"";
        return false;
    }
    f->inResult = in == "result";
    return readInt(at(v, "times"), &f->times, -1, 1000000, error, what + ".times");
}

// Fields not given keep what the condition already holds.
bool readCondition(const Json &v, control::NetworkCondition *c, std::string *error,
                   const std::string &what)
{
    if (!v.is_object()) {
        *error = what + " must be an object";
        return false;
    }
    const Json &loss = at(v, "loss_percent");
    if (!loss.is_null()) {
        // Loss may be a fraction here, such as 0.5, unlike the scenario's own loss_percent, which
        // has to be whole.
        const double x = numberOr(loss, -1);
        if (!loss.is_number() || !(x >= 0 && x <= 100)) {
            *error = what + ".loss_percent must be a number from 0 to 100";
            return false;
        }
        c->lossPercent = x;
    }
    return readInt(at(v, "burst"), &c->burst, 1, 1000, error, what + ".burst") &&
           readInt(at(v, "delay_ms"), &c->delayMs, 0, 60000, error, what + ".delay_ms") &&
           readInt(at(v, "jitter_ms"), &c->jitterMs, 0, 60000, error, what + ".jitter_ms") &&
           readInt(at(v, "rate_kbps"), &c->rateKbps, 0, 10000000, error, what + ".rate_kbps");
}

bool readConditions(const Json &list, std::vector<ConditionPlan> *out, std::string *error)
{
    if (!list.is_array()) {
        *error = "conditions must be an array";
        return false;
    }
    for (size_t i = 0; i < list.size(); ++i) {
        const std::string what = "conditions[" + std::to_string(i) + "]";
        const Json &v = list[i];
        ConditionPlan c;
        if (!v.is_object()) {
            *error = what + " must be an object";
            return false;
        }
        if (!readTime(at(v, "at_ms"), &c.atMs, error, what + ".at_ms", false))
            return false;
        // Checked strictly because stringOr below would turn a wrong type into "*", and a
        // condition meant for one member would then apply to all.
        for (const char *key : {"member", "stream"}) {
            const Json &s = at(v, key);
            if (!s.is_null() && (!s.is_string() || s.get<std::string>().empty())) {
                *error = what + "." + key + " must be a non-empty text (\"*\" for any)";
                return false;
            }
        }
        c.member = stringOr(at(v, "member"), "*");
        c.stream = stringOr(at(v, "stream"), "*");
        // Null counts as not given. The flags record which directions were named, so an empty
        // object for "up" still counts as giving it.
        c.hasUp = !at(v, "up").is_null();
        c.hasDown = !at(v, "down").is_null();
        if (!c.hasUp && !c.hasDown) {
            *error = what + " says nothing: give \"up\", \"down\" or both";
            return false;
        }
        if ((c.hasUp && !readCondition(at(v, "up"), &c.up, error, what + ".up")) ||
            (c.hasDown && !readCondition(at(v, "down"), &c.down, error, what + ".down")))
            return false;
        out->push_back(c);
    }
    return true;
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

// Used as the starting point of each parsed scenario too, so a text that gives only loss_percent
// still has this member.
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
    // compare stops at the end of a short text, so an empty or one-byte text is simply passed on
    // to the parser.
    const std::string json = text.compare(0, bom.size(), bom) == 0 ? text.substr(bom.size()) : text;
    std::string err;
    Json root;
    try {
        // The depth is tested as each object or array opens, before its contents are read.
        // Returning true keeps the parsed value.
        root = Json::parse(json, [](int depth, Json::parse_event_t event, const Json &) {
            if (depth > kMaxDepth && (event == Json::parse_event_t::object_start ||
                                      event == Json::parse_event_t::array_start))
                throw TooDeep();
            return true;
        });
    } catch (const Json::exception &e) {
        // The library's message without its "[json.exception...]" tag: it says
        // what was expected at which line and column.
        const std::string what = e.what();
        const size_t tag = what.find("] ");
        err = tag == std::string::npos ? what : what.substr(tag + 2);
    } catch (const TooDeep &) {
        err = "nesting deeper than " + std::to_string(kMaxDepth);
    }
    // From here on err doubles as the sign that parsing failed. error may be null, so it is tested
    // before each write.
    if (!err.empty()) {
        if (error)
            *error = "not valid JSON: " + err;
        return false;
    }
    if (!root.is_object()) {
        if (error)
            *error = "the scenario must be a JSON object";
        return false;
    }
    Scenario s = defaultScenario();
    // The chain stops at the first failure, and ok then keeps the later sections from running, so
    // err still names that first problem.
    bool ok = readInt(at(root, "init_result"), &s.initResult, -2147483647, 2147483647, &err,
                      "init_result") &&
              readInt(at(root, "join_result"), &s.joinResult, -2147483647, 2147483647, &err,
                      "join_result") &&
              readTime(at(root, "join_delay_ms"), &s.joinDelayMs, &err, "join_delay_ms", false) &&
              readInt(at(root, "loss_percent"), &s.lossPercent, 0, 100, &err, "loss_percent");
    // Found with contains and not through at(), so an explicit null is refused here and not
    // treated as absent. The sections below do the same.
    if (ok && root.contains("loopback")) {
        const Json &loopback = root["loopback"];
        if (!loopback.is_boolean()) {
            err = "loopback must be true or false";
            ok = false;
        } else {
            s.loopback = loopback.get<bool>();
        }
    }
    if (ok && root.contains("refuse_rooms")) {
        const Json &r = root["refuse_rooms"];
        if (!r.is_array()) {
            err = "refuse_rooms must be an array of room ids";
            ok = false;
        }
        // With ok already false for a value that is not an array, the loop does not start.
        for (size_t i = 0; ok && i < r.size(); ++i) {
            if (!r[i].is_string()) {
                err = "refuse_rooms must be an array of room ids";
                ok = false;
                break;
            }
            s.refuseRooms.push_back(r[i].get<std::string>());
        }
    }
    if (ok && root.contains("members")) {
        const Json &ms = root["members"];
        if (!ms.is_array()) {
            err = "members must be an array";
            ok = false;
        }
        // A given list replaces the default member and does not add to it, so [] means nobody.
        s.members.clear();
        for (size_t i = 0; ok && i < ms.size(); ++i) {
            MemberPlan m;
            const std::string what = "members[" + std::to_string(i) + "]";
            ok = readMember(ms[i], &m, &err, what);
            // Testing ok first keeps an error from readMember from being replaced by the duplicate
            // message. With ids "a", "b", "a" the error names members[2].
            for (const MemberPlan &earlier : s.members) {
                if (ok && earlier.id == m.id) {
                    err = what + ".id \"" + m.id + "\" is given to two members";
                    ok = false;
                }
            }
            // A refused member may be added too, which does no harm because a failed parse
            // discards the whole of s.
            s.members.push_back(m);
        }
    }
    if (ok && root.contains("conditions"))
        ok = readConditions(root["conditions"], &s.conditions, &err);
    if (ok && root.contains("faults")) {
        const Json &fs = root["faults"];
        if (!fs.is_object()) {
            err = "faults must be an object";
            ok = false;
        }
        for (auto it = fs.begin(); ok && it != fs.end(); ++it) {
            bool known = false;
            for (const auto &o : kOps) {
                if (it.key() == o.name) {
                    known = true;
                    FaultPlan f;
                    ok = readFault(it.value(), &f, &err, "faults." + it.key());
                    s.faults[o.op] = f;
                }
            }
            // An unknown name is an error and not ignored, so a misspelt operation cannot pass for
            // a fault that never fires.
            if (!known) {
                err = "faults." + it.key() + " is not an operation that can fail";
                ok = false;
            }
        }
    }
    // On failure *out is left exactly as the caller had it.
    if (!ok) {
        if (error)
            *error = err;
        return false;
    }
    *out = s;
    return true;
}

} // namespace standin
