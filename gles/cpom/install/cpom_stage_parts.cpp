/*
 * Packs what the compiler and the link report about a stage variant into hardware stage
 * descriptors and side words. The builders read symbols through cpom_part_list, a view over either
 * an entry array or a pointer array, and compiled records through cpom_part_source. Vertex,
 * tessellation evaluation and geometry builds write the same evaluation word, so the last one run
 * on a set of tables wins. Order matters twice: the evaluation part's position slots read back
 * bits stored earlier in that part, and the fragment part reads a varying table that must already
 * be filled.
 */
#include "gles/cpom/install/cpom_stage_parts.h"

#include <string.h>

#include "gles/cpom/link/cpom_gather.h"
#include "gles/cpom/link/cpom_link.h"
#include "gles/cpom/cpom_module.h"
#include "umd/desc/desc_field.h"
#include "umd/desc/fsd.h"
#include "umd/desc/stage_desc.h"

namespace {

using DescLayout::Conv;
using DescLayout::Field;
using DescLayout::Load;
using DescLayout::Store;

// In 32-byte blocks, so it stands for 8192 bytes of code.
constexpr uint32_t PREFETCH_LIMIT = 256;
// In bytes, compared with code_size directly, unlike the block limit above.
constexpr uint32_t FRAGMENT_SPECIAL_CODE_LIMIT = 512;
// Tested in the variant's flags word, as are the shading flags below.
constexpr uint32_t FLAG_HALF_UNITS = 1u << 9;
// Tested in the executable binary's flags, not the variant's.
constexpr uint32_t FLAG_NO_SPECIAL_FETCH = 1u << 15;
// Contains bit 12, so a variant that sets Shading12 sets ShadingAny as well.
constexpr uint32_t FLAGS_SHADING_ANY = (1u << 11) | (1u << 12) | (1u << 21);
constexpr uint32_t FLAG_SHADING_12 = 1u << 12;
// Tested in the flags of a compiler symbol record.
constexpr uint32_t SYMB_FLAG_INPUT_PATCH = 1u << 2;
constexpr uint32_t PRIMITIVE_WORD_TWO = 2;
// Highest vertex output location that can move the end of the driver-computed output slots.
constexpr uint32_t MAX_LOCATION = 127;

// The parts are the hardware's stage descriptors, their fields named for
// what each part keeps in them.  Counts the hardware holds minus one are
// written here in that stored form.
template <typename F>
using Stored = Field<F::offset, F::width>;
// The low 32 bits of a code address.
template <typename F>
using CodeAddress = Field<F::offset, F::width, F::width, uint64_t, Conv::LowBits>;

// Evaluation word part, 8 bytes: the vertex descriptor.
namespace EvalWord {
namespace Vsd = DescLayout::Vsd;
using Valid = Vsd::VsOn;
using VertexId = Vsd::InputVid;    // vertex: input; geometry: output
using InstanceId = Vsd::InputIid;  // vertex: input
using Slots = Stored<Vsd::TotalSize>;
using OutputSlots = Stored<Vsd::OutputSize>;
using PointSize = Vsd::OutputPointSize;
using Prefetch = Vsd::IbCount;
using RegisterCode = Vsd::DynamicProgramControlLevel;
using Address = CodeAddress<Vsd::Pc>;
}  // namespace EvalWord

// Tessellation control part, 12 bytes.
namespace Control {
namespace Tcsd = DescLayout::Tcsd;
using Valid = Tcsd::TcsOn;
using PatchInput = Tcsd::InputPid;
using Slots = Stored<Tcsd::TotalSize>;
using Zero0 = Stored<Tcsd::OcpSize>;
using Vertices = Stored<Tcsd::NumOcps>;
using Zero1 = Stored<Tcsd::PatchConstSize>;
using One = Tcsd::TcsMode;
using Zero2 = Stored<Tcsd::NumIcps>;
using Prefetch = Tcsd::IbCount;
using RegisterCode = Tcsd::DynamicProgramControlLevel;
using Address = CodeAddress<Tcsd::Pc>;
}  // namespace Control

// Tessellation evaluation part, 12 bytes.
namespace Evaluation {
namespace Tesd = DescLayout::Tesd;
using Valid = Tesd::TesOn;
using One = Tesd::TesMode;
using PatchInput = Tesd::InputPid;
using PrimitiveTwo = Tesd::TessCoordDimension;
using Slots = Stored<Tesd::TotalSize>;
using PositionSlots = Stored<Tesd::OutputSize>;
using HasCullDistance = Tesd::OutputCullDistance;
using CullDistanceCount = Tesd::CullDistanceCount;
using PointSize = Tesd::OutputPointSize;
using Prefetch = Tesd::IbCount;
using RegisterCode = Tesd::DynamicProgramControlLevel;
using Address = CodeAddress<Tesd::Pc>;
}  // namespace Evaluation

// Fragment program part, 12 bytes: the fragment-stage descriptor.
namespace FragmentProgram {
namespace Fsd = DescLayout::Fsd;
using Valid = Fsd::FsOn;
using Reserved = Fsd::FrameShader;
using PerSample = Fsd::SampleShading;
using Builtin43 = Fsd::InputDstClr;
using Slots = Stored<Fsd::TotalSize>;
using ShadingAny = Fsd::LodHelpPixelModeEnable;
using Shading12 = Fsd::LodHelpPixelMode;
using SpecialFetch = Fsd::AllowPfOnlyVirtualRelease;
using FirstWord = Fsd::RtMask;
using HalfUnits = Fsd::SimdMode;
using Class1 = Fsd::NumWs1Attr;
using Class2 = Fsd::NumWs2Attr;
using Class3 = Fsd::NumWs3Attr;
using Prefetch = Fsd::IbCount;
using RegisterCode = Fsd::DynamicProgramControlLevel;
using Address = CodeAddress<Fsd::Pc>;
}  // namespace FragmentProgram

namespace VaryingHeader = cpom_varying_header;
// Byte of a varying descriptor whose low two bits hold its class; class_of reads it for special
// and plain descriptors alike.
constexpr uint32_t CLASS_BYTE = 2;

bool has(uint16_t mask, uint32_t stage)
{
    return (mask & (1u << stage)) != 0;
}

// Storage of a compiler record: a location or flags.
bool record_has_storage(const cmpbe_chunk_SYMB& s)
{
    return s.location != CMPBE_SYMB_LOCATION_NONE || s.flags != 0;
}

// Bounds-checked lookup for indices that come out of a binary's own tables: an absent symbol array
// or an index at or past the count gives null, which the vertex builder takes as an input to skip.
const cmpbe_chunk_SYMB* record_at(const cmpbe_chunk_SSYM& set, uint32_t index)
{
    return set.symbols != nullptr && index < set.count ? &set.symbols[index] : nullptr;
}

// Register slots in the descriptor's stored form, the count minus one in six bits: 5 slots give 4,
// and 64 give 63. The geometry form passes zero_gives_zero, so a count of 0 is stored as 0 there.
uint32_t slots_field(const cpom_stage_variant* variant, bool zero_gives_zero)
{
    const uint32_t slots = cpom_variant_register_slots(variant);
    if (slots == 0 && zero_gives_zero) {
        return 0;
    }
    return (slots - 1) & 63u;  // a slot count of 0 wraps to 63
}

// Stores the three fields that depend on nothing but the variant. Each descriptor keeps them at
// different bit positions, so the field types come in as template parameters and the calculation
// stays the same for the evaluation word, control and evaluation parts.
template <typename Prefetch, typename RegisterCode, typename Address>
void common_words(uint8_t* part, const cpom_stage_variant* variant)
{
    Store<Prefetch>(part, cpom_code_prefetch_size(variant->code_size, PREFETCH_LIMIT));
    Store<RegisterCode>(part, cpom_register_code(variant->control));
    Store<Address>(part, variant->code_address);
}

// The sum of the class-0 components of a stage's output symbols active in
// it, without the three per-primitive codes.
uint32_t stage_output_components(const cpom_part_list* list, uint32_t stage)
{
    // A null node is skipped, since cpom_part_list_node can return one for an index that is within
    // the count.
    uint32_t total = 0;
    for (uint32_t i = 0; i < list->count; ++i) {
        const cpom_type_node* node = cpom_part_list_node(list, i);
        if (node != nullptr && has(node->active_stages, stage) && !cmpbe_semantics_is_tes_rendering(node->type_code)) {
            total += cpom_type_class_components(node, 0);
        }
    }
    return total;
}

// True at the first output record that has storage and carries the point size code. The loop
// condition also covers a missing stage record or symbol array, which reads as no point size.
bool stage_writes_point_size(const cmpbe_chunk_CMMN* common)
{
    for (uint32_t i = 0; common != nullptr && common->outputs.symbols != nullptr && i < common->outputs.count; ++i) {
        const cmpbe_chunk_SYMB& s = common->outputs.symbols[i];
        if (record_has_storage(s) && cpom_symbol_record_has_code65(&s) != 0) {
            return true;
        }
    }
    return false;
}

// The location, the patch flag and the primitive id semantics must all hold on one and the same
// input record; a primitive id without a location does not count.
bool stage_has_patch_input(const cmpbe_chunk_CMMN* common)
{
    for (uint32_t i = 0; common != nullptr && common->inputs.symbols != nullptr && i < common->inputs.count; ++i) {
        const cmpbe_chunk_SYMB& s = common->inputs.symbols[i];
        if (s.location != CMPBE_SYMB_LOCATION_NONE && (s.flags & SYMB_FLAG_INPUT_PATCH) != 0 &&
            s.semantics == CMPBE_SEMANTICS_PRIMITIVE_ID) {
            return true;
        }
    }
    return false;
}

// Shared body of the tessellation evaluation and geometry forms. It takes point size from the
// stage record's output symbols, where the vertex form walks the binary's export table. The
// geometry argument changes two things: how zero register slots are stored, and whether a vertex
// id among the outputs sets the VertexId bit.
void word_form(cpom_stage_tables* tables, const cpom_stage_variant* variant, const cpom_part_list* list,
               uint32_t stage, const cmpbe_chunk_CMMN* common, bool geometry)
{
    uint8_t* part = tables->eval_word;
    // Clearing first matters because the bits below are stored only when their condition holds; a
    // bit from an earlier build would otherwise survive.
    memset(part, 0, CPOM_PART_EVAL_WORD_SIZE);
    Store<EvalWord::Valid>(part, 1u);
    Store<EvalWord::Slots>(part, slots_field(variant, geometry));
    const uint32_t slot_word = variant->word108;
    // Stored minus one in five bits, with 0 kept apart so that it does not wrap to 31: both 0 and
    // 1 store 0, and 4 stores 3.
    Store<EvalWord::OutputSlots>(part, slot_word == 0 ? 0u : (slot_word - 1) & 31u);
    if (stage_writes_point_size(common)) {
        Store<EvalWord::PointSize>(part, 1u);
    }
    if (geometry) {
        for (uint32_t i = 0; common != nullptr && common->outputs.symbols != nullptr && i < common->outputs.count;
             ++i) {
            const cmpbe_chunk_SYMB& s = common->outputs.symbols[i];
            if (s.semantics == CMPBE_SEMANTICS_VERTEX_ID && record_has_storage(s)) {
                Store<EvalWord::VertexId>(part, 1u);
            }
        }
    }
    common_words<EvalWord::Prefetch, EvalWord::RegisterCode, EvalWord::Address>(part, variant);
    const uint32_t total = list != nullptr ? stage_output_components(list, stage) : 0;
    // Rounded up to whole 4-component slots: 5 components give 8, and none give 0. The word lives
    // in the tables beside the part, so clearing the part does not reset it and it is written even
    // without a symbol list.
    tables->output_size_word = (total + 3) & ~3u;
}

uint32_t class_of(const uint8_t* descriptor)
{
    return descriptor[CLASS_BYTE] & 3u;
}

}  // namespace

// Makes a view, not a copy: the entries stay owned by the list, which must outlive the view. A
// null list or one without entries gives a zero count, so callers can loop over the result without
// a check.
cpom_part_list cpom_part_list_of(const cpom_symbol_list* list)
{
    cpom_part_list l = {};
    if (list != nullptr && list->entries != nullptr) {
        l.entries = list->entries;
        // The smaller of next and count bounds the view; with next 3 and count 8 only the first
        // three entries are read.
        l.count = static_cast<uint32_t>(list->next < list->count ? list->next : list->count);
    }
    return l;
}

// The pointer-array counterpart, also borrowing its storage. It sets nodes and leaves entries
// null, which is how cpom_part_list_node tells the two forms apart.
cpom_part_list cpom_part_list_of_ptrs(const cpom_symbol_ptrs* list)
{
    cpom_part_list l = {};
    if (list != nullptr && list->nodes != nullptr) {
        l.nodes = list->nodes;
        l.count = list->count;
    }
    return l;
}

const cpom_type_node* cpom_part_list_node(const cpom_part_list* list, uint32_t i)
{
    if (list == nullptr || i >= list->count) {
        return nullptr;
    }
    // Entries win when present, and nodes are tried only without them. The stored node itself may
    // be null, so callers test the result even for an index in range.
    return list->entries != nullptr ? list->entries[i].node : (list->nodes != nullptr ? list->nodes[i] : nullptr);
}

// Matches the node's own list_index rather than its position in the view, by a linear search that
// stops at the first match. The vertex builder uses it to get from a binary's export to the linked
// symbol.
const cpom_type_node* cpom_part_list_find_index(const cpom_part_list* list, uint32_t list_index)
{
    for (uint32_t i = 0; list != nullptr && i < list->count; ++i) {
        const cpom_type_node* node = cpom_part_list_node(list, i);
        if (node != nullptr && node->list_index == list_index) {
            return node;
        }
    }
    return nullptr;
}

// The views point into the link work's lists, so the result is usable only while those lists stay
// in place. The stage byte and the program pointer are left at zero; a caller that needs them sets
// them after this call, as the clear would wipe earlier values.
void cpom_part_symbols_of_link(cpom_part_symbols* symbols, const cpom_link_work* work)
{
    // Done before the null test, so that a missing link work still yields empty lists.
    memset(symbols, 0, sizeof(*symbols));
    if (work == nullptr) {
        return;
    }
    for (uint32_t s = 0; s < CPOM_STAGE_COUNT; ++s) {
        symbols->inputs[s] = cpom_part_list_of(&work->slots[s][CPOM_SLOT_INPUTS].list);
        symbols->outputs[s] = cpom_part_list_of(&work->slots[s][CPOM_SLOT_OUTPUTS].list);
    }
    symbols->second_outputs = cpom_part_list_of(&work->slots[CPOM_STAGE_VERTEX][CPOM_SLOT_STAGE_OUTPUTS].list);
    symbols->program_inputs = cpom_part_list_of(&work->inputs.list);
    symbols->has_geometry = (work->stage_mask & (1u << CPOM_STAGE_GEOMETRY)) != 0 ? 1 : 0;
}

// Maps the low byte of a control word to a register code from 0 to 9. Up to 24 it counts groups of
// four, rounded up: 1 gives 1, 5 gives 2 and 24 gives 6. From 25 to 47 it moves in steps of eight:
// 31 gives 7, 32 gives 8 and 40 gives 9. From 48 on it stays at 9.
uint32_t cpom_register_code(uint32_t value)
{
    const uint32_t n = value & 0xFFu;
    if (n <= 24) {
        return (n + 3) >> 2;
    }
    if (n < 48) {
        return ((n - 24) >> 3) + 7;
    }
    return 9;
}

// Code size in 32-byte blocks, rounded up: 33 bytes give 2. A size over the limit gives 0 rather
// than the limit itself, so with a limit of 256, 8192 bytes give 256 and 8193 give 0.
uint32_t cpom_code_prefetch_size(uint32_t size, uint32_t limit)
{
    // Widened to 64 bits so that adding 31 to a size near the 32-bit maximum cannot wrap to a
    // small block count.
    const uint64_t blocks = (static_cast<uint64_t>(size) + 31) >> 5;
    return blocks > limit ? 0 : static_cast<uint32_t>(blocks);
}

uint32_t cpom_variant_register_slots(const cpom_stage_variant* variant)
{
    return cpom_slots_for_components(variant->total_size, variant->flags & FLAG_HALF_UNITS);
}

// Vertex form of the evaluation word. Inputs of the binary set the id bits; its exports are
// matched to the linked output symbols for point size, component total and, if needed, the output
// slots. Without a source or binary the part is still marked valid with its address, and the
// output size word becomes 0.
void cpom_eval_word_part_build(cpom_stage_tables* tables, const cpom_stage_variant* variant,
                               const cpom_part_symbols* symbols, const cpom_part_source* source)
{
    if (tables == nullptr || tables->eval_word == nullptr || variant == nullptr) {
        return;
    }
    uint8_t* part = tables->eval_word;
    // Id and point size bits are only ever set below, never stored as zero, so they depend on this
    // clear.
    memset(part, 0, CPOM_PART_EVAL_WORD_SIZE);
    Store<EvalWord::Valid>(part, 1u);
    Store<EvalWord::Address>(part, variant->code_address);
    const cmpbe_chunk_EBIN* binary = source != nullptr ? source->binary : nullptr;
    const cmpbe_chunk_CMMN* common = source != nullptr ? source->common : nullptr;
    // Attribute inputs the binary reads.
    if (binary != nullptr && binary->inputs != nullptr && common != nullptr) {
        const auto* items = static_cast<const cpom_input_item*>(binary->inputs);
        for (uint32_t i = 0; i < binary->input_count; ++i) {
            const cmpbe_chunk_SYMB* input = record_at(common->inputs, items[i].symbol_index);
            // An input counts only if the binary marks it used, gives it a location and names a
            // symbol record that exists.
            if (items[i].use == 0 || items[i].location == -1 || input == nullptr) {
                continue;
            }
            if (input->semantics == CMPBE_SEMANTICS_VERTEX_ID) {
                Store<EvalWord::VertexId>(part, 1u);
            } else if (input->semantics == CMPBE_SEMANTICS_INSTANCE_ID) {
                Store<EvalWord::InstanceId>(part, 1u);
            }
        }
    }
    // Outputs: their components, and where the last located one ends when
    // the binary leaves the slot count to the driver.
    const bool driver_slots = variant->word108 == UINT32_MAX;
    // The total feeds the output size word in either case; start and end matter only when the
    // driver works out the slots.
    uint32_t total = 0;
    uint32_t start = 0;
    uint32_t end = 0;
    const cpom_part_list* outputs = symbols != nullptr ? &symbols->outputs[CPOM_STAGE_VERTEX] : nullptr;
    if (binary != nullptr && binary->exports.entries != nullptr) {
        const auto* items = reinterpret_cast<const cpom_output_item*>(binary->exports.entries);
        for (uint32_t i = 0; i < binary->exports.count; ++i) {
            // An export without a matching linked output adds nothing to the total or to the
            // slots.
            const cpom_type_node* node = cpom_part_list_find_index(outputs, items[i].index);
            if (node == nullptr) {
                continue;
            }
            // Point size has its own bit, so it leaves the loop before it can add to the component
            // total or move the end.
            if (cpom_type_is_code65_or_71(node, CPOM_STAGE_VERTEX) != 0) {
                Store<EvalWord::PointSize>(part, 1u);
                continue;
            }
            total += cpom_type_class_components(node, 0);
            if (!driver_slots) {
                continue;
            }
            // Locations count components here, as the end is divided by four to get slots:
            // location 8 with 3 components ends at 11, which rounds up to 3 slots.
            const int32_t location = node->stage_words[CPOM_STAGE_VERTEX];
            uint32_t components = 0;
            cpom_type_component_total(node, &components);
            // The sign is tested before the cast, so a negative location is not taken for a huge
            // unsigned one. Only an output starting at or after the furthest start so far moves
            // the end, so one exported later with a lower location leaves it alone.
            if (location >= 0 && static_cast<uint32_t>(location) <= MAX_LOCATION &&
                static_cast<uint32_t>(location) >= start && components != 0) {
                start = static_cast<uint32_t>(location);
                end = start + components;
            }
        }
    }
    if (driver_slots) {
        Store<EvalWord::OutputSlots>(part, ((end + 3) >> 2) & 31u);
    } else {
        Store<EvalWord::OutputSlots>(part, variant->word108 == 0 ? 0u : (variant->word108 - 1) & 31u);
    }
    tables->output_size_word = (total + 3) & ~3u;
    Store<EvalWord::RegisterCode>(part, cpom_register_code(variant->control));
    Store<EvalWord::Slots>(part, slots_field(variant, false));
    Store<EvalWord::Prefetch>(part, cpom_code_prefetch_size(variant->code_size, PREFETCH_LIMIT));
}

// Uses the linked tessellation evaluation outputs for the size word; with null symbols that word
// becomes 0 while the part is still built.
void cpom_eval_word_part_build_tess(cpom_stage_tables* tables, const cpom_stage_variant* variant,
                                    const cpom_part_symbols* symbols, const cpom_part_source* source)
{
    if (tables == nullptr || tables->eval_word == nullptr || variant == nullptr) {
        return;
    }
    word_form(tables, variant, symbols != nullptr ? &symbols->outputs[CPOM_STAGE_TESS_EVAL] : nullptr,
              CPOM_STAGE_TESS_EVAL, source != nullptr ? source->common : nullptr, false);
}

// As the tessellation form but over the geometry outputs, with the geometry rules of word_form
// switched on.
void cpom_eval_word_part_build_geometry(cpom_stage_tables* tables, const cpom_stage_variant* variant,
                                        const cpom_part_symbols* symbols, const cpom_part_source* source)
{
    if (tables == nullptr || tables->eval_word == nullptr || variant == nullptr) {
        return;
    }
    word_form(tables, variant, symbols != nullptr ? &symbols->outputs[CPOM_STAGE_GEOMETRY] : nullptr,
              CPOM_STAGE_GEOMETRY, source != nullptr ? source->common : nullptr, true);
}

// Builds the control part from the variant and the stage record. The caller must pass a
// stage_chunk that really is a cmpbe_chunk_TCS, since the void pointer is cast without a check.
void cpom_control_part_build(uint8_t* part, const cpom_stage_variant* variant, const cpom_part_symbols* /*symbols*/,
                             const cpom_part_source* source)
{
    if (part == nullptr || variant == nullptr) {
        return;
    }
    // Also supplies the Zero0, Zero1 and Zero2 fields, which have no store of their own below.
    memset(part, 0, CPOM_PART_CONTROL_SIZE);
    // A variant without code leaves the part all zero, and so not valid.
    if (variant->code_size == 0) {
        return;
    }
    const cmpbe_chunk_CMMN* common = source != nullptr ? source->common : nullptr;
    const auto* control = source != nullptr ? static_cast<const cmpbe_chunk_TCS*>(source->stage_chunk) : nullptr;
    Store<Control::Valid>(part, 1u);
    Store<Control::PatchInput>(part, stage_has_patch_input(common) ? 1u : 0u);
    Store<Control::Slots>(part, slots_field(variant, false));
    const uint32_t vertices = control != nullptr ? control->program_word : 0;
    // Vertex count minus one in five bits: 3 stores 2 and 32 stores 31. A count of 0, which a
    // missing stage record also gives, wraps to 31.
    Store<Control::Vertices>(part, (vertices - 1) & 31u);
    Store<Control::One>(part, 1u);
    common_words<Control::Prefetch, Control::RegisterCode, Control::Address>(part, variant);
}

// Counts the components of the position members inside built-in blocks and stores them as slots.
// It reads the cull distance and point size bits back from the part, so both must have been stored
// before the call.
void cpom_evaluation_position_slots(uint8_t* part, const cpom_part_list* list)
{
    uint32_t total = 0;
    for (uint32_t i = 0; list != nullptr && i < list->count; ++i) {
        const cpom_type_node* node = cpom_part_list_node(list, i);
        // Only a block of the built-in kind that is stored in some stage is searched; a position
        // outside such a block adds nothing.
        if (node == nullptr || node->stored_stages == 0 || node->kind != CPOM_KIND_BLOCK ||
            node->type_code != CMPBE_SEMANTICS_BUILTIN_BLOCK) {
            continue;
        }
        for (uint32_t m = 0; m < node->member_count; ++m) {
            const cpom_type_node* member = &node->members[m];
            if (member->type_code != CMPBE_SEMANTICS_POSITION) {
                continue;
            }
            uint32_t values[128] = {};
            uint32_t leaves = 0;
            uint32_t stored = 0;
            cpom_type_leaf_components(member, values, 128, &leaves, &stored);
            // The second bound keeps the sum inside the array whatever leaf count comes back.
            for (uint32_t k = 0; k < leaves && k < 128; ++k) {
                total += values[k];
            }
        }
    }
    // Cull distance and point size together cost one extra slot, not one each. A 4-component
    // position alone gives 4 components and stores 0; with either bit set it gives 8 and stores 1.
    if (Load<Evaluation::HasCullDistance>(part) != 0 || Load<Evaluation::PointSize>(part) != 0) {
        total += 4;
    }
    Store<Evaluation::PositionSlots>(part, total == 0 ? 0u : (((total + 3) >> 2) - 1) & 31u);
}

// Fills the evaluation part, whose stage_chunk must be a cmpbe_chunk_CTSE. Like the control part,
// it stays all zero and not valid when the variant has no code.
void cpom_evaluation_part_build(uint8_t* part, const cpom_stage_variant* variant, const cpom_part_symbols* symbols,
                                const cpom_part_source* source)
{
    if (part == nullptr || variant == nullptr) {
        return;
    }
    memset(part, 0, CPOM_PART_EVALUATION_SIZE);
    if (variant->code_size == 0) {
        return;
    }
    const cmpbe_chunk_CMMN* common = source != nullptr ? source->common : nullptr;
    const auto* evaluation = source != nullptr ? static_cast<const cmpbe_chunk_CTSE*>(source->stage_chunk) : nullptr;
    Store<Evaluation::Valid>(part, 1u);
    Store<Evaluation::One>(part, 1u);
    Store<Evaluation::PatchInput>(part, stage_has_patch_input(common) ? 1u : 0u);
    Store<Evaluation::PrimitiveTwo>(
        part, evaluation != nullptr && evaluation->modes.primitive_mode == PRIMITIVE_WORD_TWO ? 1u : 0u);
    Store<Evaluation::Slots>(part, slots_field(variant, false));
    uint32_t culls = 0;
    for (uint32_t i = 0; common != nullptr && common->outputs.symbols != nullptr && i < common->outputs.count; ++i) {
        // Adds one for each output record with the cull distance semantics, whatever its size or
        // location.
        culls += common->outputs.symbols[i].semantics == CMPBE_SEMANTICS_CULL_DISTANCE ? 1 : 0;
    }
    Store<Evaluation::HasCullDistance>(part, culls != 0 ? 1u : 0u);
    Store<Evaluation::CullDistanceCount>(part, culls & 15u);
    Store<Evaluation::PointSize>(part, stage_writes_point_size(common) ? 1u : 0u);
    common_words<Evaluation::Prefetch, Evaluation::RegisterCode, Evaluation::Address>(part, variant);
    // Has to follow the HasCullDistance and PointSize stores above, because the slot count depends
    // on both.
    cpom_evaluation_position_slots(part, symbols != nullptr ? &symbols->outputs[CPOM_STAGE_TESS_EVAL] : nullptr);
}

// Stores the fields that come from the variant and the fragment inputs. It does not clear the
// part, and PerSample and Builtin43 are only ever set to 1 here, so the caller must hand in a
// zeroed part, as cpom_fragment_part_build does.
void cpom_fragment_program_part_build(uint8_t* part, const cpom_stage_variant* variant,
                                      const cpom_part_symbols* symbols)
{
    if (part == nullptr || variant == nullptr) {
        return;
    }
    Store<FragmentProgram::Valid>(part, 1u);
    Store<FragmentProgram::Reserved>(part, 0u);
    Store<FragmentProgram::Address>(part, variant->code_address);
    Store<FragmentProgram::RegisterCode>(part, cpom_register_code(variant->control));
    Store<FragmentProgram::Slots>(part, slots_field(variant, false));
    Store<FragmentProgram::ShadingAny>(part, (variant->flags & FLAGS_SHADING_ANY) != 0 ? 1u : 0u);
    Store<FragmentProgram::Shading12>(part, (variant->flags & FLAG_SHADING_12) != 0 ? 1u : 0u);
    const cpom_part_list* inputs = symbols != nullptr ? &symbols->inputs[CPOM_STAGE_FRAGMENT] : nullptr;
    for (uint32_t i = 0; inputs != nullptr && i < inputs->count; ++i) {
        const cpom_type_node* node = cpom_part_list_node(inputs, i);
        // An input counts if the fragment stage appears in either its stored or its precision
        // stages.
        if (node == nullptr ||
            !has(static_cast<uint16_t>(node->stored_stages | node->precision_stages), CPOM_STAGE_FRAGMENT)) {
            continue;
        }
        if (cpom_type_is_per_sample_input(node) != 0) {
            Store<FragmentProgram::PerSample>(part, 1u);
        }
        if (node->type_code == CMPBE_SEMANTICS_DST_COLOUR) {
            Store<FragmentProgram::Builtin43>(part, 1u);
        }
    }
}

// Builds the whole fragment part: clears it, lets cpom_fragment_program_part_build store the first
// fields, then adds what comes from the binary and the varying table. Null symbols stop it before
// anything is written, while the evaluation word, control and evaluation builders accept them.
void cpom_fragment_part_build(cpom_stage_tables* tables, const cpom_stage_variant* variant,
                              const cpom_part_symbols* symbols, const cpom_part_source* source)
{
    if (tables == nullptr || tables->fragment_program == nullptr || symbols == nullptr || variant == nullptr) {
        return;
    }
    uint8_t* part = tables->fragment_program;
    memset(part, 0, CPOM_PART_FRAGMENT_PROGRAM_SIZE);
    // The part has just been cleared, so a variant of zero size ends up with Valid off.
    if (cpom_variant_size_is_zero(variant) != 0) {
        return;
    }
    cpom_fragment_program_part_build(part, variant, symbols);
    const cmpbe_chunk_EBIN* binary = source != nullptr ? source->binary : nullptr;
    const uint8_t* varying = tables->fragment_varying;
    // Counts come from the varying table's header; without a table both are 0 and the class fields
    // below store 0.
    const uint32_t specials =
        varying != nullptr ? static_cast<uint32_t>(Load<VaryingHeader::Specials>(varying)) : 0;
    const uint32_t plains = varying != nullptr ? static_cast<uint32_t>(Load<VaryingHeader::Plains>(varying)) : 0;
    if (binary != nullptr) {
        Store<FragmentProgram::FirstWord>(part, binary->header & 0xFFu);
        // Special fetch needs varyings in the binary, at least one special descriptor, no opt-out
        // flag and at most 512 bytes of code; any other case leaves the bit clear.
        if (binary->varyings != nullptr && specials != 0 && (binary->flags & FLAG_NO_SPECIAL_FETCH) == 0 &&
            variant->code_size <= FRAGMENT_SPECIAL_CODE_LIMIT) {
            Store<FragmentProgram::SpecialFetch>(part, 1u);
        }
    }
    Store<FragmentProgram::HalfUnits>(part, (variant->flags & FLAG_HALF_UNITS) != 0 ? 1u : 0u);
    // Tally of descriptors by class, specials and plains together: specials of class 1, 1 and 3
    // with one plain of class 2 give 2, 1 and 1 for Class1 to Class3. Class 0 is counted but has
    // no field.
    uint32_t classes[4] = {};
    // Bounded by the table's capacity as well as by the header's count, so a larger count cannot
    // lead the read past the special descriptors.
    for (uint32_t j = 0; varying != nullptr && j < specials && j < CPOM_SPECIAL_DESCRIPTORS; ++j) {
        ++classes[class_of(varying + CPOM_VARYING_SPECIAL_BYTE + CPOM_VARYING_SPECIAL_SIZE * j)];
    }
    for (uint32_t j = 0; varying != nullptr && j < plains && j < CPOM_PLAIN_DESCRIPTORS; ++j) {
        ++classes[class_of(varying + CPOM_VARYING_PLAIN_BYTE + CPOM_VARYING_PLAIN_SIZE * j)];
    }
    Store<FragmentProgram::Class1>(part, classes[1] & 31u);
    Store<FragmentProgram::Class2>(part, classes[2] & 31u);
    Store<FragmentProgram::Class3>(part, classes[3] & 31u);
    Store<FragmentProgram::Prefetch>(part, cpom_code_prefetch_size(variant->code_size, PREFETCH_LIMIT));
}

// Derives the channel mask, target mask, written targets and target count from the first binary of
// a fragment record. The four result pointers must not be null, as they are written at once.
// Without a record or a binary the masks stay 0 and the target count stays 1.
void cpom_fragment_output_masks(const void* fragment_chunk, uint64_t* channels, uint64_t* targets, uint32_t* written,
                                int32_t* target_count)
{
    constexpr uint32_t F_ALL_CHANNELS = 1u << 0;
    constexpr uint32_t F_CHANNEL_40 = 1u << 2;
    constexpr uint32_t F_HIGH_BYTE = 1u << 4;
    constexpr uint32_t F_TWO_TARGETS = 1u << 8;
    *written = 0;
    *target_count = 1;
    *channels = 0;
    *targets = 0;
    const auto* fragment = static_cast<const cmpbe_chunk_CFRA*>(fragment_chunk);
    if (fragment == nullptr || fragment->common.ebins == nullptr || fragment->common.ebin_count == 0) {
        return;
    }
    const cmpbe_chunk_EBIN& binary = fragment->common.ebins[0];
    const uint32_t f = binary.flags;
    // The written targets: the render targets the code writes.
    uint32_t t = 0;
    for (uint32_t i = 0; binary.render_targets != nullptr && binary.render_targets->entries != nullptr &&
                         i < binary.render_targets->count;
         ++i) {
        const uint32_t location = binary.render_targets->entries[i].location;
        // Locations of 32 and above are dropped, because shifting a 32-bit value that far is
        // undefined.
        t |= location < 32 ? 1u << location : 0u;
    }
    // The flags fill separate bit ranges: 0 to 3, 32 to 39, and 40 just above them. With all three
    // set the mask is 0x1FF0000000F.
    uint64_t c = 0;
    if ((f & F_ALL_CHANNELS) != 0) {
        c |= 15;
    }
    if ((f & F_HIGH_BYTE) != 0) {
        c |= uint64_t{0xFF} << 32;
    }
    if ((f & F_CHANNEL_40) != 0) {
        c |= uint64_t{1} << 40;
    }
    *channels = c;
    *written = t;
    // Takes precedence over the written targets: 255 covers the four-bit groups of targets 0 and
    // 1. The written mask still reports what the binary lists.
    if ((f & F_TWO_TARGETS) != 0) {
        *targets = 255;
        *target_count = 2;
        return;
    }
    // With no written target, target 0 is still given its four bits and the count is 1.
    if (t == 0) {
        *targets = 15;
        *target_count = 1;
        return;
    }
    // Each target owns four bits, so 64 bits hold targets 0 to 15. Written targets 0 and 2 give
    // mask 0xF0F and a count of 3, since the count runs to the highest target and includes gaps.
    uint64_t mask = 0;
    int32_t highest = 0;
    for (uint32_t k = 0; k < 16; ++k) {
        if ((t & (1u << k)) != 0) {
            mask |= uint64_t{0xF} << (4 * k);
            highest = static_cast<int32_t>(k);
        }
    }
    // Targets 16 to 31 have no room in the mask, but they still raise the count.
    for (uint32_t k = 16; k < 32; ++k) {
        highest = (t & (1u << k)) != 0 ? static_cast<int32_t>(k) : highest;
    }
    *targets = mask;
    *target_count = highest + 1;
}

// Turns each output's pair of kinds into a code stored under its target; the three input arrays
// run in parallel. Base kind 2 with component kind 1 gives 4. Targets not named keep their old
// code, and of two outputs with the same target the later one wins.
void cpom_output_codes_fill(uint32_t* codes, const uint8_t* component_kinds, const uint8_t* base_kinds,
                            const uint8_t* targets, uint32_t count)
{
    // Rows: base kind 1 to 3; columns: component kind 1 to 3; -1 leaves
    // the target's code as it was.
    static constexpr int8_t CODES[3][3] = {{0, 1, 6}, {4, 2, 7}, {5, 3, -1}};
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t t = targets[i];
        const uint32_t b = base_kinds[i];
        const uint32_t k = component_kinds[i];
        // The range tests must come before the table lookup: they stop the evaluation early, so a
        // kind of 0 never becomes index -1.
        if (t >= CPOM_FRAGMENT_OUTPUTS || b < 1 || b > 3 || k < 1 || k > 3 || CODES[b - 1][k - 1] < 0) {
            continue;
        }
        codes[t] = static_cast<uint32_t>(CODES[b - 1][k - 1]);
    }
}

// Writes a code entry address per target, walking the whole description. An output with offset -1
// clears its target's entry to 0, while targets the description does not name are left as they
// were.
void cpom_output_entries_fill(uint32_t* entries, const cpom_chunk_output_description* description,
                              uint64_t code_address)
{
    for (uint32_t i = 0; description != nullptr && description->entries != nullptr && i < description->count; ++i) {
        const cpom_chunk_output_entry& e = description->entries[i];
        if (e.target >= CPOM_FRAGMENT_OUTPUTS) {
            continue;
        }
        // Keeps the low 32 bits of the sum: code address 0x100001000 with offset 0x40 gives
        // 0x1040.
        entries[e.target] = e.offset == -1 ? 0u : static_cast<uint32_t>(code_address + static_cast<uint32_t>(e.offset));
    }
}

// Splits the description into the parallel arrays that cpom_output_codes_fill expects, then fills
// the entry addresses. The variant's code address must already be set, because the entries are
// computed from it and are not updated if it changes later.
void cpom_fragment_output_words(cpom_stage_variant* variant, const cpom_chunk_output_description* description)
{
    if (variant == nullptr || description == nullptr || description->entries == nullptr || description->count == 0) {
        return;
    }
    uint8_t components[CPOM_FRAGMENT_OUTPUTS];
    uint8_t bases[CPOM_FRAGMENT_OUTPUTS];
    uint8_t targets[CPOM_FRAGMENT_OUTPUTS];
    // Caps the count at the size of the local arrays. The entry fill takes the description itself
    // and is bounded by its target test instead.
    const uint32_t count = description->count < CPOM_FRAGMENT_OUTPUTS ? description->count : CPOM_FRAGMENT_OUTPUTS;
    for (uint32_t i = 0; i < count; ++i) {
        components[i] = description->entries[i].component_kind;
        bases[i] = description->entries[i].base_kind;
        targets[i] = description->entries[i].target;
    }
    cpom_output_codes_fill(variant->output_codes, components, bases, targets, count);
    cpom_output_entries_fill(variant->output_entries, description, variant->code_address);
}

// Copies the filter parameters of a filtered binary in two steps: the plain words first, then the
// offset, which needs the uniform symbol the record refers to. If that symbol cannot be found, the
// first step stands, but the offset, the resolved mark and the executable's words are not written.
void cpom_advanced_filter_copy(cpom_stage_executable* executable, cpom_stage_tables* tables,
                               const cmpbe_chunk_EBIN* binary, const cmpbe_chunk_SSYM* uniforms)
{
    if (tables == nullptr || binary == nullptr || binary->variant != CPOM_VARIANT_FILTERED ||
        binary->catf == nullptr) {
        return;
    }
    const cmpbe_chunk_CATF& r = *binary->catf;
    // Only the low 16 bits of param0 are kept.
    tables->filter.first = static_cast<uint16_t>(r.param0);
    // Two 32-bit words in one: reuse_mode 1 and check_texture 2 give 0x200000001.
    tables->filter.third_fourth = static_cast<uint64_t>(r.reuse_mode) | (static_cast<uint64_t>(r.check_texture) << 32);
    tables->filter.second = r.param1;
    const uint32_t symbol = r.sampler_ref;
    if (uniforms == nullptr || uniforms->symbols == nullptr || symbol >= uniforms->count) {
        return;
    }
    // The record's delta is relative to the location of its sampler symbol, so the symbol index
    // has to pass the bounds test above first.
    const uint32_t offset = r.sampler_delta + uniforms->symbols[symbol].location;
    tables->filter.offset = offset;
    tables->filter.resolved = 1;
    // The executable is optional. Its copy also carries format_need, which is not stored in the
    // tables here.
    if (executable != nullptr) {
        executable->advanced_filter_words[0] = offset;
        executable->advanced_filter_words[1] = r.format_need;
        executable->advanced_filter_words[2] = r.reuse_mode;
        executable->advanced_filter_words[3] = r.check_texture;
    }
}
