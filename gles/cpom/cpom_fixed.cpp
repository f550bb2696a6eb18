#include "gles/cpom/cpom_fixed.h"

#include "gles/cpom/cpom_module.h"
#include "gles/cpom/cpom_uniform.h"

namespace {

// Key word 0 bits.
constexpr uint32_t KEY_SKINNED = 0x100;
constexpr uint32_t KEY_EXTRA = 0x2000;
constexpr uint32_t KEY_ENTRY0 = 0x4000;
constexpr uint32_t KEY_ENTRY1 = 0x8000;
constexpr uint32_t ENTRY13_WORD = 0x179A2000;

}  // namespace

int cpom_fixed_vertex_layout(cctx_context* /*context*/, cpom_fixed_vertex_layout_record* out, const uint32_t* key)
{
    auto* entries =
        static_cast<cpom_fixed_layout_entry*>(cpom_calloc(CPOM_FIXED_LAYOUT_ENTRIES, sizeof(cpom_fixed_layout_entry)));
    if (entries == nullptr) {
        return CPOM_OUT_OF_MEMORY;
    }
    for (uint32_t i = 0; i < CPOM_FIXED_LAYOUT_ENTRIES; ++i) {
        entries[i] = {CPOM_FIXED_ENTRY_ABSENT, 0};
    }
    const uint32_t k0 = key[0];
    const uint32_t k1 = key[1] & 0xFF;
    const auto present = [&](uint32_t index, uint32_t offset) { entries[index] = {CPOM_FIXED_ENTRY_PRESENT, offset}; };
    uint32_t d = 0;
    if ((k0 & KEY_SKINNED) != 0) {
        present(12, 8);
        present(11, 0);
        if ((k1 & 1) != 0) {
            present(2, 16);
            d = 32;
        } else {
            d = 16;
        }
    } else {
        present(10, 0);
        if ((k1 & 1) != 0) {
            present(2, 8);
            d = 24;
        } else {
            d = 8;
        }
    }
    for (uint32_t bit = 1; bit <= 7; ++bit) {
        if ((k1 & (1u << bit)) != 0) {
            present(2 + bit, d);
            d += 16;
        }
    }
    if ((k0 & KEY_ENTRY0) != 0) {
        present(0, d);
        d += 2;
    }
    if ((k0 & KEY_ENTRY1) != 0) {
        present(1, d);
        d += 2;
    }
    entries[13] = {ENTRY13_WORD, 0};
    if ((k0 & KEY_EXTRA) != 0) {
        // Filled by the record's consumer.
        entries[14] = {0, 0};
    }
    const bool extra = (k0 & KEY_EXTRA) != 0;
    *out = {CPOM_FIXED_LAYOUT_ENTRIES, entries, extra ? 3u : 2u, 16, d, extra ? 2u : 0u};
    return CPOM_OK;
}

void cpom_fixed_vertex_layout_free(cpom_fixed_vertex_layout_record* record)
{
    cpom_free(record->entries);
    record->entries = nullptr;
}

int cpom_fixed_sampler_records_create(cctx_context* /*context*/, cpom_uniform** records,
                                      cpom_opaque_entry** placeholders)
{
    *records = nullptr;
    *placeholders = nullptr;
    auto* slots = static_cast<cpom_uniform*>(cpom_calloc(CPOM_FIXED_SAMPLER_UNITS, sizeof(cpom_uniform)));
    auto* entries =
        static_cast<cpom_opaque_entry*>(cpom_calloc(2 * CPOM_FIXED_SAMPLER_UNITS, sizeof(cpom_opaque_entry)));
    if (slots == nullptr || entries == nullptr) {
        cpom_free(slots);
        cpom_free(entries);
        return CPOM_OUT_OF_MEMORY;
    }
    constexpr uint32_t VERTEX_SLOT = 1;
    constexpr uint32_t FRAGMENT_SLOT = 5;
    for (uint32_t i = 0; i < 2 * CPOM_FIXED_SAMPLER_UNITS; ++i) {
        entries[i].slot = static_cast<uint16_t>(i % CPOM_FIXED_SAMPLER_UNITS);
        entries[i].group = 0xFFFF;
    }
    for (uint32_t i = 0; i < CPOM_FIXED_SAMPLER_UNITS; ++i) {
        cpom_uniform& record = slots[i];
        record.stage_list = CPOM_PACKED_LIST_END;
        record.extra_list = CPOM_PACKED_LIST_END;
        cpom_uniform_set_stage_entry(&record, VERTEX_SLOT, &entries[i]);
        cpom_uniform_set_stage_entry(&record, FRAGMENT_SLOT, &entries[CPOM_FIXED_SAMPLER_UNITS + i]);
        record.kind = CPOM_UNIFORM_OPAQUE;
        record.location = static_cast<int32_t>(i);
    }
    *records = slots;
    *placeholders = entries;
    return CPOM_OK;
}
