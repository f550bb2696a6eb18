/*
 * Builds the pipeline object that lets several linked programs serve one draw or dispatch.
 * Attaching fills one slot per stage with a counted reference to a program instance; linking then
 * groups the slots into runs of consecutive stages with the same instance and computes, across the
 * run boundaries, the varying tables, fragment input map, feedback buffers and output totals.
 * Create comes first, then the attaches, then the link, because the link reads what the slots hold
 * at that moment. The results stay in the pipeline and in the attached programs.
 */
#include "gles/cpom/cpom_pipeline.h"

#include "gles/base/cdbg.h"
#include "gles/cpom/install/cpom_executable.h"
#include "gles/cpom/cpom_module.h"
#include "gles/cpom/varying/cpom_varying_link.h"
#include "gles/cpom/varying/cpom_varying_tables.h"
#include "gles/cpom/varying/cpom_word_masks.h"
#include "gles/cpom/link/cpom_xfb.h"

namespace {

// Each run covers at least one present stage, so there can be no more runs than stages.
constexpr uint32_t kMaxRuns = CPOM_STAGE_COUNT;
// A packed stage list holds three bits per stage, lowest bits first, and a field of 6 or 7 ends
// it: the fields 1, 5, 6 visit stages 1 and 5 and stop.
constexpr uint32_t kStageListEnd = 6;
constexpr uint32_t kStageListBits = 3;
constexpr uint32_t kStageListField = 7;
constexpr uint16_t kStageBits = 0x3F;
constexpr uint32_t kPrecisionClass0 = 0;
constexpr uint32_t kPrecisionClass1 = 1;

constexpr uint16_t bit(uint32_t stage)
{
    return static_cast<uint16_t>(1u << stage);
}

// Consecutive present stages served by one program instance.
struct stage_run {
    // Both ends are inclusive. Stages between them may be absent, which is why store_output_totals
    // tests the program's stage mask inside its loop.
    uint32_t first;
    uint32_t last;
    cpom_program_instance* instance;
    cpom_linked_program* program;
};

struct stage_runs {
    stage_run runs[kMaxRuns];
    uint32_t count;
};

// Walks the slots in stage order, so the runs come out in that order too. Instance A at vertex and
// fragment with B at geometry gives three runs, A, B, A; without B a single run spans vertex to
// fragment.
void build_runs(const cpom_pipeline* pipeline, stage_runs* out)
{
    out->count = 0;
    const cpom_program_instance* before = nullptr;
    for (uint32_t stage = CPOM_STAGE_COMPUTE; stage < CPOM_STAGE_COUNT; ++stage) {
        cpom_program_instance* instance = pipeline->stage_instances[stage];
        if (instance == nullptr) {
            continue;
        }
        // A stage joins the run of the present stage before it when the same
        // instance serves both; absent stages in between do not split it.
        if (out->count != 0 && instance == before) {
            out->runs[out->count - 1].last = stage;
        } else {
            // The run takes no reference of its own; it relies on the one held by the pipeline's
            // slot.
            out->runs[out->count++] = stage_run{stage, stage, instance, instance->program};
        }
        before = instance;
    }
}

// The program's outputs as the symbol pointer list the varying steps read.
cpom_symbol_ptrs output_ptrs(const cpom_linked_program* program)
{
    if (program == nullptr) {
        return cpom_symbol_ptrs{0, 0, nullptr};
    }
    const cpom_resource_list& outputs = program->symbols.outputs;
    // Points into the program's own symbol list, so the result must not be used after that list
    // changes or goes away.
    return cpom_symbol_ptrs{outputs.symbol_count, outputs.active_entries, outputs.symbols};
}

// The stage that receives the outputs of `stage` in the stage union, or the
// fragment stage when nothing later is present.
uint32_t next_stage(uint16_t stages, uint32_t stage)
{
    // With vertex and fragment present, vertex yields fragment; once geometry is present as well,
    // vertex yields geometry.
    for (uint32_t s = stage + 1; s < CPOM_STAGE_COUNT; ++s) {
        if ((stages & bit(s)) != 0) {
            return s;
        }
    }
    return CPOM_STAGE_FRAGMENT;
}

// Output totals of the stages [first, last] of `program`, from the output
// list of `source`.
int store_output_totals(const cpom_linked_program* source, cpom_linked_program* program, uint32_t first,
                        uint32_t last, uint16_t stages)
{
    const cpom_resource_list& outputs = source->symbols.outputs;
    cpom_symbol_list list{nullptr, 0, 0};
    // An empty output list leaves the entries null and the count 0, and the totals below are still
    // computed from it.
    if (outputs.symbol_count != 0 && outputs.symbols != nullptr) {
        list.entries = static_cast<cpom_symbol_entry*>(cpom_calloc(outputs.symbol_count, sizeof(cpom_symbol_entry)));
        if (list.entries == nullptr) {
            return GLES_STATUS_NO_MEMORY;
        }
        // The entries borrow the symbol nodes; freeing the array at the end leaves the nodes with
        // the source program.
        for (uint32_t i = 0; i < outputs.symbol_count; ++i) {
            list.entries[i].node = outputs.symbols[i];
        }
        list.count = outputs.symbol_count;
        list.next = outputs.symbol_count;
    }
    // The receiving stage is looked up in the union of all stages passed in, since the reader may
    // belong to another program.
    for (uint32_t stage = first; stage <= last; ++stage) {
        if ((program->stage_mask & bit(stage)) != 0) {
            cpom_program_output_totals(cpom_stage_at(stage), cpom_stage_at(next_stage(stages, stage)), &list, program);
        }
    }
    cpom_free(list.entries);
    return GLES_STATUS_OK;
}

// The last vertex-processing stage of a program, whose outputs its
// transform-feedback varyings capture; the compute stage when it has none.
uint32_t xfb_stage(const cpom_linked_program* program)
{
    // The counter is unsigned, so the loop ends only because CPOM_STAGE_VERTEX lies above 0.
    for (uint32_t stage = CPOM_STAGE_GEOMETRY; stage >= CPOM_STAGE_VERTEX; --stage) {
        if ((program->stage_mask & bit(stage)) != 0) {
            return stage;
        }
    }
    return CPOM_STAGE_COMPUTE;
}

bool has_xfb_varyings(const cpom_linked_program* program)
{
    return program->symbols.xfb.count != 0;
}

// Either a linked fragment input or an input symbol stored for the fragment stage is enough to
// make link_runs build an input map.
bool has_fragment_inputs(const cpom_linked_program* program)
{
    if (program->fragment_inputs.count != 0) {
        return true;
    }
    const cpom_resource_list& inputs = program->symbols.inputs;
    for (uint32_t i = 0; i < inputs.symbol_count; ++i) {
        const cpom_type_node* node = inputs.symbols[i];
        if (node != nullptr && (node->stored_stages & bit(CPOM_STAGE_FRAGMENT)) != 0) {
            return true;
        }
    }
    return false;
}

// Reads the map from the tables of the first variant. A missing executable, an empty variant set
// or absent tables give null, which link_runs passes on to the map creation.
cpom_fragment_varying_map* fragment_varying_map(const cpom_linked_program* program)
{
    const cpom_stage_executable* executable = program->executables[CPOM_STAGE_FRAGMENT];
    if (executable == nullptr || executable->set.entries == nullptr || executable->set.variant_count == 0) {
        return nullptr;
    }
    const cpom_stage_tables* tables = executable->set.entries[0].tables;
    return tables != nullptr ? tables->varying_map : nullptr;
}

void release_map(cpom_varying_link* map)
{
    // The decrement and the test use one atomic result, so of several threads releasing together
    // just one sees 0 and destroys the map.
    if (map != nullptr && __atomic_sub_fetch(&map->header.reference_count, 1, __ATOMIC_ACQ_REL) == 0) {
        __atomic_thread_fence(__ATOMIC_SEQ_CST);
        map->header.destroy(&map->header);
    }
}

// The stages that read their inputs from memory or write their
// outputs there, when their neighbours belong to other programs.
int link_memory_stages(cpom_pipeline* pipeline, const stage_runs& runs, uint16_t stages)
{
    // Tessellation counts only with both of its stages, and geometry only without either of them.
    // A union of just vertex and fragment returns here with nothing to do.
    const bool tessellation = (stages & bit(CPOM_STAGE_TESS_CONTROL)) != 0 &&
                              (stages & bit(CPOM_STAGE_TESS_EVAL)) != 0;
    const bool geometry_alone = (stages & bit(CPOM_STAGE_GEOMETRY)) != 0 &&
                                (stages & (bit(CPOM_STAGE_TESS_CONTROL) | bit(CPOM_STAGE_TESS_EVAL))) == 0;
    if (!tessellation && !geometry_alone) {
        return GLES_STATUS_OK;
    }
    // Programs by stage. An absent stage inside a run also gets that run's program here; the stage
    // mask passed along says which stages are present.
    cpom_linked_program* programs[CPOM_STAGE_COUNT] = {};
    for (uint32_t r = 0; r < runs.count; ++r) {
        for (uint32_t stage = runs.runs[r].first; stage <= runs.runs[r].last; ++stage) {
            programs[stage] = runs.runs[r].program;
        }
    }
    return cpom_varying_tables_link_across(pipeline->context, programs, stages);
}

// Each run's fragment input map, feedback buffers and output totals
// against the run before it.
int link_runs(cpom_pipeline* pipeline, const stage_runs& runs, uint16_t stages)
{
    for (uint32_t r = 0; r < runs.count; ++r) {
        const stage_run& run = runs.runs[r];
        // The first run has no predecessor and is measured against itself; run 1 then uses run 0,
        // and so on.
        cpom_linked_program* before = runs.runs[r == 0 ? 0 : r - 1].program;
        if (run.last == CPOM_STAGE_FRAGMENT && has_fragment_inputs(run.program)) {
            // The producer is the program directly before the fragment run: for the runs A, B, A
            // it is B, not the A that serves the vertex stage.
            const cpom_symbol_ptrs producer = output_ptrs(before);
            cpom_varying_link* map = cpom_varying_link_create(nullptr, fragment_varying_map(run.program), nullptr,
                                                              &producer, run.first);
            if (map == nullptr) {
                CDBG_ERROR(CDBG_MODULE_CPOM, "no fragment input map for the program pipeline");
                return GLES_STATUS_FAILED;
            }
            // The old map is released only after the new one exists, so a failed creation leaves
            // the pipeline with the map it had.
            release_map(pipeline->fragment_input_map);
            pipeline->fragment_input_map = map;
        }
        if (has_xfb_varyings(before) && run.first == xfb_stage(before)) {
            cpom_xfb_buffers_compute(pipeline->context, &before->symbols.xfb);
        }
        const int rc = store_output_totals(before, run.program, run.first, run.last, stages);
        if (rc != GLES_STATUS_OK) {
            return rc;
        }
    }
    return GLES_STATUS_OK;
}

}  // namespace

cpom_pipeline* cpom_pipeline_create(cctx_context* context)
{
    auto* pipeline = static_cast<cpom_pipeline*>(cpom_calloc(1, sizeof(cpom_pipeline)));
    if (pipeline == nullptr) {
        CDBG_ERROR(CDBG_MODULE_CPOM, "out of memory for a program pipeline");
        return nullptr;
    }
    // The zeroed block already stands for empty slots, no input map and empty masks, so only the
    // callback, the count and the context need setting.
    pipeline->header.destroy = cpom_pipeline_release_cb;
    pipeline->header.reference_count = 1;
    pipeline->context = context;
    return pipeline;
}

void cpom_pipeline_attach_program(cpom_pipeline* pipeline, cpom_program_instance* instance)
{
    if (pipeline == nullptr || instance == nullptr || instance->program == nullptr) {
        CDBG_ERROR(CDBG_MODULE_CPOM, "program pipeline attach without a pipeline or a linked program");
        return;
    }
    const cpom_linked_program* program = instance->program;
    for (uint32_t list = cpom_stage_list_of_mask(program->stage_mask & kStageBits);; list >>= kStageListBits) {
        const uint32_t stage = list & kStageListField;
        if (stage >= kStageListEnd) {
            break;
        }
        // Callers attach only stages that are still free; should one not,
        // the replaced instance's reference is dropped rather than lost.
        cpom_program_instance* replaced = pipeline->stage_instances[stage];
        // The retain comes before the release: if the slot already holds this same instance,
        // dropping it first could destroy it.
        cpom_program_instance_retain(instance);
        pipeline->stage_instances[stage] = instance;
        cpom_program_instance_release(replaced);
    }
    pipeline->stage_flags |= static_cast<uint16_t>(program->stage_mask | program->aux_mask);
    if (program->thread_local_storage == 1) {
        pipeline->special_flag = 1;
    }
}

int cpom_pipeline_link_stages(cpom_pipeline* pipeline)
{
    if (pipeline == nullptr) {
        return GLES_STATUS_FAILED;
    }
    stage_runs runs;
    build_runs(pipeline, &runs);
    if (runs.count == 0) {
        CDBG_ERROR(CDBG_MODULE_CPOM, "program pipeline without a stage");
        return GLES_STATUS_FAILED;
    }
    cpom_linked_program* fragment = nullptr;
    // With one run a single instance serves each present stage, so there is no boundary between
    // programs to link and the cross-program steps are skipped.
    if (runs.count == 1) {
        fragment = runs.runs[0].program;
    } else {
        uint16_t stages = 0;
        for (uint32_t r = 0; r < runs.count; ++r) {
            stages |= runs.runs[r].program->stage_mask & kStageBits;
        }
        int rc = link_memory_stages(pipeline, runs, stages);
        if (rc == GLES_STATUS_OK) {
            rc = link_runs(pipeline, runs, stages);
        }
        if (rc != GLES_STATUS_OK) {
            return rc;
        }
        for (uint32_t r = 0; r < runs.count; ++r) {
            if (runs.runs[r].last == CPOM_STAGE_FRAGMENT) {
                fragment = runs.runs[r].program;
            }
        }
    }
    // A program that serves only the compute stage, or a single program
    // without a fragment stage, gives no fragment program.
    if (fragment != nullptr && (fragment->stage_mask & bit(CPOM_STAGE_FRAGMENT)) == 0) {
        fragment = nullptr;
    }
    if (fragment != nullptr) {
        pipeline->output_mask0 = cpom_linked_output_word_mask(fragment, kPrecisionClass0);
        pipeline->output_mask1 = cpom_linked_output_word_mask(fragment, kPrecisionClass1);
        // Class 1 words that the fragment program has but the consumed mask lacks: 0x7 against a
        // consumed mask of 0x3 leaves 0x4.
        pipeline->unread_output_mask =
            pipeline->output_mask1 & ~cpom_linked_consumed_word_mask(runs.runs[0].program, fragment);
    }
    const stage_run& last = runs.runs[runs.count - 1];
    // Without a fragment stage the last stage still needs its feedback buffers and totals. Its
    // successor is looked up in its own program's mask, so a lone vertex stage is totalled against
    // the fragment stage. A pipeline that starts at compute skips this.
    if (last.last != CPOM_STAGE_FRAGMENT && runs.runs[0].first != CPOM_STAGE_COMPUTE) {
        if (has_xfb_varyings(last.program)) {
            cpom_xfb_buffers_compute(pipeline->context, &last.program->symbols.xfb);
        }
        const int rc = store_output_totals(last.program, last.program, last.last, last.last, last.program->stage_mask);
        if (rc != GLES_STATUS_OK) {
            return rc;
        }
    }
    for (uint32_t r = 0; r < runs.count; ++r) {
        const cpom_linked_program* program = runs.runs[r].program;
        for (uint32_t stage = CPOM_STAGE_COMPUTE; stage < CPOM_STAGE_COUNT; ++stage) {
            const cpom_stage_executable* executable = program->executables[stage];
            if ((program->stage_mask & bit(stage)) != 0 && executable != nullptr) {
                // A program that appears in two runs is merged twice, which an OR does not notice.
                pipeline->register_bits |= executable->set.variant_flags_or;
            }
        }
    }
    return GLES_STATUS_OK;
}

void cpom_pipeline_stage_mask(const cpom_pipeline* pipeline, uint16_t* mask)
{
    if (pipeline == nullptr || mask == nullptr) {
        return;
    }
    // The caller has to set the word to 0 first if it wants this pipeline's stages alone.
    stage_runs runs;
    build_runs(pipeline, &runs);
    for (uint32_t r = 0; r < runs.count; ++r) {
        *mask |= runs.runs[r].program->stage_mask;
    }
}

void cpom_pipeline_retain(cpom_pipeline* pipeline)
{
    if (pipeline != nullptr) {
        __atomic_add_fetch(&pipeline->header.reference_count, 1, __ATOMIC_ACQ_REL);
    }
}

void cpom_pipeline_release(cpom_pipeline* pipeline)
{
    if (pipeline != nullptr && __atomic_sub_fetch(&pipeline->header.reference_count, 1, __ATOMIC_ACQ_REL) == 0) {
        __atomic_thread_fence(__ATOMIC_SEQ_CST);
        pipeline->header.destroy(&pipeline->header);
    }
}

void cpom_pipeline_release_cb(cpom_refcounted* header)
{
    // The cast holds because the header is the first member of cpom_pipeline; moving it would
    // break this and the draw state's use of the header.
    cpom_pipeline_destroy(reinterpret_cast<cpom_pipeline*>(header));
}

void cpom_pipeline_destroy(cpom_pipeline* pipeline)
{
    if (pipeline == nullptr) {
        return;
    }
    // An instance that serves several stages holds one reference per slot.
    for (cpom_program_instance*& instance : pipeline->stage_instances) {
        cpom_program_instance_release(instance);
        instance = nullptr;
    }
    release_map(pipeline->fragment_input_map);
    pipeline->fragment_input_map = nullptr;
    cpom_free(pipeline);
}
