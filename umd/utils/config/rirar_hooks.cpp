// The library's load and unload sequence.  Only libkrel.so pulls this file
// in (its components are linked whole-archive); unit tests that link the
// configuration centre statically do not, so they run no library hooks.
//
// Load:   RirarSayHello (greeting, DbgLogInit), then OsupConstructor, then
//         the systrace flag, then the other initialisers of the library.
// Unload: the destructors of static objects, then OsupDestructor (unload
//         hooks, newest first), then RirarSayFarewell (DbgLogUnInit writes
//         out the last buffered lines).
//
// Both run from one constructor and one destructor of priority 101, the
// first a program may use: the constructor runs before every initialiser of
// a later priority or of none, and before the other initialisers of priority
// 101 because this folder is linked before every folder that has any; the
// destructor runs after the static objects' destructors and after every
// destructor of a later priority.  So logging and the OS layer exist before
// any other initialiser of the library runs, and outlive everything torn
// down at unload.
#include "umd/utils/config/rirar_hooks.h"

#include "umd/utils/config/config_log.h"
#include "umd/utils/config/systrace.h"
#include "umd/utils/osup/osup.h"

namespace Rirar {

void RirarInit()
{
    DbgLogInit();
}

void RirarUninit()
{
    DbgLogUnInit();
}

}  // namespace Rirar

void RirarSayHello()
{
    MUTABLE_SHOW(LOG_LEVEL_INFO, "In so constructor, Rirar Hello");
    Rirar::RirarInit();
}

void RirarSayFarewell()
{
    Rirar::RirarUninit();
    MUTABLE_SHOW(LOG_LEVEL_INFO, "In so destructor, Rirar Farewell");
}

namespace {

__attribute__((constructor(101))) void KrelLibraryLoad()
{
    RirarSayHello();
    OsupConstructor();
    // The flag's own file-level initialiser runs later and sets the same value.
    Utils::SystraceFlagInit();
}

__attribute__((destructor(101))) void KrelLibraryUnload()
{
    OsupDestructor();
    RirarSayFarewell();
}

}  // namespace
