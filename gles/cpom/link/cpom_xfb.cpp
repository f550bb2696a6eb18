/*
 * Turns the output names of a capture request into nodes, locations, byte offsets and buffer
 * strides, kept in the program's symbol table. The link entry picks the capture stage and its
 * output list; the build step then copies the names, resolves them, widens the nodes, checks the
 * limits and computes the strides, in that order. Strides come last because they are derived from
 * the storage shifts that widening sets. Resolving and widening change the type nodes of the
 * output list themselves, not copies. A failed check clears the varying list, while a passed one
 * leaves the strides for cpom_linked_program_copy_constants to hand to the draw path.
 */
#include "gles/cpom/link/cpom_xfb.h"

#include <string.h>

#include <initializer_list>

#include "gles/base/cdbg.h"
#include "gles/cpom/link/cpom_link.h"
#include "gles/cpom/link/cpom_link_checks.h"
#include "gles/cpom/cpom_module.h"
#include "umd/utils/secure/securec.h"

namespace {

// Replaces the nodes' -1 in the unsigned location arrays. Both ends of a varying's range get it
// together, so testing first_location is enough.
constexpr uint32_t kNoLocation = 0xFFFFFFFFu;
// A shift, not a size: a component takes 1 << 2 = 4 bytes, so a captured vec3 measures 3 << 2 = 12
// bytes.
constexpr uint32_t kCapturedShift = 2;
constexpr uint32_t kGlSeparateAttribs = 0x8C8D;
constexpr uint32_t kSeparateMode = 1;

bool has_stage(uint16_t mask, uint32_t stage)
{
    return (mask & (1u << stage)) != 0;
}

bool is_basic(uint32_t kind)
{
    return kind >= CPOM_KIND_FLOAT && kind <= CPOM_KIND_BOOL;
}

// Counts down from the fragment stage, so the first bit found is the highest. CPOM_STAGE_COUNT
// means that none of the stages walked is in the mask.
uint32_t highest_stage(uint16_t mask)
{
    for (uint32_t stage = CPOM_STAGE_FRAGMENT + 1; stage-- > 0;) {
        if (has_stage(mask, stage)) {
            return stage;
        }
    }
    return CPOM_STAGE_COUNT;
}

// The request's mode: the GL layer hands over the GL enumerant, stored
// requests the 1 of separate capture.
uint32_t separate_of(uint32_t mode)
{
    // Any other value, zero included, selects interleaved capture into a single buffer.
    return mode == kSeparateMode || mode == kGlSeparateAttribs ? 1 : 0;
}

// The outputs of a stage as one of the program's internally linked pairs
// records them: the pair whose lower stage it is.
const cpom_linked_list* pair_outputs(const cpom_linked_program* program, uint32_t stage)
{
    // The count is also bounded by the array's size, so a larger pair_count cannot read past the
    // pairs. A stage without a pair yields null, with which resolve finds no name at all.
    for (uint32_t p = 0; p < program->pair_count && p < CPOM_PAIR_LISTS; ++p) {
        if (program->pairs[p].from_stage == stage) {
            return &program->pairs[p].list;
        }
    }
    return nullptr;
}

// Switches a captured node (and the elements of a captured array) to
// 32-bit storage.
void switch_to_32_bit(cpom_type_node* node)
{
    // Visits each array level and then the first node that is not an array: float a[2][3] changes
    // three nodes. Repeating the switch gives the same result, which matters when two varyings
    // share a node.
    for (cpom_type_node* level = node; level != nullptr;
         level = level->kind == CPOM_KIND_ARRAY ? level->element : nullptr) {
        level->precision = 1;
        if (level->size > 0) {
            level->size = (level->size + 3) & ~3;
        }
        // Vectors and scalars keep their component shift in data_type, matrices in element_size;
        // cpom_xfb_element_size reads the same field for each kind.
        if (level->kind >= CPOM_KIND_FLOAT && level->kind <= CPOM_KIND_UINT) {
            level->data_type = kCapturedShift;
        } else if (level->kind == CPOM_KIND_MATRIX) {
            level->element_size = kCapturedShift;
        }
    }
}

uint32_t value_size(const cpom_type_node* node)
{
    // Has to start at zero because the sizing function adds to it. A null node, left by a name
    // that did not resolve, measures 0 bytes.
    uint32_t size = 0;
    if (node != nullptr) {
        cpom_xfb_element_size(node, 0, &size);
    }
    return size;
}

bool present_in(const cpom_type_node* node, uint32_t stage)
{
    // Stage numbers from 16 up count as absent and never reach the shift.
    return node != nullptr && stage < 16 && (node->present_stages & (1u << stage)) != 0;
}

// Two varyings name the same output: the same first location, or, for
// outputs without one, the same node.
bool same_output(const cpom_xfb_varying_list& list, uint32_t a, uint32_t b)
{
    // Entries behind the first unresolved name still hold zeros from their allocation. Without
    // this test their location 0 would match a varying that really starts at location 0.
    if (list.nodes[a] == nullptr || list.nodes[b] == nullptr) {
        return false;
    }
    // When only one of the two has a location, a real number meets kNoLocation and they differ.
    // When neither has one the locations would be equal for unrelated outputs, so the nodes
    // decide.
    if (list.first_location[a] != kNoLocation || list.first_location[b] != kNoLocation) {
        return list.first_location[a] == list.first_location[b];
    }
    return list.nodes[a] == list.nodes[b];
}

// Empties the list, so a message that prints its names or counts must be written before this call.
int fail(cpom_xfb_varying_list* list)
{
    cpom_xfb_varying_list_clear(list);
    return GLES_STATUS_FAILED;
}

// The checks against the GL limits; 0 or 3 after the lines are written.
int check(cpom_xfb_varying_list* list, const uint32_t* limits, cpom_info_log* log)
{
    // The first bad varying ends the check. Resolve gives up at its first unresolved name, so this
    // loop meets that entry before the unfilled ones behind it.
    for (uint32_t i = 0; i < list->count; ++i) {
        const cpom_type_node* node = list->nodes[i];
        if (node == nullptr || !present_in(node, list->capture_stage)) {
            cpom_info_log_printf(log, "",
                                 "Variable specified in the transform feedback varyings array is not declared as an "
                                 "output in the %s shader.",
                                 cpom_stage_name(cpom_stage_at(list->capture_stage)));
            return fail(list);
        }
        if (node->kind == CPOM_KIND_STRUCT) {
            cpom_info_log_printf(log, "",
                                 "Variable %s specified in the transform feedback varying array is of type "
                                 "struct.\nStruct members must be specified individually.",
                                 list->names[i]);
            return fail(list);
        }
        // An array passes the struct test above by its own kind, so its base is examined as well:
        // for S s[2], the name s is refused here.
        const cpom_type_node* base = cpom_type_base(node);
        if (node->kind == CPOM_KIND_ARRAY && base != nullptr && base->kind == CPOM_KIND_STRUCT) {
            cpom_info_log_printf(log, "",
                                 "Variable %s specified in the transform feedback varying array is of type array of "
                                 "struct.\nStruct members of array elements must be specified individually.",
                                 list->names[i]);
            return fail(list);
        }
        // The comparison is symmetric, so looking at later entries alone covers every pair.
        for (uint32_t j = i + 1; j < list->count; ++j) {
            if (same_output(*list, i, j)) {
                cpom_info_log_printf(log, "",
                                     "More than one entry in the transform feedback varying array refers to the same "
                                     "output variable %s.",
                                     list->names[i]);
                return fail(list);
            }
        }
        // An array at locations 4 to 7 and an entry starting at 5 overlap, since 4 <= 5 <= 7. The
        // inner loop starts at 0 because the element may be requested before its array.
        if (node->kind == CPOM_KIND_ARRAY && list->first_location[i] != kNoLocation) {
            for (uint32_t j = 0; j < list->count; ++j) {
                const uint32_t at = list->first_location[j];
                if (j != i && list->nodes[j] != nullptr && at != kNoLocation && at >= list->first_location[i] &&
                    at <= list->last_location[i]) {
                    cpom_info_log_printf(log, "",
                                         "An entry of the transform feedback varying array is an element of an array "
                                         "which is already captured: %s is contained in %s.",
                                         list->names[j], list->names[i]);
                    return fail(list);
                }
            }
        }
    }
    if (list->separate != 0) {
        // Both separate-mode limits are tested to the end before failing, so one link can log the
        // count line and a line for each oversized varying. The list has to stay whole until then.
        bool failed = false;
        if (list->count > limits[CPOM_LIMIT_XFB_SEPARATE_ATTRIBS]) {
            cpom_info_log_printf(log, "",
                                 "The number of variables specified in varyings is %u and is greater than the "
                                 "constant GL_MAX_TRANSFORM_FEEDBACK_SEPARATE_ATTRIBS = %u.",
                                 list->count, limits[CPOM_LIMIT_XFB_SEPARATE_ATTRIBS]);
            failed = true;
        }
        for (uint32_t i = 0; i < list->count; ++i) {
            const uint32_t components = cpom_type_component_count(list->nodes[i]);
            if (components > limits[CPOM_LIMIT_XFB_SEPARATE_COMPONENTS]) {
                cpom_info_log_printf(log, "",
                                     "The number of components to capture in any output in varyings is %u and is "
                                     "greater than the constant GL_MAX_TRANSFORM_FEEDBACK_SEPARATE_COMPONENTS = %u.",
                                     components, limits[CPOM_LIMIT_XFB_SEPARATE_COMPONENTS]);
                failed = true;
            }
        }
        return failed ? fail(list) : GLES_STATUS_OK;
    }
    // Interleaved capture is bounded by the sum over all varyings: a vec4, a vec3 and a float make
    // 4 + 3 + 1 = 8 components.
    uint32_t total = 0;
    for (uint32_t i = 0; i < list->count; ++i) {
        total += cpom_type_component_count(list->nodes[i]);
    }
    if (total > limits[CPOM_LIMIT_XFB_INTERLEAVED_COMPONENTS]) {
        cpom_info_log_printf(log, "",
                             "The total number of components to capture is %u and is greater than theconstant "
                             "GL_MAX_TRANSFORM_FEEDBACK_INTERLEAVED_COMPONENTS = %u.",
                             total, limits[CPOM_LIMIT_XFB_INTERLEAVED_COMPONENTS]);
        return fail(list);
    }
    return GLES_STATUS_OK;
}

// Needs list->count set and above zero. On failure the arrays already allocated stay attached to
// the list, and the caller releases them by clearing it. The zero fill is relied on: a varying not
// yet resolved reads as a null node.
int allocate(cpom_xfb_varying_list* list, const cpom_xfb_varyings* request)
{
    const uint32_t n = list->count;
    list->names = static_cast<char**>(cpom_calloc(n, sizeof(char*)));
    list->first_location = static_cast<uint32_t*>(cpom_calloc(n, sizeof(uint32_t)));
    list->byte_offsets = static_cast<int32_t*>(cpom_calloc(n, sizeof(int32_t)));
    list->last_location = static_cast<uint32_t*>(cpom_calloc(n, sizeof(uint32_t)));
    list->nodes = static_cast<const cpom_type_node**>(cpom_calloc(n, sizeof(cpom_type_node*)));
    if (list->names == nullptr || list->first_location == nullptr || list->byte_offsets == nullptr ||
        list->last_location == nullptr || list->nodes == nullptr) {
        return GLES_STATUS_NO_MEMORY;
    }
    for (uint32_t i = 0; i < n; ++i) {
        const char* name = request->names != nullptr && request->names[i] != nullptr ? request->names[i] : "";
        const size_t length = strnlen(name, CPOM_NAME_COMPARE_LIMIT);
        // The extra zeroed byte ends the string, since the copy below moves length bytes without a
        // terminator. Names longer than CPOM_NAME_COMPARE_LIMIT are cut there.
        list->names[i] = static_cast<char*>(cpom_calloc(length + 1, 1));
        if (list->names[i] == nullptr) {
            return GLES_STATUS_NO_MEMORY;
        }
        if (length != 0 && memcpy_s(list->names[i], length + 1, name, length) != 0) {
            cpom_log_copy_failure();
            return GLES_STATUS_NO_MEMORY;
        }
    }
    return GLES_STATUS_OK;
}

// The name as the capture stage knows it: the geometry stage writes its own
// copies of the position and the point size.
const char* resolved_name(const char* name, uint32_t stage)
{
    if (stage != CPOM_STAGE_GEOMETRY) {
        return name;
    }
    if (strcmp(name, "gl_Position") == 0) {
        return "gl_orvanta_XFB_Position";
    }
    if (strcmp(name, "gl_PointSize") == 0) {
        return "gl_orvanta_XFB_PointSize";
    }
    return name;
}

// Resolves the varyings in order; the first that resolves to nothing
// ends the walk.  Returns whether every varying resolved.
bool resolve(cpom_xfb_varying_list* list, const cpom_linked_list* outputs)
{
    for (uint32_t i = 0; i < list->count; ++i) {
        int32_t record = 0;
        int32_t total = 0;
        int32_t size = 0;
        const cpom_type_node* top = nullptr;
        // Only the lookup uses the substituted name. The list keeps the requested spelling, which
        // the messages and the two built-in tests below depend on.
        const char* name = resolved_name(list->names[i], list->capture_stage);
        const cpom_type_node* found =
            outputs != nullptr && outputs->nodes != nullptr
                ? cpom_symbols_resolve(outputs->nodes, outputs->count, name, 0, &record, &total, &size, &top)
                : nullptr;
        if (found == nullptr || top == nullptr) {
            list->first_location[i] = kNoLocation;
            list->last_location[i] = kNoLocation;
            list->byte_offsets[i] = -1;
            return false;
        }
        auto* node = const_cast<cpom_type_node*>(found);
        list->nodes[i] = node;
        // The location belongs to the top node, while the node found may be a member or element
        // inside it. A stage beyond the slot table gives -1 instead of an index past stage_words.
        const int32_t location = list->capture_stage < CPOM_STAGE_SLOT_COUNT ? top->stage_words[list->capture_stage] : -1;
        // Location 3 with a total of 2 gives 5. The -1 has to be caught before the addition, or it
        // would turn into 1 and pass for a real location.
        list->first_location[i] = location == -1 ? kNoLocation : static_cast<uint32_t>(location + total);
        // The resolved size counts units of four bytes: size 3 under a top node at offset 16 gives
        // 3 * 4 + 16 = 28. An offset of -1 counts as 0.
        list->byte_offsets[i] = size * 4 + (top->offset_word != -1 ? top->offset_word : 0);
        if (strcmp(list->names[i], "gl_Position") == 0) {
            node->type_code = CPOM_TYPE_CODE_POSITION;
        } else if (strcmp(list->names[i], "gl_PointSize") == 0) {
            node->type_code = CMPBE_SEMANTICS_POINT_SIZE_ALT;
        }
        const_cast<cpom_type_node*>(top)->xfb_captured = 1;
        const bool spans = node->kind == CPOM_KIND_MATRIX || node->kind == CPOM_KIND_ARRAY;
        // A matrix at location 4 with 4 slots ends at 4 + 4 - 1 = 7. In the other cases both ends
        // are equal, and kNoLocation is carried over unchanged.
        list->last_location[i] = spans && list->first_location[i] != kNoLocation && node->slots > 0
                                     ? list->first_location[i] + static_cast<uint32_t>(node->slots) - 1
                                     : list->first_location[i];
    }
    return true;
}

}  // namespace

void cpom_xfb_element_size(const cpom_type_node* node, uint32_t position, uint32_t* size)
{
    if (node == nullptr || size == nullptr) {
        return;
    }
    if (is_basic(node->kind)) {
        *size += node->vector_size << node->data_type;
    } else if (node->kind == CPOM_KIND_MATRIX) {
        *size += (cpom_matrix_columns(node) * static_cast<uint32_t>(node->rows > 0 ? node->rows : 0))
                 << node->element_size;
    } else if (node->kind == CPOM_KIND_ARRAY && node->element != nullptr) {
        // Each round adds one element to the same total, so three vec4 at shift 2 add 3 * 16 = 48
        // bytes. An array size of zero or less adds nothing.
        for (int32_t k = 0; k < node->array_size; ++k) {
            cpom_xfb_element_size(node->element, position, size);
        }
    }
}

void cpom_xfb_buffers_compute(cctx_context*, cpom_xfb_varying_list* list)
{
    if (list == nullptr || list->count == 0 || list->nodes == nullptr) {
        return;
    }
    // A full reset is needed because the interleaved stride is summed in place, and a shorter list
    // would otherwise leave strides of an earlier one behind.
    for (cpom_xfb_buffer& buffer : list->buffers) {
        buffer = cpom_xfb_buffer{};
    }
    // Decides the empty flag alone; a varying it matches still adds its bytes to the stride.
    auto unwritten = [&](uint32_t i) {
        return list->nodes[i] == nullptr || list->nodes[i]->type_code == CMPBE_SEMANTICS_UNSIZED ||
               list->first_location[i] == kNoLocation;
    };
    if (list->separate == 0) {
        list->buffer_count = 1;
        list->buffers[0].empty = 1;
        // A vec4 followed by a float gives a stride of 16 + 4 = 20. One written varying is enough
        // to make the buffer count as not empty.
        for (uint32_t i = 0; i < list->count; ++i) {
            list->buffers[0].stride += value_size(list->nodes[i]);
            if (!unwritten(i)) {
                list->buffers[0].empty = 0;
            }
        }
        return;
    }
    // The GL command refuses more separate varyings than buffers; a list
    // that has more anyway fills the buffers there are.
    list->buffer_count = list->count < CPOM_XFB_BUFFERS ? list->count : CPOM_XFB_BUFFERS;
    for (uint32_t i = 0; i < list->buffer_count; ++i) {
        list->buffers[i].stride = value_size(list->nodes[i]);
        list->buffers[i].empty = unwritten(i) ? 1 : 0;
    }
}

void cpom_linked_program_copy_constants(const cpom_linked_program* program, uint32_t words[CPOM_XFB_BUFFERS])
{
    const cpom_xfb_varying_list& list = program->symbols.xfb;
    const uint32_t count = list.buffer_count < CPOM_XFB_BUFFERS ? list.buffer_count : CPOM_XFB_BUFFERS;
    for (uint32_t i = 0; i < count; ++i) {
        // Only buffers of the two kinds the capture writes hold a stride.
        if (list.buffers[i].empty <= 1) {
            words[i] = list.buffers[i].stride;
        }
    }
}

int cpom_xfb_varyings_build(cctx_context* context, const cpom_linked_list* outputs, uint32_t capture_stage,
                            const cpom_xfb_varyings* request, const uint32_t* link_params, cpom_info_log* log,
                            cpom_linked_program* program)
{
    cpom_xfb_varying_list* list = &program->symbols.xfb;
    // Comes before the empty-request return, so a request without varyings also drops the result
    // of an earlier link.
    cpom_xfb_varying_list_clear(list);
    if (request == nullptr || request->count == 0) {
        return GLES_STATUS_OK;
    }
    list->count = request->count;
    list->separate = separate_of(request->buffer_mode);
    list->capture_stage = capture_stage;
    // Looks at the outputs, not at the request: the flag is set for a gl_Position that has an
    // offset, captured or not.
    for (uint32_t i = 0; outputs != nullptr && outputs->nodes != nullptr && i < outputs->count; ++i) {
        const cpom_type_node* node = outputs->nodes[i];
        if (node != nullptr && node->offset_word != -1 && node->name != nullptr &&
            strcmp(node->name, "gl_Position") == 0) {
            list->position_written = 1;
        }
    }
    if (allocate(list, request) != GLES_STATUS_OK) {
        CDBG_ERROR(CDBG_MODULE_CPOM, "out of memory for transform-feedback varyings");
        cpom_xfb_varying_list_clear(list);
        return GLES_STATUS_NO_MEMORY;
    }
    // Widening waits until every name has resolved, so a request that fails halfway leaves the
    // storage of its nodes as it was.
    if (resolve(list, outputs)) {
        for (uint32_t i = 0; i < list->count; ++i) {
            switch_to_32_bit(const_cast<cpom_type_node*>(list->nodes[i]));
        }
    }
    // The check has already cleared the list when it fails. Without limits an unresolved name is
    // no error here, and its null node adds 0 bytes to the strides.
    if (link_params != nullptr && check(list, link_params, log) != GLES_STATUS_OK) {
        return GLES_STATUS_FAILED;
    }
    // Runs after the widening because strides are computed from the new shifts. A program with
    // linked pairs but no fragment stage gets no strides here.
    if (program->pair_count == 0 || has_stage(program->stage_mask, CPOM_STAGE_FRAGMENT)) {
        cpom_xfb_buffers_compute(context, list);
    }
    return GLES_STATUS_OK;
}

int cpom_xfb_varyings_link(cctx_context* context, cpom_linked_program* program, uint16_t stage_mask,
                           const cpom_xfb_varyings* request, const uint32_t* link_params, cpom_info_log* log)
{
    if (program == nullptr) {
        return GLES_STATUS_FAILED;
    }
    // Tried from geometry back to vertex, so the first stage present is the last one that
    // processes vertices: with vertex and geometry in the mask, geometry is captured.
    uint32_t stage = CPOM_STAGE_COUNT;
    for (uint32_t candidate : {CPOM_STAGE_GEOMETRY, CPOM_STAGE_TESS_EVAL, CPOM_STAGE_VERTEX}) {
        if (has_stage(stage_mask, candidate)) {
            stage = candidate;
            break;
        }
    }
    // With none of the three stages in the mask this returns success before the request is read or
    // the old list cleared.
    if (stage == CPOM_STAGE_COUNT) {
        return GLES_STATUS_OK;
    }
    // The vertex stage's outputs keep a list of their own; a later stage's
    // are the program's when it is the last, else those of the pair it
    // feeds.
    const cpom_linked_list* outputs = stage == CPOM_STAGE_VERTEX ? &program->lists[CPOM_LINKED_STAGE_OUTPUTS]
                                      : highest_stage(stage_mask) == stage ? &program->lists[CPOM_LINKED_OUTPUTS]
                                                                           : pair_outputs(program, stage);
    return cpom_xfb_varyings_build(context, outputs, stage, request, link_params, log, program);
}

// The link driver's step.
int cpom_link_xfb_varyings(cctx_context* context, cpom_link_work* work, cpom_linked_program* linked,
                           const cpom_xfb_varyings* varyings, const uint32_t* params, cpom_info_log* log)
{
    return cpom_xfb_varyings_link(context, linked, work != nullptr ? work->stage_mask : linked->stage_mask, varyings,
                                  params, log);
}
