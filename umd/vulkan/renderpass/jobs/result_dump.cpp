/*
 * Writes the stored attachments of a render pass to files for debugging, in two stages. While
 * commands are recorded, CopyImageToBuffer creates a buffer per attachment mip level, records the
 * image-to-buffer conversions and parks a record in a mutex-guarded pending list. The sync command
 * recorded last carries the record's number; its callback, DumpToFile, takes the record out,
 * writes one file per slice and frees the buffers. Nothing is recorded unless the dump switch is
 * on. Colour becomes PPM, depth and stencil become raw bytes.
 */
#include "umd/vulkan/renderpass/jobs/result_dump.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>

#include "umd/mmngr/device_memory.h"
#include "umd/mmngr/device_memory_allocator.h"
#include "umd/utils/config/mdc_switches.h"
#include "umd/utils/dbg/dbg_log.h"
#include "umd/utils/secure/securec.h"
#include "umd/vulkan/cmdlist/command_list_pool.h"
#include "umd/vulkan/renderpass/jobs/transfer_hooks.h"
#include "umd/vulkan/device/device.h"
#include "umd/vulkan/device/sync_manager.h"
#include "umd/vulkan/renderpass/render_pass_instance.h"
#include "umd/vulkan/resource/buffer.h"
#include "umd/vulkan/resource/format_query.h"
#include "umd/vulkan/resource/image.h"
#include "umd/vulkan/resource/image_view.h"

namespace Core {

namespace {

constexpr char DEFAULT_RESULTS_DIRECTORY[] = "./results";
constexpr uint32_t ASPECT_COLOR = VK_IMAGE_ASPECT_COLOR_BIT;
constexpr uint32_t ASPECT_DEPTH = VK_IMAGE_ASPECT_DEPTH_BIT;
constexpr uint32_t ASPECT_STENCIL = VK_IMAGE_ASPECT_STENCIL_BIT;
// Colour is converted to 8-bit RGBA before it is written.
constexpr uint32_t DUMP_COLOR_FORMAT = VK_FORMAT_R8G8B8A8_UNORM;
constexpr uint32_t RGBA_TEXEL_BYTES = 4;
constexpr uint32_t RGB_TEXEL_BYTES = 3;
constexpr uint32_t DUMP_BUFFER_ALIGNMENT = 4096;
constexpr uint32_t PATH_BYTES = 256;
constexpr uint32_t DUMP_FILE_MODE = 0600;
constexpr mode_t RESULTS_DIRECTORY_MODE = 0777;
constexpr uint32_t WRITE_CHUNK_BYTES = 4096;

// Read by the recording thread and the completion thread.
std::atomic<bool> g_dumpSwitch{false};
std::atomic<uint32_t> g_dumpCounter{0};
// Holds the pointer and not a copy of the text, so a directory set by SetResultsDirectoryForTest
// must stay valid as long as a dump may read it.
std::atomic<const char*> g_resultsDirectory{DEFAULT_RESULTS_DIRECTORY};

// The dumps recorded and not yet written, by the number their sync
// command carries.  A command buffer runs its sync command at every
// submission: the first run takes the dump out, a later one finds nothing
// and so never reaches a record that is already freed.
struct PendingDump {
    uint64_t id;
    ResultDumpRecord* record;
    PendingDump* next;
};
// Guards the list head, the links between entries and g_nextPendingId.
std::mutex g_pendingMutex;
PendingDump* g_pending = nullptr;
// Starts at 1 because 0 is taken: AddPending returns it on failure, and as user data it would be a
// null pointer, which DumpToFile ignores.
uint64_t g_nextPendingId = 1;

// Returns the number to put in the sync command, or 0 if no entry could be allocated, in which
// case the caller still owns the record. The allocation happens before the lock is taken, which
// keeps the locked part short.
uint64_t AddPending(HostMemAllocator& host, ResultDumpRecord* record)
{
    auto* entry = host.NewObject<PendingDump>();
    if (entry == nullptr) {
        return 0;
    }
    const std::lock_guard<std::mutex> lock(g_pendingMutex);
    *entry = {g_nextPendingId++, record, g_pending};
    g_pending = entry;
    return entry->id;
}

ResultDumpRecord* TakePending(uint64_t id)
{
    PendingDump* entry = nullptr;
    {
        const std::lock_guard<std::mutex> lock(g_pendingMutex);
        // Walks the links rather than the entries, so removing the head and removing a later entry
        // are the same assignment.
        for (PendingDump** link = &g_pending; *link != nullptr; link = &(*link)->next) {
            if ((*link)->id == id) {
                entry = *link;
                *link = entry->next;
                break;
            }
        }
    }
    if (entry == nullptr) {
        return nullptr;
    }
    ResultDumpRecord* record = entry->record;
    // The entry was unlinked under the lock, so no other thread can find it and it can be freed
    // outside. record->host is the allocator that AddPending used, as CopyImageToBuffer gives the
    // same one to both.
    record->host->DeleteObject(entry);
    return record;
}

// D24_UNORM_S8_UINT gives depth and stencil, 0x2 | 0x4 = 0x6, and S8_UINT gives stencil alone. The
// result also decides the file type and part of the name in WriteConversion.
uint32_t AspectSetOf(uint32_t format)
{
    if (!FormatQuery::IsDepthStencilFormat(format)) {
        return ASPECT_COLOR;
    }
    return (FormatQuery::IsDepthFormat(format) ? ASPECT_DEPTH : 0) |
           (FormatQuery::HasStencilComponent(format) ? ASPECT_STENCIL : 0);
}

// For a combined depth-stencil format one stored aspect is enough, and then both are dumped, since
// the copy region takes the whole aspect set.
bool IsStored(const AttachmentInfo& description, uint32_t aspects)
{
    if (aspects == ASPECT_COLOR) {
        return description.storeOp == ATTACHMENT_STORE_OP_STORE;
    }
    if ((aspects & ASPECT_DEPTH) != 0 && description.storeOp == ATTACHMENT_STORE_OP_STORE) {
        return true;
    }
    return (aspects & ASPECT_STENCIL) != 0 && description.stencilStoreOp == ATTACHMENT_STORE_OP_STORE;
}

// The cast comes first so that the product is computed in 64 bits: a 32768 x 32768 colour slice
// takes 2^32 bytes, which would wrap to 0 in 32 bits.
uint64_t SliceSize(uint32_t format, const Image& image, uint32_t level)
{
    return static_cast<uint64_t>(ResultDumpDfx::BytesPerTexel(format)) * image.GetWidth(level) *
           image.GetHeight(level);
}

// A 256 x 256 colour level of depth 1 with six layers takes 262144 * 6 = 1572864 bytes. The buffer
// is created with this size and WriteConversion computes it again to find the slices, so both have
// to use this function.
uint64_t LevelSize(uint32_t format, const Image& image, const ImageView& view, uint32_t level)
{
    return SliceSize(format, image, level) * image.GetDepth(level) * view.GetLayerCount();
}

// Frees memory under the usage its binding moved it to, as freeing an
// application's memory does, so the memory histogram stays balanced.
void FreeDumpMemory(const DevMemAllocator& allocator, DeviceMemory& memory)
{
    DevMemAllocInfo info{};
    info.usageType = memory.GetMemoryUsageType();
    allocator.Free(memory, &info);
}

// A zeroed buffer of size bytes in GPU-written memory, or null.
Buffer* CreateDumpBuffer(const Device& device, HostMemAllocator& host, uint64_t size)
{
    const DevMemAllocator* allocator = device.GetDevMemAllocator();
    if (allocator == nullptr) {
        return nullptr;
    }
    auto* buffer = host.NewObject<Buffer>();
    if (buffer == nullptr) {
        return nullptr;
    }
    VkBufferCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    info.size = size;
    info.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    DeviceMemory* memory = nullptr;
    void* mapped = nullptr;
    // Init runs first and the || stops there on failure, so memory is allocated only for an
    // initialised buffer. Either way just the buffer object has to be deleted.
    if (buffer->Init(info, allocator, device.GetApiMode()) != VK_SUCCESS ||
        allocator->Alloc(DEV_MEM_TYPE_GPU_WRITTEN, size, DUMP_BUFFER_ALIGNMENT, memory) != EC_SUCCESS) {
        host.DeleteObject(buffer);
        return nullptr;
    }
    if (allocator->Map(memory, 0, size, &mapped) != EC_SUCCESS || mapped == nullptr) {
        FreeDumpMemory(*allocator, *memory);
        host.DeleteObject(buffer);
        return nullptr;
    }
    (void)memset_s(mapped, size, 0, size);
    // The zeros are pushed to the GPU before unmapping, so texels the conversion does not write
    // read back as 0 and not as leftover memory.
    allocator->SyncToGpu(memory, 0, size);
    allocator->UnMap(memory);
    // Once bound, the memory is reached through the buffer alone: ReleaseBuffer gets it back with
    // GetDeviceMemory.
    if (buffer->BindBufferMemory(memory->GetGpuAddr(), 0, memory) != EC_SUCCESS) {
        FreeDumpMemory(*allocator, *memory);
        host.DeleteObject(buffer);
        return nullptr;
    }
    return buffer;
}

// Creates path afresh for this process alone: a file already there (or a
// link put in its place) is removed, never written through.
int CreateDumpFile(const char* path)
{
    (void)unlink(path);
    // With O_EXCL the open fails if something has reappeared at the path since the unlink, and the
    // caller gets -1.
    return open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, DUMP_FILE_MODE);
}

// Repeats until everything is written, because write may accept only a part: if it takes 1000 of
// 4096 bytes, 3096 are left for the next turn. An interrupted call is retried. A return of 0
// counts as failure, so the loop cannot spin without progress.
bool WriteAll(int fd, const uint8_t* bytes, uint64_t count)
{
    while (count > 0) {
        const ssize_t written = write(fd, bytes, count);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return false;
        }
        bytes += written;
        count -= static_cast<uint64_t>(written);
    }
    return true;
}

// Writes a binary PPM: a text header, then three bytes per texel with alpha dropped. A failed
// write ends the loop and leaves a short file behind, with a warning.
void WritePpm(const char* path, const uint8_t* slice, uint64_t sliceSize, uint32_t width, uint32_t height)
{
    const int fd = CreateDumpFile(path);
    if (fd < 0) {
        KREL_LOG_WARN(LOG_MODULE_CORE, "Result Dump: Open file %s fail.", path);
        return;
    }
    char header[64];
    // For 64 x 32 this gives the lines P6, 64, 32 and 255, the last being the largest channel
    // value.
    const int length = snprintf(header, sizeof(header), "P6\n%u\n%u\n255\n", width, height);
    bool ok = length > 0 && static_cast<size_t>(length) < sizeof(header) &&
              WriteAll(fd, reinterpret_cast<const uint8_t*>(header), static_cast<uint64_t>(length));
    // Texels are RGBA; the image takes the first three bytes of each that
    // lies wholly inside the slice.
    uint8_t chunk[WRITE_CHUNK_BYTES];
    uint64_t used = 0;
    const uint64_t texels = static_cast<uint64_t>(width) * height;
    for (uint64_t t = 0; ok && t < texels && (t + 1) * RGBA_TEXEL_BYTES <= sliceSize; ++t) {
        // Flushes before a texel would be split: 1365 texels fill 4095 of the 4096 bytes, and the
        // next three bytes do not fit.
        if (used + RGB_TEXEL_BYTES > sizeof(chunk)) {
            ok = WriteAll(fd, chunk, used);
            used = 0;
        }
        (void)memcpy_s(chunk + used, sizeof(chunk) - used, slice + t * RGBA_TEXEL_BYTES, RGB_TEXEL_BYTES);
        used += RGB_TEXEL_BYTES;
    }
    if (ok && used > 0) {
        ok = WriteAll(fd, chunk, used);
    }
    if (!ok) {
        KREL_LOG_WARN(LOG_MODULE_CORE, "Result Dump: Write file %s fail.", path);
    }
    (void)close(fd);
}

// Writes no header, so a reader has to take format and size from the file name.
void WriteBin(const char* path, const uint8_t* slice, uint64_t sliceSize)
{
    const int fd = CreateDumpFile(path);
    if (fd < 0) {
        KREL_LOG_WARN(LOG_MODULE_CORE, "Result Dump: Open file %s fail.", path);
        return;
    }
    if (!WriteAll(fd, slice, sliceSize)) {
        KREL_LOG_WARN(LOG_MODULE_CORE, "Result Dump: Write file %s fail.", path);
    }
    (void)close(fd);
}

}  // namespace

// Sets the buffer size and the step between slices. The default covers colour of any format, which
// is converted to four-byte RGBA, and also four-byte depth such as D32_SFLOAT.
uint32_t ResultDumpDfx::BytesPerTexel(uint32_t format)
{
    switch (format) {
    case VK_FORMAT_D16_UNORM:
        return 2;
    case VK_FORMAT_S8_UINT:
        return 1;
    case VK_FORMAT_D16_UNORM_S8_UINT:
        return 3;
    case VK_FORMAT_D24_UNORM_S8_UINT:
    case VK_FORMAT_D32_SFLOAT_S8_UINT:
        return 5;
    default:
        return RGBA_TEXEL_BYTES;
    }
}

// Frees the memory and the buffer object and nulls the caller's pointer, so a second call does
// nothing. The memory pointer is fetched first, since the buffer is the way to reach it.
void ResultDumpDfx::ReleaseBuffer(const Device& device, HostMemAllocator& host, Buffer*& buffer)
{
    if (buffer == nullptr) {
        return;
    }
    DeviceMemory* memory = buffer->GetDeviceMemory();
    const DevMemAllocator* allocator = device.GetDevMemAllocator();
    if (memory != nullptr && allocator != nullptr) {
        FreeDumpMemory(*allocator, *memory);
    }
    host.DeleteObject(buffer);
    buffer = nullptr;
}

// Records the dump of the stored attachments after the rendering. A level that fails is logged and
// skipped, so the others are still dumped. Images and views are kept as plain pointers in the
// conversion list, so they have to live until DumpToFile has read them.
void ResultDumpDfx::CopyImageToBuffer(const RenderPassInstanceInternal& instance, CommandListPool& pool,
                                      CommandMemAllocator& memory, HostMemAllocator& host)
{
    const bool on = Rirar::MdcIsSwitchOn(Rirar::kSwitchDumpEnableResultDump);
    // The switch is read again at each call; the stored copy is what DumpToFile checks later on
    // the completion thread.
    g_dumpSwitch.store(on, std::memory_order_relaxed);
    if (!on) {
        return;
    }
    const RenderingInfo& info = instance.GetRenderingInfo();
    auto* conversions = host.NewObject<ResultDumpConversions>(host);
    if (conversions == nullptr) {
        KREL_LOG_WARN(LOG_MODULE_CORE, "Result Dump: Create attachInfo fail.");
        return;
    }
    auto* record = host.NewObject<ResultDumpRecord>();
    if (record == nullptr) {
        host.DeleteObject(conversions);
        KREL_LOG_WARN(LOG_MODULE_CORE, "Result Dump: Create dfxInfo fail.");
        return;
    }
    // Numbers are taken once each, whichever thread records.
    *record = {&host, info.GetDevice(), g_dumpCounter.fetch_add(1, std::memory_order_relaxed),
               instance.GetFramebufferId(), conversions};
    // The loop starts from this synchronisation. A conversion first turns the two channels round
    // and, once recorded, restores this order, so the next level and the final sync command begin
    // from the same state.
    SyncManager::PipelineStageSync(pool, SYNC_CHANNEL_RENDERING, SYNC_CHANNEL_TRANSFER, false);

    const Device* device = info.GetDevice();
    const TransferHooks* hooks = GetTransferHooks();
    const ImageViewVector& views = instance.GetImageViews();
    for (uint32_t i = 0; i < views.Size(); ++i) {
        const AttachmentInfo& description = info.GetAttachmentDescription(i);
        const uint32_t format = description.format;
        const uint32_t aspects = AspectSetOf(format);
        const ImageView* view = views[i];
        if (!IsStored(description, aspects) || view == nullptr || view->GetImage() == nullptr) {
            continue;
        }
        const Image& image = *view->GetImage();
        const uint32_t first = view->GetBaseMipLevel();
        // m is the image's own level number and not relative to the view: base level 2 with three
        // levels runs through 2, 3 and 4.
        for (uint32_t m = first; m < first + view->GetMipLevelCount(); ++m) {
            const uint64_t size = LevelSize(format, image, *view, m);
            if (size == 0) {
                KREL_LOG_WARN(LOG_MODULE_CORE, "Result Dump: Get the required buffer size fail.");
                continue;
            }
            // Without a device there is no buffer, so the dereferences of device below are reached
            // only when it is not null.
            Buffer* buffer = device != nullptr ? CreateDumpBuffer(*device, host, size) : nullptr;
            if (buffer == nullptr) {
                KREL_LOG_WARN(LOG_MODULE_CORE, "Result Dump: Create buffer fail.");
                continue;
            }
            SyncManager::PipelineStageSync(pool, SYNC_CHANNEL_TRANSFER, SYNC_CHANNEL_RENDERING, false);
            // Offset, row length and image height stay 0, which in Vulkan means tightly packed
            // from the start of the buffer. WriteConversion depends on that when it steps from
            // slice to slice. One region covers all layers of the view.
            VkBufferImageCopy region{};
            region.imageSubresource = {aspects, m, view->GetBaseArrayLayer(), view->GetLayerCount()};
            region.imageExtent = {image.GetWidth(m), image.GetHeight(m), image.GetDepth(m)};
            const uint32_t conversion = aspects == ASPECT_COLOR ? DUMP_COLOR_FORMAT : format;
            const ErrorCode converted =
                hooks != nullptr && hooks->convertImageToBuffer != nullptr
                    ? hooks->convertImageToBuffer(*device, host, memory, pool, image, region, *buffer, conversion)
                    : EC_FAILURE;
            if (converted != EC_SUCCESS) {
                KREL_LOG_WARN(LOG_MODULE_CORE, "Result Dump: Convert image to buffer fail.");
                ReleaseBuffer(*device, host, buffer);
                continue;
            }
            SyncManager::PipelineStageSync(pool, SYNC_CHANNEL_RENDERING, SYNC_CHANNEL_TRANSFER, false);
            if (!conversions->PushBack({i, &image, view, format, m, buffer})) {
                KREL_LOG_WARN(LOG_MODULE_CORE, "Result Dump: Record conversion information fail.");
                ReleaseBuffer(*device, host, buffer);
            }
        }
    }
    // An id of 0 means that there is nothing to write or no list entry, and then no sync command
    // is built.
    const uint64_t id = conversions->Empty() ? 0 : AddPending(host, record);
    if (id == 0) {
        host.DeleteObject(conversions);
        host.DeleteObject(record);
        return;
    }
    SyncParam param;
    param.srcMask = SYNC_CHANNEL_TRANSFER;
    param.dstMask = SyncManager::GetEmptySyncChannelMask();
    param.flags = SYNC_FLAG_DIAG_CALLBACK;
    param.callback = [](void* userData, Base::Msync* msync) { (void)DumpToFile(userData, msync); };
    // Carries the number itself in pointer form and not an address; DumpToFile casts it back.
    param.userData = reinterpret_cast<void*>(static_cast<uintptr_t>(id));
    SyncManager::BuildSyncCommand(pool, param);
}

int ResultDumpDfx::DumpToFile(void* userData, Base::Msync*)
{
    if (!g_dumpSwitch.load(std::memory_order_relaxed) || userData == nullptr) {
        return 0;
    }
    // From here on this call alone holds the record, so the rest needs no lock.
    ResultDumpRecord* record = TakePending(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(userData)));
    if (record == nullptr) {
        return 0;
    }
    // Refers to the allocator and not to the record, so it stays usable while the record is
    // deleted below.
    HostMemAllocator& host = *record->host;
    (void)mkdir(g_resultsDirectory.load(std::memory_order_relaxed), RESULTS_DIRECTORY_MODE);
    for (ResultDumpDfxAttachmentInfo& conversion : *record->conversions) {
        if (record->device != nullptr) {
            WriteConversion(*record->device, host, record->counter, record->framebufferId, conversion);
        }
    }
    // The list is reached through the record, so it has to go first.
    host.DeleteObject(record->conversions);
    host.DeleteObject(record);
    return 0;
}

// Writes one file per layer and depth slice of a single mip level. Every return after the first
// null test releases the buffer, which also clears conversion.buffer.
void ResultDumpDfx::WriteConversion(const Device& device, HostMemAllocator& host, uint32_t counter,
                                    uint32_t framebufferId, ResultDumpDfxAttachmentInfo& conversion)
{
    if (conversion.buffer == nullptr) {
        KREL_LOG_WARN(LOG_MODULE_CORE, "Result Dump: Buffer is null.");
        return;
    }
    const DevMemAllocator* allocator = device.GetDevMemAllocator();
    DeviceMemory* memory = conversion.buffer->GetDeviceMemory();
    const uint32_t format = conversion.format;
    const uint32_t m = conversion.mipLevel;
    if (allocator == nullptr || memory == nullptr || conversion.image == nullptr || conversion.imageView == nullptr) {
        KREL_LOG_WARN(LOG_MODULE_CORE, "Result Dump: Buffer is null.");
        ReleaseBuffer(device, host, conversion.buffer);
        return;
    }
    const Image& image = *conversion.image;
    const ImageView& view = *conversion.imageView;
    const uint64_t allocated = memory->GetAllocationSize();
    const uint64_t levelSize = LevelSize(format, image, view, m);
    // The slices are read from the first levelSize bytes of the mapping, so a smaller allocation
    // is refused before anything is mapped.
    if (allocated < levelSize) {
        ReleaseBuffer(device, host, conversion.buffer);
        KREL_LOG_WARN(LOG_MODULE_CORE, "Result Dump: Buffer size(%u) is less then single image(%u)",
                      static_cast<uint32_t>(allocated), static_cast<uint32_t>(levelSize));
        return;
    }
    void* mapped = nullptr;
    if (allocator->Map(memory, 0, allocated, &mapped) != EC_SUCCESS || mapped == nullptr) {
        ReleaseBuffer(device, host, conversion.buffer);
        KREL_LOG_WARN(LOG_MODULE_CORE, "Result Dump: Map device memory fail.");
        return;
    }
    // Makes the GPU's writes visible to the CPU, so it has to come before the first read of the
    // mapping.
    allocator->SyncToCpu(memory, 0, allocated);

    const uint32_t aspects = AspectSetOf(format);
    const uint64_t slice = SliceSize(format, image, m);
    const uint32_t width = image.GetWidth(m);
    const uint32_t height = image.GetHeight(m);
    const char* directory = g_resultsDirectory.load(std::memory_order_relaxed);
    const uint8_t* p = static_cast<const uint8_t*>(mapped);
    // Start of the last whole slice: with 1000-byte slices and a 6000-byte level it is offset
    // 5000, so p <= last lets exactly six slices through.
    const uint8_t* last = p + levelSize - slice;
    const uint32_t firstLayer = view.GetBaseArrayLayer();
    for (uint32_t layer = firstLayer; layer < firstLayer + view.GetLayerCount() && p <= last; ++layer) {
        // The depth of level 0 is only an upper limit for smaller levels: a 3D image of depth 8
        // has 4 slices at level 1, and there p <= last ends the loop.
        for (uint32_t z = 0; z < image.GetDepth(0) && p <= last; ++z) {
            // The longest text, _depth_stencil_, has 15 characters and fits with its terminator.
            char kind[24];
            if (aspects == ASPECT_COLOR) {
                (void)snprintf(kind, sizeof(kind), "_color_");
            } else {
                (void)snprintf(kind, sizeof(kind), "_%s%s", (aspects & ASPECT_DEPTH) != 0 ? "depth_" : "",
                               (aspects & ASPECT_STENCIL) != 0 ? "stencil_" : "");
            }
            char path[PATH_BYTES];
            // A result looks like
            // ./results/render_0_fbo_3_attch_0_color_37_miplevel_0_layer_0_depth_0_64x64.ppm,
            // where 37 is the VkFormat number of R8G8B8A8_UNORM. The format is the attachment's
            // own, even though colour was converted.
            const int length =
                snprintf(path, sizeof(path), "%s/render_%u_fbo_%u_attch_%u%s%u_miplevel_%u_layer_%u_depth_%u_%ux%u.%s",
                         directory, counter, framebufferId, conversion.attachment, kind, format, m, layer, z, width,
                         height, aspects == ASPECT_COLOR ? "ppm" : "bin");
            // A path that does not fit is skipped, never cut.
            if (length > 0 && static_cast<uint32_t>(length) < sizeof(path)) {
                if (aspects == ASPECT_COLOR) {
                    WritePpm(path, p, slice, width, height);
                } else {
                    WriteBin(path, p, slice);
                }
            }
            // Moves on even if the file was skipped or failed, so that later names still match
            // their data.
            p += slice;
        }
    }
    // The mapping has to end before ReleaseBuffer frees the memory under it.
    allocator->UnMap(memory);
    ReleaseBuffer(device, host, conversion.buffer);
}

// Null brings back the default directory. A dump already recorded uses whatever is set when its
// callback runs.
void ResultDumpDfx::SetResultsDirectoryForTest(const char* directory)
{
    g_resultsDirectory.store(directory != nullptr ? directory : DEFAULT_RESULTS_DIRECTORY, std::memory_order_relaxed);
}

// Also the number the next record will get. A record dropped because nothing was stored has used
// up a number as well.
uint32_t ResultDumpDfx::GetDumpCounter()
{
    return g_dumpCounter.load(std::memory_order_relaxed);
}

}  // namespace Core
