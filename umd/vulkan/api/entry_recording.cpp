// Recording entry points: draws, dispatches, index, vertex and
// transform-feedback buffers, conditional rendering and dynamic state.
// Each converts handles and small structures, applies its argument checks
// and calls one recording operation of the command buffer; a call whose
// arguments fail a check is dropped.
#include <vulkan/vulkan_core.h>

#include "umd/utils/containers/fast_array.h"
#include "umd/utils/dbg/dbg_log.h"
#include "umd/vulkan/cmdbuf/command_buffer.h"
#include "umd/vulkan/common/dispatchable.h"
#include "umd/vulkan/common/vulkan_qorvix.h"
#include "umd/vulkan/draw/draw_commands.h"

namespace {

using BufferArray = Utils::FastArray<Core::Buffer*, Core::HostMemAllocator, 16>;

// The recording entries take the most viewports, scissors and sample
// locations the device reports.
constexpr uint32_t MAX_OPAQUE_RECTS = 8;
// Both the limit on the caller's count and the size of the stack array in
// vkCmdSetSampleLocationsEXT, so the copy loop there stays within its bounds. Keep the two uses
// tied to this one constant.
constexpr uint32_t MAX_SAMPLE_LOCATIONS = 8;

// The entries test the returned pointer rather than the handle, so they depend on the cast turning
// a null handle into a null pointer.
Core::CommandBuffer* Cb(VkCommandBuffer commandBuffer)
{
    return Core::ApiObjectCast<Core::CommandBuffer*>(commandBuffer);
}

// Gives the same promise as Cb: the null tests in the callers look at the pointer that comes out,
// not at the VkBuffer that went in.
Core::Buffer* Buf(VkBuffer buffer)
{
    return Core::ApiObjectCast<Core::Buffer*>(buffer);
}

// The plain forwarders: the handle's command buffer records the call with
// its arguments; a null handle records nothing.
template <auto Member, typename... Args>
void Record(VkCommandBuffer commandBuffer, Args... args)
{
    // Member is a template argument, so it must name one unambiguous member function; an
    // overloaded one would need a cast at the call site. The arguments travel by value with the
    // types the caller gave them, which is why VkBool32 flags go through IsTrue before they get
    // here.
    if (Core::CommandBuffer* cb = Cb(commandBuffer)) {
        (cb->*Member)(args...);
    }
}

// The same for a call on one buffer; a null buffer records nothing either.
template <auto Member, typename... Args>
void RecordWithBuffer(VkCommandBuffer commandBuffer, VkBuffer buffer, Args... args)
{
    // The recording member takes the buffer by reference, so the null test has to come before the
    // dereference. Operations that take a buffer pointer, such as BindIndexBuffer, do not fit this
    // helper.
    Core::CommandBuffer* cb = Cb(commandBuffer);
    Core::Buffer* b = Buf(buffer);
    if (cb != nullptr && b != nullptr) {
        (cb->*Member)(*b, args...);
    }
}

// Only VK_TRUE is true; any other non-zero value counts as false.
bool IsTrue(VkBool32 value)
{
    return value == VK_TRUE;
}

// The values are matched by position, so the order here must follow the member order of
// Core::Viewport. Nothing is clamped or normalised: a flipped viewport such as y = 1080, height =
// -1080 arrives with its negative height.
Core::Viewport ToViewport(const VkViewport& v)
{
    return Core::Viewport{v.x, v.y, v.width, v.height, v.minDepth, v.maxDepth};
}

// The inner braces keep offset and extent apart. Brace initialisation rejects narrowing, so a
// change of a member to a smaller type would stop the build rather than cut off values.
// vkCmdSetOpaqueRegionQORVIX relies on the same layout without going through this function.
Rect2D ToRect(const VkRect2D& r)
{
    return Rect2D{{r.offset.x, r.offset.y}, {r.extent.width, r.extent.height}};
}

// Fills the array with the drivers' buffers; false when it cannot be had.
bool ConvertBuffers(BufferArray& array, uint32_t count, const VkBuffer* buffers)
{
    // The array must have its size before the loop writes to it. On failure no element is
    // converted, and the callers mark the recording as failed instead of binding a partial set.
    if (!array.Alloc(count)) {
        return false;
    }
    for (uint32_t i = 0; i < count; ++i) {
        // Null entries are not filtered out: element i always stands for buffers[i], so the
        // positions still line up with the offset and size arrays that are passed on beside this
        // one.
        array[i] = Buf(buffers[i]);
    }
    return true;
}

// Shared by the indexed and non-indexed entries, which differ only in the last argument. It needs
// two buffers, one for the draw arguments and one for the count, so RecordWithBuffer does not fit.
// The number of draws comes from the count buffer, and maxDrawCount is its upper limit.
void DrawIndirectCount(VkCommandBuffer commandBuffer, VkBuffer buffer, VkDeviceSize offset, VkBuffer countBuffer,
                       VkDeviceSize countBufferOffset, uint32_t maxDrawCount, uint32_t stride, bool indexed)
{
    Core::CommandBuffer* cb = Cb(commandBuffer);
    Core::Buffer* args = Buf(buffer);
    Core::Buffer* count = Buf(countBuffer);
    if (cb == nullptr || args == nullptr || count == nullptr) {
        return;
    }
    // An offset equal to the size already lies past the last byte. With a 256-byte argument
    // buffer, offset 252 goes on and offset 256 drops the call. The null tests above must come
    // first, as both sizes are read through the pointers.
    if (offset >= args->GetSize() || countBufferOffset >= count->GetSize()) {
        return;
    }
    // The count buffer goes in as a pointer because the entries without a count share this
    // function and pass nullptr there.
    Core::DrawIndirect(*cb, *args, offset, maxDrawCount, stride, indexed, count, countBufferOffset);
}

// Begin and end take the same arguments and need the same conversion, so both entries come here
// and the flag picks the operation at the end.
void TransformFeedback(VkCommandBuffer commandBuffer, uint32_t firstCounterBuffer, uint32_t counterBufferCount,
                       const VkBuffer* pCounterBuffers, const VkDeviceSize* pCounterBufferOffsets, bool begin)
{
    Core::CommandBuffer* cb = Cb(commandBuffer);
    if (cb == nullptr ||
        (counterBufferCount != 0 && (pCounterBuffers == nullptr || pCounterBufferOffsets == nullptr))) {
        return;
    }
    // Built from the command buffer's allocator, hence after the null test on cb. It is destroyed
    // on return, so the operations below cannot keep the pointer they are given.
    BufferArray array(cb->GetHostMemAllocator());
    // Stays null when there are no counter buffers, which is a valid call: capture then starts or
    // stops without a saved position. The operations below must therefore look at the count before
    // they read the array.
    Core::Buffer* const* buffers = nullptr;
    if (counterBufferCount != 0) {
        if (!ConvertBuffers(array, counterBufferCount, pCounterBuffers)) {
            // Running out of memory is recorded in the command buffer because this function, like
            // the void entries that call it, has no result to return.
            cb->SetErrorState(EC_OUT_OF_HOST_MEMORY);
            return;
        }
        buffers = array.Data();
    }
    if (begin) {
        Core::BeginXfbBuffers(*cb, firstCounterBuffer, counterBufferCount, buffers, pCounterBufferOffsets);
    } else {
        Core::EndXfbBuffers(*cb, firstCounterBuffer, counterBufferCount, buffers, pCounterBufferOffsets);
    }
}

}  // namespace

extern "C" {

// The pipeline is tested as a handle, before its cast. A dropped call does not touch the command
// buffer, so whatever was bound at this bind point stays in effect.
VKAPI_ATTR void VKAPI_CALL vkCmdBindPipeline(VkCommandBuffer commandBuffer, VkPipelineBindPoint pipelineBindPoint,
                                             VkPipeline pipeline)
{
    Core::CommandBuffer* cb = Cb(commandBuffer);
    if (cb == nullptr || pipeline == VK_NULL_HANDLE) {
        return;
    }
    cb->BindPipeline(pipelineBindPoint, Core::ApiObjectCast<Core::Pipeline*>(pipeline));
}

// Written out rather than sent through RecordWithBuffer because BindIndexBuffer takes the buffer
// as a pointer. The offset and index type pass through unchecked.
VKAPI_ATTR void VKAPI_CALL vkCmdBindIndexBuffer(VkCommandBuffer commandBuffer, VkBuffer buffer, VkDeviceSize offset,
                                                VkIndexType indexType)
{
    Core::CommandBuffer* cb = Cb(commandBuffer);
    Core::Buffer* b = Buf(buffer);
    if (cb == nullptr || b == nullptr) {
        return;
    }
    cb->BindIndexBuffer(b, offset, indexType);
}

// A draw with no vertices or no instances is legal and produces nothing, so it ends here without
// reaching the command buffer.
VKAPI_ATTR void VKAPI_CALL vkCmdDraw(VkCommandBuffer commandBuffer, uint32_t vertexCount, uint32_t instanceCount,
                                     uint32_t firstVertex, uint32_t firstInstance)
{
    Core::CommandBuffer* cb = Cb(commandBuffer);
    if (vertexCount == 0 || instanceCount == 0 || cb == nullptr) {
        return;
    }
    // The indexed and plain draws share one function. The fourth argument is the first vertex here
    // and the first index in the indexed case, and the vertex offset has no meaning without
    // indices, so it is 0. A triangle, vkCmdDraw(cb, 3, 1, 0, 0), becomes Draw(*cb, 3, 1, 0, 0, 0,
    // false).
    Core::Draw(*cb, vertexCount, instanceCount, firstVertex, 0, firstInstance, false);
}

VKAPI_ATTR void VKAPI_CALL vkCmdDrawIndexed(VkCommandBuffer commandBuffer, uint32_t indexCount, uint32_t instanceCount,
                                            uint32_t firstIndex, int32_t vertexOffset, uint32_t firstInstance)
{
    Core::CommandBuffer* cb = Cb(commandBuffer);
    if (indexCount == 0 || instanceCount == 0 || cb == nullptr) {
        return;
    }
    // Unlike the plain draw, this one passes on the signed vertexOffset, which Vulkan adds to each
    // index and which may be negative. It must not be converted to an unsigned type on the way.
    Core::Draw(*cb, indexCount, instanceCount, firstIndex, vertexOffset, firstInstance, true);
}

// Here drawCount is the exact number of draws, known while recording, so a zero can be dropped at
// once. The count-buffer entries cannot do the same for their real count, which is read from a
// buffer.
VKAPI_ATTR void VKAPI_CALL vkCmdDrawIndirect(VkCommandBuffer commandBuffer, VkBuffer buffer, VkDeviceSize offset,
                                             uint32_t drawCount, uint32_t stride)
{
    Core::CommandBuffer* cb = Cb(commandBuffer);
    Core::Buffer* b = Buf(buffer);
    if (drawCount == 0 || cb == nullptr || b == nullptr) {
        return;
    }
    // The null pointer and the 0 after it stand in the places of the count buffer and its offset,
    // so this draw takes its number from drawCount alone.
    Core::DrawIndirect(*cb, *b, offset, drawCount, stride, false, nullptr, 0);
}

VKAPI_ATTR void VKAPI_CALL vkCmdDrawIndexedIndirect(VkCommandBuffer commandBuffer, VkBuffer buffer,
                                                    VkDeviceSize offset, uint32_t drawCount, uint32_t stride)
{
    Core::CommandBuffer* cb = Cb(commandBuffer);
    Core::Buffer* b = Buf(buffer);
    if (drawCount == 0 || cb == nullptr || b == nullptr) {
        return;
    }
    // The same call as the non-indexed entry with the flag set, which tells the shared function to
    // read the argument records as indexed draws. In Vulkan those hold five 32-bit values instead
    // of four, so the flag must match the entry.
    Core::DrawIndirect(*cb, *b, offset, drawCount, stride, true, nullptr, 0);
}

VKAPI_ATTR void VKAPI_CALL vkCmdDrawIndirectCount(VkCommandBuffer commandBuffer, VkBuffer buffer, VkDeviceSize offset,
                                                  VkBuffer countBuffer, VkDeviceSize countBufferOffset,
                                                  uint32_t maxDrawCount, uint32_t stride)
{
    DrawIndirectCount(commandBuffer, buffer, offset, countBuffer, countBufferOffset, maxDrawCount, stride, false);
}

VKAPI_ATTR void VKAPI_CALL vkCmdDrawIndexedIndirectCount(VkCommandBuffer commandBuffer, VkBuffer buffer,
                                                         VkDeviceSize offset, VkBuffer countBuffer,
                                                         VkDeviceSize countBufferOffset, uint32_t maxDrawCount,
                                                         uint32_t stride)
{
    DrawIndirectCount(commandBuffer, buffer, offset, countBuffer, countBufferOffset, maxDrawCount, stride, true);
}

VKAPI_ATTR void VKAPI_CALL vkCmdDrawClusterQORVIX(VkCommandBuffer commandBuffer, uint32_t groupCountX,
                                                  uint32_t groupCountY, uint32_t groupCountZ)
{
    Record<&Core::CommandBuffer::DrawCluster>(commandBuffer, groupCountX, groupCountY, groupCountZ);
}

// The handle and buffer checks come from RecordWithBuffer, so a null buffer drops the draw without
// an error.
VKAPI_ATTR void VKAPI_CALL vkCmdDrawClusterIndirectQORVIX(VkCommandBuffer commandBuffer, VkBuffer buffer,
                                                          VkDeviceSize offset)
{
    RecordWithBuffer<&Core::CommandBuffer::DrawClusterIndirect>(commandBuffer, buffer, offset);
}

// A dispatch without a base is the based form with its origin at zero: vkCmdDispatch(cb, 8, 8, 1)
// becomes Dispatch(0, 0, 0, 8, 8, 1). Zero group counts are not filtered here, unlike the zero
// counts of the draws, so Dispatch has to accept them.
VKAPI_ATTR void VKAPI_CALL vkCmdDispatch(VkCommandBuffer commandBuffer, uint32_t groupCountX, uint32_t groupCountY,
                                         uint32_t groupCountZ)
{
    Core::CommandBuffer* cb = Cb(commandBuffer);
    if (cb == nullptr) {
        return;
    }
    cb->Dispatch(0, 0, 0, groupCountX, groupCountY, groupCountZ);
}

VKAPI_ATTR void VKAPI_CALL vkCmdDispatchBase(VkCommandBuffer commandBuffer, uint32_t baseGroupX, uint32_t baseGroupY,
                                             uint32_t baseGroupZ, uint32_t groupCountX, uint32_t groupCountY,
                                             uint32_t groupCountZ)
{
    Core::CommandBuffer* cb = Cb(commandBuffer);
    if (cb == nullptr) {
        return;
    }
    // The base comes first and the counts second. All six values have the same type, so the
    // compiler would not notice if the two groups were swapped.
    cb->Dispatch(baseGroupX, baseGroupY, baseGroupZ, groupCountX, groupCountY, groupCountZ);
}

VKAPI_ATTR void VKAPI_CALL vkCmdDispatchIndirect(VkCommandBuffer commandBuffer, VkBuffer buffer, VkDeviceSize offset)
{
    RecordWithBuffer<&Core::CommandBuffer::DispatchIndirect>(commandBuffer, buffer, offset);
}

// The first index and the count are left unnamed because the command buffer takes a single
// viewport: element 0 of the array is the one recorded.
VKAPI_ATTR void VKAPI_CALL vkCmdSetViewport(VkCommandBuffer commandBuffer, uint32_t, uint32_t,
                                            const VkViewport* pViewports)
{
    Core::CommandBuffer* cb = Cb(commandBuffer);
    if (cb == nullptr || pViewports == nullptr) {
        return;
    }
    cb->SetViewport(ToViewport(pViewports[0]));
}

// Follows vkCmdSetViewport: one scissor is kept, taken from element 0, and the range arguments
// play no part.
VKAPI_ATTR void VKAPI_CALL vkCmdSetScissor(VkCommandBuffer commandBuffer, uint32_t, uint32_t, const VkRect2D* pScissors)
{
    Core::CommandBuffer* cb = Cb(commandBuffer);
    if (cb == nullptr || pScissors == nullptr) {
        return;
    }
    cb->SetScissor(ToRect(pScissors[0]));
}

VKAPI_ATTR void VKAPI_CALL vkCmdSetViewportWithCount(VkCommandBuffer commandBuffer, uint32_t viewportCount,
                                                     const VkViewport* pViewports)
{
    Core::CommandBuffer* cb = Cb(commandBuffer);
    // The arguments are tested before the command buffer, so a refused call is logged even when
    // the handle is null. A count of 1 is recorded, while 2 or more is refused as a whole rather
    // than cut down to the first viewport.
    if (viewportCount >= 2 || pViewports == nullptr) {
        KREL_LOG_ERROR(LOG_MODULE_BASE, "Invalid parameter.");
        return;
    }
    if (cb != nullptr) {
        cb->SetViewport(ToViewport(pViewports[0]));
    }
}

VKAPI_ATTR void VKAPI_CALL vkCmdSetScissorWithCount(VkCommandBuffer commandBuffer, uint32_t scissorCount,
                                                    const VkRect2D* pScissors)
{
    Core::CommandBuffer* cb = Cb(commandBuffer);
    // The same limit and the same order of tests as for the viewports. Keep both entries in step,
    // since Vulkan expects the viewport and scissor counts to match when a draw is made.
    if (scissorCount >= 2 || pScissors == nullptr) {
        KREL_LOG_ERROR(LOG_MODULE_BASE, "Invalid parameter.");
        return;
    }
    if (cb != nullptr) {
        cb->SetScissor(ToRect(pScissors[0]));
    }
}

VKAPI_ATTR void VKAPI_CALL vkCmdSetLineWidth(VkCommandBuffer commandBuffer, float lineWidth)
{
    Record<&Core::CommandBuffer::SetLineWidth>(commandBuffer, lineWidth);
}

// The order is constant factor, clamp, slope factor, as in Vulkan. All three are floats, so a swap
// would compile without a warning and only show up as wrong depth values.
VKAPI_ATTR void VKAPI_CALL vkCmdSetDepthBias(VkCommandBuffer commandBuffer, float depthBiasConstantFactor,
                                             float depthBiasClamp, float depthBiasSlopeFactor)
{
    Record<&Core::CommandBuffer::SetDepthBias>(commandBuffer, depthBiasConstantFactor, depthBiasClamp,
                                               depthBiasSlopeFactor);
}

VKAPI_ATTR void VKAPI_CALL vkCmdSetBlendConstants(VkCommandBuffer commandBuffer, const float blendConstants[4])
{
    Core::CommandBuffer* cb = Cb(commandBuffer);
    if (cb == nullptr) {
        return;
    }
    // An array parameter is really a pointer, so it can be null despite the declared size of 4.
    // The test must come before the copy, which reads all four elements.
    if (blendConstants == nullptr) {
        // A refused argument fails the recording, unless it failed before.
        if (cb->GetErrorState() == EC_SUCCESS) {
            cb->SetErrorState(EC_OUT_OF_HOST_MEMORY);
        }
        return;
    }
    // Copied into a real array of four floats, so nothing recorded can refer to the application's
    // memory through this argument.
    const float constants[4] = {blendConstants[0], blendConstants[1], blendConstants[2], blendConstants[3]};
    cb->SetBlendConstants(constants);
}

// Minimum first, maximum second. Neither the order of the two values nor their range is checked
// before they are recorded.
VKAPI_ATTR void VKAPI_CALL vkCmdSetDepthBounds(VkCommandBuffer commandBuffer, float minDepthBounds,
                                               float maxDepthBounds)
{
    Record<&Core::CommandBuffer::SetDepthBounds>(commandBuffer, minDepthBounds, maxDepthBounds);
}

// The face mask says which faces the value applies to and may name both at once. It comes before
// the value in all three stencil entries. Both are 32-bit unsigned integers, so the compiler
// cannot catch an exchange.
VKAPI_ATTR void VKAPI_CALL vkCmdSetStencilCompareMask(VkCommandBuffer commandBuffer, VkStencilFaceFlags faceMask,
                                                      uint32_t compareMask)
{
    Record<&Core::CommandBuffer::SetStencilCompareMask>(commandBuffer, faceMask, compareMask);
}

VKAPI_ATTR void VKAPI_CALL vkCmdSetStencilWriteMask(VkCommandBuffer commandBuffer, VkStencilFaceFlags faceMask,
                                                    uint32_t writeMask)
{
    Record<&Core::CommandBuffer::SetStencilWriteMask>(commandBuffer, faceMask, writeMask);
}

VKAPI_ATTR void VKAPI_CALL vkCmdSetStencilReference(VkCommandBuffer commandBuffer, VkStencilFaceFlags faceMask,
                                                    uint32_t reference)
{
    Record<&Core::CommandBuffer::SetStencilReference>(commandBuffer, faceMask, reference);
}

// The pattern keeps its 16-bit type all the way, since Record deduces the argument types from this
// call.
VKAPI_ATTR void VKAPI_CALL vkCmdSetLineStippleEXT(VkCommandBuffer commandBuffer, uint32_t lineStippleFactor,
                                                  uint16_t lineStipplePattern)
{
    Record<&Core::CommandBuffer::SetLineStippleEXT>(commandBuffer, lineStippleFactor, lineStipplePattern);
}

// The extended dynamic state: Vulkan forbids a null command buffer here,
// and a null one is dropped rather than dereferenced.
VKAPI_ATTR void VKAPI_CALL vkCmdSetCullMode(VkCommandBuffer commandBuffer, VkCullModeFlags cullMode)
{
    Record<&Core::CommandBuffer::SetCullMode>(commandBuffer, cullMode);
}

VKAPI_ATTR void VKAPI_CALL vkCmdSetFrontFace(VkCommandBuffer commandBuffer, VkFrontFace frontFace)
{
    Record<&Core::CommandBuffer::SetFrontFace>(commandBuffer, frontFace);
}

VKAPI_ATTR void VKAPI_CALL vkCmdSetPrimitiveTopology(VkCommandBuffer commandBuffer, VkPrimitiveTopology topology)
{
    Record<&Core::CommandBuffer::SetPrimitiveTopology>(commandBuffer, topology);
}

// The switch is reduced to a bool here, at the edge, so the command buffer never sees a raw
// VkBool32. Passing the value on directly would turn a 2 into true by implicit conversion, where
// IsTrue gives false. The other enable entries work the same way.
VKAPI_ATTR void VKAPI_CALL vkCmdSetDepthTestEnable(VkCommandBuffer commandBuffer, VkBool32 enable)
{
    Record<&Core::CommandBuffer::SetDepthTestEnable>(commandBuffer, IsTrue(enable));
}

VKAPI_ATTR void VKAPI_CALL vkCmdSetDepthWriteEnable(VkCommandBuffer commandBuffer, VkBool32 enable)
{
    Record<&Core::CommandBuffer::SetDepthWriteEnable>(commandBuffer, IsTrue(enable));
}

VKAPI_ATTR void VKAPI_CALL vkCmdSetDepthCompareOp(VkCommandBuffer commandBuffer, VkCompareOp compareOp)
{
    Record<&Core::CommandBuffer::SetDepthCompareOp>(commandBuffer, compareOp);
}

VKAPI_ATTR void VKAPI_CALL vkCmdSetDepthBoundsTestEnable(VkCommandBuffer commandBuffer, VkBool32 enable)
{
    Record<&Core::CommandBuffer::SetDepthBoundsTestEnable>(commandBuffer, IsTrue(enable));
}

VKAPI_ATTR void VKAPI_CALL vkCmdSetStencilTestEnable(VkCommandBuffer commandBuffer, VkBool32 enable)
{
    Record<&Core::CommandBuffer::SetStencilTestEnable>(commandBuffer, IsTrue(enable));
}

// The three operations run fail, pass, depth fail, and share one type. Keep that order when
// forwarding, because exchanging two of them still compiles.
VKAPI_ATTR void VKAPI_CALL vkCmdSetStencilOp(VkCommandBuffer commandBuffer, VkStencilFaceFlags faceMask,
                                             VkStencilOp failOp, VkStencilOp passOp, VkStencilOp depthFailOp,
                                             VkCompareOp compareOp)
{
    Record<&Core::CommandBuffer::SetStencilOp>(commandBuffer, faceMask, failOp, passOp, depthFailOp, compareOp);
}

VKAPI_ATTR void VKAPI_CALL vkCmdSetRasterizerDiscardEnable(VkCommandBuffer commandBuffer, VkBool32 enable)
{
    Record<&Core::CommandBuffer::SetRasterizerDiscardEnable>(commandBuffer, IsTrue(enable));
}

VKAPI_ATTR void VKAPI_CALL vkCmdSetDepthBiasEnable(VkCommandBuffer commandBuffer, VkBool32 enable)
{
    Record<&Core::CommandBuffer::SetDepthBiasEnable>(commandBuffer, IsTrue(enable));
}

VKAPI_ATTR void VKAPI_CALL vkCmdSetPrimitiveRestartEnable(VkCommandBuffer commandBuffer, VkBool32 enable)
{
    Record<&Core::CommandBuffer::SetPrimitiveRestartEnable>(commandBuffer, IsTrue(enable));
}

VKAPI_ATTR void VKAPI_CALL vkCmdSetPatchControlPointsEXT(VkCommandBuffer, uint32_t) {}

VKAPI_ATTR void VKAPI_CALL vkCmdSetLogicOpEXT(VkCommandBuffer, VkLogicOp) {}

VKAPI_ATTR void VKAPI_CALL vkCmdSetOpaqueRegionQORVIX(VkCommandBuffer commandBuffer, uint32_t rectCount,
                                                      const VkRect2D* pRects)
{
    // Eight rectangles are accepted and nine drop the whole call. As with the viewport counts, the
    // arguments are judged and logged before the command buffer is looked at.
    if (rectCount > MAX_OPAQUE_RECTS) {
        KREL_LOG_WARN(LOG_MODULE_VK, "The scissorCount is invalied");
        return;
    }
    // A count of zero is allowed with a null array and goes on to the command buffer as an empty
    // region.
    if (rectCount != 0 && pRects == nullptr) {
        KREL_LOG_WARN(LOG_MODULE_VK, "The pScissors is nullptr");
        return;
    }
    Core::CommandBuffer* cb = Cb(commandBuffer);
    if (cb == nullptr) {
        return;
    }
    // The rectangles are not copied one by one: the application's array is read as an array of
    // Rect2D. That needs equal size and the same member order, offset x and y, then width and
    // height. The assertion covers the size, so a reordering of Rect2D has to be checked by hand.
    static_assert(sizeof(Rect2D) == sizeof(VkRect2D), "rectangles pass through unchanged");
    cb->SetOpaqueRegion(rectCount, reinterpret_cast<const Rect2D*>(pRects));
}

// An empty or null list is dropped without an error, while a failed allocation marks the recording
// as failed. vkCmdBindVertexBuffers2 treats the same cases differently.
VKAPI_ATTR void VKAPI_CALL vkCmdBindVertexBuffers(VkCommandBuffer commandBuffer, uint32_t firstBinding,
                                                  uint32_t bindingCount, const VkBuffer* pBuffers,
                                                  const VkDeviceSize* pOffsets)
{
    Core::CommandBuffer* cb = Cb(commandBuffer);
    if (cb == nullptr || bindingCount == 0 || pBuffers == nullptr) {
        return;
    }
    BufferArray array(cb->GetHostMemAllocator());
    if (!ConvertBuffers(array, bindingCount, pBuffers)) {
        cb->SetErrorState(EC_OUT_OF_HOST_MEMORY);
        return;
    }
    // array is local and goes away on return, so the command buffer has to take over the pointers
    // during this call.
    cb->BindVertexBuffers(firstBinding, bindingCount, array.Data(), pOffsets);
}

VKAPI_ATTR void VKAPI_CALL vkCmdBindVertexBuffers2(VkCommandBuffer commandBuffer, uint32_t firstBinding,
                                                   uint32_t bindingCount, const VkBuffer* pBuffers,
                                                   const VkDeviceSize* pOffsets, const VkDeviceSize* pSizes,
                                                   const VkDeviceSize* pStrides)
{
    Core::CommandBuffer* cb = Cb(commandBuffer);
    if (cb == nullptr) {
        return;
    }
    BufferArray array(cb->GetHostMemAllocator());
    // The null test must stay on the left: ConvertBuffers reads the list and is skipped when there
    // is nothing to read. A missing list fails the recording here. A count of zero passes the
    // first test and still reaches the bind, provided the allocation of zero elements succeeds.
    if ((bindingCount != 0 && pBuffers == nullptr) || !ConvertBuffers(array, bindingCount, pBuffers)) {
        cb->SetErrorState(EC_OUT_OF_HOST_MEMORY);
        return;
    }
    // Sizes and strides are passed on without a test because Vulkan allows either array to be
    // null; telling the cases apart is left to BindVertexBuffers2.
    cb->BindVertexBuffers2(firstBinding, bindingCount, array.Data(), pOffsets, pSizes, pStrides);
}

// Buffers and offsets are both required, so the call is dropped when either is null. pSizes may be
// null in Vulkan and is passed on as it is, which means BindXfbBuffers must accept a null there.
VKAPI_ATTR void VKAPI_CALL vkCmdBindTransformFeedbackBuffersEXT(VkCommandBuffer commandBuffer, uint32_t firstBinding,
                                                                uint32_t bindingCount, const VkBuffer* pBuffers,
                                                                const VkDeviceSize* pOffsets,
                                                                const VkDeviceSize* pSizes)
{
    Core::CommandBuffer* cb = Cb(commandBuffer);
    if (cb == nullptr || bindingCount == 0 || pBuffers == nullptr || pOffsets == nullptr) {
        return;
    }
    BufferArray array(cb->GetHostMemAllocator());
    if (!ConvertBuffers(array, bindingCount, pBuffers)) {
        cb->SetErrorState(EC_OUT_OF_HOST_MEMORY);
        return;
    }
    Core::BindXfbBuffers(*cb, firstBinding, bindingCount, array.Data(), pOffsets, pSizes);
}

VKAPI_ATTR void VKAPI_CALL vkCmdBeginTransformFeedbackEXT(VkCommandBuffer commandBuffer, uint32_t firstCounterBuffer,
                                                          uint32_t counterBufferCount, const VkBuffer* pCounterBuffers,
                                                          const VkDeviceSize* pCounterBufferOffsets)
{
    TransformFeedback(commandBuffer, firstCounterBuffer, counterBufferCount, pCounterBuffers, pCounterBufferOffsets,
                      true);
}

VKAPI_ATTR void VKAPI_CALL vkCmdEndTransformFeedbackEXT(VkCommandBuffer commandBuffer, uint32_t firstCounterBuffer,
                                                        uint32_t counterBufferCount, const VkBuffer* pCounterBuffers,
                                                        const VkDeviceSize* pCounterBufferOffsets)
{
    TransformFeedback(commandBuffer, firstCounterBuffer, counterBufferCount, pCounterBuffers, pCounterBufferOffsets,
                      false);
}

// There is no vertex count among the arguments: Vulkan derives it on the device from the byte
// count that transform feedback left in the counter buffer. Only the instance count can therefore
// be tested for zero while recording.
VKAPI_ATTR void VKAPI_CALL vkCmdDrawIndirectByteCountEXT(VkCommandBuffer commandBuffer, uint32_t instanceCount,
                                                         uint32_t firstInstance, VkBuffer counterBuffer,
                                                         VkDeviceSize counterBufferOffset, uint32_t counterOffset,
                                                         uint32_t vertexStride)
{
    Core::CommandBuffer* cb = Cb(commandBuffer);
    Core::Buffer* counter = Buf(counterBuffer);
    if (instanceCount == 0 || cb == nullptr || counter == nullptr) {
        return;
    }
    Core::DrawIndirectByteCount(*cb, instanceCount, firstInstance, *counter, counterBufferOffset, counterOffset,
                                vertexStride);
}

VKAPI_ATTR void VKAPI_CALL vkCmdBeginConditionalRenderingEXT(
    VkCommandBuffer commandBuffer, const VkConditionalRenderingBeginInfoEXT* pConditionalRenderingBegin)
{
    Core::CommandBuffer* cb = Cb(commandBuffer);
    if (cb == nullptr) {
        return;
    }
    // A missing structure or buffer fails the recording instead of dropping the call. If it were
    // dropped silently, the commands that follow would run without their condition and nothing
    // would show it. The pointer is tested first because the second test reads through it.
    if (pConditionalRenderingBegin == nullptr || pConditionalRenderingBegin->buffer == VK_NULL_HANDLE) {
        cb->SetErrorState(EC_OUT_OF_HOST_MEMORY);
        return;
    }
    // The structure is passed in its Vulkan form, so the buffer inside is still a VkBuffer handle
    // that BeginConditionalRendering has to convert itself.
    cb->BeginConditionalRendering(*pConditionalRenderingBegin);
}

VKAPI_ATTR void VKAPI_CALL vkCmdEndConditionalRenderingEXT(VkCommandBuffer commandBuffer)
{
    Record<&Core::CommandBuffer::EndConditionalRendering>(commandBuffer);
}

VKAPI_ATTR void VKAPI_CALL vkCmdSetSampleLocationsEXT(VkCommandBuffer commandBuffer,
                                                      const VkSampleLocationsInfoEXT* pSampleLocationsInfo)
{
    Core::CommandBuffer* cb = Cb(commandBuffer);
    // The count is the samples per pixel times the grid area. Four samples on a 2x1 grid make 8
    // and fit; four on a 2x2 grid make 16 and the call is dropped.
    if (cb == nullptr || pSampleLocationsInfo == nullptr ||
        pSampleLocationsInfo->sampleLocationsCount > MAX_SAMPLE_LOCATIONS) {
        return;
    }
    // Zeroed and placed on the stack. info only points at it, so SetSampleLocations must copy what
    // it wants to keep before this function returns.
    Core::SampleLocation locations[MAX_SAMPLE_LOCATIONS] = {};
    Core::SampleLocationsInfo info;
    info.sampleLocationsPerPixel = pSampleLocationsInfo->sampleLocationsPerPixel;
    info.gridWidth = pSampleLocationsInfo->sampleLocationGridSize.width;
    info.gridHeight = pSampleLocationsInfo->sampleLocationGridSize.height;
    info.sampleLocationsCount = pSampleLocationsInfo->sampleLocationsCount;
    // The pointer is set only when there are locations to read; otherwise info keeps the value its
    // own definition gives it.
    if (info.sampleLocationsCount != 0 && pSampleLocationsInfo->pSampleLocations != nullptr) {
        for (uint32_t i = 0; i < info.sampleLocationsCount; ++i) {
            locations[i] = {pSampleLocationsInfo->pSampleLocations[i].x, pSampleLocationsInfo->pSampleLocations[i].y};
        }
        info.sampleLocations = locations;
    }
    cb->SetSampleLocations(info);
}

// Both the size and the operations are required, and a null for either drops the call with the
// previous rate left as it was.
VKAPI_ATTR void VKAPI_CALL vkCmdSetFragmentShadingRateKHR(VkCommandBuffer commandBuffer,
                                                          const VkExtent2D* pFragmentSize,
                                                          const VkFragmentShadingRateCombinerOpKHR combinerOps[2])
{
    Core::CommandBuffer* cb = Cb(commandBuffer);
    if (cb == nullptr || pFragmentSize == nullptr || combinerOps == nullptr) {
        return;
    }
    // The enum values are carried over as plain numbers in their original order. The order
    // matters: in Vulkan the first operation combines the pipeline and primitive rates, and the
    // second combines that result with the attachment rate.
    const uint32_t ops[2] = {static_cast<uint32_t>(combinerOps[0]), static_cast<uint32_t>(combinerOps[1])};
    cb->SetFragmentShadingRate(Extent2D{pFragmentSize->width, pFragmentSize->height}, ops);
}

// The operation is a free function that takes the command buffer by reference, not a member, so
// Record cannot forward it and the null test is written out.
VKAPI_ATTR void VKAPI_CALL vkCmdSubpassShadingQORVIX(VkCommandBuffer commandBuffer)
{
    Core::CommandBuffer* cb = Cb(commandBuffer);
    if (cb == nullptr) {
        return;
    }
    Core::SubpassShading(*cb);
}

// The extended-dynamic-state extension's names for the core entries.
VKAPI_ATTR void VKAPI_CALL vkCmdSetCullModeEXT(VkCommandBuffer commandBuffer, VkCullModeFlags cullMode)
{
    vkCmdSetCullMode(commandBuffer, cullMode);
}

VKAPI_ATTR void VKAPI_CALL vkCmdSetFrontFaceEXT(VkCommandBuffer commandBuffer, VkFrontFace frontFace)
{
    vkCmdSetFrontFace(commandBuffer, frontFace);
}

VKAPI_ATTR void VKAPI_CALL vkCmdSetPrimitiveTopologyEXT(VkCommandBuffer commandBuffer, VkPrimitiveTopology topology)
{
    vkCmdSetPrimitiveTopology(commandBuffer, topology);
}

// The limit of one viewport and its log message sit in the core entry, so both names refuse the
// same calls.
VKAPI_ATTR void VKAPI_CALL vkCmdSetViewportWithCountEXT(VkCommandBuffer commandBuffer, uint32_t viewportCount,
                                                        const VkViewport* pViewports)
{
    vkCmdSetViewportWithCount(commandBuffer, viewportCount, pViewports);
}

VKAPI_ATTR void VKAPI_CALL vkCmdSetScissorWithCountEXT(VkCommandBuffer commandBuffer, uint32_t scissorCount,
                                                       const VkRect2D* pScissors)
{
    vkCmdSetScissorWithCount(commandBuffer, scissorCount, pScissors);
}

// A missing buffer list fails the recording under this name too, as the core entry makes that
// decision.
VKAPI_ATTR void VKAPI_CALL vkCmdBindVertexBuffers2EXT(VkCommandBuffer commandBuffer, uint32_t firstBinding,
                                                      uint32_t bindingCount, const VkBuffer* pBuffers,
                                                      const VkDeviceSize* pOffsets, const VkDeviceSize* pSizes,
                                                      const VkDeviceSize* pStrides)
{
    vkCmdBindVertexBuffers2(commandBuffer, firstBinding, bindingCount, pBuffers, pOffsets, pSizes, pStrides);
}

// The flag is forwarded as a raw VkBool32, and the core entry converts it. That keeps the rule
// that only VK_TRUE counts in one place for both names.
VKAPI_ATTR void VKAPI_CALL vkCmdSetDepthTestEnableEXT(VkCommandBuffer commandBuffer, VkBool32 enable)
{
    vkCmdSetDepthTestEnable(commandBuffer, enable);
}

VKAPI_ATTR void VKAPI_CALL vkCmdSetDepthWriteEnableEXT(VkCommandBuffer commandBuffer, VkBool32 enable)
{
    vkCmdSetDepthWriteEnable(commandBuffer, enable);
}

VKAPI_ATTR void VKAPI_CALL vkCmdSetDepthCompareOpEXT(VkCommandBuffer commandBuffer, VkCompareOp compareOp)
{
    vkCmdSetDepthCompareOp(commandBuffer, compareOp);
}

VKAPI_ATTR void VKAPI_CALL vkCmdSetDepthBoundsTestEnableEXT(VkCommandBuffer commandBuffer, VkBool32 enable)
{
    vkCmdSetDepthBoundsTestEnable(commandBuffer, enable);
}

VKAPI_ATTR void VKAPI_CALL vkCmdSetStencilTestEnableEXT(VkCommandBuffer commandBuffer, VkBool32 enable)
{
    vkCmdSetStencilTestEnable(commandBuffer, enable);
}

// Again three operations of one type in a row, fail, pass, depth fail, which must keep their
// places through both calls.
VKAPI_ATTR void VKAPI_CALL vkCmdSetStencilOpEXT(VkCommandBuffer commandBuffer, VkStencilFaceFlags faceMask,
                                                VkStencilOp failOp, VkStencilOp passOp, VkStencilOp depthFailOp,
                                                VkCompareOp compareOp)
{
    vkCmdSetStencilOp(commandBuffer, faceMask, failOp, passOp, depthFailOp, compareOp);
}

VKAPI_ATTR void VKAPI_CALL vkCmdSetRasterizerDiscardEnableEXT(VkCommandBuffer commandBuffer, VkBool32 enable)
{
    vkCmdSetRasterizerDiscardEnable(commandBuffer, enable);
}

VKAPI_ATTR void VKAPI_CALL vkCmdSetDepthBiasEnableEXT(VkCommandBuffer commandBuffer, VkBool32 enable)
{
    vkCmdSetDepthBiasEnable(commandBuffer, enable);
}

// The null check on the command buffer also happens further down, in Record, so these aliases need
// none of their own.
VKAPI_ATTR void VKAPI_CALL vkCmdSetPrimitiveRestartEnableEXT(VkCommandBuffer commandBuffer, VkBool32 enable)
{
    vkCmdSetPrimitiveRestartEnable(commandBuffer, enable);
}

}  // extern "C"
