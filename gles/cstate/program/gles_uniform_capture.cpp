// Instance slots of coalesced draws: a run of identical draws between
// which only uniform values change becomes one instanced draw, and every
// instance slot must hold the values current when its draw was issued.
#include <stddef.h>
#include <string.h>

#include "gles/cpom/cpom_module.h"
#include "gles/cpom/symbols/cpom_types.h"
#include "gles/cstate/state/gles_context.h"
#include "gles/cstate/program/gles_program.h"
#include "gles/cstate/program/gles_uniform.h"
#include "umd/utils/secure/securec.h"

namespace {

// 12-byte values take 16 bytes per slot.
uint32_t SlotStride(uint32_t bytes)
{
    // Slot n of a value starts at n times this stride, so slot 2 of a three-component value is at
    // byte 32 and slot 2 of a two-component one at byte 16.
    return bytes == 12 ? 16 : bytes;
}

// Steps back from the embedded draw member to the gles_uniform_state around it, so a non-null
// pointer must be the draw member of such an object.
gles_uniform_state* Owner(gles_program_uniform_state* state)
{
    return state == nullptr ? nullptr
                            : reinterpret_cast<gles_uniform_state*>(reinterpret_cast<uint8_t*>(state) -
                                                                    offsetof(gles_uniform_state, draw));
}

// Copies within a view with the room left after the offset as the bound.
void CopyInView(const cpom_storage_view& view, uint64_t to, const void* source, uint32_t bytes)
{
    // Testing the offset against the size first keeps the subtraction below from wrapping.
    if (view.address == nullptr || to >= view.size) {
        return;
    }
    const uint64_t room = view.size - to;
    if (room < bytes) {
        // memcpy_s refuses a count above its bound, so a value that does not fit is logged rather
        // than cut short: with 8 bytes left, a 12-byte value is refused.
        if (memcpy_s(view.address + to, room, source, bytes) != 0) {
            cpom_log_copy_failure();
        }
    } else {
        memcpy(view.address + to, source, bytes);
    }
    if (view.change_counter != nullptr) {
        ++*view.change_counter;
    }
}

bool Eligible(const gles_uniform_state* u, uint32_t location)
{
    const gles_uniform_callback& entry = u->callbacks[location];
    // A capture count of two or more is refused, and the table check has to pass before the map is
    // indexed below.
    if (entry.capture.capture == nullptr || entry.capture.count >= 2 ||
        !gles_location_table_valid(&u->locations, static_cast<int32_t>(location))) {
        return false;
    }
    const gles_location_entry& e = u->locations.entries[u->locations.map[location]];
    return (e.kind == GLES_LOCATION_COPY || e.kind == GLES_LOCATION_IN_PLACE) &&
           (e.node == nullptr || e.node->kind != CPOM_KIND_MATRIX);
}

void Capture(gles_uniform_callback& entry, uint32_t slot)
{
    // The old slot must be taken before instance_slot moves on: a value last held in slot 2 and
    // captured for slot 5 is copied from 2 to 5, and its next capture starts from 5.
    entry.capture.previous = entry.instance_slot;
    entry.capture.next = slot;
    entry.capture.capture(&entry.capture);
    entry.instance_slot = slot;
}

// Brings every tracked value whose last slot is stale into the slot.
void Complete(gles_uniform_state* u, uint32_t slot)
{
    // With an empty list, one pass over the callbacks both builds the list and fills the slot.
    if (u->tracked_count == 0) {
        gles_program_uniforms_capture_all(u, slot);
        return;
    }
    for (uint32_t i = 0; i < u->tracked_count; ++i) {
        gles_uniform_callback& entry = u->callbacks[u->tracked[i]];
        // An entry whose instance_slot already names this slot is skipped, so whatever stores a
        // new value there must also update instance_slot, or the older value is copied over it.
        if (entry.instance_slot != slot && entry.capture.capture != nullptr) {
            Capture(entry, slot);
        }
    }
}

}  // namespace

void gles_uniform_store_in_place(const gles_store_record* record, gles_context* /*context*/, gles_linked_state* state,
                                 int32_t /*location*/, const void* values)
{
    const uint32_t bytes = record->components * 4;
    const uint32_t slot = state != nullptr && state->uniforms != nullptr ? state->uniforms->draw.instance_counter : 0;
    CopyInView(record->view, uint64_t(slot) * SlotStride(bytes), values, bytes);
}

void gles_uniform_capture_in_place(const gles_capture_record* record)
{
    const uint32_t bytes = record->components * 4;
    const uint32_t stride = SlotStride(bytes);
    const uint64_t from = uint64_t(record->previous) * stride;
    if (record->view.address == nullptr || from + bytes > record->view.size) {
        return;
    }
    uint8_t value[16];
    // The value passes through a local buffer, so equal source and target slots never hand memcpy
    // overlapping ranges.
    memcpy(value, record->view.address + from, bytes < sizeof(value) ? bytes : sizeof(value));
    CopyInView(record->view, uint64_t(record->next) * stride, value, bytes < sizeof(value) ? bytes : sizeof(value));
}

void gles_program_uniforms_capture_all(gles_uniform_state* u, uint32_t slot)
{
    if (u == nullptr) {
        return;
    }
    // Decided before the loop, since the first append makes tracked_count nonzero and later
    // eligible locations would then be left off the list.
    const bool build = u->tracked_count == 0;
    for (uint32_t i = 0; i < u->callback_count; ++i) {
        if (!Eligible(u, i)) {
            continue;
        }
        if (build) {
            // The list never grows past its room: coalescing is allowed
            // only for programs whose values all fit (see the link).
            if (u->tracked_count == GLES_TRACKED_LOCATIONS) {
                break;
            }
            u->tracked[u->tracked_count++] = i;
        }
        Capture(u->callbacks[i], slot);
    }
}

void gles_program_uniforms_next_instance(gles_program_uniform_state* state)
{
    gles_uniform_state* u = Owner(state);
    if (u != nullptr) {
        // The counter is only read here, so it must already name the slot to be filled.
        Complete(u, state->instance_counter);
    }
}

void gles_program_uniforms_reset(gles_program_uniform_state* state)
{
    gles_uniform_state* u = Owner(state);
    if (u != nullptr) {
        // Brings the latest values to slot 0 and leaves instance_counter as it is.
        Complete(u, 0);
    }
}

gles_program_uniform_state* gles_program_uniform_state_current(gles_context* context)
{
    gles_linked_state* state = context->programs.current.linked;
    return state != nullptr && state->uniforms != nullptr ? &state->uniforms->draw : nullptr;
}

int gles_uniform_state_capturable(const gles_uniform_state* u)
{
    uint32_t values = 0;
    for (uint32_t i = 0; i < u->locations.entry_count; ++i) {
        const gles_location_entry& e = u->locations.entries[i];
        if (e.kind != GLES_LOCATION_COPY && e.kind != GLES_LOCATION_IN_PLACE) {
            continue;
        }
        // Only single values read in place have slots to copy between.
        const uint32_t bytes = e.node != nullptr ? (e.node->kind == CPOM_KIND_MATRIX ? 0 : e.node->vector_size * 4) : 0;
        // The increment comes last in the chain, so only entries that pass the other tests are
        // counted: GLES_TRACKED_LOCATIONS of them are accepted and one more returns 0, which keeps
        // the tracked list within its room.
        if (e.kind != GLES_LOCATION_IN_PLACE || e.array_left != 0 || e.node == nullptr ||
            e.node->kind == CPOM_KIND_BOOL || bytes == 0 || ++values > GLES_TRACKED_LOCATIONS) {
            return 0;
        }
    }
    return 1;
}
