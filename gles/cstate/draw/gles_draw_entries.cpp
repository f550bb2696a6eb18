// The draw commands' bodies: instanced, range and indirect draws, the
// multi-draw-indirect commands, the merged-draw batch and the held
// repeated draw.
#include <stdint.h>

#include "gles/base/cdbg.h"
#include "gles/cstate/objects/gles_buffer.h"
#include "gles/cstate/state/gles_context.h"
#include "gles/cstate/draw/gles_draw.h"
#include "gles/cstate/state/gles_error.h"

namespace {

// Turns the GLES draw commands into gles_draw_submit requests, either at once or after gathering
// several into one. The instanced, range and indirect bodies check their arguments, set up the
// context's draw path and submit directly. Two gathering schemes share that path: the batch
// collects differing draws of one mode as indirect commands and sends them as a multi-draw, while
// the held draw counts identical repeats and sends them as one instanced draw. Both serve ES2
// contexts alone and want buffer-backed input, because the draw happens later than the call. The
// path's call.multi_instance is shared, so each body sets it again before it submits.
constexpr uint32_t kApiDrawArrays = 147;
constexpr uint32_t kApiDrawElements = 151;
constexpr uint32_t kApiDrawElementsBaseVertex = 152;
constexpr uint32_t kApiDrawElementsBaseVertexExt = 153;
constexpr uint32_t kApiDrawElementsBaseVertexOes = 154;
// Bytes of one tightly packed indirect command: four 32-bit words for arrays, five (20 bytes) for
// elements. MultiDraw falls back to these when the stride is zero.
constexpr GLsizei kArrayStride = 16;
constexpr GLsizei kElementStride = 20;
// Indirect draws pass counts that clear the count checks; the GPU reads
// the real ones.
constexpr GLsizei kIndirectCount = 3;
constexpr GLsizei kIndirectInstances = 2;
// Hold compares after it increments, so a run that starts from zero goes out at its sixteenth
// draw, when the counter reads 16.
constexpr uint32_t kHeldLimit = 15;

// Zero marks a type that is no index type. Mergeable refuses such a draw, which is what keeps the
// division in AppendElements from dividing by zero.
uint32_t IndexBytes(uint32_t type)
{
    switch (type) {
    case GL_UNSIGNED_BYTE:
        return 1;
    case GL_UNSIGNED_SHORT:
        return 2;
    case GL_UNSIGNED_INT:
        return 4;
    default:
        return 0;
    }
}

// A paused transform feedback counts as inactive, so draws may still merge while it is paused.
bool TransformFeedbackActive(gles_context* context)
{
    return gles_transform_feedback_is_active(context) != 0 && gles_transform_feedback_is_paused(context) == 0;
}

// Eligibility checks 1 and 3 to 7 of a merge; `own` is the stored API id
// the run needs.
bool Mergeable(gles_context* context, bool elements, GLsizei count, GLenum type)
{
    if (context->api_version != GLES_API_ES2) {
        return false;
    }
    const gles_draw_ops& ops = gles_draw_ops_current();
    // Zero and negative counts are not merged; the draw is left to the caller, and the batch holds
    // positive counts alone.
    if (ops.program_has_tess_or_geometry(context) != 0 || TransformFeedbackActive(context) || count <= 0) {
        return false;
    }
    if (elements && IndexBytes(type) == 0) {
        return false;
    }
    // Name 0 is the default vertex array. A merged draw reads its vertices at the flush, so an
    // attribute in client memory could have changed by then, and an indirect draw cannot source
    // client arrays anyway.
    if (ops.bound_vertex_array_name(context) == 0 || ops.vao_enabled_attribs_have_buffers(context) == 0) {
        return false;
    }
    // With an element buffer bound, `indices` is a byte offset into it, which AppendElements can
    // turn into a first index. A client pointer has no such meaning in an indirect command.
    return !elements || gles_vao_element_buffer(context) != nullptr;
}

// The base vertex entry point has three API ids, core, EXT and OES, and any of them satisfies a
// request for the core one. The batch then records the core id, so the flush has one value to
// test.
bool StoredIdIs(const gles_context* context, uint32_t id)
{
    if (id == kApiDrawElementsBaseVertex) {
        return context->current_api_id == kApiDrawElementsBaseVertex ||
               context->current_api_id == kApiDrawElementsBaseVertexExt ||
               context->current_api_id == kApiDrawElementsBaseVertexOes;
    }
    return context->current_api_id == id;
}

// The pending count and API id live in the context, not in the batch, so both places must be
// cleared together. A stale count would make the next append write past slot zero of an emptied
// batch.
void ClearBatch(gles_context* context, gles_draw_batch* batch)
{
    *batch = gles_draw_batch{};
    context->merged_count = 0;
    context->merged_api_id = 0;
}

// Adds one indexed draw to the batch and returns 1, or returns 0 with nothing recorded when there
// is no draw path. The caller must have passed Mergeable first, for the index type and the element
// buffer.
int AppendElements(gles_context* context, uint32_t id, uint32_t mode, int32_t count, uint32_t type,
                   const void* indices, int32_t base_vertex)
{
    gles_draw_path* path = gles_draw_path_get(context);
    if (path == nullptr) {
        return 0;
    }
    gles_draw_batch& batch = path->batch;
    // A multi-draw has one mode and one index type for all its commands, so a change of either
    // sends the pending batch out first. The flush brings merged_count back to zero, and the new
    // draw then starts the next batch in slot zero.
    if (context->merged_count != 0 &&
        (batch.mode != mode || context->merged_count >= GLES_DRAW_BATCH_MAX || batch.first_or_type != type)) {
        gles_draw_flush_merged(context);
    }
    const auto offset = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(indices));
    uint32_t* command = batch.element_commands[context->merged_count];
    // The words follow the GL indirect elements command: count, instance count, first index, base
    // vertex and a zero word.
    command[0] = static_cast<uint32_t>(count);
    command[1] = 1;
    // The command counts in indices, not bytes: an offset of 12 with GL_UNSIGNED_SHORT becomes
    // first index 6.
    command[2] = static_cast<uint32_t>(offset / IndexBytes(type));
    // A negative base vertex keeps its two's complement bits, so -1 is stored as 0xFFFFFFFF and
    // the GPU reads it as signed.
    command[3] = static_cast<uint32_t>(base_vertex);
    command[4] = 0;
    batch.mode = mode;
    // The last_ fields and base_vertex repeat the newest command in its API form. They matter when
    // the batch is flushed with a single draw, which goes out as an ordinary draw and not from the
    // command words.
    batch.last_count = static_cast<uint32_t>(count);
    batch.first_or_type = type;
    batch.last_indices = offset;
    batch.base_vertex = base_vertex;
    ++context->merged_count;
    // Plain and base vertex draws may share a batch, and the id is that of the newest one. Both
    // use element_commands, so either id leads the flush to the same upload.
    context->merged_api_id = static_cast<int32_t>(id);
    // Flushing as soon as the batch is full keeps merged_count a valid index for the next append.
    if (context->merged_count >= GLES_DRAW_BATCH_MAX) {
        gles_draw_flush_merged(context);
    }
    return 1;
}

// The held draw goes through the coalescer only when every input it
// reads is a buffer: a held draw over client memory would read it after
// the application changed it.
bool HoldsOnlyBuffers(gles_context* context, bool elements)
{
    const gles_draw_ops& ops = gles_draw_ops_current();
    if (ops.bound_vertex_array_name(context) == 0 || ops.vao_enabled_attribs_have_buffers(context) == 0) {
        return false;
    }
    return !elements || gles_vao_element_buffer(context) != nullptr;
}

// A coalescing body's hold: true when the draw is held.
bool Hold(gles_context* context, gles_draw_path* path, const gles_draw_held& draw)
{
    gles_draw_held& held = path->held;
    // Any differing parameter ends the run, because the held draws go out as instances of one draw
    // and can differ only in their uniforms.
    if (held.api_id != draw.api_id || held.mode != draw.mode || held.count != draw.count ||
        held.first_or_type != draw.first_or_type || held.indices != draw.indices ||
        held.base_vertex != draw.base_vertex) {
        // The flush reads the old parameters from path->held, so it has to come before they are
        // overwritten with the new draw.
        gles_draw_flush_deferred(context);
        const uint8_t count = held.held;
        held = draw;
        held.held = count;
    }
    const gles_draw_ops& ops = gles_draw_ops_current();
    gles_program_uniform_state* uniforms = ops.program_uniform_state(context);
    // The first draw of a run uses the uniforms where they stand; each later one moves the
    // program's uniform state on to the next instance before it is counted.
    if (held.held != 0 && uniforms != nullptr) {
        ops.program_uniforms_next_instance(uniforms);
    }
    // Refusing here leaves the new draw uncounted. Coalesce then flushes what was held before and
    // submits this draw directly.
    if (uniforms == nullptr || uniforms->coalescing_allowed == 0) {
        return false;
    }
    // Two counts advance together: the uniform state's, which is checked against the limit, and
    // the path's, which becomes the instance count of the flush.
    ++uniforms->instance_counter;
    ++held.held;
    // The draw just counted goes out with this flush, so the result is still true; returning false
    // would make Coalesce draw it a second time.
    if (uniforms->instance_counter > kHeldLimit) {
        gles_draw_flush_deferred(context);
    }
    return true;
}

// Submits one draw at once, unpacking the held form. For arrays first_or_type carries the first
// vertex, for elements the index type, and api_id tells which.
void Direct(gles_context* context, const gles_draw_held& draw)
{
    gles_draw_path* path = gles_draw_path_get(context);
    if (path == nullptr) {
        return;
    }
    path->call.multi_instance = 0;
    const void* indices = reinterpret_cast<const void*>(static_cast<uintptr_t>(draw.indices));
    const auto count = static_cast<GLsizei>(draw.count);
    if (draw.api_id == kApiDrawArrays) {
        gles_draw_submit(context, {.mode = draw.mode, .first = static_cast<GLint>(draw.first_or_type), .count = count,
                                   .instances = 1});
    } else {
        gles_draw_submit(context, {.mode = draw.mode, .count = count, .instances = 1, .type = draw.first_or_type,
                                   .indices = indices, .base_vertex = draw.base_vertex, .indexed = 1});
    }
}

void Coalesce(gles_context* context, const gles_draw_held& draw, bool elements)
{
    gles_draw_path* path = gles_draw_path_get(context);
    if (path == nullptr) {
        return;
    }
    // Hold comes last in the test because it changes the held draw and its counts; a draw over
    // client memory must be turned away before that happens.
    if (context->api_version == GLES_API_ES2 && HoldsOnlyBuffers(context, elements) && Hold(context, path, draw)) {
        return;
    }
    // Draws held earlier were issued earlier, so they go out before this one to keep the
    // application's order.
    if (context->api_version == GLES_API_ES2 && path->held.held != 0) {
        gles_draw_flush_deferred(context);
    }
    Direct(context, draw);
}

bool MultiDrawChecks(gles_context* context, GLsizei draw_count, GLsizei stride)
{
    // The stride must be a multiple of 4, which the low two bits show: 18 & 3 is 2 and is refused,
    // 20 & 3 is 0 and passes. Zero passes too and means tightly packed.
    if ((stride & 3) != 0 || draw_count < 0) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_PARAM_NOT_ACCEPTED);
        return false;
    }
    return true;
}

// The instanced draws: a negative count of instances is refused, none
// draws nothing.
void SubmitInstanced(gles_context* context, const gles_draw_request& request)
{
    // The sign is checked before the path is looked up, so the error is recorded even when no path
    // can be had. Zero instances return quietly, without an error.
    if (request.instances < 0) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_PRIMCOUNT_NEGATIVE);
        return;
    }
    gles_draw_path* path = gles_draw_path_get(context);
    if (request.instances == 0 || path == nullptr) {
        return;
    }
    path->call.multi_instance = 1;
    gles_draw_submit(context, request);
}

// The single indirect draws: one command at `indirect`, of the stride its
// kind has.
void SubmitIndirect(gles_context* context, GLenum mode, GLenum type, const void* indirect, bool elements)
{
    gles_draw_path* path = gles_draw_path_get(context);
    if (path == nullptr) {
        return;
    }
    // The stride and the number of commands travel in the path, not in the request, so they must
    // be set before the submission; a preceding multi-draw may have left other values there.
    path->indirect_stride = elements ? kElementStride : kArrayStride;
    path->indirect_draw_count = 1;
    path->call.multi_instance = 1;
    // For an indirect draw the request's `indices` carries the location of the command, not of any
    // indices.
    gles_draw_submit(context, {.mode = mode, .count = kIndirectCount, .instances = kIndirectInstances, .type = type,
                               .indices = indirect, .indexed = static_cast<uint8_t>(elements ? 1 : 0),
                               .indirect = 1});
}

void MultiDraw(gles_context* context, GLenum mode, GLenum type, const void* indirect, GLsizei draw_count,
               GLsizei stride, bool elements)
{
    gles_draw_path* path = gles_draw_path_get(context);
    if (path == nullptr || !MultiDrawChecks(context, draw_count, stride)) {
        return;
    }
    path->indirect_draw_count = static_cast<uint32_t>(draw_count);
    // A zero stride is replaced by the size of one command, so the commands are read back to back.
    path->indirect_stride = static_cast<uint32_t>(stride != 0 ? stride : (elements ? kElementStride : kArrayStride));
    path->call.multi_instance = 1;
    const uint8_t indexed = elements ? 1 : 0;
    // With a geometry stage and no tessellation, the commands are submitted one at a time, each as
    // an indirect draw of a single command.
    if (gles_draw_ops_current().program_geometry_without_tess(context) != 0) {
        // The total is saved first because indirect_draw_count is then set to 1 for the separate
        // submissions.
        const uint32_t total = path->indirect_draw_count;
        path->indirect_draw_count = 1;
        for (uint32_t i = 0; i < total; ++i) {
            // Command i lies i strides past the start: with a stride of 20, the third command (i =
            // 2) is at indirect + 40. Widening i first keeps the product from wrapping at 32 bits
            // on a 64-bit target.
            const uintptr_t offset = reinterpret_cast<uintptr_t>(indirect) + uintptr_t{i} * path->indirect_stride;
            gles_draw_submit(context, {.mode = mode, .count = kIndirectCount, .instances = kIndirectInstances,
                                       .type = type, .indices = reinterpret_cast<const void*>(offset),
                                       .indexed = indexed, .indirect = 1});
        }
        return;
    }
    gles_draw_submit(context, {.mode = mode, .count = kIndirectCount, .instances = kIndirectInstances, .type = type,
                               .indices = indirect, .indexed = indexed, .indirect = 1});
}

}  // namespace

// Arguments pass unchanged to SubmitInstanced, which handles negative and zero instance counts.
void gles_draw_arrays_instanced(gles_context* context, GLenum mode, GLint first, GLsizei count, GLsizei instancecount)
{
    SubmitInstanced(context, {.mode = mode, .first = first, .count = count, .instances = instancecount});
}

void gles_draw_elements_instanced_base_vertex(gles_context* context, GLenum mode, GLsizei count, GLenum type,
                                              const void* indices, GLsizei instancecount, GLint basevertex)
{
    SubmitInstanced(context, {.mode = mode, .count = count, .instances = instancecount, .type = type,
                              .indices = indices, .base_vertex = basevertex, .indexed = 1});
}

void gles_draw_elements_instanced(gles_context* context, GLenum mode, GLsizei count, GLenum type,
                                  const void* indices, GLsizei instancecount)
{
    gles_draw_elements_instanced_base_vertex(context, mode, count, type, indices, instancecount, 0);
}

void gles_draw_range_elements(gles_context* context, GLenum mode, GLuint start, GLuint end, GLsizei count,
                              GLenum type, const void* indices)
{
    // Equal bounds are accepted, as they name a range of one index.
    if (end < start) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_END_BEFORE_START);
        return;
    }
    gles_draw_path* path = gles_draw_path_get(context);
    if (path == nullptr) {
        return;
    }
    // A range of every index is valid GL: it is not trusted, and the
    // indices are scanned.
    path->call.multi_instance = 0;
    gles_draw_submit(context, {.mode = mode, .count = count, .instances = 1, .type = type, .indices = indices,
                               .start = start, .end = end, .range_given = 1, .indexed = 1});
}

void gles_draw_range_elements_base_vertex(gles_context* context, GLenum mode, GLuint start, GLuint end,
                                          GLsizei count, GLenum type, const void* indices, GLint basevertex)
{
    if (end < start) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_END_BEFORE_START);
        return;
    }
    // The held draw goes out before this one is set up, which keeps the order and matters for
    // call.multi_instance: the flush sets it to 1, and this draw then sets it to 0.
    gles_draw_flush_deferred(context);
    gles_draw_path* path = gles_draw_path_get(context);
    if (path == nullptr) {
        return;
    }
    path->call.multi_instance = 0;
    // The submitted range is that of the vertices after the base vertex is added, in wrapping
    // unsigned arithmetic. Start 10, end 20 and base 100 give 110 to 120; base -15 gives
    // 4294967291 to 5, where high is below low and the range is dropped.
    const GLuint low = start + static_cast<GLuint>(basevertex);
    const GLuint high = end + static_cast<GLuint>(basevertex);
    // A range that wraps with the base vertex names no range: the indices
    // are scanned instead.
    const uint8_t range_given = high < low ? 0 : 1;
    gles_draw_submit(context, {.mode = mode, .count = count, .instances = 1, .type = type, .indices = indices,
                               .start = low, .end = high, .base_vertex = basevertex, .range_given = range_given,
                               .indexed = 1});
}

void gles_draw_arrays_indirect(gles_context* context, GLenum mode, const void* indirect)
{
    // Arrays have no index type, so 0 stands in its place.
    SubmitIndirect(context, mode, 0, indirect, false);
}

void gles_draw_elements_indirect(gles_context* context, GLenum mode, GLenum type, const void* indirect)
{
    SubmitIndirect(context, mode, type, indirect, true);
}

void gles_multi_draw_arrays_indirect(gles_context* context, GLenum mode, const void* indirect, GLsizei drawcount,
                                     GLsizei stride)
{
    MultiDraw(context, mode, 0, indirect, drawcount, stride, false);
}

void gles_multi_draw_elements_indirect(gles_context* context, GLenum mode, GLenum type, const void* indirect,
                                       GLsizei drawcount, GLsizei stride)
{
    MultiDraw(context, mode, type, indirect, drawcount, stride, true);
}

// Returns 1 when the batch has taken the draw and 0 when the caller still has to draw it. A
// refusal leaves the batch as it was.
int gles_draw_arrays_try_merge(gles_context* context, uint32_t mode, int32_t first, int32_t count)
{
    // A negative first vertex is refused because the command stores it as an unsigned word.
    if (!StoredIdIs(context, kApiDrawArrays) || first < 0 || !Mergeable(context, false, count, 0)) {
        return 0;
    }
    gles_draw_path* path = gles_draw_path_get(context);
    if (path == nullptr) {
        return 0;
    }
    gles_draw_batch& batch = path->batch;
    // Draws with different first vertices can share a batch, since each command has its own; the
    // mode is common to the whole multi-draw, so a new mode flushes.
    if (context->merged_count != 0 && (context->merged_count >= GLES_DRAW_BATCH_MAX || batch.mode != mode)) {
        gles_draw_flush_merged(context);
    }
    uint32_t* command = batch.array_commands[context->merged_count];
    // The words follow the GL indirect arrays command: count, instance count, first vertex and a
    // zero word.
    command[0] = static_cast<uint32_t>(count);
    command[1] = 1;
    command[2] = static_cast<uint32_t>(first);
    command[3] = 0;
    ++context->merged_count;
    context->merged_api_id = static_cast<int32_t>(kApiDrawArrays);
    batch.mode = mode;
    batch.last_count = static_cast<uint32_t>(count);
    // For arrays this field holds the newest first vertex, which a flush of a single draw casts
    // back to GLint.
    batch.first_or_type = static_cast<uint32_t>(first);
    if (context->merged_count >= GLES_DRAW_BATCH_MAX) {
        gles_draw_flush_merged(context);
    }
    return 1;
}

int gles_draw_elements_try_merge(gles_context* context, uint32_t mode, int32_t count, uint32_t type,
                                 const void* indices)
{
    if (!StoredIdIs(context, kApiDrawElements) || !Mergeable(context, true, count, type)) {
        return 0;
    }
    return AppendElements(context, kApiDrawElements, mode, count, type, indices, 0);
}

int gles_draw_elements_base_vertex_try_merge(gles_context* context, uint32_t mode, int32_t count, uint32_t type,
                                             const void* indices, int32_t base_vertex)
{
    // Asking for the core id lets the EXT and OES entry points in as well, through StoredIdIs.
    if (!StoredIdIs(context, kApiDrawElementsBaseVertex) || !Mergeable(context, true, count, type)) {
        return 0;
    }
    return AppendElements(context, kApiDrawElementsBaseVertex, mode, count, type, indices, base_vertex);
}

// Sends the pending batch: a single draw as the ordinary command it came from, two or more as one
// multi-draw indirect from the context's own command buffer. An empty batch returns at once, so it
// can be called at any time.
void gles_draw_flush_merged(gles_context* context)
{
    if (context->merged_count == 0) {
        return;
    }
    gles_draw_path* path = gles_draw_path_get(context);
    if (path == nullptr) {
        context->merged_count = 0;
        return;
    }
    gles_draw_batch& batch = path->batch;
    // The id and the count are copied before ClearBatch sets both to zero in the context.
    const uint32_t id = static_cast<uint32_t>(context->merged_api_id);
    const uint32_t pending = context->merged_count;
    // The batch empties before its draw goes out, so that nothing the draw
    // calls can flush it a second time.
    const gles_draw_batch taken = batch;
    ClearBatch(context, &batch);
    const void* indices = reinterpret_cast<const void*>(static_cast<uintptr_t>(taken.last_indices));
    // One draw needs no command buffer: it is rebuilt from the last_ fields, which describe
    // exactly that draw.
    if (pending == 1) {
        path->call.multi_instance = 0;
        if (id == kApiDrawElements || id == kApiDrawElementsBaseVertex) {
            gles_draw_submit(context, {.mode = taken.mode, .count = static_cast<GLsizei>(taken.last_count),
                                       .instances = 1, .type = taken.first_or_type, .indices = indices,
                                       .base_vertex = id == kApiDrawElements ? 0 : taken.base_vertex, .indexed = 1});
        } else if (id == kApiDrawArrays) {
            gles_draw_submit(context, {.mode = taken.mode, .first = static_cast<GLint>(taken.first_or_type),
                                       .count = static_cast<GLsizei>(taken.last_count), .instances = 1});
        } else {
            CDBG_ERROR(CDBG_MODULE_GLES, "The api type of single mdi drawcall is error.");
        }
        return;
    }
    // The commands go into the context's own buffer, bound in place of the
    // application's for the multi-draw only: no name of the application's
    // is taken or written.
    gles_context_buffer* commands = gles_buffer_draw_commands(context);
    if (commands == nullptr) {
        return;
    }
    // A reference to the binding, not a copy, so that the assignments below change what the
    // context has bound.
    gles_context_buffer*& slot = context->buffers.bindings[GLES_BUFFER_DRAW_INDIRECT];
    gles_context_buffer* const remembered = slot;
    // The binding holds a reference while it names this buffer; the release at the end gives it
    // back. The remembered buffer is neither retained nor released, because its own reference
    // simply waits in `remembered`.
    gles_context_buffer_retain(commands);
    slot = commands;
    if (id == kApiDrawArrays) {
        // The upload goes to whatever is bound to GL_DRAW_INDIRECT_BUFFER, so the swap above must
        // come first or the application's buffer would be overwritten. Only the pending rows are
        // sent.
        gles_buffer_data(context, GL_DRAW_INDIRECT_BUFFER,
                         static_cast<GLsizeiptr>(pending * sizeof(taken.array_commands[0])), taken.array_commands,
                         GL_DYNAMIC_DRAW);
        // A null pointer is offset 0 of the bound buffer. Stride 0 makes MultiDraw step 16 bytes,
        // so a row of array_commands has to be exactly four words; three draws then take 48 bytes.
        gles_multi_draw_arrays_indirect(context, taken.mode, nullptr, static_cast<GLsizei>(pending), 0);
    } else if (id == kApiDrawElements || id == kApiDrawElementsBaseVertex) {
        gles_buffer_data(context, GL_DRAW_INDIRECT_BUFFER,
                         static_cast<GLsizeiptr>(pending * sizeof(taken.element_commands[0])), taken.element_commands,
                         GL_DYNAMIC_DRAW);
        // The same packing rule holds here with 20 bytes, five words to a row of element_commands.
        gles_multi_draw_elements_indirect(context, taken.mode, taken.first_or_type, nullptr,
                                          static_cast<GLsizei>(pending), 0);
    } else {
        CDBG_ERROR(CDBG_MODULE_GLES, "The api type of mdi drawcall merged is error.");
    }
    // The application's binding comes back with the reference it held.
    slot = remembered;
    gles_context_buffer_release(commands);
}

void gles_draw_arrays_coalesce(gles_context* context, GLenum mode, GLint first, GLsizei count)
{
    // Starting from zero matters: Hold compares all the parameters, and those an arrays draw does
    // not set, indices and base_vertex, must be equal from one call to the next.
    gles_draw_held draw{};
    draw.api_id = kApiDrawArrays;
    draw.mode = mode;
    draw.count = static_cast<uint32_t>(count);
    draw.first_or_type = static_cast<uint32_t>(first);
    Coalesce(context, draw, false);
}

void gles_draw_elements_coalesce(gles_context* context, GLenum mode, GLsizei count, GLenum type, const void* indices)
{
    gles_draw_held draw{};
    draw.api_id = kApiDrawElements;
    draw.mode = mode;
    draw.count = static_cast<uint32_t>(count);
    draw.first_or_type = type;
    // The pointer is kept as a 64-bit integer, which Hold can compare and Direct and the flush
    // turn back into a pointer.
    draw.indices = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(indices));
    Coalesce(context, draw, true);
}

void gles_draw_elements_base_vertex_coalesce(gles_context* context, GLenum mode, GLsizei count, GLenum type,
                                             const void* indices, GLint basevertex)
{
    gles_draw_held draw{};
    // The id is part of the comparison in Hold, so a base vertex draw does not join a run of plain
    // element draws, even with a base vertex of 0.
    draw.api_id = kApiDrawElementsBaseVertex;
    draw.mode = mode;
    draw.count = static_cast<uint32_t>(count);
    draw.first_or_type = type;
    draw.indices = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(indices));
    draw.base_vertex = basevertex;
    Coalesce(context, draw, true);
}

// Sends the held run as one instanced draw, with as many instances as draws were held: five
// identical calls become one draw of five instances. It returns at once when nothing is held.
void gles_draw_flush_deferred(gles_context* context)
{
    gles_draw_path* path = context->draw_path;
    if (path == nullptr || path->held.held == 0 || context->api_version != GLES_API_ES2) {
        return;
    }
    const gles_draw_ops& ops = gles_draw_ops_current();
    gles_program_uniform_state* uniforms = ops.program_uniform_state(context);
    if (uniforms == nullptr) {
        return;
    }
    gles_draw_held& held = path->held;
    const void* indices = reinterpret_cast<const void*>(static_cast<uintptr_t>(held.indices));
    // Copied out because held.held is set to zero before the submission uses the number.
    const GLsizei instances = held.held;
    // The held count empties first: the submission may itself ask for the
    // held draw to be flushed.
    if (held.api_id != kApiDrawArrays && held.api_id != kApiDrawElements &&
        held.api_id != kApiDrawElementsBaseVertex) {
        return;
    }
    held.held = 0;
    path->call.multi_instance = 1;
    if (held.api_id == kApiDrawArrays) {
        gles_draw_submit(context, {.mode = held.mode, .first = static_cast<GLint>(held.first_or_type),
                                   .count = static_cast<GLsizei>(held.count), .instances = instances});
    } else {
        gles_draw_submit(context, {.mode = held.mode, .count = static_cast<GLsizei>(held.count),
                                   .instances = instances, .type = held.first_or_type, .indices = indices,
                                   .base_vertex = held.api_id == kApiDrawElements ? 0 : held.base_vertex,
                                   .indexed = 1});
    }
    // The uniform counter restarts along with the held count. Left at 16, it would pass the limit
    // at the very next hold and send each later draw out alone.
    uniforms->instance_counter = 0;
    ops.program_uniforms_reset_instances(uniforms);
}

void gles_draw_flush_deferred_cb(gles_context* context)
{
    // Counts the calls, including those that find nothing held.
    ++context->draw_state.deferred_submits;
    gles_draw_flush_deferred(context);
}
