// The GL fuzz targets' application: libzentgl.so loaded as an application
// loads it, on the emulated device, with an OpenGL ES 3.2 context current on
// a small pbuffer for the whole process, and the GL commands resolved once.
#ifndef FUZZ_GLES_SESSION_H
#define FUZZ_GLES_SESSION_H

// Loads the GLES library at run time and gives the fuzz targets one shared session to call it
// through. The first Session::Get() opens the library, fills the function pointers and initializes
// the display; MakeCurrent() is a separate step that must come before any GL command, while EGL
// work on the display alone can do without it. Program() then builds a shader pair, Linked() and
// TouchUniforms() examine the result, and the caller deletes it. Failures during set-up abort the
// process, so a session that has been handed out has its entry points and display ready.
#define GL_GLEXT_PROTOTYPES 1
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GLES3/gl32.h>
#include <dlfcn.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace FuzzGles {

struct Session {
    void* library = nullptr;
    EGLDisplay display = EGL_NO_DISPLAY;
    EGLContext context = EGL_NO_CONTEXT;

    // Looks the name up in the loaded library only and aborts when it is absent, so the pointers
    // filled from it need no null checks later.
    template <typename T>
    T Get(const char* name) const
    {
        auto* fn = reinterpret_cast<T>(dlsym(library, name));
        if (fn == nullptr) {
            std::fprintf(stderr, "fuzz: %s is not exported\n", name);
            std::abort();
        }
        return fn;
    }

// The type comes from the header's prototype. The operand of decltype is not evaluated, so the
// target needs no link-time reference to the GL library, and the leading :: picks the global
// function over the member of the same name.
#define FUZZ_GL(name) decltype(&::name) name = nullptr
    FUZZ_GL(eglGetDisplay);
    FUZZ_GL(eglInitialize);
    FUZZ_GL(eglChooseConfig);
    FUZZ_GL(eglCreatePbufferSurface);
    FUZZ_GL(eglCreateContext);
    FUZZ_GL(eglMakeCurrent);
    FUZZ_GL(eglGetProcAddress);
    FUZZ_GL(eglQueryString);
    FUZZ_GL(glCreateShader);
    FUZZ_GL(glDeleteShader);
    FUZZ_GL(glShaderSource);
    FUZZ_GL(glCompileShader);
    FUZZ_GL(glCreateProgram);
    FUZZ_GL(glDeleteProgram);
    FUZZ_GL(glAttachShader);
    FUZZ_GL(glLinkProgram);
    FUZZ_GL(glUseProgram);
    FUZZ_GL(glGetProgramiv);
    FUZZ_GL(glGetShaderiv);
    FUZZ_GL(glGetProgramBinary);
    FUZZ_GL(glProgramBinary);
    FUZZ_GL(glGetUniformLocation);
    FUZZ_GL(glGetActiveUniform);
    FUZZ_GL(glGetError);
#undef FUZZ_GL

    // Built on the first call and shared from then on; the private constructor leaves this as the
    // way to obtain a session.
    static Session& Get()
    {
        static Session session;
        return session;
    }

private:
    Session()
    {
        // Set before dlopen, so that code running while the library loads already sees it; the
        // last argument replaces a value inherited from the environment.
        setenv("KREL_DEVICE", "emulated", 1);
        // RTLD_NOW makes an unresolved symbol fail here instead of in the middle of a run,
        // RTLD_LOCAL keeps the library's symbols out of global look-up, and RTLD_NODELETE keeps it
        // mapped even if its handle is closed.
        library = dlopen(KREL_ZENTGL_LIBRARY, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
        if (library == nullptr) {
            std::fprintf(stderr, "fuzz: %s\n", dlerror());
            std::abort();
        }
// Inside the class the bare name is the member pointer, so decltype gives the type to cast to and
// #name the string to look up.
#define FUZZ_RESOLVE(name) name = Get<decltype(name)>(#name)
        FUZZ_RESOLVE(eglGetDisplay);
        FUZZ_RESOLVE(eglInitialize);
        FUZZ_RESOLVE(eglChooseConfig);
        FUZZ_RESOLVE(eglCreatePbufferSurface);
        FUZZ_RESOLVE(eglCreateContext);
        FUZZ_RESOLVE(eglMakeCurrent);
        FUZZ_RESOLVE(eglGetProcAddress);
        FUZZ_RESOLVE(eglQueryString);
        FUZZ_RESOLVE(glCreateShader);
        FUZZ_RESOLVE(glDeleteShader);
        FUZZ_RESOLVE(glShaderSource);
        FUZZ_RESOLVE(glCompileShader);
        FUZZ_RESOLVE(glCreateProgram);
        FUZZ_RESOLVE(glDeleteProgram);
        FUZZ_RESOLVE(glAttachShader);
        FUZZ_RESOLVE(glLinkProgram);
        FUZZ_RESOLVE(glUseProgram);
        FUZZ_RESOLVE(glGetProgramiv);
        FUZZ_RESOLVE(glGetShaderiv);
        FUZZ_RESOLVE(glGetProgramBinary);
        FUZZ_RESOLVE(glProgramBinary);
        FUZZ_RESOLVE(glGetUniformLocation);
        FUZZ_RESOLVE(glGetActiveUniform);
        FUZZ_RESOLVE(glGetError);
#undef FUZZ_RESOLVE
        // The GBM platform's default device: the emulated one, with no
        // window system needed.
        auto platformDisplay = reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(
            eglGetProcAddress("eglGetPlatformDisplayEXT"));
        display = platformDisplay != nullptr ? platformDisplay(EGL_PLATFORM_GBM_KHR, EGL_DEFAULT_DISPLAY, nullptr)
                                             : eglGetDisplay(EGL_DEFAULT_DISPLAY);
        if (eglInitialize(display, nullptr, nullptr) != EGL_TRUE) {
            std::fprintf(stderr, "fuzz: eglInitialize failed\n");
            std::abort();
        }
    }

public:
    // Makes the process's one ES 3.2 context current (once).
    void MakeCurrent()
    {
        // The context handle doubles as the "already done" mark, which makes repeated calls
        // harmless.
        if (context != EGL_NO_CONTEXT) {
            return;
        }
        const EGLint want[] = {EGL_SURFACE_TYPE, EGL_PBUFFER_BIT, EGL_RENDERABLE_TYPE, EGL_OPENGL_ES3_BIT, EGL_NONE};
        EGLConfig config = nullptr;
        EGLint count = 0;
        const EGLint pbuffer[] = {EGL_WIDTH, 16, EGL_HEIGHT, 16, EGL_NONE};
        const EGLint attributes[] = {EGL_CONTEXT_MAJOR_VERSION, 3, EGL_CONTEXT_MINOR_VERSION, 2, EGL_NONE};
        EGLSurface surface = EGL_NO_SURFACE;
        // The order matters, since each step uses the handle made by the one before and || stops
        // at the first failure. The count is checked too, because eglChooseConfig succeeds even
        // when no config matches.
        if (eglChooseConfig(display, want, &config, 1, &count) != EGL_TRUE || count != 1 ||
            (surface = eglCreatePbufferSurface(display, config, pbuffer)) == EGL_NO_SURFACE ||
            (context = eglCreateContext(display, config, EGL_NO_CONTEXT, attributes)) == EGL_NO_CONTEXT ||
            eglMakeCurrent(display, surface, surface, context) != EGL_TRUE) {
            std::fprintf(stderr, "fuzz: no current ES 3.2 context\n");
            std::abort();
        }
    }

    // A negative length passes no length array, so GL reads the source up to its terminating NUL;
    // zero or more gives the exact byte count, for text with no terminator. The shader is returned
    // whether or not it compiled.
    GLuint Shader(GLenum type, const char* source, GLint length = -1)
    {
        const GLuint shader = glCreateShader(type);
        glShaderSource(shader, 1, &source, length >= 0 ? &length : nullptr);
        glCompileShader(shader);
        return shader;
    }
    // A program of the two sources, linked; its shaders deleted (they go
    // with the program).
    GLuint Program(const char* vertex, const char* fragment)
    {
        // The program is returned even when linking failed, so callers ask Linked() before using
        // it and delete it in either case.
        const GLuint program = glCreateProgram();
        const GLuint v = Shader(GL_VERTEX_SHADER, vertex);
        const GLuint f = Shader(GL_FRAGMENT_SHADER, fragment);
        glAttachShader(program, v);
        glAttachShader(program, f);
        glLinkProgram(program);
        glDeleteShader(v);
        glDeleteShader(f);
        return program;
    }
    bool Linked(GLuint program)
    {
        // Starts as zero so that a query that fails and writes nothing reads as not linked.
        GLint status = 0;
        glGetProgramiv(program, GL_LINK_STATUS, &status);
        return status == GL_TRUE;
    }
    // What a linked program answers of its uniforms, as an application
    // looks them up after a load.
    void TouchUniforms(GLuint program)
    {
        GLint count = 0;
        glGetProgramiv(program, GL_ACTIVE_UNIFORMS, &count);
        // At most 64 uniforms are visited, which bounds the work for one input whatever count the
        // program reports.
        for (GLint i = 0; i < count && i < 64; ++i) {
            char name[64] = {};
            GLsizei length = 0;
            GLint size = 0;
            GLenum type = 0;
            // GL cuts a longer name to fit the buffer and terminates it, so the look-up below
            // always gets a valid string, though a cut name may find no location.
            glGetActiveUniform(program, static_cast<GLuint>(i), sizeof(name), &length, &size, &type, name);
            (void)glGetUniformLocation(program, name);
        }
        // Unbinding afterwards matters: a program that is still current is only marked by
        // glDeleteProgram and would outlive the caller's delete.
        glUseProgram(program);
        glUseProgram(0);
    }
    void ClearErrors()
    {
        // GL can hold several error flags and each call returns and clears one, so the loop runs
        // until none is left and the next input starts without old errors.
        while (glGetError() != GL_NO_ERROR) {
        }
    }
};

// Vertex and fragment pairs the seeds are made from: default-block
// uniforms, arrays, matrices, blocks, structures and samplers.
struct Pair {
    const char* vertex;
    const char* fragment;
};
// The shaders index the last element of their sized arrays, such as palette[2] of 3 and
// lights[3].power[1] of 4 and 2, because a linker may trim an array to the highest index used.
inline const Pair kPairs[] = {
    {"#version 300 es\nin vec4 position;\nuniform vec4 palette[3];\nuniform mat4 view;\n"
     "out vec2 uv;\nvoid main() { uv = position.xy; gl_Position = view * position + palette[2]; }\n",
     "#version 300 es\nprecision mediump float;\nin vec2 uv;\nuniform sampler2D tex;\nout vec4 color;\n"
     "void main() { color = texture(tex, uv); }\n"},
    {"#version 310 es\nin vec4 position;\nstruct Light { vec3 dir; float power[2]; };\nuniform Light lights[4];\n"
     "layout(std140) uniform Block { mat3 normal; vec4 tint[2]; } block;\n"
     "void main() { gl_Position = position * lights[3].power[1] + block.tint[1]; }\n",
     "#version 310 es\nprecision mediump float;\nlayout(location = 0) out vec4 color;\n"
     "layout(std430, binding = 0) buffer Data { float values[]; } data;\n"
     "void main() { color = vec4(data.values[1]); }\n"},
};

}  // namespace FuzzGles

#endif
