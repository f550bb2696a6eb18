// Frame-buffer and render-target descriptors of a pass (Fbd, Rtd), their
// defaults, and the sizes pass building derives from a frame: VRLC write
// back blocks and clear regions, colour-target CRC buffers, the Dz buffer
// and tiler heap classes.
#ifndef GLES_CFRAME_CFRAME_DESCRIPTORS_H
#define GLES_CFRAME_CFRAME_DESCRIPTORS_H

#include <stdint.h>

#include "gles/cobj/cobj_format.h"
#include "platform/uapi/gles_frame_descriptor.h"

struct cframe_frame;
struct cframe_manager;
struct cframe_target_description;
struct cframe_layer_pass;

#define CFRAME_PASS_TARGETS 8u
#define CFRAME_WRITE_FORMATS 45u
#define CFRAME_WRITE_FORMAT_NONE 45u
#define CFRAME_CRC_BPP_CODES 38u
#define CFRAME_VRLC_BLOCK_ROWS 9u

void cframe_desc_put(uint8_t* record, Kmd::GlesCmdField field, uint64_t value);
uint64_t cframe_desc_get(const uint8_t* record, Kmd::GlesCmdField field);

// The format description of an attachment, decoded from its format word.
struct cframe_format_description {
    cobj_format format;
    uint32_t depth_code;
    uint32_t stencil_code;
    uint32_t channels[4];
    uint32_t flags;
    uint32_t tile_format;
    uint32_t output_format;
    uint8_t yuv;
    uint8_t vrlc[2];
    uint8_t mark;
    uint32_t write_format;
    uint32_t interleave;
};
void cframe_format_description_decode(cframe_format_description* description, cobj_format format);
// 1 for a two-plane YUV format (ids 203 and 213).
int cframe_format_is_two_plane_yuv(cobj_format format);
// Swizzle selector 0..3 of a format word; 6 for a missing word.
uint32_t cframe_format_swizzle0(cobj_format format);
uint32_t cframe_format_swizzle1(cobj_format format);
uint32_t cframe_format_swizzle2(cobj_format format);
uint32_t cframe_format_swizzle3(cobj_format format);
// The description's component table from its format word and write
// format: memory channel s names the component written to it, 4 for none.
void cframe_attachment_component_table(cframe_format_description* description);

// Everything the descriptors of one pass are filled from.
struct cframe_pass_attachment {
    uint8_t present;
    uint8_t stored;
    cframe_format_description format;
    uint64_t address;
    uint32_t row_stride;
    uint32_t surface_stride;
    uint64_t header_address;
    // The second plane of a two-plane YUV target.
    uint64_t chroma_address;
    uint32_t chroma_row_stride;
    uint32_t width;
    uint32_t height;
    uint32_t storage_mode;
    uint32_t clear[4];
};
struct cframe_pass_input {
    cframe_pass_attachment colour[CFRAME_PASS_TARGETS];
    cframe_pass_attachment depth;
    cframe_pass_attachment stencil;
    uint8_t depth_stencil_shared;
    uint32_t colour_count;
    uint64_t used_target_mask;
    uint64_t active_mask;
    uint32_t width;
    uint32_t height;
    uint32_t area[4];
    uint32_t msaa_mode;
    uint32_t sample_storage_mode;
    uint32_t target_mode;
    uint32_t layer_count;
    float depth_clear;
    uint8_t stencil_clear;
    uint8_t api_flag;
    uint8_t one_bin;
    uint8_t force_linear;
    uint8_t dither;
    uint8_t draw_work;
    uint64_t heap_word;
    // Multiview: 0 none; mode 2 runs the views as VR when the driver
    // context says so.
    uint8_t multiview_mode;
    uint8_t multiview_by_vr;
    // Pass 0 of the frame manager, whose coarse-Z buffer every layer's
    // header names; none without passes.
    const cframe_layer_pass* pass0;
};

uint32_t cframe_rt_count(const cframe_pass_input* input);
void cframe_fbd_set_multiview(const cframe_pass_input* input, uint8_t* fbd);
// Without a coarse-Z buffer in pass 0 both bits are cleared and the words
// left as they are.
void cframe_fbd_copy_coarse_z(uint8_t* fbd, const cframe_layer_pass* pass0);
// Bits per pixel a target of that tile-buffer format takes in the tiles.
uint32_t cframe_tile_format_bits(uint32_t tile_format);
uint32_t cframe_max_tile_bpp(const uint8_t* rtds, uint32_t count);
// DepthClearValue: float (depth code 5) or scaled by 65535 (code 0) or
// 16777215; NaN, denormals and values at or below 0 give 0.
uint32_t cframe_depth_clear_bits(float z, uint32_t depth_code, uint8_t has_depth);
void cframe_rtd_init_default(uint8_t* rtd, uint8_t dither, uint8_t force_linear);
// Fills the Rtds (8 × 64 bytes) and the 128-byte Fbd of a pass.
void cframe_pass_fill_rtds(const cframe_pass_input* input, uint8_t* rtds);
uint32_t cframe_pass_fill_fbd(const cframe_pass_input* input, const uint8_t* rtds, uint8_t* fbd);
void cframe_pass_set_area(const cframe_pass_input* input, uint8_t* fbd);
// Layer address rebase of a filled pass (nothing for layer 0).
void cframe_pass_rebase_layer(uint8_t* fbd, uint8_t* rtds, uint32_t layer);
// Pass building.  Option bits: CFRAME_PASS_FULL fills the targets from
// the snapshot, CFRAME_PASS_FRESH marks a layer that starts afresh this
// frame.  The layer's pass keeps its header between flushes; what is
// emitted is a 664-byte record of the frame's job memory holding the Fbd,
// RtNumber Rtds and, with a bound shading-rate image, the Srd.
#define CFRAME_PASS_FULL 1u
#define CFRAME_PASS_FRESH 4u
struct cmar_event;
int cframe_build_pass(cframe_manager* manager, uint32_t layer, uint32_t flags,
                      const cframe_target_description* description, cmar_event* event, uint8_t** out);
int cframe_pass_emit(cframe_manager* manager, const cframe_layer_pass* pass, const uint8_t* rtds, uint32_t flags,
                     uint8_t** out);
// Coarse-Z of a pass dropped: no heap, no coarse-Z buffer.
void cframe_pass_clear_coarse_z(cframe_layer_pass* pass);

// The header of a pass without its render-target descriptors: size,
// bounding box (the render box within the frame's area), target count and
// the tile size the full pass would get.
void cframe_pass_header_fill(const cframe_pass_input* input, const uint32_t render_box[4], uint8_t* header);
// In a 128-byte aligned record of the frame's job memory; the box is the
// manager's render box (its area within the damage).  0, 1 without job
// memory, 3 without a pass 0, or the Dz buffer's status.
int cframe_pass_build_header(cframe_manager* manager, uint32_t layer, uint8_t** out);
// The header of every layer in order, the first count of them stored in
// out; the first failure ends the loop.
int cframe_build_pass_headers(cframe_manager* manager, uint8_t** out, uint32_t count);

// VRLC.
uint32_t cframe_bpp_class(uint32_t bits);
extern const uint32_t cframe_vrlc_block_table[CFRAME_VRLC_BLOCK_ROWS][4];
// Block of colour attachment 0 (vrlc: its description's VRLC byte, active:
// the low byte of the active mask is not 0).
void cframe_vrlc_write_back_block(cobj_format format, uint8_t vrlc, uint8_t active, uint32_t msaa_mode,
                                  uint32_t* width, uint32_t* height);
int cframe_vrlc_clear_region(uint32_t region[4], const uint32_t area[4], uint32_t colour_count, cobj_format format,
                             uint8_t vrlc, uint8_t active, uint32_t frame_width, uint32_t frame_height,
                             uint32_t msaa_mode);

// CRC buffers: bits per pixel of a tile-buffer format code, the divisor
// and the row stride and size of a target's buffer (both 0 without a
// divisor).
extern const uint8_t cframe_crc_bpp_table[CFRAME_CRC_BPP_CODES];
uint32_t cframe_crc_bpp(uint32_t code);
uint32_t cframe_crc_divisor(uint32_t bpp, uint32_t msaa_mode);
void cframe_crc_geometry(uint32_t width_m1, uint32_t height_m1, uint32_t bpp, uint32_t msaa_mode,
                         uint32_t* row_stride, uint32_t* size);

// Colour-target CRC buffers of a pass.  Per target: its surface instance
// (none for other kinds of buffer), its layer word, whether the frame
// writes it and uses it.  The per-target state of the pass list and the
// frame manager's hold value are kept by the caller.
struct cobj_surface_instance;
struct cframe_crc_target {
    cobj_surface_instance* instance;
    uint32_t layer;
    uint8_t written;
    uint8_t used;
};
struct cframe_crc_state {
    uint32_t in_use[CFRAME_PASS_TARGETS];
    uint64_t range[CFRAME_PASS_TARGETS][2];
    uint32_t size[CFRAME_PASS_TARGETS];
    uint16_t hold;
    uint8_t blocked;       // the manager's surface record blocks checksums
    uint32_t layer_count;
};
// Writes the CRC fields of the Rtds; returns 1 when some target starts
// fresh checksums, else 0.
int cframe_setup_crc_buffers(uint8_t* rtds, uint8_t* fbd, const cframe_crc_target* targets, uint32_t layout,
                             uint32_t enabled, cframe_crc_state* state);

// Dz buffer strides: row stride in units of 128 samples, surface stride.
void cframe_dz_geometry(uint32_t tile_code, uint32_t width, uint32_t height, uint32_t msaa_mode,
                        uint32_t* row_stride, uint32_t* surface_stride);

// The viewport descriptor at the start of a dynamic-state descriptor:
// float bits for the offsets and depth range, signed integers for the
// viewport rectangle, 16-bit scissor edges.
#define CFRAME_VPD_BYTES 44u
constexpr Kmd::GlesCmdField VPD_X_OFFSET = {0, 32};
constexpr Kmd::GlesCmdField VPD_Y_OFFSET = {32, 32};
constexpr Kmd::GlesCmdField VPD_Z_OFFSET = {64, 32};
constexpr Kmd::GlesCmdField VPD_MIN_X = {96, 32};
constexpr Kmd::GlesCmdField VPD_MIN_Y = {128, 32};
constexpr Kmd::GlesCmdField VPD_MAX_X = {160, 32};
constexpr Kmd::GlesCmdField VPD_MAX_Y = {192, 32};
constexpr Kmd::GlesCmdField VPD_MIN_Z = {224, 32};
constexpr Kmd::GlesCmdField VPD_MAX_Z = {256, 32};
constexpr Kmd::GlesCmdField VPD_SCISSOR_MIN_X = {288, 16};
constexpr Kmd::GlesCmdField VPD_SCISSOR_MIN_Y = {304, 16};
constexpr Kmd::GlesCmdField VPD_SCISSOR_MAX_X = {320, 16};
constexpr Kmd::GlesCmdField VPD_SCISSOR_MAX_Y = {336, 16};

// Internal-draw defaults.
void cframe_fbd_init_internal(uint8_t* fbd);
void cframe_sampler_init_internal(uint8_t* ssharp);
// What every full-frame draw shares; the caller adds the frame's size
// (offsets, maxima, scissor maximum) and sample locations.
void cframe_vpd_init_internal(uint8_t* vpd);

#endif
