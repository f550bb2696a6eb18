/*
 * Manages the lifetime of a stage's executable record, orders and finds its variants, and
 * assembles descriptor blocks from a variant's tables. Building a varying block copies the
 * precomputed part, moves its slots by the given relocation and then writes targets whose values
 * come from uniforms. When uniforms change later, the same target code can either compare the
 * block with the new values or rewrite it. Release functions free what a record points to and
 * leave the record itself to its owner; only destroy frees the executable too.
 */
#include "gles/cpom/install/cpom_executable.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "gles/cpom/install/cpom_constants.h"
#include "gles/cpom/cpom_instance.h"
#include "gles/cpom/cpom_module.h"
#include "gles/cpom/fcp/cpom_fcp_codegen.h"
#include "gles/cpom/fcp/cpom_fcp_programs.h"
#include "umd/desc/pfd.h"

namespace {

namespace Header = cpom_varying_header;
using DescLayout::Load;
using DescLayout::Store;
constexpr uint32_t FRAGMENT_VARYING_HEADER = CPOM_VARYING_HEADER_SIZE;
constexpr uint32_t SPECIAL_FIRST = CPOM_VARYING_SPECIAL_BYTE;
constexpr uint32_t SPECIAL_SIZE = CPOM_VARYING_SPECIAL_SIZE;
constexpr uint32_t PLAIN_FIRST = CPOM_VARYING_PLAIN_BYTE;
constexpr uint32_t PLAIN_SIZE = CPOM_VARYING_PLAIN_SIZE;
// A special descriptor's target value: 11-bit signed, fixed point with 6
// fraction bits.
using Target = DescLayout::Pfd::Imms;
constexpr uint32_t TARGET_SIGN = 1u << (Target::width - 1);
// With 6 fraction bits the field spans -16 to just under 16.
constexpr int32_t TARGET_MAX = 1023;
constexpr int32_t TARGET_MIN = -1024;
constexpr float TARGET_SCALE = 64.0f;
// Variant flags at or below this bit leave a variant "plain" for sorting.
constexpr uint32_t PLAIN_FLAG_MASK = 0xFu;

// Empties the set but not the struct around it. Pointers are cleared as they are freed and counts
// are zeroed last, since the loops still need them, so a second call finds nothing to free.
void release_set(cpom_executable_set* set)
{
    // Entries refer to variants and tables without owning them, so only the array is freed here.
    cpom_free(set->entries);
    set->entries = nullptr;
    for (uint64_t i = 0; set->variants != nullptr && i < set->variant_count; ++i) {
        cpom_stage_variant_release(&set->variants[i]);
    }
    cpom_free(set->variants);
    set->variants = nullptr;
    for (uint64_t i = 0; set->tables != nullptr && i < set->table_count; ++i) {
        cpom_stage_tables_free(&set->tables[i]);
    }
    cpom_free(set->tables);
    set->tables = nullptr;
    for (uint64_t i = 0; set->extra_variants != nullptr && i < set->extra_count; ++i) {
        cpom_stage_variant_release(&set->extra_variants[i]);
    }
    cpom_free(set->extra_variants);
    set->extra_variants = nullptr;
    if (set->output_items != nullptr) {
        for (uint32_t i = 0; set->output_items->entries != nullptr && i < set->output_items->count; ++i) {
            cpom_free(set->output_items->entries[i].record);
        }
        cpom_free(set->output_items->entries);
        cpom_free(set->output_items);
        set->output_items = nullptr;
    }
    set->table_count = 0;
    set->variant_count = 0;
    set->extra_count = 0;
}

// Takes the pointer by reference so that the caller's field is cleared too.
void free_part(uint8_t*& part)
{
    cpom_free_if_set(part);
    part = nullptr;
}

// The member pointer selects which table is copied. A missing entry, table set or part gives
// zeros, so the destination is fully written in every case and must hold size bytes.
void copy_part(const cpom_variant_entry* entry, uint8_t* cpom_stage_tables::*part, uint32_t size, void* destination)
{
    const uint8_t* source = entry != nullptr && entry->tables != nullptr ? entry->tables->*part : nullptr;
    if (source != nullptr) {
        memcpy(destination, source, size);
    } else {
        memset(destination, 0, size);
    }
}

// Clamping the header's count keeps the loops and copies that use it within the descriptors a
// block has room for.
uint32_t special_count(const uint8_t* block)
{
    const auto n = static_cast<uint32_t>(Load<Header::Specials>(block));
    return n < CPOM_SPECIAL_DESCRIPTORS ? n : CPOM_SPECIAL_DESCRIPTORS;
}

uint32_t plain_count(const uint8_t* block)
{
    const auto m = static_cast<uint32_t>(Load<Header::Plains>(block));
    return m < CPOM_PLAIN_DESCRIPTORS ? m : CPOM_PLAIN_DESCRIPTORS;
}

// The fixed-point target of a float, truncated toward zero and saturated to
// the field; NaN reads as 0.
int32_t to_target(float value)
{
    // 1.5 becomes 96, -0.01 becomes 0 and 20.0 saturates at 1023. The limits are tested before the
    // cast because converting an out-of-range float to an integer is undefined.
    const float scaled = value * TARGET_SCALE;
    // Only NaN differs from itself.
    if (!(scaled == scaled)) {
        return 0;
    }
    if (scaled <= static_cast<float>(TARGET_MIN)) {
        return TARGET_MIN;
    }
    if (scaled >= static_cast<float>(TARGET_MAX)) {
        return TARGET_MAX;
    }
    return static_cast<int32_t>(truncf(scaled));
}

float read_uniform(const cpom_uniform_storage* uniforms, const cpom_relocation& relocation)
{
    // Missing storage or an unknown block reads as 0 instead of failing the draw.
    if (uniforms == nullptr || uniforms->memory == nullptr || uniforms->blocks == nullptr ||
        relocation.buffer >= uniforms->block_count) {
        return 0.0f;
    }
    const uint64_t at = static_cast<uint64_t>(uniforms->blocks[relocation.buffer].offset) + relocation.offset;
    // The whole float must lie inside the storage: with 64 bytes in total, position 60 is read and
    // 61 gives 0.
    if (at + sizeof(float) > uniforms->total_size) {
        return 0.0f;
    }
    float value;
    memcpy(&value, uniforms->memory + at, sizeof(value));
    return value;
}

// The uniform-fed target of special descriptor i, or false when the
// descriptor is not fed from a uniform.
bool target_of(const cpom_variant_entry* entry, const cpom_uniform_storage* uniforms, uint32_t i, int32_t* target)
{
    const cpom_stage_variant* variant = entry->variant;
    const cpom_fragment_varying_map* map = entry->tables != nullptr ? entry->tables->varying_map : nullptr;
    // No bound is checked for side_pairs, so i must come from a clamped special count.
    if (map == nullptr || variant == nullptr || variant->relocations == nullptr || variant->relocation_count == 0 ||
        map->side_pairs[i].kind != CPOM_SIDE_PAIR_UNIFORM) {
        return false;
    }
    *target = 0;
    // The first relocation whose destination matches the pair's id supplies the value. Without a
    // match the target stays 0, and the descriptor still counts as fed from a uniform.
    for (uint32_t r = 0; r < variant->relocation_count; ++r) {
        if (variant->relocations[r].destination == map->side_pairs[i].id) {
            *target = to_target(read_uniform(uniforms, variant->relocations[r]));
            break;
        }
    }
    return true;
}

uint8_t* special_descriptor(uint8_t* block, uint32_t i)
{
    return block + SPECIAL_FIRST + i * SPECIAL_SIZE;
}

void store_target(uint8_t* block, uint32_t i, int32_t target)
{
    // The mask keeps the low 11 bits of the two's complement value, so -96 is stored as 1952.
    Store<Target>(special_descriptor(block, i), static_cast<uint32_t>(target) & (2 * TARGET_SIGN - 1));
}

int32_t stored_target(uint8_t* block, uint32_t i)
{
    const auto field = static_cast<uint32_t>(Load<Target>(special_descriptor(block, i)));
    // Undoes the masking of store_target: 1952 has the sign bit 1024 set, so 2048 is subtracted
    // and -96 comes back.
    return (field & TARGET_SIGN) != 0 ? static_cast<int32_t>(field) - static_cast<int32_t>(2 * TARGET_SIGN)
                                      : static_cast<int32_t>(field);
}

}  // namespace

// Overwrites pointers without freeing them, so the record must be new or already cleared.
void cpom_stage_executable_init(cpom_stage_executable* executable, cpom_stage_slot slot)
{
    memset(executable, 0, sizeof(*executable));
    executable->created_stage = slot;
}

void cpom_stage_executable_clear(cpom_stage_executable* executable)
{
    release_set(&executable->set);
    // The second set is looked at only when has_second is exactly 1.
    if (executable->has_second == 1) {
        release_set(&executable->second);
    }
    cpom_free(executable->block_sizes);
    executable->block_sizes = nullptr;
}

// Frees what the variant owns but not the variant, which sits in an array that release_set frees
// afterwards. Null is accepted.
void cpom_stage_variant_release(cpom_stage_variant* variant)
{
    if (variant == nullptr) {
        return;
    }
    cmem_handle_free(&variant->code_memory);
    cpom_free(variant->relocations);
    variant->relocations = nullptr;
    cpom_constant_nodes_free(variant->buffer_descriptors);
    variant->buffer_descriptors = nullptr;
    cpom_fcp_programs_free(variant->fcp_programs);
    variant->fcp_programs = nullptr;
    cpom_fcp_chunk_list_free(variant->chunks);
    variant->chunks = nullptr;
}

// Frees each part separately and leaves the struct, which is also an array element in a set.
void cpom_stage_tables_free(cpom_stage_tables* tables)
{
    if (tables == nullptr) {
        return;
    }
    cpom_free_if_set(tables->further);
    tables->further = nullptr;
    free_part(tables->vertex);
    free_part(tables->fragment_program);
    free_part(tables->eval_word);
    free_part(tables->fragment_varying);
    free_part(tables->compute);
    free_part(tables->control);
    free_part(tables->evaluation);
    free_part(tables->fragment_flags);
    cpom_free_if_set(tables->sampler_slots);
    tables->sampler_slots = nullptr;
    cpom_free_if_set(tables->varying_map);
    tables->varying_map = nullptr;
}

int cpom_variant_size_is_zero(const cpom_stage_variant* variant)
{
    return variant->total_size == 0 ? 1 : 0;
}

// Variants with no flag above the low four bits come first, so flags 0x3 sort before 0x10 whatever
// their order fields say. Within a class the order field decides, then the index, which gives a
// fixed result even with a sort that is not stable. Every entry needs a variant.
int cpom_variant_entry_compare(const void* a, const void* b)
{
    const auto* x = static_cast<const cpom_variant_entry*>(a);
    const auto* y = static_cast<const cpom_variant_entry*>(b);
    const int x_class = (x->variant->variant_flags & ~PLAIN_FLAG_MASK) != 0 ? 1 : 0;
    const int y_class = (y->variant->variant_flags & ~PLAIN_FLAG_MASK) != 0 ? 1 : 0;
    if (x_class != y_class) {
        return x_class < y_class ? -1 : 1;
    }
    if (x->variant->order != y->variant->order) {
        return x->variant->order < y->variant->order ? -1 : 1;
    }
    return x->index < y->index ? -1 : x->index > y->index ? 1 : 0;
}

// Rounds a byte count up to whole words and then to groups of eight words: 37 bytes are 10 words,
// hence two groups or 64 bytes.
uint64_t cpom_relocation_storage_size(uint64_t end)
{
    const uint64_t words = (end + 3) / 4;
    return ((words + 7) / 8) * 8 * 4;
}

// Takes the largest of three needs, not their sum. Nine registers round up to 16, or 64 bytes; 20
// folding words need 80 bytes and win over that. The folding size is not rounded to 32 bytes.
uint64_t cpom_variant_storage_size(uint32_t register_count, uint64_t relocation_size, uint32_t folding_words)
{
    uint64_t size = ((static_cast<uint64_t>(register_count) + 7) / 8) * 32;
    if (relocation_size > size) {
        size = relocation_size;
    }
    const uint64_t folding = 4ull * folding_words;
    return folding != 0 && folding > size ? folding : size;
}

// Needs an exact match of the flags and searches the main set only, not the second. The result
// points into the set and ends with it.
const cpom_variant_entry* cpom_executables_find(const cpom_stage_executable* executable, uint32_t variant_flags)
{
    const cpom_executable_set& set = executable->set;
    for (uint64_t i = 0; set.entries != nullptr && i < set.variant_count; ++i) {
        if (set.entries[i].variant != nullptr && set.entries[i].variant->variant_flags == variant_flags) {
            return &set.entries[i];
        }
    }
    return nullptr;
}

// This and the similar copies below differ only in the part and its fixed size, which the
// destination must be able to hold.
void cpom_executable_copy_props_a(const cpom_variant_entry* entry, void* destination)
{
    copy_part(entry, &cpom_stage_tables::vertex, CPOM_PART_VERTEX_SIZE, destination);
}

void cpom_executable_copy_props_b(const cpom_variant_entry* entry, void* destination)
{
    copy_part(entry, &cpom_stage_tables::fragment_program, CPOM_PART_FRAGMENT_PROGRAM_SIZE, destination);
}

void cpom_executable_copy_props_c(const cpom_variant_entry* entry, void* destination)
{
    copy_part(entry, &cpom_stage_tables::eval_word, CPOM_PART_EVAL_WORD_SIZE, destination);
}

void cpom_executable_copy_code_view(const cpom_variant_entry* entry, void* destination)
{
    copy_part(entry, &cpom_stage_tables::compute, CPOM_PART_COMPUTE_SIZE, destination);
}

void cpom_executable_copy_props_d(const cpom_variant_entry* entry, void* destination)
{
    copy_part(entry, &cpom_stage_tables::control, CPOM_PART_CONTROL_SIZE, destination);
}

void cpom_executable_copy_props_e(const cpom_variant_entry* entry, void* destination)
{
    copy_part(entry, &cpom_stage_tables::evaluation, CPOM_PART_EVALUATION_SIZE, destination);
}

// Replaces single bits and keeps the rest of both bytes: flag 0 goes to bit 0 of byte 5, flags 2
// and 3 to bits 7 and 6 of byte 4. Without a flag table the descriptor stays as it is, unlike the
// copies above, which write zeros.
void cpom_executable_apply_flags(const cpom_variant_entry* entry, uint8_t* descriptor)
{
    const uint8_t* flags = entry != nullptr && entry->tables != nullptr ? entry->tables->fragment_flags : nullptr;
    if (flags == nullptr) {
        return;
    }
    descriptor[5] = static_cast<uint8_t>((descriptor[5] & ~0x01u) | (flags[0] & 1u));
    descriptor[4] = static_cast<uint8_t>((descriptor[4] & ~0x80u) | ((flags[2] & 1u) << 7));
    descriptor[4] = static_cast<uint8_t>((descriptor[4] & ~0x40u) | ((flags[3] & 1u) << 6));
}

void cpom_descriptor_relocate(uint8_t* block, const cpom_slot_relocation* relocation)
{
    // The compact form has one input less: a size of 10 with an addend of 3 becomes 12, not 13.
    uint64_t size = Load<Header::InputSize>(block) + (relocation->input_size_addend & 0xFF);
    if (relocation->compact != 0) {
        Store<Header::Input33>(block, 0u);
        size -= 1;
    }
    Store<Header::InputSize>(block, size & 0xFF);

    for (uint32_t i = 0; relocation->special_addends != nullptr && i < relocation->special_count &&
                         i < CPOM_SPECIAL_DESCRIPTORS;
         ++i) {
        uint8_t& slot = block[SPECIAL_FIRST + i * SPECIAL_SIZE];
        // Bit 7 is not part of the slot and must survive, so the sum is held to seven bits: 0x85
        // plus 4 gives 0x89.
        slot = static_cast<uint8_t>((slot & 0x80u) | ((slot + relocation->special_addends[i]) & 0x7Fu));
    }
    const uint32_t wide = static_cast<uint32_t>(Load<Header::Input41>(block)) * 2;
    for (uint32_t j = 0; relocation->plain_addends != nullptr && j < relocation->plain_count &&
                         j < CPOM_PLAIN_DESCRIPTORS;
         ++j) {
        uint8_t& slot = block[PLAIN_FIRST + j * PLAIN_SIZE];
        const auto addend = static_cast<uint32_t>(relocation->plain_addends[j]);
        if (relocation->compact == 0) {
            slot = static_cast<uint8_t>(slot + (addend & 0xFF));
            continue;
        }
        // Slots above the threshold close up by one, and whatever then sits on the threshold moves
        // on by wide. With threshold 4, wide 2 and addend 1, slot 3 becomes 4, slots 4 and 5 both
        // become 7, and slot 6 becomes 6.
        const uint32_t d = relocation->compaction_threshold;
        const uint32_t e = slot;
        const uint32_t f = e > d ? e - 1 : e;
        const uint32_t g = f == d ? d + wide : f;
        slot = static_cast<uint8_t>(addend + g);
    }
}

void cpom_executable_build_descriptor(const cpom_variant_entry* entry, const cpom_uniform_storage* uniforms,
                                      uint8_t* block, const cpom_slot_relocation* relocation)
{
    const uint8_t* part = entry != nullptr && entry->tables != nullptr ? entry->tables->fragment_varying : nullptr;
    if (part == nullptr) {
        // A zeroed header has a special count of 0, so a later target pass finds nothing to write.
        memset(block, 0, FRAGMENT_VARYING_HEADER);
    } else {
        // Only descriptors the header counts are copied; the block's bytes behind them keep their
        // earlier content.
        memcpy(block, part, FRAGMENT_VARYING_HEADER);
        memcpy(block + SPECIAL_FIRST, part + SPECIAL_FIRST, special_count(part) * SPECIAL_SIZE);
        memcpy(block + PLAIN_FIRST, part + PLAIN_FIRST, plain_count(part) * PLAIN_SIZE);
    }
    if (relocation != nullptr) {
        cpom_descriptor_relocate(block, relocation);
    }
    if (part == nullptr) {
        return;
    }
    // Descriptors not fed from a uniform keep the value copied from the part.
    const uint32_t n = special_count(block);
    for (uint32_t i = 0; i < n; ++i) {
        int32_t target;
        if (target_of(entry, uniforms, i, &target)) {
            store_target(block, i, target);
        }
    }
}

// With compare set, nothing is written, and 1 means that a stored target no longer matches the
// uniforms. Otherwise the targets are rewritten and the result is 1. A stored 96 still matches a
// uniform of 1.51, since 96.64 truncates to 96. A null entry has no targets to check or write.
int cpom_pack_target_constants(uint8_t* block, const cpom_uniform_storage* uniforms, const cpom_variant_entry* entry,
                               int compare)
{
    const uint32_t n = special_count(block);
    for (uint32_t i = 0; entry != nullptr && i < n; ++i) {
        int32_t target;
        if (!target_of(entry, uniforms, i, &target)) {
            continue;
        }
        if (compare != 0) {
            // The saturated low end never compares equal: the field cannot
            // tell a clamped value from one that was exactly representable.
            if (target == TARGET_MIN || target != stored_target(block, i)) {
                return 1;
            }
        } else {
            store_target(block, i, target);
        }
    }
    return compare != 0 ? 0 : 1;
}

// The executable record the link driver creates per stage slot, and the
// counts and buffer sizes it stores there.
cpom_stage_executable* cpom_stage_executable_create(cctx_context* /*context*/, cpom_stage_slot slot)
{
    // Returns null when memory runs out; a record obtained here goes back through
    // cpom_stage_executable_destroy.
    auto* executable = static_cast<cpom_stage_executable*>(cpom_calloc(1, sizeof(cpom_stage_executable)));
    if (executable != nullptr) {
        cpom_stage_executable_init(executable, slot);
    }
    return executable;
}

void cpom_stage_executable_destroy(cpom_stage_executable* executable)
{
    if (executable != nullptr) {
        cpom_stage_executable_clear(executable);
        cpom_free(executable);
    }
}

void cpom_stage_executable_set_option70(cpom_stage_executable* executable, uint32_t value)
{
    if (executable != nullptr) {
        executable->option70 = value;
    }
}

void cpom_stage_executable_set_counts(cpom_stage_executable* executable, const cpom_executable_counts* counts)
{
    executable->counts = *counts;
}

// The pointer refers into the executable, so it shows later changes by set_counts and ends with
// the record.
const cpom_executable_counts* cpom_stage_executable_counts(const cpom_stage_executable* executable)
{
    return &executable->counts;
}

// The size array stays owned by the executable and is valid until the sizes are replaced or the
// record is cleared.
void cpom_stage_executable_get_buffers(const cpom_stage_executable* executable, const uint64_t** sizes,
                                       uint32_t* count, uint32_t* uniform_blocks)
{
    *sizes = executable->block_sizes;
    *count = executable->buffer_count;
    *uniform_blocks = executable->uniform_block_count;
}

// Takes ownership of sizes, which must therefore be memory that cpom_free accepts. It must not be
// the array already held, because that one is freed first.
void cpom_stage_executable_set_buffer_sizes(cpom_stage_executable* executable, uint64_t* sizes, uint32_t count,
                                            uint32_t uniform_blocks)
{
    cpom_free(executable->block_sizes);
    executable->block_sizes = sizes;
    executable->buffer_count = count;
    executable->uniform_block_count = uniform_blocks;
}
