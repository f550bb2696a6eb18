// Debug checks and trace markers.  A failed check logs what was wrong and
// stops the process through the standard assertion failure; there is no
// mode in which it only logs.  The trace markers only build their names,
// and only while the systrace flag is set.
#ifndef UMD_UTILS_DBG_SRC_DBG_CHECK_H
#define UMD_UTILS_DBG_SRC_DBG_CHECK_H

extern "C" {
// file and function name the place of the check in the caller's source.
void DbgpCheckLeqU(unsigned long long value, unsigned long long maximum, const char* file, const char* function);
void DbgpCheckEqU(unsigned long long value, unsigned long long expected, const char* file, const char* function);
void DbgpCheckEqS(unsigned long long value, unsigned long long expected, const char* file, const char* function);
void DbgpCheckLeqS(long long value, long long maximum, const char* file, const char* function);
void DbgpCheckLeqF(double value, double maximum, const char* file, const char* function);
void DbgpCheckRangeU(unsigned long long value, unsigned long long minimum, unsigned long long maximum,
                     const char* file, const char* function);
void DbgpCheckRangeS(long long value, long long minimum, long long maximum, const char* file,
                     const char* function);
void DbgpCheckRangeF(double value, double minimum, double maximum, const char* file, const char* function);

// Asks the "Debug.Systrace" switch on every call; independent of the flag.
bool GpuGetSystraceEnable(void);
}

namespace Utils {

// The process-wide systrace flag is set from its switch by a file-level
// initialiser of the checks' source, after the library constructor (and so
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
