// Shader compiles through a real OpenGL ES 3.2 context of the built
// libzentgl.so, with the application's blob-cache functions on its EGL
// display, as the GL shader commands will compile: the same source twice
// reaches the compiler once, and a new context (after the display is
// initialised again) and a new process given the stored cache do not reach
// it at all.
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GLES3/gl32.h>
#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "gles/base/cctx_context.h"
#include "gles/cpom/cpom_module.h"
#include "gles/cpom/cpom_info_log.h"
#include "gles/cpom/cpom_shader.h"
#include "gles/cpom/link/cpom_stage_check.h"
#include "gles/cstate/state/gles_context.h"
#include "gles/cstate/tests/gles_egl_fixture.h"
#include "gles/egl/egl_context.h"
#include "gles/egl/egl_display.h"
#include "platform/compiler/cmpbe_test_hooks.h"
#include "umd/utils/testsupport/loaded_drivers.h"

namespace {

// Runs shader compiles against an in-memory map that plays the application's blob cache, and tells
// a cache hit from a real compile by the shader's hit flag, the compiler call count, or both. A
// test initialises the display, installs the map's functions on it or leaves them out, makes a
// context, compiles, and drops the context again. The map outlives a context and can be written to
// a file, which carries its records into a second process. Other tests register a custom cache
// owner, compare the version and language words of stage binaries, and overwrite stored records
// with damaged ones.
const char kAppCacheFileVariable[] = "CPOM_TEST_CACHE_FILE";
const char kCachedVertex[] = "#version 300 es\nin vec4 position;\nuniform mat4 mvp;\n"
                       "void main() { gl_Position = mvp * position; }\n";

// The application's blob cache: what its EGL blob-cache functions keep.
std::map<std::string, std::vector<uint8_t>> g_app_cache;

// The key is built with its explicit size, so NUL bytes inside a binary key are kept. The value is
// copied, and an existing record under the same key is replaced.
void AppBlobSet(const void* key, EGLsizeiANDROID key_size, const void* value, EGLsizeiANDROID value_size)
{
    const auto* bytes = static_cast<const uint8_t*>(value);
    g_app_cache[std::string(static_cast<const char*>(key), key_size)].assign(bytes, bytes + value_size);
}

// Returns the full stored size even when nothing is copied, so a caller can ask for the size with
// a null buffer first. A missing key returns 0.
EGLsizeiANDROID AppBlobGet(const void* key, EGLsizeiANDROID key_size, void* value, EGLsizeiANDROID value_size)
{
    auto it = g_app_cache.find(std::string(static_cast<const char*>(key), key_size));
    if (it == g_app_cache.end()) {
        return 0;
    }
    const auto size = static_cast<EGLsizeiANDROID>(it->second.size());
    // A value is copied whole or not at all: a 100-byte record asked for with a 64-byte buffer
    // returns 100 and leaves the buffer untouched.
    if (value != nullptr && value_size >= size) {
        memcpy(value, it->second.data(), it->second.size());
    }
    return size;
}

// Writes the records one after another with no file header or count: two 32-bit sizes in host byte
// order, then the key bytes, then the value bytes. ReadAppCache depends on exactly this layout.
bool WriteAppCache(const std::string& path)
{
    FILE* file = fopen(path.c_str(), "wb");
    if (file == nullptr) {
        return false;
    }
    bool ok = true;
    for (const auto& [key, value] : g_app_cache) {
        const uint32_t sizes[2] = {static_cast<uint32_t>(key.size()), static_cast<uint32_t>(value.size())};
        // Each key and value is written as one item of its whole length, so success is a return of
        // 1. An empty key or value would return 0 and count as a failure. After the first failure
        // nothing more is written.
        ok = ok && fwrite(sizes, sizeof(sizes), 1, file) == 1 && fwrite(key.data(), key.size(), 1, file) == 1 &&
             fwrite(value.data(), value.size(), 1, file) == 1;
    }
    // fclose comes first in the condition so that the file is closed even when a write failed; its
    // own result catches buffered data that could not be flushed.
    return fclose(file) == 0 && ok;
}

// Adds the file's records to g_app_cache without clearing it first, so a record already there
// stays unless the file holds the same key.
bool ReadAppCache(const std::string& path)
{
    FILE* file = fopen(path.c_str(), "rb");
    if (file == nullptr) {
        return false;
    }
    uint32_t sizes[2];
    bool ok = true;
    // The end of the file falls between records, so failing to read a size pair ends the loop with
    // ok still true. A key or value that is cut short makes ok false.
    while (ok && fread(sizes, sizeof(sizes), 1, file) == 1) {
        std::string key(sizes[0], '\0');
        std::vector<uint8_t> value(sizes[1]);
        ok = fread(key.data(), key.size(), 1, file) == 1 && fread(value.data(), value.size(), 1, file) == 1;
        g_app_cache[key] = value;
    }
    fclose(file);
    return ok;
}

// The tests compare this with absolute numbers, so each one that reads it declares a
// CmpbeTestRecording before its first compile.
uint32_t StandInCompileCalls()
{
    return cmpbe_test_record_call_count();
}

// The default display, initialised by each test as it needs it, and an
// OpenGL ES 3.2 context on an 8 x 8 pbuffer.
constexpr cstate_test::EglContextSetup kCacheContext{.major = 3, .minor = 2, .width = 8, .height = 8, .initialise = false};

// The display is left uninitialised by the set-up, so a test calls InitialiseWithCache (or
// eglInitialize itself), then BeginCurrent, then its compiles, then EndCurrent. Compile and
// DriverContext go through the current context and belong between the last two.
class GlesShaderCacheEgl : public cstate_test::GlesEglTest {
protected:
    GlesShaderCacheEgl() : GlesEglTest(kCacheContext) {}
    void SetUp() override
    {
        // Records of an earlier test in the same process would turn an expected miss into a hit.
        g_app_cache.clear();
        GlesEglTest::SetUp();
    }
    void TearDown() override
    {
        GlesEglTest::TearDown();
        // Clearing after the base tear-down also removes anything stored while that ran.
        g_app_cache.clear();
    }
    // Initialises the display and gives it the application's blob-cache
    // functions, as EGL stores them for a display (an initialisation
    // clears them).
    void InitialiseWithCache()
    {
        // A failed ASSERT returns only from this helper, which is why callers wrap it in
        // ASSERT_NO_FATAL_FAILURE.
        ASSERT_EQ(EGL_TRUE, Egl().eglInitialize(dpy, nullptr, nullptr));
        auto* display = static_cast<egl_display*>(dpy);
        // The EGL handle is used as the driver's own display structure and the pointers are
        // written straight into it. This has to follow eglInitialize and precede BeginCurrent,
        // whose context is expected to find them.
        display->blob_cache_set = reinterpret_cast<void*>(AppBlobSet);
        display->blob_cache_get = reinterpret_cast<void*>(AppBlobGet);
        const EGLint want[] = {EGL_SURFACE_TYPE, EGL_PBUFFER_BIT, EGL_RENDERABLE_TYPE, EGL_OPENGL_ES3_BIT_KHR,
                               EGL_NONE};
        // At most one config is asked for, so a count of 1 means that the fixture's config was
        // filled in.
        EGLint count = 0;
        ASSERT_EQ(EGL_TRUE, Egl().eglChooseConfig(dpy, want, &config, 1, &count));
        ASSERT_EQ(1, count);
    }
    // A current OpenGL ES 3.2 context on a new pbuffer, until EndCurrent.
    void BeginCurrent() { MakeCurrent(kCacheContext); }
    // Unbinds the context from the thread before DropCurrent gives it up. A test that terminates
    // the display calls this first.
    void EndCurrent()
    {
        ASSERT_EQ(EGL_TRUE, Egl().eglMakeCurrent(dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT));
        DropCurrent();
    }
    cctx_context* DriverContext() const { return gl->driver_context; }

    // Compiles the source in a new vertex shader as glCompileShader will:
    // the shader's result, usable flag and cache-hit flag.
    void Compile(const char* source, uint32_t& usable, uint32_t& hit)
    {
        // Usable and hit are set only if the shader was created and took its source, so callers
        // give them starting values.
        cctx_context* driver = DriverContext();
        cpom_shader* shader = cpom_shader_create(driver, CPOM_SHADER_VERTEX);
        ASSERT_NE(shader, nullptr);
        // One string with a null length array: the source must end in a NUL.
        ASSERT_EQ(cpom_shader_set_source(shader, driver, 1, &source, nullptr), GLES_STATUS_OK);
        // The compiler context is null when the display has no blob-cache functions. The compile
        // still succeeds then, but nothing is looked up or stored.
        EXPECT_EQ(cpom_shader_compile(driver, shader, cpom_get_compiler_context(driver)), GLES_STATUS_OK);
        // Both flags are read before the release, after which the shader must not be touched.
        usable = cpom_shader_is_compiled(shader);
        hit = shader->cache_hit;
        cpom_shader_release(shader);
    }
};

TEST_F(GlesShaderCacheEgl, TheSameSourceReachesTheCompilerOnceAcrossContextsAndProcesses)
{
    // The recording spans both contexts, so the counts below are running totals: 1 after the first
    // compile, and still 1 after the repeat and after the compile in the new context.
    CmpbeTestRecording recording;
    ASSERT_NO_FATAL_FAILURE(InitialiseWithCache());
    ASSERT_NO_FATAL_FAILURE(BeginCurrent());
    ASSERT_NE(cpom_get_compiler_context(DriverContext()), nullptr) << "the display's functions reached CPOM";
    uint32_t usable = 0, hit = 0;
    Compile(kCachedVertex, usable, hit);
    EXPECT_EQ(usable, 1u);
    EXPECT_EQ(hit, 0u);
    EXPECT_EQ(StandInCompileCalls(), 1u);
    EXPECT_FALSE(g_app_cache.empty()) << "the compiled shader went to the application's cache";
    Compile(kCachedVertex, usable, hit);
    EXPECT_EQ(usable, 1u);
    EXPECT_EQ(hit, 1u);
    EXPECT_EQ(StandInCompileCalls(), 1u) << "the second compile is a cache hit";
    ASSERT_NO_FATAL_FAILURE(EndCurrent());

    // A new context after the display was terminated and initialised
    // again; the application hands it the same cache.
    ASSERT_EQ(EGL_TRUE, Egl().eglTerminate(dpy));
    // g_app_cache is not cleared in between, so the record stored by the first context is still
    // offered. The function pointers do have to be set again.
    ASSERT_NO_FATAL_FAILURE(InitialiseWithCache());
    ASSERT_NO_FATAL_FAILURE(BeginCurrent());
    Compile(kCachedVertex, usable, hit);
    EXPECT_EQ(usable, 1u);
    EXPECT_EQ(hit, 1u);
    EXPECT_EQ(StandInCompileCalls(), 1u) << "a new context hits the stored cache";
    ASSERT_NO_FATAL_FAILURE(EndCurrent());

    // A new process with the stored cache.
    char path[] = "/tmp/cpom_cache_XXXXXX";
    // mkstemp replaces the X characters in place, so path has to be a writable array. Only the
    // unique name is needed here, as WriteAppCache opens the file again by name.
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    ASSERT_TRUE(WriteAppCache(path));
    // A fork alone would hand the child a copy of the map and of the loaded driver. The execv
    // below replaces that image, so the child can get the records only from the file.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Set in the child only. The parent's environment stays without it, so the child test
        // skips itself when the parent's own run reaches it.
        setenv(kAppCacheFileVariable, path, 1);
        char filter[] = "--gtest_filter=GlesShaderCacheEgl.ChildProcessHitsTheStoredCache";
        char* const argv[] = {const_cast<char*>("/proc/self/exe"), filter, nullptr};
        execv("/proc/self/exe", argv);
        // Reached only if execv fails. The non-zero status fails the parent's check, and _exit
        // skips the exit handlers and buffered output inherited from the parent.
        _exit(127);
    }
    int status = 0;
    // The file may be removed only after the child has ended, since the child reads it during its
    // run.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    unlink(path);
    // The exit status has a meaning only for a normal exit, so a child ended by a signal is caught
    // here first.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the child process compiled without a cache hit, or failed";
}

// Run by the test above in a process of its own.
TEST_F(GlesShaderCacheEgl, ChildProcessHitsTheStoredCache)
{
    const char* path = getenv(kAppCacheFileVariable);
    if (path == nullptr) {
        GTEST_SKIP() << "runs only as the child of the test above";
    }
    // Loading has to happen in the test body, because SetUp empties the map.
    ASSERT_TRUE(ReadAppCache(path));
    ASSERT_FALSE(g_app_cache.empty());
    CmpbeTestRecording recording;
    ASSERT_NO_FATAL_FAILURE(InitialiseWithCache());
    ASSERT_NO_FATAL_FAILURE(BeginCurrent());
    uint32_t usable = 0, hit = 0;
    Compile(kCachedVertex, usable, hit);
    EXPECT_EQ(usable, 1u);
    EXPECT_EQ(hit, 1u);
    // The recording belongs to this process, so 0 means that even the first compile here was
    // served from the file's record.
    EXPECT_EQ(StandInCompileCalls(), 0u);
    ASSERT_NO_FATAL_FAILURE(EndCurrent());
}

// Takes the same steps as InitialiseWithCache but leaves the two pointers unset. Both compiles
// then reach the compiler, giving a count of 2, and the map stays empty.
TEST_F(GlesShaderCacheEgl, WithoutTheApplicationsFunctionsNothingIsCached)
{
    CmpbeTestRecording recording;
    ASSERT_EQ(EGL_TRUE, Egl().eglInitialize(dpy, nullptr, nullptr));
    const EGLint want[] = {EGL_SURFACE_TYPE, EGL_PBUFFER_BIT, EGL_RENDERABLE_TYPE, EGL_OPENGL_ES3_BIT_KHR, EGL_NONE};
    EGLint count = 0;
    ASSERT_EQ(EGL_TRUE, Egl().eglChooseConfig(dpy, want, &config, 1, &count));
    ASSERT_NO_FATAL_FAILURE(BeginCurrent());
    EXPECT_EQ(cpom_get_compiler_context(DriverContext()), nullptr);
    uint32_t usable = 0, hit = 0;
    Compile(kCachedVertex, usable, hit);
    Compile(kCachedVertex, usable, hit);
    EXPECT_EQ(usable, 1u);
    EXPECT_EQ(hit, 0u);
    EXPECT_EQ(StandInCompileCalls(), 2u);
    EXPECT_TRUE(g_app_cache.empty());
    ASSERT_NO_FATAL_FAILURE(EndCurrent());
}

// The display's custom blob-cache functions reach the driver context of
// every context made on it.  One owner for the whole process: the driver
// context keeps the first it is given, and it may outlive this test.
TEST_F(GlesShaderCacheEgl, TheDisplaysCustomCacheBecomesTheDriverContextsOwner)
{
    // Only the address is compared, not the value. It is static because the driver context keeps
    // the pointer beyond this test.
    static const int kOwner = 0;
    void (*register_callbacks)(EGLDisplay, const void*) = nullptr;
    ASSERT_NO_FATAL_FAILURE(Resolve(register_callbacks, "egl_register_gles_blob_cache_custom_callbacks"));
    ASSERT_EQ(EGL_TRUE, Egl().eglInitialize(dpy, nullptr, nullptr));
    // Registered after the display is initialised and before the context is made, so that the new
    // context can take the owner over from the display.
    register_callbacks(dpy, &kOwner);
    ASSERT_EQ(EGL_SUCCESS, Egl().eglGetError());
    const EGLint want[] = {EGL_SURFACE_TYPE, EGL_PBUFFER_BIT, EGL_RENDERABLE_TYPE, EGL_OPENGL_ES3_BIT_KHR, EGL_NONE};
    EGLint count = 0;
    ASSERT_EQ(EGL_TRUE, Egl().eglChooseConfig(dpy, want, &config, 1, &count));
    ASSERT_NO_FATAL_FAILURE(BeginCurrent());
    EXPECT_EQ(cpom_get_custom_blob_cache(DriverContext()), &kOwner);
    ASSERT_NO_FATAL_FAILURE(EndCurrent());
}

// The compiled binary of a source, with the version words the compiler
// writes set for this one compile.
std::vector<uint8_t> CompiledStageBinary(cctx_context* driver, cpom_shader_type type, const char* source,
                                    const uint32_t* version)
{
    // An empty vector stands for a failure at any step, and callers assert on it. The version
    // words are a global setting of the compiler hooks, so they are put back before returning, on
    // failure too.
    cmpbe_test_set_version_words(version);
    cpom_shader* shader = cpom_shader_create(driver, type);
    std::vector<uint8_t> binary;
    // The null compiler context keeps this compile off the cache. The cases reuse the same source,
    // and a cached binary would carry the version words of an earlier case.
    if (shader != nullptr && cpom_shader_set_source(shader, driver, 1, &source, nullptr) == GLES_STATUS_OK &&
        cpom_shader_compile(driver, shader, nullptr) == GLES_STATUS_OK && cpom_shader_is_compiled(shader) != 0) {
        // The bytes are copied out because they belong to the shader, which is released next.
        binary.assign(shader->compiled, shader->compiled + shader->compiled_size);
    }
    cpom_shader_release(shader);
    cmpbe_test_set_version_words(nullptr);
    return binary;
}

// The vertex binary carries the words 1, 0, 1, 1 and each case varies those of the fragment
// binary. A different first or third word fails the check, while a different second word passes:
// 1, 5, 1, 1 is accepted and 1, 0, 2, 1 is not.
TEST_F(GlesShaderCacheEgl, StageBinariesMustShareLanguageAndVersionWords)
{
    CmpbeTestRecording recording;
    ASSERT_NO_FATAL_FAILURE(InitialiseWithCache());
    ASSERT_NO_FATAL_FAILURE(BeginCurrent());
    cctx_context* driver = DriverContext();
    const char fragment[] = "#version 300 es\nprecision mediump float;\nout vec4 c;\nvoid main() { c = vec4(1.0); }\n";
    const uint32_t base[4] = {1, 0, 1, 1};
    const std::vector<uint8_t> vertex = CompiledStageBinary(driver, CPOM_SHADER_VERTEX, kCachedVertex, base);
    ASSERT_FALSE(vertex.empty());
    struct Case {
        const char* what;
        uint32_t version[4];
        // Whether the check gets an info log. Without one, a mismatch is not reported and the
        // result is still GLES_STATUS_OK.
        bool with_log;
        int result;
        const char* log;
    };
    const Case cases[] = {
        {"same words", {1, 0, 1, 1}, true, GLES_STATUS_OK, ""},
        {"second word differs", {1, 5, 1, 1}, true, GLES_STATUS_OK, ""},
        {"third word differs", {1, 0, 2, 1}, true, GLES_STATUS_FAILED, "L0001 Shader binaries are not compatible\n"},
        {"first word differs", {2, 0, 1, 1}, true, GLES_STATUS_FAILED, "L0001 Shader binaries are not compatible\n"},
        {"third word differs, no log", {1, 0, 2, 1}, false, GLES_STATUS_OK, ""},
    };
    cpom_module* module = driver->cpom;
    for (const Case& c : cases) {
        const std::vector<uint8_t> frag = CompiledStageBinary(driver, CPOM_SHADER_FRAGMENT, fragment, c.version);
        ASSERT_FALSE(frag.empty());
        cpom_stage_binary binaries[CPOM_STAGE_COUNT] = {};
        // The entries only point into the two vectors, so both must stay alive and unchanged until
        // the check is done. The other stages stay zeroed.
        binaries[CPOM_STAGE_VERTEX] = {vertex.data(), static_cast<uint32_t>(vertex.size())};
        binaries[CPOM_STAGE_FRAGMENT] = {frag.data(), static_cast<uint32_t>(frag.size())};
        cpom_link_check work = {};
        work.stage_mask = 0x22;
        cpom_info_log log;
        cpom_info_log_init(&log);
        // The mutex is held from taking the mark on the module's link allocator until that mark is
        // freed. The results in work are looked at before the free.
        pthread_mutex_lock(&module->link_mutex);
        cmem_linear_mark* mark = cmem_linear_alloc_block(&module->link_linear);
        EXPECT_EQ(cpom_check_stage_binaries(driver, binaries, CPOM_STAGE_COUNT, &work, c.with_log ? &log : nullptr),
                  c.result)
            << c.what;
        if (c.result == GLES_STATUS_OK) {
            EXPECT_NE(work.chunks[CPOM_ROOT_VERTEX], nullptr) << c.what;
            EXPECT_NE(work.chunks[CPOM_ROOT_FRAGMENT], nullptr) << c.what;
            // In the case without a log the fragment's third word is 2, so reading 1 here shows
            // that the vertex stage's words were not overwritten.
            EXPECT_EQ(work.version[2], 1u) << "the first stage's words are kept";
            EXPECT_NE(work.language, 0u);
        }
        cmem_linear_free(mark);
        pthread_mutex_unlock(&module->link_mutex);
        // A log that was never written to may have no text at all, which counts as empty.
        const char* text = cpom_info_log_text(&log);
        EXPECT_STREQ(text != nullptr ? text : "", c.log) << c.what;
        cpom_info_log_clear(&log);
    }
    // A fragment binary of another shader language: its version record is
    // found by a second word no other part of the binary holds, and the
    // language word after the four version words is changed.
    {
        // The second word can be any value without failing the check, so it can serve as a marker
        // and leaves the language word as the only cause of a mismatch.
        const uint32_t marked[4] = {1, 0x0B5E55EDu, 1, 1};
        std::vector<uint8_t> frag = CompiledStageBinary(driver, CPOM_SHADER_FRAGMENT, fragment, marked);
        ASSERT_FALSE(frag.empty());
        size_t found = 0;
        size_t at = 0;
        // 20 bytes are the four version words plus the language word after them. The bound keeps
        // the later read and write of that word inside the binary, and a binary under 20 bytes is
        // not searched.
        for (size_t i = 0; i + 20 <= frag.size(); i += 4) {
            if (memcmp(frag.data() + i, marked, sizeof(marked)) == 0) {
                ++found;
                at = i + sizeof(marked);
            }
        }
        // Stops before the patch below if the record was not found or was ambiguous; at would
        // otherwise not point at a known language word.
        ASSERT_EQ(found, 1u) << "the fragment binary holds one version record";
        uint32_t language = 0;
        memcpy(&language, frag.data() + at, 4);
        // Flipping one bit gives a different word whatever the compiler wrote there.
        language ^= 0x100;
        memcpy(frag.data() + at, &language, 4);
        // As with the version words, a language mismatch fails only when there is a log to report
        // it in.
        for (const bool with_log : {true, false}) {
            cpom_stage_binary binaries[CPOM_STAGE_COUNT] = {};
            binaries[CPOM_STAGE_VERTEX] = {vertex.data(), static_cast<uint32_t>(vertex.size())};
            binaries[CPOM_STAGE_FRAGMENT] = {frag.data(), static_cast<uint32_t>(frag.size())};
            cpom_link_check work = {};
            work.stage_mask = 0x22;
            cpom_info_log log;
            cpom_info_log_init(&log);
            pthread_mutex_lock(&module->link_mutex);
            cmem_linear_mark* mark = cmem_linear_alloc_block(&module->link_linear);
            EXPECT_EQ(cpom_check_stage_binaries(driver, binaries, CPOM_STAGE_COUNT, &work, with_log ? &log : nullptr),
                      with_log ? GLES_STATUS_FAILED : GLES_STATUS_OK);
            cmem_linear_free(mark);
            pthread_mutex_unlock(&module->link_mutex);
            const char* text = cpom_info_log_text(&log);
            EXPECT_STREQ(text != nullptr ? text : "", with_log ? "L0001 Shader languages do not match.\n" : "");
            cpom_info_log_clear(&log);
        }
    }
    // A binary the reader cannot parse.
    const uint8_t junk[32] = {'D', 'B', 'S', '2'};
    cpom_stage_binary binaries[CPOM_STAGE_COUNT] = {};
    binaries[CPOM_STAGE_VERTEX] = {vertex.data(), static_cast<uint32_t>(vertex.size())};
    binaries[CPOM_STAGE_FRAGMENT] = {junk, sizeof(junk)};
    cpom_link_check work = {};
    work.stage_mask = 0x22;
    cpom_info_log log;
    cpom_info_log_init(&log);
    pthread_mutex_lock(&module->link_mutex);
    cmem_linear_mark* mark = cmem_linear_alloc_block(&module->link_linear);
    EXPECT_EQ(cpom_check_stage_binaries(driver, binaries, CPOM_STAGE_COUNT, &work, &log), GLES_STATUS_FAILED);
    // A stage limit below the fragment stage never reads it.
    cpom_link_check limited = {};
    // A fresh work record, so that nothing left by the failed check above reaches this one.
    limited.stage_mask = 0x22;
    // The stage count is an exclusive limit: passing CPOM_STAGE_FRAGMENT looks only at the stages
    // before it, although the mask is the same as above.
    EXPECT_EQ(cpom_check_stage_binaries(driver, binaries, CPOM_STAGE_FRAGMENT, &limited, nullptr), GLES_STATUS_OK);
    // One mark was taken before both checks, so this single free covers them both.
    cmem_linear_free(mark);
    pthread_mutex_unlock(&module->link_mutex);
    EXPECT_STREQ(cpom_info_log_text(&log), "L0001 Invalid shader type loaded\n");
    cpom_info_log_clear(&log);
    ASSERT_NO_FATAL_FAILURE(EndCurrent());
}

// An application's compiles through the GL shader commands: the same source
// twice reaches the compiler once, a damaged cache value is recompiled (and
// stored whole again), and a source the compiler rejects reports its
// message through the shader's info log without being cached.
TEST_F(GlesShaderCacheEgl, TheShaderCommandsCompileThroughTheApplicationsCache)
{
    CmpbeTestRecording recording;
    ASSERT_NO_FATAL_FAILURE(InitialiseWithCache());
    ASSERT_NO_FATAL_FAILURE(BeginCurrent());
    // Results go out through references because ASSERT needs a function that returns void. The
    // error check comes last, so it covers the whole sequence of commands.
    const auto compile = [](const char* source, GLint& status, std::string& log) {
        const GLuint shader = Egl().glCreateShader(GL_VERTEX_SHADER);
        ASSERT_NE(shader, 0u);
        Egl().glShaderSource(shader, 1, &source, nullptr);
        Egl().glCompileShader(shader);
        Egl().glGetShaderiv(shader, GL_COMPILE_STATUS, &status);
        GLint length = -1;
        Egl().glGetShaderiv(shader, GL_INFO_LOG_LENGTH, &length);
        // At least one byte of room, so the log call gets a usable buffer even when the length is
        // 0.
        std::vector<char> text(static_cast<size_t>(length > 0 ? length : 1), '\0');
        GLsizei written = -1;
        Egl().glGetShaderInfoLog(shader, static_cast<GLsizei>(text.size()), &written, text.data());
        log.assign(text.data(), static_cast<size_t>(written > 0 ? written : 0));
        // GL_INFO_LOG_LENGTH counts the closing NUL and the written count does not: a log of 10
        // characters reports 11 and writes 10, while an empty log gives 0 for both.
        EXPECT_EQ(length > 0 ? length - 1 : 0, written);
        Egl().glDeleteShader(shader);
        EXPECT_EQ(Egl().glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    };
    GLint status = 0;
    std::string log;
    ASSERT_NO_FATAL_FAILURE(compile(kCachedVertex, status, log));
    EXPECT_EQ(status, GL_TRUE);
    EXPECT_EQ(StandInCompileCalls(), 1u);
    ASSERT_EQ(g_app_cache.size(), 1u) << "one compiled-shader record";
    // Key and value are copied, since the loop below overwrites the record in the map and compares
    // against this one.
    const std::string key = g_app_cache.begin()->first;
    const std::vector<uint8_t> whole = g_app_cache.begin()->second;
    ASSERT_GT(whole.size(), 21u);
    ASSERT_NO_FATAL_FAILURE(compile(kCachedVertex, status, log));
    EXPECT_EQ(status, GL_TRUE);
    EXPECT_EQ(StandInCompileCalls(), 1u) << "the second compile is a hit";

    // Damaged values: each is a miss, compiled again and stored whole.
    uint64_t binary_size = 0;
    // The damages rely on the record's layout: the binary size in the first 8 bytes, the log size
    // in the 8 bytes from offset 12, and the binary followed by the log from offset 21.
    memcpy(&binary_size, whole.data(), 8);
    struct Damage {
        const char* what;
        std::vector<uint8_t> value;
    };
    std::vector<Damage> damages;
    // The sizes in the header now claim one byte more than the value holds.
    damages.push_back({"truncated", std::vector<uint8_t>(whole.begin(), whole.end() - 1)});
    damages.push_back({"header only", std::vector<uint8_t>(whole.begin(), whole.begin() + 21)});
    std::vector<uint8_t> past = whole;
    // Larger than the whole value whatever the binary's size is: with a 100-byte binary and a
    // 121-byte record it claims 221 bytes.
    const uint64_t too_long = binary_size + whole.size();
    memcpy(past.data(), &too_long, 8);
    damages.push_back({"binary size past the value", past});
    // A log without its NUL: one log byte, the binary one byte shorter.
    std::vector<uint8_t> unterminated = whole;
    const uint64_t shorter = binary_size - 1;
    const uint64_t one = 1;
    memcpy(unterminated.data(), &shorter, 8);
    memcpy(unterminated.data() + 12, &one, 8);
    // The length still agrees with the sizes, so the missing NUL is the only fault. With a binary
    // size of 100 the value is 121 bytes: the header, 99 binary bytes and one log byte, which
    // becomes 'x'.
    unterminated.resize(21 + binary_size);
    unterminated.back() = 'x';
    damages.push_back({"log without its NUL", unterminated});
    // Starts at the one compile already made. The four damaged values raise it to 5.
    uint32_t calls = 1;
    for (const Damage& d : damages) {
        // Stored under the original key, so the next compile of the same source finds the damaged
        // value.
        g_app_cache[key] = d.value;
        ASSERT_NO_FATAL_FAILURE(compile(kCachedVertex, status, log));
        EXPECT_EQ(status, GL_TRUE) << d.what;
        EXPECT_EQ(StandInCompileCalls(), ++calls) << d.what << " is a miss";
        // The comparison is byte for byte, so it also needs the compiler to give the same output
        // for the same source.
        EXPECT_EQ(g_app_cache[key], whole) << d.what << ": the recompile stores the whole record";
    }

    // A rejected source: its compiler message is the info log; nothing is
    // cached for it.
    const size_t records = g_app_cache.size();
    const char broken[] = "#version 300 es\nvoid main() { gl_Position = missing_name; }\n";
    // The second round would be a hit if the failure had been stored. With calls at 5, the rounds
    // expect 6 and 7.
    for (int round = 0; round < 2; ++round) {
        ASSERT_NO_FATAL_FAILURE(compile(broken, status, log));
        EXPECT_EQ(status, GL_FALSE);
        EXPECT_NE(log.find("missing_name"), std::string::npos) << log;
        EXPECT_EQ(StandInCompileCalls(), calls + 1 + round) << "a failed compile is never a hit";
    }
    EXPECT_EQ(g_app_cache.size(), records);
    ASSERT_NO_FATAL_FAILURE(EndCurrent());
}

}  // namespace
