/*
 * Packs and unpacks the format word, a single integer holding four channel selectors, a format id,
 * a tile layout and flag bits, and derives memory geometry from it. A query takes the id out of
 * the word, then reads a row of cobj_format_table or the hardware's view format description. The
 * tile functions combine that row's block size and plane bits with the layout field through one
 * shared rule, ShiftFor. cobj_format_describe goes further and places each selected component
 * within addressable units. The cobj_size helpers do the extent, stride and byte arithmetic. The
 * functions keep no state between calls.
 */
#include "gles/cobj/cobj_format.h"

#include "umd/desc/gpu_view_format.h"
#include "umd/desc/gpu_view_format_classes.h"
#include "umd/utils/core/bits.h"

namespace {

// Selector i occupies bits 3 * i to 3 * i + 2, so the four of them fill the low twelve bits that
// kSwizzleBits covers.
constexpr uint32_t kSelectorBits = 3;
constexpr uint64_t kSelectorMask = 7;
constexpr uint64_t kSwizzleBits = 0xFFFull;
constexpr uint64_t kLayoutBits = COBJ_FORMAT_LAYOUT_MASK << COBJ_FORMAT_LAYOUT_SHIFT;
constexpr uint64_t kChromaBits = 7ull << COBJ_FORMAT_CHROMA_SHIFT;
constexpr uint64_t kColourSpaceBits = 0xFull << COBJ_FORMAT_COLOUR_SPACE_SHIFT;
constexpr uint32_t kSelectorNullWord = 6;
// The tile functions treat a layout value above this one as having no tile shape.
constexpr uint32_t kMaxLayout = COBJ_LAYOUT_TILED_64;
// Both the width and the height, counted in blocks, must reach this before an adaptive surface
// takes 64 x 64 tiles.
constexpr uint32_t kAdaptiveMinBlocks = 64;

// Format ids the GL format rules name.
enum : uint32_t {
    kIdD16S8 = 128,
    kIdD24S8 = 129,
    kIdD32S8 = 130,
    kIdSharedExponent = 123,
    kIdStencilView = 251,
    kIdS8D24 = 259,
    kIdD32S8X24 = 260,
};

uint32_t IdOf(cobj_format word)
{
    return static_cast<uint32_t>((word >> COBJ_FORMAT_ID_SHIFT) & COBJ_FORMAT_ID_MASK);
}

// Ids above the table (261..511 fit in the field) read as the empty row.
const cobj_format_row& RowOf(uint32_t id)
{
    return cobj_format_table[id < COBJ_FORMAT_ROWS ? id : 0];
}

uint32_t Column(uint32_t id, uint32_t column)
{
    return RowOf(id).column[column];
}

bool Vrlc(cobj_format word)
{
    return (word & COBJ_FORMAT_VRLC_BIT) != 0;
}

// With the VRLC bit set, planes come in pairs that share one table plane: planes 0 and 1 read
// entry 0, planes 2 and 3 read entry 1. The clamp to 3 keeps a large plane number inside the four
// entries of a row.
uint32_t TablePlane(cobj_format word, uint32_t plane)
{
    plane = Vrlc(word) ? plane >> 1 : plane;
    return plane < 4 ? plane : 3;
}

uint32_t Selector(cobj_format word, uint32_t channel)
{
    return static_cast<uint32_t>((word >> (kSelectorBits * channel)) & kSelectorMask);
}

void SetSelector(cobj_format* word, uint32_t channel, uint32_t value)
{
    // The old field is cleared before the new one is merged, and the value is cut to three bits so
    // that it cannot spill into the neighbouring selector.
    const uint32_t shift = kSelectorBits * channel;
    *word = (*word & ~(kSelectorMask << shift)) | ((static_cast<uint64_t>(value) & kSelectorMask) << shift);
}

// Zero stays zero, and a power of two is returned unchanged. Other values go up to the next one:
// for 24 the floor log is 4, so the result is 1 << 5 = 32.
uint64_t NextPow2(uint64_t value)
{
    if (value <= 1) {
        return value;
    }
    return (value & (value - 1)) == 0 ? value : 1ull << (Utils::Pow2U64FloorLog2(value) + 1);
}

const Gpu::ViewFormatLayout& Layout(uint32_t id)
{
    return Gpu::GetViewFormatLayout(id);
}

// NV12 and its 10-bit form: luma and one plane of interleaved chroma, 4:2:0.
bool IsTwoPlane420(uint32_t id)
{
    return Layout(id).chroma == Gpu::CHROMA_420 && Layout(id).PlaneCount() == 2;
}

// A null word or id 0 answers 0 without calling f, so the callbacks below need no check of their
// own.
template <typename F>
uint32_t Query(const cobj_format* word, F f)
{
    if (word == nullptr || IdOf(*word) == 0) {
        return 0;
    }
    return f(IdOf(*word));
}

// Gives the log2 of the tile's width and height in blocks. The extent is in texels and may be
// null, in which case an adaptive layout is taken to be 64 x 64.
cobj_tile_shift ShiftFor(cobj_format word, uint32_t plane, const cobj_size* extent)
{
    const uint32_t layout = cobj_format_layout(word);
    const uint32_t id = IdOf(word);
    const uint32_t table_plane = TablePlane(word, plane);
    if (layout == COBJ_LAYOUT_ADAPTIVE_64 && extent != nullptr) {
        cobj_size block{};
        cobj_format_block_size(word, plane, &block);
        cobj_size blocks{};
        cobj_size_div_round_up(extent, &block, &blocks);
        // Both sides must be large enough. A 256 x 128 texel image of 4 x 4 blocks is 64 x 32
        // blocks, fails on height, and drops to the small tile rule below.
        if (blocks.width >= kAdaptiveMinBlocks && blocks.height >= kAdaptiveMinBlocks) {
            return {6, 6};
        }
    }
    if (layout == COBJ_LAYOUT_TILED_16 || (layout == COBJ_LAYOUT_ADAPTIVE_64 && extent != nullptr)) {
        // Planes of 8 bits get tiles of 32 x 16 blocks, twice as wide as the others, which is 512
        // bytes. D32S8 is kept out because cobj_format_plane_bits reports 32 bits for it whatever
        // its column holds.
        const bool eight_bit =
            id != 0 && id != kIdD32S8 && Column(id, COBJ_COL_PLANE_BITS + table_plane) == 8;
        return eight_bit ? cobj_tile_shift{5, 4} : cobj_tile_shift{4, 4};
    }
    switch (layout) {
    case COBJ_LAYOUT_TILED_32X4:
        return {5, 2};
    case COBJ_LAYOUT_ADAPTIVE_64:
    case COBJ_LAYOUT_TILED_64:
        return {6, 6};
    default:
        return {0, 0};
    }
}

// The components of a row: their widths from the hardware's description of
// the view format, their types from the row's class but for the depth and
// stencil rows, whose components differ in type.
struct Components {
    uint32_t count;
    uint32_t width[4];
    int32_t type[4];
};

// Classes 1 to 10 index the type table from 0; a class outside that range has no channel type.
int32_t ClassType(uint32_t id)
{
    const uint32_t cls = Column(id, COBJ_COL_CLASS);
    return cls >= 1 && cls <= 10 ? cobj_format_class_type[cls - 1] : COBJ_CHANNEL_NONE;
}

// Only the components the row really has are overwritten, so the third argument does not matter
// for a format of two.
void SetTypes(Components& c, int32_t t0, int32_t t1, int32_t t2)
{
    const int32_t types[3] = {t0, t1, t2};
    for (uint32_t i = 0; i < c.count && i < 3; ++i) {
        c.type[i] = types[i];
    }
}

Components ComponentsOf(uint32_t id)
{
    Components c{};
    c.count = Column(id, COBJ_COL_COMPONENTS);
    const int32_t type = ClassType(id);
    const Gpu::ViewFormatLayout& layout = Gpu::GetViewFormatLayout(id);
    for (uint32_t i = 0; i < 4; ++i) {
        c.type[i] = type;
        // Widths beyond the row's component count are forced to zero, whatever the hardware
        // description holds there.
        c.width[i] = i < c.count ? layout.componentBits[i] : 0;
    }
    if (id == kIdD32S8) {
        SetTypes(c, COBJ_CHANNEL_FLOAT, COBJ_CHANNEL_UINT, 0);
    } else if (id == kIdS8D24) {
        SetTypes(c, COBJ_CHANNEL_UINT, COBJ_CHANNEL_UNORM, 0);
    } else if (id == kIdD32S8X24) {
        SetTypes(c, COBJ_CHANNEL_FLOAT, COBJ_CHANNEL_UINT, COBJ_CHANNEL_UNORM);
    } else if (id == kIdD16S8 || id == kIdD24S8) {
        SetTypes(c, COBJ_CHANNEL_UNORM, COBJ_CHANNEL_UINT, 0);
    }
    return c;
}

}  // namespace

// The selectors argument must point to four values. Each input is masked to its field, so an
// oversized value is truncated rather than damaging its neighbours. The third argument is ignored,
// and bits outside the selector, id and layout fields start as zero.
cobj_format cobj_format_make(uint32_t id, const uint32_t* selectors, uint32_t, uint32_t layout)
{
    cobj_format word = 0;
    for (uint32_t i = 0; i < 4; ++i) {
        word |= (static_cast<uint64_t>(selectors[i]) & kSelectorMask) << (kSelectorBits * i);
    }
    word |= (static_cast<uint64_t>(id) & COBJ_FORMAT_ID_MASK) << COBJ_FORMAT_ID_SHIFT;
    word |= (static_cast<uint64_t>(layout) & COBJ_FORMAT_LAYOUT_MASK) << COBJ_FORMAT_LAYOUT_SHIFT;
    return word;
}

uint32_t cobj_format_id(cobj_format word)
{
    return IdOf(word);
}

uint32_t cobj_format_layout(cobj_format word)
{
    return static_cast<uint32_t>((word >> COBJ_FORMAT_LAYOUT_SHIFT) & COBJ_FORMAT_LAYOUT_MASK);
}

namespace {

// The channel is a template argument so that each accessor is a plain function whose address can
// go in the cobj_swizzle table. A null word reads as kSelectorNullWord, and a write to one is
// dropped.
template <uint32_t Channel>
uint32_t GetSelector(const cobj_format* word)
{
    return word != nullptr ? Selector(*word, Channel) : kSelectorNullWord;
}

template <uint32_t Channel>
void PutSelector(cobj_format* word, uint32_t value)
{
    if (word != nullptr) {
        SetSelector(word, Channel, value);
    }
}

}  // namespace

const cobj_swizzle_ops cobj_swizzle = {
    {GetSelector<0>, GetSelector<1>, GetSelector<2>, GetSelector<3>},
    {PutSelector<0>, PutSelector<1>, PutSelector<2>, PutSelector<3>},
};

// Restores the identity swizzle 0, 1, 2, 3, but only on D24S8. A null word or another id fails and
// nothing is changed.
int cobj_format_fix_swizzle(cobj_format* word)
{
    if (word == nullptr || IdOf(*word) != kIdD24S8) {
        return GLES_STATUS_FAILED;
    }
    for (uint32_t i = 0; i < 4; ++i) {
        SetSelector(word, i, i);
    }
    return GLES_STATUS_OK;
}

// Turns a D24S8 word into its stencil view by replacing the id and then redirecting the selectors.
// Other ids fail with the word untouched; layout and flag bits survive the change.
int cobj_format_stencil_view(cobj_format* word)
{
    if (word == nullptr || IdOf(*word) != kIdD24S8) {
        return GLES_STATUS_FAILED;
    }
    *word = (*word & ~(COBJ_FORMAT_ID_MASK << COBJ_FORMAT_ID_SHIFT)) |
            (static_cast<uint64_t>(kIdStencilView) << COBJ_FORMAT_ID_SHIFT);
    // Selector 0 becomes 3, constants stay, and the rest become zero: 0, 0, 0, ONE turns into 3,
    // 3, 3, ONE, while 0, 1, 2, 3 turns into 3, ZERO, ZERO, ZERO. Each selector is visited once,
    // so a freshly written 3 is not rewritten to zero.
    for (uint32_t i = 0; i < 4; ++i) {
        const uint32_t s = Selector(*word, i);
        if (s == 0) {
            SetSelector(word, i, 3);
        } else if (s != COBJ_SELECT_ZERO && s != COBJ_SELECT_ONE) {
            SetSelector(word, i, COBJ_SELECT_ZERO);
        }
    }
    return GLES_STATUS_OK;
}

int cobj_format_equal(cobj_format a, cobj_format b)
{
    return a == b ? 1 : 0;
}

int cobj_format_equal_ignoring_layout(cobj_format a, cobj_format b)
{
    return (a & ~kLayoutBits) == (b & ~kLayoutBits) ? 1 : 0;
}

int cobj_format_equal_ignoring_swizzle(cobj_format a, cobj_format b)
{
    // Octal, so each digit is one three-bit selector. Both words receive the same twelve bits,
    // which leaves only the bits above them to decide the comparison.
    constexpr uint64_t kAllZero = 04444;  // four selectors of 4
    return ((a & ~kSwizzleBits) | kAllZero) == ((b & ~kSwizzleBits) | kAllZero) ? 1 : 0;
}

// Equal ids are enough except for Y'CbCr formats, which must also agree on colour space, chroma
// bits and range. Selectors are not compared. A null pointer counts as word 0, so two nulls are
// compatible.
int cobj_format_compatible(const cobj_format* a, const cobj_format* b)
{
    const cobj_format wa = a != nullptr ? *a : 0;
    const cobj_format wb = b != nullptr ? *b : 0;
    if (IdOf(wa) != IdOf(wb)) {
        return 0;
    }
    if (cobj_format_is_yuv(&wa) == 0) {
        return 1;
    }
    constexpr uint64_t kYuvBits = kColourSpaceBits | kChromaBits | COBJ_FORMAT_FULL_RANGE_BIT;
    return (wa & kYuvBits) == (wb & kYuvBits) ? 1 : 0;
}

// The sum is taken after the swizzle: constant channels add nothing and a component selected twice
// counts twice. A single 8-bit component read as 0, 0, 0, ONE totals 24, not 8. Two words without
// components both total 0 and so compare equal.
int cobj_format_same_total_bits(cobj_format a, cobj_format b)
{
    cobj_format_desc da{};
    cobj_format_desc db{};
    cobj_format_describe(&a, &da);
    cobj_format_describe(&b, &db);
    uint32_t sa = 0;
    uint32_t sb = 0;
    for (uint32_t i = 0; i < 4; ++i) {
        sa += da.channel[i].bit_width;
        sb += db.channel[i].bit_width;
    }
    return sa == sb ? 1 : 0;
}

uint32_t cobj_format_component_count(const cobj_format* word)
{
    return Query(word, [](uint32_t id) { return Column(id, COBJ_COL_COMPONENTS); });
}

uint32_t cobj_format_flags(const cobj_format* word)
{
    return Query(word, [](uint32_t id) { return Column(id, COBJ_COL_SRGB); });
}

// The Y'CbCr formats are those whose chroma the hardware subsamples (4:4:4
// included); the block formats those of more than one texel per element
// without chroma (the packed 4:2:2 pairs are not blocks).
int cobj_format_is_yuv(const cobj_format* word)
{
    return static_cast<int>(Query(word, [](uint32_t id) -> uint32_t { return Layout(id).chroma != Gpu::CHROMA_NONE; }));
}

int cobj_format_is_multiplanar_yuv(const cobj_format* word)
{
    return static_cast<int>(Query(word, [](uint32_t id) -> uint32_t {
        return Layout(id).chroma != Gpu::CHROMA_NONE && Layout(id).PlaneCount() > 1;
    }));
}

int cobj_format_has_two_planes(const cobj_format* word)
{
    return static_cast<int>(Query(word, [](uint32_t id) -> uint32_t { return IsTwoPlane420(id); }));
}

int cobj_format_is_compressed(const cobj_format* word)
{
    return static_cast<int>(Query(word, [](uint32_t id) -> uint32_t {
        const Gpu::ViewFormatPlane& block = Layout(id).plane[0];
        return Layout(id).chroma == Gpu::CHROMA_NONE && (block.width > 1 || block.height > 1 || block.depth > 1);
    }));
}

int cobj_format_is_shared_exponent(const cobj_format* word)
{
    return static_cast<int>(Query(word, [](uint32_t id) -> uint32_t { return id == kIdSharedExponent; }));
}

int cobj_format_is_opaque32(const cobj_format* word)
{
    return static_cast<int>(
        Query(word, [](uint32_t id) -> uint32_t { return Gpu::GetViewFormatClasses(id).usage == Gpu::USAGE_OPAQUE32; }));
}

// Only the VRLC bit decides this; the tile layout field is not consulted.
int cobj_format_is_plain_layout(cobj_format word)
{
    return Vrlc(word) ? 0 : 1;
}

// A format needs a table row with a class. When the VRLC bit is set, the hardware's description of
// that id must also permit it.
int cobj_format_is_supported(cobj_format word)
{
    const uint32_t id = IdOf(word);
    if (id == 0 || Column(id, COBJ_COL_CLASS) == COBJ_CLASS_NONE) {
        return 0;
    }
    if (!Vrlc(word)) {
        return 1;
    }
    return Gpu::GetViewFormatClasses(id).vrlc ? 1 : 0;
}

// The VRLC bit doubles the planes, two for each table plane, which is the pairing TablePlane
// undoes. Otherwise the hardware's count is used, with a minimum of one.
uint32_t cobj_format_plane_count(cobj_format word)
{
    const uint32_t id = IdOf(word);
    if (Vrlc(word)) {
        return IsTwoPlane420(id) ? 4 : 2;
    }
    const uint32_t planes = Layout(id).PlaneCount();
    return planes > 1 ? planes : 1;
}

// The answer is in bits per block, not per texel, for block formats. D32S8 answers 32 for
// whichever plane is asked, bypassing the table.
uint32_t cobj_format_plane_bits(cobj_format word, uint32_t plane)
{
    const uint32_t id = IdOf(word);
    if (id == 0) {
        return 0;
    }
    if (id == kIdD32S8) {
        return 32;
    }
    return Column(id, COBJ_COL_PLANE_BITS + TablePlane(word, plane));
}

// Widths that are not powers of two grow here: 24 becomes 32 and 96 becomes 128.
uint32_t cobj_format_plane_bits_pow2(cobj_format word, uint32_t plane)
{
    return static_cast<uint32_t>(NextPow2(cobj_format_plane_bits(word, plane)));
}

void cobj_format_block_size(cobj_format word, uint32_t plane, cobj_size* out)
{
    const uint32_t id = IdOf(word);
    // An empty format acts as single-texel blocks, so callers can divide an extent by the result.
    if (id == 0) {
        *out = {1, 1, 1};
        return;
    }
    const uint32_t first = COBJ_COL_BLOCK + 3 * TablePlane(word, plane);
    *out = {Column(id, first), Column(id, first + 1), Column(id, first + 2)};
}

uint32_t cobj_format_alpha_one(const cobj_format* word)
{
    return Query(word, [](uint32_t id) { return Gpu::GetViewFormatAlphaOne(id); });
}

// Writes 0 when components 1 and 2 are selected in order and 1 when they are exchanged. Channel 0
// must select component 0, and channel 3 must not select components 0 to 2. The output is also 0
// on failure, so the status has to be checked. A null word stops at the first test, before it is
// dereferenced.
int cobj_format_yuv_chroma_order(const cobj_format* word, uint32_t* out)
{
    *out = 0;
    if (cobj_format_is_yuv(word) == 0 || Selector(*word, 0) != 0 || Selector(*word, 3) < 3) {
        return GLES_STATUS_FAILED;
    }
    const uint32_t g = Selector(*word, 1);
    const uint32_t b = Selector(*word, 2);
    if (g == 2 && b == 1) {
        *out = 1;
        return GLES_STATUS_OK;
    }
    return g == 1 && b == 2 ? GLES_STATUS_OK : GLES_STATUS_FAILED;
}

// All three dimensions must be zero; an extent of 0 x 4 x 1 does not count.
int cobj_size_is_zero(const cobj_size* size)
{
    return size->width == 0 && size->height == 0 && size->depth == 0 ? 1 : 0;
}

void cobj_format_tile_shift(cobj_format word, uint32_t plane, const cobj_size* extent, cobj_tile_shift* out)
{
    // The output is left as it was for such a layout, so the caller must initialise it. The two
    // functions below write a value in that case.
    if (cobj_format_layout(word) > kMaxLayout) {
        return;
    }
    *out = ShiftFor(word, plane, extent);
}

void cobj_format_tile_blocks(cobj_format word, uint32_t plane, const cobj_size* extent, cobj_size* out)
{
    if (cobj_format_layout(word) > kMaxLayout) {
        *out = {1, 1, 1};
        return;
    }
    const cobj_tile_shift s = ShiftFor(word, plane, extent);
    *out = {1u << s.width, 1u << s.height, 1};
}

// The tile size in texels: 4 x 4 blocks in a tile of 16 x 16 blocks cover 64 x 64 texels. Depth is
// not tiled and remains that of one block.
void cobj_format_layout_extent(cobj_format word, uint32_t plane, const cobj_size* extent, cobj_size* out)
{
    cobj_size block{};
    cobj_format_block_size(word, plane, &block);
    if (cobj_format_layout(word) > kMaxLayout) {
        *out = block;
        return;
    }
    const cobj_tile_shift s = ShiftFor(word, plane, extent);
    *out = {block.width << s.width, block.height << s.height, block.depth};
}

// Adding the two shifts multiplies by the blocks in a tile. A 24-bit plane in a 16 x 16 tile gives
// 24 << 8 = 6144 bits, or 8192 when widened to 32 bits per block.
uint64_t cobj_format_tile_bits(cobj_format word, uint32_t plane, const cobj_size* extent, int widen)
{
    const uint64_t bits =
        widen != 0 ? cobj_format_plane_bits_pow2(word, plane) : cobj_format_plane_bits(word, plane);
    const cobj_tile_shift s = ShiftFor(word, plane, extent);
    return bits << (s.width + s.height);
}

// Returns the bytes of the smallest repeating unit and writes its extent in blocks. There is no
// image extent to consult, so an adaptive layout is always taken as 64 x 64.
uint64_t cobj_format_tile_row_bytes(cobj_format word, uint32_t plane, cobj_size* out)
{
    const uint32_t layout = cobj_format_layout(word);
    cobj_tile_shift s{0, 0};
    if (layout == COBJ_LAYOUT_ADAPTIVE_64) {
        s = {6, 6};
    } else if (layout <= kMaxLayout) {
        s = ShiftFor(word, plane, nullptr);
    }
    const uint64_t bits = static_cast<uint64_t>(cobj_format_plane_bits_pow2(word, plane)) << (s.width + s.height);
    *out = {1u << s.width, 1u << s.height, 1};
    // Without tiling a single element may be smaller than a byte, so the run is widened: a 4-bit
    // element gives an extent of 2 x 1 and one byte.
    return cobj_whole_byte_run(bits, out) / 8;
}

// Lays the components end to end from bit 0, chooses a unit size for the element, then resolves
// each channel's selector to a unit index and a bit offset in it. The output is cleared first, so
// a null word, id 0 or a row without components leaves an all-zero description.
void cobj_format_describe(const cobj_format* word, cobj_format_desc* out)
{
    *out = cobj_format_desc{};
    if (word == nullptr) {
        return;
    }
    const uint32_t id = IdOf(*word);
    const Components c = ComponentsOf(id);
    const uint32_t n = c.count;
    if (id == 0 || n == 0) {
        return;
    }
    uint32_t offset[4] = {};
    for (uint32_t i = 1; i < n; ++i) {
        // Running sum of the widths: components of 5, 6 and 5 bits start at 0, 5 and 11.
        offset[i] = offset[i - 1] + c.width[i - 1];
    }
    // These formats still report channel widths and types, but their unit count, unit index and
    // bit offset stay zero, so they must not be used to locate a component.
    const bool unplaced = Vrlc(*word) || id == kIdSharedExponent || cobj_format_is_compressed(word) != 0;
    uint32_t unit_log2 = 0;
    uint32_t mask = 0;
    if (!unplaced) {
        const uint32_t e = Column(id, COBJ_COL_PLANE_BITS);
        const uint32_t l = e != 0 ? Utils::Pow2U64FloorLog2(e) : 255;
        const uint32_t l_mask = e != 0 ? (1u << l) - 1 : 255;
        const uint32_t s = e / n;
        if (Column(id, COBJ_COL_UNIFORM) == 1 && s >= 1) {
            const uint32_t k = Utils::Pow2U64FloorLog2(s);
            // Components of 8 bits or more get a unit each: 32 bits over four gives s = 8, k = 3
            // and four one-byte units. Narrower ones share a unit: 16 bits over four gives k = 2,
            // so one 16-bit unit. Three-component formats are split per component regardless.
            if (k > 2 || n == 3) {
                out->unit_count = static_cast<uint8_t>(n);
                unit_log2 = k;
                mask = (1u << k) - 1;
            } else {
                out->unit_count = 1;
                unit_log2 = l;
                mask = l_mask;
            }
        } else if (Column(id, COBJ_COL_UNIFORM) == 1) {
            out->unit_count = static_cast<uint8_t>(n);
            // With less than one bit per component there is no unit size. The value 255 marks
            // that, and the mask keeps the whole offset.
            unit_log2 = 255;
            mask = 255;
        } else if (id == kIdD32S8) {
            out->unit_count = 1;
            unit_log2 = 5;
            mask = 31;
        } else if (e < 32) {
            out->unit_count = 1;
            unit_log2 = l;
            mask = l_mask;
        } else {
            // Mixed widths of 32 bits and up are split into 32-bit words, so a component starting
            // at bit 32 lands in unit 1 at offset 0.
            out->unit_count = static_cast<uint8_t>(e / 32);
            unit_log2 = 5;
            mask = 31;
        }
        out->unit_log2_bits = static_cast<uint8_t>(unit_log2);
    }
    for (uint32_t ch = 0; ch < 4; ++ch) {
        cobj_format_channel& entry = out->channel[ch];
        const uint32_t sel = Selector(*word, ch);
        // The constant selectors must be recognised before the selector is used as a component
        // index, since they name no component.
        if (sel == COBJ_SELECT_ZERO) {
            entry.channel_type = COBJ_CHANNEL_ZERO;
            continue;
        }
        if (sel == COBJ_SELECT_ONE || sel >= n) {
            entry.channel_type = sel == COBJ_SELECT_ONE ? COBJ_CHANNEL_ONE : COBJ_CHANNEL_NONE;
            continue;
        }
        // S8D24 has its stencil component first. Reversing the index makes selector 0 reach depth
        // and selector 1 stencil, as in the other depth and stencil formats.
        const uint32_t comp = id == kIdS8D24 ? n - 1 - sel : sel;
        if (c.type[comp] == COBJ_CHANNEL_NONE) {
            entry.channel_type = COBJ_CHANNEL_NONE;
            continue;
        }
        entry.bit_width = static_cast<uint8_t>(c.width[comp]);
        entry.channel_type = c.type[comp];
        if (!unplaced) {
            // A shift of 32 or more would be undefined, so the marker value 255 gives unit 0
            // instead.
            entry.unit_index = static_cast<uint8_t>(unit_log2 < 32 ? offset[comp] >> unit_log2 : 0);
            entry.bit_offset = static_cast<uint8_t>(offset[comp] & mask);
        }
    }
}

// A partly covered block counts in full: 10 x 10 texels in 4 x 4 blocks make 3 x 3 blocks.
void cobj_size_div_round_up(const cobj_size* size, const cobj_size* block, cobj_size* out)
{
    *out = {Utils::DivCeil(size->width, block->width), Utils::DivCeil(size->height, block->height),
            Utils::DivCeil(size->depth, block->depth)};
}

// Returns 1 when every dimension divides exactly. A zero divisor gives quotient 0 and leaves the
// whole dimension as remainder. The inputs are copied first, so either output may be the same
// object as an input.
int cobj_size_div_mod(const cobj_size* size, const cobj_size* block, cobj_size* quotient, cobj_size* remainder)
{
    const uint32_t in[3] = {size->width, size->height, size->depth};
    const uint32_t by[3] = {block->width, block->height, block->depth};
    uint32_t q[3];
    uint32_t r[3];
    for (uint32_t i = 0; i < 3; ++i) {
        q[i] = by[i] != 0 ? in[i] / by[i] : 0;
        r[i] = by[i] != 0 ? in[i] % by[i] : in[i];
    }
    *quotient = {q[0], q[1], q[2]};
    *remainder = {r[0], r[1], r[2]};
    return r[0] == 0 && r[1] == 0 && r[2] == 0 ? 1 : 0;
}

void cobj_size_add(const cobj_size* a, const cobj_size* b, cobj_size* out)
{
    *out = {a->width + b->width, a->height + b->height, a->depth + b->depth};
}

// Each dimension is unsigned and wraps when b is the larger, so b must not exceed a.
void cobj_size_sub(const cobj_size* a, const cobj_size* b, cobj_size* out)
{
    *out = {a->width - b->width, a->height - b->height, a->depth - b->depth};
}

void cobj_size_mul(const cobj_size* a, const cobj_size* b, cobj_size* out)
{
    *out = {a->width * b->width, a->height * b->height, a->depth * b->depth};
}

int cobj_size_equal(const cobj_size* a, const cobj_size* b)
{
    return a->width == b->width && a->height == b->height && a->depth == b->depth ? 1 : 0;
}

uint32_t cobj_div_round_up(uint32_t a, uint32_t b)
{
    return Utils::DivCeil(a, b);
}

uint64_t cobj_low_bits(uint64_t value, uint32_t n)
{
    // Shifting a 64-bit value by 64 is undefined, hence the separate case for full width.
    return n >= 64 ? value : value & ((uint64_t{1} << n) - 1);
}

// Rounds in place, 24 becoming 32. The value must not exceed 1u << 31, as the next power does not
// fit in 32 bits.
void cobj_round_up_pow2(uint32_t* value)
{
    *value = 1u << Utils::Pow2U32CeilLog2(*value);
}

// Measures the bytes touched on either side of the first unit: span runs forward from it and lead
// backward. The last row adds only its own width, not a full stride. For 16 x 4 units of 32 bits
// at stride 256, span is 64 + 3 * 256 = 832; at stride -256, lead is 768 and span 64.
void cobj_span_bytes(int64_t row_stride, int64_t layer_stride, uint64_t bits_per_unit, const cobj_size* extent,
                     cobj_span* out)
{
    // Without the zero test, an empty dimension would wrap to a huge count.
    const uint64_t rows = extent->height != 0 ? extent->height - 1u : 0;
    const uint64_t layers = extent->depth != 0 ? extent->depth - 1u : 0;
    // Negating after the conversion to unsigned keeps the lowest int64_t value well defined.
    const auto magnitude = [](int64_t v) { return v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v); };
    const uint64_t row_magnitude = magnitude(row_stride);
    const uint64_t layer_magnitude = magnitude(layer_stride);
    *out = {0, bits_per_unit * extent->width / 8};
    (row_stride < 0 ? out->lead : out->span) += rows * row_magnitude;
    (layer_stride < 0 ? out->lead : out->span) += layers * layer_magnitude;
}

// Finds the fewest units that end on a byte boundary, multiplies the extent's width by that number
// and returns the run's length in bits. Units of 12 bits need two, giving 24 bits. Zero bits
// leaves the width alone and returns 0.
uint64_t cobj_whole_byte_run(uint64_t bits, cobj_size* extent)
{
    // k = 8 / gcd(bits, 8): at most 8 units.
    uint64_t k = 1;
    while (bits != 0 && (k * bits) % 8 != 0) {
        ++k;
    }
    extent->width *= static_cast<uint32_t>(k);
    return k * bits;
}

// The bits needed to hold the largest dimension. The OR of the three has the same top bit as the
// largest: 100, 30 and 1 combine to 127, which gives 6 + 1 = 7.
uint32_t cobj_size_bits(const cobj_size* size)
{
    const uint32_t v = size->width | size->height | size->depth;
    return v == 0 ? 0 : Utils::Pow2U64FloorLog2(v) + 1;
}
