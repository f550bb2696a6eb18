/*
 * Decides when an image is created which of its surfaces are stored block-compressed and whether
 * its mips get tile-CRC buffers, then allocates and publishes the memory both need.
 * ImageEnhanceCommon drives the two halves in a fixed order, compression first and CRCs only if
 * that succeeded. The init step settles flags and sizes, and a bind step must follow, since header
 * and CRC addresses read 0 until then. A failed header allocation fails the bind, while a failed
 * CRC allocation only leaves the CRC addresses at 0. Surfaces are numbered layer + arrayLayers *
 * mip throughout.
 */
#include "umd/vulkan/resource/image_enhance.h"

#include <array>
#include <cstring>

#include "umd/mmngr/device_memory.h"
#include "umd/mmngr/device_memory_allocator.h"
#include "umd/mmngr/mmngr_histogram.h"
#include "umd/utils/config/mdc_switches.h"
#include "umd/utils/core/bits.h"
#include "umd/utils/dbg/dbg_log.h"
#include "umd/vulkan/resource/format_query.h"
#include "umd/vulkan/resource/image.h"

namespace Core {

namespace {

// Row count of the format table. GetFormatVrlcEnable and GetVrlcBlockSize compare against it
// before they index, so a larger format value never reaches the array.
constexpr uint32_t VIEW_FORMAT_ROWS = 256;
constexpr uint32_t VIEW_FORMAT_NONE = 255;
// These two layout values carry their own block shape, which GetVrlcBlockSize returns in place of
// the one in the format's row.
constexpr uint32_t LAYOUT_VRLC_32X4 = 3;
constexpr uint32_t LAYOUT_VRLC_16X8 = 4;
// Tested twice: CheckVrlc applies it to the whole image, AssignVrlcFlag to each mip.
constexpr uint32_t MIN_VRLC_EXTENT = 32;
constexpr uint32_t ENLARGE_BLOCK = 32;
constexpr uint32_t HEADER_ADDRESS_BITS = 48;

// The flag, usage, tiling and image type values below equal the Vulkan enum values, because
// ImageCreateInfo fields are compared with them directly.
constexpr uint32_t CREATE_SPARSE_BINDING = 0x1;
constexpr uint32_t CREATE_SPARSE_RESIDENCY = 0x2;
constexpr uint32_t CREATE_MUTABLE_FORMAT = 0x8;
constexpr uint32_t CREATE_ALIAS = 0x400;
constexpr uint32_t CREATE_PROTECTED = 0x800;
// TRANSFER_SRC, TRANSFER_DST, SAMPLED, COLOR_ATTACHMENT,
// DEPTH_STENCIL_ATTACHMENT and INPUT_ATTACHMENT.
constexpr uint32_t VRLC_USAGE_MASK = 0xB7;
constexpr uint32_t USAGE_COLOR_ATTACHMENT = 0x10;
constexpr uint32_t USAGE_TRANSIENT_ATTACHMENT = 0x40;
constexpr uint32_t USAGE_SHADING_RATE_ATTACHMENT = 0x100;
constexpr uint32_t USAGE_DENSITY_MAP = 0x200;
constexpr uint32_t TILING_OPTIMAL = 0;
constexpr uint32_t TILING_LINEAR = 1;
constexpr uint32_t IMAGE_TYPE_2D = 1;
constexpr Format FORMAT_D32_SFLOAT_S8_UINT = 130;

// Each mip is rounded up to whole 128x64 pixel areas before its CRC strides are computed, so even
// a 1x1 mip gets a full area.
constexpr uint32_t CRC_ALIGN_WIDTH = 128;
constexpr uint32_t CRC_ALIGN_HEIGHT = 64;
// 16 CRC bytes per 512 bytes of pixels: bits per pixel / 256 per column.
constexpr uint32_t CRC_BITS_DIVISOR = 256;

using FormatRow = ImageBlockCompress::FormatRow;

// The rows of one block shape: view formats as a closed range list.
struct FormatRowGroup {
    // Both ends are included, and last must stay below VIEW_FORMAT_ROWS: the table is filled
    // during constant evaluation, where an index past the array does not compile.
    uint32_t first;
    uint32_t last;
    FormatRow row;
};

// The ranges do not overlap, so their order has no effect. A row with enable false but a real
// block size (70, 77, 91, 128) is refused by CheckVrlc yet still gives alignment queries a block
// to work with.
constexpr FormatRowGroup FORMAT_ROW_GROUPS[] = {
    {2, 8, {true, 16, 16, 1}},      {9, 9, {true, 32, 16, 1}},     {13, 14, {true, 32, 16, 1}},
    {16, 16, {true, 16, 16, 1}},    {20, 21, {true, 16, 16, 1}},   {23, 23, {true, 16, 8, 1}},
    {27, 30, {true, 16, 8, 1}},     {34, 37, {true, 16, 8, 1}},    {41, 44, {true, 16, 8, 1}},
    {48, 50, {true, 16, 8, 1}},     {58, 58, {true, 16, 8, 1}},    {62, 62, {true, 16, 8, 1}},
    {64, 64, {true, 16, 8, 1}},     {68, 68, {true, 16, 8, 1}},    {70, 70, {false, 16, 16, 1}},
    {74, 76, {true, 16, 16, 1}},    {77, 77, {false, 16, 8, 1}},   {81, 83, {true, 16, 8, 1}},
    {88, 90, {true, 8, 8, 1}},      {91, 91, {false, 8, 8, 1}},    {95, 97, {true, 8, 8, 1}},
    {98, 100, {true, 16, 8, 1}},    {122, 122, {true, 16, 8, 1}},  {124, 124, {true, 16, 16, 1}},
    {125, 126, {true, 16, 8, 1}},   {128, 128, {false, 16, 16, 1}}, {129, 130, {true, 16, 8, 1}},
    {VIEW_FORMAT_NONE, VIEW_FORMAT_NONE, {false, 0, 0, 0}},
};

constexpr std::array<FormatRow, VIEW_FORMAT_ROWS> BuildFormatTable()
{
    std::array<FormatRow, VIEW_FORMAT_ROWS> table{};
    for (FormatRow& row : table) {
        // Formats outside the groups get a 1x1 block, which makes every range count as aligned.
        // The last row is overwritten with 0x0 instead, which IsMultiple rejects, so no range is
        // aligned for it unless the layout supplies the block.
        row = {false, 1, 1, 1};
    }
    for (const FormatRowGroup& group : FORMAT_ROW_GROUPS) {
        for (uint32_t format = group.first; format <= group.last; ++format) {
            table[format] = group.row;
        }
    }
    return table;
}

constexpr std::array<FormatRow, VIEW_FORMAT_ROWS> FORMAT_VRLC_TABLE = BuildFormatTable();

uint32_t ShiftedExtent(uint32_t extent, uint32_t level)
{
    // Shifting a 32-bit value by 32 or more is undefined in C++, hence the level test. The result
    // is at least 1, as for Vulkan mip sizes: 5 at level 3 gives 0, returned as 1.
    const uint32_t shifted = level < 32 ? extent >> level : 0;
    return shifted == 0 ? 1 : shifted;
}

bool IsMultiple(uint32_t value, uint32_t block)
{
    // The zero test comes first because value % 0 is undefined. A value of 0 is a multiple of any
    // non-zero block.
    return block != 0 && value % block == 0;
}

// Allocation and release both build their info here, so that Free receives the same usage and
// sysCache setting as Alloc. Headers pass true for sysCache, CRC buffers false.
DevMemAllocInfo EnhanceMemoryInfo(uint32_t usage, bool sysCache)
{
    DevMemAllocInfo info = {};
    info.sysCache = sysCache ? 1 : 0;
    info.usageType = usage;
    return info;
}

}  // namespace

// ---- VRLC block compression -------------------------------------------------------------

ImageBlockCompress::ImageBlockCompress(const HostMemAllocator& allocator)
    : m_enable(allocator), m_address(allocator), m_yuvAddress(allocator)
{
}

ImageBlockCompress::~ImageBlockCompress()
{
    FreeHeaderMemory();
}

bool ImageBlockCompress::GetFormatVrlcEnable(Gpu::ViewFormat format)
{
    return format < VIEW_FORMAT_ROWS && FORMAT_VRLC_TABLE[format].enable;
}

// Answers for the image as a whole from its creation parameters. A true result does not mean that
// every mip is compressed, since AssignVrlcFlag still leaves out the small ones.
bool ImageBlockCompress::CheckVrlc(const ImageCreateInfo& info)
{
    if (Rirar::MdcIsSwitchOn(Rirar::kSwitchDisableVrlc)) {
        return false;
    }
    const Gpu::ViewFormat viewFormat = FormatQuery::GetViewFormat(info.format);
    if (info.tiling != TILING_OPTIMAL || !GetFormatVrlcEnable(viewFormat) || info.imageType != IMAGE_TYPE_2D) {
        return false;
    }
    // Sparse residency needs no bit of its own here, because Vulkan requires sparse binding to be
    // set with it.
    if ((info.flags & (CREATE_PROTECTED | CREATE_MUTABLE_FORMAT | CREATE_ALIAS | CREATE_SPARSE_BINDING)) != 0) {
        return false;
    }
    // Any usage bit outside the mask refuses the image. Usage 0x14 (sampled, colour attachment)
    // passes, while 0x18 leaves 0x08, the storage bit, and fails.
    if ((info.usage & ~VRLC_USAGE_MASK) != 0 || info.width < MIN_VRLC_EXTENT || info.height < MIN_VRLC_EXTENT) {
        return false;
    }
    // The hardware compresses no multisampled 8-bit surface, no 4-sample
    // 16-bit one, and no 4-sample D32S8.
    const uint32_t bits = FormatQuery::GetBits(viewFormat, 0);
    if ((bits == 8 && info.samples != 1) || (bits == 16 && info.samples == 4)) {
        return false;
    }
    return !(info.format == FORMAT_D32_SFLOAT_S8_UINT && info.samples == 4);
}

// Sets one flag per surface from the size of its mip; all layers of a mip share the answer. For a
// 256x64 image, mip 1 (128x32) is still large and mip 2 (64x16) is not.
void ImageBlockCompress::AssignVrlcFlag(const ImageCreateInfo& info)
{
    for (uint32_t m = 0; m < info.mipLevels; ++m) {
        const bool large = ShiftedExtent(info.width, m) >= MIN_VRLC_EXTENT &&
                           ShiftedExtent(info.height, m) >= MIN_VRLC_EXTENT;
        for (uint32_t l = 0; l < info.arrayLayers; ++l) {
            // Layers of one mip are adjacent: with 2 layers, layer 1 of mip 1 is surface 1 + 2 * 1
            // = 3. The sum is 64-bit so that large counts cannot wrap to a valid index.
            const uint64_t surface = static_cast<uint64_t>(l) + static_cast<uint64_t>(info.arrayLayers) * m;
            if (surface < m_enable.Size()) {
                m_enable[surface] = large;
            }
        }
    }
}

// Can run again on a used object: old headers are released and old addresses dropped first. An
// image that fails CheckVrlc is still a success, just with every surface plain.
ErrorCode ImageBlockCompress::Init(const ImageCreateInfo& info, uint32_t surfaceCount)
{
    FreeHeaderMemory();
    m_address.Clear();
    m_yuvAddress.Clear();
    m_format = info.format;
    m_width = info.width;
    m_height = info.height;
    m_samples = info.samples;
    // The flags must be sized before AssignVrlcFlag runs, as it skips indices beyond the vector.
    if (!m_enable.Assign(surfaceCount, false)) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    if (CheckVrlc(info)) {
        AssignVrlcFlag(info);
    }
    return EC_SUCCESS;
}

// For images whose headers are supplied from outside. The caller's vrlcEnabled is taken as given,
// without CheckVrlc, and exactly one surface is accepted. The address slots are created here, so
// this must come before either BindExternalMemory overload.
ErrorCode ImageBlockCompress::InitExternal(const ImageCreateInfo& info, uint32_t surfaceCount, bool vrlcEnabled)
{
    if (surfaceCount != 1) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    FreeHeaderMemory();
    m_format = info.format;
    m_width = info.width;
    m_height = info.height;
    m_samples = info.samples;
    if (!m_enable.Assign(1, vrlcEnabled) || !m_address.Assign(1, 0)) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    m_yuvAddress.Clear();
    // Only YUV formats get an entry, holding one header address for each of two planes. For other
    // formats the vector stays empty and the plane overload of BindExternalMemory fails its index
    // check.
    if (FormatQuery::IsYuv(info.format) && !m_yuvAddress.PushBack(YuvHeaders{{0, 0}})) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    // From here on FreeHeaderMemory leaves the addresses alone, as they do not point into memory
    // this object owns.
    m_external = true;
    return EC_SUCCESS;
}

// Sums header bytes over the compressed surfaces only. Plane sizes of 1 MiB and 256 KiB need 8192
// + 2048 = 10240 bytes; 0 means that no header is needed.
uint64_t ImageBlockCompress::CalculateVrlcHeader(const Surface* surfaces, uint32_t count) const
{
    uint64_t size = 0;
    for (uint32_t i = 0; i < count; ++i) {
        if (GetEnable(i)) {
            size += surfaces[i].GetPlaneSize(0) / VRLC_PAYLOAD_BYTES_PER_HEADER_BYTE;
        }
    }
    return size;
}

// Places the headers of all compressed surfaces in one allocation and records where each begins.
// The surfaces array must hold count entries in the same order as the enable flags.
ErrorCode ImageBlockCompress::BindMemory(const ImageDeviceInfo& device, const Surface* surfaces, uint32_t count)
{
    if (surfaces == nullptr || count == 0) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    // Binding again replaces the earlier headers, so they are released before the member pointers
    // are overwritten.
    FreeHeaderMemory();
    const uint64_t size = CalculateVrlcHeader(surfaces, count);
    if (size == 0) {
        return EC_SUCCESS;
    }
    // An image placed straight into command memory has no allocator to
    // take headers from: it is simply kept plain.
    if (device.memory == nullptr) {
        (void)m_enable.Assign(m_enable.Size(), false);
        return EC_SUCCESS;
    }
    // Without its header a surface cannot be read or written compressed:
    // the whole image falls back to the plain form and the bind fails.
    DeviceMemory* memory = nullptr;
    const DevMemAllocInfo info = EnhanceMemoryInfo(Mmngr::MEM_USAGE_VRLC_HEADER, true);
    if (device.memory->Alloc(ENHANCE_MEMORY_TYPE, size, VRLC_HEADER_ALIGNMENT, memory, &info) != EC_SUCCESS ||
        memory == nullptr || memory->GetCpuAddr() == 0) {
        if (memory != nullptr) {
            device.memory->Free(*memory, &info);
        }
        (void)m_enable.Assign(m_enable.Size(), false);
        return LogFail(EC_OUT_OF_DEVICE_MEMORY, LOG_LEVEL_ERROR, LOG_MODULE_CORE,
                       "Alloc vrlc header memory failed, size %lu.", static_cast<unsigned long>(size));
    }
    // The whole block is filled through the CPU mapping and then synced, so the GPU finds defined
    // header bytes before it first writes a surface.
    std::memset(reinterpret_cast<void*>(memory->GetCpuAddr()), VRLC_HEADER_FILL, size);
    memory->DeviceMemRangeSyncToGpu(0, size);
    // Ownership is recorded before the next step that can fail, because FreeHeaderMemory releases
    // only what these members name. The allocator pointer is borrowed and must stay valid until
    // the headers are freed.
    m_headerAllocator = device.memory;
    m_headerMemory = memory;
    if (!m_address.Assign(count, 0)) {
        FreeHeaderMemory();
        return EC_OUT_OF_HOST_MEMORY;
    }
    uint64_t offset = 0;
    // Must skip the same surfaces and use the same division as CalculateVrlcHeader, or the offsets
    // would run past the allocation. With header sizes of 8192 and 2048, the second surface starts
    // at base + 8192. Plain surfaces keep address 0.
    for (uint32_t i = 0; i < count; ++i) {
        if (!GetEnable(i)) {
            continue;
        }
        m_address[i] = memory->GetCpuAddr() + offset;
        offset += surfaces[i].GetPlaneSize(0) / VRLC_PAYLOAD_BYTES_PER_HEADER_BYTE;
    }
    return EC_SUCCESS;
}

// Stores an address without taking ownership of the memory. After Init alone the address vector is
// empty, so every index is refused.
ErrorCode ImageBlockCompress::BindExternalMemory(uint64_t headerAddress, uint32_t surfaceIndex)
{
    if (surfaceIndex >= m_address.Size()) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    // Texture descriptors keep header address bits 8-47: a header off a
    // 256-byte boundary or past 48 bits cannot be named.
    if ((headerAddress >> HEADER_ADDRESS_BITS) != 0 || (headerAddress % VRLC_HEADER_ALIGNMENT) != 0) {
        return EC_FAILURE;
    }
    m_address[surfaceIndex] = headerAddress;
    return EC_SUCCESS;
}

ErrorCode ImageBlockCompress::BindExternalMemory(uint64_t headerAddress, uint32_t surfaceIndex, uint8_t plane)
{
    if (surfaceIndex >= m_yuvAddress.Size() || plane > 1) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    m_yuvAddress[surfaceIndex].address[plane] = headerAddress;
    return EC_SUCCESS;
}

uint64_t ImageBlockCompress::GetYuvHeaderAddress(uint32_t surface, uint8_t plane) const
{
    return surface < m_yuvAddress.Size() && plane <= 1 ? m_yuvAddress[surface].address[plane] : 0;
}

// Clears only the flag. The header memory and its address stay in place, but GetProperty then
// reports a header address of 0 for this surface.
void ImageBlockCompress::SetDecompressed(uint32_t surface)
{
    if (surface < m_enable.Size()) {
        m_enable[surface] = false;
    }
}

// Does nothing harmful when called twice, since the pointers are cleared after the release. Init,
// InitExternal, BindMemory, Destroy and the destructor all rely on that.
void ImageBlockCompress::FreeHeaderMemory()
{
    if (m_headerAllocator != nullptr && m_headerMemory != nullptr) {
        const DevMemAllocInfo info = EnhanceMemoryInfo(Mmngr::MEM_USAGE_VRLC_HEADER, true);
        m_headerAllocator->Free(*m_headerMemory, &info);
    }
    m_headerAllocator = nullptr;
    m_headerMemory = nullptr;
    // No address may outlive the memory it points into.
    for (uint64_t i = 0; i < m_address.Size() && !m_external; ++i) {
        m_address[i] = 0;
    }
}

void ImageBlockCompress::Destroy()
{
    FreeHeaderMemory();
}

// An out-of-range format is answered before the layout is looked at, and the layout in turn takes
// precedence over the format's row.
VrlcBlockSize ImageBlockCompress::GetVrlcBlockSize(Gpu::ViewFormat format, uint32_t layout)
{
    if (format >= VIEW_FORMAT_ROWS) {
        return {1, 1, 1};
    }
    if (layout == LAYOUT_VRLC_32X4) {
        return {32, 4, 1};
    }
    if (layout == LAYOUT_VRLC_16X8) {
        return {16, 8, 1};
    }
    const FormatRow& row = FORMAT_VRLC_TABLE[format];
    return {row.width, row.height, row.depth};
}

// The near edges must lie on block boundaries; the far edges may instead reach the image border,
// where no pixels follow. With 16x16 blocks in a 100x100 image, 0 to 100 is aligned, but 0 to 90
// is not, as 90 % 16 is 10.
bool ImageBlockCompress::AlignedToVrlcBlockSize(uint32_t layout, const Range2D& range) const
{
    const VrlcBlockSize block = GetVrlcBlockSize(FormatQuery::GetViewFormat(m_format), layout);
    return IsMultiple(range.x0, block.width) && IsMultiple(range.y0, block.height) &&
           (IsMultiple(range.x1, block.width) || range.x1 >= m_width) &&
           (IsMultiple(range.y1, block.height) || range.y1 >= m_height);
}

// Grows a box outward in steps of 32, a multiple of every non-zero block side used above, so one
// step suits all formats. The box (40, 64)-(70, 96) becomes (32, 32)-(96, 96). The far edges are
// not clamped to the image and may pass its border.
Range2D ImageBlockCompress::EnlargeToVrlcBlockBoundary(const Range2D& range)
{
    // A minimum on a block boundary still moves one block down.
    auto lower = [](uint32_t v) { return v >= ENLARGE_BLOCK ? (v - 1) / ENLARGE_BLOCK * ENLARGE_BLOCK : 0; };
    auto upper = [](uint32_t v) { return Utils::DivCeil<uint32_t>(v, ENLARGE_BLOCK) * ENLARGE_BLOCK; };
    return {lower(range.x0), lower(range.y0), upper(range.x1), upper(range.y1)};
}

// ---- tile CRCs --------------------------------------------------------------------------

ImageCrc::ImageCrc(const HostMemAllocator& allocator) : m_planes(allocator) {}

ImageCrc::~ImageCrc()
{
    Destroy();
}

// Accepts only single-sampled, single-layer images. With one layer the surface number equals the
// mip level, which is why GetProperty can hand its surface index to ImageCrc as a mip.
bool ImageCrc::PreferCrc(const ImageCreateInfo& info)
{
    if (Rirar::MdcIsSwitchOn(Rirar::kSwitchDisableCrc)) {
        return false;
    }
    if (info.tiling == TILING_LINEAR || info.samples != 1 || info.depth != 1 || info.arrayLayers != 1) {
        return false;
    }
    if ((info.flags & (CREATE_PROTECTED | CREATE_SPARSE_BINDING | CREATE_SPARSE_RESIDENCY)) != 0) {
        return false;
    }
    const uint32_t refused = USAGE_TRANSIENT_ATTACHMENT | USAGE_SHADING_RATE_ATTACHMENT | USAGE_DENSITY_MAP;
    return (info.usage & USAGE_COLOR_ATTACHMENT) != 0 && (info.usage & refused) == 0;
}

// Computes one plane description per mip without allocating device memory; addresses stay 0 until
// BindMemory.
void ImageCrc::Init(const ImageCreateInfo& info)
{
    // Memory from an earlier use has to go first, since it was laid out for the old plane sizes.
    Destroy();
    m_planes.Clear();
    m_enable = PreferCrc(info);
    if (!m_enable) {
        return;
    }
    // The CRCs cover the pixels as the image stores them, one texel at a
    // time (colour targets are never block-compressed).
    const uint32_t bitsPerPixel = FormatQuery::GetBitsPerClump(info.format, 0, false);
    for (uint32_t m = 0; m < info.mipLevels; ++m) {
        // An extent that shifts down to 0 is kept as 0 here and becomes one full alignment step
        // below.
        const uint32_t width = m < 32 ? info.width >> m : 0;
        const uint32_t height = m < 32 ? info.height >> m : 0;
        const uint32_t alignedWidth = width == 0 ? CRC_ALIGN_WIDTH : Utils::Pow2U32RoundUp(width, CRC_ALIGN_WIDTH);
        const uint32_t alignedHeight =
            height == 0 ? CRC_ALIGN_HEIGHT : Utils::Pow2U32RoundUp(height, CRC_ALIGN_HEIGHT);
        CrcPlane plane = {};
        // Worked case: 1920x1080 at 32 bits aligns to 1920x1088, giving a row stride of 1920 * 32
        // / 256 = 240 and a surface stride of 240 * 1088 = 261120. Adding the 512 bytes before the
        // data gives 261632, already a multiple of 512.
        plane.rowStride = alignedWidth * bitsPerPixel / CRC_BITS_DIVISOR;
        plane.surfaceStride = plane.rowStride * alignedHeight;
        plane.size = (plane.surfaceStride + CRC_DATA_OFFSET + CRC_BUFFER_ALIGNMENT - 1) / CRC_BUFFER_ALIGNMENT *
                     CRC_BUFFER_ALIGNMENT;
        // A plane that cannot be kept leaves the image without CRCs.
        if (!m_planes.PushBack(plane)) {
            m_planes.Clear();
            m_enable = false;
            return;
        }
    }
}

void ImageCrc::ResetAddresses()
{
    for (uint64_t i = 0; i < m_planes.Size(); ++i) {
        m_planes[i].address = 0;
    }
}

// Returns nothing because CRCs are optional and the image works without them. Once memory is held,
// further calls do nothing, so repeated external binds do not allocate again.
void ImageCrc::BindMemory(const ImageDeviceInfo& device)
{
    if (!m_enable || device.memory == nullptr || m_memory != nullptr) {
        return;
    }
    // All mips share one allocation. Each size is a multiple of CRC_BUFFER_ALIGNMENT, so every
    // plane start keeps the alignment of the base.
    uint64_t total = 0;
    for (uint64_t i = 0; i < m_planes.Size(); ++i) {
        total += m_planes[i].size;
    }
    if (total == 0) {
        return;
    }
    const DevMemAllocInfo info = EnhanceMemoryInfo(Mmngr::MEM_USAGE_CRC_BUFFER, false);
    DeviceMemory* memory = nullptr;
    if (device.memory->Alloc(ENHANCE_MEMORY_TYPE, total, CRC_BUFFER_ALIGNMENT, memory, &info) != EC_SUCCESS ||
        memory == nullptr) {
        ResetAddresses();
        return;
    }
    uint64_t offset = 0;
    for (uint64_t i = 0; i < m_planes.Size(); ++i) {
        Mmngr::MemoryMapHandle handle;
        // Only the flag bytes at the start of each plane are mapped, as the CPU initialises
        // nothing else.
        if (memory->DeviceMemRangeMap(offset, CRC_FLAG_BYTES, handle) != 0 || handle.GetCpuAddr() == nullptr) {
            // No render target may be pointed at memory that is going.
            ResetAddresses();
            device.memory->Free(*memory, &info);
            KREL_LOG_WARN(LOG_MODULE_CORE, "Map crc buffer failed, the image keeps no crc.");
            return;
        }
        // Clears the valid flag so that leftover memory contents are not taken for it. The sync
        // uses the mapping handle and therefore comes before the unmap.
        std::memset(handle.GetCpuAddr(), 0, CRC_FLAG_BYTES);
        memory->DeviceMemRangeSyncToGpu(0, CRC_FLAG_BYTES, handle, false);
        memory->DeviceMemRangeUnmap(handle);
        m_planes[i].address = memory->GetGpuAddr() + offset;
        offset += m_planes[i].size;
    }
    // Set only once every plane is ready. The failure paths above leave m_memory null, so a later
    // bind can try again.
    m_allocator = device.memory;
    m_memory = memory;
}

// Releases the memory but keeps the planes and the enable flag, so strides can still be queried
// and BindMemory can run again.
void ImageCrc::Destroy()
{
    if (m_allocator != nullptr && m_memory != nullptr) {
        const DevMemAllocInfo info = EnhanceMemoryInfo(Mmngr::MEM_USAGE_CRC_BUFFER, false);
        m_allocator->Free(*m_memory, &info);
    }
    m_allocator = nullptr;
    m_memory = nullptr;
    ResetAddresses();
}

// ---- the enhancement state --------------------------------------------------------------

template <typename Impl>
ErrorCode ImageEnhanceCommon<Impl>::Init(const ImageCreateInfo& info, uint32_t surfaceCount)
{
    const ErrorCode result = m_blockCompress.Init(info, surfaceCount);
    if (result == EC_SUCCESS) {
        m_crc.Init(info);
    }
    return result;
}

template <typename Impl>
ErrorCode ImageEnhanceCommon<Impl>::InitExternal(const ImageCreateInfo& info, uint32_t surfaceCount,
                                                 bool vrlcEnabled)
{
    const ErrorCode result = m_blockCompress.InitExternal(info, surfaceCount, vrlcEnabled);
    // With the switch on, m_crc is not initialised here, and on a new object it stays disabled, so
    // the later bind returns without allocating.
    if (result == EC_SUCCESS && !Rirar::MdcIsSwitchOn(Rirar::kSwitchDisableWsiCrc)) {
        m_crc.Init(info);
    }
    return result;
}

template <typename Impl>
ErrorCode ImageEnhanceCommon<Impl>::BindMemory(const ImageDeviceInfo& device, const Surface* surfaces,
                                               uint32_t count)
{
    const ErrorCode result = m_blockCompress.BindMemory(device, surfaces, count);
    if (result == EC_SUCCESS) {
        m_crc.BindMemory(device);
    }
    return result;
}

template <typename Impl>
ErrorCode ImageEnhanceCommon<Impl>::BindExternalMemory(const ImageDeviceInfo& device, uint64_t headerAddress,
                                                       uint32_t surfaceIndex)
{
    const ErrorCode result = m_blockCompress.BindExternalMemory(headerAddress, surfaceIndex);
    if (result == EC_SUCCESS) {
        m_crc.BindMemory(device);
    }
    return result;
}

template <typename Impl>
void ImageEnhanceCommon<Impl>::Destroy()
{
    m_blockCompress.Destroy();
    m_crc.Destroy();
}

// The reverse, feedback, external and coarse-Z values belong to the whole image and ignore the
// surface index. Block alignment falls to the default and reads 0, because it needs a range that
// this call does not carry.
template <typename Impl>
uint64_t ImageEnhanceCommon<Impl>::GetProperty(EnhanceFlag flag, uint32_t surface) const
{
    const bool enabled = m_blockCompress.GetEnable(surface);
    switch (flag) {
        case ENHANCE_FLAG_VRLC_ENABLE:
            return enabled ? 1 : 0;
        case ENHANCE_FLAG_VRLC_HEADER_ADDRESS:
            // The address counts only while the surface is compressed; a plain one reads 0 even if
            // a header is still allocated for it. The YUV header addresses follow the same rule.
            return enabled ? m_blockCompress.GetAddress(surface) : 0;
        case ENHANCE_FLAG_VRLC_REVERSE:
            return m_blockCompress.GetReverseFlag();
        case ENHANCE_FLAG_VRLC_FEEDBACK:
            return m_blockCompress.GetFeedbackFlag() ? 1 : 0;
        case ENHANCE_FLAG_VRLC_EXTERNAL:
            return m_blockCompress.IsExternal() ? 1 : 0;
        case ENHANCE_FLAG_CRC_ENABLE:
            return m_crc.GetEnable() ? 1 : 0;
        case ENHANCE_FLAG_CRC_BUFFER_ADDRESS:
            return m_crc.GetAddress(surface);
        case ENHANCE_FLAG_CRC_BUFFER_ROW_STRIDE:
            return m_crc.GetRowStride(surface);
        case ENHANCE_FLAG_CRC_BUFFER_SURFACE_STRIDE:
            return m_crc.GetSurfaceStride(surface);
        case ENHANCE_FLAG_CZ_BUFFER_REUSABLE:
            return m_czBufferReusable ? 1 : 0;
        case ENHANCE_FLAG_CZ_BUFFER_USED:
            return m_czBufferUsed ? 1 : 0;
        case ENHANCE_FLAG_VRLC_YUV_HEADER_ADDRESS0:
            return enabled ? m_blockCompress.GetYuvHeaderAddress(surface, 0) : 0;
        case ENHANCE_FLAG_VRLC_YUV_HEADER_ADDRESS1:
            return enabled ? m_blockCompress.GetYuvHeaderAddress(surface, 1) : 0;
        default:
            return 0;
    }
}

// Only state that changes after creation can be set. Enable flags, addresses, strides and the
// external mark are ignored here, as the init and bind steps own them.
template <typename Impl>
void ImageEnhanceCommon<Impl>::SetProperty(EnhanceFlag flag, uint64_t value)
{
    switch (flag) {
        case ENHANCE_FLAG_VRLC_REVERSE:
            m_blockCompress.SetReverseFlag(static_cast<uint8_t>(value));
            break;
        case ENHANCE_FLAG_VRLC_FEEDBACK:
            m_blockCompress.SetFeedbackFlag(value != 0);
            break;
        case ENHANCE_FLAG_CZ_BUFFER_REUSABLE:
            // Once its coarse-Z data went stale, the buffer stays stale.
            if (m_czBufferReusable || value == 0) {
                m_czBufferReusable = value != 0;
            }
            break;
        case ENHANCE_FLAG_CZ_BUFFER_USED:
            m_czBufferUsed = value != 0;
            break;
        default:
            break;
    }
}

// The member templates are defined in this .cpp, so other translation units can link against them
// only through this explicit instantiation. A further Impl type would need a line of its own.
template class ImageEnhanceCommon<ImageEnhanceInternal>;

}  // namespace Core
