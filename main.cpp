#include "log2ui.h"
#include "lyn_howtodo.h"
#include "use_engine.h"

#include <QApplication>
#include <QCoreApplication>

int main(int argc, char *argv[])
{
    QCoreApplication::setAttribute(Qt::AA_UseOpenGLES, true);
    QCoreApplication::addLibraryPath("./plugins");
    initTextCodec();
    QApplication a(argc, argv);
    Use_Engine::enableLog();
    lyn_howtodo w;
    w.show();
    return a.exec();
}
