#ifndef STANDIN_NET_JSON_H
#define STANDIN_NET_JSON_H

// What the network mode reads of the server's JSON, and how: every member
// looked up without throwing, every number with its range. A missing member
// and one of another type read alike (null, empty, false).

#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace standin {
namespace net {

using Json = nlohmann::json;

// Members of a JSON object (`o` may be null or no object); null or empty
// when missing or of another type.
const Json *memberObject(const Json *o, const char *name);
const Json *memberArray(const Json *o, const char *name);
std::string memberString(const Json *o, const char *name);
bool hasMember(const Json *o, const char *name);
// True only for the JSON value true.
bool memberTrue(const Json *o, const char *name);
// A whole number within [lo, hi] (a JSON integer, or a double that is one
// exactly): false when missing, of another type, fractional or outside, so
// that no value the server sends is converted out of range.
bool memberInteger(const Json *o, const char *name, int64_t lo, int64_t hi, int64_t *out);
// Janus's ids (sessions, handles, feeds): 1 to 2^53 - 1, as JSON carries
// them exactly; 0 when absent or anything else.
uint64_t memberId(const Json *o, const char *name);

// Whether a message's text nests at most `maxDepth` deep and holds at most
// `maxValues` values, scanned without parsing.
bool withinJsonBounds(const char *text, size_t size, int maxDepth, size_t maxValues);
// The object a message's text holds, if it is one; null (the value) else.
Json parseObject(const char *text, size_t size);
// The text of a message we send; bytes that are not UTF-8 in our own texts
// go as U+FFFD rather than stop the message.
std::string serialise(const Json &message);

// Janus's error answer ("error" member or a plugin's "error_code"), if any.
int janusErrorCode(const Json *reply, std::string *reason);
// The "plugindata"/"data" object of a plugin answer, or null.
const Json *pluginData(const Json *reply);

} // namespace net
} // namespace standin

#endif
