/*
 * Takes a linked program's parsed stage records and code tables and turns them into installed
 * executables. Control runs from the link work through the program's stage slots to one
 * executable, where a first loop installs the variants (code upload, header words, outputs,
 * folding, relocations) and a second one allocates and builds the descriptor parts from them. The
 * loops must stay apart, because a vertex variant's tables may describe a sibling variant.
 * Afterwards the variants are paired with their tables and sorted. The steps share the
 * executable's set and the linked program, whose flags gather what the variants need; the first
 * error ends the run and leaves what is already attached in place.
 */
#include "gles/cpom/install/cpom_install.h"

#include <stdlib.h>
#include <string.h>

#include "gles/base/cctx_context.h"
#include "gles/base/cdbg.h"
#include "gles/cpom/install/cpom_constants.h"
#include "gles/cpom/install/cpom_fragment_tables.h"
#include "gles/cpom/link/cpom_link.h"
#include "gles/cpom/cpom_module.h"
#include "gles/cpom/cpom_program.h"
#include "gles/cpom/install/cpom_vertex_part.h"
#include "gles/cpom/fcp/cpom_fcp_codegen.h"
#include "gles/cpom/fcp/cpom_fcp_programs.h"

namespace {

constexpr uint32_t FLAG_DIRECT_UNIFORM_BUFFERS = 0x40;
constexpr uint32_t FLAG_PASS_BIT = 0x8;
// Bits of a binary's flags word that are carried into the tables' output flags; a flags word of
// 0x1C, for example, contributes 0x14.
constexpr uint32_t OUTPUT_FLAG_BITS = 0x1 | 0x4 | 0x10;
// A uniform's location packs two values: the buffer number in the top 4 bits and the offset in the
// low 28. 0x30000020 is offset 0x20 in buffer 3.
constexpr uint32_t STORAGE_BLOCK_SHIFT = 28;
constexpr uint32_t STORAGE_OFFSET_MASK = (1u << STORAGE_BLOCK_SHIFT) - 1;
constexpr uint32_t TYPE_CODE_WHOLE_OUTPUT = 66;
constexpr uint32_t ALL_CHANNELS = 15;
constexpr uint32_t PASS_WORD_BASE = 2;
constexpr uint32_t VERTEX_LANGUAGE_ONE = 1;
constexpr uint32_t VARIANT_EVALUATION_WORD = 0x800000;

// Head of a single allocation that continues with `capacity` records of SAMPLER_SLOT_RECORD_SIZE
// bytes. Allocation sets the capacity and leaves `used` at zero.
struct sampler_slot_head {
    uint32_t capacity;
    uint32_t used;
};
constexpr uint64_t SAMPLER_SLOT_RECORD_SIZE = 28;

// Allocates a part only while its pointer is null, so a second call on the same tables keeps the
// part and its contents instead of leaking or clearing it.
template <typename T>
int alloc_part(T*& part, uint64_t size)
{
    if (part == nullptr) {
        part = static_cast<T*>(cpom_calloc(1, size));
        if (part == nullptr) {
            return GLES_STATUS_NO_MEMORY;
        }
    }
    return GLES_STATUS_OK;
}

// The slot is checked before it indexes the chunks, so a value outside the root slots gives null,
// just like a null root.
const cmpbe_chunk_CMMN* slot_common(const cpom_parsed_stages* root, cpom_root_slot slot)
{
    return root != nullptr && slot < CPOM_ROOT_SLOTS ? cpom_chunk_common(root->chunks[slot], slot) : nullptr;
}

// The common part installation reads the uniforms and the second uniform
// list of (slots 0 to 5: the stage's own record; auxiliary slots: none of
// them carries uniforms the relocations could name).
const cmpbe_chunk_CMMN* stage_common_of(const cpom_parsed_stages* root, cpom_stage_slot slot)
{
    const cpom_stage stage = cpom_slot_stage(slot);
    return root != nullptr && stage < CPOM_STAGE_COUNT ? cpom_stage_common(root->chunks, stage) : nullptr;
}

uint32_t wls_size_of(const cpom_parsed_stages* root, cpom_stage_slot slot)
{
    if (cpom_slot_stage(slot) == CPOM_STAGE_COMPUTE && root != nullptr && root->chunks[CPOM_ROOT_COMPUTE] != nullptr) {
        return static_cast<const cmpbe_chunk_CCOM*>(root->chunks[CPOM_ROOT_COMPUTE])->wls_size;
    }
    return 0;
}

// Picks the word by stage: from the compute record, from the tessellation control record, or a
// fixed constant for auxiliary slot 9. The record tests come first, so slot 9 gets its constant
// only when neither of them applies. All other cases give 0.
uint32_t stage_word_of(const cpom_parsed_stages* root, cpom_stage_slot slot)
{
    const cpom_stage stage = cpom_slot_stage(slot);
    if (stage == CPOM_STAGE_COMPUTE && root != nullptr && root->chunks[CPOM_ROOT_COMPUTE] != nullptr) {
        return static_cast<const cmpbe_chunk_CCOM*>(root->chunks[CPOM_ROOT_COMPUTE])->ib_count_wanted;
    }
    if (stage == CPOM_STAGE_TESS_CONTROL && root != nullptr && root->chunks[CPOM_ROOT_TESS_CONTROL] != nullptr) {
        return static_cast<const cmpbe_chunk_TCS*>(root->chunks[CPOM_ROOT_TESS_CONTROL])->program_word;
    }
    return slot == CPOM_STAGE_SLOT_AUX9 ? CPOM_SLOT9_STAGE_WORD : 0;
}

// {symbol index, block offset} pairs attached to the second uniform list's
// records: record @120 → record @8 → {u32 index @8, u32 offset @12}.
struct block_pair {
    uint32_t symbol;
    uint32_t offset;
};
constexpr uint64_t SECOND_UNIFORM_STRIDE = 192;
constexpr uint64_t SECOND_UNIFORM_LINK = 120;

// Follows two pointers from a raw record, and leaves `pair` untouched when either is null. The
// fields are copied bytewise because the records are known here by offset and not by a type.
bool attached_pair(const uint8_t* record, block_pair* pair)
{
    const uint8_t* first;
    memcpy(&first, record + SECOND_UNIFORM_LINK, sizeof(first));
    if (first == nullptr) {
        return false;
    }
    const uint8_t* second;
    memcpy(&second, first + 8, sizeof(second));
    if (second == nullptr) {
        return false;
    }
    memcpy(&pair->symbol, second + 8, 4);
    memcpy(&pair->offset, second + 12, 4);
    return true;
}

struct second_uniforms {
    uint32_t count;
    uint32_t reserved;
    const uint8_t* records;
};

// Callers loop over `count` without testing `records`, which is why a null list is turned into a
// count of zero.
second_uniforms second_list(const cmpbe_chunk_CMMN* common)
{
    // Offsets 72 and 80 of the common part.
    second_uniforms list;
    const auto* bytes = reinterpret_cast<const uint8_t*>(common);
    memcpy(&list.count, bytes + 72, 4);
    memcpy(&list.records, bytes + 80, sizeof(list.records));
    if (list.records == nullptr) {
        list.count = 0;
    }
    return list;
}

// The executable binary a variant was installed from: the first whose
// variant flags are the variant's, else the one at its index.
const cmpbe_chunk_EBIN* binary_of(const cmpbe_chunk_CMMN* common, const cpom_stage_variant& variant, uint32_t index)
{
    if (common == nullptr || common->ebins == nullptr || common->ebin_count == 0) {
        return nullptr;
    }
    for (uint32_t i = 0; i < common->ebin_count; ++i) {
        // The variant's flags are the code view's flags ORed with the binary's, so when the view
        // adds bits this equality may hold for no binary. With 0x1 in the binary and 0x2 in the
        // view the variant has 0x3, and the index below decides instead.
        if (common->ebins[i].variant == variant.variant_flags) {
            return &common->ebins[i];
        }
    }
    return index < common->ebin_count ? &common->ebins[index] : nullptr;
}

// The stage's own record (the tessellation records carry words the parts
// read beside the common part).
const void* stage_chunk_of(const cpom_parsed_stages* root, cpom_stage_slot slot)
{
    const cpom_root_slot root_slot = cpom_root_slot_of_stage(cpom_slot_stage(slot));
    return root != nullptr && root_slot < CPOM_ROOT_SLOTS ? root->chunks[root_slot] : nullptr;
}

// Translates the binary's relocations into buffer and offset form and reports the storage they
// need. `common` must not be null. The indices are checked and the array allocated before the
// variant changes, so a failure here leaves its old relocations in place.
int build_relocations(cpom_stage_variant* variant, const cmpbe_chunk_EBIN* binary, const cmpbe_chunk_CMMN* common,
                      uint64_t* relocation_size)
{
    const uint32_t count = binary->gles_relocs != nullptr ? binary->reloc_count : 0;
    const cpom_chunk_relocation* records = binary->gles_relocs;
    // Binaries come back from glShaderBinary, glProgramBinary and the
    // application's cache: a relocation must name a uniform that exists.
    for (uint32_t i = 0; i < count; ++i) {
        if (records[i].symbol_index >= common->uniforms.count || common->uniforms.symbols == nullptr) {
            CDBG_ERROR(CDBG_MODULE_CPOM, "relocation %u names uniform %u of %u", i, records[i].symbol_index,
                       common->uniforms.count);
            return GLES_STATUS_FAILED;
        }
    }
    cpom_relocation* out = nullptr;
    if (count != 0) {
        out = static_cast<cpom_relocation*>(cpom_calloc(count, sizeof(cpom_relocation)));
        if (out == nullptr) {
            return GLES_STATUS_NO_MEMORY;
        }
    }
    // The second list can attach a block offset to a uniform; it is fetched once and searched
    // again for each relocation.
    const second_uniforms second = second_list(common);
    uint64_t end = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const cpom_chunk_relocation& r = records[i];
        const cmpbe_chunk_SYMB& uniform = common->uniforms.symbols[r.symbol_index];
        cpom_relocation& record = out[i];
        record.buffer = uniform.location >> STORAGE_BLOCK_SHIFT;
        // The relocation's own offset is added to the uniform's. A location of 0x30000020 with a
        // source offset of 4 gives buffer 3, offset 0x24.
        record.offset = (uniform.location & STORAGE_OFFSET_MASK) + r.source_offset;
        record.destination = r.destination;
        record.length = r.length;
        record.type_code = uniform.semantics;
        // -1 marks a relocation without a block, since 0 is a valid symbol index.
        record.block_symbol = -1;
        // There is no early exit, so when several records name the same symbol the last one
        // decides the block offset.
        for (uint32_t k = 0; k < second.count; ++k) {
            block_pair pair;
            if (attached_pair(second.records + k * SECOND_UNIFORM_STRIDE, &pair) && pair.symbol == r.symbol_index) {
                record.block_symbol = static_cast<int32_t>(pair.symbol);
                record.block_offset = (uniform.location & STORAGE_OFFSET_MASK) + pair.offset;
            }
        }
        // The sum is taken in 64 bits so that a destination near the top of the 32-bit range
        // cannot wrap to a small end. Records of 4 bytes at 0 and 8 bytes at 16 give ends 4 and
        // 24, and 24 sets the size.
        const uint64_t last = static_cast<uint64_t>(r.destination) + r.length;
        end = last > end ? last : end;
    }
    // The old array is released only now that its replacement is complete. With no relocations the
    // variant gets a null array and a count of zero.
    cpom_free(variant->relocations);
    variant->relocations = out;
    variant->relocation_count = count;
    *relocation_size = cpom_relocation_storage_size(end);
    return GLES_STATUS_OK;
}

// Fragment output descriptions (install step 6).
constexpr uint8_t NO_TARGET = 0xFF;
enum : uint32_t {
    OUTPUT_KIND_CONSTANT = 1,
    OUTPUT_KIND_FIRST_FORM = 2,
    OUTPUT_KIND_SECOND_FORM = 3,
};
// Kinds of a value sub-record that carry data into a description; take_value accepts any other
// kind and copies nothing.
enum : uint32_t {
    VALUE_CONSTANTS = 0,
    VALUE_UNIFORM = 2,
};
constexpr uint8_t FIRST_FORM_FLAGS = 0x1 | 0x4;
constexpr uint8_t SECOND_FORM_FLAGS = 0x2 | 0x8;

// The value sub-record's part of a description: four constants, or the
// uniform that feeds the output; false when it names no uniform.
bool take_value(cpom_fragment_output& out, const cmpbe_chunk_GVAL* value, const cmpbe_chunk_CMMN* common)
{
    // An output without a value is acceptable at this point. The constant form, which does need
    // one, tests for it before calling.
    if (value == nullptr) {
        return true;
    }
    if (value->kind == VALUE_CONSTANTS) {
        memcpy(out.constants, value->constants, sizeof(out.constants));
    } else if (value->kind == VALUE_UNIFORM) {
        // The index comes from the binary, so it is checked against the uniform table before use.
        // A bad one makes the caller drop the whole output list.
        if (common == nullptr || common->uniforms.symbols == nullptr || value->index >= common->uniforms.count) {
            return false;
        }
        const cmpbe_chunk_SYMB& uniform = common->uniforms.symbols[value->index];
        out.uniform_flag = 1;
        out.buffer = uniform.location >> STORAGE_BLOCK_SHIFT;
        out.offset = (uniform.location & STORAGE_OFFSET_MASK) + value->offset;
        out.value_word = value->second;
        // The uniform's element count and component bytes.
        const cmpbe_chunk_type* element = uniform.type.array != nullptr ? uniform.type.array->element : &uniform.type;
        // A non-array counts as one element, and each component takes four bytes: an array of five
        // three-component vectors gives 5 and 12, a single four-component vector 1 and 16.
        out.type_words[0] = uniform.type.array != nullptr ? uniform.type.array->length : 1;
        out.type_words[1] = element != nullptr && element->scalar != nullptr ? 4u * element->scalar->component_count : 0;
    }
    return true;
}

// 0 with the descriptions of the fragment record's output list (none when
// the list is rejected), or 3 for a list longer than the eight
// descriptions a variant keeps.
int build_fragment_outputs(cpom_stage_variant* variant, const cpom_parsed_stages* root,
                           const cmpbe_chunk_CMMN* common)
{
    const auto* fragment =
        root != nullptr ? static_cast<const cmpbe_chunk_CFRA*>(root->chunks[CPOM_ROOT_FRAGMENT]) : nullptr;
    const cmpbe_chunk_GOUL* list = fragment != nullptr ? fragment->output_list : nullptr;
    if (list == nullptr || list->outputs == nullptr || list->count == 0) {
        return GLES_STATUS_OK;
    }
    // This has to come before the loop, because the count bounds the writes into the fixed array
    // below.
    if (list->count > CPOM_FRAGMENT_OUTPUTS) {
        CDBG_ERROR(CDBG_MODULE_CPOM, "fragment stage has %u outputs, more than the %u render targets", list->count,
                   CPOM_FRAGMENT_OUTPUTS);
        return GLES_STATUS_FAILED;
    }
    // Descriptions are gathered here and copied to the variant only after the last one is
    // accepted. A rejection halfway through therefore leaves the variant with the cleared outputs
    // that cpom_stage_variant_install prepared.
    cpom_fragment_output built[CPOM_FRAGMENT_OUTPUTS] = {};
    for (uint32_t i = 0; i < list->count; ++i) {
        const cmpbe_chunk_GOUT& output = list->outputs[i];
        const cmpbe_chunk_GFMT* f = output.format;
        cpom_fragment_output& out = built[i];
        out.location = output.location;
        bool accepted = false;
        if (f == nullptr) {
            accepted = false;
        } else if (output.targets[0] == NO_TARGET && output.targets[1] == NO_TARGET) {
            // An output with no target is accepted only as the sole entry of the list; with two
            // outputs, one such entry rejects both. take_value stands last in the chain so that it
            // runs only once the format has passed.
            accepted = f->output_class == 1 && f->form == 1 && f->words[0] == 0 && f->words[1] == 0 &&
                       list->count == 1 && output.value != nullptr && take_value(out, output.value, common);
            out.kind = OUTPUT_KIND_CONSTANT;
        } else if (f->output_class == 1) {
            // Only the second format word may vary in this form, as 1 or 2, and it is kept as the
            // first class.
            accepted = f->form == 1 && f->words[0] == 2 && (f->words[1] == 1 || f->words[1] == 2);
            out.kind = OUTPUT_KIND_FIRST_FORM;
            out.flags = static_cast<uint8_t>(f->flags & FIRST_FORM_FLAGS);
            out.first_class = f->words[1];
        } else if (f->output_class == 0 && f->form == 0 && f->words[0] == 1 && f->words[1] == 1) {
            // Here the value is optional: a null one passes, but one that names an unknown uniform
            // still rejects the list.
            accepted = take_value(out, output.value, common);
            out.kind = OUTPUT_KIND_SECOND_FORM;
            out.flags = static_cast<uint8_t>(f->flags & SECOND_FORM_FLAGS);
            out.word_a = f->word_a;
            out.word_b = f->word_b;
        }
        if (!accepted) {
            // A rejected list is no error: the variant has no descriptions.
            return GLES_STATUS_OK;
        }
        // A constant output keeps targets of 0 rather than NO_TARGET, so a reader must look at the
        // kind before taking its targets as render target numbers.
        if (out.kind != OUTPUT_KIND_CONSTANT) {
            out.targets[0] = output.targets[0];
            out.targets[1] = output.targets[1];
        }
    }
    // The full array is copied, not just `count` entries, so the descriptions past the end are
    // zero.
    memcpy(variant->outputs, built, sizeof(built));
    variant->output_count = list->count;
    return GLES_STATUS_OK;
}

// Channel masks from the render targets the fragment record names; values
// past the eight targets are never written.
void render_target_masks(cpom_stage_tables* tables, const cpom_parsed_stages* root)
{
    const auto* fragment =
        root != nullptr ? static_cast<const cmpbe_chunk_CFRA*>(root->chunks[CPOM_ROOT_FRAGMENT]) : nullptr;
    const cmpbe_chunk_GRTR* record = fragment != nullptr ? fragment->render_targets : nullptr;
    if (record == nullptr || record->entries == nullptr) {
        return;
    }
    // Turns a component count into a mask with one bit per channel: 0 gives 0, 1 gives 1, 2 gives
    // 3, 3 gives 7, and 4 or more gives 15.
    const auto mask_of = [](uint32_t n) { return n >= 4 ? ALL_CHANNELS : (1u << n) - 1; };
    for (uint32_t i = 0; i < record->count; ++i) {
        const cmpbe_chunk_GRTE& entry = record->entries[i];
        // An entry with a sub count covers a run of consecutive targets and takes its components
        // from the sub record. Target 2 with a sub count of 3 and 2 sub components sets masks 2, 3
        // and 4 to 3. Without a sub count it covers one target.
        const uint32_t run = entry.sub_count != 0 ? entry.sub_count : 1;
        const uint32_t n = entry.sub_count != 0 ? entry.sub_components : entry.components;
        // The target is compared first so that the unsigned subtraction after it cannot wrap. A
        // run of 4 from target 6 writes masks 6 and 7 and stops.
        for (uint32_t j = 0; j < run && entry.target < CPOM_FRAGMENT_OUTPUTS &&
                             j < CPOM_FRAGMENT_OUTPUTS - entry.target;
             ++j) {
            tables->channel_masks[entry.target + j] = static_cast<int32_t>(mask_of(n));
        }
    }
}

}  // namespace

// Allocates the parts a slot's build step writes to, and must run before cpom_stage_tables_build
// on the same tables. The auxiliary slots 6 to 9 need a single part and return from the first
// switch; the rest are chosen by stage. Parts that already exist are kept, and when memory runs
// out those allocated so far stay attached to the tables.
int cpom_stage_tables_alloc(cpom_stage_tables* tables, cctx_context* /*context*/, cpom_stage_slot slot,
                            const cpom_stage_executable* executable)
{
    int rc = GLES_STATUS_OK;
    // Remembers the first failure in `rc` and turns the later calls into no-ops, so the cases can
    // list their parts without testing each one.
    auto part = [&](uint8_t*& p, uint32_t size) {
        if (rc == GLES_STATUS_OK) {
            rc = alloc_part(p, size);
        }
    };
    switch (slot) {
    case CPOM_STAGE_SLOT_AUX6:
        part(tables->vertex, CPOM_PART_VERTEX_SIZE);
        return rc;
    case CPOM_STAGE_SLOT_AUX7:
        part(tables->eval_word, CPOM_PART_EVAL_WORD_SIZE);
        return rc;
    case CPOM_STAGE_SLOT_AUX8:
    case CPOM_STAGE_SLOT_AUX9:
        part(tables->compute, CPOM_PART_COMPUTE_SIZE);
        return rc;
    default:
        break;
    }
    switch (cpom_slot_stage(slot)) {
    case CPOM_STAGE_COMPUTE:
        part(tables->compute, CPOM_PART_COMPUTE_SIZE);
        break;
    case CPOM_STAGE_VERTEX:
        part(tables->eval_word, CPOM_PART_EVAL_WORD_SIZE);
        part(tables->vertex, CPOM_PART_VERTEX_SIZE);
        break;
    case CPOM_STAGE_TESS_CONTROL:
        part(tables->control, CPOM_PART_CONTROL_SIZE);
        break;
    case CPOM_STAGE_TESS_EVAL:
        part(tables->evaluation, CPOM_PART_EVALUATION_SIZE);
        part(tables->eval_word, CPOM_PART_EVAL_WORD_SIZE);
        break;
    case CPOM_STAGE_GEOMETRY:
        part(tables->eval_word, CPOM_PART_EVAL_WORD_SIZE);
        part(tables->vertex, CPOM_PART_VERTEX_SIZE);
        part(tables->compute, CPOM_PART_COMPUTE_SIZE);
        break;
    case CPOM_STAGE_FRAGMENT: {
        part(tables->fragment_program, CPOM_PART_FRAGMENT_PROGRAM_SIZE);
        part(tables->fragment_varying, CPOM_PART_FRAGMENT_VARYING_SIZE);
        part(tables->fragment_flags, CPOM_PART_FRAGMENT_FLAGS_SIZE);
        // The extra slots enlarge the block but do not cause one on their own: with no sampler
        // slots nothing is allocated. Three sampler slots and two extra ones give a capacity of 5
        // and a block of 8 + 5 * 28 = 148 bytes.
        if (rc == GLES_STATUS_OK && executable != nullptr && executable->counts.sampler_slots != 0 &&
            tables->sampler_slots == nullptr) {
            const uint32_t capacity = executable->counts.sampler_slots + executable->counts.extra_slots;
            auto* head = static_cast<sampler_slot_head*>(
                cpom_calloc(1, sizeof(sampler_slot_head) + capacity * SAMPLER_SLOT_RECORD_SIZE));
            if (head == nullptr) {
                rc = GLES_STATUS_NO_MEMORY;
            } else {
                head->capacity = capacity;
                tables->sampler_slots = head;
            }
        }
        if (rc == GLES_STATUS_OK && tables->varying_map == nullptr &&
            (tables->varying_map = cpom_fragment_varying_map_create()) == nullptr) {
            rc = GLES_STATUS_NO_MEMORY;
        }
        break;
    }
    default:
        break;
    }
    return rc;
}

// Fills one variant from its code view's source binary. `root` and `common` may be null: without a
// root the stage words are zero or the slot's constant, and without a common part no relocations
// are built. Steps completed before a failure stay on the variant, so the caller must treat it as
// partly filled.
int cpom_stage_variant_install(cctx_context* context, cpom_stage_variant* variant, const cpom_code_view* view,
                               cpom_stage_slot slot, const cpom_parsed_stages* root, const cmpbe_chunk_CMMN* common)
{
    const cpom_stage stage = cpom_slot_stage(slot);
    const cmpbe_chunk_EBIN* binary = view != nullptr ? view->source : nullptr;
    if (context == nullptr || variant == nullptr || binary == nullptr) {
        return GLES_STATUS_FAILED;
    }
    // The code.
    if (view->code_size != 0) {
        const int rc =
            cpom_code_view_upload(view, &context->memory.program_heap, &variant->code_memory, &variant->code_address);
        if (rc != GLES_STATUS_OK) {
            return rc;
        }
        variant->code_size = view->code_size;
    }
    // Header words.
    variant->word116 = binary->word116;
    variant->tls_size = binary->tls_size;
    variant->word108 = binary->output_size;
    variant->register_count = binary->register_count;
    variant->total_size = binary->total_size;
    variant->flags = binary->flags;
    // Both sources are merged because the table building later tests these bits to tell filtered,
    // capturing and binning variants apart.
    variant->variant_flags = view->variant_flags | binary->variant;
    variant->order = static_cast<uint8_t>(binary->header & 0xFF);
    variant->control = binary->dynamic_control;
    variant->stage_word = stage_word_of(root, slot);
    variant->wls_size = wls_size_of(root, slot);
    // Blend jumps are read for fragment stages alone; other stages, and fragment binaries without
    // them, get zeros in the three blend fields.
    const cmpbe_chunk_BJMP* jumps = stage == CPOM_STAGE_FRAGMENT ? binary->blend_jumps : nullptr;
    variant->blend_slot_distance = jumps != nullptr ? jumps->slot_distance : 0;
    variant->blend_slot_base = jumps != nullptr ? jumps->slot_base : 0;
    variant->blend_target_mask = jumps != nullptr ? jumps->target_mask : 0;
    // Fragment outputs.
    if (stage == CPOM_STAGE_FRAGMENT) {
        cpom_fragment_output_words(variant,
                                   static_cast<const cpom_chunk_output_description*>(binary->fragment_outputs));
        // Cleared first because build_fragment_outputs returns success without writing anything
        // when the list is empty or rejected.
        memset(variant->outputs, 0, sizeof(variant->outputs));
        variant->output_count = 0;
        const int rc = build_fragment_outputs(variant, root, common);
        if (rc != GLES_STATUS_OK) {
            return rc;
        }
    }
    // Constant folding.
    variant->replication = 1;
    variant->has_folding = 0;
    variant->has_buffer_descriptors = 0;
    uint32_t folding_words = 0;
    // The setting must be exactly 1. With any other value the binary's folding programs are
    // ignored, has_folding stays 0 and they add nothing to the storage size.
    if (binary->folding_count != 0 && binary->folding != nullptr && context->settings.zent_fcp_constfold_on == 1) {
        // The programs are made from the chunks, so they are released first. Both pointers are
        // cleared at once, so that an error in the rebuild cannot leave the variant holding freed
        // memory.
        cpom_fcp_programs_free(variant->fcp_programs);
        variant->fcp_programs = nullptr;
        cpom_fcp_chunk_list_free(variant->chunks);
        variant->chunks = nullptr;
        variant->chunk_count = 0;
        cpom_fcp_chunk* chunks = nullptr;
        uint32_t chunk_count = 0;
        uint32_t words = 0;
        const int rc = cpom_fcp_build_chunks(&context->cpom->code_heap,
                                             static_cast<const cpom_fcp_program*>(binary->folding),
                                             binary->folding_count, common != nullptr ? &common->uniforms : nullptr,
                                             CPOM_FCP_CONSTANT_ENTRIES, &chunks, &chunk_count, &words);
        if (rc != GLES_STATUS_OK) {
            return rc;
        }
        cpom_fcp_programs* programs = nullptr;
        const int view_rc = cpom_fcp_programs_from_chunks(chunks, chunk_count, &programs);
        if (view_rc != GLES_STATUS_OK) {
            // The chunks do not belong to the variant yet, so this path has to free them itself.
            cpom_fcp_chunk_list_free(chunks);
            return view_rc;
        }
        variant->chunks = chunks;
        variant->chunk_count = chunk_count;
        variant->fcp_programs = programs;
        variant->has_folding = 1;
        // Rounds the word count up to a multiple of eight: 13 becomes 16, and 16 stays 16.
        folding_words = (words + 7) & ~7u;
    }
    // Buffer-constant descriptors.
    if (binary->buffer_constant_count != 0) {
        variant->has_buffer_descriptors = 1;
        variant->buffer_descriptor_count = binary->buffer_constant_count;
        const int rc =
            cpom_constant_nodes_build(context, binary, &variant->buffer_descriptors, binary->buffer_constant_count);
        if (rc != GLES_STATUS_OK) {
            return rc;
        }
        if (stage == CPOM_STAGE_VERTEX || stage == CPOM_STAGE_FRAGMENT) {
            variant->replication = static_cast<uint8_t>(cpom_constant_replication(variant->buffer_descriptors));
        }
    }
    // Relocations and the uniform storage size.
    uint64_t relocation_size = variant->storage_size;
    if (common != nullptr) {
        const int rc = build_relocations(variant, binary, common, &relocation_size);
        if (rc != GLES_STATUS_OK) {
            return rc;
        }
    }
    // This comes last because it combines the register count, the end of the relocated data and
    // the rounded folding words, all settled above.
    variant->storage_size = cpom_variant_storage_size(variant->register_count, relocation_size, folding_words);
    return GLES_STATUS_OK;
}

// Fills the parts that cpom_stage_tables_alloc provided for the same slot. All variants of the
// executable must be installed already, since the vertex case searches them. The caller sets `xfb`
// beforehand; this code may clear it but does not set it. Auxiliary slots are handled before the
// switch on the stage, so they never reach the cases there.
int cpom_stage_tables_build(cctx_context* context, cpom_stage_tables* tables, cpom_stage_slot slot,
                            cpom_stage_executable* executable, uint32_t variant_index, const cpom_parsed_stages* root,
                            cpom_stage_executable* program_executable)
{
    if (tables == nullptr || executable == nullptr || variant_index >= executable->set.variant_count) {
        return GLES_STATUS_FAILED;
    }
    const cpom_stage_variant& variant = executable->set.variants[variant_index];
    const cpom_stage stage = cpom_slot_stage(slot);
    const cmpbe_chunk_CMMN* common = stage_common_of(root, slot);
    const cpom_part_symbols* symbols = root != nullptr ? root->symbols : nullptr;
    const cpom_part_symbols no_symbols = {};
    const cpom_part_symbols* read = symbols != nullptr ? symbols : &no_symbols;
    // Compute and fragment stages pick the binary of the filtered or the
    // plain variant.
    auto choose_binary = [&]() -> const cmpbe_chunk_EBIN* {
        if (common == nullptr || common->ebins == nullptr || common->ebin_count == 0) {
            return nullptr;
        }
        // The two binaries may come in either order, so the second is taken when the first is not
        // of the wanted kind. A filtered variant whose first binary is plain gets the second one;
        // with a single binary that one serves both kinds. The choice is also recorded in the
        // tables.
        const bool wants_filtered = (variant.variant_flags & CPOM_VARIANT_FILTERED) != 0;
        const bool first_filtered = common->ebins[0].variant == CPOM_VARIANT_FILTERED;
        if (wants_filtered != first_filtered && common->ebin_count > 1) {
            tables->second_binary = 1;
            return &common->ebins[1];
        }
        return &common->ebins[0];
    };
    const cpom_part_source source = {binary_of(common, variant, variant_index), common,
                                     stage_chunk_of(root, slot)};
    switch (slot) {
    case CPOM_STAGE_SLOT_AUX6: {
        // The caller sets this for the program as a whole; the part for this slot is built with it
        // off.
        tables->xfb = 0;
        const cpom_part_source geometry = {nullptr, nullptr,
                                           root != nullptr ? root->chunks[CPOM_ROOT_GEOMETRY] : nullptr};
        cpom_vertex_part_build(tables, &variant, read, &geometry,
                               read->has_geometry != 0 ? CPOM_VERTEX_PART_GEOMETRY : CPOM_VERTEX_PART_PLAIN);
        return GLES_STATUS_OK;
    }
    case CPOM_STAGE_SLOT_AUX7: {
        // The word describes what the following stage reads, so the common part comes from the
        // geometry record if the program has one and from the evaluation record otherwise.
        const cpom_part_source later = {nullptr, slot_common(root, read->has_geometry != 0 ? CPOM_ROOT_GEOMETRY
                                                                                           : CPOM_ROOT_TESS_EVAL),
                                        nullptr};
        if (read->has_geometry != 0) {
            cpom_eval_word_part_build_geometry(tables, &variant, read, &later);
        } else {
            cpom_eval_word_part_build_tess(tables, &variant, read, &later);
        }
        return GLES_STATUS_OK;
    }
    case CPOM_STAGE_SLOT_AUX8:
    case CPOM_STAGE_SLOT_AUX9:
        cpom_compute_part_build(tables->compute, &variant, root, variant.flags, read);
        return GLES_STATUS_OK;
    default:
        break;
    }
    switch (stage) {
    case CPOM_STAGE_COMPUTE:
    case CPOM_STAGE_FRAGMENT: {
        // Compute and fragment share the choice of binary and the filter copy below; compute then
        // leaves with its own part, and the rest of the case is for fragments.
        if (stage == CPOM_STAGE_FRAGMENT) {
            cpom_fragment_flags_build(tables, root, read, variant.flags);
        }
        const cmpbe_chunk_EBIN* binary = choose_binary();
        if (binary != nullptr) {
            tables->advanced_filter = binary->catf;
            cpom_advanced_filter_copy(program_executable, tables, binary, common != nullptr ? &common->uniforms : nullptr);
        }
        if (stage == CPOM_STAGE_COMPUTE) {
            cpom_compute_part_build(tables->compute, &variant, root, variant.flags, read);
            break;
        }
        if (binary != nullptr && binary->varyings != nullptr) {
            const int rc = cpom_fragment_varying_build(context, tables, root, read, program_executable, binary);
            if (rc != GLES_STATUS_OK) {
                return rc;
            }
        }
        const uint32_t output_flags = binary != nullptr ? (binary->flags & OUTPUT_FLAG_BITS) : 0;
        tables->output_flags = output_flags;
        if (program_executable != nullptr) {
            // ORed in, so the executable ends up with the flags of all its variants while the
            // tables keep those of one.
            program_executable->output_flags |= output_flags;
        }
        // Has to follow the varying build, which writes the header that this bit is stored into.
        if (output_flags != 0 && tables->fragment_varying != nullptr) {
            DescLayout::Store<cpom_varying_header::OutputFlags>(tables->fragment_varying, 1u);
        }
        // Uses the binary chosen by filtering, not the one `source` found by matching flags.
        const cpom_part_source chosen = {binary, common, source.stage_chunk};
        cpom_fragment_part_build(tables, &variant, symbols, &chosen);
        memset(tables->channel_masks, 0, sizeof(tables->channel_masks));
        // The pass word is 2, or 3 when the variant's flags contain the pass bit.
        tables->pass_word = PASS_WORD_BASE + ((variant.flags & FLAG_PASS_BIT) != 0 ? 1 : 0);
        bool whole_output = false;
        for (uint32_t i = 0; common != nullptr && common->outputs.symbols != nullptr && i < common->outputs.count;
             ++i) {
            whole_output = whole_output || common->outputs.symbols[i].semantics == TYPE_CODE_WHOLE_OUTPUT;
        }
        // One output with this type code is enough: target 0 gets all four channels, the others
        // stay at zero and the render target records are not consulted.
        if (whole_output) {
            tables->channel_masks[0] = ALL_CHANNELS;
        } else {
            render_target_masks(tables, root);
        }
        break;
    }
    case CPOM_STAGE_VERTEX: {
        cpom_eval_word_part_build(tables, &variant, read, &source);
        // The variant the tiler's part describes: the binning variant in
        // place of one that captures nothing.
        const cpom_stage_variant* described = &variant;
        cpom_part_source described_source = source;
        // True when the program has a tessellation or geometry record, so that the vertex stage is
        // not the last one before the fragments.
        const bool aux = root != nullptr && (root->chunks[CPOM_ROOT_TESS_CONTROL] != nullptr ||
                                             root->chunks[CPOM_ROOT_TESS_EVAL] != nullptr ||
                                             root->chunks[CPOM_ROOT_GEOMETRY] != nullptr);
        const bool captures = (variant.variant_flags & CPOM_VARIANT_VERTEX_XFB) != 0;
        // For this language a variant that captures nothing is described by the first binning
        // variant of the executable, or by itself if there is none. A capturing variant keeps both
        // its own description and the caller's `xfb`.
        if (common != nullptr && common->language == VERTEX_LANGUAGE_ONE) {
            if (!captures) {
                for (uint64_t k = 0; k < executable->set.variant_count; ++k) {
                    if ((executable->set.variants[k].variant_flags & CPOM_VARIANT_VERTEX_BINNING) != 0) {
                        described = &executable->set.variants[k];
                        // The binary must change together with the variant, or the part would mix
                        // words of two different programs.
                        described_source.binary = binary_of(common, *described, static_cast<uint32_t>(k));
                        break;
                    }
                }
                tables->xfb = 0;
            }
        } else if (!captures || aux) {
            tables->xfb = 0;
        }
        cpom_vertex_part_build(tables, described, read, &described_source, CPOM_VERTEX_PART_PLAIN);
        tables->pass_word = 0;
        break;
    }
    case CPOM_STAGE_TESS_CONTROL:
        cpom_control_part_build(tables->control, &variant, read, &source);
        break;
    case CPOM_STAGE_TESS_EVAL:
        // Only one of the two parts is filled. The allocation provides both because it does not
        // look at the variant's flags.
        if ((variant.variant_flags & VARIANT_EVALUATION_WORD) != 0) {
            cpom_eval_word_part_build_tess(tables, &variant, read, &source);
        } else {
            cpom_evaluation_part_build(tables->evaluation, &variant, read, &source);
        }
        break;
    case CPOM_STAGE_GEOMETRY:
        cpom_compute_part_build(tables->compute, &variant, root, variant.flags, read);
        break;
    default:
        break;
    }
    return GLES_STATUS_OK;
}

// Installs one slot's executable in two passes over its code views, then builds the sorted entries
// and, for separable vertex stages, the export items. `tables` is indexed by slot and must cover
// it. `linked` may be null, in which case no program flags are gathered, the filter stays off and
// no export items are made.
int cpom_stage_executable_install(cctx_context* context, cpom_linked_program* linked,
                                  cpom_stage_executable* executable, const cpom_code_table* tables, cpom_stage_slot slot,
                                  const cpom_parsed_stages* root)
{
    if (executable == nullptr || slot >= CPOM_STAGE_SLOT_COUNT) {
        return GLES_STATUS_FAILED;
    }
    const cpom_code_table& table = tables[slot];
    const auto* views = static_cast<const cpom_code_view*>(table.entries);
    const uint64_t n = views != nullptr ? table.count : 0;
    cpom_executable_set& set = executable->set;
    // One variant record per code view.
    executable->stage = slot;
    if (n != 0) {
        // The install step relies on these records starting out zeroed: it frees old relocation
        // and folding pointers and reads the storage size before it has written any of them.
        set.variants = static_cast<cpom_stage_variant*>(cpom_calloc(n, sizeof(cpom_stage_variant)));
        if (set.variants == nullptr) {
            return GLES_STATUS_NO_MEMORY;
        }
    }
    set.variant_count = n;
    // Each variant installs its code; the program learns what any of them
    // needs.
    const cmpbe_chunk_CMMN* common = stage_common_of(root, slot);
    for (uint64_t k = 0; k < n; ++k) {
        cpom_stage_variant& variant = set.variants[k];
        const int rc = cpom_stage_variant_install(context, &variant, &views[k], slot, root, common);
        if (rc != GLES_STATUS_OK) {
            return rc;
        }
        set.variant_flags_or |= variant.variant_flags;
        if (linked != nullptr && (variant.flags & FLAG_DIRECT_UNIFORM_BUFFERS) != 0) {
            linked->direct_uniform_buffers = 1;
        }
        if (linked != nullptr && variant.tls_size != 0) {
            linked->thread_local_storage = 1;
        }
    }
    // The advanced filter only for the executable the program holds.
    const bool held = linked != nullptr && linked->executables[slot] == executable;
    if (held && linked->advanced_filter_off == 0 && (set.variant_flags_or & CPOM_VARIANT_FILTERED) != 0) {
        executable->advanced_filter = 1;
    }
    // One table set per variant, built from its code view.
    if (n != 0) {
        // Started only after the loop above has finished, because building the tables of one
        // variant can read the flags and code of another.
        set.tables = static_cast<cpom_stage_tables*>(cpom_calloc(n, sizeof(cpom_stage_tables)));
        if (set.tables == nullptr) {
            return GLES_STATUS_NO_MEMORY;
        }
    }
    set.table_count = n;
    for (uint64_t k = 0; k < n; ++k) {
        cpom_stage_tables& t = set.tables[k];
        int rc = cpom_stage_tables_alloc(&t, context, slot, executable);
        if (rc != GLES_STATUS_OK) {
            return rc;
        }
        // Must be set before the build, which clears it for variants that do not capture.
        t.xfb = linked != nullptr && linked->has_xfb_varyings != 0 ? 1 : 0;
        // The executable is passed twice, once as the owner of the variant and once as the
        // program's executable, so the output flags and filter data collect on the same object.
        rc = cpom_stage_tables_build(context, &t, slot, executable, static_cast<uint32_t>(k), root, executable);
        if (rc != GLES_STATUS_OK) {
            return rc;
        }
        memcpy(t.kind7_words, views[k].words, sizeof(t.kind7_words));
    }
    // The entries pair each variant with its tables, in sorted order.
    set.entries = static_cast<cpom_variant_entry*>(cpom_calloc(n != 0 ? n : 1, sizeof(cpom_variant_entry)));
    if (set.entries == nullptr) {
        return GLES_STATUS_NO_MEMORY;
    }
    for (uint64_t k = 0; k < n; ++k) {
        // The entry keeps the variant's original position in its last field. Sorting moves the
        // entries but not the variants or tables, so these pointers stay valid, while entry i need
        // not belong to variant i afterwards.
        set.entries[k] = {&set.variants[k], 0, &set.tables[k], k};
    }
    if (n > 1) {
        qsort(set.entries, n, sizeof(cpom_variant_entry), cpom_variant_entry_compare);
    }
    // The export entries a separable program's pipeline needs.
    if (cpom_slot_stage(slot) == CPOM_STAGE_VERTEX && linked != nullptr && linked->separable != 0 && common != nullptr) {
        const cmpbe_chunk_EBIN* chosen = nullptr;
        const bool aux = root != nullptr && (root->chunks[CPOM_ROOT_TESS_CONTROL] != nullptr ||
                                             root->chunks[CPOM_ROOT_TESS_EVAL] != nullptr ||
                                             root->chunks[CPOM_ROOT_GEOMETRY] != nullptr);
        const uint32_t wanted = aux ? CPOM_VARIANT_VERTEX_AUX : CPOM_VARIANT_VERTEX_RENDER;
        // The loop stops at the first binary that has the wanted bit; if none has it, no items are
        // made and the install still succeeds.
        for (uint32_t i = 0; common->ebins != nullptr && i < common->ebin_count && chosen == nullptr; ++i) {
            if ((common->ebins[i].variant & wanted) != 0) {
                chosen = &common->ebins[i];
            }
        }
        if (chosen != nullptr) {
            auto* items = static_cast<cpom_output_items*>(cpom_calloc(1, sizeof(cpom_output_items)));
            if (items == nullptr) {
                return GLES_STATUS_NO_MEMORY;
            }
            // Attached before its entries are allocated, so that the block can still be reached
            // from the set if the next allocation fails.
            set.output_items = items;
            const uint32_t count = chosen->exports.entries != nullptr ? chosen->exports.count : 0;
            items->entries = static_cast<cpom_output_item*>(cpom_calloc(count != 0 ? count : 1,
                                                                        sizeof(cpom_output_item)));
            if (items->entries == nullptr) {
                return GLES_STATUS_NO_MEMORY;
            }
            items->count = count;
            const auto* source = reinterpret_cast<const cpom_output_item*>(chosen->exports.entries);
            for (uint32_t i = 0; i < count; ++i) {
                // The plain copy also takes over the source's record pointer, which the next line
                // replaces with a 40-byte block of the item's own. The items thus share no record
                // with the binary, and a source without a record yields a zero-filled one.
                items->entries[i] = source[i];
                items->entries[i].record = static_cast<uint8_t*>(cpom_calloc(1, 40));
                if (items->entries[i].record != nullptr && source[i].record != nullptr) {
                    memcpy(items->entries[i].record, source[i].record, 40);
                }
            }
        }
    }
    return GLES_STATUS_OK;
}

// Installs the slots whose bit is set in the program's masks, in ascending order. The first error
// ends the loop, and the slots before it stay installed.
int cpom_program_install_stages(cctx_context* context, cpom_linked_program* linked, const cpom_code_table* tables,
                                const cpom_parsed_stages* root)
{
    for (uint32_t s = 0; s < CPOM_STAGE_SLOT_COUNT; ++s) {
        // The auxiliary mask is indexed by the full slot number and not counted from its first
        // slot: slot 8 is tested with 1 << 8 = 0x100, so its low bits are never looked at.
        const uint16_t mask = s < CPOM_STAGE_COUNT ? linked->stage_mask : linked->aux_mask;
        if ((mask & (1u << s)) == 0) {
            continue;
        }
        const cpom_stage_slot slot = cpom_stage_slot_at(s);
        const int rc = cpom_stage_executable_install(context, linked, linked->executables[slot], tables, slot, root);
        if (rc != GLES_STATUS_OK) {
            return rc;
        }
    }
    return GLES_STATUS_OK;
}

// Wraps the link's checked chunks in a temporary root and installs from that. The root and the
// symbols live on this stack frame, so nothing that outlasts the call may keep a pointer to them;
// the chunks themselves are referenced and not copied.
int cpom_link_install_stages(cctx_context* context, cpom_link_work* work, cpom_linked_program* linked)
{
    cpom_parsed_stages root = {};
    for (uint32_t slot = 0; slot < CPOM_ROOT_SLOTS; ++slot) {
        root.chunks[slot] = work->check.chunks[slot];
    }
    cpom_part_symbols symbols;
    cpom_part_symbols_of_link(&symbols, work);
    // Set after the symbols have been filled from the link work, so that the fill cannot overwrite
    // it.
    symbols.program = linked;
    root.symbols = &symbols;
    return cpom_program_install_stages(context, linked, work->code_tables, &root);
}
