#ifndef PROFILE_VALUES_H
#define PROFILE_VALUES_H

// What the settings profile should hold after loading, and what it handed to
// the stand-in engine, for the profile and bad-input tests.

#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>

#include <functional>
#include <map>

#include "control/standin_control.h"
#include "roomprofile.h"

namespace profiletest {

// "option=value" for each engine option recorded by the stand-in, in order.
inline QStringList recordedOptions()
{
    // A snapshot of the records so far; comparing it with another QStringList checks order and
    // repeats as well as content.
    QStringList out;
    for (const auto &record : standin::control::engineOptions())
        out << QStringLiteral("%1=%2").arg(record.option).arg(QString::fromStdString(record.value));
    return out;
}

// The keys go in as one text, a "key=value" per line with the line breaks supplied by the caller.
inline QString ini(const QString &keys)
{
    return QStringLiteral("[setting]\n") + keys;
}

inline const QString kDefaultSite = QStringLiteral("https://lyn.example.com/");
// A version 4 UUID in lower case: the third group starts with 4 and the fourth with 8, 9, a or b.
// Upper-case digits or surrounding braces do not match.
inline const QRegularExpression
    kUuid(QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$"));

using Getter = std::function<QVariant(CRoomProfile &)>;

inline const std::map<QString, Getter> &getters()
{
    // Enum getters are cast to int and std::string ones turned into QString, so that the QVariant
    // holds a plain type which the expected maps can state as a number or a text.
    static const std::map<QString, Getter> table = {
        {"site", [](CRoomProfile &p) { return p.GetSiteUrl(); }},
        {"root", [](CRoomProfile &p) { return p.GetRootUrl(); }},
        {"invite", [](CRoomProfile &p) { return p.GetInviteUrl(); }},
        {"rtmp", [](CRoomProfile &p) { return p.GetRtmpUrl(); }},
        {"hls", [](CRoomProfile &p) { return p.GetHlsUrl(); }},
        {"roomid", [](CRoomProfile &p) { return p.GetRoomID(); }},
        {"userid", [](CRoomProfile &p) { return p.GetUserID(); }},
        {"mode", [](CRoomProfile &p) { return p.GetRoomMode(); }},
        {"dtls", [](CRoomProfile &p) { return p.IsDtls(); }},
        {"datatcp", [](CRoomProfile &p) { return p.IsDataTcp(); }},
        {"autoaudio", [](CRoomProfile &p) { return p.IsAutoAudio(); }},
        {"autovideo", [](CRoomProfile &p) { return p.IsAutoVideo(); }},
        {"livecast", [](CRoomProfile &p) { return p.HasLivecast(); }},
        {"ratio", [](CRoomProfile &p) { return int(p.GetVideoRatio()); }},
        {"codec", [](CRoomProfile &p) { return int(p.GetVideoCodec()); }},
        {"pubtype", [](CRoomProfile &p) { return int(p.GetVideoPubType()); }},
        {"scaling", [](CRoomProfile &p) { return int(p.GetRenderType()); }},
        {"audiocodec", [](CRoomProfile &p) { return QString::fromStdString(p.GetAudioCodec()); }},
        {"mainbroadcaster", [](CRoomProfile &p) { return p.IsMainBroadcaster(); }},
        {"layout", [](CRoomProfile &p) { return int(p.GetLivecastVideoLayout()); }},
        {"gdi", [](CRoomProfile &p) { return p.IsUseGDIRender(); }},
        {"delay", [](CRoomProfile &p) { return p.GetAudioDelayOffset(); }},
        {"mixer", [](CRoomProfile &p) { return p.IsPubMixerVideo(); }},
        {"outAddress", [](CRoomProfile &p) { return p.GetOutgoingAddress(); }},
        {"outUser", [](CRoomProfile &p) { return p.GetOutgoingUser(); }},
        {"outPass", [](CRoomProfile &p) { return p.GetOutgoingPass(); }},
        {"aec", [](CRoomProfile &p) { return p.IsAudio_aec_DAEcho(); }},
        {"ns", [](CRoomProfile &p) { return p.IsAudio_noiseSuppression(); }},
        {"agc", [](CRoomProfile &p) { return p.IsAudio_autoGainControl(); }},
        {"hpf", [](CRoomProfile &p) { return p.IsAudio_highpassFilter(); }},
        {"appkey", [](CRoomProfile &p) { return p.getAppKey(); }},
        {"secret", [](CRoomProfile &p) { return p.getSecretKey(); }},
        {"route", [](CRoomProfile &p) { return p.GetRouteParams(); }},
    };
    return table;
}

// What a profile loaded from no file at all holds.
inline QVariantMap defaults()
{
    // Has the names of getters() except "userid", which is checked only when a test adds it.
    // "route" is compared as text, so the spacing and key order of its JSON count.
    return {
        {"site", kDefaultSite},
        {"root", ""},
        {"invite", "jroom"},
        {"rtmp", ""},
        {"hls", ""},
        {"roomid", ""},
        {"mode", ""},
        {"dtls", false},
        {"datatcp", false},
        {"autoaudio", false},
        {"autovideo", false},
        {"livecast", false},
        {"ratio", 0},
        {"codec", 0},
        {"pubtype", 0},
        {"scaling", 0},
        {"audiocodec", ""},
        {"mainbroadcaster", true},
        {"layout", 0},
        {"gdi", false},
        {"delay", 0},
        {"mixer", false},
        {"outAddress", ""},
        {"outUser", ""},
        {"outPass", ""},
        {"aec", false},
        {"ns", false},
        {"agc", false},
        {"hpf", false},
        {"appkey", ""},
        {"secret", ""},
        {"route", "{\"ip_tag\":\"\",\"idc_code\":\"\"}"},
    };
}

inline QVariantMap withDefaults(const QVariantMap &changes)
{
    // Works on a copy, so {"ratio", 1} changes that entry and keeps the rest. A name that
    // defaults() lacks is added, and differences() reports it if it has no getter either.
    QVariantMap all = defaults();
    for (auto it = changes.begin(); it != changes.end(); ++it)
        all[it.key()] = it.value();
    return all;
}

// Written in the "option=value" form of recordedOptions(), in the order expected.
inline const QStringList kBaseOptions = {"1=640x480@20", "3=0", "6=0"};

// Empty if every getter named in `values` gives its value; otherwise what
// differs. Getters not named are not looked at.
inline QString differences(CRoomProfile &profile, const QVariantMap &values)
{
    QStringList out;
    for (auto it = values.begin(); it != values.end(); ++it) {
        // A name without a getter counts as a difference, so a misspelt one fails the test and is
        // not passed over.
        const auto getter = getters().find(it.key());
        if (getter == getters().end()) {
            out << it.key() + ": no such getter";
            continue;
        }
        QVariant actual = getter->second(profile);
        const QVariant &expected = it.value();
        // An expected text is compared with the value's text form, so "5" matches a getter that
        // returns the number 5.
        if (expected.type() == QVariant::String)
            actual = actual.toString();
        // The three-argument arg() fills its places in one pass, so a "%2" inside a value is not
        // taken for a place marker. The cut to 80 characters affects only the message; the
        // comparison uses the full values.
        if (actual != expected)
            out << QStringLiteral("%1: %2 != %3")
                       .arg(it.key(), actual.toString().left(80), expected.toString().left(80));
    }
    return out.join("; ");
}

} // namespace profiletest

#endif
