// Draw-time vertex streams: the stream block of the bound array (attribute
// descriptors and buffer slots), the instance stride of instanced fetching,
// the buffers a draw registers, the per-frame upload of the current values
// and the snapshots of vertex buffers that transform feedback writes.
#include <string.h>

#include "gles/base/gles_status.h"
#include "gles/cframe/cframe_frame.h"
#include "gles/cobj/cobj_surface.h"
#include "gles/cstate/draw/gles_draw.h"
#include "gles/cstate/objects/gles_buffer.h"
#include "gles/cstate/objects/gles_vertex_array.h"
#include "gles/cstate/state/gles_context.h"
#include "gles/cstate/state/gles_context_records.h"
#include "gles/cstate/state/gles_error.h"
#include "umd/utils/secure/securec.h"

namespace {

// The kinds of use RegisterBuffers reports for a buffer. The third is reported only when the draw
// sets wants_kind3.
constexpr uint32_t kKindRead = 1;
constexpr uint32_t kKindVertex = 2;
constexpr uint32_t kKindBinning = 3;
// Internal status of a failed snapshot copy: "execution failed".
constexpr uint32_t kCurrentValuesAlignment = 16;

bool IsEs1(const gles_context* context)
{
    return context->api_version == GLES_API_ES1;
}

// How far each buffer instance's attributes reach into an element during
// one build: the largest effective offset of the active enabled attributes
// that read it.
struct InstanceReach {
    const cobj_surface_instance* instance[GLES_VERTEX_ATTRIBS];
    uint32_t reach[GLES_VERTEX_ATTRIBS];
    uint32_t count;

    // Keeps the largest offset per instance: attributes at 0 and 12 of one buffer leave a reach of
    // 12. The build calls it at most once per attribute, so the arrays cannot overflow; count must
    // start at zero.
    void Raise(const cobj_surface_instance* which, uint32_t offset)
    {
        for (uint32_t i = 0; i < count; ++i) {
            if (instance[i] == which) {
                reach[i] = offset > reach[i] ? offset : reach[i];
                return;
            }
        }
        instance[count] = which;
        reach[count] = offset;
        ++count;
    }
    // An instance that was never raised has reach 0.
    uint32_t Of(const cobj_surface_instance* which) const
    {
        for (uint32_t i = 0; i < count; ++i) {
            if (instance[i] == which) {
                return reach[i];
            }
        }
        return 0;
    }
};

// A slot made in this build that bindings of the same instance, stride
// and divisor may share.
struct SharedSlot {
    const cobj_surface_instance* instance;
    uint32_t stride;
    uint32_t divisor;
    uint32_t slot;
};

// Writes the slot number of a descriptor, which gles_vao_set_descriptor leaves alone. The change
// is counted only when the number differs, so a rebuild that ends in the same slots adds nothing
// here.
void SetSlot(gles_vertex_array* array, uint32_t attrib, uint32_t slot, gles_context* context)
{
    gles_attrib_descriptor& d = array->stream_block.descriptors[attrib];
    if (d.slot != slot) {
        d.slot = static_cast<uint8_t>(slot);
        cstate_count_change(context, GLES_CHANGE_VERTEX_INPUT, 1);
    }
}

// The slot through which attributes without a usable array read the current values. It is pushed
// on first need in a build and then shared. Its address stays 0 until ProvideCurrentValues fills
// it in.
uint32_t CurrentSlot(gles_vertex_array* array)
{
    if (array->current_slot < 0) {
        array->current_slot = static_cast<int8_t>(gles_vao_push_slot(array, 0, GLES_CURRENT_VALUES_BYTES));
    }
    return static_cast<uint32_t>(array->current_slot);
}

// Stride 0 makes every vertex read the same 16 bytes: attribute 3 reads from byte 48 of the block.
// The format is that of the current value, not of the array.
void CurrentValueDescriptor(gles_context* context, gles_vertex_array* array, uint32_t attrib)
{
    const uint32_t slot = CurrentSlot(array);
    gles_vao_set_descriptor(array, attrib, 0, 16 * attrib, context->vertex_arrays.current_formats[attrib], 0,
                            context);
    SetSlot(array, attrib, slot, context);
}

// Gives an inactive attribute of an ES 1 context a valid slot and the filler format, at offset 0
// of the current-values block.
void FillerDescriptor(gles_context* context, gles_vertex_array* array, uint32_t attrib)
{
    const uint32_t slot = CurrentSlot(array);
    gles_vao_set_descriptor(array, attrib, 0, 0, GLES_VERTEX_FORMAT_FILLER, 0, context);
    SetSlot(array, attrib, slot, context);
}

// Smallest k with 2^k >= value: 0 and 1 give 0, 5 gives 3, 8 gives 3. The 64-bit shift lets values
// above 2^31 end at k = 32.
uint32_t CeilLog2(uint32_t value)
{
    uint32_t k = 0;
    while ((uint64_t{1} << k) < value) {
        ++k;
    }
    return k;
}

// Registers the buffers of the bindings that got a slot.
int RegisterBuffers(gles_context* context, gles_vertex_array* array, gles_draw_call* draw)
{
    // While feedback is active and rasterization is discarded, the buffers are not registered
    // under kKindVertex.
    const bool discard = gles_transform_feedback_is_active(context) != 0 &&
                         (context->state.enable_bits & GLES_BIT_RASTERIZER_DISCARD) != 0;
    // Remembering the last buffer skips repeats in neighbouring bindings only: buffers A, A, B, A
    // register A twice.
    const gles_context_buffer* last_read = nullptr;
    const gles_context_buffer* last_vertex = nullptr;
    for (uint32_t b = 0; b < GLES_VERTEX_BINDINGS; ++b) {
        gles_context_buffer* buffer = array->bindings[b].buffer;
        // A binding without a slot is not read through a buffer in this build: no active enabled
        // attribute uses it, or its attributes fell back to other sources.
        if (array->binding_slot[b] < 0 || buffer == nullptr) {
            continue;
        }
        if (buffer != last_read) {
            if (gles_buffer_use_in_draw(buffer, draw, kKindRead, 0) == 0) {
                return 0;
            }
            last_read = buffer;
        }
        if (!discard && buffer != last_vertex) {
            if (gles_buffer_use_in_draw(buffer, draw, kKindVertex, 0) == 0) {
                return 0;
            }
            last_vertex = buffer;
        }
        if (draw->wants_kind3 != 0 && gles_buffer_use_in_draw(buffer, draw, kKindBinning, 0) == 0) {
            return 0;
        }
    }
    return 1;
}

// The 256-byte block of current values for this frame.
int ProvideCurrentValues(gles_context* context, gles_vertex_array* array)
{
    // Uploads at most once per pool identity while allocations succeed, then points the array's
    // slot at the block. The caller must have checked that current_slot is not negative, since it
    // indexes the slots below.
    gles_vertex_array_state& state = context->vertex_arrays;
    cframe_pool* pool = context->draw_state.frame_pool_b;
    uint32_t frame[2] = {};
    cframe_pool_identity(pool, frame);
    // An identity of two zeros means no upload has been recorded, so it never counts as a match.
    const bool reuse = (state.current_upload_frame[0] != 0 || state.current_upload_frame[1] != 0) &&
                       state.current_upload_frame[0] == frame[0] && state.current_upload_frame[1] == frame[1];
    if (!reuse) {
        uint64_t address = 0;
        auto* block =
            static_cast<uint8_t*>(cframe_pool_alloc(pool, GLES_CURRENT_VALUES_BYTES, kCurrentValuesAlignment,
                                                        &address));
        // The slot still holds its old address here, so the draw must not go on; returning 0 makes
        // gles_vao_prepare_streams fail too.
        if (block == nullptr) {
            state.current_upload_address = 0;
            state.current_upload_pool = nullptr;
            gles_set_internal_error(context, GLES_STATUS_GPU_MEMORY);
            return 0;
        }
        memcpy(block, state.current_values, GLES_CURRENT_VALUES_BYTES);
        // Enabled arrays read their buffers; their entries hold the value
        // an attribute reads past the components its array gives.
        const float unit[4] = {0.0f, 0.0f, 0.0f, 1.0f};
        for (uint32_t i = 0; i < GLES_VERTEX_ATTRIBS; ++i) {
            if ((array->enabled_mask & (1u << i)) != 0) {
                memcpy(block + 16 * i, unit, sizeof(unit));
            }
        }
        state.current_upload_address = address;
        state.current_upload_pool = pool;
        state.current_upload_frame[0] = frame[0];
        state.current_upload_frame[1] = frame[1];
        // The new serial makes the arrays that saw an older one stale, so each patches its slot
        // when it next comes through here.
        ++state.current_upload_serial;
    }
    // Compared even when the upload is reused: a newly built array, or another array drawn in the
    // same frame, still needs the address of the existing block.
    if (array->current_serial_seen != state.current_upload_serial) {
        array->stream_block.slots[array->current_slot].address = state.current_upload_address;
        array->current_serial_seen = state.current_upload_serial;
    }
    return 1;
}

// Gives the draw private copies of vertex buffers that the bound transform
// feedback object writes.
int SnapshotFeedbackInputs(gles_context* context, gles_vertex_array* array, uint32_t active)
{
    // One bit per slot already redirected. Several attributes may read through one slot, and a
    // second pass would compute `into` from the copy's address instead of the buffer's.
    uint32_t copied_slots = 0;
    for (uint32_t a = 0; a < GLES_VERTEX_ATTRIBS; ++a) {
        if ((active & (1u << a)) == 0) {
            continue;
        }
        const uint32_t b = array->attribs[a].binding;
        gles_context_buffer* buffer = array->bindings[b].buffer;
        if (buffer == nullptr || array->binding_slot[b] < 0) {
            continue;
        }
        // Descriptors hold offsets relative to the slot, so redirecting the slot's address moves
        // all its attributes and no descriptor has to change.
        const auto slot_index = static_cast<uint32_t>(array->binding_slot[b]);
        if ((copied_slots & (1u << slot_index)) != 0) {
            continue;
        }
        for (uint32_t x = 0; x < 4; ++x) {
            gles_context_buffer* output = gles_xfb_binding_buffer(context, x);
            if (output == nullptr) {
                break;
            }
            if (output != buffer) {
                continue;
            }
            gles_buffer_slot& slot = array->stream_block.slots[slot_index];
            // A slot that starts at the binding's offset (one too large for
            // the descriptor) starts at the same place in the copy.
            const uint64_t into = slot.address - gles_context_buffer_address(buffer);
            // The whole buffer is copied, so a slot starting 5000 bytes into the buffer simply
            // starts 5000 bytes into the copy.
            uint64_t address = 0;
            auto* copy = static_cast<uint8_t*>(
                cframe_pool_alloc(context->draw_state.frame_pool_a, buffer->size, 1, &address));
            // The slot has not been redirected yet, so it still points at the buffer.
            if (copy == nullptr) {
                gles_set_internal_error(context, GLES_STATUS_GPU_MEMORY);
                return 0;
            }
            slot.address = address + into;
            copied_slots |= 1u << slot_index;
            // The copy lives as long as this frame: the next draw builds its
            // slots from the buffers again.
            array->streams_valid = 0;
            cobj_memory_copy* mapping = nullptr;
            // A buffer without storage cannot be mapped and takes the failure path below. The
            // mapping is released only when the map succeeded.
            int status = buffer->instance != nullptr
                             ? gles_buffer_instance_map(buffer->instance, 0, buffer->size, &mapping)
                             : GLES_STATUS_COPY_FAILED;
            if (status == 0) {
                status = memcpy_s(copy, buffer->size, mapping->mapping.cpu, buffer->size) == 0 ? 0
                                                                                              : GLES_STATUS_COPY_FAILED;
                cobj_memory_copy_release(mapping);
            }
            if (status != 0) {
                gles_set_internal_error(context, GLES_STATUS_COPY_FAILED);
                return 0;
            }
            // One copy serves the slot, even when the same buffer is bound to several feedback
            // outputs.
            break;
        }
    }
    return 1;
}

}  // namespace

// Appends a slot and returns its index; size counts the bytes readable from address. At the limit
// the last slot is overwritten instead of running past the array.
uint32_t gles_vao_push_slot(gles_vertex_array* array, uint64_t address, uint32_t size)
{
    // Every slot serves at least one attribute that no other slot serves,
    // so sixteen always suffice.
    const uint32_t slot = array->slot_count < GLES_VERTEX_ATTRIBS ? array->slot_count++ : GLES_VERTEX_ATTRIBS - 1;
    array->stream_block.slots[slot].address = address;
    array->stream_block.slots[slot].size = size;
    return slot;
}

// Packs stride, offset and format into the descriptor word and stores the divisor beside it. The
// slot number is not touched, so callers pair this with SetSlot.
void gles_vao_set_descriptor(gles_vertex_array* array, uint32_t attrib, uint32_t stride, uint32_t offset,
                             uint32_t format, uint32_t divisor, gles_context* context)
{
    gles_attrib_descriptor& d = array->stream_block.descriptors[attrib];
    uint32_t word = d.word0;
    // Both fields keep 12 bits, so 4096 would be stored as 0. Callers have to keep larger offsets
    // out of the descriptor; the build does so by moving a large binding offset into the slot
    // address.
    word = gles_attrib_field_set(word, GLES_ATTRIB_STRIDE, stride & 0xFFF);
    word = gles_attrib_field_set(word, GLES_ATTRIB_OFFSET, offset & 0xFFF);
    word = gles_attrib_field_set(word, GLES_ATTRIB_FORMAT, format);
    // Only a different word or divisor counts as a change, so rebuilding identical descriptors is
    // free of state-change counts.
    const bool changed = word != d.word0 || d.divisor != divisor;
    d.word0 = word;
    d.divisor = divisor;
    d.integer = array->attribs[attrib].integer;
    d.to_float = array->attribs[attrib].to_float;
    if (changed) {
        cstate_count_change(context, GLES_CHANGE_VERTEX_INPUT, 1);
    }
}

// Picks the per-instance vertex stride: the smallest value not below the vertex count that is a
// power of two or 3, 5, 7 or 9 times one, together with its code. It reads built_attrib_mask, so
// the caller stores the draw's active mask first.
void gles_vao_choose_instance_stride(gles_vertex_array* array, uint32_t count, uint32_t instances, int indirect)
{
    uint32_t bits = 0;
    for (uint32_t b = 0; b < GLES_VERTEX_BINDINGS; ++b) {
        if ((array->divisor_mask & (1u << b)) != 0) {
            bits |= array->bindings[b].attrib_mask;
        }
    }
    // True only when an enabled attribute the program reads comes from a binding with a divisor; a
    // divisor on an unused binding does not count.
    array->instanced_in_use = (array->enabled_mask & array->built_attrib_mask & bits) != 0 ? 1 : 0;
    if (array->instanced_in_use == 0 && instances <= 1) {
        array->instance_stride = 0;
        array->instance_code = GLES_INSTANCE_CODE_NONE;
        return;
    }
    // Direct draws round up to the next multiple of four strictly above the count: 4 becomes 8, 9
    // becomes 12. The room lets somewhat larger later draws keep the stride. Indirect draws use
    // the count itself, at least 2.
    uint64_t n = count > 2 ? count : 2;
    if (indirect == 0) {
        n = (n & ~uint64_t{3}) + 4;
    }
    const uint32_t k = CeilLog2(static_cast<uint32_t>(n));
    // The power of two is the first candidate, and best is the number of vertices it wastes. For n
    // = 12, k is 4 and the waste is 4.
    uint64_t best = (uint64_t{1} << k) - n;
    uint32_t code = k;
    constexpr uint32_t kOdd[] = {3, 5, 7, 9};
    for (uint32_t i = 0; i < 4; ++i) {
        // Smallest odd * 2^j that holds n. For n = 12 and 3, q is 4 and j is 2, giving exactly 12
        // with no waste.
        const uint64_t q = (n + kOdd[i] - 1) / kOdd[i];
        const uint32_t j = q <= 1 ? 0 : CeilLog2(static_cast<uint32_t>(q));
        const uint64_t excess = (uint64_t{kOdd[i]} << j) - n;
        // The strict comparison keeps the earlier candidate on a tie, so an exact power of two is
        // never replaced.
        if (excess < best) {
            best = excess;
            // The low five bits hold the exponent and the bits above them the odd factor's number,
            // 1 to 4; they are 0 for a plain power of two. 3 * 2^2 gives (1 << 5) | 2 = 34.
            code = ((i + 1) << 5) | j;
        }
    }
    array->instance_stride = static_cast<uint32_t>(n + best);
    array->instance_code = static_cast<uint8_t>(code);
}

// Rebuilds slots and descriptors from the bindings. The first active enabled attribute of a
// binding finds or makes its slot, and later ones reuse it. An attribute whose array cannot be
// read gets the current value instead.
void gles_vao_build_descriptors(gles_context* context, gles_vertex_array_state* state, gles_vertex_array* array)
{
    const bool es1 = IsEs1(context);
    array->slot_count = 0;
    array->current_slot = -1;
    memset(array->binding_slot, -1, sizeof(array->binding_slot));
    array->client_mask = 0;
    array->client_stream_count = 0;
    array->format_serial_seen = state->format_serial;
    // One behind the current serial, so ProvideCurrentValues sees a mismatch and fills in the
    // address of the new slot.
    array->current_serial_seen = state->current_upload_serial - 1;
    const uint32_t active = state->active_attrib_mask & 0xFFFF;

    // The reach has to be known before any slot is made: whether a binding's offset fits in the
    // descriptors depends on its farthest attribute, not on the one that happens to come first.
    InstanceReach reach{};
    for (uint32_t a = 0; a < GLES_VERTEX_ATTRIBS; ++a) {
        const gles_context_buffer* buffer = array->bindings[array->attribs[a].binding].buffer;
        if ((active & array->enabled_mask & (1u << a)) != 0 && buffer != nullptr && buffer->instance != nullptr) {
            reach.Raise(buffer->instance, array->attribs[a].effective_offset);
        }
    }

    SharedSlot shared[GLES_VERTEX_ATTRIBS];
    uint32_t shared_count = 0;
    // True when the slot starts at the buffer's beginning and the binding's offset is added to
    // each descriptor; false when the slot address already includes it.
    bool folded[GLES_VERTEX_BINDINGS] = {};
    uint32_t next_filler = 0;
    for (uint32_t a = 0; a < GLES_VERTEX_ATTRIBS; ++a) {
        if ((active & (1u << a)) == 0) {
            continue;
        }
        // ES 1 leaves no gap between active attributes: with 0 and 3 active, 1 and 2 get fillers
        // here. Those after the last active one are filled below the loop.
        if (es1) {
            for (; next_filler < a; ++next_filler) {
                FillerDescriptor(context, array, next_filler);
            }
            next_filler = a + 1;
        }
        const gles_vertex_attrib& attrib = array->attribs[a];
        const uint32_t b = attrib.binding;
        gles_vertex_binding& binding = array->bindings[b];
        if ((array->enabled_mask & (1u << a)) == 0) {
            CurrentValueDescriptor(context, array, a);
            continue;
        }
        // A binding whose attribute fell back still has no slot, so its next attribute runs
        // through the same tests and ends the same way.
        if (array->binding_slot[b] < 0) {
            gles_context_buffer* buffer = binding.buffer;
            if (buffer == nullptr) {
                // Without a buffer, the default array's offset is taken as a client pointer when
                // it reaches the limit; smaller values, null among them, read the current value.
                // Client attributes get no descriptor in this loop.
                if (array == state->default_array && binding.offset >= GLES_DESCRIPTOR_OFFSET_LIMIT) {
                    array->client_mask |= 1u << a;
                } else {
                    CurrentValueDescriptor(context, array, a);
                }
                continue;
            }
            binding.buffer_version_seen = buffer->base.version;
            if (buffer->instance == nullptr) {
                CurrentValueDescriptor(context, array, a);
                continue;
            }
            const uint64_t m = reach.Of(buffer->instance);
            const uint64_t o = binding.offset;
            const uint64_t base = gles_context_buffer_address(buffer);
            int32_t slot = -1;
            // The offset is too large to fold, so the slot starts at it. Such a slot is not
            // entered in the shared list, because its address suits this binding's offset only.
            if (m + o >= GLES_DESCRIPTOR_OFFSET_LIMIT) {
                // Without this test the unsigned size - o would wrap to a huge slot size. An
                // offset equal to the size passes and makes an empty slot.
                if (o > buffer->size) {
                    CurrentValueDescriptor(context, array, a);
                    continue;
                }
                slot = static_cast<int32_t>(gles_vao_push_slot(array, base + o, static_cast<uint32_t>(buffer->size - o)));
                folded[b] = false;
            } else {
                // Bindings that differ only in offset share a slot: offsets 0 and 12 in one buffer
                // with stride 32 and the same divisor become two descriptor offsets over one base.
                for (uint32_t s = 0; s < shared_count && slot < 0; ++s) {
                    if (shared[s].instance == buffer->instance && shared[s].stride == binding.stride &&
                        shared[s].divisor == binding.divisor) {
                        slot = static_cast<int32_t>(shared[s].slot);
                    }
                }
                if (slot < 0) {
                    if (o > buffer->size) {
                        CurrentValueDescriptor(context, array, a);
                        continue;
                    }
                    slot = static_cast<int32_t>(gles_vao_push_slot(array, base, buffer->size));
                    shared[shared_count++] =
                        SharedSlot{buffer->instance, binding.stride, binding.divisor, static_cast<uint32_t>(slot)};
                }
                folded[b] = true;
            }
            array->binding_slot[b] = static_cast<int8_t>(slot);
        }
        // With effective offset 8 and a folded binding offset of 100 the descriptor holds 108. The
        // sum stays below the limit because the reach tested above is at least this attribute's
        // offset.
        const uint32_t offset = attrib.effective_offset + (folded[b] ? static_cast<uint32_t>(binding.offset) : 0);
        gles_vao_set_descriptor(array, a, binding.stride, offset, attrib.vertex_format, binding.divisor, context);
        SetSlot(array, a, static_cast<uint32_t>(array->binding_slot[b]), context);
    }
    if (es1) {
        for (; next_filler <= GLES_ES1_LAST; ++next_filler) {
            FillerDescriptor(context, array, next_filler);
        }
    }
    // Runs after the loop because client_mask is complete only then.
    if (array->client_mask != 0) {
        gles_vao_group_client_arrays(context);
    }
    if (!es1) {
        array->stream_block.slot_count = array->slot_count;
    }
}

// Refreshes what the draw needs of the bound array, then registers buffers, uploads client and
// current data, and finally takes the feedback snapshots. Returns 0 as soon as a step fails.
// *instance_code is written only when a stride is in use, so the caller must preset it.
int gles_vao_prepare_streams(gles_context* context, gles_draw_call* draw, uint32_t first, uint32_t count,
                             uint32_t instances, uint8_t* instance_code, int indirect)
{
    gles_vertex_array_state& state = context->vertex_arrays;
    gles_vertex_array* array = state.bound;
    const uint32_t active = state.active_attrib_mask;
    bool rebuild = false;
    bool restride = false;
    // Each branch that rebuilds also sets restride, so built_attrib_mask is up to date whenever
    // the descriptors are rebuilt.
    if (array->streams_valid == 0) {
        rebuild = true;
        restride = true;
    } else if (first != array->built_first && array->instanced_in_use != 0) {
        restride = true;
        rebuild = active != array->built_attrib_mask;
    } else if (active != array->built_attrib_mask) {
        rebuild = true;
        restride = true;
    } else {
        // A stride chosen for 9 vertices in a direct draw is 12, so a following draw of 10 keeps
        // it and one of 13 does not. With no stride, a nonzero instance count makes the choice run
        // again.
        restride = (array->instance_stride != 0 && count > array->instance_stride) ||
                   (array->instance_stride == 0 && instances != 0);
    }
    if (restride) {
        // Stored before the stride is chosen, which reads the mask.
        array->built_attrib_mask = active;
        array->built_first = first;
        if (instances > 1 || array->divisor_mask != 0) {
            gles_vao_choose_instance_stride(array, count, instances, indirect);
        } else {
            array->instanced_in_use = 0;
            array->instance_stride = 0;
            array->instance_code = GLES_INSTANCE_CODE_NONE;
        }
    }
    if (rebuild) {
        gles_vao_build_descriptors(context, &state, array);
    }
    // Must come before SnapshotFeedbackInputs, which clears the flag again when it points slots at
    // copies that last only for this frame.
    array->streams_valid = 1;

    // Runs after the build, since it goes by the slots the bindings were given. It runs for each
    // draw, even when the descriptors are reused.
    if (RegisterBuffers(context, array, draw) == 0) {
        return 0;
    }
    if (array->client_stream_count != 0 && gles_vao_upload_client_streams(context, first, count, instances) == 0) {
        return 0;
    }
    // The slot exists only when some attribute reads a current value or a filler; otherwise no
    // block is uploaded.
    if (array->current_slot >= 0 && ProvideCurrentValues(context, array) == 0) {
        return 0;
    }
    // The context points into the array object itself, so later edits of the block are seen
    // without setting the pointers again.
    if (state.stream_block != &array->stream_block) {
        state.stream_block = &array->stream_block;
        context->draw_state.vertex_stream_block = &array->stream_block;
    }
    if (array->instance_stride != 0 && instance_code != nullptr) {
        *instance_code = array->instance_code;
    }
    // Comes last because it replaces slot addresses that the build has set.
    if (gles_transform_feedback_is_active(context) != 0 && SnapshotFeedbackInputs(context, array, active) == 0) {
        return 0;
    }
    return 1;
}

// Forwards to gles_vao_prepare_streams with the same arguments and result.
int gles_prepare_vertex_streams(gles_context* context, gles_draw_call* draw, uint32_t first, uint32_t count,
                                uint32_t instances, uint8_t* instance_code, int indirect)
{
    return gles_vao_prepare_streams(context, draw, first, count, instances, instance_code, indirect);
}
