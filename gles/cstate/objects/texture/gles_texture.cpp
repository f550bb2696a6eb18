// Texture objects: the target table, master records and texture objects,
// names, bindings and units, the lookups other layers use, and the
// module rows.
#include "gles/cstate/objects/texture/gles_texture.h"
#include "gles/cstate/objects/texture/gles_texture_jobs.h"
#include "gles/egl/egl_display.h"
#include "gles/egl/egl_gl_context.h"
#include "gles/egl/egl_image.h"

#include <assert.h>
#include <stddef.h>
#include <stdlib.h>

#include "gles/cframe/cframe_manager.h"
#include "gles/cobj/cobj_surface.h"
#include "gles/cobj/cobj_texture.h"
#include "gles/cstate/state/gles_context.h"
#include "gles/cstate/draw/gles_draw_textures.h"
#include "gles/cstate/state/gles_error.h"
#include "gles/cstate/objects/framebuffer/gles_framebuffer.h"
#include "gles/cstate/program/gles_program_prepare.h"
#include "gles/cstate/objects/gles_sampler.h"
#include "gles/cstate/objects/texture/gles_texture_complete.h"
#include "gles/cstate/objects/texture/gles_texture_egl.h"
#include "gles/cstate/objects/texture/gles_texture_image_unit.h"
#include "gles/cstate/objects/texture/gles_texture_slots.h"
#include "gles/cstate/objects/texture/gles_texture_units.h"
#include "gles/cstate/state/gles_context_records.h"

namespace {

// Shading-rate images hold one unsigned 8-bit rate code a texel (the
// pixel format of GL_R8UI).
constexpr uint32_t kRateImageFormatId = 13;
// The creation flags and heap sets of the context's texture frame manager.
constexpr uint32_t kFrameManagerFlags = 1;
constexpr uint32_t kFrameManagerHeapSets = 4;

// Ties a GL target to the index used for bindings and, for a cube face, to the face number. The
// two masks are matched against the classes a caller accepts, so one table serves entry points
// with different target rules.
struct TargetRow {
    GLenum target;
    uint32_t index;
    uint32_t face;
    // The row is refused in an ES 1 context, whatever the mask says.
    bool es2_only;
    uint32_t required;  // every bit must be in the mask
    uint32_t absent;    // no bit may be in the mask
};

constexpr uint32_t kSingle2D = GLES_TEXTURE_CLASS_2D | GLES_TEXTURE_CLASS_SINGLE_SAMPLE;
constexpr uint32_t kSingleLayered = GLES_TEXTURE_CLASS_LAYERED | GLES_TEXTURE_CLASS_SINGLE_SAMPLE;

// Each GL target has one row, and the lookup stops at it. The cube map rows exclude each other
// through GLES_TEXTURE_CLASS_FACES: a mask without that bit accepts GL_TEXTURE_CUBE_MAP and
// refuses the six faces, and a mask with it does the reverse.
constexpr TargetRow kTargets[] = {
    {GL_TEXTURE_2D, GLES_TEXTURE_KIND_2D, 0, false, kSingle2D, 0},
    {GL_TEXTURE_CUBE_MAP, GLES_TEXTURE_KIND_CUBE_MAP, 0, false, kSingle2D, GLES_TEXTURE_CLASS_FACES},
    {GL_TEXTURE_CUBE_MAP_POSITIVE_X, GLES_TEXTURE_KIND_CUBE_MAP, 0, false, kSingle2D | GLES_TEXTURE_CLASS_FACES, 0},
    {GL_TEXTURE_CUBE_MAP_NEGATIVE_X, GLES_TEXTURE_KIND_CUBE_MAP, 1, false, kSingle2D | GLES_TEXTURE_CLASS_FACES, 0},
    {GL_TEXTURE_CUBE_MAP_POSITIVE_Y, GLES_TEXTURE_KIND_CUBE_MAP, 2, false, kSingle2D | GLES_TEXTURE_CLASS_FACES, 0},
    {GL_TEXTURE_CUBE_MAP_NEGATIVE_Y, GLES_TEXTURE_KIND_CUBE_MAP, 3, false, kSingle2D | GLES_TEXTURE_CLASS_FACES, 0},
    {GL_TEXTURE_CUBE_MAP_POSITIVE_Z, GLES_TEXTURE_KIND_CUBE_MAP, 4, false, kSingle2D | GLES_TEXTURE_CLASS_FACES, 0},
    {GL_TEXTURE_CUBE_MAP_NEGATIVE_Z, GLES_TEXTURE_KIND_CUBE_MAP, 5, false, kSingle2D | GLES_TEXTURE_CLASS_FACES, 0},
    {GL_TEXTURE_EXTERNAL_OES, GLES_TEXTURE_KIND_EXTERNAL, 0, false,
     GLES_TEXTURE_CLASS_EXTERNAL | GLES_TEXTURE_CLASS_SINGLE_SAMPLE, 0},
    {GL_TEXTURE_3D, GLES_TEXTURE_KIND_3D, 0, true, kSingleLayered, 0},
    {GL_TEXTURE_2D_ARRAY, GLES_TEXTURE_KIND_2D_ARRAY, 0, true, kSingleLayered, 0},
    {GL_TEXTURE_2D_MULTISAMPLE, GLES_TEXTURE_KIND_2D_MULTISAMPLE, 0, true,
     GLES_TEXTURE_CLASS_2D | GLES_TEXTURE_CLASS_MULTISAMPLE, 0},
    {GL_TEXTURE_2D_MULTISAMPLE_ARRAY, GLES_TEXTURE_KIND_2D_MULTISAMPLE_ARRAY, 0, true,
     GLES_TEXTURE_CLASS_LAYERED | GLES_TEXTURE_CLASS_MULTISAMPLE, 0},
    {GL_TEXTURE_CUBE_MAP_ARRAY, GLES_TEXTURE_KIND_CUBE_MAP_ARRAY, 0, true, kSingleLayered, GLES_TEXTURE_CLASS_FACES},
    {GL_TEXTURE_BUFFER, GLES_TEXTURE_KIND_BUFFER, 0, true, GLES_TEXTURE_CLASS_BUFFER, 0},
};

// The flag words new master records start with.
constexpr uint32_t kFlagsSampled = 0x202D;
// The start words lie wholly inside kFlagsCleared, so after the clear and the OR those bits hold
// exactly the start word, with nothing left over from header setup.
constexpr uint32_t kFlagsExternal = 0x200D;
constexpr uint32_t kFlagsUnfiltered = 0x2005;
// The bits creation clears before it sets the start word.
constexpr uint32_t kFlagsCleared = 0x0000306F;
constexpr uint32_t kAstcPrecision = GL_RGBA16F;
// The level-of-detail range and the maximum level are the initial values that GL gives a texture
// object.
constexpr float kMinLod = -1000.0f;
constexpr float kMaxLod = 1000.0f;
constexpr int32_t kMaxLevel = 1000;

gles_texture_context_state& X(gles_context* context)
{
    return context->textures;
}

// The names belong to the share group, not to the context, so the table's mutex is what orders
// creation, lookup and deletion between contexts.
gles_name_table* Table(gles_context* context)
{
    return &context->share_group->objects[GLES_SHARE_TEXTURES].names;
}

// The result goes into the size of the level grid, which has levels * layers * faces entries.
uint32_t FacesOf(uint32_t target)
{
    return target == GLES_TEXTURE_KIND_CUBE_MAP || target == GLES_TEXTURE_KIND_CUBE_MAP_ARRAY ? 6 : 1;
}

uint32_t StartFlags(uint32_t target)
{
    switch (target) {
    case GLES_TEXTURE_KIND_EXTERNAL:
        return kFlagsExternal;
    case GLES_TEXTURE_KIND_2D_MULTISAMPLE:
    case GLES_TEXTURE_KIND_2D_MULTISAMPLE_ARRAY:
    case GLES_TEXTURE_KIND_BUFFER:
        return kFlagsUnfiltered;
    default:
        return kFlagsSampled;
    }
}

// The destroy callback of a texture object: when the last reference goes.
void ReleaseObject(gles_context_object* object)
{
    auto* texture = reinterpret_cast<gles_texture*>(object);
    // Unlinking comes first, because the destroy after it frees the memory that the record's list
    // would still point to.
    gles_context_object_unlink(object, &Table(object->context)->mutex);
    gles_texture_destroy(texture);
}

// Callback for the table walk in gles_texture_module_term, which takes the ending context out of
// each named record.
void DetachContext(void* object, void* context)
{
    gles_object_detach_context(static_cast<gles_object_header*>(object), static_cast<gles_context*>(context));
}

// Callback for the table walk in gles_texture_share_term; it gives up the reference that the name
// held.
void ReleaseMaster(void* object, void*)
{
    gles_object_release(static_cast<gles_object_header*>(object));
}

// Tells a bind that it would change nothing. The version must match because a deletion raises it,
// so a deleted texture that is still bound does not pass for a new one of the same name. Textures
// backed by an EGL image are excluded, so that binding them again goes through the refresh.
bool SameAndCurrent(const gles_texture* current, uint32_t name)
{
    const gles_texture_master* master = gles_texture_master_of(current);
    return master != nullptr && master->header.name == name &&
           (__atomic_load_n(&master->header.flags, __ATOMIC_RELAXED) & GLES_TEXTURE_FLAG_EGL_IMAGE) == 0 &&
           current->base.version == __atomic_load_n(&master->header.version, __ATOMIC_ACQUIRE);
}

// The context's texture object of a non-zero name, creating the master
// record (of the target) when the name has none; null after recording
// the error.
gles_texture* GetOrCreate(gles_context* context, uint32_t target, uint32_t name)
{
    gles_name_table* table = Table(context);
    // Held from the lookup until the context's object exists, so that two contexts binding a new
    // name at once cannot both create its record, and a deletion cannot take the record away in
    // between.
    pthread_mutex_lock(&table->mutex);
    auto* master = static_cast<gles_texture_master*>(gles_name_table_object(table, name));
    if (master == nullptr) {
        // The target given here is used for a new record only. An existing record keeps its own,
        // and gles_bind_texture compares the two afterwards.
        master = gles_texture_master_create(context, target, name);
        if (master == nullptr || gles_name_table_insert_cached(&X(context).cache, table, &master->header) == 0) {
            if (master != nullptr) {
                // The record did not get into the table, so no name will ever release it and the
                // creation reference has to go here.
                gles_object_release(&master->header);
            }
            pthread_mutex_unlock(&table->mutex);
            gles_set_internal_error(context, GLES_STATUS_NO_MEMORY);
            return nullptr;
        }
    }
    // Finds this context's object of the record, or makes one through gles_texture_create. The
    // result carries a reference that the caller must hand on or release.
    gles_context_object* object = gles_object_get_context_record(&master->header, context, gles_texture_create);
    if (object == nullptr) {
        pthread_mutex_unlock(&table->mutex);
        gles_set_error(context, GLES_ERROR_OUT_OF_MEMORY, GLES_MESSAGE_CPU_MEMORY);
        return nullptr;
    }
    // Lets the next bind of this name in this context find the object in the cache and not come
    // through here.
    gles_name_cache_store(&X(context).cache, object);
    pthread_mutex_unlock(&table->mutex);
    return reinterpret_cast<gles_texture*>(object);
}

// A default texture of the target: a master record no name reaches and
// the context's object of it, holding the only reference to the record.
gles_texture* CreateDefault(gles_context* context, uint32_t target)
{
    // Name 0 marks a default texture, and gles_texture_name later reports that 0 for it. The
    // record is never put into the name table, so lookups and deletion by name do not reach it.
    gles_texture_master* master = gles_texture_master_create(context, target, 0);
    if (master == nullptr) {
        return nullptr;
    }
    // The object is created directly and not through the shared get-or-create helper, so the
    // record's mutex is taken here around the step that links the object into the record.
    pthread_mutex_lock(&master->header.mutex);
    gles_context_object* object = gles_texture_create(context, &master->header);
    pthread_mutex_unlock(&master->header.mutex);
    if (object != nullptr) {
        // No name holds it: the reference creation gave the name goes.
        gles_context_object_release(object);
    }
    // Gives up the creation reference. If the object exists, its own reference keeps the record;
    // if its creation failed, the record goes with this call.
    gles_object_release(&master->header);
    return reinterpret_cast<gles_texture*>(object);
}

}  // namespace

// Turns a GL target into a binding index, and optionally a cube face, if the caller's class mask
// and the API version allow it. It records no error on refusal, so the caller picks one, as
// gles_bind_texture does with GL_INVALID_ENUM.
int gles_texture_target_index(const gles_context* context, uint32_t mask, GLenum target, int32_t* index,
                              uint32_t* face)
{
    for (const TargetRow& row : kTargets) {
        if (row.target != target) {
            continue;
        }
        const bool available = !row.es2_only || context->api_version != GLES_API_ES1;
        if (!available || (mask & row.required) != row.required || (mask & row.absent) != 0) {
            // A refused GL_TEXTURE_2D is told apart by an index of -1. For other refused or
            // unknown targets *index keeps the value it had, so callers must go by the return
            // value.
            if (target == GL_TEXTURE_2D) {
                *index = -1;
            }
            return 0;
        }
        *index = static_cast<int32_t>(row.index);
        // Callers with no interest in cube faces pass null, as the bind does.
        if (face != nullptr) {
            *face = row.face;
        }
        return 1;
    }
    return 0;
}

// Builds the shared record of a texture with GL's initial state and a first grid. The caller owns
// the creation reference, which passes to the name once the record is in the table. Memory comes
// zeroed, so the fields not set here start at zero or null.
gles_texture_master* gles_texture_master_create(gles_context* context, uint32_t target, uint32_t name)
{
    auto* master = static_cast<gles_texture_master*>(calloc(1, sizeof(gles_texture_master)));
    if (master == nullptr) {
        return nullptr;
    }
    // Without a working header there is no mutex to destroy, so this failure frees the memory
    // alone.
    if (gles_object_header_init(&master->header, name, gles_texture_master_destroy) == 0) {
        free(master);
        return nullptr;
    }
    master->layers = 1;
    master->faces = static_cast<uint8_t>(FacesOf(target));
    master->target = target;
    master->astc_precision = kAstcPrecision;
    // From here on the header's mutex exists and must be destroyed by hand, as the record is not
    // yet complete enough for the usual release.
    if (gles_texture_grow_grid(master, 0, 0) == 0) {
        pthread_mutex_destroy(&master->header.mutex);
        free(master);
        return nullptr;
    }
    master->min_lod = kMinLod;
    master->max_lod = kMaxLod;
    master->max_anisotropy = 1.0f;
    master->max_level = kMaxLevel;
    // The identity swizzle: red reads red, green reads green, and so on.
    for (uint32_t i = 0; i < 4; ++i) {
        master->swizzle[i] = i;
    }
    master->crop_box[5] = 1;
    gles_sampler_word_init(&master->sampler_word);
    // An external texture starts from different sampler defaults than the other targets, as the
    // external image extension demands; the words just initialised are overwritten for it.
    if (target == GLES_TEXTURE_KIND_EXTERNAL) {
        // Sampled linearly without mipmaps, clamped at the edges.
        gles_sampler_word_put(&master->sampler_word, GLES_SAMPLER_MIN_FILTER, 1);
        gles_sampler_word_put(&master->sampler_word, GLES_SAMPLER_MIPMAP_MODE, GLES_SAMPLER_MIPMAP_NONE);
        gles_sampler_word_put(&master->sampler_word, GLES_SAMPLER_WRAP_S, GLES_SAMPLER_WRAP_CLAMP_TO_EDGE);
        gles_sampler_word_put(&master->sampler_word, GLES_SAMPLER_WRAP_T, GLES_SAMPLER_WRAP_CLAMP_TO_EDGE);
        gles_sampler_word_put(&master->sampler_word, GLES_SAMPLER_WRAP_R, GLES_SAMPLER_WRAP_CLAMP_TO_EDGE);
    }
    master->group = context->share_group;
    master->header.flags = (master->header.flags & ~kFlagsCleared) | StartFlags(target);
    return master;
}

// Runs as the header's destroy callback when the last reference goes, so no context object can
// still point at the record.
void gles_texture_master_destroy(gles_object_header* object)
{
    auto* master = reinterpret_cast<gles_texture_master*>(object);
    // Widened before multiplying, so that narrow fields cannot limit the product. A cube map with
    // 10 levels and one layer has 10 * 1 * 6 = 60 entries.
    const uint32_t count = static_cast<uint32_t>(master->levels) * master->layers * master->faces;
    for (uint32_t i = 0; i < count && master->grid != nullptr; ++i) {
        gles_level_desc* desc = master->grid[i];
        // Entries may be empty, since the grid can be larger than the set of levels that were
        // given storage.
        if (desc != nullptr) {
            gles_image_surface_release(&desc->surface);
            free(desc);
        }
    }
    free(master->grid);
    // The record holds a reference to the buffer of a buffer texture, and it ends here.
    if (master->buffer != nullptr) {
        gles_object_release(&master->buffer->header);
        master->buffer = nullptr;
    }
    // The surfaces placed in the arenas hold their own references.
    for (cobj_image*& arena : master->arenas) {
        cobj_image_release(arena);
        arena = nullptr;
    }
    gles_texture_set_event(master, nullptr);
    // The label string is owned by the record, so it goes with it.
    free(master->header.label);
    pthread_mutex_destroy(&master->header.mutex);
    free(master);
}

// The result can be null: a failed creation clears the link, and the bind and name paths test for
// it.
gles_texture_master* gles_texture_master_of(const gles_texture* texture)
{
    return reinterpret_cast<gles_texture_master*>(texture->base.object);
}

// Changes the context's copy and the shared record together, so that this context does not
// disagree with the record until its next refresh.
void gles_texture_set_flags(gles_texture* texture, uint32_t flags, bool on)
{
    gles_texture_master* master = gles_texture_master_of(texture);
    if (on) {
        texture->flags |= flags;
        master->header.flags |= flags;
    } else {
        texture->flags &= ~flags;
        master->header.flags &= ~flags;
    }
}

// Makes one context's object of a shared record. It is passed as a callback to
// gles_object_get_context_record and called directly for default textures. The caller holds the
// lock that guards the record's list of objects.
gles_context_object* gles_texture_create(gles_context* context, gles_object_header* object)
{
    auto* master = reinterpret_cast<gles_texture_master*>(object);
    auto* texture = static_cast<gles_texture*>(calloc(1, sizeof(gles_texture)));
    if (texture == nullptr) {
        return nullptr;
    }
    texture->faces = static_cast<uint8_t>(FacesOf(master->target));
    texture->layers = 1;
    texture->target = master->target;
    texture->astc_precision = kAstcPrecision;
    // The tracker comes before the other steps that can fail, because gles_texture_destroy
    // terminates it without a test. Until it exists, a failure may just free the memory.
    const int status = cdeps_tracker_init(&texture->tracker, context->driver_context);
    if (status != 0) {
        free(texture);
        gles_set_internal_error(context, status);
        return nullptr;
    }
    // Synchronised before it is linked, so that a failure leaves nothing
    // in the record's list to take out under the table mutex the caller
    // holds.
    texture->base.context = context;
    texture->base.object = object;
    if (gles_texture_sync(texture) == 0) {
        // The object was never linked and holds no reference to the record, so the link is cleared
        // before the object is destroyed.
        texture->base.object = nullptr;
        gles_texture_destroy(texture);
        return nullptr;
    }
    // The sync above stored the version it had read, and the init below resets the base. Without
    // carrying the version across, the next bind would misjudge whether the object is up to date.
    const uint32_t version = texture->base.version;
    gles_context_object_init(&texture->base, context, object, ReleaseObject);
    texture->base.version = version;
    __atomic_store_n(&texture->attachments, 0, __ATOMIC_RELAXED);
    return &texture->base;
}

void gles_texture_destroy(gles_texture* texture)
{
    // Counts with the context object's own grid, which may differ in size from the record's until
    // the next refresh.
    const uint32_t count = static_cast<uint32_t>(texture->levels) * texture->layers * texture->faces;
    for (uint32_t i = 0; i < count && texture->grid != nullptr; ++i) {
        gles_texture_image* image = texture->grid[i];
        if (image != nullptr) {
            gles_image_destroy(&image->image);
            free(image);
        }
    }
    free(texture->grid);
    // The per-level trackers exist only once trackers_made is set; the array that holds them is
    // freed in either case.
    if (texture->trackers_made != 0 && texture->trackers != nullptr) {
        for (uint32_t level = 0; level < texture->levels; ++level) {
            if (texture->trackers[level] != nullptr) {
                cdeps_tracker_term(texture->trackers[level]);
                // Trackers come from the slab allocator and must go back to it, whereas the array
                // holding them is heap memory and goes to free.
                cmem_slab_free(texture->trackers[level]);
            }
        }
    }
    free(texture->trackers);
    for (cobj_surface_instance*& instance : texture->sampling) {
        if (instance != nullptr) {
            cobj_surface_instance_release(instance);
            instance = nullptr;
        }
    }
    if (texture->surface != nullptr) {
        cobj_texture_release(texture->surface);
    }
    gles_texture_egl_release(texture);
    // The object's own tracker was the first thing made and is the last thing ended, after the
    // images, views and EGL link are gone.
    cdeps_tracker_term(&texture->tracker);
    free(texture);
}

void gles_texture_retain(gles_texture* texture)
{
    gles_context_object_retain(&texture->base);
}

// Counts attachments apart from the references that keep the object alive.
// gles_texture_refresh_for_context uses this count to pick the objects it brings up to date.
void gles_texture_attach_ref(gles_texture* texture)
{
    __atomic_add_fetch(&texture->attachments, 1, __ATOMIC_ACQ_REL);
}

void gles_texture_attach_unref(gles_texture* texture)
{
    const int32_t left = __atomic_sub_fetch(&texture->attachments, 1, __ATOMIC_ACQ_REL);
    // Falling below zero means that an unref had no matching ref. The cast after it keeps builds
    // without asserts from warning about an unused variable.
    assert(left >= 0);
    (void)left;
}

int gles_texture_is_attached(const gles_texture* texture)
{
    return __atomic_load_n(&texture->attachments, __ATOMIC_ACQUIRE) != 0 ? 1 : 0;
}

// Walks the objects that hang on one record and refreshes those that belong to the given context
// and are attached. It takes no lock here, so the list must not change during the walk.
void gles_texture_refresh_for_context(void* master, gles_context* context)
{
    const auto* header = &static_cast<gles_texture_master*>(master)->header;
    for (gles_context_object* record = header->first; record != nullptr; record = record->next) {
        auto* texture = reinterpret_cast<gles_texture*>(record);
        if (record->context == context && gles_texture_is_attached(texture) != 0) {
            (void)gles_texture_refresh(texture);
        }
    }
}

// Accepts null, which gles_texture_module_term needs because it releases slots that may never have
// been filled.
void gles_texture_release(gles_texture* texture)
{
    if (texture != nullptr) {
        gles_context_object_release(&texture->base);
    }
}

uint32_t gles_texture_kind(const gles_texture* texture)
{
    return texture->target;
}

// Gives 0 for a default texture as well as for an object without a record.
uint32_t gles_texture_name(const gles_texture* texture)
{
    const gles_texture_master* master = gles_texture_master_of(texture);
    return master != nullptr ? master->header.name : 0;
}

void gles_texture_grid(const gles_texture* texture, uint32_t* levels, uint32_t* layers, uint32_t* faces)
{
    *levels = texture->levels;
    *layers = texture->layers;
    *faces = texture->faces;
}

int gles_texture_update(gles_texture* texture)
{
    return gles_texture_refresh(texture);
}

namespace {

// The context's own object of a named texture whose master passes `accept`
// (any master when it is null), taken under the table mutex so that a
// deletion on another context cannot free the master in between.
gles_texture* LookupWhere(gles_context* context, uint32_t name, int (*accept)(const gles_texture_master*))
{
    // Name 0 stands for the default textures, which have no entry in the table.
    if (name == 0) {
        return nullptr;
    }
    gles_name_table* table = Table(context);
    pthread_mutex_lock(&table->mutex);
    auto* master = static_cast<gles_texture_master*>(gles_name_table_object(table, name));
    gles_context_object* object = nullptr;
    // The test runs while the mutex is held, and before an object is made, so a record that is
    // turned down costs this context nothing.
    if (master != nullptr && (accept == nullptr || accept(master) != 0)) {
        // Creates the context's object if this context has not used the texture before. The caller
        // receives a reference and ends it with gles_texture_release.
        object = gles_object_get_context_record(&master->header, context, gles_texture_create);
    }
    pthread_mutex_unlock(&table->mutex);
    return reinterpret_cast<gles_texture*>(object);
}

}  // namespace

// Returns null for an unknown name without recording an error, so the caller reports it. The
// object is not refreshed here and may lag behind the record.
gles_texture* gles_texture_lookup(gles_context* context, uint32_t name)
{
    return LookupWhere(context, name, nullptr);
}

// Accepts an immutable 2D texture whose storage is level 0 alone, in the rate format and without
// an outside layout. It reads the shared record only, which is why it can run as a filter before a
// context object exists.
int gles_texture_is_rate_image(const gles_texture_master* master)
{
    if (master->target != GLES_TEXTURE_KIND_2D || (master->header.flags & GLES_TEXTURE_FLAG_IMMUTABLE) == 0 ||
        master->outside_layout != 0) {
        return 0;
    }
    const gles_level_desc* base = gles_texture_desc_at(master, 0);
    if (base == nullptr || base->surface.primary == nullptr || base->surface.format.format_id != kRateImageFormatId) {
        return 0;
    }
    // A grid grown before the storage was made may hold empty levels.
    for (uint32_t level = 1; level < master->levels; ++level) {
        const gles_level_desc* desc = gles_texture_desc_at(master, level);
        if (desc != nullptr && desc->surface.primary != nullptr) {
            return 0;
        }
    }
    return 1;
}

// The record is already known to qualify, but this context's copy may be older, so it is refreshed
// before use. The refresh runs after the table mutex has been let go.
gles_texture* gles_texture_lookup_rate_image(gles_context* context, uint32_t name)
{
    gles_texture* texture = LookupWhere(context, name, gles_texture_is_rate_image);
    if (texture != nullptr && gles_texture_refresh(texture) == 0) {
        gles_set_internal_error(context, GLES_STATUS_FAILED);
        gles_texture_release(texture);
        return nullptr;
    }
    return texture;
}

// Reserves names without creating records. A record appears at the first bind, when the target is
// known, so a name that was just generated is not yet a texture to gles_is_texture.
int gles_texture_gen_names(gles_context* context, GLsizei n, GLuint* textures)
{
    if (!gles_name_array_given(context, n, textures, GLES_MESSAGE_OUTPUT_NULL)) {
        // A count of zero is a success that writes nothing; the other rejected arguments count as
        // failure.
        return n == 0 ? 1 : 0;
    }
    gles_name_table* table = Table(context);
    pthread_mutex_lock(&table->mutex);
    const int made = gles_name_table_gen(table, static_cast<uint32_t>(n), textures);
    pthread_mutex_unlock(&table->mutex);
    if (made == 0) {
        gles_set_error(context, GLES_ERROR_OUT_OF_MEMORY, GLES_MESSAGE_CPU_MEMORY);
        return 0;
    }
    return 1;
}

void gles_gen_textures(gles_context* context, GLsizei n, GLuint* textures)
{
    (void)gles_texture_gen_names(context, n, textures);
}

// Deletes names in three steps: the cache is emptied, then each record is marked, unbound and
// removed under the table mutex, and lastly EGL is told about pbuffers that were bound as
// textures.
void gles_delete_textures(gles_context* context, GLsizei n, const GLuint* textures)
{
    static_assert(offsetof(gles_texture_master, header) == 0, "the name table holds the record by its header");
    if (!gles_name_array_given(context, n, textures, GLES_MESSAGE_INPUT_NULL)) {
        return;
    }
    // A cached entry would let a later bind of a deleted name find the old object, because the
    // cache is asked before the table.
    gles_name_cache_reset(&X(context).cache);
    gles_name_table* table = Table(context);
    // A deleted texture lets go of the pbuffer bound as its level; EGL
    // hears of it once the table is unlocked.
    constexpr uint32_t kHeldReleases = 64;
    int32_t released[kHeldReleases];
    uint32_t release_count = 0;
    pthread_mutex_lock(&table->mutex);
    for (GLsizei i = 0; i < n; ++i) {
        // GL has zeros in the list ignored silently, so the default textures cannot be deleted.
        if (textures[i] == 0) {
            continue;
        }
        auto* master = static_cast<gles_texture_master*>(gles_name_table_object(table, textures[i]));
        if (master != nullptr) {
            // The record may go with its last binding: its flags are read
            // first.
            const uint32_t bound = GLES_TEXTURE_FLAG_PBUFFER | GLES_TEXTURE_FLAG_EGL_SHARED;
            // Both bits have to be set; either one alone does not count as a bound pbuffer.
            const bool pbuffer = (__atomic_load_n(&master->header.flags, __ATOMIC_ACQUIRE) & bound) == bound;
            // Other contexts see the deletion at their next lock.
            __atomic_add_fetch(&master->header.version, 1, __ATOMIC_ACQ_REL);
            // gles_texture_unbind is the callback that does the work for a context object: it puts
            // the default texture back on the units and lets go of attachments and image units.
            gles_object_unbind_everywhere(&master->header, context, gles_texture_unbind);
            if (pbuffer) {
                if (release_count < kHeldReleases) {
                    released[release_count++] = static_cast<int32_t>(textures[i]);
                } else {
                    egl_surface_drop_tex_binding(static_cast<int32_t>(textures[i]),
                                                 egl_gl_context_share_group(context));
                }
            }
        }
        // Done for names without a record too, since a name can be generated and never bound.
        gles_name_table_delete(table, textures[i]);
    }
    pthread_mutex_unlock(&table->mutex);
    for (uint32_t i = 0; i < release_count; ++i) {
        egl_surface_drop_tex_binding(released[i], egl_gl_context_share_group(context));
    }
}

// Asks for a record and not just a reserved name, as GL wants GL_FALSE for a generated name that
// was never bound.
GLboolean gles_is_texture(gles_context* context, GLuint texture)
{
    return texture != 0 && gles_name_table_has_object(Table(context), texture) != 0 ? GL_TRUE : GL_FALSE;
}

void gles_texture_set_label(gles_context* context, GLuint name, char* label, gles_label_store_fn store)
{
    gles_name_table_set_label(context, Table(context), name, label, store);
}

void gles_texture_get_label(gles_context* context, GLuint name, GLsizei buf_size, GLsizei* length, GLchar* buf,
                            gles_label_copy_fn copy)
{
    gles_name_table_get_label(context, Table(context), name, buf_size, length, buf, copy);
}

// Binds a name to the active unit, creating the texture at its first bind. The path runs from the
// target check through the quick exit, the cache or table lookup, the target match and the refresh
// to gles_texture_bind_unit. Errors before that last call leave the old binding in place.
void gles_bind_texture(gles_context* context, GLenum target, GLuint name)
{
    int32_t index = 0;
    if (gles_texture_target_index(context, GLES_TEXTURE_MASK_BIND, target, &index, nullptr) == 0) {
        gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_TARGET_NOT_ACCEPTED);
        return;
    }
    const auto t = static_cast<uint32_t>(index);
    const uint32_t unit = X(context).active_unit;
    gles_texture* current = X(context).bindings[t][unit];
    // Binding the same up-to-date texture again is common, so it leaves before the flush and the
    // lookup. Name 0 does not qualify and is caught further down by comparing the objects.
    if (current != nullptr && name != 0 && SameAndCurrent(current, name)) {
        return;
    }
    // Deferred draw work is flushed while the old binding still stands, before the lookup or
    // refresh can change anything.
    gles_draw_flush_deferred_cb(context);
    gles_texture* next = nullptr;
    if (name == 0) {
        next = X(context).bindings[t][GLES_TEXTURE_DEFAULT_SLOT];
        if (next == nullptr) {
            return;
        }
        // The default slot keeps its own reference, and gles_texture_bind_unit takes one over, so
        // the unit needs another.
        gles_texture_retain(next);
    } else {
        gles_context_object* cached = gles_name_cache_lookup(&X(context).cache, Table(context), name);
        // Whichever way it was found, next now carries a reference. Each exit below either
        // releases it or passes it to gles_texture_bind_unit.
        next = cached != nullptr ? reinterpret_cast<gles_texture*>(cached) : GetOrCreate(context, t, name);
        if (next == nullptr) {
            return;
        }
    }
    // A texture's target is fixed by its first bind. A name first bound as GL_TEXTURE_2D and then
    // as GL_TEXTURE_3D stops here.
    if (next->target != t) {
        gles_texture_release(next);
        gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_TEXTURE_TARGET_MISMATCH);
        return;
    }
    const gles_texture_master* master = gles_texture_master_of(next);
    // Another context may have changed the record, which shows in the version. EGL image textures
    // count as stale at each bind.
    const bool stale = master != nullptr &&
                       ((__atomic_load_n(&master->header.flags, __ATOMIC_RELAXED) & GLES_TEXTURE_FLAG_EGL_IMAGE) != 0 ||
                        next->base.version != __atomic_load_n(&master->header.version, __ATOMIC_ACQUIRE));
    if (stale) {
        if (gles_texture_refresh(next) == 0) {
            gles_texture_release(next);
            return;
        }
    } else if (next == current) {
        gles_texture_release(next);
        return;
    }
    gles_texture_bind_unit(context, t, unit, next);
    // A window-system buffer behind the texture's image may have switched
    // to its other storage since the texture took it: take it again.
    egl_image* image = egl_image_ref_get_image(static_cast<egl_image_ref*>(next->egl_image_ref));
    if (image != nullptr && egl_image_alt_changed(image) != 0) {
        gles_egl_image_target_texture_2d(context, target, image);
    }
}

// Puts a texture on a unit and takes over the caller's reference. It keeps the slot table, the
// unit masks and the unit's view in step, so bindings should change through here and not by
// writing the slot.
void gles_texture_bind_unit(gles_context* context, uint32_t target, uint32_t unit, gles_texture* texture)
{
    gles_texture*& slot = X(context).bindings[target][unit];
    gles_texture* old = slot;
    // The mask has one bit a unit: unit 37 is bit 5 of word 1.
    const uint32_t word = unit / 32;
    const uint32_t bit = 1u << (unit % 32);
    if (old != nullptr) {
        // Cleared before the new bit is set. When a texture is bound again to its own unit, both
        // lines touch the same bit, and the other order would leave it cleared.
        old->unit_mask[word] &= ~bit;
    }
    texture->unit_mask[word] |= bit;
    slot = texture;
    gles_set_change_flag(context, 1);
    // The current program's external samplers on the unit convert with the
    // new texture's YUV class from the next draw on.
    if (target == GLES_TEXTURE_KIND_EXTERNAL && context->api_version != GLES_API_ES1) {
        gles_program_texture_binding_changed(context, target, unit,
                                             gles_external_texture_yuv_kind(context, target, unit));
    }
    // The view the unit reads now, when the texture has views already (the
    // draw that samples the unit builds them otherwise).  Without a view
    // the slot keeps the sampler object's record while one is bound there.
    if (gles_texture_slot_refresh(context, target, unit) == 0) {
        const bool object = context->api_version != GLES_API_ES1 && gles_sampler_bound(context, unit) != nullptr;
        gles_texture_slot_store(context, target, unit, nullptr,
                                object ? GLES_TEXTURE_SLOT_KEEP : GLES_TEXTURE_SLOT_OWN);
    }
    // The old texture goes last, since this may be its final reference. If old and new are the
    // same object, this drops the surplus reference.
    if (old != nullptr) {
        gles_texture_release(old);
    }
}

void gles_texture_refresh_views(gles_texture* texture)
{
    // A texture without views is on no unit's view slot yet, so there is nothing to renew; its
    // views are built by the draw that samples it.
    if (texture->sampling[0] != nullptr) {
        gles_texture_rebind_units(texture);
    }
}

// Takes a texture that is being deleted out of its context. It finds the units through the mask
// and not by searching the binding table.
void gles_texture_unbind(gles_context_object* object)
{
    auto* texture = reinterpret_cast<gles_texture*>(object);
    gles_context* context = object->context;
    const uint32_t t = texture->target;
    // The test comes before the decrement, so the unsigned counters visit words 2, 1, 0 and bits
    // 31 to 0 without wrapping.
    for (uint32_t word = 3; word-- > 0;) {
        for (uint32_t bit = 32; bit-- > 0;) {
            if ((texture->unit_mask[word] & (1u << bit)) == 0) {
                continue;
            }
            const uint32_t unit = word * 32 + bit;
            // The mask covers 96 bits, which can be more than there are units, and the slot is
            // compared so that a binding to another texture is left alone.
            if (unit >= GLES_TEXTURE_UNITS_MAX || X(context).bindings[t][unit] != texture) {
                continue;
            }
            gles_texture* fallback = X(context).bindings[t][GLES_TEXTURE_DEFAULT_SLOT];
            // The unit needs a reference of its own, which gles_texture_bind_unit takes over; the
            // default slot keeps its one.
            gles_texture_retain(fallback);
            gles_texture_bind_unit(context, t, unit, fallback);
        }
    }
    gles_context_detach_texture(context, texture);
    // Last: a unit's reference may be the one that keeps the object.
    gles_image_units_release_texture(context, texture);
}

int gles_texture_select_unit(gles_context* context, GLenum texture)
{
    // An enum below GL_TEXTURE0 wraps to a huge unsigned value, so the one upper bound rejects it
    // too: GL_TEXTURE0 - 1 becomes 0xFFFFFFFF.
    const uint32_t unit = static_cast<uint32_t>(texture) - GL_TEXTURE0;
    if (unit >= X(context).unit_count) {
        gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_TEXTURE_NOT_ACCEPTED);
        return 0;
    }
    // Returns 0 here as after an error, because 1 tells the caller that the active unit has
    // changed.
    if (unit == X(context).active_unit) {
        return 0;
    }
    X(context).active_unit = static_cast<uint8_t>(unit);
    return 1;
}

// Hands out the binding's pointer without adding a reference, so a caller that keeps it past a
// rebind must retain it. The target must be a valid index, as it is not checked.
gles_texture* gles_texture_bound(gles_context* context, uint32_t target)
{
    return X(context).bindings[target][X(context).active_unit];
}

uint32_t gles_get_active_texture_unit(gles_context* context)
{
    return X(context).active_unit;
}

uint32_t gles_bound_texture_name(gles_context* context, uint32_t target)
{
    // Takes a target from callers that have not checked it, unlike gles_texture_bound, and answers
    // 0 when it is out of range.
    if (target >= GLES_TEXTURE_TARGETS) {
        return 0;
    }
    const gles_texture* texture = X(context).bindings[target][X(context).active_unit];
    return texture != nullptr ? gles_texture_name(texture) : 0;
}

void gles_set_change_flag(gles_context* context, uint8_t value)
{
    if (X(context).change_flag != value) {
        X(context).change_flag = value;
    }
}

uint8_t gles_get_texture_change_flag(gles_context* context)
{
    return X(context).change_flag;
}

void gles_texture_state_snapshot(gles_context* context, const uint64_t values[4])
{
    for (uint32_t i = 0; i < 4; ++i) {
        X(context).snapshot[i] = values[i];
    }
}

// Sets up the context's texture state so that lookups find a default texture on each unit. After
// the jobs exist, a failure hands the half-built state to gles_texture_module_term.
int gles_texture_module_init(gles_context* context)
{
    gles_texture_context_state& state = X(context);
    state.active_unit = 0;
    state.unit_count = static_cast<uint8_t>(context->api_version == GLES_API_ES1 ? GLES_TEXTURE_UNITS_ES1
                                                                                 : GLES_TEXTURE_UNITS_MAX);
    context->modules.texture_units = state.unit_count;
    state.jobs = gles_texture_jobs_create(context);
    // Nothing else has been set up yet, so this failure returns without the teardown.
    if (state.jobs == nullptr) {
        return GLES_STATUS_NO_MEMORY;
    }
    // The cache and the image units have to be ready before the first step that can call
    // gles_texture_module_term, which ends them both.
    gles_name_cache_init(&state.cache);
    for (gles_image_unit& unit : state.image_units) {
        gles_image_unit_defaults(&unit);
    }
    // Every target gets its default, ES 1.1 included: the table is never
    // null, whatever target a lookup names.
    for (uint32_t t = 0; t < GLES_TEXTURE_TARGETS; ++t) {
        gles_texture* fallback = CreateDefault(context, t);
        if (fallback == nullptr) {
            gles_texture_module_term(context);
            return GLES_STATUS_NO_MEMORY;
        }
        // The slot keeps the creation reference and each unit adds its own, so with N units a
        // default texture starts out with N + 1 references.
        state.bindings[t][GLES_TEXTURE_DEFAULT_SLOT] = fallback;
        for (uint32_t unit = 0; unit < state.unit_count; ++unit) {
            gles_texture_retain(fallback);
            state.bindings[t][unit] = fallback;
            // Written directly because there is no old texture to release and no view to renew
            // yet; the mask still has to match the slots.
            fallback->unit_mask[unit / 32] |= 1u << (unit % 32);
        }
    }
    state.frame_manager = cframe_manager_create(context->driver_context, kFrameManagerFlags, kFrameManagerHeapSets);
    if (state.frame_manager == nullptr) {
        gles_texture_module_term(context);
        return GLES_STATUS_NO_MEMORY;
    }
    cframe_manager_set_priority(state.frame_manager, static_cast<uint8_t>(context->priority));
    gles_texture_register_rate_image_ops();
    gles_texture_register_frame_target_ops();
    return 0;
}

// Ends the module, including one whose setup stopped partway: empty slots and a missing frame
// manager are passed over. Users of textures let go first, then the bindings, then the records
// this context still has in the share group.
void gles_texture_module_term(gles_context* context)
{
    gles_texture_context_state& state = X(context);
    gles_release_texture_refs(&state.buffer_views);
    state.image_table = nullptr;
    for (gles_image_unit& unit : state.image_units) {
        gles_image_unit_clear(&unit);
    }
    // The walk includes the default slot, so the default textures lose their last binding
    // references here as well.
    for (auto& target : state.bindings) {
        for (gles_texture*& slot : target) {
            gles_texture_release(slot);
            slot = nullptr;
        }
    }
    gles_name_cache_term(&state.cache);
    gles_name_table* table = Table(context);
    // Other contexts of the group may be using the table at the same time, so the walk is done
    // under its mutex.
    pthread_mutex_lock(&table->mutex);
    // Textures that were used but are no longer bound still have an object of this context on
    // their records, and this takes those off.
    gles_name_table_for_each(table, DetachContext, context);
    pthread_mutex_unlock(&table->mutex);
    gles_texture_jobs_destroy(state.jobs);
    state.jobs = nullptr;
    if (state.frame_manager != nullptr) {
        cframe_manager_destroy(state.frame_manager);
        state.frame_manager = nullptr;
    }
}

int gles_texture_share_init(gles_context*, gles_share_group* group)
{
    // The name table reports a failure as non-zero, which is passed on as out of memory.
    return gles_name_table_init(&group->objects[GLES_SHARE_TEXTURES].names) != 0 ? GLES_STATUS_NO_MEMORY : 0;
}

void gles_texture_share_term(gles_share_group* group)
{
    gles_name_table* table = &group->objects[GLES_SHARE_TEXTURES].names;
    // The names' references go before the table that lists them. Default textures are not in it,
    // since they end with their contexts.
    gles_name_table_for_each(table, ReleaseMaster, nullptr);
    gles_name_table_term(table);
}
