// Per-layer set-up of a frame before its jobs are built: the tiler
// configuration, a fresh tiler-heap region for each layer that needs one,
// the coarse-Z buffer of layer 0, and the tile table that spreads a small
// draw over the layers' tiles.
#ifndef GLES_CFRAME_CFRAME_LAYERS_H
#define GLES_CFRAME_CFRAME_LAYERS_H

#include <stdint.h>

#include "gles/cframe/cframe_manager.h"

#define CFRAME_TILE_MODES 8u
#define CFRAME_TILE_TABLE_ENTRY_BYTES 64u
#define CFRAME_TILE_TABLE_HEADER_BYTES 44u
#define CFRAME_TILE_TABLE_MIN 9u
#define CFRAME_TILE_TABLE_MAX 512u
#define CFRAME_CZ_ALIGNMENT 512u
// Job headers: 64 bytes on 64-byte boundaries, from the frame's arena of
// this use; a job pair takes 96 bytes (the second header's payload is
// written elsewhere).
#define CFRAME_JOB_ARENA 0u
#define CFRAME_JOB_HEADER_BYTES 64u
#define CFRAME_JOB_PAIR_BYTES 96u
#define CFRAME_JOB_NEXT_OFFSET 24u

// Tile width and height of a tile mode 0-7; 0 for any other mode.
uint32_t cframe_tile_width(uint32_t mode);
uint32_t cframe_tile_height(uint32_t mode);

// The tile mode 0-7 whose tiles hold the given samples, targets and words
// per pixel in the tile buffer.
uint32_t cframe_pick_tile_mode(uint32_t samples, uint32_t targets, uint32_t words_per_pixel, uint32_t extra);

// Coarse-Z geometry of a render area in target mode 0, 1 or 2.
struct cframe_cz_layout {
    uint32_t pitch;
    uint32_t size;
};
cframe_cz_layout cframe_cz_layout_for(uint32_t width, uint32_t height, uint32_t target_mode);

// The tiles a draw's viewport covers for a tile table: tx and ty across and
// down, and T, the tiles of the table (0 when the viewport takes no table).
struct cframe_tile_extent {
    uint32_t tx;
    uint32_t ty;
    uint32_t tiles;
};
// The viewport descriptor's bytes: 16-bit words at 0, 2, 4, 6, 8, 10 and the
// tile mode in the low nibble of byte 13.
cframe_tile_extent cframe_tile_table_extent(const uint8_t* viewport, uint32_t layers);
// 1 when layers x tiles lies in 9..512.
int cframe_tile_table_wanted(uint32_t layers, uint32_t tiles);
// Fills the 44-byte header that follows the layers' entries.
void cframe_tile_table_fill_header(uint8_t* header, uint64_t header_address, uint64_t payload_address,
                                   uint32_t layers, const cframe_tile_extent* extent);

// A job chain as the frame appends to it.
struct cframe_job_chain {
    uint8_t* last_job;
    uint32_t next_index;
    uint32_t job_count;
    uint8_t* first_job;
    // Draw records that start a slot switch: they size the split lists.
    uint32_t switch_count;
    uint8_t* latest_type4;
    uint8_t type4_flag;
};
// The jobs of a render list that later draws patch.
struct cframe_render_jobs {
    uint8_t* tiler_payload;
};

// Zeroed job memory on a job-header boundary from the frame's job arena,
// or none.
uint8_t* cframe_frame_job_memory(cframe_frame* frame, uint64_t size);
// A zeroed job header with the bits every frame job carries; 0, or 1 (out
// none) when the frame's arena is exhausted.
int cframe_new_job_header(cframe_frame* frame, uint8_t** out);
// Appends a linked pair of job headers to the chain and makes the second
// the render list's tiler payload; 0, or 1 when memory ran out.
int cframe_manager_insert_job_pair(cframe_manager* manager, cframe_job_chain* chain, cframe_render_jobs* render_list);

// The draw path's descriptor fetch, registered when the library loads:
// copies the command template of the builder kind for the input (built in
// the cache on its first use) into a job's slots and links them.  0 or the
// fetch's status.  Registering returns the fetch it replaces.
struct cstate_descriptor_cache;
struct cframe_descriptor_slots {
    uint8_t* fcp;
    uint8_t* cmd;
    uint8_t* out_cmd;
    uint64_t package_table;
    uint64_t output;
};
typedef int (*cframe_descriptor_fetch_fn)(cstate_descriptor_cache* cache, uint32_t kind, const void* input,
                                          const cframe_descriptor_slots* slots);
cframe_descriptor_fetch_fn cframe_descriptor_fetch_register(cframe_descriptor_fetch_fn fetch);
// The builder kind of the bin sort, whose input is {count, tile columns,
// tile rows}.
#define CFRAME_DESCRIPTOR_BIN_SORT 3u

// The tile table of a busy render list: a render job over the whole
// target whose tiles the list's tiler payload sorts its primitives into
// reads the table of its layer (layered: the layer count applies, else -1)
// as its tile map; the payload job becomes the sort.  0 also when the job
// takes no table, 1 when the frame's job memory runs out, or the fetch's
// status.
int cframe_manager_build_tile_table(cframe_manager* manager, uint8_t* draw, int32_t layered);

// The GPU address of an instance's auxiliary record for an element size:
// 3 without instance or out; out is left alone when the instance has no
// such record.
int cframe_instance_aux_address(cobj_surface_instance* instance, uint32_t index, uint64_t* out);

// Records in the manager what a frame descriptor header says of its tile
// buffer (see cframe_preserve_surface); the record.
const cframe_preserve_surface* cframe_manager_set_preserve_surface(cframe_manager* manager, const uint8_t* target);

void cframe_manager_setup_tiler(cframe_manager* manager, uint32_t out[4]);
int cframe_manager_setup_layers(cframe_manager* manager);
// The check of the manager's layer records before a frame descriptor's
// resources are held for its render list: the first record of the
// manager's layers that cannot be rendered over makes it 1 (a record that
// says its layer uses a coarse-Z buffer while it names none, or one too
// small for the render area: a set-up that failed leaves such a record);
// 0 when every record holds.
int cframe_layer_state_check(const cframe_manager* manager);
void cframe_manager_clear_layer_refresh(cframe_manager* manager);
// The tiler set-up of the layers with work; once it holds, those layers no
// longer ask for a fresh tiler-heap region.
int cframe_manager_prepare_submit(cframe_manager* manager);
// Unless `immediate` is set: when colour attachment 0 is a two-plane YUV
// view and the frame's layers hold work, that work is set up and
// submitted now.  0 or the flush's status; the second argument is not
// read.
int cframe_manager_flush_yuv_layers(cframe_manager* manager, uint32_t ignored, uint8_t immediate);
int cframe_manager_cz_acquire(cframe_manager* manager, cframe_layer_record* layer0, uint64_t size, int32_t fill);
int cframe_manager_cz_handover(cframe_manager* manager, cmar_event* event);
void cframe_manager_cz_restart(cframe_manager* manager);

#endif
