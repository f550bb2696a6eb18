// State queries: one table of (API version, pname, requested type) against
// the values or the error it must give, the pname table's shape, indexed,
// internal-format and precision queries.
#include <GLES3/gl32.h>
#include <GLES2/gl2ext.h>
#include <GLES/gl.h>
#include <GLES/glext.h>
#include <string.h>

#include <vector>

#include "gles/cstate/state/gles_convert.h"
#include "gles/cstate/objects/gles_query.h"
#include "gles/cstate/state/gles_state.h"
#include "gles/cstate/tests/gles_state_fixture.h"

namespace {

using GlesQuery = GlesStateTest;

// Checks the values, conversions and errors that a context's query functions give, on contexts
// made by the shared fixture. Query() folds the typed getters into one call that returns doubles,
// so a single table can mix booleans, floats, fixed-point and integers, while the tests of null
// outputs, indexed, format and precision queries call the getters directly. A test sets state
// through the setters or straight in the context, queries it, then looks at the output and the
// pending error. Outputs mostly start from a filler such as 0, -1 or -7, which tells an untouched
// slot from a written one.
enum Api { ES1, ES2 };

// Runs the typed query of that API version for a requested type into a
// zero-filled buffer of 8-byte slots; the values come back as 64-bit
// integers (floats as their value, booleans and ints sign-extended).
struct Got {
    int answered;
    // The decoded values in the order the getter wrote them. A double holds integers exactly up to
    // 2^53, far above the largest one expected here, 86400000000000, so exact comparison is sound.
    std::vector<double> values;
};

// The getter follows the context's own api_version, then the bytes are decoded by type. count only
// limits the decoding: the getter is not told it and may write more, as long as it stays within
// the 1024 bytes of out. With 8 bytes for an int64, count must not exceed 128.
Got Query(gles_context* c, GLenum pname, uint32_t type, uint32_t count)
{
    // Aligned to 8 because the same bytes are handed out as a GLint64 pointer. The zero fill is
    // part of the contract too: for a refused query the caller expects to read back zeros.
    alignas(8) uint8_t out[8 * 128] = {};
    // Stays 1 where an ES1 boolean, float or int getter runs, since those calls yield no result
    // here; an ES1 failure shows only in the pending error.
    int answered = 1;
    switch (type) {
    // A type outside the five cases calls no getter at all, and the untouched zeros are then
    // decoded as 64-bit integers by the default branch of the second switch.
    case GLES_VALUE_BOOLEAN:
        if (c->api_version == GLES_API_ES1) {
            gles1_get_booleanv(c, pname, out);
        } else {
            answered = gles_get_booleanv(c, pname, out);
        }
        break;
    case GLES_VALUE_FLOAT:
        if (c->api_version == GLES_API_ES1) {
            gles1_get_floatv(c, pname, reinterpret_cast<GLfloat*>(out));
        } else {
            answered = gles_get_floatv(c, pname, reinterpret_cast<GLfloat*>(out));
        }
        break;
    case GLES_VALUE_INT:
        if (c->api_version == GLES_API_ES1) {
            gles1_get_integerv(c, pname, reinterpret_cast<GLint*>(out));
        } else {
            answered = gles_get_integerv(c, pname, reinterpret_cast<GLint*>(out));
        }
        break;
    case GLES_VALUE_INT64:
        // Int64 and fixed queries use one entry for both API versions, so there is no ES1 branch
        // here or in the next case.
        answered = gles_get_integer64v(c, pname, reinterpret_cast<GLint64*>(out));
        break;
    case GLES_VALUE_FIXED:
        answered = gles_get_fixedv(c, pname, reinterpret_cast<GLfixed*>(out));
        break;
    }
    Got got{answered, {}};
    // Values lie packed at the size of their own type. The third value is at byte 2 for a boolean,
    // byte 8 for a float, int or fixed, and byte 16 for an int64; a wrong stride would mix
    // neighbouring values.
    for (uint32_t i = 0; i < count; ++i) {
        switch (type) {
        case GLES_VALUE_BOOLEAN:
            got.values.push_back(out[i]);
            break;
        case GLES_VALUE_FLOAT: {
            float f;
            // Copied with memcpy because reading a byte array through a float pointer would break
            // the aliasing rules; the integer branches do the same.
            memcpy(&f, out + 4 * i, 4);
            got.values.push_back(f);
            break;
        }
        case GLES_VALUE_INT:
        // Fixed values stay as raw 16.16 words: 1.0 comes back as 65536, so expected values must
        // carry that factor themselves.
        case GLES_VALUE_FIXED: {
            int32_t v;
            memcpy(&v, out + 4 * i, 4);
            got.values.push_back(v);
            break;
        }
        default: {
            int64_t v;
            memcpy(&v, out + 8 * i, 8);
            got.values.push_back(static_cast<double>(v));
            break;
        }
        }
    }
    return got;
}

// One row of the typed table. The length of expected also sets how many values are decoded, so a
// query that writes more than the row lists is compared only on its first values.
struct QueryCase {
    const char* what;
    // Selects one of the two contexts of the test. ES2 stands for the later API as a whole, and
    // its context is in fact created as version 3.
    Api api;
    GLenum pname;
    // A GLES_VALUE_ code, written as a bare number in the rows. As their labels show, 0 is float,
    // 1 int, 5 boolean, 6 fixed and 7 int64.
    uint32_t type;
    std::vector<double> expected;  // empty: GL_INVALID_ENUM, GLES_MESSAGE_PNAME_NOT_ACCEPTED
};

// Both contexts get the same clear values and surface, then the rows run in order against the
// context they name. The rows only read state, so one can be added or moved without upsetting the
// others.
TEST_F(GlesQuery, TypedQueriesByApiVersion)
{
    gles_context* es1 = Create(1);
    gles_context* es2 = Create(3);
    ASSERT_TRUE(es1 && es2);
    for (gles_context* c : {es1, es2}) {
        // Chosen to cover both ends of the signed range, the middle and zero, so that one colour
        // exercises the scaling, the rounding and the sign of the conversions.
        const float colour[4] = {1.0f, 0.5f, 0.0f, -1.0f};
        // Clear values are stored straight into the context, so these rows depend on the getters
        // alone and not on the clear commands.
        memcpy(c->framebuffers.clear_color, colour, sizeof(colour));
        c->framebuffers.clear_stencil = 5;
        Surface(c, {8, 8, 8, 8, 0, 0});
    }
    // 1.0 in 16.16 fixed point. The stencil clear value 5 is thus expected as 327680, while enums
    // such as GL_LESS come back unscaled even when read as fixed.
    const double kFixedOne = 65536.0;
    // Colours and depths read as integers are scaled by 2147483647: 0.5 gives 1073741823.5, read
    // as 1073741823, and -1.0 gives -2147483647, not the lowest int. Other floats are not scaled,
    // so the line width is just 65536 as fixed. A mask of all ones reads as -1. The matrix bits
    // query returns the float's pattern, 0x3F800000 for 1.0, and is refused as float. Draw buffers
    // 7 and 8 mark the last accepted and the first refused one.
    const QueryCase cases[] = {
        {"clear colour as int", ES2, GL_COLOR_CLEAR_VALUE, 1, {2147483647, 1073741823, 0, -2147483647}},
        {"clear colour as float", ES2, GL_COLOR_CLEAR_VALUE, 0, {1.0, 0.5, 0.0, -1.0}},
        {"clear colour as int64", ES2, GL_COLOR_CLEAR_VALUE, 7, {2147483647, 1073741823, 0, -2147483647}},
        {"depth range as int", ES2, GL_DEPTH_RANGE, 1, {0, 2147483647}},
        {"max samples as boolean", ES2, GL_MAX_SAMPLES, 5, {1}},
        {"max texture size as float", ES2, GL_MAX_TEXTURE_SIZE, 0, {8192}},
        // 64-bit limits read as the nearest value the requested type holds.
        {"max server wait as int", ES2, GL_MAX_SERVER_WAIT_TIMEOUT, 1, {2147483647}},
        {"max server wait as int64: 24 hours", ES2, GL_MAX_SERVER_WAIT_TIMEOUT, 7, {86400000000000.0}},
        {"max element index as int", ES2, GL_MAX_ELEMENT_INDEX, 1, {2147483647}},
        {"max element index as int64", ES2, GL_MAX_ELEMENT_INDEX, 7, {4294967295.0}},
        {"max vertex attribs", ES2, GL_MAX_VERTEX_ATTRIBS, 1, {16}},
        {"major and minor", ES2, GL_MAJOR_VERSION, 1, {3}},
        {"num extensions", ES2, GL_NUM_EXTENSIONS, 1, {100}},
        {"min texel offset", ES2, GL_MIN_PROGRAM_TEXEL_OFFSET, 1, {-8}},
        {"lod bias as int", ES2, GL_MAX_TEXTURE_LOD_BIAS, 1, {14}},
        {"interpolation offset", ES2, GL_MIN_FRAGMENT_INTERPOLATION_OFFSET, 0, {-0.5}},
        {"combined components", ES2, GL_MAX_COMBINED_VERTEX_UNIFORM_COMPONENTS, 1, {197632}},
        {"provoking vertex", ES2, GL_LAYER_PROVOKING_VERTEX, 1, {GL_UNDEFINED_VERTEX}},
        {"shader compiler", ES2, GL_SHADER_COMPILER, 5, {1}},
        {"restart for patches", ES2, GL_PRIMITIVE_RESTART_FOR_PATCHES_SUPPORTED, 5, {0}},
        {"viewport dims", ES2, GL_MAX_VIEWPORT_DIMS, 1, {8192, 8192}},
        {"line width range", ES2, GL_ALIASED_LINE_WIDTH_RANGE, 0, {1.0, 4095.9375}},
        {"depth func", ES2, GL_DEPTH_FUNC, 1, {GL_LESS}},
        {"cull face mode", ES2, GL_CULL_FACE_MODE, 1, {GL_BACK}},
        {"front face", ES2, GL_FRONT_FACE, 1, {GL_CCW}},
        {"stencil back func", ES2, GL_STENCIL_BACK_FUNC, 1, {GL_ALWAYS}},
        {"stencil value mask", ES2, GL_STENCIL_VALUE_MASK, 1, {-1}},
        {"blend src rgb", ES2, GL_BLEND_SRC_RGB, 1, {GL_ONE}},
        {"blend dst alpha", ES2, GL_BLEND_DST_ALPHA, 1, {GL_ZERO}},
        {"blend equation", ES2, GL_BLEND_EQUATION_RGB, 1, {GL_FUNC_ADD}},
        {"colour write mask", ES2, GL_COLOR_WRITEMASK, 5, {1, 1, 1, 1}},
        {"dither", ES2, GL_DITHER, 5, {1}},
        {"coherent blending", ES2, GL_BLEND_ADVANCED_COHERENT_KHR, 5, {1}},
        {"clip origin", ES2, GL_CLIP_ORIGIN_EXT, 1, {GL_LOWER_LEFT_EXT}},
        {"clip depth mode", ES2, GL_CLIP_DEPTH_MODE_EXT, 1, {GL_NEGATIVE_ONE_TO_ONE_EXT}},
        {"unpack alignment", ES2, GL_UNPACK_ALIGNMENT, 1, {4}},
        {"mipmap hint", ES2, GL_GENERATE_MIPMAP_HINT, 1, {GL_DONT_CARE}},
        {"draw buffer 0", ES2, GL_DRAW_BUFFER0, 1, {GL_BACK}},
        {"draw buffer 7", ES2, GL_DRAW_BUFFER7, 1, {0}},
        {"draw buffer 8", ES2, GL_DRAW_BUFFER8, 1, {}},
        {"shader binary formats", ES2, GL_SHADER_BINARY_FORMATS, 1, {GL_MALI_SHADER_BINARY_ARM}},
        {"program binary formats", ES2, GL_PROGRAM_BINARY_FORMATS, 7, {GL_MALI_PROGRAM_BINARY_ARM}},
        {"compressed formats", ES2, GL_NUM_COMPRESSED_TEXTURE_FORMATS, 1, {69}},
        {"context flags", ES2, GL_CONTEXT_FLAGS, 1, {0}},
        {"reset strategy", ES2, GL_RESET_NOTIFICATION_STRATEGY_EXT, 1, {GL_NO_RESET_NOTIFICATION_EXT}},
        {"debug group depth", ES2, GL_DEBUG_GROUP_STACK_DEPTH, 1, {1}},
        {"sample mask value", ES2, GL_SAMPLE_MASK_VALUE, 1, {}},
        {"alpha test on es2", ES2, GL_ALPHA_TEST, 1, {}},
        {"matrix mode on es2", ES2, GL_MATRIX_MODE, 1, {}},
        {"no such pname", ES2, 0x12345, 1, {}},
        // OpenGL ES 1.1.
        {"max vertex attribs on es1", ES1, GL_MAX_VERTEX_ATTRIBS, 1, {}},
        {"num extensions on es1", ES1, GL_NUM_EXTENSIONS, 1, {}},
        {"depth func as fixed", ES1, GL_DEPTH_FUNC, 6, {GL_LESS}},
        {"stencil clear as fixed", ES1, GL_STENCIL_CLEAR_VALUE, 6, {5 * kFixedOne}},
        {"clear colour as fixed", ES1, GL_COLOR_CLEAR_VALUE, 6, {kFixedOne, kFixedOne / 2, 0, -kFixedOne}},
        {"current colour as int", ES1, GL_CURRENT_COLOR, 1, {2147483647, 2147483647, 2147483647, 2147483647}},
        {"current normal as float", ES1, GL_CURRENT_NORMAL, 0, {0, 0, 1}},
        {"modelview as fixed", ES1, GL_MODELVIEW_MATRIX, 6,
         {kFixedOne, 0, 0, 0, 0, kFixedOne, 0, 0, 0, 0, kFixedOne, 0, 0, 0, 0, kFixedOne}},
        {"modelview bits as int", ES1, GL_MODELVIEW_MATRIX_FLOAT_AS_INT_BITS_OES, 1,
         {0x3F800000, 0, 0, 0, 0, 0x3F800000, 0, 0, 0, 0, 0x3F800000, 0, 0, 0, 0, 0x3F800000}},
        {"modelview bits as float", ES1, GL_MODELVIEW_MATRIX_FLOAT_AS_INT_BITS_OES, 0, {}},
        {"matrix mode", ES1, GL_MATRIX_MODE, 1, {GL_MODELVIEW}},
        {"multisample on", ES1, GL_MULTISAMPLE, 5, {1}},
        {"max lights", ES1, GL_MAX_LIGHTS, 1, {8}},
        {"max palette", ES1, GL_MAX_PALETTE_MATRICES_OES, 1, {32}},
        {"logic op mode", ES1, GL_LOGIC_OP_MODE, 1, {GL_COPY}},
        {"blend src", ES1, GL_BLEND_SRC, 1, {GL_ONE}},
        {"point size range", ES1, GL_SMOOTH_POINT_SIZE_RANGE, 0, {1, 1024}},
        {"texture coord type", ES1, GL_TEXTURE_COORD_ARRAY_TYPE, 6, {GL_FLOAT}},
        {"alpha test func", ES1, GL_ALPHA_TEST_FUNC, 1, {GL_ALWAYS}},
        {"line width as fixed", ES1, GL_LINE_WIDTH, 6, {kFixedOne}},
    };
    for (const QueryCase& k : cases) {
        // Adds the row's label to a failure message, since the checks below are shared by the
        // whole table.
        SCOPED_TRACE(k.what);
        gles_context* c = k.api == ES1 ? es1 : es2;
        // A refused query has no expected length, so four values are decoded to show that the
        // start of the buffer was left alone.
        const uint32_t count = k.expected.empty() ? 4 : static_cast<uint32_t>(k.expected.size());
        const Got got = Query(c, k.pname, k.type, count);
        if (k.expected.empty()) {
            // Rows share their context, and a GL error stays pending until it is read. The check
            // belongs in this branch, or the error would surface in a later row that expects none.
            EXPECT_GL_ERROR(c, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_PNAME_NOT_ACCEPTED);
            EXPECT_EQ(std::vector<double>(count, 0.0), got.values) << "nothing written";
            continue;
        }
        EXPECT_NO_GL_ERROR(c);
        // Compares length and values exactly, with no tolerance. That works because the expected
        // fractions, such as 4095.9375 and 0.5, are exact in a float.
        EXPECT_EQ(k.expected, got.values);
    }
}

TEST_F(GlesQuery, AlphaFunctionInitialValueIsAlways)
{
    // GL_ALPHA_TEST_FUNC starts as GL_ALWAYS in OpenGL ES 1.1.
    gles_context* es1 = Create(1);
    ASSERT_NE(nullptr, es1);
    // Starts at 0, which differs from GL_ALWAYS, so a getter that wrote nothing would fail the
    // check.
    GLint func = 0;
    gles1_get_integerv(es1, GL_ALPHA_TEST_FUNC, &func);
    EXPECT_EQ(GL_ALWAYS, func);
}

// Two kinds of failure that a caller must tell apart: a null output refuses the query with result
// 0, while a missing surface raises an error yet still answers with result 1 and a value.
TEST_F(GlesQuery, NullOutputsAndFramebufferErrors)
{
    gles_context* es2 = Create(2);
    gles_context* es1 = Create(1);
    ASSERT_TRUE(es2 && es1);
    EXPECT_EQ(0, gles_get_integerv(es2, GL_VIEWPORT, nullptr));
    EXPECT_GL_ERROR(es2, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_OUTPUT_NULL);
    // Only the pending error is checked for ES1, as this getter's result is not used anywhere in
    // these tests.
    gles1_get_floatv(es1, GL_VIEWPORT, nullptr);
    EXPECT_GL_ERROR(es1, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_OUTPUT_NULL);
    // The pname and index are acceptable by themselves, so the null pointer is the one thing left
    // to refuse.
    EXPECT_EQ(0, gles_get_integeri_v(es2, GL_BLEND_SRC_RGB, 0, nullptr));
    EXPECT_GL_ERROR(es2, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_OUTPUT_NULL);
    // An incomplete framebuffer: the error stays pending, the answer is 0.
    NoSurface(es2);
    // Starts at -1 so that the expected 0 must have been written by the query.
    GLint red = -1;
    EXPECT_EQ(1, gles_get_integerv(es2, GL_RED_BITS, &red));
    EXPECT_EQ(0, red);
    EXPECT_GL_ERROR(es2, GLES_ERROR_INVALID_FRAMEBUFFER_OPERATION, GLES_MESSAGE_INVALID_FRAMEBUFFER);
    Surface(es2, {8, 8, 8, 8, 0, 0});
    // The same query on the same context now reads 8, so the earlier 0 came from the missing
    // surface and was not kept.
    gles_get_integerv(es2, GL_RED_BITS, &red);
    EXPECT_EQ(8, red);
}

// Runs all the setters first and the queries afterwards, so a setter that overwrote another one's
// state would show up as well. Query() is reused here for its typed decoding.
TEST_F(GlesQuery, StateFollowsTheSetters)
{
    gles_context* c = Create(3);
    ASSERT_NE(nullptr, c);
    // 300 does not fit an 8-bit stencil value and must clamp to 255; keeping the low eight bits
    // would give 44. The command without a face sets both faces, hence the two rows for front and
    // back.
    gles_stencil_func(c, GL_ALWAYS, 300, ~0u);
    gles_viewport(c, 1, 2, 30, 40);
    // A negative origin is legal for the scissor box and must come back with its sign.
    gles_scissor(c, -5, -6, 7, 8);
    gles_depth_rangef(c, 0.25f, 0.5f);
    gles_pixel_storei(c, GL_UNPACK_ROW_LENGTH, 33);
    gles_sample_coverage(c, 0.75f, GL_TRUE);
    gles_clip_control(c, GL_UPPER_LEFT_EXT, GL_ZERO_TO_ONE_EXT);
    // Sets the mask of draw buffer 0 only. The query without an index is expected to read that
    // buffer, so it returns 1, 0, 1, 0.
    gles_color_maski(c, 0, GL_TRUE, GL_FALSE, GL_TRUE, GL_FALSE);
    const struct {
        GLenum pname;
        uint32_t type;
        std::vector<double> expected;
    } cases[] = {
        {GL_STENCIL_REF, 1, {255}},
        {GL_STENCIL_BACK_REF, 1, {255}},
        {GL_VIEWPORT, 1, {1, 2, 30, 40}},
        {GL_SCISSOR_BOX, 1, {-5, -6, 7, 8}},
        {GL_DEPTH_RANGE, 0, {0.25, 0.5}},
        {GL_UNPACK_ROW_LENGTH, 1, {33}},
        {GL_SAMPLE_COVERAGE_VALUE, 0, {0.75}},
        {GL_SAMPLE_COVERAGE_INVERT, 5, {1}},
        {GL_CLIP_ORIGIN_EXT, 1, {GL_UPPER_LEFT_EXT}},
        {GL_CLIP_DEPTH_MODE_EXT, 1, {GL_ZERO_TO_ONE_EXT}},
        {GL_COLOR_WRITEMASK, 5, {1, 0, 1, 0}},
    };
    for (const auto& k : cases) {
        // These rows have no label, so the pname in hex identifies the failing one.
        SCOPED_TRACE(testing::Message() << std::hex << k.pname);
        EXPECT_EQ(k.expected, Query(c, k.pname, k.type, static_cast<uint32_t>(k.expected.size())).values);
        EXPECT_NO_GL_ERROR(c);
    }
}

// Pins the number of filled slots and both ends of the table, which is indexed directly by pname.
// Adding or removing a getter must change the count here, and a new pname beyond either end must
// change that end. GL_VIEWPORT (0x0BA2) lies below the first entry, GL_READ_BUFFER (0x0C02), so it
// has no slot although the typed queries answer it.
TEST_F(GlesQuery, GetterTableShape)
{
    uint32_t entries = 0;
    uint32_t first = 0;
    uint32_t last = 0;
    for (uint32_t pname = 0; pname < GLES_STATE_GETTER_SLOTS; ++pname) {
        if (gles_state_getters[pname] != nullptr) {
            // The scan goes upwards, so first is taken only while no entry has been counted. The
            // increment must therefore come after this line, while last is simply overwritten
            // until the end.
            first = entries == 0 ? pname : first;
            last = pname;
            ++entries;
        }
    }
    EXPECT_EQ(206u, entries);
    EXPECT_EQ(GL_READ_BUFFER, first);
    EXPECT_EQ(GL_MAX_VIEWS_OVR, last);
}

TEST_F(GlesQuery, CompressedFormatsAndTimestamp)
{
    gles_context* c = Create(2);
    ASSERT_NE(nullptr, c);
    // One element more than the 69 formats the count query reports. The spare -1 at index 69 shows
    // that the list stops where it should.
    std::vector<GLint> formats(70, -1);
    gles_get_integerv(c, GL_COMPRESSED_TEXTURE_FORMATS, formats.data());
    EXPECT_EQ(GL_PALETTE4_RGB8_OES, formats[0]);
    EXPECT_EQ(GL_COMPRESSED_SRGB8_ALPHA8_ASTC_6x6x6_OES, formats[68]);
    EXPECT_EQ(-1, formats[69]);
    GLint64 t0 = 0;
    GLint64 t1 = 0;
    gles_get_integer64v(c, GL_TIMESTAMP_EXT, &t0);
    gles_get_integer64v(c, GL_TIMESTAMP_EXT, &t1);
    // The product and quotient come to 1000000000, one second in nanoseconds, so the clock must
    // have run for longer than that. The intermediate 10^18 still fits in 64 bits.
    EXPECT_GT(t0, 1000000000ll * 1000000000ll / 1000000000ll);
    // Equality is allowed because two reads in a row may fall on the same tick.
    EXPECT_LE(t0, t1);
    GLint low = 0;
    gles_get_integerv(c, GL_TIMESTAMP_EXT, &low);
    // Saturation needs a timestamp above 2147483647 ns, about 2.15 seconds, which is a stronger
    // demand on the clock than the one-second check above.
    EXPECT_EQ(2147483647, low) << "a count past 31 bits saturates";
    GLint disjoint = -1;
    EXPECT_EQ(1, gles_get_integerv(c, GL_GPU_DISJOINT_EXT, &disjoint));
    EXPECT_EQ(0, disjoint);
}

// Walks indexed state around its limits, asking for 32-bit and 64-bit integers in turn. Both forms
// must agree on the error, but may differ in value where the stored number needs more than 32
// bits.
TEST_F(GlesQuery, IndexedQueries)
{
    gles_context* c = Create(3);
    ASSERT_NE(nullptr, c);
    // The binding keeps what it was given, beyond 32 bits too.
    gles_context_buffer* buffer = StoredBuffer(c, 42, 64);
    ASSERT_NE(nullptr, buffer);
    // Binds through the internal function at index 71, the last uniform binding point the rows
    // accept. Offset 0x100000010 reads as 0x10 in the 32-bit form: the low word is kept, whereas
    // limits in the typed table saturate at 2147483647.
    gles_indexed_binding_bind(c, GLES_TARGET_UNIFORM, 71, buffer, 0x100000010ull, 0x100000020ull, 0);
    struct Row {
        GLenum pname;
        GLuint index;
        std::vector<int64_t> as_int;    // empty: error
        std::vector<int64_t> as_int64;
        // The error kind as a bare number: 0 for none, 1 for a pname that is not accepted, 2 for
        // an index out of range.
        uint32_t kind;
        gles_message_id message;
    };
    // Several rows sit in pairs around a limit: uniform bindings 71 and 72, storage bindings 31
    // and 32, colour masks 7 and 8. Where only the refused side is listed, the index is the first
    // one past the end. GL_VIEWPORT has no indexed form, so it fails on the pname although index 0
    // would be fine.
    const Row rows[] = {
        {GL_UNIFORM_BUFFER_BINDING, 71, {42}, {42}, 0, GLES_MESSAGE_NO_ERROR},
        {GL_UNIFORM_BUFFER_START, 71, {0x10}, {0x100000010ll}, 0, GLES_MESSAGE_NO_ERROR},
        {GL_UNIFORM_BUFFER_SIZE, 71, {0x20}, {0x100000020ll}, 0, GLES_MESSAGE_NO_ERROR},
        {GL_UNIFORM_BUFFER_BINDING, 72, {}, {}, 2, GLES_MESSAGE_INVALID_BINDING_POINT},
        {GL_SHADER_STORAGE_BUFFER_BINDING, 31, {0}, {0}, 0, GLES_MESSAGE_NO_ERROR},
        {GL_SHADER_STORAGE_BUFFER_SIZE, 32, {}, {}, 2, GLES_MESSAGE_INVALID_BINDING_POINT},
        {GL_ATOMIC_COUNTER_BUFFER_START, 16, {}, {}, 2, GLES_MESSAGE_INVALID_BINDING_POINT},
        {GL_TRANSFORM_FEEDBACK_BUFFER_BINDING, 4, {}, {}, 2, GLES_MESSAGE_INVALID_BINDING_POINT},
        {GL_VERTEX_BINDING_STRIDE, 15, {16}, {16}, 0, GLES_MESSAGE_NO_ERROR},
        {GL_VERTEX_BINDING_DIVISOR, 16, {}, {}, 2, GLES_MESSAGE_INVALID_BINDING_POINT},
        {GL_SAMPLE_MASK_VALUE, 0, {-1}, {-1}, 0, GLES_MESSAGE_NO_ERROR},
        {GL_SAMPLE_MASK_VALUE, 1, {}, {}, 2, GLES_MESSAGE_INVALID_INDEX},
        {GL_COLOR_WRITEMASK, 7, {1, 1, 1, 1}, {1, 1, 1, 1}, 0, GLES_MESSAGE_NO_ERROR},
        {GL_COLOR_WRITEMASK, 8, {}, {}, 2, GLES_MESSAGE_INVALID_INDEX},
        {GL_BLEND_DST_RGB, 3, {GL_ZERO}, {GL_ZERO}, 0, GLES_MESSAGE_NO_ERROR},
        {GL_IMAGE_BINDING_FORMAT, 7, {GL_R32UI}, {GL_R32UI}, 0, GLES_MESSAGE_NO_ERROR},
        {GL_IMAGE_BINDING_NAME, 8, {}, {}, 2, GLES_MESSAGE_INVALID_IMAGE_BINDING},
        {GL_MAX_COMPUTE_WORK_GROUP_COUNT, 2, {65535}, {65535}, 0, GLES_MESSAGE_NO_ERROR},
        {GL_MAX_COMPUTE_WORK_GROUP_SIZE, 3, {}, {}, 2, GLES_MESSAGE_WORK_GROUP_INDEX},
        {GL_VIEWPORT, 0, {}, {}, 1, GLES_MESSAGE_PNAME_NOT_ACCEPTED},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << std::hex << r.pname << " index " << std::dec << r.index);
        // -7 is not an expected value in the rows, so it marks slots that were not written.
        GLint ints[4] = {-7, -7, -7, -7};
        GLint64 longs[4] = {-7, -7, -7, -7};
        gles_get_integeri_v(c, r.pname, r.index, ints);
        // The error is checked between the two queries, so that one raised by the 32-bit form is
        // not blamed on the 64-bit form.
        EXPECT_GL_ERROR(c, r.kind, r.message);
        gles_get_integer64i_v(c, r.pname, r.index, longs);
        EXPECT_GL_ERROR(c, r.kind, r.message);
        for (size_t i = 0; i < 4; ++i) {
            // Slots past the expected values must still hold -7. A binding row thus checks one
            // value and three untouched slots, a colour mask row four values, and a refused row
            // four untouched slots.
            EXPECT_EQ(i < r.as_int.size() ? r.as_int[i] : -7, ints[i]) << i;
            EXPECT_EQ(i < r.as_int64.size() ? r.as_int64[i] : -7, longs[i]) << i;
        }
    }
    GLboolean b = GL_FALSE;
    // Index 2 is the last dimension, as index 3 is refused in the rows above. A non-zero limit
    // converts to GL_TRUE, whatever its size.
    EXPECT_EQ(1, gles_get_booleani_v(c, GL_MAX_COMPUTE_WORK_GROUP_SIZE, 2, &b));
    EXPECT_EQ(GL_TRUE, b);
}

// A mask word reads as its GLint in the 64-bit form too: the top bit is a
// sign, never a 33rd bit.
TEST_F(GlesQuery, IndexedMaskValuesKeepTheirSignIn64Bits)
{
    gles_context* c = Create(3);
    ASSERT_NE(nullptr, c);
    // 0x80000001 is the telling row: sign-extended it is -2147483647 in both forms, while widening
    // it as unsigned would give 2147483649. 0x7FFFFFFF is the largest mask that stays positive.
    const struct {
        GLbitfield mask;
        GLint as_int;
        GLint64 as_int64;
    } rows[] = {
        {0xFFFFFFFFu, -1, -1},
        {0x80000001u, INT32_MIN + 1, static_cast<GLint64>(INT32_MIN) + 1},
        {0x7FFFFFFFu, INT32_MAX, INT32_MAX},
        {0x0000000Fu, 15, 15},
        {0u, 0, 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::Message() << std::hex << "mask 0x" << r.mask);
        // Word 0 is the only one there is, since the indexed test above has index 1 refused.
        gles_sample_maski(c, 0, r.mask);
        EXPECT_NO_GL_ERROR(c);
        GLint as_int = -7;
        GLint64 as_int64 = -7;
        // Starts as GL_TRUE, so the row with mask 0 passes only if GL_FALSE is really written.
        GLboolean as_boolean = GL_TRUE;
        EXPECT_EQ(1, gles_get_integeri_v(c, GL_SAMPLE_MASK_VALUE, 0, &as_int));
        EXPECT_EQ(1, gles_get_integer64i_v(c, GL_SAMPLE_MASK_VALUE, 0, &as_int64));
        EXPECT_EQ(1, gles_get_booleani_v(c, GL_SAMPLE_MASK_VALUE, 0, &as_boolean));
        EXPECT_EQ(r.as_int, as_int);
        EXPECT_EQ(r.as_int64, as_int64);
        EXPECT_EQ(r.mask != 0 ? GL_TRUE : GL_FALSE, as_boolean);
    }
}

TEST_F(GlesQuery, InternalFormatAndPrecision)
{
    gles_context* c = Create(3);
    ASSERT_NE(nullptr, c);
    GLint p[4] = {-1, -1, -1, -1};
    // Three sample counts exist for a format, but the buffer size of 2 cuts the list to the first
    // two, highest first. p[2] must keep its -1.
    gles_get_internalformativ(c, GL_RENDERBUFFER, GL_RGBA8, GL_SAMPLES, 2, p);
    EXPECT_NO_GL_ERROR(c);
    EXPECT_EQ(4, p[0]);
    EXPECT_EQ(2, p[1]);
    EXPECT_EQ(-1, p[2]);
    gles_get_internalformativ(c, GL_TEXTURE_2D_MULTISAMPLE, GL_DEPTH24_STENCIL8, GL_NUM_SAMPLE_COUNTS, 1, p);
    EXPECT_EQ(3, p[0]);
    // p[0] still holds 3 from the query before, so it is reset to make the next write visible.
    p[0] = -1;
    gles_get_internalformativ(c, GL_TEXTURE_2D, GL_RGBA8, GL_NUM_SAMPLE_COUNTS, 1, p);
    // A target that cannot be multisampled raises the error and still writes a count of 0. A
    // refused format, tested further down, leaves the output alone.
    EXPECT_EQ(0, p[0]);
    EXPECT_GL_ERROR(c, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_TARGET_NOT_ACCEPTED);
    gles_get_internalformativ(c, GL_RENDERBUFFER, GL_RGBA8, GL_SAMPLES, -1, p);
    EXPECT_GL_ERROR(c, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_BUF_SIZE_NEGATIVE);
    gles_get_internalformativ(c, GL_RENDERBUFFER, GL_RGB9_E5, GL_SAMPLES, 4, p);
    EXPECT_GL_ERROR(c, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_INTERNALFORMAT_NOT_ACCEPTED);
    // GL_TEXTURE_2D is a valid enum but not a query name, so the pname is what gets refused.
    gles_get_internalformativ(c, GL_RENDERBUFFER, GL_RGBA8, GL_TEXTURE_2D, 4, p);
    EXPECT_GL_ERROR(c, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_PNAME_NOT_ACCEPTED);
    // Every renderable row may be multisampled.  The unsized RGB and RGBA
    // are colour-renderable as RGB8 and RGBA8; the other unsized formats,
    // SNORM, luminance and compressed formats are not renderable at all.
    const struct {
        GLenum internalformat;
        GLint counts;
    } counted[] = {
        {GL_RGBA8, 3},   {GL_RGBA32UI, 3}, {GL_DEPTH32F_STENCIL8, 3}, {GL_STENCIL_INDEX8, 3},
        {GL_R32F, 3},    {GL_RGBA32F, 3},  {GL_RGB16F, 3},            {GL_RGBA, 3},
        {GL_RGB, 3},     {GL_BGRA8_EXT, 3}, {GL_DEPTH_COMPONENT32_OES, 3},
    };
    for (const auto& k : counted) {
        // Reset for each format, as otherwise the 3 left by the row before would let a query that
        // wrote nothing pass.
        p[0] = -1;
        gles_get_internalformativ(c, GL_RENDERBUFFER, k.internalformat, GL_NUM_SAMPLE_COUNTS, 1, p);
        EXPECT_NO_GL_ERROR(c);
        EXPECT_EQ(k.counts, p[0]) << std::hex << k.internalformat;
    }
    for (GLenum refused : {GL_RED, GL_LUMINANCE, GL_RGB8_SNORM, GL_COMPRESSED_RGBA8_ETC2_EAC, GL_LUMINANCE8_EXT}) {
        p[0] = -1;
        gles_get_internalformativ(c, GL_RENDERBUFFER, refused, GL_NUM_SAMPLE_COUNTS, 1, p);
        EXPECT_GL_ERROR(c, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_INTERNALFORMAT_NOT_ACCEPTED);
        EXPECT_EQ(-1, p[0]) << std::hex << refused;
    }

    // Ranges are base-2 logarithms of the smallest and largest magnitudes. Low and medium floats
    // are expected as 16-bit values with 10 fraction bits, high as 32-bit with 23. Integers are
    // lopsided because two's complement reaches one further down: 2^31 below zero, but less than
    // 2^31 above, hence 31 and 30.
    const struct {
        GLenum type;
        GLint range[2];
        GLint precision;
    } precisions[] = {{GL_LOW_FLOAT, {15, 15}, 10}, {GL_MEDIUM_FLOAT, {15, 15}, 10}, {GL_HIGH_FLOAT, {127, 127}, 23},
                      {GL_LOW_INT, {15, 14}, 0},    {GL_MEDIUM_INT, {15, 14}, 0},    {GL_HIGH_INT, {31, 30}, 0}};
    for (const auto& k : precisions) {
        GLint range[2] = {-1, -1};
        GLint precision = -1;
        gles_get_shader_precision_format(c, GL_VERTEX_SHADER, k.type, range, &precision);
        EXPECT_EQ(k.range[0], range[0]) << k.type;
        EXPECT_EQ(k.range[1], range[1]) << k.type;
        EXPECT_EQ(k.precision, precision) << k.type;
    }
    GLint precision = -1;
    // A null range is accepted and the precision is still written, unlike the state getters, which
    // refuse a null output.
    gles_get_shader_precision_format(c, GL_FRAGMENT_SHADER, GL_HIGH_INT, nullptr, &precision);
    EXPECT_EQ(0, precision);
    EXPECT_NO_GL_ERROR(c);
    gles_get_shader_precision_format(c, GL_COMPUTE_SHADER, GL_HIGH_INT, nullptr, &precision);
    EXPECT_GL_ERROR(c, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_SHADER_TYPE_NOT_ACCEPTED);
    // GL_FLOAT is a data type and not a precision level, so it is refused even with a valid shader
    // type.
    gles_get_shader_precision_format(c, GL_VERTEX_SHADER, GL_FLOAT, nullptr, &precision);
    EXPECT_GL_ERROR(c, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_PRECISION_TYPE_NOT_ACCEPTED);
}

}  // namespace
