// Transform feedback objects.  They belong to one context and are used
// only by the thread it is current on: nothing here locks, but buffer
// storages and programs are shared with the group, so references are
// atomic and a buffer's written range and version change under its shared
// record's mutex.
#include "gles/cstate/objects/gles_transform_feedback.h"

#include <assert.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include "gles/base/cmem_chunk.h"
#include "gles/cobj/cobj_surface.h"
#include "gles/cpom/cpom_program.h"
#include "gles/cpom/cpom_shader.h"
#include "gles/cstate/draw/jobs/cstate_desc_arena.h"
#include "gles/cstate/draw/jobs/cstate_fcp_jobs.h"
#include "gles/cstate/draw/pso/cstate_xfb_account.h"
#include "gles/cstate/objects/gles_buffer.h"
#include "gles/cstate/state/gles_context.h"
#include "gles/cstate/draw/gles_draw.h"
#include "gles/cstate/draw/gles_draw_ops.h"
#include "gles/cstate/state/gles_error.h"
#include "gles/cstate/program/gles_program.h"
#include "gles/cstate/program/gles_program_prepare.h"
#include "umd/utils/core/bits.h"
#include "umd/utils/core/layout.h"

namespace {

// The command unit's counting job reads and writes the record in whole
// 16-byte units, 64 bytes; the slab gives each item a power-of-two slot,
// so the 8 bytes past the record are its own slot's.
constexpr uint64_t kParameterItemBytes = GLES_XFB_PARAMETERS_BYTES;
constexpr uint64_t kParameterMemoryFlags = 0x7000000080Full;
// State-change counters a change of capture bumps.
constexpr uint32_t kCaptureCounters[] = {9, 4, 6, 10};

// The overflow descriptor's entries: the parameter record, address B and
// the draw's parameter block, each with its size tag, then an empty one.
constexpr uint32_t kTagParameters = 4;
// Each tag goes with a fixed entry position in gles_xfb_pack_overflow_descriptor, so tag values
// and entry order must change together.
constexpr uint32_t kTagAddressB = 1;
constexpr uint32_t kTagDrawBlock = 2;
// An exponent, not a byte count: 8 asks for 1 << 8 = 256-byte alignment.
constexpr uint32_t kDescriptorAlignmentLog2 = 8;
// Keeps the low 48 bits of an address; the bits above are dropped before a descriptor entry is
// stored.
constexpr uint64_t kAddressMask = 0xFFFFFFFFFFFFull;

// The parameter record: four {address, size} pairs, then the draw path's
// eight bytes.
struct ParameterSlot {
    // Both fields are byte offsets into the record, not the values stored there.
    uint32_t address;
    uint32_t size;
};
// Each pair takes 12 bytes, an 8-byte address and then a 4-byte size, packed without padding. Pair
// 2 starts at 24 with its size at 32, and pair 3 ends at 48, where the draw path's eight bytes
// begin.
constexpr ParameterSlot kParameterSlots[GLES_XFB_BUFFERS] = {{0, 8}, {12, 20}, {24, 32}, {36, 44}};

// Writes one byte at a time, lowest first, so the target needs no alignment; the address at offset
// 12 is not 8-byte aligned. PutLe(out, 0x1234, 4) stores 34 12 00 00.
void PutLe(uint8_t* out, uint64_t value, uint32_t bytes)
{
    for (uint32_t i = 0; i < bytes; ++i) {
        out[i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

gles_xfb_state& State(gles_context* context)
{
    return context->xfb;
}

// Reached through the holder's destroy pointer when the last reference goes. The slab must be
// reset and terminated before the free, because it lives inside the holder.
void SlabDestroy(gles_xfb_slab* holder)
{
    cmem_handle_slab_reset(&holder->slab);
    cmem_handle_slab_term(&holder->slab);
    free(holder);
}

void SlabRelease(gles_xfb_slab* holder)
{
    // The acquire-release decrement makes writes done under other references visible to the thread
    // that destroys the holder. The pointer must not be used after this call.
    if (holder != nullptr && __atomic_sub_fetch(&holder->ref_count, 1, __ATOMIC_ACQ_REL) == 0) {
        holder->destroy(holder);
    }
}

void ObjectRetain(gles_transform_feedback* object)
{
    __atomic_add_fetch(&object->ref_count, 1, __ATOMIC_ACQ_REL);
}

// Null is accepted, which lets the bind path release the result of a failed ObjectCreate without a
// test of its own.
void ObjectRelease(gles_transform_feedback* object)
{
    if (object != nullptr && __atomic_sub_fetch(&object->ref_count, 1, __ATOMIC_ACQ_REL) == 0) {
        object->destroy(object);
    }
}

// Slots are cleared as they are released, so a second call finds nothing left to release. Slots
// that were never captured are null and are skipped.
void DropCaptured(gles_transform_feedback* object)
{
    for (cobj_surface_instance*& instance : object->captured) {
        if (instance != nullptr) {
            cobj_surface_instance_release(instance);
            instance = nullptr;
        }
    }
}

// Ends what begin took of the program side: the capture count and the
// references on the program and the pipeline.
void ReleaseProgram(gles_transform_feedback* object)
{
    // The capture count comes off first, while the object's reference still keeps the program
    // alive; after the release the program may be gone.
    gles_program_xfb_user_remove(object->program);
    gles_program_object_release(object->program);
    gles_program_pipeline_release(object->pipeline);
    object->program = nullptr;
    object->program_version = 0;
    object->pipeline = nullptr;
    object->pipeline_version = 0;
}

// Runs when the last reference goes. The bindings' buffer references are held whether or not
// capture runs, while the captured storages and the program side are held only while active is
// set, hence the separate test.
void ObjectDestroy(gles_transform_feedback* object)
{
    for (gles_xfb_binding& binding : object->bindings) {
        if (binding.buffer != nullptr) {
            gles_context_buffer_release(binding.buffer);
        }
    }
    if (object->active != 0) {
        DropCaptured(object);
        ReleaseProgram(object);
    }
    free(object->label);
    free(object);
}

gles_transform_feedback* ObjectCreate(uint32_t name)
{
    // The zeroed memory is the valid starting state: no buffers bound, not active, not paused, no
    // label. The single reference belongs to the caller, which hands it to the name table or to
    // the default slot.
    auto* object = static_cast<gles_transform_feedback*>(calloc(1, sizeof(gles_transform_feedback)));
    if (object == nullptr) {
        return nullptr;
    }
    object->destroy = ObjectDestroy;
    object->ref_count = 1;
    object->name = name;
    return object;
}

// A missing buffer and a buffer without storage both count as size 0, which begin later refuses to
// capture into.
uint64_t BufferSize(const gles_context_buffer* buffer)
{
    return buffer != nullptr && buffer->instance != nullptr ? buffer->size : 0;
}

// Does not check the index, so callers must keep it below GLES_XFB_BUFFERS. For a whole-buffer
// binding the size argument is ignored and the buffer's present size is stored instead.
void StoreBinding(gles_transform_feedback* object, gles_context_buffer* buffer, uint32_t index, uint64_t offset,
                  uint64_t size, int whole)
{
    gles_xfb_binding& binding = object->bindings[index];
    // The new buffer is retained before the old one is released. When the same buffer is bound
    // again and this slot holds its last reference, the other order would destroy it in between.
    if (buffer != nullptr) {
        gles_context_buffer_retain(buffer);
    }
    if (binding.buffer != nullptr) {
        gles_context_buffer_release(binding.buffer);
    }
    binding.buffer = buffer;
    binding.offset = offset;
    binding.size = whole != 0 ? BufferSize(buffer) : size;
    binding.whole = whole != 0 ? 1 : 0;
}

void SyncBuffers(gles_transform_feedback* object)
{
    for (gles_xfb_binding& binding : object->bindings) {
        if (binding.buffer == nullptr) {
            continue;
        }
        gles_buffer_sync_if_stale(binding.buffer);
        // Only whole-buffer bindings follow the buffer's size; a range binding keeps the size it
        // was given, and begin cuts it to what the buffer really holds.
        if (binding.whole != 0) {
            binding.size = BufferSize(binding.buffer);
        }
    }
}

void Bind(gles_context* context, gles_transform_feedback* object)
{
    gles_xfb_state& state = State(context);
    // Retaining first keeps the object alive when it is already the bound one and this reference
    // is the last.
    ObjectRetain(object);
    ObjectRelease(state.bound);
    state.bound = object;
    // While an object is not bound, gles_transform_feedback_refresh_buffer_size does not reach it,
    // so its whole-buffer sizes may be out of date and are brought up to date here.
    SyncBuffers(object);
}

// Begin, end, pause and resume all finish with this call, after their state is in place.
void CountCaptureChange(gles_context* context)
{
    for (uint32_t counter : kCaptureCounters) {
        cstate_count_change(context, counter, 1);
    }
}

// The stream the draws count into while capture runs, in the context's
// draw-state block and in the draw path's state once it exists (a draw
// path made later takes it from the block).
void SetCurrentStream(gles_context* context, cstate_xfb_streams* stream)
{
    // A null stream means no capture is running; end and pause set it. Otherwise the pointer leads
    // into the bound object itself, so it must be cleared before that object can be freed.
    context->draw_state.xfb_current_stream = stream;
    if (context->draw_path != nullptr) {
        context->draw_path->state.xfb_streams = stream;
    }
}

// The context's parameter record, taken from its slab at the first begin.
uint8_t* Parameters(gles_context* context)
{
    gles_xfb_state& state = State(context);
    // The record is allocated once and kept until the module is terminated; later captures write
    // over the same record. On failure entry is expected to stay null, so the next begin tries
    // again.
    if (state.parameters.entry == nullptr) {
        const int status = cmem_handle_slab_alloc(&state.parameter_slab->slab, &state.parameters);
        if (status != 0) {
            gles_set_internal_error(context, status);
            return nullptr;
        }
        // The address goes both to the draw-state block and to a draw path that already exists, in
        // the same way as the current stream.
        context->draw_state.xfb_parameters_address = state.parameters.address;
        if (context->draw_path != nullptr) {
            context->draw_path->state.xfb_state_block = state.parameters.address;
        }
    }
    // The same address serves as the CPU pointer for writing and as the value handed to the draw
    // path.
    return reinterpret_cast<uint8_t*>(state.parameters.address);
}

// Begin, for one capture buffer: false after dropping what the
// earlier buffers took when this one cannot be captured.
bool CaptureBuffer(gles_context* context, gles_transform_feedback* object, uint32_t j)
{
    gles_xfb_binding& binding = object->bindings[j];
    gles_context_buffer* buffer = binding.buffer;
    if (buffer == nullptr || binding.size == 0 || buffer->instance == nullptr) {
        // A bound buffer that never got storage cannot be captured into.
        gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_XFB_BINDING_NO_BUFFER);
        return false;
    }
    auto* shared = reinterpret_cast<gles_buffer*>(buffer->base.object);
    // Read before the storage is moved and compared again under the mutex below. If the version
    // has changed in between, the written range and the version are left as they are.
    const uint32_t version = __atomic_load_n(&shared->header.version, __ATOMIC_ACQUIRE);
    // The move gives 1 once the buffer sits in GPU-writable memory; both
    // steps record their own error where they have one, and a failure
    // that recorded none still ends the begin as out of memory (only the
    // first error of the context is kept).
    if (gles_buffer_move_to_new_memory(buffer) == 0 || gles_buffer_reacquire_storage(buffer) != 0 ||
        buffer->instance == nullptr) {
        gles_set_internal_error(context, GLES_STATUS_NO_MEMORY);
        return false;
    }
    const uint64_t size = BufferSize(buffer);
    // The bytes that can be written are the smaller of the bound range and what remains after the
    // offset. With a 1000-byte buffer, offset 900 and range 256, that is 100. An offset at or past
    // the end gives 0, and testing it first keeps the unsigned subtraction from wrapping.
    const uint32_t usable = binding.offset >= size
                                ? 0u
                                : static_cast<uint32_t>(binding.size < size - binding.offset ? binding.size
                                                                                             : size - binding.offset);
    pthread_mutex_lock(&shared->header.mutex);
    if (shared->header.version == version) {
        shared->written_offset = binding.offset;
        shared->written_size = usable;
        // The old version must be saved before the bump, otherwise the record would name the
        // version this write creates.
        shared->version_before_write = shared->header.version;
        gles_buffer_bump_version(shared);
    }
    pthread_mutex_unlock(&shared->header.mutex);
    // Capture holds its own reference on the storage, apart from the binding's reference on the
    // buffer. The storage being written therefore stays alive even if the buffer is unbound during
    // the capture.
    cobj_surface_instance_retain(buffer->instance);
    object->captured[j] = buffer->instance;
    // The stream gets the address of the first byte to write, so the binding offset is already
    // included. For a buffer at 0x10000 and offset 0x40 it is 0x10040.
    cstate_xfb_set_buffer(&object->stream, j, binding.offset + gles_context_buffer_address(buffer), usable);
    return true;
}

// Begin steps 3 to 5 and the resume checks share the capturing stage.
bool CaptureStage(gles_context* context, gles_xfb_capture* capture)
{
    // The capture is filled in before the check, so on true the caller can compare its program and
    // pipeline at once.
    gles_xfb_capture_program(context, capture);
    if (capture->has_vertex_stage == 0) {
        gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_XFB_NO_VERTEX_SHADER);
        return false;
    }
    return true;
}

// Called for each record while the name table is torn down, to drop the table's reference. Module
// teardown has already ended the captures of the bound and default objects, so an active one here
// was paused and then left for another object.
void ReleaseNamed(void* object, void*)
{
    auto* feedback = static_cast<gles_transform_feedback*>(object);
    if (feedback != nullptr && feedback->active != 0) {
        DropCaptured(feedback);
        ReleaseProgram(feedback);
        // Clearing active keeps ObjectDestroy from releasing the captured storages and the program
        // a second time.
        feedback->active = 0;
    }
    ObjectRelease(feedback);
}

// Undoes both halves of begin: what the object holds and what the context publishes to draws. The
// buffer bindings themselves stay, so a new begin can capture into the same buffers; only their
// valid mark is dropped.
void EndCapture(gles_context* context, gles_transform_feedback* object)
{
    DropCaptured(object);
    object->bindings_valid = 0;
    ReleaseProgram(object);
    cstate_xfb_counters_reset(&object->stream);
    // The draws must lose the stream before the object can be released, since the stream is part
    // of the object.
    SetCurrentStream(context, nullptr);
    context->draw_state.xfb_began = 0;
    object->paused = 0;
    object->active = 0;
    object->primitive_mode = 0;
    context->draw_state.flags &= ~GLES_DRAW_FLAG_XFB;
    CountCaptureChange(context);
}

}  // namespace

void gles_xfb_capture_program(gles_context* context, gles_xfb_capture* out)
{
    *out = {};
    gles_program_view view;
    gles_current_program_view(context, &view);
    // The output was cleared first, so returning here leaves has_vertex_stage at 0, which the
    // callers turn into the missing vertex shader error.
    if (view.has_vertex == 0) {
        return;
    }
    out->has_vertex_stage = 1;
    struct Stage {
        void* state;
        uint32_t slot;
    };
    // Listed from the last vertex-processing stage back to the first, because capture takes the
    // output of the last stage present. With vertex and geometry shaders, geometry is chosen; with
    // a vertex shader alone, the search runs to the final entry.
    const Stage order[] = {{view.geometry, CPOM_STAGE_GEOMETRY},
                           {view.tess_evaluation, CPOM_STAGE_TESS_EVAL},
                           {view.tess_control, CPOM_STAGE_TESS_CONTROL},
                           {view.vertex, CPOM_STAGE_VERTEX}};
    const Stage* capturing = nullptr;
    for (const Stage& stage : order) {
        if (stage.state != nullptr) {
            capturing = &stage;
            break;
        }
    }
    gles_program_context_state& programs = context->programs;
    gles_program_object* program = nullptr;
    // A current program object wins over a bound pipeline. For a pipeline, the program is the one
    // in the capturing stage's slot, and the pipeline's generation is noted too, so that resume
    // can detect a change in either.
    if (view.program_object_flag == 1) {
        program = programs.current.program;
    } else if (programs.bound_pipeline != nullptr) {
        gles_program_pipeline* pipeline = programs.bound_pipeline;
        out->pipeline = pipeline;
        out->pipeline_version = pipeline->generation;
        program = pipeline->slots[capturing->slot].program;
    }
    out->program = program;
    // The generation lets resume tell a relinked program from the one capture began with, although
    // the pointer is the same.
    out->program_version = program != nullptr ? program->generation : 0;
    const auto* state = static_cast<const gles_linked_state*>(capturing->state);
    // A program without linked state reports no varyings, and begin then refuses to start.
    out->varying_count = state->linked != nullptr ? state->linked->symbols.xfb.count : 0;
    out->buffer_count = gles_program_xfb_buffer_count(state);
}

void gles_xfb_write_parameters(uint8_t* out, const cstate_xfb_streams* stream, uint32_t buffer_count)
{
    // Clearing the whole record also zeroes the pairs at and above buffer_count and the draw
    // path's eight bytes, so nothing from an earlier capture is left.
    memset(out, 0, GLES_XFB_PARAMETERS_BYTES);
    for (uint32_t j = 0; j < GLES_XFB_BUFFERS && j < buffer_count; ++j) {
        // For buffer 1 the address fills bytes 12 to 19 and the size bytes 20 to 23.
        PutLe(out + kParameterSlots[j].address, stream->buffers[j].address, 8);
        PutLe(out + kParameterSlots[j].size, stream->buffers[j].size & 0xFFFFFFFFull, 4);
    }
}

void gles_xfb_pack_overflow_descriptor(uint8_t* out, uint64_t parameters, uint64_t address_b, uint64_t draw_block)
{
    // Only three entries are stored below; the clearing is what makes the fourth one empty.
    memset(out, 0, GLES_XFB_OVERFLOW_DESCRIPTOR_BYTES);
    cstate_store_fcp_csharp(out, parameters & kAddressMask, 0, kTagParameters);
    cstate_store_fcp_csharp(out + CSTATE_FCP_CSHARP_BYTES, address_b & kAddressMask, 0, kTagAddressB);
    cstate_store_fcp_csharp(out + 2 * CSTATE_FCP_CSHARP_BYTES, draw_block & kAddressMask, 0, kTagDrawBlock);
}

// Returns 0 on success and 1 when no descriptor memory could be carved, in which case the output
// record is left untouched. The descriptor lives in the frame memory and is not freed here.
int gles_xfb_write_overflow_descriptor(cstate_draw_state* state, cmem_chunk_list* frame_memory, uint64_t draw_block,
                                       uint64_t address_b, gles_xfb_overflow_record* out)
{
    auto* descriptor = static_cast<uint8_t*>(
        cstate_desc_carve(frame_memory, GLES_XFB_OVERFLOW_DESCRIPTOR_BYTES, kDescriptorAlignmentLog2));
    if (descriptor == nullptr) {
        return 1;
    }
    // Set by the first begin that gets a parameter record, or taken over from the draw-state
    // block; it is 0 again after module teardown.
    const uint64_t parameters = state->xfb_state_block;
    gles_xfb_pack_overflow_descriptor(descriptor, parameters, address_b, draw_block);
    *out = {reinterpret_cast<uintptr_t>(descriptor), parameters, 0, CSTATE_FCP_XFB_COUNTING};
    return 0;
}

// Expects one of the three capture modes, not a draw mode. Points fall to the default, and so
// would a strip or fan mode, which capture never records as such.
uint32_t gles_xfb_vertices_per_primitive(uint32_t mode)
{
    switch (mode) {
    case GL_LINES:
        return 2;
    case GL_TRIANGLES:
        return 3;
    default:
        return 1;
    }
}

// Returns 0 or the failing step's status. Each failure undoes the earlier steps in reverse order,
// and ready is set only at the very end, so terminating after a failed init does nothing.
int gles_xfb_module_init(gles_context* context)
{
    gles_xfb_state& state = State(context);
    memset(&state, 0, sizeof(state));
    int status = gles_name_table_init(&state.names);
    if (status != 0) {
        return status;
    }
    auto* holder = static_cast<gles_xfb_slab*>(calloc(1, sizeof(gles_xfb_slab)));
    if (holder == nullptr) {
        gles_name_table_term(&state.names);
        return GLES_STATUS_NO_MEMORY;
    }
    status = cmem_handle_slab_init(&holder->slab, context->driver_context, kParameterItemBytes, kParameterMemoryFlags);
    if (status != 0) {
        free(holder);
        gles_name_table_term(&state.names);
        return status;
    }
    // The default object has name 0 and is never put in the name table, so no delete by name can
    // reach it.
    gles_transform_feedback* object = ObjectCreate(0);
    if (object == nullptr) {
        cmem_handle_slab_term(&holder->slab);
        free(holder);
        gles_name_table_term(&state.names);
        return GLES_STATUS_NO_MEMORY;
    }
    // Two references are needed, one for default_object and one for bound; teardown releases each
    // of them separately.
    ObjectRetain(object);
    state.default_object = object;
    state.bound = object;
    holder->destroy = SlabDestroy;
    holder->ref_count = 1;
    state.parameter_slab = holder;
    state.ready = 1;
    return 0;
}

void gles_xfb_module_term(gles_context* context)
{
    gles_xfb_state& state = State(context);
    if (state.ready == 0) {
        return;
    }
    // The default object may hold a paused capture while another object is bound, so it is checked
    // on its own. Captures are ended before any reference is dropped, since EndCapture still uses
    // the object.
    if (state.default_object->active != 0) {
        EndCapture(context, state.default_object);
    }
    if (state.bound != state.default_object && state.bound->active != 0) {
        EndCapture(context, state.bound);
    }
    ObjectRelease(state.bound);
    state.bound = nullptr;
    ObjectRelease(state.default_object);
    state.default_object = nullptr;
    // The record goes back before the slab holder is released, because that release may destroy
    // the slab.
    if (state.parameters.entry != nullptr) {
        cmem_handle_slab_free(&state.parameters);
    }
    context->draw_state.xfb_parameters_address = 0;
    if (context->draw_path != nullptr) {
        context->draw_path->state.xfb_state_block = 0;
    }
    SlabRelease(state.parameter_slab);
    state.parameter_slab = nullptr;
    // Runs after bound was released and cleared, so the table normally holds the last reference of
    // each named object here.
    gles_name_table_for_each(&state.names, ReleaseNamed, nullptr);
    gles_name_table_term(&state.names);
    state.ready = 0;
}

// The pointer is borrowed: no reference is added, so a caller that keeps it past the next bind
// must retain it.
gles_transform_feedback* gles_get_transform_feedback(gles_context* context)
{
    return State(context).bound;
}

uint32_t gles_transform_feedback_binding_name(gles_context* context)
{
    const gles_transform_feedback* bound = State(context).bound;
    return bound != nullptr ? bound->name : 0;
}

// Stays 1 while capture is paused. A caller that asks whether draws are captured right now must
// also check gles_transform_feedback_is_paused.
int gles_transform_feedback_is_active(gles_context* context)
{
    const gles_transform_feedback* bound = State(context).bound;
    return bound != nullptr && bound->active != 0 ? 1 : 0;
}

int gles_transform_feedback_is_paused(gles_context* context)
{
    const gles_transform_feedback* bound = State(context).bound;
    return bound != nullptr && bound->paused != 0 ? 1 : 0;
}

void gles_transform_feedback_set_binding(gles_context* context, gles_context_buffer* buffer, uint32_t index,
                                         uint64_t offset, uint64_t size, int whole)
{
    gles_transform_feedback* bound = State(context).bound;
    // An index out of range is ignored without a GL error, so reporting it is left to the caller.
    if (bound == nullptr || index >= GLES_XFB_BUFFERS) {
        return;
    }
    StoreBinding(bound, buffer, index, offset, size, whole);
    bound->bindings_valid = 1;
}

void gles_transform_feedback_unbind_buffer(gles_context* context, gles_context_buffer* buffer)
{
    gles_transform_feedback* bound = State(context).bound;
    if (bound == nullptr || buffer == nullptr) {
        return;
    }
    // Only the bound object is searched; other objects keep their reference. A buffer bound at
    // several indexes holds one reference for each, and each is released in turn.
    for (gles_xfb_binding& binding : bound->bindings) {
        if (binding.buffer == buffer) {
            gles_context_buffer_release(binding.buffer);
            binding = {};
        }
    }
    // The mark is dropped even when no slot matched; the next set_binding or a successful begin
    // sets it again.
    bound->bindings_valid = 0;
}

void gles_transform_feedback_refresh_buffer_size(gles_context* context, gles_context_buffer* buffer)
{
    gles_transform_feedback* bound = State(context).bound;
    if (bound == nullptr) {
        return;
    }
    for (gles_xfb_binding& binding : bound->bindings) {
        // The buffer's new size matters only to whole-buffer bindings. Objects that are not bound
        // catch up in Bind.
        if (binding.buffer == buffer && binding.whole != 0) {
            binding.size = BufferSize(buffer);
        }
    }
}

gles_context_buffer* gles_xfb_binding_buffer(gles_context* context, uint32_t index)
{
    const gles_transform_feedback* bound = State(context).bound;
    return bound != nullptr && index < GLES_XFB_BUFFERS ? bound->bindings[index].buffer : nullptr;
}

uint64_t gles_xfb_binding_offset(gles_context* context, uint32_t index)
{
    const gles_transform_feedback* bound = State(context).bound;
    return bound != nullptr && index < GLES_XFB_BUFFERS ? bound->bindings[index].offset : 0;
}

uint64_t gles_xfb_binding_size(gles_context* context, uint32_t index)
{
    const gles_transform_feedback* bound = State(context).bound;
    // A whole-buffer binding reports 0, as GL does for glBindBufferBase, although the slot itself
    // holds the buffer's present size.
    if (bound == nullptr || index >= GLES_XFB_BUFFERS || bound->bindings[index].whole != 0) {
        return 0;
    }
    return bound->bindings[index].size;
}

int gles_transform_feedback_bindings_valid(gles_context* context)
{
    const gles_transform_feedback* bound = State(context).bound;
    return bound != nullptr && bound->bindings_valid != 0 ? 1 : 0;
}

// Returns 1 when the draw may go on and 0 after recording an error. Strips, loops and fans are
// accepted because they break down into the lines or triangles being captured; a line strip passes
// under GL_LINES but fails under GL_TRIANGLES.
int gles_transform_feedback_check_draw(gles_context* context, uint32_t mode, uint64_t vertices)
{
    gles_transform_feedback* bound = State(context).bound;
    bool compatible = false;
    switch (bound->primitive_mode) {
    case GL_POINTS:
        compatible = mode == GL_POINTS;
        break;
    case GL_LINES:
        compatible = mode == GL_LINES || mode == GL_LINE_LOOP || mode == GL_LINE_STRIP;
        break;
    case GL_TRIANGLES:
        compatible = mode == GL_TRIANGLES || mode == GL_TRIANGLE_STRIP || mode == GL_TRIANGLE_FAN;
        break;
    default:
        break;
    }
    if (!compatible) {
        gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_XFB_MODE_MISMATCH);
        return 0;
    }
    // The draw path counts and checks space by what the draw's capture
    // stage writes.
    gles_draw_path* path = context->draw_path;
    if (path != nullptr) {
        // Must come before the room test below, which reads the layout this call refreshes.
        cstate_xfb_take_layout(&path->state);
    }
    // A draw of no vertices writes nothing, so it cannot run out of space.
    if (vertices != 0) {
        bool room = true;
        for (uint32_t j = 0; j < GLES_XFB_BUFFERS; ++j) {
            // A storage that was captured but has no address in the stream cannot take any output,
            // so the draw is refused before the draw path is asked.
            if (bound->captured[j] != nullptr && bound->stream.buffers[j].address == 0) {
                room = false;
            }
        }
        // The draw path's own test also marks a draw that may overflow a
        // buffer, so that its counting goes to the command unit.
        if (room && path != nullptr) {
            // Holds at the 32-bit maximum instead of wrapping. A count of 0x100000001 would
            // otherwise become 1 and seem to fit.
            const uint32_t total = vertices > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(vertices);
            room = cstate_xfb_has_room(&path->state, path->state.xfb_layout, total) != 0;
        }
        if (!room) {
            gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_XFB_NO_SPACE);
            return 0;
        }
    }
    if (path != nullptr) {
        // The capture variants of the stages are chosen again when capture
        // starts, as they are when it stops.
        if (path->state.xfb_was_active == 0) {
            // The flag makes the variants dirty only on the first captured draw, not on each one
            // after it.
            path->state.xfb_was_active = 1;
            path->state.variants_dirty = 1;
        }
        path->state.xfb_primitive_code = bound->primitive_mode;
    }
    return 1;
}

int gles_transform_feedback_push_resources(gles_context* context, gles_draw_call* call)
{
    gles_transform_feedback* bound = State(context).bound;
    for (uint32_t j = 0; j < GLES_XFB_BUFFERS; ++j) {
        gles_context_buffer* buffer = bound->bindings[j].buffer;
        if (bound->captured[j] != nullptr && buffer != nullptr) {
            // Lists the storage taken at begin, which is the one the stream's address points into,
            // together with the buffer's tracker, as written by this draw.
            gles_draw_resource_list_push(call, 1, GLES_DRAW_LIST_WRITES, bound->captured[j], &buffer->tracker);
        }
    }
    return 1;
}

void gles_transform_feedback_begin(gles_context* context, GLenum primitive_mode, const gles_xfb_capture* capture)
{
    gles_transform_feedback* object = State(context).bound;
    // This check must stay first: the GL entry point leaves the capture empty for an active
    // object, and the tests below would then report a missing vertex shader instead.
    if (object->active != 0) {
        gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_XFB_ALREADY_ACTIVE);
        return;
    }
    // Draws put off until now belong to the state before the capture, so they are flushed before
    // any of it changes.
    gles_draw_flush_deferred_cb(context);
    if (capture->has_vertex_stage == 0) {
        gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_XFB_NO_VERTEX_SHADER);
        return;
    }
    if (capture->varying_count == 0) {
        gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_XFB_NO_ATTRIB);
        return;
    }
    // Keeps the loop inside the bindings, captured and stream arrays.
    const uint32_t count = capture->buffer_count < GLES_XFB_BUFFERS ? capture->buffer_count : GLES_XFB_BUFFERS;
    cstate_xfb_streams_init(&object->stream);
    for (uint32_t j = 0; j < count; ++j) {
        if (!CaptureBuffer(context, object, j)) {
            // A buffer that fails takes no storage reference, so this releases just those of the
            // lower indexes. If buffer 2 fails, buffers 0 and 1 are dropped. The object stays
            // inactive with an empty stream.
            DropCaptured(object);
            cstate_xfb_streams_init(&object->stream);
            return;
        }
    }
    object->bindings_valid = 1;
    object->program = capture->program;
    object->program_version = capture->program_version;
    // The object takes its own references, which last until ReleaseProgram, so the program and
    // pipeline can be unbound or deleted during a paused capture.
    if (object->program != nullptr) {
        gles_object_retain(&object->program->header);
    }
    object->pipeline = capture->pipeline;
    object->pipeline_version = capture->pipeline_version;
    if (object->pipeline != nullptr) {
        gles_program_pipeline_retain(object->pipeline);
    }
    // While it counts, no context can relink the program under the capture.
    gles_program_xfb_user_add(object->program);
    cstate_xfb_counters_reset(&object->stream);
    // A capture that had to be counted on the GPU keeps that path to its
    // end, since only the GPU then knows what it wrote; a new capture
    // starts with nothing written on either side and is counted on the CPU
    // again until one of its own draws needs the GPU.
    if (context->draw_path != nullptr) {
        context->draw_path->state.xfb_slow_path = 0;
    }
    SetCurrentStream(context, &object->stream);
    uint8_t* parameters = Parameters(context);
    if (parameters != nullptr) {
        gles_xfb_write_parameters(parameters, &object->stream, count);
        // The record was written by the CPU and must leave its cache before the command unit reads
        // it.
        cmem_handle_cache_clean(&State(context).parameters, parameters, GLES_XFB_PARAMETERS_BYTES);
        object->parameters = parameters;
    }
    context->draw_state.xfb_began = 1;
    // Set only once the storages and the program references are held, because active is what makes
    // teardown release them.
    object->active = 1;
    object->primitive_mode = primitive_mode;
    context->draw_state.flags |= GLES_DRAW_FLAG_XFB;
    CountCaptureChange(context);
}

// GL commands.
void gles_gen_transform_feedbacks(gles_context* context, GLsizei n, GLuint* ids)
{
    if (!gles_name_array_given(context, n, ids, GLES_MESSAGE_OUTPUT_NULL)) {
        return;
    }
    if (n > 0 && gles_name_table_gen(&State(context).names, static_cast<uint32_t>(n), ids) == 0) {
        gles_set_error(context, GLES_ERROR_OUT_OF_MEMORY, GLES_MESSAGE_CPU_MEMORY);
    }
}

void gles_delete_transform_feedbacks(gles_context* context, GLsizei n, const GLuint* ids)
{
    if (!gles_name_array_given(context, n, ids, GLES_MESSAGE_INPUT_NULL)) {
        return;
    }
    gles_xfb_state& state = State(context);
    // The whole list is checked before anything is deleted, so one active object leaves all the
    // names as they were. A paused capture counts as active too.
    for (GLsizei i = 0; i < n; ++i) {
        auto* object = ids[i] != 0 ? static_cast<gles_transform_feedback*>(gles_name_table_object(&state.names, ids[i]))
                                   : nullptr;
        if (object != nullptr && object->active != 0) {
            gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_XFB_DELETE_ACTIVE);
            return;
        }
    }
    for (GLsizei i = 0; i < n; ++i) {
        if (ids[i] == 0) {
            continue;
        }
        auto* object = static_cast<gles_transform_feedback*>(gles_name_table_object(&state.names, ids[i]));
        if (object != nullptr) {
            // Binding the default object drops the bound slot's reference; the release after it
            // drops the name table's. Without the rebind, the context would go on using an object
            // whose name is gone.
            if (object == state.bound) {
                Bind(context, state.default_object);
            }
            ObjectRelease(object);
        }
        // Also frees a name that was generated but never bound and so has no record.
        gles_name_table_delete(&state.names, ids[i]);
    }
}

// A name counts as a transform feedback object only after its first bind, so one fresh from gen
// gives GL_FALSE.
GLboolean gles_is_transform_feedback(gles_context* context, GLuint id)
{
    return id != 0 && gles_name_table_object(&State(context).names, id) != nullptr ? GL_TRUE : GL_FALSE;
}

namespace {

// A generated name that was never bound has no record and so no label.
char** LabelSlot(gles_context* context, GLuint name)
{
    auto* object = name != 0 ? static_cast<gles_transform_feedback*>(gles_name_table_object(&State(context).names, name))
                             : nullptr;
    return object != nullptr ? &object->label : nullptr;
}

}  // namespace

void gles_transform_feedback_set_label(gles_context* context, GLuint name, char* label, gles_label_store_fn store)
{
    // The slot is null for name 0 and for names never bound, so the store function must accept
    // null; the copy function below has the same duty.
    store(context, LabelSlot(context, name), label);
}

void gles_transform_feedback_get_label(gles_context* context, GLuint name, GLsizei buf_size, GLsizei* length,
                                       GLchar* buf, gles_label_copy_fn copy)
{
    copy(context, LabelSlot(context, name), buf_size, length, buf);
}

void gles_bind_transform_feedback(gles_context* context, GLenum target, GLuint id)
{
    gles_xfb_state& state = State(context);
    if (target != GL_TRANSFORM_FEEDBACK) {
        gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_XFB_TARGET);
        return;
    }
    // A paused capture may be left: its object keeps its storages, program and counters until it
    // is bound again and resumed.
    if (state.bound->active != 0 && state.bound->paused == 0) {
        gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_XFB_BIND_ACTIVE);
        return;
    }
    gles_transform_feedback* object = state.default_object;
    if (id != 0) {
        object = static_cast<gles_transform_feedback*>(gles_name_table_object(&state.names, id));
        if (object == nullptr) {
            // Having no record is normal for a generated name, which gets one here; a name that
            // was never generated is an error.
            if (gles_name_table_lookup(&state.names, id) == 0) {
                gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_NAME_NOT_GENERATED);
                return;
            }
            // The reference from ObjectCreate becomes the name table's, and Bind adds the
            // context's own.
            object = ObjectCreate(id);
            if (object == nullptr || gles_name_table_insert(&state.names, id, object) == 0) {
                // The table did not take the object, so this drops its only reference and frees
                // it; it is null when the creation itself failed.
                ObjectRelease(object);
                gles_set_error(context, GLES_ERROR_OUT_OF_MEMORY, GLES_MESSAGE_CPU_MEMORY);
                return;
            }
        }
    }
    Bind(context, object);
}

void gles_begin_transform_feedback(gles_context* context, GLenum primitiveMode)
{
    if (primitiveMode != GL_POINTS && primitiveMode != GL_LINES && primitiveMode != GL_TRIANGLES) {
        gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_INVALID_PRIMITIVE_MODE);
        return;
    }
    gles_xfb_capture capture{};
    // For an active object the lookup is skipped, since begin refuses it before it reads the
    // capture.
    if (State(context).bound->active == 0) {
        gles_xfb_capture_program(context, &capture);
    }
    gles_transform_feedback_begin(context, primitiveMode, &capture);
}

void gles_end_transform_feedback(gles_context* context)
{
    gles_transform_feedback* object = State(context).bound;
    // A paused capture is still active, so it can be ended without being resumed first.
    if (object->active == 0) {
        gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_XFB_ALREADY_INACTIVE);
        return;
    }
    gles_draw_flush_deferred_cb(context);
    EndCapture(context, object);
}

void gles_pause_transform_feedback(gles_context* context)
{
    gles_transform_feedback* object = State(context).bound;
    if (object->active == 0 || object->paused != 0) {
        gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_XFB_NOT_ACTIVE_OR_PAUSED);
        return;
    }
    gles_draw_flush_deferred_cb(context);
    // Pausing only hides the stream and the flag from draws. The counters, storages and program
    // references stay, so resume goes on writing where the capture stopped.
    SetCurrentStream(context, nullptr);
    object->paused = 1;
    context->draw_state.flags &= ~GLES_DRAW_FLAG_XFB;
    CountCaptureChange(context);
}

void gles_resume_transform_feedback(gles_context* context)
{
    gles_transform_feedback* object = State(context).bound;
    if (object->active == 0 || object->paused == 0) {
        gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_XFB_NOT_PAUSED);
        return;
    }
    gles_draw_flush_deferred_cb(context);
    gles_xfb_capture capture{};
    if (!CaptureStage(context, &capture)) {
        return;
    }
    // The pointer catches a different program, and the generation catches the same program linked
    // again.
    if (capture.program != object->program || capture.program_version != object->program_version) {
        gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_XFB_PROGRAM_CHANGED);
        return;
    }
    // With no pipeline on either side the pointers match as null, and the version is not compared.
    if (capture.pipeline != object->pipeline ||
        (capture.pipeline != nullptr && capture.pipeline_version != object->pipeline_version)) {
        gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_XFB_PIPELINE_CHANGED);
        return;
    }
    // The counters are not reset here, unlike in begin, so new output follows what was captured
    // before the pause.
    SetCurrentStream(context, &object->stream);
    object->paused = 0;
    context->draw_state.flags |= GLES_DRAW_FLAG_XFB;
    CountCaptureChange(context);
}
