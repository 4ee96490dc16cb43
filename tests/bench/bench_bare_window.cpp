// The reference for the start-up benchmark: a bare main window with a text
// edit, started with the console's own set-up before the application object.
#include "lyn_howtodo.h"

#include <QApplication>
#include <QMainWindow>
#include <QTextEdit>

int main(int argc, char *argv[])
{
    initMainSettings();
    QApplication app(argc, argv);
    QMainWindow window;
    window.resize(1026, 760);
    window.setCentralWidget(new QTextEdit(&window));
    window.show();
    return app.exec();
}
