// A program's or shader's link info log: lines of a five-character code, a
// blank, the message and a newline.  A failed allocation turns the whole log
// into a fixed out-of-memory text and drops later lines; no operation
// reports failure to the check that writes.
#ifndef GLES_CPOM_CPOM_INFO_LOG_H
#define GLES_CPOM_CPOM_INFO_LOG_H

#include <stdint.h>

struct cpom_stream_reader;
struct cpom_stream_writer;

struct cpom_info_log {
    char* text;               // owned, NUL-terminated when present
    const char* error_text;   // the out-of-memory text, not owned
    uint64_t capacity;        // bytes of text, terminator included
    uint64_t length;          // characters in text, terminator excluded
};

// The text a log reads as after an allocation failure (44 bytes).
extern const char CPOM_INFO_LOG_OUT_OF_MEMORY[];

void cpom_info_log_init(cpom_info_log* log);
int cpom_info_log_reserve(cpom_info_log* log, uint64_t n);
int cpom_info_log_reserve_checked(cpom_info_log* log, uint64_t n);
void cpom_info_log_append_raw(cpom_info_log* log, const char* bytes, uint64_t n);
void cpom_info_log_append(cpom_info_log* log, const char* code, const char* message);
void cpom_info_log_printf(cpom_info_log* log, const char* code, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void cpom_info_log_append_mismatch_details(cpom_info_log* log, uint32_t mask);
void cpom_info_log_length(const cpom_info_log* log, uint32_t* out);
// The text an info-log query returns: text, else the error text, else null.
const char* cpom_info_log_text(const cpom_info_log* log);
void cpom_info_log_clear(cpom_info_log* log);
void cpom_info_log_set_out_of_memory(cpom_info_log* log);
// The cache form: a u64 size (with the terminator; 0 for no text), then the
// text.  Save returns 1 when everything was written; restore returns 1 on
// success and 0 for a damaged stream.
int cpom_info_log_save(const cpom_info_log* log, cpom_stream_writer* writer);
int cpom_info_log_restore(cpom_info_log* log, cpom_stream_reader* reader);

#endif
