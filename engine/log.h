#ifndef STANDIN_LOG_H
#define STANDIN_LOG_H

#include <string>

namespace standin {

// The stand-in's own log file. Lines are time-stamped and flushed at once so
// that a crash loses nothing. Callers never pass keys, secrets or passwords.
bool openLog(const std::string &params, const std::string &path);
void logLine(const char *format, ...) __attribute__((format(printf, 1, 2)));
std::string logPath();

// `site` with any user:password@ part taken out, fit for the log.
std::string redactUrl(const std::string &site);

} // namespace standin

#endif
