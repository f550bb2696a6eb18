// Buffer descriptors, buffer views and the null descriptors, checked byte
// for byte against the hardware records.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include <vulkan/vulkan_core.h>

#include "umd/vulkan/resource/buffer.h"
#include "umd/vulkan/resource/buffer_view.h"
#include "umd/vulkan/resource/null_descriptors.h"

namespace {

using Bytes32 = std::array<uint8_t, 32>;

// A record of n bytes: the low bytes of value, little-endian, from byte at.
template <size_t N>
void Put(std::array<uint8_t, N>& record, size_t at, uint64_t value, size_t bytes)
{
    // Shifting out one byte at a time makes the expected record independent of the host's byte
    // order. The field must start on a byte boundary, take at most 8 bytes and end inside the
    // record.
    for (size_t i = 0; i < bytes; ++i) {
        record[at + i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

// Byte 12 holds bits 96 to 103, so the enable is its bit 0 and the index its bits 1 to 4. Index 17
// is binary 10001; only the low four bits survive, leaving 1 and a byte of 0x03. Sizes 17 and 20
// both round up to 32, while 16 stays.
TEST(BufferDescriptorTest, UniformDescriptorBytes)
{
    // Address in bits 0-63, size rounded to 16 in 64-95, dynamic enable at
    // bit 96, dynamic index in 97-100.
    struct Case {
        const char* name;
        uint32_t size;
        uint32_t dynIndex;
        uint32_t storedSize;
        uint8_t byte12;
    };
    const Case cases[] = {
        {"20 bytes, not dynamic", 20, Core::NO_DYNAMIC_INDEX, 32, 0x00},
        {"20 bytes, dynamic index 3", 20, 3, 32, 0x01 | (3 << 1)},
        {"17 bytes, dynamic index 15", 17, 15, 32, 0x01 | (15 << 1)},
        {"16 bytes, dynamic index 17 keeps 4 bits", 16, 17, 16, 0x01 | (1 << 1)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::array<uint8_t, 16> record;
        record.fill(0);
        Core::UniformDescriptor::Build(record.data(), 0x0000004012345670ULL, c.size, c.dynIndex);
        std::array<uint8_t, 16> expected{};
        Put(expected, 0, 0x0000004012345670ULL, 8);
        Put(expected, 8, c.storedSize, 4);
        expected[12] = c.byte12;
        EXPECT_EQ(record, expected);
    }

    // The form without an index leaves the dynamic fields, and the update
    // touches nothing else.
    std::array<uint8_t, 16> record;
    // Starting from all ones reveals any bit the builder clears without being asked to.
    record.fill(0xFF);
    Core::UniformDescriptor::Build(record.data(), 0x1000, 20);
    EXPECT_EQ(record[12], 0xFF);
    Core::UniformDescriptor::UpdateUniformDynOffset(record.data(), Core::NO_DYNAMIC_INDEX);
    // Without a dynamic index the enable and the four index bits are cleared, bits 0 to 4 of the
    // byte, while bits 5 to 7 keep their ones: 0xFF becomes 0xE0.
    EXPECT_EQ(record[12], 0xE0);
    EXPECT_EQ(record[8], 32);
    EXPECT_EQ(record[15], 0xFF);
}

// The index straddles two bytes. Bit 134 is bit 6 of byte 16, so the enable reads 0x40; the lowest
// index bit is bit 7 of that byte and the other three open byte 17. Index 3 therefore adds 0x80 to
// byte 16 and puts 0x01 in byte 17.
TEST(BufferDescriptorTest, StorageBufferDescriptorBytes)
{
    // Address 0-63, view type 64-66 (4), view format 67-74 (0), layout
    // 75-78 (0), size 80-111 rounded to 4, dynamic enable 134, index 135-138.
    struct Case {
        const char* name;
        uint32_t size;
        uint32_t dynIndex;
        uint32_t storedSize;
        uint8_t byte16;
        uint8_t byte17;
    };
    const Case cases[] = {
        {"6 bytes, not dynamic", 6, Core::NO_DYNAMIC_INDEX, 8, 0x00, 0x00},
        {"13 bytes, dynamic index 3", 13, 3, 16, 0x40 | 0x80, 0x01},
        {"16 bytes, dynamic index 0", 16, 0, 16, 0x40, 0x00},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes32 record{};
        Core::ImageDescriptor::BuildStorageBuffer(record.data(), 0x0000004000AB0000ULL, c.size, c.dynIndex);
        Bytes32 expected{};
        Put(expected, 0, 0x0000004000AB0000ULL, 8);
        expected[8] = 4;
        // Bit 80 is the start of byte 10, so the 32-bit size sits on a byte boundary but not on a
        // word boundary.
        Put(expected, 10, c.storedSize, 4);
        expected[16] = c.byte16;
        expected[17] = c.byte17;
        EXPECT_EQ(record, expected);
    }
    std::array<uint8_t, 4> word{};
    // The setter stores the size as given: 6 stays 6, where BuildStorageBuffer would have rounded
    // it to 8.
    Core::ImageDescriptor::SetStorgeBufferSize(word.data(), 6);
    EXPECT_EQ(word, (std::array<uint8_t, 4>{6, 0, 0, 0}));
}

// The size field counts elements here, not bytes: 100 bytes of a 4-byte format are 25 texels. The
// first extra word holds the last texel index, 24.
TEST(BufferDescriptorTest, StorageTexelBufferCountsTexels)
{
    GpuUsharp usharp{};
    Core::ExtraSetting extra{};
    Core::ImageDescriptor::BuildStorageTexelBuffer(0x0000004000100000ULL, 100, VK_FORMAT_R8G8B8A8_UNORM, usharp,
                                                   extra);
    Bytes32 expected{};
    Put(expected, 0, 0x0000004000100000ULL, 8);
    // View type 4, view format 37 from bit 67, layout 0, 25 texels from bit 80.
    Put(expected, 8, 4 | (37u << 3), 2);
    Put(expected, 10, 25, 4);
    Bytes32 actual;
    std::memcpy(actual.data(), usharp.bytes, actual.size());
    EXPECT_EQ(actual, expected);
    EXPECT_EQ(extra.words[0], 24u);
    EXPECT_EQ(extra.words[1], 0u);
    EXPECT_EQ(extra.words[2], 0u);
}

// Creates a buffer and binds it at a fixed address with offset 0, so tests can compare view
// addresses with constants. The checks are EXPECT because ASSERT works only in functions returning
// void; after a failure the buffer is still returned.
Core::Buffer BoundBuffer(uint64_t size, uint64_t usage, uint32_t flags = 0)
{
    Core::Buffer buffer;
    VkBufferCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    info.size = size;
    info.usage = usage;
    info.flags = flags;
    EXPECT_EQ(buffer.Init(info, nullptr, Core::ApiMode::VULKAN), VK_SUCCESS);
    EXPECT_EQ(buffer.BindBufferMemory(0x0000004000200000ULL, 0, nullptr), 0u);
    return buffer;
}

// Tells whether a descriptor form was built at all: a form that the view skipped is expected to
// remain entirely zero.
bool AllZero(const void* data, size_t bytes)
{
    const auto* p = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < bytes; ++i) {
        if (p[i] != 0) {
            return false;
        }
    }
    return true;
}

// VK_WHOLE_SIZE resolves to what lies beyond the offset, 1000 - 200 = 800 bytes, whereas an
// explicit range of 300 is kept unchanged. The offset is added to the bound address in either
// case.
TEST(BufferViewTest, WholeSizeCoversTheRestOfTheBuffer)
{
    Core::Buffer buffer = BoundBuffer(1000, VK_BUFFER_USAGE_UNIFORM_TEXEL_BUFFER_BIT);
    Core::BufferView view(Core::ApiMode::VULKAN);
    view.Init({VK_FORMAT_R8_UNORM, &buffer, 200, VK_WHOLE_SIZE, false, nullptr});
    EXPECT_EQ(view.GetAddress(), 0x0000004000200000ULL + 200);
    EXPECT_EQ(view.GetSize(), 800u);
    Core::BufferView given(Core::ApiMode::VULKAN);
    given.Init({VK_FORMAT_R8_UNORM, &buffer, 200, 300, false, nullptr});
    EXPECT_EQ(given.GetSize(), 300u);
}

// One buffer of 100 bytes is viewed as R32_SFLOAT under three combinations of usage and flags. The
// texture form is expected each time, the image form only with storage texel usage, and the
// storage buffer form only for the protected buffer.
TEST(BufferViewTest, FormsFollowTheBufferUsageAndProtection)
{
    struct Case {
        const char* name;
        uint64_t usage;
        uint32_t flags;
        bool imageForm;
        bool storageBufferForm;
    };
    const Case cases[] = {
        {"uniform texel only", VK_BUFFER_USAGE_UNIFORM_TEXEL_BUFFER_BIT, 0, false, false},
        {"storage texel", VK_BUFFER_USAGE_STORAGE_TEXEL_BUFFER_BIT, 0, true, false},
        {"protected uniform texel", VK_BUFFER_USAGE_UNIFORM_TEXEL_BUFFER_BIT, VK_BUFFER_CREATE_PROTECTED_BIT, false,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Core::Buffer buffer = BoundBuffer(100, c.usage, c.flags);
        Core::BufferView view(Core::ApiMode::VULKAN);
        view.Init({VK_FORMAT_R32_SFLOAT, &buffer, 0, VK_WHOLE_SIZE, false, nullptr});
        Core::BufferViewInternal& internal = view.GetBufferView();
        // The texture form always: its extra pointer names the view's record.
        EXPECT_EQ(internal.GetTextureDescAddress()->extra, internal.GetTextureDescExtraAddress());
        const GpuTsharp* tsharp = Core::TextureDescriptor::Tsharp(*internal.GetTextureDescAddress());
        EXPECT_EQ(GpuTsharpGetViewType(tsharp), GPU_TSHARP_VIEW_TYPE_TEXEL_BUFFER);
        EXPECT_EQ(GpuTsharpGetViewFormat(tsharp), uint32_t{VK_FORMAT_R32_SFLOAT});
        EXPECT_EQ(GpuTsharpGetWidth(tsharp), 25u);
        EXPECT_EQ(internal.GetTextureDescExtraAddress()->words[0], 24u);
        // The negation turns "not all zero" into "was built", so a form that appears without being
        // expected fails just like a missing one.
        EXPECT_EQ(!AllZero(internal.GetImageDescAddress(), sizeof(GpuUsharp)), c.imageForm);
        EXPECT_EQ(!AllZero(internal.GetStorageBufferAddress(), sizeof(GpuUsharp)), c.storageBufferForm);
        if (c.imageForm) {
            EXPECT_EQ(GpuUsharpGetSize(internal.GetImageDescAddress()), 25u);
            EXPECT_EQ(internal.GetImageDescExtraAddress()->words[0], 24u);
        }
        if (c.storageBufferForm) {
            // This form measures bytes, so the same range reads 100 here and 25 in the texel
            // forms.
            EXPECT_EQ(GpuUsharpGetSize(internal.GetStorageBufferAddress()), 100u);
            EXPECT_EQ(GpuUsharpGetAddress(internal.GetStorageBufferAddress()), 0x0000004000200000ULL);
        }
    }
}

// Storage texel buffers and dynamic storage buffers share the image class, in line with
// ImageDescriptor building both records; uniform texel buffers are textures, and inline uniform
// blocks are uniforms.
TEST(BufferViewTest, DescriptorClassOfTexelBuffers)
{
    EXPECT_EQ(Core::BufferViewInternal::GetDescriptorType(Core::DESCRIPTOR_INDEX_STORAGE_TEXEL_BUFFER),
              Core::DESCRIPTOR_TYPE_IMAGE);
    EXPECT_EQ(Core::BufferViewInternal::GetDescriptorType(Core::DESCRIPTOR_INDEX_UNIFORM_TEXEL_BUFFER),
              Core::DESCRIPTOR_TYPE_TEXTURE);
    EXPECT_EQ(Core::BufferBase::GetDescriptorType(Core::DESCRIPTOR_INDEX_STORAGE_BUFFER_DYNAMIC),
              Core::DESCRIPTOR_TYPE_IMAGE);
    EXPECT_EQ(Core::BufferBase::GetDescriptorType(Core::DESCRIPTOR_INDEX_INLINE_UNIFORM_BLOCK),
              Core::DESCRIPTOR_TYPE_UNIFORM);
}

TEST(NullDescriptorTest, NullStorageImageIsZeroWithEmptySizes)
{
    const Core::NullDescriptorImage* image = Core::NullDescriptorImage::Get();
    std::array<uint8_t, 48> actual;
    std::memcpy(actual.data(), image, actual.size());
    std::array<uint8_t, 48> expected{};
    // Bytes 32 to 43 are the three extra words after the 32-byte record, all ones; the last four
    // bytes stay zero.
    for (size_t i = 32; i < 44; ++i) {
        expected[i] = 0xFF;
    }
    EXPECT_EQ(actual, expected);
}

TEST(NullDescriptorTest, NullTextureIsATwoDimensionalNullOfR16Float)
{
    const Core::DescriptorInfo* info = Core::NullDescriptorTexture::Get();
    // View type 1 at bit 64, view format 76 from bit 67, null texture at bit
    // 126; every other byte of the 64 zero.
    std::array<uint8_t, 64> expected{};
    // Type and format again share two bytes: 1 + 76 x 8 = 609, or 0x0261. Bit 126 is bit 6 of byte
    // 15, hence the 0x40 below.
    Put(expected, 8, 1 | (76u << 3), 2);
    expected[15] = 0x40;
    std::array<uint8_t, 64> actual;
    std::memcpy(actual.data(), info->descriptor, actual.size());
    EXPECT_EQ(actual, expected);
    // A fatal check, since the loop below dereferences the pointer.
    ASSERT_NE(info->extra, nullptr);
    for (uint32_t i = 0; i < 18; ++i) {
        EXPECT_EQ(info->extra->words[i], i < 3 ? 0xFFFFFFFFu : 0u) << "word " << i;
    }
}

// Eight threads request both null records, and a set of the returned addresses must collapse to
// one element. Equal contents at different addresses would fail.
TEST(NullDescriptorTest, ThreadsAskingAtOnceGetOneRecord)
{
    constexpr int kThreads = 8;
    // Sized before any thread starts, so the vectors never reallocate and each thread writes only
    // its own slot without a lock.
    std::vector<const void*> textures(kThreads);
    std::vector<const void*> images(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        // The index is captured by value because the loop changes it while threads are running.
        threads.emplace_back([i, &textures, &images] {
            textures[i] = Core::NullDescriptorTexture::Get();
            images[i] = Core::NullDescriptorImage::Get();
        });
    }
    // Joining first makes the writes of all threads visible to the reads below.
    for (std::thread& t : threads) {
        t.join();
    }
    EXPECT_EQ(std::set<const void*>(textures.begin(), textures.end()).size(), 1u);
    EXPECT_EQ(std::set<const void*>(images.begin(), images.end()).size(), 1u);
}

}  // namespace
