// The buffer-image copy tests' fixtures over an image transfer fixture
// (below the entry points or through them): the buffer each direction
// copies with, its regions, and what the renders of a copy into a buffer
// draw.
#ifndef UMD_VULKAN_TRANSFER_TESTS_BUFFER_IMAGE_COPY_FIXTURE_H
#define UMD_VULKAN_TRANSFER_TESTS_BUFFER_IMAGE_COPY_FIXTURE_H

#include <cstdint>
#include <ostream>
#include <utility>
#include <vector>

#include <vulkan/vulkan_core.h>

#include "umd/desc/fbd.h"
#include "umd/desc/jdh.h"
#include "umd/desc/rtd.h"
#include "umd/vulkan/resource/buffer.h"
#include "umd/vulkan/transfer/tests/image_transfer_recording.h"

namespace ImageTransferTests {

// Base is an ImageTransferRecording.
template <typename Base>
class BufferToImageRecording : public Base {
protected:
    BufferToImageRecording()
    {
        m_buffer.address = 0x10000 + 100;
        m_buffer.size = 1 << 20;
    }
    static VkBufferImageCopy Region(uint32_t width, uint32_t height, uint32_t layers = 1, uint32_t rowLength = 0)
    {
        return VkBufferImageCopy{0, rowLength, 0, {kColor, 0, 0, layers}, {0, 0, 0}, {width, height, 1}};
    }
    std::vector<std::pair<uint32_t, uint32_t>> Bracket() { return {{8, 2}, {2, 8}}; }
    Core::Buffer m_buffer;
};

struct Draw {
    uint32_t x0, y0, x1, y1;
    uint64_t address;
    bool operator==(const Draw&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Draw& d)
{
    return os << "{" << d.x0 << "," << d.y0 << "," << d.x1 << "," << d.y1 << " @0x" << std::hex << d.address
              << std::dec << "}";
}

// Base is an ImageTransferRecording.
template <typename Base>
class ImageToBufferRecording : public Base {
protected:
    ImageToBufferRecording()
    {
        m_buffer.address = 0x10000;
        m_buffer.size = 1 << 20;
    }
    static VkBufferImageCopy Region(uint64_t offset, uint32_t width, uint32_t height, uint32_t layers = 1,
                                    uint32_t rowLength = 0)
    {
        return VkBufferImageCopy{offset, rowLength, 0, {kColor, 0, 0, layers}, {0, 0, 0}, {width, height, 1}};
    }
    // Every render's drawn rectangle and the address of the rows it writes.
    std::vector<Draw> Draws()
    {
        std::vector<Draw> out;
        for (const uint64_t render : this->Jobs(kRender, GPU_JDH_JOB_TYPE_RENDER)) {
            const uint8_t* frame = Base::FrameOf(render);
            out.push_back({static_cast<uint32_t>(DescLayout::Load<DescLayout::Fbd::BboxMinX>(frame)),
                           static_cast<uint32_t>(DescLayout::Load<DescLayout::Fbd::BboxMinY>(frame)),
                           static_cast<uint32_t>(DescLayout::Load<DescLayout::Fbd::BboxMaxX>(frame)),
                           static_cast<uint32_t>(DescLayout::Load<DescLayout::Fbd::BboxMaxY>(frame)),
                           static_cast<uint64_t>(DescLayout::Load<DescLayout::Rtd::ColorWriteAddress>(
                               Base::TargetOf(render)))});
        }
        return out;
    }
    Core::Buffer m_buffer;
};

}  // namespace ImageTransferTests

#endif
