#ifndef LOG2UI_H
#define LOG2UI_H

#include "lyn_types.h"

#include <QAtomicPointer>
#include <QObject>
#include <QString>
#include <QtGlobal>

class QAbstractButton;
class QListWidget;
class QListWidgetItem;
class QTextCodec;

// Carries accepted debug messages to the GUI thread, where the main window
// shows them. Owned by the application object.
class MsgHandlerWapper : public QObject
{
    Q_OBJECT
public:
    // Null once the wrapper has gone with the application object.
    static MsgHandlerWapper *instance();
    ~MsgHandlerWapper() override;

signals:
    void message(QtMsgType type, const QString &msg);

private:
    MsgHandlerWapper();

    static QAtomicPointer<MsgHandlerWapper> m_instance;
    static QAtomicInt m_destroyed;
};

void msgHandlerFunction(QtMsgType type, const QMessageLogContext &context, const QString &msg);
bool logFilter(const char *file);

extern QTextCodec *g_textcodec;
void initTextCodec();

QString OutputWithRet(Result ret);

// Member-supplied text made safe to show: every character that would start a
// new line or paragraph, every bidirectional control and every other control
// character is written as a visible escape, so one message stays one line
// and reads in the order it was written. Applying it twice changes nothing.
QString escapeForDisplay(const QString &text);
// The URL with the password of its user information masked; a URL without
// user information is returned as it is.
QString maskUrlUserInfo(const QString &url);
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
