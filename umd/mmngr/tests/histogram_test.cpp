/*
 * Checks the memory histogram from single buckets up to the finished report. Sizes are sorted into
 * power-of-two buckets inside a cell chosen by channel and usage. The tests add and subtract
 * blocks, then read a cell's record directly or compare the text of the whole report. That text is
 * built by ContextHistogramDump, which each test calls before it fetches the text with DumpText.
 * EnabledCells and Line rebuild the expected text independently of the code under test, so a
 * change to labels, cell order or column widths must be made here too.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "umd/mmngr/mmngr_histogram.h"
#include "umd/mmngr/tests/mmngr_test_helpers.h"

using namespace Mmngr;

// The bucket is the bit length of the size, capped at 63: 4095 needs 12 bits and 4096 needs 13.
// Size 0 has bucket 0 to itself, and everything from 1 << 62 upwards shares bucket 63.
TEST(Histogram, BucketOfSize)
{
    struct Case {
        uint64_t size;
        uint32_t bucket;
    } cases[] = {{0, 0}, {1, 1}, {2, 2}, {3, 2}, {4, 3}, {4095, 12}, {4096, 13},
                 {1ULL << 61, 62}, {(1ULL << 62) - 1, 62}, {1ULL << 62, 63}, {1ULL << 63, 63}, {~0ULL, 63}};
    for (const Case& c : cases) {
        EXPECT_EQ(Histogram::HistogramMapLog2(c.size), c.bucket) << c.size;
    }
}

TEST(Histogram, AddAndSubMeetTheSameBucket)
{
    ContextMemoryHistogram h(false);
    h.HistogramAdd(4096, MEM_USAGE_BUFFER, 0);
    h.HistogramAdd(4096, MEM_USAGE_BUFFER, 0);
    h.HistogramAdd(100, MEM_USAGE_BUFFER, 0);
    h.HistogramSub(4096, MEM_USAGE_BUFFER, 0);
    // GetCell takes the channel first, then the usage, while HistogramAdd and HistogramSub take
    // the usage before the channel.
    const HistogramBucket* b = h.GetCell(0, MEM_USAGE_BUFFER).GetHistogramRecord();
    EXPECT_EQ(b[13].count.load(), 1u);
    EXPECT_EQ(b[13].bytes.load(), 4096u);
    // 100 lies in 64..127, which is 7 bits.
    EXPECT_EQ(b[7].count.load(), 1u);
    EXPECT_EQ(b[7].bytes.load(), 100u);
    EXPECT_EQ(h.GetCell(1, MEM_USAGE_BUFFER).GetHistogramRecord()[13].count.load(), 0u);
}

TEST(Histogram, FixedSizeCountsShowAsBlocksOfTheirSizeInTheirBucket)
{
    // Host slab blocks counted by class on one thread's shard and taken off
    // on another's: each shard alone may go below zero, the record may not.
    ContextMemoryHistogram h(false);
    const Histogram& cell = h.GetCell(0, MEM_USAGE_HOST);
    // Each call runs on a new thread and joins it, so the second set of updates starts only after
    // the first is complete.
    auto onOwnShard = [&](auto update) {
        std::thread([&] {
            h.HistogramAdd(1, MEM_USAGE_HOST, 0);  // takes the thread's shard
            // Undoes the 1-byte block above, so that bucket 1 adds nothing to the block count and
            // total checked below.
            h.HistogramSub(1, MEM_USAGE_HOST, 0);
            HistogramBucket* buckets = cell.OwnShardBuckets();
            ASSERT_NE(buckets, nullptr);
            update(buckets);
        }).join();
    };
    onOwnShard([](HistogramBucket* b) {
        MemoryHistogram::HostSlabBlockAdd(b, 2);  // 48 bytes
        MemoryHistogram::HostSlabBlockAdd(b, 2);
        MemoryHistogram::HostSlabBlockAdd(b, 8);  // 256 bytes
        MemoryHistogram::HostSlabBlockAdd(b, 12);  // 512 bytes
    });
    onOwnShard([](HistogramBucket* b) {
        // The 256-byte block was added by the earlier thread, so this one takes off a block it
        // never counted itself.
        MemoryHistogram::HostSlabBlockSub(b, 8);
        MemoryHistogram::HostSlabBlockSub(b, 2);
        MemoryHistogram::HostBucketAdd(b, Histogram::HistogramMapLog2(300), 300);
        // A block counted by size and taken off again leaves its bucket as
        // it was (the 512-byte block's).
        MemoryHistogram::HostBucketAdd(b, Histogram::HistogramMapLog2(700), 700);
        MemoryHistogram::HostBucketSub(b, Histogram::HistogramMapLog2(700), 700);
    });
    // Two 48-byte blocks less one leave 48 in bucket 6. In bucket 9 the 256-byte block cancels out
    // and 300 stays.
    const HistogramBucket* r = cell.GetHistogramRecord();
    EXPECT_EQ(r[6].count.load(), 1u);  // 48
    EXPECT_EQ(r[6].bytes.load(), 48u);
    EXPECT_EQ(r[9].count.load(), 1u);  // the 256-byte block gone, 300 counted by size
    EXPECT_EQ(r[9].bytes.load(), 300u);
    EXPECT_EQ(r[10].count.load(), 1u);  // 512
    EXPECT_EQ(r[10].bytes.load(), 512u);
    // Summing over all buckets also catches a block that landed in one not checked above.
    uint64_t blocks = 0;
    for (uint32_t k = 0; k < HISTOGRAM_BUCKETS; ++k) {
        blocks += r[k].count.load();
    }
    EXPECT_EQ(blocks, 3u);
    // The report's total for the cell.
    h.ContextHistogramDump();
    std::string text = DumpText(h);
    // 48 + 300 + 512 = 860.
    EXPECT_NE(text.find("Channel: host memory (Total memory: 860)\n"), std::string::npos);
}

namespace {
// The enabled cells in report order, with their labels.
struct Cell {
    uint32_t channel, usage;
    const char* label;
};
const std::vector<Cell>& EnabledCells()
{
    static const std::vector<Cell> cells = [] {
        const char* names[] = {"default device", "tls/wls", "fcp", "ts/gs", "program",
                               "buffer", "image", "crc buffer", "query", "vrlc header"};
        const char* apis[] = {"vulkan", "gles", "cl"};
        // The cells keep bare c_str() pointers into these strings, so the strings must live as
        // long as the cells.
        static std::vector<std::string> storage;
        // Growing the vector would move the strings, and a short string holds its characters
        // inside itself, so labels already handed out would dangle. 33 strings are pushed, well
        // within 64.
        storage.reserve(64);
        std::vector<Cell> out;
        // Each channel lists the ten common usages, then its own extras, then external memory: 13
        // + 12 + 12 = 37 cells.
        for (uint32_t ch = 0; ch < 3; ++ch) {
            for (uint32_t u = 0; u < 10; ++u) {
                storage.push_back(std::string("Channel: ") + apis[ch] + " " + names[u]);
                out.push_back({ch, u, storage.back().c_str()});
            }
            if (ch == 0) {
                out.push_back({0, 12, "Channel: cq memory(not in total memory)"});
                out.push_back({0, 13, "Channel: host memory"});
            }
            if (ch == 1) {
                out.push_back({1, 10, "Channel: gles xfb"});
            }
            if (ch == 2) {
                out.push_back({2, 11, "Channel: cl shared virtual memory"});
            }
            storage.push_back(std::string("Channel: ") + apis[ch] + " external memory(not in total memory)");
            out.push_back({ch, 14, storage.back().c_str()});
        }
        return out;
    }();
    return cells;
}
// One bucket line: index right-aligned in 2, count in 20 columns.
std::string Line(uint32_t k, uint64_t count, uint64_t bytes)
{
    // The padding is an unsigned subtraction, so k must stay below 100; bucket indices end at 63.
    // A 64-bit count has at most 20 digits and so always fits its column.
    std::string idx = std::to_string(k);
    std::string cnt = std::to_string(count);
    return std::string(" ") + std::string(2 - idx.size(), ' ') + idx + ": " + std::string(20 - cnt.size(), ' ') + cnt +
           " / " + std::to_string(bytes) + "\n";
}
}  // namespace

TEST(ContextMemoryHistogram, TagTableHas37EnabledCellsAndSizesTheBuffer)
{
    uint32_t enabled = 0;
    for (uint32_t ch = 0; ch < HISTOGRAM_CHANNELS; ++ch) {
        for (uint32_t u = 0; u < MEM_USAGE_COUNT; ++u) {
            if (histogramTagTable[ch][u].enabled) {
                ++enabled;
            } else {
                EXPECT_EQ(histogramTagTable[ch][u].label, "Empty");
            }
        }
    }
    EXPECT_EQ(enabled, 37u);
    EXPECT_EQ(EnabledCells().size(), 37u);
    ContextMemoryHistogram h(false);
    // The capacity grows with the number of enabled cells: 37 * 3664 + 400 = 135968.
    EXPECT_EQ(h.GetDumpCapacity(), 37u * 3664u + 400u);
}

TEST(ContextMemoryHistogram, ReportTextByteForByte)
{
    ContextMemoryHistogram h(false);
    h.HistogramAdd(4096, MEM_USAGE_DEFAULT, 0);
    h.HistogramAdd(5000, MEM_USAGE_DEFAULT, 0);
    h.HistogramAdd(3, MEM_USAGE_DEFAULT, 0);
    h.HistogramAdd(1ULL << 20, MEM_USAGE_IMAGE, 1);
    h.HistogramAdd(777, MEM_USAGE_CQ, 0);        // not in the device total
    h.HistogramAdd(888, MEM_USAGE_EXTERNAL, 2);  // not in the device total
    h.HistogramAdd(64, MEM_USAGE_HOST, 0);
    h.HistogramAdd(48, MEM_USAGE_HOST, 0);
    int keyA = 0, keyB = 0;
    // Two keys make two device records, which the report sums: 300 allocated and 30 purged. The
    // last argument selects the host totals instead.
    h.HistogramHoardSet(100, 10, &keyA, false);
    h.HistogramHoardSet(200, 20, &keyB, false);
    h.HistogramHoardSet(400, 40, nullptr, true);
    h.ContextHistogramDump();

    std::string expected = std::string(program_invocation_short_name) + "\n";
    for (const Cell& c : EnabledCells()) {
        auto cell = [&](uint64_t total, const std::string& lines) {
            expected += std::string(c.label) + " (Total memory: " + std::to_string(total) + ")\n" + lines + "\n";
        };
        if (c.channel == 0 && c.usage == 0) {
            // 4096 and 5000 are both 13 bits long and share a bucket with 9096 bytes; the 3-byte
            // block brings the total to 9099.
            cell(9099, Line(2, 1, 3) + Line(13, 2, 9096));
        } else if (c.channel == 1 && c.usage == 6) {
            cell(1048576, Line(21, 1, 1048576));
        } else if (c.channel == 0 && c.usage == 12) {
            cell(777, Line(10, 1, 777));
        } else if (c.channel == 2 && c.usage == 14) {
            cell(888, Line(10, 1, 888));
        } else if (c.channel == 0 && c.usage == 13) {
            cell(112, Line(6, 1, 48) + Line(7, 1, 64));
        } else {
            cell(0, " (empty)\n");
        }
    }
    // Used device memory is 9099 + 1048576 = 1057675, without the 777, the 888 and the host's 112.
    expected +=
        "Total used memory(device): 1057675\n"
        "Total allocated memory(device): 300\n"
        "Total purged memory(device): 30\n"
        "Total used memory(host): 112\n"
        "Total allocated memory(host): 400\n"
        "Total purged memory(host): 40\n";
    const std::string text = DumpText(h);
    // A wrong length ends the test here, before the full texts are compared.
    ASSERT_EQ(text.size(), expected.size());
    EXPECT_EQ(text, expected);
}

TEST(ContextMemoryHistogram, DeviceRecordsMayBeAddedWhileTheReportIsBuilt)
{
    ContextMemoryHistogram h(false);
    std::atomic<bool> stop{false};
    // Only the addresses matter: each element serves as a distinct key.
    static int keys[4096];
    std::thread adder([&] {
        for (int i = 0; i < 4096 && !stop; ++i) {
            h.HistogramHoardSet(1, 1, &keys[i], false);
        }
    });
    for (int i = 0; i < 50; ++i) {
        h.ContextHistogramDump();
    }
    // Ends the adder early if the 50 reports finish first.
    stop = true;
    adder.join();
    // With the adder joined, this last report is built with no writer running.
    h.ContextHistogramDump();
    std::string text = DumpText(h);
    // How many records got in depends on timing, so only the label is checked, not the figure.
    EXPECT_NE(text.find("Total allocated memory(device): "), std::string::npos);
}

TEST(ContextMemoryHistogram, ProcessWideInstanceIsShared)
{
    ContextMemoryHistogram* a = GetContextMemoryHistogram();
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(GetContextMemoryHistogram(), a);
    EXPECT_EQ(ContextMemoryHistogram::isTerminated.load(), 0);
}
