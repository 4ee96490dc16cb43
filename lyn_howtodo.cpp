#include "lyn_howtodo.h"

#include "log2ui.h"

#include <QScrollBar>
#include <QTextCursor>
#include <QTextDocument>

namespace {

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

lyn_howtodo::lyn_howtodo(QWidget *parent) : QMainWindow(parent)
{
    ui.setupUi(this);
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
