#include "log2ui.h"

#include <QAbstractButton>
#include <QCoreApplication>
#include <QListWidget>
#include <QListWidgetItem>
#include <QMetaObject>
#include <QMutex>
#include <QMutexLocker>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTextCodec>
#include <QThread>
#include <QTimer>

#include <malloc.h>
#include <sys/random.h>

#include <array>
#include <atomic>
#include <cstring>
#include <deque>
#include <vector>

QAtomicPointer<MsgHandlerWapper> MsgHandlerWapper::m_instance;
QAtomicInt MsgHandlerWapper::m_destroyed;

QTextCodec *g_textcodec = QTextCodec::codecForName("utf-8");

namespace {

// What was installed before the console's handler (Qt's default output
// unless something else came first); messages the pane does not take and
// that matter go there.
std::atomic<QtMessageHandler> g_previousHandler{nullptr};

struct Pending {
    QtMsgType type;
    QString text;
};

// The queue between the writing threads and the GUI thread. Kept apart from
// the wrapper so that a writer never touches a wrapper that is going away:
// the wrapper's destructor closes the queue under the same lock.
struct MessageQueue {
    QMutex mutex;
    std::deque<Pending> pending;
    bool flushPosted = false;
    bool closed = false;
    // Handed over since the queue was last empty.
    size_t handedSinceEmpty = 0;
};

// A backlog this long (a flood the pane could not keep up with) leaves
// megabytes freed in the writing threads' heaps, which the allocator keeps
// unless asked to give them back.
const size_t kTrimAfterBacklog = 20000;

MessageQueue &messageQueue()
{
    static MessageQueue queue;
    return queue;
}

// Laying out one unbroken line costs the text edit time that grows with the
// square of its length (a minute or more for a megabyte, which another
// member's id can be); ordinary lines are far below this.
const int kMaxPaneLine = 8192;

} // namespace

QString paneText(const QString &msg)
{
    QString text = escapeForDisplay(msg);
    if (text.size() <= kMaxPaneLine)
        return text;
    int keep = kMaxPaneLine;
    if (text.at(keep - 1).isHighSurrogate())
        --keep;
    return text.left(keep) + QStringLiteral("\u2026 (%1 more characters)").arg(text.size() - keep);
}

MsgHandlerWapper *MsgHandlerWapper::instance()
{
    MsgHandlerWapper *wrapper = m_instance.loadAcquire();
    if (wrapper)
        return wrapper;
    static QMutex mutex;
    QMutexLocker locker(&mutex);
    // Once gone, the wrapper is not rebuilt: messages written during or after
    // the application's teardown are dropped.
    if (m_destroyed.loadAcquire())
        return nullptr;
    wrapper = m_instance.loadAcquire();
    if (!wrapper) {
        wrapper = new MsgHandlerWapper;
        m_instance.storeRelease(wrapper);
    }
    return wrapper;
}

MsgHandlerWapper::MsgHandlerWapper()
    : QObject(QCoreApplication::instance()), next_(new QTimer(this))
{
    next_->setSingleShot(true);
    next_->setInterval(0);
    connect(next_, &QTimer::timeout, this, [this] { flush(false); });
    qRegisterMetaType<QtMsgType>("QtMsgType");
    g_previousHandler.store(qInstallMessageHandler(msgHandlerFunction));
}

MsgHandlerWapper::~MsgHandlerWapper()
{
    MessageQueue &queue = messageQueue();
    QMutexLocker locker(&queue.mutex);
    queue.closed = true;
    queue.pending.clear();
    m_destroyed.storeRelease(1);
    m_instance.storeRelease(nullptr);
}

void MsgHandlerWapper::flush(bool all)
{
    // Re-entered from a slot that writes a message: the outer flush goes on
    // with the rest, in order.
    static bool flushing = false;
    if (flushing)
        return;
    flushing = true;
    MessageQueue &queue = messageQueue();
    std::vector<Pending> batch;
    QStringList texts;
    bool trim = false;
    bool more = false;
    for (;;) {
        {
            QMutexLocker locker(&queue.mutex);
            if (queue.closed)
                break;
            const size_t take =
                all ? queue.pending.size() : std::min<size_t>(queue.pending.size(), kBatchSize);
            batch.reserve(take);
            for (size_t i = 0; i < take; ++i) {
                batch.push_back(std::move(queue.pending.front()));
                queue.pending.pop_front();
            }
            queue.handedSinceEmpty += take;
            if (queue.pending.empty()) {
                trim = trim || queue.handedSinceEmpty >= kTrimAfterBacklog;
                queue.handedSinceEmpty = 0;
            }
            if (!all) {
                if (queue.pending.empty())
                    queue.flushPosted = false;
                else
                    more = true;
            }
        }
        if (batch.empty())
            break;
        texts.reserve(int(batch.size()));
        for (const Pending &p : batch)
            texts.append(p.text);
        emit messages(texts);
        for (const Pending &p : batch)
            emit message(p.type, p.text);
        batch.clear();
        texts.clear();
        if (!all)
            break;
    }
    flushing = false;
    // Again for the rest, once this batch is shown, as a timer rather than a
    // posted call: the event loop takes posted calls before timers, so input
    // and a timer that fell due during this batch would otherwise wait for
    // the next one too.
    if (more)
        next_->start();
    if (trim)
        malloc_trim(0);
}

void msgHandlerFunction(QtMsgType type, const QMessageLogContext &context, const QString &msg)
{
    if (!logFilter(context.file)) {
        // The pane takes only the console's own modules; warnings and worse
        // from anywhere else (Qt's own among them) still reach stderr.
        if (type != QtDebugMsg && type != QtInfoMsg) {
            if (QtMessageHandler previous = g_previousHandler.load())
                previous(type, context, msg);
        }
        return;
    }
    MsgHandlerWapper *wrapper = MsgHandlerWapper::instance();
    if (!wrapper)
        return;
    // Escaped and cut on the writing thread, off the GUI thread's time.
    QString text = paneText(msg);
    MessageQueue &queue = messageQueue();
    const bool onGuiThread = QThread::currentThread() == wrapper->thread();
    {
        QMutexLocker locker(&queue.mutex);
        if (queue.closed)
            return;
        queue.pending.push_back({type, std::move(text)});
        // Also from the GUI thread: a message written inside a flush waits
        // for the next one.
        if (!queue.flushPosted) {
            queue.flushPosted = true;
            QMetaObject::invokeMethod(
                wrapper, [wrapper] { wrapper->flush(false); }, Qt::QueuedConnection);
        }
    }
    // Written on the GUI thread: shown, after everything queued before it,
    // before the call that wrote it returns.
    if (onGuiThread)
        wrapper->flush(true);
}

bool logFilter(const char *file)
{
    if (!file)
        return false;
    static const std::array<QByteArray, 7> logfiles = {
        QByteArray("lyn_howtodo") + ".cpp", QByteArray("use_engine") + ".cpp",
        QByteArray("com_room") + ".cpp",    QByteArray("com_video") + ".cpp",
        QByteArray("com_audio") + ".cpp",   QByteArray("dlg_videobitrates") + ".cpp",
        QByteArray("use_video") + ".cpp",
    };
    for (const QByteArray &entry : logfiles) {
        if (std::strstr(file, entry.constData()))
            return true;
    }
    return false;
}

void initTextCodec()
{
    QTextCodec::setCodecForLocale(g_textcodec);
}

QString OutputWithRet(Result ret)
{
    if (ret == 0)
        return QStringLiteral("成功");
    return QStringLiteral("failed, ret=%1").arg(ret);
}

QDebug operator<<(QDebug debug, const BareText &item)
{
    // Quoting off for this item only, as a char pointer is written.
    const QDebugStateSaver saver(debug);
    debug.noquote() << QString::fromUtf8(item.text.data(), int(item.text.size()));
    return debug;
}

QString escapeForDisplay(const QString &text)
{
    // A backslash is kept as it is: the debug stream already writes a quoted
    // item's backslash doubled, and a bare one can only make text that looks
    // like an escape, never a second line or reordered text.
    // U+FDD0 and U+FDD1 are the text document's own frame markers: inserted
    // as text, each starts a new block just as a paragraph separator does.
    auto needsEscape = [](char16_t c) {
        return c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0x2028 || c == 0x2029 ||
               (c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069) || c == 0x200e ||
               c == 0x200f || c == 0x061c || c == 0xfdd0 || c == 0xfdd1;
    };
    int first = 0;
    while (first < text.size() && !needsEscape(text.at(first).unicode()))
        ++first;
    if (first == text.size())
        return text;

    QString out;
    out.reserve(text.size() + 16);
    out.append(text.constData(), first);
    for (int i = first; i < text.size(); ++i) {
        const char16_t c = text.at(i).unicode();
        if (!needsEscape(c)) {
            out.append(QChar(c));
            continue;
        }
        switch (c) {
        case '\n':
            out.append(QStringLiteral("\\n"));
            break;
        case '\r':
            out.append(QStringLiteral("\\r"));
            break;
        case '\t':
            out.append(QStringLiteral("\\t"));
            break;
        case '\v':
            out.append(QStringLiteral("\\v"));
            break;
        case '\f':
            out.append(QStringLiteral("\\f"));
            break;
        default:
            // Fixed width, so the escape cannot run into a following digit.
            out.append(QStringLiteral("\\u"));
            for (int shift = 12; shift >= 0; shift -= 4)
                out.append(QLatin1Char("0123456789ABCDEF"[(c >> shift) & 0xf]));
            break;
        }
    }
    return out;
}

QString maskUrlUserInfo(const QString &url)
{
    // The engine's log masks a site by the same rule. The user information
    // starts after a leading scheme and its slashes, a mistyped single one
    // included; without a leading "scheme:/" it starts at the very start
    // ("user:pw@host" would otherwise read as the scheme "user" and show the
    // password). It ends at the last "@": a password may hold "/", "?", "#"
    // and "@" itself. A path holding "@" is masked too; showing too little
    // of a site is the safe side.
    static const QRegularExpression scheme(QStringLiteral("^[A-Za-z][A-Za-z0-9+.-]*:/+"));
    const QRegularExpressionMatch leading = scheme.match(url);
    const int start = leading.hasMatch() ? leading.capturedLength() : 0;
    const int at = url.lastIndexOf(QLatin1Char('@'));
    if (at < start)
        return url;
    const int colon = url.indexOf(QLatin1Char(':'), start);
    // With no password, the user part alone may be a token: masked whole.
    const int keep = colon >= 0 && colon < at ? colon + 1 : start;
    return url.left(keep) + QStringLiteral("***") + url.mid(at);
}

QString GetLogFile()
{
    QString path = QCoreApplication::applicationDirPath() + QStringLiteral("/logs");
    if (path.lastIndexOf(QLatin1Char('/')) != path.length() - 1)
        path += QLatin1Char('/');
    return path + QStringLiteral("lyn_howtodo_") +
           QString::number(QCoreApplication::applicationPid());
}

int GetRandomNumber()
{
    // Drawn from the kernel's random source over a range wide enough that
    // consoles joining the same room at the same moment practically never
    // share an id. Not the toolkit's system generator: it prefers the CPU's
    // own instruction, which on some virtual machines gives the same number
    // twice in a row about once in 20,000 draws.
    // Rejection keeps every number below the bound equally likely.
    constexpr quint32 limit = quint32(0xFFFFFFFFu / kRandomNumberRange) * kRandomNumberRange;
    for (;;) {
        quint32 v = 0;
        if (::getrandom(&v, sizeof v, 0) != ssize_t(sizeof v))
            return int(QRandomGenerator::system()->bounded(kRandomNumberRange));
        if (v < limit)
            return int(v % kRandomNumberRange);
    }
}

orvo::String GetRandomNumberWithPrefix(const orvo::String &pre)
{
    // Longer prefixes are kept whole rather than cut at a fixed buffer size.
    return pre + std::to_string(GetRandomNumber());
}

// Widgets belong to the GUI thread: an engine callback that reaches one
// without moving there first races, so it stops here, in every build.
static void requireGuiThread(const QObject *widget, const char *helper)
{
    if (QThread::currentThread() != widget->thread())
        qFatal("%s called off the GUI thread", helper);
}

void ButtonChecked(QAbstractButton *btn, bool checked, const QString &text)
{
    requireGuiThread(btn, "ButtonChecked");
    btn->setChecked(checked);
    btn->setText(text);
}

void QListWidgetAddItem(QListWidget *lst, const char *name, const char *id)
{
    requireGuiThread(lst, "QListWidgetAddItem");
    auto *item = new QListWidgetItem;
    item->setData(Qt::DisplayRole, QString::fromUtf8(name));
    item->setData(Qt::UserRole, QString::fromUtf8(id));
    lst->addItem(item);
}

void QListWidgetAddItem(QListWidget *lst, const orvo::String &name, const orvo::String &id)
{
    requireGuiThread(lst, "QListWidgetAddItem");
    auto *item = new QListWidgetItem;
    item->setData(Qt::DisplayRole,
                  escapeForDisplay(QString::fromUtf8(name.data(), int(name.size()))));
    item->setData(Qt::UserRole, QByteArray(id.data(), int(id.size())));
    lst->addItem(item);
}

orvo::String QListWidgetItemId(const QListWidgetItem *item)
{
    if (!item)
        return {};
    const QVariant id = item->data(Qt::UserRole);
    const QByteArray bytes =
        id.type() == QVariant::ByteArray ? id.toByteArray() : id.toString().toUtf8();
    return orvo::String(bytes.constData(), size_t(bytes.size()));
}
