/*
 * Keeps a process-wide set of named string variables in one dictionary and offers small helpers
 * for opening files, measuring them and walking the environment. Loading reads the configuration
 * file first and the environment second, so an environment entry replaces a file entry of the same
 * name. One mutex guards the dictionary and the static line and name buffers; the helpers in the
 * unnamed namespace take no lock and rely on their caller holding it. cdbg_variable_store_init has
 * to run before the store is used, and cdbg_variable_get, cdbg_variable_set and
 * cdbg_variable_exists call cdbg_process_init before they touch it.
 */
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "gles/base/cdbg.h"
#include "gles/base/cutils.h"
#include "umd/utils/secure/securec.h"

extern char** environ;

namespace {

const char kConfigFileName[] = "./.krel_config";
// Bit in variable_record::flags that marks a value set by a "process:feature" line. load_file
// checks it so that a plain line for the same feature cannot replace the value.
const uint32_t kProcessSpecific = 1u;
// Longest value in characters, without the NUL. It matches g_env_value, which holds 1023
// characters and a terminator.
const size_t kMaxValue = 1023;
const size_t kLineBuffer = 2048;
// Written into a handle by base_env_handle_init and compared in base_env_next_entry, so a handle
// without it yields no entries.
const uint32_t kEnvMarker = 0x656E766F;
const uint64_t kMaxConfigFileBytes = 1024 * 1024;

// One dictionary value. The store owns each record: it is freed on replacement, on removal, and by
// release_all_records, not by the dictionary.
struct variable_record {
    uint32_t flags;
    char value[1];  // NUL-terminated, allocated to the value's length
};

// Guards g_store and the shared buffers g_line, g_env_name and g_env_value. It is created with
// default attributes, so code that already holds it must not call a public function that locks it
// again.
pthread_mutex_t g_store_mutex;
cutils_strdict g_store;
char g_line[kLineBuffer];
char g_env_name[1024];
char g_env_value[1024];
// Stays null until base_config_file_name has run for the first time; base_is_config_file_name
// answers 0 until then.
const char* g_recorded_config_name;

void* store_alloc(void*, size_t size)
{
    // The result of malloc(0) depends on the C library, so an empty request is given a fixed
    // answer.
    return size == 0 ? nullptr : malloc(size);
}

#define INIT_ERROR(...) cdbg_report_init_error("INIT", "CDBG", "", "", __VA_ARGS__)

// Frees the records but leaves their entries, with dangling pointers, in the dictionary. The
// caller must clear or terminate the dictionary before it gives up the lock, as both callers do.
void release_all_records(void)
{
    cutils_strdict_iter iter;
    cutils_strdict_iter_init(&iter, &g_store);
    void* value = nullptr;
    while (cutils_strdict_iter_next(&iter, nullptr, &value) != nullptr) {
        free(value);
    }
}

variable_record* lookup_record(const char* name)
{
    void* value = nullptr;
    if (cutils_strdict_lookup(&g_store, name, &value) != 0) {
        return nullptr;
    }
    return static_cast<variable_record*>(value);
}

// Replaces, adds or, for a null value, removes a variable; the lock must be held. Removing a name
// that is not there counts as a failure. Replacement keeps the old record's flags, so a
// process-specific mark survives a later set from the environment or from cdbg_variable_set.
int set_unlocked(const char* name, const char* value)
{
    if (value == nullptr) {
        void* old = nullptr;
        if (cutils_strdict_remove(&g_store, name, &old) != 0) {
            return GLES_STATUS_FAILED;
        }
        free(old);
        return 0;
    }
    // Looking at one character more than the limit is enough to tell a value of 1023 characters
    // from a longer one, without scanning the rest.
    size_t length = cutils_strnlen(value, kMaxValue + 1);
    if (length > kMaxValue) {
        return GLES_STATUS_FAILED;
    }
    // Four bytes go to flags, the rest to the text, its NUL and three spare bytes. For "abc" that
    // is 11 bytes: 4 for flags and 7 for the value, of which 4 are used. The bound of length + 4
    // passed to strncpy_s is this same remainder.
    variable_record* record = static_cast<variable_record*>(malloc(length + 8));
    if (record == nullptr) {
        return GLES_STATUS_NO_MEMORY;
    }
    variable_record* previous = lookup_record(name);
    record->flags = previous != nullptr ? previous->flags : 0;
    if (strncpy_s(record->value, length + 4, value, length) != 0) {
        cdbg_report(CDBG_CHANNEL_ERROR, "ERROR", cdbg_module_name(CDBG_MODULE_SECUREC), "", "", "strncpy_s failed");
        free(record);
        return GLES_STATUS_COPY_FAILED;
    }
    int result = cutils_strdict_insert(&g_store, name, record, 1);
    if (result != 0) {
        free(record);
        return result;
    }
    // The old record is released after the insert has succeeded, because until then the dictionary
    // still refers to it.
    free(previous);
    return 0;
}

// The program's file name: the last path part of its first argument.
void process_name(char* out, size_t size)
{
    out[0] = '\0';
    char path[512];
    if (snprintf_s(path, sizeof(path), sizeof(path) - 1, "/proc/%d/cmdline", static_cast<int>(getpid())) < 0) {
        return;
    }
    char resolved[PATH_MAX + 1];
    if (realpath(path, resolved) == nullptr) {
        return;
    }
    FILE* file = fopen(resolved, "r");
    if (file == nullptr) {
        return;
    }
    char line[512];
    // The kernel separates the arguments in cmdline with NUL bytes, so the string functions below
    // see the first argument alone. For "/usr/bin/app" the result is "app"; on a failure the
    // output is an empty string.
    if (fgets(line, sizeof(line), file) == nullptr) {
        fclose(file);
        return;
    }
    fclose(file);
    line[sizeof(line) - 1] = '\0';
    const char* slash = strrchr(line, '/');
    const char* name = slash != nullptr ? slash + 1 : line;
    size_t length = cutils_strnlen(name, size - 1);
    if (strncpy_s(out, size, name, length) != 0) {
        out[0] = '\0';
    }
}

// Handles a key of the form "process:feature", where prefix_length is the position of the colon.
// For "app:mode" it is 3 and feature points at "mode". An empty process part, an empty feature or
// a second colon is an error, and that ends the load of the file.
int set_process_specific(size_t prefix_length, const char* key, const char* value)
{
    const char* feature = key + prefix_length + 1;
    if (prefix_length == 0 || feature[0] == '\0' || cutils_strchr(feature, ':') != nullptr) {
        INIT_ERROR("Correct format for process specific variable key is {PROCESS_NAME}%c{FEATURE_NAME}", ':');
        return GLES_STATUS_FAILED;
    }
    char name[512];
    process_name(name, sizeof(name));
    if (cutils_strncmp(name, key, prefix_length) != 0) {
        // A line meant for another program is not an error: returning 0 lets load_file go on with
        // the next line.
        return 0;
    }
    int result = set_unlocked(feature, value);
    if (result == 0) {
        // The flag is added afterwards because set_unlocked builds a new record and can carry over
        // only the flags of the previous one.
        variable_record* record = lookup_record(feature);
        if (record != nullptr) {
            record->flags |= kProcessSpecific;
        }
    }
    return result;
}

// Copies the environment into the store, over values from the file, process-specific ones
// included. Entries without '=' or with a name or value too long for the buffers are skipped, not
// shortened; a failed set ends the walk.
void apply_environment(void)
{
    base_env_handle handle;
    if (!base_env_handle_init(&handle)) {
        INIT_ERROR("Initialization of a handle to the system environment failed (%d)", 3);
        return;
    }
    for (;;) {
        // Both sizes go in as capacities and come back as lengths, so they have to be set again
        // for each entry.
        size_t name_size = sizeof(g_env_name);
        size_t value_size = sizeof(g_env_value);
        if (!base_env_next_entry(&handle, g_env_name, &name_size, g_env_value, &value_size)) {
            break;
        }
        // The lengths returned are those of the full texts. A length equal to the buffer size or
        // above it therefore means that the copy was cut.
        if (name_size == 0 || name_size >= sizeof(g_env_name) || value_size >= sizeof(g_env_value)) {
            continue;
        }
        if (set_unlocked(g_env_name, g_env_value) != 0) {
            INIT_ERROR("Failed to set variable %s=%s from environment", g_env_name, g_env_value);
            break;
        }
    }
}

// Reads one line into g_line.  Returns 1 for a complete line, 0 at the end
// of the file.
int read_line(FILE* file)
{
    for (;;) {
        size_t pending = 0;
        int c = EOF;
        while (pending < kLineBuffer) {
            c = fgetc(file);
            if (c == EOF || c == '\n') {
                break;
            }
            g_line[pending++] = static_cast<char>(c);
        }
        // The buffer must still have room for the NUL, so the longest line accepted has 2047
        // characters.
        if (c == '\n' && pending < kLineBuffer) {
            g_line[pending] = '\0';
            return 1;
        }
        if (pending < kLineBuffer) {
            if (pending > 0) {
                INIT_ERROR("No linefeed found at end of default configuration file");
            }
            return 0;
        }
        // A full buffer without a line feed.
        c = fgetc(file);
        if (c == EOF) {
            INIT_ERROR("No linefeed found at end of default configuration file");
            INIT_ERROR("Line of default configuration file is too long to be processed");
            return 0;
        }
        INIT_ERROR("Line of default configuration file is too long to be processed");
        // Discards the rest of an overlong line up to its line feed; the outer loop then starts on
        // the next line, so one such line does not end the load.
        while (c != EOF && c != '\n') {
            c = fgetc(file);
        }
        if (c == EOF) {
            return 0;
        }
    }
}

// The configuration file is read whole into memory, and only when it is a
// regular file of bounded size: a FIFO, a device or a link to one would
// block the load (with static mutex 1 held, so every logging thread with
// it) or never reach its end.  It is opened for reading alone: a read never
// makes one.
char* read_config_file(size_t* size)
{
    const char* name = base_config_file_name();
    // O_NONBLOCK lets the open of a FIFO return at once, so that the type check below can refuse
    // it. The checks use fstat on this descriptor, which ties them to the same file that is read
    // later.
    int fd = open(name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        return nullptr;
    }
    struct stat info;
    if (fstat(fd, &info) != 0) {
        close(fd);
        return nullptr;
    }
    // A negative size becomes a huge number in the unsigned cast and is refused by the same
    // comparison.
    if (!S_ISREG(info.st_mode) || static_cast<uint64_t>(info.st_size) > kMaxConfigFileBytes) {
        INIT_ERROR("Default configuration file is not a regular file of at most %u bytes: ignored",
                   static_cast<unsigned>(kMaxConfigFileBytes));
        close(fd);
        return nullptr;
    }
    // Anyone who may write the working folder may leave a file there: only
    // the user's own file, which no other user may write, is taken.
    if (info.st_uid != geteuid() || (info.st_mode & S_IWOTH) != 0) {
        INIT_ERROR("Default configuration file is not the user's own or others may write it: ignored");
        close(fd);
        return nullptr;
    }
    if (info.st_size == 0) {
        close(fd);
        return nullptr;
    }
    // A file that grows meanwhile is read up to the size it had.
    size_t capacity = static_cast<size_t>(info.st_size);
    char* text = static_cast<char*>(malloc(capacity));
    size_t filled = 0;
    while (text != nullptr && filled < capacity) {
        ssize_t n = read(fd, text + filled, capacity - filled);
        // A read interrupted by a signal has transferred nothing and is tried again. Any other
        // error, or an early end of the file, ends the loop and keeps what has been read so far.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        filled += static_cast<size_t>(n);
    }
    close(fd);
    if (text != nullptr && filled == 0) {
        free(text);
        text = nullptr;
    }
    *size = filled;
    return text;
}

// Parses lines of the form key=value from the copy in memory. Empty lines, lines starting with
// '#', and lines without a key or without '=' are skipped.
void load_file(void)
{
    size_t size = 0;
    char* text = read_config_file(&size);
    if (text == nullptr) {
        return;
    }
    // The stream reads directly from text, so the buffer may be freed only after fclose.
    FILE* file = fmemopen(text, size, "r");
    if (file == nullptr) {
        free(text);
        return;
    }
    while (read_line(file)) {
        if (g_line[0] == '\0' || g_line[0] == '#') {
            continue;
        }
        size_t key_length = cutils_strnlen(g_line, 1024);
        const char* equals = nullptr;
        // The first '=' splits the line, so "a=b=c" gives the key "a" and the value "b=c". It has
        // to lie within the first 1024 characters. Blanks are not trimmed on either side.
        for (size_t i = 0; i < key_length; ++i) {
            if (g_line[i] == '=') {
                equals = &g_line[i];
                break;
            }
        }
        if (equals == nullptr || equals == g_line) {
            continue;
        }
        char* value = const_cast<char*>(equals) + 1;
        // An overlong value is passed over here because set_unlocked would return an error for it,
        // and an error stops the whole load.
        if (cutils_strnlen(value, kMaxValue + 1) > kMaxValue) {
            continue;
        }
        *const_cast<char*>(equals) = '\0';
        const char* key = g_line;
        // The '=' has been replaced by a NUL by now, so a colon inside the value does not make the
        // key process-specific.
        const char* colon = cutils_strchr(key, ':');
        int result = 0;
        if (colon != nullptr) {
            result = set_process_specific(static_cast<size_t>(colon - key), key, value);
        } else {
            variable_record* existing = lookup_record(key);
            // Makes the order of lines irrelevant between the two kinds: after "app:mode=2" has
            // been applied, a later "mode=3" is ignored, while an earlier one has already been
            // replaced.
            if (existing != nullptr && (existing->flags & kProcessSpecific)) {
                continue;
            }
            result = set_unlocked(key, value);
        }
        if (result != 0) {
            INIT_ERROR("Failed to set variable %s=%s from default configuration file", key, value);
            break;
        }
    }
    fclose(file);
    free(text);
}

void store_load(void)
{
    load_file();
    apply_environment();
}

// Accepts a relative name that may contain single slashes: "logs/a.txt" passes, while "../a",
// "logs/" and "a." are refused, as is an empty name.
bool name_is_plain(const char* name)
{
    static const char* const kRefused[] = {"\\", "./", "..", "//", ":", "*", "?", "\"", "<", ">", "|"};
    for (const char* bad : kRefused) {
        if (strstr(name, bad) != nullptr) {
            return false;
        }
    }
    size_t length = strlen(name);
    if (length == 0) {
        return false;
    }
    char last = name[length - 1];
    return last != '.' && last != '/';
}

} // namespace

// Creates the mutex and the dictionary and loads both sources before the lock is released. The
// dictionary must be initialised before store_load, which inserts into it.
int cdbg_variable_store_init(void)
{
    if (pthread_mutex_init(&g_store_mutex, nullptr) != 0) {
        INIT_ERROR("Initialization of spin lock failed (%d)", 1);
        return GLES_STATUS_FAILED;
    }
    pthread_mutex_lock(&g_store_mutex);
    cutils_strdict_init(&g_store, nullptr, store_alloc, free);
    store_load();
    pthread_mutex_unlock(&g_store_mutex);
    return 0;
}

// Frees the records while the dictionary can still be walked, then the dictionary, then the mutex.
// No other thread may be using the store or waiting for the lock, and the store needs a new init
// before further use.
void cdbg_variable_store_term(void)
{
    pthread_mutex_lock(&g_store_mutex);
    release_all_records();
    cutils_strdict_term(&g_store);
    pthread_mutex_unlock(&g_store_mutex);
    pthread_mutex_destroy(&g_store_mutex);
}

// Drops every variable, including those set through cdbg_variable_set, and loads the file and the
// environment again. The lock is held throughout, so readers do not see a half-filled store.
void cdbg_variable_store_reload(void)
{
    pthread_mutex_lock(&g_store_mutex);
    release_all_records();
    cutils_strdict_clear(&g_store);
    store_load();
    pthread_mutex_unlock(&g_store_mutex);
}

// Returns the full length of the value, or -1 for an unknown name, even when the copy is cut:
// "hello" with a size of 4 gives "hel" and returns 5. A size of 0 asks for the length alone. It
// does not call cdbg_process_init, so the store must already be set up.
int32_t cdbg_variable_get_raw(const char* name, char* buffer, size_t size)
{
    pthread_mutex_lock(&g_store_mutex);
    variable_record* record = lookup_record(name);
    int32_t result = -1;
    if (record != nullptr) {
        size_t length = cutils_strnlen(record->value, 1024);
        result = static_cast<int32_t>(length);
        if (size > 0) {
            size_t count = length < size - 1 ? length : size - 1;
            if (memcpy_sOptAsm(buffer, size, record->value, count) != 0) {
                cdbg_report(CDBG_CHANNEL_ERROR, "ERROR", cdbg_module_name(CDBG_MODULE_SECUREC), "", "",
                            "memcpy_sp failed");
                if (buffer != nullptr) {
                    buffer[0] = '\0';
                }
            } else {
                buffer[count] = '\0';
            }
        }
    }
    pthread_mutex_unlock(&g_store_mutex);
    return result;
}

// A result of -1 means either that the process initialisation failed or that the name is unknown.
int32_t cdbg_variable_get(const char* name, char* buffer, size_t size)
{
    if (cdbg_process_init() != 0) {
        return -1;
    }
    return cdbg_variable_get_raw(name, buffer, size);
}

// A null value removes the variable. An initialisation error is passed on unchanged.
int cdbg_variable_set(const char* name, const char* value)
{
    int code = cdbg_process_init();
    if (code != 0) {
        return code;
    }
    pthread_mutex_lock(&g_store_mutex);
    int result = set_unlocked(name, value);
    pthread_mutex_unlock(&g_store_mutex);
    return result;
}

int cdbg_variable_exists(const char* name)
{
    if (cdbg_process_init() != 0) {
        return 0;
    }
    pthread_mutex_lock(&g_store_mutex);
    int present = cutils_strdict_contains(&g_store, name);
    pthread_mutex_unlock(&g_store_mutex);
    return present;
}

// Also records the name, which is what enables base_is_config_file_name. Loading the store calls
// this as a side effect.
const char* base_config_file_name(void)
{
    g_recorded_config_name = kConfigFileName;
    return kConfigFileName;
}

int base_is_config_file_name(const char* name)
{
    const char* recorded = g_recorded_config_name;
    if (recorded == nullptr || name == nullptr) {
        return 0;
    }
    return strncmp(name, recorded, strlen(recorded)) == 0 ? 1 : 0;
}

// Returns 0 on success and 1 on any refusal or failure, in which case *stream is left untouched.
// Directory indexes 0 and 1 put "./" before a name that name_is_plain accepts; 2 and 3 use the
// name without a prefix. The mode index selects read, write or append, all binary.
int base_file_open_sandboxed(FILE** stream, int directory_index, const char* name, int mode_index)
{
    static const char* const kDirectories[4] = {".", ".", "", ""};
    static const char* const kModes[3] = {"rb", "wb", "ab"};
    if (name == nullptr || directory_index < 0 || directory_index > 3 || mode_index < 0 || mode_index > 2) {
        return 1;
    }
    if ((directory_index == 0 || directory_index == 1) && !name_is_plain(name)) {
        return 1;
    }
    if (directory_index == 2 && !base_is_config_file_name(name)) {
        return 1;
    }
    char path[512];
    int written;
    if (kDirectories[directory_index][0] == '\0') {
        written = snprintf_s(path, sizeof(path), sizeof(path) - 1, "%s", name);
    } else {
        written = snprintf_s(path, sizeof(path), sizeof(path) - 1, "%s/%s", kDirectories[directory_index], name);
    }
    // A path that does not fit makes snprintf_s return a negative number, so a shortened path is
    // not opened.
    if (written < 0) {
        return 1;
    }
    errno = 0;
    FILE* file = fopen(path, kModes[mode_index]);
    if (file == nullptr) {
        return 1;
    }
    *stream = file;
    return 0;
}

// Computes the rest from the current position without moving it: position 30 in a file of 100
// bytes gives 70. Errors and a position past the end give 0.
uint64_t base_file_remaining_bytes(FILE* stream)
{
    struct stat info;
    long position = ftell(stream);
    if (position < 0 || fstat(fileno(stream), &info) != 0 || info.st_size < position) {
        return 0;
    }
    return static_cast<uint64_t>(info.st_size - position);
}

// The handle points into the live environ array and copies nothing, so the environment must not be
// changed while it is being walked. Success is 1 here, not 0.
int base_env_handle_init(base_env_handle* handle)
{
    handle->next = environ;
    handle->marker = kEnvMarker;
    return environ != nullptr ? 1 : 0;
}

// Returns 1 for each entry and 0 at the end. The sizes carry capacities in and full lengths out,
// so a caller can detect a cut: "PATH=/bin" with a name capacity of 3 stores "PA" and reports 4.
int base_env_next_entry(base_env_handle* handle, char* name, size_t* name_size, char* value, size_t* value_size)
{
    size_t name_capacity = *name_size;
    size_t value_capacity = *value_size;
    if (name_capacity > 0) {
        name[0] = '\0';
    }
    if (value_capacity > 0) {
        value[0] = '\0';
    }
    *name_size = 0;
    *value_size = 0;
    if (handle->marker != kEnvMarker || handle->next == nullptr || *handle->next == nullptr) {
        return 0;
    }
    const char* entry = *handle->next++;
    const char* equals = strchr(entry, '=');
    if (equals == nullptr) {
        // An entry without '=' reports both lengths as 0 but still returns 1, so the walk
        // continues after it.
        return 1;
    }
    size_t key_length = static_cast<size_t>(equals - entry);
    size_t val_length = strlen(equals + 1);
    if (name_capacity > 0) {
        size_t n = key_length < name_capacity - 1 ? key_length : name_capacity - 1;
        memcpy_sOptAsm(name, name_capacity, entry, n);
        name[n] = '\0';
    }
    if (value_capacity > 0) {
        size_t n = val_length < value_capacity - 1 ? val_length : value_capacity - 1;
        memcpy_sOptAsm(value, value_capacity, equals + 1, n);
        value[n] = '\0';
    }
    *name_size = key_length;
    *value_size = val_length;
    return 1;
}

void base_abort(void)
{
    abort();
}
