// Transfer draws of the pixel-upload path: an instance draw records a
// draw of a source surface instance into one attachment of the pending
// frame; the transfer chain (chain 5 of a frame manager) collects the
// complete fragment jobs of small transfers, each followed by a cache
// flush, and is flushed on its own, without the rest of the frame.
//
// The upload path binds its targets, sets the transfer pair, adds the
// transfer job, flushes the transfer frame when the chain is full, then
// clears the pair and unbinds.
#ifndef GLES_CFRAME_CFRAME_TRANSFER_H
#define GLES_CFRAME_CFRAME_TRANSFER_H

#include <stdint.h>

struct cframe_manager;
struct cdeps_tracker;
struct cmar_event;
struct cobj_surface_instance;
struct cframe_pass_target;
struct cstate_draw_record;

// The chain is full once it holds more than this many jobs: each transfer
// adds two (its fragment job and its cache flush).
#define CFRAME_TRANSFER_CHAIN_LIMIT 15u

// A manager's transfer state: the chain, the transfer pair that pass
// building copies into every pass it builds while set, the flush counter
// and bytes, and the pass-setup values of the transfer being built.
struct cframe_transfer_state {
    uint8_t* first_job;
    uint8_t* last_job;
    uint32_t next_index;
    uint32_t job_count;
    uint32_t pair[2];
    uint32_t flush_counter;
    uint8_t flushing;       // set while the transfer frame is submitted
    uint8_t path_pending;   // cleared once a transfer frame went out
    cobj_surface_instance* setup_source;
    uint32_t setup_value;
};

void cframe_transfer_init(cframe_manager* manager);

// kind: 0 stencil, 1 depth, 2 colour (index), 3 depth and stencil.
// layer_override is read only with override_flag set (none means 0).
int cframe_add_instance_draw(cframe_manager* manager, uint32_t kind, uint32_t colour_index, uint32_t layer,
                             cobj_surface_instance* source, cdeps_tracker* tracker, const uint32_t* layer_override,
                             uint32_t override_flag);
// What a source draw draws into: the manager's attachment of the target's
// kind and index, as the target's description of its layer gives it.
struct cframe_source_draw_builder {
    cframe_manager* manager;
    const cframe_pass_target* target;
};
// Sets up the draw of the source instance into the target, sampled across
// the render area (full_area) or at the source's own size from the origin;
// the draw record receives the draw's jobs and its write mask.  3 for a
// source without a body; errors of the pass draw are returned unchanged.
int cframe_setup_source_draw(const cframe_source_draw_builder* builder, cobj_surface_instance* source,
                             cdeps_tracker* tracker, int full_area, uint32_t mode, cstate_draw_record* draw);
// 0, or 3 with the chain as it was.
int cframe_add_transfer_job(cframe_manager* manager, cobj_surface_instance* source, cdeps_tracker* tracker,
                            uint32_t value);
int cframe_transfer_chain_full(cframe_manager* manager);
// Submits the chain; *out_event (when given) receives the open render
// list's last job event with a reference, none for an empty chain.
int cframe_flush_transfer_frame(cframe_manager* manager, cmar_event** out_event);
void cframe_manager_set_transfer_pair(cframe_manager* manager, uint32_t a, uint32_t b);
void cframe_manager_clear_transfer_pair(cframe_manager* manager);

#endif
