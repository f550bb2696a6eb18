/*
 * Builds instruction lists and job descriptors in one block of test memory, runs them through the
 * front end held in cp, and checks the memory, TCM, emits, jobs and faults that result. A test
 * writes descriptors at fixed offsets of mem.block, emits their addresses from a Stream, and reads
 * cp after Run() returns. The last argument of EmitWords() ends a chain, so jobs left waiting by
 * one list can be released or found lost by a later one. A fault stops the front end until
 * cp.Reset(), which is why the loops over cases reset it before each case. Tables of cases pair
 * one well-formed or damaged input with the exact fault expected.
 */
#include "cp_test_support.h"
#include "umd/desc/fbd.h"

#include <algorithm>

using namespace CpTestSupport;

// Later instructions use what earlier ones left, so the order is tested along with the results:
// the indirect copy reads a field that SetDesc wrote, and the store to memory writes out that same
// TCM word.
TEST_F(CpTest, ExecutesEveryInstructionInOrder)
{
    // Each byte holds its own index, so a loaded byte shows where it came from: TCM byte 79 is the
    // 16th byte loaded and must be 15.
    for (int i = 0; i < 64; ++i) {
        mem.block[0x100 + i] = static_cast<uint8_t>(i);
    }
    Stream s;
    // A zero word does nothing and may stand before an instruction. The header after it announces
    // two SetDesc triples, which must both follow it.
    s.Word(0)
        .Word(GetSetDescHeader(2))
        .Add(SetDescWords(72, 40, 0x123456789AUL))
        .Add(SetDescWords(128, 64, 0x0102030405060708UL))
        .Add(SetDescIndirectWords(128 + 8, 256 + 4, 16))   // bits 136..151 -> 260..275
        .Add(LdStWords(mem.Base() + 0x100, 64, 16, true))  // memory 0x100.. -> TCM byte 64
        .Word(BarrierWord(BARRIER_AFTER_LOAD))
        .Add(LdStWords(mem.Base() + 0x200, 16, 8, false))  // TCM byte 16.. -> memory 0x200
        .Add(M2MWords(1, mem.Base() + 0x300, mem.Base() + 0x100, 8))
        .Add(SetRenderEnableWords(4, mem.Base() + 0x400, 0))
        .Add(EmitWords(1, mem.Base() + 0x500, true))
        .Add(EmitWords(2, mem.Base() + 0x520, false))
        .Add(EmitWords(10, mem.Base() + 0x540, true));
    ASSERT_TRUE(Run(s)) << cp.Fault();
    // Bit 72 is bit 8 of 64-bit word 1, hence the shift by 8.
    EXPECT_EQ(TcmWord(1), 0x123456789AUL << 8);
    EXPECT_EQ(TcmWord(2), 0x0102030405060708UL);
    // Bits 136..151 are bits 8..23 of word 2, which hold 0x0607. They land at bit 260, which is
    // bit 4 of word 4.
    EXPECT_EQ(TcmWord(4), 0x0607UL << 4);
    EXPECT_EQ(cp.Tcm()[64], 0u);
    EXPECT_EQ(cp.Tcm()[79], 15u);
    uint64_t stored = 0;
    memcpy(&stored, mem.block.data() + 0x200, 8);
    EXPECT_EQ(stored, 0x0102030405060708UL);
    EXPECT_EQ(memcmp(mem.block.data() + 0x300, mem.block.data() + 0x100, 8), 0);
    EXPECT_EQ(cp.LastBarrierFlags(), 1u);
    EXPECT_EQ(cp.RenderFlagMode(), 4u);
    EXPECT_FALSE(cp.RenderEnabled(view));   // the condition word is 0
    // The condition is read when RenderEnabled() is called, not when the instruction runs:
    // changing the word in memory changes the answer with no new instruction.
    mem.block[0x400] = 1;
    EXPECT_TRUE(cp.RenderEnabled(view));
    ASSERT_EQ(cp.Emits(1).size(), 1u);
    EXPECT_EQ(cp.Emits(1)[0].address, mem.Base() + 0x500);
    EXPECT_TRUE(cp.Emits(1)[0].chainEnd);
    ASSERT_EQ(cp.Emits(2).size(), 2u);   // channel 10 lands on 2
    EXPECT_FALSE(cp.Emits(2)[0].chainEnd);
    EXPECT_EQ(cp.Emits(2)[1].address, mem.Base() + 0x540);
    // The emitted null jobs ran on their channels.
    ASSERT_EQ(cp.Jobs().size(), 3u);
    EXPECT_EQ(cp.Jobs()[0].channel, 1u);
    // The job sent to channel 10 is recorded under channel 2, the one it ran on, just as its emit
    // is.
    EXPECT_EQ(cp.Jobs()[2].channel, 2u);
}

TEST_F(CpTest, MalformedInstructionsFaultTheQueue)
{
    const uint64_t outside = 0x10;   // no memory there
    // The ranges sit just past a boundary. A field of 8 bits at bit 60 ends at 68 and so crosses a
    // 64-bit word, 16 bits from bit 120 cross bit 128, and an 8-byte load that starts 4 bytes
    // before the end of the TCM runs 4 bytes over.
    struct Case {
        const char* name;
        Stream stream;
        Kmd::CpFault fault;
        // Index within the list of the word where the faulting instruction starts. It is 1 for the
        // unknown opcode, which has a zero word before it, and 0 for the others.
        uint32_t word;
    } cases[] = {
        {"unknown opcode", Stream().Word(0).Word(0x00000022), Kmd::CP_FAULT_UNKNOWN_OPCODE, 1},
        {"opcode1 set", Stream().Word(GetSetDescHeader(1) | 1).Add(SetDescWords(0, 8, 1U)), Kmd::CP_FAULT_UNKNOWN_OPCODE, 0},
        {"cut SetDesc", Stream().Word(GetSetDescHeader(2)).Add(SetDescWords(0, 8, 1U)), Kmd::CP_FAULT_TRUNCATED, 0},
        {"SetDesc count not triples", Stream().Word(0x00040018).Add(SetDescWords(0, 8, 1U)).Word(0), Kmd::CP_FAULT_BAD_FORM, 0},
        {"field across 64 bits", Stream().Word(GetSetDescHeader(1)).Add(SetDescWords(60, 8, 1U)), Kmd::CP_FAULT_BAD_BITS, 0},
        {"indirect across 64 bits", Stream().Add(SetDescIndirectWords(0, 120, 16)), Kmd::CP_FAULT_BAD_BITS, 0},
        {"load past the TCM", Stream().Add(LdStWords(0, Kmd::CP_TCM_BYTES - 4, 8, true)), Kmd::CP_FAULT_BAD_TCM_RANGE, 0},
        {"load from unmapped memory", Stream().Add(LdStWords(outside, 0, 8, true)), Kmd::CP_FAULT_BAD_ADDRESS, 0},
        {"store to unmapped memory", Stream().Add(LdStWords(outside, 0, 8, false)), Kmd::CP_FAULT_BAD_ADDRESS, 0},
        {"copy from unmapped memory", Stream().Add(M2MWords(0, 0x1000, outside, 8)), Kmd::CP_FAULT_BAD_ADDRESS, 0},
        {"condition in unmapped memory", Stream().Add(SetRenderEnableWords(5, outside, 0)), Kmd::CP_FAULT_BAD_ADDRESS, 0},
        {"emit with one payload word", Stream().Word(0x00011016).Word(0), Kmd::CP_FAULT_BAD_FORM, 0},
        {"barrier without Imm", Stream().Word(0x00010014).Word(0), Kmd::CP_FAULT_BAD_FORM, 0},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        cp.Reset();
        // A copy source inside memory where a case needs one.
        for (uint32_t& w : c.stream.words) {
            if (&w == &c.stream.words[0] || w != 0x1000) {
                continue;
            }
            w = static_cast<uint32_t>(mem.Base() + 0x1000);
        }
        EXPECT_FALSE(Run(c.stream));
        EXPECT_EQ(cp.Fault(), c.fault);
        EXPECT_EQ(cp.FaultWord(), c.word);
        // A faulted front end runs nothing more until reset.
        EXPECT_FALSE(Run(Stream().Word(GetSetDescHeader(1)).Add(SetDescWords(0, 8, 0xFFU))));
        // The byte must be 0 for two reasons: the well-formed list after the fault, which would
        // write 0xFF, did not run, and the malformed SetDesc cases did not write their value of 1
        // before faulting.
        EXPECT_EQ(cp.Tcm()[0], 0u);
    }
    cp.Reset();
    // Here the list itself lies in unmapped memory, so no instruction can be fetched and the fault
    // concerns the list.
    EXPECT_FALSE(cp.Run(outside, 4, view));
    EXPECT_EQ(cp.Fault(), Kmd::CP_FAULT_BAD_LIST);
}


// A submitted list must be whole 8-word units whose last instruction
// before the zero padding is an Emit; any other shape faults the queue
// before a word of it runs.
TEST_F(CpTest, SubmittedListsAreWholeUnitsEndingWithAnEmit)
{
    // The words are copied exactly as a case gives them, with no padding added, so the length that
    // RunSubmitted() checks is the one the case is about.
    const auto submit = [this](const Stream& s) {
        cp.Reset();
        memcpy(mem.block.data() + 0x8000, s.words.data(), s.words.size() * 4);
        return cp.RunSubmitted(mem.Base() + 0x8000, static_cast<uint32_t>(s.words.size()), view);
    };
    // The emits of the accepted lists name this job, so those lists have something valid to run
    // and can finish without a fault.
    Header(mem, 0x500, GPU_JDH_JOB_TYPE_NULL, 0);
    const auto setDesc = SetDescWords(0, 8, 0xFFU);
    const struct {
        const char* name;
        Stream stream;
        // An Emit takes 3 words and a SetDesc with one triple takes 4. The accepted lists are
        // therefore 13 + 3 = 16 and 3 + 5 = 8 words, and 11 + 3 = 14 is refused. The SetDesc after
        // the Emit gives 3 + 4 + 1 = 8 whole words, so only its order is wrong.
        bool runs;
    } cases[] = {
        {"13 words and an Emit: 16", Stream().Add(std::vector<uint32_t>(13, 0U)).Add(EmitWords(0, mem.Base() + 0x500, true)),
         true},
        {"an Emit then 5 zero words", Stream().Add(EmitWords(0, mem.Base() + 0x500, true)).Add(std::vector<uint32_t>(5, 0U)),
         true},
        {"14 words: not whole units", Stream().Add(std::vector<uint32_t>(11, 0U)).Add(EmitWords(0, mem.Base() + 0x500, true)),
         false},
        {"8 zero words", Stream().Add(std::vector<uint32_t>(8, 0U)), false},
        {"a SetDesc after the Emit",
         Stream().Add(EmitWords(0, mem.Base() + 0x500, true)).Word(GetSetDescHeader(1)).Add(setDesc).Add(std::vector<uint32_t>(1, 0U)),
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(submit(c.stream), c.runs) << cp.Fault();
        // A refused list must report its shape and not a fault of some instruction in it, since
        // the check comes before anything runs.
        EXPECT_EQ(cp.Fault(), c.runs ? Kmd::CP_FAULT_NONE : Kmd::CP_FAULT_BAD_LIST_SHAPE);
    }
    cp.Reset();
}

TEST_F(CpTest, JobsWaitForTheJobsTheyNameAndForBarriers)
{
    // Header() and Compute() take the job's own index and then the index it waits for. Job 30
    // names no dependency and is held back only by its place behind job 20 on channel 2.
    Compute(mem, 0x1000, 20, 21);   // waits for 21
    Header(mem, 0x1100, GPU_JDH_JOB_TYPE_NULL, 30);
    Binning(mem, 0x1200, 21);
    // The last argument marks a barrier job: it waits for all that was emitted before it, even
    // though it names no index and has channel 4 to itself.
    Header(mem, 0x1300, GPU_JDH_JOB_TYPE_CACHE_FLUSH, 3, 0, true);
    DescLayout::PutBits(mem.block.data() + 0x1300, 256, 16, 0x000C);
    // The chain goes on in a later list.
    ASSERT_TRUE(Run(Stream()
                        .Add(EmitWords(2, mem.Base() + 0x1000, false))
                        .Add(EmitWords(2, mem.Base() + 0x1100, false))
                        .Add(EmitWords(4, mem.Base() + 0x1300, false))))
        << cp.Fault();
    // Nothing on channel 2 ran (its head waits, the next waits behind it);
    // the barrier job waits for both.
    EXPECT_TRUE(cp.Jobs().empty());
    // None of the three emits ended the chain, so jobs 20, 30 and 3 stay pending after Run() has
    // returned without a fault.
    EXPECT_EQ(cp.PendingJobs(), 3u);
    // Job 21 comes in a second list on another channel and sets off the rest: it lets 20 run, 30
    // follows on the same channel, and the barrier job goes last. The emit also ends the chain, by
    // which time nothing may be left waiting.
    ASSERT_TRUE(Run(Stream().Add(EmitWords(1, mem.Base() + 0x1200, true))));
    ASSERT_EQ(cp.Jobs().size(), 4u);
    EXPECT_EQ(cp.Jobs()[0].index, 21u);
    EXPECT_EQ(cp.Jobs()[0].type, 4u);
    EXPECT_EQ(cp.Jobs()[1].index, 20u);
    EXPECT_EQ(cp.Jobs()[2].index, 30u);
    EXPECT_EQ(cp.Jobs()[3].index, 3u);
    // These are the 16 bits stored at bit 256 above, the first bits after the 32-byte header.
    EXPECT_EQ(cp.Jobs()[3].cacheFlushFlags, 0xCu);
    EXPECT_EQ(cp.PendingJobs(), 0u);
}

TEST_F(CpTest, MemoryEffectsOfJobs)
{
    // Set-value: immediate and timestamp.
    GpuSvd* svd = reinterpret_cast<GpuSvd*>(Header(mem, 0x2000, GPU_JDH_JOB_TYPE_SET_VALUE, 1));
    GpuSvdSetWritePointer(svd, mem.Base() + 0x3000);
    GpuSvdSetValueDescriptor(svd, GPU_SVD_VALUE_IMMEDIATE);
    GpuSvdSetImmediateValue(svd, 0x1122334455667788UL);
    GpuSvd* stamp = reinterpret_cast<GpuSvd*>(Header(mem, 0x2040, GPU_JDH_JOB_TYPE_SET_VALUE, 2));
    GpuSvdSetWritePointer(stamp, mem.Base() + 0x3008);
    GpuSvdSetValueDescriptor(stamp, GPU_SVD_VALUE_TIMESTAMP);

    // An FCP DMA job of two commands (NumDma and DmaSize stored minus one).
    for (int i = 0; i < 32; ++i) {
        // The source bytes run from 0x40 to 0x5F and none is 0, so the zero found just past each
        // copied range shows that the copy stopped in time.
        mem.block[0x4000 + i] = static_cast<uint8_t>(0x40 + i);
    }
    GpuDmaCmd* cmds = reinterpret_cast<GpuDmaCmd*>(mem.block.data() + 0x2100);
    GpuDmaCmdSetDmaDstAddr(&cmds[0], mem.Base() + 0x5000);
    GpuDmaCmdSetDmaSrcAddr(&cmds[0], mem.Base() + 0x4000);
    // The setter takes the true size of 5 bytes, as Pack() below takes the true count of 2
    // commands. A slip in the minus-one coding would copy 4 or 6 bytes, and the checks on
    // 0x5000..0x5005 would catch either.
    GpuDmaCmdSetDmaSize(&cmds[0], 5);
    GpuDmaCmdSetDmaDstAddr(&cmds[1], mem.Base() + 0x5010);
    GpuDmaCmdSetDmaSrcAddr(&cmds[1], mem.Base() + 0x4010);
    GpuDmaCmdSetDmaSize(&cmds[1], 16);
    GpuJdh* dma = Header(mem, 0x2200, GPU_JDH_JOB_TYPE_NULL, 3);
    using namespace DescLayout::Fcp;
    // The list's address is stored in units of 16 bytes, so the list has to start on a 16-byte
    // boundary or its low bits are lost. The offset 0x2100 does.
    DescLayout::PutBits(dma, 0, 64, Dma::Word0::Pack(GPU_FCP_CMD_ENABLED, GPU_FCP_CMD_DMA, (mem.Base() + 0x2100) >> 4));
    DescLayout::PutBits(dma, 64, 16, Dma::Word1::Pack(2));

    // A buffer clear of 3 words over a compute job's header.
    GpuJdh* clear = Compute(mem, 0x2300, 4);
    DescLayout::PutBits(clear, 0, 64,
                        Bufclear::Word0::Pack(GPU_FCP_CMD_ENABLED, GPU_FCP_CMD_BUFFER_CLEAR, (mem.Base() + 0x6004) >> 2));
    DescLayout::PutBits(clear, 64, 64, Bufclear::Word1::Pack(0xCAFEF00Du, 3));
    // The clear covers 3 words from 0x6004 up to 0x6010. This fill reaches past it on both sides,
    // so words 0 and 4 must still hold 0x11111111 afterwards.
    memset(mem.block.data() + 0x6000, 0x11, 32);

    ASSERT_TRUE(Run(Stream()
                        .Add(EmitWords(3, mem.Base() + 0x2000, false))
                        .Add(EmitWords(3, mem.Base() + 0x2040, false))
                        .Add(EmitWords(3, mem.Base() + 0x2200, false))
                        .Add(EmitWords(2, mem.Base() + 0x2300, true))))
        << cp.Fault();
    uint64_t v = 0;
    memcpy(&v, mem.block.data() + 0x3000, 8);
    EXPECT_EQ(v, 0x1122334455667788UL);
    memcpy(&v, mem.block.data() + 0x3008, 8);
    EXPECT_NE(v, 0u);
    EXPECT_EQ(memcmp(mem.block.data() + 0x5000, mem.block.data() + 0x4000, 5), 0);
    EXPECT_EQ(mem.block[0x5005], 0u);
    EXPECT_EQ(memcmp(mem.block.data() + 0x5010, mem.block.data() + 0x4010, 16), 0);
    EXPECT_EQ(mem.block[0x5020], 0u);
    uint32_t words[5];
    memcpy(words, mem.block.data() + 0x6000, sizeof(words));
    EXPECT_EQ(words[0], 0x11111111u);
    EXPECT_EQ(words[1], 0xCAFEF00Du);
    EXPECT_EQ(words[3], 0xCAFEF00Du);
    EXPECT_EQ(words[4], 0x11111111u);
    ASSERT_EQ(cp.Jobs().size(), 4u);
    // The three jobs on channel 3 run in the order they were emitted, which puts the DMA job
    // third.
    EXPECT_EQ(cp.Jobs()[2].fcpCommand, static_cast<uint32_t>(GPU_FCP_CMD_DMA));
    EXPECT_EQ(cp.Jobs()[3].type, 3u);
}

TEST_F(CpTest, UnreadableJobsFaultTheQueue)
{
    // Each job here is wrong in one way only. They are all built once, before the loop, because
    // Reset() clears the front end's state while the descriptors stay in memory.
    GpuSvd* svd = reinterpret_cast<GpuSvd*>(Header(mem, 0x2000, GPU_JDH_JOB_TYPE_SET_VALUE, 1));
    GpuSvdSetValueDescriptor(svd, static_cast<GpuSvdValueDescriptor>(5));
    GpuSvd* wild = reinterpret_cast<GpuSvd*>(Header(mem, 0x2040, GPU_JDH_JOB_TYPE_SET_VALUE, 1));
    GpuSvdSetValueDescriptor(wild, GPU_SVD_VALUE_IMMEDIATE);
    GpuSvdSetWritePointer(wild, 0x10);
    Header(mem, 0x2080, static_cast<GpuJdhJobType>(6), 1);
    GpuJdh* dma = Header(mem, 0x20C0, GPU_JDH_JOB_TYPE_NULL, 1);
    // The list's address is given in 16-byte units, so 0x10 >> 4 names address 0x10, where there
    // is no memory.
    DescLayout::PutBits(dma, 0, 64, DescLayout::Fcp::Dma::Word0::Pack(GPU_FCP_CMD_ENABLED, GPU_FCP_CMD_DMA, 0x10 >> 4));
    // A binning job whose 160 bytes run past the end of memory.
    Header(mem, mem.block.size() - 64, GPU_JDH_JOB_TYPE_BINNING, 1);
    struct Case {
        const char* name;
        uint64_t address;
        // A job whose descriptor or DMA list cannot be read, or whose kind is unknown, is a bad
        // job. One that reads well but would write its value to unmapped memory is a bad address.
        Kmd::CpFault fault;
    } cases[] = {
        {"unmapped header", 0x10, Kmd::CP_FAULT_BAD_JOB},
        {"unknown value kind", mem.Base() + 0x2000, Kmd::CP_FAULT_BAD_JOB},
        {"value to unmapped memory", mem.Base() + 0x2040, Kmd::CP_FAULT_BAD_ADDRESS},
        {"unknown job type", mem.Base() + 0x2080, Kmd::CP_FAULT_BAD_JOB},
        {"DMA list unmapped", mem.Base() + 0x20C0, Kmd::CP_FAULT_BAD_JOB},
        {"descriptor past the end", mem.Base() + mem.block.size() - 64, Kmd::CP_FAULT_BAD_JOB},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cp.Reset();
        EXPECT_FALSE(Run(Stream().Add(EmitWords(1, c.address, true))));
        EXPECT_EQ(cp.Fault(), c.fault);
    }
}

// A subpass's tiling job needs its frame buffer and the whole heap its job
// names (the size plus the 128 bytes the tiler keeps); a rendering job
// needs the frame buffer its 32-bit pointer names in the job's window.
TEST_F(CpTest, TilingAndRenderingJobsNeedTheirFrameBufferAndHeap)
{
    // The two jobs and the frame buffer are 64 bytes apart, which leaves each job its 32-byte
    // header and 32 bytes of its own fields.
    constexpr uint64_t TJD = 0x7000;
    constexpr uint64_t RJD = 0x7040;
    constexpr uint64_t FBD = 0x7080;
    constexpr uint64_t HEAP = 0x8000;
    constexpr uint32_t HEAP_BYTES = 0x1000;
    struct Case {
        const char* name;
        bool barrier;
        unsigned index;
        uint64_t fbd;      // offset, or an absolute unmapped address when >= 1 << 32
        uint64_t heap;     // 0 for none
        // Leaves out the 128 bytes the tiler keeps: with 0x1000 - 128 = 3968 given here, the heap
        // that must be mapped is 4096 bytes in all.
        uint32_t heapSize; // as the job gives it
        bool renderFbdMapped;
        Kmd::CpFault fault;
    } cases[] = {
        {"well formed", true, 2, FBD, HEAP, HEAP_BYTES - 128, true, Kmd::CP_FAULT_NONE},
        {"heap past the memory", true, 2, FBD, HEAP, 0x100000, true, Kmd::CP_FAULT_BAD_JOB},
        {"no heap patched", true, 2, FBD, 0, HEAP_BYTES - 128, true, Kmd::CP_FAULT_BAD_JOB},
        {"tiling job without barrier", false, 2, FBD, HEAP, HEAP_BYTES - 128, true, Kmd::CP_FAULT_BAD_JOB},
        {"tiling job index 0", true, 0, FBD, HEAP, HEAP_BYTES - 128, true, Kmd::CP_FAULT_BAD_JOB},
        {"tiling frame buffer unmapped", true, 2, 0x10, HEAP, HEAP_BYTES - 128, true, Kmd::CP_FAULT_BAD_JOB},
        {"rendering frame buffer unmapped", true, 2, FBD, HEAP, HEAP_BYTES - 128, false, Kmd::CP_FAULT_BAD_JOB},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cp.Reset();
        GpuJdh* tjd = Header(mem, TJD, GPU_JDH_JOB_TYPE_TILING, c.index, 0, c.barrier);
        // Clears the job's own fields behind the header, so whatever no case stores reads as 0 and
        // not as a leftover.
        memset(reinterpret_cast<uint8_t*>(tjd) + 32, 0, 32);
        // Offsets such as 0x7080 get the memory's base added. The value 0x10 is small too, but it
        // stands for an unmapped address and has to go in as it is.
        const uint64_t fbd = c.fbd < 0x10000 && c.fbd != 0x10 ? mem.Base() + c.fbd : c.fbd;
        DescLayout::Store<DescLayout::Tjd::FbdPtr>(tjd, fbd);
        // A heap of 0 must stay a null pointer. Adding the base to it would name the start of the
        // test memory, which is mapped.
        DescLayout::Store<DescLayout::Tjd::HeapAddress>(tjd, c.heap == 0 ? 0 : mem.Base() + c.heap);
        DescLayout::Store<DescLayout::Tjd::HeapSize>(tjd, c.heapSize);
        GpuJdh* rjd = Header(mem, RJD, GPU_JDH_JOB_TYPE_RENDER, 10);
        memset(reinterpret_cast<uint8_t*>(rjd) + 32, 0, 32);
        // The low half of an address just past the memory block, else of
        // the frame buffer.
        const uint64_t renderFbd = c.renderFbdMapped ? mem.Base() + FBD : mem.Base() + mem.block.size() + 64;
        // The field keeps the low 32 bits only. The front end takes the upper half from the job's
        // own address, which is how the recorded value can be the full address again.
        DescLayout::Store<DescLayout::Rjd::FbdPtr>(rjd, renderFbd & 0xFFFFFFFFU);
        // Both jobs belong to one chain and the rendering job ends it, so a fault in either of
        // them makes Run() fail.
        const bool ran = Run(Stream()
                                 .Add(EmitWords(1, mem.Base() + TJD, false))
                                 .Add(EmitWords(0, mem.Base() + RJD, true)));
        EXPECT_EQ(cp.Fault(), c.fault);
        EXPECT_EQ(ran, c.fault == Kmd::CP_FAULT_NONE);
        // What follows describes the well-formed case alone, where both jobs have run and are
        // recorded.
        if (c.fault != Kmd::CP_FAULT_NONE) {
            continue;
        }
        ASSERT_EQ(cp.Jobs().size(), 2u);
        EXPECT_EQ(cp.Jobs()[0].type, static_cast<uint32_t>(GPU_JDH_JOB_TYPE_TILING));
        EXPECT_EQ(cp.Jobs()[0].channel, 1u);
        EXPECT_EQ(cp.Jobs()[0].index, 2u);
        // The recorded value depends on the kind of job: the heap's address for tiling, the frame
        // buffer's for rendering.
        EXPECT_EQ(cp.Jobs()[0].value, mem.Base() + HEAP);
        EXPECT_EQ(cp.Jobs()[1].type, static_cast<uint32_t>(GPU_JDH_JOB_TYPE_RENDER));
        EXPECT_EQ(cp.Jobs()[1].channel, 0u);
        EXPECT_EQ(cp.Jobs()[1].index, 10u);
        EXPECT_EQ(cp.Jobs()[1].value, mem.Base() + FBD);
    }
}

// A frame buffer that runs frame shaders names their area: the device reads
// the pre-frame draw at its start and the post-frame draw 64 bytes in, and
// every record each draw names must be there.
TEST_F(CpTest, RenderingJobsFollowTheirFrameShaderDraws)
{
    constexpr uint64_t RJD = 0x7040;
    constexpr uint64_t FBD = 0x7080;
    constexpr uint64_t AREA = 0xA000;
    using namespace DescLayout;
    struct Case {
        const char* name;
        // Any value but 0 makes the device follow the draw. The readback case uses 2 and the
        // others use 1, and both lead to the same record at the start of the area.
        uint32_t preFrame;
        uint32_t postFrame;
        bool areaNamed;
        bool postDydOutside;
        Kmd::CpFault fault;
        // Offsets of the draws expected to be followed, in the order they are read: the pre-frame
        // draw at the area's start, then the post-frame draw 64 bytes in.
        std::vector<uint64_t> draws;
    };
    const Case cases[] = {
        {"no frame shader", 0, 0, false, false, Kmd::CP_FAULT_NONE, {}},
        {"a readback before the frame", 2, 0, true, false, Kmd::CP_FAULT_NONE, {AREA}},
        {"both draws from one area", 1, 1, true, false, Kmd::CP_FAULT_NONE, {AREA, AREA + 64}},
        {"a frame shader without an area", 1, 0, false, false, Kmd::CP_FAULT_BAD_POINTER, {}},
        {"a post-frame draw naming memory that is not there", 0, 1, true, true, Kmd::CP_FAULT_BAD_POINTER, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cp.Reset();
        std::fill(mem.block.begin() + FBD, mem.block.begin() + FBD + Fbd::BYTES, 0);
        // The area ends 64 bytes after the start of its last record, 1312 + 64 = 1376. Clearing
        // all of it keeps one case's draws from reaching the next.
        std::fill(mem.block.begin() + AREA, mem.block.begin() + AREA + 1376, 0);
        uint8_t* fbd = mem.block.data() + FBD;
        Store<Fbd::PreFrame>(fbd, c.preFrame);
        Store<Fbd::PostFrame>(fbd, c.postFrame);
        const uint64_t area = mem.Base() + AREA;
        // When it is not named, the pointer keeps the 0 from the fill above, and a frame shader
        // that is switched on then has nowhere to read its draw from.
        if (c.areaNamed) {
            Store<Fbd::FrameShaderDcdPtr>(fbd, area & 0xFFFFFFFFU);
        }
        // Both draws name the same six records. Sharing them is allowed, and each draw still
        // follows all six for itself.
        for (uint64_t dcdOffset : {uint64_t{0}, uint64_t{64}}) {
            uint8_t* dcd = mem.block.data() + AREA + dcdOffset;
            Store<Dcd::PsoPtr>(dcd, (area + 128) & 0xFFFFFFFFU);
            Store<Dcd::DydPtr>(dcd, (area + 832) & 0xFFFFFFFFU);
            Store<Dcd::DescrTblPtr>(dcd, (area + 992) & 0xFFFFFFFFU);
            Store<Dcd::RmuPtr>(dcd, (area + 1184) & 0xFFFFFFFFU);
            Store<Dcd::BindlessPtr>(dcd, (area + 1248) & 0xFFFFFFFFU);
            Store<Dcd::TsdPtr>(dcd, (area + 1312) & 0xFFFFFFFFU);
        }
        if (c.postDydOutside) {
            const uint64_t outside = mem.Base() + mem.block.size() + 64;
            // This replaces the good pointer that the loop above stored in the second draw, so it
            // has to come after the loop. The first draw is left whole and is not switched on in
            // this case.
            Store<Dcd::DydPtr>(mem.block.data() + AREA + 64, outside & 0xFFFFFFFFU);
        }
        GpuJdh* rjd = Header(mem, RJD, GPU_JDH_JOB_TYPE_RENDER, 10);
        memset(reinterpret_cast<uint8_t*>(rjd) + 32, 0, 32);
        Store<Rjd::FbdPtr>(rjd, (mem.Base() + FBD) & 0xFFFFFFFFU);
        const bool ran = Run(Stream().Add(EmitWords(0, mem.Base() + RJD, true)));
        EXPECT_EQ(cp.Fault(), c.fault);
        EXPECT_EQ(ran, c.fault == Kmd::CP_FAULT_NONE);
        if (c.fault != Kmd::CP_FAULT_NONE) {
            // The fault names the pointer that failed: the dynamic state when that record lies
            // outside memory, or the draw itself when no area was named.
            EXPECT_EQ(cp.FaultPointer(), c.postDydOutside ? Kmd::CP_POINTER_DYD : Kmd::CP_POINTER_FRAME_SHADER_DCD);
            continue;
        }
        ASSERT_EQ(cp.Jobs().size(), 1u);
        std::vector<uint64_t> draws;
        uint32_t records = 0;
        const Kmd::CpJob& job = cp.Jobs()[0];
        // Draws and the records they name share one list, so they are sorted apart here. With both
        // draws on, the list holds 2 draws and 12 records.
        for (uint32_t p = 0; p < job.followedCount; ++p) {
            if (job.followed[p].what == Kmd::CP_POINTER_FRAME_SHADER_DCD) {
                // Taking the base off again lets the addresses be compared with the offsets in the
                // table.
                draws.push_back(job.followed[p].address - mem.Base());
            } else {
                ++records;
            }
        }
        EXPECT_EQ(draws, c.draws);
        // The pipeline state, dynamic state, binding table, resource map,
        // bindless block and thread storage of each draw.
        EXPECT_EQ(records, 6 * draws.size());
    }
}

// A queue that runs for ever keeps the latest emits and jobs, oldest first,
// in storage that stops growing once it holds CP_HISTORY_CAPACITY of them.
TEST_F(CpTest, KeepsOnlyTheLatestEmitsAndJobs)
{
    // Enough runs to fill the history several times over. The extra 7 keep the last run from
    // falling on a multiple of the capacity.
    constexpr unsigned kRuns = 5 * Kmd::CP_HISTORY_CAPACITY + 7;
    for (unsigned i = 1; i <= kRuns; ++i) {
        // Eight 32-byte headers are used in turn, so run 9 writes over the header of run 1. That
        // is harmless because each job has finished before the next header is written.
        Header(mem, 0x1000 + 32 * (i % 8), GPU_JDH_JOB_TYPE_NULL, i);
        ASSERT_TRUE(Run(Stream().Add(EmitWords(1, mem.Base() + 0x1000 + 32 * (i % 8), true)))) << cp.Fault();
    }
    const std::vector<Kmd::CpJob>& jobs = cp.Jobs();
    // The exact number kept is left open: between half the capacity and all of it will do, which
    // allows old entries to be dropped in blocks.
    ASSERT_GE(jobs.size(), Kmd::CP_HISTORY_CAPACITY / 2);
    ASSERT_LE(jobs.size(), Kmd::CP_HISTORY_CAPACITY);
    EXPECT_LE(jobs.capacity(), Kmd::CP_HISTORY_CAPACITY);
    const std::vector<Kmd::CpEmit>& emits = cp.Emits(1);
    // Every run emits one job on channel 1, so both histories have to grow and shrink in step for
    // the pairwise check below to hold.
    ASSERT_EQ(emits.size(), jobs.size());
    EXPECT_LE(emits.capacity(), Kmd::CP_HISTORY_CAPACITY);
    // The run of the oldest entry kept: if 60 were left after 100 runs, that would be run 41.
    const unsigned first = kRuns - static_cast<unsigned>(jobs.size()) + 1;
    for (size_t k = 0; k < jobs.size(); ++k) {
        const unsigned run = first + static_cast<unsigned>(k);
        ASSERT_EQ(jobs[k].index, run) << k;
        // An address tells only which of the 8 headers was used. The job index above is what
        // identifies the run itself.
        ASSERT_EQ(emits[k].address, mem.Base() + 0x1000 + 32 * (run % 8)) << k;
    }
    EXPECT_EQ(cp.PendingJobs(), 0u);
}

// The job units read a binning job's draw-call descriptor and what it
// names, and a compute job's shader, thread storage, resource-mapping and
// bindless records: each must lie whole in mapped memory.  The pipeline
// state and the vertex-buffer tables are followed only once the shader
// stages write them.
TEST_F(CpTest, BinningAndComputeJobsNeedEveryRecordTheyRead)
{
    using namespace DescLayout;
    constexpr uint64_t JOB = 0x9000;
    using Store32 = void (*)(void*, uint32_t);
    // The rows stand in the order the front end follows the pointers, binning first and then
    // compute. The first loop compares them one by one, so a new record has to be added at its
    // proper place.
    struct Pointer {
        Kmd::CpPointer what;
        bool compute;
        bool inDcd;   // else in the job descriptor
        Store32 store;
        uint64_t at;
        // The whole size that must be mapped. For the vertex-buffer tables it depends on the
        // number of slots in the pipeline state: 3 for binning and 2 for rendering as Binning()
        // sets them up.
        uint64_t bytes;
    } pointers[] = {
        {Kmd::CP_POINTER_DCD, false, false, &Store<Bjd::DcdPtr, uint32_t>, At::DCD, Dcd::BYTES},
        {Kmd::CP_POINTER_DYD, false, true, &Store<Dcd::DydPtr, uint32_t>, At::DYD, Dyd::BYTES},
        {Kmd::CP_POINTER_SHADER_BINDINGS, false, true, &Store<Dcd::DescrTblPtr, uint32_t>, At::DSC, Dsc::BYTES},
        {Kmd::CP_POINTER_RMU, false, true, &Store<Dcd::RmuPtr, uint32_t>, At::RMU, Rmu::BYTES},
        {Kmd::CP_POINTER_BINDLESS, false, true, &Store<Dcd::BindlessPtr, uint32_t>, At::BINDLESS, Bindless::BYTES},
        {Kmd::CP_POINTER_TSD, false, true, &Store<Dcd::TsdPtr, uint32_t>, At::TSD, Tsd::BYTES},
        {Kmd::CP_POINTER_PSO, false, true, &Store<Dcd::PsoPtr, uint32_t>, At::PSO, Pso::BYTES},
        {Kmd::CP_POINTER_BINNING_VERTEX_BUFFERS, false, true, &Store<Dcd::BinningVtxBufStPtr, uint32_t>,
         At::BINNING_VB, 3 * GPU_VBSHARP_BYTES},
        {Kmd::CP_POINTER_RENDERING_VERTEX_BUFFERS, false, true, &Store<Dcd::RenderingVtxBufStPtr, uint32_t>,
         At::RENDERING_VB, 2 * GPU_VBSHARP_BYTES},
        {Kmd::CP_POINTER_CSD, true, false, &Store<Cjd::CsdPtr, uint32_t>, At::CSD, Csd::BYTES},
        {Kmd::CP_POINTER_TSD, true, false, &Store<Cjd::TsdPtr, uint32_t>, At::TSD, Tsd::BYTES},
        {Kmd::CP_POINTER_RMU, true, false, &Store<Cjd::RmuPtr, uint32_t>, At::RMU, Rmu::BYTES},
        {Kmd::CP_POINTER_BINDLESS, true, false, &Store<Cjd::BindlessPtr, uint32_t>, At::BINDLESS, Bindless::BYTES},
    };
    // Writes the whole job afresh as well as resetting the front end, so the pointer damaged for
    // one case is good again in the next.
    auto build = [&](bool compute) {
        cp.Reset();
        return compute ? Compute(mem, JOB, 1) : Binning(mem, JOB, 1);
    };
    auto run = [&]() { return Run(Stream().Add(EmitWords(1, mem.Base() + JOB, true))); };

    // Well formed: every record is followed, in order, with its size.
    cp.FollowShaderStagePointers(true);
    for (bool compute : {false, true}) {
        SCOPED_TRACE(compute ? "compute" : "binning");
        build(compute);
        ASSERT_TRUE(run()) << cp.Fault();
        ASSERT_EQ(cp.Jobs().size(), 1u);
        const Kmd::CpJob& job = cp.Jobs()[0];
        // Counts only the rows of the kind being tested, so it is the row's expected place in the
        // job's followed list.
        size_t k = 0;
        for (const Pointer& p : pointers) {
            if (p.compute != compute) {
                continue;
            }
            // Stops the test before it reads an entry that the job does not have.
            ASSERT_LT(k, job.followedCount);
            EXPECT_EQ(job.followed[k].what, p.what) << k;
            EXPECT_EQ(job.followed[k].address, mem.Base() + p.at) << k;
            EXPECT_EQ(job.followed[k].bytes, p.bytes) << k;
            ++k;
        }
        // Catches the opposite mistake, a record that was followed but is not in the table.
        EXPECT_EQ(job.followedCount, k);
    }

    // Each pointer damaged: null, outside mapped memory, or naming a record
    // that runs past the end of it.
    const uint64_t end = mem.block.size();
    for (const Pointer& p : pointers) {
        // The "too small" address starts half a record before the end of memory, so its first
        // bytes can be read and only a check of the full size finds the fault.
        struct Damage {
            const char* name;
            uint32_t value;
        } damages[] = {
            {"null", 0},
            {"unmapped", Low(mem, end + 0x1000)},
            {"too small", Low(mem, end - p.bytes / 2)},
        };
        for (const Damage& d : damages) {
            SCOPED_TRACE(std::to_string(p.what) + (p.compute ? " compute " : " binning ") + d.name);
            uint8_t* holder = reinterpret_cast<uint8_t*>(build(p.compute));
            // The pointer lies either in the draw-call descriptor or in the job itself. Writing it
            // after build() leaves it as the one bad pointer of the job.
            p.store(p.inDcd ? mem.block.data() + At::DCD : holder, d.value);
            EXPECT_FALSE(run());
            EXPECT_EQ(cp.Fault(), Kmd::CP_FAULT_BAD_POINTER);
            EXPECT_EQ(cp.FaultPointer(), p.what);
            // A job with a bad pointer must not be recorded as run, not even when the pointers
            // before it were good.
            EXPECT_TRUE(cp.Jobs().empty());
        }
    }

    // A pass without vertex-input slots reads no table.
    build(false);
    // Both stores matter: a null table pointer is a fault while the pipeline state counts any
    // slots, and it is passed over once that count is 0.
    Store<Pso::NumBinningVib>(mem.block.data() + At::PSO, 0U);
    Store<Dcd::BinningVtxBufStPtr>(mem.block.data() + At::DCD, 0U);
    ASSERT_TRUE(run()) << cp.Fault();
    // The nine records of a binning job less the binning vertex-buffer table.
    EXPECT_EQ(cp.Jobs()[0].followedCount, 8u);

    // A draw without its pipeline state faults while the shader-stage
    // pointers are followed.
    cp.FollowShaderStagePointers(Kmd::CP_FOLLOW_SHADER_STAGE_POINTERS);
    // The setting is back at its built-in value here, not at the true used so far, and the three
    // pointers it governs are made null.
    build(false);
    Store<Dcd::PsoPtr>(mem.block.data() + At::DCD, 0U);
    Store<Dcd::BinningVtxBufStPtr>(mem.block.data() + At::DCD, 0U);
    Store<Dcd::RenderingVtxBufStPtr>(mem.block.data() + At::DCD, 0U);
    // The result depends on the constant: if it is on, the missing pipeline state stops the job,
    // and if it is off, none of the three null pointers is looked at and the job runs.
    EXPECT_EQ(run(), !Kmd::CP_FOLLOW_SHADER_STAGE_POINTERS);
}

// The descriptor tables a stage's shader-binding descriptor names are read
// by the stage: each must lie whole in mapped memory, as many entries as
// its count gives (texture entries twice as long in the expanded form,
// advanced-filter entries of 32 bytes at a 128-byte address); the null
// table names nothing.
TEST_F(CpTest, ShaderBindingTablesMustLieWholeInMappedMemory)
{
    using namespace DescLayout;
    constexpr uint64_t JOB = 0x9000;
    constexpr uint64_t TABLES = 0xB000;
    const uint64_t end = mem.block.size();
    enum Table { TEXTURES, SAMPLERS, CONSTANTS, STORAGE, FILTERS };
    // Cases come in pairs around the end of memory. One texture entry fits in the last 32 bytes,
    // but its expanded form does not. Four filter entries of 32 bytes fill the last 128 bytes
    // exactly, and a fifth makes 160 and runs over.
    struct Case {
        const char* name;
        bool compute;
        unsigned sbdBit;   // from the descriptor area's, or the compute shader descriptor's, first bit
        Table table;
        // Offset of the table in the test memory, or 0 for the null table, which must pass even
        // though its count is 1.
        uint64_t at;
        uint32_t count;
        bool expanded;
        bool ok;
    };
    const Case cases[] = {
        {"fragment constants", false, Dsc::FS_SBD, CONSTANTS, TABLES, 4, false, true},
        {"null tables everywhere", false, Dsc::VS_SBD, CONSTANTS, 0, 1, false, true},
        {"evaluation textures at the end", false, Dsc::TES_SBD, TEXTURES, end - 32, 1, false, true},
        {"expanded textures past the end", false, Dsc::TES_SBD, TEXTURES, end - 32, 1, true, false},
        {"binning storage past the end", false, Dsc::BVS_SBD, STORAGE, end - 64, 3, false, false},
        {"vertex samplers unmapped", false, Dsc::VS_SBD, SAMPLERS, end + 0x1000, 1, false, false},
        {"control constants", false, Dsc::TCS_SBD, CONSTANTS, TABLES, 16, false, true},
        {"compute constants", true, Csd::CsSbd::offset, CONSTANTS, TABLES, 2, false, true},
        {"compute textures unmapped", true, Csd::CsSbd::offset, TEXTURES, end + 0x1000, 1, false, false},
        {"fragment filters at the end", false, Dsc::FS_SBD, FILTERS, end - 128, 4, false, true},
        {"fragment filters past the end", false, Dsc::FS_SBD, FILTERS, end - 128, 5, false, false},
        {"compute filters unmapped", true, Csd::CsSbd::offset, FILTERS, end + 0x1000, 1, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cp.Reset();
        if (c.compute) {
            Compute(mem, JOB, 1);
        } else {
            Binning(mem, JOB, 1);
        }
        uint8_t* holder = mem.block.data() + (c.compute ? At::CSD : At::DSC);
        // Empties the other tables, so that only the one under test can fault. For a compute job
        // just the shader-binding part is cleared and the rest of its descriptor is kept; for a
        // binning job the whole area goes, with the descriptors of all its stages.
        memset(holder + (c.compute ? Csd::CsSbd::offset / 8 : 0), 0, c.compute ? Sbd::BITS / 8 : Dsc::BYTES);
        uint8_t* sbd = holder + c.sbdBit / 8;
        // Table addresses are stored in units of 16 bytes, and those of filter tables in units of
        // 128, so the table's start must be a multiple of that unit.
        const unsigned shift = c.table == FILTERS ? 7 : 4;
        // The null table has to be stored as 0. With the base added it would become a real
        // address.
        const unsigned address = c.at == 0 ? 0 : static_cast<unsigned>((mem.Base() + c.at) >> shift);
        switch (c.table) {
        case TEXTURES:
            Store<Sbd::TsharpAddr>(sbd, address);
            Store<Sbd::TsharpCount>(sbd, c.count);
            break;
        case SAMPLERS:
            Store<Sbd::SsharpAddr>(sbd, address);
            Store<Sbd::SsharpCount>(sbd, c.count);
            break;
        case CONSTANTS:
            Store<Sbd::CsharpAddr>(sbd, address);
            Store<Sbd::CsharpCount>(sbd, c.count);
            break;
        case STORAGE:
            Store<Sbd::UsharpAddr>(sbd, address);
            Store<Sbd::UsharpCount>(sbd, c.count);
            break;
        case FILTERS:
            Store<Sbd::AfsharpAddr>(sbd, address);
            Store<Sbd::AfsharpCount>(sbd, c.count);
            break;
        }
        // Stored whatever the table, since the descriptor has one such flag and it concerns
        // texture entries only.
        Store<Sbd::TsharpExpForm>(sbd, c.expanded ? 1U : 0U);
        const bool ran = Run(Stream().Add(EmitWords(1, mem.Base() + JOB, true)));
        EXPECT_EQ(ran, c.ok) << cp.Fault();
        if (!c.ok) {
            EXPECT_EQ(cp.Fault(), Kmd::CP_FAULT_BAD_POINTER);
            // One pointer kind stands for the tables of all stages and types, so the fault does
            // not tell which of them was bad.
            EXPECT_EQ(cp.FaultPointer(), Kmd::CP_POINTER_SBD_TABLE);
            EXPECT_TRUE(cp.Jobs().empty());
        }
    }
}

// A job waiting on an index its chain never emits faults the queue at the
// chain's end, wherever the chain's lists end; one emitted later in the
// chain is waited for.
TEST_F(CpTest, DependenciesTheChainNeverEmitsFaultAtItsEnd)
{
    // Job 5 waits for 7 and job 8 for 9, while 6 and 7 wait for nothing. The same four descriptors
    // serve all the chains below.
    Header(mem, 0x1000, GPU_JDH_JOB_TYPE_NULL, 5, 7);
    Header(mem, 0x1040, GPU_JDH_JOB_TYPE_NULL, 6);
    Header(mem, 0x1080, GPU_JDH_JOB_TYPE_NULL, 7);
    Header(mem, 0x10C0, GPU_JDH_JOB_TYPE_NULL, 8, 9);   // 9 is never emitted
    const uint64_t base = mem.Base();

    // Waits for 7, which comes later in the chain.
    ASSERT_TRUE(Run(Stream().Add(EmitWords(1, base + 0x1000, false)).Add(EmitWords(1, base + 0x1040, false))));
    // Job 5 waits for 7, and job 6 is stuck behind it on channel 1 although it has no dependency
    // of its own.
    EXPECT_EQ(cp.PendingJobs(), 2u);
    ASSERT_TRUE(Run(Stream().Add(EmitWords(2, base + 0x1080, true)))) << cp.Fault();
    EXPECT_EQ(cp.PendingJobs(), 0u);
    EXPECT_EQ(cp.Jobs().size(), 3u);

    // Waits for 9: nothing faults until the chain ends, in a later list.
    ASSERT_TRUE(Run(Stream().Add(EmitWords(1, base + 0x10C0, false)).Add(EmitWords(2, base + 0x1040, false))));
    EXPECT_EQ(cp.Fault(), Kmd::CP_FAULT_NONE);
    // This list ends the chain with job 7, which is not the one job 8 waits for. No later emit can
    // bring index 9 now, so the wait is known to be lost.
    EXPECT_FALSE(Run(Stream().Add(EmitWords(2, base + 0x1080, true))));
    EXPECT_EQ(cp.Fault(), Kmd::CP_FAULT_LOST_DEPENDENCY);

    // An index a previous chain emitted is not this chain's.
    cp.Reset();
    // This chain runs job 7 and ends. The next one holds only job 5, and the 7 it waits for must
    // not be taken as done already.
    ASSERT_TRUE(Run(Stream().Add(EmitWords(1, base + 0x1080, true)))) << cp.Fault();
    EXPECT_FALSE(Run(Stream().Add(EmitWords(1, base + 0x1000, true))));
    EXPECT_EQ(cp.Fault(), Kmd::CP_FAULT_LOST_DEPENDENCY);
    // The queue reset that recovers from it keeps the fault for tests.
    cp.Reset();
    EXPECT_EQ(cp.Fault(), Kmd::CP_FAULT_NONE);
    // Reset() clears the current fault so that the queue can run again, but leaves this record of
    // it. The pointer kind is none because a lost dependency concerns no pointer.
    EXPECT_EQ(cp.LastFault(), Kmd::CP_FAULT_LOST_DEPENDENCY);
    EXPECT_EQ(cp.LastFaultPointer(), Kmd::CP_POINTER_NONE);
}

// Draw and dispatch work emitted while the render-enable condition fails
// completes without running and is recorded as skipped; a set-value job
// in the same bracket (a query's or a timestamp's) still writes; the
// mode-1 instruction ends the skipping, and a job waiting on a skipped one
// still runs.
TEST_F(CpTest, RenderEnableSkipsJobsUntilModeOne)
{
    // Mode 4 runs the work when the value is not 0, and mode 5 runs it when the value is 0.
    struct Case {
        const char* name;
        uint32_t mode;
        // The whole 32-bit word counts: with 0x80000000 its low bit and its low three bytes are 0,
        // yet mode 4 must still run the dispatch.
        uint32_t predicate;
        bool skipped;
    } cases[] = {
        {"mode 4, value 0", 4, 0, true},
        {"mode 4, value 7", 4, 7, false},
        {"mode 5, value 0", 5, 0, false},
        {"mode 5, value 1", 5, 1, true},
        {"mode 4, only the high bit", 4, 0x80000000U, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cp.Reset();
        memcpy(mem.block.data() + 0x400, &c.predicate, 4);
        // Clears both results, so the values one case wrote cannot make the next one pass.
        memset(mem.block.data() + 0x3000, 0, 16);
        // The dispatch has index 1 and is the only job here that the condition may skip.
        Compute(mem, 0x1000, 1);
        GpuSvd* query = reinterpret_cast<GpuSvd*>(Header(mem, 0x2000, GPU_JDH_JOB_TYPE_SET_VALUE, 2));
        GpuSvdSetWritePointer(query, mem.Base() + 0x3000);
        GpuSvdSetValueDescriptor(query, GPU_SVD_VALUE_IMMEDIATE);
        GpuSvdSetImmediateValue(query, 0x1111UL);
        // Waits on the conditioned dispatch and is emitted after mode 1.
        GpuSvd* after = reinterpret_cast<GpuSvd*>(Header(mem, 0x2040, GPU_JDH_JOB_TYPE_SET_VALUE, 3, 1));
        GpuSvdSetWritePointer(after, mem.Base() + 0x3008);
        GpuSvdSetValueDescriptor(after, GPU_SVD_VALUE_IMMEDIATE);
        GpuSvdSetImmediateValue(after, 0x2222UL);
        // The order of the list is what is tested: the condition is set, the dispatch and the
        // first set-value job are emitted under it, and mode 1 lifts it before the last job.
        ASSERT_TRUE(Run(Stream()
                            .Add(SetRenderEnableWords(c.mode, mem.Base() + 0x400, 0))
                            .Add(EmitWords(2, mem.Base() + 0x1000, false))
                            .Add(EmitWords(3, mem.Base() + 0x2000, false))
                            .Add(SetRenderEnableWords(1, 0, 0))
                            .Add(EmitWords(3, mem.Base() + 0x2040, true))))
            << cp.Fault();
        ASSERT_EQ(cp.Jobs().size(), 3u);
        for (const auto& job : cp.Jobs()) {
            // A skipped job still appears in the record, so there are three jobs in each case and
            // only the flag of job 1 changes.
            EXPECT_EQ(job.skipped, job.index == 1 && c.skipped) << "job " << job.index;
        }
        uint64_t inBracket = 0;
        uint64_t second = 0;
        memcpy(&inBracket, mem.block.data() + 0x3000, 8);
        memcpy(&second, mem.block.data() + 0x3008, 8);
        // Both values must arrive whether the dispatch ran or not: the first because set-value
        // jobs ignore the condition, the second because its dependency is met either way.
        EXPECT_EQ(inBracket, 0x1111u);
        EXPECT_EQ(second, 0x2222u);
        EXPECT_EQ(cp.PendingJobs(), 0u);
    }
}
