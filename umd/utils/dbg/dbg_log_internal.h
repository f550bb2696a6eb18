// The process-wide log state behind dbg_log.h.  Only the logging itself and
// its tests include this; nothing here is exported from the library.
#ifndef UMD_UTILS_DBG_DBG_LOG_INTERNAL_H
#define UMD_UTILS_DBG_DBG_LOG_INTERNAL_H

#include <semaphore.h>
#include <stdint.h>

#include <atomic>

namespace Dbg::Internal {

constexpr int kLogBufferSize = 102400;
constexpr int kLogFlushReserve = 8192;
constexpr int kLogLineSize = 8192;
constexpr int64_t kLogRotationMiB = 20;
constexpr int64_t kLogIndexSpan = 40960;  // file index x rotation size wraps here
constexpr int kLogWriteAttempts = 9;
constexpr int kLogBaseNameSize = 64;
constexpr int kLogFillerSize = 32;
constexpr int kLogPathSize = 2048;
constexpr int kLogCwdLimit = 1984;

struct LogState {
    char* buffer;       // text not yet in the file
    int32_t fill;       // bytes of text in the buffer; buffer[fill] is NUL
    int32_t fd;         // the open log file, -1 when none
    int64_t rotationSize;  // MiB
    int32_t fileIndex;
    char baseName[kLogBaseNameSize];
    char filler[kLogFillerSize];
    char filePath[kLogPathSize];
    sem_t writer;
    // Set once the semaphore and the buffer can be used, cleared before they
    // go away: lines logged outside that window are only echoed.
    std::atomic<bool> ready;
    bool semaphoreReady;
};

LogState& GetLogState();

// Writes the buffer to the file; the caller holds the writer semaphore.
void FlushLog(bool closeFile);

// Opens the log file named by the base name and the file index.
void OpenLogFile();

}  // namespace Dbg::Internal

#endif
