// The passes of a frame manager, one per layer of its frame: each holds
// its frame-buffer descriptor header and render-target descriptors between
// flushes, the pass-level words that pass 0 carries for every pass, and the
// draw state of its built-in draws with the viewport record that state
// points at.  The container grows and shrinks with the layer count; a pass
// moved by a growth points at its own viewport again.
#ifndef GLES_CFRAME_CFRAME_LAYER_PASSES_H
#define GLES_CFRAME_CFRAME_LAYER_PASSES_H

#include <stdint.h>

#include "gles/cframe/jobs/cframe_descriptors.h"
#include "platform/uapi/gles_frame_descriptor.h"

struct cctx_context;
struct cframe_layer_pass_state;

#define CFRAME_LAYER_PASS_TARGETS 8u

// The viewport record of a pass's draw state; its owner is the draw state
// that points at it.
struct cframe_pass_viewport {
    cframe_layer_pass_state* owner;
    float offset[3];
    float scale[3];
};

// What the built-in draws of a pass keep: the viewport they use, the index
// and cache of their frame shaders, and the preload sources their
// pre-frame draw loads into the tile buffer (colour 0-7, depth, stencil),
// each a counted reference with its mip level, kept until released.
#define CFRAME_PRELOAD_SLOTS 10u
#define CFRAME_PRELOAD_FULL_MASK 0x1FFFFFFFFFFull
#define CFRAME_RETAINED_PIPELINES 3u
struct cobj_surface_instance;
struct cframe_manager;
struct cframe_target_description;
// A pass that draws its own post-frame work: it fills the post-frame
// draw-call descriptor, the post-frame mode and the colour clean-tile
// write flag, and returns 0 or the status that ends the pass's build.
typedef int (*cframe_pass_callback_fn)(cframe_layer_pass_state* state, const cframe_target_description* description,
                                       cframe_manager* manager, uint8_t* post_dcd, uint32_t* post_mode,
                                       uint8_t* colour_clean);
struct cframe_layer_pass_state {
    cframe_pass_viewport* viewport;
    uint32_t layer;
    void* cache;
    uint8_t valid;
    cobj_surface_instance* sources[CFRAME_PRELOAD_SLOTS];
    uint32_t levels[CFRAME_PRELOAD_SLOTS];
    // The render list whose frame reads each source as loaded from its
    // attachment (0: captured otherwise).
    uint64_t loaded_for[CFRAME_PRELOAD_SLOTS];
    uint32_t sample_layout;  // the sources' MSAA mode, 0 for resolved ones
    uint32_t storage_mode;
    cframe_pass_callback_fn callback;  // none: the post-frame resolve
    // What the last build made for the frame it drew, held until it is
    // handed to the render list that reads it: a texture over each loaded
    // source (by slot) and the pipelines of the built-in programs, the
    // last one bound first.
    cobj_surface_instance* textures[CFRAME_PRELOAD_SLOTS];
    struct cpom_pipeline* retained[CFRAME_RETAINED_PIPELINES];
    // The render area as widened to whole write-back blocks of a
    // compressed colour target 0 (set when it was widened), left, top,
    // right, bottom inclusive: the pre-frame draw covers what a block
    // write-back rewrites.
    uint8_t clear_region_set;
    uint32_t clear_region[4];
};

// The slots of a 41-bit component mask: colour i by bits 4i..4i+3,
// stencil by 32..39, depth by 40.
uint32_t cframe_preload_slot_mask(uint64_t mask);
// Takes a reference on the source of a slot (none: the slot is emptied),
// dropping the one it held.
void cframe_frame_shader_capture(cframe_layer_pass_state* state, uint32_t slot, cobj_surface_instance* source,
                                 uint32_t level);
void cframe_frame_shader_release(cframe_layer_pass_state* state, uint64_t mask);
// A fresh state for the pass of `layer`: no sources, nothing held.
void cframe_frame_shader_init(cframe_layer_pass_state* state, uint32_t layer, void* cache);
// Drops the sources and whatever the state holds.
void cframe_frame_shader_term(cframe_layer_pass_state* state);
// The state takes over one reference: the texture a build made over the
// source of `slot` (dropping one it held there), and the pipeline it bound
// (the one held before moves down; the oldest is dropped).
void cframe_frame_shader_hold_texture(cframe_layer_pass_state* state, uint32_t slot,
                                      cobj_surface_instance* texture);
void cframe_frame_shader_hold_pipeline(cframe_layer_pass_state* state, struct cpom_pipeline* pipeline);
// Hands what the state holds to the manager's open render list, which
// keeps it until the GPU has run the frame, and lets go of it: 0, or the
// first failure (what was not handed over stays held).
int cframe_frame_shader_flush(cframe_layer_pass_state* state, cframe_manager* manager);

struct cframe_layer_pass {
    uint8_t fbd[Kmd::GLES_FBD_HEADER_BYTES];
    uint8_t rtds[CFRAME_LAYER_PASS_TARGETS][Kmd::GLES_RTD_BYTES];
    // Pass-level words: pass 0's serve every pass.
    uint64_t heap_word;
    uint8_t dither;
    uint8_t cz_present;
    uint64_t cz_address;
    uint64_t cz_strides;  // row stride in the low word, surface stride in the high
    uint8_t cz_zmin_major;
    uint8_t dz_enabled;
    uint32_t dz_row_stride;
    uint32_t dz_surface_stride;
    uint64_t dz_address;
    cframe_layer_pass_state state;
    cframe_pass_viewport viewport;
};

struct cframe_layer_passes {
    cctx_context* context;
    void* frame_memory;
    uint32_t creation;
    uint32_t count;
    cframe_layer_pass* passes;
    void* cache;
    uint8_t passes_changed;  // atomic
    // Multiview frames keep the coarse-Z heap of layer 0 across flushes
    // until the layer starts afresh.
    uint8_t keep_cz_heap;
    // The passes load only the frame manager's partial rectangle.
    uint8_t partial_rect;
    // The colour targets' checksum buffers, kept from frame to frame so
    // that a pass over the same area reads what the last one wrote.
    cframe_crc_state crc;
    // A word the frame manager keeps with the list's shared defaults; pass
    // building never reads it.
    uint32_t shared_word;
};

int cframe_layer_passes_init(cframe_layer_passes* list, cctx_context* context, void* frame_memory, uint32_t creation);
void cframe_layer_passes_term(cframe_layer_passes* list);
// 0, or 2 when a larger array cannot be had (the list keeps its passes).
int cframe_layer_passes_resize(cframe_layer_passes* list, uint32_t count);
uint32_t cframe_layer_passes_count(const cframe_layer_passes* list);
// Every pass drops its preload sources.
void cframe_pass_list_release_sources(cframe_layer_passes* list);
// Ends a pass's frame-shader state: its sources and whatever its last
// build held are let go.
void cframe_pass_term(cframe_layer_pass* pass);
// Hands what each pass holds for the frame it built to the manager's open
// render list, in pass order: 0, or the first failure (that pass and the
// later ones keep what they hold).
int cframe_pass_list_flush_sources(cframe_layer_passes* list, cframe_manager* manager);
void cframe_pass_list_set_shared_word(cframe_layer_passes* list, uint32_t value);
// 1 when some pass holds a preload source.
int cframe_pass_list_has_preload_sources(const cframe_layer_passes* list);
cframe_layer_pass* cframe_layer_passes_get_raw(cframe_layer_passes* list, uint32_t index);
// RtNumber of every pass (1 for 0); passes-changed becomes 1 when a pass
// had another count.
void cframe_layer_passes_set_target_count(cframe_layer_passes* list, uint32_t count);
// A pass's defaults: its header and its render-target descriptors.
void cframe_layer_pass_init(cframe_layer_pass* pass, uint8_t dither, uint32_t layer, void* cache);
// After emission: the first count Rtds and the depth/stencil write modes
// return to their defaults.
void cframe_layer_pass_reset_rtds(cframe_layer_pass* pass, uint32_t count);

// The Dz buffer of a frame (the frame manager's auxiliary buffer): asked
// for by the draws, made once per render list from its memory and named
// by pass 0 for every layer.
struct cframe_frame;
struct cframe_dz_request {
    // What the draws asked: one used draw discard (cz_aux_a), one updated
    // the coarse depth buffer (cz_aux_b); with both set the passes write a
    // Dz buffer.  A pass build ends both requests, unless cz_aux_skip_reset
    // is set (a region copy sets it before its flush): that build clears
    // it instead, and the requests hold for the build after it.
    uint8_t cz_aux_a;
    uint8_t cz_aux_b;
    uint8_t cz_aux_skip_reset;
    uint8_t one_bin;  // the frame is drawn as one bin: no Dz buffer
    uint64_t aux_buffer_address;  // the frame's Dz buffer, 0 until made
    uint64_t aux_buffer_size;
    uint64_t aux_buffer_serial;  // the render list whose memory holds it
};
// 0, 2 when the buffer cannot be had (the frame's address stays 0, so the
// next flush retries), or 3 without a pass 0.
int cframe_pass_setup_dz_buffer(cframe_frame* frame, cframe_dz_request* request, cframe_layer_passes* list,
                                uint32_t width, uint32_t height, uint8_t* fbd);

#endif
