// The GL entry points and their lookup through the built libzentgl.so,
// loaded as an application loads it, on the emulated device.
#include <EGL/egl.h>
#include <EGL/eglext.h>
#define GL_GLEXT_PROTOTYPES 1
// The ES2/3 extension header first: the ES1 one marks KHR_debug as
// declared without declaring its commands.
#include <GLES3/gl32.h>
#include <GLES2/gl2ext.h>
#include <GLES/gl.h>
#include <GLES/glext.h>
#include <dlfcn.h>
#include <math.h>
#include <string.h>
#include <stdlib.h>

#include <functional>
#include <set>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "gles/api/gles_api_table.h"
#include "gles/api/gles_entry.h"
#include "gles/api/gles_proc_table.h"
#include "gles/api/gles_qorvix.h"
#include "gles/egl/egl_client_api.h"
#include "gles/egl/egl_context.h"
#include "gles/cstate/state/gles_context.h"
#include "gles/cstate/state/gles_error.h"
#include "gles/fixed/gles_fixed.h"
#include "gles/cstate/placeholders/gles_placeholder.h"
#include "gles/api/tests/gles_api_fixture.h"

namespace {

// Calls an export through its prototype as the headers declare it, with
// every argument zero, and tells whether it gave back `expected`.
template <typename R, typename... A>
bool CallGives(R (*fn)(A...), long long expected)
{
    if constexpr (std::is_void_v<R>) {
        fn(A{}...);
        return true;
    } else if constexpr (std::is_pointer_v<R>) {
        return fn(A{}...) == nullptr && expected == 0;
    } else {
        return fn(A{}...) == static_cast<R>(expected);
    }
}

struct Command {
    const char* name;
    // Calls the symbol with zero arguments; true when it gave back the
    // answer of a command without effect.
    bool (*call_without_effect)(void* symbol);
};

constexpr long long kNoEffectVOID = 0;
constexpr long long kNoEffectVALUE = 0;
constexpr long long kNoEffectPOINTER = 0;
constexpr long long kNoEffectLOCATION = -1;

#define GLES_API(id, name, gate, result, steps, ret, params, args) \
    {#name, [](void* symbol) { return CallGives(reinterpret_cast<decltype(&::name)>(symbol), kNoEffect##result); }},
const Command kListed[] = {
#include "gles/api/gles_api_names.inc"
};
#define GLES_API(id, name, gate, result, steps, ret, params, args)
#define GLES_API_UNLISTED(id, name, gate, result, steps, ret, params, args) \
    {#name, [](void* symbol) { return CallGives(reinterpret_cast<decltype(&::name)>(symbol), kNoEffect##result); }},
const Command kUnlisted[] = {
#include "gles/api/gles_api_names.inc"
};

// Every export with its id and gate.
struct GatedCommand {
    const char* name;
    uint32_t id;
    gles_api_gate_kind gate;
    bool (*call_without_effect)(void* symbol);
};
#define GLES_API(id, name, gate, result, steps, ret, params, args)                                          \
    {#name, id, GLES_GATE_##gate,                                                                          \
     [](void* symbol) { return CallGives(reinterpret_cast<decltype(&::name)>(symbol), kNoEffect##result); }},
#define GLES_API_UNLISTED(id, name, gate, result, steps, ret, params, args) GLES_API(id, name, gate, result, steps, ret, params, args)
const GatedCommand kGated[] = {
#include "gles/api/gles_api_names.inc"
};

using Proc = __eglMustCastToProperFunctionPointerType;

using GlesApiTests::GlesApi;
using GlesApiTests::GlesApiContext;
using GlesApiTests::L;
using GlesApiTests::Symbol;

TEST_F(GlesApi, WithoutACurrentContextEveryCommandDoesNothing)
{
    std::vector<Command> all(std::begin(kListed), std::end(kListed));
    all.insert(all.end(), std::begin(kUnlisted), std::end(kUnlisted));
    ASSERT_EQ(all.size(), 657u);
    ASSERT_EQ(std::size(kUnlisted), 2u);
    // Each export is called through the prototype the Khronos headers (or
    // gles_qorvix.h) give it; with no context it reads no argument.
    for (const Command& c : all) {
        SCOPED_TRACE(c.name);
        void* symbol = dlsym(L.handle, c.name);
        ASSERT_NE(symbol, nullptr);
        EXPECT_TRUE(c.call_without_effect(symbol));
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
    EXPECT_EQ(reinterpret_cast<void*>(L.GetProcAddress("eglCreateImageKHR")), dlsym(L.handle, "eglCreateImageKHR"));
    EXPECT_NE(dlsym(L.handle, "eglCreateImageKHR"), nullptr);
    EXPECT_NE(L.GetProcAddress("eglGetPlatformDisplayEXT"), nullptr);
    EXPECT_EQ(dlsym(L.handle, "eglGetPlatformDisplayEXT"), nullptr);
    // Reading the failed lookup's message twice frees it: left pending in
    // this thread, it shows as a leak when this test runs last.
    EXPECT_NE(dlerror(), nullptr);
    EXPECT_EQ(dlerror(), nullptr);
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

TEST_F(GlesApiContext, CommandsOfTheOtherApiAreRefusedWithInvalidOperation)
{
    auto get_error = Symbol<GLenum (*)()>("glGetError");
    auto min_sample_shading = Symbol<decltype(&::glMinSampleShading)>("glMinSampleShading");
    auto point_size = Symbol<decltype(&::glPointSize)>("glPointSize");
    auto depth_func = Symbol<decltype(&::glDepthFunc)>("glDepthFunc");
    struct Case {
        EGLint version;
        bool es2_command_refused;
        bool es1_command_refused;
    };
    const Case cases[] = {{1, true, false}, {2, false, true}, {3, false, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        MakeCurrent(c.version);
        EXPECT_EQ(get_error(), static_cast<GLenum>(GL_NO_ERROR));
        min_sample_shading(0.5f);
        EXPECT_EQ(get_error(), c.es2_command_refused ? static_cast<GLenum>(GL_INVALID_OPERATION) : GL_NO_ERROR);
        point_size(2.0f);
        EXPECT_EQ(get_error(), c.es1_command_refused ? static_cast<GLenum>(GL_INVALID_OPERATION) : GL_NO_ERROR);
        // The first error is kept until read; a shared command is accepted.
        min_sample_shading(0.5f);
        point_size(2.0f);
        depth_func(GL_LESS);
        EXPECT_EQ(get_error(), static_cast<GLenum>(GL_INVALID_OPERATION));
        EXPECT_EQ(get_error(), static_cast<GLenum>(GL_NO_ERROR));
    }
}

// Through the library: each command of the other API records
// GL_INVALID_OPERATION with GLES_MESSAGE_VERSION_MISMATCH, after its own
// id, and gives back the answer of a command without effect.
TEST_F(GlesApiContext, EveryCommandOfTheOtherApiIsRefused)
{
    auto get_error = Symbol<GLenum (*)()>("glGetError");
    for (EGLint version : {1, 2, 3}) {
        SCOPED_TRACE(version);
        MakeCurrent(version);
        gles_context* gl = static_cast<egl_context*>(contexts.back())->gles_context;
        const gles_api_gate_kind refused = version == 1 ? GLES_GATE_ES2 : GLES_GATE_ES1;
        for (const GatedCommand& c : kGated) {
            if (c.gate != refused) {
                continue;
            }
            SCOPED_TRACE(c.name);
            EXPECT_TRUE(c.call_without_effect(dlsym(L.handle, c.name)));
            EXPECT_EQ(gl->current_api_id, c.id);
            EXPECT_EQ(gl->error_message, GLES_MESSAGE_VERSION_MISMATCH);
            EXPECT_EQ(get_error(), static_cast<GLenum>(GL_INVALID_OPERATION));
        }
    }
}

TEST_F(GlesApiContext, OperationTableCommandsReachTheSlotsOfTheContextsApi)
{
    auto get_string = Symbol<decltype(&::glGetString)>("glGetString");
    auto get_error = Symbol<decltype(&::glGetError)>("glGetError");
    auto get_booleanv = Symbol<decltype(&::glGetBooleanv)>("glGetBooleanv");
    auto get_pointerv = Symbol<decltype(&::glGetPointerv)>("glGetPointerv");
    auto hint = Symbol<decltype(&::glHint)>("glHint");
    auto text = [&](GLenum name) {
        const GLubyte* value = get_string(name);
        return value == nullptr ? std::string("(null)") : std::string(reinterpret_cast<const char*>(value));
    };
    struct Case {
        EGLint version;
        const char* version_text;
        const char* shading_language;
        GLenum unknown_pointer_error;
    };
    const Case cases[] = {
        {1, "OpenGL ES-CM 1.1 Z4N0", "(null)", GL_INVALID_ENUM},
        {2, "OpenGL ES 3.2 Z4N0", "OpenGL ES GLSL ES 3.20", GL_INVALID_ENUM},
        {3, "OpenGL ES 3.2 Z4N0", "OpenGL ES GLSL ES 3.20", GL_INVALID_ENUM},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        MakeCurrent(c.version);
        EXPECT_EQ(text(GL_VENDOR), "QORVIX");
        EXPECT_EQ(text(GL_RENDERER), "Orvanta 520");
        EXPECT_EQ(text(GL_VERSION), c.version_text);
        EXPECT_EQ(get_error(), static_cast<GLenum>(GL_NO_ERROR));
        EXPECT_EQ(text(GL_SHADING_LANGUAGE_VERSION), c.shading_language);
        get_error();
        EXPECT_EQ(get_string(0x1234), nullptr);
        EXPECT_EQ(get_error(), static_cast<GLenum>(GL_INVALID_ENUM));
        get_booleanv(GL_BLEND, nullptr);
        EXPECT_EQ(get_error(), static_cast<GLenum>(GL_INVALID_VALUE));
        hint(GL_GENERATE_MIPMAP_HINT, 0x1234);
        EXPECT_EQ(get_error(), static_cast<GLenum>(GL_INVALID_ENUM));
        hint(GL_GENERATE_MIPMAP_HINT, GL_NICEST);
        EXPECT_EQ(get_error(), static_cast<GLenum>(GL_NO_ERROR));
        void* pointer = &pointer;
        get_pointerv(0x1234, &pointer);
        EXPECT_EQ(get_error(), c.unknown_pointer_error);
    }
}

// A robust context refuses gated commands once its share group was reset,
// and the queries an application polls give answers that end the polling.
TEST_F(GlesApiContext, ALostRobustContextRefusesGatedCommands)
{
    auto get_error = Symbol<decltype(&::glGetError)>("glGetError");
    auto min_sample_shading = Symbol<decltype(&::glMinSampleShading)>("glMinSampleShading");
    auto depth_func = Symbol<decltype(&::glDepthFunc)>("glDepthFunc");
    auto query_uiv = Symbol<decltype(&::glGetQueryObjectuiv)>("glGetQueryObjectuiv");
    auto query_i64v = Symbol<decltype(&::glGetQueryObjecti64vEXT)>("glGetQueryObjecti64vEXT");
    auto sync_iv = Symbol<decltype(&::glGetSynciv)>("glGetSynciv");
    struct Case {
        const char* what;
        EGLint robust;
        GLenum error;
        // What the queries of a result and of the sync condition write:
        // the lost context's answers, or nothing when the bodies refuse a
        // query and a sync that do not exist.
        GLuint query;
        GLint64 query64;
        GLint sync_value;
        GLsizei sync_length;
        GLenum query_error;
    };
    const Case cases[] = {
        {"robust", EGL_TRUE, GL_CONTEXT_LOST, 1, 1, GL_SIGNALED, 1, GL_CONTEXT_LOST},
        {"not robust: keeps working", EGL_FALSE, GL_NO_ERROR, 7, 7, 7, 7, GL_INVALID_OPERATION},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MakeCurrent(3, c.robust);
        gles_context* gl = static_cast<egl_context*>(contexts.back())->gles_context;
        gl->share_group->lost = 1;  // another context of the group was reset
        min_sample_shading(0.5f);
        EXPECT_EQ(get_error(), c.error);
        EXPECT_EQ(get_error(), static_cast<GLenum>(GL_NO_ERROR)) << "read and cleared";
        depth_func(GL_LESS);
        EXPECT_EQ(get_error(), c.error) << "recorded anew";
        GLuint query = 7;
        query_uiv(1, GL_QUERY_RESULT, &query);
        EXPECT_EQ(query, c.query);
        GLint64 query64 = 7;
        query_i64v(1, GL_QUERY_RESULT, &query64);
        EXPECT_EQ(query64, c.query64);
        GLint value = 7;
        GLsizei length = 7;
        sync_iv(nullptr, GL_SYNC_CONDITION, 1, &length, &value);
        EXPECT_EQ(value, c.sync_value);
        EXPECT_EQ(length, c.sync_length);
        query_uiv(1, GL_QUERY_RESULT_AVAILABLE, nullptr);  // no output to fill
        EXPECT_EQ(get_error(), c.query_error);
        gl->share_group->lost = 0;
    }
}


// What the entry layer's own bodies store is what the state queries read
// back, on a context made current through EGL.
TEST_F(GlesApiContext, ValuesSetByTheEntryBodiesReadBack)
{
    auto get_error = Symbol<decltype(&::glGetError)>("glGetError");
    auto get_floatv = Symbol<decltype(&::glGetFloatv)>("glGetFloatv");
    auto min_sample_shading = Symbol<decltype(&::glMinSampleShading)>("glMinSampleShading");
    auto min_sample_shading_oes = Symbol<decltype(&::glMinSampleShadingOES)>("glMinSampleShadingOES");
    auto blend_colour = Symbol<decltype(&::glBlendColor)>("glBlendColor");
    MakeCurrent(3);
    struct Shading {
        decltype(&::glMinSampleShading) set;
        GLfloat value;
        GLfloat stored;
    };
    const Shading shading[] = {
        {min_sample_shading, 0.25f, 0.25f}, {min_sample_shading, 2.0f, 1.0f},
        {min_sample_shading_oes, -1.0f, 0.0f}, {min_sample_shading_oes, 0.75f, 0.75f},
    };
    for (const Shading& s : shading) {
        SCOPED_TRACE(s.value);
        s.set(s.value);
        GLfloat read = -5.0f;
        get_floatv(GL_MIN_SAMPLE_SHADING_VALUE, &read);
        EXPECT_EQ(read, s.stored);
        EXPECT_EQ(get_error(), static_cast<GLenum>(GL_NO_ERROR));
    }
    GLfloat colour[4] = {-5.0f, -5.0f, -5.0f, -5.0f};
    get_floatv(GL_BLEND_COLOR, colour);
    EXPECT_EQ(colour[0], 0.0f);
    EXPECT_EQ(colour[3], 0.0f);
    blend_colour(0.25f, 0.5f, 0.75f, 1.0f);
    get_floatv(GL_BLEND_COLOR, colour);
    EXPECT_EQ(colour[0], 0.25f);
    EXPECT_EQ(colour[1], 0.5f);
    EXPECT_EQ(colour[2], 0.75f);
    EXPECT_EQ(colour[3], 1.0f);
    EXPECT_EQ(get_error(), static_cast<GLenum>(GL_NO_ERROR));
}

// Through the library on an ES1 context: a command and its fixed-point and
// OES names record their own ids and reach their fixed-function body, also
// on a lost robust context, which ES1 commands do not refuse.
TEST_F(GlesApiContext, Es1CommandsReachTheirFixedFunctionBodies)
{
    struct Case {
        const char* name;
        uint32_t id;
        void (*call)(void* fn);
        bool (*took_effect)(gles_fixed_state* fixed);
        uint32_t error;  // GL error kind
    };
    const Case cases[] = {
        {"glFogx", 189, [](void* fn) { reinterpret_cast<decltype(&::glFogx)>(fn)(GL_FOG_MODE, GL_EXP2); },
         [](gles_fixed_state* f) { return f->fog_mode == 3; }, GLES_ERROR_NONE},
        {"glFogxOES", 190, [](void* fn) { reinterpret_cast<decltype(&::glFogxOES)>(fn)(GL_FOG_MODE, GL_LINEAR); },
         [](gles_fixed_state* f) { return f->fog_mode == 1; }, GLES_ERROR_NONE},
        {"glTranslatex", 591,
         [](void* fn) { reinterpret_cast<decltype(&::glTranslatex)>(fn)(0x20000, 0x00008000, -0x10000); },
         [](gles_fixed_state* f) {
             const float* m = f->matrices.model_view.records[0].m;
             return m[12] == 2.0f && m[13] == 0.5f && m[14] == -1.0f;
         },
         GLES_ERROR_NONE},
        {"glMatrixMode", 404, [](void* fn) { reinterpret_cast<decltype(&::glMatrixMode)>(fn)(GL_PROJECTION); },
         [](gles_fixed_state* f) { return f->matrices.mode == 1; }, GLES_ERROR_NONE},
        {"glFrustumxOES", 211,
         [](void* fn) { reinterpret_cast<decltype(&::glFrustumxOES)>(fn)(-0x10000, 0x10000, -2, 2, 0x8000, 0xA0000); },
         [](gles_fixed_state* f) { return !f->matrices.projection.records[0].isIdentity; }, GLES_ERROR_NONE},
        {"glLightfv", 380,
         [](void* fn) {
             static const GLfloat v[4] = {1, 2, 3, 4};
             reinterpret_cast<decltype(&::glLightfv)>(fn)(GL_LIGHT2, GL_DIFFUSE, v);
         },
         [](gles_fixed_state* f) { return f->lights[2].diffuse[3] == 4.0f; }, GLES_ERROR_NONE},
        {"glGetClipPlanefOES", 242,
         [](void* fn) { reinterpret_cast<decltype(&::glGetClipPlanefOES)>(fn)(GL_CLIP_PLANE0, nullptr); },
         [](gles_fixed_state*) { return true; }, GLES_ERROR_INVALID_VALUE},
    };
    for (EGLint robust : {EGL_FALSE, EGL_TRUE}) {
        MakeCurrent(1, robust);
        gles_context* gl = static_cast<egl_context*>(contexts.back())->gles_context;
        gl->share_group->lost = robust;
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (robust ? " on a lost robust context" : ""));
            c.call(dlsym(L.handle, c.name));
            EXPECT_EQ(gl->current_api_id, c.id);
            EXPECT_EQ(gl->error_kind, c.error);
            gl->error_kind = GLES_ERROR_NONE;
            EXPECT_TRUE(c.took_effect(gles_fixed_state_get(gl)));
        }
        gl->share_group->lost = 0;
    }
}

// The ES1 bodies of the entry layer, through the library on an ES1
// context: the fixed-function state they keep, the uniform values they
// publish and their errors.
class GlesEs1Bodies : public GlesApiContext {
protected:
    void SetUp() override
    {
        GlesApiContext::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        MakeCurrent(1);
        if (HasFatalFailure()) {
            return;
        }
        gl = static_cast<egl_context*>(contexts.back())->gles_context;
        fixed = gles_fixed_state_get(gl);
        ASSERT_NE(fixed, nullptr);
    }
    template <typename F>
    F Gl(const char* name)
    {
        return reinterpret_cast<F>(dlsym(L.handle, name));
    }
    float Vertex(uint32_t offset) const
    {
        float v = 0;
        memcpy(&v, fixed->vertex_block + offset, sizeof(v));
        return v;
    }
    float Fragment(uint32_t offset) const
    {
        float v = 0;
        memcpy(&v, fixed->fragment_block + offset, sizeof(v));
        return v;
    }
    // The pending error and its message, cleared.
    std::pair<uint32_t, uint32_t> TakeError()
    {
        const std::pair<uint32_t, uint32_t> out{gl->error_kind, gl->error_message};
        gl->error_kind = 0;
        gl->error_message = GLES_MESSAGE_NO_ERROR;
        return out;
    }

    gles_context* gl = nullptr;
    gles_fixed_state* fixed = nullptr;
};

constexpr std::pair<uint32_t, uint32_t> kNoError{0, 0};
constexpr std::pair<uint32_t, uint32_t> kEnum(gles_message_id message)
{
    return {1, message};
}
constexpr std::pair<uint32_t, uint32_t> kValue(gles_message_id message)
{
    return {2, message};
}
// A command that reaches a body not built yet.
constexpr std::pair<uint32_t, uint32_t> kPlaceholder{GLES_ERROR_INVALID_OPERATION,
                                                     GLES_MESSAGE_ENTRYPOINT_NOT_SUPPORTED};

TEST_F(GlesEs1Bodies, FogKeepsItsValuesAndPublishesScaleAndRatio)
{
    auto fogf = Gl<decltype(&::glFogf)>("glFogf");
    EXPECT_EQ(fixed->fog_mode, 2u) << "GL_EXP at first";
    struct Step {
        GLenum pname;
        float value;
        std::pair<uint32_t, uint32_t> error;
        uint32_t mode;
        float scale;  // vertex offset 28
        float ratio;  // fragment offset 448, apart from the fog colour; 1 at first
    };
    const Step steps[] = {
        {GL_FOG_DENSITY, 0.5f, kNoError, 2, 0.5f * 1.442695f, 1},
        {GL_FOG_MODE, GL_EXP2, kNoError, 3, 0.6005612f, 1},
        {GL_FOG_MODE, 2048.5f, kEnum(GLES_MESSAGE_PARAM_NOT_ACCEPTED), 3, 0.6005612f, 1},  // not an integer
        {GL_FOG_MODE, GL_LINEAR + 1, kEnum(GLES_MESSAGE_PARAM_NOT_ACCEPTED), 3, 0.6005612f, 1},
        {GL_FOG_DENSITY, -0.1f, kValue(GLES_MESSAGE_PARAM_NOT_ACCEPTED), 3, 0.6005612f, 1},
        {GL_FOG_DENSITY, NAN, kValue(GLES_MESSAGE_PARAM_NOT_ACCEPTED), 3, 0.6005612f, 1},
        {GL_FOG_COLOR, 1, kEnum(GLES_MESSAGE_PNAME_NOT_ACCEPTED), 3, 0.6005612f, 1},  // a vector
        {GL_FOG_START, 5, kNoError, 3, 0.6005612f, 1.0f / (1 - 5)},  // end 1 at first
        {GL_FOG_END, 5, kNoError, 3, 0.6005612f, 0},  // no span: 0
        {GL_FOG_MODE, GL_LINEAR, kNoError, 1, -1, 0},  // no span: -1
        {GL_FOG_END, 9, kNoError, 1, -0.25f, 9.0f / 4},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(std::to_string(s.pname) + " " + std::to_string(s.value));
        fogf(s.pname, s.value);
        EXPECT_EQ(TakeError(), s.error);
        EXPECT_EQ(fixed->fog_mode, s.mode);
        EXPECT_FLOAT_EQ(Vertex(28), s.scale);
        EXPECT_FLOAT_EQ(Fragment(448), s.ratio);
    }
    EXPECT_FLOAT_EQ(fixed->fog_density, 0.5f);

    // The keys follow the mode only while fog is enabled; the mode already
    // set changes nothing.
    fixed->flags |= 1u << 4;
    fogf(GL_FOG_MODE, GL_EXP);
    EXPECT_EQ(fixed->vertex_key.words[0] & (1u << 14), 1u << 14);
    EXPECT_EQ(fixed->fragment_key.words[0] >> 27 & 3, 2u);
    fixed->vertex_key.words[0] = 0;
    fogf(GL_FOG_MODE, GL_EXP);
    EXPECT_EQ(fixed->vertex_key.words[0], 0u) << "same mode";
    fixed->flags &= ~(1u << 4);
    fogf(GL_FOG_MODE, GL_EXP2);
    EXPECT_EQ(fixed->fragment_key.words[0] >> 27 & 3, 0u);
    EXPECT_EQ(TakeError(), kNoError);
}

TEST_F(GlesEs1Bodies, PointSizeAndParameters)
{
    auto point_size = Gl<decltype(&::glPointSize)>("glPointSize");
    auto parameterf = Gl<decltype(&::glPointParameterf)>("glPointParameterf");
    for (float size : {0.0f, -1.0f, NAN}) {
        point_size(size);
        EXPECT_EQ(TakeError(), kValue(GLES_MESSAGE_SIZE_NOT_1_TO_4));
    }
    EXPECT_EQ(fixed->point_size, 1.0f);
    point_size(0.25f);  // not clamped here
    EXPECT_EQ(TakeError(), kNoError);
    EXPECT_EQ(fixed->point_size, 0.25f);
    EXPECT_EQ(fixed->point_size_fixed, 0x4000);

    struct Case {
        uint32_t flags;  // smooth bit 12, sprite bit 11
        float value;
        float published;
        int32_t fixed_copy;
    };
    const Case minimums[] = {
        {0, 0.5f, 1.0f, 0x8000},
        {1u << 12, 0.5f, 1.5f, 0x8000},
        {(1u << 12) | (1u << 11), 0.5f, 1.0f, 0x8000},
        {0, 1.5f, 1.5f, 0x18000},
        {0, 40000.0f, 40000.0f, 0x7FFFFFFF},
    };
    for (const Case& c : minimums) {
        SCOPED_TRACE(c.value);
        fixed->flags = c.flags;
        parameterf(GL_POINT_SIZE_MIN, c.value);
        EXPECT_EQ(TakeError(), kNoError);
        EXPECT_EQ(fixed->point_min, c.value);
        EXPECT_EQ(fixed->point_min_fixed, c.fixed_copy);
        EXPECT_EQ(Vertex(80), c.published);
    }
    parameterf(GL_POINT_SIZE_MAX, 4096);
    EXPECT_EQ(fixed->point_max, 4096.0f);
    EXPECT_EQ(Vertex(84), 1024.0f);
    memset(fixed->vertex_block + 88, 0xFF, 4);
    parameterf(GL_POINT_FADE_THRESHOLD_SIZE, 2);
    EXPECT_EQ(fixed->point_fade, 2.0f);
    EXPECT_EQ(fixed->point_fade_fixed, 0x20000);
    EXPECT_EQ(Vertex(88), 0.0f);
    EXPECT_EQ(TakeError(), kNoError);

    parameterf(GL_POINT_DISTANCE_ATTENUATION, 1);
    EXPECT_EQ(TakeError(), kEnum(GLES_MESSAGE_PNAME_NOT_ACCEPTED));
    parameterf(0x1234, -1);
    EXPECT_EQ(TakeError(), kValue(GLES_MESSAGE_PARAM_NOT_ACCEPTED)) << "the value is checked first";
    EXPECT_EQ(fixed->point_max, 4096.0f);
}

TEST_F(GlesEs1Bodies, MaterialShininessAndTwoSidedLighting)
{
    auto materialf = Gl<decltype(&::glMaterialf)>("glMaterialf");
    struct Case {
        GLenum face;
        GLenum pname;
        float value;
        std::pair<uint32_t, uint32_t> error;
    };
    const Case cases[] = {
        {GL_FRONT, GL_SHININESS, 10, kEnum(GLES_MESSAGE_FACE_NOT_ACCEPTED)},         {GL_BACK, GL_SHININESS, 10, kEnum(GLES_MESSAGE_FACE_NOT_ACCEPTED)},
        {GL_FRONT_AND_BACK, GL_DIFFUSE, 1, kEnum(GLES_MESSAGE_PNAME_NOT_ACCEPTED)},   {GL_FRONT_AND_BACK, GL_SHININESS, 128.5f, kValue(GLES_MESSAGE_EXPONENT_RANGE)},
        {GL_FRONT_AND_BACK, GL_SHININESS, -1, kValue(GLES_MESSAGE_EXPONENT_RANGE)}, {GL_FRONT_AND_BACK, GL_SHININESS, 128, kNoError},
    };
    fixed->flags &= ~(1u << 2);  // the defaults leave the lighting to be packed
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        materialf(c.face, c.pname, c.value);
        EXPECT_EQ(TakeError(), c.error);
    }
    EXPECT_EQ(fixed->shininess, 128.0f);
    EXPECT_EQ(Vertex(24), 128.0f);
    EXPECT_EQ(fixed->flags & (1u << 2), 0u) << "shininess is no lighting change";

    auto light_modelf = Gl<decltype(&::glLightModelf)>("glLightModelf");
    light_modelf(GL_LIGHT_MODEL_AMBIENT, 1);
    EXPECT_EQ(TakeError(), kEnum(GLES_MESSAGE_PNAME_NOT_ACCEPTED));
    light_modelf(GL_LIGHT_MODEL_TWO_SIDE, 0.5f);
    EXPECT_EQ(fixed->flags & ((1u << 10) | (1u << 2)), (1u << 10) | (1u << 2));
    fixed->flags &= ~(1u << 2);
    light_modelf(GL_LIGHT_MODEL_TWO_SIDE, 1);
    EXPECT_EQ(fixed->flags & (1u << 2), 0u) << "unchanged: not marked again";
    light_modelf(GL_LIGHT_MODEL_TWO_SIDE, 0);
    EXPECT_EQ(fixed->flags & ((1u << 10) | (1u << 2)), 1u << 2);
    EXPECT_EQ(TakeError(), kNoError);
}

TEST_F(GlesEs1Bodies, TextureEnvironmentAndGeneration)
{
    auto envf = Gl<decltype(&::glTexEnvf)>("glTexEnvf");
    const gles_fixed_tex_env& env = fixed->tex_env[0];
    struct Case {
        GLenum target;
        GLenum pname;
        float value;
        std::pair<uint32_t, uint32_t> error;
    };
    const Case cases[] = {
        {GL_TEXTURE_ENV, GL_RGB_SCALE, 2.5f, kEnum(GLES_MESSAGE_PARAM_NOT_ACCEPTED)},
        {GL_TEXTURE_ENV, GL_RGB_SCALE, 3, kValue(GLES_MESSAGE_PARAM_NOT_ACCEPTED)},
        {GL_TEXTURE_ENV, GL_RGB_SCALE, -2147483648.0f, kValue(GLES_MESSAGE_PARAM_NOT_ACCEPTED)},  // integral: a bad scale
        {GL_TEXTURE_ENV, GL_ALPHA_SCALE, 4, kNoError},
        {GL_TEXTURE_ENV, GL_OPERAND0_ALPHA, GL_SRC_COLOR, kEnum(GLES_MESSAGE_PARAM_NOT_ACCEPTED)},
        {GL_TEXTURE_ENV, GL_OPERAND2_RGB, GL_ONE_MINUS_SRC_COLOR, kNoError},
        {GL_TEXTURE_ENV, GL_SRC1_RGB, GL_TEXTURE3, kNoError},
        {GL_TEXTURE_ENV, GL_SRC2_ALPHA, GL_TEXTURE, kNoError},
        {GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_COMBINE, kNoError},
        {GL_TEXTURE_ENV, GL_COMBINE_ALPHA, GL_DOT3_RGB, kEnum(GLES_MESSAGE_PARAM_NOT_ACCEPTED)},
        {GL_TEXTURE_ENV, GL_COMBINE_RGB, GL_DOT3_RGBA, kNoError},
        {GL_TEXTURE_ENV, GL_TEXTURE_ENV_COLOR, 1, kEnum(GLES_MESSAGE_PNAME_NOT_ACCEPTED)},
        {GL_TEXTURE_2D, GL_TEXTURE_ENV_MODE, GL_MODULATE, kEnum(GLES_MESSAGE_TARGET_NOT_ACCEPTED)},
        {GL_POINT_SPRITE_OES, GL_TEXTURE_ENV_MODE, 1, kEnum(GLES_MESSAGE_PNAME_NOT_ACCEPTED)},
        {GL_POINT_SPRITE_OES, GL_COORD_REPLACE_OES, 1, kNoError},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.pname) + " " + std::to_string(c.value));
        envf(c.target, c.pname, c.value);
        EXPECT_EQ(TakeError(), c.error);
    }
    EXPECT_EQ(env.rgb_scale, 1u);
    EXPECT_EQ(env.alpha_scale, 4u);
    EXPECT_EQ(env.argument[0].operand_alpha, 2u);
    EXPECT_EQ(env.argument[2].operand_rgb, 1u);
    EXPECT_EQ(env.argument[1].source_rgb, 0u);
    EXPECT_EQ(env.argument[1].source_rgb_unit, 3u);
    EXPECT_EQ(env.argument[2].source_alpha_unit, 255u);
    EXPECT_EQ(env.mode, 5u);
    EXPECT_EQ(env.combine_alpha, 1u);
    EXPECT_EQ(env.combine_rgb, 7u);
    EXPECT_EQ(env.coord_replace, 1u);
    envf(GL_POINT_SPRITE_OES, GL_COORD_REPLACE_OES, 256);  // only the low byte counts
    EXPECT_EQ(env.coord_replace, 0u);

    auto genf = Gl<decltype(&::glTexGenfOES)>("glTexGenfOES");
    const Case gen[] = {
        {GL_TEXTURE_GEN_STR_OES, GL_TEXTURE_GEN_MODE_OES, 0.5f, kEnum(GLES_MESSAGE_PARAM_NOT_ACCEPTED)},
        {0x2000 /* GL_S */, GL_TEXTURE_GEN_MODE_OES, GL_NORMAL_MAP_OES, kEnum(GLES_MESSAGE_COORD_NOT_ACCEPTED)},
        {0x2000 /* GL_S */, GL_TEXTURE_GEN_MODE_OES, -2147483648.0f, kEnum(GLES_MESSAGE_COORD_NOT_ACCEPTED)},  // integral
        {GL_TEXTURE_GEN_STR_OES, GL_TEXTURE_ENV_MODE, GL_NORMAL_MAP_OES, kEnum(GLES_MESSAGE_PNAME_NOT_ACCEPTED)},
        {GL_TEXTURE_GEN_STR_OES, GL_TEXTURE_GEN_MODE_OES, 0x2402 /* GL_SPHERE_MAP */, kEnum(GLES_MESSAGE_PARAM_NOT_ACCEPTED)},
        {GL_TEXTURE_GEN_STR_OES, GL_TEXTURE_GEN_MODE_OES, GL_NORMAL_MAP_OES, kNoError},
    };
    for (const Case& c : gen) {
        SCOPED_TRACE(std::to_string(c.target) + " " + std::to_string(c.value));
        genf(c.target, c.pname, c.value);
        EXPECT_EQ(TakeError(), c.error);
    }
    EXPECT_EQ(env.gen_mode, 1u);
}

TEST_F(GlesEs1Bodies, MatrixProductsOfTheSelectedMatrix)
{
    auto rotatef = Gl<decltype(&::glRotatef)>("glRotatef");
    auto translatef = Gl<decltype(&::glTranslatef)>("glTranslatef");
    auto scalef = Gl<decltype(&::glScalef)>("glScalef");
    auto frustumf = Gl<decltype(&::glFrustumf)>("glFrustumf");
    auto orthof = Gl<decltype(&::glOrthof)>("glOrthof");
    const float c30 = cosf(30 * 0.017453292f);
    struct Case {
        const char* what;
        std::function<void()> run;
        std::pair<uint32_t, uint32_t> error;
        std::vector<float> m;  // empty: the identity, untouched
        bool identity;
        bool affine;
    };
    const std::vector<Case> cases = {
        {"rotation about a long axis, normalised",
         [&] { rotatef(90, 0, 0, 2); }, kNoError,
         {cosf(90 * 0.017453292f), 1, 0, 0, -1, cosf(90 * 0.017453292f), 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}, false, true},
        {"rotation about no axis", [&] { rotatef(30, 0, 0, 0); }, kNoError,
         {c30, 0, 0, 0, 0, c30, 0, 0, 0, 0, c30, 0, 0, 0, 0, 1}, false, true},
        {"translation replaces the identity", [&] { translatef(1, 2, 3); }, kNoError,
         {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 1, 2, 3, 1}, false, true},
        {"scale replaces the identity", [&] { scalef(2, 3, 4); }, kNoError,
         {2, 0, 0, 0, 0, 3, 0, 0, 0, 0, 4, 0, 0, 0, 0, 1}, false, true},
        {"a product keeps the affine byte",
         [&] {
             translatef(1, 2, 3);
             scalef(2, 2, 2);
         },
         kNoError, {2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 2, 0, 1, 2, 3, 1}, false, true},
        {"frustum multiplies the identity too", [&] { frustumf(-1, 1, -1, 1, 1, 10); }, kNoError,
         {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, -11.0f / 9, -1, 0, 0, -20.0f / 9, 0}, false, false},
        {"ortho with a zero near plane", [&] { orthof(-1, 1, -1, 1, 0, 10); }, kNoError,
         {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, -0.2f, 0, 0, 0, -1, 1}, false, true},
        {"frustum with a zero near plane", [&] { frustumf(-1, 1, -1, 1, 0, 10); }, kValue(GLES_MESSAGE_INVALID_FRUSTUM), {}, true, true},
        {"frustum with left = right", [&] { frustumf(1, 1, -1, 1, 1, 10); }, kValue(GLES_MESSAGE_INVALID_FRUSTUM), {}, true, true},
        {"ortho with near = far", [&] { orthof(-1, 1, -1, 1, 5, 5); }, kValue(GLES_MESSAGE_INVALID_ORTHO), {}, true, true},
        {"ortho with bottom = top", [&] { orthof(-1, 1, 2, 2, 0, 1); }, kValue(GLES_MESSAGE_INVALID_ORTHO), {}, true, true},
    };
    gles_fixed_matrices& matrices = fixed->matrices;
    ASSERT_EQ(matrices.current, &matrices.model_view.records[0]);
    EXPECT_EQ(matrices.change_mask, 0x7FFu) << "all due after creation";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        UtilsMathMat4MakeIdentity(matrices.current);
        matrices.change_mask = 0;
        c.run();
        EXPECT_EQ(TakeError(), c.error);
        const bool changed = !c.m.empty();
        EXPECT_EQ(matrices.change_mask, changed ? 1u : 0u);
        for (int i = 0; i < 16; ++i) {
            const float expected = changed ? c.m[i] : (i % 5 == 0 ? 1.0f : 0.0f);
            EXPECT_NEAR(matrices.current->m[i], expected, 1e-6f) << "element " << i;
        }
        EXPECT_EQ(matrices.current->isIdentity, c.identity);
        EXPECT_EQ(matrices.current->isLinear, c.affine);
    }
}

// Colours are published as given, unclamped; a missing uniform block is
// logged and the value is kept.
TEST_F(GlesEs1Bodies, ColourAndMissingUniformBlocks)
{
    for (uint32_t i = 0; i < 4; ++i) {
        EXPECT_EQ(Fragment(384 + 4 * i), 1.0f) << "white at first";
    }
    Gl<decltype(&::glColor4f)>("glColor4f")(2, -1, 0.5f, 1);
    const float expected[4] = {2, -1, 0.5f, 1};
    for (uint32_t i = 0; i < 4; ++i) {
        EXPECT_EQ(Fragment(384 + 4 * i), expected[i]);
    }
    // The colour's attribute slot keeps the current value too.
    EXPECT_EQ(TakeError(), kNoError);

    uint8_t* block = fixed->vertex_block;
    fixed->vertex_block = nullptr;
    testing::internal::CaptureStderr();
    Gl<decltype(&::glMaterialf)>("glMaterialf")(GL_FRONT_AND_BACK, GL_SHININESS, 7);
    const std::string log = testing::internal::GetCapturedStderr();
    fixed->vertex_block = block;
    EXPECT_NE(log.find("SECUREC"), std::string::npos) << log;
    EXPECT_NE(log.find("memcpy_sp failed"), std::string::npos) << log;
    EXPECT_EQ(fixed->shininess, 7.0f);
    EXPECT_EQ(TakeError(), kNoError);

    // Without fixed-function state the publishing bodies log, the others
    // change nothing; none records an error.
    struct Call {
        const char* what;
        std::function<void()> run;
        bool logs;
        std::pair<uint32_t, uint32_t> error = kNoError;
    };
    const Call calls[] = {
        {"glMaterialf", [&] { Gl<decltype(&::glMaterialf)>("glMaterialf")(GL_FRONT_AND_BACK, GL_SHININESS, 9); }, true},
        {"glFogf", [&] { Gl<decltype(&::glFogf)>("glFogf")(GL_FOG_END, 9); }, true},
        {"glPointParameterf", [&] { Gl<decltype(&::glPointParameterf)>("glPointParameterf")(GL_POINT_SIZE_MAX, 9); },
         true},
        {"glColor4f", [&] { Gl<decltype(&::glColor4f)>("glColor4f")(1, 0, 0, 1); }, true},
        {"glPointSize", [&] { Gl<decltype(&::glPointSize)>("glPointSize")(9); }, false},
        {"glLightModelf", [&] { Gl<decltype(&::glLightModelf)>("glLightModelf")(GL_LIGHT_MODEL_TWO_SIDE, 1); }, false},
        {"glTexEnvf",
         [&] { Gl<decltype(&::glTexEnvf)>("glTexEnvf")(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_ADD); }, false},
        {"glTexGenfOES",
         [&] {
             Gl<decltype(&::glTexGenfOES)>("glTexGenfOES")(GL_TEXTURE_GEN_STR_OES, GL_TEXTURE_GEN_MODE_OES,
                                                           GL_REFLECTION_MAP_OES);
         },
         false},
        {"glRotatef", [&] { Gl<decltype(&::glRotatef)>("glRotatef")(9, 0, 0, 1); }, false},
        {"glOrthof", [&] { Gl<decltype(&::glOrthof)>("glOrthof")(-1, 1, -1, 1, 0, 1); }, false},
    };
    void* const saved = gl->fixed_function;
    gl->fixed_function = nullptr;
    for (const Call& c : calls) {
        SCOPED_TRACE(c.what);
        testing::internal::CaptureStderr();
        c.run();
        const std::string out = testing::internal::GetCapturedStderr();
        EXPECT_EQ(out.find("params are NULL") != std::string::npos, c.logs) << out;
        EXPECT_EQ(TakeError(), c.error);
    }
    gl->fixed_function = saved;
    EXPECT_EQ(fixed->shininess, 7.0f);
}

TEST(GlesApiTable, OneConstantInstancePerApi)
{
    const gles_api_table* es1 = gles1_api_table_get();
    const gles_api_table* es2 = gles2_api_table_get();
    ASSERT_NE(es1, nullptr);
    ASSERT_NE(es2, nullptr);
    EXPECT_NE(es1, es2);
    EXPECT_EQ(es1, gles1_api_table_get());
    for (const gles_api_table* table : {es1, es2}) {
        const void* const* slots = reinterpret_cast<const void* const*>(table);
        for (uint32_t i = 0; i < GLES_API_TABLE_SLOT_COUNT; ++i) {
            SCOPED_TRACE(i);
            EXPECT_NE(slots[i], nullptr);
        }
        // The KHR_debug spelling of glGetPointerv is the same operation.
        EXPECT_EQ(table->get_pointerv, table->get_pointerv_khr);
    }
    EXPECT_NE(es1->get_string, es2->get_string);
    EXPECT_NE(es1->hint, es2->hint);
}

// EGL reaches GL only through the table this layer registers at load.
TEST(GlesClientApi, TheGlLayerRegistersWhatEglReachesOfIt)
{
    const egl_client_api* gl = egl_client_api_get();
    ASSERT_NE(gl->proc_address, nullptr);
    EXPECT_EQ(gl->proc_address("glClear"), reinterpret_cast<gles_proc>(&glClear));
    EXPECT_EQ(gl->proc_address("glClearX"), nullptr);
    ASSERT_NE(gl->es1_table, nullptr);
    ASSERT_NE(gl->es2_table, nullptr);
    EXPECT_EQ(gl->es1_table(), gles1_api_table_get());
    EXPECT_EQ(gl->es2_table(), gles2_api_table_get());
    EXPECT_EQ(gl->finish, &glFinish);
}

} // namespace

// Internal-format queries of an OpenGL ES 3.2 context, as an application
// makes them: sample counts of renderable formats (the unsized GL_RGBA is
// colour-renderable too), GL_INVALID_ENUM for one GL does not render to.
TEST_F(GlesApiContext, InternalFormatQueriesFollowTheFormatTable)
{
    auto get_error = Symbol<GLenum (*)()>("glGetError");
    auto query = Symbol<decltype(&::glGetInternalformativ)>("glGetInternalformativ");
    ASSERT_NE(nullptr, query);
    MakeCurrent(3);
    GLint samples[3] = {-1, -1, -1};
    query(GL_RENDERBUFFER, GL_RGBA8, GL_SAMPLES, 2, samples);
    EXPECT_EQ(get_error(), static_cast<GLenum>(GL_NO_ERROR));
    EXPECT_EQ(4, samples[0]);
    EXPECT_EQ(2, samples[1]);
    EXPECT_EQ(-1, samples[2]) << "the buffer size is kept";
    GLint count = -1;
    query(GL_RENDERBUFFER, GL_DEPTH24_STENCIL8, GL_NUM_SAMPLE_COUNTS, 1, &count);
    EXPECT_EQ(get_error(), static_cast<GLenum>(GL_NO_ERROR));
    EXPECT_EQ(3, count);
    count = -1;
    query(GL_TEXTURE_2D_MULTISAMPLE, GL_RGBA, GL_NUM_SAMPLE_COUNTS, 1, &count);
    EXPECT_EQ(get_error(), static_cast<GLenum>(GL_NO_ERROR));
    EXPECT_EQ(3, count);
    count = -1;
    query(GL_RENDERBUFFER, GL_RGB9_E5, GL_NUM_SAMPLE_COUNTS, 1, &count);
    EXPECT_EQ(get_error(), static_cast<GLenum>(GL_INVALID_ENUM));
    EXPECT_EQ(-1, count);
}
