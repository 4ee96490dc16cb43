// The engine library a program links is the interface alone: starting the
// program, getting the engine and setting its log load none of GStreamer,
// libsoup or libnice; init loads them and the engine works. Without its
// implementation beside it, init fails with a code and one line, no crash.
// This program links the interface library only, as the console does.

#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "engine_check.h"
#include "listener_stubs.h"
#include "lyn.h"

using namespace orvo;
using namespace orvo::lyn;
using namespace enginetest;

namespace {

// Which of the heavy libraries this process has mapped, by file name.
std::string heavyLibrariesMapped()
{
    std::ifstream maps("/proc/self/maps");
    std::string line, found;
    for (const char *lib :
         {"libgstreamer-1.0.so", "libsoup-3.0.so", "libnice.so", "libcn_orvo_lyn_standin.so"}) {
        maps.clear();
        maps.seekg(0);
        while (std::getline(maps, line)) {
            if (line.find(lib) != std::string::npos) {
                found += std::string(found.empty() ? "" : " ") + lib;
                break;
            }
        }
    }
    return found;
}

std::string fileText(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void loadedAtInit()
{
    CHECK_EQ(heavyLibrariesMapped(), std::string());
    ILYNEngine *engine = ILYNEngine::Instance();
    CHECK(engine);
    CHECK_EQ(ILYNEngine::setLogParams("verbose realtstamp stats", "logs/engine_loading"), 0);
    CHECK(!engine->isWorking());
    CHECK(!ILYNEngine::getErrorMessage(2001).empty());
    CHECK_EQ(heavyLibrariesMapped(), std::string());

    EngineRec rec;
    CHECK_EQ(engine->init(&rec, "https://standin.example", "ak", "sk"), 0);
    CHECK_EQ(heavyLibrariesMapped(), std::string("libgstreamer-1.0.so libsoup-3.0.so libnice.so "
                                                 "libcn_orvo_lyn_standin.so"));
    CHECK(rec.ev.waitHas("init 0"));
    CHECK(engine->isWorking());
    // The log asked for before the engine was loaded is the one it writes.
    CHECK(fileText("logs/engine_loading").find("init result 0") != std::string::npos);

    IRoom *room = IRoom::obtain("loading-room");
    CHECK(room);
    RoomRec roomRec;
    CHECK_EQ(room->setListener(&roomRec), 0);
    CHECK(IMVideo::getVideo(room));
    User user;
    user.userId = "loader";
    user.userName = "loader";
    CHECK_EQ(room->join(user, "", nullptr), 0);
    CHECK(roomRec.ev.waitHas("join 0"));
    CHECK_EQ(room->leave(0), 0);
    room->setListener(nullptr);
    room->release();
    CHECK_EQ(engine->uninit(), 0);
    CHECK(!engine->isWorking());
}

// In a child whose interface library lies alone in a folder of its own.
void initWithoutEngine()
{
    char dir[] = "/tmp/lyn-loading-XXXXXX";
    CHECK(mkdtemp(dir));
    Dl_info info{};
    CHECK(dladdr(reinterpret_cast<void *>(&ILYNEngine::Instance), &info) && info.dli_fname);
    const std::string lib = info.dli_fname;
    CHECK(lib.find("/libcn_orvo_lyn_so.so") != std::string::npos);
    CHECK_EQ(std::system(("cp '" + lib + "' '" + dir + "/'").c_str()), 0);

    int err[2];
    CHECK(pipe(err) == 0);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(err[1], 2);
        setenv("LD_LIBRARY_PATH", dir, 1);
        setenv("LYN_LOADING_CHILD", "1", 1);
        execl("/proc/self/exe", "tst_engine_loading", "initWithoutEngine",
              static_cast<char *>(nullptr));
        _exit(127);
    }
    close(err[1]);
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = read(err[0], buf, sizeof buf)) > 0;)
        out.append(buf, size_t(n));
    close(err[0]);
    int status = 0;
    CHECK(waitpid(pid, &status, 0) == pid);
    std::system(("rm -rf '" + std::string(dir) + "'").c_str());
    std::fprintf(stderr, "%s", out.c_str());
    CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // One line, naming the library it looked for, for two inits.
    CHECK_EQ(std::count(out.begin(), out.end(), '\n'), 1);
    CHECK(out.find("stand-in engine: not loaded, init fails with 2027: ") == 0);
    CHECK(out.find(std::string(dir) + "/libcn_orvo_lyn_standin.so") != std::string::npos);
}

void initWithoutEngineChild()
{
    ILYNEngine *engine = ILYNEngine::Instance();
    ILYNEngine::setLogParams("verbose", "logs/engine_loading_child");
    EngineRec rec;
    CHECK_EQ(engine->init(&rec, "https://standin.example", "ak", "sk"), 2027);
    CHECK_EQ(engine->init(&rec, "https://standin.example", "ak", "sk"), 2027);
    CHECK(!engine->isWorking());
    CHECK(!IRoom::obtain("loading-room"));
    CHECK_EQ(engine->uninit(), 2022);
    CHECK(ILYNEngine::getErrorMessage(2027).find("could not be loaded") != std::string::npos);
    CHECK_EQ(heavyLibrariesMapped(), std::string());
}

} // namespace

int main(int argc, char **argv)
{
    if (std::getenv("LYN_LOADING_CHILD")) {
        initWithoutEngineChild();
        return 0;
    }
    return runCases(argc, argv,
                    {
                        CASE(loadedAtInit),
                        CASE(initWithoutEngine),
                    });
}
