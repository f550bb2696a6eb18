// Program pipeline objects: per-context names, the separable programs
// installed per stage, their validation with its info-log messages, and
// glCreateShaderProgramv.  Pipelines belong to one context and take no
// lock; a program's lock is taken only to read its link.
#include <stdlib.h>
#include <initializer_list>
#include <string.h>

#include "gles/cpom/link/cpom_link_checks.h"
#include "gles/cpom/cpom_pipeline.h"
#include "gles/cpom/cpom_program.h"
#include "gles/cpom/cpom_shader.h"
#include "gles/cpom/symbols/cpom_symbol_table.h"
#include "gles/cstate/draw/pso/cstate_program_state.h"
#include "gles/cstate/state/gles_context.h"
#include "gles/cstate/state/gles_error.h"
#include "gles/cstate/program/gles_program.h"
#include "gles/cstate/program/gles_program_lists.h"
#include "gles/cstate/program/gles_uniform.h"
#include "gles/cstate/state/gles_context_records.h"

namespace {

// The values index the slots array of a pipeline object. Slot 0 is no shader stage: it holds the
// program set by glActiveShaderProgram, so the validation loops start at the vertex slot. Vertex
// to fragment are numbered in the order data flows through the stages, which lets validation find
// a stage's consumer by counting upwards. Reordering them would break that search and the places
// that use a graphics stage number as a slot.
enum PipelineSlot : uint32_t {
    kSlotActive = 0,
    kSlotVertex = 1,
    kSlotTessControl = 2,
    kSlotTessEval = 3,
    kSlotGeometry = 4,
    kSlotFragment = 5,
    kSlotCompute = 6,
};

// The value of GL_ALL_SHADER_BITS. It has bits far beyond the known stages, so it must be let
// through by name before the limit below is applied.
constexpr uint32_t kAllShaderBits = 0xFFFFFFFFu;
// The first value past the six stage bits, which add up to 63. A mask of 0x21, vertex and compute,
// passes, while 0x40 is refused as an invalid value.
constexpr uint32_t kStageBitLimit = 64;
// This limit and the next apply to sums over the graphics slots, where a program counts once for
// each slot it fills. A program with 40 sampler elements installed as vertex and fragment adds 80
// towards these 96 units.
constexpr uint32_t kMaxTextureUnits = 96;
constexpr uint32_t kMaxStorageBlocks = 8;
// Bounds the scan of a message text; the stored log length can be one more, for the terminator.
constexpr uint32_t kMaxLogCharacters = 1024;

// Stage bits in the order they are processed: the bit, its slot and the
// CPOM stage the program must hold.
struct StageBit {
    uint32_t bit;
    uint32_t slot;
    uint32_t stage;
};
// Slot and stage are separate columns because a program is tested by its CPOM stage number but
// stored by slot, and compute need not have the same number in both.
constexpr StageBit kStageBits[] = {
    {GL_VERTEX_SHADER_BIT, kSlotVertex, CPOM_STAGE_VERTEX},
    {GL_FRAGMENT_SHADER_BIT, kSlotFragment, CPOM_STAGE_FRAGMENT},
    {GL_COMPUTE_SHADER_BIT, kSlotCompute, CPOM_STAGE_COMPUTE},
    {GL_TESS_CONTROL_SHADER_BIT, kSlotTessControl, CPOM_STAGE_TESS_CONTROL},
    {GL_TESS_EVALUATION_SHADER_BIT, kSlotTessEval, CPOM_STAGE_TESS_EVAL},
    {GL_GEOMETRY_SHADER_BIT, kSlotGeometry, CPOM_STAGE_GEOMETRY},
};

// The table exists between gles_program_pipelines_init and gles_program_pipelines_term. Code that
// may run without it tests pipelines_ready first, as Existing and gles_program_pipelines_refresh
// do.
gles_name_table* Names(gles_context* context)
{
    return &context->programs.pipelines;
}

// Nulling the pointers is what makes the next draw or dispatch build new CPOM pipelines from the
// slots. Either can be null on entry, since each is built on first use.
void DropCpomPipelines(gles_program_pipeline* pipeline)
{
    cpom_pipeline_release(pipeline->graphics_pipeline);
    cpom_pipeline_release(pipeline->compute_pipeline);
    pipeline->graphics_pipeline = nullptr;
    pipeline->compute_pipeline = nullptr;
}

// Reached through the destroy pointer when the last reference goes. A filled slot owns a reference
// to its program and to its link, so the slots are cleared before the block is freed. info_log is
// left alone because it points at message text that the pipeline does not own.
void DestroyPipeline(gles_program_pipeline* pipeline)
{
    DropCpomPipelines(pipeline);
    for (gles_program_binding& slot : pipeline->slots) {
        gles_program_binding_clear(&slot);
    }
    cstate_program_state_free(pipeline->stage_tracker);
    free(pipeline->label);
    free(pipeline);
}

// Null is accepted, so Unbind needs no test of its own. A bound pipeline normally has two
// references, the table's and the context's; deleting its name gives up both and the second
// release destroys it.
void Release(gles_program_pipeline* pipeline)
{
    // The release half publishes this holder's writes and the acquire half makes them visible to
    // whichever holder reaches 0 and destroys the object.
    if (pipeline != nullptr && __atomic_sub_fetch(&pipeline->reference_count, 1, __ATOMIC_ACQ_REL) == 0) {
        __atomic_thread_fence(__ATOMIC_SEQ_CST);
        pipeline->destroy(pipeline);
    }
}

void Retain(gles_program_pipeline* pipeline)
{
    // Relaxed order is enough because the caller reaches the object through a reference that is
    // already counted, so the count cannot be 0 here.
    __atomic_add_fetch(&pipeline->reference_count, 1, __ATOMIC_RELAXED);
}

// The draw cache's stage numbers are the graphics slots; a compute stage
// has no part in a draw's descriptors.
void MarkStageDirty(gles_program_pipeline* pipeline, uint32_t slot)
{
    if (slot != kSlotCompute) {
        // The tracker must exist by now; gles_use_program_stages creates it before it touches the
        // first slot.
        cstate_mark_stage_dirty(pipeline->stage_tracker, slot);
    }
}

// Has to follow every change of a slot. The old verdict is withdrawn and glValidateProgramPipeline
// will run its checks again, but info_log is kept, so the text of the last validation stays
// readable until the next one.
void Reset(gles_program_pipeline* pipeline)
{
    // The stages' instances changed: the next draw links them anew.
    DropCpomPipelines(pipeline);
    ++pipeline->generation;
    pipeline->validation_status = 0;
    pipeline->needs_validation = 1;
}

// The object of a name, created for a generated name that has none yet;
// null after recording the error.
gles_program_pipeline* GetPipeline(gles_context* context, uint32_t name)
{
    gles_name_table* table = Names(context);
    if (gles_name_table_lookup(table, name) == 0) {
        gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_PIPELINE_NOT_GENERATED);
        return nullptr;
    }
    // Generating a name only reserves it, and the object appears on first use. This is why
    // glIsProgramPipeline can answer false for a name that is accepted here.
    auto* pipeline = static_cast<gles_program_pipeline*>(gles_name_table_object(table, name));
    if (pipeline != nullptr) {
        return pipeline;
    }
    pipeline = static_cast<gles_program_pipeline*>(calloc(1, sizeof(gles_program_pipeline)));
    if (pipeline == nullptr) {
        gles_set_error(context, GLES_ERROR_OUT_OF_MEMORY, GLES_MESSAGE_CPU_MEMORY);
        return nullptr;
    }
    pipeline->destroy = DestroyPipeline;
    pipeline->reference_count = 1;  // the table's
    pipeline->name = name;
    pipeline->needs_validation = 1;
    // The object is not shared yet and owns nothing else, so a failed insert may free the bare
    // block instead of going through Release.
    if (gles_name_table_insert(table, name, pipeline) == 0) {
        free(pipeline);
        gles_set_error(context, GLES_ERROR_OUT_OF_MEMORY, GLES_MESSAGE_CPU_MEMORY);
        return nullptr;
    }
    return pipeline;
}

// True while transform feedback is active and not paused, when the stages in use must stay as they
// are. Pausing the feedback permits the change again.
bool XfbBlocksChange(gles_context* context)
{
    return gles_transform_feedback_is_active(context) != 0 && gles_transform_feedback_is_paused(context) == 0;
}

// Gives back the context's own reference. The table's reference is separate, so the object lives
// on under its name unless that name has been deleted too.
void Unbind(gles_context* context)
{
    gles_program_context_state& state = context->programs;
    Release(state.bound_pipeline);
    state.bound_pipeline = nullptr;
}

// Table visitor for the end of the context. It gives up the reference counted in GetPipeline but
// leaves the entry pointing at the object, so the table has to be torn down straight after the
// walk.
void DropTableReference(void* object, void*)
{
    Release(static_cast<gles_program_pipeline*>(object));
}

// The program's binding with its current link; false after recording
// an error.  The program is left unlocked.
bool ProgramBinding(gles_context* context, GLuint program, bool need_separable, gles_program_binding* out)
{
    // On success the reference from this lookup is not dropped: it passes to out together with the
    // one taken on the link. The caller returns both with gles_program_binding_clear.
    gles_program_object* p = gles_object_lookup(context, program, GLES_OBJECT_PROGRAM, 1);
    if (p == nullptr) {
        return false;
    }
    pthread_mutex_lock(&p->header.mutex);
    gles_linked_state* linked = p->linked;
    if (linked == nullptr) {
        gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_PROGRAM_NOT_LINKED);
    } else if (need_separable && linked->separable == 0) {
        gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_PROGRAM_NOT_SEPARABLE);
        // Null is the failure signal after the unlock. The link has not been retained at this
        // point, so there is nothing to give back.
        linked = nullptr;
    } else {
        // Retained while the lock is held, so a relink from another context cannot free the link
        // between reading the pointer and counting it.
        gles_linked_state_retain(linked);
    }
    // Read under the same lock as the link, so the number belongs to that link. A later difference
    // from the program's number tells the slot that it is stale.
    const uint32_t generation = p->generation;
    pthread_mutex_unlock(&p->header.mutex);
    if (linked == nullptr) {
        gles_program_object_release(p);
        return false;
    }
    out->program = p;
    out->linked = linked;
    out->generation = generation;
    return true;
}

// Installs a copy of the binding (a reference of each) in the slot.
void Install(gles_program_binding& slot, const gles_program_binding& binding)
{
    // The old references go first. The caller's binding still holds its own, so a program that is
    // in both the slot and the binding survives this.
    gles_program_binding_clear(&slot);
    // The copy includes the driver state marks, which are zero in a binding fresh from
    // ProgramBinding. The next draw therefore writes the driver state into the newly installed
    // instance.
    slot = binding;
    gles_object_retain(&binding.program->header);
    gles_linked_state_retain(binding.linked);
}

// Takes a stage number, not a mask: stage 5 tests 0x20. The linked state must not be null, so
// callers skip empty slots first.
bool Holds(const gles_linked_state* linked, uint32_t stage)
{
    return (linked->linked->stage_mask & (1u << stage)) != 0;
}

// The prefix includes the underscore, so gl_Position is built in while a user's glow is not.
bool Builtin(const cpom_type_node* node)
{
    return node->name != nullptr && strncmp(node->name, "gl_", 3) == 0;
}

// Null and nameless entries may stand in the list and are not counted, so the result can be
// smaller than symbol_count.
uint32_t UserCount(const cpom_resource_list& list)
{
    uint32_t n = 0;
    for (uint32_t i = 0; i < list.symbol_count; ++i) {
        const cpom_type_node* node = list.symbols[i];
        n += node != nullptr && node->name != nullptr && !Builtin(node) ? 1 : 0;
    }
    return n;
}

// The consumer's inputs already taken by an earlier output of the same
// interface: a fixed room covers every interface a link accepts, a larger
// list gets its own.
class InputMarks {
public:
    // Must succeed before the marks are indexed. Up to 256 inputs use the inline array, which its
    // initialiser has zeroed; 257 go to calloc. Either way every mark starts at 0, meaning not
    // taken.
    bool Init(uint32_t count)
    {
        marks_ = count <= kRoom ? room_ : static_cast<uint8_t*>(calloc(count, 1));
        return marks_ != nullptr;
    }
    ~InputMarks()
    {
        // The inline array must not reach free. After a failed Init the pointer is null, which
        // free accepts.
        if (marks_ != room_) {
            free(marks_);
        }
    }
    uint8_t& operator[](uint32_t i) { return marks_[i]; }

private:
    static constexpr uint32_t kRoom = 256;
    uint8_t room_[kRoom] = {};
    uint8_t* marks_ = nullptr;
};

enum class Match { kAgree, kDiffer, kNoMemory };

// The outputs of a producer stage against the inputs of its consumer,
// each output matched to an input not taken yet.
Match InterfacesMatch(const gles_linked_state* producer, const gles_linked_state* consumer, gles_message_id* message)
{
    const cpom_resource_list& outputs = producer->linked->symbols.outputs;
    const cpom_resource_list& inputs = consumer->linked->symbols.inputs;
    const uint32_t a = UserCount(outputs);
    const uint32_t b = UserCount(inputs);
    const uint32_t x = producer->xfb.count;
    // With a outputs, b inputs and x captured varyings, b has to lie between a - x and a. For a =
    // 5 and x = 2, counts of 3 to 5 pass this test and 2 or 6 fail it. a < x is asked first
    // because the unsigned a - x would wrap around.
    if (!(a >= b && (a < x || b >= a - x))) {
        *message = GLES_MESSAGE_PPO_VARYING_COUNT;
        return Match::kDiffer;
    }
    *message = GLES_MESSAGE_PPO_VARYING_MISMATCH;
    InputMarks taken;
    if (!taken.Init(inputs.symbol_count)) {
        return Match::kNoMemory;
    }
    // The marks last across this loop, so an input paired with one output cannot be paired again
    // with a later one.
    for (uint32_t i = 0; i < outputs.symbol_count; ++i) {
        const cpom_type_node* out = outputs.symbols[i];
        if (out == nullptr || out->name == nullptr || Builtin(out)) {
            continue;
        }
        if (inputs.symbol_count == 0) {
            return Match::kDiffer;
        }
        const bool out_located = out->location != -1;
        const cpom_type_node* match = nullptr;
        for (uint32_t j = 0; j < inputs.symbol_count && match == nullptr; ++j) {
            const cpom_type_node* in = inputs.symbols[j];
            if (taken[j] != 0 || in == nullptr || in->name == nullptr) {
                continue;
            }
            if (Builtin(in)) {
                // A built-in input has no partner to find here. Marking it lets later outputs pass
                // over it without comparing names.
                taken[j] = 1;
                continue;
            }
            // A located output pairs only with a located input, by
            // location; an unlocated one only with an unlocated input, by
            // name.  The link lists located varyings first, by location,
            // then the others by name, so an untaken input of the other
            // kind reached before the match leaves one side unmatched.
            if ((in->location != -1) != out_located) {
                return Match::kDiffer;
            }
            if (out_located ? out->location == in->location
                            : strncmp(out->name, in->name, CPOM_NAME_COMPARE_LIMIT) == 0) {
                match = in;
                taken[j] = 1;
            }
        }
        // The declarations must agree as the link of one program would
        // have them agree: type, explicit precision, interpolation and
        // location, member by member through structures.
        if (match == nullptr || cpom_interface_nodes_compatible(out, match, producer->linked->language) == 0) {
            return Match::kDiffer;
        }
    }
    return Match::kAgree;
}

// Samplers of different types in two stages that read one texture unit.
bool UnitsShared(const gles_linked_state* a, const gles_linked_state* b)
{
    const gles_uniform_state* ua = a->uniforms;
    const gles_uniform_state* ub = b->uniforms;
    if (ua == nullptr || ub == nullptr) {
        return false;
    }
    for (uint32_t i = 0; i < GLES_SAMPLER_KINDS; ++i) {
        for (uint32_t j = 0; j < GLES_SAMPLER_KINDS; ++j) {
            // Samplers of one kind may read the same unit. As both loops run over all kinds, a
            // clash is found whichever stage holds which kind.
            if (i == j) {
                continue;
            }
            // The masks have a bit for each unit, spread over three words. If one kind has 0x6 in
            // a word and another kind has 0x4 in the same word, the common bit 2 is a clash.
            for (uint32_t w = 0; w < 3; ++w) {
                if ((ua->unit_masks[i][w] & ub->unit_masks[j][w]) != 0) {
                    return true;
                }
            }
        }
    }
    return false;
}

}  // namespace

// Stores the verdict and the log text of a failed check. It returns 0 so that the validation can
// return its result directly. The GL error is recorded only when report is set.
int gles_pipeline_fail(gles_context* context, gles_program_pipeline* pipeline, int report, gles_message_id message)
{
    pipeline->validation_status = 0;
    const char* text = gles_message_text(message);
    const size_t n = text != nullptr ? strnlen(text, kMaxLogCharacters) : 0;
    pipeline->info_log = text;
    // The terminator is counted, as GL_INFO_LOG_LENGTH requires: a message of 20 characters gives
    // 21, and no text gives 0.
    pipeline->info_log_length = text != nullptr ? static_cast<uint32_t>(n + 1) : 0;
    if (report != 0) {
        gles_set_error(context, GLES_ERROR_INVALID_OPERATION, message);
    }
    return 0;
}

// With report 0, as glValidateProgramPipeline passes, a failed check changes just the stored
// verdict and log; draws and dispatches pass 1 and get a GL error too. The verdict starts at 1 and
// the first failing check ends the function, so the order of the checks decides which message the
// application sees.
int gles_validate_pipeline(gles_context* context, gles_program_pipeline* pipeline, int report)
{
    pipeline->validation_status = 1;
    pipeline->needs_validation = 0;
    pipeline->info_log = nullptr;
    pipeline->info_log_length = 0;
    const gles_program_binding* slots = pipeline->slots;
    const auto fail = [&](gles_message_id message) { return gles_pipeline_fail(context, pipeline, report, message); };
    bool any = false;
    for (uint32_t slot = kSlotVertex; slot <= kSlotCompute; ++slot) {
        if (slots[slot].program == nullptr) {
            continue;
        }
        any = true;
        // This reads the program object's own flag, which is separate from the flag of its link
        // that ProgramBinding tested when the stage was installed.
        if (slots[slot].program->separable == 0) {
            return fail(GLES_MESSAGE_PPO_PROGRAM_NOT_SEPARABLE);
        }
    }
    // Slot 0 was not looked at, so a pipeline with nothing but an active program still counts as
    // empty.
    if (!any) {
        return fail(GLES_MESSAGE_NO_CURRENT_PROGRAM);
    }
    // Whole programs: every graphics stage a program holds is installed
    // from that program's link.
    for (uint32_t slot = kSlotVertex; slot <= kSlotFragment; ++slot) {
        const gles_linked_state* linked = slots[slot].linked;
        if (linked == nullptr) {
            continue;
        }
        // A program linked with vertex and fragment stages but installed for the vertex bit alone
        // fails here, because its link is missing from the fragment slot. Comparing links also
        // catches slots that hold different links of one program.
        for (uint32_t other = kSlotVertex; other <= kSlotFragment; ++other) {
            // Slots and graphics stages share their numbers.
            if (Holds(linked, other) && slots[other].linked != linked) {
                return fail(GLES_MESSAGE_PPO_PARTIAL_STAGES);
            }
        }
    }
    // Interfaces between consecutive graphics stages; stages of one
    // program were matched by its link.
    for (uint32_t producer = kSlotVertex; producer < kSlotFragment; ++producer) {
        if (slots[producer].linked == nullptr) {
            continue;
        }
        uint32_t consumer = producer + 1;
        // Empty stages are stepped over to find the one that really receives the outputs. With
        // just vertex and geometry installed, the consumer moves from 2 to 4.
        while (consumer <= kSlotFragment && slots[consumer].linked == nullptr) {
            ++consumer;
        }
        if (consumer > kSlotFragment) {
            // Every slot after this producer is empty, so no higher producer can have a consumer
            // either.
            break;
        }
        if (slots[consumer].program == slots[producer].program) {
            continue;
        }
        gles_message_id message{};
        const Match match = InterfacesMatch(slots[producer].linked, slots[consumer].linked, &message);
        if (match == Match::kNoMemory) {
            gles_set_error(context, GLES_ERROR_OUT_OF_MEMORY, GLES_MESSAGE_CPU_MEMORY);
            pipeline->validation_status = 0;
            // Running out of memory says nothing about the pipeline itself. The flag stays raised
            // so that a later glValidateProgramPipeline tries again instead of keeping status 0.
            pipeline->needs_validation = 1;
            return 0;
        }
        if (match == Match::kDiffer) {
            return fail(message);
        }
    }
    uint32_t samplers = 0;
    uint32_t storage_blocks = 0;
    for (uint32_t slot = kSlotVertex; slot <= kSlotFragment; ++slot) {
        if (slots[slot].linked != nullptr) {
            // A sampler array takes a texture unit for each element.
            const gles_uniform_state* uniforms = slots[slot].linked->uniforms;
            samplers += uniforms != nullptr ? uniforms->sampler_count : 0;
            storage_blocks += slots[slot].linked->linked->symbols.storage_blocks.instances;
        }
    }
    if (samplers > kMaxTextureUnits) {
        return fail(GLES_MESSAGE_PPO_SAMPLER_COUNT);
    }
    // Units follow uniform values, which change without a relink: only a
    // draw checks them, each time.
    for (uint32_t a = kSlotVertex; report != 0 && a <= kSlotFragment; ++a) {
        // All pairs are compared, not just neighbours, because the stages of a draw share one set
        // of units. A program in two slots is also compared with itself, which finds two of its
        // own sampler kinds on one unit.
        for (uint32_t b = a + 1; slots[a].linked != nullptr && b <= kSlotFragment; ++b) {
            if (slots[b].linked != nullptr && UnitsShared(slots[a].linked, slots[b].linked)) {
                return fail(GLES_MESSAGE_PPO_SAMPLER_TYPES);
            }
        }
    }
    if (storage_blocks > kMaxStorageBlocks) {
        return fail(GLES_MESSAGE_PPO_STORAGE_BLOCK_COUNT);
    }
    const bool vertex = slots[kSlotVertex].program != nullptr;
    const bool control = slots[kSlotTessControl].program != nullptr;
    const bool evaluation = slots[kSlotTessEval].program != nullptr;
    const bool geometry = slots[kSlotGeometry].program != nullptr;
    // The tests are ordered so that the message names what is missing: control and evaluation
    // alone lack a vertex stage, control alone lacks evaluation. A pipeline with just a fragment
    // stage passes here; gles_program_check_vertex_stage stops it at the draw.
    if (control && evaluation && !vertex) {
        return fail(GLES_MESSAGE_PPO_NO_VERTEX);
    }
    if (control && !evaluation) {
        return fail(GLES_MESSAGE_PPO_NO_TESS_EVALUATION);
    }
    if (evaluation && !control) {
        return fail(GLES_MESSAGE_PPO_NO_TESS_CONTROL);
    }
    if (geometry && !vertex && !control && !evaluation) {
        return fail(GLES_MESSAGE_PPO_NO_VERTEX);
    }
    return 1;
}

namespace {

struct Relinked {
    gles_program_object* program;
};

// Table visitor that runs once for each pipeline object. A program can fill several slots, so they
// are all refreshed before one Reset. A pipeline without a stale slot keeps its CPOM pipelines and
// its verdict.
void RefreshSlots(void* object, void* data)
{
    auto* pipeline = static_cast<gles_program_pipeline*>(object);
    const auto* relinked = static_cast<const Relinked*>(data);
    bool changed = false;
    for (gles_program_binding& slot : pipeline->slots) {
        if (slot.program == relinked->program && slot.generation != relinked->program->generation) {
            gles_program_binding_refresh(&slot);
            changed = true;
        }
    }
    if (changed) {
        Reset(pipeline);
    }
}

}  // namespace

void gles_program_pipeline_retain(gles_program_pipeline* pipeline)
{
    Retain(pipeline);
}

void gles_program_pipeline_release(gles_program_pipeline* pipeline)
{
    Release(pipeline);
}

// Walks this context's pipelines only. A pipeline of another context learns of the relink when
// glBindProgramPipeline compares the generations.
void gles_program_pipelines_refresh(gles_context* context, gles_program_object* program)
{
    if (context->programs.pipelines_ready == 0) {
        return;
    }
    Relinked relinked{program};
    gles_name_table_for_each(Names(context), RefreshSlots, &relinked);
}

int gles_program_pipelines_init(gles_context* context)
{
    gles_program_context_state& state = context->programs;
    // Zero means success for this call, while the table's insert and gen calls report failure with
    // zero.
    if (gles_name_table_init(&state.pipelines) != 0) {
        return GLES_STATUS_NO_MEMORY;
    }
    state.pipelines_ready = 1;
    return 0;
}

// The order matters: first the binding's reference, then the table's reference to each object, and
// last the table itself, which the walk still needs. Clearing the ready flag makes a second call
// return at once.
void gles_program_pipelines_term(gles_context* context)
{
    gles_program_context_state& state = context->programs;
    if (state.pipelines_ready == 0) {
        return;
    }
    Unbind(context);
    gles_name_table_for_each(&state.pipelines, DropTableReference, nullptr);
    gles_name_table_term(&state.pipelines);
    state.pipelines_ready = 0;
}

uint32_t gles_program_pipeline_binding_name(gles_context* context)
{
    const gles_program_pipeline* bound = context->programs.bound_pipeline;
    return bound != nullptr ? bound->name : 0;
}

void gles_gen_program_pipelines(gles_context* context, GLsizei n, GLuint* pipelines)
{
    if (!gles_name_array_given(context, n, pipelines, GLES_MESSAGE_OUTPUT_NULL)) {
        return;
    }
    if (gles_name_table_gen(Names(context), static_cast<uint32_t>(n), pipelines) == 0) {
        gles_set_error(context, GLES_ERROR_OUT_OF_MEMORY, GLES_MESSAGE_CPU_MEMORY);
    }
}

void gles_delete_program_pipelines(gles_context* context, GLsizei n, const GLuint* pipelines)
{
    if (!gles_name_array_given(context, n, pipelines, GLES_MESSAGE_INPUT_NULL)) {
        return;
    }
    gles_name_table* table = Names(context);
    for (GLsizei i = 0; i < n; ++i) {
        auto* pipeline = static_cast<gles_program_pipeline*>(gles_name_table_object(table, pipelines[i]));
        if (pipeline != nullptr) {
            if (context->programs.bound_pipeline == pipeline) {
                Unbind(context);
            }
            // This gives up the table's reference and may destroy the object, so the step after it
            // works from the name alone.
            Release(pipeline);
        }
        gles_name_table_delete(table, pipelines[i]);
    }
}

GLboolean gles_is_program_pipeline(gles_context* context, GLuint pipeline)
{
    return pipeline != 0 && gles_name_table_object(Names(context), pipeline) != nullptr ? GL_TRUE : GL_FALSE;
}

void gles_bind_program_pipeline(gles_context* context, GLuint pipeline)
{
    if (XfbBlocksChange(context)) {
        gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_XFB_PROGRAM_CHANGE);
        return;
    }
    gles_program_context_state& state = context->programs;
    if (pipeline == 0) {
        Unbind(context);
        return;
    }
    gles_program_pipeline* object = GetPipeline(context, pipeline);
    if (object == nullptr) {
        return;
    }
    // Binding the pipeline that is already bound takes no second reference, but its slots are
    // still checked for relinks below.
    if (object != state.bound_pipeline) {
        Unbind(context);
        Retain(object);
        state.bound_pipeline = object;
        state.view_dirty = 1;
    }
    bool changed = false;
    for (gles_program_binding& slot : object->slots) {
        if (slot.program == nullptr) {
            continue;
        }
        // The generation is compared and the slot refreshed under one hold of the lock, so both
        // see the same link. The lock covers one slot at a time, and Reset waits until all slots
        // are done.
        pthread_mutex_lock(&slot.program->header.mutex);
        if (slot.program->generation != slot.generation) {
            gles_program_binding_refresh(&slot);
            changed = true;
        }
        pthread_mutex_unlock(&slot.program->header.mutex);
    }
    if (changed) {
        Reset(object);
    }
}

void gles_use_program_stages(gles_context* context, GLuint pipeline, GLbitfield stages, GLuint program)
{
    if (stages != kAllShaderBits && stages >= kStageBitLimit) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_INVALID_INDEX);
        return;
    }
    gles_program_context_state& state = context->programs;
    // Active feedback protects just the bound pipeline; others may be changed. Comparing names
    // before GetPipeline means that a refused call creates no object.
    if (XfbBlocksChange(context) && state.bound_pipeline != nullptr && state.bound_pipeline->name == pipeline) {
        gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_XFB_PROGRAM_CHANGE);
        return;
    }
    // Comes before any slot is changed, so that deferred draws are flushed with the stages they
    // were issued for.
    gles_draw_flush_deferred_cb(context);
    gles_program_binding binding{};
    // Program 0 leaves the binding empty, which the loop below reads as a request to clear the
    // chosen stages.
    if (program != 0 && !ProgramBinding(context, program, true, &binding)) {
        return;
    }
    gles_program_pipeline* object = GetPipeline(context, pipeline);
    if (object != nullptr && object->stage_tracker == nullptr) {
        object->stage_tracker = cstate_program_state_create(context);
        if (object->stage_tracker == nullptr) {
            gles_set_error(context, GLES_ERROR_OUT_OF_MEMORY, GLES_MESSAGE_CPU_MEMORY);
            object = nullptr;
        }
    }
    if (object == nullptr) {
        // The binding may already own references, so this exit has to return them just as the
        // normal end does.
        gles_program_binding_clear(&binding);
        return;
    }
    bool changed = false;
    for (const StageBit& bit : kStageBits) {
        if ((stages & bit.bit) == 0) {
            continue;
        }
        gles_program_binding& slot = object->slots[bit.slot];
        // A requested stage that the program lacks is cleared, as it would be for program 0. With
        // all bits and a vertex-only program, the vertex slot is filled and the other five stage
        // slots are emptied.
        if (binding.program != nullptr && Holds(binding.linked, bit.stage)) {
            // The link is compared as well because a relinked program keeps its address while its
            // linked state is a new one.
            if (slot.program != binding.program || slot.linked != binding.linked) {
                Install(slot, binding);
                MarkStageDirty(object, bit.slot);
                changed = true;
            }
        } else if (slot.program != nullptr) {
            gles_program_binding_clear(&slot);
            MarkStageDirty(object, bit.slot);
            changed = true;
        }
    }
    if (changed) {
        state.view_dirty = 1;
        Reset(object);
    }
    // Install took references of its own for each slot, so the local ones are surplus.
    gles_program_binding_clear(&binding);
}

// Touches slot 0 alone. The program has to be linked but need not be separable, and no stage is
// marked dirty because no stage's program changes.
void gles_active_shader_program(gles_context* context, GLuint pipeline, GLuint program)
{
    gles_program_binding binding{};
    if (program != 0 && !ProgramBinding(context, program, false, &binding)) {
        return;
    }
    gles_program_pipeline* object = GetPipeline(context, pipeline);
    if (object != nullptr) {
        gles_program_binding& slot = object->slots[kSlotActive];
        if (slot.program != binding.program || slot.linked != binding.linked) {
            if (binding.program != nullptr) {
                Install(slot, binding);
            } else {
                gles_program_binding_clear(&slot);
            }
            Reset(object);
        }
    }
    gles_program_binding_clear(&binding);
}

void gles_validate_program_pipeline(gles_context* context, GLuint pipeline)
{
    gles_program_pipeline* object = GetPipeline(context, pipeline);
    // When the last verdict still stands, a repeated call leaves status and log unchanged.
    if (object != nullptr && object->needs_validation != 0) {
        gles_validate_pipeline(context, object, 0);
    }
}

void gles_get_program_pipelineiv(gles_context* context, GLuint pipeline, GLenum pname, GLint* params)
{
    if (params == nullptr) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_OUTPUT_NULL);
        return;
    }
    // A generated name without an object gets one here, so its first query returns zeros rather
    // than an error. The name is checked before pname, so a bad name hides a bad enum.
    gles_program_pipeline* object = GetPipeline(context, pipeline);
    if (object == nullptr) {
        return;
    }
    struct Row {
        GLenum pname;
        uint32_t slot;
    };
    static const Row kSlots[] = {
        {GL_ACTIVE_PROGRAM, kSlotActive},           {GL_VERTEX_SHADER, kSlotVertex},
        {GL_TESS_CONTROL_SHADER, kSlotTessControl}, {GL_TESS_EVALUATION_SHADER, kSlotTessEval},
        {GL_GEOMETRY_SHADER, kSlotGeometry},        {GL_FRAGMENT_SHADER, kSlotFragment},
        {GL_COMPUTE_SHADER, kSlotCompute},
    };
    for (const Row& row : kSlots) {
        if (row.pname == pname) {
            const gles_program_object* p = object->slots[row.slot].program;
            *params = p != nullptr ? static_cast<GLint>(p->header.name) : 0;
            return;
        }
    }
    if (pname == GL_VALIDATE_STATUS) {
        *params = object->validation_status;
    } else if (pname == GL_INFO_LOG_LENGTH) {
        *params = static_cast<GLint>(object->info_log_length);
    } else {
        gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_PNAME_NOT_ACCEPTED);
    }
}

void gles_get_program_pipeline_info_log(gles_context* context, GLuint pipeline, GLsizei bufSize, GLsizei* length,
                                        GLchar* infoLog)
{
    // A null buffer is accepted with size 0, where nothing is written. A negative size goes on to
    // its own error below.
    if (infoLog == nullptr && bufSize >= 1) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_OUTPUT_NULL);
        return;
    }
    if (bufSize < 0) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_BUF_SIZE_NEGATIVE);
        return;
    }
    // No object is created here, unlike in the other query: a name that was generated but never
    // used is an error.
    auto* object = pipeline != 0 ? static_cast<gles_program_pipeline*>(gles_name_table_object(Names(context), pipeline))
                                 : nullptr;
    if (object == nullptr) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_PIPELINE_NOT_EXISTING);
        return;
    }
    const char* text = object->info_log_length != 0 ? object->info_log : "";
    const GLsizei available = object->info_log_length != 0 ? static_cast<GLsizei>(object->info_log_length - 1) : 0;
    // One character is kept for the terminator. With bufSize 5 and 11 characters available, c is
    // 4; with bufSize 0 it would be -1, which the next line turns into 0.
    GLsizei c = bufSize - 1 < available ? bufSize - 1 : available;
    c = c < 0 ? 0 : c;
    if (length != nullptr) {
        *length = c;
    }
    if (bufSize != 0) {
        if (c != 0) {
            memcpy(infoLog, text, static_cast<size_t>(c));
        }
        infoLog[c] = '\0';
    }
}

GLuint gles_create_shader_programv(gles_context* context, GLenum type, GLsizei count, const GLchar* const* strings)
{
    // The caller's pending error is kept aside so that the steps below
    // can tell their own failures; it is put back at the end.
    const uint32_t saved_kind = context->error_kind;
    const gles_message_id saved_message = context->error_message;
    context->error_kind = GLES_ERROR_NONE;
    const auto pending = [context]() { return context->error_kind != GLES_ERROR_NONE; };
    GLuint result = 0;
    const GLuint shader = gles_create_shader(context, type);
    if (shader != 0) {
        gles_shader_source(context, shader, count, strings, nullptr);
        if (!pending()) {
            gles_compile_shader(context, shader);
        }
        GLuint program = 0;
        if (!pending()) {
            program = gles_create_program(context);
        }
        if (program != 0) {
            GLint compiled = 0;
            gles_get_shaderiv(context, shader, GL_COMPILE_STATUS, &compiled);
            // A failed compile is no GL error. The program is still returned, unlinked, and
            // carries the shader's log so that the caller can read the reason.
            if (compiled != 0) {
                gles_program_parameteri(context, program, GL_PROGRAM_SEPARABLE, GL_TRUE);
                if (!pending()) {
                    gles_attach_shader(context, program, shader);
                }
                if (!pending()) {
                    gles_link_program(context, program);
                }
                if (!pending()) {
                    gles_detach_shader(context, program, shader);
                }
            }
            // The shader's log follows the program's.
            gles_program_object* p = gles_object_lookup(context, program, GLES_OBJECT_PROGRAM, 0);
            gles_program_object* s = gles_object_lookup(context, shader, GLES_OBJECT_SHADER, 0);
            if (p != nullptr && s != nullptr && !pending()) {
                pthread_mutex_lock(&p->header.mutex);
                // Both locks are held together, the program's before the shader's. Other code that
                // nests the two has to keep this order or it can deadlock.
                pthread_mutex_lock(&s->header.mutex);
                const char* log = nullptr;
                uint64_t log_length = 0;
                if (s->shader != nullptr) {
                    cpom_shader_get_info_log(s->shader, &log, &log_length);
                }
                // A length of 1 is the terminator alone and adds nothing.
                if (log != nullptr && log_length > 1) {
                    const size_t mine = p->info_log != nullptr ? strlen(p->info_log) : 0;
                    const size_t theirs = strnlen(log, log_length);
                    // Texts of 10 and 20 characters need 31 bytes. If this fails, the program
                    // keeps its old log and the recorded error makes the function delete the
                    // program below.
                    auto* joined = static_cast<char*>(malloc(mine + theirs + 1));
                    if (joined == nullptr) {
                        gles_set_error(context, GLES_ERROR_OUT_OF_MEMORY, GLES_MESSAGE_CPU_MEMORY);
                    } else {
                        if (mine != 0) {
                            memcpy(joined, p->info_log, mine);
                        }
                        memcpy(joined + mine, log, theirs);
                        joined[mine + theirs] = '\0';
                        free(p->info_log);
                        p->info_log = joined;
                    }
                }
                pthread_mutex_unlock(&s->header.mutex);
                pthread_mutex_unlock(&p->header.mutex);
            }
            gles_program_object_release(s);
            gles_program_object_release(p);
            // An error in a step after the creation leaves no program behind, and the result stays
            // 0.
            if (pending()) {
                gles_delete_program(context, program);
            } else {
                result = program;
            }
        }
        // The shader serves this call alone and is deleted whether or not a program came of it.
        gles_delete_shader(context, shader);
    }
    // GL keeps the first error until it is read, so an older one replaces whatever was recorded
    // here. Without an older one, this call's own error stays pending.
    if (saved_kind != GLES_ERROR_NONE) {
        context->error_kind = saved_kind;
        context->error_message = saved_message;
    }
    return result;
}

namespace {

// The pipeline of a name without creating one; an OpenGL ES 1.1 context
// has no pipeline table.
gles_program_pipeline* Existing(gles_context* context, uint32_t name)
{
    if (name == 0 || context->programs.pipelines_ready == 0) {
        return nullptr;
    }
    return static_cast<gles_program_pipeline*>(gles_name_table_object(Names(context), name));
}

}  // namespace

// The callback runs even when the name has no object and then gets a null label slot, so it has to
// handle that case. The getter below follows the same rule.
void gles_pipeline_label_set(gles_context* context, uint32_t name, char* label, gles_label_store_fn store)
{
    gles_program_pipeline* object = Existing(context, name);
    store(context, object != nullptr ? &object->label : nullptr, label);
}

void gles_pipeline_label_get(gles_context* context, uint32_t name, int32_t buf_size, int32_t* length, char* buf,
                             gles_label_copy_fn copy)
{
    gles_program_pipeline* object = Existing(context, name);
    copy(context, object != nullptr ? &object->label : nullptr, buf_size, length, buf);
}
