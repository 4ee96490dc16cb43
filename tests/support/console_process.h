#ifndef CONSOLE_PROCESS_H
#define CONSOLE_PROCESS_H

// The real console executable run as a child, from a folder of its own (its
// setting.ini, plugins/ and logs/ lie beside it), with a bounded wait on
// every step.

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QtTest>

#include "private_xserver.h"

class ConsoleProcess
{
public:
    // Copies the executable and the engine's two libraries into bin/ of a
    // fresh folder; the working directory is its sibling work/.
    bool install()
    {
        if (!root_.isValid())
            return false;
        const QFileInfo exe(QStringLiteral(LYN_CONSOLE_EXE));
        if (!QDir().mkpath(binDir()) || !QDir().mkpath(workDir()) ||
            !QFile::copy(exe.absoluteFilePath(), binDir() + QStringLiteral("/lyn_howtodo")))
            return false;
        for (const QString &lib : {QStringLiteral("/libcn_orvo_lyn_so.so"),
                                   QStringLiteral("/libcn_orvo_lyn_standin.so")}) {
            if (!QFile::copy(exe.absolutePath() + lib, binDir() + lib))
                return false;
        }
        return true;
    }
    QString binDir() const { return root_.path() + QStringLiteral("/bin"); }
    QString workDir() const { return root_.path() + QStringLiteral("/work"); }

    void start(QProcessEnvironment env = QProcessEnvironment::systemEnvironment())
    {
        // In the thread-sanitizer job the child is a whole console, whose
        // libraries (D-Bus among them) the suppressions do not cover; what
        // these tests look at is its output and exit, not its races.
        if (env.contains(QStringLiteral("TSAN_OPTIONS")))
            env.insert(QStringLiteral("TSAN_OPTIONS"), env.value(QStringLiteral("TSAN_OPTIONS")) +
                                                           QStringLiteral(":report_bugs=0"));
        // The console loads the engine library with dlopen, and with it
        // libraries that keep thread-local storage (gnutls among them); the
        // leak checker's tracer crashes at exit scanning such storage. Not
        // counting it as roots can only report more leaks, never fewer.
        if (env.contains(QStringLiteral("LSAN_OPTIONS")))
            env.insert(QStringLiteral("LSAN_OPTIONS"),
                       env.value(QStringLiteral("LSAN_OPTIONS")) + QStringLiteral(":use_tls=0"));
        process_.setProcessEnvironment(env);
        process_.setWorkingDirectory(workDir());
        process_.start(binDir() + QStringLiteral("/lyn_howtodo"), QStringList());
    }
    QProcess &process() { return process_; }

    // Starts `xserver` (the test's own X server, so that the console is the
    // only window there) and the console on it, xcb platform; true once its
    // main window is mapped. The test's own DISPLAY is left as it was.
    bool startOnOwnDisplay(PrivateXServer &xserver)
    {
        const QByteArray shared = qgetenv("DISPLAY");
        const bool started = xserver.start("1280x1024x24");
        const QByteArray display = qgetenv("DISPLAY");
        qputenv("DISPLAY", shared);
        if (!started)
            return false;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DISPLAY"), QString::fromLatin1(display));
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        start(env);
        return waitForMainWindow(display);
    }

    // True once the main window is mapped on `display` (the only console
    // there: a display of the test's own).
    static bool waitForMainWindow(const QByteArray &display, int timeoutMs = 30000);

    // Ends the child (if still running) and waits for it.
    void stop()
    {
        if (process_.state() != QProcess::NotRunning) {
            process_.terminate();
            if (!process_.waitForFinished(10000)) {
                process_.kill();
                process_.waitForFinished(10000);
            }
        }
    }
    ~ConsoleProcess() { stop(); }

private:
    QTemporaryDir root_;
    QProcess process_;
};

#endif
