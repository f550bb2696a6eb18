// Validation and CPU copies of uniform values whose types the stand-in
// compiler does not produce through a real compile (matrices, mediump
// booleans): a small location table of such values on a real context.
#include <string.h>

#include <vector>

#include <gtest/gtest.h>

#include "gles/cpom/symbols/cpom_types.h"
#include "gles/cstate/program/gles_program.h"
#include "gles/cstate/program/gles_uniform.h"
#include "gles/cstate/program/gles_uniform.h"
#include "gles/cstate/tests/gles_state_fixture.h"

namespace {

// Checks how uniform values are validated and kept in CPU copies, using type nodes and a location
// table filled in by hand instead of a compiled program. Each enumerator is a location and also
// the index of its node, table entry and copy, so the arrays stay in step. A test stores through
// the validating call, looks at the error left on the context, and reads the value from the copy
// or through gles_uniform_get.
enum : int32_t { kMat2x3 = 0, kVec3 = 1, kBool2 = 2, kMat3 = 3, kLocations = 4 };

// The table and states point into this object's own arrays, so they are valid only as long as the
// fixture. Nodes and entries are set before the state is handed to any call.
class GlesUniformValidate : public GlesStateTest {
protected:
    void SetUp() override
    {
        GlesStateTest::SetUp();
        // A fatal failure in the base set-up returns only from that function, so it has to be
        // checked before a context is created.
        if (HasFatalFailure()) {
            return;
        }
        context = Create(3);
        ASSERT_NE(context, nullptr);
        const auto matrix = [](cpom_type_node& n, uint32_t columns, int32_t rows) {
            // For a matrix, data_type is the class of the elements and the component size sits in
            // element_size. The vector and boolean nodes below keep their component size in
            // data_type instead.
            n.kind = CPOM_KIND_MATRIX;
            n.vector_size = columns;
            n.rows = rows;
            n.data_type = CPOM_KIND_FLOAT;  // the element class
            n.element_size = 2;             // 32-bit components
        };
        matrix(nodes[kMat2x3], 2, 3);
        matrix(nodes[kMat3], 3, 3);
        nodes[kVec3].kind = CPOM_KIND_FLOAT;
        nodes[kVec3].vector_size = 3;
        nodes[kVec3].data_type = 2;
        nodes[kBool2].kind = CPOM_KIND_BOOL;
        nodes[kBool2].vector_size = 2;
        nodes[kBool2].data_type = 1;  // mediump: 16 bits
        for (int32_t i = 0; i < kLocations; ++i) {
            // An identity map: location i uses entry i.
            map[i] = static_cast<uint32_t>(i);
            entries[i].kind = GLES_LOCATION_COPY;
            entries[i].node = &nodes[i];
            entries[i].values = copies[i];
            // Each copy has 16 words, which is room for the largest value here, the 9 components
            // of the mat3.
            entries[i].size = sizeof(copies[i]);
            entries[i].sampler = -1;
        }
        uniforms.locations = {map, entries, kLocations, kLocations, nullptr};
        state.uniforms = &uniforms;
    }
    // Stores one element (the count is fixed at 1) and returns the context's error. The two
    // records the call fills are scratch and are dropped.
    gles_error_pair Store(int32_t location, uint32_t type, uint32_t columns, uint32_t rows, const void* values,
                          uint32_t transpose = 0)
    {
        gles_store_record record{};
        gles_capture_record capture{};
        gles_uniform_validate_store(context, &state, location, type, 1, columns, rows, values, transpose, &record,
                                    &capture);
        return TakeError(context);
    }

    gles_context* context = nullptr;
    cpom_type_node nodes[kLocations]{};
    uint32_t map[kLocations]{};
    gles_location_entry entries[kLocations]{};
    uint32_t copies[kLocations][16]{};
    gles_uniform_state uniforms{};
    gles_linked_state state{};
};

// A transposed 2x3 matrix is stored column by column: destination words
// 0 to 2 take source words 0, 2, 4 and words 3 to 5 take 1, 3, 5.
TEST_F(GlesUniformValidate, TransposedMatricesAreStoredByColumn)
{
    const float source[6] = {0, 1, 2, 3, 4, 5};
    EXPECT_EQ(Store(kMat2x3, GLES_UNIFORM_FLOAT, 2, 3, source, 1).kind, GLES_ERROR_NONE);
    float stored[6];
    // The copy is an array of 32-bit words, so its bytes are copied out to be read as floats.
    memcpy(stored, copies[kMat2x3], sizeof(stored));
    EXPECT_EQ(std::vector<float>(stored, stored + 6), (std::vector<float>{0, 2, 4, 1, 3, 5}));
    EXPECT_EQ(Store(kMat2x3, GLES_UNIFORM_FLOAT, 2, 3, source, 0).kind, GLES_ERROR_NONE);
    memcpy(stored, copies[kMat2x3], sizeof(stored));
    EXPECT_EQ(std::vector<float>(stored, stored + 6), (std::vector<float>{0, 1, 2, 3, 4, 5}));
    float out[9] = {};
    ASSERT_EQ(gles_uniform_get(context, &state, kMat2x3, nullptr, 0, out), 1);
    EXPECT_EQ(std::vector<float>(out, out + 6), (std::vector<float>{0, 1, 2, 3, 4, 5}));
}

// The shape is compared, not the number of components: a 3x2 value has the same six components as
// the mat2x3 and is still refused. A vector call arrives as one column, which is why the mat3 case
// has 1 and 3.
TEST_F(GlesUniformValidate, MatrixShapesMustMatch)
{
    const float v[9] = {};
    const struct {
        int32_t location;
        uint32_t columns, rows;
        gles_message_id message;
    } kCases[] = {
        {kMat2x3, 3, 3, GLES_MESSAGE_UNIFORM_SIZE_MISMATCH},  // glUniformMatrix3fv on a mat2x3
        {kMat2x3, 3, 2, GLES_MESSAGE_UNIFORM_SIZE_MISMATCH},  // glUniformMatrix3x2fv on a mat2x3
        {kVec3, 3, 3, GLES_MESSAGE_UNIFORM_NOT_MATRIX},       // glUniformMatrix3fv on a vec3
        {kMat3, 1, 3, GLES_MESSAGE_UNIFORM_SIZE_MISMATCH},    // glUniform3fv on a mat3
    };
    for (const auto& c : kCases) {
        const gles_error_pair error = Store(c.location, GLES_UNIFORM_FLOAT, c.columns, c.rows, v);
        EXPECT_EQ(error.kind, GLES_ERROR_INVALID_OPERATION) << c.location << " " << c.columns << "x" << c.rows;
        EXPECT_EQ(error.message, c.message) << c.location << " " << c.columns << "x" << c.rows;
    }
}

// A bool takes any base type; its copy holds 0 or 1, read back in the
// requested type.
TEST_F(GlesUniformValidate, BooleansReadBackAsZeroOrOne)
{
    // The input words are raw bits read as the given type: 2.5 and 0xFFFFFFFF both become 1, and
    // only zero stays 0.
    const struct {
        uint32_t type;
        uint32_t words[2];
        int32_t want[2];
    } kCases[] = {
        {GLES_UNIFORM_FLOAT, {0x40200000u /* 2.5 */, 0}, {1, 0}},
        {GLES_UNIFORM_INT, {0, 0xFFFFFFFFu}, {0, 1}},
        {GLES_UNIFORM_UINT, {7, 7}, {1, 1}},
    };
    for (const auto& c : kCases) {
        EXPECT_EQ(Store(kBool2, c.type, 1, 2, c.words).kind, GLES_ERROR_NONE);
        // Filled with -1, which is never an expected result, so a component that was not written
        // shows up.
        int32_t out[2] = {-1, -1};
        ASSERT_EQ(gles_uniform_get(context, &state, kBool2, nullptr, 1, out), 1);
        EXPECT_EQ(out[0], c.want[0]) << c.type;
        EXPECT_EQ(out[1], c.want[1]) << c.type;
        float f[2] = {-1, -1};
        // The fifth argument picks the type read back: 0 gives floats here, and 1 gave integers
        // above.
        ASSERT_EQ(gles_uniform_get(context, &state, kBool2, nullptr, 0, f), 1);
        EXPECT_EQ(f[0], static_cast<float>(c.want[0]));
    }
}

}  // namespace
