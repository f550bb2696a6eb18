// Logging: every line is echoed to standard error with an aligned header
// (coloured when standard error is a terminal) and collected in a buffer
// that goes to a log file in the working directory when it is nearly full;
// error lines go to the file at once.
#include "umd/utils/dbg/dbg_log.h"

#include <errno.h>
#include <fcntl.h>
#include <semaphore.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include "umd/utils/core/log_hook.h"
#include "umd/utils/dbg/dbg_log_internal.h"
#include "umd/utils/secure/securec.h"

namespace Rirar {
const LogDescrib logDescribs[7] = {
    {LOG_LEVEL_DEBUG, "DEBUG", "<GPU> [%s][T:%d]   <%s> "},
    {LOG_LEVEL_INFO, "INFO", "<GPU> [\x1b[0;32m%s\x1b[0m][T:%d]    <%s> "},
    {LOG_LEVEL_WARNING, "WARNING", "<GPU> [\x1b[1;33m%s\x1b[0m][T:%d] <%s> "},
    {LOG_LEVEL_ERROR, "ERROR", "<GPU> [\x1b[1;31m%s\x1b[0m][T:%d]   <%s> "},
    {LOG_LEVEL_ALERT, "ALERT", "<GPU> \x1b[1;31m[%s]\x1b[0m[T:%d]   <%s> "},
    {LOG_LEVEL_EMERG, "EMERG", "<GPU> \x1b[5;31m[%s]\x1b[0m[T:%d]   <%s> "},
    {LOG_LEVEL_UNKNOWN, "UNKNOWN", "<GPU> [%s][T:%d] <%s> %s %s "},
};
}  // namespace Rirar

extern "C" {
const char* g_stackPrefix = "    ";
const char* g_stackErrorPrefix = "*!* ";
}

namespace Dbg::Internal {
namespace {

constexpr int kModuleCount = 37;
constexpr int kModuleNameSize = 32;
constexpr unsigned kMaxValidLevel = LOG_LEVEL_EMERG;
constexpr int kFillerSpaces = kLogFillerSize - 1;

const char kModuleNames[kModuleCount][kModuleNameSize] = {
    "UNKNOWN",     "BASE",        "CL",          "WMNGR",       "CLPOM",        "COMP",
    "CORE",        "EGL",         "GLES",        "GPU",         "PLAT",         "UTILS",
    "VK",          "VK_PERF",     "VK_INSTANCE", "VK_DEVICE",   "VK_QUEUE",     "RAY_TRACING",
    "MMNGR",       "RIRAR",       "WSI",         "OSU",         "DEP",          "CCTX",
    "COBJ",        "BUFFER",      "GLES_VERTEX", "CPOM",        "SECUREC",      "SYNC",
    "GLES_BLEND",  "GLES_DRAW",   "GLES_SURFACE", "GLES_PROGRAM", "GLES_TEXTURE", "BOOST",
    "NIMBREL",
};

const char kUnknownHeader[] = "<GPU> [UNKNOWN] <%s> %s %s# ";
const char kBufferHeader[] = "<GPU> [%s] <%s> %s %s# ";
const char kFormatFailed[] = "<ERROR> vsnprintf_s call failed";

LogState g_logState = {
    nullptr, 0, -1, 0, 0, {}, {}, {}, {}, {false}, false,
};

int CurrentThreadId()
{
    return static_cast<int>(syscall(SYS_gettid));
}

void WaitWriter(LogState& st)
{
    while (sem_wait(&st.writer) != 0 && errno == EINTR) {
    }
}

void PostWriter(LogState& st)
{
    sem_post(&st.writer);
}

size_t MinFiller(size_t n)
{
    return n < static_cast<size_t>(kFillerSpaces) ? n : static_cast<size_t>(kFillerSpaces);
}

// The filler is the state's once initialised; before that a constant one.
const char* Filler(const LogState& st)
{
    static const char kSpaces[kLogFillerSize] = "                               ";
    return st.filler[0] == ' ' ? st.filler : kSpaces;
}

// The level's header format, without its colour sequences (ESC '[' ... 'm')
// when standard error is not a terminal: a file or pipe gets plain text.
const char* HeaderFormat(const Rirar::LogDescrib& d, char* plain, size_t size)
{
    if (isatty(STDERR_FILENO) != 0) {
        return d.terminalFormat;
    }
    size_t out = 0;
    for (const char* p = d.terminalFormat; *p != '\0' && out + 1 < size; ++p) {
        if (p[0] == '\x1b' && p[1] == '[') {
            p += 2;
            while (*p != '\0' && *p != 'm') {
                ++p;
            }
            if (*p == '\0') {
                break;
            }
            continue;
        }
        plain[out++] = *p;
    }
    plain[out] = '\0';
    return plain;
}

// The echo goes to standard error: standard output belongs to the
// application, whose own data must not be mixed with the driver's lines.
void PrintTerminalHeader(int level, const char* module, const char* file, const char* function,
                         bool extraSpace)
{
    if (static_cast<unsigned>(level) > kMaxValidLevel) {
        fprintf(stderr, kUnknownHeader, module, file, function);
        return;
    }
    const Rirar::LogDescrib& d = Rirar::logDescribs[level];
    char plain[64];
    fprintf(stderr, HeaderFormat(d, plain, sizeof(plain)), d.name, CurrentThreadId(), module);

    // Only the last path element of the file is shown.
    const size_t len = strlen(file);
    const char* element = file;
    size_t looked = 0;
    for (size_t i = len; i >= 1; --i) {
        ++looked;
        if (file[i] == '/') {
            element = file + i + 1;
            break;
        }
    }
    fprintf(stderr, "%s ", element);
    const char* filler = Filler(GetLogState());
    fprintf(stderr, "%s%s#", filler + MinFiller(looked), function);
    fprintf(stderr, extraSpace ? "%s " : "%s", filler + MinFiller(strlen(function)));
}

void AppendToBuffer(LogState& st, int level, const char* module, const char* file,
                    const char* function, const char* format, va_list args)
{
    char* buf = st.buffer;
    const auto room = [&st] { return static_cast<size_t>(kLogBufferSize - st.fill); };
    const auto count = [&st] { return static_cast<size_t>(kLogBufferSize - 1 - st.fill); };

    int ret;
    if (static_cast<unsigned>(level) > kMaxValidLevel) {
        ret = snprintf_s(buf + st.fill, room(), count(), kUnknownHeader, module, file, function);
    } else {
        ret = snprintf_s(buf + st.fill, room(), count(), kBufferHeader, Rirar::logDescribs[level].name,
                         module, file, function);
    }
    if (ret > 0) {
        st.fill += ret;
    }
    ret = vsnprintf_s(buf + st.fill, room(), count(), format, args);
    if (ret >= 0) {
        st.fill += ret;
    } else {
        ret = snprintf_s(buf + st.fill, room(), count(), "%s", kFormatFailed);
        if (ret > 0) {
            st.fill += ret;
        }
    }
    ret = snprintf_s(buf + st.fill, room(), count(), "\n");
    if (ret > 0) {
        st.fill += ret;
    }
}

void OutputToBufferV(int level, const char* module, const char* file, const char* function,
                     const char* format, va_list args)
{
    LogState& st = g_logState;
    // Outside DbgLogInit ... DbgLogUnInit, or without a buffer, neither the
    // semaphore nor the buffer may be touched: the line is only echoed.
    const bool buffered = st.ready.load(std::memory_order_acquire);
    if (buffered) {
        WaitWriter(st);
    }

    va_list echo;
    va_copy(echo, args);
    // One line: other stdio users of this process do not cut into it.
    flockfile(stderr);
    PrintTerminalHeader(level, module, file, function, false);
    vfprintf(stderr, format, echo);
    fputc('\n', stderr);
    funlockfile(stderr);
    va_end(echo);

    if (buffered) {
        AppendToBuffer(st, level, module, file, function, format, args);
        if (st.fill + kLogFlushReserve > kLogBufferSize - 1) {
            FlushLog(false);
        }
        PostWriter(st);
    }
}

// Error lines are in the file before the logging call returns.
void FlushNow()
{
    LogState& st = g_logState;
    if (!st.ready.load(std::memory_order_acquire)) {
        return;
    }
    WaitWriter(st);
    FlushLog(false);
    PostWriter(st);
}

// The whole line is formatted first, so that it reaches the file as one
// record before the logging call returns.
void OutputToFileV(int level, const char* module, const char* file, const char* function, const char* format,
                   va_list args)
{
    char line[kLogLineSize];
    memset(line, 0, sizeof(line));
    if (vsprintf_s(line, sizeof(line), format, args) < 0) {
        line[0] = '\0';
    }
    OutputToBuffer(level, module, file, function, "%s", line);
    FlushNow();
}

}  // namespace

LogState& GetLogState()
{
    return g_logState;
}

void OpenLogFile()
{
    LogState& st = g_logState;
    memset(st.filePath, 0, sizeof(st.filePath));
    // Without the working directory the name would land in the root.
    if (getcwd(st.filePath, kLogCwdLimit) == nullptr) {
        st.filePath[0] = '\0';
        return;
    }
    char name[kLogBaseNameSize];
    if (sprintf_s(name, sizeof(name), "%s.%02d.log", st.baseName, st.fileIndex) < 0) {
        return;
    }
    if (strcat_s(st.filePath, sizeof(st.filePath), name) != SECUREC_EOK) {
        st.filePath[0] = '\0';
        return;
    }
    unlink(st.filePath);
    st.fd = open(st.filePath, O_RDWR | O_CREAT, 0644);
}

void FlushLog(bool closeFile)
{
    LogState& st = g_logState;
    const off_t oldSize = lseek(st.fd, 0, SEEK_END);

    size_t written = 0;
    const size_t total = st.fill > 0 ? static_cast<size_t>(st.fill) : 0;
    for (int attempt = 0; attempt < kLogWriteAttempts && written < total; ++attempt) {
        const ssize_t n = write(st.fd, st.buffer + written, total - written);
        if (n > 0) {
            written += static_cast<size_t>(n);
        }
    }
    if (written < total) {
        // Give up for now, but keep only what the file has not got yet, so
        // the next flush does not write those bytes a second time.
        if (written > 0) {
            memmove(st.buffer, st.buffer + written, total - written);
            st.fill = static_cast<int32_t>(total - written);
            st.buffer[st.fill] = '\0';
        }
        return;
    }
    // The system-wide sync costs tens of milliseconds when other processes
    // have dirty data; a flush that wrote nothing has nothing to commit.
    if (written > 0) {
        sync();
    }

    if (closeFile) {
        if (st.fd >= 0) {
            const off_t end = lseek(st.fd, 0, SEEK_END);
            close(st.fd);
            st.fd = -1;
            if (end <= 0) {
                unlink(st.filePath);
            }
        }
        st.fill = 0;
        return;
    }

    st.rotationSize = kLogRotationMiB;
    if (oldSize + st.fill > st.rotationSize * 1048576) {
        close(st.fd);
        st.fd = -1;
        st.fileIndex += 1;
        if (st.fileIndex * st.rotationSize > kLogIndexSpan) {
            st.fileIndex = 0;
        }
        OpenLogFile();
    }
    st.fill = 0;
    if (st.buffer != nullptr) {
        st.buffer[0] = '\0';
    }
}

}  // namespace Dbg::Internal

using Dbg::Internal::LogState;

namespace {

// The utility library built into libkrel reports through libkrel's log.
void WriteUtilsError(const char* text)
{
    KREL_LOG_ERROR(LOG_MODULE_UTILS, "%s", text);
}

}  // namespace

extern "C" {

void DbgLogInit(void)
{
    Utils::SetErrorWriter(WriteUtilsError);
    LogState& st = Dbg::Internal::GetLogState();
    if (st.ready.load(std::memory_order_acquire)) {
        return;
    }
    st.buffer = static_cast<char*>(malloc(Dbg::Internal::kLogBufferSize));
    if (st.buffer != nullptr) {
        st.buffer[0] = '\0';
    }
    st.fill = 0;
    st.fd = -1;
    st.rotationSize = 0;
    st.fileIndex = 0;
    st.semaphoreReady = sem_init(&st.writer, 0, 1) == 0;

    memset(st.baseName, 0, sizeof(st.baseName));
    memset(st.filler, ' ', Dbg::Internal::kLogFillerSize - 1);
    st.filler[Dbg::Internal::kLogFillerSize - 1] = '\0';

    const time_t now = time(nullptr);
    struct tm local;
    if (localtime_r(&now, &local) == nullptr ||
        sprintf_s(st.baseName, sizeof(st.baseName), "/Gpu%d%02d%02d.%02d%02d%02d", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec) < 0) {
        st.baseName[0] = '\0';
    }
    Dbg::Internal::OpenLogFile();
    st.ready.store(st.buffer != nullptr && st.semaphoreReady, std::memory_order_release);
}

void DbgLogUnInit(void)
{
    LogState& st = Dbg::Internal::GetLogState();
    st.ready.store(false, std::memory_order_release);
    Dbg::Internal::FlushLog(true);
    free(st.buffer);
    st.buffer = nullptr;
    st.fill = 0;
    if (st.fd >= 0) {
        close(st.fd);
        st.fd = -1;
    }
    if (st.semaphoreReady) {
        sem_destroy(&st.writer);
        st.semaphoreReady = false;
    }
}

const char* ModuleIdToName(int moduleId)
{
    if (moduleId < 0 || moduleId >= Dbg::Internal::kModuleCount) {
        return "";
    }
    return Dbg::Internal::kModuleNames[moduleId];
}

bool LogTypeIsEnabled(int /*moduleId*/, int /*level*/, bool enabledByDefault)
{
    return enabledByDefault;
}

void OutputToBuffer(int level, const char* module, const char* file, const char* function,
                    const char* format, ...)
{
    va_list args;
    va_start(args, format);
    Dbg::Internal::OutputToBufferV(level, module, file, function, format, args);
    va_end(args);
}

void OutputToFile(int level, const char* module, const char* file, const char* function,
                  const char* format, ...)
{
    va_list args;
    va_start(args, format);
    Dbg::Internal::OutputToFileV(level, module, file, function, format, args);
    va_end(args);
}

void LogLineV(int level, int moduleId, const char* format, va_list args)
{
    if (!LogTypeIsEnabled(moduleId, level, level >= LOG_LEVEL_WARNING)) {
        return;
    }
    if (level >= LOG_LEVEL_ERROR) {
        Dbg::Internal::OutputToFileV(level, ModuleIdToName(moduleId), "", "", format, args);
    } else {
        Dbg::Internal::OutputToBufferV(level, ModuleIdToName(moduleId), "", "", format, args);
    }
}

void ShowOnTerminal(int level, const char* module, const char* file, const char* function,
                    const char* format, ...)
{
    va_list args;
    va_start(args, format);
    flockfile(stderr);
    Dbg::Internal::PrintTerminalHeader(level, module, file, function, true);
    vfprintf(stderr, format, args);
    fputc('\n', stderr);
    funlockfile(stderr);
    va_end(args);
}

bool DbgDetectProcessByName(const char* pattern)
{
    const pid_t pid = getpid();
    if (pid < 0 || pattern == nullptr) {
        return false;
    }
    char path[128];
    if (snprintf_s(path, sizeof(path), sizeof(path) - 1, "/proc/%lu/cmdline",
                   static_cast<unsigned long>(pid)) == -1) {
        return false;
    }
    FILE* f = fopen(path, "rb");
    if (f == nullptr) {
        return false;
    }
    char cmdline[128];
    const size_t n = fread(cmdline, 1, sizeof(cmdline) - 1, f);
    cmdline[n] = '\0';
    fclose(f);
    return strstr(cmdline, pattern) != nullptr;
}

}  // extern "C"
