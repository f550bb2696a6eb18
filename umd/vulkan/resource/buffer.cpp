/*
 * Works out what memory a buffer needs, binds it to device memory, and gives a sparse buffer an
 * address range of its own. Init comes first, because it records the create info, allocator and
 * API mode that the requirement and bind calls read. Both requirement queries go through
 * FillRequirements, which rounds the size and picks the alignment by usage. BindBufferMemory then
 * publishes the GPU address, after making sure that deferred memory has been allocated. Only the
 * sparse range is owned, so destruction and moves free or hand over that one alone.
 */
#include "umd/vulkan/resource/buffer.h"

#include <utility>

#include "umd/mmngr/device_memory.h"
#include "umd/mmngr/device_memory_allocator.h"
#include "umd/mmngr/mmngr_histogram.h"
#include "umd/utils/core/bits.h"
#include "umd/utils/core/layout.h"
#include "umd/utils/core/ext_struct.h"
#include "umd/utils/dbg/dbg_log.h"
#include "umd/vulkan/common/error_code.h"

namespace Core {
// Pairs the struct with its sType for the pNext lookup in Init.
KREL_EXT_STRUCT_TYPE(VkBufferOpaqueCaptureAddressCreateInfo,
                     VK_STRUCTURE_TYPE_BUFFER_OPAQUE_CAPTURE_ADDRESS_CREATE_INFO);
}  // namespace Core

namespace Core {
namespace {

constexpr uint64_t USAGE_TEXEL_BUFFERS =
    VK_BUFFER_USAGE_UNIFORM_TEXEL_BUFFER_BIT | VK_BUFFER_USAGE_STORAGE_TEXEL_BUFFER_BIT;
constexpr uint64_t USAGE_TRANSFORM_FEEDBACK = 0x800;
constexpr uint64_t USAGE_BIT_30 = 0x40000000;

constexpr uint64_t TEXEL_AND_STORAGE_ALIGNMENT = 256;
constexpr uint64_t UNIFORM_ALIGNMENT = 16;
constexpr uint64_t STREAM_ALIGNMENT = 4;
constexpr uint64_t MIN_MEMORY_ALIGNMENT = 64;
constexpr uint64_t UNIFORM_SIZE_ALIGNMENT = 16;
constexpr uint64_t STORAGE_SIZE_ALIGNMENT = 4;
constexpr uint64_t SPARSE_ALIGNMENT = Utils::PAGE_SIZE;


// Every alignment passed through here is a power of two, so the larger of two values also
// satisfies the smaller one.
uint64_t Raise(uint64_t current, uint64_t atLeast)
{
    return current < atLeast ? atLeast : current;
}

// Works from the create info alone, so it serves an existing buffer and a query made before any
// buffer exists. The extension and its dedicated record may each be null.
void FillRequirements(const VkBufferCreateInfo& info, VkMemoryRequirements& requirements,
                      MemoryRequirementsExtension* extension)
{
    if (extension != nullptr && extension->dedicated != nullptr) {
        extension->dedicated->prefersDedicatedAllocation = VK_FALSE;
        extension->dedicated->requiresDedicatedAllocation = VK_FALSE;
    }
    // A sparse buffer is sized and aligned in whole pages whatever its usage, matching the
    // alignment with which Init reserves its range.
    if ((info.flags & VK_BUFFER_CREATE_SPARSE_BINDING_BIT) != 0) {
        requirements.alignment = SPARSE_ALIGNMENT;
        // A size whose rounding would wrap stays as it is.
        requirements.size =
            info.size >= ~(SPARSE_ALIGNMENT - 1) ? info.size : Utils::Pow2U64RoundUp(info.size, SPARSE_ALIGNMENT);
    } else {
        BufferBase::GetMemorySizeAndAlignment(requirements, info.size, info.usage);
    }
    // A protected buffer may use the protected type alone; any other may use coherent or cached
    // memory but not protected memory.
    const bool isProtected = (info.flags & VK_BUFFER_CREATE_PROTECTED_BIT) != 0;
    requirements.memoryTypeBits =
        isProtected ? DevMemTypeIndexBit(DEV_MEM_TYPE_PROTECTED)
                    : (DevMemTypeIndexBit(DEV_MEM_TYPE_COHERENT) | DevMemTypeIndexBit(DEV_MEM_TYPE_CACHED));
}

// The histogram of a first bind: the memory was counted as default usage
// when it was backed and becomes buffer memory.
void MoveToBufferUsage(uint64_t bytes, uint32_t channel)
{
    Mmngr::ContextMemoryHistogram* histogram = Mmngr::GetContextMemoryHistogram();
    // The counts stay as they are when there is no histogram, when it has been terminated, or when
    // the channel lies outside its range.
    if (histogram == nullptr || Mmngr::ContextMemoryHistogram::isTerminated.load(std::memory_order_acquire) == 1 ||
        channel >= Mmngr::HISTOGRAM_CHANNELS) {
        return;
    }
    // The same byte count leaves one usage and enters the other, so the channel's total does not
    // change.
    histogram->HistogramSub(bytes, Mmngr::MEM_USAGE_DEFAULT, channel);
    histogram->HistogramAdd(bytes, Mmngr::MEM_USAGE_BUFFER, channel);
}

}  // namespace

// Returns the strictest alignment among the usages present. The 64-byte minimum stands in only
// when none of them matches: uniform use alone gives 16, uniform with storage gives 256, and
// vertex use alone gives 64.
uint64_t BufferBase::GetHalMemAddrAlign(uint64_t usage)
{
    uint64_t alignment = 0;
    if ((usage & USAGE_TEXEL_BUFFERS) != 0) {
        alignment = Raise(alignment, TEXEL_AND_STORAGE_ALIGNMENT);
    }
    if ((usage & VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT) != 0) {
        alignment = Raise(alignment, UNIFORM_ALIGNMENT);
    }
    if ((usage & VK_BUFFER_USAGE_STORAGE_BUFFER_BIT) != 0) {
        alignment = Raise(alignment, TEXEL_AND_STORAGE_ALIGNMENT);
    }
    if ((usage & (USAGE_TRANSFORM_FEEDBACK | USAGE_BIT_30)) != 0) {
        alignment = Raise(alignment, STREAM_ALIGNMENT);
    }
    return alignment == 0 ? MIN_MEMORY_ALIGNMENT : alignment;
}

// sizeAlignment is read as well as written: it is raised and never lowered, so the caller must
// initialise it. Uniform use with storage use ends at 16.
uint64_t BufferBase::GetMemoryAlignment(uint64_t usage, uint64_t& sizeAlignment)
{
    if ((usage & VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT) != 0) {
        sizeAlignment = Raise(sizeAlignment, UNIFORM_SIZE_ALIGNMENT);
    }
    if ((usage & VK_BUFFER_USAGE_STORAGE_BUFFER_BIT) != 0) {
        sizeAlignment = Raise(sizeAlignment, STORAGE_SIZE_ALIGNMENT);
    }
    // Memory is bound at 64 bytes or more even where the address rule is weaker, so a uniform
    // buffer's 16 becomes 64.
    return Raise(GetHalMemAddrAlign(usage), MIN_MEMORY_ALIGNMENT);
}

// A uniform buffer of 100 bytes reports size 112 and alignment 64; a storage buffer of 10 bytes
// reports size 12 and alignment 256.
void BufferBase::GetMemorySizeAndAlignment(VkMemoryRequirements& requirements, uint64_t size, uint64_t usage)
{
    uint64_t sizeAlignment = 1;
    const uint64_t alignment = GetMemoryAlignment(usage, sizeAlignment);
    // Near the top of the 64-bit range rounding up could wrap to a tiny size, so such a size is
    // reported unrounded.
    if (size >= ~sizeAlignment) {
        sizeAlignment = 1;
    }
    requirements.size = Utils::Pow2U64RoundUp(size, sizeAlignment);
    requirements.alignment = alignment;
}

DescriptorType BufferBase::GetDescriptorType(DescriptorTypeIndex type)
{
    if (type == DESCRIPTOR_INDEX_STORAGE_BUFFER || type == DESCRIPTOR_INDEX_STORAGE_BUFFER_DYNAMIC) {
        return DESCRIPTOR_TYPE_IMAGE;
    }
    return DESCRIPTOR_TYPE_UNIFORM;
}

// The allocator given to Init must still exist here, because the range goes back to it.
Buffer::~Buffer()
{
    if (m_sparseMemory != nullptr && m_allocator != nullptr) {
        m_allocator->Free(*m_sparseMemory);
    }
}

// The member initialisers have already set m_sparseMemory to null, so the assignment finds nothing
// to free in the new object.
Buffer::Buffer(Buffer&& other) noexcept
{
    *this = std::move(other);
}

Buffer& Buffer::operator=(Buffer&& other) noexcept
{
    // Without this check a self-move would free the range and then keep the pointer to it.
    if (this != &other) {
        // The old range has to go back before m_allocator is overwritten, since it belongs to the
        // allocator that reserved it.
        if (m_sparseMemory != nullptr && m_allocator != nullptr) {
            m_allocator->Free(*m_sparseMemory);
        }
        address = other.address;
        size = other.size;
        createFlags = other.createFlags;
        m_replayAddress = other.m_replayAddress;
        m_requiredSize = other.m_requiredSize;
        m_usage = other.m_usage;
        m_createInfo = other.m_createInfo;
        m_deviceMemory = other.m_deviceMemory;
        // Clearing the source's pointer keeps its destructor from freeing the range a second time.
        // The other fields are copied, so the source still shows its old address and size.
        m_sparseMemory = std::exchange(other.m_sparseMemory, nullptr);
        m_sparseAddr = other.m_sparseAddr;
        m_allocator = other.m_allocator;
        m_apiMode = other.m_apiMode;
    }
    return *this;
}

VkResult Buffer::Init(const VkBufferCreateInfo& createInfo, const DevMemAllocator* allocator, ApiMode apiMode)
{
    size = createInfo.size;
    m_usage = createInfo.usage;
    createFlags = createInfo.flags;
    // The copy is shallow: pNext still points into the caller's chain, so the chain is searched
    // during this call and not later.
    m_createInfo = createInfo;
    m_allocator = allocator;
    m_apiMode = apiMode;
    address = 0;
    const auto* capture = FindExtStruct<VkBufferOpaqueCaptureAddressCreateInfo>(createInfo.pNext);
    if (capture != nullptr) {
        m_replayAddress = capture->opaqueCaptureAddress;
    }
    // Any other buffer keeps address 0 until memory is bound to it.
    if ((createFlags & VK_BUFFER_CREATE_SPARSE_BINDING_BIT) == 0) {
        return VK_SUCCESS;
    }
    // Checked before the reservation, so this failure leaves nothing to release.
    if (IsProtected()) {
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    DeviceMemory* sparse = nullptr;
    // Whatever error the allocator returns is reported as lack of device memory.
    if (allocator == nullptr ||
        allocator->Alloc(DEV_MEM_TYPE_SPARSE, size, SPARSE_ALIGNMENT, sparse, nullptr) != EC_SUCCESS) {
        return VK_ERROR_OUT_OF_DEVICE_MEMORY;
    }
    // The range is the buffer's address from here on, so a sparse buffer has one without a call to
    // BindBufferMemory.
    m_sparseMemory = sparse;
    m_sparseAddr = sparse->GetGpuAddr();
    address = m_sparseAddr;
    return VK_SUCCESS;
}

void Buffer::GetMemoryRequirements(VkMemoryRequirements& requirements, MemoryRequirementsExtension* extension)
{
    FillRequirements(m_createInfo, requirements, extension);
    const bool sparse = (createFlags & VK_BUFFER_CREATE_SPARSE_BINDING_BIT) != 0;
    // For a sparse buffer the reported size is rounded to pages, while the recorded one stays the
    // buffer's own size.
    m_requiredSize = sparse ? size : requirements.size;
}

void Buffer::GetBufferMemoryRequirements(const VkBufferCreateInfo* createInfo, VkMemoryRequirements& requirements,
                                         MemoryRequirementsExtension* extension)
{
    // A null create info leaves the requirements untouched.
    if (createInfo != nullptr) {
        FillRequirements(*createInfo, requirements, extension);
    }
}

uint32_t Buffer::BindBufferMemory(uint64_t base, uint64_t offset, DeviceMemory* memory)
{
    // Without memory the caller's address is taken as it stands, with no usage accounting and no
    // policy update.
    if (memory == nullptr) {
        address = base + offset;
        m_deviceMemory = nullptr;
        return EC_SUCCESS;
    }
    // Pending memory must be allocated before its GPU address is read below. Its usage is set to
    // buffer first, so it needs no later move between histogram usages.
    if (memory->isPending()) {
        memory->SetMemoryUsageType(Mmngr::MEM_USAGE_BUFFER);
        DevMemAllocInfo info{};
        info.sysCache = 1;
        info.usageType = Mmngr::MEM_USAGE_BUFFER;
        const uint32_t code =
            m_allocator != nullptr ? m_allocator->DeferAllocMemory(memory, &info) : EC_OUT_OF_DEVICE_MEMORY;
        // On this failure the address and the bound memory keep their earlier values.
        if (code != EC_SUCCESS) {
            return LogFail(code, LOG_LEVEL_ERROR, LOG_MODULE_CORE, "alloc memory failed (%u)", code);
        }
    } else if (m_apiMode == ApiMode::VULKAN && memory->GetFirstBind() &&
               IsHistogramCountedMemType(memory->GetMemType())) {
        // Several buffers may share one memory object; the first-bind flag makes sure that its
        // whole size is moved once.
        MoveToBufferUsage(memory->GetSize(), HistogramChannel(m_apiMode));
        memory->SetMemoryUsageType(Mmngr::MEM_USAGE_BUFFER);
    }
    // Cleared before the policy update, so a bind repeated after a failed update does not move the
    // bytes again.
    memory->SetFirstBind(false);
    // The memory's own address: base is what the entry points read of it.
    address = memory->GetGpuAddr() + offset;
    // The policy covers this buffer's own range, not the whole memory object, and needs the
    // address set just above.
    const uint32_t code = m_allocator != nullptr
                              ? m_allocator->UpdatePolicy(address, size, static_cast<uint32_t>(m_usage), 0)
                              : static_cast<uint32_t>(EC_SUCCESS);
    if (code != EC_SUCCESS) {
        return LogFail(code, LOG_LEVEL_ERROR, LOG_MODULE_CORE, "memType(%u) UpdatePolicy failed",
                       memory->GetMemType());
    }
    // Recorded only on full success; after a failed policy update the address is already new but
    // this pointer is not.
    m_deviceMemory = memory;
    return EC_SUCCESS;
}

}  // namespace Core
