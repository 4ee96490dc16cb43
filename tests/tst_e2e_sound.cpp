// The console on a machine with a sound server (a real one of the test's
// own, sound_server.h): the audio page lists the server's source and sink
// by name and id, the source chosen and opened is recorded from (its level
// in the pane follows what is played into the server's sink), the sink
// chosen plays the member's audio, a sink removed while chosen hands
// playout to the null speaker; and the console executable itself, run as a
// child and clicked through on a display of its own, does the same. Exits
// with 77 (skipped) where no sound server starts.

#include <QApplication>
#include <QDialogButtonBox>
#include <QListWidget>
#include <QPushButton>
#include <QRegularExpression>
#include <QTabBar>
#include <QTabWidget>
#include <QtTest>

#include "console_process.h"
#include "consolewindow.h"
#include "control/standin_control.h"
#include "lyn_room.h"
#include "private_xserver.h"
#include "skip.h"
#include "sound_server.h"
#include "testsupport.h"
#include "use_engine.h"

// Last: Xlib's macros would clash with the toolkit's names.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

using namespace e2e;
namespace control = standin::control;
namespace sound = soundtest;

namespace {

sound::SoundServer *server = nullptr;

// A member whose microphone is open from its join on.
const char kMemberRoom[] = R"({"members": [{"id": "m1", "name": "成员一", "join_ms": 0,
                                            "mic_ms": 0}], "join_delay_ms": 10})";
// A member's tone peaks at 800 or more (of 32767); digital silence is 0.
const int kMemberHeard = 300;
const QString kMonitor = QString::fromLatin1(sound::kSink) + QStringLiteral(".monitor");

QString hostId(const QString &self, const QString &name)
{
    return self + QStringLiteral("#dev:") + name;
}

int lines(const QString &path, const QString &text)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    int n = 0;
    for (const QString &line : QString::fromUtf8(file.readAll()).split('\n'))
        n += line.contains(text);
    return n;
}

int engineLines(const QString &text)
{
    return lines(QString::fromStdString(control::logFilePath()), text);
}

// Presses "初始化"; true once the engine works and its device monitor has
// started, so that the lists filled on joining hold the server's devices.
bool initWithDevices(ConsoleWindow &console)
{
    const QString started = QStringLiteral("media: device monitor started");
    const int before = engineLines(started);
    return console.initEngine() && console.waitFor([&] { return engineLines(started) > before; });
}

// The row of the list whose device id is `id` (-1 if none).
int rowOf(QListWidget *list, const QString &id)
{
    for (int row = 0; row < list->count(); ++row) {
        if (ConsoleWindow::deviceId(list->item(row)) == id)
            return row;
    }
    return -1;
}

// The audio level lines of the pane from line `from` on: input or output.
QList<int> levels(const ConsoleWindow &console, int from, bool input)
{
    static const QRegularExpression line(
        QStringLiteral("语音能量 in：\" (\\d+) \" out：\" (\\d+) \""));
    QList<int> out;
    const QStringList pane = console.paneLines().mid(from);
    for (const QString &l : pane) {
        const QRegularExpressionMatch m = line.match(l);
        if (m.hasMatch())
            out << m.captured(input ? 1 : 2).toInt();
    }
    return out;
}

// The console has no control for level monitoring: it is switched on in
// the engine's audio module of the console's room, whose listener (the
// audio panel) then writes the levels to the pane.
bool monitorLevels(const ConsoleWindow &console)
{
    orvo::lyn::IRoom *room = orvo::lyn::IRoom::obtain(console.roomId().toStdString());
    if (!room)
        return false;
    orvo::lyn::IMAudio *audio = orvo::lyn::IMAudio::getAudio(room);
    const bool on = audio && audio->monitorAudioLevel() == 0;
    room->release();
    return on;
}

// The console's main window on `dpy`: the only top-level there that is
// mapped and wide (a display of the test's own); with `except`, another
// mapped top-level (a dialog).
Window topLevel(Display *dpy, Window except = 0)
{
    Window root = 0, parent = 0, *children = nullptr, found = 0;
    unsigned count = 0;
    if (XQueryTree(dpy, DefaultRootWindow(dpy), &root, &parent, &children, &count)) {
        for (unsigned i = 0; i < count && !found; ++i) {
            XWindowAttributes a;
            if (children[i] != except && XGetWindowAttributes(dpy, children[i], &a) &&
                a.map_state == IsViewable && (except || a.width >= 500))
                found = children[i];
        }
        XFree(children);
    }
    return found;
}

// A left click at `at` of the window, as the pointer would make it.
void clickAt(Display *dpy, Window window, const QPoint &at)
{
    int x = 0, y = 0;
    Window child = 0;
    XTranslateCoordinates(dpy, window, DefaultRootWindow(dpy), at.x(), at.y(), &x, &y, &child);
    XTestFakeMotionEvent(dpy, DefaultScreen(dpy), x, y, CurrentTime);
    XTestFakeButtonEvent(dpy, 1, True, CurrentTime);
    XTestFakeButtonEvent(dpy, 1, False, CurrentTime);
    XFlush(dpy);
}

void closeWindow(Display *dpy, Window window)
{
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = window;
    e.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = long(XInternAtom(dpy, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(dpy, window, False, NoEventMask, &e);
    XFlush(dpy);
}

QPoint centreIn(QWidget *w)
{
    return w->mapTo(w->window(), w->rect().center());
}

} // namespace

class TestE2ESound : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void serverDevicesListed();
    void microphoneHearsTheSink_data();
    void microphoneHearsTheSink();
    void speakerPlaysIntoTheSink();
    void sinkRemovedWhileChosen();
    void theConsoleExecutable();
};

void TestE2ESound::initTestCase()
{
    removeSettingIni();
}

void TestE2ESound::init()
{
    control::reset();
    QVERIFY(control::loadScenario(kMemberRoom));
}

// The audio page lists the server's sources and sinks first, by the names
// the server gives them and ids that are the server's names of them.
void TestE2ESound::serverDevicesListed()
{
    ConsoleWindow console;
    QVERIFY(initWithDevices(console));
    QVERIFY(console.joinRoom(QString(), true));
    const QString self = console.selfUser();
    QListWidget *mics = console.list("lst_audio_localMicrophones");
    QListWidget *speakers = console.list("lst_audio_localSpeakers");
    QTRY_VERIFY_WITH_TIMEOUT(speakers->count() > 0, 20000);

    struct Expected {
        QListWidget *list;
        QString name;
        QString text;
    };
    const Expected expected[] = {
        {mics, sound::kSource, QString::fromUtf8(sound::kSourceName)},
        {mics, kMonitor, QStringLiteral("Monitor of ") + QString::fromUtf8(sound::kSinkName)},
        {speakers, sound::kSink, QString::fromUtf8(sound::kSinkName)},
        {speakers, sound::kDefaultSink, QString::fromUtf8(sound::kDefaultSinkName)},
    };
    for (const Expected &e : expected) {
        const int row = rowOf(e.list, hostId(self, e.name));
        QVERIFY2(row >= 0, qPrintable(e.name));
        QCOMPARE(e.list->item(row)->text(), e.text);
    }
    // As many of the machine's as the server has, then the synthetic ones.
    const int sources = int(server->names("sources").size());
    const int sinks = int(server->names("sinks").size());
    QCOMPARE(mics->count(), sources + 2);
    QCOMPARE(ConsoleWindow::deviceId(mics->item(sources)), self + QStringLiteral("#mic-tone"));
    QCOMPARE(speakers->count(), sinks + 2);
    QCOMPARE(ConsoleWindow::deviceId(speakers->item(sinks)), self + QStringLiteral("#spk-null"));
}

void TestE2ESound::microphoneHearsTheSink_data()
{
    QTest::addColumn<bool>("tone");
    QTest::newRow("a tone played into the sink") << true;
    QTest::newRow("silence played into the sink") << false;
}

// The server's source chosen and opened on the audio page records what is
// played into the server's sink: the input level in the pane is above zero
// for a tone, zero for silence.
void TestE2ESound::microphoneHearsTheSink()
{
    QFETCH(bool, tone);
    ConsoleWindow console;
    QVERIFY(initWithDevices(console));
    QVERIFY(console.joinRoom(QString(), true));
    const QString id = hostId(console.selfUser(), sound::kSource);
    console.showTab("tab_audio");
    QVERIFY(console.select("lst_audio_localMicrophones", id));
    QVERIFY(console.openMicrophone());
    QCOMPARE(QString::fromStdString(console.room().recordingMicrophone), id);
    sound::SinkPlayer player;
    QVERIFY(player.play(sound::kSink, tone ? sound::SinkPlayer::Tone : sound::SinkPlayer::Silence));
    const int from = console.paneLines().size();
    QVERIFY(monitorLevels(console));
    // Heard: a level well above zero. Not heard: a second (four reports) of
    // nothing but zero.
    const bool reached = console.waitFor([&] {
        const QList<int> in = levels(console, from, true);
        if (tone)
            return !in.isEmpty() && in.last() > 1000;
        return in.size() >= 4 && in.mid(in.size() - 4) == QList<int>({0, 0, 0, 0});
    });
    QVERIFY2(reached, qPrintable(console.paneLines().mid(from).join('\n')));
}

// The server's sink chosen on the audio page plays the member's audio into
// it: its monitor hears the member; with the null speaker chosen again,
// nothing.
void TestE2ESound::speakerPlaysIntoTheSink()
{
    ConsoleWindow console;
    QVERIFY(initWithDevices(console));
    QVERIFY(console.joinRoom(QString(), true));
    const QString self = console.selfUser();
    sound::SourceRecorder monitor;
    QVERIFY(monitor.start(kMonitor.toStdString()));
    console.showTab("tab_audio");
    QVERIFY(console.select("lst_audio_localSpeakers", hostId(self, sound::kSink)));
    QCOMPARE(QString::fromStdString(console.room().playoutSpeaker), hostId(self, sound::kSink));
    monitor.mark();
    QTRY_VERIFY2_WITH_TIMEOUT(
        monitor.hearsSound(kMemberHeard),
        qPrintable(
            QStringLiteral("peak %1, %2 ms with sound").arg(monitor.peak()).arg(monitor.soundMs())),
        20000);
    QVERIFY(console.select("lst_audio_localSpeakers", self + QStringLiteral("#spk-null")));
    monitor.mark();
    QTRY_VERIFY_WITH_TIMEOUT(monitor.hearsSilence(), 20000);
}

// A sink removed from the server while chosen: playout goes to the null
// speaker with one line in the engine's log, and the member is still
// played (the output level in the pane).
void TestE2ESound::sinkRemovedWhileChosen()
{
    const std::string name = "lyn_test_unplugged";
    const QString description = QStringLiteral("Unplugged test speaker");
    const int module = server->loadSink(name, description.toStdString());
    QVERIFY(module >= 0);
    ConsoleWindow console;
    QVERIFY(initWithDevices(console));
    QVERIFY(console.joinRoom(QString(), true));
    const QString self = console.selfUser();
    const QString id = hostId(self, QString::fromStdString(name));
    console.showTab("tab_audio");
    QVERIFY(console.select("lst_audio_localSpeakers", id));
    sound::SourceRecorder removed;
    QVERIFY(removed.start(name + ".monitor"));
    QTRY_VERIFY_WITH_TIMEOUT(removed.hearsSound(kMemberHeard), 20000);
    QVERIFY(monitorLevels(console));

    QVERIFY(server->unload(module));
    QTRY_COMPARE_WITH_TIMEOUT(QString::fromStdString(console.room().playoutSpeaker),
                              self + QStringLiteral("#spk-null"), 20000);
    const QString line = QStringLiteral("speaker \"%1\" (%2) went away while chosen: playout goes "
                                        "to the null speaker")
                             .arg(description, QString::fromStdString(name));
    QTRY_COMPARE_WITH_TIMEOUT(engineLines(line), 1, 20000);
    const int from = console.paneLines().size();
    QTRY_VERIFY_WITH_TIMEOUT(levels(console, from, false).size() >= 2 &&
                                 levels(console, from, false).last() > kMemberHeard,
                             20000);
    // One line said it, no other about that speaker (listed from the start,
    // it did not appear).
    QCOMPARE(engineLines(QStringLiteral("(%1)").arg(QString::fromStdString(name))), 1);
}

// The console executable itself, on a display of its own, clicked through
// as a user would (where its buttons and rows are: the same window built
// here, whose engine sees the same server): it records from the server's
// source, plays the member into the server's sink, and hands playout to
// the null speaker when that sink is removed.
void TestE2ESound::theConsoleExecutable()
{
    const std::string name = "lyn_test_child_speaker";
    const QString description = QStringLiteral("Child test speaker");
    const int module = server->loadSink(name, description.toStdString());
    QVERIFY(module >= 0);

    // Where everything is, from the same window here.
    QPoint init, join, audioTab, micRow, openMic, speakerRow, ok;
    {
        ConsoleWindow here;
        init = centreIn(here.button("btn_engInit"));
        join = centreIn(here.button("btn_roomJoin"));
        auto *tabs = here.find<QTabWidget>("tabs_modules");
        const int audio = tabs->indexOf(here.find<QWidget>("tab_audio"));
        audioTab = tabs->tabBar()->mapTo(tabs->window(), tabs->tabBar()->tabRect(audio).center());
        QVERIFY(initWithDevices(here));
        onNextModal([&ok](QWidget *dialog) {
            auto *box = dialog->findChild<QDialogButtonBox *>();
            QPushButton *button = box ? box->button(QDialogButtonBox::Ok) : nullptr;
            if (button)
                ok = button->mapTo(dialog, button->rect().center());
            if (auto *d = qobject_cast<QDialog *>(dialog))
                d->accept();
        });
        here.click("btn_roomJoin");
        QTRY_VERIFY_WITH_TIMEOUT(here.room().joined, 20000);
        QVERIFY(!ok.isNull());
        here.showTab("tab_audio");
        const QString self = here.selfUser();
        // The centre of a device's row, shown on the audio page.
        auto rowCentre = [&](const char *listName, const std::string &device, QPoint *at) {
            QListWidget *list = here.list(listName);
            const int row = rowOf(list, hostId(self, QString::fromStdString(device)));
            const QRect rect = row >= 0 ? list->visualItemRect(list->item(row)) : QRect();
            *at = list->viewport()->mapTo(list->window(), rect.center());
            return row >= 0 && list->viewport()->rect().contains(rect);
        };
        // Once the page's lists are laid out.
        QTRY_VERIFY_WITH_TIMEOUT(rowCentre("lst_audio_localMicrophones", sound::kSource, &micRow),
                                 20000);
        QTRY_VERIFY_WITH_TIMEOUT(rowCentre("lst_audio_localSpeakers", name, &speakerRow), 20000);
        openMic = centreIn(here.button("btn_audio_openMicrophone_un"));
        QVERIFY(here.releaseEngine());
    }

    QTemporaryDir scenarioDir;
    const QString scenario = scenarioDir.filePath(QStringLiteral("scenario.json"));
    {
        QFile f(scenario);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(kMemberRoom);
    }
    ConsoleProcess console;
    QVERIFY(console.install());
    // A display of the console's own, beside the test's.
    PrivateXServer xserver;
    QVERIFY(xserver.launch("1280x1024x24"));
    const QByteArray display = QByteArray::fromStdString(xserver.display());
    // The sound server's variables come with this process's environment.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    QVERIFY(env.contains(QStringLiteral("PULSE_SERVER")));
    env.insert(QStringLiteral("DISPLAY"), QString::fromLatin1(display));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    env.insert(QStringLiteral("LYN_STANDIN_SCENARIO"), scenario);
    console.start(env);
    QVERIFY2(ConsoleProcess::waitForMainWindow(display),
             console.process().readAllStandardError().constData());
    Display *dpy = XOpenDisplay(display.constData());
    QVERIFY(dpy);
    const Window window = topLevel(dpy);
    QVERIFY(window);

    const QString logs = console.binDir() + QStringLiteral("/logs");
    const QString engineLog =
        logs + QStringLiteral("/lyn_howtodo_%1").arg(console.process().processId());
    const QString pane = engineLog + QStringLiteral("_pane.txt");
    auto childLogs = [&] {
        QFile e(engineLog), p(pane);
        e.open(QIODevice::ReadOnly);
        p.open(QIODevice::ReadOnly);
        return QString::fromUtf8("engine log:\n" + e.readAll() + "\npane:\n" + p.readAll());
    };
    clickAt(dpy, window, init);
    QTRY_VERIFY_WITH_TIMEOUT(lines(pane, QStringLiteral("\"Engine 初始化 \" \"成功\"")) == 1,
                             20000);
    QTRY_VERIFY_WITH_TIMEOUT(lines(engineLog, QStringLiteral("media: device monitor started")) == 1,
                             20000);
    clickAt(dpy, window, join);
    Window dialog = 0;
    QTRY_VERIFY_WITH_TIMEOUT((dialog = topLevel(dpy, window)) != 0, 20000);
    clickAt(dpy, dialog, ok);
    QTRY_VERIFY_WITH_TIMEOUT(lines(pane, QStringLiteral("\" 加入：\" \"成功\"")) == 1, 20000);

    // A page shown for the first time lays its lists out a moment later: a
    // click on a row counts once the engine is told of the speaker chosen.
    sound::SourceRecorder monitor;
    QVERIFY(monitor.start(name + ".monitor"));
    clickAt(dpy, window, audioTab);
    const QString chosen =
        QStringLiteral("playout speaker dev:%1").arg(QString::fromStdString(name));
    bool told = false;
    for (int attempt = 0; attempt < 80 && !told; ++attempt) {
        clickAt(dpy, window, speakerRow);
        told = QTest::qWaitFor([&] { return lines(engineLog, chosen) == 1; }, 250);
    }
    QVERIFY2(told, qPrintable(childLogs()));
    monitor.mark();
    QTRY_VERIFY_WITH_TIMEOUT(monitor.hearsSound(kMemberHeard), 20000);

    clickAt(dpy, window, micRow);
    clickAt(dpy, window, openMic);
    const QString opened = QStringLiteral("microphone dev:%1 opened").arg(sound::kSource);
    if (!QTest::qWaitFor([&] { return lines(engineLog, opened) == 1; }, 20000)) {
        std::fprintf(stderr, "%s\n", qPrintable(childLogs()));
        QFAIL("the console opened the server's source");
    }
    // The server records for it from that source, and from no other.
    QTRY_VERIFY_WITH_TIMEOUT(server->sourcesRecordedBy(pid_t(console.process().processId())) ==
                                 std::vector<std::string>({sound::kSource}),
                             20000);

    QVERIFY(server->unload(module));
    const QString line = QStringLiteral("speaker \"%1\" (%2) went away while chosen: playout goes "
                                        "to the null speaker")
                             .arg(description, QString::fromStdString(name));
    QTRY_VERIFY_WITH_TIMEOUT(lines(engineLog, line) == 1, 20000);

    closeWindow(dpy, window);
    XCloseDisplay(dpy);
    QVERIFY(console.process().waitForFinished(30000));
    QCOMPARE(console.process().exitCode(), 0);
    QCOMPARE(lines(engineLog, QStringLiteral("(%1)").arg(QString::fromStdString(name))), 1);
}

int main(int argc, char **argv)
{
    // Before anything connects to a sound server: the engine's device
    // monitor and the console child find this one through the environment.
    sound::SoundServer sounds;
    std::string why;
    if (!sounds.start(&why))
        skipTest("no sound server could be started: " + why);
    server = &sounds;
    QApplication app(argc, argv);
    Use_Engine::enableLog();
    TestE2ESound test;
    const int failed = QTest::qExec(&test, argc, argv);
    sounds.stop();
    return failed;
}

#include "tst_e2e_sound.moc"
