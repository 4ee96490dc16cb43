/*
 * Gathers what an Instruments object has recorded into a new folder of plain files. writeReport()
 * makes the folder, then has dumpJson() and the CSV builders turn the statistics, action spans and
 * condition marks into bytes that writeFile() puts on disk, while the transcript and the engine's
 * log are copied through readFile(). The views' tables, the settings and the version follow. Times
 * inside the files are UTC text from iso(), and monotonic ones pass through wallMs() first. The
 * first failed write ends the report and leaves the files already written in place.
 */
#include "report_export.h"

#include "instruments.h"
#include "log2ui.h"
#include "lyn_howtodo.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSettings>
#include <QSysInfo>
#include <QTextStream>

#include <unistd.h>

#ifndef LYN_VERSION
// Used when the build defines no version. Both macros must be string literals, since
// QStringLiteral() is applied to them below.
#define LYN_VERSION "unknown"
#endif
#ifndef LYN_COMMIT
#define LYN_COMMIT "unknown"
#endif

namespace {

// Replaces any file at the path. A write that takes fewer bytes than given counts as a failure
// just as a failed open does, and `error` may be null.
bool writeFile(const QString &path, const QByteArray &data, QString *error)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(data) != data.size()) {
        if (error)
            *error = path + QStringLiteral(": ") + f.errorString();
        return false;
    }
    return true;
}

// Gives an empty array when the path is no regular file or cannot be opened, so a missing log
// becomes an empty file in the report rather than a failed report.
QByteArray readFile(const QString &path)
{
    QFile f(path);
    const QFileInfo info(path);
    if (!info.isFile() || !f.open(QIODevice::ReadOnly))
        return QByteArray();
    return f.readAll();
}

QString iso(qint64 ms)
{
    return QDateTime::fromMSecsSinceEpoch(ms).toUTC().toString(Qt::ISODateWithMs);
}

// The capture-clock microseconds of the views as wall-clock milliseconds.
qint64 wallMs(uint64_t monoUs)
{
    // The distance between the two clocks is taken anew at each call, so a later change of the
    // wall clock shifts old times too. With the wall at 1,000,000 ms and the monotonic clock at
    // 7,000,000 us, a stamp of 5,000,000 us gives 998,000 ms, two seconds ago.
    const qint64 offsetUs = QDateTime::currentMSecsSinceEpoch() * 1000 - qint64(monotonicUs());
    return (qint64(monoUs) + offsetUs) / 1000;
}

// Quotes a field only when it holds a comma, a quote or a line feed. Inner quotes are doubled
// before the outer ones are added, or the outer ones would be doubled as well: a,"b" becomes
// "a,""b""".
QString csvField(QString s)
{
    if (s.contains(QLatin1Char(',')) || s.contains(QLatin1Char('"')) ||
        s.contains(QLatin1Char('\n'))) {
        s.replace(QLatin1Char('"'), QStringLiteral("\"\""));
        return QLatin1Char('"') + s + QLatin1Char('"');
    }
    return s;
}

// One stream's history as the internals dump holds it: for each figure an
// entry "<stats id>-<figure>" with the sample times and a JSON-encoded list
// of its values.
void addSeries(QJsonObject &stats, const QString &id, const char *statsType,
               const QVector<StatsHistory::Sample> &samples, const QStringList &codecs)
{
    // first() and last() below need at least one sample.
    if (samples.isEmpty())
        return;
    const qint64 start = samples.first()[StatsHistory::TimeMs];
    const qint64 end = samples.last()[StatsHistory::TimeMs];
    struct Out {
        int field;
        const char *name;
        // Multiplies the stored figure into the unit the dump uses: a round trip of 250 ms is
        // written as 0.25 s.
        double scale;
    };
    // Named as the browser names them; bit rates as it derives them.
    static const Out outs[] = {
        {StatsHistory::BytesSent, "bytesSent", 1},
        {StatsHistory::BytesReceived, "bytesReceived", 1},
        {StatsHistory::PacketsSent, "packetsSent", 1},
        {StatsHistory::PacketsReceived, "packetsReceived", 1},
        {StatsHistory::PacketsLost, "packetsLost", 1},
        {StatsHistory::BpsSent, "[bytesSent_in_bits/s]", 1},
        {StatsHistory::BpsReceived, "[bytesReceived_in_bits/s]", 1},
        {StatsHistory::LostPercent, "[packetsLost/s_in_%]", 1},
        {StatsHistory::RttMs, "currentRoundTripTime", 0.001},
        {StatsHistory::FrameRate, "framesPerSecond", 1},
        {StatsHistory::FrameWidth, "frameWidth", 1},
        {StatsHistory::FrameHeight, "frameHeight", 1},
    };
    for (const Out &o : outs) {
        QJsonArray values;
        for (const auto &s : samples)
            values.append(double(s[size_t(o.field)]) * o.scale);
        QJsonObject entry;
        entry[QStringLiteral("startTime")] = iso(start);
        entry[QStringLiteral("endTime")] = iso(end);
        entry[QStringLiteral("statsType")] = QString::fromLatin1(statsType);
        // The list is stored as a JSON string holding JSON text, not as a nested array.
        entry[QStringLiteral("values")] =
            QString::fromUtf8(QJsonDocument(values).toJson(QJsonDocument::Compact));
        stats[id + QLatin1Char('-') + QString::fromLatin1(o.name)] = entry;
    }
    QJsonArray names;
    for (const auto &s : samples) {
        const qint64 c = s[StatsHistory::Codec];
        // One name goes in for each sample, an empty one where the index is -1 or out of range, so
        // that the list stays in step with those of the figures.
        names.append(c >= 0 && c < codecs.size() ? codecs[int(c)] : QString());
    }
    QJsonObject codec;
    codec[QStringLiteral("startTime")] = iso(start);
    codec[QStringLiteral("endTime")] = iso(end);
    codec[QStringLiteral("statsType")] = QString::fromLatin1(statsType);
    codec[QStringLiteral("values")] =
        QString::fromUtf8(QJsonDocument(names).toJson(QJsonDocument::Compact));
    stats[id + QStringLiteral("-[codec]")] = codec;
}

// Builds the dump as one connection, "1-room", holding every stream's series and an update log.
// The log lists the actions first and the condition changes after them, so it is not in time order
// as a whole.
QByteArray dumpJson(const Instruments &in)
{
    const StatsHistory &h = in.history();
    QJsonObject stats;
    int n = 0;
    for (const QString &stream : h.streams()) {
        const auto samples = h.samples(stream);
        // The stream with the empty name carries the room's own figures and goes in as the
        // transport. It takes no number, so `n` counts the named streams only.
        if (stream.isEmpty()) {
            addSeries(stats, QStringLiteral("T01"), "transport", samples, h.codecs());
            continue;
        }
        // Sent or received, as its figures say.
        const auto last = h.latest(stream);
        // Equal counts, such as a stream that has moved no bytes yet, make it inbound. The third
        // named stream gets an id starting with "OT03" or "IT03".
        const bool sent = last[StatsHistory::BytesSent] > last[StatsHistory::BytesReceived];
        addSeries(stats,
                  QStringLiteral("%1%2 %3")
                      .arg(sent ? QStringLiteral("OT") : QStringLiteral("IT"))
                      .arg(++n, 2, 10, QLatin1Char('0'))
                      .arg(stream),
                  sent ? "outbound-rtp" : "inbound-rtp", samples, h.codecs());
    }
    QJsonArray updateLog;
    for (const ActionSpan &s : in.spans().spans()) {
        QJsonObject e;
        e[QStringLiteral("time")] = iso(wallMs(s.pressUs));
        e[QStringLiteral("type")] = QStringLiteral("action");
        e[QStringLiteral("value")] = s.button + QStringLiteral(" (") + s.caption +
                                     QStringLiteral(")") +
                                     (s.missing ? QStringLiteral(": no result") : QString());
        updateLog.append(e);
    }
    // The page's log holds what changed the connection's path, so the
    // changes of the network conditions go there beside the actions.
    for (const ConditionMark &m : in.conditionMarks()) {
        QJsonObject e;
        e[QStringLiteral("time")] = iso(m.wallMs);
        e[QStringLiteral("type")] = QStringLiteral("networkConditions");
        // arg() with several strings fills the places in one pass, so a percent sign followed by a
        // digit in a name or description is left as it is.
        e[QStringLiteral("value")] =
            QStringLiteral("%1's %2 %3: %4")
                .arg(m.member, m.stream,
                     m.up ? QStringLiteral("as sent") : QStringLiteral("as received"),
                     m.description);
        updateLog.append(e);
    }
    QJsonObject connection;
    connection[QStringLiteral("pid")] = int(::getpid());
    connection[QStringLiteral("rtcConfiguration")] = QString();
    connection[QStringLiteral("constraints")] = QString();
    connection[QStringLiteral("url")] = QStringLiteral("lyn_howtodo");
    connection[QStringLiteral("updateLog")] = updateLog;
    connection[QStringLiteral("stats")] = stats;
    QJsonObject peers;
    peers[QStringLiteral("1-room")] = connection;
    QJsonObject root;
    root[QStringLiteral("getUserMedia")] = QJsonArray();
    root[QStringLiteral("PeerConnections")] = peers;
    root[QStringLiteral("UserAgent")] =
        QStringLiteral("lyn_howtodo/%1 (%2)")
            .arg(QStringLiteral(LYN_VERSION), QSysInfo::prettyProductName());
    return QJsonDocument(root).toJson(QJsonDocument::Indented);
}

// Writes one row per sample, stream after stream. Header and rows run over the same field numbers,
// which keeps the columns aligned when a field is added.
QByteArray statsCsv(const StatsHistory &h)
{
    QString out;
    QTextStream s(&out);
    s << "stream";
    for (int f = 0; f < StatsHistory::kFieldCount; ++f)
        s << ',' << StatsHistory::fieldName(f);
    s << '\n';
    for (const QString &stream : h.streams())
        for (const auto &sample : h.samples(stream)) {
            s << csvField(stream.isEmpty() ? QStringLiteral("room") : stream);
            for (int f = 0; f < StatsHistory::kFieldCount; ++f) {
                const qint64 v = sample[size_t(f)];
                // The stored codec is an index into codecs(); the row shows its name, or nothing
                // for -1, which marks a sample taken before any codec was known.
                if (f == StatsHistory::Codec)
                    s << ','
                      << csvField(v >= 0 && v < h.codecs().size() ? h.codecs()[int(v)] : QString());
                else
                    s << ',' << v;
            }
            s << '\n';
        }
    s.flush();
    return out.toUtf8();
}

QByteArray actionsCsv(const ActionSpans &spans)
{
    QString out;
    QTextStream s(&out);
    // A zero end time means the step was not recorded and leaves the field empty, which keeps it
    // apart from a real 0.000. From 1,000,000 to 1,012,345 us gives 12.345. QString::number() uses
    // a decimal point in any locale, so the figure cannot split into two columns.
    auto ms = [](uint64_t from, uint64_t to) {
        return to ? QString::number(double(to - from) / 1000.0, 'f', 3) : QString();
    };
    s << "pressed,button,caption,returned_ms,immediate_result,result_line,result_ms,missing,"
         "view,first_picture_ms\n";
    for (const ActionSpan &a : spans.spans())
        s << iso(wallMs(a.pressUs)) << ',' << csvField(a.button) << ',' << csvField(a.caption)
          << ',' << ms(a.pressUs, a.returnedUs) << ',' << a.immediate << ',' << csvField(a.expect)
          << ',' << ms(a.pressUs, a.callbackUs) << ',' << (a.missing ? 1 : 0) << ','
          << (a.view >= 0 ? Instruments::viewNames().value(a.view) : QString()) << ','
          << ms(a.pressUs, a.effectUs) << '\n';
    s.flush();
    return out.toUtf8();
}

// Writes one row per mark in the order they are held. The direction is "up" for conditions as sent
// and "down" for those as received.
QByteArray conditionsCsv(const QVector<ConditionMark> &marks)
{
    QString out;
    QTextStream s(&out);
    s << "changed,room,member,stream,direction,conditions\n";
    for (const ConditionMark &m : marks)
        s << iso(m.wallMs) << ',' << csvField(m.room) << ',' << csvField(m.member) << ','
          << csvField(m.stream) << ',' << (m.up ? "up" : "down") << ',' << csvField(m.description)
          << '\n';
    s.flush();
    return out.toUtf8();
}

} // namespace

QString maskedSetting(const QString &key, const QString &value)
{
    // Matched anywhere in the key's name and in any case, so "AppKey" and "userToken" both count
    // as secret.
    static const QRegularExpression secret(QStringLiteral("key|secret|pass|token"),
                                           QRegularExpression::CaseInsensitiveOption);
    // Tested before the key's name, so that a secret left unset shows as empty and not as "***".
    if (value.isEmpty())
        return value;
    if (secret.match(key).hasMatch())
        return QStringLiteral("***");
    return maskUrlUserInfo(value);
}

QString writeReport(const Instruments &in, const QString &parent, QString *error)
{
    // Local time down to the millisecond, so that reports made in quick succession get folders of
    // their own.
    const QString name = QStringLiteral("lyn_report_") + QDateTime::currentDateTime().toString(
                                                             QStringLiteral("yyyyMMdd-HHmmss-zzz"));
    QDir dir(parent);
    if (!dir.mkpath(name)) {
        if (error)
            *error = QStringLiteral("cannot create ") + dir.filePath(name);
        return QString();
    }
    QString folder = dir.filePath(name);
    auto at = [&folder](const char *file) {
        return folder + QLatin1Char('/') + QLatin1String(file);
    };

    // The chain stops at the first file that fails, so *error tells of that one and the later
    // files are not attempted.
    if (!writeFile(at("pane.txt"), readFile(lyn_howtodo::transcriptPath()), error) ||
        !writeFile(at("engine.log"), readFile(GetLogFile()), error) ||
        !writeFile(at("webrtc_internals_dump.json"), dumpJson(in), error) ||
        !writeFile(at("stats.csv"), statsCsv(in.history()), error) ||
        !writeFile(at("actions.csv"), actionsCsv(in.spans()), error) ||
        !writeFile(at("conditions.csv"), conditionsCsv(in.conditionMarks()), error))
        return QString();

    // The three tables are filled in one pass over the views: a row per latency sample, a row per
    // freeze and one row of figures per view.
    ViewWatch &views = in.views();
    QString latency, freezes, figures;
    QTextStream l(&latency), fz(&freezes), fg(&figures);
    l << "view,seen,latency_ms\n";
    fz << "view,began,duration_ms\n";
    fg << "view,watching,pictures,stamped,skipped,backwards,fps,latency_p50_ms,latency_p95_ms,"
          "freezes,freeze_total_ms\n";
    for (int i = 0; i < views.count(); ++i) {
        const QString view = Instruments::viewNames().value(i);
        for (const auto &sample : views.latencySamples(i))
            l << view << ',' << iso(wallMs(sample.first)) << ','
              << QString::number(sample.second / 1000.0, 'f', 3) << '\n';
        // Read once per view, so that its freezes and its figures come from the same reading.
        const ViewSeen s = views.seen(i);
        for (const ViewFreezeSeen &f : s.freezeList)
            fz << view << ',' << iso(wallMs(f.atUs)) << ','
               << QString::number(f.durationUs / 1000.0, 'f', 1) << '\n';
        fg << view << ',' << (s.watching ? 1 : 0) << ',' << s.pictures << ',' << s.stamped << ','
           << s.skipped << ',' << s.backwards << ',' << QString::number(s.fps, 'f', 1) << ','
           << (s.p50Us < 0 ? QString() : QString::number(s.p50Us / 1000.0, 'f', 2)) << ','
           << (s.p95Us < 0 ? QString() : QString::number(s.p95Us / 1000.0, 'f', 2)) << ','
           << s.freezes << ',' << QString::number(s.freezeTotalUs / 1000.0, 'f', 1) << '\n';
    }
    l.flush();
    fz.flush();
    fg.flush();

    // The settings as read from the file, every secret masked.
    QString settings;
    const QString ini = QCoreApplication::applicationDirPath() + QStringLiteral("/setting.ini");
    const QFileInfo iniInfo(ini);
    if (iniInfo.isFile() && iniInfo.size() <= qint64(1024) * 1024) {
        QSettings file(ini, QSettings::IniFormat);
        QTextStream st(&settings);
        st << "[setting]\n";
        file.beginGroup(QStringLiteral("setting"));
        // childKeys() gives the keys directly in the [setting] group; other sections and nested
        // groups do not enter the report. Each value passes through maskedSetting() before it is
        // written.
        for (const QString &key : file.childKeys())
            st << key << '=' << maskedSetting(key, file.value(key).toString()) << '\n';
        st.flush();
    } else {
        settings = QStringLiteral("; no setting.ini: every setting has its default\n");
    }
    const QString version = QStringLiteral("lyn_howtodo %1\ncommit %2\nQt %3\n")
                                .arg(QStringLiteral(LYN_VERSION), QStringLiteral(LYN_COMMIT),
                                     QString::fromLatin1(qVersion()));
    if (!writeFile(at("latency.csv"), latency.toUtf8(), error) ||
        !writeFile(at("freezes.csv"), freezes.toUtf8(), error) ||
        !writeFile(at("views.csv"), figures.toUtf8(), error) ||
        !writeFile(at("settings.ini"), settings.toUtf8(), error) ||
        !writeFile(at("version.txt"), version.toUtf8(), error))
        return QString();
    // Reached only when every write has succeeded, so a folder name returned means a full set of
    // files.
    return folder;
}
