// Frame managers: one per set of render targets (an EGL surface, a
// framebuffer object, the compute frame, the two of an upload object, the
// texture-operation manager).  A manager owns its frame, records the
// resources that the frame's work uses, keeps the dirty and damage regions
// of its render area and the per-layer records of layered rendering.
//
// A manager is driven by the one thread that has its context or surface
// current; only the handle's count and the events and snapshots it holds
// are touched by the dispatcher's threads.
#ifndef GLES_CFRAME_CFRAME_MANAGER_H
#define GLES_CFRAME_CFRAME_MANAGER_H

#include <stddef.h>
#include <stdint.h>

#include "gles/cframe/cframe_analysis.h"
#include "gles/cframe/builtin/cframe_builtin_cache.h"
#include "gles/cframe/builtin/cframe_clear.h"
#include "gles/cframe/cframe_frame.h"
#include "gles/cframe/jobs/cframe_layer_passes.h"
#include "gles/cframe/cframe_module.h"
#include "gles/cframe/cframe_region_mask.h"
#include "gles/cframe/cframe_shading_rate.h"
#include "gles/cframe/cframe_target_texture.h"
#include "gles/cframe/transfer/cframe_transfer.h"
#include "gles/cframe/cmar/cmar.h"

struct cctx_context;
struct cdeps_tracker;
struct cframe_manager;
struct cframe_attachment_snapshot;
struct cobj_surface;
struct cobj_surface_instance;

// Creation flags.
#define CFRAME_MANAGER_UPLOAD 0x01u
#define CFRAME_MANAGER_TRANSFER 0x02u
#define CFRAME_MANAGER_COMPUTE 0x10u
#define CFRAME_MANAGER_SURFACE 0x20u

// Owner kinds: 0-3 the EGL surface variants, 4 a framebuffer object, 5 the
// texture-operation manager.
#define CFRAME_OWNER_FRAMEBUFFER 4u
#define CFRAME_OWNER_TEXTURE_OPS 5u

#define CFRAME_HEAP_SETS_MAX 3u
#define CFRAME_IN_FLIGHT_LIMIT 30u
#define CFRAME_IN_FLIGHT_LIMIT_BULK 60u
// Frame memory at which the frame state is reset (120 MiB).
#define CFRAME_MEMORY_THRESHOLD 0x7800000ull
#define CFRAME_BUILD_LIMIT 100u
#define CFRAME_MAX_LAYERS 256u
#define CFRAME_LAYER_WORDS (CFRAME_MAX_LAYERS / 32u)
#define CFRAME_PASS_DRAW_RECORDS 6u
#define CFRAME_BIG_PASS_DRAW_RECORD 4u
#define CFRAME_BIG_PASS_DRAW_RECORD_BYTES 82287u
// Job entries a pass draw record holds: the built-in clear of eight
// targets registers a draw job and the stage constants of each target.
#define CFRAME_PASS_DRAW_JOBS 32u
#define CFRAME_CZ_FUNC_UNSET 255u
#define CFRAME_COLOUR_ATTACHMENTS 8u
// The format id of depth and stencil in one surface.
#define CFRAME_PACKED_DEPTH_STENCIL_ID 129u
// The 41-bit component mask: colour i bits 4i..4i+3, stencil 32..39,
// depth 40.
#define CFRAME_ALL_COMPONENTS 0x1FFFFFFFFFFull
#define CFRAME_STENCIL_BITS (0xFFull << 32)
#define CFRAME_DEPTH_BIT (1ull << 40)
#define CFRAME_DEPTH_STENCIL_BITS (0x1FFull << 32)
#define CFRAME_COLOUR_BITS(i) (0xFull << (4u * (i)))
// A dirty rectangle word that marks "no dirty area".
#define CFRAME_RECT_NONE 0xFFFFFFFFu
#define CFRAME_RECT_FULL 0xFFFFu
#define CFRAME_EVENT_SLOTS 5u
#define CFRAME_SLOT_RENDER 2u
#define CFRAME_SLOT_KEEP 4u

// Attachment kinds.
enum cframe_attachment_kind : uint32_t {
    CFRAME_ATTACHMENT_STENCIL = 0,
    CFRAME_ATTACHMENT_DEPTH = 1,
    CFRAME_ATTACHMENT_COLOUR = 2,
    CFRAME_ATTACHMENT_DEPTH_STENCIL = 3,
};

// The weak handle that trackers keep: it outlives the manager, whose
// pointer in it is cleared when the manager dies.
struct cframe_manager_handle {
    void (*destroy)(void* self);
    int32_t reference_count;  // atomic
    cframe_manager* manager;  // atomic
};

// {x0, y0, x1, y1}, inclusive.
struct cframe_rect {
    uint32_t x0;
    uint32_t y0;
    uint32_t x1;
    uint32_t y1;
};

// A bit set of up to 256 layers.
struct cframe_layer_bits {
    uint32_t words[CFRAME_LAYER_WORDS];
    uint32_t bit_count;
};

// Where a target that is not a surface instance of ours lives: its data
// plane's address and strides, its compression header, and the second
// plane of a two-plane format.
struct cframe_target_memory {
    uint64_t address;
    uint32_t row_stride;
    uint32_t surface_stride;
    uint64_t header_address;
    uint64_t second_address;
    uint32_t second_row_stride;
};
typedef int (*cframe_target_memory_fn)(void* instance, cframe_target_memory* out);

// One bound surface of an attachment, one per layer.  The instance is any
// reference-counted surface instance with its retain and release; the
// view holds one reference.
struct cframe_attachment_view {
    void* instance;
    void (*retain)(void* instance);
    void (*release)(void* instance);
    cdeps_tracker* tracker;
    uint32_t width;
    uint32_t height;
    uint64_t format;
    uint32_t view_index;
    uint8_t pending_read;
    uint8_t pending_write;
    uint8_t surface_instance;  // the instance is a cobj_surface_instance
    // Views of surfaces (not of a bare instance) follow the surface's
    // instances: the one the frame renders into or reads, and the version
    // pair of the contents last seen.
    cobj_surface* surface;
    cobj_surface_instance* acquired;
    int32_t version[2];
    uint8_t use_count;  // every acquisition raises the instance's use count
    cframe_target_memory_fn memory = nullptr;
};

struct cframe_attachment_entry {
    uint64_t bits;
    uint32_t view_count;
    cframe_attachment_view view;          // layer 0
    cframe_attachment_view* layer_views;  // layers 1 .. view_count - 1 (owned)
    uint8_t option;               // the multisampled-attachment option of surface frames
    uint8_t written_this_frame;
    uint8_t bind_flag;  // bit 1 of the flags the views were bound with
    uint8_t store;      // the attachment is stored when the frame ends
    // The owner framebuffer's view value of the attachment, -1 or 0 for
    // none (every binding leaves 0): a clear draw takes the one of the last
    // attachment it clears as the framebuffer's view mode.
    int32_t view_value;
    // Colour 0 only: after a region copy's flush its views are redrawn from
    // their own contents in every layer; nothing marks one yet (0).
    uint8_t redraw;
};

// The dirty-rectangle list and whether it covers less than the render area.
struct cframe_dirty_region {
    cframe_rect* rects;
    uint32_t count;
    uint32_t capacity;
    uint8_t partial;
    uint32_t companion[2];
};

struct cframe_attachment_set {
    uint32_t target_mode;  // 0 single-sampled, 1 two samples, 2 four samples
    uint32_t target_flag;  // 1 when the surface's config is multisampled
    uint32_t colour_count;
    uint32_t width;
    uint32_t height;
    uint64_t colour0_format;
    cframe_attachment_entry colour[CFRAME_COLOUR_ATTACHMENTS];
    cframe_attachment_entry depth;
    cframe_attachment_entry stencil;
    cframe_rect dirty_rect;
    cframe_dirty_region region;
    uint64_t bound_mask;
    uint64_t dirty_mask;
    uint64_t read_mask;
    uint64_t keep_mask;
    uint64_t preload_mask;
    uint64_t loaded_mask;
    uint64_t prev_loaded_mask;
    // The attachments the pending frame uses: bound without
    // CFRAME_BIND_UNUSED.  A rebinding that keeps the frame acquires write
    // instances for one of them first.
    uint64_t used_mask;
    // The tiles the frame's work is limited to; every binding restarts it
    // with the render area.  While it is enabled a rebinding that keeps
    // the frame brings the attachment up to date first.
    cframe_region_mask region_mask;
    // What the area and layer count are while nothing is bound (the GL
    // framebuffer's default width, height and layers).
    uint32_t default_width;
    uint32_t default_height;
    uint32_t default_layers;
    // The depth target's preparation state that draws and blits read.
    // Every binding of this frame builder leaves them at their defaults;
    // only the blit switches the kind code, and gives it back.
    // How the depth target is bound: 0 generic (every bound depth target
    // is prepared for a draw), 1 and 2 the bindings whose kind code decides.
    uint32_t depth_binding_mode;
    // The depth target's kind code: 0 none, 2 combined depth-stencil, 3
    // combined copied as one (switched); 1, 4 and 5 need no preparation
    // on their own.
    uint32_t depth_kind;
    // Secondary depth records: how many entries have one, and bit e when
    // entry e's record is bound (none by default).
    uint32_t depth_secondary_count;
    uint32_t depth_secondary_bound;
    // Conditions that keep the blit from switching kind code 2 to 3 (0:
    // none).
    uint32_t depth_flag_word;
    // 1 when every region copy describes only the attachment it copies, as
    // a copy asked for a single attachment does; nothing sets it yet (0).
    uint8_t copies_single;
};

// External resources the frame's jobs use: {handle, written}.
struct cframe_external_item {
    uint64_t handle;
    uint32_t written;
};
struct cframe_external_list {
    cframe_external_item* items;
    uint64_t capacity;
    uint64_t count;
    uint32_t flags;
};

struct cframe_layer_entry {
    cframe_attachment_snapshot* snapshot;
    cframe_attachment_snapshot* pending_snapshot;
    uint8_t bytes[2];
    // 1 = not stored this frame: stencil, depth, then colour 0-7.
    uint8_t discard[2 + CFRAME_COLOUR_ATTACHMENTS];
};

// One job of a draw or pass as the frame files it: its record kind, count,
// job, the two jobs it waits for and its two flag bytes.  In a draw record
// a dependency names an entry of that record; in the pass list, a position
// in the same sub-list.  -2 names the latest compute job of the main chain,
// -1 nothing.
struct cframe_draw_job {
    uint32_t kind;
    uint32_t count;
    uint8_t* job;
    int32_t dependency[2];
    uint8_t flags[2];
};
#define CFRAME_DEPENDENCY_NONE (-1)
#define CFRAME_DEPENDENCY_LATEST_COMPUTE (-2)

// The pass list of a frame: the layer entries of recorded draws and passes,
// filed by pass kind into seven sub-lists.
#define CFRAME_PASS_SUBLISTS 7u
// The last sub-list, where the kinds without a sub-list of their own go.
#define CFRAME_PASS_SUBLIST_OTHER 6u
typedef cframe_draw_job cframe_pass_entry;
struct cframe_pass_sublist {
    cframe_pass_entry* entries;
    uint32_t count;
    uint32_t capacity;
};
struct cframe_pass_list {
    cframe_pass_sublist sub[CFRAME_PASS_SUBLISTS];
};

// The clear-state record a GL clear passes with its values.
struct cframe_clear_record {
    uint64_t word;
    float values[2];
    uint32_t extra;
};
#define CFRAME_CLEAR_EVERYTHING 0xFFFFFFFFFFFFFFFFull
// In clear masks: the clear values are stored as given.
#define CFRAME_CLEAR_EXACT (1ull << 41)

// What a flush with a signal hook runs before submitting event slot 2.
typedef int (*cframe_flush_hook_fn)(cmar_queue* queue, cmar_event_list* waits, cmar_signal_set* signals, void* data);

// Per-layer records that the per-layer set-up writes.
struct cframe_layer_record {
    uint64_t heap_region;
    uint32_t cz_enabled;
    uint64_t cz_address;
    uint32_t cz_pitch;
    uint32_t cz_size;
    uint32_t cz_direction;
    // The layer's cached depth and stencil buffers, one reference each;
    // none unless something keeps one for the layer (nothing does yet).
    cobj_surface* cached_depth;
    cobj_surface* cached_stencil;
};

// Coarse-Z state gathered from draws.
struct cframe_cz_state {
    uint8_t cz_flag_a;
    uint8_t cz_flag_b;
    uint8_t cz_enable;
    uint8_t cz_flag_c;
    uint8_t cz_in_use;
    uint8_t cz_reset_request;
    uint8_t cz_restart;
    uint32_t cz_func;  // 255 unset, else a GL depth function minus 0x200
    uint64_t cz_range[4];
};

// Heap context records of the layers, one per index: the frame-buffer
// descriptor a layer's render job names and, for layer 0, the one the
// tiler job reads.  `emitted` notes the records a pass was already
// emitted into.
struct cframe_heap_context_table {
    uint8_t** records;
    uint32_t count;
    uint8_t* emitted;
};

// The thread storage the jobs of a render list share: `bytes` of memory at
// `address`, TlsSize code `code` (32768 << code bytes).
struct cframe_thread_storage {
    uint64_t address;
    uint64_t bytes;
    uint32_t code;
};

// Records of the manager's work that live in one render list's memory;
// they are taken afresh once another render list is open (`serial`).
// The last constant block a built-in preload program had copied into the
// render list's memory: `storage` holding `version` of its values, copied
// to `address`.
struct cframe_constant_copy {
    const void* storage;
    uint32_t version;
    uint64_t address;
};

struct cframe_list_records {
    uint64_t serial;
    cframe_heap_context_table heap_contexts;
    cframe_thread_storage thread_storage;
    cframe_constant_copy preload_constants;
};

// What the frame descriptor of a preserving flush's chain head said of its
// tile buffer: whether the frame has no depth, its pre-frame mode, its
// render-target count and tile mode, its width and height, its heap
// pointer and its attachment-load bit.
struct cframe_preserve_surface {
    uint8_t no_depth;
    uint8_t pre_frame;
    uint8_t target_count;
    uint8_t tile_mode;
    uint32_t width;
    uint32_t height;
    uint64_t heap_pointer;
    uint8_t load_attachment;
};

struct cframe_manager {
    void* owner_framebuffer;
    cframe_frame* frame;
    cframe_manager_handle* handle;
    cctx_context* device;
    cmar_event* pending_event;
    cmar_event* last_event;
    uint32_t has_work;
    cframe_layer_bits layer_refresh;
    uint64_t cz_buffer_address;
    void* cz_buffer_arena;
    cframe_tiler_heap_record tiler_record;
    cframe_attachment_set attachments;
    uint32_t default_layers;
    uint32_t layout_words[2];
    uint64_t damage_count;
    cframe_rect* damage_rects;
    cframe_rect damage_bounds;
    uint8_t surface_option;
    uint8_t full_dirty_check;
    uint8_t partial_write;
    uint32_t layer_record_count;
    cframe_layer_record* layer_records;
    // One value of each array per layer, sized with the layer count; the
    // frame reset zeroes the second.
    cframe_layer_arrays layer_arrays;
    uint64_t pass_words[5];
    uint32_t state_flags;
    uint32_t build_count;
    uint32_t build_limit;
    uint64_t memory_threshold;
    cframe_layer_bits layer_used;
    uint8_t stats_flag;
    uint64_t invalid_mask;
    uint64_t unread_mask;
    // Attachments bound with CFRAME_BIND_UNUSED and without
    // CFRAME_BIND_KEEP_FRAME (none until a binding says so).
    uint64_t attachment_state_mask;
    // Set while a change of the bound targets is pending; a binding, or a
    // binding that changes nothing, ends it (nothing sets it yet).
    uint8_t pending_change;
    // Attachments whose bound contents are known valid; a binding that
    // does not keep the frame drops its attachment (nothing sets one yet).
    uint64_t valid_contents_mask;
    uint64_t pending_clear_mask;
    uint64_t frame_clear_mask;
    cframe_external_list resource_lists[2];  // slot 2, every other slot
    uint32_t owner_kind;
    uint32_t owner_id;
    uint32_t surface_flag;
    uint32_t layer_count;
    cframe_layer_entry* layers;
    uint8_t* pass_draw_records[CFRAME_PASS_DRAW_RECORDS];
    uint32_t pass_draw_record_size;
    uint32_t big_pass_draw_record_size;
    uint32_t in_flight_limit;
    uint32_t tiler_setup[4];  // tiler word, width, height, layer count
    uint8_t one_bin;
    uint32_t rotation;
    uint8_t priority;
    uint8_t is_transfer;
    uint8_t single_pass;
    uint32_t redraw_passes;  // colour-redraw passes the frame holds
    uint8_t has_barrier_work;
    uint8_t has_side_work;
    uint8_t has_keep_work;
    uint8_t targets_checked;
    uint8_t is_compute;
    uint8_t keep_first_flush;
    uint8_t cz_skip_reset;
    uint8_t draw_pending;
    uint8_t transfer_pending;
    uint8_t fresh_frame;
    uint8_t disabled;
    uint8_t targets_recheck;
    uint8_t restore_flag;
    uint8_t is_surface;
    uint8_t reset_pending;
    // The loads of the frame were all dropped after the passes captured
    // their sources: the next pass build lets go of them where that is safe.
    uint8_t release_preload;
    uint8_t damage_preload;
    // The frame is drawn shifted by `frame_offset` (x, y) from the
    // contents it keeps: its loads copy them by fragment coordinate plus
    // that offset.
    uint8_t offset_mode;
    uint32_t frame_offset[2];
    // The layer of their source that the copy draws built while it is set
    // read: a layer of a compressed store is read through the whole store.
    uint32_t source_layer;
    // A load limited to `partial_rect` (right and bottom exclusive) while
    // the pass list's partial-rectangle request is set.
    cframe_rect partial_rect;
    uint32_t frame_word_flag;
    // 1 while the frame is built under a degenerate depth range (zero-to-one
    // clip depth with near equal to far), for its viewport descriptors.
    uint8_t degenerate_depth;
    // 1 while a memory barrier waits for the next job committed here.
    uint8_t barrier_requested;
    cframe_cz_state cz_state;
    uint64_t frame_token;
    uint32_t draw_hint;
    uint32_t preserve_state;  // 0 none, 1 requested, 2 armed, 3 committed
    cframe_preserve_surface preserve_surface;
    cframe_pass_list pass_list;
    // One pass per layer; pass 0 carries the frame-wide descriptor words.
    cframe_layer_passes layer_passes;
    // The Dz buffer the frame's passes write (the auxiliary buffer), with
    // the draws' auxiliary coarse-Z requests that ask for it.
    cframe_dz_request dz;
    // What the passes and jobs of the open render list share, carved from
    // its memory: the layers' heap-context records and the thread storage.
    cframe_list_records list_records;
    uint8_t multiview_mode;  // 0 none, 1 or 2
    cframe_flush_hook_fn flush_hook;
    void* flush_hook_data;
    uint32_t flush_hook_slot;
    cmar_queue* flush_hook_queue;
    uint8_t upload_done;
    uint8_t ds_preload_added;
    uint8_t full_clear_applied;
    uint8_t tiler_list_submitted;  // this frame submitted a tiler job list
    uint64_t clears_since_handoff;
    cframe_clear_block clear_values;
    cframe_clear_record clear_state;
    cframe_rect clear_rect[2];
    cframe_rect first_clear_rect;
    uint8_t first_clear_recorded;
    uint8_t full_clear;
    uint64_t load_carry_mask;
    uint32_t frame_draw_count;
    uint8_t packed_ds_preload;
    // Layer state bytes the draws set.
    uint8_t layer_early;
    uint8_t layer_late;
    uint8_t layer_buffers_used;
    cframe_clear_state layer_clear;  // the clear block the frame's layers load
    // Built-in programs of the manager's own draws, and the private draw
    // state its clear draws use (made by the draw path on first use).
    cframe_builtin_cache builtin_cache;
    void* builtin_draw_state;
    // Frame analysis, the transfer chain and the shading-rate image.
    uint8_t single_draw;
    cframe_transfer_state transfer;
    cframe_shading_rate_state shading_rate;
    // The texture level the frames render into, when they do.
    cframe_target_texture target_texture;
    // What the draws of the frame tell it: the depth and stencil tests
    // stayed trivial in every draw (each starts at 1 with the frame), the
    // largest thread and work-group storage sizes the frame's jobs ask
    // for, the sticky draw flag (tile flags of every draw ever recorded)
    // and whether the draw framebuffer is flushed after the next draw.
    uint8_t depth_trivial;
    uint8_t stencil_trivial;
    uint8_t draw_flag;
    uint8_t flush_after_draw;
    uint32_t thread_storage_size;
    uint32_t workgroup_storage_size;
};

// Lifecycle and frame access.
cframe_manager* cframe_manager_create(cctx_context* device, uint32_t flags, uint32_t heap_sets);
void cframe_manager_destroy(cframe_manager* manager);
cframe_frame* cframe_manager_current_frame(cframe_manager* manager);
// The frame's identity words {memory epoch, frame id} that the draw paths
// compare to tell one frame (and its memory) from another; none without a
// manager or frame.
const uint32_t* cframe_manager_frame_state(cframe_manager* manager);
int cframe_frame_ensure_render_list(cframe_manager* manager);
int cframe_manager_frame_has_list(cframe_manager* manager);
cframe_memory_block* cframe_alloc_frame_memory(cframe_manager* manager, uint32_t kind, uint64_t size);
// The slot's event of the open render list (opening one), none when no
// list can be opened.
cmar_event* cframe_slot_event(cframe_frame* frame, uint32_t slot);
// The slot's event of the open render list (opening one) with a reference
// added, or none.
void cframe_get_event(cframe_frame* frame, uint32_t slot, cmar_event** out);
cframe_manager_handle* cframe_manager_get_handle(cframe_manager* manager);
void cframe_manager_handle_retain(cframe_manager_handle* handle);
void cframe_manager_handle_release(cframe_manager_handle* handle);

// Configuration.
// Stores the sample mode (0, 1, 2 for 1, 2, 4 samples) and the sample
// storage mode and recomputes the render area; 3 for a sample mode above
// 2, which the device does not offer.
int cframe_manager_set_target_mode(cframe_manager* manager, uint32_t mode, uint32_t flag);
// Sample factors of a format in a sample mode: a wide-sample format (an
// integer or float class without the padded bit) lays its samples side by
// side.
int cframe_format_wide_sample(cobj_format format);
uint32_t cframe_sample_width_factor(cobj_format format, uint32_t sample_mode);
uint32_t cframe_sample_height_factor(cobj_format format, uint32_t sample_mode);
// Stores the defaults of a framebuffer without attachments, returns to one
// sample and recomputes the render area and the layer count; the layer
// count's status.
int cframe_manager_set_layout(cframe_manager* manager, uint32_t width, uint32_t height, uint32_t layers);
// Recomputes the bound mask, colour count and render area.
void cframe_attachment_set_update_area(cframe_attachment_set* set);
void cframe_manager_set_owner(cframe_manager* manager, uint32_t kind, uint32_t id);
uint32_t cframe_manager_get_owner_kind(cframe_manager* manager);
void cframe_manager_set_rotation(cframe_manager* manager, uint32_t rotation);
void cframe_manager_set_options(cframe_manager* manager, uint8_t surface_option, uint8_t full_dirty_check);
void cframe_manager_set_priority(cframe_manager* manager, uint8_t priority);
int cframe_manager_set_layer_count(cframe_manager* manager, uint32_t count);
uint32_t cframe_manager_get_layer_count(cframe_manager* manager);
cframe_layer_entry* cframe_manager_get_layer(cframe_manager* manager, uint32_t index);
uint32_t cframe_manager_get_width(cframe_manager* manager);
uint32_t cframe_manager_get_height(cframe_manager* manager);
uint32_t cframe_manager_in_flight_limit(cframe_manager* manager);

// Plain stores and reads; the ones the GL paths may call without a manager
// accept none.
void cframe_manager_set_surface_flag(cframe_manager* manager, uint32_t flag);
void cframe_manager_set_flag(cframe_manager* manager, uint32_t flag);
int cframe_manager_is_enabled(cframe_manager* manager);
void cframe_manager_mark_draw(cframe_manager* manager);
// The frame's bound colour attachments 0-7 whose format is sRGB, one bit
// each, into *mask; 1 when any is.
int cframe_manager_srgb_target_mask(const cframe_manager* manager, uint32_t* mask);
void cframe_manager_mark_transfer(cframe_manager* manager);
void cframe_manager_clear_targets_checked(cframe_manager* manager);
void cframe_manager_set_targets_recheck(cframe_manager* manager, uint8_t value);
uint8_t cframe_manager_get_targets_recheck(cframe_manager* manager);
void cframe_manager_set_frame_flag(cframe_manager* manager, uint32_t value);
void cframe_manager_set_depth_flag(cframe_manager* manager, uint8_t value);
// A memory barrier asked of the next job committed to the manager; the
// commit that gives that job its barrier takes the request back.
void cframe_manager_request_barrier(cframe_manager* manager);
uint8_t cframe_manager_barrier_requested(cframe_manager* manager);
void cframe_manager_clear_barrier_request(cframe_manager* manager);
void cframe_manager_set_restore_flag(cframe_manager* manager, uint8_t value);
uint8_t cframe_manager_get_restore_flag(cframe_manager* manager);
void cframe_manager_set_tracker_stats(cframe_manager* manager);
uint8_t cframe_manager_get_tracker_stats(cframe_manager* manager);
uint32_t cframe_manager_get_draw_hint(cframe_manager* manager);
uint8_t cframe_manager_get_damage_preload(cframe_manager* manager);
// Offset mode: 0 off, else the frame's loads read at fragment coordinate
// plus (x, y).
void cframe_manager_set_frame_offset(cframe_manager* manager, uint8_t mode, uint32_t x, uint32_t y);
// The layer of their source that the following pass draws read; 0 ends it.
void cframe_manager_set_source_layer(cframe_manager* manager, uint32_t layer);
// The loads of the following passes cover only `rect` (right and bottom
// exclusive); none ends the request.
void cframe_manager_request_partial_preload(cframe_manager* manager, const cframe_rect* rect);
uint8_t cframe_manager_is_compute(cframe_manager* manager);
uint8_t cframe_manager_get_side_work(cframe_manager* manager);
uint64_t cframe_manager_get_frame_token(cframe_manager* manager);
void cframe_manager_add_frame_token(cframe_manager* manager, uint64_t bits);
uint32_t cframe_manager_get_target_mode(cframe_manager* manager);
uint32_t cframe_manager_get_target_flag(cframe_manager* manager);
void cframe_manager_request_reset(cframe_manager* manager);
// What a recorded draw tells the frame's Dz request: it used draw discard,
// it updated the coarse depth buffer.  The frame asks for a Dz buffer once
// its draws did both (the pass build ends the request); the setting
// "zent_disable_dz" keeps it from asking.  No effect without a manager.
void cframe_manager_note_draw_discard(cframe_manager* manager, uint8_t discarded, uint8_t updated);
// AND a value into the frame's first or second flag (both start at 1):
// its depth-trivial and its stencil-trivial flag.
void cframe_manager_and_frame_flags(cframe_manager* manager, uint8_t value);
void cframe_manager_and_frame_flags2(cframe_manager* manager, uint8_t value);
// A frame-manager hook with nothing to do.
int cframe_manager_hook_zero(cframe_manager* manager);

// Damage region: the rectangles the window system says changed.
int cframe_set_damage_region(cframe_manager* manager, uint64_t count, const cframe_rect* rects);
int cframe_clear_damage_region(cframe_manager* manager);
int cframe_manager_has_damage(cframe_manager* manager);
cframe_rect cframe_manager_get_damage_bounds(cframe_manager* manager);

// A new event, one reference for the caller, that completes after all work
// queued before it; none when it cannot be made.
cmar_event* cframe_manager_fence(cframe_manager* manager);

// Flushes the frame's recorded work; out_event (optional) receives the
// completion of everything queued so far, with one reference.
int cframe_flush(cframe_manager* manager, cmar_event** out_event, uint8_t end_frame, uint8_t release);

// Coarse-Z block.
void cframe_manager_reset_cz_state(cframe_manager* manager);

// Preserve state.
void cframe_manager_set_preserve_state(cframe_manager* manager, uint32_t state);
uint32_t cframe_manager_get_preserve_state(cframe_manager* manager);
int cframe_manager_preserve_pending(cframe_manager* manager);
void cframe_manager_preserve_commit(cframe_manager* manager);

// Frame memory.
int cframe_manager_check_memory(cframe_manager* manager);
void cframe_manager_reset_frame_state(cframe_manager* manager);
// 1 when the frame holds a pass that redraws a colour view from its own
// contents, which a dependency flush must then end the frame for.
int cframe_manager_has_redraw_pass(cframe_manager* manager);
// Two such passes keep the frame from being built as a single pass.
void cframe_manager_check_single_pass(cframe_manager* manager);
// The same, for a flush whose build still follows: the passes keep the
// sources its loads read (the flush lets go of them once it has built).
void cframe_manager_reset_frame_state_for_build(cframe_manager* manager);
// The attachment entry of a kind (0 stencil, 1 and 3 depth, 2 colour
// index), or none; *mask (when given) receives the kind's components.
cframe_attachment_entry* cframe_attachments_entry(cframe_attachment_set* set, uint64_t* mask, uint32_t kind,
                                                  uint32_t index);
// The view index (slice) of one view of the attachment of a kind (0
// stencil, 1 depth, 2 colour index, 3 depth-stencil); 0 beyond its views.
uint32_t cframe_manager_view_index(cframe_manager* manager, uint32_t kind, uint32_t colour_index, uint32_t view);
// 1 when every bound component is invalid, pending a clear or cleared.
int cframe_manager_bound_all_cleared(cframe_manager* manager);

// Size of pass draw records 0-3 and 5 for a layer count.
uint32_t cframe_pass_draw_record_size(uint32_t layers);

// The number of significant bits of value, 1 for 0.
uint32_t cframe_bit_length(uint32_t value);

// Layer bit sets.
void cframe_layer_bits_resize(cframe_layer_bits* bits, uint32_t count, int set_new);
int cframe_layer_bits_test(const cframe_layer_bits* bits, uint32_t bit);
// Every one of count bits set (value 1) or cleared (0).
void cframe_layer_bits_fill(cframe_layer_bits* bits, uint32_t count, int value);

// Dirty region.
void cframe_manager_extend_dirty(cframe_manager* manager, const cframe_rect* rect);
void cframe_manager_dirty_all(cframe_manager* manager);
void cframe_manager_clear_dirty(cframe_manager* manager);
void cframe_manager_set_preload_all(cframe_manager* manager, uint32_t flag);
void cframe_manager_drop_cleared_preloads(cframe_manager* manager);
// Brings the views of surfaces up to date with their surfaces' instances:
// views written (write_bits) are acquired for writing, changed contents of
// views kept (preserve_bits) are marked for preload.
int cframe_manager_refresh_attachments(cframe_manager* manager, uint64_t write_bits, uint64_t preserve_bits);
int cframe_manager_refresh_view(uint64_t bits, cframe_manager* manager, cframe_attachment_view* view,
                                uint64_t write_bits, uint32_t mark_written, uint8_t* changed_out);

// Resource-use recording.
int cframe_manager_keep_object(cframe_manager* manager, cframe_refcounted* object);
int cframe_manager_keep_objects(cframe_manager* manager, cframe_refcounted* const* objects, uint32_t count);
int cframe_manager_add_external_handles(cframe_manager* manager, uint32_t slot, const uint64_t* handles, uint64_t count,
                                        uint32_t written);
int cframe_manager_add_external(cframe_manager* manager, cobj_surface_instance* instance, uint32_t slot,
                                uint32_t write);
int cframe_manager_submit_externals(cframe_manager* manager, uint32_t slot);
int cframe_manager_record_access(cframe_manager* manager, cdeps_tracker* tracker, cmar_event* event, uint32_t write);
int cframe_manager_use_surface(cframe_manager* manager, uint32_t slot, uint32_t write, cobj_surface_instance* instance,
                               cdeps_tracker* tracker, uint32_t settle);
// One resource of a draw.
struct cframe_draw_resource {
    cobj_surface_instance* instance;
    cdeps_tracker* tracker;
    uint32_t slot;
};
int cframe_manager_use_draw_reads(cframe_manager* manager, const cframe_draw_resource* entries, uint32_t count);
int cframe_manager_use_draw_writes(cframe_manager* manager, const cframe_draw_resource* entries, uint32_t count);
// Records the pending accesses of the attachment views in their trackers
// against the render slot's event: writes of write_bits, reads of
// load_bits; with_instances also keeps the instances with the render list.
int cframe_manager_record_attachments(cframe_manager* manager, uint32_t mark, uint64_t load_bits, uint64_t write_bits,
                                      uint32_t with_instances);
int cframe_view_record_write(cframe_attachment_view* view, cmar_event* event, cframe_manager* manager,
                             uint32_t with_instance);
// 1 when the tracker is one of the manager's attachment views'.
int cframe_manager_owns_tracker(cframe_manager* manager, const cdeps_tracker* tracker);

// Drops every reference the view holds and empties it.
void cframe_view_release(cframe_attachment_view* view);
// The view of one layer of an attachment, or none beyond its views.
cframe_attachment_view* cframe_entry_view(cframe_attachment_entry* entry, uint32_t layer);
const cframe_attachment_view* cframe_entry_view(const cframe_attachment_entry* entry, uint32_t layer);
// 1 when the depth and stencil entries both have a view of the layer that
// names one surface and one slice of it.
int cframe_attachments_layer_combined(const cframe_attachment_set* set, uint32_t layer);
// Releases every layer's view and leaves the entry without views.
void cframe_entry_release_views(cframe_attachment_entry* entry);

// Render targets.  A binding adds a reference to each instance given.
struct cframe_render_target {
    void* instance;
    void (*retain)(void* instance);
    void (*release)(void* instance);
    cdeps_tracker* tracker;
    uint32_t width;
    uint32_t height;
    uint64_t format;
    uint8_t surface_instance;  // the instance is a cobj_surface_instance
    cobj_surface* surface;     // the instance's surface, when it has one
    // For other instances: where the frame writes it back, or none.
    cframe_target_memory_fn memory = nullptr;
    uint32_t slice = 0;  // the slice of a deep surface the layer renders into
};
// Flags of a binding.  CFRAME_BIND_UNUSED: the pending frame does not use
// the attachment (it leaves the used mask).  CFRAME_BIND_KEEP: the keep
// flag.  CFRAME_BIND_KEEP_FRAME: the pending frame survives the rebinding
// of an attachment it has views of and goes on in the new targets, which
// it then stores; without it (or with no_acquire) the pending work is
// flushed into the old targets first.
#define CFRAME_BIND_UNUSED 0x1u
#define CFRAME_BIND_KEEP 0x2u
#define CFRAME_BIND_KEEP_FRAME 0x4u
// Binds one view per layer (count at most CFRAME_MAX_LAYERS); the frame's
// layer count follows the bound attachments.
int cframe_set_render_target(cframe_manager* manager, uint32_t kind, uint32_t index,
                             const cframe_render_target* targets, uint32_t count, uint32_t flags,
                             int no_acquire = 0);
// 0 and the instance of that target (the caller releases the reference
// added) with its tracker; 3 when there is none.  For writing, the
// instance is the one to write when the whole target is overwritten (a
// new one when accesses are pending), and the damage box becomes the
// whole render area (see cframe_reset_damage_box) whatever the result.
int cframe_get_render_target(cframe_manager* manager, uint32_t kind, uint32_t index, void** instance,
                             cdeps_tracker** tracker, int for_writing = 0);
void cframe_set_attachment_option(cframe_manager* manager, uint32_t kind, uint32_t index, uint8_t value);
uint8_t cframe_get_attachment_option(cframe_manager* manager, uint32_t kind, uint32_t index);
// 2 when the attachment was bound to be kept (bind flag bit 1), else 0.
int cframe_attachment_keep_state(cframe_manager* manager, uint32_t kind, uint32_t index);
// The format word of the attachment's first view, 0 when nothing is bound.
uint64_t cframe_attachment_format(cframe_manager* manager, uint32_t kind, uint32_t index);

// The damage box (the render box of the frame's passes) becomes the whole
// render area, each edge capped at 0xFFFF, when it is empty or reaches
// past that area; a box inside the area stays.
void cframe_reset_damage_box(cframe_manager* manager);
// Before the target is bound as the attachment of the kind: when it would
// shrink the render area of several bound attachments while work is
// pending, that work is flushed at the old area and the bound
// attachments leave the dirty mask.  0, or the flush's status.
int cframe_check_target_resize(cframe_manager* manager, uint32_t kind, uint32_t index,
                               const cframe_render_target* target);
// Every attachment with views is marked written when `on` is set and its
// components meet the mask, and unwritten otherwise.
void cframe_attachments_mark_written(cframe_manager* manager, uint8_t on, uint64_t mask);
// The passes let go of the preload sources of the mask's components, and
// the frame no longer counts those components as used or loaded.
void cframe_attachments_clear_mask(cframe_attachment_set* set, cframe_layer_passes* passes, uint64_t mask);

// The attachment set's dirty mask.
uint64_t cframe_manager_dirty_mask(const cframe_manager* manager);
// 1 when a format is the packed depth-stencil one the frame keeps as one
// surface: id 129 with stencil in its second channel, compressed or in
// layout 3.
int cframe_format_packed_depth_stencil(cobj_format format);
// 1 when the depth and stencil views of a layer are one packed
// depth-stencil surface: they name one surface and slice in such a format.
int cframe_depth_stencil_packed(const cframe_attachment_set* set, uint32_t layer);
// Which half of a two-part format a format is: 2 for the first, 1 for the
// second, 0 for a format that is no half of one.
uint32_t cframe_format_pair_class(cobj_format format);

// What the manager calls to flush its queue and to allocate the views of
// a binding's further layers, so tests can make either fail.
struct cframe_manager_test_hooks {
    int (*flush)(cmar_queue* queue);
    void* (*alloc_views)(size_t count, size_t size);
};
void cframe_manager_set_test_hooks(const cframe_manager_test_hooks* hooks);
// Zeroed memory for count views (calloc, or the test hook).
void* cframe_manager_alloc_views(size_t count, size_t size);

#endif
