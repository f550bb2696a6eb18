// What a stage reads of its samplers and textures: fixed samplers, the
// textures a draw's feedback-loop check looks at, and the advanced texture
// filter with its per-draw test.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "umd/desc/gpu_constants.h"
#include "umd/desc/resource_desc.h"
#include "umd/utils/testsupport/host_allocator.h"
#include "umd/utils/testsupport/log_lines.h"
#include "umd/vulkan/resource/descriptor_set_layout.h"
#include "umd/vulkan/resource/pipeline_layout.h"
#include "umd/vulkan/shader/stage/stage_textures.h"

namespace {

// Checks how texture kinds are told apart, how fixed samplers are unpacked, which textures are
// recorded for a draw, and when the advanced texture filter may be used. The TextureLayout fixture
// builds two set layouts and a pipeline layout over them, against which the symbols' set and
// binding numbers are resolved. BuildAdvancedTextureFilterInfo turns compiler data into a
// description with set and index numbers; CanUseAf uses such numbers to find the sampler and
// texture among the bound descriptors. Builders return their result through a pointer that is null
// when there is none, and the caller frees it with the same allocator.
TEST(TextureKinds, ThirtyEightBaseKindsCountAsTextures)
{
    uint32_t count = 0;
    // The total guards the table as a whole, while the two lists below pin the edges of its runs:
    // 9 is in and 10 is out, 26 is out and 27 is in.
    for (uint32_t kind = 0; kind < 256; ++kind) {
        count += Core::IsTextureKind(kind) ? 1 : 0;
    }
    EXPECT_EQ(count, 38u);
    for (uint32_t kind : {4U, 9U, 27U, 44U, 46U, 47U, 61U, 62U, 78U, 79U, 86U, 93U}) {
        EXPECT_TRUE(Core::IsTextureKind(kind)) << kind;
    }
    for (uint32_t kind : {3U, 10U, 26U, 45U, 48U, 60U, 63U, 77U, 80U, 85U, 94U}) {
        EXPECT_FALSE(Core::IsTextureKind(kind)) << kind;
    }
}

TEST(PureSamplers, EachSymbolGivesItsLocationStateAndMode)
{
    TestSupport::HostAllocator host;
    // Starts as a pointer that is not null, so the null expected below must have been written by
    // the call. It is never dereferenced.
    Core::PureSamplerInfo* info = reinterpret_cast<Core::PureSamplerInfo*>(1);
    ASSERT_EQ(Core::FillPureSamplerInfo(host.allocator, {0, 0, nullptr}, info), EC_SUCCESS);
    EXPECT_EQ(info, nullptr);
    EXPECT_EQ(host.Live(), 0);

    // Sampler mode lives in bits 62-63 of the state.
    uint32_t state[2] = {0x11223344, 0xC0000005};
    uint32_t shortState[1] = {0xAB};
    uint32_t longState[3] = {1, 2, 3};
    // The first number counts 32-bit words: full has the 8 bytes of a whole sampler, half has 4
    // and tooLong 12.
    cmpbe_chunk_initial_value full{2, 0, state};
    cmpbe_chunk_initial_value half{1, 0, shortState};
    cmpbe_chunk_initial_value tooLong{3, 0, longState};
    cmpbe_chunk_SYMB symbols[3] = {};
    symbols[0].location = 7;
    symbols[0].initial_value = &full;
    symbols[1].location = 9;
    symbols[1].initial_value = &half;
    ASSERT_EQ(Core::FillPureSamplerInfo(host.allocator, {2, 0, symbols}, info), EC_SUCCESS);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->count, 2u);
    EXPECT_EQ(Core::PureSamplerInfo::GetSize(2), 40u);
    EXPECT_EQ(info->Entries()[0].location, 7u);
    EXPECT_EQ(info->Entries()[0].ssharpMode, 3u);
    EXPECT_EQ(std::memcmp(info->Entries()[0].samplerData, state, 8), 0);
    EXPECT_EQ(info->Entries()[1].location, 9u);
    // A state of one word never reaches bits 62 and 63, so the mode reads as 0. The bytes behind
    // the given word are zero, as samplerData[4] shows.
    EXPECT_EQ(info->Entries()[1].ssharpMode, 0u);
    EXPECT_EQ(info->Entries()[1].samplerData[0], 0xABu);
    EXPECT_EQ(info->Entries()[1].samplerData[4], 0u);
    // The entries share one block with the count, so a single Free returns them. It must come
    // before the next call, which overwrites the pointer.
    host.allocator.Free(info);

    // More than 8 bytes of state: 4, and the block is given back.
    symbols[2].initial_value = &tooLong;
    EXPECT_EQ(Core::FillPureSamplerInfo(host.allocator, {3, 0, symbols}, info), Core::EC_CONSTANT_DATA_OVERFLOW);
    EXPECT_EQ(info, nullptr);
    EXPECT_EQ(host.Live(), 0);
}

// Two sets: set 0 holds a sampled image (0), a combined image sampler (1),
// a combined image sampler updated after bind (2) and a sampler (3); set 1
// one sampled image.
class TextureLayout : public testing::Test {
protected:
    void SetUp() override
    {
        const Core::DescriptorSetLayoutBindingInfo set0[] = {
            {0, Core::DESCRIPTOR_INDEX_SAMPLED_IMAGE, 1, VK_SHADER_STAGE_ALL, nullptr},
            {1, Core::DESCRIPTOR_INDEX_COMBINED_IMAGE_SAMPLER, 1, VK_SHADER_STAGE_ALL, nullptr},
            {2, Core::DESCRIPTOR_INDEX_COMBINED_IMAGE_SAMPLER, 1, VK_SHADER_STAGE_ALL, nullptr},
            {3, Core::DESCRIPTOR_INDEX_SAMPLER, 1, VK_SHADER_STAGE_ALL, nullptr},
        };
        // One flag word per binding, in the order of set0; the 1 marks binding 2 as updated after
        // bind.
        const uint32_t flags0[] = {0, 0, 1, 0};
        const Core::DescriptorSetLayoutBindingFlagsCreateInfo flagInfo{4, flags0};
        const Core::DescriptorSetLayoutCreateInfo info0{0, 4, set0, &flagInfo};
        ASSERT_EQ(m_sets[0].Init(&info0, m_host.allocator), EC_SUCCESS);
        const Core::DescriptorSetLayoutBindingInfo set1[] = {
            {0, Core::DESCRIPTOR_INDEX_SAMPLED_IMAGE, 1, VK_SHADER_STAGE_ALL, nullptr},
        };
        const Core::DescriptorSetLayoutCreateInfo info1{0, 1, set1, nullptr};
        ASSERT_EQ(m_sets[1].Init(&info1, m_host.allocator), EC_SUCCESS);
        // The place in this array is the set number that symbols refer to.
        const Core::DescriptorSetLayout* sets[] = {&m_sets[0], &m_sets[1]};
        const Core::PipelineLayoutCreateInfo layoutInfo{0, 2, sets, 0, nullptr};
        ASSERT_EQ(m_layout.Init(&layoutInfo), EC_SUCCESS);
    }

    // Makes a symbol whose type leads to a base of the given kind, either directly or through
    // array, element type and base. The bases and types live behind unique_ptr, so their addresses
    // hold when the vectors grow. The caller's array is written to and must outlive the symbol;
    // sharing one array between two calls would point the first symbol at the second one's kind.
    cmpbe_chunk_SYMB Image(uint8_t set, uint16_t binding, uint32_t kind, cmpbe_chunk_array* array = nullptr)
    {
        m_bases.push_back(std::make_unique<cmpbe_chunk_base>());
        m_bases.back()->kind = kind;
        m_types.push_back(std::make_unique<cmpbe_chunk_type>());
        cmpbe_chunk_SYMB symbol{};
        symbol.flags = 1;
        symbol.set = set;
        symbol.binding = binding;
        if (array != nullptr) {
            array->element = m_types.back().get();
            m_types.back()->base = m_bases.back().get();
            symbol.type.array = array;
        } else {
            symbol.type.base = m_bases.back().get();
        }
        return symbol;
    }

    TestSupport::HostAllocator m_host;
    // Members are destroyed in reverse order: the pipeline layout goes first, then the sets it was
    // built over, then the allocator they were made with.
    Core::DescriptorSetLayout m_sets[2];
    Core::PipelineLayout m_layout{Core::HostMemAllocator()};
    std::vector<std::unique_ptr<cmpbe_chunk_base>> m_bases;
    std::vector<std::unique_ptr<cmpbe_chunk_type>> m_types;
};

TEST_F(TextureLayout, OnlyTexturesTheDrawCanCheckAreRecordedInOrder)
{
    cmpbe_chunk_base_hint hint{1, 0x77};
    cmpbe_chunk_array empty{0, 0, nullptr};
    cmpbe_chunk_array two{2, 0, nullptr};
    std::vector<cmpbe_chunk_SYMB> images = {
        Image(1, 0, 4),                                   // recorded, with its hint
        Image(0, 1, 30 | CMPBE_BASE_KIND_COMBINED),       // recorded, with its separate binding
        Image(0, 0, 93, &two),                            // recorded: an array of textures
        Image(0, 5, 4),                                   // beyond the set's bindings
        Image(0, 2, 4 | CMPBE_BASE_KIND_COMBINED),        // updated after bind
        Image(0, 0, 3),                                   // not a texture kind
        Image(0, 0, 4, &empty),                           // no element
        Image(2, 0, 4),                                   // no such set
    };
    // A braced list is evaluated from left to right, so base 0 belongs to the first Image call,
    // the texture of set 1.
    m_bases[0]->hint = &hint;
    images.push_back(Image(0, 0, 4));
    // Its set, binding and kind would pass, so only the missing valid flag can keep it out.
    images.back().flags = 0;  // not valid
    Core::TextureUsageVector records{m_host.allocator};
    ASSERT_EQ(Core::LoadTextureUsageInfos({static_cast<uint32_t>(images.size()), 0, images.data()}, &m_layout,
                                          records),
              EC_SUCCESS);
    ASSERT_EQ(records.Size(), 3u);
    // Records are ordered by set and then by binding, not by the symbol list: 0/0, 0/1, 1/0,
    // although 1/0 was listed first.
    EXPECT_EQ(records[0].set, 0);
    EXPECT_EQ(records[0].binding, 0);
    // A plain sampled image has no separate binding, which is stored as -1; the combined one below
    // carries the index its set layout gives.
    EXPECT_EQ(records[0].separateBinding, -1);
    EXPECT_EQ(records[1].set, 0);
    EXPECT_EQ(records[1].binding, 1);
    EXPECT_EQ(records[1].separateBinding, static_cast<int32_t>(m_sets[0].GetCombineSeparateBindingIndex(1)));
    EXPECT_EQ(records[2].set, 1);
    EXPECT_EQ(records[2].hasHint, 1u);
    EXPECT_EQ(records[2].hint, 0x77u);

    // Without a pipeline layout nothing is recorded, and that is no error.
    Core::TextureUsageVector none{m_host.allocator};
    EXPECT_EQ(Core::LoadTextureUsageInfos({static_cast<uint32_t>(images.size()), 0, images.data()}, nullptr, none),
              EC_SUCCESS);
    EXPECT_EQ(none.Size(), 0u);
}

TEST_F(TextureLayout, FilterInfoNeedsASupportedBindingNotUpdatedAfterBind)
{
    std::vector<cmpbe_chunk_SYMB> images = {Image(1, 0, 4), Image(0, 1, 4), Image(0, 2, 4), Image(0, 0, 4)};
    std::vector<cmpbe_chunk_SYMB> samplers = {Image(0, 3, 0)};
    cmpbe_chunk_CMMN common{};
    common.images = {static_cast<uint32_t>(images.size()), 0, images.data()};
    common.samplers = {1, 0, samplers.data()};
    cmpbe_chunk_CATF catf{16, 2, 3, 1, 0x20, 0, 5, 0, 7, 0x1F};
    struct Case {
        const char* name;
        uint32_t samplerRef;
        bool made;
        bool warned;
    };
    // The top bit of the reference selects the sampler list; without it the number is an index
    // into the images. So 1, 2 and 3 mean bindings 1, 2 and 0 of set 0.
    const Case cases[] = {
        {"a sampler binding", 1U << 31 | 0, true, false},
        {"a combined image sampler", 1, true, false},
        {"a combined image sampler updated after bind", 2, false, false},
        {"an image named as sampler", 3, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        catf.sampler_ref = c.samplerRef;
        TestSupport::LogLines log;
        Core::AdvancedTextureFilterInfo* info = nullptr;
        // An unsuitable sampler is not an error: the call succeeds and info stays null. Only the
        // wrong descriptor type leaves a warning; the binding updated after bind is refused
        // silently.
        ASSERT_EQ(Core::BuildAdvancedTextureFilterInfo(m_host.allocator, Core::SHADER_KIND_FRAGMENT,
                                                       Core::ApiMode::VULKAN, common, &catf, &m_layout, info),
                  EC_SUCCESS);
        EXPECT_EQ(info != nullptr, c.made);
        EXPECT_EQ(log.Count("CORE", "WARNING", "Is sampler 0, not supported descriptor type index: 2"),
                  c.warned ? 1 : 0);
        if (info != nullptr) {
            EXPECT_EQ(info->param0, 16u);
            EXPECT_EQ(info->reuseMode, 3u);
            EXPECT_EQ(info->filterFlags, 0x20u);
            EXPECT_EQ(info->samplerSet, 0u);
            EXPECT_EQ(info->textureSet, 1u);
            // The index from the chunk, 7, is added to the place where the binding starts in its
            // set.
            EXPECT_EQ(info->textureIndex, 7 + m_sets[1].GetBindingMemoryIndex(0));
            EXPECT_EQ(info->formatNeed, 5u);
            m_host.allocator.DeleteObject(info);
        }
    }
    // A set without a layout is an error.
    images[0].set = 3;
    // This sampler was accepted in the loop above, so only the texture's set can make the call
    // fail.
    catf.sampler_ref = 1;
    Core::AdvancedTextureFilterInfo* info = nullptr;
    EXPECT_EQ(Core::BuildAdvancedTextureFilterInfo(m_host.allocator, Core::SHADER_KIND_FRAGMENT,
                                                   Core::ApiMode::VULKAN, common, &catf, &m_layout, info),
              EC_OUT_OF_HOST_MEMORY);
    EXPECT_EQ(info, nullptr);
    // The GLES flavour addresses the kind's own sampler and texture slots.
    samplers[0].location = 12;
    ASSERT_EQ(Core::BuildAdvancedTextureFilterInfo(m_host.allocator, Core::SHADER_KIND_FRAGMENT, Core::ApiMode::GLES,
                                                   common, &catf, nullptr, info),
              EC_FAILURE);  // sampler_ref 1 is past the one sampler
    catf.sampler_ref = 0;
    // No pipeline layout is passed, since this flavour takes its set numbers from the shader kind.
    // The sampler and texture indices are both expected to be 12, the sampler's location.
    ASSERT_EQ(Core::BuildAdvancedTextureFilterInfo(m_host.allocator, Core::SHADER_KIND_FRAGMENT, Core::ApiMode::GLES,
                                                   common, &catf, nullptr, info),
              EC_SUCCESS);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->samplerSet, Core::GetSetIndex(Core::SHADER_KIND_FRAGMENT, 0));
    EXPECT_EQ(info->textureSet, Core::GetSetIndex(Core::SHADER_KIND_FRAGMENT, 1));
    EXPECT_EQ(info->samplerIndex, 12u);
    EXPECT_EQ(info->textureIndex, 12u);
    m_host.allocator.DeleteObject(info);
    EXPECT_EQ(Core::BuildAdvancedTextureFilterInfo(m_host.allocator, Core::SHADER_KIND_FRAGMENT, Core::ApiMode::GLES,
                                                   common, nullptr, nullptr, info),
              EC_SUCCESS);
    // The pointer still held the address of the deleted object, so a call without filter data has
    // to reset it itself.
    EXPECT_EQ(info, nullptr);
}

TEST(AdvancedTextureFilter, TheFilteredVariantNeedsPlainSamplingAndEnoughFormatPrecision)
{
    // A view format the table describes.
    uint32_t format = 0;
    uint32_t components = 0;
    // Takes the first format with a component count, whatever it is, so that the last two cases
    // can sit exactly on the limit and one above it.
    for (uint32_t f = 1; f < 256 && components == 0; ++f) {
        const Gpu::ViewFormatInfo* described = Gpu::GetGpuViewFormatInfo(static_cast<Gpu::ViewFormat>(f));
        if (described != nullptr && described->components != 0) {
            format = f;
            components = described->components;
        }
    }
    ASSERT_NE(components, 0u);
    struct Case {
        const char* name;
        uint32_t reuseMode;
        bool anisotropy;
        bool unnormalized;
        uint32_t filterFlags;
        Core::ApiMode mode;
        uint32_t checkTexture;
        bool defaultSwizzle;
        uint32_t formatNeed;
        bool usable;
    };
    // The first case has everything against it and still passes, because only reuse mode 3 leads
    // to the checks. For unscaled coordinates, 0x1F counts as having no flags while 0x40 refuses
    // the filter, and only outside GLES. With the texture checked, the swizzle must be the default
    // one and formatNeed may not exceed the format's components.
    const Case cases[] = {
        {"not chosen by variant", 2, true, false, 0, Core::ApiMode::VULKAN, 1, false, 99, true},
        {"anisotropic sampler", 3, true, false, 0, Core::ApiMode::VULKAN, 0, true, 0, false},
        {"unscaled coordinates with flags", 3, false, true, 0x40, Core::ApiMode::VULKAN, 0, true, 0, false},
        {"unscaled coordinates, GLES", 3, false, true, 0x40, Core::ApiMode::GLES, 0, true, 0, true},
        {"unscaled coordinates without flags", 3, false, true, 0x1F, Core::ApiMode::VULKAN, 0, true, 0, true},
        {"texture not checked", 3, false, false, 0, Core::ApiMode::VULKAN, 0, false, 99, true},
        {"swizzled texture", 3, false, false, 0, Core::ApiMode::VULKAN, 1, false, 0, false},
        {"precise enough format", 3, false, false, 0, Core::ApiMode::VULKAN, 1, true, components, true},
        {"format not precise enough", 3, false, false, 0, Core::ApiMode::VULKAN, 1, true, components + 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Only sampler 2 and texture 1 are set up, so reading another index would miss the
        // properties under test.
        GpuSsharp samplers[3] = {};
        GpuSsharpSetAnisotropyEnable(&samplers[2], c.anisotropy ? 1 : 0);
        GpuSsharpSetUnnormalizedCoords(&samplers[2], c.unnormalized ? 1 : 0);
        GpuTsharp textures[2] = {};
        GpuTsharpSetDefaultCompSwiz(&textures[1], c.defaultSwizzle ? GPU_TSHARP_DEFAULT_COMP_SWIZ_ON
                                                                   : GPU_TSHARP_DEFAULT_COMP_SWIZ_OFF);
        GpuTsharpSetViewFormat(&textures[1], static_cast<Gpu::ViewFormat>(format));
        // Sets start out unbound (null); just the two that the filter names are filled in.
        const void* descriptors[Core::AF_DESCRIPTOR_SLOTS] = {};
        descriptors[20] = samplers;
        // An unchecked texture is never looked at: its set stays unbound.
        descriptors[21] = c.checkTexture == 1 ? textures : nullptr;
        Core::AdvancedTextureFilterInfo filter;
        filter.reuseMode = c.reuseMode;
        filter.filterFlags = c.filterFlags;
        filter.checkTexture = c.checkTexture;
        filter.samplerSet = 20;
        filter.samplerIndex = 2;
        filter.textureSet = 21;
        filter.textureIndex = 1;
        filter.formatNeed = c.formatNeed;
        EXPECT_EQ(Core::CanUseAf(descriptors, filter, c.mode), c.usable);
    }
}

}  // namespace
