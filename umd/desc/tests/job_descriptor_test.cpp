/*
 * Checks how job descriptors are packed, comparing literal words and bytes with the results of
 * record accessors that change a struct in place, a direct encoder that stores into a byte array,
 * and a recording encoder that lists its writes by bit position, width and value. Memory is often
 * filled with ones or another pattern first, because which neighbouring bits a write keeps or
 * clears matters as well. Multi-byte expectations assume a little-endian host. The last test walks
 * the layout tables themselves.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "umd/desc/bjd.h"
#include "umd/desc/cjd.h"
#include "umd/desc/dcd.h"
#include "umd/desc/dyd.h"
#include "umd/desc/fcp.h"
#include "umd/desc/payload_encoder.h"
#include "umd/desc/resource_desc.h"
#include "umd/desc/rjd_tjd.h"
#include "umd/desc/svd_cfd.h"
#include "umd/desc/tsd.h"
#include "test_support.h"

using DirectEncoder = Core::PayloadEncoder<2, void>;

namespace {

template <size_t N>
std::array<uint8_t, N> Zeroed()
{
    std::array<uint8_t, N> a;
    a.fill(0);
    return a;
}

// Copies the bytes out, so the offset need not be aligned for T; reading through a cast pointer
// would break alignment and aliasing rules.
template <typename T>
T Read(const uint8_t* p)
{
    T v;
    memcpy(&v, p, sizeof(T));
    return v;
}

}  // namespace

// The type sits in bits 129-135, above bit 128 in the same byte, so its value appears shifted left
// by one: 0x08 is type 4. The setters have to mask their value and merge it in, not store a whole
// byte.
TEST(JobHeader, RecordAccessorsTouchTheirBitsOnly)
{
    GpuJdh h{};
    GpuJdhSetJobType(&h, GPU_JDH_JOB_TYPE_BINNING);
    EXPECT_EQ(h.bytes[16], 0x08u);
    h.bytes[16] = 0x01;
    GpuJdhSetJobType(&h, GPU_JDH_JOB_TYPE_BINNING);
    EXPECT_EQ(h.bytes[16], 0x09u);
    // Values of 128 and more keep their low 7 bits; bit 128 stays.
    GpuJdhSetJobType(&h, static_cast<GpuJdhJobType>(0x85));
    // 0x85 & 0x7F is 5, which shifts to 0x0A; the kept bit 128 makes it 0x0B.
    EXPECT_EQ(h.bytes[16], 0x0Bu);

    GpuJdh f{};
    GpuJdhSetJobBarrier(&f, GPU_JDH_JOB_BARRIER_SET);
    GpuJdhSetSuppressPrefetch(&f, GPU_JDH_SUPPRESS_PREFETCH);
    EXPECT_EQ(f.bytes[17], 0x09u);
    GpuJdhSetJobIndex(&f, 0x12345);
    EXPECT_EQ(f.bytes[18], 0x45u);
    EXPECT_EQ(f.bytes[19], 0x23u);
    EXPECT_EQ(GpuJdhGetFcpCmdSt(&f), &f);
    // The header lies at the start of these descriptors, so the offset getters return the base
    // they were given.
    EXPECT_EQ(GpuJdhGetFcpCmdStOffset(512), 512u);
    EXPECT_EQ(GpuBjdGetBinJdhOffset(1536), 1536u);
    EXPECT_EQ(GpuCfdGetCacheFlushJdhOffset(64), 64u);
    EXPECT_EQ(GpuRjdGetRenderJdhOffset(512), 512u);
    EXPECT_EQ(GpuTjdGetTilingJdhOffset(0), 0u);
}

TEST(JobHeader, NullJobThroughTheDirectEncoder)
{
    auto job = Zeroed<32>();
    DirectEncoder e(nullptr, job.data(), job.size(), 0);
    GpuJdhSetJobTypeEncode(e, GPU_JDH_JOB_TYPE_NULL, 0);
    GpuJdhSetJobIndexEncode(e, 12u, 0);
    GpuJdhSetJobDependencyIndex1Encode(e, 11u, 0);
    GpuJdhSetJobBarrierEncode(e, GPU_JDH_JOB_BARRIER_SET, 0);
    GpuJdhSetSuppressPrefetchEncode(e, GPU_JDH_PREFETCH, 0);
    auto expect = Zeroed<32>();
    const uint8_t bytes[] = {0x00, 0x01, 0x0C, 0x00, 0x0B, 0x00};
    memcpy(expect.data() + 16, bytes, sizeof(bytes));
    EXPECT_EQ(job, expect);

    // Rewriting the type of a recorded job changes bits 129-135 only.
    job.fill(0xFF);
    GpuJdhSetJobTypeEncode(e, GPU_JDH_JOB_TYPE_NULL, 0);
    EXPECT_EQ(job[16], 0x01u);
    EXPECT_EQ(job[17], 0xFFu);
    // A header at base 32 is the same bits moved by 32.
    RecordingEncoder<1> r;
    // The base adds to the field's own position: 129 + 32 = 161 for the type and 160 + 5632 = 5792
    // for the dependency index.
    GpuJdhSetJobTypeEncode(r, GPU_JDH_JOB_TYPE_COMPUTE, 32);
    GpuJdhSetJobDependencyIndex1Encode(r, 7u, 5632);
    EXPECT_EQ(r.writes, (std::vector<Write>{{161, 7, 3, 32}, {5792, 16, 7, 32}}));
}

// GetComputeShape packs sizes minus one side by side in as few bits as they need, and the splits
// say where the parts begin. Local 8 x 8 x 1 gives 7 and 7 in 3 bits each, so the splits are 3 and
// 6. The group counts start at bit 13: 99 needs 7 bits, so Y starts at 20; 49 needs 6, so Z starts
// at 26.
TEST(ComputeJob, SplitRulesAndGroups)
{
    const unsigned local[3] = {8, 8, 1};
    const unsigned count[3] = {100, 50, 1};
    Gpu::ComputeShape s{};
    ASSERT_TRUE(Gpu::GetComputeShape(local, count, s));
    EXPECT_EQ((std::array<unsigned, 5>{s.workgroupYsplit, s.workgroupZsplit, s.jobXsplit, s.jobYsplit, s.jobZsplit}),
              (std::array<unsigned, 5>{3, 6, 13, 20, 26}));
    using namespace DescLayout::Cjd;
    EXPECT_EQ(Splits::Pack(3, 6, 13, 20, 26), 0x069434C3u);
    EXPECT_EQ(s.jobDimensions, 0x31C603FUL);
    EXPECT_EQ(s.endInvocationId, 63u);
    EXPECT_EQ(InvocationIds::Pack(0, 63, 13), 0x3407E000u);

    struct Case {
        unsigned local[3];
        unsigned count[3];
        unsigned ySplit, zSplit, jobY, jobZ, end;
        unsigned long dims;
    } cases[] = {
        {{1, 1, 1}, {1, 1, 1}, 0, 0, 13, 13, 0, 0},
        {{256, 1, 1}, {4, 1, 1}, 8, 8, 15, 15, 255, 255UL | 3UL << 13},
    };
    // A single invocation takes no bits, yet the group counts still start at bit 13. With local
    // size 256 and 4 groups the local part needs 8 bits and the count 2, giving 15 for both job
    // splits.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.end);
        ASSERT_TRUE(Gpu::GetComputeShape(c.local, c.count, s));
        EXPECT_EQ(s.workgroupYsplit, c.ySplit);
        EXPECT_EQ(s.workgroupZsplit, c.zSplit);
        EXPECT_EQ(s.jobYsplit, c.jobY);
        EXPECT_EQ(s.jobZsplit, c.jobZ);
        EXPECT_EQ(s.endInvocationId, c.end);
        EXPECT_EQ(s.jobDimensions, c.dims);
    }
    const unsigned huge[3] = {1u << 30, 1u << 20, 2};   // Z would start at bit 63
    EXPECT_FALSE(Gpu::GetComputeShape(local, huge, s));

    // Written at base 0: the dimensions word and group C clear their tails.
    auto job = Zeroed<72>();
    job.fill(0xFF);
    DirectEncoder e(nullptr, job.data(), job.size(), 0);
    GpuCjdSetJobDimensionsEncode(e, 0x31C603FUL, 0);
    EncUtil::SetDesc<WorkgroupOffset>(e, WorkgroupOffset::Pack(1, 2, 3), 0);
    EXPECT_EQ(Read<uint64_t>(job.data() + 32), 0x31C603FUL);
    EXPECT_EQ(Read<uint64_t>(job.data() + 56), 0x0000000300020001UL);

    GpuCjd rec{};
    GpuCjdSetJobTaskSplit(&rec, 13);
    GpuCjdSetEndInvocationId(&rec, 63);
    GpuCjdSetRmuPtr(&rec, 0x0000000412345678UL);
    EXPECT_EQ(Read<uint32_t>(rec.bytes + 44), 0x3407E000u);
    EXPECT_EQ(GpuCjdGetRmuPtr(&rec), 0x12345678UL);
    EXPECT_EQ(reinterpret_cast<void*>(GpuCjdGetComputeJdh(&rec)), &rec);
}

// A direct draw is prepared as an array of six three-word instructions, with the slot (0, 3, 6 and
// so on) given as a template argument. The expected words come from literal bit positions, which
// keeps them independent of the layout table under test.
TEST(BinningJob, DirectDrawPayloadAndGroups)
{
    using namespace DescLayout::Bjd;
    using Enc = Core::PayloadEncoder<1, Core::CommandListPool>;
    std::array<unsigned, 18> draw;
    EncUtil::SetDesc<Enc, 0, 0, DrawCount>(draw, 1u);
    EncUtil::SetDesc<Enc, 3, 0, MdiTypeIndexType>(draw, MdiTypeIndexType::Pack(GPU_BJD_MDI_DIRECT, GPU_BJD_INDEX_NONE));
    EncUtil::SetDesc<Enc, 6, 0, DrawCountIndirectEnable>(draw, static_cast<GpuBjdDrawCountIndirectEnable>(0));
    EncUtil::SetDesc<Enc, 9, 0, Instances>(draw, Instances::Pack(2, 7));
    EncUtil::SetDesc<Enc, 12, 0, VertexCountFirstIndex>(draw, VertexCountFirstIndex::Pack(3, 5));
    EncUtil::SetDesc<Enc, 15, 0, VertexOffset>(draw, 0u);
    struct Field3 {
        unsigned bit, width;
        unsigned long value;
    } fields[] = {{288, 32, 1}, {352, 5, 0}, {366, 2, 0}, {384, 64, 7UL << 32 | 2}, {448, 64, 5UL << 32 | 3}, {512, 32, 0}};
    for (int i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        auto w = Core::CQ::SetDescWords(fields[i].bit, fields[i].width, fields[i].value);
        EXPECT_EQ(draw[3 * i], w[0]);
        EXPECT_EQ(draw[3 * i + 1], w[1]);
        EXPECT_EQ(draw[3 * i + 2], w[2]);
    }

    EXPECT_EQ(MdiTypeIndexType::Pack(GPU_BJD_MDI_DIRECT, GPU_BJD_INDEX_UINT16), 16u);
    // Stride in bits 0-31, draw type at bit 32, index type at bit 35. The two types keep the 3-bit
    // distance they have without a stride, where UINT16 (2) gives 2 << 3 = 16.
    EXPECT_EQ(MdiStrideTypeIndexType::Pack(20, GPU_BJD_MDI_INDIRECT_INDEXED, GPU_BJD_INDEX_UINT32),
              20UL | 2UL << 32 | 3UL << 35);
    RecordingEncoder<1> r;
    // The group starts at bit 480, in the middle of a 64-bit word, and comes out as two 32-bit
    // writes, at 480 and 512.
    EncUtil::SetDesc<FirstIndexVertexOffset>(r, FirstIndexVertexOffset::Pack(9, 0xFFFFFFFFu), 0);
    GpuBjdSetProcessingPassEncode(r, GPU_BJD_PASS_GEOMETRY_POST, 0);
    GpuBjdSetDrawCountIndirectEnableEncode(r, static_cast<GpuBjdDrawCountIndirectEnable>(1), 0);
    // The address field holds 48 bits: the upper 0xFFFF is masked off, while the write still spans
    // 64 bits and so clears the bits above the address.
    EncUtil::SetDesc<Core::MergeDesc<IndexBufferAddr>>(r, Core::MergeDesc<IndexBufferAddr>::Pack(0xFFFF123456789ABCUL), 0);
    EXPECT_EQ(r.writes, (std::vector<Write>{{480, 32, 9, 64},
                                            {512, 32, 0xFFFFFFFF, 64},
                                            {377, 7, 5, 32},
                                            {366, 2, 1, 32},
                                            {640, 64, 0x123456789ABCUL, 64}}));
    EXPECT_EQ(Gpu::BjdIndexTypeOf(1000265000), GPU_BJD_INDEX_UINT8);
    EXPECT_EQ(Gpu::BjdIndexTypeOf(0), GPU_BJD_INDEX_UINT16);
    EXPECT_EQ(Gpu::BjdIndexTypeOf(1), GPU_BJD_INDEX_UINT32);
    EXPECT_EQ(Gpu::BjdIndexTypeOf(2), GPU_BJD_INDEX_NONE);
}

// Contrasts two ways of writing the same field. The encoder's write span takes in reserved bit 399
// and clears it; the record accessor leaves the bits around the field alone, so 0xFF becomes 0x1F
// in one case and 0x97 in the other.
TEST(RenderAndTilingJobs, EncoderSpansAndRecordAccessors)
{
    auto area = Zeroed<128>();
    area.fill(0xFF);
    DirectEncoder e(nullptr, area.data(), area.size(), 0);
    const unsigned base = DescLayout::Rjd::AREA_BASE_BIT;
    GpuRjdSetRtNumberEncode(e, static_cast<GpuRjdRtNumber>(3), base);
    GpuRjdSetBoundMinXEncode(e, 5u, base);
    EXPECT_EQ(area[64 + 49], (0xFFu & ~0xF8u) | 3u << 3);   // bit 399 cleared with the span
    EXPECT_EQ(Read<uint16_t>(area.data() + 64 + 32), 5u);

    GpuRjd rjd;
    memset(&rjd, 0xFF, sizeof(rjd));
    GpuRjdSetRtNumber(&rjd, static_cast<GpuRjdRtNumber>(2));
    EXPECT_EQ(rjd.bytes[49], 0x97u);   // bits 392-394 and 399 kept
    GpuRjdSetBoundMaxY(&rjd, 0x2001);
    EXPECT_EQ(Read<uint16_t>(rjd.bytes + 38), 0xE001u);   // bits 317-319 kept
    GpuRjdSetFbdPtr(&rjd, 0x0000000512345678UL);
    EXPECT_EQ(Read<uint32_t>(rjd.bytes + 40), 0x12345678u);

    GpuTjd tjd{};
    GpuTjdSetBinSortingEnable(&tjd, static_cast<GpuTjdBinSortingEnable>(3));
    EXPECT_EQ(tjd.bytes[52], 1u);
}

TEST(SetValueAndCacheFlush, Fields)
{
    auto svd = Zeroed<64>();
    DirectEncoder e(nullptr, svd.data(), svd.size(), 0);
    GpuSvdSetTokenEncode(e, 0xFFFFu, 0);
    // 15-bit span: bit 14 of the value reaches bit 463, bit 15 is dropped.
    EXPECT_EQ(Read<uint16_t>(svd.data() + 56), 0xFFFEu);
    EXPECT_EQ(svd[58], 0u);

    GpuSvd rec{};
    GpuSvdSetWritePointer(&rec, 0x0000001122334450UL);
    GpuSvdSetValueDescriptor(&rec, GPU_SVD_VALUE_IMMEDIATE);
    GpuSvdSetImmediateValue(&rec, 0x8877665544332211UL);
    EXPECT_EQ(Read<uint64_t>(rec.bytes + 32), 0x0000001122334450UL);
    EXPECT_EQ(Read<uint32_t>(rec.bytes + 40), 7u);
    EXPECT_EQ(Read<uint64_t>(rec.bytes + 48), 0x8877665544332211UL);
    EXPECT_EQ(reinterpret_cast<void*>(GpuSvdGetSetValueJdh(&rec)), &rec);

    auto cfd = Zeroed<64>();
    DirectEncoder c(nullptr, cfd.data(), cfd.size(), 0);
    using DescLayout::Cfd::Flags;
    using DescLayout::Cfd::FlagFields;
    // Flag bits follow the argument order: the third and fourth arguments are set, which gives 1
    // << 2 | 1 << 3 = 0xC.
    const unsigned tiler = FlagFields::Pack(GpuCfdInvalidateGpcrwCache{}, GpuCfdInvalidateGpcroCache{},
                                            GpuCfdInvalidateTilerCache{1}, GpuCfdCleanTilerCache{1},
                                            GpuCfdInvalidateL2Rw{}, GpuCfdCleanL2Rw{}, GpuCfdInvalidateL2Ro{},
                                            GpuCfdCleanL2Ro{}, GpuCfdInvalidateL2Bypass{}, GpuCfdCleanL2Bypass{},
                                            GpuCfdBinningEnable{}, GpuCfdRenderingEnable{}, GpuCfdComputeEnable{},
                                            GpuCfdRaytracingEnable{}, GpuCfdInvalidateBvhCache{}, GpuCfdCleanBvhCache{});
    EXPECT_EQ(tiler, 0x000Cu);
    // Writes more ones than the 16 flag bits can hold, then writes again. The second write must
    // replace the word, not OR into it, and no excess bit may remain in the bytes after it.
    EncUtil::SetDesc<Flags>(c, 0xFFFFFu, 0);
    EncUtil::SetDesc<Flags>(c, tiler, 0);
    EXPECT_EQ(Read<uint16_t>(cfd.data() + 32), 0x000Cu);
    for (size_t i = 34; i < 64; ++i) {
        EXPECT_EQ(cfd[i], 0u) << i;
    }
    // Placed at base 32 the flags word moves to bits 288-303 in one write.
    RecordingEncoder<2> r;
    EncUtil::SetDesc<Flags>(r, 0x000Cu, 32);
    EXPECT_EQ(r.writes, (std::vector<Write>{{288, 16, 0xC, 16}}));
}

// Covers the program, buffer-clear and DMA forms, which share the same leading bits of a job.
// Enable is bit 0 and the form follows at bit 1, so 0x2005 reads as enabled, form 2 and a word
// address of 0x400 << 3.
TEST(FcpCommands, WordsAndRecords)
{
    using namespace DescLayout::Fcp;
    EXPECT_EQ(_Fcp::Word0::Pack(GPU_FCP_CMD_ENABLED, GPU_FCP_CMD_PROGRAM, GPU_FCP_TYPE_BIN_PRIMITIVE_SORT, 1, 2, 2),
              0x01014801u);
    EXPECT_EQ(Bufclear::Word0::Pack(GPU_FCP_CMD_ENABLED, GPU_FCP_CMD_BUFFER_CLEAR, 0x1000 / 4), 0x2005UL);
    // Counts are stored minus one: 0x2000000 words become 0x1FFFFFF in the high half, and a single
    // DMA command below becomes 0.
    EXPECT_EQ(Bufclear::Word1::Pack(0xABCD, 0x2000000), 0x01FFFFFF0000ABCDUL);
    EXPECT_EQ(Dma::Word1::Pack(1), 0u);
    EXPECT_EQ(Dma::Word1::Pack(1024), 1023u);
    EXPECT_EQ(Dma::Word0::Pack(GPU_FCP_CMD_ENABLED, GPU_FCP_CMD_DMA, 0x12340 / 16), 0x1 | 0x2 | (0x1234UL << 3));
    // The high half takes just the low 32 bits of the address. JobDecoder::Widen completes such a
    // field with the high half of the job's own address, so command data has to lie in the same 4
    // GiB range as its job.
    EXPECT_EQ(_Fcp::Words01::Pack(0x01014801u, 0x0000000123456780UL), 0x2345678001014801UL);

    // Header words through the direct encoder: the 64-bit groups clear the
    // reserved bits above their last member.
    auto job = Zeroed<32>();
    job.fill(0xEE);
    DirectEncoder e(nullptr, job.data(), job.size(), 0);
    EncUtil::SetDesc<Dma::Word0>(e, Dma::Word0::Pack(GPU_FCP_CMD_ENABLED, GPU_FCP_CMD_DMA, 0x100), 0);
    EncUtil::SetDesc<Dma::Word1>(e, Dma::Word1::Pack(3), 0);
    EXPECT_EQ(Read<uint64_t>(job.data()), 0x803UL);
    EXPECT_EQ(Read<uint16_t>(job.data() + 8), 2u);
    EXPECT_EQ(job[10], 0xEEu);
    GpuFcpSetFcpCmdAddrEncode(e, 0x23456780u, 0);

    GpuDmaCmd dma;
    // The destination is in bytes 0-5, the source in 6-11 and the size in the 27 bits from byte
    // 12. The pattern makes a setter that strays into its neighbour visible.
    memset(&dma, 0xAA, sizeof(dma));
    GpuDmaCmdSetDmaSrcAddr(&dma, 0x0000112233445566UL);
    EXPECT_EQ(Read<uint16_t>(dma.bytes + 4), 0xAAAAu);   // destination untouched
    EXPECT_EQ(dma.bytes[6], 0x66u);
    EXPECT_EQ(dma.bytes[11], 0x11u);
    EXPECT_EQ(dma.bytes[12], 0xAAu);                       // size untouched
    GpuDmaCmdSetDmaDstAddr(&dma, 0);
    EXPECT_EQ(dma.bytes[6], 0x66u);
    // Stored minus one, this fills all 27 bits, so it is the largest size the field can express.
    GpuDmaCmdSetDmaSize(&dma, 0x8000000);
    EXPECT_EQ(Read<uint32_t>(dma.bytes + 12), 0xA8000000u | 0x7FFFFFFu);   // reserved bits 123-127 kept
    GpuDmaCmdSetDmaSize(&dma, 1);
    EXPECT_EQ(Read<uint32_t>(dma.bytes + 12) & 0x7FFFFFFu, 0u);

    GpuFcpPkc pkc[3] = {};
    const unsigned sizes[3] = {1, 2, 4};
    for (int i = 0; i < 3; ++i) {
        GpuFcpPkcSetSize(&pkc[i], sizes[i]);
        GpuFcpPkcSetIndex(&pkc[i], static_cast<unsigned>(i));
    }
    EXPECT_EQ(Gpu::GetInputSizeInOctaword(pkc, 3), 7u);
    EXPECT_EQ(Gpu::GetInputSizeInOctaword(pkc, 0), 0u);
    EXPECT_EQ(GpuFcpPkcGetIndex(&pkc[2]), 2u);

    GpuFcpCmd cmd{};
    GpuFcpCmdSetOutputCmdAddr(&cmd, 0x0000000123456780UL);
    GpuFcpCmdSetNumOutput(&cmd, 1);
    EXPECT_EQ(DescLayout::Load<DescLayout::FcpCmd::OutputCmdAddr>(&cmd), 0x23456780UL);
    EXPECT_EQ(DescLayout::Load<DescLayout::FcpCmd::NumOutput>(&cmd), 1UL);
}

// Rows must be sorted by offset, since a row is compared only with the one before it. Forms that
// reuse the same bytes, such as the three FCP forms, therefore have tables of their own; in one
// table they would count as overlaps.
TEST(LayoutTables, FieldsLieInsideTheirDescriptorWithoutOverlap)
{
    struct Table {
        const char* name;
        const DescLayout::FieldRow* rows;
        size_t count;
        unsigned bytes;
    };
// Works for namespaces that hold both kFields and BYTES; tables that take BYTES from an outer
// namespace or use another array name are spelled out below. The stringized argument becomes the
// trace name.
#define TABLE(ns) {#ns, ns::kFields, sizeof(ns::kFields) / sizeof(ns::kFields[0]), ns::BYTES}
    const Table tables[] = {
        TABLE(DescLayout::Jdh),        TABLE(DescLayout::Bjd),       TABLE(DescLayout::Cjd),
        TABLE(DescLayout::Svd),        TABLE(DescLayout::Cfd),       TABLE(DescLayout::Rjd),
        TABLE(DescLayout::Tjd),        TABLE(DescLayout::FcpCmd),    TABLE(DescLayout::FcpCsharp),
        TABLE(DescLayout::FcpPkc),     TABLE(DescLayout::FcpOutCmd), TABLE(DescLayout::DmaCmd),
        {"Fcp", DescLayout::Fcp::_Fcp::kFields, std::size(DescLayout::Fcp::_Fcp::kFields), DescLayout::Fcp::BYTES},
        {"Fcp::Dma", DescLayout::Fcp::Dma::kFields, std::size(DescLayout::Fcp::Dma::kFields), DescLayout::Fcp::BYTES},
        {"Fcp::Bufclear", DescLayout::Fcp::Bufclear::kFields, std::size(DescLayout::Fcp::Bufclear::kFields),
         DescLayout::Fcp::BYTES},
        TABLE(DescLayout::Dcd),        TABLE(DescLayout::Vpd),       TABLE(DescLayout::Dyd),
        TABLE(DescLayout::Tsd),        TABLE(DescLayout::Tsharp),    TABLE(DescLayout::TsharpExt),
        TABLE(DescLayout::Ssharp),     TABLE(DescLayout::Usharp),    TABLE(DescLayout::Csharp),
        TABLE(DescLayout::Vbsharp),
        {"Usharp buffer form", DescLayout::Usharp::kBufferFields, std::size(DescLayout::Usharp::kBufferFields),
         DescLayout::Usharp::BYTES},
    };
#undef TABLE
    for (const Table& t : tables) {
        SCOPED_TRACE(t.name);
        for (size_t i = 0; i < t.count; ++i) {
            const DescLayout::FieldRow& f = t.rows[i];
            SCOPED_TRACE(f.name);
            // writeWidth can exceed width when a write also clears reserved bits above the field,
            // so it is the write span that must fit the descriptor.
            EXPECT_LE(f.offset + f.writeWidth, t.bytes * 8u);
            // A write that fits its 64-bit word never reaches past it.
            if (f.offset % 64 + f.width <= 64) {
                EXPECT_LE(f.offset % 64 + f.writeWidth, 64u);
            }
            if (i > 0) {
                const DescLayout::FieldRow& prev = t.rows[i - 1];
                // Fields ascend, and no write span covers the next field.
                EXPECT_LE(prev.offset + prev.writeWidth, f.offset) << prev.name;
            }
        }
    }
}
