#ifndef LOG2UI_H
#define LOG2UI_H

#include "lyn_types.h"

#include <QAtomicPointer>
#include <QDebug>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <string_view>

class QAbstractButton;
class QListWidget;
class QListWidgetItem;
class QTextCodec;
class QTimer;

// Carries accepted debug messages to the GUI thread, where the main window
// shows them. Owned by the application object.
//
// Messages are queued under a lock and handed over in batches: one flush is
// posted when the queue goes from empty to non-empty, and each flush hands
// over a bounded batch and posts itself again for the rest, so input and
// timers run between batches. A message written on the GUI thread is handed
// over, after everything queued before it, before the call that wrote it
// returns.
class MsgHandlerWapper : public QObject
{
    Q_OBJECT
public:
    // Null once the wrapper has gone with the application object.
    static MsgHandlerWapper *instance();
    ~MsgHandlerWapper() override;

    // Hands over, now, everything queued so far: for a window going away,
    // when no event loop will run the posted hand-over. GUI thread only.
    void handOverPending() { flush(true); }

    // Most messages one posted flush hands over.
    static const int kBatchSize = 1000;

signals:
    // Every message, in order, after the batch that holds it was shown.
    void message(QtMsgType type, const QString &msg);
    // The texts of a batch, in order; what the pane inserts in one edit.
    void messages(const QStringList &texts);

private:
    MsgHandlerWapper();
    friend void msgHandlerFunction(QtMsgType, const QMessageLogContext &, const QString &);
    void flush(bool all);

    QTimer *next_;

    static QAtomicPointer<MsgHandlerWapper> m_instance;
    static QAtomicInt m_destroyed;
};

void msgHandlerFunction(QtMsgType type, const QMessageLogContext &context, const QString &msg);
bool logFilter(const char *file);

extern QTextCodec *g_textcodec;
void initTextCodec();

QString OutputWithRet(Result ret);

// An 8-bit text item (an id, a key, a value) for the debug stream: written
// bare, as a char pointer is, but to its end, so an id that holds a NUL is
// not cut there (the pane shows the NUL as an escape). Use it within the
// statement only: it refers to the text, it does not copy it.
struct BareText {
    std::string_view text;
};
inline BareText bareText(std::string_view text)
{
    return BareText{text};
}
QDebug operator<<(QDebug debug, const BareText &item);

// Member-supplied text made safe to show: every character that would start a
// new line, paragraph or text frame, every bidirectional control and every
// other control character is written as a visible escape, so one message stays one line
// and reads in the order it was written. Applying it twice changes nothing.
QString escapeForDisplay(const QString &text);
// The URL with the password of its user information masked; a URL without
// user information is returned as it is.
QString maskUrlUserInfo(const QString &url);
// A message as the pane shows it: escaped, and cut if too long to lay out.
QString paneText(const QString &msg);
QString GetLogFile();

// Upper bound (exclusive) of GetRandomNumber.
const quint32 kRandomNumberRange = 1000000000;
int GetRandomNumber();
orvo::String GetRandomNumberWithPrefix(const orvo::String &pre);
void ButtonChecked(QAbstractButton *btn, bool checked, const QString &text);
void QListWidgetAddItem(QListWidget *lst, const char *name, const char *id);
// For names and ids that came from the engine or another member: the name is
// shown escaped, the id is kept as its exact bytes (embedded NULs included),
// as a QByteArray under Qt::UserRole. Read it back with QListWidgetItemId.
void QListWidgetAddItem(QListWidget *lst, const orvo::String &name, const orvo::String &id);
// The id kept by either form of QListWidgetAddItem, byte for byte; empty for
// a null item.
orvo::String QListWidgetItemId(const QListWidgetItem *item);

#endif
