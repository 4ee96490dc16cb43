// The instruments in a program linked as the console is, against the
// engine's interface library alone: the engine's entry for the network
// conditions is not there until the engine has loaded itself, privately,
// and is found then. The other console tests link the engine itself, where
// a global look-up would do and so would hide its absence here.

#include <QtTest>

#include <dlfcn.h>

#include "lyn_room.h"
#include "network_conditions.h"

class TestInstrumentsEngineLoaded : public QObject
{
    Q_OBJECT
private slots:
    void entryFoundOnceTheEngineIsLoaded();
};

void TestInstrumentsEngineLoaded::entryFoundOnceTheEngineIsLoaded()
{
    QVERIFY(!findConditionEntry());
    const unsigned long long before = loadedObjectsGeneration();
    // Obtaining a room is one of the calls that load the engine.
    orvo::lyn::IRoom *room = orvo::lyn::IRoom::obtain("loaded-room");
    QVERIFY(loadedObjectsGeneration() != before);
    QVERIFY(!dlsym(RTLD_DEFAULT, "lyn_standin_set_network_condition"));
    const ConditionEntry entry = findConditionEntry();
    QVERIFY(entry);
    // The engine's own answer: no such room is joined.
    QCOMPARE(entry("loaded-room", "*", "*", 1, 5, 1, 0, 0, 0), 2005);
    if (room)
        room->release();
}

QTEST_APPLESS_MAIN(TestInstrumentsEngineLoaded)
#include "tst_instruments_engine_loaded.moc"
