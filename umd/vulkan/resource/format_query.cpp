// Format queries over the format tables and the view-format records.
#include "umd/vulkan/resource/format_query.h"

#include <algorithm>
#include <initializer_list>
#include <iterator>

#include <vulkan/vulkan_core.h>

#include "platform/uapi/tile_buffer_formats.h"
#include "umd/desc/gpu_view_format.h"
#include "umd/desc/gpu_view_format_classes.h"
#include "umd/desc/gpu_ycbcr_format.h"
#include "umd/desc/gpu_format_layout.h"
#include "umd/utils/core/bits.h"
#include "umd/utils/dbg/dbg_log.h"

namespace Core {
namespace {


// Both ends count as inside. The callers rely on Vulkan numbering related formats consecutively,
// so each range covers whatever lies between its two named formats.
constexpr bool InRange(Format f, Format first, Format last)
{
    return f >= first && f <= last;
}

constexpr bool InList(Format f, std::initializer_list<Format> list)
{
    return std::find(list.begin(), list.end(), f) != list.end();
}

// The two-plane 4:2:0 formats are written as a colour format of the
// same colour-write code when their planes are not written one by one.
struct YuvFakeFormat {
    // The two-plane format the application asks for.
    Format format;
    // The single-plane colour format it is written as. GetYuvFakeFormat returns this field.
    Format fake;
};
constexpr YuvFakeFormat YUV_FAKE_FORMATS[] = {
    {VK_FORMAT_G8_B8R8_2PLANE_420_UNORM, VK_FORMAT_R8G8B8A8_UNORM},
    {VK_FORMAT_G10X6_B10X6R10X6_2PLANE_420_UNORM_3PACK16, VK_FORMAT_A2B10G10R10_UNORM_PACK32},
};

// Runs at compile time for the static_assert below. It compares the colour-write class of each
// Y'CbCr row's view format with that of its fake format, and fails too when the format has no row
// at all.
constexpr bool FakeFormatsWriteAlike()
{
    for (const YuvFakeFormat& f : YUV_FAKE_FORMATS) {
        const uint32_t row = Gpu::YcbcrFormatIndex(f.format);
        // The no-row test has to stay on the left: it keeps YCBCR_NO_ROW from being used as an
        // index into YCBCR_FORMATS.
        if (row == Gpu::YCBCR_NO_ROW || Gpu::GetViewFormatClasses(Gpu::YCBCR_FORMATS[row].viewFormat).colorWrite !=
                                            Gpu::GetViewFormatClasses(Gpu::CoreViewFormat(f.fake)).colorWrite) {
            return false;
        }
    }
    return true;
}
static_assert(FakeFormatsWriteAlike(), "a Y'CbCr format's fake format must share its colour-write code");

// The 8- and 10-bit Y'CbCr formats, which the hardware reads through view
// formats of their own: the tile buffer and the window system treat them
// as YUV.
bool IsReadAsYuv(const Gpu::YcbcrFormatRow* row)
{
    // A null row is accepted and gives false, so callers can pass a lookup result straight in and
    // test further row fields after this call with &&.
    return row != nullptr && row->hardware == Gpu::YcbcrHardware::VIEW_FORMAT && row->chroma != Gpu::CHROMA_NONE;
}

// The lookup result is dereferenced as it is, so the view format must have a record. View format
// 0, which GetViewFormat gives for a format without a row, reaches this function too, for example
// from GetComponentMaxBits.
const Gpu::ViewFormatInfo& Record(Gpu::ViewFormat format)
{
    return *Gpu::GetGpuViewFormatInfo(format);
}

// Only this value selects the linear table in FeaturesForTiling; other tiling values are looked up
// as optimal.
constexpr uint32_t IMAGE_TILING_LINEAR = 1;

// Image usage and create flags, and format features, by their Vulkan bits.
constexpr uint32_t USAGE_TRANSFER_SRC = 0x1;
constexpr uint32_t USAGE_TRANSFER_DST = 0x2;
constexpr uint32_t USAGE_SAMPLED = 0x4;
constexpr uint32_t USAGE_STORAGE = 0x8;
constexpr uint32_t USAGE_COLOR_ATTACHMENT = 0x10;
constexpr uint32_t USAGE_DEPTH_STENCIL_ATTACHMENT = 0x20;
constexpr uint32_t USAGE_TRANSIENT_ATTACHMENT = 0x40;
constexpr uint32_t USAGE_INPUT_ATTACHMENT = 0x80;
// Last usage bit tried by IsUsageCoveredByCompatibleFormats. A usage with a higher bit set can
// never be fully covered there, so that function answers false for it.
constexpr uint32_t USAGE_LAST_COVERED = 0x100;

constexpr uint32_t CREATE_SPARSE_BINDING = 0x1;
constexpr uint32_t CREATE_MUTABLE_FORMAT = 0x8;
constexpr uint32_t CREATE_BLOCK_TEXEL_VIEW_COMPATIBLE = 0x80;
constexpr uint32_t CREATE_EXTENDED_USAGE = 0x100;
constexpr uint32_t CREATE_DISJOINT = 0x200;

// The feature tables hold 32-bit masks, which FeaturesForTiling widens to 64 bits before they are
// tested against these constants.
constexpr uint64_t FEATURE_SAMPLED_IMAGE = 0x1;
constexpr uint64_t FEATURE_STORAGE_IMAGE = 0x2;
constexpr uint64_t FEATURE_STORAGE_IMAGE_ATOMIC = 0x4;
constexpr uint64_t FEATURE_COLOR_ATTACHMENT = 0x80;
constexpr uint64_t FEATURE_DEPTH_STENCIL_ATTACHMENT = 0x200;
constexpr uint64_t FEATURE_TRANSFER_SRC = 0x4000;
constexpr uint64_t FEATURE_TRANSFER_DST = 0x8000;

constexpr unsigned ASPECT_COLOR = 0x1;
constexpr unsigned ASPECT_PLANE_0 = 0x10;
constexpr unsigned ASPECT_PLANE_1 = 0x20;

// Looks up the view format of the format itself, without first turning it into its faked format,
// so a three-channel format is judged by its own features.
uint64_t FeaturesForTiling(Format format, uint32_t tiling)
{
    const Gpu::ViewFormat view = FormatQuery::GetViewFormat(format);
    return tiling == IMAGE_TILING_LINEAR ? FormatQuery::GetLinearTilingFeatures(view)
                                         : FormatQuery::GetOptimalTilingFeatures(view);
}

// Block size in bits of the formats that may view a compressed image as
// uncompressed texels; 0 for any other format.
uint32_t CompatibleBlockBits(Format f)
{
    // Compressed formats and plain texel formats share one list, because
    // CompressedCompatibleWithUncompressed compares the two sizes: an ETC2 RGB block and an
    // R32G32_UINT texel both give 64. BC formats fall in none of the ranges and get 0.
    if (InRange(f, VK_FORMAT_R16G16B16A16_UNORM, VK_FORMAT_R16G16B16A16_SFLOAT) ||
        InRange(f, VK_FORMAT_R32G32_UINT, VK_FORMAT_R32G32_SFLOAT) ||
        InRange(f, VK_FORMAT_R64_UINT, VK_FORMAT_R64_SFLOAT) ||
        InRange(f, VK_FORMAT_ETC2_R8G8B8_UNORM_BLOCK, VK_FORMAT_ETC2_R8G8B8A1_SRGB_BLOCK) ||
        InRange(f, VK_FORMAT_EAC_R11_UNORM_BLOCK, VK_FORMAT_EAC_R11_SNORM_BLOCK)) {
        return 64;
    }
    if (InRange(f, VK_FORMAT_R32G32B32A32_UINT, VK_FORMAT_R32G32B32A32_SFLOAT) ||
        InRange(f, VK_FORMAT_R64G64_UINT, VK_FORMAT_R64G64_SFLOAT) ||
        InRange(f, VK_FORMAT_ETC2_R8G8B8A8_UNORM_BLOCK, VK_FORMAT_ETC2_R8G8B8A8_SRGB_BLOCK) ||
        InRange(f, VK_FORMAT_EAC_R11G11_UNORM_BLOCK, VK_FORMAT_ASTC_12x12_SRGB_BLOCK) ||
        InRange(f, VK_FORMAT_ASTC_4x4_SFLOAT_BLOCK, VK_FORMAT_ASTC_12x12_SFLOAT_BLOCK)) {
        return 128;
    }
    return 0;
}

// Maps a record's numeric class to the channel kind used by GetPixelInfo. sRGB counts as Unorm
// because its stored bits are plain normalised integers, and BC6H counts as Float. Classes not
// listed become Undefined.
TransferPixelChannelType KindOfUsage(uint32_t usage)
{
    switch (usage) {
        case Gpu::USAGE_UNORM:
        case Gpu::USAGE_SRGB:
            return TransferPixelChannelType::Unorm;
        case Gpu::USAGE_SNORM:
            return TransferPixelChannelType::Snorm;
        case Gpu::USAGE_UINT:
            return TransferPixelChannelType::Uint;
        case Gpu::USAGE_SINT:
            return TransferPixelChannelType::Sint;
        case Gpu::USAGE_FLOAT_SMALL:
        case Gpu::USAGE_FLOAT32:
        case Gpu::USAGE_FLOAT64:
        case Gpu::USAGE_BC6H:
            return TransferPixelChannelType::Float;
        default:
            return TransferPixelChannelType::Undefined;
    }
}

}  // namespace


namespace {

// One row of the source list for FakedFormatIndex: a format and the format used in its place. For
// instance 24, R8G8B8_SNORM, is replaced by 38, R8G8B8A8_SNORM, which adds a fourth channel of the
// same width.
struct FakedFormatPair {
    Format format;
    Format faked;
};

// Sorted by format.  R8G8B8 and B8G8R8 UNORM and SRGB are listed as their
// own faked format.
constexpr FakedFormatPair FAKED_FORMATS[] = {
    {23, 23}, {24, 38}, {25, 39}, {26, 40}, {27, 41}, {28, 42}, {29, 29},
    {30, 30}, {31, 45}, {32, 46}, {33, 47}, {34, 48}, {35, 49}, {36, 36},
    {84, 91}, {85, 92}, {86, 93}, {87, 94}, {88, 95}, {89, 96}, {90, 97},
    {104, 107}, {105, 108}, {106, 109},
    {116, 119}, {117, 120}, {118, 121},
    // ASTC 4x4 ... 12x12 UNORM_BLOCK to SFLOAT_BLOCK of the same block size.
    {157, 1000066000}, {159, 1000066001}, {161, 1000066002}, {163, 1000066003}, {165, 1000066004},
    {167, 1000066005}, {169, 1000066006}, {171, 1000066007}, {173, 1000066008}, {175, 1000066009},
    {177, 1000066010}, {179, 1000066011}, {181, 1000066012}, {183, 1000066013},
};
static_assert(sizeof(FAKED_FORMATS) / sizeof(FAKED_FORMATS[0]) == 41);

}  // namespace

namespace {

// Every faked format is a core one: a table indexed by the core formats
// answers in one load what a search of the pairs answered in six steps,
// for a question an image's creation asks about a dozen times.
constexpr Format FAKED_LAST = 183;
// FAKED_LAST sizes the lookup array and bounds the lookup. As the pairs are sorted, matching the
// last one means that no pair's format indexes past the end of the array.
static_assert(FAKED_FORMATS[sizeof(FAKED_FORMATS) / sizeof(FAKED_FORMATS[0]) - 1].format == FAKED_LAST);

// Lookup array built at compile time, indexed directly by format number from 0 to FAKED_LAST.
struct FakedFormatIndex {
    Format faked[FAKED_LAST + 1] = {};
    constexpr FakedFormatIndex()
    {
        // The identity has to be filled in first and the pairs written over it. Format 22 keeps
        // the value 22, while 24 is overwritten with 38.
        for (Format f = 0; f <= FAKED_LAST; ++f) {
            faked[f] = f;
        }
        for (const FakedFormatPair& pair : FAKED_FORMATS) {
            faked[pair.format] = pair.faked;
        }
    }
};
constexpr FakedFormatIndex FAKED_INDEX;

}  // namespace

// Formats above FAKED_LAST come back unchanged. That includes the ASTC SFLOAT formats, whose
// numbers start at 1000066000, so converting an already converted ASTC format changes nothing.
Format ResourcesConstraint::ConvertFormatToFakedFormat(Format format)
{
    return format <= FAKED_LAST ? FAKED_INDEX.faked[format] : format;
}

// Gives the view format of the replacement, so R16G16B16_UNORM (84) yields the view format of
// R16G16B16A16_UNORM (91). GetSparseImageBlockSize takes the clump size from here.
Gpu::ViewFormat ResourcesConstraint::ConvertFormatToViewFormat(Format format)
{
    return FormatQuery::GetViewFormat(ConvertFormatToFakedFormat(format));
}

// --- Format rows ---------------------------------------------------------

Gpu::ViewFormat FormatQuery::GetViewFormat(Format format)
{
    // A format without a row yields view format 0. GetPixelInfo treats that as nothing to
    // describe, and the feature getters answer with entry 0 of their table.
    const FormatTableInfo* row = FindFormatRow(format);
    return Gpu::ViewFormat{row != nullptr ? row->viewFormat : 0};
}

uint32_t FormatQuery::GetVibFormat(Format format)
{
    const FormatTableInfo* row = FindFormatRow(format);
    return row != nullptr ? row->vibFormat : 0;
}

bool FormatQuery::IsCompressed(Format format)
{
    const FormatTableInfo* row = FindFormatRow(format);
    return row != nullptr && row->compressed != 0;
}

bool FormatQuery::IsScaled(Format format)
{
    const FormatTableInfo* row = FindFormatRow(format);
    return row != nullptr && row->scaled != 0;
}

bool FormatQuery::IsBgraFormat(Format format)
{
    const FormatTableInfo* row = FindFormatRow(format);
    return row != nullptr && row->bgra != 0;
}

bool FormatQuery::IsTrisection(Format format)
{
    const FormatTableInfo* row = FindFormatRow(format);
    return row != nullptr && row->trisection != 0;
}

bool FormatQuery::IsAstcFormatWithSrgb(Format format)
{
    const FormatTableInfo* row = FindFormatRow(format);
    return row != nullptr && row->astcSrgb != 0;
}

// The index must be within componentBits; it is not checked. An unknown format answers 0, which
// GetChannelMask reads as an absent component.
uint32_t FormatQuery::GetComponentBits(Format format, unsigned index)
{
    const FormatTableInfo* row = FindFormatRow(format);
    return row != nullptr ? row->componentBits[index] : 0;
}

uint32_t FormatQuery::GetComponentMaxBits(Format format)
{
    // With equal widths component 0 speaks for them all. Otherwise the four components are
    // compared, absent ones counting as 0 bits, so widths 5, 6, 5 give 6.
    if (HasEqualBits(GetViewFormat(format))) {
        return GetComponentBits(format, 0);
    }
    uint32_t most = 0;
    for (unsigned i = 0; i < 4; ++i) {
        most = std::max(most, GetComponentBits(format, i));
    }
    return most;
}

// Bit i is set when component i has a width, so a two-channel format with widths 8, 8, 0, 0 gives
// 0x3. An unknown format gives 0.
uint8_t FormatQuery::GetChannelMask(Format format)
{
    uint8_t mask = 0;
    for (unsigned i = 0; i < 4; ++i) {
        if (GetComponentBits(format, i) != 0) {
            mask |= static_cast<uint8_t>(1u << i);
        }
    }
    return mask;
}

bool FormatQuery::FormatsCompatible(const Format& a, const Format& b)
{
    // Equality is settled before the rows are looked up, so a format without a row is still
    // compatible with itself, though with no other format.
    if (a == b) {
        return true;
    }
    const FormatTableInfo* rowA = FindFormatRow(a);
    const FormatTableInfo* rowB = FindFormatRow(b);
    // The classes are bit masks, and one shared bit is enough. Compatibility is therefore not
    // transitive: two formats can each match a third without matching each other.
    return rowA != nullptr && rowB != nullptr && (rowA->compatibilityClass & rowB->compatibilityClass) != 0;
}

// The order of the arguments matters: the first must be the compressed format and the second an
// uncompressed one. Both need a known block size, so two formats outside the lists in
// CompatibleBlockBits do not match merely because both give 0.
bool FormatQuery::CompressedCompatibleWithUncompressed(const Format& a, const Format& b)
{
    if (!IsCompressed(a) || IsCompressed(b)) {
        return false;
    }
    const uint32_t bitsA = CompatibleBlockBits(a);
    const uint32_t bitsB = CompatibleBlockBits(b);
    return bitsA != 0 && bitsB != 0 && bitsA == bitsB;
}

// Gives 0 when the format is not in the table. IsUsageCoveredByYuvPlanes also takes a 0 entry as
// the end of the planes. The plane number is not checked against the array.
Format FormatQuery::GetCompatibleFormatForYuv(Format format, unsigned char plane)
{
    const CompatibleFormatForYuvInfo* info = FindCompatibleFormatForYuv(format);
    return info != nullptr ? info->planeFormat[plane] : 0;
}

// --- View-format records -------------------------------------------------

uint32_t FormatQuery::GetComponents(Gpu::ViewFormat format)
{
    return Record(format).components;
}

uint32_t FormatQuery::GetBits(Gpu::ViewFormat format, unsigned char index)
{
    return Record(format).bits[index];
}

Dimensions FormatQuery::GetClumpDimensions(Gpu::ViewFormat format, unsigned char plane)
{
    return Record(format).clump[plane];
}

bool FormatQuery::HasEqualBits(Gpu::ViewFormat format)
{
    return Record(format).equalBits != 0;
}

uint32_t FormatQuery::GetUsage(Gpu::ViewFormat format)
{
    return Record(format).usage;
}

bool FormatQuery::IsUsageSupported(Gpu::ViewFormat format)
{
    return GetUsage(format) != Gpu::USAGE_UNSUPPORTED;
}

bool FormatQuery::IsUnorm(Gpu::ViewFormat format)
{
    return GetUsage(format) == Gpu::USAGE_UNORM;
}

bool FormatQuery::IsSnorm(Gpu::ViewFormat format)
{
    return GetUsage(format) == Gpu::USAGE_SNORM;
}

bool FormatQuery::IsUint(Gpu::ViewFormat format)
{
    return GetUsage(format) == Gpu::USAGE_UINT;
}

bool FormatQuery::IsSint(Gpu::ViewFormat format)
{
    return GetUsage(format) == Gpu::USAGE_SINT;
}

bool FormatQuery::IsInt(Gpu::ViewFormat format)
{
    return IsUint(format) || IsSint(format);
}

bool FormatQuery::IsFp16(Gpu::ViewFormat format)
{
    return GetUsage(format) == Gpu::USAGE_FLOAT_SMALL;
}

bool FormatQuery::IsFp32(Gpu::ViewFormat format)
{
    return GetUsage(format) == Gpu::USAGE_FLOAT32;
}

bool FormatQuery::IsSrgb(Gpu::ViewFormat format)
{
    return GetUsage(format) == Gpu::USAGE_SRGB;
}

// Depends on the usage codes from USAGE_FLOAT_SMALL to USAGE_BC6H being consecutive. A new code
// placed between them would be counted as floating point.
bool FormatQuery::IsFloatingPoint(Gpu::ViewFormat format)
{
    const uint32_t usage = GetUsage(format);
    return usage >= Gpu::USAGE_FLOAT_SMALL && usage <= Gpu::USAGE_BC6H;
}

const uint32_t (&FormatQuery::GetSwizzles(Gpu::ViewFormat format))[4]
{
    return Record(format).swizzle;
}

// Each swizzle code sets the bit of its own number, so codes 0, 1, 2, 3 give 0xF and a repeated
// code sets its bit once. Constant codes are not filtered out, and the masking with 31 keeps the
// shift within 32 bits.
uint32_t FormatQuery::GetColorWriteMask(Gpu::ViewFormat format)
{
    uint32_t mask = 0;
    for (uint32_t s : GetSwizzles(format)) {
        mask |= 1u << (s & 31);
    }
    return mask;
}

Gpu::BorderColor FormatQuery::GetBorderColorId(Gpu::ViewFormat format)
{
    return Gpu::BorderColor{Record(format).borderColor};
}

const uint32_t (&FormatQuery::GetLeftShiftBits(Gpu::ViewFormat format))[4]
{
    return Record(format).leftShift;
}

bool FormatQuery::IsVrlcSupported(Gpu::ViewFormat format)
{
    return Record(format).vrlc != 0;
}

Gpu::ColorWriteFormat FormatQuery::GetColorWriteFormat(Gpu::ViewFormat format)
{
    return Gpu::ColorWriteFormat{Record(format).colorWriteFormat};
}

Gpu::ColorWriteFormat FormatQuery::GetColorWriteFormat(Gpu::ViewFormat format, unsigned aspect)
{
    // A format without a colour-write code for plane 0 has no per-plane codes, so it uses its
    // ordinary code whatever the aspect. Only for the others do the plane aspects below matter,
    // and an aspect that is none of the three goes to the error log.
    if (aspect == ASPECT_COLOR || Gpu::GetPlaneColorWrite(format, 0) == Gpu::COLOR_WRITE_FORMAT_NONE) {
        return GetColorWriteFormat(format);
    }
    if (aspect == ASPECT_PLANE_0) {
        return Gpu::ColorWriteFormat{Gpu::GetPlaneColorWrite(format, 0)};
    }
    if (aspect == ASPECT_PLANE_1) {
        return Gpu::ColorWriteFormat{Gpu::GetPlaneColorWrite(format, 1)};
    }
    return LogFail(GetColorWriteFormat(format), LOG_LEVEL_ERROR, LOG_MODULE_CORE, "aspectFlag(%u) is wrong", aspect);
}

uint32_t FormatQuery::GetBorderColorLimit(Gpu::BorderColor color, unsigned index)
{
    return Gpu::GetBorderColorLimit(color, index);
}

uint32_t FormatQuery::GetComponentBitsForGles(Gpu::ViewFormat format, unsigned index)
{
    // For equal-width formats bits[0] holds the total of all components: 32 bits over 4 components
    // give 8 each. The zero test prevents a division by zero. Uneven formats need a table of their
    // own, since one total cannot tell the widths apart.
    if (HasEqualBits(format)) {
        const uint32_t components = GetComponents(format);
        return components == 0 ? 0 : GetBits(format, 0) / components;
    }
    return Gpu::GetIrregularFormatBits(format, index);
}

bool FormatQuery::IsSrgbaForGles(Gpu::ViewFormat format)
{
    // The numbers are view formats, not Vulkan format numbers, although InList takes the Format
    // type.
    return InList(format, {43, 150, 152});
}

bool FormatQuery::IsAstcForGles(Gpu::ViewFormat format)
{
    return Gpu::IsAstcViewFormat(format);
}

// --- Feature and colour-write tables -------------------------------------

uint32_t FormatQuery::GetLinearTilingFeatures(Gpu::ViewFormat format)
{
    // The view format is used directly as the index and must lie within the table. GetViewFormat's
    // 0 for an unknown format selects entry 0.
    return g_formatFeatureTable[format].linearTilingFeatures;
}

uint32_t FormatQuery::GetOptimalTilingFeatures(Gpu::ViewFormat format)
{
    return g_formatFeatureTable[format].optimalTilingFeatures;
}

uint32_t FormatQuery::GetBufferFeatures(Gpu::ViewFormat format)
{
    return g_formatFeatureTable[format].bufferFeatures;
}

// Takes a colour-write code, not a view format. GetBitsPerPixel shows the chain: format, view
// format, colour-write code, then this table.
GpuRtdInternalBufferFormat FormatQuery::GetInternalBufferFormat(Gpu::ColorWriteFormat format)
{
    return GpuRtdInternalBufferFormat{Gpu::COLOR_WRITE_CODE_FORMATS[format].internalBufferFormat};
}

GpuRtdFsOutputFormat FormatQuery::GetFsOutputFormat(Gpu::ColorWriteFormat format)
{
    return GpuRtdFsOutputFormat{Gpu::COLOR_WRITE_CODE_FORMATS[format].fsOutputFormat};
}

bool FormatQuery::ReadsAlphaFromTile(Gpu::ColorWriteFormat format)
{
    return Gpu::COLOR_WRITE_CODE_FORMATS[format].alphaFromTile;
}

// --- Fixed format lists --------------------------------------------------

bool FormatQuery::IsYuv(Format format)
{
    // Stricter than the chroma queries below: the row must also be one the hardware reads through
    // a view format of its own.
    return IsReadAsYuv(Gpu::FindYcbcrFormat(format));
}

// The single-plane 4:2:2 formats keep both chroma samples of a pair beside
// its two luma samples.
bool FormatQuery::IsPackedYuv(Format format)
{
    const Gpu::YcbcrFormatRow* row = Gpu::FindYcbcrFormat(format);
    return row != nullptr && row->arrangement == Gpu::YcbcrArrangement::PACKED_422;
}

bool FormatQuery::Is422Yuv(Format format)
{
    const Gpu::YcbcrFormatRow* row = Gpu::FindYcbcrFormat(format);
    return row != nullptr && row->chroma == Gpu::CHROMA_422;
}

bool FormatQuery::Is420Yuv(Format format)
{
    // The chroma field alone decides here. Unlike IsYuv and Is420spYuv, this does not look at how
    // the hardware reads the format.
    const Gpu::YcbcrFormatRow* row = Gpu::FindYcbcrFormat(format);
    return row != nullptr && row->chroma == Gpu::CHROMA_420;
}

bool FormatQuery::Is444Yuv(Format format)
{
    const Gpu::YcbcrFormatRow* row = Gpu::FindYcbcrFormat(format);
    return row != nullptr && row->chroma == Gpu::CHROMA_444;
}

bool FormatQuery::Is420spYuv(Format format)
{
    const Gpu::YcbcrFormatRow* row = Gpu::FindYcbcrFormat(format);
    // IsReadAsYuv comes first because it also rejects a null row, which the two tests after it
    // dereference.
    return IsReadAsYuv(row) && row->chroma == Gpu::CHROMA_420 && row->arrangement == Gpu::YcbcrArrangement::TWO_PLANES;
}

// Every subsampled format needs a conversion to be sampled, and so do the
// four-channel 10X6 and 12X4 formats; their one- and two-channel forms
// sample as plain colour.
bool FormatQuery::IsRequiringSamplerYCbCrConversion(Format format)
{
    const Gpu::YcbcrFormatRow* row = Gpu::FindYcbcrFormat(format);
    return row != nullptr &&
           (row->chroma != Gpu::CHROMA_NONE || row->arrangement == Gpu::YcbcrArrangement::FOUR_CHANNELS);
}

bool FormatQuery::IsUnorm8(Format format)
{
    return InList(format, {VK_FORMAT_R8_UNORM, VK_FORMAT_R8G8_UNORM, VK_FORMAT_R8G8B8_UNORM, VK_FORMAT_B8G8R8_UNORM,
                           VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_B8G8R8A8_UNORM});
}

bool FormatQuery::IsUint16(Format format)
{
    return InList(format,
                  {VK_FORMAT_R16_UINT, VK_FORMAT_R16G16_UINT, VK_FORMAT_R16G16B16_UINT, VK_FORMAT_R16G16B16A16_UINT});
}

bool FormatQuery::IsSint16(Format format)
{
    return InList(format,
                  {VK_FORMAT_R16_SINT, VK_FORMAT_R16G16_SINT, VK_FORMAT_R16G16B16_SINT, VK_FORMAT_R16G16B16A16_SINT});
}

bool FormatQuery::IsUint32Sint32(Format format)
{
    return InList(format, {VK_FORMAT_R32_UINT, VK_FORMAT_R32_SINT, VK_FORMAT_R32G32_UINT, VK_FORMAT_R32G32_SINT,
                           VK_FORMAT_R32G32B32_UINT, VK_FORMAT_R32G32B32_SINT, VK_FORMAT_R32G32B32A32_UINT,
                           VK_FORMAT_R32G32B32A32_SINT});
}

bool FormatQuery::AreAllChannels32Bits(Format format)
{
    // Vulkan numbers the 32-bit formats of one to four channels consecutively, in UINT, SINT and
    // SFLOAT forms, so one range covers them all.
    return InRange(format, VK_FORMAT_R32_UINT, VK_FORMAT_R32G32B32A32_SFLOAT);
}

bool FormatQuery::IsBc123(Format format)
{
    return InRange(format, VK_FORMAT_BC1_RGB_UNORM_BLOCK, VK_FORMAT_BC3_SRGB_BLOCK);
}

bool FormatQuery::IsEtc(Format format)
{
    // The EAC R11 and R11G11 formats are numbered just after this range and therefore do not count
    // as ETC here.
    return InRange(format, VK_FORMAT_ETC2_R8G8B8_UNORM_BLOCK, VK_FORMAT_ETC2_R8G8B8A8_SRGB_BLOCK);
}

bool FormatQuery::IsAstc(Format format)
{
    // Two ranges are needed because the SFLOAT formats came from an extension and are numbered far
    // from the UNORM and SRGB ones.
    return InRange(format, VK_FORMAT_ASTC_4x4_UNORM_BLOCK, VK_FORMAT_ASTC_12x12_SRGB_BLOCK) ||
           InRange(format, VK_FORMAT_ASTC_4x4_SFLOAT_BLOCK, VK_FORMAT_ASTC_12x12_SFLOAT_BLOCK);
}

bool FormatQuery::IsDepthStencilFormat(Format format)
{
    // The range includes S8_UINT, which lies between D32_SFLOAT and D16_UNORM_S8_UINT. That is why
    // IsDepthFormat has to exclude it separately.
    return InRange(format, VK_FORMAT_D16_UNORM, VK_FORMAT_D32_SFLOAT_S8_UINT);
}

bool FormatQuery::IsDepthFormat(Format format)
{
    return IsDepthStencilFormat(format) && format != VK_FORMAT_S8_UINT;
}

// Only VK_FORMAT_S8_UINT lacks depth; colour formats answer true as well.
bool FormatQuery::HasDepthComponent(Format format)
{
    return format != VK_FORMAT_S8_UINT;
}

bool FormatQuery::HasStencilComponent(Format format)
{
    return InList(format, {VK_FORMAT_S8_UINT, VK_FORMAT_D16_UNORM_S8_UINT, VK_FORMAT_D24_UNORM_S8_UINT,
                           VK_FORMAT_D32_SFLOAT_S8_UINT});
}

// The same single format gets a factor of 2 from GetDepthStencilFactor and 64 bits from
// GetBitsPerPixel.
bool FormatQuery::IsSeparateStencil(Format format)
{
    return format == VK_FORMAT_D32_SFLOAT_S8_UINT;
}

uint32_t FormatQuery::GetNumberOfPlanes(Format format)
{
    const Gpu::YcbcrFormatRow* row = Gpu::FindYcbcrFormat(format);
    // A format without a Y'CbCr row is taken to have a single plane, unknown formats included.
    return row != nullptr ? Gpu::YcbcrPlaneCount(*row) : 1;
}

Format FormatQuery::GetYuvFakeFormat(Format format)
{
    // A result of 0, VK_FORMAT_UNDEFINED, means that the format has no fake format.
    for (const YuvFakeFormat& f : YUV_FAKE_FORMATS) {
        if (f.format == format) {
            return f.fake;
        }
    }
    return 0;
}

uint32_t FormatQuery::GetDepthStencilFactor(Format format)
{
    // The range runs through D32_SFLOAT, S8_UINT and D16_UNORM_S8_UINT as well. Only
    // D32_SFLOAT_S8_UINT gives 2, and a format that is not depth or stencil gives 0.
    if (InRange(format, VK_FORMAT_D16_UNORM, VK_FORMAT_D24_UNORM_S8_UINT)) {
        return 1;
    }
    return format == VK_FORMAT_D32_SFLOAT_S8_UINT ? 2 : 0;
}

uint32_t FormatQuery::GetDepthWriteFormat(Format format)
{
    if (format == VK_FORMAT_D16_UNORM) {
        return 0;
    }
    return InList(format, {VK_FORMAT_X8_D24_UNORM_PACK32, VK_FORMAT_S8_UINT, VK_FORMAT_D24_UNORM_S8_UINT}) ? 3 : 5;
}

GpuFbdDepthInternalFormat FormatQuery::GetDepthInternalFormat(Format format)
{
    switch (format) {
        case VK_FORMAT_D16_UNORM:
            return GPU_FBD_DEPTH_INTERNAL_UNORM16;
        case VK_FORMAT_D32_SFLOAT:
            return GPU_FBD_DEPTH_INTERNAL_FLOAT32;
        case VK_FORMAT_D32_SFLOAT_S8_UINT:
            return GPU_FBD_DEPTH_INTERNAL_FLOAT32_S8;
        // Besides the 24-bit depth formats, this covers S8_UINT and D16_UNORM_S8_UINT. Colour
        // formats end up here too, so callers should check the format first, as GetBitsPerPixel
        // does.
        default:
            return GPU_FBD_DEPTH_INTERNAL_UNORM24;
    }
}

bool FormatQuery::IsDepthF32Format(GpuFbdDepthInternalFormat format)
{
    return format == GPU_FBD_DEPTH_INTERNAL_FLOAT32 || format == GPU_FBD_DEPTH_INTERNAL_FLOAT32_S8;
}

// Tests for the fixed-point 16-bit depth format, not a floating-point one.
bool FormatQuery::IsDepthF16Format(GpuFbdDepthInternalFormat format)
{
    return format == GPU_FBD_DEPTH_INTERNAL_UNORM16;
}

uint32_t FormatQuery::GetBitsPerPixel(Format format)
{
    // Depth and stencil must be handled first, since they do not go through the colour-write
    // codes. D16 and S8 also count as 32 bits, because these are tile-buffer sizes and not sizes
    // in memory.
    if (IsDepthStencilFormat(format)) {
        return GetDepthInternalFormat(format) == GPU_FBD_DEPTH_INTERNAL_FLOAT32_S8 ? 64 : 32;
    }
    return Kmd::TileBufferFormatBits(GetInternalBufferFormat(GetColorWriteFormat(GetViewFormat(format))));
}

// --- Block geometry ------------------------------------------------------

uint32_t FormatQuery::GetBitsPerClump(Format format, unsigned plane, bool roundToPowerOfTwo)
{
    return GetViewBitsPerClump(GetViewFormat(format), plane, roundToPowerOfTwo);
}

uint32_t FormatQuery::GetViewBitsPerClump(Gpu::ViewFormat view, unsigned plane, bool roundToPowerOfTwo)
{
    constexpr uint32_t SEPARATE_DEPTH_PLANE = 130;
    // The record is not consulted for this view, whose API format keeps stencil separately; 32 is
    // the width of its float depth.
    const uint32_t bits = view == SEPARATE_DEPTH_PLANE ? 32 : GetBits(view, static_cast<unsigned char>(plane));
    // Zero is excluded because it has no logarithm. Rounding takes 24 to 32, 48 to 64 and 96 to
    // 128, while powers of two pass unchanged.
    if (roundToPowerOfTwo && bits != 0 && !Utils::IsPow2(bits)) {
        return 1u << Utils::Pow2U32CeilLog2(bits);
    }
    return bits;
}

uint16_t FormatQuery::GetBlockDimensionsLog2(Format format, unsigned plane, uint32_t layout,
                                             const Dimensions* extent)
{
    // The result packs two logarithms: width in the low byte, height in the high byte, both
    // counted in clumps. GetBlockDimensions, GetBlockDimensionsInTexels and GetbitsPerBlock all
    // unpack it this way.
    return GetViewBlockDimensionsLog2(GetViewFormat(format), plane, layout, extent);
}

uint16_t FormatQuery::GetViewBlockDimensionsLog2(Gpu::ViewFormat view, unsigned plane, uint32_t layout,
                                                 const Dimensions* extent)
{
    constexpr uint32_t LAYOUT_TILED_64 = 2;
    constexpr uint32_t LAYOUT_BLOCK_16 = 1;
    constexpr uint32_t MIN_TILED_CLUMPS = 64;
    // Block in clumps (log2 width, log2 height) of layouts 0 to 4.
    constexpr uint8_t LAYOUT_BLOCKS[5][2] = {{0, 0}, {4, 4}, {6, 6}, {5, 2}, {4, 3}};

    // A null extent skips the size check, so the caller then gets the full 64 by 64 block.
    if (layout == LAYOUT_TILED_64 && extent != nullptr) {
        const Dimensions clump = GetClumpDimensions(view, static_cast<unsigned char>(plane));
        // Falling short in one direction is enough. An image 200 texels square with 4 by 4 clumps
        // has 50 clumps per side and moves to the smaller layout; with 1 by 1 clumps it has 200
        // and keeps the large one.
        if (DivideRoundingUp(extent->width, clump.width) < MIN_TILED_CLUMPS ||
            DivideRoundingUp(extent->height, clump.height) < MIN_TILED_CLUMPS) {
            layout = LAYOUT_BLOCK_16;
        }
    }
    uint32_t log2Width = 0;
    uint32_t log2Height = 0;
    // Must follow the demotion above, so that a small 8-bit image moved to this layout gets the
    // wide block too. With 32 by 16 clumps of 8 bits the block holds 512 bytes, as much as 16 by
    // 16 clumps of 16 bits.
    if (layout == LAYOUT_BLOCK_16 && GetViewBitsPerClump(view, plane, false) == 8) {
        log2Width = 5;
        log2Height = 4;
    } else if (layout < 5) {
        log2Width = LAYOUT_BLOCKS[layout][0];
        log2Height = LAYOUT_BLOCKS[layout][1];
    }
    // Other layouts have no block shape: a single clump.
    return static_cast<uint16_t>(log2Width | (log2Height << 8));
}

Dimensions FormatQuery::GetBlockDimensions(Format format, unsigned plane, uint32_t layout, const Dimensions* extent)
{
    const uint16_t log2 = GetBlockDimensionsLog2(format, plane, layout, extent);
    // A packed value of 0x0405 unpacks to 32 by 16.
    return {1u << (log2 & 0xFF), 1u << (log2 >> 8), 1};
}

Dimensions FormatQuery::GetBlockDimensionsInTexels(Format format, unsigned plane, uint32_t layout,
                                                   const Dimensions* extent)
{
    const uint16_t log2 = GetBlockDimensionsLog2(format, plane, layout, extent);
    const Dimensions clump = GetClumpDimensions(GetViewFormat(format), static_cast<unsigned char>(plane));
    // The block is counted in clumps, so each side is scaled by the clump size: 4 by 4 clumps in a
    // 16 by 16 block cover 64 by 64 texels.
    return {clump.width << (log2 & 0xFF), clump.height << (log2 >> 8), clump.depth};
}

uint32_t FormatQuery::GetbitsPerBlock(Format format, unsigned plane, uint32_t layout, bool roundToPowerOfTwo,
                                      const Dimensions* extent)
{
    const uint16_t log2 = GetBlockDimensionsLog2(format, plane, layout, extent);
    // Adding the two logarithms multiplies the sides, so 32 bits per clump in a 16 by 16 block
    // give 32 << 8, or 8192 bits.
    return GetBitsPerClump(format, plane, roundToPowerOfTwo) << ((log2 & 0xFF) + (log2 >> 8));
}

Dimensions FormatQuery::GetSparseImageBlockSize(Format format, SampleCountFlagBits samples)
{
    // Each shape in this function holds 64 KiB: 256 by 256 at 8 bits, 128 by 128 at 32 bits, 64 by
    // 64 at 128 bits. The starting value serves 8-bit formats and widths not listed in the switch.
    Dimensions size{256, 256, 1};
    switch (GetBits(GetViewFormat(format), 0)) {
        case 16:
            size = {256, 128, 1};
            break;
        case 32:
            size = {128, 128, 1};
            break;
        case 64:
            size = {128, 64, 1};
            break;
        case 128:
            size = {64, 64, 1};
            break;
        default:
            break;
    }
    // The block stays 64 KiB while each texel stores more samples: 32-bit texels with 4 samples
    // give 64 by 64, times 4 samples, times 4 bytes.
    if (samples == 2) {
        size.width /= 2;
    } else if (samples == 4) {
        size.width /= 2;
        size.height /= 2;
    }
    // Until here the size of a compressed format is in clumps. A 128-bit format with 4 by 4 clumps
    // goes from 64 by 64 clumps to 256 by 256 texels.
    if (IsCompressed(format)) {
        const Dimensions clump = GetClumpDimensions(ResourcesConstraint::ConvertFormatToViewFormat(format), 0);
        size.width *= clump.width;
        size.height *= clump.height;
    }
    return size;
}

// --- Image format compatibility ------------------------------------------

bool FormatQuery::FeaturesSupportSampledAndTransferUsage(uint64_t features, uint32_t usage)
{
    // Sampled usage also demands both transfer features, even when the usage itself contains no
    // transfer bit.
    constexpr uint64_t SAMPLED_NEEDS = FEATURE_SAMPLED_IMAGE | FEATURE_TRANSFER_SRC | FEATURE_TRANSFER_DST;
    if ((usage & USAGE_SAMPLED) != 0 && (features & SAMPLED_NEEDS) != SAMPLED_NEEDS) {
        return false;
    }
    if ((usage & USAGE_TRANSFER_SRC) != 0 && (features & FEATURE_TRANSFER_SRC) == 0) {
        return false;
    }
    return (usage & USAGE_TRANSFER_DST) == 0 || (features & FEATURE_TRANSFER_DST) != 0;
}

// Each usage bit is tested against the feature it needs, and the first one lacking ends the test.
// A bit without a test here, such as 0x100, does not make the answer false.
bool FormatQuery::FeaturesSupportUsage(uint64_t features, uint32_t usage)
{
    constexpr uint64_t ANY_ATTACHMENT = FEATURE_COLOR_ATTACHMENT | FEATURE_DEPTH_STENCIL_ATTACHMENT;
    if (!FeaturesSupportSampledAndTransferUsage(features, usage)) {
        return false;
    }
    // Either storage feature is enough.
    if ((usage & USAGE_STORAGE) != 0 && (features & (FEATURE_STORAGE_IMAGE | FEATURE_STORAGE_IMAGE_ATOMIC)) == 0) {
        return false;
    }
    if ((usage & USAGE_COLOR_ATTACHMENT) != 0 && (features & FEATURE_COLOR_ATTACHMENT) == 0) {
        return false;
    }
    if ((usage & USAGE_DEPTH_STENCIL_ATTACHMENT) != 0 && (features & FEATURE_DEPTH_STENCIL_ATTACHMENT) == 0) {
        return false;
    }
    // Transient and input attachments may be backed by colour or by depth, so one of the two
    // attachment features is enough.
    if ((usage & (USAGE_TRANSIENT_ATTACHMENT | USAGE_INPUT_ATTACHMENT)) != 0 && (features & ANY_ATTACHMENT) == 0) {
        return false;
    }
    return true;
}

// Works bit by bit: each usage bit needs some compatible format that supports it, and different
// bits may be served by different formats. The result is true only when the served bits add up to
// the whole usage, so a usage of 0 gives false.
bool FormatQuery::IsUsageCoveredByCompatibleFormats(const FormatCompatiableInfo& info, bool blockTexelCompatible,
                                                    const Format* formats, unsigned count)
{
    // A list of view formats from the caller limits the candidates to that list. Without one, the
    // core formats and then the extended table are searched.
    const bool listed = count != 0 && formats != nullptr;
    uint32_t covered = 0;
    for (uint32_t bit = USAGE_TRANSFER_SRC; bit <= USAGE_LAST_COVERED; bit <<= 1) {
        if ((info.usage & bit) == 0) {
            continue;
        }
        // Tests the candidate for the current bit alone. The image's own format is compatible with
        // itself, so it can serve too when it is among the candidates.
        auto serves = [&](Format candidate) {
            const bool compatible =
                FormatsCompatible(info.format, candidate) ||
                (blockTexelCompatible && CompressedCompatibleWithUncompressed(info.format, candidate));
            return compatible && FeaturesSupportUsage(FeaturesForTiling(candidate, info.tiling), bit);
        };
        bool served = false;
        if (listed) {
            served = std::any_of(formats, formats + count, serves);
        } else {
            // Starts at 1 because 0 is VK_FORMAT_UNDEFINED. The extended table is searched only
            // when no core format has served the bit.
            for (Format f = 1; f <= LAST_CORE_FORMAT && !served; ++f) {
                served = serves(f);
            }
            served = served || g_vkExtendedFormatTable.AnyKey(serves);
        }
        if (served) {
            covered |= bit;
            // Ends the search once the last requested bit is covered. After one unserved bit this
            // equality can no longer hold, and the loop runs out to false.
            if (covered == info.usage) {
                return true;
            }
        }
    }
    return false;
}

bool FormatQuery::IsUsageCoveredByYuvPlanes(const FormatCompatiableInfo& info)
{
    // Only disjoint images of formats in the plane table qualify.
    if ((info.flags & CREATE_DISJOINT) == 0 || FindCompatibleFormatForYuv(info.format) == nullptr) {
        return false;
    }
    for (unsigned char plane = 0; plane < 3; ++plane) {
        const Format planeFormat = GetCompatibleFormatForYuv(info.format, plane);
        // Two-plane formats have no third plane format, so 0 ends the loop early with the planes
        // before it already accepted.
        if (planeFormat == 0) {
            break;
        }
        // Unlike the search over compatible formats, each plane's format must support the entire
        // usage by itself; planes cannot share the bits between them.
        if (!FeaturesSupportUsage(FeaturesForTiling(planeFormat, info.tiling), info.usage)) {
            return false;
        }
    }
    return true;
}

bool FormatQuery::IsImageFormatCompatible(const FormatCompatiableInfo& info, const Format* formats, unsigned count)
{
    // This case is decided before the flag and feature checks, so none of them applies to such an
    // image. The position of the test therefore affects the answer.
    if (Is420spYuv(info.format) && (info.usage & USAGE_COLOR_ATTACHMENT) != 0) {
        return true;
    }
    // Viewing blocks as texels needs a compressed image whose views may change format, so the flag
    // is refused without both.
    if ((info.flags & CREATE_BLOCK_TEXEL_VIEW_COMPATIBLE) != 0 &&
        (!IsCompressed(info.format) || (info.flags & CREATE_MUTABLE_FORMAT) == 0)) {
        return false;
    }
    if ((info.flags & CREATE_SPARSE_BINDING) != 0 && IsYuv(info.format)) {
        return false;
    }
    // Extended usage lets views, rather than the image format, supply the support, and that takes
    // a mutable format. One of the two routes is enough. Without both flags the image format
    // itself must support the whole usage, as tested last.
    if ((info.flags & CREATE_EXTENDED_USAGE) != 0 && (info.flags & CREATE_MUTABLE_FORMAT) != 0) {
        const bool blockTexel = (info.flags & CREATE_BLOCK_TEXEL_VIEW_COMPATIBLE) != 0;
        return IsUsageCoveredByCompatibleFormats(info, blockTexel, formats, count) ||
               IsUsageCoveredByYuvPlanes(info);
    }
    return FeaturesSupportUsage(FeaturesForTiling(info.format, info.tiling), info.usage);
}

// --- Pixel description ---------------------------------------------------

SurfaceFormatPixelInfo FormatQuery::GetPixelInfo(Format format, const uint32_t (&swizzle)[4])
{
    return GetPixelInfo(format, GetViewFormat(format), swizzle);
}

namespace {

// Depth/stencil view formats whose components are not all of the numeric
// class's kind: per component its kind and width (0: the API format's).
struct DepthStencilComponents {
    // View format this row describes; it is the search key.
    uint32_t view;
    struct {
        TransferPixelChannelType kind;
        // Width in bits; 0 leaves the width taken from the API format's row in place.
        uint8_t width;
    } components[3];
};

// Components are listed from bit 0 upwards, because GetPixelInfo adds up the widths to find each
// offset. View 129 puts depth at offset 0 and stencil at 24, whereas view 259 puts stencil at 0
// and depth at 8.
constexpr DepthStencilComponents DEPTH_STENCIL_COMPONENTS[] = {
    {128, {{TransferPixelChannelType::Unorm, 0}, {TransferPixelChannelType::Uint, 0}}},
    {129, {{TransferPixelChannelType::Unorm, 24}, {TransferPixelChannelType::Uint, 8}}},
    {130, {{TransferPixelChannelType::Float, 0}, {TransferPixelChannelType::Uint, 0}}},
    // Buffer-side packed D24S8 word: stencil in bits 0-7, depth above.
    {259, {{TransferPixelChannelType::Uint, 8}, {TransferPixelChannelType::Unorm, 24}}},
    // Buffer-side D32S8 record: float depth, stencil, 24 filler bits.
    {260, {{TransferPixelChannelType::Float, 32}, {TransferPixelChannelType::Uint, 8},
           {TransferPixelChannelType::Unorm, 24}}},
};

const DepthStencilComponents* FindDepthStencilComponents(Gpu::ViewFormat view)
{
    for (const DepthStencilComponents& row : DEPTH_STENCIL_COMPONENTS) {
        if (row.view == view) {
            return &row;
        }
    }
    return nullptr;
}

}  // namespace

// Works in three steps: choose how the pixel splits into elements, place each stored component by
// bit offset and width, then follow the swizzle to fill the four output channels. The view may be
// a buffer-side layout that differs from the format's own, while uneven components still take
// their default widths from the format.
SurfaceFormatPixelInfo FormatQuery::GetPixelInfo(Format format, Gpu::ViewFormat view, const uint32_t (&swizzle)[4])
{
    constexpr uint32_t SHARED_EXPONENT = 123;
    // Swizzle codes of this format count its components from the top.
    constexpr uint32_t REVERSED_COMPONENTS = 259;
    SurfaceFormatPixelInfo info{};
    const uint32_t components = GetComponents(view);
    // The zeroed result is returned as it is. Leaving here also keeps the divisions by the
    // component count below away from zero.
    if (view == 0 || components == 0) {
        return info;
    }
    const bool equal = HasEqualBits(view);
    // For these formats the element count, element size, and each channel's element and shift stay
    // 0, but the channels still receive their widths and kinds.
    const bool noElements = IsCompressed(format) || view == SHARED_EXPONENT;
    const uint32_t totalBits = GetBits(view, 0);
    if (!noElements) {
        if (equal) {
            const uint32_t log2 = Utils::Pow2U32FloorLog2(totalBits / components);
            // Components of 8 bits or more become elements of their own: four 8-bit ones give
            // count 4 and log2 3. Narrower ones share a single element, so four 4-bit components
            // give count 1 and log2 4. Three components are split up whatever their width.
            if (log2 > 2 || components == 3) {
                info.elementCount = static_cast<uint8_t>(components);
                info.elementLog2Bits = static_cast<uint8_t>(log2);
            } else {
                info.elementCount = 1;
                info.elementLog2Bits = static_cast<uint8_t>(Utils::Pow2U32FloorLog2(totalBits));
            }
        } else {
            // Uneven formats are read as whole words: 16 bits with widths 5, 6, 5 make one 16-bit
            // element, and a 64-bit pixel makes two 32-bit ones. The helper is used instead of
            // totalBits because it has its own answer for the separate depth view.
            const uint32_t bits = GetViewBitsPerClump(view, 0, false);
            if (bits < 32) {
                info.elementCount = 1;
                info.elementLog2Bits = static_cast<uint8_t>(Utils::Pow2U32FloorLog2(bits));
            } else {
                info.elementCount = static_cast<uint8_t>(bits / 32);
                info.elementLog2Bits = 5;
            }
        }
    }

    struct Component {
        // Bits from the start of the pixel, not from the start of an element.
        uint32_t offset;
        uint32_t width;
        TransferPixelChannelType kind;
    };
    Component comps[4] = {};
    const TransferPixelChannelType usageKind = KindOfUsage(GetUsage(view));
    // Equal-width formats skip the search, since their components share one kind.
    const DepthStencilComponents* special = equal ? nullptr : FindDepthStencilComponents(view);
    uint32_t offset = 0;
    for (uint32_t i = 0; i < components && i < 4; ++i) {
        Component& c = comps[i];
        if (equal) {
            // Equal components need no running offset: component 2 of a 32-bit format with four
            // components starts at bit 16.
            c.width = totalBits / components;
            c.offset = i * c.width;
            c.kind = usageKind;
            continue;
        }
        c.width = GetComponentBits(format, i);
        c.kind = usageKind;
        // The special rows describe three components, so a fourth one keeps the defaults set just
        // above.
        if (special != nullptr && i < 3) {
            c.kind = special->components[i].kind;
            if (special->components[i].width != 0) {
                c.width = special->components[i].width;
            }
        }
        // The offset is taken before the width is added, and after a special row may have replaced
        // that width. Widths 5, 6, 5 give offsets 0, 5, 11.
        c.offset = offset;
        offset += c.width;
    }

    // Masks the position within an element: a log2 of 5 gives 31.
    const uint32_t elementMask = (1u << info.elementLog2Bits) - 1;
    for (uint32_t k = 0; k < 4; ++k) {
        PixelInfoSlot& slot = info.channels[k];
        const uint32_t s = swizzle[k];
        // The two constants are tested before the range check so that their codes are not taken
        // for component numbers. Such channels get only a type; their other fields stay 0.
        if (s == Gpu::SWIZZLE_ZERO) {
            slot.type = TransferPixelChannelType::Zero;
        } else if (s == Gpu::SWIZZLE_ONE) {
            slot.type = TransferPixelChannelType::One;
        } else if (s >= components) {
            // The swizzle names a component the view does not have, such as code 2 with two
            // components.
            slot.type = TransferPixelChannelType::Undefined;
        } else {
            // For the reversed view with two components, code 0 selects comps[1], the depth above
            // the stencil, and code 1 selects the stencil. The range check before this keeps the
            // subtraction from going below zero.
            const Component& c = comps[view == REVERSED_COMPONENTS ? components - s - 1 : s];
            if (!noElements) {
                // Splits the bit offset into an element number and a shift within it. Offset 32
                // with 16-bit elements is element 2, shift 0; offset 20 in a 32-bit element is
                // element 0, shift 20.
                slot.element = static_cast<uint8_t>(c.offset >> info.elementLog2Bits);
                slot.shift = static_cast<uint8_t>(c.offset & elementMask);
            }
            slot.bits = static_cast<uint8_t>(c.width);
            slot.type = c.kind;
        }
    }
    return info;
}

}  // namespace Core
