/*
 * Runs Vulkan work on Mesa's software driver, lavapipe, so tests can render, copy and read results
 * back without a GPU. One class opens the loader, instance, device, queue and command pool, and
 * offers memory, buffers, shader modules and a blocking submit. A second class builds on an opened
 * device and keeps a list of undo steps that its destructor runs in reverse. It must therefore be
 * destroyed before the device is closed. Free functions add a single-attachment render pass and
 * the barriers. Most failures are reported as test failures, and the calls then carry on.
 */
#include "umd/utils/testsupport/lavapipe_host.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace TestSupport {

namespace {

constexpr char kLavapipeManifest[] = "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json";

}  // namespace

// Each step needs the handle made by the one before. Returns an empty string on success and
// otherwise the reason; an instance or device made before the failing step stays in its member,
// where Close() finds it.
std::string Lavapipe::Open()
{
    if (access(kLavapipeManifest, R_OK) != 0) {
        return std::string("lavapipe is not installed (") + kLavapipeManifest +
               "; scripts/install-deps.sh installs mesa-vulkan-drivers)";
    }
    // Set before the instance is created, because the loader then reads them to choose its
    // drivers. Loaders that do not know VK_DRIVER_FILES use VK_ICD_FILENAMES. Nothing here
    // restores them, so they hold for the rest of the process and for its children.
    setenv("VK_DRIVER_FILES", kLavapipeManifest, 1);
    setenv("VK_ICD_FILENAMES", kLavapipeManifest, 1);
    m_loader = dlopen("libvulkan.so.1", RTLD_NOW | RTLD_LOCAL);
    if (m_loader == nullptr) {
        return "the Vulkan loader cannot be loaded";
    }
    m_gipa = reinterpret_cast<PFN_vkGetInstanceProcAddr>(dlsym(m_loader, "vkGetInstanceProcAddr"));
    const VkApplicationInfo app{VK_STRUCTURE_TYPE_APPLICATION_INFO, nullptr, "programs", 1, nullptr, 0,
                                VK_API_VERSION_1_1};
    const VkInstanceCreateInfo info{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO, nullptr, 0, &app, 0, nullptr, 0, nullptr};
    // vkCreateInstance is a global command, looked up with a null instance because none exists
    // yet.
    auto create = reinterpret_cast<PFN_vkCreateInstance>(m_gipa(VK_NULL_HANDLE, "vkCreateInstance"));
    if (create == nullptr || create(&info, nullptr, &m_instance) != VK_SUCCESS) {
        return "lavapipe makes no instance";
    }
    // Asks for one GPU at most. If there are more, the call returns VK_INCOMPLETE, which is
    // positive, so the test below treats only negative results as errors.
    uint32_t count = 1;
    if (Fn<PFN_vkEnumeratePhysicalDevices>("vkEnumeratePhysicalDevices")(m_instance, &count, &m_gpu) < 0 ||
        count == 0) {
        return "lavapipe offers no GPU";
    }
    // The queue description keeps a pointer to this value, so it has to live until vkCreateDevice
    // has returned.
    const float priority = 1.0F;
    // One queue from family 0, taken without asking what the family supports. The vkGetDeviceQueue
    // call and the command pool below name the same family and must change with it, since a
    // command buffer may only go to a queue of its pool's family.
    const VkDeviceQueueCreateInfo queue{VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO, nullptr, 0, 0, 1, &priority};
    // One fragment per sample fills multisampled sources.
    VkPhysicalDeviceFeatures features{};
    features.sampleRateShading = VK_TRUE;
    // Views of a multiview pass read or write their own layer.
    VkPhysicalDeviceMultiviewFeatures views{};
    views.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MULTIVIEW_FEATURES;
    views.multiview = VK_TRUE;
    // Byte copies store single bytes.
    VkPhysicalDevice8BitStorageFeatures bytes{};
    bytes.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_8BIT_STORAGE_FEATURES;
    // Chains the structures as device info, then bytes, then views; a feature left out of the
    // chain stays disabled.
    bytes.pNext = &views;
    bytes.storageBuffer8BitAccess = VK_TRUE;
    // The instance asks for Vulkan 1.1, where 8-bit storage is still an extension, so it is
    // enabled by name as well as by feature.
    const char* const extensions[] = {"VK_KHR_8bit_storage"};
    const VkDeviceCreateInfo device{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO, &bytes, 0, 1, &queue, 0, nullptr, 1,
                                    extensions, &features};
    if (Fn<PFN_vkCreateDevice>("vkCreateDevice")(m_gpu, &device, nullptr, &m_device) != VK_SUCCESS) {
        return "lavapipe makes no device";
    }
    Fn<PFN_vkGetDeviceQueue>("vkGetDeviceQueue")(m_device, 0, 0, &m_queue);
    const VkCommandPoolCreateInfo pool{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO, nullptr,
                                       VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT, 0};
    Fn<PFN_vkCreateCommandPool>("vkCreateCommandPool")(m_device, &pool, nullptr, &m_pool);
    return "";
}

// Children go before parents: the pool, then the device, then the instance. Any LavapipeObjects on
// this device must be gone by now, because their undo steps call into it.
void Lavapipe::Close()
{
    if (m_device != VK_NULL_HANDLE) {
        Fn<PFN_vkDestroyCommandPool>("vkDestroyCommandPool")(m_device, m_pool, nullptr);
        Fn<PFN_vkDestroyDevice>("vkDestroyDevice")(m_device, nullptr);
    }
    if (m_instance != VK_NULL_HANDLE) {
        Fn<PFN_vkDestroyInstance>("vkDestroyInstance")(m_instance, nullptr);
    }
    // Cleared so that a second Close() does nothing.
    m_device = VK_NULL_HANDLE;
    m_instance = VK_NULL_HANDLE;
}

// Asks about colour attachments with optimal tiling only; a depth format gives false even where it
// can be a depth attachment.
bool Lavapipe::Renders(VkFormat format) const
{
    VkFormatProperties props{};
    Fn<PFN_vkGetPhysicalDeviceFormatProperties>("vkGetPhysicalDeviceFormatProperties")(m_gpu, format, &props);
    return (props.optimalTilingFeatures & VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BIT) != 0;
}

// Takes the first memory type that the resource allows and that has all the requested flags. With
// memoryTypeBits 0b110, type 0 is skipped and types 1 and 2 are tried in order. Flags of 0 accept
// the first allowed type. The caller owns the memory; if no type matches, the test fails and the
// handle is null.
VkDeviceMemory Lavapipe::Allocate(const VkMemoryRequirements& needs, VkMemoryPropertyFlags flags)
{
    VkPhysicalDeviceMemoryProperties props{};
    Fn<PFN_vkGetPhysicalDeviceMemoryProperties>("vkGetPhysicalDeviceMemoryProperties")(m_gpu, &props);
    for (uint32_t i = 0; i < props.memoryTypeCount; ++i) {
        if ((needs.memoryTypeBits & (1U << i)) != 0 && (props.memoryTypes[i].propertyFlags & flags) == flags) {
            const VkMemoryAllocateInfo alloc{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, nullptr, needs.size, i};
            VkDeviceMemory memory = VK_NULL_HANDLE;
            EXPECT_EQ(Fn<PFN_vkAllocateMemory>("vkAllocateMemory")(m_device, &alloc, nullptr, &memory), VK_SUCCESS);
            return memory;
        }
    }
    ADD_FAILURE() << "no memory type";
    return VK_NULL_HANDLE;
}

// The vector sets both the size and the first contents, so a buffer meant for output also needs a
// vector of its full length, and an empty one is not valid. The caller owns the buffer and memory,
// and the mapping lasts until the memory is freed.
VkBuffer Lavapipe::Buffer(const std::vector<uint8_t>& bytes, VkBufferUsageFlags usage, VkDeviceMemory& memory,
                          void*& mapped)
{
    const VkBufferCreateInfo info{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO, nullptr, 0, bytes.size(), usage,
                                  VK_SHARING_MODE_EXCLUSIVE, 0, nullptr};
    VkBuffer buffer = VK_NULL_HANDLE;
    EXPECT_EQ(Fn<PFN_vkCreateBuffer>("vkCreateBuffer")(m_device, &info, nullptr, &buffer), VK_SUCCESS);
    VkMemoryRequirements needs{};
    Fn<PFN_vkGetBufferMemoryRequirements>("vkGetBufferMemoryRequirements")(m_device, buffer, &needs);
    // Host-coherent memory lets the copy below and later writes through the mapping go without a
    // flush.
    memory = Allocate(needs, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
    Fn<PFN_vkBindBufferMemory>("vkBindBufferMemory")(m_device, buffer, memory, 0);
    Fn<PFN_vkMapMemory>("vkMapMemory")(m_device, memory, 0, VK_WHOLE_SIZE, 0, &mapped);
    memcpy(mapped, bytes.data(), bytes.size());
    return buffer;
}

// The size is in bytes, not words, and must be a multiple of four: a bare five-word SPIR-V header
// counts as 20. The caller owns the module unless it is handed to LavapipeObjects::Adopt().
VkShaderModule Lavapipe::Module(const uint32_t* words, size_t bytes)
{
    const VkShaderModuleCreateInfo info{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO, nullptr, 0, bytes, words};
    VkShaderModule module = VK_NULL_HANDLE;
    EXPECT_EQ(Fn<PFN_vkCreateShaderModule>("vkCreateShaderModule")(m_device, &info, nullptr, &module), VK_SUCCESS);
    return module;
}

// Records, submits and waits in one call, so results are complete when it returns true. False
// means that the allocation, the submission or the wait failed.
bool Lavapipe::Submit(const std::function<void(VkCommandBuffer)>& record)
{
    const VkCommandBufferAllocateInfo cba{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO, nullptr, m_pool,
                                          VK_COMMAND_BUFFER_LEVEL_PRIMARY, 1};
    VkCommandBuffer cb = VK_NULL_HANDLE;
    if (Fn<PFN_vkAllocateCommandBuffers>("vkAllocateCommandBuffers")(m_device, &cba, &cb) != VK_SUCCESS) {
        return false;
    }
    const VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO, nullptr, 0, nullptr};
    Fn<PFN_vkBeginCommandBuffer>("vkBeginCommandBuffer")(cb, &begin);
    // Called once, before Submit() returns, so the callback may capture the caller's locals by
    // reference.
    record(cb);
    Fn<PFN_vkEndCommandBuffer>("vkEndCommandBuffer")(cb);
    const VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO, nullptr, 0, nullptr, nullptr, 1, &cb, 0, nullptr};
    // The wait is skipped when the submission fails. It has to come before the free below, because
    // a command buffer still in use by the queue must not be freed.
    const bool ran = Fn<PFN_vkQueueSubmit>("vkQueueSubmit")(m_queue, 1, &submit, VK_NULL_HANDLE) == VK_SUCCESS &&
                     Fn<PFN_vkQueueWaitIdle>("vkQueueWaitIdle")(m_queue) == VK_SUCCESS;
    Fn<PFN_vkFreeCommandBuffers>("vkFreeCommandBuffers")(m_device, m_pool, 1, &cb);
    return ran;
}

// Newest first, so an object goes before the ones it was made from: a view before its image, a
// framebuffer before its render pass. The device must still be open and idle.
LavapipeObjects::~LavapipeObjects()
{
    for (auto undo = m_undo.rbegin(); undo != m_undo.rend(); ++undo) {
        (*undo)();
    }
}

// Marks the test as failed but lets it run on.
void LavapipeObjects::Refused(const char* create)
{
    ADD_FAILURE() << "lavapipe refuses " << create;
}

VkImage LavapipeObjects::Image(const VkImageCreateInfo& info)
{
    const VkDevice dev = m_lvp.m_device;
    VkImage image = VK_NULL_HANDLE;
    EXPECT_EQ(m_lvp.Fn<PFN_vkCreateImage>("vkCreateImage")(dev, &info, nullptr, &image), VK_SUCCESS);
    VkMemoryRequirements needs{};
    m_lvp.Fn<PFN_vkGetImageMemoryRequirements>("vkGetImageMemoryRequirements")(dev, image, &needs);
    // No property flags, so any memory type the image allows will do; the contents are not meant
    // to be mapped.
    VkDeviceMemory memory = m_lvp.Allocate(needs, 0);
    m_lvp.Fn<PFN_vkBindImageMemory>("vkBindImageMemory")(dev, image, memory, 0);
    // The image goes before the memory bound to it. Handles are captured by value, but the step
    // also keeps `this`, so the object has to stay at its address until it is destroyed.
    m_undo.emplace_back([this, dev, image, memory] {
        m_lvp.Fn<PFN_vkDestroyImage>("vkDestroyImage")(dev, image, nullptr);
        m_lvp.Fn<PFN_vkFreeMemory>("vkFreeMemory")(dev, memory, nullptr);
    });
    return image;
}

VkImageView LavapipeObjects::View(const VkImageViewCreateInfo& info)
{
    return Make<VkImageView, PFN_vkCreateImageView, PFN_vkDestroyImageView>("vkCreateImageView", "vkDestroyImageView",
                                                                            info);
}

VkBuffer LavapipeObjects::Buffer(const std::vector<uint8_t>& bytes, VkBufferUsageFlags usage, void** mapped)
{
    const VkDevice dev = m_lvp.m_device;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    void* at = nullptr;
    VkBuffer buffer = m_lvp.Buffer(bytes, usage, memory, at);
    // Callers that never touch the contents may pass null. The pointer stays valid as long as this
    // object, since freeing the memory in the undo step also ends the mapping.
    if (mapped != nullptr) {
        *mapped = at;
    }
    m_undo.emplace_back([this, dev, buffer, memory] {
        m_lvp.Fn<PFN_vkDestroyBuffer>("vkDestroyBuffer")(dev, buffer, nullptr);
        m_lvp.Fn<PFN_vkFreeMemory>("vkFreeMemory")(dev, memory, nullptr);
    });
    return buffer;
}

VkBufferView LavapipeObjects::BufferView(VkBuffer buffer, VkFormat format)
{
    // Offset 0 and VK_WHOLE_SIZE cover the entire buffer, so the texel count follows from its size
    // and the format. The buffer must have been created with a texel buffer usage.
    const VkBufferViewCreateInfo info{VK_STRUCTURE_TYPE_BUFFER_VIEW_CREATE_INFO, nullptr, 0, buffer, format, 0,
                                      VK_WHOLE_SIZE};
    return Make<VkBufferView, PFN_vkCreateBufferView, PFN_vkDestroyBufferView>("vkCreateBufferView",
                                                                               "vkDestroyBufferView", info);
}

VkSampler LavapipeObjects::Sampler(const VkSamplerCreateInfo& info)
{
    return Make<VkSampler, PFN_vkCreateSampler, PFN_vkDestroySampler>("vkCreateSampler", "vkDestroySampler", info);
}

VkShaderModule LavapipeObjects::Module(const uint32_t* words, size_t bytes)
{
    return Adopt(m_lvp.Module(words, bytes));
}

// Takes over a module made on the same device, so the caller must not destroy it. A null module
// does no harm, as Vulkan ignores destroying a null handle.
VkShaderModule LavapipeObjects::Adopt(VkShaderModule module)
{
    const VkDevice dev = m_lvp.m_device;
    m_undo.emplace_back(
        [this, dev, module] { m_lvp.Fn<PFN_vkDestroyShaderModule>("vkDestroyShaderModule")(dev, module, nullptr); });
    return module;
}

VkDescriptorSetLayout LavapipeObjects::SetLayout(const VkDescriptorSetLayoutCreateInfo& info)
{
    return Make<VkDescriptorSetLayout, PFN_vkCreateDescriptorSetLayout, PFN_vkDestroyDescriptorSetLayout>(
        "vkCreateDescriptorSetLayout", "vkDestroyDescriptorSetLayout", info);
}

VkDescriptorPool LavapipeObjects::Pool(const VkDescriptorPoolCreateInfo& info)
{
    return Make<VkDescriptorPool, PFN_vkCreateDescriptorPool, PFN_vkDestroyDescriptorPool>(
        "vkCreateDescriptorPool", "vkDestroyDescriptorPool", info);
}

// Makes a set with one descriptor of the given type at binding 0. The descriptor is not written
// here, so the caller must update it before use. The layout is handed back for building the
// pipeline layout and remains owned by this object.
VkDescriptorSet LavapipeObjects::Set(VkDescriptorType type, VkShaderStageFlags stages, VkDescriptorSetLayout& layout)
{
    const VkDescriptorSetLayoutBinding binding{0, type, 1, stages, nullptr};
    layout = SetLayout({VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO, nullptr, 0, 1, &binding});
    const VkDescriptorPoolSize size{type, 1};
    // A pool of its own, with room for exactly this one set. The set needs no undo step, because
    // destroying the pool frees it.
    const VkDescriptorPool pool = Pool({VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO, nullptr, 0, 1, 1, &size});
    const VkDescriptorSetAllocateInfo info{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO, nullptr, pool, 1, &layout};
    VkDescriptorSet set = VK_NULL_HANDLE;
    EXPECT_EQ(m_lvp.Fn<PFN_vkAllocateDescriptorSets>("vkAllocateDescriptorSets")(m_lvp.m_device, &info, &set),
              VK_SUCCESS);
    return set;
}

VkPipelineLayout LavapipeObjects::Layout(const std::vector<VkDescriptorSetLayout>& sets, VkShaderStageFlags pushStages,
                                         uint32_t pushBytes)
{
    // Vulkan does not allow a push constant range of size 0, so with pushBytes 0 the range count
    // below is 0 and the range and its stages are ignored.
    const VkPushConstantRange range{pushStages, 0, pushBytes};
    const VkPipelineLayoutCreateInfo info{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO,
                                          nullptr,
                                          0,
                                          static_cast<uint32_t>(sets.size()),
                                          sets.data(),
                                          pushBytes != 0 ? 1U : 0U,
                                          &range};
    return Make<VkPipelineLayout, PFN_vkCreatePipelineLayout, PFN_vkDestroyPipelineLayout>(
        "vkCreatePipelineLayout", "vkDestroyPipelineLayout", info);
}

VkRenderPass LavapipeObjects::Pass(const VkRenderPassCreateInfo& info)
{
    return Make<VkRenderPass, PFN_vkCreateRenderPass, PFN_vkDestroyRenderPass>("vkCreateRenderPass",
                                                                               "vkDestroyRenderPass", info);
}

VkFramebuffer LavapipeObjects::Framebuffer(VkRenderPass pass, VkImageView view, uint32_t width, uint32_t height)
{
    // One attachment and one layer. The layer count stays 1 for a multiview pass too, as Vulkan
    // requires; the view mask then selects the layers of the image view.
    const VkFramebufferCreateInfo info{VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO, nullptr, 0, pass, 1, &view, width,
                                       height, 1};
    return Make<VkFramebuffer, PFN_vkCreateFramebuffer, PFN_vkDestroyFramebuffer>("vkCreateFramebuffer",
                                                                                  "vkDestroyFramebuffer", info);
}

// The pipeline comes by reference on purpose. Callers create it within the argument list of this
// very call, and the order in which arguments are evaluated is not fixed, so a copy could be taken
// before the create call has filled in the handle.
VkPipeline LavapipeObjects::Kept(VkResult made, const VkPipeline& pipeline)
{
    if (made != VK_SUCCESS) {
        ADD_FAILURE() << "lavapipe makes no pipeline (" << made << ")";
        return VK_NULL_HANDLE;
    }
    const VkDevice dev = m_lvp.m_device;
    m_undo.emplace_back(
        [this, dev, pipeline] { m_lvp.Fn<PFN_vkDestroyPipeline>("vkDestroyPipeline")(dev, pipeline, nullptr); });
    return pipeline;
}

// Builds a vertex and fragment pipeline for subpass 0 of the given pass. No state is dynamic, so
// another size, sample count or write mask needs another pipeline. The modules, layout and pass
// must exist already and are not taken over.
VkPipeline LavapipeObjects::Pipeline(const LavapipePipeline& shape)
{
    const VkDevice dev = m_lvp.m_device;
    const VkPipelineShaderStageCreateInfo stages[2] = {
        {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO, nullptr, 0, VK_SHADER_STAGE_VERTEX_BIT, shape.vertex,
         "main", nullptr},
        {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO, nullptr, 0, VK_SHADER_STAGE_FRAGMENT_BIT,
         shape.fragment, "main", nullptr}};
    // Without bindings or attributes the vertex shader has to derive positions by itself, for
    // instance from the vertex index; four vertices of a strip then cover a rectangle.
    VkPipelineVertexInputStateCreateInfo noInput{};
    noInput.sType = VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO;
    const VkPipelineInputAssemblyStateCreateInfo assembly{VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO,
                                                          nullptr, 0, VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP, VK_FALSE};
    // Fixed to the shape's size: a 64 by 32 shape draws to that area from the origin, even in a
    // larger framebuffer.
    const VkViewport viewport{0, 0, static_cast<float>(shape.width), static_cast<float>(shape.height), 0, 1};
    const VkRect2D scissor{{0, 0}, {shape.width, shape.height}};
    const VkPipelineViewportStateCreateInfo viewportState{VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO,
                                                          nullptr, 0, 1, &viewport, 1, &scissor};
    VkPipelineRasterizationStateCreateInfo raster{};
    raster.sType = VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO;
    // Without culling the winding of the strip does not matter. The zeroed fields mean filled
    // polygons and no depth bias.
    raster.cullMode = VK_CULL_MODE_NONE;
    raster.lineWidth = 1.0F;
    VkPipelineMultisampleStateCreateInfo multisample{};
    multisample.sType = VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO;
    multisample.rasterizationSamples = static_cast<VkSampleCountFlagBits>(shape.samples);
    // A minimum of 1.0 makes the fragment shader run for each sample, four times per covered pixel
    // at 4 samples, so samples can get different values. It relies on the sampleRateShading
    // feature enabled in Open().
    multisample.sampleShadingEnable = shape.perSample ? VK_TRUE : VK_FALSE;
    multisample.minSampleShading = shape.perSample ? 1.0F : 0.0F;
    VkPipelineColorBlendAttachmentState blendAttachment{};
    // Blending stays off through the zeroed structure, so the shader's output is written as it is
    // in the channels of the mask.
    blendAttachment.colorWriteMask = shape.writeMask;
    VkPipelineColorBlendStateCreateInfo blend{};
    blend.sType = VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO;
    // Must equal the number of colour attachments in the subpass: none for depth, one otherwise,
    // as OneAttachmentPass() builds it.
    blend.attachmentCount = shape.depth ? 0U : 1U;
    blend.pAttachments = &blendAttachment;
    // Every fragment's depth is written as it comes.
    VkPipelineDepthStencilStateCreateInfo depthState{};
    depthState.sType = VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO;
    // The test has to be on even though it always passes, because Vulkan writes no depth while the
    // depth test is disabled.
    depthState.depthTestEnable = shape.depth ? VK_TRUE : VK_FALSE;
    depthState.depthWriteEnable = shape.depth ? VK_TRUE : VK_FALSE;
    depthState.depthCompareOp = VK_COMPARE_OP_ALWAYS;
    VkGraphicsPipelineCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO;
    info.stageCount = 2;
    info.pStages = stages;
    // A caller's vertex input replaces the empty one; it is read during the create call and not
    // kept.
    info.pVertexInputState = shape.input != nullptr ? shape.input : &noInput;
    info.pInputAssemblyState = &assembly;
    info.pViewportState = &viewportState;
    info.pRasterizationState = &raster;
    info.pMultisampleState = &multisample;
    info.pColorBlendState = &blend;
    info.pDepthStencilState = &depthState;
    info.layout = shape.layout;
    info.renderPass = shape.pass;
    VkPipeline pipeline = VK_NULL_HANDLE;
    return Kept(m_lvp.Fn<PFN_vkCreateGraphicsPipelines>("vkCreateGraphicsPipelines")(dev, VK_NULL_HANDLE, 1, &info,
                                                                                       nullptr, &pipeline),
                pipeline);
}

VkPipeline LavapipeObjects::ComputePipeline(VkShaderModule module, VkPipelineLayout layout)
{
    const VkDevice dev = m_lvp.m_device;
    VkComputePipelineCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO;
    info.stage = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO, nullptr, 0, VK_SHADER_STAGE_COMPUTE_BIT, module,
                  "main", nullptr};
    info.layout = layout;
    VkPipeline pipeline = VK_NULL_HANDLE;
    return Kept(m_lvp.Fn<PFN_vkCreateComputePipelines>("vkCreateComputePipelines")(dev, VK_NULL_HANDLE, 1, &info,
                                                                                     nullptr, &pipeline),
                pipeline);
}

// Makes a pass with one subpass that uses attachment 0 either as colour or as depth, and leaves it
// in the `final` layout. The pass belongs to `objects`.
VkRenderPass OneAttachmentPass(LavapipeObjects& objects, VkFormat format, uint32_t samples, bool depth,
                               VkAttachmentLoadOp load, VkImageLayout initial, VkImageLayout final, uint32_t viewMask)
{
    // The result is always stored, while stencil contents are neither loaded nor kept. To load
    // earlier contents, `initial` must be the layout the image is really in, since
    // VK_IMAGE_LAYOUT_UNDEFINED lets them be discarded.
    const VkAttachmentDescription attachment{0,
                                             format,
                                             static_cast<VkSampleCountFlagBits>(samples),
                                             load,
                                             VK_ATTACHMENT_STORE_OP_STORE,
                                             VK_ATTACHMENT_LOAD_OP_DONT_CARE,
                                             VK_ATTACHMENT_STORE_OP_DONT_CARE,
                                             initial,
                                             final};
    const VkAttachmentReference ref{0, depth ? VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL
                                             : VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
    // The single reference goes into the colour slot or the depth slot, never both, so the colour
    // count is 0 for a depth pass.
    const VkSubpassDescription subpass{0,
                                       VK_PIPELINE_BIND_POINT_GRAPHICS,
                                       0,
                                       nullptr,
                                       depth ? 0U : 1U,
                                       depth ? nullptr : &ref,
                                       nullptr,
                                       depth ? &ref : nullptr,
                                       0,
                                       nullptr};
    // Makes the attachment writes and the change to the final layout available to commands after
    // the pass, such as a copy into a buffer. The dependency Vulkan adds by itself names no later
    // access, so such a copy would need its own barrier.
    const VkSubpassDependency after{0,
                                    VK_SUBPASS_EXTERNAL,
                                    VK_PIPELINE_STAGE_ALL_GRAPHICS_BIT,
                                    VK_PIPELINE_STAGE_ALL_COMMANDS_BIT,
                                    VK_ACCESS_MEMORY_WRITE_BIT,
                                    VK_ACCESS_MEMORY_READ_BIT,
                                    0};
    // Bit i of the mask draws view i into layer i: 0b11 renders layers 0 and 1 in one pass. A mask
    // of 0 leaves the structure out of the chain and gives an ordinary pass.
    const VkRenderPassMultiviewCreateInfo multiview{
        VK_STRUCTURE_TYPE_RENDER_PASS_MULTIVIEW_CREATE_INFO, nullptr, 1, &viewMask, 0, nullptr, 0, nullptr};
    const VkRenderPassCreateInfo info{VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO,
                                      viewMask != 0 ? &multiview : nullptr,
                                      0,
                                      1,
                                      &attachment,
                                      1,
                                      &subpass,
                                      1,
                                      &after};
    return objects.Pass(info);
}

// Waits for all earlier commands and holds back all later ones, so callers need not name stages,
// at the price of any overlap. It covers all mip levels and layers, which must therefore share the
// layout `from`; passing VK_IMAGE_LAYOUT_UNDEFINED there gives up the contents.
void LayoutBarrier(const Lavapipe& lvp, VkCommandBuffer cb, VkImage image, VkImageAspectFlags aspect,
                   VkImageLayout from, VkImageLayout to)
{
    VkImageMemoryBarrier b{};
    b.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
    b.srcAccessMask = VK_ACCESS_MEMORY_WRITE_BIT;
    b.dstAccessMask = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
    b.oldLayout = from;
    b.newLayout = to;
    // No ownership transfer, since the device has a single queue.
    b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = image;
    b.subresourceRange = {aspect, 0, VK_REMAINING_MIP_LEVELS, 0, VK_REMAINING_ARRAY_LAYERS};
    lvp.Fn<PFN_vkCmdPipelineBarrier>("vkCmdPipelineBarrier")(cb, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT,
                                                             VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 0, nullptr, 0,
                                                             nullptr, 1, &b);
}

// Record it after the last write to a buffer that the host will read. `written` and `stage`
// describe that write, such as a transfer write in the transfer stage. Waiting for the queue in
// Submit() does not by itself make device writes visible to the host, not even in coherent memory.
void HostReadBarrier(const Lavapipe& lvp, VkCommandBuffer cb, VkAccessFlags written, VkPipelineStageFlags stage)
{
    const VkMemoryBarrier toHost{VK_STRUCTURE_TYPE_MEMORY_BARRIER, nullptr, written, VK_ACCESS_HOST_READ_BIT};
    lvp.Fn<PFN_vkCmdPipelineBarrier>("vkCmdPipelineBarrier")(cb, stage, VK_PIPELINE_STAGE_HOST_BIT, 0, 1, &toHost, 0,
                                                             nullptr, 0, nullptr);
}

}  // namespace TestSupport
