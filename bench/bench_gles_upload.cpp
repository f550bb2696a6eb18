// Buffer and texture uploads as a GLES application meets them: ours
// (libzentgl on the emulated device, through a GBM display) against Mesa's
// llvmpipe (through glvnd's libEGL on the surfaceless platform; the
// benchmark script installs libegl-mesa0 and libgles2) in the same run.
// Each side runs in a fresh process of its own, the two alternating round
// by round; every row reports the median of the rounds' times per
// operation, the range over the rounds, and ours/llvmpipe.
//
// Rows (one operation each):
//  - glBufferSubData of 4 KiB, and of 64 KiB, into a 1 MiB vertex buffer
//    that the draw after it (and the draws before it, still queued) read,
//    the written range moving through the buffer; the pair is the
//    operation, as an application streaming vertices pays for it;
//  - glTexImage2D and glTexSubImage2D of a whole 1024 x 1024 RGBA8 level,
//    its texels changing every time.
// After each row the bytes are read back (the buffer mapped, the texture
// through a framebuffer) and compared with what was written last: a row
// whose bytes differ fails.
//
// `bench_gles_upload --child ours|llvmpipe ROW ITERATIONS` runs one row in
// this process (the way to take instruction counts under callgrind).
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GLES3/gl3.h>

#include "bench_child.h"

namespace {

constexpr const char* kMesaVendor = "/usr/share/glvnd/egl_vendor.d/50_mesa.json";

#define KREL_BENCH_EGL(X)                                                                                      \
    X(PFNEGLGETPROCADDRESSPROC, GetProcAddress) X(PFNEGLINITIALIZEPROC, Initialize)                           \
    X(PFNEGLTERMINATEPROC, Terminate) X(PFNEGLCHOOSECONFIGPROC, ChooseConfig) X(PFNEGLBINDAPIPROC, BindAPI)    \
    X(PFNEGLCREATECONTEXTPROC, CreateContext) X(PFNEGLDESTROYCONTEXTPROC, DestroyContext)                     \
    X(PFNEGLMAKECURRENTPROC, MakeCurrent)

#define KREL_BENCH_GL(X)                                                                                       \
    X(PFNGLGENBUFFERSPROC, GenBuffers) X(PFNGLDELETEBUFFERSPROC, DeleteBuffers) X(PFNGLBINDBUFFERPROC, BindBuffer) \
    X(PFNGLBUFFERDATAPROC, BufferData) X(PFNGLBUFFERSUBDATAPROC, BufferSubData)                               \
    X(PFNGLMAPBUFFERRANGEPROC, MapBufferRange) X(PFNGLUNMAPBUFFERPROC, UnmapBuffer)                           \
    X(PFNGLGENTEXTURESPROC, GenTextures) X(PFNGLDELETETEXTURESPROC, DeleteTextures)                           \
    X(PFNGLBINDTEXTUREPROC, BindTexture) X(PFNGLTEXIMAGE2DPROC, TexImage2D) X(PFNGLTEXSUBIMAGE2DPROC, TexSubImage2D) \
    X(PFNGLTEXPARAMETERIPROC, TexParameteri) X(PFNGLPIXELSTOREIPROC, PixelStorei)                             \
    X(PFNGLGENFRAMEBUFFERSPROC, GenFramebuffers) X(PFNGLDELETEFRAMEBUFFERSPROC, DeleteFramebuffers)           \
    X(PFNGLBINDFRAMEBUFFERPROC, BindFramebuffer) X(PFNGLFRAMEBUFFERTEXTURE2DPROC, FramebufferTexture2D)       \
    X(PFNGLCHECKFRAMEBUFFERSTATUSPROC, CheckFramebufferStatus) X(PFNGLREADPIXELSPROC, ReadPixels)             \
    X(PFNGLVIEWPORTPROC, Viewport) X(PFNGLCREATESHADERPROC, CreateShader) X(PFNGLSHADERSOURCEPROC, ShaderSource) \
    X(PFNGLCOMPILESHADERPROC, CompileShader) X(PFNGLDELETESHADERPROC, DeleteShader)                           \
    X(PFNGLCREATEPROGRAMPROC, CreateProgram) X(PFNGLATTACHSHADERPROC, AttachShader)                           \
    X(PFNGLBINDATTRIBLOCATIONPROC, BindAttribLocation) X(PFNGLLINKPROGRAMPROC, LinkProgram)                   \
    X(PFNGLGETPROGRAMIVPROC, GetProgramiv) X(PFNGLUSEPROGRAMPROC, UseProgram)                                 \
    X(PFNGLDELETEPROGRAMPROC, DeleteProgram) X(PFNGLENABLEVERTEXATTRIBARRAYPROC, EnableVertexAttribArray)     \
    X(PFNGLVERTEXATTRIBPOINTERPROC, VertexAttribPointer) X(PFNGLDRAWARRAYSPROC, DrawArrays)                   \
    X(PFNGLFINISHPROC, Finish) X(PFNGLGETERRORPROC, GetError)

struct Gl {
#define KREL_BENCH_MEMBER(type, name) type name = nullptr;
    KREL_BENCH_EGL(KREL_BENCH_MEMBER)
    KREL_BENCH_GL(KREL_BENCH_MEMBER)
#undef KREL_BENCH_MEMBER
    EGLDisplay display = EGL_NO_DISPLAY;
    EGLContext context = EGL_NO_CONTEXT;
    GLuint target = 0;
    GLuint targetTexture = 0;
};

// Loads the side's EGL and GLES, makes an ES 3.0 context current without
// a surface and a 16 x 16 framebuffer to draw into. Null on success,
// otherwise what failed.
const char* Open(bool ours, Gl& gl)
{
    void* egl = nullptr;
    void* gles = nullptr;
    if (ours) {
        egl = gles = dlopen((BenchChild::SelfDir() + "/../lib/libzentgl.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    } else {
        egl = dlopen("libEGL.so.1", RTLD_NOW | RTLD_LOCAL);
        gles = dlopen("libGLESv2.so.2", RTLD_NOW | RTLD_LOCAL);
    }
    if (egl == nullptr || gles == nullptr) {
        return "the EGL or GLES library did not load";
    }
#define KREL_BENCH_LOAD_EGL(type, name) gl.name = reinterpret_cast<type>(dlsym(egl, "egl" #name));
    KREL_BENCH_EGL(KREL_BENCH_LOAD_EGL)
#undef KREL_BENCH_LOAD_EGL
    if (gl.GetProcAddress == nullptr) {
        return "no eglGetProcAddress";
    }
    const auto platformDisplay =
        reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(gl.GetProcAddress("eglGetPlatformDisplayEXT"));
    if (platformDisplay == nullptr) {
        return "no eglGetPlatformDisplayEXT";
    }
    gl.display = platformDisplay(ours ? EGL_PLATFORM_GBM_KHR : EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY,
                                 nullptr);
    EGLint major = 0, minor = 0;
    if (gl.display == EGL_NO_DISPLAY || gl.Initialize(gl.display, &major, &minor) != EGL_TRUE) {
        return "eglInitialize failed";
    }
    const EGLint configAttribs[] = {EGL_RENDERABLE_TYPE, EGL_OPENGL_ES3_BIT, EGL_SURFACE_TYPE, 0, EGL_NONE};
    EGLConfig config = nullptr;
    EGLint count = 0;
    if (gl.ChooseConfig(gl.display, configAttribs, &config, 1, &count) != EGL_TRUE || count < 1) {
        return "no ES 3 config";
    }
    gl.BindAPI(EGL_OPENGL_ES_API);
    const EGLint contextAttribs[] = {EGL_CONTEXT_CLIENT_VERSION, 3, EGL_NONE};
    gl.context = gl.CreateContext(gl.display, config, EGL_NO_CONTEXT, contextAttribs);
    if (gl.context == EGL_NO_CONTEXT ||
        gl.MakeCurrent(gl.display, EGL_NO_SURFACE, EGL_NO_SURFACE, gl.context) != EGL_TRUE) {
        return "no current ES 3 context";
    }
#define KREL_BENCH_LOAD_GL(type, name)                                         \
    gl.name = reinterpret_cast<type>(dlsym(gles, "gl" #name));                 \
    if (gl.name == nullptr) {                                                  \
        gl.name = reinterpret_cast<type>(gl.GetProcAddress("gl" #name));       \
    }                                                                          \
    if (gl.name == nullptr) {                                                  \
        return "gl" #name " is missing";                                       \
    }
    KREL_BENCH_GL(KREL_BENCH_LOAD_GL)
#undef KREL_BENCH_LOAD_GL
    gl.GenTextures(1, &gl.targetTexture);
    gl.BindTexture(GL_TEXTURE_2D, gl.targetTexture);
    gl.TexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, 16, 16, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    gl.GenFramebuffers(1, &gl.target);
    gl.BindFramebuffer(GL_FRAMEBUFFER, gl.target);
    gl.FramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, gl.targetTexture, 0);
    if (gl.CheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE) {
        return "the draw target is incomplete";
    }
    gl.Viewport(0, 0, 16, 16);
    return gl.GetError() == GL_NO_ERROR ? nullptr : "setting up the draw target failed";
}

void Close(Gl& gl)
{
    if (gl.display == EGL_NO_DISPLAY) {
        return;
    }
    if (gl.context != EGL_NO_CONTEXT) {
        gl.DeleteFramebuffers(1, &gl.target);
        gl.DeleteTextures(1, &gl.targetTexture);
        gl.Finish();
        gl.MakeCurrent(gl.display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
        gl.DestroyContext(gl.display, gl.context);
    }
    gl.Terminate(gl.display);
}

using Clock = std::chrono::steady_clock;

double Since(Clock::time_point t0)
{
    return std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
}

// ---- buffer rows ------------------------------------------------------------

constexpr GLsizeiptr kVertexBufferBytes = 1 << 20;
// Draws between two glFinish calls (the finish is not timed).
constexpr int kDrawsPerFinish = 100;

// A program drawing one small triangle from the first three vec2s of the
// bound buffer.
GLuint TriangleProgram(Gl& gl)
{
    const char* vertex = "#version 300 es\n"
                         "in vec2 p;\n"
                         "void main() { gl_Position = vec4(p, 0.0, 1.0); }\n";
    const char* fragment = "#version 300 es\n"
                           "precision mediump float;\n"
                           "out vec4 colour;\n"
                           "void main() { colour = vec4(1.0, 0.5, 0.25, 1.0); }\n";
    const GLuint program = gl.CreateProgram();
    const GLenum kinds[2] = {GL_VERTEX_SHADER, GL_FRAGMENT_SHADER};
    const char* texts[2] = {vertex, fragment};
    for (int i = 0; i < 2; ++i) {
        const GLuint shader = gl.CreateShader(kinds[i]);
        gl.ShaderSource(shader, 1, &texts[i], nullptr);
        gl.CompileShader(shader);
        gl.AttachShader(program, shader);
        gl.DeleteShader(shader);
    }
    gl.BindAttribLocation(program, 0, "p");
    gl.LinkProgram(program);
    GLint linked = GL_FALSE;
    gl.GetProgramiv(program, GL_LINK_STATUS, &linked);
    if (linked != GL_TRUE) {
        gl.DeleteProgram(program);
        return 0;
    }
    return program;
}

// Vertex values small enough that every triangle covers at most a pixel:
// the rows time the upload, not the rasteriser.
float VertexValue(uint32_t i, int round)
{
    return static_cast<float>(static_cast<int>((i * 2654435761u + static_cast<uint32_t>(round)) % 2001u) - 1000) *
           1e-5f;
}

double SubDataDraw(Gl& gl, int n, GLsizeiptr bytes)
{
    const GLuint program = TriangleProgram(gl);
    if (program == 0) {
        return -1;
    }
    const size_t floats = static_cast<size_t>(kVertexBufferBytes) / sizeof(float);
    std::vector<float> shadow(floats);
    for (size_t i = 0; i < floats; ++i) {
        shadow[i] = VertexValue(static_cast<uint32_t>(i), 0);
    }
    GLuint buffer = 0;
    gl.GenBuffers(1, &buffer);
    gl.BindBuffer(GL_ARRAY_BUFFER, buffer);
    gl.BufferData(GL_ARRAY_BUFFER, kVertexBufferBytes, shadow.data(), GL_DYNAMIC_DRAW);
    gl.UseProgram(program);
    gl.EnableVertexAttribArray(0);
    gl.VertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 0, nullptr);
    gl.DrawArrays(GL_TRIANGLES, 0, 3);
    gl.Finish();
    // The next update's data, rewritten before each call so that no two
    // calls store the same bytes.
    std::vector<float> update(static_cast<size_t>(bytes) / sizeof(float));
    const GLsizeiptr slots = kVertexBufferBytes / bytes;
    double total = 0;
    for (int done = 0; done < n;) {
        const int batch = std::min(kDrawsPerFinish, n - done);
        double batchNs = 0;
        for (int i = 0; i < batch; ++i) {
            const int k = done + i;
            // The written range moves by an odd number of slots, so it
            // visits the start, the middle and the end of the buffer.
            const GLsizeiptr offset = ((static_cast<GLsizeiptr>(k) * 7) % slots) * bytes;
            for (size_t j = 0; j < update.size(); ++j) {
                update[j] = VertexValue(static_cast<uint32_t>(j), k + 1);
            }
            std::memcpy(&shadow[static_cast<size_t>(offset) / sizeof(float)], update.data(),
                        static_cast<size_t>(bytes));
            const auto t0 = Clock::now();
            gl.BufferSubData(GL_ARRAY_BUFFER, offset, bytes, update.data());
            gl.DrawArrays(GL_TRIANGLES, 0, 3);
            batchNs += Since(t0);
        }
        gl.Finish();
        total += batchNs;
        done += batch;
    }
    double ns = gl.GetError() == GL_NO_ERROR ? total / n : -1;
    const void* mapped = gl.MapBufferRange(GL_ARRAY_BUFFER, 0, kVertexBufferBytes, GL_MAP_READ_BIT);
    if (mapped == nullptr || std::memcmp(mapped, shadow.data(), static_cast<size_t>(kVertexBufferBytes)) != 0) {
        std::fprintf(stderr, "bench_gles_upload: the buffer's bytes differ from those written\n");
        ns = -1;
    }
    if (mapped != nullptr) {
        gl.UnmapBuffer(GL_ARRAY_BUFFER);
    }
    gl.DeleteBuffers(1, &buffer);
    gl.UseProgram(0);
    gl.DeleteProgram(program);
    return ns;
}

double SubData4k(Gl& gl, int n) { return SubDataDraw(gl, n, 4 << 10); }
double SubData64k(Gl& gl, int n) { return SubDataDraw(gl, n, 64 << 10); }

// ---- texture rows -------------------------------------------------------------

constexpr GLsizei kTextureSize = 1024;

// Texels of upload k: every word differs from upload k - 1's.
void FillTexels(std::vector<uint32_t>& texels, int k)
{
    const uint32_t seed = static_cast<uint32_t>(k) * 0x9e3779b9u;
    for (size_t i = 0; i < texels.size(); ++i) {
        texels[i] = static_cast<uint32_t>(i) * 2654435761u ^ seed;
    }
}

double TextureUpload(Gl& gl, int n, bool sub)
{
    std::vector<uint32_t> texels(static_cast<size_t>(kTextureSize) * kTextureSize);
    GLuint texture = 0;
    gl.GenTextures(1, &texture);
    gl.BindTexture(GL_TEXTURE_2D, texture);
    gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    gl.PixelStorei(GL_UNPACK_ALIGNMENT, 4);
    FillTexels(texels, 0);
    gl.TexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, kTextureSize, kTextureSize, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                  texels.data());
    gl.Finish();
    double total = 0;
    for (int k = 1; k <= n; ++k) {
        FillTexels(texels, k);
        const auto t0 = Clock::now();
        if (sub) {
            gl.TexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, kTextureSize, kTextureSize, GL_RGBA, GL_UNSIGNED_BYTE,
                             texels.data());
        } else {
            gl.TexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, kTextureSize, kTextureSize, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                          texels.data());
        }
        total += Since(t0);
    }
    double ns = gl.GetError() == GL_NO_ERROR ? total / n : -1;
    // The last upload's texels, read back through a framebuffer.
    GLuint read = 0;
    gl.GenFramebuffers(1, &read);
    gl.BindFramebuffer(GL_FRAMEBUFFER, read);
    gl.FramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, 0);
    std::vector<uint32_t> back(texels.size(), 0);
    if (gl.CheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE) {
        gl.ReadPixels(0, 0, kTextureSize, kTextureSize, GL_RGBA, GL_UNSIGNED_BYTE, back.data());
    }
    if (back != texels) {
        std::fprintf(stderr, "bench_gles_upload: the texture's texels differ from those uploaded\n");
        ns = -1;
    }
    gl.BindFramebuffer(GL_FRAMEBUFFER, gl.target);
    gl.DeleteFramebuffers(1, &read);
    gl.DeleteTextures(1, &texture);
    return ns;
}

double TexImage(Gl& gl, int n) { return TextureUpload(gl, n, false); }
double TexSubImage(Gl& gl, int n) { return TextureUpload(gl, n, true); }

struct Row {
    const char* name;
    const char* title;
    double (*run)(Gl&, int);
    int iterations;
    // The most ours/llvmpipe may be.
    double target;
};

const Row kRows[] = {
    {"subdata-4k", "glBufferSubData 4 KiB of 1 MiB + draw", SubData4k, 2000, 2.0},
    {"subdata-64k", "glBufferSubData 64 KiB of 1 MiB + draw", SubData64k, 1000, 2.0},
    {"teximage", "glTexImage2D 1024x1024 RGBA8", TexImage, 60, 2.0},
    {"texsubimage", "glTexSubImage2D 1024x1024 RGBA8", TexSubImage, 60, 2.0},
};
constexpr size_t kRowCount = sizeof(kRows) / sizeof(kRows[0]);

int RunChild(bool ours, const char* only, int iterations)
{
    Gl gl;
    if (const char* failed = Open(ours, gl)) {
        std::fprintf(stderr, "bench_gles_upload: %s\n", failed);
        Close(gl);
        return 1;
    }
    const bool all = std::strcmp(only, "all") == 0;
    for (const Row& row : kRows) {
        if (!all && std::strcmp(only, row.name) != 0) {
            continue;
        }
        const int n = iterations > 0 ? iterations : row.iterations;
        (void)row.run(gl, n / 10 + 1);
        std::printf("%s %.1f\n", row.name, row.run(gl, n));
    }
    Close(gl);
    return 0;
}

void PrepareChild(bool ours)
{
    if (ours) {
        setenv("KREL_DEVICE", "emulated", 1);
    } else {
        unsetenv("KREL_DEVICE");
        setenv("__EGL_VENDOR_LIBRARY_FILENAMES", kMesaVendor, 1);
        setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
        setenv("GALLIUM_DRIVER", "llvmpipe", 1);
    }
}

bool Measure(bool ours, std::vector<double>& ns)
{
    ns.assign(kRowCount, -1);
    std::string out;
    if (!BenchChild::Run({"bench_gles_upload", "--child", ours ? "ours" : "llvmpipe", "all", "0"},
                         [&] { PrepareChild(ours); }, out)) {
        return false;
    }
    BenchChild::ReadRowValues(out, kRows, ns);
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    int rounds = 5;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--child") == 0 && i + 1 < argc) {
            const bool ours = std::strcmp(argv[i + 1], "ours") == 0;
            const char* row = i + 2 < argc ? argv[i + 2] : "all";
            const int n = i + 3 < argc ? std::atoi(argv[i + 3]) : 0;
            if (ours) {
                setenv("KREL_DEVICE", "emulated", 0);
            }
            return RunChild(ours, row, n);
        }
        if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
            rounds = std::max(1, std::atoi(argv[++i]));
        }
    }
    // The driver's log files land in the working folder: keep them out of
    // the caller's.
    char tmpl[] = "/tmp/bench_gles_upload.XXXXXX";
    const char* work = BenchChild::EnterWorkFolder(tmpl);
    bool mesa = access(kMesaVendor, R_OK) == 0;
    std::vector<std::vector<double>> our(kRowCount), their(kRowCount);
    const std::string loadBefore = BenchChild::LoadAverage();
    for (int r = 0; r < rounds; ++r) {
        std::vector<double> ns;
        if (!Measure(true, ns)) {
            std::fprintf(stderr, "bench_gles_upload: our driver's run failed\n");
            if (work != nullptr) {
                BenchChild::RemoveWorkFolder(work);
            }
            return 1;
        }
        std::vector<double> theirs(kRowCount, -1);
        if (mesa && !Measure(false, theirs)) {
            std::fprintf(stderr, "bench_gles_upload: llvmpipe's run failed; no baseline\n");
            mesa = false;
        }
        // A round counts for a row only when both sides ran it, so that
        // round r of each side met the same load.
        for (size_t i = 0; i < kRowCount; ++i) {
            if (ns[i] >= 0 && (!mesa || theirs[i] >= 0)) {
                our[i].push_back(ns[i]);
                if (mesa) {
                    their[i].push_back(theirs[i]);
                }
            }
        }
    }
    if (work != nullptr) {
        BenchChild::RemoveWorkFolder(work);
    }
    std::printf("GLES uploads, %d rounds (median, [min, max]) ns per op; load average %s at the start, %s at the "
                "end:\n",
                rounds, loadBefore.c_str(), BenchChild::LoadAverage().c_str());
    std::printf("  %-42s %26s %26s %20s %8s\n", "row", "ours", "llvmpipe", "ours/llvmpipe", "target");
    for (size_t i = 0; i < kRowCount; ++i) {
        const std::string a = our[i].empty() ? "not run" : BenchChild::Range(our[i], 0);
        const std::string b = !their[i].empty() ? BenchChild::Range(their[i], 0) : mesa ? "not run" : "not installed";
        std::string ratio = "-";
        if (!our[i].empty() && our[i].size() == their[i].size()) {
            std::vector<double> ratios;
            for (size_t r = 0; r < our[i].size(); ++r) {
                ratios.push_back(our[i][r] / their[i][r]);
            }
            ratio = BenchChild::Range(ratios, 2);
        }
        char target[32];
        std::snprintf(target, sizeof(target), "%.1fx", kRows[i].target);
        std::printf("  %-42s %26s %26s %20s %8s\n", kRows[i].title, a.c_str(), b.c_str(), ratio.c_str(), target);
    }
    if (!mesa) {
        std::printf("  llvmpipe not installed (scripts/bench.sh installs libegl-mesa0 and libgles2): no ratios\n");
    }
    return 0;
}
