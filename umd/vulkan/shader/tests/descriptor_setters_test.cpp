// The shared stage-descriptor setters, read back as the SetDesc entries
// they append: {bit | (width - 1) << 16, low value, high value}.
#include <gtest/gtest.h>

#include <vector>

#include <vulkan/vulkan_core.h>

#include "umd/vulkan/shader/stage/descriptor_setters.h"

namespace {

// Calls single descriptor setters and compares the bit, width and value of each instruction they
// append with the expected state offsets. The fixture ties one word vector to a payload list and
// an encoder, so a setter's writes land in m_words and Entries() decodes them. Writes accumulate,
// which is why the looping tests clear the vector before each case.
struct Entry {
    uint32_t bit;
    uint32_t width;
    uint64_t value;
};

class DescriptorSettersTest : public testing::Test {
protected:
    DescriptorSettersTest() : m_list(m_words), m_encoder(&m_list) {}

    std::vector<Entry> Entries() const
    {
        std::vector<Entry> entries;
        // Three words make one entry. A first word of 0x00075FB4 decodes to bit 24500 and width 8,
        // since the width is stored less one.
        for (uint64_t i = 0; i + 2 < m_words.Size(); i += 3) {
            entries.push_back({m_words[i] & 0xFFFF, (m_words[i] >> 16) + 1,
                               uint64_t{m_words[i + 1]} | uint64_t{m_words[i + 2]} << 32});
        }
        return entries;
    }

    // The order of these members matters: each one is built from the one before it, and
    // destruction runs the other way.
    Core::HostMemAllocator m_host;
    Utils::Vector<unsigned int> m_words{m_host};
    Core::CommandPayloads m_list;
    Core::PayloadEncoder<1, Core::CommandPayloads> m_encoder;
};

TEST_F(DescriptorSettersTest, InstructionBlockCountsStopBelowTheStageLimit)
{
    // Code is counted in blocks of 32 bytes, rounded up: 100 bytes give 4 and 8160 give 255. At
    // 8161 the count would be 256, too much for the 8-bit field, and 0 is written instead.
    const struct {
        uint32_t bytes;
        uint32_t count;
    } cases[] = {{8160, 255}, {8161, 0}, {8192, 0}, {100, 4}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        m_words.Clear();
        cmpbe_chunk_EBIN ebin{};
        ebin.code_size = c.bytes;
        // Starts at a value that no case expects, so a setter that leaves it alone cannot pass as
        // a count of 0.
        uint32_t out = 0xFFFF;
        Core::SetVsdEntryPcAndIbCountImp(m_encoder, &ebin, out);
        Core::SetTesdEntryPcAndIbCountImp(m_encoder, ebin, DescLayout::Tesd::STATE_BASE_BIT);
        cmpbe_chunk_CMMN common{};
        common.ebin_count = 1;
        common.ebins = &ebin;
        Core::SetBvsdEntryPcAndIbCountImp(m_encoder, common, DescLayout::Bvsd::STATE_BASE_BIT);
        EXPECT_EQ(out, c.count);
        // The entries follow the order of the three calls above: Vsd, Tesd, Bvsd.
        const std::vector<Entry> entries = Entries();
        ASSERT_EQ(entries.size(), 3u);
        EXPECT_EQ(entries[0].bit, 24480u + 20);
        EXPECT_EQ(entries[0].width, 8u);
        EXPECT_EQ(entries[0].value, c.count);
        EXPECT_EQ(entries[1].bit, 22336u + 52);
        EXPECT_EQ(entries[1].value, c.count);
        // The binning pass never prefetches.
        EXPECT_EQ(entries[2].bit, 22144u + 52);
        EXPECT_EQ(entries[2].value, 0u);
    }
}

TEST_F(DescriptorSettersTest, SrgbBlendOnlyForFixedFunctionBlendingOfAnSrgbFormat)
{
    const Gpu::ViewFormat srgb = Core::FormatQuery::GetViewFormat(static_cast<Core::Format>(VK_FORMAT_R8G8B8A8_SRGB));
    const Gpu::ViewFormat linear =
        Core::FormatQuery::GetViewFormat(static_cast<Core::Format>(VK_FORMAT_R8G8B8A8_UNORM));
    ASSERT_TRUE(Core::FormatQuery::IsSrgb(srgb));
    // Only mode 1 together with the sRGB format stores a 1. The other cases still write the field,
    // as 0, so the entry count stays at one.
    const struct {
        Gpu::ViewFormat format;
        uint32_t mode;
        uint64_t stored;
    } cases[] = {{srgb, 1, 1}, {srgb, 2, 0}, {srgb, 0, 0}, {linear, 1, 0}};
    const int solution = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        m_words.Clear();
        Core::SetupBsdImp(3, c.format, m_encoder, c.mode, solution, true);
        const std::vector<Entry> entries = Entries();
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].bit, GpuPsoGetBsdArrayElemOffset(3, 20992) + DescLayout::Bsd::SrgbBlend::offset);
        EXPECT_EQ(entries[0].value, c.stored);
    }
}

TEST_F(DescriptorSettersTest, ClearingHooksWriteTheirFieldsInOrderOrNothing)
{
    // These two calls must append nothing, so the entries checked below all come from the fragment
    // hook.
    Core::ClearBooleanFieldImpVs(m_encoder);
    Core::SetCompressBaseInstance(m_encoder, true);
    EXPECT_EQ(m_words.Size(), 0u);
    Core::ClearBooleanFieldImpFs(m_encoder);
    const std::vector<Entry> entries = Entries();
    const uint32_t expected[] = {22880 + 36, 22784 + 32, 22784 + 37, 22784 + 42, 22784 + 19};
    ASSERT_EQ(entries.size(), std::size(expected));
    for (size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ(entries[i].bit, expected[i]);
        EXPECT_EQ(entries[i].value, 0u);
    }
}

}  // namespace
