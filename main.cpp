#include "log2ui.h"
#include "lyn_howtodo.h"
#include "use_engine.h"

#include <QApplication>
#include <QCoreApplication>

int main(int argc, char *argv[])
{
    QCoreApplication::setAttribute(Qt::AA_UseOpenGLES, true);
    // The video views are native windows; without this the toolkit makes
    // every sibling of their ancestors native too, a hundred X windows.
    QCoreApplication::setAttribute(Qt::AA_DontCreateNativeWidgetSiblings, true);
    // Nothing here draws with OpenGL (the engine draws video through X11),
    // so the toolkit's GL set-up for the first native window is skipped.
    qputenv("QT_XCB_GL_INTEGRATION", "none");
    QCoreApplication::addLibraryPath("./plugins");
    initTextCodec();
    QApplication a(argc, argv);
    Use_Engine::enableLog();
    lyn_howtodo w;
    w.show();
    return a.exec();
}
