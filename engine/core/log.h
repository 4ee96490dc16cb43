#ifndef STANDIN_LOG_H
#define STANDIN_LOG_H

#include <string>

namespace standin {

// The stand-in's own log file, created fresh at each open. Lines are
// time-stamped and written at once so that a crash loses nothing; a folder or
// file that cannot be made, or a write that fails, is told on stderr once.
// Callers never pass keys, secrets or passwords.
bool openLog(const std::string &params, const std::string &path);
void logLine(const char *format, ...) __attribute__((format(printf, 1, 2)));
std::string logPath();

// `site` with the password of its user part masked ("https://user:***@host/"),
// fit for the log; a mistyped site ("https:/user:pw@host", "user:pw@host")
// too, by the console's rule for the sites it shows.
std::string redactUrl(const std::string &site);

} // namespace standin

#endif
