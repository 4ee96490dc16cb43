// Start-up time: from process start to the main window being mapped, seen
// from outside on the X server (MapNotify on the root window), for the
// console and for a bare window, alternating, median of 15 runs each after
// one discarded run of each (so that both meet the same warm file and font
// caches). The bare window is started with the console's own set-up
// (initMainSettings), so the two cannot drift apart.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

long windowPid(Display *dpy, Window w)
{
    Atom pidAtom = XInternAtom(dpy, "_NET_WM_PID", False);
    Atom type;
    int format;
    unsigned long n, after;
    unsigned char *data = nullptr;
    long pid = -1;
    if (XGetWindowProperty(dpy, w, pidAtom, 0, 1, False, XA_CARDINAL, &type, &format, &n, &after,
                           &data) == Success &&
        data && n == 1)
        pid = static_cast<long>(*reinterpret_cast<unsigned long *>(data));
    if (data)
        XFree(data);
    return pid;
}

// The window's title as the toolkit sets it (UTF-8), empty if none.
std::string windowTitle(Display *dpy, Window w)
{
    Atom nameAtom = XInternAtom(dpy, "_NET_WM_NAME", False);
    Atom utf8 = XInternAtom(dpy, "UTF8_STRING", False);
    Atom type;
    int format;
    unsigned long n, after;
    unsigned char *data = nullptr;
    std::string title;
    if (XGetWindowProperty(dpy, w, nameAtom, 0, 256, False, utf8, &type, &format, &n, &after,
                           &data) == Success &&
        data && format == 8)
        title.assign(reinterpret_cast<const char *>(data), n);
    if (data)
        XFree(data);
    return title;
}

// Milliseconds from fork to the first top-level window of that process
// mapped; `title` gets that window's title, to show which window it was.
double timeToMap(Display *dpy, const std::string &program, std::string *title = nullptr)
{
    const auto start = Clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        execl(program.c_str(), program.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    double ms = -1;
    const auto deadline = start + std::chrono::seconds(30);
    while (Clock::now() < deadline) {
        if (!XPending(dpy)) {
            // Block on the connection rather than spin.
            fd_set fds;
            FD_ZERO(&fds);
            FD_SET(ConnectionNumber(dpy), &fds);
            timeval tv{0, 100000};
            select(ConnectionNumber(dpy) + 1, &fds, nullptr, nullptr, &tv);
            continue;
        }
        XEvent ev;
        XNextEvent(dpy, &ev);
        if (ev.type != MapNotify || ev.xmap.override_redirect)
            continue;
        const auto seen = Clock::now();
        if (windowPid(dpy, ev.xmap.window) == pid) {
            ms = std::chrono::duration<double, std::milli>(seen - start).count();
            if (title)
                *title = windowTitle(dpy, ev.xmap.window);
            break;
        }
    }
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    return ms;
}

// The value below which a share q of the runs fall (0.5: the median).
double quantile(std::vector<double> v, double q)
{
    std::sort(v.begin(), v.end());
    const double at = q * double(v.size() - 1);
    const size_t below = size_t(at);
    const size_t above = std::min(below + 1, v.size() - 1);
    return v[below] + (v[above] - v[below]) * (at - double(below));
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s <console> <bare-window> [runs]\n", argv[0]);
        return 2;
    }
    const int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 15;
    Display *dpy = XOpenDisplay(nullptr);
    if (!dpy) {
        std::fprintf(stderr, "no X display\n");
        return 1;
    }
    XSelectInput(dpy, DefaultRootWindow(dpy), SubstructureNotifyMask);
    XSync(dpy, False);

    std::string consoleTitle, bareTitle;
    timeToMap(dpy, argv[1], &consoleTitle);
    timeToMap(dpy, argv[2], &bareTitle);
    std::vector<double> console, bare;
    for (int i = 0; i < runs; ++i) {
        console.push_back(timeToMap(dpy, argv[1]));
        bare.push_back(timeToMap(dpy, argv[2]));
    }
    for (double v : console)
        if (v < 0) {
            std::fprintf(stderr, "the console's window was not seen\n");
            return 1;
        }
    const double c = quantile(console, 0.5), b = quantile(bare, 0.5);
    std::printf("start-up to main window mapped, median of %d runs (quartiles in brackets)\n",
                runs);
    std::printf("  console:     %.1f ms [%.1f, %.1f]   window seen: \"%s\"\n", c,
                quantile(console, 0.25), quantile(console, 0.75), consoleTitle.c_str());
    std::printf("  bare window: %.1f ms [%.1f, %.1f]   window seen: \"%s\"\n", b,
                quantile(bare, 0.25), quantile(bare, 0.75), bareTitle.c_str());
    std::printf("  ratio:       %.2f (goal: at most 1.20%s)\n", c / b,
                c / b <= 1.2 ? "" : ", MISSED");
    XCloseDisplay(dpy);
    return 0;
}
