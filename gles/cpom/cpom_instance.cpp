/*
 * Builds the changeable state of a linked program: an instance holds one record per stage in use,
 * and a record owns uniform storage, a sampler table, a block table and its resource bindings.
 * Creation sizes and fills the records first, then completes the block, storage and image tables
 * from the program's symbols, which needs the records in place. Uniform stores walk the stages a
 * uniform names, convert the value to each stage's form, write it within the storage bounds and
 * bump that storage's change counter. A store can also be planned as descriptors that pair a
 * destination with a converter. Storage and tables are reference counted, and storage memory may
 * belong to the caller, which the borrowed flag records.
 */
#include "gles/cpom/cpom_instance.h"

#include <string.h>

#include "gles/base/cdbg.h"
#include "gles/base/stdlibp_float.h"
#include "gles/cpom/link/cpom_link_later.h"
#include "gles/cpom/cpom_module.h"
#include "gles/cpom/symbols/cpom_symbol_table.h"
#include "umd/utils/secure/securec.h"

namespace {

// Storage blocks start on multiples of this many bytes, and their sizes are given in these units.
constexpr uint32_t STORAGE_UNIT = 16;
// A stage word packs the block number into its top 4 bits and the byte offset into the low 28:
// 0x20000040 is block 2, offset 0x40.
constexpr uint32_t OFFSET_MASK = 0x0FFFFFFF;
constexpr uint32_t BLOCK_SHIFT = 28;
constexpr uint32_t COUNTER_BIAS = 0x97531;
// Marks a sampler slot that shares its unit with no other slot.
constexpr uint16_t NO_GROUP = 0xFFFF;
// From this slot on, a uniform's extra_mask is consulted in place of stage_mask.
constexpr uint32_t FIRST_AUX = CPOM_AUX_FIRST;
// Limit for a stand-alone sampler's initial value; a longer one makes filling the stage record
// fail.
constexpr uint32_t INITIAL_VALUE_BYTES = 8;

// Indexed by the cpom_stage value, so the order of the names has to follow that enumeration.
const char* const STORAGE_BUILTINS[CPOM_STAGE_COUNT] = {
    "gl_orvanta_SSBOCompute",  "gl_orvanta_SSBOVertex",   "gl_orvanta_SSBOTessCtrl",
    "gl_orvanta_SSBOTessEval", "gl_orvanta_SSBOGeometry", "gl_orvanta_SSBOFragment"};

// Derives the start from the low 32 bits of the owner's address, so counters of different owners
// tend to start apart. The subtraction is unsigned and may wrap.
uint32_t counter_start(const void* owner)
{
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(owner)) - COUNTER_BIAS;
}

// Drops one reference and destroys the object with the last one. A null object is accepted, which
// lets a half-built record be freed. The callers cast their tables to cpom_refcounted, so the
// header must stay the first member of those types.
void release_object(cpom_refcounted* object)
{
    if (object != nullptr && __atomic_sub_fetch(&object->reference_count, 1, __ATOMIC_ACQ_REL) == 0) {
        __atomic_thread_fence(__ATOMIC_SEQ_CST);
        object->destroy(object);
    }
}

void destroy_storage(cpom_refcounted* object)
{
    auto* storage = reinterpret_cast<cpom_uniform_storage*>(object);
    // Borrowed memory belongs to whoever passed it to cpom_program_instance_set_storage and is
    // left alone.
    if (storage->borrowed == 0) {
        cpom_free(storage->memory);
    }
    cpom_free(storage->blocks);
    cpom_free(storage);
}

// May run on a table whose arrays were not allocated yet; the zeroed allocation leaves those
// pointers null.
void destroy_samplers(cpom_refcounted* object)
{
    auto* table = reinterpret_cast<cpom_sampler_table*>(object);
    cpom_free(table->records);
    cpom_free(table->attributes);
    cpom_free(table);
}

void destroy_blocks(cpom_refcounted* object)
{
    auto* table = reinterpret_cast<cpom_block_table*>(object);
    cpom_free(table->records);
    cpom_free(table);
}

// The object comes back zeroed with one reference, which belongs to the caller, or null when
// memory is short. T needs a cpom_refcounted member named header.
template <typename T>
T* new_object(void (*destroy)(cpom_refcounted*))
{
    auto* object = static_cast<T*>(cpom_calloc(1, sizeof(T)));
    if (object != nullptr) {
        object->header.destroy = destroy;
        object->header.reference_count = 1;
    }
    return object;
}

// Returns false so that a caller can log the failed copy and report it in one statement.
bool copy_failed()
{
    cpom_log_copy_failure();
    return false;
}

// The stages a uniform's masks name, stages first, then auxiliary stages.
template <typename F>
void for_each_stage(const cpom_uniform* uniform, F&& visit)
{
    for (uint32_t slot = 0; slot < CPOM_STAGE_SLOT_COUNT; ++slot) {
        // Both masks are tested at the slot's own bit; the auxiliary bits are not shifted down to
        // start at 0. A set bit with a null entry is passed over, so visitors get a non-null
        // entry.
        const uint32_t mask = slot < FIRST_AUX ? uniform->stage_mask : uniform->extra_mask;
        if ((mask & (1u << slot)) != 0 && uniform->entries[slot] != nullptr) {
            visit(slot, uniform->entries[slot]);
        }
    }
}

// An element counts as used by its own mark or by its node's flag4; the node may be null.
bool entry_used(const cpom_uniform_element* element)
{
    return element->used != 0 || (element->node != nullptr && element->node->flag4 != 0);
}

// Turns an element's block and offset into an address, or null when the block is unknown or the
// start lies at or past the end. With a block at 32, an element offset of 8 and a total of 48, the
// result is memory + 40. Just the start is checked here, so callers compare the length with the 8
// bytes left.
uint8_t* value_address(cpom_uniform_storage* storage, const cpom_uniform_element* element)
{
    if (storage == nullptr || element->block >= storage->block_count) {
        return nullptr;
    }
    // The sum is made in 64 bits, since two 32-bit values could wrap to a small offset that passes
    // the test.
    const uint64_t at = uint64_t(storage->blocks[element->block].offset) + element->offset;
    return at < storage->total_size ? storage->memory + at : nullptr;
}

uint32_t float_bits(float f)
{
    uint32_t bits = 0;
    memcpy(&bits, &f, sizeof(bits));
    return bits;
}

// Converts length bytes of source words to the stage's form; the caller
// has checked that the destination takes them.
void convert(uint8_t* destination, const uint8_t* source, uint32_t conversion, uint32_t length)
{
    // Source values are 32-bit words; bytes past the last whole word are not converted.
    const uint32_t words = length / 4;
    switch (conversion) {
    case CPOM_CONVERT_NONE:
        // The plain copy takes a byte length, while the other converters take a word count.
        cpom_convert_copy(destination, source, length);
        break;
    case CPOM_CONVERT_HALF:
        cpom_convert_half(destination, source, words);
        break;
    case CPOM_CONVERT_INT16:
        cpom_convert_int16(destination, source, words);
        break;
    case CPOM_CONVERT_UINT16:
        cpom_convert_uint16(destination, source, words);
        break;
    case CPOM_CONVERT_BOOL16_FROM_INT:
        cpom_convert_bool16_from_int(destination, source, words);
        break;
    case CPOM_CONVERT_BOOL16_FROM_FLOAT:
        cpom_convert_bool16_from_float(destination, source, words);
        break;
    case CPOM_CONVERT_BOOL32_FROM_INT:
        cpom_convert_bool32_from_int(destination, source, words);
        break;
    case CPOM_CONVERT_BOOL32_FROM_FLOAT:
        for (uint32_t i = 0; i < words; ++i) {
            float f = 0;
            memcpy(&f, source + 4 * i, 4);
            // The mask removes the sign bit, so -0.0 (0x80000000) counts as false like 0.0, while
            // a NaN counts as true.
            const uint32_t value = (float_bits(f) & 0x7FFFFFFFu) != 0 ? 0xFFFFFFFFu : 0;
            memcpy(destination + 4 * i, &value, 4);
        }
        break;
    // An unknown conversion writes nothing.
    default:
        break;
    }
}

// Bytes a converted value of the given source length takes.
uint32_t converted_size(uint32_t conversion, uint32_t length)
{
    // The 16-bit forms halve the length: four floats, 16 bytes, become 8 bytes. The list has to
    // match what convert writes, because the room checks rely on it.
    switch (conversion) {
    case CPOM_CONVERT_HALF:
    case CPOM_CONVERT_INT16:
    case CPOM_CONVERT_UINT16:
    case CPOM_CONVERT_BOOL16_FROM_INT:
    case CPOM_CONVERT_BOOL16_FROM_FLOAT:
        return length / 2;
    default:
        return length;
    }
}

// Also cleans up after a failed creation, when some stage pointers are still null. The instance's
// reference on the program goes last, after the records built from it.
void destroy_instance(cpom_program_instance* instance)
{
    for (cpom_stage_record*& record : instance->stages) {
        cpom_stage_record_free(record);
        record = nullptr;
    }
    cpom_linked_program_release(instance->program);
    cpom_free(instance);
}

// For each uniform block and each stage that holds it, the entry's first value selects the row of
// the stage's block table and its second becomes that row's register word. A negative or too large
// index is passed over, and so is a stage without a block table.
int fill_block_tables(cpom_program_instance* instance)
{
    const cpom_resource_list& blocks = instance->program->symbols.uniform_blocks;
    for (uint32_t i = 0; i < blocks.record_count && blocks.records != nullptr; ++i) {
        const cpom_uniform* record = &blocks.records[i];
        for_each_stage(record, [&](uint32_t stage, void* entry) {
            cpom_stage_record* stage_record = instance->stages[stage];
            const auto* block = static_cast<const cpom_block_entry*>(entry);
            if (stage_record == nullptr || stage_record->blocks == nullptr || block->first < 0 ||
                static_cast<uint32_t>(block->first) >= stage_record->blocks->count) {
                return;
            }
            cpom_block_binding& binding = stage_record->blocks->records[block->first];
            binding.register_word = block->second;
            // The layout is taken just for stages in which the node is stored; elsewhere the row
            // keeps its zero.
            if (block->node != nullptr && (block->node->stored_stages & (1u << stage)) != 0) {
                binding.layout = static_cast<int32_t>(block->node->matrix_qualifier);
            }
        });
    }
    return GLES_STATUS_OK;
}

// One past the highest slot the stage's storage and image records name.
void count_slots(cpom_stage_record* record)
{
    uint32_t highest = 0;
    bool any = false;
    for (uint32_t i = 0; i < record->storage_binding_count; ++i) {
        // A binding that is allocated but not yet filled is zeroed and therefore counts as slot 0.
        highest = record->storage_bindings[i].slot > highest ? record->storage_bindings[i].slot : highest;
        any = true;
    }
    for (uint32_t i = 0; i < record->image_count; ++i) {
        // The marker for an image without a slot must not take part, or it would be taken for a
        // slot number.
        if (record->images[i].slot != CPOM_NO_IMAGE_SLOT) {
            highest = record->images[i].slot > highest ? record->images[i].slot : highest;
            any = true;
        }
    }
    // The separate flag tells "slot 0 is named", which gives 1, from "no slot is named", which
    // gives 0. Slots 0 and 3 give 4.
    record->slot_count = any ? highest + 1 : 0;
}

// Which storage-table entry each of a stage's storage blocks and images
// takes, the binding point or image unit it reads, and a storage block's
// sizes and layout.  Image units come
// only from the shader's binding, which no command changes later.
void fill_resource_tables(cpom_program_instance* instance)
{
    const cpom_symbol_table& symbols = instance->program->symbols;
    // Next free row per stage. Rows are packed in the order the blocks are met; the slot a block
    // takes is stored in the row and is not its index.
    uint32_t used[CPOM_STAGE_SLOT_COUNT] = {};
    const cpom_resource_list& storage = symbols.storage_blocks;
    for (uint32_t i = 0; i < storage.record_count && storage.records != nullptr; ++i) {
        int32_t binding = 0;
        // A resource for which no binding can be had takes no row.
        if (cpom_resources_element_binding(&storage, i, &binding) == 0) {
            continue;
        }
        for_each_stage(&storage.records[i], [&](uint32_t stage, void* entry) {
            cpom_stage_record* record = instance->stages[stage];
            const auto* block = static_cast<const cpom_block_entry*>(entry);
            // The row count comes from the stage's executable, so blocks beyond it are dropped
            // instead of running past the array.
            if (record == nullptr || block->first < 0 || used[stage] >= record->storage_binding_count) {
                return;
            }
            cpom_storage_binding& item = record->storage_bindings[used[stage]++];
            item.binding = static_cast<uint32_t>(binding);
            item.slot = static_cast<uint32_t>(block->first);
            // The fixed part's size and the stride of a run-time sized last
            // member give the draw the element count of what is bound.
            if (block->node != nullptr) {
                item.data_size = block->node->block_word;
                item.trailing_stride = cpom_type_trailing_array_stride(block->node);
                item.layout = block->node->matrix_qualifier;
            }
        });
    }
    // Images fill an array of their own and so start again at row 0 in each stage.
    memset(used, 0, sizeof(used));
    const cpom_resource_list& images = symbols.images;
    for (uint32_t i = 0; i < images.record_count && images.records != nullptr; ++i) {
        int32_t unit = 0;
        if (cpom_resources_element_binding(&images, i, &unit) == 0) {
            continue;
        }
        for_each_stage(&images.records[i], [&](uint32_t stage, void* entry) {
            cpom_stage_record* record = instance->stages[stage];
            const auto* opaque = static_cast<const cpom_opaque_entry*>(entry);
            if (record == nullptr || opaque->slot == CPOM_NO_IMAGE_SLOT || used[stage] >= record->image_count) {
                return;
            }
            // The unit is stored beside the slot, packed like the storage rows; rows left over
            // stay zeroed.
            record->images[used[stage]++] = {static_cast<uint32_t>(unit), opaque->slot};
        });
    }
}

// What the stage's sampler entries say of each slot, whatever unit it is
// given later, and the attribute records of the samplers the stage stores
// that carry a usage record.
bool fill_sampler_table(cpom_sampler_table* table, const cpom_linked_program* program, uint32_t stage)
{
    // A slot outside the tables has no entries and leaves the records as the creator set them.
    const cpom_opaque_entry* entries = stage < CPOM_STAGE_SLOT_COUNT ? program->records.opaque[0][stage] : nullptr;
    const uint32_t entry_count = entries != nullptr ? program->records.opaque_counts[0][stage] : 0;
    for (uint32_t i = 0; i < entry_count; ++i) {
        const cpom_opaque_entry& e = entries[i];
        // Ignores an entry whose slot the table does not have. If two entries name the same slot,
        // the later one wins.
        if (e.slot >= table->slot_count) {
            continue;
        }
        cpom_sampler_record& slot = table->records[e.slot];
        slot.group = e.group;
        slot.attribute_flag = e.component_class;
        slot.stage_value = static_cast<int32_t>(e.sampler_type);
        slot.second_value = static_cast<int32_t>(e.sampler_word);
    }
    const uint16_t stage_bit = static_cast<uint16_t>(1u << stage);
    const cpom_linked_list& samplers = program->lists[CPOM_LINKED_SAMPLERS];
    uint32_t count = 0;
    for (uint32_t i = 0; i < samplers.count; ++i) {
        const cpom_type_node* node = samplers.nodes[i];
        // The first pass counts the nodes that the second pass will store. Both must apply the
        // same two conditions, or attribute_count would run past the allocation or leave rows
        // unused.
        count += (node->stored_stages & stage_bit) != 0 && node->usage_info != nullptr ? 1 : 0;
    }
    if (count == 0) {
        return true;
    }
    table->attributes = static_cast<cpom_sampler_attribute*>(cpom_calloc(count, sizeof(cpom_sampler_attribute)));
    if (table->attributes == nullptr) {
        return false;
    }
    for (uint32_t i = 0; i < samplers.count; ++i) {
        const cpom_type_node* node = samplers.nodes[i];
        if ((node->stored_stages & stage_bit) == 0 || node->usage_info == nullptr) {
            continue;
        }
        const cpom_usage_record* usage = node->usage_info;
        cpom_sampler_attribute& attribute = table->attributes[table->attribute_count++];
        // The stage word is compared with slot numbers in the loop below, so here it serves as the
        // sampler's slot.
        attribute.storage_word = stage < CPOM_STAGE_SLOT_COUNT ? static_cast<uint32_t>(node->stage_words[stage]) : 0;
        attribute.present = usage->present;
        memcpy(attribute.bytes, usage->bytes, sizeof(attribute.bytes));
        // Keeps the low 8 bits of the usage word.
        attribute.fifth = static_cast<uint8_t>(usage->word);
    }
    // Links each slot to the first attribute whose storage word equals its number. Slots without a
    // match keep the -1 that cpom_stage_record_create gave them, so that step has to come first.
    for (uint32_t j = 0; j < table->slot_count; ++j) {
        for (uint32_t k = 0; k < table->attribute_count; ++k) {
            if (table->attributes[k].storage_word == j) {
                table->records[j].attribute_index = static_cast<int32_t>(k);
                break;
            }
        }
    }
    return true;
}

// Makes the destination array equal to the source, reusing its memory when the count allows. An
// empty source frees the destination and succeeds. On an allocation failure the old contents are
// gone, and pointer and count are null and 0 together. The destination must own its memory, as it
// may be freed here.
template <typename T>
bool grow_copy(T*& destination, uint32_t& destination_count, const T* source, uint32_t source_count)
{
    if (source_count == 0 || source == nullptr) {
        cpom_free(destination);
        destination = nullptr;
        destination_count = 0;
        return true;
    }
    // The count doubles as the known capacity. After 4 elements are copied into an array of 6, a
    // later copy of 5 allocates again.
    if (destination == nullptr || destination_count < source_count) {
        cpom_free(destination);
        destination = static_cast<T*>(cpom_calloc(source_count, sizeof(T)));
        if (destination == nullptr) {
            destination_count = 0;
            return false;
        }
    }
    destination_count = source_count;
    if (memcpy_s(destination, sizeof(T) * source_count, source, sizeof(T) * source_count) != 0) {
        return copy_failed();
    }
    return true;
}

// Copies the source's values into the destination's storage memory.  The
// borrowed flag describes the memory it sits beside, so it stays with the
// destination's memory: caller-owned memory is written, never freed, and is
// given up for memory of the storage's own only when the values do not fit.
bool copy_storage_memory(cpom_uniform_storage* to, const cpom_uniform_storage* from)
{
    if (to->borrowed != 0 && (from->memory == nullptr || to->total_size < from->total_size)) {
        // The pointer is dropped without a free because the caller owns that memory; grow_copy
        // below then allocates. Borrowed memory of 64 bytes is given up for a source of 96.
        to->memory = nullptr;
        to->total_size = 0;
        to->borrowed = 0;
    }
    if (to->borrowed == 0) {
        return grow_copy(to->memory, to->total_size, from->memory, from->total_size);
    }
    // A source of 48 bytes written into 64 borrowed bytes leaves a total of 48, so the rest can no
    // longer be reached through value_address.
    to->total_size = from->total_size;
    if (memcpy_s(to->memory, to->total_size, from->memory, from->total_size) != 0) {
        return copy_failed();
    }
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Instances and stage records.

cpom_program_instance* cpom_program_instance_create(cctx_context* context, cpom_linked_program* program)
{
    // Returns an instance with one reference for the caller, or null with nothing left behind.
    auto* instance = static_cast<cpom_program_instance*>(cpom_calloc(1, sizeof(cpom_program_instance)));
    if (instance == nullptr) {
        return nullptr;
    }
    // Destroy function, count and program reference are set before the first step that can fail,
    // so the error path below can use the ordinary release.
    instance->destroy = destroy_instance;
    instance->reference_count = 1;
    cpom_linked_program_retain(program);
    instance->program = program;
    // Regular and auxiliary stages share one numbering, so the two masks can be joined and walked
    // together.
    const uint32_t mask = program->stage_mask | program->aux_mask;
    for (uint32_t stage = 0; stage < CPOM_STAGE_SLOT_COUNT; ++stage) {
        if ((mask & (1u << stage)) == 0) {
            continue;
        }
        instance->stages[stage] = cpom_stage_record_create(context, program, cpom_stage_slot_at(stage));
        if (instance->stages[stage] == nullptr) {
            cpom_program_instance_release(instance);
            return nullptr;
        }
    }
    // The block tables exist just for a program with active symbols, and both fill steps write
    // into records made by the loop above.
    if (program->symbols.active != 0) {
        fill_block_tables(instance);
        fill_resource_tables(instance);
        // The slots the filled records name.
        for (cpom_stage_record* record : instance->stages) {
            if (record != nullptr) {
                count_slots(record);
            }
        }
    }
    return instance;
}

void cpom_program_instance_retain(cpom_program_instance* instance)
{
    // Relaxed order is enough, since a caller can only add a reference while it already holds one
    // that keeps the instance alive.
    __atomic_add_fetch(&instance->reference_count, 1, __ATOMIC_RELAXED);
}

void cpom_program_instance_release(cpom_program_instance* instance)
{
    // The last release has to see the writes made by threads that let go earlier, hence the
    // acquire and release order. Null is accepted.
    if (instance != nullptr && __atomic_sub_fetch(&instance->reference_count, 1, __ATOMIC_ACQ_REL) == 0) {
        __atomic_thread_fence(__ATOMIC_SEQ_CST);
        instance->destroy(instance);
    }
}

// Places count blocks one after another and allocates zeroed memory for them. Sizes 20, 0 and 16
// give offsets 0, 32 and 48, units 2, 0 and 1, and a total of 64. Null sizes stand for blocks of
// size 0. After a failure the storage may hold the block array but no memory; its owner frees it.
int cpom_uniform_storage_layout(cpom_uniform_storage* storage, const uint64_t* sizes, uint32_t count,
                                const void* owner)
{
    storage->blocks = count != 0 ? static_cast<cpom_storage_block*>(cpom_calloc(count, sizeof(cpom_storage_block)))
                                 : nullptr;
    if (count != 0 && storage->blocks == nullptr) {
        return GLES_STATUS_NO_MEMORY;
    }
    uint64_t total = 0;
    for (uint32_t i = 0; i < count; ++i) {
        // A block of size 0 still takes one unit; a stage that names its
        // blocks without their sizes (the fixed-function template, whose
        // storage the state record gives) has blocks of size 0.
        const uint64_t bytes = sizes != nullptr ? sizes[i] : 0;
        const uint64_t size = bytes == 0 ? STORAGE_UNIT : (bytes + STORAGE_UNIT - 1) / STORAGE_UNIT * STORAGE_UNIT;
        storage->blocks[i].number = i;
        // Units come from the stated size, so an empty block reports 0 units although it takes up
        // 16 bytes.
        storage->blocks[i].units = static_cast<uint32_t>((bytes + STORAGE_UNIT - 1) / STORAGE_UNIT);
        // The cast loses nothing: the total so far passed the 32-bit test in the round before.
        storage->blocks[i].offset = static_cast<uint32_t>(total);
        total += size;
        if (total > UINT32_MAX) {
            return GLES_STATUS_NO_MEMORY;
        }
    }
    // The count is set after the loop, so a failed layout keeps 0 blocks and value_address finds
    // none of them.
    storage->block_count = count;
    storage->total_size = static_cast<uint32_t>(total);
    if (total != 0) {
        // Zeroed memory gives the uniforms the value 0 that GL defines for them before their first
        // store.
        storage->memory = static_cast<uint8_t*>(cpom_calloc(1, total));
        if (storage->memory == nullptr) {
            return GLES_STATUS_NO_MEMORY;
        }
    }
    storage->change_counter = counter_start(owner);
    return GLES_STATUS_OK;
}

// Builds a stage's record in steps, with ok carrying the outcome forward, and ends in one error
// path that frees whatever exists. It returns null when the stage has no executable or a step
// fails.
cpom_stage_record* cpom_stage_record_create(cctx_context* context, cpom_linked_program* program, cpom_stage_slot slot)
{
    const cpom_stage_executable* executable = program->executables[slot];
    auto* record = static_cast<cpom_stage_record*>(cpom_calloc(1, sizeof(cpom_stage_record)));
    if (record == nullptr || executable == nullptr) {
        cpom_free(record);
        return nullptr;
    }
    // Index 0 is a valid symbol, so -1 stands for a builtin that has not been looked up.
    record->storage_builtin = -1;
    record->atomic_builtin = -1;
    const uint64_t* sizes = nullptr;
    uint32_t buffer_count = 0;
    uint32_t uniform_blocks = 0;
    cpom_stage_executable_get_buffers(executable, &sizes, &buffer_count, &uniform_blocks);
    record->storage_block_total = buffer_count;
    // The executable's buffer count includes its uniform blocks: 5 buffers of which 2 are uniform
    // blocks leave 3 storage blocks. The comparison keeps the unsigned difference from wrapping.
    const uint32_t storage_blocks = buffer_count > uniform_blocks ? buffer_count - uniform_blocks : 0;
    record->storage = new_object<cpom_uniform_storage>(destroy_storage);
    const cpom_executable_counts* counts = cpom_stage_executable_counts(executable);
    record->samplers = new_object<cpom_sampler_table>(destroy_samplers);
    bool ok = record->storage != nullptr && record->samplers != nullptr &&
              cpom_uniform_storage_layout(record->storage, sizes, storage_blocks, record) == GLES_STATUS_OK;
    if (ok && counts->sampler_slots != 0) {
        record->samplers->records =
            static_cast<cpom_sampler_record*>(cpom_calloc(counts->sampler_slots, sizeof(cpom_sampler_record)));
        ok = record->samplers->records != nullptr;
        for (uint32_t i = 0; ok && i < counts->sampler_slots; ++i) {
            // Zero would be a valid group and a valid attribute index, so the zeroed rows need
            // explicit "none" values before the table is filled.
            record->samplers->records[i].group = NO_GROUP;
            record->samplers->records[i].attribute_index = -1;
        }
        // The count is published once the array exists, as the code that walks the table trusts
        // it.
        record->samplers->slot_count = ok ? counts->sampler_slots : 0;
    }
    if (ok) {
        // Has to follow the allocation above, since entries are accepted by comparing their slot
        // with slot_count.
        ok = fill_sampler_table(record->samplers, program, slot);
    }
    if (ok) {
        record->samplers->change_counter = counter_start(record);
    }
    if (ok && program->symbols.active != 0) {
        record->blocks = new_object<cpom_block_table>(destroy_blocks);
        ok = record->blocks != nullptr;
        // A compiler may give uniform blocks no storage of their own; the
        // stage still has one binding per block the link placed in it.
        const cpom_stage stage = cpom_slot_stage(slot);
        // The larger count wins: with 2 blocks from the executable and 3 from the link, the table
        // gets 3 rows. The test against CPOM_STAGE_COUNT keeps a slot without a stage from
        // indexing block_counts.
        if (stage != CPOM_STAGE_COUNT && program->records.block_counts[0][stage] > uniform_blocks) {
            uniform_blocks = program->records.block_counts[0][stage];
        }
        if (ok && uniform_blocks != 0) {
            record->blocks->records =
                static_cast<cpom_block_binding*>(cpom_calloc(uniform_blocks, sizeof(cpom_block_binding)));
            ok = record->blocks->records != nullptr;
            for (uint32_t i = 0; ok && i < uniform_blocks; ++i) {
                // Stays at -1 until fill_block_tables finds a block that names this row.
                record->blocks->records[i].register_word = -1;
            }
            record->blocks->count = ok ? uniform_blocks : 0;
        }
    }
    // Filling writes initial values into the storage, so it runs last and is skipped when an
    // earlier step failed.
    if (!ok || cpom_stage_record_fill(context, executable, record, program, slot) == 0) {
        cpom_stage_record_free(record);
        return nullptr;
    }
    return record;
}

// Writes the initial values and sizes the arrays for stand-alone samplers, images and storage
// blocks. It returns 1 on success and 0 on failure; on failure the arrays allocated so far stay in
// the record for the caller to free.
int cpom_stage_record_fill(cctx_context* /*context*/, const cpom_stage_executable* executable,
                           cpom_stage_record* record, cpom_linked_program* program, cpom_stage_slot slot)
{
    const uint16_t stage_bit = static_cast<uint16_t>(1u << slot);
    // Initial values of uniforms that carry extra values.
    const cpom_linked_list& extra = program->lists[CPOM_LINKED_EXTRA_UNIFORMS];
    for (uint32_t i = 0; i < extra.count; ++i) {
        const cpom_type_node* node = extra.nodes[i];
        if ((node->stored_stages & stage_bit) == 0 || node->extra_list == nullptr) {
            continue;
        }
        uint32_t bytes = 0;
        // The extra list starts with a 32-bit byte count, and the values follow at byte 16.
        memcpy(&bytes, node->extra_list, sizeof(bytes));
        const uint8_t* values = static_cast<const uint8_t*>(node->extra_list) + 16;
        cpom_uniform_element element = {};
        // Builds a temporary element from the packed stage word, so that value_address can do the
        // same range check as for an ordinary store.
        element.block = static_cast<uint32_t>(node->stage_words[slot]) >> BLOCK_SHIFT;
        element.offset = static_cast<uint32_t>(node->stage_words[slot]) & OFFSET_MASK;
        element.node = node;
        element.used = 1;
        uint8_t* destination = value_address(record->storage, &element);
        // The room runs to the end of the whole storage. It is 0 for a null address, and memcpy_s
        // then reports an error, so a value outside the storage fails the record.
        const uint64_t room = destination != nullptr ? record->storage->memory + record->storage->total_size -
                                                           destination
                                                     : 0;
        if (memcpy_s(destination, room, values, bytes) != 0) {
            (void)copy_failed();
            return 0;
        }
    }
    // Initial values of stand-alone samplers.
    const cpom_linked_list& pure = program->lists[CPOM_LINKED_PURE_SAMPLERS];
    uint32_t count = 0;
    for (uint32_t i = 0; i < pure.count; ++i) {
        // Counts the samplers first; the loop below uses the same stage test and so stays within
        // the array.
        count += (pure.nodes[i]->stored_stages & stage_bit) != 0 ? 1 : 0;
    }
    if (count != 0) {
        record->initial_values = static_cast<cpom_initial_value*>(cpom_calloc(count, sizeof(cpom_initial_value)));
        if (record->initial_values == nullptr) {
            return 0;
        }
        for (uint32_t i = 0; i < pure.count; ++i) {
            const cpom_type_node* node = pure.nodes[i];
            if ((node->stored_stages & stage_bit) == 0) {
                continue;
            }
            cpom_initial_value& value = record->initial_values[record->initial_value_count++];
            uint32_t bytes = 0;
            // A sampler without an extra list still takes a row, with the value left at zero.
            if (node->extra_list != nullptr) {
                memcpy(&bytes, node->extra_list, sizeof(bytes));
                // At most 8 bytes fit; a larger byte count makes memcpy_s fail, and with it the
                // whole fill.
                if (memcpy_s(value.value, INITIAL_VALUE_BYTES, static_cast<const uint8_t*>(node->extra_list) + 16,
                             bytes) != 0) {
                    (void)copy_failed();
            return 0;
                }
            }
            value.storage_word = static_cast<uint32_t>(node->stage_words[slot]);
        }
    }
    const cpom_executable_counts* counts = cpom_stage_executable_counts(executable);
    if (counts->images != 0) {
        // These rows stay zeroed here. The creator of the instance fills them from the symbols
        // later, when the program has active ones.
        record->images = static_cast<cpom_image_binding*>(cpom_calloc(counts->images, sizeof(cpom_image_binding)));
        if (record->images == nullptr) {
            return 0;
        }
        record->image_count = counts->images;
    }
    if (counts->storage != 0) {
        record->storage_bindings =
            static_cast<cpom_storage_binding*>(cpom_calloc(counts->storage, sizeof(cpom_storage_binding)));
        if (record->storage_bindings == nullptr) {
            return 0;
        }
        record->storage_binding_count = counts->storage;
    }
    // An auxiliary slot without a stage has no name in the table and keeps -1.
    if (const cpom_stage stage = cpom_slot_stage(slot); stage != CPOM_STAGE_COUNT) {
        int32_t index = -1;
        cpom_symbols_find(&program->symbols.uniforms, STORAGE_BUILTINS[stage], &index);
        record->storage_builtin = index;
    }
    // The rows are still zeroed, so this gives 1 or 0 for storage blocks.
    // cpom_program_instance_create counts again after it has filled them.
    count_slots(record);
    if (program->symbols.buffer_count != 0) {
        int32_t index = -1;
        // A program with counter buffers must have this uniform; without it the stage record is
        // refused.
        if (cpom_symbols_find(&program->symbols.uniforms, "gl_orvanta_AtomicCounters", &index) == nullptr) {
            return 0;
        }
        record->atomic_builtin = index;
    }
    return 1;
}

// Accepts null and half-built records. Storage, samplers and blocks are reference counted and so
// are released, not freed outright; the remaining arrays belong to this record alone.
void cpom_stage_record_free(cpom_stage_record* record)
{
    if (record == nullptr) {
        return;
    }
    release_object(reinterpret_cast<cpom_refcounted*>(record->storage));
    release_object(reinterpret_cast<cpom_refcounted*>(record->samplers));
    release_object(reinterpret_cast<cpom_refcounted*>(record->blocks));
    cpom_free(record->initial_values);
    cpom_free(record->storage_bindings);
    cpom_free(record->images);
    cpom_free(record);
}

// ---------------------------------------------------------------------------
// Stores.

void cpom_uniform_store(cpom_program_instance* instance, const cpom_uniform* uniform, uint32_t conversion,
                        uint32_t length, const void* values)
{
    // Writes one value to each stage that uses the uniform. The source is read as packed 32-bit
    // words, and length is its size in bytes before conversion. Stages without a record, unused
    // entries and elements outside the storage are passed over without an error.
    const auto* source = static_cast<const uint8_t*>(values);
    for_each_stage(uniform, [&](uint32_t stage, void* entry) {
        cpom_stage_record* record = instance->stages[stage];
        const auto* element = static_cast<const cpom_uniform_element*>(entry);
        if (record == nullptr || !entry_used(element)) {
            return;
        }
        cpom_uniform_storage* storage = record->storage;
        uint8_t* destination = value_address(storage, element);
        if (destination == nullptr) {
            return;
        }
        // Bytes from the value's start to the end of the stage's whole storage, not just of its
        // block.
        const uint64_t room = storage->memory + storage->total_size - destination;
        const cpom_type_node* node = element->node;
        if (element->strided != 0 && node != nullptr) {
            // A strided value goes out in pieces, by rows when row_major is set and otherwise by
            // columns. With vector_size 3, rows 4 and row_major 0 there are 3 pieces of 4 words,
            // 16 source bytes each.
            const uint32_t chunks = node->row_major != 0 ? static_cast<uint32_t>(node->rows) : node->vector_size;
            const uint32_t words = node->row_major != 0 ? node->vector_size : static_cast<uint32_t>(node->rows);
            const uint32_t chunk = 4 * words;
            // Stops at the last piece the source holds completely: a length of 40 with pieces of
            // 16 bytes gives two.
            for (uint32_t k = 0; k < chunks && uint64_t(k + 1) * chunk <= length; ++k) {
                // The node's qualifier serves as the stride in destination bytes. The source stays
                // packed, so the two positions advance separately: with a stride of 32, piece 2 is
                // read at 32 and written at 64.
                const uint64_t at = uint64_t(k) * node->qualifier;
                // The room is compared with the converted size, which for the 16-bit forms is half
                // of the source piece.
                if (at + converted_size(conversion, chunk) > room) {
                    break;
                }
                convert(destination + at, source + k * chunk, conversion, chunk);
            }
        } else if (converted_size(conversion, length) <= room) {
            convert(destination, source, conversion, length);
        }
        // Counts one change per stage store, however many pieces it wrote.
        ++storage->change_counter;
    });
}

// Points a sampler at a texture unit in each stage that has it, together with the slots that share
// its group.
void cpom_uniform_store_sampler_unit(cpom_program_instance* instance, const cpom_uniform* uniform, int32_t unit)
{
    for_each_stage(uniform, [&](uint32_t stage, void* entry) {
        cpom_stage_record* record = instance->stages[stage];
        if (record == nullptr || record->samplers == nullptr) {
            return;
        }
        uint16_t slot = 0;
        uint16_t group = 0;
        // The entry is read by position: a 16-bit slot first, then a 16-bit group at byte 2.
        memcpy(&slot, entry, sizeof(slot));
        memcpy(&group, static_cast<const uint8_t*>(entry) + 2, sizeof(group));
        cpom_sampler_table* table = record->samplers;
        // An unchanged unit ends the work early, so neither the counter nor the other slots of the
        // group are touched.
        if (slot >= table->slot_count || table->records[slot].unit == unit) {
            return;
        }
        table->records[slot].unit = unit;
        ++table->change_counter;
        if (group != NO_GROUP) {
            // If slots 2 and 5 both carry group 7, a store to slot 2 moves slot 5 to the same
            // unit. The one counter step above covers the whole group.
            for (uint32_t i = 0; i < table->slot_count; ++i) {
                if (table->records[i].group == group) {
                    table->records[i].unit = unit;
                }
            }
        }
    });
}

// Changes the binding point of a uniform block in each stage that holds it. The row's register
// word and layout come from the link and stay as they are.
void cpom_uniform_store_block_binding(cpom_program_instance* instance, const cpom_uniform* uniform, int32_t binding)
{
    for_each_stage(uniform, [&](uint32_t stage, void* entry) {
        cpom_stage_record* record = instance->stages[stage];
        const auto* block = static_cast<const cpom_block_entry*>(entry);
        if (record != nullptr && record->blocks != nullptr && block->first >= 0 &&
            static_cast<uint32_t>(block->first) < record->blocks->count) {
            record->blocks->records[block->first].binding = binding;
        }
    });
}

// Gives direct access to a uniform's storage when a single regular stage uses it and its type
// passes the checks below. It returns 1 with the view filled, otherwise 0. The address points into
// the storage memory, so it goes stale when copying state or setting storage replaces that memory.
int cpom_uniform_get_storage_view(cpom_program_instance* instance, const cpom_uniform* uniform,
                                  cpom_storage_view* view)
{
    // The count of trailing zeros is undefined for 0, hence the test.
    const uint32_t stage = uniform->stage_mask != 0 ? static_cast<uint32_t>(__builtin_ctz(uniform->stage_mask)) : 0;
    // Clearing the lowest bit leaves 0 when one bit was set: 0x2 & 0x1 is 0, while 0x6 & 0x5 is 4
    // and means more than one stage.
    const bool one_stage = uniform->extra_mask == 0 && uniform->stage_mask != 0 &&
                           (uniform->stage_mask & (uniform->stage_mask - 1)) == 0;
    // This exit comes before the view is cleared and leaves it untouched; the later ones hand back
    // a zeroed view.
    if (one_stage && instance->stages[stage] == nullptr) {
        return 0;
    }
    *view = {};
    if (!one_stage || uniform->storage_flag != 1 || uniform->entries[stage] == nullptr) {
        return 0;
    }
    const auto* element = static_cast<const cpom_uniform_element*>(uniform->entries[stage]);
    const cpom_type_node* node = element->node;
    const bool words = node != nullptr &&
                       ((node->kind >= CPOM_KIND_FLOAT && node->kind <= CPOM_KIND_UINT && node->data_type == 2) ||
                        (node->kind == CPOM_KIND_MATRIX && node->data_type >= 1 && node->data_type <= 3 &&
                         node->element_size == 2));
    if (!words || !entry_used(element)) {
        return 0;
    }
    cpom_uniform_storage* storage = instance->stages[stage]->storage;
    uint8_t* address = value_address(storage, element);
    if (address == nullptr) {
        return 0;
    }
    view->address = address;
    // The size reaches to the end of the stage's storage and so can exceed the uniform's own size.
    view->size = static_cast<uint32_t>(storage->memory + storage->total_size - address);
    // Shares the storage's own counter, so a change made through the view can be counted in the
    // same place as an ordinary store.
    view->change_counter = &storage->change_counter;
    return 1;
}

// Counts mask bits, including stages whose entry is null or unused. That makes it an upper bound
// for the descriptors cpom_uniform_store_plan writes.
uint32_t cpom_uniform_stage_count(const cpom_uniform* uniform)
{
    return static_cast<uint32_t>(__builtin_popcount(uniform->stage_mask) + __builtin_popcount(uniform->extra_mask));
}

// Describes a store without doing it: one descriptor per stage that uses the uniform, with
// destination, converter and piece layout. It returns how many were written. The caller's array
// needs room for them, and cpom_uniform_stage_count gives a sufficient size.
uint32_t cpom_uniform_store_plan(cpom_store_descriptor* descriptors, cpom_program_instance* instance,
                                 const cpom_uniform* uniform, uint32_t length, uint32_t conversion,
                                 uint32_t value_size)
{
    uint32_t n = 0;
    for_each_stage(uniform, [&](uint32_t stage, void* entry) {
        cpom_stage_record* record = instance->stages[stage];
        const auto* element = static_cast<const cpom_uniform_element*>(entry);
        if (record == nullptr || !entry_used(element)) {
            return;
        }
        // Descriptors are packed; a stage that is passed over leaves no gap.
        cpom_store_descriptor& d = descriptors[n++];
        const cpom_type_node* node = element->node;
        uint32_t chunk = length;
        d.element_count = 1;
        d.element_stride = 0;
        if (element->strided != 0 && node != nullptr) {
            // The same split as in cpom_uniform_store: rows or columns as pieces, chunk as the
            // source bytes of one piece, and the node's qualifier as the stride.
            d.element_count = node->row_major != 0 ? static_cast<uint32_t>(node->rows) : node->vector_size;
            chunk = 4 * (node->row_major != 0 ? node->vector_size : static_cast<uint32_t>(node->rows));
            d.element_stride = node->qualifier;
        }
        d.value_size = value_size;
        // Null when the element lies outside the storage; the descriptor is counted all the same.
        d.destination = value_address(record->storage, element);
        d.change_counter = &record->storage->change_counter;
        switch (conversion) {
        case CPOM_CONVERT_NONE:
            // For plain copies the unit is a byte, for the conversions below a 32-bit source word,
            // as the chosen converter expects.
            d.unit_count = chunk;
            // The fixed-size variants ignore the unit count, so they may be picked only for
            // exactly 4 or 16 bytes.
            d.converter = chunk == 4 ? cpom_convert_copy4 : chunk == 16 ? cpom_convert_copy16 : cpom_convert_copy;
            break;
        case CPOM_CONVERT_HALF:
            d.unit_count = chunk / 4;
            // 16 bytes are 4 floats and 64 bytes are 16 floats, the two sizes with a vector
            // converter.
            d.converter = chunk == 16 ? cpom_convert_half4 : chunk == 64 ? cpom_convert_half16 : cpom_convert_half;
            break;
        case CPOM_CONVERT_INT16:
            d.unit_count = chunk / 4;
            d.converter = cpom_convert_int16;
            break;
        case CPOM_CONVERT_UINT16:
            d.unit_count = chunk / 4;
            d.converter = cpom_convert_uint16;
            break;
        case CPOM_CONVERT_BOOL16_FROM_INT:
            d.unit_count = chunk / 4;
            d.converter = cpom_convert_bool16_from_int;
            break;
        case CPOM_CONVERT_BOOL16_FROM_FLOAT:
            d.unit_count = chunk / 4;
            d.converter = cpom_convert_bool16_from_float;
            break;
        case CPOM_CONVERT_BOOL32_FROM_INT:
            d.unit_count = chunk / 4;
            d.converter = cpom_convert_bool32_from_int;
            break;
        default:
            d.unit_count = chunk;
            d.converter = cpom_convert_copy;
            break;
        }
    });
    return n;
}

// Copies the values and bindings of the regular stages from one instance to another; auxiliary
// stages are left out. A failure in one stage is remembered in the result while the other stages
// are still copied, so GLES_STATUS_FAILED can come with a partly updated destination.
int cpom_program_instance_copy_state(cctx_context* /*context*/, cpom_program_instance* destination,
                                     const cpom_program_instance* source)
{
    int rc = GLES_STATUS_OK;
    for (uint32_t stage = 0; stage < CPOM_STAGE_COUNT; ++stage) {
        cpom_stage_record* to = destination->stages[stage];
        const cpom_stage_record* from = source->stages[stage];
        if (to == nullptr || from == nullptr) {
            // A stage absent on both sides is fine; one present on a single side means the
            // instances do not match.
            if ((to == nullptr) != (from == nullptr)) {
                rc = GLES_STATUS_FAILED;
            }
            continue;
        }
        to->storage_block_total = from->storage_block_total;
        to->atomic_builtin = from->atomic_builtin;
        // A source without storage blocks leaves the destination's storage and counter unchanged.
        if (from->storage->block_count != 0) {
            to->storage->change_counter = from->storage->change_counter;
            if (!grow_copy(to->storage->blocks, to->storage->block_count, from->storage->blocks,
                           from->storage->block_count) ||
                !copy_storage_memory(to->storage, from->storage)) {
                rc = GLES_STATUS_FAILED;
            }
        }
        // A block table must exist on both sides or on neither.
        if ((to->blocks == nullptr) != (from->blocks == nullptr)) {
            rc = GLES_STATUS_FAILED;
        } else if (from->blocks != nullptr &&
                   !grow_copy(to->blocks->records, to->blocks->count, from->blocks->records, from->blocks->count)) {
            rc = GLES_STATUS_FAILED;
        }
        // The chain stops at the first copy that fails, so the later arrays of this stage then
        // keep their old contents.
        if (!grow_copy(to->samplers->records, to->samplers->slot_count, from->samplers->records,
                       from->samplers->slot_count) ||
            !grow_copy(to->samplers->attributes, to->samplers->attribute_count, from->samplers->attributes,
                       from->samplers->attribute_count) ||
            !grow_copy(to->initial_values, to->initial_value_count, from->initial_values,
                       from->initial_value_count) ||
            !grow_copy(to->storage_bindings, to->storage_binding_count, from->storage_bindings,
                       from->storage_binding_count) ||
            !grow_copy(to->images, to->image_count, from->images, from->image_count)) {
            rc = GLES_STATUS_FAILED;
        }
        to->storage_builtin = from->storage_builtin;
    }
    return rc;
}

// Makes the vertex and fragment stages use memory supplied by the caller. That memory must outlive
// its use by the storage, which does not free it. The block offsets stay as laid out, and
// value_address checks them against the new size.
void cpom_program_instance_set_storage(cpom_program_instance* instance, void* vertex_memory, uint32_t vertex_size,
                                       void* fragment_memory, uint32_t fragment_size)
{
    const struct {
        uint32_t stage;
        void* memory;
        uint32_t size;
    } uses[] = {{CPOM_STAGE_VERTEX, vertex_memory, vertex_size}, {CPOM_STAGE_FRAGMENT, fragment_memory, fragment_size}};
    for (const auto& use : uses) {
        cpom_stage_record* record = instance->stages[use.stage];
        if (record == nullptr || record->storage == nullptr) {
            continue;
        }
        cpom_uniform_storage* storage = record->storage;
        // Memory from an earlier call is borrowed already and is simply replaced; just the
        // storage's own allocation is freed.
        if (storage->borrowed == 0) {
            cpom_free(storage->memory);
        }
        storage->borrowed = 1;
        storage->memory = static_cast<uint8_t*>(use.memory);
        storage->total_size = use.size;
        // The values seen through this storage are now different ones, so the switch counts as a
        // change.
        ++storage->change_counter;
    }
}

// ---------------------------------------------------------------------------
// Converters.

void cpom_convert_copy4(void* destination, const void* source, uint32_t /*count*/)
{
    cpom_convert_copy(destination, source, 4);
}

void cpom_convert_copy16(void* destination, const void* source, uint32_t /*count*/)
{
    cpom_convert_copy(destination, source, 16);
}

void cpom_convert_copy(void* destination, const void* source, uint32_t length)
{
    // A length of 0 is a valid empty copy here, whereas memcpy_s would report a zero-sized
    // destination as an error.
    if (length != 0 && memcpy_s(destination, length, source, length) != 0) {
        cpom_log_copy_failure();
    }
}

// Reads 4 floats, 16 bytes, and writes 4 halves, 8 bytes, whatever the count says.
void cpom_convert_half4(void* destination, const void* source, uint32_t /*count*/)
{
    stdlibp_neon_f32x4_to_f16x4(static_cast<uint16_t*>(destination), static_cast<const float*>(source));
}

// Reads 64 bytes and writes 32, whatever the count says.
void cpom_convert_half16(void* destination, const void* source, uint32_t /*count*/)
{
    stdlibp_neon_f32x16_to_f16x16(static_cast<uint16_t*>(destination), static_cast<const float*>(source));
}

void cpom_convert_half(void* destination, const void* source, uint32_t count)
{
    // Counts of 4 and 16 take the vector routines. Other counts go one float at a time: 3 floats
    // read 12 bytes and write 6.
    if (count == 4) {
        cpom_convert_half4(destination, source, count);
        return;
    }
    if (count == 16) {
        cpom_convert_half16(destination, source, count);
        return;
    }
    auto* out = static_cast<uint8_t*>(destination);
    const auto* in = static_cast<const uint8_t*>(source);
    for (uint32_t i = 0; i < count; ++i) {
        float f = 0;
        // Copying through a local variable avoids any need for the source or destination to be
        // aligned.
        memcpy(&f, in + 4 * i, 4);
        const uint16_t half = static_cast<uint16_t>(stdlibp_neon_soft_f32_to_f16(f));
        memcpy(out + 2 * i, &half, 2);
    }
}

namespace {

// Passes each 32-bit source word through f and stores the result as Out. The destination advances
// by the size of Out, so 3 words read 12 bytes and write 6 for a 16-bit Out. The byte copies put
// no alignment demand on either side.
template <typename Out, typename F>
void convert_words(void* destination, const void* source, uint32_t count, F&& f)
{
    auto* out = static_cast<uint8_t*>(destination);
    const auto* in = static_cast<const uint8_t*>(source);
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t word = 0;
        memcpy(&word, in + 4 * i, 4);
        const Out value = f(word);
        memcpy(out + sizeof(Out) * i, &value, sizeof(Out));
    }
}

}  // namespace

void cpom_convert_int16(void* destination, const void* source, uint32_t count)
{
    // Keeps the low 16 bits without clamping: -1 becomes 0xFFFF, and 70000 (0x11170) becomes
    // 0x1170.
    convert_words<uint16_t>(destination, source, count, [](uint32_t w) { return static_cast<uint16_t>(w); });
}

void cpom_convert_uint16(void* destination, const void* source, uint32_t count)
{
    // The same truncation as for signed values, because the low 16 bits do not depend on the sign.
    convert_words<uint16_t>(destination, source, count, [](uint32_t w) { return static_cast<uint16_t>(w); });
}

void cpom_convert_bool16_from_int(void* destination, const void* source, uint32_t count)
{
    // The whole word is tested before it is narrowed, so 0x10000, whose low half is 0, still gives
    // true. True is stored with all bits set.
    convert_words<uint16_t>(destination, source, count,
                            [](uint32_t w) { return static_cast<uint16_t>(w != 0 ? 0xFFFF : 0); });
}

void cpom_convert_bool16_from_float(void* destination, const void* source, uint32_t count)
{
    // Works on the bits of the float; without the mask, -0.0 would count as true.
    convert_words<uint16_t>(destination, source, count,
                            [](uint32_t w) { return static_cast<uint16_t>((w & 0x7FFFFFFFu) != 0 ? 0xFFFF : 0); });
}

void cpom_convert_bool32_from_int(void* destination, const void* source, uint32_t count)
{
    // True becomes all ones, not 1, as in the 16-bit forms.
    convert_words<uint32_t>(destination, source, count, [](uint32_t w) { return w != 0 ? 0xFFFFFFFFu : 0u; });
}
