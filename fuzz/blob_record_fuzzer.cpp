// Blob-cache records the application's EGL_ANDROID_blob_cache get callback
// hands back: every look-up answers the input, and a link of each of the
// session's pairs runs over it.  Seeds are the records the driver stored
// while the pairs were linked with a cache that kept them.
#include <map>
#include <string>

#include "fuzz/fuzz_target.h"
#include "fuzz/gles_session.h"

namespace {

// Runs links whose cached records come from the fuzzer, through a pair of blob-cache callbacks.
// While g_recording is true, Set keeps what the driver stores and Get misses; once it is false,
// Set drops writes and Get serves the current input whatever the key. KrelFuzzSeeds links in the
// first mode and then hands out the stored values, LLVMFuzzerTestOneInput links in the second.
bool g_recording = true;
std::map<std::string, std::vector<uint8_t>> g_stored;
const uint8_t* g_input = nullptr;
size_t g_inputSize = 0;

void Set(const void* key, EGLsizeiANDROID keySize, const void* value, EGLsizeiANDROID valueSize)
{
    if (g_recording) {
        const auto* bytes = static_cast<const uint8_t*>(value);
        g_stored[std::string(static_cast<const char*>(key), static_cast<size_t>(keySize))].assign(
            bytes, bytes + valueSize);
    }
}

EGLsizeiANDROID Get(const void*, EGLsizeiANDROID, void* value, EGLsizeiANDROID valueSize)
{
    if (g_recording) {
        return 0;
    }
    const auto size = static_cast<EGLsizeiANDROID>(g_inputSize);
    // The full size is returned even when nothing is copied, so the caller can tell that its
    // buffer was too small: a 300-byte input against a 256-byte buffer copies nothing and returns
    // 300.
    if (value != nullptr && valueSize >= size && g_inputSize != 0) {
        std::memcpy(value, g_input, g_inputSize);
    }
    return size;
}

void SetUpCache()
{
    // EGL accepts the callbacks only once for a display, and both entry points come through here.
    static bool done = false;
    if (done) {
        return;
    }
    done = true;
    FuzzGles::Session& gl = FuzzGles::Session::Get();
    auto setFuncs = reinterpret_cast<PFNEGLSETBLOBCACHEFUNCSANDROIDPROC>(
        gl.eglGetProcAddress("eglSetBlobCacheFuncsANDROID"));
    if (setFuncs == nullptr) {
        std::fprintf(stderr, "fuzz: no eglSetBlobCacheFuncsANDROID\n");
        std::abort();
    }
    setFuncs(gl.display, Set, Get);
    gl.MakeCurrent();
}

}  // namespace

extern "C" void KrelFuzzSeeds(void (*add)(const uint8_t* data, size_t size))
{
    SetUpCache();
    FuzzGles::Session& gl = FuzzGles::Session::Get();
    for (const FuzzGles::Pair& pair : FuzzGles::kPairs) {
        gl.glDeleteProgram(gl.Program(pair.vertex, pair.fragment));
    }
    for (const auto& [key, value] : g_stored) {
        add(value.data(), value.size());
    }
    g_recording = false;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    SetUpCache();
    // libFuzzer never calls KrelFuzzSeeds, so the switch out of recording has to be made here as
    // well.
    g_recording = false;
    g_input = data;
    g_inputSize = size;
    FuzzGles::Session& gl = FuzzGles::Session::Get();
    for (const FuzzGles::Pair& pair : FuzzGles::kPairs) {
        const GLuint program = gl.Program(pair.vertex, pair.fragment);
        if (gl.Linked(program)) {
            gl.TouchUniforms(program);
        }
        gl.glDeleteProgram(program);
    }
    gl.ClearErrors();
    return 0;
}
