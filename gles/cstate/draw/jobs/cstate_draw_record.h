// What every draw, dispatch and internal draw hands the descriptor
// builders (the job request) and what they hand back (the draw record's
// jobs), and prepare-draw, which picks the builder of a request's kind.
#ifndef GLES_CSTATE_DRAW_JOBS_CSTATE_DRAW_RECORD_H
#define GLES_CSTATE_DRAW_JOBS_CSTATE_DRAW_RECORD_H

#include <stddef.h>
#include <stdint.h>

#include "gles/cframe/cframe_draw.h"

struct gles_context;
struct cstate_draw_state;

enum cstate_job_kind : uint32_t {
    CSTATE_JOB_APPLICATION_DRAW = 0,
    CSTATE_JOB_COMPUTE_DISPATCH = 1,
    CSTATE_JOB_INTERNAL_DRAW = 2,
    CSTATE_JOB_GEOMETRY_PASS = 3,
};

// Zero-filled by every writer before use.
struct cstate_job_request {
    uint32_t kind;  // cstate_job_kind
    uint32_t first;
    uint32_t last;
    uint32_t index_upload_word;
    uint32_t index_count;
    uint32_t groups[3];
    uint32_t instance_count;
    uint32_t topology;
    uint32_t index_size;
    uint32_t restart_mode;
    uint32_t stage_select;
    int32_t base_vertex;
    uint8_t vertex_out_byte;
    uint8_t indirect;
    uint8_t discard_only;
    uint8_t app_draw;
    uint8_t direct_arrays;
    uint8_t view_count;
    uint8_t indexed;
    uint8_t multi_instance;
    uint8_t frame_settings[11];
    uint64_t indirect_address;
    uint32_t indirect_params[2];  // stride, draw count
    gles_context* context;
    uint32_t frame_manager_word;
    uint32_t vertex_buffer_count;
    const uint64_t* vertex_inputs;
    uint64_t binning_mapping;
    const void* vertex_buffer;
    uint32_t target_sizes;
    // Depth and stencil switches, stencil masks and reference, colour
    // constant switch and four floats, load mode and variant selector.
    uint8_t internal_settings[23];
    uint8_t internal_flag_a;
    uint8_t internal_flag_b;
    uint8_t internal_mode;
    uint32_t tail_word;
};

// Offsets of the internal-draw settings of a request, in the order the
// internal-draw builder reads them; its load mode is `internal_mode` and
// its stencil-test-free switch `internal_flag_a`.
enum cstate_internal_setting : uint32_t {
    CSTATE_INTERNAL_DEPTH_WRITE = 0,
    CSTATE_INTERNAL_STENCIL_WRITE = 1,
    CSTATE_INTERNAL_STENCIL_MASK_FRONT = 2,
    CSTATE_INTERNAL_STENCIL_MASK_BACK = 3,
    CSTATE_INTERNAL_STENCIL_REFERENCE = 4,
    CSTATE_INTERNAL_CONSTANT_COLOUR = 5,
    CSTATE_INTERNAL_COLOUR = 6,  // four floats
    CSTATE_INTERNAL_VARIANT = 22,
};
static_assert(CSTATE_INTERNAL_VARIANT + 1 == sizeof(cstate_job_request::internal_settings));

// What a builder tells the record about a job it registers.
struct cstate_job_registration {
    uint32_t record_kind;
    uint32_t size_1;
    uint32_t size_2;
    uint32_t size_3;
    uint8_t first_flag;
    uint8_t second_flag;
};

// The most job entries one record holds.
inline constexpr uint32_t CSTATE_DRAW_RECORD_MAX_JOBS = 13824;
// Storage that holds a record with room for `jobs` entries behind it,
// with the slack the 8-byte alignment may take.
constexpr size_t cstate_draw_record_storage_size(uint32_t jobs)
{
    const uint32_t behind = jobs > CSTATE_DRAW_RECORD_FIXED_JOBS ? jobs - CSTATE_DRAW_RECORD_FIXED_JOBS : 0;
    return sizeof(cstate_draw_record) + 8 + behind * sizeof(cstate_job_entry);
}

// Places a fresh record at the first 8-byte aligned address of the
// storage; null when the storage cannot hold the fixed fields.
cstate_draw_record* cstate_draw_record_init(void* storage, size_t size);
// The new entry's index, or -1 when the record is full (nothing is
// written then).
int32_t cstate_draw_record_add_job(cstate_draw_record* record, const cstate_job_registration* info, void* job);
int32_t cstate_draw_record_add_job_sizes(cstate_draw_record* record, const cstate_job_registration* info, void* job,
                                         uint32_t* max_size_3);
// Entry `index` waits for entry `other` (-1: nothing); an entry keeps two
// distinct dependencies at most.
void cstate_draw_record_add_dependency(cstate_draw_record* record, int32_t index, int32_t other);
cstate_job_entry* cstate_draw_record_job(cstate_draw_record* record, int32_t index);

// The stages a request runs of the bound pipeline's stage word: those its
// stage select names, or all of them when it names none (the GL draw,
// dispatch and draw-texture paths select nothing).
uint32_t cstate_request_stage_mask(const cstate_job_request* request, uint32_t stage_word);

// 0, or the code of the kind's builder (1 out of descriptor memory, 2 or
// 3); a kind above 3 builds nothing.
int cstate_prepare_draw(cstate_draw_state* state, const cstate_job_request* request, cstate_draw_record* record);

#endif
