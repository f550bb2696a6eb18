// Blend state through GL contexts on the emulated device: the blend
// commands' errors and effects, the fixed-function decision, the packed
// per-target word, and the blend shaders the stand-in compiler generates
// into the driver context's cache.

#include <GLES3/gl32.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "gles/cstate/draw/pso/cblend_shader_cache.h"
#include "gles/cstate/draw/pso/cstate_blend_desc.h"
#include "gles/cstate/state/gles_blend.h"
#include "gles/cstate/tests/gles_state_fixture.h"
#include "platform/compiler/cmpbe_test_hooks.h"

namespace {

// The two packed words of a blend state, taken as a value so that a test can hold a copy from
// before a command and compare it whole. The defaulted comparison covers both words, so a change
// in either one shows.
struct Words {
    uint32_t blend;
    uint32_t control;
    bool operator==(const Words&) const = default;
};

Words WordsOf(const cblend_state& s)
{
    return Words{s.blend_word, s.control_word};
}

// Goes from the sized GL enum to its format row, from the row to a reference, and from the
// reference to the packed format word that the blend states take as their target format.
cobj_format SizedFormat(GLenum internal_format)
{
    const gles_format reference = gles_format_reference(gles_format_row_for_sized(internal_format));
    return gles_format_to_pixel_format(&reference);
}

// The table is indexed by the id held inside the packed format word, not by the word itself, so
// the word has to pass through cobj_format_id first.
uint32_t Row(cobj_format word, uint32_t column)
{
    return cobj_format_table[cobj_format_id(word)].column[column];
}

// Copies the eight bytes into an integer so that the tests can mask fields by bit number. The
// constants they compare with assume a little-endian host: the bytes 0D C5 50 3C 01 read back as
// 0x13C50C50D.
uint64_t Word64(const cblend_target_word& w)
{
    uint64_t value = 0;
    memcpy(&value, w.bytes, sizeof(value));
    return value;
}

class CblendState : public GlesStateTest {
protected:
    // A blend state of the driver context as a frame pass keeps one: bound
    // to a target of `format` in slot `index` of `count`, the program
    // writing every channel.
    cblend_state* Target(cobj_format format, uint32_t index = 0, uint32_t count = 1)
    {
        // The vector holds pointers, not the states themselves, because tests keep several
        // returned states at once and a growing vector of values would move the earlier ones.
        states.emplace_back(std::make_unique<cblend_state>());
        cblend_state* s = states.back().get();
        cblend_state_init(s, device, nullptr);
        cblend_state_set_target_format(s, &format, 0);
        cblend_state_set_target_slot(s, index, count);
        cblend_state_set_shader_output_mask(s, 0xF);
        return s;
    }
    // Each GL factor encodes to a pair, a type and a source operand, so f holds four pairs in the
    // order RGB source, RGB destination, alpha source, alpha destination. A failed ASSERT returns
    // from this helper alone: the test goes on with the factors the state had before, since the
    // setters come after all four encodings.
    static void Factors(cblend_state* s, GLenum src_rgb, GLenum dst_rgb, GLenum src_alpha, GLenum dst_alpha)
    {
        uint32_t f[8] = {};
        ASSERT_EQ(1, gles_blend_factor_encode(src_rgb, &f[0], &f[1]));
        ASSERT_EQ(1, gles_blend_factor_encode(dst_rgb, &f[2], &f[3]));
        ASSERT_EQ(1, gles_blend_factor_encode(src_alpha, &f[4], &f[5]));
        ASSERT_EQ(1, gles_blend_factor_encode(dst_alpha, &f[6], &f[7]));
        cblend_state_set_factors_rgb(s, f[0], f[1], f[2], f[3]);
        cblend_state_set_factors_alpha(s, f[4], f[5], f[6], f[7]);
    }
    // For tests that need just the status, where 0 is success. The outcome is then read from the
    // state's own fields, such as shader and ff_rgb_code.
    static int Build(cblend_state* s)
    {
        cblend_build_result out{};
        return cblend_state_build(s, &out);
    }
    // The states go first and the base fixture last, because they were initialised against the
    // fixture's device and may hold references to cached shaders. A test may already have released
    // a state itself, as the cache limit test does with its holder, so a second release has to be
    // harmless.
    void TearDown() override
    {
        for (auto& s : states) {
            cblend_state_release(s.get());
        }
        states.clear();
        GlesStateTest::TearDown();
    }
    const cobj_format rgba8 = SizedFormat(GL_RGBA8);
    const cobj_format rgb565 = SizedFormat(GL_RGB565);
    std::vector<std::unique_ptr<cblend_state>> states;
};

TEST_F(CblendState, EveryStateStartsWithTheDefaultWords)
{
    for (uint32_t major : {1u, 3u}) {
        gles_context* c = Create(major);
        ASSERT_NE(nullptr, c);
        for (uint32_t i = 0; i < CBLEND_STATE_COUNT; ++i) {
            // The word holds the RGB factors in bits 13 to 20 and the alpha factors from bit 24,
            // source in the low nibble of each. 0x01002000 therefore has 0x01 in both places,
            // which is ONE, ZERO. In the control word, 0x1E000 is the full colour mask in bits 13
            // to 16.
            EXPECT_EQ(0x01002000u, c->blend_states[i].blend_word) << major << " " << i;
            EXPECT_EQ(0x1E006u, c->blend_states[i].control_word) << major << " " << i;
            EXPECT_EQ(c, c->blend_states[i].context);
        }
    }
}

// Each command with bad arguments records its error and leaves every
// state's words as they were; the accepted ones change what they name.
TEST_F(CblendState, CommandErrorsAndEffects)
{
    struct Case {
        const char* what;
        uint32_t major;
        // A plain function pointer is enough because the lambdas capture nothing; the context
        // arrives as the argument.
        void (*call)(gles_context*);
        uint32_t kind;
        gles_message_id message;
    };
    // Two of the cases pass two bad arguments at once to pin the order of the checks. The indexed
    // factor command reports the factor ahead of buffer 9, while the indexed equation command
    // reports buffer 9 ahead of the mode.
    const Case cases[] = {
        {"advanced equation on ES 1.1", 1, [](gles_context* c) { gles_blend_equation(c, GL_MULTIPLY_KHR); },
         GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_MODE_NOT_ACCEPTED},
        {"constant colour source on ES 1.1", 1, [](gles_context* c) { gles_blend_func(c, GL_CONSTANT_COLOR, GL_ZERO); },
         GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_SFACTOR_NOT_ACCEPTED},
        {"saturate destination on ES 1.1", 1,
         [](gles_context* c) { gles_blend_func(c, GL_ONE, GL_SRC_ALPHA_SATURATE); }, GLES_ERROR_INVALID_ENUM,
         GLES_MESSAGE_DFACTOR_NOT_ACCEPTED},
        {"separate constant alpha destination on ES 1.1", 1,
         [](gles_context* c) { gles_blend_func_separate(c, GL_ONE, GL_ZERO, GL_ONE, GL_CONSTANT_ALPHA); },
         GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_DST_ALPHA_NOT_ACCEPTED},
        {"buffer 9", 3, [](gles_context* c) { gles_blend_funci(c, 9, GL_ONE, GL_ZERO); }, GLES_ERROR_INVALID_VALUE,
         GLES_MESSAGE_INVALID_BUFFER},
        {"factor before buffer", 3, [](gles_context* c) { gles_blend_funci(c, 9, 0x1234, GL_ZERO); },
         GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_SFACTOR_NOT_ACCEPTED},
        {"buffer before mode", 3, [](gles_context* c) { gles_blend_equationi(c, 9, 0x1234); },
         GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_INVALID_BUFFER},
        {"advanced alpha equation", 3,
         [](gles_context* c) { gles_blend_equation_separate(c, GL_FUNC_ADD, GL_MULTIPLY_KHR); },
         GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_MODE_ALPHA_NOT_ACCEPTED},
        {"advanced RGB equation, indexed", 3,
         [](gles_context* c) { gles_blend_equation_separatei(c, 1, GL_SCREEN_KHR, GL_FUNC_ADD); },
         GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_MODE_RGB_NOT_ACCEPTED},
        {"unknown destination alpha factor", 3,
         [](gles_context* c) { gles_blend_func_separatei(c, 2, GL_ONE, GL_ZERO, GL_ONE, 0x0309); },
         GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_DST_ALPHA_NOT_ACCEPTED},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        // A fresh context for each case keeps an error or a changed word of one case from reaching
        // the next.
        gles_context* c = Create(k.major);
        ASSERT_NE(nullptr, c);
        Words before[CBLEND_STATE_COUNT];
        for (uint32_t i = 0; i < CBLEND_STATE_COUNT; ++i) {
            before[i] = WordsOf(c->blend_states[i]);
        }
        k.call(c);
        EXPECT_GL_ERROR(c, k.kind, k.message);
        // All states are compared, not just the one named, because an unindexed command would
        // touch the whole array and a bad buffer index must not land in some other state.
        for (uint32_t i = 0; i < CBLEND_STATE_COUNT; ++i) {
            EXPECT_EQ(before[i], WordsOf(c->blend_states[i])) << i;
        }
    }

    gles_context* c = Create(3);
    ASSERT_NE(nullptr, c);
    gles_blend_equation(c, GL_FUNC_SUBTRACT);
    // The advanced equation has no alpha form, so it replaces the RGB field at bits 8 to 12 with 5
    // and leaves the alpha field at bits 21 to 23 at the 1 that GL_FUNC_SUBTRACT stored. Without
    // the first command the alpha check could not tell a kept value from a default.
    gles_blend_equation(c, GL_MULTIPLY_KHR);
    EXPECT_NO_GL_ERROR(c);
    // The unindexed commands set the whole array, so any index would do here; 5 shows that the
    // effect goes past state 0.
    const cblend_state& s = c->blend_states[5];
    EXPECT_EQ(5, s.equation_rgb);
    EXPECT_EQ(5u, (s.blend_word >> 8) & 0x1F);
    EXPECT_EQ(1u, (s.blend_word >> 21) & 7) << "the alpha bits keep the last basic equation";
    // With the source in the low nibble and the destination in the high one, the RGB byte of state
    // 3 becomes 0x76 and its alpha byte 0x01. State 2 must still show 0x01 in both.
    gles_blend_func_separatei(c, 3, GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA, GL_ONE, GL_ZERO);
    EXPECT_NO_GL_ERROR(c);
    // SRC_ALPHA packs as (3 << 1), ONE_MINUS_SRC_ALPHA as (3 << 1) | 1.
    EXPECT_EQ(0x6u | (0x7u << 4), (c->blend_states[3].blend_word >> 13) & 0xFF);
    EXPECT_EQ(0x01u, c->blend_states[3].blend_word >> 24);
    EXPECT_EQ(0x01u, (c->blend_states[2].blend_word >> 13) & 0xFF) << "the other states keep their factors";
    EXPECT_EQ(0x01u, c->blend_states[2].blend_word >> 24);
}

TEST_F(CblendState, OnlyChangesSubmitTheHeldBackDraw)
{
    gles_context* c = Create(3);
    ASSERT_NE(nullptr, c);
    // The steps run in order on one context and build on each other. Buffer 4 already has
    // SRC_ALPHA, ONE when the first indexed call names it, because the unindexed call two steps
    // earlier set every buffer; moving a step would change the expected counts.
    const struct {
        const char* what;
        void (*call)(gles_context*);
        uint32_t submits;
    } steps[] = {
        {"current factors", [](gles_context* x) { gles_blend_func(x, GL_ONE, GL_ZERO); }, 0},
        {"new factors", [](gles_context* x) { gles_blend_func(x, GL_SRC_ALPHA, GL_ONE); }, 1},
        {"the same again", [](gles_context* x) { gles_blend_func(x, GL_SRC_ALPHA, GL_ONE); }, 0},
        {"indexed, current", [](gles_context* x) { gles_blend_funci(x, 4, GL_SRC_ALPHA, GL_ONE); }, 0},
        {"indexed, new", [](gles_context* x) { gles_blend_funci(x, 4, GL_ONE, GL_ONE); }, 1},
        {"enable buffer 3", [](gles_context* x) { gles_enablei(x, GL_BLEND, 3); }, 1},
        {"enable buffer 3 again", [](gles_context* x) { gles_enablei(x, GL_BLEND, 3); }, 0},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        // The counter runs on through the steps, so each step is judged by the difference it makes
        // and not by the total.
        const uint32_t before = c->draw_state.deferred_submits;
        step.call(c);
        EXPECT_NO_GL_ERROR(c);
        EXPECT_EQ(step.submits, c->draw_state.deferred_submits - before);
    }
    EXPECT_EQ(1, gles_get_blend_enable(c, 3));
    EXPECT_EQ(0, gles_get_blend_enable(c, 2));
}

TEST_F(CblendState, ColourMaskOfOneBufferOrAll)
{
    gles_context* c = Create(3);
    ASSERT_NE(nullptr, c);
    // Red is bit 0 and alpha bit 3, so red and blue give 0x5. The other states keep 0xF, and the
    // getter must agree with bits 13 to 16 of the control word it stands for.
    gles_color_maski(c, 2, GL_TRUE, GL_FALSE, GL_TRUE, GL_FALSE);
    EXPECT_NO_GL_ERROR(c);
    for (uint32_t i = 0; i < CBLEND_STATE_COUNT; ++i) {
        EXPECT_EQ(i == 2 ? 0x5u : 0xFu, gles_get_color_mask(c, i)) << i;
        EXPECT_EQ(gles_get_color_mask(c, i), (c->blend_states[i].control_word >> 13) & 0xF) << i;
    }
    // The unindexed command overrides the mask set for buffer 2 as well: green alone is 0x2 in all
    // states.
    gles_color_mask(c, GL_FALSE, GL_TRUE, GL_FALSE, GL_FALSE);
    for (uint32_t i = 0; i < CBLEND_STATE_COUNT; ++i) {
        EXPECT_EQ(0x2u, gles_get_color_mask(c, i)) << i;
    }
}

TEST(CblendCodes, FactorEncodingAndCodeTables)
{
    // In the known rows type 2 takes the operand as it is and type 3 takes one minus it, so the
    // constant alpha factor and its complement share operand 5. The last row is an enum that is no
    // factor.
    const struct {
        GLenum factor;
        int known;
        uint32_t type;
        uint32_t source;
    } factors[] = {
        {GL_ONE_MINUS_CONSTANT_ALPHA, 1, 3, 5},
        {GL_SRC_ALPHA_SATURATE, 1, 2, 7},
        {GL_CONSTANT_COLOR, 1, 2, 6},
        {GL_ONE_MINUS_DST_COLOR, 1, 3, 2},
        {0x0309, 0, 99, 99},
    };
    for (const auto& f : factors) {
        // The outputs start at 99, a value no known row expects, so the unknown factor's row
        // proves that a failed encoding writes neither of them.
        uint32_t type = 99;
        uint32_t source = 99;
        EXPECT_EQ(f.known, gles_blend_factor_encode(f.factor, &type, &source)) << std::hex << f.factor;
        EXPECT_EQ(f.type, type) << std::hex << f.factor;
        EXPECT_EQ(f.source, source) << std::hex << f.factor;
    }
    // A triple lists the equation, then type and operand of the source factor, then type and
    // operand of the destination factor. Types 0 and 1 are ZERO and ONE, so {0, 1, 0, 0, 0} is
    // ONE, ZERO with ADD. For the SRC_ALPHA pair the low byte 3 names the form and the high byte 5
    // the operand, giving 0x503.
    const struct {
        cblend_triple triple;
        uint16_t code;
    } codes[] = {
        {{0, 1, 0, 0, 0}, 0x122},                 // replace
        {{0, 0, 0, 1, 0}, 0x931},                 // keep
        {{0, 2, 2, 2, 1}, 1073},                  // cross pair, ADD
        {{2, 2, 2, 3, 1}, 1203},                  // cross pair, REVERSE_SUBTRACT
        {{1, 3, 2, 2, 1}, 1202},                  // cross pair, SUBTRACT
        {{0, 2, 3, 3, 3}, 3 + (5 << 8)},          // SRC_ALPHA, ONE_MINUS_SRC_ALPHA
        {{1, 2, 5, 3, 5}, 27 + (7 << 8)},         // constant alpha, SUBTRACT
    };
    for (const auto& c : codes) {
        EXPECT_EQ(c.code, cblend_ff_code(&c.triple)) << c.triple.equation << " " << c.triple.source;
    }
    // The second argument says whether the draw has several targets. Constant alpha passes with 0
    // and fails with 1, which is what the shader tests below use to force a shader. The min
    // equation is refused even for one target.
    const cblend_triple constant_alpha{0, 2, 5, 0, 0};
    EXPECT_EQ(1, cblend_ff_supported(&constant_alpha, 0));
    EXPECT_EQ(0, cblend_ff_supported(&constant_alpha, 1)) << "several targets need a shader";
    const cblend_triple min{3, 1, 0, 1, 0};
    EXPECT_EQ(0, cblend_ff_supported(&min, 0));
}

// The fixed-function decision, table by table.
TEST_F(CblendState, FixedFunctionFolding)
{
    // The folding below is expected of a normalised target; an integer format would turn the state
    // into a replace whatever its factors, as the target class test shows.
    ASSERT_EQ(COBJ_CLASS_UNORM, Row(rgba8, COBJ_COL_CLASS));
    {
        SCOPED_TRACE("constant (0, 0, 0, 1) folds the RGB factors to ZERO, ONE: keep");
        cblend_state* s = Target(rgba8);
        cblend_state_set_enable(s, 1);
        cblend_state_set_constant_color(s, 0, 0, 0, 1);
        // With an RGB constant of zero, CONSTANT_COLOR is 0 and its complement is 1, so the RGB
        // half becomes ZERO, ONE. The alpha half is given as ZERO, ONE directly. Both halves then
        // carry the keep code 0x931, and just that agreement sets keeps_destination.
        Factors(s, GL_CONSTANT_COLOR, GL_ONE_MINUS_CONSTANT_COLOR, GL_ZERO, GL_ONE);
        ASSERT_EQ(0, Build(s));
        EXPECT_EQ(nullptr, s->shader);
        EXPECT_EQ(0x931u, s->ff_rgb_code);
        EXPECT_EQ(0x931u, s->ff_alpha_code);
        EXPECT_EQ(1, s->keeps_destination);
        cblend_target_word w{};
        cblend_state_encode(s, 1, &w);
        // Bits 0 and 1 are the blend mode and bits 26 to 29 the channel mask. Both have to be zero
        // for a target whose contents stay as they are.
        EXPECT_EQ(0u, Word64(w) & (0x3ull | (0xFull << 26))) << "nothing is written to the target";
    }
    {
        SCOPED_TRACE("the same constant with glBlendFunc: alpha factors become constant alpha");
        cblend_state* s = Target(rgba8);
        cblend_state_set_enable(s, 1);
        cblend_state_set_constant_color(s, 0, 0, 0, 1);
        // The alpha half of CONSTANT_COLOR reads the constant's alpha, so it turns into the
        // constant alpha pair: form 3 with operand byte 7, or 0x703. It is not folded further
        // although alpha is 1, so the halves differ and the state still has to blend.
        Factors(s, GL_CONSTANT_COLOR, GL_ONE_MINUS_CONSTANT_COLOR, GL_CONSTANT_COLOR, GL_ONE_MINUS_CONSTANT_COLOR);
        ASSERT_EQ(0, Build(s));
        EXPECT_EQ(nullptr, s->shader);
        EXPECT_EQ(0x931u, s->ff_rgb_code);
        EXPECT_EQ(3u + (7u << 8), s->ff_alpha_code);
        cblend_target_word w{};
        cblend_state_encode(s, 1, &w);
        EXPECT_EQ(1u, Word64(w) & 3) << "fixed-function blending";
    }
    {
        SCOPED_TRACE("R = G = B = A: constant colour becomes constant alpha");
        cblend_state* s = Target(rgba8);
        cblend_state_set_enable(s, 1);
        // No constant is set here, so the case runs on the one that cblend_state_init leaves,
        // whose four components have to be equal. The colour factor can then be read from constant
        // alpha, which fixed function accepts for a single target.
        Factors(s, GL_CONSTANT_COLOR, GL_ZERO, GL_ONE, GL_ZERO);
        ASSERT_EQ(0, Build(s));
        EXPECT_EQ(nullptr, s->shader);
        EXPECT_EQ(33u + (7u << 8), s->ff_rgb_code) << "(VALUE, constant alpha) with ZERO";
    }
}

TEST_F(CblendState, TargetClassesAndMasks)
{
    const cobj_format rgba8ui = SizedFormat(GL_RGBA8UI);
    ASSERT_EQ(COBJ_CLASS_UINT, Row(rgba8ui, COBJ_COL_CLASS));
    {
        SCOPED_TRACE("integer target: replace whatever the blending");
        cblend_state* s = Target(rgba8ui);
        cblend_state_set_enable(s, 1);
        Factors(s, GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA, GL_ONE, GL_ONE);
        ASSERT_EQ(0, Build(s));
        // Blending is enabled with factors that would read the target, yet the integer class wins:
        // the state counts as a replace and asks for neither a destination read nor a shader.
        EXPECT_EQ(1, cblend_state_is_replace(s));
        EXPECT_EQ(0, s->reads_destination);
        EXPECT_EQ(nullptr, s->shader);
    }
    {
        SCOPED_TRACE("colour mask 7");
        cblend_state* with_alpha = Target(rgba8);
        cblend_state* without_alpha = Target(rgb565);
        for (cblend_state* s : {with_alpha, without_alpha}) {
            // Mask 7 leaves alpha unwritten. RGBA8 stores an alpha value that must survive, so the
            // write needs the old pixel; RGB565 has no alpha, so mask 7 already covers all it
            // stores and nothing has to be read.
            cblend_state_set_color_mask(s, 7);
            ASSERT_EQ(0, Build(s));
        }
        EXPECT_EQ(1, with_alpha->reads_destination);
        EXPECT_EQ(0, without_alpha->reads_destination);
    }
    {
        SCOPED_TRACE("blend word of SRC_ALPHA, ONE_MINUS_SRC_ALPHA, exact bytes");
        cblend_state* s = Target(rgba8);
        cblend_state_set_enable(s, 1);
        Factors(s, GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA, GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
        ASSERT_EQ(0, Build(s));
        ASSERT_EQ(0x503u, s->ff_rgb_code);
        cblend_target_word w{};
        cblend_state_encode(s, 1, &w);
        // The bytes are spelled out to pin the order in memory. They read as 0x13C50C50D, with
        // mode 1 in bits 0 and 1 and the mask 0xF in bits 26 to 29. Encoding the same state as
        // disabled takes away those two fields, 0x3C000000 and 1, and leaves 0x10050C50C.
        const uint8_t expected[8] = {0x0D, 0xC5, 0x50, 0x3C, 0x01, 0, 0, 0};
        EXPECT_EQ(0, memcmp(expected, w.bytes, 8)) << std::hex << Word64(w);
        cblend_state_encode(s, 0, &w);
        EXPECT_EQ(0x10050C50Cull, Word64(w)) << "a disabled target: no mode, no channels";
    }
    {
        SCOPED_TRACE("no target");
        cblend_state* s = Target(rgba8);
        // A null format unbinds the target. The build still succeeds, and the word differs from
        // that of a disabled target: here the channel mask stays, there it is cleared.
        cblend_state_set_target_format(s, nullptr, 0);
        ASSERT_EQ(0, Build(s));
        cblend_target_word w{};
        cblend_state_encode(s, 1, &w);
        EXPECT_EQ(0xFull << 26, Word64(w)) << "mode 0 with the mask kept";
    }
}

class CblendShaders : public CblendState {
protected:
    // A state that needs a blend shader: constant alpha with two targets.
    cblend_state* ShaderState(float alpha, uint32_t index = 0)
    {
        // The count of 2 is what rules out fixed function, since constant alpha passes there with
        // one target alone. The slot index is part of the shader key, so two states that differ
        // just in index get different shaders.
        cblend_state* s = Target(rgba8, index, 2);
        cblend_state_set_enable(s, 1);
        // The four components differ, so the constant cannot be treated as a single grey value,
        // and a test can change red or alpha separately to see which of them matters to the key.
        cblend_state_set_constant_color(s, 0.25f, 0.5f, 0.75f, alpha);
        Factors(s, GL_CONSTANT_ALPHA, GL_ZERO, GL_ONE, GL_ZERO);
        return s;
    }
    // The compiler's recording lives as long as the fixture object, which the test framework
    // creates anew for each test. The tests read the number of generated blend shaders and their
    // input words through it.
    CmpbeTestRecording recording;
};

TEST_F(CblendShaders, TwoTargetsWithConstantAlphaGetAShader)
{
    cblend_state* two = ShaderState(0.5f);
    cblend_state* one = ShaderState(0.5f);
    // This state has the same blending as the other and is moved to a lone target before its
    // build, so the target count is the one thing that decides between shader and fixed function.
    cblend_state_set_target_slot(one, 0, 1);
    ASSERT_EQ(0, Build(two));
    ASSERT_EQ(0, Build(one));
    ASSERT_NE(nullptr, two->shader);
    EXPECT_EQ(nullptr, one->shader) << "one target blends constant alpha in fixed function";
    ASSERT_EQ(1u, cmpbe_test_record_blend_count());
    const uint32_t* words = cmpbe_test_record_blend_words(0);
    // The expected descriptor is put together from the built state in two steps, the words first
    // and then the packed constant colour, because the generator receives both. The slot word
    // follows it at index 8 of the recorded input, 0 for target 0.
    cblend_descriptor expected{};
    cblend_state_descriptor(two, &expected);
    cblend_constant_color_pack(two, &expected);
    EXPECT_EQ(0, memcmp(&expected, words, sizeof(expected))) << "the generator gets the packed descriptor";
    EXPECT_EQ(0u, words[8]) << "and the slot word";
    EXPECT_EQ(1u, cblend_cache_count(device));
    // The cache holds a reference of its own, so an entry outlives the state that asked for it and
    // a later state with the same key can still find it.
    EXPECT_EQ(2, two->shader->reference_count) << "the cache's and the state's";
    EXPECT_NE(0u, two->shader->code_word);
    cblend_target_word w{};
    cblend_state_encode(two, 1, &w);
    EXPECT_EQ(2u, Word64(w) & 3);
}

TEST_F(CblendShaders, EquivalentStatesShareOneShader)
{
    struct Change {
        const char* what;
        void (*change)(cblend_state*);
        bool same;
    };
    // The key takes in just what the blend uses. A logic-op code counts for nothing while logic op
    // is off, and a constant alpha blend ignores red, so those two changes share the shader; a new
    // alpha value needs its own.
    const Change changes[] = {
        {"logic-op code while logic op is off", [](cblend_state* s) { cblend_state_set_logic_op(s, 6); }, true},
        {"red of a constant-alpha state", [](cblend_state* s) { cblend_state_set_constant_color(s, 1, 0.5f, 0.75f, 0.5f); },
         true},
        {"alpha of a constant-alpha state",
         [](cblend_state* s) { cblend_state_set_constant_color(s, 0.25f, 0.5f, 0.75f, 0.125f); }, false},
    };
    for (const Change& k : changes) {
        SCOPED_TRACE(k.what);
        cblend_state* base = ShaderState(0.5f);
        cblend_state* other = ShaderState(0.5f);
        k.change(other);
        ASSERT_EQ(0, Build(base));
        // The count is taken after the base state's build, because that build may generate or may
        // find an entry left by an earlier round. What is added afterwards belongs to the other
        // state alone.
        const uint32_t generated = cmpbe_test_record_blend_count();
        ASSERT_EQ(0, Build(other));
        EXPECT_EQ(k.same, base->shader == other->shader);
        EXPECT_EQ(k.same ? generated : generated + 1, cmpbe_test_record_blend_count());
    }
    {
        SCOPED_TRACE("constant of a state whose factors use none");
        cblend_state* s = Target(rgba8);
        cblend_state_set_enable(s, 1);
        // Alpha to one needs a shader even with a single target, which gives a shader state whose
        // factors, still the defaults, use no constant. Setting a constant then and building again
        // must come back to the same entry.
        cblend_state_set_alpha_to_one(s, 1);
        ASSERT_EQ(0, Build(s));
        cblend_shader* first = s->shader;
        ASSERT_NE(nullptr, first);
        cblend_state_set_constant_color(s, 0.5f, 0.5f, 0.25f, 0.125f);
        ASSERT_EQ(0, Build(s));
        EXPECT_EQ(first, s->shader);
    }
}

// A replaced shader moves into the ring of retired ones and is released
// when the ring comes round to its slot again, 24 changes later.
TEST_F(CblendShaders, RetiredShadersLiveForTwentyFourChanges)
{
    cblend_state* s = ShaderState(0.0f);
    ASSERT_EQ(0, Build(s));
    cblend_shader* first = s->shader;
    ASSERT_NE(nullptr, first);
    // The first change retires the shader of the initial build, which then has two references, the
    // cache's and the ring's. It keeps both through change 24. Change 25 needs the same ring slot
    // and drops the ring's reference, leaving 1; the cache's own reference is what keeps the
    // pointer readable.
    for (uint32_t change = 1; change <= CBLEND_RETIRED_SHADERS + 1; ++change) {
        // Steps of 1/64 are exact in a float, so no two changes share an alpha value or the
        // initial 0. A repeated value would find an old entry and the count of changes would be
        // off.
        cblend_state_set_constant_color(s, 0.25f, 0.5f, 0.75f, static_cast<float>(change) / 64.0f);
        ASSERT_EQ(0, Build(s));
        ASSERT_NE(first, s->shader);
        EXPECT_EQ(change <= CBLEND_RETIRED_SHADERS ? 2 : 1, first->reference_count) << change;
    }
}

TEST_F(CblendShaders, TheCacheGrowsPastItsLimitOnlyWhileTheHeadIsHeld)
{
    // The holder is built first so that its shader becomes the oldest entry, the head of the
    // cache. As long as this state refers to it, that entry cannot be reused.
    cblend_state* holder = ShaderState(0.0f);
    ASSERT_EQ(0, Build(holder));
    cblend_state* s = ShaderState(0.0f, 1);
    // The loop starts at 1 because the holder's entry already counts, so the cache is exactly full
    // at the end. Steps of 1/1024 give each build a key of its own.
    for (uint32_t i = 1; i < CBLEND_CACHE_LIMIT; ++i) {
        cblend_state_set_constant_color(s, 0.25f, 0.5f, 0.75f, static_cast<float>(i) / 1024.0f);
        ASSERT_EQ(0, Build(s)) << i;
    }
    ASSERT_EQ(CBLEND_CACHE_LIMIT, cblend_cache_count(device));
    // One more new key on a full cache: the head is the entry that would be recycled, but the
    // holder still refers to it, so the cache grows by one instead of taking a shader that is in
    // use.
    cblend_state_set_constant_color(s, 0.25f, 0.5f, 0.75f, 0.75f);
    ASSERT_EQ(0, Build(s));
    EXPECT_EQ(CBLEND_CACHE_LIMIT + 1, cblend_cache_count(device)) << "the held head is not recycled";
    // With the holder's reference gone just the cache holds the head, so the next new key takes
    // over its place. The count then stays at one above the limit; it does not shrink back.
    cblend_state_release(holder);
    cblend_state_set_constant_color(s, 0.25f, 0.5f, 0.75f, 0.875f);
    ASSERT_EQ(0, Build(s));
    EXPECT_EQ(CBLEND_CACHE_LIMIT + 1, cblend_cache_count(device)) << "the free head is recycled";
}

// Two different keys under one hash: both entries stay cached and the map
// names the newer one, so a third lookup of the older key generates again.
TEST_F(CblendShaders, AHashCollisionKeepsBothEntries)
{
    // With blending and logic op off only the low byte of the blend word
    // and the control word outside the logic-op code are hashed:
    // h = ((slot ^ seed) * P ^ low byte) * P ^ control.  Two low bytes whose
    // products differ only where a control word may differ collide once
    // the control words make up the difference.
    const uint64_t slot_part = (0xFFFFFFFFull ^ CBLEND_HASH_SEED) * CBLEND_HASH_PRIME;
    // Two keys hash alike when product(a) ^ control a equals product(b) ^ control b, so the two
    // products must differ by exactly what the control words differ by. That is why the search
    // works on the XOR of products and not on whole hashes.
    const auto product = [&](uint32_t low) { return (slot_part ^ low) * CBLEND_HASH_PRIME; };
    const uint32_t base_control = 0x1E000u;
    uint32_t found[2] = {};
    uint32_t controls[2] = {};
    bool collided = false;
    for (uint32_t a = 0; a < 0x40 && !collided; ++a) {
        for (uint32_t b = a + 1; b < 0x40 && !collided; ++b) {
            const uint64_t difference = product(a) ^ product(b);
            // The difference has to fit in a control word, so its upper 32 bits must be zero, and
            // it must leave the low five bits alone, because the logic-op code there is not hashed
            // while logic op is off.
            if ((difference >> 32) == 0 && (difference & 0x1F) == 0) {
                found[0] = a;
                found[1] = b;
                controls[0] = base_control;
                // XORing the difference into the second control word cancels it in the hash: both
                // keys end at product(a) ^ base_control.
                controls[1] = base_control ^ static_cast<uint32_t>(difference);
                collided = true;
            }
        }
    }
    ASSERT_TRUE(collided);
    cblend_descriptor descriptors[2] = {};
    cblend_shader_key keys[2];
    for (uint32_t i = 0; i < 2; ++i) {
        descriptors[i].blend_word = found[i];
        descriptors[i].control_word = controls[i];
        // Slot -1 is the 0xFFFFFFFF that goes into the hash as slot_part above. Any other slot
        // would spoil the pair that the search found.
        cblend_shader_key_make(&descriptors[i], -1, &keys[i]);
    }
    ASSERT_EQ(keys[0].hash, keys[1].hash);
    // Equal hashes alone do not make a collision worth testing. The descriptors must also fail the
    // full comparison, or the second request would simply share the first shader.
    ASSERT_EQ(0, cblend_shader_key_matches(&keys[0], &descriptors[1], -1));

    cblend_state* older = Target(rgba8);
    cblend_state* newer = Target(rgba8);
    cblend_state* again = Target(rgba8);
    // The shaders are requested directly with the made-up descriptors, not through
    // cblend_state_build, which would derive descriptors from the states' own words.
    ASSERT_EQ(0, cblend_get_blend_shader(older, &descriptors[0], cmpbe_blend_shadergen_generate_shader));
    ASSERT_EQ(0, cblend_get_blend_shader(newer, &descriptors[1], cmpbe_blend_shadergen_generate_shader));
    ASSERT_NE(nullptr, older->shader);
    ASSERT_NE(nullptr, newer->shader);
    EXPECT_NE(older->shader, newer->shader);
    EXPECT_EQ(2u, cblend_cache_count(device)) << "both entries stay";
    EXPECT_EQ(0, older->shader->in_map);
    EXPECT_EQ(1, newer->shader->in_map) << "the map names the newer one";
    const uint32_t generated = cmpbe_test_record_blend_count();
    // The lookup reaches the newer entry under this hash, the key comparison rejects it, and the
    // older entry cannot be reached through the map. The result is a duplicate: a third entry with
    // the same key as the first.
    ASSERT_EQ(0, cblend_get_blend_shader(again, &descriptors[0], cmpbe_blend_shadergen_generate_shader));
    EXPECT_EQ(generated + 1, cmpbe_test_record_blend_count()) << "the older key is generated again";
    EXPECT_NE(older->shader, again->shader);
    EXPECT_EQ(3u, cblend_cache_count(device));
}

TEST_F(CblendShaders, AFailedGeneratorLeavesTheStateDirty)
{
    cblend_state* s = ShaderState(0.5f);
    // The first build meets the failure and returns 2. The state must stay dirty and the cache
    // empty; a clean state would make the next build skip the work and the draw would go on
    // without its shader.
    cmpbe_test_fail_blend_shaders(0, 1);
    cblend_build_result out{};
    EXPECT_EQ(2, cblend_state_build(s, &out));
    EXPECT_EQ(nullptr, s->shader);
    EXPECT_EQ(1, s->dirty);
    EXPECT_EQ(0u, cblend_cache_count(device));
    EXPECT_EQ(0, cblend_state_build(s, &out)) << "the next draw tries again";
    EXPECT_NE(nullptr, out.shader);
    // The same result struct served the failed build too, so changed and shader here show that the
    // retry filled it in.
    EXPECT_EQ(1, out.changed);
}

TEST_F(CblendShaders, ProgramFlagsReachTheEntry)
{
    // Bit 0x2 sets program_flag, while 0x1, 0x4 and 0x10 each mark the shader as reading the
    // destination. They are tried one at a time so that one bit cannot cover for another.
    const struct {
        uint32_t flags;
        uint8_t program_flag;
        uint8_t reads_destination;
    } cases[] = {{0x0, 0, 0}, {0x1, 0, 1}, {0x2, 1, 0}, {0x4, 0, 1}, {0x10, 0, 1}};
    float alpha = 0.0f;
    for (const auto& k : cases) {
        SCOPED_TRACE(k.flags);
        cmpbe_test_set_blend_flags(k.flags);
        // The flags are recorded when a shader is generated. A repeated alpha would find the
        // cached entry of an earlier round with that round's flags, so each round moves on to a
        // new key, 0.125 to 0.625.
        alpha += 0.125f;
        cblend_state* s = ShaderState(alpha);
        ASSERT_EQ(0, Build(s));
        ASSERT_NE(nullptr, s->shader);
        EXPECT_EQ(k.program_flag, s->shader->program_flag);
        EXPECT_EQ(k.reads_destination, s->shader->reads_destination);
        EXPECT_NE(0u, s->shader->program_value) << "the register figure";
    }
}

// The generator blocks until both threads are inside it, so that both
// generate and upload the same shader; the second to insert finds the
// first's entry and frees its own upload.
TEST_F(CblendShaders, TwoThreadsGeneratingOneKeyEndWithOneEntry)
{
    // The gate is passed as a plain function pointer and cannot capture, so what the two threads
    // share has to be static. It outlives the test, which is why inside is set back to 0 before
    // each run.
    static std::mutex mutex;
    static std::condition_variable arrived;
    static int inside;
    inside = 0;
    const cblend_generator_fn gate = [](const blend_shader_state* state, uint32_t* size, uint32_t reserved,
                                        void* (*allocate)(uint32_t), void (*release)(void*)) -> void* {
        {
            std::unique_lock<std::mutex> lock(mutex);
            ++inside;
            arrived.notify_all();
            // Waiting gives up the mutex, so the second thread can enter and wake the first. The
            // 30 second limit keeps the test from hanging if just one thread ever generates; the
            // check of inside further down then reports it.
            arrived.wait_for(lock, std::chrono::seconds(30), [] { return inside >= 2; });
        }
        // The lock's scope has ended here, so both threads generate and upload at the same time,
        // which is the overlap that the insertion has to sort out.
        return cmpbe_blend_shadergen_generate_shader(state, size, reserved, allocate, release);
    };
    cblend_state* a = ShaderState(0.5f);
    cblend_state* b = ShaderState(0.5f);
    cblend_descriptor descriptor{};
    cblend_state_descriptor(a, &descriptor);
    int status[2] = {-1, -1};
    std::thread first([&] { status[0] = cblend_get_blend_shader(a, &descriptor, gate); });
    std::thread second([&] { status[1] = cblend_get_blend_shader(b, &descriptor, gate); });
    first.join();
    second.join();
    EXPECT_EQ(0, status[0]);
    EXPECT_EQ(0, status[1]);
    EXPECT_EQ(2, inside) << "both generated";
    ASSERT_NE(nullptr, a->shader);
    EXPECT_EQ(a->shader, b->shader);
    EXPECT_EQ(1u, cblend_cache_count(device));
    // One reference belongs to the cache and one to each of the two states. A lost duplicate or a
    // missed count would show up here.
    EXPECT_EQ(3, a->shader->reference_count);
}

// The blend entries of a draw's pipeline-state descriptor.
class CblendDescriptors : public CblendShaders {
protected:
    // A draw of `count` attached targets of RGBA8 that the program writes
    // whole, each target's state built by `setup`.
    cstate_blend_draw Draw(uint32_t count, void (*setup)(cblend_state*, uint32_t))
    {
        cstate_blend_draw draw{};
        draw.target_count = count;
        // The low `count` bits: 4 targets give 0xF and 0 targets give 0, so a draw without targets
        // needs no special case.
        draw.target_mask = (1u << count) - 1;
        draw.api = GLES_API_ES2;
        draw.has_linked_program = 1;
        // The outputs take four bits per target, so this marks all eight targets as written.
        // 0xF0FF, used below, leaves out target 2.
        draw.linked_outputs = 0xFFFFFFFFull;
        for (uint32_t i = 0; i < count; ++i) {
            draw.blend_targets[i] = Target(rgba8, i, count);
            draw.written_masks[i] = 0xF;
            setup(draw.blend_targets[i], i);
        }
        return draw;
    }
    // This overload hides the base fixture's Build for a single state, so the tests of this class
    // and those derived from it call cblend_state_build for that.
    int Build(cstate_blend_draw& draw) { return cstate_pso_build_blend(&draw, &blocks); }
    uint64_t Entry(uint32_t target) const
    {
        uint64_t value = 0;
        // Turns the entry's bit position into a byte offset, which works because the entries start
        // on byte boundaries.
        memcpy(&value, pso.bytes + (CSTATE_PSO_BSD_FIRST_BIT + CSTATE_PSO_BSD_BITS * target) / 8, sizeof(value));
        return value;
    }
    uint32_t Mode(uint32_t target) const { return gles_block_load(pso, cstate_pso_bsd(target).blend_mode); }
    uint32_t UseDest(uint32_t target) const { return gles_block_load(pso, cstate_pso_bsd(target).use_dest); }
    uint32_t TileLoad() const
    {
        // Puts the two load switches into one number, the ISD's as bit 0 and the DSD's as bit 1.
        // They belong together: the tests expect 0 or 3, and a 1 or 2 would mean that just one
        // block was updated.
        return gles_block_load(isd, CSTATE_ISD_LOAD_TILE_ENABLE) | gles_block_load(dsd, CSTATE_DSD_LOAD_CMD_ENABLE)
                                                                        << 1;
    }
    static void AlphaBlending(cblend_state* s, uint32_t)
    {
        cblend_state_set_enable(s, 1);
        Factors(s, GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA, GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
    }
    cstate_pso pso{};
    cstate_fsd fsd{};
    cstate_dsd dsd{};
    cstate_isd isd{};
    // Holds pointers to the four blocks above. A test clears a block by assigning a zeroed one to
    // it, which leaves these pointers valid.
    cstate_blend_descriptors blocks{&pso, &fsd, &dsd, &isd};
};

TEST_F(CblendDescriptors, PerTargetWordsOfOneAndFourTargets)
{
    cstate_blend_draw one = Draw(1, AlphaBlending);
    ASSERT_EQ(0, Build(one));
    // The encoded word of the blend state plus Fp16SuppressEnable.
    EXPECT_EQ(0x13C50C50Dull | (1ull << 35), Entry(0));
    EXPECT_EQ(nullptr, one.target_words[0]);
    EXPECT_EQ(0, one.no_color_output);
    EXPECT_EQ(0u, TileLoad());

    // Cleared so that entry 0 of the first draw cannot pass for the second draw's result.
    pso = cstate_pso{};
    cstate_blend_draw four = Draw(4, AlphaBlending);
    four.linked_outputs = 0xF0FF;  // output 2 is not written
    ASSERT_EQ(0, Build(four));
    const uint64_t blended = 0x13C50C50Dull | (1ull << 35);
    // Target 2 is attached but its output is not written, so it gets the word of a disabled
    // target, with neither mode nor channels but with bit 35. Entries 4 to 7 lie past the target
    // count and stay entirely zero.
    const uint64_t expected[8] = {blended, blended, 0x10050C50Cull | (1ull << 35), blended, 0, 0, 0, 0};
    for (uint32_t i = 0; i < 8; ++i) {
        EXPECT_EQ(expected[i], Entry(i)) << "target " << i;
    }
}

TEST_F(CblendDescriptors, OneShaderTargetTurnsTheOthersIntoShaders)
{
    for (uint32_t flags : {0u, 0x4u}) {
        SCOPED_TRACE(flags);
        // Set ahead of the build because the flags go into a shader when it is generated; 0x4 is
        // one of those that mark it as reading the destination.
        cmpbe_test_set_blend_flags(flags);
        pso = cstate_pso{};
        // Target 1 needs a shader (alpha to one); target 0 blends in fixed
        // function until the conversion.  Neither blend reads the target, so
        // the destination read is the script's alone.
        cstate_blend_draw draw = Draw(2, [](cblend_state* s, uint32_t i) {
            cblend_state_set_enable(s, 1);
            Factors(s, GL_SRC_ALPHA, GL_ZERO, GL_SRC_ALPHA, GL_ZERO);
            cblend_state_set_alpha_to_one(s, i == 1 ? 1 : 0);
        });
        // Distinct keys per pass: the constant colour takes no part, the
        // dither bit does.
        for (uint32_t i = 0; i < 2; ++i) {
            cblend_state_set_dither_disable(draw.blend_targets[i], flags != 0);
        }
        ASSERT_EQ(0, Build(draw));
        for (uint32_t i = 0; i < 2; ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(CBLEND_MODE_SHADER, Mode(i));
            ASSERT_NE(nullptr, draw.target_words[i]);
            EXPECT_EQ(draw.target_words[i], draw.blend_targets[i]->shader);
            EXPECT_EQ(flags != 0 ? 1u : 0u, UseDest(i)) << "the shader's destination-read flag";
        }
        // The two states differ in slot index and in alpha to one, so they cannot share a cache
        // entry.
        EXPECT_NE(draw.target_words[0], draw.target_words[1]);
        // The destination-read flag alone does not load the tile at this stage, even in the pass
        // that sets UseDest. That switch is thrown later by cstate_link_blend_shaders.
        EXPECT_EQ(0u, TileLoad());
    }
    pso = cstate_pso{};
    cstate_blend_draw single = Draw(1, [](cblend_state* s, uint32_t i) {
        AlphaBlending(s, i);
        // Just the logic-op code is set, with logic op itself off, so it gives no reason for a
        // shader and the lone target stays in fixed function.
        cblend_state_set_logic_op(s, 5);
    });
    ASSERT_EQ(0, Build(single));
    EXPECT_EQ(CBLEND_MODE_FIXED, Mode(0)) << "one target converts nothing";
}

TEST_F(CblendDescriptors, FramebufferReadUsesTheDestination)
{
    for (uint32_t count : {1u, 2u}) {
        SCOPED_TRACE(count);
        pso = cstate_pso{};
        // The load switches live in these two blocks, so both are cleared along with the PSO;
        // otherwise the second round would pass on the first round's bits.
        isd = cstate_isd{};
        dsd = cstate_dsd{};
        cstate_blend_draw draw = Draw(count, AlphaBlending);
        draw.has_read_mask = 1;
        draw.framebuffer_read_mask = 1;
        ASSERT_EQ(0, Build(draw));
        for (uint32_t i = 0; i < CSTATE_BLEND_TARGETS; ++i) {
            // With one target just entry 0 gets the flag, while with two targets all eight entries
            // get it, those past the target count included.
            EXPECT_EQ(i < (count == 1 ? 1u : 8u) ? 1u : 0u, UseDest(i)) << i;
        }
        for (uint32_t i = 0; i < count; ++i) {
            // The targets were set up for plain alpha blending, so the shader mode comes from the
            // framebuffer read alone, and it applies to a single target too.
            EXPECT_EQ(CBLEND_MODE_SHADER, Mode(i)) << i;
        }
        EXPECT_EQ(3u, TileLoad()) << "the tile is loaded";
    }
}

TEST_F(CblendDescriptors, DrawsThatWriteNoColour)
{
    {
        SCOPED_TRACE("rendering disabled");
        cstate_blend_draw draw = Draw(1, AlphaBlending);
        gles_block_store(pso, CSTATE_PSO_RENDERING_DISABLE, 1);
        // A copy of the whole block is compared afterwards, because with rendering disabled the
        // build must not touch any bit of it. The states stay dirty, so a later draw still builds
        // them.
        const cstate_pso before = pso;
        ASSERT_EQ(0, Build(draw));
        EXPECT_EQ(0, memcmp(&before, &pso, sizeof(pso)));
        EXPECT_EQ(1, draw.no_color_output);
        EXPECT_EQ(1, draw.blend_targets[0]->dirty) << "nothing was built";
    }
    {
        SCOPED_TRACE("no targets");
        pso = cstate_pso{};
        cstate_blend_draw draw = Draw(0, AlphaBlending);
        ASSERT_EQ(0, Build(draw));
        EXPECT_EQ(1, draw.no_color_output);
    }
}

TEST_F(CblendDescriptors, AlphaToOneReachesOnlyTheFirstEntryOfAnEs1Draw)
{
    gles_context* es1 = Create(1);
    ASSERT_NE(nullptr, es1);
    for (uint32_t api : {GLES_API_ES1, GLES_API_ES2}) {
        SCOPED_TRACE(api);
        pso = cstate_pso{};
        // Both states ask for alpha to one, yet the descriptor bit may appear in entry 0 alone and
        // for ES 1.1 alone. No context is attached here; the block below covers that case.
        cstate_blend_draw draw = Draw(2, [](cblend_state* s, uint32_t) { cblend_state_set_alpha_to_one(s, 1); });
        draw.api = api;
        ASSERT_EQ(0, Build(draw));
        EXPECT_EQ(api == GLES_API_ES1 ? 1u : 0u, gles_block_load(pso, cstate_pso_bsd(0).alpha_to_one));
        EXPECT_EQ(0u, gles_block_load(pso, cstate_pso_bsd(1).alpha_to_one));
    }
    {
        SCOPED_TRACE("an ES 1.1 context blends target 0 in a shader");
        pso = cstate_pso{};
        cstate_blend_draw draw = Draw(1, AlphaBlending);
        draw.api = GLES_API_ES1;
        // The same alpha blending stays in fixed function for one target elsewhere. Attaching the
        // ES 1.1 context is what makes it a shader here, without a tile load.
        draw.context = es1;
        es1->draw_state.active_draw_buffers = 1;
        ASSERT_EQ(0, Build(draw));
        EXPECT_EQ(CBLEND_MODE_SHADER, Mode(0));
        EXPECT_NE(nullptr, draw.target_words[0]);
        EXPECT_EQ(0u, TileLoad());
    }
}

// The linkage of the targets' blend shaders to the fragment stage.
class CblendLinkage : public CblendDescriptors {
protected:
    static constexpr uint32_t kKey = 0x40;
    static constexpr uint32_t kPc = 0x1000;
    void SetUp() override
    {
        CblendDescriptors::SetUp();
        for (uint32_t i = 0; i < 3; ++i) {
            variants[i] = cstate_fragment_variant{16, 64, 0x3, 0, {}, nullptr};
            cstate_fsd block{};
            gles_block_store(block, CSTATE_FSD_PC, kPc);
            // Each variant's block carries its own number in bits 10 to 15: 5, 6 or 7. After
            // linking, the low six bits of the output size tell whose properties were copied.
            gles_block_store(block, gles_block_field<cstate_fsd>{10, 6}, 5 + i);
            gles_block_store(block, CSTATE_FSD_FS_ON, 1);
            gles_block_store(block, CSTATE_FSD_ALLOW_PF_ONLY_VIRTUAL_RELEASE, 1);
            memcpy(variants[i].properties, block.bytes, sizeof(block.bytes));
        }
        link.current = &current;
        link.key = kKey;
        link.user = this;
        // Logs each key asked for, so tests can check the choice and the number of lookups. Added
        // to the base key 0x40, 4 stands for depth from the shader, 2 for blend shader targets and
        // 6 for both; other keys find nothing.
        link.find_variant = [](void* user, uint32_t key) -> const cstate_fragment_variant* {
            auto* self = static_cast<CblendLinkage*>(user);
            self->looked_up.push_back(key);
            return key == (kKey | 4) ? &self->variants[0]
                                     : (key == kKey + 2 ? &self->variants[1]
                                                        : (key == kKey + 6 ? &self->variants[2] : nullptr));
        };
        link.frame_manager_word = 1;
    }
    // Two targets: 0 blends in fixed function, 1 in a blend shader.
    cstate_blend_draw ShaderOnTarget1()
    {
        cstate_blend_draw draw = Draw(2, AlphaBlending);
        cblend_state_set_alpha_to_one(draw.blend_targets[1], 1);
        cblend_build_result out{};
        // Linking needs a finished shader on target 1, so this state is built here, and the PSO
        // fields that the linkage reads are then written by hand instead of by
        // cstate_pso_build_blend. The caller has to clear the PSO before this call, not after it.
        EXPECT_EQ(0, cblend_state_build(draw.blend_targets[1], &out));
        for (uint32_t i = 0; i < 2; ++i) {
            gles_block_store(pso, cstate_pso_bsd(i).color_write_mask, 0xF);
            gles_block_store(pso, cstate_pso_bsd(i).blend_mode, i == 1 ? CBLEND_MODE_SHADER : CBLEND_MODE_FIXED);
        }
        return draw;
    }
    uint32_t Distance(const cblend_shader* shader, uint32_t rank) const
    {
        // Measures from the jump of the given rank to the shader, in units of eight bytes. With a
        // low code word of 0x2000 and rank 1 this is 0x2000 - 16 - 0x1040 = 4016, or 502 units.
        // The arithmetic is signed and 64 bits wide because a shader may lie below the fragment
        // code, which gives a negative distance.
        return static_cast<uint32_t>((static_cast<int64_t>(static_cast<uint32_t>(shader->code_word)) -
                                      16 * static_cast<int64_t>(rank) - (kPc + 64)) >>
                                     3);
    }
    cstate_fragment_variant variants[3];
    cstate_fragment_variant current{16, 64, 0x3, 0, {}, nullptr};
    cstate_blend_link link{};
    std::vector<uint32_t> looked_up;
};

TEST_F(CblendLinkage, OnlyTheShaderTargetGetsAJump)
{
    cstate_blend_draw draw = ShaderOnTarget1();
    const cblend_shader* shader = draw.blend_targets[1]->shader;
    ASSERT_NE(nullptr, shader);
    // A returned variant replaces the current one. Here it is the one for blend shader targets,
    // found with a single lookup.
    EXPECT_EQ(&variants[1], cstate_link_blend_shaders(&draw, &link, &blocks));
    EXPECT_EQ(std::vector<uint32_t>{kKey + 2}, looked_up);
    // Target 0 blends in fixed function and gets 2, the value for no jump, as do the unused
    // targets. Target 1 has rank 1 because the variant's mask 0x3 gives both targets a slot.
    EXPECT_EQ(2u, link.start_values[0]);
    EXPECT_EQ(Distance(shader, 1), link.start_values[1]) << "rank 1";
    for (uint32_t i = 2; i < CSTATE_BLEND_TARGETS; ++i) {
        EXPECT_EQ(2u, link.start_values[i]);
    }
    EXPECT_EQ(6u | 64u, gles_block_load(fsd, CSTATE_FSD_OUTPUT_SIZE)) << "bits 10-15 of the block, bit 0 as bit 6";
    EXPECT_EQ(0u, gles_block_load(fsd, CSTATE_FSD_ALLOW_PF_ONLY_VIRTUAL_RELEASE));
    // The field holds groups of four registers, rounded up, less one: a figure of 5 needs two
    // groups and is stored as 1.
    EXPECT_EQ((shader->program_value + 3) / 4 - 1, gles_block_load(fsd, CSTATE_FSD_TOTAL_SIZE));
    EXPECT_EQ(CBLEND_MODE_PLAIN, Mode(1)) << "nothing reads the destination: the jump alone blends";
    EXPECT_EQ(0u, TileLoad());
}

TEST_F(CblendLinkage, ReadingTheDestinationSwitchesTheTileReadOn)
{
    const struct {
        const char* what;
        bool use_dest;
        uint8_t late_fragment;
    } cases[] = {{"a shader that reads the destination", true, 0}, {"a late-fragment executable", false, 1}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        pso = cstate_pso{};
        isd = cstate_isd{};
        dsd = cstate_dsd{};
        cstate_blend_draw draw = ShaderOnTarget1();
        // Two separate causes are tried, the shader's flag in the PSO entry and the late-fragment
        // mark of the current executable. Either one must keep target 1 in shader mode and switch
        // on both tile loads.
        gles_block_store(pso, cstate_pso_bsd(1).use_dest, k.use_dest ? 1 : 0);
        current.late_fragment = k.late_fragment;
        EXPECT_EQ(&variants[1], cstate_link_blend_shaders(&draw, &link, &blocks));
        EXPECT_EQ(1u, UseDest(1));
        EXPECT_EQ(CBLEND_MODE_SHADER, Mode(1));
        EXPECT_EQ(0u, UseDest(0)) << "target 0 takes no part";
        EXPECT_EQ(3u, TileLoad());
    }
}

TEST_F(CblendLinkage, DepthFromTheShaderPicksItsVariant)
{
    gles_block_store(dsd, CSTATE_DSD_DEPTH_DATA_SOURCE, 3);
    cstate_blend_draw none = Draw(1, AlphaBlending);
    gles_block_store(pso, cstate_pso_bsd(0).color_write_mask, 0xF);
    // Null tells the caller to keep its variant, although a depth variant was looked up. Its
    // properties still reach the FSD, as the 5 in the output size shows.
    EXPECT_EQ(nullptr, cstate_link_blend_shaders(&none, &link, &blocks)) << "the current variant stays";
    EXPECT_EQ(std::vector<uint32_t>{kKey | 4}, looked_up);
    EXPECT_EQ(5u, gles_block_load(fsd, CSTATE_FSD_OUTPUT_SIZE) & 0x3F);
    EXPECT_EQ(1u, gles_block_load(fsd, CSTATE_FSD_ALLOW_PF_ONLY_VIRTUAL_RELEASE)) << "kept for the depth variant";

    looked_up.clear();
    // The DSD is left alone on purpose of the sequence: depth still comes from the shader, so
    // adding a blend shader target moves the key from 0x44 to 0x46.
    pso = cstate_pso{};
    cstate_blend_draw shaded = ShaderOnTarget1();
    EXPECT_EQ(&variants[2], cstate_link_blend_shaders(&shaded, &link, &blocks));
    EXPECT_EQ(std::vector<uint32_t>{kKey + 6}, looked_up);

    looked_up.clear();
    link.frame_manager_word = 5;
    pso = cstate_pso{};
    cstate_blend_draw plain = Draw(1, AlphaBlending);
    EXPECT_EQ(nullptr, cstate_link_blend_shaders(&plain, &link, &blocks));
    EXPECT_TRUE(looked_up.empty()) << "frame word 5 takes the depth rule away; no target takes part";
}

// A target's slot rank counts the targets up to it that have a jump slot,
// so a target without a slot of its own jumps from the last slot before
// it and one before every slot gets no jump; a single target jumps only
// when it is attached and has the slot.
TEST_F(CblendLinkage, EachShaderTargetJumpsFromTheSlotOfItsRank)
{
    struct Case {
        const char* what;
        uint32_t count;
        uint32_t attached;
        uint32_t slots;    // the variant's targets with a jump slot
        uint32_t shaders;  // the targets that blend in a blend shader
        int32_t ranks[4];  // value i: the slot rank it jumps from, -1 none
    };
    // The rank is the number of slots up to and including the target, less one. In the first row
    // the slots 0xB are targets 0, 1 and 3, so targets 1 and 2 both count two slots and get rank
    // 1, and target 3 counts three and gets rank 2. Target 0 has no shader and so no jump.
    const Case cases[] = {
        {"target 2 has no slot: it takes target 1's", 4, 0xF, 0xB, 0xE, {-1, 1, 1, 2}},
        {"target 0 lies before every slot", 2, 0x3, 0x2, 0x3, {-1, 0, -1, -1}},
        {"one attached target with its slot", 1, 0xFF, 0x1, 0x1, {0, -1, -1, -1}},
        {"one target that has no slot", 1, 0xFF, 0x2, 0x1, {-1, -1, -1, -1}},
        {"one target that is not attached", 1, 0xFE, 0x1, 0x1, {-1, -1, -1, -1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        pso = cstate_pso{};
        fsd = cstate_fsd{};
        isd = cstate_isd{};
        dsd = cstate_dsd{};
        // Set before linking because the slots are read from the variant that the lookup returns,
        // and key 0x42 leads to this one.
        variants[1].target_mask = c.slots;
        cstate_blend_draw draw = Draw(c.count, AlphaBlending);
        // Replaces the mask that Draw derived from the count, so that a target can have a state
        // and a shader without being attached.
        draw.target_mask = c.attached;
        for (uint32_t i = 0; i < c.count; ++i) {
            if ((c.shaders & (1u << i)) != 0) {
                cblend_state_set_alpha_to_one(draw.blend_targets[i], 1);
                cblend_build_result out{};
                ASSERT_EQ(0, cblend_state_build(draw.blend_targets[i], &out));
                ASSERT_NE(nullptr, draw.blend_targets[i]->shader);
            }
            gles_block_store(pso, cstate_pso_bsd(i).color_write_mask, 0xF);
            gles_block_store(pso, cstate_pso_bsd(i).blend_mode,
                             (c.shaders & (1u << i)) != 0 ? CBLEND_MODE_SHADER : CBLEND_MODE_FIXED);
        }
        // The variant for shader targets is chosen even in the rows where no target ends up with a
        // jump; the start values alone say whether one exists.
        EXPECT_EQ(&variants[1], cstate_link_blend_shaders(&draw, &link, &blocks));
        uint32_t need = 0;
        for (uint32_t i = 0; i < CSTATE_BLEND_TARGETS; ++i) {
            const int32_t rank = i < 4 ? c.ranks[i] : -1;
            if (rank < 0) {
                EXPECT_EQ(2u, link.start_values[i]) << "value " << i;
                continue;
            }
            const cblend_shader* shader = draw.blend_targets[i]->shader;
            EXPECT_EQ(Distance(shader, static_cast<uint32_t>(rank)), link.start_values[i]) << "value " << i;
            need = std::max(need, (shader->program_value + 3) / 4);
        }
        // The register need is the largest among the shaders that are jumped to. When none is, the
        // field must stay 0, and subtracting one from a need of 0 would wrap.
        EXPECT_EQ(need != 0 ? need - 1 : 0u, gles_block_load(fsd, CSTATE_FSD_TOTAL_SIZE))
            << "only a jumping target's shader sizes the registers";
    }
}

TEST_F(CblendLinkage, FixedFunctionFragmentStageBlendsTargetZero)
{
    const struct {
        const char* what;
        bool shader;
        uint32_t samples;
    } cases[] = {{"no blend shader", false, 1}, {"a blend shader, multisampled", true, 4}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        pso = cstate_pso{};
        fsd = cstate_fsd{};
        dsd = cstate_dsd{};
        isd = cstate_isd{};
        cstate_blend_draw draw = Draw(1, AlphaBlending);
        cblend_state_set_alpha_to_one(draw.blend_targets[0], k.shader ? 1 : 0);
        cblend_build_result out{};
        ASSERT_EQ(0, cblend_state_build(draw.blend_targets[0], &out));
        // The blocks are filled with values opposite to the expected ones, so that each check
        // below proves a write and not a value that was there already.
        gles_block_store(fsd, CSTATE_FSD_PC, kPc);
        gles_block_store(fsd, CSTATE_FSD_ALLOW_PF_ONLY_VIRTUAL_RELEASE, 1);
        gles_block_store(fsd, CSTATE_FSD_IB_COUNT, 7);
        gles_block_store(dsd, CSTATE_DSD_LOAD_DEPTH_ENABLE, 1);
        gles_block_store(dsd, CSTATE_DSD_EZ_END_PIPE, 1);
        gles_block_store(isd, CSTATE_ISD_NUM_NORMAL_ATTR, 3);
        // The kind of each entry sits from bit 14 up. With per-sample shading kinds 0 and 1 become
        // 2 while 3 stays, and the low bits, here 0x5, must survive the change.
        uint32_t nad[3] = {0u << 14, 1u << 14 | 0x5, 3u << 14};
        uint32_t start = 0;
        int resource_steps = 0;
        cstate_fixed_blend fixed{4, 32, &start,
                                 [](void* user) {
                                     ++*static_cast<int*>(user);
                                     return 0;
                                 },
                                 &resource_steps, k.samples, k.samples, nad, 3};
        EXPECT_EQ(0, cstate_setup_fixed_function_blend(&draw, &fixed, &blocks));
        EXPECT_EQ(1, resource_steps);
        // The mode and the destination flag are set even when the state has no blend shader, since
        // this fragment stage does the blending for target 0 in either case.
        EXPECT_EQ(CBLEND_MODE_SHADER, Mode(0));
        EXPECT_EQ(1u, UseDest(0));
        const cblend_shader* shader = draw.blend_targets[0]->shader;
        if (k.shader) {
            ASSERT_NE(nullptr, shader);
            // There is a single jump here, so no rank enters: the distance runs from 32 bytes past
            // the program start, again in units of eight bytes.
            EXPECT_EQ(static_cast<uint32_t>((static_cast<int64_t>(static_cast<uint32_t>(shader->code_word)) -
                                             (kPc + 32)) >>
                                            3),
                      start);
            EXPECT_EQ((shader->program_value + 3) / 4 - 1, gles_block_load(fsd, CSTATE_FSD_TOTAL_SIZE));
        } else {
            EXPECT_EQ(nullptr, shader);
            // Without a blend shader the start value is an explicit marker. The variable began at
            // 0, so the check shows that it was written.
            EXPECT_EQ(CSTATE_BLEND_START_UNUSED, start);
            EXPECT_EQ(0u, gles_block_load(fsd, CSTATE_FSD_TOTAL_SIZE)) << "one slot for four components";
        }
        EXPECT_EQ(3u, TileLoad());
        EXPECT_EQ(0u, gles_block_load(dsd, CSTATE_DSD_LOAD_DEPTH_ENABLE));
        EXPECT_EQ(0u, gles_block_load(dsd, CSTATE_DSD_EZ_END_PIPE));
        EXPECT_EQ(1u, gles_block_load(dsd, CSTATE_DSD_BIT65));
        EXPECT_EQ(1u, gles_block_load(fsd, CSTATE_FSD_FS_ON));
        EXPECT_EQ(0u, gles_block_load(fsd, CSTATE_FSD_ALLOW_PF_ONLY_VIRTUAL_RELEASE));
        EXPECT_EQ(0u, gles_block_load(fsd, CSTATE_FSD_IB_COUNT));
        // The sample count alone decides this, and the three blocks have to agree on it.
        const uint32_t per_sample = k.samples > 1 ? 1 : 0;
        EXPECT_EQ(per_sample, gles_block_load(fsd, CSTATE_FSD_SAMPLE_SHADING));
        EXPECT_EQ(per_sample, gles_block_load(dsd, CSTATE_DSD_SAMPLE_SHADING));
        EXPECT_EQ(per_sample, gles_block_load(isd, CSTATE_ISD_SAMPLE_SHADING));
        const uint32_t expected_nad[3] = {per_sample != 0 ? 2u << 14 : 0u, (per_sample != 0 ? 2u : 1u) << 14 | 0x5,
                                          3u << 14};
        for (uint32_t i = 0; i < 3; ++i) {
            EXPECT_EQ(expected_nad[i], nad[i]) << i;
        }
    }

    // Without the stage's resource step nothing binds the fragment
    // resources: the set-up must not answer as if it had.
    cstate_blend_draw draw = Draw(1, AlphaBlending);
    uint32_t start = 0;
    cstate_fixed_blend missing{4, 32, &start, nullptr, nullptr, 1, 1, nullptr, 0};
    // Status 3 reports the missing callback. Returning 0 would let the caller draw with resources
    // that were never bound.
    EXPECT_EQ(3, cstate_setup_fixed_function_blend(&draw, &missing, &blocks));
}

TEST_F(CblendLinkage, FixedFunctionSampleShadingStaysInsideTheEntryArray)
{
    // The count field names more entries than the stage handed over; the
    // words past the array are someone else's and must keep their values.
    cstate_blend_draw draw = Draw(1, AlphaBlending);
    cblend_build_result out{};
    ASSERT_EQ(0, cblend_state_build(draw.blend_targets[0], &out));
    // The count field says 63 while the array is handed over with a length of 2, so the smaller of
    // the two must limit the loop.
    gles_block_store(isd, CSTATE_ISD_NUM_NORMAL_ATTR, 63);
    // The three words past the end hold kinds 0 and 1, which the per-sample change would turn into
    // 2. An overrun is therefore visible in any of them, without leaving the test's own array for
    // the first three steps.
    uint32_t words[5] = {0u << 14, 1u << 14, 0u << 14, 0u << 14, 1u << 14};
    uint32_t start = 0;
    cstate_fixed_blend fixed{4, 32, &start, [](void*) { return 0; }, nullptr, 4, 4, words, 2};
    EXPECT_EQ(0, cstate_setup_fixed_function_blend(&draw, &fixed, &blocks));
    const uint32_t expected[5] = {2u << 14, 2u << 14, 0u << 14, 0u << 14, 1u << 14};
    for (uint32_t i = 0; i < 5; ++i) {
        EXPECT_EQ(expected[i], words[i]) << i;
    }
}

}  // namespace
