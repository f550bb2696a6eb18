/*
 * Turns memory requests into ioctl records for the kernel driver and turns the answers into handle
 * words. Two tables translate a request's flag word into a kernel kind and kernel attribute bits;
 * a handle is a page address with kind and access bits in its low 12 bits. Those low bits steer
 * later calls: base_mem_free chooses between unmapping and a kernel free by them, and base_mem_map
 * takes its protection from them. No record of an allocation is kept here, so the caller has to
 * hold on to both the handle and the page count. The cache functions near the end write back or
 * evict CPU lines around the kernel's own sync requests.
 */
#include <errno.h>
#if defined(__x86_64__)
#include <cpuid.h>
#endif
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "gles/base/base_kmd.h"
#include "gles/base/base_mem_bits.h"
#include "gles/base/cctx_context.h"
#include "gles/base/cdbg.h"
#include "platform/seam/kmd_seam.h"
#include "platform/uapi/kmd_abi.h"
#include "umd/utils/core/layout.h"
#include "umd/utils/secure/securec.h"

namespace {

using namespace Kmd;

using Utils::PAGE_SIZE;

// The alias record's attribute word: fixed, with no field for caller flags.
const uint64_t kAliasAttributes = 0x30;

// The kernel's memory kinds, as the flag word selects them (first match
// wins; none of them means kind 2).
enum kernel_kind : uint32_t {
    KIND_CPU_MAPPED = MEM_MODE_ALLOC_AND_MAP,  // this layer maps it for the CPU
    KIND_GPU_ONLY = 3,
    KIND_2MB_PAGES = 4,
    KIND_5 = 5,
    KIND_6 = 6,
};

// Read in both directions. kind_of goes from flag to kind and stops at the first hit, so row order
// decides when several flags are set: GPU_ONLY together with SAME_ADDRESS gives kind 3.
// base_mem_query_flags goes from kind to flag, which works because no kind appears twice.
const struct {
    uint64_t flag;
    kernel_kind kind;
} g_kind_table[] = {
    {BASE_MEM_FLAG_GPU_ONLY, KIND_GPU_ONLY}, {CMEM_FLAG_SAME_ADDRESS, KIND_CPU_MAPPED},
    {CMEM_FLAG_2MB_PAGES, KIND_2MB_PAGES},   {BASE_MEM_FLAG_KIND_5, KIND_5},
    {BASE_MEM_FLAG_KIND_6, KIND_6},
};

// The kernel's attribute bits.
constexpr uint64_t ATTR_CPU_READ = 0x1;
constexpr uint64_t ATTR_CPU_WRITE = 0x2;
constexpr uint64_t ATTR_CPU_CACHED = 0x4;
constexpr uint64_t ATTR_GPU_READ = 0x10;
constexpr uint64_t ATTR_GPU_WRITE = 0x20;
constexpr uint64_t ATTR_GPU_EXEC = 0x40;
constexpr uint64_t ATTR_29 = 0x80;
constexpr uint64_t ATTR_GROWABLE = 0x100;
constexpr uint64_t ATTR_IMPORT = 0x200;
constexpr uint64_t ATTR_COHERENT = 0x400;
constexpr uint64_t ATTR_SYSTEM_COHERENT = 0x1000;
constexpr uint64_t ATTR_GROUP_SHIFT = 55;
// Bits 0 to 54. base_mem_import masks with this so that the group field does not reach an import
// record.
constexpr uint64_t ATTR_BELOW_GROUP = (1ull << ATTR_GROUP_SHIFT) - 1;

// What the kernel answers in the first word of an allocation.
constexpr uint64_t ANSWER_COHERENT = 0x400;
constexpr uint64_t ANSWER_SYSTEM_COHERENT = 0x1000;

// Driver flag bit -> kernel attribute bit.
const struct {
    // No attribute bit is shared by two rows, which lets base_mem_query_flags walk the table
    // backwards from attributes to flags.
    uint64_t flag;
    uint64_t attribute;
} g_attribute_table[] = {
    {CMEM_FLAG_CPU_READ, ATTR_CPU_READ},
    {CMEM_FLAG_CPU_WRITE, ATTR_CPU_WRITE},
    {CMEM_FLAG_CPU_CACHED, ATTR_CPU_CACHED},
    {CMEM_FLAG_GPU_READ, ATTR_GPU_READ},
    {CMEM_FLAG_GPU_WRITE, ATTR_GPU_WRITE},
    {BASE_MEM_FLAG_PROGRAM, ATTR_GPU_EXEC},
    {BASE_MEM_FLAG_ATTR_29, ATTR_29},
    {CMEM_FLAG_GROWABLE, ATTR_GROWABLE},
    {CMEM_FLAG_IMPORT, ATTR_IMPORT},
    {BASE_MEM_FLAG_COHERENT, ATTR_COHERENT},
    {BASE_MEM_FLAG_SYSTEM_COHERENT, ATTR_SYSTEM_COHERENT},
};

// The handle word's low bits per kernel kind, besides the access bits.
uint64_t kind_handle_bits(uint32_t kind)
{
    const uint64_t kernel = BASE_HANDLE_VALID | BASE_HANDLE_KERNEL;
    switch (kind) {
        // These bits add up to 0x80e: valid 0x800, CPU-mapped 0x8, kernel 0x4 and mappable 0x2.
        // Only this kind gets the CPU-mapped bit, because only here does base_mem_alloc put a CPU
        // address into the handle.
        case KIND_CPU_MAPPED: return kernel | BASE_HANDLE_CPU_MAPPED | BASE_HANDLE_MAPPABLE;
        case KIND_GPU_ONLY: return kernel | BASE_HANDLE_MAPPABLE;
        default: return kernel;
    }
}

// Moves flag bits 0 and 1 to handle bits 4 and 5, so read plus write, 0x3, becomes 0x30.
// base_mem_map shifts them back down and uses them directly as PROT_ bits.
uint64_t access_bits(uint64_t flags)
{
    return (flags & (CMEM_FLAG_CPU_READ | CMEM_FLAG_CPU_WRITE)) << BASE_HANDLE_ACCESS_SHIFT;
}


int fd_of(const cctx_context* context)
{
    return context->base.device.fd;
}

// Picks the kernel kind and may change the caller's flag word: when no row matches, SAME_ADDRESS
// is added so that the flags agree with the kind that was chosen.
uint32_t kind_of(uint64_t* flags)
{
    for (const auto& row : g_kind_table) {
        if (*flags & row.flag) {
            return row.kind;
        }
    }
    *flags |= CMEM_FLAG_SAME_ADDRESS;
    return KIND_CPU_MAPPED;
}

int base_mem_import_fd_source(uint64_t)
{
    return -1;  // no buffer source of descriptors in this library
}

// Asks the kernel about the allocation at an address. The record goes both ways: word 0 carries
// the page address in and, as base_mem_query_flags reads it, the kind out. Masking the low bits
// lets a caller pass a handle word as well as a plain address.
int query(int fd, uint64_t address, MemQuery* record)
{
    memset(record, 0, sizeof(*record));
    record->words[0] = address & ~(PAGE_SIZE - 1);
    return KmdIoctl(fd, CMD_MEM_QUERY, record) == 0 ? GLES_STATUS_OK : GLES_STATUS_FAILED;
}

} // namespace

// Builds the kernel's attribute word from single-bit rows plus the group field. Flags 0x5, CPU
// read and GPU read, give 0x1 | 0x10 = 0x11; a group of 3 in flag bits 21 to 24 adds 3 << 55.
// Flags without a row are dropped silently.
uint64_t base_mem_attributes(uint64_t flags)
{
    uint64_t attributes = 0;
    for (const auto& row : g_attribute_table) {
        if (flags & row.flag) {
            attributes |= row.attribute;
        }
    }
    attributes |= ((flags >> BASE_MEM_FLAG_GROUP_SHIFT) & BASE_MEM_FLAG_GROUP_MASK) << ATTR_GROUP_SHIFT;
    return attributes;
}

// Allocates kernel memory and returns its handle word, or 0 on failure. The flags are narrowed to
// what the kernel may see, translated, sent, and then corrected by the kernel's answer before the
// handle is built from them.
uint64_t base_mem_alloc(cctx_context* context, const base_mem_request* request)
{
    uint64_t flags = request->flags;
    if (flags & CMEM_FLAG_IMPORT) {
        int fd = base_mem_import_fd_source(request->pages);
        if (fd < 0) {
            return 0;
        }
        base_mem_import_request import = {2, &fd, flags};
        uint64_t handle = base_mem_import_desc(context, &import, nullptr);
        // The descriptor belongs to this function and base_mem_import leaves it open, so it is
        // closed here whether or not the import worked.
        close(fd);
        return handle;
    }
    // The request record carries 32-bit page counts; a larger count would be
    // cut short while the caller believes the full size is behind the handle.
    if (request->pages > UINT32_MAX || request->committed_pages > UINT32_MAX ||
        request->extent_pages > UINT32_MAX) {
        return 0;
    }
    flags &= ~BASE_MEM_FLAG_DRIVER_ONLY;
    // Drops bits 33 and up, among them the reuse, retain and channel bits, which have meaning only
    // to the allocators above.
    flags &= BASE_MEM_FLAG_KERNEL_MASK;
    // The GPU has to read shader code as well as execute it. This must come before the
    // translation, so that program memory carries at least GPU_EXEC | GPU_READ, 0x50.
    if (flags & BASE_MEM_FLAG_PROGRAM) {
        flags |= CMEM_FLAG_GPU_READ;
    }
    uint64_t attributes = base_mem_attributes(flags);
    uint32_t kind = kind_of(&flags);

    MemAlloc record;
    memset(&record, 0, sizeof(record));
    record.mode = kind;
    // The growable attribute is sent for CPU-mapped memory only; for the other kinds it is removed
    // even if the caller set the flag.
    record.attrFlags = kind == KIND_CPU_MAPPED ? attributes : (attributes & ~ATTR_GROWABLE);
    record.u.in.physPages = static_cast<uint32_t>(request->committed_pages);
    record.u.in.virtPages = static_cast<uint32_t>(request->pages);
    record.extentPages = static_cast<uint32_t>(request->extent_pages);
    record.committedPages = static_cast<uint32_t>(request->committed_pages);
    if (KmdIoctl(fd_of(context), CMD_MEM_ALLOC, &record) != 0) {
        return 0;
    }
    // The record now holds the answer: the mode word that carried the kind comes back as a set of
    // answer bits, and the union holds an address in place of the page counts.
    uint64_t result_flags = record.mode;
    uint64_t answered = record.u.gpuAddress;

    uint64_t address = answered;
    // For this kind the answered address serves as the mmap offset on the device, and the CPU
    // address that mmap returns is what goes into the handle.
    if (kind == KIND_CPU_MAPPED) {
        int prot = ((flags & CMEM_FLAG_CPU_READ) ? PROT_READ : 0) | ((flags & CMEM_FLAG_CPU_WRITE) ? PROT_WRITE : 0);
        void* mapped = KmdMmap(nullptr, request->pages * PAGE_SIZE, prot, MAP_SHARED, fd_of(context),
                               static_cast<off_t>(answered));
        if (mapped == nullptr || mapped == MAP_FAILED) {
            // The kernel memory already exists at this point. No handle will reach the caller, so
            // it has to be given back here or it would leak.
            base_mem_kernel_free(context, answered);
            return 0;
        }
        address = reinterpret_cast<uint64_t>(mapped);
    }
    // What the caller asked for is replaced by what the kernel granted. If coherency was requested
    // but the answer lacks it, the handle must not claim NO_CLEAN, or needed cache cleans would be
    // skipped.
    flags &= ~(BASE_MEM_FLAG_COHERENT | BASE_MEM_FLAG_SYSTEM_COHERENT);
    if (result_flags & ANSWER_COHERENT) {
        flags |= BASE_MEM_FLAG_COHERENT;
    }
    if (result_flags & ANSWER_SYSTEM_COHERENT) {
        flags |= BASE_MEM_FLAG_SYSTEM_COHERENT;
    }
    // A CPU mapping at 0x7f0000000000 with read and write access gives 0x7f0000000000 | 0x80e |
    // 0x30 = 0x7f000000083e; coherent memory adds 0x80 below, making it 0x7f00000008be.
    uint64_t handle = (address & ~(PAGE_SIZE - 1)) | kind_handle_bits(kind) | access_bits(flags);
    if (flags & (BASE_MEM_FLAG_COHERENT | BASE_MEM_FLAG_SYSTEM_COHERENT)) {
        handle |= BASE_HANDLE_NO_CLEAN;
    }
    return handle;
}

// Imports a buffer descriptor in three kernel steps: ask its size, import it, then allocate an
// address for the import. Types 1 and 2 take the same path. The descriptor stays the caller's to
// close, and pages is written only on success.
uint64_t base_mem_import(cctx_context* context, uint32_t type, const int* fd, uint64_t flags, uint64_t* pages)
{
    if (type < 1 || type > 2 || fd == nullptr) {
        return 0;
    }
    int device = fd_of(context);
    int32_t descriptor = *fd;
    MemImportSize size_record;
    size_record.pages = 0;
    size_record.dmaBufFd = descriptor;
    if (KmdIoctl(device, CMD_MEM_IMPORT_SIZE, &size_record) != 0) {
        return 0;
    }
    uint64_t page_count = size_record.pages;
    if (page_count == 0 || page_count > UINT32_MAX) {
        return 0;   // the allocation record could not carry it
    }
    uint64_t attributes;
    // With the import flag set, a fixed attribute set is used and only the GPU access bits follow
    // the caller. Otherwise the usual translation applies, minus growth, execution and the group
    // field.
    if (flags & CMEM_FLAG_IMPORT) {
        attributes = ATTR_IMPORT | ATTR_29 | ((flags & CMEM_FLAG_GPU_READ) ? ATTR_GPU_READ : 0) |
                     ((flags & CMEM_FLAG_GPU_WRITE) ? ATTR_GPU_WRITE : 0);
    } else {
        attributes = base_mem_attributes(flags) & ~(ATTR_GROWABLE | ATTR_GPU_EXEC) & ATTR_BELOW_GROUP;
    }
    MemImport import_record = {attributes, 0, page_count, descriptor, 0};
    if (KmdIoctl(device, CMD_MEM_IMPORT, &import_record) != 0) {
        return 0;
    }
    // The kernel returns the import's handle in the field that carried the page count, which is
    // why the count was saved in page_count beforehand.
    uint64_t import_handle = import_record.pages;
    MemAlloc record;
    memset(&record, 0, sizeof(record));
    record.mode = MEM_MODE_IMPORT;
    record.u.in.physPages = static_cast<uint32_t>(page_count);
    record.u.in.virtPages = static_cast<uint32_t>(page_count);
    record.requestedAddress = import_handle;
    if (KmdIoctl(device, CMD_MEM_ALLOC, &record) != 0) {
        // The import succeeded but got no address, so it is released by its import handle; nothing
        // else refers to it.
        MemFree free_record = {import_handle};
        KmdIoctl(device, CMD_MEM_FREE, &free_record);
        return 0;
    }
    uint64_t address = record.u.gpuAddress;
    if (pages != nullptr) {
        *pages = page_count;
    }
    // The fixed bits make 0x805. Without the CPU-mapped bit, base_mem_free sends such a handle to
    // the kernel instead of unmapping it.
    return (address & ~(PAGE_SIZE - 1)) | BASE_HANDLE_VALID | BASE_HANDLE_KERNEL | BASE_HANDLE_IMPORTED |
           access_bits(flags);
}

uint64_t base_mem_import_desc(cctx_context* context, const base_mem_import_request* request, uint64_t* pages)
{
    return base_mem_import(context, request->type, request->fd, request->flags, pages);
}

// Accepts a handle word or a plain address, since the low bits are masked off before the request.
int base_mem_kernel_free(cctx_context* context, uint64_t address)
{
    MemFree record = {address & ~(PAGE_SIZE - 1)};
    return KmdIoctl(fd_of(context), CMD_MEM_FREE, &record) == 0 ? GLES_STATUS_OK : GLES_STATUS_FAILED;
}

// For a CPU-mapped handle, pages must be the count it was allocated with, because it sets the
// length to unmap. For other kinds the count is ignored and the kernel frees by address.
void base_mem_free(cctx_context* context, uint64_t handle, uint64_t pages)
{
    if (handle & BASE_HANDLE_CPU_MAPPED) {
        uint64_t address = handle & ~(PAGE_SIZE - 1);
        KmdMunmap(reinterpret_cast<void*>(address), pages * PAGE_SIZE);
        return;
    }
    base_mem_kernel_free(context, handle);
}

int base_mem_commit(cctx_context* context, uint64_t address, uint64_t pages)
{
    MemCommit record = {address & ~(PAGE_SIZE - 1), pages};
    if (KmdIoctl(fd_of(context), CMD_MEM_COMMIT, &record) == 0) {
        return 0;
    }
    // Callers can tell memory exhaustion, -2, from any other failure, -4. errno has to be read
    // before another call can overwrite it.
    return errno == ENOMEM ? -2 : -4;
}

int base_mem_query(cctx_context* context, uint64_t address, uint64_t* out)
{
    MemQuery record;
    if (query(fd_of(context), address, &record) != 0) {
        return GLES_STATUS_FAILED;
    }
    *out = record.committedPages;
    return 0;
}

// Rebuilds a 32-bit flag word from the kernel's kind and attributes by running both tables
// backwards. Kind 3 with attributes 0x11 gives 0x100000 | 0x1 | 0x4 = 0x100005. The group field is
// not translated back.
int base_mem_query_flags(cctx_context* context, uint64_t address, uint32_t* flags)
{
    MemQuery record;
    if (query(fd_of(context), address, &record) != 0) {
        return GLES_STATUS_FAILED;
    }
    uint32_t result = 0;
    // Kind 4's flag bit does not fit the 32-bit answer.
    for (const auto& row : g_kind_table) {
        if (row.kind == record.words[0] && row.flag <= UINT32_MAX) {
            result = static_cast<uint32_t>(row.flag);
        }
    }
    uint64_t attributes = record.words[1];
    for (const auto& row : g_attribute_table) {
        if ((attributes & row.attribute) && row.flag < (1ull << 32)) {
            result |= static_cast<uint32_t>(row.flag);
        }
    }
    *flags = result;
    return 0;
}

int base_mem_query_size(base_device* device, uint64_t address, uint64_t* bytes)
{
    MemQuery record;
    if (query(device->fd, address, &record) != 0) {
        return GLES_STATUS_FAILED;
    }
    *bytes = record.words[3] * PAGE_SIZE;
    return 0;
}

// Checks that the kernel knows each address, stopping at the first failure. The answers themselves
// are discarded, and a count of zero succeeds.
int base_mem_query_all(base_device* device, uint32_t count, const uint64_t* addresses)
{
    for (uint32_t i = 0; i < count; ++i) {
        MemQuery record;
        if (query(device->fd, addresses[i], &record) != 0) {
            return GLES_STATUS_FAILED;
        }
    }
    return 0;
}

// Maps count pages of a kernel allocation, starting first_page pages in. The device's mmap offset
// is the handle's address plus the page offset: address 0x10000 with first_page 2 maps from
// 0x12000. The divisions in the check keep each multiplication by the page size from wrapping.
void* base_mem_map(cctx_context* context, uint64_t handle, uint64_t first_page, uint64_t count)
{
    if (count == 0 || (handle & BASE_HANDLE_KERNEL) == 0 || count > UINT64_MAX / PAGE_SIZE ||
        first_page > UINT64_MAX / PAGE_SIZE) {
        return nullptr;
    }
    int prot = static_cast<int>((handle >> BASE_HANDLE_ACCESS_SHIFT) & BASE_HANDLE_ACCESS_MASK);
    void* mapped = KmdMmap(nullptr, count * PAGE_SIZE, prot, MAP_SHARED, fd_of(context),
                           static_cast<off_t>((handle & ~(PAGE_SIZE - 1)) + first_page * PAGE_SIZE));
    return mapped == MAP_FAILED ? nullptr : mapped;
}

void base_mem_unmap(cctx_context*, uint64_t, void* address, uint64_t count)
{
    KmdMunmap(address, count * PAGE_SIZE);
}

// Asks the kernel for one GPU range made of pieces of other allocations. Returns 0 on failure and
// writes out_word only on success.
uint64_t base_mem_alias(cctx_context* context, const base_mem_alias_request* request, uint64_t* out_word)
{
    if (request->count == 0 || out_word == nullptr || request->word == 0) {
        CDBG_ERROR(CDBG_MODULE_BASE, "krel uku alias input err\n");
        return 0;
    }
    // A count whose array size wraps would copy past a short array.
    base_mem_alias_entry* entries = nullptr;
    if (request->count <= SIZE_MAX / sizeof(base_mem_alias_entry)) {
        entries = static_cast<base_mem_alias_entry*>(malloc(sizeof(base_mem_alias_entry) * request->count));
    }
    if (entries == nullptr) {
        CDBG_ERROR(CDBG_MODULE_BASE, "krel uku alias info alloc err\n");
        return 0;
    }
    for (uint64_t i = 0; i < request->count; ++i) {
        entries[i] = request->entries[i];
        // The entries may hold handle words, so their low bits are cleared in a private copy,
        // leaving the caller's array untouched. BASE_HANDLE_ALIAS_HOLE, 0x4000, lies above those
        // bits and survives.
        entries[i].address &= ~(PAGE_SIZE - 1);
    }
    MemAlias record = {{kAliasAttributes, request->word, request->count, reinterpret_cast<uint64_t>(entries)}};
    uint64_t handle = 0;
    if (KmdIoctl(fd_of(context), CMD_MEM_ALIAS, &record) == 0) {
        handle = record.words[0] | BASE_HANDLE_VALID;
        *out_word = record.words[1];
    }
    free(entries);
    return handle;
}

namespace {

#if defined(__x86_64__)
// The write-back instruction this CPU offers, cheapest first: clwb writes a
// line back and may keep it cached (the next upload into the same lines
// then hits), clflushopt evicts it unordered, clflush evicts it in order
// with every other flush.  Asked of the CPU once.
enum LineWriteBack { kClflush, kClflushopt, kClwb };

LineWriteBack line_write_back()
{
    static const LineWriteBack kind = [] {
        unsigned int a = 0;
        unsigned int b = 0;
        unsigned int c = 0;
        unsigned int d = 0;
        // A CPU without leaf 7 cannot report the newer instructions; clflush is part of every
        // x86-64 CPU.
        if (__get_cpuid_count(7, 0, &a, &b, &c, &d) == 0) {
            return kClflush;
        }
        // In EBX of leaf 7, bit 24 reports clwb and bit 23 reports clflushopt.
        return (b & (1u << 24)) != 0 ? kClwb : (b & (1u << 23)) != 0 ? kClflushopt : kClflush;
    }();
    return kind;
}
#endif

// Data-cache maintenance to the point of coherency of every 64-byte line the
// range touches (the line of the first byte, then each line boundary below
// the end), then a full-system barrier, which also orders the unordered
// forms.  x86 has no user-mode invalidate that keeps dirty lines, so an
// invalidate writes back and evicts there; a clean only writes back.
void cache_lines(const void* cpu, uint64_t length, bool invalidate)
{
    uintptr_t line = reinterpret_cast<uintptr_t>(cpu) & ~static_cast<uintptr_t>(63);
    uintptr_t end = reinterpret_cast<uintptr_t>(cpu) + length;
#if defined(__x86_64__)
    // clwb may leave the line cached, and a later read could then hit old data, so an invalidate
    // takes clflushopt in its place.
    const LineWriteBack kind = invalidate && line_write_back() == kClwb ? kClflushopt : line_write_back();
    for (; line < end; line += 64) {
        auto* at = reinterpret_cast<volatile char*>(line);
        if (kind == kClwb) {
            asm volatile("clwb %0" : "+m"(*at) : : "memory");
        } else if (kind == kClflushopt) {
            asm volatile("clflushopt %0" : "+m"(*at) : : "memory");
        } else {
            __builtin_ia32_clflush(reinterpret_cast<const void*>(line));
        }
    }
#else
    for (; line < end; line += 64) {
#if defined(__aarch64__)
        // civac cleans before it invalidates. A plain invalidate would discard dirty neighbours
        // that share the first or last line.
        if (invalidate) {
            asm volatile("dc civac, %0" : : "r"(line) : "memory");
        } else {
            asm volatile("dc cvac, %0" : : "r"(line) : "memory");
        }
#else
        (void)invalidate;
#endif
    }
#endif
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
}

} // namespace

// For data the CPU has written and the device will read: dirty lines go to memory, and the lines
// may stay cached.
void base_cache_clean(const void* cpu, uint64_t length)
{
    cache_lines(cpu, length, false);
}

// For data the device has written and the CPU will read. Dirty lines are written back, not
// discarded, so CPU writes still cached in the range land on top of what memory holds.
void base_cache_invalidate(const void* cpu, uint64_t length)
{
    cache_lines(cpu, length, true);
}

// Maps pages for reading only, whatever access bits the handle carries, and brings them up to date
// for the CPU: first the cache lines, then the kernel's sync. The maintenance works on CPU
// addresses, so it has to follow the mapping. The caller unmaps the result with the same count.
void* base_mem_map_readonly_sync(cctx_context* context, uint64_t handle, uint64_t first_page, uint64_t count,
                                 int invalidate)
{
    if (count == 0 || (handle & BASE_HANDLE_KERNEL) == 0 || count > UINT64_MAX / PAGE_SIZE ||
        first_page > UINT64_MAX / PAGE_SIZE) {
        return nullptr;
    }
    uint64_t bytes = count * PAGE_SIZE;
    void* mapped = KmdMmap(nullptr, bytes, PROT_READ, MAP_SHARED, fd_of(context),
                           static_cast<off_t>((handle & ~(PAGE_SIZE - 1)) + first_page * PAGE_SIZE));
    if (mapped == MAP_FAILED || mapped == nullptr) {
        return nullptr;
    }
    cache_lines(mapped, bytes, invalidate != 0);
    base_mem_sync(context, reinterpret_cast<uint64_t>(mapped), mapped, bytes);
    return mapped;
}

// Hands the range over to the CPU. The kernel finds it by the CPU pointer; the unnamed handle
// argument is not used.
void base_mem_sync(cctx_context* context, uint64_t, const void* pointer, uint64_t size)
{
    MemSync record = {reinterpret_cast<uint64_t>(pointer), size, MEM_SYNC_TO_CPU};
    KmdIoctl(fd_of(context), CMD_MEM_SYNC, &record);
}

// The opposite direction of base_mem_sync: hands the range to the device after CPU writes.
void base_mem_sync_reverse(cctx_context* context, uint64_t, const void* pointer, uint64_t size)
{
    MemSync record = {reinterpret_cast<uint64_t>(pointer), size, MEM_SYNC_TO_DEVICE};
    KmdIoctl(fd_of(context), CMD_MEM_SYNC, &record);
}

int base_mem_report_submit(cctx_context* context, const char* text, uint64_t length)
{
    MemProfile record = {reinterpret_cast<uint64_t>(text), length};
    return KmdIoctl(fd_of(context), CMD_MEM_PROFILE, &record) == 0 ? GLES_STATUS_OK : GLES_STATUS_FAILED;
}

int base_mem_change_attr(cctx_context*, uint64_t, uint64_t, uint64_t)
{
    return 0;  // attribute changes send nothing in this build
}
