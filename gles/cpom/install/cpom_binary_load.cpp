/*
 * Loads a compiled vertex or fragment stage image into a cpom_binary_program without a program
 * link, and converts folded constants to float. A load takes the module's link mutex and a scratch
 * mark, parses the image, runs the interface builder twice over one arena, makes code views, fills
 * the symbol lists, then installs the variants and builds the stage tables. A failing step returns
 * at once and leaves its partial results in the program, which the entry point then frees as a
 * whole. That cleanup also reads members the load has not reached, so the caller has to zero a
 * program before its first load.
 */
#include "gles/cpom/install/cpom_binary_load.h"

#include <pthread.h>
#include <string.h>

#include "gles/base/cctx_context.h"
#include "gles/base/cmem.h"
#include "gles/cpom/install/cpom_code_view.h"
#include "gles/cpom/install/cpom_executable.h"
#include "gles/cpom/link/cpom_gather.h"
#include "gles/cpom/install/cpom_install.h"
#include "gles/cpom/cpom_module.h"
#include "gles/cpom/cpom_shader.h"
#include "gles/cpom/link/cpom_stage_check.h"

namespace {

// Added to a binary16 value, indexed by its sign and exponent bits: a
// non-negative sum shifted left by 13 is the binary32 pattern; a negative
// one marks zero, subnormals, infinities and NaNs.
constexpr uint32_t HALF_NORMAL_POSITIVE = 0x1C000;
// Also carries the sign from bit 15 to bit 31: -2.0 is 0xC000, 0x54000 + 0xC000 is 0x60000, and
// shifted left by 13 that is 0xC0000000. The positive bias takes 1.0 from 0x3C00 to 0x1FC00 and so
// to 0x3F800000.
constexpr uint32_t HALF_NORMAL_NEGATIVE = 0x54000;
// Of the three special values half_to_float uses just the top bit. It survives the addition, as
// the largest sum is 0x80070000 + 0xFFFF.
constexpr uint32_t HALF_SPECIAL_ZERO = 0x80000000u;
constexpr uint32_t HALF_SPECIAL_TOP = 0x80038000u;
constexpr uint32_t HALF_SPECIAL_NEGATIVE_TOP = 0x80070000u;

// The index is the top six bits of a half, so 32 and up are negative. Exponent 0 (index 0 and 32)
// and exponent 31 (index 31 and 63) need the slow path.
constexpr uint32_t half_bias(uint32_t index)
{
    if (index == 0) {
        return HALF_SPECIAL_ZERO;
    }
    if (index == 31 || index == 32) {
        return HALF_SPECIAL_TOP;
    }
    if (index == 63) {
        return HALF_SPECIAL_NEGATIVE_TOP;
    }
    return index < 32 ? HALF_NORMAL_POSITIVE : HALF_NORMAL_NEGATIVE;
}

struct half_table {
    uint32_t bias[64];
    constexpr half_table() : bias()
    {
        for (uint32_t i = 0; i < 64; ++i) {
            bias[i] = half_bias(i);
        }
    }
};
constexpr half_table HALF_TABLE;

float bits_to_float(uint32_t bits)
{
    float f;
    memcpy(&f, &bits, sizeof(f));
    return f;
}

float half_to_float(uint16_t half)
{
    const uint32_t sum = HALF_TABLE.bias[half >> 10] + half;
    if ((sum & 0x80000000u) == 0) {
        return bits_to_float(sum << 13);
    }
    const uint32_t sign = static_cast<uint32_t>(half & 0x8000) << 16;
    const uint32_t exponent = (half >> 10) & 0x1F;
    const uint32_t mantissa = half & 0x3FF;
    // An infinity has a zero mantissa. A NaN keeps its payload and gets the quiet bit: 0x7C01
    // becomes 0x7FC02000.
    if (exponent == 0x1F) {
        const uint32_t quiet = mantissa != 0 ? 0x400000u : 0;
        return bits_to_float(sign | 0x7F800000u | quiet | (mantissa << 13));
    }
    // Zero or subnormal: mantissa × 2^-24, exact in binary32.
    const float magnitude = static_cast<float>(mantissa) * bits_to_float(0x33800000u);
    // Negating last keeps the sign of a zero: 0x8000 gives -0.0.
    return sign != 0 ? -magnitude : magnitude;
}

// Copies the bytes out, so value needs no alignment, just sizeof(T) readable bytes.
template <typename T>
T read_value(const void* value)
{
    T v;
    memcpy(&v, value, sizeof(T));
    return v;
}

}  // namespace

const cmpbe_chunk_CMMN* cpom_stage_chunk(const cmpbe_chunk_DBS2* root, cpom_stage stage)
{
    const cpom_root_slot slot = cpom_root_slot_of_stage(stage);
    return cpom_chunk_common(cpom_root_chunk(root, slot), slot);
}

// Compares the whole flag word and not single bits, so a combination of flags gives 0, like a
// plain rendering variant. cpom_variant_flags_of is the inverse for 1 to 4, and the two have to
// change together.
uint32_t cpom_variant_index(uint32_t flags)
{
    switch (flags) {
    case CPOM_VARIANT_VERTEX_AUX:
        return 4;
    case CPOM_VARIANT_VERTEX_XFB:
        return 2;
    case CPOM_VARIANT_VERTEX_BINNING:
        return 1;
    case CPOM_VARIANT_VERTEX_RENDER_B:
        return 3;
    default:
        return 0;
    }
}

// A number outside 1 to 4 gives the rendering flag, so 0 and 5 both do.
uint32_t cpom_variant_flags_of(uint32_t n)
{
    static constexpr uint32_t FLAGS[] = {CPOM_VARIANT_VERTEX_BINNING, CPOM_VARIANT_VERTEX_XFB,
                                         CPOM_VARIANT_VERTEX_RENDER_B, CPOM_VARIANT_VERTEX_AUX};
    return n >= 1 && n <= 4 ? FLAGS[n - 1] : CPOM_VARIANT_VERTEX_RENDER;
}

// A null value, or a type and width without a case, gives 0.0, which a caller can't tell from a
// real zero. Integers above 2^24 may be rounded: 16777217 becomes 16777216.0.
float cpom_constant_to_float(const void* value, uint32_t type, uint32_t width)
{
    if (value == nullptr) {
        return 0.0f;
    }
    switch (type) {
    case CPOM_CONSTANT_FLOAT:
        if (width == CPOM_WIDTH_16) {
            return half_to_float(read_value<uint16_t>(value));
        }
        return width == CPOM_WIDTH_32 ? read_value<float>(value) : 0.0f;
    case CPOM_CONSTANT_SIGNED:
        switch (width) {
        case CPOM_WIDTH_8:
            return static_cast<float>(read_value<int8_t>(value));
        case CPOM_WIDTH_16:
            return static_cast<float>(read_value<int16_t>(value));
        case CPOM_WIDTH_32:
        case CPOM_WIDTH_64:
            return static_cast<float>(read_value<int32_t>(value));  // little-endian: the low 32 bits
        default:
            return 0.0f;
        }
    case CPOM_CONSTANT_UNSIGNED:
        switch (width) {
        case CPOM_WIDTH_8:
            return static_cast<float>(read_value<uint8_t>(value));
        case CPOM_WIDTH_16:
            return static_cast<float>(read_value<uint16_t>(value));
        case CPOM_WIDTH_32:
        case CPOM_WIDTH_64:
            return static_cast<float>(read_value<uint32_t>(value));
        default:
            return 0.0f;
        }
    case CPOM_CONSTANT_BOOLEAN:
        switch (width) {
        case CPOM_WIDTH_8:
            return read_value<uint8_t>(value) != 0 ? 1.0f : 0.0f;
        case CPOM_WIDTH_16:
            return read_value<uint16_t>(value) != 0 ? 1.0f : 0.0f;
        case CPOM_WIDTH_32:
            return read_value<uint32_t>(value) != 0 ? 1.0f : 0.0f;
        // All 64 bits count here: 0x100000000 gives 1.0, while the integer cases read the low half
        // and give 0.0.
        case CPOM_WIDTH_64:
            return read_value<uint64_t>(value) != 0 ? 1.0f : 0.0f;
        default:
            return 0.0f;
        }
    default:
        return 0.0f;
    }
}

namespace {

constexpr uint8_t LOAD_ARENA_FLAGS = 0x11;
// Indexes into the groups array of a load; they have to stay below CPOM_BINARY_GROUPS.
enum : uint32_t {
    GROUP_SECOND_INPUTS = 0,
    GROUP_SECOND_OUTPUTS = 1,
    GROUP_INPUTS = 2,
    GROUP_OUTPUTS = 3,
};

const cmpbe_chunk_CMMN* load_common(const cmpbe_chunk_DBS2* root, cpom_stage stage)
{
    const bool loaded = stage == CPOM_STAGE_VERTEX || stage == CPOM_STAGE_FRAGMENT;
    return loaded ? cpom_stage_chunk(root, stage) : nullptr;
}

// Returns the earliest binary that shares a bit with flag, or null. The result points into the
// parsed chunk.
const cmpbe_chunk_EBIN* first_with(const cmpbe_chunk_CMMN* common, uint32_t flag)
{
    for (uint32_t i = 0; common->ebins != nullptr && i < common->ebin_count; ++i) {
        if ((common->ebins[i].variant & flag) != 0) {
            return &common->ebins[i];
        }
    }
    return nullptr;
}

// Collects a group's nodes into a new pointer array. The list owns the array, while the nodes stay
// in the program's data block. An empty group needs no allocation, and on failure the list is left
// empty.
int fill_list(cpom_symbol_ptrs* out, const cpom_slot_symbols& group, uint32_t stage_word)
{
    *out = {};
    const uint64_t n = group.list.next;
    if (n == 0) {
        return GLES_STATUS_OK;
    }
    auto** nodes = static_cast<cpom_type_node**>(cpom_calloc(n, sizeof(cpom_type_node*)));
    if (nodes == nullptr) {
        return GLES_STATUS_NO_MEMORY;
    }
    uint32_t active = 0;
    for (uint64_t i = 0; i < n; ++i) {
        cpom_type_node* node = group.list.entries != nullptr ? group.list.entries[i].node : nullptr;
        if (node == nullptr) {
            cpom_free(nodes);
            return GLES_STATUS_FAILED;
        }
        node->stage_words[stage_word] = node->offset_word;
        nodes[i] = node;
        // Nodes without an active stage stay in the list, so active can be lower than the list's
        // count.
        active += node->active_stages != 0 ? 1 : 0;
    }
    *out = {static_cast<uint32_t>(n), active, nodes};
    return GLES_STATUS_OK;
}

// Frees the pointer array but not the nodes, and zeroes the list so that no stale pointer is left.
void free_list(cpom_symbol_ptrs* list)
{
    cpom_free(list->nodes);
    *list = {};
}

// Fills a map's register list (0xFF past the count) and its register bytes.
int fill_attributes(const cpom_range_map& map, uint32_t* count, uint8_t* list, uint8_t* values)
{
    if (map.count > CPOM_ATTRIBUTE_REGISTERS) {
        return GLES_STATUS_FAILED;
    }
    // All locations are checked before the first write, so a refused map changes none of the
    // outputs.
    for (uint32_t i = 0; i < map.count; ++i) {
        // A register past the table would write outside it: refuse the image.
        if (map.records[i].location >= CPOM_ATTRIBUTE_REGISTERS) {
            return GLES_STATUS_FAILED;
        }
    }
    memset(list, CPOM_ATTRIBUTE_LIST_END, CPOM_ATTRIBUTE_REGISTERS);
    // The list keeps record order, while values is indexed by register: records at 3 and 0 with 4
    // and 2 components give list 3, 0, 0xFF..., values[3] = 4 and values[0] = 2. Other entries of
    // values are not touched.
    for (uint32_t i = 0; i < map.count; ++i) {
        const uint32_t reg = map.records[i].location;
        values[reg] = static_cast<uint8_t>(map.records[i].component_count);
        list[i] = static_cast<uint8_t>(reg);
    }
    *count = map.count;
    return GLES_STATUS_OK;
}

// Has to run under the link mutex and inside the scratch mark, both held by
// cpom_binary_program_load. It undoes almost nothing on failure, so whatever needs freeing has to
// be stored in program as soon as it exists. attributes is required for a vertex stage and unused
// for a fragment stage.
int load_stage(cctx_context* context, cpom_binary_program* program, cpom_stage stage, const void* image,
               uint32_t image_size, cpom_binary_attribute_map* attributes)
{
    if (stage != CPOM_STAGE_VERTEX && stage != CPOM_STAGE_FRAGMENT) {
        return GLES_STATUS_FAILED;
    }
    // The image must read as a chunk stream with a root record.
    cmpbe_chunk_stream stream = {};
    if (image == nullptr ||
        cmpbe_chunk_stream_init_for_read(&stream, cpom_chunk_alloc, 0, cpom_chunk_message, image, image_size) != 0) {
        return GLES_STATUS_FAILED;
    }
    stream.user_data = context;
    cmpbe_chunk_DBS2* root = nullptr;
    if (cmpbe_chunk_read_DBS2(&stream, &root) != 0 || root == nullptr) {
        return GLES_STATUS_FAILED;
    }
    // The interfaces are measured first, then built into the arena.
    cpom_slot_symbols groups[CPOM_BINARY_GROUPS] = {};
    cpom_build_arena arena;
    cpom_build_arena_init(&arena);
    int rc = cpom_binary_load_interfaces(context, &arena, stage, root, groups);
    if (rc != GLES_STATUS_OK) {
        return rc;
    }
    if ((rc = cpom_build_arena_allocate(&arena, &program->data)) != GLES_STATUS_OK) {
        return rc;
    }
    // The groups keep what the measuring pass counted: the build pass takes
    // exactly that room.
    if ((rc = cpom_binary_load_interfaces(context, &arena, stage, root, groups)) != GLES_STATUS_OK) {
        return rc;
    }
    // Not null here, because both interface passes fail on a null chunk.
    const cmpbe_chunk_CMMN* common = load_common(root, stage);
    const cmpbe_chunk_EBIN* binaries[2] = {};
    cpom_code_view views[2] = {};
    if (stage == CPOM_STAGE_VERTEX) {
        // A vertex stage has a rendering and a binning variant, each with its
        // attribute registers.
        if (attributes == nullptr || (binaries[0] = first_with(common, CPOM_VARIANT_VERTEX_RENDER)) == nullptr) {
            return GLES_STATUS_FAILED;
        }
        // The view's code is a copy in link scratch memory, so the views are valid only until the
        // mark is released.
        if ((rc = cpom_code_view_make(context, &views[0], 0, binaries[0])) != GLES_STATUS_OK) {
            return rc;
        }
        // The interface pass built both maps in the input group. Rendering fills the members
        // ending in 0, binning those ending in 1.
        const cpom_range_map& rendering = groups[GROUP_INPUTS].maps[CPOM_VARIANT_INDEX_RENDERING];
        const cpom_range_map& binning = groups[GROUP_INPUTS].maps[CPOM_VARIANT_INDEX_BINNING];
        if (rendering.count > CPOM_ATTRIBUTE_REGISTERS || binning.count > CPOM_ATTRIBUTE_REGISTERS ||
            fill_attributes(rendering, &attributes->count0, attributes->list0, attributes->map0) != GLES_STATUS_OK ||
            fill_attributes(binning, &attributes->count1, attributes->list1, attributes->map1) != GLES_STATUS_OK) {
            return GLES_STATUS_FAILED;
        }
        if ((binaries[1] = first_with(common, CPOM_VARIANT_VERTEX_BINNING)) == nullptr) {
            return GLES_STATUS_FAILED;
        }
        if ((rc = cpom_code_view_make(context, &views[1], 0, binaries[1])) != GLES_STATUS_OK) {
            return rc;
        }
    } else {
        // A fragment stage takes its first binary, patched when it asks to be.
        if (common->ebins == nullptr || common->ebin_count == 0) {
            return GLES_STATUS_FAILED;
        }
        if ((rc = cpom_code_view_make(context, &views[0], 0, &common->ebins[0])) != GLES_STATUS_OK) {
            return rc;
        }
        const cmpbe_chunk_EBIN* const* all = nullptr;
        // The chunk holds its binaries by value, while the search takes an array of pointers.
        auto** pointers = static_cast<const cmpbe_chunk_EBIN**>(
            cmem_linear_alloc(&context->cpom->link_linear, common->ebin_count * sizeof(void*)));
        if (pointers == nullptr) {
            return GLES_STATUS_NO_MEMORY;
        }
        for (uint32_t i = 0; i < common->ebin_count; ++i) {
            pointers[i] = &common->ebins[i];
        }
        all = pointers;
        uint32_t binary = 0;
        uint32_t record = 0;
        // The search covers all the chunk's binaries, so the record may belong to a later one than
        // the first. The view is then made anew from that binary, with the first view's code size
        // as the minimum.
        if (cpom_code_view_find_kind(all, common->ebin_count, CPOM_EXTENSION_PATCH_A, &binary, &record) != 0) {
            const uint32_t size = views[0].code_size;
            if ((rc = cpom_code_view_patch(context, &views[0], size, all[binary], record, 0, CPOM_VIEW_PATCH_A)) !=
                GLES_STATUS_OK) {
                return rc;
            }
            // Has to follow the patch, which clears the whole view. Without a patch record the
            // words stay zero.
            cpom_code_view_kind7_words(all[binary], CPOM_EXTENSION_PATCH_A, views[0].words);
        }
    }
    // The symbol lists the link reads.
    cpom_binary_symbols& symbols = program->symbols;
    // Emptied first, so that a failure between the lists below leaves nothing but null or complete
    // arrays to free.
    symbols = {};
    if (stage == CPOM_STAGE_VERTEX &&
        ((rc = fill_list(&symbols.second_inputs, groups[GROUP_SECOND_INPUTS], CPOM_STAGE_VERTEX)) != GLES_STATUS_OK ||
         (rc = fill_list(&symbols.second_outputs, groups[GROUP_SECOND_OUTPUTS], CPOM_STAGE_VERTEX)) != GLES_STATUS_OK)) {
        return rc;
    }
    if ((rc = fill_list(&symbols.inputs, groups[GROUP_INPUTS], stage)) != GLES_STATUS_OK ||
        (rc = fill_list(&symbols.outputs, groups[GROUP_OUTPUTS], stage)) != GLES_STATUS_OK) {
        return rc;
    }
    // The variants and the stage tables.
    const cpom_stage_slot slot = cpom_stage_slot_of(stage);
    const uint32_t variant_count = stage == CPOM_STAGE_VERTEX ? 2 : 1;
    for (uint32_t k = 0; k < variant_count; ++k) {
        if ((rc = cpom_stage_variant_install(context, &program->variants[k], &views[k], slot, nullptr, nullptr)) !=
            GLES_STATUS_OK) {
            return rc;
        }
    }
    if ((rc = cpom_stage_tables_alloc(&program->tables, context, slot, nullptr)) != GLES_STATUS_OK) {
        return rc;
    }
    program->tables.xfb = 0;
    if (stage == CPOM_STAGE_VERTEX) {
        symbols.stage = 1;
    } else {
        memcpy(program->tables.kind7_words, views[0].words, sizeof(views[0].words));
    }
    // The table builder takes an executable, so a temporary one on the stack lends it this
    // program's variants.
    cpom_stage_executable temporary;
    cpom_stage_executable_init(&temporary, slot);
    cpom_stage_variant* copy = nullptr;
    if (stage == CPOM_STAGE_VERTEX) {
        copy = static_cast<cpom_stage_variant*>(cpom_calloc(2, sizeof(cpom_stage_variant)));
        if (copy == nullptr) {
            return GLES_STATUS_NO_MEMORY;
        }
        // A bytewise copy: whatever the variants own still belongs to program->variants. So the
        // array alone is freed after the build, and no variant in it is released.
        memcpy(copy, program->variants, 2 * sizeof(cpom_stage_variant));
        temporary.set.variants = copy;
    } else {
        temporary.set.variants = program->variants;
    }
    temporary.set.variant_count = variant_count;
    cpom_parsed_stages parsed = {};
    parsed.chunks[CPOM_ROOT_VERTEX] = root->vertex;
    parsed.chunks[CPOM_ROOT_FRAGMENT] = root->fragment;
    cpom_part_symbols part_symbols = {};
    part_symbols.inputs[stage] = cpom_part_list_of_ptrs(&symbols.inputs);
    part_symbols.outputs[stage] = cpom_part_list_of_ptrs(&symbols.outputs);
    part_symbols.second_outputs = cpom_part_list_of_ptrs(&symbols.second_outputs);
    part_symbols.stage_byte = symbols.stage;
    parsed.symbols = &part_symbols;
    rc = cpom_stage_tables_build(context, &program->tables, slot, &temporary, 0, &parsed, nullptr);
    cpom_free(copy);
    return rc;
}

}  // namespace

// Called twice with the same arena and groups, to measure and then to build. Both passes have to
// take the same steps, since the counts the first leaves in groups set the room the second may
// use. groups needs CPOM_BINARY_GROUPS entries, zeroed before the first pass. A fragment stage is
// done after its input and output lists; a vertex stage adds the second lists and two range maps.
int cpom_binary_load_interfaces(cctx_context* context, cpom_build_arena* arena, cpom_stage stage,
                                const cmpbe_chunk_DBS2* root, cpom_slot_symbols* groups)
{
    const cmpbe_chunk_CMMN* common = load_common(root, stage);
    if (common == nullptr) {
        return GLES_STATUS_FAILED;
    }
    arena->stage = cpom_stage_slot_of(stage);
    arena->flags = LOAD_ARENA_FLAGS;
    int rc = cpom_symbol_list_build(context, arena, &common->inputs, &groups[GROUP_INPUTS].list, nullptr);
    if (rc == GLES_STATUS_OK) {
        rc = cpom_symbol_list_build(context, arena, &common->outputs, &groups[GROUP_OUTPUTS].list, nullptr);
    }
    if (rc != GLES_STATUS_OK || stage != CPOM_STAGE_VERTEX) {
        return rc;
    }
    const cpom_variant_inputs* variants = cpom_variant_inputs_of(context, common);
    // Without variant inputs the count is 0, so the map builder is not told of records that do not
    // exist.
    const uint32_t variant_count = variants != nullptr ? common->ebin_count : 0;
    if ((rc = cpom_range_map_build_variant(arena, &groups[GROUP_INPUTS], variants, variant_count,
                                           CPOM_VARIANT_INDEX_RENDERING)) != GLES_STATUS_OK ||
        (rc = cpom_symbol_list_build(context, arena, &common->inputs, &groups[GROUP_SECOND_INPUTS].list,
                                     nullptr)) != GLES_STATUS_OK ||
        (rc = cpom_symbol_list_build(context, arena, &common->outputs, &groups[GROUP_SECOND_OUTPUTS].list,
                                     nullptr)) != GLES_STATUS_OK) {
        return rc;
    }
    return cpom_range_map_build_variant(arena, &groups[GROUP_INPUTS], variants, variant_count,
                                        CPOM_VARIANT_INDEX_BINNING);
}

// A program loaded earlier has to be freed first: its variants and tables are cleared here without
// a release, and the load overwrites its data and symbol lists.
int cpom_binary_program_load(cctx_context* context, cpom_binary_program* program, cpom_stage stage,
                             const void* image, uint32_t image_size, cpom_binary_attribute_map* attributes)
{
    // Nothing is loaded into a program without a context.
    if (context == nullptr || context->cpom == nullptr || program == nullptr) {
        return GLES_STATUS_FAILED;
    }
    memset(program->variants, 0, sizeof(program->variants));
    memset(&program->tables, 0, sizeof(program->tables));
    // Every scratch record of the load goes with this mark.
    cpom_module* module = context->cpom;
    // The mutex is taken before the mark is set and given up after the mark is released, so no
    // other holder can allocate from link_linear in between.
    pthread_mutex_lock(&module->link_mutex);
    cmem_linear_mark* mark = cmem_linear_alloc_block(&module->link_linear);
    int rc = mark != nullptr ? load_stage(context, program, stage, image, image_size, attributes) : GLES_STATUS_NO_MEMORY;
    cmem_linear_free(mark);
    pthread_mutex_unlock(&module->link_mutex);
    if (rc != GLES_STATUS_OK) {
        cpom_binary_program_free(program);
    }
    return rc;
}

// Accepts null and a partly loaded program. The symbol lists point at nodes inside data, but
// freeing them does not read the nodes, so data may go first. The struct itself stays with the
// caller.
void cpom_binary_program_free(cpom_binary_program* program)
{
    if (program == nullptr) {
        return;
    }
    cpom_free(program->data);
    program->data = nullptr;
    free_list(&program->symbols.inputs);
    free_list(&program->symbols.outputs);
    free_list(&program->symbols.second_inputs);
    free_list(&program->symbols.second_outputs);
    for (cpom_stage_variant& variant : program->variants) {
        cpom_stage_variant_release(&variant);
    }
    cpom_stage_tables_free(&program->tables);
}
