#include "log.h"

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <sys/stat.h>
#include <sys/types.h>

namespace standin {

namespace {

struct LogState {
    std::mutex mutex;
    FILE *file = nullptr;
    std::string path;
};

LogState &state()
{
    // Never destroyed: engine threads may still log while the process exits.
    static LogState *s = new LogState;
    return *s;
}

bool makeParentDirs(const std::string &path)
{
    for (size_t pos = path.find('/', 1); pos != std::string::npos; pos = path.find('/', pos + 1)) {
        const std::string dir = path.substr(0, pos);
        if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
            return false;
    }
    return true;
}

void writeStamped(LogState &s, const char *text)
{
    if (!s.file)
        return;
    const auto now = std::chrono::system_clock::now();
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    const int ms =
        int(std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() %
            1000);
    std::tm tm;
    localtime_r(&t, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
    std::fprintf(s.file, "%s.%03d %s\n", stamp, ms, text);
    std::fflush(s.file);
}

} // namespace

bool openLog(const std::string &params, const std::string &path)
{
    LogState &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.file) {
        std::fclose(s.file);
        s.file = nullptr;
    }
    s.path.clear();
    if (path.empty())
        return false;
    makeParentDirs(path);
    s.file = std::fopen(path.c_str(), "a");
    if (!s.file)
        return false;
    s.path = path;
    const std::string line = "log opened, params \"" + params + "\"";
    writeStamped(s, line.c_str());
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
    writeStamped(s, buf);
}

std::string logPath()
{
    LogState &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.path;
}

std::string redactUrl(const std::string &site)
{
    const size_t scheme = site.find("://");
    if (scheme == std::string::npos)
        return site;
    const size_t hostStart = scheme + 3;
    const size_t hostEnd = site.find_first_of("/?#", hostStart);
    const size_t at = site.rfind('@', hostEnd == std::string::npos ? site.size() : hostEnd);
    if (at == std::string::npos || at < hostStart)
        return site;
    return site.substr(0, hostStart) + "***@" + site.substr(at + 1);
}

} // namespace standin
