/*
 * Reads JSON trees through lookups that accept null, so they can be nested without checks in
 * between, and turns text into a tree and back. Typed lookups share one helper and add their own
 * type test. Scanning for bounds is a step apart from parsing: parseObject does not do it, so a
 * caller wanting the limits must scan the same text first.
 */
#include "json.h"

#include <cmath>

namespace standin {
namespace net {

namespace {
// The pointer refers into `o` and holds only while that tree lives unchanged.
const Json *member(const Json *o, const char *name)
{
    if (!o || !o->is_object())
        return nullptr;
    const auto it = o->find(name);
    return it == o->end() ? nullptr : &*it;
}
} // namespace

const Json *memberObject(const Json *o, const char *name)
{
    const Json *n = member(o, name);
    return n && n->is_object() ? n : nullptr;
}

const Json *memberArray(const Json *o, const char *name)
{
    const Json *n = member(o, name);
    return n && n->is_array() ? n : nullptr;
}

std::string memberString(const Json *o, const char *name)
{
    const Json *n = member(o, name);
    return n && n->is_string() ? n->get_ref<const std::string &>() : std::string();
}

// A member whose value is JSON null counts as present here, unlike in the typed lookups.
bool hasMember(const Json *o, const char *name)
{
    return member(o, name) != nullptr;
}

bool memberTrue(const Json *o, const char *name)
{
    const Json *n = member(o, name);
    return n && n->is_boolean() && n->get<bool>();
}

bool memberInteger(const Json *o, const char *name, int64_t lo, int64_t hi, int64_t *out)
{
    const Json *n = member(o, name);
    if (!n)
        return false;
    int64_t v = 0;
    // Unsigned must be tested first: is_number_integer() is true for unsigned values too, and one
    // above INT64_MAX would not fit.
    if (n->is_number_unsigned()) {
        const uint64_t u = n->get<uint64_t>();
        if (u > uint64_t(INT64_MAX))
            return false;
        v = int64_t(u);
    } else if (n->is_number_integer()) {
        v = n->get<int64_t>();
    } else if (n->is_number_float()) {
        // 1e300 or 0.5 for an id is no id: only a whole double that JSON
        // carries exactly is converted.
        const double d = n->get<double>();
        if (!std::isfinite(d) || d != std::floor(d) || std::fabs(d) > 9007199254740992.0)
            return false;
        v = int64_t(d);
    } else {
        return false;
    }
    if (v < lo || v > hi)
        return false;
    *out = v;
    return true;
}

uint64_t memberId(const Json *o, const char *name)
{
    int64_t v = 0;
    // The range excludes 0, leaving it free to mean no id, and stops short of 2^53 because a
    // double holding that may be a rounded 2^53 + 1.
    return memberInteger(o, name, 1, (int64_t(1) << 53) - 1, &v) ? uint64_t(v) : 0;
}

// Counts opening brackets, opening quotes (keys too) and commas, a rough measure of the values:
// {"a":1,"b":2} comes to 4.
bool withinJsonBounds(const char *text, size_t size, int maxDepth, size_t maxValues)
{
    int depth = 0;
    size_t values = 0;
    bool inString = false;
    bool escaped = false;
    for (size_t i = 0; i < size; ++i) {
        const char c = text[i];
        // Brackets and commas inside a string are plain text. An escaped quote does not end the
        // string, while a quote after an escaped backslash does.
        if (inString) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
            continue;
        }
        switch (c) {
        case '"':
            inString = true;
            ++values;
            break;
        case '[':
        case '{':
            if (++depth > maxDepth)
                return false;
            ++values;
            break;
        case ']':
        case '}':
            --depth;
            break;
        case ',':
            ++values;
            break;
        default:
            break;
        }
        if (values > maxValues)
            return false;
    }
    return true;
}

Json parseObject(const char *text, size_t size)
{
    // Without exceptions, malformed text gives a discarded value, which is no object and so
    // becomes null like an array or a number.
    Json parsed = Json::parse(text, text + size, nullptr, /*allow_exceptions=*/false);
    return parsed.is_object() ? parsed : Json();
}

std::string serialise(const Json &message)
{
    return message.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// A top-level error wins over a plugin's. 0 means no error was found, which includes a null reply,
// and leaves `reason` untouched.
int janusErrorCode(const Json *reply, std::string *reason)
{
    if (const Json *err = memberObject(reply, "error")) {
        if (reason)
            *reason = memberString(err, "reason");
        int64_t code = 0;
        // An error with its code missing or out of range must still read as one: code 0 gives -1.
        return memberInteger(err, "code", 1, 65535, &code) ? int(code) : -1;
    }
    if (const Json *data = pluginData(reply)) {
        if (hasMember(data, "error_code") || hasMember(data, "error")) {
            if (reason)
                *reason = memberString(data, "error");
            int64_t code = 0;
            return memberInteger(data, "error_code", 1, 65535, &code) ? int(code) : -1;
        }
    }
    return 0;
}

const Json *pluginData(const Json *reply)
{
    return memberObject(memberObject(reply, "plugindata"), "data");
}

} // namespace net
} // namespace standin
