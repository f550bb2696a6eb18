// The frame manager's built-in programs run on Mesa's llvmpipe: each text
// exactly as the generator writes it for a key the program cache builds,
// compiled by Mesa's GLSL ES compiler, drawn over a rectangle into real
// targets and read back, every byte compared with a result computed here
// from the sources.  Each case also draws its text broken on purpose and
// must then see other bytes, so that a case proves the text it runs.
//
// The hardware gives these programs inputs that llvmpipe has not; the
// harness stands in for each one, and only for it:
// - The frame shader's texture coordinate counts pixels (corners at 0 and
//   the width) and the internal sampler reads by unnormalised
//   coordinates: a macro over `texture` divides the coordinate by the
//   texture's size, with nearest filtering.
// - The tile buffer the resolve reads by TILE_BUFFER_READ_*(target,
//   sample) is a multisampled texture per target, fetched at the
//   fragment's pixel; the macro takes the components of the row's type.
// - `FakeStencil`, which the hardware writes as the stencil value, lands
//   in a 32-bit signed integer target; the unsigned-integer view of a
//   depth-stencil source is an RG32UI texture with the stencil in G.
// - A YUV surface is an RGBA8 texture or target holding Y, U and V in R, G
//   and B: `__samplerExternal2DY2YEXT` samples it as a `sampler2D`,
//   `layout(yuv)` names location 0, and `yuv_2_rgb` with its three
//   standards is written here from the standards' coefficients.
// - Programs without a vertex text (a frame shader has no vertex stage)
//   get a vertex stage that passes the rectangle's texture coordinate.
// - The hardware's 4x sample positions are the standard ones; the harness
//   checks that llvmpipe's are the same.
// Two adaptations to Mesa, which are no hardware inputs: Mesa links a
// fragment input read at the sample only to a vertex output qualified the
// same, so the vertex text's `tex_coord` gets the qualifier; and llvmpipe
// rounds floats toward zero into half-float targets (and not exactly to
// nearest into unorm ones), so a result that is computed rather than
// copied goes to a half-float target and is expected rounded that way.
// llvmpipe is reached through libglvnd's EGL by Mesa's own vendor file on
// the surfaceless platform, in a child process, so this process never
// loads Mesa.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#define EGL_EGL_PROTOTYPES 0
#define GL_GLES_PROTOTYPES 0
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GLES3/gl32.h>

#include "gles/cframe/cframe_builtin_text.h"
#include "umd/utils/testsupport/reference_process.h"

namespace LlvmpipeProgramsTest {

constexpr char kMesaVendor[] = "/usr/share/glvnd/egl_vendor.d/50_mesa.json";
constexpr char kInstallHint[] = "; scripts/install-deps.sh installs libegl-mesa0, libgles2 and libgl1-mesa-dri";

#define LLVMPIPE_GL_FUNCTIONS(X)                                            \
    X(PFNGLACTIVETEXTUREPROC, glActiveTexture)                              \
    X(PFNGLATTACHSHADERPROC, glAttachShader)                                \
    X(PFNGLBINDATTRIBLOCATIONPROC, glBindAttribLocation)                    \
    X(PFNGLBINDBUFFERPROC, glBindBuffer)                                    \
    X(PFNGLBINDFRAMEBUFFERPROC, glBindFramebuffer)                          \
    X(PFNGLBINDTEXTUREPROC, glBindTexture)                                  \
    X(PFNGLBINDVERTEXARRAYPROC, glBindVertexArray)                          \
    X(PFNGLBUFFERDATAPROC, glBufferData)                                    \
    X(PFNGLCHECKFRAMEBUFFERSTATUSPROC, glCheckFramebufferStatus)            \
    X(PFNGLCLEARBUFFERFVPROC, glClearBufferfv)                              \
    X(PFNGLCOMPILESHADERPROC, glCompileShader)                              \
    X(PFNGLCREATEPROGRAMPROC, glCreateProgram)                              \
    X(PFNGLCREATESHADERPROC, glCreateShader)                                \
    X(PFNGLDELETEBUFFERSPROC, glDeleteBuffers)                              \
    X(PFNGLDELETEFRAMEBUFFERSPROC, glDeleteFramebuffers)                    \
    X(PFNGLDELETEPROGRAMPROC, glDeleteProgram)                              \
    X(PFNGLDELETESHADERPROC, glDeleteShader)                                \
    X(PFNGLDELETETEXTURESPROC, glDeleteTextures)                            \
    X(PFNGLDELETEVERTEXARRAYSPROC, glDeleteVertexArrays)                    \
    X(PFNGLDEPTHFUNCPROC, glDepthFunc)                                      \
    X(PFNGLDEPTHMASKPROC, glDepthMask)                                      \
    X(PFNGLDISABLEPROC, glDisable)                                          \
    X(PFNGLDRAWARRAYSPROC, glDrawArrays)                                    \
    X(PFNGLDRAWBUFFERSPROC, glDrawBuffers)                                  \
    X(PFNGLENABLEPROC, glEnable)                                            \
    X(PFNGLENABLEVERTEXATTRIBARRAYPROC, glEnableVertexAttribArray)          \
    X(PFNGLFINISHPROC, glFinish)                                            \
    X(PFNGLFRAMEBUFFERTEXTURE2DPROC, glFramebufferTexture2D)                \
    X(PFNGLGENBUFFERSPROC, glGenBuffers)                                    \
    X(PFNGLGENFRAMEBUFFERSPROC, glGenFramebuffers)                          \
    X(PFNGLGENTEXTURESPROC, glGenTextures)                                  \
    X(PFNGLGENVERTEXARRAYSPROC, glGenVertexArrays)                          \
    X(PFNGLGETERRORPROC, glGetError)                                        \
    X(PFNGLGETMULTISAMPLEFVPROC, glGetMultisamplefv)                        \
    X(PFNGLGETPROGRAMINFOLOGPROC, glGetProgramInfoLog)                      \
    X(PFNGLGETPROGRAMIVPROC, glGetProgramiv)                                \
    X(PFNGLGETSHADERINFOLOGPROC, glGetShaderInfoLog)                        \
    X(PFNGLGETSHADERIVPROC, glGetShaderiv)                                  \
    X(PFNGLGETUNIFORMLOCATIONPROC, glGetUniformLocation)                    \
    X(PFNGLLINKPROGRAMPROC, glLinkProgram)                                  \
    X(PFNGLPIXELSTOREIPROC, glPixelStorei)                                  \
    X(PFNGLREADBUFFERPROC, glReadBuffer)                                    \
    X(PFNGLREADPIXELSPROC, glReadPixels)                                    \
    X(PFNGLSHADERSOURCEPROC, glShaderSource)                                \
    X(PFNGLTEXPARAMETERIPROC, glTexParameteri)                              \
    X(PFNGLTEXSTORAGE2DMULTISAMPLEPROC, glTexStorage2DMultisample)          \
    X(PFNGLTEXSTORAGE2DPROC, glTexStorage2D)                                \
    X(PFNGLTEXSTORAGE3DPROC, glTexStorage3D)                                \
    X(PFNGLTEXSUBIMAGE2DPROC, glTexSubImage2D)                              \
    X(PFNGLTEXSUBIMAGE3DPROC, glTexSubImage3D)                              \
    X(PFNGLUNIFORM1IPROC, glUniform1i)                                      \
    X(PFNGLUNIFORM4FVPROC, glUniform4fv)                                    \
    X(PFNGLUNIFORM2FVPROC, glUniform2fv)                                    \
    X(PFNGLUNIFORM4IVPROC, glUniform4iv)                                    \
    X(PFNGLUNIFORM4UIVPROC, glUniform4uiv)                                  \
    X(PFNGLUSEPROGRAMPROC, glUseProgram)                                    \
    X(PFNGLVERTEXATTRIBPOINTERPROC, glVertexAttribPointer)                  \
    X(PFNGLVIEWPORTPROC, glViewport)

struct Gl {
#define LLVMPIPE_DECLARE(type, name) type name = nullptr;
    LLVMPIPE_GL_FUNCTIONS(LLVMPIPE_DECLARE)
#undef LLVMPIPE_DECLARE
};

// How a texel reads and writes in a shader.
enum class Sampling { kFloat, kInt, kUint, kDepth };

struct Format {
    GLenum internal;
    GLenum format;
    GLenum type;
    uint32_t bytes;
    Sampling sampling;
};

constexpr Format kRgba8{GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE, 4, Sampling::kFloat};
constexpr Format kSrgb8A8{GL_SRGB8_ALPHA8, GL_RGBA, GL_UNSIGNED_BYTE, 4, Sampling::kFloat};
constexpr Format kRgb10A2{GL_RGB10_A2, GL_RGBA, GL_UNSIGNED_INT_2_10_10_10_REV, 4, Sampling::kFloat};
constexpr Format kRgba16f{GL_RGBA16F, GL_RGBA, GL_HALF_FLOAT, 8, Sampling::kFloat};
constexpr Format kRg16f{GL_RG16F, GL_RG, GL_HALF_FLOAT, 4, Sampling::kFloat};
constexpr Format kR16f{GL_R16F, GL_RED, GL_HALF_FLOAT, 2, Sampling::kFloat};
constexpr Format kR32f{GL_R32F, GL_RED, GL_FLOAT, 4, Sampling::kFloat};
constexpr Format kRgba32f{GL_RGBA32F, GL_RGBA, GL_FLOAT, 16, Sampling::kFloat};
constexpr Format kRg32f{GL_RG32F, GL_RG, GL_FLOAT, 8, Sampling::kFloat};
constexpr Format kRgba8ui{GL_RGBA8UI, GL_RGBA_INTEGER, GL_UNSIGNED_BYTE, 4, Sampling::kUint};
constexpr Format kRgba32ui{GL_RGBA32UI, GL_RGBA_INTEGER, GL_UNSIGNED_INT, 16, Sampling::kUint};
constexpr Format kRg32ui{GL_RG32UI, GL_RG_INTEGER, GL_UNSIGNED_INT, 8, Sampling::kUint};
constexpr Format kRgba16i{GL_RGBA16I, GL_RGBA_INTEGER, GL_SHORT, 8, Sampling::kInt};
constexpr Format kR32i{GL_R32I, GL_RED_INTEGER, GL_INT, 4, Sampling::kInt};
constexpr Format kDepth32f{GL_DEPTH_COMPONENT32F, GL_DEPTH_COMPONENT, GL_FLOAT, 4, Sampling::kDepth};

// A texture or target: `data` holds its texels sample by sample, each
// sample slice by slice and row by row, in the format's own bytes.
struct Surface {
    Format format = kRgba8;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t depth = 1;    // slices of a 3D texture
    uint32_t samples = 0;  // 0: single-sampled
    bool volume = false;
    std::vector<uint8_t> data;

    uint32_t Planes() const { return samples == 0 ? 1 : samples; }
    size_t Bytes() const { return static_cast<size_t>(width) * height * depth * Planes() * format.bytes; }
};

struct Uniform {
    std::string name;
    char type;  // 'f', 'i', 'u'; 'v' two floats
    uint32_t words[4];
};

struct Target {
    uint32_t index;  // draw buffer
    Surface surface;  // with its contents before the draw
};

struct Draw {
    std::string vertex;  // empty: the harness's pass-through stage
    std::string fragment;
    uint32_t width = 16;
    uint32_t height = 8;
    std::vector<std::pair<std::string, Surface>> sources;  // by sampler uniform name
    std::vector<Uniform> uniforms;
    std::vector<Target> colors;
    bool depth = false;
    uint32_t depthSamples = 0;
    float depthClear = 0.0F;
    // The rectangle's corners (x, y in pixels) and texture coordinates.
    float rect[4] = {0, 0, 16, 8};
    float tex[4][3] = {};
    uint32_t texComponents = 2;
};

const char kStandardSamplesMismatch[] = "llvmpipe's 4x sample positions are not the standard ones";

// The loader of libglvnd's EGL with Mesa as its only vendor, a surfaceless
// GLES 3.2 context, and the functions the draws call.
class Llvmpipe {
public:
    std::string Open()
    {
        if (access(kMesaVendor, R_OK) != 0) {
            return std::string("Mesa's EGL is not installed (") + kMesaVendor + kInstallHint + ")";
        }
        setenv("__EGL_VENDOR_LIBRARY_FILENAMES", kMesaVendor, 1);
        setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
        setenv("GALLIUM_DRIVER", "llvmpipe", 1);
        m_library = dlopen("libEGL.so.1", RTLD_NOW | RTLD_LOCAL);
        if (m_library == nullptr) {
            return std::string("libEGL.so.1 cannot be loaded") + kInstallHint;
        }
        auto proc = reinterpret_cast<PFNEGLGETPROCADDRESSPROC>(dlsym(m_library, "eglGetProcAddress"));
        if (proc == nullptr) {
            return "libEGL.so.1 has no eglGetProcAddress";
        }
        m_proc = proc;
        auto platformDisplay =
            reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(proc("eglGetPlatformDisplayEXT"));
        auto initialize = reinterpret_cast<PFNEGLINITIALIZEPROC>(proc("eglInitialize"));
        auto bind = reinterpret_cast<PFNEGLBINDAPIPROC>(proc("eglBindAPI"));
        auto create = reinterpret_cast<PFNEGLCREATECONTEXTPROC>(proc("eglCreateContext"));
        auto current = reinterpret_cast<PFNEGLMAKECURRENTPROC>(proc("eglMakeCurrent"));
        if (platformDisplay == nullptr || initialize == nullptr || bind == nullptr || create == nullptr ||
            current == nullptr) {
            return "EGL lacks the surfaceless platform's entry points";
        }
        m_display = platformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
        EGLint major = 0;
        EGLint minor = 0;
        if (m_display == EGL_NO_DISPLAY || initialize(m_display, &major, &minor) == EGL_FALSE) {
            return std::string("Mesa's surfaceless EGL display cannot be initialised") + kInstallHint;
        }
        const EGLint attributes[] = {EGL_CONTEXT_MAJOR_VERSION, 3, EGL_CONTEXT_MINOR_VERSION, 2, EGL_NONE};
        if (bind(EGL_OPENGL_ES_API) == EGL_FALSE) {
            return "EGL offers no OpenGL ES";
        }
        m_context = create(m_display, EGL_NO_CONFIG_KHR, EGL_NO_CONTEXT, attributes);
        if (m_context == EGL_NO_CONTEXT ||
            current(m_display, EGL_NO_SURFACE, EGL_NO_SURFACE, m_context) == EGL_FALSE) {
            return "llvmpipe makes no surfaceless OpenGL ES 3.2 context";
        }
#define LLVMPIPE_LOAD(type, name)                                     \
    gl.name = reinterpret_cast<type>(proc(#name));                    \
    if (gl.name == nullptr) {                                         \
        return "the OpenGL ES 3.2 context lacks " #name;              \
    }
        LLVMPIPE_GL_FUNCTIONS(LLVMPIPE_LOAD)
#undef LLVMPIPE_LOAD
        auto getString = reinterpret_cast<PFNGLGETSTRINGPROC>(proc("glGetString"));
        const auto* renderer = getString != nullptr ? getString(GL_RENDERER) : nullptr;
        if (renderer == nullptr || strstr(reinterpret_cast<const char*>(renderer), "llvmpipe") == nullptr) {
            return "Mesa's surfaceless display does not run on llvmpipe";
        }
        gl.glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
        gl.glPixelStorei(GL_PACK_ALIGNMENT, 1);
        return StandardSamplePositions() ? "" : kStandardSamplesMismatch;
    }

    void Close()
    {
        if (m_display != EGL_NO_DISPLAY) {
            auto current = reinterpret_cast<PFNEGLMAKECURRENTPROC>(m_proc("eglMakeCurrent"));
            auto destroy = reinterpret_cast<PFNEGLDESTROYCONTEXTPROC>(m_proc("eglDestroyContext"));
            auto terminate = reinterpret_cast<PFNEGLTERMINATEPROC>(m_proc("eglTerminate"));
            current(m_display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
            if (m_context != EGL_NO_CONTEXT) {
                destroy(m_display, m_context);
            }
            terminate(m_display);
        }
        m_display = EGL_NO_DISPLAY;
        m_context = EGL_NO_CONTEXT;
    }

    Gl gl;

private:
    // The 4x positions the hardware's frame shaders assume, in sixteenths.
    bool StandardSamplePositions()
    {
        const float standard[4][2] = {{6, 2}, {14, 6}, {2, 10}, {10, 14}};
        GLuint texture = 0;
        GLuint fbo = 0;
        gl.glGenTextures(1, &texture);
        gl.glBindTexture(GL_TEXTURE_2D_MULTISAMPLE, texture);
        gl.glTexStorage2DMultisample(GL_TEXTURE_2D_MULTISAMPLE, 4, GL_RGBA8, 4, 4, GL_TRUE);
        gl.glGenFramebuffers(1, &fbo);
        gl.glBindFramebuffer(GL_FRAMEBUFFER, fbo);
        gl.glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D_MULTISAMPLE, texture, 0);
        bool same = true;
        for (GLuint s = 0; s < 4; ++s) {
            GLfloat position[2] = {-1, -1};
            gl.glGetMultisamplefv(GL_SAMPLE_POSITION, s, position);
            same = same && position[0] * 16 == standard[s][0] && position[1] * 16 == standard[s][1];
        }
        gl.glBindFramebuffer(GL_FRAMEBUFFER, 0);
        gl.glDeleteFramebuffers(1, &fbo);
        gl.glDeleteTextures(1, &texture);
        return same;
    }

    void* m_library = nullptr;
    PFNEGLGETPROCADDRESSPROC m_proc = nullptr;
    EGLDisplay m_display = EGL_NO_DISPLAY;
    EGLContext m_context = EGL_NO_CONTEXT;
};

// The texts after the leading #version and #extension lines, where the
// stand-ins go: a directive after the first declaration is not allowed.
std::string Insert(const std::string& text, const std::string& standIn)
{
    size_t at = 0;
    while (at < text.size() && (text.compare(at, 8, "#version") == 0 || text.compare(at, 10, "#extension") == 0)) {
        const size_t end = text.find('\n', at);
        at = end == std::string::npos ? text.size() : end + 1;
    }
    return text.substr(0, at) + standIn + text.substr(at);
}

// The internal sampler's unnormalised coordinates.
const char kUnnormalised[] =
    "highp vec2 unnormalised(highp sampler2D s, highp vec2 c) { return c / vec2(textureSize(s, 0)); }\n"
    "highp vec2 unnormalised(highp isampler2D s, highp vec2 c) { return c / vec2(textureSize(s, 0)); }\n"
    "highp vec2 unnormalised(highp usampler2D s, highp vec2 c) { return c / vec2(textureSize(s, 0)); }\n"
    "highp vec3 unnormalised(highp sampler3D s, highp vec3 c) { return c / vec3(textureSize(s, 0)); }\n"
    "highp vec3 unnormalised(highp isampler3D s, highp vec3 c) { return c / vec3(textureSize(s, 0)); }\n"
    "highp vec3 unnormalised(highp usampler3D s, highp vec3 c) { return c / vec3(textureSize(s, 0)); }\n"
    "#define texture(s, c) texture(s, unnormalised(s, c))\n";

const char* SamplerPrefix(Sampling sampling)
{
    return sampling == Sampling::kInt ? "i" : sampling == Sampling::kUint ? "u" : "";
}

const char* VectorType(Sampling sampling)
{
    return sampling == Sampling::kInt ? "ivec4" : sampling == Sampling::kUint ? "uvec4" : "vec4";
}

// The child's side: programs, textures and the draws.
class Runner {
public:
    explicit Runner(const Llvmpipe& host) : gl(host.gl) {}

    // Status byte 0 and the targets' bytes (colour targets in order, every
    // sample, then the depth target's floats), or 1 and what failed.
    std::vector<uint8_t> Run(const Draw& d)
    {
        std::vector<uint8_t> out{0};
        m_error.clear();
        Execute(d, out);
        Release();
        if (!m_error.empty()) {
            out.assign(1, 1);
            out.insert(out.end(), m_error.begin(), m_error.end());
        }
        return out;
    }

private:
    void Fail(const std::string& why)
    {
        if (m_error.empty()) {
            m_error = why;
        }
    }

    void CheckGl(const char* where)
    {
        const GLenum error = gl.glGetError();
        if (error != GL_NO_ERROR) {
            Fail(std::string(where) + ": GL error " + std::to_string(error));
        }
    }

    GLuint Shader(GLenum stage, const std::string& text)
    {
        const GLuint shader = gl.glCreateShader(stage);
        const char* source = text.c_str();
        gl.glShaderSource(shader, 1, &source, nullptr);
        gl.glCompileShader(shader);
        GLint ok = 0;
        gl.glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
        if (ok == 0) {
            char log[2048] = {};
            gl.glGetShaderInfoLog(shader, sizeof log, nullptr, log);
            Fail(std::string(stage == GL_VERTEX_SHADER ? "vertex" : "fragment") + " text does not compile: " + log);
        }
        return shader;
    }

    GLuint Program(const std::string& vertex, const std::string& fragment)
    {
        const GLuint program = gl.glCreateProgram();
        m_programs.push_back(program);
        const GLuint vs = Shader(GL_VERTEX_SHADER, vertex);
        const GLuint fs = Shader(GL_FRAGMENT_SHADER, fragment);
        gl.glAttachShader(program, vs);
        gl.glAttachShader(program, fs);
        gl.glBindAttribLocation(program, 0, "position");
        gl.glBindAttribLocation(program, 1, "in_tex");
        gl.glLinkProgram(program);
        gl.glDeleteShader(vs);
        gl.glDeleteShader(fs);
        GLint ok = 0;
        gl.glGetProgramiv(program, GL_LINK_STATUS, &ok);
        if (ok == 0) {
            char log[2048] = {};
            gl.glGetProgramInfoLog(program, sizeof log, nullptr, log);
            Fail(std::string("the program does not link: ") + log);
        }
        return program;
    }

    // A rectangle in pixels of a w x h surface, with its texture
    // coordinates, as a triangle strip.
    void Quad(const float rect[4], uint32_t w, uint32_t h, const float tex[4][3], uint32_t components)
    {
        float vertices[4][7] = {};
        for (uint32_t corner = 0; corner < 4; ++corner) {
            const float x = rect[(corner & 1) != 0 ? 2 : 0];
            const float y = rect[(corner & 2) != 0 ? 3 : 1];
            vertices[corner][0] = x * 2.0F / static_cast<float>(w) - 1.0F;
            vertices[corner][1] = y * 2.0F / static_cast<float>(h) - 1.0F;
            vertices[corner][2] = 0.0F;
            vertices[corner][3] = 1.0F;
            for (uint32_t c = 0; c < 3; ++c) {
                vertices[corner][4 + c] = tex != nullptr ? tex[corner][c] : 0.0F;
            }
        }
        GLuint vao = 0;
        GLuint vbo = 0;
        gl.glGenVertexArrays(1, &vao);
        gl.glBindVertexArray(vao);
        gl.glGenBuffers(1, &vbo);
        m_buffers.push_back(vbo);
        m_arrays.push_back(vao);
        gl.glBindBuffer(GL_ARRAY_BUFFER, vbo);
        gl.glBufferData(GL_ARRAY_BUFFER, sizeof vertices, vertices, GL_STATIC_DRAW);
        gl.glVertexAttribPointer(0, 4, GL_FLOAT, GL_FALSE, sizeof vertices[0], nullptr);
        gl.glEnableVertexAttribArray(0);
        gl.glVertexAttribPointer(1, static_cast<GLint>(components), GL_FLOAT, GL_FALSE, sizeof vertices[0],
                                 reinterpret_cast<const void*>(4 * sizeof(float)));
        gl.glEnableVertexAttribArray(1);
        gl.glViewport(0, 0, static_cast<GLsizei>(w), static_cast<GLsizei>(h));
        gl.glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
        CheckGl("draw");
    }

    GLuint Framebuffer()
    {
        GLuint fbo = 0;
        gl.glGenFramebuffers(1, &fbo);
        m_framebuffers.push_back(fbo);
        gl.glBindFramebuffer(GL_FRAMEBUFFER, fbo);
        return fbo;
    }

    void CheckComplete(const char* what)
    {
        if (gl.glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE) {
            Fail(std::string(what) + ": the framebuffer is not complete");
        }
    }

    GLuint NewTexture()
    {
        GLuint texture = 0;
        gl.glGenTextures(1, &texture);
        m_textures.push_back(texture);
        return texture;
    }

    static GLenum TextureTarget(const Surface& s)
    {
        return s.samples != 0 ? GL_TEXTURE_2D_MULTISAMPLE : s.volume ? GL_TEXTURE_3D : GL_TEXTURE_2D;
    }

    // A texture holding the surface's contents.
    GLuint Texture(const Surface& s)
    {
        const GLuint texture = NewTexture();
        const GLenum target = TextureTarget(s);
        gl.glBindTexture(target, texture);
        const auto w = static_cast<GLsizei>(s.width);
        const auto h = static_cast<GLsizei>(s.height);
        if (s.samples != 0) {
            gl.glTexStorage2DMultisample(target, static_cast<GLsizei>(s.samples), s.format.internal, w, h, GL_TRUE);
            CheckGl("multisampled storage");
            if (!s.data.empty()) {
                FillSamples(texture, s);
            }
            return texture;
        }
        if (s.volume) {
            gl.glTexStorage3D(target, 1, s.format.internal, w, h, static_cast<GLsizei>(s.depth));
            if (!s.data.empty()) {
                gl.glTexSubImage3D(target, 0, 0, 0, 0, w, h, static_cast<GLsizei>(s.depth), s.format.format,
                                   s.format.type, s.data.data());
            }
        } else {
            gl.glTexStorage2D(target, 1, s.format.internal, w, h);
            if (!s.data.empty()) {
                gl.glTexSubImage2D(target, 0, 0, 0, w, h, s.format.format, s.format.type, s.data.data());
            }
        }
        gl.glTexParameteri(target, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
        gl.glTexParameteri(target, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
        gl.glTexParameteri(target, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        gl.glTexParameteri(target, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
        gl.glTexParameteri(target, GL_TEXTURE_WRAP_R, GL_CLAMP_TO_EDGE);
        CheckGl("texture");
        return texture;
    }

    static Format StagingFormat(const Format& f) { return f.sampling == Sampling::kDepth ? kR32f : f; }

    // Each sample of a multisampled texture from its plane of the data: a
    // draw at sample rate reads the sample's rows of a staging texture.
    void FillSamples(GLuint texture, const Surface& s)
    {
        Surface staging = s;
        staging.format = StagingFormat(s.format);
        staging.samples = 0;
        staging.height = s.height * s.samples;
        const GLuint source = Texture(staging);
        const bool depth = s.format.sampling == Sampling::kDepth;
        const Sampling sampling = staging.format.sampling;
        std::string fragment = std::string("#version 320 es\nprecision highp float;\nprecision highp int;\n") +
                               "uniform highp " + SamplerPrefix(sampling) + "sampler2D staging;\nuniform int rows;\n";
        if (!depth) {
            fragment += std::string("layout(location = 0) out highp ") + VectorType(sampling) + " o;\n";
        }
        fragment += "void main()\n{\n    ivec2 p = ivec2(gl_FragCoord.xy);\n    ";
        fragment += depth ? "gl_FragDepth = " : "o = ";
        fragment += std::string("texelFetch(staging, ivec2(p.x, p.y + gl_SampleID * rows), 0)") +
                    (depth ? ".x" : "") + ";\n}\n";
        const GLuint program = Program(kPassVertex, fragment);
        Framebuffer();
        gl.glFramebufferTexture2D(GL_FRAMEBUFFER, depth ? GL_DEPTH_ATTACHMENT : GL_COLOR_ATTACHMENT0,
                                  GL_TEXTURE_2D_MULTISAMPLE, texture, 0);
        const GLenum buffers[1] = {depth ? static_cast<GLenum>(GL_NONE) : static_cast<GLenum>(GL_COLOR_ATTACHMENT0)};
        gl.glDrawBuffers(1, buffers);
        CheckComplete("sample fill");
        DepthWrites(depth);
        gl.glUseProgram(program);
        gl.glActiveTexture(GL_TEXTURE0);
        gl.glBindTexture(GL_TEXTURE_2D, source);
        gl.glUniform1i(gl.glGetUniformLocation(program, "staging"), 0);
        gl.glUniform1i(gl.glGetUniformLocation(program, "rows"), static_cast<GLint>(s.height));
        const float whole[4] = {0, 0, static_cast<float>(s.width), static_cast<float>(s.height)};
        Quad(whole, s.width, s.height, nullptr, 2);
        DepthWrites(false);
    }

    void DepthWrites(bool on)
    {
        if (on) {
            gl.glEnable(GL_DEPTH_TEST);
            gl.glDepthFunc(GL_ALWAYS);
            gl.glDepthMask(GL_TRUE);
        } else {
            gl.glDisable(GL_DEPTH_TEST);
        }
    }

    // A single-sampled texture's bytes as the target's format stores them.
    void ReadColour(GLuint texture, const Surface& s, std::vector<uint8_t>& out)
    {
        Framebuffer();
        gl.glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, 0);
        gl.glReadBuffer(GL_COLOR_ATTACHMENT0);
        CheckComplete("read");
        const size_t at = out.size();
        out.resize(at + static_cast<size_t>(s.width) * s.height * s.format.bytes);
        gl.glReadPixels(0, 0, static_cast<GLsizei>(s.width), static_cast<GLsizei>(s.height), s.format.format,
                        s.format.type, out.data() + at);
        CheckGl("read back");
    }

    // Every sample of a target (a depth target's as 32-bit floats): a draw
    // fetches sample n into a single-sampled texture of the same format.
    void ReadTarget(GLuint texture, const Surface& s, std::vector<uint8_t>& out)
    {
        const bool depth = s.format.sampling == Sampling::kDepth;
        if (!depth && s.samples == 0) {
            ReadColour(texture, s, out);
            return;
        }
        Surface plane = s;
        plane.format = StagingFormat(s.format);
        plane.samples = 0;
        plane.data.clear();
        const Sampling sampling = plane.format.sampling;
        const std::string sampler = std::string(SamplerPrefix(depth ? Sampling::kFloat : sampling)) + "sampler2D" +
                                    (s.samples != 0 ? "MS" : "");
        const std::string fragment =
            std::string("#version 320 es\nprecision highp float;\nprecision highp int;\nuniform highp ") + sampler +
            " surface;\nuniform int sample_index;\nlayout(location = 0) out highp " + VectorType(sampling) +
            " o;\nvoid main()\n{\n    o = " + VectorType(sampling) +
            "(texelFetch(surface, ivec2(gl_FragCoord.xy), sample_index)" + (depth ? ".xxxx" : "") + ");\n}\n";
        const GLuint program = Program(kPassVertex, fragment);
        for (uint32_t n = 0; n < s.Planes() && m_error.empty(); ++n) {
            const GLuint copy = Texture(plane);
            Framebuffer();
            gl.glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, copy, 0);
            const GLenum buffers[1] = {GL_COLOR_ATTACHMENT0};
            gl.glDrawBuffers(1, buffers);
            CheckComplete("sample read");
            gl.glUseProgram(program);
            gl.glActiveTexture(GL_TEXTURE0);
            gl.glBindTexture(s.samples != 0 ? GL_TEXTURE_2D_MULTISAMPLE : GL_TEXTURE_2D, texture);
            gl.glUniform1i(gl.glGetUniformLocation(program, "surface"), 0);
            gl.glUniform1i(gl.glGetUniformLocation(program, "sample_index"), static_cast<GLint>(n));
            const float whole[4] = {0, 0, static_cast<float>(s.width), static_cast<float>(s.height)};
            Quad(whole, s.width, s.height, nullptr, 2);
            ReadColour(copy, plane, out);
        }
    }

    void SetUniform(GLuint program, const Uniform& u)
    {
        const GLint location = gl.glGetUniformLocation(program, u.name.c_str());
        if (location < 0) {
            Fail("the program has no uniform " + u.name);
            return;
        }
        switch (u.type) {
        case 'f': {
            float values[4];
            memcpy(values, u.words, sizeof values);
            gl.glUniform4fv(location, 1, values);
            break;
        }
        case 'v': {
            float values[2];
            memcpy(values, u.words, sizeof values);
            gl.glUniform2fv(location, 1, values);
            break;
        }
        case 'i': {
            GLint values[4];
            memcpy(values, u.words, sizeof values);
            gl.glUniform4iv(location, 1, values);
            break;
        }
        default:
            gl.glUniform4uiv(location, 1, u.words);
            break;
        }
    }

    void Execute(const Draw& d, std::vector<uint8_t>& out)
    {
        std::vector<GLuint> sources;
        for (const auto& [name, surface] : d.sources) {
            sources.push_back(Texture(surface));
        }
        std::vector<GLuint> colors;
        for (const Target& t : d.colors) {
            colors.push_back(Texture(t.surface));
        }
        GLuint depth = 0;
        Surface depthSurface;
        if (d.depth) {
            depthSurface.format = kDepth32f;
            depthSurface.width = d.width;
            depthSurface.height = d.height;
            depthSurface.samples = d.depthSamples;
            depth = Texture(depthSurface);
        }
        const std::string vertex = d.vertex.empty() ? PassVertexFor(d.fragment) : d.vertex;
        const GLuint program = Program(vertex, d.fragment);
        if (!m_error.empty()) {
            return;
        }
        Framebuffer();
        GLenum buffers[8] = {GL_NONE, GL_NONE, GL_NONE, GL_NONE, GL_NONE, GL_NONE, GL_NONE, GL_NONE};
        GLsizei count = 0;
        for (size_t i = 0; i < d.colors.size(); ++i) {
            const uint32_t index = d.colors[i].index;
            const GLenum attachment = GL_COLOR_ATTACHMENT0 + index;
            gl.glFramebufferTexture2D(GL_FRAMEBUFFER, attachment, TextureTarget(d.colors[i].surface), colors[i], 0);
            buffers[index] = attachment;
            count = std::max(count, static_cast<GLsizei>(index + 1));
        }
        if (d.depth) {
            gl.glFramebufferTexture2D(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT,
                                      d.depthSamples != 0 ? GL_TEXTURE_2D_MULTISAMPLE : GL_TEXTURE_2D, depth, 0);
        }
        gl.glDrawBuffers(count, buffers);
        CheckComplete("draw");
        DepthWrites(d.depth);
        if (d.depth) {
            gl.glClearBufferfv(GL_DEPTH, 0, &d.depthClear);
        }
        gl.glUseProgram(program);
        for (size_t i = 0; i < d.sources.size(); ++i) {
            gl.glActiveTexture(static_cast<GLenum>(GL_TEXTURE0 + i));
            gl.glBindTexture(TextureTarget(d.sources[i].second), sources[i]);
            const GLint location = gl.glGetUniformLocation(program, d.sources[i].first.c_str());
            if (location < 0) {
                Fail("the program has no sampler " + d.sources[i].first);
            }
            gl.glUniform1i(location, static_cast<GLint>(i));
        }
        for (const Uniform& u : d.uniforms) {
            SetUniform(program, u);
        }
        CheckGl("uniforms");
        Quad(d.rect, d.width, d.height, d.tex, d.texComponents);
        DepthWrites(false);
        for (size_t i = 0; i < d.colors.size(); ++i) {
            ReadTarget(colors[i], d.colors[i].surface, out);
        }
        if (d.depth) {
            ReadTarget(depth, depthSurface, out);
        }
        gl.glFinish();
    }

    // A pass-through vertex stage of the fragment text's version.
    static std::string PassVertexFor(const std::string& fragment)
    {
        const std::string version = fragment.substr(0, fragment.find('\n') + 1);
        return version + "in vec4 position;\nin vec2 in_tex;\nout vec2 tex_coord;\nvoid main()\n{\n    tex_coord = "
                         "in_tex;\n    gl_Position = position;\n}\n";
    }

    void Release()
    {
        gl.glBindFramebuffer(GL_FRAMEBUFFER, 0);
        gl.glUseProgram(0);
        gl.glBindVertexArray(0);
        gl.glDeleteFramebuffers(static_cast<GLsizei>(m_framebuffers.size()), m_framebuffers.data());
        gl.glDeleteTextures(static_cast<GLsizei>(m_textures.size()), m_textures.data());
        gl.glDeleteBuffers(static_cast<GLsizei>(m_buffers.size()), m_buffers.data());
        gl.glDeleteVertexArrays(static_cast<GLsizei>(m_arrays.size()), m_arrays.data());
        for (GLuint program : m_programs) {
            gl.glDeleteProgram(program);
        }
        m_framebuffers.clear();
        m_textures.clear();
        m_buffers.clear();
        m_arrays.clear();
        m_programs.clear();
        (void)gl.glGetError();
    }

    static constexpr const char* kPassVertex = "#version 320 es\nin vec4 position;\nvoid main()\n{\n    gl_Position = "
                                               "position;\n}\n";

    const Gl& gl;
    std::string m_error;
    std::vector<GLuint> m_framebuffers;
    std::vector<GLuint> m_textures;
    std::vector<GLuint> m_buffers;
    std::vector<GLuint> m_arrays;
    std::vector<GLuint> m_programs;
};

// The draws on llvmpipe: one answer each, or none with the reason.
std::vector<std::vector<uint8_t>> OnLlvmpipe(const std::vector<Draw>& draws, std::string& why)
{
    Llvmpipe host;
    TestSupport::ReferenceWork work;
    work.open = [&host] { return host.Open(); };
    work.run = [&host, &draws](size_t i) {
        Runner runner(host);
        return runner.Run(draws[i]);
    };
    work.close = [&host] { host.Close(); };
    return TestSupport::RunInReferenceProcess(work, draws.size(), "llvmpipe", why);
}

// --- Cases: what each draw must leave, computed from its sources. ---

// The half float nearest to a value (ties away from zero; the cases keep
// clear of ties).
uint16_t Half(double v)
{
    const uint16_t sign = v < 0 ? 0x8000 : 0;
    const double magnitude = std::fabs(v);
    if (magnitude < std::ldexp(1.0, -14)) {
        return static_cast<uint16_t>(sign + std::lround(std::ldexp(magnitude, 24)));
    }
    int exponent = 0;
    const double mantissa = std::frexp(magnitude, &exponent);  // [0.5, 1)
    const auto bits = static_cast<int>(std::lround((mantissa * 2.0 - 1.0) * 1024.0));
    // A mantissa that rounds up to 2 carries into the exponent.
    return static_cast<uint16_t>(sign + ((exponent - 1 + 15) << 10) + bits);
}

// The half float of a value that llvmpipe writes to a half-float target:
// rounded toward zero.
uint16_t HalfTowardZero(double v)
{
    const uint16_t sign = v < 0 ? 0x8000 : 0;
    const double magnitude = std::fabs(v);
    if (magnitude < std::ldexp(1.0, -14)) {
        return static_cast<uint16_t>(sign + static_cast<int>(std::floor(std::ldexp(magnitude, 24))));
    }
    int exponent = 0;
    const double mantissa = std::frexp(magnitude, &exponent);  // [0.5, 1)
    const auto bits = static_cast<int>(std::floor((mantissa * 2.0 - 1.0) * 1024.0));
    return static_cast<uint16_t>(sign + ((exponent - 1 + 15) << 10) + bits);
}

// How far a value lies from the nearest half float, in steps of the half
// float there.
double HalfStepDistance(double v)
{
    int exponent = 0;
    (void)std::frexp(std::fabs(v), &exponent);
    const double step = std::ldexp(1.0, std::max(exponent - 11, -24));
    const double units = std::fabs(v) / step;
    const double fraction = units - std::floor(units);
    return std::min(fraction, 1.0 - fraction);
}

double FromHalf(uint16_t h)
{
    const int exponent = (h >> 10) & 0x1F;
    const double magnitude = exponent == 0 ? std::ldexp(h & 0x3FF, -24)
                                           : std::ldexp(1.0 + (h & 0x3FF) / 1024.0, exponent - 15);
    return (h & 0x8000) != 0 ? -magnitude : magnitude;
}

bool IsHalf(const Format& f)
{
    return f.type == GL_HALF_FLOAT;
}

bool IsFloat32(const Format& f)
{
    return f.type == GL_FLOAT;
}

// Deterministic texels every format holds exactly: bytes of any value
// for the fixed-point and integer formats, small multiples of 1/8 for half
// floats, of 1/64 for floats, and depths in [0, 1] in steps of 1/1024.
std::vector<uint8_t> Pattern(const Format& f, size_t texels, uint32_t seed)
{
    std::vector<uint8_t> out(texels * f.bytes);
    uint32_t state = seed * 2654435761u + 12345u;
    const auto next = [&state] {
        state = state * 1664525u + 1013904223u;
        return state >> 8;
    };
    for (size_t i = 0; i < texels; ++i) {
        uint8_t* t = out.data() + i * f.bytes;
        if (f.sampling == Sampling::kDepth) {
            const float v = static_cast<float>(next() % 1025) / 1024.0F;
            memcpy(t, &v, 4);
        } else if (IsHalf(f)) {
            for (uint32_t c = 0; c < f.bytes / 2; ++c) {
                const uint16_t h = Half((static_cast<int>(next() % 61) - 30) / 8.0);
                memcpy(t + 2 * c, &h, 2);
            }
        } else if (IsFloat32(f)) {
            for (uint32_t c = 0; c < f.bytes / 4; ++c) {
                const float v = (static_cast<float>(next() % 193) - 96.0F) / 64.0F;
                memcpy(t + 4 * c, &v, 4);
            }
        } else {
            for (uint32_t b = 0; b < f.bytes; ++b) {
                t[b] = static_cast<uint8_t>(next());
            }
        }
    }
    return out;
}

Surface Make(const Format& f, uint32_t w, uint32_t h, uint32_t seed, uint32_t samples = 0, uint32_t depth = 1)
{
    Surface s;
    s.format = f;
    s.width = w;
    s.height = h;
    s.samples = samples;
    s.depth = depth;
    s.volume = depth > 1;
    s.data = Pattern(f, static_cast<size_t>(w) * h * depth * s.Planes(), seed);
    return s;
}

size_t TexelIndex(const Surface& s, uint32_t x, uint32_t y, uint32_t z = 0, uint32_t sample = 0)
{
    return ((static_cast<size_t>(sample) * s.depth + z) * s.height + y) * s.width + x;
}

const uint8_t* Texel(const Surface& s, uint32_t x, uint32_t y, uint32_t z = 0, uint32_t sample = 0)
{
    return s.data.data() + TexelIndex(s, x, y, z, sample) * s.format.bytes;
}

// A part of a program text to break it by: `from` (its first occurrence)
// becomes `to`, in the fragment text or the vertex text.
struct Break {
    std::string from;
    std::string to;
    bool vertex = false;
};

struct Case {
    std::string name;
    Draw draw;
    // Per colour target, then the depth target (as 32-bit floats): the
    // bytes of every sample, and where only some bytes are defined, a
    // mask (0xFF where a byte counts).
    std::vector<std::vector<uint8_t>> expected;
    std::vector<std::vector<uint8_t>> masks;
    std::vector<Break> breaks;
};

// The generator's texts for a request.
void Generate(Draw& d, uint32_t kind, const cframe_builtin_key* key, uint32_t layout)
{
    auto text = std::make_unique<cframe_builtin_text>();
    ASSERT_EQ(cframe_builtin_generate(kind, key, layout, 0, text.get()), 0);
    ASSERT_LT(text->fragment_length, CFRAME_BUILTIN_TEXT_CAPACITY);
    ASSERT_LT(text->vertex_length, CFRAME_BUILTIN_TEXT_CAPACITY);
    d.fragment = text->fragment;
    d.vertex = text->vertex;
}

// A rectangle from (x0, y0) to (x1, y1) reading from (u, v) on, one source
// texel per pixel (z: the 3D coordinate).
void Rect(Draw& d, uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1, float u, float v, float z = 0.0F)
{
    d.rect[0] = static_cast<float>(x0);
    d.rect[1] = static_cast<float>(y0);
    d.rect[2] = static_cast<float>(x1);
    d.rect[3] = static_cast<float>(y1);
    for (uint32_t corner = 0; corner < 4; ++corner) {
        d.tex[corner][0] = u + ((corner & 1) != 0 ? static_cast<float>(x1 - x0) : 0.0F);
        d.tex[corner][1] = v + ((corner & 2) != 0 ? static_cast<float>(y1 - y0) : 0.0F);
        d.tex[corner][2] = z;
    }
}

Uniform Floats(const char* name, float a, float b, float c, float e)
{
    Uniform u{name, 'f', {}};
    const float v[4] = {a, b, c, e};
    memcpy(u.words, v, sizeof v);
    return u;
}

Uniform Words(const char* name, char type, uint32_t a, uint32_t b, uint32_t c, uint32_t e)
{
    return Uniform{name, type, {a, b, c, e}};
}

// The target's bytes after a draw that sets each covered texel (sample s
// at x, y) with `value` and keeps the others.
template <typename Value>
std::vector<uint8_t> Expect(const Surface& target, const float rect[4], Value value)
{
    std::vector<uint8_t> out = target.data;
    for (uint32_t s = 0; s < target.Planes(); ++s) {
        for (uint32_t y = 0; y < target.height; ++y) {
            for (uint32_t x = 0; x < target.width; ++x) {
                if (x >= rect[0] && x < rect[2] && y >= rect[1] && y < rect[3]) {
                    value(x, y, s, out.data() + TexelIndex(target, x, y, 0, s) * target.format.bytes);
                }
            }
        }
    }
    return out;
}

std::string Replace(const std::string& text, const Break& b, bool& found)
{
    const size_t at = text.find(b.from);
    found = at != std::string::npos;
    if (!found) {
        return text;
    }
    return text.substr(0, at) + b.to + text.substr(at + b.from.size());
}

bool Matches(const std::vector<uint8_t>& got, size_t at, const std::vector<uint8_t>& expected,
             const std::vector<uint8_t>* mask, size_t& first)
{
    for (size_t i = 0; i < expected.size(); ++i) {
        const uint8_t m = mask != nullptr ? (*mask)[i] : 0xFF;
        if (at + i >= got.size() || ((got[at + i] ^ expected[i]) & m) != 0) {
            first = i;
            return false;
        }
    }
    return true;
}

// Mesa links a fragment input read at the sample only to a vertex output
// that says so too; the texts leave it to the fragment stage.
void MatchSampleQualifier(Draw& d)
{
    if (d.fragment.find("sample in vec2 tex_coord;") == std::string::npos) {
        return;
    }
    const size_t at = d.vertex.find("out vec2 tex_coord;");
    const size_t line = d.vertex.find('\n');
    if (at != std::string::npos && line != std::string::npos && line < at) {
        d.vertex.insert(at, "sample ");
        d.vertex.insert(line + 1, "#extension GL_OES_shader_multisample_interpolation : enable\n");
    }
}

// Every case on llvmpipe: its texts leave exactly the expected bytes, and
// each of its breaks leaves other bytes (or does not build).
void ExpectCases(const std::vector<Case>& cases)
{
    std::vector<Draw> draws;
    for (const Case& c : cases) {
        draws.push_back(c.draw);
        MatchSampleQualifier(draws.back());
        for (const Break& b : c.breaks) {
            Draw broken = c.draw;
            MatchSampleQualifier(broken);
            bool found = false;
            std::string& text = b.vertex ? broken.vertex : broken.fragment;
            text = Replace(text, b, found);
            ASSERT_TRUE(found) << c.name << ": the text has no \"" << b.from << "\" to break";
            draws.push_back(broken);
        }
    }
    std::string why;
    const std::vector<std::vector<uint8_t>> answers = OnLlvmpipe(draws, why);
    if (answers.empty()) {
        GTEST_SKIP() << why;
    }
    ASSERT_EQ(answers.size(), draws.size());
    size_t next = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name + ":\n" + c.draw.fragment);
        const std::vector<uint8_t>& answer = answers[next++];
        ASSERT_FALSE(answer.empty());
        ASSERT_EQ(answer[0], 0) << std::string(answer.begin() + 1, answer.end());
        size_t at = 1;
        for (size_t t = 0; t < c.expected.size(); ++t) {
            size_t first = 0;
            const std::vector<uint8_t>* mask = t < c.masks.size() && !c.masks[t].empty() ? &c.masks[t] : nullptr;
            EXPECT_TRUE(Matches(answer, at, c.expected[t], mask, first))
                << "target " << t << " differs from byte " << first << " on: got "
                << (at + first < answer.size() ? static_cast<int>(answer[at + first]) : -1) << ", expected "
                << static_cast<int>(c.expected[t][first]);
            at += c.expected[t].size();
        }
        EXPECT_EQ(at, answer.size());
        for (const Break& b : c.breaks) {
            const std::vector<uint8_t>& broken = answers[next++];
            bool same = !broken.empty() && broken[0] == 0 && broken.size() == answer.size();
            size_t offset = 1;
            for (size_t t = 0; same && t < c.expected.size(); ++t) {
                size_t first = 0;
                const std::vector<uint8_t>* mask = t < c.masks.size() && !c.masks[t].empty() ? &c.masks[t] : nullptr;
                same = Matches(broken, offset, c.expected[t], mask, first);
                offset += c.expected[t].size();
            }
            EXPECT_FALSE(same) << "the draw still passes with \"" << b.from << "\" broken into \"" << b.to << "\"";
        }
    }
}

cframe_builtin_key Key(std::initializer_list<std::pair<uint32_t, uint32_t>> targets, uint8_t wide = 0)
{
    cframe_builtin_key key{};
    for (const auto& [index, numericClass] : targets) {
        key.targets[index].enabled = 1;
        key.targets[index].numeric_class = numericClass;
        key.targets[index].wide_samples = wide;
    }
    return key;
}

uint32_t ClassOf(const Format& f)
{
    return f.sampling == Sampling::kInt    ? CFRAME_BUILTIN_CLASS_SINT
           : f.sampling == Sampling::kUint ? CFRAME_BUILTIN_CLASS_UINT
                                           : CFRAME_BUILTIN_CLASS_FLOAT;
}

constexpr uint32_t kW = 16;
constexpr uint32_t kH = 8;

// The plain clear of each class into its one target: every texel takes
// the colour uniform's value in the target's format.
TEST(LlvmpipePrograms, ClearsFillTheirTargetWithTheirColour)
{
    struct Row {
        uint32_t target;
        Format format;
        Uniform colour;
        std::vector<uint8_t> texel;
    };
    const auto bytes = [](std::initializer_list<uint32_t> words, uint32_t size) {
        std::vector<uint8_t> out;
        for (uint32_t w : words) {
            for (uint32_t b = 0; b < size; ++b) {
                out.push_back(static_cast<uint8_t>(w >> (8 * b)));
            }
        }
        return out;
    };
    const Row rows[] = {
        {0, kRgba8, Floats("color", 0.2F, 0.6F, 1.0F, 0.0F), {51, 153, 255, 0}},
        {3, kRgba16i, Words("color", 'i', static_cast<uint32_t>(-2), 300, static_cast<uint32_t>(-32768), 7),
         bytes({0xFFFE, 300, 0x8000, 7}, 2)},
        {7, kRgba32ui, Words("color", 'u', 1, 0xDEADBEEF, 0, 65536), bytes({1, 0xDEADBEEF, 0, 65536}, 4)},
    };
    std::vector<Case> cases;
    for (const Row& row : rows) {
        Case c;
        c.name = "clear of target " + std::to_string(row.target);
        const cframe_builtin_key key = Key({{row.target, ClassOf(row.format)}});
        Generate(c.draw, CFRAME_BUILTIN_CLEAR, &key, 0);
        c.draw.colors.push_back({row.target, Make(row.format, kW, kH, row.target + 1)});
        c.draw.uniforms.push_back(row.colour);
        Rect(c.draw, 0, 0, kW, kH, 0, 0);
        c.expected.push_back(Expect(c.draw.colors[0].surface, c.draw.rect,
                                    [&row](uint32_t, uint32_t, uint32_t, uint8_t* out) {
                                        memcpy(out, row.texel.data(), row.texel.size());
                                    }));
        const std::string index = "#define RT_INDEX " + std::to_string(row.target) + "\n";
        c.breaks = {{"fragColor = color;", "fragColor = color.yxzw;"},
                    {index, "#define RT_INDEX " + std::to_string(row.target == 0 ? 1 : row.target - 1) + "\n"}};
        cases.push_back(c);
    }
    ExpectCases(cases);
}

// The colour copy from single-sampled sources into targets of every class
// at once (each its own sampler, the uniforms numbered densely and the
// outputs by target), a three-dimensional copy from one slice, and the
// copy at a fragment-coordinate offset: each covered texel takes its
// source texel's bytes.
TEST(LlvmpipePrograms, ColourCopiesCopyEveryClassByteForByte)
{
    std::vector<Case> cases;
    {
        Case c;
        c.name = "colour copy of seven targets";
        const std::pair<uint32_t, Format> targets[] = {{0, kRgba8},   {1, kRgba16f}, {2, kRgba32ui}, {3, kRgb10A2},
                                                       {4, kRgba16i}, {6, kSrgb8A8}, {7, kR32f}};
        cframe_builtin_key key{};
        for (const auto& [index, format] : targets) {
            key.targets[index].enabled = 1;
            key.targets[index].numeric_class = ClassOf(format);
        }
        Generate(c.draw, CFRAME_BUILTIN_COPY_COLOR, &key, 0);
        // The pixels from (2, 1) read the source from (1, 0) on.
        Rect(c.draw, 2, 1, 14, 7, 1, 0);
        for (const auto& [index, format] : targets) {
            const Surface source = Make(format, kW, kH, 10 + index);
            c.draw.sources.emplace_back("sampler" + std::to_string(index), source);
            c.draw.colors.push_back({index, Make(format, kW, kH, 20 + index)});
            c.expected.push_back(Expect(c.draw.colors.back().surface, c.draw.rect,
                                        [&source](uint32_t x, uint32_t y, uint32_t, uint8_t* out) {
                                            memcpy(out, Texel(source, x - 1, y - 1), source.format.bytes);
                                        }));
        }
        c.breaks = {{"return tex_coord;\n", "return tex_coord + vec2(1.0, 0.0);\n"},
                    {"fragColor4 = texture( sampler4, tex_coord_lookup_1x)",
                     "fragColor4 = texture( sampler4, tex_coord_lookup_1x).yxzw"}};
        cases.push_back(c);
    }
    {
        Case c;
        c.name = "three-dimensional copy from slice 2";
        const cframe_builtin_key key = Key({{0, CFRAME_BUILTIN_CLASS_FLOAT}, {5, CFRAME_BUILTIN_CLASS_UINT}});
        Generate(c.draw, CFRAME_BUILTIN_COPY_3D, &key, 0);
        c.draw.texComponents = 3;
        Rect(c.draw, 0, 0, kW, kH, 0, 0, 2.5F);
        const std::pair<uint32_t, Format> targets[] = {{0, kRgba8}, {5, kRgba32ui}};
        for (const auto& [index, format] : targets) {
            const Surface source = Make(format, kW, kH, 30 + index, 0, 4);
            c.draw.sources.emplace_back("sampler" + std::to_string(index), source);
            c.draw.colors.push_back({index, Make(format, kW, kH, 40 + index)});
            c.expected.push_back(Expect(c.draw.colors.back().surface, c.draw.rect,
                                        [&source](uint32_t x, uint32_t y, uint32_t, uint8_t* out) {
                                            memcpy(out, Texel(source, x, y, 2), source.format.bytes);
                                        }));
        }
        c.breaks = {{"texture(sampler0, vec3(tex_coord))", "texture(sampler0, vec3(tex_coord.xy, 0.5))"}};
        cases.push_back(c);
    }
    const Format offsetFormats[] = {kRgba8, kRgba16i, kRgba32ui};
    for (const Format& format : offsetFormats) {
        Case c;
        c.name = "offset copy of class " + std::to_string(ClassOf(format));
        const cframe_builtin_key key = Key({{0, ClassOf(format)}});
        Generate(c.draw, CFRAME_BUILTIN_COPY_OFFSET, &key, 0);
        Rect(c.draw, 0, 0, kW, kH, 0, 0);
        const Surface source = Make(format, kW + 8, kH + 4, 50);
        c.draw.sources.emplace_back("sampler0", source);
        c.draw.colors.push_back({0, Make(format, kW, kH, 51)});
        Uniform offset{"coord_offset", 'v', {}};
        const float by[2] = {3.0F, 2.0F};
        memcpy(offset.words, by, sizeof by);
        c.draw.uniforms.push_back(offset);
        c.expected.push_back(Expect(c.draw.colors[0].surface, c.draw.rect,
                                    [&source](uint32_t x, uint32_t y, uint32_t, uint8_t* out) {
                                        memcpy(out, Texel(source, x + 3, y + 2), source.format.bytes);
                                    }));
        c.breaks = {{"+ coord_offset", "- coord_offset"}};
        cases.push_back(c);
    }
    for (Case& c : cases) {
        c.draw.fragment = Insert(c.draw.fragment, kUnnormalised);
    }
    ExpectCases(cases);
}

// Copies into a 4x target: a single-sampled source with the samples of a
// pixel in a 2x2 block (the _row lookup) or side by side along the row
// (the _linear lookup of a wide-sample format), and multisampled sources
// read at sample 0 into a single-sampled target or sample by sample.
TEST(LlvmpipePrograms, ColourCopiesReadTheSamplesOfTheirLayout)
{
    std::vector<Case> cases;
    {
        Case c;
        c.name = "colour copy in 2x2 blocks and along the row";
        cframe_builtin_key key = Key({{0, CFRAME_BUILTIN_CLASS_FLOAT}, {1, CFRAME_BUILTIN_CLASS_UINT}});
        key.targets[1].wide_samples = 1;
        Generate(c.draw, CFRAME_BUILTIN_COPY_COLOR, &key, 1);
        Rect(c.draw, 0, 0, kW, kH, 0, 0);
        const Surface blocks = Make(kRgba8, 2 * kW, 2 * kH, 60);
        const Surface row = Make(kRgba32ui, 4 * kW, kH, 61);
        c.draw.sources = {{"sampler0", blocks}, {"sampler1", row}};
        c.draw.colors = {{0, Make(kRgba8, kW, kH, 62, 4)}, {1, Make(kRgba32ui, kW, kH, 63, 4)}};
        c.expected.push_back(Expect(c.draw.colors[0].surface, c.draw.rect,
                                    [&blocks](uint32_t x, uint32_t y, uint32_t s, uint8_t* out) {
                                        memcpy(out, Texel(blocks, 2 * x + (s & 1), 2 * y + (s >> 1)), 4);
                                    }));
        c.expected.push_back(Expect(c.draw.colors[1].surface, c.draw.rect,
                                    [&row](uint32_t x, uint32_t y, uint32_t s, uint8_t* out) {
                                        memcpy(out, Texel(row, 4 * x + s, y), 16);
                                    }));
        c.breaks = {{"return tex_coord * 2.0;", "return tex_coord * 2.0 + vec2(1.0, 0.0);"},
                    {"float(gl_SampleID) + 0.5", "float(gl_SampleID) + 1.5"}};
        cases.push_back(c);
    }
    for (uint32_t layout : {0u, 1u}) {
        Case c;
        c.name = "multisampled colour copy, sample layout " + std::to_string(layout);
        const cframe_builtin_key key = Key({{0, CFRAME_BUILTIN_CLASS_FLOAT}, {2, CFRAME_BUILTIN_CLASS_SINT}});
        Generate(c.draw, CFRAME_BUILTIN_COPY_COLOR_MS, &key, layout);
        Rect(c.draw, 1, 1, kW - 1, kH, 1, 1);
        const uint32_t samples = layout != 0 ? 4 : 0;
        const std::pair<uint32_t, Format> targets[] = {{0, kRgba8}, {2, kRgba16i}};
        for (const auto& [index, format] : targets) {
            const Surface source = Make(format, kW, kH, 70 + index, 4);
            c.draw.sources.emplace_back("sampler" + std::to_string(index), source);
            c.draw.colors.push_back({index, Make(format, kW, kH, 80 + index, samples)});
            c.expected.push_back(Expect(c.draw.colors.back().surface, c.draw.rect,
                                        [&source](uint32_t x, uint32_t y, uint32_t s, uint8_t* out) {
                                            memcpy(out, Texel(source, x, y, 0, s), source.format.bytes);
                                        }));
        }
        c.breaks = {layout != 0 ? Break{"tex_coord_2dms, gl_SampleID );", "tex_coord_2dms, 3 - gl_SampleID );"}
                                : Break{"tex_coord_2dms, 0 );", "tex_coord_2dms, 1 );"}};
        cases.push_back(c);
    }
    for (Case& c : cases) {
        c.draw.fragment = Insert(c.draw.fragment, kUnnormalised);
    }
    ExpectCases(cases);
}

// A depth draw's expectation: the depth target's floats.
template <typename Value>
std::vector<uint8_t> ExpectDepth(const Draw& d, Value value)
{
    Surface target;
    target.format = kDepth32f;
    target.width = d.width;
    target.height = d.height;
    target.samples = d.depthSamples;
    target.data.resize(target.Bytes());
    for (size_t i = 0; i < target.data.size() / 4; ++i) {
        memcpy(target.data.data() + 4 * i, &d.depthClear, 4);
    }
    return Expect(target, d.rect, value);
}

// The depth kinds write each source depth through gl_FragDepth, the
// stencil kinds each source stencil through FakeStencil; single-sampled
// and multisampled sources, single-sampled and 4x targets, and the depth
// and colour copy, which reads the depth at the pixel while its colour
// entries read their own layout.
TEST(LlvmpipePrograms, DepthAndStencilCopiesWriteTheSourceValues)
{
    std::vector<Case> cases;
    for (uint32_t layout : {0u, 1u}) {
        Case c;
        c.name = "depth copy, sample layout " + std::to_string(layout);
        Generate(c.draw, CFRAME_BUILTIN_COPY_DEPTH, nullptr, layout);
        Rect(c.draw, 0, 1, kW, kH - 1, 0, 1);
        c.draw.depth = true;
        c.draw.depthSamples = layout != 0 ? 4 : 0;
        c.draw.depthClear = 0.25F;
        const uint32_t scale = layout != 0 ? 2 : 1;
        const Surface source = Make(kDepth32f, scale * kW, scale * kH, 90);
        c.draw.sources = {{"uniform_sampler", source}};
        c.expected.push_back(ExpectDepth(c.draw, [&source, layout](uint32_t x, uint32_t y, uint32_t s, uint8_t* out) {
            memcpy(out, layout != 0 ? Texel(source, 2 * x + (s & 1), 2 * y + (s >> 1)) : Texel(source, x, y), 4);
        }));
        c.breaks = {{").x;\n", ").x * 0.5;\n"}};
        cases.push_back(c);
    }
    for (uint32_t layout : {0u, 1u}) {
        Case c;
        c.name = "depth copy from a multisampled texture, sample layout " + std::to_string(layout);
        Generate(c.draw, CFRAME_BUILTIN_COPY_DEPTH_MS, nullptr, layout);
        Rect(c.draw, 0, 0, kW, kH, 0, 0);
        c.draw.depth = true;
        c.draw.depthSamples = layout != 0 ? 4 : 0;
        const Surface source = Make(kDepth32f, kW, kH, 91, 4);
        c.draw.sources = {{"uniform_sampler", source}};
        c.expected.push_back(ExpectDepth(c.draw, [&source](uint32_t x, uint32_t y, uint32_t s, uint8_t* out) {
            memcpy(out, Texel(source, x, y, 0, s), 4);
        }));
        c.breaks = {layout != 0 ? Break{"gl_SampleID ).x", "gl_SampleID / 2 ).x"} : Break{", 0 ).x", ", 2 ).x"}};
        cases.push_back(c);
    }
    for (uint32_t layout : {0u, 1u}) {
        Case c;
        c.name = "depth and colour copy, sample layout " + std::to_string(layout);
        const cframe_builtin_key key = Key({{1, CFRAME_BUILTIN_CLASS_UINT}});
        Generate(c.draw, CFRAME_BUILTIN_COPY_DEPTH_COLOR, &key, layout);
        Rect(c.draw, 0, 0, kW, kH, 0, 0);
        const uint32_t samples = layout != 0 ? 4 : 0;
        c.draw.depth = true;
        c.draw.depthSamples = samples;
        const uint32_t scale = layout != 0 ? 2 : 1;
        const Surface depth = Make(kDepth32f, kW, kH, 92);
        const Surface colour = Make(kRgba8ui, scale * kW, scale * kH, 93);
        c.draw.sources = {{"uniform_sampler", depth}, {"sampler1", colour}};
        c.draw.colors = {{1, Make(kRgba8ui, kW, kH, 94, samples)}};
        c.expected.push_back(Expect(c.draw.colors[0].surface, c.draw.rect,
                                    [&colour, layout](uint32_t x, uint32_t y, uint32_t s, uint8_t* out) {
                                        memcpy(out,
                                               layout != 0 ? Texel(colour, 2 * x + (s & 1), 2 * y + (s >> 1))
                                                           : Texel(colour, x, y),
                                               4);
                                    }));
        c.expected.push_back(ExpectDepth(c.draw, [&depth](uint32_t x, uint32_t y, uint32_t, uint8_t* out) {
            memcpy(out, Texel(depth, x, y), 4);
        }));
        c.breaks = {{"texture( uniform_sampler, tex_coord_lookup_1x)",
                     "texture( uniform_sampler, tex_coord_lookup_1x + vec2(0.0, 1.0))"}};
        cases.push_back(c);
    }
    {
        Case c;
        c.name = "depth and colour copy from multisampled textures";
        const cframe_builtin_key key = Key({{0, CFRAME_BUILTIN_CLASS_FLOAT}});
        Generate(c.draw, CFRAME_BUILTIN_COPY_DEPTH_COLOR_MS, &key, 1);
        Rect(c.draw, 0, 0, kW, kH, 0, 0);
        c.draw.depth = true;
        c.draw.depthSamples = 4;
        const Surface depth = Make(kDepth32f, kW, kH, 95, 4);
        const Surface colour = Make(kRgba8, kW, kH, 96, 4);
        c.draw.sources = {{"uniform_sampler", depth}, {"sampler0", colour}};
        c.draw.colors = {{0, Make(kRgba8, kW, kH, 97, 4)}};
        c.expected.push_back(Expect(c.draw.colors[0].surface, c.draw.rect,
                                    [&colour](uint32_t x, uint32_t y, uint32_t s, uint8_t* out) {
                                        memcpy(out, Texel(colour, x, y, 0, s), 4);
                                    }));
        c.expected.push_back(ExpectDepth(c.draw, [&depth](uint32_t x, uint32_t y, uint32_t s, uint8_t* out) {
            memcpy(out, Texel(depth, x, y, 0, s), 4);
        }));
        c.breaks = {{"tex_coord_2dms, gl_SampleID ).x", "tex_coord_2dms, 0 ).x"}};
        cases.push_back(c);
    }
    // The stencil in G of the unsigned view; FakeStencil as a signed
    // integer target.
    const auto stencil = [](const Surface& source, uint32_t x, uint32_t y, uint32_t s, uint8_t* out) {
        uint32_t words[2];
        memcpy(words, Texel(source, x, y, 0, s), 8);
        const int32_t value = static_cast<int32_t>(words[1]);
        memcpy(out, &value, 4);
    };
    for (uint32_t layout : {0u, 1u}) {
        for (bool multisampled : {false, true}) {
            Case c;
            c.name = std::string(multisampled ? "multisampled " : "") + "stencil copy, sample layout " +
                     std::to_string(layout);
            Generate(c.draw, multisampled ? CFRAME_BUILTIN_COPY_STENCIL_MS : CFRAME_BUILTIN_COPY_STENCIL, nullptr,
                     layout);
            Rect(c.draw, 0, 0, kW, kH, 0, 0);
            const uint32_t scale = layout != 0 && !multisampled ? 2 : 1;
            Surface source = Make(kRg32ui, scale * kW, scale * kH, 98, multisampled ? 4 : 0);
            for (size_t i = 0; i < source.data.size() / 8; ++i) {
                source.data[8 * i + 5] = source.data[8 * i + 6] = source.data[8 * i + 7] = 0;  // stencil 0..255
            }
            c.draw.sources = {{"uniform_sampler", source}};
            c.draw.colors = {{0, Make(kR32i, kW, kH, 99, layout != 0 ? 4 : 0)}};
            c.expected.push_back(Expect(c.draw.colors[0].surface, c.draw.rect,
                                        [&source, &stencil, layout, multisampled](uint32_t x, uint32_t y, uint32_t s,
                                                                                  uint8_t* out) {
                                            if (multisampled) {
                                                stencil(source, x, y, layout != 0 ? s : 0, out);
                                            } else if (layout != 0) {
                                                stencil(source, 2 * x + (s & 1), 2 * y + (s >> 1), 0, out);
                                            } else {
                                                stencil(source, x, y, 0, out);
                                            }
                                        }));
            c.breaks = {{").y );", ").x );"}};
            cases.push_back(c);
        }
    }
    for (Case& c : cases) {
        c.draw.fragment = Insert(c.draw.fragment, kUnnormalised);
    }
    ExpectCases(cases);
}

// The components a tile-read row's GLSL type takes of a texel.
const char* RowSwizzle(const char* type)
{
    if (strstr(type, "vec4") != nullptr) {
        return "";
    }
    if (strstr(type, "vec3") != nullptr) {
        return ".xyz";
    }
    return strstr(type, "vec2") != nullptr ? ".xy" : ".x";
}

// The resolve by framebuffer fetch of two and four samples: each target
// takes the mean of the samples it reads of its tile-buffer entry, in the
// formats of the tile-read rows.
TEST(LlvmpipePrograms, ResolvesAverageTheSamplesTheyRead)
{
    struct Row {
        uint32_t target;
        uint32_t row;
        Format format;
    };
    const Row rows[] = {{0, 3, kRgba16f}, {1, 4, kR32f}, {2, 1, kRg16f}, {3, 6, kRgba32f},
                        {4, 0, kR16f},    {5, 5, kRg32f}};
    std::vector<Case> cases;
    for (uint32_t code : {1u, 2u}) {
        Case c;
        c.name = "resolve of " + std::to_string(code == 1 ? 2 : 4) + " samples";
        cframe_builtin_key key{};
        std::string standIn;
        for (const Row& r : rows) {
            key.targets[r.target].enabled = 1;
            key.targets[r.target].tile_read_row = r.row;
            const cframe_tile_read_row& table = cframe_tile_read_table[r.row];
            if (standIn.find(std::string("#define ") + table.fetch + "(") == std::string::npos) {
                standIn += std::string("#define ") + table.fetch +
                           "(rt, s) texelFetch(tile_buffer[rt], ivec2(gl_FragCoord.xy), s)" + RowSwizzle(table.type) +
                           "\n";
            }
        }
        Generate(c.draw, CFRAME_BUILTIN_RESOLVE_FETCH, &key, code);
        c.draw.fragment = Insert(c.draw.fragment, "uniform highp sampler2DMS tile_buffer[8];\n" + standIn);
        Rect(c.draw, 0, 0, kW, kH, 0, 0);
        const uint32_t read = code == 1 ? 2 : 4;
        for (const Row& r : rows) {
            const Surface tile = Make(r.format, kW, kH, 100 + r.target, 4);
            c.draw.sources.emplace_back("tile_buffer[" + std::to_string(r.target) + "]", tile);
            c.draw.colors.push_back({r.target, Make(r.format, kW, kH, 110 + r.target)});
            c.expected.push_back(Expect(c.draw.colors.back().surface, c.draw.rect,
                                        [&tile, read](uint32_t x, uint32_t y, uint32_t, uint8_t* out) {
                                            const bool half = IsHalf(tile.format);
                                            const uint32_t size = half ? 2 : 4;
                                            for (uint32_t k = 0; k < tile.format.bytes / size; ++k) {
                                                double sum = 0;
                                                for (uint32_t s = 0; s < read; ++s) {
                                                    const uint8_t* t = Texel(tile, x, y, 0, s) + k * size;
                                                    if (half) {
                                                        uint16_t h;
                                                        memcpy(&h, t, 2);
                                                        sum += FromHalf(h);
                                                    } else {
                                                        float f;
                                                        memcpy(&f, t, 4);
                                                        sum += f;
                                                    }
                                                }
                                                const double mean = sum / read;
                                                if (half) {
                                                    const uint16_t h = Half(mean);
                                                    memcpy(out + 2 * k, &h, 2);
                                                } else {
                                                    const auto f = static_cast<float>(mean);
                                                    memcpy(out + 4 * k, &f, 4);
                                                }
                                            }
                                        }));
        }
        c.breaks = {code == 1 ? Break{"(0, 1) * 0.5;", "(0, 2) * 0.5;"} : Break{"(3, 3) * 0.25;", "(3, 2) * 0.25;"},
                    {"out1 = ", "out1 = 0.5 * "}};
        cases.push_back(c);
    }
    ExpectCases(cases);
}

// The YUV stand-ins: a YUV surface holds Y, U and V in R, G and B.
const char kYuvSampler[] = "#define __samplerExternal2DY2YEXT highp sampler2D\n";
const char kYuvConversion[] =
    "#define itu_601 0\n#define itu_601_full_range 1\n#define itu_709 2\n"
    "highp vec3 yuv_2_rgb(highp vec3 c, int standard)\n{\n"
    "    highp float kr = standard == 2 ? 0.2126 : 0.299;\n"
    "    highp float kb = standard == 2 ? 0.0722 : 0.114;\n"
    "    highp float kg = 1.0 - kr - kb;\n"
    "    highp float y = standard == 1 ? c.x : (c.x - 16.0 / 255.0) * (255.0 / 219.0);\n"
    "    highp float scale = standard == 1 ? 1.0 : 255.0 / 224.0;\n"
    "    highp float cb = (c.y - 128.0 / 255.0) * scale;\n"
    "    highp float cr = (c.z - 128.0 / 255.0) * scale;\n"
    "    return vec3(y + 2.0 * (1.0 - kr) * cr,\n"
    "                y - (2.0 * kb * (1.0 - kb) * cb + 2.0 * kr * (1.0 - kr) * cr) / kg,\n"
    "                y + 2.0 * (1.0 - kb) * cb);\n}\n";

// The same conversion on the CPU, in doubles, as the half floats llvmpipe
// stores; false when a channel lies so near a half float that float
// arithmetic may land on either side of it.
bool YuvToRgb(const uint8_t* yuv, uint32_t standard, uint16_t* rgb)
{
    const double kr = standard == 2 ? 0.2126 : 0.299;
    const double kb = standard == 2 ? 0.0722 : 0.114;
    const double kg = 1.0 - kr - kb;
    const double luma = yuv[0] / 255.0;
    const double y = standard == 1 ? luma : (luma - 16.0 / 255.0) * (255.0 / 219.0);
    const double scale = standard == 1 ? 1.0 : 255.0 / 224.0;
    const double cb = (yuv[1] / 255.0 - 128.0 / 255.0) * scale;
    const double cr = (yuv[2] / 255.0 - 128.0 / 255.0) * scale;
    const double channels[3] = {y + 2.0 * (1.0 - kr) * cr,
                                y - (2.0 * kb * (1.0 - kb) * cb + 2.0 * kr * (1.0 - kr) * cr) / kg,
                                y + 2.0 * (1.0 - kb) * cb};
    bool clear = true;
    for (uint32_t k = 0; k < 3; ++k) {
        clear = clear && HalfStepDistance(channels[k]) > 0.05;
        rgb[k] = HalfTowardZero(channels[k]);
    }
    return clear;
}

// A YUV source whose texels all convert clear of a rounding step.
Surface YuvSource(uint32_t seed)
{
    Surface s = Make(kRgba8, kW, kH, seed);
    for (size_t i = 0; i < s.data.size() / 4; ++i) {
        uint8_t* t = s.data.data() + 4 * i;
        for (uint32_t tries = 0;; ++tries) {
            uint16_t rgb[3];
            bool clear = true;
            for (uint32_t standard = 0; standard < 3; ++standard) {
                clear = clear && YuvToRgb(t, standard, rgb);
            }
            if (clear) {
                break;
            }
            t[tries % 3] = static_cast<uint8_t>(t[tries % 3] + 7);
        }
    }
    return s;
}

// The YUV clear writes its colour as the Y, U and V it is given; the YUV
// copy moves them unchanged with an alpha of one; the conversion turns
// them into RGB by each standard; the split by framebuffer fetch writes Y
// to the luma target and U and V to the chroma target, keeping the source.
TEST(LlvmpipePrograms, YuvProgramsClearCopyConvertAndSplit)
{
    std::vector<Case> cases;
    {
        Case c;
        c.name = "YUV clear";
        Generate(c.draw, CFRAME_BUILTIN_CLEAR_YUV, nullptr, 0);
        c.draw.fragment = Insert(c.draw.fragment, "#define yuv location = 0\n");
        Rect(c.draw, 0, 0, kW, kH, 0, 0);
        c.draw.colors = {{0, Make(kRgba8, kW, kH, 120)}};
        c.draw.uniforms = {Floats("color", 81.0F / 255.0F, 90.0F / 255.0F, 240.0F / 255.0F, 1.0F)};
        c.expected.push_back(Expect(c.draw.colors[0].surface, c.draw.rect,
                                    [](uint32_t, uint32_t, uint32_t, uint8_t* out) {
                                        const uint8_t texel[4] = {81, 90, 240, 255};
                                        memcpy(out, texel, 4);
                                    }));
        c.breaks = {{"fragColor = color;", "fragColor = color.zyxw;"}};
        cases.push_back(c);
    }
    {
        Case c;
        c.name = "YUV copy";
        Generate(c.draw, CFRAME_BUILTIN_COPY_YUV, nullptr, 0);
        c.draw.fragment = Insert(c.draw.fragment, std::string(kYuvSampler) + kUnnormalised);
        Rect(c.draw, 0, 0, kW, kH, 0, 0);
        const Surface source = YuvSource(121);
        c.draw.sources = {{"yuv_sampler0", source}};
        c.draw.colors = {{0, Make(kRgba8, kW, kH, 122)}};
        c.expected.push_back(Expect(c.draw.colors[0].surface, c.draw.rect,
                                    [&source](uint32_t x, uint32_t y, uint32_t, uint8_t* out) {
                                        memcpy(out, Texel(source, x, y), 3);
                                        out[3] = 255;
                                    }));
        c.breaks = {{").rgb;", ").bgr;"}};
        cases.push_back(c);
    }
    for (uint32_t standard = 0; standard < CFRAME_BUILTIN_YUV_NAMES; ++standard) {
        Case c;
        c.name = std::string("YUV to RGB by ") + cframe_builtin_yuv_names[standard];
        cframe_builtin_key key = Key({{0, CFRAME_BUILTIN_CLASS_FLOAT}});
        key.targets[0].yuv_conversion = standard;
        Generate(c.draw, CFRAME_BUILTIN_YUV_TO_RGB, &key, 0);
        c.draw.fragment = Insert(c.draw.fragment, std::string(kYuvSampler) + kUnnormalised + kYuvConversion);
        Rect(c.draw, 2, 0, kW, kH - 2, 0, 2);
        const Surface source = YuvSource(130 + standard);
        c.draw.sources = {{"yuv_sampler0", source}};
        // A half-float target keeps the conversion's result but for its
        // last bits (llvmpipe's unorm rounding is not exactly to nearest).
        c.draw.colors = {{0, Make(kRgba16f, kW, kH, 133)}};
        c.expected.push_back(Expect(c.draw.colors[0].surface, c.draw.rect,
                                    [&source, standard](uint32_t x, uint32_t y, uint32_t, uint8_t* out) {
                                        uint16_t rgba[4] = {0, 0, 0, Half(1.0)};
                                        YuvToRgb(Texel(source, x - 2, y + 2), standard, rgba);

                                        memcpy(out, rgba, sizeof rgba);
                                    }));
        const std::string name = cframe_builtin_yuv_names[standard];
        c.breaks = {{"yuv_2_rgb( yuv, " + name + " )",
                     std::string("yuv_2_rgb( yuv, ") + cframe_builtin_yuv_names[(standard + 1) % 3] + " )"}};
        cases.push_back(c);
    }
    {
        Case c;
        c.name = "YUV split";
        Generate(c.draw, CFRAME_BUILTIN_SPLIT_YUV, nullptr, 0);
        Rect(c.draw, 0, 0, kW, kH, 0, 0);
        c.draw.colors = {{0, Make(kRgba8, kW, kH, 140)}, {1, Make(kRgba8, kW, kH, 141)}, {2, Make(kRgba8, kW, kH, 142)}};
        const Surface& source = c.draw.colors[0].surface;
        c.expected.push_back(source.data);
        c.expected.push_back(Expect(c.draw.colors[1].surface, c.draw.rect,
                                    [&source](uint32_t x, uint32_t y, uint32_t, uint8_t* out) {
                                        out[0] = Texel(source, x, y)[0];
                                    }));
        c.expected.push_back(Expect(c.draw.colors[2].surface, c.draw.rect,
                                    [&source](uint32_t x, uint32_t y, uint32_t, uint8_t* out) {
                                        out[0] = Texel(source, x, y)[1];
                                        out[1] = Texel(source, x, y)[2];
                                    }));
        // The components the text leaves unwritten are undefined.
        const size_t bytes = source.data.size();
        // llvmpipe writes zeros for the source entry, an inout the text
        // reads but never assigns: it is not compared.
        c.masks = {std::vector<uint8_t>(bytes, 0), std::vector<uint8_t>(bytes, 0), std::vector<uint8_t>(bytes, 0)};
        for (size_t i = 0; i < bytes; i += 4) {
            c.masks[1][i] = 0xFF;
            c.masks[2][i] = c.masks[2][i + 1] = 0xFF;
        }
        c.breaks = {{"out_uv.g = out_Target0.b;", "out_uv.g = out_Target0.r;"}};
        cases.push_back(c);
    }
    ExpectCases(cases);
}

}  // namespace LlvmpipeProgramsTest
