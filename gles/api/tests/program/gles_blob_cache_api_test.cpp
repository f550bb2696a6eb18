// The application's EGL blob cache as an application sets it, through
// eglGetProcAddress("eglSetBlobCacheFuncsANDROID") on the default display
// of libzentgl.so: a GLSL ES 3.00 source compiled again, in a new context
// and in a new process that loads the stored cache reaches the compiler
// only once.
//
// The functions stay with the process-wide driver context once set, so
// every use of the cache runs in a child process of its own (this binary
// again, running only GlesBlobCacheChild): the other suites of the binary
// keep compiling without a cache.
#define GL_GLEXT_PROTOTYPES 1
#include <GLES3/gl32.h>
#include <GLES2/gl2ext.h>

#include <limits.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "gles/api/tests/gles_api_fixture.h"
#include "gles/egl/tests/run_program.h"
#include "platform/compiler/cmpbe_test_hooks.h"

namespace gles_blob_cache_api_test {

using GlesApiTests::L;
using GlesApiTests::Symbol;

// Where the child keeps the cache between processes and writes what it
// saw; only a child has them.
constexpr char kCacheVariable[] = "ZENTGL_TEST_BLOB_CACHE_FILE";
constexpr char kReportVariable[] = "ZENTGL_TEST_BLOB_CACHE_REPORT";
// Far longer than a child needs on a loaded machine; only a hang reaches it.
constexpr int kChildBoundMs = 120000;

const char kVertex[] =
    "#version 300 es\n"
    "in vec4 position;\n"
    "uniform mat4 transform;\n"
    "out vec4 tint;\n"
    "void main() {\n"
    "    tint = position * 0.5 + 0.5;\n"
    "    gl_Position = transform * position;\n"
    "}\n";

// The application's cache: a map in memory, loaded from and saved to a
// file of {u32 key size, key, u32 value size, value} records.
std::map<std::string, std::string> g_cache;
int g_other_pair_calls;

void CacheSet(const void* key, EGLsizeiANDROID key_size, const void* value, EGLsizeiANDROID value_size)
{
    g_cache[std::string(static_cast<const char*>(key), static_cast<size_t>(key_size))] =
        std::string(static_cast<const char*>(value), static_cast<size_t>(value_size));
}

EGLsizeiANDROID CacheGet(const void* key, EGLsizeiANDROID key_size, void* value, EGLsizeiANDROID value_size)
{
    auto found = g_cache.find(std::string(static_cast<const char*>(key), static_cast<size_t>(key_size)));
    if (found == g_cache.end()) {
        return 0;
    }
    const auto size = static_cast<EGLsizeiANDROID>(found->second.size());
    if (value != nullptr && value_size >= size) {
        memcpy(value, found->second.data(), found->second.size());
    }
    return size;
}

// A second pair, refused: it must never be called.
void OtherSet(const void*, EGLsizeiANDROID, const void*, EGLsizeiANDROID)
{
    ++g_other_pair_calls;
}

EGLsizeiANDROID OtherGet(const void*, EGLsizeiANDROID, void*, EGLsizeiANDROID)
{
    ++g_other_pair_calls;
    return 0;
}

bool LoadCache(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return false;
    }
    for (;;) {
        uint32_t sizes[2];
        std::string parts[2];
        for (int i = 0; i < 2; ++i) {
            if (!in.read(reinterpret_cast<char*>(&sizes[i]), sizeof(sizes[i]))) {
                return i == 0 && in.eof();
            }
            parts[i].resize(sizes[i]);
            if (sizes[i] != 0 && !in.read(parts[i].data(), sizes[i])) {
                return false;
            }
        }
        g_cache[parts[0]] = parts[1];
    }
}

void SaveCache(const std::string& path)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    for (const auto& [key, value] : g_cache) {
        for (const std::string* part : {&key, &value}) {
            const auto size = static_cast<uint32_t>(part->size());
            out.write(reinterpret_cast<const char*>(&size), sizeof(size));
            out.write(part->data(), static_cast<std::streamsize>(part->size()));
        }
    }
}

#define BC_FN(name) decltype(&::name) name = Symbol<decltype(&::name)>(#name)

struct Gl {
    BC_FN(glCreateShader);
    BC_FN(glDeleteShader);
    BC_FN(glShaderSource);
    BC_FN(glCompileShader);
    BC_FN(glGetShaderiv);
};

// The child's suite: one process of the application.  Without the two
// variables (the ordinary run of the binary) it has nothing to do.
class GlesBlobCacheChild : public GlesApiTests::GlesApiContext {
protected:
    void SetUp() override
    {
        const char* cache = getenv(kCacheVariable);
        const char* report = getenv(kReportVariable);
        if (cache == nullptr || report == nullptr) {
            GTEST_SKIP() << "run by GlesBlobCache in a process of its own";
        }
        cachePath = cache;
        reportPath = report;
        child = true;
        GlesApiContext::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        setFuncs = reinterpret_cast<PFNEGLSETBLOBCACHEFUNCSANDROIDPROC>(
            L.GetProcAddress("eglSetBlobCacheFuncsANDROID"));
        ASSERT_NE(setFuncs, nullptr);
    }

    void TearDown() override
    {
        if (child) {
            GlesApiContext::TearDown();
        }
    }

    // Compiles the source in a new shader object of the current context:
    // one report line, "<compiler calls so far> <compile status>".
    void Compile()
    {
        GLuint shader = gl.glCreateShader(GL_VERTEX_SHADER);
        ASSERT_NE(shader, 0u);
        const char* text = kVertex;
        gl.glShaderSource(shader, 1, &text, nullptr);
        gl.glCompileShader(shader);
        GLint status = -1;
        gl.glGetShaderiv(shader, GL_COMPILE_STATUS, &status);
        gl.glDeleteShader(shader);
        report << cmpbe_test_record_call_count() << ' ' << status << '\n';
    }

    void WriteReport()
    {
        std::ofstream out(reportPath, std::ios::trunc);
        out << report.str();
    }

    Gl gl;
    bool child = false;
    std::string cachePath;
    std::string reportPath;
    PFNEGLSETBLOBCACHEFUNCSANDROIDPROC setFuncs = nullptr;
    std::ostringstream report;
};

// The first process: the functions are set while a context is current (it
// uses them from its next compile on), then the refused calls; a second
// compile in that context and one in a new context are hits.
TEST_F(GlesBlobCacheChild, FirstProcessFillsTheCache)
{
    CmpbeTestRecording recording;
    MakeCurrentEs32();
    ASSERT_FALSE(HasFatalFailure());
    const std::string extensions = L.QueryString(dpy, EGL_EXTENSIONS);
    EXPECT_NE((" " + extensions + " ").find(" EGL_ANDROID_blob_cache "), std::string::npos) << extensions;

    struct Refused {
        const char* what;
        EGLDisplay display;
        EGLSetBlobFuncANDROID set;
        EGLGetBlobFuncANDROID get;
        EGLint error;
    };
    int notADisplay = 0;
    const Refused before[] = {
        {"no set function", dpy, nullptr, OtherGet, EGL_BAD_PARAMETER},
        {"no get function", dpy, OtherSet, nullptr, EGL_BAD_PARAMETER},
        {"not a display", &notADisplay, OtherSet, OtherGet, EGL_BAD_DISPLAY},
    };
    for (const Refused& call : before) {
        SCOPED_TRACE(call.what);
        setFuncs(call.display, call.set, call.get);
        EXPECT_EQ(L.GetError(), call.error);
    }
    setFuncs(dpy, CacheSet, CacheGet);
    EXPECT_EQ(L.GetError(), EGL_SUCCESS);
    // Once set, the display keeps its pair.
    setFuncs(dpy, OtherSet, OtherGet);
    EXPECT_EQ(L.GetError(), EGL_BAD_PARAMETER);

    Compile();
    Compile();
    MakeCurrentEs32();
    ASSERT_FALSE(HasFatalFailure());
    Compile();
    EXPECT_EQ(g_other_pair_calls, 0);
    EXPECT_FALSE(g_cache.empty());
    SaveCache(cachePath);
    WriteReport();
}

// A later process: the stored cache is loaded and set before any context
// exists; the context made afterwards compiles from it.
TEST_F(GlesBlobCacheChild, LaterProcessHitsTheStoredCache)
{
    ASSERT_TRUE(LoadCache(cachePath));
    ASSERT_FALSE(g_cache.empty());
    setFuncs(dpy, CacheSet, CacheGet);
    ASSERT_EQ(L.GetError(), EGL_SUCCESS);
    CmpbeTestRecording recording;
    MakeCurrentEs32();
    ASSERT_FALSE(HasFatalFailure());
    Compile();
    WriteReport();
}

// A context made before the functions were set, and not current when they
// came, uses them once it is current again.
TEST_F(GlesBlobCacheChild, AContextMadeBeforeTheFunctionsUsesThemOnceCurrent)
{
    CmpbeTestRecording recording;
    MakeCurrentEs32();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(L.MakeCurrent(dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT), EGL_TRUE);
    setFuncs(dpy, CacheSet, CacheGet);
    ASSERT_EQ(L.GetError(), EGL_SUCCESS);
    ASSERT_EQ(L.MakeCurrent(dpy, surfaces.back(), surfaces.back(), contexts.back()), EGL_TRUE);
    Compile();
    Compile();
    WriteReport();
}

class GlesBlobCache : public ::testing::Test {
protected:
    void SetUp() override
    {
        char self[PATH_MAX] = {};
        const ssize_t length = readlink("/proc/self/exe", self, sizeof(self) - 1);
        ASSERT_GT(length, 0);
        program = std::string(self, static_cast<size_t>(length));
        char folder[] = "/tmp/zentgl-blob-cache-XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        directory = folder;
    }
    void TearDown() override
    {
        unlink(Cache().c_str());
        unlink(Report().c_str());
        rmdir(directory.c_str());
    }
    std::string Cache() const { return directory + "/cache"; }
    std::string Report() const { return directory + "/report"; }

    // Runs one child test; its report, or a note of how it failed.
    std::string RunChild(const char* test)
    {
        unlink(Report().c_str());
        std::vector<std::string> environment = egl_test::CurrentEnvironment();
        environment.push_back(std::string(kCacheVariable) + "=" + Cache());
        environment.push_back(std::string(kReportVariable) + "=" + Report());
        const int status = egl_test::RunProgram(
            {program, std::string("--gtest_filter=GlesBlobCacheChild.") + test}, environment,
            kChildBoundMs);
        if (status != 0) {
            return "child " + std::string(test) + " ended with " + std::to_string(status);
        }
        std::ifstream in(Report());
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

    std::string program;
    std::string directory;
};

TEST_F(GlesBlobCache, ASourceReachesTheCompilerOnceAcrossContextsAndProcesses)
{
    // Compiler calls so far and the compile status after each compile: the
    // first compile calls the compiler, the same source again and in a new
    // context does not.
    EXPECT_EQ(RunChild("FirstProcessFillsTheCache"), "1 1\n1 1\n1 1\n");
    // A new process with the stored cache compiles without the compiler.
    EXPECT_EQ(RunChild("LaterProcessHitsTheStoredCache"), "0 1\n");
}

TEST_F(GlesBlobCache, AContextMadeBeforeTheFunctionsWereSetCompilesThroughThem)
{
    // The second compile of the source is a hit: one compiler call.
    EXPECT_EQ(RunChild("AContextMadeBeforeTheFunctionsUsesThemOnceCurrent"), "1 1\n1 1\n");
}

}  // namespace gles_blob_cache_api_test
