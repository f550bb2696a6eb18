// The mipmap generation frame: a stand-alone frame of one GL context that
// renders each destination level, face and slice of a texture from the
// level above it, one draw job per slice, and submits each request's jobs
// as one command-queue job list on a queue of its own.  The batch's
// completion gives back its memory and the references it took.
#ifndef GLES_CFRAME_CFRAME_RESOURCE_SET_H
#define GLES_CFRAME_CFRAME_RESOURCE_SET_H

#include <stdint.h>

#include "gles/cframe/cframe_frame.h"
#include "gles/cobj/cobj_format.h"

struct cctx_context;
struct cdeps_tracker;
struct cmar_event;
struct cmar_event_list;
struct cmar_executor;
struct cmar_queue;
struct cobj_surface;
struct cobj_surface_instance;
struct cq_event;

#define CFRAME_LEVEL_JOB_BYTES 1792u
#define CFRAME_LEVEL_JOB_ALIGN 256u
#define CFRAME_LEVEL_PROGRAM_BYTES 176u
// Above this many outstanding batches the submitting thread waits for the
// set's queue to drain.
#define CFRAME_RESOURCE_SET_MAX_OUTSTANDING 30u

// Where the parts of a level job lie in its image.
#define CFRAME_LEVEL_JOB_FBD 128u
#define CFRAME_LEVEL_JOB_RTD 256u
#define CFRAME_LEVEL_JOB_DCD 320u
#define CFRAME_LEVEL_JOB_TABLE 384u
#define CFRAME_LEVEL_JOB_TSHARP 576u
#define CFRAME_LEVEL_JOB_SSHARP 608u
#define CFRAME_LEVEL_JOB_PSO 640u
#define CFRAME_LEVEL_JOB_DYD 1344u
#define CFRAME_LEVEL_JOB_TSD 1504u
#define CFRAME_LEVEL_JOB_RMU 1536u
#define CFRAME_LEVEL_JOB_BINDLESS 1664u
#define CFRAME_LEVEL_TSHARP_BYTES 32u

// The fragment program of 3D levels, copied as it is.
extern const uint8_t cframe_level_program_3d[CFRAME_LEVEL_PROGRAM_BYTES];

struct cframe_resource_set;

// A release node: the command-queue event a submitted job list signals.
struct cframe_release_node {
    cframe_release_node* next;
    cq_event* event;
};

struct cframe_resource_batch {
    cframe_resource_set* set;
    cframe_chunk_set chunks;
    cmar_event_list* spare;
    cmar_event_list* dependencies;
    cmar_event* event;
    cframe_resource_list retained;
    cframe_release_node* releases;
};

struct cframe_resource_set {
    // Frame memory, laid out as a frame's: epoch and generation, the main
    // list, the flagged lists A, B, C and (with the optional lists) F.
    struct {
        uint32_t epoch;
        uint32_t generation;
    } memory;
    cmem_chunk_list main;
    cmem_chunk_list lists[CFRAME_FLAGGED_LISTS];
    uint8_t optional_lists;
    cframe_arena_directory arenas;
    cframe_chunk_set chunks;
    cctx_context* context;
    uint8_t job_template[CFRAME_LEVEL_JOB_BYTES];
    // The chain being built.
    uint8_t* first_job;
    uint8_t* last_job;
    uint32_t job_index;
    uint32_t job_count;
    cframe_resource_batch* batch;
    cmar_queue* queue;
    cmar_executor* executor;
    cmar_event* last_submitted;
    uint32_t outstanding;  // atomic
    uint8_t skip_decode;
};

// One destination slice's sizes.
struct cframe_level_record {
    uint32_t source_width;
    uint32_t source_height;
    uint32_t source_depth;
    uint32_t width;
    uint32_t height;
    uint32_t depth;
};

// Modes of a level job.
#define CFRAME_LEVEL_MODE_2D 0u
#define CFRAME_LEVEL_MODE_3D 2u

cframe_resource_set* cframe_resource_set_create(cctx_context* context, uint8_t priority, void* owner,
                                                uint32_t ignored);
void cframe_resource_set_destroy(cframe_resource_set* set);
// 0, or 2 when the batch record, its event or its dependency list cannot
// be made.
int cframe_resource_set_begin_batch(cframe_resource_set* set);
void cframe_resource_set_reset_chain(cframe_resource_set* set);
int cframe_resource_set_retain_source(cframe_resource_set* set, cobj_surface_instance* instance);
int cframe_resource_set_order_read(cframe_resource_set* set, cdeps_tracker* tracker);
int cframe_resource_set_prepare_target(cframe_resource_set* set, cobj_surface* surface, cdeps_tracker* tracker,
                                       uint32_t index, cobj_surface_instance** out);
// 0, or 1 when job memory runs out.
int cframe_resource_set_add_level_job(cframe_resource_set* set, uint32_t mode, const cframe_level_record* level,
                                      uint32_t slice, cobj_surface_instance* source,
                                      cobj_surface_instance* destination, uint32_t last);
int cframe_resource_set_submit_batch(cframe_resource_set* set, uint32_t ignored, cmar_event** out_event);
int cframe_resource_set_wait_event(cframe_resource_set* set, cmar_event* event);
void cframe_resource_batch_complete(cmar_event* event, int32_t status, void* batch);

// Internal-draw pipeline-state defaults of a full-frame draw that fetches
// one texture into colour target 0.
void cframe_pso_init_internal(uint8_t* pso);
// The write address of one layer (slice) of an instance, its row pitch and
// surface stride; nothing is written when an argument is missing.
void cframe_surface_level_address(cobj_surface_instance* instance, uint32_t level, uint64_t* address,
                                  uint32_t* row_pitch, uint32_t* surface_stride);
// The largest block extent of a format's planes, at least 1 x 1.
void cframe_surface_max_extent(cobj_format format, uint32_t* width, uint32_t* height);

// The depth coordinates of the two source samples of destination slice j
// of a source of depth d.
void cframe_level_depth_coordinates(uint32_t source_depth, uint32_t slice, float* z0, float* z1);

#endif
