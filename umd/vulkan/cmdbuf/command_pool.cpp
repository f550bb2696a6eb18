/*
 * Manages the command buffers of a pool and the memory allocators they record in, recycling both.
 * A buffer is created or taken from the spare buffers, then appended to the live list; on release
 * it is removed from that list and either reset and kept or destroyed. Resetting or destroying a
 * buffer hands its allocator back to the spare lists, where the next request finds it. Teardown
 * therefore has to deal with buffers before allocators. Nothing here takes a lock, so callers must
 * serialise use of a pool.
 */
#include "umd/vulkan/cmdbuf/command_pool.h"

#include "umd/mmngr/command_memory_allocator.h"
#include "umd/utils/dbg/dbg_log.h"
#include "umd/vulkan/common/api_mode.h"
#include "umd/vulkan/common/dispatchable.h"
#include "umd/vulkan/cmdbuf/command_buffer.h"
#include "umd/vulkan/device/device.h"

namespace Core {

namespace {

// Maps a kind to its list: 0 to 0, 2 to 1, 1 to 2, and an unknown kind such as 7 to 0, so the
// result is always a valid index into the three lists.
constexpr uint32_t SpareIndex(CmdMemAllocatorKind kind)
{
    return kind == 2 ? 1 : kind == 1 ? 2 : 0;
}

}  // namespace

// The vectors are built from the pool's own allocator copy, which works because that member is
// declared, and so initialised, before them.
CommandPoolCommon::CommandPoolCommon(const Device& device, const HostMemAllocator& allocator)
    : m_device(&device), m_hostAllocator(allocator),
      m_spareAllocators{Utils::Vector<CommandMemAllocator*>(m_hostAllocator),
                        Utils::Vector<CommandMemAllocator*>(m_hostAllocator),
                        Utils::Vector<CommandMemAllocator*>(m_hostAllocator)},
      m_commandBuffers(m_hostAllocator), m_spareBuffers(m_hostAllocator)
{
}

// The order matters: destroying buffers returns their allocators to the spare lists, so the lists
// are emptied only afterwards. The other way round, those late arrivals would never be freed.
CommandPoolCommon::~CommandPoolCommon()
{
    DeleteAllCommandBuffers();
    DeleteSpareBuffers();
    DeleteAllCommandMemAllocators();
    m_hostAllocator.DeleteObject(m_scratchRecord);
    m_scratchRecord = nullptr;
    m_device = nullptr;
}

// A null create info means no flags. Calling this again replaces the flags but keeps the scratch
// record already made.
ErrorCode CommandPoolCommon::Init(const VkCommandPoolCreateInfo* createInfo)
{
    m_flags = createInfo != nullptr ? createInfo->flags : 0;
    if (m_scratchRecord == nullptr) {
        m_scratchRecord = m_hostAllocator.NewObject<BoundPipelineInfo>();
    }
    return m_scratchRecord != nullptr ? EC_SUCCESS : EC_OUT_OF_HOST_MEMORY;
}

// Live buffers stay in the pool and keep their handles. They are reset first, so that the memory
// they give up is already on the spare lists when the release flag asks for those to be freed.
void CommandPoolCommon::Reset(uint32_t flags)
{
    for (uint64_t i = 0; i < m_commandBuffers.Size(); ++i) {
        m_commandBuffers[i]->GetObject()->Reset(VK_COMMAND_BUFFER_RESET_RELEASE_RESOURCES_BIT);
    }
    if ((flags & VK_COMMAND_POOL_RESET_RELEASE_RESOURCES_BIT) != 0) {
        DeleteAllCommandMemAllocators();
        DeleteSpareBuffers();
    }
}

void CommandPoolCommon::Trim()
{
    DeleteAllCommandMemAllocators();
    DeleteSpareBuffers();
}

// Checks membership without a search. The recorded slot is only a hint: it must be in range and
// the list must hold this very buffer there, which rejects a slot left over from another pool and
// the UINT64_MAX set on removal.
inline bool CommandPoolCommon::Holds(CommandBufferObject* commandBuffer) const
{
    const uint64_t slot = commandBuffer->GetObject()->GetPoolSlot();
    return slot < m_commandBuffers.Size() && m_commandBuffers[slot] == commandBuffer;
}

ErrorCode CommandPoolCommon::AppendCommandBuffer(CommandBufferObject* commandBuffer)
{
    if (Holds(commandBuffer) || !m_commandBuffers.PushBack(commandBuffer)) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    // Recorded only after the push succeeded, so a failed append leaves the buffer's slot
    // unchanged.
    commandBuffer->GetObject()->SetPoolSlot(m_commandBuffers.Size() - 1);
    return EC_SUCCESS;
}

// Removes in constant time by moving the last buffer into the gap, so list order is not kept. With
// five buffers, removing slot 1 moves the one at slot 4 to slot 1 and leaves four. The buffer
// itself is not destroyed, and one that is not in the list is ignored.
void CommandPoolCommon::RemoveCommandBuffer(CommandBufferObject* commandBuffer)
{
    if (!Holds(commandBuffer)) {
        return;
    }
    const uint64_t slot = commandBuffer->GetObject()->GetPoolSlot();
    const uint64_t n = m_commandBuffers.Size();
    CommandBufferObject* last = m_commandBuffers[n - 1];
    m_commandBuffers[slot] = last;
    last->GetObject()->SetPoolSlot(slot);
    (void)m_commandBuffers.Resize(n - 1);
    // Has to come after the moved buffer's slot is set: when the removed buffer is itself the last
    // one, that step has just given it a valid slot again.
    commandBuffer->GetObject()->SetPoolSlot(UINT64_MAX);
}

Utils::Vector<CommandMemAllocator*>& CommandPoolCommon::GetAllocatorsBasedOnKind(CmdMemAllocatorKind kind)
{
    return m_spareAllocators[SpareIndex(kind)];
}

// Lends an allocator out without recording it. The pool frees only what is on its spare lists, so
// the borrower must give it back through ReleaseCommandMemAllocator.
CommandMemAllocator* CommandPoolCommon::ApplyCommandMemAllocator(CmdMemAllocatorKind kind)
{
    Utils::Vector<CommandMemAllocator*>& spare = GetAllocatorsBasedOnKind(kind);
    if (!spare.Empty()) {
        CommandMemAllocator* allocator = spare[spare.Size() - 1];
        (void)spare.Resize(spare.Size() - 1);
        return allocator;
    }
    CommandMemAllocator* allocator = m_hostAllocator.NewObject<CommandMemAllocator>(
        reinterpret_cast<uint64_t>(m_device->GetDevMemoryCtx()), m_device->GetApiMode(), m_hostAllocator);
    if (allocator == nullptr) {
        return LogFail(nullptr, LOG_LEVEL_ERROR, LOG_MODULE_CORE, "alloc command memory allocator failed.");
    }
    // An allocator that fails to initialise is deleted at once and never reaches a spare list, so
    // whatever is found there has been initialised.
    if (allocator->Init() != 0) {
        m_hostAllocator.DeleteObject(allocator);
        return LogFail(nullptr, LOG_LEVEL_ERROR, LOG_MODULE_CORE, "init command memory allocator failed.");
    }
    return allocator;
}

bool CommandPoolCommon::ReleaseCommandMemAllocator(CommandMemAllocator* allocator, CmdMemAllocatorKind kind)
{
    // Null counts as released, so a buffer that never obtained an allocator can call this without
    // a check.
    if (allocator == nullptr) {
        return true;
    }
    if (!GetAllocatorsBasedOnKind(kind).PushBack(allocator)) {
        // Neither held nor spare it would only leak until the device goes.
        DeleteAllocator(allocator);
        return false;
    }
    return true;
}

void CommandPoolCommon::DeleteAllocator(CommandMemAllocator* allocator)
{
    m_hostAllocator.DeleteObject(allocator);
}

// Frees spare allocators only; those lent to command buffers are untouched. Kinds 0, 1 and 2 map
// to three different lists, so the loop covers them all.
void CommandPoolCommon::DeleteAllCommandMemAllocators()
{
    for (CmdMemAllocatorKind kind : {0U, 1U, 2U}) {
        Utils::Vector<CommandMemAllocator*>& spare = GetAllocatorsBasedOnKind(kind);
        for (uint64_t i = 0; i < spare.Size(); ++i) {
            DeleteAllocator(spare[i]);
        }
        spare.Clear();
    }
}

// Destroys the live buffers outright, without offering them to the spare buffers. Their allocators
// end up on the spare lists and still have to be freed afterwards.
void CommandPoolCommon::DeleteAllCommandBuffers()
{
    // A command buffer's destructor gives its allocator back to this pool;
    // the list is detached first so nothing looks it up meanwhile.
    while (!m_commandBuffers.Empty()) {
        CommandBufferObject* last = m_commandBuffers[m_commandBuffers.Size() - 1];
        (void)m_commandBuffers.Resize(m_commandBuffers.Size() - 1);
        m_hostAllocator.DeleteObject(last);
    }
    m_commandBuffers.Clear();
}

// The returned buffer is not yet in the live list; the caller has to append it.
CommandPoolCommon::CommandBufferObject* CommandPoolCommon::NewCommandBuffer(const Device& device, ApiMode apiMode)
{
    while (!m_spareBuffers.Empty()) {
        CommandBufferObject* kept = m_spareBuffers[m_spareBuffers.Size() - 1];
        (void)m_spareBuffers.Resize(m_spareBuffers.Size() - 1);
        if (&kept->GetObject()->GetImpl().GetDevice() == &device && kept->GetObject()->GetImpl().GetApiMode() == apiMode) {
            // The loader wrote its table into the handle's first word.
            kept->RestoreLoaderMagic();
            return kept;
        }
        // A kept buffer of another device or API mode is destroyed instead of put back, so each
        // pass shrinks the list and the loop ends.
        DestroyKept(kept);
    }
    return m_hostAllocator.NewObject<CommandBufferObject>(device, m_hostAllocator, apiMode);
}

// The buffer must already be out of the live list, which would otherwise keep pointing at it after
// it is destroyed or set aside.
void CommandPoolCommon::DeleteCommandBuffer(CommandBufferObject* commandBuffer, bool keepStorage)
{
    if (commandBuffer == nullptr) {
        return;
    }
    // The push is tried only below the limit of 256. With the list full, or if the push itself
    // fails, control falls through and the buffer is destroyed instead.
    if (keepStorage && m_spareBuffers.Size() < SPARE_BUFFER_LIMIT && m_spareBuffers.PushBack(commandBuffer)) {
        // What a reset leaves is what a new buffer starts from: the next
        // begin clears the recording state from there.  What only the
        // buffer's end gave back goes first (a renderer is destroyed, not
        // reset), then the command memory to this pool's spare list.
        commandBuffer->GetObject()->GetImpl().ReleaseForReuse();
        commandBuffer->GetObject()->Reset(VK_COMMAND_BUFFER_RESET_RELEASE_RESOURCES_BIT);
        return;
    }
    DestroyKept(commandBuffer);
}

void CommandPoolCommon::DestroyKept(CommandBufferObject* commandBuffer)
{
    m_hostAllocator.DeleteObject(commandBuffer);
}

void CommandPoolCommon::DeleteSpareBuffers()
{
    // Detached first: a buffer's destructor gives its allocator back here.
    while (!m_spareBuffers.Empty()) {
        CommandBufferObject* kept = m_spareBuffers[m_spareBuffers.Size() - 1];
        (void)m_spareBuffers.Resize(m_spareBuffers.Size() - 1);
        DestroyKept(kept);
    }
    m_spareBuffers.Clear();
}

}  // namespace Core
