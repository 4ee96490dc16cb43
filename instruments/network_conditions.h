#ifndef NETWORK_CONDITIONS_H
#define NETWORK_CONDITIONS_H

#include <QByteArray>
#include <QGroupBox>
#include <QString>
#include <QVector>

#include <functional>

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

// One change of the network conditions, as the engine's log told it.
struct ConditionMark {
    qint64 wallMs = 0; // when the engine wrote it, since the epoch
    QString room, member, stream;
    bool up = true; // as sent; false: as received
    QString description;
    // What a plot writes beside the mark.
    QString label() const;
};

// Follows the engine's log file for the lines that say the network
// conditions changed, however they were changed (a scenario's phase, the
// panel, a test); every mark is kept for the session.
class ConditionMarks
{
public:
    // Reads what the file gained since the last call, whole lines only. A
    // file made anew in its place (the engine opens its log fresh) is read
    // from its start.
    void follow(const QString &path);
    // One line of the engine's log; false when it tells no such change.
    static bool parse(const QString &line, ConditionMark *mark);
    const QVector<ConditionMark> &marks() const { return marks_; }

    static constexpr int kMaxMarks = 10000;
    // What one call reads at most, so that a large log is caught up with
    // over several calls rather than in one pause of the window.
    static constexpr qint64 kMaxReadBytes = qint64(4) * 1024 * 1024;

private:
    QString path_;
    qint64 offset_ = 0;
    QByteArray head_; // the file's first line, by which it is known again
    QByteArray partial_;
    QVector<ConditionMark> marks_;
};

// The engine's plain entry for the network conditions (the stand-in's test
// control): room, member, stream, up, loss %, burst, delay ms, jitter ms,
// rate kbit/s; 0 or a result code.
using ConditionEntry = int (*)(const char *, const char *, const char *, int, double, int, int, int,
                               int);
// Looked up in the process at run time; null where the engine offers none.
ConditionEntry findConditionEntry();
// A symbol of any object the process holds, those loaded privately
// (RTLD_LOCAL, as an engine library may load its implementation) included;
// null when none has it. The object found stays loaded.
void *findLoadedSymbol(const char *name);
// Changes whenever the process loads or unloads an object: a symbol not
// found is not there until it changes.
unsigned long long loadedObjectsGeneration();

// What the panel's fields say, read and checked.
struct ConditionInput {
    QString member, stream;
    bool up = true;
    double lossPercent = 0;
    int burst = 1, delayMs = 0, jitterMs = 0, rateKbps = 0;
};
// The fields as typed (an empty figure is its default: 0, a burst of 1),
// checked against the scenario file's ranges. Empty when they hold, else
// what is wrong.
QString readConditionInput(const QString &member, const QString &stream, bool up,
                           const QString &loss, const QString &burst, const QString &delay,
                           const QString &jitter, const QString &rate, ConditionInput *out);

// The instruments' panel that changes the network conditions of the joined
// room live: member, stream, direction and the figures; Apply and Clear.
class ConditionsPanel : public QGroupBox
{
    Q_OBJECT
public:
    // `entry` gives the engine's entry (null: none now), `room` the id of the
    // room joined now (empty: none).
    ConditionsPanel(std::function<ConditionEntry()> entry, std::function<QString()> room,
                    QWidget *parent = nullptr);

    // Enabled while the engine offers the entry; disabled, saying why, while
    // it does not.
    void updateAvailability();
    // What the last Apply or Clear came to.
    QString result() const;

private:
    void apply(bool clear);

    std::function<ConditionEntry()> entry_;
    std::function<QString()> room_;
    QLineEdit *member_;
    QComboBox *stream_;
    QComboBox *direction_;
    QLineEdit *loss_;
    QLineEdit *burst_;
    QLineEdit *delay_;
    QLineEdit *jitter_;
    QLineEdit *rate_;
    QPushButton *apply_;
    QPushButton *clear_;
    QLabel *result_;
};

#endif
