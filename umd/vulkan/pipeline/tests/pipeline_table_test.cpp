// Pipeline tables over host memory and the emulated device's memory, with
// pipelines that hand the table fixed stage records, so every record byte
// can be checked against what went in.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "umd/mmngr/device_memory.h"
#include "umd/mmngr/mmngr_histogram.h"
#include "umd/mmngr/tests/mmngr_test_devmem.h"
#include "umd/vulkan/pipeline/pipeline_table.h"

namespace PipelineTableTest {

using Core::PipelineTableSource;
namespace Rec = Core::PipelineTableRecord;
namespace Stage = Core::PipelineTableStageRecord;
namespace Node = Core::PipelineTableNodeRecord;

// A pipeline as the table sees it.
struct TablePipeline {
    PipelineTableSource source;
    // The copy still points at the stage records of its owner, so those must stay alive and in
    // place until the table's Update has read them.
    PipelineTableSource GetTableSource() const { return source; }
};

using Table = Core::PipelineTableCommon<Core::PipelineTableInternal, TablePipeline>;

// The scheme decides where a table keeps its records: the cases below expect host memory for 0 and
// 1, device memory for 2 and 3, and a refused Init for 4. Members are set by position, so their
// order matters to the brace initialisers.
struct TableDevice {
    uint32_t scheme;
    Core::HostMemAllocator host;
    const Core::DevMemAllocator* devMem;
    uint32_t GetDataDriven2dScheme() const { return scheme; }
    const Core::HostMemAllocator& GetHostMemAllocator() const { return host; }
    const Core::DevMemAllocator* GetDevMemAllocator() const { return devMem; }
};

uint32_t Read32(const uint8_t* p)
{
    uint32_t v = 0;
    std::memcpy(&v, p, sizeof(v));
    return v;
}

// A byte copy is needed because table fields are packed: a folding node is read as 64 bits at
// offsets 32 and 52, which cannot both be multiples of eight.
uint64_t Read64(const uint8_t* p)
{
    uint64_t v = 0;
    std::memcpy(&v, p, sizeof(v));
    return v;
}

// The search resumes one character after each hit, so overlapping matches count too: "aa" occurs
// twice in "aaa".
size_t Count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

// Offset and size of each sync seen, in call order. The observer is a plain function pointer and
// can carry no state, hence the global; SetUp empties it for each test.
std::vector<std::pair<uint64_t, uint64_t>> g_syncs;

// The table pointer is ignored, so syncs of different tables land in one list; a test using
// several tables has to clear the list between them.
void ObserveSync(const Core::PipelineTableInternal*, uint64_t offset, uint64_t size)
{
    g_syncs.emplace_back(offset, size);
}

// The stage records one pipeline hands over, kept alive with it.
struct StageData {
    std::vector<Core::RmuSlice> slices;
    Core::EbinInfo ebin;
    Core::InternalUniformInfo uniforms;

    // The tag makes each stage's values differ, so a record written from the wrong stage or
    // pipeline fails its comparison.
    StageData(uint32_t sliceCount, uint32_t registers, uint32_t tag)
    {
        for (uint32_t i = 0; i < sliceCount; ++i) {
            // With tag 7, slice 2 is {0x70002, 8, 16, 3}: all four words differ, so a slice stored
            // at the wrong place or with swapped fields is noticed.
            slices.push_back({tag << 16 | i, i * 4, i * 8, static_cast<int32_t>(i + 1)});
        }
        // The pointer is taken after the loop because push_back can move the storage. Adding
        // slices later, or copying this struct, would leave the pointer aimed at storage that is
        // not this object's own.
        ebin.rmuSlices = slices.empty() ? nullptr : slices.data();
        ebin.rmuSliceCount = sliceCount;
        ebin.registerCount = registers;
        uniforms.urtMask = 0x100 | tag;
        uniforms.csharpCount = 3;
        uniforms.suppliedMask = 0x5;
        uniforms.csharp = 0x0000004000ABC000ULL + tag;
        uniforms.resourceMask = 0x40000;
    }
};

// The source points into this same object, so build it in place and do not copy it: a copy would
// still refer to the stages of the object it came from.
struct PipelineData {
    StageData vertex;
    StageData fragment;
    TablePipeline pipeline;

    // The fragment stage gets tag + 0x80 and a register count 20 higher, so swapped stages cannot
    // compare equal. For tag 7 the first uniform words are 0x107 and 0x187.
    PipelineData(uint32_t tag, uint32_t vertexSlices = 2, uint32_t fragmentSlices = 1)
        : vertex(vertexSlices, 20 + tag, tag), fragment(fragmentSlices, 40 + tag, tag + 0x80)
    {
        PipelineTableSource& s = pipeline.source;
        s.stateAddress = 0x0000004000100000ULL + tag * 0x1000;
        s.vertexBindingCount = tag % 16;
        // Addresses are stored, not values, so a test may still change the ebin after
        // construction, for example its slice count or folding node, and the next Update sees the
        // change.
        s.vertex = {&vertex.ebin, &vertex.uniforms};
        s.fragment = {&fragment.ebin, &fragment.uniforms};
    }
};

class PipelineTableTest : public DevMemFixture {
protected:
    // The list is emptied before the observer is installed, so a test starts with no syncs left
    // from an earlier one.
    void SetUp() override
    {
        DevMemFixture::SetUp();
        g_syncs.clear();
        Core::PipelineTableInternal::SetSyncObserver(&ObserveSync);
    }
    void TearDown() override
    {
        Core::PipelineTableInternal::SetSyncObserver(nullptr);
        // Tables are locals of the test bodies and are destroyed before TearDown runs, so a host
        // block still live here has leaked. Both counts are read before the base fixture is torn
        // down.
        EXPECT_EQ(m_host.LiveCount(), 0u);
        EXPECT_EQ(host.Live(), base) << "every device-memory object is freed";
        DevMemFixture::TearDown();
    }

    TableDevice Device(uint32_t scheme) { return {scheme, m_host.Allocator(), &allocator}; }

    TestSupport::HostAllocator m_host;
};

// Copies every record byte, so comparing two snapshots also reveals writes outside the fields a
// test names. Take it after a successful Init; after a failed one the record pointer is null.
std::vector<uint8_t> Snapshot(const Table& table)
{
    const uint8_t* p = table.GetImpl().GetRecords();
    return std::vector<uint8_t>(p, p + table.GetImpl().GetTableSize());
}

// The record of a filled slot, checked against its pipeline field by field.
void ExpectRecord(const uint8_t* record, const PipelineData& data)
{
    // Meant for pipelines without folding nodes and with at most 32 slices per stage: the node
    // count is expected to be 0 and all slices are compared.
    const PipelineTableSource& s = data.pipeline.source;
    EXPECT_EQ(Read32(record + Rec::FILLED), 1u);
    EXPECT_EQ(Read64(record + Rec::STATE_ADDRESS), s.stateAddress);
    EXPECT_EQ(Read32(record + Rec::VERTEX_BINDINGS), s.vertexBindingCount);
    EXPECT_EQ(Read32(record + Rec::VARIANT_FIGURE), 0u) << "no figure is defined";
    for (const auto& [offset, stage] : {std::pair{Rec::VERTEX_STAGE, &data.vertex},
                                        std::pair{Rec::FRAGMENT_STAGE, &data.fragment}}) {
        SCOPED_TRACE(offset);
        const uint8_t* r = record + offset;
        EXPECT_EQ(Read32(r + Stage::REGISTERS), stage->ebin.registerCount);
        EXPECT_EQ(Read32(r + Stage::RMU_SLICE_COUNT), stage->ebin.rmuSliceCount);
        // An empty vector may return a null pointer, which memcmp must not be given even for a
        // length of zero.
        if (!stage->slices.empty()) {
            EXPECT_EQ(std::memcmp(r + Stage::RMU_SLICES, stage->slices.data(), 16 * stage->slices.size()), 0);
        }
        EXPECT_EQ(Read32(r + Stage::NODE_COUNT), 0u);
        EXPECT_EQ(Read32(r + Stage::UNIFORM_FIRST), stage->uniforms.urtMask);
        EXPECT_EQ(Read32(r + Stage::UNIFORM_SECOND), stage->uniforms.csharpCount);
        EXPECT_EQ(Read64(r + Stage::UNIFORM_CSHARP), stage->uniforms.csharp);
    }
    const uint8_t zeros[32] = {};
    EXPECT_EQ(std::memcmp(record + Rec::FRAGMENT_WORDS, zeros, 32), 0) << "no fragment words are defined";
}

TEST_F(PipelineTableTest, AnUpdateFillsTheSlotsOfItsRangeAndNothingElse)
{
    PipelineData a(1), b(2);
    for (uint32_t scheme : {0u, 1u, 2u, 3u}) {
        SCOPED_TRACE(scheme);
        const TableDevice device = Device(scheme);
        Table table(device, m_host.Allocator());
        ASSERT_EQ(table.Init({VK_STRUCTURE_TYPE_MAX_ENUM, nullptr, 4}), EC_SUCCESS);
        EXPECT_EQ(table.GetPipelineCount(), 4u);
        // The record size is written as a number, so a change of layout fails here: four records
        // take 25632 bytes.
        EXPECT_EQ(table.GetImpl().GetTableSize(), 4u * 6408u);
        const Core::DeviceMemory* memory = table.GetImpl().GetDeviceMemory();
        ASSERT_EQ(memory != nullptr, scheme >= 2);
        if (memory != nullptr) {
            EXPECT_EQ(memory->GetMemType(), Core::DEV_MEM_TYPE_INTERNAL_COHERENT);
            EXPECT_EQ(memory->GetSize(), 4u * 6408u);
            EXPECT_EQ(memory->GetCpuAddr() % 256, 0u);
        }
        const uint8_t* records = table.GetImpl().GetRecords();
        // Init has to leave each filled flag at 0, because a slot that was never updated must read
        // as empty.
        for (uint32_t i = 0; i < 4; ++i) {
            EXPECT_EQ(Read32(records + i * 6408), 0u) << "slot " << i;
        }

        TablePipeline* pipelines[2] = {&a.pipeline, &b.pipeline};
        // The arguments are the array, the first slot and the count; array entry 0 goes to the
        // first slot, so a lands in slot 2 and b in slot 3.
        table.Update(pipelines, 2, 2);
        EXPECT_EQ(table.GetPipeline(2), &a.pipeline);
        EXPECT_EQ(table.GetPipeline(3), &b.pipeline);
        EXPECT_EQ(table.GetPipeline(0), nullptr);
        EXPECT_EQ(table.GetPipeline(1), nullptr);
        EXPECT_EQ(Read32(records + 0 * 6408), 0u);
        EXPECT_EQ(Read32(records + 1 * 6408), 0u);
        ExpectRecord(records + 2 * 6408, a);
        ExpectRecord(records + 3 * 6408, b);

        // Past the end: nothing, silently; a wrapping end: nothing, logged.
        const std::vector<uint8_t> before = Snapshot(table);
        LogCapture outside;
        // Slots 3 and 4 are asked for and the table ends at 3. The whole update is refused,
        // including slot 3, which would have fitted and must keep b.
        table.Update(pipelines, 3, 2);
        table.Update(pipelines, 4, 0);
        table.Update(pipelines, 4, 1);
        const std::string quiet = outside.Take();
        EXPECT_EQ(quiet.find("Pipeline table"), std::string::npos) << quiet;
        LogCapture wrapping;
        // In 32 bits 1 + 0xFFFFFFFF wraps to 0, and 0xFFFFFFFF + 2 below wraps to 1. Both sums
        // look in range for four slots, so the wrap needs its own check, made before the two-entry
        // array is read.
        table.Update(pipelines, 1, 0xFFFFFFFFu);
        table.Update(pipelines, 0xFFFFFFFFu, 2);
        EXPECT_EQ(Count(wrapping.Take(), "Pipeline table update parameters overflow."), 2u);
        EXPECT_EQ(Snapshot(table), before);
        EXPECT_EQ(table.GetPipeline(1), nullptr);
        EXPECT_EQ(table.GetPipeline(3), &b.pipeline);
    }
}

TEST_F(PipelineTableTest, ANullPipelineClearsOnlyTheFilledFlag)
{
    PipelineData a(5);
    const TableDevice device = Device(1);
    Table table(device, m_host.Allocator());
    ASSERT_EQ(table.Init({VK_STRUCTURE_TYPE_MAX_ENUM, nullptr, 2}), EC_SUCCESS);
    // One pipeline may fill several slots; clearing slot 1 must then leave slot 0 untouched.
    TablePipeline* pipelines[2] = {&a.pipeline, &a.pipeline};
    table.Update(pipelines, 0, 2);
    std::vector<uint8_t> expected = Snapshot(table);

    TablePipeline* none[1] = {nullptr};
    // The rest of the cleared record keeps its old bytes, so a reader has to test the filled flag
    // before using any other field.
    table.Update(none, 1, 1);
    EXPECT_EQ(table.GetPipeline(1), nullptr);
    expected[6408] = 0;  // the filled flag's low byte; it was 1
    EXPECT_EQ(Snapshot(table), expected);

    // Filling the slot again rewrites the whole record.
    PipelineData b(6, 0, 0);
    TablePipeline* again[1] = {&b.pipeline};
    table.Update(again, 1, 1);
    ExpectRecord(table.GetImpl().GetRecords() + 6408, b);
    // The earlier pipeline, tag 5, left 0x50000 in this word, so a refill that copied just the new
    // slices, here none, would be caught.
    EXPECT_EQ(Read32(table.GetImpl().GetRecords() + 6408 + Rec::VERTEX_STAGE + Stage::RMU_SLICES), 0u)
        << "no slice of the earlier pipeline stays behind";
}

TEST_F(PipelineTableTest, SlicesBeyondThirtyTwoAreCountedButNotStoredAndLoggedOncePerStage)
{
    PipelineData both(7, 40, 40), vertexOnly(8, 40, 3);
    const TableDevice device = Device(0);
    Table table(device, m_host.Allocator());
    ASSERT_EQ(table.Init({VK_STRUCTURE_TYPE_MAX_ENUM, nullptr, 2}), EC_SUCCESS);
    TablePipeline* pipelines[2] = {&both.pipeline, &vertexOnly.pipeline};

    LogCapture first;
    table.Update(pipelines, 0, 1);
    // One message for each stage, two in all, although 16 slices are dropped (8 per stage).
    EXPECT_EQ(Count(first.Take(), "number of RMU slice exceed max value 32"), 2u);
    LogCapture second;
    table.Update(pipelines + 1, 1, 1);
    // The fragment stage has 3 slices and stays silent, so just the vertex stage is reported.
    EXPECT_EQ(Count(second.Take(), "number of RMU slice exceed max value 32"), 1u);

    const uint8_t* vertex = table.GetImpl().GetRecords() + Rec::VERTEX_STAGE;
    // The stored count is the real one, not the number of slices kept, so whoever reads the record
    // has to cap it at 32.
    EXPECT_EQ(Read32(vertex + Stage::RMU_SLICE_COUNT), 40u);
    EXPECT_EQ(std::memcmp(vertex + Stage::RMU_SLICES, both.vertex.slices.data(), 32 * 16), 0);
    // Slice 33 would have landed on the node count.
    EXPECT_EQ(Read32(vertex + Stage::NODE_COUNT), 0u);
    // The slice at index 32 starts with the words 0x70020 and 128, so an overrun would show in
    // this word as well as in the node count.
    EXPECT_EQ(Read32(vertex + Stage::NODE_COUNT + 4), 0u);
    EXPECT_EQ(Read32(vertex + Stage::UNIFORM_FIRST), both.vertex.uniforms.urtMask);

    // A count beyond the limit with no slices handed over is stored as is
    // and reported once, with no slice written.
    PipelineData countOnly(9, 0, 1);
    // The slice pointer is null while the count says 40, so the copy must depend on the pointer
    // and not on the count alone.
    countOnly.vertex.ebin.rmuSliceCount = 40;
    TablePipeline* third[1] = {&countOnly.pipeline};
    LogCapture withoutSlices;
    table.Update(third, 0, 1);
    EXPECT_EQ(Count(withoutSlices.Take(), "number of RMU slice exceed max value 32"), 1u);
    EXPECT_EQ(Read32(vertex + Stage::RMU_SLICE_COUNT), 40u);
    // Slot 0 still held 32 slices from the first update, so the zeros also prove that those were
    // erased.
    const std::vector<uint8_t> noSlices(32 * 16, 0);
    EXPECT_EQ(std::memcmp(vertex + Stage::RMU_SLICES, noSlices.data(), noSlices.size()), 0);
}

TEST_F(PipelineTableTest, OnlyTheFirstConstantFoldingNodeIsWrittenAndTheCountNamesThemAll)
{
    // The table is filled through its own lookups: 128 distinct sources,
    // the most it holds, each a kind-4 descriptor of set 1.
    Core::ConstFoldingNode head{};
    // Each new value of i is a new source and gets the next free index, so the table fills in
    // order from 0 to 127.
    for (uint32_t i = 0; i < Core::FcpCsharpTable::CAPACITY; ++i) {
        unsigned mask = 0;
        ASSERT_EQ(head.csharpTable.GetCsharpIndex({1, 7, i, 0, 16}, nullptr, mask), i);
    }
    Core::ConstFoldingNode third{};
    DescLayout::PutBits(third.fcpRecord.bytes, 0, 64, 0xDEAD);
    unsigned mask = 0;
    (void)third.csharpTable.GetCsharpIndex({255, 0, 255, 0, 16}, nullptr, mask);
    (void)third.csharpTable.GetCsharpIndex({255, 0, 3, 0, 16}, nullptr, mask);
    Core::ConstFoldingNode second{};
    // The chain is linked from its end: head, second, third. The nodes are locals linked by
    // address, so they have to outlive the Update call.
    second.next = &third;
    DescLayout::PutBits(head.fcpRecord.bytes, 0, 64, 0x0102030405060708ULL);
    DescLayout::PutBits(head.fcpRecord.bytes, 64, 64, 0x1112131415161718ULL);
    head.packCount = 6;
    head.packAddress = 0x0000004000200000ULL;
    head.outputSize = 0x55AA;
    head.outputCount = 3;
    head.firstOutputCommand = 0x1111;
    head.firstOutputOffset = 7;
    DescLayout::PutBits(head.fcpCommand.bytes, 0, 64, 0x2122232425262728ULL);
    DescLayout::PutBits(head.fcpCommand.bytes, 64, 64, 0x3132333435363738ULL);
    head.next = &second;
    // The entries begin four bytes into the buffer, and the comparison further down skips the same
    // four bytes.
    std::vector<uint8_t> csharp(4 + 128 * 20);
    for (uint32_t i = 0; i < 128; ++i) {
        // An expected entry is five words, 20 bytes: the lookup {1, 7, 5, 0, 16} is stored as {4,
        // 1, 5, 7, 5}.
        const uint32_t entry[5] = {4, 1, i, 7, i};
        std::memcpy(csharp.data() + 4 + i * 20, entry, 20);
    }

    PipelineData a(9), b(10);
    a.vertex.ebin.constFoldingNode = &head;
    // The vertex chain's last node is also the head of the fragment chain, which therefore has one
    // node with two entries.
    a.fragment.ebin.constFoldingNode = &third;
    const TableDevice device = Device(2);
    Table table(device, m_host.Allocator());
    ASSERT_EQ(table.Init({VK_STRUCTURE_TYPE_MAX_ENUM, nullptr, 2}), EC_SUCCESS);
    TablePipeline* pipelines[2] = {&a.pipeline, &b.pipeline};
    table.Update(pipelines, 0, 2);

    const uint8_t* records = table.GetImpl().GetRecords();
    const uint8_t* vertex = records + Rec::VERTEX_STAGE;
    EXPECT_EQ(Read32(vertex + Stage::NODE_COUNT), 3u);
    // Node fields are checked at literal offsets. The entries start at 72 and 128 of them end at
    // 72 + 2560 = 2632, so the head node is completely full.
    const uint8_t* node = vertex + Stage::NODE;
    EXPECT_EQ(Read64(node + 0), 0x0102030405060708ULL);
    EXPECT_EQ(Read64(node + 8), 0x1112131415161718ULL);
    EXPECT_EQ(Read32(node + 16), 6u);
    EXPECT_EQ(Read64(node + 24), head.packAddress);
    EXPECT_EQ(Read64(node + 32), 0x2122232425262728ULL);
    EXPECT_EQ(Read64(node + 40), 0x3132333435363738ULL);
    EXPECT_EQ(Read32(node + 48), 3u);
    // This 64-bit field follows the 32-bit count at 48 directly, without padding.
    EXPECT_EQ(Read64(node + 52), 0x1111u);
    EXPECT_EQ(Read32(node + 60), 7u);
    EXPECT_EQ(Read32(node + 64), 0x55AAu);
    EXPECT_EQ(Read32(node + 68), 128u);
    EXPECT_EQ(std::memcmp(node + 72, csharp.data() + 4, 128 * 20), 0);
    // The further nodes and entries reach neither the uniform words nor the
    // fragment record that follows.
    EXPECT_EQ(Read32(vertex + Stage::UNIFORM_FIRST), a.vertex.uniforms.urtMask);
    EXPECT_EQ(Read32(vertex + Stage::UNIFORM_SECOND), a.vertex.uniforms.csharpCount);
    EXPECT_EQ(Read64(vertex + Stage::UNIFORM_CSHARP), a.vertex.uniforms.csharp);
    const uint8_t* fragment = records + Rec::FRAGMENT_STAGE;
    EXPECT_EQ(Read32(fragment + Stage::REGISTERS), a.fragment.ebin.registerCount);
    EXPECT_EQ(Read32(fragment + Stage::NODE_COUNT), 1u);
    EXPECT_EQ(Read64(fragment + Stage::NODE), 0xDEADu);
    EXPECT_EQ(Read32(fragment + Stage::NODE + 48), 0u) << "a node without output commands";
    EXPECT_EQ(Read32(fragment + Stage::NODE + 68), 2u);
    ExpectRecord(records + 6408, b);
}

TEST_F(PipelineTableTest, DeviceMemoryIsSyncedOverExactlyTheUpdatedRecords)
{
    PipelineData a(11), b(12), c(13);
    for (uint32_t scheme : {2u, 3u}) {
        SCOPED_TRACE(scheme);
        // Cleared before Init, so the exact comparison below also shows that Init reports no sync.
        g_syncs.clear();
        const TableDevice device = Device(scheme);
        Table table(device, m_host.Allocator());
        ASSERT_EQ(table.Init({VK_STRUCTURE_TYPE_MAX_ENUM, nullptr, 5}), EC_SUCCESS);
        // The null entry in the middle stays part of the synced range, because clearing its flag
        // changes the record too.
        TablePipeline* pipelines[3] = {&a.pipeline, nullptr, &c.pipeline};
        table.Update(pipelines, 1, 3);
        table.Update(pipelines, 4, 1);
        table.Update(pipelines, 4, 2);  // refused: no flush
        table.Update(pipelines, 2, 0);  // nothing to flush
        // One sync per accepted Update, not one per record: slots 1 to 3 give offset 6408 and size
        // 19224, slot 4 gives offset 25632 and size 6408.
        const std::vector<std::pair<uint64_t, uint64_t>> expected = {{1 * 6408, 3 * 6408}, {4 * 6408, 6408}};
        EXPECT_EQ(g_syncs, expected);
    }
    // Host records are never flushed.
    g_syncs.clear();
    const TableDevice device = Device(1);
    // This local hides the fixture's member of the same name, so in the lines below it means the
    // table.
    Table host(device, m_host.Allocator());
    ASSERT_EQ(host.Init({VK_STRUCTURE_TYPE_MAX_ENUM, nullptr, 2}), EC_SUCCESS);
    TablePipeline* pipelines[1] = {&b.pipeline};
    host.Update(pipelines, 0, 1);
    EXPECT_TRUE(g_syncs.empty());
}

uint64_t ProgramMemoryBytes()
{
    Mmngr::ContextMemoryHistogram* histogram = Mmngr::GetContextMemoryHistogram();
    // A missing histogram gives 0, which looks the same as no program memory, so the caller first
    // asserts that there is one.
    if (histogram == nullptr) {
        return 0;
    }
    const Mmngr::HistogramBucket* buckets = histogram->GetCell(0, Mmngr::MEM_USAGE_PROGRAM).GetHistogramRecord();
    uint64_t total = 0;
    for (uint32_t i = 0; i < Mmngr::HISTOGRAM_BUCKETS; ++i) {
        total += buckets[i].bytes.load();
    }
    return total;
}

TEST_F(PipelineTableTest, DeviceRecordsAreCountedAsProgramMemoryUntilTheTableGoes)
{
    ASSERT_NE(Mmngr::GetContextMemoryHistogram(), nullptr);
    // Taken as a baseline, since the histogram may already count other program memory.
    const uint64_t before = ProgramMemoryBytes();
    PipelineData a(15), b(16);
    {
        // The inner scope destroys the table, and then the device, before the totals are read
        // again; the pipelines outlive both.
        const TableDevice device = Device(2);
        Table table(device, m_host.Allocator());
        ASSERT_EQ(table.Init({VK_STRUCTURE_TYPE_MAX_ENUM, nullptr, 3}), EC_SUCCESS);
        EXPECT_EQ(ProgramMemoryBytes() - before, 3u * 6408u);
        TablePipeline* pipelines[2] = {&a.pipeline, &b.pipeline};
        table.Update(pipelines, 1, 2);
        EXPECT_GT(m_host.LiveCount(), 0u);
    }
    EXPECT_EQ(ProgramMemoryBytes(), before);
    EXPECT_EQ(m_host.LiveCount(), 0u);
    EXPECT_EQ(host.Live(), base);
}

TEST_F(PipelineTableTest, InitRefusesAnEmptyTableAnUnknownSchemeAndMissingMemory)
{
    PipelineData a(14);
    TablePipeline* pipelines[1] = {&a.pipeline};
    struct Case {
        const char* name;
        uint32_t scheme;
        uint32_t count;
        int failHost;  // host requests after which one fails; -1 none
        ErrorCode result;
    };
    const Case cases[] = {
        {"no pipelines", 1, 0, -1, EC_OUT_OF_HOST_MEMORY},
        {"scheme 4", 4, 2, -1, EC_INITIALIZATION_FAILED},
        {"slot vector", 1, 2, 0, EC_OUT_OF_HOST_MEMORY},
        {"host records", 1, 2, 1, EC_OUT_OF_HOST_MEMORY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TableDevice device = Device(c.scheme);
        Table table(device, m_host.Allocator());
        // Set after the table is constructed, so counting starts with Init's own requests: 0 fails
        // the first, for the slot vector, and 1 fails the second, for the host records.
        m_host.FailAfter(c.failHost);
        EXPECT_EQ(table.Init({VK_STRUCTURE_TYPE_MAX_ENUM, nullptr, c.count}), c.result);
        m_host.FailNone();
        EXPECT_EQ(table.GetPipelineCount(), 0u);
        EXPECT_EQ(table.GetImpl().GetRecords(), nullptr);
        // After a failed Init the table has zero slots, so even slot 0 lies past the end and the
        // update must be ignored rather than write through the null record pointer.
        table.Update(pipelines, 0, 1);
        EXPECT_EQ(table.GetPipeline(0), nullptr);
    }
    // Device memory without a device-memory allocator.
    const TableDevice noDevMem{2, m_host.Allocator(), nullptr};
    Table table(noDevMem, m_host.Allocator());
    // Scheme 2 is a known scheme, so the null allocator shows up as a device-memory error and not
    // as the initialization failure that scheme 4 gives.
    EXPECT_EQ(table.Init({VK_STRUCTURE_TYPE_MAX_ENUM, nullptr, 1}), EC_OUT_OF_DEVICE_MEMORY);
    EXPECT_EQ(table.GetPipelineCount(), 0u);
}

// The routine under test takes the raw bits of a float, so the value is copied bytewise without
// numeric conversion.
uint32_t Bits(float value)
{
    uint32_t bits = 0;
    std::memcpy(&bits, &value, sizeof(bits));
    return bits;
}

TEST(PipelineTableStageRoutines, UniformImmediatesAreSixFractionBitsHeldToElevenBits)
{
    // The result is the value times 64, cut toward zero and held to -1024..1023: 1.5 gives 96 and
    // 20 gives 1280, held to 1023. -15.99 gives -1023.36 and so -1023, where rounding down would
    // give -1024.
    const std::pair<float, int> cases[] = {
        {1.5f, 96},
        {20.0f, 1023},
        {-20.0f, -1024},
        {-15.99f, -1023},
        {0.0f, 0},
        {-0.0f, 0},
        {15.984375f, 1023},   // exactly 1023 / 64
        {-15.984375f, -1023},
        {-16.0f, -1024},
        {0.0078125f, 0},      // half a step truncates to 0
        {-0.0078125f, 0},
        {std::numeric_limits<float>::infinity(), 1023},
        {-std::numeric_limits<float>::infinity(), -1024},
        {std::numeric_limits<float>::max(), 1023},
        {std::numeric_limits<float>::lowest(), -1024},
    };
    // The infinities and largest floats have to be limited before conversion to an integer, since
    // converting a float that is out of range is undefined.
    for (const auto& [value, expected] : cases) {
        SCOPED_TRACE(value);
        EXPECT_EQ(Core::ProcUniformImms(Bits(value)), expected);
    }
    // NaN compares false with both limits, so a range check alone would let it through to the
    // conversion; the expected result is 0.
    EXPECT_EQ(Core::ProcUniformImms(0x7FC00000u), 0) << "NaN";
}

}  // namespace PipelineTableTest
