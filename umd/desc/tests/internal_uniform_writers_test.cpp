// The writers of the internal uniform block: the exact words each one
// leaves in the command area's block, through instructions replayed into a
// state image or through direct writes into a memory copy of the block.
#include <gtest/gtest.h>

#include <bit>
#include <string>
#include <vector>

#include "umd/desc/command_area_dirty.h"
#include "umd/desc/internal_uniform_writers.h"
#include "umd/utils/core/bits.h"
#include "desc_recorder.h"

namespace {

namespace Iu = Core::InternalUniform;
// Bit offset of the uniform block inside the command area. Byte numbers in the expectations below
// count from the block's start, so word 148 sits at bit BLOCK + 8 * 148.
constexpr unsigned BLOCK = Iu::COMMAND_AREA_BASE_BIT;
constexpr unsigned BLOCK_BYTE = BLOCK / 8;
// Fill value for memory before a writer runs. A 32-bit word that nobody wrote reads 0xEEEEEEEE,
// which tells it apart from a word written as 0.
constexpr uint8_t UNTOUCHED = 0xEE;

// The block as the command processor leaves it after the recorded words.
struct Block : StateImage<704> {
    Block() : StateImage<704>(BLOCK_BYTE, UNTOUCHED) {}
    uint64_t Word(unsigned byte, unsigned width = 32) const { return Bits(BLOCK + 8 * byte, width); }
};

// Baseline draw that the tests adjust. The four addresses differ, so a writer that mixed up two of
// them would fail the comparison.
Iu::GsDrawUniforms GsDraw()
{
    Iu::GsDrawUniforms u;
    u.inputIndexBuffer = 0x0000004100010000UL;
    u.outputVertexBuffer = 0x0000004100020000UL;
    u.outputRecordBuffer = 0x0000004100030000UL;
    u.outputVertexSize = 48;
    u.outputVertexCount = 4;
    u.inputPrimitiveCode = 4;   // triangles
    u.fcpDataAddress = 0x0000004100040000UL;
    u.topology = 3;
    u.vertexCount = 9;
    u.instanceCount = 2;
    return u;
}

// Plays the scratch memory source: it logs the requested sizes and hands out the prepared answers
// in call order. Calls past the end of answers get 0, so a default-built allocator fails from the
// first call on.
struct ScratchAllocator {
    std::vector<uint64_t> sizes;
    std::vector<uint64_t> answers;   // one per call; 0 fails
    uint64_t operator()(uint64_t bytes)
    {
        const uint64_t answer = sizes.size() < answers.size() ? answers[sizes.size()] : 0;
        sizes.push_back(bytes);
        return answer;
    }
};

}  // namespace

// Checks the result, the sizes asked for and the words left in the block. The instructions are
// replayed after a failed allocation too: the block must be complete and marked dirty even when
// the result is out of memory.
TEST(GsInternalUniform, WordsOfADirectDrawAndItsScratchBuffers)
{
    struct Case {
        const char* what;
        bool indirect;
        uint32_t topology, vertices;
        std::vector<uint64_t> answers;
        uint64_t bytes;   // per buffer; 0: none taken
        Core::DescErrorCode result;
        // Left at 0, an indirect draw asks for the full 0x8000000 bytes per buffer. A bound of
        // 0x10000000 would need 0x10000000 x 4 x 4 = 0x100000000 bytes and is held to that same
        // size.
        uint64_t bound = 0;  // the primitives an indirect draw is sized for
    } cases[] = {
        // 3 triangles x 2 instances x 4 output vertices x 4 bytes.
        {"direct", false, 3, 9, {0x0000004180000000UL, 0x0000004190000000UL}, 96, Core::DESC_SUCCESS},
        {"indirect: 128 MiB each", true, 3, 9, {0x0000004180000000UL, 0x0000004190000000UL}, 0x8000000,
         Core::DESC_SUCCESS},
        {"two vertices of a strip: nothing to hold", false, 4, 2, {}, 0, Core::DESC_SUCCESS},
        {"second allocation fails", false, 3, 9, {0x0000004180000000UL, 0}, 96, Core::DESC_OUT_OF_DEVICE_MEMORY},
        {"both fail", true, 3, 9, {0, 0}, 0x8000000, Core::DESC_OUT_OF_DEVICE_MEMORY},
        // 1000 primitives x 4 output vertices x 4 bytes, not the cap.
        {"indirect, sized for its primitives", true, 3, 9, {0x0000004180000000UL, 0x0000004190000000UL}, 16000,
         Core::DESC_SUCCESS, 1000},
        {"indirect, a bound past the cap", true, 3, 9, {0x0000004180000000UL, 0x0000004190000000UL}, 0x8000000,
         Core::DESC_SUCCESS, 0x10000000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Iu::GsDrawUniforms u = GsDraw();
        u.indirect = c.indirect;
        u.indirectPrimitives = c.bound;
        u.topology = c.topology;
        u.vertexCount = c.vertices;
        ScratchAllocator alloc{{}, c.answers};
        InstructionRecorder r;
        uint32_t dirty = 0;
        EXPECT_EQ(Iu::WriteGsInternalUniform(r.encoder, u, alloc, dirty), c.result);
        EXPECT_EQ(dirty, Core::CommandAreaDirty::INTERNAL_UNIFORM);
        // Two equal requests or none. The second buffer is requested even if the first request got
        // 0, as the case where both fail shows.
        const std::vector<uint64_t> taken = c.bytes == 0 ? std::vector<uint64_t>() : std::vector<uint64_t>(2, c.bytes);
        EXPECT_EQ(alloc.sizes, taken);

        Block block;
        block.Replay(r.Words());
        EXPECT_EQ(block.Word(360, 64), u.inputIndexBuffer);
        EXPECT_EQ(block.Word(384, 64), u.outputVertexBuffer);
        EXPECT_EQ(block.Word(392, 64), u.outputRecordBuffer);
        EXPECT_EQ(block.Word(400), 48u);
        // 1 / outputVertexCount, here 1 / 4. The division is why a count of 0 gets its own check
        // at the end of this test.
        EXPECT_EQ(block.Word(356), F32ToU32(0.25F));
        EXPECT_EQ(block.Word(376), 12u);
        EXPECT_EQ(block.Word(432), 256u);
        EXPECT_EQ(block.Word(436, 64), u.fcpDataAddress + 56);
        // A failed or skipped allocation must appear as address 0, not as leftover fill bytes:
        // with answers {0x4180000000, 0} word 412 holds the first address and word 420 holds 0.
        const uint64_t first = c.answers.empty() ? 0 : c.answers[0];
        const uint64_t second = c.answers.size() < 2 ? 0 : c.answers[1];
        EXPECT_EQ(block.Word(412, 64), first);
        EXPECT_EQ(block.Word(420, 64), second);
        // API mode 0: neither the tessellation words nor words 0-28.
        EXPECT_EQ(block.Word(458), 0xEEEEEEEEu);
        EXPECT_EQ(block.Word(0), 0xEEEEEEEEu);
        EXPECT_EQ(block.Word(404), 0xEEEEEEEEu);
    }

    // A record without output vertices: no scratch bytes, and word 356
    // reads 0 rather than infinity.
    Iu::GsDrawUniforms none = GsDraw();
    none.outputVertexCount = 0;
    ScratchAllocator alloc;
    InstructionRecorder r;
    uint32_t dirty = 0;
    EXPECT_EQ(Iu::WriteGsInternalUniform(r.encoder, none, alloc, dirty), Core::DESC_SUCCESS);
    EXPECT_TRUE(alloc.sizes.empty());
    Block block;
    block.Replay(r.Words());
    EXPECT_EQ(block.Word(356), 0u);
}

// Here the encoder stores straight into a memory copy of the block, and a gles draw adds words
// 0-28, word 458 and, depending on the draw, the tessellation and pass-data words. The fill
// pattern shows which of them were left out.
TEST(GsInternalUniform, GlesDrawsWriteTheBlockCopyDirectly)
{
    struct Case {
        const char* what;
        bool tessellation;
        bool passData;
    } cases[] = {
        {"geometry only", false, false},
        {"tessellation and pass data", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Iu::GsDrawUniforms u = GsDraw();
        u.gles = true;
        u.hasTessellation = c.tessellation;
        u.outputControlPoints = 3;
        u.tcsLinkValue = 0x1234;
        u.patchControlPoints = 4;
        for (int i = 0; i < 8; ++i) {
            u.pipelineFloats[i] = 0.5F * static_cast<float>(i + 1);
        }
        u.hasPassData = c.passData;
        u.passDataFirstWord = 0xABCD;
        u.passDataValue = 77;
        // The draw's copy of the command area, addressed from bit 15360.
        std::array<uint8_t, 3328> copy{};
        copy.fill(UNTOUCHED);
        // The encoder's base is BLOCK, so bit BLOCK of the command area lands in byte 0 of the
        // copy. That is why the word lambda below adds no base to its byte offset.
        Core::PayloadEncoder<2, Core::CommandPayloads> e(nullptr, copy.data(), copy.size(), BLOCK);
        ScratchAllocator alloc{{}, {0x0000004180000000UL, 0x0000004190000000UL}};
        uint32_t dirty = 0;
        ASSERT_EQ(Iu::WriteGsInternalUniform(e, u, alloc, dirty), Core::DESC_SUCCESS);
        auto word = [&](unsigned byte) { return static_cast<uint32_t>(DescLayout::GetBits(copy.data(), 8 * byte, 32)); };
        for (unsigned i = 0; i < 8; ++i) {
            EXPECT_EQ(word(4 * i), F32ToU32(0.5F * static_cast<float>(i + 1))) << i;
        }
        // Word 458 lies at bytes 458-461, between 456 and 460.
        EXPECT_EQ(word(458), c.tessellation ? 1u : 0u);
        EXPECT_EQ(copy[457], UNTOUCHED);
        EXPECT_EQ(copy[462], UNTOUCHED);
        // This word and the next two are written only when the draw has tessellation; word 458 is
        // written either way, as 1 or 0.
        EXPECT_EQ(word(148), c.tessellation ? 3u : 0xEEEEEEEEu);
        EXPECT_EQ(word(144), c.tessellation ? 4u : 0xEEEEEEEEu);
        EXPECT_EQ(word(324), c.tessellation ? 0x1234u : 0xEEEEEEEEu);
        EXPECT_EQ(word(404), c.passData ? 0xABCDu : 0xEEEEEEEEu);
        EXPECT_EQ(word(408), c.passData ? 77u : 0xEEEEEEEEu);
        // With pass data no scratch buffers are taken and the word stays as it was. Without it the
        // word holds the low half of the first scratch address, 0x80000000 of 0x4180000000.
        EXPECT_EQ(word(412), c.passData ? 0xEEEEEEEEu : 0x80000000u);
        EXPECT_EQ(alloc.sizes.size(), c.passData ? 0u : 2u);
    }
}

TEST(InternalUniform, PipelineWordsAndSamplePositions)
{
    InstructionRecorder r;
    uint32_t mask = 0;
    Iu::WriteTcsInternalUniform(r.encoder, 3, 0x55, mask);
    Iu::WritePatchControlPoints(r.encoder, 4);
    Iu::WriteGsSetup(r.encoder, mask);
    Iu::WriteWarpsPerWorkgroup(r.encoder, 8);
    EXPECT_EQ(mask, Core::CommandAreaDirty::INTERNAL_UNIFORM);
    EXPECT_EQ(r.Words(), Cat({Inst(BLOCK + 8 * 148, 32, 3), Inst(BLOCK + 3664, 32, 1), Inst(BLOCK + 8 * 324, 32, 0x55),
                              Inst(BLOCK + 8 * 144, 32, 4), Inst(BLOCK + 8 * 352, 32, 1),
                              Inst(BLOCK + 8 * 252, 32, 8)}));

    // Two samples: two positions, the other two pairs zero.
    auto pair = [](float x, float y) { return static_cast<unsigned long>(F32ToU32(y)) << 32 | F32ToU32(x); };
    testing::internal::CaptureStderr();
    const auto two = Iu::BuildSamplePositionPayload(2);
    const auto one = Iu::BuildSamplePositionPayload(1);
    EXPECT_EQ(testing::internal::GetCapturedStderr().find("Not supported samples"), std::string::npos);
    // In a pair x is the low half and y the high half. The two unused pairs are written as zeros,
    // so positions left from a larger sample count do not survive.
    EXPECT_EQ(AsVector(two), Cat({Inst(BLOCK + 8 * 152, 64, pair(0.75F, 0.75F)), Inst(BLOCK + 8 * 160, 64, pair(0.25F, 0.25F)),
                                  Inst(BLOCK + 8 * 168, 64, 0), Inst(BLOCK + 8 * 176, 64, 0)}));

    // Eight samples have no table: the one-sample positions and a warning.
    testing::internal::CaptureStderr();
    const auto eight = Iu::BuildSamplePositionPayload(8);
    const std::string out = testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("Not supported samples: 8, fallback to SAMPLE_COUNT_1_BIT"), std::string::npos) << out;
    EXPECT_EQ(eight, one);
    EXPECT_EQ(eight[1], F32ToU32(0.5F));
}

// Word pair 224 carries the draw kind in its low half, and what the rest holds depends on that
// kind: a direct draw stores 7 and 3, an indexed indirect draw stores 20 and a 64-bit address.
TEST(InternalUniform, DrawParametersAndDispatchCounts)
{
    struct Case {
        const char* what;
        Iu::DrawParameters d;
        std::vector<uint32_t> words;
    } cases[] = {
        {"direct", {Iu::DRAW_DIRECT, 7, 3, 0, 0},
         Cat({Inst(BLOCK + 8 * 224, 64, 7UL << 32), Inst(BLOCK + 8 * 232, 64, 3)})},
        {"indexed indirect", {Iu::DRAW_INDEXED_INDIRECT, 0, 0, 20, 0x0000004112345678UL},
         Cat({Inst(BLOCK + 8 * 224, 64, 20UL << 32 | 2), Inst(BLOCK + 8 * 232, 64, 0x0000004112345678UL)})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        InstructionRecorder r;
        uint32_t dirty = 0;
        Iu::WriteDrawParameters(r.encoder, c.d, dirty);
        EXPECT_EQ(dirty, Core::CommandAreaDirty::INTERNAL_UNIFORM);
        std::vector<uint32_t> expected{Core::CQ::GetSetDescHeader(2)};
        expected.insert(expected.end(), c.words.begin(), c.words.end());
        EXPECT_EQ(r.Words(), expected);
    }

    // Dispatch counts: only a direct dispatch of internal kind 0, in the
    // command area or the compute command area.
    struct Dispatch {
        bool indirect;
        uint32_t kind;
        unsigned base;
        bool writes;
    } dispatches[] = {{false, 0, BLOCK, true}, {false, 0, Iu::COMPUTE_AREA_BASE_BIT, true},
                      {true, 0, BLOCK, false}, {false, 1, BLOCK, false}};
    for (const Dispatch& d : dispatches) {
        InstructionRecorder r;
        Iu::DispatchParameters p{{4, 5, 6}, d.indirect};
        // Returns 0 for dispatches that write and for those that do not, so the result does not
        // tell whether the counts were recorded.
        EXPECT_EQ(Iu::BuildInternalComputeUniform(r.encoder, p, d.kind, d.base), 0u);
        // The first two counts share the 64-bit write at byte 64, 4 in the low half and 5 in the
        // high half; the third follows at byte 72. A dispatch that writes nothing leaves out the
        // header too.
        const std::vector<uint32_t> expected =
            d.writes ? Cat({{Core::CQ::GetSetDescHeader(2)}, Inst(d.base + 8 * 64, 64, 5UL << 32 | 4),
                            Inst(d.base + 8 * 72, 32, 6)})
                     : std::vector<uint32_t>{};
        EXPECT_EQ(r.Words(), expected) << d.indirect << " kind " << d.kind << " base " << d.base;
    }
}
