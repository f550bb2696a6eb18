/*
 * Keeps two independent pieces of state, each behind its own mutex: a word of permission bits per
 * module, and a window over a running count of events. The permission words start at zero, are
 * filled from a text list of items such as ALL_WARN, and can then be changed or tested. The event
 * side counts ticks, from one thread only if bound, and tells whether a tick falls inside the
 * window. The two init functions create the mutexes; apart from the term functions, the other
 * public calls first run cdbg_process_init and do nothing or return 0 if it fails.
 */
#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include "gles/base/cdbg.h"
#include "gles/base/cutils.h"

namespace {

struct feature_word {
    uint32_t bits;
    char name[8];
};

const feature_word g_features[5] = {
    {CDBG_LEVEL_INFO, "INFO"}, {CDBG_LEVEL_WARN, "WARN"}, {CDBG_LEVEL_ERROR, "ERROR"},
    {CDBG_LEVEL_FAIL, "FAIL"}, {CDBG_LEVEL_ALL, "ALL"},
};

// Used when the variable has no value; it sets 2 | 4 = 6 in every module's word, so INFO and FAIL
// stay off.
const char kDefaultPermissions[] = "ALL_WARN,ALL_ERROR";

pthread_mutex_t g_permission_mutex;
uint32_t g_permissions[CDBG_MODULE_COUNT];

struct event_window {
    pthread_mutex_t mutex;
    // Says whether thread counts at all; a separate flag is needed because pthread_t has no
    // portable value for "no thread".
    int bound;
    pthread_t thread;
    uint64_t first;
    uint64_t last;
    uint64_t count;
    // Stays 1 once a tick has landed in the window, even after the count has passed last, until
    // the window is set again.
    int hit;
};

event_window g_window;

#define INIT_ERROR(...) cdbg_report_init_error("INIT", "CDBG", "", "", __VA_ARGS__)

// Locks the mutex itself, so a caller must not already hold it: a default mutex is not recursive.
void or_bits(uint32_t module, uint32_t bits)
{
    pthread_mutex_lock(&g_permission_mutex);
    if (module >= CDBG_MODULE_COUNT) {
        for (uint32_t i = 0; i < CDBG_MODULE_COUNT; ++i) {
            __atomic_fetch_or(&g_permissions[i], bits, __ATOMIC_RELAXED);
        }
    } else {
        __atomic_fetch_or(&g_permissions[module], bits, __ATOMIC_RELAXED);
    }
    pthread_mutex_unlock(&g_permission_mutex);
}

// Reads comma-separated items, splitting each at its first underscore into module and feature. It
// skips cdbg_process_init, which lets cdbg_permissions_init use it directly. Each item is applied
// as soon as it is read, so an error stops the parse but keeps the earlier grants: "ALL_WARN,BAD"
// reports an error with WARN already set everywhere.
void parse_unlocked(const char* text)
{
    const char* item = text;
    for (;;) {
        while (*item == ' ' || *item == '\t') {
            ++item;
        }
        const char* comma = cutils_strchr(item, ',');
        const char* end = comma != nullptr ? comma : item + strlen(item);
        // This search does not stop at the comma. For "WARN,ALL_ERROR" it finds the underscore of
        // the second item, which the check against end below turns into an error.
        const char* underscore = cutils_strchr(item, '_');
        if (underscore == nullptr) {
            // An empty rest of the text lands here too, as after "ALL_WARN,", where item points at
            // the terminator and equals end.
            if (end != item) {
                INIT_ERROR("Missing '%c' in permissions '%s'", '_', text);
            } else {
                INIT_ERROR("Trailing '%c' at end of permissions '%s'", ',', text);
            }
            return;
        }
        if (underscore > end) {
            INIT_ERROR("Unexpected '%c' in permissions '%s'", ',', text);
            return;
        }
        const char* feature = underscore + 1;
        const char* feature_end = end;
        // The feature ends at the first blank, so "ALL_WARN , ALL_ERROR" parses; whatever stands
        // between that blank and the comma is ignored.
        for (const char* p = feature; p < end; ++p) {
            if (*p == ' ' || *p == '\t') {
                feature_end = p;
                break;
            }
        }
        size_t feature_length = static_cast<size_t>(feature_end - feature);
        const feature_word* match = nullptr;
        for (const feature_word& f : g_features) {
            if (cutils_strncmp(f.name, feature, feature_length) == 0) {
                match = &f;
                break;
            }
        }
        if (match == nullptr) {
            INIT_ERROR("Unrecognized feature name '%.*s' in permissions '%s'", static_cast<int>(feature_length), feature,
                       text);
            return;
        }
        size_t module_length = static_cast<size_t>(underscore - item);
        if (strncmp(item, "ALL", 3) == 0) {
            or_bits(CDBG_MODULE_COUNT, match->bits);
        } else {
            uint32_t module = CDBG_MODULE_COUNT;
            for (uint32_t id = 0; id < CDBG_MODULE_COUNT; ++id) {
                if (cutils_strncmp(cdbg_module_name(id), item, module_length) == 0) {
                    module = id;
                    break;
                }
            }
            if (module == CDBG_MODULE_COUNT) {
                INIT_ERROR("Unrecognized module ID '%.*s' in permissions '%s'", static_cast<int>(module_length), item,
                           text);
                return;
            }
            or_bits(module, match->bits);
        }
        if (comma == nullptr) {
            return;
        }
        item = comma + 1;
    }
}

} // namespace

int cdbg_permissions_init(void)
{
    if (pthread_mutex_init(&g_permission_mutex, nullptr) != 0) {
        INIT_ERROR("Initialization of spin lock failed (%d)", 1);
        return GLES_STATUS_FAILED;
    }
    memset(g_permissions, 0, sizeof(g_permissions));
    char small[32];
    int32_t length = cdbg_variable_get_raw("KREL_CDBG_PERMISSIONS", small, sizeof(small));
    if (length < 0) {
        parse_unlocked(kDefaultPermissions);
        return 0;
    }
    // The length leaves out the terminator: 31 characters still fit in small, while 32 need a heap
    // buffer of 33 bytes.
    if (static_cast<size_t>(length) >= sizeof(small)) {
        size_t size = static_cast<size_t>(length) + 1;
        char* value = static_cast<char*>(malloc(size));
        if (value == nullptr) {
            INIT_ERROR("Failed to allocate %zu bytes for environment variable value", size);
            // Undone here so that a failed init leaves no live mutex behind.
            pthread_mutex_destroy(&g_permission_mutex);
            return GLES_STATUS_NO_MEMORY;
        }
        cdbg_variable_get_raw("KREL_CDBG_PERMISSIONS", value, size);
        if (value[0] != '\0') {
            parse_unlocked(value);
        }
        free(value);
        return 0;
    }
    // A variable that is set but empty leaves every word at 0, so nothing is granted. Parsing it
    // would only report a trailing comma.
    if (small[0] != '\0') {
        parse_unlocked(small);
    }
    return 0;
}

void cdbg_permissions_term(void)
{
    pthread_mutex_destroy(&g_permission_mutex);
}

int cdbg_permission_test(uint32_t module, uint32_t bits)
{
    // Only add and remove give the id past the table a meaning (every
    // module); there is no word to test for it.
    if (cdbg_process_init() != 0 || module >= CDBG_MODULE_COUNT) {
        return 0;
    }
    pthread_mutex_lock(&g_permission_mutex);
    uint32_t word = __atomic_load_n(&g_permissions[module], __ATOMIC_RELAXED);
    pthread_mutex_unlock(&g_permission_mutex);
    return (word & bits) != 0 ? 1 : 0;
}

void cdbg_permission_add(uint32_t module, uint32_t bits)
{
    if (cdbg_process_init() != 0) {
        return;
    }
    or_bits(module, bits);
}

void cdbg_permission_remove(uint32_t module, uint32_t bits)
{
    if (cdbg_process_init() != 0) {
        return;
    }
    pthread_mutex_lock(&g_permission_mutex);
    if (module >= CDBG_MODULE_COUNT) {
        for (uint32_t i = 0; i < CDBG_MODULE_COUNT; ++i) {
            // Clears just the given bits: a word of 6 with WARN (2) removed becomes 4.
            __atomic_fetch_and(&g_permissions[i], ~bits, __ATOMIC_RELAXED);
        }
    } else {
        __atomic_fetch_and(&g_permissions[module], ~bits, __ATOMIC_RELAXED);
    }
    pthread_mutex_unlock(&g_permission_mutex);
}

void cdbg_permissions_parse(const char* text)
{
    if (cdbg_process_init() != 0) {
        return;
    }
    parse_unlocked(text);
}

int cdbg_event_window_init(void)
{
    if (pthread_mutex_init(&g_window.mutex, nullptr) != 0) {
        INIT_ERROR("Initialization of spin lock failed (%d)", 1);
        return GLES_STATUS_FAILED;
    }
    g_window.bound = 0;
    // With both ends at the maximum the window is empty, since no count can be at least first and
    // also below last. Ticks are counted but none hits until a window is set.
    g_window.first = ~0ull;
    g_window.last = ~0ull;
    g_window.count = 0;
    g_window.hit = 0;
    return 0;
}

void cdbg_event_window_term(void)
{
    pthread_mutex_destroy(&g_window.mutex);
}

void cdbg_event_window_set(uint64_t first, uint64_t last)
{
    if (cdbg_process_init() != 0) {
        return;
    }
    pthread_mutex_lock(&g_window.mutex);
    g_window.first = first;
    g_window.last = last;
    g_window.count = 0;
    g_window.hit = 0;
    pthread_mutex_unlock(&g_window.mutex);
}

int cdbg_event_tick(void)
{
    if (cdbg_process_init() != 0) {
        return 0;
    }
    int result = 0;
    pthread_mutex_lock(&g_window.mutex);
    // While a thread is bound, ticks from other threads return 0 and do not advance the count.
    if (!g_window.bound || pthread_equal(g_window.thread, pthread_self())) {
        // Tested before the increment, so the first tick is event 0. With a window of 2 to 4, five
        // ticks return 0, 0, 1, 1, 0.
        if (g_window.first <= g_window.count && g_window.count < g_window.last) {
            g_window.hit = 1;
            result = 1;
        }
        // The count stops at its maximum instead of wrapping to 0, which could bring it back into
        // the window.
        if (g_window.count != ~0ull) {
            g_window.count++;
        }
    }
    pthread_mutex_unlock(&g_window.mutex);
    return result;
}

void cdbg_event_window_bind_thread(void)
{
    if (cdbg_process_init() != 0) {
        return;
    }
    pthread_mutex_lock(&g_window.mutex);
    // The count carries on from its present value; only the thread allowed to advance it changes.
    g_window.bound = 1;
    g_window.thread = pthread_self();
    pthread_mutex_unlock(&g_window.mutex);
}

void cdbg_event_window_unbind_thread(void)
{
    if (cdbg_process_init() != 0) {
        return;
    }
    pthread_mutex_lock(&g_window.mutex);
    g_window.bound = 0;
    pthread_mutex_unlock(&g_window.mutex);
}

uint64_t cdbg_event_count(void)
{
    if (cdbg_process_init() != 0) {
        return 0;
    }
    pthread_mutex_lock(&g_window.mutex);
    uint64_t count = g_window.count;
    pthread_mutex_unlock(&g_window.mutex);
    return count;
}

int cdbg_event_window_hit(void)
{
    if (cdbg_process_init() != 0) {
        return 0;
    }
    pthread_mutex_lock(&g_window.mutex);
    int hit = g_window.hit;
    pthread_mutex_unlock(&g_window.mutex);
    return hit;
}
