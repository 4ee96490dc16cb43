#ifndef LOG2UI_H
#define LOG2UI_H

#include "lyn_types.h"

#include <QAtomicPointer>
#include <QObject>
#include <QString>
#include <QtGlobal>

class QAbstractButton;
class QListWidget;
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
QString GetLogFile();

int GetRandomNumber();
orvo::String GetRandomNumberWithPrefix(const orvo::String &pre);
void ButtonChecked(QAbstractButton *btn, bool checked, const QString &text);
void QListWidgetAddItem(QListWidget *lst, const char *name, const char *id);

#endif
