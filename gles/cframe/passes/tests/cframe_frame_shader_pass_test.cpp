// The frame shaders of one pass over a frame of the emulated device: which
// frames get none, the resolve of a four-sample frame, and the preload of a
// captured source, read back from the frame's memory.
#include <gtest/gtest.h>

#include <string.h>

#include "gles/cframe/builtin/cframe_builtin_cache.h"
#include "gles/cframe/cframe_frame.h"
#include "gles/cframe/jobs/cframe_layers.h"
#include "gles/cframe/cframe_manager.h"
#include "gles/cobj/cobj_surface.h"
#include "gles/cobj/cobj_texture.h"
#include "gles/cpom/install/cpom_executable.h"
#include "gles/cpom/cpom_instance.h"
#include "gles/cpom/cpom_pipeline.h"
#include "gles/cframe/passes/cframe_builtin_clear.h"
#include "gles/cframe/passes/cframe_frame_shader.h"
#include "gles/cstate/tests/gles_state_fixture.h"
#include "platform/compiler/cmpbe_test_hooks.h"
#include "umd/desc/bsd.h"
#include "umd/desc/dcd.h"
#include "umd/desc/dsd.h"
#include "umd/desc/dyd.h"
#include "umd/desc/fsd.h"
#include "umd/desc/isd.h"
#include "umd/desc/pfd.h"
#include "umd/desc/pso.h"
#include "umd/desc/rsd.h"
#include "umd/desc/resource_desc.h"
#include "umd/desc/tsd.h"

namespace frame_shader_pass {

namespace DL = DescLayout;

constexpr uint32_t kIdRgba8 = 37;
constexpr uint32_t kIdRgba16f = 97;
constexpr uint32_t kIdYuv420TwoPlane = 203;

class FrameShaderPass : public GlesStateTest {
protected:
    void SetUp() override
    {
        GlesStateTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        manager = cframe_manager_create(device, 0, 4);
        ASSERT_NE(nullptr, manager);
        frames.push_back(manager);
        ASSERT_EQ(0, cframe_manager_set_layout(manager, 32, 16, 1));
        ASSERT_EQ(0, cframe_layer_passes_resize(&manager->layer_passes, 1));
        // Every colour target the tests bind is written back.
        manager->attachments.dirty_mask = 0xFFFFFFFFull;
    }
    void TearDown() override
    {
        if (manager != nullptr) {
            cframe_layer_pass* pass = cframe_layer_passes_get_raw(&manager->layer_passes, 0);
            if (pass != nullptr) {
                cframe_frame_shader_release(&pass->state, CFRAME_PRELOAD_FULL_MASK);
            }
        }
        for (cobj_surface_instance* instance : instances) {
            cobj_surface_instance_release(instance);
        }
        for (cobj_surface* surface : surfaces) {
            cobj_surface_release(surface);
        }
        GlesStateTest::TearDown();
    }
    static cobj_format Format(uint32_t id)
    {
        static const uint32_t kIdentity[4] = {0, 1, 2, 3};
        return cobj_format_make(id, kIdentity, sizeof(kIdentity), 0);
    }
    cobj_surface_instance* Instance(uint32_t id, uint32_t width, uint32_t height)
    {
        const cobj_size size = {width, height, 1};
        cobj_surface* surface = cobj_surface_create(device, 0x200F, &size, Format(id), 0);
        EXPECT_NE(nullptr, surface);
        if (surface == nullptr) {
            return nullptr;
        }
        surfaces.push_back(surface);
        cobj_surface_instance* instance = cobj_surface_get_instance(surface);
        instances.push_back(instance);
        return instance;
    }
    cframe_target_description Description(uint32_t sample_code, uint32_t mode, uint32_t count, uint32_t id)
    {
        cframe_target_description d{};
        d.width = 32;
        d.height = 16;
        d.width_minus_one = 31;
        d.height_minus_one = 15;
        d.sample_code = sample_code;
        d.mode = mode;
        d.colour_count = count;
        const uint32_t area[4] = {0, 0, 31, 15};
        memcpy(d.area, area, sizeof(area));
        for (uint32_t i = 0; i < count; ++i) {
            d.slots[i].format = Format(id);
            d.slots[i].instance = Instance(id, 32, 16);
            d.slots[i].store_mask = 0xFull << (4 * i);
        }
        return d;
    }
    // A pointer of the frame's memory from its low 32 bits.
    uint8_t* Follow(uint64_t low)
    {
        uint8_t* probe = cframe_frame_arena_alloc_zeroed(manager->frame, CFRAME_JOB_ARENA, 16, 16);
        EXPECT_NE(nullptr, probe);
        const uint64_t high = reinterpret_cast<uint64_t>(probe) & ~0xFFFFFFFFull;
        return reinterpret_cast<uint8_t*>(high | low);
    }
    static uint8_t* Part(uint8_t* pso, unsigned offset) { return pso + offset / 8; }
    // The memory a multisampled texture over the instance reads.
    uint64_t Address(cobj_surface_instance* instance)
    {
        cobj_texture_instance* texture = nullptr;
        EXPECT_EQ(0, cframe_bind_preload_texture(manager, instance, 1, 0, &texture));
        return texture != nullptr ? DL::Load<DL::Tsharp::SurfaceAddress>(texture->descriptors[0]) : 0;
    }

    cframe_manager* manager = nullptr;
    std::vector<cobj_surface*> surfaces;
    std::vector<cobj_surface_instance*> instances;
    uint8_t fbd[Kmd::GLES_FBD_HEADER_BYTES] = {};
    uint8_t rtds[CFRAME_PASS_TARGETS * Kmd::GLES_RTD_BYTES] = {};
};

// Half floats are resolved by a post-frame draw whose program reads the
// tile's samples; its descriptor pair lands in the frame's memory.
TEST_F(FrameShaderPass, AFourSampleFrameOfHalfFloatsIsResolvedAfterTheFrame)
{
    const cframe_target_description description = Description(2, 1, 2, kIdRgba16f);
    ASSERT_EQ(0, cframe_setup_frame_shaders(manager, fbd, rtds, CFRAME_PASS_TARGETS, 0, &description, 0, nullptr));
    EXPECT_EQ(1u, cframe_desc_get(fbd, Kmd::FBD_POST_FRAME));
    EXPECT_EQ(0u, cframe_desc_get(fbd, Kmd::FBD_PRE_FRAME));
    const uint64_t pair_low = cframe_desc_get(fbd, Kmd::FBD_FRAME_SHADER_DCD_PTR);
    ASSERT_NE(0u, pair_low);
    uint8_t* post = Follow(pair_low) + CFRAME_FS_DCD_BYTES;
    uint8_t* block = Follow(DL::Load<DL::Dcd::PsoPtr>(post));
    EXPECT_EQ(0xEAA26E26u, DL::Load<DL::Dyd::SampleLocation>(block + CFRAME_FS_DYD_BYTE));
    uint8_t* isd = Part(block, DL::Pso::Isd::offset);
    EXPECT_EQ(2u, DL::Load<DL::Isd::MsaaMode>(isd));
    EXPECT_EQ(1u, DL::Load<DL::Isd::ResolveEnable>(isd));
}

// A two-plane YUV target is split into its planes after the frame by the
// framebuffer-fetch program, on a single-sampled frame too; a target of
// small floats, it is resolved in the tile unit.
TEST_F(FrameShaderPass, ATwoPlaneYuvTargetIsSplitAfterTheFrame)
{
    const cframe_target_description description = Description(0, 0, 1, kIdYuv420TwoPlane);
    ASSERT_EQ(0, cframe_setup_frame_shaders(manager, fbd, rtds, CFRAME_PASS_TARGETS, 0, &description, 0, nullptr));
    EXPECT_EQ(1u, cframe_desc_get(fbd, Kmd::FBD_POST_FRAME));
    EXPECT_EQ(0u, cframe_desc_get(fbd, Kmd::FBD_PRE_FRAME));
    // The split program, by the key the request gives it.
    const cobj_format yuv = Format(kIdYuv420TwoPlane);
    cframe_builtin_key key{};
    key.targets[0].enabled = 1;
    key.targets[0].numeric_class = cframe_builtin_format_class(yuv);
    key.targets[0].wide_samples = static_cast<uint8_t>(cframe_format_wide_sample(yuv));
    key.targets[0].pixel_rate = 1;
    key.targets[0].tile_read_row = 7;
    char split_key[CFRAME_BUILTIN_KEY_TEXT_BYTES] = {};
    ASSERT_EQ(0, cframe_builtin_key_text(CFRAME_BUILTIN_SPLIT_YUV, &key, 0, 0, split_key));
    EXPECT_EQ(1, cutils_strdict_contains(&manager->builtin_cache.programs, split_key));
    uint8_t* post = Follow(cframe_desc_get(fbd, Kmd::FBD_FRAME_SHADER_DCD_PTR)) + CFRAME_FS_DCD_BYTES;
    uint8_t* block = Follow(DL::Load<DL::Dcd::PsoPtr>(post));
    uint8_t* isd = Part(block, DL::Pso::Isd::offset);
    EXPECT_EQ(0u, DL::Load<DL::Isd::LoadTileEnable>(isd));
    EXPECT_EQ(1u, DL::Load<DL::Isd::ResolveEnable>(isd));
    EXPECT_EQ(0x88u, DL::Load<DL::Dyd::SampleLocation>(block + CFRAME_FS_DYD_BYTE));
}

// Earlier contents of a two-plane YUV target are loaded by the YUV copy,
// whose sampler reads the planes through three textures: the luma plane,
// then the chroma plane twice at half the size, each naming its plane.
TEST_F(FrameShaderPass, ATwoPlaneYuvTargetIsPreloadedPlaneByPlaneThroughTheYuvCopy)
{
    const cframe_target_description description = Description(0, 0, 1, kIdYuv420TwoPlane);
    cframe_layer_pass_state& state = cframe_layer_passes_get_raw(&manager->layer_passes, 0)->state;
    cobj_surface_instance* source = description.slots[0].instance;
    cframe_frame_shader_capture(&state, 0, source, 0);
    ASSERT_EQ(0, cframe_setup_frame_shaders(manager, fbd, rtds, CFRAME_PASS_TARGETS, 0, &description, 0, nullptr));
    EXPECT_EQ(1u, cframe_desc_get(fbd, Kmd::FBD_PRE_FRAME));
    EXPECT_EQ(1u, cframe_desc_get(fbd, Kmd::FBD_POST_FRAME)) << "and split after the frame";
    uint8_t* pair = Follow(cframe_desc_get(fbd, Kmd::FBD_FRAME_SHADER_DCD_PTR));
    uint8_t* block = Follow(DL::Load<DL::Dcd::PsoPtr>(pair));
    EXPECT_EQ(0u, DL::Load<DL::Isd::BypassEnable>(Part(block, DL::Pso::Isd::offset))) << "a program loads";
    EXPECT_EQ(0xFu, DL::Load<DL::Bsd::ColorWriteMask>(Part(block, DL::Pso::BsdArray::offset)));
    uint32_t table = 0;
    memcpy(&table, block + CFRAME_FS_TABLE_TEXTURES_BYTE, sizeof(table));
    EXPECT_EQ(2u, table >> 28) << "three textures";
    // The planes' memory, as a texture over the source has it.
    cobj_texture_instance* planes = nullptr;
    ASSERT_EQ(0, cframe_bind_preload_texture(manager, source, 0, 0, &planes));
    const struct {
        uint32_t plane;
        uint32_t width;
        uint32_t height;
    } expected[3] = {{0, 31, 15}, {1, 15, 7}, {1, 15, 7}};
    for (uint32_t e = 0; e < 3; ++e) {
        SCOPED_TRACE(testing::Message() << "texture " << e);
        const uint8_t* texture = block + CFRAME_FS_TEXTURES_BYTE + CFRAME_FS_TEXTURE_BYTES * e;
        const uint8_t* plane = reinterpret_cast<const uint8_t*>(planes->descriptors[expected[e].plane]);
        EXPECT_EQ(DL::Load<DL::Tsharp::SurfaceAddress>(plane), DL::Load<DL::Tsharp::SurfaceAddress>(texture));
        EXPECT_EQ(expected[e].plane, DL::Load<DL::Tsharp::YuvPlane>(texture));
        EXPECT_EQ(4u, DL::Load<DL::Tsharp::ChromaSittingOption>(texture));
        EXPECT_EQ(expected[e].width, DL::Load<DL::Tsharp::Width>(texture));
        EXPECT_EQ(expected[e].height, DL::Load<DL::Tsharp::Height>(texture));
    }
    EXPECT_NE(DL::Load<DL::Tsharp::SurfaceAddress>(block + CFRAME_FS_TEXTURES_BYTE),
              DL::Load<DL::Tsharp::SurfaceAddress>(block + CFRAME_FS_TEXTURES_BYTE + CFRAME_FS_TEXTURE_BYTES))
        << "the chroma plane lies elsewhere";
    // The copy's planes per sampler unit, two bits each (two planes on each
    // of the three units), in the constants the block names.
    const cobj_format formats[CFRAME_PASS_TARGETS] = {Format(kIdYuv420TwoPlane)};
    cpom_program_instance* copy = cframe_builtin_get_copy(&manager->builtin_cache, formats, 0, 0, 1, 0, 0, 0);
    ASSERT_NE(nullptr, copy);
    const cpom_uniform* planes_uniform = cframe_builtin_active_uniform(copy->program, "gl_orvanta_SamplerPlaneNums");
    ASSERT_NE(nullptr, planes_uniform);
    cpom_storage_view view = {};
    ASSERT_EQ(1, cpom_uniform_get_storage_view(copy, planes_uniform, &view));
    const uint64_t at = static_cast<uint64_t>(view.address - copy->stages[5]->storage->memory);
    uint32_t address = 0;
    memcpy(&address, block + CFRAME_FS_CONSTANTS_BYTE + 28, sizeof(address));
    ASSERT_NE(0u, address & 0xFFFFFFFu);
    const uint8_t* constants = Follow(static_cast<uint64_t>(address & 0xFFFFFFFu) << 4);
    const uint8_t plane_numbers[4] = {42, 0, 0, 0};
    EXPECT_EQ(0, memcmp(plane_numbers, constants + at, sizeof(plane_numbers)));
}

// Without its program the pass is refused (the frame is abandoned) instead
// of being written back unresolved, and a later request tries again.
TEST_F(FrameShaderPass, AFourSampleFrameOfHalfFloatsWithoutItsResolveProgramIsRefused)
{
    CmpbeTestRecording recording;
    cmpbe_test_fail_compiles(0, 64);
    const cframe_target_description description = Description(2, 1, 2, kIdRgba16f);
    EXPECT_EQ(2, cframe_setup_frame_shaders(manager, fbd, rtds, CFRAME_PASS_TARGETS, 0, &description, 0, nullptr));
    EXPECT_EQ(0u, cframe_desc_get(fbd, Kmd::FBD_FRAME_SHADER_DCD_PTR));
    EXPECT_EQ(0u, cframe_desc_get(fbd, Kmd::FBD_POST_FRAME));
    cmpbe_test_fail_compiles(0, 0);
    EXPECT_EQ(0, cframe_setup_frame_shaders(manager, fbd, rtds, CFRAME_PASS_TARGETS, 0, &description, 0, nullptr));
    EXPECT_EQ(1u, cframe_desc_get(fbd, Kmd::FBD_POST_FRAME));
}

// A pass that draws its own post-frame work is asked instead of the
// resolve: the header names what it wrote, and its failure ends the build.
int g_own_post_frame_status = 0;
int OwnPostFrame(cframe_layer_pass_state*, const cframe_target_description*, cframe_manager*, uint8_t* post_dcd,
                 uint32_t* post_mode, uint8_t* colour_clean)
{
    DL::Store<DL::Dcd::PsoPtr>(post_dcd, 0x12340u);
    *post_mode = 1;
    *colour_clean = 0;
    return g_own_post_frame_status;
}

TEST_F(FrameShaderPass, APassWithAPostFrameDrawOfItsOwnIsAskedInsteadOfTheResolve)
{
    const cframe_target_description description = Description(2, 1, 1, kIdRgba16f);
    cframe_layer_pass_state& state = cframe_layer_passes_get_raw(&manager->layer_passes, 0)->state;
    state.callback = OwnPostFrame;
    g_own_post_frame_status = 0;
    ASSERT_EQ(0, cframe_setup_frame_shaders(manager, fbd, rtds, CFRAME_PASS_TARGETS, 0, &description, 0, nullptr));
    EXPECT_EQ(1u, cframe_desc_get(fbd, Kmd::FBD_POST_FRAME));
    uint8_t* pair = Follow(cframe_desc_get(fbd, Kmd::FBD_FRAME_SHADER_DCD_PTR));
    EXPECT_EQ(0x12340u, DL::Load<DL::Dcd::PsoPtr>(pair + CFRAME_FS_DCD_BYTES));
    EXPECT_EQ(0u, cutils_strdict_size(&manager->builtin_cache.programs)) << "no resolve program was asked for";
    g_own_post_frame_status = 5;
    memset(fbd, 0, sizeof(fbd));
    EXPECT_EQ(5, cframe_setup_frame_shaders(manager, fbd, rtds, CFRAME_PASS_TARGETS, 0, &description, 0, nullptr));
    EXPECT_EQ(0u, cframe_desc_get(fbd, Kmd::FBD_FRAME_SHADER_DCD_PTR));
    state.callback = nullptr;
}

TEST_F(FrameShaderPass, FramesWithoutSourcesOrFloatTargetsHaveNoFrameShaders)
{
    struct Case {
        const char* name;
        uint32_t sample_code;
        uint32_t mode;
        uint32_t id;
    };
    const Case cases[] = {
        {"a four-sample frame of unorm targets", 2, 1, kIdRgba8},
        {"half floats stored per sample", 2, 3, kIdRgba16f},
        {"a single-sampled frame", 0, 0, kIdRgba16f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        memset(fbd, 0, sizeof(fbd));
        const cframe_target_description description = Description(c.sample_code, c.mode, 1, c.id);
        ASSERT_EQ(0, cframe_setup_frame_shaders(manager, fbd, rtds, CFRAME_PASS_TARGETS, 0, &description, 0,
                                                nullptr));
        EXPECT_EQ(0u, cframe_desc_get(fbd, Kmd::FBD_FRAME_SHADER_DCD_PTR));
        EXPECT_EQ(0u, cframe_desc_get(fbd, Kmd::FBD_PRE_FRAME));
        EXPECT_EQ(0u, cframe_desc_get(fbd, Kmd::FBD_POST_FRAME));
        EXPECT_EQ(1u, cframe_desc_get(fbd, Kmd::FBD_PRE_FRAME_TEXCOORD_MODE));
    }
}

TEST_F(FrameShaderPass, AColourSourceInPlaceIsPreloadedByThePixelFetchAndUsedUp)
{
    const cframe_target_description description = Description(0, 0, 1, kIdRgba8);
    cframe_layer_pass_state& state = cframe_layer_passes_get_raw(&manager->layer_passes, 0)->state;
    cframe_frame_shader_capture(&state, 0, description.slots[0].instance, 0);
    ASSERT_EQ(0, cframe_setup_frame_shaders(manager, fbd, rtds, CFRAME_PASS_TARGETS, 0, &description, 0, nullptr));
    // In place with every stored target preloaded: tiles left clean are
    // not written back.
    EXPECT_EQ(2u, cframe_desc_get(fbd, Kmd::FBD_PRE_FRAME));
    EXPECT_EQ(0u, cframe_desc_get(fbd, Kmd::FBD_POST_FRAME));
    EXPECT_EQ(1u, cframe_desc_get(fbd, Kmd::FBD_PRE_FRAME_TEXCOORD_MODE));
    EXPECT_EQ(0u, cframe_desc_get(rtds, Kmd::RTD_COLOR_CLEAN_TILE_WRITE_ENABLE));
    uint8_t* pair = Follow(cframe_desc_get(fbd, Kmd::FBD_FRAME_SHADER_DCD_PTR));
    uint8_t* block = Follow(DL::Load<DL::Dcd::PsoPtr>(pair));
    uint8_t* isd = Part(block, DL::Pso::Isd::offset);
    EXPECT_EQ(1u, DL::Load<DL::Isd::NumPrefetchAttr>(isd));
    EXPECT_EQ(1u, DL::Load<DL::Isd::BypassEnable>(isd));
    // The texture names the source's memory and size.
    const uint8_t* texture = block + CFRAME_FS_TEXTURES_BYTE;
    EXPECT_EQ(0u, DL::Load<DL::Tsharp::NullTexture>(texture));
    EXPECT_EQ(31u, DL::Load<DL::Tsharp::Width>(texture));
    EXPECT_EQ(15u, DL::Load<DL::Tsharp::Height>(texture));
    EXPECT_NE(0u, DL::Load<DL::Tsharp::SurfaceAddress>(texture));
    EXPECT_EQ(nullptr, state.sources[0]) << "the load went with this frame";
    // The next pass loads nothing.
    memset(fbd, 0, sizeof(fbd));
    ASSERT_EQ(0, cframe_setup_frame_shaders(manager, fbd, rtds, CFRAME_PASS_TARGETS, 0, &description, 0, nullptr));
    EXPECT_EQ(0u, cframe_desc_get(fbd, Kmd::FBD_PRE_FRAME));
}

TEST_F(FrameShaderPass, ASourceElsewhereWritesEveryTileAndFreshChecksumsPreloadOnce)
{
    const cframe_target_description description = Description(0, 0, 1, kIdRgba8);
    cframe_layer_pass_state& state = cframe_layer_passes_get_raw(&manager->layer_passes, 0)->state;
    cframe_frame_shader_capture(&state, 0, Instance(kIdRgba8, 64, 64), 0);
    ASSERT_EQ(0, cframe_setup_frame_shaders(manager, fbd, rtds, CFRAME_PASS_TARGETS, 0, &description, 0, nullptr));
    EXPECT_EQ(1u, cframe_desc_get(fbd, Kmd::FBD_PRE_FRAME));
    EXPECT_EQ(0u, cframe_desc_get(fbd, Kmd::FBD_PRE_FRAME_TEXCOORD_MODE)) << "a source of another size";
    EXPECT_EQ(1u, cframe_desc_get(rtds, Kmd::RTD_COLOR_CLEAN_TILE_WRITE_ENABLE));
    // In place again, but some target starts fresh checksums.
    memset(fbd, 0, sizeof(fbd));
    cframe_frame_shader_capture(&state, 0, description.slots[0].instance, 0);
    ASSERT_EQ(0, cframe_setup_frame_shaders(manager, fbd, rtds, CFRAME_PASS_TARGETS, 0, &description, 1, nullptr));
    EXPECT_EQ(1u, cframe_desc_get(fbd, Kmd::FBD_PRE_FRAME));
    EXPECT_EQ(1u, cframe_desc_get(rtds, Kmd::RTD_COLOR_CLEAN_TILE_WRITE_ENABLE));
}

TEST_F(FrameShaderPass, AStoredDepthWithoutASourceWritesEveryDepthTile)
{
    cframe_target_description description = Description(0, 0, 1, kIdRgba8);
    description.slots[CFRAME_SLOT_DEPTH].format = Format(kIdRgba8);
    description.slots[CFRAME_SLOT_DEPTH].instance = Instance(kIdRgba8, 32, 16);
    description.slots[CFRAME_SLOT_DEPTH].store_mask = 1ull << 40;
    description.ds_buffers = 1;
    manager->attachments.dirty_mask |= 1ull << 40;
    cframe_layer_pass_state& state = cframe_layer_passes_get_raw(&manager->layer_passes, 0)->state;
    cframe_frame_shader_capture(&state, 0, description.slots[0].instance, 0);
    ASSERT_EQ(0, cframe_setup_frame_shaders(manager, fbd, rtds, CFRAME_PASS_TARGETS, 0, &description, 0, nullptr));
    EXPECT_EQ(1u, cframe_desc_get(fbd, Kmd::FBD_DEPTH_CLEAN_TILE_WRITE_ENABLE));
    EXPECT_EQ(0u, cframe_desc_get(rtds, Kmd::RTD_COLOR_CLEAN_TILE_WRITE_ENABLE)) << "colour is in place";
    EXPECT_EQ(2u, cframe_desc_get(fbd, Kmd::FBD_PRE_FRAME));
}

// A depth load into a target whose depth and stencil share the tile (the
// frame manager's target mode 3) writes the stencil it carries too; any
// other mode leaves the stencil output off.
TEST_F(FrameShaderPass, ADepthLoadWritesTheStencilOnlyInTheSharedTargetMode)
{
    cframe_target_description description = Description(0, 0, 0, kIdRgba8);
    description.slots[CFRAME_SLOT_DEPTH].format = Format(kIdRgba8);
    description.slots[CFRAME_SLOT_DEPTH].instance = Instance(kIdRgba8, 32, 16);
    description.slots[CFRAME_SLOT_DEPTH].store_mask = 1ull << 40;
    manager->attachments.dirty_mask |= 1ull << 40;
    cframe_layer_pass_state& state = cframe_layer_passes_get_raw(&manager->layer_passes, 0)->state;
    const struct {
        uint32_t target_mode;
        uint32_t stencil;
    } cases[] = {{0, 0}, {2, 0}, {3, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target_mode);
        manager->attachments.target_mode = c.target_mode;
        memset(fbd, 0, sizeof(fbd));
        cframe_frame_shader_capture(&state, CFRAME_SLOT_DEPTH, description.slots[CFRAME_SLOT_DEPTH].instance, 0);
        ASSERT_EQ(0, cframe_setup_frame_shaders(manager, fbd, rtds, CFRAME_PASS_TARGETS, 0, &description, 0,
                                                nullptr));
        uint8_t* pair = Follow(cframe_desc_get(fbd, Kmd::FBD_FRAME_SHADER_DCD_PTR));
        uint8_t* dsd = Part(Follow(DL::Load<DL::Dcd::PsoPtr>(pair)), DL::Pso::Dsd::offset);
        EXPECT_EQ(1u, DL::Load<DL::Dsd::ODepthEnable>(dsd));
        EXPECT_EQ(c.stencil, DL::Load<DL::Dsd::OStencilEnable>(dsd));
    }
    manager->attachments.target_mode = 0;
}

// A built pass keeps its render area widened to whole write-back blocks of
// a compressed colour target 0 (16 x 8 for four-byte pixels); without the
// compression the blocks are single pixels and the area stays as it is,
// and an area that does not span the frame is not fitted at all.  A load
// from sources of another size that leaves a stored target empty then
// draws over the widened area, so that the blocks it rewrites hold what
// the frame had.
TEST_F(FrameShaderPass, APassKeepsItsAreaWidenedToCompressionBlocksAndItsLoadCoversThem)
{
    cframe_builtin_draw_ops_register(&cstate_builtin_draw_ops);
    cframe_layer_pass_state& state = cframe_layer_passes_get_raw(&manager->layer_passes, 0)->state;
    manager->attachments.bound_mask = 0xF;
    const struct {
        const char* what;
        bool compressed;
        uint32_t area[4];
        uint8_t fitted;
        uint32_t region[4];
    } cases[] = {
        {"compressed", true, {0, 0, 29, 13}, 1, {0, 0, 31, 15}},
        {"plain", false, {0, 0, 29, 13}, 1, {0, 0, 29, 13}},
        {"compressed, not from the left edge", true, {2, 0, 29, 13}, 0, {2, 0, 29, 13}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        cframe_target_description description = Description(0, 0, 1, kIdRgba8);
        description.width = 30;
        description.height = 14;
        description.width_minus_one = 29;
        description.height_minus_one = 13;
        memcpy(description.area, c.area, sizeof(c.area));
        if (c.compressed) {
            description.slots[0].format |= COBJ_FORMAT_VRLC_BIT;
        }
        uint8_t* emitted = nullptr;
        ASSERT_EQ(0, cframe_build_pass(manager, 0, CFRAME_PASS_FULL, &description, nullptr, &emitted));
        EXPECT_EQ(c.fitted, state.clear_region_set);
        EXPECT_EQ(0, memcmp(c.region, state.clear_region, sizeof(c.region)));
    }
    // Colour 1 loads from a source of another size in place, colour 0 is
    // stored and not loaded: its texture entry is empty.
    cframe_target_description description = Description(0, 0, 2, kIdRgba8);
    description.width = 30;
    description.height = 14;
    state.clear_region_set = 1;
    const uint32_t region[4] = {0, 0, 47, 23};
    memcpy(state.clear_region, region, sizeof(region));
    cframe_frame_shader_capture(&state, 1, description.slots[1].instance, 0);
    ASSERT_EQ(0, cframe_setup_frame_shaders(manager, fbd, rtds, CFRAME_PASS_TARGETS, 0, &description, 0, nullptr));
    uint8_t* pair = Follow(cframe_desc_get(fbd, Kmd::FBD_FRAME_SHADER_DCD_PTR));
    const uint8_t* dyd = Follow(DL::Load<DL::Dcd::PsoPtr>(pair)) + CFRAME_FS_DYD_BYTE;
    EXPECT_EQ(48, DL::Load<DL::Vpd::MaxX>(dyd));
    EXPECT_EQ(24, DL::Load<DL::Vpd::MaxY>(dyd));
    EXPECT_EQ(47u, DL::Load<DL::Vpd::ScissorMaxX>(dyd));
    EXPECT_EQ(23u, DL::Load<DL::Vpd::ScissorMaxY>(dyd));
    state.clear_region_set = 0;
    cframe_frame_shader_capture(&state, 1, description.slots[1].instance, 0);
    ASSERT_EQ(0, cframe_setup_frame_shaders(manager, fbd, rtds, CFRAME_PASS_TARGETS, 0, &description, 0, nullptr));
    pair = Follow(cframe_desc_get(fbd, Kmd::FBD_FRAME_SHADER_DCD_PTR));
    dyd = Follow(DL::Load<DL::Dcd::PsoPtr>(pair)) + CFRAME_FS_DYD_BYTE;
    EXPECT_EQ(30, DL::Load<DL::Vpd::MaxX>(dyd));
    EXPECT_EQ(14, DL::Load<DL::Vpd::MaxY>(dyd));
}

// A copy between attachments loads colour 0 from the copy's source slot,
// leaves out a depth source that the pass does not write back, and gives
// the pass its own sources back for the frames that follow.
TEST_F(FrameShaderPass, ACopyLoadsColourZeroFromItsSourceSlotAndPutsTheSourcesBack)
{
    cframe_target_description description = Description(0, 0, 2, kIdRgba8);
    description.slots[CFRAME_SLOT_DEPTH].format = Format(kIdRgba8);
    description.slots[CFRAME_SLOT_DEPTH].instance = Instance(kIdRgba8, 32, 16);
    description.slots[CFRAME_SLOT_DEPTH].store_mask = 1ull << 40;  // not made dirty: not written back
    description.ds_buffers = 1;
    description.copy_source = 1;
    description.copy_slot = 1;
    cframe_layer_pass_state& state = cframe_layer_passes_get_raw(&manager->layer_passes, 0)->state;
    cobj_surface_instance* own = description.slots[0].instance;
    cobj_surface_instance* copied = Instance(kIdRgba8, 64, 32);
    cobj_surface_instance* depth = description.slots[CFRAME_SLOT_DEPTH].instance;
    cframe_frame_shader_capture(&state, 0, own, 0);
    cframe_frame_shader_capture(&state, 1, copied, 0);
    cframe_frame_shader_capture(&state, CFRAME_SLOT_DEPTH, depth, 0);
    auto first_load = [&](uint32_t* entries, uint32_t* width, uint32_t* height) {
        uint8_t* pair = Follow(cframe_desc_get(fbd, Kmd::FBD_FRAME_SHADER_DCD_PTR));
        uint8_t* block = Follow(DL::Load<DL::Dcd::PsoPtr>(pair));
        *entries = DL::Load<DL::Isd::NumPrefetchAttr>(Part(block, DL::Pso::Isd::offset));
        *width = DL::Load<DL::Tsharp::Width>(block + CFRAME_FS_TEXTURES_BYTE);
        *height = DL::Load<DL::Tsharp::Height>(block + CFRAME_FS_TEXTURES_BYTE);
    };
    ASSERT_EQ(0, cframe_setup_frame_shaders(manager, fbd, rtds, CFRAME_PASS_TARGETS, 0, &description, 0, nullptr));
    uint32_t entries = 0, width = 0, height = 0;
    first_load(&entries, &width, &height);
    EXPECT_EQ(1u, entries) << "colour 0 alone";
    EXPECT_EQ(63u, width) << "colour 0 reads the copy's source";
    EXPECT_EQ(31u, height);
    EXPECT_EQ(0u, cframe_desc_get(fbd, Kmd::FBD_PRE_FRAME_TEXCOORD_MODE)) << "a source of another size";
    EXPECT_EQ(1u, cframe_desc_get(fbd, Kmd::FBD_PRE_FRAME)) << "not in place";
    EXPECT_EQ(own, state.sources[0]);
    EXPECT_EQ(copied, state.sources[1]);
    EXPECT_EQ(depth, state.sources[CFRAME_SLOT_DEPTH]);
    // The same sources without the copy: both colours and depth load.
    description.copy_source = 0;
    memset(fbd, 0, sizeof(fbd));
    ASSERT_EQ(0, cframe_setup_frame_shaders(manager, fbd, rtds, CFRAME_PASS_TARGETS, 0, &description, 0, nullptr));
    first_load(&entries, &width, &height);
    EXPECT_EQ(3u, entries);
    EXPECT_EQ(31u, width);
    EXPECT_EQ(nullptr, state.sources[0]) << "the load went with this frame";
}

// A four-sample frame that keeps every sample of its colour cannot load it
// through the pixel fetch: the built-in copy program reads the captured
// multisampled source sample by sample.  The same with a depth source: the
// program writes depth too and reads it through its first texture.
TEST_F(FrameShaderPass, AFrameKeepingEverySampleIsPreloadedByTheCopyProgram)
{
    for (const bool with_depth : {false, true}) {
        SCOPED_TRACE(with_depth ? "colour and depth" : "colour");
        memset(fbd, 0, sizeof(fbd));
        cframe_target_description description = Description(2, 3, 1, kIdRgba8);
        cframe_layer_pass_state& state = cframe_layer_passes_get_raw(&manager->layer_passes, 0)->state;
        state.storage_mode = 3;
        state.sample_layout = 2;
        cobj_surface_instance* colour = Instance(kIdRgba8, 32, 16);
        cframe_frame_shader_capture(&state, 0, colour, 0);
        cobj_surface_instance* depth = nullptr;
        if (with_depth) {
            description.slots[CFRAME_SLOT_DEPTH].format = Format(kIdRgba8);
            description.slots[CFRAME_SLOT_DEPTH].instance = Instance(kIdRgba8, 32, 16);
            description.slots[CFRAME_SLOT_DEPTH].store_mask = 1ull << 40;
            manager->attachments.dirty_mask |= 1ull << 40;
            depth = Instance(kIdRgba8, 32, 16);
            cframe_frame_shader_capture(&state, CFRAME_SLOT_DEPTH, depth, 0);
        }
        ASSERT_EQ(0, cframe_setup_frame_shaders(manager, fbd, rtds, CFRAME_PASS_TARGETS, 0, &description, 0,
                                                nullptr));
        EXPECT_EQ(1u, cframe_desc_get(fbd, Kmd::FBD_PRE_FRAME)) << "the sources lie elsewhere";
        EXPECT_EQ(0u, cframe_desc_get(fbd, Kmd::FBD_POST_FRAME));
        EXPECT_EQ(0u, cframe_desc_get(fbd, Kmd::FBD_PRE_FRAME_TEXCOORD_MODE)) << "a multisampled frame";
        uint8_t* pair = Follow(cframe_desc_get(fbd, Kmd::FBD_FRAME_SHADER_DCD_PTR));
        uint8_t* block = Follow(DL::Load<DL::Dcd::PsoPtr>(pair));
        EXPECT_EQ(DL::Load<DL::Dcd::PsoPtr>(pair) + CFRAME_FS_DYD_BYTE, DL::Load<DL::Dcd::DydPtr>(pair));
        EXPECT_EQ(DL::Load<DL::Dcd::PsoPtr>(pair) + CFRAME_FS_TSD_BYTE, DL::Load<DL::Dcd::TsdPtr>(pair));
        uint8_t* isd = Part(block, DL::Pso::Isd::offset);
        uint8_t* fsd = Part(block, DL::Pso::Fsd::offset);
        uint8_t* dsd = Part(block, DL::Pso::Dsd::offset);
        uint8_t* rsd = Part(block, DL::Pso::Rsd::offset);
        // The program's interpolated coordinate, at each sample.
        EXPECT_EQ(0u, DL::Load<DL::Isd::NumPrefetchAttr>(isd));
        EXPECT_EQ(2u, DL::Load<DL::Isd::NumNormalAttr>(isd));
        EXPECT_EQ(0u, DL::Load<DL::Isd::BypassEnable>(isd));
        EXPECT_EQ(0u, DL::Load<DL::Isd::PointCoordInPeb>(isd));
        EXPECT_EQ(0u, DL::Load<DL::Isd::NumPebComp>(isd));
        EXPECT_EQ(2u, DL::Load<DL::Isd::MsaaMode>(isd));
        EXPECT_EQ(1u, DL::Load<DL::Isd::SampleShading>(isd));
        const uint8_t* nad = isd + DL::Isd::NadArray::offset / 8;
        EXPECT_EQ(128u, nad[0]);
        EXPECT_EQ(0x80u, nad[1] & 0x80u);
        EXPECT_EQ(131u, nad[4]);
        EXPECT_EQ(0x80u, nad[5] & 0x80u);
        EXPECT_EQ(1u, DL::Load<DL::Fsd::FrameShader>(fsd));
        EXPECT_EQ(1u, DL::Load<DL::Fsd::SampleShading>(fsd));
        EXPECT_EQ(1u, DL::Load<DL::Fsd::LodHelpPixelMode>(fsd));
        const uint32_t output = with_depth ? 6u : 4u;
        EXPECT_EQ(output, DL::Load<DL::Fsd::OutputSize>(fsd));
        EXPECT_EQ(output, DL::Load<DL::Dsd::FsOutputSize>(dsd));
        EXPECT_EQ(with_depth ? 3u : 2u, DL::Load<DL::Dsd::DepthDataSource>(dsd));
        EXPECT_EQ(with_depth ? 1u : 0u, DL::Load<DL::Dsd::ODepthEnable>(dsd));
        EXPECT_EQ(1u, DL::Load<DL::Dsd::NormalAttrEnable>(dsd));
        EXPECT_EQ(1u, DL::Load<DL::Dsd::FrameShaderEnable>(dsd));
        EXPECT_EQ(1u, DL::Load<DL::Dsd::SampleShading>(dsd));
        EXPECT_EQ(0u, DL::Load<DL::Dsd::LzEndPipe>(dsd));
        EXPECT_EQ(2u, DL::Load<DL::Rsd::MsaaMode>(rsd));
        EXPECT_EQ(0u, DL::Load<DL::Rsd::NumPebComp>(rsd));
        EXPECT_EQ(0xFu, DL::Load<DL::Bsd::ColorWriteMask>(Part(block, DL::Pso::BsdArray::offset)));
        EXPECT_EQ(0xEAA26E26u, DL::Load<DL::Dyd::SampleLocation>(block + CFRAME_FS_DYD_BYTE));
        // One texture per sampler of the program, depth first, each over
        // its multisampled source.
        const uint32_t n = with_depth ? 2u : 1u;
        uint32_t table = 0;
        memcpy(&table, block + CFRAME_FS_TABLE_TEXTURES_BYTE, sizeof(table));
        EXPECT_EQ(n - 1u, table >> 28);
        const uint8_t* colour_texture = block + CFRAME_FS_TEXTURES_BYTE + CFRAME_FS_TEXTURE_BYTES * (n - 1u);
        EXPECT_EQ(Address(colour), DL::Load<DL::Tsharp::SurfaceAddress>(colour_texture));
        if (with_depth) {
            EXPECT_EQ(Address(depth), DL::Load<DL::Tsharp::SurfaceAddress>(block + CFRAME_FS_TEXTURES_BYTE));
        }
        EXPECT_EQ(nullptr, state.sources[0]) << "the load went with this frame";
    }
}

// The copy program's constant block is copied into the frame once for
// each version of its values and named by the block's constant record;
// the thread storage its executable asks for is the render list's shared
// storage, named by the block's Tsd.
TEST_F(FrameShaderPass, TheCopyProgramsConstantsAndThreadStorageAreNamedByItsBlock)
{
    cframe_layer_pass_state& state = cframe_layer_passes_get_raw(&manager->layer_passes, 0)->state;
    cframe_target_description description = Description(2, 3, 1, kIdRgba8);
    const cobj_format formats[CFRAME_PASS_TARGETS] = {Format(kIdRgba8)};
    cpom_program_instance* instance = cframe_builtin_get_copy(&manager->builtin_cache, formats, 2, 3, 1, 0, 0, 0);
    ASSERT_NE(nullptr, instance);
    cpom_stage_variant* variant = instance->program->executables[5]->set.entries[0].variant;
    ASSERT_NE(nullptr, variant);
    cpom_uniform_storage* storage = instance->stages[5]->storage;
    ASSERT_NE(nullptr, storage);
    // The copy texts have no uniforms of their own to store: the test gives
    // the stage a block of 40 bytes of values.
    uint8_t values[40];
    for (uint32_t i = 0; i < sizeof(values); ++i) {
        values[i] = static_cast<uint8_t>(0xA0 + i);
    }
    // The cached program is handed back as it was, whatever the test finds.
    struct Restore {
        cpom_uniform_storage* storage;
        cpom_stage_variant* variant;
        uint8_t* memory;
        uint32_t size;
        uint32_t tls;
        ~Restore()
        {
            storage->memory = memory;
            storage->total_size = size;
            variant->tls_size = tls;
        }
    } restore{storage, variant, storage->memory, storage->total_size, variant->tls_size};
    variant->tls_size = 40000;  // more than the smallest storage of 32 KiB
    storage->memory = values;
    storage->total_size = sizeof(values);
    struct Named {
        uint64_t constants;
        uint32_t units;
        uint64_t tls;
        uint32_t code;
    };
    auto build = [&]() {
        state.storage_mode = 3;
        state.sample_layout = 2;
        cframe_frame_shader_capture(&state, 0, Instance(kIdRgba8, 32, 16), 0);
        memset(fbd, 0, sizeof(fbd));
        EXPECT_EQ(0, cframe_setup_frame_shaders(manager, fbd, rtds, CFRAME_PASS_TARGETS, 0, &description, 0,
                                                nullptr));
        uint8_t* pair = Follow(cframe_desc_get(fbd, Kmd::FBD_FRAME_SHADER_DCD_PTR));
        uint8_t* block = Follow(DL::Load<DL::Dcd::PsoPtr>(pair));
        const uint8_t* record = block + CFRAME_FS_CONSTANTS_BYTE;
        uint32_t address = 0;
        memcpy(&address, record + 28, sizeof(address));
        const uint8_t* tsd = block + CFRAME_FS_TSD_BYTE;
        return Named{address & 0xFFFFFFFu, (record[5] & 0x7Fu) + 1u, DL::Load<DL::Tsd::TlsBasePtr>(tsd),
                     static_cast<uint32_t>(tsd[0])};
    };
    const Named first = build();
    EXPECT_EQ(2u, first.units) << "40 bytes take two 32-byte units";
    ASSERT_NE(0u, first.constants);
    const uint8_t* copied = Follow(first.constants << 4);
    EXPECT_EQ(0, memcmp(values, copied, sizeof(values)));
    EXPECT_EQ(0u, reinterpret_cast<uint64_t>(copied) % 256u);
    const cframe_thread_storage& shared = manager->list_records.thread_storage;
    EXPECT_EQ(shared.address, first.tls);
    EXPECT_EQ(65536u, shared.bytes) << "grown to hold the executable's storage";
    EXPECT_EQ(0x80u | shared.code, first.code);
    const Named again = build();
    EXPECT_EQ(first.constants, again.constants) << "unchanged values are not copied again";
    values[0] = 0x11;
    ++storage->change_counter;
    const Named changed = build();
    EXPECT_NE(first.constants, changed.constants);
    EXPECT_EQ(0x11u, Follow(changed.constants << 4)[0]);
    EXPECT_EQ(0xA0u, copied[0]) << "the earlier copy stays as the earlier pass read it";
}

// A frame drawn at an offset from the contents it keeps loads them through
// the offset copy: a program that reads its one texture at fragment
// coordinate plus the frame offset, by unnormalised coordinates, even
// from a source in place on a single-sampled frame.  With depth to load
// as well the offset is left out and the depth and colour copy loads both.
TEST_F(FrameShaderPass, AFrameAtAnOffsetLoadsItsColourThroughTheOffsetCopy)
{
    cframe_layer_pass_state& state = cframe_layer_passes_get_raw(&manager->layer_passes, 0)->state;
    cframe_manager_set_frame_offset(manager, 1, 3, 5);
    const cobj_format formats[CFRAME_PASS_TARGETS] = {Format(kIdRgba8)};
    for (const bool with_depth : {true, false}) {
        SCOPED_TRACE(with_depth ? "colour and depth" : "colour");
        memset(fbd, 0, sizeof(fbd));
        manager->attachments.dirty_mask = 0xFFFFFFFFull;
        cframe_target_description description = Description(0, 0, 1, kIdRgba8);
        cframe_frame_shader_capture(&state, 0, description.slots[0].instance, 0);
        if (with_depth) {
            description.slots[CFRAME_SLOT_DEPTH].format = Format(kIdRgba8);
            description.slots[CFRAME_SLOT_DEPTH].instance = Instance(kIdRgba8, 32, 16);
            description.slots[CFRAME_SLOT_DEPTH].store_mask = 1ull << 40;
            manager->attachments.dirty_mask |= 1ull << 40;
            cframe_frame_shader_capture(&state, CFRAME_SLOT_DEPTH, description.slots[CFRAME_SLOT_DEPTH].instance,
                                        0);
        }
        ASSERT_EQ(0, cframe_setup_frame_shaders(manager, fbd, rtds, CFRAME_PASS_TARGETS, 0, &description, 0,
                                                nullptr));
        EXPECT_NE(0u, cframe_desc_get(fbd, Kmd::FBD_PRE_FRAME));
        EXPECT_EQ(0u, cframe_desc_get(fbd, Kmd::FBD_PRE_FRAME_TEXCOORD_MODE)) << "read elsewhere than in place";
        uint8_t* pair = Follow(cframe_desc_get(fbd, Kmd::FBD_FRAME_SHADER_DCD_PTR));
        uint8_t* block = Follow(DL::Load<DL::Dcd::PsoPtr>(pair));
        EXPECT_EQ(0u, DL::Load<DL::Isd::BypassEnable>(Part(block, DL::Pso::Isd::offset))) << "a program loads";
        const uint32_t n = with_depth ? 2u : 1u;
        uint32_t table = 0;
        memcpy(&table, block + CFRAME_FS_TABLE_TEXTURES_BYTE, sizeof(table));
        EXPECT_EQ(n - 1u, table >> 28);
        const uint8_t* sampler = block + CFRAME_FS_TEXTURES_BYTE + CFRAME_FS_TEXTURE_BYTES * n;
        EXPECT_EQ(with_depth ? 0u : 0x10u, sampler[2] & 0x10u);
        // The program the pass asked for, by its key.
        cframe_builtin_key key{};
        key.targets[0].enabled = 1;
        char offset_key[CFRAME_BUILTIN_KEY_TEXT_BYTES] = {};
        char depth_colour_key[CFRAME_BUILTIN_KEY_TEXT_BYTES] = {};
        ASSERT_EQ(0, cframe_builtin_key_text(CFRAME_BUILTIN_COPY_OFFSET, &key, 0, 0, offset_key));
        ASSERT_EQ(0, cframe_builtin_key_text(CFRAME_BUILTIN_COPY_DEPTH_COLOR, &key, 0, 0, depth_colour_key));
        EXPECT_EQ(with_depth ? 0 : 1, cutils_strdict_contains(&manager->builtin_cache.programs, offset_key));
        if (with_depth) {
            EXPECT_EQ(1, cutils_strdict_contains(&manager->builtin_cache.programs, depth_colour_key));
            continue;
        }
        cpom_program_instance* offset_copy =
            cframe_builtin_get_copy(&manager->builtin_cache, formats, 0, 0, 1, 0, 0, 1);
        ASSERT_NE(nullptr, offset_copy);
        // The offset as two floats, in the program and in the frame's copy
        // of its constants that the block names.
        const cpom_uniform* uniform = cframe_builtin_active_uniform(offset_copy->program, "coord_offset");
        ASSERT_NE(nullptr, uniform);
        cpom_storage_view view{};
        ASSERT_EQ(1, cpom_uniform_get_storage_view(offset_copy, uniform, &view));
        const float expected[2] = {3.0f, 5.0f};
        ASSERT_NE(nullptr, view.address);
        EXPECT_EQ(0, memcmp(expected, view.address, sizeof(expected)));
        const cpom_uniform_storage* storage = offset_copy->stages[CPOM_STAGE_FRAGMENT]->storage;
        uint32_t constants = 0;
        memcpy(&constants, block + CFRAME_FS_CONSTANTS_BYTE + 28, sizeof(constants));
        ASSERT_NE(0u, constants & 0xFFFFFFFu);
        const uint8_t* copied = Follow(static_cast<uint64_t>(constants & 0xFFFFFFFu) << 4);
        EXPECT_EQ(0, memcmp(expected, copied + (view.address - storage->memory), sizeof(expected)));
    }
    cframe_manager_set_frame_offset(manager, 0, 0, 0);
}

// While the frame manager asks for a partial load, the pass loads only its
// rectangle (right and bottom exclusive), by the pixel; once the request
// ends the load covers the frame again.
TEST_F(FrameShaderPass, APartialLoadRequestScissorsThePreloadToTheManagersRectangle)
{
    const cframe_target_description description = Description(0, 0, 1, kIdRgba8);
    cframe_layer_pass_state& state = cframe_layer_passes_get_raw(&manager->layer_passes, 0)->state;
    auto load = [&](uint32_t scissor[4]) {
        memset(fbd, 0, sizeof(fbd));
        cframe_frame_shader_capture(&state, 0, description.slots[0].instance, 0);
        EXPECT_EQ(0, cframe_setup_frame_shaders(manager, fbd, rtds, CFRAME_PASS_TARGETS, 0, &description, 0,
                                                nullptr));
        uint8_t* pair = Follow(cframe_desc_get(fbd, Kmd::FBD_FRAME_SHADER_DCD_PTR));
        uint8_t* block = Follow(DL::Load<DL::Dcd::PsoPtr>(pair));
        const uint8_t* dyd = block + CFRAME_FS_DYD_BYTE;
        scissor[0] = DL::Load<DL::Vpd::ScissorMinX>(dyd);
        scissor[1] = DL::Load<DL::Vpd::ScissorMinY>(dyd);
        scissor[2] = DL::Load<DL::Vpd::ScissorMaxX>(dyd);
        scissor[3] = DL::Load<DL::Vpd::ScissorMaxY>(dyd);
        return DL::Load<DL::Pfd::SampleOp>(Part(block, DL::Pso::Isd::offset) + DL::Isd::PfdArray::offset / 8);
    };
    const cframe_rect rect = {4, 2, 20, 10};
    cframe_manager_request_partial_preload(manager, &rect);
    uint32_t scissor[4] = {};
    EXPECT_EQ(3u, load(scissor)) << "loaded at the pixel";
    EXPECT_EQ(0u, cframe_desc_get(fbd, Kmd::FBD_PRE_FRAME_TEXCOORD_MODE));
    const uint32_t partial[4] = {4, 2, 19, 9};
    EXPECT_EQ(0, memcmp(partial, scissor, sizeof(partial)));
    cframe_manager_request_partial_preload(manager, nullptr);
    load(scissor);
    EXPECT_EQ(1u, cframe_desc_get(fbd, Kmd::FBD_PRE_FRAME_TEXCOORD_MODE));
    const uint32_t whole[4] = {0, 0, 31, 15};
    EXPECT_EQ(0, memcmp(whole, scissor, sizeof(whole)));
}

// The render list's own references of what the frame keeps until the GPU
// has run it.
bool KeptByTheFrame(cframe_frame* frame, const void* object)
{
    if (frame == nullptr || frame->current == nullptr) {
        return false;
    }
    for (const cframe_resource_block* block = frame->current->resources[CFRAME_SLOT_KEEP].first; block != nullptr;
         block = block->next) {
        for (uint32_t i = 0; i < block->count; ++i) {
            if (block->entries[i] == object) {
                return true;
            }
        }
    }
    return false;
}

// What a build makes for its frame (the texture over a source, the
// pipeline of the copy program) is held by the pass until it is flushed to
// the frame, which then keeps it until the GPU has run it; a pass ended
// before a flush lets go of it.
TEST_F(FrameShaderPass, TheTexturesAndPipelineOfABuildAreHeldUntilFlushedToTheFrame)
{
    cframe_layer_pass_state& state = cframe_layer_passes_get_raw(&manager->layer_passes, 0)->state;
    const cframe_target_description description = Description(2, 3, 1, kIdRgba8);
    state.storage_mode = 3;
    state.sample_layout = 2;
    cframe_frame_shader_capture(&state, 0, Instance(kIdRgba8, 32, 16), 0);
    ASSERT_EQ(0, cframe_setup_frame_shaders(manager, fbd, rtds, CFRAME_PASS_TARGETS, 0, &description, 0, nullptr));
    cobj_surface_instance* texture = state.textures[0];
    cpom_pipeline* pipeline = state.retained[0];
    ASSERT_NE(nullptr, texture);
    ASSERT_NE(nullptr, pipeline);
    EXPECT_FALSE(KeptByTheFrame(manager->frame, texture));
    ASSERT_EQ(0, cframe_frame_shader_flush(&state, manager));
    EXPECT_TRUE(KeptByTheFrame(manager->frame, texture));
    EXPECT_TRUE(KeptByTheFrame(manager->frame, &pipeline->header));
    EXPECT_EQ(nullptr, state.textures[0]);
    EXPECT_EQ(nullptr, state.retained[0]);
    // A second build, never flushed: the pass's end drops what it holds
    // (the leak check sees the rest).
    cframe_frame_shader_capture(&state, 0, Instance(kIdRgba8, 32, 16), 0);
    ASSERT_EQ(0, cframe_setup_frame_shaders(manager, fbd, rtds, CFRAME_PASS_TARGETS, 0, &description, 0, nullptr));
    EXPECT_NE(nullptr, state.textures[0]);
    cframe_pass_viewport* viewport = state.viewport;
    void* cache = state.cache;
    cframe_frame_shader_term(&state);
    EXPECT_EQ(nullptr, state.textures[0]);
    EXPECT_EQ(nullptr, state.retained[0]);
    cframe_frame_shader_init(&state, 0, cache);
    state.viewport = viewport;
}

// Pass building asks the registered draws for the frame shaders of the
// pass it emits.
TEST_F(FrameShaderPass, ABuiltPassNamesThePreloadOfItsLayer)
{
    cframe_builtin_draw_ops_register(&cstate_builtin_draw_ops);
    const cframe_target_description description = Description(0, 0, 1, kIdRgba8);
    cframe_layer_pass_state& state = cframe_layer_passes_get_raw(&manager->layer_passes, 0)->state;
    cframe_frame_shader_capture(&state, 0, Instance(kIdRgba8, 32, 16), 0);
    uint8_t* emitted = nullptr;
    ASSERT_EQ(0, cframe_build_pass(manager, 0, CFRAME_PASS_FULL, &description, nullptr, &emitted));
    ASSERT_NE(nullptr, emitted);
    EXPECT_EQ(1u, cframe_desc_get(emitted, Kmd::FBD_PRE_FRAME)) << "a source elsewhere: every tile is written";
    EXPECT_NE(0u, cframe_desc_get(emitted, Kmd::FBD_FRAME_SHADER_DCD_PTR));
    EXPECT_EQ(nullptr, state.sources[0]);
    EXPECT_EQ(nullptr, state.textures[0]) << "the texture went with the frame";
    // The pass keeps no frame shader for the next frame.
    ASSERT_EQ(0, cframe_build_pass(manager, 0, CFRAME_PASS_FULL, &description, nullptr, &emitted));
    EXPECT_EQ(0u, cframe_desc_get(emitted, Kmd::FBD_PRE_FRAME));
    EXPECT_EQ(0u, cframe_desc_get(emitted, Kmd::FBD_FRAME_SHADER_DCD_PTR));
}

}  // namespace frame_shader_pass
