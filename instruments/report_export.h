#ifndef REPORT_EXPORT_H
#define REPORT_EXPORT_H

#include <QString>

class Instruments;

// Writes one report folder, "lyn_report_<local time>" under `parent`:
// the pane transcript, the engine log, the statistics history as a dump in
// the shape of the browser's WebRTC internals page and as CSV, the action
// spans, the changes of the network conditions, the views' figures, latency samples and freezes,
// the settings with every secret masked, and the version. Returns the folder, or empty with *error
// saying why.
QString writeReport(const Instruments &instruments, const QString &parent, QString *error);

// A setting's value as a report shows it: keys, secrets and passwords
// masked whole, a site's password masked.
QString maskedSetting(const QString &key, const QString &value);

#endif
