// Facts about the GPU that the driver keeps as constant data: storage sizes
// per size code, default sample positions, the per-format description
// records of the hardware view formats and their chroma subsampling, the
// memory layout codes of image planes, the component widths of formats
// whose components differ, the fixed-function blend parameter words and the
// border-colour limits.  Everything here is read-only.
#ifndef UMD_DESC_GPU_CONSTANTS_H
#define UMD_DESC_GPU_CONSTANTS_H

#include <cstdint>

struct Dimensions {
    uint32_t width;
    uint32_t height;
    uint32_t depth;
};

namespace Gpu {

// Hardware texel format code, 0 to 260.
enum ViewFormat : uint32_t {};
// No texels: the view format of descriptors that name plain memory.
constexpr ViewFormat VIEW_FORMAT_NONE{0};
// Render-target colour-write format code, 0 to 47; 45 cannot be rendered.
enum ColorWriteFormat : uint32_t {};
// Border-colour class, 0 to 11.
enum BorderColor : uint32_t {};

// The memory layout code of an image plane, as texture and storage
// descriptors carry it.
enum ViewImageLayout : uint32_t {
    VIEW_IMAGE_LAYOUT_LINEAR = 0,
    VIEW_IMAGE_LAYOUT_BLOCK_16X16 = 1,  // 32 x 16 clumps for 8-bit clumps
    VIEW_IMAGE_LAYOUT_TILE_64X64 = 2,
    VIEW_IMAGE_LAYOUT_WSI_32X4 = 3,
    VIEW_IMAGE_LAYOUT_WSI_16X8 = 4,
};

// How a view format's chroma is sampled against its luma: the Y'CbCr
// formats 4:4:4, 4:2:2 (chroma halved across) and 4:2:0 (halved across and
// down); every other format has no chroma of its own.
enum ChromaSubsampling : uint8_t {
    CHROMA_NONE = 0,
    CHROMA_444 = 1,
    CHROMA_422 = 2,
    CHROMA_420 = 3,
};

constexpr uint32_t VIEW_FORMAT_COUNT = 261;
constexpr uint32_t COLOR_WRITE_FORMAT_COUNT = 48;
constexpr uint32_t BORDER_COLOR_COUNT = 12;
constexpr ColorWriteFormat COLOR_WRITE_FORMAT_NONE{45};

// Output channel selectors of a view format: components 0 to 3 (numbered
// from the least significant end of the texel), then constants.
enum Swizzle : uint32_t {
    SWIZZLE_R = 0,
    SWIZZLE_G = 1,
    SWIZZLE_B = 2,
    SWIZZLE_A = 3,
    SWIZZLE_ZERO = 4,
    SWIZZLE_ONE = 5,
    SWIZZLE_NONE = 6,
};

// Usage classes of a view format.
enum FormatUsage : uint32_t {
    USAGE_UNSUPPORTED = 0,
    USAGE_UNORM = 1,
    USAGE_SNORM = 2,
    USAGE_UINT = 3,
    USAGE_SINT = 4,
    USAGE_USCALED = 5,
    USAGE_SSCALED = 6,
    USAGE_FLOAT_SMALL = 7,  // at most 16 bits per component, packed floats, ASTC float
    USAGE_FLOAT32 = 8,
    USAGE_FLOAT64 = 9,
    USAGE_BC6H = 10,
    USAGE_DEPTH_STENCIL = 11,
    USAGE_OPAQUE32 = 12,  // opaque 32-bit elements, which no Vulkan format views as
    USAGE_SRGB = 13,
};

// A size, position or count along three axes; outside every namespace, as
// the CPU pixel engine's exported functions name it.
using Dimensions = ::Dimensions;

// One 30-word record per view format.
struct ViewFormatInfo {
    uint32_t components;        // 0: not described
    uint32_t bits[4];           // per texel (or block) of planes 0-3
    Dimensions clump[4];        // block size of planes 0-3
    uint32_t usage;             // FormatUsage
    uint8_t equalBits;          // every component equally wide
    uint8_t reserved0[3];
    uint32_t colorWriteFormat;  // ColorWriteFormat
    uint32_t swizzle[4];        // Swizzle of output R, G, B, A
    uint32_t borderColor;       // BorderColor
    uint8_t vrlc;               // VRLC compression possible
    uint8_t reserved1[3];
    uint32_t leftShift[4];      // bit position of R, G, B, A in the texel
};
static_assert(sizeof(ViewFormatInfo) == 30 * 4, "a view-format record is 30 words");

// The storage a size code of 0 gives, as a power of two: 32 KiB of
// thread-local and 256 bytes of workgroup-local storage.
constexpr uint32_t TLS_BASE_SHIFT = 15;
constexpr uint32_t WLS_BASE_SHIFT = 8;

// Thread-local storage bytes for a size code: 1 << (code mod 32) << 15, in
// 32-bit arithmetic.
uint32_t GetTotalTlsSize(uint32_t sizeCode);
// Workgroup-local storage bytes for a size code: 1 << (code mod 32) << 8.
uint32_t GetTotalWlsSize(uint32_t sizeCode);

bool GpuViewFormatIsYuv422(ViewFormat format);
// The format must be below 261, as for its record.
ChromaSubsampling GetChromaSubsampling(ViewFormat format);

// The default sample-location word (sample i in byte i, x in the low and y
// in the high nibble, sixteenths of a pixel) for 1, 2 or 4 samples; any
// other count logs and gives the one-sample word.
uint32_t GetDefaultSampleLocation(uint32_t samples, bool centered);

// The standard sample positions (x, y) of 1, 2 or 4 samples that the
// internal uniform block carries; positions past the count are 0.  Any
// other count logs and gives the one-sample table.
struct SamplePositions {
    float xy[4][2];
};
SamplePositions GetStandardSamplePositions(uint32_t samples);

// Width of component 0-3 of a format whose components differ in width; 0
// for a format without such a row.
uint32_t GetIrregularFormatBits(ViewFormat format, uint32_t component);
constexpr uint32_t IRREGULAR_FORMAT_ROW_COUNT = 91;

// Fixed-function blending: key of (operation, source factor, destination
// factor) and its parameter word.
uint16_t GenFixedFunctionParaKey(uint32_t operation, uint32_t srcFactor, uint32_t dstFactor);
// True and the word in value when the key has one; false and value
// untouched otherwise.
bool LookupFixedFunctionPara(uint16_t key, uint16_t& value);
constexpr uint32_t FIXED_FUNCTION_PARA_COUNT = 239;

// The record of a view format; the format must be below 261.
const ViewFormatInfo* GetGpuViewFormatInfo(ViewFormat format);

// Largest value of component 0-3 of a border-colour class (below 12).
uint32_t GetBorderColorLimit(BorderColor color, uint32_t component);

}  // namespace Gpu

#endif
