#include "gles/cpom/cpom_gather.h"

#include <string.h>

#include "gles/base/cctx_context.h"
#include "gles/cpom/cpom_info_log.h"
#include "gles/cpom/cpom_link.h"
#include "gles/cpom/cpom_module.h"
#include "umd/utils/secure/securec.h"

namespace {

// Flag word of a GLES symbol record.
enum : uint32_t {
    SYMBOL_INVARIANT = 0x01,
    SYMBOL_LOCATION = 0x02,
    SYMBOL_ACTIVE = 0x04,
    SYMBOL_FLAG3 = 0x08,
    SYMBOL_FLAG4 = 0x10,
    SYMBOL_PRECISION = 0x20,
    SYMBOL_CODE_ZERO_FORM = 0x40,
    SYMBOL_INACTIVE = 0x80,
};

constexpr uint32_t BLOCK_SIZE_UNKNOWN = 0x10000000;
constexpr uint32_t TYPE_CODE_FLAG3_FORM = 214;
constexpr uint32_t TYPE_CODE_ZERO_FORM = 212;
constexpr uint32_t TYPE_CODE_UNSIZED = 213;
constexpr uint32_t TYPE_CODE_FRAG_DEPTH = 68;
constexpr uint32_t COMPONENT_CLASS_A = 121;
constexpr uint32_t COMPONENT_CLASS_B = 122;
constexpr uint32_t FRAGMENT_WRITES_DEPTH = 0x8;
constexpr uint32_t COMPONENT_SHIFT_32 = 2;
constexpr uint32_t MATRIX_COLUMN_STRIDE = 16;
const char FRAG_DEPTH[] = "gl_FragDepth";

// Type codes that make a symbol active when its precision bit is set.
constexpr uint32_t PRECISION_ACTIVE_CODES[] = {0x20, 0x22, 0x2A, 0x2E, 0x32, 0x35, 0x4F, 0x50, 0x51};

// Names are rounded to 8 bytes (not just 4) so that every node after
// them stays aligned for its pointers.
uint32_t round_name(uint32_t n)
{
    return (n + 7) & ~7u;
}

bool measuring(const cpom_build_arena* arena)
{
    return arena->pass == 0;
}

cpom_type_node* take_node(cpom_build_arena* arena)
{
    auto* node = static_cast<cpom_type_node*>(cpom_build_arena_take(arena, sizeof(cpom_type_node)));
    if (node != nullptr) {
        memset(node, 0, sizeof(*node));
        for (int32_t& word : node->stage_words) {
            word = -1;
        }
        node->index = -1;
        node->offset_word = -1;
        node->location = -1;
        node->binding = -1;
    }
    return node;
}

// A copy of a name in the arena; counted in the measuring pass.
int copy_name(cpom_build_arena* arena, const char* name, uint32_t length, const char** out)
{
    const uint32_t n = round_name(length + 1);
    if (measuring(arena)) {
        cpom_build_arena_count(arena, n);
        return CPOM_OK;
    }
    auto* text = static_cast<char*>(cpom_build_arena_take(arena, n));
    if (text == nullptr) {
        return CPOM_OUT_OF_MEMORY;
    }
    if (length != 0 && memcpy_s(text, n, name, length) != 0) {
        cpom_log_copy_failure();
        return CPOM_COPY_FAILED;
    }
    text[length] = '\0';
    *out = text;
    return CPOM_OK;
}

bool sampler_takes_two_slots(uint32_t type)
{
    type &= ~CMPBE_BASE_KIND_COMBINED;
    return (type >= 63 && type <= 68) || type == 71 || type == 74;
}

int build_members(cpom_build_arena* arena, cpom_type_node* parent, const cmpbe_chunk_member* members, uint32_t count,
                  bool block, int active, int precision, int flag3, cpom_info_log* log)
{
    if (measuring(arena)) {
        cpom_build_arena_count(arena, count * static_cast<uint32_t>(sizeof(cpom_type_node)));
    } else {
        parent->member_count = count;
        parent->members =
            static_cast<cpom_type_node*>(cpom_build_arena_take(arena, count * static_cast<uint32_t>(sizeof(cpom_type_node))));
        if (count != 0 && parent->members == nullptr) {
            return CPOM_OUT_OF_MEMORY;
        }
    }
    for (uint32_t i = 0; i < count; ++i) {
        const cmpbe_chunk_member& record = members[i];
        cpom_type_node* built = nullptr;
        const int member_active = block ? active : (parent->active_stages & (1u << arena->stage)) != 0;
        const int stored = block ? ((record.active & SYMBOL_ACTIVE) != 0) : (parent->stored_stages & (1u << arena->stage)) != 0;
        int rc = cpom_type_node_build(arena, &built, &record.type, member_active, stored, precision, flag3, log);
        if (rc == CPOM_OK) {
            rc = copy_name(arena, record.name, record.name_length, measuring(arena) ? nullptr : &built->name);
        }
        if (rc != CPOM_OK) {
            return rc;
        }
        if (measuring(arena)) {
            continue;
        }
        cpom_type_node& member = parent->members[i];
        member = *built;
        member.offset_word = static_cast<int32_t>(record.offset);
        member.type_code = record.semantics;
        if (block) {
            member.location = (record.active & SYMBOL_LOCATION) != 0 && record.semantics == 0
                                  ? static_cast<int32_t>(record.io_location)
                                  : -1;
            if ((arena->flags & CPOM_BUILD_SUM_BLOCK_SLOTS) != 0) {
                parent->slots += member.slots;
            }
        } else {
            member.active_stages = parent->active_stages;
            member.stored_stages = parent->stored_stages;
            member.precision_stages = parent->precision_stages;
            member.present_stages = parent->present_stages;
            member.flag3 = parent->flag3;
            parent->slots += member.slots;
        }
    }
    return CPOM_OK;
}

bool is_block_or_block_array(const cmpbe_chunk_type* type)
{
    while (type != nullptr && type->array != nullptr) {
        type = type->array->element;
    }
    return type != nullptr && type->interface_members != nullptr;
}

}  // namespace

int cpom_type_node_build(cpom_build_arena* arena, cpom_type_node** out, const cmpbe_chunk_type* type, int active,
                         int stored, int precision, int flag3, cpom_info_log* log)
{
    if (type == nullptr) {
        return CPOM_FAILED;
    }
    cpom_type_node scratch = {};
    cpom_type_node* node = &scratch;
    if (measuring(arena)) {
        cpom_build_arena_count(arena, sizeof(cpom_type_node));
    } else {
        node = take_node(arena);
        if (node == nullptr) {
            return CPOM_OUT_OF_MEMORY;
        }
    }
    const uint16_t bit = static_cast<uint16_t>(1u << arena->stage);
    node->present_stages = bit;
    node->active_stages = active != 0 ? bit : 0;
    node->stored_stages = stored != 0 ? bit : 0;
    node->precision_stages = precision != 0 ? bit : 0;
    node->flag3 = static_cast<uint8_t>(flag3 != 0 ? 1 : 0);
    int rc = CPOM_OK;
    if (type->array != nullptr) {
        node->kind = CPOM_KIND_ARRAY;
        node->array_size = static_cast<int32_t>(type->array->length);
        node->qualifier = type->array->length;
        cpom_type_node* element = nullptr;
        rc = cpom_type_node_build(arena, &element, type->array->element, active, stored, precision, flag3, log);
        if (rc == CPOM_OK && !measuring(arena)) {
            node->element = element;
            node->size = static_cast<int32_t>(type->array->length) * element->size;
            node->element_size = static_cast<uint32_t>(element->size);
            node->slots = static_cast<int32_t>(type->array->length) * element->slots;
            node->active_stages = static_cast<uint16_t>(node->active_stages | (element->active_stages & bit));
        }
    } else if (type->interface_members != nullptr) {
        node->kind = CPOM_KIND_BLOCK;
        node->size = static_cast<int32_t>(BLOCK_SIZE_UNKNOWN);
        const bool layout_not_one = (type->scalar != nullptr ? (type->scalar->aux_qualifier & 3) : 0) != 1;
        int block_active = active;
        if ((arena->flags & CPOM_BUILD_ACTIVE_BLOCKS) != 0 && (arena->flags & CPOM_BUILD_DRIVER_SYMBOL) == 0 &&
            layout_not_one) {
            block_active = 1;
            node->active_stages = bit;
        }
        node->matrix_qualifier = type->scalar != nullptr ? type->scalar->aux_qualifier : 0;
        rc = build_members(arena, node, type->interface_members->members, type->interface_members->member_count, true,
                           block_active, precision, flag3, log);
    } else if (type->members != nullptr) {
        node->kind = CPOM_KIND_STRUCT;
        rc = build_members(arena, node, type->members->members, type->members->member_count, false, active,
                           precision, flag3, log);
        if (rc == CPOM_OK && !measuring(arena)) {
            int32_t size = 0;
            for (uint32_t i = 0; i < node->member_count; ++i) {
                size += node->members[i].size;
            }
            node->size = size;
        }
    } else if (type->matrix != nullptr) {
        if (measuring(arena)) {
            cpom_build_arena_count(arena, sizeof(cpom_type_node));  // a matrix counts twice
        }
        node->kind = CPOM_KIND_MATRIX;
        const cmpbe_chunk_scalar* column = type->matrix->column;
        const uint32_t element_class = column != nullptr ? column->base_kind : 0;
        if (element_class < CPOM_KIND_FLOAT || element_class > CPOM_KIND_BOOL) {
            if (!measuring(arena) && log != nullptr) {
                cpom_info_log_append(log, "L0001", "Matrix block with invalid child");
            }
        }
        node->data_type = element_class;
        node->vector_size = type->matrix->column_count;
        node->rows = column != nullptr ? column->component_count : 0;
        node->qualifier = MATRIX_COLUMN_STRIDE;
        node->element_size = COMPONENT_SHIFT_32;
        node->unsigned_element = element_class == CPOM_KIND_UINT || element_class == CPOM_KIND_BOOL ? 1 : 0;
        node->size = static_cast<int32_t>(MATRIX_COLUMN_STRIDE * node->vector_size);
        node->slots = (arena->flags & CPOM_BUILD_COUNT_SLOTS) != 0 ? static_cast<int32_t>(node->vector_size) : 1;
    } else if (type->scalar != nullptr && type->scalar->base_kind == CPOM_KIND_SAMPLER) {
        node->kind = CPOM_KIND_SAMPLER;
        node->sampler_type = type->scalar->aux_qualifier;
        node->size = 1;
        node->slots = sampler_takes_two_slots(node->sampler_type) ? 2 : 1;
    } else if (type->scalar != nullptr && type->scalar->base_kind == CPOM_KIND_COUNTER) {
        node->kind = CPOM_KIND_COUNTER;
        node->data_type = type->scalar->aux_qualifier;
        node->size = 4;
        node->slots = 1;
    } else if (type->scalar != nullptr && type->scalar->base_kind >= CPOM_KIND_FLOAT &&
               type->scalar->base_kind <= CPOM_KIND_BOOL) {
        const uint32_t kind = type->scalar->base_kind;
        node->kind = kind;
        node->data_type = COMPONENT_SHIFT_32;
        node->vector_size = type->scalar->component_count;
        node->size = static_cast<int32_t>(4 * node->vector_size);
        node->qualifier = type->scalar->aux_qualifier;
        node->precision = type->scalar->tag;
        node->unsigned_class = kind == CPOM_KIND_UINT || kind == CPOM_KIND_BOOL ? 1 : 0;
        node->slots = 1;
    } else {
        return CPOM_FAILED;
    }
    if (rc == CPOM_OK && !measuring(arena)) {
        *out = node;
    }
    return rc;
}

void cpom_type_node_propagate(cpom_type_node* node)
{
    if (node->kind == CPOM_KIND_ARRAY && node->element != nullptr) {
        node->element->list_index = node->list_index;
        node->element->flag4 = node->flag4;
        node->element->range_flag = node->range_flag;
        cpom_type_node_propagate(node->element);
    } else if (node->kind == CPOM_KIND_STRUCT) {
        for (uint32_t i = 0; i < node->member_count; ++i) {
            node->members[i].list_index = node->list_index;
            node->members[i].flag4 = node->flag4;
            cpom_type_node_propagate(&node->members[i]);
        }
    }
}

namespace {

// Allocates the list's entries on first use in the build pass.
int ensure_entries(cctx_context* context, cpom_symbol_list* list)
{
    if (list->entries != nullptr || list->count == 0) {
        return CPOM_OK;
    }
    const uint64_t bytes = list->count * sizeof(cpom_symbol_entry);
    void* block = bytes <= UINT32_MAX ? cmem_linear_alloc(&context->cpom->link_linear, bytes) : nullptr;
    if (block == nullptr) {
        list->count = 0;
        return CPOM_OUT_OF_MEMORY;
    }
    memset(block, 0, bytes);
    list->entries = static_cast<cpom_symbol_entry*>(block);
    list->next = 0;
    return CPOM_OK;
}

void spread_type_code(cpom_type_node* node, uint32_t code)
{
    for (cpom_type_node* level = node; level != nullptr; level = level->kind == CPOM_KIND_ARRAY ? level->element : nullptr) {
        level->type_code = code;
    }
}

}  // namespace

int cpom_symbol_list_build(cctx_context* context, cpom_build_arena* arena, const cmpbe_chunk_SSYM* set,
                           cpom_symbol_list* list, cpom_info_log* log)
{
    if (set == nullptr || set->count == 0) {
        return CPOM_OK;
    }
    if (measuring(arena)) {
        for (uint32_t i = 0; i < set->count; ++i) {
            const cmpbe_chunk_SYMB& symbol = set->symbols[i];
            copy_name(arena, symbol.name, symbol.name_length, nullptr);
            const int rc = cpom_type_node_build(arena, nullptr, &symbol.type, 0, 0, 0, 0, log);
            if (rc != CPOM_OK) {
                return rc;
            }
        }
        list->count += set->count;
        return CPOM_OK;
    }
    int rc = ensure_entries(context, list);
    if (rc != CPOM_OK) {
        return rc;
    }
    const uint8_t saved_flags = arena->flags;
    for (uint32_t i = 0; i < set->count && list->next < list->count; ++i) {
        const cmpbe_chunk_SYMB& symbol = set->symbols[i];
        const char* name = symbol.name != nullptr ? symbol.name : "";
        const bool driver = strncmp(name, "gl_orvanta", 10) == 0;
        bool precision_code = false;
        for (uint32_t code : PRECISION_ACTIVE_CODES) {
            precision_code = precision_code || symbol.semantics == code;
        }
        const bool active = (!driver && (symbol.flags & SYMBOL_ACTIVE) != 0 && (symbol.flags & SYMBOL_INACTIVE) == 0) ||
                            (precision_code && (symbol.flags & SYMBOL_PRECISION) != 0);
        const bool stored = symbol.location != CMPBE_SYMB_LOCATION_NONE;
        if (driver) {
            arena->flags = static_cast<uint8_t>(arena->flags | CPOM_BUILD_DRIVER_SYMBOL);
        }
        cpom_type_node* node = nullptr;
        rc = cpom_type_node_build(arena, &node, &symbol.type, active, stored, (symbol.flags & SYMBOL_PRECISION) != 0,
                                  (symbol.flags & SYMBOL_FLAG3) != 0, log);
        arena->flags = saved_flags;
        if (rc == CPOM_OK) {
            rc = copy_name(arena, name, symbol.name_length, &node->name);
        }
        if (rc != CPOM_OK) {
            return rc;
        }
        node->invariant = (symbol.flags & SYMBOL_INVARIANT) != 0 ? 1 : 0;
        node->flag4 = (symbol.flags & SYMBOL_FLAG4) != 0 ? 1 : 0;
        node->offset_word = static_cast<int32_t>(symbol.location);
        const int32_t binding = symbol.binding == 0xFFFF ? -1 : static_cast<int32_t>(symbol.binding);
        for (cpom_type_node* level = node; level != nullptr;
             level = level->kind == CPOM_KIND_ARRAY ? level->element : nullptr) {
            level->binding = binding;
        }
        node->location = (symbol.flags & SYMBOL_LOCATION) != 0 && symbol.io_location != CMPBE_SYMB_IO_LOCATION_NONE
                             ? static_cast<int32_t>(symbol.io_location)
                             : -1;
        uint32_t code = symbol.semantics;
        if (code == 0 && node->flag3 != 0) {
            code = TYPE_CODE_FLAG3_FORM;
            spread_type_code(node, code);
        } else if (code == 0 && (symbol.flags & SYMBOL_CODE_ZERO_FORM) != 0) {
            code = TYPE_CODE_ZERO_FORM;
            spread_type_code(node, code);
        } else if ((symbol.flags & SYMBOL_CODE_ZERO_FORM) == 0 && (arena->flags & CPOM_BUILD_MARK_UNSIZED) != 0 &&
                   (code == 0 || code == TYPE_CODE_UNSIZED)) {
            node->unsized = 1;
        }
        node->type_code = code;
        node->component_class = code == COMPONENT_CLASS_A ? 1 : code == COMPONENT_CLASS_B ? 2 : 0;
        node->list_index = i;
        cpom_type_node_propagate(node);
        list->entries[list->next++].node = node;
    }
    return CPOM_OK;
}

int cpom_output_list_build(cctx_context* context, cpom_build_arena* arena, const cmpbe_chunk_SSYM* set,
                           cpom_symbol_list* list, cpom_info_log* log, uint32_t extra)
{
    const uint32_t count = set != nullptr ? set->count : 0;
    if (measuring(arena)) {
        for (uint32_t i = 0; i < count; ++i) {
            copy_name(arena, set->symbols[i].name, set->symbols[i].name_length, nullptr);
            const int rc = cpom_type_node_build(arena, nullptr, &set->symbols[i].type, 0, 0, 0, 0, log);
            if (rc != CPOM_OK) {
                return rc;
            }
        }
        list->count += count + extra;
        return CPOM_OK;
    }
    int rc = ensure_entries(context, list);
    if (rc != CPOM_OK) {
        return rc;
    }
    for (uint32_t i = 0; i < count && list->next < list->count; ++i) {
        const cmpbe_chunk_SYMB& symbol = set->symbols[i];
        cpom_type_node* node = nullptr;
        rc = cpom_type_node_build(arena, &node, &symbol.type, !is_block_or_block_array(&symbol.type), 1, 0, 0, log);
        if (rc == CPOM_OK) {
            rc = copy_name(arena, symbol.name != nullptr ? symbol.name : "", symbol.name_length, &node->name);
        }
        if (rc != CPOM_OK) {
            return rc;
        }
        cpom_symbol_entry& entry = list->entries[list->next++];
        entry.placement[0] = symbol.io_location;
        entry.placement[1] = symbol.binding;
        entry.node = node;
        node->location = symbol.io_location == CMPBE_SYMB_IO_LOCATION_NONE ? -1 : static_cast<int32_t>(symbol.io_location);
        node->offset_word = static_cast<int32_t>(symbol.location);
        node->type_code = symbol.semantics;
        node->list_index = i;
    }
    return CPOM_OK;
}

// ---------------------------------------------------------------------------
// The gather.

namespace {

const cmpbe_chunk_CMMN* common_of(const cpom_link_work* work, uint32_t stage)
{
    static const uint32_t root_slot[CPOM_STAGE_COUNT] = {CPOM_ROOT_COMPUTE,   CPOM_ROOT_VERTEX,
                                                         CPOM_ROOT_TESS_CONTROL, CPOM_ROOT_TESS_EVAL,
                                                         CPOM_ROOT_GEOMETRY,  CPOM_ROOT_FRAGMENT};
    const void* chunk = work->check.chunks[root_slot[stage]];
    if (chunk == nullptr) {
        return nullptr;
    }
    return stage == CPOM_STAGE_VERTEX ? static_cast<const cmpbe_chunk_CVER*>(chunk)->common
                                      : static_cast<const cmpbe_chunk_CMMN*>(chunk);
}

cpom_symbol_list* slot_list(cpom_link_work* work, uint32_t slot, uint32_t list)
{
    return &work->slots[slot][list].list;
}

// The extra fragment output: the depth the shader writes.
int add_frag_depth(cpom_build_arena* arena, cpom_symbol_list* list)
{
    if (measuring(arena)) {
        cpom_build_arena_count(arena, sizeof(cpom_type_node));
        return copy_name(arena, FRAG_DEPTH, sizeof(FRAG_DEPTH) - 1, nullptr);
    }
    cpom_type_node* node = take_node(arena);
    if (node == nullptr) {
        return CPOM_OUT_OF_MEMORY;
    }
    if (copy_name(arena, FRAG_DEPTH, sizeof(FRAG_DEPTH) - 1, &node->name) != CPOM_OK) {
        return CPOM_COPY_FAILED;
    }
    const uint16_t bit = 1u << CPOM_STAGE_FRAGMENT;
    node->kind = CPOM_KIND_FLOAT;
    node->vector_size = 1;
    node->data_type = COMPONENT_SHIFT_32;
    node->size = 4;
    node->type_code = TYPE_CODE_FRAG_DEPTH;
    node->slots = 1;
    node->active_stages = bit;
    node->stored_stages = bit;
    node->present_stages = bit;
    if (list->next < list->count) {
        list->entries[list->next++].node = node;
    }
    return CPOM_OK;
}

int gather_io(cctx_context* context, cpom_build_arena* arena, cpom_link_work* work, uint32_t stage,
              const cmpbe_chunk_CMMN* common, cpom_info_log* log)
{
    int rc = CPOM_OK;
    const uint8_t io_flags = CPOM_BUILD_COUNT_SLOTS | CPOM_BUILD_SUM_BLOCK_SLOTS;
    arena->flags = io_flags;
    switch (stage) {
    case CPOM_STAGE_VERTEX:
        if ((rc = cpom_symbol_list_build(context, arena, &common->outputs, slot_list(work, stage, CPOM_SLOT_OUTPUTS),
                                         log)) != CPOM_OK ||
            (rc = cpom_symbol_list_build(context, arena, &common->inputs, slot_list(work, stage, CPOM_SLOT_INPUTS),
                                         log)) != CPOM_OK ||
            (rc = cpom_symbol_list_build(context, arena, &common->outputs,
                                         slot_list(work, stage, CPOM_SLOT_STAGE_OUTPUTS), log)) != CPOM_OK) {
            return rc;
        }
        break;
    case CPOM_STAGE_TESS_CONTROL:
    case CPOM_STAGE_TESS_EVAL:
    case CPOM_STAGE_GEOMETRY:
        arena->flags = static_cast<uint8_t>(io_flags | CPOM_BUILD_MARK_UNSIZED);
        if ((rc = cpom_symbol_list_build(context, arena, &common->inputs, slot_list(work, stage, CPOM_SLOT_INPUTS),
                                         log)) != CPOM_OK) {
            return rc;
        }
        arena->flags = stage == CPOM_STAGE_TESS_CONTROL ? static_cast<uint8_t>(io_flags | CPOM_BUILD_MARK_UNSIZED)
                                                        : io_flags;
        if ((rc = cpom_symbol_list_build(context, arena, &common->outputs, slot_list(work, stage, CPOM_SLOT_OUTPUTS),
                                         log)) != CPOM_OK) {
            return rc;
        }
        if (stage == CPOM_STAGE_TESS_EVAL &&
            (rc = cpom_symbol_list_build(context, arena, &common->outputs,
                                         slot_list(work, stage, CPOM_SLOT_STAGE_OUTPUTS), log)) != CPOM_OK) {
            return rc;
        }
        break;
    case CPOM_STAGE_FRAGMENT: {
        if ((rc = cpom_symbol_list_build(context, arena, &common->inputs, slot_list(work, stage, CPOM_SLOT_INPUTS),
                                         log)) != CPOM_OK) {
            return rc;
        }
        const bool depth = common->ebin_count != 0 && common->ebins != nullptr &&
                           (common->ebins[0].flags & FRAGMENT_WRITES_DEPTH) != 0;
        cpom_symbol_list* outputs = slot_list(work, stage, CPOM_SLOT_OUTPUTS);
        if ((rc = cpom_output_list_build(context, arena, &common->outputs, outputs, log, depth ? 1 : 0)) != CPOM_OK) {
            return rc;
        }
        if (depth && (rc = add_frag_depth(arena, outputs)) != CPOM_OK) {
            return rc;
        }
        break;
    }
    default:
        if ((rc = cpom_symbol_list_build(context, arena, &common->inputs, slot_list(work, stage, CPOM_SLOT_INPUTS),
                                         log)) != CPOM_OK ||
            (rc = cpom_symbol_list_build(context, arena, &common->outputs, slot_list(work, stage, CPOM_SLOT_OUTPUTS),
                                         log)) != CPOM_OK) {
            return rc;
        }
        break;
    }
    return CPOM_OK;
}

}  // namespace

int cpom_link_gather_stages(cctx_context* context, cpom_build_arena* arena, cpom_link_work* work, cpom_info_log* log)
{
    for (uint32_t stage = 0; stage < CPOM_STAGE_COUNT; ++stage) {
        if ((work->stage_mask & (1u << stage)) == 0) {
            continue;
        }
        const cmpbe_chunk_CMMN* common = common_of(work, stage);
        if (common == nullptr) {
            continue;
        }
        arena->stage = static_cast<uint16_t>(stage);
        int rc = gather_io(context, arena, work, stage, common, log);
        if (rc != CPOM_OK) {
            return rc;
        }
        arena->flags = 0;
        struct {
            const cmpbe_chunk_SSYM* set;
            uint32_t list;
            uint8_t flags;
        } const sets[] = {
            {&common->samplers, CPOM_SLOT_SAMPLERS, 0},
            {&common->pure_samplers, CPOM_SLOT_PURE_SAMPLERS, 0},
            {&common->images, CPOM_SLOT_IMAGES, 0},
            {&common->uniforms, CPOM_SLOT_UNIFORMS, CPOM_BUILD_ACTIVE_BLOCKS},
            {&common->storage_buffers, CPOM_SLOT_STORAGE, 0},
        };
        for (const auto& s : sets) {
            arena->flags = s.flags;
            rc = cpom_symbol_list_build(context, arena, s.set, slot_list(work, stage, s.list), log);
            if (rc != CPOM_OK) {
                return rc;
            }
        }
        arena->flags = 0;
    }
    return CPOM_OK;
}
