// A second reference for the start-up benchmark: the Qt-only window, linked
// with the console's own libraries and started with the console's set-up
// before the application object. Against the Qt-only window it shows what
// the console's libraries cost; against the console, what its window costs.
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
