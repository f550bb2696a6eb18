/*
 * Runs GLSL ES draws on Mesa's llvmpipe and compares the bytes they leave with expected ones.
 * ExpectCases lays the cases and their deliberately broken variants out as one list,
 * DrawOnLlvmpipe passes that list to a reference process, and a fresh Runner executes each draw
 * there. Answers are matched to cases purely by position. An answer begins with a status byte, 0
 * before pixel data or 1 before an error text. The host must be open before a Runner makes a GL
 * call, since the Runner calls through the host's function table and relies on its current
 * context.
 */
#include "umd/utils/testsupport/llvmpipe_draws.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>

// Must come before the EGL headers: it suppresses the function prototypes and leaves the pointer
// types, so a direct call that would need libEGL at link time does not compile.
#define EGL_EGL_PROTOTYPES 0
#include <EGL/egl.h>
#include <EGL/eglext.h>

#include "umd/utils/testsupport/reference_process.h"

namespace TestSupport {
namespace Llvmpipe {
namespace {

// Open checks that this vendor file is readable and then names it to libglvnd as the sole vendor
// to load.
constexpr char kMesaVendor[] = "/usr/share/glvnd/egl_vendor.d/50_mesa.json";
constexpr char kInstallHint[] = "; scripts/install-deps.sh installs libegl-mesa0, libgles2 and libgl1-mesa-dri";

// Each row pairs a pointer type with a function name. The list is expanded twice, into the members
// of Gl and into the lookups in Open, so a function newly needed by a draw takes one more row
// here. Open fails if the context lacks any function in the list.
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

// The members carry the GL functions' own names and stay null until Open has filled them.
struct Gl {
#define LLVMPIPE_DECLARE(type, name) type name = nullptr;
    LLVMPIPE_GL_FUNCTIONS(LLVMPIPE_DECLARE)
#undef LLVMPIPE_DECLARE
};

// Open returns this as a reason why the host cannot be used, so a difference in sample positions
// does not show up as wrong pixels in a draw.
const char kStandardSamplesMismatch[] = "llvmpipe's 4x sample positions are not the standard ones";

// The loader of libglvnd's EGL with Mesa as its only vendor, a surfaceless
// GLES 3.2 context, and the functions the draws call.
class Llvmpipe {
public:
    // Returns an empty string on success, else the reason. Each step needs the one before it:
    // environment, library, entry points, display, context, GL functions, and last the checks that
    // call GL.
    std::string Open()
    {
        if (access(kMesaVendor, R_OK) != 0) {
            return std::string("Mesa's EGL is not installed (") + kMesaVendor + kInstallHint + ")";
        }
        // The variables have to be in place before the library loads and initialises, because
        // libglvnd and Mesa take their choice of vendor and driver from them. They change the
        // environment of the whole process, and the 1 replaces values already set.
        setenv("__EGL_VENDOR_LIBRARY_FILENAMES", kMesaVendor, 1);
        setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
        setenv("GALLIUM_DRIVER", "llvmpipe", 1);
        // RTLD_NOW makes unresolved symbols fail here and not in the middle of a draw; RTLD_LOCAL
        // keeps the library's symbols out of later global lookups.
        m_library = dlopen("libEGL.so.1", RTLD_NOW | RTLD_LOCAL);
        if (m_library == nullptr) {
            return std::string("libEGL.so.1 cannot be loaded") + kInstallHint;
        }
        auto proc = reinterpret_cast<PFNEGLGETPROCADDRESSPROC>(dlsym(m_library, "eglGetProcAddress"));
        if (proc == nullptr) {
            return "libEGL.so.1 has no eglGetProcAddress";
        }
        // Kept because Close looks up its own entry points through it.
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
        // The surfaceless platform needs no window system or display server.
        m_display = platformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
        EGLint major = 0;
        EGLint minor = 0;
        if (m_display == EGL_NO_DISPLAY || initialize(m_display, &major, &minor) == EGL_FALSE) {
            return std::string("Mesa's surfaceless EGL display cannot be initialised") + kInstallHint;
        }
        const EGLint attributes[] = {EGL_CONTEXT_MAJOR_VERSION, 3, EGL_CONTEXT_MINOR_VERSION, 2, EGL_NONE};
        // eglCreateContext makes a context for the API bound at that moment, so the binding comes
        // first.
        if (bind(EGL_OPENGL_ES_API) == EGL_FALSE) {
            return "EGL offers no OpenGL ES";
        }
        // With no config and no surface there is no default framebuffer to draw to; every draw
        // goes to a framebuffer object.
        m_context = create(m_display, EGL_NO_CONFIG_KHR, EGL_NO_CONTEXT, attributes);
        if (m_context == EGL_NO_CONTEXT ||
            current(m_display, EGL_NO_SURFACE, EGL_NO_SURFACE, m_context) == EGL_FALSE) {
            return "llvmpipe makes no surfaceless OpenGL ES 3.2 context";
        }
// The macro expands inside Open, so its return leaves Open itself, with the missing function's
// name in the message.
#define LLVMPIPE_LOAD(type, name)                                     \
    gl.name = reinterpret_cast<type>(proc(#name));                    \
    if (gl.name == nullptr) {                                         \
        return "the OpenGL ES 3.2 context lacks " #name;              \
    }
        LLVMPIPE_GL_FUNCTIONS(LLVMPIPE_LOAD)
#undef LLVMPIPE_LOAD
        auto getString = reinterpret_cast<PFNGLGETSTRINGPROC>(proc("glGetString"));
        // The environment variables merely ask for llvmpipe. The renderer string shows what was
        // really loaded, and another driver could give other bytes.
        const auto* renderer = getString != nullptr ? getString(GL_RENDERER) : nullptr;
        if (renderer == nullptr || strstr(reinterpret_cast<const char*>(renderer), "llvmpipe") == nullptr) {
            return "Mesa's surfaceless display does not run on llvmpipe";
        }
        // Surface data and read-back buffers have no padding between rows. With GL's default
        // alignment of 4, a row of 3 one-byte texels would take 4 bytes and shift every row after
        // it.
        gl.glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
        gl.glPixelStorei(GL_PACK_ALIGNMENT, 1);
        return StandardSamplePositions() ? "" : kStandardSamplesMismatch;
    }

    // Copes with a display whose context was never made, and a second call does nothing because
    // the handles are reset. A display is obtained only after `m_proc` is set, so testing the
    // display covers both. The context is released first, as a current context is merely marked
    // for deletion.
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
        // GL reports positions as fractions of a pixel: sample 0 at (0.375, 0.125) times 16 gives
        // (6, 2). Sixteenths are exact in binary floating point, so comparing with == is sound.
        const float standard[4][2] = {{6, 2}, {14, 6}, {2, 10}, {10, 14}};
        GLuint texture = 0;
        GLuint fbo = 0;
        gl.glGenTextures(1, &texture);
        // Sample positions are queried from the bound framebuffer, so a small 4x target has to be
        // attached before asking.
        gl.glBindTexture(GL_TEXTURE_2D_MULTISAMPLE, texture);
        gl.glTexStorage2DMultisample(GL_TEXTURE_2D_MULTISAMPLE, 4, GL_RGBA8, 4, 4, GL_TRUE);
        gl.glGenFramebuffers(1, &fbo);
        gl.glBindFramebuffer(GL_FRAMEBUFFER, fbo);
        gl.glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D_MULTISAMPLE, texture, 0);
        bool same = true;
        for (GLuint s = 0; s < 4; ++s) {
            // Starting at -1 makes a query that writes nothing count as a mismatch, as -16 is not
            // in the table.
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

// Float and depth surfaces both get the empty prefix and so a plain sampler2D.
const char* SamplerPrefix(Sampling sampling)
{
    return sampling == Sampling::kInt ? "i" : sampling == Sampling::kUint ? "u" : "";
}

// Has to agree with SamplerPrefix: a fetch from an isampler2D yields an ivec4, and GLSL ES has no
// implicit conversion to another vector type.
const char* VectorType(Sampling sampling)
{
    return sampling == Sampling::kInt ? "ivec4" : sampling == Sampling::kUint ? "uvec4" : "vec4";
}

// The child's side: programs, textures and the draws.
class Runner {
public:
    // Keeps a reference to the host's table, so the host must outlive the Runner.
    explicit Runner(const Llvmpipe& host) : gl(host.gl) {}

    // Status byte 0 and the targets' bytes (colour targets in order, every
    // sample, then the depth target's floats), or 1 and what failed.
    std::vector<uint8_t> Run(const Draw& d)
    {
        // Execute appends pixels behind the status byte. If anything failed, the whole vector is
        // replaced, so a half-finished read never reaches the caller as an answer. Release runs in
        // both cases, because the context is shared with the next draw.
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
    // Keeps the first reason, since later errors are often just its consequences. It does not stop
    // anything: callers carry on unless they test `m_error`.
    void Fail(const std::string& why)
    {
        if (m_error.empty()) {
            m_error = why;
        }
    }

    // GL holds an error until it is asked for, so the culprit may be any call since the previous
    // check, not just the one named by `where`.
    void CheckGl(const char* where)
    {
        const GLenum error = gl.glGetError();
        if (error != GL_NO_ERROR) {
            Fail(std::string(where) + ": GL error " + std::to_string(error));
        }
    }

    // Returns the shader object even when it did not compile, so that Program can attach and
    // delete it in the same way either way. A log longer than the buffer is cut short.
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
        // Recorded before anything can fail, so Release deletes the program even when it does not
        // link.
        m_programs.push_back(program);
        const GLuint vs = Shader(GL_VERTEX_SHADER, vertex);
        const GLuint fs = Shader(GL_FRAGMENT_SHADER, fragment);
        gl.glAttachShader(program, vs);
        gl.glAttachShader(program, fs);
        // Locations take effect at link time, so they are bound before it. Quad supplies positions
        // at location 0 and texture coordinates at 1; binding a name the text does not declare is
        // no error.
        gl.glBindAttribLocation(program, 0, m_attributes[0].c_str());
        gl.glBindAttribLocation(program, 1, m_attributes[1].c_str());
        gl.glLinkProgram(program);
        // An attached shader is merely marked here and goes away with its program.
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
        // A vertex is 7 floats: a clip-space position of 4, then a texture coordinate of 3. That
        // gives a stride of 28 bytes with the coordinate at byte 16.
        float vertices[4][7] = {};
        for (uint32_t corner = 0; corner < 4; ++corner) {
            // Bit 0 of the corner picks the x edge and bit 1 the y edge, so the strip's two
            // triangles, 0 1 2 and 1 2 3, fill the rectangle. On a surface 8 pixels wide, x = 2
            // becomes 2 * 2 / 8 - 1 = -0.5.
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
        // The array object must be bound before the pointers are set, because it is what stores
        // them. Each pointer in turn captures the buffer bound at that time.
        gl.glGenVertexArrays(1, &vao);
        gl.glBindVertexArray(vao);
        gl.glGenBuffers(1, &vbo);
        m_buffers.push_back(vbo);
        m_arrays.push_back(vao);
        gl.glBindBuffer(GL_ARRAY_BUFFER, vbo);
        gl.glBufferData(GL_ARRAY_BUFFER, sizeof vertices, vertices, GL_STATIC_DRAW);
        gl.glVertexAttribPointer(0, 4, GL_FLOAT, GL_FALSE, sizeof vertices[0], nullptr);
        gl.glEnableVertexAttribArray(0);
        // With fewer than 3 components the remaining floats are skipped by the stride, so the
        // vertex layout stays the same.
        gl.glVertexAttribPointer(1, static_cast<GLint>(components), GL_FLOAT, GL_FALSE, sizeof vertices[0],
                                 reinterpret_cast<const void*>(4 * sizeof(float)));
        gl.glEnableVertexAttribArray(1);
        // The viewport is set for each rectangle because the fill, the draw and the read-back may
        // target surfaces of different sizes.
        gl.glViewport(0, 0, static_cast<GLsizei>(w), static_cast<GLsizei>(h));
        gl.glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
        CheckGl("draw");
    }

    // The new framebuffer is left bound, and callers attach their textures through that binding.
    // Release deletes it.
    GLuint Framebuffer()
    {
        GLuint fbo = 0;
        gl.glGenFramebuffers(1, &fbo);
        m_framebuffers.push_back(fbo);
        gl.glBindFramebuffer(GL_FRAMEBUFFER, fbo);
        return fbo;
    }

    // Must run after the attachments are made. It records the failure and returns, so the draw
    // that follows still happens, but its GL error does not replace this message.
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

    // A sample count of 0 means an ordinary texture. Any other count wins over `volume`.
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
        // GL cannot upload to a multisampled texture, so its data goes in through a draw. The
        // early return also skips the filter and wrap settings, which GL rejects for this target.
        // Without data the contents stay undefined until something is drawn or cleared.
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
        // Integer textures are incomplete under linear filtering, and GL's default filters are
        // linear ones, so both filters are set explicitly.
        gl.glTexParameteri(target, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
        gl.glTexParameteri(target, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
        gl.glTexParameteri(target, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        gl.glTexParameteri(target, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
        gl.glTexParameteri(target, GL_TEXTURE_WRAP_R, GL_CLAMP_TO_EDGE);
        CheckGl("texture");
        return texture;
    }

    // Depth values travel through a 32-bit float colour texture, on the way in and on the way out.
    // A depth surface's data is therefore one float per texel.
    static Format StagingFormat(const Format& f) { return f.sampling == Sampling::kDepth ? kR32f : f; }

    // Each sample of a multisampled texture from its plane of the data: a
    // draw at sample rate reads the sample's rows of a staging texture.
    void FillSamples(GLuint texture, const Surface& s)
    {
        // The staging texture stacks the sample planes vertically. For a height of 4 with 4
        // samples it has 16 rows, and pixel row 1 of sample 2 comes from row 1 + 2 * 4 = 9. With
        // `samples` set to 0, the call to Texture uploads directly and does not come back here.
        Surface staging = s;
        staging.format = StagingFormat(s.format);
        staging.samples = 0;
        staging.height = s.height * s.samples;
        const GLuint source = Texture(staging);
        const bool depth = s.format.sampling == Sampling::kDepth;
        const Sampling sampling = staging.format.sampling;
        std::string fragment = std::string("#version 320 es\nprecision highp float;\nprecision highp int;\n") +
                               "uniform highp " + SamplerPrefix(sampling) + "sampler2D staging;\nuniform int rows;\n";
        // A depth fill writes gl_FragDepth and has no colour output.
        if (!depth) {
            fragment += std::string("layout(location = 0) out highp ") + VectorType(sampling) + " o;\n";
        }
        fragment += "void main()\n{\n    ivec2 p = ivec2(gl_FragCoord.xy);\n    ";
        fragment += depth ? "gl_FragDepth = " : "o = ";
        // Using gl_SampleID makes the fragment stage run once per sample; otherwise all the
        // samples of a pixel would receive one value.
        fragment += std::string("texelFetch(staging, ivec2(p.x, p.y + gl_SampleID * rows), 0)") +
                    (depth ? ".x" : "") + ";\n}\n";
        const GLuint program = Program(kPassVertex, fragment);
        Framebuffer();
        gl.glFramebufferTexture2D(GL_FRAMEBUFFER, depth ? GL_DEPTH_ATTACHMENT : GL_COLOR_ATTACHMENT0,
                                  GL_TEXTURE_2D_MULTISAMPLE, texture, 0);
        // A depth-only framebuffer has no colour attachment, so its draw buffer is set to NONE.
        const GLenum buffers[1] = {depth ? static_cast<GLenum>(GL_NONE) : static_cast<GLenum>(GL_COLOR_ATTACHMENT0)};
        gl.glDrawBuffers(1, buffers);
        CheckComplete("sample fill");
        DepthWrites(depth);
        gl.glUseProgram(program);
        gl.glActiveTexture(GL_TEXTURE0);
        gl.glBindTexture(GL_TEXTURE_2D, source);
        gl.glUniform1i(gl.glGetUniformLocation(program, "staging"), 0);
        // `rows` is the height of one plane, not that of the stacked staging texture.
        gl.glUniform1i(gl.glGetUniformLocation(program, "rows"), static_cast<GLint>(s.height));
        const float whole[4] = {0, 0, static_cast<float>(s.width), static_cast<float>(s.height)};
        Quad(whole, s.width, s.height, nullptr, 2);
        // Leaves the depth test off for whatever is drawn next.
        DepthWrites(false);
    }

    void DepthWrites(bool on)
    {
        // GL writes depth only while the depth test is enabled. GL_ALWAYS then lets every fragment
        // through, whatever the buffer held before.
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
        // Appends to `out`, which lets targets and samples follow one another. `bytes` must be the
        // size of one texel in the format and type passed to glReadPixels, or the read would not
        // match the space made for it. Rows arrive in the order in which Texture uploads them.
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
        // Only single-sampled colour can be read directly. Depth takes the route below even with
        // one sample, since OpenGL ES does not read it as colour.
        if (!depth && s.samples == 0) {
            ReadColour(texture, s, out);
            return;
        }
        Surface plane = s;
        plane.format = StagingFormat(s.format);
        plane.samples = 0;
        // The copy is written by a draw, so the source's data must not be uploaded into it.
        plane.data.clear();
        const Sampling sampling = plane.format.sampling;
        const std::string sampler = std::string(SamplerPrefix(depth ? Sampling::kFloat : sampling)) + "sampler2D" +
                                    (s.samples != 0 ? "MS" : "");
        // The last argument of texelFetch is the sample number for a sampler2DMS but the mip level
        // for a sampler2D. A single-sampled depth texture has level 0 alone, which is where the
        // loop starts.
        const std::string fragment =
            std::string("#version 320 es\nprecision highp float;\nprecision highp int;\nuniform highp ") + sampler +
            " surface;\nuniform int sample_index;\nlayout(location = 0) out highp " + VectorType(sampling) +
            " o;\nvoid main()\n{\n    o = " + VectorType(sampling) +
            "(texelFetch(surface, ivec2(gl_FragCoord.xy), sample_index)" + (depth ? ".xxxx" : "") + ");\n}\n";
        const GLuint program = Program(kPassVertex, fragment);
        // Sample 0's whole plane comes first, then sample 1's. The loop ends early once anything
        // has failed, as Run then throws the pixels away.
        for (uint32_t n = 0; n < s.Planes() && m_error.empty(); ++n) {
            const GLuint copy = Texture(plane);
            Framebuffer();
            gl.glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, copy, 0);
            const GLenum buffers[1] = {GL_COLOR_ATTACHMENT0};
            gl.glDrawBuffers(1, buffers);
            CheckComplete("sample read");
            gl.glUseProgram(program);
            gl.glActiveTexture(GL_TEXTURE0);
            // Texture may have left the copy bound to this unit, so the source is bound after it.
            // Otherwise a single-sampled depth read could fetch from the very texture it draws
            // into.
            gl.glBindTexture(s.samples != 0 ? GL_TEXTURE_2D_MULTISAMPLE : GL_TEXTURE_2D, texture);
            gl.glUniform1i(gl.glGetUniformLocation(program, "surface"), 0);
            gl.glUniform1i(gl.glGetUniformLocation(program, "sample_index"), static_cast<GLint>(n));
            const float whole[4] = {0, 0, static_cast<float>(s.width), static_cast<float>(s.height)};
            Quad(whole, s.width, s.height, nullptr, 2);
            ReadColour(copy, plane, out);
        }
    }

    // Sets the program in use, so glUseProgram must have been called with the same program.
    void SetUniform(GLuint program, const Uniform& u)
    {
        const GLint location = gl.glGetUniformLocation(program, u.name.c_str());
        // The location is also -1 when the linker dropped an unused uniform. GL silently ignores a
        // value set at -1, so this is turned into a failure.
        if (location < 0) {
            Fail("the program has no uniform " + u.name);
            return;
        }
        // `words` holds raw 32-bit patterns, and memcpy reinterprets them without converting:
        // 0x3F800000 under 'f' is 1.0. 'f' sets a vec4, 'v' a vec2, 'i' an ivec4, and any other
        // letter a uvec4.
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
        // Textures come first because filling a multisampled one is itself a draw, which changes
        // the bound framebuffer, program and textures. The handles keep the order of `d.sources`,
        // so index i refers to the same source in both.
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
            // No data is given for the depth target; its contents come from the clear below.
            depthSurface.format = kDepth32f;
            depthSurface.width = d.width;
            depthSurface.height = d.height;
            depthSurface.samples = d.depthSamples;
            depth = Texture(depthSurface);
        }
        const std::string vertex = d.vertex.empty() ? PassVertexFor(d.fragment) : d.vertex;
        // The draw's own attribute names apply to its program alone. The sample fill before and
        // the read-back after use kPassVertex, which calls its input `position`, so the defaults
        // are restored straight away.
        m_attributes[0] = d.attributes[0];
        m_attributes[1] = d.attributes[1];
        const GLuint program = Program(vertex, d.fragment);
        m_attributes[0] = "position";
        m_attributes[1] = "in_tex";
        // Covers failures in the textures as well as in the program. Release still frees what was
        // made.
        if (!m_error.empty()) {
            return;
        }
        Framebuffer();
        // OpenGL ES requires slot i to be NONE or attachment i, so a gap stays NONE. Targets with
        // indices 0 and 2 give {attachment 0, NONE, attachment 2} and a count of 3. An index must
        // be below 8 to stay inside the array.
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
        // Comes before the clear, since glClearBufferfv obeys the depth mask that DepthWrites
        // sets. The clear covers the whole target, including pixels outside the rectangle.
        DepthWrites(d.depth);
        if (d.depth) {
            gl.glClearBufferfv(GL_DEPTH, 0, &d.depthClear);
        }
        gl.glUseProgram(program);
        for (size_t i = 0; i < d.sources.size(); ++i) {
            // Creating the textures left arbitrary bindings behind, so each source now gets its
            // own unit, and its sampler is told that number.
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
        // Catches mistakes such as a uniform of the wrong type here, before Quad would report them
        // as an error of the draw.
        CheckGl("uniforms");
        Quad(d.rect, d.width, d.height, d.tex, d.texComponents);
        DepthWrites(false);
        // ExpectCases walks the bytes in this same order: colour targets as listed, then depth.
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
        // Both stages must declare the same GLSL ES version to link, so the fragment text's first
        // line is reused with its newline. If the text has no newline, npos + 1 wraps to 0 and the
        // version is empty.
        const std::string version = fragment.substr(0, fragment.find('\n') + 1);
        return version + "in vec4 position;\nin vec2 in_tex;\nout vec2 tex_coord;\nvoid main()\n{\n    tex_coord = "
                         "in_tex;\n    gl_Position = position;\n}\n";
    }

    // Unbinds first, because GL keeps a program that is in use until it is released. The lists are
    // emptied so that no name is deleted twice, and the last glGetError drops a pending error that
    // the next draw would otherwise be blamed for.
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

    // Its version matches the fragment texts that FillSamples and ReadTarget build.
    static constexpr const char* kPassVertex = "#version 320 es\nin vec4 position;\nvoid main()\n{\n    gl_Position = "
                                               "position;\n}\n";

    const Gl& gl;
    // Names bound to locations 0 and 1 by the next call of Program.
    std::string m_attributes[2] = {"position", "in_tex"};
    // Empty means that nothing has failed so far; Run derives the status byte from it.
    std::string m_error;
    // These lists hold every object made during a draw, for Release to delete.
    std::vector<GLuint> m_framebuffers;
    std::vector<GLuint> m_textures;
    std::vector<GLuint> m_buffers;
    std::vector<GLuint> m_arrays;
    std::vector<GLuint> m_programs;
};

// Changes the first occurrence only: "a + b + a" with "a" broken into "c" gives "c + b + a". When
// nothing matches, the text comes back unchanged and `found` is false.
std::string Replace(const std::string& text, const Break& b, bool& found)
{
    const size_t at = text.find(b.from);
    found = at != std::string::npos;
    if (!found) {
        return text;
    }
    return text.substr(0, at) + b.to + text.substr(at + b.from.size());
}

// Case c's mask of target t, or null where every byte counts.
const std::vector<uint8_t>* MaskOf(const Case& c, size_t t)
{
    // The list of masks may be shorter than the list of targets.
    return t < c.masks.size() && !c.masks[t].empty() ? &c.masks[t] : nullptr;
}

// Compares `expected` with the bytes of `got` from `at` on, looking only at bits set in the mask:
// 0x81 against 0x80 passes under 0xFE, as the differing bit 0x01 is masked out. Running past the
// end of `got` is a mismatch. `first` is written only on a mismatch, and a mask must be at least
// as long as `expected`.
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

}  // namespace

std::vector<std::vector<uint8_t>> DrawOnLlvmpipe(const std::vector<Draw>& draws, std::string& why)
{
    Llvmpipe host;
    TestSupport::ReferenceWork work;
    // Nothing is opened at this point; the callbacks refer to the locals by reference and are used
    // while RunInReferenceProcess runs.
    work.open = [&host] { return host.Open(); };
    work.run = [&host, &draws](size_t i) {
        // A new Runner per draw starts with no error and default attribute names, while the GL
        // context is shared by all the draws.
        Runner runner(host);
        return runner.Run(draws[i]);
    };
    work.close = [&host] { host.Close(); };
    return TestSupport::RunInReferenceProcess(work, draws.size(), "llvmpipe", why);
}

// Every case on llvmpipe: its texts leave exactly the expected bytes, and
// each of its breaks leaves other bytes (or does not build).
void ExpectCases(const std::vector<Case>& cases)
{
    // Each case is followed directly by its breaks. Two cases with 2 and 1 breaks give draws 0 to
    // 4: the first case at 0, its breaks at 1 and 2, the second case at 3 and its break at 4. The
    // loop over the answers must advance in the same way.
    std::vector<Draw> draws;
    for (const Case& c : cases) {
        draws.push_back(c.draw);
        for (const Break& b : c.breaks) {
            Draw broken = c.draw;
            bool found = false;
            // A case that relies on the built-in vertex stage has an empty vertex text, so a
            // vertex break finds nothing there and stops the test below.
            std::string& text = b.vertex ? broken.vertex : broken.fragment;
            text = Replace(text, b, found);
            // A break that matched nothing would leave the draw intact, and its result would say
            // nothing about the text.
            ASSERT_TRUE(found) << c.name << ": the text has no \"" << b.from << "\" to break";
            draws.push_back(broken);
        }
    }
    std::string why;
    const std::vector<std::vector<uint8_t>> answers = DrawOnLlvmpipe(draws, why);
    // No answers at all counts as llvmpipe being unavailable, so the test is skipped with the
    // reason rather than failed.
    if (answers.empty()) {
        GTEST_SKIP() << why;
    }
    ASSERT_EQ(answers.size(), draws.size());
    size_t next = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name + ":\n" + c.draw.fragment);
        const std::vector<uint8_t>& answer = answers[next++];
        // Guards the read of the status byte on the next line.
        ASSERT_FALSE(answer.empty());
        ASSERT_EQ(answer[0], 0) << std::string(answer.begin() + 1, answer.end());
        // Starts behind the status byte.
        size_t at = 1;
        for (size_t t = 0; t < c.expected.size(); ++t) {
            size_t first = 0;
            // The message is built only when the comparison fails, and then `first` is a valid
            // index into the expected bytes. -1 is printed where the answer ended too soon.
            EXPECT_TRUE(Matches(answer, at, c.expected[t], MaskOf(c, t), first))
                << "target " << t << " differs from byte " << first << " on: got "
                << (at + first < answer.size() ? static_cast<int>(answer[at + first]) : -1) << ", expected "
                << static_cast<int>(c.expected[t][first]);
            at += c.expected[t].size();
        }
        // Catches bytes that no expectation covers, such as a target the case forgot to list.
        EXPECT_EQ(at, answer.size());
        for (const Break& b : c.breaks) {
            const std::vector<uint8_t>& broken = answers[next++];
            // A break counts as noticed when it gives no answer, fails to build or run, changes
            // the length, or changes a byte. Masked bits are left out here too, so a break that
            // alters nothing else is reported as still passing.
            bool same = !broken.empty() && broken[0] == 0 && broken.size() == answer.size();
            size_t offset = 1;
            for (size_t t = 0; same && t < c.expected.size(); ++t) {
                size_t first = 0;
                same = Matches(broken, offset, c.expected[t], MaskOf(c, t), first);
                offset += c.expected[t].size();
            }
            EXPECT_FALSE(same) << "the draw still passes with \"" << b.from << "\" broken into \"" << b.to << "\"";
        }
    }
}

}  // namespace Llvmpipe
}  // namespace TestSupport
