/*
 * Follows the engine's log for changes of the network conditions and lets the tester make such
 * changes through a function looked up in the loaded libraries. ConditionMarks::follow reads what
 * the log has gained and turns matching lines into marks by way of parse. On the other side,
 * findConditionEntry searches the process for the engine's function, and ConditionsPanel checks
 * its fields with readConditionInput before calling it. The panel asks for the function and the
 * room at the time of use, so it depends on neither being there when it is built.
 */
#include "network_conditions.h"

#include <QBoxLayout>
#include <QComboBox>
#include <QDateTime>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>

#include <dlfcn.h>
#include <link.h>

#include <cmath>
#include <cstddef>
#include <string>
#include <vector>

// Gives, for example, "ann cam1 up: " followed by the description. All four texts go into one arg
// call, so a "%1" inside a member's id is not taken for a placeholder.
QString ConditionMark::label() const
{
    return QStringLiteral("%1 %2 %3: %4")
        .arg(member, stream, up ? QStringLiteral("up") : QStringLiteral("down"), description);
}

// Returns false for a line of another kind or with an impossible date, and then leaves *mark
// untouched, since both checks come before the first write.
bool ConditionMarks::parse(const QString &line, ConditionMark *mark)
{
    // "<date> <time> room <id>: network conditions of <member>'s <stream>
    // as sent|as received: <description>"; the member's id may hold "'s".
    static const QRegularExpression re(QStringLiteral(
        "^(\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3}) room (.+?): network conditions "
        "of (.+)'s (\\S+) (as sent|as received): (.*)$"));
    // The member part is greedy and the stream holds no blanks, so "of a's b's cam1 as sent: x"
    // gives member "a's b" and stream "cam1".
    const QRegularExpressionMatch m = re.match(line);
    if (!m.hasMatch())
        return false;
    // The text names no time zone, so it is read as local time before it becomes milliseconds
    // since the epoch.
    const QDateTime when =
        QDateTime::fromString(m.captured(1), QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
    // The pattern only asks for digits; a month 13 gets this far and is turned away here.
    if (!when.isValid())
        return false;
    mark->wallMs = when.toMSecsSinceEpoch();
    mark->room = m.captured(2);
    mark->member = m.captured(3);
    mark->stream = m.captured(4);
    mark->up = m.captured(5) == QLatin1String("as sent");
    mark->description = m.captured(6);
    return true;
}

// Reads on from where the last call stopped, at most kMaxReadBytes at a time, so a long log is
// caught up over several calls. When the file cannot be opened, the position is kept and a later
// call goes on from it.
void ConditionMarks::follow(const QString &path)
{
    // A new path is read from its beginning; marks already collected stay in the list.
    if (path != path_) {
        path_ = path;
        offset_ = 0;
        head_.clear();
        partial_.clear();
    }
    QFile f(path);
    if (path.isEmpty() || !f.open(QIODevice::ReadOnly))
        return;
    // Another file in its place: shorter than what was read, or another
    // first line (each file's begins with the time it was opened).
    if (f.size() < offset_ || (!head_.isEmpty() && f.read(head_.size()) != head_)) {
        offset_ = 0;
        head_.clear();
        // The unfinished line came from the former file and must not be joined to the start of
        // this one.
        partial_.clear();
    }
    // Needed even when nothing was reset, because comparing the first line has moved the read
    // position.
    if (!f.seek(offset_))
        return;
    const QByteArray data = f.read(kMaxReadBytes);
    if (data.isEmpty())
        return;
    // Counts every byte read, including an unfinished last line; that one waits in partial_ and is
    // not read again.
    offset_ += data.size();
    if (head_.isEmpty()) {
        const int end = data.indexOf('\n');
        if (end >= 0)
            head_ = data.left(end + 1);
    }
    partial_ += data;
    // Only whole lines are parsed: from "a\nb\nc" the lines a and b are taken and "c" stays in
    // partial_ until its end arrives. This also keeps a UTF-8 character split between two reads
    // from being decoded in halves.
    const int last = partial_.lastIndexOf('\n');
    if (last < 0)
        return;
    const QByteArray whole = partial_.left(last);
    partial_.remove(0, last + 1);
    for (const QByteArray &line : whole.split('\n')) {
        // Cheap test first: most lines of a verbose log are not of this kind.
        if (!line.contains("network conditions of "))
            continue;
        ConditionMark mark;
        if (!parse(QString::fromUtf8(line), &mark))
            continue;
        // A full list loses its oldest mark, so the latest kMaxMarks remain, in the order of the
        // log.
        if (marks_.size() >= kMaxMarks)
            marks_.removeFirst();
        marks_.append(mark);
    }
}

// Finds a symbol in anything the process has loaded, or returns null. It searches the global scope
// first and then each loaded object by itself, and it never loads anything new.
void *findLoadedSymbol(const char *name)
{
    // This sees only the global scope; a library opened with RTLD_LOCAL is not in it, which is why
    // the search below exists.
    if (void *global = ::dlsym(RTLD_DEFAULT, name))
        return global;
    // Named first and opened after: the loader's lock is held while the
    // objects are listed.
    std::vector<std::string> objects;
    ::dl_iterate_phdr(
        [](dl_phdr_info *info, size_t, void *data) {
            // The main program is listed with an empty name and is skipped; its exported symbols
            // belong to the global scope searched above. The name is copied, as the list is used
            // after the loader's callback has ended.
            if (info->dlpi_name && *info->dlpi_name)
                static_cast<std::vector<std::string> *>(data)->emplace_back(info->dlpi_name);
            return 0;
        },
        &objects);
    for (const std::string &object : objects) {
        // RTLD_NOLOAD gives a handle only if the object is still loaded, and null if it has gone
        // since it was listed. A handle counts as a reference, so each one without the symbol is
        // closed again.
        void *handle = ::dlopen(object.c_str(), RTLD_LAZY | RTLD_NOLOAD);
        if (!handle)
            continue;
        if (void *found = ::dlsym(handle, name))
            return found; // its handle kept, so that it stays while it is used
        ::dlclose(handle);
    }
    return nullptr;
}

// A number that changes whenever an object is loaded or unloaded, so a caller can tell whether a
// new search could find more. Both counters only grow: 40 loads and 2 unloads give 42, and one
// more load gives 43. It stays 0 where the loader has no counters.
unsigned long long loadedObjectsGeneration()
{
    unsigned long long generation = 0;
    ::dl_iterate_phdr(
        [](dl_phdr_info *info, size_t size, void *data) {
            // The counters are the same in every entry; older loaders lack them.
            if (size >= offsetof(dl_phdr_info, dlpi_subs) + sizeof info->dlpi_subs)
                *static_cast<unsigned long long *>(data) = info->dlpi_adds + info->dlpi_subs;
            // A non-zero result ends the walk after the first entry.
            return 1;
        },
        &generation);
    return generation;
}

ConditionEntry findConditionEntry()
{
    // The cast checks nothing: the function behind this name must have exactly the signature of
    // ConditionEntry. A null stays null.
    return reinterpret_cast<ConditionEntry>(findLoadedSymbol("lyn_standin_set_network_condition"));
}

namespace {

// A whole number in [low, high]; an empty field is `empty`.
bool readInt(const QString &text, int low, int high, int empty, int *out)
{
    const QString t = text.trimmed();
    if (t.isEmpty()) {
        *out = empty;
        // An empty field takes its default without the range check.
        return true;
    }
    bool ok = false;
    // Read as 64 bits and checked against int bounds, so the later cast to int cannot lose
    // anything: "3000000000" is read and then refused as too high, while "5.5" and "12ms" do not
    // parse at all.
    const qlonglong v = t.toLongLong(&ok);
    if (!ok || v < low || v > high)
        return false;
    *out = int(v);
    return true;
}

} // namespace

// Returns an empty string when everything is in order, otherwise the message for the first field
// found wrong. *out is written only at the end, so a refused input leaves it as it was.
QString readConditionInput(const QString &member, const QString &stream, bool up,
                           const QString &loss, const QString &burst, const QString &delay,
                           const QString &jitter, const QString &rate, ConditionInput *out)
{
    ConditionInput in;
    in.member = member.trimmed();
    in.stream = stream.trimmed();
    in.up = up;
    if (in.member.isEmpty())
        return QStringLiteral("member must be named (\"*\" for any)");
    if (in.stream.isEmpty())
        return QStringLiteral("stream must be named (\"*\" for any)");
    const QString l = loss.trimmed();
    if (!l.isEmpty()) {
        bool ok = false;
        // Uses a decimal point whatever the system's language: "2.5" is read, "2,5" is refused.
        in.lossPercent = l.toDouble(&ok);
        if (!ok || !std::isfinite(in.lossPercent) || in.lossPercent < 0 || in.lossPercent > 100)
            return QStringLiteral("loss must be a number from 0 to 100");
    }
    // The default is 1 here, where the other whole numbers have 0, as a burst of 0 lies outside
    // its range.
    if (!readInt(burst, 1, 1000, 1, &in.burst))
        return QStringLiteral("burst must be a whole number from 1 to 1000");
    if (!readInt(delay, 0, 60000, 0, &in.delayMs))
        return QStringLiteral("delay must be a whole number of ms from 0 to 60000");
    if (!readInt(jitter, 0, 60000, 0, &in.jitterMs))
        return QStringLiteral("jitter must be a whole number of ms from 0 to 60000");
    if (!readInt(rate, 0, 10000000, 0, &in.rateKbps))
        return QStringLiteral("rate must be a whole number of kbit/s from 0 (no cap) to 10000000");
    *out = in;
    return QString();
}

// Keeps the two functions and calls them at each use. The widgets are created without a parent and
// become children of this group box through its layouts.
ConditionsPanel::ConditionsPanel(std::function<ConditionEntry()> entry,
                                 std::function<QString()> room, QWidget *parent)
    : QGroupBox(QStringLiteral("Network conditions"), parent), entry_(std::move(entry)),
      room_(std::move(room)), member_(new QLineEdit(QStringLiteral("*"))), stream_(new QComboBox),
      direction_(new QComboBox), loss_(new QLineEdit), burst_(new QLineEdit), delay_(new QLineEdit),
      jitter_(new QLineEdit), rate_(new QLineEdit),
      apply_(new QPushButton(QStringLiteral("Apply"))),
      clear_(new QPushButton(QStringLiteral("Clear"))), result_(new QLabel)
{
    setObjectName(QStringLiteral("grp_conditions"));
    member_->setObjectName(QStringLiteral("edt_condMember"));
    member_->setToolTip(QStringLiteral("The member's id, \"*\" for any"));
    stream_->setObjectName(QStringLiteral("cmb_condStream"));
    stream_->addItems({QStringLiteral("cam1"), QStringLiteral("screen1"), QStringLiteral("mic1"),
                       QStringLiteral("*")});
    direction_->setObjectName(QStringLiteral("cmb_condDirection"));
    // The attached value, not the caption, is what apply reads as the direction.
    direction_->addItem(QStringLiteral("up (as sent)"), true);
    direction_->addItem(QStringLiteral("down (as received)"), false);
    struct Figure {
        QLineEdit *edit;
        const char *name, *placeholder, *tip;
    };
    const Figure figures[] = {
        {loss_, "edt_condLoss", "0", "Packets lost, % (0 … 100)"},
        {burst_, "edt_condBurst", "1", "Mean length of a loss, in packets (1 … 1000)"},
        {delay_, "edt_condDelay", "0", "Delay added, ms (0 … 60000)"},
        {jitter_, "edt_condJitter", "0", "The delay varies by up to this, ms (0 … 60000)"},
        {rate_, "edt_condRate", "0", "Rate cap, kbit/s (0: no cap)"},
    };
    // The placeholders show what an empty field stands for, so they have to agree with the
    // defaults in readConditionInput, such as 1 for the burst.
    for (const Figure &f : figures) {
        f.edit->setObjectName(QLatin1String(f.name));
        f.edit->setPlaceholderText(QLatin1String(f.placeholder));
        f.edit->setToolTip(QLatin1String(f.tip));
        f.edit->setMaximumWidth(80);
    }
    apply_->setObjectName(QStringLiteral("btn_condApply"));
    clear_->setObjectName(QStringLiteral("btn_condClear"));
    clear_->setToolTip(
        QStringLiteral("No loss, delay or cap for this member, stream and direction"));
    result_->setObjectName(QStringLiteral("lbl_condResult"));
    result_->setTextInteractionFlags(Qt::TextSelectableByMouse);

    auto *rows = new QVBoxLayout(this);
    auto *what = new QHBoxLayout, *figuresRow = new QHBoxLayout;
    auto add = [](QHBoxLayout *row, const QString &text, QWidget *w) {
        auto *label = new QLabel(text);
        label->setBuddy(w);
        row->addWidget(label);
        row->addWidget(w);
        row->addSpacing(8);
    };
    add(what, QStringLiteral("member"), member_);
    add(what, QStringLiteral("stream"), stream_);
    add(what, QStringLiteral("direction"), direction_);
    what->addWidget(apply_);
    what->addWidget(clear_);
    what->addStretch(1);
    add(figuresRow, QStringLiteral("loss (%)"), loss_);
    add(figuresRow, QStringLiteral("burst (packets)"), burst_);
    add(figuresRow, QStringLiteral("delay (ms)"), delay_);
    add(figuresRow, QStringLiteral("jitter (ms)"), jitter_);
    add(figuresRow, QStringLiteral("rate (kbit/s)"), rate_);
    figuresRow->addStretch(1);
    rows->addLayout(what);
    rows->addLayout(figuresRow);
    rows->addWidget(result_);

    connect(apply_, &QPushButton::clicked, this, [this] { apply(false); });
    connect(clear_, &QPushButton::clicked, this, [this] { apply(true); });
    updateAvailability();
}

// Enables the whole group, and with it all its fields and buttons, only while there is an entry.
// Testing entry_ first matters because calling an empty std::function throws.
void ConditionsPanel::updateAvailability()
{
    const bool offered = entry_ && entry_();
    setEnabled(offered);
    setToolTip(offered ? QString()
                       : QStringLiteral("The engine offers no network conditions: it has no "
                                        "lyn_standin_set_network_condition"));
}

QString ConditionsPanel::result() const
{
    return result_->text();
}

// Serves both buttons. The input, the room and the entry are checked in that order, and the first
// obstacle is told in the result label without calling the engine.
void ConditionsPanel::apply(bool clear)
{
    const bool up = direction_->currentData().toBool();
    ConditionInput in;
    // Clearing passes empty figures, which readConditionInput turns into its defaults, and ignores
    // what the fields hold without changing them. Member and stream are still required, since they
    // say what to clear.
    const QString wrong =
        clear ? readConditionInput(member_->text(), stream_->currentText(), up, QString(),
                                   QString(), QString(), QString(), QString(), &in)
              : readConditionInput(member_->text(), stream_->currentText(), up, loss_->text(),
                                   burst_->text(), delay_->text(), jitter_->text(), rate_->text(),
                                   &in);
    if (!wrong.isEmpty()) {
        result_->setText(QStringLiteral("not applied: ") + wrong);
        return;
    }
    const QString room = room_ ? room_() : QString();
    if (room.isEmpty()) {
        result_->setText(QStringLiteral("not applied: no room is joined"));
        return;
    }
    // Asked for again although the button was enabled: that state dates from the last
    // updateAvailability, and the entry may have gone since.
    const ConditionEntry entry = entry_ ? entry_() : nullptr;
    if (!entry) {
        result_->setText(QStringLiteral("not applied: the engine offers no network conditions"));
        return;
    }
    // These arrays own the UTF-8 bytes behind the pointers handed to the engine and keep them
    // valid until the call is over.
    const QByteArray r = room.toUtf8(), m = in.member.toUtf8(), s = in.stream.toUtf8();
    const int code = entry(r.constData(), m.constData(), s.constData(), in.up ? 1 : 0,
                           in.lossPercent, in.burst, in.delayMs, in.jitterMs, in.rateKbps);
    const QString what =
        QStringLiteral("%1's %2 %3")
            .arg(in.member, in.stream,
                 in.up ? QStringLiteral("as sent") : QStringLiteral("as received"));
    // Zero is success. Any other code is shown as a number, with 2005 also naming the room, and
    // the wording for success depends on which button was pressed.
    if (code == 0)
        result_->setText((clear ? QStringLiteral("cleared: ") : QStringLiteral("applied: ")) +
                         what);
    else if (code == 2005)
        result_->setText(QStringLiteral("the engine refused it (2005): room %1 is not joined "
                                        "where it applies them")
                             .arg(room));
    else
        result_->setText(QStringLiteral("the engine refused it (%1)").arg(code));
}
