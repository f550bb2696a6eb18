// Constant-folding nodes built from the compiler's folding programs: the
// source table and its order, the pack, output and FCP words, the uniform
// register count, and the refusals that keep a job from loading garbage.
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "umd/desc/fcp.h"
#include "umd/utils/testsupport/host_allocator.h"
#include "umd/utils/testsupport/log_lines.h"
#include "umd/vulkan/resource/descriptor_set_layout.h"
#include "umd/vulkan/resource/pipeline_layout.h"
#include "umd/vulkan/shader/stage/const_folding.h"
#include "umd/vulkan/shader/tests/split_memory.h"

namespace {

using Core::FcpCsharpTable;

// Set 0 binding 0 is a dynamic uniform buffer, set 1 binding 0 a plain one.
class ConstFolding : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(memory.Init(), EC_SUCCESS);
        const Core::DescriptorSetLayoutBindingInfo set0[] = {
            {0, Core::DESCRIPTOR_INDEX_UNIFORM_BUFFER_DYNAMIC, 1, VK_SHADER_STAGE_ALL, nullptr},
        };
        const Core::DescriptorSetLayoutCreateInfo info0{0, 1, set0, nullptr};
        ASSERT_EQ(sets[0].Init(&info0, host.allocator), EC_SUCCESS);
        const Core::DescriptorSetLayoutBindingInfo set1[] = {
            {0, Core::DESCRIPTOR_INDEX_UNIFORM_BUFFER, 1, VK_SHADER_STAGE_ALL, nullptr},
        };
        const Core::DescriptorSetLayoutCreateInfo info1{0, 1, set1, nullptr};
        ASSERT_EQ(sets[1].Init(&info1, host.allocator), EC_SUCCESS);
        const Core::DescriptorSetLayout* both[] = {&sets[0], &sets[1]};
        const Core::PipelineLayoutCreateInfo layoutInfo{0, 2, both, 0, nullptr};
        ASSERT_EQ(layout.Init(&layoutInfo), EC_SUCCESS);
        // Taken last, once the set layouts hold their blocks, so the later leak checks compare
        // against this count and not against zero.
        baseline = host.Live();
    }

    // Borrows the vector's storage and refills the shared executable, so the programs must outlive
    // the build and a new call replaces what an earlier info describes.
    Core::BuildConstFoldingNodeInfo Info(const std::vector<cmpbe_const_folding_program>& programs)
    {
        executable.const_folding_count = static_cast<uint32_t>(programs.size());
        executable.const_folding = programs.data();
        Core::BuildConstFoldingNodeInfo info;
        info.allocator = &host.allocator;
        info.executable = &executable;
        info.pipelineLayout = &layout;
        info.setMask = &setMask;
        info.kind = Core::SHADER_KIND_FRAGMENT;
        return info;
    }

    // Keeps pointers into the three vectors, which therefore have to live until the build is done.
    // Empty temporaries are fine, as their counts are 0.
    static cmpbe_const_folding_program Program(const std::vector<cmpbe_const_folding_pack>& packs,
                                               const std::vector<cmpbe_const_folding_output>& outputs,
                                               const std::vector<uint8_t>& code)
    {
        return {static_cast<uint32_t>(packs.size()), static_cast<uint32_t>(outputs.size()), packs.data(),
                outputs.data(), static_cast<uint32_t>(code.size()), 0, code.data()};
    }

    TestSupport::HostAllocator host;
    SplitDevMem devMem;
    // Holds a pointer to devMem, so it is declared after it and destroyed before it.
    SplitMemory memory{Core::HostMemAllocator(), &devMem};
    Core::DescriptorSetLayout sets[2];
    Core::PipelineLayout layout{Core::HostMemAllocator()};
    cmpbe_chunk_EBIN executable{};
    // Collects one bit for each set that feeds a folding. Info does not clear it, so a second
    // build in the same test starts with the first one's bits.
    unsigned setMask = 0;
    int baseline = 0;  // the set layouts' blocks
};

// Reads a field of a pack word. The tests use three: the source's table index in bits 0 to 7, the
// source offset in bits 8 to 19 and the size in bits 20 to 31, the last two in octawords.
uint64_t PkcField(const GpuFcpPkc& pkc, unsigned offset, unsigned width)
{
    return DescLayout::GetBits(pkc.bytes, offset, width);
}

// Three packs whose sources are created as (kind 4, set 1), (kind 0),
// (kind 3, set 0) and two outputs (0, 32) and (64, 16).
TEST_F(ConstFolding, SourcesAreSortedAndOutputsFollowTheInput)
{
    const std::vector<cmpbe_const_folding_pack> packs = {
        {1, 0, 5, 0, 32},      // 2 octawords of a plain uniform buffer
        {255, 0, 255, 16, 16}, // 1 octaword of the stage's registers
        {0, 0, 2, 32, 40},     // 40 bytes: rounded up to 3 octawords
        {1, 0, 5, 64, 16},     // the first source again
    };
    const std::vector<cmpbe_const_folding_output> outputs = {{0, 0, 32}, {0, 64, 16}};
    const std::vector<uint8_t> code(20, 0xA5);
    const std::vector<cmpbe_const_folding_program> programs = {Program(packs, outputs, code)};
    Core::ConstFoldingNode* head = nullptr;
    unsigned registers = 8;
    ASSERT_EQ(Core::BuildConstFoldingNode(Info(programs), memory, head, registers), EC_SUCCESS);
    ASSERT_NE(head, nullptr);
    EXPECT_EQ(head->next, nullptr);

    const FcpCsharpTable& table = head->csharpTable;
    ASSERT_EQ(table.GetCount(), 3u);
    const uint32_t kinds[] = {0, 3, 4};
    const uint32_t setsOf[] = {255, 0, 1};
    // The order field keeps the position at which a source was first met. Set 1's buffer came
    // first (0), the registers second (1) and set 0's buffer third (2); sorting by kind then moves
    // them to places 2, 0 and 1.
    const uint32_t orders[] = {1, 2, 0};
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(table[i].kind, kinds[i]) << i;
        EXPECT_EQ(table[i].set, setsOf[i]) << i;
        EXPECT_EQ(table[i].order, orders[i]) << i;
    }
    // The register source, with set 255, adds no bit, so sets 0 and 1 give 1 | 2 = 3.
    EXPECT_EQ(setMask, 0x3u) << "sets 0 and 1 feed the folding";

    ASSERT_EQ(head->packCount, 4u);
    // Packs must name the sorted places, not those of creation. Pack 0 made the first entry, yet
    // points to place 2, and pack 3 shares it because it reads the same source.
    const uint32_t index[] = {2, 0, 1, 2};
    // These are the packs' byte offsets divided by 16: 0, 16, 32 and 64 become 0, 1, 2 and 4. They
    // are places in the source, not running totals of the sizes.
    const uint32_t offset[] = {0, 1, 2, 4};
    const uint32_t size[] = {2, 1, 3, 1};
    for (uint32_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(PkcField(head->packs[i], 0, 8), index[i]);
        EXPECT_EQ(PkcField(head->packs[i], 8, 12), offset[i]);
        EXPECT_EQ(PkcField(head->packs[i], 20, 12), size[i]);
    }
    // The sum of the rounded pack sizes, 2 + 1 + 3 + 1 octawords.
    EXPECT_EQ(head->inputSize, 7u);

    ASSERT_EQ(head->outputCount, 2u);
    namespace O = DescLayout::FcpOutCmd;
    // Outputs lie behind the input in the FCP's memory: the first starts at octaword 7, and as it
    // takes 32 / 16 = 2 octawords, the second starts at 9.
    EXPECT_EQ(DescLayout::Load<O::FcpOutputTcmAddr>(head->outputCommands[0].bytes), 7u);
    EXPECT_EQ(DescLayout::Load<O::FcpOutputTcmAddr>(head->outputCommands[1].bytes), 9u);
    EXPECT_EQ(DescLayout::Load<O::DmaOutSize>(head->outputCommands[0].bytes), 2u);
    EXPECT_EQ(DescLayout::Load<O::DmaOutSize>(head->outputCommands[1].bytes), 1u);
    EXPECT_EQ(DescLayout::Load<O::DmaOutAddr>(head->outputCommands[0].bytes), 0u) << "set per job";
    EXPECT_EQ(head->outputOffsets[0], 0u);
    // The destination keeps the gap that the packed output lacks: byte 64 is octaword 4, while the
    // output size is just 2 + 1 = 3.
    EXPECT_EQ(head->outputOffsets[1], 4u);
    EXPECT_EQ(head->outputSize, 3u);
    EXPECT_EQ(head->firstOutputOffset, 0u);
    EXPECT_EQ(head->firstOutputCommand, DescLayout::GetBits(head->outputCommands[0].bytes, 0, 64));
    // The second output ends at byte 64 + 16 = 80, which is 20 registers of 4 bytes and more than
    // the 8 passed in.
    EXPECT_EQ(registers, 20u);

    // The program copy: padded with zeros to 32 bytes, and the FCP words
    // carry the GPU addresses, which differ from the CPU mapping here.
    ASSERT_EQ(head->programSize, 32u);
    EXPECT_EQ(head->program[19], 0xA5u);
    EXPECT_EQ(head->program[20], 0u);
    EXPECT_EQ(head->program[31], 0u);
    EXPECT_NE(head->programAddress, reinterpret_cast<uint64_t>(head->program));
    namespace C = DescLayout::FcpCmd;
    const uint8_t* command = head->fcpCommand.bytes;
    // The instruction address and size are in units of 16 bytes, so the padded 32-byte program
    // counts as 2. Without the padding, its 20 bytes would not fill whole units.
    EXPECT_EQ(DescLayout::Load<C::FcpInstAddr>(command), head->programAddress / 16);
    EXPECT_EQ(DescLayout::Load<C::FcpInstSize>(command), 2u);
    // Input and output together: 7 + 3 octawords.
    EXPECT_EQ(DescLayout::Load<C::TotalSize>(command), 10u);
    EXPECT_EQ(DescLayout::Load<C::InputSize>(command), 7u);
    EXPECT_EQ(DescLayout::Load<C::NumOutput>(command), 2u);
    EXPECT_EQ(DescLayout::Load<C::DmaOutSize>(command), 3u);
    EXPECT_EQ(DescLayout::Load<C::OutputCmdAddr>(command), 0u);
    namespace F = DescLayout::Fcp::_Fcp;
    const uint8_t* record = head->fcpRecord.bytes;
    EXPECT_EQ(DescLayout::Load<F::FcpCmdEnable>(record), 1u);
    EXPECT_EQ(DescLayout::Load<F::FcpCmdType>(record), 0u);
    EXPECT_EQ(DescLayout::Load<F::FcpType>(record), 0u);
    EXPECT_EQ(DescLayout::Load<F::McuEn>(record), 1u);
    EXPECT_EQ(DescLayout::Load<F::NumCSharpBufEntries>(record), 3u);
    EXPECT_EQ(DescLayout::Load<F::NumPackCmd>(record), 4u);
    // The record takes the low 32 bits of the pack address, whereas the command and source table
    // addresses below stay 0 in the built node.
    EXPECT_EQ(DescLayout::Load<F::PackCmdAddr>(record), head->packAddress & 0xFFFFFFFFu);
    EXPECT_EQ(DescLayout::Load<F::FcpCmdAddr>(record), 0u);
    EXPECT_EQ(DescLayout::Load<F::CsharpAddr>(record), 0u);
    EXPECT_NE(head->packAddress, reinterpret_cast<uint64_t>(head->packs));

    Core::FreeConstFoldingNode(head, host.allocator);
    EXPECT_EQ(host.Live(), baseline);
    // Freeing a null chain has to be accepted, since a failed build or one without programs leaves
    // the head null.
    Core::FreeConstFoldingNode(nullptr, host.allocator);
}

// The register block must cover the output that ends last, wherever it
// stands in the list; a larger count stays.
TEST_F(ConstFolding, RegistersCoverTheFurthestOutputEnd)
{
    const std::vector<uint8_t> code(16, 1);
    const std::vector<cmpbe_const_folding_pack> packs = {{255, 0, 255, 0, 16}};
    struct Case {
        std::vector<cmpbe_const_folding_output> outputs;
        unsigned before;
        unsigned after;
    };
    // In the first case the earlier entry ends last: (64 + 16) / 4 = 20, where the final entry
    // alone would give 8. The third ends at byte 10, which rounds up to 3 registers. Without
    // outputs the count stays as it was.
    const Case cases[] = {
        {{{0, 64, 16}, {0, 0, 32}}, 8, 20},
        {{{0, 64, 16}, {0, 0, 32}}, 40, 40},
        {{{0, 4, 6}}, 0, 3},
        {{}, 8, 8},
    };
    for (const Case& c : cases) {
        const std::vector<cmpbe_const_folding_program> programs = {Program(packs, c.outputs, code)};
        Core::ConstFoldingNode* head = nullptr;
        unsigned registers = c.before;
        ASSERT_EQ(Core::BuildConstFoldingNode(Info(programs), memory, head, registers), EC_SUCCESS);
        EXPECT_EQ(registers, c.after);
        Core::FreeConstFoldingNode(head, host.allocator);
    }
    EXPECT_EQ(host.Live(), baseline);
}

// A pack loads whole octawords, at least one and at most 4,095; the FCP
// command's 10-bit sizes bound the whole input further.
TEST_F(ConstFolding, PackSizesRoundUpAndOutOfRangeSizesFailTheStage)
{
    const std::vector<uint8_t> code(16, 1);
    struct Case {
        uint32_t bytes;
        ErrorCode result;
        uint32_t octawords;
        int warnings;
    };
    // The largest size that passes is 1,023 * 16 = 16,368 bytes; one byte more rounds up to 1,024
    // and needs an eleventh bit. 65,521 bytes would need 4,096 octawords, too many even for the
    // pack. Adding 15 to UINT32_MAX in 32 bits would wrap to 14 and round down to 0 octawords, so
    // that case guards the order of the range check and the rounding.
    const Case cases[] = {
        {8, EC_SUCCESS, 1, 0},      {16, EC_SUCCESS, 1, 0},         {17, EC_SUCCESS, 2, 0},
        {16368, EC_SUCCESS, 1023, 0}, {0, EC_FAILURE, 0, 1},         {65521, EC_FAILURE, 0, 0},
        // Fits the pack's 12 bits but not the command's 10-bit input size.
        {65520, EC_FAILURE, 0, 0},  {16369, EC_FAILURE, 0, 0},
        {65536, EC_FAILURE, 0, 0},  {UINT32_MAX, EC_FAILURE, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        const std::vector<cmpbe_const_folding_pack> packs = {{255, 0, 255, 0, c.bytes}};
        // A second program ahead of the bad one shows the whole chain goes.
        const std::vector<cmpbe_const_folding_program> programs = {Program({}, {}, code),
                                                                   Program(packs, {}, code)};
        Core::ConstFoldingNode* head = nullptr;
        unsigned registers = 0;
        TestSupport::LogLines log;
        ASSERT_EQ(Core::BuildConstFoldingNode(Info(programs), memory, head, registers), c.result);
        // Zero and oversized packs return the same error, so the warning is what tells them apart:
        // it is logged for a size of 0 and not for one that is too large.
        EXPECT_EQ(log.Count("VK", "WARNING", "[VULKAN][Build const folding info] Set fcp_pkc size to 0."),
                  c.warnings)
            << log.Text();
        if (c.result == EC_SUCCESS) {
            ASSERT_NE(head, nullptr);
            // The chain keeps the order of the programs, so the pack under test sits in the second
            // node.
            ASSERT_NE(head->next, nullptr);
            EXPECT_EQ(PkcField(head->next->packs[0], 20, 12), c.octawords);
            EXPECT_EQ(head->next->inputSize, c.octawords);
        } else {
            // The first program was already built when the second failed, and the caller still
            // gets no partial chain.
            EXPECT_EQ(head, nullptr);
        }
        Core::FreeConstFoldingNode(head, host.allocator);
        EXPECT_EQ(host.Live(), baseline);
    }
}

// The table holds 128 sources; the 129th fails the stage instead of
// writing past it.  A repeated source takes no room.
TEST_F(ConstFolding, TheSourceTableHoldsAtMost128Entries)
{
    const std::vector<uint8_t> code(16, 1);
    for (const uint32_t distinct : {128u, 129u}) {
        SCOPED_TRACE(distinct);
        std::vector<cmpbe_const_folding_pack> packs;
        // Each source is packed twice at different offsets, which shows that the offset is not
        // part of a source's identity. Even 129 sources make 258 octawords of input, well below
        // 1,023, so the refusal can come from the table alone.
        for (uint32_t i = 0; i < distinct; ++i) {
            packs.push_back({255, 0, i, 0, 16});
            packs.push_back({255, 0, i, 16, 16});
        }
        const std::vector<cmpbe_const_folding_program> programs = {Program(packs, {}, code)};
        Core::ConstFoldingNode* head = nullptr;
        unsigned registers = 0;
        const ErrorCode result = Core::BuildConstFoldingNode(Info(programs), memory, head, registers);
        if (distinct == 128) {
            ASSERT_EQ(result, EC_SUCCESS);
            EXPECT_EQ(head->csharpTable.GetCount(), 128u);
            // The last of the 256 packs repeats source 127, and as the sources share kind and set,
            // sorting leaves it in place.
            EXPECT_EQ(PkcField(head->packs[255], 0, 8), 127u);
        } else {
            EXPECT_EQ(result, EC_FAILURE);
            EXPECT_EQ(head, nullptr);
        }
        Core::FreeConstFoldingNode(head, host.allocator);
    }
    FcpCsharpTable table;
    unsigned mask = 0;
    for (uint32_t i = 0; i < FcpCsharpTable::CAPACITY; ++i) {
        ASSERT_EQ(table.GetCsharpIndex({2, 0, i, 0, 16}, nullptr, mask), i);
    }
    // The search for a known source comes before the check for room: index 500 is new and gets
    // FULL, while index 7 is still found in a full table.
    EXPECT_EQ(table.GetCsharpIndex({2, 0, 500, 0, 16}, nullptr, mask), FcpCsharpTable::FULL);
    EXPECT_EQ(table.GetCsharpIndex({2, 0, 7, 0, 16}, nullptr, mask), 7u) << "a known source is still found";
    // Index CAPACITY is one past the last source. Its kind and set read as 0, so the refused
    // source, which had set 2, was not stored there.
    EXPECT_EQ(table[FcpCsharpTable::CAPACITY].kind, 0u);
    EXPECT_EQ(table[FcpCsharpTable::CAPACITY].set, 0u);
    EXPECT_EQ(host.Live(), baseline);
}

// Without a pipeline layout a set's source is a plain descriptor and no set
// is marked; GLES sources lie in the stage's constant-buffer set.
TEST_F(ConstFolding, LookupKindsByFlavour)
{
    FcpCsharpTable vulkan;
    unsigned mask = 0;
    // With the layout given, the sorting test gets kind 3 for this same set and index, because the
    // layout is what tells a dynamic buffer from a plain one.
    EXPECT_EQ(vulkan.GetCsharpIndex({0, 0, 2, 0, 16}, nullptr, mask), 0u);
    EXPECT_EQ(vulkan.GetCsharpIndex({255, 0, 9, 0, 16}, nullptr, mask), 1u);
    EXPECT_EQ(vulkan.GetCsharpIndex({3, 0, 9, 0, 16}, nullptr, mask), 2u) << "same index, other set";
    // The lookup itself does not sort: kind 4 stays ahead of kind 2 here, and the order by kind
    // appears in tables that come out of a build.
    EXPECT_EQ(vulkan[0].kind, 4u);
    EXPECT_EQ(vulkan[1].kind, 2u);
    EXPECT_EQ(mask, 0u);
    // The mask has 32 bits and the set number wraps round them: 33 % 32 = 1. The layout has just
    // two sets, and a set beyond them still gets an entry.
    EXPECT_EQ(vulkan.GetCsharpIndex({33, 0, 1, 0, 16}, &layout, mask), 3u);
    EXPECT_EQ(mask, 0x2u) << "set 33 marks bit 1";

    FcpCsharpTable gles;
    EXPECT_EQ(gles.GetCsharpIndexGles({0, 3, 4, 0, 16}, Core::SHADER_KIND_FRAGMENT), 0u);
    // Set 7 finds the entry made for set 0, since the GLES lookup compares the index and ignores
    // the pack's set.
    EXPECT_EQ(gles.GetCsharpIndexGles({7, 3, 4, 0, 16}, Core::SHADER_KIND_FRAGMENT), 0u) << "by index alone";
    EXPECT_EQ(gles.GetCsharpIndexGles({0, 0, 255, 0, 16}, Core::SHADER_KIND_FRAGMENT), 1u);
    EXPECT_EQ(gles[0].kind, 2u);
    // The set comes from the shader kind passed in, not from the pack, which is why the register
    // source with index 255 also reports 24.
    EXPECT_EQ(gles[0].set, 24u);
    EXPECT_EQ(gles[1].kind, 0u);
    EXPECT_EQ(gles[1].set, 24u);
}

// Failures leave no chain and no host memory: a program without bytes (1),
// a node that cannot be allocated (2), pipeline memory running out (1).
TEST_F(ConstFolding, FailuresFreeTheWholeChain)
{
    const std::vector<uint8_t> code(16, 1);
    const std::vector<uint8_t> none;
    const std::vector<cmpbe_const_folding_pack> packs = {{255, 0, 255, 0, 16}};
    const std::vector<cmpbe_const_folding_output> outputs = {{0, 0, 16}};
    {
        // The good program stands first so that a finished node exists when the empty one fails,
        // and that node has to be released too.
        const std::vector<cmpbe_const_folding_program> programs = {Program(packs, outputs, code),
                                                                   Program(packs, outputs, none)};
        Core::ConstFoldingNode* head = nullptr;
        unsigned registers = 0;
        EXPECT_EQ(Core::BuildConstFoldingNode(Info(programs), memory, head, registers), EC_OUT_OF_DEVICE_MEMORY);
        EXPECT_EQ(head, nullptr);
        EXPECT_EQ(host.Live(), baseline);
    }
    const std::vector<cmpbe_const_folding_program> programs = {Program(packs, outputs, code),
                                                               Program(packs, outputs, code)};
    // Each node takes three host allocations, and two programs make six points of failure. The
    // first of each three, at n = 0 and 3, is the node itself and reports host memory; the other
    // two surface as device memory errors. From n = 3 on, a complete first node has to be undone.
    for (int n = 0; n < 6; ++n) {
        SCOPED_TRACE(n);
        Core::ConstFoldingNode* head = nullptr;
        unsigned registers = 0;
        host.FailAfter(n);
        const ErrorCode result = Core::BuildConstFoldingNode(Info(programs), memory, head, registers);
        // Lifted before the checks so that later builds start with a host that allocates again.
        host.FailNone();
        EXPECT_EQ(result, n % 3 == 0 ? EC_OUT_OF_HOST_MEMORY : EC_OUT_OF_DEVICE_MEMORY);
        EXPECT_EQ(head, nullptr);
        EXPECT_EQ(host.Live(), baseline);
    }
    for (uint32_t n = 0; n < 4; ++n) {
        SCOPED_TRACE(n);
        // The counter is set back so that failAt counts from the start of this build. Failing at
        // each of 0 to 3 breaks the build, so two programs make at least four such calls.
        devMem.calls = 0;
        devMem.failAt = n;
        Core::ConstFoldingNode* head = nullptr;
        unsigned registers = 0;
        EXPECT_EQ(Core::BuildConstFoldingNode(Info(programs), memory, head, registers), EC_OUT_OF_DEVICE_MEMORY);
        EXPECT_EQ(head, nullptr);
        EXPECT_EQ(host.Live(), baseline);
    }
    // A call number the build will not reach, which turns the device failures off for the last
    // check.
    devMem.failAt = UINT32_MAX;
    executable = {};
    Core::BuildConstFoldingNodeInfo info = Info({});
    // Starts as a non-null pointer that is not a node, so the check below proves that the build
    // itself sets the head to null even when it has nothing to do.
    Core::ConstFoldingNode* head = reinterpret_cast<Core::ConstFoldingNode*>(&info);
    unsigned registers = 0;
    EXPECT_EQ(Core::BuildConstFoldingNode(info, memory, head, registers), EC_SUCCESS);
    EXPECT_EQ(head, nullptr) << "no program: no chain";
}

}  // namespace
