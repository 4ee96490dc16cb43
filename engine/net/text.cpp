/*
 * Maps text ids to numbers, vets user ids and makes foreign text fit for a log line. The functions
 * share no state and depend on one another only by convention: what plainUserId refuses keeps the
 * ids built elsewhere unambiguous, and janusNumber then gives such an id its number.
 */
#include "net.h"

#include <cstdio>

#include <glib.h>

namespace standin {
namespace net {

namespace {
constexpr uint64_t kDirectLimit = uint64_t(1) << 52;
} // namespace

// Short decimal ids map to themselves, all others to a hash with bit 52 set, so the two ranges
// never meet: "42" gives 42, while "042" is hashed and cannot pass for it.
uint64_t janusNumber(const std::string &id)
{
    bool decimal = !id.empty() && id.size() <= 16 && id[0] != '0';
    for (char c : id)
        decimal = decimal && c >= '0' && c <= '9';
    if (decimal) {
        // Sixteen digits at most cannot overflow stoull.
        const uint64_t v = std::stoull(id);
        if (v < kDirectLimit)
            return v;
    }
    uint64_t h = 1469598103934665603ull;
    for (char c : id) {
        h ^= static_cast<unsigned char>(c);
        h *= 1099511628211ull;
    }
    return kDirectLimit | (h & (kDirectLimit - 1));
}

bool plainUserId(const std::string &id)
{
    // '#' joins owner and suffix in stream ids, and "loopback" names the echo member.
    if (id.empty() || id.size() > 128 || id == "loopback" || id.find('#') != std::string::npos ||
        !g_utf8_validate(id.data(), gssize(id.size()), nullptr))
        return false;
    for (const char *p = id.c_str(); *p; p = g_utf8_next_char(p)) {
        const gunichar c = g_utf8_get_char(p);
        if (c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0x2028 || c == 0x2029 ||
            (c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069) || c == 0x200e ||
            c == 0x200f || c == 0x061c || c == 0x2063)
            return false;
    }
    return true;
}

std::string printable(const std::string &text, size_t maxBytes)
{
    std::string out;
    size_t at = 0;
    // The limit is tested before each piece, so the result may exceed maxBytes by one piece and
    // the closing note.
    while (at < text.size() && out.size() < maxBytes) {
        const char *p = text.data() + at;
        const size_t left = text.size() - at;
        const gunichar c = g_utf8_get_char_validated(p, gssize(left));
        if (c == gunichar(-1) || c == gunichar(-2)) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", static_cast<unsigned char>(*p));
            out += hex;
            ++at;
            continue;
        }
        const size_t len = size_t(g_utf8_next_char(p) - p);
        const bool visible = !(c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0x2028 || c == 0x2029 ||
                               (c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069) ||
                               c == 0x200e || c == 0x200f || c == 0x061c);
        if (visible) {
            out.append(p, len);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else {
            char esc[16];
            std::snprintf(esc, sizeof esc, "\\u%04X", unsigned(c) & 0xFFFFu);
            out += esc;
        }
        at += len;
    }
    if (at < text.size())
        out += "... (" + std::to_string(text.size() - at) + " more bytes)";
    return out;
}

} // namespace net
} // namespace standin
