// Trace markers and the systrace flag.
#include "umd/utils/config/systrace.h"

#include <stdarg.h>

#include "umd/utils/config/mdc_switches.h"
#include "umd/utils/secure/securec.h"

namespace {

constexpr size_t kTraceNameSize = 512;

// A file-level initialiser: the library constructor runs before it, so
// the OS layer is up when the switch is asked.
bool g_systraceEnable = Rirar::MdcIsSwitchOn(Rirar::kSwitchDfxSystraceEnable);

}  // namespace

extern "C" {

bool GpuGetSystraceEnable(void)
{
    return Rirar::MdcIsSwitchOn(Rirar::kSwitchDebugSystrace);
}

}  // extern "C"

namespace Utils {

namespace {

void FormatTraceName(const char* format, va_list args)
{
    if (!g_systraceEnable) {
        return;
    }
    // No tracer is attached: the name is built and dropped.
    char name[kTraceNameSize];
    (void)vsprintf_s(name, sizeof(name), format, args);
}

}  // namespace

void SystraceFlagInit()
{
    g_systraceEnable = Rirar::MdcIsSwitchOn(Rirar::kSwitchDfxSystraceEnable);
}

bool SystraceFlagIsSet()
{
    return g_systraceEnable;
}

void TraceBegin(const char* /*name*/)
{
    (void)g_systraceEnable;
}

void TraceBeginFormat(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    FormatTraceName(format, args);
    va_end(args);
}

void TraceEnd()
{
    (void)g_systraceEnable;
}

BlockScopeTrace::BlockScopeTrace(const char* /*name*/)
{
    (void)g_systraceEnable;
}

BlockScopeTrace::~BlockScopeTrace()
{
    (void)g_systraceEnable;
}

BlockScopeTraceFormat::BlockScopeTraceFormat(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    FormatTraceName(format, args);
    va_end(args);
}

BlockScopeTraceFormat::~BlockScopeTraceFormat()
{
    (void)g_systraceEnable;
}

}  // namespace Utils
