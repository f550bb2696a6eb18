/*
 * Packs the 12-byte vertex part of a stage variant and builds the sorted maps over fragment
 * varying entries. The build clears the part, stores address, size and level from the variant,
 * then sets flags from either the geometry stage's inputs or a binary's exports and inputs. A
 * recorder on the stack collects component counts on the way, and the output register field is
 * worked out last because it may depend on flags already stored. The map routines stand apart: one
 * of two builders fills a map, the sort rearranges only its index array, and the free routine
 * releases what the builder allocated.
 */
#include "gles/cpom/install/cpom_vertex_part.h"

#include <string.h>

#include "gles/base/cdbg.h"
#include "gles/cpom/link/cpom_gather.h"
#include "gles/cpom/cpom_module.h"
#include "umd/desc/desc_field.h"

namespace {

using DescLayout::Conv;
using DescLayout::Field;
using DescLayout::Load;
using DescLayout::Store;

// Vertex part, 12 bytes.
namespace VertexPart {
using Valid = Field<0, 1>;
using Input32 = Field<1, 1>;
using Input34 = Field<2, 1>;
using Blocks = Field<3, 6>;
using OutputRegisters = Field<9, 5>;
using SpecialOutput = Field<14, 1>;
using SpecialValue = Field<15, 1>;
using Input77 = Field<16, 5>;
using SecondWord = Field<21, 6>;
using Input116 = Field<29, 1>;
using Cleared6 = Field<52, 4>;
using Cleared7 = Field<56, 4>;
using Level = Field<60, 4>;
using Address = Field<64, 32, 32, uint64_t, Conv::LowBits>;
}  // namespace VertexPart

// The special value code is compared both with the type codes of symbol nodes and with the
// semantics of compiled symbols, so it has to hold for both.
enum : uint32_t {
    CODE_SPECIAL_INPUT = 22,
    CODE_SPECIAL_VALUE = 58,
    CODE_INPUT_77 = 77,
};
constexpr uint32_t RECORDED_LIMIT = 128;
// The binning value is used as a mask on a binary's variant, whereas the rendering value must
// equal the whole variant.
constexpr uint32_t BINNING_FLAGS = 0x80000;
constexpr uint32_t RENDERING_FLAGS = 0x200000;
// Serves both as the index of the geometry inputs and as the bit number in stored_stages.
constexpr uint32_t GEOMETRY_STAGE = 4;

// Collects the component counts of leaves over several nodes. The running leaf count is handed
// back in on each call, so the recorder must start zeroed.
struct recorder {
    uint32_t values[RECORDED_LIMIT];
    uint32_t leaves;

    void record(const cpom_type_node* node)
    {
        uint32_t stored = 0;
        cpom_type_leaf_components(node, values, RECORDED_LIMIT, &leaves, &stored);
    }
    uint32_t sum() const
    {
        uint32_t f = 0;
        // The second bound keeps the sum inside the array even if the leaf count has gone past its
        // capacity.
        for (uint32_t i = 0; i < leaves && i < RECORDED_LIMIT; ++i) {
            f += values[i];
        }
        return f;
    }
};

// The two fields are set together wherever the special value is found, whether it comes from a
// symbol node or a compiled symbol.
void special_value(uint8_t* part)
{
    Store<VertexPart::SpecialValue>(part, 1u);
    Store<VertexPart::SecondWord>(part, 1u);
}

// Turns one input code into its flag. Codes without a case leave the part unchanged, and repeated
// codes do no harm because each store writes the same 1.
void input_code_flags(uint8_t* part, uint32_t code)
{
    switch (code) {
    case CODE_SPECIAL_INPUT:
    case CODE_SPECIAL_VALUE:
        special_value(part);
        break;
    case CMPBE_SEMANTICS_VERTEX_ID:
        Store<VertexPart::Input32>(part, 1u);
        break;
    case CMPBE_SEMANTICS_INSTANCE_ID:
        Store<VertexPart::Input34>(part, 1u);
        break;
    case CODE_INPUT_77:
        Store<VertexPart::Input77>(part, 1u);
        break;
    case CMPBE_SEMANTICS_DRAW_INDEX:
        Store<VertexPart::Input116>(part, 1u);
        break;
    default:
        break;
    }
}

// Returns the first binary that has at least one of the given bits, or null if there is none or no
// chunk to search.
const cmpbe_chunk_EBIN* first_binary_with(const cmpbe_chunk_CMMN* common, uint32_t flags)
{
    for (uint32_t i = 0; common != nullptr && common->ebins != nullptr && i < common->ebin_count; ++i) {
        if ((common->ebins[i].variant & flags) != 0) {
            return &common->ebins[i];
        }
    }
    return nullptr;
}

// For geometry programs the outputs are measured by what the geometry stage stores as its inputs,
// not by the vertex binary's exports.
void geometry_outputs(uint8_t* part, recorder& r, const cpom_part_symbols* symbols, const void* geometry_chunk)
{
    const cpom_part_list* inputs = &symbols->inputs[GEOMETRY_STAGE];
    for (uint32_t i = 0; i < inputs->count && r.leaves < RECORDED_LIMIT; ++i) {
        const cpom_type_node* node = cpom_part_list_node(inputs, i);
        if (node == nullptr || (node->stored_stages & (1u << GEOMETRY_STAGE)) == 0) {
            continue;
        }
        r.record(node);
        if (cpom_type_is_code65_or_71(node, CPOM_STAGE_GEOMETRY) != 0) {
            Store<VertexPart::SpecialOutput>(part, 1u);
        } else if (node->type_code == CODE_SPECIAL_VALUE) {
            special_value(part);
        }
    }
    // The geometry record's second part lists the values its binning pass
    // reads.
    if (geometry_chunk == nullptr) {
        return;
    }
    const auto* binning = reinterpret_cast<const cmpbe_chunk_CMMN*>(
        static_cast<const cmpbe_chunk_GEOM*>(geometry_chunk)->parts[1]);
    for (uint32_t i = 0; binning->inputs.symbols != nullptr && i < binning->inputs.count; ++i) {
        const cmpbe_chunk_SYMB& s = binning->inputs.symbols[i];
        // Only symbols with flags set and a real location count as read.
        if (s.flags != 0 && s.location != CMPBE_SYMB_LOCATION_NONE) {
            input_code_flags(part, s.semantics);
        }
    }
}

void vertex_outputs(uint8_t* part, recorder& r, const cpom_part_symbols* symbols, const cmpbe_chunk_EBIN* binary,
                    const cmpbe_chunk_CMMN* common)
{
    if (binary == nullptr || binary->exports.entries == nullptr || common == nullptr) {
        return;
    }
    const auto* items = reinterpret_cast<const cpom_output_item*>(binary->exports.entries);
    for (uint32_t i = 0; i < binary->exports.count; ++i) {
        const cpom_output_item& item = items[i];
        // The index is checked against the output count here because it is used below to address
        // the symbol array.
        if (item.use == 0 || item.register_index == -1 || item.index >= common->outputs.count ||
            common->outputs.symbols == nullptr) {
            continue;
        }
        const cpom_type_node* node = cpom_part_list_find_index(&symbols->second_outputs, item.index);
        // A missing node only loses the component count; the flags below come from the compiled
        // symbol and are still set.
        if (node != nullptr) {
            r.record(node);
        }
        const cmpbe_chunk_SYMB& output = common->outputs.symbols[item.index];
        if (cpom_symbol_record_has_code65(&output) != 0) {
            Store<VertexPart::SpecialOutput>(part, 1u);
        } else if (output.semantics == CODE_SPECIAL_VALUE) {
            special_value(part);
        }
    }
}

void input_flags(uint8_t* part, const cmpbe_chunk_EBIN* binary, const cmpbe_chunk_CMMN* common)
{
    if (binary == nullptr || binary->inputs == nullptr || common == nullptr || common->inputs.symbols == nullptr) {
        return;
    }
    const auto* items = static_cast<const cpom_input_item*>(binary->inputs);
    for (uint32_t i = 0; i < binary->input_count; ++i) {
        // Unused items and those without a location set no flag, and the symbol index is checked
        // before it is used.
        if (items[i].use == 0 || items[i].location == -1 || items[i].symbol_index >= common->inputs.count) {
            continue;
        }
        input_code_flags(part, common->inputs.symbols[items[i].symbol_index].semantics);
    }
}

}  // namespace

void cpom_vertex_part_build(cpom_stage_tables* tables, const cpom_stage_variant* variant,
                            const cpom_part_symbols* symbols, const cpom_part_source* source, uint32_t kind)
{
    if (tables == nullptr || tables->vertex == nullptr || variant == nullptr || symbols == nullptr) {
        return;
    }
    const cmpbe_chunk_EBIN* own = source != nullptr ? source->binary : nullptr;
    const cmpbe_chunk_CMMN* common = source != nullptr ? source->common : nullptr;
    // Only binning variants get a vertex part at link.
    if (kind == CPOM_VERTEX_PART_PLAIN && symbols->stage_byte == 0 && own != nullptr &&
        own->variant == RENDERING_FLAGS) {
        // Returns before the part is cleared, so whatever it held is left in place.
        return;
    }
    uint8_t* part = tables->vertex;
    // The flag routines only ever store ones, so the fields they do not reach must be zero
    // beforehand.
    memset(part, 0, CPOM_PART_VERTEX_SIZE);
    Store<VertexPart::Address>(part, variant->code_address);
    // Stores the size in units of four, rounded up, minus one: a size of 10 gives 3 units and the
    // value 2. Six bits hold sizes up to 256, which gives 63.
    Store<VertexPart::Blocks>(part, (((variant->total_size + 3) / 4) - 1) & 63u);
    Store<VertexPart::Valid>(part, 1u);
    Store<VertexPart::Level>(part, cpom_register_code(variant->control));
    recorder r = {};
    if (kind == CPOM_VERTEX_PART_GEOMETRY) {
        geometry_outputs(part, r, symbols, source != nullptr ? source->stage_chunk : nullptr);
    } else {
        // A nonzero stage byte means the binning binary has to be looked up in the common chunk;
        // otherwise the binary supplied by the source is used. Either may be null, and the two
        // calls below then add nothing.
        const cmpbe_chunk_EBIN* binary = symbols->stage_byte != 0 ? first_binary_with(common, BINNING_FLAGS) : own;
        vertex_outputs(part, r, symbols, binary, common);
        input_flags(part, binary, common);
    }
    const uint32_t f = r.sum();
    if (tables->xfb != 0) {
        // These loads need the flags stored by the branches above, so this step cannot move ahead
        // of them. Here the register field is just 1 or 0 and the component sum is not used.
        const bool special = Load<VertexPart::SpecialValue>(part) != 0 || Load<VertexPart::SpecialOutput>(part) != 0 ||
                             (Load<VertexPart::Input77>(part) & 1u) != 0;
        Store<VertexPart::OutputRegisters>(part, special ? 1u : 0u);
    } else {
        // Four components fill one register, and the field holds the count minus one: 5 components
        // give 1, 4 give 0. Zero is handled apart because subtracting one would wrap it to 31.
        Store<VertexPart::OutputRegisters>(part, f > 0 ? (((f + 3) / 4) - 1) & 31u : 0u);
    }
    Store<VertexPart::Cleared6>(part, 0u);
    Store<VertexPart::Cleared7>(part, 0u);
}

uint32_t cpom_qualifier_mode_low(uint32_t qualifier)
{
    switch (qualifier & 7u) {
    case 2:
        return 0;
    case 4:
        return 1;
    default:
        return 2;
    }
}

uint32_t cpom_qualifier_mode_high(uint32_t qualifier)
{
    switch ((qualifier >> 3) & 7u) {
    case 2:
        return 1;
    case 4:
        return 2;
    default:
        return 0;
    }
}

// Lists the entries without sub-entries. An empty map can mean that there were none or that memory
// ran out, as no status is returned.
void cpom_output_map_plain(const cpom_chunk_varying_record* list, cpom_output_map* map)
{
    // Old pointers are overwritten, not released, so a map that was filled before has to go
    // through cpom_output_map_free first.
    map->count = 0;
    map->order = nullptr;
    map->records = nullptr;
    if (list == nullptr || list->entries == nullptr) {
        return;
    }
    uint32_t n = 0;
    for (uint32_t k = 0; k < list->count; ++k) {
        n += list->entries[k].sub_count == 0 ? 1 : 0;
    }
    if (n == 0) {
        return;
    }
    auto* order = static_cast<uint32_t*>(cpom_calloc(n, sizeof(uint32_t)));
    auto* records = static_cast<cpom_output_map_record*>(cpom_calloc(n, sizeof(cpom_output_map_record)));
    if (order == nullptr || records == nullptr) {
        // One of the two allocations may have succeeded, so both pointers are released.
        cpom_free(order);
        cpom_free(records);
        return;
    }
    uint32_t i = 0;
    for (uint32_t k = 0; k < list->count; ++k) {
        if (list->entries[k].sub_count == 0) {
            // With sub-entry counts of 0, 2 and 0, the records name outputs 0 and 2, and the order
            // starts out as 0, 1.
            records[i] = {static_cast<uint16_t>(k), -1, list->entries[k].order_key};
            order[i] = i;
            ++i;
        }
    }
    map->count = n;
    map->order = order;
    map->records = records;
}

int cpom_output_map_expanded(const cpom_chunk_varying_record* list, cpom_output_map* map)
{
    map->count = 0;
    map->order = nullptr;
    map->records = nullptr;
    if (list == nullptr || list->entries == nullptr) {
        return GLES_STATUS_OK;
    }
    uint32_t n = 0;
    for (uint32_t k = 0; k < list->count; ++k) {
        n += list->entries[k].sub_count;
    }
    // The limit applies to the sum over the whole list, not to each entry, and is checked before
    // anything is allocated.
    if (n > CPOM_OUTPUT_MAP_SUBS) {
        CDBG_ERROR(CDBG_MODULE_CPOM, "%u special varying sub-entries, at most %u", n, CPOM_OUTPUT_MAP_SUBS);
        return GLES_STATUS_FAILED;
    }
    if (n == 0) {
        return GLES_STATUS_OK;
    }
    auto* order = static_cast<uint32_t*>(cpom_calloc(n, sizeof(uint32_t)));
    auto* records = static_cast<cpom_output_map_record*>(cpom_calloc(n, sizeof(cpom_output_map_record)));
    if (order == nullptr || records == nullptr) {
        cpom_free(order);
        cpom_free(records);
        return GLES_STATUS_NO_MEMORY;
    }
    uint32_t i = 0;
    for (uint32_t k = 0; k < list->count; ++k) {
        const cpom_chunk_varying_entry& e = list->entries[k];
        for (uint32_t m = 0; m < e.sub_count; ++m) {
            // A sub-entry whose key is CPOM_ENTRY_KEY, or an entry without a sub array, falls back
            // to the key of the entry. If entry 1 has key 7 and its subs have keys 3 and 0xFFFF,
            // the records are {1, 0, 3} and {1, 1, 7}.
            const uint16_t own = e.subs != nullptr ? e.subs[m].order_key : CPOM_ENTRY_KEY;
            records[i] = {static_cast<uint16_t>(k), static_cast<int16_t>(m), own == CPOM_ENTRY_KEY ? e.order_key : own};
            order[i] = i;
            ++i;
        }
    }
    // The map is filled in only after both arrays are complete, so the error returns above leave
    // it empty.
    map->count = n;
    map->order = order;
    map->records = records;
    return GLES_STATUS_OK;
}

// Sorts by ascending value but permutes only the order array; the records stay where the builder
// put them and must be read through order.
void cpom_output_map_sort(cpom_output_map* map)
{
    if (map == nullptr || map->order == nullptr) {
        return;
    }
    // Selection sort that moves the smallest value forward instead of
    // swapping, so that among equal values the first one found stays first.
    for (uint32_t i = 0; i + 1 < map->count; ++i) {
        uint32_t best = i;
        for (uint32_t j = i + 1; j < map->count; ++j) {
            // The strict comparison keeps the earliest of several equal values.
            if (map->records[map->order[j]].value < map->records[map->order[best]].value) {
                best = j;
            }
        }
        const uint32_t chosen = map->order[best];
        // For the values 5, 5 and 2, the index 2 moves to the front and the order becomes 2, 0, 1,
        // so the two equal values keep their sequence.
        for (uint32_t j = best; j > i; --j) {
            map->order[j] = map->order[j - 1];
        }
        map->order[i] = chosen;
    }
}

// Releases the arrays but not the map itself, which belongs to the caller. The fields are reset so
// that the map reads as empty and can be built again.
void cpom_output_map_free(cpom_output_map* map)
{
    if (map == nullptr) {
        return;
    }
    cpom_free(map->order);
    cpom_free(map->records);
    map->order = nullptr;
    map->records = nullptr;
    map->count = 0;
}
