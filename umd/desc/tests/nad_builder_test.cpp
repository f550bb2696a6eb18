// The normal-attribute builder: field codes from the compiler's records,
// merging, wait-station numbering, the index limit and the exact bits the
// elements leave in a pipeline-state image.
#include <gtest/gtest.h>

#include <string>

#include "umd/desc/nad_builder.h"
#include "umd/desc/pso.h"
#include "desc_recorder.h"

namespace {

// State-bit address where the pipeline-state image begins. The Isd offset helpers also return
// state addresses, so this is subtracted before bits are read from the bytes in memory.
constexpr unsigned NAD_PSO = DescLayout::Pso::STATE_BASE_BIT;
// State-bit address of the Isd, the base that both Write and the element-offset helper take. With
// it, Nad element 0 starts at 22880 + 576 = 23456.
constexpr unsigned NAD_ISD = 22880;

struct NadImage {
    alignas(64) GpuPso pso{};
    // The image's own state base is the last argument, so Write can be given the same absolute
    // addresses here as with the instruction recorder and the bits still land inside pso.
    Core::PayloadEncoder<2, Core::CommandPayloads> enc{nullptr, &pso, sizeof(pso), NAD_PSO};
    uint32_t Element(unsigned i) const
    {
        return static_cast<uint32_t>(DescLayout::GetBits(pso.bytes, GpuIsdGetNadArrayElemOffset(i, NAD_ISD) - NAD_PSO, 32));
    }
};

// Builds an input of adjacent components starting at attrIndex. The index counts single
// components: Piece(0, 2, 7) covers 0 and 1, so the next piece of variable 7 must start at 2 to
// join it. Fields not set here keep the defaults of NadInput, and the tests count on those giving
// perspective mode at the centre.
Core::NadInput Piece(uint32_t attrIndex, uint32_t components, int32_t variable)
{
    Core::NadInput in;
    in.attrIndex = attrIndex;
    in.componentMask = (1U << components) - 1;
    in.variableId = variable;
    // Precision 2 ends up as full-size registers, bit 22 of the element. The half-size cases below
    // overwrite it with 1.
    in.precision = 2;
    return in;
}

// A refused Add shows up both in the returned code and as text on stderr. Capturing around this
// single call keeps output of earlier pieces out of the returned string.
std::string CaptureAdd(Core::NadBuilder& b, const Core::NadInput& in, Core::DescErrorCode& code)
{
    testing::internal::CaptureStderr();
    code = b.Add(in);
    return testing::internal::GetCapturedStderr();
}

}  // namespace

TEST(NadCodes, ModeLocationAndRegisterSizeFromTheCompilerCodes)
{
    // Kind 0 takes the mode straight from the qualifier table, and an unknown qualifier such as 9
    // falls back to 2. Kind 1 then turns mode 2 into 1 and leaves 0, 1 and 3 alone, so qualifier 0
    // gives 2 with kind 0 but 1 with kind 1.
    struct Mode {
        uint32_t qualifier, kind, mode;
    } modes[] = {
        {0, 0, 2}, {1, 0, 2}, {2, 0, 0}, {3, 0, 1}, {4, 0, 3},   // the qualifier table
        {0, 1, 1}, {2, 1, 0}, {3, 1, 1}, {4, 1, 3},              // kind 1 maps once more
        {2, 2, 3}, {3, 3, 2}, {9, 0, 2},
    };
    for (const Mode& m : modes) {
        EXPECT_EQ(Core::NadInterpolationMode(m.qualifier, m.kind), m.mode) << m.qualifier << " kind " << m.kind;
    }
    // Source kind 1 wins over the storage qualifier: 32 alone would mean sample, as source kind 3
    // shows. With 16 and 32 both set (48) the result is centre again.
    EXPECT_EQ(Core::NadInterpolationLocation(1, 32), GPU_NAD_LOCATION_SPECIAL);
    EXPECT_EQ(Core::NadInterpolationLocation(0, 16), GPU_NAD_LOCATION_CENTROID);
    EXPECT_EQ(Core::NadInterpolationLocation(3, 32), GPU_NAD_LOCATION_SAMPLE);
    EXPECT_EQ(Core::NadInterpolationLocation(0, 48), GPU_NAD_LOCATION_CENTER);
    // The first argument is the raw qualifier, where 2 means flat, and not the mode, where 2 means
    // perspective. Precision 1 gives half size except for the flat integer.
    EXPECT_EQ(Core::NadTargetVgprSize(2, 3, 1), 1u);   // flat integer
    EXPECT_EQ(Core::NadTargetVgprSize(2, 1, 1), 0u);   // flat float, half precision
    EXPECT_EQ(Core::NadTargetVgprSize(0, 2, 1), 0u);
    EXPECT_EQ(Core::NadTargetVgprSize(0, 1, 3), 1u);

    // Per pipeline sample state: {location, sample shading, samples, result}.
    struct Adjust {
        GpuNadInterpolationLocation from;
        bool shading;
        uint32_t samples;
        GpuNadInterpolationLocation to;
    } adjusts[] = {
        {GPU_NAD_LOCATION_CENTER, true, 4, GPU_NAD_LOCATION_SAMPLE},
        {GPU_NAD_LOCATION_CENTROID, true, 4, GPU_NAD_LOCATION_SAMPLE},
        {GPU_NAD_LOCATION_CENTROID, true, 1, GPU_NAD_LOCATION_CENTER},
        {GPU_NAD_LOCATION_SAMPLE, true, 1, GPU_NAD_LOCATION_CENTER},
        {GPU_NAD_LOCATION_SAMPLE, false, 4, GPU_NAD_LOCATION_CENTER},
        {GPU_NAD_LOCATION_SAMPLE, false, 1, GPU_NAD_LOCATION_CENTROID},
        {GPU_NAD_LOCATION_CENTROID, false, 4, GPU_NAD_LOCATION_CENTROID},
        {GPU_NAD_LOCATION_SPECIAL, true, 4, GPU_NAD_LOCATION_SPECIAL},
        {GPU_NAD_LOCATION_SPECIAL, false, 1, GPU_NAD_LOCATION_SPECIAL},
    };
    // With sample shading the sample count decides: 4 samples give sample, 1 gives centre. Without
    // it a sample location has to be replaced, by centre at 4 samples and by centroid at 1, while
    // centroid stays at 4. The special location passes through unchanged.
    for (const Adjust& a : adjusts) {
        EXPECT_EQ(Core::AdjustNadLocation(a.from, a.shading, a.samples), a.to)
            << a.from << (a.shading ? " shading " : " ") << a.samples;
    }

    // Without the point coordinate at 4: its own index marks no attribute,
    // the ones behind it below 128 move down two.
    const uint32_t remap[][2] = {{4, 128}, {3, 3}, {6, 4}, {127, 125}, {128, 128}, {200, 200}};
    for (const auto& r : remap) {
        EXPECT_EQ(Core::RemapNadAttrIndexWithoutPointCoord(r[0], 4), r[1]) << r[0];
    }
}

TEST(NadBuilder, PiecesOfOneVariableMergeUpToFourComponents)
{
    // Flag word 0 turns off merging between variables, yet pieces of one variable still merge. The
    // total of 3 is no limit on Add: five pieces are accepted here.
    Core::NadBuilder b({0, 3});
    ASSERT_EQ(b.Add(Piece(0, 2, 7)), Core::DESC_SUCCESS);
    ASSERT_EQ(b.Add(Piece(2, 2, 7)), Core::DESC_SUCCESS);
    ASSERT_EQ(b.Add(Piece(4, 2, 7)), Core::DESC_SUCCESS);   // would make 6
    ASSERT_EQ(b.Add(Piece(7, 1, 7)), Core::DESC_SUCCESS);   // not right behind
    ASSERT_EQ(b.Add(Piece(8, 1, 9)), Core::DESC_SUCCESS);   // another variable, merging off
    ASSERT_EQ(b.Count(), 4u);
    // Pieces 0-1 and 2-3 became one element of four. The piece at 4 fitted in position but not in
    // size, so it opened element 1.
    EXPECT_EQ(b.Element(0).elementSize, 4u);
    EXPECT_EQ(b.Element(1).attrIndex, 4u);
    EXPECT_EQ(b.Element(1).elementSize, 2u);

    NadImage image;
    b.Write(image.enc, NAD_ISD);
    // Element 0: index 0, size 4 stored 3, perspective, centre, no wait
    // station, full-size registers.
    EXPECT_EQ(image.Element(0), 3u << 8 | 2u << 12 | 1u << 22);
    EXPECT_EQ(image.Element(1), 4u | 1u << 8 | 2u << 12 | 1u << 22);
    // Write touches just the Count() elements collected, so the slot behind the fourth keeps the
    // zero of the fresh image.
    EXPECT_EQ(image.Element(4), 0u);

    // A piece at location 3 never joins the element before it.
    Core::NadBuilder special({0, 3});
    Core::NadInput a = Piece(0, 1, 1);
    Core::NadInput c = Piece(1, 1, 1);
    // This is the sole obstacle to merging: variable, position and size would all allow it. Source
    // kind 1 is what yields location 3.
    c.sourceKind = 1;
    ASSERT_EQ(special.Add(a), Core::DESC_SUCCESS);
    ASSERT_EQ(special.Add(c), Core::DESC_SUCCESS);
    EXPECT_EQ(special.Count(), 2u);
}

// Merging across variables needs flag 1, a total above 32, adjacent indices, equal mode, location
// and wait station, and at most four components together. The table starts from a pair that merges
// and then breaks one condition at a time.
TEST(NadBuilder, UnrelatedInputsMergeOnlyInLargeStagesWithEqualCodes)
{
    struct Case {
        const char* what;
        uint32_t flags, total;
        Core::NadInput first, second;
        uint32_t elements;
    };
    Core::NadInput f1 = Piece(2, 1, 1);
    Core::NadInput f2 = Piece(3, 2, 2);
    // Half-size inputs add a parity rule: one component before the joint keeps them apart, two let
    // them merge into a single element of four.
    Core::NadInput half = Piece(2, 1, 1);
    half.precision = 1;
    Core::NadInput halfNext = Piece(3, 1, 2);
    halfNext.precision = 1;
    Core::NadInput halfPair = Piece(2, 2, 1);
    halfPair.precision = 1;
    Core::NadInput halfPairNext = Piece(4, 2, 2);
    halfPairNext.precision = 1;
    Core::NadInput flat = f2;
    flat.interpolation = 2;
    Core::NadInput centroid = f2;
    centroid.storageQualifier = 16;
    Core::NadInput waits = f2;
    waits.waitStation = 1;
    Core::NadInput at0 = Piece(0, 1, 1);
    Core::NadInput type80 = Piece(1, 1, 2);
    type80.typeCode = 80;
    Core::NadInput wide = Piece(3, 4, 2);
    const Case cases[] = {
        {"merging allowed", 1, 33, f1, f2, 1},
        {"flag word 0", 0, 33, f1, f2, 2},
        {"32 inputs or fewer", 1, 32, f1, f2, 2},
        {"half size, odd count before", 1, 33, half, halfNext, 2},
        {"half size, even count before", 1, 33, halfPair, halfPairNext, 1},
        {"modes differ", 1, 33, f1, flat, 2},
        {"locations differ", 1, 33, f1, centroid, 2},
        {"wait stations differ", 1, 33, f1, waits, 2},
        {"type 80 at index 1", 1, 33, at0, type80, 2},
        {"more than four components", 1, 33, f1, wide, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Core::NadBuilder b({c.flags, c.total});
        ASSERT_EQ(b.Add(c.first), Core::DESC_SUCCESS);
        // Declining to merge is no error. Add still returns success and opens a second element, so
        // only the count tells the cases apart.
        ASSERT_EQ(b.Add(c.second), Core::DESC_SUCCESS);
        EXPECT_EQ(b.Count(), c.elements);
    }
}

TEST(NadBuilder, WaitStationIdsCountPerKindAndMergesTakeNone)
{
    Core::NadBuilder b({0, 8});
    const uint32_t kinds[] = {1, 2, 1, 0, 3, 1};
    uint32_t index = 0;
    for (uint32_t kind : kinds) {
        // Indices step by two with one component each, which leaves a gap so that no two of these
        // six merge. The variable id equals the index, so the last one is variable 10.
        Core::NadInput in = Piece(index, 1, static_cast<int32_t>(index));
        in.waitStation = kind;
        // Registers run from 40 down to 30, so the lowest belongs to the last input and not to the
        // first.
        in.vgpr = 40 - index;
        ASSERT_EQ(b.Add(in), Core::DESC_SUCCESS);
        index += 2;
    }
    // A piece of the last variable right behind it: merged, no new id.
    Core::NadInput tail = Piece(11, 1, 10);
    tail.waitStation = 1;
    ASSERT_EQ(b.Add(tail), Core::DESC_SUCCESS);
    ASSERT_EQ(b.Count(), 6u);
    // Three and not four: the merged tail shares the id of the element it joined. Ids start at 0
    // within a kind, so elements 0, 2 and 5 hold 0, 1 and 2.
    EXPECT_EQ(b.WaitStationCount(1), 3u);
    EXPECT_EQ(b.WaitStationCount(2), 1u);
    EXPECT_EQ(b.WaitStationCount(3), 1u);
    EXPECT_EQ(b.Element(2).subWaitStationId, 1u);
    EXPECT_EQ(b.Element(5).subWaitStationId, 2u);
    EXPECT_EQ(b.Element(5).elementSize, 2u);
    EXPECT_EQ(b.LowestVgpr(), 30u);

    NadImage image;
    b.Write(image.enc, NAD_ISD);
    // Bits 16-17 hold the kind and 18-21 the id: kind 1 with id 2 reads 1 | 2 << 2 = 9.
    EXPECT_EQ(image.Element(5) >> 16 & 0x3F, 1u | 2u << 2);
    EXPECT_EQ(image.Element(3) >> 16 & 0x3F, 0u);   // no kind: flag 0, no id

    // A seventeenth element of one kind has no id left.
    Core::NadBuilder full({0, 32});
    // Sixteen elements use up ids 0 to 15, the full range of the four-bit field.
    for (uint32_t i = 0; i < 16; ++i) {
        Core::NadInput in = Piece(2 * i, 1, static_cast<int32_t>(i));
        in.waitStation = 2;
        ASSERT_EQ(full.Add(in), Core::DESC_SUCCESS);
    }
    Core::NadInput over = Piece(40, 1, 40);
    over.waitStation = 2;
    Core::DescErrorCode code = Core::DESC_SUCCESS;
    const std::string out = CaptureAdd(full, over, code);
    EXPECT_EQ(code, Core::DESC_FAILURE);
    EXPECT_NE(out.find("wait station 2"), std::string::npos) << out;
    // The refused piece must leave the builder as it was, without a half-made element.
    EXPECT_EQ(full.Count(), 16u);
}

TEST(NadBuilder, ThirtyTwoElementsFillTheIsdAndTheNextIsRefused)
{
    Core::NadBuilder b({0, 40});
    for (uint32_t i = 0; i < 32; ++i) {
        Core::NadInput in = Piece(2 * i, 1, static_cast<int32_t>(i));
        // Source kind 3 sets InsertRcpW. Giving it to the last element alone puts the mark at the
        // far end of the array.
        in.sourceKind = i == 31 ? 3 : 0;
        ASSERT_EQ(b.Add(in), Core::DESC_SUCCESS);
    }
    Core::DescErrorCode code = Core::DESC_SUCCESS;
    const std::string out = CaptureAdd(b, Piece(100, 1, 99), code);
    EXPECT_EQ(code, Core::DESC_FAILURE);
    EXPECT_NE(out.find("nadIndex is invalid the vaule is [32]"), std::string::npos) << out;
    EXPECT_EQ(b.Count(), 32u);

    // Element 31 starts at 24448 and its InsertRcpW is bit 24471, the last
    // element ends with the Isd.
    NadImage image;
    b.Write(image.enc, NAD_ISD);
    // The array starts 576 bits into the Isd: 22880 + 576 + 31 * 32 = 24448. Adding the last 32
    // bits reaches 24480, where the Vsd begins.
    EXPECT_EQ(GpuIsdGetNadArrayElemOffset(31, NAD_ISD), 24448u);
    EXPECT_EQ(DescLayout::GetBits(image.pso.bytes, 24471 - NAD_PSO, 1), 1u);
    EXPECT_EQ(DescLayout::GetBits(image.pso.bytes, 24448 - NAD_PSO, 8), 62u);
    EXPECT_EQ(DescLayout::GetBits(image.pso.bytes, 24480 - NAD_PSO, 64), 0u);   // the Vsd untouched

    // The same elements as instructions: even elements sit 32 modulo 64 and
    // still take one instruction per field.
    InstructionRecorder r;
    Core::NadBuilder one({0, 1});
    ASSERT_EQ(one.Add(Piece(5, 3, 1)), Core::DESC_SUCCESS);
    one.Write(r.encoder, NAD_ISD);
    const unsigned e0 = GpuIsdGetNadArrayElemOffset(0, NAD_ISD);
    // Three components are stored as 2. No instruction appears for the wait-station id at e0 + 18,
    // because the element has no wait-station kind.
    EXPECT_EQ(r.Words(), Cat({Inst(e0, 8, 5), Inst(e0 + 8, 2, 2), Inst(e0 + 12, 2, 2), Inst(e0 + 14, 2, 0),
                              Inst(e0 + 16, 2, 0), Inst(e0 + 22, 1, 1), Inst(e0 + 23, 1, 0)}));
}

TEST(NadBuilder, PlaceholderOfAStageWithoutVaryings)
{
    Core::NadBuilder b({0, 0});
    ASSERT_EQ(b.Add(Piece(0, 4, 1)), Core::DESC_SUCCESS);
    // The placeholder replaces what was collected: the four-component element added before it is
    // gone and one element remains. Index 128 is the same no-attribute mark the point-coordinate
    // remap uses.
    b.AddPlaceholder();
    ASSERT_EQ(b.Count(), 1u);
    EXPECT_EQ(b.WaitStationCount(1), 1u);
    NadImage image;
    b.Write(image.enc, NAD_ISD);
    // Index 128, two components, linear, centre, wait station 1 id 0,
    // full-size registers.
    EXPECT_EQ(image.Element(0), 128u | 1u << 8 | 1u << 12 | 1u << 16 | 1u << 22);
}
