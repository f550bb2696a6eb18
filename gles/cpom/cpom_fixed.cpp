/*
 * Builds the linked programs that stand in for fixed-function drawing, together with their vertex
 * layouts and sampler records. A zeroed template is filled first with counts, uniform sizes and
 * pointers to its own records. Assembly copies the template into a destination, points the copy at
 * itself, takes code and tables from the loaded fragment and vertex binaries, then builds the
 * varying link and the attribute registers. Either binary may be absent, and the stage mask and
 * executables name just the stages supplied. A destination can be assembled again, and its varying
 * link is the one thing carried over from before.
 */
#include "gles/cpom/cpom_fixed.h"

#include <string.h>

#include "gles/base/cdbg.h"
#include "gles/cpom/install/cpom_binary_load.h"
#include "gles/cpom/install/cpom_install.h"
#include "gles/cpom/cpom_module.h"
#include "gles/cpom/symbols/cpom_uniform.h"
#include "gles/cpom/varying/cpom_varying_link.h"
#include "gles/cpom/varying/cpom_word_masks.h"

namespace {

// Key word 0 bits.
constexpr uint32_t KEY_SKINNED = 0x100;
constexpr uint32_t KEY_EXTRA = 0x2000;
constexpr uint32_t KEY_ENTRY0 = 0x4000;
constexpr uint32_t KEY_ENTRY1 = 0x8000;
constexpr uint32_t ENTRY13_WORD = 0x179A2000;

}  // namespace

// Turns the key into byte offsets by walking the attributes in a fixed order while d counts the
// bytes used. With key[0] = 0x4000 and key[1] = 5, entry 10 is at 0, entry 2 at 8, entry 4 at 24
// and entry 0 at 40, for a total of 42. The caller owns the entry array and releases it with
// cpom_binary_buffer_free. On failure out is not written.
int cpom_fixed_vertex_layout(cctx_context* /*context*/, cpom_fixed_vertex_layout_record* out, const uint32_t* key)
{
    auto* entries =
        static_cast<cpom_fixed_layout_entry*>(cpom_calloc(CPOM_FIXED_LAYOUT_ENTRIES, sizeof(cpom_fixed_layout_entry)));
    if (entries == nullptr) {
        return GLES_STATUS_NO_MEMORY;
    }
    for (uint32_t i = 0; i < CPOM_FIXED_LAYOUT_ENTRIES; ++i) {
        // The absent mark is written explicitly, so entries the key does not select can be told
        // from the ones placed below.
        entries[i] = {CPOM_FIXED_ENTRY_ABSENT, 0};
    }
    const uint32_t k0 = key[0];
    // Only the low byte selects attributes: bit 0 entry 2, bits 1 to 7 entries 3 to 9.
    const uint32_t k1 = key[1] & 0xFF;
    const auto present = [&](uint32_t index, uint32_t offset) { entries[index] = {CPOM_FIXED_ENTRY_PRESENT, offset}; };
    uint32_t d = 0;
    if ((k0 & KEY_SKINNED) != 0) {
        present(12, 8);
        // Entries 11 and 12 take 8 bytes each here, where the other branch has a single 8-byte
        // entry 10. Entry 2 adds 16 bytes in both.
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
    // Selected attributes are packed without gaps, 16 bytes each, so an offset depends on which
    // lower bits are set.
    for (uint32_t bit = 1; bit <= 7; ++bit) {
        if ((k1 & (1u << bit)) != 0) {
            present(2 + bit, d);
            d += 16;
        }
    }
    // The two 2-byte entries come last, which keeps the wider ones before them at multiples of 8.
    if ((k0 & KEY_ENTRY0) != 0) {
        present(0, d);
        d += 2;
    }
    if ((k0 & KEY_ENTRY1) != 0) {
        present(1, d);
        d += 2;
    }
    // Set whatever the key says, with a fixed word in place of the present mark.
    entries[13] = {ENTRY13_WORD, 0};
    if ((k0 & KEY_EXTRA) != 0) {
        // Filled by the record's consumer.
        entries[14] = {0, 0};
    }
    // KEY_EXTRA also changes two values of the record, 3 instead of 2 and 2 instead of 0; d goes
    // in as the total byte size.
    const bool extra = (k0 & KEY_EXTRA) != 0;
    *out = {CPOM_FIXED_LAYOUT_ENTRIES, entries, extra ? 3u : 2u, 16, d, extra ? 2u : 0u};
    return GLES_STATUS_OK;
}

void cpom_binary_buffer_free(cpom_fixed_vertex_layout_record* record)
{
    cpom_free(record->entries);
    // Cleared so that the record does not keep the address of freed memory.
    record->entries = nullptr;
}

// Makes one opaque uniform per sampler unit, with location equal to the unit, and two placeholder
// entries for it. The records point into the placeholder array, so that array must live as long as
// they do. Both outputs stay null when either allocation fails.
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
        return GLES_STATUS_NO_MEMORY;
    }
    for (uint32_t i = 0; i < 2 * CPOM_FIXED_SAMPLER_UNITS; ++i) {
        // The first half of the array serves the vertex stage and the second half the fragment
        // stage, so entries 1 and CPOM_FIXED_SAMPLER_UNITS + 1 both get slot 1.
        entries[i].slot = static_cast<uint16_t>(i % CPOM_FIXED_SAMPLER_UNITS);
        entries[i].group = 0xFFFF;
    }
    for (uint32_t i = 0; i < CPOM_FIXED_SAMPLER_UNITS; ++i) {
        cpom_uniform& record = slots[i];
        record.stage_list = CPOM_PACKED_LIST_END;
        record.extra_list = CPOM_PACKED_LIST_END;
        cpom_uniform_set_stage_entry(&record, cpom_stage_slot_of(CPOM_STAGE_VERTEX), &entries[i]);
        cpom_uniform_set_stage_entry(&record, cpom_stage_slot_of(CPOM_STAGE_FRAGMENT),
                                     &entries[CPOM_FIXED_SAMPLER_UNITS + i]);
        record.kind = CPOM_UNIFORM_OPAQUE;
        record.location = static_cast<int32_t>(i);
    }
    *records = slots;
    *placeholders = entries;
    return GLES_STATUS_OK;
}

namespace {

// The template's executables: buffer and uniform-block counts and the two
// sampler counts of the vertex stage, the same but the uniform blocks for
// the fragment stage.
constexpr uint32_t VERTEX_BUFFERS = 14;
constexpr uint32_t VERTEX_UNIFORM_BLOCKS = 1;
constexpr uint32_t FRAGMENT_BUFFERS = 2;
constexpr uint32_t TEMPLATE_SAMPLER_SLOTS = 8;
constexpr uint32_t TEMPLATE_EXTRA_SLOTS = 8;
constexpr int32_t TEMPLATE_REFERENCES = 2;
constexpr uint32_t ALL_CHANNELS = 15;
constexpr uint32_t FLAG_DIRECT_UNIFORM_BUFFERS = 0x40;

// Points the stage's executable at its own variants, entries and tables.
void link_stage(cpom_fixed_stage& stage, uint32_t variant_count)
{
    // These are addresses inside the stage object itself. A byte copy of a stage still points at
    // its source until this runs again on the copy.
    cpom_executable_set& set = stage.executable.set;
    set.variants = stage.variants;
    set.entries = stage.entries;
    set.tables = &stage.tables;
    set.table_count = 1;
    set.variant_count = variant_count;
    for (uint32_t k = 0; k < variant_count; ++k) {
        stage.entries[k] = {&stage.variants[k], 0, &stage.tables, k};
    }
}

// The generated stages read their stage's uniform block whole at the byte
// offsets the fixed-function state writes, so each variant copies the
// stage's storage from its first byte to the start of the block the draw
// builds for it.
void link_uniform_copy(cpom_fixed_stage& stage, cpom_relocation& copy, uint32_t size, uint32_t variant_count)
{
    // Resets the whole relocation first, so a re-linked copy keeps nothing but the length and the
    // symbol set here.
    copy = cpom_relocation{};
    copy.length = size;
    copy.block_symbol = -1;
    for (uint32_t k = 0; k < variant_count; ++k) {
        // The variants of a stage share this one relocation, which therefore has to stay in the
        // same program object as the stage.
        stage.variants[k].relocations = &copy;
        stage.variants[k].relocation_count = 1;
        stage.variants[k].storage_size = size;
    }
}

// Sets program-wide flags from one variant. The flags are only raised here, so the result is the
// union over the variants noted since the template was copied in.
void note_variant(cpom_linked_program& linked, const cpom_stage_variant& variant)
{
    if ((variant.flags & FLAG_DIRECT_UNIFORM_BUFFERS) != 0) {
        linked.direct_uniform_buffers = 1;
    }
    if (variant.tls_size != 0) {
        linked.thread_local_storage = 1;
    }
}

// What a loaded variant brings to the template's: its code and the header
// words its code was built with.  The code address and size go with the
// handle, so that no assembled variant names another variant's code.
void take_code(cpom_stage_variant& to, const cpom_stage_variant& from)
{
    // The flags field is not among those copied: vertex assembly sets it separately, and the
    // fragment variant keeps the template's value.
    to.code_memory = from.code_memory;
    to.code_address = from.code_address;
    to.code_size = from.code_size;
    to.tls_size = from.tls_size;
    to.word116 = from.word116;
    to.variant_flags = from.variant_flags;
}

bool is_builtin(const char* name)
{
    return name != nullptr && strlen(name) >= 3 && strncmp(name, "gl_", 3) == 0;
}

}  // namespace

// The linked program is embedded in a cpom_fixed_program, not allocated by itself, so destroying
// it must not free anything. Assembled copies inherit this function from the template.
void cpom_noop_destroy(cpom_linked_program* /*program*/) {}

// Fills area with a complete program that has no shader code yet. The records point at each other
// inside area, so it must not be moved or byte-copied without linking it again. A varying link
// still held by area has to be released first, because the memset drops its pointer.
void cpom_fixed_program_template(cpom_fixed_program* area)
{
    memset(area, 0, sizeof(*area));
    cpom_linked_program& linked = area->linked;
    linked.destroy = cpom_noop_destroy;
    // Its own reference and one nobody releases: the template outlives
    // every use.
    linked.reference_count = TEMPLATE_REFERENCES;
    linked.stage_mask = (1u << CPOM_STAGE_VERTEX) | (1u << CPOM_STAGE_FRAGMENT);

    cpom_stage_executable_init(&area->vertex.executable, cpom_stage_slot_of(CPOM_STAGE_VERTEX));
    cpom_stage_executable& vertex = area->vertex.executable;
    vertex.buffer_count = VERTEX_BUFFERS;
    vertex.uniform_block_count = VERTEX_UNIFORM_BLOCKS;
    vertex.counts.sampler_slots = TEMPLATE_SAMPLER_SLOTS;
    vertex.counts.extra_slots = TEMPLATE_EXTRA_SLOTS;
    // The executable stores the translated slot number, while linked.executables below is indexed
    // by the CPOM_STAGE value itself.
    vertex.stage = cpom_stage_slot_of(CPOM_STAGE_VERTEX);
    // Two variants for the vertex stage, one for the fragment stage; assembly uses the same
    // counts.
    link_stage(area->vertex, 2);

    cpom_stage_executable_init(&area->fragment.executable, cpom_stage_slot_of(CPOM_STAGE_FRAGMENT));
    cpom_stage_executable& fragment = area->fragment.executable;
    fragment.buffer_count = FRAGMENT_BUFFERS;
    fragment.counts.sampler_slots = TEMPLATE_SAMPLER_SLOTS;
    fragment.counts.extra_slots = TEMPLATE_EXTRA_SLOTS;
    fragment.stage = cpom_stage_slot_of(CPOM_STAGE_FRAGMENT);
    link_stage(area->fragment, 1);

    linked.executables[CPOM_STAGE_VERTEX] = &area->vertex.executable;
    linked.executables[CPOM_STAGE_FRAGMENT] = &area->fragment.executable;
    area->uniform_sizes[0] = CPOM_FIXED_VERTEX_UNIFORM_SIZE;
    area->uniform_sizes[1] = CPOM_FIXED_FRAGMENT_UNIFORM_SIZE;
    area->word = CPOM_FIXED_TEMPLATE_WORD;
    // Must follow the uniform_sizes assignments above, since the sizes are passed by value.
    link_uniform_copy(area->vertex, area->uniform_copies[0], area->uniform_sizes[0], 2);
    link_uniform_copy(area->fragment, area->uniform_copies[1], area->uniform_sizes[1], 1);
}

void cpom_fixed_program_release_link(cpom_fixed_program* program)
{
    // Accepts a null program, and clearing the pointer makes a second call do nothing.
    if (program != nullptr && program->varying_link != nullptr) {
        cpom_varying_link_release(program->varying_link);
        program->varying_link = nullptr;
    }
}

// Rebuilds destination from the template and the loaded binaries. The destination must already be
// initialised, because its varying link is read before the copy, and it must not be the template
// itself. A failure after the copy leaves it partly assembled, so it is usable only when
// GLES_STATUS_OK is returned.
int cpom_fixed_program_assemble(cctx_context* /*context*/, const cpom_fixed_program* templ,
                                cpom_fixed_program* destination, const cpom_binary_program* fragment,
                                const cpom_binary_program* vertex, const cpom_binary_attribute_map* attributes)
{
    if (templ == nullptr || destination == nullptr) {
        return GLES_STATUS_FAILED;
    }
    // The destination keeps its own varying link until a new one
    // replaces it.
    cpom_varying_link* previous_link = destination->varying_link;
    memcpy(destination, templ, sizeof(*destination));
    destination->varying_link = previous_link;
    cpom_linked_program& linked = destination->linked;
    // Both stages start out missing, and each is put back only when its binary was passed in.
    linked.executables[CPOM_STAGE_VERTEX] = nullptr;
    linked.executables[CPOM_STAGE_FRAGMENT] = nullptr;
    linked.stage_mask = 0;
    // The copies must name the destination's own records, never the
    // template's.
    link_stage(destination->vertex, 2);
    link_stage(destination->fragment, 1);
    link_uniform_copy(destination->vertex, destination->uniform_copies[0], destination->uniform_sizes[0], 2);
    link_uniform_copy(destination->fragment, destination->uniform_copies[1], destination->uniform_sizes[1], 1);

    // The fragment stage takes the loaded code and tables.
    if (fragment != nullptr) {
        // A plain assignment, where the vertex block below ORs its bit in. Swapping the two blocks
        // would lose the vertex bit.
        linked.stage_mask = 1u << CPOM_STAGE_FRAGMENT;
        cpom_fixed_stage& stage = destination->fragment;
        cpom_stage_variant& variant = stage.variants[0];
        const cpom_stage_variant& loaded = fragment->variants[0];
        take_code(variant, loaded);
        // The output arrays are copied by content, so they belong to the destination's variant.
        memcpy(variant.output_codes, loaded.output_codes, sizeof(variant.output_codes));
        memcpy(variant.output_entries, loaded.output_entries, sizeof(variant.output_entries));
        cpom_stage_tables& tables = stage.tables;
        const cpom_stage_tables& from = fragment->tables;
        tables.fragment_program = from.fragment_program;
        tables.fragment_varying = from.fragment_varying;
        tables.fragment_flags = from.fragment_flags;
        tables.sampler_slots = from.sampler_slots;
        tables.pass_word = from.pass_word;
        tables.output_size_word = from.output_size_word;
        memcpy(tables.kind7_words, from.kind7_words, sizeof(tables.kind7_words));
        // The varying link below is created from this map, so the fragment block has to run before
        // it.
        tables.varying_map = from.varying_map;
        tables.channel_masks[0] = ALL_CHANNELS;
        // The draw path reads the program's channel word to know the stage
        // writes target 0 whole.
        linked.fragment_channels = ALL_CHANNELS;
        linked.executables[CPOM_STAGE_FRAGMENT] = &stage.executable;
        // Passes the loaded variant, because its flags were not copied into the assembled one.
        note_variant(linked, loaded);
    }

    // The vertex stage takes both loaded variants and its output masks.
    if (vertex != nullptr) {
        linked.stage_mask |= 1u << CPOM_STAGE_VERTEX;
        cpom_fixed_stage& stage = destination->vertex;
        // Reads both variants without a check, so a vertex binary must carry the two of them.
        for (uint32_t k = 0; k < 2; ++k) {
            const cpom_stage_variant& loaded = vertex->variants[k];
            take_code(stage.variants[k], loaded);
            stage.variants[k].flags = loaded.flags;
            note_variant(linked, loaded);
        }
        cpom_stage_tables& tables = stage.tables;
        tables.vertex = vertex->tables.vertex;
        tables.eval_word = vertex->tables.eval_word;
        tables.output_size_word = vertex->tables.output_size_word;
        const cpom_symbol_ptrs& outputs = vertex->symbols.outputs;
        // A view over the loaded output symbols in the form cpom_symbols_word_mask takes; the
        // nodes are not copied.
        const cpom_linked_list list = {outputs.nodes, outputs.count, outputs.active_count};
        // The same list is passed twice, and the last argument selects which of the two mask words
        // is computed.
        tables.output_word_masks[0] = cpom_symbols_word_mask(&list, CPOM_STAGE_VERTEX, nullptr, 0);
        tables.output_word_masks[1] = cpom_symbols_word_mask(&list, CPOM_STAGE_VERTEX, nullptr, 1);
        linked.executables[CPOM_STAGE_VERTEX] = &stage.executable;
    }

    // A fresh varying link, refused when a fragment input has no vertex
    // output.
    if (fragment != nullptr && vertex != nullptr) {
        // The old link goes before the new one is made, so a failed creation leaves destination
        // with a null link. When only one binary is given this block is skipped and the earlier
        // link stays.
        cpom_fixed_program_release_link(destination);
        destination->varying_link = cpom_varying_link_create(nullptr, destination->fragment.tables.varying_map,
                                                             nullptr, &vertex->symbols.outputs, CPOM_STAGE_VERTEX);
        if (destination->varying_link == nullptr) {
            return GLES_STATUS_NO_MEMORY;
        }
        const cpom_symbol_ptrs& inputs = fragment->symbols.inputs;
        for (uint32_t i = 0; i < inputs.count; ++i) {
            const cpom_type_node* input = inputs.nodes[i];
            // Inputs not stored for the fragment stage and names starting with gl_ need no
            // matching vertex output. Any other input is looked up by name.
            if (input == nullptr || (input->stored_stages & (1u << CPOM_STAGE_FRAGMENT)) == 0 ||
                is_builtin(input->name)) {
                continue;
            }
            if (cpom_symbol_ptrs_find_name(&vertex->symbols.outputs, input->name) < 0) {
                CDBG_ERROR(CDBG_MODULE_CPOM, "fragment input %s has no vertex output", input->name);
                // The new varying link stays in destination, to be released by the next full
                // assembly or by cpom_fixed_program_release_link.
                return GLES_STATUS_FAILED;
            }
        }
    }

    // The attribute registers of both vertex variants.
    if (attributes != nullptr) {
        // Index 1 is filled from list1, map1 and count1, index 0 from list0, map0 and count0.
        // Without attributes both keep what the template held.
        cpom_input_registers& binning = linked.input_registers[1];
        cpom_input_registers& rendering = linked.input_registers[0];
        // The destination array sets the length copied, so list1 must be at least that long; the
        // same holds for the other three copies.
        memcpy(binning.locations, attributes->list1, sizeof(binning.locations));
        // The count is narrowed to 8 bits, so it has to be at most 255.
        binning.count = static_cast<uint8_t>(attributes->count1);
        memcpy(rendering.locations, attributes->list0, sizeof(rendering.locations));
        rendering.count = static_cast<uint8_t>(attributes->count0);
        memcpy(rendering.component_counts, attributes->map0, sizeof(rendering.component_counts));
        memcpy(binning.component_counts, attributes->map1, sizeof(binning.component_counts));
    }
    return GLES_STATUS_OK;
}
