/*
 * Holds a linked program against the context's limit words and tries out the placement of its
 * vertex inputs, writing a log line for a limit that is broken. The program check packs program,
 * limits, log and stage mask into one shared state and passes it through a chain of sections,
 * which sum node sizes per stage and compare the sums with limits indexed by stage. The sections
 * run regardless of earlier failures, so one link can report several problems. The attribute check
 * builds two temporary maps, places inputs with fixed locations first and fits the rest around
 * them. Nodes are read and not modified, so the outcome is a status and the log lines.
 */
#include "gles/cpom/link/cpom_link_checks.h"

#include <string.h>

#include <initializer_list>

#include "gles/base/cctx_context.h"
#include "gles/base/cmem.h"
#include "gles/cpom/link/cpom_link.h"
#include "gles/cpom/link/cpom_link_later.h"
#include "gles/cpom/cpom_module.h"
#include "gles/cpom/cpom_shader.h"
#include "gles/cpom/symbols/cpom_types.h"
#include "gles/cpom/symbols/cpom_uniform.h"
#include "umd/utils/secure/securec.h"

namespace {

constexpr uint32_t kStages = CPOM_STAGE_COUNT;
// This is also the number of usable bits in a stage's binding marks, so a larger value must still
// fit the 32-bit mark words.
constexpr uint32_t kCounterBindings = 16;
constexpr uint32_t kResourceSlots = 16;
// Varyings with this type code are summed per vertex; patch codes are summed apart, and other
// codes are left out of the pair totals.
constexpr uint32_t kTypeCodeVarying = 0;
// This language value selects other log codes and lets bound vertex inputs share locations; it
// also skips the placement when there are no bindings.
constexpr uint32_t kLanguageEs1 = 1;

// The per-stage counters of one section.
struct stage_counts {
    // Indexed by stage number, the same index that is added to the first word of a per-stage limit
    // group. Starts at zero, so a stage that no node counts for passes its limits.
    uint32_t value[kStages] = {};
};

// A node counts for a stage only when it is active there and the stage is part of the link. The
// range test comes first, so that a stage number past the end is not used as a shift.
bool counts_for(const cpom_type_node* node, uint16_t stage_mask, uint32_t stage)
{
    return stage < kStages && (node->active_stages & (1u << stage)) != 0 && (stage_mask & (1u << stage)) != 0;
}

// Used for combined totals, where a node counts once however many stages use it. The mask 0x3F
// keeps the six stage bits and drops higher ones.
bool counts_anywhere(const cpom_type_node* node, uint16_t stage_mask)
{
    return (node->active_stages & stage_mask & 0x3F) != 0;
}

// Gives the stage at which the limit loops begin. A mask of 0x22 has bits 1 and 5 set and gives 1;
// an empty mask gives kStages, which makes those loops run zero times.
uint32_t lowest_stage(uint16_t mask)
{
    for (uint32_t stage = 0; stage < kStages; ++stage) {
        if ((mask & (1u << stage)) != 0) {
            return stage;
        }
    }
    return kStages;
}

// Adds value to every stage the node counts for.
void add_to_stages(stage_counts* counts, const cpom_type_node* node, uint16_t stage_mask, uint32_t value)
{
    for (uint32_t stage = 0; stage < kStages; ++stage) {
        if (counts_for(node, stage_mask, stage)) {
            counts->value[stage] += value;
        }
    }
}

// The base type that the call returns is dropped here, as only the count written through the
// pointer is wanted. It is preset to 1, the count of a single object.
uint32_t element_count(const cpom_type_node* node)
{
    uint32_t count = 1;
    cpom_type_base_and_count(node, &count);
    return count;
}

// A negative slot number becomes 0 here; cast directly it would turn into a huge unsigned value
// and break the sums.
uint32_t slot_count(const cpom_type_node* node)
{
    return node->slots > 0 ? static_cast<uint32_t>(node->slots) : 0;
}

// A list without a node array gives null for any index, and callers skip null nodes. The index
// itself is not tested, so callers must keep it below the list's count.
const cpom_type_node* nth(const cpom_linked_list& list, uint32_t i)
{
    return list.nodes != nullptr ? list.nodes[i] : nullptr;
}

// A node without a name matches no prefix.
bool name_begins(const cpom_type_node* node, const char* prefix)
{
    return node->name != nullptr && strncmp(node->name, prefix, strlen(prefix)) == 0;
}

// What one check section needs.
struct limits_state {
    // The program and limits are borrowed and must not be null; cpom_check_program_limits tests
    // both before it builds the state.
    const cpom_linked_program* program;
    // A flat array of words. A per-stage limit is a group of consecutive words, read at the
    // group's first index plus the stage number.
    const uint32_t* limits;
    cpom_info_log* log;
    uint16_t stage_mask;
    // Lowest stage in stage_mask, or kStages for an empty mask. Stages below it have zero counts,
    // since adding requires the mask bit.
    uint32_t first_stage;
};

const cpom_linked_list& list_of(const limits_state& s, cpom_linked_list_index index)
{
    return s.program->lists[index];
}

// The list and the record array must belong together: a node's index is looked up in the records
// given here.
int check_locations_of(const limits_state& s, cpom_linked_list_index index, cpom_record_array records)
{
    return cpom_check_uniform_locations(s.program, &list_of(s, index), s.program->records.records[records],
                                        s.program->records.counts[records], s.limits, s.log);
}

// Sections 1 and 2: default-block uniforms, then uniform blocks.
int check_uniforms(const limits_state& s)
{
    // Filled from the default uniforms and then added to by the blocks further down, so it must
    // not be reset between the two comparisons.
    stage_counts components;
    stage_counts vectors;
    const cpom_linked_list& uniforms = list_of(s, CPOM_LINKED_UNIFORMS);
    for (uint32_t i = 0; i < uniforms.count; ++i) {
        const cpom_type_node* node = nth(uniforms, i);
        if (node != nullptr) {
            add_to_stages(&components, node, s.stage_mask, cpom_type_component_count(node));
            // Components and vectors are separate measures of the same node, each with its own
            // limit group, so a program can keep to one and exceed the other.
            add_to_stages(&vectors, node, s.stage_mask, cpom_type_location_count(node));
        }
    }
    for (uint32_t stage = s.first_stage; stage < kStages; ++stage) {
        // The vertex and fragment lines are warnings: the link goes on.
        const bool warns = stage == CPOM_STAGE_VERTEX || stage == CPOM_STAGE_FRAGMENT;
        if (components.value[stage] > s.limits[CPOM_LIMIT_UNIFORM_COMPONENTS + stage]) {
            cpom_info_log_printf(s.log, "L0005",
                                 "The number of %s uniform components (%u) is greater than the maximum number allowed "
                                 "(%u).",
                                 cpom_stage_name(cpom_stage_at(stage)), components.value[stage],
                                 s.limits[CPOM_LIMIT_UNIFORM_COMPONENTS + stage]);
            // Other stages stop here, which also skips the block checks and the location check of
            // this section.
            if (!warns) {
                return GLES_STATUS_FAILED;
            }
        }
        if (vectors.value[stage] > s.limits[CPOM_LIMIT_UNIFORM_VECTORS + stage]) {
            cpom_info_log_printf(s.log, "L0005",
                                 "The number of %s uniform vectors (%u) is greater than the maximum number allowed "
                                 "(%u).",
                                 cpom_stage_name(cpom_stage_at(stage)), vectors.value[stage],
                                 s.limits[CPOM_LIMIT_UNIFORM_VECTORS + stage]);
            if (!warns) {
                return GLES_STATUS_FAILED;
            }
        }
    }

    const cpom_linked_list& blocks = list_of(s, CPOM_LINKED_UNIFORM_BLOCKS);
    for (uint32_t i = 0; i < blocks.count; ++i) {
        const cpom_type_node* node = nth(blocks, i);
        if (node != nullptr) {
            // Adds onto the default uniforms' sums, which gives the combined figure: 900
            // components in plain uniforms and 200 in blocks make 1100 to compare with the
            // combined limit.
            add_to_stages(&components, node, s.stage_mask, cpom_type_component_count(node));
        }
    }
    for (uint32_t stage = s.first_stage; stage < kStages; ++stage) {
        if (components.value[stage] > s.limits[CPOM_LIMIT_COMBINED_COMPONENTS + stage]) {
            cpom_info_log_printf(s.log, "L0005",
                                 "The number of combined %s uniform components (%u) is greater than the maximum number "
                                 "allowed (%u).",
                                 cpom_stage_name(cpom_stage_at(stage)), components.value[stage],
                                 s.limits[CPOM_LIMIT_COMBINED_COMPONENTS + stage]);
            return GLES_STATUS_FAILED;
        }
    }
    stage_counts instances;
    uint32_t total = 0;
    for (uint32_t i = 0; i < blocks.count; ++i) {
        const cpom_type_node* node = nth(blocks, i);
        if (node == nullptr) {
            continue;
        }
        // An array of blocks counts once per element. An array of three used by the vertex and
        // fragment stages adds 3 to each of those stages, but only 3 to the total, not 6.
        const uint32_t count = element_count(node);
        add_to_stages(&instances, node, s.stage_mask, count);
        if (counts_anywhere(node, s.stage_mask)) {
            total += count;
        }
        const cpom_type_node* base = cpom_type_base(node);
        // The size is tested on the base type, so the elements of a block array are measured
        // singly and not as a sum. A base that is active in no stage is not measured.
        if (base != nullptr && base->active_stages != 0 && base->kind == CPOM_KIND_BLOCK &&
            base->block_word > s.limits[CPOM_LIMIT_UNIFORM_BLOCK_SIZE]) {
            cpom_info_log_append(s.log, "L0005", "Max uniform block size exceeded.");
            return GLES_STATUS_FAILED;
        }
    }
    for (uint32_t stage = s.first_stage; stage < kStages; ++stage) {
        if (instances.value[stage] > s.limits[CPOM_LIMIT_UNIFORM_BLOCKS + stage]) {
            cpom_info_log_printf(s.log, "L0005",
                                 "The number of %s uniform blocks (%u) is greater than the maximum number allowed "
                                 "(%u).",
                                 cpom_stage_name(cpom_stage_at(stage)), instances.value[stage],
                                 s.limits[CPOM_LIMIT_UNIFORM_BLOCKS + stage]);
            return GLES_STATUS_FAILED;
        }
    }
    // The per-stage limits may hold while the sum over distinct blocks does not, so the total
    // needs its own test.
    if (total > s.limits[CPOM_LIMIT_ALL_UNIFORM_BLOCKS]) {
        cpom_info_log_printf(s.log, "", "Too many uniform blocks (%u > %u).", total,
                             s.limits[CPOM_LIMIT_ALL_UNIFORM_BLOCKS]);
        return GLES_STATUS_FAILED;
    }
    // Reached only when no count above has failed; the vertex and fragment warnings do not prevent
    // it.
    return check_locations_of(s, CPOM_LINKED_UNIFORMS, CPOM_RECORDS_DEFAULT);
}

// Sections 3 and 4: samplers and image uniforms by their slots.
int check_opaque(const limits_state& s, cpom_linked_list_index index, cpom_record_array records,
                 uint32_t stage_word, uint32_t total_word, const char* code, const char* stage_text,
                 const char* total_text)
{
    // The caller chooses the limits: stage_word is the first word of a per-stage group, total_word
    // a single word. Both texts are format strings, so their arguments are fixed: stage_text takes
    // a name and two unsigned numbers, total_text only the two numbers.
    stage_counts slots;
    uint32_t total = 0;
    const cpom_linked_list& list = list_of(s, index);
    for (uint32_t i = 0; i < list.count; ++i) {
        const cpom_type_node* node = nth(list, i);
        if (node != nullptr) {
            add_to_stages(&slots, node, s.stage_mask, slot_count(node));
            // A sampler or image shared by several stages adds its slots to each stage's sum but
            // only once to the combined one.
            if (counts_anywhere(node, s.stage_mask)) {
                total += slot_count(node);
            }
        }
    }
    // Kept as a flag rather than returning, so that the log names every stage over its limit and
    // the combined total is still compared.
    bool exceeded = false;
    for (uint32_t stage = s.first_stage; stage < kStages; ++stage) {
        if (slots.value[stage] > s.limits[stage_word + stage]) {
            cpom_info_log_printf(s.log, code, stage_text, cpom_stage_name(cpom_stage_at(stage)), slots.value[stage],
                                 s.limits[stage_word + stage]);
            exceeded = true;
        }
    }
    if (total > s.limits[total_word]) {
        cpom_info_log_printf(s.log, code, total_text, total, s.limits[total_word]);
        return GLES_STATUS_FAILED;
    }
    // Locations are looked at only when the counts are within their limits.
    return exceeded ? GLES_STATUS_FAILED : check_locations_of(s, index, records);
}

// Section 5.
int check_storage_blocks(const limits_state& s)
{
    // Set by any failing test while the section goes on, so block size, per-stage and combined
    // lines can appear together in one log.
    bool failed = false;
    stage_counts blocks;
    uint32_t total = 0;
    const cpom_linked_list& list = list_of(s, CPOM_LINKED_STORAGE_BLOCKS);
    for (uint32_t i = 0; i < list.count; ++i) {
        const cpom_type_node* node = nth(list, i);
        if (node == nullptr) {
            continue;
        }
        const cpom_type_node* base = cpom_type_base(node);
        // As for uniform blocks, the base type is measured, so an array's length does not count
        // towards the block size. The line names the node, since the loop goes on and several
        // blocks may be reported.
        if (base != nullptr && base->active_stages != 0 && base->kind == CPOM_KIND_BLOCK &&
            base->block_word > s.limits[CPOM_LIMIT_STORAGE_BLOCK_SIZE]) {
            cpom_info_log_printf(s.log, "", "The shader storage block size of %s is greater than the max size.",
                                 node->name != nullptr ? node->name : "");
            failed = true;
        }
        const uint32_t count = element_count(node);
        add_to_stages(&blocks, node, s.stage_mask, count);
        if (counts_anywhere(node, s.stage_mask)) {
            total += count;
        }
    }
    for (uint32_t stage = s.first_stage; stage < kStages; ++stage) {
        if (blocks.value[stage] > s.limits[CPOM_LIMIT_STORAGE_BLOCKS + stage]) {
            cpom_info_log_printf(s.log, "",
                                 "The number of %s shader storage blocks (%u) is greater than the maximum number "
                                 "allowed (%u).",
                                 cpom_stage_name(cpom_stage_at(stage)), blocks.value[stage],
                                 s.limits[CPOM_LIMIT_STORAGE_BLOCKS + stage]);
            failed = true;
        }
    }
    if (total > s.limits[CPOM_LIMIT_ALL_STORAGE_BLOCKS]) {
        cpom_info_log_printf(s.log, "",
                             "The number of combined shader storage blocks (%u) is greater than the maximum number "
                             "allowed (%u).",
                             total, s.limits[CPOM_LIMIT_ALL_STORAGE_BLOCKS]);
        failed = true;
    }
    return failed ? GLES_STATUS_FAILED : GLES_STATUS_OK;
}

// Section 6.
int check_atomic_counters(const limits_state& s)
{
    stage_counts counters;
    uint32_t total = 0;
    // Bit b is set when the stage uses a counter at binding b. Counters sharing a binding set the
    // same bit, so the number of set bits is the number of buffers: bindings 0, 2 and 2 give
    // binary 101, two buffers.
    uint32_t marks[kStages] = {};  // binding bits per stage
    const cpom_linked_list& list = list_of(s, CPOM_LINKED_COUNTERS);
    for (uint32_t i = 0; i < list.count; ++i) {
        const cpom_type_node* node = nth(list, i);
        // Counters that no linked stage uses are passed over before the binding test, so an unused
        // counter with a high binding does not fail the link.
        if (node == nullptr || !counts_anywhere(node, s.stage_mask)) {
            continue;
        }
        // A negative binding is treated as binding 0. This also keeps the shift below from getting
        // a negative amount.
        const int32_t binding = node->binding >= 0 ? node->binding : 0;
        // The marks are sixteen bits per stage: a binding past them has no
        // place to be counted.
        if (static_cast<uint32_t>(binding) >= kCounterBindings) {
            cpom_info_log_printf(s.log, "", "Atomic counter '%s' at binding %d is beyond the last binding %u.",
                                 node->name != nullptr ? node->name : "", binding, kCounterBindings - 1);
            return GLES_STATUS_FAILED;
        }
        const uint32_t count = element_count(node);
        add_to_stages(&counters, node, s.stage_mask, count);
        // An array of counters adds its element count, once for the whole program even when
        // several stages use it.
        total += count;
        for (uint32_t stage = 0; stage < kStages; ++stage) {
            if (counts_for(node, s.stage_mask, stage)) {
                marks[stage] |= 1u << binding;
            }
        }
    }
    for (uint32_t stage = s.first_stage; stage < kStages; ++stage) {
        if (counters.value[stage] > s.limits[CPOM_LIMIT_COUNTERS + stage]) {
            cpom_info_log_printf(s.log, "",
                                 "The number of %s atomic counters (%u) is greater than the maximum number allowed "
                                 "(%u).",
                                 cpom_stage_name(cpom_stage_at(stage)), counters.value[stage],
                                 s.limits[CPOM_LIMIT_COUNTERS + stage]);
            return GLES_STATUS_FAILED;
        }
    }
    if (total > s.limits[CPOM_LIMIT_ALL_COUNTERS]) {
        cpom_info_log_printf(s.log, "",
                             "The number of combined atomic counters (%u) is greater than the maximum number allowed "
                             "(%u).",
                             total, s.limits[CPOM_LIMIT_ALL_COUNTERS]);
        return GLES_STATUS_FAILED;
    }
    // Unlike the counter total, this one sums over stages: a buffer at binding 0 used by both the
    // vertex and fragment stages counts as two.
    uint32_t total_buffers = 0;
    for (uint32_t stage = s.first_stage; stage < kStages; ++stage) {
        const uint32_t buffers = static_cast<uint32_t>(__builtin_popcount(marks[stage]));
        total_buffers += buffers;
        if (buffers > s.limits[CPOM_LIMIT_COUNTER_BUFFERS + stage]) {
            cpom_info_log_printf(s.log, "",
                                 "The number of %s atomic counter buffers (%u) is greater than the maximum number "
                                 "allowed (%u).",
                                 cpom_stage_name(cpom_stage_at(stage)), buffers,
                                 s.limits[CPOM_LIMIT_COUNTER_BUFFERS + stage]);
            return GLES_STATUS_FAILED;
        }
    }
    if (total_buffers > s.limits[CPOM_LIMIT_ALL_COUNTER_BUFFERS]) {
        cpom_info_log_printf(s.log, "",
                             "The number of combined atomic counter buffers (%u) is greater than the maximum number "
                             "allowed (%u).",
                             total_buffers, s.limits[CPOM_LIMIT_ALL_COUNTER_BUFFERS]);
        return GLES_STATUS_FAILED;
    }
    return GLES_STATUS_OK;
}

// Section 7, one pair.
int check_pair(const limits_state& s, const cpom_linked_pair& pair, const char* code)
{
    // The two stage numbers index the limit groups and form shifts below, so a pair with a stage
    // out of range is passed over as a success.
    const uint32_t from = pair.from_stage;
    const uint32_t to = pair.to_stage;
    if (from >= kStages || to >= kStages) {
        return GLES_STATUS_OK;
    }
    // The four sums keep apart patch from per-vertex varyings, and what the first stage writes
    // from what the second one reads. A node can add to both sides when it is active in both
    // stages.
    uint32_t patch_out = 0;
    uint32_t patch_in = 0;
    uint32_t out = 0;
    uint32_t in = 0;
    uint32_t varying = 0;
    const bool vertex_to_fragment = from == CPOM_STAGE_VERTEX && to == CPOM_STAGE_FRAGMENT;
    for (uint32_t i = 0; i < pair.list.count; ++i) {
        const cpom_type_node* node = nth(pair.list, i);
        if (node == nullptr) {
            continue;
        }
        const uint32_t components = cpom_type_component_count(node);
        const bool patch = cpom_type_code_is_patch(node->type_code);
        // A node that is neither patch nor plain adds to none of the sums.
        const bool plain = node->type_code == kTypeCodeVarying;
        if (patch || plain) {
            (patch ? patch_out : out) += counts_for(node, s.stage_mask, from) ? components : 0;
            (patch ? patch_in : in) += counts_for(node, s.stage_mask, to) ? components : 0;
        }
        // Only the vertex to fragment pair has this extra limit. A varying active on either side
        // adds its components once, so a vec4 written and read gives 4, not 8.
        if (plain && vertex_to_fragment &&
            (counts_for(node, s.stage_mask, from) || counts_for(node, s.stage_mask, to))) {
            varying += components;
        }
    }
    const uint32_t* l = s.limits;
    // Outputs are emitted once per vertex, so the sum is multiplied by the vertex count. The
    // product is compared in 64 bits, because 65536 vertices times 65536 components would wrap to
    // 0 in 32.
    if (from == CPOM_STAGE_GEOMETRY &&
        static_cast<uint64_t>(s.program->geometry_vertices) * out > l[CPOM_LIMIT_GEOMETRY_OUTPUTS]) {
        cpom_info_log_printf(s.log, code,
                             "The number of geometry shader total output components (%u) is greater than the maximum "
                             "number allowed (%u).",
                             s.program->geometry_vertices * out, l[CPOM_LIMIT_GEOMETRY_OUTPUTS]);
        return GLES_STATUS_FAILED;
    }
    // Per-vertex outputs repeat for each output vertex, patch outputs exist once. With 4 patch
    // components, 16 per vertex and 3 vertices the total is 4 + 16 * 3 = 52.
    if (from == CPOM_STAGE_TESS_CONTROL &&
        patch_out + static_cast<uint64_t>(out) * s.program->tess_vertices > l[CPOM_LIMIT_TESS_CONTROL_OUTPUTS]) {
        cpom_info_log_printf(s.log, code,
                             "The number of tessellation control shader total output components (%u) is greater than "
                             "the maximum number allowed (%u).",
                             patch_out + out * s.program->tess_vertices, l[CPOM_LIMIT_TESS_CONTROL_OUTPUTS]);
        return GLES_STATUS_FAILED;
    }
    // The per-patch sums share one limit for both directions; they are not part of the plain input
    // and output sums tested after them.
    if (patch_out > l[CPOM_LIMIT_PATCH_COMPONENTS]) {
        cpom_info_log_printf(s.log, code,
                             "The number of %s shader per-patch output components (%u) is greater than the maximum "
                             "number allowed (%u).",
                             cpom_stage_name(cpom_stage_at(from)), patch_out, l[CPOM_LIMIT_PATCH_COMPONENTS]);
        return GLES_STATUS_FAILED;
    }
    if (patch_in > l[CPOM_LIMIT_PATCH_COMPONENTS]) {
        cpom_info_log_printf(s.log, code,
                             "The number of %s shader per-patch input components (%u) is greater than the maximum "
                             "number allowed (%u).",
                             cpom_stage_name(cpom_stage_at(to)), patch_in, l[CPOM_LIMIT_PATCH_COMPONENTS]);
        return GLES_STATUS_FAILED;
    }
    if (out > l[CPOM_LIMIT_OUTPUT_COMPONENTS + from]) {
        cpom_info_log_printf(s.log, code,
                             "The number of %s shader output components (%u) is greater than the maximum number "
                             "allowed (%u).",
                             cpom_stage_name(cpom_stage_at(from)), out, l[CPOM_LIMIT_OUTPUT_COMPONENTS + from]);
        return GLES_STATUS_FAILED;
    }
    if (in > l[CPOM_LIMIT_INPUT_COMPONENTS + to]) {
        cpom_info_log_printf(s.log, code,
                             "The number of %s shader input components (%u) is greater than the maximum number "
                             "allowed (%u).",
                             cpom_stage_name(cpom_stage_at(to)), in, l[CPOM_LIMIT_INPUT_COMPONENTS + to]);
        return GLES_STATUS_FAILED;
    }
    if (varying > l[CPOM_LIMIT_VARYING_COMPONENTS]) {
        cpom_info_log_printf(s.log, code,
                             "The number of %s and %s shader varying components (%u) is greater than the maximum "
                             "number allowed (%u).",
                             cpom_stage_name(cpom_stage_at(from)), cpom_stage_name(cpom_stage_at(to)), varying,
                             l[CPOM_LIMIT_VARYING_COMPONENTS]);
        return GLES_STATUS_FAILED;
    }
    return GLES_STATUS_OK;
}

// Stops at the first pair that fails, so the log gets at most one varying line per link. The loop
// is bounded by the pair array's size as well as by the program's own count.
int check_varyings(const limits_state& s, uint32_t language)
{
    // The attribute checks use L0004 for language 1, while here it is the code of the other
    // languages; the two choices must not be merged.
    const char* code = language == kLanguageEs1 ? "L0006" : "L0004";
    for (uint32_t p = 0; p < s.program->pair_count && p < CPOM_PAIR_LISTS; ++p) {
        if (check_pair(s, s.program->pairs[p], code) != GLES_STATUS_OK) {
            return GLES_STATUS_FAILED;
        }
    }
    return GLES_STATUS_OK;
}

// Section 8.
int check_output_resources(const limits_state& s)
{
    // One total over storage blocks, images and fragment outputs, compared with a single shared
    // limit.
    uint32_t total = 0;
    for (cpom_linked_list_index index : {CPOM_LINKED_STORAGE_BLOCKS, CPOM_LINKED_IMAGES}) {
        const cpom_linked_list& list = list_of(s, index);
        for (uint32_t i = 0; i < list.count; ++i) {
            const cpom_type_node* node = nth(list, i);
            for (uint32_t stage = 0; node != nullptr && stage < kStages; ++stage) {
                // Added once per stage that uses the node, unlike the combined totals of the
                // earlier sections: an image of 2 slots used in two stages adds 4.
                total += counts_for(node, s.stage_mask, stage) ? slot_count(node) : 0;
            }
        }
    }
    // Outputs are counted only when the program has a fragment stage. The depth output is left out
    // by its name, while an output without a name is counted.
    if ((s.stage_mask & (1u << CPOM_STAGE_FRAGMENT)) != 0) {
        const cpom_linked_list& outputs = list_of(s, CPOM_LINKED_OUTPUTS);
        for (uint32_t i = 0; i < outputs.count; ++i) {
            const cpom_type_node* node = nth(outputs, i);
            if (node != nullptr && counts_for(node, s.stage_mask, CPOM_STAGE_FRAGMENT) &&
                (node->name == nullptr || strcmp(node->name, "gl_FragDepth") != 0)) {
                total += slot_count(node);
            }
        }
    }
    if (total > s.limits[CPOM_LIMIT_OUTPUT_RESOURCES]) {
        cpom_info_log_append(s.log, "", "Too many combined shader output resources.");
        return GLES_STATUS_FAILED;
    }
    return GLES_STATUS_OK;
}

// Section 9.
int check_work_group(const limits_state& s)
{
    // The local size is meaningful only with a compute stage, so other programs pass without it
    // being read.
    if ((s.stage_mask & (1u << CPOM_STAGE_COMPUTE)) == 0) {
        return GLES_STATUS_OK;
    }
    static const char* const lines[3] = {"Work group size for dimension X is too big.",
                                         "Work group size for dimension Y is too big.",
                                         "Work group size for dimension Z is too big."};
    bool failed = false;
    // Multiplied in 64 bits: a size of 65536 by 65536 by 1 would come out as 0 in 32 bits and pass
    // the limit.
    uint64_t invocations = 1;
    for (uint32_t d = 0; d < 3; ++d) {
        const uint32_t size = s.program->local_size[d];
        invocations *= size;
        // The three dimension limits are consecutive words, in the order of the lines above. An
        // oversized dimension does not end the loop, since the product needs the remaining ones.
        if (size > s.limits[CPOM_LIMIT_WORK_GROUP_X + d]) {
            cpom_info_log_append(s.log, "", lines[d]);
            failed = true;
        }
    }
    if (invocations > s.limits[CPOM_LIMIT_WORK_GROUP_INVOCATIONS]) {
        cpom_info_log_append(s.log, "", "Max number of total work group invocations exceeded.");
        failed = true;
    }
    return failed ? GLES_STATUS_FAILED : GLES_STATUS_OK;
}

// Section 10.
int check_geometry_vertices(const limits_state& s)
{
    // A program without a geometry stage passes whatever its vertex count field holds.
    if ((s.stage_mask & (1u << CPOM_STAGE_GEOMETRY)) == 0 ||
        s.program->geometry_vertices <= s.limits[CPOM_LIMIT_GEOMETRY_VERTICES]) {
        return GLES_STATUS_OK;
    }
    cpom_info_log_printf(s.log, "",
                         "The number of geometry shader output vertices (%u) is greater than the maximum number "
                         "allowed (%u).",
                         s.program->geometry_vertices, s.limits[CPOM_LIMIT_GEOMETRY_VERTICES]);
    return GLES_STATUS_FAILED;
}

// Section 11: the resource descriptor slots are a fixed sixteen.
int check_resource_slots(const limits_state& s)
{
    // Signed and starting at -1, so that a program with no slot given out passes. The highest slot
    // decides and not the number of resources: a single image at slot 16 fails although slots 0 to
    // 15 are empty.
    int64_t largest = -1;
    for (cpom_linked_list_index index : {CPOM_LINKED_STORAGE_BLOCKS, CPOM_LINKED_IMAGES}) {
        const cpom_linked_list& list = list_of(s, index);
        for (uint32_t i = 0; i < list.count; ++i) {
            const cpom_type_node* node = nth(list, i);
            if (node != nullptr && node->offset_word != -1 && node->offset_word > largest) {
                largest = node->offset_word;
            }
        }
    }
    if (largest < static_cast<int64_t>(kResourceSlots)) {
        return GLES_STATUS_OK;
    }
    // The printed number is the highest slot plus one, the table length it would need: slot 16
    // gives 17 against 16.
    cpom_info_log_printf(s.log, "", "The number of usharp (%u) is greater than the maximum number allowed (%u).",
                         static_cast<uint32_t>(largest + 1), kResourceSlots);
    return GLES_STATUS_FAILED;
}

// Vertex attribute placement.
constexpr int64_t kFree = -1;
// Differs from kFree, so a word marked with it is seen as taken, and an input marked with it is
// left alone by the automatic placement. It is not a location and must not be used as an index.
constexpr int64_t kExplicit = -2;
constexpr uint32_t kAttributeMessage = 256;

// Shared by the offset, size and fitting errors, so these three carry the same code under a given
// language.
const char* attribute_code(uint32_t language)
{
    return language == kLanguageEs1 ? "L0004" : "L0003";
}

const char* name_of(const cpom_type_node* node)
{
    return node->name != nullptr ? node->name : "";
}

// The prefix decides the range an input may use: names with it are placed automatically from N up
// to 2N - 1, others within the first N locations.
bool is_builtin_name(const cpom_type_node* node)
{
    return name_begins(node, "gl_");
}

// Locations a vertex input takes: a matrix's columns, else one.
int64_t attribute_slots(const cpom_type_node* node)
{
    return node->kind == CPOM_KIND_MATRIX ? static_cast<int64_t>(node->vector_size) : 1;
}

// Two maps that mirror each other, both of 2N words with -1 for an empty word. An input at
// compiler slot 3 bound to location 5 gives slot[3] = 5 and location[5] = 3. Both must be updated
// together, as the automatic placement reads both.
struct attribute_maps {
    int32_t* slot;      // compiler slot -> location given to it
    int32_t* location;  // location -> compiler slot, or -2 for an explicit location
    int64_t words;      // 2N
};

// Tells whether count words from first lie inside the maps. It must come before a node's offset is
// used as an index, because the offset may be negative or past the end.
bool within(const attribute_maps& maps, int64_t first, int64_t count)
{
    return first >= 0 && count >= 0 && first + count <= maps.words;
}

// An input with a fixed location: 0, or 3 after its line.
int place_fixed(const attribute_maps& maps, const cpom_type_node* node, const cmpbe_strdict* bindings, int64_t n,
                uint32_t language, cpom_info_log* log)
{
    // An explicit location wins over a binding: the bindings are consulted only for inputs whose
    // location is -1.
    const int64_t c = attribute_slots(node);
    const int64_t offset = node->offset_word;
    if (node->location != -1) {
        // Valid explicit locations are 0 to n - 1, so with a limit of 16 the message gives 15 as
        // the largest.
        if (node->location >= n || node->location < 0) {
            cpom_info_log_printf(log, "",
                                 "Explicit location '%d' assigned to vertex input '%s' is larger than the max "
                                 "supported value, '%d'\n",
                                 node->location, name_of(node), static_cast<int32_t>(n - 1));
            return GLES_STATUS_FAILED;
        }
        // The compiler's slot indexes the maps: one outside them has no
        // word to mark.
        if (!within(maps, offset, c)) {
            cpom_log_attribute_offset_error(log, name_of(node), language);
            return GLES_STATUS_FAILED;
        }
        // Tests and marks in one pass. When a word is already taken, some words may have been
        // marked before it, but the failure ends the whole check and the maps are not read again.
        // Sharing is refused here under every language.
        for (int64_t k = c - 1; k >= 0; --k) {
            if (maps.location[offset + k] != kFree) {
                cpom_info_log_append(log, "", "Attribute aliasing not permitted");
                return GLES_STATUS_FAILED;
            }
            maps.slot[offset + k] = static_cast<int32_t>(kExplicit);
            maps.location[offset + k] = static_cast<int32_t>(kExplicit);
        }
        return GLES_STATUS_OK;
    }
    uint64_t bound = 0;
    // An input with no entry in the bindings is no error. It stays unmarked, which is how the
    // automatic placement later recognises it.
    if (bindings == nullptr || node->name == nullptr || cmpbe_strdict_lookup_key(bindings, node->name, &bound) != 0) {
        return GLES_STATUS_OK;
    }
    if (!within(maps, offset, c)) {
        cpom_log_attribute_offset_error(log, name_of(node), language);
        return GLES_STATUS_FAILED;
    }
    // The first comparison is made unsigned, so that a huge bound value is refused before the cast
    // could make it negative. With 32 words a four-column matrix fits at 28, since 28 + 4 = 32,
    // and is refused at 29.
    if (bound > static_cast<uint64_t>(maps.words) || static_cast<int64_t>(bound) + c > maps.words) {
        cpom_log_attribute_size_error(log, name_of(node), language);
        return GLES_STATUS_FAILED;
    }
    const int64_t b = static_cast<int64_t>(bound);
    for (int64_t k = c - 1; k >= 0; --k) {
        // Under language 1 bound inputs may share locations.
        if (language != kLanguageEs1 && maps.location[b + k] != kFree) {
            cpom_info_log_append(log, "", "Attribute aliasing not permitted");
            return GLES_STATUS_FAILED;
        }
        // When inputs share a location under language 1, the location word keeps the input placed
        // last, while each input's own slot word still holds its location.
        maps.slot[offset + k] = static_cast<int32_t>(b + k);
        maps.location[b + k] = static_cast<int32_t>(offset + k);
    }
    return GLES_STATUS_OK;
}

// Counts free words from first and stops at a taken word, at the end of the maps or at wanted.
// With 4 and 5 free and 6 taken, a request for 4 from location 4 gives 2, and the caller moves on.
int64_t free_run(const attribute_maps& maps, int64_t first, int64_t wanted)
{
    int64_t run = 0;
    while (run < wanted && first + run < maps.words && maps.location[first + run] == kFree) {
        ++run;
    }
    return run;
}

// An input of s slots placed automatically: 0, or 3 after its line.
int place_automatic(const attribute_maps& maps, const cpom_type_node* node, int64_t s, int64_t n, uint32_t language,
                    cpom_info_log* log)
{
    // For a limit of 16, a four-column matrix with an ordinary name is tried at locations 0 to 12,
    // one with a built-in name at 16 to 28. The two ranges keep built-in inputs from using up the
    // application's locations.
    const bool builtin = is_builtin_name(node);
    const int64_t start = builtin ? n : 0;
    const int64_t bound = builtin ? 2 * n : n;
    const int64_t offset = node->offset_word;
    // The loop has no end condition of its own: it ends with a placement, or with the error once
    // the run can no longer fit below the bound.
    for (int64_t l = start;; ++l) {
        // A name of the application's own is always tried at location 0.
        if ((builtin || l != start) && l > bound - s) {
            cpom_info_log_append(log, attribute_code(language), "Not able to fit attributes");
            return GLES_STATUS_FAILED;
        }
        // First fit: the lowest start with s free words in a row is taken. The index is compared
        // with the map size before the word is read.
        if (l >= maps.words || maps.location[l] != kFree || free_run(maps, l, s) != s) {
            continue;
        }
        // The location words are known to be inside the map, as free_run has walked over them. The
        // slot words are not: the caller tested only the first one, so a matrix near the end can
        // have columns past it.
        for (int64_t k = 0; k < s; ++k) {
            if (offset + k < maps.words) {
                maps.slot[offset + k] = static_cast<int32_t>(l + k);
            }
            maps.location[l + k] = static_cast<int32_t>(offset + k);
        }
        return GLES_STATUS_OK;
    }
}

}  // namespace

// Reports an input with a fixed location whose compiler slots do not fit the maps. A null name is
// printed as an empty one.
void cpom_log_attribute_offset_error(cpom_info_log* log, const char* name, uint32_t language)
{
    char message[kAttributeMessage] = {};
    // A longer name is cut at 255 characters.
    (void)snprintf_s(message, sizeof(message), sizeof(message) - 1,
                     "The initial offset for attribute %s exceed the maximum attribute size.",
                     name != nullptr ? name : "");
    cpom_info_log_append(log, attribute_code(language), message);
}

// Reports an input that runs past its range, either at the location it is bound to or, in the
// closing pass, at its compiler slot.
void cpom_log_attribute_size_error(cpom_info_log* log, const char* name, uint32_t language)
{
    char message[kAttributeMessage] = {};
    (void)snprintf_s(message, sizeof(message), sizeof(message) - 1, "Attribute %s exceeded the maximum attribute size",
                     name != nullptr ? name : "");
    cpom_info_log_append(log, attribute_code(language), message);
}

// Decides whether the vertex inputs can be placed within the attribute limit. The placement is a
// trial: the maps are dropped at the end and the nodes are const, so a caller learns only the
// status. Null inputs or limits fail without a log line; an empty list passes.
int cpom_check_vertex_attributes(cctx_context* context, const cpom_symbol_list* inputs,
                                 const cmpbe_strdict* bindings, cpom_info_log* log, uint32_t language,
                                 const uint32_t* limits)
{
    if (inputs == nullptr || limits == nullptr) {
        return GLES_STATUS_FAILED;
    }
    const int64_t n = limits[CPOM_LIMIT_VERTEX_ATTRIBUTES];
    const uint64_t count = inputs->entries != nullptr ? inputs->next : 0;
    // Gives null for entries to be ignored: those without a node and those whose node has no
    // stored stage. Each pass goes through it, so they all see the same set of inputs.
    auto input = [&](uint64_t i) -> const cpom_type_node* {
        const cpom_type_node* node = inputs->entries[i].node;
        return node != nullptr && node->stored_stages != 0 ? node : nullptr;
    };
    // Under language 1 with no bindings, null or empty, the placement is skipped and only the
    // closing range check runs.
    const bool replay = !(language == kLanguageEs1 && (bindings == nullptr || cmpbe_strdict_size(bindings) == 0));
    if (replay) {
        // Twice the limit, for the ordinary and built-in ranges. A limit of 16 gives 32 words, 128
        // bytes for each map.
        attribute_maps maps{nullptr, nullptr, 2 * n};
        const uint64_t bytes = static_cast<uint64_t>(maps.words) * sizeof(int32_t);
        // A limit of 0 needs no maps, and they stay null; the range tests then refuse every index,
        // so they are not read. With a nonzero size a missing context leaves them null too, and
        // that is reported as out of memory. The memory comes from the link's linear allocator and
        // is not released here.
        if (context != nullptr && context->cpom != nullptr && bytes != 0) {
            maps.slot = static_cast<int32_t*>(cmem_linear_alloc(&context->cpom->link_linear, bytes));
            maps.location = static_cast<int32_t*>(cmem_linear_alloc(&context->cpom->link_linear, bytes));
        }
        if (bytes != 0 && (maps.slot == nullptr || maps.location == nullptr)) {
            return GLES_STATUS_NO_MEMORY;
        }
        // Both maps must be wholly free before the first placement, since any other value reads as
        // a taken word.
        for (int64_t w = 0; w < maps.words; ++w) {
            maps.slot[w] = static_cast<int32_t>(kFree);
            maps.location[w] = static_cast<int32_t>(kFree);
        }
        // Fixed locations go in before any automatic placement; otherwise an input free to go
        // anywhere could take a location that another one must have.
        for (uint64_t i = 0; i < count; ++i) {
            const cpom_type_node* node = input(i);
            if (node != nullptr && place_fixed(maps, node, bindings, n, language, log) != GLES_STATUS_OK) {
                return GLES_STATUS_FAILED;
            }
        }
        // Matrices first, so that they find runs before single slots
        // scatter; the last inputs first within each size.
        for (int64_t s = 4; s >= 1; --s) {
            for (uint64_t i = count; i-- > 0;) {
                const cpom_type_node* node = input(i);
                // Takes only inputs of the current size that are still unplaced. The range test
                // must precede the map read; an input whose slot lies past the end is skipped here
                // and reported by the closing pass.
                if (node == nullptr || attribute_slots(node) != s || !within(maps, node->offset_word, 1) ||
                    maps.slot[node->offset_word] != kFree) {
                    continue;
                }
                if (place_automatic(maps, node, s, n, language, log) != GLES_STATUS_OK) {
                    return GLES_STATUS_FAILED;
                }
            }
        }
    }
    // From here on errors no longer return at once, so the log names every input that is out of
    // range.
    int result = GLES_STATUS_OK;
    for (uint64_t i = 0; i < count; ++i) {
        const cpom_type_node* node = input(i);
        if (node == nullptr) {
            continue;
        }
        // With a limit of 16, a vector at slot 15 ends at 16 and passes, while a four-column
        // matrix at slot 13 ends at 17 and fails. With a built-in name the same matrix passes, as
        // its range is 32.
        const int64_t range = is_builtin_name(node) ? 2 * n : n;
        if (static_cast<int64_t>(node->offset_word) + attribute_slots(node) > range) {
            cpom_log_attribute_size_error(log, name_of(node), language);
            result = GLES_STATUS_FAILED;
        }
    }
    return result;
}

// The names stand in the order of the stage numbers and are indexed by them, so a change to the
// stage enumeration must be repeated here. A number out of range gives an empty string, which can
// still be printed.
const char* cpom_stage_name(cpom_stage stage)
{
    static const char* const names[CPOM_STAGE_COUNT] = {
        "compute", "vertex", "tessellation control", "tessellation evaluation", "geometry", "fragment"};
    return stage < CPOM_STAGE_COUNT ? names[stage] : "";
}

// Finds a node's last location in one of two ways: computed from its explicit location, or read
// from the record made for its last slot. Null records are allowed and pass the nodes that depend
// on them; a null program, list or limits fails.
int cpom_check_uniform_locations(const cpom_linked_program* program, const cpom_linked_list* list,
                                 const cpom_uniform* records, uint32_t record_count, const uint32_t* limits,
                                 cpom_info_log* log)
{
    if (program == nullptr || list == nullptr || limits == nullptr) {
        return GLES_STATUS_FAILED;
    }
    const uint32_t locations = limits[CPOM_LIMIT_UNIFORM_LOCATIONS];
    for (uint32_t i = 0; i < list->count; ++i) {
        const cpom_type_node* node = nth(*list, i);
        if (node == nullptr) {
            continue;
        }
        // Names with this prefix are not judged by their explicit location; they go on to the
        // record lookup below like nodes without one.
        if (node->location != -1 && !name_begins(node, "gl_orvanta")) {
            // The last slot counts, not the first. With 1024 locations, a uniform at 1022 with 4
            // slots ends at 1025 and fails, and the message prints that last location.
            const int64_t last = static_cast<int64_t>(node->location) + node->slots - 1;
            if (last >= static_cast<int64_t>(locations)) {
                cpom_info_log_printf(log, "L0005", "Explicit location %d for uniform '%s' exceeds limit.",
                                     static_cast<int32_t>(last), node->name != nullptr ? node->name : "");
                return GLES_STATUS_FAILED;
            }
            continue;
        }
        // A node that is unused by the linked stages, has no record index or has no slots has
        // nothing to look up. The sign tests also make the unsigned casts below valid.
        if (!counts_anywhere(node, program->stage_mask) || node->index < 0 || node->slots <= 0) {
            continue;
        }
        // A node's records are consecutive: index 10 with 3 slots ends at record 12. Only this
        // last record is tested, so the check relies on locations rising within a node.
        const uint64_t last = static_cast<uint64_t>(node->index) + static_cast<uint64_t>(node->slots) - 1;
        if (records == nullptr || last >= record_count) {
            continue;  // no record was made for the node: nothing was assigned
        }
        // A negative location means that none was given, and it passes. Valid ones are 0 to
        // locations - 1, so 1024 fails against a limit of 1024.
        const int32_t location = cpom_uniform_location(&records[last]);
        if (location >= 0 && static_cast<uint32_t>(location) >= locations) {
            cpom_info_log_append(log, "L0005", "Too many uniform locations.");
            return GLES_STATUS_FAILED;
        }
    }
    return GLES_STATUS_OK;
}

// Bounds the record space that each program list would need, from the nodes alone and without
// reading any records. The program must not be null; with null limits only the comparison with the
// location limit is left out.
int cpom_check_record_bounds(const cpom_linked_program* program, const uint32_t* limits, cpom_info_log* log)
{
    // Each row is judged by itself, not as part of a common sum. The two sampler lists share a
    // name, so their messages read the same.
    static const struct {
        cpom_linked_list_index list;
        const char* what;
    } lists[] = {
        {CPOM_LINKED_UNIFORMS, "uniforms"},         {CPOM_LINKED_UNIFORM_BLOCKS, "uniform blocks"},
        {CPOM_LINKED_STORAGE_BLOCKS, "storage blocks"}, {CPOM_LINKED_SAMPLERS, "samplers"},
        {CPOM_LINKED_PURE_SAMPLERS, "samplers"},    {CPOM_LINKED_IMAGES, "image uniforms"},
        {CPOM_LINKED_INPUTS, "inputs"},             {CPOM_LINKED_OUTPUTS, "outputs"},
    };
    for (const auto& entry : lists) {
        const cpom_linked_list& list = program->lists[entry.list];
        uint64_t total = 0;
        uint64_t located = 0;
        for (uint32_t i = 0; i < list.count; ++i) {
            const cpom_type_node* node = nth(list, i);
            // A node counts when it is either active or stored in some stage; the stage mask of
            // the link plays no part here.
            if (node == nullptr || (node->active_stages == 0 && node->stored_stages == 0)) {
                continue;
            }
            // The extent and the slot count are different measures: total is for record space,
            // located for locations, and only active nodes add to the second.
            total += cpom_type_record_extent(node);
            if (node->active_stages != 0 && !name_begins(node, "gl_orvanta")) {
                located += slot_count(node);
            }
            // Tested after each node, so the walk ends at the first excess. The printed number is
            // the sum reached so far, not that of the whole list.
            if (total > CPOM_MAX_RECORD_SLOTS) {
                cpom_info_log_printf(log, "L0005", "The number of %s (%llu) is greater than the maximum number allowed (%u).",
                                     entry.what, static_cast<unsigned long long>(total),
                                     static_cast<uint32_t>(CPOM_MAX_RECORD_SLOTS));
                return GLES_STATUS_FAILED;
            }
        }
        // Every active default uniform takes a location of its own for each
        // slot: more slots than locations can never link.
        if (entry.list == CPOM_LINKED_UNIFORMS && limits != nullptr && located > limits[CPOM_LIMIT_UNIFORM_LOCATIONS]) {
            cpom_info_log_append(log, "L0005", "Too many uniform locations.");
            return GLES_STATUS_FAILED;
        }
    }
    return GLES_STATUS_OK;
}

// Runs the sections in a fixed order, which is also the order of their log lines. A null program
// or null limits fails without a line.
int cpom_check_program_limits(const cpom_linked_program* program, const uint32_t* limits, cpom_info_log* log,
                              uint32_t language)
{
    if (program == nullptr || limits == nullptr) {
        return GLES_STATUS_FAILED;
    }
    // The values are matched to the fields by position, so a field added to or moved in
    // limits_state needs the same change here.
    const limits_state s{program, limits, log, program->stage_mask, lowest_stage(program->stage_mask)};
    // The results are joined with |=, which evaluates the call each time. A logical or would skip
    // the sections after the first failure, and their log lines would be lost.
    bool failed = check_uniforms(s) != GLES_STATUS_OK;
    // Each list is passed with the record array that its node indexes refer to, and must stay
    // paired with it. The list of pure samplers is not counted by any section here.
    failed |= check_opaque(s, CPOM_LINKED_SAMPLERS, CPOM_RECORDS_OPAQUE_A, CPOM_LIMIT_SAMPLERS,
                           CPOM_LIMIT_ALL_SAMPLERS, "",
                           "The number of %s samplers (%u) is greater than the maximum number allowed (%u).",
                           "The number of combined samplers (%u) is greater than the maximum number allowed (%u).") !=
              GLES_STATUS_OK;
    failed |= check_opaque(s, CPOM_LINKED_IMAGES, CPOM_RECORDS_OPAQUE_C, CPOM_LIMIT_IMAGES, CPOM_LIMIT_ALL_IMAGES,
                           "L0005",
                           "The number of %s image uniforms (%u) is greater than the maximum number allowed (%u).",
                           "The number of combined image uniforms (%u) is greater than the maximum number allowed "
                           "(%u).") != GLES_STATUS_OK;
    failed |= check_storage_blocks(s) != GLES_STATUS_OK;
    failed |= check_atomic_counters(s) != GLES_STATUS_OK;
    failed |= check_varyings(s, language) != GLES_STATUS_OK;
    failed |= check_output_resources(s) != GLES_STATUS_OK;
    failed |= check_work_group(s) != GLES_STATUS_OK;
    failed |= check_geometry_vertices(s) != GLES_STATUS_OK;
    failed |= check_resource_slots(s) != GLES_STATUS_OK;
    return failed ? GLES_STATUS_FAILED : GLES_STATUS_OK;
}

// The link driver's steps.
int cpom_link_assign_attributes(cctx_context* context, cpom_link_work* work, cpom_linked_program*,
                                const cmpbe_strdict* bindings, uint32_t language, const uint32_t* params,
                                cpom_info_log* log)
{
    // Takes the vertex stage's own input list, not the merged program list. Here params serves as
    // the limit words, and the check takes log, language and limits in that order. The linked
    // program is left untouched.
    return cpom_check_vertex_attributes(context, &work->slots[CPOM_STAGE_VERTEX][CPOM_SLOT_INPUTS].list, bindings,
                                        log, language, params);
}

int cpom_link_check_limits(cctx_context*, cpom_link_work*, cpom_linked_program* linked, const uint32_t* params,
                           uint32_t language, cpom_info_log* log)
{
    // Only the linked program is looked at, so its lists, pairs and records must be filled before
    // this step. The arguments change order on the way: the log goes before the language.
    return cpom_check_program_limits(linked, params, log, language);
}
