// Explicit bindings against the binding points the GL reports, as an
// application meets them through glCompileShader on an OpenGL ES 3.2
// context of the emulated device: the last binding point of each kind
// compiles, one past it is refused with its info log.
#define GL_GLEXT_PROTOTYPES 1
#include <GLES3/gl32.h>

#include <string>

#include "gles/api/tests/gles_api_fixture.h"

namespace gles_binding_limits_api_test {

using GlesApiTests::Symbol;

// The member takes the entry point's own name, so the `::` is needed to reach the header's
// prototype for its type. decltype does not evaluate its operand, so the header function is named
// only for its type and the pointer comes from Symbol.
#define BL_FN(name) decltype(&::name) name = Symbol<decltype(&::name)>(#name)

// The lookups are default member initialisers, so they run whenever a Gl is constructed. As a
// fixture member that is once per test, before SetUp.
struct Gl {
    BL_FN(glCreateShader);
    BL_FN(glShaderSource);
    BL_FN(glCompileShader);
    BL_FN(glGetShaderiv);
    BL_FN(glGetShaderInfoLog);
    BL_FN(glDeleteShader);
    BL_FN(glGetIntegerv);
    BL_FN(glGetError);
};
#undef BL_FN

// Both tests build on two helpers: Limit asks the context for a number, and Compile turns one
// declaration and one expression into a status and a log. Both need the context that SetUp makes
// current.
class GlesBindingLimits : public GlesApiTests::GlesApiContext {
protected:
    void SetUp() override
    {
        GlesApiContext::SetUp();
        // A fatal assertion in the base SetUp only returns from that function, so it has to be
        // looked for here before a context is made current.
        if (HasFatalFailure()) {
            return;
        }
        MakeCurrentEs32();
    }

    GLint Limit(GLenum pname)
    {
        // No limit is negative, so a query that writes nothing cannot pass for a real answer.
        GLint value = -1;
        gl.glGetIntegerv(pname, &value);
        // Reading the error also clears it, so a failed query is not blamed on the next one. The
        // check is not fatal because the function has to return a value.
        EXPECT_EQ(gl.glGetError(), static_cast<GLenum>(GL_NO_ERROR));
        return value;
    }

    // Compiles a fragment shader of `declaration`, which `use` reads.
    std::pair<GLint, std::string> Compile(const std::string& declaration, const std::string& use)
    {
        const std::string source = "#version 310 es\nprecision mediump float;\n" + declaration +
                                   "\nout vec4 o;\nvoid main() { o = " + use + "; }\n";
        const GLuint shader = gl.glCreateShader(GL_FRAGMENT_SHADER);
        EXPECT_NE(shader, 0u);
        const char* text = source.c_str();
        // One string with null lengths is read up to its terminator. GL copies it during the call,
        // so `source` need only live until then.
        gl.glShaderSource(shader, 1, &text, nullptr);
        gl.glCompileShader(shader);
        // The start value is neither GL_TRUE nor GL_FALSE, so a status that was never written
        // fails either expectation.
        GLint status = -7;
        gl.glGetShaderiv(shader, GL_COMPILE_STATUS, &status);
        // A log over 4095 characters would be cut short. The returned length leaves out the
        // terminator, and stays 0, giving an empty string, if nothing is written.
        char log[4096] = {};
        GLsizei length = 0;
        gl.glGetShaderInfoLog(shader, sizeof(log), &length, log);
        // The status and log must be read first: the shader is attached to no program, so deleting
        // it frees it at once.
        gl.glDeleteShader(shader);
        return {status, std::string(log, static_cast<size_t>(length))};
    }

    Gl gl;
};

TEST_F(GlesBindingLimits, LastBindingCompilesAndOnePastIsRefused)
{
    const struct {
        const char* what;
        GLenum limit;
        // Pinned because the expected logs spell some limits out, such as "(72)".
        GLint expectedLimit;
        // The declaration with the binding in place of "@", the value the
        // shader reads, the elements the declaration takes.
        const char* declaration;
        // Must be a vec4 expression, since main assigns it to the output. The array cases read
        // their last element.
        const char* use;
        // An array takes this many consecutive bindings, starting at the one declared.
        GLint elements;
        // The log of the binding one past the last; "@" is that binding.
        // The front end's own checks name the declaration's line, ours the
        // line of the first use (main, line 5).
        const char* pastLog;
    } cases[] = {
        {"sampler", GL_MAX_COMBINED_TEXTURE_IMAGE_UNITS, 96, "layout(binding = @) uniform highp sampler2D s;",
         "texture(s, vec2(0.0))", 1,
         "ERROR: 0:3: 'binding' : sampler binding not less than gl_MaxCombinedTextureImageUnits \n"
         "ERROR: 1 compilation errors.  No code generated.\n\n"},
        {"sampler array", GL_MAX_COMBINED_TEXTURE_IMAGE_UNITS, 96,
         "layout(binding = @) uniform highp sampler2D s[4];", "texture(s[3], vec2(0.0))", 4,
         "ERROR: 0:3: 'binding' : sampler binding not less than gl_MaxCombinedTextureImageUnits (using array)\n"
         "ERROR: 1 compilation errors.  No code generated.\n\n"},
        {"uniform block", GL_MAX_UNIFORM_BUFFER_BINDINGS, 72,
         "layout(std140, binding = @) uniform Block { vec4 v; } b;", "b.v", 1,
         "ERROR: 0:5: 'Block' : uniform block binding @ not less than GL_MAX_UNIFORM_BUFFER_BINDINGS (72)\n"},
        {"uniform block array", GL_MAX_UNIFORM_BUFFER_BINDINGS, 72,
         "layout(std140, binding = @) uniform Block { vec4 v; } b[2];", "b[1].v", 2,
         "ERROR: 0:5: 'Block' : uniform block binding @ with 2 elements not less than "
         "GL_MAX_UNIFORM_BUFFER_BINDINGS (72)\n"},
        {"storage block", GL_MAX_SHADER_STORAGE_BUFFER_BINDINGS, 32,
         "layout(std430, binding = @) buffer Store { vec4 v; } st;", "st.v", 1,
         "ERROR: 0:5: 'Store' : buffer block binding @ not less than GL_MAX_SHADER_STORAGE_BUFFER_BINDINGS (32)\n"},
        {"storage block array", GL_MAX_SHADER_STORAGE_BUFFER_BINDINGS, 32,
         "layout(std430, binding = @) buffer Store { vec4 v; } st[3];", "st[2].v", 3,
         "ERROR: 0:5: 'Store' : buffer block binding @ with 3 elements not less than "
         "GL_MAX_SHADER_STORAGE_BUFFER_BINDINGS (32)\n"},
        {"image", GL_MAX_IMAGE_UNITS, 8, "layout(rgba8, binding = @) uniform readonly highp image2D img;",
         "imageLoad(img, ivec2(0))", 1,
         "ERROR: 0:5: 'img' : image binding @ not less than GL_MAX_IMAGE_UNITS (8)\n"},
        {"image array", GL_MAX_IMAGE_UNITS, 8, "layout(rgba8, binding = @) uniform readonly highp image2D img[2];",
         "imageLoad(img[1], ivec2(0))", 2,
         "ERROR: 0:5: 'img' : image binding @ with 2 elements not less than GL_MAX_IMAGE_UNITS (8)\n"},
        {"atomic counter", GL_MAX_ATOMIC_COUNTER_BUFFER_BINDINGS, 16, "layout(binding = @) uniform atomic_uint c;",
         "vec4(float(atomicCounter(c)))", 1,
         "ERROR: 0:3: 'binding' : atomic_uint binding is too large; see gl_MaxAtomicCounterBindings \n"
         "ERROR: 1 compilation errors.  No code generated.\n\n"},
    };
    // Works on its own copy and replaces every "@". The loop ends because digits never add another
    // one, and a text without "@" comes back unchanged.
    auto with = [](std::string text, GLint binding) {
        for (size_t at = text.find('@'); at != std::string::npos; at = text.find('@')) {
            text.replace(at, 1, std::to_string(binding));
        }
        return text;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const GLint limit = Limit(c.limit);
        // Fatal, since the bindings and logs below would not fit another limit.
        ASSERT_EQ(limit, c.expectedLimit);
        // The highest first binding whose elements all fit. For the uniform block array 72 - 2 =
        // 70 takes 70 and 71, while 71 would also need 72, which is out of range.
        const GLint last = limit - c.elements;
        const auto fits = Compile(with(c.declaration, last), c.use);
        EXPECT_EQ(fits.first, 1) << fits.second;
        // Success must also leave no warnings in the log.
        EXPECT_EQ(fits.second, "");
        const auto past = Compile(with(c.declaration, last + 1), c.use);
        EXPECT_EQ(past.first, 0);
        // The whole log is compared, trailing spaces and newlines included. For the single uniform
        // block it names binding 72, for the array of two 71.
        EXPECT_EQ(past.second, with(c.pastLog, last + 1));
    }
}

// The shader's built-in constants are the numbers the GL reports.
TEST_F(GlesBindingLimits, BuiltInConstantsMatchTheQueries)
{
    // Each constant is paired with the query that must return the same number.
    const struct {
        const char* constant;
        GLenum pname;
    } cases[] = {
        {"gl_MaxCombinedTextureImageUnits", GL_MAX_COMBINED_TEXTURE_IMAGE_UNITS},
        {"gl_MaxTextureImageUnits", GL_MAX_TEXTURE_IMAGE_UNITS},
        {"gl_MaxVertexTextureImageUnits", GL_MAX_VERTEX_TEXTURE_IMAGE_UNITS},
        {"gl_MaxImageUnits", GL_MAX_IMAGE_UNITS},
        {"gl_MaxCombinedImageUniforms", GL_MAX_COMBINED_IMAGE_UNIFORMS},
        {"gl_MaxFragmentImageUniforms", GL_MAX_FRAGMENT_IMAGE_UNIFORMS},
        {"gl_MaxComputeImageUniforms", GL_MAX_COMPUTE_IMAGE_UNIFORMS},
        {"gl_MaxAtomicCounterBindings", GL_MAX_ATOMIC_COUNTER_BUFFER_BINDINGS},
        {"gl_MaxCombinedAtomicCounters", GL_MAX_COMBINED_ATOMIC_COUNTERS},
        {"gl_MaxFragmentAtomicCounters", GL_MAX_FRAGMENT_ATOMIC_COUNTERS},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.constant);
        // The array is sized 1 only when the constant equals the query.
        const std::string declaration = "float probe[" + std::string(c.constant) +
                                        " == " + std::to_string(Limit(c.pname)) + " ? 1 : -1];";
        // With a limit of 96 the first declaration reads `float
        // probe[gl_MaxCombinedTextureImageUnits == 96 ? 1 : -1];`. A mismatch gives a negative
        // array size, which is a compile error, so main need not read the array.
        const auto compiled = Compile(declaration, "vec4(0.0)");
        EXPECT_EQ(compiled.first, 1) << compiled.second;
    }
}

}  // namespace gles_binding_limits_api_test
