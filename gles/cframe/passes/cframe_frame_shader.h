// Frame shaders: the draws the hardware runs around the tiles of a pass, a
// pre-frame draw that loads earlier contents into the tile buffer and a
// post-frame draw that resolves multisampled colour by framebuffer fetch.
// Both are described by one 128-byte pair of draw-call descriptors that the
// pass's frame-buffer descriptor names; the blocks the two draws point to
// are filled here from plain descriptions of the frame, so that the values
// can be checked without a device.
#ifndef GLES_CFRAME_PASSES_CFRAME_FRAME_SHADER_H
#define GLES_CFRAME_PASSES_CFRAME_FRAME_SHADER_H

#include <stdint.h>

#include "gles/cframe/jobs/cframe_descriptors.h"
#include "gles/cframe/jobs/cframe_snapshot.h"
#include "gles/cobj/cobj_format.h"

struct cframe_manager;
struct cframe_target_description;
struct cmar_event;
struct cobj_surface_instance;
struct cobj_texture_instance;
struct cpom_uniform_storage;
struct cpom_variant_entry;

#define CFRAME_FS_PAIR_BYTES 128u
#define CFRAME_FS_DCD_BYTES 64u
#define CFRAME_FS_TEXTURE_BYTES 32u
#define CFRAME_FS_SAMPLER_BYTES 16u
// Pre-frame block: 1536 bytes and, per texture entry, a texture and a
// sampler descriptor.
#define CFRAME_PREFRAME_BASE_BYTES 1536u
#define CFRAME_PREFRAME_ENTRY_BYTES (CFRAME_FS_TEXTURE_BYTES + CFRAME_FS_SAMPLER_BYTES)
#define CFRAME_POSTFRAME_BYTES 1080u
#define CFRAME_POSTFRAME_RECORD_BYTES 164u
#define CFRAME_POSTFRAME_BINDLESS_BYTE 128u
// Places within either block.
#define CFRAME_FS_DYD_BYTE 704u
#define CFRAME_FS_TABLE_BYTE 864u
#define CFRAME_FS_TABLE_TEXTURES_BYTE 888u
#define CFRAME_FS_TABLE_SAMPLERS_BYTE 892u
#define CFRAME_FS_TSD_BYTE 1056u
// The pre-frame draw's constant record: the resource mapping of the
// program's constant block.
#define CFRAME_FS_CONSTANTS_BYTE 1280u
#define CFRAME_FS_TEXTURES_BYTE 1536u
#define CFRAME_FS_FSD_BYTES 12u

// Sample locations of the dynamic state by MSAA mode (1, 2, 4 samples).
#define CFRAME_FS_SAMPLE_LOCATIONS_1 0x88u
#define CFRAME_FS_SAMPLE_LOCATIONS_2 0x44CCu
#define CFRAME_FS_SAMPLE_LOCATIONS_4 0xEAA26E26u

// What a build decided; the start values are those of a pass without
// frame shaders.
struct cframe_frame_shader_result {
    uint32_t pre_mode = 0;
    uint32_t pre_texcoord = 1;
    uint32_t post_mode = 0;
    uint32_t post_texcoord = 1;
    uint8_t colour_clean = 1;
    uint8_t depth_stencil_clean = 1;
};

// The frame both blocks are filled for.
struct cframe_fs_frame {
    uint32_t width;
    uint32_t height;
    uint32_t msaa_mode;     // 0, 1, 2: one, two, four samples
    uint32_t storage_mode;  // 0-3; 1 stores resolved single samples
    uint32_t target_mode;
    uint8_t source_size_differs;
    uint8_t no_draw_work;
    uint8_t partial_rect;
    uint32_t rect[4];  // left, top, right, bottom of a partial-rectangle request
    // Offset mode: the loads read by fragment coordinate plus the offset.
    uint8_t offset_mode;
    uint32_t offset[2];
    uint8_t clear_region_set;
    uint32_t clear_region[4];
    cobj_format formats[CFRAME_PASS_TARGETS];  // the colour attachments
    uint32_t stored_mask;                         // colour attachments written back
    uint32_t wide_mask;                           // colour targets of the snapshot's second mask
};

// One texture entry of a fixed-function preload: a slot (0-7 colour, 8
// depth, 9 stencil), its texture descriptor (a preloaded slot's source, or
// an empty one made by cframe_fs_empty_texture) and the source's format
// word (the written channels of a preloaded colour slot).
struct cframe_fs_entry {
    uint32_t slot;
    uint8_t preloaded;
    uint8_t multisampled;  // a texture of type 1 or 2
    uint8_t in_place;
    cobj_format format;
    uint8_t texture[CFRAME_FS_TEXTURE_BYTES];
};

struct cframe_fs_preload {
    cframe_fs_entry entries[CFRAME_DESCRIPTION_SLOTS];
    uint32_t count;
    uint32_t colour_mask;  // preloaded colour slots
    uint8_t depth;
    uint8_t stencil;
};

// A program preload: the built-in copy program's fragment descriptor and
// its texture entries, one per sampler of the program in unit order (the
// entries' slots name the colour attachments they load).
struct cframe_fs_program_preload {
    cframe_fs_preload preload;
    uint8_t fsd[CFRAME_FS_FSD_BYTES];
    // The program's fragment executable and the values feeding its
    // interpolation setup, which a single-sampled frame runs with.
    const cpom_variant_entry* fragment;
    const cpom_uniform_storage* uniforms;
    // The program's constant block in frame memory (0 without one) and its
    // size in 32-byte units.
    uint64_t constants;
    uint32_t constant_units;
    // The thread storage the program runs with (0 without any) and its
    // TlsSize code.
    uint64_t thread_storage;
    uint32_t thread_storage_code;
    // The offset copy, whose samplers read by unnormalised coordinates.
    uint8_t offset_copy;
};

struct cframe_fs_resolve {
    uint32_t mask;  // colour targets taking part
    uint8_t fsd[CFRAME_FS_FSD_BYTES];  // the resolve program's fragment descriptor
};

uint32_t cframe_fs_sample_locations(uint32_t msaa_mode);
// The dynamic state of a frame-shader draw: full-frame viewport and
// scissor, the frame's sample locations.  With the clear-region flag, a
// source of another size, an empty texture and every preload in place the
// viewport and scissor grow over the clear region.
void cframe_fs_fill_dyd(uint8_t* dyd, const cframe_fs_frame* frame, uint8_t grow_over_clear_region);
// An empty texture descriptor for a colour slot without a preload: the
// null bit and the attachment's format code (37 when it is not stored).
void cframe_fs_empty_texture(uint8_t texture[CFRAME_FS_TEXTURE_BYTES], cobj_format format, uint8_t stored);
// Channels the write of a preloaded slot covers: one bit per channel of its
// format, except for ids 1, 9 and 16 where a channel counts only when its
// selector is not 4.
uint32_t cframe_fs_write_mask(cobj_format format);

// The fixed-function preload block at `block` (zeroed, 1536 + 48 n bytes,
// its CPU address is its GPU address) and the pre-frame draw-call
// descriptor `dcd`; the pre-frame texcoord flag goes into `result`.
void cframe_fs_fill_preload(uint8_t* block, uint8_t* dcd, const cframe_fs_frame* frame,
                            const cframe_fs_preload* preload, cframe_frame_shader_result* result);
// The program preload block at `block` (zeroed, 1536 + 48 n bytes) and the
// pre-frame draw-call descriptor `dcd`; the pre-frame texcoord flag goes
// into `result`.
void cframe_fs_fill_program_preload(uint8_t* block, uint8_t* dcd, const cframe_fs_frame* frame,
                                    const cframe_fs_program_preload* program, cframe_frame_shader_result* result);
// The post-frame resolve block (zeroed, 1080 bytes), its zeroed 164-byte
// record and the post-frame draw-call descriptor.
void cframe_fs_fill_resolve(uint8_t* block, uint8_t* record, uint8_t* dcd, const cframe_fs_frame* frame,
                            const cframe_fs_resolve* resolve);
// Colour attachments that need the post-frame draw: on a frame storing
// resolved samples (storage mode 1) the floating-point classes 7-10, and
// two-plane YUV targets on any frame.
uint32_t cframe_fs_resolve_mask(const cobj_format formats[CFRAME_PASS_TARGETS], uint32_t present_mask,
                                uint32_t storage_mode);

// A texture over layer `layer` of a source instance for this frame's draws
// to sample, one sample or multisampled, kept by the open render list until
// the GPU has read it: 0 and the texture instance (valid while the render
// list keeps it), 1 when no instance results, else the creation status.
int cframe_bind_preload_texture(cframe_manager* manager, cobj_surface_instance* source, uint8_t multisampled,
                                uint32_t layer, cobj_texture_instance** out);

// The frame-buffer descriptor fields of a built pass, written after a
// build: frame modes, texcoord flags, the pair's address, clean tile
// writes of the first `limit` render-target descriptors.
struct cframe_fs_apply {
    uint8_t fresh_checksums;
    uint32_t limit;
    uint64_t pair_address;  // 0 without a pair
    uint8_t* pre_rsd;       // the pre-frame draw's raster descriptor, or none
    uint8_t vrlc_stored;    // a stored attachment is VRLC compressed
    uint32_t area[4];       // inclusive render area
};
void cframe_fs_apply_to_pass(uint8_t* fbd, uint8_t* rtds, const cframe_frame_shader_result* result,
                             const cframe_fs_apply* apply);

// The frame shaders of one pass, built into the frame's memory and named
// by the pass's header: what frame building calls in place of having none.
// 0, 1 when frame memory runs out, 2 when a program or pipeline cannot be
// had, or the status of a link.
int cframe_setup_frame_shaders(cframe_manager* manager, uint8_t* fbd, uint8_t* rtds, uint32_t limit, uint32_t layer,
                               const cframe_target_description* description, uint8_t fresh_checksums,
                               cmar_event* event);

#endif
