// The GLES event-descriptor requests of the kernel model, and what the
// model does when CPU-mapped memory is unmapped.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/kmd/kmd_gles_event.h"
#include "platform/kmd/kmd_model.h"
#include "platform/seam/kmd_seam.h"
#include "platform/uapi/kmd_abi.h"

namespace {

// The zero timeout makes poll return at once, so a test can assert that a descriptor is not yet
// signalled without blocking.
bool Readable(int fd)
{
    pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1;
}

// Gives each test an open device file that has joined the address window, plus one allocated word
// at `sem` that starts at zero and serves as the target of attaches, exports and signals.
class GlesEventModel : public ::testing::Test {
protected:
    void SetUp() override
    {
        setenv("KREL_DEVICE", "emulated", 1);
        KmdModelReset();
        fd = KmdOpen("/dev/krel0", O_RDWR | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        Kmd::AddressWindow join = {Kmd::WINDOW_OP_JOIN, 0};
        ASSERT_EQ(KmdIoctl(fd, Kmd::CMD_ADDRESS_WINDOW, &join), 0);
        // A zero word0 after the join means the window is still to be mapped, so the fixture does
        // it here. PROT_NONE only reserves the address range.
        if (join.word0 == 0) {
            window = KmdMmap(nullptr, Kmd::WINDOW_SIZE, PROT_NONE, MAP_SHARED, fd, Kmd::WINDOW_MMAP_OFFSET);
            ASSERT_NE(window, MAP_FAILED);
        }
        Kmd::MemAlloc words = {3, 3, {{1, 1}}, 0, 0, 0};
        ASSERT_EQ(KmdIoctl(fd, Kmd::CMD_MEM_ALLOC, &words), 0);
        // The request writes its answer into the same record, so the address is valid only after
        // the call has succeeded.
        sem = words.u.gpuAddress;
    }
    // The order matters: the word is freed while the file is still in the window, and the file is
    // closed last because both requests go through it. Only when the leave reports no remaining
    // users is the window unmapped, at the address returned in word0.
    void TearDown() override
    {
        Kmd::MemFree f = {sem};
        EXPECT_EQ(KmdIoctl(fd, Kmd::CMD_MEM_FREE, &f), 0);
        Kmd::AddressWindow leave = {Kmd::WINDOW_OP_LEAVE, 0};
        EXPECT_EQ(KmdIoctl(fd, Kmd::CMD_ADDRESS_WINDOW, &leave), 0);
        if (leave.users == 0) {
            EXPECT_EQ(KmdMunmap(reinterpret_cast<void*>(leave.word0), Kmd::WINDOW_SIZE), 0);
        }
        KmdClose(fd);
        KmdModelReset();
    }
    // The GPU address is used directly as a CPU pointer. The atomic load makes each call read
    // memory afresh, so a value written by a pump is seen.
    uint64_t Word() { return __atomic_load_n(reinterpret_cast<uint64_t*>(sem), __ATOMIC_ACQUIRE); }
    int fd = -1;
    void* window = nullptr;
    uint64_t sem = 0;
};

// Each record breaks one rule, and the table pairs it with the errno expected. Token 0 and token
// 4096 are both refused, address 16 belongs to no allocation, and an export must pass -1 as its
// descriptor.
TEST_F(GlesEventModel, BadRecordsAreRefused)
{
    int pipes[2];
    ASSERT_EQ(pipe2(pipes, O_CLOEXEC), 0);
    uint8_t keys[104] = {8};
    uint8_t wrongKey[104] = {1};
    uint64_t notTheFirstKey = 0x200000055ull;
    // The key goes in at byte 8, after the leading count, which is 1 here so that the count is not
    // what gets refused.
    memcpy(wrongKey + 8, &notTheFirstKey, sizeof(notTheFirstKey));
    Kmd::GlesEventFd attachNoToken = {sem, 1, 0, pipes[0]};
    Kmd::GlesEventFd attachBigToken = {sem, 1, 4096, pipes[0]};
    Kmd::GlesEventFd attachNoWord = {16, 1, 5, pipes[0]};
    Kmd::GlesEventFd attachClosedFd = {sem, 1, 5, 999};
    Kmd::GlesEventFd exportWithFd = {sem, 1, 5, pipes[0]};
    Kmd::GlesEventFd exportNoWord = {16, 1, 5, -1};
    Kmd::GlesEventFd detachUnknown = {sem, 1, 5, pipes[0]};
    struct Case {
        const char* what;
        uint32_t cmd;
        void* record;
        int err;
    } cases[] = {
        {"attach without token", Kmd::CMD_GLES_EVENT_ATTACH, &attachNoToken, EINVAL},
        {"attach with token 4096", Kmd::CMD_GLES_EVENT_ATTACH, &attachBigToken, EINVAL},
        {"attach to an unknown word", Kmd::CMD_GLES_EVENT_ATTACH, &attachNoWord, EINVAL},
        {"attach of a closed descriptor", Kmd::CMD_GLES_EVENT_ATTACH, &attachClosedFd, EBADF},
        {"export with a descriptor", Kmd::CMD_GLES_EVENT_EXPORT, &exportWithFd, EINVAL},
        {"export of an unknown word", Kmd::CMD_GLES_EVENT_EXPORT, &exportNoWord, EINVAL},
        {"detach of nothing attached", Kmd::CMD_GLES_EVENT_DETACH, &detachUnknown, EINVAL},
        {"eight keys", Kmd::CMD_GLES_EVENT_KEYS, keys, EINVAL},
        {"keys out of order", Kmd::CMD_GLES_EVENT_KEYS, wrongKey, EINVAL},
    };
    for (const Case& c : cases) {
        // Cleared so that an errno left by the previous case cannot satisfy this one.
        errno = 0;
        EXPECT_EQ(KmdIoctl(fd, c.cmd, c.record), -1) << c.what;
        EXPECT_EQ(errno, c.err) << c.what;
    }
    // A refused attach must leave nothing registered.
    EXPECT_EQ(KmdModelEventAttachments(), 0u);
    close(pipes[0]);
    close(pipes[1]);
}

TEST_F(GlesEventModel, AttachedFileSetsTheWordAndCompletesTheToken)
{
    int pipes[2];
    ASSERT_EQ(pipe2(pipes, O_CLOEXEC), 0);
    // Once the pipe is readable, a pump should store 0x77 in the word and complete token 12.
    Kmd::GlesEventFd attach = {sem, 0x77, 12, pipes[0]};
    ASSERT_EQ(KmdIoctl(fd, Kmd::CMD_GLES_EVENT_ATTACH, &attach), 0);
    EXPECT_EQ(KmdIoctl(fd, Kmd::CMD_GLES_EVENT_ATTACH, &attach), -1) << "one file per token";
    EXPECT_EQ(errno, EBUSY);
    close(pipes[0]);   // the kernel holds its own reference
    KmdModelPump();
    EXPECT_EQ(Word(), 0u);

    // The test's own read end is closed, so this write succeeds only because the attachment still
    // holds the pipe open for reading.
    ASSERT_EQ(write(pipes[1], "x", 1), 1);
    KmdModelPump();
    EXPECT_EQ(Word(), 0x77u);
    // There is room for two records, so a read that returns the size of one shows that the token
    // completed exactly once.
    Kmd::CompletionRecord record[2] = {};
    ASSERT_EQ(KmdRead(fd, record, sizeof(record)), static_cast<ssize_t>(sizeof(Kmd::CompletionRecord)));
    EXPECT_EQ(record[0].kind, Kmd::COMPLETION_KIND_SIGNAL);
    EXPECT_EQ(record[0].token, 12u);

    EXPECT_EQ(KmdModelEventAttachments(), 1u) << "a fired attachment stays until detached";
    // The record still carries the descriptor number closed above, so detaching does not depend on
    // that descriptor being open.
    ASSERT_EQ(KmdIoctl(fd, Kmd::CMD_GLES_EVENT_DETACH, &attach), 0);
    EXPECT_EQ(KmdModelEventAttachments(), 0u);
    close(pipes[1]);

    // A context that closes drops what it attached.
    int other = KmdOpen("/dev/krel0", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(other, 0);
    ASSERT_EQ(pipe2(pipes, O_CLOEXEC), 0);
    // Nothing is written to this pipe, so only closing `other` can remove the attachment.
    Kmd::GlesEventFd pending = {sem, 1, 3, pipes[0]};
    ASSERT_EQ(KmdIoctl(other, Kmd::CMD_GLES_EVENT_ATTACH, &pending), 0);
    EXPECT_EQ(KmdModelEventAttachments(), 1u);
    KmdClose(other);
    EXPECT_EQ(KmdModelEventAttachments(), 0u);
    close(pipes[0]);
    close(pipes[1]);
}

TEST_F(GlesEventModel, ExportedFileSignalsWhenTheWordArrives)
{
    Kmd::GlesEventFd request = {sem, 0x40, 9, -1};
    ASSERT_EQ(KmdIoctl(fd, Kmd::CMD_GLES_EVENT_EXPORT, &request), 0);
    int32_t exported;
    // The new descriptor comes back in the first four bytes of the record, over the word's
    // address, so the record cannot be reused as a request.
    memcpy(&exported, &request, sizeof(exported));
    ASSERT_GE(exported, 0);
    EXPECT_FALSE(Readable(exported));
    // One below the awaited 0x40 must not signal; the exact value must.
    ASSERT_EQ(KmdModelSignal(sem, 0x3f, 0), 1);
    EXPECT_FALSE(Readable(exported));
    ASSERT_EQ(KmdModelSignal(sem, 0x40, 0), 1);
    EXPECT_TRUE(Readable(exported));
    close(exported);
}

TEST_F(GlesEventModel, UnmappingMemoryMappedAtAllocationReleasesIt)
{
    size_t before = KmdModelAllocationCount();
    Kmd::MemAlloc mapped = {Kmd::MEM_MODE_ALLOC_AND_MAP, 3, {{2, 2}}, 0, 0, 0};
    ASSERT_EQ(KmdIoctl(fd, Kmd::CMD_MEM_ALLOC, &mapped), 0);
    void* cpu = KmdMmap(nullptr, 2 * 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd,
                        static_cast<off_t>(mapped.u.gpuAddress));
    ASSERT_EQ(reinterpret_cast<uint64_t>(cpu), mapped.u.gpuAddress);
    EXPECT_EQ(KmdModelAllocationCount(), before + 1);
    ASSERT_EQ(KmdMunmap(cpu, 4096), 0);
    EXPECT_EQ(KmdModelAllocationCount(), before + 1) << "a partial unmap keeps the memory";
    // The first page was unmapped above, so both pages are mapped again to let a single unmap
    // cover the whole allocation.
    cpu = KmdMmap(nullptr, 2 * 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, static_cast<off_t>(mapped.u.gpuAddress));
    ASSERT_NE(cpu, MAP_FAILED);
    ASSERT_EQ(KmdMunmap(cpu, 2 * 4096), 0);
    EXPECT_EQ(KmdModelAllocationCount(), before);
    Kmd::MemFree again = {mapped.u.gpuAddress};
    EXPECT_EQ(KmdIoctl(fd, Kmd::CMD_MEM_FREE, &again), -1) << "nothing is left to free";

    // Memory of other modes stays until it is freed.
    Kmd::MemAlloc gpuOnly = {3, 3, {{1, 1}}, 0, 0, 0};
    ASSERT_EQ(KmdIoctl(fd, Kmd::CMD_MEM_ALLOC, &gpuOnly), 0);
    cpu = KmdMmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, static_cast<off_t>(gpuOnly.u.gpuAddress));
    ASSERT_NE(cpu, MAP_FAILED);
    ASSERT_EQ(KmdMunmap(cpu, 4096), 0);
    // Even a full unmap leaves this allocation counted, so the explicit free below is needed and
    // must succeed.
    EXPECT_EQ(KmdModelAllocationCount(), before + 1);
    Kmd::MemFree f = {gpuOnly.u.gpuAddress};
    EXPECT_EQ(KmdIoctl(fd, Kmd::CMD_MEM_FREE, &f), 0);
}

}  // namespace
