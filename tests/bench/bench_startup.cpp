// Start-up time: from process start to the main window being mapped, seen
// from outside on the X server (MapNotify on the root window). The console
// against its anchor, a main window with a text edit built with Qt alone
// (bench_qt_window), and beside them the same window linked with the
// console's libraries and started with its set-up (bench_bare_window), which
// splits the difference into the libraries' share and the window's. Runs
// alternate, one of each is run first and discarded (so that all meet the
// same warm file and font caches); every run prints its figures and ratio,
// then the medians and the goal.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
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

// CPU time (ms) all threads of a process have run so far.
double cpuMs(pid_t pid)
{
    double ns = 0;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    if (DIR *dir = opendir(tasks.c_str())) {
        while (const dirent *e = readdir(dir)) {
            if (e->d_name[0] == '.')
                continue;
            if (FILE *f = std::fopen((tasks + "/" + e->d_name + "/schedstat").c_str(), "r")) {
                unsigned long long onCpu = 0;
                if (std::fscanf(f, "%llu", &onCpu) == 1)
                    ns += double(onCpu);
                std::fclose(f);
            }
        }
        closedir(dir);
    }
    return ns / 1e6;
}

struct Start {
    double ms = -1;  // from fork to the first top-level window of the child mapped
    double cpu = -1; // CPU time the child had taken by then, all its threads
};

// One start of `program`; `title` gets the mapped window's title, to show
// which window it was.
Start timeToMap(Display *dpy, const std::string &program, std::string *title = nullptr)
{
    const auto start = Clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        execl(program.c_str(), program.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    Start result;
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
            // Held still, so that its CPU time is what it took to get here.
            kill(pid, SIGSTOP);
            result.ms = std::chrono::duration<double, std::milli>(seen - start).count();
            result.cpu = cpuMs(pid);
            if (title)
                *title = windowTitle(dpy, ev.xmap.window);
            break;
        }
    }
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    return result;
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
    // Programs by path, a number for the runs; by default the ones built here.
    std::vector<std::string> programs;
    int runs = 15;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (!arg.empty() && arg.find_first_not_of("0123456789") == std::string::npos)
            runs = std::max(3, std::atoi(arg.c_str()));
        else
            programs.push_back(arg);
    }
    if (programs.empty())
        programs = {LYN_CONSOLE_EXE, LYN_QT_WINDOW_EXE, LYN_BARE_WINDOW_EXE};
    if (programs.size() < 2) {
        std::fprintf(stderr,
                     "usage: %s [<console> <Qt-only window> [<window linked like the console>]] "
                     "[runs]\n",
                     argv[0]);
        return 2;
    }
    Display *dpy = XOpenDisplay(nullptr);
    if (!dpy) {
        std::fprintf(stderr, "no X display\n");
        return 77;
    }
    // The console turns Qt's GL set-up off for itself; the windows it is
    // measured against must not pay for one either.
    setenv("QT_XCB_GL_INTEGRATION", "none", 1);
    XSelectInput(dpy, DefaultRootWindow(dpy), SubstructureNotifyMask);
    XSync(dpy, False);

    const char *names[] = {"console", "Qt-only window", "linked window"};
    const size_t shown = std::min<size_t>(programs.size(), 3);
    std::vector<std::string> titles(shown);
    for (size_t p = 0; p < shown; ++p)
        timeToMap(dpy, programs[p], &titles[p]);
    for (size_t p = 0; p < shown; ++p)
        std::printf("%-15s %s   window seen: \"%s\"\n", names[p], programs[p].c_str(),
                    titles[p].c_str());

    std::vector<std::vector<double>> ms(shown), cpu(shown);
    std::vector<double> ratios, cpuRatios;
    std::printf("\nms to main window mapped (CPU ms the process took by then), per run\n");
    std::printf("run        console        Qt-only   ratio (CPU)%s\n",
                shown > 2 ? "       linked  linked/Qt-only" : "");
    for (int i = 0; i < runs; ++i) {
        for (size_t p = 0; p < shown; ++p) {
            const Start s = timeToMap(dpy, programs[p]);
            if (s.ms < 0) {
                std::fprintf(stderr, "the %s's window was not seen\n", names[p]);
                return 1;
            }
            ms[p].push_back(s.ms);
            cpu[p].push_back(s.cpu);
        }
        ratios.push_back(ms[0].back() / ms[1].back());
        cpuRatios.push_back(cpu[0].back() / cpu[1].back());
        std::printf("%3d  %6.1f (%5.1f) %6.1f (%5.1f)  %5.2f (%4.2f)", i + 1, ms[0].back(),
                    cpu[0].back(), ms[1].back(), cpu[1].back(), ratios.back(), cpuRatios.back());
        if (shown > 2)
            std::printf("  %6.1f (%5.1f)  %5.2f", ms[2].back(), cpu[2].back(),
                        ms[2].back() / ms[1].back());
        std::printf("\n");
        std::fflush(stdout);
    }
    const double c = quantile(ms[0], 0.5), q = quantile(ms[1], 0.5), r = quantile(ratios, 0.5);
    std::printf("\nmedian of %d runs (quartiles in brackets; CPU ms after)\n", runs);
    std::printf("  console:        %6.1f ms [%.1f, %.1f]   CPU %.1f ms\n", c, quantile(ms[0], 0.25),
                quantile(ms[0], 0.75), quantile(cpu[0], 0.5));
    std::printf("  Qt-only window: %6.1f ms [%.1f, %.1f]   CPU %.1f ms   (the anchor)\n", q,
                quantile(ms[1], 0.25), quantile(ms[1], 0.75), quantile(cpu[1], 0.5));
    if (shown > 2)
        std::printf("  linked window:  %6.1f ms [%.1f, %.1f]   CPU %.1f ms   (%.2f x the anchor: "
                    "the console's libraries)\n",
                    quantile(ms[2], 0.5), quantile(ms[2], 0.25), quantile(ms[2], 0.75),
                    quantile(cpu[2], 0.5), quantile(ms[2], 0.5) / q);
    std::printf("  CPU ratio console / Qt-only window: median %.2f [%.2f, %.2f]\n",
                quantile(cpuRatios, 0.5), quantile(cpuRatios, 0.25), quantile(cpuRatios, 0.75));
    std::printf("  ratio console / Qt-only window: median %.2f [%.2f, %.2f], of the medians "
                "%.2f (goal: at most 1.20%s)\n",
                r, quantile(ratios, 0.25), quantile(ratios, 0.75), c / q,
                r <= 1.2 ? ", met" : ", MISSED");
    XCloseDisplay(dpy);
    return 0;
}
