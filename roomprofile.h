/*
 * Keeps the client's addresses, identity and media choices as plain members of one object, so that
 * the rest of the program can ask for them without touching the settings file. The inline getters
 * hand back a member as it is, with no loading or checking, so what they return depends on what
 * has filled the members before the call. Until then the flags, numbers and enum values are those
 * of the initialisers at the end of the class, and the strings are empty. Nothing in the class
 * locks, so calls from several threads need their own ordering.
 */
#ifndef ROOMPROFILE_H
#define ROOMPROFILE_H

#include "lyn_render.h"
#include "lyn_types.h"

#include <QIcon>
#include <QImage>
#include <QString>
#include <QVariant>

// The numbers are written out, so a choice kept as an integer keeps its meaning if the names are
// put in another order.
enum VideoPubType { vp_single = 0, vp_2_codec = 1, vp_3_svc = 2 };

// The settings of setting.ini beside the executable, read once on first use.
// The program uses the single instance; a fresh object loads nothing until
// loadProfileFile() is called.
class CRoomProfile
{
public:
    static CRoomProfile *Instance();

    CRoomProfile();

    bool loadProfileFile();

    QString getAppKey();
    QString getSecretKey();
    // The getters that return a const reference point into this object: a caller holding one sees
    // later changes of the member, and has to copy the string to keep the old value.
    const QString &GetSiteUrl() const { return m_siteurl; }
    const QString &GetRootUrl() const { return m_rooturl; }
    const QString &GetRtmpUrl() const { return m_rtmpurl; }
    const QString &GetHlsUrl() const { return m_hlsurl; }
    const QString &GetRoomMode() const { return m_roommode; }
    const QString &GetRoomID() const { return m_roomid; }
    const QString &GetUserID() const { return m_userid; }
    // Not const, unlike the other URL getters, so it cannot be called through a const
    // CRoomProfile.
    const QString &GetInviteUrl();
    orvo::lyn::VideoRatio GetVideoRatio() const { return m_video_ratio; }
    orvo::lyn::VideoCodec GetVideoCodec() const { return m_video_codec; }
    VideoPubType GetVideoPubType() const { return m_video_pubtype; }
    const orvo::String &GetAudioCodec() const { return m_audio_codec; }
    orvo::lyn::IVideoRenderView::ScalingType GetRenderType() const { return m_render_scaling_type; }
    bool IsDtls() const { return m_dtlsflag; }
    bool IsDataTcp() const { return m_datatcp; }
    bool IsAutoVideo() const { return m_auto_video; }
    bool IsAutoAudio() const { return m_auto_audio; }
    bool HasLivecast() const { return m_has_livecast; }
    bool IsMainBroadcaster() const { return m_ismainbroadcaster; }
    orvo::lyn::MixerVideoLayoutType GetLivecastVideoLayout() const { return m_lvvideolayout; }
    bool IsPubMixerVideo() const { return m_pubMixerVideo; }
    bool IsUseGDIRender() const { return m_usedGDIRender; }
    int GetAudioDelayOffset() const { return m_audioDelayOffset; }
    bool IsAudio_aec_DAEcho() const { return m_audio_aec_DAEcho; }
    bool IsAudio_noiseSuppression() const { return m_audio_noiseSuppression; }
    bool IsAudio_autoGainControl() const { return m_audio_autoGainControl; }
    bool IsAudio_highpassFilter() const { return m_audio_highpassFilter; }
    const QString &GetOutgoingAddress() const { return m_outgoingAddress; }
    const QString &GetOutgoingUser() const { return m_outgoingUser; }
    const QString &GetOutgoingPass() const { return m_outgoingPass; }
    const QString &GetRouteParams() const { return m_route_params; }

    QString getErrorInfo(const QString &msg, Result ret);
    QString GetLogo() const;
    QImage GetTitleBarLogo() const;
    QIcon GetAppIcon() const;

    void writeSetting(const QString &key, const QVariant &value);

    void SetRoomID(const QString &roomid);
    void SetUserID(const QString &userid);
    void SetOutgoingAddress(const QString &address);
    void SetOutgoingUser(const QString &user);
    void SetOutgoingPass(const QString &pass);
    bool SetVideoRatio(orvo::lyn::VideoRatio ratio);
    bool SetVideoCodec(orvo::lyn::VideoCodec codec);
    bool SetVideoPubType(VideoPubType type);
    bool SetRenderType(orvo::lyn::IVideoRenderView::ScalingType type);
    bool SetDtls(bool on);
    bool SetDataTcp(bool on);
    bool SetAutoVideo(bool on);
    bool SetAutoAudio(bool on);
    bool SetLivecast(bool on);
    void SetMainBroadcaster(bool on);
    void SetLivecastVideoLayout(orvo::lyn::MixerVideoLayoutType layout);
    void SetPubMixerVideo(bool on);

private:
    QString m_siteurl;
    QString m_rooturl;
    QString m_inviteurl;
    QString m_rtmpurl;
    QString m_hlsurl;
    QString m_roomid;
    QString m_userid;
    QString m_roommode;
    // Flags, numbers and enum values need these initialisers, since they would otherwise start
    // with indeterminate values; the QString members start out null by themselves.
    bool m_dtlsflag = false;
    bool m_datatcp = false;
    bool m_auto_audio = false;
    bool m_auto_video = false;
    bool m_has_livecast = false;
    orvo::lyn::VideoRatio m_video_ratio = orvo::lyn::ratio_4_3;
    orvo::lyn::VideoCodec m_video_codec = orvo::lyn::codec_vp8;
    VideoPubType m_video_pubtype = vp_single;
    // A cast, not a named enumerator: the default is whichever scaling type has the value 0, so
    // renumbering that enum would change it silently.
    orvo::lyn::IVideoRenderView::ScalingType m_render_scaling_type =
        orvo::lyn::IVideoRenderView::ScalingType(0);
    // Held in the engine's string type while the other texts here are QString, so Qt code has to
    // convert it before showing or comparing it.
    orvo::String m_audio_codec;
    // The one flag that starts out true.
    bool m_ismainbroadcaster = true;
    orvo::lyn::MixerVideoLayoutType m_lvvideolayout = orvo::lyn::vl_auto_overlay;
    bool m_usedGDIRender = false;
    int m_audioDelayOffset = 0;
    bool m_pubMixerVideo = false;
    QString m_outgoingAddress;
    QString m_outgoingUser;
    QString m_outgoingPass;
    bool m_audio_aec_DAEcho = false;
    bool m_audio_noiseSuppression = false;
    bool m_audio_autoGainControl = false;
    bool m_audio_highpassFilter = false;
    QString m_accessKey;
    QString m_secretKey;
    QString m_route_params;

    // From the deployment file lyn_credentials.ini, never from the program.
    QString m_fallbackAccessKey;
    QString m_fallbackSecretKey;
};

#endif
