// The draw-call, dynamic-state, viewport and thread-storage descriptors:
// exact bits through the direct encoder, the record accessors and the
// instruction encoder's writes.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "umd/desc/dcd.h"
#include "umd/desc/dyd.h"
#include "umd/desc/payload_encoder.h"
#include "umd/desc/tsd.h"
#include "umd/utils/core/bits.h"
#include "test_support.h"

using DirectEncoder = Core::PayloadEncoder<2, void>;

namespace {

template <typename T>
T Read(const uint8_t* p)
{
    T v;
    memcpy(&v, p, sizeof(T));
    return v;
}

}  // namespace

TEST(Viewport, DefaultViewportBytes)
{
    // The device's default: +-131072 in x and y, depth 0 to 1, the whole
    // scissor range.
    GpuDyd dyd{};
    GpuVpd* vpd = GpuDydGetVpd0(&dyd);
    GpuVpdSetMinX(vpd, -0x20000);
    GpuVpdSetMinY(vpd, -0x20000);
    GpuVpdSetMaxX(vpd, 0x20000);
    GpuVpdSetMaxY(vpd, 0x20000);
    GpuVpdSetMinZ(vpd, F32ToU32(0.0f));
    GpuVpdSetMaxZ(vpd, F32ToU32(1.0f));
    GpuVpdSetScissorMinX(vpd, 0);
    GpuVpdSetScissorMinY(vpd, 0);
    GpuVpdSetScissorMaxX(vpd, 0xFFFF);
    GpuVpdSetScissorMaxY(vpd, 0xFFFF);
    const uint32_t words[11] = {0, 0, 0, 0xFFFE0000u, 0xFFFE0000u, 0x20000u, 0x20000u, 0, 0x3F800000u, 0,
                                0xFFFEFFFEu};
    for (unsigned i = 0; i < 11; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(Read<uint32_t>(dyd.bytes + 4 * i), words[i]);
    }
    for (unsigned i = 44; i < sizeof(dyd.bytes); ++i) {
        EXPECT_EQ(dyd.bytes[i], 0u) << i;
    }
    // The record's named members read what the setters stored.
    EXPECT_EQ(vpd->min_x, -0x20000);
    EXPECT_EQ(vpd->max_y, 0x20000);
    EXPECT_EQ(vpd->max_z, 0x3F800000u);
    EXPECT_EQ(vpd->scissor_min_y, 0u);
    EXPECT_EQ(vpd->scissor_max_y, 0xFFFEu);

    // The same through the direct encoder, at the Dyd's place in a command
    // area (bit 4096).
    std::array<uint8_t, 160> image{};
    DirectEncoder e(nullptr, image.data(), image.size(), 4096);
    const unsigned base = GpuDydGetVpd0Offset(4096);
    GpuVpdSetMinXEncode(e, -0x20000, base);
    GpuVpdSetMinYEncode(e, -0x20000, base);
    GpuVpdSetMaxXEncode(e, 0x20000, base);
    GpuVpdSetMaxYEncode(e, 0x20000, base);
    GpuVpdSetMaxZEncode(e, F32ToU32(1.0f), base);
    GpuVpdSetScissorMaxXEncode(e, 0xFFFFu, base);
    GpuVpdSetScissorMaxYEncode(e, 0xFFFFu, base);
    EXPECT_EQ(memcmp(image.data(), dyd.bytes, sizeof(dyd.bytes)), 0);
}

TEST(Viewport, ScissorMaximaAreStoredMinusOne)
{
    struct Case {
        unsigned value;
        uint16_t stored;
    } cases[] = {{0, 0xFFFF}, {1, 0}, {8192, 0x1FFF}, {0xFFFF, 0xFFFE}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        GpuVpd vpd{};
        GpuVpdSetScissorMaxX(&vpd, c.value);
        EXPECT_EQ(vpd.scissor_max_x, c.stored);
        EXPECT_EQ(DescLayout::Vpd::ScissorMax::Pack(c.value, c.value), c.stored | uint32_t{c.stored} << 16);
    }
    EXPECT_EQ(DescLayout::Vpd::ScissorMin::Pack(3, 4), 0x00040003u);
    EXPECT_EQ(DescLayout::Vpd::ZOffsetMinX::Pack(F32ToU32(0.5f), -1), 0xFFFFFFFF3F000000UL);
}

TEST(DynamicState, PlacesAndPartialWrites)
{
    EXPECT_EQ(GpuDydGetDddOffset(4096), 4736u);
    EXPECT_EQ(GpuDydGetDbdArrayElemOffset(0, 4096), 4800u);
    // Blend constants of render target 7 end at Dyd bit 1215.
    EXPECT_EQ(GpuDydGetDbdArrayElemOffset(7, 0) + 64, 1216u);
    EXPECT_EQ(EncUtil::GetOffset<DescLayout::Dyd::Drd>(4096), 4608u);

    std::array<uint8_t, 160> dyd;
    dyd.fill(0xFF);
    DirectEncoder e(nullptr, dyd.data(), dyd.size(), 0);
    // The image enable clears bits 633-639 with it; the draw value keeps
    // the enable and merge mode beside it.
    EncUtil::SetDesc<DescLayout::Dyd::VrsDrawImageEnable>(e, GpuDydVrsDrawImageEnable{1}, 0);
    EXPECT_EQ(dyd[79], 0x01u);
    GpuDydSetVrsDrawValueEncode(e, GPU_DYD_VRS_1X1, 0);
    EXPECT_EQ(dyd[78], 0xF5u);
    GpuDydSetLineWidthEncode(e, F32ToU32(1.0f), 0);
    EXPECT_EQ(Read<uint32_t>(dyd.data() + 52), 0x3F800000u);
    EXPECT_EQ(DescLayout::Dyd::DepthBounds::Pack(F32ToU32(0.0f), F32ToU32(1.0f)), 0x3F80000000000000UL);

    // Through instructions: one SetDesc per field at the area's bits.
    RecordingEncoder<1> r;
    GpuDydSetVrsDrawValueEncode(r, GPU_DYD_VRS_1X1, 4096);
    GpuDydSetSampleLocationEncode(r, 0x88u, 4096);
    EXPECT_EQ(r.writes, (std::vector<Write>{{4720, 4, 5, 32}, {4480, 32, 0x88, 32}}));
}

TEST(DrawCall, PointersKeepTheLowHalfAndEnablesTheirBits)
{
    std::array<uint8_t, 64> dcd{};
    DirectEncoder e(nullptr, dcd.data(), dcd.size(), 1536);
    GpuDcdSetPsoPtrEncode(e, 0x0000004012345680UL, 1536);
    GpuDcdSetDydPtrEncode(e, 0x00000040ABCDEF00UL, 1536);
    GpuDcdSetTsdPtrEncode(e, 0x0000004000000040UL, 1536);
    GpuDcd rec;
    memcpy(&rec, dcd.data(), sizeof(rec));
    EXPECT_EQ(GpuDcdGetPsoPtr(&rec), 0x12345680UL);
    EXPECT_EQ(GpuDcdGetDydPtr(&rec), 0xABCDEF00UL);
    EXPECT_EQ(Read<uint32_t>(dcd.data() + 32), 0x40u);

    // The five enables never touch bits 288 or 294.
    dcd.fill(0);
    dcd[36] = 0x41;
    using namespace DescLayout::Dcd;
    EncUtil::SetDesc<DrawEnables>(e, DrawEnables::Pack(GpuDcdCzEnable{1}, GpuDcdRczTestEnable{0}, GpuDcdBczTestEnable{1},
                                                       GpuDcdBczUpdateEnable{1}, GpuDcdDrawDiscardEnable{1}),
                                  1536);
    EXPECT_EQ(dcd[36], 0x41u | 0x3Au);
    EncUtil::SetDesc<DrawEnables>(e, DrawEnables::Pack({}, {}, {}, {}, {}), 1536);
    EXPECT_EQ(dcd[36], 0x41u);

    // Query words: the result address in 4-byte units, the mode on top.
    const uint64_t result = 0x0000000512345678UL;
    EXPECT_EQ(OcclusionQuery::Pack(static_cast<unsigned>(result >> 2) & 0x3FFFFFFFu, GPU_DCD_OCCLUSION_QUERY_PRECISE),
              0xC48D159Eu);
    EXPECT_EQ(OcclusionQuery::Pack(0, GPU_DCD_OCCLUSION_QUERY_OFF), 0u);
}

TEST(ThreadStorage, FirstWordAndPartialWrites)
{
    using namespace DescLayout::Tsd;
    // The graphics template: one line of vertex cache, one slot.
    EXPECT_EQ(FirstWordFields::Pack(0, 0, 0, 1, 0, 0, 0, 0, 1, 0), 0x80UL);
    // A compute stage with 1,000 bytes of work-group storage: code 10, 32
    // slots, local storage in use.
    EXPECT_EQ(FirstWordFields::Pack(0, 0, 0, 1, 0, 0, 10, 0, 32, 1), 0x80UL | 10UL << 21 | 31UL << 38 | 1UL << 43);

    std::array<uint8_t, 24> tsd;
    tsd.fill(0xFF);
    DirectEncoder e(nullptr, tsd.data(), tsd.size(), 0);
    // WlsSizeScale clears to the end of its 16-bit unit, MaxSmInLsc
    // through bit 47.
    GpuTsdSetWlsSizeScaleEncode(e, 3u, 0);
    EXPECT_EQ(Read<uint16_t>(tsd.data() + 2), 0x001Fu | (3u << 5));
    GpuTsdSetMaxSmInLscEncode(e, 1u, 0);
    EXPECT_EQ(tsd[5], 0x07u | (1u << 3));
    GpuTsdSetWlsSlotsEncode(e, 32u, 0);
    EXPECT_EQ(Read<uint64_t>(tsd.data()) >> 38 & 0x1F, 31u);
    EncUtil::SetDesc<FirstWord>(e, 0x80UL, 0);
    EXPECT_EQ(Read<uint64_t>(tsd.data()) & 0xFFFFFFFFFFFFUL, 0x80UL);
    GpuTsdSetTlsBasePtrEncode(e, 0x0000004000100000UL, 0);
    EXPECT_EQ(Read<uint64_t>(tsd.data() + 8), 0x0000004000100000UL);

    GpuTsd rec{};
    GpuTsdSetTlsSize(&rec, 7);
    GpuTsdSetWlsBasePtr(&rec, 0x1234UL);
    EXPECT_EQ(rec.bytes[0], 7u);
    EXPECT_EQ(Read<uint64_t>(rec.bytes + 16), 0x1234UL);
}
