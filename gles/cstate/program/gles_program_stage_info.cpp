#include "gles/cstate/program/gles_program_stage_info.h"

#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "gles/base/cdbg.h"
#include "umd/utils/core/layout.h"
#include "gles/cpom/install/cpom_executable.h"
#include "gles/cpom/cpom_instance.h"
#include "gles/cpom/cpom_pipeline.h"
#include "gles/cpom/cpom_program.h"
#include "gles/cpom/cpom_shader.h"
#include "gles/cpom/symbols/cpom_symbol_table.h"
#include "gles/cstate/draw/jobs/cstate_draw_state.h"
#include "gles/cstate/draw/pso/cstate_stage_variants.h"
#include "gles/cstate/draw/gles_builtin.h"
#include "gles/cstate/state/gles_context.h"
#include "gles/cstate/draw/gles_draw.h"
#include "gles/cstate/state/gles_error.h"
#include "gles/cstate/objects/texture/gles_texture.h"
#include "gles/cstate/objects/texture/gles_texture_units.h"
#include "gles/cstate/objects/gles_vertex_array.h"

namespace {

constexpr uint32_t kNoStage = ~0u;
constexpr uint64_t kUniformUnitBytes = 32;
// The four channels of one render target in a channel mask.
constexpr uint32_t kChannels = 0xF;
// The resource mapping names a stage's block in 7 bits of 32-byte units.
constexpr uint64_t kUniformBlockLimit = 128 * kUniformUnitBytes;

void Refuse(const char* what, uint32_t slot)
{
    static std::atomic<bool> logged{false};
    if (!logged.exchange(true)) {
        CDBG_ERROR(CDBG_MODULE_CSTATE, "program of stage slot %u: %s", slot, what);
    }
}

uint32_t StageOf(uint32_t slot)
{
    switch (slot) {
    case CSTATE_STAGE_SLOT_COMPUTE:
        return CPOM_STAGE_COMPUTE;
    case CSTATE_STAGE_SLOT_VERTEX:
    case CSTATE_STAGE_SLOT_BINNING_VERTEX:
    case CSTATE_STAGE_SLOT_RENDERING_VERTEX:
        return CPOM_STAGE_VERTEX;
    case CSTATE_STAGE_SLOT_TESS_CONTROL:
        return CPOM_STAGE_TESS_CONTROL;
    case CSTATE_STAGE_SLOT_TESS_EVALUATION:
        return CPOM_STAGE_TESS_EVAL;
    case CSTATE_STAGE_SLOT_GEOMETRY:
    case CPOM_STAGE_SLOT_AUX8:
    case CPOM_STAGE_SLOT_AUX9:
        // The geometry emulation's auxiliary passes run executables of the
        // geometry stage's program.
        return CPOM_STAGE_GEOMETRY;
    case CSTATE_STAGE_SLOT_FRAGMENT:
        return CPOM_STAGE_FRAGMENT;
    default:
        return kNoStage;
    }
}

const cpom_pipeline* PipelineOf(const cstate_draw_state* state)
{
    // The draw state holds the pipeline through the common header every
    // shared object begins with.
    return reinterpret_cast<const cpom_pipeline*>(state->pipeline);
}

template <typename T>
bool Reserve(T** list, uint32_t* room, uint32_t count)
{
    if (count <= *room) {
        return true;
    }
    auto* grown = static_cast<T*>(realloc(*list, sizeof(T) * count));
    if (grown == nullptr) {
        return false;
    }
    *list = grown;
    *room = count;
    return true;
}

// The built-in whose elements hold the addresses of the atomic-counter
// buffers, one per counter binding.
constexpr char kCounterAddresses[] = "gl_orvanta_AtomicCounters";

// The store of a buffer address into uniform record `uniform` of the
// stage's program.  A value the stage already holds is not stored again,
// so that an unchanged binding keeps the stage's uniform block; a stored
// one gives the stage's values their new change number.
void StoreBufferAddress(void* user, uint32_t uniform, const void* value, uint32_t bytes)
{
    auto& slot = *static_cast<gles_stage_info_slot*>(user);
    if (uniform < slot.address_first || uniform - slot.address_first >= slot.address_count ||
        slot.instance == nullptr || slot.storage == nullptr) {
        return;
    }
    const cpom_uniform* record = &slot.address_records[uniform - slot.address_first];
    cpom_store_descriptor plans[CPOM_STAGE_SLOT_COUNT] = {};
    const uint32_t count = cpom_uniform_store_plan(plans, slot.instance, record, bytes, CPOM_CONVERT_NONE, bytes);
    const uint8_t* end = slot.storage->memory + slot.storage->total_size;
    for (uint32_t i = 0; i < count; ++i) {
        const cpom_store_descriptor& plan = plans[i];
        if (plan.change_counter == &slot.storage->change_counter && plan.destination != nullptr &&
            plan.destination < end && static_cast<size_t>(end - plan.destination) >= bytes &&
            memcmp(plan.destination, value, bytes) == 0) {
            return;
        }
    }
    cpom_uniform_store(slot.instance, record, CPOM_CONVERT_NONE, bytes, value);
    slot.info.uniform_serial = slot.storage->change_counter;
}

// The stage's buffer-address uniforms: the records of the counter-address
// built-in, at most one per binding and never past the built-in's own, so
// that a binary naming a short built-in cannot have other uniforms
// overwritten.
bool HandOverBufferAddresses(gles_stage_info_slot& slot, const cpom_stage_record& record,
                             cpom_program_instance* instance, uint32_t stage_slot)
{
    slot.instance = instance;
    slot.storage = record.storage;
    slot.address_records = nullptr;
    slot.address_first = 0;
    slot.address_count = 0;
    slot.info.buffer_address_first = CSTATE_NO_UNIFORM;
    const cpom_symbol_table& symbols = instance->program->symbols;
    uint32_t bindings = 0;  // one past the highest counter binding
    for (uint32_t i = 0; i < symbols.buffer_count; ++i) {
        const int32_t binding = cpom_atomic_buffers_binding(&symbols, i);
        const uint32_t end = binding >= 0 ? static_cast<uint32_t>(binding) + 1 : 1;
        bindings = end > bindings ? end : bindings;
    }
    if (bindings == 0) {
        return true;
    }
    const cpom_resource_list& uniforms = symbols.uniforms;
    int32_t first = -1;
    const cpom_type_node* node =
        record.atomic_builtin >= 0 ? cpom_symbols_find(&uniforms, kCounterAddresses, &first) : nullptr;
    uint32_t count = 0;
    if (node != nullptr && first >= 0 && first == record.atomic_builtin &&
        static_cast<uint32_t>(first) < uniforms.record_count && uniforms.records != nullptr && node->slots > 0) {
        count = static_cast<uint32_t>(node->slots);
        count = count < CSTATE_BUFFER_ADDRESS_UNIFORMS ? count : CSTATE_BUFFER_ADDRESS_UNIFORMS;
        count = count < uniforms.record_count - static_cast<uint32_t>(first)
                    ? count
                    : uniforms.record_count - static_cast<uint32_t>(first);
    }
    // A counter whose buffer address has no uniform to travel in would
    // count at address 0.
    if (count < bindings) {
        Refuse("its counter bindings lie past its buffer-address uniforms", stage_slot);
        return false;
    }
    const auto at = static_cast<uint32_t>(first);
    slot.address_records = &uniforms.records[at];
    slot.address_first = at;
    slot.address_count = count;
    slot.info.buffer_address_first = first;
    slot.info.store = StoreBufferAddress;
    slot.info.store_user = &slot;
    return true;
}

// Uniform blocks: each block's constant-buffer entry and the binding point
// the program names for it.  The table ends after the highest entry.
bool HandOverUniformBlocks(gles_stage_info_slot& slot, const cpom_stage_record& record, uint32_t* entries)
{
    const cpom_block_table* table = record.blocks;
    const uint32_t count = table != nullptr && table->records != nullptr ? table->count : 0;
    if (!Reserve(&slot.block_items, &slot.block_item_room, count)) {
        return false;
    }
    *entries = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const cpom_block_binding& block = table->records[i];
        const bool used = block.register_word >= 0;
        // A negative binding names no binding point: the builder gives
        // the block its placeholder.
        slot.block_items[i] = {used ? static_cast<uint32_t>(block.register_word) : CSTATE_ENTRY_UNUSED,
                               block.binding >= 0 ? static_cast<uint32_t>(block.binding) : UINT32_MAX,
                               static_cast<uint32_t>(block.layout)};
        if (used && static_cast<uint32_t>(block.register_word) + 1 > *entries) {
            *entries = static_cast<uint32_t>(block.register_word) + 1;
        }
    }
    slot.info.blocks = {count, slot.block_items};
    return true;
}

// The constant-buffer table is reused only while every block's entry,
// binding point and bound range stay as they were.
bool UpdateConstantSerial(gles_stage_info_slot& slot)
{
    const cstate_uniform_block_list& blocks = slot.info.blocks;
    const cstate_buffer_bindings& bound = slot.info.bindings;
    bool same = slot.constant_key_count == blocks.count;
    if (!Reserve(&slot.constant_keys, &slot.constant_key_room, blocks.count)) {
        return false;
    }
    for (uint32_t i = 0; i < blocks.count; ++i) {
        const cstate_uniform_block_item& item = blocks.items[i];
        gles_constant_key key{item.entry, item.binding, 0, 0};
        if (item.binding < bound.uniform_count) {
            key.address = bound.uniform[item.binding].address;
            key.size = bound.uniform[item.binding].size;
        }
        const gles_constant_key& last = slot.constant_keys[i];
        same = same && last.entry == key.entry && last.binding == key.binding && last.address == key.address &&
               last.size == key.size;
        slot.constant_keys[i] = key;
    }
    slot.constant_key_count = blocks.count;
    if (!same) {
        ++slot.constant_serial;
    }
    slot.info.constant_serial = slot.constant_serial;
    return true;
}

// Storage buffers and images share the stage's storage table: each names
// its entry, a buffer its binding point and an image its unit, whose
// descriptor the draw's image preparation wrote.
bool HandOverStorage(gles_stage_info_slot& slot, const cpom_stage_record& record, const gles_context* context,
                     uint32_t stage_slot)
{
    const uint32_t buffers = record.storage_bindings != nullptr ? record.storage_binding_count : 0;
    const uint32_t images = record.images != nullptr ? record.image_count : 0;
    if (!Reserve(&slot.storage_items, &slot.storage_item_room, buffers) ||
        !Reserve(&slot.images, &slot.image_room, images)) {
        Refuse("no memory for its storage lists", stage_slot);
        return false;
    }
    for (uint32_t i = 0; i < buffers; ++i) {
        const cpom_storage_binding& buffer = record.storage_bindings[i];
        slot.storage_items[i] = {buffer.binding, buffer.slot, buffer.data_size, buffer.trailing_stride, buffer.layout};
    }
    for (uint32_t i = 0; i < images; ++i) {
        const cpom_image_binding& image = record.images[i];
        if (image.unit >= GLES_IMAGE_UNITS) {
            Refuse("an image names a unit past the context's", stage_slot);
            return false;
        }
        slot.images[i] = {image.slot, context->textures.image_descriptors[image.unit]};
    }
    slot.info.storage = {buffers, slot.storage_items};
    slot.info.image_count = images;
    slot.info.images = slot.images;
    slot.info.usharp_count = record.slot_count;
    return true;
}

// Sampled textures: each sampler slot of the stage reads the draw-state
// slot of the unit its uniform names (target × 96 + unit), which is filled
// from the context's binding there.
bool HandOverTextures(gles_stage_info_slot& slot, const cpom_stage_record& record, gles_stage_info_cache& cache,
                      const cstate_draw_state* state, uint32_t stage_slot)
{
    const cpom_sampler_table* table = record.samplers;
    const uint32_t count = table != nullptr && table->records != nullptr ? table->slot_count : 0;
    slot.info.textures = nullptr;
    if (count == 0) {
        return true;
    }
    // The slots are filled in the draw state the job is built from, which
    // is the context's own; the frame's own draw states (no context) have
    // their sources bound by the draw that samples them.
    const bool own_state = cache.context == nullptr;
    gles_draw_path* path = cache.context != nullptr ? cache.context->draw_path : nullptr;
    if (!own_state && (path == nullptr || &path->state != state)) {
        Refuse("no context binds its textures", stage_slot);
        return false;
    }
    if (!Reserve(&slot.texture_entries, &slot.texture_entry_room, count) ||
        !Reserve(&slot.texture_keys, &slot.texture_key_room, count)) {
        Refuse("no memory for its texture list", stage_slot);
        return false;
    }
    bool same = slot.texture_key_count == count;
    // Keys left half-written by a refusal must not pass for the last
    // table's: the next list is then always new.
    slot.texture_key_count = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const int32_t unit = table->records[i].unit;
        if (unit < 0 || static_cast<uint32_t>(unit) >= CSTATE_BINDING_SLOTS) {
            Refuse("a sampler names a unit past the texture units", stage_slot);
            return false;
        }
        const auto at = static_cast<uint32_t>(unit);
        uint32_t generation = 0;
        const char* why = nullptr;
        if (own_state) {
            cstate_refcounted* bound = state->slots[at].resource;
            why = bound == nullptr ? "a unit it samples has no texture view" : nullptr;
            generation = bound != nullptr ? CONTAINER_OF(bound, gles_texture_slot, view.header)->generation : 0;
        } else {
            why = gles_texture_slot_fill(cache.context, path, at, &generation);
        }
        if (why != nullptr) {
            Refuse(why, stage_slot);
            return false;
        }
        slot.texture_entries[i] = cstate_texture_entry{at, 0, 0, CSTATE_NO_OPTION, 0};
        same = same && slot.texture_keys[i][0] == at && slot.texture_keys[i][1] == generation;
        slot.texture_keys[i][0] = at;
        slot.texture_keys[i][1] = generation;
    }
    slot.texture_key_count = count;
    if (!same) {
        ++slot.texture_serial;
    }
    slot.texture_input = cstate_stage_texture_input{};
    slot.texture_input.serial = slot.texture_serial;
    slot.texture_input.texture_count = count;
    slot.texture_input.textures = slot.texture_entries;
    slot.info.textures = &slot.texture_input;
    return true;
}

// One attribute's entry of the uploaded current values.
constexpr uint8_t kCurrentValueBytes = GLES_CURRENT_VALUES_BYTES / GLES_VERTEX_ATTRIBS;

// The vertex-input lists of the program's executables: list i holds the
// inputs variant index i reads, each with its attribute location, the
// kind of its node and as target size the component count at that
// location.
void TakeInputLists(const cpom_linked_program& program, cstate_vertex_program* out)
{
    static_assert(CSTATE_VERTEX_INPUT_LISTS == CPOM_VARIANT_INDEXES);
    static_assert(CSTATE_VERTEX_INPUTS == CPOM_INPUT_REGISTERS);
    for (uint32_t v = 0; v < CSTATE_VERTEX_INPUT_LISTS; ++v) {
        const cpom_input_registers& table = program.input_registers[v];
        cstate_vertex_input_list& list = out->lists[v];
        list.count = table.count <= CSTATE_VERTEX_INPUTS ? table.count : CSTATE_VERTEX_INPUTS;
        for (uint32_t i = 0; i < list.count; ++i) {
            const uint8_t location = table.locations[i];
            const uint8_t components = location < CPOM_INPUT_REGISTERS ? table.component_counts[location] : 0;
            list.inputs[i] = {table.kinds[i], location, components != 0 ? components : uint8_t{4}};
        }
    }
}

}  // namespace

void gles_stage_info_cache_term(gles_stage_info_cache* cache)
{
    for (gles_stage_info_slot& slot : cache->slots) {
        free(slot.blocks);
        free(slot.copies);
        free(slot.block_items);
        free(slot.storage_items);
        free(slot.images);
        free(slot.constant_keys);
        free(slot.texture_entries);
        free(slot.texture_keys);
        slot = gles_stage_info_slot{};
    }
}

const cstate_stage_program_info* gles_program_stage_info(void* user, const cstate_draw_state* state,
                                                         uint32_t stage_slot, const cpom_variant_entry* binding)
{
    auto* cache = static_cast<gles_stage_info_cache*>(user);
    const uint32_t stage = StageOf(stage_slot);
    const cpom_pipeline* pipeline = PipelineOf(state);
    if (cache == nullptr || stage == kNoStage || stage_slot >= CSTATE_STAGE_SLOTS || pipeline == nullptr) {
        Refuse("no program instance serves it", stage_slot);
        return nullptr;
    }
    const cpom_program_instance* instance = pipeline->stage_instances[stage];
    // An auxiliary pass's uniforms lie in its own slot of the instance.
    const uint32_t own = stage_slot == CPOM_STAGE_SLOT_AUX8 || stage_slot == CPOM_STAGE_SLOT_AUX9 ? stage_slot : stage;
    const cpom_stage_record* record = instance != nullptr ? instance->stages[own] : nullptr;
    // A linked-program override runs another program's executables, whose
    // uniforms this instance does not hold.
    if (record == nullptr || record->storage == nullptr ||
        instance->program != cstate_stage_linked_info(state, stage)) {
        Refuse("no program instance serves it", stage_slot);
        return nullptr;
    }
    // Without an executable variant the stage reads nothing of the program.
    static const cpom_stage_variant kNoVariant{};
    const cpom_stage_variant& variant =
        binding != nullptr && binding->variant != nullptr ? *binding->variant : kNoVariant;
    const cpom_uniform_storage& storage = *record->storage;
    const uint64_t length = (variant.storage_size + kUniformUnitBytes - 1) / kUniformUnitBytes * kUniformUnitBytes;
    const uint32_t copies = variant.relocations != nullptr ? variant.relocation_count : 0;
    if (copies != 0 && length > kUniformBlockLimit) {
        Refuse("its uniform block is larger than a stage can name", stage_slot);
        return nullptr;
    }
    gles_stage_info_slot& slot = cache->slots[stage_slot];
    if (!Reserve(&slot.blocks, &slot.block_room, storage.block_count) ||
        !Reserve(&slot.copies, &slot.copy_room, copies)) {
        Refuse("no memory for its uniform lists", stage_slot);
        return nullptr;
    }
    for (uint32_t i = 0; i < storage.block_count; ++i) {
        slot.blocks[i][0] = storage.blocks[i].number;
        slot.blocks[i][1] = storage.blocks[i].units;
        slot.blocks[i][2] = storage.blocks[i].offset;
    }
    // Each relocation copies one uniform's value from its storage block to
    // where the stage's code reads it.  Binaries come back from caches: a
    // copy must read inside the instance's storage (the block side is
    // checked by the builder).
    for (uint32_t i = 0; i < copies; ++i) {
        const cpom_relocation& relocation = variant.relocations[i];
        const uint64_t source = relocation.buffer < storage.block_count
                                    ? uint64_t{storage.blocks[relocation.buffer].offset} + relocation.offset
                                    : UINT64_MAX;
        if (source == UINT64_MAX || source + relocation.length > storage.total_size) {
            Refuse("a relocation reads outside its uniform storage", stage_slot);
            return nullptr;
        }
        slot.copies[i] = cstate_uniform_copy{relocation.buffer, relocation.offset, 0, relocation.destination,
                                             relocation.length, 0};
    }
    cstate_stage_program_info& info = slot.info;
    info = cstate_stage_program_info{};
    info.default_block_length = static_cast<uint32_t>(length);
    info.buffer_address_first = CSTATE_NO_UNIFORM;
    info.runtime_size_first = CSTATE_NO_UNIFORM;
    info.uniform_count = copies;
    info.uniforms = {storage.memory, storage.block_count, slot.blocks};
    info.copies = {copies, slot.copies};
    info.uniform_serial = storage.change_counter;
    // The filtered variant reads its filter descriptors inside its uniform
    // block, at the offset and in the number the stage executable keeps.
    info.executable_flags = variant.variant_flags;
    const cpom_stage_executable* executable = instance->program->executables[own];
    if ((variant.variant_flags & CSTATE_EXECUTABLE_PRIVATE_MEMORY) != 0 && executable != nullptr) {
        info.private_offset = executable->advanced_filter_words[0];
        info.private_count = executable->advanced_filter_words[1];
    }
    if (!HandOverBufferAddresses(slot, *record, pipeline->stage_instances[stage], stage_slot)) {
        return nullptr;
    }
    uint32_t entries = 0;
    if (!HandOverUniformBlocks(slot, *record, &entries)) {
        Refuse("no memory for its uniform-block list", stage_slot);
        return nullptr;
    }
    info.csharp_count = entries;
    // The tables are read while the draw is built, before any binding can
    // change: in place, not copied for every stage of every draw.
    if (cache->context != nullptr) {
        const gles_state& bound = cache->context->state;
        info.bindings = {bound.uniform_cache, GLES_UNIFORM_BINDINGS, bound.storage_cache, GLES_STORAGE_BINDINGS};
    } else {
        info.bindings = {cache->uniform_bindings, GLES_UNIFORM_BINDINGS, cache->storage_bindings,
                         GLES_STORAGE_BINDINGS};
    }
    if (!UpdateConstantSerial(slot)) {
        Refuse("no memory for its uniform-block list", stage_slot);
        return nullptr;
    }
    // Only the compute and fragment stages own a storage table; the other
    // stages' tables hold the driver's own buffers, so a binary that gives
    // them storage buffers or images is refused rather than run without.
    const bool resources = record->storage_binding_count != 0 || record->image_count != 0;
    if (resources && stage_slot != CSTATE_STAGE_SLOT_COMPUTE && stage_slot != CSTATE_STAGE_SLOT_FRAGMENT) {
        Refuse("its storage buffers or images have no table in this stage", stage_slot);
        return nullptr;
    }
    if (cache->context == nullptr && resources) {
        Refuse("no context binds its storage or images", stage_slot);
        return nullptr;
    }
    if (cache->context != nullptr && !HandOverStorage(slot, *record, cache->context, stage_slot)) {
        return nullptr;
    }
    if (!HandOverTextures(slot, *record, *cache, state, stage_slot)) {
        return nullptr;
    }
    return &info;
}

namespace {

// The last stage before rasterisation that the draw state's pipeline has.
const cpom_linked_program* LastVertexStage(const cstate_draw_state* state)
{
    for (uint32_t stage : {CPOM_STAGE_GEOMETRY, CPOM_STAGE_TESS_EVAL, CPOM_STAGE_VERTEX}) {
        const cpom_linked_program* program = cstate_stage_linked_info(state, stage);
        if (program != nullptr && (program->stage_mask & (1u << stage)) != 0) {
            return program;
        }
    }
    return nullptr;
}

// The draw state's buffer-address pointers: for every counter binding a
// program of the draw counts in, the address of the range bound there as
// the draw's preparation recorded it; 0 for the others.
void HandOverCounterBuffers(const gles_context* context, cstate_draw_state* state)
{
    static_assert(GLES_ATOMIC_BINDINGS == CSTATE_BUFFER_ADDRESS_UNIFORMS);
    static_assert(sizeof(state->buffer_address_pointers) / sizeof(state->buffer_address_pointers[0]) ==
                  CSTATE_BUFFER_ADDRESS_UNIFORMS);
    uint32_t used = 0;
    for (uint32_t stage = 0; stage < CPOM_STAGE_COUNT; ++stage) {
        const cpom_linked_program* program = cstate_stage_linked_info(state, stage);
        for (uint32_t i = 0; program != nullptr && i < program->symbols.buffer_count; ++i) {
            const int32_t binding = cpom_atomic_buffers_binding(&program->symbols, i);
            if (binding >= 0 && binding < static_cast<int32_t>(GLES_ATOMIC_BINDINGS)) {
                used |= 1u << binding;
            }
        }
    }
    for (uint32_t b = 0; b < CSTATE_BUFFER_ADDRESS_UNIFORMS; ++b) {
        state->buffer_address_pointers[b] = (used & (1u << b)) != 0 ? context->state.atomic_cache[b] : 0;
    }
}

// The fragment variant the blend linkage reads of an installed one: its
// jump slots, its property block (which names its own code) and, as its
// late-fragment flag, whether its code writes the fragment's depth (the
// depth the tests use then comes only after the code ran).  Null for a
// variant past the record's room.
const cstate_fragment_variant* BlendVariant(gles_program_draw_info* info, const cpom_variant_entry* entry)
{
    const cpom_stage_executable* executable = info->fragment_executable;
    if (entry == nullptr || entry->variant == nullptr || executable == nullptr || executable->set.entries == nullptr ||
        entry < executable->set.entries || entry >= executable->set.entries + executable->set.variant_count) {
        return nullptr;
    }
    const uint64_t place = static_cast<uint64_t>(entry - executable->set.entries);
    if (place >= GLES_BLEND_VARIANT_ROOM) {
        return nullptr;
    }
    cstate_fragment_variant& out = info->fragment_variants[place];
    const cpom_stage_variant& variant = *entry->variant;
    out.slot_distance = variant.blend_slot_distance;
    out.slot_base = variant.blend_slot_base;
    out.target_mask = variant.blend_target_mask;
    out.late_fragment = (variant.flags & CPOM_FLAGS_WRITES_DEPTH) != 0 ? 1 : 0;
    cpom_executable_copy_props_b(entry, out.properties);
    out.entry = entry;
    return &out;
}

const cstate_fragment_variant* FindBlendVariant(void* user, uint32_t key)
{
    auto* info = static_cast<gles_program_draw_info*>(user);
    return BlendVariant(info, cpom_executables_find(info->fragment_executable, key));
}

void StoreBlendStartValues(void* user, const uint32_t* values, uint32_t length)
{
    auto* info = static_cast<gles_program_draw_info*>(user);
    cpom_program_instance* instance = info->fragment_state != nullptr ? nullptr : info->fragment_instance;
    gles_set_builtin_uniform_by_name(info->fragment_state, instance, GLES_BUILTIN_SELECTOR_BS_START, values, length);
}

// The blend-shader linkage of a fragment stage that has variants with
// jump slots (an application's program); none for one without, whose draws
// into blend-shader targets are refused.
cstate_blend_link* HandOverBlendLink(gles_context* context, gles_program_draw_info* info,
                                     const cstate_draw_state* state, const cpom_stage_executable* executable)
{
    info->fragment_executable = nullptr;
    bool jumps = false;
    const cpom_executable_set* set = executable != nullptr ? &executable->set : nullptr;
    for (uint64_t i = 0; set != nullptr && set->variants != nullptr && i < set->variant_count; ++i) {
        jumps = jumps || set->variants[i].blend_target_mask != 0;
    }
    const cpom_pipeline* pipeline = PipelineOf(state);
    cpom_program_instance* instance = pipeline != nullptr ? pipeline->stage_instances[CPOM_STAGE_FRAGMENT] : nullptr;
    if (!jumps || instance == nullptr) {
        return nullptr;
    }
    info->fragment_executable = executable;
    gles_linked_state* current = context->programs.current.linked;
    info->fragment_state = current != nullptr && current->instance == instance ? current : nullptr;
    info->fragment_instance = instance;
    cstate_blend_link& link = info->blend_link;
    link = cstate_blend_link{};
    link.key = cstate_fragment_variant_key(state);
    link.current = BlendVariant(info, cstate_find_executable(state, link.key));
    link.find_variant = FindBlendVariant;
    link.user = info;
    link.store_start_values = StoreBlendStartValues;
    return &link;
}

}  // namespace

int gles_program_hand_over(gles_context* context)
{
    gles_draw_path* path = gles_draw_path_get(context);
    if (path == nullptr) {
        return 0;
    }
    gles_program_draw_info*& info = context->programs.draw_info;
    if (info == nullptr) {
        info = static_cast<gles_program_draw_info*>(calloc(1, sizeof(gles_program_draw_info)));
        if (info == nullptr) {
            gles_report_cpu_oom(context);
            return 0;
        }
    }
    cstate_draw_state* state = &path->state;
    cstate_draw_program& record = info->record;
    record = cstate_draw_program{};
    record.stage_info = gles_program_stage_info;
    info->stages.context = context;
    record.user = &info->stages;
    record.has_program_record = 1;
    // The draws of a geometry stage's output bin with the program's slot-6
    // executable and rasterise with its slot-7 one (the stage's auxiliary
    // binning and rendering passes).
    const cpom_linked_program* geometry = cstate_stage_linked_info(state, CPOM_STAGE_GEOMETRY);
    if (geometry != nullptr && (geometry->stage_mask & (1u << CPOM_STAGE_GEOMETRY)) != 0) {
        record.geometry_binning = cstate_first_variant(geometry->executables[CPOM_STAGE_SLOT_AUX6]);
        record.geometry_rendering = cstate_first_variant(geometry->executables[CPOM_STAGE_SLOT_AUX7]);
    }
    // The control stage runs its one code whether or not the vertex stage
    // reads the instance index; the tessellator follows the layout the
    // evaluation stage declared.
    const cpom_linked_program* control = cstate_stage_linked_info(state, CPOM_STAGE_TESS_CONTROL);
    if (control != nullptr && (control->stage_mask & (1u << CPOM_STAGE_TESS_CONTROL)) != 0) {
        const cpom_variant_entry* code = cstate_first_variant(control->executables[CPOM_STAGE_TESS_CONTROL]);
        record.tess_control[0] = code;
        record.tess_control[1] = code;
    }
    const cpom_linked_program* evaluation = cstate_stage_linked_info(state, CPOM_STAGE_TESS_EVAL);
    if (evaluation != nullptr && (evaluation->stage_mask & (1u << CPOM_STAGE_TESS_EVAL)) != 0 &&
        evaluation->tess_primitive_mode != 0) {
        record.has_tess_layout = 1;
        record.tess_layout.primitive_mode = evaluation->tess_primitive_mode;
        record.tess_layout.spacing = evaluation->tess_layout[0];
        record.tess_layout.vertex_order = evaluation->tess_layout[1];
        record.tess_layout.point_mode = evaluation->tess_layout_flag;
    }
    const cpom_linked_program* last = LastVertexStage(state);
    record.last_stage_writes_position = last != nullptr ? last->outputs_have_position : 0;
    const cpom_linked_program* fragment = cstate_stage_linked_info(state, CPOM_STAGE_FRAGMENT);
    if (fragment != nullptr && (fragment->stage_mask & (1u << CPOM_STAGE_FRAGMENT)) != 0) {
        record.colour_output = fragment->fragment_written != 0 ? 1 : 0;
        record.fragment.has_fragment = 1;
        record.blend.has_linked_program = 1;
        // The outputs the program writes: the channel word's special
        // outputs and a nibble per render target its code writes.
        record.blend.linked_outputs = fragment->fragment_channels | fragment->fragment_targets;
        // Every variant of a fragment stage writes the same targets, so the
        // first one's channel masks serve whichever the draw runs.
        const cpom_stage_executable* executable = fragment->executables[CPOM_STAGE_FRAGMENT];
        const cpom_stage_tables* tables =
            executable != nullptr && executable->set.table_count != 0 ? executable->set.tables : nullptr;
        for (uint32_t j = 0; j < CSTATE_BLEND_TARGETS && tables != nullptr; ++j) {
            record.blend.written_masks[j] = static_cast<uint32_t>(tables->channel_masks[j]) & kChannels;
        }
        record.coverage = record.blend.written_masks[0];
        // A variant whose code reads the colour its targets hold needs the
        // tile loaded, and its blending done where the shader sees it.
        const cpom_variant_entry* selected = cstate_find_executable(state, cstate_fragment_variant_key(state));
        if (selected != nullptr && selected->variant != nullptr) {
            record.blend.has_read_mask = 1;
            record.blend.framebuffer_read_mask = selected->variant->flags & CPOM_FLAGS_LOADS_TILE;
        }
        record.blend_link = HandOverBlendLink(context, info, state, executable);
    }
    record.writes_no_enabled_channel =
        cstate_note_colour_writes(state, record.blend.written_masks, context->draw_state.active_draw_buffers);
    const cpom_linked_program* vertex = cstate_stage_linked_info(state, CPOM_STAGE_VERTEX);
    info->inputs = cstate_vertex_program{};
    if (vertex != nullptr && (vertex->stage_mask & (1u << CPOM_STAGE_VERTEX)) != 0) {
        TakeInputLists(*vertex, &info->inputs);
    }
    record.vertex_inputs.program = &info->inputs;
    // The attribute records are the vertex array's as the draw's stream
    // preparation leaves them (gles_program_join_vertex_streams).
    record.vertex_inputs.binning_attributes = info->attributes;
    record.vertex_inputs.rendering_attributes = info->attributes;
    record.vertex_buffers = &info->buffers;
    HandOverCounterBuffers(context, state);
    state->draw_program = &record;
    return 1;
}

void gles_program_join_vertex_streams(gles_context* context)
{
    gles_program_draw_info* info = context->programs.draw_info;
    if (info == nullptr) {
        return;
    }
    const gles_vertex_array_state& arrays = context->vertex_arrays;
    const gles_vertex_stream_block* block = arrays.stream_block;
    const gles_vertex_array* array = arrays.bound;
    memset(info->attributes, 0, sizeof(info->attributes));
    info->buffers = cstate_vertex_buffers{};
    if (block == nullptr || array == nullptr) {
        return;
    }
    static_assert(sizeof(info->attributes) / sizeof(info->attributes[0]) == GLES_VERTEX_ATTRIBS);
    for (uint32_t a = 0; a < GLES_VERTEX_ATTRIBS; ++a) {
        const gles_attrib_descriptor& d = block->descriptors[a];
        cstate_vertex_attribute& attribute = info->attributes[a];
        const uint32_t stride = gles_attrib_field_get(d.word0, GLES_ATTRIB_STRIDE);
        const uint32_t offset = gles_attrib_field_get(d.word0, GLES_ATTRIB_OFFSET);
        const uint32_t format = gles_attrib_field_get(d.word0, GLES_ATTRIB_FORMAT);
        gles_block_store(attribute.vib, CSTATE_VIB_LOW_FIELDS, stride);
        gles_block_store(attribute.vib, CSTATE_VIB_OFFSET, offset);
        gles_block_store(attribute.vib, CSTATE_VIB_FORMAT, format);
        gles_block_store(attribute.vib, CSTATE_VIB_INSTANCE_WORD, d.divisor);
        attribute.offset = static_cast<uint16_t>(offset);
        attribute.format = static_cast<uint8_t>(format);
        attribute.binding = static_cast<int8_t>(d.slot);
        // An attribute reading its current value reads one of the 16-byte
        // entries of the current-value block; a filler reads nothing.
        const bool current = array->current_slot >= 0 && d.slot == static_cast<uint8_t>(array->current_slot);
        if (format == GLES_VERTEX_FORMAT_FILLER) {
            attribute.element_size = 0;
        } else if (current) {
            attribute.element_size = kCurrentValueBytes;
        } else {
            attribute.element_size = array->attribs[a].element_bytes;
        }
    }
    const uint32_t slots = block->slot_count < CSTATE_VERTEX_INPUTS ? block->slot_count : CSTATE_VERTEX_INPUTS;
    info->buffers.count = slots;
    for (uint32_t i = 0; i < slots; ++i) {
        info->buffers.bound[i] = {block->slots[i].address, block->slots[i].size};
    }
}

void gles_program_draw_info_free(gles_context* context)
{
    gles_program_draw_info*& info = context->programs.draw_info;
    if (info == nullptr) {
        return;
    }
    gles_draw_path* path = context->draw_path;
    if (path != nullptr && path->state.draw_program == &info->record) {
        path->state.draw_program = nullptr;
    }
    gles_stage_info_cache_term(&info->stages);
    free(info);
    info = nullptr;
}
