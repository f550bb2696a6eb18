// Vertex array objects: records, names, binding, deletion, the module row
// and the hooks through which buffers reach the bound array.
#include "gles/cstate/objects/gles_vertex_array.h"

#include <stdlib.h>
#include <string.h>

#include "gles/cstate/objects/gles_buffer.h"
#include "gles/cstate/state/gles_context.h"
#include "gles/cstate/state/gles_error.h"
#include "gles/cstate/state/gles_fixed_hooks.h"
#include "gles/cstate/state/gles_state.h"
#include "gles/cstate/state/gles_fixed_state.h"
#include "gles/cstate/state/gles_context_records.h"

namespace {

// The vertex-array state is embedded in the context, so this reference stays good as long as the
// context does. Writes through it change the context itself.
gles_vertex_array_state& S(gles_context* context)
{
    return context->vertex_arrays;
}

bool IsEs1(const gles_context* context)
{
    return context->api_version == GLES_API_ES1;
}

// Relaxed order is enough here because the caller already reaches the array through a live
// reference. Only the drop in gles_vertex_array_release has to order memory.
void Retain(gles_vertex_array* array)
{
    __atomic_add_fetch(&array->ref_count, 1, __ATOMIC_RELAXED);
}

void ReleaseCallback(void* object, void*)
{
    gles_vertex_array_release(static_cast<gles_vertex_array*>(object));
}

// The table holds raw 32-bit words, so memcpy keeps the float's bits instead of converting it:
// 1.0f is stored as 0x3F800000, not as 1. The matching current_formats entry says how the words
// are to be read.
void SetCurrent(gles_vertex_array_state& state, uint32_t index, float x, float y, float z, float w)
{
    const float values[4] = {x, y, z, w};
    memcpy(state.current_values[index], values, sizeof(values));
}

// Re-synchronises the array's buffers with their shared records; a buffer
// whose data changed since the stream block gave it a slot makes the block
// stale.
void SyncBuffers(gles_vertex_array* array)
{
    if (array->element_buffer != nullptr) {
        gles_buffer_sync_if_stale(array->element_buffer);
    }
    for (gles_vertex_binding& binding : array->bindings) {
        if (binding.buffer == nullptr) {
            continue;
        }
        // Syncing comes before the version test, so a change that the sync picks up is seen in
        // this same pass.
        gles_buffer_sync_if_stale(binding.buffer);
        if (binding.buffer->base.version != binding.buffer_version_seen) {
            array->streams_valid = 0;
        }
    }
}

// glBindVertexArray once the name is known: switches `bound` to the array.
void Switch(gles_context* context, gles_vertex_array* array)
{
    gles_vertex_array_state& state = S(context);
    // Binding the bound array again changes neither references nor counters and causes no flush.
    if (array == state.bound) {
        return;
    }
    // Deferred draw work goes out while the old array is still the bound one; after the switch it
    // would meet the new array's state.
    gles_draw_flush_deferred_cb(context);
    gles_vertex_array* old = state.bound;
    // The context's `bound` pointer owns one reference. It is taken on the new array before the
    // old one is let go, and `old` is null only for the first bind, made by the module's init.
    Retain(array);
    state.bound = array;
    if (old != nullptr) {
        gles_vertex_array_release(old);
    }
    // A format serial that moved on since this array last saw it means its stream block may be out
    // of date, so the next draw has to rebuild it.
    if (array->format_serial_seen != state.format_serial) {
        array->streams_valid = 0;
    }
    if (IsEs1(context)) {
        // The fixed-function state keeps its own flag for the colour array, which has to follow
        // the newly bound array. Colour is attribute 3: an enabled mask of 0x0C gives 1, a mask of
        // 0x04 gives 0.
        gles_fixed_hook_set_array_flag(context, (array->enabled_mask >> GLES_ES1_COLOUR) & 1);
    }
    cstate_count_change(context, GLES_CHANGE_VERTEX_INPUT, 1);
}

gles_vertex_array* Bound(gles_context* context)
{
    return S(context).bound;
}

// Yields the address of the label pointer, so that the label callbacks can replace or read the
// string in place. The result is null for name 0 and for a name without an object, that is one
// generated but not yet bound.
char** LabelSlot(gles_context* context, uint32_t name)
{
    auto* array = name != 0 ? static_cast<gles_vertex_array*>(gles_name_table_object(&S(context).names, name))
                            : nullptr;
    return array != nullptr ? &array->label : nullptr;
}

}  // namespace

// Returns an array with one reference, owned by the caller, or null when memory runs out. Fields
// not set here rely on calloc's zeroes: no buffers, no enabled attributes, and streams_valid at 0
// so the first draw builds the streams.
gles_vertex_array* gles_vertex_array_create(gles_context* context, uint32_t name)
{
    auto* array = static_cast<gles_vertex_array*>(calloc(1, sizeof(gles_vertex_array)));
    if (array == nullptr) {
        return nullptr;
    }
    array->destroy = gles_vertex_array_destroy;
    array->ref_count = 1;
    array->name = name;
    for (uint32_t i = 0; i < GLES_VERTEX_ATTRIBS; ++i) {
        gles_vertex_binding& binding = array->bindings[i];
        // Four floats of 4 bytes make the 16-byte default stride and element size. Attribute i
        // starts on binding i, so each binding's attrib_mask has just bit i set.
        binding.stride = 16;
        binding.attrib_mask = 1u << i;
        gles_vertex_attrib& attrib = array->attribs[i];
        attrib.type = GL_FLOAT;
        attrib.component_class = 3;
        attrib.size = 4;
        attrib.element_bytes = 16;
        attrib.vertex_format = GLES_VERTEX_FORMAT_FLOAT4;
        attrib.binding = static_cast<uint8_t>(i);
        // Puts format code 19 into bits 24 to 30 and leaves stride and offset at 0, giving
        // 0x13000000.
        array->stream_block.descriptors[i].word0 = gles_attrib_field_set(0, GLES_ATTRIB_FORMAT,
                                                                         GLES_VERTEX_FORMAT_UNORM8X4);
    }
    if (IsEs1(context)) {
        array->attribs[GLES_ES1_MATRIX_INDEX].type = GL_UNSIGNED_BYTE;
        array->attribs[GLES_ES1_MATRIX_INDEX].size = 0;
        array->attribs[GLES_ES1_WEIGHT].size = 0;
        array->stream_block.slot_count = GLES_ES1_SLOT_COUNT;
    }
    array->size4_mask = 0xFFFF;
    array->instance_code = GLES_INSTANCE_CODE_NONE;
    return array;
}

// Runs when the last reference goes. Each binding owns a reference of its own, so a buffer bound
// at three bindings is released three times. The label must come from the malloc family, since it
// is freed here.
void gles_vertex_array_destroy(gles_vertex_array* array)
{
    if (array->element_buffer != nullptr) {
        gles_context_buffer_release(array->element_buffer);
    }
    for (gles_vertex_binding& binding : array->bindings) {
        if (binding.buffer != nullptr) {
            gles_context_buffer_release(binding.buffer);
        }
    }
    free(array->label);
    free(array);
}

void gles_vertex_array_release(gles_vertex_array* array)
{
    // Acquire-release order makes the other holders' writes visible to the thread that drops the
    // count to 0 and destroys the array. A null array is accepted.
    if (array != nullptr && __atomic_sub_fetch(&array->ref_count, 1, __ATOMIC_ACQ_REL) == 0) {
        array->destroy(array);
    }
}

// Only reserves names. The array object behind a name is created by gles_bind_vertex_array on its
// first bind.
void gles_gen_vertex_arrays(gles_context* context, GLsizei n, GLuint* arrays)
{
    if (!gles_name_array_given(context, n, arrays, GLES_MESSAGE_OUTPUT_NULL)) {
        return;
    }
    if (gles_name_table_gen(&S(context).names, static_cast<uint32_t>(n), arrays) == 0) {
        gles_set_error(context, GLES_ERROR_OUT_OF_MEMORY, GLES_MESSAGE_CPU_MEMORY);
    }
}

GLboolean gles_is_vertex_array(gles_context* context, GLuint array)
{
    // A name that was generated but never bound has no object yet, so it reports GL_FALSE, as does
    // 0.
    return array != 0 && gles_name_table_object(&S(context).names, array) != nullptr ? GL_TRUE : GL_FALSE;
}

void gles_bind_vertex_array(gles_context* context, GLuint name)
{
    gles_vertex_array_state& state = S(context);
    gles_vertex_array* array = state.default_array;
    if (name != 0) {
        array = static_cast<gles_vertex_array*>(gles_name_table_object(&state.names, name));
        if (array == nullptr) {
            // A name without an object is either reserved, and gets its array now, or was never
            // generated, which is an error. The binding stays as it was on each error path.
            if (gles_name_table_lookup(&state.names, name) == 0) {
                gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_OBJECT_NOT_GENERATED);
                return;
            }
            array = gles_vertex_array_create(context, name);
            if (array == nullptr) {
                gles_set_error(context, GLES_ERROR_OUT_OF_MEMORY, GLES_MESSAGE_CPU_MEMORY);
                return;
            }
            // On success the name table takes over the reference from creation. On failure that
            // reference is the only one, so the release frees the array.
            if (gles_name_table_insert(&state.names, name, array) == 0) {
                gles_vertex_array_release(array);
                gles_set_error(context, GLES_ERROR_OUT_OF_MEMORY, GLES_MESSAGE_CPU_MEMORY);
                return;
            }
        }
    }
    Switch(context, array);
    // Runs even when the array was already bound, so a repeated bind still picks up buffer data
    // changed elsewhere.
    SyncBuffers(array);
}

void gles_delete_vertex_arrays(gles_context* context, GLsizei n, const GLuint* arrays)
{
    if (!gles_name_array_given(context, n, arrays, GLES_MESSAGE_INPUT_NULL)) {
        return;
    }
    gles_vertex_array_state& state = S(context);
    for (GLsizei i = 0; i < n; ++i) {
        if (arrays[i] == 0) {
            continue;
        }
        auto* array = static_cast<gles_vertex_array*>(gles_name_table_object(&state.names, arrays[i]));
        if (array == nullptr) {
            continue;
        }
        if (array == state.bound) {
            // Falls back to the default array and drops the reference held by `bound`. The table's
            // reference keeps the array alive until the release at the end of this pass.
            Switch(context, state.default_array);
        }
        // The draw path must not keep reading a block that goes away.
        if (state.stream_block == &array->stream_block) {
            state.stream_block = nullptr;
            context->draw_state.vertex_stream_block = nullptr;
        }
        gles_name_table_delete(&state.names, arrays[i]);
        // Drops the reference the name table owned. With the bound reference already gone, this
        // normally frees the array, which is why the stream block pointers are cleared first.
        gles_vertex_array_release(array);
    }
    // The first pass skips names that have no object, so this one gives back names that were
    // generated but never bound.
    for (GLsizei i = 0; i < n; ++i) {
        if (arrays[i] != 0) {
            gles_name_table_delete(&state.names, arrays[i]);
        }
    }
}

void gles_patch_parameteri(gles_context* context, GLenum pname, GLint value)
{
    if (pname != GL_PATCH_VERTICES) {
        gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_PNAME_NOT_ACCEPTED);
        return;
    }
    // The unsigned cast lets one upper limit catch negative values too: -1 becomes 4294967295 and
    // fails the test against 32. Accepted counts are 1 to 32.
    const auto count = static_cast<uint32_t>(value);
    if (count < 1 || count > GLES_MAX_PATCH_VERTICES) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_PARAM_NOT_ACCEPTED);
        return;
    }
    // Flushed before the store, so deferred draws still go out with the old patch size.
    gles_draw_flush_deferred_cb(context);
    S(context).patch_vertices = count;
}

int gles_vertex_array_module_init(gles_context* context)
{
    gles_vertex_array_state& state = S(context);
    const int status = gles_name_table_init(&state.names);
    if (status != 0) {
        return status;
    }
    state.default_array = gles_vertex_array_create(context, 0);
    if (state.default_array == nullptr) {
        gles_name_table_term(&state.names);
        return GLES_STATUS_NO_MEMORY;
    }
    // Binding 0 takes a second reference on the default array, one for `bound` beside the one for
    // `default_array`. The term function releases both.
    gles_bind_vertex_array(context, 0);
    return 0;
}

void gles_vertex_array_module_term(gles_context* context)
{
    gles_vertex_array_state& state = S(context);
    // A null default array means that init did not complete or that term has already run, so a
    // second call does nothing.
    if (state.default_array == nullptr) {
        return;
    }
    // Drops the table's reference on each named array. A named array that is still bound outlives
    // this through its own reference, released below.
    gles_name_table_for_each(&state.names, ReleaseCallback, nullptr);
    gles_name_table_term(&state.names);
    gles_vertex_array_release(state.bound);
    gles_vertex_array_release(state.default_array);
    state.bound = nullptr;
    state.default_array = nullptr;
    state.stream_block = nullptr;
    context->draw_state.vertex_stream_block = nullptr;
}

void gles2_vertex_attrib_defaults(gles_context* context)
{
    gles_vertex_array_state& state = S(context);
    for (uint32_t i = 0; i < GLES_VERTEX_ATTRIBS; ++i) {
        SetCurrent(state, i, 0.0f, 0.0f, 0.0f, 1.0f);
        state.current_formats[i] = GLES_VERTEX_FORMAT_FLOAT4;
    }
    state.patch_vertices = 3;
    // The two corners of the default primitive bounding box, minimum then maximum, each with w =
    // 1.
    const float box[2][4] = {{-1.0f, -1.0f, -1.0f, 1.0f}, {1.0f, 1.0f, 1.0f, 1.0f}};
    memcpy(context->bounding_box, box, sizeof(box));
}

void gles1_vertex_attrib_defaults(gles_context* context)
{
    gles_vertex_array_state& state = S(context);
    for (uint32_t i = 0; i < GLES_VERTEX_ATTRIBS; ++i) {
        SetCurrent(state, i, 0.0f, 0.0f, 0.0f, 1.0f);
        state.current_formats[i] = GLES_VERTEX_FORMAT_FLOAT4;
    }
    // These three replace the general (0, 0, 0, 1) set by the loop, so they must come after it: a
    // normal along +z, a point size of 1 and opaque white.
    SetCurrent(state, GLES_ES1_NORMAL, 0.0f, 0.0f, 1.0f, 0.0f);
    SetCurrent(state, GLES_ES1_POINT_SIZE, 1.0f, 0.0f, 0.0f, 0.0f);
    SetCurrent(state, GLES_ES1_COLOUR, 1.0f, 1.0f, 1.0f, 1.0f);
}

uint32_t gles_bound_vertex_array_name(gles_context* context)
{
    const gles_vertex_array* array = Bound(context);
    return array != nullptr ? array->name : 0;
}

// Needs a bound array and an index below 16, as do the other binding queries. The record is
// returned without a new reference.
gles_context_buffer* gles_vao_binding_buffer(gles_context* context, uint32_t index)
{
    return Bound(context)->bindings[index].buffer;
}

uint64_t gles_vao_binding_offset(gles_context* context, uint32_t index)
{
    const gles_vertex_array* array = Bound(context);
    const gles_vertex_binding& binding = array->bindings[index];
    // A client pointer of the default array is never reported.
    if (array == S(context).default_array && binding.buffer == nullptr) {
        return 0;
    }
    return binding.offset;
}

uint32_t gles_vao_binding_stride(gles_context* context, uint32_t index)
{
    return Bound(context)->bindings[index].stride;
}

uint32_t gles_vao_binding_divisor(gles_context* context, uint32_t index)
{
    return Bound(context)->bindings[index].divisor;
}

// Follows each enabled attribute to the binding it uses, which need not have the same index:
// attribute 2 set to binding 5 tests bindings[5]. With no attribute enabled the answer is 1.
int gles_vao_enabled_attribs_have_buffers(gles_context* context)
{
    const gles_vertex_array* array = Bound(context);
    for (uint32_t i = 0; i < GLES_VERTEX_ATTRIBS; ++i) {
        if ((array->enabled_mask & (1u << i)) != 0 && array->bindings[array->attribs[i].binding].buffer == nullptr) {
            return 0;
        }
    }
    return 1;
}

uint32_t gles_get_patch_vertices(gles_context* context)
{
    return S(context).patch_vertices;
}

// The mask is kept per context, not per array, so it stays the same when another array is bound.
void gles_set_vertex_state_word(gles_context* context, uint32_t mask)
{
    S(context).active_attrib_mask = mask;
}

gles_context_buffer* gles_vao_element_buffer(gles_context* context)
{
    const gles_vertex_array* array = Bound(context);
    return array != nullptr ? array->element_buffer : nullptr;
}

// Takes over the caller's reference to `record`, since none is added here, and releases the one on
// the buffer it replaces. Null unbinds and also resets the index offset in the stream block.
void gles_vao_set_element_buffer(gles_context* context, gles_context_buffer* record)
{
    gles_vertex_array* array = Bound(context);
    if (array->element_buffer != nullptr) {
        gles_context_buffer_release(array->element_buffer);
    }
    array->element_buffer = record;
    if (record == nullptr) {
        array->stream_block.index_offset = 0;
    }
}

// Looks only at the bound array; other arrays find the change by the version test when they are
// next bound. One match is enough, as a single flag covers all of the array's streams.
void gles_vao_buffer_changed(gles_context* context, gles_context_buffer* record)
{
    gles_vertex_array* array = Bound(context);
    if (array == nullptr) {
        return;
    }
    for (const gles_vertex_binding& binding : array->bindings) {
        if (binding.buffer == record) {
            array->streams_valid = 0;
            return;
        }
    }
}

// Detaches the buffer from the bound array alone; other arrays keep their bindings and references.
// The element buffer is not touched.
void gles_vao_unbind_buffer(gles_context* context, gles_context_buffer* record)
{
    gles_vertex_array* array = Bound(context);
    if (array == nullptr) {
        return;
    }
    for (gles_vertex_binding& binding : array->bindings) {
        if (binding.buffer == record) {
            binding.buffer = nullptr;
            binding.offset = 0;
            array->streams_valid = 0;
            // The loop goes on after a match because each binding holds its own reference: a
            // buffer on two bindings is released twice.
            gles_context_buffer_release(record);
        }
    }
}

void gles_vertex_array_set_label(gles_context* context, GLuint name, char* label, gles_label_store_fn store)
{
    store(context, LabelSlot(context, name), label);
}

void gles_vertex_array_get_label(gles_context* context, GLuint name, GLsizei buf_size, GLsizei* length, GLchar* buf,
                                 gles_label_copy_fn copy)
{
    copy(context, LabelSlot(context, name), buf_size, length, buf);
}
