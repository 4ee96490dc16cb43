#include "lyn_howtodo.h"

#include "instruments.h"
#include "log2ui.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The folder of the running executable, known before the application object
// exists (plug-ins may be looked up while it is being built).
QString executableDir()
{
    const QString exe = QFile::symLinkTarget(QStringLiteral("/proc/self/exe"));
    return exe.isEmpty() ? QString() : QFileInfo(exe).absolutePath();
}

bool writeAll(int fd, const char *data, size_t size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += n;
        size -= size_t(n);
    }
    return true;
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
    ui.txt_operateLog->setMaximumBlockCount(kPaneLineLimit);

    const QString path = transcriptPath();
    const QByteArray dir = QFile::encodeName(QFileInfo(path).absolutePath());
    if (::mkdir(dir.constData(), 0755) != 0 && errno != EEXIST)
        std::fprintf(stderr, "lyn_howtodo: cannot create %s: %s\n", dir.constData(),
                     std::strerror(errno));
    // Fresh for each run, and never through a link planted at its name.
    transcript_ = ::open(QFile::encodeName(path).constData(),
                         O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (transcript_ < 0) {
        transcriptFailed_ = true;
        std::fprintf(stderr, "lyn_howtodo: pane transcript %s not written: %s\n",
                     QFile::encodeName(path).constData(), std::strerror(errno));
    }

    // Releasing the engine (the button or closing the window) leaves a joined
    // room first, as the leave button does.
    connect(ui.engine, &Use_Engine::releasing, ui.room, &Use_Room::leaveBeforeRelease);
    connect(MsgHandlerWapper::instance(), &MsgHandlerWapper::messages, this,
            &lyn_howtodo::outputMessages);
    instruments_ = new Instruments(this);
}

lyn_howtodo::~lyn_howtodo()
{
    // The panels write their last lines (leaving the room, releasing the
    // engine) while they are destroyed: they go first, while the routing
    // still carries every line to the transcript.
    closing_ = true;
    delete ui.widget;
    ui.widget = ui.engineframe = ui.roomframe = nullptr;
    ui.engine = nullptr;
    ui.room = nullptr;
    if (MsgHandlerWapper *wrapper = MsgHandlerWapper::instance()) {
        // What other threads wrote meanwhile: no event loop hands it over now.
        wrapper->handOverPending();
        disconnect(wrapper, nullptr, this, nullptr);
    }
    // With the last lines in the transcript and the engine released.
    if (instruments_)
        instruments_->atExit();
    if (transcript_ >= 0)
        ::close(transcript_);
}

void lyn_howtodo::setPaneLineLimit(int lines)
{
    paneLineLimit_ = qMax(1, lines);
    ui.txt_operateLog->setMaximumBlockCount(paneLineLimit_);
}

QString lyn_howtodo::transcriptPath()
{
    return GetLogFile() + QStringLiteral("_pane.txt");
}

void lyn_howtodo::outputMessage(QtMsgType, const QString &msg)
{
    appendToPane(QStringList{paneText(msg)});
}

void lyn_howtodo::outputMessages(const QStringList &texts)
{
    appendToPane(texts);
}

void lyn_howtodo::appendToPane(const QStringList &texts)
{
    QPlainTextEdit *pane = ui.txt_operateLog;
    if (!pane || texts.isEmpty())
        return;
    // Lines written while the window closes go to the transcript only: the
    // pane is going away with it.
    if (closing_) {
        writeTranscript(texts);
        return;
    }
    // Inserted as plain text, a whole batch in one edit: messages carry ids
    // and data from other room members, which must not be read as markup,
    // and come by the thousand in a flood.
    QScrollBar *bar = pane->verticalScrollBar();
    const bool atBottom = bar->value() >= bar->maximum();
    // Lines of a batch that the bound would drop at once are not inserted.
    const int shown = qMin(texts.size(), paneLineLimit_);
    dropOldestLines(paneLineLimit_ - shown);
    QTextDocument *document = pane->document();
    QTextCursor cursor(document);
    cursor.movePosition(QTextCursor::End);
    cursor.beginEditBlock();
    if (!document->isEmpty())
        cursor.insertBlock();
    cursor.insertText(shown == texts.size()
                          ? texts.join(QChar::ParagraphSeparator)
                          : texts.mid(texts.size() - shown).join(QChar::ParagraphSeparator));
    cursor.endEditBlock();
    if (atBottom)
        bar->setValue(bar->maximum());
    writeTranscript(texts);
}

void lyn_howtodo::dropOldestLines(int keep)
{
    // Done here rather than left to the document's own bound, which walks a
    // cursor over the dropped lines one by one and lays each out first: past
    // the bound that cost five times the insertion itself. A separate edit
    // from the insertion, so that neither makes the whole pane change.
    QTextDocument *document = ui.txt_operateLog->document();
    const int lines = document->isEmpty() ? 0 : document->blockCount();
    if (lines <= keep)
        return;
    QTextCursor cut(document);
    if (keep <= 0)
        cut.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
    else
        cut.setPosition(document->findBlockByNumber(lines - keep).position(),
                        QTextCursor::KeepAnchor);
    cut.removeSelectedText();
}

void lyn_howtodo::writeTranscript(const QStringList &texts)
{
    if (transcript_ < 0)
        return;
    // One stamp and one write per batch: the lines of a batch are shown at
    // the same moment.
    const QByteArray stamp =
        QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz ")).toUtf8();
    QByteArray out;
    for (const QString &text : texts) {
        out += stamp;
        out += text.toUtf8();
        out += '\n';
    }
    if (!writeAll(transcript_, out.constData(), size_t(out.size())) && !transcriptFailed_) {
        transcriptFailed_ = true;
        std::fprintf(stderr, "lyn_howtodo: pane transcript %s: %s\n",
                     QFile::encodeName(transcriptPath()).constData(), std::strerror(errno));
    }
}
