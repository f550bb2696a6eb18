// The geometry stage's emulation pieces: strip topology and class of the
// emitted primitives, the fetch format of an emitted output and the
// compute stage descriptor of a pass.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "umd/vulkan/shader/geometry_passes.h"
#include "umd/vulkan/shader/tests/split_memory.h"

namespace {

TEST(GeometryPasses, OutputPrimitiveGivesTopologyAndClass)
{
    struct Case {
        uint32_t primitive;
        uint32_t topology;
        uint32_t primitiveClass;
    };
    const Case cases[] = {
        {3, 4, 2},            // triangle strip
        {2, 2, 1},            // line strip
        {0, 0, 0},            // points
        {1, 0, 0},            // an unknown code reads as points
        {4, 0, 0},
        {0x103, 4, 2},        // only the low byte counts
        {0xFFFFFF02, 2, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.primitive);
        EXPECT_EQ(Core::GetGsTopology(c.primitive), c.topology);
        EXPECT_EQ(Core::GetGsPrimitiveClass(c.primitive), c.primitiveClass);
    }
}

TEST(GeometryPasses, VibFormatOfAnEmittedOutput)
{
    struct Case {
        uint32_t baseType;
        uint32_t components;
        uint32_t widthKind;
        uint32_t format;
    };
    const Case cases[] = {
        // 32-bit: float, signed, unsigned across the component counts.
        {1, 1, 2, 64}, {1, 2, 2, 72}, {1, 3, 2, 80}, {1, 4, 2, 88},
        {2, 1, 2, 63}, {2, 4, 2, 87},
        {3, 1, 2, 62}, {3, 2, 2, 70}, {3, 3, 2, 78}, {3, 4, 2, 86},
        // 16-bit.
        {1, 1, 1, 36}, {1, 2, 1, 43}, {1, 3, 1, 50}, {1, 4, 1, 57},
        {2, 2, 1, 42}, {2, 3, 1, 49},
        {3, 1, 1, 34}, {3, 4, 1, 55},
        // A variable of no components reads as unknown at either width.
        {1, 0, 2, 121}, {3, 0, 1, 121},
        // Widths, base types and counts outside the tables: unknown, never
        // a read past them.
        {1, 4, 0, 121}, {1, 4, 3, 121},
        {0, 2, 2, 121}, {4, 2, 2, 121}, {0xFFFFFFFF, 1, 1, 121},
        {1, 5, 2, 121}, {2, 0xFFFFFFFF, 1, 121},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.baseType << "/" << c.components << "/" << c.widthKind);
        EXPECT_EQ(static_cast<uint32_t>(Core::GetGsVibFormat(c.baseType, c.components, c.widthKind)), c.format);
    }
}

struct PassFixture {
    PassFixture() { EXPECT_EQ(memory.Init(), EC_SUCCESS); }

    cmpbe_chunk_EBIN Executable(uint32_t flags, uint16_t registers, uint32_t control)
    {
        cmpbe_chunk_EBIN ebin{};
        ebin.flags = flags;
        ebin.total_size = registers;
        ebin.dynamic_control = control;
        ebin.code = code.data();
        ebin.code_size = static_cast<uint32_t>(code.size());
        return ebin;
    }

    std::array<uint8_t, 96> code = MakeCode();
    Core::HostMemAllocator host;
    SplitDevMem devMem;
    SplitMemory memory{host, &devMem};

    static std::array<uint8_t, 96> MakeCode()
    {
        std::array<uint8_t, 96> bytes{};
        for (size_t i = 0; i < bytes.size(); ++i) {
            bytes[i] = static_cast<uint8_t>(0xA0 + i);
        }
        return bytes;
    }
};

TEST(GeometryPasses, PassCsdFields)
{
    struct Case {
        uint32_t flags;
        uint16_t registers;
        uint64_t simd;
        uint64_t storedTotal;  // units minus one
    };
    const Case cases[] = {
        {0x40000, 20, 0, 4},   // narrow warps: 4 registers a unit
        {0x200, 20, 1, 9},     // wide warps: 2 a unit
        {0, 0, 0, 0},          // no registers still takes one unit
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flags);
        PassFixture f;
        const cmpbe_chunk_EBIN ebin = f.Executable(c.flags, c.registers, 8);
        GpuCsd* csd = nullptr;
        ASSERT_EQ(Core::BuildPassCsd(csd, ebin, f.memory), EC_SUCCESS);
        ASSERT_NE(csd, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(csd) % 32, 0U);
        using namespace DescLayout::Csd;
        EXPECT_EQ(DescLayout::Load<CsOn>(csd), 1U);
        EXPECT_EQ(DescLayout::Load<SimdMode>(csd), c.simd);
        EXPECT_EQ(DescLayout::Load<TotalSize>(csd), c.storedTotal);
        EXPECT_EQ(DescLayout::Load<IbPartition>(csd), 4U);
        EXPECT_EQ(DescLayout::Load<InputLocalIndex>(csd), 1U);
        EXPECT_EQ(DescLayout::Load<IbCount>(csd), 3U);  // 96 bytes of code
        EXPECT_EQ(DescLayout::Load<DynamicProgramControlLevel>(csd), 2U);
        // The work-group inputs a compute program asks for are not the
        // emulation's: they stay clear.
        EXPECT_EQ(DescLayout::Load<InputGid>(csd), 0U);
        EXPECT_EQ(DescLayout::Load<InputSubGid>(csd), 0U);
        EXPECT_EQ(DescLayout::Load<InputWorkgroupSize>(csd), 0U);
        // The binding descriptor is the draw's to fill: zero until then.
        const uint8_t* sbd = GpuCsdGetCsSbd(csd);
        EXPECT_EQ(std::vector<uint8_t>(sbd, sbd + 24), std::vector<uint8_t>(24, 0));

        // The Pc names the copy of the code at its GPU address; the copy
        // is the second block the pipeline memory handed out.
        ASSERT_EQ(f.devMem.blocks.size(), 2U);
        const uint64_t gpu = 0x7700000000ULL + 0x1000ULL * 2;
        EXPECT_EQ(DescLayout::Load<Pc>(csd), gpu & 0xFFFFFFFFULL);
        EXPECT_EQ(std::memcmp(f.devMem.blocks[1].get(), f.code.data(), f.code.size()), 0);
    }
}

TEST(GeometryPasses, PassCsdAllocationFailures)
{
    for (uint32_t failAt : {0U, 1U}) {
        SCOPED_TRACE(failAt);
        PassFixture f;
        f.devMem.failAt = failAt;
        const cmpbe_chunk_EBIN ebin = f.Executable(0, 8, 0);
        GpuCsd* csd = nullptr;
        EXPECT_EQ(Core::BuildPassCsd(csd, ebin, f.memory), EC_OUT_OF_DEVICE_MEMORY);
        // A failed descriptor names nothing; a failed code copy leaves the
        // descriptor without a program counter.
        if (failAt == 0) {
            EXPECT_EQ(csd, nullptr);
        } else {
            ASSERT_NE(csd, nullptr);
            EXPECT_EQ(DescLayout::Load<DescLayout::Csd::Pc>(csd), 0U);
        }
    }
}

TEST(GeometryPasses, PassWithoutCodeIsRefused)
{
    PassFixture f;
    cmpbe_chunk_EBIN ebin = f.Executable(0, 8, 0);
    ebin.code_size = 0;
    GpuCsd* csd = nullptr;
    EXPECT_EQ(Core::BuildPassCsd(csd, ebin, f.memory), EC_OUT_OF_DEVICE_MEMORY);
}

}  // namespace

namespace {

TEST(GeometryPasses, StageBooleansClearOnlyTheirOwnBits)
{
    using namespace DescLayout;
    std::vector<uint8_t> image(Pso::STATE_BASE_BIT / 8 + Pso::BYTES, 0xFF);
    Core::PayloadEncoder<2, Core::CommandPayloads> encoder(nullptr, image.data(), image.size(), 0);
    Core::ClearGsStageBooleans(encoder);

    struct Cleared {
        const char* name;
        unsigned bit;
        unsigned width;
    };
    const Cleared cleared[] = {
        {"Pso.TcsEnable", Pso::STATE_BASE_BIT + 1511, 1},
        {"Pso.TesEnable", Pso::STATE_BASE_BIT + 1512, 1},
        {"Pso.FsEnable", Pso::STATE_BASE_BIT + 1761, 1},
        {"Bvsd.InputVid", Bvsd::STATE_BASE_BIT + 1, 1},
        {"Bvsd.InputIid", Bvsd::STATE_BASE_BIT + 2, 1},
        {"Bvsd.OutputPointSize", Bvsd::STATE_BASE_BIT + 14, 1},
        {"Bvsd.OutputArrayIndex", Bvsd::STATE_BASE_BIT + 15, 1},
        {"Bvsd.OutputCullDistance", Bvsd::STATE_BASE_BIT + 16, 1},
        {"Bvsd.CullDistanceCount", Bvsd::STATE_BASE_BIT + 17, 4},
        {"Bvsd.MultiViewMask", Bvsd::STATE_BASE_BIT + 21, 6},
        {"Bvsd.InputDrawId", Bvsd::STATE_BASE_BIT + 29, 1},
        // One bit wide, written as two: the spare bit above goes with it.
        {"Bvsd.OutputIntermediateData", Bvsd::STATE_BASE_BIT + 30, 2},
        {"Tcsd.TcsOn", Tcsd::STATE_BASE_BIT, 1},
        {"Tesd.TesOn", Tesd::STATE_BASE_BIT, 1},
        {"Tess.TessOn", Tess::STATE_BASE_BIT, 1},
        {"Vsd.InputVid", Vsd::STATE_BASE_BIT + 1, 1},
        {"Vsd.InputIid", Vsd::STATE_BASE_BIT + 2, 1},
        {"Vsd.OutputPointSize", Vsd::STATE_BASE_BIT + 14, 1},
        {"Vsd.InputDrawId", Vsd::STATE_BASE_BIT + 15, 1},
        {"Avsd.VsOn", Avsd::STATE_BASE_BIT, 1},
        {"Avsd.InputVid", Avsd::STATE_BASE_BIT + 1, 1},
        {"Avsd.InputIid", Avsd::STATE_BASE_BIT + 2, 1},
        {"Avsd.InputDrawId", Avsd::STATE_BASE_BIT + 15, 1},
    };
    std::vector<bool> expectClear(image.size() * 8, false);
    for (const Cleared& c : cleared) {
        for (unsigned i = 0; i < c.width; ++i) {
            expectClear[c.bit + i] = true;
        }
    }
    // Every named bit is 0 and every other bit of the block is still 1:
    // the clears are single-field writes, never whole words.
    for (size_t bit = 0; bit < expectClear.size(); ++bit) {
        const bool set = ((image[bit / 8] >> (bit % 8)) & 1) != 0;
        if (set == expectClear[bit]) {
            ADD_FAILURE() << "bit " << bit << (set ? " was not cleared" : " was cleared");
        }
    }
    // The vertex stage's own enable stays on: the rendering program is
    // the geometry stage's, and it sets it.
    EXPECT_EQ(Load<Vsd::VsOn>(image.data() + Vsd::STATE_BASE_BIT / 8), 1U);
}

}  // namespace

namespace {

TEST(GeometryPasses, StageMarkerWritesTheSetupWordAndTheProgramFlag)
{
    Core::HostMemAllocator host;
    Utils::Vector<unsigned int> words{host};
    Core::CommandPayloads list{words};
    Core::PayloadEncoder<1, Core::CommandPayloads> encoder(&list);
    uint32_t flags = 0x3;
    encoder.BeginSetDesc(0);
    Core::SetGsStageMarker(encoder, flags);
    encoder.EndSetDesc();
    EXPECT_EQ(flags, 0x8003U);

    std::vector<uint8_t> image(3328, 0xEE);
    Core::PayloadEncoder<2, Core::CommandPayloads> replay(nullptr, image.data(), image.size(), 0);
    replay.Encode(words);
    // Word at byte 352 of the internal-uniform block at byte 1920; the
    // bytes around it keep what they held.
    const std::vector<uint8_t> word(image.begin() + 2272, image.begin() + 2276);
    EXPECT_EQ(word, (std::vector<uint8_t>{1, 0, 0, 0}));
    EXPECT_EQ(image[2271], 0xEE);
    EXPECT_EQ(image[2276], 0xEE);
}

}  // namespace

namespace {

TEST(GeometryPasses, UniformOffsetsInAPassSlices)
{
    using Core::RmuSlice;
    const uint32_t noSet = RmuSlice::MakeKey(0xFFFF, 2);
    const RmuSlice slices[] = {
        {RmuSlice::MakeKey(0, 2), 444, 0x10, 4},   // in set 0: not the driver's data
        {noSet, 444, 0x20, 4},
        {noSet, 444, 0x30, 4},                     // a later duplicate loses
        {noSet, 428, 0x40, 4},
        {RmuSlice::MakeKey(1, 2), 64, 0x50, 16},
    };
    Core::EbinInfo info;
    info.rmuSlices = slices;
    info.rmuSliceCount = static_cast<uint32_t>(std::size(slices));

    struct Case {
        Core::GsUniformType type;
        bool unsetOnly;
        uint32_t offset;
    };
    const Case cases[] = {
        {Core::GS_UNIFORM_TYPE_1, false, 0x10},  // a dynamic pass takes the first slice
        {Core::GS_UNIFORM_TYPE_1, true, 0x20},   // the geometry program's pass skips set slices
        {Core::GS_UNIFORM_TYPE_2, true, 0x40},
        {Core::GS_UNIFORM_TYPE_0, false, 0x50},
        {Core::GS_UNIFORM_TYPE_0, true, 0xFFFFFFFF},
        {Core::GS_UNIFORM_TYPE_3, false, 0xFFFFFFFF},  // 450: no slice
        {static_cast<Core::GsUniformType>(4), false, 0xFFFFFFFF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.type << "/" << c.unsetOnly);
        EXPECT_EQ(Core::FindGsUniformInSlices(info, Core::GetGsUniformKey(c.type), c.unsetOnly), c.offset);
    }
    EXPECT_EQ(Core::GetGsUniformKey(Core::GS_UNIFORM_TYPE_0), 64U);
    EXPECT_EQ(Core::GetGsUniformKey(Core::GS_UNIFORM_TYPE_1), 444U);
    EXPECT_EQ(Core::GetGsUniformKey(Core::GS_UNIFORM_TYPE_2), 428U);
    EXPECT_EQ(Core::GetGsUniformKey(Core::GS_UNIFORM_TYPE_3), 450U);
    EXPECT_EQ(Core::FindGsUniformInSlices(Core::EbinInfo{}, 444, false), 0xFFFFFFFFU);
}

}  // namespace
