/*
 * Stores per-stage entry pointers in a uniform record and reads fields back out of them. Storing
 * an entry also sets its bit in one of two masks, stage_mask for slots 0 to 5 and extra_mask for
 * the later ones, and rebuilds that mask's packed list. The entry readers pick a slot, either the
 * lowest used one or one the caller names, and copy a word out by its position, so one helper
 * serves several entry layouts. A slot without an entry yields a default that differs from reader
 * to reader.
 */
#include "gles/cpom/symbols/cpom_uniform.h"

#include <string.h>

#include "gles/cpom/symbols/cpom_types.h"

namespace {

constexpr uint32_t FIRST_AUX = 6;
// Bit 6, just above the six stage bits: it stops the scan of an empty stage mask at 6.
constexpr uint32_t WALK_END = 0x40;
// One past the last slot. used() refuses it, so the result of first_slot needs no check of its
// own.
constexpr uint32_t NO_SLOT = CPOM_STAGE_SLOT_COUNT;

uint32_t lowest_bit(uint32_t word)
{
    // __builtin_ctz is undefined for 0, so 0 is answered separately.
    return word == 0 ? 32 : static_cast<uint32_t>(__builtin_ctz(word));
}

// The lowest used stage; with fallback, slot 6 when no stage is used and
// the extra mask has it.
uint32_t first_slot(const cpom_uniform* record, bool fallback)
{
    // A stage_mask of 0x22 becomes 0x62 and gives slot 1; an empty mask becomes 0x40 and gives 6,
    // which is not a stage.
    const uint32_t slot = lowest_bit(record->stage_mask | WALK_END);
    if (slot < FIRST_AUX) {
        return slot;
    }
    return fallback && (record->extra_mask & (1u << FIRST_AUX)) != 0 ? FIRST_AUX : NO_SLOT;
}

bool used(const cpom_uniform* record, uint32_t slot)
{
    if (slot >= CPOM_STAGE_SLOT_COUNT) {
        return false;
    }
    const uint32_t mask = slot < FIRST_AUX ? record->stage_mask : record->extra_mask;
    // The bit alone is not enough: cpom_uniform_set_stage_entry sets it for a null entry too.
    return (mask & (1u << slot)) != 0 && record->entries[slot] != nullptr;
}

// Reads the 32-bit word at position index of a slot's entry, or returns fallback when the slot is
// not used. The entry must be at least (index + 1) * 4 bytes long; nothing here checks that.
uint32_t entry_word(const cpom_uniform* record, uint32_t slot, uint32_t index, uint32_t fallback)
{
    if (!used(record, slot)) {
        return fallback;
    }
    uint32_t word = 0;
    // A byte copy reads the word whatever type the entry has, without breaking the aliasing rules.
    memcpy(&word, static_cast<const uint8_t*>(record->entries[slot]) + index * 4, sizeof(word));
    return word;
}

}  // namespace

void cpom_uniform_set_location(cpom_uniform* record, int32_t location)
{
    record->location = location;
}

int32_t cpom_uniform_location(const cpom_uniform* record)
{
    return record->location;
}

// The record keeps the pointer and not a copy, so the entry must outlive its use through the
// record. Mask bits are only added here, never cleared.
void cpom_uniform_set_stage_entry(cpom_uniform* record, cpom_stage_slot slot, void* entry)
{
    if (slot >= CPOM_STAGE_SLOT_COUNT) {
        return;
    }
    record->entries[slot] = entry;
    if (slot < FIRST_AUX) {
        record->stage_mask = static_cast<uint16_t>(record->stage_mask | (1u << slot));
        record->stage_list = cpom_stage_list_of_mask(record->stage_mask);
    } else {
        record->extra_mask = static_cast<uint16_t>(record->extra_mask | (1u << slot));
        // The extra list counts from the first auxiliary slot: slot 7 alone is mask 0x80, which
        // shifts down to 2.
        record->extra_list = cpom_stage_list_of_mask(record->extra_mask >> FIRST_AUX);
    }
}

// The node lies at a different place in each entry type, so the kind picks the cast. Opaque and
// input or output records give null.
const cpom_type_node* cpom_uniform_get_type_info(const cpom_uniform* record)
{
    if (record->kind == CPOM_UNIFORM_DEFAULT) {
        const uint32_t slot = first_slot(record, true);
        return used(record, slot) ? static_cast<const cpom_uniform_element*>(record->entries[slot])->node : nullptr;
    }
    if (record->kind == CPOM_UNIFORM_BLOCK) {
        // Blocks do not fall back to an auxiliary slot; the block tables of cpom_record_arrays
        // have just six slots.
        const uint32_t slot = first_slot(record, false);
        return used(record, slot) ? static_cast<const cpom_block_entry*>(record->entries[slot])->node : nullptr;
    }
    return nullptr;
}

uint32_t cpom_uniform_first_entry_word0(const cpom_uniform* record)
{
    // Word 0 is the format of a cpom_uniform_element. With no entry the result is 40, not 0.
    return entry_word(record, first_slot(record, true), 0, 40);
}

uint32_t cpom_uniform_first_entry_word1(const cpom_uniform* record)
{
    return entry_word(record, first_slot(record, true), 1, 0);
}

uint32_t cpom_uniform_first_entry_word2(const cpom_uniform* record)
{
    return entry_word(record, first_slot(record, true), 2, 0);
}

uint32_t cpom_uniform_first_entry_word3(const cpom_uniform* record)
{
    return entry_word(record, first_slot(record, true), 3, 0);
}

// Gives 0 both when no slot is used and when the entry has no node. Entries of a record that is
// not a block are read as cpom_uniform_element.
int32_t cpom_uniform_first_node_size(const cpom_uniform* record)
{
    const cpom_type_node* node = nullptr;
    const uint32_t slot = first_slot(record, true);
    if (used(record, slot)) {
        node = record->kind == CPOM_UNIFORM_BLOCK ? static_cast<const cpom_block_entry*>(record->entries[slot])->node
                                                  : static_cast<const cpom_uniform_element*>(record->entries[slot])->node;
    }
    return node != nullptr ? node->size : 0;
}

uint32_t cpom_uniform_first_stage_value(const cpom_uniform* record)
{
    // Looks at the six stages only, so a record held by slot 6 alone gives 0 here, while
    // cpom_uniform_first_entry_word2 reads that slot.
    return entry_word(record, first_slot(record, false), 2, 0);
}

int32_t cpom_uniform_first_stage_word1(const cpom_uniform* record)
{
    return static_cast<int32_t>(entry_word(record, first_slot(record, false), 1, 255));
}

// Reads just the first 16 bits of the entry, which is the slot field of a cpom_opaque_entry. An
// unused slot gives 0xFFFF, the same value as CPOM_NO_IMAGE_SLOT.
uint16_t cpom_uniform_stage_location(const cpom_uniform* record, cpom_stage_slot slot)
{
    if (!used(record, slot)) {
        return 0xFFFF;
    }
    uint16_t value = 0;
    memcpy(&value, record->entries[slot], sizeof(value));
    return value;
}

int32_t cpom_uniform_stage_entry_word0(const cpom_uniform* record, cpom_stage_slot slot)
{
    // The all-ones default turns into -1 in the signed result.
    return static_cast<int32_t>(entry_word(record, slot, 0, 0xFFFFFFFFu));
}

int32_t cpom_uniform_stage_entry_word1(const cpom_uniform* record, cpom_stage_slot slot)
{
    return static_cast<int32_t>(entry_word(record, slot, 1, 0xFFFFFFFFu));
}

// Word 4 is the byte offset of a cpom_uniform_element. The default 0 looks the same as a real
// offset of 0, so a caller that must tell them apart has to check the slot in another way.
uint32_t cpom_uniform_stage_entry_word4(const cpom_uniform* record, cpom_stage_slot slot)
{
    return entry_word(record, slot, 4, 0);
}

uint32_t cpom_uniform_stage_entry_first(const cpom_uniform* record, cpom_stage_slot slot)
{
    return entry_word(record, slot, 0, 0xFFFFFFFFu);
}
