#include "control/standin_control.h"
#include "log2ui.h"
#include "lyn_howtodo.h"
#include "testsupport.h"
#include "use_engine.h"
#include "use_room.h"

#include <QFile>
#include <QGroupBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QStatusBar>
#include <QTextEdit>
#include <QtTest>

namespace {

// Unusual enough that no fragment of them turns up by chance.
const char kAccessKey[] = "AKd5OeA0dE5oJf0R";
const char kSecretKey[] = "SKa1JhS2aMf6GmF0";
// With no setting.ini the engine must be started with this site; startLine and the lastInitSite
// check both rest on it.
const QString kDefaultSite = QStringLiteral("https://lyn.example.com/");

// The quotes and the spaces between them belong to the line: it has the form qDebug gives to
// streamed strings. result is 成功, or "failed, ret=" followed by the engine's code.
QString startLine(const QString &result)
{
    return QStringLiteral("\"Engine 开始初始化 \" \"%1\" \" 服务器：\" \"%2\"")
        .arg(result, kDefaultSite);
}
QString initLine(const QString &result)
{
    return QStringLiteral("\"Engine 初始化 \" \"%1\"").arg(result);
}
QString releaseLine(const QString &result)
{
    return QStringLiteral("\"Engine 释放 \" \"%1\"").arg(result);
}
QString releasedLine(const QString &result)
{
    return QStringLiteral("\"Engine 被释放 \" \"%1\"").arg(result);
}

// An empty pane gives an empty list. split alone would return one empty string, and the cases that
// expect no lines would then fail.
QStringList paneLines(lyn_howtodo &window)
{
    const QString text = window.findChild<QPlainTextEdit *>("txt_operateLog")->toPlainText();
    return text.isEmpty() ? QStringList() : text.split('\n');
}

// The search starts at the engine panel, so a button of the same name in the room panel is not
// picked up. The window keeps ownership of the button.
QPushButton *button(lyn_howtodo &window, const char *name)
{
    return window.findChild<Use_Engine *>("engine")->findChild<QPushButton *>(name);
}

// Whole keys and any 6-character piece of them.
QStringList keyFragments()
{
    QStringList out;
    for (const QString &key : {QString(kAccessKey), QString(kSecretKey)}) {
        // A key of 16 characters gives 11 pieces, starting at 0 to 10. A whole key contains its
        // own pieces, so searching for the pieces finds it too.
        for (int i = 0; i + 6 <= key.size(); ++i)
            out << key.mid(i, 6);
    }
    return out;
}

} // namespace

class TestEnginePanel : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanupTestCase();
    void windowForm_data();
    void windowForm();
    void panelForm_data();
    void panelForm();
    void initThenRelease();
    void secondInitFails();
    void releaseBeforeInit();
    void roomButtonsDoNothing();
    void destructorReleasesWithoutTouchingWindow();
    void keysNeverShownOrLogged();

private:
    // Qt Test runs the slots on one object in the order they are declared, so lines added by
    // earlier cases are still here for keysNeverShownOrLogged.
    QStringList seenLines_;
};

void TestEnginePanel::initTestCase()
{
    // No setting.ini: the profile falls back to the default site and to the
    // keys of the deployment file.
    removeSettingIni();
    writeCredentialsIni(
        QStringLiteral("[fallback]\naccessKey=%1\nsecretKey=%2\n").arg(kAccessKey, kSecretKey));
    // Removed before logging is turned on, so that the key search at the end reads what this run
    // wrote and not lines left from an earlier one.
    QFile::remove(GetLogFile());
    Use_Engine::enableLog();
    // The engine must write to the same file as the console, because the key search opens only
    // GetLogFile().
    QCOMPARE(QString::fromStdString(standin::control::logFilePath()), GetLogFile());
}

// Called before each case and each data row, so an engine left initialised by one does not make
// the next fail.
void TestEnginePanel::init()
{
    standin::control::reset();
}

void TestEnginePanel::cleanupTestCase()
{
    removeCredentialsIni();
}

void TestEnginePanel::windowForm_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QRect>("geometry");

    QTest::newRow("layoutWidget") << "layoutWidget" << QRect(0, 0, 1021, 731);
    QTest::newRow("engineframe") << "engineframe" << QRect(0, 0, 151, 531);
    QTest::newRow("engine") << "engine" << QRect(0, 0, 161, 531);
    QTest::newRow("roomframe") << "roomframe" << QRect(159, -1, 861, 531);
    QTest::newRow("room") << "room" << QRect(0, 0, 851, 531);
}

void TestEnginePanel::windowForm()
{
    QFETCH(QString, name);
    QFETCH(QRect, geometry);

    lyn_howtodo window;
    QCOMPARE(window.objectName(), QStringLiteral("lyn_howtodoClass"));
    QCOMPARE(window.windowTitle(), QStringLiteral("orvo lyn sdk使用demo"));
    QCOMPARE(window.size(), QSize(1026, 760));
    QWidget *widget = window.findChild<QWidget *>(name);
    QVERIFY(widget);
    QCOMPARE(widget->geometry(), geometry);
    // Looked up as a plain QWidget and then cast: this shows that the form really creates the
    // panel's class and not just a widget with that name.
    QVERIFY(qobject_cast<Use_Engine *>(window.findChild<QWidget *>("engine")));
    QVERIFY(qobject_cast<Use_Room *>(window.findChild<QWidget *>("room")));
    QCOMPARE(window.findChild<QWidget *>("engine")->parentWidget()->objectName(),
             QStringLiteral("engineframe"));
    QCOMPARE(window.findChild<QWidget *>("room")->parentWidget()->objectName(),
             QStringLiteral("roomframe"));
    QVERIFY(window.findChild<QPlainTextEdit *>("txt_operateLog")->toPlainText().isEmpty());
    QVERIFY(window.statusBar()->currentMessage().isEmpty());
}

void TestEnginePanel::panelForm_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QRect>("geometry");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("toolTip");

    QTest::newRow("init") << "btn_engInit" << QRect(10, 30, 141, 31) << "初始化"
                          << "";
    QTest::newRow("uninit") << "btn_engUninit" << QRect(10, 70, 141, 31) << "销毁SDK"
                            << "";
    QTest::newRow("schedule") << "btn_scheduleRoom" << QRect(10, 160, 141, 31) << "scheduleRoom"
                              << "安排新房间";
    QTest::newRow("cancel") << "btn_cancelRoom" << QRect(10, 210, 141, 31) << "cancelRoom"
                            << "删除房间";
}

void TestEnginePanel::panelForm()
{
    QFETCH(QString, name);
    QFETCH(QRect, geometry);
    QFETCH(QString, text);
    QFETCH(QString, toolTip);

    // Without a parent the panel keeps the form's own size, 158 x 464; placed in the window it is
    // stretched to 161 x 531.
    Use_Engine panel(nullptr);
    QCOMPARE(panel.objectName(), QStringLiteral("Use_Engine"));
    QCOMPARE(panel.size(), QSize(158, 464));
    auto *group = panel.findChild<QGroupBox *>("grp_lynroom");
    QCOMPARE(group->title(), QStringLiteral("Engine操作"));
    QCOMPARE(group->geometry(), QRect(0, 0, 151, 461));
    auto *btn = group->findChild<QPushButton *>(name);
    QVERIFY(btn);
    QCOMPARE(btn->geometry(), geometry);
    QCOMPARE(btn->text(), text);
    QCOMPARE(btn->toolTip(), toolTip);
    QVERIFY(btn->isEnabled());
    QVERIFY(!btn->isCheckable());
}

void TestEnginePanel::initThenRelease()
{
    lyn_howtodo window;
    button(window, "btn_engInit")->click();
    // The request's line is written inside the click, the outcome later.
    QCOMPARE(paneLines(window), QStringList{startLine("成功")});
    // The extra parentheses keep the comma inside the braces from being read as a separator of the
    // macro's arguments.
    QTRY_COMPARE(paneLines(window), (QStringList{startLine("成功"), initLine("成功")}));
    QCOMPARE(QString::fromStdString(standin::control::lastInitSite()), kDefaultSite);
    QVERIFY(standin::control::lastInitHadKeys(kAccessKey, kSecretKey));
    QVERIFY(window.findChild<Use_Engine *>("engine")->isWorking());

    button(window, "btn_engUninit")->click();
    // mid(2) skips the two init lines already compared, which leaves the release request and its
    // outcome.
    QTRY_COMPARE(paneLines(window).mid(2),
                 (QStringList{releaseLine("成功"), releasedLine("成功")}));
    QVERIFY(!window.findChild<Use_Engine *>("engine")->isWorking());
    seenLines_ << paneLines(window);
}

// A second init is refused in the call itself: it returns false and its line carries the code. The
// first init stays in force, so the release at the end still succeeds.
void TestEnginePanel::secondInitFails()
{
    lyn_howtodo window;
    auto *panel = window.findChild<Use_Engine *>("engine");
    QVERIFY(panel->engine_init());
    QTRY_VERIFY(paneLines(window).contains(initLine("成功")));

    QVERIFY(!panel->engine_init());
    const QString code = QString::number(standin::kErrAlreadyInitialised);
    QCOMPARE(paneLines(window).last(), startLine("failed, ret=" + code));
    QVERIFY(standin::control::drain());
    // Compared after drain(), so that a late outcome of the refused request would show up as a
    // second success line.
    QCOMPARE(paneLines(window).count(initLine("成功")), 1);

    QVERIFY(panel->engine_uninit());
    QTRY_VERIFY(paneLines(window).contains(releasedLine("成功")));
    seenLines_ << paneLines(window);
}

// A release with nothing initialised writes one 释放 line with the code and no 被释放 line. The
// comparison is repeated after drain() to catch an outcome that arrives late.
void TestEnginePanel::releaseBeforeInit()
{
    lyn_howtodo window;
    auto *panel = window.findChild<Use_Engine *>("engine");
    QVERIFY(!panel->engine_uninit());
    const QString code = QString::number(standin::kErrNotInitialisedYet);
    QCOMPARE(paneLines(window), QStringList{releaseLine("failed, ret=" + code)});
    QVERIFY(standin::control::drain());
    QCOMPARE(paneLines(window), QStringList{releaseLine("failed, ret=" + code)});
}

void TestEnginePanel::roomButtonsDoNothing()
{
    lyn_howtodo window;
    auto *panel = window.findChild<Use_Engine *>("engine");
    PaneCapture capture;
    // The counter is compared with its value before the presses, so that callbacks which were
    // delivered earlier do not matter.
    const auto before = standin::control::callbacksDelivered();
    button(window, "btn_scheduleRoom")->click();
    button(window, "btn_cancelRoom")->click();
    QVERIFY(!panel->scheduleRoom());
    QVERIFY(!panel->cancelRoom());
    QVERIFY(!panel->getRoomByRoomId());
    QVERIFY(!panel->getRoomByAppRoomId());
    QVERIFY(!panel->getUsersCount());
    QVERIFY(standin::control::drain());
    QVERIFY(capture.lines().isEmpty());
    QVERIFY(paneLines(window).isEmpty());
    QCOMPARE(standin::control::callbacksDelivered(), before);
    QVERIFY(!panel->isWorking());
}

void TestEnginePanel::destructorReleasesWithoutTouchingWindow()
{
    // Made on the heap so that the case chooses when the window dies and can look at what was
    // written afterwards.
    auto *window = new lyn_howtodo;
    auto *panel = window->findChild<Use_Engine *>("engine");
    QVERIFY(panel->engine_init());
    QTRY_VERIFY(paneLines(*window).contains(initLine("成功")));

    // Started after the init lines are out, so the capture holds just the two release lines.
    PaneCapture capture;
    bool paneTouched = false;
    connect(window->findChild<QPlainTextEdit *>("txt_operateLog"), &QPlainTextEdit::textChanged,
            [&paneTouched] { paneTouched = true; });
    delete window;

    // The release line and the engine's answer (given before uninit
    // returned) are written as the panel goes, into the transcript but not
    // into the pane that is going away; nothing is left to run later.
    const QStringList last{releaseLine("成功"), releasedLine("成功")};
    QCOMPARE(capture.lines(), last);
    QVERIFY(!paneTouched);
    QVERIFY(!standin::control::lastInitSite().empty());
    QVERIFY(standin::control::drain());
    // Gives anything still queued a chance to run now that the window is gone; neither the capture
    // nor the flag may change.
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    QCOMPARE(capture.lines(), last);
    QVERIFY(!paneTouched);
    seenLines_ << capture.lines();
}

void TestEnginePanel::keysNeverShownOrLogged()
{
    // With no lines collected the search of the pane would pass without looking at anything. Run
    // on its own, this case therefore stops here.
    QVERIFY(!seenLines_.isEmpty());
    QFile log(GetLogFile());
    QVERIFY2(log.open(QIODevice::ReadOnly), qPrintable(GetLogFile()));
    const QByteArray logText = log.readAll();
    QVERIFY(!logText.isEmpty());
    const QString pane = seenLines_.join('\n');
    for (const QString &fragment : keyFragments()) {
        QVERIFY2(!pane.contains(fragment), qPrintable(fragment));
        QVERIFY2(!logText.contains(fragment.toUtf8()), qPrintable(fragment));
    }
}

QTEST_MAIN(TestEnginePanel)
#include "tst_enginepanel.moc"
