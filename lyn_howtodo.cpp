#include "lyn_howtodo.h"

#include "log2ui.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QScrollBar>
#include <QTextCursor>
#include <QTextDocument>

namespace {

// The folder of the running executable, known before the application object
// exists (plug-ins may be looked up while it is being built).
QString executableDir()
{
    const QString exe = QFile::symLinkTarget(QStringLiteral("/proc/self/exe"));
    return exe.isEmpty() ? QString() : QFileInfo(exe).absolutePath();
}

// Laying out one unbroken line costs the text edit time that grows with the
// square of its length (a minute or more for a megabyte, which another
// member's id can be); ordinary lines are far below this.
const int kMaxPaneLine = 8192;

QString paneLine(const QString &msg)
{
    if (msg.size() <= kMaxPaneLine)
        return msg;
    int keep = kMaxPaneLine;
    if (msg.at(keep - 1).isHighSurrogate())
        --keep;
    return msg.left(keep) + QStringLiteral("\u2026 (%1 more characters)").arg(msg.size() - keep);
}

} // namespace

void initMainSettings()
{
    QCoreApplication::setAttribute(Qt::AA_UseOpenGLES, true);
    // The video views are native windows; without this the toolkit makes
    // every sibling of their ancestors native too, a hundred X windows.
    QCoreApplication::setAttribute(Qt::AA_DontCreateNativeWidgetSiblings, true);
    // Nothing here draws with OpenGL (the engine draws video through X11),
    // so the toolkit's GL set-up for the first native window is skipped.
    qputenv("QT_XCB_GL_INTEGRATION", "none");
    // The plug-ins folder of the installation, beside the executable: one
    // relative to the working directory would load whatever code the folder
    // the console is started from holds.
    const QString dir = executableDir();
    if (!dir.isEmpty())
        QCoreApplication::addLibraryPath(dir + QStringLiteral("/plugins"));
    initTextCodec();
}

lyn_howtodo::lyn_howtodo(QWidget *parent) : QMainWindow(parent)
{
    ui.setupUi(this);
    // Releasing the engine (the button or closing the window) leaves a joined
    // room first, as the leave button does.
    connect(ui.engine, &Use_Engine::releasing, ui.room, &Use_Room::leaveBeforeRelease);
    connect(MsgHandlerWapper::instance(), &MsgHandlerWapper::message, this,
            &lyn_howtodo::outputMessage);
}

lyn_howtodo::~lyn_howtodo()
{
    // The panels still write messages while the widget tree below is torn
    // down; none of them may reach a window that is going away.
    if (MsgHandlerWapper *wrapper = MsgHandlerWapper::instance())
        disconnect(wrapper, nullptr, this, nullptr);
}

void lyn_howtodo::outputMessage(QtMsgType, const QString &msg)
{
    QTextEdit *pane = ui.txt_operateLog;
    if (!pane)
        return;
    // Inserted as plain text: messages carry ids and data from other room
    // members, which must not be read as markup.
    QScrollBar *bar = pane->verticalScrollBar();
    const bool atBottom = bar->value() >= bar->maximum();
    QTextDocument *document = pane->document();
    QTextCursor cursor(document);
    cursor.movePosition(QTextCursor::End);
    cursor.beginEditBlock();
    if (!document->isEmpty())
        cursor.insertBlock();
    cursor.insertText(paneLine(escapeForDisplay(msg)));
    cursor.endEditBlock();
    if (atBottom)
        bar->setValue(bar->maximum());
}
