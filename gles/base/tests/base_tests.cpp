/*
 * Exercises the base_ layer, the user side of the GPU device interface, mostly against an emulated
 * kernel. Tests call a base_ function and then compare its result with the requests recorded in
 * kmdLog and with the state of the kernel model, such as live allocations or the users of the
 * address window. Failures are injected with the KmdModelFail calls, which count down as matching
 * requests arrive, so they must be set right before the call they are meant for. BaseContext tests
 * run the set-up stages themselves, while KernelMemory tests start with a module that is already
 * initialised.
 */
#include <gtest/gtest.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "gles/base/base_kmd.h"
#include "gles/base/cctx_context.h"
#include "gles/base/tests/kmd_fixture.h"
#include "platform/seam/kmd_seam.h"

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

TEST(BaseChecks, InterfaceVersionAndGpuCheck)
{
    // The version is both input and answer. Requests newer than 10.6 come back as 10.6, and an
    // older minor such as 10.2 is kept.
    struct {
        base_version in, out;
    } versions[] = {{{10, 9}, {10, 6}}, {{11, 0}, {10, 6}}, {{10, 6}, {10, 6}}, {{10, 2}, {10, 2}}};
    for (auto& v : versions) {
        base_version version = v.in;
        EXPECT_EQ(0, base_interface_version_query(nullptr, &version));
        EXPECT_EQ(v.out.major, version.major);
        EXPECT_EQ(v.out.minor, version.minor);
    }
    struct {
        uint32_t product;
        uint16_t major, minor, status;
        // Acceptance needs a matching product, revision r1p0 and a status of at most 15. 0x1ff0
        // passes like 0x1000, so the middle digits of the product do not count, while 0x1002 and
        // 0x2000 are refused.
        int accepted;
    } gpus[] = {{0x1000, 1, 0, 0, 1}, {0x1ff0, 1, 0, 15, 1}, {0x1000, 1, 0, 16, 0},
                {0x1000, 1, 1, 0, 0}, {0x1000, 2, 0, 0, 0},  {0x2001, 1, 0, 0, 0},
                {0x1001, 1, 0, 0, 1}, {0x1001, 1, 0, 15, 1}, {0x1001, 1, 1, 0, 0},
                {0x1002, 1, 0, 0, 0}, {0x2000, 1, 0, 0, 0}};
    for (auto& g : gpus) {
        base_gpu_props props = {};
        props.product_id = g.product;
        props.major_revision = g.major;
        props.minor_revision = g.minor;
        props.status = g.status;
        EXPECT_EQ(g.accepted, base_gpu_check(&props, 0, 0)) << std::hex << g.product << " r" << g.major << "p"
                                                             << g.minor << " status " << g.status;
    }
    base_gpu_props refused = {};
    refused.product_id = 0x2001;
    refused.major_revision = 1;
    CaptureStderr();
    // The second argument turns the message on, and the third is the device number that appears in
    // it as /dev/krel3.
    EXPECT_EQ(0, base_gpu_check(&refused, 1, 3));
    EXPECT_EQ("ERROR: The DDK (built for 0x10000000 r1p0 status range [0..15]) is not compatible with this GPU "
              "device, /dev/krel3 detected as 0x2001 r1p0 status 0.\n",
              GetCapturedStderr());
}

// Cache maintenance touches only the lines a range covers: ranges ending at
// the last byte before an unmapped page, starting mid-line or empty, run
// without a fault and leave every byte as it was.
TEST(BaseChecks, CacheMaintenanceStaysInsideTheRange)
{
    const long page = sysconf(_SC_PAGESIZE);
    auto* base = static_cast<uint8_t*>(mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(base, MAP_FAILED);
    // Unmapping the second page makes an access one byte past the first page fault instead of
    // passing unnoticed.
    ASSERT_EQ(munmap(base + page, page), 0);
    for (long i = 0; i < page; ++i) {
        base[i] = static_cast<uint8_t>(i * 3 + 1);
    }
    // The pair {63, 2} crosses the 64-byte boundary with one byte on each side, and {page - 65,
    // 65} does so at the end of the page.
    const struct {
        long offset;
        long length;
    } ranges[] = {{0, page}, {page - 1, 1}, {page - 65, 65}, {13, page - 13}, {100, 0}, {63, 2}};
    for (const auto& r : ranges) {
        SCOPED_TRACE(testing::Message() << r.offset << " + " << r.length);
        // The clean comes first, so the pattern is written back before the same lines are
        // invalidated.
        base_cache_clean(base + r.offset, static_cast<uint64_t>(r.length));
        base_cache_invalidate(base + r.offset, static_cast<uint64_t>(r.length));
    }
    for (long i = 0; i < page; ++i) {
        ASSERT_EQ(base[i], static_cast<uint8_t>(i * 3 + 1)) << i;
    }
    munmap(base, page);
}

// The name depends on the first and last hex digit of the product: 0x1ff1 is named like 0x1001.
// The two spellings of unknown are distinct results, because the string comparison is
// case-sensitive.
TEST(BaseChecks, GpuNamesByMaskedProductId)
{
    struct {
        uint32_t product;
        const char* name;
    } names[] = {{0x1000, "Orvanta 520"}, {0x1001, "Orvanta 520"}, {0x1002, "Orvanta 520"},
                 {0x2000, "Orvanta 520"}, {0x2001, "KREL-Q510"},   {0x2002, "KREL-Q550"},
                 {0x0000, "Dova-T60"},    {0x0001, "Unknown"},     {0x0002, "Unknown"},
                 {0x1ff1, "Orvanta 520"}, {0x3000, "UNKNOWN"},     {0x1003, "UNKNOWN"}};
    // A zeroed context with nothing but the product id is enough for the name lookup; no device is
    // opened.
    auto* context = static_cast<cctx_context*>(calloc(1, sizeof(cctx_context)));
    ASSERT_NE(nullptr, context);
    for (const auto& n : names) {
        context->base.props.product_id = n.product;
        EXPECT_STREQ(n.name, base_gpu_name(context)) << std::hex << n.product;
    }
    free(context);
}

TEST(BaseChecks, DevicePathLongerThanFifteenCharactersFailsBeforeOpen)
{
    base_version version = {10, 6};
    base_device device = {-1};
    // "/dev/krel1234567" has 16 characters, one more than fits. The result 2 differs from the 1 of
    // a version mismatch, and the descriptor is left at -1.
    EXPECT_EQ(2, base_device_open(1234567, &version, &device));
    EXPECT_EQ(-1, device.fd);
}

using BaseContext = zentgl_test::EmulatedContext;

// The kernel keeps no disjoint-event counter: its read succeeds with 0,
// over whatever the caller's word held, as often as it is asked.
TEST_F(BaseContext, TheDisjointCounterReadsZero)
{
    ASSERT_EQ(1, base_module_init(context));
    for (int i = 0; i < 2; ++i) {
        // The non-zero start value shows that the call writes the word and does not merely return
        // success.
        uint32_t counter = 0xA5A5A5A5u;
        EXPECT_EQ(0, base_read_disjoint_count(context, &counter));
        EXPECT_EQ(0u, counter);
    }
    base_module_term(context);
}

TEST_F(BaseContext, SetUpSendsTheRecordsAndTearDownReleasesTheWindow)
{
    // The flags must be in place before the set-up, because they are sent to the kernel in the
    // context configuration.
    context->application_flags = 1u << 25;
    ASSERT_EQ(1, base_module_init(context));
    EXPECT_GE(base_device_fd(context), 0);
    EXPECT_EQ(1u, kmdLog.Count(Kmd::CMD_DRIVER_INFO));
    EXPECT_EQ(0x1000u, base_gpu_props_of(context)->product_id);
    EXPECT_STREQ("Orvanta 520", base_gpu_name(context));
    EXPECT_EQ(0x2u, base_gpu_prop_compiler_word(context));
    EXPECT_EQ(0x400u, base_gpu_prop_compute_word(context));
    EXPECT_EQ(0x1000u, base_gpu_product_id(context));

    uint8_t config[48];
    ASSERT_TRUE(kmdLog.LastRecord(Kmd::CMD_CONTEXT_CONFIG, config, sizeof(config)));
    // The whole 48-byte record is compared, so a stray value outside byte 40 also fails.
    uint8_t expected[48] = {};
    expected[40] = 1;  // application flag bit 25
    EXPECT_EQ(0, memcmp(expected, config, sizeof(config)));
    uint64_t window_op[2];
    ASSERT_TRUE(kmdLog.LastRecord(Kmd::CMD_ADDRESS_WINDOW, window_op, sizeof(window_op)));
    int64_t users = 0;
    EXPECT_NE(nullptr, KmdModelWindow(&users));
    EXPECT_EQ(1, users);

    // This context is the only user of the window, so tearing it down has to remove the mapping as
    // well as the kernel context.
    base_module_term(context);
    EXPECT_EQ(1u, kmdLog.Count(Kmd::CMD_CONTEXT_TEARDOWN));
    EXPECT_EQ(nullptr, KmdModelWindow(&users)) << "the last user unmapped the window";
    EXPECT_EQ(0, users);
}

TEST_F(BaseContext, StageFailuresRetryAndReport)
{
    // One failure: the silent pass fails, the reporting pass succeeds.
    KmdModelFailCommand(Kmd::CMD_DRIVER_INFO, 1, EIO);
    CaptureStderr();
    // base_context_init makes up to two passes, and only the second one reports. The single
    // injected failure is used up by the first, so nothing may reach stderr.
    ASSERT_EQ(1, base_context_init(context, 1));
    EXPECT_EQ("", GetCapturedStderr());
    base_context_term(context);

    // Two failures use up both passes, and the second names the stage at which it stopped.
    KmdModelFailCommand(Kmd::CMD_DRIVER_INFO, 2, EIO);
    CaptureStderr();
    EXPECT_EQ(0, base_context_init(context, 1));
    EXPECT_EQ("Failed creating base context during allocation of GPU properties.\n", GetCapturedStderr());

    // A refused kernel context configuration undoes the base context and
    // leaves the address window it joined.
    KmdModelFailCommand(Kmd::CMD_CONTEXT_CONFIG, 1, EINVAL);
    // Here the base context itself succeeds and the later configuration stage fails, so this
    // covers the undo path of base_module_init.
    EXPECT_EQ(0, base_module_init(context));
    int64_t users = 0;
    EXPECT_EQ(nullptr, KmdModelWindow(&users));
    EXPECT_EQ(0, users);
}

TEST_F(BaseContext, WithoutTheDeviceTheSetUpFailsWithBothMessages)
{
    // The device can only be opened while this variable is set, so the set-up stops at its first
    // stage.
    unsetenv("KREL_DEVICE");
    CaptureStderr();
    EXPECT_EQ(0, base_module_init(context));
    EXPECT_EQ("Failed creating base context during opening of kernel driver.\nKernel module may not have been loaded\n",
              GetCapturedStderr());
}

// Gives each test an initialised module on the emulated kernel. The order is nested: the emulation
// is set up before the module and taken down after it, because the module's teardown still sends
// requests.
class KernelMemory : public zentgl_test::EmulatedContext {
protected:
    void SetUp() override
    {
        EmulatedContext::SetUp();
        ASSERT_EQ(1, base_module_init(context));
    }
    void TearDown() override
    {
        base_module_term(context);
        EmulatedContext::TearDown();
    }
};

// Follows memory from allocation to release for a CPU-mapped and a GPU-only request. A handle
// carries attributes in its low 12 bits; for CPU-mapped memory the bits above them are the
// address.
TEST_F(KernelMemory, AllocationKindsAndHandleBits)
{
    base_mem_request request = {2, 2, 0, 0, 0x3};
    uint64_t handle = base_mem_alloc(context, &request);
    ASSERT_NE(0u, handle);
    EXPECT_EQ(0x83eu, handle & 0xfff) << "kind 2, CPU-mapped, read and write";
    uint64_t record[6];
    ASSERT_TRUE(kmdLog.LastRecord(Kmd::CMD_MEM_ALLOC, record, sizeof(record)));
    EXPECT_EQ(2u, record[0]);
    EXPECT_EQ(0x3u, record[1]) << "attributes without the kind bit";
    auto* bytes = reinterpret_cast<uint8_t*>(handle & ~0xfffull);
    bytes[0] = 0x5a;
    // Writing the last byte of the second page shows that both requested pages are mapped.
    bytes[2 * 4096 - 1] = 0xa5;
    EXPECT_EQ(0x5a, bytes[0]);

    size_t frees = kmdLog.Count(Kmd::CMD_MEM_FREE);
    // Counted while the allocation exists. Later checks use the same number: live means that one
    // allocation is present again, live - 1 that it is gone.
    size_t live = KmdModelAllocationCount();
    base_mem_free(context, handle, 2);
    EXPECT_EQ(frees, kmdLog.Count(Kmd::CMD_MEM_FREE)) << "CPU-mapped memory is unmapped, not freed by request";
    EXPECT_EQ(live - 1, KmdModelAllocationCount()) << "unmapping CPU-mapped memory releases it in the kernel";

    // A second mapping of the same memory keeps it alive until both are gone.
    handle = base_mem_alloc(context, &request);
    ASSERT_NE(0u, handle);
    void* second = base_mem_map(context, handle, 0, 1);
    ASSERT_NE(nullptr, second);
    base_mem_unmap(context, handle, second, 1);
    EXPECT_EQ(live, KmdModelAllocationCount());
    // The volatile store cannot be optimised away, and it faults if unmapping the second view also
    // removed the first.
    reinterpret_cast<volatile uint8_t*>(handle & ~0xfffull)[0] = 7;  // still mapped read-write
    base_mem_free(context, handle, 2);
    EXPECT_EQ(live - 1, KmdModelAllocationCount());

    base_mem_request gpu_only = {1, 1, 0, 0, 0x100000 | 0x4 | 0x8};
    handle = base_mem_alloc(context, &gpu_only);
    ASSERT_NE(0u, handle);
    EXPECT_EQ(0x806u, handle & 0xfff);
    ASSERT_TRUE(kmdLog.LastRecord(Kmd::CMD_MEM_ALLOC, record, sizeof(record)));
    EXPECT_EQ(3u, record[0]);
    // The caller's 0x4 and 0x8 reach the kernel as 0x30, and the flag query below turns them back
    // into the caller's form.
    EXPECT_EQ(0x30u, record[1]);
    uint32_t flags = 0;
    ASSERT_EQ(0, base_mem_query_flags(context, handle, &flags));
    EXPECT_EQ(0x100000u | 0x4 | 0x8, flags);
    uint64_t committed = 0;
    ASSERT_EQ(0, base_mem_query(context, handle, &committed));
    EXPECT_EQ(1u, committed);

    // Each injected failure serves one commit: ENOMEM gives -2 and EINVAL gives -4. The third call
    // has no failure left and succeeds, so a failed commit leaves the handle usable.
    KmdModelFailCommand(Kmd::CMD_MEM_COMMIT, 1, ENOMEM);
    EXPECT_EQ(-2, base_mem_commit(context, handle, 1));
    KmdModelFailCommand(Kmd::CMD_MEM_COMMIT, 1, EINVAL);
    EXPECT_EQ(-4, base_mem_commit(context, handle, 1));
    EXPECT_EQ(0, base_mem_commit(context, handle, 1));
    base_mem_free(context, handle, 1);
    // After the free the kernel no longer knows the handle, and the query fails with 3.
    EXPECT_EQ(3, base_mem_query_flags(context, handle, &flags));

    // Flag 0x10000 is refused by the plain allocation call, which returns the null handle.
    base_mem_request import_path = {1, 1, 0, 0, 0x10000 | 0x3};
    EXPECT_EQ(0u, base_mem_alloc(context, &import_path));
}

// Looks at one page through a second, read-only mapping and checks the synchronisation request
// sent for it.
TEST_F(KernelMemory, ReadOnlyMapCleansAndSynchronisesThePages)
{
    const uint32_t sync_request = Kmd::CMD_MEM_SYNC;
    base_mem_request request = {2, 2, 0, 0, 0x100000 | 0x3};
    uint64_t handle = base_mem_alloc(context, &request);
    ASSERT_NE(0u, handle);
    auto* writable = static_cast<uint8_t*>(base_mem_map(context, handle, 0, 2));
    ASSERT_NE(nullptr, writable);
    // The byte lies in the second page, so it is seen at offset 5 only if the view below really
    // starts at page 1.
    writable[4096 + 5] = 0x6b;

    for (int invalidate : {0, 1}) {
        size_t syncs = kmdLog.Count(sync_request);
        auto* view = static_cast<const uint8_t*>(base_mem_map_readonly_sync(context, handle, 1, 1, invalidate));
        ASSERT_NE(nullptr, view);
        EXPECT_EQ(0x6b, view[5]);
        EXPECT_EQ(syncs + 1, kmdLog.Count(sync_request));
        uint64_t record[3];
        ASSERT_TRUE(kmdLog.LastRecord(sync_request, record, sizeof(record)));
        // The request names the new view, not the writable mapping, and covers exactly one page.
        // Its third word is 2 for both values of invalidate.
        EXPECT_EQ(reinterpret_cast<uint64_t>(view), record[0]);
        EXPECT_EQ(4096u, record[1]);
        EXPECT_EQ(2u, record[2]);
        base_mem_unmap(context, handle, const_cast<uint8_t*>(view), 1);
    }
    writable[4096 + 6] = 0x6c;  // the read-only view took no access away from the writable one

    // The count is taken before three calls that must fail: no pages, a handle without bit 0x4,
    // and a refused mmap.
    size_t syncs = kmdLog.Count(sync_request);
    EXPECT_EQ(nullptr, base_mem_map_readonly_sync(context, handle, 0, 0, 0));
    EXPECT_EQ(nullptr, base_mem_map_readonly_sync(context, handle & ~0x4ull, 0, 1, 0));
    KmdModelFailMmap(1);
    EXPECT_EQ(nullptr, base_mem_map_readonly_sync(context, handle, 0, 1, 0));
    EXPECT_EQ(syncs, kmdLog.Count(sync_request)) << "nothing mapped, nothing synchronised";

    // The extra mapping goes before the free, so that no view of the memory is left behind.
    base_mem_unmap(context, handle, writable, 2);
    base_mem_free(context, handle, 2);
}

// Checks the layout of the event key record byte by byte, for a list that is too long and for an
// empty one.
TEST_F(KernelMemory, EventKeyListPacksSevenPairsIntoItsRecord)
{
    const uint32_t keys_request = Kmd::CMD_GLES_EVENT_KEYS;
    const uint32_t values[8] = {11, 12, 13, 14, 15, 16, 17, 18};
    ASSERT_EQ(0, base_event_keys(context, values, 8)) << "eight values send the seven keys there are";
    uint8_t record[104];
    ASSERT_TRUE(kmdLog.LastRecord(keys_request, record, sizeof(record)));
    // The first byte is the pair count. Seven pairs of 12 bytes follow from offset 4 and end at
    // 88, and the rest of the 104 bytes stays zero.
    uint8_t expected[104] = {7};
    const uint64_t keys[7] = {0x20000005aull, 0x200000055ull, 0x200000050ull, 0x20000004bull,
                              0x200000046ull, 0x200000041ull, 0x20000003cull};
    for (int i = 0; i < 7; ++i) {
        // Each pair is a 4-byte value followed directly by its 8-byte key. Keys therefore fall on
        // unaligned offsets such as 20, which is why memcpy is used.
        memcpy(expected + 4 + 12 * i, &values[i], 4);
        memcpy(expected + 8 + 12 * i, &keys[i], 8);
    }
    EXPECT_EQ(0, memcmp(expected, record, sizeof(record)));

    // With no values the count is 0 and no key may be written either.
    ASSERT_EQ(0, base_event_keys(context, values, 0));
    ASSERT_TRUE(kmdLog.LastRecord(keys_request, record, sizeof(record)));
    const uint8_t zeros[104] = {};
    EXPECT_EQ(0, memcmp(zeros, record, sizeof(record)));
}

TEST_F(KernelMemory, AliasInputErrors)
{
    uint64_t word = 0;
    base_mem_alias_request empty = {0x3, 0, nullptr};
    CaptureStderr();
    EXPECT_EQ(0u, base_mem_alias(context, &empty, &word));
    std::string out = GetCapturedStderr();
    EXPECT_NE(std::string::npos, out.find(" BASE:  \nkrel uku alias input err\n"));

    // A count whose entry array would wrap the size: nothing is copied and
    // nothing reaches the kernel.
    const uint32_t alias_request = Kmd::CMD_MEM_ALIAS;
    base_mem_alias_entry one = {0x1000, 0, 1};
    // Times an even entry size, 2^63 + 1 wraps to the size of a single entry, so an unchecked
    // product would pass for a small valid request.
    base_mem_alias_request huge = {0x3, (1ull << 63) + 1, &one};
    CaptureStderr();
    EXPECT_EQ(0u, base_mem_alias(context, &huge, &word));
    out = GetCapturedStderr();
    EXPECT_NE(std::string::npos, out.find(" BASE:  \nkrel uku alias info alloc err\n"));
    // The count covers the whole test, so the empty request above did not reach the kernel either.
    EXPECT_EQ(0u, kmdLog.Count(alias_request));
}

// Page counts travel in 32-bit fields: a count the record cannot carry is
// refused instead of being cut short under a handle the caller would take
// for the full size.
TEST_F(KernelMemory, PageCountsBeyondTheRecordAreRefused)
{
    struct Case {
        const char* name;
        base_mem_request request;
    };
    // Cut to 32 bits, 2^32 + 1 would read as 1 page and 2^32 as 0, both of which look harmless.
    const uint64_t too_many = 1ull << 32;
    for (const Case& c : {Case{"pages", {too_many + 1, 1, 0, 0, 0x3}},
                          Case{"committed pages", {2, too_many, 0, 0, 0x100000}},
                          Case{"extent pages", {2, 1, too_many, 0, 0x100000 | 0x200}}}) {
        SCOPED_TRACE(c.name);
        size_t allocations = kmdLog.Count(Kmd::CMD_MEM_ALLOC);
        EXPECT_EQ(0u, base_mem_alloc(context, &c.request));
        // The refusal must happen before the request is sent; a null handle alone would not show
        // that.
        EXPECT_EQ(allocations, kmdLog.Count(Kmd::CMD_MEM_ALLOC));
    }
    // Mappings whose byte size or offset would wrap.
    base_mem_request small = {1, 1, 0, 0, 0x100000 | 0x3};
    uint64_t handle = base_mem_alloc(context, &small);
    ASSERT_NE(0u, handle);
    // 2^52 + 1 pages of 4096 bytes wrap to 4096, the size of one page, and the offset of 2^52
    // pages on the next line wraps to 0.
    EXPECT_EQ(nullptr, base_mem_map(context, handle, 0, (1ull << 52) + 1));
    EXPECT_EQ(nullptr, base_mem_map(context, handle, 1ull << 52, 1));
    base_mem_free(context, handle, 1);
}

}  // namespace

namespace {

// Opens the device with a minor version newer than the kernel's, which is refused, and then with
// an older one, which is accepted.
TEST_F(BaseContext, VersionMismatchIsRefusedWithTheKernelVersion)
{
    base_version version = {10, 7};
    // Starting at 0 shows that the failed open itself sets the descriptor to -1.
    base_device device = {0};
    CaptureStderr();
    EXPECT_EQ(1, base_device_open(0, &version, &device));
    EXPECT_EQ("file /dev/krel0 is not of a compatible version (user 10.7, kernel 10.6)\n", GetCapturedStderr());
    EXPECT_EQ(-1, device.fd);
    // On a mismatch the caller's version is overwritten with the kernel's, so the caller can see
    // what it met.
    EXPECT_EQ(10, version.major);
    EXPECT_EQ(6, version.minor);

    version = {10, 2};
    ASSERT_EQ(0, base_device_open(0, &version, &device));
    EXPECT_EQ(2, version.minor) << "the local answer keeps an older minor";
    base_device_close(&device);
}

// The descriptor has to be closed in a forked child and remain open in the parent.
TEST_F(BaseContext, ForkChildClosesTheDevice)
{
    base_version version = {10, 6};
    base_device device = {-1};
    ASSERT_EQ(0, base_device_open(0, &version, &device));
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // F_GETFD fails with EBADF only if the number is not an open descriptor. _exit keeps the
        // child from carrying on with the rest of the test run.
        _exit(fcntl(device.fd, F_GETFD) == -1 && errno == EBADF ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child must not keep the GPU device";
    EXPECT_NE(-1, fcntl(device.fd, F_GETFD)) << "the parent keeps it";
    base_device_close(&device);
}

// Runs through the smaller services in turn: the semaphore area, fences, event reading and the
// version string.
TEST_F(KernelMemory, SemaphoreAreaFencesAndEvents)
{
    void* area = nullptr;
    ASSERT_EQ(0, base_sem_area_create(context, 0x20000, &area));
    ASSERT_NE(nullptr, area);
    // The last byte is readable and zero, so the area is mapped over its full length.
    EXPECT_EQ(0, static_cast<uint8_t*>(area)[0x1ffff]);
    static_cast<uint8_t*>(area)[0] = 1;
    base_sem_area sem = {area, 0x20000};
    EXPECT_EQ(0, base_sem_area_destroy(context, &sem));

    base_fence_timeline timeline;
    base_fence fence;
    ASSERT_EQ(0, base_fence_timeline_init(context, &timeline));
    ASSERT_EQ(0, base_fence_init(&timeline, &fence));
    // A fresh fence holds -1; after a failed import, a close or a reset the value is -9.
    EXPECT_EQ(-1, fence.fd);
    EXPECT_EQ(1, fence.timeline_id);
    base_fence_arm(&fence);
    EXPECT_EQ(1, fence.armed);
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    const uint32_t import_request = Kmd::CMD_FENCE_IMPORT;
    KmdModelFailCommand(import_request, 1, EINVAL);
    EXPECT_EQ(3, base_fence_import_fd(context, &fence, fds[0]));
    EXPECT_EQ(-9, fence.fd);
    // The import after the refused one works on the same fence and yields a descriptor of its own.
    // The pipe end still belongs to the test, which closes it at the end.
    ASSERT_EQ(0, base_fence_import_fd(context, &fence, fds[0]));
    EXPECT_GE(fence.fd, 0);
    EXPECT_NE(fds[0], fence.fd);
    base_fence_close(&fence);
    EXPECT_EQ(-9, fence.fd);
    int slot = 5;
    base_fence_fd_reset(&slot);
    EXPECT_EQ(-9, slot);
    // A null slot is accepted and does nothing.
    base_fence_fd_reset(nullptr);

    // Only whole 12-byte records count.
    int device = context->base.device.fd;
    // The pipe stands in for the device so that the test decides which bytes arrive. The real
    // descriptor must be put back before the fixture tears the module down.
    context->base.device.fd = fds[0];
    char bytes[30] = {};
    // 30 bytes are two records of 12 and a remainder of 6, so the read reports 2 although the
    // buffer has room for 4.
    ASSERT_EQ(30, write(fds[1], bytes, sizeof(bytes)));
    char buffer[48];
    EXPECT_EQ(2u, base_event_read(context, buffer, 4));
    context->base.device.fd = device;
    close(fds[0]);
    close(fds[1]);

    char version[32];
    // The text needs 19 bytes with its terminator, so a size of 6 fails with 3.
    EXPECT_EQ(3, base_version_string(version, 6));
    ASSERT_EQ(0, base_version_string(version, sizeof(version)));
    EXPECT_STREQ("U:Z4N0 K:Z4N0(GPL)", version);
}

// Imports a shared memory file of three pages. The page count is an output, taken from the size of
// the buffer.
TEST_F(KernelMemory, ImportSharesTheBufferAndQueriesItsFlags)
{
    int buffer = memfd_create("h6-import", MFD_CLOEXEC);
    ASSERT_GE(buffer, 0);
    ASSERT_EQ(0, ftruncate(buffer, 3 * 4096));
    uint64_t pages = 0;
    // Import type 3 is refused with a null handle; type 1, used next with the same buffer, is
    // accepted.
    EXPECT_EQ(0u, base_mem_import(context, 3, &buffer, 0x3, &pages));
    uint64_t handle = base_mem_import(context, 1, &buffer, 0x3, &pages);
    ASSERT_NE(0u, handle);
    EXPECT_EQ(3u, pages);
    EXPECT_EQ(0x835u, handle & 0xfff);
    uint32_t flags = 0;
    ASSERT_EQ(0, base_mem_query_flags(context, handle, &flags));
    EXPECT_EQ(0x3u, flags) << "kind 9 has no kind bit";
    uint64_t bytes = 0;
    ASSERT_EQ(0, base_mem_query_size(&context->base.device, handle, &bytes));
    EXPECT_EQ(3u * 4096, bytes);
    base_mem_free(context, handle, pages);
    close(buffer);
}

}  // namespace

namespace {

// A context whose window set-up fails gives its join back on every path, so
// the next context maps the window itself instead of polling for one that
// nobody maps.
TEST_F(BaseContext, FailedWindowSetUpLeavesTheWindowForLaterContexts)
{
    // Only the base context is set up here, so the window stage can be called on its own, first
    // with a failing mmap and then without.
    ASSERT_EQ(1, base_context_init(context, 1));
    int64_t users = 0;
    KmdModelFailMmap(1);
    EXPECT_EQ(3, base_kernel_context_configure(&context->base.device, 0));
    EXPECT_EQ(nullptr, KmdModelWindow(&users));
    EXPECT_EQ(0, users);

    size_t requests = kmdLog.Count(Kmd::CMD_ADDRESS_WINDOW);
    ASSERT_EQ(0, base_kernel_context_configure(&context->base.device, 0));
    // A single request means that the join found no other user. A join left over from the failed
    // attempt would have led to further queries.
    EXPECT_EQ(requests + 1, kmdLog.Count(Kmd::CMD_ADDRESS_WINDOW)) << "joined and mapped without polling";
    EXPECT_NE(nullptr, KmdModelWindow(&users));
    EXPECT_EQ(1, users);
    base_module_term(context);
    EXPECT_EQ(nullptr, KmdModelWindow(&users));
}

// Another user has joined the window but not mapped it yet: the context
// polls until the address appears, and gives up (leaving again) when it
// never does.
TEST_F(BaseContext, JoinedButUnmappedWindowIsPolledFor)
{
    // This second descriptor speaks to the emulated kernel directly and plays the other user.
    int other = KmdOpen("/dev/krel0", O_RDWR | O_CLOEXEC);
    ASSERT_GE(other, 0);
    uint64_t join[2] = {1, 0};
    // The first word selects the operation, 1 to join and 2 to leave, and the reply overwrites the
    // record. Here the 0 means no address yet, and the 1 is the number of users.
    ASSERT_EQ(0, KmdIoctl(other, Kmd::CMD_ADDRESS_WINDOW, join));
    ASSERT_EQ(0u, join[0]);
    ASSERT_EQ(1u, join[1]);
    ASSERT_EQ(1, base_context_init(context, 1));

    // The other user maps the window once this context is polling.
    size_t requests = kmdLog.Count(Kmd::CMD_ADDRESS_WINDOW);
    void* mapped = MAP_FAILED;
    std::thread mapper([&] {
        // Three more requests are the join and two queries, so by then the context is known to be
        // polling. The limit of 5000 rounds keeps the thread from waiting forever if the polling
        // never starts.
        for (int i = 0; i < 5000 && kmdLog.Count(Kmd::CMD_ADDRESS_WINDOW) < requests + 3; ++i) {
            usleep(1000);
        }
        mapped = KmdMmap(nullptr, 1ull << 32, PROT_NONE, MAP_SHARED, other, 0x3000);
    });
    int result = base_kernel_context_configure(&context->base.device, 0);
    // The join also makes it valid to read mapped, which the thread writes without a lock.
    mapper.join();
    ASSERT_NE(MAP_FAILED, mapped);
    EXPECT_EQ(0, result);
    EXPECT_GE(kmdLog.Count(Kmd::CMD_ADDRESS_WINDOW), requests + 3) << "joined, then queried until the address came";
    int64_t users = 0;
    EXPECT_EQ(mapped, KmdModelWindow(&users));
    EXPECT_EQ(2, users);
    // Releasing one of two users must leave the other's mapping at the same address.
    base_kernel_context_release(&context->base.device);
    EXPECT_EQ(mapped, KmdModelWindow(&users));
    EXPECT_EQ(1, users);

    // Nobody maps it: 500 queries, then the join is given back.
    uint64_t leave[2] = {2, 0};
    ASSERT_EQ(0, KmdIoctl(other, Kmd::CMD_ADDRESS_WINDOW, leave));
    ASSERT_EQ(0u, leave[1]);
    ASSERT_EQ(0, KmdMunmap(mapped, 1ull << 32));
    // The reply to the first join overwrote this word, so the operation has to be stored again;
    // the same holds for leave below.
    join[0] = 1;
    ASSERT_EQ(0, KmdIoctl(other, Kmd::CMD_ADDRESS_WINDOW, join));
    requests = kmdLog.Count(Kmd::CMD_ADDRESS_WINDOW);
    EXPECT_EQ(3, base_kernel_context_configure(&context->base.device, 0));
    // One join, 500 queries and one leave make 502 requests.
    EXPECT_EQ(requests + 1 + 500 + 1, kmdLog.Count(Kmd::CMD_ADDRESS_WINDOW));
    EXPECT_EQ(nullptr, KmdModelWindow(&users));
    EXPECT_EQ(1, users) << "only the other user's join is left";
    leave[0] = 2;
    ASSERT_EQ(0, KmdIoctl(other, Kmd::CMD_ADDRESS_WINDOW, leave));
    // The failed configuration already gave its join back, so only the base context is left to
    // end.
    base_context_term(context);
    KmdClose(other);
}

// A fork while another thread holds the device-list lock (it closes devices
// in a loop): the child's own device calls must not wait for a thread it
// does not have.  A child that waits is stopped by its alarm.
TEST_F(BaseContext, ForkChildStartsWithAFreeDeviceListLock)
{
    std::atomic<bool> stop{false};
    std::atomic<int> cycles{0};
    // Opens and closes the device without pause, so that many of the forks below happen while the
    // list lock is held.
    std::thread churn([&] {
        while (!stop.load()) {
            base_version version = {10, 6};
            base_device device = {-1};
            if (base_device_open(0, &version, &device) == 0) {
                base_device_close(&device);
                ++cycles;
            }
        }
    });
    int stuck = 0;
    for (int i = 0; i < 40; ++i) {
        // Waiting for at least i finished cycles spreads the 40 forks over the running loop
        // instead of letting them all happen before it starts.
        while (cycles.load() < i) {
            usleep(100);
        }
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // If the child blocks on the lock, SIGALRM ends it after two seconds. It then counts
            // as not exited normally, and the parent adds it to stuck.
            alarm(2);
            base_device not_open = {-5};
            base_device_close(&not_open);   // takes and drops the list lock
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(child, waitpid(child, &status, 0));
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            ++stuck;
        }
    }
    // The flag must be set before the join, or the loop and the join would never end.
    stop = true;
    churn.join();
    EXPECT_EQ(0, stuck);
}

// A GPU this build does not support: the silent pass refuses it and finds no
// second device; the reporting pass prints the compatibility line and the
// stage that refused it, and the set-up fails without a device left open.
TEST_F(BaseContext, RefusedGpuIsReportedWithTheStageThatRefusedIt)
{
    KmdModelSetGpuWord(0x20011000);   // product 0x2001, r1p0, status 0
    CaptureStderr();
    EXPECT_EQ(0, base_context_init(context, 1));
    std::string out = GetCapturedStderr();
    // The supported GPU word is restored before the checks, so the last set-up in this test meets
    // a GPU it accepts.
    KmdModelSetGpuWord(0x10001000);
    EXPECT_EQ("ERROR: The DDK (built for 0x10000000 r1p0 status range [0..15]) is not compatible with this GPU "
              "device, /dev/krel0 detected as 0x2001 r1p0 status 0.\n"
              "Failed creating base context during DDK compatibility check.\n",
              out);
    EXPECT_EQ(2u, kmdLog.Count(Kmd::CMD_DRIVER_INFO)) << "asked once per pass";
    ASSERT_EQ(1, base_context_init(context, 1)) << "a supported GPU is taken again";
    base_context_term(context);
}

// Two contexts use one address window. It has to outlive the context that mapped it and disappear
// with the last user.
TEST_F(BaseContext, SecondContextSharesTheAddressWindow)
{
    cctx_context* other = static_cast<cctx_context*>(calloc(1, sizeof(cctx_context)));
    ASSERT_EQ(1, base_module_init(context));
    size_t maps_before = kmdLog.Count(Kmd::CMD_ADDRESS_WINDOW);
    ASSERT_EQ(1, base_module_init(other));
    // The window is already mapped, so the reply to the join carries its address and no query
    // follows.
    EXPECT_EQ(maps_before + 1, kmdLog.Count(Kmd::CMD_ADDRESS_WINDOW)) << "joined without polling";
    int64_t users = 0;
    void* window = KmdModelWindow(&users);
    EXPECT_EQ(2, users);
    // The context that created the mapping leaves first; the address must not change for the one
    // that stays.
    base_module_term(context);
    EXPECT_EQ(window, KmdModelWindow(&users)) << "still used by the other context";
    EXPECT_EQ(1, users);
    base_module_term(other);
    EXPECT_EQ(nullptr, KmdModelWindow(&users));
    free(other);
}

// Covers calls that hand a word to the kernel or return one with little work of their own.
TEST_F(KernelMemory, PassThroughRequestsCarryTheCallersRecord)
{
    const uint32_t word07 = Kmd::CMD_QUEUE_WORD_07;
    EXPECT_EQ(0, base_queue_word_07(context, 0x1234));
    uint32_t sent = 0;
    ASSERT_TRUE(kmdLog.LastRecord(word07, &sent, sizeof(sent)));
    EXPECT_EQ(0x1234u, sent);
    // A refusal by the kernel comes back as 3, not as the errno value.
    KmdModelFailCommand(word07, 1, EINVAL);
    EXPECT_EQ(3, base_queue_word_07(context, 1));
    uint32_t word = 0;
    EXPECT_EQ(0, base_query_word(context, &word));
    EXPECT_EQ(3, base_unsupported(context));
    uint32_t bits = 5;
    // Only bit 31 changes: 5 becomes 0x80000005 and returns to 5 when the bit is cleared.
    base_word_bit31(&bits, 1);
    EXPECT_EQ(0x80000005u, bits);
    base_word_bit31(&bits, 0);
    EXPECT_EQ(5u, bits);
}

}  // namespace

namespace {

// Takes a queue through its life: create, kick, destroy. The id in the create result is what the
// later calls need.
TEST_F(KernelMemory, QueueCreateKickAndDestroy)
{
    base_queue_create_in in = {0, 0, 0x20000};
    base_queue_create_out out = {};
    ASSERT_EQ(0, base_queue_create(context, &in, &out));
    uint32_t sent[8];
    ASSERT_TRUE(kmdLog.LastRecord(Kmd::CMD_QUEUE_CREATE, sent, sizeof(sent)));
    EXPECT_EQ(9u, sent[2]) << "the constant 9 in the third word";
    // The three offsets are outputs of the create call. They start at zero here, so a non-zero
    // value shows that each was filled in.
    EXPECT_NE(0u, out.control_offset);
    EXPECT_NE(0u, out.status_offset);
    EXPECT_NE(0u, out.ring_offset);
    EXPECT_EQ(0, base_queue_kick(context, out.queue_id));
    EXPECT_EQ(0, base_queue_destroy(context, out.queue_id));
    // The first destroy ended the id, so using it again is an error and not a silent success.
    EXPECT_EQ(3, base_queue_destroy(context, out.queue_id)) << "already gone";

    // The same request with 0x1000 instead of 0x20000 in its third field is refused with 1.
    base_queue_create_in bad = {0, 0, 0x1000};
    EXPECT_EQ(1, base_queue_create(context, &bad, &out));
}

}  // namespace
