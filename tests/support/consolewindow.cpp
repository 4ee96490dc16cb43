#include "consolewindow.h"

#include <QAbstractButton>
#include <QCoreApplication>
#include <QLineEdit>
#include <QListWidget>
#include <QTabWidget>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextEdit>
#include <QtTest>

#include "lyn_howtodo.h"
#include "standin_control.h"
#include "testsupport.h"
#include "videoview2.h"

namespace control = standin::control;

namespace e2e {

ConsoleWindow::ConsoleWindow() : window_(new lyn_howtodo)
{
    window_->show();
    if (!QTest::qWaitForWindowExposed(window_))
        qWarning("the console's window was not exposed");
}

ConsoleWindow::~ConsoleWindow()
{
    destroy();
}

void ConsoleWindow::destroy()
{
    // Makes a second call harmless: the destructor calls this again after an explicit destroy().
    if (!window_)
        return;
    window_->close();
    delete window_;
    window_ = nullptr;
}

// Walks the path from the outside in, each name searched among all descendants of the object found
// before. For "video/btn_x" it finds "video" in the window, then "btn_x" anywhere below it.
QObject *ConsoleWindow::findObject(const char *path, const QMetaObject *type) const
{
    const QStringList names = QString::fromLatin1(path).split('/');
    QObject *scope = window_;
    for (int i = 0; i < names.size(); ++i) {
        QList<QObject *> found;
        for (QObject *o : scope->findChildren<QObject *>(names.at(i))) {
            // Only the last name is filtered by type; an outer name must be unique among objects
            // of every type.
            if (i + 1 < names.size() || type->cast(o))
                found << o;
        }
        // None or several matches end the process, so a test never acts on an ambiguous widget.
        if (found.size() != 1)
            qFatal("%d objects at %s", int(found.size()), path);
        scope = found.first();
    }
    return scope;
}

QAbstractButton *ConsoleWindow::button(const char *name) const
{
    return find<QAbstractButton>(name);
}

QListWidget *ConsoleWindow::list(const char *name) const
{
    return find<QListWidget>(name);
}

void ConsoleWindow::click(const char *buttonName)
{
    QAbstractButton *b = button(buttonName);
    if (!b)
        qFatal("no button %s", buttonName);
    QTest::mouseClick(b, Qt::LeftButton, Qt::NoModifier, b->rect().center());
}

void ConsoleWindow::showTab(const char *tabName)
{
    auto *tabs = find<QTabWidget>("tabs_modules");
    tabs->setCurrentWidget(find<QWidget>(tabName));
}

bool ConsoleWindow::select(const char *listName, const QString &key)
{
    QListWidget *l = list(listName);
    for (int row = 0; row < l->count(); ++row) {
        QListWidgetItem *item = l->item(row);
        if (item->data(Qt::UserRole).toString() == key || item->text() == key) {
            // The click below goes to viewport coordinates, so the row must be scrolled into view
            // first.
            l->scrollToItem(item);
            QTest::mouseClick(l->viewport(), Qt::LeftButton, Qt::NoModifier,
                              l->visualItemRect(item).center());
            return item->isSelected();
        }
    }
    return false;
}

void ConsoleWindow::type(const char *editName, const QString &text)
{
    auto *edit = find<QLineEdit>(editName);
    // With the old text selected, the first key typed replaces it; an empty `text` types nothing
    // and leaves the old text in place.
    edit->selectAll();
    QTest::keyClicks(edit, text);
}

QStringList ConsoleWindow::paneLines() const
{
    QStringList lines;
    const QTextDocument *document = find<QTextEdit>("txt_operateLog")->document();
    // An empty document still has one block, which would otherwise count as one blank line.
    if (document->isEmpty())
        return lines;
    for (QTextBlock block = document->begin(); block != document->end(); block = block.next())
        lines << block.text();
    return lines;
}

QStringList ConsoleWindow::nextLines(int from, int count, int timeoutMs) const
{
    // With from 3 and count 2 this waits for five lines, then returns those at indexes 3 and 4.
    const bool enough =
        QTest::qWaitFor([&] { return paneLines().size() >= from + count; }, timeoutMs);
    Q_UNUSED(enough) // a short list shows in the caller's comparison
    return paneLines().mid(from, count);
}

bool ConsoleWindow::waitForLine(const QString &line, int timeoutMs) const
{
    // Matches a whole line anywhere in the pane, so one logged earlier satisfies it at once.
    return QTest::qWaitFor([&] { return paneLines().contains(line); }, timeoutMs);
}

bool ConsoleWindow::initEngine()
{
    click("btn_engInit");
    return waitForLine(QStringLiteral("\"Engine 初始化 \" \"成功\""));
}

bool ConsoleWindow::joinRoom()
{
    // Must be set up before the click that brings up the dialog.
    acceptNextDialog();
    click("btn_roomJoin");
    return waitForLine(roomLine(roomId(), QStringLiteral("\" 加入：\" \"成功\"")));
}

QString ConsoleWindow::roomId() const
{
    return find<QLineEdit>("edt_roomId")->text();
}

QString ConsoleWindow::selfUser() const
{
    // Looks the room up by the edit's current text, which must still be the joined room's id.
    return QString::fromStdString(control::roomState(roomId().toStdString()).localUserId);
}

orvo::lyn::IVideoRender *ConsoleWindow::render(const char *container) const
{
    return find<QWidget>(container)->findChild<CVideoView2 *>()->getRender();
}

unsigned long ConsoleWindow::videoWindow(const char *container) const
{
    return find<QWidget>(container)->findChild<CVideoView2 *>()->videoWindow();
}

QString ConsoleWindow::renderedDevice(const char *container) const
{
    return QString::fromStdString(control::renderedDevice(render(container)));
}

void settle()
{
    // A callback run on the GUI thread may call the engine, whose answers
    // are then due in turn: two rounds.
    for (int round = 0; round < 2; ++round) {
        // Engine callbacks are drained first, so that what they post to the GUI thread is
        // delivered by the two calls after it.
        control::drain(10000);
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    }
}

QString roomLine(const QString &roomId, const QString &rest)
{
    // The quotes belong to the logged text: room 42 with rest "x" in quotes gives "--- Room " 42
    // "x".
    return QStringLiteral("\"--- Room \" ") + roomId + ' ' + rest;
}

QString audioLine(const QString &rest)
{
    return QStringLiteral("\"---- Audio \" ") + rest;
}

QString videoLine(const QString &rest)
{
    return QStringLiteral("\"---- Video \" ") + rest;
}

} // namespace e2e
