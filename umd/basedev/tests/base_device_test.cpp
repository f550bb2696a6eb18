// The kernel ABI words, the device node wrapper, the address window and the
// memory commands, against the emulated kernel device.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/kmd/kmd_command_log.h"
#include "platform/kmd/kmd_model.h"
#include "umd/basedev/base_device.h"
#include "umd/basedev/base_memory.h"
#include "platform/uapi/kmd_abi.h"

namespace {

using ::testing::HasSubstr;

// Matches may overlap because the search resumes one character after the last hit: "aa" is found
// twice in "aaa".
size_t CountOf(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) {
        ++n;
    }
    return n;
}

// Protection of the mapping that holds `address`, as /proc/self/maps shows it.
std::string MappingPerms(const void* address)
{
    std::ifstream maps("/proc/self/maps");
    std::string line;
    uintptr_t a = reinterpret_cast<uintptr_t>(address);
    while (std::getline(maps, line)) {
        uintptr_t lo = 0;
        uintptr_t hi = 0;
        char perms[5] = {};
        // The upper bound in the maps file is exclusive, hence a < hi. The field has four
        // characters, such as "rw-p", so five bytes hold it with its terminator; callers that
        // compare only three leave out the private or shared letter.
        if (sscanf(line.c_str(), "%lx-%lx %4s", &lo, &hi, perms) == 3 && a >= lo && a < hi) {
            return perms;
        }
    }
    // An empty string means that no mapping holds the address, which tests use as proof of an
    // unmap.
    return "";
}

// Each row checks a command word twice: as a whole, and split into its type, number, direction and
// size. For CMD_DRIVER_INFO, direction 3 in the top two bits gives 0xc0000000, size 40 gives
// 0x00280000, 'Q' gives 0x5100 and number 0 adds nothing, so the word is 0xc0285100. A record that
// changes size changes its word and fails here.
TEST(KernelAbi, CommandWordsMatchTheTable)
{
    struct Row {
        uint32_t word;
        char type;
        uint32_t nr;
        // In the Linux ioctl encoding 1 means that user space writes the record, 2 that it reads
        // it, and 3 both.
        uint32_t dir;
        uint32_t size;
        uint32_t expected;
    } rows[] = {
        {Kmd::CMD_DRIVER_INFO, 'Q', 0x00, 3, 40, 0xc0285100},
        {Kmd::CMD_CONTEXT_CONFIG, 'Q', 0x01, 1, 48, 0x40305101},
        {Kmd::CMD_SOFTQ_CREATE, 'Q', 0x02, 3, 16, 0xc0105102},
        {Kmd::CMD_SOFTQ_NOTIFY, 'Q', 0x03, 1, 4, 0x40045103},
        {Kmd::CMD_CONTEXT_TEARDOWN, 'Q', 0x05, 1, 48, 0x40305105},
        {Kmd::CMD_QUERY_WORD, 'Q', 0x06, 2, 4, 0x80045106},
        {Kmd::CMD_MEM_ALLOC, 'S', 0x00, 3, 48, 0xc0305300},
        {Kmd::CMD_MEM_FREE, 'S', 0x01, 1, 8, 0x40085301},
        {Kmd::CMD_MEM_IMPORT, 'S', 0x02, 3, 32, 0xc0205302},
        {Kmd::CMD_MEM_SYNC, 'S', 0x03, 1, 24, 0x40185303},
        {Kmd::CMD_MEM_QUERY, 'S', 0x04, 3, 48, 0xc0305304},
        {Kmd::CMD_MEM_COMMIT, 'S', 0x05, 1, 16, 0x40105305},
        {Kmd::CMD_MEM_IMPORT_SIZE, 'S', 0x06, 3, 8, 0xc0085306},
        {Kmd::CMD_MEM_ALIAS, 'S', 0x07, 3, 32, 0xc0205307},
        {Kmd::CMD_MEM_PROFILE, 'S', 0x08, 1, 16, 0x40105308},
        {Kmd::CMD_MEM_TRANSLATE, 'S', 0x09, 3, 16, 0xc0105309},
        {Kmd::CMD_MEM_SPARSE_BIND, 'S', 0x0a, 1, 24, 0x4018530a},
        {Kmd::CMD_MEM_SPARSE_UNBIND, 'S', 0x0b, 1, 16, 0x4010530b},
        {Kmd::CMD_MEM_ATTR_CHANGE, 'S', 0x0c, 1, 16, 0x4010530c},
        {Kmd::CMD_MEM_PGID_ATTR, 'S', 0x0d, 1, 8, 0x4008530d},
        {Kmd::CMD_ADDRESS_WINDOW, 'S', 0x0e, 3, 16, 0xc010530e},
        {Kmd::CMD_QUEUE_CREATE, 'T', 0x00, 3, 32, 0xc0205400},
        {Kmd::CMD_QUEUE_DESTROY, 'T', 0x01, 1, 4, 0x40045401},
        {Kmd::CMD_QUEUE_DISPATCH, 'T', 0x02, 1, 4, 0x40045402},
        {Kmd::CMD_SEM_AREA_CREATE, 'T', 0x03, 3, 8, 0xc0085403},
        {Kmd::CMD_SEM_AREA_DESTROY, 'T', 0x04, 1, 4, 0x40045404},
        {Kmd::CMD_QUEUE_RECOVER, 'T', 0x05, 1, 4, 0x40045405},
        {Kmd::CMD_QUEUE_SETUP, 'T', 0x06, 1, 56, 0x40385406},
        {Kmd::CMD_QUEUE_WORD_07, 'T', 0x07, 1, 4, 0x40045407},
        {Kmd::CMD_QUEUE_WORD_09, 'T', 0x09, 1, 4, 0x40045409},
        {Kmd::CMD_FENCE_WAIT, 'T', 0x83, 1, 24, 0x40185483},
        {Kmd::CMD_FENCE_TRIGGER_CHAINED, 'T', 0x84, 1, 32, 0x40205484},
        {Kmd::CMD_COMPLETION_REGISTER, 'T', 0x85, 1, 4, 0x40045485},
        {Kmd::CMD_HANDLER_CONTROL, 'T', 0x86, 1, 4, 0x40045486},
        {Kmd::CMD_FENCE_TRIGGER, 'T', 0x88, 3, 32, 0xc0205488},
        {Kmd::CMD_FENCE_IMPORT, 'T', 0x89, 1, 4, 0x40045489},
        {Kmd::CMD_SC_POLICY_UPDATE, 'T', 0x8a, 1, 56, 0x4038548a},
        {Kmd::CMD_TOKEN_PROTECT, 'T', 0x8b, 1, 8, 0x4008548b},
        {Kmd::CMD_FREQ_HINT, 'T', 0x8c, 1, 12, 0x400c548c},
        {Kmd::CMD_PROFILING_CONFIG, 'T', 0x8d, 1, 40, 0x4028548d},
        {Kmd::CMD_TOP_NOTIFY, 'T', 0x8e, 1, 4, 0x4004548e},
        {Kmd::CMD_QUEUE_WORD_8F, 'T', 0x8f, 1, 4, 0x4004548f},
        {Kmd::CMD_TIMELINE_EVENT, 'P', 0x07, 1, 72, 0x40485007},
        {Kmd::CMD_TIMELINE_ENABLE, 'P', 0x08, 1, 1, 0x40015008},
        {Kmd::CMD_TIMELINE_BUFFER, 'P', 0x09, 3, 16, 0xc0105009},
        {Kmd::CMD_CHAIN_ID_BUFFERS, 'P', 0x0a, 2, 48, 0x8030500a},
    };
    for (const Row& r : rows) {
        // Names the expected word in a failure message, since all rows share the same assertions.
        SCOPED_TRACE(::testing::Message() << std::hex << r.expected);
        EXPECT_EQ(r.word, r.expected);
        EXPECT_EQ(Kmd::IocType(r.word), static_cast<uint32_t>(r.type));
        EXPECT_EQ(Kmd::IocNr(r.word), r.nr);
        EXPECT_EQ(Kmd::IocDir(r.word), r.dir);
        EXPECT_EQ(Kmd::IocSize(r.word), r.size);
    }
}

class EmulatedDevice : public ::testing::Test {
protected:
    // The commands this test sends, counted from its fixture's start.
    KmdCommandLog kmdLog;

    // The environment variable must be set before the test opens the node. The model is
    // process-wide, so it is reset before and after each test to keep one test's state from
    // reaching the next.
    void SetUp() override
    {
        setenv("KREL_DEVICE", "emulated", 1);
        KmdModelReset();
    }
    void TearDown() override { KmdModelReset(); }
};

// The line must carry the command word in hex and the raw -1 from the ioctl, while the caller sees
// 1. EIO is not EINTR, so the retry loop ends after the first failure and logs once.
TEST_F(EmulatedDevice, FailingCommandLogsOneWarningWithTheWord)
{
    Base::BaseDevice device(nullptr);
    ASSERT_EQ(device.BaseOpenDevice("/dev/krel0"), 0u);
    KmdModelFailCommand(Kmd::CMD_QUEUE_CREATE, 1, EIO);
    Kmd::QueueCreate record = {};
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(device.BaseIoctlDevice(Kmd::CMD_QUEUE_CREATE, &record), 1u);
    std::string out = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(CountOf(out, "ioctl cmd = c0205400 fail. ret = -1"), 1u) << out;
    EXPECT_EQ(CountOf(out, "WARNING"), 1u) << out;
    device.BaseCloseDevice();
}

// The three paths fail at different steps: null and 4097 characters are stopped by the argument
// check, and 4096 characters pass it but cannot be resolved.
TEST_F(EmulatedDevice, OpenRefusesBadPathsWithThree)
{
    Base::BaseDevice device(nullptr);
    std::string tooLong(4097, 'a');
    std::string longest = "/" + std::string(4095, 'a');
    EXPECT_EQ(device.BaseOpenDevice(nullptr), 3u);
    EXPECT_EQ(device.BaseOpenDevice(tooLong.c_str()), 3u);
    EXPECT_EQ(device.BaseOpenDevice(longest.c_str()), 3u);   // fits, but does not resolve
    // None of the paths got as far as the open call, so the descriptor still has its constructor
    // value.
    EXPECT_EQ(device.GetFd(), -1);
}

// The result is 3 and not 1 because the missing node already fails while its path is being
// resolved, before the open is tried.
TEST(RealDevice, WithoutEmulationAndWithoutTheNodeOpenFails)
{
    unsetenv("KREL_DEVICE");
    // On a machine that has the node the open could succeed, so the test stops here instead of
    // giving a misleading result.
    ASSERT_NE(access("/dev/krel0", F_OK), 0) << "this machine has a GPU node";
    Base::BaseDevice device(nullptr);
    EXPECT_EQ(device.BaseOpenDevice("/dev/krel0"), 3u);
    EXPECT_EQ(device.GetFd(), -1);
}

// Two devices in one process stand for two contexts. The first join creates the window and the
// second adopts it; the first leave only lowers the user count, and the second unmaps the window
// although the other device created it.
TEST_F(EmulatedDevice, ContextsShareOneWindowAndTheLastLeaveUnmapsIt)
{
    Base::BaseDevice first(nullptr);
    Base::BaseDevice second(nullptr);
    ASSERT_EQ(first.BaseOpenDevice("/dev/krel0"), 0u);
    ASSERT_EQ(second.BaseOpenDevice("/dev/krel0"), 0u);

    ASSERT_EQ(first.JoinAddressWindow(), 0u);
    void* window = first.BaseDeviceGetRsv4g();
    ASSERT_NE(window, nullptr);
    // The window starts at a multiple of its own size.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(window) % Kmd::WINDOW_SIZE, 0u);
    // Only the first three letters are compared: "---" is what PROT_NONE looks like in the maps
    // file.
    EXPECT_EQ(MappingPerms(window).substr(0, 3), "---");
    EXPECT_EQ(KmdModelWindow(nullptr), window);

    size_t windowCommands = kmdLog.Count(Kmd::CMD_ADDRESS_WINDOW);
    ASSERT_EQ(second.JoinAddressWindow(), 0u);
    EXPECT_EQ(second.BaseDeviceGetRsv4g(), window);
    // The second join finds the address in its own reply, so it costs exactly one command and
    // sends no queries.
    EXPECT_EQ(kmdLog.Count(Kmd::CMD_ADDRESS_WINDOW), windowCommands + 1);   // no polling
    int64_t users = 0;
    EXPECT_EQ(KmdModelWindow(&users), window);
    EXPECT_EQ(users, 2);

    first.LeaveAddressWindow();
    EXPECT_EQ(KmdModelWindow(&users), window);
    EXPECT_EQ(users, 1);
    // One user is left, so the reservation must still be there.
    EXPECT_EQ(MappingPerms(window).substr(0, 3), "---");
    second.LeaveAddressWindow();
    EXPECT_EQ(KmdModelWindow(&users), nullptr);
    EXPECT_EQ(users, 0);
    EXPECT_EQ(second.BaseDeviceGetRsv4g(), nullptr);
    // The kernel model forgetting the window is not enough; the address range itself must be gone
    // from the process.
    EXPECT_EQ(MappingPerms(window), "");
    first.BaseCloseDevice();
    second.BaseCloseDevice();
}

// Holds the window in its half-made state, joined but without an address, to send the second
// device into the query loop.
TEST_F(EmulatedDevice, JoinWhileTheFirstUserStillMapsPollsForTheAddress)
{
    // The first user has joined but not mapped the window yet.
    Base::BaseDevice first(nullptr);
    Base::BaseDevice second(nullptr);
    ASSERT_EQ(first.BaseOpenDevice("/dev/krel0"), 0u);
    ASSERT_EQ(second.BaseOpenDevice("/dev/krel0"), 0u);
    // The bare command is used instead of JoinAddressWindow, which would also map the window and
    // close the gap this test needs.
    Kmd::AddressWindow join = {Kmd::WINDOW_OP_JOIN, 0};
    ASSERT_EQ(first.BaseIoctlDevice(Kmd::CMD_ADDRESS_WINDOW, &join), 0u);
    ASSERT_EQ(join.users, 1);
    ASSERT_EQ(join.word0, 0u);

    void* mapped = nullptr;
    std::thread mapper([&] {
        // 30 ms at one query every 2 ms is about 15 queries, far below the limit of 500.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        mapped = first.BaseMmapDevice(nullptr, Kmd::WINDOW_SIZE, PROT_NONE, MAP_SHARED, Kmd::WINDOW_MMAP_OFFSET);
    });
    EXPECT_EQ(second.JoinAddressWindow(), 0u);
    // mapped is written on the other thread and may be read only after this join.
    mapper.join();
    ASSERT_NE(mapped, MAP_FAILED);
    EXPECT_EQ(second.BaseDeviceGetRsv4g(), mapped);
    EXPECT_GE(kmdLog.Count(Kmd::CMD_ADDRESS_WINDOW), 3u);   // join, join, queries

    // The first device skipped JoinAddressWindow, so it has to be told the address. It is the last
    // to leave, and without the address it would skip the unmap.
    first.BaseDeviceSetRsv4g(mapped);
    second.LeaveAddressWindow();
    first.LeaveAddressWindow();
    EXPECT_EQ(KmdModelWindow(nullptr), nullptr);
    first.BaseCloseDevice();
    second.BaseCloseDevice();
}

// The first user never maps the window, so the second runs through all its queries. The test
// therefore takes about a second.
TEST_F(EmulatedDevice, JoinGivesUpAfter500Queries)
{
    Base::BaseDevice first(nullptr);
    Base::BaseDevice second(nullptr);
    ASSERT_EQ(first.BaseOpenDevice("/dev/krel0"), 0u);
    ASSERT_EQ(second.BaseOpenDevice("/dev/krel0"), 0u);
    Kmd::AddressWindow join = {Kmd::WINDOW_OP_JOIN, 0};
    ASSERT_EQ(first.BaseIoctlDevice(Kmd::CMD_ADDRESS_WINDOW, &join), 0u);
    // Taken after the first device's join, so the difference counts only what the second device
    // sends.
    size_t before = kmdLog.Count(Kmd::CMD_ADDRESS_WINDOW);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(second.JoinAddressWindow(), 1u);
    EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("process query rsv time out."));
    EXPECT_EQ(kmdLog.Count(Kmd::CMD_ADDRESS_WINDOW) - before, 501u);   // the join and 500 queries
    EXPECT_EQ(second.BaseDeviceGetRsv4g(), nullptr);
    // The join timed out but the kernel had counted it, so the second device must still leave. No
    // window was ever stored, and both leaves pass without an unmap.
    second.LeaveAddressWindow();
    first.LeaveAddressWindow();
    first.BaseCloseDevice();
    second.BaseCloseDevice();
}

// The join command succeeds and the mapping after it fails, so the user is counted but has no
// window address.
TEST_F(EmulatedDevice, FailedJoinLogsAndKeepsNoWindow)
{
    Base::BaseDevice device(nullptr);
    ASSERT_EQ(device.BaseOpenDevice("/dev/krel0"), 0u);
    KmdModelFailMmap(1);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(device.JoinAddressWindow(), 1u);
    std::string out = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(out, HasSubstr("process create 4g fail."));
    EXPECT_EQ(device.BaseDeviceGetRsv4g(), nullptr);
    // The join was counted: leaving again must not unmap from address 0.
    device.LeaveAddressWindow();
    EXPECT_EQ(KmdModelWindow(nullptr), nullptr);
    device.BaseCloseDevice();
}

// A device, joined to the window, with the memory interface over it.
class EmulatedMemory : public EmulatedDevice {
protected:
    // The base class comes first because it selects the emulated device. The device is created
    // ahead of the assertions: when one of them fails, TearDown still runs and needs a valid
    // pointer.
    void SetUp() override
    {
        EmulatedDevice::SetUp();
        device = new Base::BaseDevice(nullptr);
        ASSERT_EQ(device->BaseOpenDevice("/dev/krel0"), 0u);
        ASSERT_EQ(device->JoinAddressWindow(), 0u);
        window = reinterpret_cast<uint64_t>(device->BaseDeviceGetRsv4g());
    }
    // Leaving the window sends a command on the descriptor, so it must come before the close.
    void TearDown() override
    {
        device->LeaveAddressWindow();
        device->BaseCloseDevice();
        delete device;
        EmulatedDevice::TearDown();
    }
    Base::BaseDevice* device = nullptr;
    // BaseMemory keeps a reference to the pointer, not its value. It is built here while device is
    // still null and sees the real device once SetUp assigns it.
    Base::BaseMemory memory{device};
    uint64_t window = 0;
};

// Follows one mapped allocation through its whole life: allocate, use from the CPU, compare the
// record that was sent, query it and free it.
TEST_F(EmulatedMemory, ModeTwoAllocationIsUsableAtItsGpuAddress)
{
    Base::BaseMemoryAttribute attr = {2, 0x33, 4, 4, 0};
    Base::BaseMemoryAddress addr = {};
    ASSERT_EQ(memory.AllocMemory(attr, addr), 0u);
    EXPECT_EQ(addr.cpuAddress, addr.gpuAddress);
    EXPECT_GE(addr.gpuAddress, window);
    EXPECT_LT(addr.gpuAddress, window + Kmd::WINDOW_SIZE);
    // The first and last byte of the four pages are touched, offsets 0 and 16383, to show that the
    // mapping covers the full length.
    auto* bytes = reinterpret_cast<uint8_t*>(addr.cpuAddress);
    bytes[0] = 0xAB;
    bytes[4 * 4096 - 1] = 0xCD;
    EXPECT_EQ(bytes[0], 0xAB);
    EXPECT_EQ(bytes[4 * 4096 - 1], 0xCD);

    Kmd::MemAlloc sent;
    ASSERT_TRUE(kmdLog.LastRecord(Kmd::CMD_MEM_ALLOC, &sent, sizeof(sent)));
    EXPECT_EQ(sent.mode, 2u);
    EXPECT_EQ(sent.attrFlags, 0x33u);
    EXPECT_EQ(sent.u.in.physPages, 4u);
    EXPECT_EQ(sent.u.in.virtPages, 4u);
    // AllocMemory never assigns extentPages and committedPages; the zeros prove that the record
    // was cleared first.
    EXPECT_EQ(sent.extentPages, 0u);
    EXPECT_EQ(sent.requestedAddress, 0u);
    EXPECT_EQ(sent.committedPages, 0u);

    Base::BaseMemoryAttribute info = {};
    ASSERT_EQ(memory.GetMemoryInfo(addr.gpuAddress, info), 0u);
    EXPECT_EQ(info.mode, 2u);
    EXPECT_EQ(info.attrFlags, 0x33u);
    EXPECT_EQ(info.physPages, 4u);
    EXPECT_EQ(info.virtPages, 4u);
    EXPECT_EQ(info.address, addr.gpuAddress);

    size_t frees = kmdLog.Count(Kmd::CMD_MEM_FREE);
    // The address lies in the window, so this overload must send the free command and not unmap
    // the pages.
    memory.FreeMemory(addr.gpuAddress, 4);
    EXPECT_EQ(kmdLog.Count(Kmd::CMD_MEM_FREE), frees + 1);
    EXPECT_EQ(KmdModelAllocationCount(), 0u);
}

// Cut to 32 bits, 0x100000000 would become 0 pages and 0x100000001 would become 1. One case puts
// the large count in virtPages, the other in physPages, and neither may send a command.
TEST_F(EmulatedMemory, PageCountsBeyondTheRecordAreRefused)
{
    Base::BaseMemoryAttribute attr = {2, 0x33, 1, 0x100000000ULL, 0};
    Base::BaseMemoryAddress addr = {};
    EXPECT_EQ(memory.AllocMemory(attr, addr), 1u);
    attr = {2, 0x33, 0x100000001ULL, 1, 0};
    EXPECT_EQ(memory.AllocMemory(attr, addr), 1u);
    EXPECT_EQ(kmdLog.Count(Kmd::CMD_MEM_ALLOC), 0u);
}

TEST_F(EmulatedMemory, AllocationWhoseMappingFailsIsReleased)
{
    Base::BaseMemoryAttribute attr = {2, 0x33, 1, 1, 0};
    Base::BaseMemoryAddress addr = {};
    // SetUp has already mapped the window, so the failure hits the mapping of the allocation.
    KmdModelFailMmap(1);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(memory.AllocMemory(attr, addr), 1u);
    std::string out = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(out, HasSubstr("Alloc memory mmap FAIL. err = 0"));
    // The caller gets no address for a failed allocation, so AllocMemory itself must have given it
    // back.
    EXPECT_EQ(KmdModelAllocationCount(), 0u);
}

// Runs FreeMemory with a page count through its branches and tells them apart by two signs: how
// many free commands were sent and whether the low mapping still exists.
TEST_F(EmulatedMemory, FreeSendsTheCommandOrUnmapsByAddress)
{
    // Memory outside the window and below the kernel range, as mode-2 memory
    // of a kernel without the window would be.
    // (Low addresses: sanitizer shadow memory takes most of the range above.)
    void* low = MAP_FAILED;
    // All three hints lie below the kernel floor. MAP_FIXED_NOREPLACE fails when the range is
    // taken instead of replacing what is there, so the loop goes on to the next hint.
    for (uint64_t hint : {0x60000000ULL, 0x50000000ULL, 0x1000000000ULL}) {
        low = mmap(reinterpret_cast<void*>(hint), 2 * 4096, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
        if (low != MAP_FAILED) {
            break;
        }
    }
    ASSERT_NE(low, MAP_FAILED);
    uint64_t lowAddr = reinterpret_cast<uint64_t>(low);

    Base::BaseMemoryAttribute attr = {0, 0x33, 1, 1, 0};
    Base::BaseMemoryAddress inWindow = {};
    ASSERT_EQ(memory.AllocMemory(attr, inWindow), 0u);

    struct Case {
        const char* what;
        uint64_t gpu;
        uint64_t pages;
        size_t freeCommands;
        bool lowMapped;
    } cases[] = {
        {"page count 0 outside the window only logs", lowAddr, 0, 0, true},
        {"inside the window", inWindow.gpuAddress, 1, 1, true},
        {"above the kernel floor", 0x7100000000ULL, 1, 1, true},
        {"other address with pages is unmapped", lowAddr, 2, 0, false},
    };
    for (const Case& c : cases) {
        size_t before = kmdLog.Count(Kmd::CMD_MEM_FREE);
        ::testing::internal::CaptureStderr();
        memory.FreeMemory(c.gpu, c.pages);
        std::string out = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(kmdLog.Count(Kmd::CMD_MEM_FREE) - before, c.freeCommands) << c.what;
        EXPECT_EQ(MappingPerms(low) != "", c.lowMapped) << c.what;
        // The case without pages changes nothing that can be observed, so its log line, with
        // address and count in hex, is the evidence that the branch was taken.
        if (c.pages == 0) {
            char line[64];
            snprintf(line, sizeof(line), "Free memory FAIL. %lx 0", static_cast<unsigned long>(lowAddr));
            EXPECT_THAT(out, HasSubstr(line)) << c.what;
        }
    }
    // Reached with the mapping still present only if the unmapping case failed; the pages are then
    // released here.
    if (MappingPerms(low) != "") {
        munmap(low, 2 * 4096);
    }
}

TEST_F(EmulatedMemory, FreeWithoutWindowLogsAndStillFrees)
{
    void* saved = device->BaseDeviceGetRsv4g();
    // Hides the window from FreeMemory while the reservation itself stays mapped.
    device->BaseDeviceSetRsv4g(nullptr);
    size_t before = kmdLog.Count(Kmd::CMD_MEM_FREE);
    ::testing::internal::CaptureStderr();
    // An address above the kernel floor is used so that, after the complaint about the window, the
    // command is still sent.
    memory.FreeMemory(0x7100000000ULL, 3);
    std::string out = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(out, HasSubstr("Free memory 4g is null"));
    EXPECT_THAT(out, HasSubstr("7100000000 3"));
    EXPECT_EQ(kmdLog.Count(Kmd::CMD_MEM_FREE), before + 1);
    // TearDown is the last to leave and needs the address to unmap the window.
    device->BaseDeviceSetRsv4g(saved);
}

// Checks sharing in both directions: text written through the file shows in the imported memory,
// and a byte stored there is read back through the file.
TEST_F(EmulatedMemory, ImportedMemfdShowsTheSameBytes)
{
    int fd = memfd_create("import", MFD_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 2 * 4096), 0);
    const char text[] = "shared pages";
    // The text goes into the second page, so the check also shows that the import reaches beyond
    // the first page.
    ASSERT_EQ(pwrite(fd, text, sizeof(text), 4096), static_cast<ssize_t>(sizeof(text)));

    Base::BaseMemoryAddress addr = {};
    ASSERT_EQ(memory.ImportMemory(fd, 3, 2, addr), 0u);
    EXPECT_EQ(addr.cpuAddress, addr.gpuAddress);
    auto* bytes = reinterpret_cast<char*>(addr.cpuAddress);
    EXPECT_STREQ(bytes + 4096, text);
    bytes[0] = 'x';
    char back = 0;
    ASSERT_EQ(pread(fd, &back, 1, 0), 1);
    EXPECT_EQ(back, 'x');

    // A repeated import of the same buffer names the same memory.
    Base::BaseMemoryAddress again = addr;
    ASSERT_EQ(memory.ImportMemory(fd, 3, 2, again), 0u);
    EXPECT_EQ(again.gpuAddress, addr.gpuAddress);

    // More pages than the buffer has are refused.
    Base::BaseMemoryAddress tooMany = {};
    EXPECT_EQ(memory.ImportMemory(fd, 3, 3, tooMany), 1u);
    // Two imports succeeded, so two frees are needed before the allocation count falls to 0; the
    // refused import adds none.
    memory.FreeMemory(addr.gpuAddress);
    memory.FreeMemory(addr.gpuAddress);
    EXPECT_EQ(KmdModelAllocationCount(), 0u);
    close(fd);
}

// Covers the calls that must not reach the kernel: unknown operations 0 and 3, an empty size, a
// null address, and operation 2. Only then is operation 1 sent and its record compared.
TEST_F(EmulatedMemory, SyncSendsOnlyOperationOne)
{
    uint8_t buffer[256];
    uint64_t address = reinterpret_cast<uint64_t>(buffer);
    size_t before = kmdLog.Count(Kmd::CMD_MEM_SYNC);
    memory.SyncMemory(address, 100, 0);
    memory.SyncMemory(address, 100, 3);
    memory.SyncMemory(address, 0, 1);
    memory.SyncMemory(0, 100, 1);
    memory.SyncMemory(address, 100, 2);
    EXPECT_EQ(kmdLog.Count(Kmd::CMD_MEM_SYNC), before);
    memory.SyncMemory(address, 100, 1);
    Kmd::MemSync sent;
    ASSERT_TRUE(kmdLog.LastRecord(Kmd::CMD_MEM_SYNC, &sent, sizeof(sent)));
    EXPECT_EQ(sent.address, address);
    EXPECT_EQ(sent.size, 100u);
    EXPECT_EQ(sent.operation, 1u);
}

TEST(CacheClean, LinesOfAnUnalignedRange)
{
    // The 64-byte alignment puts base at the start of a line, which the expected counts depend on.
    alignas(64) static uint8_t data[512];
    uint64_t base = reinterpret_cast<uint64_t>(data);
    EXPECT_EQ(Base::BaseMemory::CleanDataCacheRange(base + 8, 100), 2u);
    EXPECT_EQ(Base::BaseMemory::CleanDataCacheRange(base, 128), 2u);
    EXPECT_EQ(Base::BaseMemory::CleanDataCacheRange(base + 63, 2), 2u);
    EXPECT_EQ(Base::BaseMemory::CleanDataCacheRange(base, 1), 1u);
}

// The calls run while the table is being built, so the loop only checks stored results. By then
// every listed command must still have a count of 0.
TEST_F(EmulatedMemory, MissingArgumentsAreRefusedBeforeAnyCommand)
{
    char text[] = "report";
    Base::BaseMemoryAddress addr = {};
    Base::BaseMemoryAttribute attr = {};
    // A cmd of 0 marks the unmap cases, which have no kernel command to count.
    struct Case {
        const char* what;
        uint32_t cmd;
        uint32_t result;
    } cases[] = {
        {"bind without sparse address", Kmd::CMD_MEM_SPARSE_BIND, memory.BindSparseMemory(0, 1, 1)},
        {"bind without backing", Kmd::CMD_MEM_SPARSE_BIND, memory.BindSparseMemory(1, 0, 1)},
        {"bind without pages", Kmd::CMD_MEM_SPARSE_BIND, memory.BindSparseMemory(1, 1, 0)},
        {"unbind without address", Kmd::CMD_MEM_SPARSE_UNBIND, memory.UnbindSparseMemory(0, 1)},
        {"unbind without pages", Kmd::CMD_MEM_SPARSE_UNBIND, memory.UnbindSparseMemory(1, 0)},
        {"attribute change without address", Kmd::CMD_MEM_ATTR_CHANGE, memory.ChangeMemoryAttribute(0, 1)},
        {"attribute change without flags", Kmd::CMD_MEM_ATTR_CHANGE, memory.ChangeMemoryAttribute(1, 0)},
        {"page group without first value", Kmd::CMD_MEM_PGID_ATTR, memory.ChangePGIDAttribute(0, 1)},
        {"profile without text", Kmd::CMD_MEM_PROFILE, memory.AddProfileMem(nullptr, 6)},
        {"profile without length", Kmd::CMD_MEM_PROFILE, memory.AddProfileMem(text, 0)},
        {"query of address 0", Kmd::CMD_MEM_QUERY, memory.GetMemoryInfo(0, attr)},
        {"unmap of null", 0, memory.UnmapMemory(nullptr, 1)},
        {"unmap of no pages", 0, memory.UnmapMemory(text, 0)},
        {"unmap without count", 0, memory.UnmapMemory(text)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.result, 1u) << c.what;
        if (c.cmd != 0) {
            EXPECT_EQ(kmdLog.Count(c.cmd), 0u) << c.what;
        }
    }
    (void)addr;
}

// Sends each command with valid arguments and compares the logged record, or the effect read back,
// with what was passed in.
TEST_F(EmulatedMemory, CommandsCarryTheirRecords)
{
    // Mode 0 asks for no CPU mapping, so both allocations are used only through their GPU
    // addresses.
    Base::BaseMemoryAttribute attr = {0, 0x33, 2, 2, 0};
    Base::BaseMemoryAddress backing = {};
    Base::BaseMemoryAddress sparse = {};
    ASSERT_EQ(memory.AllocMemory(attr, backing), 0u);
    ASSERT_EQ(memory.AllocMemory(attr, sparse), 0u);

    ASSERT_EQ(memory.BindSparseMemory(sparse.gpuAddress, backing.gpuAddress, 1), 0u);
    Kmd::MemSparseBind bind;
    ASSERT_TRUE(kmdLog.LastRecord(Kmd::CMD_MEM_SPARSE_BIND, &bind, sizeof(bind)));
    EXPECT_EQ(bind.sparseAddress, sparse.gpuAddress);
    EXPECT_EQ(bind.backingAddress, backing.gpuAddress);
    EXPECT_EQ(bind.pages, 1u);
    ASSERT_EQ(memory.UnbindSparseMemory(sparse.gpuAddress, 1), 0u);
    ASSERT_EQ(memory.ChangeMemoryAttribute(sparse.gpuAddress, 0x13), 0u);
    Base::BaseMemoryAttribute info = {};
    // The change is checked through a query and not the log: the flags must have gone from 0x33 to
    // 0x13 in the model itself.
    ASSERT_EQ(memory.GetMemoryInfo(sparse.gpuAddress, info), 0u);
    EXPECT_EQ(info.attrFlags, 0x13u);
    ASSERT_EQ(memory.ChangePGIDAttribute(7, 9), 0u);
    Kmd::MemPgidAttr pgid;
    ASSERT_TRUE(kmdLog.LastRecord(Kmd::CMD_MEM_PGID_ATTR, &pgid, sizeof(pgid)));
    EXPECT_EQ(pgid.first, 7u);
    EXPECT_EQ(pgid.second, 9u);

    char text[] = "histogram";
    ASSERT_EQ(memory.AddProfileMem(text, sizeof(text)), 0u);
    Kmd::MemProfile profile;
    ASSERT_TRUE(kmdLog.LastRecord(Kmd::CMD_MEM_PROFILE, &profile, sizeof(profile)));
    EXPECT_EQ(profile.textAddress, reinterpret_cast<uint64_t>(text));
    // sizeof counts the terminator as well, so the length sent for "histogram" is 10.
    EXPECT_EQ(profile.length, sizeof(text));

    Kmd::MemAliasEntry entry = {backing.gpuAddress, 0, 2};
    // The fourth word carries the address of the entry, so the entry must stay alive until
    // AliasMemory returns.
    Base::BaseMemoryAliasAttribute aliasAttr = {{0x30, 0, 1, reinterpret_cast<uint64_t>(&entry)}};
    Base::BaseMemoryAlias alias = {};
    ASSERT_EQ(memory.AliasMemory(aliasAttr, alias), 0u);
    EXPECT_NE(alias.words[0], 0u);
    EXPECT_EQ(alias.words[1], 2u);

    // A failing command reports 1 with the wrapper's result in the line.
    KmdModelFailCommand(Kmd::CMD_MEM_SPARSE_BIND, 1, EIO);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(memory.BindSparseMemory(sparse.gpuAddress, backing.gpuAddress, 1), 1u);
    // The 1 in the line is what BaseIoctlDevice returned, neither the EIO that was injected nor
    // the -1 of the ioctl.
    EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("Bind sparse memory FAIL. 1"));

    // The alias is memory of its own in the count and needs its own free, besides those of the two
    // allocations.
    memory.FreeMemory(alias.words[0]);
    memory.FreeMemory(sparse.gpuAddress, 2);
    memory.FreeMemory(backing.gpuAddress, 2);
    EXPECT_EQ(KmdModelAllocationCount(), 0u);
}

// The reference is bound to a null pointer, so each method must stop at its device check. The
// other arguments, such as descriptor 3 and offset 0x1000, are never used.
TEST(NoDevice, MemoryOperationsFailWithoutADevice)
{
    Base::BaseDevice* none = nullptr;
    Base::BaseMemory memory(none);
    Base::BaseMemoryAttribute attr = {2, 3, 1, 1, 0};
    Base::BaseMemoryAddress addr = {};
    EXPECT_EQ(memory.AllocMemory(attr, addr), 1u);
    EXPECT_EQ(memory.ImportMemory(3, 3, 1, addr), 1u);
    EXPECT_EQ(memory.MapMemory(0x1000, 1, 3), nullptr);
    Base::BaseMemoryAliasAttribute aliasAttr = {};
    Base::BaseMemoryAlias alias = {};
    EXPECT_EQ(memory.AliasMemory(aliasAttr, alias), 1u);
}

}  // namespace
