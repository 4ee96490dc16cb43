#include "net_p.h"

namespace standin {
namespace net {

// Displays carry what the server's records do not: a member's own user id
// beside its nickname ("<nickname><mark><user id>"), and, for the
// publisher of each of its streams, the owner, the suffix, the size
// ("640x480x30") and the stream's name, each after the mark
// ("<mark><owner><mark><suffix><mark><size><mark><name>"). The mark is one
// no person types (U+2063, an invisible separator; JSON takes no control
// characters). None of it is believed unless the server's own id for the
// participant, which it keeps unique in the room, is the one the text
// gives: janusNumber of the user id, of "<owner>#<suffix>".
const std::string kStreamMark = "\u2063";

std::string streamDisplay(const StreamInfo &info)
{
    const std::string &m = kStreamMark;
    return m + info.owner + m + info.suffix + m + std::to_string(info.width) + "x" +
           std::to_string(info.height) + "x" + std::to_string(info.fps) + m + info.name;
}

namespace {
// "640x480x30": each figure 0 to 99999, else all three 0.
void parseSize(const std::string &text, StreamInfo *info)
{
    int figures[3] = {0, 0, 0};
    size_t at = 0;
    for (int i = 0; i < 3; ++i) {
        size_t end = at;
        while (end < text.size() && end - at < 6 && text[end] >= '0' && text[end] <= '9')
            ++end;
        const bool last = i == 2;
        if (end == at || end - at > 5 || (last ? end != text.size() : text[end] != 'x'))
            return;
        figures[i] = std::stoi(text.substr(at, end - at));
        at = end + 1;
    }
    info->width = figures[0];
    info->height = figures[1];
    info->fps = figures[2];
}

} // namespace

bool parseStreamDisplay(const std::string &display, StreamInfo *info)
{
    if (display.compare(0, kStreamMark.size(), kStreamMark) != 0)
        return false;
    std::vector<std::string> parts;
    size_t at = kStreamMark.size();
    for (int i = 0; i < 3; ++i) {
        const size_t next = display.find(kStreamMark, at);
        if (next == std::string::npos)
            return false;
        parts.push_back(display.substr(at, next - at));
        at = next + kStreamMark.size();
    }
    info->owner = parts[0];
    info->suffix = parts[1];
    info->name = display.substr(at);
    info->id = info->owner + "#" + info->suffix;
    parseSize(parts[2], info);
    return !info->owner.empty() && !info->suffix.empty();
}

bool plainSuffix(const std::string &suffix)
{
    if (suffix.empty() || suffix.size() > 128)
        return false;
    for (char c : suffix) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == ':' || c == '.' || c == '_' || c == '-' ||
                        c == '/';
        if (!ok)
            return false;
    }
    return true;
}

} // namespace net
} // namespace standin
