// Diagnostic output of libzentgl: the module-name table, the four output
// channels, the one-time logging set-up, the variable store filled from the
// configuration file and the environment, the log permission words and the
// event window.
#ifndef GLES_BASE_CDBG_H
#define GLES_BASE_CDBG_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

// Only pointers to this type pass through cdbg_module_init and cdbg_module_term, so the forward
// declaration is enough here.
struct cctx_context;

// The ids index the permission words in cdbg_perm.cpp, so they must stay dense from 0. A new
// module goes before CDBG_MODULE_COUNT, and the count has to be raised by hand because each value
// is written out.
enum cdbg_module_id : uint32_t {
    CDBG_MODULE_UNKNOWN = 0,
    CDBG_MODULE_BASE = 1,
    CDBG_MODULE_CCTX = 2,
    CDBG_MODULE_CDBG = 3,
    CDBG_MODULE_CDEPS = 4,
    CDBG_MODULE_CDSB = 5,
    CDBG_MODULE_CFRAME = 6,
    CDBG_MODULE_CINSTR = 7,
    CDBG_MODULE_CMAR = 8,
    CDBG_MODULE_CMATH = 9,
    CDBG_MODULE_CMEM = 10,
    CDBG_MODULE_COBJ = 11,
    CDBG_MODULE_CPOM = 12,
    CDBG_MODULE_CSTATE = 13,
    CDBG_MODULE_CUTILS = 14,
    CDBG_MODULE_EGL = 15,
    CDBG_MODULE_GLES = 16,
    CDBG_MODULE_CL = 17,
    CDBG_MODULE_COMP = 18,
    CDBG_MODULE_GPU = 19,
    CDBG_MODULE_OSU = 20,
    CDBG_MODULE_STDLIB = 21,
    CDBG_MODULE_UMP = 22,
    CDBG_MODULE_VG = 23,
    CDBG_MODULE_CMEMBASEALLOC = 24,
    CDBG_MODULE_VK = 25,
    CDBG_MODULE_VKPPLCACHE = 26,
    CDBG_MODULE_GFX = 27,
    CDBG_MODULE_GFXPROG = 28,
    CDBG_MODULE_HAL = 29,
    CDBG_MODULE_CLPOM = 30,
    CDBG_MODULE_SECUREC = 31,
    CDBG_MODULE_WSIALLOC = 32,
    CDBG_MODULE_CQ = 33,
    CDBG_MODULE_CBLEND = 34,
    CDBG_MODULE_GAMEOPT = 35,
    CDBG_MODULE_BOOST = 36,
    CDBG_MODULE_NIMBREL = 37,
    // One past the last id, 37, and the size of the permission table. cdbg_permission_add and
    // cdbg_permission_remove take this or a larger value as a request for the whole table.
    CDBG_MODULE_COUNT = 38,
};

enum cdbg_channel_id {
    CDBG_CHANNEL_OUTPUT = 0,
    CDBG_CHANNEL_WARNING = 1,
    CDBG_CHANNEL_ERROR = 2,
    CDBG_CHANNEL_SPEW = 3,
    CDBG_CHANNEL_COUNT = 4,
};

// INFO, WARN, ERROR and FAIL are one bit each, so levels combine in one permission word: WARN and
// ERROR together are 2 | 4 = 6.
enum cdbg_level : uint32_t {
    CDBG_LEVEL_INFO = 1,
    CDBG_LEVEL_WARN = 2,
    CDBG_LEVEL_ERROR = 4,
    CDBG_LEVEL_FAIL = 8,
    // 1 | 2 | 4 = 7, which leaves out FAIL (8). Granting ALL does not grant FAIL; that bit has to
    // be named on its own.
    CDBG_LEVEL_ALL = 7,
};

// The permission parser compares these names with the module part of each list item, so renaming a
// module also changes what a permission list may say.
const char* cdbg_module_name(uint32_t module);

// The usual shape of a report from inside the library.
#define CDBG_ERROR(module, ...) \
    cdbg_report(CDBG_CHANNEL_ERROR, "ERROR", cdbg_module_name(module), "", "", __VA_ARGS__)

// The attribute numbers count parameters from 1: format is the sixth and its arguments start at
// the seventh. A parameter added before format means raising both, or the compiler checks the
// wrong argument.
void cdbg_report(int channel, const char* level, const char* module, const char* file, const char* function,
                 const char* format, ...) __attribute__((format(printf, 6, 7)));
void cdbg_report_plain(const char* format, ...) __attribute__((format(printf, 1, 2)));
void cdbg_print(const char* label, const char* format, ...) __attribute__((format(printf, 2, 3)));
void cdbg_print_plain(const char* format, ...) __attribute__((format(printf, 1, 2)));
int cdbg_spew_begin(void);
void cdbg_spew_append(const char* format, ...) __attribute__((format(printf, 1, 2)));
int cdbg_spew_end(void);
void cdbg_report_init_error(const char* level, const char* module, const char* file, const char* function,
                            const char* format, ...) __attribute__((format(printf, 5, 6)));

int cdbg_process_init(void);
int cdbg_is_initialised(void);
void cdbg_process_term(void);
int cdbg_module_init(cctx_context* context);
void cdbg_module_term(cctx_context* context);
[[noreturn]] void cdbg_abort(void);

// Record builder over one line buffer.
struct cdbg_record_builder {
    char* buffer;
    size_t used;
    size_t remaining;
    int32_t total;
};

void cdbg_builder_start(cdbg_record_builder* builder, char* buffer, size_t size);
void cdbg_builder_append(cdbg_record_builder* builder, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The 0 tells the compiler that the arguments arrive as a va_list, so it can check the format
// string but not the argument types.
void cdbg_builder_append_v(cdbg_record_builder* builder, const char* format, va_list args)
    __attribute__((format(printf, 2, 0)));
void cdbg_builder_finish(cdbg_record_builder* builder, size_t size);

// Variable store.
int cdbg_variable_store_init(void);
void cdbg_variable_store_term(void);
void cdbg_variable_store_reload(void);
int32_t cdbg_variable_get(const char* name, char* buffer, size_t size);
int cdbg_variable_set(const char* name, const char* value);
int cdbg_variable_exists(const char* name);
// cdbg_permissions_init takes a negative result as no value, and a result of size or more as text
// that did not fit, which it then fetches again into a buffer of that length plus 1.
int32_t cdbg_variable_get_raw(const char* name, char* buffer, size_t size);

// Files and environment.
const char* base_config_file_name(void);
int base_is_config_file_name(const char* name);
int base_file_open_sandboxed(FILE** stream, int directory_index, const char* name, int mode_index);
uint64_t base_file_remaining_bytes(FILE* stream);
struct base_env_handle {
    char** next;
    uint32_t marker;
};
int base_env_handle_init(base_env_handle* handle);
int base_env_next_entry(base_env_handle* handle, char* name, size_t* name_size, char* value, size_t* value_size);
[[noreturn]] void base_abort(void);

// Permissions and the event window.
int cdbg_permissions_init(void);
void cdbg_permissions_term(void);
// Returns 1 when at least one of the given bits is granted, not only when all of them are.
int cdbg_permission_test(uint32_t module, uint32_t bits);
void cdbg_permission_add(uint32_t module, uint32_t bits);
void cdbg_permission_remove(uint32_t module, uint32_t bits);
// Adds the listed bits to those already granted and clears none; narrowing needs
// cdbg_permission_remove.
void cdbg_permissions_parse(const char* text);

int cdbg_event_window_init(void);
void cdbg_event_window_term(void);
// The window is half-open: first is inside it, last is not. Setting it also restarts the count at
// 0 and clears the hit flag, but leaves a thread binding in place.
void cdbg_event_window_set(uint64_t first, uint64_t last);
int cdbg_event_tick(void);
void cdbg_event_window_bind_thread(void);
void cdbg_event_window_unbind_thread(void);
uint64_t cdbg_event_count(void);
int cdbg_event_window_hit(void);

#endif
