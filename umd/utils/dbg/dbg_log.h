// Logging of libkrel: module and level tables, the buffered log file and
// the terminal echo.  Every subsystem reports through the KREL_LOG_* macros
// so that the call-site shape (enabled test, then buffer or file) is one
// definition.
#ifndef UMD_UTILS_DBG_DBG_LOG_H
#define UMD_UTILS_DBG_DBG_LOG_H

#include <stdarg.h>

// Module ids: rows of the module table.
enum LogModuleId : int {
    LOG_MODULE_UNKNOWN = 0,
    LOG_MODULE_BASE = 1,
    LOG_MODULE_CL = 2,
    LOG_MODULE_WMNGR = 3,
    LOG_MODULE_CLPOM = 4,
    LOG_MODULE_COMP = 5,
    LOG_MODULE_CORE = 6,
    LOG_MODULE_EGL = 7,
    LOG_MODULE_GLES = 8,
    LOG_MODULE_GPU = 9,
    LOG_MODULE_PLAT = 10,
    LOG_MODULE_UTILS = 11,
    LOG_MODULE_VK = 12,
    LOG_MODULE_VK_PERF = 13,
    LOG_MODULE_VK_INSTANCE = 14,
    LOG_MODULE_VK_DEVICE = 15,
    LOG_MODULE_VK_QUEUE = 16,
    LOG_MODULE_RAY_TRACING = 17,
    LOG_MODULE_MMNGR = 18,
    LOG_MODULE_RIRAR = 19,
    LOG_MODULE_WSI = 20,
    LOG_MODULE_OSU = 21,
    LOG_MODULE_DEP = 22,
    LOG_MODULE_CCTX = 23,
    LOG_MODULE_COBJ = 24,
    LOG_MODULE_BUFFER = 25,
    LOG_MODULE_GLES_VERTEX = 26,
    LOG_MODULE_CPOM = 27,
    LOG_MODULE_SECUREC = 28,
    LOG_MODULE_SYNC = 29,
    LOG_MODULE_GLES_BLEND = 30,
    LOG_MODULE_GLES_DRAW = 31,
    LOG_MODULE_GLES_SURFACE = 32,
    LOG_MODULE_GLES_PROGRAM = 33,
    LOG_MODULE_GLES_TEXTURE = 34,
    LOG_MODULE_BOOST = 35,
    LOG_MODULE_NIMBREL = 36,
};

enum LogLevel : int {
    LOG_LEVEL_DEBUG = 0,
    LOG_LEVEL_INFO = 1,
    LOG_LEVEL_WARNING = 2,
    LOG_LEVEL_ERROR = 3,
    LOG_LEVEL_ALERT = 4,
    LOG_LEVEL_EMERG = 5,
    LOG_LEVEL_UNKNOWN = 6,
};

namespace Rirar {
struct LogDescrib {
    int level;
    const char* name;
    const char* terminalFormat;
};
extern const LogDescrib logDescribs[7];
}  // namespace Rirar

extern "C" {
extern const char* g_stackPrefix;
extern const char* g_stackErrorPrefix;

void DbgLogInit(void);
void DbgLogUnInit(void);
const char* ModuleIdToName(int moduleId);
bool LogTypeIsEnabled(int moduleId, int level, bool enabledByDefault);
void OutputToBuffer(int level, const char* module, const char* file, const char* function,
                    const char* format, ...) __attribute__((format(printf, 5, 6)));
void OutputToFile(int level, const char* module, const char* file, const char* function,
                  const char* format, ...) __attribute__((format(printf, 5, 6)));
void ShowOnTerminal(int level, const char* module, const char* file, const char* function,
                    const char* format, ...) __attribute__((format(printf, 5, 6)));
bool DbgDetectProcessByName(const char* pattern);
// One line at `level` under module `moduleId`, exactly as the KREL_LOG_*
// statement of that level writes it.
void LogLineV(int level, int moduleId, const char* format, va_list args);
}

// One line to fail: logs the message as the KREL_LOG_* statement of the
// level would, then hands back the code, so that an error path logs
// exactly once and in one statement:
//   return LogFail(EC_OUT_OF_HOST_MEMORY, LOG_LEVEL_WARNING, LOG_MODULE_VK, "Alloc %u failed.", n);
template <typename Code>
__attribute__((format(printf, 4, 5))) Code LogFail(Code code, LogLevel level, LogModuleId module,
                                                   const char* format, ...)
{
    va_list args;
    va_start(args, format);
    LogLineV(level, module, format, args);
    va_end(args);
    return code;
}

// The driver's log statements.  Debug and info pass false as the enabled
// default and are therefore never emitted; warnings are buffered, errors
// reach the file before the statement returns.
#define KREL_LOG_DEBUG(module, ...)                                                        \
    do {                                                                                   \
        if (LogTypeIsEnabled((module), LOG_LEVEL_DEBUG, false))                            \
            OutputToBuffer(LOG_LEVEL_DEBUG, ModuleIdToName(module), "", "", __VA_ARGS__);  \
    } while (0)
#define KREL_LOG_INFO(module, ...)                                                         \
    do {                                                                                   \
        if (LogTypeIsEnabled((module), LOG_LEVEL_INFO, false))                             \
            OutputToBuffer(LOG_LEVEL_INFO, ModuleIdToName(module), "", "", __VA_ARGS__);   \
    } while (0)
#define KREL_LOG_WARN(module, ...)                                                         \
    do {                                                                                   \
        if (LogTypeIsEnabled((module), LOG_LEVEL_WARNING, true))                           \
            OutputToBuffer(LOG_LEVEL_WARNING, ModuleIdToName(module), "", "", __VA_ARGS__);\
    } while (0)
#define KREL_LOG_ERROR(module, ...)                                                        \
    do {                                                                                   \
        if (LogTypeIsEnabled((module), LOG_LEVEL_ERROR, true))                             \
            OutputToFile(LOG_LEVEL_ERROR, ModuleIdToName(module), "", "", __VA_ARGS__);    \
    } while (0)

#endif
