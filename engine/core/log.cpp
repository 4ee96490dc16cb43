#include "log.h"

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace standin {

namespace {

struct LogState {
    std::mutex mutex;
    int fd = -1;
    std::string path;
    // Lines that could not be written since the last good write, and whether
    // the last of them was cut: told in a note with the next good write.
    unsigned long lost = 0;
    bool cut = false;
    bool toldWriteFailure = false;
    std::string toldOpenFailureFor; // told once per path and reason
};

LogState &state()
{
    // Never destroyed: engine threads may still log while the process exits.
    static LogState *s = new LogState;
    return *s;
}

// Creates the folders above `path`; on failure says which and why.
bool makeParentDirs(const std::string &path, std::string *why)
{
    for (size_t pos = path.find('/', 1); pos != std::string::npos; pos = path.find('/', pos + 1)) {
        const std::string dir = path.substr(0, pos);
        if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
            *why = "cannot create folder " + dir + ": " + std::strerror(errno);
            return false;
        }
    }
    return true;
}

// A new file at `path`, never through a symbolic link and never an existing
// file appended to: a regular file already there is replaced, anything else
// at that name (a link, a pipe, a folder) makes the log unavailable.
int createFresh(const std::string &path, std::string *why)
{
    const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    for (int attempt = 0; attempt < 2; ++attempt) {
        const int fd = ::open(path.c_str(), flags, 0644);
        if (fd >= 0)
            return fd;
        if (errno != EEXIST)
            break;
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0)
            continue;
        if (!S_ISREG(st.st_mode)) {
            *why = S_ISLNK(st.st_mode) ? "a symbolic link is in its place"
                                       : "something other than a file is in its place";
            return -1;
        }
        if (::unlink(path.c_str()) != 0)
            break;
    }
    *why = std::strerror(errno);
    return -1;
}

bool writeAll(int fd, const char *data, size_t size, size_t *written)
{
    *written = 0;
    while (*written < size) {
        const ssize_t n = ::write(fd, data + *written, size - *written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        *written += size_t(n);
    }
    return true;
}

std::string stamp()
{
    const auto now = std::chrono::system_clock::now();
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    const int ms =
        int(std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() %
            1000);
    std::tm tm;
    localtime_r(&t, &tm);
    char text[40];
    const size_t n = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
    std::snprintf(text + n, sizeof text - n, ".%03d", ms);
    return text;
}

void writeStampedLocked(LogState &s, const char *text)
{
    if (s.fd < 0)
        return;
    const std::string when = stamp();
    std::string out;
    if (s.lost > 0) {
        // A cut line is ended first, so that the note stands on its own line.
        if (s.cut)
            out += "\n";
        out += when + " log: " + std::to_string(s.lost) + " line(s) before this one " +
               (s.cut ? "were cut or lost" : "were lost") + " (the disk was full)\n";
    }
    const size_t noteSize = out.size();
    out += when + " " + text + "\n";
    size_t written = 0;
    if (writeAll(s.fd, out.data(), out.size(), &written)) {
        s.lost = 0;
        s.cut = false;
        s.toldWriteFailure = false;
        return;
    }
    const int err = errno;
    if (written < noteSize) {
        // Even the note did not go out: the lines it counts are still lost.
        s.cut = s.cut || written > 0;
    } else {
        s.lost = 0;
        s.cut = written > noteSize;
    }
    ++s.lost;
    if (!s.toldWriteFailure) {
        s.toldWriteFailure = true;
        std::fprintf(stderr, "stand-in engine: cannot write the log file %s: %s\n", s.path.c_str(),
                     std::strerror(err));
    }
}

} // namespace

bool openLog(const std::string &params, const std::string &path)
{
    LogState &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.fd >= 0) {
        ::close(s.fd);
        s.fd = -1;
    }
    s.path.clear();
    s.lost = 0;
    s.cut = false;
    s.toldWriteFailure = false;
    if (path.empty())
        return false;
    std::string why;
    const int fd = makeParentDirs(path, &why) ? createFresh(path, &why) : -1;
    if (fd < 0) {
        if (s.toldOpenFailureFor != path + why) {
            s.toldOpenFailureFor = path + why;
            std::fprintf(stderr, "stand-in engine: no log file %s: %s\n", path.c_str(),
                         why.c_str());
        }
        return false;
    }
    s.fd = fd;
    s.path = path;
    const std::string line = "log opened, params \"" + params + "\"";
    writeStampedLocked(s, line.c_str());
    return true;
}

void logLine(const char *format, ...)
{
    char buf[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buf, sizeof buf, format, args);
    va_end(args);
    LogState &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    writeStampedLocked(s, buf);
}

std::string logPath()
{
    LogState &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.path;
}

namespace {

bool isAsciiLetter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Where the user information of `site` would start: after a leading scheme
// and the slashes that follow it ("https://", or a mistyped "https:/"), else
// at 0. A scheme with no slash after it is not taken for one: in
// "user:pw@host" that would show the password.
size_t userInfoStart(const std::string &site)
{
    if (site.empty() || !isAsciiLetter(site[0]))
        return 0;
    size_t i = 1;
    while (i < site.size() && (isAsciiLetter(site[i]) || (site[i] >= '0' && site[i] <= '9') ||
                               site[i] == '+' || site[i] == '-' || site[i] == '.'))
        ++i;
    if (i >= site.size() || site[i] != ':')
        return 0;
    size_t end = i + 1;
    while (end < site.size() && site[end] == '/')
        ++end;
    return end > i + 1 ? end : 0;
}

} // namespace

std::string redactUrl(const std::string &site)
{
    // The console masks a site it shows by the same rule.
    const size_t userStart = userInfoStart(site);
    // A password may hold any character, '/', '?', '#' and '@' included, so
    // the user part ends at the last '@': a path or query that holds one is
    // masked too, which hides more than needed but never a secret.
    const size_t at = site.rfind('@');
    if (at == std::string::npos || at < userStart)
        return site;
    const size_t colon = site.find(':', userStart);
    const std::string user = colon != std::string::npos && colon < at
                                 ? site.substr(userStart, colon - userStart) + ":"
                                 : std::string();
    return site.substr(0, userStart) + user + "***@" + site.substr(at + 1);
}

} // namespace standin
