// Fields of the hardware descriptors the draw path writes byte-wise
// (texture, sampler and resource-mapping records): each field is a first
// bit, counted from the record's first byte as the hardware reads it (bit
// n is bit n mod 8 of byte n / 8), a width and whether the record holds
// the value minus one.  Fields may cross 32- and 64-bit units.
#ifndef GLES_CSTATE_DRAW_JOBS_CSTATE_DESC_FIELDS_H
#define GLES_CSTATE_DRAW_JOBS_CSTATE_DESC_FIELDS_H

#include <stddef.h>
#include <stdint.h>

struct cstate_field {
    uint16_t first;
    uint8_t width;
    uint8_t minus_one;
};
struct cstate_field_row {
    const char* name;
    cstate_field field;
};

// The width bits at the field, zero-extended; nothing else is read.
uint64_t cstate_field_load(const void* record, cstate_field field);
// Writes the low width bits of value into the field's bits only.  Debug
// builds count a value that does not fit (gles_block_misfit_count).
void cstate_field_store_raw(void* record, cstate_field field, uint64_t value);
// As the raw store, after taking one off a minus-one field's value (0
// there is a misfit and stores all ones).
void cstate_field_store(void* record, cstate_field field, uint64_t value);

// Every field lies within `bytes` and no two overlap.
template <size_t N>
constexpr bool cstate_fields_valid(const cstate_field_row (&rows)[N], uint32_t bytes)
{
    for (size_t i = 0; i < N; ++i) {
        const cstate_field f = rows[i].field;
        if (f.width == 0 || f.width > 64 || f.first + f.width > bytes * 8) {
            return false;
        }
        for (size_t j = 0; j < i; ++j) {
            const cstate_field g = rows[j].field;
            if (f.first < g.first + g.width && g.first < f.first + f.width) {
                return false;
            }
        }
    }
    return true;
}

#endif
