/*
 * Turns a draw's buffer bindings into the descriptor tables and constant data that a shader stage
 * reads. The fill functions walk a stage's resource lists, look up each item's binding point and
 * write an entry at the item's table index, with a substitute where nothing is bound. The geometry
 * and tessellation builders instead carve their own tables from the descriptor arena and hand back
 * address and count. The remaining functions copy uniform values into a block and report runtime
 * array lengths through a callback. Functions that can fail return a CSTATE_RESOURCES code, and
 * entries written before a failure stay written.
 */
#include "gles/cstate/draw/pso/cstate_stage_resources.h"

#include <stdlib.h>
#include <string.h>

#include "gles/cstate/draw/jobs/cstate_desc_arena.h"
#include "gles/cstate/draw/jobs/cstate_draw_jobs.h"
#include "gles/cstate/draw/jobs/cstate_draw_state.h"
#include "umd/utils/core/bits.h"

namespace {

constexpr uint32_t kTableAddressShift = 4;
constexpr uint32_t kPlaceholderSize = 16;
// As a log2 this asks for 32-byte alignment, which also meets the 16-byte granularity that
// constant table addresses are stored in.
constexpr uint32_t kPlaceholderAlignmentLog2 = 5;
constexpr uint32_t kTessTableAlignmentLog2 = 5;
// Table entry k describes the buffer of presence bit 1 << k, kept in
// this side-record slot.
constexpr uint32_t kTessRecordOfEntry[CSTATE_TESS_BUFFERS] = {0, 3, 1, 4, 5, 2};

// A missing table, a point past its end and a zero address all come back as null, so callers have
// a single unbound case to handle.
const cstate_buffer_binding* BindingAt(const cstate_buffer_binding* table, uint32_t count, uint32_t point)
{
    if (table == nullptr || point >= count || table[point].address == 0) {
        return nullptr;
    }
    return &table[point];
}

// Sets only the fields named here, so the rest of the entry keeps whatever the caller left in it.
// The size is clamped first and then split at bit 16: 0x12345 is stored as low 0x2345 and high
// 0x1.
void PutBufferEntry(cstate_usharp* entry, uint64_t address, uint64_t size)
{
    const uint64_t capped = size < CSTATE_USHARP_MAX_SIZE ? size : CSTATE_USHARP_MAX_SIZE;
    gles_block_store(*entry, CSTATE_USHARP_ADDRESS_LOW, static_cast<uint32_t>(address));
    gles_block_store(*entry, CSTATE_USHARP_ADDRESS_HIGH, static_cast<uint32_t>(address >> 32));
    gles_block_store(*entry, CSTATE_USHARP_VIEW_TYPE, CSTATE_USHARP_VIEW_BUFFER);
    gles_block_store(*entry, CSTATE_USHARP_VIEW_FORMAT, 0);
    gles_block_store(*entry, CSTATE_USHARP_VIEW_IMAGE_LAYOUT, 0);
    gles_block_store(*entry, CSTATE_USHARP_SIZE_LOW, static_cast<uint32_t>(capped & 0xFFFF));
    gles_block_store(*entry, CSTATE_USHARP_SIZE_HIGH, static_cast<uint32_t>(capped >> 16));
}

// Leaves the dynamic-offset fields alone; a caller filling a table that was not cleared has to
// reset them itself.
void PutConstantEntry(cstate_csharp* entry, uint64_t address, uint32_t size)
{
    gles_block_store(*entry, CSTATE_CSHARP_ADDRESS_LOW, static_cast<uint32_t>(address));
    gles_block_store(*entry, CSTATE_CSHARP_ADDRESS_HIGH, static_cast<uint32_t>(address >> 32));
    gles_block_store(*entry, CSTATE_CSHARP_SIZE, size);
}

// Going through locals with memcpy allows any alignment on either side. A length of 12 moves as 8
// bytes and then 4; lengths without a case fall to memmove, which also accepts 0.
void CopyValue(uint8_t* destination, const uint8_t* source, uint64_t length)
{
    // Whole moves for the common sizes keep each value's bytes together.
    uint64_t wide;
    uint32_t word;
    uint16_t half;
    switch (length) {
    case 2:
        memcpy(&half, source, 2);
        memcpy(destination, &half, 2);
        break;
    case 4:
        memcpy(&word, source, 4);
        memcpy(destination, &word, 4);
        break;
    case 8:
        memcpy(&wide, source, 8);
        memcpy(destination, &wide, 8);
        break;
    case 12:
        memcpy(&wide, source, 8);
        memcpy(destination, &wide, 8);
        memcpy(&word, source + 8, 4);
        memcpy(destination + 8, &word, 4);
        break;
    case 16:
        memcpy(&wide, source, 8);
        memcpy(destination, &wide, 8);
        memcpy(&wide, source + 8, 8);
        memcpy(destination + 8, &wide, 8);
        break;
    default:
        memmove(destination, source, length);
        break;
    }
}

}  // namespace

void cstate_sbd_set_csharp(uint64_t address, uint32_t count, cstate_sbd* sbd)
{
    if (address == 0) {
        return;
    }
    // Keeps address bits 4 to 31, so the table must be 16-byte aligned and the upper 32 bits are
    // not recorded here. For example, 0x1230 is stored as 0x123.
    gles_block_store(*sbd, CSTATE_SBD_CSHARP_ADDR,
                     static_cast<uint32_t>(address) >> kTableAddressShift & ((1u << 28) - 1));
    // The count is stored minus one in four bits, so it must be 1 to 16: 1 becomes 0 and 16
    // becomes 15.
    gles_block_store(*sbd, CSTATE_SBD_CSHARP_COUNT, (count - 1) & 0xF);
}

// A qsort comparator over an array of item pointers, hence the double indirection. Comparing
// instead of subtracting keeps the order right for unsigned entries that lie far apart.
int cstate_compare_storage_items(const void* a, const void* b)
{
    const uint32_t x = (*static_cast<const cstate_storage_item* const*>(a))->entry;
    const uint32_t y = (*static_cast<const cstate_storage_item* const*>(b))->entry;
    return x < y ? -1 : (x > y ? 1 : 0);
}

void cstate_fill_storage_buffer_entries(const cstate_buffer_bindings* bindings, const cstate_storage_items* items,
                                        cstate_usharp* table)
{
    if (items->items == nullptr) {
        return;
    }
    for (uint32_t i = 0; i < items->count; ++i) {
        const cstate_storage_item& item = items->items[i];
        if (item.entry == CSTATE_ENTRY_UNUSED) {
            continue;
        }
        const cstate_buffer_binding* bound = BindingAt(bindings->storage, bindings->storage_count, item.binding);
        if (bound != nullptr) {
            PutBufferEntry(&table[item.entry], bound->address, bound->size);
        } else {
            // An unbound buffer still gets a complete entry, with address 0 and the item's fixed
            // size, so no stale descriptor remains in that slot.
            PutBufferEntry(&table[item.entry], 0, item.fixed_size);
        }
    }
}

int cstate_fill_uniform_block_entries(const cstate_buffer_bindings* bindings, cmem_chunk_list* arena,
                                      const cstate_uniform_block_list* blocks, cstate_csharp* table)
{
    if (blocks->count != 0 && blocks->items == nullptr) {
        return CSTATE_RESOURCES_BAD_LIST;
    }
    // Carved at the first unbound block and then shared by all later ones, so a fully bound list
    // takes no arena memory.
    void* placeholder = nullptr;
    for (uint32_t i = 0; i < blocks->count; ++i) {
        const cstate_uniform_block_item& item = blocks->items[i];
        if (item.entry == CSTATE_ENTRY_UNUSED) {
            continue;
        }
        cstate_csharp* entry = &table[item.entry];
        // Cleared before either path below, because PutConstantEntry does not touch these fields.
        gles_block_store(*entry, CSTATE_CSHARP_DYN_OFFSET_ENABLE, 0);
        gles_block_store(*entry, CSTATE_CSHARP_DYN_OFFSET_SET_TB_INDEX, 0);
        const cstate_buffer_binding* bound = BindingAt(bindings->uniform, bindings->uniform_count, item.binding);
        if (bound != nullptr) {
            // The size is rounded up to a multiple of 16, so a 20-byte binding is described as 32
            // bytes.
            PutConstantEntry(entry, bound->address, Utils::Pow2U32RoundUp(bound->size, 16));
            continue;
        }
        if (placeholder == nullptr) {
            placeholder = cstate_desc_carve(arena, kPlaceholderSize, kPlaceholderAlignmentLog2);
            if (placeholder == nullptr) {
                return CSTATE_RESOURCES_NO_MEMORY;
            }
        }
        PutConstantEntry(entry, reinterpret_cast<uintptr_t>(placeholder), kPlaceholderSize);
    }
    return CSTATE_RESOURCES_OK;
}

// Gives exactly one entry, zero-sized when the state has no geometry record, so the table exists
// either way. The outputs are written only on success.
int cstate_build_geometry_buffer_table(const cstate_draw_state* state, cmem_chunk_list* arena, uint64_t* table,
                                       uint32_t* count)
{
    auto* entry = static_cast<cstate_usharp*>(cstate_desc_carve(arena, sizeof(cstate_usharp), kTessTableAlignmentLog2));
    if (entry == nullptr) {
        return CSTATE_RESOURCES_NO_MEMORY;
    }
    // PutBufferEntry sets selected fields only; clearing first gives the remaining bits a defined
    // value.
    memset(entry, 0, sizeof(*entry));
    const auto* geometry = reinterpret_cast<const cstate_geometry_indices*>(state->geometry_record);
    if (geometry != nullptr) {
        PutBufferEntry(entry, geometry->output_address, geometry->output_size);
    } else {
        PutBufferEntry(entry, 0, 0);
    }
    *table = reinterpret_cast<uintptr_t>(entry);
    *count = 1;
    return CSTATE_RESOURCES_OK;
}

// The table has its full length even without a side record; its entries then have address and size
// 0. On failure the outputs stay untouched.
int cstate_build_tess_buffer_table(const cstate_draw_state* state, cmem_chunk_list* arena, uint64_t* table,
                                   uint32_t* count)
{
    auto* entries =
        static_cast<cstate_usharp*>(cstate_desc_carve(arena, CSTATE_TESS_TABLE_BYTES, kTessTableAlignmentLog2));
    if (entries == nullptr) {
        return CSTATE_RESOURCES_NO_MEMORY;
    }
    memset(entries, 0, CSTATE_TESS_TABLE_BYTES);
    const auto* records = static_cast<const cstate_tess_buffer*>(state->side_record);
    for (uint32_t k = 0; k < CSTATE_TESS_BUFFERS; ++k) {
        if (records == nullptr) {
            PutBufferEntry(&entries[k], 0, 0);
            continue;
        }
        // Table order differs from record order: entry 1, for instance, reads record 3.
        const cstate_tess_buffer& record = records[kTessRecordOfEntry[k]];
        PutBufferEntry(&entries[k], record.address, record.size);
    }
    *table = reinterpret_cast<uintptr_t>(entries);
    *count = CSTATE_TESS_BUFFERS;
    return CSTATE_RESOURCES_OK;
}

// The block must be large enough for every copy's destination offset plus length, since only the
// uniform index is checked here.
void cstate_write_uniform_block(const cstate_uniform_storage* storage, const cstate_uniform_copy_list* copies,
                                uint8_t* block)
{
    if (storage == nullptr || copies == nullptr || copies->count == 0 || copies->entries == nullptr ||
        storage->count == 0) {
        return;
    }
    uint32_t previous = CSTATE_ENTRY_UNUSED;
    uint32_t offset = 0;
    for (uint32_t i = 0; i < copies->count; ++i) {
        const cstate_uniform_copy& copy = copies->entries[i];
        if (copy.uniform >= storage->count) {
            continue;
        }
        // Consecutive copies from one uniform reuse its data offset, so the record is read again
        // only when the index changes. A skipped index leaves both values intact for the next
        // copy.
        if (copy.uniform != previous) {
            offset = storage->records[copy.uniform][2];
            previous = copy.uniform;
        }
        CopyValue(block + copy.destination_offset, storage->data + offset + copy.source_offset, copy.length);
    }
}

// Counts whole elements after the fixed part: size 100, start 20 and stride 12 give 80 / 12 = 6,
// dropping the last 8 bytes. Rejecting a size below start keeps the subtraction from wrapping, and
// a zero stride never reaches the division.
uint32_t cstate_storage_element_count(const cstate_buffer_binding* bound, uint32_t start, uint32_t stride)
{
    if (bound == nullptr || bound->address == 0 || stride == 0 || bound->size < start) {
        return 0;
    }
    return (bound->size - start) / stride;
}

int cstate_write_runtime_sizes(const cstate_buffer_bindings* bindings, const cstate_storage_items* items,
                               uint32_t first, cstate_uniform_store_fn store, void* user)
{
    if (items->items == nullptr || items->count == 0) {
        return CSTATE_RESOURCES_OK;
    }
    // Must come before the loop below, which fills a fixed-size array on the stack.
    if (items->count > CSTATE_RUNTIME_SIZE_ITEMS) {
        return CSTATE_RESOURCES_TOO_MANY;
    }
    const cstate_storage_item* order[CSTATE_RUNTIME_SIZE_ITEMS];
    for (uint32_t i = 0; i < items->count; ++i) {
        order[i] = &items->items[i];
    }
    // Sorts pointers, so the caller's list keeps its order while slots are assigned by ascending
    // table entry.
    qsort(order, items->count, sizeof(order[0]), cstate_compare_storage_items);
    for (uint32_t i = 0; i < items->count; ++i) {
        const cstate_storage_item& item = *order[i];
        if (item.entry == CSTATE_ENTRY_UNUSED || item.array_stride == 0) {
            continue;
        }
        const cstate_buffer_binding* bound = BindingAt(bindings->storage, bindings->storage_count, item.binding);
        const cstate_runtime_size value{bound != nullptr ? bound->address : 0,
                                        cstate_storage_element_count(bound, item.fixed_size, item.array_stride), 0};
        // The slot is the sorted position, and skipped items still use one up: if the second of
        // three has stride 0, slots first and first + 2 are written. The value is a local, so the
        // callback must copy what it needs before returning.
        store(user, first + i, &value, sizeof(value));
    }
    return CSTATE_RESOURCES_OK;
}
