/*
 * Keeps the console's settings in one object. The first Instance() call reads two INI files beside
 * the executable, fills the members and passes media defaults to the engine. Reading goes through
 * CheckedIni, which parses a bounded private copy, and through helpers that turn absent or
 * unusable values into empty text, 0 or off. Setters update the member and, depending on the
 * setting, also the engine, the file or both.
 */
#include "roomprofile.h"

#include "lyn_engine.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSettings>
#include <QTemporaryDir>
#include <QUuid>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace orvo::lyn;

namespace {

CRoomProfile *g_instance = nullptr;

const char kDefaultSite[] = "https://lyn.example.com/";

// Needs the application object: without it applicationDirPath() is empty and the path comes out as
// /setting.ini.
QString settingPath()
{
    return QCoreApplication::applicationDirPath() + QStringLiteral("/setting.ini");
}

QString credentialsPath()
{
    return QCoreApplication::applicationDirPath() + QStringLiteral("/lyn_credentials.ini");
}

// The INI format splits an unquoted value at commas; the text is taken whole.
QString readText(const QSettings &settings, const QString &key)
{
    // The text a,b arrives as a list of two and is joined again; an absent key gives empty text.
    const QVariant value = settings.value(key);
    if (value.type() == QVariant::StringList)
        return value.toStringList().join(QLatin1Char(','));
    return value.toString();
}

// Text that is not a decimal number reads as 0.
int readInt(const QSettings &settings, const QString &key)
{
    // An absent key or a number too large for int also gives 0, indistinguishable from a stored 0.
    return readText(settings, key).toInt();
}

// A size or rate below zero is no size at all: it reads as absent.
uint32 readSize(const QSettings &settings, const QString &key)
{
    const int value = readInt(settings, key);
    return value > 0 ? static_cast<uint32>(value) : 0;
}

// A number outside the enumeration cannot be held by it (reading such an
// enumeration is undefined), so it reads as absent.
template <typename E> E readChoice(const QSettings &settings, const QString &key, int last)
{
    // The bound is inclusive: with last as 2, a stored 2 is kept, while 3 and -1 become 0.
    const int value = readInt(settings, key);
    return static_cast<E>(value >= 0 && value <= last ? value : 0);
}

// A textual "true" is not a number, so it reads as off.
bool readFlag(const QSettings &settings, const QString &key)
{
    return readInt(settings, key) != 0;
}

// A value as one JSON string, quotes included, written by Qt's JSON writer so
// that no value can end it and add members of its own. The members are put
// together by hand: a JSON object of Qt's would sort them, and ip_tag comes
// first.
QString jsonString(const QString &value)
{
    // Compact output has no white space, so one byte off each end removes just the brackets: ["x"]
    // is 5 bytes, and mid(1, 3) leaves "x".
    const QByteArray array = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    return QString::fromUtf8(array.mid(1, array.size() - 2));
}

// Far beyond any real settings file; a bigger one is not read at all.
const qint64 kMaxSettingsFile = 1 << 20;

void reportIgnored(const QString &path, const char *why)
{
    std::fprintf(stderr, "lyn_howtodo: %s ignored: %s\n", QFile::encodeName(path).constData(), why);
}

// The bytes of `path` if it is a regular file within the bound; a missing
// file is quietly absent, anything else is absent with one line on stderr.
// Opened without blocking, so a FIFO or a device cannot stop the GUI thread.
QByteArray readSettingsFile(const QString &path)
{
    const int fd =
        ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        if (errno != ENOENT)
            reportIgnored(path, std::strerror(errno));
        return QByteArray();
    }
    QByteArray bytes;
    struct stat st;
    // Asks the open descriptor, not the path, so the file checked is the file read even if the
    // name is replaced.
    if (::fstat(fd, &st) != 0) {
        reportIgnored(path, std::strerror(errno));
    } else if (!S_ISREG(st.st_mode)) {
        reportIgnored(path, "not a regular file");
    } else if (st.st_size > kMaxSettingsFile) {
        reportIgnored(path, "larger than 1 MiB");
    } else {
        // One byte more than the bound tells a file that grew meanwhile.
        bytes.resize(int(kMaxSettingsFile) + 1);
        qint64 got = 0;
        bool failed = false;
        // A read may deliver less than asked, so it repeats until end of file or a full buffer.
        // The buffer holds 1048577 bytes: a file that grew past 1048576 fills the last one and is
        // refused below.
        while (got < bytes.size()) {
            const ssize_t n = ::read(fd, bytes.data() + got, size_t(bytes.size() - got));
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                reportIgnored(path, std::strerror(errno));
                failed = true;
                break;
            }
            if (n == 0)
                break;
            got += n;
        }
        if (!failed && got > kMaxSettingsFile) {
            reportIgnored(path, "larger than 1 MiB");
            failed = true;
        }
        // A failure returns nothing, not even the part that was read before it.
        bytes.resize(failed ? 0 : int(got));
    }
    ::close(fd);
    return bytes;
}

// The INI reader of QSettings, kept for its exact reading rules, on a
// private copy of what readSettingsFile accepted, never on the file itself.
class CheckedIni
{
public:
    // If the file is absent or refused, no copy is written; QSettings then finds no keys and the
    // helpers give their absent values.
    explicit CheckedIni(const QString &path)
    {
        const QString copy = dir_.path() + QStringLiteral("/copy.ini");
        const QByteArray bytes = readSettingsFile(path);
        if (dir_.isValid() && !bytes.isEmpty()) {
            // This inner scope closes the copy, and so flushes it, before QSettings opens it.
            QFile out(copy);
            if (out.open(QIODevice::WriteOnly))
                out.write(bytes);
        }
        settings_ = std::make_unique<QSettings>(copy, QSettings::IniFormat);
        // Has to precede the first read of a value, or non-ASCII text could be decoded with
        // another codec.
        settings_->setIniCodec("UTF-8");
    }
    const QSettings &settings() const { return *settings_; }

private:
    // Declared before settings_ and so destroyed after it: the QSettings object is gone before its
    // folder is removed.
    QTemporaryDir dir_;
    std::unique_ptr<QSettings> settings_;
};

// T is deduced from the argument, so the caller's type decides what the pointer leads to: int for
// the quality options, bool for the svc option.
template <typename T> void setEngineOption(EngineOption option, T value)
{
    ILYNEngine::Instance()->setOption(option, &value);
}

} // namespace

CRoomProfile *CRoomProfile::Instance()
{
    if (!g_instance) {
        // The pointer is set before loading, so an Instance() call made during the load would get
        // the object being filled, not start a second load.
        g_instance = new CRoomProfile;
        g_instance->loadProfileFile();
    }
    return g_instance;
}

CRoomProfile::CRoomProfile() = default;

bool CRoomProfile::loadProfileFile()
{
    const CheckedIni file(settingPath());
    const QSettings &settings = file.settings();

    m_accessKey = readText(settings, QStringLiteral("setting/accessKey"));
    m_secretKey = readText(settings, QStringLiteral("setting/secretKey"));
    m_siteurl = readText(settings, QStringLiteral("setting/init_site"));
    if (m_siteurl.isEmpty())
        m_siteurl = QString::fromUtf8(kDefaultSite);
    m_rooturl = readText(settings, QStringLiteral("setting/rooturl"));
    m_inviteurl = readText(settings, QStringLiteral("setting/url"));
    m_dtlsflag = readFlag(settings, QStringLiteral("setting/mediausedtls"));
    m_roommode = readText(settings, QStringLiteral("setting/default_mode"));
    m_roomid = readText(settings, QStringLiteral("setting/roomid"));
    m_userid = readText(settings, QStringLiteral("setting/userid"));
    // A missing user id becomes a random UUID without braces; it is not saved, so the next run
    // gets another.
    if (m_userid.isEmpty())
        m_userid = QUuid::createUuid().toString().remove(QLatin1Char('{')).remove(QLatin1Char('}'));
    m_outgoingAddress = readText(settings, QStringLiteral("setting/outgoingAddress"));
    m_outgoingUser = readText(settings, QStringLiteral("setting/outgoingUser"));
    m_outgoingPass = readText(settings, QStringLiteral("setting/outgoingPass"));

    CameraCapability capability;
    capability.width = readSize(settings, QStringLiteral("setting/videoWidth"));
    capability.height = readSize(settings, QStringLiteral("setting/videoHeight"));
    capability.maxFPS = readSize(settings, QStringLiteral("setting/videoFrameRate"));
    // A rejected capability is replaced whole, after a reset, so a width from the file is not
    // paired with a default height.
    if (!capability.isValid()) {
        capability = CameraCapability();
        capability.width = 640;
        capability.height = 480;
        capability.maxFPS = 20;
    }
    setEngineOption(eo_camera_capability_default, capability);

    const int subscribeQuality = readInt(settings, QStringLiteral("setting/subscribeQuality"));
    // With the key absent the option is not sent and the engine keeps its own value; the ratio and
    // codec below are sent in any case.
    if (subscribeQuality > 0)
        setEngineOption(eo_video_quality_subscribe_default, subscribeQuality);
    const int publishedQuality = readInt(settings, QStringLiteral("setting/publishedQuality"));
    if (publishedQuality > 0)
        setEngineOption(eo_video_quality_publish_default, publishedQuality);
    m_video_ratio =
        readChoice<VideoRatio>(settings, QStringLiteral("setting/videoRation"), ratio_cif);
    setEngineOption(eo_video_ration_default, m_video_ratio);
    m_video_codec =
        readChoice<VideoCodec>(settings, QStringLiteral("setting/videoCodec"), codec_i420);
    setEngineOption(eo_video_codec_priority, m_video_codec);
    m_audio_codec = readText(settings, QStringLiteral("setting/audioCodec")).toUtf8().toStdString();
    m_video_pubtype =
        readChoice<VideoPubType>(settings, QStringLiteral("setting/publishOption"), vp_3_svc);
    // Other types leave the engine's option alone here, whereas SetVideoPubType sends false for
    // them.
    if (m_video_pubtype == vp_3_svc)
        setEngineOption(eo_video_publish_svc_default, true);
    // 0, the value of an absent key, is kept as read although no scaling type has it.
    m_render_scaling_type = readChoice<IVideoRenderView::ScalingType>(
        settings, QStringLiteral("setting/renderScalingType"), IVideoRenderView::Scale_Aspect_Full);
    m_rtmpurl = readText(settings, QStringLiteral("setting/rtmp_site"));
    m_hlsurl = readText(settings, QStringLiteral("setting/hls_site"));
    if (readText(settings, QStringLiteral("setting/videorender")).toLower() ==
        QStringLiteral("gdi"))
        m_usedGDIRender = true;
    m_audioDelayOffset = readInt(settings, QStringLiteral("setting/audioDelayOffset"));
    m_audio_aec_DAEcho = readFlag(settings, QStringLiteral("setting/audioAecDAEcho"));
    m_audio_noiseSuppression = readFlag(settings, QStringLiteral("setting/audioNoiseSuppression"));
    m_audio_autoGainControl = readFlag(settings, QStringLiteral("setting/audioAutoGainControl"));
    m_audio_highpassFilter = readFlag(settings, QStringLiteral("setting/audioHighpassFilter"));
    const QString ipTag = readText(settings, QStringLiteral("setting/mcuParamsipTag"));
    const QString idcCode = readText(settings, QStringLiteral("setting/mcuParamsidcCode"));
    // Tags a and b give {"ip_tag":"a","idc_code":"b"}; an absent key leaves its member present
    // with an empty string.
    m_route_params = QStringLiteral("{\"ip_tag\":") + jsonString(ipTag) +
                     QStringLiteral(",\"idc_code\":") + jsonString(idcCode) + QLatin1Char('}');

    // A second file, read the same way; getAppKey and getSecretKey use its values where the
    // settings file has none.
    const CheckedIni credentialsFile(credentialsPath());
    const QSettings &credentials = credentialsFile.settings();
    m_fallbackAccessKey = readText(credentials, QStringLiteral("fallback/accessKey"));
    m_fallbackSecretKey = readText(credentials, QStringLiteral("fallback/secretKey"));
    return true;
}

QString CRoomProfile::getAppKey()
{
    return m_accessKey.isEmpty() ? m_fallbackAccessKey : m_accessKey;
}

QString CRoomProfile::getSecretKey()
{
    return m_secretKey.isEmpty() ? m_fallbackSecretKey : m_secretKey;
}

const QString &CRoomProfile::GetInviteUrl()
{
    // Built once and then kept, so a later change of m_rooturl has no effect. No slash is added:
    // host/ gives host/jroom, but host gives hostjroom.
    if (m_inviteurl.isEmpty())
        m_inviteurl = m_rooturl + QStringLiteral("jroom");
    return m_inviteurl;
}

QString CRoomProfile::getErrorInfo(const QString &msg, Result ret)
{
    return msg + QStringLiteral(" code: ") + QString::number(ret) + QStringLiteral(" message: ") +
           QString::fromStdString(ILYNEngine::getErrorMessage(ret));
}

QString CRoomProfile::GetLogo() const
{
    if (QFile::exists(QStringLiteral("./logo.png")))
        return QStringLiteral("./logo.png");
    return QStringLiteral(":/pemble/Resources/image/logo.png");
}

QImage CRoomProfile::GetTitleBarLogo() const
{
    QImage image(QStringLiteral("./logoinside.png"));
    // The override is decoded at once, so a file that exists but is no readable image also falls
    // back to the built-in one.
    if (image.isNull())
        image = QImage(QStringLiteral(":/pemble/Resources/image/logoinside.png"));
    return image;
}

QIcon CRoomProfile::GetAppIcon() const
{
    if (QFile::exists(QStringLiteral("./app_icon.ico")))
        return QIcon(QStringLiteral("./app_icon.ico"));
    return QIcon(QStringLiteral(":/pemble/Resources/image/app_icon.ico"));
}

void CRoomProfile::writeSetting(const QString &key, const QVariant &value)
{
    // Writing into a FIFO or a device would block as reading would.
    struct stat st;
    // A missing file passes, and QSettings creates it. After a refusal the setters still update
    // their member, so the value holds for this run.
    if (::stat(QFile::encodeName(settingPath()).constData(), &st) == 0 && !S_ISREG(st.st_mode)) {
        reportIgnored(settingPath(), "not a regular file");
        return;
    }
    // Works on the real file, not a CheckedIni copy, with the codec the reader uses; the
    // destructor writes out what is still pending when the function ends.
    QSettings settings(settingPath(), QSettings::IniFormat);
    settings.setIniCodec("UTF-8");
    settings.setValue(key, value);
}

void CRoomProfile::SetRoomID(const QString &roomid)
{
    if (m_roomid == roomid)
        return;
    writeSetting(QStringLiteral("setting/roomid"), roomid);
    m_roomid = roomid;
}

void CRoomProfile::SetUserID(const QString &userid)
{
    if (m_userid == userid)
        return;
    // Not saved, unlike the room id: the next run starts from the file or a new UUID.
    m_userid = userid;
}

void CRoomProfile::SetOutgoingAddress(const QString &address)
{
    if (m_outgoingAddress == address)
        return;
    writeSetting(QStringLiteral("setting/outgoingAddress"), address);
    m_outgoingAddress = address;
}

void CRoomProfile::SetOutgoingUser(const QString &user)
{
    if (m_outgoingUser == user)
        return;
    writeSetting(QStringLiteral("setting/outgoingUser"), user);
    m_outgoingUser = user;
}

void CRoomProfile::SetOutgoingPass(const QString &pass)
{
    // Kept in memory only: the password is never written to the file.
    if (m_outgoingPass == pass)
        return;
    m_outgoingPass = pass;
}

// The result tells whether the value changed, not whether saving worked; an equal value touches
// neither engine nor file.
bool CRoomProfile::SetVideoRatio(VideoRatio ratio)
{
    if (m_video_ratio == ratio)
        return false;
    setEngineOption(eo_video_ration_default, ratio);
    writeSetting(QStringLiteral("setting/videoRation"), static_cast<int>(ratio));
    m_video_ratio = ratio;
    return true;
}

bool CRoomProfile::SetVideoCodec(VideoCodec codec)
{
    if (m_video_codec == codec)
        return false;
    setEngineOption(eo_video_codec_priority, codec);
    writeSetting(QStringLiteral("setting/videoCodec"), static_cast<int>(codec));
    m_video_codec = codec;
    return true;
}

bool CRoomProfile::SetVideoPubType(VideoPubType type)
{
    if (m_video_pubtype == type)
        return false;
    // The engine gets a bool, so types other than vp_3_svc look alike to it; the file keeps the
    // exact number.
    setEngineOption(eo_video_publish_svc_default, type == vp_3_svc);
    writeSetting(QStringLiteral("setting/publishOption"), static_cast<int>(type));
    m_video_pubtype = type;
    return true;
}

bool CRoomProfile::SetRenderType(IVideoRenderView::ScalingType type)
{
    if (m_render_scaling_type == type)
        return false;
    writeSetting(QStringLiteral("setting/renderScalingType"), static_cast<int>(type));
    m_render_scaling_type = type;
    return true;
}

bool CRoomProfile::SetDtls(bool on)
{
    if (m_dtlsflag == on)
        return false;
    // Stored as 1 or 0 because a bool would be saved as the text true, which readFlag takes as
    // off.
    writeSetting(QStringLiteral("setting/mediausedtls"), on ? 1 : 0);
    m_dtlsflag = on;
    return true;
}

bool CRoomProfile::SetDataTcp(bool on)
{
    if (m_datatcp == on)
        return false;
    // Goes to the engine but not to the file, so it lasts for this run.
    setEngineOption(eo_data_channel_tcp_priority, on);
    m_datatcp = on;
    return true;
}

bool CRoomProfile::SetAutoVideo(bool on)
{
    if (m_auto_video == on)
        return false;
    // Kept in memory alone, as are the audio and livecast switches below.
    m_auto_video = on;
    return true;
}

bool CRoomProfile::SetAutoAudio(bool on)
{
    if (m_auto_audio == on)
        return false;
    m_auto_audio = on;
    return true;
}

bool CRoomProfile::SetLivecast(bool on)
{
    if (m_has_livecast == on)
        return false;
    m_has_livecast = on;
    return true;
}

void CRoomProfile::SetMainBroadcaster(bool on)
{
    // Assigned without comparing, and, like the two setters below, neither saved nor sent to the
    // engine.
    m_ismainbroadcaster = on;
}

void CRoomProfile::SetLivecastVideoLayout(MixerVideoLayoutType layout)
{
    m_lvvideolayout = layout;
}

void CRoomProfile::SetPubMixerVideo(bool on)
{
    m_pubMixerVideo = on;
}
