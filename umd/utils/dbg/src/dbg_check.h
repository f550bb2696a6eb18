// Debug checks.  A failed check logs what was wrong and stops the process
// through the standard assertion failure; there is no mode in which it only
// logs.  The trace markers, which read a run-time switch, live with the
// switches (umd/utils/config/systrace.h).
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

}

#endif
