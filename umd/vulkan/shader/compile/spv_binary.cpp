#include "umd/vulkan/shader/compile/spv_binary.h"

#include <glslang/Include/ResourceLimits.h>
#include <glslang/SPIRV/GlslangToSpv.h>
#include <pthread.h>
#include <time.h>

#include <cstddef>
#include <cstdlib>
#include <vector>

#include "umd/utils/dbg/dbg_log.h"
#include "umd/utils/secure/securec.h"

// Not in glslang's public headers: the keys its process set-up makes
// (OS_TLSIndex values, null when there is none) and the call that frees one.
namespace glslang {
extern void* ThreadInitializeIndex;
extern void* PoolIndex;
bool OS_FreeTLSIndex(void* index);
}  // namespace glslang

namespace Core {
namespace ShaderGenerator {
namespace {

// Text without a #version line is taken as this version, which has none of
// the ES constructs the driver writes: such text fails.
constexpr int DEFAULT_GLSL_VERSION = 110;
constexpr int GLSL_DIALECT_VERSION = 100;
constexpr EShMessages MESSAGES = static_cast<EShMessages>(EShMsgSpvRules | EShMsgVulkanRules);

// The limits every internal shader is parsed against.
constexpr TBuiltInResource INTERNAL_RESOURCES = {
    .maxLights = 8,
    .maxClipPlanes = 1,
    .maxTextureUnits = 8,
    .maxTextureCoords = 8,
    .maxVertexAttribs = 16,
    .maxVertexUniformComponents = 16384,
    .maxVaryingFloats = 128,
    .maxVertexTextureImageUnits = 500000,
    .maxCombinedTextureImageUnits = 3000000,
    .maxTextureImageUnits = 3000000,
    .maxFragmentUniformComponents = 16384,
    .maxDrawBuffers = 8,
    .maxVertexUniformVectors = 4096,
    .maxVaryingVectors = 32,
    .maxFragmentUniformVectors = 4096,
    .maxVertexOutputVectors = 32,
    .maxFragmentInputVectors = 32,
    .minProgramTexelOffset = -8,
    .maxProgramTexelOffset = 7,
    .maxClipDistances = 8,
    .maxComputeWorkGroupCountX = 65535,
    .maxComputeWorkGroupCountY = 65535,
    .maxComputeWorkGroupCountZ = 65535,
    .maxComputeWorkGroupSizeX = 512,
    .maxComputeWorkGroupSizeY = 512,
    .maxComputeWorkGroupSizeZ = 512,
    .maxComputeUniformComponents = 16384,
    .maxComputeTextureImageUnits = 500000,
    .maxComputeImageUniforms = 500000,
    .maxComputeAtomicCounters = 0,
    .maxComputeAtomicCounterBuffers = 0,
    .maxVaryingComponents = 128,
    .maxVertexOutputComponents = 128,
    .maxGeometryInputComponents = 128,
    .maxGeometryOutputComponents = 128,
    .maxFragmentInputComponents = 128,
    .maxImageUnits = 3000000,
    .maxCombinedImageUnitsAndFragmentOutputs = 8,
    .maxCombinedShaderOutputResources = 500000,
    .maxImageSamples = 0,
    .maxVertexImageUniforms = 0,
    .maxTessControlImageUniforms = 0,
    .maxTessEvaluationImageUniforms = 0,
    .maxGeometryImageUniforms = 0,
    .maxFragmentImageUniforms = 500000,
    .maxCombinedImageUniforms = 500000,
    .maxGeometryTextureImageUnits = 500000,
    .maxGeometryOutputVertices = 256,
    .maxGeometryTotalOutputComponents = 1024,
    .maxGeometryUniformComponents = 32,
    .maxGeometryVaryingComponents = 128,
    .maxTessControlInputComponents = 128,
    .maxTessControlOutputComponents = 128,
    .maxTessControlTextureImageUnits = 500000,
    .maxTessControlUniformComponents = 32,
    .maxTessControlTotalOutputComponents = 4096,
    .maxTessEvaluationInputComponents = 128,
    .maxTessEvaluationOutputComponents = 128,
    .maxTessEvaluationTextureImageUnits = 500000,
    .maxTessEvaluationUniformComponents = 32,
    .maxTessPatchComponents = 120,
    .maxPatchVertices = 32,
    .maxTessGenLevel = 64,
    .maxViewports = 1,
    .maxVertexAtomicCounters = 0,
    .maxTessControlAtomicCounters = 0,
    .maxTessEvaluationAtomicCounters = 0,
    .maxGeometryAtomicCounters = 0,
    .maxFragmentAtomicCounters = 0,
    .maxCombinedAtomicCounters = 0,
    .maxAtomicCounterBindings = 0,
    .maxVertexAtomicCounterBuffers = 0,
    .maxTessControlAtomicCounterBuffers = 0,
    .maxTessEvaluationAtomicCounterBuffers = 0,
    .maxGeometryAtomicCounterBuffers = 0,
    .maxFragmentAtomicCounterBuffers = 0,
    .maxCombinedAtomicCounterBuffers = 0,
    .maxAtomicCounterBufferSize = 0,
    .maxTransformFeedbackBuffers = 0,
    .maxTransformFeedbackInterleavedComponents = 0,
    .maxCullDistances = 8,
    .maxCombinedClipAndCullDistances = 8,
    .maxSamples = 3000000,
    .maxMeshOutputVerticesNV = 0,
    .maxMeshOutputPrimitivesNV = 0,
    .maxMeshWorkGroupSizeX_NV = 0,
    .maxMeshWorkGroupSizeY_NV = 0,
    .maxMeshWorkGroupSizeZ_NV = 0,
    .maxTaskWorkGroupSizeX_NV = 0,
    .maxTaskWorkGroupSizeY_NV = 0,
    .maxTaskWorkGroupSizeZ_NV = 0,
    .maxMeshViewCountNV = 0,
    .maxMeshOutputVerticesEXT = 0,
    .maxMeshOutputPrimitivesEXT = 0,
    .maxMeshWorkGroupSizeX_EXT = 0,
    .maxMeshWorkGroupSizeY_EXT = 0,
    .maxMeshWorkGroupSizeZ_EXT = 0,
    .maxTaskWorkGroupSizeX_EXT = 0,
    .maxTaskWorkGroupSizeY_EXT = 0,
    .maxTaskWorkGroupSizeZ_EXT = 0,
    .maxMeshViewCountEXT = 0,
    .maxDualSourceDrawBuffersEXT = 1,
    .limits =
        {
            .nonInductiveForLoops = true,
            .whileLoops = true,
            .doWhileLoops = true,
            .generalUniformIndexing = true,
            .generalAttributeMatrixVectorIndexing = true,
            .generalVaryingIndexing = true,
            .generalSamplerIndexing = true,
            .generalVariableIndexing = true,
            .generalConstantMatrixVectorIndexing = true,
        },
};
// 102 limits and the nine language flags (420 bytes with the padding): a
// glslang with more fields would leave the new ones unset.
static_assert(offsetof(TBuiltInResource, limits) == 102 * sizeof(int) && sizeof(TLimits) == 9 &&
                  sizeof(TBuiltInResource) == 420,
              "the resource record names every limit of this glslang");

void LogLine(const char* text)
{
    if (text != nullptr) {
        KREL_LOG_WARN(LOG_MODULE_VK, "%s", text);
    }
}

// The load-time compile: glslang's first compile of the process builds its
// symbol tables, so it happens here rather than on the first transfer.  It
// holds a process reference of its own, which it gives back when done.
const char* const WARM_UP_SHADER = "#version 320 es\nprecision highp int;\nprecision highp float;\nvoid main()\n{}";

void* WarmUpAllocate(void*, size_t size, size_t, VkSystemAllocationScope)
{
    return size == 0 ? nullptr : malloc(size);
}

void WarmUpFree(void*, void* memory)
{
    free(memory);
}

// The thread's names, by which a process can tell where the warm-up is: it
// waits under the first and compiles under the second; once neither is
// left, the warm-up has ended.
constexpr const char* WARM_UP_WAIT_NAME = "glsl-warm-wait";
constexpr const char* WARM_UP_THREAD_NAME = "glsl-warm-up";
// The compile waits this long after the load before it starts.  A process
// that only probes the driver (an instance made and destroyed, a device
// opened to read its properties) unloads it sooner, and unloading must wait
// for a compile that has begun (about a tenth of a second of one core and
// some 25 MiB at its peak): such a process never pays for it.  An
// application that goes on to record work is rarely at its first transfer
// this soon.
constexpr long WARM_UP_DELAY_NS = 250L * 1000 * 1000;

pthread_t g_warmUpThread;
bool g_warmUpStarted = false;
pthread_mutex_t g_warmUpMutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t g_warmUpCancel;
bool g_warmUpCancelled = false;

// Waits out the delay; false when the library is being unloaded first.
bool AwaitWarmUpStart()
{
    timespec until{};
    (void)clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_nsec += WARM_UP_DELAY_NS;
    until.tv_sec += until.tv_nsec / 1000000000L;
    until.tv_nsec %= 1000000000L;
    (void)pthread_mutex_lock(&g_warmUpMutex);
    int waited = 0;
    while (!g_warmUpCancelled && waited == 0) {
        waited = pthread_cond_timedwait(&g_warmUpCancel, &g_warmUpMutex, &until);
    }
    const bool start = !g_warmUpCancelled;
    (void)pthread_mutex_unlock(&g_warmUpMutex);
    return start;
}

void* WarmUp(void*)
{
    (void)pthread_setname_np(pthread_self(), WARM_UP_WAIT_NAME);
    if (AwaitWarmUpStart()) {
        (void)pthread_setname_np(pthread_self(), WARM_UP_THREAD_NAME);
        const HostMemAllocator allocator(nullptr, WarmUpAllocate, WarmUpFree, VK_SYSTEM_ALLOCATION_SCOPE_MAX_ENUM);
        allocator.DeleteObject(ConvertGlslToSpv(WARM_UP_SHADER, GLSLANG_STAGE_FRAGMENT, allocator));
    }
    glslang::FinalizeProcess();
    return nullptr;
}

// A child forked while the warm-up ran has no such thread: its exit must
// not wait for it.
void ForgetWarmUpInChild()
{
    g_warmUpStarted = false;
}

bool StartWarmUp()
{
    pthread_condattr_t attributes;
    if (pthread_condattr_init(&attributes) != 0) {
        return false;
    }
    const bool made = pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC) == 0 &&
                      pthread_cond_init(&g_warmUpCancel, &attributes) == 0;
    (void)pthread_condattr_destroy(&attributes);
    if (!made) {
        return false;
    }
    if (pthread_create(&g_warmUpThread, nullptr, WarmUp, nullptr) != 0) {
        (void)pthread_cond_destroy(&g_warmUpCancel);
        return false;
    }
    return true;
}

__attribute__((constructor)) void GlslangInitializeProcess()
{
    glslang::InitializeProcess();
    glslang::InitializeProcess();
    (void)pthread_atfork(nullptr, nullptr, ForgetWarmUpInChild);
    g_warmUpStarted = StartWarmUp();
    if (!g_warmUpStarted) {
        glslang::FinalizeProcess();
    }
}

// The warm-up runs this library's code: it must end before the library
// is unmapped, whether by dlclose or at process exit.  One still waiting
// gives up at once.
__attribute__((destructor)) void GlslangFinalizeProcess()
{
    if (g_warmUpStarted) {
        (void)pthread_mutex_lock(&g_warmUpMutex);
        g_warmUpCancelled = true;
        (void)pthread_cond_signal(&g_warmUpCancel);
        (void)pthread_mutex_unlock(&g_warmUpMutex);
        (void)pthread_join(g_warmUpThread, nullptr);
        (void)pthread_cond_destroy(&g_warmUpCancel);
        g_warmUpStarted = false;
    }
    glslang::FinalizeProcess();
    // glslang's process set-up makes two thread-specific keys that its
    // finalisation leaves allocated: a process loading and unloading the
    // driver again and again used up its 1,024 keys two at a time, and from
    // about the 511th load the memory manager could make no key of its own
    // and every instance failed.
    for (void** index : {&glslang::ThreadInitializeIndex, &glslang::PoolIndex}) {
        if (*index != nullptr) {
            (void)glslang::OS_FreeTLSIndex(*index);
            *index = nullptr;
        }
    }
}

}  // namespace

SpvBinary::SpvBinary(glslang_stage_t stage, const HostMemAllocator& allocator)
    : m_allocator(allocator), m_shader(static_cast<EShLanguage>(stage))
{
}

SpvBinary::~SpvBinary()
{
    if (m_code != nullptr) {
        m_allocator.Free(m_code);
    }
    m_code = nullptr;
    m_size = 0;
}

SpvBinary* ConvertGlslToSpv(const char* glsl, glslang_stage_t stage, const HostMemAllocator& allocator)
{
    if (glsl == nullptr) {
        return nullptr;
    }
    SpvBinary* binary = allocator.NewObject<SpvBinary>(stage, allocator);
    if (binary == nullptr) {
        return nullptr;
    }
    const EShLanguage language = static_cast<EShLanguage>(stage);
    glslang::TShader& shader = binary->m_shader;
    shader.setStrings(&glsl, 1);
    shader.setEnvInput(glslang::EShSourceGlsl, language, glslang::EShClientVulkan, GLSL_DIALECT_VERSION);
    shader.setEnvClient(glslang::EShClientVulkan, glslang::EShTargetVulkan_1_0);
    shader.setEnvTarget(glslang::EShTargetSpv, glslang::EShTargetSpv_1_0);
    // The driver's shaders include nothing.
    glslang::TShader::ForbidIncluder includer;
    bool compiled = shader.parse(&INTERNAL_RESOURCES, DEFAULT_GLSL_VERSION, false, MESSAGES, includer);
    if (compiled) {
        binary->m_program.addShader(&shader);
        compiled = binary->m_program.link(MESSAGES) && binary->m_program.mapIO();
    }
    if (!compiled) {
        LogLine(shader.getInfoLog());
        LogLine(shader.getInfoDebugLog());
        allocator.DeleteObject(binary);
        return nullptr;
    }
    const glslang::TIntermediate* intermediate = binary->m_program.getIntermediate(language);
    if (intermediate == nullptr) {
        allocator.DeleteObject(binary);
        return nullptr;
    }
    std::vector<unsigned int> words;
    spv::SpvBuildLogger logger;
    glslang::SpvOptions options;
    glslang::GlslangToSpv(*intermediate, words, &logger, &options);
    const size_t bytes = words.size() * sizeof(uint32_t);
    binary->m_code = words.empty() ? nullptr : static_cast<uint32_t*>(allocator.Allocate(bytes, alignof(uint32_t)));
    if (binary->m_code == nullptr || memcpy_s(binary->m_code, bytes, words.data(), bytes) != 0) {
        allocator.DeleteObject(binary);
        return nullptr;
    }
    binary->m_size = bytes;
    return binary;
}

}  // namespace ShaderGenerator
}  // namespace Core
