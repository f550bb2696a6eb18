// The emulated DRM device through the seam: GEM buffers, their PRIME export
// as a shareable descriptor, the nodes' names and magic requests, record
// checking and failure injection.
#include <errno.h>
#include <fcntl.h>
#include <libdrm/drm.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xf86drm.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/kmd/kmd_command_log.h"
#include "platform/kmd/kmd_drm.h"
#include "platform/kmd/kmd_model.h"
#include "platform/seam/kmd_seam.h"

namespace {

constexpr unsigned long GEM_CREATE = 0xc0106440UL;

struct GemCreate {
    uint64_t size;
    uint32_t flags;
    uint32_t handle;
};

class KmdDrmTest : public ::testing::Test {
protected:
    // The render-node requests this test sends, counted from its fixture's
    // start.
    KmdDrmLog drmLog;

    void SetUp() override
    {
        setenv("KREL_DEVICE", "emulated", 1);
        KmdModelReset();
        gems = KmdDrmLiveGemCount();
        fd = KmdOpen(KMD_DRM_RENDER_NODE, O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd, 0);
    }
    void TearDown() override
    {
        if (fd >= 0) {
            EXPECT_EQ(KmdClose(fd), 0);
        }
        EXPECT_EQ(KmdDrmLiveGemCount(), gems);
        KmdModelReset();
    }
    uint32_t Create(uint64_t size)
    {
        GemCreate req = {size, 5, 0};
        EXPECT_EQ(KmdIoctl(fd, GEM_CREATE, &req), 0);
        return req.handle;
    }
    int fd = -1;
    size_t gems = 0;
};

TEST_F(KmdDrmTest, ExportedBufferIsAMemfdOfTheSizeThatOutlivesTheHandle)
{
    const uint64_t size = 3 * 4096 + 100;
    uint32_t handle = Create(size);
    ASSERT_NE(handle, 0u);
    EXPECT_EQ(KmdDrmLiveGemCount(), gems + 1);

    struct drm_prime_handle prime = {handle, DRM_CLOEXEC | DRM_RDWR, 0};
    ASSERT_EQ(KmdIoctl(fd, DRM_IOCTL_PRIME_HANDLE_TO_FD, &prime), 0);
    ASSERT_GE(prime.fd, 0);
    EXPECT_NE(fcntl(prime.fd, F_GETFD) & FD_CLOEXEC, 0);

    struct drm_gem_close gclose = {handle, 0};
    ASSERT_EQ(KmdIoctl(fd, DRM_IOCTL_GEM_CLOSE, &gclose), 0);
    EXPECT_EQ(KmdDrmLiveGemCount(), gems);

    struct stat st;
    ASSERT_EQ(fstat(prime.fd, &st), 0);
    EXPECT_EQ(static_cast<uint64_t>(st.st_size), size);
    EXPECT_EQ(static_cast<uint64_t>(lseek(prime.fd, 0, SEEK_END)), size);
    // Two mappings of the descriptor share pages, as two users of a dma-buf do.
    auto* a = static_cast<unsigned char*>(mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, prime.fd, 0));
    auto* b = static_cast<unsigned char*>(mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, prime.fd, 0));
    ASSERT_NE(a, MAP_FAILED);
    ASSERT_NE(b, MAP_FAILED);
    a[17] = 0x5A;
    EXPECT_EQ(b[17], 0x5A);
    munmap(a, 4096);
    munmap(b, 4096);
    EXPECT_EQ(close(prime.fd), 0);
}

// A test tells its own handles from those of other tests, which may close
// theirs at any time, by serial: a new file hands out the handle numbers
// a closed one gave, never its serials.
TEST_F(KmdDrmTest, LiveGemSerialsNameEachHandleOnce)
{
    auto live = [] {
        std::vector<uint64_t> out(KmdDrmLiveGems(nullptr, 0) + 8);
        out.resize(KmdDrmLiveGems(out.data(), out.size()));
        return out;
    };
    const std::vector<uint64_t> before = live();
    const uint32_t first = Create(4096);
    std::vector<uint64_t> made = live();
    ASSERT_EQ(made.size(), before.size() + 1);
    EXPECT_TRUE(std::is_sorted(made.begin(), made.end()));
    std::vector<uint64_t> added;
    std::set_difference(made.begin(), made.end(), before.begin(), before.end(), std::back_inserter(added));
    ASSERT_EQ(added.size(), 1u);
    const uint64_t serial = added[0];

    // Another file's import of the buffer is a handle of its own.
    struct drm_prime_handle prime = {first, DRM_CLOEXEC | DRM_RDWR, 0};
    ASSERT_EQ(KmdIoctl(fd, DRM_IOCTL_PRIME_HANDLE_TO_FD, &prime), 0);
    int other = KmdOpen(KMD_DRM_RENDER_NODE, O_RDWR | O_CLOEXEC);
    ASSERT_GE(other, 0);
    struct drm_prime_handle imported = {0, 0, prime.fd};
    ASSERT_EQ(KmdIoctl(other, DRM_IOCTL_PRIME_FD_TO_HANDLE, &imported), 0);
    EXPECT_EQ(live().size(), before.size() + 2);
    EXPECT_EQ(KmdClose(other), 0);
    EXPECT_EQ(close(prime.fd), 0);

    ASSERT_EQ(KmdClose(fd), 0);
    fd = KmdOpen(KMD_DRM_RENDER_NODE, O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const uint32_t again = Create(4096);
    const std::vector<uint64_t> now = live();
    EXPECT_FALSE(std::binary_search(now.begin(), now.end(), serial));
    ASSERT_EQ(now.size(), before.size() + 1);
    EXPECT_EQ(again, first) << "a new file numbers its handles from the start";
    // Only the counted handles are written.
    uint64_t one[2] = {0, 0xABCD};
    EXPECT_EQ(KmdDrmLiveGems(one, 1), now.size());
    EXPECT_EQ(one[1], 0xABCDu);
}

TEST_F(KmdDrmTest, PrimeImportGivesOneHandlePerBufferAndAnswersThePrimeCap)
{
    struct drm_get_cap cap = {DRM_CAP_PRIME, 0};
    ASSERT_EQ(KmdIoctl(fd, DRM_IOCTL_GET_CAP, &cap), 0);
    EXPECT_EQ(cap.value, static_cast<uint64_t>(DRM_PRIME_CAP_IMPORT | DRM_PRIME_CAP_EXPORT));
    cap = {DRM_CAP_DUMB_BUFFER, 0};
    EXPECT_EQ(KmdIoctl(fd, DRM_IOCTL_GET_CAP, &cap), -1);
    EXPECT_EQ(errno, EINVAL);

    uint32_t handle = Create(8192);
    struct drm_prime_handle prime = {handle, DRM_CLOEXEC | DRM_RDWR, 0};
    ASSERT_EQ(KmdIoctl(fd, DRM_IOCTL_PRIME_HANDLE_TO_FD, &prime), 0);
    // Importing the export into the file that holds the buffer names the
    // same object.
    struct drm_prime_handle back = {0, 0, prime.fd};
    ASSERT_EQ(KmdIoctl(fd, DRM_IOCTL_PRIME_FD_TO_HANDLE, &back), 0);
    EXPECT_EQ(back.handle, handle);
    struct drm_gem_close gclose = {handle, 0};
    ASSERT_EQ(KmdIoctl(fd, DRM_IOCTL_GEM_CLOSE, &gclose), 0);

    // Another file gets a handle of its own over the same pages.
    int other = KmdOpen(KMD_DRM_RENDER_NODE, O_RDWR | O_CLOEXEC);
    ASSERT_GE(other, 0);
    struct drm_prime_handle imported = {0, 0, prime.fd};
    ASSERT_EQ(KmdIoctl(other, DRM_IOCTL_PRIME_FD_TO_HANDLE, &imported), 0);
    EXPECT_NE(imported.handle, 0u);
    EXPECT_EQ(KmdDrmLiveGemCount(), gems + 1);
    EXPECT_EQ(close(prime.fd), 0);
    EXPECT_EQ(KmdClose(other), 0);
    EXPECT_EQ(KmdDrmLiveGemCount(), gems);

    int pipes[2];
    ASSERT_EQ(pipe(pipes), 0);
    struct Case {
        const char* what;
        struct drm_prime_handle record;
    } cases[] = {
        {"not a buffer", {0, 0, pipes[0]}},
        {"closed descriptor", {0, 0, 1000}},
        {"negative descriptor", {0, 0, -1}},
        {"flags", {0, 1, pipes[0]}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(KmdIoctl(fd, DRM_IOCTL_PRIME_FD_TO_HANDLE, &c.record), -1);
    }
    close(pipes[0]);
    close(pipes[1]);
}

// A node's unique name: the path a client is told to open, without a NUL,
// written only into a buffer that holds it.
TEST_F(KmdDrmTest, EachNodesUniqueNameIsItsPath)
{
    int primary = KmdOpen(KMD_DRM_PRIMARY_NODE, O_RDWR | O_CLOEXEC);
    ASSERT_GE(primary, 0);
    for (const auto& node : {std::pair{fd, std::string(KMD_DRM_RENDER_NODE)},
                             std::pair{primary, std::string(KMD_DRM_PRIMARY_NODE)}}) {
        const std::string& path = node.second;
        SCOPED_TRACE(path);
        struct drm_unique unique = {};
        ASSERT_EQ(KmdIoctl(node.first, DRM_IOCTL_GET_UNIQUE, &unique), 0);
        EXPECT_EQ(unique.unique_len, path.size());
        std::string name(path.size() + 1, '#');
        unique.unique_len = path.size() - 1;  // too short: nothing is written
        unique.unique = name.data();
        ASSERT_EQ(KmdIoctl(node.first, DRM_IOCTL_GET_UNIQUE, &unique), 0);
        EXPECT_EQ(name, std::string(path.size() + 1, '#'));
        EXPECT_EQ(unique.unique_len, path.size());
        ASSERT_EQ(KmdIoctl(node.first, DRM_IOCTL_GET_UNIQUE, &unique), 0);
        EXPECT_EQ(name, path + "#") << "the name without a NUL, and nothing past it";
    }
    char resolved[64] = {};
    EXPECT_STREQ(KmdRealpath(KMD_DRM_PRIMARY_NODE, resolved), KMD_DRM_PRIMARY_NODE);
    EXPECT_EQ(KmdClose(primary), 0);
}

// The magic a Wayland client's file is authenticated with through its
// compositor's: on the primary node, where the first file opened is the
// master and only the master authenticates.  The render node refuses both
// requests, as Linux does, and says what it is through the seam, which
// libdrm cannot ask of an emulated file.
TEST_F(KmdDrmTest, OnlyThePrimaryNodeAnswersTheMagicRequests)
{
    struct drm_auth refused = {};
    EXPECT_EQ(KmdIoctl(fd, DRM_IOCTL_GET_MAGIC, &refused), -1);
    EXPECT_EQ(errno, EACCES);
    refused.magic = 1;
    EXPECT_EQ(KmdIoctl(fd, DRM_IOCTL_AUTH_MAGIC, &refused), -1);
    EXPECT_EQ(errno, EACCES);
    EXPECT_EQ(KmdDrmNodeType(fd), DRM_NODE_RENDER);

    int master = KmdOpen(KMD_DRM_PRIMARY_NODE, O_RDWR | O_CLOEXEC);
    int client = KmdOpen(KMD_DRM_PRIMARY_NODE, O_RDWR | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_GE(client, 0);
    EXPECT_EQ(KmdDrmNodeType(master), DRM_NODE_PRIMARY);
    EXPECT_EQ(KmdDrmNodeType(client), DRM_NODE_PRIMARY);
    EXPECT_EQ(KmdDrmNodeType(0), -1) << "standard input is no file of the device";
    EXPECT_EQ(errno, ENODEV);
    struct drm_auth mine = {};
    struct drm_auth again = {};
    struct drm_auth theirs = {};
    ASSERT_EQ(KmdIoctl(master, DRM_IOCTL_GET_MAGIC, &mine), 0);
    ASSERT_EQ(KmdIoctl(master, DRM_IOCTL_GET_MAGIC, &again), 0);
    ASSERT_EQ(KmdIoctl(client, DRM_IOCTL_GET_MAGIC, &theirs), 0);
    EXPECT_NE(mine.magic, 0u);
    EXPECT_EQ(again.magic, mine.magic) << "a file keeps its magic";
    EXPECT_NE(theirs.magic, mine.magic);

    const struct {
        const char* what;
        int by;
        drm_magic_t magic;
        int result;
    } cases[] = {
        {"the client authenticating the master", client, mine.magic, EACCES},
        {"the master authenticating the client", master, theirs.magic, 0},
        {"zero", master, 0, EINVAL},
        {"a magic no file holds", master, mine.magic + theirs.magic + 1000, EINVAL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        struct drm_auth auth = {c.magic};
        EXPECT_EQ(KmdIoctl(c.by, DRM_IOCTL_AUTH_MAGIC, &auth), c.result == 0 ? 0 : -1);
        if (c.result != 0) {
            EXPECT_EQ(errno, c.result);
        }
    }
    EXPECT_EQ(KmdClose(client), 0);
    struct drm_auth gone = {theirs.magic};
    EXPECT_EQ(KmdIoctl(master, DRM_IOCTL_AUTH_MAGIC, &gone), -1) << "the magic went with its file";
    EXPECT_EQ(drmLog.Count(DRM_IOCTL_AUTH_MAGIC), 6u);
    EXPECT_EQ(drmLog.Count(DRM_IOCTL_GET_MAGIC), 4u);

    // With the master gone, the next file opened is the master.
    EXPECT_EQ(KmdClose(master), 0);
    int next = KmdOpen(KMD_DRM_PRIMARY_NODE, O_RDWR | O_CLOEXEC);
    int other = KmdOpen(KMD_DRM_PRIMARY_NODE, O_RDWR | O_CLOEXEC);
    struct drm_auth magic = {};
    ASSERT_EQ(KmdIoctl(other, DRM_IOCTL_GET_MAGIC, &magic), 0);
    EXPECT_EQ(KmdIoctl(next, DRM_IOCTL_AUTH_MAGIC, &magic), 0);
    EXPECT_EQ(KmdClose(other), 0);
    EXPECT_EQ(KmdClose(next), 0);
}

TEST_F(KmdDrmTest, BadRecordsAreRefused)
{
    uint32_t handle = Create(4096);

    GemCreate zero = {0, 5, 0};
    EXPECT_EQ(KmdIoctl(fd, GEM_CREATE, &zero), -1);
    EXPECT_EQ(errno, EINVAL);
    GemCreate huge = {(1ULL << 32) + 1, 5, 0};
    EXPECT_EQ(KmdIoctl(fd, GEM_CREATE, &huge), -1);
    EXPECT_EQ(errno, EINVAL);

    struct drm_gem_close padded = {handle, 1};
    EXPECT_EQ(KmdIoctl(fd, DRM_IOCTL_GEM_CLOSE, &padded), -1);
    EXPECT_EQ(errno, EINVAL);
    struct drm_gem_close unknown = {handle + 100, 0};
    EXPECT_EQ(KmdIoctl(fd, DRM_IOCTL_GEM_CLOSE, &unknown), -1);
    EXPECT_EQ(errno, EINVAL);

    struct drm_prime_handle badFlags = {handle, 0x4, 0};
    EXPECT_EQ(KmdIoctl(fd, DRM_IOCTL_PRIME_HANDLE_TO_FD, &badFlags), -1);
    EXPECT_EQ(errno, EINVAL);
    struct drm_prime_handle noHandle = {handle + 100, DRM_CLOEXEC | DRM_RDWR, 0};
    EXPECT_EQ(KmdIoctl(fd, DRM_IOCTL_PRIME_HANDLE_TO_FD, &noHandle), -1);
    EXPECT_EQ(errno, ENOENT);

    EXPECT_EQ(KmdIoctl(fd, 0xc0106441UL, &zero), -1);
    EXPECT_EQ(errno, ENOTTY);
    EXPECT_EQ(KmdIoctl(fd, GEM_CREATE, nullptr), -1);
    EXPECT_EQ(errno, EFAULT);
    EXPECT_EQ(KmdIoctl(fd, GEM_CREATE, reinterpret_cast<void*>(0x10)), -1);
    EXPECT_EQ(errno, EFAULT);
    // A read-only record cannot take the answer: the buffer is not kept.
    static const GemCreate readOnly = {4096, 5, 0};
    size_t live = KmdDrmLiveGemCount();
    EXPECT_EQ(KmdIoctl(fd, GEM_CREATE, const_cast<GemCreate*>(&readOnly)), -1);
    EXPECT_EQ(errno, EFAULT);
    EXPECT_EQ(KmdDrmLiveGemCount(), live);

    // Handles are per file: another file of the node does not see this one.
    int other = KmdOpen(KMD_DRM_RENDER_NODE, O_RDWR | O_CLOEXEC);
    ASSERT_GE(other, 0);
    struct drm_gem_close foreign = {handle, 0};
    EXPECT_EQ(KmdIoctl(other, DRM_IOCTL_GEM_CLOSE, &foreign), -1);
    EXPECT_EQ(KmdClose(other), 0);

    // Closing the file releases what it still holds (checked in TearDown).
}

TEST_F(KmdDrmTest, InjectedFailureHitsOnlyItsRequest)
{
    KmdDrmFailCommand(DRM_IOCTL_PRIME_HANDLE_TO_FD, 1, ENOMEM);
    uint32_t handle = Create(8192);
    struct drm_prime_handle prime = {handle, DRM_CLOEXEC | DRM_RDWR, 0};
    EXPECT_EQ(KmdIoctl(fd, DRM_IOCTL_PRIME_HANDLE_TO_FD, &prime), -1);
    EXPECT_EQ(errno, ENOMEM);
    ASSERT_EQ(KmdIoctl(fd, DRM_IOCTL_PRIME_HANDLE_TO_FD, &prime), 0);
    EXPECT_EQ(drmLog.Count(DRM_IOCTL_PRIME_HANDLE_TO_FD), 2u);
    EXPECT_EQ(close(prime.fd), 0);
}

TEST(KmdDrmSeam, NodeNeedsReadWriteAndTheEmulatedDevice)
{
    setenv("KREL_DEVICE", "emulated", 1);
    EXPECT_EQ(KmdOpen(KMD_DRM_RENDER_NODE, O_RDONLY), -1);
    EXPECT_EQ(errno, EACCES);
    char path[64] = {};
    EXPECT_STREQ(KmdRealpath(KMD_DRM_RENDER_NODE, path), KMD_DRM_RENDER_NODE);
    size_t files = KmdDrmOpenFileCount();
    unsetenv("KREL_DEVICE");
    int fd = KmdOpen(KMD_DRM_RENDER_NODE, O_RDWR | O_CLOEXEC);
    // Without the emulated device the real node is asked (absent here).
    EXPECT_EQ(KmdDrmOpenFileCount(), files);
    if (fd >= 0) {
        KmdClose(fd);
    }
    setenv("KREL_DEVICE", "emulated", 1);
}

}  // namespace
