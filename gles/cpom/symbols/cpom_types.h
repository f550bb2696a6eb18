// The driver's symbol type trees (one cpom_type_node per symbol and per
// level of its type) and the read-only questions link checks, symbol
// tables, uniform storage and program queries ask of them.
#ifndef GLES_CPOM_CPOM_TYPES_H
#define GLES_CPOM_CPOM_TYPES_H

#include <stdint.h>

#include "gles/cpom/cpom_shader.h"
#include "platform/compiler/cmpbe_api.h"

// Node kinds.
enum cpom_type_kind : uint32_t {
    CPOM_KIND_FLOAT = 1,
    CPOM_KIND_INT = 2,
    CPOM_KIND_UINT = 3,
    CPOM_KIND_BOOL = 4,
    CPOM_KIND_SAMPLER = 5,
    CPOM_KIND_STRUCT = 6,
    CPOM_KIND_MATRIX = 7,
    CPOM_KIND_ARRAY = 8,
    CPOM_KIND_COUNTER = 9,
    CPOM_KIND_BLOCK = 10,
};

constexpr uint32_t CPOM_NAME_COMPARE_LIMIT = 1024;
// Type codes the queries test.
constexpr uint32_t CPOM_TYPE_CODE_POSITION = CMPBE_SEMANTICS_POSITION;
constexpr uint32_t CPOM_TYPE_CODE_POSITION_ALT = CMPBE_SEMANTICS_POSITION_ALT;

// A per-patch value beside the tessellation levels (63, 212).
bool cpom_type_code_is_patch(uint32_t code);
// A built-in that takes no output registers of its own: the per-patch
// values, the tessellation levels and both point sizes.
bool cpom_type_code_is_unbudgeted(uint32_t code);

// What the compiler's usage record says of a symbol beyond its ranges,
// as the program instance's sampler attribute records take it: whether
// the attributes are given, four attribute bytes, and a word whose low
// byte is a fifth.
struct cpom_usage_record {
    uint8_t present;
    uint8_t bytes[4];
    uint8_t reserved[3];
    uint32_t word;
};
static_assert(sizeof(cpom_usage_record) == 12);

// A sampler's plane record: the words the compiler gives, then its kind
// (1 a fixed level, the first word; 2 a level read from the uniform
// relocation the second word names).
constexpr uint32_t CPOM_SAMPLER_PLANE_WORDS = 4;
constexpr uint32_t CPOM_SAMPLER_PLANE_BYTES = CPOM_SAMPLER_PLANE_WORDS * 4;

struct cpom_type_node {
    int32_t stage_words[CPOM_STAGE_SLOT_COUNT];
    union {
        cpom_type_node* element;  // array
        uint32_t member_count;    // structure, block
        uint32_t data_type;       // basic: log2 of a component's bytes; matrix: element class
    };
    uint32_t vector_size;  // basic; matrix: columns
    union {
        cpom_type_node* members;  // structure, block
        int32_t unsigned_class;   // basic
        int32_t rows;             // matrix
        int32_t array_size;       // array
    };
    uint32_t qualifier;       // basic; matrix: row stride; array: element count
    uint32_t element_size;    // array: element stride; matrix: log2 of a component's bytes
    union {
        uint32_t unsigned_element;  // matrix
        uint32_t block_word;        // block: its second word, the data size
    };
    uint32_t row_major;         // matrix; block: has its extra record
    uint32_t matrix_qualifier;  // matrix; block: layout class word
    int32_t offset_word;        // bits 28-31 storage block, 0-27 byte offset; -1 none
    uint32_t kind;
    uint32_t sampler_type;
    void* sampler_planes;
    uint32_t sampler_word;
    uint32_t type_code;
    const char* type_name;
    const char* name;
    uint32_t invariant;
    int32_t location;
    uint32_t precision;
    int32_t slots;
    int32_t index;
    int32_t slot_total;
    int32_t size;
    uint16_t active_stages;
    uint16_t stored_stages;
    uint16_t precision_stages;
    uint16_t present_stages;
    int32_t binding;
    uint32_t list_index;
    uint8_t unsized;
    uint8_t flag3;
    uint8_t flag4;
    uint8_t component_class;
    void* extra_list;
    const cpom_usage_record* usage_info;
    void* ranges;
    uint32_t range_count;
    const char* alias_name;
    uint8_t xfb_captured;
    uint32_t range_flag;
};

// Matrix field names over the shared slots.
inline uint32_t cpom_matrix_columns(const cpom_type_node* n)
{
    return n->vector_size;
}
inline uint32_t cpom_matrix_row_stride(const cpom_type_node* n)
{
    return n->qualifier;
}

// A list of symbol pointers: {count, active count, nodes}.
struct cpom_symbol_ptrs {
    uint32_t count;
    uint32_t active_count;
    cpom_type_node** nodes;
};

// One entry of a stage's symbol list.
struct cpom_symbol_entry {
    cpom_type_node* node;
    uint16_t placement[2];
    uint32_t reserved;
};

struct cpom_symbol_list {
    cpom_symbol_entry* entries;
    uint64_t count;
    uint64_t next;
};

// The one allocation all nodes, names and side records of a link come
// from: a measuring pass adds up the sizes, a build pass takes them.
struct cpom_build_arena {
    uint32_t pass;  // 0 measuring, 1 building
    uint8_t* base;
    uint8_t* cursor;
    uint8_t* end;
    uint32_t size;
    cpom_stage_slot stage;  // whose stage bits and stage words the builders set
    uint8_t flags;
};

void cpom_build_arena_init(cpom_build_arena* arena);
// 0 (the block through out, freed by the caller with cpom_free, or none
// when nothing was measured), or 2 when it cannot be allocated.
int cpom_build_arena_allocate(cpom_build_arena* arena, void** out);
// n bytes rounded up to 4, or null when they do not fit.
void* cpom_build_arena_take(cpom_build_arena* arena, uint32_t n);
void cpom_build_arena_count(cpom_build_arena* arena, uint32_t n);

// A row of a stage's name table: a name and its second name.
struct cpom_name_alias {
    const char* name;
    const char* alias;
    uint32_t alias_length;
};

// Gives the symbol named by each row (built-ins skipped) a copy of the
// row's second name, from the arena; the walk ends at the first row whose
// name is not in the list.  0, or 2 when the arena is exhausted.
int cpom_symbols_copy_builtin_aliases(const cpom_name_alias* rows, uint32_t row_count, cpom_symbol_list* list,
                                      void* unused, cpom_build_arena* arena);

// Queries on one tree.
const cpom_type_node* cpom_type_base(const cpom_type_node* node);
const cpom_type_node* cpom_type_base_and_count(const cpom_type_node* node, uint32_t* count);
const cpom_type_node* cpom_type_innermost_array(const cpom_type_node* node);
int cpom_type_is_block(const cpom_type_node* node);
int cpom_type_is_counter_array(const cpom_type_node* node);
int cpom_type_has_extra_list(const cpom_type_node* node);
uint32_t cpom_type_code_of(const cpom_type_node* node);
void cpom_type_info_get_dims(const cpom_type_node* node, uint32_t* vector_size, int32_t* array_size);
uint32_t cpom_type_base_qualifier(const cpom_type_node* node);
int cpom_type_is_active_plain(const cpom_type_node* node);
uint32_t cpom_type_leaf_count(const cpom_type_node* node);
uint32_t cpom_type_byte_size(const cpom_type_node* node);
uint32_t cpom_type_component_count(const cpom_type_node* node);
uint32_t cpom_type_location_count(const cpom_type_node* node);
uint32_t cpom_type_packed_size(const cpom_type_node* node);
uint32_t cpom_type_trailing_array_stride(const cpom_type_node* node);
const cpom_type_node* cpom_type_position_member(const cpom_type_node* node);
const char* cpom_type_class_name(uint32_t kind);

// The attribute data-type code of the element at the byte offset with the
// component count: float 64/72/80/88, signed 63/71/79/87, unsigned
// 62/70/78/86; 0 for anything else.
uint32_t cpom_attribute_data_type(const cpom_type_node* node, uint32_t byte_offset, uint32_t components);
// The uniform element format code of a basic value or square matrix.
uint32_t cpom_uniform_element_format(const cpom_type_node* node);
// The set bits of a 6-bit stage mask as 3-bit values, lowest first, ending
// in 6.
uint32_t cpom_stage_list_of_mask(uint32_t mask);

// Transformations a link runs before it publishes the trees.
// A cleared built-in node: for type code 68 a 16-bit float scalar of the
// fragment stage, for any other code a kind-0 node of stage 0.
void cpom_type_node_init_builtin(uint32_t type_code, cpom_type_node* node);
// ORs each level's four stage masks into the levels and members below it.
void cpom_type_spread_stage_masks(cpom_type_node* node);
// Gives every level and member below the node the node's type code.
void cpom_type_spread_type_code(cpom_type_node* node);
void cpom_type_set_slot_total(cpom_type_node* node, int32_t value);
// Copies the other tree's layout (precision, sizes, matrix layout, element
// strides, float component sizes) node by node.
void cpom_type_adopt_layout(cpom_type_node* node, const cpom_type_node* other);
// Stage word [slot] = offset word; a per-vertex block does the same for
// every member.
void cpom_type_copy_offset_to_stage(cpom_type_node* node, cpom_stage_slot slot);
void cpom_type_merge_stage_words(cpom_type_node* node, const cpom_type_node* other);
// Merges another stage's view of the same symbol into this one; relaxed
// lets an unstored view adopt the stored view's layout.
void cpom_type_merge_symbol(cpom_type_node* node, const cpom_type_node* other, int relaxed);

// Lookups.
int32_t cpom_symbol_ptrs_find_name(const cpom_symbol_ptrs* list, const char* name);
const cpom_type_node* cpom_symbol_ptrs_find_index(const cpom_symbol_ptrs* list, uint32_t list_index);
int32_t cpom_symbol_list_find_name(const cpom_symbol_list* list, const char* name);

// Slot and element counts come from stage binaries that applications hand
// back (program binaries, blob-cache records) and from declarations: no
// record list of a linked program is made longer than this, whatever a
// binary claims.
constexpr uint64_t CPOM_MAX_RECORD_SLOTS = 65536;
// A slot count past a node's word keeps the largest there is, which every
// bound then refuses.
int32_t cpom_slots_saturated(int64_t slots);
// What a node takes at most of a record list, counted without wrapping:
// the larger of its slots and its value elements (an array of empty
// elements still counts each, since the element walks visit each).
uint64_t cpom_type_record_extent(const cpom_type_node* node);

// Small queries shared by the link steps.
int cpom_names_equal(const char* a, const char* b);
uint32_t cpom_slots_for_components(uint32_t components, uint64_t half_flag);
uint32_t cpom_precision_class(uint32_t qualifier);
int cpom_type_has_qualifier_class4(const cpom_type_node* node);
// A fragment input that makes the stage shade per sample: built-in 35 or
// 56, or a leaf of qualifier class 4.
int cpom_type_is_per_sample_input(const cpom_type_node* node);
void cpom_type_component_total(const cpom_type_node* node, uint32_t* total);
uint32_t cpom_type_class_components(const cpom_type_node* node, uint32_t precision_class);
uint32_t cpom_vertex_variant_flags(const cmpbe_chunk_DBS2* root, uint32_t variant, int second_kind);
void cpom_hex_encode(const uint8_t* bytes, uint32_t length, char* text);

// Per-leaf component counts (one per column slot of a matrix) written from
// values[*leaves] on, never past capacity; *leaves counts every leaf and
// *total the stored components (an unstored node resets it to 0).
void cpom_type_leaf_components(const cpom_type_node* node, uint32_t* values, uint32_t capacity, uint32_t* leaves,
                               uint32_t* total);
// Point size or clip built-in, or a per-vertex block holding one stored in
// the stage.
int cpom_type_is_code65_or_71(const cpom_type_node* node, cpom_stage stage);
int cpom_symbol_record_has_code65(const cmpbe_chunk_SYMB* symbol);
int cpom_symbols_have_code64(const cpom_symbol_ptrs* list);
// The exports of the vertex binary a later stage or the rasteriser reads,
// or null.
const cmpbe_chunk_ESYM* cpom_vertex_output_items(const cmpbe_chunk_DBS2* root);

struct cpom_symbol_table;
// Default-block uniform lookups: the record index through index (-1 when
// none).
int cpom_symbols_has_active(const cpom_symbol_table* table, int32_t* index, const char* name);
int cpom_symbols_active_in_stage(const cpom_symbol_table* table, int32_t* index, const char* name,
                                 cpom_stage_slot slot);
// Where the stage's code reads default-block uniform `index` in its
// uniform area: 0 with the byte offset through binding, or
// CPOM_SYMBOL_NOT_BOUND when the stage does not use it or the variant in
// `holder` copies no bytes of it there.
struct cpom_variant_entry;
inline constexpr int CPOM_SYMBOL_NOT_BOUND = 3;
int cpom_symbols_stage_binding(const cpom_symbol_table* table, const cpom_variant_entry* holder, int32_t index,
                               uint32_t* binding, cpom_stage_slot slot);

#endif
