// Program variants and linking: the keys of feature statuses, the
// expansion of registered features into one variant per combination (each
// with its own state image and bind-time words), linking library programs
// and the registry of asynchronous variants.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>
#include <set>
#include <vector>

#include "umd/desc/dcd.h"
#include "umd/utils/testsupport/host_allocator.h"
#include "umd/vulkan/shader/program.h"
#include "umd/vulkan/shader/program_stages.h"

namespace {

// A variant key packs one status per feature, feature n in bits 2n and 2n+1, so a status ranges
// from 0 to 3. Status 3 of feature 0 gives 3 and status 1 of feature 1 gives 4, which OR to 7;
// reading 7 back must return both.
TEST(VariantKeys, FieldsOfTwoBitsPerFeature)
{
    EXPECT_EQ(Core::GetFeatureKey(0, 3) | Core::GetFeatureKey(1, 1), 7u);
    EXPECT_EQ(Core::GetFeatureStatus(7, 1), 1u);
    EXPECT_EQ(Core::GetFeatureStatus(7, 0), 3u);
    EXPECT_EQ(Core::GetFeatureKey(2, 1), 0x10u);
    EXPECT_TRUE(Core::HasFeatureStatus(7, 0, 3));
    EXPECT_FALSE(Core::HasFeatureStatus(7, 1, 2));
}

// State images handed out from host blocks, at made-up GPU addresses.
struct Images {
    // Returns an error before touching cpu or gpu, so a failed request leaves the caller's
    // pointers as they were.
    ErrorCode operator()(uint8_t*& cpu, uint64_t& gpu)
    {
        if (fail) {
            return EC_OUT_OF_DEVICE_MEMORY;
        }
        // Each block is its own heap object, so the cpu pointers already handed out stay valid
        // when the vector grows. make_unique also zeroes it.
        blocks.push_back(std::make_unique<std::array<uint8_t, Core::VARIANT_PSO_BYTES>>());
        cpu = blocks.back()->data();
        // The size is read after the push, so the first image sits at 0x5000001000. The range
        // never meets the parent address 0x4000000000 used by the tests, which lets an address
        // tell a copy from the parent's image.
        gpu = 0x5000000000ULL + 0x1000ULL * blocks.size();
        return EC_SUCCESS;
    }
    std::vector<std::unique_ptr<std::array<uint8_t, Core::VARIANT_PSO_BYTES>>> blocks;
    bool fail = false;
};

// Each feature's build infos write one state word of their own, a bit per
// status.
uint32_t Mark(const uint8_t* image, uint32_t feature)
{
    uint32_t word = 0;
    // Must match the bit offset in Register: 64 + 32 * feature bits is 8 + 4 * feature bytes, so
    // feature 1 is read from byte 12.
    std::memcpy(&word, image + 8 + 4 * feature, 4);
    return word;
}

// Registers `statuses` build infos for `feature`, each writing its bit into
// the feature's state word and ORing it into the variant's flags.
void Register(Core::VariantBuildInfoMap& map, uint32_t feature, uint32_t statuses)
{
    for (uint32_t status = 0; status < statuses; ++status) {
        Core::ProgramVariantBuildInfo* info = map.Add(feature, status, Core::ApiMode::VULKAN);
        ASSERT_NE(info, nullptr);
        // Four bits per feature here, against two in a key, because a status is one-hot: status 1
        // of feature 1 is bit 5, or 0x20. No two build infos share a bit, so the merged flags show
        // exactly which ones took part.
        const uint32_t bit = 1U << (feature * 4 + status);
        Core::CommandPayloads list(info->psoPayloads);
        Core::PayloadEncoder<1, Core::CommandPayloads> encoder(&list);
        encoder.BeginSetDesc(1);
        encoder.SetDesc(DescLayout::Pso::STATE_BASE_BIT + 64 + 32 * feature, 32, bit);
        encoder.EndSetDesc();
        info->mergeFlags = bit;
    }
    // Closing comes after the last status is added, and succeeds only once per feature.
    EXPECT_TRUE(map.Close(feature));
}

TEST(VariantInfos, TwoFeaturesOfTwoStatusesGiveFourVariantsEachWithItsImage)
{
    // Declared outside the inner block so that the maps are destroyed before Live() is read;
    // anything still counted then is a leak.
    TestSupport::HostAllocator host;
    {
        Images images;
        std::array<uint8_t, Core::VARIANT_PSO_BYTES> base{};
        Core::VariantBuildInfoMap map(host.Allocator());
        Register(map, 0, 2);
        Register(map, 1, 2);
        EXPECT_FALSE(map.Close(1)) << "a feature registers once";
        Core::ProgramVariantInfo info;
        info.pso = 0x4000000000ULL;
        info.psoImage = base.data();
        info.maxDrawMergeCount = 1;
        Core::VariantInfoMap out(host.Allocator());
        ASSERT_EQ(Core::BuildVariantInfos(host.Allocator(), map, images, info, out), EC_SUCCESS);
        ASSERT_EQ(out.Size(), 4u);
        // The first build info of each level works on a fresh copy, the
        // last on its parent's image: three copies for four variants.
        EXPECT_EQ(images.blocks.size(), 3u);
        std::set<uint64_t> addresses;
        // Statuses 0 and 1 of both features: s0 | s1 << 2 yields 0, 1, 4 and 5.
        for (const uint32_t key : {0x0u, 0x1u, 0x4u, 0x5u}) {
            SCOPED_TRACE(key);
            const Core::ProgramVariantInfoExtended* variant = out.Find(key);
            ASSERT_NE(variant, nullptr);
            const uint32_t s0 = Core::GetFeatureStatus(key, 0);
            const uint32_t s1 = Core::GetFeatureStatus(key, 1);
            // For key 4, s0 is 0 and s1 is 1, so the flags are 0x01 | 0x20 = 0x21.
            const uint32_t bits = 1U << s0 | 1U << (4 + s1);
            EXPECT_EQ(variant->info.flags, bits);
            // Compared for equality, not by mask: a bit left behind by a sibling that shared the
            // image would fail here.
            EXPECT_EQ(Mark(variant->info.psoImage, 0), 1U << s0);
            EXPECT_EQ(Mark(variant->info.psoImage, 1), 1U << (4 + s1));
            addresses.insert(variant->info.pso);
            // The bind-time words point the draw at the variant's image.
            Utils::Vector<unsigned int> expected(host.Allocator());
            ASSERT_EQ(Core::WriteVariantPsoPtr(expected, variant->info.pso), EC_SUCCESS);
            ASSERT_EQ(variant->payloads.Size(), expected.Size());
            for (uint64_t i = 0; i < expected.Size(); ++i) {
                EXPECT_EQ(variant->payloads[i], expected[i]) << i;
            }
        }
        // Three copies and the parent's image, with no two variants sharing one.
        EXPECT_EQ(addresses.size(), 4u);
        EXPECT_EQ(out.Find(0x5)->info.pso, info.pso) << "the last combination keeps the parent's image";
        EXPECT_EQ(out.Find(0x5)->info.psoImage, base.data());
    }
    EXPECT_EQ(host.Live(), 0);
}

TEST(VariantInfos, AStateImageThatCannotBeCopiedEndsTheWalkWithOne)
{
    TestSupport::HostAllocator host;
    {
        Images images;
        images.fail = true;
        std::array<uint8_t, Core::VARIANT_PSO_BYTES> base{};
        Core::VariantBuildInfoMap map(host.Allocator());
        // Two statuses are needed for the failure to show, since the last one works on the
        // parent's image and only the first asks for a copy.
        Register(map, 2, 2);
        Core::ProgramVariantInfo info;
        info.pso = 0x4000000000ULL;
        info.psoImage = base.data();
        Core::VariantInfoMap out(host.Allocator());
        EXPECT_EQ(Core::BuildVariantInfos(host.Allocator(), map, images, info, out), EC_OUT_OF_DEVICE_MEMORY);
        // The error comes back unchanged and no partly built variant is left in the map.
        EXPECT_EQ(out.Size(), 0u);
    }
    EXPECT_EQ(host.Live(), 0);
}

// A program with a library stage in each slot of `mask`.
std::unique_ptr<Core::ProgramInternal> Library(const Core::HostMemAllocator& allocator, uint32_t kind)
{
    // Builds a program holding a single stage, chosen by kind; the tuple index used below equals
    // the kind's value.
    auto program = std::make_unique<Core::ProgramInternal>(nullptr, allocator, nullptr, Core::ApiMode::VULKAN);
    Core::GraphicShaders& slots = program->GraphicShaderSlots();
    switch (kind) {
    case Core::SHADER_KIND_VERTEX:
        std::get<0>(slots) = allocator.NewObject<Core::VertexShader>(allocator, Core::ApiMode::VULKAN);
        break;
    case Core::SHADER_KIND_TESS_EVALUATION:
        std::get<2>(slots) = allocator.NewObject<Core::TessellationEvaluationShader>(allocator, Core::ApiMode::VULKAN);
        break;
    case Core::SHADER_KIND_GEOMETRY:
        std::get<3>(slots) = allocator.NewObject<Core::GeometryShader>(allocator, Core::ApiMode::VULKAN);
        break;
    // Every kind not named above ends up with a fragment stage, so callers pass only 0, 2, 3 or 4.
    default:
        std::get<4>(slots) = allocator.NewObject<Core::FragmentShader>(allocator, Core::ApiMode::VULKAN);
        break;
    }
    return program;
}

struct LinkFixture {
    explicit LinkFixture(const Core::HostMemAllocator& allocator)
        : linked(nullptr, allocator, nullptr, Core::ApiMode::VULKAN)
    {
        // EXPECT rather than ASSERT, because a fatal assertion returns from the function and
        // cannot be used in a constructor.
        EXPECT_EQ(linked.Init(), EC_SUCCESS);
        // Kind 1 is left out, so libraries[1] stays null and setting bit 1 in a link mask would
        // pass a null program.
        for (uint32_t kind : {0U, 2U, 3U, 4U}) {
            libraries[kind] = Library(allocator, kind);
        }
    }
    // The library programs of `mask` in their slots.
    ErrorCode Link(uint32_t mask)
    {
        // Zeroed in full, so kinds beyond the fragment stage reach Link as null.
        Core::ProgramInternal* programs[Core::SHADER_KIND_COUNT] = {};
        for (uint32_t kind = 0; kind <= Core::SHADER_KIND_FRAGMENT; ++kind) {
            programs[kind] = (mask & (1U << kind)) != 0 ? libraries[kind].get() : nullptr;
        }
        return linked.Link(programs, mask);
    }

    // Declared before linked, and so destroyed after it: the linked program borrows stages that
    // these programs own.
    std::unique_ptr<Core::ProgramInternal> libraries[Core::SHADER_KIND_FRAGMENT + 1];
    Core::ProgramInternal linked;
};

TEST(ProgramLink, BorrowsTheLibraryStagesAndFillsAMissingFragmentStage)
{
    struct Case {
        const char* name;
        uint32_t libraries;
        ErrorCode result;
        // The mask after linking, which can differ from the request: 0x01 becomes 0x11 once the
        // empty fragment stage is filled in.
        uint32_t stageMask;
        bool emptyFragment;
    };
    const Case cases[] = {
        {"vertex and fragment", 0x11, EC_SUCCESS, 0x11, false},
        {"vertex alone", 0x01, EC_SUCCESS, 0x11, true},
        {"evaluation feeds rasterisation", 0x14, EC_SUCCESS, 0x14, false},
        {"geometry feeds rasterisation", 0x18, EC_SUCCESS, 0x18, false},
        // Nothing feeds rasterisation: refused, where the vertex library
        // used to be read through a null pointer.
        {"fragment alone", 0x10, EC_FAILURE, 0x10, false},
        {"nothing", 0x00, EC_FAILURE, 0x10, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestSupport::HostAllocator host;
        LinkFixture f(host.Allocator());
        EXPECT_EQ(f.Link(c.libraries), c.result);
        // Checked for refused links too, since the mask and the empty-fragment flag are already
        // set when Link fails.
        EXPECT_EQ(f.linked.GetInfo().stageMask, c.stageMask);
        EXPECT_EQ(f.linked.GetInfo().usesEmptyFragment, c.emptyFragment);
        const Core::GraphicShaders& slots = f.linked.GetGraphicShaders();
        // Pointer identity shows that the stage is borrowed from the library and not cloned.
        EXPECT_EQ(std::get<0>(slots), (c.libraries & 1) != 0 ? f.libraries[0]->GetGraphicShader<Core::VertexShader>()
                                                               : nullptr);
        EXPECT_EQ(std::get<4>(slots), c.emptyFragment ? f.linked.GetEmptyFragmentShader()
                                                      : (c.libraries & 0x10) != 0
                                                            ? f.libraries[4]->GetGraphicShader<Core::FragmentShader>()
                                                            : nullptr);
        if (c.result == EC_SUCCESS) {
            EXPECT_EQ(f.linked.GetVariantCount(), 1u) << "one variant without features";
        }
    }
}

TEST(ProgramLink, EveryLinkCountsAGenerationAlsoWhenItFails)
{
    TestSupport::HostAllocator host;
    LinkFixture f(host.Allocator());
    const uint32_t before = f.linked.GetInfo().linkGeneration;
    EXPECT_EQ(f.Link(0x11), EC_SUCCESS);
    // Fails because a fragment stage alone has nothing feeding rasterisation, yet it still
    // advances the counter.
    EXPECT_EQ(f.Link(0x10), EC_FAILURE);
    EXPECT_EQ(f.linked.GetInfo().linkGeneration, before + 2);
}

TEST(ProgramLink, EachLinkStartsFromTheDefaultThreadStorageWordAndInternalBuffers)
{
    TestSupport::HostAllocator host;
    LinkFixture f(host.Allocator());
    Core::ProgramInternal::Info& info = f.linked.MutableInfo();
    // Every bit is set, and some buffer entries are dirtied below, so that whatever Link fails to
    // reset shows up in the checks.
    info.tsd = ~0ULL;
    info.internalBuffers.usedCount = 3;
    info.internalBuffers.entries[2] = {9, 16, 32};
    info.internalBuffers.entries[5].slot = 1;
    ASSERT_EQ(f.Link(0x11), EC_SUCCESS);
    // One VTCGTC line (bits 7-8) and one local-storage slot, stored minus
    // one: nothing else set.
    EXPECT_EQ(f.linked.GetInfo().tsd, 0x80ULL);
    const Core::InternalBufferInfo& buffers = f.linked.GetInfo().internalBuffers;
    const uint32_t sizes[] = {4, 4, 4, 1, 1, 4};
    for (uint32_t i = 0; i < Core::INTERNAL_BUFFER_TYPE_COUNT; ++i) {
        SCOPED_TRACE(i);
        // UINT32_MAX marks a buffer type with no slot assigned.
        EXPECT_EQ(buffers.entries[i].slot, UINT32_MAX);
        EXPECT_EQ(buffers.entries[i].size, sizes[i]);
    }
    // The reset to defaults must keep the program's own API mode.
    EXPECT_EQ(buffers.apiMode, Core::ApiMode::VULKAN);
}

TEST(ProgramLink, AProgramsInternalBuffersCarryItsApiMode)
{
    TestSupport::HostAllocator host;
    // Neither Init nor Link is called, so these defaults come from construction alone.
    Core::ProgramInternal gles(nullptr, host.Allocator(), nullptr, Core::ApiMode::GLES);
    EXPECT_EQ(gles.GetInfo().internalBuffers.apiMode, Core::ApiMode::GLES);
    EXPECT_EQ(gles.GetInfo().internalBuffers.entries[3].size, 1u);
    EXPECT_EQ(gles.GetInfo().internalBuffers.entries[0].slot, UINT32_MAX);
}

TEST(ProgramLink, TheLinkedProgramFreesOnlyWhatItMade)
{
    TestSupport::HostAllocator host;
    {
        LinkFixture f(host.Allocator());
        ASSERT_EQ(f.Link(0x01), EC_SUCCESS);
        // The first link made an empty fragment stage; this one replaces it with a borrowed one.
        // The made stage must be freed and the borrowed ones left to their libraries, or the live
        // count would not return to zero.
        ASSERT_EQ(f.Link(0x19), EC_SUCCESS);
    }
    EXPECT_EQ(host.Live(), 0);
}

TEST(AsyncVariants, DeletingAKeyNeverAddedLeavesTheRegistryAlone)
{
    TestSupport::HostAllocator host;
    Core::ProgramInternal original(nullptr, host.Allocator(), nullptr, Core::ApiMode::VULKAN);
    Core::ProgramInternal variant(nullptr, host.Allocator(), nullptr, Core::ApiMode::VULKAN);
    // Registering also sets the back pointer from the variant to its original, and deletion must
    // clear both ends.
    ASSERT_TRUE(original.AddVariant(7, {&variant, 0}));
    EXPECT_EQ(variant.GetOriginalProgram(), &original);
    original.DeleteVariant(8);
    EXPECT_EQ(original.GetVariantProgram(7), &variant);
    EXPECT_EQ(variant.GetOriginalProgram(), &original);
    original.DeleteVariant(7);
    EXPECT_EQ(original.GetVariantProgram(7), nullptr);
    EXPECT_EQ(variant.GetOriginalProgram(), nullptr);
    // Deleting the same key twice is harmless.
    original.DeleteVariant(7);
    EXPECT_EQ(original.GetVariantProgram(7), nullptr);
}

}  // namespace

// The transform-feedback buffer words come from the stage that feeds
// rasterisation: the geometry stage, else the evaluation stage, else the
// vertex stage.
TEST(ProgramLink, TheLastPreRasterisationStageGivesTheTransformFeedbackBufferWords)
{
    struct Case {
        const char* name;
        uint32_t libraries;
        // The kind whose words the linked program must end up with.
        uint32_t from;
    } cases[] = {
        {"vertex", 0x11, Core::SHADER_KIND_VERTEX},
        {"evaluation after vertex", 0x15, Core::SHADER_KIND_TESS_EVALUATION},
        {"geometry after vertex", 0x19, Core::SHADER_KIND_GEOMETRY},
        {"geometry after evaluation", 0x1D, Core::SHADER_KIND_GEOMETRY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestSupport::HostAllocator host;
        LinkFixture f(host.Allocator());
        for (uint32_t kind : {0U, 2U, 3U}) {
            for (uint32_t i = 0; i < 4; ++i) {
                // Values identify both stage and index: vertex gives 16 to 19, evaluation 48 to
                // 51, geometry 64 to 67. Libraries outside the mask are marked as well, so a word
                // taken from the wrong stage cannot match.
                f.libraries[kind]->MutableInfo().xfb.bufferValue[i] = 16 * (kind + 1) + i;
            }
        }
        // A stale word that the link has to overwrite.
        f.linked.MutableInfo().xfb.bufferValue[0] = 0xDEAD;
        ASSERT_EQ(f.Link(c.libraries), EC_SUCCESS);
        for (uint32_t i = 0; i < 4; ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(f.linked.GetInfo().xfb.bufferValue[i], 16 * (c.from + 1) + i);
        }
    }
}
