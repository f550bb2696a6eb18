#include "gles/egl/winsys/winsys_dmabuf_import.h"

#include <EGL/eglext.h>
#include <errno.h>
#include <libdrm/drm_fourcc.h>
#include <sys/types.h>
#include <unistd.h>

#include "gles/base/cdbg.h"
#include "gles/cobj/cobj_format.h"
#include "gles/cobj/gles_format.h"
#include "gles/egl/egl_color_buffer.h"
#include "gles/egl/egl_config.h"
#include "gles/egl/egl_drm_words.h"
#include "gles/egl/winsys/gbm_internal.h"
#include "umd/utils/core/bits.h"
#include "platform/uapi/drm_formats.h"
#include "umd/utils/core/layout.h"

namespace {

constexpr uint32_t DMA_BUF_PLANE_SLOTS = 4;

// The YUV formats an import takes: the view format of the shared DRM
// rows, the chroma-siting code of its subsampling (2 for 4:2:2 and 4:4:4,
// 4 for 4:2:0) and whether V comes before U.
struct yuv_row {
    uint32_t fourcc;
    uint64_t chroma;
    bool v_first;
};

constexpr yuv_row kYuvRows[] = {
    {DRM_FORMAT_YUYV, 2, false},   {DRM_FORMAT_UYVY, 2, false},   {DRM_FORMAT_NV12, 4, false},
    {DRM_FORMAT_NV16, 2, false},   {DRM_FORMAT_NV21, 4, true},    {DRM_FORMAT_YVU420, 4, true},
    {DRM_FORMAT_YUV422, 2, false}, {DRM_FORMAT_YUV444, 2, false},
};

// Colour space and range of each hint group: 709 full, 709 narrow,
// 601/2020 full, 601/2020 narrow.
constexpr uint64_t kColourSpace709 = 4;
constexpr uint64_t kColourSpace601 = 3;
constexpr uint64_t kHintGroupBits[4] = {
    kColourSpace709 << COBJ_FORMAT_COLOUR_SPACE_SHIFT | COBJ_FORMAT_FULL_RANGE_BIT,
    kColourSpace709 << COBJ_FORMAT_COLOUR_SPACE_SHIFT,
    kColourSpace601 << COBJ_FORMAT_COLOUR_SPACE_SHIFT | COBJ_FORMAT_FULL_RANGE_BIT,
    kColourSpace601 << COBJ_FORMAT_COLOUR_SPACE_SHIFT,
};

// The pixel-format word of a YUV format in a hint group; 0 for a fourcc
// the import does not take as YUV.
constexpr uint64_t yuv_word(uint32_t fourcc, uint32_t group)
{
    for (const yuv_row& row : kYuvRows) {
        if (row.fourcc == fourcc) {
            const uint64_t id = DrmFormats::ViewFormatOf(fourcc);
            return kHintGroupBits[group] | (row.v_first ? COBJ_FORMAT_CHROMA_SWAP_BIT : 0) |
                   row.chroma << COBJ_FORMAT_CHROMA_SHIFT | id << COBJ_FORMAT_ID_SHIFT;
        }
    }
    return 0;
}
static_assert(yuv_word(DRM_FORMAT_NV12, 0) == 0x48008CB000ull && yuv_word(DRM_FORMAT_NV21, 3) == 0x34008CB000ull,
              "the import words keep their bits");

// Descriptor, offset and pitch attributes of a plane.
void plane_attributes(uint32_t plane, EGLint names[3])
{
    const EGLint first =
        plane < 3 ? EGL_DMA_BUF_PLANE0_FD_EXT + 3 * static_cast<EGLint>(plane) : EGL_DMA_BUF_PLANE3_FD_EXT;
    for (EGLint i = 0; i < 3; ++i) {
        names[i] = first + i;
    }
}

bool is_hint(EGLint value, EGLint first, EGLint last)
{
    return value >= first && value <= last;
}

// The planes of the image: how many, and per plane how many texels one
// sample covers across and down and the bits of one sample.
struct plane_facts {
    uint32_t count;
    uint32_t across[DMA_BUF_PLANE_SLOTS];
    uint32_t down[DMA_BUF_PLANE_SLOTS];
    uint32_t bits[DMA_BUF_PLANE_SLOTS];
};

// A YUV word is described through the GL format layer, as GL will see the
// image: its custom entry keeps the whole word (colour space, range and
// chroma order included), and the surfaces' format table gives its planes
// (YV12: luma, then V and U at half width and height).  Other words keep
// the colour buffers' description.  False when the word has no planes the
// import can take.
bool describe_planes(uint64_t word, plane_facts* out)
{
    *out = {};
    const cobj_format yuv_word = word;
    if (cobj_format_is_yuv(&yuv_word) != 0) {
        const gles_format reference = gles_format_swizzle(&yuv_word);
        if (reference.row != GLES_FORMAT_CUSTOM) {
            return false;
        }
        const cobj_format described = gles_format_to_pixel_format(&reference);
        if (cobj_format_is_supported(described) == 0) {
            return false;
        }
        out->count = cobj_format_plane_count(described);
        if (out->count < 1 || out->count > DMA_BUF_PLANE_SLOTS) {
            return false;
        }
        for (uint32_t p = 0; p < out->count; ++p) {
            cobj_size block{};
            cobj_format_block_size(described, p, &block);
            out->across[p] = block.width;
            out->down[p] = block.height;
            out->bits[p] = cobj_format_plane_bits(described, p);
            if (out->across[p] == 0 || out->down[p] == 0 || out->bits[p] == 0) {
                return false;
            }
        }
        return true;
    }
    out->count = egl_format_plane_count(word);
    if (out->count < 1 || out->count > DMA_BUF_PLANE_SLOTS) {
        return false;
    }
    for (uint32_t p = 0; p < out->count; ++p) {
        out->across[p] = 1;
        out->down[p] = 1;
        out->bits[p] = cobj_format_plane_bits(word, p);
    }
    return true;
}

// Rows a plane's bytes must hold: the compressed layouts keep one row of
// blocks per block height.  A subsampled plane of an odd height still
// has a row for the last image row, so its rows round up.
uint64_t plane_rows(uint64_t word, const plane_facts& facts, uint32_t plane, uint32_t height)
{
    if ((word & COBJ_FORMAT_VRLC_BIT) != 0) {
        const uint64_t block_rows = cobj_format_layout(word) == COBJ_LAYOUT_TILED_32X4 ? 4 : 8;
        return Utils::DivCeil<uint64_t>(height, block_rows);
    }
    return Utils::DivCeil<uint64_t>(height, facts.down[plane]);
}

// The bytes one row of the plane holds at this width: a smaller pitch
// would have the GPU read each row into the next.  Chroma planes hold a
// sample per texel (4:4:4) or per two texels (4:2:2, 4:2:0).
uint64_t min_pitch(const plane_facts& facts, uint32_t plane, EGLint width)
{
    const uint64_t samples = Utils::DivCeil(static_cast<uint64_t>(width), uint64_t{facts.across[plane]});
    return Utils::DivCeil(samples * facts.bits[plane], 8);
}

// The attributes a dma-buf image may carry.
constexpr EGLint kDmaBufAttributes[] = {
    EGL_WIDTH, EGL_HEIGHT, EGL_LINUX_DRM_FOURCC_EXT,
    EGL_DMA_BUF_PLANE0_FD_EXT, EGL_DMA_BUF_PLANE0_OFFSET_EXT, EGL_DMA_BUF_PLANE0_PITCH_EXT,
    EGL_DMA_BUF_PLANE0_MODIFIER_LO_EXT, EGL_DMA_BUF_PLANE0_MODIFIER_HI_EXT,
    EGL_DMA_BUF_PLANE1_FD_EXT, EGL_DMA_BUF_PLANE1_OFFSET_EXT, EGL_DMA_BUF_PLANE1_PITCH_EXT,
    EGL_DMA_BUF_PLANE1_MODIFIER_LO_EXT, EGL_DMA_BUF_PLANE1_MODIFIER_HI_EXT,
    EGL_DMA_BUF_PLANE2_FD_EXT, EGL_DMA_BUF_PLANE2_OFFSET_EXT, EGL_DMA_BUF_PLANE2_PITCH_EXT,
    EGL_DMA_BUF_PLANE2_MODIFIER_LO_EXT, EGL_DMA_BUF_PLANE2_MODIFIER_HI_EXT,
    EGL_DMA_BUF_PLANE3_FD_EXT, EGL_DMA_BUF_PLANE3_OFFSET_EXT, EGL_DMA_BUF_PLANE3_PITCH_EXT,
    EGL_DMA_BUF_PLANE3_MODIFIER_LO_EXT, EGL_DMA_BUF_PLANE3_MODIFIER_HI_EXT,
    EGL_YUV_COLOR_SPACE_HINT_EXT, EGL_SAMPLE_RANGE_HINT_EXT, EGL_YUV_CHROMA_HORIZONTAL_SITING_HINT_EXT,
    EGL_YUV_CHROMA_VERTICAL_SITING_HINT_EXT,
};
static_assert(sizeof(kDmaBufAttributes) / sizeof(kDmaBufAttributes[0]) == 27, "dma-buf attribute list");

}  // namespace

int64_t winsys_dma_buf_size(int fd)
{
    // The descriptor's position is the application's: it is put back.
    const off_t position = lseek(fd, 0, SEEK_CUR);
    if (position < 0) {
        return -1;
    }
    const off_t end = lseek(fd, 0, SEEK_END);
    lseek(fd, position, SEEK_SET);
    return end < 0 ? -1 : static_cast<int64_t>(end);
}

EGLint winsys_check_dmabuf_image_attribute(EGLenum target, EGLint attribute)
{
    if (target != EGL_LINUX_DMA_BUF_EXT) {
        return EGL_BAD_MATCH;
    }
    for (EGLint known : kDmaBufAttributes) {
        if (known == attribute) {
            return EGL_SUCCESS;
        }
    }
    return EGL_BAD_PARAMETER;
}

uint64_t winsys_linear_rgb_word(uint32_t fourcc)
{
    uint64_t word = gbm_format_lookup(fourcc, 0);
    if (word == 0) {
        word = egl_drm_rgb_word(fourcc, false);
        if (word != 0 && cobj_format_is_supported(word) == 0) {
            word = 0;
        }
    }
    return word;
}

EGLint winsys_create_dmabuf_image(egl_display* display, EGLenum target, EGLClientBuffer buffer,
                                  const EGLint* attributes, egl_color_buffer** out)
{
    if (target != EGL_LINUX_DMA_BUF_EXT || display == nullptr) {
        *out = nullptr;
        return EGL_BAD_PARAMETER;
    }
    return winsys_import_dmabuf_image(display, buffer, attributes, out);
}

EGLint winsys_import_dmabuf_image(egl_display* display, EGLClientBuffer buffer, const EGLint* attributes,
                                  egl_color_buffer** out)
{
    *out = nullptr;
    if (buffer != nullptr) {
        return EGL_BAD_PARAMETER;
    }
    EGLint width = 0;
    EGLint height = 0;
    EGLint code_value = 0;
    if (!egl_attrib_list_find(attributes, EGL_WIDTH, &width) || !egl_attrib_list_find(attributes, EGL_HEIGHT, &height) ||
        !egl_attrib_list_find(attributes, EGL_LINUX_DRM_FOURCC_EXT, &code_value)) {
        return EGL_BAD_PARAMETER;
    }
    uint32_t code = static_cast<uint32_t>(code_value);
    EGLint modifier_lo = 0;
    EGLint modifier_hi = 0;
    egl_attrib_list_find(attributes, EGL_DMA_BUF_PLANE0_MODIFIER_LO_EXT, &modifier_lo);
    egl_attrib_list_find(attributes, EGL_DMA_BUF_PLANE0_MODIFIER_HI_EXT, &modifier_hi);
    uint64_t modifier = (static_cast<uint64_t>(static_cast<uint32_t>(modifier_hi)) << 32) |
                        static_cast<uint32_t>(modifier_lo);
    if (width > static_cast<EGLint>(GBM_COMPRESSION_MIN_EXTENT) &&
        height > static_cast<EGLint>(GBM_COMPRESSION_MIN_EXTENT) &&
        modifier != 0) {
        const uint32_t folded = gbm_format_fold(code);
        if (folded == 0) {
            return EGL_BAD_PARAMETER;
        }
        code = folded;
    } else {
        modifier = 0;
    }
    if (width < 0 || height < 0 || code == 0) {
        CDBG_ERROR(CDBG_MODULE_EGL, "External pixel buffer's basical attributes validation failure.");
        return EGL_BAD_PARAMETER;
    }

    EGLint color_space = EGL_ITU_REC601_EXT;
    EGLint range = EGL_YUV_NARROW_RANGE_EXT;
    EGLint siting = 0;
    egl_attrib_list_find(attributes, EGL_YUV_COLOR_SPACE_HINT_EXT, &color_space);
    egl_attrib_list_find(attributes, EGL_SAMPLE_RANGE_HINT_EXT, &range);
    if (!is_hint(color_space, EGL_ITU_REC601_EXT, EGL_ITU_REC2020_EXT) ||
        !is_hint(range, EGL_YUV_FULL_RANGE_EXT, EGL_YUV_NARROW_RANGE_EXT)) {
        return EGL_BAD_ATTRIBUTE;
    }
    const EGLint siting_hints[] = {EGL_YUV_CHROMA_HORIZONTAL_SITING_HINT_EXT, EGL_YUV_CHROMA_VERTICAL_SITING_HINT_EXT};
    for (EGLint hint : siting_hints) {
        if (egl_attrib_list_find(attributes, hint, &siting) &&
            !is_hint(siting, EGL_YUV_CHROMA_SITING_0_EXT, EGL_YUV_CHROMA_SITING_0_5_EXT)) {
            return EGL_BAD_ATTRIBUTE;
        }
    }

    uint64_t word = modifier == 0 ? winsys_linear_rgb_word(code) : gbm_format_lookup(code, modifier);
    if (word == 0) {
        const uint32_t group = (color_space == EGL_ITU_REC709_EXT ? 0 : 2) + (range == EGL_YUV_FULL_RANGE_EXT ? 0 : 1);
        word = yuv_word(code, group);
        if (word == 0) {
            return EGL_BAD_MATCH;
        }
    }
    plane_facts facts;
    if (!describe_planes(word, &facts)) {
        return EGL_BAD_MATCH;
    }
    const uint32_t plane_count = facts.count;

    const bool compressed = (word & COBJ_FORMAT_VRLC_BIT) != 0;
    egl_plane_import planes = {};
    planes.shared_handle = 1;
    bool flipped = false;
    for (uint32_t p = 0; p < plane_count; ++p) {
        EGLint names[3];
        plane_attributes(p, names);
        EGLint fd = -1;
        EGLint offset = -1;
        EGLint pitch = 0;
        if (!egl_attrib_list_find(attributes, names[0], &fd) || !egl_attrib_list_find(attributes, names[1], &offset) ||
            !egl_attrib_list_find(attributes, names[2], &pitch) || fd < 0 || offset < 0) {
            return EGL_BAD_PARAMETER;
        }
        const uint64_t rows = plane_rows(word, facts, p, static_cast<uint32_t>(height));
        int64_t start = offset;
        int64_t stride = pitch;
        if (pitch < 0) {
            stride = -static_cast<int64_t>(pitch);
            start = offset + static_cast<int64_t>(pitch) * (rows == 0 ? 0 : static_cast<int64_t>(rows) - 1);
            flipped = true;
        } else if (flipped) {
            return EGL_BAD_PARAMETER;
        }
        if (start < 0 || (!compressed && static_cast<uint64_t>(stride) < min_pitch(facts, p, width))) {
            return EGL_BAD_PARAMETER;
        }
        // Every byte the plane covers must lie inside the dma-buf, before
        // anything maps it.
        const int64_t real_size = winsys_dma_buf_size(fd);
        if (real_size < 0) {
            return EGL_BAD_PARAMETER;
        }
        uint64_t size = static_cast<uint64_t>(stride) * rows;
        if (static_cast<uint64_t>(start) > static_cast<uint64_t>(real_size) ||
            size > static_cast<uint64_t>(real_size) - static_cast<uint64_t>(start)) {
            CDBG_ERROR(CDBG_MODULE_EGL, "dma-buf plane %u does not fit its buffer", p);
            return EGL_BAD_ACCESS;
        }
        if (compressed) {
            // The compressed layout's planes run to a page boundary.
            const uint64_t rest = static_cast<uint64_t>(real_size) - static_cast<uint64_t>(start);
            const uint64_t aligned = Utils::Pow2U64RoundUp(size, Utils::PAGE_SIZE);
            size = aligned < rest ? aligned : rest;
        }
        if (start > INT32_MAX || stride > INT32_MAX || size > static_cast<uint64_t>(INT32_MAX)) {
            return EGL_BAD_PARAMETER;
        }
        planes.handle[p] = fd;
        planes.offset[p] = static_cast<int32_t>(start);
        planes.stride[p] = static_cast<int32_t>(stride);
        planes.size[p] = static_cast<int32_t>(size);
        planes.kind[p] = 2;
        if (fd != planes.handle[0]) {
            planes.shared_handle = 0;
        }
    }
    for (uint32_t p = plane_count; p < DMA_BUF_PLANE_SLOTS; ++p) {
        EGLint names[3];
        plane_attributes(p, names);
        for (EGLint name : names) {
            if (egl_attrib_list_has(attributes, name)) {
                return EGL_BAD_ATTRIBUTE;
            }
        }
    }

    egl_color_buffer_desc desc = {};
    desc.width = static_cast<uint32_t>(width);
    desc.height = static_cast<uint32_t>(height);
    desc.format = word;
    desc.y_inverted = flipped ? 1 : 0;
    desc.config = nullptr;
    egl_color_buffer* imported = egl_color_buffer_import_planes(display, &planes, &desc, nullptr);
    if (imported == nullptr) {
        return EGL_BAD_ALLOC;
    }
    *out = imported;
    return EGL_SUCCESS;
}
