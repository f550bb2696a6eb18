// The link driver: reads every compiled stage binary, merges the stages'
// symbol lists into program lists, runs the program-structure checks and
// fills the linked program; with the symbol iterator and the list sorts
// the later link steps share.
#ifndef GLES_CPOM_CPOM_LINK_H
#define GLES_CPOM_CPOM_LINK_H

#include <stdint.h>

#include "gles/cpom/cpom_program.h"
#include "gles/cpom/link/cpom_stage_check.h"
#include "gles/cpom/symbols/cpom_types.h"

struct cctx_context;
struct cpom_info_log;

// Slot lists of one stage slot.
enum cpom_slot_list : uint32_t {
    CPOM_SLOT_UNIFORMS = 0,
    CPOM_SLOT_IMAGES = 1,
    CPOM_SLOT_SAMPLERS = 2,
    CPOM_SLOT_PURE_SAMPLERS = 3,
    CPOM_SLOT_STORAGE = 4,
    CPOM_SLOT_INPUTS = 5,
    CPOM_SLOT_UNUSED6 = 6,
    CPOM_SLOT_STAGE_OUTPUTS = 7,
    CPOM_SLOT_OUTPUTS = 8,
    CPOM_SLOT_LISTS = 9,
};

// Symbol list kinds.
enum cpom_list_kind : uint32_t {
    CPOM_KIND_DEFAULT_UNIFORMS = 0,
    CPOM_KIND_UNIFORM_BLOCKS = 1,
    CPOM_KIND_ATOMIC_COUNTERS = 2,
    CPOM_KIND_EXTRA_UNIFORMS = 3,
    CPOM_KIND_IMAGES = 4,
    CPOM_KIND_SAMPLERS = 5,
    CPOM_KIND_PURE_SAMPLERS = 6,
    CPOM_KIND_STORAGE_BLOCKS = 7,
    CPOM_KIND_PAIR = 8,
    CPOM_KIND_INPUTS = 9,
    CPOM_KIND_STAGE_OUTPUTS = 11,
    CPOM_KIND_OUTPUTS = 12,
};

constexpr uint32_t CPOM_VARIANT_FLAG_COUNT = CPOM_VARIANT_INDEXES;
// The variant flag of each variant index.
extern const uint32_t CPOM_VARIANT_FLAGS[CPOM_VARIANT_FLAG_COUNT];
// The variant indexes the link names: the executable that feeds the
// rasteriser, the binning pass's, and the one writing its outputs to
// memory for the stages after it.
enum : uint32_t {
    CPOM_VARIANT_INDEX_RENDERING = 0,
    CPOM_VARIANT_INDEX_BINNING = 1,
    CPOM_VARIANT_INDEX_MEMORY = 4,
};

// One hardware register a variant reads an input from.
struct cpom_range_record {
    uint32_t reg;  // the sort key
    uint32_t component_count;
    uint32_t component_offset;
    uint32_t location;
    uint32_t format;
    uint32_t kind;
    const char* name;
    uint32_t list_index;
    uint32_t type_code;
};

struct cpom_range_map {
    cpom_range_record* records;
    uint32_t count;
};

// A slot list: the entries and, for input lists, a range map per variant
// index.
struct cpom_slot_symbols {
    cpom_symbol_list list;
    cpom_range_map maps[CPOM_VARIANT_INDEXES];
};

struct cpom_code_table {
    void* entries;
    uint64_t count;
};

struct cpom_link_work {
    cpom_link_check check;  // version words, stage chunks, language, stage mask
    cpom_code_table code_tables[CPOM_STAGE_SLOT_COUNT];
    cpom_slot_symbols slots[CPOM_STAGE_SLOT_COUNT][CPOM_SLOT_LISTS];
    // Program lists by kind 0..7, then 9, 11 and 12.
    cpom_symbol_list program_lists[8];
    cpom_symbol_list pairs[CPOM_PAIR_LISTS];
    uint64_t pair_count;
    cpom_slot_symbols inputs;  // kind 9, with its range maps
    cpom_symbol_list stage_outputs;  // kind 11
    cpom_symbol_list outputs;        // kind 12
    void* arena_block;
    uint16_t stage_mask;
    uint16_t aux_mask;
    uint32_t* aux_params;
};

// The program list of a kind (kinds 0..7, 9, 11, 12), or null.
cpom_symbol_list* cpom_link_program_list(cpom_link_work* work, uint32_t kind);

struct cpom_symbol_iter {
    cpom_symbol_list* current;
    cpom_symbol_list* target;
    cpom_link_work* work;
    int (*filter)(const cpom_type_node* node);
    uint32_t kind;
    uint16_t mask;
    int32_t slot;
};

void cpom_symbol_iter_init(cpom_symbol_iter* iter, cpom_link_work* work, uint32_t kind, uint16_t mask);
void cpom_symbol_iter_rewind(cpom_symbol_iter* iter);
int cpom_symbol_iter_valid(const cpom_symbol_iter* iter);
cpom_symbol_list* cpom_symbol_iter_next(cpom_symbol_iter* iter, int32_t* slot);
cpom_symbol_list* cpom_symbol_iter_target(const cpom_symbol_iter* iter);
int cpom_symbol_iter_accepts(const cpom_symbol_iter* iter, const cpom_symbol_entry* entry);

// The filters of kinds 0 to 4.
int cpom_type_is_plain(const cpom_type_node* node);
int cpom_type_is_atomic_counter(const cpom_type_node* node);
int cpom_type_is_image(const cpom_type_node* node);

int cpom_symbols_sort_by_location(cctx_context* context, cpom_symbol_list* list, uint32_t flag);
int cpom_symbols_sort_active_first(cctx_context* context, cpom_symbol_list* list);
int64_t cpom_symbol_list_find_match(const cpom_symbol_list* list, const cpom_type_node* node, uint32_t mode);
int64_t cpom_symbol_list_find_list_index(const cpom_symbol_list* list, uint32_t value);
int cpom_link_copy_list(cctx_context* context, const cpom_symbol_list* list, cpom_linked_list* out);

// Numbers the blocks of a sorted block list: every node of a block entry's
// tree takes the running number, the block node its active member count.
void cpom_link_number_blocks(cpom_symbol_list* list, uint32_t resource_kind);

// Merges the slot lists of the kind over the mask into the kind's program
// list (the merge of the program-list Part); 0 or 2.
int cpom_program_list_merge(cctx_context* context, cpom_link_work* work, uint32_t kind, uint16_t mask);

int cpom_link_executables(cctx_context* context, cpom_linked_program* linked, uint16_t stage_mask,
                          const cpom_stage_binary* binaries, uint32_t stage_limit, const cmpbe_strdict* bindings,
                          const cpom_xfb_varyings* varyings, const uint32_t* link_params, cpom_info_log* log);

// Copies each auxiliary stage's input and output slot lists into the
// linked program; every copied node and its members take their offset
// word as that auxiliary stage's stage word.  0 or 2.
int cpom_link_copy_aux_lists(cpom_link_work* work, cpom_linked_program* linked);

// The record whose buffer size list an executable slot's storage is laid
// out by: a stage's own chunk; auxiliary slot 6 the geometry chunk's
// binning pass, else the vertex stage; slot 7 the geometry chunk's
// rendering pass, else the evaluation stage's auxiliary record; slots 8
// and 9 the geometry chunk's last two records while the linked program has
// no geometry extra record.  Null for a slot the link does not hold.
const cmpbe_chunk_CMMN* cpom_link_buffer_size_source(const cpom_link_work* work, const cpom_linked_program* linked,
                                                     cpom_stage_slot slot);
// Gives every executable of the link whose source lists buffer sizes those
// sizes, each rounded up to 16 bytes, with its uniform-block count; 0 or 2.
int cpom_link_store_buffer_sizes(const cpom_link_work* work, cpom_linked_program* linked);

// Stores a variant's range records in the linked program's input register
// table of that index (16 places): 3 when they do not fit.
int cpom_linked_store_variant_counts(cpom_linked_program* linked, uint32_t variant_index,
                                     const cpom_range_record* records,
                                     uint32_t count, cpom_info_log* log);

#endif
