/*
 * Tests the two recorders: a profile that buffers region records and writes them out as a CSV
 * file, and a registry that tracks allocators, their allocations and address mappings. The profile
 * test finds its output by comparing the .csv names in the working directory before and after, so
 * nothing else may create such files there meanwhile. The registry test is one sequence in which
 * each step relies on the records left by the previous ones.
 */
#include <dirent.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "umd/mmngr/memory_backend.h"
#include "umd/mmngr/memory_region.h"
#include "umd/mmngr/memory_registry.h"

using namespace Mmngr;

namespace {
// Gives an empty set when the directory cannot be opened. A file named just ".csv" is skipped by
// the length check.
std::set<std::string> CsvFiles()
{
    std::set<std::string> out;
    DIR* dir = opendir(".");
    if (dir == nullptr) {
        return out;
    }
    while (dirent* e = readdir(dir)) {
        std::string n = e->d_name;
        if (n.size() > 4 && n.substr(n.size() - 4) == ".csv") {
            out.insert(n);
        }
    }
    closedir(dir);
    return out;
}
}  // namespace

TEST(MemoryRegionProfile, FullProfileIsWrittenAsCsv)
{
    std::set<std::string> before = CsvFiles();
    MemoryRegionProfile profile;
    // One more than the 1024 records the profile holds. Sized up front, since growing the vector
    // would move the regions whose addresses are recorded.
    std::vector<MemoryRegion> regions(1025);
    for (size_t i = 0; i < regions.size(); ++i) {
        regions[i] = MemoryRegion(0x10000, 0, 8192 + i, 8192 + i, 0, 0, static_cast<uint8_t>(i % 44));
        profile.StoreMemoryProfile(&regions[i]);
        // This is the 1024th store, which takes the last free place; only the next one forces the
        // write.
        if (i == 1023) {
            EXPECT_EQ(CsvFiles(), before);  // nothing written while there is room
        }
    }
    // The 1025th record starts the emptied buffer, at index 0.
    EXPECT_EQ(profile.GetCount(), 1u);
    EXPECT_EQ(profile.GetRecord(0).region, &regions[1024]);

    std::set<std::string> after = CsvFiles();
    std::vector<std::string> added;
    for (const std::string& n : after) {
        if (before.count(n) == 0) {
            added.push_back(n);
        }
    }
    ASSERT_EQ(added.size(), 1u);
    std::string digits = added[0].substr(0, added[0].size() - 4);
    EXPECT_EQ(digits.find_first_not_of("0123456789"), std::string::npos);
    std::ifstream in(added[0]);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    // The header plus 1024 rows; the record that triggered the write is not among them.
    ASSERT_EQ(lines.size(), 1025u);
    EXPECT_EQ(lines[0], "object;size;memoryType;microseconds");
    for (size_t i = 0; i < 1024; ++i) {
        std::ostringstream want;
        want << std::hex << reinterpret_cast<uintptr_t>(&regions[i]) << std::dec << ";" << 8192 + i << ";" << i % 44
             << ";" << profile.GetRecord(0).time;  // prefix up to the time
        // The time appended above belongs to another record, so it is cut off again. For i = 5 the
        // prefix is the region's hex address, then ";8197;5;".
        std::string prefix = want.str().substr(0, want.str().rfind(';') + 1);
        // Searching backwards from position 0 can match only at the start of the line.
        ASSERT_EQ(lines[i + 1].rfind(prefix, 0), 0u) << lines[i + 1];
        std::string time = lines[i + 1].substr(prefix.size());
        EXPECT_EQ(time.find_first_not_of("0123456789"), std::string::npos);
    }
    std::remove(added[0].c_str());
}

TEST(MemoryRegistry, RecordsOnlyWhatItsFiltersAdmit)
{
    MemoryRegistry reg;
    static int key;
    reg.Init(&key);
    {
        // The inner scope releases the mutex before the registry is used further.
        std::lock_guard<std::mutex> lock(GetRegisterMutex());
        EXPECT_EQ(GetRegisterPtrMap().at(&key), &reg);
        EXPECT_EQ(GetRegisterHookMap().at(&key).printRecords, &MemoryRegistry::PrintRecordsCallback);
    }
    EXPECT_EQ(reg.GetProgramName(), program_invocation_short_name);

    AllocatorRecord host{true, 0, 0, 0, 3};
    AllocatorRecord dev7{false, 7, 1, 3, 4};
    reg.CreateAllocatorDfx(1, host);  // filter 0 in force: nothing recorded
    EXPECT_TRUE(reg.GetAllocators().empty());
    reg.PrintRecords();               // no allocator: writes nothing

    // -1 admits both records, 1 only the host one, 2 only the device one. 10 admits this device
    // record while 11 admits neither, as do 0 and 47.
    struct {
        int64_t filter;
        bool hostIn, devIn;
    } cases[] = {{-1, true, true}, {1, true, false}, {2, false, true}, {10, false, true},
                 {11, false, false}, {0, false, false}, {47, false, false}};
    for (auto& c : cases) {
        EXPECT_EQ(MemoryRegistry::AllocatorAdmitted(c.filter, host), c.hostIn) << c.filter;
        EXPECT_EQ(MemoryRegistry::AllocatorAdmitted(c.filter, dev7), c.devIn) << c.filter;
    }

    // The filter passed here applies instead of the one in force, which turned allocator 1 away
    // above.
    reg.CreateAllocatorDfxFiltered(2, dev7, -1);
    reg.AllocateMemoryDfx(2, 0x1000, 64);
    // The same address may be recorded twice; the records stay in order, so the free below removes
    // the 64-byte one and leaves 128.
    reg.AllocateMemoryDfx(2, 0x1000, 128);
    reg.AllocateMemoryDfx(99, 0x2000, 64);  // unknown allocator: nothing
    EXPECT_EQ(reg.GetAllocations().count(99), 0u);
    reg.FreeMemoryDfx(2, 0x1000);  // only the first record of that address
    ASSERT_EQ(reg.GetAllocations().at(2).size(), 1u);
    EXPECT_EQ(reg.GetAllocations().at(2).front().size, 128u);
    reg.MapMemoryDfx(0x1000, 0xAAAA);
    reg.MapMemoryDfx(0x1000, 0xBBBB);  // existing entry stays
    EXPECT_EQ(reg.GetMappings().at(0x1000), 0xAAAAu);
    reg.PrintRecords();
    // Unmapping goes by the mapped address, not by the 0x1000 the entry is keyed on.
    reg.UnmapMemoryDfx(0xAAAA);
    EXPECT_TRUE(reg.GetMappings().empty());
    // The 128-byte record was never freed; destroying its allocator drops it too.
    reg.DestroyAllocatorDfx(2);
    EXPECT_TRUE(reg.GetAllocators().empty());
    EXPECT_TRUE(reg.GetAllocations().empty());
}
