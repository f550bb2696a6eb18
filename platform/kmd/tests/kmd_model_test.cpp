// The kernel model through the seam: record checking, failure injection and
// the memory and window commands.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include <gtest/gtest.h>
#if __has_include(<valgrind/memcheck.h>)
#include <valgrind/memcheck.h>
#endif

#include "platform/kmd/kmd_command_log.h"
#include "platform/kmd/kmd_model.h"
#include "platform/seam/kmd_seam.h"
#include "platform/uapi/kmd_abi.h"

namespace {

class KmdModelTest : public ::testing::Test {
protected:
    // The commands this test sends, counted from its fixture's start.
    KmdCommandLog kmdLog;

    void SetUp() override
    {
        setenv("KREL_DEVICE", "emulated", 1);
        KmdModelReset();
        fd = KmdOpen("/dev/krel0", O_RDWR | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(fd, 0);
    }
    void TearDown() override
    {
        if (window != nullptr) {
            Kmd::AddressWindow leave = {Kmd::WINDOW_OP_LEAVE, 0};
            EXPECT_EQ(KmdIoctl(fd, Kmd::CMD_ADDRESS_WINDOW, &leave), 0);
            if (leave.users == 0) {
                EXPECT_EQ(KmdMunmap(window, Kmd::WINDOW_SIZE), 0);
            }
        }
        KmdClose(fd);
        KmdModelReset();
    }
    void Join()
    {
        Kmd::AddressWindow join = {Kmd::WINDOW_OP_JOIN, 0};
        ASSERT_EQ(KmdIoctl(fd, Kmd::CMD_ADDRESS_WINDOW, &join), 0);
        if (join.word0 == 0) {
            window = KmdMmap(nullptr, Kmd::WINDOW_SIZE, PROT_NONE, MAP_SHARED, fd, Kmd::WINDOW_MMAP_OFFSET);
            ASSERT_NE(window, MAP_FAILED);
        } else {
            window = reinterpret_cast<void*>(join.word0);
        }
    }
    int fd = -1;
    void* window = nullptr;
};

TEST_F(KmdModelTest, DescriptorIsPollableCharacterDevice)
{
    struct stat st;
    ASSERT_EQ(KmdFstat(fd, &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    struct pollfd p = {fd, POLLIN, 0};
    EXPECT_EQ(KmdPoll(&p, 1, 0), 0);   // nothing to read yet
    ASSERT_TRUE(KmdModelPostRecord(fd, 1, 7));
    EXPECT_EQ(KmdPoll(&p, 1, 0), 1);
    Kmd::CompletionRecord rec[4];
    EXPECT_EQ(KmdRead(fd, rec, sizeof(rec)), 12);
    EXPECT_EQ(rec[0].kind, 1u);
    EXPECT_EQ(rec[0].token, 7u);
    EXPECT_EQ(KmdPoll(&p, 1, 0), 0);
}

// Records posted one after the other keep the descriptor readable until the
// last of them is read, however the reads split them, and not after.
TEST_F(KmdModelTest, DescriptorStaysReadableUntilTheLastRecordIsRead)
{
    Join();
    Kmd::MemAlloc a = {0, 0x3, {{1, 1}}, 0, 0, 0};
    ASSERT_EQ(KmdIoctl(fd, Kmd::CMD_MEM_ALLOC, &a), 0);
    struct pollfd p = {fd, POLLIN, 0};
    for (uint32_t token : {5u, 6u, 7u}) {
        ASSERT_TRUE(KmdModelSignal(a.u.gpuAddress, token, token));
    }
    EXPECT_EQ(KmdPoll(&p, 1, 0), 1);
    Kmd::CompletionRecord rec[4] = {};
    ASSERT_EQ(KmdRead(fd, rec, sizeof(Kmd::CompletionRecord)), 12) << "one record fits";
    EXPECT_EQ(rec[0].token, 5u);
    EXPECT_EQ(KmdPoll(&p, 1, 0), 1) << "two records are still to read";
    ASSERT_EQ(KmdRead(fd, rec, sizeof(rec)), 24);
    EXPECT_EQ(rec[0].kind, 1u);
    EXPECT_EQ(rec[0].token, 6u);
    EXPECT_EQ(rec[1].token, 7u);
    EXPECT_EQ(KmdPoll(&p, 1, 0), 0);
    // A record posted after the descriptor was drained makes it readable again.
    ASSERT_TRUE(KmdModelSignal(a.u.gpuAddress, 8, 8));
    EXPECT_EQ(KmdPoll(&p, 1, 0), 1);
    ASSERT_EQ(KmdRead(fd, rec, sizeof(rec)), 12);
    EXPECT_EQ(rec[0].token, 8u);
    EXPECT_EQ(KmdPoll(&p, 1, 0), 0);
    Kmd::MemFree f = {a.u.gpuAddress};
    EXPECT_EQ(KmdIoctl(fd, Kmd::CMD_MEM_FREE, &f), 0);
}

// Fills a buffer with a pattern no record holds; under memcheck the bytes
// count as unwritten again, as fresh stack memory would.
void Poison(uint8_t* buffer, size_t size)
{
    memset(buffer, 0xA5, size);
#ifdef VALGRIND_MAKE_MEM_UNDEFINED
    VALGRIND_MAKE_MEM_UNDEFINED(buffer, size);
#endif
}

// A read hands over whole records only, each one written in full: the
// third word is 0 and nothing past the last whole record is touched. Under
// memcheck every byte handed over must also count as written, or the
// driver's branches on a record's kind and token read uninitialised memory.
TEST_F(KmdModelTest, ReadRecordsAreWholeAndFullyWritten)
{
    ASSERT_TRUE(KmdModelPostRecord(fd, Kmd::COMPLETION_KIND_SIGNAL, 7));
    ASSERT_TRUE(KmdModelPostRecord(fd, Kmd::COMPLETION_KIND_DEVICE_ERROR, Kmd::COMPLETION_TOKEN_DEVICE));
    ASSERT_TRUE(KmdModelPostRecord(fd, 4, 0));
    uint8_t buffer[48];
    Poison(buffer, sizeof(buffer));
    // 30 bytes hold two whole records and half of a third.
    ASSERT_EQ(KmdRead(fd, buffer, 30), 24);
    const uint8_t expected[24] = {1, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0,
                                  5, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0};
#ifdef VALGRIND_CHECK_MEM_IS_DEFINED
    const uintptr_t firstUnwritten = VALGRIND_CHECK_MEM_IS_DEFINED(buffer, sizeof(expected));
    EXPECT_EQ(firstUnwritten, 0u) << "records read count as unwritten";
    // The bytes past the records are checked by value: that they count as
    // unwritten is this test's own poisoning.
    VALGRIND_MAKE_MEM_DEFINED(buffer + sizeof(expected), sizeof(buffer) - sizeof(expected));
#endif
    EXPECT_EQ(memcmp(buffer, expected, sizeof(expected)), 0);
    for (size_t i = sizeof(expected); i < sizeof(buffer); ++i) {
        EXPECT_EQ(buffer[i], 0xA5) << "byte " << i << " lies past the whole records";
    }
    Poison(buffer, sizeof(buffer));
    ASSERT_EQ(KmdRead(fd, buffer, sizeof(buffer)), 12) << "the third record is still there";
    const uint8_t last[12] = {4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
#ifdef VALGRIND_CHECK_MEM_IS_DEFINED
    const uintptr_t lastUnwritten = VALGRIND_CHECK_MEM_IS_DEFINED(buffer, sizeof(last));
    EXPECT_EQ(lastUnwritten, 0u) << "records read count as unwritten";
#endif
    EXPECT_EQ(memcmp(buffer, last, sizeof(last)), 0);
}

TEST_F(KmdModelTest, OnlyTheModelNodeOpens)
{
    char resolved[4096];
    EXPECT_EQ(KmdRealpath("/dev/krel1", resolved), nullptr);
    EXPECT_EQ(KmdOpen("/dev/krel1", O_RDWR), -1);
    EXPECT_STREQ(KmdRealpath("/dev/krel0", resolved), "/dev/krel0");
}

TEST_F(KmdModelTest, BadCommandsAndRecordsFailWithoutCrashing)
{
    uint8_t buffer[64] = {};
    struct Case {
        const char* what;
        unsigned long cmd;
        void* record;
        int err;
    } cases[] = {
        {"unknown number", Kmd::IocWord(Kmd::IOC_DIR_W, 'T', 0x7f, 4), buffer, ENOTTY},
        {"known number, wrong size", Kmd::IocWord(Kmd::IOC_DIR_WR, 'Q', 0x00, 48), buffer, ENOTTY},
        {"wrong type letter", Kmd::IocWord(Kmd::IOC_DIR_W, 'X', 0x01, 8), buffer, ENOTTY},
        {"null record", Kmd::CMD_MEM_FREE, nullptr, EFAULT},
        {"unmapped record", Kmd::CMD_MEM_ALLOC, reinterpret_cast<void*>(16), EFAULT},
        {"free of an unknown address", Kmd::CMD_MEM_FREE, buffer, EINVAL},
    };
    for (const Case& c : cases) {
        errno = 0;
        EXPECT_EQ(KmdIoctl(fd, c.cmd, c.record), -1) << c.what;
        EXPECT_EQ(errno, c.err) << c.what;
    }
    EXPECT_EQ(KmdIoctl(fd + 1000, Kmd::CMD_DRIVER_INFO, buffer), -1);
}

TEST_F(KmdModelTest, MalformedRecordsAreRefused)
{
    Join();
    Kmd::MemAlloc noPages = {2, 3, {{0, 0}}, 0, 0, 0};
    Kmd::MemAlloc physAboveVirt = {2, 3, {{4, 2}}, 0, 0, 0};
    Kmd::MemAlloc misaligned = {2, 3, {{1, 1}}, 0, 0x1234, 0};
    Kmd::SoftQueueCreate oddCount = {{4, 552, 500, 0}};
    Kmd::SoftQueueCreate badDirection = {{3, 12, 16, 0}};
    Kmd::SoftQueueCreate huge = {{4, 0x100000, 0x1000, 0}};
    Kmd::MemAlias tooMany = {{0x30, 0, 100000, 0}};
    Kmd::MemProfile noText = {0, 10};
    Kmd::MemProfile badText = {16, 10};
    Kmd::TimelineBuffer tooBig = {0x7fffffff, 0, reinterpret_cast<uint64_t>(&tooBig)};
    Kmd::SemAreaCreate wrongSize = {{0x1000, 0}};
    Kmd::QueueCreate wrongRing = {};
    wrongRing.in.ringSize = 0x10000;
    struct Case {
        const char* what;
        uint32_t cmd;
        void* record;
    } cases[] = {
        {"alloc of no pages", Kmd::CMD_MEM_ALLOC, &noPages},
        {"alloc with more physical than virtual pages", Kmd::CMD_MEM_ALLOC, &physAboveVirt},
        {"alloc at an unaligned address", Kmd::CMD_MEM_ALLOC, &misaligned},
        {"soft queue count not a power of two", Kmd::CMD_SOFTQ_CREATE, &oddCount},
        {"soft queue direction", Kmd::CMD_SOFTQ_CREATE, &badDirection},
        {"soft queue too large", Kmd::CMD_SOFTQ_CREATE, &huge},
        {"alias entry count", Kmd::CMD_MEM_ALIAS, &tooMany},
        {"profile without text", Kmd::CMD_MEM_PROFILE, &noText},
        {"profile text unreadable", Kmd::CMD_MEM_PROFILE, &badText},
        {"time-line buffer size", Kmd::CMD_TIMELINE_BUFFER, &tooBig},
        {"semaphore area size", Kmd::CMD_SEM_AREA_CREATE, &wrongSize},
        {"queue with another ring size", Kmd::CMD_QUEUE_CREATE, &wrongRing},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(KmdIoctl(fd, c.cmd, c.record), -1) << c.what;
    }
    EXPECT_EQ(KmdModelAllocationCount(), 0u);
}

TEST_F(KmdModelTest, AnswersStayInsideTheRecord)
{
    struct Guarded {
        uint8_t before[16];
        uint8_t record[40];
        uint8_t after[16];
    } g;
    memset(&g, 0xA5, sizeof(g));
    ASSERT_EQ(KmdIoctl(fd, Kmd::CMD_DRIVER_INFO, g.record), 0);
    for (uint8_t b : g.before) {
        EXPECT_EQ(b, 0xA5);
    }
    for (uint8_t b : g.after) {
        EXPECT_EQ(b, 0xA5);
    }
    Kmd::DriverInfoQuery info;
    memcpy(&info, g.record, sizeof(info));
    // Product 0x1000 at r1p0, status 0.
    EXPECT_EQ(info.word[0] >> 16, 0x1000u);
    EXPECT_EQ((info.word[0] >> 12) & 0xF, 1u);
    EXPECT_EQ((info.word[0] >> 4) & 0xFF, 0u);
    EXPECT_EQ(info.word[0] & 0xF, 0u);
}

TEST_F(KmdModelTest, InjectedFailuresAndCommandLog)
{
    Kmd::DriverInfoQuery info{};
    KmdModelFailCommand(Kmd::CMD_DRIVER_INFO, 2, EIO);
    errno = 0;
    EXPECT_EQ(KmdIoctl(fd, Kmd::CMD_DRIVER_INFO, &info), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(KmdIoctl(fd, Kmd::CMD_DRIVER_INFO, &info), -1);
    EXPECT_EQ(KmdIoctl(fd, Kmd::CMD_DRIVER_INFO, &info), 0);
    EXPECT_EQ(kmdLog.Count(Kmd::CMD_DRIVER_INFO), 3u);

    Kmd::ContextConfig cfg{};
    cfg.word0 = 0x300000000ULL;
    cfg.lastWord = 16;
    ASSERT_EQ(KmdIoctl(fd, Kmd::CMD_CONTEXT_CONFIG, &cfg), 0);
    Kmd::ContextConfig seen{};
    ASSERT_TRUE(kmdLog.LastRecord(Kmd::CMD_CONTEXT_CONFIG, &seen, sizeof(seen)));
    EXPECT_EQ(memcmp(&seen, &cfg, sizeof(cfg)), 0);
    uint32_t cmd = 0;
    uint32_t first = 0;
    ASSERT_TRUE(kmdLog.Recent(0, &cmd, &first));
    EXPECT_EQ(cmd, Kmd::CMD_CONTEXT_CONFIG);
}

// A scope counts what was sent while it was open, through its descriptor
// only when it has one, and nothing more once that descriptor closed, even
// when a later open is given the same number.
TEST_F(KmdModelTest, LogScopesCountTheirDescriptorFromTheirOpening)
{
    Kmd::DriverInfoQuery info{};
    ASSERT_EQ(KmdIoctl(fd, Kmd::CMD_DRIVER_INFO, &info), 0);
    int other = KmdOpen("/dev/krel0", O_RDWR | O_CLOEXEC);
    ASSERT_GE(other, 0);
    KmdCommandLog all;
    KmdCommandLog mine(fd);
    auto theirs = std::make_unique<KmdCommandLog>(other);
    ASSERT_EQ(KmdIoctl(fd, Kmd::CMD_DRIVER_INFO, &info), 0);
    ASSERT_EQ(KmdIoctl(other, Kmd::CMD_DRIVER_INFO, &info), 0);
    ASSERT_EQ(KmdIoctl(other, Kmd::CMD_DRIVER_INFO, &info), 0);
    EXPECT_EQ(kmdLog.Count(Kmd::CMD_DRIVER_INFO), 4u);
    EXPECT_EQ(all.Count(Kmd::CMD_DRIVER_INFO), 3u);
    EXPECT_EQ(mine.Count(Kmd::CMD_DRIVER_INFO), 1u);
    EXPECT_EQ(theirs->Count(Kmd::CMD_DRIVER_INFO), 2u);
    uint32_t cmd = 0;
    uint32_t first = 0;
    EXPECT_TRUE(mine.Recent(0, &cmd, &first));
    EXPECT_FALSE(mine.Recent(1, &cmd, &first));

    ASSERT_EQ(KmdClose(other), 0);
    int reused = KmdOpen("/dev/krel0", O_RDWR | O_CLOEXEC);
    ASSERT_GE(reused, 0);
    ASSERT_EQ(KmdIoctl(reused, Kmd::CMD_DRIVER_INFO, &info), 0);
    EXPECT_EQ(theirs->Count(Kmd::CMD_DRIVER_INFO), 2u) << "descriptor " << reused;
    EXPECT_EQ(all.Count(Kmd::CMD_DRIVER_INFO), 4u);
    theirs.reset();
    EXPECT_EQ(KmdModelLogScopeCount(0, Kmd::CMD_DRIVER_INFO), 0u) << "no such scope";
    KmdClose(reused);
}

TEST_F(KmdModelTest, AliasSharesPagesOfItsSources)
{
    Join();
    Kmd::MemAlloc a = {0, 3, {{2, 2}}, 0, 0, 0};
    Kmd::MemAlloc b = {0, 3, {{1, 1}}, 0, 0, 0};
    ASSERT_EQ(KmdIoctl(fd, Kmd::CMD_MEM_ALLOC, &a), 0);
    ASSERT_EQ(KmdIoctl(fd, Kmd::CMD_MEM_ALLOC, &b), 0);
    auto* pa = reinterpret_cast<uint8_t*>(a.u.gpuAddress);
    auto* pb = reinterpret_cast<uint8_t*>(b.u.gpuAddress);
    pa[4096] = 0x11;   // second page of a
    pb[0] = 0x22;
    Kmd::MemAliasEntry entries[2] = {{a.u.gpuAddress, 1, 1}, {b.u.gpuAddress, 0, 1}};
    Kmd::MemAlias alias = {{0x30, 0, 2, reinterpret_cast<uint64_t>(entries)}};
    ASSERT_EQ(KmdIoctl(fd, Kmd::CMD_MEM_ALIAS, &alias), 0);
    auto* view = reinterpret_cast<uint8_t*>(alias.words[0]);
    EXPECT_EQ(alias.words[1], 2u);
    EXPECT_EQ(view[0], 0x11);
    EXPECT_EQ(view[4096], 0x22);
    view[4097] = 0x33;
    EXPECT_EQ(pb[1], 0x33);

    Kmd::MemAliasEntry outside[1] = {{a.u.gpuAddress, 1, 2}};
    Kmd::MemAlias bad = {{0x30, 0, 1, reinterpret_cast<uint64_t>(outside)}};
    EXPECT_EQ(KmdIoctl(fd, Kmd::CMD_MEM_ALIAS, &bad), -1);

    for (uint64_t gpu : {alias.words[0], a.u.gpuAddress, b.u.gpuAddress}) {
        Kmd::MemFree f = {gpu};
        EXPECT_EQ(KmdIoctl(fd, Kmd::CMD_MEM_FREE, &f), 0);
    }
    EXPECT_EQ(KmdModelAllocationCount(), 0u);
}

// Tests read GPU memory as the device holds it, memory without CPU access
// included (the process cannot read it at its address); a range the
// device does not know reads nothing.
TEST_F(KmdModelTest, ReadGpuSeesWhatTheDeviceHolds)
{
    Join();
    Kmd::MemAlloc shared = {0, 3, {{1, 1}}, 0, 0, 0};
    Kmd::MemAlloc gpuOnly = {0, 0, {{1, 1}}, 0, 0, 0};
    ASSERT_EQ(KmdIoctl(fd, Kmd::CMD_MEM_ALLOC, &shared), 0);
    ASSERT_EQ(KmdIoctl(fd, Kmd::CMD_MEM_ALLOC, &gpuOnly), 0);
    auto* cpu = reinterpret_cast<uint8_t*>(shared.u.gpuAddress);
    cpu[4000] = 0x5A;
    uint8_t byte = 0;
    EXPECT_EQ(KmdModelReadGpu(shared.u.gpuAddress + 4000, &byte, 1), 1);
    EXPECT_EQ(byte, 0x5A);
    uint8_t page[4096];
    memset(page, 0xEE, sizeof(page));
    ASSERT_EQ(KmdModelReadGpu(gpuOnly.u.gpuAddress, page, sizeof(page)), 1);
    EXPECT_EQ(std::count(page, page + sizeof(page), 0), 4096);
    // Past the allocation's end, nowhere, or into nothing.
    EXPECT_EQ(KmdModelReadGpu(shared.u.gpuAddress + 4000, page, 200), 0);
    EXPECT_EQ(KmdModelReadGpu(0x10, page, 4), 0);
    EXPECT_EQ(KmdModelReadGpu(shared.u.gpuAddress, nullptr, 4), 0);
    for (uint64_t gpu : {shared.u.gpuAddress, gpuOnly.u.gpuAddress}) {
        Kmd::MemFree f = {gpu};
        EXPECT_EQ(KmdIoctl(fd, Kmd::CMD_MEM_FREE, &f), 0);
    }
}

TEST_F(KmdModelTest, SparseBindShowsBackingPagesAndUnbindRestores)
{
    Join();
    Kmd::MemAlloc sparse = {0, 3, {{0, 4}}, 0, 0, 0};
    Kmd::MemAlloc backing = {0, 3, {{1, 1}}, 0, 0, 0};
    ASSERT_EQ(KmdIoctl(fd, Kmd::CMD_MEM_ALLOC, &sparse), 0);
    ASSERT_EQ(KmdIoctl(fd, Kmd::CMD_MEM_ALLOC, &backing), 0);
    auto* s = reinterpret_cast<uint8_t*>(sparse.u.gpuAddress);
    reinterpret_cast<uint8_t*>(backing.u.gpuAddress)[0] = 0x5A;
    Kmd::MemSparseBind bind = {sparse.u.gpuAddress + 8192, backing.u.gpuAddress, 1};
    ASSERT_EQ(KmdIoctl(fd, Kmd::CMD_MEM_SPARSE_BIND, &bind), 0);
    EXPECT_EQ(s[8192], 0x5A);
    Kmd::MemSparseBind tooLong = {sparse.u.gpuAddress + 8192, backing.u.gpuAddress, 2};
    EXPECT_EQ(KmdIoctl(fd, Kmd::CMD_MEM_SPARSE_BIND, &tooLong), -1);
    Kmd::MemSparseUnbind unbind = {sparse.u.gpuAddress + 8192, 1};
    ASSERT_EQ(KmdIoctl(fd, Kmd::CMD_MEM_SPARSE_UNBIND, &unbind), 0);
    EXPECT_EQ(s[8192], 0);
    for (uint64_t gpu : {sparse.u.gpuAddress, backing.u.gpuAddress}) {
        Kmd::MemFree f = {gpu};
        EXPECT_EQ(KmdIoctl(fd, Kmd::CMD_MEM_FREE, &f), 0);
    }
}

TEST_F(KmdModelTest, ImportThenModeNineAllocationIsReleasedByOneFree)
{
    Join();
    int buffer = memfd_create("dma-buf", MFD_CLOEXEC);
    ASSERT_GE(buffer, 0);
    ASSERT_EQ(ftruncate(buffer, 3 * 4096 - 100), 0);
    Kmd::MemImportSize size = {};
    size.dmaBufFd = buffer;
    ASSERT_EQ(KmdIoctl(fd, Kmd::CMD_MEM_IMPORT_SIZE, &size), 0);
    EXPECT_EQ(size.pages, 3u);

    Kmd::MemImport import = {3, 0, 3, buffer, 0};
    ASSERT_EQ(KmdIoctl(fd, Kmd::CMD_MEM_IMPORT, &import), 0);
    uint64_t gpu = import.pages;
    Kmd::MemAlloc alloc = {Kmd::MEM_MODE_IMPORT, 3, {{3, 3}}, 0, gpu, 0};
    ASSERT_EQ(KmdIoctl(fd, Kmd::CMD_MEM_ALLOC, &alloc), 0);
    EXPECT_EQ(alloc.u.gpuAddress, gpu);
    Kmd::MemAlloc notAnImport = {Kmd::MEM_MODE_IMPORT, 3, {{1, 1}}, 0, gpu + 4096 * 16, 0};
    EXPECT_EQ(KmdIoctl(fd, Kmd::CMD_MEM_ALLOC, &notAnImport), -1);
    EXPECT_EQ(KmdModelAllocationCount(), 1u);
    Kmd::MemFree release = {gpu};
    ASSERT_EQ(KmdIoctl(fd, Kmd::CMD_MEM_FREE, &release), 0);
    EXPECT_EQ(KmdModelAllocationCount(), 0u);
    close(buffer);
}

// The last user leaves and is about to unmap the window when another context
// joins: the joiner must not be handed the window that goes away, but map
// one of its own.
TEST_F(KmdModelTest, JoinBetweenTheLastLeaveAndItsUnmapGetsAWindowOfItsOwn)
{
    Join();
    int other = KmdOpen("/dev/krel0", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(other, 0);
    Kmd::AddressWindow leave = {Kmd::WINDOW_OP_LEAVE, 0};
    ASSERT_EQ(KmdIoctl(fd, Kmd::CMD_ADDRESS_WINDOW, &leave), 0);
    ASSERT_EQ(leave.users, 0u);
    ASSERT_EQ(leave.word0, reinterpret_cast<uint64_t>(window));
    void* leaving = window;
    window = nullptr;

    Kmd::AddressWindow join = {Kmd::WINDOW_OP_JOIN, 0};
    ASSERT_EQ(KmdIoctl(other, Kmd::CMD_ADDRESS_WINDOW, &join), 0);
    EXPECT_EQ(join.word0, 0u) << "the leaving window is nobody's";
    EXPECT_EQ(join.users, 1u);
    void* mine = KmdMmap(nullptr, Kmd::WINDOW_SIZE, PROT_NONE, MAP_SHARED, other, Kmd::WINDOW_MMAP_OFFSET);
    ASSERT_NE(mine, MAP_FAILED);
    EXPECT_NE(mine, leaving);
    ASSERT_EQ(KmdMunmap(leaving, Kmd::WINDOW_SIZE), 0);   // the leaver's unmap comes late
    int64_t users = 0;
    EXPECT_EQ(KmdModelWindow(&users), mine);
    EXPECT_EQ(users, 1);

    Kmd::MemAlloc a = {0, 3, {{1, 1}}, 0, 0, 0};
    ASSERT_EQ(KmdIoctl(other, Kmd::CMD_MEM_ALLOC, &a), 0);
    EXPECT_EQ(a.u.gpuAddress - reinterpret_cast<uint64_t>(mine) < Kmd::WINDOW_SIZE, true);
    reinterpret_cast<volatile uint8_t*>(a.u.gpuAddress)[0] = 0x42;
    Kmd::MemFree f = {a.u.gpuAddress};
    EXPECT_EQ(KmdIoctl(other, Kmd::CMD_MEM_FREE, &f), 0);
    Kmd::AddressWindow last = {Kmd::WINDOW_OP_LEAVE, 0};
    ASSERT_EQ(KmdIoctl(other, Kmd::CMD_ADDRESS_WINDOW, &last), 0);
    ASSERT_EQ(last.users, 0u);
    EXPECT_EQ(KmdMunmap(mine, Kmd::WINDOW_SIZE), 0);
    EXPECT_EQ(KmdModelWindow(&users), nullptr);
    KmdClose(other);
}

// Memory whose attributes give the CPU no access cannot be written through
// its GPU address until the driver maps it; the "GPU" still writes it.  A
// driver mapping, read-only or not, never takes away the access the memory
// has of its own, neither while it lives nor once it is unmapped (a driver
// reading a job header through a passing read-only map of its page must
// not leave the page it still writes unmapped).  Access is probed with
// read(2) into the address and write(2) from it, which fail with EFAULT
// instead of faulting the process.
TEST_F(KmdModelTest, MemoryWithoutCpuAccessIsNotWritableAtItsGpuAddress)
{
    Join();
    int pipes[2];
    ASSERT_EQ(pipe(pipes), 0);
    auto writable = [&](uint64_t address) {
        char byte = 1;
        EXPECT_EQ(write(pipes[1], &byte, 1), 1);
        ssize_t got = read(pipes[0], reinterpret_cast<void*>(address), 1);
        if (got != 1) {
            char drain = 0;
            EXPECT_EQ(read(pipes[0], &drain, 1), 1);
        }
        return got == 1;
    };
    auto readable = [&](uint64_t address) {
        if (write(pipes[1], reinterpret_cast<const void*>(address), 1) != 1) {
            return false;
        }
        char drain = 0;
        EXPECT_EQ(read(pipes[0], &drain, 1), 1);
        return true;
    };
    struct Case {
        const char* name;
        uint64_t attr;
        bool cpuReadable;
        bool cpuWritable;
    };
    for (const Case& c : {Case{"GPU only", 0x0, false, false}, Case{"CPU read", 0x1, true, false},
                          Case{"CPU read-write", 0x3, true, true}}) {
        SCOPED_TRACE(c.name);
        Kmd::MemAlloc a = {0, c.attr, {{2, 2}}, 0, 0, 0};
        ASSERT_EQ(KmdIoctl(fd, Kmd::CMD_MEM_ALLOC, &a), 0);
        EXPECT_EQ(writable(a.u.gpuAddress), c.cpuWritable);
        EXPECT_EQ(readable(a.u.gpuAddress), c.cpuReadable);

        // A passing read-only map of the first page.
        void* glance = KmdMmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, static_cast<off_t>(a.u.gpuAddress));
        ASSERT_NE(glance, MAP_FAILED);
        EXPECT_TRUE(readable(a.u.gpuAddress));
        EXPECT_EQ(writable(a.u.gpuAddress), c.cpuWritable) << "a read-only map narrows nothing";
        EXPECT_EQ(KmdMunmap(glance, 4096), 0);
        for (uint64_t page : {a.u.gpuAddress, a.u.gpuAddress + 4096}) {
            EXPECT_EQ(writable(page), c.cpuWritable) << "after the read-only map went";
            EXPECT_EQ(readable(page), c.cpuReadable) << "after the read-only map went";
        }

        EXPECT_TRUE(KmdModelSignal(a.u.gpuAddress, 0x55, 0)) << "the GPU writes it all the same";
        void* mapped = KmdMmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, static_cast<off_t>(a.u.gpuAddress));
        ASSERT_NE(mapped, MAP_FAILED);
        EXPECT_EQ(static_cast<uint8_t*>(mapped)[0], 0x55);
        EXPECT_TRUE(writable(a.u.gpuAddress)) << "once mapped for the CPU";
        EXPECT_EQ(KmdMunmap(mapped, 4096), 0);
        EXPECT_EQ(writable(a.u.gpuAddress), c.cpuWritable) << "after the read-write map went";
        EXPECT_EQ(readable(a.u.gpuAddress), c.cpuReadable) << "after the read-write map went";
        Kmd::MemFree f = {a.u.gpuAddress};
        EXPECT_EQ(KmdIoctl(fd, Kmd::CMD_MEM_FREE, &f), 0);
    }
    close(pipes[0]);
    close(pipes[1]);
}

// A device's kernel areas (semaphore area, queue pages and rings) take mmap
// offsets from a bounded range.  Offsets of destroyed areas are handed out
// again, but not while the driver still has a view of one mapped; so a
// process can make and destroy devices for as long as it likes.
class KmdAreaOffsetTest : public KmdModelTest {
protected:
    struct Queue {
        uint32_t id = 0;
        uint64_t ring = 0;
    };
    bool CreateQueue(Queue* queue)
    {
        Kmd::QueueCreate req = {};
        req.in.ringSize = Kmd::CMD_RING_SIZE;
        if (KmdIoctl(fd, Kmd::CMD_QUEUE_CREATE, &req) != 0) {
            return false;
        }
        queue->id = req.out.queueId;
        queue->ring = req.out.ringOffset;
        return true;
    }
    bool DestroyQueue(const Queue& queue)
    {
        Kmd::QueueId id = {queue.id};
        return KmdIoctl(fd, Kmd::CMD_QUEUE_DESTROY, &id) == 0;
    }
};

TEST_F(KmdAreaOffsetTest, MappedViewKeepsItsOffsetUntilUnmapped)
{
    Queue first;
    ASSERT_TRUE(CreateQueue(&first));
    void* view = KmdMmap(nullptr, Kmd::CMD_RING_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, first.ring);
    ASSERT_NE(view, MAP_FAILED);
    ASSERT_TRUE(DestroyQueue(first));

    Queue second;
    ASSERT_TRUE(CreateQueue(&second));
    EXPECT_NE(second.ring, first.ring) << "the ring is still mapped";
    ASSERT_TRUE(DestroyQueue(second));

    ASSERT_EQ(KmdMunmap(view, Kmd::CMD_RING_SIZE), 0);
    Queue third;
    ASSERT_TRUE(CreateQueue(&third));
    // Everything given back: the lowest offsets are handed out again, in
    // the same order as the first time.
    EXPECT_EQ(third.ring, first.ring);
    ASSERT_TRUE(DestroyQueue(third));
}

// The pages of a destroyed queue's areas are handed out again zeroed, as a
// kernel's are, and the one file that holds the areas goes once no area and
// no view of one is left.
TEST_F(KmdAreaOffsetTest, ReusedAreaPagesStartZeroAndTheAreaFileGoesWithTheLastArea)
{
    auto areaFiles = [] {
        int found = 0;
        for (int i = 0; i < 1024; ++i) {
            char path[64];
            char target[256] = {};
            snprintf(path, sizeof(path), "/proc/self/fd/%d", i);
            ssize_t n = readlink(path, target, sizeof(target) - 1);
            found += n > 0 && strstr(target, "krel-kernel-areas") != nullptr ? 1 : 0;
        }
        return found;
    };
    ASSERT_EQ(areaFiles(), 0);
    Queue kept;
    Queue used;
    ASSERT_TRUE(CreateQueue(&kept));
    ASSERT_TRUE(CreateQueue(&used));
    EXPECT_EQ(areaFiles(), 1);
    void* view = KmdMmap(nullptr, Kmd::CMD_RING_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, used.ring);
    ASSERT_NE(view, MAP_FAILED);
    memset(view, 0xAB, Kmd::CMD_RING_SIZE);
    ASSERT_EQ(KmdMunmap(view, Kmd::CMD_RING_SIZE), 0);
    ASSERT_TRUE(DestroyQueue(used));

    Queue again;
    ASSERT_TRUE(CreateQueue(&again));
    ASSERT_EQ(again.ring, used.ring) << "the freed offsets are handed out again";
    view = KmdMmap(nullptr, Kmd::CMD_RING_SIZE, PROT_READ, MAP_SHARED, fd, again.ring);
    ASSERT_NE(view, MAP_FAILED);
    size_t dirty = 0;
    for (size_t i = 0; i < Kmd::CMD_RING_SIZE; ++i) {
        dirty += static_cast<const uint8_t*>(view)[i] != 0 ? 1 : 0;
    }
    EXPECT_EQ(dirty, 0u);

    ASSERT_TRUE(DestroyQueue(again));
    ASSERT_TRUE(DestroyQueue(kept));
    EXPECT_EQ(areaFiles(), 1) << "a driver view of an area is still mapped";
    ASSERT_EQ(KmdMunmap(view, Kmd::CMD_RING_SIZE), 0);
    EXPECT_EQ(areaFiles(), 0);
}

// As many devices as a long-running process makes, two at a time, one pair
// after another: each context on the node with its semaphore area, mapped
// by the driver and given back.  Far more offsets than the range holds, if
// none were reused.
TEST_F(KmdAreaOffsetTest, TenThousandDevicePairsWorthOfAreas)
{
    const uint32_t size = 2 * Kmd::SEM_AREA_SIZE;
    for (int i = 0; i < 10000; ++i) {
        int nodes[2] = {-1, -1};
        void* views[2] = {MAP_FAILED, MAP_FAILED};
        bool made = true;
        for (int d = 0; d < 2 && made; ++d) {
            nodes[d] = KmdOpen("/dev/krel0", O_RDWR | O_NONBLOCK | O_CLOEXEC);
            Kmd::SemAreaCreate sem = {};
            sem.in.size = size;
            made = nodes[d] >= 0 && KmdIoctl(nodes[d], Kmd::CMD_SEM_AREA_CREATE, &sem) == 0;
            if (made) {
                views[d] = KmdMmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, nodes[d], sem.mmapOffset);
                made = views[d] != MAP_FAILED;
            }
        }
        if (!made) {
            FAIL() << "device pair " << i << ": " << strerror(errno);
        }
        for (int d = 0; d < 2; ++d) {
            ASSERT_EQ(KmdMunmap(views[d], size), 0);
            Kmd::SemAreaDestroy destroy = {size};
            ASSERT_EQ(KmdIoctl(nodes[d], Kmd::CMD_SEM_AREA_DESTROY, &destroy), 0);
            ASSERT_EQ(KmdClose(nodes[d]), 0);
        }
    }
}

TEST(KmdSeam, WithoutEmulationCallsReachTheSystem)
{
    unsetenv("KREL_DEVICE");
    EXPECT_EQ(KmdSeamEmulated(), 0);
    char resolved[4096];
    EXPECT_EQ(KmdRealpath("/dev/krel0", resolved), nullptr);
    int fd = KmdOpen("/dev/null", O_RDWR);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(KmdRead(fd, resolved, 16), 0);
    EXPECT_EQ(KmdClose(fd), 0);
}

}  // namespace
