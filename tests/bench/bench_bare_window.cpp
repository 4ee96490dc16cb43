// The reference for the start-up benchmark: a bare main window with a text
// edit, started the way the console starts.
#include <QApplication>
#include <QMainWindow>
#include <QTextEdit>

int main(int argc, char *argv[])
{
    QCoreApplication::setAttribute(Qt::AA_UseOpenGLES, true);
    QApplication app(argc, argv);
    QMainWindow window;
    window.resize(1026, 760);
    window.setCentralWidget(new QTextEdit(&window));
    window.show();
    return app.exec();
}
