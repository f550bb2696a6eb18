// The CPU pixel transfer engine: images as the engine sees them, the texel
// order of block layouts, the element iterator and texel accessor that
// walk any layout, the per-texel converters and the kernel table of the
// fast paths, and the copy itself.
#ifndef GLES_COBJ_COBJ_CPU_H
#define GLES_COBJ_COBJ_CPU_H

#include <stdint.h>

#include "gles/cobj/cobj_format.h"
#include "umd/pixel/texel_order.h"

// Results of the engine.
enum : int {
    COBJ_CPU_OK = 0,
    COBJ_CPU_MAPPING = 1,
    COBJ_CPU_MULTI_PLANE = 2,
    COBJ_CPU_NOT_APPLICABLE = 3,
    COBJ_CPU_EXTENTS_DIFFER = 4,
    COBJ_CPU_OUTSIDE = 5,
    COBJ_CPU_SRGB_MISMATCH = 6,
    COBJ_CPU_MISALIGNED = 7,
    // A bounds-checked copy was refused part-way: the destination holds
    // an incomplete copy.  Callers report it as out of memory.
    COBJ_CPU_COPY_REFUSED = 8,
    COBJ_CPU_MAPPING_TOO_LARGE = 9,
};
// The texel accessor's answer for a format with an absent channel.
enum : int { COBJ_CPU_ABSENT_CHANNEL = 8 };

struct cobj_cpu_image {
    uint64_t base;
    int32_t x_step_bits;
    uint64_t x_step_bytes;
    int32_t y_step_bits;
    uint64_t z_step_bytes;
    cobj_format format;
    uint32_t origin[3];
    uint32_t extent[3];  // width, height, depth in texels
    uint32_t read_back;
};

struct cobj_copy_region {
    uint32_t x, y, z;
    uint32_t width, height, depth;
};

enum cobj_fastpath_op : uint32_t {
    COBJ_FASTPATH_SWAP_RB = 0,
    COBJ_FASTPATH_RGBX_TO_RGBA = 1,
    COBJ_FASTPATH_RGB_TO_RGBA = 2,
    COBJ_FASTPATH_RGBX_TO_RGB = 3,
    COBJ_FASTPATH_COPY_32 = 4,
    COBJ_FASTPATH_COPY_8 = 5,
    COBJ_FASTPATH_COPY_16 = 6,
    COBJ_FASTPATH_COPY_24 = 7,
    COBJ_FASTPATH_COPY_48 = 8,
    COBJ_FASTPATH_COPY_64 = 9,
    COBJ_FASTPATH_COPY_96 = 10,
    COBJ_FASTPATH_COPY_128 = 11,
    COBJ_FASTPATH_OPS = 12,
};

uint32_t cobj_fastpath_src_clump(uint32_t op);
uint32_t cobj_fastpath_dst_clump(uint32_t op);
uint32_t cobj_fastpath_block_clump(uint32_t op);

// Texel (c, r) of a 16 x 16 block is texel number order[r * 16 + c] of the
// block's memory; every layout, kernel and direction shares it, and so
// does the Vulkan driver.
inline constexpr const auto& cobj_block_texel_order = Gpu::Pixel::BLOCK_TEXEL_ORDER;

// One texel; both answer whether the texel was written (0 when an address
// is null, after logging).
int cobj_texel_convert(uint8_t* destination, const uint8_t* source, uint32_t op);
int cobj_texel_convert_padded(uint8_t* destination, const uint8_t* source, uint32_t op, uint32_t pad);

// Kernel shapes, by group.  Pitches are signed byte distances.  Every
// kernel answers 0, or 1 when one of its bounds-checked copies was refused.
typedef int (*cobj_to_block_full)(uint8_t* block, const uint8_t* linear, int64_t pitch, uint32_t pad);
typedef int (*cobj_to_block_part)(uint8_t* block, const uint8_t* linear, int64_t pitch, uint32_t x0, uint32_t y0,
                                  uint32_t width, uint32_t height, uint32_t pad);
typedef int (*cobj_from_block_full)(uint8_t* linear, const uint8_t* block, int64_t pitch);
typedef int (*cobj_from_block_part)(uint8_t* linear, const uint8_t* block, int64_t pitch, uint32_t x0, uint32_t y0,
                                    uint32_t width, uint32_t height);
typedef int (*cobj_row_kernel)(uint8_t* destination, const uint8_t* source, uint32_t count, uint32_t pad);
typedef int (*cobj_square_full)(uint8_t* destination, int64_t destination_pitch, const uint8_t* source,
                                int64_t source_pitch);
typedef int (*cobj_square_part)(uint8_t* destination, int64_t destination_pitch, const uint8_t* source,
                                int64_t source_pitch, uint32_t width, uint32_t height);
typedef int (*cobj_reverse_kernel)(uint8_t* destination, const uint8_t* source, uint32_t count);

// The 72 {full, partial} pairs: six groups of twelve ops.
struct cobj_fastpath_table {
    struct {
        cobj_to_block_full full;
        cobj_to_block_part partial;
    } to_block[COBJ_FASTPATH_OPS];
    struct {
        cobj_from_block_full full;
        cobj_from_block_part partial;
    } from_block[COBJ_FASTPATH_OPS];
    struct {
        cobj_row_kernel full;
        cobj_row_kernel partial;
    } rows[COBJ_FASTPATH_OPS];
    struct {
        cobj_square_full full;
        cobj_square_part partial;
    } rotate90[COBJ_FASTPATH_OPS];
    struct {
        cobj_reverse_kernel full;
        cobj_reverse_kernel partial;
    } rotate180[COBJ_FASTPATH_OPS];
    struct {
        cobj_square_full full;
        cobj_square_part partial;
    } rotate270[COBJ_FASTPATH_OPS];
};
extern const cobj_fastpath_table cobj_fastpath_kernels;

// Element iterator over a box of plane 0.
struct cobj_tile_iterator {
    uint8_t* address;
    uint8_t* row_end;
    uint8_t* slice_start;
    uint8_t* last_row_end;
    uint8_t* walk_end;
    uint64_t row_bytes;
    uint64_t element_bytes;
    int64_t x_step_bytes;
    int64_t row_step_bytes;
    int64_t layer_step_bytes;
    uint8_t tiled;
    uint8_t changed;
    uint8_t compressed;
    uint8_t big_tiles;
    uint8_t tile16;
    uint8_t component_shift;
    uint64_t unit_bytes;
    uint32_t alpha_one;
    cobj_size extent_blocks;
    cobj_box box;
    uint32_t position[3];
    uint8_t tile_w_shift;
    uint8_t tile_h_shift;
    uint8_t* base;
    cobj_format format;
};

int cobj_tile_iterator_init(cobj_tile_iterator* it, const cobj_cpu_image* image, const cobj_box* box);
void cobj_tile_iterator_next(cobj_tile_iterator* it);
void cobj_tile_iterator_next_row(cobj_tile_iterator* it);
// One unit further in either kind of walk: along the row, then by row.
void cobj_tile_iterator_step(cobj_tile_iterator* it);

struct cobj_texel_access {
    cobj_tile_iterator it;
    cobj_format_desc desc;
    uint32_t mask[4];
    uint8_t null_format;
};

int cobj_texel_access_init(cobj_texel_access* access, const cobj_cpu_image* image, const cobj_box* box);
void cobj_texel_read(const cobj_texel_access* access, uint32_t out[4]);
void cobj_texel_write(const cobj_texel_access* access, const uint32_t value[4]);

// The copy: fast path, row copy, walker copy, then general conversion.
// Returns 0, 2, 6, 7, 8 (a bounds-checked copy was refused: the
// destination is incomplete), or the general conversion's code.
int cobj_cpu_copy(const cobj_cpu_image* destination, const uint32_t destination_origin[3],
                  const cobj_cpu_image* source, const cobj_copy_region* region);
// 0 when a fast path copied the region, 3 when none applies, 8 when one of
// its kernels was refused a bounds-checked copy.
int cobj_fastpath_copy(const cobj_cpu_image* destination, const uint32_t destination_origin[3],
                       const cobj_cpu_image* source, const cobj_copy_region* region);
int cobj_walker_copy(const cobj_cpu_image* destination, const uint32_t destination_origin[3],
                     const cobj_cpu_image* source, const cobj_copy_region* region);
int cobj_convert_general(const cobj_cpu_image* destination, const uint32_t destination_origin[3],
                         const cobj_cpu_image* source, const cobj_copy_region* region);
// Float encodings by width: 10, 11 (unsigned small floats), 16, 32.
uint32_t cobj_float_recode(uint32_t value, uint32_t from, uint32_t to, int clamp);

// The memory layout of one plane.
struct cobj_copy_plan {
    cobj_format format;
    uint32_t width;
    uint32_t height;
    uint32_t depth;
    uint32_t plane;
    uint32_t unit_bits;
    cobj_size unit_blocks;
    uint8_t size_align_log2;
    uint8_t row_align_log2;
};
void cobj_copy_plan_init_linear(cobj_copy_plan* plan, cobj_format format, const cobj_size* extent, uint32_t plane,
                                uint32_t usage);
void cobj_copy_plan_init_surface(cobj_copy_plan* plan, cobj_format format, const cobj_size* extent, uint32_t plane,
                                 uint32_t usage);
// Row pitch and slice pitch in and out (a requested value or 0), total
// size in and out (grown when the plane needs more), origin offset out.
void cobj_copy_plan_build(const cobj_copy_plan* plan, int32_t* row_pitch, int64_t* slice_pitch, uint64_t* size,
                          uint64_t* offset);

#endif
