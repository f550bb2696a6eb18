/*
 * Keeps a process-wide list of display records and moves each between uninitialised, initialised
 * and terminated but still in use. eglGetDisplay finds or makes a record, eglInitialize fills it,
 * and eglTerminate empties it so that it can be filled again. Entry points hold a use reference
 * while they work, and a full termination waits for the last one before it destroys what they may
 * be using. Listed records are never removed, so a pointer found under the list mutex stays valid
 * after unlocking. Where locks nest, the static mutexes come first, then the surface, context,
 * image and sync mutexes, then the state mutex.
 */
#include "gles/egl/egl_display.h"

#include <errno.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include "gles/base/cctx.h"
#include "gles/base/osu.h"
#include "gles/cframe/cmar/cmar.h"
#include "gles/egl/egl_config.h"
#include "gles/egl/egl_image.h"
#include "gles/egl/egl_sync.h"
#include "gles/egl/egl_entries.h"
#include "gles/egl/egl_setup.h"
#include "gles/egl/egl_thread.h"
#include "gles/egl/egl_context.h"
#include "gles/egl/egl_surface.h"
#include "gles/egl/winsys/egl_winsys.h"

namespace {

cutils_list g_display_list;  // static mutex 7; newest first
// Set once the process-wide driver context could be had, and never cleared; until then each
// eglInitialize tries again.
int g_initialised_once;      // static mutex 6

pthread_mutex_t* displays_mutex()
{
    return osu_static_mutex(OSU_STATIC_MUTEX_EGL_DISPLAYS);
}

// Handles, records and list nodes are cast into one another without any offset, so moving link
// from the front of the record would break the handle check and each list walk.
static_assert(offsetof(egl_display, link) == 0, "a display handle is its list node");

// The handle is compared as a node and never dereferenced: an application
// may pass any value, aligned or not.
int on_list_locked(const egl_display* display)
{
    return display != nullptr &&
           cutils_list_contains(&g_display_list, reinterpret_cast<const cutils_list_node*>(display));
}

// Installed as the release callback by a full initialisation. It wakes the egl_display_terminate
// call that waits for the last use reference.
void release_signal(egl_display* display)
{
    sem_post(&display->termination);
}

// Initialisation starts the count at 1, the display's own reference. With one entry point running
// and eglTerminate adding its own, it is 3; termination drops two, and the entry point's release
// takes it from 1 to 0 and runs the callback.
void drop_use_reference(egl_display* display)
{
    if (__atomic_sub_fetch(&display->use_count, 1, __ATOMIC_ACQ_REL) == 0) {
        __atomic_thread_fence(__ATOMIC_SEQ_CST);
        if (display->release_callback != nullptr) {
            display->release_callback(display);
        }
    }
}

// Has the void pointer signature of a notify callback; the data registered with a notification
// must point to a live sem_t.
void semaphore_post(void* data)
{
    sem_post(static_cast<sem_t*>(data));
}

} // namespace

egl_display* egl_entry_display(EGLDisplay dpy, egl_thread_state** state)
{
    *state = egl_thread_state_get();
    if (*state == nullptr) {
        return nullptr;
    }
    auto* display = static_cast<egl_display*>(dpy);
    // The handle is still unchecked here. That is allowed because the acquire only compares it
    // against the list before it reads anything through it.
    EGLint result = egl_display_acquire(display);
    (*state)->error = static_cast<uint32_t>(result);
    return result == EGL_SUCCESS ? display : nullptr;
}

// The caller must hold a use reference, since a full termination destroys the list mutexes once
// the last reference is gone.
EGLint egl_display_list_object(egl_display* display, pthread_mutex_t* list_mutex, cutils_list* list,
                               cutils_list_node* node)
{
    pthread_mutex_lock(list_mutex);
    // The state is read while the list mutex is held. Termination holds that same mutex when it
    // takes the list and sets state 0, so the node is either listed in time to be destroyed with
    // the others or refused here; it cannot slip onto a list already emptied.
    pthread_mutex_lock(&display->state_mutex);
    const bool uninitialised = display->state == EGL_DISPLAY_UNINITIALISED;
    pthread_mutex_unlock(&display->state_mutex);
    if (!uninitialised) {
        cutils_list_push_front(list, node);
    }
    pthread_mutex_unlock(list_mutex);
    return uninitialised ? EGL_NOT_INITIALIZED : EGL_SUCCESS;
}

EGLint egl_display_acquire(egl_display* display)
{
    osu_mutex_lock(displays_mutex());
    if (!on_list_locked(display)) {
        osu_mutex_unlock(displays_mutex());
        return EGL_BAD_DISPLAY;
    }
    // The check and the increment share one hold of the state mutex. Otherwise a termination could
    // run between them and stop waiting before this reference was counted.
    pthread_mutex_lock(&display->state_mutex);
    EGLint result = EGL_NOT_INITIALIZED;
    // A display that is terminated but still in use also fails here, so no new work starts on it
    // until eglInitialize revives it.
    if (display->state == EGL_DISPLAY_INITIALISED) {
        __atomic_add_fetch(&display->use_count, 1, __ATOMIC_ACQ_REL);
        result = EGL_SUCCESS;
    }
    pthread_mutex_unlock(&display->state_mutex);
    osu_mutex_unlock(displays_mutex());
    return result;
}

// May wake a waiting termination, after which the connection, the driver context and the list
// mutexes can go at any moment; the caller must not use them past this call.
void egl_display_release(egl_display* display)
{
    drop_use_reference(display);
}

// Tells only that the record exists; it may well be uninitialised, and no reference is taken.
int egl_display_is_known(const egl_display* display)
{
    osu_mutex_lock(displays_mutex());
    int known = on_list_locked(display);
    osu_mutex_unlock(displays_mutex());
    return known;
}

egl_display* egl_display_oldest(void)
{
    osu_mutex_lock(displays_mutex());
    // New records are pushed at the front, so the last node is the oldest. An empty list gives
    // null.
    auto* oldest = reinterpret_cast<egl_display*>(g_display_list.last);
    osu_mutex_unlock(displays_mutex());
    return oldest;
}

static egl_display* egl_display_create_record(const egl_winsys_ops* ops, void* native_display, const EGLint* attributes)
{
    // Zeroed memory gives empty object lists, a clear terminating flag and null pointers, which
    // later code tests. The list mutexes and the semaphore are not made until initialisation.
    auto* display = static_cast<egl_display*>(calloc(1, sizeof(egl_display)));
    if (display == nullptr) {
        return nullptr;
    }
    if (pthread_mutex_init(&display->state_mutex, nullptr) != 0) {
        free(display);
        return nullptr;
    }
    if (attributes != nullptr && attributes[0] != EGL_NONE) {
        size_t count = 0;
        // Steps by name and value pairs, so a value that happens to equal EGL_NONE does not end
        // the list. For one pair and the terminator count ends at 2, and three words are copied.
        while (attributes[count] != EGL_NONE) {
            count += 2;
        }
        display->platform_attributes = static_cast<EGLint*>(malloc((count + 1) * sizeof(EGLint)));
        if (display->platform_attributes == nullptr) {
            pthread_mutex_destroy(&display->state_mutex);
            free(display);
            return nullptr;
        }
        memcpy(display->platform_attributes, attributes, (count + 1) * sizeof(EGLint));
    }
    display->state = EGL_DISPLAY_UNINITIALISED;
    display->ops = ops;
    display->native_display = native_display;
    return display;
}

// Returns 0 when the driver context cannot be had. The flag then stays clear and a later
// eglInitialize repeats the attempt.
static int egl_display_first_initialise(void)
{
    pthread_mutex_t* mutex = osu_static_mutex(OSU_STATIC_MUTEX_EGL_FIRST_INIT);
    osu_mutex_lock(mutex);
    if (!g_initialised_once) {
        cctx_context* context = cctx_context_acquire();
        if (context == nullptr) {
            osu_mutex_unlock(mutex);
            return 0;
        }
        // The reference was needed just to make sure the process-wide context can be had and that
        // its unload hook is already registered when the hooks are reordered below.
        cctx_context_release(context);
        if (osu_register_unload_hook(egl_display_unload_hook, nullptr) == 0) {
            // Unload must terminate the displays while the job dispatch of
            // the process-wide context, which the oldest display shares,
            // still runs their last work: that context's own unload stops
            // the dispatch, so its hook (registered when the context was
            // made, before this one) moves behind this one.
            osu_unregister_unload_hook(cctx_process_context_unload, nullptr);
            osu_register_unload_hook(cctx_process_context_unload, nullptr);
        }
        g_initialised_once = 1;
    }
    osu_mutex_unlock(mutex);
    return 1;
}

// The locks of the display's object lists and the termination semaphore,
// made by a full initialisation.
static void egl_display_lists_destroy(egl_display* display)
{
    pthread_mutex_destroy(&display->image_mutex);
    pthread_mutex_destroy(&display->surface_mutex);
    pthread_mutex_destroy(&display->context_mutex);
    pthread_mutex_destroy(&display->sync_mutex);
    sem_destroy(&display->termination);
}

// Undoes a full initialisation that failed part way; the caller holds the
// state mutex.  `made` counts how far the steps got.
static void egl_display_init_rollback(egl_display* display, int lists_made)
{
    free(display->extensions);
    display->extensions = nullptr;
    egl_config_free(display);
    // A yes or no flag: 1 means that all four list mutexes and the semaphore exist, 0 that none
    // does. Destroying a mutex that was never made would be undefined.
    if (lists_made) {
        egl_display_lists_destroy(display);
    }
    cctx_context_release(display->driver_context);
    display->driver_context = nullptr;
    if (display->connection != nullptr) {
        egl_winsys_disconnect_display(display->ops, display->connection);
        display->connection = nullptr;
    }
    // The state was never moved from 0, so with these fields reset another eglInitialize can start
    // from the beginning.
    display->use_count = 0;
    display->release_callback = nullptr;
}

// Full initialisation of a display in state 0; the caller holds the state
// mutex and hands over one driver-context reference.
static EGLint egl_display_initialise_locked(egl_display* display, cctx_context* context)
{
    // The display owns the reference from here on, and each failure below gives it back through
    // the rollback, so the caller must not release it again.
    display->driver_context = context;
    cmar_set_notify_callback(context, 1, 1, semaphore_post);
    display->connection =
        egl_winsys_connect_display(display->ops, display->native_display, display, display->platform_attributes);
    if (display->connection == nullptr) {
        egl_display_init_rollback(display, 0);
        return EGL_NOT_INITIALIZED;
    }
    // This first reference belongs to the display itself and keeps the count above zero between
    // entry points until termination drops it.
    display->use_count = 1;
    display->release_callback = release_signal;
    pthread_mutex_t* mutexes[] = {&display->image_mutex, &display->surface_mutex, &display->context_mutex,
                                  &display->sync_mutex};
    size_t made = 0;
    for (; made < 4; ++made) {
        if (pthread_mutex_init(mutexes[made], nullptr) != 0) {
            break;
        }
    }
    // Here made is the number of mutexes that succeeded: if the third fails it is 2, and the first
    // two are destroyed. If only the semaphore fails it is 4 and all four go. Nothing is left of
    // them afterwards, hence the 0 passed to the rollback.
    if (made < 4 || sem_init(&display->termination, 0, 0) != 0) {
        for (size_t i = 0; i < made; ++i) {
            pthread_mutex_destroy(mutexes[i]);
        }
        egl_display_init_rollback(display, 0);
        return EGL_NOT_INITIALIZED;
    }
    display->extra_config_attribute_count = 0;
    display->extra_config_attributes = nullptr;
    size_t length = 0;
    // The string is built twice, first without a buffer to learn the length, then into memory of
    // that size. The order of the conditions matters, as each step uses the result of the one
    // before.
    if (egl_display_extension_string_build(nullptr, &length, display) != EGL_SUCCESS ||
        (display->extensions = static_cast<char*>(malloc(length))) == nullptr ||
        egl_display_extension_string_build(display->extensions, &length, display) != EGL_SUCCESS ||
        !egl_config_build(display)) {
        egl_display_init_rollback(display, 1);
        return EGL_NOT_INITIALIZED;
    }
    // Set last, so that egl_display_acquire cannot succeed on a half-built display.
    display->state = EGL_DISPLAY_INITIALISED;
    return EGL_SUCCESS;
}

// Works in two stages: under the locks it detaches the objects and settles the state, then without
// them it waits for running entry points and tears the rest down. The flag says that the caller
// holds a use reference which a full termination should drop; when 0 is returned the caller still
// has it.
int egl_display_terminate(egl_display* display, int drop_use_reference_flag)
{
    if (egl_thread_state_get() == nullptr) {
        return 0;
    }
    // Held until the objects are destroyed, so two terminations cannot work on the same lists at
    // once. It is released before the wait below, which may last as long as another thread's entry
    // point.
    pthread_mutex_t* current = osu_static_mutex(OSU_STATIC_MUTEX_EGL_CURRENT);
    osu_mutex_lock(current);
    // The list mutexes exist only while the display is initialised: a full
    // termination leaves state 0 under static mutex 8 and destroys them
    // after it, so a display found in state 0 here is not touched.
    pthread_mutex_lock(&display->state_mutex);
    const bool uninitialised = display->state == EGL_DISPLAY_UNINITIALISED;
    pthread_mutex_unlock(&display->state_mutex);
    if (uninitialised) {
        osu_mutex_unlock(current);
        return 0;
    }
    pthread_mutex_lock(&display->surface_mutex);
    pthread_mutex_lock(&display->context_mutex);
    pthread_mutex_lock(&display->image_mutex);
    pthread_mutex_lock(&display->sync_mutex);
    // The list heads move into locals and the display's lists are emptied, so the surfaces and
    // contexts can be destroyed after the list mutexes are released.
    cutils_list surfaces = display->surfaces;
    cutils_list contexts = display->contexts;
    display->surfaces = {nullptr, nullptr};
    display->contexts = {nullptr, nullptr};
    egl_display_destroy_images(display);
    egl_display_destroy_syncs(display);
    // A current binding still needs the connection and the driver context, so only the state
    // changes and no use reference is dropped. egl_display_terminate_if_left_in_use can finish the
    // work later.
    if (display->binding_count != 0) {
        pthread_mutex_lock(&display->state_mutex);
        display->state = EGL_DISPLAY_TERMINATED_IN_USE;
        pthread_mutex_unlock(&display->state_mutex);
        pthread_mutex_unlock(&display->sync_mutex);
        pthread_mutex_unlock(&display->image_mutex);
        pthread_mutex_unlock(&display->context_mutex);
        pthread_mutex_unlock(&display->surface_mutex);
        // What is current stays alive until its binding is released.
        egl_display_destroy_lists(display, &surfaces, &contexts);
        // Whatever surfaces the local list still holds go back to the display, where the
        // termination that completes the work will find them.
        pthread_mutex_lock(&display->surface_mutex);
        display->surfaces = surfaces;
        pthread_mutex_unlock(&display->surface_mutex);
        osu_mutex_unlock(current);
        return 0;
    }
    pthread_mutex_lock(&display->state_mutex);
    if (display->state == EGL_DISPLAY_UNINITIALISED) {
        pthread_mutex_unlock(&display->state_mutex);
        pthread_mutex_unlock(&display->sync_mutex);
        pthread_mutex_unlock(&display->image_mutex);
        pthread_mutex_unlock(&display->context_mutex);
        pthread_mutex_unlock(&display->surface_mutex);
        osu_mutex_unlock(current);
        return 0;
    }
    // From here no acquire succeeds, so the use count can only fall. The caller's reference and
    // the display's own go next, and when no other thread is inside an entry point the count
    // reaches 0 and the semaphore is posted at once.
    display->state = EGL_DISPLAY_UNINITIALISED;
    if (drop_use_reference_flag) {
        drop_use_reference(display);
    }
    drop_use_reference(display);
    // State 0 alone would let eglInitialize start filling the record while it is still being torn
    // down; this flag makes it refuse until the teardown is over.
    display->terminating = 1;
    pthread_mutex_unlock(&display->state_mutex);
    pthread_mutex_unlock(&display->sync_mutex);
    pthread_mutex_unlock(&display->image_mutex);
    pthread_mutex_unlock(&display->context_mutex);
    pthread_mutex_unlock(&display->surface_mutex);
    egl_display_destroy_lists(display, &surfaces, &contexts);
    osu_mutex_unlock(current);

    // Blocks until the last use reference is gone. Everything below is still in use before that,
    // including the list mutexes that egl_display_list_object locks.
    osu_sem_wait(&display->termination);
    if (display->connection != nullptr) {
        egl_winsys_disconnect_display(display->ops, display->connection);
        display->connection = nullptr;
    }
    egl_config_free(display);
    free(display->extensions);
    display->extensions = nullptr;
    egl_display_lists_destroy(display);
    cctx_context_release(display->driver_context);
    display->driver_context = nullptr;
    display->extra_config_attribute_count = 0;
    display->extra_config_attributes = nullptr;
    pthread_mutex_lock(&display->state_mutex);
    // Cleared after the last field has been reset, which opens the record to a new initialisation.
    display->terminating = 0;
    pthread_mutex_unlock(&display->state_mutex);
    return 1;
}

int egl_display_terminate_if_left_in_use(egl_display* display, int drop_use_reference_flag)
{
    if (display == nullptr) {
        return 0;
    }
    pthread_mutex_lock(&display->state_mutex);
    const bool left_in_use = display->state == EGL_DISPLAY_TERMINATED_IN_USE;
    pthread_mutex_unlock(&display->state_mutex);
    // The state may change after the unlock, but egl_display_terminate looks at state and bindings
    // again under its own locks. If another binding remains, the termination is simply deferred
    // once more.
    return left_in_use ? egl_display_terminate(display, drop_use_reference_flag) : 0;
}

egl_display* egl_display_find_or_create(const egl_winsys_ops* ops, void* native, const EGLint* attributes, int platform)
{
    const int requested = attributes != nullptr && attributes[0] != EGL_NONE;
    // Held over both the search and the insertion, so two threads that ask for the same native
    // handle at once get one record and not two.
    osu_mutex_lock(displays_mutex());
    for (cutils_list_node* node = g_display_list.first; node != nullptr; node = node->next) {
        auto* display = reinterpret_cast<egl_display*>(node);
        // A display of another back end is another display, even for the
        // same native handle.
        if (display->native_display != native || display->ops != ops) {
            continue;
        }
        // A request through eglGetDisplay carries no attributes and accepts only a record without
        // any. A platform request without attributes accepts the same record, so on Wayland both
        // calls return the same handle.
        if (!platform) {
            if (display->platform_attributes == nullptr) {
                osu_mutex_unlock(displays_mutex());
                return display;
            }
            continue;
        }
        int match;
        if (!requested) {
            match = display->platform_attributes == nullptr;
        } else {
            match = display->platform_attributes != nullptr;
            // Each stored pair is looked up among the requested ones, so the order of the pairs
            // does not matter. The first one not found clears match and ends the loop.
            for (const EGLint* pair = display->platform_attributes; match && pair[0] != EGL_NONE; pair += 2) {
                int found = 0;
                for (const EGLint* want = attributes; want[0] != EGL_NONE; want += 2) {
                    if (want[0] == pair[0] && want[1] == pair[1]) {
                        found = 1;
                        break;
                    }
                }
                match = found;
            }
        }
        if (match) {
            osu_mutex_unlock(displays_mutex());
            return display;
        }
    }
    // An attribute list that holds just EGL_NONE is stored as null, which lets it match requests
    // that pass no list at all.
    egl_display* display = egl_display_create_record(ops, native, requested ? attributes : nullptr);
    if (display != nullptr) {
        cutils_list_push_front(&g_display_list, &display->link);
    }
    osu_mutex_unlock(displays_mutex());
    return display;
}

namespace {

EGLDisplay get_display(const egl_winsys_ops* ops, void* native, const EGLint* attributes, int platform,
                       egl_thread_state* state)
{
    int valid = 0;
    EGLint result = egl_winsys_probe_display(ops, native, attributes, &valid);
    state->error = static_cast<uint32_t>(result);
    // A probe that succeeds but finds the handle not valid for this back end returns
    // EGL_NO_DISPLAY with EGL_SUCCESS as the thread's error.
    if (result != EGL_SUCCESS || !valid) {
        return EGL_NO_DISPLAY;
    }
    egl_display* display = egl_display_find_or_create(ops, native, attributes, platform);
    state->error = EGL_SUCCESS;
    return display != nullptr ? static_cast<EGLDisplay>(display) : EGL_NO_DISPLAY;
}

} // namespace

EGLDisplay eglGetDisplay(EGLNativeDisplayType native)
{
    // There is no platform argument to choose by, so the native handle is taken as a Wayland one;
    // GBM is reached through eglGetPlatformDisplayEXT.
    const egl_winsys_ops* ops = egl_winsys_get_implementation_wayland();
    egl_thread_state* state = egl_thread_state_get();
    if (state == nullptr) {
        return EGL_NO_DISPLAY;
    }
    return get_display(ops, reinterpret_cast<void*>(native), nullptr, 0, state);
}

EGLDisplay eglGetPlatformDisplayEXT(EGLenum platform, void* native, const EGLint* attributes)
{
    egl_thread_state* state = egl_thread_state_get();
    if (state == nullptr) {
        return EGL_NO_DISPLAY;
    }
    const egl_winsys_ops* ops;
    if (platform == EGL_PLATFORM_GBM_KHR) {
        ops = egl_winsys_get_implementation_gbm();
    } else if (platform == EGL_PLATFORM_WAYLAND_KHR) {
        ops = egl_winsys_get_implementation_wayland();
    } else {
        state->error = EGL_BAD_PARAMETER;
        return EGL_NO_DISPLAY;
    }
    return get_display(ops, native, attributes, 1, state);
}

EGLBoolean eglInitialize(EGLDisplay dpy, EGLint* major, EGLint* minor)
{
    egl_thread_state* state = egl_thread_state_get();
    if (state == nullptr) {
        return EGL_FALSE;
    }
    state->error = EGL_SUCCESS;
    if (!egl_display_first_initialise()) {
        state->error = EGL_NOT_INITIALIZED;
        return EGL_FALSE;
    }
    auto* display = static_cast<egl_display*>(dpy);
    osu_mutex_lock(displays_mutex());
    if (!on_list_locked(display)) {
        osu_mutex_unlock(displays_mutex());
        state->error = EGL_BAD_DISPLAY;
        return EGL_FALSE;
    }
    // The oldest display shares the process-wide driver context.
    const int oldest = g_display_list.last == &display->link;
    // The context is obtained before the state is known, so the paths below that turn out not to
    // need it must release it again.
    cctx_context* context = oldest ? cctx_context_acquire() : cctx_context_create_for_egl();
    osu_mutex_unlock(displays_mutex());
    if (context == nullptr) {
        state->error = EGL_NOT_INITIALIZED;
        return EGL_FALSE;
    }
    pthread_mutex_lock(&display->state_mutex);
    // Another thread has set state 0 but is still tearing the record down; initialising now would
    // mix new fields with those about to be freed.
    if (display->terminating) {
        pthread_mutex_unlock(&display->state_mutex);
        cctx_context_release(context);
        state->error = EGL_NOT_INITIALIZED;
        return EGL_FALSE;
    }
    // Covers a revived display as well as a fresh one: the blob cache settings do not outlive
    // eglTerminate, while a repeated eglInitialize on a live display keeps them.
    if (display->state != EGL_DISPLAY_INITIALISED) {
        display->blob_cache_set = nullptr;
        display->blob_cache_get = nullptr;
        display->blob_cache_callbacks = nullptr;
    }
    if (display->state == EGL_DISPLAY_INITIALISED || display->state == EGL_DISPLAY_TERMINATED_IN_USE) {
        // Already initialised, or revived with everything it still holds.
        cctx_context_release(context);
        display->state = EGL_DISPLAY_INITIALISED;
    } else {
        EGLint result = egl_display_initialise_locked(display, context);
        if (result != EGL_SUCCESS) {
            // No context release here, because the rollback has already given the reference back.
            pthread_mutex_unlock(&display->state_mutex);
            state->error = static_cast<uint32_t>(result);
            return EGL_FALSE;
        }
    }
    pthread_mutex_unlock(&display->state_mutex);
    if (major != nullptr) {
        *major = 1;
    }
    if (minor != nullptr) {
        *minor = 4;
    }
    state->error = EGL_SUCCESS;
    return EGL_TRUE;
}

EGLBoolean eglTerminate(EGLDisplay dpy)
{
    egl_thread_state* state = egl_thread_state_get();
    if (state == nullptr) {
        return EGL_FALSE;
    }
    state->error = EGL_SUCCESS;
    auto* display = static_cast<egl_display*>(dpy);
    osu_mutex_lock(displays_mutex());
    if (!on_list_locked(display)) {
        osu_mutex_unlock(displays_mutex());
        state->error = EGL_BAD_DISPLAY;
        return EGL_FALSE;
    }
    pthread_mutex_lock(&display->state_mutex);
    // Terminating a display that is not initialised succeeds without doing anything, and that
    // includes one whose termination is already deferred.
    if (display->state != EGL_DISPLAY_INITIALISED) {
        pthread_mutex_unlock(&display->state_mutex);
        osu_mutex_unlock(displays_mutex());
        return EGL_TRUE;
    }
    // Keeps the semaphore and the list mutexes alive until egl_display_terminate has looked at the
    // state, even if another thread terminates the display first; that thread then waits for this
    // reference.
    __atomic_add_fetch(&display->use_count, 1, __ATOMIC_ACQ_REL);
    pthread_mutex_unlock(&display->state_mutex);
    osu_mutex_unlock(displays_mutex());
    // A result of 0 means that the reference taken above was not used up, so it is dropped here.
    // After a full termination it is already gone.
    if (egl_display_terminate(display, 1) == 0) {
        drop_use_reference(display);
    }
    return state->error == EGL_BAD_ALLOC ? EGL_FALSE : EGL_TRUE;
}

namespace {

// The display after `node` (the first for nullptr), read under the list
// mutex.  A walk that takes other locks, or blocks, between its steps goes
// through this: displays are never removed, so a node stays valid once
// read, and the mutex is held only while the walk reads a link.
cutils_list_node* next_display(const cutils_list_node* node)
{
    osu_mutex_lock(displays_mutex());
    cutils_list_node* next = node == nullptr ? g_display_list.first : node->next;
    osu_mutex_unlock(displays_mutex());
    return next;
}

} // namespace

void egl_display_unload_hook(void*)
{
    egl_thread_state_release_all();
    // Terminating may block and takes the list mutex itself.
    for (cutils_list_node* node = next_display(nullptr); node != nullptr; node = next_display(node)) {
        eglTerminate(static_cast<EGLDisplay>(node));
    }
    // eglTerminate asks for the calling thread's record, which makes one again if the first
    // release removed it, so the records are released a second time.
    egl_thread_state_release_all();
}

void egl_surface_drop_tex_binding(int32_t binding_key, void* share_group)
{
    // Acquiring a display takes the list mutex.
    for (cutils_list_node* node = next_display(nullptr); node != nullptr; node = next_display(node)) {
        auto* display = reinterpret_cast<egl_display*>(node);
        // The reference keeps surface_mutex in existence during the search. Displays that are not
        // initialised are passed over, since they may have no such mutex.
        if (egl_display_acquire(display) != EGL_SUCCESS) {
            continue;
        }
        int found = 0;
        pthread_mutex_lock(&display->surface_mutex);
        for (cutils_list_node* s = display->surfaces.first; s != nullptr; s = s->next) {
            auto* surface = reinterpret_cast<egl_surface*>(s);
            // Key and share group must both match, on a pbuffer still marked as bound. The first
            // match is cleared and ends the walk over the remaining displays too.
            if (surface->kind == EGL_SURFACE_KIND_PBUFFER && (surface->flags & EGL_SURFACE_TEXTURE_BOUND) != 0 &&
                surface->binding_key == binding_key && surface->binding_share_group == share_group) {
                surface->flags &= static_cast<uint8_t>(~EGL_SURFACE_TEXTURE_BOUND);
                found = 1;
                break;
            }
        }
        pthread_mutex_unlock(&display->surface_mutex);
        // Dropped before the walk can end, so a found surface does not leave the display with a
        // reference that would block its termination for good.
        egl_display_release(display);
        if (found) {
            break;
        }
    }
}
