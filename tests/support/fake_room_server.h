#ifndef FAKE_ROOM_SERVER_H
#define FAKE_ROOM_SERVER_H

// A room server of the test suite's own that misbehaves on demand: the
// Janus engine test started again as "fakeserver" (fake_room_server_main.h),
// a child that dies with the test. It speaks enough of Janus's WebSocket API
// for one engine to initialise and join, and is told how to misbehave by
// words when it starts (in its replies) and by lines on its stdin (events
// it sends at once). It prints "port <n>" once listening, "request <what>"
// for each room request and "done <command>" after each command.
//
// Words: deep-first (a message nested 100,000 deep before the first
// answer), huge-timeout (a session timeout of 2^63 - 1), float-session and
// float-handle (ids of 1e300), refuse-attach and refuse-join (Janus error
// 403), unanswerable-offer (a subscriber's offer with a media line and no
// transport); otherwise a subscriber's offer is not SDP at all, and a
// publisher's answer takes its offer but no media ever comes up.
// Commands: members, leave bob, kick, deep, huge <MiB>, close.

#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "engine_check.h"
#include "line_process.h"

namespace enginetest {

class FakeRoomServer : public LineProcess
{
public:
    // `exe`: the Janus engine test's executable. `tls`: wss:// with a
    // certificate of its own, made now and trusted by no one.
    void start(const std::string &exe, const std::string &behaviour, bool tls = false,
               const std::string &address = "127.0.0.1")
    {
        address_ = address;
        tls_ = tls;
        std::vector<std::string> args{"fakeserver", "fakeserver", behaviour, address};
        if (tls) {
            char tmpl[] = "/tmp/lyn-fake-tls-XXXXXX";
            CHECK(::mkdtemp(tmpl));
            dir_ = tmpl;
            // openssl is Debian's own (ca-certificates needs it); the paths are ours.
            const std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj "
                                    "/CN=localhost -keyout '" +
                                    dir_ + "/key.pem' -out '" + dir_ + "/cert.pem' >/dev/null 2>&1";
            CHECK(std::system(cmd.c_str()) == 0);
            args.push_back(dir_ + "/cert.pem");
            args.push_back(dir_ + "/key.pem");
        }
        LineProcess::start(exe, args);
        CHECK(waitFor([&] { return !ev.matching("port ").empty(); }, 15000));
        port_ = std::atoi(ev.matching("port ").front().c_str() + 5);
        CHECK(port_ > 0);
    }

    // Sends a command and waits until the server has carried it out.
    void command(const std::string &line)
    {
        send(line);
        CHECK(ev.waitHas("done " + line, 15000));
    }

    std::string url() const
    {
        return std::string(tls_ ? "wss://" : "ws://") + address_ + ":" + std::to_string(port_) +
               "/";
    }

    ~FakeRoomServer()
    {
        kill();
        if (!dir_.empty()) {
            for (const char *f : {"/key.pem", "/cert.pem"})
                ::unlink((dir_ + f).c_str());
            ::rmdir(dir_.c_str());
        }
    }

private:
    std::string address_;
    std::string dir_;
    bool tls_ = false;
    int port_ = 0;
};

} // namespace enginetest

#endif
