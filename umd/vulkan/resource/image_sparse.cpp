// Sparse images: the layout grown to sparse granules, the reservation an
// image makes of its own GPU range, the sparse requirement queries, and the
// binding of single surface entries into the reservation.
#include <algorithm>

#include "umd/mmngr/device_memory.h"
#include "umd/mmngr/device_memory_allocator.h"
#include "umd/utils/core/bits.h"
#include "umd/utils/core/layout.h"
#include "umd/utils/core/scope_guard.h"
#include "umd/utils/dbg/dbg_log.h"
#include "umd/vulkan/resource/format_query.h"
#include "umd/vulkan/resource/image.h"
#include "umd/vulkan/resource/image_layout.h"

namespace Core {
namespace {

// In a residency image each level and layer before the mip tail, and the tail itself, starts on a
// multiple of this. An image with sparse binding alone needs page alignment.
constexpr uint32_t SPARSE_RESIDENCY_ALIGNMENT = 65536;
constexpr uint32_t SPARSE_BINDING_ALIGNMENT = Utils::PAGE_SIZE;
// The reservation lies in the 4 GiB GPU address window, and the tail size
// and offset the image keeps are 32-bit: a larger layout cannot be reserved.
constexpr uint64_t SPARSE_MAX_SIZE = UINT32_MAX;
// The sparse layout of a protected image.
constexpr ErrorCode EC_SPARSE_PROTECTED = EC_RESERVED_4;
constexpr uint32_t IMAGE_TYPE_3D = VK_IMAGE_TYPE_3D;

// The single mip tail flag tells the application that one tail serves all array layers, which
// matches the one tail range and zero stride that ComputeSparseLayout reports.
uint32_t SparseFlags(uint32_t imageType)
{
    return imageType == IMAGE_TYPE_3D
               ? VK_SPARSE_IMAGE_FORMAT_SINGLE_MIPTAIL_BIT | VK_SPARSE_IMAGE_FORMAT_NONSTANDARD_BLOCK_SIZE_BIT
               : VK_SPARSE_IMAGE_FORMAT_SINGLE_MIPTAIL_BIT;
}


// The first level whose texels are fewer than one sparse block's: the
// mip tail's first level, or the level count when there is no tail.
uint32_t MipTailFirstLod(const ImageCreateInfo& info, const Gpu::Dimensions& block)
{
    // Both products are taken in 64 bits, since two 32-bit extents can overflow. With a 128x128x1
    // block, a 512x512 image has 262144, 65536 and 16384 texels in levels 0 to 2; level 2 equals
    // the block and stays outside the tail, so level 3 with 4096 texels starts it.
    const uint64_t blockTexels = static_cast<uint64_t>(block.width) * block.height * block.depth;
    for (uint32_t level = 0; level < info.mipLevels; ++level) {
        const uint64_t texels = static_cast<uint64_t>(ImageLayout::LevelExtent(info.width, level)) *
                                ImageLayout::LevelExtent(info.height, level) * ImageLayout::LevelExtent(info.depth, level);
        if (texels < blockTexels) {
            return level;
        }
    }
    return info.mipLevels;
}

// Two calls as Vulkan has them: without an array the count of records;
// with one, as many records as both have room for, and that number.
void CopySparseRecords(const SparseRequirements& requirements, uint32_t& count, SparseImageMemoryRequirements* records)
{
    if (records == nullptr) {
        count = requirements.count;
        return;
    }
    count = std::min(count, requirements.count);
    for (uint32_t i = 0; i < count; ++i) {
        records[i] = requirements.records[i];
    }
}

}  // namespace

// Expects entries already placed by ImageLayout::LayOut, with size at the end of that layout. It
// moves the entries' plane 0 offsets in place and returns the grown size, the alignment and the
// records through its references. The old offsets are the input for the new ones, so the order in
// which entries are read and rewritten matters.
template <typename Impl>
ErrorCode ImageCommon<Impl>::ComputeSparseLayout(const ImageCreateInfo& info, uint8_t separateSurfaceCount,
                                                 Surface* const* surfaces, uint64_t& size, uint32_t& alignment,
                                                 SparseRequirements& requirements)
{
    requirements = {};
    if ((info.flags & VK_IMAGE_CREATE_PROTECTED_BIT) != 0) {
        return EC_SPARSE_PROTECTED;
    }
    if ((info.flags & VK_IMAGE_CREATE_SPARSE_RESIDENCY_BIT) == 0) {
        // Bound as a whole: no blocks, no tail, nothing to report.
        alignment = SPARSE_BINDING_ALIGNMENT;
        size = Utils::Pow2U64RoundUp(size, alignment);
    } else {
        alignment = SPARSE_RESIDENCY_ALIGNMENT;
        ImageLayout::SparseAspect aspects[SPARSE_ASPECT_RECORDS] = {};
        const uint8_t aspectCount = ImageLayout::GetSparseAspects(ImageLayout::FakedFormat(info), aspects);
        const uint32_t layers = info.arrayLayers;
        const uint64_t entries = ImageLayout::EntryCount(info);
        const uint8_t count = std::min(separateSurfaceCount, aspectCount);
        // Everything in 64 bits: an image whose layout outgrows the
        // reservation is refused, never reserved short.
        uint64_t placed = 0;
        // Surfaces are handled in ascending order, because the end of one is read from the first
        // entry of the next, which must still hold its old offset.
        for (uint8_t s = 0; s < count && entries != 0; ++s) {
            Surface* surface = surfaces[s];
            const Gpu::Dimensions block = FormatQuery::GetSparseImageBlockSize(aspects[s].format, info.samples);
            // For separate depth and stencil the block size follows each surface's own format, so
            // their tails may begin at different levels.
            const uint32_t tailLod = MipTailFirstLod(info, block);
            // The surface's bytes run from its first entry to the next
            // surface's first entry (or the end); the levels lie in order.
            const uint64_t end = s + 1 < separateSurfaceCount ? surfaces[s + 1][0].GetPlaneMemOffset(0) : size;
            // Without a tail this equals end, which makes the tail size below come to 0. It is
            // read before the loops move any entry of this surface.
            const uint64_t tailStart =
                tailLod < info.mipLevels ? surface[GetSurfaceIdx(layers, tailLod, 0)].GetPlaneMemOffset(0) : end;
            // Each level before the tail starts on a block in every layer,
            // so that binds of whole blocks line up with its texels: it
            // keeps the bytes up to the next entry (the tail's first, after
            // the last of them) and begins at the next block after the one
            // before it.  The tail's levels keep their places within it.
            const uint64_t headEntries = std::min<uint64_t>(entries, uint64_t{tailLod} * layers);
            uint64_t cursor = placed;
            for (uint64_t e = 0; e < headEntries; ++e) {
                Surface& entry = surface[e];
                const uint64_t offset = entry.GetPlaneMemOffset(0);
                // The next entry has not moved yet, so the difference is in old offsets. With
                // alignment 65536, entries at 0 and 70000 and the tail at 140000: the first stays
                // at 0 and leaves cursor at 70000, the second moves to 131072 and leaves it at
                // 201072, and the tail then starts at 262144.
                const uint64_t next = e + 1 < headEntries ? surface[e + 1].GetPlaneMemOffset(0) : tailStart;
                const uint64_t moved = Utils::Pow2U64RoundUp(cursor, alignment);
                // If the next offset does not lie beyond this one, the distance says nothing, and
                // the plane's own size is used.
                cursor = moved + (next > offset ? next - offset : entry.GetPlaneSize(0));
                entry.SetPlaneMemOffset(0, moved);
                // Provisional until memory is bound, as the layout left it.
                entry.SetPlaneAddr(0, moved);
            }
            const uint64_t newTail = Utils::Pow2U64RoundUp(cursor, alignment);
            for (uint64_t e = headEntries; e < entries; ++e) {
                Surface& entry = surface[e];
                // Shifts the tail's entries by one common distance. Continuing those numbers, an
                // entry at 150000 lay 10000 into the tail and moves to 272144.
                const uint64_t moved = entry.GetPlaneMemOffset(0) - tailStart + newTail;
                entry.SetPlaneMemOffset(0, moved);
                entry.SetPlaneAddr(0, moved);
            }
            // Rounded so that the next surface starts on a granule: 20000 tail bytes take 65536,
            // and placed becomes 327680.
            const uint64_t tailSize = Utils::Pow2U64RoundUp(end - tailStart, alignment);
            placed = newTail + tailSize;

            SparseImageMemoryRequirements& record = requirements.records[s];
            record.formatProperties.aspectMask = aspects[s].aspect;
            record.formatProperties.flags = SparseFlags(info.imageType);
            record.formatProperties.imageGranularity = {block.width, block.height, block.depth};
            record.imageMipTailFirstLod = tailLod;
            record.imageMipTailSize = tailLod < info.mipLevels ? tailSize : 0;
            record.imageMipTailOffset = tailLod < info.mipLevels ? newTail : 0;
            record.imageMipTailStride = 0;
        }
        requirements.count = count;
        size = placed;
    }
    // Tested for both kinds of image. The records are cleared as well, so a caller that ignores
    // the result reports none.
    if (size > SPARSE_MAX_SIZE) {
        requirements = {};
        return LogFail(EC_OUT_OF_DEVICE_MEMORY, LOG_LEVEL_ERROR, LOG_MODULE_CORE,
                       "sparse image size 0x%llx exceeds the sparse reservation", static_cast<unsigned long long>(size));
    }
    return EC_SUCCESS;
}

// Runs after the ordinary layout has set m_memorySize and m_memoryAlignment. The sparse layout
// works on local copies, which reach the members only once it succeeds. A failed reservation or
// bind leaves m_sparseMemory null, the state in which GetSparseAddr returns 0 and BindSurfaceMem
// refuses.
template <typename Impl>
ErrorCode ImageCommon<Impl>::InitSparse()
{
    SparseRequirements requirements = {};
    uint64_t size = m_memorySize;
    uint32_t alignment = m_memoryAlignment;
    const ErrorCode result =
        ComputeSparseLayout(m_createInfo, m_separateSurfaceCount, m_surfaces, size, alignment, requirements);
    if (result != EC_SUCCESS) {
        return result;
    }
    m_memoryAlignment = alignment;
    m_memorySize = size;
    if (m_device.memory == nullptr ||
        m_device.memory->Alloc(DEV_MEM_TYPE_SPARSE, m_memorySize, m_memoryAlignment, m_sparseMemory, nullptr) != 0) {
        m_sparseMemory = nullptr;
        return EC_OUT_OF_DEVICE_MEMORY;
    }
    // The image takes the reserved address range as its own here; BindSurfaceMem later puts memory
    // behind single entries.
    if (BindMemory(&m_device, m_sparseMemory->GetGpuAddr(), nullptr, nullptr) != EC_SUCCESS) {
        m_device.memory->Free(*m_sparseMemory);
        m_sparseMemory = nullptr;
        return EC_OUT_OF_DEVICE_MEMORY;
    }
    m_sparseRequirements = requirements;
    return EC_SUCCESS;
}

template <typename Impl>
void ImageCommon<Impl>::GetSparseMemoryRequirements(uint32_t& count, SparseImageMemoryRequirements* records) const
{
    CopySparseRecords(m_sparseRequirements, count, records);
}

template <typename Impl>
void ImageCommon<Impl>::GetImageSparseMemoryRequirements(const ImageCreateInfo& info, uint32_t& count,
                                                         SparseImageMemoryRequirements* records)
{
    SparseRequirements requirements = {};
    if ((info.flags & VK_IMAGE_CREATE_SPARSE_RESIDENCY_BIT) != 0) {
        Surface* surfaces[2] = {};
        if (!ImageLayout::CanLayOut(info) || CreateSurfaceArray(info, surfaces) != EC_SUCCESS) {
            KREL_LOG_ERROR(LOG_MODULE_CORE, "Create surface failed.");
            count = 0;
            return;
        }
        // Frees the temporary entries at the end of this block; the records are values and outlive
        // them.
        Utils::ScopeGuard release([&] { DestroySurface(info, surfaces); });
        const ImageLayout::SeparateSurfaces set = ImageLayout::GetSeparateSurfaces(info);
        uint64_t size = 0;
        uint32_t alignment = 0;
        // A layout refused by the sparse step below needs no branch: it comes back with cleared
        // requirements, so the query answers 0 records.
        ImageLayout::LayOut(info, set, surfaces, size, alignment);
        (void)ComputeSparseLayout(info, set.count, surfaces, size, alignment, requirements);
    }
    CopySparseRecords(requirements, count, records);
}

template <typename Impl>
uint64_t ImageCommon<Impl>::GetSparseAddr() const
{
    return m_sparseMemory == nullptr ? 0 : m_sparseMemory->GetGpuAddr();
}

template <typename Impl>
void ImageCommon<Impl>::GetMemoryRequirements(MemoryRequirements& requirements, uint32_t entry) const
{
    uint64_t size = 0;
    // A depth-stencil entry held in two surfaces needs memory for both; BindSurfaceMem consumes it
    // in this same surface order.
    for (uint8_t s = 0; s < m_separateSurfaceCount; ++s) {
        size += GetMemSize(entry, s);
    }
    requirements.size = size;
    requirements.alignment = m_memoryAlignment;
    requirements.memoryTypeBits = 0;
}

template <typename Impl>
DeviceMemory* ImageCommon<Impl>::GetDeviceMemory(uint32_t entry) const
{
    if (m_surfaces[0] == nullptr || entry >= m_surfaceEntryCount) {
        return nullptr;
    }
    // Surface 0 answers for the entry, because BindSurfaceMem gives all its surfaces the same
    // memory object.
    return m_surfaces[0][entry].GetBindMemory();
}

template <typename Impl>
uint64_t ImageCommon<Impl>::GetSurfaceOffsetInDevMem(Format format, uint32_t entry, uint32_t aspect) const
{
    const Surface* surface = GetSurface(format, aspect, entry);
    return surface == nullptr ? 0 : surface->GetOffsetInDevMem();
}

template <typename Impl>
bool ImageCommon<Impl>::GetSurfaceBindStatus(uint32_t entry) const
{
    // Without surfaces the loop would find nothing unbound and report true, hence the count test.
    if (entry >= m_surfaceEntryCount || m_separateSurfaceCount == 0) {
        return false;
    }
    for (uint8_t s = 0; s < m_separateSurfaceCount; ++s) {
        if (m_surfaces[s] == nullptr || !m_surfaces[s][entry].GetBindStatus()) {
            return false;
        }
    }
    return true;
}

// Needs a reservation, which both callers check before they call. Surfaces that are not bound are
// skipped, so an entry bound in part can be passed as well.
template <typename Impl>
void ImageCommon<Impl>::UnBindEntry(const DevMemAllocator& memory, uint32_t entry)
{
    if (entry >= m_surfaceEntryCount) {
        return;
    }
    for (uint8_t s = 0; s < m_separateSurfaceCount; ++s) {
        Surface& surface = m_surfaces[s][entry];
        if (!surface.GetBindStatus()) {
            continue;
        }
        (void)memory.UnBindSparse(*m_sparseMemory, surface.GetPlaneMemOffset(0), GetMemSize(entry, s));
        surface.SetBindMemory(nullptr, 0);
    }
}

template <typename Impl>
ErrorCode ImageCommon<Impl>::UnBindSurfaceMem(const ImageDeviceInfo* device, uint32_t count, const uint32_t* entries)
{
    // With any of these missing there is nothing to take back, and the call succeeds;
    // BindSurfaceMem fails without a device, its allocator or a reservation.
    if (device == nullptr || device->memory == nullptr || m_sparseMemory == nullptr || entries == nullptr) {
        return EC_SUCCESS;
    }
    for (uint32_t i = 0; i < count; ++i) {
        UnBindEntry(*device->memory, entries[i]);
    }
    return EC_SUCCESS;
}

template <typename Impl>
ErrorCode ImageCommon<Impl>::BindSurfaceMem(const ImageDeviceInfo* device, uint32_t count,
                                            const SurfaceMemBindInfo* infos)
{
    if (device == nullptr || device->memory == nullptr || m_sparseMemory == nullptr ||
        (count != 0 && infos == nullptr)) {
        return EC_FAILURE;
    }
    const DevMemAllocator& memory = *device->memory;
    for (uint32_t i = 0; i < count; ++i) {
        const SurfaceMemBindInfo& info = infos[i];
        // Checked before m_surfaces is indexed; a bad record skips the surface loop and goes
        // straight to the roll-back.
        bool bound = info.entry < m_surfaceEntryCount && info.memory != nullptr;
        uint64_t offset = info.offset;
        // The surfaces take consecutive parts of the caller's memory. With offset 65536, a depth
        // part of 131072 bytes is bound from 65536 and the stencil part from 196608.
        for (uint8_t s = 0; bound && s < m_separateSurfaceCount; ++s) {
            Surface& surface = m_surfaces[s][info.entry];
            const uint64_t bytes = GetMemSize(info.entry, s);
            if (memory.BindSparse(*m_sparseMemory, surface.GetPlaneMemOffset(0), bytes, *info.memory, offset) != 0) {
                bound = false;
                break;
            }
            // Recorded at once after each successful bind, because UnBindEntry goes by this status
            // to find what to undo.
            surface.SetBindMemory(info.memory, offset);
            offset += bytes;
        }
        if (!bound) {
            // Take back what this call bound, the failing entry included.
            for (uint32_t j = 0; j <= i; ++j) {
                // UnBindEntry checks the range again, so a failing record with an entry past the
                // end is passed over.
                UnBindEntry(memory, infos[j].entry);
            }
            return EC_FAILURE;
        }
    }
    return EC_SUCCESS;
}

// The member templates are defined in this source file, so other translation units link against
// the instantiations below. A member added above and used elsewhere needs its own line here.
template ErrorCode ImageCommon<ImageInternal>::ComputeSparseLayout(const ImageCreateInfo&, uint8_t, Surface* const*,
                                                                   uint64_t&, uint32_t&, SparseRequirements&);
template ErrorCode ImageCommon<ImageInternal>::InitSparse();
template void ImageCommon<ImageInternal>::GetSparseMemoryRequirements(uint32_t&, SparseImageMemoryRequirements*) const;
template void ImageCommon<ImageInternal>::GetImageSparseMemoryRequirements(const ImageCreateInfo&, uint32_t&,
                                                                           SparseImageMemoryRequirements*);
template uint64_t ImageCommon<ImageInternal>::GetSparseAddr() const;
template void ImageCommon<ImageInternal>::GetMemoryRequirements(MemoryRequirements&, uint32_t) const;
template DeviceMemory* ImageCommon<ImageInternal>::GetDeviceMemory(uint32_t) const;
template uint64_t ImageCommon<ImageInternal>::GetSurfaceOffsetInDevMem(Format, uint32_t, uint32_t) const;
template bool ImageCommon<ImageInternal>::GetSurfaceBindStatus(uint32_t) const;
template void ImageCommon<ImageInternal>::UnBindEntry(const DevMemAllocator&, uint32_t);
template ErrorCode ImageCommon<ImageInternal>::UnBindSurfaceMem(const ImageDeviceInfo*, uint32_t, const uint32_t*);
template ErrorCode ImageCommon<ImageInternal>::BindSurfaceMem(const ImageDeviceInfo*, uint32_t,
                                                              const SurfaceMemBindInfo*);

}  // namespace Core
