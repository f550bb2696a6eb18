/*
 * Fills the compute and fragment parts of a stage's descriptor tables: the compute part, the
 * fragment flag bytes, and the varying block with its header, plain and special descriptors. The
 * varying build matches each varying entry to a compiled input symbol, a fragment node and, where
 * a program feeds the stage, the producer's output, then gives it a slot. Slots start out
 * provisional; a second pass numbers the special inputs from 0 and moves the ordinary ones behind
 * them. Descriptors are built after that, plain before special, from one input table and into one
 * varying map. The header bits are shared state: the count of special slots reads the
 * implicit-slot bit from the same part.
 */
#include "gles/cpom/install/cpom_fragment_tables.h"

#include <string.h>

#include "gles/base/cdbg.h"
#include "gles/cpom/cpom_module.h"
#include "gles/cpom/cpom_program.h"
#include "gles/cpom/varying/cpom_varying_desc.h"
#include "gles/cpom/varying/cpom_varying_link.h"
#include "gles/cpom/install/cpom_vertex_part.h"
#include "gles/cpom/varying/cpom_word_masks.h"
#include "umd/desc/desc_field.h"

namespace {

using DescLayout::Conv;
using DescLayout::Field;
using DescLayout::Load;
using DescLayout::Store;

// The compute part, 32 bytes.
namespace ComputePartLayout {
using Valid = Field<0, 1>;
using HalfUnits = Field<1, 1>;
using Builtin48 = Field<2, 1>;
using Slots = Field<4, 6>;
using One = Field<12, 1>;
using Builtin128 = Field<13, 1>;
using Builtin49To51 = Field<14, 1>;
using RecordFlags = Field<16, 2>;
using Prefetch = Field<20, 8>;
using RegisterCode = Field<28, 4>;
using Address = Field<32, 32, 32, uint64_t, Conv::LowBits>;
}  // namespace ComputePartLayout

namespace FvHeader = cpom_varying_header;

// The four FLAG_ masks test bits of the flags words handed to the two smaller builders; they are
// unrelated to the SYMBOL_FLAG_ masks, which test a compiler symbol's own flags.
constexpr uint32_t FLAG_HALF_UNITS = 1u << 9;
constexpr uint32_t FLAG_SAMPLE_COVERAGE = 1u << 1;
constexpr uint32_t FLAG_BYTE_A = 1u << 18;
constexpr uint32_t FLAG_BYTE_B = 1u << 20;
// Code whose address is not a multiple of this gets no valid compute part.
constexpr uint32_t CODE_ALIGNMENT = 64;
constexpr uint32_t PREFETCH_LIMIT = 256;
constexpr uint32_t COMPUTE_RECORD_SHIFT = 4;
constexpr uint32_t SYMBOL_FLAG_LOCATION = 1u << 1;
constexpr uint32_t SYMBOL_FLAG_C = 1u << 2;
// Marks an offset or location that was never assigned. It is compared as a signed value, so
// unsigned record fields are cast to int32_t before the test.
constexpr int32_t NO_OFFSET = -1;
constexpr uint32_t QUALIFIER_CLASS_D = 2;
constexpr uint32_t PLAIN_SIZE = CPOM_VARYING_PLAIN_SIZE;
constexpr uint16_t NO_KEY = 0xFFFF;
// Highest location an ordinary varying can have; 128 and up are the codes of SLOT_CODE_128 to
// SLOT_CODE_134, which the renumbering must leave alone.
constexpr uint32_t MAX_LOCATION = 127;

// Built-in codes of the compiler's symbols these parts react to.
enum : uint32_t {
    CODE_48 = 48,
    CODE_49 = 49,
    CODE_51 = 51,
    CODE_128 = 128,
    CODE_DEPTH = CMPBE_SEMANTICS_DEPTH_OUTPUT,
    CODE_69 = CMPBE_SEMANTICS_STENCIL_OUTPUT,
    CODE_78 = CMPBE_SEMANTICS_SAMPLE_MASK_OUTPUT,
    CODE_C = CMPBE_SEMANTICS_SAMPLE_SHADING,
    CODE_SAMPLE_A = CMPBE_SEMANTICS_PER_SAMPLE_35,
    CODE_POSITION = CMPBE_SEMANTICS_POSITION,
    CODE_65 = CMPBE_SEMANTICS_POINT_SIZE,
    CODE_70 = CMPBE_SEMANTICS_POSITION_ALT,
    CODE_71 = CMPBE_SEMANTICS_POINT_SIZE_ALT,
    CODE_PER_VERTEX = CMPBE_SEMANTICS_BUILTIN_BLOCK,
    CODE_33 = CMPBE_SEMANTICS_PRIMITIVE_ID,
    CODE_34 = CMPBE_SEMANTICS_INSTANCE_ID,
    CODE_39 = CMPBE_SEMANTICS_FRAG_CONSTANT_39,
    CODE_41 = CMPBE_SEMANTICS_POINT_COORD,
    CODE_42 = CMPBE_SEMANTICS_FRAG_COORD,
    CODE_52 = CMPBE_SEMANTICS_LOD_HELPER,
    CODE_79 = CMPBE_SEMANTICS_FRAG_COORD_ALT,
    CODE_80 = CMPBE_SEMANTICS_FRAG_Z,
    CODE_81 = CMPBE_SEMANTICS_FRAG_W,
};

// Slot words of the inputs the hardware makes itself: the special inputs
// before the renumbering, and codes of 128 and above that stay.
enum : int32_t {
    // The four special words are negative so that they cannot meet the codes from 128 up. Their
    // order, 81, 80, 33, 41, is also the order in which the second pass hands out the final slots.
    SLOT_81 = -4,
    SLOT_80 = -3,
    SLOT_33 = -2,
    SLOT_41 = -1,
    SLOT_CODE_128 = 128,
    SLOT_CODE_129 = 129,
    SLOT_CODE_130 = 130,
    SLOT_CODE_131 = 131,
    SLOT_CODE_132 = 132,
    SLOT_CODE_133 = 133,
    SLOT_CODE_134 = 134,
};
enum : uint32_t {
    // Bits of the `present` masks, one per special input, so an input named by several varying
    // entries still takes its place only once.
    HAS_81 = 1,
    HAS_80 = 2,
    HAS_33 = 4,
    HAS_41 = 8,
};
constexpr uint32_t FIXED_QUALIFIER = 4;
constexpr uint32_t ORDINARY_33_QUALIFIER = 2;
constexpr uint32_t IMPLICIT_MODE = 2;
// Built-in 41 takes two slots, so the ordinary inputs start two past its first one.
constexpr uint32_t SLOTS_AFTER_41 = 2;
// A fragment input's layout starts in precision class 2.
constexpr uint32_t LAYOUT_FIRST_CLASS = 2;

// True when the node's stored mask names the stage. The range test keeps the shift within 16 bits,
// and a null node counts as not stored, so callers can pass list entries unchecked.
bool stored_in(const cpom_type_node* node, uint32_t stage)
{
    return node != nullptr && stage < 16 && (node->stored_stages & (1u << stage)) != 0;
}

// Wider than stored_in: a node that merely has a precision for the stage also counts. layout_of
// uses this test to decide whether a layout is made at all.
bool held_in(const cpom_type_node* node, uint32_t stage)
{
    return node != nullptr && stage < 16 && ((node->stored_stages | node->precision_stages) & (1u << stage)) != 0;
}

const cmpbe_chunk_CFRA* fragment_record(const cpom_parsed_stages* root)
{
    return root != nullptr ? static_cast<const cmpbe_chunk_CFRA*>(root->chunks[CPOM_ROOT_FRAGMENT]) : nullptr;
}

// Walks the type without an output array, which leaves just the totals; the leaf count is dropped
// and the component total returned.
uint32_t leaf_components(const cpom_type_node* node)
{
    uint32_t leaves = 0;
    uint32_t total = 0;
    cpom_type_leaf_components(node, nullptr, 0, &leaves, &total);
    return total;
}

// Wraps a linked list for cpom_part_list_node without copying: the result borrows the nodes, so
// the linked program must outlive it. A null list becomes an empty one.
cpom_part_list part_list_of(const cpom_linked_list* list)
{
    return list != nullptr ? cpom_part_list{nullptr, list->nodes, list->count} : cpom_part_list{};
}

// What the varying build reads of the program that feeds the fragment
// stage: its last producing stage, that stage's output list and, for a
// vertex producer, the output items of the vertex binary the rasteriser
// reads.
struct fv_producer {
    // Without a linked program the stage stays at this value and has_list stays false, so the
    // build treats the inputs as having no known producer.
    cpom_stage stage = CPOM_STAGE_COMPUTE;
    bool has_list = false;
    cpom_part_list list = {};
    const cmpbe_chunk_ESYM* items = nullptr;
};

// Collects the producer's side once per build. A missing program gives the defaults, and has_list
// separates a producer with an empty list from no list at all.
fv_producer producer_of(const cpom_parsed_stages* root, const cpom_part_symbols* symbols)
{
    fv_producer p;
    const cpom_linked_program* program = symbols != nullptr ? symbols->program : nullptr;
    if (program == nullptr) {
        return p;
    }
    p.stage = cpom_linked_last_producer_stage(program);
    const cpom_linked_list* list = cpom_linked_stage_output_list(program, p.stage);
    if (list != nullptr) {
        p.has_list = true;
        p.list = part_list_of(list);
    }
    if (p.stage == CPOM_STAGE_VERTEX && root != nullptr) {
        // cpom_vertex_output_items takes a whole stage set, so a temporary one is put together
        // from the root's chunks; the casts drop const just to fit its field types.
        cmpbe_chunk_DBS2 stages = {};
        stages.vertex = static_cast<cmpbe_chunk_CVER*>(const_cast<void*>(root->chunks[CPOM_ROOT_VERTEX]));
        stages.tess_control = static_cast<cmpbe_chunk_TCS*>(const_cast<void*>(root->chunks[CPOM_ROOT_TESS_CONTROL]));
        stages.tess_eval = static_cast<cmpbe_chunk_CTSE*>(const_cast<void*>(root->chunks[CPOM_ROOT_TESS_EVAL]));
        stages.geometry = static_cast<cmpbe_chunk_GEOM*>(const_cast<void*>(root->chunks[CPOM_ROOT_GEOMETRY]));
        const cmpbe_chunk_ESYM* items = cpom_vertex_output_items(&stages);
        // An empty item table is turned into null, so one null test tells the callers whether to
        // go by items or by the node list.
        p.items = items != nullptr && items->entries != nullptr && items->count != 0 ? items : nullptr;
    }
    return p;
}

const cpom_type_node* producer_node_of_index(const fv_producer& p, uint32_t list_index)
{
    for (uint32_t i = 0; i < p.list.count; ++i) {
        const cpom_type_node* node = cpom_part_list_node(&p.list, i);
        if (node != nullptr && node->list_index == list_index) {
            return node;
        }
    }
    return nullptr;
}

// Finds the vertex binary's item for a linked output: the item's symbol_index is matched with the
// node's list_index. Without items, or without a match, the answer is null.
const cmpbe_chunk_ESYM_entry* item_of_index(const fv_producer& p, uint32_t list_index)
{
    for (uint32_t i = 0; p.items != nullptr && i < p.items->count; ++i) {
        if (p.items->entries[i].symbol_index == list_index) {
            return &p.items->entries[i];
        }
    }
    return nullptr;
}

// The fragment input words the producer writes: the end of its last output
// below location 128, rounded up to whole vec4s.
uint32_t producer_input_size(const fv_producer& p)
{
    if (!p.has_list) {
        return 0;
    }
    int64_t highest = 0;
    int64_t end = 0;
    // Keeps the end of the output with the highest location. Because `highest` starts at 0, a
    // location of -1 is dropped here as well, which the node path below relies on for outputs
    // without an offset.
    auto take = [&](int64_t location, uint32_t components) {
        if (location > MAX_LOCATION || location < highest || components == 0) {
            return;
        }
        highest = location;
        end = location + components;
    };
    if (p.items != nullptr) {
        for (uint32_t i = 0; i < p.items->count; ++i) {
            const cmpbe_chunk_ESYM_entry& item = p.items->entries[i];
            if (static_cast<int32_t>(item.offset) == NO_OFFSET || item.use == 0) {
                continue;
            }
            const cpom_type_node* node = producer_node_of_index(p, item.symbol_index);
            if (node == nullptr) {
                // An item that no linked node describes has an unknown width, so the whole size is
                // given up as 0 rather than counted short.
                return 0;
            }
            take(static_cast<int32_t>(item.offset), leaf_components(node));
        }
    } else {
        for (uint32_t i = 0; i < p.list.count; ++i) {
            const cpom_type_node* node = cpom_part_list_node(&p.list, i);
            if (!stored_in(node, p.stage)) {
                continue;
            }
            const uint32_t code = node->type_code;
            // These built-ins are left out of the size, although they are stored outputs of the
            // producer.
            if (code == CODE_POSITION || code == CODE_65 || code == CODE_70 || code == CODE_71 ||
                code == CODE_PER_VERTEX) {
                continue;
            }
            // A vertex node keeps its location in the per-stage word, while the other producing
            // stages use the node's common offset word.
            const int32_t location =
                p.stage == CPOM_STAGE_VERTEX ? node->stage_words[CPOM_STAGE_VERTEX] : node->offset_word;
            take(location, leaf_components(node));
        }
    }
    // Rounds up to a multiple of four: an output at location 4 with 3 components ends at 7 and
    // gives 8, and no outputs give 0.
    return static_cast<uint32_t>((end + 3) & ~int64_t{3});
}

// Equal names settle the match whatever the locations are. Locations count when names are absent
// or differ, and then just for a symbol with an explicit one, so two inputs without a location are
// not paired by their default values.
bool same_input(const cpom_type_node* node, const cmpbe_chunk_SYMB& symbol, bool located)
{
    if (node->name != nullptr && symbol.name != nullptr && cpom_names_equal(node->name, symbol.name) != 0) {
        return true;
    }
    return located && node->location == static_cast<int32_t>(symbol.io_location);
}

// The layouts of the fragment inputs' types, one per compiler symbol.
struct fv_layout {
    // Index of the compiled input symbol, the key layout_of searches by; the records belong to the
    // fv_scratch that holds this layout.
    uint32_t symbol;
    cpom_varying_record* records;
    uint32_t count;
};

// Everything one varying build allocates, freed on every return.
struct fv_scratch {
    fv_layout* layouts = nullptr;
    uint32_t layout_count = 0;
    cpom_fragment_input* inputs = nullptr;
    cpom_output_map plain = {};
    cpom_output_map special = {};

    // layout_count grows after a layout's records are allocated, so this loop meets complete
    // layouts even when the build stops on an allocation failure.
    ~fv_scratch()
    {
        for (uint32_t i = 0; layouts != nullptr && i < layout_count; ++i) {
            cpom_free(layouts[i].records);
        }
        cpom_free(layouts);
        cpom_free(inputs);
        cpom_output_map_free(&plain);
        cpom_output_map_free(&special);
    }
};

int fv_fail(int rc, const char* what)
{
    CDBG_ERROR(CDBG_MODULE_CPOM, "fragment varyings: %s", what);
    return rc;
}

// The layout of the symbol's node, made on first use; null for a node the
// fragment stage neither stores nor gives a precision.
int layout_of(fv_scratch& scratch, uint32_t symbol, const cpom_type_node* node, int32_t base, const fv_layout** out)
{
    *out = nullptr;
    for (uint32_t i = 0; i < scratch.layout_count; ++i) {
        if (scratch.layouts[i].symbol == symbol) {
            *out = &scratch.layouts[i];
            return GLES_STATUS_OK;
        }
    }
    if (!held_in(node, CPOM_STAGE_FRAGMENT)) {
        return GLES_STATUS_OK;
    }
    // A counting pass sizes the records.
    uint32_t count = 0;
    cpom_layout_state state = {0, base, LAYOUT_FIRST_CLASS};
    cpom_varying_layout_assign(node, nullptr, 0, &count, &state);
    fv_layout& layout = scratch.layouts[scratch.layout_count];
    layout.symbol = symbol;
    layout.count = 0;
    // At least one record is allocated, so a type without leaves still gives a non-null pointer
    // and is not taken for a failed allocation.
    layout.records =
        static_cast<cpom_varying_record*>(cpom_calloc(count != 0 ? count : 1, sizeof(cpom_varying_record)));
    if (layout.records == nullptr) {
        return fv_fail(GLES_STATUS_NO_MEMORY, "no memory for a layout");
    }
    ++scratch.layout_count;
    // The first pass advanced the layout state, so it is reset; otherwise the filled records would
    // carry on from the offsets where counting ended.
    state = {0, base, LAYOUT_FIRST_CLASS};
    cpom_varying_layout_assign(node, layout.records, count, &layout.count, &state);
    // The count is clamped to the allocated size, because callers check leaf indices against it.
    layout.count = layout.count < count ? layout.count : count;
    *out = &layout;
    return GLES_STATUS_OK;
}

// Value of the lowest entry in sorted order. The map must be sorted and hold at least one record;
// an entry without a key gives 0.
uint16_t first_key(const cpom_output_map& map)
{
    const uint16_t key = map.records[map.order[0]].value;
    return key == NO_KEY ? 0 : key;
}

}  // namespace

// The part is zeroed first and the valid bit set once the code address proves non-zero and 64-byte
// aligned, so a variant failing that test leaves 32 zero bytes.
void cpom_compute_part_build(uint8_t* part, const cpom_stage_variant* variant, const cpom_parsed_stages* root,
                             uint32_t flags, const cpom_part_symbols* symbols)
{
    if (part == nullptr || variant == nullptr) {
        return;
    }
    memset(part, 0, CPOM_PART_COMPUTE_SIZE);
    if (variant->code_address == 0 || variant->code_address % CODE_ALIGNMENT != 0) {
        return;
    }
    const uint32_t slots = cpom_variant_register_slots(variant);
    Store<ComputePartLayout::Valid>(part, 1u);
    Store<ComputePartLayout::HalfUnits>(part, (flags & FLAG_HALF_UNITS) != 0 ? 1u : 0u);
    // Stored as the count minus one in six bits: 1 slot gives 0 and 64 slots give 63. A count of 0
    // is raised to 1 first, since 0 minus 1 would wrap and read as 64 slots.
    Store<ComputePartLayout::Slots>(part, ((slots != 0 ? slots : 1) - 1) & 63u);
    Store<ComputePartLayout::One>(part, 1u);
    const cpom_part_list* first = symbols != nullptr ? &symbols->program_inputs : nullptr;
    for (uint32_t i = 0; first != nullptr && i < first->count; ++i) {
        const cpom_type_node* node = cpom_part_list_node(first, i);
        // An input that no stage stores or gives a precision, or that has no offset, is not read
        // by the code and must not switch its built-in on.
        if (node == nullptr || (node->stored_stages | node->precision_stages) == 0 || node->offset_word == NO_OFFSET) {
            continue;
        }
        if (node->type_code == CODE_48) {
            Store<ComputePartLayout::Builtin48>(part, 1u);
        } else if (node->type_code >= CODE_49 && node->type_code <= CODE_51) {
            // Code 50 falls in this range too, so any of the three codes sets the one shared bit.
            Store<ComputePartLayout::Builtin49To51>(part, 1u);
        } else if (node->type_code == CODE_128) {
            Store<ComputePartLayout::Builtin128>(part, 1u);
        }
    }
    Store<ComputePartLayout::RegisterCode>(part, cpom_register_code(variant->control));
    Store<ComputePartLayout::Address>(part, variant->code_address);
    Store<ComputePartLayout::Prefetch>(part, cpom_code_prefetch_size(variant->code_size, PREFETCH_LIMIT));
    const auto* compute =
        root != nullptr ? static_cast<const cmpbe_chunk_CCOM*>(root->chunks[CPOM_ROOT_COMPUTE]) : nullptr;
    if (compute != nullptr) {
        // Bits 4 and 5 of the record's flags become the two-bit field: flags of 0x20 give 2.
        Store<ComputePartLayout::RecordFlags>(part, (compute->flags >> COMPUTE_RECORD_SHIFT) & 3u);
    }
}

// Writes two sets of bytes: the fragment_flags part, which may be absent, and fragment_flag_bytes
// inside the tables, which are filled either way.
void cpom_fragment_flags_build(cpom_stage_tables* tables, const cpom_parsed_stages* root,
                               const cpom_part_symbols* symbols, uint32_t flags)
{
    if (tables == nullptr) {
        return;
    }
    uint8_t* part = tables->fragment_flags;
    // Both output lists below go through this helper. It sets bytes and never clears them, so an
    // output named by either the linked nodes or the compiler's record is enough.
    auto mark = [part](uint32_t code) {
        if (part == nullptr) {
            return;
        }
        if (code == CODE_DEPTH) {
            part[0] = 1;
        } else if (code == CODE_69) {
            part[1] = 1;
        } else if (code == CODE_78) {
            part[2] = 1;
        }
    };
    if (part != nullptr) {
        memset(part, 0, CPOM_PART_FRAGMENT_FLAGS_SIZE);
    }
    const cpom_part_list* outputs = symbols != nullptr ? &symbols->outputs[CPOM_STAGE_FRAGMENT] : nullptr;
    for (uint32_t i = 0; outputs != nullptr && i < outputs->count; ++i) {
        const cpom_type_node* node = cpom_part_list_node(outputs, i);
        if (stored_in(node, CPOM_STAGE_FRAGMENT)) {
            mark(node->type_code);
        }
    }
    const cmpbe_chunk_CFRA* fragment = fragment_record(root);
    const cmpbe_chunk_SSYM* records = fragment != nullptr ? &fragment->common.outputs : nullptr;
    for (uint32_t i = 0; records != nullptr && records->symbols != nullptr && i < records->count; ++i) {
        const cmpbe_chunk_SYMB& s = records->symbols[i];
        // A symbol with neither a location nor any flag is treated as unused and marks nothing.
        if (static_cast<int32_t>(s.location) != NO_OFFSET || s.flags != 0) {
            mark(s.semantics);
        }
    }
    if (part != nullptr) {
        part[3] = (flags & FLAG_SAMPLE_COVERAGE) != 0 ? 1 : 0;
    }
    uint8_t* bytes = tables->fragment_flag_bytes;
    bytes[0] = (flags & FLAG_BYTE_A) != 0 ? 1 : 0;
    bytes[1] = (flags & FLAG_BYTE_B) != 0 ? 1 : 0;
    bytes[2] = 0;
    const cmpbe_chunk_SSYM* inputs = fragment != nullptr ? &fragment->common.inputs : nullptr;
    for (uint32_t i = 0; inputs != nullptr && inputs->symbols != nullptr && i < inputs->count; ++i) {
        const cmpbe_chunk_SYMB& s = inputs->symbols[i];
        // The sample-shading input counts when it has a location and its flag bit 2 is set; its
        // mere presence in the symbol list is not enough.
        if (static_cast<int32_t>(s.location) != NO_OFFSET && (s.flags & SYMBOL_FLAG_C) != 0 &&
            s.semantics == CODE_C) {
            bytes[2] = 1;
            break;
        }
    }
    bytes[3] = 0;
    const cpom_part_list* list = symbols != nullptr ? &symbols->inputs[CPOM_STAGE_FRAGMENT] : nullptr;
    for (uint32_t i = 0; list != nullptr && i < list->count; ++i) {
        const cpom_type_node* node = cpom_part_list_node(list, i);
        // Bits 3 to 5 of the base qualifier hold the class compared here: a qualifier of 0x10
        // gives 2 and sets the byte.
        if (node != nullptr && (node->stored_stages | node->precision_stages) != 0 &&
            ((cpom_type_base_qualifier(node) >> 3) & 7u) == QUALIFIER_CLASS_D) {
            bytes[3] = 1;
            break;
        }
    }
}

// Order matters: inputs are matched and given provisional slots, then renumbered, and the
// descriptor builders run last because they read the final slots. Any failure returns at once with
// the part and the map partly written, so the caller must not use them after an error; temporary
// memory is freed by fv_scratch on every path.
int cpom_fragment_varying_build(cctx_context* /*context*/, cpom_stage_tables* tables, const cpom_parsed_stages* root,
                                const cpom_part_symbols* symbols, const cpom_stage_executable* program_executable,
                                const cmpbe_chunk_EBIN* binary)
{
    const auto* record =
        binary != nullptr ? static_cast<const cpom_chunk_varying_record*>(binary->varyings) : nullptr;
    if (tables == nullptr || tables->fragment_varying == nullptr || tables->varying_map == nullptr ||
        record == nullptr) {
        return fv_fail(GLES_STATUS_FAILED, "params are NULL");
    }
    uint8_t* part = tables->fragment_varying;
    cpom_fragment_varying_map* map = tables->varying_map;
    if (record->count == 0 || record->entries == nullptr) {
        // Nothing to read: one descriptor of the constant slot.
        // Bits 8-17 cleared: the count's top bits and the input size.
        Store<FvHeader::Plains>(part, 1u);
        Store<FvHeader::InputSize>(part, 0u);
        Store<FvHeader::FirstPlainKey>(part, 0u);
        Store<FvHeader::Cleared43>(part, 0u);
        uint8_t* d = part + CPOM_VARYING_PLAIN_BYTE;
        d[0] = CPOM_CONSTANT_SLOT;
        // The mask keeps bits 2 and 3 and replaces the others; the next line likewise keeps bits 2
        // to 5 and 7.
        d[1] = static_cast<uint8_t>((d[1] & 0x0C) | 0x11);
        d[2] = static_cast<uint8_t>((d[2] & 0xBC) | 0x41);
        return GLES_STATUS_OK;
    }
    // Both the input table and the `ordinary` array below have exactly this many places and are
    // indexed by the varying's number.
    if (record->count > CPOM_FRAGMENT_INPUTS) {
        return fv_fail(GLES_STATUS_FAILED, "more fragment inputs than the input table holds");
    }
    const cmpbe_chunk_CFRA* fragment = fragment_record(root);
    const cmpbe_chunk_SSYM* compiled = fragment != nullptr ? &fragment->common.inputs : nullptr;
    if (compiled == nullptr || compiled->symbols == nullptr) {
        return fv_fail(GLES_STATUS_FAILED, "the fragment record has no inputs");
    }
    // The producer and the words it writes.
    const fv_producer producer = producer_of(root, symbols);
    uint32_t input_size = producer_input_size(producer);

    // The layout cache, the input entries and the map's starting flags.
    fv_scratch scratch;
    scratch.layouts = static_cast<fv_layout*>(cpom_calloc(record->count, sizeof(fv_layout)));
    scratch.inputs = static_cast<cpom_fragment_input*>(cpom_calloc(CPOM_FRAGMENT_INPUTS, sizeof(cpom_fragment_input)));
    if (scratch.layouts == nullptr || scratch.inputs == nullptr) {
        return fv_fail(GLES_STATUS_NO_MEMORY, "no memory for the layout cache");
    }
    // The flags start at 1 for every descriptor place, used or not.
    memset(map->plain_flags, 1, sizeof(map->plain_flags));
    memset(map->special_flags, 1, sizeof(map->special_flags));
    if (!producer.has_list) {
        // Set here but not cleared otherwise, so it depends on the map coming zeroed from
        // cpom_fragment_varying_map_create.
        map->no_producer = 1;
    }
    const cpom_part_list no_list = {};
    const cpom_part_list* list = symbols != nullptr ? &symbols->inputs[CPOM_STAGE_FRAGMENT] : &no_list;

    // Each varying's fragment input, its layout and its slot.
    uint32_t present = 0;
    bool implicit = false;
    // Remembers which entries are ordinary. Their slots are computed numbers, so the slot value
    // alone could not tell them from the negative special words in the second pass.
    bool ordinary[CPOM_FRAGMENT_INPUTS] = {};
    for (uint32_t k = 0; k < record->count; ++k) {
        const cpom_chunk_varying_entry& v = record->entries[k];
        // The index comes from the compiled binary's record and is checked before it is used on
        // the symbol array.
        if (v.input_index >= compiled->count) {
            return fv_fail(GLES_STATUS_FAILED, "a varying names an input past the stage's inputs");
        }
        const cmpbe_chunk_SYMB& symbol = compiled->symbols[v.input_index];
        const bool located =
            (symbol.flags & SYMBOL_FLAG_LOCATION) != 0 && symbol.io_location != CMPBE_SYMB_IO_LOCATION_NONE;
        const cpom_type_node* node = nullptr;
        for (uint32_t i = 0; i < list->count && node == nullptr; ++i) {
            const cpom_type_node* candidate = cpom_part_list_node(list, i);
            if (stored_in(candidate, CPOM_STAGE_FRAGMENT) && same_input(candidate, symbol, located)) {
                node = candidate;
            }
        }
        if (node == nullptr) {
            return fv_fail(GLES_STATUS_FAILED, "a varying has no fragment input");
        }
        // Stays -1 when no output of the producer matches, or when the matching one has no item in
        // the vertex binary; a missing output is not an error.
        int32_t f = NO_OFFSET;
        if (producer.has_list) {
            for (uint32_t i = 0; i < producer.list.count; ++i) {
                const cpom_type_node* output = cpom_part_list_node(&producer.list, i);
                if (stored_in(output, producer.stage) && same_input(output, symbol, located)) {
                    if (producer.items != nullptr) {
                        const cmpbe_chunk_ESYM_entry* item = item_of_index(producer, output->list_index);
                        f = item != nullptr ? static_cast<int32_t>(item->offset) : NO_OFFSET;
                    } else {
                        f = output->offset_word;
                    }
                    break;
                }
            }
        }
        // The input's leaf layout gives the entry its type.
        const fv_layout* layout = nullptr;
        const int rc = layout_of(scratch, v.input_index, node, f, &layout);
        if (rc != GLES_STATUS_OK) {
            return rc;
        }
        if (layout == nullptr) {
            continue;
        }
        if (v.leaf_index >= layout->count) {
            return fv_fail(GLES_STATUS_FAILED, "a varying names a leaf past its input's type");
        }
        cpom_varying_record& r = layout->records[v.leaf_index];
        cpom_fragment_input& e = scratch.inputs[k];
        e.qualifier = r.qualifier;
        e.data_type = r.data_type;
        e.component_count = r.vector_size;
        e.integer = r.integer;
        e.builtin87 = r.type_code_flag;
        // Built-in inputs take their fixed slots; every other stored input is
        // an ordinary one.
        if (!stored_in(node, CPOM_STAGE_FRAGMENT)) {
            continue;
        }
        bool plain = false;
        switch (node->type_code) {
        case CODE_33:
            e.slot = SLOT_33;
            // Behind a geometry stage built-in 33 is a value that stage wrote, so it is read like
            // an ordinary varying and the header bit is cleared. Otherwise it is a special input
            // with a slot of its own.
            if (producer.stage == CPOM_STAGE_GEOMETRY) {
                Store<FvHeader::Input33>(part, 0u);
                plain = true;
            } else {
                Store<FvHeader::Input33>(part, 1u);
                present |= HAS_33;
                input_size += e.component_count;
                // With no producer list the choice is still open, so the map remembers the entry's
                // number and its special slot; cpom_count_special_outputs writes the same header
                // bit once there is a linked program.
                if (!producer.has_list) {
                    e.node = node;
                    map->special_index = static_cast<int16_t>(k);
                }
            }
            break;
        case CODE_34:
            // The header bit is read, not set, here, so it must already be in the part when the
            // build starts.
            e.slot = Load<FvHeader::Value133>(part) != 0 ? SLOT_CODE_133 : SLOT_CODE_132;
            input_size += e.component_count;
            break;
        case CODE_SAMPLE_A:
            e.slot = SLOT_CODE_131;
            break;
        case CODE_39:
            e.slot = SLOT_CODE_129;
            break;
        case CODE_41:
            e.slot = SLOT_41;
            present |= HAS_41;
            Store<FvHeader::Input41>(part, 1u);
            // The qualifier is replaced in the entry and in the cached layout record, so a later
            // entry naming the same leaf sees the same value.
            e.qualifier = FIXED_QUALIFIER;
            r.qualifier = FIXED_QUALIFIER;
            input_size += e.component_count;
            break;
        case CODE_42:
        case CODE_79:
            e.slot = SLOT_CODE_128;
            e.qualifier = FIXED_QUALIFIER;
            r.qualifier = FIXED_QUALIFIER;
            break;
        case CODE_52:
            e.slot = SLOT_CODE_134;
            break;
        case CODE_C:
            e.slot = SLOT_CODE_130;
            break;
        case CODE_80:
            e.slot = SLOT_80;
            present |= HAS_80;
            Store<FvHeader::Input80>(part, 1u);
            input_size += e.component_count;
            break;
        case CODE_81:
            e.slot = SLOT_81;
            present |= HAS_81;
            Store<FvHeader::ImplicitSlot>(part, 1u);
            input_size += e.component_count;
            break;
        default:
            plain = true;
            break;
        }
        // With a producer the slot is the matched output's offset plus the leaf's offset. Without
        // one just the leaf's offset is known, so the leaf index is kept too.
        if (plain) {
            ordinary[k] = true;
            e.node = node;
            if (producer.has_list) {
                e.slot = f + r.offset;
                if (node->type_code == CODE_33) {
                    e.qualifier = ORDINARY_33_QUALIFIER;
                }
            } else {
                e.slot = r.offset;
                e.leaf_index = static_cast<uint8_t>(v.leaf_index);
            }
        }
        // Tested after the switch, so inputs whose qualifier was replaced count with the new one.
        // One input in this mode is enough to need slot 0.
        implicit = implicit || cpom_qualifier_mode_low(e.qualifier) == IMPLICIT_MODE;
    }

    // The special slots first, the ordinary inputs after them.
    int32_t s0 = 0;
    // Built-in 81 already fills slot 0 when the shader reads it, so the extra slot and its one
    // word are added just when it does not.
    if (implicit && (present & HAS_81) == 0) {
        Store<FvHeader::ImplicitSlot>(part, 1u);
        input_size += 1;
        s0 = 1;
    }
    const int32_t s1 = s0 + ((present & HAS_81) != 0 ? 1 : 0);
    const int32_t s2 = s1 + ((present & HAS_80) != 0 ? 1 : 0);
    const int32_t s3 = s2 + ((present & HAS_33) != 0 ? 1 : 0);
    const int32_t base = (present & HAS_41) != 0 ? s3 + static_cast<int32_t>(SLOTS_AFTER_41) : s3;
    for (uint32_t k = 0; k < record->count; ++k) {
        cpom_fragment_input& e = scratch.inputs[k];
        if (ordinary[k]) {
            // Slots above 127 are outside the varying range and are not moved.
            if (e.slot <= static_cast<int32_t>(MAX_LOCATION)) {
                e.slot += base;
            }
            continue;
        }
        switch (e.slot) {
        case SLOT_81:
            e.slot = s0;
            break;
        case SLOT_80:
            e.slot = s1;
            break;
        case SLOT_33:
            e.slot = s2;
            // Kept for every program that reads a special built-in 33, while special_index is set
            // just when there is no producer.
            map->special_slot = static_cast<int16_t>(s2);
            break;
        case SLOT_41:
            e.slot = s3;
            break;
        default:
            break;
        }
    }
    // The input size counts every slot placed above.
    Store<FvHeader::Cleared43>(part, 0u);
    // The total is the producer's rounded size plus the special inputs' components: 8 words and a
    // two-component point coordinate give 10. The mask keeps the low eight bits.
    Store<FvHeader::InputSize>(part, input_size & 0xFFu);

    // The plain descriptors, in order-key order.
    const cpom_varying_symbols names = {producer.list};
    // Entries without sub-entries are the plain ones. Their number is counted separately because a
    // map that comes back with a different count is how a failed allocation shows.
    uint32_t plain_entries = 0;
    for (uint32_t k = 0; k < record->count; ++k) {
        plain_entries += record->entries[k].sub_count == 0 ? 1 : 0;
    }
    cpom_output_map_plain(record, &scratch.plain);
    if (scratch.plain.count != plain_entries) {
        return fv_fail(GLES_STATUS_NO_MEMORY, "no memory for the plain varyings");
    }
    // Sorting has to come before first_key, which reads the first place of the order.
    cpom_output_map_sort(&scratch.plain);
    if (scratch.plain.count != 0) {
        Store<FvHeader::FirstPlainKey>(part, first_key(scratch.plain));
        const int rc =
            cpom_plain_varying_descriptors_build(part, &scratch.plain, record, scratch.inputs, map, &names);
        if (rc != GLES_STATUS_OK) {
            return rc;
        }
    } else {
        Store<FvHeader::FirstPlainKey>(part, 0u);
    }

    // Per-sample shading reads the sample-mode inputs per sample.
    bool sampled = false;
    for (uint32_t i = 0; i < list->count && !sampled; ++i) {
        const cpom_type_node* node = cpom_part_list_node(list, i);
        sampled = stored_in(node, CPOM_STAGE_FRAGMENT) && cpom_type_is_per_sample_input(node) != 0;
    }
    Store<FvHeader::PerSample>(part, sampled ? 1u : 0u);
    // The descriptor count is read back from the header, so this step must follow the plain build.
    // Bit 7 of d[2] picks the descriptors to change, and the top two bits of d[1] become 2 or 0:
    // 0x51 turns into 0x91 with per-sample inputs and 0x11 without.
    const uint32_t plains = static_cast<uint32_t>(Load<FvHeader::Plains>(part));
    for (uint32_t j = 0; j < plains && j < CPOM_PLAIN_DESCRIPTORS; ++j) {
        uint8_t* d = part + CPOM_VARYING_PLAIN_BYTE + PLAIN_SIZE * j;
        if ((d[2] & 0x80) != 0) {
            d[1] = static_cast<uint8_t>((d[1] & 0x3F) | (sampled ? 0x80 : 0x00));
        }
    }

    // The special descriptors, one per sub-entry.
    const int rc = cpom_output_map_expanded(record, &scratch.special);
    if (rc != GLES_STATUS_OK) {
        return fv_fail(rc, "the special varyings cannot be expanded");
    }
    cpom_output_map_sort(&scratch.special);
    // A shader without special varyings is complete here; the key is still written so that no old
    // value stays in the header.
    if (scratch.special.count == 0) {
        Store<FvHeader::FirstSpecialKey>(part, 0u);
        return GLES_STATUS_OK;
    }
    Store<FvHeader::FirstSpecialKey>(part, first_key(scratch.special));
    const cpom_linked_program* program = symbols != nullptr ? symbols->program : nullptr;
    // Both lists stay empty without a linked program, and the builder still gets valid pointers to
    // them.
    cpom_symbol_ptrs samplers[2] = {};
    if (program != nullptr) {
        const cpom_linked_list& first = program->lists[CPOM_LINKED_SAMPLERS];
        const cpom_linked_list& second = program->lists[CPOM_LINKED_PURE_SAMPLERS];
        samplers[0] = {first.count, first.active, first.nodes};
        samplers[1] = {second.count, second.active, second.nodes};
    }
    cpom_special_scratch special = {};
    // A linked program hands its samplers slots of the stage's table; a
    // loaded stage names its keys directly.
    special.input_mode = tables->sampler_slots != nullptr ? 1 : 0;
    special.key_list = *list;
    special.samplers[0] = &samplers[0];
    special.samplers[1] = &samplers[1];
    // `fragment` cannot be null here, since the check for compiled inputs has already returned for
    // a missing fragment record.
    special.fragment_samplers = &fragment->common.samplers;
    special.slot_table = tables->sampler_slots;
    special.binary_flags = binary->flags;
    // Starts behind the slots the program already counts: 3 sampler slots and 1 extra slot give 4.
    // It is a local copy, so the program's own counts do not change.
    uint32_t counter = program_executable != nullptr
                           ? program_executable->counts.sampler_slots + program_executable->counts.extra_slots
                           : 0;
    return cpom_special_varying_descriptors_build(part, &scratch.special, record, scratch.inputs, map, &names,
                                                  &special, &counter);
}

// Returns a zeroed map, or null when memory runs out. special_index starts at -1 because 0 is a
// valid varying number.
cpom_fragment_varying_map* cpom_fragment_varying_map_create()
{
    auto* map = static_cast<cpom_fragment_varying_map*>(cpom_calloc(1, sizeof(cpom_fragment_varying_map)));
    if (map != nullptr) {
        map->special_index = -1;
    }
    return map;
}

// Counts the special slots for the implicit input or 81, for 80 and for 33, so the result is 0 to
// 3; built-in 41 is not included. It also has a side effect: when the program reads built-in 33,
// its header bit is rewritten to suit the last producing stage. A null argument gives 0 and
// changes nothing.
uint32_t cpom_count_special_outputs(const cpom_linked_program* program, uint8_t* varying_part)
{
    if (program == nullptr || varying_part == nullptr) {
        return 0;
    }
    const cpom_linked_list& list =
        program->pair_count != 0 ? program->fragment_inputs : program->lists[CPOM_LINKED_INPUTS];
    const bool geometry = cpom_linked_last_producer_stage(program) == CPOM_STAGE_GEOMETRY;
    uint32_t present = 0;
    for (uint32_t i = 0; list.nodes != nullptr && i < list.count; ++i) {
        const cpom_type_node* node = list.nodes[i];
        if (!stored_in(node, CPOM_STAGE_FRAGMENT)) {
            continue;
        }
        switch (node->type_code) {
        case CODE_33:
            // Same rule as in the varying build: a geometry producer makes 33 an ordinary varying,
            // which takes no special slot.
            Store<FvHeader::Input33>(varying_part, geometry ? 0u : 1u);
            present |= geometry ? 0u : static_cast<uint32_t>(HAS_33);
            break;
        case CODE_80:
            present |= HAS_80;
            break;
        case CODE_81:
            present |= HAS_81;
            break;
        default:
            break;
        }
    }
    // The implicit input and built-in 81 share slot 0, so either or both count once. With that
    // slot, 80 and 33 in use the result is 3, or 2 behind a geometry stage.
    const bool first = Load<FvHeader::ImplicitSlot>(varying_part) != 0 || (present & HAS_81) != 0;
    return (first ? 1u : 0u) + ((present & HAS_80) != 0 ? 1u : 0u) + ((present & HAS_33) != 0 ? 1u : 0u);
}
