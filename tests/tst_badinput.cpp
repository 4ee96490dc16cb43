#include <QDir>
#include <QFileInfo>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QProcess>
#include <QRandomGenerator>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextFragment>
#include <QtTest>

#include <cstdio>
#include <string>

#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "consolewindow.h"
#include "log2ui.h"
#include "profile_values.h"
#include "roomprofile.h"
#include "use_audio.h"
#include "use_engine.h"
#include "use_room.h"

using namespace profiletest;
namespace control = standin::control;

namespace {

// The fixed seed gives the same bytes on each run, so a failure can be repeated. bounded(256)
// yields 0 to 255, which covers every byte value, NUL and line breaks included.
QByteArray garbage(int size, quint32 seed)
{
    QRandomGenerator random(seed);
    QByteArray bytes(size, Qt::Uninitialized);
    for (char &c : bytes)
        c = char(random.bounded(256));
    return bytes;
}

// Members of the room whose ids and names other people chose.
const std::string kMarkupId = "<b>x</b>";
// Were this read as markup, the document would hold an image, which holdsImage() can find.
const std::string kImageId = "<img src=\"file:///tmp/lyn-badinput-probe.png\">";
const std::string kEntityId = "&amp;";
// The "end" is added separately because a hex escape takes in all hex digits that follow:
// "\x7fend" in one literal would read the e as part of the number.
const std::string kControlId = std::string("ctl\x01\x07\x1b[31m\x7f") + "end";
// 1 << 20 is 1048576 characters, enough to make a slow layout or a needless copy noticeable.
const std::string kHugeId = std::string(1 << 20, 'W');
const std::string kImageName = "<img src=\"file:///tmp/lyn-badinput-probe.png\">";
const std::string kScreenName = "<i>scr</i> &amp; &lt;";

// JSON string text for `s` (the stand-in's scenario is JSON).
std::string json(const std::string &s)
{
    std::string out = "\"";
    for (const char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            // Room for the six characters of the escape and the closing NUL.
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\u%04x", static_cast<unsigned char>(c));
            out += hex;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// True if the document holds any image, i.e. some text was read as markup.
bool holdsImage(const QTextDocument *document)
{
    // An image sits in the document as a single placeholder character with an image format, so it
    // cannot be told from the plain text. Hence the walk through the fragments of each block.
    for (QTextBlock block = document->begin(); block.isValid(); block = block.next()) {
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            if (it.fragment().charFormat().isImageFormat())
                return true;
        }
    }
    return false;
}

QStringList itemTexts(QListWidget *list)
{
    QStringList out;
    for (int i = 0; i < list->count(); ++i)
        out << list->item(i)->text();
    return out;
}

} // namespace

class TestBadInput : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void brokenSettings_data();
    void brokenSettings();
    void settingsFileNotPlain_data();
    void settingsFileNotPlain();
    void memberStringsStayText();
};

void TestBadInput::initTestCase()
{
    // A credentials file left by an earlier run could supply values of its own and upset the
    // comparisons with the defaults.
    removeCredentialsIni();
}

void TestBadInput::cleanupTestCase()
{
    removeSettingIni();
    removeCredentialsIni();
}

// Each row holds the raw bytes of the file, the options the engine is expected to receive as
// "number=value", and the profile fields expected after loading.
void TestBadInput::brokenSettings_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QVariantMap>("values");

    QTest::newRow("empty file") << QByteArray() << kBaseOptions << defaults();
    QTest::newRow("binary garbage") << garbage(64 * 1024, 7) << kBaseOptions << defaults();
    // The length 35 is given because the text has NULs inside and would otherwise end at the
    // first. The room id keeps its NUL, while "1" followed by a NUL is not accepted as a number,
    // so the codec stays 0.
    QByteArray withNul("[setting]\nroomid=a\0b\nvideoCodec=1\0\n", 35);
    QTest::newRow("nul bytes") << withNul << QStringList{"1=640x480@20", "3=0", "6=0"}
                               << withDefaults({{"roomid", QString::fromLatin1("a\0b", 3)}});
    // The keys are spelled correctly but stand before any [setting] line, so none of them counts.
    QTest::newRow("section-less")
        << QByteArray("accessKey=ak\nroomid=r\nvideoCodec=2\nvideoWidth=1280\nvideoHeight=720\n")
        << kBaseOptions << defaults();
    // Bytes that are not UTF-8 are decoded as fromUtf8() does it and kept in text values, but they
    // spoil a number. The literal is split before 640 so that its digits do not join the \xff
    // escape.
    QTest::newRow("not UTF-8")
        << QByteArray("[setting]\nroomid=\xff\xfe\xc0\x80tail\nvideoWidth=\xff"
                      "640\nvideoHeight=480\nvideoCodec=\xc3\n\xff\xfe=1\naudioCodec=op\xe9s\n")
        << kBaseOptions
        << withDefaults({{"roomid", QString::fromUtf8("\xff\xfe\xc0\x80tail")},
                         {"audiocodec", QString::fromUtf8("op\xe9s")}});
    // The two long values come to 512 KiB and 256 KiB, which stays below the 1 MiB bound, so this
    // file is really read. The room id is kept whole, while a width of 262144 nines fits no
    // integer and is dropped.
    const QByteArray halfMegabyte(1 << 19, 'r');
    QTest::newRow("half a megabyte values")
        << QByteArray("[setting]\nroomid=") + halfMegabyte +
               "\nvideoWidth=" + QByteArray(1 << 18, '9') + "\nvideoHeight=480\n"
        << kBaseOptions << withDefaults({{"roomid", QString::fromLatin1(halfMegabyte)}});
    // Beyond the bound the file is not read at all: every key is absent.
    QTest::newRow("10 MB file") << QByteArray("[setting]\nroomid=") + QByteArray(10 << 20, 'r') +
                                       "\nvideoHeight=480\n"
                                << kBaseOptions << withDefaults({});
    // The last entry wins, within a group and across a repeated one: roomid ends as "second", the
    // codec as 2 and mediausedtls as 0.
    QTest::newRow("duplicated keys and groups")
        << QByteArray("[setting]\nroomid=first\nroomid=second\nvideoCodec=1\n"
                      "[setting]\nvideoCodec=2\nmediausedtls=1\nmediausedtls=0\n")
        << QStringList{"1=640x480@20", "3=0", "6=2"}
        << withDefaults({{"roomid", "second"}, {"codec", 2}});
    // Only userid survives. "videoCodec==2" has the value "=2", which is not a number, and the
    // unclosed "[setting" does not open the group again, so the room id after it is lost.
    QTest::newRow("malformed lines")
        << QByteArray("[setting]\nuserid=ok\nroomid\n=value\nvideoCodec==2\n[]\n\"\n[setting\n"
                      "roomid=lost\n")
        << kBaseOptions << withDefaults({{"userid", "ok"}});
    // A size, rate or choice the engine cannot have is no value at all.
    QTest::newRow("negative numbers")
        << QByteArray("[setting]\nvideoWidth=-640\nvideoHeight=-480\nvideoFrameRate=-5\n"
                      "subscribeQuality=-3\npublishedQuality=-2147483648\nvideoRation=-1\n"
                      "videoCodec=-2\npublishOption=-2\nrenderScalingType=-3\n"
                      "audioDelayOffset=-40\nmediausedtls=-1\n")
        << kBaseOptions << withDefaults({{"delay", -40}, {"dtls", true}});
    // With a valid size, a bad frame rate is sent as 0 and does not bring back the default
    // 640x480@20. The negative row above gives the defaults because its sizes are unusable too.
    QTest::newRow("negative frame rate only")
        << QByteArray("[setting]\nvideoWidth=320\nvideoHeight=240\nvideoFrameRate=-15\n")
        << QStringList{"1=320x240@0", "3=0", "6=0"} << defaults();
    // Values around the limits of a 32-bit int: 2147483647 still fits and is sent as option 2,
    // 2147483648 is one too many, and 4294967296 would become 0 if it were cut to 32 bits. The
    // choices 99, 3 and 4 are numbers but out of range.
    QTest::newRow("huge numbers")
        << QByteArray("[setting]\nvideoWidth=99999999999999999999\nvideoHeight=4294967296\n"
                      "subscribeQuality=2147483648\npublishedQuality=2147483647\n"
                      "videoRation=2147483647\nvideoCodec=99\npublishOption=3\n"
                      "renderScalingType=4\naudioDelayOffset=99999999999\n"
                      "audioAecDAEcho=99999999999999999999\n")
        << QStringList{"1=640x480@20", "2=2147483647", "3=0", "6=0"} << defaults();
    // There is no upper limit on a size or rate apart from the range of int, so even these go to
    // the engine unchanged.
    QTest::newRow("large but whole sizes")
        << QByteArray("[setting]\nvideoWidth=2147483647\nvideoHeight=100000\nvideoFrameRate=1000\n")
        << QStringList{"1=2147483647x100000@1000", "3=0", "6=0"} << defaults();
    // The highest value accepted for each choice. The huge row above has publishOption 3 and
    // renderScalingType 4, one past these, and gets the defaults.
    QTest::newRow("edges of the choices")
        << QByteArray(
               "[setting]\nvideoRation=2\nvideoCodec=4\npublishOption=2\nrenderScalingType=3\n")
        << QStringList{"1=640x480@20", "3=2", "6=4", "5=true"}
        << withDefaults({{"ratio", 2}, {"codec", 4}, {"pubtype", 2}, {"scaling", 3}});
}

// Whatever the file holds, loading ends, and a value that cannot be used
// leaves the default in place.
void TestBadInput::brokenSettings()
{
    QFETCH(QByteArray, file);
    QFETCH(QStringList, options);
    QFETCH(QVariantMap, values);

    writeSettingIniRaw(file);
    // The record is cleared before the profile is built, so recordedOptions() holds only what this
    // load has set.
    control::reset();
    CRoomProfile profile;
    // Loading reports success even for garbage or an oversized file; bad content is not an error
    // to the caller.
    QVERIFY(profile.loadProfileFile());

    QCOMPARE(recordedOptions(), options);
    // Returns a description of the fields that differ, which then serves as the failure message;
    // empty means that all match.
    const QString wrong = differences(profile, values);
    QVERIFY2(wrong.isEmpty(), qPrintable(wrong));
    // Without a usable userid the profile makes one up. Its value cannot be known beforehand, so
    // only its form is checked.
    if (!values.contains("userid"))
        QVERIFY2(kUuid.match(profile.GetUserID()).hasMatch(), qPrintable(profile.GetUserID()));
}

// Ids, names and data that other members chose reach the log pane and the
// lists as text: nothing in them is read as markup, and even 1 MB of it
// leaves the window answering.
void TestBadInput::memberStringsStayText()
{
    removeSettingIni();
    control::reset();
    std::string members;
    for (const auto &m :
         {std::make_pair(kMarkupId, kMarkupId), std::make_pair(kImageId, kImageName),
          std::make_pair(kEntityId, kScreenName), std::make_pair(kControlId, kControlId),
          std::make_pair(kHugeId, kHugeId)}) {
        // The comma goes before each member but the first, since JSON allows none after the last.
        // Ids and names pass through json(), without which their quotes and control characters
        // would break the scenario.
        members += std::string(members.empty() ? "" : ",") + R"({"id": )" + json(m.first) +
                   R"(, "name": )" + json(m.second) + R"(, "join_ms": 0, "mic_ms": )" +
                   (m.first == kHugeId ? "null" : "0") + "}";
    }
    const std::string scenario = R"({"join_delay_ms": 0, "members": [)" + members + "]}";
    std::string error;
    QVERIFY2(control::loadScenario(scenario, &error), error.c_str());

    // Collects the log lines as they are routed, apart from the pane widget, so the test can wait
    // for a line here and then check what the pane really shows.
    PaneCapture routed;
    lyn_howtodo window;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    e2e::ConsoleWindow session(&window, 60000);
    QVERIFY(session.initEngine());
    QVERIFY(session.joinRoom(QStringLiteral("badinput"), true));
    // The expected " user: " lines come from the level reports, so monitoring has to be on.
    window.findChild<Use_Audio *>("audio")->on_monitorAudioLevel(true);
    // Published once the panels listen, so that each publication is written.
    QVERIFY(session.waitFor([] { return control::members("badinput").size() >= 5; }));
    // The five scenario members are in the room by now, which matters because the calls below
    // publish on behalf of members named by id.
    const std::string room = "badinput";
    for (const std::string &id : {kMarkupId, kImageId, kControlId})
        QCOMPARE(control::memberPublishCamera(room, id), id + "#cam1");
    // With the three above this makes four cameras, the count awaited in the list further down.
    // The one screen comes from the member whose id is an entity.
    QCOMPARE(control::memberPublishCamera(room, kHugeId, 160, 120), kHugeId + "#cam1");
    QCOMPARE(control::memberPublishScreen(room, kEntityId), kEntityId + "#screen1");

    // Data only a real service sends, from an engine thread as it would come.
    auto *roomPanel = window.findChild<Use_Room *>("room");
    // The panel was looked up on the GUI thread; only the notifications run here. The thread is
    // joined right away, so the panel outlives it.
    std::thread engine([roomPanel] {
        roomPanel->onAppDataNotify("<b>key</b>",
                                   "<img src=\"file:///tmp/lyn-badinput-probe.png\">");
        roomPanel->onPublicData("x", 1, "&lt;<u>pub</u>");
        roomPanel->onStreamKeepAliveTimeoutNotify(kHugeId, kHugeId, 1, "d", 2);
    });
    engine.join();

    // Control characters of member-supplied text are shown escaped.
    auto line = [](const char *prefix, const std::string &rest) {
        // Only the text from members is escaped. The prefix is the program's own text and is
        // compared as written.
        return QString::fromUtf8(prefix) + escapeForDisplay(QString::fromStdString(rest));
    };
    // The beginnings of lines, in no required order. The " user: " entries stop after the dash
    // because the level that follows varies from report to report.
    const QStringList expected = {
        line("\"---- Video \" \" 摄像头发布：\" ", kMarkupId + "#cam1"),
        line("\"---- Video \" \" 摄像头发布：\" ", kImageId + "#cam1"),
        line("\"---- Video \" \" 摄像头发布：\" ", kControlId + "#cam1"),
        line("\"---- Video \" \" 摄像头发布：\" ", kHugeId + "#cam1"),
        line("\"---- Audio \" \" user: \" ", kMarkupId + " \" - \" "),
        line("\"---- Audio \" \" user: \" ", kEntityId + " \" - \" "),
        line("\"--- Room \" badinput \" 接收应用数据更新：key=\" ",
             "<b>key</b> \"  value=\" <img src=\"file:///tmp/lyn-badinput-probe.png\">"),
        line("\"--- Room \" badinput \" 接收到私人通道数据：\" 1 \" 用户：\" ", "&lt;<u>pub</u>"),
        line("\"--- Room \" badinput \" onStreamKeepAliveTimeoutNotify\" ", kHugeId),
    };
    // A line too long to lay out in good time is shown up to its first 8192
    // characters.
    auto shown = [](const QString &text) {
        // A text of 10000 characters, for example, is expected as its first 8192 followed by
        // "(1808 more characters)". The member with the 1 MB id takes this path.
        return text.size() <= 8192
                   ? text
                   : text.left(8192) +
                         QStringLiteral("\u2026 (%1 more characters)").arg(text.size() - 8192);
    };
    QPlainTextEdit *pane = session.pane();
    for (const QString &text : expected) {
        // Lines arrive at their own pace, so each gets up to a minute. Failure messages are cut to
        // 120 characters, or one could print a megabyte.
        QTRY_VERIFY2_WITH_TIMEOUT(!routed.startingWith(shown(text)).isEmpty(),
                                  qPrintable(text.left(120)), 60000);
        QVERIFY2(pane->toPlainText().contains(shown(text)), qPrintable(text.left(120)));
    }
    // Three signs of markup having been taken as such. toHtml() writes a literal < as &lt;, so ids
    // that are shown as text do not trip the two searches.
    QVERIFY(!holdsImage(pane->document()));
    QVERIFY(!pane->document()->toHtml().contains("<img"));
    QVERIFY(!pane->document()->toHtml().contains("<b>"));

    QListWidget *cameras = session.list("lst_video_remotePublishedCameras");
    // The lists fill separately from the log, so finding the lines above does not yet mean that
    // the cameras are listed.
    QTRY_VERIFY_WITH_TIMEOUT(cameras->count() == 4, 30000);
    const QStringList names = itemTexts(cameras);
    // The lists show member-supplied names escaped, as the pane does.
    for (const std::string &name : {kMarkupId, kImageName, kControlId, kHugeId})
        QVERIFY2(names.contains(escapeForDisplay(QString::fromStdString(name + " camera"))),
                 qPrintable(QString::fromStdString(name).left(80)));
    // The screen belongs to kEntityId but is listed under that member's name, kScreenName, whose
    // entities must stay as typed.
    QListWidget *screens = session.list("lst_screen_lst_remote");
    QTRY_VERIFY(itemTexts(screens).contains(
        escapeForDisplay(QString::fromStdString(kScreenName + " screen"))));

    // The event loop still turns: a timer fires and a click is handled, while
    // the level reports keep arriving.
    bool fired = false;
    // A timer of 0 ms fires only once control is back in the event loop, so it would stay silent
    // if laying out the long text kept the loop busy.
    QTimer::singleShot(0, [&fired] { fired = true; });
    QTRY_VERIFY_WITH_TIMEOUT(fired, 30000);
    QAbstractButton *mute = session.button("btn_audio_muteLocalSpeaker_un");
    mute->click();
    QTRY_VERIFY_WITH_TIMEOUT(session.room().speakerMuted, 30000);
    // The camera is picked by its full 1 MB id, which shows that the list keeps the whole id and
    // not a shortened one.
    QVERIFY(session.subscribeCamera(
        [](const QString &id) { return id == QString::fromStdString(kHugeId + "#cam1"); }));

    // The room is left before the engine is released, the reverse of the order in which they were
    // set up.
    QVERIFY(session.leaveRoom());
    QVERIFY(session.releaseEngine());
}

enum class FileKind { Fifo, Directory, Unreadable, Oversized, Device };
// Lets QVariant carry the enum, which a test data column needs. It has to stand before
// addColumn<FileKind>() is used.
Q_DECLARE_METATYPE(FileKind)

void TestBadInput::settingsFileNotPlain_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<FileKind>("kind");
    QTest::addColumn<QString>("why");

    // Both settings files go through all five kinds, which makes ten rows. The last column is the
    // reason the program has to give on stderr.
    for (const QString &file : {settingIniPath(), credentialsIniPath()}) {
        const QString name = QFileInfo(file).fileName();
        QTest::addRow("%s FIFO", qPrintable(name))
            << file << FileKind::Fifo << "not a regular file";
        QTest::addRow("%s directory", qPrintable(name))
            << file << FileKind::Directory << "not a regular file";
        QTest::addRow("%s device", qPrintable(name))
            << file << FileKind::Device << "not a regular file";
        QTest::addRow("%s unreadable", qPrintable(name))
            << file << FileKind::Unreadable << "Permission denied";
        QTest::addRow("%s oversized", qPrintable(name))
            << file << FileKind::Oversized << "larger than 1 MiB";
    }
}

// The profile is loaded in a child (this executable, started again), so a
// read that blocks shows as a timeout here instead of a hung suite.
void TestBadInput::settingsFileNotPlain()
{
    QFETCH(QString, file);
    QFETCH(FileKind, kind);
    QFETCH(QString, why);

    // Both files are removed, so the one created below is the only one there and the other cannot
    // supply values.
    removeSettingIni();
    removeCredentialsIni();
    const QByteArray path = QFile::encodeName(file);
    QStringList runAs;
    switch (kind) {
    case FileKind::Fifo:
        // Nobody writes to this FIFO, so an ordinary open for reading would wait for ever.
        QCOMPARE(mkfifo(path.constData(), 0644), 0);
        break;
    case FileKind::Directory:
        QVERIFY(QDir().mkdir(file));
        break;
    case FileKind::Device:
        // A link to a device that never ends. A read up to the end of the file would not finish.
        QVERIFY(QFile::link(QStringLiteral("/dev/zero"), file));
        break;
    case FileKind::Unreadable:
        // The content is valid on purpose: if the file were read after all, its site or key would
        // appear in the child's output.
        if (file == settingIniPath())
            writeSettingIni(QStringLiteral("[setting]\ninit_site=https://unread.example/\n"));
        else
            writeCredentialsIni(QStringLiteral("[fallback]\naccessKey=unread\n"));
        QCOMPARE(chmod(path.constData(), 0), 0);
        // Permissions do not hold for root: the child then runs as nobody.
        if (geteuid() == 0)
            runAs = QStringList{"--reuid=65534", "--regid=65534", "--clear-groups", "--"};
        break;
    case FileKind::Oversized:
        // The valid lines come first and 2 MiB of '#' follow, so a loader that read only the first
        // part and used it would be found out.
        if (file == settingIniPath())
            writeSettingIniRaw("[setting]\ninit_site=https://big.example/\n" +
                               QByteArray(2 << 20, '#'));
        else
            writeCredentialsIni("[fallback]\naccessKey=big\n" + QString(2 << 20, '#'));
        break;
    }

    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Tells main() in the child to load the profile and print it instead of running the tests.
    env.insert(QStringLiteral("LYN_BADINPUT_LOAD_PROFILE"), QStringLiteral("1"));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    child.setProcessEnvironment(env);
    if (runAs.isEmpty())
        child.start(QCoreApplication::applicationFilePath(), QStringList());
    else
        child.start(QStringLiteral("setpriv"),
                    runAs + QStringList{QCoreApplication::applicationFilePath()});
    // A child that blocks is killed after 30 s. The second wait below collects it, so its output
    // is complete and the file is no longer in use.
    const bool finished = child.waitForFinished(30000);
    if (!finished)
        child.kill();
    child.waitForFinished(10000);
    QFile::setPermissions(file, QFile::ReadOwner | QFile::WriteOwner);
    // Cleaned up before any check, since a failed check leaves the function at once and the next
    // row would find the file still there. rmdir() handles the directory and remove() the rest;
    // for the device it deletes the link, not its target.
    QDir().rmdir(file);
    QFile::remove(file);
    QVERIFY2(finished, "the profile did not load in 30 s");
    const QString out = QString::fromUtf8(child.readAllStandardOutput());
    const QStringList err =
        QString::fromUtf8(child.readAllStandardError()).split('\n', Qt::SkipEmptyParts);
    QCOMPARE(child.exitCode(), 0);
    // Treated as absent: the defaults hold.
    QCOMPARE(out, QStringLiteral("site=https://lyn.example.com/ key=\n"));
    // The file has to be named on exactly one line: silence would hide the problem, and repeats
    // would mean that it is reported more than once. Other lines on stderr are ignored.
    const QStringList told = err.filter(QFileInfo(file).fileName());
    QCOMPARE(told.size(), 1);
    QVERIFY2(told.first().contains(why), qPrintable(told.first()));
}

int main(int argc, char *argv[])
{
    // Runs before either QApplication is created, so the child and the tests start with the same
    // settings.
    initMainSettings();
    if (qEnvironmentVariableIsSet("LYN_BADINPUT_LOAD_PROFILE")) {
        QApplication app(argc, argv);
        CRoomProfile *profile = CRoomProfile::Instance();
        // The test compares this line character by character, so its format has to change in both
        // places together.
        std::printf("site=%s key=%s\n", qPrintable(profile->GetSiteUrl()),
                    qPrintable(profile->getAppKey()));
        // Leaves before Qt Test starts. Otherwise the child would run the whole suite and start
        // children of its own.
        return 0;
    }
    QApplication app(argc, argv);
    TestBadInput test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "tst_badinput.moc"
