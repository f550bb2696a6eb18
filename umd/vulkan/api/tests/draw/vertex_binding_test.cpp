// Vertex and index buffer binding through the entry points: the host
// vertex-buffer descriptor table read back through its layout, the binding
// strides, the change bit the draw path reads, the range refusals and
// their message, and the index buffer's fields in the binning job.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>

#include "umd/vulkan/api/tests/recording_fixture.h"
#include "umd/desc/bjd.h"
#include "umd/desc/command_area_dirty.h"
#include "umd/desc/resource_desc.h"
#include "umd/vulkan/resource/buffer.h"

namespace {

// The base lies above 4 GiB, so an address cut to 32 bits on its way into a descriptor would fail
// the comparisons.
constexpr uint64_t VB_BASE = 0x0000004000100000ULL;

class VertexBindingTest : public RecordingTest {
protected:
    // The handle is the address of the caller's own object, so that object must outlive every use
    // of the handle. Only an address and a size are given to it; the tests compare these numbers
    // and never read memory behind them.
    VkBuffer MakeBuffer(Core::Buffer& buffer, uint64_t address, uint64_t size)
    {
        buffer.BindBufferMemoryInternal(address, size);
        return reinterpret_cast<VkBuffer>(&buffer);
    }
    // Reads the recorder's table in place, with descriptors packed GPU_VBSHARP_BYTES apart. The
    // binding is not range checked here; the tests pass 0 to 15.
    const GpuVbsharp* Vb(uint32_t binding)
    {
        return reinterpret_cast<const GpuVbsharp*>(Impl().GetVbsharpTable().data() + binding * GPU_VBSHARP_BYTES);
    }
    uint64_t VbAddress(uint32_t binding) { return GpuVbsharpGetAddress(Vb(binding)); }
    uint32_t VbSize(uint32_t binding) { return GpuVbsharpGetSize(Vb(binding)); }
    // Strides live in the dynamic state and not in the descriptor, which holds just an address and
    // a size, so they need a check of their own.
    uint32_t Stride(uint32_t binding) { return Impl().GetDynamicValues().dynstate.bindingStrides[binding]; }
};

// The second form with a nonzero stride stores (size / stride + 1) * stride: 100 / 16 gives 6, so
// 7 * 16 = 112, and 96 gives the same 112. With stride 0 or no strides array the size is stored as
// it is.
TEST_F(VertexBindingTest, BindVertexBuffers2SizesAndStrides)
{
    Core::Buffer buffer;
    const VkBuffer handle = MakeBuffer(buffer, VB_BASE, 1000);
    struct Case {
        const char* name;
        VkBuffer buffer;
        uint64_t offset;
        const uint64_t* size;      // null: no sizes array
        const uint64_t* stride;    // null: no strides array
        uint64_t address;
        uint32_t boundSize;
        uint32_t boundStride;
    };
    const uint64_t s100 = 100;
    const uint64_t s96 = 96;
    const uint64_t s0 = 0;
    const uint64_t whole = VK_WHOLE_SIZE;
    const uint64_t st16 = 16;
    const uint64_t st0 = 0;
    // Without a sizes array, or with VK_WHOLE_SIZE, the size runs from the offset to the end: 1000
    // - 24 = 976. Rounding comes after that and may pass the buffer's end, as 1000 becomes 63 * 16
    // = 1008. An explicit size is not clamped, even with the offset at 2000. A null buffer clears
    // address and size but still records its stride.
    const Case cases[] = {
        // A size that is a multiple of the stride still grows by one.
        {"size 100, stride 16", handle, 0, &s100, &st16, VB_BASE, 112, 16},
        {"size 96, stride 16", handle, 0, &s96, &st16, VB_BASE, 112, 16},
        {"size 0, stride 16", handle, 0, &s0, &st16, VB_BASE, 16, 16},
        {"no sizes, no strides: to the end", handle, 24, nullptr, nullptr, VB_BASE + 24, 976, 0},
        {"whole size, stride 0", handle, 40, &whole, &st0, VB_BASE + 40, 960, 0},
        {"whole size rounded", handle, 0, &whole, &st16, VB_BASE, 1008, 16},
        // The address stays; only the size to the end is lost.
        {"offset at the end", handle, 1000, nullptr, nullptr, VB_BASE + 1000, 0, 0},
        {"offset past the end with a size", handle, 2000, &s100, nullptr, VB_BASE + 2000, 100, 0},
        {"null buffer", VK_NULL_HANDLE, 8, &s100, &st16, 0, 0, 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(Begin(), VK_SUCCESS);
        // Cleared after Begin so that the equality check below sees just what the bind sets, and
        // also fails if the bind sets any other bit.
        Impl().CommandAreaDirtyMask() = 0;
        // Array element 0 goes to binding 3: the arrays are indexed from the start of the call's
        // range, not by binding number.
        vkCmdBindVertexBuffers2(m_cb, 3, 1, &c.buffer, &c.offset, c.size, c.stride);
        EXPECT_EQ(VbAddress(3), c.address);
        EXPECT_EQ(VbSize(3), c.boundSize);
        EXPECT_EQ(Stride(3), c.boundStride);
        EXPECT_EQ(Impl().CommandAreaDirtyMask(), Core::CommandAreaDirty::VERTEX_BINDINGS);
        // The neighbours are not touched.
        EXPECT_EQ(VbAddress(2), 0u);
        EXPECT_EQ(VbAddress(4), 0u);
        EXPECT_EQ(vkEndCommandBuffer(m_cb), VK_SUCCESS);
    }
}

// The first form differs from the second at the buffer's end: an offset equal to the size gives
// address 0 here, where the second form keeps base plus offset.
TEST_F(VertexBindingTest, BindVertexBuffersBindsToTheEndOrNothing)
{
    Core::Buffer a;
    Core::Buffer b;
    const VkBuffer buffers[3] = {MakeBuffer(a, VB_BASE, 256), MakeBuffer(b, VB_BASE + 0x1000, 64), VK_NULL_HANDLE};
    const VkDeviceSize offsets[3] = {16, 64, 0};
    // A stride set through the second form is not reset by the first.
    const VkDeviceSize stride = 12;
    const VkDeviceSize offset0 = 0;
    // Binding 15 first gets a real buffer, so the null handle in the next call has something to
    // clear, and the stride of 12 has to survive that call.
    vkCmdBindVertexBuffers2(m_cb, 15, 1, buffers, &offset0, nullptr, &stride);
    // Without this reset the bit left by the call above would satisfy the later check even if the
    // first form set nothing.
    Impl().CommandAreaDirtyMask() = 0;
    vkCmdBindVertexBuffers(m_cb, 13, 3, buffers, offsets);
    EXPECT_EQ(VbAddress(13), VB_BASE + 16);
    EXPECT_EQ(VbSize(13), 240u);
    // At the end: address 0 and size 0.
    EXPECT_EQ(VbAddress(14), 0u);
    EXPECT_EQ(VbSize(14), 0u);
    EXPECT_EQ(VbAddress(15), 0u);
    EXPECT_EQ(VbSize(15), 0u);
    EXPECT_EQ(Stride(15), 12u);
    EXPECT_EQ(Impl().CommandAreaDirtyMask(), Core::CommandAreaDirty::VERTEX_BINDINGS);
    // The bytes of the last descriptor: address, then size, nothing else.
    std::array<uint8_t, GPU_VBSHARP_BYTES> expected{};
    vkCmdBindVertexBuffers(m_cb, 15, 1, buffers, offsets);
    const uint64_t address = VB_BASE + 16;
    const uint32_t size = 240;
    // The array starts zeroed, so any bytes after these twelve are expected to be zero in the
    // table too.
    memcpy(expected.data(), &address, 8);
    memcpy(expected.data() + 8, &size, 4);
    EXPECT_EQ(memcmp(Vb(15), expected.data(), expected.size()), 0);
    EXPECT_EQ(vkEndCommandBuffer(m_cb), VK_SUCCESS);
}

TEST_F(VertexBindingTest, RangesOutsideTheTableAreRefusedWithTheirMessage)
{
    Core::Buffer buffer;
    std::array<VkBuffer, 17> buffers;
    buffers.fill(MakeBuffer(buffer, VB_BASE, 4096));
    const std::array<VkDeviceSize, 17> offsets{};
    const std::array<VkDeviceSize, 17> strides = {4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4};
    struct Case {
        const char* name;
        uint32_t first;
        uint32_t count;
        bool second;
        const char* message;   // null: accepted
    };
    // An empty range starting at 16 is refused although 16 + 0 does not pass the table's end, so
    // the first binding is checked by itself. In the last case 2 + 0xFFFFFFFF wraps to 1 in 32
    // bits, and a plain 32-bit sum would let it through.
    const Case cases[] = {
        {"last binding", 15, 1, true, nullptr},
        {"all sixteen", 0, 16, false, nullptr},
        {"past the table, empty", 16, 0, true, "Error binding, firstBinding = 16, bindingCount = 0"},
        {"one too many", 0, 17, true, "Error binding, firstBinding = 0, bindingCount = 17"},
        {"first form past the end", 10, 7, false, "Error binding, firstBinding = 10, bindingCount = 7"},
        {"count that wraps the end", 2, 0xFFFFFFFFU, false,
         "Error binding, firstBinding = 2, bindingCount = 4294967295"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(Begin(), VK_SUCCESS);
        Impl().CommandAreaDirtyMask() = 0;
        // A copy, since auto drops a reference; a reference to the live table would compare equal
        // to itself whatever the call did.
        const auto before = Impl().GetVbsharpTable();
        const Core::Dynstate stridesBefore = Impl().GetDynamicValues().dynstate;
        // Capture must end before anything can leave the loop body, because gtest allows one
        // stderr capture at a time. No ASSERT stands between here and the matching read.
        testing::internal::CaptureStderr();
        // The count is checked before the arrays are read: 17 entries cover
        // every accepted call.
        if (c.second) {
            // The handles were made by casting object pointers, so the array can be passed on as
            // an array of those pointers.
            Front().BindVertexBuffers2(c.first, c.count, reinterpret_cast<Core::Buffer* const*>(buffers.data()),
                                       offsets.data(), nullptr, strides.data());
        } else {
            Front().BindVertexBuffers(c.first, c.count, reinterpret_cast<Core::Buffer* const*>(buffers.data()),
                                      offsets.data());
        }
        const std::string log = testing::internal::GetCapturedStderr();
        // The draw path is told in every case.
        EXPECT_EQ(Impl().CommandAreaDirtyMask(), Core::CommandAreaDirty::VERTEX_BINDINGS);
        if (c.message == nullptr) {
            EXPECT_EQ(log.find("Error binding"), std::string::npos) << log;
            // Checks the last binding of the range, which is 15 in both accepted cases.
            EXPECT_EQ(VbAddress(c.first + c.count - 1), VB_BASE);
            // The second form rounds up by the stride of 4.
            EXPECT_EQ(VbSize(c.first + c.count - 1), c.second ? 4100u : 4096u);
        } else {
            const std::string message = c.message;
            const size_t at = log.find(message);
            ASSERT_NE(at, std::string::npos) << log;
            // Cuts out the single line holding the message, so that the module and level are
            // matched on that line and not elsewhere in the log. If no newline follows, the large
            // length is clamped by substr to the end of the text.
            const size_t lineStart = log.rfind('\n', at) == std::string::npos ? 0 : log.rfind('\n', at) + 1;
            const std::string line = log.substr(lineStart, log.find('\n', at) - lineStart);
            EXPECT_NE(line.find("BASE"), std::string::npos) << line;
            EXPECT_NE(line.find("ERROR"), std::string::npos) << line;
            // A refused range writes nothing at all, not even the bindings that would have fitted,
            // such as 10 to 15 for a count of 7.
            EXPECT_TRUE(Impl().GetVbsharpTable() == before);
            EXPECT_EQ(memcmp(Impl().GetDynamicValues().dynstate.bindingStrides, stridesBefore.bindingStrides,
                             sizeof(stridesBefore.bindingStrides)),
                      0);
        }
        // A refused range is no recording failure.
        EXPECT_EQ(vkEndCommandBuffer(m_cb), VK_SUCCESS);
    }
}

// Unlike a refused range, which still sets the change bit, a command buffer already in error
// leaves table, strides, index state, mask and recorded list as they were.
TEST_F(VertexBindingTest, BindingAfterAFailureRecordsNothing)
{
    Core::Buffer buffer;
    const VkBuffer handle = MakeBuffer(buffer, VB_BASE, 256);
    const VkDeviceSize offset = 0;
    const VkDeviceSize stride = 8;
    Impl().SetErrorState(EC_FAILURE);
    Impl().CommandAreaDirtyMask() = 0;
    const size_t recorded = Recorded().size();
    vkCmdBindVertexBuffers(m_cb, 0, 1, &handle, &offset);
    vkCmdBindVertexBuffers2(m_cb, 1, 1, &handle, &offset, nullptr, &stride);
    vkCmdBindIndexBuffer(m_cb, handle, 0, VK_INDEX_TYPE_UINT16);
    EXPECT_EQ(VbAddress(0), 0u);
    EXPECT_EQ(VbAddress(1), 0u);
    EXPECT_EQ(Stride(1), 0u);
    EXPECT_EQ(Impl().GetIndexBuffer().type, 0u);
    EXPECT_EQ(Impl().CommandAreaDirtyMask(), 0u);
    EXPECT_EQ(Recorded().size(), recorded);
}

// The size is in bytes, not indices: offset 100 leaves 600 - 100 = 500. At the end both address
// and size become 0 while the type is still stored, and an unlisted type keeps its address and
// size under the NONE code.
TEST_F(VertexBindingTest, IndexBufferGoesIntoTheBinningJob)
{
    Core::Buffer buffer;
    const VkBuffer handle = MakeBuffer(buffer, VB_BASE, 600);
    struct Case {
        const char* name;
        VkIndexType type;
        uint64_t offset;
        uint32_t code;
        uint64_t address;
        uint32_t size;
    };
    const Case cases[] = {
        {"uint16", VK_INDEX_TYPE_UINT16, 0, GPU_BJD_INDEX_UINT16, VB_BASE, 600},
        {"uint32", VK_INDEX_TYPE_UINT32, 100, GPU_BJD_INDEX_UINT32, VB_BASE + 100, 500},
        {"uint8", VK_INDEX_TYPE_UINT8_EXT, 599, GPU_BJD_INDEX_UINT8, VB_BASE + 599, 1},
        {"other", VK_INDEX_TYPE_NONE_KHR, 0, GPU_BJD_INDEX_NONE, VB_BASE, 600},
        {"offset at the end", VK_INDEX_TYPE_UINT16, 600, GPU_BJD_INDEX_UINT16, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(Begin(), VK_SUCCESS);
        OpenFirstList();
        // Counted after the list is opened, so whatever opening it records is not taken for the
        // bind's own instruction.
        const size_t before = Recorded().size();
        vkCmdBindIndexBuffer(m_cb, handle, c.offset, c.type);
        EXPECT_EQ(Impl().GetIndexBuffer().type, c.code);
        EXPECT_EQ(Impl().GetIndexBuffer().address, c.address);
        EXPECT_EQ(Impl().GetIndexBuffer().size, c.size);
        const std::vector<Instruction> list = Recorded();
        // Stops the test before back() is used on a list that did not grow by exactly one.
        ASSERT_EQ(list.size(), before + 1);
        // One SetDesc of two fields: size, then address, in the binning job
        // at the start of the command area.
        const Instruction& group = list.back();
        ASSERT_EQ(group.opCode, Core::CQ::Cmd::SetDesc::opCode);
        ASSERT_EQ(group.words.size(), 7u);
        const std::vector<DescWrite> writes = DescWrites({group});
        // Exactly two writes means the index type is not sent by this call; it is found in the
        // recorder's own state, checked above.
        ASSERT_EQ(writes.size(), 2u);
        EXPECT_EQ(writes[0].bit, DescLayout::Bjd::IndexBufferSize::offset);
        EXPECT_EQ(writes[0].width, 32u);
        EXPECT_EQ(writes[0].value, c.size);
        EXPECT_EQ(writes[1].bit, DescLayout::Bjd::IndexBufferAddr::offset);
        EXPECT_EQ(writes[1].value, c.address);
        EXPECT_EQ(vkEndCommandBuffer(m_cb), VK_SUCCESS);
    }
}

}  // namespace
