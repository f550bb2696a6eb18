// The rows of the format tables, laid out at compile time from the lists
// below (each list names the formats a column value applies to).
#include "umd/vulkan/resource/format_tables.h"

#include <cmath>

#include "umd/desc/gpu_format_layout.h"
#include "umd/desc/gpu_view_format.h"
#include "umd/desc/gpu_ycbcr_format.h"

namespace Core {

// Called only where a table does not add up; not being constexpr, it stops
// the build there.
void FormatTableMismatch();

namespace {

// Inclusive format-number runs; step 2 for odd or even runs.
struct Run {
    uint32_t first;
    uint32_t last;
    // The step counts from first, not from zero, so it must never be 0, which would divide by zero
    // in InRuns.
    uint32_t step = 1;
};

// Linear scan that is meant to run while the tables are built. With a step, only every step-th
// number from first belongs: {158, 184, 2} holds 158, 160 and so on up to 184, but not 159.
template <size_t N>
constexpr bool InRuns(const Run (&runs)[N], uint32_t format)
{
    for (const Run& r : runs) {
        // The bounds are tested first because the subtraction is unsigned: a format below first
        // would wrap to a huge number and could pass the remainder test.
        if (format >= r.first && format <= r.last && (format - r.first) % r.step == 0) {
            return true;
        }
    }
    return false;
}

// Vertex-input codes: {first format, last format, code of the first}.
struct VibRun {
    uint32_t first;
    uint32_t last;
    // Codes rise by one with each format of the run, so {16, 21, 7} gives format 18 the code 7 +
    // (18 - 16) = 9.
    uint32_t code;
};
// Several runs share codes on purpose: 37, 44 and 51 all start at 19, and 58 and 64 both start at
// 26. The single-format runs at 62, 63, 68 and 69 exist because their codes descend, 91 then 90,
// which one run cannot express. A format in no run keeps vertex code 0.
constexpr VibRun VIB_RUNS[] = {
    {9, 14, 1},    {16, 21, 7},   {23, 28, 13},  {37, 42, 19},  {44, 49, 19},  {51, 56, 19},
    {58, 61, 26},  {62, 62, 91},  {63, 63, 90},  {64, 67, 26},  {68, 68, 91},  {69, 69, 90},
    {70, 97, 30},  {98, 100, 62}, {101, 103, 70}, {104, 106, 78}, {107, 109, 86}, {122, 122, 92},
};

// These lists hold API format numbers, not view-format numbers, and CoreRow tests them against the
// core formats only. Extended rows set the same flags themselves in BuildExtendedRows.
constexpr Run COMPRESSED[] = {{131, 184}};
constexpr Run TRISECTION[] = {{23, 36}, {84, 90}, {104, 106}, {116, 118}};
constexpr Run ASTC_SRGB[] = {{158, 184, 2}};
constexpr Run BGRA[] = {{44, 50}, {58, 63}};
// Each pair is the unsigned and the signed scaled variant of one layout, seven numbers apart
// between the neighbouring 8-bit and 16-bit layouts.
constexpr Run SCALED[] = {{11, 12}, {18, 19}, {25, 26}, {32, 33}, {39, 40}, {46, 47}, {53, 54},
                          {60, 61}, {66, 67}, {72, 73}, {79, 80}, {86, 87}, {93, 94}};

// Compatibility classes by texel size and block class.
struct ClassRun {
    uint32_t first;
    uint32_t last;
    uint32_t mask;
};
// Each class is a single bit, so formats of one texel size share it however many channels they
// have: R32 (98 to 100) and R8G8B8A8 (37 to 43) both get 0x10. The depth/stencil formats 124 to
// 130 and the BC formats 131 to 146 are in no run and keep class 0.
constexpr ClassRun CLASS_RUNS[] = {
    {1, 1, 0x2},      {9, 15, 0x2},     {2, 8, 0x4},        {16, 22, 0x4},      {70, 76, 0x4},
    {23, 36, 0x8},    {37, 69, 0x10},   {77, 83, 0x10},     {98, 100, 0x10},    {122, 123, 0x10},
    {84, 90, 0x20},   {91, 97, 0x40},   {101, 103, 0x40},   {110, 112, 0x40},   {104, 106, 0x80},
    {107, 109, 0x100}, {113, 115, 0x100}, {116, 118, 0x200}, {119, 121, 0x400}, {147, 148, 0x800},
    {149, 150, 0x1000}, {151, 152, 0x2000}, {153, 154, 0x4000}, {155, 156, 0x8000},
};
constexpr uint32_t FIRST_ASTC = 157;
constexpr uint32_t ASTC_CLASS_BASE = 0x10000;  // 4x4; one bit higher per block size

// Fourteen block sizes, index 0 to 13, take bits 16 to 29, the last being 0x10000 << 13 =
// 0x20000000. The next two bits belong to the packed 4:2:2 classes, so a fifteenth block size
// would collide with them.
constexpr uint32_t AstcClass(uint32_t blockIndex)
{
    return ASTC_CLASS_BASE << blockIndex;
}

// The BC1 formats report an alpha component of one bit, the two RGB ones
// too, although their view formats have three components.
constexpr Run BC1[] = {{131, 134}};
constexpr uint32_t BC1_ALPHA_BITS = 1;

// Builds one row from the run lists and the two layout lookups. Whatever no list mentions stays
// zero from the initialiser, and format 0 returns early as an all-zero row.
constexpr FormatTableInfo CoreRow(uint32_t format)
{
    FormatTableInfo row{};
    if (format == 0) {
        return row;
    }
    // The packed A8B8G8R8 formats use the view formats of their R8G8B8A8
    // twins.
    row.viewFormat = Gpu::CoreViewFormat(format);
    // There is no break, so the runs have to stay disjoint: where two overlapped, the later one
    // would win without any build error.
    for (const VibRun& v : VIB_RUNS) {
        if (format >= v.first && format <= v.last) {
            row.vibFormat = v.code + (format - v.first);
        }
    }
    row.compressed = InRuns(COMPRESSED, format);
    row.trisection = InRuns(TRISECTION, format);
    row.astcSrgb = InRuns(ASTC_SRGB, format);
    row.bgra = InRuns(BGRA, format);
    row.scaled = InRuns(SCALED, format);

    // The uncompressed formats' widths follow their texel layout, the
    // compressed ones' their view format's components.
    const Gpu::FormatLayout layout = Gpu::GetCoreFormatLayout(format);
    const Gpu::ViewFormatLayout& view = Gpu::GetViewFormatLayout(row.viewFormat);
    for (uint32_t i = 0; i < 4; ++i) {
        row.componentBits[i] = row.compressed ? view.componentBits[i] : layout.bits[i];
    }
    // Has to follow the loop above, which fills all four widths from the view format and would
    // overwrite the alpha bit.
    if (InRuns(BC1, format)) {
        row.componentBits[3] = BC1_ALPHA_BITS;
    }

    for (const ClassRun& c : CLASS_RUNS) {
        if (format >= c.first && format <= c.last) {
            row.compatibilityClass = c.mask;
        }
    }
    // UNORM and sRGB formats alternate, so halving the distance pairs them: 157 and 158 both give
    // index 0, 183 and 184 both give 13.
    if (format >= FIRST_ASTC) {
        row.compatibilityClass = AstcClass((format - FIRST_ASTC) / 2);
    }
    return row;
}

// The array index is the format number itself, which is what lets FindFormatRow reach a core row
// without a search.
constexpr std::array<FormatTableInfo, CORE_FORMAT_COUNT> BuildCoreTable()
{
    std::array<FormatTableInfo, CORE_FORMAT_COUNT> table{};
    for (uint32_t f = 0; f < CORE_FORMAT_COUNT; ++f) {
        table[f] = CoreRow(f);
    }
    return table;
}

// Extension and private formats.
constexpr Format PVRTC_FIRST = 1000054000;
constexpr Format ASTC_HDR_FIRST = 1000066000;
constexpr Format A4R4G4B4 = 1000340000;
constexpr Format A4B4G4R4 = 1000340001;
constexpr Format PRIVATE_VERTEX_FIRST = 0x70000000;
// The block formats follow directly on the 24 vertex formats (0x18 = 24), so adding a vertex
// format would run into this range.
constexpr Format PRIVATE_BLOCK_FIRST = 0x70000018;
constexpr Format PRIVATE_BLOCK_SRGB_FIRST = 0x7000002C;

// Private vertex formats: {vertex code, component count, component width
// or 0 for 10-10-10-2, trisection, scaled}.
struct PrivateVertex {
    uint8_t vib;
    uint8_t count;
    uint8_t width;
    uint8_t trisection;
    uint8_t scaled;
};
// The position in this array is the format number minus PRIVATE_VERTEX_FIRST, so reordering or
// inserting entries changes which format each one describes.
constexpr PrivateVertex PRIVATE_VERTEX[24] = {
    {58, 1, 32, 0, 0}, {59, 1, 32, 0, 0}, {60, 1, 32, 0, 1}, {61, 1, 32, 0, 1}, {65, 1, 32, 0, 0},
    {66, 2, 32, 0, 0}, {67, 2, 32, 0, 0}, {68, 2, 32, 0, 1}, {69, 2, 32, 0, 1}, {73, 2, 32, 0, 0},
    {74, 3, 32, 1, 0}, {75, 3, 32, 1, 0}, {76, 3, 32, 1, 1}, {77, 3, 32, 1, 1}, {81, 3, 32, 1, 0},
    {82, 4, 32, 0, 0}, {83, 4, 32, 0, 0}, {84, 4, 32, 0, 1}, {85, 4, 32, 0, 1}, {89, 4, 32, 0, 0},
    {27, 4, 0, 0, 0},  {29, 4, 0, 0, 1},  {26, 4, 0, 0, 0},  {28, 4, 0, 0, 1},
};

// View-compatibility classes by texel size, as the core rows have them.
struct SizeClass {
    uint32_t bits;
    uint32_t mask;
};
// The masks must equal those in CLASS_RUNS for the same texel size; otherwise a channel or
// three-plane format would no longer share a class with the core formats of its size.
constexpr SizeClass SIZE_CLASSES[] = {{8, 0x2}, {16, 0x4}, {32, 0x10}, {64, 0x40}};
// The 8- and 10-bit packed 4:2:2 pairs have a class each.
constexpr uint32_t PACKED_422_CLASS_8 = 0x40000000;
constexpr uint32_t PACKED_422_CLASS_10 = 0x80000000;

// A size without an entry, such as 24 bits, gives 0, meaning no class at all.
constexpr uint32_t SizeClassOf(uint32_t bits)
{
    for (const SizeClass& c : SIZE_CLASSES) {
        if (c.bits == bits) {
            return c.mask;
        }
    }
    return 0;
}

// The rows of the formats the hardware reads through a view format; the
// others (12- and 16-bit) are all zero, so they report no features.  Y'CbCr
// rows count three components at their significant bits, the channel rows
// their components at their containers.  A three-plane format shares the
// class of its planes' format, a two-plane one is compatible only with
// itself.
constexpr FormatTableInfo YcbcrRow(const Gpu::YcbcrFormatRow& ycbcr)
{
    FormatTableInfo row{};
    // The zero row leaves view format 0, which no entry of FEATURE_RUNS covers, so its features
    // are zero too.
    if (ycbcr.hardware != Gpu::YcbcrHardware::VIEW_FORMAT) {
        return row;
    }
    row.viewFormat = ycbcr.viewFormat;
    const bool channels = ycbcr.chroma == Gpu::CHROMA_NONE;
    row.yuv = channels ? 0 : 1;
    // For channel rows the count is element size over container size: a 32-bit element of 16-bit
    // containers has two components, and each reports 16 bits even if fewer are significant.
    const uint32_t components = channels ? Gpu::YcbcrPlaneElementBits(ycbcr, 0) / Gpu::YcbcrContainerBits(ycbcr) : 3;
    for (uint32_t c = 0; c < components; ++c) {
        row.componentBits[c] = channels ? Gpu::YcbcrContainerBits(ycbcr) : ycbcr.bits;
    }
    switch (ycbcr.arrangement) {
    case Gpu::YcbcrArrangement::PACKED_422:
        row.compatibilityClass = ycbcr.bits == 8 ? PACKED_422_CLASS_8 : PACKED_422_CLASS_10;
        break;
    case Gpu::YcbcrArrangement::TWO_PLANES:
        break;
    default:
        // Reached by the channel rows and the three-plane formats. Both are classed by the element
        // size of plane 0.
        row.compatibilityClass = SizeClassOf(Gpu::YcbcrPlaneElementBits(ycbcr, 0));
        break;
    }
    return row;
}

// The array size is fixed in advance, so every group added or dropped here needs
// EXTENDED_FORMAT_COUNT changed with it. Besides the Y'CbCr run the groups hold 8 + 14 + 2 + 24 +
// 30 = 78 rows.
constexpr std::array<std::pair<Format, FormatTableInfo>, EXTENDED_FORMAT_COUNT> BuildExtendedRows()
{
    std::array<std::pair<Format, FormatTableInfo>, EXTENDED_FORMAT_COUNT> rows{};
    size_t n = 0;
    // The two-plane 4:4:4 run has no row: the hardware reads none of it.
    for (uint32_t i = 0; i < Gpu::YCBCR_FIRST_RUN_COUNT; ++i) {
        rows[n++] = {Gpu::YCBCR_FORMATS[i].format, YcbcrRow(Gpu::YCBCR_FORMATS[i])};
    }
    for (uint32_t i = 0; i < 8; ++i) {
        // These eight formats are present but all zero, so a lookup finds a row that has no view
        // format, no vertex code and no class.
        rows[n++] = {PVRTC_FIRST + i, FormatTableInfo{}};
    }
    for (uint32_t i = 0; i < 14; ++i) {
        FormatTableInfo row{};
        row.viewFormat = 185 + i;
        row.compressed = 1;
        row.componentBits[0] = row.componentBits[1] = row.componentBits[2] = row.componentBits[3] = 16;
        // The index is the block size, as for the LDR formats, so the first HDR format shares
        // class 0x10000 with core formats 157 and 158 and views between them count as one class.
        row.compatibilityClass = AstcClass(i);
        rows[n++] = {ASTC_HDR_FIRST + i, row};
    }
    // The values are matched to the members of FormatTableInfo by position, so reordering that
    // struct changes these two rows. Class 0x4 is that of the other 16-bit texels.
    rows[n++] = {A4R4G4B4, FormatTableInfo{218, 0, 0, 0, 0, {4, 4, 4, 4}, 0, 0x4, 0, 0}};
    rows[n++] = {A4B4G4R4, FormatTableInfo{217, 0, 0, 0, 0, {4, 4, 4, 4}, 0, 0x4, 0, 0}};
    for (uint32_t i = 0; i < 24; ++i) {
        const PrivateVertex& v = PRIVATE_VERTEX[i];
        FormatTableInfo row{};
        row.vibFormat = v.vib;
        row.trisection = v.trisection;
        row.scaled = v.scaled;
        for (uint32_t c = 0; c < v.count; ++c) {
            // A width of 0 selects the packed layout: components 0 to 2 get 10 bits and component
            // 3 gets 2, 32 in all.
            row.componentBits[c] = v.width != 0 ? v.width : (c < 3 ? 10 : 2);
        }
        rows[n++] = {PRIVATE_VERTEX_FIRST + i, row};
    }
    for (uint32_t i = 0; i < 30; ++i) {
        FormatTableInfo row{};
        row.viewFormat = 221 + i;
        row.compressed = 1;
        // Only the first component carries a width here, and the compatibility class stays 0,
        // unlike in the HDR rows above.
        row.componentBits[0] = 128;
        // The sRGB formats begin 0x2C - 0x18 = 20 places into the run, so rows 0 to 19 are
        // unflagged and rows 20 to 29 flagged.
        row.astcSrgb = PRIVATE_BLOCK_FIRST + i >= PRIVATE_BLOCK_SRGB_FIRST;
        rows[n++] = {PRIVATE_BLOCK_FIRST + i, row};
    }
    // Catches too few rows, which would leave zeroed entries keyed as format 0. Too many already
    // stop the build, as the write past the array is not a constant expression.
    if (n != rows.size()) {
        FormatTableMismatch();
    }
    return rows;
}

// The Y'CbCr records: each plane's single-plane format, and the chroma
// planes' subsampling (a packed format is its own one plane, unshifted).
constexpr CompatibleFormatForYuvInfo YuvRecord(const Gpu::YcbcrFormatRow& ycbcr)
{
    CompatibleFormatForYuvInfo info{};
    const bool planar = ycbcr.arrangement != Gpu::YcbcrArrangement::PACKED_422;
    for (uint32_t p = 0; p < Gpu::YcbcrPlaneCount(ycbcr); ++p) {
        info.planeFormat[p] = Gpu::YcbcrPlaneFormat(ycbcr, p);
        // Plane 0 keeps shift 0 in both directions, since luma has full resolution.
        if (planar && p > 0) {
            info.subsampling[p][0] = Gpu::YcbcrChromaShiftX(ycbcr.chroma);
            info.subsampling[p][1] = Gpu::YcbcrChromaShiftY(ycbcr.chroma);
        }
    }
    return info;
}

constexpr std::array<std::pair<Format, CompatibleFormatForYuvInfo>, YUV_COMPATIBLE_FORMAT_COUNT> BuildYuvRows()
{
    std::array<std::pair<Format, CompatibleFormatForYuvInfo>, YUV_COMPATIBLE_FORMAT_COUNT> rows{};
    size_t n = 0;
    // Walks the whole Y'CbCr list, including the two-plane 4:4:4 run that BuildExtendedRows leaves
    // out. A format can therefore have a plane record here and no format row.
    for (const Gpu::YcbcrFormatRow& ycbcr : Gpu::YCBCR_FORMATS) {
        if (ycbcr.record) {
            // Tested before the write, so surplus records are reported here and missing ones by
            // the check after the loop.
            if (n == rows.size()) {
                FormatTableMismatch();
            }
            rows[n++] = {ycbcr.format, YuvRecord(ycbcr)};
        }
    }
    if (n != rows.size()) {
        FormatTableMismatch();
    }
    return rows;
}

// Format features per view format.
constexpr uint32_t S = 0x1D401;
// The words build on each other: SS adds 0x2 to S, SC adds 0x980, SCS has both and SCSA adds 0x4
// more. Those starting with I, and DI, are their counterparts without 0x11000: SC 0x1DD81 becomes
// IC 0xCD81. A change to one word usually has to be repeated in its relatives.
constexpr uint32_t SS = 0x1D403;
constexpr uint32_t SC = 0x1DD81;
constexpr uint32_t SCS = 0x1DD83;
constexpr uint32_t SCSA = 0x1DD87;
constexpr uint32_t IC = 0xCD81;
constexpr uint32_t ICS = 0xCD83;
constexpr uint32_t ICSA = 0xCD87;
constexpr uint32_t ICSR = 0x4000CD83;
constexpr uint32_t IS = 0xC401;
constexpr uint32_t D = 0x1DE01;
constexpr uint32_t DI = 0xCE01;
constexpr uint32_t Y1 = 0x86D001;
constexpr uint32_t Y2 = 0x87D001;
constexpr uint32_t Y3 = 0xC7D001;

struct FeatureRun {
    uint16_t first;
    uint16_t last;
    FormatFeatures features;
};
// Keyed by view format, not API format. View formats in no run, such as 51 to 57 and 131 to 146,
// keep zero features. The order of the runs is free, but they must not overlap.
constexpr FeatureRun FEATURE_RUNS[] = {
    {1, 1, {S, S, 0x8}},         {15, 15, {S, S, 0x8}},       {22, 22, {S, S, 0x8}},     {123, 123, {S, S, 0x8}},
    {2, 8, {SC, SC, 0x8}},       {43, 43, {SC, SC, 0x8}},     {50, 50, {SC, SC, 0x8}},
    {9, 9, {SCS, SCS, 0x58}},    {16, 16, {SCS, SCS, 0x58}},  {37, 37, {SCS, SCS, 0x58}},
    {64, 64, {SCS, SCS, 0x58}},  {70, 70, {SCS, SCS, 0x58}},  {76, 77, {SCS, SCS, 0x58}},
    {91, 91, {SCS, SCS, 0x58}},  {109, 109, {SCS, SCS, 0x58}}, {122, 122, {SCS, SCS, 0x58}},
    {10, 10, {SS, SS, 0x58}},    {17, 17, {SS, SS, 0x58}},    {38, 38, {SS, SS, 0x58}},  {71, 71, {SS, SS, 0x58}},
    {11, 12, {0, 0, 0x48}},      {18, 19, {0, 0, 0x48}},      {39, 40, {0, 0, 0x48}},    {46, 47, {0, 0, 0x48}},
    {60, 61, {0, 0, 0x48}},      {66, 67, {0, 0, 0x48}},      {72, 73, {0, 0, 0x48}},    {79, 80, {0, 0, 0x48}},
    {93, 94, {0, 0, 0x48}},
    {13, 13, {ICSR, ICSR, 0x58}},
    {14, 14, {ICS, ICS, 0x58}},  {20, 21, {ICS, ICS, 0x58}},  {41, 42, {ICS, ICS, 0x58}}, {68, 68, {ICS, ICS, 0x58}},
    {74, 75, {ICS, ICS, 0x58}},  {81, 82, {ICS, ICS, 0x58}},  {95, 96, {ICS, ICS, 0x58}},
    {101, 102, {ICS, ICS, 0x58}}, {107, 108, {ICS, ICS, 0x58}},
    {23, 23, {0, SC, 0x40}},     {90, 90, {0, SC, 0x40}},     {24, 24, {0, S, 0x40}},    {85, 85, {0, S, 0x40}},
    {25, 26, {0, 0, 0x40}},      {86, 87, {0, 0, 0x40}},      {27, 28, {0, IC, 0x40}},   {88, 89, {0, IC, 0x40}},
    {29, 30, {0, SC, 0}},        {36, 36, {0, SC, 0}},        {31, 31, {0, S, 0}},       {34, 35, {0, IC, 0}},
    {44, 44, {SC, SC, 0x48}},    {58, 58, {SC, SC, 0x48}},
    {45, 45, {S, S, 0x48}},      {59, 59, {S, S, 0x48}},      {65, 65, {S, S, 0x48}},
    {48, 49, {IC, IC, 0x48}},    {62, 62, {IC, IC, 0x48}},
    {63, 63, {IS, IS, 0x48}},    {69, 69, {IS, IS, 0x48}},
    {78, 78, {SS, SS, 0x20000058}}, {92, 92, {SS, SS, 0x20000058}},
    {83, 83, {SCS, SCS, 0x20000058}}, {97, 97, {SCS, SCS, 0x20000058}}, {103, 103, {SCS, SCS, 0x20000058}},
    {84, 84, {0, SC, 0x40}},
    {98, 99, {ICSA, ICSA, 0x78}}, {100, 100, {SCSA, SCSA, 0x78}},
    {104, 105, {0, IC, 0x48}},   {106, 106, {0, SC, 0x20000048}},
    {124, 126, {D, D, 0}},       {129, 129, {D, D, 0}},       {127, 127, {DI, DI, 0}},   {130, 130, {0, D, 0}},
    {147, 198, {0, S, 0}},
    {200, 201, {Y1, Y1, 0}},     {210, 211, {Y1, Y1, 0}},
    {202, 206, {Y3, Y3, 0}},     {212, 216, {Y3, Y3, 0}},
    {207, 209, {Y2, Y2, 0}},
};

// Expands the runs into an array indexed by view format. A run reaching past VIEW_FORMAT_COUNT
// also fails the build, because the index would leave the array during constant evaluation.
constexpr std::array<FormatFeatures, Gpu::VIEW_FORMAT_COUNT> BuildFeatureTable()
{
    std::array<FormatFeatures, Gpu::VIEW_FORMAT_COUNT> table{};
    std::array<bool, Gpu::VIEW_FORMAT_COUNT> seen{};
    for (const FeatureRun& run : FEATURE_RUNS) {
        for (uint32_t f = run.first; f <= run.last; ++f) {
            if (seen[f]) {
                FormatTableMismatch();  // a view format listed twice
            }
            seen[f] = true;
            table[f] = run.features;
        }
    }
    return table;
}

}  // namespace

// Declaring the tables constexpr forces the builders to run in the compiler. That is what turns a
// call to FormatTableMismatch into a build error, and it leaves no initialisation at load time.
constexpr std::array<FormatTableInfo, CORE_FORMAT_COUNT> g_vkFormatTable = BuildCoreTable();
constexpr FormatMap<FormatTableInfo, 256> g_vkExtendedFormatTable{BuildExtendedRows()};
constexpr FormatMap<CompatibleFormatForYuvInfo, 64> g_vkCompatibleFormatForYuvTable{BuildYuvRows()};
constexpr std::array<FormatFeatures, Gpu::VIEW_FORMAT_COUNT> g_formatFeatureTable = BuildFeatureTable();

// A core format always gets a row, even format 0, whose row is all zero. Core pointers refer to a
// static table, so callers neither free them nor need to copy the row.
const FormatTableInfo* FindFormatRow(Format format)
{
    if (format <= LAST_CORE_FORMAT) {
        return &g_vkFormatTable[format];
    }
    return g_vkExtendedFormatTable.Find(format);
}

const CompatibleFormatForYuvInfo* FindCompatibleFormatForYuv(Format format)
{
    return g_vkCompatibleFormatForYuvTable.Find(format);
}

float Pow(float base, float power)
{
    return powf(base, power);
}

// Gives the unbiased binary exponent: 0.3 is 1.2 times 2 to the power -2, so the result is -2.
// Zero, infinity and NaN have no such exponent and return the library's special values, which
// callers must not use as a shift or exponent.
int ILogb(float x)
{
    return ilogbf(x);
}

// Encodes a linear value as sRGB, clamped to 0 to 1: a straight line near black and a power curve
// above it. An input of 0.5 gives 1.055 * 0.749 - 0.055, about 0.735.
float F32ToF32Srgb(float x)
{
    constexpr float LINEAR_LIMIT = 0.0031308f;
    constexpr float LINEAR_SLOPE = 12.92f;
    // A shortened 1 / 2.4. Giving it more digits would slightly change the encoded values.
    constexpr float GAMMA = 0.41666f;
    constexpr float SCALE = 1.055f;
    constexpr float OFFSET = 0.055f;
    // Written as a negated comparison so that NaN, for which every ordered comparison is false,
    // also ends up as 0 along with zero and negative input.
    if (!(x > 0.0f)) {
        return 0.0f;
    }
    // Positive infinity is caught here too and becomes 1.
    if (x > 1.0f) {
        return 1.0f;
    }
    // At the limit the line gives 12.92 * 0.0031308, about 0.0404, close to where the curve takes
    // over, so the limit and the slope have to change together.
    if (x <= LINEAR_LIMIT) {
        return LINEAR_SLOPE * x;
    }
    return SCALE * Pow(x, GAMMA) - OFFSET;
}

}  // namespace Core
