// The blocks of the frame-shader draws, read back with the hardware field
// tables the device uses.
#include <gtest/gtest.h>

#include <string.h>

#include <bit>
#include <vector>

#include "gles/cpom/install/cpom_executable.h"
#include "gles/cframe/passes/cframe_frame_shader.h"
#include "umd/desc/bsd.h"
#include "umd/desc/dcd.h"
#include "umd/desc/dsd.h"
#include "umd/desc/dyd.h"
#include "umd/desc/fsd.h"
#include "umd/desc/isd.h"
#include "umd/desc/pfd.h"
#include "umd/desc/pso.h"
#include "umd/desc/resource_desc.h"
#include "umd/desc/rsd.h"
#include "umd/desc/tsd.h"

namespace frame_shader_test {

namespace DL = DescLayout;

// Format codes for Format(). AddColour also puts the low eight bits of a code into the texture's
// view format, and these six codes, the largest being 203, fit in that field unchanged.
constexpr uint32_t kRgba8 = 37;
constexpr uint32_t kRgba16f = 97;
constexpr uint32_t kWide98 = 98;
constexpr uint32_t kRgba32f = 109;
constexpr uint32_t kRgba16ui = 74;
constexpr uint32_t kYuv420 = 203;

// Builds a format from its code with the identity mapping 0, 1, 2, 3 over four words, so two
// formats made here differ by their code alone.
cobj_format Format(uint32_t id)
{
    static const uint32_t kIdentity[4] = {0, 1, 2, 3};
    return cobj_format_make(id, kIdentity, sizeof(kIdentity), 0);
}

// A zeroed block in one 4 GiB window with the test's other records.
struct Block {
    // The 256 spare bytes let data() round up and still leave the requested size behind it: the
    // rounding skips at most 255 bytes, so at least one spare byte is left over.
    explicit Block(size_t bytes) : storage(bytes + 256, 0) {}
    uint8_t* data()
    {
        // Rounds up to a multiple of 256: an address ending in 0x1010 becomes 0x110F after the
        // addition and 0x1100 after the mask. Repeated calls give the same address as long as the
        // vector is not resized, so pointers taken from it stay valid for the life of the block.
        return reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(storage.data()) + 255) & ~uintptr_t(255));
    }
    std::vector<uint8_t> storage;
};

// A non-owning look at a filled block, so it must not outlive the Block it was made from. The
// layout tables give offsets in bits, hence the division by 8 in the accessors that use them.
struct View {
    uint8_t* pso;
    uint8_t* Isd() const { return pso + DL::Pso::Isd::offset / 8; }
    uint8_t* Rsd() const { return pso + DL::Pso::Rsd::offset / 8; }
    uint8_t* Dsd() const { return pso + DL::Pso::Dsd::offset / 8; }
    uint8_t* Fsd() const { return pso + DL::Pso::Fsd::offset / 8; }
    // Fetch entries are 64 bits wide and their array offset counts from the start of the Isd, not
    // of the pipeline state. Entry 1 therefore lies 8 bytes after entry 0, and using pso as the
    // base would read another record.
    uint8_t* Pfd(uint32_t i) const { return Isd() + (DL::Isd::PfdArray::offset + 64 * i) / 8; }
    // Unlike the fetch entries, this array's offset counts from the start of the pipeline state,
    // so pso is the base. The 64-bit step is the same.
    uint8_t* Bsd(uint32_t i) const { return pso + (DL::Pso::BsdArray::offset + 64 * i) / 8; }
    // The dynamic state lies in the block at a position given in bytes, so no bit offset is
    // divided here. The first test checks that the draw call points at the same record.
    uint8_t* Dyd() const { return pso + CFRAME_FS_DYD_BYTE; }
};

// Reads one field through the layout table. The field's offset is relative to its own record, and
// the pointer type does not say which record it is: passing v.Isd() with a field of the Rsd
// compiles and reads unrelated bits.
template <typename F>
uint64_t Get(const uint8_t* record)
{
    return DL::Load<F>(record);
}

float FloatAt(const uint8_t* record, unsigned bit)
{
    // The viewport floats are compared by their bits in the record. std::bit_cast needs a source
    // of the float's own size, so the value read is first narrowed to 32 bits.
    return std::bit_cast<float>(static_cast<uint32_t>(DL::GetBits(record, bit, 32)));
}

// Value initialisation zeroes the remaining members, so partial rectangles, clear regions,
// differing source sizes and target formats are absent until a test sets them.
cframe_fs_frame Frame(uint32_t width, uint32_t height, uint32_t msaa_mode, uint32_t storage_mode)
{
    cframe_fs_frame frame{};
    frame.width = width;
    frame.height = height;
    frame.msaa_mode = msaa_mode;
    frame.storage_mode = storage_mode;
    return frame;
}

// Appends one in-place colour preload and keeps the three places that describe it in step: the
// entry, the slot's bit in the colour mask and the frame's format. Changing one without the others
// would describe two different targets.
void AddColour(cframe_fs_preload* preload, cframe_fs_frame* frame, uint32_t slot, uint32_t id)
{
    // Entries are numbered by call order, not by slot: adding slot 1 and then slot 0 makes slot 1
    // entry 0. No capacity is checked here, so a caller must stay within the entries array.
    cframe_fs_entry& e = preload->entries[preload->count++];
    e.slot = slot;
    e.preloaded = 1;
    e.in_place = 1;
    e.format = Format(id);
    // The view format lives in the hardware texture descriptor, apart from e.format. Tests that
    // build an entry by hand have to set it themselves if the fill is to see a code.
    DL::Store<DL::Tsharp::ViewFormat>(e.texture, id & 0xFFu);
    // Slots 0 and 2 together give mask 0x5. The slot must be below 32 for the shift and within the
    // frame's formats for the line after it, so depth and stencil entries are built by hand
    // instead.
    preload->colour_mask |= 1u << slot;
    frame->formats[slot] = Format(id);
}

// Two targets on a frame of sample mode 2 show the plain preload: textures are fetched at
// interpolated coordinates and written to the tile by the fetch itself, without running a shader
// for each sample.
TEST(FrameShaderPreload, FourSampleColourPreloadFetchesPerSampleWithoutSampleShading)
{
    cframe_fs_frame frame = Frame(64, 32, 2, 0);
    cframe_fs_preload preload{};
    AddColour(&preload, &frame, 0, kRgba8);
    AddColour(&preload, &frame, 1, kRgba8);
    // The block's size depends on the number of entries, so the multiplier must match the number
    // of slots added above it. A smaller block would let the fill write past the storage.
    Block block(CFRAME_PREFRAME_BASE_BYTES + 2 * CFRAME_PREFRAME_ENTRY_BYTES);
    uint8_t dcd[CFRAME_FS_DCD_BYTES] = {};
    cframe_frame_shader_result result;
    cframe_fs_fill_preload(block.data(), dcd, &frame, &preload, &result);
    const View v{block.data()};
    EXPECT_EQ(2u, Get<DL::Isd::MsaaMode>(v.Isd()));
    // Sample shading stays off although the frame is multisampled. Interpolation location 2 on the
    // fetches below places them at the samples, which is enough when the source itself holds one
    // value per pixel.
    EXPECT_EQ(0u, Get<DL::Isd::SampleShading>(v.Isd()));
    EXPECT_EQ(2u, Get<DL::Isd::NumPrefetchAttr>(v.Isd()));
    // The two components are the texture coordinates the fetches read, and they go together with
    // pre_texcoord 1 at the end. The tests that load at the pixel expect 0 in both places.
    EXPECT_EQ(2u, Get<DL::Isd::NumPebComp>(v.Isd()));
    // With bypass on, a fetch result goes straight to the tile and the destination field says
    // where: these tests expect 1 for colour, 2 for depth and 3 for stencil.
    EXPECT_EQ(1u, Get<DL::Isd::BypassEnable>(v.Isd()));
    for (uint32_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(2u, Get<DL::Pfd::InterpolationLocation>(v.Pfd(i)));
        EXPECT_EQ(1u, Get<DL::Pfd::InterpolationMode>(v.Pfd(i)));
        EXPECT_EQ(0u, Get<DL::Pfd::SampleOp>(v.Pfd(i)));
        // Fetch i names texture i and sampler i, so the order of the entries, the textures and the
        // samplers has to stay the same throughout the block.
        EXPECT_EQ(i, Get<DL::Pfd::Tsharp>(v.Pfd(i)));
        EXPECT_EQ(i, Get<DL::Pfd::Ssharp>(v.Pfd(i)));
        EXPECT_EQ(1u, Get<DL::Pfd::BypassDestination>(v.Pfd(i)));
        EXPECT_EQ(0xFu, Get<DL::Pfd::WriteMask>(v.Pfd(i)));
        EXPECT_EQ(0xFu, Get<DL::Bsd::ColorWriteMask>(v.Bsd(i)));
    }
    // The sample pattern follows the sample mode: this value belongs to mode 2, while the tests
    // below expect 0x44CC for mode 1 and 0x88 for mode 0.
    EXPECT_EQ(0xEAA26E26u, Get<DL::Dyd::SampleLocation>(v.Dyd()));
    EXPECT_EQ(2u, Get<DL::Rsd::MsaaMode>(v.Rsd()));
    EXPECT_EQ(1u, Get<DL::Rsd::AalineEnable>(v.Rsd()));  // bit 13 on a multisampled frame
    EXPECT_EQ(2u, Get<DL::Rsd::PrimitiveType>(v.Rsd()));
    // Mask 3 is slots 0 and 1. Each of the two targets counts 4 towards the output size, giving 8,
    // and the same sum has to stand in both the Fsd and the Dsd.
    EXPECT_EQ(3u, Get<DL::Fsd::RtMask>(v.Fsd()));
    EXPECT_EQ(8u, Get<DL::Fsd::OutputSize>(v.Fsd()));
    EXPECT_EQ(8u, Get<DL::Dsd::FsOutputSize>(v.Dsd()));
    EXPECT_EQ(1u, Get<DL::Dsd::FrameShaderEnable>(v.Dsd()));
    EXPECT_EQ(1u, Get<DL::Dsd::OBypassModeEnable>(v.Dsd()));
    // A colour preload writes no depth, so this bit is clear; the depth-only preload below expects
    // it set.
    EXPECT_EQ(0u, Get<DL::Dsd::LzEndPipe>(v.Dsd()));
    EXPECT_EQ(1u, Get<DL::Dsd::DepthClipping>(v.Dsd()));  // bit 31
    EXPECT_EQ(1u, result.pre_texcoord);
    // The viewport covers the frame.
    EXPECT_EQ(32.0f, FloatAt(v.Dyd(), DL::Vpd::XOffset::offset));
    // The offsets are the centre of the 64 x 32 frame, 32 and 16. The viewport's maximum is the
    // size itself, 64, while the scissor maximum names the last pixel, so it is one less: 63 and
    // 31.
    EXPECT_EQ(16.0f, FloatAt(v.Dyd(), DL::Vpd::YOffset::offset));
    EXPECT_EQ(64u, Get<DL::Vpd::MaxX>(v.Dyd()));
    EXPECT_EQ(63u, Get<DL::Vpd::ScissorMaxX>(v.Dyd()));
    EXPECT_EQ(31u, Get<DL::Vpd::ScissorMaxY>(v.Dyd()));
    // The draw call names the block's parts.
    const uint64_t base = reinterpret_cast<uint64_t>(block.data());
    // The draw call holds the low 32 bits of addresses, which is why both sides are compared after
    // masking. The upper half is implied, so the records named must share one 4 GiB window.
    EXPECT_EQ(base & 0xFFFFFFFFu, Get<DL::Dcd::PsoPtr>(dcd));
    // The offsets 704, 864 and 1056 are written out rather than taken from the layout's constants,
    // so moving a part of the block fails here until these numbers are changed too.
    EXPECT_EQ((base + 704) & 0xFFFFFFFFu, Get<DL::Dcd::DydPtr>(dcd));
    EXPECT_EQ((base + 864) & 0xFFFFFFFFu, Get<DL::Dcd::DescrTblPtr>(dcd));
    EXPECT_EQ((base + 1056) & 0xFFFFFFFFu, Get<DL::Dcd::TsdPtr>(dcd));
    // Without thread storage the first byte of this record is just bit 7. The program preload
    // below adds its storage code to it: 0x80 with code 2 reads as 0x82.
    EXPECT_EQ(0x80u, block.data()[1056]);
}

TEST(FrameShaderPreload, TexturesSamplersAndTheirTable)
{
    cframe_fs_frame frame = Frame(16, 16, 0, 0);
    // This flag ends up in the samplers: it adds 0x20 to their last byte, as the expected bytes
    // below show.
    frame.no_draw_work = 1;
    cframe_fs_preload preload{};
    // Slot 0 is stored but has no source: an empty descriptor keeps its place.
    cframe_fs_entry& empty = preload.entries[preload.count++];
    // The entry is made by hand, so it is neither marked preloaded nor counted in the colour mask.
    // That is what leaves the slot's write mask 0 while its texture and output still take their
    // place.
    empty.slot = 0;
    cframe_fs_empty_texture(empty.texture, Format(kRgba8), 1);
    AddColour(&preload, &frame, 1, kRgba8);
    Block block(CFRAME_PREFRAME_BASE_BYTES + 2 * CFRAME_PREFRAME_ENTRY_BYTES);
    uint8_t dcd[CFRAME_FS_DCD_BYTES] = {};
    cframe_frame_shader_result result;
    cframe_fs_fill_preload(block.data(), dcd, &frame, &preload, &result);
    const uint8_t* data = block.data();
    // With two entries the textures take 2 x 32 bytes from byte 1536, so the samplers start 64
    // bytes later, at 1600. The table holds one word for the textures and one for the samplers.
    const uint64_t textures = reinterpret_cast<uint64_t>(data + 1536);
    uint32_t words[2];
    memcpy(words, data + 888, sizeof(words));
    // The low 28 bits hold the address in 16-byte units: an address ending in 0x2600 is stored as
    // 0x260. Both sides are masked because the top four bits of the word carry something else,
    // checked on the next line.
    EXPECT_EQ(static_cast<uint32_t>(textures / 16) & 0x0FFFFFFFu, words[0] & 0x0FFFFFFFu);
    EXPECT_EQ(1u, words[0] >> 28);
    EXPECT_EQ(static_cast<uint32_t>((textures + 64) / 16) & 0x0FFFFFFFu, words[1] & 0x0FFFFFFFu);
    EXPECT_EQ(1u, words[1] >> 28);
    // The empty slot: only the null bit and the format code.
    EXPECT_EQ(0x40u, data[1536 + 15] & 0x40u);
    // Even an empty texture keeps the target's own code when the slot is stored. The real texture
    // follows 32 bytes on and must not have the null bit.
    EXPECT_EQ(kRgba8, Get<DL::Tsharp::ViewFormat>(data + 1536));
    EXPECT_EQ(0u, Get<DL::Tsharp::NullTexture>(data + 1536 + 32));
    // Default samplers, with the no-draw-work bit.
    const uint8_t expected[8] = {0x28, 0x09, 0, 0, 0, 0, 0, 0x08 | 0x20};
    // Samplers lie 16 bytes apart but eight bytes of each are compared. The last of those is 0x28,
    // of which 0x20 comes from no_draw_work.
    for (uint32_t i = 0; i < 2; ++i) {
        EXPECT_EQ(0, memcmp(expected, data + 1600 + 16 * i, sizeof(expected))) << i;
    }
    // Slot 0 writes nothing; its output still counts.
    const View v{block.data()};
    EXPECT_EQ(0u, Get<DL::Bsd::ColorWriteMask>(v.Bsd(0)));
    EXPECT_EQ(0xFu, Get<DL::Bsd::ColorWriteMask>(v.Bsd(1)));
    // Slot 0 still adds its 4 to the sum, so 4 + 4 = 8 is expected although its write mask is 0.
    EXPECT_EQ(8u, Get<DL::Fsd::OutputSize>(v.Fsd()));
    // A slot that is not stored gets code 37.
    uint8_t unstored[CFRAME_FS_TEXTURE_BYTES];
    cframe_fs_empty_texture(unstored, Format(kRgba16f), 0);
    // The format asked for was code 97; with the stored argument 0 it is replaced by 37.
    EXPECT_EQ(37u, Get<DL::Tsharp::ViewFormat>(unstored));
}

TEST(FrameShaderPreload, DepthOnlyPreloadWritesDepthAlone)
{
    cframe_fs_frame frame = Frame(32, 32, 0, 0);
    cframe_fs_preload preload{};
    cframe_fs_entry& e = preload.entries[preload.count++];
    e.slot = CFRAME_SLOT_DEPTH;
    e.preloaded = 1;
    e.in_place = 1;
    // The depth flag is set beside the entry, and the colour mask stays 0. The fill gets both the
    // entry and the flag, as it does for colour through the mask.
    preload.depth = 1;
    Block block(CFRAME_PREFRAME_BASE_BYTES + CFRAME_PREFRAME_ENTRY_BYTES);
    uint8_t dcd[CFRAME_FS_DCD_BYTES] = {};
    cframe_frame_shader_result result;
    cframe_fs_fill_preload(block.data(), dcd, &frame, &preload, &result);
    const View v{block.data()};
    EXPECT_EQ(1u, Get<DL::Isd::NumPrefetchAttr>(v.Isd()));
    EXPECT_EQ(2u, Get<DL::Pfd::BypassDestination>(v.Pfd(0)));
    EXPECT_EQ(1u, Get<DL::Dsd::DepthWriteEnable>(v.Dsd()));
    EXPECT_EQ(1u, Get<DL::Dsd::ODepthEnable>(v.Dsd()));
    EXPECT_EQ(0u, Get<DL::Dsd::OStencilEnable>(v.Dsd()));
    EXPECT_EQ(1u, Get<DL::Dsd::LzEndPipe>(v.Dsd()));
    // With no colour target the output size does not fall to 0: both records hold 2, while the
    // target mask is 0.
    EXPECT_EQ(2u, Get<DL::Dsd::FsOutputSize>(v.Dsd()));
    EXPECT_EQ(2u, Get<DL::Fsd::OutputSize>(v.Fsd()));
    EXPECT_EQ(0u, Get<DL::Fsd::RtMask>(v.Fsd()));
    EXPECT_EQ(0x88u, Get<DL::Dyd::SampleLocation>(v.Dyd()));
    EXPECT_EQ(1u, result.pre_texcoord);
}

TEST(FrameShaderPreload, StencilSlotsLoadIntoStencilUnlessTheViewIsADepthFormat)
{
    struct Case {
        uint32_t view;
        uint32_t destination;
    };
    // Views 125 and 129 load through destination 2, the one a depth slot uses, while view 30 goes
    // to stencil itself, destination 3.
    const Case cases[] = {{125, 2}, {129, 2}, {30, 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.view);
        cframe_fs_frame frame = Frame(8, 8, 0, 0);
        cframe_fs_preload preload{};
        cframe_fs_entry& e = preload.entries[preload.count++];
        e.slot = CFRAME_SLOT_STENCIL;
        e.preloaded = 1;
        // The code goes into the descriptor alone and e.format stays zeroed, so the destination
        // expected for each case has to come from the view code.
        DL::Store<DL::Tsharp::ViewFormat>(e.texture, c.view);
        preload.stencil = 1;
        Block block(CFRAME_PREFRAME_BASE_BYTES + CFRAME_PREFRAME_ENTRY_BYTES);
        uint8_t dcd[CFRAME_FS_DCD_BYTES] = {};
        cframe_frame_shader_result result;
        cframe_fs_fill_preload(block.data(), dcd, &frame, &preload, &result);
        const View v{block.data()};
        EXPECT_EQ(c.destination, Get<DL::Pfd::BypassDestination>(v.Pfd(0)));
        // Stencil output is enabled in the three cases alike, also where the fetch goes to
        // destination 2.
        EXPECT_EQ(1u, Get<DL::Dsd::OStencilEnable>(v.Dsd()));
        // The texture reads a stencil-only view as the packed one.
        EXPECT_EQ(c.view == 125 ? 129u : c.view, Get<DL::Tsharp::ViewFormat>(block.data() + 1536));
    }
}

TEST(FrameShaderPreload, WideFormatsCountEightBytesOfOutput)
{
    struct Case {
        uint32_t id;
        uint32_t output;
    };
    // One target per case shows its own contribution: codes 98 and 109 count 8, codes 97 and 37
    // count 4. A code missing from the wide class would make the output size too small for its
    // target.
    const Case cases[] = {{kWide98, 8}, {kRgba32f, 8}, {kRgba16f, 4}, {kRgba8, 4}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        cframe_fs_frame frame = Frame(8, 8, 0, 0);
        cframe_fs_preload preload{};
        AddColour(&preload, &frame, 0, c.id);
        Block block(CFRAME_PREFRAME_BASE_BYTES + CFRAME_PREFRAME_ENTRY_BYTES);
        uint8_t dcd[CFRAME_FS_DCD_BYTES] = {};
        cframe_frame_shader_result result;
        cframe_fs_fill_preload(block.data(), dcd, &frame, &preload, &result);
        const View v{block.data()};
        EXPECT_EQ(c.output, Get<DL::Fsd::OutputSize>(v.Fsd()));
        EXPECT_EQ(c.output, Get<DL::Dsd::FsOutputSize>(v.Dsd()));
    }
}

TEST(FrameShaderPreload, SourceOfAnotherSizeLoadsAtThePixelAndDropsTexcoords)
{
    cframe_fs_frame frame = Frame(64, 64, 0, 0);
    frame.source_size_differs = 1;
    frame.clear_region_set = 1;
    // Elements 2 and 3 are the last column and row of the clear region, both inclusive. They lie
    // outside the 64 x 64 frame, so growth of the viewport is visible below as 96 and 80.
    frame.clear_region[2] = 95;
    frame.clear_region[3] = 79;
    cframe_fs_preload preload{};
    // Slot 1 is added first, so entry 0 belongs to slot 1 and entry 1 to the empty slot 0. The
    // loop over the fetches therefore covers one real and one empty source.
    AddColour(&preload, &frame, 1, kRgba8);
    // Slot 0 without a source: an empty texture, so the viewport grows over
    // the clear region (every preload is in place).
    cframe_fs_entry& empty = preload.entries[preload.count++];
    empty.slot = 0;
    cframe_fs_empty_texture(empty.texture, Format(kRgba8), 1);
    Block block(CFRAME_PREFRAME_BASE_BYTES + 2 * CFRAME_PREFRAME_ENTRY_BYTES);
    uint8_t dcd[CFRAME_FS_DCD_BYTES] = {};
    cframe_frame_shader_result result;
    cframe_fs_fill_preload(block.data(), dcd, &frame, &preload, &result);
    const View v{block.data()};
    for (uint32_t i = 0; i < 2; ++i) {
        // Operation 3 loads the texel at the pixel's own position, since scaled coordinates would
        // not match a source of another size. The fetch then names no coordinate attribute and
        // holds 127 instead.
        EXPECT_EQ(3u, Get<DL::Pfd::SampleOp>(v.Pfd(i))) << i;
        EXPECT_EQ(127u, Get<DL::Pfd::AttrIndex>(v.Pfd(i))) << i;
    }
    EXPECT_EQ(0u, Get<DL::Isd::NumPebComp>(v.Isd()));
    EXPECT_EQ(0u, Get<DL::Isd::PointCoordInPeb>(v.Isd()));
    EXPECT_EQ(0u, Get<DL::Rsd::NumPebComp>(v.Rsd()));
    EXPECT_EQ(0u, result.pre_texcoord);
    // The viewport limit is one past the region, 95 + 1 = 96 and 79 + 1 = 80, while the scissor
    // keeps the inclusive 95 and 79.
    EXPECT_EQ(96u, Get<DL::Vpd::MaxX>(v.Dyd()));
    EXPECT_EQ(80u, Get<DL::Vpd::MaxY>(v.Dyd()));
    EXPECT_EQ(95u, Get<DL::Vpd::ScissorMaxX>(v.Dyd()));
    EXPECT_EQ(79u, Get<DL::Vpd::ScissorMaxY>(v.Dyd()));
}

TEST(FrameShaderPreload, PartialRectangleScissorsAndLoadsAtThePixel)
{
    cframe_fs_frame frame = Frame(64, 64, 0, 0);
    frame.partial_rect = 1;
    // The rectangle is given as start and end corners with the end left out, so 40 and 20 become
    // scissor maxima 39 and 19. The frame's source size flag is not set; the rectangle alone
    // switches the fetch to a load at the pixel.
    const uint32_t rect[4] = {8, 4, 40, 20};
    memcpy(frame.rect, rect, sizeof(rect));
    cframe_fs_preload preload{};
    AddColour(&preload, &frame, 0, kRgba8);
    Block block(CFRAME_PREFRAME_BASE_BYTES + CFRAME_PREFRAME_ENTRY_BYTES);
    uint8_t dcd[CFRAME_FS_DCD_BYTES] = {};
    cframe_frame_shader_result result;
    cframe_fs_fill_preload(block.data(), dcd, &frame, &preload, &result);
    const View v{block.data()};
    EXPECT_EQ(8u, Get<DL::Vpd::ScissorMinX>(v.Dyd()));
    EXPECT_EQ(4u, Get<DL::Vpd::ScissorMinY>(v.Dyd()));
    EXPECT_EQ(39u, Get<DL::Vpd::ScissorMaxX>(v.Dyd()));
    EXPECT_EQ(19u, Get<DL::Vpd::ScissorMaxY>(v.Dyd()));
    EXPECT_EQ(3u, Get<DL::Pfd::SampleOp>(v.Pfd(0)));
    EXPECT_EQ(0u, Get<DL::Isd::NumPebComp>(v.Isd()));
    EXPECT_EQ(0u, Get<DL::Rsd::NumPebComp>(v.Rsd()));
    // This bit has a plain bit number rather than a field type, so it is read with GetBits and a
    // width of 1.
    EXPECT_EQ(1u, DL::GetBits(v.Rsd(), DL::Rsd::SCISSOR_MODE_BIT, 1));
    EXPECT_EQ(0u, result.pre_texcoord);
}

TEST(FrameShaderPreload, MultisampledSourcesLoadTheirSampleAndShadePerSample)
{
    cframe_fs_frame frame = Frame(16, 16, 1, 1);
    cframe_fs_preload preload{};
    AddColour(&preload, &frame, 0, kRgba8);
    // Set after AddColour, which leaves the member 0. It makes the fetch load the sample being
    // shaded, operation 4, in place of a filtered fetch.
    preload.entries[0].multisampled = 1;
    Block block(CFRAME_PREFRAME_BASE_BYTES + CFRAME_PREFRAME_ENTRY_BYTES);
    uint8_t dcd[CFRAME_FS_DCD_BYTES] = {};
    cframe_frame_shader_result result;
    cframe_fs_fill_preload(block.data(), dcd, &frame, &preload, &result);
    const View v{block.data()};
    EXPECT_EQ(4u, Get<DL::Pfd::SampleOp>(v.Pfd(0)));
    EXPECT_EQ(127u, Get<DL::Pfd::AttrIndex>(v.Pfd(0)));
    // Loading a sample of its own needs the shader to run once for each sample, so the three
    // records must agree. If one of them kept 0, the pipeline would be described in two ways.
    EXPECT_EQ(1u, Get<DL::Isd::SampleShading>(v.Isd()));
    EXPECT_EQ(1u, Get<DL::Dsd::SampleShading>(v.Dsd()));
    EXPECT_EQ(1u, Get<DL::Fsd::SampleShading>(v.Fsd()));
    EXPECT_EQ(0x44CCu, Get<DL::Dyd::SampleLocation>(v.Dyd()));
}

// Each fetch of both frame shaders is placed by the sample mode of its
// Isd: at the centre of a single-sampled frame, at the sample on a
// multisampled one, whether or not the Isd shades per sample.
TEST(FrameShaderSlotKinds, FetchLocationsFollowTheSampleMode)
{
    struct Case {
        uint32_t msaa_mode;
        uint32_t storage_mode;
        uint32_t location;
    };
    // The storage mode varies while the expected location follows the first number alone: 0 for
    // sample mode 0, 2 for modes 1 and 2. A location derived from the storage mode would fail on
    // {0, 1, 0} or {1, 0, 2}.
    const Case kCases[] = {{0, 0, 0}, {0, 1, 0}, {1, 0, 2}, {2, 1, 2}, {2, 2, 2}, {1, 3, 2}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(testing::Message() << "msaa " << c.msaa_mode << ", storage " << c.storage_mode);
        {
            cframe_fs_frame frame = Frame(64, 32, c.msaa_mode, c.storage_mode);
            cframe_fs_preload preload{};
            AddColour(&preload, &frame, 0, kRgba8);
            // Slots 0 and 2 leave a gap, yet the fetches are read at entries 0 and 1: a preload
            // has one fetch per entry. A resolve counts by slot instead, as a later test shows.
            AddColour(&preload, &frame, 2, kRgba8);
            Block block(CFRAME_PREFRAME_BASE_BYTES + 2 * CFRAME_PREFRAME_ENTRY_BYTES);
            uint8_t dcd[CFRAME_FS_DCD_BYTES] = {};
            cframe_frame_shader_result result;
            cframe_fs_fill_preload(block.data(), dcd, &frame, &preload, &result);
            const View v{block.data()};
            for (uint32_t i = 0; i < 2; ++i) {
                EXPECT_EQ(c.location, Get<DL::Pfd::InterpolationLocation>(v.Pfd(i))) << "preload fetch " << i;
            }
        }
        {
            cframe_fs_frame frame = Frame(64, 32, c.msaa_mode, c.storage_mode);
            frame.formats[0] = Format(kRgba16ui);
            frame.formats[1] = Format(kRgba16ui);
            cframe_fs_resolve resolve{};
            resolve.mask = 0x3;
            Block block(CFRAME_POSTFRAME_BYTES);
            // A resolve writes a second record outside its block; the half-float test below checks
            // that the draw call points at it.
            Block record(CFRAME_POSTFRAME_RECORD_BYTES);
            uint8_t dcd[CFRAME_FS_DCD_BYTES] = {};
            cframe_fs_fill_resolve(block.data(), record.data(), dcd, &frame, &resolve);
            const View v{block.data()};
            for (uint32_t i = 0; i < 2; ++i) {
                EXPECT_EQ(c.location, Get<DL::Pfd::InterpolationLocation>(v.Pfd(i))) << "resolve fetch " << i;
            }
        }
    }
}

// A copy program's fragment executable whose interpolation setup has
// `fetches` pixel fetches (attribute 5, perspective, texture 3) and two
// attributes (attribute 9, perspective).
struct CopyProgram {
    // The header holds the fetch count in its low four bits and the attribute count from bit 4, so
    // one fetch gives 0x21. Fetches start at byte 8 and attributes at byte 72, which leaves room
    // for eight fetches.
    explicit CopyProgram(uint32_t fetches)
    {
        const uint64_t header = fetches | (2u << 4);
        memcpy(varying, &header, sizeof(header));
        for (uint32_t i = 0; i < fetches; ++i) {
            uint8_t* pfd = varying + 8 + 8 * i;
            DL::Store<DL::Pfd::AttrIndex>(pfd, 5u);
            DL::Store<DL::Pfd::InterpolationMode>(pfd, 2u);
            DL::Store<DL::Pfd::Tsharp>(pfd, 3u);
        }
        for (uint32_t i = 0; i < 2; ++i) {
            uint8_t* nad = varying + 72 + 4 * i;
            DL::Store<DL::Nad::AttrIndex>(nad, 9u + i);
            DL::Store<DL::Nad::InterpolationMode>(nad, 2u);
        }
        // The tables point at this object's own array and the entry at its own tables. A copy
        // would still point into the original, so the object must stay where it was built until
        // the fill has read it.
        tables.fragment_varying = varying;
        entry.tables = &tables;
    }
    uint8_t varying[CPOM_PART_FRAGMENT_VARYING_SIZE] = {};
    cpom_stage_tables tables{};
    cpom_variant_entry entry{};
};

// On a single-sampled frame the copy program runs with its own
// interpolation setup, rewritten for the frame: linear fetches from the
// attribute before the named one, at the pixel for a source of another
// size; without fetches its first attribute is rewritten instead.  Its
// constants and thread storage are named by the block.
TEST(FrameShaderProgramPreload, ASingleSampledFrameRunsTheProgramsInterpolationSetup)
{
    struct Case {
        uint32_t fetches;
        uint8_t size_differs;
    };
    for (const Case c : {Case{1, 0}, Case{1, 1}, Case{0, 0}, Case{0, 1}}) {
        SCOPED_TRACE(testing::Message() << c.fetches << " fetches, size differs " << int(c.size_differs));
        cframe_fs_frame frame = Frame(64, 32, 0, 0);
        frame.source_size_differs = c.size_differs;
        CopyProgram copy(c.fetches);
        cframe_fs_program_preload program{};
        AddColour(&program.preload, &frame, 0, kRgba8);
        program.fragment = &copy.entry;
        Block block(CFRAME_PREFRAME_BASE_BYTES + CFRAME_PREFRAME_ENTRY_BYTES);
        Block constants(64);
        Block storage(64);
        program.constants = reinterpret_cast<uint64_t>(constants.data());
        // Three units are stored as 2 in the constant record, because the field holds the size
        // less one.
        program.constant_units = 3;
        program.thread_storage = reinterpret_cast<uint64_t>(storage.data());
        program.thread_storage_code = 2;
        uint8_t dcd[CFRAME_FS_DCD_BYTES] = {};
        cframe_frame_shader_result result;
        cframe_fs_fill_program_preload(block.data(), dcd, &frame, &program, &result);
        const View v{block.data()};
        const uint8_t* isd = v.Isd();
        EXPECT_EQ(c.fetches, Get<DL::Isd::NumPrefetchAttr>(isd));
        EXPECT_EQ(2u, Get<DL::Isd::NumNormalAttr>(isd));
        EXPECT_EQ(0xFFFFu, Get<DL::Isd::SampleMask>(isd));
        EXPECT_EQ(0u, Get<DL::Isd::WInPeb>(isd));
        // Bypass is off, unlike in the fixed preload: here the program's shader produces the
        // colour from what it fetched.
        EXPECT_EQ(0u, Get<DL::Isd::BypassEnable>(isd));
        EXPECT_EQ(0u, Get<DL::Isd::MsaaMode>(isd));
        EXPECT_EQ(c.size_differs != 0 ? 0u : 1u, Get<DL::Isd::PointCoordInPeb>(isd));
        EXPECT_EQ(c.size_differs != 0 ? 0u : 2u, Get<DL::Isd::NumPebComp>(isd));
        EXPECT_EQ(Get<DL::Isd::NumPebComp>(isd), Get<DL::Rsd::NumPebComp>(v.Rsd()));
        const uint8_t* nad0 = isd + DL::Isd::NadArray::offset / 8;
        const uint8_t* nad1 = nad0 + 4;
        if (c.fetches != 0) {
            const uint8_t* pfd = v.Pfd(0);
            // The program named attribute 5 with perspective mode 2; the rewritten fetch names 4
            // with mode 1. Texture 3 stays as the program had it.
            EXPECT_EQ(4u, Get<DL::Pfd::AttrIndex>(pfd));
            EXPECT_EQ(1u, Get<DL::Pfd::InterpolationMode>(pfd));
            EXPECT_EQ(c.size_differs != 0 ? 3u : 0u, Get<DL::Pfd::SampleOp>(pfd));
            EXPECT_EQ(3u, Get<DL::Pfd::Tsharp>(pfd));
            EXPECT_EQ(9u, Get<DL::Nad::AttrIndex>(nad0)) << "the program's attributes as they are";
            EXPECT_EQ(2u, Get<DL::Nad::InterpolationMode>(nad0));
        } else {
            // With no fetch to rewrite, attribute 9 becomes 8 and its mode 2 becomes 1. The second
            // attribute keeps 10 and mode 2 in both kinds of case, so the rewrite stops after the
            // first.
            EXPECT_EQ(8u, Get<DL::Nad::AttrIndex>(nad0));
            EXPECT_EQ(1u, Get<DL::Nad::InterpolationMode>(nad0));
        }
        EXPECT_EQ(10u, Get<DL::Nad::AttrIndex>(nad1));
        EXPECT_EQ(2u, Get<DL::Nad::InterpolationMode>(nad1));
        EXPECT_EQ(c.size_differs != 0 ? 0u : 1u, result.pre_texcoord);
        // The constant record: the fragment group's size in 32-byte units
        // less one, and the block's address in 16-byte units.
        const uint8_t* record = block.data() + CFRAME_FS_CONSTANTS_BYTE;
        EXPECT_EQ(2u, record[5] & 0x7Fu);
        uint32_t address = 0;
        memcpy(&address, record + 28, sizeof(address));
        EXPECT_EQ((program.constants >> 4) & 0xFFFFFFFu, address & 0xFFFFFFFu);
        const uint8_t* tsd = block.data() + CFRAME_FS_TSD_BYTE;
        EXPECT_EQ(0x82u, tsd[0]) << "bit 7 and TlsSize 2";
        EXPECT_EQ(program.thread_storage, Get<DL::Tsd::TlsBasePtr>(tsd));
    }
}

// Without constants or thread storage the block names neither, and a
// multisampled frame keeps the fixed attribute setup whatever the program's.
TEST(FrameShaderProgramPreload, WithoutConstantsOrStorageNothingIsNamed)
{
    cframe_fs_frame frame = Frame(64, 32, 2, 3);
    CopyProgram copy(1);
    cframe_fs_program_preload program{};
    AddColour(&program.preload, &frame, 0, kRgba8);
    program.fragment = &copy.entry;
    Block block(CFRAME_PREFRAME_BASE_BYTES + CFRAME_PREFRAME_ENTRY_BYTES);
    uint8_t dcd[CFRAME_FS_DCD_BYTES] = {};
    cframe_frame_shader_result result;
    cframe_fs_fill_program_preload(block.data(), dcd, &frame, &program, &result);
    const View v{block.data()};
    // The program brings one fetch, so 0 here shows that its setup was not taken over on the
    // multisampled frame.
    EXPECT_EQ(0u, Get<DL::Isd::NumPrefetchAttr>(v.Isd()));
    EXPECT_EQ(128u, v.Isd()[DL::Isd::NadArray::offset / 8]);
    const uint8_t* record = block.data() + CFRAME_FS_CONSTANTS_BYTE;
    // The 36 bytes include the size at byte 5 and the address at byte 28, so neither a leftover
    // size nor an address can pass.
    for (uint32_t i = 0; i < 36; ++i) {
        EXPECT_EQ(0u, record[i]) << "constant record byte " << i;
    }
    const uint8_t* tsd = block.data() + CFRAME_FS_TSD_BYTE;
    EXPECT_EQ(0x80u, tsd[0]);
    EXPECT_EQ(0u, Get<DL::Tsd::TlsBasePtr>(tsd));
}

TEST(FrameShaderResolve, TargetsThatTakePart)
{
    struct Case {
        const char* name;
        uint32_t ids[3];
        uint32_t present;
        uint32_t storage_mode;
        uint32_t mask;
    };
    const Case cases[] = {
        {"half floats of a frame storing resolved samples", {kRgba16f, kRgba16f, kRgba8}, 0x7, 1, 0x3},
        {"the same on a frame storing every sample", {kRgba16f, kRgba16f, kRgba8}, 0x7, 3, 0x0},
        {"unorm targets resolve as they are written back", {kRgba8, kRgba8, kRgba8}, 0x7, 1, 0x0},
        {"a two-plane YUV target on any frame", {kYuv420, kRgba8, kRgba8}, 0x1, 0, 0x1},
        {"absent targets never", {kRgba16f, kRgba32f, kRgba8}, 0x2, 1, 0x2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Formats are filled in for the three targets even where the present mask leaves them out.
        // The last case has a half float in target 0 but presents only target 1, so the result 0x2
        // depends on the mask.
        cobj_format formats[CFRAME_PASS_TARGETS] = {};
        for (uint32_t i = 0; i < 3; ++i) {
            formats[i] = Format(c.ids[i]);
        }
        EXPECT_EQ(c.mask, cframe_fs_resolve_mask(formats, c.present, c.storage_mode));
    }
}

TEST(FrameShaderResolve, HalfFloatTargetsResolveInTheTileUnit)
{
    cframe_fs_frame frame = Frame(128, 64, 2, 1);
    frame.formats[0] = Format(kRgba16f);
    frame.formats[1] = Format(kRgba16f);
    cframe_fs_resolve resolve{};
    resolve.mask = 0x3;
    resolve.fsd[8] = 0x5A;  // the program counter's low byte survives
    Block block(CFRAME_POSTFRAME_BYTES);
    Block record(CFRAME_POSTFRAME_RECORD_BYTES);
    uint8_t dcd[CFRAME_FS_DCD_BYTES] = {};
    cframe_fs_fill_resolve(block.data(), record.data(), dcd, &frame, &resolve);
    const View v{block.data()};
    EXPECT_EQ(0xEAA26E26u, Get<DL::Dyd::SampleLocation>(v.Dyd()));
    EXPECT_EQ(2u, Get<DL::Isd::MsaaMode>(v.Isd()));
    // The two ways of resolving exclude each other: here the tile unit averages the samples, so
    // the shader neither loads the tile nor runs per sample. The next test expects the opposite
    // values.
    EXPECT_EQ(1u, Get<DL::Isd::ResolveEnable>(v.Isd()));
    EXPECT_EQ(0u, Get<DL::Isd::LoadTileEnable>(v.Isd()));
    EXPECT_EQ(0u, Get<DL::Isd::SampleShading>(v.Isd()));
    EXPECT_EQ(0u, Get<DL::Isd::BypassEnable>(v.Isd()));
    EXPECT_EQ(2u, Get<DL::Isd::NumPrefetchAttr>(v.Isd()));
    EXPECT_EQ(2u, Get<DL::Pfd::InterpolationLocation>(v.Pfd(1)));
    EXPECT_EQ(1u, Get<DL::Fsd::FsOn>(v.Fsd()));
    EXPECT_EQ(0u, Get<DL::Fsd::SampleShading>(v.Fsd()));
    EXPECT_EQ(1u, Get<DL::Fsd::LodHelpPixelModeEnable>(v.Fsd()));
    EXPECT_EQ(8u, Get<DL::Fsd::OutputSize>(v.Fsd()));
    EXPECT_EQ(0x5Au, v.Fsd()[8]);
    EXPECT_EQ(8u, Get<DL::Dsd::FsOutputSize>(v.Dsd()));
    EXPECT_EQ(1u, Get<DL::Dsd::LoadCmdEnable>(v.Dsd()));
    EXPECT_EQ(1u, Get<DL::Dsd::NormalAttrEnable>(v.Dsd()));
    EXPECT_EQ(0u, Get<DL::Dsd::SampleShading>(v.Dsd()));
    // Mode 3 stands in slot 0 alone and goes with the tile unit's resolve; when the shader loads
    // the tile, the next test expects 2 there as well.
    EXPECT_EQ(3u, Get<DL::Bsd::BlendMode>(v.Bsd(0)));
    for (uint32_t i = 1; i < 8; ++i) {
        EXPECT_EQ(2u, Get<DL::Bsd::BlendMode>(v.Bsd(i))) << i;
    }
    for (uint32_t i = 0; i < 8; ++i) {
        EXPECT_EQ(1u, Get<DL::Bsd::UseDest>(v.Bsd(i))) << i;
        // The eight slots use the destination, but slots 2 to 7 get write mask 0, so targets
        // outside the resolve mask 0x3 are left as they were.
        EXPECT_EQ(i < 2 ? 0xFu : 0u, Get<DL::Bsd::ColorWriteMask>(v.Bsd(i))) << i;
    }
    const uint64_t r = reinterpret_cast<uint64_t>(record.data());
    EXPECT_EQ(r & 0xFFFFFFFFu, Get<DL::Dcd::RmuPtr>(dcd));
    EXPECT_EQ((r + 128) & 0xFFFFFFFFu, Get<DL::Dcd::BindlessPtr>(dcd));
    EXPECT_EQ(reinterpret_cast<uint64_t>(block.data()) & 0xFFFFFFFFu, Get<DL::Dcd::PsoPtr>(dcd));
}

TEST(FrameShaderResolve, OtherClassesLoadTheTileAndShadePerSample)
{
    cframe_fs_frame frame = Frame(32, 32, 1, 1);
    frame.formats[0] = Format(kRgba16f);
    frame.formats[2] = Format(kRgba32f);
    frame.formats[3] = Format(kRgba16ui);
    cframe_fs_resolve resolve{};
    // Mask 0xD is slots 0, 2 and 3. The slots mix a half float, a 32-bit float and an integer
    // format, and slot 1 is a gap that adds nothing to the output size of 4 + 8 + 4 but still gets
    // a fetch.
    resolve.mask = 0xD;
    Block block(CFRAME_POSTFRAME_BYTES);
    Block record(CFRAME_POSTFRAME_RECORD_BYTES);
    uint8_t dcd[CFRAME_FS_DCD_BYTES] = {};
    cframe_fs_fill_resolve(block.data(), record.data(), dcd, &frame, &resolve);
    const View v{block.data()};
    EXPECT_EQ(0u, Get<DL::Isd::ResolveEnable>(v.Isd()));
    EXPECT_EQ(1u, Get<DL::Isd::LoadTileEnable>(v.Isd()));
    EXPECT_EQ(1u, Get<DL::Isd::SampleShading>(v.Isd()));
    EXPECT_EQ(1u, Get<DL::Fsd::SampleShading>(v.Fsd()));
    EXPECT_EQ(1u, Get<DL::Dsd::SampleShading>(v.Dsd()));
    // Half float 4, 32-bit float 8, 16-bit integer 4.
    EXPECT_EQ(16u, Get<DL::Fsd::OutputSize>(v.Fsd()));
    EXPECT_EQ(2u, Get<DL::Bsd::BlendMode>(v.Bsd(0)));
    // Every slot up to the last taking part gets a fetch.
    EXPECT_EQ(4u, Get<DL::Isd::NumPrefetchAttr>(v.Isd()));
    EXPECT_EQ(0x44CCu, Get<DL::Dyd::SampleLocation>(v.Dyd()));
}

TEST(FrameShaderApply, FrameModesAndCleanTileWrites)
{
    struct Case {
        const char* name;
        uint32_t pre;
        uint32_t post;
        uint8_t fresh;
        uint8_t colour_clean;
        uint32_t pre_frame;
        uint32_t post_frame;
        uint32_t rtd_clean;
    };
    const Case cases[] = {
        {"preload in place", 2, 0, 0, 0, 2, 0, 0},
        {"preload with fresh checksums", 2, 0, 1, 0, 1, 0, 1},
        {"resolve alone", 0, 1, 0, 0, 0, 1, 1},
        {"both", 2, 1, 0, 0, 1, 1, 1},
        {"neither", 0, 0, 0, 1, 0, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uint8_t fbd[Kmd::GLES_FBD_HEADER_BYTES] = {};
        uint8_t rtds[CFRAME_PASS_TARGETS * Kmd::GLES_RTD_BYTES] = {};
        cframe_frame_shader_result result;
        result.pre_mode = c.pre;
        result.post_mode = c.post;
        result.colour_clean = c.colour_clean;
        result.depth_stencil_clean = 0;
        result.pre_texcoord = 0;
        cframe_fs_apply apply{};
        apply.fresh_checksums = c.fresh;
        apply.limit = 2;
        // The address is wider than 32 bits so that truncation shows: the frame descriptor must
        // hold 0x34567880. Without a preload or a resolve it must hold 0.
        apply.pair_address = c.pre != 0 || c.post != 0 ? 0x1234567880ull : 0;
        cframe_fs_apply_to_pass(fbd, rtds, &result, &apply);
        // Mode 2 survives when the preload is on its own. Fresh checksums or a resolve turn it
        // into 1, as in the second and fourth cases.
        EXPECT_EQ(c.pre_frame, cframe_desc_get(fbd, Kmd::FBD_PRE_FRAME));
        EXPECT_EQ(c.post_frame, cframe_desc_get(fbd, Kmd::FBD_POST_FRAME));
        EXPECT_EQ(0u, cframe_desc_get(fbd, Kmd::FBD_PRE_FRAME_TEXCOORD_MODE));
        EXPECT_EQ(1u, cframe_desc_get(fbd, Kmd::FBD_POST_FRAME_NEXT));
        EXPECT_EQ(apply.pair_address & 0xFFFFFFFFu, cframe_desc_get(fbd, Kmd::FBD_FRAME_SHADER_DCD_PTR));
        // Depth follows the resolve and the fresh checksums, since depth_stencil_clean is 0
        // throughout. The colour bit also reacts to colour_clean, so the case with neither shader
        // expects 1 for colour and 0 here.
        const uint32_t depth_clean = c.post != 0 || c.fresh != 0 ? 1u : 0u;
        EXPECT_EQ(depth_clean, cframe_desc_get(fbd, Kmd::FBD_DEPTH_CLEAN_TILE_WRITE_ENABLE));
        for (uint32_t i = 0; i < CFRAME_PASS_TARGETS; ++i) {
            // With a limit of 2, targets 0 and 1 may get the bit, and the remaining descriptors
            // must stay untouched.
            const uint32_t expected = i < apply.limit ? c.rtd_clean : 0u;
            EXPECT_EQ(expected, cframe_desc_get(rtds + Kmd::GLES_RTD_BYTES * i, Kmd::RTD_COLOR_CLEAN_TILE_WRITE_ENABLE))
                << i;
        }
    }
}

TEST(FrameShaderApply, CompressedTargetsReadBackOnAnUnalignedArea)
{
    struct Case {
        uint32_t area[4];
        uint32_t read_back;
    };
    // Areas are inclusive corners. {32, 4, 63, 7} covers x 32 to 64 and y 4 to 8 and needs no read
    // back, while a right edge at 100 or a left edge at 16 does. The cases fit steps of 32 across
    // and 4 down.
    const Case cases[] = {{{0, 0, 63, 63}, 0}, {{0, 0, 99, 99}, 1}, {{32, 4, 63, 7}, 0}, {{16, 0, 63, 63}, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.area[2]);
        uint8_t fbd[Kmd::GLES_FBD_HEADER_BYTES] = {};
        uint8_t rtds[CFRAME_PASS_TARGETS * Kmd::GLES_RTD_BYTES] = {};
        uint8_t rsd[16] = {};
        cframe_frame_shader_result result;
        result.pre_mode = 2;
        cframe_fs_apply apply{};
        apply.limit = 1;
        apply.pair_address = 0x80;
        // The read-back bit belongs to the preload's own raster record, so the apply step gets a
        // pointer to it and changes it after the preload was built.
        apply.pre_rsd = rsd;
        apply.vrlc_stored = 1;
        memcpy(apply.area, c.area, sizeof(c.area));
        cframe_fs_apply_to_pass(fbd, rtds, &result, &apply);
        EXPECT_EQ(c.read_back, Get<DL::Rsd::ReadBackDraw>(rsd));
    }
}

}  // namespace frame_shader_test
