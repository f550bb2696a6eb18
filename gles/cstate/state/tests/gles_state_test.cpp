// The fixed-function state of a context: creation values of the packed
// words and blocks (exact bytes), every setter's effect on the enable
// word, the write masks and the counters (a change bumps, a repeat does
// not), argument errors, viewport and scissor into rotated surfaces,
// multisample coverage, line width rounding, pixel storage, the indexed
// buffer bindings and texel surfaces over buffer memory.
#include <GLES3/gl32.h>
#include <GLES2/gl2ext.h>
#include <GLES/gl.h>
#include <GLES/glext.h>
#include <string.h>

#include <array>
#include <cfenv>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <vector>

#include "gles/cobj/cobj_surface.h"
#include "gles/cstate/objects/gles_query.h"
#include "gles/cstate/state/gles_state.h"
#include "gles/cstate/tests/gles_state_fixture.h"

namespace {

using GlesFixedState = GlesStateTest;

// Copies the first N bytes of an object into an array that gtest can compare and print. N must not
// exceed the size of the object.
template <size_t N>
std::array<uint8_t, N> Bytes(const void* p)
{
    std::array<uint8_t, N> out;
    memcpy(out.data(), p, N);
    return out;
}

// Collects the four edges of the render area, left, top, right and bottom, for comparison in one
// step.
std::array<uint16_t, 4> Render(const gles_viewport_block& block)
{
    return {block.render[0], block.render[1], block.render[2], block.render[3]};
}

// The parts of the state that a setter may move, taken before and after a call. The depth and
// stencil word is compared between the first call and its repeat, not against the creation state.
struct Snapshot {
    uint32_t enable;
    uint64_t effective;
    uint64_t effect;
    uint64_t requested;
    std::array<uint32_t, GLES_STATE_COUNTERS> counters;
    uint32_t ds_word;
};

Snapshot Take(const gles_context* c)
{
    // The values are listed in the order of the Snapshot fields, so a field added or moved there
    // must be changed here too. The counters start at zero and are copied in below.
    Snapshot s{c->state.enable_bits, c->state.effective_write_mask, c->state.write_effect_mask,
               c->state.requested_write_mask, {}, c->state.depth_stencil_block.word};
    memcpy(s.counters.data(), c->state.counters, sizeof(c->state.counters));
    return s;
}

TEST_F(GlesFixedState, CreationValuesOfTheWordsAndBlocks)
{
    // The order of the two creations matters: the device byte below is shared, and the context
    // created last decides its value.
    gles_context* es2 = Create(2);
    ASSERT_NE(nullptr, es2);
    EXPECT_EQ(1, device->gl.vendor_capabilities[5]);
    gles_context* es1 = Create(1);
    ASSERT_NE(nullptr, es1);
    // Creating the ES 1 context switches the byte off again although the ES 2.0 context still
    // exists.
    EXPECT_EQ(0, device->gl.vendor_capabilities[5]);
    for (gles_context* c : {es2, es1}) {
        SCOPED_TRACE(c->api_version);
        const gles_state& s = c->state;
        // Depth function and both stencil functions 7, bit 31; the depth
        // test is off, so GL_LESS is kept aside.
        EXPECT_EQ((std::array<uint8_t, 8>{0x1C, 0x00, 0x07, 0xF0, 0x00, 0x10, 0x00, 0x00}),
                  Bytes<8>(&s.depth_stencil_block));
        EXPECT_EQ((std::array<uint8_t, 16>{0x30, 0x00, 0xFF, 0xFF, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}),
                  Bytes<16>(&s.raster_block));
        // The block is checked at byte offsets: the sample pattern at 48, the floats 0.0 and 1.0
        // at 56, and at 80 three bytes per face, which are the value mask, the write mask and the
        // reference.
        const uint8_t* bias = s.depth_bias_block.bytes;
        EXPECT_EQ((std::array<uint8_t, 4>{0x88, 0, 0, 0}), Bytes<4>(bias + 48));
        EXPECT_EQ((std::array<uint8_t, 8>{0, 0, 0, 0, 0, 0, 0x80, 0x3F}), Bytes<8>(bias + 56));
        EXPECT_EQ(5, bias[78]);
        EXPECT_EQ((std::array<uint8_t, 6>{0xFF, 0xFF, 0, 0xFF, 0xFF, 0}), Bytes<6>(bias + 80));
        // Depth and stencil tests are off at creation, so their writes are in neither of these two
        // masks, while the requested mask below has them.
        EXPECT_EQ(GLES_WRITE_MASK_COLOUR, s.write_effect_mask);
        EXPECT_EQ(GLES_WRITE_MASK_COLOUR, s.effective_write_mask);
        // The low 42 bits are set. The stencil bits are 32 to 39, which the stencil mask row of
        // the setter test shows.
        EXPECT_EQ(0x3FFFFFFFFFFull, s.requested_write_mask);
        EXPECT_EQ(&c->draw_state, s.raster_block.user);
        // Variant 0 is the one in use while the scissor test is off. The variant in use has its
        // user pointer set and the other one has null there.
        EXPECT_EQ(&s.viewport_variant[0], c->draw_state.viewport);
        EXPECT_EQ(nullptr, s.viewport_variant[1].user);
        EXPECT_EQ(1.0f, s.line_width_effective);
        // The width as 16.16 fixed point, where 0x10000 is 1.0.
        EXPECT_EQ(0x10000, s.line_width_fixed);
        EXPECT_EQ(4, s.pack.alignment);
        EXPECT_EQ(4, s.unpack.alignment);
    }
    // The enable bits that both APIs start with. ES 2.0 adds coherent advanced blending and ES 1
    // adds multisampling.
    const uint32_t common = GLES_BIT_DITHER | GLES_BIT_FB_DEPTH | GLES_BIT_FB_STENCIL | GLES_BIT_DEPTH_WRITE |
                            GLES_BIT_CULL_BACK;
    EXPECT_EQ(common | GLES_BIT_BLEND_ADVANCED_COHERENT, es2->state.enable_bits);
    EXPECT_EQ(common | GLES_BIT_MULTISAMPLE, es1->state.enable_bits);
    // The scissor variant has no real rectangle yet; its left edge starts at minus infinity, which
    // no integer rectangle converts to.
    EXPECT_EQ(-std::numeric_limits<float>::infinity(), es2->state.viewport_variant[1].rect[0]);
}

TEST_F(GlesFixedState, SamplePatternsByCount)
{
    const struct {
        uint32_t samples;
        std::array<uint8_t, 4> bytes;
    } cases[] = {{1, {0x88, 0, 0, 0}}, {2, {0xCC, 0x44, 0, 0}}, {4, {0x26, 0x6E, 0xA2, 0xEA}}, {8, {0x88, 0, 0, 0}}};
    // The block is deliberately kept from one case to the next: the last case, 8 samples, must
    // also clear the bytes that the 4-sample pattern left behind.
    gles_depth_bias_block block{};
    for (const auto& c : cases) {
        cstate_set_sample_count(&block, c.samples);
        EXPECT_EQ(c.bytes, Bytes<4>(block.bytes + 48)) << c.samples;
    }
}

// Each setter once (a change) and again (no change): the enable word and
// the write masks change by exactly the given bits and the counters in the
// set are bumped, then nothing moves.
// Every field of every block table, over a block of zeros and one of
// ones: a store changes exactly the field's bits, reads back and reports
// the change once.
template <typename B, size_t N>
void ExpectFieldsStoreOnlyTheirBits(const gles_block_field_row<B> (&rows)[N])
{
    // Taken from the block type, so the expected array has the size of the block whichever of the
    // three tables is passed in.
    constexpr uint32_t bytes = GLES_BLOCK_BYTES<B>;
    for (const gles_block_field_row<B>& row : rows) {
        const gles_block_field<B> f = row.field;
        // Alternating bits cut to the width of the field: a 3-bit field gets 2 and a 1-bit field
        // gets 0. Width 32 is handled apart because shifting a 32-bit value by 32 is undefined.
        const uint32_t value = 0x5A5A5A5Au & (f.width == 32 ? 0xFFFFFFFFu : (1u << f.width) - 1);
        // Over zeros a store that sets too many bits shows, and over ones a store that clears too
        // many.
        for (const uint8_t fill : {uint8_t{0x00}, uint8_t{0xFF}}) {
            SCOPED_TRACE(testing::Message() << row.name << ", fill " << int{fill});
            B block;
            memset(&block, fill, sizeof(block));
            std::array<uint8_t, bytes> expected;
            expected.fill(fill);
            for (uint32_t i = 0; i < f.width; ++i) {
                // The expected bytes are built bit by bit, without the shifts of the code under
                // test. A field that starts at bit 13 begins in byte 1 at bit 5.
                const uint32_t bit = f.first + i;
                const uint8_t mask = static_cast<uint8_t>(1u << (bit % 8));
                expected[bit / 8] = ((value >> i) & 1u) != 0 ? (expected[bit / 8] | mask) : (expected[bit / 8] & ~mask);
            }
            // A store may have nothing to change, as when the value 0 goes into a 1-bit field of a
            // zeroed block; then the first store has to report no change as well.
            const bool changes = expected != Bytes<bytes>(&block);
            EXPECT_EQ(changes, gles_block_store(block, f, value));
            // The second store of the same value must report no change, which is what lets setters
            // skip their counters on a repeated call.
            EXPECT_FALSE(gles_block_store(block, f, value));
            EXPECT_EQ(expected, Bytes<bytes>(&block));
            EXPECT_EQ(value, gles_block_load(block, f));
        }
    }
}

// A new field row in one of these three tables is covered without a change here.
TEST(GlesStateBlocks, EachFieldStoresOnlyItsOwnBits)
{
    ExpectFieldsStoreOnlyTheirBits(GLES_RASTER_FIELDS);
    ExpectFieldsStoreOnlyTheirBits(GLES_DS_FIELDS);
    ExpectFieldsStoreOnlyTheirBits(GLES_DB_FIELDS);
}

TEST(GlesStateBlocks, AValueWiderThanItsFieldIsCutAndCounted)
{
    // The count is kept across calls, so the test compares against the value it finds at the start
    // and not against 0.
    const uint32_t misfits = gles_block_misfit_count();
    gles_depth_stencil_block block{};
    gles_block_store(block, GLES_DS_FRONT_FUNC, 7);
    EXPECT_EQ(misfits, gles_block_misfit_count());
    // 9 does not fit into 3 bits and is stored as 9 & 7 = 1. The bit that was cut off must not
    // spill into the neighbouring field.
    gles_block_store(block, GLES_DS_FRONT_FUNC, 9);
    EXPECT_EQ(1u, gles_block_load(block, GLES_DS_FRONT_FUNC));
    EXPECT_EQ(0u, gles_block_load(block, GLES_DS_BACK_SFAIL)) << "the next field is untouched";
#ifndef NDEBUG
    // Misfits are counted in debug builds; with NDEBUG defined the store cuts the value in the
    // same way but the count stays where it was.
    EXPECT_EQ(misfits + 1, gles_block_misfit_count());
#else
    EXPECT_EQ(misfits, gles_block_misfit_count());
#endif
}

TEST_F(GlesFixedState, SettersBumpTheirCountersOnlyOnChange)
{
    constexpr uint64_t kStencil = GLES_WRITE_MASK_STENCIL;
    constexpr uint64_t kDepth = GLES_WRITE_MASK_DEPTH;
    // The xor fields hold the bits that must differ from the creation state, so 0 means untouched.
    // The counters are listed by index, and a counter that isn't listed must keep its value.
    struct Row {
        const char* what;
        std::function<void(gles_context*)> action;
        uint32_t enable_xor;
        uint64_t effective_xor;
        uint64_t effect_xor;
        uint64_t requested_xor;
        std::initializer_list<uint32_t> counters;
    };
    // Some rows show a change that has no effect yet. The depth function with the depth test off
    // and culling while no triangles are drawn bump no counter. Switching off the depth mask
    // clears the requested bit alone. The stencil mask 0x0F clears the upper four of eight
    // requested bits, hence 0xF0 shifted by 32.
    const Row rows[] = {
        {"enable depth test", [](gles_context* c) { gles2_enable(c, GL_DEPTH_TEST); }, GLES_BIT_DEPTH_TEST, kDepth,
         kDepth, 0, {0, 2, 3}},
        {"enable stencil test", [](gles_context* c) { gles2_enable(c, GL_STENCIL_TEST); }, GLES_BIT_STENCIL_TEST,
         kStencil, kStencil, 0, {0, 3}},
        {"disable dither", [](gles_context* c) { gles2_disable(c, GL_DITHER); }, GLES_BIT_DITHER, 0, 0,
         GLES_WRITE_MASK_DITHER, {1}},
        {"enable rasterizer discard", [](gles_context* c) { gles2_enable(c, GL_RASTERIZER_DISCARD); },
         GLES_BIT_RASTERIZER_DISCARD, 0, 0, 0, {9}},
        {"enable sample shading", [](gles_context* c) { gles2_enable(c, GL_SAMPLE_SHADING); },
         GLES_BIT_SAMPLE_SHADING, 0, 0, 0, {3}},
        {"enable alpha to coverage", [](gles_context* c) { gles2_enable(c, GL_SAMPLE_ALPHA_TO_COVERAGE); },
         GLES_BIT_SAMPLE_ALPHA_TO_COVERAGE, 0, 0, 0, {3}},
        {"enable cull face while drawing points", [](gles_context* c) { gles2_enable(c, GL_CULL_FACE); },
         GLES_BIT_CULL_FACE, 0, 0, 0, {}},
        {"enable vendor 0xF407", [](gles_context* c) { gles2_enable(c, 0xF407); }, 0, 0, 0, 0, {0, 3}},
        {"enable vendor 0xF40A", [](gles_context* c) { gles2_enable(c, 0xF40A); }, 0, 0, 0, 0, {}},
        {"depth func with depth test off", [](gles_context* c) { gles_depth_func(c, GL_GREATER); }, 0, 0, 0, 0, {}},
        {"stencil func", [](gles_context* c) { gles_stencil_func(c, GL_EQUAL, 300, 0xF0); }, 0, 0, 0, 0, {0, 3}},
        {"stencil op", [](gles_context* c) { gles_stencil_op(c, GL_INCR, GL_DECR, GL_INVERT); }, 0, 0, 0, 0, {0, 3}},
        {"stencil mask", [](gles_context* c) { gles_stencil_mask(c, 0x0F); }, 0, 0, 0, 0xF0ull << 32, {0, 3}},
        {"depth mask off", [](gles_context* c) { gles_depth_mask(c, GL_FALSE); }, GLES_BIT_DEPTH_WRITE, 0, 0, kDepth,
         {}},
        {"front face", [](gles_context* c) { gles_front_face(c, GL_CW); }, 0, 0, 0, 0, {2}},
        {"polygon offset", [](gles_context* c) { gles_polygon_offset(c, 1.0f, 2.0f); }, 0, 0, 0, 0, {0}},
        {"line width", [](gles_context* c) { gles_line_width(c, 2.4f); }, 0, 0, 0, 0, {0}},
        {"depth range", [](gles_context* c) { gles_depth_rangef(c, 0.25f, 0.75f); }, 0, 0, 0, 0, {0, 3}},
        {"clip control", [](gles_context* c) { gles_clip_control(c, GL_UPPER_LEFT_EXT, GL_ZERO_TO_ONE_EXT); }, 0, 0,
         0, 0, {0, 2}},
        {"scissor test on", [](gles_context* c) { gles2_enable(c, GL_SCISSOR_TEST); }, GLES_BIT_SCISSOR_TEST, 0, 0, 0,
         {0}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // A fresh context per row, so that each difference is measured from the creation state and
        // not from what the previous row left.
        gles_context* c = Create(2);
        ASSERT_NE(nullptr, c);
        const Snapshot before = Take(c);
        row.action(c);
        EXPECT_NO_GL_ERROR(c);
        const Snapshot after = Take(c);
        EXPECT_EQ(row.enable_xor, before.enable ^ after.enable);
        EXPECT_EQ(row.effective_xor, before.effective ^ after.effective);
        EXPECT_EQ(row.effect_xor, before.effect ^ after.effect);
        EXPECT_EQ(row.requested_xor, before.requested ^ after.requested);
        for (uint32_t i = 0; i < GLES_STATE_COUNTERS; ++i) {
            // The test asks whether a counter moved and not by how much, so a setter may bump the
            // same counter more than once.
            const bool expected = std::find(row.counters.begin(), row.counters.end(), i) != row.counters.end();
            EXPECT_EQ(expected, after.counters[i] != before.counters[i]) << "counter " << i;
        }
        // The same call again must be recognised as no change. Counters that moved here would make
        // the draw path repeat work for nothing.
        row.action(c);
        const Snapshot again = Take(c);
        EXPECT_EQ(after.enable, again.enable);
        EXPECT_EQ(after.effective, again.effective);
        EXPECT_EQ(after.effect, again.effect);
        EXPECT_EQ(after.requested, again.requested);
        EXPECT_EQ(after.ds_word, again.ds_word);
        EXPECT_EQ(after.counters, again.counters) << "a repeated call bumps nothing";
        gles_context_destroy(c);
        // The fixture still lists the context that was just destroyed, so it is taken off the list
        // to keep it from being destroyed a second time.
        contexts.pop_back();
    }
}

// A capability call submits a held-back draw of an OpenGL ES 2.0/3.x
// context only when it changes the capability.
TEST_F(GlesFixedState, OnlyChangingCapabilitiesSubmitTheHeldBackDraw)
{
    gles_context* es2 = Create(2);
    gles_context* es1 = Create(1);
    ASSERT_TRUE(es2 && es1);
    // The calls build on each other, so their order matters: the second enable of the depth test
    // is a repeat and submits nothing. Dither and coherent advanced blending are on from creation,
    // so enabling them changes nothing either.
    const struct {
        GLenum capability;
        bool enable;
        uint32_t submits;
    } calls[] = {{GL_DEPTH_TEST, true, 1},       {GL_DEPTH_TEST, true, 0},   {GL_DITHER, true, 0},
                 {GL_DITHER, false, 1},          {GL_SAMPLE_MASK, true, 1},  {GL_SAMPLE_MASK, true, 0},
                 {GL_BLEND_ADVANCED_COHERENT_KHR, true, 0},
                 {GL_SHADER_PIXEL_LOCAL_STORAGE_EXT, true, 1},
                 {GL_SHADER_PIXEL_LOCAL_STORAGE_EXT, false, 0},
                 {GL_DEBUG_OUTPUT, true, 0}};
    for (const auto& k : calls) {
        SCOPED_TRACE(testing::Message() << std::hex << k.capability << " " << k.enable);
        // Read before each call, since the count keeps growing over the whole table.
        const uint32_t before = es2->draw_state.deferred_submits;
        k.enable ? gles2_enable(es2, k.capability) : gles2_disable(es2, k.capability);
        // Clears the error of a refused capability so that it doesn't wait into the next call.
        // Here the number of submits is what counts, not the error.
        TakeError(es2);
        EXPECT_EQ(k.submits, es2->draw_state.deferred_submits - before);
    }
    // Both ES 1 calls below change a capability, and still no held-back draw is submitted for that
    // API.
    const uint32_t before = es1->draw_state.deferred_submits;
    gles1_enable(es1, GL_DEPTH_TEST);
    gles1_disable(es1, GL_DITHER);
    EXPECT_EQ(before, es1->draw_state.deferred_submits);
}

TEST_F(GlesFixedState, DepthTestWithoutDepthBufferWaitsForOne)
{
    gles_context* c = Create(2);
    ASSERT_NE(nullptr, c);
    gles_update_for_framebuffer(c);  // no depth, no stencil
    // Taken after the framebuffer update, so that the differences below come from the enable call
    // alone.
    const Snapshot before = Take(c);
    gles2_enable(c, GL_DEPTH_TEST);
    const Snapshot enabled = Take(c);
    // The request is remembered in the enable word, while the packed word and both masks wait
    // until there is a depth buffer to test against.
    EXPECT_EQ(static_cast<uint32_t>(GLES_BIT_DEPTH_TEST), before.enable ^ enabled.enable);
    EXPECT_EQ(before.ds_word, enabled.ds_word);
    EXPECT_EQ(before.effective, enabled.effective);
    EXPECT_EQ(before.effect, enabled.effect);
    // The six numbers are the bits of red, green, blue, alpha, depth and stencil: now there is
    // depth but no stencil.
    Surface(c, {8, 8, 8, 8, 16, 0});
    // The update applies what was asked for earlier; glEnable isn't called again.
    gles_update_for_framebuffer(c);
    const gles_depth_stencil_block& ds = c->state.depth_stencil_block;
    EXPECT_EQ(1u, gles_block_load(ds, GLES_DS_DEPTH_TEST));
    EXPECT_EQ(1u, gles_block_load(ds, GLES_DS_DEPTH_WRITE));
    // A comparison is packed as its distance from GL_NEVER, so GL_LESS is stored as 1 and
    // GL_ALWAYS as 7.
    EXPECT_EQ(static_cast<uint32_t>(GL_LESS - GL_NEVER), gles_block_load(ds, GLES_DS_DEPTH_FUNC));
    EXPECT_EQ(GLES_WRITE_MASK_DEPTH, c->state.effective_write_mask & GLES_WRITE_MASK_DEPTH);
    EXPECT_EQ(GLES_WRITE_MASK_DEPTH, c->state.write_effect_mask & GLES_WRITE_MASK_DEPTH);
    EXPECT_EQ(GLES_WRITE_MASK_DEPTH, c->state.requested_write_mask & GLES_WRITE_MASK_DEPTH);
}

TEST_F(GlesFixedState, DepthAndStencilReachThePackedWord)
{
    gles_context* c = Create(2);
    ASSERT_NE(nullptr, c);
    gles_depth_func(c, GL_LEQUAL);
    // Still the word from creation. Its function field, bits 2 to 4, holds 7, which is GL_ALWAYS,
    // so the depth comparison lets everything pass.
    EXPECT_EQ(0xF007001Cu, c->state.depth_stencil_block.word) << "stored aside while depth test is off";
    gles2_enable(c, GL_DEPTH_TEST);
    // 0x1C becomes 0x0F: the two lowest bits switch on the depth test and depth writes, and the
    // field above them changes from 7 to 3 for GL_LEQUAL.
    EXPECT_EQ(0xF007000Fu, c->state.depth_stencil_block.word);
    gles2_enable(c, GL_STENCIL_TEST);
    // The reference -4 is clamped to 0 and the mask 0x1FF is cut to 0xFF. Both equal the creation
    // values, so the bytes checked below look untouched.
    gles_stencil_func_separate(c, GL_BACK, GL_GREATER, -4, 0x1FF);
    gles_stencil_op_separate(c, GL_FRONT, GL_REPLACE, GL_INCR_WRAP, GL_DECR_WRAP);
    // Front: sfail 2, dpass 7, dfail 6, func 7; back: func 4.
    EXPECT_EQ(0xC007DD4Fu, c->state.depth_stencil_block.word);
    EXPECT_EQ((std::array<uint8_t, 6>{0xFF, 0xFF, 0, 0xFF, 0xFF, 0}), Bytes<6>(c->state.depth_bias_block.bytes + 80));
    // Sets both faces: the value mask becomes 0xAB, the write mask stays 0xFF and the reference
    // 300 is clamped to 255.
    gles_stencil_func(c, GL_ALWAYS, 300, 0xAB);
    EXPECT_EQ((std::array<uint8_t, 6>{0xAB, 0xFF, 0xFF, 0xAB, 0xFF, 0xFF}),
              Bytes<6>(c->state.depth_bias_block.bytes + 80));
    // Face 0 is the front and face 1 the back. The front was given its own operations above, and
    // the back still has GL_KEEP.
    EXPECT_EQ(255u, gles_get_stencil_ref(c, 0));
    EXPECT_EQ(static_cast<GLenum>(GL_DECR_WRAP), gles_get_stencil_depth_pass(c, 0));
    EXPECT_EQ(static_cast<GLenum>(GL_KEEP), gles_get_stencil_depth_pass(c, 1));

    // An invalid depth-fail operation changes neither face.
    const uint32_t word = c->state.depth_stencil_block.word;
    // The bad argument is the second of the three, so the operation that precedes it is valid and
    // still must not be stored.
    gles_stencil_op_separate(c, GL_FRONT_AND_BACK, GL_KEEP, 0x1234, GL_KEEP);
    EXPECT_GL_ERROR(c, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_DPFAIL_NOT_ACCEPTED);
    EXPECT_EQ(word, c->state.depth_stencil_block.word);
}

// Checks when stencil writes can matter. The reasoning shows in the depth-fail cases: with the
// stencil function at always, a replace on depth failure counts with GL_LESS but not with a depth
// function of always, because then the depth test can't fail. A stencil function that may go
// either way counts even if the operations are all keep.
TEST_F(GlesFixedState, StencilWritesEffective)
{
    struct Case {
        const char* what;
        GLenum front_func;
        GLenum back_func;
        GLuint value_mask;
        GLenum depth_func;
        GLenum front_dfail;
        bool effective;
    };
    const Case cases[] = {
        {"always, keep, masks", GL_ALWAYS, GL_ALWAYS, 0xFF, GL_LESS, GL_KEEP, false},
        {"always, depth-fail replace", GL_ALWAYS, GL_ALWAYS, 0xFF, GL_LESS, GL_REPLACE, true},
        {"always, depth-fail replace, depth always", GL_ALWAYS, GL_ALWAYS, 0xFF, GL_ALWAYS, GL_REPLACE, false},
        {"equal with masks", GL_EQUAL, GL_ALWAYS, 0xFF, GL_LESS, GL_KEEP, true},
        {"no masks, both always", GL_ALWAYS, GL_ALWAYS, 0, GL_LESS, GL_REPLACE, false},
        {"no masks, both never", GL_NEVER, GL_NEVER, 0, GL_LESS, GL_KEEP, false},
        {"no masks, one equal", GL_EQUAL, GL_NEVER, 0, GL_LESS, GL_KEEP, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        gles_context* c = Create(2);
        ASSERT_NE(nullptr, c);
        // The depth test has to be on for the depth function to matter in the decision, since
        // without it no fragment fails on depth.
        gles2_enable(c, GL_DEPTH_TEST);
        gles_depth_func(c, k.depth_func);
        // The value mask goes to both faces, whereas the depth-fail operation is set for the front
        // face alone; the back keeps its creation operations.
        gles_stencil_func_separate(c, GL_FRONT, k.front_func, 0, k.value_mask);
        gles_stencil_func_separate(c, GL_BACK, k.back_func, 0, k.value_mask);
        gles_stencil_op_separate(c, GL_FRONT, GL_KEEP, k.front_dfail, GL_KEEP);
        gles2_enable(c, GL_STENCIL_TEST);
        gles_stencil_mask(c, 0xFF);  // runs the decision with the test on
        // The whole stencil part of the mask is expected to be either set or clear, not single
        // bits of it.
        EXPECT_EQ(k.effective ? GLES_WRITE_MASK_STENCIL : 0, c->state.write_effect_mask & GLES_WRITE_MASK_STENCIL);
        gles_context_destroy(c);
        contexts.pop_back();
    }
}

TEST_F(GlesFixedState, ArgumentErrorsChangeNothing)
{
    gles_context* es2 = Create(2);
    gles_context* es1 = Create(1);
    ASSERT_TRUE(es2 && es1);
    // Each row names the context it runs on, because the same capability may be valid in one API
    // and refused in the other.
    struct Row {
        const char* what;
        gles_context* context;
        std::function<void(gles_context*)> call;
        // Kind 1 is GL_INVALID_ENUM and kind 2 is GL_INVALID_VALUE: a wrong constant gives the
        // first, and a wrong size or index gives the second.
        uint32_t kind;
        gles_message_id message;
    };
    // Many arguments sit right beside the valid range, such as GL_NEVER - 1, GL_ALWAYS + 1 and
    // GL_SET + 1, so a limit that is off by one shows. A line width of NaN must be refused like 0,
    // which a plain test for width <= 0 would miss, as comparisons with NaN are false.
    const Row rows[] = {
        {"depth func", es2, [](gles_context* c) { gles_depth_func(c, GL_NEVER - 1); }, 1, GLES_MESSAGE_FUNC_NOT_ACCEPTED},
        {"stencil face", es2, [](gles_context* c) { gles_stencil_mask_separate(c, 0x0406, 1); }, 1, GLES_MESSAGE_FACE_NOT_ACCEPTED},
        {"stencil func", es2, [](gles_context* c) { gles_stencil_func(c, GL_ALWAYS + 1, 0, 0); }, 1, GLES_MESSAGE_FUNC_NOT_ACCEPTED},
        {"stencil op fail", es2, [](gles_context* c) { gles_stencil_op(c, 0x1234, GL_KEEP, GL_KEEP); }, 1, GLES_MESSAGE_SFAIL_NOT_ACCEPTED},
        {"stencil op pass", es2, [](gles_context* c) { gles_stencil_op(c, GL_KEEP, GL_KEEP, 7); }, 1, GLES_MESSAGE_DPPASS_NOT_ACCEPTED},
        {"front face", es2, [](gles_context* c) { gles_front_face(c, GL_FRONT); }, 1, GLES_MESSAGE_MODE_NOT_ACCEPTED},
        {"cull face", es2, [](gles_context* c) { gles_cull_face(c, GL_CW); }, 1, GLES_MESSAGE_MODE_NOT_ACCEPTED},
        {"viewport width", es2, [](gles_context* c) { gles_viewport(c, 0, 0, -1, 5); }, 2, GLES_MESSAGE_WIDTH_NEGATIVE},
        {"scissor height", es2, [](gles_context* c) { gles_scissor(c, 0, 0, 5, -1); }, 2, GLES_MESSAGE_HEIGHT_NEGATIVE},
        {"line width 0", es2, [](gles_context* c) { gles_line_width(c, 0.0f); }, 2, GLES_MESSAGE_WIDTH_NEGATIVE},
        {"line width NaN", es2, [](gles_context* c) { gles_line_width(c, NAN); }, 2, GLES_MESSAGE_WIDTH_NEGATIVE},
        {"line widthx 0", es1, [](gles_context* c) { gles_line_widthx(c, 0); }, 2, GLES_MESSAGE_WIDTH_NEGATIVE},
        {"logic op", es1, [](gles_context* c) { gles_logic_op(c, GL_SET + 1); }, 1, GLES_MESSAGE_INVALID_OPCODE},
        {"alpha func", es1, [](gles_context* c) { gles_alpha_func(c, GL_ALWAYS + 1, 0.5f); }, 1, GLES_MESSAGE_FUNC_NOT_ACCEPTED},
        {"colour mask index", es2, [](gles_context* c) { gles_color_maski(c, 8, 1, 1, 1, 1); }, 2, GLES_MESSAGE_INVALID_BUFFER},
        {"sample mask index", es2, [](gles_context* c) { gles_sample_maski(c, 1, 0); }, 2, GLES_MESSAGE_INVALID_INDEX},
        {"enablei index", es2, [](gles_context* c) { gles_enablei(c, GL_BLEND, 8); }, 2, GLES_MESSAGE_INVALID_INDEX},
        {"enablei capability", es2, [](gles_context* c) { gles_enablei(c, GL_DITHER, 0); }, 1, GLES_MESSAGE_CAP_NOT_ACCEPTED},
        {"es1 rasterizer discard", es1, [](gles_context* c) { gles1_enable(c, GL_RASTERIZER_DISCARD); }, 1, GLES_MESSAGE_CAP_NOT_ACCEPTED},
        {"es2 alpha test", es2, [](gles_context* c) { gles2_enable(c, GL_ALPHA_TEST); }, 1, GLES_MESSAGE_CAP_NOT_ACCEPTED},
        {"pixel local storage", es2, [](gles_context* c) { gles2_disable(c, GL_SHADER_PIXEL_LOCAL_STORAGE_EXT); }, 1, GLES_MESSAGE_CAP_NOT_ACCEPTED},
        {"is enabled 0xF412", es2, [](gles_context* c) { EXPECT_EQ(GL_FALSE, gles2_is_enabled(c, 0xF412)); }, 1, GLES_MESSAGE_CAP_NOT_ACCEPTED},
        {"hint mode", es2, [](gles_context* c) { gles2_hint(c, GL_GENERATE_MIPMAP_HINT, 0x1234); }, 1, GLES_MESSAGE_MODE_NOT_ACCEPTED},
        {"hint target", es2, [](gles_context* c) { gles2_hint(c, GL_FOG_HINT, GL_NICEST); }, 1, GLES_MESSAGE_TARGET_NOT_ACCEPTED},
        {"clip origin", es2, [](gles_context* c) { gles_clip_control(c, 0, GL_ZERO_TO_ONE_EXT); }, 1, GLES_MESSAGE_ORIGIN_NOT_ACCEPTED},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Copied as a whole, so the comparison also covers fields that have nothing to do with the
        // failing call.
        const gles_state before = row.context->state;
        row.call(row.context);
        EXPECT_GL_ERROR(row.context, row.kind, row.message);
        EXPECT_EQ(0, memcmp(&before, &row.context->state, sizeof(before))) << "state changed";
    }
    // glEnable(0xF412) is accepted although glIsEnabled refuses it.
    gles2_enable(es2, 0xF412);
    EXPECT_NO_GL_ERROR(es2);
    // The call is recorded in a byte of the driver context and not in the state of the GL context.
    EXPECT_EQ(1, device->gl.vendor_capabilities[9]);
    // A bad depth mode still keeps the new origin.
    gles_clip_control(es2, GL_UPPER_LEFT_EXT, 0);
    EXPECT_GL_ERROR(es2, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_DEPTH_NOT_ACCEPTED);
    // The two arguments are applied one after the other: the origin is stored before the depth
    // mode is looked at, so this error does leave a change behind.
    EXPECT_EQ(1u, es2->state.clip_origin);
    EXPECT_EQ(0u, es2->state.depth_mode);
}

// The surface size is the size after rotation. Rotation 1 gives x = 100 - 20 - 40 = 40 and y = 10,
// with width and height swapped. The flip comes last and mirrors y: with rotation 1 that is 200 -
// 10 - 30 = 160.
TEST_F(GlesFixedState, RectanglesIntoRotatedSurfaces)
{
    struct Case {
        uint32_t rotation;
        uint32_t flip;
        std::array<int32_t, 4> expected;  // x, y, w, h
    };
    // {10, 20, 30, 40} on a 100 x 200 surface.
    const Case cases[] = {
        {0, 0, {10, 20, 30, 40}},  {0, 1, {10, 140, 30, 40}}, {1, 0, {40, 10, 40, 30}},
        {1, 1, {40, 160, 40, 30}}, {2, 0, {60, 140, 30, 40}}, {2, 1, {60, 20, 30, 40}},
        {3, 0, {20, 160, 40, 30}}, {3, 1, {20, 10, 40, 30}},
    };
    for (const Case& c : cases) {
        // The results come back through four pointers into one array, which lets a single
        // comparison cover the whole rectangle.
        std::array<int32_t, 4> out;
        gles_rect_apply_orientation(10, 20, 30, 40, c.rotation, c.flip, 100, 200, &out[0], &out[1], &out[2], &out[3]);
        EXPECT_EQ(c.expected, out) << "rotation " << c.rotation << " flip " << c.flip;
    }
}

TEST_F(GlesFixedState, ViewportAndScissorVariants)
{
    gles_context* c = Create(2);
    ASSERT_NE(nullptr, c);
    // A surface 100 wide and 200 high without multisampling. The framebuffer update below is what
    // brings its size and rotation into the viewport state.
    Surface(c, {8, 8, 8, 8, 0, 0}, 0, 100, 200);
    gles_default_framebuffer_set_orientation(c, 0, 1);
    gles_update_for_framebuffer(c);
    gles_viewport(c, 10, 20, 20, 20);
    const gles_viewport_block& a = c->state.viewport_variant[0];
    // Stored as edges and not as a size: with rotation 1, x = 100 - 20 - 20 = 60 and y = 10, so
    // the right and lower edges are 80 and 30.
    EXPECT_EQ((std::array<float, 4>{60, 10, 80, 30}), (std::array<float, 4>{a.rect[0], a.rect[1], a.rect[2], a.rect[3]}));
    EXPECT_EQ((std::array<uint16_t, 4>{60, 10, 80, 30}), Render(a));
    EXPECT_EQ(0u, c->state.draw_mode_flags & GLES_DRAW_MODE_EMPTY_AREA);

    // Entirely outside: empty, stored as {1, 1, 1, 1}.
    const uint32_t rectangles = c->state.counters[GLES_COUNTER_RECTANGLES];
    // The viewport starts beyond both sides of the surface, so nothing is left to draw to and the
    // empty-area flag goes up.
    gles_viewport(c, 500, 500, 10, 10);
    EXPECT_EQ((std::array<uint16_t, 4>{1, 1, 1, 1}), Render(a));
    EXPECT_NE(0u, c->state.draw_mode_flags & GLES_DRAW_MODE_EMPTY_AREA);
    EXPECT_NE(rectangles, c->state.counters[GLES_COUNTER_RECTANGLES]);

    // Width and height are limited to 8192, and the query returns the limited values rather than
    // what was asked for.
    gles_viewport(c, 0, 0, 10000, 10000);
    GLint viewport[4] = {};
    gles_get_integerv(c, GL_VIEWPORT, viewport);
    EXPECT_EQ((std::array<GLint, 4>{0, 0, 8192, 8192}), (std::array<GLint, 4>{viewport[0], viewport[1], viewport[2],
                                                                              viewport[3]}));

    // The scissor variant is the intersection, in use while the test is on.
    gles_scissor(c, 5, 5, 10, 10);
    gles2_enable(c, GL_SCISSOR_TEST);
    // Enabling the test switches the draw state over to variant 1, and variant 0 gives up its user
    // pointer; exactly one of them is in use at a time.
    EXPECT_EQ(&c->state.viewport_variant[1], c->draw_state.viewport);
    EXPECT_EQ(nullptr, c->state.viewport_variant[0].user);
    const gles_viewport_block& b = c->state.viewport_variant[1];
    // {5, 5, 10, 10} rotated 1 on 100 x 200: x = 100 - 5 - 10 = 85, y = 5.
    EXPECT_EQ((std::array<uint16_t, 4>{85, 5, 95, 15}), Render(b));
    gles_scissor(c, 9000, 9000, 1, 1);
    EXPECT_NE(0u, c->state.draw_mode_flags & GLES_DRAW_MODE_EMPTY_AREA);
    gles2_disable(c, GL_SCISSOR_TEST);
    // The flag follows the variant in use: the scissor variant is still empty, but the viewport
    // alone is not.
    EXPECT_EQ(0u, c->state.draw_mode_flags & GLES_DRAW_MODE_EMPTY_AREA);
}

// Rectangles at the ends of the 32-bit range stay rectangles: nothing
// wraps, and what lies outside the surface is empty.
TEST_F(GlesFixedState, RectanglesAtTheEndsOfTheIntegerRange)
{
    constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
    constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
    // The last field is what glGetIntegerv should return for the viewport after its size has been
    // limited.
    struct Case {
        const char* what;
        std::array<int32_t, 4> viewport;  // x, y, width, height
        std::array<int32_t, 4> scissor;
        std::array<GLint, 4> viewport_read;
    };
    // The width is limited so that x plus width stays within 32 bits: at the maximum minus 10 a
    // width of 100 becomes 10, and at the maximum itself it becomes 0. Added as they are, two
    // maxima would wrap to -2 and look like a rectangle near the origin.
    const Case cases[] = {
        {"both at the top", {kMax, kMax, kMax, kMax}, {kMax, kMax, kMax, kMax}, {kMax, kMax, 0, 0}},
        {"viewport at the bottom", {kMin, kMin, 8192, 8192}, {kMax, kMax, 5, 5}, {kMin, kMin, 8192, 8192}},
        {"scissor at the bottom", {kMax - 10, kMax - 10, 100, 100}, {kMin, kMin, 5, 5}, {kMax - 10, kMax - 10, 10, 10}},
    };
    for (uint32_t rotation = 0; rotation < 4; ++rotation) {
        for (const Case& k : cases) {
            SCOPED_TRACE(testing::Message() << k.what << ", rotation " << rotation);
            gles_context* c = Create(2);
            ASSERT_NE(nullptr, c);
            Surface(c, {8, 8, 8, 8, 0, 0}, 0, 100, 200);
            gles_default_framebuffer_set_orientation(c, 0, rotation);
            // The flag is set for rotations 1 and 3, so turned and flipped coordinates near the
            // limits are covered in the same loop.
            gles_default_framebuffer_set_flag(c, 0, rotation & 1);
            gles_update_for_framebuffer(c);
            // With the scissor test on, the intersection in variant 1 is worked out from both
            // extreme rectangles.
            gles2_enable(c, GL_SCISSOR_TEST);
            gles_viewport(c, k.viewport[0], k.viewport[1], k.viewport[2], k.viewport[3]);
            gles_scissor(c, k.scissor[0], k.scissor[1], k.scissor[2], k.scissor[3]);
            EXPECT_NO_GL_ERROR(c);
            GLint read[4] = {};
            gles_get_integerv(c, GL_VIEWPORT, read);
            EXPECT_EQ(k.viewport_read, (std::array<GLint, 4>{read[0], read[1], read[2], read[3]}));
            // Both variants hold the stored form of an empty area, so a wrapped edge that produced
            // a visible rectangle in either one would be caught.
            EXPECT_EQ((std::array<uint16_t, 4>{1, 1, 1, 1}), Render(c->state.viewport_variant[0]));
            EXPECT_EQ((std::array<uint16_t, 4>{1, 1, 1, 1}), Render(c->state.viewport_variant[1]));
            EXPECT_NE(0u, c->state.draw_mode_flags & GLES_DRAW_MODE_EMPTY_AREA);
            gles_context_destroy(c);
            contexts.pop_back();
        }
    }
}

// Half coverage of 4 samples gives 9, binary 1001, two samples of four; inverted within 16 bits
// that is 0xFFF6. With one sample the value decides by itself, 0.5 being covered and 0.49 not.
// Values above 1 count as 1 and NaN as 0.
TEST_F(GlesFixedState, CoverageBitsBySampleCount)
{
    struct Case {
        uint32_t samples;
        float value;
        bool invert;
        uint32_t bits;
    };
    const Case cases[] = {
        {4, 0.5f, false, 9},  {4, 1.0f, false, 0xF},   {4, 0.0f, false, 0},     {4, 0.5f, true, 0xFFF6},
        {2, 0.5f, false, 2},  {1, 0.5f, false, 1},     {1, 0.49f, false, 0},    {8, 0.5f, false, 0x0F},
        {16, 0.5f, false, 0xFF}, {4, NAN, false, 0},   {4, 2.0f, false, 0xF},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << k.samples << " samples, value " << k.value << " invert " << k.invert);
        gles_context* c = Create(2);
        ASSERT_NE(nullptr, c);
        Surface(c, {8, 8, 8, 8, 0, 0}, static_cast<int32_t>(k.samples));
        // The sample count has to be known before the coverage is set, because the bits are chosen
        // from it.
        gles_update_for_framebuffer(c);
        gles2_enable(c, GL_SAMPLE_COVERAGE);
        gles_sample_coverage(c, k.value, k.invert ? GL_TRUE : GL_FALSE);
        EXPECT_EQ(k.bits, c->state.coverage_bits);
        // The mask in the raster block is checked for multisampled surfaces, where single samples
        // can be switched off.
        if (k.samples > 1) {
            EXPECT_EQ(k.bits & 0xFFFF, c->state.raster_block.sample_mask);
        }
        gles_context_destroy(c);
        contexts.pop_back();
    }
}

TEST_F(GlesFixedState, FramebufferChangeUpdatesSamplesDepthAndStencil)
{
    gles_context* c = Create(2);
    ASSERT_NE(nullptr, c);
    // A new context counts as having depth and stencil, so both enables reach the packed word here
    // and the next framebuffer has something to take away.
    gles2_enable(c, GL_DEPTH_TEST);
    gles2_enable(c, GL_STENCIL_TEST);
    // A framebuffer without depth or stencil: the tests stay on but leave
    // the word and the masks.
    Surface(c, {8, 8, 8, 8, 0, 0}, 4);
    gles_update_for_framebuffer(c);
    // At creation the word is 0x0030; four samples add 0x0100 to it.
    EXPECT_EQ(0x0130, c->state.raster_block.word);
    EXPECT_EQ(0u, c->state.enable_bits & (GLES_BIT_FB_DEPTH | GLES_BIT_FB_STENCIL));
    EXPECT_NE(0u, c->state.enable_bits & GLES_BIT_DEPTH_TEST);
    // A reference and not a copy, so the checks after the next framebuffer update read the new
    // contents.
    const gles_depth_stencil_block& ds = c->state.depth_stencil_block;
    EXPECT_EQ(0u, gles_block_load(ds, GLES_DS_DEPTH_TEST));
    EXPECT_EQ(0u, gles_block_load(ds, GLES_DS_DEPTH_WRITE));
    EXPECT_EQ(0u, gles_block_load(ds, GLES_DS_STENCIL_TEST));
    // Without a depth buffer the function field goes to always, while GL_LESS, which the
    // application has in force, is kept aside.
    EXPECT_EQ(static_cast<uint32_t>(GL_ALWAYS - GL_NEVER), gles_block_load(ds, GLES_DS_DEPTH_FUNC));
    EXPECT_EQ(0u, c->state.effective_write_mask & (GLES_WRITE_MASK_DEPTH | GLES_WRITE_MASK_STENCIL));
    EXPECT_EQ(0u, c->state.requested_write_mask & (GLES_WRITE_MASK_DEPTH | GLES_WRITE_MASK_STENCIL));
    // Depth and stencil come back.
    Surface(c, {8, 8, 8, 8, 24, 8}, 4);
    gles_update_for_framebuffer(c);
    EXPECT_EQ(1u, gles_block_load(ds, GLES_DS_DEPTH_TEST));
    EXPECT_EQ(1u, gles_block_load(ds, GLES_DS_DEPTH_WRITE));
    EXPECT_EQ(1u, gles_block_load(ds, GLES_DS_STENCIL_TEST));
    // GL_LESS returns although no depth function was set in between, which shows that it was kept
    // and not lost.
    EXPECT_EQ(static_cast<uint32_t>(GL_LESS - GL_NEVER), gles_block_load(ds, GLES_DS_DEPTH_FUNC));
    EXPECT_EQ(GLES_WRITE_MASK_DEPTH | GLES_WRITE_MASK_STENCIL,
              c->state.effective_write_mask & (GLES_WRITE_MASK_DEPTH | GLES_WRITE_MASK_STENCIL));
    // An incomplete framebuffer has no samples and reports its bit queries.
    NoSurface(c);
    gles_update_for_framebuffer(c);
    // Back to the value from creation, without the bits that four samples had added.
    EXPECT_EQ(0x0030, c->state.raster_block.word);
    EXPECT_GL_ERROR(c, GLES_ERROR_INVALID_FRAMEBUFFER_OPERATION, GLES_MESSAGE_INVALID_FRAMEBUFFER);
}

TEST_F(GlesFixedState, LineWidthRoundsTiesToEvenInEveryRoundingMode)
{
    // Ties go to the even number, 2.5 to 2 and 3.5 to 4. Anything below 1 is raised to 1, and the
    // upper limit is 4095.9375, which is 65535 / 16.
    const struct {
        float requested;
        float effective;
    } cases[] = {{2.4f, 2.0f}, {2.5f, 2.0f}, {3.5f, 4.0f}, {2.6f, 3.0f}, {0.3f, 1.0f}, {1.5f, 2.0f},
                 {5000.0f, 4095.9375f}};
    const int modes[] = {FE_TONEAREST, FE_UPWARD, FE_DOWNWARD, FE_TOWARDZERO};
    gles_context* es2 = Create(2);
    gles_context* es1 = Create(1);
    ASSERT_TRUE(es2 && es1);
    const int saved = fegetround();
    // Each width differs from the one set before it, also where a new mode starts over with 2.4
    // after 5000, so no call can be passed over as a repeat.
    for (int mode : modes) {
        for (const auto& k : cases) {
            SCOPED_TRACE(testing::Message() << "mode " << mode << " width " << k.requested);
            fesetround(mode);
            gles_line_width(es2, k.requested);
            gles_line_width(es1, k.requested);
            // The test mode is in force during the two setter calls and no longer, so the
            // comparisons run in the usual mode.
            fesetround(saved);
            EXPECT_EQ(k.effective, es2->state.line_width_effective);
            EXPECT_EQ(k.effective, es2->state.line_width_raster);
            EXPECT_EQ(k.effective, es1->state.line_width_effective);
        }
    }
    fesetround(saved);
    gles_line_widthx(es1, 0x18000);
    GLfixed fixed = 0;
    gles_get_fixedv(es1, GL_LINE_WIDTH, &fixed);
    // The query returns 1.5 as it was given, not the 2.0 that the rounding above makes of it for
    // drawing.
    EXPECT_EQ(0x18000, fixed);
}

TEST_F(GlesFixedState, PrimitiveClassDrivesCullAndPolygonOffset)
{
    gles_context* c = Create(2);
    ASSERT_NE(nullptr, c);
    gles2_enable(c, GL_CULL_FACE);
    gles2_enable(c, GL_POLYGON_OFFSET_FILL);
    // Nothing has been drawn yet, so culling is asked for but not applied. The raster byte follows
    // once the primitive is known to be a triangle.
    EXPECT_EQ(0, c->state.raster_byte & (GLES_RASTER_CULL_FRONT | GLES_RASTER_CULL_BACK));
    // The draw call is the draw path's per-context record: large, so kept
    // off the stack.  Codes 1 points, 2..6 lines.
    auto call = std::make_unique<gles_draw_call>();
    // The three references in this test name one and the same record, so whatever is set through
    // one of them stays set for the next.
    gles_draw_call& triangles = *call;
    triangles.topology = 7;
    const uint32_t discard = c->state.counters[GLES_COUNTER_DISCARD_CULL];
    // Applies the enables that were waiting. The raster byte is also copied into the draw state,
    // and the counter tells the draw path that culling changed.
    gles_state_update_for_primitive(c, &triangles);
    EXPECT_EQ(GLES_RASTER_CULL_BACK, c->state.raster_byte & 0xC0);
    EXPECT_EQ(c->state.raster_byte, c->draw_state.raster_byte);
    EXPECT_NE(discard, c->state.counters[GLES_COUNTER_DISCARD_CULL]);
    EXPECT_EQ(1u, gles_block_load(c->state.depth_stencil_block, GLES_DS_POLYGON_OFFSET));
    EXPECT_EQ(1u, gles_block_load(c->state.raster_block, GLES_RASTER_POLYGON_OFFSET));
    gles_cull_face(c, GL_FRONT_AND_BACK);
    // The two top bits are cull front and cull back. The change is applied at once because the
    // current primitive is already a triangle.
    EXPECT_EQ(0xC0, c->state.raster_byte & 0xC0);
    gles_draw_call& lines = *call;
    lines.topology = 3;
    gles_line_width(c, 3.0f);
    // Lines are neither culled nor offset: both bits go off although the application has the two
    // capabilities still enabled. The line width is passed on to the rasterizer.
    gles_state_update_for_primitive(c, &lines);
    EXPECT_EQ(0, c->state.raster_byte & 0xC0);
    EXPECT_EQ(0u, gles_block_load(c->state.depth_stencil_block, GLES_DS_POLYGON_OFFSET));
    EXPECT_EQ(3.0f, c->state.line_width_raster);
    gles_draw_call& points = *call;
    points.topology = 1;
    points.program_flags = 1;
    gles_state_reset_primitive(c, &points);
    // Points don't use the line width: the raster width falls from 3.0 to 1.0.
    EXPECT_EQ(1.0f, c->state.line_width_raster);
    EXPECT_EQ(0u, c->state.enable_bits & (GLES_BIT_LINES | GLES_BIT_TRIANGLES));
}

// With the default depth mode the scale is half the distance, (0.6 - 0.2) / 2 = 0.2, and it turns
// negative for a reversed range. Equal ends give 1.0 and not 0. The order is 0 for rising, 1 for
// equal and 2 for reversed. Ends are clamped to 0 and 1, and a near value of NaN becomes 0.
TEST_F(GlesFixedState, DepthRange)
{
    gles_context* c = Create(2);
    ASSERT_NE(nullptr, c);
    const struct {
        float near_value;
        float far_value;
        float stored_near;
        float stored_far;
        float scale;
        uint32_t order;
    } cases[] = {{0.5f, 0.5f, 0.5f, 0.5f, 1.0f, 1}, {0.2f, 0.6f, 0.2f, 0.6f, 0.2f, 0},
                 {1.0f, 0.0f, 1.0f, 0.0f, -0.5f, 2}, {NAN, 2.0f, 0.0f, 1.0f, 0.5f, 0},
                 {-1.0f, 0.25f, 0.0f, 0.25f, 0.125f, 0}};
    for (const auto& k : cases) {
        SCOPED_TRACE(testing::Message() << k.near_value << ".." << k.far_value);
        gles_depth_rangef(c, k.near_value, k.far_value);
        EXPECT_EQ(k.stored_near, c->state.depth_near);
        EXPECT_EQ(k.stored_far, c->state.depth_far);
        EXPECT_FLOAT_EQ(k.scale, c->state.depth_scale);
        EXPECT_EQ(k.order, c->state.depth_order);
        // The rectangles hold the range sorted whichever way round it was given. One check reads
        // variant 0 and the other variant 1, as both must get the new range.
        EXPECT_EQ(std::fmin(k.stored_near, k.stored_far), c->state.viewport_variant[0].depth_min);
        EXPECT_EQ(std::fmax(k.stored_near, k.stored_far), c->state.viewport_variant[1].depth_max);
    }
    gles_clip_control(c, GL_LOWER_LEFT_EXT, GL_ZERO_TO_ONE_EXT);
    // With zero-to-one depth the scale is the full distance. The range is still 0 to 0.25 from the
    // last case, so it was worked out anew without another depth range call.
    EXPECT_FLOAT_EQ(0.25f, c->state.depth_scale);
    // Fixed point with 16 fraction bits: 0x8000 is 0.5 and 0x10000 is 1.0.
    gles_depth_rangex(c, 0x8000, 0x10000);
    EXPECT_EQ(0.5f, c->state.depth_near);
    EXPECT_EQ(1.0f, c->state.depth_far);

    // The same range again is applied only after a context of the other
    // clip depth mode has stored a range in between.
    const uint32_t applied = c->state.viewport_version;
    gles_depth_rangex(c, 0x8000, 0x10000);
    EXPECT_EQ(applied, c->state.viewport_version) << "unchanged";
    gles_context* other = Create(2);
    ASSERT_NE(nullptr, other);
    // The other context still has the default depth mode, so storing its range counts as the
    // change of mode in between.
    gles_depth_rangef(other, 0.25f, 0.75f);
    gles_depth_rangex(c, 0x8000, 0x10000);
    EXPECT_EQ(applied + 1, c->state.viewport_version) << "after the other mode";
    gles_depth_rangex(c, 0x8000, 0x10000);
    // One reapplication is enough; after it the same range counts as a repeat again.
    EXPECT_EQ(applied + 1, c->state.viewport_version);
}

TEST_F(GlesFixedState, PixelStorage)
{
    gles_context* es2 = Create(2);
    gles_context* es1 = Create(1);
    ASSERT_TRUE(es2 && es1);
    struct Row {
        gles_context* context;
        GLenum pname;
        GLint value;
        // Kind 0 marks a call that must be accepted, kind 1 is GL_INVALID_ENUM and kind 2 is
        // GL_INVALID_VALUE.
        uint32_t kind;
        gles_message_id message;
    };
    // On ES 2.0 a negative value is refused before the name is looked at, so an unknown name with
    // -1 gives a value error and with 1 an enum error. ES 1 doesn't know the row length at all, so
    // there the name is at fault. The accepted rows leave values that the checks below rely on.
    const Row rows[] = {
        {es2, GL_UNPACK_ROW_LENGTH, -1, 2, GLES_MESSAGE_PARAM_NOT_ACCEPTED}, {es1, GL_UNPACK_ROW_LENGTH, -1, 1, GLES_MESSAGE_PNAME_NOT_ACCEPTED},
        {es2, GL_PACK_ALIGNMENT, -1, 2, GLES_MESSAGE_ALIGNMENT_NOT_ACCEPTED},    {es1, GL_PACK_ALIGNMENT, -2, 2, GLES_MESSAGE_ALIGNMENT_NOT_ACCEPTED},
        {es2, GL_UNPACK_ALIGNMENT, 3, 2, GLES_MESSAGE_ALIGNMENT_NOT_ACCEPTED},   {es2, GL_UNPACK_ALIGNMENT, 8, 0, GLES_MESSAGE_NO_ERROR},
        {es2, 0x1234, 1, 1, GLES_MESSAGE_PNAME_NOT_ACCEPTED},                {es2, 0x1234, -1, 2, GLES_MESSAGE_PARAM_NOT_ACCEPTED},
        {es2, GL_UNPACK_SKIP_IMAGES, 7, 0, GLES_MESSAGE_NO_ERROR},  {es1, GL_PACK_ALIGNMENT, 2, 0, GLES_MESSAGE_NO_ERROR},
        {es2, GL_PACK_ROW_LENGTH, 0, 0, GLES_MESSAGE_NO_ERROR},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << std::hex << r.pname << " " << std::dec << r.value);
        gles_pixel_storei(r.context, r.pname, r.value);
        EXPECT_GL_ERROR(r.context, r.kind, r.message);
    }
    // The refused alignment 3 came before the accepted 8 and has left no trace.
    EXPECT_EQ(8, es2->state.unpack.alignment);
    EXPECT_EQ(2, es1->state.pack.alignment);
    gles_pixel_storei(es2, GL_UNPACK_IMAGE_HEIGHT, 0);
    gles_pixel_store out{};
    gles_get_unpack_state(es2, &out, 16, 9);
    // A row length or image height of 0 means that the size of the image applies, so the 16 and 9
    // passed in come back.
    EXPECT_EQ(16, out.row_length);
    EXPECT_EQ(9, out.image_height);
    EXPECT_EQ(0, out.skip_images) << "no 3D upload: skip images reads 0";
    // Set by hand to stand for a 3D upload; the 7 stored by the table above becomes visible with
    // it.
    es2->state.upload_3d = 1;
    gles_get_unpack_state(es2, &out, 16, 9);
    EXPECT_EQ(7, out.skip_images);
    EXPECT_EQ(9, out.image_height);
    gles_get_pack_state(es2, &out, 4, 3);
    EXPECT_EQ(4, out.row_length);
    EXPECT_EQ(3, out.image_height);
}

TEST_F(GlesFixedState, IndexedBindingsAndTheirCaches)
{
    gles_context* c = Create(3);
    ASSERT_NE(nullptr, c);
    gles_context_buffer* buffer = StoredBuffer(c, 7, 1024);
    ASSERT_NE(nullptr, buffer);
    // Added to the offsets below to work out the addresses that the draw path should find in the
    // caches.
    const uint64_t address = gles_context_buffer_address(buffer);
    ASSERT_NE(0u, address);
    // Read before binding, because the buffer already has references of its own and the test is
    // about the difference.
    const int32_t held = buffer->base.refcount;
    // The last argument binds the buffer as a whole. The size of 64 is still remembered and comes
    // back when the raw size is asked for.
    gles_indexed_binding_bind(c, GLES_TARGET_UNIFORM, 5, buffer, 0x100, 64, 1);
    EXPECT_EQ(held + 1, buffer->base.refcount);
    EXPECT_EQ(1u, buffer->uniform_binding_count);
    EXPECT_EQ(address + 0x100, c->state.uniform_cache[5].address);
    EXPECT_EQ(1024u, c->state.uniform_cache[5].size);
    // Bound whole: the size follows the buffer unless raw is asked for.
    gles_buffer_data(c, GL_COPY_WRITE_BUFFER, 4096, nullptr, GL_STATIC_DRAW);
    EXPECT_EQ(4096u, gles_indexed_binding_size(c, GLES_TARGET_UNIFORM, 5, 0));
    EXPECT_EQ(64u, gles_indexed_binding_size(c, GLES_TARGET_UNIFORM, 5, 1));
    EXPECT_EQ(4096u, c->state.uniform_cache[5].size) << "the new store reached the cache";
    EXPECT_EQ(gles_context_buffer_address(buffer) + 0x100, c->state.uniform_cache[5].address);
    // Cleared so that the bits found afterwards come from the unbinding alone.
    c->draw_state.uniform_dirty_mask = 0;
    gles_context_unbind_buffer(c, GLES_TARGET_UNIFORM, buffer);
    EXPECT_EQ(0u, c->state.uniform_cache[5].address);
    // Unbinding marks all ten low bits and not just the one binding that was dropped.
    EXPECT_EQ(0x3FF, c->draw_state.uniform_dirty_mask);
    // The reference taken by the bind is given back, and the buffer's own count of uniform
    // bindings returns to 0.
    EXPECT_EQ(held, buffer->base.refcount);
    EXPECT_EQ(0u, buffer->uniform_binding_count);
    EXPECT_EQ(nullptr, gles_indexed_binding_buffer(c, GLES_TARGET_UNIFORM, 5));

    // A range is cut at the end of the store for the draw path.
    gles_context_buffer* small = StoredBuffer(c, 8, 128);
    ASSERT_NE(nullptr, small);
    const uint64_t small_address = gles_context_buffer_address(small);
    // The store has 128 bytes. From offset 96 there are 32 left, so a range of 64 is cut to 32
    // while one of 16 stays whole. From offset 128 on nothing is left and the size is 0, but the
    // address is still the start plus the offset.
    const struct {
        uint64_t offset;
        uint64_t size;
        uint32_t cached;
    } ranges[] = {{96, 16, 16}, {96, 64, 32}, {128, 64, 0}, {256, 64, 0}};
    for (const auto& r : ranges) {
        SCOPED_TRACE(testing::Message() << "offset " << r.offset << " size " << r.size);
        // Here the last argument is 0, a bound range, so the size given counts and does not follow
        // the buffer.
        gles_indexed_binding_bind(c, GLES_TARGET_UNIFORM, 1, small, r.offset, r.size, 0);
        EXPECT_EQ(small_address + r.offset, c->state.uniform_cache[1].address);
        EXPECT_EQ(r.cached, c->state.uniform_cache[1].size);
    }
    // Shader storage past the end is still usable, with size 0.
    gles_indexed_binding_bind(c, GLES_TARGET_SHADER_STORAGE, 3, small, 256, 64, 0);
    EXPECT_EQ(1, gles_indexed_binding_prepare(c, GLES_TARGET_SHADER_STORAGE, 3, 0));
    EXPECT_EQ(small_address + 256, c->state.storage_cache[3].address);
    EXPECT_EQ(0u, c->state.storage_cache[3].size);
    // An atomic-counter range past the end is not; one inside is.
    gles_indexed_binding_bind(c, GLES_TARGET_ATOMIC_COUNTER, 2, small, 96, 64, 0);
    // 96 + 64 = 160 goes past the 128 bytes, and atomic counters are refused where the uniform
    // range above was merely cut.
    EXPECT_EQ(0, gles_indexed_binding_prepare(c, GLES_TARGET_ATOMIC_COUNTER, 2, 4));
    gles_indexed_binding_bind(c, GLES_TARGET_ATOMIC_COUNTER, 2, small, 64, 64, 0);
    EXPECT_EQ(1, gles_indexed_binding_prepare(c, GLES_TARGET_ATOMIC_COUNTER, 2, 4));
    // The last argument is the number of bytes needed: 4 fit into the range of 64 and 65 do not.
    EXPECT_EQ(0, gles_indexed_binding_prepare(c, GLES_TARGET_ATOMIC_COUNTER, 2, 65));
    EXPECT_EQ(small_address + 64, c->state.atomic_cache[2]);
    // Nothing was bound to uniform index 2; the buffer bound to atomic counter index 2 must not be
    // found there, as each target has its own bindings.
    EXPECT_EQ(0, gles_indexed_binding_prepare(c, GLES_TARGET_UNIFORM, 2, 0));
    // Storage not there yet: nothing usable.
    gles_context_buffer* empty = StoredBuffer(c, 9, 0);
    ASSERT_NE(nullptr, empty);
    // Binding a buffer without storage is allowed; it is the preparation for drawing that reports
    // it as not usable.
    gles_indexed_binding_bind(c, GLES_TARGET_SHADER_STORAGE, 4, empty, 0, 0, 1);
    EXPECT_EQ(0, gles_indexed_binding_prepare(c, GLES_TARGET_SHADER_STORAGE, 4, 0));
    EXPECT_EQ(0u, gles_indexed_binding_size(c, GLES_TARGET_SHADER_STORAGE, 4, 0));
}

TEST_F(GlesFixedState, TexelSurfaceViewsTheBufferMemoryFromTheOffset)
{
    gles_context* c = Create(3);
    ASSERT_NE(nullptr, c);
    // Each row gives the format id, the four channel selectors and the bytes per texel. Channels
    // that a format lacks read as zero, selector 4, except alpha, which reads as one, selector 5.
    const struct {
        GLenum internalformat;
        uint32_t id;
        uint32_t selectors[4];
        uint32_t texel_bytes;
    } cases[] = {
        {GL_R8, 9, {0, 4, 4, 5}, 1},         {GL_RG16F, 83, {0, 1, 4, 5}, 4},
        {GL_RGB32UI, 104, {0, 1, 2, 5}, 12}, {GL_RGBA32F, 109, {0, 1, 2, 3}, 16},
        {GL_RGBA8I, 42, {0, 1, 2, 3}, 4},    {GL_R16UI, 74, {0, 4, 4, 5}, 2},
    };
    gles_context_buffer* buffer = StoredBuffer(c, 3, 1024);
    ASSERT_NE(nullptr, buffer);
    cobj_surface_instance* memory = buffer->instance;
    ASSERT_NE(nullptr, memory);
    const uint64_t address = gles_context_buffer_address(buffer);
    // Taken before the loop, and each round must return to it, so a reference lost or kept in one
    // round fails there.
    const int32_t held = memory->refcount;
    for (const auto& t : cases) {
        SCOPED_TRACE(testing::Message() << "format 0x" << std::hex << t.internalformat);
        // 16 texels from byte 256. Even the largest texel, 16 bytes, needs just 256 bytes, so each
        // row fits into the 1024 of the buffer.
        cobj_surface* surface = gles_buffer_make_texel_surface(c, buffer, t.internalformat, 16, 256);
        ASSERT_NE(nullptr, surface);
        EXPECT_EQ(held + 1, memory->refcount) << "the surface holds the memory";
        const cobj_format word = cobj_surface_get_format(surface);
        EXPECT_EQ(t.id, cobj_format_id(word));
        for (uint32_t i = 0; i < 4; ++i) {
            // The selectors are read back through the swizzle getters, so the test does not depend
            // on where they sit in the format word.
            EXPECT_EQ(t.selectors[i], cobj_swizzle.get[i](&word)) << "selector " << i;
        }
        EXPECT_EQ(0u, cobj_format_layout(word));
        EXPECT_EQ(0u, word >> 32) << "neither the padded nor the VRLC flag";
        cobj_size size{};
        cobj_surface_get_size(surface, &size);
        EXPECT_EQ(16u, size.width);
        EXPECT_EQ(1u, size.height);
        EXPECT_EQ(1u, size.depth);
        cobj_plane planes[4];
        cobj_surface_get_plane_layout(surface, planes);
        // The plane points at the buffer's own allocation, which shows that no copy was made.
        EXPECT_EQ(reinterpret_cast<cobj_buffer_instance*>(memory)->memory.address, planes[0].memory.address);
        EXPECT_EQ(1024u, planes[0].size);
        // The offset is kept in the origin field while the size is still that of the whole buffer;
        // the sum checked next is what the hardware address comes to.
        EXPECT_EQ(256u, planes[0].origin);
        EXPECT_EQ(address + 256, planes[0].memory.address + planes[0].offset + planes[0].origin);
        // A single row with no padding: 16 texels of GL_RGB32UI take 16 * 12 = 192 bytes.
        EXPECT_EQ(static_cast<int32_t>(16 * t.texel_bytes), planes[0].row_stride);
        for (uint32_t p = 1; p < 4; ++p) {
            EXPECT_EQ(nullptr, planes[p].memory.block) << "plane " << p;
        }
        EXPECT_EQ(0, surface->instance->version) << "buffer contents are defined";
        // Released before the count is checked, as the surface owns the extra reference.
        cobj_surface_release(surface);
        EXPECT_EQ(held, memory->refcount) << "released with the surface";
    }
}

TEST_F(GlesFixedState, TexelSurfaceOnlyWithinTheMemoryAndForTexelFormats)
{
    gles_context* c = Create(3);
    ASSERT_NE(nullptr, c);
    gles_context_buffer* empty = StoredBuffer(c, 4, 0);
    gles_context_buffer* stored = StoredBuffer(c, 5, 1024);
    ASSERT_NE(nullptr, empty);
    ASSERT_NE(nullptr, stored);
    const int32_t held = stored->instance->refcount;
    // The field stored picks the buffer with 1024 bytes or the one without storage, and made tells
    // whether a surface is expected.
    const struct {
        const char* what;
        bool stored;
        GLenum internalformat;
        uint32_t width;
        uint64_t offset;
        bool made;
    } cases[] = {
        {"no storage yet", false, GL_RGBA8, 4, 0, false},
        {"not a texture buffer format", true, GL_RGB8, 4, 0, false},
        {"no format", true, 0, 4, 0, false},
        {"ends exactly at the end", true, GL_RGBA32F, 1, 1008, true},
        {"one byte past the end", true, GL_R8, 1, 1024, false},
        {"offset past the end", true, GL_R8, 0, 1025, false},
        {"range past the end", true, GL_RGBA32F, 16, 800, false},
        {"whole buffer", true, GL_RGBA8UI, 256, 0, true},
        {"texel count overflowing the row", true, GL_RGBA32F, 0x80000000u, 0, false},
    };
    // The limits are exact: GL_RGBA32F at 1008 ends at 1024 and passes, while 800 + 16 * 16 = 1056
    // does not. An offset of 1025 fails even with no texels. The last width times 16 bytes is
    // 2^35, which would wrap to 0 in 32 bits and appear to fit.
    for (const auto& t : cases) {
        SCOPED_TRACE(t.what);
        gles_context_buffer* buffer = t.stored ? stored : empty;
        cobj_surface* surface = gles_buffer_make_texel_surface(c, buffer, t.internalformat, t.width, t.offset);
        EXPECT_EQ(t.made, surface != nullptr);
        // A buffer without storage has no instance whose count could be read. For the other one a
        // refused surface must leave the count as it was.
        if (buffer->instance != nullptr) {
            EXPECT_EQ(surface != nullptr ? held + 1 : held, buffer->instance->refcount);
        }
        if (surface != nullptr) {
            cobj_surface_release(surface);
        }
    }
}

TEST_F(GlesFixedState, MovedBufferKeepsItsContentsAndTexelSurfacesTheOldMemory)
{
    gles_context* c = Create(3);
    ASSERT_NE(nullptr, c);
    // Without storage nothing moves.
    gles_context_buffer* empty = StoredBuffer(c, 4, 0);
    ASSERT_NE(nullptr, empty);
    // The return value 0 says that there was nothing to move, and no memory is allocated on the
    // side.
    EXPECT_EQ(0, gles_buffer_move_to_new_memory(empty));
    EXPECT_EQ(nullptr, empty->instance);

    std::vector<uint8_t> pattern(512);
    for (size_t i = 0; i < pattern.size(); ++i) {
        // 7 is odd, so the pattern takes on 256 different values before it repeats; contents that
        // arrive shifted by a few bytes would not match.
        pattern[i] = static_cast<uint8_t>(i * 7 + 1);
    }
    gles_context_buffer* buffer = StoredBuffer(c, 3, 512, pattern.data());
    ASSERT_NE(nullptr, buffer);
    cobj_surface_instance* old = buffer->instance;
    // An own reference keeps the old memory alive after the move, so its count and address can
    // still be read and its address isn't handed out again for the new memory.
    cobj_surface_instance_retain(old);
    // The surface covers 64 texels of 4 bytes from byte 128, that is bytes 128 to 383 of the 512.
    cobj_surface* surface = gles_buffer_make_texel_surface(c, buffer, GL_R32UI, 64, 128);
    ASSERT_NE(nullptr, surface);
    const uint64_t old_address = gles_context_buffer_address(buffer);
    const uint32_t version = buffer->base.version;

    EXPECT_EQ(1, gles_buffer_move_to_new_memory(buffer));
    ASSERT_NE(old, buffer->instance);
    EXPECT_NE(0u, buffer->flags & GLES_BUFFER_FLAG_GPU_WRITABLE);
    EXPECT_NE(version, buffer->base.version) << "other contexts learn of the move";
    // The buffer has given up its own reference; what remains is the one retained above and the
    // one of the surface.
    EXPECT_EQ(2, old->refcount) << "only the texel surface and this test still hold the old memory";
    EXPECT_NE(old_address, gles_context_buffer_address(buffer));
    EXPECT_EQ(pattern, InstanceBytes(buffer->instance)) << "contents move with the buffer";
    cobj_plane planes[4];
    cobj_surface_get_plane_layout(surface, planes);
    // The existing surface isn't redirected: it still views the old memory, which stays valid for
    // as long as the surface holds it.
    EXPECT_EQ(reinterpret_cast<cobj_buffer_instance*>(old)->memory.address, planes[0].memory.address);

    // Already moved: reported again without another allocation.
    cobj_surface_instance* moved = buffer->instance;
    EXPECT_EQ(1, gles_buffer_move_to_new_memory(buffer));
    EXPECT_EQ(moved, buffer->instance);
    // These two releases give back the last references to the old memory; the moved buffer is left
    // with the new one.
    cobj_surface_release(surface);
    cobj_surface_instance_release(old);
}

}  // namespace
