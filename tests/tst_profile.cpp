/*
 * Tests how CRoomProfile turns INI files into getter values and engine options, and what its
 * setters write back. A typical test writes a setting file, sometimes a credentials file too,
 * loads a profile and compares the getters, the recorded option list and the stored keys with
 * expected values. The files and the recorded options are shared by the whole process, so init()
 * clears them before each test function and each data row. A test must therefore write its files
 * before it loads a profile. Data functions supply the rows that the test of the same name fetches
 * by column name.
 */
#include "control/standin_control.h"
#include "lyn_howtodo.h"
#include "profile_values.h"
#include "roomprofile.h"
#include "testsupport.h"

#include "lyn_engine.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSettings>
#include <QtTest>

#include <functional>
#include <map>

using namespace orvo::lyn;

using namespace profiletest;

class TestProfile : public QObject
{
    Q_OBJECT
public:
    // Started as the console starts.
    static void initMain() { initMainSettings(); }

private slots:
    void init();
    void cleanupTestCase();
    void load_data();
    void load();
    void routeParamsText_data();
    void routeParamsText();
    void freshUserIdEachLoad();
    void fallbackKeys_data();
    void fallbackKeys();
    void setters();
    void secretsNeverWritten();
    void errorInfo();
    void instanceLoadsOnce();
};

// QtTest runs this before every data row as well as every plain test, so no row can see the files
// or options left by the one before.
void TestProfile::init()
{
    removeSettingIni();
    removeCredentialsIni();
    standin::control::reset();
}

// init() clears only ahead of a test, so the files of the last test are removed here.
void TestProfile::cleanupTestCase()
{
    removeSettingIni();
    removeCredentialsIni();
}

// Options are "id=value" strings in the order the engine must receive them. The values map names
// the getters expected to differ from the defaults.
void TestProfile::load_data()
{
    QTest::addColumn<QString>("file"); // null: no setting.ini at all
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QVariantMap>("values");

    QTest::newRow("no file") << QString() << kBaseOptions << defaults();
    QTest::newRow("empty group") << ini("") << kBaseOptions << defaults();
    // A key that is present but empty gives the same result as a missing key.
    QTest::newRow("empty site") << ini("init_site=\n") << kBaseOptions << defaults();
    QTest::newRow("text keys")
        << ini("init_site=https://site.example.org/x\nrooturl=https://root.example.org/\n"
               "url=https://invite.example.org/j\nrtmp_site=rtmp://r.example.org/a\n"
               "hls_site=https://h.example.org/\nroomid=房间-1\nuserid=me\n"
               "default_mode=live\noutgoingAddress=sip:d@example.org\noutgoingUser=u1\n"
               "outgoingPass=pw\naudioCodec=opus\naudioDelayOffset=-40\n"
               "renderScalingType=2\nloglevel=9\nlogfile=/tmp/x\n")
        << kBaseOptions
        << withDefaults({{"site", "https://site.example.org/x"},
                         {"root", "https://root.example.org/"},
                         {"invite", "https://invite.example.org/j"},
                         {"rtmp", "rtmp://r.example.org/a"},
                         {"hls", "https://h.example.org/"},
                         {"roomid", QStringLiteral("房间-1")},
                         {"userid", "me"},
                         {"mode", "live"},
                         {"outAddress", "sip:d@example.org"},
                         {"outUser", "u1"},
                         {"outPass", "pw"},
                         {"audiocodec", "opus"},
                         {"delay", -40},
                         {"scaling", 2}});
    // QSettings reads an unquoted "a,b" as a string list, and toString() on a two-element list is
    // empty. The row holds only if the loader puts the text back together.
    QTest::newRow("comma kept in text")
        << ini("roomid=a,b\n") << kBaseOptions << withDefaults({{"roomid", "a,b"}});
    // With no url key the invite address is rooturl plus "jroom". The "text keys" row shows that
    // an explicit url takes precedence over this.
    QTest::newRow("invite from root url")
        << ini("rooturl=https://root.example.org/\n") << kBaseOptions
        << withDefaults({{"root", "https://root.example.org/"},
                         {"invite", "https://root.example.org/jroom"}});
    QTest::newRow("capability full")
        << ini("videoWidth=1920\nvideoHeight=1080\nvideoFrameRate=30\n")
        << QStringList{"1=1920x1080@30", "3=0", "6=0"} << defaults();
    // Width and height are enough to replace the default capability, and the missing frame rate is
    // then sent as 0, not as the default 20.
    QTest::newRow("capability without frame rate")
        << ini("videoWidth=1280\nvideoHeight=720\n") << QStringList{"1=1280x720@0", "3=0", "6=0"}
        << defaults();
    // Without a height the whole capability stays at its default, so the frame rate of 30 is
    // ignored as well.
    QTest::newRow("capability width only")
        << ini("videoWidth=1280\nvideoFrameRate=30\n") << kBaseOptions << defaults();
    // The order sent follows neither the file nor the option numbers: subscribeQuality=2 goes out
    // first as "4=2", then publishedQuality=4 as "2=4".
    QTest::newRow("qualities in key order")
        << ini("publishedQuality=4\nsubscribeQuality=2\n")
        << QStringList{"1=640x480@20", "4=2", "2=4", "3=0", "6=0"} << defaults();
    // Only a positive quality is sent; for 0 and -1 neither option 4 nor option 2 appears.
    QTest::newRow("qualities zero or negative")
        << ini("subscribeQuality=0\npublishedQuality=-1\n") << kBaseOptions << defaults();
    QTest::newRow("ratio and codec")
        << ini("videoRation=1\nvideoCodec=2\n") << QStringList{"1=640x480@20", "3=1", "6=2"}
        << withDefaults({{"ratio", 1}, {"codec", 2}});
    // Publish option 2 adds "5=true" after the other options.
    QTest::newRow("publish svc") << ini("publishOption=2\n")
                                 << QStringList{"1=640x480@20", "3=0", "6=0", "5=true"}
                                 << withDefaults({{"pubtype", 2}});
    // Publish option 1 is visible through the getter only: loading sends no "5=false", unlike the
    // setter, which does.
    QTest::newRow("publish two codecs")
        << ini("publishOption=1\n") << kBaseOptions << withDefaults({{"pubtype", 1}});
    // Fixes the full sending order 1, 4, 2, 3, 6, 5 with every optional entry present.
    QTest::newRow("every option")
        << ini("videoWidth=320\nvideoHeight=240\nvideoFrameRate=15\nsubscribeQuality=1\n"
               "publishedQuality=2\nvideoRation=2\nvideoCodec=1\npublishOption=2\n")
        << QStringList{"1=320x240@15", "4=1", "2=2", "3=2", "6=1", "5=true"}
        << withDefaults({{"ratio", 2}, {"codec", 1}, {"pubtype", 2}});
    // Numbers must be whole decimal integers. "12x", "0x4" and "1.5" are rejected outright instead
    // of being cut to 12, 0 or 1, and the defaults remain.
    QTest::newRow("bad numbers")
        << ini("videoWidth=wide\nvideoHeight=12x\nsubscribeQuality=high\npublishedQuality=0x4\n"
               "videoRation=1.5\nvideoCodec=\naudioDelayOffset=ten\nmediausedtls=yes\n")
        << kBaseOptions << defaults();
    // Flags are read as numbers, so the word "true" leaves them off, although QVariant::toBool()
    // would accept it.
    QTest::newRow("textual true is off")
        << ini("mediausedtls=true\naudioAecDAEcho=true\naudioNoiseSuppression=TRUE\n")
        << kBaseOptions << defaults();
    // Any non-zero integer turns a flag on, here 1, 2 and -1; the filter set to 0 keeps its
    // default.
    QTest::newRow("numeric flags")
        << ini("mediausedtls=1\naudioAecDAEcho=1\naudioNoiseSuppression=2\n"
               "audioAutoGainControl=-1\naudioHighpassFilter=0\n")
        << kBaseOptions
        << withDefaults({{"dtls", true}, {"aec", true}, {"ns", true}, {"agc", true}});
    // The renderer name is matched without regard to case; another name such as d3d leaves the
    // default.
    QTest::newRow("gdi upper case")
        << ini("videorender=GDI\n") << kBaseOptions << withDefaults({{"gdi", true}});
    QTest::newRow("gdi mixed case")
        << ini("videorender=gDi\n") << kBaseOptions << withDefaults({{"gdi", true}});
    QTest::newRow("other renderer") << ini("videorender=d3d\n") << kBaseOptions << defaults();
    QTest::newRow("route params") << ini("mcuParamsipTag=a\nmcuParamsidcCode=b\n") << kBaseOptions
                                  << withDefaults(
                                         {{"route", "{\"ip_tag\":\"a\",\"idc_code\":\"b\"}"}});
    // A value cannot end its JSON string and add members of its own.
    QTest::newRow("route params escaped")
        << ini("mcuParamsipTag=\"a\\\",\\\"x\\\":\\\"1\"\nmcuParamsidcCode=\"c\\\\d\"\n")
        << kBaseOptions
        << withDefaults(
               {{"route", "{\"ip_tag\":\"a\\\",\\\"x\\\":\\\"1\",\"idc_code\":\"c\\\\d\"}"}});
    QTest::newRow("keys from file") << ini("accessKey=ak-file\nsecretKey=sk-file\n") << kBaseOptions
                                    << withDefaults({{"appkey", "ak-file"}, {"secret", "sk-file"}});
}

void TestProfile::load()
{
    QFETCH(QString, file);
    QFETCH(QStringList, options);
    QFETCH(QVariantMap, values);

    if (!file.isNull())
        writeSettingIni(file);

    // Loading must succeed for the "no file" row too, so a missing setting.ini is not an error.
    CRoomProfile profile;
    QVERIFY(profile.loadProfileFile());

    // The whole list is compared, so an extra, missing or reordered option fails the row.
    QCOMPARE(recordedOptions(), options);
    const QString wrong = differences(profile, values);
    QVERIFY2(wrong.isEmpty(), qPrintable(wrong));
    // When the row expects no fixed user id, the profile must have generated one in UUID form.
    if (!values.contains("userid"))
        QVERIFY2(kUuid.match(profile.GetUserID()).hasMatch(), qPrintable(profile.GetUserID()));
}

// The route parameters are one compact JSON object, ip_tag first, whatever
// the two values hold: the exact text, and the same two values read back.
void TestProfile::routeParamsText_data()
{
    QTest::addColumn<QString>("ipTag");
    QTest::addColumn<QString>("idcCode");
    QTest::addColumn<QByteArray>("text"); // UTF-8

    QTest::newRow("both empty") << ""
                                << "" << QByteArray(R"({"ip_tag":"","idc_code":""})");
    QTest::newRow("plain") << "a"
                           << "b" << QByteArray(R"({"ip_tag":"a","idc_code":"b"})");
    // Unescaped, the first value would close its string and add a member x. In the second, c\d\"
    // becomes c\\d\\\" because each backslash is doubled and the quote gains its own backslash.
    QTest::newRow("quotes and backslashes")
        << R"(a","x":"1)"
        << R"(c\d\")" << QByteArray(R"({"ip_tag":"a\",\"x\":\"1","idc_code":"c\\d\\\""})");
    QTest::newRow("control characters")
        << QStringLiteral("l1\nl2\tl3\r") << QStringLiteral("\x01\x1f\b\f")
        << QByteArray(R"({"ip_tag":"l1\nl2\tl3\r","idc_code":"\u0001\u001f\b\f"})");
    QTest::newRow("non-ASCII")
        << QString::fromUtf8("机房 é") << QString::fromUtf8("\u2028\u202e✓")
        << QByteArray("{\"ip_tag\":\"\xe6\x9c\xba\xe6\x88\xbf \xc3\xa9\",\"idc_code\":\""
                      "\xe2\x80\xa8\xe2\x80\xae\xe2\x9c\x93\"}");
    // JSON permits escaping the slash but does not require it; both the slash and 0x7f must pass
    // through unchanged.
    QTest::newRow("slash and DEL") << "</a>" << QStringLiteral("\x7f")
                                   << QByteArray("{\"ip_tag\":\"</a>\",\"idc_code\":\"\x7f\"}");
}

void TestProfile::routeParamsText()
{
    QFETCH(QString, ipTag);
    QFETCH(QString, idcCode);
    QFETCH(QByteArray, text);
    {
        // Written as the toolkit writes them, so that any character reaches the profile.
        QSettings file(settingIniPath(), QSettings::IniFormat);
        // The QSettings object is destroyed at the end of this block, which writes the values to
        // disk before the profile loads.
        file.setValue("setting/mcuParamsipTag", ipTag);
        file.setValue("setting/mcuParamsidcCode", idcCode);
    }
    CRoomProfile profile;
    QVERIFY(profile.loadProfileFile());
    QCOMPARE(profile.GetRouteParams().toUtf8(), text);
    QJsonParseError error;
    // Parsing the expected text is enough, since a mismatch in the comparison above would already
    // have ended the test.
    const QJsonDocument parsed = QJsonDocument::fromJson(text, &error);
    QCOMPARE(error.error, QJsonParseError::NoError);
    // Exactly two members shows that no value broke out of its string to form a third.
    QCOMPARE(parsed.object().size(), 2);
    QCOMPARE(parsed.object().value("ip_tag").toString(), ipTag);
    QCOMPARE(parsed.object().value("idc_code").toString(), idcCode);
}

// With no setting file, two loads in one process must still give different ids.
void TestProfile::freshUserIdEachLoad()
{
    CRoomProfile first;
    first.loadProfileFile();
    CRoomProfile second;
    second.loadProfileFile();
    QVERIFY(kUuid.match(first.GetUserID()).hasMatch());
    QVERIFY(first.GetUserID() != second.GetUserID());
    // Not written back.
    QVERIFY(!QFile::exists(settingIniPath()));
}

void TestProfile::fallbackKeys_data()
{
    QTest::addColumn<QString>("setting");
    QTest::addColumn<QString>("credentials"); // null: no file
    QTest::addColumn<QString>("appKey");
    QTest::addColumn<QString>("secretKey");

    const QString both = QStringLiteral("[fallback]\naccessKey=ak-fb\nsecretKey=sk-fb\n");
    QTest::newRow("nothing anywhere") << QString() << QString() << ""
                                      << "";
    QTest::newRow("fallback only") << QString() << both << "ak-fb"
                                   << "sk-fb";
    // An empty key counts as missing, so it does not block the fallback.
    QTest::newRow("empty file keys use fallback")
        << ini("accessKey=\nsecretKey=\n") << both << "ak-fb"
        << "sk-fb";
    QTest::newRow("file keys win")
        << ini("accessKey=ak-file\nsecretKey=sk-file\n") << both << "ak-file"
        << "sk-file";
    // The two keys are looked up separately, so a pair may come from both files: the access key
    // from the fallback, the secret key from setting.ini.
    QTest::newRow("each key on its own") << ini("secretKey=sk-file\n") << both << "ak-fb"
                                         << "sk-file";
    QTest::newRow("fallback file without keys")
        << QString() << QStringLiteral("[fallback]\nother=1\n") << ""
        << "";
    // Keys are taken from the [fallback] group only; the same names at the top level are ignored.
    QTest::newRow("keys outside the group")
        << QString() << QStringLiteral("accessKey=ak-x\nsecretKey=sk-x\n") << ""
        << "";
    QTest::newRow("fallback access key only")
        << QString() << QStringLiteral("[fallback]\naccessKey=ak-fb\n") << "ak-fb"
        << "";
}

void TestProfile::fallbackKeys()
{
    QFETCH(QString, setting);
    QFETCH(QString, credentials);
    QFETCH(QString, appKey);
    QFETCH(QString, secretKey);

    // A null string means the file must not exist, which differs from a file with empty content.
    if (!setting.isNull())
        writeSettingIni(setting);
    if (!credentials.isNull())
        writeCredentialsIni(credentials);

    CRoomProfile profile;
    profile.loadProfileFile();
    QCOMPARE(profile.getAppKey(), appKey);
    QCOMPARE(profile.getSecretKey(), secretKey);
}

void TestProfile::setters()
{
    writeSettingIni(ini("roomid=r1\nvideoRation=0\n"));
    CRoomProfile profile;
    profile.loadProfileFile();
    // Drops the options sent by the load, so that the list checked below holds only what the
    // setters send.
    standin::control::reset();
    // Opens the file anew for each check, so the value seen is the one stored at that moment.
    auto fileValue = [](const char *key) {
        return QSettings(settingIniPath(), QSettings::IniFormat).value(key);
    };

    // A setter returns true only when the value changes. The file loaded ratio 0, which is
    // ratio_4_3, so the first call is refused and the second stores 1.
    QVERIFY(!profile.SetVideoRatio(ratio_4_3));
    QVERIFY(profile.SetVideoRatio(ratio_16_9));
    QCOMPARE(profile.GetVideoRatio(), ratio_16_9);
    QCOMPARE(fileValue("setting/videoRation").toInt(), 1);

    QVERIFY(profile.SetVideoCodec(codec_h264));
    QVERIFY(!profile.SetVideoCodec(codec_h264));
    QCOMPARE(fileValue("setting/videoCodec").toInt(), 1);

    QVERIFY(profile.SetVideoPubType(vp_3_svc));
    QVERIFY(profile.SetVideoPubType(vp_2_codec));
    QCOMPARE(fileValue("setting/publishOption").toInt(), 1);

    // Data over TCP reaches the engine as option 8 but is not stored in the file.
    QVERIFY(profile.SetDataTcp(true));
    QVERIFY(!profile.SetDataTcp(true));
    QVERIFY(!fileValue("setting/datatcp").isValid());

    // One entry for each accepted change, in call order; the refused repeats add nothing. The size
    // check at the end of the test relies on these five.
    QCOMPARE(recordedOptions(), (QStringList{"3=1", "6=1", "5=true", "5=false", "8=true"}));

    // The flag has to be stored as "1" or "0", because the loader would read a stored "true" as
    // off.
    QVERIFY(profile.SetDtls(true));
    QCOMPARE(fileValue("setting/mediausedtls").toString(), QStringLiteral("1"));
    QVERIFY(profile.SetDtls(false));
    QCOMPARE(fileValue("setting/mediausedtls").toString(), QStringLiteral("0"));
    QVERIFY(profile.SetRenderType(IVideoRenderView::Scale_Aspect_Fit));
    QVERIFY(!profile.SetRenderType(IVideoRenderView::Scale_Aspect_Fit));
    QCOMPARE(fileValue("setting/renderScalingType").toInt(), 2);

    profile.SetRoomID("r1");
    profile.SetRoomID(QStringLiteral("房间2"));
    QCOMPARE(profile.GetRoomID(), QStringLiteral("房间2"));
    QSettings utf8(settingIniPath(), QSettings::IniFormat);
    // The codec has to be set before the first read. Room ids are stored as UTF-8, and QSettings
    // would otherwise decode the bytes as Latin-1.
    utf8.setIniCodec("UTF-8");
    QCOMPARE(utf8.value("setting/roomid").toString(), QStringLiteral("房间2"));
    profile.SetOutgoingAddress("sip:x@example.org");
    profile.SetOutgoingUser("ux");
    QCOMPARE(fileValue("setting/outgoingAddress").toString(), QStringLiteral("sip:x@example.org"));
    QCOMPARE(fileValue("setting/outgoingUser").toString(), QStringLiteral("ux"));

    // A new user id lives in memory only and leaves no key in the file.
    profile.SetUserID("u-new");
    QCOMPARE(profile.GetUserID(), QStringLiteral("u-new"));
    QVERIFY(!fileValue("setting/userid").isValid());

    QVERIFY(profile.SetAutoAudio(true));
    QVERIFY(!profile.SetAutoAudio(true));
    QVERIFY(profile.SetAutoVideo(true));
    QVERIFY(profile.SetLivecast(true));
    profile.SetMainBroadcaster(false);
    profile.SetLivecastVideoLayout(vl_manual);
    profile.SetPubMixerVideo(true);
    QVERIFY(profile.IsAutoAudio() && profile.IsAutoVideo() && profile.HasLivecast());
    QVERIFY(!profile.IsMainBroadcaster());
    QCOMPARE(profile.GetLivecastVideoLayout(), vl_manual);
    QVERIFY(profile.IsPubMixerVideo());
    // Only the setters above that set options may have reached the engine.
    QCOMPARE(recordedOptions().size(), 5);
}

void TestProfile::secretsNeverWritten()
{
    writeSettingIni(ini("roomid=r1\n"));
    writeCredentialsIni(
        QStringLiteral("[fallback]\naccessKey=AKq7Zfallback\nsecretKey=SKw3Xfallback\n"));
    CRoomProfile profile;
    profile.loadProfileFile();
    profile.SetOutgoingPass(QStringLiteral("PWsentinel93"));
    QCOMPARE(profile.GetOutgoingPass(), QStringLiteral("PWsentinel93"));
    // These calls make the profile write the file while it holds the password and both fallback
    // keys, which gives them a chance to leak into it.
    profile.SetRoomID("r2");
    profile.SetVideoRatio(ratio_cif);
    profile.SetDtls(true);
    profile.writeSetting("setting/extra", 5);

    // Reads the raw bytes instead of going through QSettings. The profile is still alive, so its
    // changes must already have reached the disk.
    QFile file(settingIniPath());
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray content = file.readAll();
    // Shows that the file really was written; an empty file would pass the checks below without
    // proving anything.
    QVERIFY(content.contains("roomid=r2"));
    // Key names are searched for along with the values, so even an entry with an empty value
    // fails.
    for (const char *secret : {"PWsentinel93", "AKq7Zfallback", "SKw3Xfallback", "outgoingPass",
                               "accessKey", "secretKey"})
        QVERIFY2(!content.contains(secret), secret);
}

void TestProfile::errorInfo()
{
    CRoomProfile profile;
    const Result code = 2001;
    const QString text = QString::fromStdString(ILYNEngine::getErrorMessage(code));
    // An empty message would let the comparison below pass without showing that the engine's text
    // is included.
    QVERIFY(!text.isEmpty());
    QCOMPARE(profile.getErrorInfo(QStringLiteral("加入房间"), code),
             QStringLiteral("加入房间 code: 2001 message: ") + text);
    QCOMPARE(profile.getErrorInfo(QStringLiteral("x"), -7),
             QStringLiteral("x code: -7 message: ") +
                 QString::fromStdString(ILYNEngine::getErrorMessage(-7)));
}

// Relies on the first Instance() call of the process coming after the file is written. A test that
// used the singleton earlier would fix its values and break the checks here.
void TestProfile::instanceLoadsOnce()
{
    writeSettingIni(ini("roomid=first\nvideoCodec=3\n"));
    CRoomProfile *profile = CRoomProfile::Instance();
    QCOMPARE(profile->GetRoomID(), QStringLiteral("first"));
    QCOMPARE(recordedOptions(), (QStringList{"1=640x480@20", "3=0", "6=3"}));

    // The file changes and the recorded options are cleared, so a second load would show up as a
    // new room id or a non-empty list.
    writeSettingIni(ini("roomid=second\n"));
    standin::control::reset();
    QCOMPARE(CRoomProfile::Instance(), profile);
    QCOMPARE(profile->GetRoomID(), QStringLiteral("first"));
    QVERIFY(recordedOptions().isEmpty());
}

// QTEST_MAIN calls the static initMain() before it creates the application object. The moc include
// is needed because a Q_OBJECT class is defined in this source file.
QTEST_MAIN(TestProfile)
#include "tst_profile.moc"
