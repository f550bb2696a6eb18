/*
 * Gathers info-log text in one heap buffer that grows by what each append reserves. The line and
 * detail writers first measure what they will add, reserve that much, then copy the parts in with
 * the raw append, which drops a part that lacks room. The shared state is text and error_text:
 * readers prefer text, and a set error_text stops the line writers. Save and restore carry the
 * text, but not the error text, through a cache stream.
 */
#include "gles/cpom/cpom_info_log.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "gles/cpom/cpom_module.h"
#include "gles/cpom/cpom_stream.h"
#include "umd/utils/secure/securec.h"

// A constant needs no allocation, so it can replace the log when memory has run out.
const char CPOM_INFO_LOG_OUT_OF_MEMORY[] = "F0001 Out of memory while setting error log\n";

namespace {

// Counts the terminator, so a formatted message keeps at most 1535 characters.
constexpr uint32_t FORMAT_BUFFER_SIZE = 1536;

// Each line brings its own tab and newline, so it is appended raw, without a code or a blank.
struct mismatch_detail {
    uint32_t bits;
    const char* line;
};

// Scanned in this order; a row answers to any of its bits.
const mismatch_detail cpom_mismatch_details[] = {
    {0x1, "\tThe data type does not match.\n"},
    {0x8000, "\tThe symbol name does not match.\n"},
    {0x4, "\tArrays do not match.\n"},
    {0x2, "\tThe array size does not match.\n"},
    {0x8, "\tThe array stride does not match.\n"},
    {0x10, "\tThe table members count does not match.\n"},
    {0x20, "\tThe matrix element type does not match.\n"},
    {0x40, "\tMatrix columns do not match.\n"},
    {0x80, "\tMatrix rows do not match.\n"},
    {0x100, "\tThe matrix stride does not match.\n"},
    {0x200, "\tThe matrix memory layout does not match.\n"},
    {0x400, "\tThe vector size does not match.\n"},
    {0x1800, "\tThe qualifier does not match.\n"},
    {0x2000, "\tThe precision does not match.\n"},
    {0x4000, "\tThe sampler type does not match.\n"},
    {0x80000, "\tThe binding does not match.\n"},
    {0x100000, "\tThe location does not match.\n"},
    {0x200000, "\tThe layout qualifier does not match.\n"},
    {0x10000, "\tUnknown data type.\n"},
};

// The text has to become null here, because the readers return it in preference to error_text.
void fail_out_of_memory(cpom_info_log* log)
{
    cpom_free(log->text);
    log->text = nullptr;
    log->error_text = CPOM_INFO_LOG_OUT_OF_MEMORY;
}

// Appends one line's parts through the raw append: code, blank, message,
// newline.
void append_line(cpom_info_log* log, const char* code, uint64_t code_length, const char* message,
                 uint64_t message_length)
{
    cpom_info_log_append_raw(log, code, code_length);
    // Two free bytes hold one character and its terminator. On an empty log, a code of 5 and a
    // message of 10 reserve 17 and give capacity 18: the blank ends at 6, the message at 16, and
    // the last 2 bytes take the newline and the NUL.
    if (log->capacity - log->length >= 2) {
        cpom_info_log_append_raw(log, " ", 1);
    }
    cpom_info_log_append_raw(log, message, message_length);
    if (log->capacity - log->length >= 2) {
        cpom_info_log_append_raw(log, "\n", 1);
    }
}

}  // namespace

void cpom_info_log_init(cpom_info_log* log)
{
    *log = cpom_info_log{};
}

// Makes room for n more characters plus the terminator by moving the text to a new buffer; length
// 10 and n 5 give capacity 16. A failure also loses the text gathered so far.
int cpom_info_log_reserve(cpom_info_log* log, uint64_t n)
{
    const uint64_t request = n + 1;
    if (log->text != nullptr) {
        const uint64_t size = log->length + request;
        char* grown = size <= UINT32_MAX ? static_cast<char*>(cpom_alloc(static_cast<uint32_t>(size))) : nullptr;
        if (grown == nullptr) {
            fail_out_of_memory(log);
            return GLES_STATUS_NO_MEMORY;
        }
        memcpy(grown, log->text, log->length);
        grown[log->length] = '\0';
        cpom_free(log->text);
        log->text = grown;
        // Reserving clears the error text, so callers that want a failure to stick test error_text
        // beforehand.
        log->error_text = nullptr;
        log->capacity = size;
        return GLES_STATUS_OK;
    }
    char* text = request <= UINT32_MAX ? static_cast<char*>(cpom_alloc(static_cast<uint32_t>(request))) : nullptr;
    if (text == nullptr) {
        fail_out_of_memory(log);
        return GLES_STATUS_NO_MEMORY;
    }
    text[0] = '\0';
    log->text = text;
    log->error_text = nullptr;
    log->capacity = request;
    log->length = 0;
    return GLES_STATUS_OK;
}

int cpom_info_log_reserve_checked(cpom_info_log* log, uint64_t n)
{
    if (n == 0) {
        return GLES_STATUS_OK;
    }
    // An earlier failure sticks: no new allocation is tried. A request for 0 characters has
    // already succeeded above.
    if (log->error_text != nullptr) {
        return GLES_STATUS_NO_MEMORY;
    }
    return cpom_info_log_reserve(log, n);
}

void cpom_info_log_append_raw(cpom_info_log* log, const char* bytes, uint64_t n)
{
    // Takes the whole piece or nothing. The >= holds one byte back for the terminator: with 5
    // bytes free, 4 characters fit and 5 are dropped.
    if (log->text == nullptr || n >= log->capacity - log->length) {
        return;
    }
    memcpy(log->text + log->length, bytes, n);
    log->length += n;
    log->text[log->length] = '\0';
}

void cpom_info_log_append(cpom_info_log* log, const char* code, const char* message)
{
    const uint64_t code_length = strlen(code);
    const uint64_t message_length = strlen(message);
    // The 2 covers the blank and the newline; reserve adds the terminator itself.
    if (log->error_text != nullptr || cpom_info_log_reserve(log, code_length + message_length + 2) != GLES_STATUS_OK) {
        return;
    }
    append_line(log, code, code_length, message, message_length);
}

void cpom_info_log_printf(cpom_info_log* log, const char* code, const char* format, ...)
{
    char message[FORMAT_BUFFER_SIZE] = {};
    va_list args;
    va_start(args, format);
    // Longer output is cut and still terminated.
    vsnprintf(message, sizeof(message), format, args);
    va_end(args);
    cpom_info_log_append(log, code, message);
}

void cpom_info_log_append_mismatch_details(cpom_info_log* log, uint32_t mask)
{
    // Rows are selected and measured first, so that one reservation covers all the appends below.
    // Mask 0x5 selects the data type row and the array row; bits that no row holds add nothing.
    bool selected[sizeof(cpom_mismatch_details) / sizeof(cpom_mismatch_details[0])] = {};
    uint64_t total = 0;
    for (size_t i = 0; i < sizeof(cpom_mismatch_details) / sizeof(cpom_mismatch_details[0]); ++i) {
        if ((cpom_mismatch_details[i].bits & mask) != 0) {
            selected[i] = true;
            total += strlen(cpom_mismatch_details[i].line);
        }
    }
    // Without the test for 0, reserve would turn a log without text into one with an empty text.
    if (total == 0 || log->error_text != nullptr || cpom_info_log_reserve(log, total) != GLES_STATUS_OK) {
        return;
    }
    for (size_t i = 0; i < sizeof(cpom_mismatch_details) / sizeof(cpom_mismatch_details[0]); ++i) {
        if (selected[i]) {
            cpom_info_log_append_raw(log, cpom_mismatch_details[i].line, strlen(cpom_mismatch_details[i].line));
        }
    }
}

void cpom_info_log_length(const cpom_info_log* log, uint32_t* out)
{
    if (log->text != nullptr) {
        *out = static_cast<uint32_t>(strlen(log->text));
    } else if (log->error_text != nullptr) {
        *out = static_cast<uint32_t>(strlen(log->error_text));
    } else {
        *out = 0;
    }
}

const char* cpom_info_log_text(const cpom_info_log* log)
{
    return log->text != nullptr ? log->text : log->error_text;
}

void cpom_info_log_clear(cpom_info_log* log)
{
    // The length and capacity fields keep their old values; the null text makes them void, and the
    // next reserve on the log sets both again.
    log->error_text = nullptr;
    cpom_free(log->text);
    log->text = nullptr;
}

void cpom_info_log_set_out_of_memory(cpom_info_log* log)
{
    cpom_info_log_clear(log);
    log->error_text = CPOM_INFO_LOG_OUT_OF_MEMORY;
}

int cpom_info_log_save(const cpom_info_log* log, cpom_stream_writer* writer)
{
    // A log that holds just the error text is saved as size 0, the same as an empty log.
    const uint64_t size = log->text != nullptr ? strlen(log->text) + 1 : 0;
    if (cpom_stream_write(writer, &size, sizeof(size)) != sizeof(size)) {
        return 0;
    }
    return size == 0 || cpom_stream_write(writer, log->text, size) == size ? 1 : 0;
}

int cpom_info_log_restore(cpom_info_log* log, cpom_stream_reader* reader)
{
    uint64_t size = 0;
    if (cpom_stream_read(reader, &size, sizeof(size)) != sizeof(size)) {
        return 0;
    }
    // Nothing was saved, so the log stays as it is.
    if (size == 0) {
        return 1;
    }
    // The bound comes before the cast, which would cut a size such as 0x100000010 down to 16.
    char* text = size <= UINT32_MAX ? static_cast<char*>(cpom_alloc(static_cast<uint32_t>(size))) : nullptr;
    if (text == nullptr) {
        return 0;
    }
    // The text must end in its NUL within the stated size: text from the
    // application's cache is never trusted to be terminated.
    if (cpom_stream_read(reader, text, size) != size || text[size - 1] != '\0') {
        cpom_free(text);
        cpom_info_log_set_out_of_memory(log);
        return 0;
    }
    cpom_info_log_clear(log);
    log->text = text;
    // Later appends (link checks after a cache hit) continue behind the
    // restored text and reserve from its real size.
    log->length = strlen(text);
    // A NUL inside the text ends it early: size 10 with a NUL at index 4 gives length 4 and
    // capacity 5, though 10 bytes are allocated.
    log->capacity = log->length + 1;
    return 1;
}
