// The GL commands whose bodies are not built yet, through the built library
// on the emulated device: every placeholder that answers the application
// writes its empty answer into each output it was passed and nothing past
// it, records its error for glGetError and logs one line per command and
// context; the extension strings leave out what such commands would serve.
#define GL_GLEXT_PROTOTYPES 1
// The ES2/3 extension header first: the ES1 one marks KHR_debug as
// declared without declaring its commands.
#include <GLES3/gl32.h>
#include <GLES2/gl2ext.h>
#include <GLES/gl.h>
#include <GLES/glext.h>
#include <string.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "gles/api/gles_qorvix.h"
#include "gles/api/tests/gles_api_fixture.h"
#include "gles/cstate/state/gles_context.h"
#include "gles/cstate/placeholders/gles_placeholder.h"
#include "gles/egl/egl_context.h"

namespace gles_placeholder_test {
namespace {

using GlesApiTests::L;

// ---------------------------------------------------------------------------
// The commands that are placeholders: those without a row.

// The body a command's row calls ("" for a command without a row, which is
// a placeholder itself).
std::map<std::string, std::string> BodyOfCommand()
{
    std::map<std::string, std::string> of;
#define GLES_ROW(name, id, gate, steps, form, body, extra) of[#name] = #body;
#include "gles/api/gles_entries_shared.inc"
#include "gles/api/gles_entries_draw.inc"
#include "gles/api/gles_entries_texture.inc"
#include "gles/api/gles_entries_program.inc"
#include "gles/api/gles_entries_state.inc"
#include "gles/api/gles_entries_shading.inc"
#include "gles/api/gles_entries_es1_matrix.inc"
#include "gles/api/gles_entries_es1_lighting.inc"
#include "gles/api/gles_entries_es1_texenv.inc"
#include "gles/api/gles_entries_es1_point.inc"
#include "gles/api/gles_entries_es1_current.inc"
#include "gles/api/gles_entries_es1_state.inc"
#undef GLES_ROW
    return of;
}

// ---------------------------------------------------------------------------
// Outputs filled with a poison byte before each call.

constexpr uint8_t kPoison = 0xA5;

struct Outputs {
    GLint ints[8];
    GLuint uints[8];
    GLfloat floats[8];
    GLfixed fixeds[20];
    GLint exponents[20];
    GLint64 int64s[4];
    GLuint64 uint64s[4];
    GLsizei lengths[4];
    GLsizei sizes[4];
    GLenum enums[3][4];
    GLchar text[8];
    void* pointers[2];
    uint8_t bytes[64];
};

void Poison(Outputs& o)
{
    memset(&o, kPoison, sizeof(o));
}

template <typename T>
bool Poisoned(const T& value)
{
    const auto* bytes = reinterpret_cast<const uint8_t*>(&value);
    for (size_t i = 0; i < sizeof(T); ++i) {
        if (bytes[i] != kPoison) {
            return false;
        }
    }
    return true;
}

// The first n of the `room` values at out are `value`, the one after them
// is untouched.
template <typename T>
void Written(const T* out, size_t n, std::type_identity_t<T> value, size_t room)
{
    for (size_t i = 0; i < n; ++i) {
        EXPECT_EQ(out[i], value) << "value " << i;
    }
    if (n < room) {
        EXPECT_TRUE(Poisoned(out[n])) << "nothing written past " << n << " values";
    }
}

template <typename T, size_t N>
void Written(const T (&out)[N], size_t n, std::type_identity_t<T> value = T{})
{
    Written(&out[0], n, value, N);
}

// ---------------------------------------------------------------------------
// Every placeholder that answers, reached through a command.  Each probe
// calls the command `gl` with outputs in `o` and checks what it wrote; a
// probe may call its command more than once, repoisoning between calls.

struct Probe {
    const char* command;
    EGLint version;  // the API version of the context it runs on
    void (*run)(void* symbol, Outputs& o);
};

#define PROBE(version, name, ...)                                              \
    {#name, version, [](void* symbol, [[maybe_unused]] Outputs& o) {           \
         auto gl = reinterpret_cast<decltype(&::name)>(symbol);                \
         __VA_ARGS__;                                                          \
     }}


// Empty while every command has its row; a command left without one, which
// is a placeholder, gets a probe here.
const std::vector<Probe> kProbes = {};
#undef PROBE

class GlPlaceholders : public GlesApiTests::GlesApiContext {
protected:
    // A context of each API version, made current in turn.
    void SetUp() override
    {
        GlesApiContext::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        for (EGLint version : {1, 3}) {
            MakeCurrent(version);
            if (HasFatalFailure()) {
                return;
            }
            current[version] = {surfaces.back(), contexts.back()};
        }
    }
    gles_context* Use(EGLint version)
    {
        const auto [surface, context] = current.at(version);
        EXPECT_EQ(L.MakeCurrent(dpy, surface, surface, context), EGL_TRUE);
        return static_cast<egl_context*>(context)->gles_context;
    }
    // How often the log names the command as a placeholder.
    static size_t Lines(const std::string& log, const std::string& command)
    {
        const std::string line = command + ": entrypoint is not supported";
        size_t count = 0;
        std::istringstream in(log);
        for (std::string text; std::getline(in, text);) {
            const size_t at = text.find(line);
            count += at != std::string::npos && (at == 0 || text[at - 1] == ' ') ? 1 : 0;
        }
        return count;
    }

    std::map<EGLint, std::pair<EGLSurface, EGLContext>> current;
};

// Each probe runs twice on its context: the second run writes the same
// answers, the command is logged once, and the first error waits for
// glGetError.
TEST_F(GlPlaceholders, EveryAnsweringPlaceholderWritesEmptyAnswersRecordsItsErrorAndLogsOnce)
{
    const std::map<std::string, std::string> body_of = BodyOfCommand();
    auto get_error = GlesApiTests::Symbol<decltype(&::glGetError)>("glGetError");
    std::set<std::string> commands;
    for (const Probe& p : kProbes) {
        SCOPED_TRACE(p.command);
        EXPECT_TRUE(commands.insert(p.command).second) << "one probe per command";
        ASSERT_EQ(body_of.count(p.command), 0u) << "a command with a row is no placeholder";
        const std::string kind = "FAILS";
        void* symbol = dlsym(L.handle, p.command);
        ASSERT_NE(symbol, nullptr);
        gles_context* gl = Use(p.version);
        ASSERT_EQ(get_error(), static_cast<GLenum>(GL_NO_ERROR));
        testing::internal::CaptureStderr();
        for (int run = 0; run < 2; ++run) {
            Outputs o;
            Poison(o);
            p.run(symbol, o);
        }
        const std::string log = testing::internal::GetCapturedStderr();
        const bool map = kind == "MAP";
        EXPECT_EQ(Lines(log, p.command), 1u) << log;
        EXPECT_NE(log.find(map ? "(GL_OUT_OF_MEMORY)" : "(GL_INVALID_OPERATION)"), std::string::npos) << log;
        EXPECT_EQ(gl->error_message, GLES_MESSAGE_ENTRYPOINT_NOT_SUPPORTED);
        EXPECT_EQ(get_error(), static_cast<GLenum>(map ? GL_OUT_OF_MEMORY : GL_INVALID_OPERATION));
        EXPECT_EQ(get_error(), static_cast<GLenum>(GL_NO_ERROR));
    }
}

// The hints GL lets a driver ignore do nothing and say nothing.
TEST_F(GlPlaceholders, HintsADriverMayIgnoreAreSilent)
{
    auto get_error = GlesApiTests::Symbol<decltype(&::glGetError)>("glGetError");
    Use(3);
    testing::internal::CaptureStderr();
    GlesApiTests::Symbol<decltype(&::glReleaseShaderCompiler)>("glReleaseShaderCompiler")();
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(log.find("entrypoint is not supported"), std::string::npos) << log;
    EXPECT_EQ(get_error(), static_cast<GLenum>(GL_NO_ERROR));
}

// An extension is listed only once its commands work: neither API
// version's string, nor the indexed names, offer one that waits.
TEST_F(GlPlaceholders, ExtensionsWhoseCommandsAreNotBuiltAreNotListed)
{
    const std::set<std::string> waiting = {"GL_EXT_disjoint_timer_query"};
    auto get_string = GlesApiTests::Symbol<decltype(&::glGetString)>("glGetString");
    auto get_stringi = GlesApiTests::Symbol<decltype(&::glGetStringi)>("glGetStringi");
    auto get_integerv = GlesApiTests::Symbol<decltype(&::glGetIntegerv)>("glGetIntegerv");
    for (EGLint version : {1, 3}) {
        SCOPED_TRACE(version);
        Use(version);
        const char* joined = reinterpret_cast<const char*>(get_string(GL_EXTENSIONS));
        ASSERT_NE(joined, nullptr);
        std::istringstream in(joined);
        std::set<std::string> listed;
        for (std::string name; in >> name;) {
            listed.insert(name);
        }
        EXPECT_FALSE(listed.empty());
        if (version == 3) {
            GLint count = -1;
            get_integerv(GL_NUM_EXTENSIONS, &count);
            ASSERT_EQ(static_cast<size_t>(count), listed.size());
            for (GLint i = 0; i < count; ++i) {
                EXPECT_EQ(listed.count(reinterpret_cast<const char*>(get_stringi(GL_EXTENSIONS, i))), 1u);
            }
        }
        for (const std::string& name : waiting) {
            EXPECT_EQ(listed.count(name), 0u) << name;
        }
    }
}

}  // namespace
}  // namespace gles_placeholder_test
