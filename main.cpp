/*
 * Starts the console; initMainSettings() must precede QApplication, which reads its attributes.
 */
#include "lyn_howtodo.h"
#include "use_engine.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    initMainSettings();
    QApplication a(argc, argv);
    Use_Engine::enableLog();
    lyn_howtodo w;
    w.show();
    return a.exec();
}
