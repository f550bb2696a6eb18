// The Vulkan fuzz targets' application: the system's loader pointed at our
// manifest alone, on the emulated device, with one instance, one device, a
// render pass and an empty pipeline layout for the whole process, and the
// SPIR-V of GLSL shaders made with glslang for the seeds and the fixed
// stages.
#ifndef FUZZ_VK_SESSION_H
#define FUZZ_VK_SESSION_H

#include <dlfcn.h>
#include <glslang/Public/ResourceLimits.h>
#include <glslang/Public/ShaderLang.h>
#include <glslang/SPIRV/GlslangToSpv.h>
#include <stdlib.h>
#include <vulkan/vulkan_core.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace FuzzVk {

// Compiles GLSL to SPIR-V and keeps one process-wide Vulkan session through which shader modules,
// pipelines and pipeline caches are made. The session's constructor loads the loader, creates the
// instance and device, resolves the device's functions, and then builds the render pass, layout
// and two fixed stages that the pipeline helpers reuse. Failures there end the process, while
// failures in the helpers come back as a null handle, a VkResult or, from this function, an empty
// vector. Modules and caches belong to the caller, but pipelines are destroyed before their helper
// returns.
inline std::vector<uint32_t> Spirv(const char* glsl, EShLanguage stage)
{
    // A function-local static makes glslang's process setup run once, on the first call, however
    // many shaders follow.
    static const bool initialised = glslang::InitializeProcess();
    (void)initialised;
    glslang::TShader shader(stage);
    shader.setStrings(&glsl, 1);
    shader.setEnvInput(glslang::EShSourceGlsl, stage, glslang::EShClientVulkan, 100);
    shader.setEnvClient(glslang::EShClientVulkan, glslang::EShTargetVulkan_1_0);
    shader.setEnvTarget(glslang::EShTargetSpv, glslang::EShTargetSpv_1_0);
    std::vector<uint32_t> words;
    // The 450 is the version assumed for a source without its own #version line. Parse errors are
    // printed, and the empty vector tells the caller of the failure.
    if (!shader.parse(GetDefaultResources(), 450, false, EShMsgDefault)) {
        std::fprintf(stderr, "fuzz: %s\n", shader.getInfoLog());
        return words;
    }
    // Declared after the shader so that it is destroyed first: glslang requires a TProgram to go
    // before the TShader objects added to it.
    glslang::TProgram program;
    program.addShader(&shader);
    if (!program.link(EShMsgDefault) || program.getIntermediate(stage) == nullptr) {
        return words;
    }
    std::vector<unsigned int> out;
    glslang::GlslangToSpv(*program.getIntermediate(stage), out);
    words.assign(out.begin(), out.end());
    return words;
}

// Holds the function pointers, the device and the objects shared by all pipelines. There is no
// destructor that releases them, so the handles stay valid until the process ends.
struct Session {
// Declares a pointer under the function's own name, so FUZZ_VK(vkDestroyPipeline) becomes
// PFN_vkDestroyPipeline vkDestroyPipeline = nullptr, and calls read like ordinary Vulkan calls.
#define FUZZ_VK(name) PFN_##name name = nullptr
    FUZZ_VK(vkGetInstanceProcAddr);
    FUZZ_VK(vkGetDeviceProcAddr);
    FUZZ_VK(vkCreateShaderModule);
    FUZZ_VK(vkDestroyShaderModule);
    FUZZ_VK(vkCreatePipelineCache);
    FUZZ_VK(vkDestroyPipelineCache);
    FUZZ_VK(vkGetPipelineCacheData);
    FUZZ_VK(vkCreateGraphicsPipelines);
    FUZZ_VK(vkCreateComputePipelines);
    FUZZ_VK(vkDestroyPipeline);
#undef FUZZ_VK
    VkInstance instance = VK_NULL_HANDLE;
    VkDevice device = VK_NULL_HANDLE;
    VkRenderPass pass = VK_NULL_HANDLE;
    VkPipelineLayout layout = VK_NULL_HANDLE;
    VkShaderModule vertex = VK_NULL_HANDLE;
    VkShaderModule fragment = VK_NULL_HANDLE;

    // The first call runs the whole setup; later calls return the same session.
    static Session& Get()
    {
        static Session session;
        return session;
    }

    // The size is in bytes although the pointer is to words: five words are passed as 20. The
    // caller must destroy a module that is not null.
    VkShaderModule Module(const uint32_t* words, size_t bytes)
    {
        const VkShaderModuleCreateInfo info{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO, nullptr, 0, bytes, words};
        VkShaderModule module = VK_NULL_HANDLE;
        return vkCreateShaderModule(device, &info, nullptr, &module) == VK_SUCCESS ? module : VK_NULL_HANDLE;
    }
    // An empty result from Spirv becomes a null handle, so vkCreateShaderModule is not called with
    // a size of zero.
    VkShaderModule Module(const char* glsl, EShLanguage stage)
    {
        const std::vector<uint32_t> words = Spirv(glsl, stage);
        return words.empty() ? VK_NULL_HANDLE : Module(words.data(), words.size() * 4);
    }

    // A graphics pipeline of the two stages through the cache, destroyed
    // again; its result.
    VkResult Graphics(VkPipelineCache cache, VkShaderModule v, VkShaderModule f)
    {
        VkPipelineShaderStageCreateInfo stages[2] = {};
        for (int i = 0; i < 2; ++i) {
            stages[i].sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
            stages[i].stage = i == 0 ? VK_SHADER_STAGE_VERTEX_BIT : VK_SHADER_STAGE_FRAGMENT_BIT;
            stages[i].module = i == 0 ? v : f;
            stages[i].pName = "main";
        }
        // No bindings or attributes are described, which suits the fixed vertex stage, as it has
        // no inputs.
        VkPipelineVertexInputStateCreateInfo vertexInput{};
        vertexInput.sType = VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO;
        VkPipelineInputAssemblyStateCreateInfo assembly{};
        assembly.sType = VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO;
        assembly.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
        // No dynamic state is given, so the viewport and scissor must be fixed in the pipeline
        // itself.
        const VkViewport viewport{0, 0, 16, 16, 0, 1};
        const VkRect2D scissor{{0, 0}, {16, 16}};
        VkPipelineViewportStateCreateInfo viewports{};
        viewports.sType = VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO;
        viewports.viewportCount = 1;
        viewports.pViewports = &viewport;
        viewports.scissorCount = 1;
        viewports.pScissors = &scissor;
        VkPipelineRasterizationStateCreateInfo raster{};
        raster.sType = VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO;
        // The zeroed fields mean filled polygons without culling, but a zero line width is not
        // valid, so it is set to 1.0.
        raster.lineWidth = 1.0f;
        VkPipelineMultisampleStateCreateInfo multisample{};
        multisample.sType = VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO;
        multisample.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
        VkGraphicsPipelineCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO;
        info.stageCount = 2;
        info.pStages = stages;
        info.pVertexInputState = &vertexInput;
        info.pInputAssemblyState = &assembly;
        info.pViewportState = &viewports;
        info.pRasterizationState = &raster;
        info.pMultisampleState = &multisample;
        info.layout = layout;
        info.renderPass = pass;
        VkPipeline pipeline = VK_NULL_HANDLE;
        const VkResult result = vkCreateGraphicsPipelines(device, cache, 1, &info, nullptr, &pipeline);
        // The result is returned, not the pipeline, so it has to be destroyed here or one would be
        // left behind per call.
        if (pipeline != VK_NULL_HANDLE) {
            vkDestroyPipeline(device, pipeline, nullptr);
        }
        return result;
    }
    // Uses the same layout as Graphics, and the entry point must be called "main" here too.
    // Passing VK_NULL_HANDLE as the cache creates the pipeline without one.
    VkResult Compute(VkPipelineCache cache, VkShaderModule module)
    {
        VkComputePipelineCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO;
        info.stage = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO, nullptr, 0, VK_SHADER_STAGE_COMPUTE_BIT,
                      module, "main", nullptr};
        info.layout = layout;
        VkPipeline pipeline = VK_NULL_HANDLE;
        const VkResult result = vkCreateComputePipelines(device, cache, 1, &info, nullptr, &pipeline);
        if (pipeline != VK_NULL_HANDLE) {
            vkDestroyPipeline(device, pipeline, nullptr);
        }
        return result;
    }
    // Size 0 makes an empty cache, whatever the data pointer is. Other data goes to the driver
    // unexamined, and a refusal comes back as VK_NULL_HANDLE. The caller destroys the cache.
    VkPipelineCache Cache(const void* data, size_t size)
    {
        VkPipelineCacheCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_PIPELINE_CACHE_CREATE_INFO;
        info.initialDataSize = size;
        info.pInitialData = size != 0 ? data : nullptr;
        VkPipelineCache cache = VK_NULL_HANDLE;
        return vkCreatePipelineCache(device, &info, nullptr, &cache) == VK_SUCCESS ? cache : VK_NULL_HANDLE;
    }
    std::vector<uint8_t> Data(VkPipelineCache cache)
    {
        // The first query, with a null pointer, only asks for the size; the second fills the
        // buffer and updates size to the bytes written.
        size_t size = 0;
        (void)vkGetPipelineCacheData(device, cache, &size, nullptr);
        std::vector<uint8_t> data(size);
        (void)vkGetPipelineCacheData(device, cache, &size, data.data());
        // Trims the buffer if the second query wrote less than the first announced.
        data.resize(size);
        return data;
    }

private:
    // Does not return, so the setup steps after a check can rely on what it tested.
    [[noreturn]] static void Fail(const char* what)
    {
        std::fprintf(stderr, "fuzz: %s\n", what);
        std::abort();
    }

    Session()
    {
        // The environment must be ready before the loader is opened and the instance created,
        // since it is read from then on. The final 1 replaces values already set. Both variables
        // name the driver manifest, for loaders that know only the older or the newer one.
        setenv("VK_ICD_FILENAMES", KREL_DRIVER_MANIFEST, 1);
        setenv("VK_DRIVER_FILES", KREL_DRIVER_MANIFEST, 1);
        setenv("VK_LOADER_LAYERS_DISABLE", "~all~", 1);
        setenv("KREL_DEVICE", "emulated", 1);
        // The symbols stay out of the global scope, so the entry point below is fetched with
        // dlsym. The handle is not kept, and RTLD_NODELETE holds the library in memory.
        void* loader = dlopen("libvulkan.so.1", RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
        if (loader == nullptr) {
            Fail(dlerror());
        }
        vkGetInstanceProcAddr = reinterpret_cast<PFN_vkGetInstanceProcAddr>(dlsym(loader, "vkGetInstanceProcAddr"));
        // vkCreateInstance is one of the few functions that can be asked for with a null instance;
        // the queries after it need the real one.
        auto createInstance =
            reinterpret_cast<PFN_vkCreateInstance>(vkGetInstanceProcAddr(VK_NULL_HANDLE, "vkCreateInstance"));
        VkInstanceCreateInfo instanceInfo{};
        instanceInfo.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
        if (createInstance == nullptr || createInstance(&instanceInfo, nullptr, &instance) != VK_SUCCESS) {
            Fail("no instance");
        }
        auto enumerate = reinterpret_cast<PFN_vkEnumeratePhysicalDevices>(
            vkGetInstanceProcAddr(instance, "vkEnumeratePhysicalDevices"));
        // Room for one device: the first one listed is taken. The call's result is ignored because
        // gpu stays null if none was written, which is tested before the device is created.
        uint32_t count = 1;
        VkPhysicalDevice gpu = VK_NULL_HANDLE;
        (void)enumerate(instance, &count, &gpu);
        const float priority = 1.0f;
        // The family index is left at zero, so one queue of family 0 is requested. No queue handle
        // is fetched, as the session only creates objects and submits no work.
        VkDeviceQueueCreateInfo queue{};
        queue.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
        queue.queueCount = 1;
        queue.pQueuePriorities = &priority;
        VkDeviceCreateInfo deviceInfo{};
        deviceInfo.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
        deviceInfo.queueCreateInfoCount = 1;
        deviceInfo.pQueueCreateInfos = &queue;
        auto createDevice = reinterpret_cast<PFN_vkCreateDevice>(vkGetInstanceProcAddr(instance, "vkCreateDevice"));
        if (gpu == VK_NULL_HANDLE || createDevice(gpu, &deviceInfo, nullptr, &device) != VK_SUCCESS) {
            Fail("no device");
        }
        vkGetDeviceProcAddr =
            reinterpret_cast<PFN_vkGetDeviceProcAddr>(vkGetInstanceProcAddr(instance, "vkGetDeviceProcAddr"));
// The same name serves as member, type suffix and lookup string, so a function added here needs
// its FUZZ_VK line above as well. The device must exist by this point.
#define FUZZ_RESOLVE(name) name = reinterpret_cast<PFN_##name>(vkGetDeviceProcAddr(device, #name))
        FUZZ_RESOLVE(vkCreateShaderModule);
        FUZZ_RESOLVE(vkDestroyShaderModule);
        FUZZ_RESOLVE(vkCreatePipelineCache);
        FUZZ_RESOLVE(vkDestroyPipelineCache);
        FUZZ_RESOLVE(vkGetPipelineCacheData);
        FUZZ_RESOLVE(vkCreateGraphicsPipelines);
        FUZZ_RESOLVE(vkCreateComputePipelines);
        FUZZ_RESOLVE(vkDestroyPipeline);
#undef FUZZ_RESOLVE
        // One sample per pixel, to agree with the multisample state that Graphics sets.
        const VkAttachmentDescription colour{0, VK_FORMAT_R8G8B8A8_UNORM, VK_SAMPLE_COUNT_1_BIT,
                                             VK_ATTACHMENT_LOAD_OP_CLEAR, VK_ATTACHMENT_STORE_OP_STORE,
                                             VK_ATTACHMENT_LOAD_OP_DONT_CARE, VK_ATTACHMENT_STORE_OP_DONT_CARE,
                                             VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
        const VkAttachmentReference reference{0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
        VkSubpassDescription subpass{};
        subpass.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
        subpass.colorAttachmentCount = 1;
        subpass.pColorAttachments = &reference;
        VkRenderPassCreateInfo passInfo{};
        passInfo.sType = VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO;
        passInfo.attachmentCount = 1;
        passInfo.pAttachments = &colour;
        passInfo.subpassCount = 1;
        passInfo.pSubpasses = &subpass;
        auto createPass = reinterpret_cast<PFN_vkCreateRenderPass>(vkGetDeviceProcAddr(device, "vkCreateRenderPass"));
        auto createLayout =
            reinterpret_cast<PFN_vkCreatePipelineLayout>(vkGetDeviceProcAddr(device, "vkCreatePipelineLayout"));
        // With no descriptor sets and no push constants, the zeroed counts are enough.
        VkPipelineLayoutCreateInfo layoutInfo{};
        layoutInfo.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
        if (createPass(device, &passInfo, nullptr, &pass) != VK_SUCCESS ||
            createLayout(device, &layoutInfo, nullptr, &layout) != VK_SUCCESS) {
            Fail("no render pass or layout");
        }
        // Comes last because Module needs the device and the resolved vkCreateShaderModule. The
        // array tint[3] takes locations 0, 1 and 2, and the fragment stage declares the same array
        // as input, so the two interfaces match. A change to one has to be made in the other.
        vertex = Module("#version 450\nlayout(location = 0) out vec4 tint[3];\n"
                        "void main() { tint[0] = vec4(1.0); tint[1] = vec4(0.5); tint[2] = vec4(0.25);"
                        " gl_Position = vec4(0.0); }\n",
                        EShLangVertex);
        fragment = Module("#version 450\nlayout(location = 0) in vec4 tint[3];\nlayout(location = 0) out vec4 color;\n"
                          "void main() { color = tint[0] + tint[1] + tint[2]; }\n",
                          EShLangFragment);
        if (vertex == VK_NULL_HANDLE || fragment == VK_NULL_HANDLE) {
            Fail("no fixed stages");
        }
    }
};

}  // namespace FuzzVk

#endif
