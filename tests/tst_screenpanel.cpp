#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QtTest>

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "control/standin_control.h"
#include "listener_stubs.h"
#include "skip.h"
#include "use_screen.h"
#include "videoview2.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

using namespace orvo;
using namespace orvo::lyn;
namespace ctl = standin::control;

namespace {

// Sits between the panel and the stand-in's screen module, recording what the
// panel asks for and passing every call on. The panel obtains its module with
// IMScreen::getScreen, so this file defines that function (it takes precedence
// over the library's) and hands out the recorder while one is armed.
class RecordingScreen : public IMScreen
{
public:
    // The arguments of one setScreenBitrate call, as the engine gets them: the panel's figure
    // times 1000, so "300" in the edit is recorded as 300000.
    struct Bitrate {
        DeviceId id;
        int min;
        int max;
    };

    // The module is borrowed, not owned. The forwarding calls use it unchecked, so it must not be
    // null by the time the panel calls in; getScreen sees to that by handing out the recorder only
    // when the library returned a module.
    explicit RecordingScreen(IMScreen *real) : real_(real) {}

    IRoom *getRoom() override { return real_->getRoom(); }
    bool isSelfUser(const UserId &userId) override { return real_->isSelfUser(userId); }
    bool isSelfDevice(const DeviceId &deviceId) override { return real_->isSelfDevice(deviceId); }
    UserId getOwnerId(const DeviceId &deviceId) override { return real_->getOwnerId(deviceId); }

    Result setListener(IListener *listener) override { return real_->setListener(listener); }
    Result getScreenWindows(ScreensType &screens) override
    {
        return real_->getScreenWindows(screens);
    }
    Result publishScreen(const ScreenWindow &screen) override
    {
        {
            // The inner block drops the lock before the call is passed on, so a callback made
            // during it can read the record without deadlocking on this non-recursive mutex. The
            // request is stored first, so one the engine rejects is recorded too.
            std::lock_guard<std::mutex> lock(mutex_);
            published_.push_back(screen);
        }
        return real_->publishScreen(screen);
    }
    Result unpublishScreen() override
    {
        // Counts requests, not successes: it goes up before the module answers, so a failing
        // unpublish counts as well.
        ++unpublishes_;
        return real_->unpublishScreen();
    }
    Result subscribe(const DeviceId &deviceId) override { return real_->subscribe(deviceId); }
    Result unsubscribe(const DeviceId &deviceId) override
    {
        ++unsubscribes_;
        return real_->unsubscribe(deviceId);
    }
    Result attachRender(const DeviceId &deviceId, IVideoRender *render) override
    {
        return real_->attachRender(deviceId, render);
    }
    Result detachRender(IVideoRender *render) override { return real_->detachRender(render); }
    Result setScreenBitrate(const DeviceId &deviceId, int minBitrate, int maxBitrate) override
    {
        {
            // Same order as in publishScreen: record under the lock, release it, then forward.
            std::lock_guard<std::mutex> lock(mutex_);
            bitrates_.push_back({deviceId, minBitrate, maxBitrate});
        }
        return real_->setScreenBitrate(deviceId, minBitrate, maxBitrate);
    }

    std::vector<ScreenWindow> published() const
    {
        // Returns a copy made under the lock, so the test can walk through it while later calls go
        // on appending.
        std::lock_guard<std::mutex> lock(mutex_);
        return published_;
    }
    std::vector<Bitrate> bitrates() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return bitrates_;
    }
    int unpublishes() const { return unpublishes_; }
    int unsubscribes() const { return unsubscribes_; }

private:
    IMScreen *real_;
    // Mutable so that the const snapshot getters can lock it. It guards the two vectors; the
    // counters are atomic and need no lock.
    mutable std::mutex mutex_;
    std::vector<ScreenWindow> published_;
    std::vector<Bitrate> bitrates_;
    std::atomic<int> unpublishes_{0};
    std::atomic<int> unsubscribes_{0};
};

// While set, getScreen wraps the library's module into it.
RecordingScreen *g_armed = nullptr;
// While set, getScreen finds no module.
bool g_refuse = false;

// The linker's name for orvo::lyn::IMScreen::getScreen(IRoom *), because dlsym knows nothing of
// C++ signatures. It has to match the declaration exactly: if the namespace, name or parameter
// changes, the lookup gives null and initTestCase fails.
const char kLibraryGetScreen[] = "_ZN4orvo3lyn8IMScreen9getScreenEPNS0_5IRoomE";

IMScreen *libraryGetScreen(IRoom *room)
{
    using Fn = IMScreen *(*)(IRoom *);
    // RTLD_NEXT searches the libraries loaded after this object, so it finds the library's
    // function and not the definition in this file; a plain call to IMScreen::getScreen would come
    // back here without end. The address is looked up once and kept.
    static Fn fn = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, kLibraryGetScreen));
    return fn ? fn(room) : nullptr;
}

} // namespace

IMScreen *IMScreen::getScreen(IRoom *room)
{
    // Refusal wins over an armed recorder. Both switches are plain globals without a lock, so
    // tests set them just around an onAttach call on the same thread.
    if (g_refuse)
        return nullptr;
    IMScreen *real = libraryGetScreen(room);
    // The library is asked even while a recorder is armed: if it has no module for the room, the
    // panel gets null and not a recorder with nothing behind it.
    return g_armed && real ? g_armed : real;
}

namespace {

// A recorder for one panel's attachment; constructed from the joined room.
struct Recorder {
    // Asks the library directly, so neither g_armed nor g_refuse affects which module gets
    // wrapped.
    explicit Recorder(IRoom *room) : screen(libraryGetScreen(room)) {}
    void attach(Use_Screen &panel, IRoom *room)
    {
        // Armed only during onAttach, so later lookups get the library's module again. The panel
        // goes on using the recorder after this returns, so the Recorder has to outlive it: tests
        // declare the Recorder before the panel, and locals are destroyed in reverse order.
        g_armed = &screen;
        panel.onAttach(room);
        g_armed = nullptr;
    }
    RecordingScreen screen;
};

// Finds a child by object name and by type, so a renamed widget or one of another class ends the
// run through qFatal. Callers can therefore use the result without a null check.
template <typename T> T *w(QWidget *panel, const char *name)
{
    T *child = panel->findChild<T *>(name);
    if (!child)
        qFatal("no widget %s", name);
    return child;
}

// Collects the ids kept under Qt::UserRole, in row order and with duplicates; the visible text is
// the screen's name. Comparing the whole list thus checks order and repeats as well.
QStringList itemIds(QListWidget *list)
{
    QStringList ids;
    for (int i = 0; i < list->count(); ++i)
        ids << list->item(i)->data(Qt::UserRole).toString();
    return ids;
}

void selectId(QListWidget *list, const QString &id)
{
    // indexOf gives -1 for an id not listed, and the first row where an id is listed twice. On a
    // miss, QVERIFY2 records the failure and returns from this helper only, so the calling test
    // runs on.
    const int row = itemIds(list).indexOf(id);
    QVERIFY2(row >= 0, qPrintable(id));
    list->setCurrentRow(row);
}

bool contains(const std::vector<std::string> &v, const std::string &s)
{
    return std::find(v.begin(), v.end(), s) != v.end();
}

// Generous: the sanitizer build on a loaded two-core machine is slow.
const int kWait = 30000;

// No members unless a test adds them, and no loopback copy of our own screen.
const char *kQuietRoom = R"({"members": [], "loopback": false})";

} // namespace

// The engine is initialised once for all tests, while each test that needs a room joins a new one.
// Panels are created inside the tests, so they are gone before cleanup releases the room they were
// attached to.
class TestScreenPanel : public QObject
{
    Q_OBJECT
private slots:
    // Qt Test calls these three by name: initTestCase once at the start, cleanup after each test
    // function and each data row, even a failed one, and cleanupTestCase once at the end.
    void initTestCase();
    void cleanup();
    void cleanupTestCase();

    void startState();
    void publishRequest_data();
    void publishRequest();
    void bitrateOnPublishResult_data();
    void bitrateOnPublishResult();
    void publishWithoutSelection();
    void remoteListFollowsNotifications();
    void noScreenModuleStaysDetached();
    void leaveWhilePublishingAndSubscribed();
    void subscribeDrawsRemoteScreen();
    void buttonsFollowEngineOutcomes_data();
    void buttonsFollowEngineOutcomes();
    void destroyedWhileAttachedGetsNothing_data();
    void destroyedWhileAttachedGetsNothing();

private:
    void joinRoom(const char *scenario);
    QString firstLocalScreen(Use_Screen &panel);

    // Given to the engine as its listener in initTestCase, so it has to live until uninit; as a
    // member it does.
    enginetest::EngineRec engine_;
    enginetest::RoomRec roomListener_;
    // Null means no room is joined, which is how cleanup knows to skip tests such as startState.
    IRoom *room_ = nullptr;
    std::string roomId_;
    // Never reset, so every room of a run has its own id: "screen-1", "screen-2" and so on.
    int rooms_ = 0;
};

void TestScreenPanel::initTestCase()
{
    // Checked first, because without the library's function every attachment would find no module
    // and the tests would fail for a reason hard to see.
    QVERIFY2(dlsym(RTLD_NEXT, kLibraryGetScreen), "the library's getScreen is not found");
    ctl::reset();
    QCOMPARE(ILYNEngine::Instance()->init(&engine_, "http://localhost/", "ak", "sk"), 0);
    // A 0 from init only means that the request was taken; the outcome comes later through the
    // listener.
    QTRY_COMPARE_WITH_TIMEOUT(engine_.initResult.load(), 0, kWait);
}

void TestScreenPanel::joinRoom(const char *scenario)
{
    // The scenario is loaded before the room is obtained and joined, so the members it describes
    // are settled by then.
    std::string error;
    QVERIFY2(ctl::loadScenario(scenario, &error), error.c_str());
    roomId_ = "screen-" + std::to_string(++rooms_);
    room_ = IRoom::obtain(roomId_);
    QVERIFY(room_);
    // The listener is shared by all rooms and still holds the 0 of the previous join. Without this
    // reset the wait below would pass at once, before the new room is joined.
    roomListener_.joinResult = -1000;
    // Set before join, so that the result has a listener to go to.
    room_->setListener(&roomListener_);
    User user;
    user.userId = "htd42";
    user.userName = "tester";
    QCOMPARE(room_->join(user, "", nullptr), 0);
    QTRY_COMPARE_WITH_TIMEOUT(roomListener_.joinResult.load(), 0, kWait);
}

void TestScreenPanel::cleanup()
{
    // Leaves before releasing, then clears the pointer so that a following test without a room
    // does not release it twice.
    if (room_) {
        room_->leave(0);
        room_->release();
        room_ = nullptr;
    }
    ctl::reset();
}

void TestScreenPanel::cleanupTestCase()
{
    ILYNEngine::Instance()->uninit();
}

QString TestScreenPanel::firstLocalScreen(Use_Screen &panel)
{
    // Also selects the first row, which the tests depend on: a click on publish acts on the
    // current row. An empty list gives a null string, which callers check before going on.
    auto *local = w<QListWidget>(&panel, "lst_screen_lst");
    if (local->count() == 0)
        return QString();
    local->setCurrentRow(0);
    return local->item(0)->data(Qt::UserRole).toString();
}

void TestScreenPanel::startState()
{
    Use_Screen panel;
    QCOMPARE(w<QListWidget>(&panel, "lst_screen_lst")->count(), 0);
    QCOMPARE(w<QListWidget>(&panel, "lst_screen_lst_remote")->count(), 0);
    // In order: width, height, frame rate, minimum bitrate and maximum bitrate. The numbers in the
    // object names do not follow this order.
    const QStringList edits{"lineEdit", "lineEdit_4", "lineEdit_5", "lineEdit_2", "lineEdit_3"};
    const QStringList texts{"1920", "1080", "15", "2000", "4000"};
    for (int i = 0; i < edits.size(); ++i)
        QCOMPARE(w<QLineEdit>(&panel, qPrintable(edits[i]))->text(), texts[i]);

    auto *pub = w<QPushButton>(&panel, "btn_screen_pub");
    auto *sub = w<QPushButton>(&panel, "btn_screen_subscribe");
    QCOMPARE(pub->text(), QString("pubscrn"));
    QCOMPARE(sub->text(), QString("订阅"));
    QVERIFY(!pub->isChecked());
    QVERIFY(!sub->isChecked());
    QVERIFY(!panel.isAttach());

    // Not joined: a click has nothing to act on and changes nothing.
    pub->click();
    // A click toggles a checkable button before its handler runs, so finding it unchecked shows
    // that the panel put it back.
    QVERIFY(!pub->isChecked());
    QCOMPARE(pub->text(), QString("pubscrn"));
    sub->click();
    QVERIFY(!sub->isChecked());
    QCOMPARE(sub->text(), QString("订阅"));
}

void TestScreenPanel::publishRequest_data()
{
    QTest::addColumn<QString>("width");
    QTest::addColumn<QString>("height");
    QTest::addColumn<QString>("fps");
    QTest::addColumn<uint>("wantWidth");
    QTest::addColumn<uint>("wantHeight");
    QTest::addColumn<uint>("wantFps");

    // clang-format off
    QTest::newRow("defaults") << "1920" << "1080" << "15" << 1920u << 1080u << 15u;
    // Text that is no number becomes 0, and the other fields keep their own values.
    QTest::newRow("width not a number") << "abc" << "1080" << "15" << 0u << 1080u << 15u;
    QTest::newRow("other size") << "1280" << "720" << "30" << 1280u << 720u << 30u;
    // Negative figures become 0. Converted straight to unsigned, -1 would turn into 4294967295.
    QTest::newRow("negative size") << "-640" << "-1" << "5" << 0u << 0u << 5u;
    // Beyond what the engine reads the record's figures into: clamped, never
    // converted out of range.
    QTest::newRow("largest 32-bit size") << "4294967295" << "4294967295" << "4294967295"
                                         << 2147483647u << 2147483647u << 2147483647u;
    // The width does not fit in 64 bits, so parsing itself overflows. The height is 2^32, whose
    // low 32 bits are all zero: cutting it short would give 0, so 2147483647 proves that it is
    // clamped.
    QTest::newRow("beyond 64 bits") << "99999999999999999999999" << "+4294967296" << "15"
                                    << 2147483647u << 2147483647u << 15u;
    // clang-format on
}

void TestScreenPanel::publishRequest()
{
    QFETCH(QString, width);
    QFETCH(QString, height);
    QFETCH(QString, fps);
    QFETCH(uint, wantWidth);
    QFETCH(uint, wantHeight);
    QFETCH(uint, wantFps);

    joinRoom(kQuietRoom);
    Recorder rec(room_);
    Use_Screen panel;
    rec.attach(panel, room_);
    QVERIFY(panel.isAttach());
    const QString id = firstLocalScreen(panel);
    QVERIFY2(!id.isEmpty(), "the stand-in offers no screen to share");

    w<QLineEdit>(&panel, "lineEdit")->setText(width);
    w<QLineEdit>(&panel, "lineEdit_4")->setText(height);
    w<QLineEdit>(&panel, "lineEdit_5")->setText(fps);
    auto *pub = w<QPushButton>(&panel, "btn_screen_pub");
    pub->click();

    // Read without waiting, because the panel calls publishScreen inside the click.
    const auto published = rec.screen.published();
    QCOMPARE(int(published.size()), 1);
    QCOMPARE(QString::fromStdString(published[0].id), id);
    const CameraCapability &cap = published[0].publishedQualities.mainStreamCap;
    QCOMPARE(cap.width, wantWidth);
    QCOMPARE(cap.height, wantHeight);
    QCOMPARE(cap.maxFPS, wantFps);
    QCOMPARE(standin::control::streamCodec(published[0].publishedQualities, stream_main),
             codec_h264);

    // The stand-in captures at the screen's own size where it is given 0.
    QVERIFY(pub->isChecked());
    QCOMPARE(pub->text(), QString("unpubscrn"));
    QCOMPARE(ctl::roomState(roomId_).publishedScreen, id.toStdString());
}

void TestScreenPanel::bitrateOnPublishResult_data()
{
    QTest::addColumn<QString>("minEdit");
    QTest::addColumn<QString>("maxEdit");
    QTest::addColumn<int>("wantMin");
    QTest::addColumn<int>("wantMax");

    // Null strings mean that the edits are left alone, so the starting texts 2000 and 4000 apply,
    // times 1000.
    QTest::newRow("as shown at start") << QString() << QString() << 2000000 << 4000000;
    // clang-format off
    QTest::newRow("edited before the result") << "300" << "600" << 300000 << 600000;
    // clang-format on
}

void TestScreenPanel::bitrateOnPublishResult()
{
    QFETCH(QString, minEdit);
    QFETCH(QString, maxEdit);
    QFETCH(int, wantMin);
    QFETCH(int, wantMax);

    joinRoom(kQuietRoom);
    Recorder rec(room_);
    Use_Screen panel;
    rec.attach(panel, room_);
    const QString id = firstLocalScreen(panel);
    QVERIFY(!id.isEmpty());

    auto *pub = w<QPushButton>(&panel, "btn_screen_pub");
    pub->click();
    QCOMPARE(pub->text(), QString("unpubscrn"));
    QVERIFY(pub->isChecked());
    // The result is handled on the GUI thread, so it cannot have been applied
    // before the event loop runs again.
    QVERIFY(rec.screen.bitrates().empty());
    // Typed after the click but before the result is handled. Getting 300000 and 600000 shows that
    // the panel reads the edits when the result arrives, not when publish is clicked.
    if (!minEdit.isNull()) {
        w<QLineEdit>(&panel, "lineEdit_2")->setText(minEdit);
        w<QLineEdit>(&panel, "lineEdit_3")->setText(maxEdit);
    }

    // Only the minimum needs a wait: both limits go to the engine in one setScreenBitrate call, so
    // the maximum is there as soon as the minimum is.
    QTRY_COMPARE_WITH_TIMEOUT(ctl::roomState(roomId_).screenMinBitrate, wantMin, kWait);
    QCOMPARE(ctl::roomState(roomId_).screenMaxBitrate, wantMax);
    const auto bitrates = rec.screen.bitrates();
    // One publication sets the bitrate exactly once.
    QCOMPARE(int(bitrates.size()), 1);
    QCOMPARE(QString::fromStdString(bitrates[0].id), id);

    // Unpublishing goes back to the first caption.
    pub->click();
    QCOMPARE(pub->text(), QString("pubscrn"));
    QVERIFY(!pub->isChecked());
    QCOMPARE(rec.screen.unpublishes(), 1);
    QCOMPARE(ctl::roomState(roomId_).publishedScreen, std::string());
}

void TestScreenPanel::publishWithoutSelection()
{
    joinRoom(kQuietRoom);
    Recorder rec(room_);
    Use_Screen panel;
    rec.attach(panel, room_);
    auto *pub = w<QPushButton>(&panel, "btn_screen_pub");
    auto *sub = w<QPushButton>(&panel, "btn_screen_subscribe");

    // Nothing selected: nothing asked of the engine, the button stays as before.
    pub->click();
    sub->click();
    // An empty record is conclusive here without a wait, since a request would have been recorded
    // during the click.
    QVERIFY(rec.screen.published().empty());
    QVERIFY(!pub->isChecked());
    QCOMPARE(pub->text(), QString("pubscrn"));
    QVERIFY(!sub->isChecked());
    QCOMPARE(sub->text(), QString("订阅"));
    QCOMPARE(ctl::roomState(roomId_).publishedScreen, std::string());
}

void TestScreenPanel::remoteListFollowsNotifications()
{
    joinRoom(R"({"members": []})"); // the loopback member only
    Use_Screen panel;
    panel.onAttach(room_);
    auto *remote = w<QListWidget>(&panel, "lst_screen_lst_remote");

    QVERIFY(ctl::memberJoin(roomId_, "alice", "Alice"));
    QVERIFY(ctl::memberJoin(roomId_, "bob", "Bob"));
    const QString alice = QString::fromStdString(ctl::memberPublishScreen(roomId_, "alice"));
    QTRY_COMPARE_WITH_TIMEOUT(itemIds(remote), QStringList{alice}, kWait);
    // The row shows the screen's name, while its id stays in the item data.
    QCOMPARE(remote->item(0)->text(), QString("Alice screen"));
    const QString bob = QString::fromStdString(ctl::memberPublishScreen(roomId_, "bob"));
    QTRY_COMPARE_WITH_TIMEOUT(itemIds(remote), (QStringList{alice, bob}), kWait);

    // Our own screen is announced to us first, then the loopback member's
    // copy of it: only the copy belongs to another user.
    const QString own = firstLocalScreen(panel);
    QVERIFY(!own.isEmpty());
    w<QPushButton>(&panel, "btn_screen_pub")->click();
    const QString copy = "loopback#" + own;
    QTRY_COMPARE_WITH_TIMEOUT(itemIds(remote), (QStringList{alice, bob, copy}), kWait);

    // Alice's screen announced once more, as an engine thread would: nothing
    // changes until the GUI thread has run the notification.
    ScreenWindow again;
    again.id = alice.toStdString();
    again.name = "Alice again";
    // Calls the listener method from a second thread, as the engine does. Joining that thread does
    // not run this thread's event loop, so the count is still 3 right after it. The fourth row, a
    // repeat of Alice's id, shows that the list does not filter duplicates.
    std::thread engineThread([&] { panel.onPublishScreenNotify(again); });
    engineThread.join();
    QCOMPARE(remote->count(), 3);
    QTRY_COMPARE_WITH_TIMEOUT(itemIds(remote), (QStringList{alice, bob, copy, alice}), kWait);

    // One unpublish removes every entry of that screen, and only those.
    QVERIFY(ctl::memberUnpublish(roomId_, alice.toStdString()));
    QTRY_COMPARE_WITH_TIMEOUT(itemIds(remote), (QStringList{bob, copy}), kWait);
    // The second click unpublishes our screen, and the loopback member's copy goes with it.
    w<QPushButton>(&panel, "btn_screen_pub")->click();
    QTRY_COMPARE_WITH_TIMEOUT(itemIds(remote), QStringList{bob}, kWait);
}

void TestScreenPanel::noScreenModuleStaysDetached()
{
    joinRoom(kQuietRoom);
    Use_Screen panel;
    g_refuse = true;
    panel.onAttach(room_);
    // Cleared before the first check: a failing QVERIFY returns from the test, and a flag left set
    // would refuse the module to every later test.
    g_refuse = false;
    QVERIFY(!panel.isAttach());
    QCOMPARE(w<QListWidget>(&panel, "lst_screen_lst")->count(), 0);
    auto *pub = w<QPushButton>(&panel, "btn_screen_pub");
    pub->click();
    QVERIFY(!pub->isChecked());
    QCOMPARE(pub->text(), QString("pubscrn"));
    QCOMPARE(ctl::roomState(roomId_).publishedScreen, std::string());
}

void TestScreenPanel::leaveWhilePublishingAndSubscribed()
{
    joinRoom(kQuietRoom);
    QVERIFY(ctl::memberJoin(roomId_, "alice", "Alice"));
    Recorder rec(room_);
    Use_Screen panel;
    rec.attach(panel, room_);
    auto *local = w<QListWidget>(&panel, "lst_screen_lst");
    auto *remote = w<QListWidget>(&panel, "lst_screen_lst_remote");
    auto *pub = w<QPushButton>(&panel, "btn_screen_pub");
    auto *sub = w<QPushButton>(&panel, "btn_screen_subscribe");

    const QString own = firstLocalScreen(panel);
    QVERIFY(!own.isEmpty());
    pub->click();
    QCOMPARE(pub->text(), QString("unpubscrn"));

    const std::string alice = ctl::memberPublishScreen(roomId_, "alice");
    QTRY_VERIFY_WITH_TIMEOUT(itemIds(remote).contains(QString::fromStdString(alice)), kWait);
    selectId(remote, QString::fromStdString(alice));
    sub->click();
    QCOMPARE(sub->text(), QString("取消订阅"));
    QTRY_VERIFY_WITH_TIMEOUT(contains(ctl::roomState(roomId_).subscribedScreens, alice), kWait);
    QCOMPARE(ctl::roomState(roomId_).publishedScreen, own.toStdString());

    // Detaching resets the panel only. The lists empty and the buttons return to their first
    // captions, but the engine is not asked to unpublish or unsubscribe, so the room still holds
    // both, as the checks below confirm.
    panel.onDetach();

    QVERIFY(!panel.isAttach());
    QCOMPARE(local->count(), 0);
    QCOMPARE(remote->count(), 0);
    QVERIFY(!pub->isChecked());
    QCOMPARE(pub->text(), QString("pubscrn"));
    QVERIFY(!sub->isChecked());
    QCOMPARE(sub->text(), QString("订阅"));
    QCOMPARE(rec.screen.unpublishes(), 0);
    QCOMPARE(rec.screen.unsubscribes(), 0);
    const ctl::RoomState state = ctl::roomState(roomId_);
    QCOMPARE(state.publishedScreen, own.toStdString());
    QVERIFY(contains(state.subscribedScreens, alice));

    // Detached again: a click changes nothing.
    pub->click();
    QVERIFY(!pub->isChecked());
    QCOMPARE(pub->text(), QString("pubscrn"));
    // The one entry is from the click before the detach; the click just made added none.
    QCOMPARE(int(rec.screen.published().size()), 1);
}

namespace {

// The pixels of an X window, or empty if it cannot be read.
QByteArray grabXWindow(unsigned long window)
{
    // Uses a connection of its own, apart from the one Qt holds, and closes it before returning.
    Display *display = XOpenDisplay(nullptr);
    if (!display)
        return QByteArray();
    QByteArray pixels;
    XWindowAttributes attrs;
    // XGetImage on a window that is not viewable raises an X error, which by default ends the
    // program, so the map state is checked first.
    if (XGetWindowAttributes(display, window, &attrs) && attrs.map_state == IsViewable) {
        XImage *image =
            XGetImage(display, window, 0, 0, attrs.width, attrs.height, AllPlanes, ZPixmap);
        if (image) {
            // Copies the pixels, since XDestroyImage frees the image's data. A row can be padded,
            // so the size comes from bytes_per_line and not from the width.
            pixels = QByteArray(image->data, image->bytes_per_line * image->height);
            XDestroyImage(image);
        }
    }
    XCloseDisplay(display);
    return pixels;
}

// Tells whether a grab shows a single colour. Fewer than two pixels, including the empty result of
// a failed grab, count as uniform, so a caller waiting for a picture keeps trying.
bool isUniform(const QByteArray &pixels)
{
    if (pixels.size() < 8)
        return true;
    const quint32 *p = reinterpret_cast<const quint32 *>(pixels.constData());
    const int n = pixels.size() / 4;
    for (int i = 1; i < n; ++i) {
        // Takes four bytes per pixel and ignores the top one, which carries no colour: 0xff102030
        // and 0x00102030 count as equal.
        if ((p[i] & 0xffffff) != (p[0] & 0xffffff))
            return false;
    }
    return true;
}

} // namespace

void TestScreenPanel::subscribeDrawsRemoteScreen()
{
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        skipTest("needs an X display (run under xvfb-run)");

    joinRoom("{}"); // the default member publishes a moving test-picture screen
    Use_Screen panel;
    panel.resize(850, 432);
    panel.show();
    // The window has to be on screen before its pixels can be read.
    QVERIFY(QTest::qWaitForWindowExposed(&panel));
    panel.onAttach(room_);

    auto *remote = w<QListWidget>(&panel, "lst_screen_lst_remote");
    auto *sub = w<QPushButton>(&panel, "btn_screen_subscribe");
    QTRY_VERIFY_WITH_TIMEOUT(itemIds(remote).size() == 1, kWait);
    const QString id = itemIds(remote).first();
    QVERIFY2(id.startsWith("member-01#"), qPrintable(id));

    // The view has no name to search by here; it is found by its type inside the named widget that
    // holds it.
    auto *view = w<QWidget>(&panel, "lst_screen_remoteview")->findChild<CVideoView2 *>();
    QVERIFY(view);
    QVERIFY(view->getRender());
    QVERIFY(view->videoWindow() != 0);

    remote->setCurrentRow(0);
    sub->click();
    QCOMPARE(sub->text(), QString("取消订阅"));
    QTRY_COMPARE_WITH_TIMEOUT(ctl::renderedDevice(view->getRender()), id.toStdString(), kWait);

    QByteArray first;
    // The assignment runs again at each try, so first ends up holding the grab that passed. The
    // next wait needs a grab that differs from it, which shows that the picture moves and is not
    // one frame drawn once.
    QTRY_VERIFY_WITH_TIMEOUT(!isUniform(first = grabXWindow(view->videoWindow())), kWait);
    QTRY_VERIFY_WITH_TIMEOUT(grabXWindow(view->videoWindow()) != first, kWait);

    sub->click();
    QCOMPARE(sub->text(), QString("订阅"));
    QVERIFY(!sub->isChecked());
    // An empty id means that the view is no longer fed by a device; unsubscribing has to detach it
    // too.
    QTRY_COMPARE_WITH_TIMEOUT(ctl::renderedDevice(view->getRender()), std::string(), kWait);
    QVERIFY(!contains(ctl::roomState(roomId_).subscribedScreens, id.toStdString()));
}

namespace {

enum Outcome {
    UnpublishResultFails,   // our unpublish is answered with a failure
    UnsubscribeResultFails, // our unsubscribe is answered with a failure
    SharedWindowDestroyed,  // the engine ends the publication by itself
};

} // namespace

// Lets the enum travel in a QVariant, as addColumn and QFETCH require. The macro specialises a
// template of the global namespace, so it stands outside the unnamed one.
Q_DECLARE_METATYPE(Outcome)

void TestScreenPanel::buttonsFollowEngineOutcomes_data()
{
    QTest::addColumn<Outcome>("outcome");
    QTest::addColumn<bool>("published");  // afterwards, on the button and in the engine
    QTest::addColumn<bool>("subscribed"); // likewise

    // A request that fails changes nothing in the engine, so both columns stay true although the
    // click had already flipped the button.
    QTest::newRow("unpublish result fails") << UnpublishResultFails << true << true;
    QTest::newRow("unsubscribe result fails") << UnsubscribeResultFails << true << true;
    QTest::newRow("shared window destroyed") << SharedWindowDestroyed << false << true;
}

// Each button shows what the engine has, whatever the outcome that changed
// it (or did not): published and subscribed, then one outcome.
void TestScreenPanel::buttonsFollowEngineOutcomes()
{
    QFETCH(Outcome, outcome);
    QFETCH(bool, published);
    QFETCH(bool, subscribed);
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        skipTest("needs an X display (run under xvfb-run)");

    // A window of our own to share, which the last row destroys.
    auto *shared = new QWidget;
    // The panel's list is searched for this title below, so it must differ from those of other
    // windows. The window is shown before the panel attaches, so that it exists when the list is
    // filled.
    shared->setWindowTitle(QStringLiteral("screen panel test window"));
    shared->resize(320, 240);
    shared->show();
    QVERIFY(QTest::qWaitForWindowExposed(shared));

    joinRoom(kQuietRoom);
    QVERIFY(ctl::memberJoin(roomId_, "alice", "Alice"));
    Use_Screen panel;
    panel.onAttach(room_);
    auto *local = w<QListWidget>(&panel, "lst_screen_lst");
    auto *remote = w<QListWidget>(&panel, "lst_screen_lst_remote");
    auto *pub = w<QPushButton>(&panel, "btn_screen_pub");
    auto *sub = w<QPushButton>(&panel, "btn_screen_subscribe");

    QListWidgetItem *item = nullptr;
    for (int i = 0; i < local->count() && !item; ++i) {
        if (local->item(i)->text() == shared->windowTitle())
            item = local->item(i);
    }
    QVERIFY2(item, "the test window is not listed");
    const std::string own = item->data(Qt::UserRole).toString().toStdString();
    local->setCurrentItem(item);
    pub->click();
    QTRY_COMPARE_WITH_TIMEOUT(ctl::roomState(roomId_).publishedScreen, own, kWait);
    const std::string alice = ctl::memberPublishScreen(roomId_, "alice");
    QTRY_VERIFY_WITH_TIMEOUT(itemIds(remote).contains(QString::fromStdString(alice)), kWait);
    selectId(remote, QString::fromStdString(alice));
    sub->click();
    QTRY_VERIFY_WITH_TIMEOUT(contains(ctl::roomState(roomId_).subscribedScreens, alice), kWait);
    // Delivers outstanding callbacks, then runs what they queued for the GUI thread. Otherwise a
    // late result of the publish or subscribe above could change a button after the outcome under
    // test.
    QVERIFY(ctl::drain());
    QCoreApplication::processEvents();

    switch (outcome) {
    case UnpublishResultFails:
        // Armed before the click, so that it hits the request this click makes.
        ctl::injectFault(ctl::Op::UnpublishScreen, 2018, true, 1);
        pub->click();
        break;
    case UnsubscribeResultFails:
        ctl::injectFault(ctl::Op::UnsubscribeScreen, 2018, true, 1);
        sub->click();
        break;
    case SharedWindowDestroyed:
        delete shared;
        // Makes the delete at the end of the test a no-op for this row.
        shared = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT(ctl::roomState(roomId_).publishedScreen.empty(), kWait);
        break;
    }
    // Each click showed the other state at once: only the engine's outcome
    // brings the button to what it has.
    QTRY_COMPARE_WITH_TIMEOUT(pub->isChecked(), published, kWait);
    QTRY_COMPARE_WITH_TIMEOUT(sub->isChecked(), subscribed, kWait);
    // The waits above can pass on a state that is about to change, so everything pending is run
    // once more and the buttons are then checked without waiting.
    QVERIFY(ctl::drain());
    QCoreApplication::processEvents();

    const ctl::RoomState state = ctl::roomState(roomId_);
    QCOMPARE(state.publishedScreen == own, published);
    QCOMPARE(contains(state.subscribedScreens, alice), subscribed);
    QCOMPARE(pub->isChecked(), published);
    QCOMPARE(pub->text(), published ? QString("unpubscrn") : QString("pubscrn"));
    QCOMPARE(sub->isChecked(), subscribed);
    QCOMPARE(sub->text(), subscribed ? QString("取消订阅") : QString("订阅"));
    delete shared;
    panel.onDetach();
}

void TestScreenPanel::destroyedWhileAttachedGetsNothing_data()
{
    QTest::addColumn<bool>("nullRoomFirst");
    QTest::newRow("attached") << false;
    QTest::newRow("then attached to no room") << true;
}

void TestScreenPanel::destroyedWhileAttachedGetsNothing()
{
    QFETCH(bool, nullRoomFirst);

    joinRoom(kQuietRoom);
    QVERIFY(ctl::memberJoin(roomId_, "alice", "Alice"));
    // Delivers the callbacks of Alice's join now, so they are not counted after the counter is
    // read below.
    QVERIFY(ctl::drain());
    auto *panel = new Use_Screen;
    panel->onAttach(room_);
    QVERIFY(panel->isAttach());
    if (nullRoomFirst) {
        // Attaching to no room works as a detach, also for a panel that was attached before.
        panel->onAttach(nullptr);
        QVERIFY(!panel->isAttach());
    }

    // Let the publish notification reach the panel and queue its GUI-thread
    // half, without running the event loop, then destroy the panel.
    const unsigned long long before = ctl::callbacksDelivered();
    const std::string first = ctl::memberPublishScreen(roomId_, "alice");
    QVERIFY(!first.empty());
    // Callbacks are delivered without running the GUI event loop, so in the first row the panel's
    // queued half is still pending when the panel is deleted.
    QVERIFY(ctl::drain());
    // The first row must see a callback, or the test would prove nothing. After attaching to no
    // room there must be none, which shows that the panel's listener was taken back.
    QCOMPARE(ctl::callbacksDelivered() > before, !nullRoomFirst);
    delete panel;
    // Runs the events left over from before the delete; none of them may touch the destroyed
    // panel.
    QCoreApplication::processEvents();

    // Were the panel still registered, these would reach freed memory.
    QVERIFY(ctl::memberUnpublish(roomId_, first));
    QVERIFY(!ctl::memberPublishScreen(roomId_, "alice").empty());
    QVERIFY(ctl::drain());
    QCoreApplication::processEvents();
}

QTEST_MAIN(TestScreenPanel)
#include "tst_screenpanel.moc"
