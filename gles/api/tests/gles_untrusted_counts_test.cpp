// Counts that reach the link from outside the driver: a program binary an
// application hands back with one symbol's array length grown, and a GLSL
// ES declaration of an array no program can hold. Each is refused as a
// failed link before the driver allocates for it; the largest single
// allocation of the call shows it (the sanitizer runtime's malloc hook
// sees every allocation, the library's included).
#define GL_GLEXT_PROTOTYPES 1
#include <GLES3/gl32.h>

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <atomic>
#include <string>
#include <vector>

#include "gles/api/tests/gles_api_fixture.h"

// Measures the largest single allocation made while a link runs and compares it with a fixed
// bound, for links from a saved binary and from GLSL source. The hook installer is declared weak
// so the tests still link without the sanitizer runtime; its address is then null and SetUp skips.
// Once installed, OnMalloc raises g_largest on each bigger request, and LargestDuring zeroes that
// global before the measured call and reads it after. The hook must therefore be in place before a
// measurement, which SetUp ensures.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*, size_t),
                                                         void (*)(const volatile void*)) __attribute__((weak));

namespace gles_untrusted_counts_test {

using GlesApiTests::Symbol;

// The type comes from the header's prototype; the leading :: reaches the global function, because
// the member being declared has the same name.
#define UC_FN(name) decltype(&::name) name = Symbol<decltype(&::name)>(#name)

struct Gl {
    UC_FN(glCreateShader);
    UC_FN(glShaderSource);
    UC_FN(glCompileShader);
    UC_FN(glCreateProgram);
    UC_FN(glDeleteProgram);
    UC_FN(glAttachShader);
    UC_FN(glLinkProgram);
    UC_FN(glGetProgramiv);
    UC_FN(glGetProgramInfoLog);
    UC_FN(glGetProgramBinary);
    UC_FN(glProgramBinary);
    UC_FN(glGetUniformLocation);
    UC_FN(glGetError);
};

// Far more than any of these programs needs, far less than a count that
// went unchecked asks for.
constexpr size_t kAllocationBound = size_t{64} << 20;

// The hook gets no user pointer, so the peak has to be a global, and it is atomic because
// allocations can come from several threads.
std::atomic<size_t> g_largest{0};

// Keeps a running maximum without a lock. A failed exchange reloads seen: with size 300 and seen
// 100, if another thread stores 500 first, the retry compares 300 with 500 and stops. Nothing here
// may allocate, since that would enter the hook again.
void OnMalloc(const volatile void*, size_t size)
{
    size_t seen = g_largest.load(std::memory_order_relaxed);
    while (size > seen && !g_largest.compare_exchange_weak(seen, size, std::memory_order_relaxed)) {
    }
}

// The installer takes a pair of hooks. Frees do not matter here, as the peak of single requests is
// measured and not the live total.
void OnFree(const volatile void*) {}

// Reading palette[2] keeps the last element in use, so the linked array keeps length 3, which the
// binary test searches for.
const char kVertex[] =
    "#version 300 es\n"
    "in vec4 position;\n"
    "uniform vec4 palette[3];\n"
    "void main() { gl_Position = position + palette[0] + palette[2]; }\n";
const char kFragment[] =
    "#version 300 es\n"
    "precision mediump float;\n"
    "out vec4 color;\n"
    "void main() { color = vec4(1.0); }\n";

class GlesUntrustedCounts : public GlesApiTests::GlesApiContext {
protected:
    void SetUp() override
    {
        if (__sanitizer_install_malloc_and_free_hooks == nullptr) {
            GTEST_SKIP() << "needs the sanitizer runtime's malloc hook";
        }
        if (!SetUpCurrentEs32()) {
            return;
        }
        // The static makes the installation happen once per process, however many tests run; the
        // hooks then stay in place between tests.
        static const bool installed = __sanitizer_install_malloc_and_free_hooks(OnMalloc, OnFree) != 0;
        ASSERT_TRUE(installed);
    }

    // The compile status is not checked here. A shader that fails to compile shows up later as a
    // program that fails to link.
    GLuint Shader(GLenum type, const char* source)
    {
        const GLuint shader = gl.glCreateShader(type);
        gl.glShaderSource(shader, 1, &source, nullptr);
        gl.glCompileShader(shader);
        return shader;
    }
    GLuint Linked(const char* vertex, const char* fragment)
    {
        const GLuint program = gl.glCreateProgram();
        gl.glAttachShader(program, Shader(GL_VERTEX_SHADER, vertex));
        gl.glAttachShader(program, Shader(GL_FRAGMENT_SHADER, fragment));
        gl.glLinkProgram(program);
        return program;
    }
    GLint Value(GLuint program, GLenum pname)
    {
        // Neither 0 nor 1, so a query that writes nothing matches no expected link status.
        GLint value = -7;
        gl.glGetProgramiv(program, pname, &value);
        return value;
    }
    std::string Log(GLuint program)
    {
        char text[1024] = {};
        GLsizei length = 0;
        gl.glGetProgramInfoLog(program, sizeof(text), &length, text);
        return std::string(text, static_cast<size_t>(length > 0 ? length : 0));
    }
    // The largest single allocation while fn runs.
    template <typename Fn>
    size_t LargestDuring(Fn fn)
    {
        g_largest.store(0);
        fn();
        return g_largest.load();
    }

    Gl gl;
};

// Where the binary keeps the array length of each symbol record named
// name: the record ends {array length, byte size, name length, name}.
std::vector<size_t> LengthWords(const std::vector<uint8_t>& bytes, const std::string& name, uint32_t length)
{
    std::vector<size_t> at;
    // Three 4-byte words precede a name, so the search starts at 12 to keep i - 12 inside the
    // buffer. An image too short for that yields an empty result.
    for (size_t i = 12; i + name.size() <= bytes.size(); ++i) {
        if (memcmp(bytes.data() + i, name.data(), name.size()) != 0) {
            continue;
        }
        uint32_t name_length = 0;
        uint32_t array_length = 0;
        memcpy(&name_length, bytes.data() + i - 4, 4);
        memcpy(&array_length, bytes.data() + i - 12, 4);
        // Both words must agree, which drops chance matches: the same letters at the start of a
        // nine-letter name would carry name length 9, not 7.
        if (name_length == name.size() && array_length == length) {
            at.push_back(i - 12);
        }
    }
    return at;
}

TEST_F(GlesUntrustedCounts, AProgramBinaryWhoseArrayLengthGrewFailsItsLinkWithoutAllocatingForIt)
{
    const GLuint source = Linked(kVertex, kFragment);
    ASSERT_EQ(Value(source, GL_LINK_STATUS), 1) << Log(source);
    std::vector<uint8_t> image(static_cast<size_t>(Value(source, GL_PROGRAM_BINARY_LENGTH)));
    GLsizei written = 0;
    GLenum format = 0;
    gl.glGetProgramBinary(source, static_cast<GLsizei>(image.size()), &written, &format, image.data());
    ASSERT_EQ(static_cast<size_t>(written), image.size());
    const std::vector<size_t> words = LengthWords(image, "palette", 3);
    // Without a match the loop below would change nothing, and the failing cases would load the
    // intact binary.
    ASSERT_FALSE(words.empty());

    // The unchanged length is the control: it shows that rewriting the words does not itself break
    // the binary. 0x08000003 is 134217731 elements, about 2 GiB at 16 bytes per vec4, and
    // 0xA3000003 is negative when read as a signed 32-bit value.
    const struct {
        const char* what;
        uint32_t length;
        bool links;
    } cases[] = {
        {"the binary as it was", 3, true},
        {"a million elements", 0x00100003, false},
        {"the count's top byte set", 0x08000003, false},
        {"a length past the signed range", 0xA3000003, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> mutated = image;
        for (size_t at : words) {
            memcpy(mutated.data() + at, &c.length, 4);
        }
        const GLuint program = gl.glCreateProgram();
        const size_t largest = LargestDuring([&] {
            gl.glProgramBinary(program, format, mutated.data(), static_cast<GLsizei>(mutated.size()));
        });
        // A binary that is refused reports through the link status and leaves no GL error.
        EXPECT_EQ(gl.glGetError(), static_cast<GLenum>(GL_NO_ERROR));
        EXPECT_EQ(Value(program, GL_LINK_STATUS), c.links ? 1 : 0) << Log(program);
        EXPECT_LT(largest, kAllocationBound);
        if (c.links) {
            EXPECT_GE(gl.glGetUniformLocation(program, "palette[2]"), 0);
        }
        gl.glDeleteProgram(program);
    }
    gl.glDeleteProgram(source);
}

TEST_F(GlesUntrustedCounts, ADeclaredArrayPastTheLimitsFailsTheLinkWithoutAllocatingForIt)
{
    const struct {
        const char* what;
        const char* declaration;
    } cases[] = {
        {"sixteen million matrices", "uniform mat4 m[16777216];\n"},
        {"a million vectors", "uniform vec4 m[1048576];\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The run-time index keeps the compiler from reducing the array to a few known elements.
        // The trailing [0] lets one body serve both types: it gives a vec4 column of a mat4 and a
        // float of a vec4, and either can be added to position.
        const std::string vertex = std::string("#version 300 es\nin vec4 position;\n") + c.declaration +
                                   "void main() { gl_Position = position + m[int(position.w)][0]; }\n";
        GLuint program = 0;
        // Compilation is measured too, so the array may be refused at either stage; both end in
        // link status 0.
        const size_t largest = LargestDuring([&] { program = Linked(vertex.c_str(), kFragment); });
        EXPECT_EQ(Value(program, GL_LINK_STATUS), 0) << Log(program);
        EXPECT_LT(largest, kAllocationBound);
        gl.glDeleteProgram(program);
        EXPECT_EQ(gl.glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    }
}

}  // namespace gles_untrusted_counts_test
