// Samplers: the sampler descriptor built from a create info, the driver's
// default descriptors, Y'CbCr conversions, and the per-device default
// samplers in device memory.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "umd/mmngr/device_memory.h"
#include "umd/mmngr/tests/mmngr_test_devmem.h"
#include "umd/vulkan/resource/sampler.h"

namespace samplertest {

using Core::SamplerCreateInfo;

// The starting point that each case changes. The two filters differ and so do the three address
// modes, so fields swapped in the descriptor would show. A compare operation is set while
// comparing stays disabled.
SamplerCreateInfo PlainSampler()
{
    SamplerCreateInfo info = {};
    info.mipmapMode = VK_SAMPLER_MIPMAP_MODE_LINEAR;
    info.magFilter = VK_FILTER_LINEAR;
    info.minFilter = VK_FILTER_NEAREST;
    info.addressModeU = VK_SAMPLER_ADDRESS_MODE_REPEAT;
    info.addressModeV = VK_SAMPLER_ADDRESS_MODE_MIRRORED_REPEAT;
    info.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    info.compareOp = VK_COMPARE_OP_LESS;
    info.maxLod = 4.0f;
    return info;
}

// Every member is a uint32_t, so the struct has no padding and two of them can be compared with
// memcmp.
struct SsharpFields {
    uint32_t mipmap, mag, min, minLod, maxLod, bias, anisoEnable, maxAniso, border, unnorm, u, v, w, compare,
        seamless, reduction, minMax;
};

// The values are placed by position, so their order has to follow the members of SsharpFields
// exactly; a swap would compile without complaint.
SsharpFields Read(const GpuSsharp& s)
{
    return {GpuSsharpGetMipmapMode(&s),      GpuSsharpGetMagFilter(&s),        GpuSsharpGetMinFilter(&s),
            GpuSsharpGetMinLod(&s),          GpuSsharpGetMaxLod(&s),           GpuSsharpGetMipLodBias(&s),
            GpuSsharpGetAnisotropyEnable(&s), GpuSsharpGetMaxAnisotropy(&s),   GpuSsharpGetBorderColor(&s),
            GpuSsharpGetUnnormalizedCoords(&s), GpuSsharpGetAddressModeU(&s),  GpuSsharpGetAddressModeV(&s),
            GpuSsharpGetAddressModeW(&s),    GpuSsharpGetCompareOp(&s),        GpuSsharpGetSeamlessCubemap(&s),
            GpuSsharpGetTexReductionMode(&s), GpuSsharpGetFilterMinMaxMode(&s)};
}

TEST(SamplerDescriptorTest, CreateInfoFieldsMapToTheirCodes)
{
    // A conversion of a format without separate reconstruction filters.
    const uint32_t identity[4] = {};
    // Two conversions of the same format that differ in chroma filter. The sampler cases reach
    // them through the chained structs by address, so they have to stay alive for the whole test.
    Core::SamplerYcbcrConversion linearChroma;
    Core::SamplerYcbcrConversionCreateInfo convInfo = {};
    convInfo.format = VK_FORMAT_G8_B8R8_2PLANE_420_UNORM;
    convInfo.chromaFilter = VK_FILTER_LINEAR;
    linearChroma.Init(convInfo);
    const VkSamplerYcbcrConversionInfo chained{VK_STRUCTURE_TYPE_SAMPLER_YCBCR_CONVERSION_INFO, nullptr,
                                               reinterpret_cast<VkSamplerYcbcrConversion>(&linearChroma)};
    const Core::SamplerYcbcrConversion nearestChroma(VK_FORMAT_G8_B8R8_2PLANE_420_UNORM, identity);
    const VkSamplerYcbcrConversionInfo chainedNearest{VK_STRUCTURE_TYPE_SAMPLER_YCBCR_CONVERSION_INFO, nullptr,
                                                      reinterpret_cast<VkSamplerYcbcrConversion>(
                                                          const_cast<Core::SamplerYcbcrConversion*>(&nearestChroma))};
    const VkSamplerReductionModeCreateInfo minReduction{VK_STRUCTURE_TYPE_SAMPLER_REDUCTION_MODE_CREATE_INFO, nullptr,
                                                        VK_SAMPLER_REDUCTION_MODE_MIN};
    const VkSamplerReductionModeCreateInfo maxReduction{VK_STRUCTURE_TYPE_SAMPLER_REDUCTION_MODE_CREATE_INFO, nullptr,
                                                        VK_SAMPLER_REDUCTION_MODE_MAX};
    const VkSamplerReductionModeCreateInfo averageReduction{
        VK_STRUCTURE_TYPE_SAMPLER_REDUCTION_MODE_CREATE_INFO, nullptr, VK_SAMPLER_REDUCTION_MODE_WEIGHTED_AVERAGE};

    // Field order of SsharpFields; the plain sampler gives the first row.
    // A maximum anisotropy never written reads 1 (stored 0).
    const SsharpFields plain = {1, 1, 0, 0, 256, 0, 0, 1, 0, 0, 0, 1, 2, 7, 1, 0, 0};
    // Each case edits the plain create info and, separately, the plain expected fields. Whatever
    // expect leaves alone must therefore still match the plain row, which also catches side
    // effects on other fields.
    struct Case {
        const char* name;
        std::function<void(SamplerCreateInfo&)> change;
        std::function<void(SsharpFields&)> expect;
    };
    // Worked values: a bias of -0.5 is -32 steps, kept in 11 bits as 2048 - 32 = 0x7E0; a minimum
    // of 0.25 is 16 steps; VK_LOD_CLAMP_NONE, which is 1000.0, is cut to 14 levels, 14 * 64 = 896.
    const Case cases[] = {
        {"plain", [](SamplerCreateInfo&) {}, [](SsharpFields&) {}},
        {"negative bias", [](SamplerCreateInfo& i) { i.mipLodBias = -0.5f; }, [](SsharpFields& e) { e.bias = 0x7E0; }},
        {"max lod clamp none", [](SamplerCreateInfo& i) { i.maxLod = VK_LOD_CLAMP_NONE; },
         [](SsharpFields& e) { e.maxLod = 896; }},
        {"quarter min lod", [](SamplerCreateInfo& i) { i.minLod = 0.25f; }, [](SsharpFields& e) { e.minLod = 16; }},
        {"anisotropy 16.9",
         [](SamplerCreateInfo& i) {
             i.anisotropyEnable = VK_TRUE;
             i.maxAnisotropy = 16.9f;
         },
         [](SsharpFields& e) {
             e.anisoEnable = 1;
             // The descriptor holds the maximum minus one, so 16 is stored as 15 and the getter
             // adds the one back.
             e.maxAniso = 16;
         }},
        {"anisotropy 3.7",
         [](SamplerCreateInfo& i) {
             i.anisotropyEnable = VK_TRUE;
             // The fraction is dropped, not rounded: 3.7 gives 3.
             i.maxAnisotropy = 3.7f;
         },
         [](SsharpFields& e) {
             e.anisoEnable = 1;
             e.maxAniso = 3;
         }},
        // Below 1 would wrap the minus-one field round to 16.
        {"anisotropy 0.5 stays 1",
         [](SamplerCreateInfo& i) {
             i.anisotropyEnable = VK_TRUE;
             i.maxAnisotropy = 0.5f;
         },
         [](SsharpFields& e) {
             e.anisoEnable = 1;
             e.maxAniso = 1;
         }},
        {"anisotropy off leaves the maximum", [](SamplerCreateInfo& i) { i.maxAnisotropy = 8.0f; },
         [](SsharpFields&) {}},
        {"unnormalized: W follows U",
         [](SamplerCreateInfo& i) {
             i.unnormalizedCoordinates = VK_TRUE;
             i.addressModeU = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
             // W asks for repeat, code 0, but is expected to read 2, the code U was given.
             i.addressModeW = VK_SAMPLER_ADDRESS_MODE_REPEAT;
         },
         [](SsharpFields& e) {
             e.unnorm = 1;
             e.u = 2;
             e.w = 2;
         }},
        {"compare disabled", [](SamplerCreateInfo& i) { i.compareOp = VK_COMPARE_OP_LESS; }, [](SsharpFields&) {}},
        {"compare enabled",
         [](SamplerCreateInfo& i) {
             // With comparing enabled the operation's own value is written, 1 for less, in place
             // of the 7 for always.
             i.compareEnable = VK_TRUE;
             i.compareOp = VK_COMPARE_OP_LESS;
         },
         [](SsharpFields& e) { e.compare = 1; }},
        {"white without clamp to border", [](SamplerCreateInfo& i) { i.borderColor = VK_BORDER_COLOR_INT_OPAQUE_WHITE; },
         [](SsharpFields&) {}},
        {"white with U clamp to border",
         [](SamplerCreateInfo& i) {
             // The border colour counts only when some axis clamps to the border. The same white
             // without such an axis leaves the field at 0, as the case above expects.
             i.borderColor = VK_BORDER_COLOR_INT_OPAQUE_WHITE;
             i.addressModeU = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_BORDER;
         },
         [](SsharpFields& e) {
             e.border = 2;
             e.u = 3;
         }},
        {"opaque black with W clamp to border",
         [](SamplerCreateInfo& i) {
             i.borderColor = VK_BORDER_COLOR_FLOAT_OPAQUE_BLACK;
             i.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_BORDER;
         },
         [](SsharpFields& e) {
             // Opaque black reads 1 and opaque white 2; the float and integer variants of a colour
             // need no separate codes here. Only W clamps to the border in this case, so one axis
             // of any kind is enough.
             e.border = 1;
             e.w = 3;
         }},
        {"custom colour with clamp to border",
         [](SamplerCreateInfo& i) {
             // A custom colour leaves the border code at 0 even though V clamps to the border.
             i.borderColor = VK_BORDER_COLOR_INT_CUSTOM_EXT;
             i.addressModeV = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_BORDER;
         },
         [](SsharpFields& e) { e.v = 3; }},
        {"mipmap mode out of range", [](SamplerCreateInfo& i) { i.mipmapMode = 7; },
         [](SsharpFields& e) { e.mipmap = 2; }},
        {"conversion forces linear",
         [&](SamplerCreateInfo& i) { i.extensions[Core::SAMPLER_SLOT_YCBCR_CONVERSION] = &chained; },
         [](SsharpFields& e) {
             // The conversion's chroma filter replaces both filters, and the mipmap code becomes 2
             // although the plain sampler asks for linear. Here the minification filter is the one
             // that changes, from nearest to linear.
             e.mipmap = 2;
             e.mag = 1;
             e.min = 1;
         }},
        {"conversion forces nearest",
         [&](SamplerCreateInfo& i) { i.extensions[Core::SAMPLER_SLOT_YCBCR_CONVERSION] = &chainedNearest; },
         [](SsharpFields& e) {
             e.mipmap = 2;
             // The magnification filter changes this time, from linear to nearest. Between them
             // the two conversion cases show that both filters are overridden.
             e.mag = 0;
             e.min = 0;
         }},
        {"minimum reduction",
         [&](SamplerCreateInfo& i) { i.extensions[Core::SAMPLER_SLOT_REDUCTION_MODE] = &minReduction; },
         [](SsharpFields& e) { e.reduction = 1; }},
        {"maximum reduction",
         [&](SamplerCreateInfo& i) { i.extensions[Core::SAMPLER_SLOT_REDUCTION_MODE] = &maxReduction; },
         [](SsharpFields& e) {
             // Minimum and maximum both switch reduction on, and minMax tells them apart: 0 for
             // minimum, 1 for maximum. Weighted average leaves both fields at 0, as if nothing
             // were chained.
             e.reduction = 1;
             e.minMax = 1;
         }},
        {"weighted average reduction",
         [&](SamplerCreateInfo& i) { i.extensions[Core::SAMPLER_SLOT_REDUCTION_MODE] = &averageReduction; },
         [](SsharpFields&) {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SamplerCreateInfo info = PlainSampler();
        c.change(info);
        Core::Sampler sampler;
        sampler.Init(info);
        SsharpFields expected = plain;
        c.expect(expected);
        const SsharpFields got = Read(sampler.GetDescriptor());
        // All fields are compared at once, so the message prints every one to show which of them
        // differs.
        EXPECT_EQ(std::memcmp(&got, &expected, sizeof(got)), 0)
            << "mipmap " << got.mipmap << " mag " << got.mag << " min " << got.min << " minLod " << got.minLod
            << " maxLod " << got.maxLod << " bias " << got.bias << " aniso " << got.anisoEnable << "/"
            << got.maxAniso << " border " << got.border << " unnorm " << got.unnorm << " uvw " << got.u << got.v
            << got.w << " compare " << got.compare << " seamless " << got.seamless << " reduction "
            << got.reduction << "/" << got.minMax;
    }
}

TEST(SamplerDescriptorTest, FieldsSitAtTheirBits)
{
    // One field at a time into a zeroed descriptor: the exact bytes.
    SamplerCreateInfo info = {};
    info.compareEnable = VK_TRUE;
    // Never has the value 0, so enabling it keeps the compare field clear. With comparing disabled
    // the field would hold 7 and add bits to the expected word.
    info.compareOp = VK_COMPARE_OP_NEVER;
    info.mipLodBias = -0.5f;  // 0x7E0 at bit 43
    Core::Sampler sampler;
    sampler.Init(info);
    uint64_t word = 0;
    std::memcpy(&word, sampler.GetAddress(), 8);
    // Two things are set: the bias, and the seamless cubemap bit at 59, which is written for every
    // sampler.
    EXPECT_EQ(word, (uint64_t{0x7E0} << 43) | (uint64_t{1} << 59));
    EXPECT_EQ(sampler.GetAddress()[8], 0) << "the second half is never written";
}

TEST(SamplerDescriptorTest, DriverSamplersClampToEdge)
{
    for (int i = 0; i < 4; ++i) {
        // The loop index carries both choices, bit 0 for nearest and bit 1 for normalized, so 2
        // means linear and normalized. The default block further down orders its descriptors the
        // same way.
        const bool nearest = (i & 1) != 0;
        const bool normalized = (i & 2) != 0;
        SCOPED_TRACE(i);
        GpuSsharp s;
        // Starting from all ones shows which fields InitSsharp writes. The compare field keeps its
        // three set bits and reads 7, so a caller that needs the other fields clear has to zero
        // the memory first.
        std::memset(&s, 0xFF, sizeof(s));
        Core::SamplerDescriptor::InitSsharp(&s, nearest, normalized);
        EXPECT_EQ(GpuSsharpGetMipmapMode(&s), 2u);
        EXPECT_EQ(GpuSsharpGetAddressModeU(&s), 2u);
        EXPECT_EQ(GpuSsharpGetAddressModeV(&s), 2u);
        EXPECT_EQ(GpuSsharpGetAddressModeW(&s), 2u);
        EXPECT_EQ(GpuSsharpGetMagFilter(&s), nearest ? 0u : 1u);
        EXPECT_EQ(GpuSsharpGetMinFilter(&s), nearest ? 0u : 1u);
        EXPECT_EQ(GpuSsharpGetUnnormalizedCoords(&s), normalized ? 0u : 1u);
        EXPECT_EQ(GpuSsharpGetSeamlessCubemap(&s), 1u);
        EXPECT_EQ(GpuSsharpGetCompareOp(&s), 7u) << "other fields keep what the memory held";
    }
}

class SamplerDataTest : public DevMemFixture {};

TEST_F(SamplerDataTest, DefaultBlockAndYuvSamplers)
{
    void* data = nullptr;
    ASSERT_EQ(Core::SamplerDescriptor::InitSamplerData(allocator, host.allocator, data), EC_SUCCESS);
    ASSERT_NE(data, nullptr);
    // The returned data is an array of pointers: the first four slots point at the default
    // descriptors, and the SAMPLER_DATA_MEMORY slot holds the device memory they lie in.
    auto* slots = static_cast<void**>(data);
    auto* memory = static_cast<Core::DeviceMemory*>(slots[Core::SAMPLER_DATA_MEMORY]);
    ASSERT_NE(memory, nullptr);
    const auto* block = reinterpret_cast<const uint8_t*>(memory->GetCpuAddr());
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        // The descriptors are 128 bytes apart, far more than the words they use, and the slots
        // hold CPU addresses into the mapped block.
        EXPECT_EQ(slots[i], block + 128 * i);
    }
    // Linear unnormalized at 0, nearest unnormalized at 128, linear
    // normalized at 256, nearest normalized at 384.
    EXPECT_EQ(Core::SamplerDescriptor::GetDefaultSampler(data, true, false),
              reinterpret_cast<const GpuSsharp*>(block + 128));
    EXPECT_EQ(Core::SamplerDescriptor::GetDefaultSampler(data, false, true),
              reinterpret_cast<const GpuSsharp*>(block + 256));
    // Filters at bits 0-1, mipmap code 2 at bits 2-3, clamp to edge (2) in
    // all three address modes, unnormalized at bit 20, seamless at bit 59.
    const uint64_t expected[4] = {0x10092B, 0x100928, 0x92B, 0x928};
    for (int i = 0; i < 4; ++i) {
        uint64_t word = 0;
        std::memcpy(&word, block + 128 * i, 8);
        EXPECT_EQ(word, expected[i] | (uint64_t{1} << 59)) << i;
        for (int b = 8; b < 128; ++b) {
            // Covers the rest of the descriptor as well as the gap up to the next one, so the
            // block has to be zeroed and not merely written where needed.
            ASSERT_EQ(block[128 * i + b], 0) << "byte " << b << " of descriptor " << i;
        }
    }

    // Only this exact format picks the 8-bit sampler; the loop below shows that the 10-bit one is
    // the fallback for other values, even 0.
    const Core::Sampler* eight = Core::SamplerDescriptor::GetDefaultYuvSampler(data, VK_FORMAT_G8_B8R8_2PLANE_420_UNORM);
    const Core::Sampler* ten =
        Core::SamplerDescriptor::GetDefaultYuvSampler(data, VK_FORMAT_G10X6_B10X6R10X6_2PLANE_420_UNORM_3PACK16);
    ASSERT_NE(eight, nullptr);
    ASSERT_NE(ten, nullptr);
    EXPECT_NE(eight, ten);
    EXPECT_EQ(eight->GetSamplerYcbcrConversion()->GetFormat(), static_cast<Core::Format>(VK_FORMAT_G8_B8R8_2PLANE_420_UNORM));
    EXPECT_EQ(ten->GetSamplerYcbcrConversion()->GetFormat(),
              static_cast<Core::Format>(VK_FORMAT_G10X6_B10X6R10X6_2PLANE_420_UNORM_3PACK16));
    // Model 0 is the RGB identity, so the default conversion does not convert colours.
    EXPECT_EQ(ten->GetSamplerYcbcrConversion()->GetYcbcrModel(), 0u);
    // Every other format takes the 10-bit sampler, 8-bit three-plane included.
    for (Core::Format f : {Core::Format{VK_FORMAT_G8_B8_R8_3PLANE_420_UNORM}, Core::Format{VK_FORMAT_R8G8B8A8_UNORM}, Core::Format{0}}) {
        EXPECT_EQ(Core::SamplerDescriptor::GetDefaultYuvSampler(data, f), ten) << f;
    }
    EXPECT_EQ(GpuSsharpGetMagFilter(&eight->GetDescriptor()), 0u) << "driver samplers are nearest and normalized";

    // Gives back the samplers, their conversions, the record and the device memory together; none
    // of the pointers read from data may be used after this.
    Core::SamplerDescriptor::DeInitSamplerData(allocator, host.allocator, data);
    EXPECT_EQ(host.Live(), base);
    // Without sampler data both getters return null instead of reading through the pointer.
    EXPECT_EQ(Core::SamplerDescriptor::GetDefaultSampler(nullptr, true, true), nullptr);
    EXPECT_EQ(Core::SamplerDescriptor::GetDefaultYuvSampler(nullptr, 0), nullptr);
}

TEST_F(SamplerDataTest, HostFailuresLeaveNothingBehind)
{
    // The last five host requests are the record, conversion 1, sampler 1,
    // conversion 2, sampler 2; the device memory's come before them.
    const uint64_t before = host.Allocations();
    // A complete run comes first, only to count its host requests. The loop can then aim at the
    // last five without knowing how many the device memory needs.
    void* whole = nullptr;
    ASSERT_EQ(Core::SamplerDescriptor::InitSamplerData(allocator, host.allocator, whole), EC_SUCCESS);
    const uint64_t requests = host.Allocations() - before;
    // Also protects the unsigned subtraction below, which would wrap round if there were fewer
    // than five requests.
    ASSERT_GE(requests, 5u);
    Core::SamplerDescriptor::DeInitSamplerData(allocator, host.allocator, whole);
    for (int fail = 0; fail < 5; ++fail) {
        SCOPED_TRACE(fail);
        testing::internal::CaptureStderr();
        // Requests are numbered from 1. If a full run makes 8, the rounds fail requests 4, 5, 6, 7
        // and 8: the record first and the second sampler last.
        host.FailOnly(requests - 5 + fail + 1);
        void* data = nullptr;
        EXPECT_EQ(Core::SamplerDescriptor::InitSamplerData(allocator, host.allocator, data), EC_OUT_OF_HOST_MEMORY);
        host.FailNone();
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(data, nullptr);
        // By the time any of these five fails the device memory already exists, so the error path
        // has to release that too, along with every object made before the failure.
        EXPECT_EQ(host.Live(), base);
        // Rounds 1 and 3 hit the two conversions and rounds 2 and 4 the two samplers. Round 0 hits
        // the record, for which no message is checked. A failed conversion logs two messages, one
        // for the allocation and one for the creation that needed it.
        if (fail == 1 || fail == 3) {
            EXPECT_NE(log.find("Alloc YcbcrConversion object failed."), std::string::npos) << log;
            EXPECT_NE(log.find("Create YcbcrConversion object failed."), std::string::npos) << log;
        }
        if (fail == 2 || fail == 4) {
            EXPECT_NE(log.find("Alloc sampler object failed."), std::string::npos) << log;
        }
    }
}

}  // namespace samplertest
