#ifndef JANUS_MEMBER_H
#define JANUS_MEMBER_H

#include "tied_child.h"

#include <csignal>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "engine_check.h"
#include "line_process.h"
#include "listener_stubs.h"

namespace enginetest {

// Another member of a room on a Janus server: the Janus engine test run as
// "member", which joins the room, prints what it sees ("init N", "joined"
// or "join N", "+id", "-id", and the video listener's lines) and leaves
// when its stdin closes. With `media` "media" it also publishes its camera
// (320x240) and opens its microphone, with "media-vga" the same at
// 640x480; then a line "bitrate <bits per second>" on its stdin sets its
// camera's bitrate.
class MemberProcess : public LineProcess
{
public:
    // `exe`: the engine test's executable.
    void start(const std::string &exe, const std::string &site, const std::string &room,
               const std::string &user, const std::string &name, const char *media = nullptr)
    {
        std::vector<std::string> args{"member", "member", site, room, user, name};
        if (media)
            args.emplace_back(media);
        LineProcess::start(exe, args);
    }
};

} // namespace enginetest

#endif
