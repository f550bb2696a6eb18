// Layer job chains: one render job per layer of a flushed frame, each with
// its layer's frame descriptor and tile box, chained last layer first and
// submitted as the entry of render-list event slot 2.
#ifndef GLES_CFRAME_CFRAME_LAYER_JOBS_H
#define GLES_CFRAME_CFRAME_LAYER_JOBS_H

#include <stdint.h>

#include "gles/cframe/cframe_manager.h"
#include "gles/cframe/jobs/cframe_snapshot.h"

struct cframe_job_chain;

#define CFRAME_FRAME_DESCRIPTOR_BYTES 664u
// JobType of a render job (its type byte is 10).
#define CFRAME_RENDER_JOB_TYPE 5u
// Frame-descriptor option bits.
#define CFRAME_FD_OPTION_ALWAYS 1u
#define CFRAME_FD_OPTION_REFRESHED 4u
#define CFRAME_FD_OPTION_FLUSH_HINT 8u

// What frame building needs of the pass builder: frame descriptors, the
// pass list's chains and the submission of a finished chain, clear
// passes, tile loads, built-in programs and draw descriptors.  The draw
// path installs its builder of pass draws when the library loads, and
// tests install their own; an operation a builder leaves empty is done
// here: frame descriptors, pass lists and chains are built and submitted
// for the GPU, clear passes go to the registered built-in draws, and the
// rest answers with the PLACEHOLDERS below.
struct cframe_pass_builder {
    // (frame, manager, layer, option bits, layer description, event, out
    // descriptor of CFRAME_FRAME_DESCRIPTOR_BYTES) -> status.
    int (*build_frame_descriptor)(cframe_frame* frame, cframe_manager* manager, uint32_t layer, uint32_t options,
                                  const cframe_target_description* description, cmar_event* event, uint8_t** out);
    int (*submit_pass_list)(cframe_manager* manager, cframe_pass_list* list, uint8_t invalidate_only,
                            uint8_t compute);
    // Counts the chain's jobs and submits them as the slot's entry.
    int (*submit_job_chain)(cframe_manager* manager, uint8_t* chain, uint32_t slot, uint32_t flags);
    // Builds the clear pass of the clear values into the draw, over its
    // rectangle and write mask, for the layers.
    int (*build_clear_pass)(cframe_manager* manager, const struct cframe_clear_block* values,
                            struct cstate_draw_record* draw, uint32_t layers);
    // Records the load of the masked components of one layer in its tile
    // state and frame descriptor; setting *keep_preload asks the frame start
    // to keep what it loaded in the preload mask.
    int (*layer_state_load)(cframe_manager* manager, uint32_t layer, const cframe_target_description* description,
                            uint64_t mask, uint8_t* keep_preload);
    // The built-in program of a pass (kind, target index, sample index and
    // count), or none.
    void* (*builtin_program)(cframe_manager* manager, uint32_t kind, uint32_t index, uint32_t sample_index,
                             uint32_t samples);
    // The draw path's descriptor build of a built-in pass draw into the
    // draw record (program, quad vertex record, source and target set).
    int (*prepare_draw)(cframe_manager* manager, void* program, const struct cframe_pass_draw* pass,
                        struct cstate_draw_record* draw);
};
// Installs the builder (none: the placeholder) and returns the one it
// replaces.
const cframe_pass_builder* cframe_set_pass_builder(const cframe_pass_builder* builder);

// The built-in draws the draw path makes for frame building, registered
// by the draw path's layer when the library loads: the clear draw of the
// given clear values over the draw's rectangle and write mask, a draw for
// each layer, and the end of the private draw state a manager keeps for
// them.  A pass builder
// that builds clear passes is asked first.
struct cframe_builtin_draw_ops {
    int (*clear)(cframe_manager* manager, const struct cframe_clear_block* values, struct cstate_draw_record* draw,
                 uint32_t layers);
    void (*release_state)(void* state);
    // The preload and resolve draws of one pass, written into its header
    // and render-target descriptors (target limit, layer, layer
    // description, fresh-checksum flag).
    int (*frame_shaders)(cframe_manager* manager, uint8_t* fbd, uint8_t* rtds, uint32_t limit, uint32_t layer,
                         const cframe_target_description* description, uint8_t fresh_checksums, cmar_event* event);
};
void cframe_builtin_draw_ops_register(const cframe_builtin_draw_ops* ops);
void cframe_builtin_draw_state_release(void* state);
// The frame shaders of a pass through the registered draws; without them a
// pass has none.
int cframe_pass_frame_shaders(cframe_manager* manager, uint8_t* fbd, uint8_t* rtds, uint32_t limit, uint32_t layer,
                              const cframe_target_description* description, uint8_t fresh_checksums,
                              cmar_event* event);

// The frame descriptor of a layer (an Fbd and its Rtds in the frame's job
// memory) and the submission of a layer chain as the fragment work of the
// event slot, with counter sampling when it is on.
int cframe_build_frame_descriptor(cframe_frame* frame, cframe_manager* manager, uint32_t layer, uint32_t options,
                                  const cframe_target_description* description, cmar_event* event, uint8_t** out);
int cframe_submit_job_chain(cframe_manager* manager, uint8_t* chain, uint32_t slot, uint32_t flags);
// The load of the masked components of a layer by its pass's pre-frame
// draw: each attachment with a view of the layer hands the instance the
// last frame left to the pass as a preload source, and the frame reads it.
// 0, 3 without a pass for the layer, or the status of the read's
// registration.  *keep_preload is left as it is (the frame start's keep
// byte; only a builder's load may set it).
int cframe_layer_state_load(cframe_manager* manager, uint32_t layer, const cframe_target_description* description,
                            uint64_t mask, uint8_t* keep_preload);
// A target bound as the window system's own buffer (not a surface
// instance: the bound object and its memory operation) is loaded through
// a surface instance over the buffer's memory, which holds the buffer.
// The layer that knows such buffers registers how to open one when the
// library loads: 0 with one reference in *out, or a status.  Without it
// such a load fails with 3.  Registering returns the opener it replaces.
typedef int (*cframe_target_open_fn)(cframe_manager* manager, void* target, cframe_target_memory_fn memory,
                                     cobj_surface_instance** out);
cframe_target_open_fn cframe_target_opener_register(cframe_target_open_fn open);
int cframe_pass_request_preload(cframe_manager* manager, uint32_t layer, const cframe_target_description* description,
                                uint64_t mask);
// Through the installed builder; without one (a frame module without the
// draw path) they are PLACEHOLDERS that log once and fail with 3, building
// and submitting nothing.
int cframe_build_clear_pass(cframe_manager* manager, const struct cframe_clear_block* values,
                            struct cstate_draw_record* draw, uint32_t layers);
void* cframe_builtin_program(cframe_manager* manager, uint32_t kind, uint32_t index, uint32_t sample_index,
                             uint32_t samples);
int cstate_prepare_draw(cframe_manager* manager, void* program, const struct cframe_pass_draw* pass,
                        struct cstate_draw_record* draw);

// The render job header's fields: byte offset of the field's first byte,
// first bit within it and width.
struct cframe_job_field {
    uint16_t byte;
    uint8_t first;
    uint8_t width;
};
extern const cframe_job_field CFRAME_JOB_TYPE;
extern const cframe_job_field CFRAME_JOB_INDEX;
extern const cframe_job_field CFRAME_JOB_NEXT;
extern const cframe_job_field CFRAME_JOB_TILE_MIN_X;
extern const cframe_job_field CFRAME_JOB_TILE_MIN_Y;
extern const cframe_job_field CFRAME_JOB_TILE_MAX_X;
extern const cframe_job_field CFRAME_JOB_TILE_MAX_Y;
extern const cframe_job_field CFRAME_JOB_DAMAGE_ENABLE;
extern const cframe_job_field CFRAME_JOB_FRAME_DESCRIPTOR;
extern const cframe_job_field CFRAME_JOB_DAMAGE_MAP;
extern const cframe_job_field CFRAME_JOB_DAMAGE_STRIDE;
extern const cframe_job_field CFRAME_JOB_TARGET_COUNT;
extern const cframe_job_field CFRAME_JOB_LAYER_SELECT;
extern const cframe_job_field CFRAME_JOB_SINGLE_LAYER;
extern const cframe_job_field CFRAME_JOB_TEXTURE_TARGET;
void cframe_job_put(uint8_t* header, const cframe_job_field& field, uint64_t value);
uint64_t cframe_job_get(const uint8_t* header, const cframe_job_field& field);

// A new render job header (type 10, index 1) from the frame's job arena,
// or none.
uint8_t* cframe_layer_job(cframe_frame* frame);
// The tile box of an inclusive area for a tile size code: {min x, min y,
// max x, max y} in tiles; all 0 for a code without tiles.
void cframe_tile_box(const uint32_t area[4], uint32_t tile_code, uint32_t out[4]);

// The frame's damage tile map for the layer's size, from the manager's
// damage rectangles, stored into the job (enable bit, address, row
// stride); nothing without rectangles.  1 when the map's memory cannot be
// had.
int cframe_job_set_damage_map(cframe_manager* manager, const cframe_target_description* description, uint8_t* job);
int cframe_build_and_submit(cframe_manager* manager, cframe_target_description* description, int32_t layer,
                            uint32_t flags);
int cframe_build_layer_jobs(cframe_manager* manager, cframe_target_description* description, int32_t layer,
                            uint8_t** out_head);
int cframe_build_layer_descriptor(cframe_manager* manager, cframe_target_description* description, uint32_t layer,
                                  uint8_t** out_descriptor);
int cframe_submit_frame_jobs(cframe_manager* manager, uint8_t* chain, uint32_t flags);
// A render list heavy enough for its own tiler work (more than 2999
// primitives in its work-ring slot, or draws that asked for a tiler
// hierarchy) gets a job pair appended to the chain, unless the frame keeps
// its tile buffer or the list must stay whole; 0 when none was needed.
int cframe_insert_job_pair_if_busy(cframe_manager* manager, cframe_job_chain* chain);
int cframe_manager_wait_event(cframe_manager* manager, cmar_event* event);
int cframe_noop(void);

// Layer snapshots.
cframe_attachment_snapshot* cframe_build_layer_snapshot(cframe_manager* manager,
                                                        cframe_target_description* description, uint32_t layer);

#endif
