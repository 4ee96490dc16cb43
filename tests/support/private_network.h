#ifndef PRIVATE_NETWORK_H
#define PRIVATE_NETWORK_H

// A network of the test's own: the process moves into a new user and
// network namespace, where nothing but its own interfaces exist, and makes
// one address on a pair of virtual interfaces whose ends both stay inside.
// Janus gathers ICE candidates on no loopback interface, so media tests
// meet it there; every packet stays inside the namespace. Children (Janus,
// other members) inherit it. Call before any thread starts.

#include <fcntl.h>
#include <sched.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace enginetest {

namespace privatenet {

inline bool writeFile(const char *path, const std::string &text)
{
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
    ::close(fd);
    return ok;
}

inline std::string ipTool()
{
    for (const char *p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
        if (::access(p, X_OK) == 0)
            return p;
    }
    return std::string();
}

inline bool run(const std::string &ip, const std::string &args)
{
    const std::string cmd = ip + " " + args + " >/dev/null 2>&1";
    const int status = std::system(cmd.c_str());
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace privatenet

// The address of the private network, or empty (with the reason in *why)
// when the machine does not allow one.
inline std::string enterPrivateNetwork(std::string *why)
{
    const std::string ip = privatenet::ipTool();
    if (ip.empty()) {
        *why = "no ip tool (iproute2)";
        return std::string();
    }
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
        *why = "unprivileged user and network namespaces are not allowed here";
        return std::string();
    }
    if (!privatenet::writeFile("/proc/self/setgroups", "deny") ||
        !privatenet::writeFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !privatenet::writeFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
        *why = "the namespace's user ids cannot be mapped";
        return std::string();
    }
    std::string address = "10.213.7.1";
    if (!privatenet::run(ip, "link set lo up") ||
        !privatenet::run(ip, "link add lynnet0 type veth peer name lynnet1") ||
        !privatenet::run(ip, "addr add " + address + "/24 dev lynnet0") ||
        !privatenet::run(ip, "link set lynnet0 up") ||
        !privatenet::run(ip, "link set lynnet1 up")) {
        *why = "the namespace's interfaces cannot be made";
        return std::string();
    }
    return address;
}

} // namespace enginetest

#endif
