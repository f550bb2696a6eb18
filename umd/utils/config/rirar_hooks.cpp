// The library's load and unload sequence.  Only libkrel.so pulls this file
// in (its components are linked whole-archive); unit tests that link the
// configuration centre statically do not, so they run no library hooks.
//
// Load:   RirarSayHello (greeting, DbgLogInit), then OsupConstructor, then
//         every file-level initialiser of the library, the systrace flag of
//         the debug checks among them.
// Unload: the file-level destructors, then OsupDestructor (unload hooks,
//         newest first), then RirarSayFarewell (DbgLogUnInit writes out the
//         last buffered lines).
//
// Both run from one constructor and one destructor of the highest priority,
// so the order holds whatever the link order of the components is: a
// constructor of priority 101 runs before all constructors of default
// priority, and the destructor of priority 101 after all others.
#include "umd/utils/config/rirar_hooks.h"

#include "umd/utils/config/config_log.h"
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
    // The systrace flag follows: it is a file-level initialiser of the debug
    // checks (default priority), so it runs after this constructor.
}

__attribute__((destructor(101))) void KrelLibraryUnload()
{
    OsupDestructor();
    RirarSayFarewell();
}

}  // namespace
