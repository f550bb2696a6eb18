// Frame-buffer and render-target descriptors of a pass and the sizes
// derived from a frame.
#include "gles/cframe/jobs/cframe_descriptors.h"

#include <math.h>
#include <pthread.h>
#include <string.h>

#include <bit>

#include "gles/base/cctx_context.h"
#include "gles/base/cdbg.h"
#include "gles/base/gles_status.h"
#include "gles/cframe/jobs/cframe_chains.h"
#include "gles/cframe/builtin/cframe_clear.h"
#include "gles/cframe/jobs/cframe_layer_jobs.h"
#include "gles/cframe/jobs/cframe_layer_passes.h"
#include "gles/cframe/jobs/cframe_layers.h"
#include "gles/cframe/cframe_manager.h"
#include "gles/cframe/jobs/cframe_snapshot.h"
#include "gles/cobj/cobj_surface.h"
#include "platform/uapi/tile_buffer_formats.h"
#include "umd/desc/gpu_view_format_classes.h"

using namespace Kmd;

namespace {

// Depth code that the decoder gives formats 126 and 130. It makes the depth clear value raw float
// bits instead of a scaled integer, and selects internal depth format 1 or 2.
constexpr uint32_t kDepthFloat = 5;
constexpr uint32_t kDepth16 = 0;
// The largest 16-bit and 24-bit integers, 2^16 - 1 and 2^24 - 1. A depth clear of 1.0 maps to
// exactly these values in the fixed-point forms.
constexpr uint32_t kScale16 = 65535;
constexpr uint32_t kScale24 = 16777215;
constexpr uint32_t kSmallSurface = 64;
constexpr uint32_t kInterleaveTiled = 2;
constexpr uint32_t kInterleaveSmall = 1;
constexpr uint32_t kInterleave32x4 = 3;
// Bit 40 of the active mask stands for depth and bits 32 to 39 for stencil, so kDepthStencilBits
// (0x1FF shifted by 32) covers both in one test.
constexpr uint32_t kDepthStoreBit = 40;
constexpr uint64_t kStencilBits = 0xFFull << 32;
constexpr uint64_t kDepthStencilBits = 0x1FFull << 32;
constexpr uint32_t kRtdBytes = GLES_RTD_BYTES;

// Modes 0, 1 and 2 give 1, 2 and 4 samples. A larger mode gives 0, which goes on to
// cframe_pick_tile_mode as it is.
uint32_t samples_of(uint32_t msaa_mode)
{
    return msaa_mode <= 2 ? 1u << msaa_mode : 0u;
}

// Position of the highest set bit plus one, so gaps below it count too: mask 0b101 gives 64 - 61 =
// 3. cframe_rt_count relies on this to cover a used target with a high index.
uint32_t bit_length(uint64_t mask)
{
    return mask == 0 ? 0u : 64u - static_cast<uint32_t>(std::countl_zero(mask));
}

// The interleave code of a stored surface: tiled becomes the small form on
// a surface narrower or lower than 64.
uint32_t interleave_for(uint32_t code, uint32_t width, uint32_t height)
{
    // Both sides must reach 64 for code 2 to stay: 64x64 keeps 2, while 63x100 becomes 1. Codes
    // other than 2, including the 32x4 form (3), pass through at any size.
    return code == kInterleaveTiled && (width < kSmallSurface || height < kSmallSurface) ? kInterleaveSmall : code;
}

// Storage mode 1 means no averaging code here and gives 0; other modes keep their low two bits, so
// 3 stays 3. The value 3 matters later, because cframe_pass_rebase_layer tells its two cases apart
// by it.
uint32_t average_code(uint32_t storage_mode)
{
    return storage_mode == 1 ? 0u : storage_mode & 3u;
}

// Depth/stencil weight of the active mask.
uint32_t depth_stencil_weight(const cframe_pass_input* in)
{
    // A present attachment counts here only when its bits are set in the active mask. A shared
    // buffer counts as 1 however its parts are used. Separate buffers reach 2 only for float depth
    // with stencil code 0: formats 126 and 127, both active, give 2, whereas 124 with 127 gives 1.
    // header_write_class makes the same choice for pass headers, so a change here belongs there
    // too.
    const bool depth = in->depth.present != 0;
    const bool stencil = in->stencil.present != 0;
    const bool depth_active = (in->active_mask >> kDepthStoreBit & 1u) != 0;
    const bool stencil_active = (in->active_mask & kStencilBits) != 0;
    if (in->depth_stencil_shared != 0) {
        return (depth || stencil) && (in->active_mask & kDepthStencilBits) != 0 ? 1u : 0u;
    }
    if (depth && depth_active) {
        if (stencil && stencil_active && in->depth.format.depth_code == kDepthFloat) {
            return in->stencil.format.stencil_code == 0 ? 2u : 1u;
        }
        return 1;
    }
    return stencil && stencil_active ? 1u : 0u;
}

// Fills one render-target record on top of the defaults from cframe_rtd_init_default. A field that
// is skipped here keeps its earlier value: a format without a write code, for example, keeps the
// default write format 3. The write format is stored early because the averaging and dithering
// decisions below read it back from the record.
void fill_target(const cframe_pass_input* in, const cframe_pass_attachment& t, uint32_t index, uint8_t* rtd)
{
    const cframe_format_description& f = t.format;
    cframe_desc_put(rtd, RTD_SWIZZLE_R, f.channels[0] & 7u);
    cframe_desc_put(rtd, RTD_SWIZZLE_G, f.channels[1] & 7u);
    cframe_desc_put(rtd, RTD_SWIZZLE_B, f.channels[2] & 7u);
    cframe_desc_put(rtd, RTD_SWIZZLE_A, f.channels[3] & 7u);
    const bool no_work = in->draw_work == 0;
    if (f.yuv == 0 && f.write_format < CFRAME_WRITE_FORMATS) {
        uint32_t write = f.write_format;
        uint32_t tile = f.tile_format;
        // A pass without draw work swaps write code 10 for 3 and 37 for 2, both with internal
        // format 0. The later reads of RTD_COLOR_WRITE_FORMAT see the swapped code, so sRGB
        // averaging stays off for such a target.
        if (no_work && (write == 10 || write == 37)) {
            write = write == 10 ? 3u : 2u;
            tile = 0;
        }
        cframe_desc_put(rtd, RTD_COLOR_WRITE_FORMAT, write);
        cframe_desc_put(rtd, RTD_INTERNAL_BUFFER_FORMAT, tile & 0xFu);
        cframe_desc_put(rtd, RTD_FS_OUTPUT_FORMAT, f.output_format & 7u);
    }
    cframe_desc_put(rtd, RTD_RESERVED_0, 0);
    // Writeback needs both an attachment and a store request. Without them the address and stride
    // fields below are not touched, while the clear values are still set, since the target takes
    // part in the tile buffer either way.
    const bool stored = t.stored != 0 && t.present != 0;
    cframe_desc_put(rtd, RTD_WRITEBACK_ENABLE, stored ? 1 : 0);
    cframe_desc_put(rtd, RTD_OUTPUT_ATTACHMENT_ID, index);
    cframe_desc_put(rtd, RTD_RELEASE_SUBPASS, 0);
    cframe_desc_put(rtd, RTD_YUV_ENABLE, f.yuv);
    const GlesCmdField clears[4] = {RTD_COLOR_CLEAR_VALUE0, RTD_COLOR_CLEAR_VALUE1, RTD_COLOR_CLEAR_VALUE2,
                                    RTD_COLOR_CLEAR_VALUE3};
    for (uint32_t i = 0; i < 4; ++i) {
        cframe_desc_put(rtd, clears[i], t.clear[i]);
    }
    if (stored) {
        cframe_desc_put(rtd, RTD_COLOR_WRITE_ADDRESS, t.address);
        cframe_desc_put(rtd, RTD_COLOR_WRITE_ROW_STRIDE, t.row_stride);
        cframe_desc_put(rtd, RTD_COLOR_WRITE_SURFACE_STRIDE, t.surface_stride);
        if (f.vrlc[0] != 0) {
            cframe_desc_put(rtd, RTD_COMPRESSION_ENABLE, 1);
            cframe_desc_put(rtd, RTD_HEADER_ADDRESS, t.header_address);
            if (f.interleave == kInterleave32x4) {
                cframe_desc_put(rtd, RTD_COMPRESSION_MODE, 2);
            }
        }
        // The force-linear flag wins over the format's own interleave. Otherwise the size rule of
        // interleave_for applies with the surface's size, not the pass's.
        const uint32_t interleave = in->force_linear != 0 ? 0u : interleave_for(f.interleave, t.width, t.height);
        cframe_desc_put(rtd, RTD_WRITE_INTERLEAVE_MODE, interleave);
        // Read back from the record rather than taken from the format, because the no-work case
        // above may have replaced the code.
        const uint32_t write = static_cast<uint32_t>(cframe_desc_get(rtd, RTD_COLOR_WRITE_FORMAT));
        cframe_desc_put(rtd, RTD_SRGB_AVERAGING, (write == 37 || write == 10) && t.storage_mode == 1 ? 1 : 0);
        // Storage mode 1 averages only when the internal format code is below 3; a code such as 5
        // gives 0. Other modes pass their low two bits on, and a result of 3 marks the target for
        // address rebasing in cframe_pass_rebase_layer and rules out checksums in
        // cframe_setup_crc_buffers.
        const uint32_t averaging = t.storage_mode == 1 ? (f.tile_format < 3 ? 1u : 0u) : t.storage_mode & 3u;
        cframe_desc_put(rtd, RTD_WRITE_SAMPLE_AVERAGING_MODE, averaging);
    }
    const uint32_t write = static_cast<uint32_t>(cframe_desc_get(rtd, RTD_COLOR_WRITE_FORMAT));
    // The default record carries the dither flag for every format. This narrows it to write codes
    // 4, 5 and 8, so the line has to run after the write format is final.
    const bool dithered = (write == 4 || write == 5 || write == 8) && in->dither != 0;
    cframe_desc_put(rtd, RTD_DITHERING_ENABLE, dithered ? 1 : 0);
}

// Spreads a two-plane image over the first three records: record 0 takes the split colour form and
// is not written back, record 1 takes the first plane and record 2 the second. Both plane
// addresses come from colour entry 0. It has to run after fill_target, whose formats and addresses
// it replaces.
void fill_two_plane_yuv(const cframe_pass_input* in, uint8_t* rtds)
{
    const cframe_pass_attachment& t = in->colour[0];
    const uint32_t id = cobj_format_id(t.format.format);
    uint8_t* frame_target = rtds;
    const uint8_t split = Gpu::GetSplitColorWrite(id);
    cframe_desc_put(frame_target, RTD_COLOR_WRITE_FORMAT, split);
    cframe_desc_put(frame_target, RTD_INTERNAL_BUFFER_FORMAT,
                    Gpu::COLOR_WRITE_CODE_FORMATS[split].internalBufferFormat);
    cframe_desc_put(frame_target, RTD_FS_OUTPUT_FORMAT, Gpu::COLOR_WRITE_CODE_FORMATS[split].fsOutputFormat);
    cframe_desc_put(frame_target, RTD_WRITEBACK_ENABLE, 0);
    uint8_t* luma = rtds + kRtdBytes;
    uint8_t* chroma = rtds + 2 * kRtdBytes;
    const uint8_t luma_write = Gpu::GetPlaneColorWrite(id, 0);
    const uint8_t chroma_write = Gpu::GetPlaneColorWrite(id, 1);
    cframe_desc_put(luma, RTD_COLOR_WRITE_FORMAT, luma_write);
    cframe_desc_put(luma, RTD_INTERNAL_BUFFER_FORMAT, Gpu::COLOR_WRITE_CODE_FORMATS[luma_write].internalBufferFormat);
    cframe_desc_put(luma, RTD_WRITE_INTERLEAVE_MODE, 0);
    cframe_desc_put(luma, RTD_COLOR_WRITE_ADDRESS, t.address);
    cframe_desc_put(luma, RTD_COLOR_WRITE_ROW_STRIDE, t.row_stride);
    cframe_desc_put(chroma, RTD_COLOR_WRITE_FORMAT, chroma_write);
    cframe_desc_put(chroma, RTD_INTERNAL_BUFFER_FORMAT,
                    Gpu::COLOR_WRITE_CODE_FORMATS[chroma_write].internalBufferFormat);
    cframe_desc_put(chroma, RTD_WRITE_INTERLEAVE_MODE, 0);
    cframe_desc_put(chroma, RTD_COLOR_WRITE_ADDRESS, t.chroma_address);
    cframe_desc_put(chroma, RTD_COLOR_WRITE_ROW_STRIDE, t.chroma_row_stride);
    // Swapped chroma order exchanges the first two selectors, giving 1, 0, 2 in place of the
    // default 0, 1, 2.
    if ((t.format.format & COBJ_FORMAT_CHROMA_SWAP_BIT) != 0) {
        cframe_desc_put(chroma, RTD_SWIZZLE_R, 1);
        cframe_desc_put(chroma, RTD_SWIZZLE_G, 0);
        cframe_desc_put(chroma, RTD_SWIZZLE_B, 2);
    }
}

// Finds a surface's data plane and strides. A compressed surface keeps its header in plane 0 and
// its data in plane 1; an uncompressed one has its data in plane 0 and reports header 0. The
// second address is plane 1 in both cases. Without a body it returns 0 and leaves the outputs
// unwritten, so the caller must have initialised them.
uint64_t level_address(cobj_surface_instance* instance, uint32_t* row_stride, uint32_t* surface_stride,
                       uint64_t* header, uint64_t* second, uint32_t* second_stride)
{
    cobj_surface_body* body = cobj_surface_instance_body(instance);
    if (body == nullptr) {
        return 0;
    }
    const bool vrlc = (body->format & COBJ_FORMAT_VRLC_BIT) != 0;
    const cobj_plane& data = body->planes[vrlc ? 1 : 0];
    *row_stride = static_cast<uint32_t>(data.row_stride);
    *surface_stride = static_cast<uint32_t>(data.layer_stride);
    *header = vrlc ? body->planes[0].memory.address + body->planes[0].offset : 0;
    *second = body->planes[1].memory.address + body->planes[1].offset;
    *second_stride = static_cast<uint32_t>(body->planes[1].row_stride);
    return data.memory.address + data.offset;
}

void describe_target(const cframe_target_slot& slot, uint64_t dirty, cframe_pass_attachment* out)
{
    *out = {};
    cframe_format_description_decode(&out->format, slot.format);
    out->storage_mode = slot.storage_mode;
    cframe_target_memory memory = {};
    // Memory from the slot's callback is used only when there is no surface instance, and only
    // when the callback returns 0. If it fails, control falls to the branch below, where the
    // target is present but not stored.
    if (slot.instance == nullptr && slot.memory != nullptr && slot.target != nullptr &&
        slot.memory(slot.target, &memory) == 0) {
        out->present = 1;
        // A target is stored only when the frame's dirty mask touches one of the slot's store
        // bits. A bound target with no dirty bit thus stays present without writeback.
        out->stored = (slot.store_mask & dirty) != 0 ? 1 : 0;
        // Moves to the slot's slice: a stride of 4096 and slice 2 add 8192 bytes. The 64-bit cast
        // comes before the product so that large slices do not wrap at 32 bits.
        out->address = memory.address + static_cast<uint64_t>(memory.surface_stride) * slot.slice;
        out->row_stride = memory.row_stride;
        out->surface_stride = memory.surface_stride;
        out->header_address = memory.header_address;
        out->chroma_address = memory.second_address;
        out->chroma_row_stride = memory.second_row_stride;
        out->width = slot.width;
        out->height = slot.height;
        return;
    }
    if (slot.instance == nullptr) {
        // A bound buffer whose memory cannot be had still takes its part
        // in the tile buffer; it is only never written back.
        if (slot.target != nullptr) {
            out->present = 1;
            out->width = slot.width;
            out->height = slot.height;
        }
        return;
    }
    out->present = 1;
    out->stored = (slot.store_mask & dirty) != 0 ? 1 : 0;
    uint64_t second = 0;
    uint32_t second_stride = 0;
    out->address = level_address(slot.instance, &out->row_stride, &out->surface_stride, &out->header_address,
                                 &second, &second_stride);
    // The entry's own layer.
    out->address += static_cast<uint64_t>(out->surface_stride) * slot.slice;
    out->chroma_address = second;
    out->chroma_row_stride = second_stride;
    // The size comes from the surface body here, not from the slot as in the callback case; a
    // missing body gives size 0.
    cobj_surface_body* body = cobj_surface_instance_body(slot.instance);
    out->width = body != nullptr ? body->width : 0;
    out->height = body != nullptr ? body->height : 0;
}

}  // namespace

void cframe_desc_put(uint8_t* record, GlesCmdField field, uint64_t value)
{
    GlesCmdPut(record, field, value);
}

uint64_t cframe_desc_get(const uint8_t* record, GlesCmdField field)
{
    return GlesCmdGet(record, field);
}

// The device's own pairing, as the render-target descriptor takes it:
void cframe_format_description_decode(cframe_format_description* d, cobj_format format)
{
    *d = {};
    d->format = format;
    // The no-format code is set before the switch, so depth and stencil formats, and colour
    // formats whose class is out of range, end up without a colour write code. fill_target then
    // keeps the default write format for them.
    d->write_format = CFRAME_WRITE_FORMAT_NONE;
    const uint32_t id = cobj_format_id(format);
    d->yuv = static_cast<uint8_t>(cframe_format_is_two_plane_yuv(format));
    switch (id) {
    case 124:
        d->depth_code = 0;
        break;
    case 125:
    case 258:
        d->depth_code = 2;
        break;
    case 126:
    case 130:
        d->depth_code = 5;
        break;
    case 127:
        d->stencil_code = 0;
        break;
    case 129:
        d->depth_code = 2;
        d->stencil_code = 0;
        break;
    // These two ids keep the initial codes and do not consult the colour table, unlike the ids
    // that reach the default case.
    case 0:
    case 128:
        break;
    default:
        if (id < COBJ_FORMAT_ROWS) {
            const uint32_t write = cobj_format_table[id].column[COBJ_COL_TARGET_CLASS];
            // The class indexes COLOR_WRITE_CODE_FORMATS, so the range check has to come before
            // both lookups.
            if (write < CFRAME_WRITE_FORMATS) {
                d->write_format = write;
                d->tile_format = Gpu::COLOR_WRITE_CODE_FORMATS[write].internalBufferFormat;
                d->output_format = Gpu::COLOR_WRITE_CODE_FORMATS[write].fsOutputFormat;
            }
        }
        break;
    }
    const uint8_t vrlc = (format & COBJ_FORMAT_VRLC_BIT) != 0 ? 1 : 0;
    d->vrlc[0] = vrlc;
    d->vrlc[1] = vrlc;
    d->flags = cobj_format_flags(&format);
    // The component table depends on the write format and the format value, so this call must stay
    // after the switch.
    cframe_attachment_component_table(d);
    const uint32_t layout = cobj_format_layout(format);
    // Layouts 1 to 4 double as interleave codes; anything else becomes 0, the same value that the
    // force-linear flag writes.
    d->interleave = layout >= 1 && layout <= 4 ? layout : 0;
}

namespace {

// Selector reported for format 0. It lies above 3, so the general mapping claims no component for
// it, and it also fails the replicated and opaque tests of cframe_attachment_component_table.
constexpr uint32_t kMissingSelector = 6;
constexpr uint32_t kNoComponent = 4;

uint32_t swizzle_of(cobj_format format, uint32_t position)
{
    // Selectors are packed three bits each from the lowest bit up. A format with low bits
    // 0b010001000 gives 0, 1 and 2 for positions 0, 1 and 2.
    return format == 0 ? kMissingSelector : static_cast<uint32_t>((format >> (3u * position)) & 7u);
}

// Write formats whose memory order is the component order.
bool writes_in_component_order(uint32_t write_format)
{
    return (write_format >= 15 && write_format <= 20) || (write_format >= 24 && write_format <= 36) ||
           write_format == 38 || write_format == 40 || (write_format >= 42 && write_format <= 44);
}

}  // namespace

int cframe_format_is_two_plane_yuv(cobj_format format)
{
    return cobj_format_has_two_planes(&format) != 0 ? 1 : 0;
}

uint32_t cframe_format_swizzle0(cobj_format format)
{
    return swizzle_of(format, 0);
}

uint32_t cframe_format_swizzle1(cobj_format format)
{
    return swizzle_of(format, 1);
}

uint32_t cframe_format_swizzle2(cobj_format format)
{
    return swizzle_of(format, 2);
}

uint32_t cframe_format_swizzle3(cobj_format format)
{
    return swizzle_of(format, 3);
}

// Turns the format's read swizzle into the order in which components are written, which is the
// inverse mapping. Write formats in component order and YUV formats take the identity. The special
// cases for ids 9, 16, 29 and 64 must be tested before the general loop, since it would give a
// different table for replicated selectors.
void cframe_attachment_component_table(cframe_format_description* d)
{
    uint32_t* table = d->channels;
    if (writes_in_component_order(d->write_format) || cobj_format_is_yuv(&d->format) != 0) {
        for (uint32_t s = 0; s < 4; ++s) {
            table[s] = s;
        }
        return;
    }
    for (uint32_t s = 0; s < 4; ++s) {
        table[s] = kNoComponent;
    }
    const uint32_t id = cobj_format_id(d->format);
    const uint32_t selectors[4] = {cframe_format_swizzle0(d->format), cframe_format_swizzle1(d->format),
                                   cframe_format_swizzle2(d->format), cframe_format_swizzle3(d->format)};
    // The first of these means that positions 1 and 2 both repeat component 0; the second is plain
    // RGB whose fourth selector is 5.
    const bool replicated = selectors[1] == 0 && selectors[2] == 0;
    const bool opaque_rgb = selectors[0] == 0 && selectors[1] == 1 && selectors[2] == 2 && selectors[3] == 5;
    // A replicated red (luminance) is written from its first component, a
    // replicated red with alpha from the first and the last.
    if (id == 9 && replicated) {
        table[0] = 0;
        return;
    }
    if (id == 16 && replicated) {
        table[0] = 0;
        table[1] = 3;
        return;
    }
    if ((id == 64 || id == 29) && opaque_rgb) {
        table[0] = 0;
        table[1] = 1;
        table[2] = 2;
        // Format 64 writes its fourth entry from component 3, while 29 keeps the selector code 5
        // there.
        table[3] = id == 64 ? 3 : 5;
        return;
    }
    // Inverts the swizzle: selectors 2, 1, 0, 3 store 0 at entry 2, 1 at entry 1, 2 at entry 0 and
    // 3 at entry 3. Selectors above 3 name no component and are skipped, leaving the no-component
    // value in entries that nothing claims.
    for (uint32_t c = 0; c < 4; ++c) {
        if (selectors[c] <= 3) {
            table[selectors[c]] = c;
        }
    }
}

// The larger of the colour count and the highest used target, and at least 1. One colour target
// with used mask 0b100 gives 3, so target 2 gets a record even though only target 0 is attached.
uint32_t cframe_rt_count(const cframe_pass_input* input)
{
    uint32_t count = input->colour_count > 1 ? input->colour_count : 1;
    const uint32_t used = bit_length(input->used_target_mask);
    return used > count ? used : count;
}

uint32_t cframe_tile_format_bits(uint32_t tile_format)
{
    return Kmd::TileBufferFormatBits(tile_format);
}

// Largest internal size among the first count records, in bits. It reads the internal format
// field, so the records must be filled before the call; a count of 0 gives 0.
uint32_t cframe_max_tile_bpp(const uint8_t* rtds, uint32_t count)
{
    uint32_t most = 0;
    for (uint32_t i = 0; i < count && i < CFRAME_PASS_TARGETS; ++i) {
        const uint32_t bits = cframe_tile_format_bits(
            static_cast<uint32_t>(cframe_desc_get(rtds + i * kRtdBytes, RTD_INTERNAL_BUFFER_FORMAT)));
        most = bits > most ? bits : most;
    }
    return most;
}

// Converts a clear depth to the bits of the depth format: raw float bits for code 5, otherwise a
// scaled integer. The has_depth flag is needed because depth code 0 means 16 bits; with no depth
// attached the 24-bit scale applies whatever the code says.
uint32_t cframe_depth_clear_bits(float z, uint32_t depth_code, uint8_t has_depth)
{
    const bool as_float = has_depth != 0 && depth_code == kDepthFloat;
    const uint32_t scale = has_depth != 0 && depth_code == kDepth16 ? kScale16 : kScale24;
    // NaN, subnormal, zero and negative inputs become 0. This has to come first, because NaN would
    // fail the greater-than-one test below and reach lround.
    if (isnan(z) || fpclassify(z) == FP_SUBNORMAL || z <= 0.0f) {
        return 0;
    }
    if (z > 1.0f) {
        return as_float ? std::bit_cast<uint32_t>(1.0f) : scale;
    }
    // Rounds to nearest, halves away from zero: 0.5 at 16 bits is 32767.5 and becomes 32768. The
    // product is taken in double because a 24-bit scale times a float mantissa does not fit a
    // float exactly.
    return as_float ? std::bit_cast<uint32_t>(z) : static_cast<uint32_t>(lround(static_cast<double>(scale) * z));
}

// Baseline for a target that may stay unused: no writeback, write format 3 and identity swizzle.
// It leaves the address fields alone. The clean-tile write flag is set here and not changed by
// fill_target, so filled targets keep it.
void cframe_rtd_init_default(uint8_t* rtd, uint8_t dither, uint8_t force_linear)
{
    cframe_desc_put(rtd, RTD_WRITEBACK_ENABLE, 0);
    cframe_desc_put(rtd, RTD_FS_OUTPUT_FORMAT, 6);
    cframe_desc_put(rtd, RTD_INTERNAL_BUFFER_FORMAT, 0);
    cframe_desc_put(rtd, RTD_COLOR_WRITE_FORMAT, 3);
    cframe_desc_put(rtd, RTD_WRITE_INTERLEAVE_MODE, force_linear != 0 ? 0 : kInterleaveTiled);
    cframe_desc_put(rtd, RTD_DITHERING_ENABLE, dither & 1u);
    cframe_desc_put(rtd, RTD_SWIZZLE_R, 0);
    cframe_desc_put(rtd, RTD_SWIZZLE_G, 1);
    cframe_desc_put(rtd, RTD_SWIZZLE_B, 2);
    cframe_desc_put(rtd, RTD_SWIZZLE_A, 3);
    cframe_desc_put(rtd, RTD_COLOR_CLEAN_TILE_WRITE_ENABLE, 1);
}

// Builds the colour records in a fixed order: defaults for every slot, then the attached targets,
// then targets that are used but lie past the colour count, then the two-plane override, and last
// the shared interleave. The later steps read or replace what the earlier ones wrote, so the order
// matters.
void cframe_pass_fill_rtds(const cframe_pass_input* in, uint8_t* rtds)
{
    for (uint32_t j = 0; j < CFRAME_PASS_TARGETS; ++j) {
        cframe_rtd_init_default(rtds + j * kRtdBytes, in->dither, in->force_linear);
    }
    // At least one target is filled even for a pass without colour, matching the minimum in
    // cframe_rt_count.
    const uint32_t colour = in->colour_count > 1 ? in->colour_count : 1;
    const uint32_t count = cframe_rt_count(in);
    for (uint32_t j = 0; j < colour && j < CFRAME_PASS_TARGETS; ++j) {
        fill_target(in, in->colour[j], j, rtds + j * kRtdBytes);
    }
    for (uint32_t j = colour; j < count && j < CFRAME_PASS_TARGETS; ++j) {
        uint8_t* rtd = rtds + j * kRtdBytes;
        // When target 0 uses the 32x4 interleave, extra targets start as a copy of its record.
        // Writeback, compression and address are then cleared so the copy cannot write to target
        // 0's memory, and the attachment id is set again because the copy carries 0.
        if (cframe_desc_get(rtds, RTD_WRITE_INTERLEAVE_MODE) == kInterleave32x4) {
            memcpy(rtd, rtds, kRtdBytes);
            cframe_desc_put(rtd, RTD_WRITEBACK_ENABLE, 0);
            cframe_desc_put(rtd, RTD_COMPRESSION_ENABLE, 0);
            cframe_desc_put(rtd, RTD_COLOR_WRITE_ADDRESS, 0);
            cframe_desc_put(rtd, RTD_OUTPUT_ATTACHMENT_ID, j);
        } else {
            fill_target(in, in->colour[j], j, rtd);
        }
    }
    if (in->colour[0].present != 0 && in->colour[0].format.yuv != 0) {
        fill_two_plane_yuv(in, rtds);
    }
    // Targets that are not written back follow the first written one's
    // interleave.
    for (uint32_t j = 0; j < count && j < CFRAME_PASS_TARGETS; ++j) {
        const uint8_t* written = rtds + j * kRtdBytes;
        if (cframe_desc_get(written, RTD_WRITEBACK_ENABLE) == 0) {
            continue;
        }
        const uint64_t interleave = cframe_desc_get(written, RTD_WRITE_INTERLEAVE_MODE);
        for (uint32_t k = 0; k < count && k < CFRAME_PASS_TARGETS; ++k) {
            uint8_t* other = rtds + k * kRtdBytes;
            if (cframe_desc_get(other, RTD_WRITEBACK_ENABLE) == 0) {
                cframe_desc_put(other, RTD_WRITE_INTERLEAVE_MODE, interleave);
            }
        }
        // The first written target decides alone. With targets 1 and 2 written in modes 2 and 1,
        // an unwritten target 0 takes mode 2, and target 2 keeps its own mode 1.
        break;
    }
}

// Sizes are stored minus one in 16 bits: 1920 becomes 1919. Size 0 is kept at 0, since subtracting
// would wrap to 65535. The area's upper corner is already inclusive and goes in unchanged.
void cframe_pass_set_area(const cframe_pass_input* in, uint8_t* fbd)
{
    cframe_desc_put(fbd, FBD_WIDTH, in->width != 0 ? (in->width - 1) & 0xFFFFu : 0);
    cframe_desc_put(fbd, FBD_HEIGHT, in->height != 0 ? (in->height - 1) & 0xFFFFu : 0);
    cframe_desc_put(fbd, FBD_BBOX_MIN_X, in->area[0] & 0xFFFFu);
    cframe_desc_put(fbd, FBD_BBOX_MIN_Y, in->area[1] & 0xFFFFu);
    cframe_desc_put(fbd, FBD_BBOX_MAX_X, in->area[2] & 0xFFFFu);
    cframe_desc_put(fbd, FBD_BBOX_MAX_Y, in->area[3] & 0xFFFFu);
}

// Mode 2 with the device's VR setting uses the VR bit; any other nonzero mode uses the multiview
// bit; mode 0 clears both. The two bits are never set together, so cframe_build_pass, which tests
// the multiview bit, handles a VR pass like an ordinary one.
void cframe_fbd_set_multiview(const cframe_pass_input* in, uint8_t* fbd)
{
    const bool as_vr = in->multiview_mode == 2 && in->multiview_by_vr != 0;
    cframe_desc_put(fbd, FBD_VR_ENABLE, as_vr ? 1 : 0);
    cframe_desc_put(fbd, FBD_MULTI_VIEW_ENABLE, in->multiview_mode != 0 && !as_vr ? 1 : 0);
}

// Coarse depth comes from pass 0 for every layer's descriptor. With no pass or no buffer the
// enable bits are cleared and the address and strides are left as they were.
void cframe_fbd_copy_coarse_z(uint8_t* fbd, const cframe_layer_pass* pass0)
{
    if (pass0 == nullptr || pass0->cz_present == 0) {
        cframe_desc_put(fbd, FBD_CZ_ENABLE, 0);
        cframe_desc_put(fbd, FBD_CZ_STORE_ZMIN_AS_MAJOR, 0);
        return;
    }
    cframe_desc_put(fbd, FBD_CZ_WRITE_ADDRESS, pass0->cz_address);
    // Both strides share one 64-bit value: the row stride in the low half, the surface stride in
    // the high half.
    cframe_desc_put(fbd, FBD_CZ_WRITE_ROW_STRIDE, static_cast<uint32_t>(pass0->cz_strides));
    cframe_desc_put(fbd, FBD_CZ_WRITE_SURFACE_STRIDE, static_cast<uint32_t>(pass0->cz_strides >> 32));
    cframe_desc_put(fbd, FBD_CZ_ENABLE, 1);
    cframe_desc_put(fbd, FBD_CZ_STORE_ZMIN_AS_MAJOR, pass0->cz_zmin_major != 0 ? 1 : 0);
}

// Fills the frame-buffer descriptor from the pass input and the finished colour records. It must
// follow cframe_pass_fill_rtds, because the tile mode depends on the internal formats stored
// there. Size and box are not set here; cframe_pass_set_area does that. The return value is the
// API mode written, 2 or 0.
uint32_t cframe_pass_fill_fbd(const cframe_pass_input* in, const uint8_t* rtds, uint8_t* fbd)
{
    cframe_fbd_set_multiview(in, fbd);
    cframe_fbd_copy_coarse_z(fbd, in->pass0);
    const uint32_t count = cframe_rt_count(in);
    const uint32_t most = cframe_max_tile_bpp(rtds, count);
    cframe_desc_put(fbd, FBD_STENCIL_CLEAR_VALUE, in->stencil_clear);
    const bool depth_stored = in->depth.present != 0 && in->depth.stored != 0;
    const bool stencil_stored = in->stencil.present != 0 && in->stencil.stored != 0;
    cframe_desc_put(fbd, FBD_DEPTH_WRITEBACK_ENABLE,
                    depth_stored || (in->target_mode == 3 && in->msaa_mode != 0) ? 1 : 0);
    cframe_desc_put(fbd, FBD_STENCIL_WRITEBACK_ENABLE, stencil_stored ? 1 : 0);
    const uint32_t code = in->depth.format.depth_code;
    // Float depth takes internal format 2 with stencil and 1 without; 16-bit depth and no depth at
    // all take 3; other depth codes take 0. Presence is tested together with the code because code
    // 0 alone already means 16-bit depth.
    if (in->depth.present != 0 && code == kDepthFloat) {
        cframe_desc_put(fbd, FBD_DEPTH_INTERNAL_FORMAT, in->stencil.present != 0 ? 2 : 1);
        cframe_desc_put(fbd, FBD_DEPTH_WRITE_FORMAT, kDepthFloat);
    } else if (in->depth.present != 0 && code == kDepth16) {
        cframe_desc_put(fbd, FBD_DEPTH_INTERNAL_FORMAT, 3);
        cframe_desc_put(fbd, FBD_DEPTH_WRITE_FORMAT, 0);
    } else if (in->depth.present != 0) {
        cframe_desc_put(fbd, FBD_DEPTH_INTERNAL_FORMAT, 0);
        cframe_desc_put(fbd, FBD_DEPTH_WRITE_FORMAT, code);
    } else {
        cframe_desc_put(fbd, FBD_DEPTH_INTERNAL_FORMAT, 3);
        cframe_desc_put(fbd, FBD_DEPTH_WRITE_FORMAT, 0);
    }
    cframe_desc_put(fbd, FBD_DEPTH_CLEAR_VALUE, cframe_depth_clear_bits(in->depth_clear, code, in->depth.present));
    const uint32_t weight = depth_stencil_weight(in);
    // The flag follows the weight rather than presence: a depth buffer that is attached but has no
    // active bit still counts as no depth.
    cframe_desc_put(fbd, FBD_NO_DEPTH, weight == 0 ? 1 : 0);
    const bool small = in->width < kSmallSurface || in->height < kSmallSurface;
    const uint32_t average = average_code(in->sample_storage_mode);
    if (depth_stored) {
        const cframe_pass_attachment& d = in->depth;
        cframe_desc_put(fbd, FBD_DEPTH_WRITE_ADDRESS, d.address);
        cframe_desc_put(fbd, FBD_DEPTH_WRITE_ROW_STRIDE, d.row_stride);
        cframe_desc_put(fbd, FBD_DEPTH_WRITE_SURFACE_STRIDE, d.surface_stride);
        cframe_desc_put(fbd, FBD_DEPTH_WRITE_AVERAGE_MODE, average);
        if (d.format.vrlc[0] != 0) {
            cframe_desc_put(fbd, FBD_DEPTH_COMPRESSION_ENABLE, 1);
            cframe_desc_put(fbd, FBD_DEPTH_HEADER_ADDRESS, d.header_address);
            // Compressed depth stores codes 1 and 2 as 3 and keeps 0 and 5. The interleave follows
            // from the pass size alone: 1 below 64 pixels on a side, otherwise 2, or 0 when linear
            // is forced.
            cframe_desc_put(fbd, FBD_DEPTH_WRITE_FORMAT, code == 1 || code == 2 ? 3 : code);
            cframe_desc_put(fbd, FBD_DEPTH_WRITE_INTERLEAVE_MODE, in->force_linear != 0 ? 0 : small ? 1 : 2);
        } else {
            cframe_desc_put(fbd, FBD_DEPTH_COMPRESSION_ENABLE, 0);
            cframe_desc_put(fbd, FBD_DEPTH_WRITE_INTERLEAVE_MODE,
                            in->force_linear != 0 ? 0 : interleave_for(d.format.interleave, in->width, in->height));
            // Uncompressed depth is written in format 3 when stencil shares its buffer, when the
            // format id is 125, or in target mode 3. Otherwise the depth code is the write format.
            const bool packed = in->depth_stencil_shared != 0 || cobj_format_id(d.format.format) == 125 ||
                                in->target_mode == 3;
            cframe_desc_put(fbd, FBD_DEPTH_WRITE_FORMAT, packed ? 3 : code);
        }
        // Stencil first follows the depth's interleave and averaging. A separately stored stencil
        // replaces both fields further down.
        cframe_desc_put(fbd, FBD_STENCIL_WRITE_INTERLEAVE_MODE, cframe_desc_get(fbd, FBD_DEPTH_WRITE_INTERLEAVE_MODE));
        cframe_desc_put(fbd, FBD_STENCIL_WRITE_AVERAGE_MODE, average);
        // A shared buffer is written through the depth fields, so the separate stencil writeback
        // enabled earlier is switched off again.
        if (in->depth_stencil_shared != 0) {
            cframe_desc_put(fbd, FBD_STENCIL_WRITEBACK_ENABLE, 0);
        }
    } else {
        cframe_desc_put(fbd, FBD_DEPTH_COMPRESSION_ENABLE, 0);
    }
    if (stencil_stored && in->depth_stencil_shared == 0) {
        const cframe_pass_attachment& s = in->stencil;
        cframe_desc_put(fbd, FBD_STENCIL_WRITE_ADDRESS, s.address);
        cframe_desc_put(fbd, FBD_STENCIL_WRITE_ROW_STRIDE, s.row_stride);
        cframe_desc_put(fbd, FBD_STENCIL_WRITE_SURFACE_STRIDE, s.surface_stride);
        cframe_desc_put(fbd, FBD_STENCIL_WRITE_FORMAT, s.format.stencil_code);
        uint32_t interleave = 0;
        if (in->force_linear == 0) {
            interleave = s.format.vrlc[0] != 0 ? (small ? 1u : s.format.interleave)
                                               : interleave_for(s.format.interleave, in->width, in->height);
        }
        cframe_desc_put(fbd, FBD_STENCIL_WRITE_INTERLEAVE_MODE, interleave);
        // A separately stored stencil sets the interleave and averaging of depth as well,
        // replacing the values from the depth branch so that the two end up equal. This block
        // therefore has to stay after that branch.
        cframe_desc_put(fbd, FBD_DEPTH_WRITE_INTERLEAVE_MODE, interleave);
        cframe_desc_put(fbd, FBD_STENCIL_WRITE_AVERAGE_MODE, average);
        cframe_desc_put(fbd, FBD_DEPTH_WRITE_AVERAGE_MODE, average);
    }
    // The widest target is passed in 32-bit words, rounded up: 8 bits give 1, 64 give 2 and 128
    // give 4. With the 32x4 interleave on target 0, tile mode 7 is lowered to 6.
    uint32_t tile = cframe_pick_tile_mode(samples_of(in->msaa_mode), count, (most + 31u) / 32u, weight);
    if (in->colour[0].format.interleave == kInterleave32x4 && tile == 7) {
        tile = 6;
    }
    cframe_desc_put(fbd, FBD_EFFECTIVE_TILE_SIZE, tile);
    cframe_desc_put(fbd, FBD_RESERVED_992, 0);
    cframe_desc_put(fbd, FBD_RT_NUMBER, count);
    cframe_desc_put(fbd, FBD_ONE_BIN_ENABLE, in->one_bin);
    cframe_desc_put(fbd, FBD_MSAA_MODE, in->msaa_mode & 7u);
    cframe_desc_put(fbd, FBD_CRC_BITS, 0);
    cframe_desc_put(fbd, FBD_HEAP_PTR, in->heap_word);
    const uint32_t api = in->api_flag == 1 ? 2u : 0u;
    cframe_desc_put(fbd, FBD_API_MODE, api);
    return api;
}

// Adjusts written addresses for a layer above 0. Averaging mode 3 moves the address back by layer
// x stride x samples; other modes set the surface stride to 0 and keep the address. It reads the
// sample mode, strides and target count, so both records must be filled first. It is not
// repeatable: a second run on the same record would subtract again.
void cframe_pass_rebase_layer(uint8_t* fbd, uint8_t* rtds, uint32_t layer)
{
    if (layer == 0) {
        return;
    }
    const uint64_t samples = 1ull << cframe_desc_get(fbd, FBD_MSAA_MODE);
    if (cframe_desc_get(fbd, FBD_DEPTH_WRITEBACK_ENABLE) != 0) {
        if (cframe_desc_get(fbd, FBD_DEPTH_WRITE_AVERAGE_MODE) == 3) {
            // Layer 2 with stride 4096 and 4 samples moves back 32768 bytes. The compression
            // header moves by 1/128 of that, here 256 bytes.
            const uint64_t back = layer * cframe_desc_get(fbd, FBD_DEPTH_WRITE_SURFACE_STRIDE) * samples;
            cframe_desc_put(fbd, FBD_DEPTH_WRITE_ADDRESS, cframe_desc_get(fbd, FBD_DEPTH_WRITE_ADDRESS) - back);
            if (cframe_desc_get(fbd, FBD_DEPTH_COMPRESSION_ENABLE) != 0) {
                cframe_desc_put(fbd, FBD_DEPTH_HEADER_ADDRESS,
                                cframe_desc_get(fbd, FBD_DEPTH_HEADER_ADDRESS) - back / 128u);
            }
        } else {
            cframe_desc_put(fbd, FBD_DEPTH_WRITE_SURFACE_STRIDE, 0);
        }
    }
    if (cframe_desc_get(fbd, FBD_STENCIL_WRITEBACK_ENABLE) != 0) {
        if (cframe_desc_get(fbd, FBD_STENCIL_WRITE_AVERAGE_MODE) == 3) {
            const uint64_t back = layer * samples * cframe_desc_get(fbd, FBD_STENCIL_WRITE_SURFACE_STRIDE);
            cframe_desc_put(fbd, FBD_STENCIL_WRITE_ADDRESS, cframe_desc_get(fbd, FBD_STENCIL_WRITE_ADDRESS) - back);
        } else {
            cframe_desc_put(fbd, FBD_STENCIL_WRITE_SURFACE_STRIDE, 0);
        }
    }
    const uint32_t count = static_cast<uint32_t>(cframe_desc_get(fbd, FBD_RT_NUMBER));
    for (uint32_t i = 0; i < count && i < CFRAME_PASS_TARGETS; ++i) {
        uint8_t* rtd = rtds + i * kRtdBytes;
        // Targets without writeback keep their strides and addresses, which are not used for
        // storing.
        if (cframe_desc_get(rtd, RTD_WRITEBACK_ENABLE) == 0) {
            continue;
        }
        if (cframe_desc_get(rtd, RTD_WRITE_SAMPLE_AVERAGING_MODE) == 3) {
            const uint64_t back = layer * samples * cframe_desc_get(rtd, RTD_COLOR_WRITE_SURFACE_STRIDE);
            cframe_desc_put(rtd, RTD_COLOR_WRITE_ADDRESS, cframe_desc_get(rtd, RTD_COLOR_WRITE_ADDRESS) - back);
            if (cframe_desc_get(rtd, RTD_COMPRESSION_ENABLE) != 0) {
                cframe_desc_put(rtd, RTD_HEADER_ADDRESS, cframe_desc_get(rtd, RTD_HEADER_ADDRESS) - back / 128u);
            }
        } else {
            cframe_desc_put(rtd, RTD_COLOR_WRITE_SURFACE_STRIDE, 0);
        }
    }
}

// Sizes round up to the next class: 16 bits give 1, 24 or 32 give 2, 64 gives 3 and 128 gives 4.
// Up to 8 bits, and anything above 128, gives 0.
uint32_t cframe_bpp_class(uint32_t bits)
{
    if (bits <= 8 || bits > 128) {
        return 0;
    }
    return bits <= 16 ? 1u : bits <= 32 ? 2u : bits <= 64 ? 3u : 4u;
}

// Columns are MSAA mode, size class, block width and block height. Rows are grouped by mode with
// rising class, and the first-row and first-class arrays in cframe_vrlc_write_back_block depend on
// that order, so all three must change together.
const uint32_t cframe_vrlc_block_table[CFRAME_VRLC_BLOCK_ROWS][4] = {
    {0, 0, 32, 16}, {0, 1, 16, 16}, {0, 2, 16, 8}, {0, 3, 8, 8}, {1, 1, 16, 16},
    {1, 2, 16, 8},  {1, 3, 8, 8},   {2, 2, 16, 8}, {2, 3, 8, 8},
};

void cframe_vrlc_write_back_block(cobj_format format, uint8_t vrlc, uint8_t active, uint32_t msaa_mode,
                                  uint32_t* width, uint32_t* height)
{
    *width = 1;
    *height = 1;
    // The 1x1 block set above is the neutral answer: cframe_vrlc_clear_region then rounds to
    // single pixels and changes nothing.
    if (active == 0 || vrlc == 0) {
        return;
    }
    const uint32_t layout = cobj_format_layout(format);
    if (layout == COBJ_LAYOUT_TILED_32X4) {
        *width = 32;
        *height = 4;
        return;
    }
    if (layout == COBJ_LAYOUT_TILED_64) {
        *width = 16;
        *height = 8;
        return;
    }
    const uint32_t id = cobj_format_id(format);
    const uint32_t bits = id < COBJ_FORMAT_ROWS ? cobj_format_table[id].column[COBJ_COL_PLANE_BITS] : 0;
    const uint32_t c = cframe_bpp_class(bits);
    // First row of each MSAA mode and the smallest class it takes.
    static const uint32_t kFirstRow[3] = {0, 4, 7};
    // Mode 1 starts at row 4 with class 1, so a 32-bit format (class 2) lands on row 4 + 2 - 1 =
    // 5, a 16x8 block. The legality check must come first: mode 2 with class 0 or 1 would select a
    // row that belongs to mode 1, and class 4 has no row.
    static const uint32_t kFirstClass[3] = {0, 1, 2};
    if (msaa_mode > 2 || c > 3 || c < kFirstClass[msaa_mode]) {
        CDBG_ERROR(CDBG_MODULE_CFRAME,
                   "The combination of msaa_mode and max_bpp is not legal to get vrlc write back block size.");
        return;
    }
    const uint32_t row = kFirstRow[msaa_mode] + c - kFirstClass[msaa_mode];
    *width = cframe_vrlc_block_table[row][2];
    *height = cframe_vrlc_block_table[row][3];
}

// Returns 1 when the region was widened to compression blocks and 0 when it is a plain copy of the
// area. More than one colour target, or an area that stops short of the right or bottom edge,
// gives the copy, so rounding cannot reach pixels of the frame outside the area.
int cframe_vrlc_clear_region(uint32_t region[4], const uint32_t area[4], uint32_t colour_count, cobj_format format,
                             uint8_t vrlc, uint8_t active, uint32_t frame_width, uint32_t frame_height,
                             uint32_t msaa_mode)
{
    if (area[0] != 0 || area[2] + 1u != frame_width || area[3] + 1u != frame_height || colour_count > 1) {
        memcpy(region, area, 4 * sizeof(uint32_t));
        return 0;
    }
    uint32_t w = 1;
    uint32_t h = 1;
    cframe_vrlc_write_back_block(format, vrlc, active, msaa_mode, &w, &h);
    region[0] = 0;
    region[1] = 0;
    // Rounds the inclusive edge up to the end of its block. With height 1080 and 16-line blocks,
    // (1079 + 16) / 16 * 16 - 1 = 1087; an edge already on a boundary, such as 1919 with width 32,
    // stays.
    region[2] = (area[2] + w) / w * w - 1u;
    region[3] = (area[3] + h) / h * h - 1u;
    return 1;
}

const uint8_t cframe_crc_bpp_table[CFRAME_CRC_BPP_CODES] = {
    8,  16, 32, 32, 16, 16, 32, 32, 16, 16, 32, 8,  8,  16, 16, 16, 16, 16, 32,
    32, 32, 32, 32, 32, 32, 32, 32, 32, 64, 64, 64, 64, 64, 64, 128, 128, 128, 32,
};

uint32_t cframe_crc_bpp(uint32_t code)
{
    // Codes past the table count as 32 bits, so the lookup cannot yield a size that
    // cframe_crc_divisor rejects.
    return code < CFRAME_CRC_BPP_CODES ? cframe_crc_bpp_table[code] : 32u;
}

// Divisor for the checksum row stride by bits per pixel. Small formats depend on the sample mode
// as well: 8 bits give 512, 256 or 128 for modes 0, 1 and 2. A result of 0 marks an unsupported
// size, which cframe_crc_geometry reports as an empty buffer.
uint32_t cframe_crc_divisor(uint32_t bpp, uint32_t msaa_mode)
{
    switch (bpp) {
    case 8:
        return msaa_mode == 1 ? 256u : msaa_mode == 2 ? 128u : 512u;
    case 16:
        return msaa_mode == 2 ? 128u : 256u;
    case 32:
        return 128;
    case 64:
        return 64;
    case 128:
        return 32;
    default:
        return 0;
    }
}

// Takes sizes minus one, as the descriptor stores them. Width rounds up to 128 pixels and height
// to 64 lines. For 1920x1080 at 32 bits: (1919 + 128) * 8 = 16376, masked to 15360, over 128 is a
// stride of 120; 1088 lines then need 130560 bytes.
void cframe_crc_geometry(uint32_t width_m1, uint32_t height_m1, uint32_t bpp, uint32_t msaa_mode,
                         uint32_t* row_stride, uint32_t* size)
{
    const uint32_t divisor = cframe_crc_divisor(bpp, msaa_mode);
    if (divisor == 0) {
        *row_stride = 0;
        *size = 0;
        return;
    }
    *row_stride = (((width_m1 + 128u) * 8u) & ~1023u) / divisor;
    *size = ((height_m1 + 64u) & ~63u) * *row_stride;
}

// Decides per target whether checksums can be written and whether old ones can be read. It depends
// on the box, size, sample mode, tile mode and target count in the descriptor, so those must be
// final. The result is 1 when some usable target has no matching checksums from before;
// cframe_build_pass hands that on to the frame shaders. When disabled it returns 0 and touches
// nothing.
int cframe_setup_crc_buffers(uint8_t* rtds, uint8_t* fbd, const cframe_crc_target* targets, uint32_t layout,
                             uint32_t enabled, cframe_crc_state* state)
{
    if (enabled == 0) {
        return 0;
    }
    const uint32_t count = static_cast<uint32_t>(cframe_desc_get(fbd, FBD_RT_NUMBER));
    const uint32_t limit = count < CFRAME_PASS_TARGETS ? count : CFRAME_PASS_TARGETS;
    // Checksums need no pending hold, a tile size code above 1, and either no block or at most one
    // layer. If one condition fails, the whole pass goes without them.
    const bool path = state->hold == 0 && cframe_desc_get(fbd, FBD_EFFECTIVE_TILE_SIZE) > 1 &&
                      (state->blocked == 0 || state->layer_count <= 1);
    auto switch_off = [&](uint32_t t) {
        state->in_use[t] = 0;
        cframe_desc_put(rtds + t * kRtdBytes, RTD_CRC_READ_ENABLE, 0);
        cframe_desc_put(rtds + t * kRtdBytes, RTD_CRC_WRITE_ENABLE, 0);
    };
    if (!path) {
        // A hold lasts for one call: it is cleared here, so the next pass may use checksums again.
        state->hold = 0;
        for (uint32_t t = 0; t < limit; ++t) {
            if (targets[t].written != 0 && targets[t].used != 0 && targets[t].instance != nullptr) {
                cobj_surface_body* body = cobj_surface_instance_body(targets[t].instance);
                if (body != nullptr) {
                    pthread_mutex_lock(&body->mutex);
                    // The pass is about to write this surface without updating its checksums. Left
                    // valid, they would describe the old contents and a later pass could wrongly
                    // treat tiles as unchanged.
                    body->crc_valid = 0;
                    pthread_mutex_unlock(&body->mutex);
                }
            }
            switch_off(t);
        }
        return 0;
    }
    const uint32_t box[4] = {static_cast<uint32_t>(cframe_desc_get(fbd, FBD_BBOX_MIN_X)),
                             static_cast<uint32_t>(cframe_desc_get(fbd, FBD_BBOX_MIN_Y)),
                             static_cast<uint32_t>(cframe_desc_get(fbd, FBD_BBOX_MAX_X)),
                             static_cast<uint32_t>(cframe_desc_get(fbd, FBD_BBOX_MAX_Y))};
    const uint32_t msaa = static_cast<uint32_t>(cframe_desc_get(fbd, FBD_MSAA_MODE));
    int fresh = 0;
    uint32_t counted = 0;
    for (uint32_t t = 0; t < limit; ++t) {
        uint8_t* rtd = rtds + t * kRtdBytes;
        const cframe_crc_target& target = targets[t];
        if (target.written == 0 || target.used == 0) {
            switch_off(t);
            continue;
        }
        ++counted;
        cobj_surface_body* body = target.instance != nullptr ? cobj_surface_instance_body(target.instance) : nullptr;
        if (body == nullptr) {
            continue;
        }
        if (body->crc_enabled == 0) {
            cframe_desc_put(rtd, RTD_CRC_BUFFER_ADDRESS, 0);
            cframe_desc_put(rtd, RTD_CRC_ROW_STRIDE, 0);
            cframe_desc_put(rtd, RTD_CRC_BUFFER_SIZE, 0);
            switch_off(t);
            cframe_desc_put(fbd, FBD_CRC_BITS, 0);
            continue;
        }
        const uint64_t interleave = cframe_desc_get(rtd, RTD_WRITE_INTERLEAVE_MODE);
        // A target qualifies with an interleave code of 1 to 4, no averaging mode 3, writeback on,
        // and slice 0 of a single-layer surface.
        const bool usable = interleave >= 1 && interleave <= 4 && cframe_desc_get(rtd, RTD_WRITE_SAMPLE_AVERAGING_MODE) != 3 &&
                            cframe_desc_get(rtd, RTD_WRITEBACK_ENABLE) != 0 && target.layer == 0 && body->layers <= 1;
        pthread_mutex_lock(&body->mutex);
        // Old checksums count only if they were made with the same layout and the same render box.
        // A pass over 0..1919 after one over 0..959 starts afresh.
        bool reuse = usable && body->crc_valid != 0 && body->crc_mode == layout &&
                     memcmp(body->crc_config, box, sizeof(box)) == 0;
        pthread_mutex_unlock(&body->mutex);
        if (usable && !reuse) {
            fresh = 1;
        }
        uint32_t stride = 0;
        uint32_t size = 0;
        cobj_crc_buffer* buffer = nullptr;
        if (usable) {
            const uint32_t bpp = cframe_crc_bpp(static_cast<uint32_t>(cframe_desc_get(rtd, RTD_INTERNAL_BUFFER_FORMAT)));
            cframe_crc_geometry(static_cast<uint32_t>(cframe_desc_get(fbd, FBD_WIDTH)),
                                static_cast<uint32_t>(cframe_desc_get(fbd, FBD_HEIGHT)), bpp, msaa, &stride, &size);
            // Without a buffer of sufficient size the geometry is zeroed and reuse dropped, so the
            // fields written below switch checksums off for this target.
            if (size == 0 || cobj_surface_instance_get_aux(target.instance, bpp, &buffer) != 0 || buffer == nullptr ||
                buffer->size < size) {
                buffer = nullptr;
                stride = 0;
                size = 0;
                reuse = false;
            } else {
                pthread_mutex_lock(&body->mutex);
                // Box and layout are recorded together with the valid mark, as they are what the
                // next pass compares before reading these checksums.
                body->crc_valid = 1;
                memcpy(body->crc_config, box, sizeof(box));
                body->crc_mode = static_cast<uint8_t>(layout);
                pthread_mutex_unlock(&body->mutex);
            }
        }
        const bool on = usable && buffer != nullptr;
        state->in_use[t] = on ? 1 : 0;
        // The range covers the whole buffer with an exclusive end, while the size kept beside it
        // is the number of bytes this pass needs, which may be smaller.
        state->range[t][0] = on ? buffer->memory.address : 0;
        state->range[t][1] = on ? buffer->memory.address + buffer->size : 0;
        state->size[t] = size;
        // Reading needs matching checksums from an earlier pass; writing needs just a buffer. A
        // fresh target therefore writes now and can be read by the next pass.
        cframe_desc_put(rtd, RTD_CRC_READ_ENABLE, on && reuse ? 1 : 0);
        cframe_desc_put(rtd, RTD_CRC_WRITE_ENABLE, on ? 1 : 0);
        cframe_desc_put(rtd, RTD_CRC_BUFFER_ADDRESS, on ? buffer->memory.address : 0);
        cframe_desc_put(rtd, RTD_CRC_ROW_STRIDE, stride);
        cframe_desc_put(rtd, RTD_CRC_BUFFER_SIZE, size);
        if (!on) {
            cframe_desc_put(fbd, FBD_CRC_BITS, 0);
        }
    }
    if (counted == 0) {
        state->hold = 0;
    }
    return fresh;
}

void cframe_dz_geometry(uint32_t tile_code, uint32_t width, uint32_t height, uint32_t msaa_mode,
                        uint32_t* row_stride, uint32_t* surface_stride)
{
    static const uint32_t kLimits[8][2] = {{512, 256},   {512, 512},   {1024, 512},  {1024, 1024},
                                           {2048, 1024}, {2048, 2048}, {4096, 2048}, {4096, 4096}};
    uint32_t limit_w = kLimits[tile_code & 7u][0];
    uint32_t limit_h = kLimits[tile_code & 7u][1];
    // Multisampling scales both the image and the tile-mode limit: mode 1 doubles the height, mode
    // 2 both sides. Scaling only one of them would change which of the two wins below.
    if (msaa_mode == 1) {
        height *= 2;
        limit_h *= 2;
    } else if (msaa_mode == 2) {
        width *= 2;
        height *= 2;
        limit_w *= 2;
        limit_h *= 2;
    }
    // The buffer covers the smaller of image and limit. Code 2 at 1920x1080 without multisampling
    // is limited to 1024x512, giving row stride 8 and surface stride 8 x 512 = 4096. Mode 2
    // doubles both limits: 16 and 16 x 1024 = 16384.
    const uint32_t w = width < limit_w ? width : limit_w;
    const uint32_t h = height < limit_h ? height : limit_h;
    *row_stride = (w + 127u) / 128u;
    *surface_stride = *row_stride * ((h + 127u) & ~127u);
}

// Baseline for a pass with one colour target, one sample and no depth. Width, height, the upper
// box corner and the tile mode are not set here.
void cframe_fbd_init_internal(uint8_t* fbd)
{
    cframe_desc_put(fbd, FBD_BBOX_MIN_X, 0);
    cframe_desc_put(fbd, FBD_BBOX_MIN_Y, 0);
    cframe_desc_put(fbd, FBD_RT_NUMBER, 1);
    cframe_desc_put(fbd, FBD_CZ_ENABLE, 0);
    cframe_desc_put(fbd, FBD_NO_DEPTH, 1);
    cframe_desc_put(fbd, FBD_VR_ENABLE, 0);
    cframe_desc_put(fbd, FBD_MSAA_MODE, 0);
    cframe_desc_put(fbd, FBD_DEPTH_INTERNAL_FORMAT, 3);
    cframe_desc_put(fbd, FBD_DEPTH_WRITEBACK_ENABLE, 0);
    cframe_desc_put(fbd, FBD_STENCIL_WRITEBACK_ENABLE, 0);
    cframe_desc_put(fbd, FBD_CRC_BITS, 0);
    // Clears 47 bits in a row, from bit 2 of byte 24 to bit 0 of byte 30. The masks keep the two
    // bits below and the seven above, which belong to neighbouring fields.
    fbd[24] &= 0x03;
    memset(fbd + 25, 0, 5);
    fbd[30] &= static_cast<uint8_t>(~1u);
    cframe_desc_put(fbd, FBD_NEXT_FBD_POINTER, 0);
    cframe_desc_put(fbd, FBD_HEAP_PTR, 0);
    cframe_desc_put(fbd, FBD_PRE_FRAME, 1);
    cframe_desc_put(fbd, FBD_PRE_FRAME_TEXCOORD_MODE, 1);
    cframe_desc_put(fbd, FBD_POST_FRAME, 0);
    cframe_desc_put(fbd, FBD_PREFETCH_DEPTH, 3);
}

// Sets a depth range of 0 to 1 with offset 0.5 and puts the lower viewport and scissor corners at
// the origin. The upper X and Y limits are not written here.
void cframe_vpd_init_internal(uint8_t* vpd)
{
    cframe_desc_put(vpd, VPD_Z_OFFSET, std::bit_cast<uint32_t>(0.5f));
    cframe_desc_put(vpd, VPD_MIN_X, 0);
    cframe_desc_put(vpd, VPD_MIN_Y, 0);
    cframe_desc_put(vpd, VPD_MIN_Z, std::bit_cast<uint32_t>(0.0f));
    cframe_desc_put(vpd, VPD_MAX_Z, std::bit_cast<uint32_t>(1.0f));
    cframe_desc_put(vpd, VPD_SCISSOR_MIN_X, 0);
    cframe_desc_put(vpd, VPD_SCISSOR_MIN_Y, 0);
}

// Edits the packed sampler in place and keeps the bits outside the masks. Byte 0 keeps its low two
// bits, so 0xFF becomes 0x2B; bytes 1 and 6 keep their top two bits, byte 2 its low four, and byte
// 7 merely gains bit 3.
void cframe_sampler_init_internal(uint8_t* ssharp)
{
    ssharp[0] = static_cast<uint8_t>((ssharp[0] & 0x03u) | 0x28u);
    ssharp[1] = static_cast<uint8_t>((ssharp[1] & 0xC0u) | 0x09u);
    ssharp[2] &= 0x0Fu;
    ssharp[3] = 0;
    ssharp[4] = 0;
    ssharp[5] = 0;
    ssharp[6] &= 0xC0u;
    ssharp[7] |= 0x08u;
}

namespace {

// Gathers manager state and a target description into one input, shared by the header path and the
// full pass path so that both derive from the same values. The dither flag is not set here:
// cframe_build_pass takes it from the pass afterwards.
void pass_input_of(cframe_manager* manager, const cframe_target_description* description, cframe_pass_input* in)
{
    *in = {};
    const uint64_t dirty = manager->attachments.dirty_mask;
    for (uint32_t i = 0; i < CFRAME_PASS_TARGETS; ++i) {
        describe_target(description->slots[i], dirty, &in->colour[i]);
    }
    describe_target(description->slots[CFRAME_SLOT_DEPTH], dirty, &in->depth);
    describe_target(description->slots[CFRAME_SLOT_STENCIL], dirty, &in->stencil);
    // One buffer counts as shared only when depth and stencil are both present; a lone depth
    // attachment follows the separate path.
    in->depth_stencil_shared =
        description->ds_buffers == 1 && in->depth.present != 0 && in->stencil.present != 0 ? 1 : 0;
    in->colour_count = description->colour_count;
    // The bound mask decides whether depth and stencil are active, while the dirty mask used above
    // decides what is stored. An attachment can be active without being written back.
    in->active_mask = manager->attachments.bound_mask;
    in->width = description->width;
    in->height = description->height;
    memcpy(in->area, description->area, sizeof(in->area));
    in->msaa_mode = description->sample_code;
    in->sample_storage_mode = description->mode;
    in->target_mode = manager->attachments.target_mode;
    in->layer_count = manager->layer_count;
    in->draw_work = manager->has_work;
    in->multiview_mode = manager->multiview_mode;
    in->multiview_by_vr = manager->device->settings.zent_vr_mode_enable;
    in->pass0 = cframe_layer_passes_get_raw(&manager->layer_passes, 0);
    in->heap_word = in->pass0 != nullptr ? in->pass0->heap_word : 0;
    in->one_bin = manager->one_bin;
    const cframe_clear_block& clears = manager->clear_values;
    in->depth_clear = clears.depth;
    in->stencil_clear = clears.stencil;
    for (uint32_t i = 0; i < CFRAME_PASS_TARGETS; ++i) {
        // Clear values are packed for present targets only, in the format of their slot. Absent
        // targets keep the initial values.
        if (in->colour[i].present != 0) {
            cframe_pack_clear_value(&clears, in->colour[i].clear, sizeof(in->colour[i].clear),
                                    description->slots[i].format, i);
        }
    }
}

// A 664-byte frame record, 128-byte aligned, from the frame's job memory.
uint8_t* frame_record(cframe_manager* manager)
{
    // The address is rounded up to 128 bytes, so 0x1040 becomes 0x1080. The 64 spare bytes cover
    // that shift when job memory arrives 64-byte aligned, since the next boundary is then 0 or 64
    // bytes away.
    uint8_t* record = cframe_frame_job_memory(manager->frame, GLES_FRAME_RECORD_BYTES + 64u);
    return record == nullptr ? nullptr
                             : reinterpret_cast<uint8_t*>((reinterpret_cast<uint64_t>(record) + 127u) & ~127ull);
}

// The layer's heap-context record of the open render list: the one the
// tiler job names for layer 0.  A layer emitted again within the same list
// gets a new record, since its first descriptor may not have been read
// yet; the new one becomes the layer's record.
uint8_t* emission_record(cframe_manager* manager, uint32_t layer)
{
    uint8_t* record = nullptr;
    uint8_t emitted = 0;
    if (cframe_manager_heap_context(manager, layer, &record, &emitted) != 0) {
        return nullptr;
    }
    if (emitted != 0) {
        record = cframe_frame_arena_alloc_zeroed(manager->frame, CFRAME_JOB_ARENA, CFRAME_HEAP_CONTEXT_BYTES,
                                                 CFRAME_HEAP_CONTEXT_ALIGN);
        if (record == nullptr) {
            return nullptr;
        }
    }
    // The mark is made for first and repeated emissions alike, so a further emission of the layer
    // in this list again takes a new record instead of overwriting this one.
    cframe_manager_heap_context_mark(manager, layer, record);
    return record;
}

// Depth/stencil write class of the header: from the store mask.
uint32_t header_write_class(const cframe_pass_input* in)
{
    const uint64_t mask = in->active_mask;
    const bool depth_bit = (mask >> kDepthStoreBit & 1u) != 0;
    const bool stencil_bits = (mask & kStencilBits) != 0;
    if (in->depth_stencil_shared != 0) {
        return (in->depth.present != 0 || in->stencil.present != 0) && (mask & kDepthStencilBits) != 0 ? 1u : 0u;
    }
    if (in->depth.present != 0 && depth_bit) {
        // The same rule as depth_stencil_weight: 2 needs active float depth plus active stencil
        // with code 0. Keep the two in step, as both feed the choice of tile mode.
        const bool both = in->stencil.present != 0 && stencil_bits && in->depth.format.depth_code == kDepthFloat &&
                          in->stencil.format.stencil_code == 0;
        return both ? 2u : 1u;
    }
    return in->stencil.present != 0 && stencil_bits ? 1u : 0u;
}

}  // namespace

// Fills the header form of the descriptor, with no writeback addresses. The box is the overlap of
// the render box and the pass area.
void cframe_pass_header_fill(const cframe_pass_input* in, const uint32_t render_box[4], uint8_t* header)
{
    cframe_fbd_set_multiview(in, header);
    cframe_desc_put(header, FBD_IB_PARTITION, 4);
    cframe_desc_put(header, FBD_MSAA_MODE, in->msaa_mode & 7u);
    cframe_desc_put(header, FBD_WIDTH, in->width != 0 ? (in->width - 1u) & 0xFFFFu : 0);
    cframe_desc_put(header, FBD_HEIGHT, in->height != 0 ? (in->height - 1u) & 0xFFFFu : 0);
    const uint32_t min_x = render_box[0] > in->area[0] ? render_box[0] : in->area[0];
    const uint32_t min_y = render_box[1] > in->area[1] ? render_box[1] : in->area[1];
    uint32_t max_x = render_box[2] < in->area[2] ? render_box[2] : in->area[2];
    uint32_t max_y = render_box[3] < in->area[3] ? render_box[3] : in->area[3];
    // An empty overlap shrinks to one pixel instead of an inverted box: render X 0..99 with area X
    // 200..299 gives min 200 and max 99, and the max is raised to 200.
    max_x = max_x < min_x ? min_x : max_x;
    max_y = max_y < min_y ? min_y : max_y;
    cframe_desc_put(header, FBD_BBOX_MIN_X, min_x & 0xFFFFu);
    cframe_desc_put(header, FBD_BBOX_MIN_Y, min_y & 0xFFFFu);
    cframe_desc_put(header, FBD_BBOX_MAX_X, max_x & 0xFFFFu);
    cframe_desc_put(header, FBD_BBOX_MAX_Y, max_y & 0xFFFFu);
    if (in->pass0 != nullptr) {
        cframe_fbd_copy_coarse_z(header, in->pass0);
    }
    const uint32_t count = cframe_rt_count(in);
    // Scratch records that carry just the internal format, the one field cframe_max_tile_bpp
    // reads.
    uint8_t rtds[CFRAME_PASS_TARGETS * GLES_RTD_BYTES] = {};
    for (uint32_t i = 0; i < count && i < CFRAME_PASS_TARGETS; ++i) {
        cframe_desc_put(rtds + i * kRtdBytes, RTD_INTERNAL_BUFFER_FORMAT, in->colour[i].format.tile_format & 0xFu);
    }
    const uint32_t most = cframe_max_tile_bpp(rtds, count);
    cframe_desc_put(header, FBD_RT_NUMBER, count);
    cframe_desc_put(header, FBD_EFFECTIVE_TILE_SIZE,
                    cframe_pick_tile_mode(samples_of(in->msaa_mode), count, (most + 31u) / 32u, header_write_class(in)));
    cframe_desc_put(header, FBD_RESERVED_992, 0);
    cframe_desc_put(header, FBD_ONE_BIN_ENABLE, in->one_bin);
}

// Builds one layer's header in frame memory. Pass 0 must exist, as it supplies the heap word and
// coarse depth. The output stays null until every step has succeeded.
int cframe_pass_build_header(cframe_manager* manager, uint32_t layer, uint8_t** out)
{
    *out = nullptr;
    if (cframe_layer_passes_get_raw(&manager->layer_passes, 0) == nullptr) {
        CDBG_ERROR(CDBG_MODULE_CFRAME, "no pass 0 for the header of layer %u", layer);
        return GLES_STATUS_FAILED;
    }
    uint8_t* record = frame_record(manager);
    if (record == nullptr) {
        return GLES_STATUS_GPU_MEMORY;
    }
    cframe_target_description description;
    cframe_describe_layer(&description, &manager->attachments, layer);
    cframe_pass_input in;
    pass_input_of(manager, &description, &in);
    // The manager's render box: its area, within the damage when it has
    // some.
    uint32_t box[4] = {0, 0, in.width != 0 ? in.width - 1u : 0u, in.height != 0 ? in.height - 1u : 0u};
    if (cframe_manager_has_damage(manager) != 0) {
        const cframe_rect damage = cframe_manager_get_damage_bounds(manager);
        box[0] = damage.x0;
        box[1] = damage.y0;
        box[2] = damage.x1;
        box[3] = damage.y1;
    }
    // Cleared before filling, since the fill writes selected fields and the rest of the header
    // must read as zero.
    memset(record, 0, GLES_FBD_HEADER_BYTES);
    cframe_pass_header_fill(&in, box, record);
    // Stored before the call below, which is handed this state and the header together.
    manager->dz.one_bin = in.one_bin;
    const int status =
        cframe_pass_setup_dz_buffer(manager->frame, &manager->dz, &manager->layer_passes, in.width, in.height, record);
    if (status != 0) {
        return status;
    }
    // Comes after the depth buffer setup, which still changes the record. A CPU write added after
    // this point would not be covered by the cache maintenance.
    __builtin___clear_cache(reinterpret_cast<char*>(record), reinterpret_cast<char*>(record + GLES_FBD_HEADER_BYTES));
    *out = record;
    return 0;
}

// Builds a header for every layer but returns just the first count of them. The first failure ends
// the loop, and headers stored until then stay in the output array.
int cframe_build_pass_headers(cframe_manager* manager, uint8_t** out, uint32_t count)
{
    for (uint32_t layer = 0; layer < manager->layer_count; ++layer) {
        uint8_t* header = nullptr;
        const int status = cframe_pass_build_header(manager, layer, &header);
        if (status != 0) {
            return status;
        }
        if (layer < count) {
            out[layer] = header;
        }
    }
    return 0;
}

void cframe_pass_clear_coarse_z(cframe_layer_pass* pass)
{
    cframe_desc_put(pass->fbd, FBD_HEAP_PTR, 0);
    cframe_desc_put(pass->fbd, FBD_CZ_ENABLE, 0);
}

// Copies the pass into a record of its own, so the pass can change afterwards without affecting
// what was emitted. A full pass is laid out as the descriptor, then its colour records, then the
// shading-rate image if enabled; without the full flag only the descriptor is copied.
int cframe_pass_emit(cframe_manager* manager, const cframe_layer_pass* pass, const uint8_t* rtds, uint32_t flags,
                     uint8_t** out)
{
    *out = nullptr;
    uint8_t* record = emission_record(manager, pass->state.layer);
    if (record == nullptr) {
        return GLES_STATUS_GPU_MEMORY;
    }
    const uint8_t* fbd = pass->fbd;
    uint32_t size = GLES_FBD_HEADER_BYTES;
    memcpy(record, fbd, GLES_FBD_HEADER_BYTES);
    if ((flags & CFRAME_PASS_FULL) != 0) {
        const uint32_t count = static_cast<uint32_t>(cframe_desc_get(fbd, FBD_RT_NUMBER));
        memcpy(record + size, rtds, static_cast<size_t>(count) * GLES_RTD_BYTES);
        size += count * GLES_RTD_BYTES;
        // These bits must already be in the pass descriptor, which is why cframe_build_pass writes
        // them right before emitting. The image record follows the last colour record, so its
        // offset depends on the target count.
        if (cframe_desc_get(fbd, FBD_VRS_IMAGE_ENABLE) != 0 && cframe_desc_get(fbd, FBD_VRS_IMAGE_BOUND) != 0) {
            memcpy(record + size, manager->shading_rate.srd, GLES_SRD_BYTES);
            size += GLES_SRD_BYTES;
        }
    }
    __builtin___clear_cache(reinterpret_cast<char*>(record), reinterpret_cast<char*>(record + size));
    *out = record;
    return 0;
}

namespace {

// The pass's render box starts and ends on tile edges.
bool area_tile_aligned(const uint8_t* fbd)
{
    const uint32_t mode = static_cast<uint32_t>(cframe_desc_get(fbd, FBD_EFFECTIVE_TILE_SIZE));
    const uint32_t width = cframe_tile_width(mode);
    const uint32_t height = cframe_tile_height(mode);
    // An unknown tile mode counts as unaligned; this also keeps the remainders below from dividing
    // by zero.
    if (width == 0 || height == 0) {
        return false;
    }
    const uint64_t left = cframe_desc_get(fbd, FBD_BBOX_MIN_X);
    const uint64_t top = cframe_desc_get(fbd, FBD_BBOX_MIN_Y);
    // The box is inclusive, so one is added before testing. With 32-pixel tiles 0..63 ends at 64
    // and is aligned, while 0..59 ends at 60 and is not.
    const uint64_t right = cframe_desc_get(fbd, FBD_BBOX_MAX_X) + 1;
    const uint64_t bottom = cframe_desc_get(fbd, FBD_BBOX_MAX_Y) + 1;
    return left % width == 0 && top % height == 0 && right % width == 0 && bottom % height == 0;
}

// Some target of the pass is stored.
bool writes_back(const uint8_t* fbd, const uint8_t* rtds)
{
    if (cframe_desc_get(fbd, FBD_DEPTH_WRITEBACK_ENABLE) != 0 || cframe_desc_get(fbd, FBD_STENCIL_WRITEBACK_ENABLE) != 0) {
        return true;
    }
    const uint64_t targets = cframe_desc_get(fbd, FBD_RT_NUMBER);
    for (uint64_t i = 0; i < targets && i < CFRAME_PASS_TARGETS; ++i) {
        if (cframe_desc_get(rtds + i * GLES_RTD_BYTES, RTD_WRITEBACK_ENABLE) != 0) {
            return true;
        }
    }
    return false;
}

// Region-size code of a shading-rate image: 8, 16 or 32 pixels.
uint32_t shading_rate_region_code(uint8_t pixels)
{
    // Sizes between the steps round down, so 24 pixels give code 1.
    return pixels >= 32 ? 2u : pixels >= 16 ? 1u : 0u;
}

}  // namespace

// Builds and emits one layer's pass: fill the descriptors, set the area, set up checksums and the
// depth buffer, add frame shaders, then copy the result to GPU memory. The steps share the pass
// descriptor and a local copy of the colour records, and the later ones read fields set by the
// earlier ones. The output stays null on failure.
int cframe_build_pass(cframe_manager* manager, uint32_t layer, uint32_t flags,
                      const cframe_target_description* description, cmar_event* event, uint8_t** out)
{
    *out = nullptr;
    cframe_layer_passes* list = &manager->layer_passes;
    cframe_layer_pass* pass = cframe_layer_passes_get_raw(list, layer);
    if (pass == nullptr) {
        CDBG_ERROR(CDBG_MODULE_CFRAME, "no pass for layer %u of %u", layer, cframe_layer_passes_count(list));
        return GLES_STATUS_FAILED;
    }
    cframe_pass_input in;
    pass_input_of(manager, description, &in);
    in.dither = pass->dither;
    uint8_t rtds[CFRAME_PASS_TARGETS * GLES_RTD_BYTES];
    // Work happens on a copy, leaving the pass's own colour records alone. Without the full flag
    // this copy is used as stored, without refilling.
    memcpy(rtds, pass->rtds, sizeof(rtds));
    uint8_t* fbd = pass->fbd;
    if ((flags & CFRAME_PASS_FULL) != 0) {
        // The descriptor fill reads formats from the colour records, and the rebase reads strides
        // and modes from both, so these three calls cannot be reordered.
        cframe_pass_fill_rtds(&in, rtds);
        cframe_pass_fill_fbd(&in, rtds, fbd);
        cframe_pass_rebase_layer(fbd, rtds, layer);
    }
    const bool multiview = cframe_desc_get(fbd, FBD_MULTI_VIEW_ENABLE) != 0;
    // Needed on both paths and before the checksum setup, which compares the box with the one of
    // the last pass.
    cframe_pass_set_area(&in, fbd);
    // Compression counts only when slot 0 is a surface instance, and the target counts as active
    // when one of the low eight bits of the active mask is set. Otherwise the block is 1x1 and the
    // region equals the area.
    pass->state.clear_region_set = static_cast<uint8_t>(cframe_vrlc_clear_region(
        pass->state.clear_region, in.area, in.colour_count, in.colour[0].format.format,
        description->slots[0].instance != nullptr ? in.colour[0].format.vrlc[0] : 0,
        (in.active_mask & 0xFFu) != 0 ? 1 : 0, in.width, in.height, in.msaa_mode));
    // Per-tile checksums of the colour targets that are surfaces of ours.
    cframe_crc_target crc_targets[CFRAME_PASS_TARGETS] = {};
    for (uint32_t i = 0; i < CFRAME_PASS_TARGETS; ++i) {
        const cframe_target_slot& slot = description->slots[i];
        crc_targets[i] = {slot.instance, slot.slice, in.colour[i].stored, in.colour[i].present};
    }
    // Set before the checksum call, which refuses a blocked state when there is more than one
    // layer.
    list->crc.layer_count = manager->layer_count;
    const uint32_t crc_enabled = manager->device->settings.zent_disable_crc == 0 ? 1u : 0u;
    const int crc_fresh =
        cframe_setup_crc_buffers(rtds, fbd, crc_targets, in.colour[0].format.interleave, crc_enabled, &list->crc);
    // Stored minus one in 8 bits: one layer gives 0, six give 5. Zero layers also give 0 instead
    // of wrapping to 255.
    cframe_desc_put(fbd, FBD_NUM_LAYERS, in.layer_count != 0 ? (in.layer_count - 1u) & 0xFFu : 0);
    manager->dz.one_bin = in.one_bin;
    int status = cframe_pass_setup_dz_buffer(manager->frame, &manager->dz, list, in.width, in.height, fbd);
    if (status != 0) {
        return status;
    }
    const bool fresh = (flags & CFRAME_PASS_FRESH) != 0;
    if (multiview && layer == 0) {
        // In a multiview pass layer 0 decides for the layers after it: a fresh layer 0 drops its
        // heap pointer and coarse depth and lets later fresh layers do the same, while a layer 0
        // that is not fresh makes them keep theirs. Layer 0 must therefore be built first.
        list->keep_cz_heap = fresh ? 0 : 1;
        if (fresh) {
            cframe_pass_clear_coarse_z(pass);
        }
    } else if (fresh && list->keep_cz_heap == 0) {
        cframe_pass_clear_coarse_z(pass);
    }
    if (manager->release_preload != 0) {
        // A stored edge tile of an unaligned area keeps what lies outside
        // the area only through the load.
        if (area_tile_aligned(fbd) || !writes_back(fbd, rtds)) {
            cframe_frame_shader_release(&pass->state, CFRAME_PRELOAD_FULL_MASK);
        }
        // Every layer's pass holds sources of its own: the request holds
        // until the last layer is built.
        if (layer + 1 >= manager->layer_count) {
            manager->release_preload = 0;
        }
    }
    status = cframe_pass_frame_shaders(manager, fbd, rtds, CFRAME_PASS_TARGETS, layer, description,
                                       crc_fresh != 0 ? 1 : 0, event);
    // What the frame shaders were made of goes with the frame that runs
    // them, also when the build failed halfway.
    const int flushed = cframe_frame_shader_flush(&pass->state, manager);
    // A failure of the shader build is reported in preference to one of the flush.
    if (status == 0) {
        status = flushed;
    }
    if (status != 0) {
        return status;
    }
    if ((flags & CFRAME_PASS_FULL) != 0) {
        // A shading-rate image must be both in use and bound. The result is written either way, so
        // bits left from an earlier pass are cleared.
        const cframe_shading_rate_state& rate = manager->shading_rate;
        const bool vrs = rate.used != 0 && rate.bound != 0;
        cframe_desc_put(fbd, FBD_VRS_IMAGE_ENABLE, vrs ? 1 : 0);
        cframe_desc_put(fbd, FBD_VRS_IMAGE_BOUND, vrs ? 1 : 0);
        cframe_desc_put(fbd, FBD_VRS_REGION_SIZE, vrs ? shading_rate_region_code(rate.region_size) : 0);
    }
    status = cframe_pass_emit(manager, pass, rtds, flags, out);
    if (status != 0 || (flags & CFRAME_PASS_FULL) == 0) {
        return status;
    }
    // Reached only after a full pass was emitted, so the colour state survives a failure or a
    // partial pass. At least one record is reset, matching the minimum filled earlier.
    cframe_layer_pass_reset_rtds(pass, in.colour_count > 1 ? in.colour_count : 1u);
    // The release store orders the reset above before the cleared flag: a thread that reads the 0
    // with acquire order also sees the reset records.
    __atomic_store_n(&list->passes_changed, 0, __ATOMIC_RELEASE);
    return 0;
}
