// Sizing and analysis routines the frame builder runs while it lays out
// and flushes a frame: the tiler's tile-hierarchy sizes, the 8 x 8 tile
// count, the one-bin analysis of the main chain and the per-layer value
// arrays.
#ifndef GLES_CFRAME_CFRAME_ANALYSIS_H
#define GLES_CFRAME_CFRAME_ANALYSIS_H

#include <stdint.h>

struct cframe_manager;

// Bytes of the tile-layout record that the hierarchy sizes go to.
#define CFRAME_TILE_LAYOUT_HIERARCHY_X 36u
#define CFRAME_TILE_LAYOUT_HIERARCHY_Y 37u
#define CFRAME_TILE_LAYOUT_BYTES 38u

// Above this many draws (vertices times instances) a frame is not drawn
// in one bin; nor with more than this many binning jobs.
#define CFRAME_ONE_BIN_MAX_DRAWS 150u
#define CFRAME_ONE_BIN_MAX_JOBS 5u

// Writes the two hierarchy bytes of the record (at least
// CFRAME_TILE_LAYOUT_BYTES long).  The work count is the largest of the
// render list's work counters; use_tile_count sizes by the tile count
// instead.
void cframe_tile_hierarchy_size(uint8_t* record, uint32_t width, uint32_t height, uint32_t work_count,
                                uint32_t use_tile_count);
// The tiles of 8 x 8 pixels, each dimension's count rounded up to a
// multiple of 8.
uint64_t cframe_tile_count_8x8(uint32_t width, uint32_t height);

// The one-bin test of a main chain's jobs in order: 1 when every binning
// job among them passes, there is at least one and their draws add up to
// more than none, else 0.  half_area is half the frame box's area.  Only
// when it answers 1 are the coarse-Z and draw-discard enables of each
// binning job's draw-call descriptor cleared.  The descriptors the jobs
// name must lie in the 4 GiB window of the job that names them.
int cframe_one_bin_scan(uint8_t* const* jobs, uint32_t count, uint64_t half_area);
// Sets the manager's one-bin byte from its pending main chain and the
// layer's frame box; the setting "zent_one_bin_disable" keeps it clear.
void cframe_detect_one_bin_frame(cframe_manager* manager, uint32_t layer);
// Two or more binning jobs in the main chain clear the single-draw byte.
void cframe_main_chain_single_draw_check(cframe_manager* manager);

// Per-layer value arrays: count elements in each.
struct cframe_layer_arrays {
    uint32_t count;
    uint64_t* first;
    uint64_t* second;
};
// 0, 2 without memory, 4 when a bounds-checked copy or fill fails.  Both
// arrays take count elements (new ones zero); the count is stored last.
int cframe_layer_arrays_resize(cframe_layer_arrays* arrays, uint32_t ignored, uint32_t count);
void cframe_layer_arrays_free(cframe_layer_arrays* arrays);
// Zeroes the second array.
void cframe_layer_arrays_clear(cframe_layer_arrays* arrays);
// Zeroes the two 16-byte fields of a layer record that follow its first
// 64 bytes (the record is at least 96 bytes).
void cframe_layer_pair_clear(uint8_t* record);

#endif
