#ifndef GUITHREAD_H
#define GUITHREAD_H

#include <QMetaObject>
#include <QObject>
#include <QThread>
#include <utility>

// Runs f on the thread of `context`, now if we are already there. Engine
// callbacks use it to reach widgets: the call is queued with copies of what
// f captured, and dropped if `context` is destroyed before it runs.
template <typename F> void onGuiThread(QObject *context, F &&f)
{
    if (QThread::currentThread() == context->thread())
        f();
    else
        QMetaObject::invokeMethod(context, std::forward<F>(f), Qt::QueuedConnection);
}

#endif
