// Cost of one message in the log pane as the pane fills up: time per message
// for each block of messages, with the window shown and following the bottom.
#include "lyn_howtodo.h"

#include <QPlainTextEdit>
#include <QApplication>
#include <QElapsedTimer>
#include <QTextEdit>

#include <cstdio>
#include <cstdlib>

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    const int total = argc > 1 ? std::atoi(argv[1]) : 50000;
    const int block = total / 10 > 0 ? total / 10 : 1;

    lyn_howtodo window;
    window.show();
    QCoreApplication::processEvents();

    const QString sample = QStringLiteral(
        "\"Com_Room::onJoinResult 加入房间 \" \"成功\" \"room <b>1001</b> &amp; user htd%1\"");
    std::printf("messages  us/message (block of %d)\n", block);
    QElapsedTimer clock;
    for (int done = 0; done < total;) {
        clock.start();
        for (int i = 0; i < block && done < total; ++i, ++done)
            window.outputMessage(QtDebugMsg, sample.arg(done));
        QCoreApplication::processEvents();
        std::printf("%8d  %8.1f\n", done, clock.nsecsElapsed() / 1000.0 / block);
    }
    const int lines = window.findChild<QPlainTextEdit *>("txt_operateLog")->document()->blockCount();
    std::printf("blocks in pane: %d\n", lines);
    return lines == total ? 0 : 1;
}
