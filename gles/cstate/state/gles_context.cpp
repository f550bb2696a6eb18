// GL contexts and share groups: creation runs the module rows that apply
// to the context's API and undoes them in reverse on a failure; loss and
// reset status are read by the dispatcher's threads and the application's
// at once, hence the atomics.
#include "gles/cstate/state/gles_context.h"
#include "gles/cstate/objects/texture/gles_texture.h"
#include "gles/cstate/objects/texture/gles_texture_surface_binding.h"

#include <stdlib.h>
#include <string.h>

#include "gles/base/cctx_context.h"
#include "gles/cframe/cframe_manager.h"
#include "gles/cobj/cobj_texture.h"
#include "gles/cobj/gles_format.h"
#include "gles/cpom/cpom_module.h"
#include "gles/cstate/draw/gles_adaptive_shading.h"
#include "gles/cstate/draw/gles_draw.h"
#include "gles/cstate/state/gles_error.h"
#include "gles/cstate/state/gles_fixed_state.h"
#include "gles/cstate/state/gles_fixed_hooks.h"
#include "gles/cstate/state/gles_shared_use.h"
#include "gles/cstate/state/gles_strings.h"
#include "gles/egl/egl_client_api.h"
#include "gles/egl/egl_thread.h"
#include "umd/utils/secure/securec.h"

namespace {

// Placeholders of this format go to set 0 and those of kPlaceholderSecondFormat to set 1.
// gles_device_placeholders_create chooses the set by comparing with the second one.
constexpr uint32_t kPlaceholderFirstFormat = 256;
constexpr uint32_t kPlaceholderSecondFormat = 257;
constexpr uint32_t kVendorCapabilityOn = 6;    // reset to 1 on every creation
constexpr uint32_t kVendorCapabilityKept = 9;  // kept, reduced to 0 or 1
// Set by the creation of an OpenGL ES 2.0/3.x context.
constexpr uint32_t kVendorCapabilityAdvancedDefaults = 5;

// Returns 0, which the creation loop takes as success, so a row can stand in the module table
// without doing any work.
int gles_empty_module_init(gles_context*)
{
    return 0;
}

void gles_empty_module_term(gles_context*)
{
}

// A row's position is also its index in init_flags, so the order has to agree with the GLES_SHARE
// constants. gles_share_group_notify_current, for one, tests init_flags[GLES_SHARE_TEXTURES].
const gles_share_module kShareModules[GLES_SHARE_MODULE_COUNT] = {
    {gles_texture_share_init, gles_texture_share_term},
    {gles_buffer_share_init, gles_buffer_share_term},
    {gles_share_group_renderbuffer_init, gles_share_group_renderbuffer_term},
    {gles_sync_share_init, gles_sync_share_term},
    {gles_program_share_init, gles_program_share_term},
    {gles_sampler_share_init, gles_sampler_share_term},
};

// api_mask has one bit for each API version: a context whose api_version is 1 runs the rows with
// bit 1 set. api_version must be set before the first call and stay the same until destruction, or
// init and term would pick different rows.
bool Applies(const gles_context_module& row, const gles_context* context)
{
    return (row.api_mask & (1ull << context->api_version)) != 0;
}

// Runs the term functions of the applicable rows below after_last, from the highest down. When row
// 5 fails its init, the caller passes 5 and rows 4 to 0 are undone. Row 5 itself gets no term, so
// a failing init has to clean up after itself.
void TermsFrom(gles_context* context, const gles_context_module* modules, uint32_t after_last)
{
    // The index is tested before it is lowered, so the body sees after_last - 1 down to 0 and the
    // unsigned counter is never used after wrapping. With 0 the loop does nothing.
    for (uint32_t i = after_last; i-- > 0;) {
        if (Applies(modules[i], context)) {
            modules[i].term(context);
        }
    }
}

// The loop variable is a reference to the slot, so the null is written to the device's own array.
// A null first slot of set 0 is what makes EnsurePlaceholders build the sets again.
void ReleaseSet(cctx_context* driver_context, uint32_t set)
{
    for (cobj_surface_instance*& instance : driver_context->gl.placeholders[set]) {
        cobj_surface_instance_release(instance);
        instance = nullptr;
    }
}

// Creates the two placeholder sets on the first context of a device.
bool EnsurePlaceholders(cctx_context* driver_context)
{
    cctx_gl_device& gl = driver_context->gl;
    // The mutex is used only once gles_device_module_init has made it. Without it the function
    // works unlocked.
    if (gl.mutex_ready != 0) {
        pthread_mutex_lock(&gl.mutex);
    }
    bool ok = true;
    // Testing one slot is enough because the two sets are built together or not at all. Two
    // threads creating their first contexts are kept apart by the lock, and the second one finds
    // the slot filled.
    if (gl.placeholders[0][0] == nullptr) {
        if (gles_device_placeholders_create(driver_context, kPlaceholderFirstFormat) != 0) {
            ok = false;
        } else if (gles_device_placeholders_create(driver_context, kPlaceholderSecondFormat) != 0) {
            // Set 0 was complete but is given back, so that a later creation sees the empty slot
            // and tries both sets again.
            ReleaseSet(driver_context, 0);
            ok = false;
        }
    }
    if (gl.mutex_ready != 0) {
        pthread_mutex_unlock(&gl.mutex);
    }
    return ok;
}

// The capabilities belong to the driver context, which threads creating
// contexts of their own share: the reset is made under its mutex.
// The device-wide bytes every creation resets, and the defaults an OpenGL
// ES 2.0/3.x creation sets among them, in one step under the device's lock:
// apart, another thread's creation could clear what this one had just set.
// Other code reads and changes the bytes without the lock (glEnable, the
// frame's checks), so every access to them is atomic.
void ResetVendorCapabilities(cctx_context* driver_context, bool es2)
{
    cctx_gl_device& gl = driver_context->gl;
    if (gl.mutex_ready != 0) {
        pthread_mutex_lock(&gl.mutex);
    }
    uint8_t* bytes = gl.vendor_capabilities;
    // Has to be read before the loop clears the bytes. A stored 7 comes back as 1, and 0 stays 0.
    const uint8_t kept = __atomic_load_n(&bytes[kVendorCapabilityKept], __ATOMIC_RELAXED) != 0 ? 1 : 0;
    for (uint32_t i = 0; i < CCTX_VENDOR_CAPABILITIES; ++i) {
        __atomic_store_n(&bytes[i], 0, __ATOMIC_RELAXED);
    }
    __atomic_store_n(&bytes[kVendorCapabilityOn], 1, __ATOMIC_RELAXED);
    __atomic_store_n(&bytes[kVendorCapabilityKept], kept, __ATOMIC_RELAXED);
    if (es2) {
        __atomic_store_n(&bytes[kVendorCapabilityAdvancedDefaults], 1, __ATOMIC_RELAXED);
    }
    if (gl.mutex_ready != 0) {
        pthread_mutex_unlock(&gl.mutex);
    }
}

// Callback for gles_name_table_for_each, where data is the context passed to the walk. It runs
// with the name table's mutex held.
void RefreshTexture(void* texture, void* data)
{
    gles_texture_refresh_for_context(texture, static_cast<gles_context*>(data));
}

// A zeroed context.  It holds descriptors that need 32-byte alignment,
// more than malloc promises, so it comes from aligned_alloc.
gles_context* AllocateContext()
{
    constexpr size_t kAlignment = alignof(gles_context);
    // aligned_alloc wants a size that is a multiple of the alignment, and this rounds up to one:
    // 100 bytes at 32 would become 131 / 32 * 32 = 128. As sizeof is already a multiple of
    // alignof, the sum leaves it unchanged. The memory goes back through free.
    constexpr size_t kBytes = (sizeof(gles_context) + kAlignment - 1) / kAlignment * kAlignment;
    void* memory = aligned_alloc(kAlignment, kBytes);
    if (memory != nullptr) {
        // The zeroes matter beyond tidiness: fields such as adaptive_shading and compute_frame
        // count as absent when null, and pending_reset means no reset when 0.
        memset_s(memory, kBytes, 0, kBytes);
    }
    return static_cast<gles_context*>(memory);
}

}  // namespace

// Creation runs the rows from top to bottom and destruction from bottom to top. An init can rely
// only on applicable rows above its own, and a term still finds those in place. Moving a row
// changes both orders.
const gles_context_module gles_context_modules[GLES_CONTEXT_MODULE_COUNT] = {
    {gles_state_module_init, gles_state_module_term, GLES_MODULE_BOTH},
    {gles_sync_module_init, gles_sync_module_term, GLES_MODULE_BOTH},
    {gles_upload_module_init, gles_upload_module_term, GLES_MODULE_BOTH},
    {gles_program_module_init, gles_program_module_term, GLES_MODULE_ES2},
    {gles_query_module_init, gles_query_module_term, GLES_MODULE_ES2},
    {gles_buffer_module_init, gles_buffer_module_term, GLES_MODULE_BOTH},
    {gles_xfb_module_init, gles_xfb_module_term, GLES_MODULE_ES2},
    {gles_renderbuffer_module_init, gles_renderbuffer_module_term, GLES_MODULE_BOTH},
    {gles_texture_module_init, gles_texture_module_term, GLES_MODULE_BOTH},
    {gles_sampler_module_init, gles_sampler_module_term, GLES_MODULE_ES2},
    {gles_fixed_hook_module_init, gles_fixed_hook_module_term, GLES_MODULE_ES1},
    {gles_vertex_array_module_init, gles_vertex_array_module_term, GLES_MODULE_BOTH},
    {gles_framebuffer_module_init, gles_framebuffer_module_term, GLES_MODULE_BOTH},
    {gles_queue_module_init, gles_queue_module_term, GLES_MODULE_BOTH},
    {gles_empty_module_init, gles_empty_module_term, GLES_MODULE_BOTH},
};

// Creates a context with the standard module table. Such a context is to be destroyed through
// gles_context_destroy, which walks the same table.
gles_context* gles_context_create(cctx_context* driver_context, gles_context* share, uint32_t major, uint32_t minor,
                                  int debug, int robust_access, int lose_on_reset, uint32_t priority,
                                  uint32_t protected_content)
{
    return gles_context_create_with_modules(driver_context, share, major, minor, debug, robust_access, lose_on_reset,
                                            priority, protected_content, gles_context_modules,
                                            GLES_CONTEXT_MODULE_COUNT);
}

// Builds the context in steps that depend on each other: device placeholders, zeroed memory, plain
// fields, share group, capability bytes and then the module rows. Every failure returns null after
// undoing what this context had taken. The same table and count must later go to
// gles_context_destroy_with_modules, or the terms will not match the inits.
gles_context* gles_context_create_with_modules(cctx_context* driver_context, gles_context* share, uint32_t major,
                                               uint32_t minor, int debug, int robust_access, int lose_on_reset,
                                               uint32_t priority, uint32_t protected_content,
                                               const gles_context_module* modules, uint32_t count)
{
    // The placeholders belong to the device and not to the context, so they stay when a later step
    // fails and serve the next creation.
    if (!EnsurePlaceholders(driver_context)) {
        return nullptr;
    }
    auto* context = AllocateContext();
    if (context == nullptr) {
        return nullptr;
    }
    context->driver_context = driver_context;
    context->allocation_context = driver_context;
    context->surface_transform = gles_surface_transform{0, 0, {1, 1, 1}, {1, 1, 1}, {0, 0, 0, 0}, {0, 0, 0, 0}};
    context->debug = debug != 0 ? 1 : 0;
    context->priority = static_cast<uint8_t>(priority);
    context->robust_access = robust_access != 0 ? 1 : 0;
    context->lose_on_reset = lose_on_reset != 0 ? 1 : 0;
    context->minor_version = minor;
    context->protected_content = static_cast<uint8_t>(protected_content);
    // Any major version other than 1 becomes the ES 2 kind, so 2.0 and 3.2 contexts run the same
    // module rows. The minor version is kept apart in minor_version.
    context->api_version = major == 1 ? GLES_API_ES1 : GLES_API_ES2;
    // The operation tables belong to the GL entry layer above; it
    // registered them with the client API.
    const egl_client_api* gl = egl_client_api_get();
    const gles_api_table* (*table)(void) = context->api_version == GLES_API_ES1 ? gl->es1_table : gl->es2_table;
    // A client API without a table function for this version leaves api_table null and does not
    // fail the creation.
    context->api_table = table != nullptr ? table() : nullptr;
    context->current_api_id = 0;
    // The primitive bounding box starts as the whole clip volume.
    const float box[2][4] = {{-1.0f, -1.0f, -1.0f, 1.0f}, {1.0f, 1.0f, 1.0f, 1.0f}};
    memcpy(context->bounding_box, box, sizeof(box));
    if (share != nullptr) {
        context->share_group = share->share_group;
        // The sharing context already holds a reference that keeps the group alive here, so the
        // increment needs no ordering of its own. A group made by gles_share_group_create starts
        // with one reference, which belongs to this context.
        __atomic_add_fetch(&context->share_group->reference_count, 1, __ATOMIC_RELAXED);
    } else if (gles_share_group_create(context) != 0) {
        // gles_share_group_create has already released its half-built group and has not stored it
        // in the context, so only the memory is left to free.
        free(context);
        return nullptr;
    }
    ResetVendorCapabilities(driver_context, context->api_version == GLES_API_ES2);
    for (uint32_t i = 0; i < count; ++i) {
        if (!Applies(modules[i], context)) {
            continue;
        }
        if (modules[i].init(context) != 0) {
            // Passing i undoes the rows before the failing one. The group reference is dropped
            // afterwards, because the terms may still reach the group through the context, and a
            // group shared with another context survives this.
            TermsFrom(context, modules, i);
            gles_share_group_release(context->share_group);
            free(context);
            return nullptr;
        }
    }
    // Without the record the adaptive-shading commands report the
    // shortage; the context itself works.
    gles_adaptive_shading* adaptive = nullptr;
    // The result is taken through a local, so after a failure the field keeps the null from the
    // zeroed allocation.
    if (gles_adaptive_shading_create(driver_context, &adaptive) == 0) {
        context->adaptive_shading = adaptive;
    }
    return context;
}

void gles_context_destroy(gles_context* context)
{
    gles_context_destroy_with_modules(context, gles_context_modules, GLES_CONTEXT_MODULE_COUNT);
}

// Accepts null. The caller must make sure that no other thread still uses the context, since the
// memory is freed at the end without any reference count on the context itself.
void gles_context_destroy_with_modules(gles_context* context, const gles_context_module* modules, uint32_t count)
{
    if (context == nullptr) {
        return;
    }
    gles_adaptive_shading_destroy(static_cast<gles_adaptive_shading*>(context->adaptive_shading));
    context->adaptive_shading = nullptr;
    // The full count makes this the mirror of a completed creation, with the applicable rows
    // undone in reverse.
    TermsFrom(context, modules, count);
    gles_draw_path_destroy(context);
    // Comes after the module terms and the draw path, which still have a valid group while they
    // run. The group itself goes away only if this was its last reference.
    gles_share_group_release(context->share_group);
    if (context->compute_frame != nullptr) {
        cframe_manager_destroy(static_cast<cframe_manager*>(context->compute_frame));
    }
    free(context);
}

// Returns 0 with the group stored in the context, or a non-zero status with nothing left behind.
// The context must already have its driver context, because the share modules receive it.
int gles_share_group_create(gles_context* context)
{
    auto* group = static_cast<gles_share_group*>(calloc(1, sizeof(gles_share_group)));
    if (group == nullptr) {
        return GLES_STATUS_NO_MEMORY;
    }
    // The destroy function and the first reference are set before the modules run, since the
    // failure path below releases the group through both of them.
    group->destroy = gles_share_group_destroy;
    group->reference_count = 1;
    for (uint32_t i = 0; i < GLES_SHARE_MODULE_COUNT; ++i) {
        const int status = kShareModules[i].init(context, group);
        if (status != 0) {
            // Drops the only reference, so the group is destroyed at once. The init flags limit
            // the terms to modules that succeeded: if row 2 fails, rows 0 and 1 are undone.
            gles_share_group_release(group);
            return status;
        }
        group->init_flags[i] = 1;
    }
    // Stored only after the last init, so on a new context a share module has to use the group it
    // is passed and not context->share_group.
    context->share_group = group;
    return 0;
}

// Works on complete and half-built groups alike by following init_flags. Unlike the context
// modules, the share modules are ended in table order, so a term must not count on an earlier row
// still being there.
void gles_share_group_destroy(gles_share_group* group)
{
    for (uint32_t i = 0; i < GLES_SHARE_MODULE_COUNT; ++i) {
        if (group->init_flags[i] != 0) {
            kShareModules[i].term(group);
        }
    }
    free(group);
}

void gles_share_group_release(gles_share_group* group)
{
    // The subtraction returns the new count, so exactly one of several threads releasing together
    // sees 0 and destroys the group. Null is accepted and does nothing.
    if (group != nullptr && __atomic_sub_fetch(&group->reference_count, 1, __ATOMIC_SEQ_CST) == 0) {
        group->destroy(group);
    }
}

gles_share_group* gles_context_share_group(const gles_context* context)
{
    return context->share_group;
}

// Refreshes the textures of the share group for the context current on the calling thread. It
// returns quietly when there is no current context, no group or no texture module set up.
void gles_share_group_notify_current(void)
{
    auto* context = static_cast<gles_context*>(egl_get_current_gles_context());
    if (context == nullptr || context->share_group == nullptr ||
        context->share_group->init_flags[GLES_SHARE_TEXTURES] == 0) {
        return;
    }
    gles_name_table* textures = &context->share_group->objects[GLES_SHARE_TEXTURES].names;
    // Held over the whole walk, so names cannot be added or removed by others who take this mutex
    // while the textures are being refreshed.
    pthread_mutex_lock(&textures->mutex);
    gles_name_table_for_each(textures, RefreshTexture, context);
    pthread_mutex_unlock(&textures->mutex);
}

// The short form for a reset caused by the context's own work.
void gles_context_mark_lost(gles_context* context)
{
    gles_context_mark_reset(context, GL_GUILTY_CONTEXT_RESET);
}

void gles_context_mark_reset(gles_context* context, uint32_t reset)
{
    // A context created without lose_on_reset ignores the reset entirely: no flag is set, no
    // status is left pending and the group's counter stays as it is.
    if (context->lose_on_reset == 0) {
        return;
    }
    // Seen on the dispatcher's threads while the application's thread
    // reads the flags at every command: they are stored atomically too.
    __atomic_store_n(&context->lost, 1, __ATOMIC_RELEASE);
    // Marking the group makes gles_context_is_lost true for the other contexts that share it as
    // well.
    __atomic_store_n(&context->share_group->lost, 1, __ATOMIC_RELEASE);
    // A reset of the context's own work is reported over an innocent one
    // that is not yet reported; an innocent one never hides a guilty one.
    uint32_t pending = __atomic_load_n(&context->pending_reset, __ATOMIC_ACQUIRE);
    // When another thread changes the value first, the exchange fails, loads the new value into
    // pending and the conditions are tested again. From 0, an innocent reset is stored, a guilty
    // one then replaces it, and a further innocent one ends the loop without a write.
    while (pending != GL_GUILTY_CONTEXT_RESET && pending != reset &&
           !__atomic_compare_exchange_n(&context->pending_reset, &pending, reset, false, __ATOMIC_ACQ_REL,
                                        __ATOMIC_ACQUIRE)) {
    }
    // Counted even if the pending status was left alone. The other contexts of the group learn of
    // the reset by comparing this counter with the last value they saw.
    __atomic_add_fetch(&context->share_group->reset_counter, 1, __ATOMIC_SEQ_CST);
}

int gles_context_is_lost(const gles_context* context)
{
    return __atomic_load_n(&context->lost, __ATOMIC_ACQUIRE) != 0 ||
                   (context->share_group != nullptr && __atomic_load_n(&context->share_group->lost, __ATOMIC_ACQUIRE) != 0)
               ? 1
               : 0;
}

// Reports a reset once and then 0 until the next one. Say context A is marked guilty and the
// group's counter goes from 0 to 1: A gets the guilty status and then 0, while B in the same group
// gets the unknown status and then 0. Several resets between two queries are reported as one.
uint32_t gles_get_graphics_reset_status(gles_context* context)
{
    // Reading and clearing in one exchange keeps a reset that arrives in between from being wiped
    // without being reported.
    const uint32_t own = __atomic_exchange_n(&context->pending_reset, 0u, __ATOMIC_ACQ_REL);
    if (own != 0) {
        const int32_t count = __atomic_load_n(&context->share_group->reset_counter, __ATOMIC_ACQUIRE);
        // Remembers the group's count along with the context's own reset. Otherwise the next query
        // would find the counter changed and report the same reset again as an unknown one.
        __atomic_store_n(&context->last_reset_count, count, __ATOMIC_RELEASE);
        return own;
    }
    const int32_t count = __atomic_load_n(&context->share_group->reset_counter, __ATOMIC_ACQUIRE);
    if (count == __atomic_load_n(&context->last_reset_count, __ATOMIC_ACQUIRE)) {
        return 0;
    }
    __atomic_store_n(&context->last_reset_count, count, __ATOMIC_RELEASE);
    return GL_UNKNOWN_CONTEXT_RESET;
}

// Gives 3 for every context that is not ES 1, including one created with major version 2, because
// the major version asked for is not stored.
uint32_t gles_context_api_level(const gles_context* context)
{
    return context->api_version == GLES_API_ES1 ? 1 : 3;
}

void gles_context_copy_api_level(gles_api_request* request, const gles_context* share)
{
    // A request for major version 1 is left as it is. Otherwise the version of the share context
    // replaces it, so a 2.0 request sharing with a 3.2 context becomes 3.2.
    if (request->major != 1) {
        request->major = gles_context_api_level(share);
        request->minor = share->minor_version;
    }
}

uint32_t gles_context_priority(const gles_context* context)
{
    return context->priority;
}

// Fills one placeholder set, with a slot for each target kind, from four 1x1x1 textures. Returns 0
// or a status, and on failure the set is left empty. It takes no lock itself; EnsurePlaceholders
// calls it under the device mutex when there is one.
int gles_device_placeholders_create(cctx_context* driver_context, uint32_t format_id)
{
    const cobj_format word = gles_format_placeholder_word(format_id);
    const uint8_t requests[4] = {COBJ_DIMS_2D, COBJ_DIMS_3D, COBJ_DIMS_CUBE, COBJ_DIMS_1D};
    cobj_texture* containers[4] = {};
    for (uint32_t i = 0; i < 4; ++i) {
        const cobj_texture_desc desc{{1, 1, 1}, word, 1, 1};
        const int status = cobj_texture_create(&containers[i], driver_context, requests[i], &desc);
        if (status != 0) {
            // Container i was not created, so only those before it are released. No slot of the
            // set has been filled yet.
            for (uint32_t j = 0; j < i; ++j) {
                cobj_texture_release(containers[j]);
            }
            return status;
        }
    }
    // Target kinds 0 2D, 1 cube, 2 external, 3 3D, 4 2D array, 5 2D
    // multisample, 6 2D multisample array, 7 cube array, 8 buffer.
    constexpr uint32_t kContainerOfKind[CCTX_PLACEHOLDER_TARGETS] = {0, 2, 0, 1, 0, 0, 0, 2, 3};
    const uint32_t set = format_id == kPlaceholderSecondFormat ? 1 : 0;
    int status = 0;
    for (uint32_t kind = 0; kind < CCTX_PLACEHOLDER_TARGETS && status == 0; ++kind) {
        // Kinds can share a container: five of the nine use the 2D one, cube and cube array use
        // the cube one, and the buffer kind uses the 1D one. An instance is fetched for each slot
        // because ReleaseSet later releases each slot by itself.
        cobj_surface_instance* instance = cobj_texture_get_instance(containers[kContainerOfKind[kind]]);
        if (instance == nullptr) {
            // Gives back the slots filled so far and clears them, so the set does not look
            // present. The status then ends the loop, and the containers are still released below.
            ReleaseSet(driver_context, set);
            status = GLES_STATUS_FAILED;
        } else {
            driver_context->gl.placeholders[set][kind] = instance;
        }
    }
    // Reached on success and after a missing instance alike. The device keeps only the instances
    // in its slots, not the textures they came from.
    for (cobj_texture* container : containers) {
        cobj_texture_release(container);
    }
    return status;
}

// Returns 1 for success and 0 for failure, the reverse of the status functions above.
int gles_device_module_init(cctx_context* driver_context)
{
    if (pthread_mutex_init(&driver_context->gl.mutex, nullptr) != 0) {
        return 0;
    }
    // Set only after the mutex exists, because the lock, unlock and destroy calls depend on this
    // flag.
    driver_context->gl.mutex_ready = 1;
    gles_device_extensions_init(driver_context);
    return 1;
}

// Releases the placeholder sets without taking the mutex, so no thread may be creating a context
// on this device any more. The mutex goes last, and clearing the flag keeps a second call from
// destroying it twice.
void gles_device_module_term(cctx_context* driver_context)
{
    for (uint32_t set = 0; set < CCTX_PLACEHOLDER_SETS; ++set) {
        ReleaseSet(driver_context, set);
    }
    gles_device_extensions_term(driver_context);
    if (driver_context->gl.mutex_ready != 0) {
        pthread_mutex_destroy(&driver_context->gl.mutex);
        driver_context->gl.mutex_ready = 0;
    }
}

// Returns the address of the field and not its value, so the caller can also store there. The
// address is good only as long as the context lives.
void** gles_context_window_state(gles_context* context)
{
    return &context->window_state;
}

namespace {

// The program-object manager of the context's driver context keeps the
// application's blob-cache functions.
void gles_context_blob_cache_callbacks(gles_context* context, const void* set, const void* get)
{
    if (context != nullptr) {
        cpom_set_blob_cache_callbacks(context->driver_context,
                                      reinterpret_cast<cpom_blob_set_fn>(const_cast<void*>(set)),
                                      reinterpret_cast<cpom_blob_get_fn>(const_cast<void*>(get)));
    }
}

void gles_context_blob_cache_owner(gles_context* context, const void* owner)
{
    if (context != nullptr) {
        cpom_set_custom_blob_cache(context->driver_context, owner);
    }
}

// Makes both rectangles cover the whole given size from the origin, using the same functions as
// the GL commands.
void gles_context_init_viewport_scissor(gles_context* context, int32_t width, int32_t height)
{
    gles_viewport(context, 0, 0, width, height);
    gles_scissor(context, 0, 0, width, height);
}

// The destroy entry of the EGL table. It hands gles_context_destroy to the shared-use code instead
// of calling it directly, as a context may still be in use under that lock.
void gles_context_destroy_shared_use(gles_context* context)
{
    gles_shared_use_destroy(context, gles_context_destroy);
}

}  // namespace

// What EGL runs on a context's frames and trackers runs under the
// shared-use lock, as the GL commands do.
const egl_gl_context_ops gles_context_egl_ops = {
    gles_context_create,
    gles_context_destroy_shared_use,
    gles_context_api_level,
    gles_context_copy_api_level,
    gles_context_priority,
    gles_context_share_group,
    gles_share_group_notify_current,
    gles_shared_use_op<gles_draw_flush_deferred_cb>::run,
    gles_context_window_state,
    gles_context_blob_cache_callbacks,
    gles_context_init_viewport_scissor,
    gles_shared_use_op<gles_framebuffer_egl_surfaces_bound>::run,
    gles_shared_use_op<gles_framebuffer_egl_orientation>::run,
    gles_shared_use_op<gles_framebuffer_egl_flush>::run,
    gles_shared_use_op<gles_framebuffers_request_reset>::run,
    gles_shared_use_op<gles_default_framebuffers_flush>::run,
    gles_shared_use_op<gles_framebuffer_egl_surface_pass>::run,
    gles_shared_use_op<gles_texture_bind_surface>::run,
    gles_shared_use_op<gles_texture_release_surface>::run,
    gles_context_blob_cache_owner,
};
