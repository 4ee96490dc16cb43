#include "console_process.h"
#include "log2ui.h"
#include "lyn_howtodo.h"
#include "private_xserver.h"
#include "testsupport.h"

#include <QClipboard>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QPlainTextEdit>
#include <QRegularExpression>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextEdit>
#include <QTimer>
#include <QtTest>

#include <climits>
#include <functional>
#include <thread>
#include <vector>

using Writer = std::function<void(QDebug &)>;
Q_DECLARE_METATYPE(Writer)
Q_DECLARE_METATYPE(std::function<void(QWidget *)>)

namespace {

const char kRoutedFile[] = "/src/cpp/use_engine.cpp";

void writeFrom(const char *file, const Writer &writer)
{
    QDebug debug = QMessageLogger(file, 1, "writer").debug();
    writer(debug);
}

QPlainTextEdit *paneOf(lyn_howtodo &window)
{
    return window.findChild<QPlainTextEdit *>("txt_operateLog");
}

} // namespace

class TestLogRouting : public QObject
{
    Q_OBJECT
public:
    // Started as the console starts.
    static void initMain() { initMainSettings(); }

private slots:
    void whitelist_data();
    void whitelist();
    void formatting_data();
    void formatting();
    void resultText_data();
    void resultText();
    void logFileName();
    void deliveryFromOtherThreadsInOrder();
    void paneShowsPlainText_data();
    void paneShowsPlainText();
    void paneFollowsOnlyAtBottom();
    void oneMessageOneParagraph_data();
    void oneMessageOneParagraph();
    void foreignWarningsReachStderr_data();
    void foreignWarningsReachStderr();
    void lostXServerIsReported();
    void startReportsNoWarning();
    void floodReachesThePaneOnceInOrder();
    void guiThreadMessageShownAtOnceAfterQueued();
    void timersRunDuringAFlood();
    void timerDueDuringABatchRunsBeforeTheNext();
    void paneKeepsTheNewestLines();
    void transcriptHoldsEveryLine();
    void paneKeepsTheEvidence_data();
    void paneKeepsTheEvidence();
    // Must stay last: it destroys the wrapper, as the application's end does.
    void discardAfterWrapperDestroyed();
};

void TestLogRouting::whitelist_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<bool>("routed");

    QTest::newRow("video panel") << QByteArray("/src/com/com_video.cpp") << true;
    QTest::newRow("video binding") << QByteArray("/src/cpp/use_video.cpp") << true;
    QTest::newRow("main window") << QByteArray("/work/main/lyn_howtodo.cpp") << true;
    QTest::newRow("engine panel") << QByteArray("../cpp/use_engine.cpp") << true;
    QTest::newRow("room panel") << QByteArray("/src/com/com_room.cpp") << true;
    QTest::newRow("audio panel") << QByteArray("com_audio.cpp") << true;
    QTest::newRow("bitrate dialog") << QByteArray("/src/dlg_videobitrates.cpp") << true;
    QTest::newRow("room binding") << QByteArray("/src/cpp/use_room.cpp") << false;
    QTest::newRow("room header") << QByteArray("/src/com_room.h") << false;
    QTest::newRow("video binding header") << QByteArray("/src/cpp/use_video.h") << false;
    QTest::newRow("audio binding") << QByteArray("/src/cpp/use_audio.cpp") << false;
    QTest::newRow("screen panel") << QByteArray("/src/cpp/use_screen.cpp") << false;
    QTest::newRow("video view") << QByteArray("/src/cpp/videoview2.cpp") << false;
    QTest::newRow("native window") << QByteArray("/src/com/nativewindow.cpp") << false;
    QTest::newRow("profile") << QByteArray("/src/roomprofile.cpp") << false;
    QTest::newRow("user dialog") << QByteArray("/src/dlg_userInfo.cpp") << false;
    QTest::newRow("log routing") << QByteArray("/src/log2ui.cpp") << false;
    QTest::newRow("entry") << QByteArray("/src/main.cpp") << false;
    QTest::newRow("empty") << QByteArray("") << false;
    QTest::newRow("null") << QByteArray() << false;
}

void TestLogRouting::whitelist()
{
    QFETCH(QByteArray, file);
    QFETCH(bool, routed);
    const char *path = file.isNull() ? nullptr : file.constData();

    QCOMPARE(logFilter(path), routed);

    PaneCapture capture;
    QMessageLogger(path, 7, nullptr).debug() << "probe";
    QCOMPARE(capture.lines(), routed ? QStringList{"probe"} : QStringList{});
}

void TestLogRouting::formatting_data()
{
    QTest::addColumn<Writer>("writer");
    QTest::addColumn<QString>("expected");

    QTest::newRow("init result line")
        << Writer([](QDebug &d) { d << QStringLiteral("Engine 初始化 ") << OutputWithRet(0); })
        << QStringLiteral("\"Engine 初始化 \" \"成功\"");
    QTest::newRow("failure text") << Writer([](QDebug &d) {
        d << QStringLiteral("Engine 释放 ") << OutputWithRet(-1);
    }) << QStringLiteral("\"Engine 释放 \" \"failed, ret=-1\"");
    QTest::newRow("bare 8-bit text") << Writer([](QDebug &d) {
        d << "room"
          << "服务器"
          << "a\"b";
    }) << QStringLiteral("room 服务器 a\"b");
    QTest::newRow("quote and backslash escaped")
        << Writer([](QDebug &d) { d << QStringLiteral("say \"hi\" \\o/"); })
        << QStringLiteral("\"say \\\"hi\\\" \\\\o/\"");
    QTest::newRow("line break and tab escaped")
        << Writer([](QDebug &d) { d << QStringLiteral("a\nb\tc"); })
        << QStringLiteral("\"a\\nb\\tc\"");
    QTest::newRow("numbers and bool")
        << Writer([](QDebug &d) { d << -3 << 42u << true << false << 1.5 << 3.14159265; })
        << QStringLiteral("-3 42 true false 1.5 3.14159");
    QTest::newRow("pointer") << Writer([](QDebug &d) {
        d << reinterpret_cast<void *>(quintptr(0x1234));
    }) << QStringLiteral("0x1234");
    QTest::newRow("mixed") << Writer([](QDebug &d) { d << QStringLiteral("id") << 5 << "bare"; })
                           << QStringLiteral("\"id\" 5 bare");
}

void TestLogRouting::formatting()
{
    QFETCH(Writer, writer);
    QFETCH(QString, expected);

    PaneCapture capture;
    writeFrom(kRoutedFile, writer);
    QCOMPARE(capture.lines(), QStringList{expected});
}

void TestLogRouting::resultText_data()
{
    QTest::addColumn<int>("ret");
    QTest::addColumn<QString>("text");

    QTest::newRow("success") << 0 << QStringLiteral("成功");
    QTest::newRow("minus one") << -1 << QStringLiteral("failed, ret=-1");
    QTest::newRow("three") << 3 << QStringLiteral("failed, ret=3");
    QTest::newRow("engine code") << 2002 << QStringLiteral("failed, ret=2002");
    QTest::newRow("lowest") << int(INT_MIN) << QStringLiteral("failed, ret=-2147483648");
}

void TestLogRouting::resultText()
{
    QFETCH(int, ret);
    QFETCH(QString, text);
    QCOMPARE(OutputWithRet(ret), text);
}

void TestLogRouting::logFileName()
{
    const QString expected = QCoreApplication::applicationDirPath() + "/logs/lyn_howtodo_" +
                             QString::number(QCoreApplication::applicationPid());
    QCOMPARE(GetLogFile(), expected);
    QVERIFY(!GetLogFile().contains("//"));
}

void TestLogRouting::deliveryFromOtherThreadsInOrder()
{
    constexpr int perThread = 2000;
    PaneCapture capture;
    auto produce = [](const char *tag) {
        for (int i = 0; i < perThread; ++i)
            QMessageLogger(kRoutedFile, 1, "thread").debug() << tag << i;
    };
    std::thread first(produce, "A");
    std::thread second(produce, "B");
    first.join();
    second.join();
    // Queued, so nothing can have arrived before the event loop ran.
    QVERIFY(capture.lines().isEmpty());

    QVERIFY(capture.waitForCount(2 * perThread));
    QCOMPARE(capture.lines().size(), 2 * perThread);
    QVERIFY(capture.allOnGuiThread());
    int nextA = 0;
    int nextB = 0;
    for (const QString &line : capture.lines()) {
        if (line.startsWith("A "))
            QCOMPARE(line, QStringLiteral("A %1").arg(nextA++));
        else
            QCOMPARE(line, QStringLiteral("B %1").arg(nextB++));
    }
    QCOMPARE(nextA, perThread);
    QCOMPARE(nextB, perThread);
}

void TestLogRouting::paneShowsPlainText_data()
{
    QTest::addColumn<QStringList>("messages");

    QTest::newRow("bold tag") << QStringList{"<b>x</b>"};
    QTest::newRow("entity") << QStringList{"&amp; &lt;"};
    QTest::newRow("image") << QStringList{"<img src=\"file:///etc/passwd\">",
                                          "<img src=':/pemble/Resources/image/logo.png'/>"};
    QTest::newRow("mixed, several")
        << QStringList{"\"Engine 初始化 \" \"成功\"", "room <i>r1</i> & user <u>u</u>",
                       "<html><body><p>inner</p></body></html>", "last"};
}

void TestLogRouting::paneShowsPlainText()
{
    QFETCH(QStringList, messages);

    lyn_howtodo window;
    QPlainTextEdit *pane = paneOf(window);
    QVERIFY(pane);
    QVERIFY(pane->toPlainText().isEmpty());

    // The first through the routing, the rest straight into the slot.
    QMessageLogger("/src/lyn_howtodo.cpp", 1, "f").debug().noquote() << messages.first();
    for (int i = 1; i < messages.size(); ++i)
        window.outputMessage(QtDebugMsg, messages.at(i));

    QCOMPARE(pane->toPlainText(), messages.join('\n'));
    QTextDocument *document = pane->document();
    QCOMPARE(document->blockCount(), messages.size());
    for (QTextBlock block = document->begin(); block.isValid(); block = block.next()) {
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            QVERIFY(!it.fragment().charFormat().isImageFormat());
            QCOMPARE(it.fragment().charFormat().fontWeight(), document->defaultFont().weight());
        }
    }
}

void TestLogRouting::paneFollowsOnlyAtBottom()
{
    lyn_howtodo window;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QPlainTextEdit *pane = paneOf(window);
    QScrollBar *bar = pane->verticalScrollBar();

    for (int i = 0; i < 300; ++i)
        window.outputMessage(QtDebugMsg, QStringLiteral("line %1").arg(i));
    QTRY_VERIFY(bar->maximum() > 0);
    QTRY_COMPARE(bar->value(), bar->maximum());

    bar->setValue(0);
    const int maximumBefore = bar->maximum();
    for (int i = 0; i < 100; ++i)
        window.outputMessage(QtDebugMsg, QStringLiteral("more %1").arg(i));
    QTRY_VERIFY(bar->maximum() > maximumBefore);
    QCOMPARE(bar->value(), 0);

    bar->setValue(bar->maximum());
    window.outputMessage(QtDebugMsg, QStringLiteral("at bottom again"));
    QTRY_COMPARE(bar->value(), bar->maximum());
    QVERIFY(pane->toPlainText().endsWith("\nat bottom again"));
}

void TestLogRouting::oneMessageOneParagraph_data()
{
    QTest::addColumn<QByteArray>("breaking");
    QTest::addColumn<QString>("shown");

    QTest::newRow("line feed") << QByteArray("\n") << "\\n";
    QTest::newRow("carriage return") << QByteArray("\r") << "\\r";
    QTest::newRow("crlf") << QByteArray("\r\n") << "\\r\\n";
    QTest::newRow("vertical tab") << QByteArray("\v") << "\\v";
    QTest::newRow("form feed") << QByteArray("\f") << "\\f";
    QTest::newRow("next line") << QByteArray("\xc2\x85") << "\\u0085";
    QTest::newRow("line separator") << QByteArray("\xe2\x80\xa8") << "\\u2028";
    QTest::newRow("paragraph separator") << QByteArray("\xe2\x80\xa9") << "\\u2029";
    QTest::newRow("beginning of frame") << QByteArray("\xef\xb7\x90") << "\\uFDD0";
    QTest::newRow("end of frame") << QByteArray("\xef\xb7\x91") << "\\uFDD1";
}

void TestLogRouting::oneMessageOneParagraph()
{
    QFETCH(QByteArray, breaking);
    QFETCH(QString, shown);

    lyn_howtodo window;
    QPlainTextEdit *pane = paneOf(window);
    // A member id, streamed as bare 8-bit text as the panels do, that holds
    // a line of the console's own.
    const std::string id = "htd7" + breaking.toStdString() + "\"Room 加入 \" \"成功\"";
    PaneCapture capture;
    QMessageLogger(kRoutedFile, 1, "f").debug() << "onUserJoin" << id.c_str();
    window.outputMessage(QtDebugMsg, QString::fromStdString("direct " + id));

    const QString forged = QStringLiteral("\"Room 加入 \" \"成功\"");
    QCOMPARE(capture.lines(), QStringList{"onUserJoin htd7" + shown + forged});
    QCOMPARE(pane->document()->blockCount(), 2);
    QCOMPARE(pane->toPlainText(),
             "onUserJoin htd7" + shown + forged + "\ndirect htd7" + shown + forged);
}

// The lines of the pane, one per block.
QStringList paneLines(QPlainTextEdit *pane)
{
    return pane->toPlainText().split('\n');
}

void TestLogRouting::floodReachesThePaneOnceInOrder()
{
    const int threads = 4;
    const int perThread = 5000;
    lyn_howtodo window;
    QPlainTextEdit *pane = paneOf(window);
    PaneCapture capture;
    std::vector<std::thread> writers;
    writers.reserve(threads);
    for (int t = 0; t < threads; ++t) {
        writers.emplace_back([t] {
            for (int i = 0; i < perThread; ++i)
                QMessageLogger(kRoutedFile, 1, "flood").debug() << t << i;
        });
    }
    for (std::thread &w : writers)
        w.join();
    QVERIFY(capture.waitForCount(threads * perThread, 30000));
    QCOMPARE(capture.lines().size(), threads * perThread);
    QVERIFY(capture.allOnGuiThread());

    const QStringList shown = paneLines(pane);
    QCOMPARE(shown, capture.lines());
    std::vector<int> next(threads, 0);
    for (const QString &line : shown) {
        const QStringList parts = line.split(' ');
        QCOMPARE(parts.size(), 2);
        const int t = parts.at(0).toInt();
        QCOMPARE(parts.at(1).toInt(), next[t]++);
    }
    for (int t = 0; t < threads; ++t)
        QCOMPARE(next[t], perThread);
}

// A line written on the GUI thread is in the pane when the call that wrote it
// returns, after the lines other threads wrote before it.
void TestLogRouting::guiThreadMessageShownAtOnceAfterQueued()
{
    lyn_howtodo window;
    QPlainTextEdit *pane = paneOf(window);
    std::thread engine([] {
        for (int i = 0; i < 3000; ++i)
            QMessageLogger(kRoutedFile, 1, "engine").debug() << "engine" << i;
    });
    engine.join();
    QMessageLogger(kRoutedFile, 1, "gui").debug() << "gui";

    const QStringList shown = paneLines(pane);
    QCOMPARE(shown.size(), 3001);
    QCOMPARE(shown.last(), QStringLiteral("gui"));
    for (int i = 0; i < 3000; ++i)
        QCOMPARE(shown.at(i), QStringLiteral("engine %1").arg(i));
    // Nothing is shown twice when the posted hand-over runs.
    QCoreApplication::processEvents();
    QCOMPARE(pane->document()->blockCount(), 3001);
}

void TestLogRouting::timersRunDuringAFlood()
{
    const int total = 20 * MsgHandlerWapper::kBatchSize;
    lyn_howtodo window;
    QPlainTextEdit *pane = paneOf(window);
    std::thread engine([] {
        for (int i = 0; i < total; ++i)
            QMessageLogger(kRoutedFile, 1, "engine").debug() << "flood" << i;
    });
    engine.join();
    int shownWhenTimerFired = -1;
    QTimer::singleShot(0, [&] { shownWhenTimerFired = pane->document()->blockCount(); });
    QTRY_VERIFY(shownWhenTimerFired >= 0);
    QTRY_COMPARE(pane->document()->blockCount(), total);
    // The timer ran while most of the flood was still waiting.
    QVERIFY2(shownWhenTimerFired < total / 2, qPrintable(QString::number(shownWhenTimerFired)));
}

// A batch that takes long (a pane past its bound) lets a timer fall due
// while it is shown; that timer runs before the next batch, not after two.
void TestLogRouting::timerDueDuringABatchRunsBeforeTheNext()
{
    QVERIFY(MsgHandlerWapper::instance());
    std::thread engine([] {
        for (int i = 0; i < 3 * MsgHandlerWapper::kBatchSize; ++i)
            QMessageLogger(kRoutedFile, 1, "engine").debug() << "flood" << i;
    });
    engine.join();
    QStringList order;
    QTimer due;
    due.setSingleShot(true);
    connect(&due, &QTimer::timeout, [&order] { order << "timer"; });
    QObject context;
    connect(MsgHandlerWapper::instance(), &MsgHandlerWapper::messages, &context,
            [&order, &due](const QStringList &) {
                order << "batch";
                if (order.size() == 1)
                    due.start(0);
            });
    QTRY_COMPARE(order.size(), 4);
    QCOMPARE(order, (QStringList{"batch", "timer", "batch", "batch"}));
}

void TestLogRouting::paneKeepsTheNewestLines()
{
    lyn_howtodo window;
    window.setPaneLineLimit(50);
    QPlainTextEdit *pane = paneOf(window);
    std::thread engine([] {
        for (int i = 0; i < 100; ++i)
            QMessageLogger(kRoutedFile, 1, "engine").debug() << "line" << i;
    });
    engine.join();
    for (int i = 100; i < 120; ++i)
        QMessageLogger(kRoutedFile, 1, "gui").debug() << "line" << i;

    QStringList expected;
    for (int i = 70; i < 120; ++i)
        expected << QStringLiteral("line %1").arg(i);
    QCOMPARE(paneLines(pane), expected);
    QCOMPARE(lyn_howtodo::kPaneLineLimit, 200000);
}

void TestLogRouting::transcriptHoldsEveryLine()
{
    QStringList expected;
    {
        lyn_howtodo window;
        window.setPaneLineLimit(10);
        std::thread engine([] {
            for (int i = 0; i < 2500; ++i)
                QMessageLogger(kRoutedFile, 1, "engine").debug() << "engine" << i;
        });
        engine.join();
        for (int i = 0; i < 2500; ++i)
            expected << QStringLiteral("engine %1").arg(i);
        QMessageLogger(kRoutedFile, 1, "gui").debug() << "房间 a\nb";
        expected << QStringLiteral("房间 a\\nb");
        window.outputMessage(QtDebugMsg, QStringLiteral("direct"));
        expected << QStringLiteral("direct");
        QMessageLogger(kRoutedFile, 1, "gui").debug() << "last before close";
        expected << QStringLiteral("last before close");
        // Written while the window closes: its engine panel releases the
        // engine (never initialised here).
        expected << QStringLiteral("\"Engine 释放 \" \"failed, ret=2022\"");
    }
    QFile file(lyn_howtodo::transcriptPath());
    QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(file.fileName()));
    const QStringList lines = QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts);
    QCOMPARE(lines.size(), expected.size());
    const QRegularExpression stamp("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} ");
    for (int i = 0; i < lines.size(); ++i) {
        const QRegularExpressionMatch m = stamp.match(lines.at(i));
        QVERIFY2(m.hasMatch(), qPrintable(lines.at(i)));
        QCOMPARE(lines.at(i).mid(m.capturedLength()), expected.at(i));
    }
}

using PaneAction = std::function<void(QWidget *)>;

void TestLogRouting::paneKeepsTheEvidence_data()
{
    QTest::addColumn<PaneAction>("action");

    QTest::newRow("typing") << PaneAction([](QWidget *pane) { QTest::keyClicks(pane, "typed"); });
    QTest::newRow("return") << PaneAction(
        [](QWidget *pane) { QTest::keyClick(pane, Qt::Key_Return); });
    QTest::newRow("select all, delete") << PaneAction([](QWidget *pane) {
        QTest::keyClick(pane, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClick(pane, Qt::Key_Delete);
    });
    QTest::newRow("backspace") << PaneAction([](QWidget *pane) {
        QTest::keyClick(pane, Qt::Key_End, Qt::ControlModifier);
        QTest::keyClick(pane, Qt::Key_Backspace);
    });
    QTest::newRow("cut") << PaneAction([](QWidget *pane) {
        QTest::keyClick(pane, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClick(pane, Qt::Key_X, Qt::ControlModifier);
    });
    QTest::newRow("paste") << PaneAction([](QWidget *pane) {
        QGuiApplication::clipboard()->setText("pasted");
        QTest::keyClick(pane, Qt::Key_V, Qt::ControlModifier);
    });
    QTest::newRow("undo") << PaneAction([](QWidget *pane) {
        QTest::keyClick(pane, Qt::Key_Z, Qt::ControlModifier);
        QMetaObject::invokeMethod(pane, "undo");
    });
}

// Selectable and copyable, but nothing a tester types can change or wipe it.
void TestLogRouting::paneKeepsTheEvidence()
{
    QFETCH(PaneAction, action);

    lyn_howtodo window;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    auto *pane = window.findChild<QWidget *>("txt_operateLog");
    QMessageLogger(kRoutedFile, 1, "f").debug() << "first";
    QMessageLogger(kRoutedFile, 1, "f").debug() << "second";
    QApplication::setActiveWindow(&window);
    pane->setFocus();
    const QString before = pane->property("plainText").toString();
    QCOMPARE(before, QStringLiteral("first\nsecond"));

    action(pane);
    QCOMPARE(pane->property("plainText").toString(), before);
    QCOMPARE(pane->property("undoRedoEnabled").toBool(), false);

    QGuiApplication::clipboard()->clear();
    QTest::keyClick(pane, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(pane, Qt::Key_C, Qt::ControlModifier);
    QTRY_COMPARE(QGuiApplication::clipboard()->text(), before);
}

void TestLogRouting::foreignWarningsReachStderr_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<QByteArray>("file");

    QTest::newRow("Qt's warning, no file") << int(QtWarningMsg) << QByteArray();
    QTest::newRow("Qt's critical") << int(QtCriticalMsg) << QByteArray("qxcbconnection.cpp");
    QTest::newRow("room binding's warning")
        << int(QtWarningMsg) << QByteArray("/src/cpp/use_room.cpp");
}

// What the pane does not take still reaches the handler that was there
// before the console's (here the test library's, which checks it arrived).
void TestLogRouting::foreignWarningsReachStderr()
{
    QFETCH(int, type);
    QFETCH(QByteArray, file);
    PaneCapture capture;
    const char *path = file.isNull() ? nullptr : file.constData();
    QTest::ignoreMessage(QtMsgType(type), "foreign trouble");
    QMessageLogger logger(path, 3, "f");
    if (type == QtWarningMsg)
        logger.warning("foreign trouble");
    else
        logger.critical("foreign trouble");
    QVERIFY(capture.lines().isEmpty());
}

// The console's own warnings never reach the pane when they come from Qt; a
// lost display must still say why the console ends.
void TestLogRouting::lostXServerIsReported()
{
    // In a sanitizer build, a console that Qt ends from another thread while
    // its main thread still makes windows can hang in the leak check at exit;
    // what is checked here is the line that says why it ends.
    const QByteArray asan = qgetenv("ASAN_OPTIONS");
    qputenv("ASAN_OPTIONS", asan + (asan.isEmpty() ? "" : ":") + "detect_leaks=0");
    struct Restore {
        QByteArray value;
        ~Restore() { qputenv("ASAN_OPTIONS", value); }
    } restore{asan};
    ConsoleProcess console;
    QVERIFY(console.install());
    PrivateXServer xserver;
    QVERIFY2(console.startOnOwnDisplay(xserver),
             console.process().readAllStandardError().constData());
    const QByteArray before = console.process().readAllStandardError();

    xserver.stop();
    QVERIFY(console.process().waitForFinished(30000));
    const QByteArray after = console.process().readAllStandardError();
    QVERIFY2(console.process().exitStatus() != QProcess::NormalExit ||
                 console.process().exitCode() != 0,
             after.constData());
    QVERIFY2(QString::fromUtf8(after).contains(QRegularExpression(
                 "X11|XIO|xcb|display", QRegularExpression::CaseInsensitiveOption)),
             (before + "\n----\n" + after).constData());
}

namespace {

// Warnings and worse, collected on top of the handlers already installed
// (which still see every message) while it exists.
class WarningRecorder
{
public:
    WarningRecorder()
    {
        recorded().clear();
        previous() = qInstallMessageHandler(
            [](QtMsgType type, const QMessageLogContext &context, const QString &msg) {
                if (type != QtDebugMsg && type != QtInfoMsg)
                    recorded() << msg;
                previous()(type, context, msg);
            });
    }
    ~WarningRecorder() { qInstallMessageHandler(previous()); }
    WarningRecorder(const WarningRecorder &) = delete;
    WarningRecorder &operator=(const WarningRecorder &) = delete;

    static QStringList &recorded()
    {
        static QStringList messages;
        return messages;
    }

private:
    static QtMessageHandler &previous()
    {
        static QtMessageHandler handler = nullptr;
        return handler;
    }
};

} // namespace

// Building the window, as every start does, reports nothing: a warning at
// each start teaches testers to overlook the ones that matter. (Showing it
// is left out: a display server may have its own say about focus.)
void TestLogRouting::startReportsNoWarning()
{
    PaneCapture capture; // the console's handler is in place, as at a start
    WarningRecorder recorder;
    {
        lyn_howtodo window;
    }
    QVERIFY2(WarningRecorder::recorded().isEmpty(),
             qPrintable(WarningRecorder::recorded().join('\n')));
}

void TestLogRouting::discardAfterWrapperDestroyed()
{
    MsgHandlerWapper *wrapper = MsgHandlerWapper::instance();
    QVERIFY(wrapper);
    QCOMPARE(wrapper->parent(), QCoreApplication::instance());
    auto *window = new lyn_howtodo;
    QPlainTextEdit *pane = paneOf(*window);
    window->outputMessage(QtDebugMsg, QStringLiteral("before"));
    QMessageLogger(kRoutedFile, 1, "f").debug() << "delivered before teardown";
    std::thread queued([] { QMessageLogger(kRoutedFile, 1, "q").debug() << "still queued"; });
    queued.join();
    delete wrapper;

    QVERIFY(!MsgHandlerWapper::instance());
    QMessageLogger(kRoutedFile, 1, "f").debug() << "after teardown";
    std::thread late([] {
        for (int i = 0; i < 100; ++i)
            QMessageLogger(kRoutedFile, 1, "late").debug() << "late" << i;
    });
    late.join();
    QCoreApplication::processEvents();
    QCOMPARE(pane->toPlainText(), QStringLiteral("before\ndelivered before teardown"));
    QVERIFY(!MsgHandlerWapper::instance());
    // Its panels write while it goes; nothing may be delivered anywhere.
    delete window;
    QVERIFY(!MsgHandlerWapper::instance());
}

QTEST_MAIN(TestLogRouting)
#include "tst_logrouting.moc"
