// The one-slice frame of a transfer that renders, written into a render
// command area of real command memory and read back through the
// descriptor layouts.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "umd/desc/fbd.h"
#include "umd/desc/jdh.h"
#include "umd/desc/rjd_tjd.h"
#include "umd/desc/rtd.h"
#include "umd/desc/svd_cfd.h"
#include "umd/mmngr/device_memory_allocator.h"
#include "umd/vulkan/cmdbuf/crc_handler.h"
#include "umd/utils/testsupport/log_lines.h"
#include "umd/vulkan/cmdlist/tests/pool_fixture.h"
#include "umd/vulkan/device/wq_sync.h"
#include "umd/vulkan/resource/image.h"
#include "umd/vulkan/resource/image_view.h"
#include "umd/vulkan/resource/tests/image_info.h"
#include "umd/vulkan/transfer/transfer_format.h"
#include "umd/vulkan/transfer/transfer_render_descriptors.h"

namespace {

constexpr uint32_t kTransferRgba8 = VK_FORMAT_R8G8B8A8_UNORM;
constexpr uint32_t kTransferD24S8 = VK_FORMAT_D24_UNORM_S8_UINT;
constexpr uint32_t kTransferYuv = VK_FORMAT_G8_B8R8_2PLANE_420_UNORM;
// These offsets count from the start of the area's bytes. Render target i begins at kRtdByte plus
// RENDER_TARGET_BYTES * i, and a tiling job sits at byte 0.
constexpr uint64_t kFbdByte = Core::CommandAreaRender::FRAME_BUFFER_OFFSET;
constexpr uint64_t kRjdByte = Core::CommandAreaRender::RENDERING_JOB_OFFSET;
constexpr uint64_t kRtdByte = Core::CommandAreaRender::RENDER_TARGET_OFFSET;

// A bound view of one aspect of a 2D image.
struct TransferTestView : BoundView {
    // TransferDstInfo is static because it runs while the base class is still being initialised,
    // before this object has any members of its own.
    TransferTestView(uint32_t format, uint32_t aspect, uint32_t width, uint32_t height)
        : BoundView(TransferDstInfo(format, width, height), aspect)
    {
    }
    static Core::ImageCreateInfo TransferDstInfo(uint32_t format, uint32_t width, uint32_t height)
    {
        Core::ImageCreateInfo info = ImageInfo(VK_IMAGE_TYPE_2D, format, width, height);
        // This assignment replaces whatever usage ImageInfo chose, so the image is a transfer
        // destination and nothing else.
        info.usage = VK_IMAGE_USAGE_TRANSFER_DST_BIT;
        return info;
    }
};

// L names one descriptor field, and byte is where the descriptor that holds it starts, not where
// the field starts. The same field can therefore be read from another render target by moving byte
// alone.
template <typename L>
uint64_t Field(const Core::CommandAreaRender* area, uint64_t byte)
{
    return DescLayout::Load<L>(area->bytes + byte);
}

// Each frame test fills a TransferImageViewInfo, lets DisposeOfImage write the descriptors into
// the area that the info points at, and then reads single fields back with Field. Nothing is
// submitted to a GPU, so what is checked is the recorded bytes.
class TransferRenderTest : public PoolFixture {
protected:
    void SetUp() override
    {
        PoolFixture::SetUp();
        // The first argument is the number of render targets to make room for, here RT0 alone. A
        // test that needs the plane targets as well has to allocate its own area and put it in
        // info->renderArea.
        area = Core::CallocCommandAreaRender(cmd, Core::CommandAreaRender::GetCommandAreaRenderSize(1, 0));
        // A fatal failure in SetUp keeps the test body from running, so the tests use area without
        // checking it again.
        ASSERT_NE(area, nullptr);
    }
    // The info keeps raw pointers to the view and the area, so the view has to outlive the
    // returned object. The range has inclusive ends, while the two sizes beside it are full
    // extents: 128 by 64 gives a range of 0, 0, 127, 63.
    std::unique_ptr<Core::TransferImageViewInfo> Info(Core::ImageView& view, uint32_t width, uint32_t height)
    {
        auto info = std::make_unique<Core::TransferImageViewInfo>(host);
        info->renderViews[0] = &view;
        info->renderViewCount = 1;
        info->region = {{0, 0, width - 1, height - 1}, width, height};
        info->renderArea = area;
        // A nonzero index, so that the job index checks cannot be met by memory that was never
        // written.
        info->renderJobIndex = 4;
        return info;
    }
    // Compares the whole descriptor with zeros, which relies on the area starting out zeroed. The
    // fixture's area is sized for one target, so only index 0 stays inside it.
    bool RtdUntouched(uint32_t i) const
    {
        const std::vector<uint8_t> zeros(Core::CommandAreaRender::RENDER_TARGET_BYTES, 0);
        return memcmp(area->bytes + kRtdByte + Core::CommandAreaRender::RENDER_TARGET_BYTES * i, zeros.data(),
                      zeros.size()) == 0;
    }

    Core::CommandAreaRender* area = nullptr;
};

}  // namespace

TEST_F(TransferRenderTest, ADepthOnlyClearOfD24S8WritesNoRenderTarget)
{
    TransferTestView depth(kTransferD24S8, VK_IMAGE_ASPECT_DEPTH_BIT, 64, 64);
    auto info = Info(depth.view, 64, 64);
    Core::ClearValue clear = {};
    // Scaled to 24 bits, 0.5 * 16777215 is 8388607.5, and the frame is expected to hold it rounded
    // up as 8388608.
    clear.float32[0] = 0.5F;
    // A nonzero second word makes the zero expected in StencilClearValue meaningful: it shows that
    // the stencil part is left out because the view covers the depth aspect alone.
    clear.uint32[1] = 0x77;
    ASSERT_TRUE(info->clearValues.PushBack(clear));
    Core::AreaEncoder encoder(&pool, nullptr, 0, 0);
    Core::DisposeOfImage(encoder, *info);

    // The depth view must not count as a colour target: the target count stays 0 in both the frame
    // and the rendering job, and the bytes of RT0 stay as allocated.
    EXPECT_EQ(Field<DescLayout::Fbd::RtNumber>(area, kFbdByte), 0u);
    EXPECT_TRUE(RtdUntouched(0));
    EXPECT_EQ(Field<DescLayout::Fbd::NoDepth>(area, kFbdByte), 0u);
    // Depth cleared and stored; stencil neither.
    EXPECT_EQ(Field<DescLayout::Fbd::DepthClearValue>(area, kFbdByte), 8388608u);
    EXPECT_EQ(Field<DescLayout::Fbd::StencilClearValue>(area, kFbdByte), 0u);
    EXPECT_EQ(Field<DescLayout::Fbd::DepthCleanTileWriteEnable>(area, kFbdByte), 1u);
    EXPECT_EQ(Field<DescLayout::Fbd::StencilCleanTileWriteEnable>(area, kFbdByte), 0u);
    EXPECT_EQ(Field<DescLayout::Fbd::DepthWritebackEnable>(area, kFbdByte), 1u);
    EXPECT_EQ(Field<DescLayout::Fbd::StencilWritebackEnable>(area, kFbdByte), 0u);
    // The frame's tile size follows the depth/stencil factor alone.
    EXPECT_EQ(Field<DescLayout::Fbd::EffectiveTileSize>(area, kFbdByte),
              Core::SubpassRecorder::ComputeEffectiveTileSize(0, 1, 0, 1));
    EXPECT_EQ(Field<DescLayout::Jdh::JobType>(area, kRjdByte), static_cast<uint64_t>(GPU_JDH_JOB_TYPE_RENDER));
    EXPECT_EQ(Field<DescLayout::Rjd::RtNumber>(area, kRjdByte), 0u);
}

TEST_F(TransferRenderTest, TheFrameCoversTheRegionAndClearsAndStoresItsTarget)
{
    TransferTestView color(kTransferRgba8, VK_IMAGE_ASPECT_COLOR_BIT, 128, 64);
    auto info = Info(color.view, 128, 64);
    // The range is made smaller than the 128 by 64 image to tell two sources apart. The bounding
    // box must follow the range and end at 99 and 49, while Width and Height must still come from
    // the full size, giving 127 and 63.
    info->region.range = {0, 0, 99, 49};
    Core::ClearValue clear = {};
    clear.float32[0] = 1.0F;
    ASSERT_TRUE(info->clearValues.PushBack(clear));
    Core::AreaEncoder encoder(&pool, nullptr, 0, 0);
    Core::DisposeOfImage(encoder, *info);

    EXPECT_EQ(Field<DescLayout::Fbd::BboxMinX>(area, kFbdByte), 0u);
    EXPECT_EQ(Field<DescLayout::Fbd::BboxMinY>(area, kFbdByte), 0u);
    EXPECT_EQ(Field<DescLayout::Fbd::BboxMaxX>(area, kFbdByte), 99u);
    EXPECT_EQ(Field<DescLayout::Fbd::BboxMaxY>(area, kFbdByte), 49u);
    EXPECT_EQ(Field<DescLayout::Fbd::Width>(area, kFbdByte), 127u);   // stored minus one
    EXPECT_EQ(Field<DescLayout::Fbd::Height>(area, kFbdByte), 63u);
    EXPECT_EQ(Field<DescLayout::Fbd::RtNumber>(area, kFbdByte), 1u);
    EXPECT_EQ(Field<DescLayout::Fbd::NoDepth>(area, kFbdByte), 1u);
    // Without a frame shader depth tiles are written clean.
    EXPECT_EQ(Field<DescLayout::Fbd::PreFrame>(area, kFbdByte), 0u);
    EXPECT_EQ(Field<DescLayout::Fbd::PostFrame>(area, kFbdByte), 0u);
    EXPECT_EQ(Field<DescLayout::Fbd::DepthCleanTileWriteEnable>(area, kFbdByte), 1u);
    EXPECT_EQ(Field<DescLayout::Rtd::WritebackEnable>(area, kRtdByte), 1u);
    EXPECT_EQ(Field<DescLayout::Rtd::ColorCleanTileWriteEnable>(area, kRtdByte), 1u);
    EXPECT_EQ(Field<DescLayout::Rtd::ColorWriteAddress>(area, kRtdByte),
              color.view.GetImageAddress(VK_IMAGE_ASPECT_COLOR_BIT));
    // The expected colour comes from the format query rather than from a literal, so this check
    // ties the descriptor to that conversion. The packing itself is pinned by the literal in the
    // YUV test.
    unsigned words[4] = {};
    Core::FormatQuery::PopulateClearColor(kTransferRgba8, clear, true, words);
    EXPECT_EQ(Field<DescLayout::Rtd::ColorClearValue0>(area, kRtdByte), words[0]);
    // The rendering job: the info's index, no barrier, the area's frame.
    const uint64_t fbd = reinterpret_cast<uint64_t>(area->bytes + kFbdByte);
    EXPECT_EQ(Field<DescLayout::Jdh::JobIndex>(area, kRjdByte), 4u);
    // With no frame shader the job has no barrier; the frame shader test expects 1 in the same
    // field.
    EXPECT_EQ(Field<DescLayout::Jdh::JobBarrier>(area, kRjdByte), 0u);
    // This field gives back only the low 32 bits of the frame's address, hence the mask. The
    // tiling job's FbdPtr is compared with the full address.
    EXPECT_EQ(Field<DescLayout::Rjd::FbdPtr>(area, kRjdByte), fbd & 0xFFFFFFFFU);
    EXPECT_EQ(Field<DescLayout::Rjd::LayerId>(area, kRjdByte), 0u);
    EXPECT_EQ(Field<DescLayout::Rjd::RtNumber>(area, kRjdByte), 1u);
}

TEST_F(TransferRenderTest, WithoutClearValuesNoClearColourIsWritten)
{
    TransferTestView color(kTransferRgba8, VK_IMAGE_ASPECT_COLOR_BIT, 64, 64);
    auto info = Info(color.view, 64, 64);
    Core::AreaEncoder encoder(&pool, nullptr, 0, 0);
    Core::DisposeOfImage(encoder, *info);
    // Writing clean tiles does not depend on having a clear value. Only the colour words do, and
    // they stay zero here.
    EXPECT_EQ(Field<DescLayout::Rtd::ColorCleanTileWriteEnable>(area, kRtdByte), 1u);
    EXPECT_EQ(Field<DescLayout::Rtd::ColorClearValue0>(area, kRtdByte), 0u);
    EXPECT_EQ(Field<DescLayout::Rtd::ColorClearValue3>(area, kRtdByte), 0u);
}

TEST_F(TransferRenderTest, AFrameShaderRunsAfterAYuvFrameAndBeforeAnyOther)
{
    struct Case {
        const char* name;
        // Goes into fakeFormat, where 0 leaves the view's own format in force. The image is RGBA8
        // in both cases, so the second one shows that the override, not the image, decides on
        // which side of the frame the shader runs.
        uint32_t overrideFormat;
        uint64_t pre;
        uint64_t post;
    } cases[] = {
        {"RGBA8 target", 0, GPU_FBD_PRE_FRAME_SHADER, GPU_FBD_POST_FRAME_NONE},
        {"YUV target", kTransferYuv, GPU_FBD_PRE_FRAME_NONE, GPU_FBD_POST_FRAME_SHADER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both cases write to the same area, so it is cleared to keep fields left by the first
        // from satisfying the checks of the second.
        memset(area->bytes, 0, Core::CommandAreaRender::BASE_BYTES);
        TransferTestView color(kTransferRgba8, VK_IMAGE_ASPECT_COLOR_BIT, 64, 64);
        auto info = Info(color.view, 64, 64);
        info->fakeFormat = c.overrideFormat;
        // The returned value serves both as a CPU pointer and as the address expected in the
        // descriptor. The test puts no content in the block, since only its address is checked.
        const uint64_t shader = cmd.AllocSameVa(64, 64, Core::DEV_MEM_TYPE_CMD_SAME_VA, nullptr);
        ASSERT_NE(shader, 0u);
        info->frameShaderArea = reinterpret_cast<Core::FrameShaderCommandArea*>(shader);
        info->preFrameTexcoordMode = 1;
        Core::AreaEncoder encoder(&pool, nullptr, 0, 0);
        Core::DisposeOfImage(encoder, *info);
        EXPECT_EQ(Field<DescLayout::Fbd::PreFrame>(area, kFbdByte), c.pre);
        EXPECT_EQ(Field<DescLayout::Fbd::PostFrame>(area, kFbdByte), c.post);
        EXPECT_EQ(Field<DescLayout::Fbd::FrameShaderDcdPtr>(area, kFbdByte), shader & 0xFFFFFFFFU);
        EXPECT_EQ(Field<DescLayout::Fbd::PreFrameTexcoordMode>(area, kFbdByte), 1u);
        EXPECT_EQ(Field<DescLayout::Fbd::DepthCleanTileWriteEnable>(area, kFbdByte), 1u);
        // The barrier appears with the frame shader whether it runs before or after the frame.
        EXPECT_EQ(Field<DescLayout::Jdh::JobBarrier>(area, kRjdByte), 1u);
        EXPECT_EQ(Field<DescLayout::Jdh::JobIndex>(area, kRjdByte), 4u);
    }
}

TEST_F(TransferRenderTest, AYuvClearWritesBothPlanesFromOneClearValueWithinTheAreasRoom)
{
    // The clear builder gives a YUV target room for RT0 and both planes;
    // with room for one target nothing is written past that room.
    struct Case {
        const char* name;
        uint32_t viewCount;
        bool planes;
    } cases[] = {{"room for three targets", 3, true}, {"room for one target", 1, false}};
    const uint64_t size = Core::CommandAreaRender::GetCommandAreaRenderSize(3, 0);
    // The memory has room for three targets in both cases, and only renderViewCount tells the
    // builder how much it may use. In the one-target case a write past the limit therefore lands
    // in memory the test owns and can inspect.
    Core::CommandAreaRender* wide = Core::CallocCommandAreaRender(cmd, size);
    ASSERT_NE(wide, nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears all three targets, because the first case fills the plane descriptors that the
        // second expects to find zero.
        memset(wide->bytes, 0, size);
        Core::ImageCreateInfo linear = ImageInfo(VK_IMAGE_TYPE_2D, kTransferYuv, 64, 32);
        linear.tiling = VK_IMAGE_TILING_LINEAR;
        linear.usage = VK_IMAGE_USAGE_TRANSFER_DST_BIT;
        BoundView yuv(linear, VK_IMAGE_ASPECT_COLOR_BIT);
        auto info = Info(yuv.view, 64, 32);
        info->renderArea = wide;
        // Info sets only renderViews[0], so with a count of 3 the other two entries have no view
        // from this test. The planes' addresses are expected to come from the one YUV view.
        info->renderViewCount = c.viewCount;
        const uint64_t shader = cmd.AllocSameVa(64, 64, Core::DEV_MEM_TYPE_CMD_SAME_VA, nullptr);
        ASSERT_NE(shader, 0u);
        info->frameShaderArea = reinterpret_cast<Core::FrameShaderCommandArea*>(shader);
        Core::ClearValue clear = {};
        clear.float32[0] = 0.25F;
        clear.float32[1] = 0.5F;
        clear.float32[2] = 0.75F;
        clear.float32[3] = 1.0F;
        ASSERT_TRUE(info->clearValues.PushBack(clear));
        Core::AreaEncoder encoder(&pool, nullptr, 0, 0);
        Core::DisposeOfImage(encoder, *info);

        EXPECT_EQ(Field<DescLayout::Fbd::PostFrame>(wide, kFbdByte), static_cast<uint64_t>(GPU_FBD_POST_FRAME_SHADER));
        // RT0 is cleared but not stored, even when there is no room for the planes. The stores
        // belong to the plane targets.
        EXPECT_EQ(Field<DescLayout::Rtd::WritebackEnable>(wide, kRtdByte), 0u);
        EXPECT_EQ(Field<DescLayout::Rtd::ColorCleanTileWriteEnable>(wide, kRtdByte), 1u);
        const uint32_t aspects[2] = {VK_IMAGE_ASPECT_PLANE_0_BIT, VK_IMAGE_ASPECT_PLANE_1_BIT};
        if (!c.planes) {
            // Everything from the end of a one-target area to the end of the allocation must still
            // be zero.
            const uint64_t room = Core::CommandAreaRender::GetCommandAreaRenderSize(1, 0);
            const std::vector<uint8_t> zeros(size - room, 0);
            EXPECT_EQ(memcmp(wide->bytes + room, zeros.data(), zeros.size()), 0);
            continue;
        }
        // The index is the render target number, and its plane is one less: RT1 writes plane 0 and
        // RT2 writes plane 1.
        for (uint32_t i = 1; i < 3; ++i) {
            SCOPED_TRACE(i);
            const uint64_t rtd = kRtdByte + Core::CommandAreaRender::RENDER_TARGET_BYTES * i;
            EXPECT_EQ(Field<DescLayout::Rtd::OutputAttachmentId>(wide, rtd), i);
            EXPECT_EQ(Field<DescLayout::Rtd::ColorWriteAddress>(wide, rtd), yuv.view.GetImageAddress(aspects[i - 1]));
            EXPECT_EQ(Field<DescLayout::Rtd::WritebackEnable>(wide, rtd), 1u);
            EXPECT_EQ(Field<DescLayout::Rtd::ColorCleanTileWriteEnable>(wide, rtd), 1u);
            // Both planes get the same word, packed as four 8-bit channels with the first in the
            // low byte: 0.25 gives 0x40, 0.5 gives 0x80, 0.75 gives 0xBF and 1.0 gives 0xFF.
            EXPECT_EQ(Field<DescLayout::Rtd::ColorClearValue0>(wide, rtd), 0xFFBF8040u);
        }
    }
}

TEST_F(TransferRenderTest, TheTilingJobPointsAtTheFrameAndItsHeapIsPatchedOnTheBinningChannel)
{
    const uint64_t record = cmd.AllocSameVa(64, 64, Core::DEV_MEM_TYPE_CMD_SAME_VA, nullptr);
    ASSERT_NE(record, 0u);
    Core::JitMem* jit = reinterpret_cast<Core::JitMem*>(record);
    // The heap has a size but no address yet at recording time, which is why the job needs a patch
    // by DMA later.
    jit->address = 0;
    jit->size = 0x8000000;
    Core::AreaEncoder encoder(&pool, nullptr, 0, 0);
    // The 2 must come back as the job index. The last argument, 5, is also among the channels
    // searched below, so an emit on a channel of that number would be counted as a wrong one.
    ASSERT_EQ(Core::DisposeOfTilingJob(encoder, pool, cmd, area, *jit, 2, 5), EC_SUCCESS);
    EXPECT_EQ(Field<DescLayout::Jdh::JobType>(area, 0), static_cast<uint64_t>(GPU_JDH_JOB_TYPE_TILING));
    EXPECT_EQ(Field<DescLayout::Jdh::JobIndex>(area, 0), 2u);
    EXPECT_EQ(Field<DescLayout::Jdh::JobBarrier>(area, 0), 1u);
    EXPECT_EQ(Field<DescLayout::Tjd::FbdPtr>(area, 0), reinterpret_cast<uint64_t>(area->bytes + kFbdByte));
    // The heap size in the job is 128 bytes less than the record's: 134217728 becomes 134217600.
    EXPECT_EQ(Field<DescLayout::Tjd::HeapSize>(area, 0), 0x8000000u - 128u);
    // One DMA job, emitted on the binning channel whatever the sub-queue.
    const std::vector<uint32_t> words = AllWords(NthList(pool, 0));
    size_t binningEmits = 0;
    size_t otherEmits = 0;
    // An emit takes three words and may start anywhere in the list, so every position is tried.
    // The bound is written as i + 3 because subtracting from an unsigned size would wrap on a list
    // shorter than three words.
    for (size_t i = 0; i + 3 <= words.size(); ++i) {
        for (int32_t channel : {0, 1, 2, 5}) {
            // The address is rebuilt from the candidate words themselves: the second holds the low
            // 32 bits and the lower half of the third holds bits 32 to 47. For 0x123456789ABC
            // these are 0x56789ABC and 0x1234. Encoding it again for each channel leaves only the
            // first and third words to compare.
            const uint64_t address = words[i + 1] | static_cast<uint64_t>(words[i + 2] & 0xFFFFU) << 32;
            const auto expected = Core::CQ::EmitWords(channel, address, false);
            if (words[i] == expected[0] && words[i + 2] == expected[2]) {
                (channel == 1 ? binningEmits : otherEmits) += 1;
            }
        }
    }
    EXPECT_EQ(binningEmits, 1u);
    EXPECT_EQ(otherEmits, 0u);
}

// A copy into a colour target with tile CRCs writes 0 to the valid flag of
// the mip it writes, on channel 0; an image without CRCs records nothing.
TEST_F(TransferRenderTest, ACopyIntoAnImageWithTileCrcsInvalidatesThatMip)
{
    // Declared before the image, so it is destroyed after it and outlives anything the image took
    // from it.
    Core::DevMemAllocator devMem{Core::ApiMode::VULKAN};
    ASSERT_EQ(devMem.GetCommon().InitInternal(host, nullptr, &backend, &context), 0u);
    const Core::ImageDeviceInfo device = {nullptr, &devMem, Core::ApiMode::VULKAN};
    // The trailing 2 gives the image a mip 1, the one this test invalidates.
    Core::ImageCreateInfo info = ImageInfo(VK_IMAGE_TYPE_2D, kTransferRgba8, 100, 60, 1, 2);
    info.usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    Core::Image image;
    ASSERT_EQ(image.Init(info, host, &device), EC_SUCCESS);
    // The test never reads through this bound address. The flag's address is different: it is
    // dereferenced below, so it must be memory the CPU can read.
    ASSERT_EQ(image.BindMemory(&device, 0x10000000, nullptr, nullptr), EC_SUCCESS);
    const uint64_t flag = image.GetEnhanceInfo<uint64_t>(Core::ENHANCE_FLAG_CRC_BUFFER_ADDRESS, 1, 0);
    // Has to be fatal, since the next check reads through the address.
    ASSERT_NE(flag, 0u);
    EXPECT_EQ(*reinterpret_cast<const uint64_t*>(flag), 0u) << "binding leaves every flag invalid";

    Core::Image plain;
    ASSERT_EQ(plain.Init(ImageInfo(VK_IMAGE_TYPE_2D, kTransferRgba8, 16, 16), host, nullptr), EC_SUCCESS);
    // Runs before the image with CRCs, so the list of emits is still empty and the single emit
    // found later can only come from that image. This one is never bound to memory.
    Core::DisableCrc(plain, 0, cmd, pool);
    EXPECT_TRUE(Emits().empty());

    // The same mip as in the lookup of flag, which the job's WritePointer is compared with.
    Core::DisableCrc(image, 1, cmd, pool);
    const std::vector<JobDecoder::EmitRecord> emits = Emits();
    ASSERT_EQ(emits.size(), 1u);
    EXPECT_EQ(emits[0].channel, Core::CRC_TRANSFER_CHANNEL);
    // The flag already reads 0 after binding, so its memory cannot show whether a write was
    // recorded. The test reads the fields of the emitted job instead.
    const auto* svd = reinterpret_cast<const uint8_t*>(emits[0].job);
    EXPECT_EQ((DescLayout::Load<DescLayout::Jdh::JobType>(svd)), GPU_JDH_JOB_TYPE_SET_VALUE);
    EXPECT_EQ((DescLayout::Load<DescLayout::Jdh::JobBarrier>(svd)), 1u);
    EXPECT_EQ((DescLayout::Load<DescLayout::Svd::WritePointer>(svd)), flag);
    EXPECT_EQ((DescLayout::Load<DescLayout::Svd::ValueDescriptor>(svd)), GPU_SVD_VALUE_IMMEDIATE);
    EXPECT_EQ((DescLayout::Load<DescLayout::Svd::ImmediateValue>(svd)), 0u);
}
