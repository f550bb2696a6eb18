// Sampler objects: names, shared records, per-context copies, unit
// bindings, and the parameter commands and queries.  A change is made on
// the copy (A, where it is detected) and the shared record (B) together,
// under the shared record's mutex, and steps the version so that other
// contexts' copies take it at their next lock, refresh or bind.
#include "gles/cstate/objects/gles_sampler.h"

#include <stdlib.h>
#include <string.h>

#include <type_traits>

// Implements GL sampler objects for contexts that share one name table, serving each command from
// the calling context's own copy of the sampler. A command finds its copy through Get, which tries
// the context's name cache before the shared table and makes missing objects on first use. Setters
// flush deferred draws, lock the shared record, write both records through the pointers Sampling
// gathers, then unlock, which publishes a new version when something changed. Get hands out a
// reference that the command releases, except in gles_bind_sampler, which moves it into the unit
// slot. A copy's unit mask mirrors the slots that hold it, so deletion, teardown and filter
// changes can find its units.
#define GL_GLEXT_PROTOTYPES 1
#include <GLES3/gl32.h>
#include <GLES2/gl2ext.h>

#include "gles/cstate/state/gles_context.h"
#include "gles/cstate/draw/gles_draw.h"
#include "gles/cstate/state/gles_error.h"
#include "gles/cstate/objects/gles_sampling_parameter.h"
#include "gles/cstate/objects/texture/gles_texture.h"
#include "gles/cstate/objects/texture/gles_texture_complete.h"
#include "gles/cstate/objects/texture/gles_texture_slots.h"
#include "umd/utils/secure/securec.h"

namespace {

constexpr float kMinLod = -1000.0f;
constexpr float kMaxLod = 1000.0f;
// The flags a sync takes from the shared record; the copy's other bits stay its own.
// GLES_SAMPLER_FLAG_SKIP_DECODE is left out because the copy carries it as the srgb_skip byte of
// its record.
constexpr uint32_t kCopiedFlags = GLES_SAMPLER_FLAG_LINEAR | GLES_SAMPLER_FLAG_COMPARE | GLES_SAMPLER_FLAG_MIPMAP;

gles_name_table* Table(gles_context* context)
{
    return &context->share_group->objects[GLES_SHARE_SAMPLERS].names;
}

gles_sampler_context_state& S(gles_context* context)
{
    return context->samplers;
}

gles_sampler* Shared(gles_sampler_slave* copy)
{
    return reinterpret_cast<gles_sampler*>(copy->base.object);
}

void Destroy(gles_object_header* object)
{
    auto* sampler = reinterpret_cast<gles_sampler*>(object);
    free(sampler->header.label);
    pthread_mutex_destroy(&sampler->header.mutex);
    free(sampler);
}

void ReleaseCopy(gles_context_object* record)
{
    gles_sampler_slave_release(reinterpret_cast<gles_sampler_slave*>(record));
}

// Returns a new shared record with its default state, or null when memory or the header set-up
// fails. The caller owns the reference and must put the record in the name table or release it.
gles_sampler* Create(uint32_t name)
{
    // Destroy, Shared and GetLocked also cast between header and sampler, so the header has to
    // stay the first member.
    static_assert(offsetof(gles_sampler, header) == 0, "the name table holds the record by its header");
    auto* sampler = static_cast<gles_sampler*>(calloc(1, sizeof(gles_sampler)));
    if (sampler == nullptr) {
        return nullptr;
    }
    if (gles_object_header_init(&sampler->header, name, Destroy) == 0) {
        // Plain free, not Destroy: the header failed to set up, so there is no mutex to destroy
        // yet.
        free(sampler);
        return nullptr;
    }
    gles_sampler_word_init(&sampler->word);
    sampler->flags = GLES_SAMPLER_FLAG_LINEAR | GLES_SAMPLER_FLAG_MIPMAP;
    // Both marks stay 1 until gles_sampler_parameteri sees an accepted wrap for that axis. They
    // tell a wrap the application chose from the initial one, even when the two values are equal.
    sampler->wrap_s_default = 1;
    sampler->wrap_t_default = 1;
    sampler->min_lod = kMinLod;
    sampler->max_lod = kMaxLod;
    sampler->max_anisotropy = 1.0f;
    return sampler;
}

// The factory GetLocked passes for a context that has no copy yet. The base is initialised before
// the sync because the sync reaches the shared record through base.object. The sync also takes
// over the version, so the new copy starts out current.
gles_context_object* NewCopy(gles_context* context, gles_object_header* object)
{
    auto* copy = static_cast<gles_sampler_slave*>(calloc(1, sizeof(gles_sampler_slave)));
    if (copy == nullptr) {
        return nullptr;
    }
    gles_context_object_init(&copy->base, context, object, ReleaseCopy);
    gles_sampler_slave_sync(copy);
    return &copy->base;
}

// The context's copy of a name under the table mutex, made when missing;
// null after recording the error (when asked to).  A generated name
// without an object gets one; any other unknown name is no sampler.
gles_sampler_slave* GetLocked(gles_context* context, uint32_t name, bool record_errors)
{
    gles_name_table* table = Table(context);
    auto* sampler = static_cast<gles_sampler*>(gles_name_table_object(table, name));
    if (sampler == nullptr) {
        // Name 0 and names the table doesn't know fail here. With record_errors false that failure
        // is silent, but the out-of-memory errors below are recorded either way.
        if (name == 0 || gles_name_table_lookup(table, name) == 0) {
            if (record_errors) {
                gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_NOT_A_SAMPLER);
            }
            return nullptr;
        }
        sampler = Create(name);
        if (sampler == nullptr) {
            gles_set_error(context, GLES_ERROR_OUT_OF_MEMORY, GLES_MESSAGE_CPU_MEMORY);
            return nullptr;
        }
        if (gles_name_table_insert_cached(&S(context).cache, table, &sampler->header) == 0) {
            // The table didn't take the record, so the reference from Create is dropped here and
            // the half-made sampler doesn't leak.
            gles_object_release(&sampler->header);
            gles_set_error(context, GLES_ERROR_OUT_OF_MEMORY, GLES_MESSAGE_CPU_MEMORY);
            return nullptr;
        }
    }
    gles_context_object* record = gles_object_get_context_record(&sampler->header, context, NewCopy);
    if (record == nullptr) {
        gles_set_error(context, GLES_ERROR_OUT_OF_MEMORY, GLES_MESSAGE_CPU_MEMORY);
        return nullptr;
    }
    return reinterpret_cast<gles_sampler_slave*>(record);
}

// Returns the context's copy with one reference the caller must release or store. This function
// takes the table mutex only on a cache miss, and stores the copy found there so that the next
// command on the same name can skip the table.
gles_sampler_slave* Get(gles_context* context, uint32_t name, bool record_errors)
{
    gles_context_object* cached = gles_name_cache_lookup(&S(context).cache, Table(context), name);
    if (cached != nullptr) {
        return reinterpret_cast<gles_sampler_slave*>(cached);
    }
    gles_name_table* table = Table(context);
    pthread_mutex_lock(&table->mutex);
    gles_sampler_slave* copy = GetLocked(context, name, record_errors);
    pthread_mutex_unlock(&table->mutex);
    if (copy != nullptr) {
        gles_name_cache_store(&S(context).cache, &copy->base);
    }
    return copy;
}

void Release(gles_sampler_slave* copy)
{
    gles_context_object_release(&copy->base);
}

// Records in the copy whether a unit holds it, 32 units to a word: unit 37 is bit 5 of word 1. The
// bit must change together with the slot in units, since the walks below test both.
void UnitBit(gles_sampler_slave* copy, uint32_t unit, bool on)
{
    const uint32_t bit = 1u << (unit % 32);
    if (on) {
        copy->unit_mask[unit / 32] |= bit;
    } else {
        copy->unit_mask[unit / 32] &= ~bit;
    }
}

// Empties a slot and gives back the reference it held. The bit is cleared before the release
// because that may free the copy. The texture unit isn't refreshed here; callers that need it do
// so afterwards.
void Unbind(gles_context* context, uint32_t unit)
{
    gles_sampler_slave* old = S(context).units[unit];
    if (old == nullptr) {
        return;
    }
    UnitBit(old, unit, false);
    S(context).units[unit] = nullptr;
    Release(old);
}

// Takes the copy out of the units of its context that hold it. A copy bound to units 2 and 5 loses
// two references in the walk, and the mask is still read after each of them.
void UnbindUnits(gles_sampler_slave* copy)
{
    // The units may hold the last references: the walk keeps its own.
    gles_context_object_retain(&copy->base);
    gles_context* context = copy->base.context;
    for (uint32_t unit = 0; unit < GLES_SAMPLER_UNITS; ++unit) {
        if ((copy->unit_mask[unit / 32] & (1u << (unit % 32))) != 0 && S(context).units[unit] == copy) {
            Unbind(context, unit);
        }
    }
    Release(copy);
}

// The callback gles_delete_samplers passes for the context's copy of a deleted name. The unit mask
// and the context are saved first, because UnbindUnits clears the bits and nothing here may read
// the copy after its final release.
void UnbindRecord(gles_context_object* record)
{
    auto* copy = reinterpret_cast<gles_sampler_slave*>(record);
    uint32_t units[3];
    memcpy_s(units, sizeof(units), copy->unit_mask, sizeof(copy->unit_mask));
    gles_context* context = copy->base.context;
    UnbindUnits(copy);
    // The deleted sampler's units sample with their textures' own state.
    for (uint32_t unit = 0; unit < GLES_SAMPLER_UNITS; ++unit) {
        if ((units[unit / 32] & (1u << (unit % 32))) != 0) {
            gles_texture_unit_refresh(context, unit);
        }
    }
}

void DetachContext(void* object, void* context)
{
    gles_object_detach_context(static_cast<gles_object_header*>(object), static_cast<gles_context*>(context));
}

void ReleaseShared(void* object, void*)
{
    gles_object_release(static_cast<gles_object_header*>(object));
}

// Where a sampler keeps its sampling parameters: the context's copy is A,
// the shared record B.
gles_sampling_object Sampling(gles_sampler_slave* a, gles_sampler* b)
{
    // Holds pointers into both records, not values, so a write through it lands in the records at
    // once. It must not outlive the caller's reference, and setters need the shared mutex held
    // while they use it. The own and shared lists name their members in the same order and must
    // stay matched.
    gles_sampling_object object{};
    object.record = &a->record;
    object.shared_word = &b->word;
    object.own = {&a->flags,         &a->min_lod,        &a->max_lod,
                  &a->lod_bias,      &a->max_anisotropy, a->border_raw,
                  a->record.border_converted};
    object.shared = {&b->flags,         &b->min_lod,        &b->max_lod,
                     &b->lod_bias,      &b->max_anisotropy, b->border_raw,
                     b->border_converted};
    object.linear_flag = GLES_SAMPLER_FLAG_LINEAR;
    object.mipmap_flag = GLES_SAMPLER_FLAG_MIPMAP;
    object.compare_flag = GLES_SAMPLER_FLAG_COMPARE;
    // Only the shared record keeps sRGB decoding as a flag, hence no counterpart for the copy's
    // flags.
    object.shared_srgb_flag = GLES_SAMPLER_FLAG_SKIP_DECODE;
    return object;
}

bool AcceptedWrap(uint32_t value)
{
    return value == GL_REPEAT || value == GL_MIRRORED_REPEAT || value == GL_CLAMP_TO_EDGE ||
           value == GL_CLAMP_TO_BORDER || value == GLES_SAMPLER_WRAP_VALUE_F406;
}

// Returns 1 when either mark was still set. Setting GL_REPEAT on a new sampler therefore counts as
// a change even if the wrap itself was GL_REPEAT already, and other contexts learn that the mark
// is gone; a second identical call returns 0 here.
int ClearWrapDefault(uint8_t* a, uint8_t* b)
{
    const int changed = *a != 0 || *b != 0 ? 1 : 0;
    *a = 0;
    *b = 0;
    return changed;
}

// The pnames whose float the float core truncates for the integer core.
bool IntegerPname(GLenum pname)
{
    switch (pname) {
    case GL_TEXTURE_MAG_FILTER:
    case GL_TEXTURE_MIN_FILTER:
    case GL_TEXTURE_WRAP_S:
    case GL_TEXTURE_WRAP_T:
    case GL_TEXTURE_WRAP_R:
    case GL_TEXTURE_COMPARE_MODE:
    case GL_TEXTURE_COMPARE_FUNC:
    case GL_TEXTURE_SRGB_DECODE_EXT:
        return true;
    default:
        return false;
    }
}

void StoreBorder(gles_context* context, GLuint name, const gles_sampling_border& border)
{
    gles_sampler_slave* a = Get(context, name, true);
    if (a == nullptr) {
        return;
    }
    // Flushed before the state is touched and before the shared mutex is taken; the other setters
    // and the bind keep the same order.
    gles_draw_flush_deferred_cb(context);
    gles_sampler* b = gles_sampler_slave_lock(a);
    const int changed = gles_sampling_store_border(Sampling(a, b), border);
    gles_sampler_slave_unlock(a, changed);
    Release(a);
}

// The vector forms: the border colour in the form's own reading, every
// other pname's first element to the float core (the float form) or the
// integer core.
template <typename T>
void SetVector(gles_context* context, GLuint sampler, GLenum pname, const T* param,
               gles_sampling_border (*read)(const T*))
{
    if (param == nullptr) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_INPUT_NULL);
        return;
    }
    if (pname == GL_TEXTURE_BORDER_COLOR) {
        StoreBorder(context, sampler, read(param));
    } else if constexpr (std::is_same_v<T, GLfloat>) {
        gles_sampler_parameterf(context, sampler, pname, param[0]);
    } else {
        // Just the first element is read for these pnames, so the caller's array may hold a single
        // value. The unsigned form passes through the cast unchanged for GL enums, which fit in a
        // GLint.
        gles_sampler_parameteri(context, sampler, pname, static_cast<GLint>(param[0]));
    }
}

}  // namespace

gles_sampler_slave* gles_sampler_slave_lookup(gles_context* context, uint32_t name)
{
    return Get(context, name, true);
}

// Locks the shared record and returns it, syncing the copy first if another context has changed
// the sampler. A setter thus edits current state and doesn't write over someone else's change with
// stale values. Must be paired with gles_sampler_slave_unlock.
gles_sampler* gles_sampler_slave_lock(gles_sampler_slave* copy)
{
    gles_sampler* shared = Shared(copy);
    pthread_mutex_lock(&shared->header.mutex);
    if (copy->base.version != shared->header.version) {
        gles_sampler_slave_sync(copy);
    }
    return shared;
}

// Pass changed as nonzero only after both records hold the new state, because the copy is then
// marked current without a sync. If both stood at version 4, the shared record and this copy move
// to 5, while another context's copy stays at 4 and syncs when it next compares.
void gles_sampler_slave_unlock(gles_sampler_slave* copy, int changed)
{
    gles_sampler* shared = Shared(copy);
    if (changed != 0) {
        const uint32_t version = shared->header.version + 1;
        __atomic_store_n(&shared->header.version, version, __ATOMIC_RELEASE);
        copy->base.version = version;
    }
    pthread_mutex_unlock(&shared->header.mutex);
}

// Compares versions without the mutex, so an unchanged sampler costs one atomic load. On a
// difference, the lock does the sync, and unlocking with 0 keeps the version as it is.
void gles_sampler_slave_refresh(gles_sampler_slave* copy)
{
    gles_sampler* shared = Shared(copy);
    if (copy->base.version == __atomic_load_n(&shared->header.version, __ATOMIC_ACQUIRE)) {
        return;
    }
    gles_sampler_slave_lock(copy);
    gles_sampler_slave_unlock(copy, 0);
}

// Copies the shared state and its version into the context's copy. When the copy may be stale,
// call it through gles_sampler_slave_lock, so that no other context writes the shared record
// meanwhile.
void gles_sampler_slave_sync(gles_sampler_slave* copy)
{
    const gles_sampler* shared = Shared(copy);
    gles_sampler_state& record = copy->record;
    const uint8_t skip = (shared->flags & GLES_SAMPLER_FLAG_SKIP_DECODE) != 0 ? 1 : 0;
    // Worked out before the assignments below, which would make both sides equal. It covers the
    // two words, the sRGB byte and the converted border; a difference in the other copied fields
    // alone doesn't mark the record dirty.
    const bool dirty = record.word != shared->word || record.second_word != shared->second_word ||
                       record.srgb_skip != skip ||
                       memcmp(record.border_converted, shared->border_converted, sizeof(record.border_converted)) !=
                           0;
    record.word = shared->word;
    record.second_word = shared->second_word;
    record.srgb_skip = skip;
    copy->flags = (copy->flags & ~kCopiedFlags) | (shared->flags & kCopiedFlags);
    copy->min_lod = shared->min_lod;
    copy->max_lod = shared->max_lod;
    copy->lod_bias = shared->lod_bias;
    copy->max_anisotropy = shared->max_anisotropy;
    memcpy(copy->border_raw, shared->border_raw, sizeof(copy->border_raw));
    memcpy(record.border_converted, shared->border_converted, sizeof(record.border_converted));
    memcpy(record.border_extra, shared->border_extra, sizeof(record.border_extra));
    copy->wrap_s_default = shared->wrap_s_default;
    copy->wrap_t_default = shared->wrap_t_default;
    copy->base.version = shared->header.version;
    if (dirty) {
        gles_sampler_state_mark_sampler_dirty(&record);
    }
}

// Frees the copy once its references are gone, reached through ReleaseCopy. A copy with no shared
// object skips the unlinking, as it has no record to be taken off.
void gles_sampler_slave_release(gles_sampler_slave* copy)
{
    if (copy->base.object != nullptr) {
        gles_context_object_unlink(&copy->base, &Table(copy->base.context)->mutex);
    }
    free(copy);
}

// Reserves names without creating samplers; GetLocked makes the object when a name is first used.
// The error is recorded after the table mutex is released.
void gles_gen_samplers(gles_context* context, GLsizei count, GLuint* samplers)
{
    if (!gles_name_array_given(context, count, samplers, GLES_MESSAGE_OUTPUT_NULL)) {
        return;
    }
    gles_name_table* table = Table(context);
    pthread_mutex_lock(&table->mutex);
    const int made = gles_name_table_gen(table, static_cast<uint32_t>(count), samplers);
    pthread_mutex_unlock(&table->mutex);
    if (made == 0) {
        gles_set_error(context, GLES_ERROR_OUT_OF_MEMORY, GLES_MESSAGE_CPU_MEMORY);
    }
}

void gles_delete_samplers(gles_context* context, GLsizei count, const GLuint* samplers)
{
    if (!gles_name_array_given(context, count, samplers, GLES_MESSAGE_INPUT_NULL)) {
        return;
    }
    gles_shared_names_delete(context, Table(context), &S(context).cache, count, samplers, UnbindRecord);
}

GLboolean gles_is_sampler(gles_context* context, GLuint sampler)
{
    if (sampler == 0) {
        return GL_FALSE;
    }
    // A name that was generated but never used gets its object in this lookup, so it answers
    // GL_TRUE. An unknown name answers GL_FALSE without leaving a GL error.
    gles_sampler_slave* copy = Get(context, sampler, false);
    if (copy == nullptr) {
        return GL_FALSE;
    }
    Release(copy);
    return GL_TRUE;
}

void gles_bind_sampler(gles_context* context, GLuint unit, GLuint sampler)
{
    // The first limit is the context's own number of units; the second keeps the index inside the
    // units array.
    if (unit >= context->modules.texture_units || unit >= GLES_SAMPLER_UNITS) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_TEXTURE_UNIT_RANGE);
        return;
    }
    // Binding the same sampler again at an unchanged version ends here, without a flush or a
    // lookup. If the version has moved on, the call continues so that the copy gets refreshed.
    gles_sampler_slave* bound = S(context).units[unit];
    if (bound != nullptr && sampler != 0 && bound->base.object != nullptr && bound->base.object->name == sampler &&
        bound->base.version == __atomic_load_n(&bound->base.object->version, __ATOMIC_ACQUIRE)) {
        return;
    }
    gles_draw_flush_deferred_cb(context);
    if (sampler == 0) {
        Unbind(context, unit);
        gles_texture_unit_refresh(context, unit);
        return;
    }
    gles_sampler_slave* copy = gles_sampler_slave_lookup(context, sampler);
    // An unknown name leaves the unit's previous binding in place, since nothing has been unbound
    // yet.
    if (copy == nullptr) {
        return;
    }
    gles_sampler_slave_refresh(copy);
    // The slot already owns a reference to this copy, so the one from the lookup is surplus. The
    // refresh above was all that was needed.
    if (copy == bound) {
        Release(copy);
        return;
    }
    Unbind(context, unit);
    UnitBit(copy, unit, true);
    // The lookup's reference now belongs to the slot, and Unbind gives it back later. Rebinding
    // unit 3 from sampler 5 to 7 clears bit 3 in 5's copy and sets it in 7's.
    S(context).units[unit] = copy;
    gles_texture_unit_refresh(context, unit);
}

void gles_sampler_parameteri(gles_context* context, GLuint sampler, GLenum pname, GLint param)
{
    // Level-of-detail pnames go to the float core, which sends the IntegerPname set back here. The
    // two sets must stay disjoint, or the two functions would call each other without end.
    if (pname == GL_TEXTURE_MIN_LOD || pname == GL_TEXTURE_MAX_LOD || pname == GL_TEXTURE_LOD_BIAS) {
        gles_sampler_parameterf(context, sampler, pname, static_cast<float>(param));
        return;
    }
    gles_sampler_slave* a = Get(context, sampler, true);
    if (a == nullptr) {
        return;
    }
    gles_draw_flush_deferred_cb(context);
    gles_sampler* b = gles_sampler_slave_lock(a);
    // Remembered before the setter runs, so that the comparison after the unlock tells whether
    // this call altered the filtering bits.
    const uint32_t filtering = a->flags & (GLES_SAMPLER_FLAG_LINEAR | GLES_SAMPLER_FLAG_MIPMAP);
    int changed = 0;
    if (!gles_sampling_set_integer(context, Sampling(a, b), pname, param, &changed)) {
        gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_PNAME_NOT_ACCEPTED);
    }
    // An accepted wrap also ends the clamped sampling of external textures.
    const auto u = static_cast<uint32_t>(param);
    if (pname == GL_TEXTURE_WRAP_S && AcceptedWrap(u)) {
        changed |= ClearWrapDefault(&a->wrap_s_default, &b->wrap_s_default);
    } else if (pname == GL_TEXTURE_WRAP_T && AcceptedWrap(u)) {
        changed |= ClearWrapDefault(&a->wrap_t_default, &b->wrap_t_default);
    }
    // Unlocked before any rebinding, so the shared mutex isn't held while texture slots are
    // refreshed.
    gles_sampler_slave_unlock(a, changed);
    // Which view a texture offers depends on the filtering applied to it.
    if ((a->flags & (GLES_SAMPLER_FLAG_LINEAR | GLES_SAMPLER_FLAG_MIPMAP)) != filtering) {
        gles_sampler_slave_rebind_textures(a);
    }
    Release(a);
}

void gles_sampler_parameterf(gles_context* context, GLuint sampler, GLenum pname, GLfloat param)
{
    if (IntegerPname(pname)) {
        // Truncated toward zero; a value outside the integers cannot name
        // an accepted value, so it is passed as one that is refused.
        const GLint value = param >= -2147483648.0f && param < 2147483648.0f ? static_cast<GLint>(param) : -1;
        // A NaN fails both range comparisons and arrives as -1, while 9729.7 arrives as 9729,
        // which is GL_LINEAR. The upper bound is strict because 2147483648 itself would overflow
        // the cast.
        gles_sampler_parameteri(context, sampler, pname, value);
        return;
    }
    gles_sampler_slave* a = Get(context, sampler, true);
    if (a == nullptr) {
        return;
    }
    // The name was checked first, so an unknown sampler reports its own error before a bad pname
    // does. The acceptance check gets the value by address, and what it leaves there is what is
    // stored. A value it refuses changes nothing.
    if (!gles_sampling_float_pname(pname)) {
        gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_PNAME_NOT_ACCEPTED);
    } else if (gles_sampling_float_accepted(context, pname, &param)) {
        gles_draw_flush_deferred_cb(context);
        gles_sampler* b = gles_sampler_slave_lock(a);
        const int changed = gles_sampling_set_float(context, Sampling(a, b), pname, param);
        gles_sampler_slave_unlock(a, changed);
    }
    Release(a);
}

void gles_sampler_parameteriv(gles_context* context, GLuint sampler, GLenum pname, const GLint* param)
{
    // GL reads integer border colours in this form as normalised values, whereas the Iiv and Iuiv
    // forms keep them as integers, hence the different reader.
    SetVector(context, sampler, pname, param, gles_sampling_border_scaled);
}

void gles_sampler_parameterfv(gles_context* context, GLuint sampler, GLenum pname, const GLfloat* param)
{
    // The element type of param picks the matching overload of gles_sampling_border_of, here and
    // in the two integer forms below.
    SetVector(context, sampler, pname, param, gles_sampling_border_of);
}

void gles_sampler_parameter_iiv(gles_context* context, GLuint sampler, GLenum pname, const GLint* param)
{
    SetVector(context, sampler, pname, param, gles_sampling_border_of);
}

void gles_sampler_parameter_iuiv(gles_context* context, GLuint sampler, GLenum pname, const GLuint* param)
{
    SetVector(context, sampler, pname, param, gles_sampling_border_of);
}

// Returns 1 when params was written and 0 after an error. The float query relies on this to leave
// the caller's buffer alone on failure.
int gles_sampler_parameter_query(gles_context* context, GLuint sampler, GLenum pname, GLint* params)
{
    if (params == nullptr) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_OUTPUT_NULL);
        return 0;
    }
    gles_sampler_slave* copy = Get(context, sampler, true);
    if (copy == nullptr) {
        return 0;
    }
    // Locking brings the copy up to date first.
    gles_sampler* shared = gles_sampler_slave_lock(copy);
    int answered = 1;
    if (!gles_sampling_query_integer(Sampling(copy, shared), pname, params)) {
        gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_PNAME_NOT_ACCEPTED);
        answered = 0;
    }
    gles_sampler_slave_unlock(copy, 0);
    Release(copy);
    return answered;
}

void gles_get_sampler_parameteriv(gles_context* context, GLuint sampler, GLenum pname, GLint* params)
{
    gles_sampler_parameter_query(context, sampler, pname, params);
}

void gles_get_sampler_parameterfv(gles_context* context, GLuint sampler, GLenum pname, GLfloat* params)
{
    if (params == nullptr) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_OUTPUT_NULL);
        return;
    }
    if (IntegerPname(pname)) {
        // Queried into a local integer and then converted, so the caller's float buffer never
        // holds integer bits.
        GLint value = 0;
        if (gles_sampler_parameter_query(context, sampler, pname, &value) != 0) {
            params[0] = static_cast<GLfloat>(value);
        }
        return;
    }
    gles_sampler_slave* copy = Get(context, sampler, true);
    if (copy == nullptr) {
        return;
    }
    // Read without bringing the copy up to date.
    if (!gles_sampling_query_float(Sampling(copy, Shared(copy)), pname, params)) {
        gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_PNAME_NOT_ACCEPTED);
    }
    Release(copy);
}

void gles_get_sampler_parameter_iiv(gles_context* context, GLuint sampler, GLenum pname, GLint* params)
{
    if (params == nullptr) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_OUTPUT_NULL);
        return;
    }
    // Other pnames share the ordinary integer query. The border is read here from the copy's raw
    // words, with neither lock nor sync, so another context's new border shows only after this
    // copy has next been synced.
    if (pname != GL_TEXTURE_BORDER_COLOR) {
        gles_sampler_parameter_query(context, sampler, pname, params);
        return;
    }
    gles_sampler_slave* copy = Get(context, sampler, true);
    if (copy == nullptr) {
        return;
    }
    for (uint32_t c = 0; c < 4; ++c) {
        params[c] = static_cast<GLint>(copy->border_raw[c]);
    }
    Release(copy);
}

void gles_get_sampler_parameter_iuiv(gles_context* context, GLuint sampler, GLenum pname, GLuint* params)
{
    gles_get_sampler_parameter_iiv(context, sampler, pname, reinterpret_cast<GLint*>(params));
}

// Lends the copy without adding a reference: the caller must not release it, and an unbind may end
// its life. Null means an empty or out-of-range unit.
gles_sampler_slave* gles_sampler_bound(gles_context* context, uint32_t unit)
{
    return unit < GLES_SAMPLER_UNITS ? S(context).units[unit] : nullptr;
}

uint32_t gles_sampler_binding_name(gles_context* context)
{
    // An ES 1 context has no sampler objects, so it reports 0, the same as an empty unit.
    if (context->api_version == GLES_API_ES1) {
        return 0;
    }
    const gles_sampler_slave* copy = gles_sampler_bound(context, context->textures.active_unit);
    return copy != nullptr && copy->base.object != nullptr ? copy->base.object->name : 0;
}

int gles_sampler_module_init(gles_context* context)
{
    gles_name_cache_init(&S(context).cache);
    for (gles_sampler_slave*& unit : S(context).units) {
        unit = nullptr;
    }
    return 0;
}

// The units go first, then the cache, then the context's records on the shared samplers, because
// unbinding still needs the copies and their context. Texture units aren't refreshed, unlike on
// deletion.
void gles_sampler_module_term(gles_context* context)
{
    for (uint32_t unit = 0; unit < GLES_SAMPLER_UNITS; ++unit) {
        gles_sampler_slave* copy = S(context).units[unit];
        if (copy != nullptr) {
            // Clears the copy from later units too, so the loop finds those slots null and doesn't
            // release twice.
            UnbindUnits(copy);
        }
    }
    gles_name_cache_term(&S(context).cache);
    gles_name_table* table = Table(context);
    pthread_mutex_lock(&table->mutex);
    gles_name_table_for_each(table, DetachContext, context);
    pthread_mutex_unlock(&table->mutex);
}

int gles_sampler_share_init(gles_context*, gles_share_group* group)
{
    // This initialiser reports failure as nonzero, unlike gles_name_table_gen and
    // gles_name_table_insert_cached, where 0 means failure.
    return gles_name_table_init(&group->objects[GLES_SHARE_SAMPLERS].names) != 0 ? GLES_STATUS_NO_MEMORY : 0;
}

// Releases the objects while the table can still be walked, then ends the table. No mutex is
// taken, so no context may still be using the group.
void gles_sampler_share_term(gles_share_group* group)
{
    gles_name_table* table = &group->objects[GLES_SHARE_SAMPLERS].names;
    gles_name_table_for_each(table, ReleaseShared, nullptr);
    gles_name_table_term(table);
}

// Refreshes the texture slots of the units that hold this copy, for every texture target, after
// its filtering bits changed. The caller must keep a reference throughout.
void gles_sampler_slave_rebind_textures(gles_sampler_slave* copy)
{
    gles_context* context = copy->base.context;
    for (uint32_t target = 0; target < GLES_TEXTURE_TARGETS; ++target) {
        for (uint32_t unit = 0; unit < GLES_SAMPLER_UNITS && unit < GLES_TEXTURE_UNITS_MAX; ++unit) {
            if ((copy->unit_mask[unit / 32] & (1u << (unit % 32))) == 0 || S(context).units[unit] != copy) {
                continue;
            }
            // A texture without views gets them, and its slot, at the draw.
            (void)gles_texture_slot_refresh(context, target, unit);
        }
    }
}
