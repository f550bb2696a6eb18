/*
 * Assigns slots to sampler keys from a counter the caller owns and remembers them in a byte table,
 * so a key seen again gets its earlier slot. A plain sampler takes one record; a packed one first
 * gets slots for its planes, whose keys inside the descriptor are then replaced by those slots.
 * Planes and samplers are looked up in the same table by the same kind of key. Room is checked
 * before records are appended.
 */
#include "gles/cpom/install/cpom_descriptor_tables.h"

#include <string.h>

#include "gles/base/cdbg.h"
#include "gles/cpom/cpom_module.h"

namespace {

constexpr uint32_t FRAGMENT_STAGE_WORD = 5;
constexpr uint32_t MAX_PLANE_KEYS = 4;
// Plane selection in bits 6-7 of packed byte 7.
enum : uint32_t {
    PLANES_NONE = 0,
    PLANES_BY_COUNT = 1,
    PLANES_ONE = 2,
};

struct table_view {
    uint8_t* bytes;
    uint32_t capacity;
    uint32_t used;
};

// The view is a snapshot of the table head; append keeps the used count in both places in step.
table_view view_of(void* table)
{
    table_view v = {static_cast<uint8_t*>(table), 0, 0};
    memcpy(&v.capacity, v.bytes, 4);
    memcpy(&v.used, v.bytes + 4, 4);
    return v;
}

uint8_t* record_at(const table_view& v, uint32_t i)
{
    return v.bytes + CPOM_SAMPLER_SLOT_HEAD + static_cast<uint64_t>(i) * CPOM_SAMPLER_SLOT_RECORD;
}

bool find_key(const table_view& v, uint32_t key, uint32_t* slot)
{
    for (uint32_t i = 0; i < v.used; ++i) {
        const cpom_sampler_slot r = cpom_sampler_slot_record(v.bytes, i);
        if (r.key == key) {
            *slot = r.slot;
            return true;
        }
    }
    return false;
}

// Does not check capacity, so callers must do so first. Fields are copied one by one because the
// 28-byte record has no padding, while the struct aligns its 64-bit members.
void append(table_view& v, const cpom_sampler_slot& r)
{
    uint8_t* at = record_at(v, v.used);
    memcpy(at, &r.kind, 4);
    memcpy(at + 4, &r.slot, 4);
    memcpy(at + 8, &r.key, 4);
    memcpy(at + 12, &r.packed, 8);
    memcpy(at + 20, &r.second, 8);
    ++v.used;
    memcpy(v.bytes + 4, &v.used, 4);
}

// Returns null for an absent list as well as for an unknown key.
const cpom_type_node* sampler_node(const cpom_symbol_ptrs* list, uint32_t key)
{
    for (uint32_t i = 0; list != nullptr && list->nodes != nullptr && i < list->count; ++i) {
        const cpom_type_node* node = list->nodes[i];
        if (node != nullptr && static_cast<uint32_t>(node->stage_words[FRAGMENT_STAGE_WORD]) == key) {
            return node;
        }
    }
    return nullptr;
}

int fail(const char* what)
{
    CDBG_ERROR(CDBG_MODULE_CPOM, "sampler slot table: %s", what);
    return GLES_STATUS_FAILED;
}

}  // namespace

// The index is not checked, so i must be below the table's used count. Copying bytes avoids
// unaligned 64-bit reads.
cpom_sampler_slot cpom_sampler_slot_record(const void* table, uint32_t i)
{
    const uint8_t* at = static_cast<const uint8_t*>(table) + CPOM_SAMPLER_SLOT_HEAD +
                        static_cast<uint64_t>(i) * CPOM_SAMPLER_SLOT_RECORD;
    cpom_sampler_slot r;
    memcpy(&r.kind, at, 4);
    memcpy(&r.slot, at + 4, 4);
    memcpy(&r.key, at + 8, 4);
    memcpy(&r.packed, at + 12, 8);
    memcpy(&r.second, at + 20, 8);
    return r;
}

int cpom_sampler_slot_alloc(uint32_t key, const cpom_symbol_ptrs* first, const cpom_symbol_ptrs* second,
                            void* table, uint32_t* next, int with_descriptor, uint32_t* slot)
{
    if (table == nullptr || next == nullptr || slot == nullptr) {
        return fail("params are NULL");
    }
    table_view v = view_of(table);
    if (find_key(v, key, slot)) {
        return GLES_STATUS_OK;
    }
    // The first list wins when both know the key. A plain sampler does not need the node, so a
    // failed lookup matters only further down.
    const cpom_type_node* node = sampler_node(first, key);
    if (node == nullptr) {
        node = sampler_node(second, key);
    }
    if (with_descriptor == 0) {
        if (v.used >= v.capacity) {
            return fail("no room for a sampler");
        }
        *slot = (*next)++;
        append(v, {CPOM_SAMPLER_SLOT_PLAIN, *slot, key, 0, 0});
        return GLES_STATUS_OK;
    }
    if (node == nullptr || node->extra_list == nullptr) {
        return fail("a packed sampler has no node");
    }
    // Works on a local copy, so the node's own descriptor keeps its plane keys.
    uint8_t b[16];
    memcpy(b, node->extra_list, sizeof(b));
    // The plane keys in their order, with the byte each nibble lives in.
    uint32_t plane_bytes[MAX_PLANE_KEYS];
    uint32_t plane_count = 0;
    const uint32_t selection = b[7] >> 6;
    if (selection == PLANES_BY_COUNT) {
        // With p = 2 the keys are taken from bytes 5, 4 and 3; p is at most 3, which fits the four
        // entries.
        const uint32_t p = b[0] & 3u;
        // p + 1 keys, from byte 3 + p down to byte 3.
        for (uint32_t i = 0; i <= p; ++i) {
            plane_bytes[plane_count++] = 3 + p - i;
        }
    } else if (selection == PLANES_ONE) {
        plane_bytes[plane_count++] = 1;
    }
    // Every record this sampler may need must fit before any is appended,
    // so that a refusal leaves the table as it was.
    uint32_t fresh = 1;
    // Starts from one for the sampler's own record and adds each plane key that is neither in the
    // table nor earlier in this descriptor. Keys 2, 2 and 5, with 5 already known, need two
    // records.
    for (uint32_t i = 0; i < plane_count; ++i) {
        uint32_t existing;
        const uint32_t plane_key = b[plane_bytes[i]] >> 4;
        bool repeated = find_key(v, plane_key, &existing);
        for (uint32_t j = 0; j < i && !repeated; ++j) {
            repeated = (b[plane_bytes[j]] >> 4) == plane_key;
        }
        fresh += repeated ? 0 : 1;
    }
    if (v.used + fresh > v.capacity) {
        return fail("no room for a sampler and its planes");
    }
    for (uint32_t i = 0; i < plane_count; ++i) {
        const uint32_t at = plane_bytes[i];
        const uint32_t plane_key = b[at] >> 4;
        uint32_t plane_slot;
        // Searching again finds planes appended by an earlier round of this loop, so a repeated
        // key shares one slot.
        if (!find_key(v, plane_key, &plane_slot)) {
            plane_slot = (*next)++;
            append(v, {CPOM_SAMPLER_SLOT_PLAIN, plane_slot, plane_key, 0, 0});
        }
        // Only the high nibble changes: byte 0x52 holds key 5, and with slot 1 it becomes 0x12.
        b[at] = static_cast<uint8_t>((b[at] & 0x0Fu) | ((plane_slot & 0xFu) << 4));
    }
    uint64_t packed;
    uint64_t second_word;
    memcpy(&packed, b, 8);
    memcpy(&second_word, b + 8, 8);
    *slot = (*next)++;
    // The sampler's slot follows its new planes: with the counter at 3 and two new planes, they
    // get 3 and 4 and the sampler gets 5.
    append(v, {CPOM_SAMPLER_SLOT_PACKED, *slot, key, packed, second_word});
    return GLES_STATUS_OK;
}
