// The layouts transform feedback hands the GPU, byte for byte: the
// context's 56-byte parameter record and the 32-byte overflow descriptor,
// and the vertices of one captured primitive.
#include <GLES3/gl32.h>

#include <array>

#include <gtest/gtest.h>

#include "gles/cstate/objects/gles_transform_feedback.h"

namespace {

using Bytes56 = std::array<uint8_t, GLES_XFB_PARAMETERS_BYTES>;
using Bytes32 = std::array<uint8_t, GLES_XFB_OVERFLOW_DESCRIPTOR_BYTES>;

TEST(GlesTransformFeedbackLayout, ParameterRecordHoldsEachCaptureBuffersAddressAndSize)
{
    cstate_xfb_streams stream{};
    stream.buffers[0].address = 0x1122334455667788ull;
    stream.buffers[0].size = 0x1'A0B0C0D0ull;  // only the low 32 bits are kept
    stream.buffers[1].address = 0x0000'7F00'0000'0100ull;
    stream.buffers[1].size = 0x40;
    stream.buffers[2].address = 0xDEAD;  // beyond the capture count
    stream.buffers[2].size = 0x10;
    Bytes56 record;
    record.fill(0xEE);
    gles_xfb_write_parameters(record.data(), &stream, 2);
    const Bytes56 expected = {
        0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 0xD0, 0xC0, 0xB0, 0xA0,  // buffer 0
        0x00, 0x01, 0x00, 0x00, 0x00, 0x7F, 0x00, 0x00, 0x40, 0x00, 0x00, 0x00,  // buffer 1
        0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,                                       // buffer 2
        0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,                                       // buffer 3
        0, 0, 0, 0, 0, 0, 0, 0,                                                   // the draw path's
    };
    EXPECT_EQ(record, expected);
}

TEST(GlesTransformFeedbackLayout, OverflowDescriptorPacksThreeTaggedAddresses)
{
    const struct {
        uint64_t a;
        uint64_t b;
        uint64_t c;
        Bytes32 expected;
    } rows[] = {
        {0x0000'1234'5678'9ABCull, 0x0000'0000'0000'0100ull, 0x0000'FFFF'FFFF'FFC0ull,
         {0xBC, 0x9A, 0x78, 0x56, 0x34, 0x12, 0x08, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00,
          0xC0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x04, 0x00, 0, 0, 0, 0, 0, 0, 0, 0}},
        // Address B keeps its 48 low bits only.
        {0, 0xABCD'0000'0000'0040ull, 0,
         {0, 0, 0, 0, 0, 0, 0x08, 0x00, 0x40, 0, 0, 0, 0, 0, 0x02, 0x00, 0, 0, 0, 0, 0, 0, 0x04, 0x00, 0, 0, 0, 0, 0,
          0, 0, 0}},
    };
    for (const auto& row : rows) {
        Bytes32 descriptor;
        descriptor.fill(0xEE);
        gles_xfb_pack_overflow_descriptor(descriptor.data(), row.a, row.b, row.c);
        EXPECT_EQ(descriptor, row.expected);
    }
}

TEST(GlesTransformFeedbackLayout, VerticesPerCapturedPrimitive)
{
    EXPECT_EQ(gles_xfb_vertices_per_primitive(GL_POINTS), 1u);
    EXPECT_EQ(gles_xfb_vertices_per_primitive(GL_LINES), 2u);
    EXPECT_EQ(gles_xfb_vertices_per_primitive(GL_TRIANGLES), 3u);
    EXPECT_EQ(gles_xfb_vertices_per_primitive(GL_TRIANGLE_STRIP), 1u);
}

}  // namespace
