// The start-up benchmark's anchor: a main window with a text edit, the
// console's size, built with Qt alone (it links Qt Widgets and nothing else).
#include <QApplication>
#include <QMainWindow>
#include <QTextEdit>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QMainWindow window;
    window.resize(1026, 760);
    window.setCentralWidget(new QTextEdit(&window));
    window.show();
    return app.exec();
}
