// Trace markers and the systrace flag.  The markers only build their names,
// and only while the flag is set; the flag and the "Debug.Systrace" query
// come from the driver's run-time switches.
#ifndef UMD_UTILS_CONFIG_SYSTRACE_H
#define UMD_UTILS_CONFIG_SYSTRACE_H

extern "C" {
// Asks the "Debug.Systrace" switch on every call; independent of the flag.
bool GpuGetSystraceEnable(void);
}

namespace Utils {

// The process-wide systrace flag is set from its switch by a file-level
// initialiser of systrace.cpp, after the library constructor (and so
// after the OS layer's constructor).  SystraceFlagInit sets it again; it is
// there for hosts that must fix the order themselves.
void SystraceFlagInit();
bool SystraceFlagIsSet();

void TraceBegin(const char* name);
void TraceBeginFormat(const char* format, ...) __attribute__((format(printf, 1, 2)));
void TraceEnd();

class BlockScopeTrace {
public:
    explicit BlockScopeTrace(const char* name);
    ~BlockScopeTrace();
};

class BlockScopeTraceFormat {
public:
    explicit BlockScopeTraceFormat(const char* format, ...) __attribute__((format(printf, 2, 3)));
    ~BlockScopeTraceFormat();
};

}  // namespace Utils

#endif
