#include <QApplication>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QTabWidget>
#include <QtTest>

#include "lyn_howtodo.h"
#include "private_xserver.h"
#include "skip.h"
#include "use_screen.h"
#include "use_video.h"
#include "videoview2.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

using orvo::lyn::IVideoRender;
using orvo::lyn::IVideoRenderView;

namespace {

// Records, in order, what the views ask of their render views, without an
// engine behind it.
QStringList g_calls;

// Only its address counts: a non-null pointer is what tells a view that it got a render.
class FakeRender : public IVideoRender
{
public:
    ~FakeRender() override {}
};

// Turns engine calls into text lines that the tests compare whole, so changing a format string
// here means changing the expected lists too. The render it hands out is its own member, so that
// pointer is valid only until the render view is destroyed.
class RecordingRenderView : public IVideoRenderView
{
public:
    explicit RecordingRenderView(bool renderFails) : renderFails_(renderFails) {}
    ~RecordingRenderView() override {}

    IVideoRender *CreateVideoRender(uint32 id, uint32 z, ScalingType type, float l, float t,
                                    float r, float b) override
    {
        // The scaling type is written as its number. "CreateVideoRender 1 0 2 0,0,1,1" means
        // render 1, z 0, scaling 2 and the whole area from 0,0 to 1,1.
        g_calls << QString("CreateVideoRender %1 %2 %3 %4,%5,%6,%7")
                       .arg(id)
                       .arg(z)
                       .arg(type)
                       .arg(l)
                       .arg(t)
                       .arg(r)
                       .arg(b);
        // The call is recorded even when it fails, so a refused render still leaves a trace in
        // g_calls.
        return renderFails_ ? nullptr : &render_;
    }
    int32 DeleteVideoRender(uint32 id) override { return note("DeleteVideoRender", id); }
    int32 StartRender(uint32 id) override { return note("StartRender", id); }
    int32 StopRender(uint32 id) override { return note("StopRender", id); }
    bool SetScalingType(uint32 id, ScalingType type) override
    {
        g_calls << QString("SetScalingType %1 %2").arg(id).arg(type);
        return true;
    }
    int32 UpdateWindowSize(bool fullscreen) override
    {
        g_calls << QString("UpdateWindowSize %1").arg(fullscreen);
        return 0;
    }

private:
    int32 note(const char *what, uint32 id)
    {
        g_calls << QString("%1 %2").arg(what).arg(id);
        return 0;
    }
    bool renderFails_;
    FakeRender render_;
};

// The window handle given to the latest create call, kept so that a test can compare it with the
// view's videoWindow(). It is not cleared between tests.
unsigned long g_lastWindow = 0;

// The flags print as 0 or 1. The id here is one above the render id of the same view: the view
// with render id 1 gives "CreateVideoRenderView 2 0 0".
void noteCreate(int32 id, void *window, bool fullscreen, bool transparent)
{
    // The pointer is not an address but an X window id carried in a void pointer, hence the cast
    // back to an integer.
    g_lastWindow = reinterpret_cast<quintptr>(window);
    g_calls << QString("CreateVideoRenderView %1 %2 %3").arg(id).arg(fullscreen).arg(transparent);
}

IVideoRenderView *recordingCreate(int32 id, void *window, bool fullscreen, bool transparent)
{
    noteCreate(id, window, fullscreen, transparent);
    return new RecordingRenderView(false);
}

// The render view itself is made, but it then refuses to give a render, so the caller is left with
// an object it has to destroy.
IVideoRenderView *failingRenderCreate(int32 id, void *window, bool fullscreen, bool transparent)
{
    noteCreate(id, window, fullscreen, transparent);
    return new RecordingRenderView(true);
}

// Records nothing, so a run with this function has no create lines in g_calls.
IVideoRenderView *nullCreate(int32, void *, bool, bool)
{
    return nullptr;
}

// The downcast holds because the create functions paired with this one return either a
// RecordingRenderView or null.
void recordingDestroy(IVideoRenderView *view)
{
    g_calls << "DestroyVideoRenderView";
    delete static_cast<RecordingRenderView *>(view);
}

// A snapshot of one child window at the time of the query. The position in attrs is relative to
// the parent window, so 0,0 is the parent's top left corner.
struct XChild {
    Window window;
    QString name;
    XWindowAttributes attrs;
};

// The X windows directly inside `parent`, bottom of the stack first.
QList<XChild> xChildren(Display *display, Window parent)
{
    QList<XChild> out;
    Window root, par, *children = nullptr;
    unsigned int count = 0;
    // A failed query gives an empty list, which the callers' checks on the number of children then
    // catch.
    if (!XQueryTree(display, parent, &root, &par, &children, &count))
        return out;
    for (unsigned int i = 0; i < count; ++i) {
        XChild child;
        child.window = children[i];
        char *name = nullptr;
        // A window without a name leaves the pointer null and the entry's name empty. A name that
        // is returned belongs to Xlib's allocator and has to go back through XFree.
        if (XFetchName(display, children[i], &name) && name) {
            child.name = QString::fromUtf8(name);
            XFree(name);
        }
        XGetWindowAttributes(display, children[i], &child.attrs);
        out << child;
    }
    // The server returns a null list when there are no children, and XFree must not be given that.
    if (children)
        XFree(children);
    return out;
}

// Captures every message, Qt's own warnings included.
QStringList g_messages;
// Messages are stored and not printed while this handler is in place. The child process does not
// install it, so its messages reach stderr, where the parent reads them.
void recordMessage(QtMsgType, const QMessageLogContext &, const QString &msg)
{
    g_messages << msg;
}

// The body of the child process. It builds a whole video panel under one failing condition and
// reports through one output line and the exit code.
int runDegradedChild(const QString &mode, int argc, char **argv)
{
    // Qt picks its platform plugin while QApplication is being constructed, so the variable has to
    // be set before that.
    if (mode == "offscreen")
        qputenv("QT_QPA_PLATFORM", "offscreen");
    else
        qputenv("QT_QPA_PLATFORM", "xcb");
    QApplication app(argc, argv);
    // The functions must be in place before the panel creates its views. The other two modes keep
    // a working render view, so there the failure can come only from the display.
    if (mode == "null-view")
        CVideoView2::setRenderViewFunctions(nullCreate, recordingDestroy);
    else if (mode == "null-render")
        CVideoView2::setRenderViewFunctions(failingRenderCreate, recordingDestroy);
    else
        CVideoView2::setRenderViewFunctions(recordingCreate, recordingDestroy);

    bool ok = true;
    {
        // The inner block destroys the panel before the create and destroy lines are counted
        // below.
        Use_Video panel(nullptr);
        panel.show();
        ok = QTest::qWaitForWindowExposed(&panel);
        const QList<CVideoView2 *> views = panel.findChildren<CVideoView2 *>();
        ok = ok && views.size() == 2;
        for (CVideoView2 *view : views) {
            // In each mode a view must answer with no render and a refused scaling, and then take
            // size changes without crashing.
            ok = ok && !view->getRender() && !view->setScalingType(IVideoRenderView::Scale_Fill);
            view->resize(100, 80);
            view->updateViewSize(120, 90);
        }
        // The rest of the panel goes on working.
        panel.onAttach(nullptr);
        auto *preview = panel.findChild<QPushButton *>("btn_video_previewLocal_un");
        ok = ok && preview->isEnabled();
        preview->click();
        QCoreApplication::processEvents();
        panel.onDetach();
    }
    // Each render view that gave no render must still be destroyed, at least one for each of the
    // two views. Destroy lines have no arguments and can be counted by exact match, while create
    // lines carry arguments and need a substring filter.
    if (mode == "null-render")
        ok = ok && g_calls.count("DestroyVideoRenderView") >= 2 &&
             g_calls.count("DestroyVideoRenderView") ==
                 g_calls.filter("CreateVideoRenderView").size();
    std::printf("%s\n", ok ? "CHILD OK" : "CHILD FAILED");
    return ok ? 0 : 1;
}

} // namespace

// One recording create function serves all the tests in this process, and init() empties the
// recorded calls and messages before each. Qt talks to the server over its own connection, so a
// change made through Qt may not be visible yet on this one; checks that depend on it poll with
// the QTRY macros.
class TestVideoView : public QObject
{
    Q_OBJECT

    Display *display = nullptr;

    // The exit code stays -1 when the child hangs or crashes, so neither can pass for success.
    struct ChildRun {
        int exitCode = -1;
        QString out;
        QStringList ownLines;
        QString err;
    };
    ChildRun runChild(const QString &mode, const QProcessEnvironment &env)
    {
        QProcess child;
        child.setProcessEnvironment(env);
        // Starts this same executable, and main() recognises the argument before it sets up any
        // test.
        child.start(QCoreApplication::applicationFilePath(), {"--degrade-child", mode});
        ChildRun run;
        // After two minutes the child is killed, and the second wait lets it end before the
        // QProcess goes out of scope. The result then has no output, which fails the caller's
        // search for "CHILD OK".
        if (!child.waitForFinished(120000)) {
            child.kill();
            child.waitForFinished();
            return run;
        }
        // An exit code means something only after a normal exit.
        run.exitCode = child.exitStatus() == QProcess::NormalExit ? child.exitCode() : -1;
        run.out = QString::fromUtf8(child.readAllStandardOutput());
        run.err = QString::fromUtf8(child.readAllStandardError());
        for (const QString &line : run.err.split('\n')) {
            // Keeps the lines with the program's own prefix apart from Qt's messages, so that they
            // can be counted exactly.
            if (line.startsWith("lyn_howtodo:"))
                run.ownLines << line;
        }
        return run;
    }

    // Where an X window lies inside another, as the server has it.
    QRect xPlace(unsigned long window, unsigned long ancestor)
    {
        XSync(display, False);
        XWindowAttributes attrs;
        int x = 0, y = 0;
        Window child;
        // Translating the window's own 0,0 gives its origin in the ancestor's coordinates. With
        // the same window passed twice the position is 0,0 and only the size tells anything.
        // Failure gives a null rectangle.
        if (!XGetWindowAttributes(display, window, &attrs) ||
            !XTranslateCoordinates(display, window, ancestor, 0, 0, &x, &y, &child))
            return QRect();
        return QRect(x, y, attrs.width, attrs.height);
    }

    // What the view with this id asked of its render view while being made.
    static QStringList madeFor(int id)
    {
        // Calls of several views can be interleaved in g_calls, so they are sorted out by id. For
        // id 0 this keeps "CreateVideoRenderView 1 ..." along with "CreateVideoRender 0 ...",
        // "StartRender 0" and "SetScalingType 0 ...". The word boundary stops id 1 from also
        // matching 10.
        return g_calls.filter(QRegularExpression(
            QString(
                "^(CreateVideoRenderView %1|(CreateVideoRender|StartRender|SetScalingType) %2)\\b")
                .arg(id + 1)
                .arg(id)));
    }
    // A view made and then set to the panels' scaling.
    static QStringList made(int id)
    {
        return {QString("CreateVideoRenderView %1 0 0").arg(id + 1),
                QString("CreateVideoRender %1 0 2 0,0,1,1").arg(id),
                QString("StartRender %1").arg(id), QString("SetScalingType %1 1").arg(id),
                QString("SetScalingType %1 2").arg(id)};
    }

private slots:
    void initTestCase()
    {
        // The tests pass Qt's window ids to Xlib, which makes sense only on the xcb platform.
        QCOMPARE(QGuiApplication::platformName(), QString("xcb"));
        display = XOpenDisplay(nullptr);
        QVERIFY(display);
        CVideoView2::setRenderViewFunctions(recordingCreate, recordingDestroy);
    }
    void cleanupTestCase()
    {
        CVideoView2::setRenderViewFunctions(nullptr, nullptr);
        XCloseDisplay(display);
    }
    void init()
    {
        // Leftovers from an earlier test would break the exact list comparisons. The handler goes
        // in before the test body so that warnings from building widgets are caught too.
        g_calls.clear();
        g_messages.clear();
        qInstallMessageHandler(recordMessage);
    }
    void cleanup() { qInstallMessageHandler(nullptr); }

    // As the video panel lays its views out: sized before the panel shows.
    void nativeWindowInsideEachView()
    {
        QWidget host;
        host.resize(850, 432);
        QWidget localBox(&host), remoteBox(&host);
        localBox.setGeometry(20, 210, 381, 201);
        remoteBox.setGeometry(440, 170, 391, 241);
        auto *local = new CVideoView2(&localBox, 0);
        auto *remote = new CVideoView2(&remoteBox, 1);
        // Setting the size this way makes the native windows at once, even though the host is not
        // shown yet.
        local->updateViewSize(381, 201);
        remote->updateViewSize(391, 241);
        host.show();
        QVERIFY(QTest::qWaitForWindowExposed(&host));

        for (CVideoView2 *view : {local, remote}) {
            XSync(display, False);
            // The view's own window sits where the view is in the panel.
            QTRY_COMPARE(xPlace(view->winId(), host.winId()),
                         QRect(view->mapTo(&host, QPoint(0, 0)), view->size()));
            const QList<XChild> children = xChildren(display, view->winId());
            QCOMPARE(children.size(), 1);
            const XChild &child = children.first();
            QCOMPARE(child.window, Window(view->videoWindow()));
            // Every view asks for window number 0, the remote one included.
            QCOMPARE(child.name, QString("VE MM Local Window"));
            // The video window has to cover its view exactly: at the origin, the same size and
            // without a border.
            QCOMPARE(child.attrs.x, 0);
            QCOMPARE(child.attrs.y, 0);
            QCOMPARE(child.attrs.width, view->width());
            QCOMPARE(child.attrs.height, view->height());
            QCOMPARE(child.attrs.depth, 24);
            QCOMPARE(child.attrs.border_width, 0);
            // A window counts as viewable only when it and all its ancestors are mapped, so this
            // also covers the windows around the view.
            QTRY_COMPARE(xChildren(display, view->winId()).first().attrs.map_state, IsViewable);
        }

        // From here on, a second size change must resize the existing window and create nothing:
        // 381x201 becomes 200x100 with still one child.
        g_calls.clear();
        local->updateViewSize(200, 100);
        QCOMPARE(local->size(), QSize(200, 100));
        QVERIFY(!g_calls.contains(QString("CreateVideoRenderView 1 0 0")));
        QVERIFY(g_calls.filter("Create").isEmpty());
        XSync(display, False);
        const QList<XChild> after = xChildren(display, local->winId());
        QCOMPARE(after.size(), 1);
        QTRY_COMPARE(xChildren(display, local->winId()).first().attrs.width, 200);

        // Qt reports painting trouble, such as QPainter warnings, only as messages, so without
        // this check it would go unnoticed.
        for (const QString &msg : g_messages)
            QVERIFY2(!msg.contains("paint", Qt::CaseInsensitive), qPrintable(msg));
    }

    // The room form builds its tab pages without a parent and adds them to
    // the tab widget afterwards, so a view is made inside a parentless page.
    void survivesMovingIntoATab()
    {
        auto *page = new QWidget;
        auto *box = new QWidget(page);
        box->setGeometry(10, 200, 381, 201);
        auto *view = new CVideoView2(box, 0);
        view->updateViewSize(381, 201);
        // The id is noted before the page moves. X destroys child windows along with their parent,
        // so if the view's native window were made anew during the move, this id would no longer
        // be found below.
        const unsigned long video = view->videoWindow();

        QWidget host;
        host.resize(860, 480);
        QTabWidget tabs(&host);
        tabs.setGeometry(0, 0, 860, 480);
        tabs.addTab(new QWidget, "first");
        tabs.addTab(page, "video");
        host.show();
        QVERIFY(QTest::qWaitForWindowExposed(&host));
        tabs.setCurrentIndex(1);

        QTRY_COMPARE(xPlace(view->winId(), host.winId()),
                     QRect(view->mapTo(&host, QPoint(0, 0)), view->size()));
        QList<XChild> children = xChildren(display, view->winId());
        QCOMPARE(children.size(), 1);
        QCOMPARE(children.first().window, Window(video));
        QTRY_COMPARE(xChildren(display, view->winId()).first().attrs.map_state, IsViewable);

        // Hidden with its tab and shown again.
        tabs.setCurrentIndex(0);
        tabs.setCurrentIndex(1);
        XSync(display, False);
        children = xChildren(display, view->winId());
        QCOMPARE(children.size(), 1);
        QCOMPARE(children.first().window, Window(video));
        QTRY_COMPARE(xChildren(display, view->winId()).first().attrs.map_state, IsViewable);
        for (const QString &msg : g_messages)
            QVERIFY2(!msg.contains("paint", Qt::CaseInsensitive), qPrintable(msg));
    }

    // The panels leave their views' native windows and render views until the
    // views are shown, after the main window is on screen; the view on a tab
    // in the background makes them when its tab comes to the front.
    void mainWindowViewsMadeOnceShown()
    {
        lyn_howtodo window;
        const QList<CVideoView2 *> views = window.findChildren<CVideoView2 *>();
        QCOMPARE(views.size(), 3);
        auto *tabs = window.findChild<QTabWidget *>("tabs_modules");
        QVERIFY(tabs);
        QCOMPARE(tabs->currentWidget()->objectName(), QString("tab_video"));
        auto *screen =
            window.findChild<QWidget *>("lst_screen_remoteview")->findChild<CVideoView2 *>();
        QVERIFY(screen);
        // internalWinId() only reads the id, whereas winId() would create the native window and
        // spoil the check.
        for (CVideoView2 *view : views)
            QVERIFY(!view->internalWinId());
        QVERIFY(g_calls.filter("Create").isEmpty());

        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        for (CVideoView2 *view : views) {
            // This view sits on a tab in the background and must still have no window, which is
            // checked after the loop.
            if (view == screen)
                continue;
            QTRY_VERIFY(view->internalWinId());
            QTRY_COMPARE(xPlace(view->winId(), window.winId()),
                         QRect(view->mapTo(&window, QPoint(0, 0)), view->size()));
            const QList<XChild> children = xChildren(display, view->winId());
            QCOMPARE(children.size(), 1);
            QCOMPARE(children.first().window, Window(view->videoWindow()));
            QCOMPARE(children.first().attrs.width, view->width());
            QCOMPARE(children.first().attrs.height, view->height());
            QTRY_COMPARE(xChildren(display, view->winId()).first().attrs.map_state, IsViewable);
        }
        // The scaling the panel asked for while it waited is the one in force.
        QCOMPARE(madeFor(0), made(0));
        QCOMPARE(madeFor(1), made(1));
        QVERIFY(!screen->internalWinId());

        // Cleared so that the count at the end covers the screen view alone.
        g_calls.clear();
        tabs->setCurrentWidget(window.findChild<QWidget *>("tab_screen"));
        QTRY_VERIFY(screen->internalWinId());
        QTRY_COMPARE(xPlace(screen->winId(), window.winId()),
                     QRect(screen->mapTo(&window, QPoint(0, 0)), screen->size()));
        QCOMPARE(xChildren(display, screen->winId()).size(), 1);
        QTRY_COMPARE(xChildren(display, screen->winId()).first().attrs.map_state, IsViewable);
        QCOMPARE(madeFor(2), made(2));
        // The two lines are one CreateVideoRenderView and one CreateVideoRender.
        QCOMPARE(g_calls.filter("Create").size(), 2);
    }

    // A render asked for before the view was ever shown is made on the spot:
    // attaching a stream never finds a view without one.
    void renderMadeWhenAskedBeforeShown()
    {
        Use_Screen panel(nullptr);
        auto *view = panel.findChild<CVideoView2 *>();
        QVERIFY(view);
        QVERIFY(g_calls.filter("Create").isEmpty());
        // Here getRender() itself causes the creation, because the panel's view is waiting to be
        // shown. A view built directly, as in renderIdsAndTeardownOrder, returns null until its
        // size is set.
        QVERIFY(view->getRender());
        QVERIFY(view->videoWindow() != 0);
        QCOMPARE(madeFor(2), made(2));
        // Shown afterwards, nothing is made twice.
        panel.show();
        QVERIFY(QTest::qWaitForWindowExposed(&panel));
        QCoreApplication::processEvents();
        QCOMPARE(g_calls.filter("Create").size(), 2);
        QCOMPARE(xChildren(display, view->winId()).size(), 1);
    }

    void renderIdsAndTeardownOrder()
    {
        QWidget host;
        auto *view = new CVideoView2(&host, 1);
        QVERIFY(!view->getRender());
        view->updateViewSize(391, 241);
        view->setScalingType(IVideoRenderView::Scale_Aspect_Fit);
        QVERIFY(view->getRender());
        // The engine must be given the inner video window, not the view's own.
        QCOMPARE(g_lastWindow, view->videoWindow());
        QCOMPARE(g_calls,
                 (QStringList{"CreateVideoRenderView 2 0 0", "CreateVideoRender 1 0 2 0,0,1,1",
                              "StartRender 1", "SetScalingType 1 1", "SetScalingType 1 2"}));
        g_calls.clear();
        delete view;
        // The order matters: the render belongs to the render view, so it has to be stopped and
        // deleted before the render view goes.
        QCOMPARE(g_calls,
                 (QStringList{"StopRender 1", "DeleteVideoRender 1", "DestroyVideoRenderView"}));
    }

    void resizeFollowsOnlyOnceCreated()
    {
        QWidget host;
        host.resize(500, 300);
        auto *view = new CVideoView2(&host, 0);
        host.show();
        QVERIFY(QTest::qWaitForWindowExposed(&host));
        view->resize(300, 200);
        QCoreApplication::processEvents();
        // Showing and resizing a view that has no render view yet must not reach the engine.
        QVERIFY(g_calls.isEmpty());

        view->updateViewSize(381, 201);
        // Drops the creation calls, leaving only the resize calls to be compared.
        g_calls.clear();
        view->resize(320, 180);
        QTRY_COMPARE(g_calls, QStringList{"UpdateWindowSize 0"});
        // The engine is told once Qt's window has its new size, and finds
        // its own window at that size too.
        QCOMPARE(xPlace(view->winId(), view->winId()).size(), QSize(320, 180));
        QCOMPARE(xPlace(view->videoWindow(), view->winId()), QRect(0, 0, 320, 180));
        view->resize(330, 190);
        QTRY_COMPARE(g_calls, (QStringList{"UpdateWindowSize 0", "UpdateWindowSize 0"}));
        QCOMPARE(xPlace(view->videoWindow(), view->winId()), QRect(0, 0, 330, 190));
        host.hide();
        host.show();
        QVERIFY(QTest::qWaitForWindowExposed(&host));
        QCoreApplication::processEvents();
        // Hiding and showing without a new size must not add a third call.
        QCOMPARE(g_calls.size(), 2);
    }

    void captionShowsAboveTheVideo()
    {
        QWidget host;
        host.resize(400, 220);
        auto *view = new CVideoView2(&host, 0);
        view->updateViewSize(381, 201);
        host.show();
        QVERIFY(QTest::qWaitForWindowExposed(&host));
        QCOMPARE(xChildren(display, view->winId()).size(), 1);

        view->updateUserName(QString::fromUtf8("张三 Alice"));
        // Counts the clearly red pixels in the rows from top up to, but not including, bottom. The
        // image of a window includes its visible child windows, so this sees what covers the
        // video.
        auto redAt = [&](int top, int bottom) {
            XSync(display, False);
            XImage *image = XGetImage(display, view->winId(), 0, 0, 381, 201, AllPlanes, ZPixmap);
            // The value -1 fails both the "more than 20" and the "equals 0" checks, so a failed
            // capture cannot look like a missing caption.
            if (!image)
                return -1;
            int red = 0;
            for (int y = top; y < bottom; ++y) {
                for (int x = 0; x < 381; ++x) {
                    const unsigned long p = XGetPixel(image, x, y);
                    // Reads the pixel as 0xRRGGBB. 0xff0000 counts, while white, 0xffffff, does
                    // not because its green and blue are too high.
                    if (((p >> 16) & 0xff) > 150 && ((p >> 8) & 0xff) < 80 && (p & 0xff) < 80)
                        ++red;
                }
            }
            XDestroyImage(image);
            return red;
        };
        // The caption has to show in the top 30 rows, and no red may appear below them.
        QTRY_VERIFY(redAt(0, 30) > 20);
        QCOMPARE(redAt(30, 201), 0);
        const QList<XChild> children = xChildren(display, view->winId());
        QCOMPARE(children.size(), 2);
        // Children are listed from the bottom up, so the video window being first puts the
        // caption's window above it.
        QCOMPARE(children.first().window, Window(view->videoWindow()));

        view->updateUserName(QString());
        QTRY_COMPARE(redAt(0, 30), 0);
        for (const QString &msg : g_messages)
            QVERIFY2(!msg.contains("paint", Qt::CaseInsensitive), qPrintable(msg));
    }

    // The second column is text that the child's own message must contain, which ties each failure
    // to its stated cause.
    void degradedDisplays_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QString>("reason");
        QTest::newRow("offscreen platform") << "offscreen"
                                            << "not xcb";
        QTest::newRow("no render view") << "null-view"
                                        << "no render view";
        QTest::newRow("no render") << "null-render"
                                   << "no render for";
        QTest::newRow("no TrueColor visual") << "no-truecolor"
                                             << "no 24-bit TrueColor visual";
    }
    void degradedDisplays()
    {
        QFETCH(QString, mode);
        QFETCH(QString, reason);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // A server of 16-bit depth beside the test's own, for the child alone.
        PrivateXServer sixteenBit;
        if (mode == "no-truecolor") {
            if (!sixteenBit.launch("800x600x16"))
                skipTest("no X server of 16-bit depth could be started (Xvfb)");
            // Only the child's environment changes, so this process stays on its own display.
            env.insert("DISPLAY", QString::fromStdString(sixteenBit.display()));
        }
        const ChildRun run = runChild(mode, env);
        sixteenBit.stop();
        QVERIFY2(run.out.contains("CHILD OK"), qPrintable(run.out + run.err));
        QCOMPARE(run.exitCode, 0);
        // The panel has two views, yet the reason may be reported only once.
        QCOMPARE(run.ownLines.size(), 1);
        QVERIFY2(run.ownLines.first().contains(reason), qPrintable(run.ownLines.first()));
        QVERIFY2(!run.err.contains("QPainter"), qPrintable(run.err));
    }
};

int main(int argc, char **argv)
{
    // Handled before anything else because the child creates its own QApplication on a platform it
    // chooses itself. The loop bound makes sure a mode follows the flag, and passing a count of 1
    // hides both arguments from Qt.
    for (int i = 1; i + 1 < argc; ++i) {
        if (qstrcmp(argv[i], "--degrade-child") == 0)
            return runDegradedChild(QString::fromLatin1(argv[i + 1]), 1, argv);
    }
    // Started before QApplication, which connects to the display as it is constructed. Being
    // declared first, it is also destroyed last, after Qt has disconnected.
    PrivateXServer xserver;
    if (!xserver.start("1280x1024x24"))
        std::fprintf(stderr, "no private X server: screenshots use the shared display\n");
    QApplication app(argc, argv);
    TestVideoView test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_videoview.moc"
