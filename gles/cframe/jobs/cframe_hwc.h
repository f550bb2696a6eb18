// Hardware-counter sampling: counter jobs (job type 8) inserted into a
// frame's job chains, each with a counter buffer the GPU fills, and the
// dump of the marked buffers into "%s/hwc_set%u_frame%u.hex" once the
// chain's work has completed.  Switched on by the "patracetrg" setting
// (its "2019" form) or by the vendor capabilities 0xF410 and 0xF411.
#ifndef GLES_CFRAME_CFRAME_HWC_H
#define GLES_CFRAME_CFRAME_HWC_H

#include <stdint.h>

#include "gles/cframe/jobs/cframe_layers.h"

struct cctx_context;
struct cframe_frame;
struct cframe_manager;
struct cmar_event;

#define CFRAME_HWC_BUFFER_BYTES 3856u
#define CFRAME_HWC_DUMP_MAX 3840u
#define CFRAME_HWC_DIRECTORY_BYTES 32u
#define CFRAME_HWC_DEFAULT_DIRECTORY "./prfcnt_hw"
// Chain kinds of the queries.
#define CFRAME_HWC_KIND_MAIN 0u
#define CFRAME_HWC_KIND_AUX 1u
#define CFRAME_HWC_KIND_FRAGMENT 2u

// What a dump needs of the configuration, copied when the dump is
// attached so that the completion never reads the settings.
struct cframe_hwc_dump_config {
    char directory[CFRAME_HWC_DIRECTORY_BYTES];
    uint32_t set;
    uint32_t length;
};

// 1 when the configuration is enabled in its "2019" form: programs then
// carry counter-sample commands.
int cframe_hwc_program_samples(cctx_context* context);
int cframe_hwc_chain_enabled(cctx_context* context, uint32_t kind);
int cframe_hwc_chain_ends_only(cctx_context* context);
int cframe_hwc_is_sample_point(cctx_context* context, const uint8_t* job);
int cframe_hwc_sample_after_job(cctx_context* context, uint32_t depth, uint32_t slice, uint32_t last);
// The dump's configuration: the "2019" form's, else (the capability
// alone) the default directory and length.
void cframe_hwc_dump_config_of(cctx_context* context, cframe_hwc_dump_config* out);

// A counter job (type 8, barrier) with its index and dump flag; its
// buffer comes from the context's GPU heap and, when it cannot be had, the
// job is made without one.  None when the frame's job memory is exhausted.
uint8_t* cframe_hwc_job_create(cctx_context* context, cframe_frame* frame, uint32_t index, uint32_t dump);
// Inserts counter jobs into the chain: one in front (dump flag clear) and
// one after every job, or after the last only in chain-ends-only mode.
// Returns the number of counter jobs inserted.
uint32_t cframe_hwc_insert_jobs(cctx_context* context, cframe_frame* frame, cframe_job_chain* chain);
// The layer chain from head with its counter jobs inserted (as
// cframe_hwc_insert_jobs does) when sampling is on for layer chains; none
// to keep the chain as it is.
uint8_t* cframe_counter_wrap_chain(cctx_context* context, cframe_frame* frame, uint8_t* head);
// The dump list of a chain: malloc'd copies of its counter jobs linked
// through their next fields; none without counter jobs.
uint8_t* cframe_hwc_jobs_copy(const uint8_t* first);
// Frees each copy's counter buffer and the copy.
void cframe_hwc_jobs_free(uint8_t* list);
// Appends one section for the job's buffer to the file of its set and
// frame; nothing when the length is 0 or above the maximum.
void cframe_hwc_dump_write(const cframe_hwc_dump_config* config, const uint8_t* job, uint32_t frame_number);
// Registers the dump of the chain's counter jobs on the open render list's
// last job event; consumes the swap marker.  0 or a status.
int cframe_hwc_attach_dump_frame(cframe_manager* manager, const uint8_t* chain);
// The frame number the next dump gets.
uint32_t cframe_hwc_frame_number(cctx_context* context);
// A swap ends a frame: with the counter dump asked for in its options
// form, the next dumped frame takes the next frame number.
void cframe_hwc_mark_frame_end(cctx_context* context);

#endif
