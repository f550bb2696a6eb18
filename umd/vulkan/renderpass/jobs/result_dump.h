// A debugging aid behind the "Dump.EnableResultDump" switch (off unless a
// test turns it on): every render pass that ends normally copies the stored
// contents of its attachments into buffers, and once the GPU has finished
// them a completion callback writes them as files under the results
// directory: colour as binary PPM images, depth and stencil as raw bytes.
//
// The copies are recorded at the end of the last subpass; the files are
// written on the thread that completes the pass's sync command.  A pass's
// dump is written once: a command buffer submitted again finds its dump
// already taken and writes nothing more, and a dump whose command buffer is
// never submitted is never written.
#ifndef UMD_VULKAN_RENDERPASS_JOBS_RESULT_DUMP_H
#define UMD_VULKAN_RENDERPASS_JOBS_RESULT_DUMP_H

#include <cstdint>

#include "umd/utils/containers/host_mem_allocator.h"
#include "umd/utils/containers/vector.h"

namespace Base {
class Msync;
}  // namespace Base

namespace Core {

class Buffer;
class CommandListPool;
class CommandMemAllocator;
class Device;
class Image;
class ImageView;
class RenderPassInstanceInternal;

// One attachment level copied into a buffer, which the record owns with
// its device memory.
struct ResultDumpDfxAttachmentInfo {
    uint32_t attachment;
    const Image* image;
    const ImageView* imageView;
    uint32_t format;
    uint32_t mipLevel;
    Buffer* buffer;
};
using ResultDumpConversions = Utils::Vector<ResultDumpDfxAttachmentInfo>;

// The completion callback's user data: the files of one render pass.
struct ResultDumpRecord {
    HostMemAllocator* host;
    const Device* device;
    uint32_t counter;
    uint32_t framebufferId;
    ResultDumpConversions* conversions;
};

class ResultDumpDfx {
public:
    // Records, at the end of a pass, the copies of its stored attachments
    // and the sync command whose completion writes them.  Nothing when the
    // switch is off; a failure is a warning and never fails the pass.
    static void CopyImageToBuffer(const RenderPassInstanceInternal& instance, CommandListPool& pool,
                                  CommandMemAllocator& memory, HostMemAllocator& host);
    // Writes the files of the dump the user data names, then frees it;
    // returns 0.  The msync is not used.
    static int DumpToFile(void* userData, Base::Msync* msync);

    // Writes one conversion's files for the pass numbered counter on frame
    // buffer framebufferId, then releases its buffer.
    static void WriteConversion(const Device& device, HostMemAllocator& host, uint32_t counter,
                                uint32_t framebufferId, ResultDumpDfxAttachmentInfo& conversion);
    // Bytes a dump keeps per texel of an attachment of this format: colour
    // is converted to 8-bit RGBA.
    static uint32_t BytesPerTexel(uint32_t format);
    // Releases a dump buffer and its device memory.
    static void ReleaseBuffer(const Device& device, HostMemAllocator& host, Buffer*& buffer);

    // Test seam: the folder the files go to, a string that outlives its use;
    // null gives back "./results".  Never taken from outside input.
    static void SetResultsDirectoryForTest(const char* directory);
    // The number the next dumped pass gets.
    static uint32_t GetDumpCounter();
};

}  // namespace Core

#endif
