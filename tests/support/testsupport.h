#ifndef TESTSUPPORT_H
#define TESTSUPPORT_H

#include <QApplication>
#include <QByteArray>
#include <QDialog>
#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QWidget>
#include <QtGlobal>

#include <functional>
#include <memory>

// Collects, in order, every message that reaches the log pane (what the
// message wrapper emits on the GUI thread). Creating one installs the
// console's message handler if nothing has yet.
class PaneCapture : public QObject
{
    Q_OBJECT
public:
    PaneCapture();

    const QStringList &lines() const { return lines_; }
    void clear() { lines_.clear(); }
    bool contains(const QString &line) const { return lines_.contains(line); }
    int count(const QString &line) const { return lines_.count(line); }
    // Captured lines that start with `prefix`, in order.
    QStringList startingWith(const QString &prefix) const;

    // Wait (event loop running) until the condition holds; false on timeout.
    bool waitFor(const QString &line, int timeoutMs = 10000);
    bool waitForCount(int count, int timeoutMs = 10000);
    bool waitForPrefix(const QString &prefix, int timeoutMs = 10000);

    // True if every message arrived on the GUI thread.
    bool allOnGuiThread() const { return allOnGuiThread_; }

private slots:
    void onMessage(QtMsgType type, const QString &msg);

private:
    QStringList lines_;
    bool allOnGuiThread_ = true;
};

// Runs `action` on the next modal widget as soon as it is shown (the caller
// then opens it, e.g. with exec()). Gives up after timeoutMs.
inline void onNextModal(const std::function<void(QWidget *)> &action, int timeoutMs = 10000)
{
    auto *timer = new QTimer(qApp);
    auto clock = std::make_shared<QElapsedTimer>();
    clock->start();
    QObject::connect(timer, &QTimer::timeout, timer, [timer, clock, action, timeoutMs] {
        QWidget *modal = QApplication::activeModalWidget();
        if (modal && modal->isVisible()) {
            timer->stop();
            timer->deleteLater();
            action(modal);
        } else if (clock->elapsed() > timeoutMs) {
            timer->stop();
            timer->deleteLater();
        }
    });
    timer->start(10);
}

// The next modal dialog is accepted / rejected as soon as it shows.
inline void acceptNextDialog(int timeoutMs = 10000)
{
    onNextModal(
        [](QWidget *w) {
            if (auto *dialog = qobject_cast<QDialog *>(w))
                dialog->accept();
        },
        timeoutMs);
}

inline void rejectNextDialog(int timeoutMs = 10000)
{
    onNextModal(
        [](QWidget *w) {
            if (auto *dialog = qobject_cast<QDialog *>(w))
                dialog->reject();
        },
        timeoutMs);
}

// setting.ini and lyn_credentials.ini beside the test executable, where the
// console reads them. `body` is raw INI text; the files are replaced whole.
QString settingIniPath();
void writeSettingIni(const QString &body);
// The bytes as given, for files that are not valid text.
void writeSettingIniRaw(const QByteArray &bytes);
void removeSettingIni();
QString credentialsIniPath();
void writeCredentialsIni(const QString &body);
void removeCredentialsIni();

#endif
