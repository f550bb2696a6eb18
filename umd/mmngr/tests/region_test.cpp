/*
 * Checks single handles and regions, the bulk that splits one address range into 64 sub-regions,
 * the host backend and the registration maps. The bulk tests share MakeBulk, which places the
 * object over made-up addresses, so they look only at address arithmetic, owner words and the free
 * bitmap and never access memory behind those addresses. The backend test does write to real
 * pages. The registration test changes maps that outlive it.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "umd/mmngr/memory_backend.h"
#include "umd/mmngr/memory_handle.h"
#include "umd/mmngr/memory_region.h"
#include "umd/mmngr/tests/mmngr_test_helpers.h"

using namespace Mmngr;

namespace {
using BulkPtr = std::unique_ptr<MemoryRegionBulk, BulkDeleter>;

// The auxiliary base sits 0x10 above the main one, so a test can tell if the two addresses were
// swapped.
BulkPtr MakeBulk(uint64_t base, uint64_t bulkSize, MemoryInfo info = {Core::DEV_MEM_TYPE_CMD_SMALL, 1, 0x3})
{
    // 64-byte alignment leaves the low six bits of the object's address zero, and owner words keep
    // a sub-region index of 0 to 63 there. Storage from aligned_alloc does not match a plain
    // delete, hence the BulkDeleter in BulkPtr.
    void* mem = aligned_alloc(64, sizeof(MemoryRegionBulk));
    return BulkPtr(new (mem) MemoryRegionBulk(base, base + 0x10, bulkSize, info));
}
}  // namespace

TEST(MemoryHandle, NewHandleIsEmpty)
{
    MemoryHandle h;
    EXPECT_EQ(h.GetGpuAddr(), 0u);
    EXPECT_EQ(h.GetCpuAddr(), 0u);
    EXPECT_EQ(h.GetSize(), 0u);
    EXPECT_EQ(h.GetMemoryRegion(), nullptr);
    EXPECT_EQ(h.GetMemoryContex(), nullptr);
    EXPECT_EQ(h.allocator, nullptr);
    EXPECT_EQ(h.block, nullptr);
}

TEST(MemoryRegion, ConstructorsSetSlotAndOwner)
{
    MemoryRegion empty;
    EXPECT_EQ(empty.slabSlot, -1);
    EXPECT_EQ(empty.baseAddr, 0u);
    MemoryRegion r(0x1000, 0x2000, 4096, 8192, 4, 0x204, 7);
    EXPECT_EQ(r.GetAuxiliaryAddr(), 0x2000u);
    EXPECT_EQ(r.committedSize, 4096u);
    EXPECT_EQ(r.reservedSize, 8192u);
    EXPECT_EQ(r.GetProperties(), 4u);
    EXPECT_EQ(r.GetFlags(), 0x204u);
    EXPECT_EQ(r.GetMemType(), 7u);
    EXPECT_EQ(r.slabSlot, -1);
    EXPECT_EQ(r.GetMapFlag(), 0u);
    EXPECT_EQ(r.purgeableSize, 0u);
    EXPECT_EQ(r.ownerWord, 0u);
}

TEST(MemoryRegionBulk, CutsOneAllocationIntoSixtyFourSubRegions)
{
    struct Case {
        uint64_t bulkSize;
        // Pages of one sub-region, not of the whole bulk: 64 * 12288 bytes cut into 64 gives 12288
        // each, which is 3 pages of 4096.
        uint32_t pages;
    } cases[] = {{64 * 4096, 1}, {64 * 12288, 3}, {64 * 65536, 16}};
    for (const Case& c : cases) {
        BulkPtr bulk = MakeBulk(0x100000000ULL, c.bulkSize);
        EXPECT_EQ(bulk->GetPageCnt(), c.pages);
        uint64_t self = reinterpret_cast<uint64_t>(bulk.get());
        EXPECT_EQ(self & 63, 0u);
        MemoryRegion* master = bulk->GetMasterRegion();
        EXPECT_EQ(master->committedSize, c.bulkSize);
        EXPECT_EQ(master->ownerWord, self);
        uint64_t sub = c.bulkSize / 64;
        for (uint32_t i = 0; i < 64; ++i) {
            MemoryRegion* r = bulk->GetRegion(i);
            EXPECT_EQ(r->baseAddr, 0x100000000ULL + i * sub);
            EXPECT_EQ(r->GetAuxiliaryAddr(), 0x100000010ULL + i * sub);
            EXPECT_EQ(r->committedSize, sub);
            EXPECT_EQ(r->reservedSize, sub);
            EXPECT_EQ(r->GetMemType(), Core::DEV_MEM_TYPE_CMD_SMALL);
            EXPECT_EQ(r->GetProperties(), 1u);
            EXPECT_EQ(r->GetFlags(), 3u);
            // With the object at an address ending in 0x40, sub-region 5 gets an owner word ending
            // in 0x45; masking the index off again leads back to the bulk.
            EXPECT_EQ(r->ownerWord, self | i);
            EXPECT_EQ(MemoryRegionBulk::FromOwnerWord(r->ownerWord), bulk.get());
        }
        // Index 0 adds no bits, so the owner word alone cannot tell sub-region 0 from the master.
        EXPECT_EQ(bulk->GetRegion(0)->ownerWord, master->ownerWord);
    }
}

TEST(MemoryRegionBulk, HandsOutLowestFreeSubRegion)
{
    BulkPtr bulk = MakeBulk(0x200000, 64 * 4096);
    // Full and empty describe the stock still to hand out: a new bulk is full, and it is empty
    // once all 64 are taken.
    EXPECT_TRUE(bulk->IsFull());
    EXPECT_FALSE(bulk->IsEmpty());
    for (uint32_t i = 0; i < 10; ++i) {
        EXPECT_EQ(bulk->GetSubRegion(), bulk->GetRegion(i));
    }
    // 5 is now free below the untouched 10 to 63, so it must come back before 10 does.
    bulk->PutSubRegion(bulk->GetRegion(5));
    EXPECT_EQ(bulk->GetSubRegion(), bulk->GetRegion(5));
    for (uint32_t i = 10; i < 64; ++i) {
        EXPECT_EQ(bulk->GetSubRegion(), bulk->GetRegion(i));  // crosses the bitmap word at 32
    }
    EXPECT_TRUE(bulk->IsEmpty());
    EXPECT_EQ(bulk->GetSubRegion(), nullptr);
    bulk->PutSubRegion(bulk->GetRegion(40));
    bulk->PutSubRegion(bulk->GetRegion(40));  // a second put does not count twice
    // 64 taken less one returned; counting the repeated put would give 62.
    EXPECT_EQ(bulk->GetTakenCnt(), 63u);
    EXPECT_EQ(bulk->GetSubRegion(), bulk->GetRegion(40));
    // All 64 sub-regions are taken again at this point, and the release still passes on the master
    // and reports the whole bulk size.
    uint64_t released = bulk->ReleaseMasterRegion([&](MemoryRegion* r) { EXPECT_EQ(r, bulk->GetMasterRegion()); });
    EXPECT_EQ(released, 64u * 4096u);
}

TEST(HostMemBackend, AllocatesWritableAnonymousMemoryAndCannotMap)
{
    HostMemBackend* backend = GetHostMemBackend();
    ASSERT_NE(backend, nullptr);
    EXPECT_EQ(GetHostMemBackend(), backend);
    BackendAddr addr{0x12345000, 0x777};  // the hint is ignored
    ASSERT_EQ(backend->AllocMemory(0, 0, 3, 3, addr), EC_SUCCESS);
    ASSERT_NE(addr.baseAddr, 0u);
    EXPECT_NE(addr.baseAddr, 0x12345000u);
    EXPECT_EQ(addr.auxAddr, 0u);
    auto* p = reinterpret_cast<unsigned char*>(addr.baseAddr);
    // Sizes are in pages, so a count of 3 must give 12288 writable bytes, up to the last one.
    memset(p, 0xA5, 3 * 4096);
    EXPECT_EQ(p[3 * 4096 - 1], 0xA5);
    EXPECT_EQ(backend->MapMemory(addr.baseAddr, 1, 3), nullptr);
    EXPECT_EQ(backend->UnmapMemory(p, 1), EC_FAILURE);
    BackendAddr imported;
    int fd = 0;
    EXPECT_EQ(backend->ImportMemory(&fd, 1, 0, 1, imported), EC_FAILURE);
    // A marker value: a failed query must leave the output as it was.
    uint64_t pages = 77;
    EXPECT_EQ(backend->QueryPhyPages(addr.baseAddr, pages), EC_FAILURE);
    EXPECT_EQ(pages, 77u);
    EXPECT_EQ(backend->GetBaseContext(), nullptr);
    backend->FreeMemory(addr.baseAddr, 3);

    BackendAddr huge;
    // 2^50 pages of 4096 bytes are 2^62 bytes, more than a process can map.
    EXPECT_NE(backend->AllocMemory(0, 0, 1ULL << 50, 1ULL << 50, huge), EC_SUCCESS);
}

namespace {
// The bodies do nothing; only the two distinct addresses matter, to show which registration was
// kept.
void HookA(void*) {}
void HookB(void*) {}
}  // namespace

TEST(RegisterType, FirstRegistrationOfAKeyWins)
{
    // Static, because the maps still hold these addresses after the test returns.
    static int key, regA, regB;
    PointerFunction a;
    a.printRecords = HookA;
    PointerFunction b;
    b.printRecords = HookB;
    Register(&key, &regA, a);
    Register(&key, &regB, b);
    std::lock_guard<std::mutex> lock(GetRegisterMutex());
    EXPECT_EQ(GetRegisterPtrMap().at(&key), &regA);
    EXPECT_EQ(GetRegisterHookMap().at(&key).printRecords, &HookA);
}
