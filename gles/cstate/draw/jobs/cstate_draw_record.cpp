/*
 * Keeps the list of jobs a draw produces and routes each request to its builder. A record is
 * placed in caller-provided storage, builders append entries to it and link them by index, and its
 * size maxima grow with each registration. Preparing a draw refreshes the frame key and stage mask
 * in the draw state before the builder runs, because the steps after it read that state.
 */
#include "gles/cstate/draw/jobs/cstate_draw_record.h"

#include <stdint.h>

#include "gles/cstate/draw/jobs/cstate_draw_state.h"
#include "gles/cstate/draw/pso/cstate_pso_stages.h"
#include "gles/cstate/draw/pso/cstate_stage_variants.h"
#include "gles/cstate/draw/gles_draw_ops.h"
#include "umd/utils/secure/securec.h"

namespace {

// The area record's "unbounded" extent.
constexpr uint32_t kAreaUnbounded = 0xFFFF;

void TakeMax(uint32_t* slot, uint32_t value)
{
    if (value > *slot) {
        *slot = value;
    }
}

}  // namespace

cstate_draw_record* cstate_draw_record_init(void* storage, size_t size)
{
    const uintptr_t address = reinterpret_cast<uintptr_t>(storage);
    // Rounds up to a multiple of 8: an address ending in 5 moves to the one ending in 8, a slack
    // of 3. The slack counts against the size, so the record can't run past the storage.
    const uintptr_t aligned = (address + 7u) & ~static_cast<uintptr_t>(7u);
    const size_t slack = aligned - address;
    if (storage == nullptr || size < slack + sizeof(cstate_draw_record)) {
        return nullptr;
    }
    auto* record = reinterpret_cast<cstate_draw_record*>(aligned);
    memset_s(record, sizeof(*record), 0, sizeof(*record));
    record->rect.x1 = kAreaUnbounded;
    record->rect.y1 = kAreaUnbounded;
    record->first_layer = -1;
    record->cz_hand_back.func = CFRAME_CZ_FUNC_UNSET;
    record->last_job = -2;
    record->frame_value = CSTATE_FRAME_VALUE_NONE;
    record->barrier_job = -1;
    // Entries continue past fixed_jobs into the storage behind the record, so capacity is the
    // fixed count plus the whole entries that fit there, capped at the maximum. A leftover smaller
    // than one entry is unused.
    const size_t behind = (size - slack - sizeof(cstate_draw_record)) / sizeof(cstate_job_entry);
    const size_t capacity = CSTATE_DRAW_RECORD_FIXED_JOBS + behind;
    record->job_capacity =
        static_cast<uint32_t>(capacity < CSTATE_DRAW_RECORD_MAX_JOBS ? capacity : CSTATE_DRAW_RECORD_MAX_JOBS);
    record->jobs = record->fixed_jobs;
    return record;
}

// Null for a negative index or one not registered yet. The sign test comes first because the cast
// would turn -1 into a large unsigned value.
cstate_job_entry* cstate_draw_record_job(cstate_draw_record* record, int32_t index)
{
    if (index < 0 || static_cast<uint32_t>(index) >= record->job_count) {
        return nullptr;
    }
    return record->jobs + index;
}

// Appends an entry without dependencies and raises the record's three maxima. The optional output
// receives the maximum over the whole record, not this job's own size, and stays untouched when
// the record is full.
int32_t cstate_draw_record_add_job_sizes(cstate_draw_record* record, const cstate_job_registration* info, void* job,
                                         uint32_t* max_size_3)
{
    // The builders register a handful of jobs per draw; a full record
    // refuses instead of writing past its storage.
    if (record->job_count >= record->job_capacity) {
        return -1;
    }
    cstate_job_entry* entry = record->jobs + record->job_count;
    entry->record_kind = info->record_kind;
    entry->count = 1;
    entry->job = job;
    // -1 marks a free dependency slot; 0 can't, as it is the index of the first job.
    entry->first_dependency = -1;
    entry->second_dependency = -1;
    entry->first_flag = info->first_flag;
    entry->second_flag = info->second_flag;
    TakeMax(&record->max_size_1, info->size_1);
    TakeMax(&record->max_size_2, info->size_2);
    TakeMax(&record->max_size_3, info->size_3);
    if (max_size_3 != nullptr) {
        *max_size_3 = record->max_size_3;
    }
    return static_cast<int32_t>(record->job_count++);
}

int32_t cstate_draw_record_add_job(cstate_draw_record* record, const cstate_job_registration* info, void* job)
{
    return cstate_draw_record_add_job_sizes(record, info, job, nullptr);
}

void cstate_draw_record_add_dependency(cstate_draw_record* record, int32_t index, int32_t other)
{
    cstate_job_entry* entry = cstate_draw_record_job(record, index);
    // Builders pass the record's last_job, which is -2 until a job is
    // registered; no negative value names a job, and taking one would use
    // up a slot a real dependency needs.
    if (other < 0 || entry == nullptr) {
        return;
    }
    // A repeated dependency lands in the slot that already holds it. Adding 3, 5 and 3 leaves 3
    // and 5; a further 7 finds no slot and is dropped without a report.
    if (entry->first_dependency == -1 || entry->first_dependency == other) {
        entry->first_dependency = other;
    } else if (entry->second_dependency == -1 || entry->second_dependency == other) {
        entry->second_dependency = other;
    }
}

uint32_t cstate_request_stage_mask(const cstate_job_request* request, uint32_t stage_word)
{
    // A select of 0 taken literally would leave every draw without stages.
    return request->stage_select != 0 ? request->stage_select & stage_word : stage_word;
}

int cstate_prepare_draw(cstate_draw_state* state, const cstate_job_request* request, cstate_draw_record* record)
{
    if (state->frame != nullptr) {
        uint64_t key = 0;
        memcpy_s(&key, sizeof(key), state->frame, sizeof(key));
        // The first eight bytes of the frame serve as its key. A remembered key of 0 counts as
        // none, so a frame whose key is 0 starts afresh on each request.
        if (state->frame_key == 0 || state->frame_key != key) {
            state->frame_key = key;
            cstate_draw_state_new_frame(state);
        }
    }
    // Set before the switch so that variant selection and the builders work with this request's
    // stages rather than those of the previous one.
    state->stage_mask = cstate_request_stage_mask(request, gles_draw_ops_current().pipeline_stage_word(state));
    switch (request->kind) {
    case CSTATE_JOB_APPLICATION_DRAW:
        // In geometry-rendering mode the variants stay as they are, and the geometry pass below
        // doesn't update them either.
        if (state->mode != CSTATE_MODE_GEOMETRY_RENDERING) {
            cstate_update_stage_variants(state);
        }
        return gles_draw_ops_current().build_job(state, request, record);
    case CSTATE_JOB_INTERNAL_DRAW:
        cstate_update_stage_variants(state);
        return gles_draw_ops_current().build_job(state, request, record);
    case CSTATE_JOB_COMPUTE_DISPATCH:
        cstate_select_compute_variant(state);
        return gles_draw_ops_current().build_job(state, request, record);
    case CSTATE_JOB_GEOMETRY_PASS:
        return gles_draw_ops_current().build_job(state, request, record);
    default:
        return 0;
    }
}
