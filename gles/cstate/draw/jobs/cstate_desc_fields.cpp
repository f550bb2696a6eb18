/*
 * Reads and writes descriptor fields one bit at a time, so a field may start at any bit and cross
 * bytes without alignment or byte-order concerns.
 */
#include "gles/cstate/draw/jobs/cstate_desc_fields.h"

#include "gles/cstate/state/gles_state.h"

namespace {

// A shift by 64 would be undefined, so full-width fields get their mask directly.
uint64_t Mask(uint32_t width)
{
    return width >= 64 ? ~uint64_t{0} : (uint64_t{1} << width) - 1;
}

}  // namespace

uint64_t cstate_field_load(const void* record, cstate_field field)
{
    const auto* bytes = static_cast<const uint8_t*>(record);
    uint64_t value = 0;
    for (uint32_t i = 0; i < field.width; ++i) {
        // Bit 37, for example, is bit 5 of byte 4.
        const uint32_t bit = field.first + i;
        value |= static_cast<uint64_t>(bytes[bit / 8] >> (bit % 8) & 1u) << i;
    }
    return value;
}

void cstate_field_store_raw(void* record, cstate_field field, uint64_t value)
{
    // A misfit is only noted; the loop still stores the low bits.
    if ((value & ~Mask(field.width)) != 0) {
        gles_block_note_misfit();
    }
    auto* bytes = static_cast<uint8_t*>(record);
    for (uint32_t i = 0; i < field.width; ++i) {
        const uint32_t bit = field.first + i;
        const auto set = static_cast<uint8_t>(1u << (bit % 8));
        if ((value >> i & 1u) != 0) {
            bytes[bit / 8] = static_cast<uint8_t>(bytes[bit / 8] | set);
        } else {
            bytes[bit / 8] = static_cast<uint8_t>(bytes[bit / 8] & ~set);
        }
    }
}

void cstate_field_store(void* record, cstate_field field, uint64_t value)
{
    if (field.minus_one != 0) {
        if (value == 0) {
            gles_block_note_misfit();
        }
        // Storing 8 writes 7. For 0 the subtraction wraps, and the mask keeps the raw store from
        // noting a second misfit.
        cstate_field_store_raw(record, field, (value - 1) & Mask(field.width));
        return;
    }
    cstate_field_store_raw(record, field, value);
}
