/*
 * Keeps the uniform values of a linked program, from the tables built at link time to the GL set
 * and get calls. Set-up walks the program's symbols to build sampler entries, a map from location
 * to entry, and one cached store per low location. A set call validates its arguments once, writes
 * the value, and caches a store routine that later calls of the same shape and count run directly.
 * Values go to a CPU copy and to the program instance, or straight into instance storage where
 * that is available. Gets read the copy or that storage. Set-up must succeed before any location
 * is used.
 */
#include "gles/cstate/program/gles_uniform.h"

#include <stdlib.h>
#include <string.h>

#include "gles/base/cdbg.h"
#include "gles/cpom/cpom_instance.h"
#include "gles/cpom/cpom_module.h"
#include "gles/cpom/cpom_pipeline.h"
#include "gles/cpom/cpom_program.h"
#include "gles/cpom/cpom_shader.h"
#include "gles/cpom/symbols/cpom_symbol_table.h"
#include "gles/cpom/symbols/cpom_types.h"
#include "gles/cpom/symbols/cpom_uniform.h"
#include "gles/cstate/state/gles_context.h"
#include "gles/cstate/state/gles_convert.h"
#include "gles/cstate/state/gles_error.h"
#include "gles/cstate/program/gles_program.h"
#include "gles/cstate/program/gles_program_lists.h"
#include "gles/cstate/objects/texture/gles_texture.h"
#include "gles/cstate/program/gles_uniform.h"

namespace {

// Value-converter codes of the copies and results.
constexpr uint32_t kConvFloat = 0;
// The same codes serve as the caller's result type in the get functions and as the source type
// handed to gles_convert_value.
constexpr uint32_t kConvInt = 1;
constexpr uint32_t kConvUint = 3;
constexpr uint32_t kConvBool = 5;

// The range test relies on the scalar, vector and sampler kinds being numbered contiguously from
// CPOM_KIND_FLOAT to CPOM_KIND_SAMPLER. Matrices and counters lie outside it and are tested by
// name; arrays and structs are what remains to be descended into.
bool IsLeaf(const cpom_type_node* node)
{
    return (node->kind >= CPOM_KIND_FLOAT && node->kind <= CPOM_KIND_SAMPLER) || node->kind == CPOM_KIND_MATRIX ||
           node->kind == CPOM_KIND_COUNTER;
}

// Visits the leaves of a symbol in record order: one record per leaf
// value, an array of leaves giving one per element with the elements left
// to its end.
template <typename Fn>
void WalkLeaves(const cpom_type_node* node, uint32_t& record, uint32_t end, Fn&& fn)
{
    // The end is exclusive and the record counter is shared by the whole recursion, so a symbol
    // whose type describes more leaves than it has records stops here instead of running into the
    // next symbol's records.
    if (node == nullptr || record >= end) {
        return;
    }
    if (IsLeaf(node)) {
        // A leaf reached outside an array of leaves reports 0 elements left, which validation
        // later reads as "not an array".
        fn(record++, node, 0u);
        return;
    }
    if (node->kind == CPOM_KIND_ARRAY) {
        // A negative or zero array size visits nothing.
        const uint32_t n = node->array_size > 0 ? static_cast<uint32_t>(node->array_size) : 0;
        const cpom_type_node* element = node->element;
        for (uint32_t k = 0; k < n && record < end; ++k) {
            if (element != nullptr && IsLeaf(element)) {
                // For an array of 4 floats whose first record is 3, this gives records 3, 4, 5, 6
                // with 4, 3, 2, 1 elements left.
                fn(record++, element, n - k);
            } else {
                // Arrays of structs or of arrays recurse for each element, so only the innermost
                // array of leaves supplies the elements-left count.
                WalkLeaves(element, record, end, fn);
            }
        }
        return;
    }
    if (node->kind == CPOM_KIND_STRUCT) {
        // Members take consecutive records in declaration order, because the nested walk advances
        // the same counter.
        for (uint32_t i = 0; i < node->member_count && record < end; ++i) {
            WalkLeaves(&node->members[i], record, end, fn);
        }
    }
}

// Calls fn(record index, leaf node, elements left) for every record of
// the list that a live symbol owns.
template <typename Fn>
void ForEachRecord(const cpom_resource_list& list, Fn&& fn)
{
    for (uint32_t s = 0; s < list.symbol_count; ++s) {
        const cpom_type_node* node = list.symbols[s];
        // A negative index marks a symbol that owns no records; ForEachInactiveLocated picks up
        // those that still reserve a location.
        if (node == nullptr || node->index < 0) {
            continue;
        }
        uint32_t record = static_cast<uint32_t>(node->index);
        const uint32_t slots = node->slots > 0 ? static_cast<uint32_t>(node->slots) : 1u;
        // Clamps the symbol's records to the list. With index 6, 4 slots and 8 records the end is
        // 8, so the callbacks can index records without a check of their own.
        const uint32_t end = record + slots < list.record_count ? record + slots : list.record_count;
        WalkLeaves(node, record, end, fn);
    }
}

// Size of one value in the CPU copy at four bytes per component, whatever precision the shader
// uses: a 3-component vector gives 12 and a matrix of 4 columns by 3 rows gives 48. Kinds without
// a plain value give 0.
uint32_t ValueBytes(const cpom_type_node* node)
{
    if (node == nullptr) {
        return 0;
    }
    if (node->kind >= CPOM_KIND_FLOAT && node->kind <= CPOM_KIND_BOOL) {
        return node->vector_size * 4;
    }
    if (node->kind == CPOM_KIND_MATRIX) {
        return cpom_matrix_columns(node) * static_cast<uint32_t>(node->rows) * 4;
    }
    return 0;
}

// Releases the first count entries' copies and both arrays, then leaves the table empty so that
// gles_location_table_valid refuses every location. The count is passed in because a build that
// fails part way has filled only some entries.
void FreeEntries(gles_location_table* table, uint32_t count)
{
    for (uint32_t i = 0; i < count; ++i) {
        free(table->entries[i].values);
    }
    free(table->entries);
    free(table->map);
    table->entries = nullptr;
    table->map = nullptr;
    table->entry_count = 0;
    table->map_length = 0;
}

// Null when there is no instance or no program behind it; callers treat that as a program without
// symbols.
const cpom_symbol_table* Symbols(const cpom_program_instance* instance)
{
    return instance != nullptr && instance->program != nullptr ? &instance->program->symbols : nullptr;
}

// Inactive symbols that carry an explicit location: location and count.
template <typename Fn>
void ForEachInactiveLocated(const cpom_resource_list& list, Fn&& fn)
{
    for (uint32_t s = 0; s < list.symbol_count; ++s) {
        const cpom_type_node* node = list.symbols[s];
        if (node != nullptr && node->index < 0 && node->location >= 0) {
            fn(static_cast<uint32_t>(node->location), cpom_type_location_count(node));
        }
    }
}

// Null either for a missing state or for one whose uniforms were not set up, so callers need a
// single test.
gles_uniform_state* Uniforms(gles_linked_state* state)
{
    return state != nullptr ? state->uniforms : nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------
// Location table.

int gles_location_table_build(gles_location_table* table, gles_context* /*context*/,
                              cpom_program_instance* instance)
{
    *table = {};
    // Kept because in-place entries look up their storage through the instance on each read.
    table->instance = instance;
    const cpom_symbol_table* symbols = Symbols(instance);
    if (symbols == nullptr) {
        return 0;
    }
    const cpom_resource_list* lists[] = {&symbols->uniforms, &symbols->samplers, &symbols->images};
    uint32_t inactive = 0;
    // One past the highest location in use, held in 64 bits so that a large explicit location plus
    // its count cannot wrap. An inactive symbol at location 5 covering 3 locations raises it to 8.
    uint64_t highest = 0;
    bool any = false;
    for (const cpom_resource_list* list : lists) {
        ForEachInactiveLocated(*list, [&](uint32_t location, uint32_t n) {
            inactive += n;
            if (n != 0) {
                highest = highest > uint64_t(location) + n ? highest : uint64_t(location) + n;
                any = true;
            }
        });
        for (uint32_t i = 0; i < list->record_count; ++i) {
            const int32_t location = list->records[i].location;
            if (location >= 0) {
                highest = highest > uint64_t(location) + 1 ? highest : uint64_t(location) + 1;
                any = true;
            }
        }
    }
    // With no locations, or with locations too sparse for a flat map, the table stays empty and
    // the build still reports success; every later lookup then finds the location invalid.
    if (!any || highest > uint64_t(GLES_UNIFORM_LOCATION_LIMIT) * 16) {
        return 0;
    }
    // Upper bound on the entries: one per record plus one per location reserved by an inactive
    // symbol. Records without a location leave some unused.
    const uint32_t entries =
        symbols->uniforms.record_count + symbols->samplers.record_count + symbols->images.record_count + inactive;
    table->map_length = static_cast<uint32_t>(highest);
    table->map = static_cast<uint32_t*>(malloc(sizeof(uint32_t) * table->map_length));
    table->entries = static_cast<gles_location_entry*>(calloc(entries != 0 ? entries : 1, sizeof(gles_location_entry)));
    if (table->map == nullptr || table->entries == nullptr) {
        // The count is 0 because no entry owns a copy yet, and the entries array itself may be
        // null here.
        FreeEntries(table, 0);
        return GLES_STATUS_NO_MEMORY;
    }
    // Fills every map word with 0xFFFFFFFF, so a location counts as unmapped until put assigns it
    // an entry index.
    memset(table->map, 0xFF, sizeof(uint32_t) * table->map_length);
    uint32_t next = 0;
    bool failed = false;
    // Takes ownership of entry.values: the copy is either stored in the table or freed here. If
    // two entries name one location the later one wins the map, while the earlier stays in the
    // array and is still freed with the table.
    const auto put = [&](uint32_t location, const gles_location_entry& entry) {
        if (location < table->map_length && next < entries) {
            table->entries[next] = entry;
            table->map[location] = next++;
        } else {
            free(entry.values);
        }
    };
    // Plain values.
    ForEachRecord(symbols->uniforms, [&](uint32_t record, const cpom_type_node* node, uint32_t left) {
        const cpom_uniform* uniform = &symbols->uniforms.records[record];
        // The walk cannot be stopped from inside the callback, so after a failed allocation the
        // remaining records are skipped through this flag.
        if (failed || uniform->location < 0) {
            return;
        }
        gles_location_entry entry{};
        entry.uniform = uniform;
        entry.node = node;
        entry.array_left = left;
        entry.sampler = -1;
        cpom_storage_view view{};
        // A uniform whose storage the instance can expose needs no copy of its own; writes and
        // reads go to that storage. Others get a zeroed copy, the value GL gives a uniform before
        // it is first set.
        if (cpom_uniform_get_storage_view(instance, uniform, &view) != 0) {
            entry.kind = GLES_LOCATION_IN_PLACE;
        } else {
            entry.kind = GLES_LOCATION_COPY;
            entry.size = ValueBytes(node);
            // Allocates at least 4 bytes because calloc may return null for a zero size, which
            // would be mistaken for running out of memory.
            entry.values = calloc(1, entry.size != 0 ? entry.size : 4);
            if (entry.values == nullptr) {
                failed = true;
                return;
            }
        }
        put(static_cast<uint32_t>(uniform->location), entry);
    });
    // Inactive located symbols.
    for (const cpom_resource_list* list : lists) {
        ForEachInactiveLocated(*list, [&](uint32_t location, uint32_t n) {
            // Every location of an inactive symbol gets its own entry, so setting it is accepted
            // and ignored instead of raising an invalid-location error.
            for (uint32_t k = 0; k < n; ++k) {
                gles_location_entry entry{};
                entry.kind = GLES_LOCATION_INACTIVE;
                entry.sampler = -1;
                put(location + k, entry);
            }
        });
    }
    // Samplers and images hold their unit as one integer.
    int32_t sampler_index = 0;
    for (const cpom_resource_list* list : {&symbols->samplers, &symbols->images}) {
        const bool samplers = list == &symbols->samplers;
        // The sampler index advances even for records skipped for lack of a location, because the
        // increment runs on continue too. It therefore stays equal to the record index, which is
        // also the order of the sampler entries.
        for (uint32_t i = 0; i < list->record_count && !failed; ++i, sampler_index += samplers ? 1 : 0) {
            const cpom_uniform* record = &list->records[i];
            if (record->location < 0) {
                continue;
            }
            gles_location_entry entry{};
            entry.kind = samplers ? GLES_LOCATION_SAMPLER : GLES_LOCATION_IMAGE;
            entry.uniform = samplers ? record : nullptr;
            entry.sampler = samplers ? sampler_index : -1;
            entry.size = 4;
            entry.values = calloc(1, 4);
            if (entry.values == nullptr) {
                failed = true;
                break;
            }
            // The unit starts at the binding given in the shader, or at 0 if there is none, so a
            // get before any set returns it.
            int32_t binding = 0;
            if (cpom_resources_element_binding(list, i, &binding) != 0) {
                memcpy(entry.values, &binding, 4);
            }
            put(static_cast<uint32_t>(record->location), entry);
        }
    }
    table->entry_count = next;
    // Entries already placed own their copies, so all of them are released before the error is
    // returned.
    if (failed) {
        FreeEntries(table, next);
        return GLES_STATUS_NO_MEMORY;
    }
    return 0;
}

// The other table accessors index the map and entries without checking, so this must have returned
// 1 for the same location before any of them is called.
int gles_location_table_valid(const gles_location_table* table, int32_t location)
{
    return table->entries != nullptr && table->map != nullptr && location >= 0 &&
           static_cast<uint32_t>(location) < table->map_length && table->map[location] != GLES_NO_LOCATION_ENTRY;
}

uint32_t gles_location_table_kind(const gles_location_table* table, int32_t location)
{
    return table->entries[table->map[location]].kind;
}

// Null for inactive and image entries, so callers test the result before storing through it.
const cpom_uniform* gles_location_table_uniform(const gles_location_table* table, int32_t location)
{
    return table->entries[table->map[location]].uniform;
}

void* gles_location_table_values(const gles_location_table* table, int32_t location)
{
    const gles_location_entry& entry = table->entries[table->map[location]];
    // The address is looked up again on each call and not remembered in the entry. The result may
    // be null if the view is not available.
    if (entry.kind == GLES_LOCATION_IN_PLACE) {
        cpom_storage_view view{};
        return cpom_uniform_get_storage_view(table->instance, entry.uniform, &view) != 0 ? view.address : nullptr;
    }
    return entry.values;
}

// Updates only the CPU copy and returns it; the stages' constants are the caller's business.
// In-place entries have no copy and inactive ones hold no value, so both return null without
// writing.
void* gles_location_table_store(gles_location_table* table, int32_t location, uint32_t words, const void* source)
{
    gles_location_entry& entry = table->entries[table->map[location]];
    if (entry.kind == GLES_LOCATION_IN_PLACE || entry.kind == GLES_LOCATION_INACTIVE) {
        return nullptr;
    }
    if (entry.values == nullptr) {
        CDBG_ERROR(CDBG_MODULE_CPOM, "failed due to \"mem = NULL\"");
        return nullptr;
    }
    const uint64_t bytes = uint64_t(words) * 4;
    // The copy length is limited by the entry's size: 4 words offered to a 12-byte entry write 12
    // bytes.
    memcpy(entry.values, source, bytes < entry.size ? bytes : entry.size);
    return entry.values;
}

void gles_location_table_free(gles_location_table* table)
{
    FreeEntries(table, table->entry_count);
}

// ---------------------------------------------------------------------------
// Samplers.

int32_t gles_sampler_kind_of(uint32_t gl_type)
{
    // The row number is the first index into the unit masks and the upper part of the value stored
    // for a sampler, so float, integer and shadow samplers of one dimensionality share a kind.
    static const struct {
        int32_t kind;
        GLenum types[4];
    } kKinds[] = {
        {0, {GL_SAMPLER_2D, GL_SAMPLER_2D_SHADOW, GL_INT_SAMPLER_2D, GL_UNSIGNED_INT_SAMPLER_2D}},
        {1, {GL_SAMPLER_CUBE, GL_SAMPLER_CUBE_SHADOW, GL_INT_SAMPLER_CUBE, GL_UNSIGNED_INT_SAMPLER_CUBE}},
        {2, {GL_SAMPLER_EXTERNAL_OES, GL_SAMPLER_EXTERNAL_2D_Y2Y_EXT, 0, 0}},
        {3, {GL_SAMPLER_3D, GL_INT_SAMPLER_3D, GL_UNSIGNED_INT_SAMPLER_3D, 0}},
        {4, {GL_SAMPLER_2D_ARRAY, GL_SAMPLER_2D_ARRAY_SHADOW, GL_INT_SAMPLER_2D_ARRAY, GL_UNSIGNED_INT_SAMPLER_2D_ARRAY}},
        {5, {GL_SAMPLER_2D_MULTISAMPLE, GL_INT_SAMPLER_2D_MULTISAMPLE, GL_UNSIGNED_INT_SAMPLER_2D_MULTISAMPLE, 0}},
        {6, {GL_SAMPLER_2D_MULTISAMPLE_ARRAY, GL_INT_SAMPLER_2D_MULTISAMPLE_ARRAY,
             GL_UNSIGNED_INT_SAMPLER_2D_MULTISAMPLE_ARRAY, 0}},
        {7, {GL_SAMPLER_CUBE_MAP_ARRAY, GL_SAMPLER_CUBE_MAP_ARRAY_SHADOW, GL_INT_SAMPLER_CUBE_MAP_ARRAY,
             GL_UNSIGNED_INT_SAMPLER_CUBE_MAP_ARRAY}},
        {8, {GL_SAMPLER_BUFFER, GL_INT_SAMPLER_BUFFER, GL_UNSIGNED_INT_SAMPLER_BUFFER, 0}},
    };
    for (const auto& row : kKinds) {
        for (GLenum type : row.types) {
            // Zeros only pad the shorter rows, so a type of 0 must not match them and ends as -1.
            if (type != 0 && type == gl_type) {
                return row.kind;
            }
        }
    }
    return -1;
}

namespace {

// One bit per unit in 32-bit words for each kind, so unit 5 is bit 5 of word 0 and unit 37 would
// be bit 5 of word 1. Kinds and units outside the table are ignored.
void SetMaskBit(gles_uniform_state* u, int32_t kind, uint32_t unit, bool on)
{
    if (kind < 0 || static_cast<uint32_t>(kind) >= GLES_SAMPLER_KINDS || unit >= GLES_SAMPLER_UNITS) {
        return;
    }
    uint32_t& word = u->unit_masks[kind][unit / 32];
    word = on ? word | 1u << (unit % 32) : word & ~(1u << (unit % 32));
}

}  // namespace

// Builds three arrays parallel to the sampler records: the entry, its texture usage and its type
// and unit pair, all reached by the record index. They hang on the uniform state, and
// gles_linked_state_free_uniforms frees them, also after a build that fails later on.
int gles_sampler_entries_build(gles_linked_state* state)
{
    gles_uniform_state* u = state->uniforms;
    const cpom_symbol_table* symbols = Symbols(state->instance);
    const uint32_t m = symbols != nullptr ? symbols->samplers.record_count : 0;
    memset(u->unit_masks, 0, sizeof(u->unit_masks));
    // Set even when there are no samplers, so a newly built state starts out as changed.
    u->sampler_units_changed = 1;
    if (m == 0) {
        return 0;
    }
    u->samplers = static_cast<gles_sampler_entry*>(calloc(m, sizeof(gles_sampler_entry)));
    u->usage = static_cast<gles_texture_usage*>(calloc(m, sizeof(gles_texture_usage)));
    u->pairs = static_cast<gles_unit_pair*>(calloc(m, sizeof(gles_unit_pair)));
    // Frees whichever of the three succeeded and clears the pointers, so the later teardown does
    // not free them again.
    if (u->samplers == nullptr || u->usage == nullptr || u->pairs == nullptr) {
        free(u->samplers);
        free(u->usage);
        free(u->pairs);
        u->samplers = nullptr;
        u->usage = nullptr;
        u->pairs = nullptr;
        return GLES_STATUS_NO_MEMORY;
    }
    u->sampler_count = m;
    static const char* const kColourSpace[6] = {
        "gl_orvanta_ColorSpaceCoeffCompute",  "gl_orvanta_ColorSpaceCoeffVertex",
        "gl_orvanta_ColorSpaceCoeffTessCtrl", "gl_orvanta_ColorSpaceCoeffTessEval",
        "gl_orvanta_ColorSpaceCoeffGeometry", "gl_orvanta_ColorSpaceCoeffFragment",
    };
    int32_t colour[6];
    for (uint32_t s = 0; s < 6; ++s) {
        // Stays -1 for a stage whose uniform the program lacks; the loop below then gives that
        // stage no colour-space index.
        colour[s] = -1;
        cpom_symbols_find(&symbols->uniforms, kColourSpace[s], &colour[s]);
    }
    int result = 0;
    const cpom_resource_list& list = symbols->samplers;
    // Leaf node of each record, for the type when no stage entry says it.
    auto* nodes = static_cast<const cpom_type_node**>(calloc(m, sizeof(cpom_type_node*)));
    if (nodes == nullptr) {
        return GLES_STATUS_NO_MEMORY;
    }
    ForEachRecord(list, [&](uint32_t record, const cpom_type_node* node, uint32_t) { nodes[record] = node; });
    for (uint32_t i = 0; i < m; ++i) {
        const cpom_uniform* record = &list.records[i];
        gles_sampler_entry& e = u->samplers[i];
        gles_texture_usage& use = u->usage[i];
        int32_t unit = 0;
        // A missing or negative binding means unit 0, GL's default for samplers.
        if (cpom_resources_element_binding(&list, i, &unit) == 0 || unit < 0) {
            unit = 0;
        }
        // The GL type names the sampler's kind whatever numbering the
        // compiler gives its sampler types.
        const uint32_t code = gles_node_gl_type(nodes[i]);
        const int32_t kind = gles_sampler_kind_of(code);
        if (kind < 0) {
            // A type outside the kind table fails the whole set-up. The loop is left by break so
            // that the temporary node array is still freed.
            result = GLES_STATUS_FAILED;
            break;
        }
        use.unit = static_cast<uint16_t>(unit);
        use.kind = kind;
        use.word = -1;
        // The entry points into the usage record instead of keeping its own number, so a move
        // changes both at once. The usage array must therefore not be reallocated while the
        // entries live.
        e.unit = &use.unit;
        e.kind = kind;
        e.location = record->location;
        e.record = i;
        e.yuv_current = 8;
        e.yuv_applied = 8;
        for (uint32_t s = 0; s < 6; ++s) {
            e.colour_space[s] = -1;
            e.stage_slots[s] = -1;
            if ((record->stage_mask & (1u << s)) != 0) {
                e.stage_slots[s] = cpom_uniform_stage_location(record, cpom_stage_slot_of(cpom_stage_at(s)));
                // Bit 1 marks use by the fragment stage and bit 2 use by any other stage; a
                // sampler used by both vertex and fragment ends with 3.
                use.flags = static_cast<uint8_t>(use.flags | (s == CPOM_STAGE_FRAGMENT ? 1u : 2u));
                if (code == GL_SAMPLER_EXTERNAL_OES && colour[s] >= 0) {
                    // Each sampler slot takes three consecutive indices from the stage's
                    // colour-space uniform: with a base of 10, slot 2 starts at 16.
                    e.colour_space[s] = colour[s] + 3 * e.stage_slots[s];
                }
            }
        }
        if (state->instance != nullptr) {
            // The stages receive kind and unit as one number, the kind times the unit count plus
            // the unit, so equal units of different kinds stay distinct. SamplerMove writes the
            // same form.
            cpom_uniform_store_sampler_unit(state->instance, record, kind * static_cast<int32_t>(GLES_SAMPLER_UNITS) + unit);
        }
        SetMaskBit(u, kind, static_cast<uint32_t>(unit), true);
        const bool external = code == GL_SAMPLER_EXTERNAL_OES || code == GL_SAMPLER_EXTERNAL_2D_Y2Y_EXT;
        e.type_code = static_cast<int32_t>(code);
        // External samplers with a nonzero word here get no pair; theirs stays zeroed, and
        // SamplerMove takes a type code of 0 to mean there is no pair to update.
        if (!external || cpom_uniform_first_stage_word1(record) == 0) {
            u->pairs[i] = {static_cast<int32_t>(code), unit};
        }
    }
    free(nodes);
    return result;
}

namespace {

// Moves sampler entry e to unit u, with every record that follows it.
void SamplerMove(gles_context* context, gles_linked_state* state, int32_t index, uint32_t unit)
{
    gles_uniform_state* u = state->uniforms;
    gles_sampler_entry& e = u->samplers[index];
    // Read before anything changes, since e.unit points at the usage record that is overwritten
    // further down while the mask and pair updates still need the former unit.
    const uint32_t old = *e.unit;
    // Setting the same unit again is common in GL programs; returning here avoids raising the
    // change flags for nothing.
    if (old == unit) {
        return;
    }
    gles_set_change_flag(context, 1);
    SetMaskBit(u, e.kind, old, false);
    SetMaskBit(u, e.kind, unit, true);
    const cpom_uniform* record = &Symbols(state->instance)->samplers.records[e.record];
    const int32_t code = e.type_code;
    for (uint32_t i = 0; i < u->sampler_count; ++i) {
        if (u->pairs[i].type_code == code && u->pairs[i].unit == static_cast<int32_t>(old) && code != 0) {
            u->pairs[i].unit = static_cast<int32_t>(unit);
            break;
        }
    }
    u->pairs[index].unit = u->pairs[index].type_code != 0 ? static_cast<int32_t>(unit) : u->pairs[index].unit;
    u->sampler_units_changed = 1;
    *e.unit = static_cast<uint16_t>(unit);
    const int32_t location = e.location;
    // Keeps the integer that gles_uniform_get returns in step with the unit. A sampler without a
    // location has no copy to update.
    if (gles_location_table_valid(&u->locations, location)) {
        const int32_t value = static_cast<int32_t>(unit);
        gles_location_table_store(&u->locations, location, 1, &value);
    }
    // Rewrites the combined kind and unit number in the stages that use the sampler, in the form
    // used at set-up.
    cpom_uniform_store_sampler_unit(state->instance, record, e.kind * static_cast<int32_t>(GLES_SAMPLER_UNITS) +
                                                                 static_cast<int32_t>(unit));
}

int32_t SamplerAt(const gles_uniform_state* u, int32_t location)
{
    // Linear search by location, giving the index shared by the entry, usage and pair arrays, or
    // -1 if no sampler sits there.
    for (uint32_t i = 0; i < u->sampler_count; ++i) {
        if (u->samplers[i].location == location) {
            return static_cast<int32_t>(i);
        }
    }
    return -1;
}

// The cached sampler routine: an out-of-range unit is refused and skipped.
void StoreSamplers(const gles_store_record* record, gles_context* context, gles_linked_state* state,
                   int32_t location, const void* values)
{
    const auto* units = static_cast<const int32_t*>(values);
    // Each unit is checked on every call because the cached key covers only shape and count, not
    // the values. A location without a sampler is passed over.
    for (uint32_t i = 0; i < record->count; ++i) {
        const int32_t unit = units[i];
        if (unit < 0 || static_cast<uint32_t>(unit) >= GLES_SAMPLER_UNITS) {
            gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_TEXTURE_UNIT_RANGE);
            continue;
        }
        const int32_t index = SamplerAt(state->uniforms, location + static_cast<int32_t>(i));
        if (index >= 0) {
            SamplerMove(context, state, index, static_cast<uint32_t>(unit));
        }
    }
}

// The cached value routine: CPU copy, then every stage that holds it.
void StoreValue(const gles_store_record* record, gles_context*, gles_linked_state* state, int32_t location,
                const void* values)
{
    // Used for a count of 1, where the shape was validated when the record was made, so the
    // component count fits the copy.
    const uint32_t words = record->components;
    // The copy pointer belongs to the location table's entry. Without one the table store is
    // tried, which does nothing for in-place entries, and the instance store below does the whole
    // write.
    if (record->copy != nullptr) {
        memcpy(record->copy, values, uint64_t(words) * 4);
    } else {
        gles_location_table_store(&state->uniforms->locations, location, words, values);
    }
    cpom_uniform_store(state->instance, record->uniform, record->conversion, words * 4, values);
}

void StoreArray(const gles_store_record* record, gles_context*, gles_linked_state* state, int32_t location,
                const void* values)
{
    const auto* words = static_cast<const uint32_t*>(values);
    gles_location_table& table = state->uniforms->locations;
    for (uint32_t i = 0; i < record->count; ++i) {
        const int32_t at = location + static_cast<int32_t>(i);
        // Validation has already limited the count, but each location is looked up afresh, and a
        // gap ends the write at the last mapped element.
        if (!gles_location_table_valid(&table, at)) {
            break;
        }
        // Elements are packed without padding: with 4 components, element 2 starts at word 8.
        const uint32_t* element = words + uint64_t(i) * record->components;
        gles_location_table_store(&table, at, record->components, element);
        const cpom_uniform* uniform = gles_location_table_uniform(&table, at);
        if (uniform != nullptr) {
            cpom_uniform_store(state->instance, uniform, record->conversion, record->components * 4, element);
        }
    }
}

// The validating sampler store: it moves the samplers at once and prepares StoreSamplers for later
// calls. A bad unit or a location without a sampler ends the loop and clears the routine, so
// nothing is cached, though elements before it have already moved.
void SamplerPath(gles_context* context, gles_linked_state* state, int32_t location, uint32_t n, const void* values,
                 gles_store_record* out)
{
    gles_uniform_state* u = state->uniforms;
    const auto* units = static_cast<const int32_t*>(values);
    out->count = n;
    out->store = StoreSamplers;
    for (uint32_t i = 0; i < n && out->store != nullptr; ++i) {
        const int32_t unit = units[i];
        if (unit < 0 || static_cast<uint32_t>(unit) >= GLES_SAMPLER_UNITS) {
            gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_TEXTURE_UNIT_RANGE);
            out->store = nullptr;
            break;
        }
        const int32_t index = SamplerAt(u, location + static_cast<int32_t>(i));
        if (index < 0) {
            out->store = nullptr;
            break;
        }
        if (i == 0) {
            // Records the first element's sampler index.
            out->sampler = index;
        }
        SamplerMove(context, state, index, static_cast<uint32_t>(unit));
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// Validation and store.

void gles_uniform_validate_store(gles_context* context, gles_linked_state* state, int32_t location,
                                 uint32_t base_type, int32_t count, uint32_t columns, uint32_t rows,
                                 const void* values, uint32_t transpose, gles_store_record* record,
                                 gles_capture_record* capture)
{
    // A null routine tells the caller that nothing may be reused. It is set first so that every
    // early return, with or without an error, leaves it that way.
    record->store = nullptr;
    if (count < 0) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_COUNT_NEGATIVE);
        return;
    }
    gles_uniform_state* u = Uniforms(state);
    // Must come before the map is indexed below; the table check also rejects negative locations
    // and programs whose table is empty.
    if (u == nullptr || location >= GLES_UNIFORM_LOCATION_LIMIT || !gles_location_table_valid(&u->locations, location)) {
        gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_INVALID_UNIFORM_LOCATION);
        return;
    }
    gles_location_table& table = u->locations;
    const gles_location_entry& entry = table.entries[table.map[location]];
    uint32_t n = static_cast<uint32_t>(count);
    switch (entry.kind) {
    case GLES_LOCATION_INACTIVE:
        // The location exists but no shader reads it, so the call succeeds silently.
        return;
    case GLES_LOCATION_IMAGE:
        gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_IMAGE_UNIFORM_FUNCTION);
        return;
    case GLES_LOCATION_SAMPLER:
        // Samplers accept only a single signed integer per element, as set by glUniform1i and
        // glUniform1iv.
        if (base_type != GLES_UNIFORM_INT || rows != 1 || columns != 1) {
            gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_SAMPLER_UNIFORM_FUNCTION);
            return;
        }
        if (n > 1) {
            // Samplers of one array sit at consecutive locations.
            uint32_t left = 0;
            // Counts consecutive sampler locations from here, so a count of 10 with 3 such
            // locations left writes 3 units, the rest being ignored as GL asks.
            for (int32_t at = location; gles_location_table_valid(&table, at) &&
                                        gles_location_table_kind(&table, at) == GLES_LOCATION_SAMPLER;
                 ++at) {
                ++left;
            }
            n = n < left ? n : left;
        }
        SamplerPath(context, state, location, n, values, record);
        return;
    default:
        break;
    }
    const cpom_type_node* node = entry.node;
    if (node == nullptr) {
        gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_INVALID_UNIFORM_LOCATION);
        return;
    }
    if (n > 1) {
        // A count above 1 is an error on anything but an array, whereas a count running past the
        // array's end is only shortened: from element 2 of 6 there are 4 left, so 10 becomes 4.
        if (entry.array_left == 0) {
            gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_UNIFORM_NOT_ARRAY);
            return;
        }
        n = n < entry.array_left ? n : entry.array_left;
    }
    uint32_t klass = 0;
    uint32_t width = 0;
    // More than one column means a matrix call. The component kind and width sit in different
    // fields: a matrix has them in data_type and element_size, while a scalar or vector has them
    // in kind and data_type.
    if (columns > 1) {
        if (node->kind != CPOM_KIND_MATRIX) {
            gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_UNIFORM_NOT_MATRIX);
            return;
        }
        // Columns and rows must both match, so a 2x3 value cannot be written to a 3x2 matrix
        // although both have 6 components.
        if (cpom_matrix_columns(node) != columns || static_cast<uint32_t>(node->rows) != rows) {
            gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_UNIFORM_SIZE_MISMATCH);
            return;
        }
        klass = node->data_type;
        width = node->element_size;
    } else {
        if (node->kind == CPOM_KIND_MATRIX || node->vector_size != rows) {
            gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_UNIFORM_SIZE_MISMATCH);
            return;
        }
        klass = node->kind;
        width = node->data_type;
    }
    // Width 1 selects the 16-bit conversions below; the caller's values and the CPU copy stay at
    // 32 bits.
    const bool half = width == 1;
    uint32_t conversion = CPOM_CONVERT_NONE;
    gles_message_id error = GLES_MESSAGE_NO_ERROR;
    switch (klass) {
    case CPOM_KIND_FLOAT:
        // Base type and uniform type must agree exactly for float, int and uint, with a message
        // for each mismatch. Only bool uniforms take all three, and their conversion depends on
        // whether the source is float.
        if (base_type != GLES_UNIFORM_FLOAT) {
            error = GLES_MESSAGE_INTEGER_UNIFORM_FOR_FLOAT;
        }
        conversion = half ? CPOM_CONVERT_HALF : CPOM_CONVERT_NONE;
        break;
    case CPOM_KIND_INT:
        error = base_type == GLES_UNIFORM_FLOAT  ? GLES_MESSAGE_FLOAT_UNIFORM_FOR_INTEGER
                : base_type == GLES_UNIFORM_UINT ? GLES_MESSAGE_UNSIGNED_UNIFORM_FOR_SIGNED
                                                 : GLES_MESSAGE_NO_ERROR;
        conversion = half ? CPOM_CONVERT_INT16 : CPOM_CONVERT_NONE;
        break;
    case CPOM_KIND_UINT:
        error = base_type == GLES_UNIFORM_FLOAT ? GLES_MESSAGE_FLOAT_UNIFORM_FOR_INTEGER
                : base_type == GLES_UNIFORM_INT ? GLES_MESSAGE_SIGNED_UNIFORM_FOR_UNSIGNED
                                                : GLES_MESSAGE_NO_ERROR;
        conversion = half ? CPOM_CONVERT_UINT16 : CPOM_CONVERT_NONE;
        break;
    case CPOM_KIND_BOOL:
        conversion = base_type == GLES_UNIFORM_FLOAT ? (half ? CPOM_CONVERT_BOOL16_FROM_FLOAT : CPOM_CONVERT_BOOL32_FROM_FLOAT)
                                                     : (half ? CPOM_CONVERT_BOOL16_FROM_INT : CPOM_CONVERT_BOOL32_FROM_INT);
        break;
    default:
        break;
    }
    if (error != GLES_MESSAGE_NO_ERROR) {
        gles_set_error(context, GLES_ERROR_INVALID_OPERATION, error);
        return;
    }
    const uint32_t components = rows * columns;
    record->conversion = conversion;
    record->count = n;
    record->components = components;
    record->uniform = entry.uniform;
    // Lets StoreValue write the copy without another location lookup. The pointer stays usable
    // because the table and the cached records are freed together.
    record->copy = entry.kind == GLES_LOCATION_COPY ? entry.values : nullptr;
    // A count of 0 also selects StoreArray, whose loop then writes nothing.
    record->store = n == 1 ? StoreValue : StoreArray;
    const uint32_t bytes = components * 4;
    // The direct path needs one element whose bits go into storage unchanged, so 16-bit targets,
    // bools and transposed matrices are excluded, and the storage view must be obtainable.
    if (n == 1 && entry.kind == GLES_LOCATION_IN_PLACE && conversion == CPOM_CONVERT_NONE && klass != CPOM_KIND_BOOL &&
        transpose == 0 && cpom_uniform_get_storage_view(state->instance, entry.uniform, &record->view) != 0) {
        record->store = gles_uniform_store_in_place;
        // Capture is offered only for one to four words, so matrices never get one, and transposed
        // calls pass no capture record at all.
        if (capture != nullptr && node->kind != CPOM_KIND_MATRIX &&
            (bytes == 4 || bytes == 8 || bytes == 12 || bytes == 16)) {
            capture->count = 1;
            capture->components = components;
            capture->uniform = entry.uniform;
            capture->view = record->view;
            capture->capture = gles_uniform_capture_in_place;
        }
    }
    const auto* source = static_cast<const uint32_t*>(values);
    // The record only prepares later calls, so this call's values are written here, element by
    // element.
    for (uint32_t i = 0; i < n; ++i) {
        const int32_t at = location + static_cast<int32_t>(i);
        if (!gles_location_table_valid(&table, at)) {
            break;
        }
        const uint32_t* element = source + uint64_t(i) * components;
        const cpom_uniform* uniform = gles_location_table_uniform(&table, at);
        if (klass == CPOM_KIND_BOOL) {
            // The copy keeps bools as one byte per component, the layout gles_uniform_get converts
            // from. A 3-component bool gives 3 bytes, stored as (3 + 3) / 4 = 1 word.
            uint8_t truth[16] = {};
            gles_convert_value(truth, kConvBool, element, components,
                               base_type == GLES_UNIFORM_FLOAT ? kConvFloat : kConvInt);
            uint32_t words[4] = {};
            memcpy(words, truth, components < 16 ? components : 16);
            gles_location_table_store(&table, at, (components + 3) / 4, words);
            // Not cached, because StoreValue and StoreArray would put the raw words in the copy
            // instead of the converted truth bytes.
            record->store = nullptr;
        } else if (transpose != 0 && columns >= 2) {
            uint32_t swapped[16] = {};
            for (uint32_t j = 0; j < columns; ++j) {
                for (uint32_t r = 0; r < rows; ++r) {
                    // The source is row by row and the stored form column by column. With 2
                    // columns and 3 rows, source word 1 (row 0, column 1) goes to word 3, and
                    // source word 4 (row 2, column 0) to word 2.
                    swapped[j * rows + r] = element[r * columns + j];
                }
            }
            gles_location_table_store(&table, at, components, swapped);
            // A cached routine would copy the caller's words in their untransposed order, so the
            // next call must validate again.
            record->store = nullptr;
            element = swapped;
            if (uniform != nullptr) {
                cpom_uniform_store(state->instance, uniform, conversion, components * 4, swapped);
            }
            continue;
        } else if (record->store == gles_uniform_store_in_place) {
            // Written into the instance slot of the draw being built.
            gles_uniform_store_in_place(record, context, state, at, element);
            continue;
        } else {
            gles_location_table_store(&table, at, components, element);
        }
        // Reached by plain and bool values. For bools the caller's original words are passed,
        // since the chosen conversion turns them into truth values for the stages.
        if (uniform != nullptr) {
            cpom_uniform_store(state->instance, uniform, conversion, components * 4, element);
        }
    }
}

// ---------------------------------------------------------------------------
// Set and get.

namespace {

// Shape in the upper half and count in the lower, so a shape of 0x21 with a count of 3 gives
// 0x2100000003 and two calls match only if both agree.
uint64_t CommandKey(uint32_t count, uint32_t shape)
{
    return uint64_t(shape) << 32 | count;
}

// Common path of glUniform and glProgramUniform. A call that repeats the last key at its location
// runs the cached routine without validating; any other is validated, which also writes the
// values, and replaces the cached record.
void SetOn(gles_context* context, gles_linked_state* state, int32_t location, uint32_t base_type, int32_t count,
           uint32_t columns, uint32_t rows, const void* values, uint32_t transpose)
{
    // GL ignores location -1, which lookups return for unknown names, so applications may pass it
    // without an error.
    if (location == -1) {
        return;
    }
    if (location < -1) {
        gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_INVALID_UNIFORM_LOCATION);
        return;
    }
    gles_uniform_state* u = Uniforms(state);
    const uint32_t shape = gles_uniform_shape(columns, rows, base_type, transpose);
    gles_store_record record{};
    // Transposed calls and locations past the callback array bypass the cache and are validated
    // each time. Locations are nonnegative here, so the cast is exact.
    if (u == nullptr || transpose != 0 || static_cast<uint32_t>(location) >= u->callback_count) {
        gles_uniform_validate_store(context, state, location, base_type, count, columns, rows, values, transpose,
                                    &record, nullptr);
        return;
    }
    gles_uniform_callback& entry = u->callbacks[location];
    const uint64_t key = CommandKey(static_cast<uint32_t>(count), shape);
    // The routine must be tested as well as the key: a zeroed slot, or one left by a failed call,
    // can match the key without having a routine.
    if (entry.key == key && entry.store.store != nullptr) {
        entry.store.store(&entry.store, context, state, location, values);
        entry.instance_slot = u->draw.instance_counter;
        return;
    }
    entry.key = key;
    entry.store = {};
    gles_capture_record capture{};
    gles_uniform_validate_store(context, state, location, base_type, count, columns, rows, values, transpose,
                                &record, &capture);
    // After a failed validation the routine is null, so repeating the same bad call validates
    // again and raises its error again.
    entry.store = record;
    entry.capture = capture;
    entry.instance_slot = u->draw.instance_counter;
}

}  // namespace

void gles_uniform_set(gles_context* context, const gles_uniform_request* request, GLint location)
{
    gles_program_context_state& programs = context->programs;
    gles_linked_state* state = programs.current.linked;
    if (state == nullptr) {
        // A current program that is not linked is an error in itself; the bound pipeline is
        // considered only when no program is current.
        if (programs.current.program != nullptr) {
            gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_PROGRAM_NOT_LINKED);
            return;
        }
        gles_program_pipeline* pipeline = programs.bound_pipeline;
        // With no current program the values go to the linked state in slot 0 of the bound
        // pipeline.
        state = pipeline != nullptr ? pipeline->slots[0].linked : nullptr;
        if (state == nullptr) {
            gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_NO_CURRENT_PROGRAM);
            return;
        }
    }
    SetOn(context, state, location, request->base_type, request->count, request->columns, request->rows,
          request->values, request->transpose);
}

namespace {

// The program's linked state with a reference, or null after recording
// the name or link error.
gles_linked_state* LinkedOf(gles_context* context, GLuint program)
{
    gles_program_object* p =
        gles_program_with_lock(context, program, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_PROGRAM_NOT_LINKED);
    if (p == nullptr) {
        return nullptr;
    }
    gles_linked_state* state = p->linked;
    // The reference is taken while the program is still locked, so the state stays alive if the
    // program is relinked or deleted after the unlock. Each caller must release it.
    gles_linked_state_retain(state);
    gles_program_unlock(p);
    return state;
}

}  // namespace

void gles_program_uniform_set(gles_context* context, GLuint program, GLint location, uint32_t base_type,
                              GLsizei count, uint32_t columns, uint32_t rows, const void* values, uint32_t transpose)
{
    // Tested before the name lookup, so a negative count reports an invalid value even when the
    // program name is wrong too.
    if (count < 0) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_COUNT_NEGATIVE);
        return;
    }
    gles_linked_state* state = LinkedOf(context, program);
    if (state == nullptr) {
        return;
    }
    SetOn(context, state, location, base_type, count, columns, rows, values, transpose);
    gles_linked_state_release(state);
}

// Returns 1 when the read succeeds and 0 otherwise, without an error for inactive locations. The
// size is the caller's buffer in bytes, or null for the calls that carry none.
int gles_uniform_get(gles_context* context, gles_linked_state* state, int32_t location, const int32_t* size,
                     uint32_t type, void* out)
{
    gles_uniform_state* u = Uniforms(state);
    if (u == nullptr || location < 0 || location >= GLES_UNIFORM_LOCATION_LIMIT ||
        !gles_location_table_valid(&u->locations, location)) {
        gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_INVALID_UNIFORM_LOCATION);
        return 0;
    }
    const gles_location_entry& entry = u->locations.entries[u->locations.map[location]];
    switch (entry.kind) {
    case GLES_LOCATION_INACTIVE:
        return 0;
    case GLES_LOCATION_SAMPLER:
    case GLES_LOCATION_IMAGE:
        // A unit is one 4-byte value, so 3 bytes or fewer cannot hold it.
        if (size != nullptr && *size <= 3) {
            gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_OUTPUT_TOO_SMALL);
            return 0;
        }
        gles_convert_value(out, type, entry.values, 1, kConvInt);
        return 1;
    default:
        break;
    }
    const cpom_type_node* node = entry.node;
    // Kinds with no case below leave the count at 0; the call then converts nothing but still
    // succeeds.
    uint32_t source = 0;
    uint32_t count = 0;
    if (node != nullptr) {
        switch (node->kind) {
        case CPOM_KIND_FLOAT:
            source = kConvFloat;
            count = node->vector_size;
            break;
        case CPOM_KIND_INT:
            source = kConvInt;
            count = node->vector_size;
            break;
        case CPOM_KIND_UINT:
            source = kConvUint;
            count = node->vector_size;
            break;
        case CPOM_KIND_BOOL:
            source = kConvBool;
            count = node->vector_size;
            break;
        case CPOM_KIND_MATRIX:
            source = kConvFloat;
            count = cpom_matrix_columns(node) * static_cast<uint32_t>(node->rows);
            break;
        default:
            break;
        }
    }
    const void* values = gles_location_table_values(&u->locations, location);
    if (values == nullptr) {
        return 0;
    }
    // The size is checked against the result type, not the stored one: 4 components read as floats
    // need 16 bytes. The product is taken in 64 bits.
    if (size != nullptr && static_cast<uint64_t>(*size) < uint64_t(count) * gles_value_type_size(type)) {
        gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_OUTPUT_TOO_SMALL);
        return 0;
    }
    if (count != 0) {
        gles_convert_value(out, type, values, count, source);
    }
    return 1;
}

namespace {

void GetBody(gles_context* context, GLuint program, GLint location, const GLsizei* size, uint32_t type, void* params)
{
    // Refuses zero and negative sizes before the program is looked up; a negative size would
    // otherwise become a huge one in the unsigned comparison of gles_uniform_get.
    if (size != nullptr && *size < 1) {
        gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_OUTPUT_TOO_SMALL);
        return;
    }
    if (params == nullptr) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_OUTPUT_NULL);
        return;
    }
    gles_linked_state* state = LinkedOf(context, program);
    if (state == nullptr) {
        return;
    }
    gles_uniform_get(context, state, location, size, type, params);
    gles_linked_state_release(state);
}

}  // namespace

// Carries no buffer size, so the caller must provide room for the whole uniform, as with the other
// two unsized getters below.
void gles_get_uniformfv(gles_context* context, GLuint program, GLint location, GLfloat* params)
{
    GetBody(context, program, location, nullptr, kConvFloat, params);
}

void gles_get_uniformiv(gles_context* context, GLuint program, GLint location, GLint* params)
{
    GetBody(context, program, location, nullptr, kConvInt, params);
}

void gles_get_uniformuiv(gles_context* context, GLuint program, GLint location, GLuint* params)
{
    GetBody(context, program, location, nullptr, kConvUint, params);
}

// The sized getters pass their buffer size by address; that non-null pointer is what turns the
// size checks on.
void gles_getn_uniformfv(gles_context* context, GLuint program, GLint location, GLsizei bufSize, GLfloat* params)
{
    GetBody(context, program, location, &bufSize, kConvFloat, params);
}

void gles_getn_uniformiv(gles_context* context, GLuint program, GLint location, GLsizei bufSize, GLint* params)
{
    GetBody(context, program, location, &bufSize, kConvInt, params);
}

void gles_getn_uniformuiv(gles_context* context, GLuint program, GLint location, GLsizei bufSize, GLuint* params)
{
    GetBody(context, program, location, &bufSize, kConvUint, params);
}

// The compiler keeps nothing a release would free.
void gles_release_shader_compiler(gles_context* /*context*/) {}

// ---------------------------------------------------------------------------
// Link-time set-up.

int gles_shader_set_is_drawable(const void* const shaders[6])
{
    // Mask bits by cpom stage: vertex 1, fragment 5, tessellation control
    // 2, tessellation evaluation 3, geometry 4, compute 0.
    static const uint32_t kBits[6] = {1u << 1, 1u << 5, 1u << 2, 1u << 3, 1u << 4, 1u << 0};
    uint32_t mask = 0;
    for (uint32_t i = 0; i < 6; ++i) {
        mask |= shaders[i] != nullptr ? kBits[i] : 0;
    }
    // Accepted are compute alone (1), or vertex with optional geometry (16), both tessellation
    // stages together (4 + 8) and fragment (32). For example, 46 is vertex, both tessellation
    // stages and fragment. Compute mixed with others, a lone tessellation stage, or any set
    // lacking vertex is refused.
    switch (mask) {
    case 1:
    case 2:
    case 14:
    case 18:
    case 30:
    case 34:
    case 46:
    case 50:
    case 62:
        return 1;
    default:
        return 0;
    }
}

int gles_shader_types_are_drawable(cpom_shader* const* by_type)
{
    // Reorders the shaders from cpom_shader_type indexing to the order that the bit table above
    // expects.
    const void* const set[6] = {by_type[CPOM_SHADER_VERTEX],    by_type[CPOM_SHADER_FRAGMENT],
                                by_type[CPOM_SHADER_TESS_CONTROL], by_type[CPOM_SHADER_TESS_EVAL],
                                by_type[CPOM_SHADER_GEOMETRY],  by_type[CPOM_SHADER_COMPUTE]};
    return gles_shader_set_is_drawable(set);
}

int gles_linked_state_create_pipeline(gles_context* context, cpom_program_instance* instance,
                                      gles_linked_state* state)
{
    // Created before the old pipeline is released, so if creation fails the state keeps the one it
    // had.
    cpom_pipeline* pipeline = cpom_pipeline_create(context->driver_context);
    if (pipeline == nullptr) {
        gles_report_cpu_oom(context);
        return GLES_STATUS_FAILED;
    }
    // The instance must be attached before the stages are linked. A link failure leaves the new
    // pipeline in the state, which owns it from here on.
    cpom_pipeline_attach_program(pipeline, instance);
    cpom_pipeline_release(state->pipeline);
    state->pipeline = pipeline;
    if (cpom_pipeline_link_stages(pipeline) != GLES_STATUS_OK) {
        gles_report_cpu_oom(context);
        return GLES_STATUS_FAILED;
    }
    return 0;
}

void gles_linked_state_set_block_binding(gles_linked_state* state, uint32_t block, uint32_t binding)
{
    if (block >= state->block_count) {
        return;
    }
    // The state's own array is updated first and the instance after it, so the binding is
    // remembered even when the symbol table has no record for the block.
    state->block_bindings[block] = binding;
    const cpom_symbol_table* symbols = Symbols(state->instance);
    if (symbols != nullptr && block < symbols->uniform_blocks.record_count) {
        cpom_uniform_store_block_binding(state->instance, &symbols->uniform_blocks.records[block],
                                         static_cast<int32_t>(binding));
    }
}

// Builds the uniform state in steps chained through rc: the first failure skips the later building
// steps, and the caller gets one failure code whichever step it was.
int gles_linked_state_setup_uniforms(gles_context* context, gles_linked_state* state)
{
    auto* u = static_cast<gles_uniform_state*>(calloc(1, sizeof(gles_uniform_state)));
    if (u == nullptr) {
        gles_report_cpu_oom(context);
        return GLES_STATUS_FAILED;
    }
    // Attached before it is filled because the steps below reach it through the state, and so that
    // gles_linked_state_free_uniforms can release a partly built one.
    state->uniforms = u;
    const cpom_symbol_table* symbols = Symbols(state->instance);
    int rc = gles_sampler_entries_build(state);
    // The stages' block tables start from the bindings the shaders give.
    for (uint32_t block = 0; rc == 0 && symbols != nullptr && block < state->block_count; ++block) {
        int32_t binding = 0;
        if (cpom_resources_element_binding(&symbols->uniform_blocks, block, &binding) != 0 && binding >= 0) {
            gles_linked_state_set_block_binding(state, block, static_cast<uint32_t>(binding));
        }
    }
    if (rc == 0) {
        rc = gles_location_table_build(&u->locations, context, state->instance);
    }
    if (rc == 0 && symbols != nullptr) {
        // Slots are indexed by location although they are counted by records. Explicit locations
        // can exceed the count; SetOn then works without a cached routine.
        u->callback_count = symbols->uniforms.record_count + symbols->samplers.record_count;
        if (u->callback_count != 0) {
            u->callbacks = static_cast<gles_uniform_callback*>(calloc(u->callback_count, sizeof(gles_uniform_callback)));
            rc = u->callbacks == nullptr ? GLES_STATUS_NO_MEMORY : 0;
        }
    }
    if (rc == 0) {
        rc = gles_builtin_indices_init(context, state->linked, state);
    }
    // Point size applies only to programs that draw, so compute programs skip it. The built-in
    // indices have been initialised just before.
    if (rc == 0 && state->linked != nullptr && (state->linked->stage_mask & (1u << CPOM_STAGE_COMPUTE)) == 0) {
        gles_builtin_set_point_size_params(state->linked, state);
    }
    if (rc == 0) {
        rc = gles_builtin_state_plan(context, symbols, state);
    }
    if (rc == 0 && symbols != nullptr) {
        state->uniform_record_total = symbols->samplers.record_count + symbols->uniforms.record_count;
    }
    if (rc == 0 && state->linked != nullptr && (state->linked->stage_mask & (1u << CPOM_STAGE_VERTEX)) != 0) {
        state->vertex_attribute_word = state->linked->active_attributes;
    }
    // Draws of this program are coalesced only when every value change
    // between them can be carried into the instance slots.
    u->draw.coalescing_allowed = state->coalescable != 0 && gles_uniform_state_capturable(u) != 0 ? 1 : 0;
    if (rc != 0) {
        gles_report_cpu_oom(context);
        return GLES_STATUS_FAILED;
    }
    return 0;
}

void gles_linked_state_free_uniforms(gles_linked_state* state)
{
    gles_uniform_state* u = state->uniforms;
    // Allows the call on a state whose set-up never ran or was already undone, since the pointer
    // is cleared at the end.
    if (u == nullptr) {
        return;
    }
    // Also frees the CPU copies that cached store records point to, so no cached routine may run
    // after this; the callbacks go with it just below.
    gles_location_table_free(&u->locations);
    gles_builtin_indices_free(&u->builtins);
    free(u->callbacks);
    free(u->samplers);
    free(u->usage);
    free(u->pairs);
    free(u);
    state->uniforms = nullptr;
}
