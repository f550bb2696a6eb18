// The GL entry points and their lookup through the built libzentgl.so,
// loaded as an application loads it, on the emulated device.
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GLES2/gl2.h>
#include <dlfcn.h>
#include <stdlib.h>

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gles/api/gles_proc_table.h"

namespace {

enum class Result { Void, Value, Pointer, Location };

struct Command {
    const char* name;
    Result result;
};

constexpr Result VOID_ = Result::Void;
constexpr Result VALUE_ = Result::Value;
constexpr Result POINTER_ = Result::Pointer;
constexpr Result LOCATION_ = Result::Location;

const Command kListed[] = {
#define GLES_API(id, name, gate, result, steps) {#name, result##_},
#include "gles/api/gles_api_names.inc"
};
const Command kUnlisted[] = {{"glMultiDrawArraysIndirectEXT", VOID_}, {"glMultiDrawElementsIndirectEXT", VOID_}};

using Proc = __eglMustCastToProperFunctionPointerType;

struct Lib {
    void* handle = nullptr;
    decltype(&::eglGetProcAddress) GetProcAddress;
    decltype(&::eglGetDisplay) GetDisplay;
    decltype(&::eglInitialize) Initialize;
    decltype(&::eglTerminate) Terminate;
    decltype(&::eglChooseConfig) ChooseConfig;
    decltype(&::eglCreateContext) CreateContext;
    decltype(&::eglDestroyContext) DestroyContext;
    decltype(&::eglCreatePbufferSurface) CreatePbufferSurface;
    decltype(&::eglDestroySurface) DestroySurface;
    decltype(&::eglMakeCurrent) MakeCurrent;
    decltype(&::eglQueryString) QueryString;
    decltype(&::eglGetError) GetError;
};

Lib L;

template <typename T>
T Symbol(const char* name)
{
    return reinterpret_cast<T>(dlsym(L.handle, name));
}

class GlesApi : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        setenv("KREL_DEVICE", "emulated", 1);
        L.handle = dlopen(ZENTGL_LIBRARY, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
        ASSERT_NE(L.handle, nullptr) << dlerror();
#define RESOLVE(slot, name)                                    \
    L.slot = Symbol<decltype(L.slot)>(#name);                  \
    ASSERT_NE(L.slot, nullptr) << #name;
        RESOLVE(GetProcAddress, eglGetProcAddress)
        RESOLVE(GetDisplay, eglGetDisplay)
        RESOLVE(Initialize, eglInitialize)
        RESOLVE(Terminate, eglTerminate)
        RESOLVE(ChooseConfig, eglChooseConfig)
        RESOLVE(CreateContext, eglCreateContext)
        RESOLVE(DestroyContext, eglDestroyContext)
        RESOLVE(CreatePbufferSurface, eglCreatePbufferSurface)
        RESOLVE(DestroySurface, eglDestroySurface)
        RESOLVE(MakeCurrent, eglMakeCurrent)
        RESOLVE(QueryString, eglQueryString)
        RESOLVE(GetError, eglGetError)
#undef RESOLVE
    }
    void SetUp() override
    {
        ASSERT_NE(L.handle, nullptr);
    }
};

TEST_F(GlesApi, WithoutACurrentContextEveryCommandDoesNothing)
{
    std::vector<Command> all(std::begin(kListed), std::end(kListed));
    all.insert(all.end(), std::begin(kUnlisted), std::end(kUnlisted));
    ASSERT_EQ(all.size(), 657u);
    // With no context the entry returns before it reads any argument, so
    // each can be called without them; what it returns is what counts.
    for (const Command& c : all) {
        SCOPED_TRACE(c.name);
        void* symbol = dlsym(L.handle, c.name);
        ASSERT_NE(symbol, nullptr);
        switch (c.result) {
        case Result::Void:
            reinterpret_cast<void (*)()>(symbol)();
            break;
        case Result::Value:
            EXPECT_EQ(reinterpret_cast<uint32_t (*)()>(symbol)(), 0u);
            break;
        case Result::Pointer:
            EXPECT_EQ(reinterpret_cast<const void* (*)()>(symbol)(), nullptr);
            break;
        case Result::Location:
            EXPECT_EQ(reinterpret_cast<int32_t (*)()>(symbol)(), -1);
            break;
        }
    }
    // The same through their real signatures.
    EXPECT_EQ(Symbol<decltype(&::glGetUniformLocation)>("glGetUniformLocation")(1, "colour"), -1);
    EXPECT_EQ(Symbol<decltype(&::glGetAttribLocation)>("glGetAttribLocation")(1, "position"), -1);
    EXPECT_EQ(Symbol<decltype(&::glCreateProgram)>("glCreateProgram")(), 0u);
    EXPECT_EQ(Symbol<decltype(&::glGetError)>("glGetError")(), static_cast<GLenum>(GL_NO_ERROR));
    EXPECT_EQ(Symbol<decltype(&::glGetString)>("glGetString")(GL_VENDOR), nullptr);
    EXPECT_EQ(Symbol<decltype(&::glIsEnabled)>("glIsEnabled")(GL_BLEND), GL_FALSE);
}

TEST_F(GlesApi, ProcAddressFindsEveryListedCommandAsItsExport)
{
    for (const Command& c : kListed) {
        SCOPED_TRACE(c.name);
        Proc found = L.GetProcAddress(c.name);
        ASSERT_NE(found, nullptr);
        EXPECT_EQ(reinterpret_cast<void*>(found), dlsym(L.handle, c.name));
    }
    // Exported, but not in the table.
    for (const Command& c : kUnlisted) {
        SCOPED_TRACE(c.name);
        EXPECT_NE(dlsym(L.handle, c.name), nullptr);
        EXPECT_EQ(L.GetProcAddress(c.name), nullptr);
    }
}

TEST_F(GlesApi, ProcAddressMatchesExactNamesOnly)
{
    const char* const absent[] = {"glDraw",           "",  "glDrawArrays ", "glDrawArray", "glDrawArraysX",
                                  "gl",               "zz", "GLDRAWARRAYS", "eglCreateImageKH", "eglCreateImageKHRs",
                                  "glActiveShaderProgramA", "glWeightPointerOESx"};
    for (const char* name : absent) {
        SCOPED_TRACE(name);
        EXPECT_EQ(L.GetProcAddress(name), nullptr);
    }
    // Three spellings of one command, each its own entry point.
    const char* const base_vertex[] = {"glDrawElementsBaseVertex", "glDrawElementsBaseVertexEXT",
                                       "glDrawElementsBaseVertexOES"};
    std::set<Proc> distinct;
    for (const char* name : base_vertex) {
        SCOPED_TRACE(name);
        Proc p = L.GetProcAddress(name);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(reinterpret_cast<void*>(p), dlsym(L.handle, name));
        distinct.insert(p);
    }
    EXPECT_EQ(distinct.size(), 3u);
    // EGL names are looked up before GL names; some exist only there.
    EXPECT_EQ(reinterpret_cast<void*>(L.GetProcAddress("eglQueryString")), dlsym(L.handle, "eglQueryString"));
    EXPECT_NE(L.GetProcAddress("eglCreateImageKHR"), nullptr);
    EXPECT_NE(L.GetProcAddress("eglGetPlatformDisplayEXT"), nullptr);
    EXPECT_EQ(dlsym(L.handle, "eglGetPlatformDisplayEXT"), nullptr);
}

TEST(GlesProcTable, NamesIdsAndOrder)
{
    ASSERT_EQ(gles_proc_table_size(), 655u);
    const gles_proc_entry* rows = gles_proc_table_get();
    EXPECT_STREQ(rows[0].name, "glActiveShaderProgram");
    EXPECT_STREQ(rows[654].name, "glWeightPointerOES");
    for (uint32_t i = 0; i < gles_proc_table_size(); ++i) {
        SCOPED_TRACE(rows[i].name);
        EXPECT_EQ(rows[i].length, std::string(rows[i].name).size());
        // Byte order: upper case before lower case, shorter before longer.
        if (i > 0) {
            EXPECT_LT(std::string(rows[i - 1].name), std::string(rows[i].name));
        }
        EXPECT_STREQ(gles_api_name(i + 1), rows[i].name);
        EXPECT_EQ(gles_proc_address_lookup(rows[i].name), rows[i].entry);
    }
    EXPECT_EQ(gles_api_name(0), nullptr);
    EXPECT_EQ(gles_api_name(656), nullptr);
    EXPECT_EQ(gles_proc_address_lookup(nullptr), nullptr);
    // Ids the entries and the draw-merging code rely on.
    const std::pair<uint32_t, const char*> ids[] = {
        {10, "glBeginQuery"}, {11, "glBeginQueryEXT"}, {148, "glDrawArraysIndirect"},
        {152, "glDrawElementsBaseVertex"}, {155, "glDrawElementsIndirect"}, {247, "glGetError"},
        {333, "glGetUniformLocation"}};
    for (const auto& [id, name] : ids) {
        EXPECT_STREQ(gles_api_name(id), name);
    }
}

class GlesApiContext : public GlesApi {
protected:
    void SetUp() override
    {
        GlesApi::SetUp();
        dpy = L.GetDisplay(EGL_DEFAULT_DISPLAY);
        ASSERT_EQ(L.Initialize(dpy, nullptr, nullptr), EGL_TRUE);
    }
    void TearDown() override
    {
        L.MakeCurrent(dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
        for (EGLSurface s : surfaces) {
            L.DestroySurface(dpy, s);
        }
        for (EGLContext c : contexts) {
            L.DestroyContext(dpy, c);
        }
        EXPECT_EQ(L.Terminate(dpy), EGL_TRUE);
    }
    // Makes a context of the client version current on a small pbuffer.
    void MakeCurrent(EGLint version)
    {
        const EGLint want[] = {EGL_SURFACE_TYPE, EGL_PBUFFER_BIT, EGL_RENDERABLE_TYPE,
                               version == 1 ? EGL_OPENGL_ES_BIT : EGL_OPENGL_ES2_BIT, EGL_NONE};
        EGLConfig config = nullptr;
        EGLint count = 0;
        ASSERT_EQ(L.ChooseConfig(dpy, want, &config, 1, &count), EGL_TRUE);
        ASSERT_EQ(count, 1);
        const EGLint pbuffer[] = {EGL_WIDTH, 16, EGL_HEIGHT, 16, EGL_NONE};
        EGLSurface surface = L.CreatePbufferSurface(dpy, config, pbuffer);
        ASSERT_NE(surface, EGL_NO_SURFACE);
        surfaces.push_back(surface);
        const EGLint attributes[] = {EGL_CONTEXT_CLIENT_VERSION, version, EGL_NONE};
        EGLContext context = L.CreateContext(dpy, config, EGL_NO_CONTEXT, attributes);
        ASSERT_NE(context, EGL_NO_CONTEXT);
        contexts.push_back(context);
        ASSERT_EQ(L.MakeCurrent(dpy, surface, surface, context), EGL_TRUE);
    }

    EGLDisplay dpy = EGL_NO_DISPLAY;
    std::vector<EGLSurface> surfaces;
    std::vector<EGLContext> contexts;
};

TEST_F(GlesApiContext, CommandsOfTheOtherApiAreRefusedWithInvalidOperation)
{
    auto get_error = Symbol<GLenum (*)()>("glGetError");
    auto use_program = Symbol<void (*)(GLuint)>("glUseProgram");
    auto matrix_mode = Symbol<void (*)(GLenum)>("glMatrixMode");
    auto clear_colour = Symbol<void (*)(GLfloat, GLfloat, GLfloat, GLfloat)>("glClearColor");
    struct Case {
        EGLint version;
        bool use_program_refused;
        bool matrix_mode_refused;
    };
    const Case cases[] = {{1, true, false}, {2, false, true}, {3, false, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        MakeCurrent(c.version);
        EXPECT_EQ(get_error(), static_cast<GLenum>(GL_NO_ERROR));
        use_program(0);
        EXPECT_EQ(get_error(), c.use_program_refused ? static_cast<GLenum>(GL_INVALID_OPERATION) : GL_NO_ERROR);
        matrix_mode(0x1700);
        EXPECT_EQ(get_error(), c.matrix_mode_refused ? static_cast<GLenum>(GL_INVALID_OPERATION) : GL_NO_ERROR);
        // The first error is kept until read; a shared command is accepted.
        use_program(0);
        matrix_mode(0x1700);
        clear_colour(0, 0, 0, 1);
        EXPECT_EQ(get_error(), static_cast<GLenum>(GL_INVALID_OPERATION));
        EXPECT_EQ(get_error(), static_cast<GLenum>(GL_NO_ERROR));
    }
}

} // namespace
