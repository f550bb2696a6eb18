// The round trip that texture and sampler parameters share: every setter
// form stores what the integer setter stores, and every query form answers
// it, each pname starting from another value.
#ifndef GLES_API_TESTS_GLES_PARAMETER_ROUND_TRIP_H
#define GLES_API_TESTS_GLES_PARAMETER_ROUND_TRIP_H

#include <GLES3/gl32.h>

#include <stddef.h>

#include <functional>
#include <ios>

#include <gtest/gtest.h>

namespace GlesApiTests {

struct ParameterRoundTripCase {
    GLenum pname;
    GLint from;
    GLint to;
};

// One object's parameter commands, bound to that object (a texture's
// target or a sampler's name).
struct ParameterCommands {
    std::function<void(GLenum, GLint)> set_i;
    std::function<void(GLenum, const GLint*)> set_iv;
    std::function<void(GLenum, GLfloat)> set_f;
    std::function<void(GLenum, const GLfloat*)> set_fv;
    std::function<void(GLenum, const GLint*)> set_Iiv;
    std::function<void(GLenum, const GLuint*)> set_Iuiv;
    std::function<void(GLenum, GLfloat*)> get_fv;
    std::function<void(GLenum, GLint*)> get_Iiv;
    std::function<void(GLenum, GLuint*)> get_Iuiv;
    std::function<GLint(GLenum)> get;
    std::function<GLenum()> error;
    // Textures answer a negative value's unsigned query with 0; samplers
    // hand back its bits.
    bool clamps_unsigned = false;
};

// Call under ASSERT_NO_FATAL_FAILURE: a pname that does not take its
// starting value stops the round trip.
inline void ExpectEachSetterFormRoundTrips(const ParameterCommands& gl, const ParameterRoundTripCase* cases,
                                           size_t count)
{
    const char* const forms[] = {"i", "iv", "f", "fv", "Iiv", "Iuiv"};
    for (size_t i = 0; i < count; ++i) {
        const ParameterRoundTripCase& c = cases[i];
        for (int form = 0; form < 6; ++form) {
            if (form == 5 && c.to < 0) {
                continue;  // an unsigned form cannot carry a negative value
            }
            SCOPED_TRACE(testing::Message() << std::hex << c.pname << " " << c.to << " " << forms[form]);
            gl.set_i(c.pname, c.from);
            ASSERT_EQ(c.from, gl.get(c.pname));
            const GLint value = c.to;
            const GLfloat real = static_cast<GLfloat>(c.to);
            const GLuint unsigned_value = static_cast<GLuint>(c.to);
            switch (form) {
                case 0: gl.set_i(c.pname, value); break;
                case 1: gl.set_iv(c.pname, &value); break;
                case 2: gl.set_f(c.pname, real); break;
                case 3: gl.set_fv(c.pname, &real); break;
                case 4: gl.set_Iiv(c.pname, &value); break;
                default: gl.set_Iuiv(c.pname, &unsigned_value); break;
            }
            EXPECT_EQ(GLenum{GL_NO_ERROR}, gl.error());
            EXPECT_EQ(c.to, gl.get(c.pname));
            GLfloat as_float = -12345.0f;
            gl.get_fv(c.pname, &as_float);
            EXPECT_EQ(real, as_float);
            GLint as_int = 0x7FE9;
            gl.get_Iiv(c.pname, &as_int);
            EXPECT_EQ(c.to, as_int);
            GLuint as_uint = 0x7FE9;
            gl.get_Iuiv(c.pname, &as_uint);
            if (gl.clamps_unsigned) {
                EXPECT_EQ(c.to < 0 ? 0u : unsigned_value, as_uint);
            } else {
                EXPECT_EQ(unsigned_value, as_uint) << "no clamping for samplers";
            }
            EXPECT_EQ(GLenum{GL_NO_ERROR}, gl.error());
        }
    }
}

}  // namespace GlesApiTests

#endif  // GLES_API_TESTS_GLES_PARAMETER_ROUND_TRIP_H
