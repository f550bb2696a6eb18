/*
 * Upscales a region of one image view into another by drawing a single triangle in a one-subpass
 * render pass. CreateSpatialUpscale copies the caller's settings into an object whose Init builds
 * the sampler, descriptor pool, uniform buffer, set layout, render pass and pipeline; these serve
 * all later draws. CmdRenderSpatialUpscale checks its arguments and lets Draw look up a
 * framebuffer for the destination and a descriptor set for the source, then record the pass.
 * Region, output size, viewport, format and sharpness are fixed at creation, so changing one takes
 * a new object. DestroySpatialUpscale must come after the GPU has finished the recorded passes,
 * which still refer to the object's pipeline, buffer and sets.
 */
#include "umd/upscale/spatial_upscale.h"

#include <new>

#include "umd/upscale/upscale_shaders.h"
#include "umd/utils/containers/host_mem_allocator.h"
#include "umd/utils/dbg/dbg_log.h"
#include "umd/vulkan/common/dispatchable.h"
#include "umd/vulkan/device/device.h"
#include "umd/vulkan/device/physical_device.h"

namespace Nimbrel::UpScale {

namespace {

// The pipeline layout's range and the push in Draw both use this size, so a field added to
// ContantsInfo reaches both; the fragment shader's block has to change with it.
constexpr uint32_t PUSH_CONSTANT_BYTES = sizeof(ContantsInfo);
// Binding numbers are shared by the set layout, the binds in Draw and the fragment shader, and
// must agree in all three.
constexpr uint32_t UNIFORM_BINDING = 0;
constexpr uint32_t TEXTURE_BINDING = 1;
// No vertex buffer is bound and the pipeline declares no vertex attributes, so the vertex shader
// can tell the three corners apart only by vertex index.
constexpr uint32_t TRIANGLE_VERTICES = 3;
constexpr uint32_t COLOR_WRITE_ALL = VK_COLOR_COMPONENT_R_BIT | VK_COLOR_COMPONENT_G_BIT |
                                     VK_COLOR_COMPONENT_B_BIT | VK_COLOR_COMPONENT_A_BIT;

// A step that failed: logged, and its result kept for the caller.
VkResult Failed(VkResult result, const char* message)
{
    // The mapping below keeps a failure path from returning success even if it is handed
    // VK_SUCCESS; any other code reaches the caller unchanged.
    KREL_LOG_ERROR(LOG_MODULE_NIMBREL, "%s", message);
    return result == VK_SUCCESS ? VK_ERROR_INITIALIZATION_FAILED : result;
}

// Vulkan has no call that leads from a device back to its physical device, so this goes through
// the driver's own objects. The device must therefore be one of this driver's handles. Stepping
// back by the object offset turns the inner object's address into the handle: with an offset of
// 16, an object at 0x1010 gives the handle 0x1000. A missing object gives a null handle, which
// Init turns into an error.
VkPhysicalDevice PhysicalDeviceOf(VkDevice device)
{
    const Core::Device* core = Core::ApiObjectCast<Core::Device*>(device);
    Core::PhysicalDevice* gpu = core != nullptr ? core->GetPhysicalDev() : nullptr;
    if (gpu == nullptr) {
        return VK_NULL_HANDLE;
    }
    // The handle is the wrapper that holds the object.
    return reinterpret_cast<VkPhysicalDevice>(reinterpret_cast<uintptr_t>(gpu) -
                                              Core::DispatchableObject<Core::PhysicalDevice>::ObjectOffset());
}

}  // namespace

// Keeps just the entry points; Vulkan objects are made in Init, which can report a failure where a
// constructor cannot.
NBRVulkanSpatialUpscale::NBRVulkanSpatialUpscale(const VulkanBase::VulkanEntries& vk) : m_vk(vk) {}

// Copies the settings, then runs the creation steps in dependency order, each only if those before
// it succeeded, so the first error is the one returned. A failure leaves the objects already made
// in their members for the later teardown, and the caller must not draw with the object.
VkResult NBRVulkanSpatialUpscale::Init(const NBRVulkanSpatialUpscaleCreateInfo& info)
{
    m_device = info.device;
    m_physicalDevice = PhysicalDeviceOf(info.device);
    if (m_physicalDevice == VK_NULL_HANDLE) {
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    for (uint32_t i = 0; i < 4; ++i) {
        m_textureRegion[i] = info.textureRegion[i];
    }
    m_outputExtent = info.outputExtent;
    m_viewport = info.viewport;
    m_colorFormat = info.colorFormat;
    m_sharpness = info.sharpness;
    m_pushConstantRange = {VK_SHADER_STAGE_FRAGMENT_BIT, 0, PUSH_CONSTANT_BYTES};
    // The cache needs no render pass yet; Draw hands it one with each lookup.
    m_framebufferCache.Create(m_vk, m_device, FRAMEBUFFER_CACHE_ENTRIES);

    VkResult result = CreateShaderMoudle();
    if (result == VK_SUCCESS) {
        result = CreateTextureVkSampler();
    }
    if (result == VK_SUCCESS) {
        result = CreateDescriptorPool();
    }
    if (result == VK_SUCCESS) {
        // The buffer holds one float, the sharpness, written once here, so m_sharpness has to be
        // set before this step. A failed creation and a failed write are both reported as out of
        // device memory.
        if (!m_uniformBuffer.Create(m_vk, m_physicalDevice, m_device, sizeof(float), 1) ||
            !m_uniformBuffer.WriteData(&m_sharpness, 0, sizeof(float))) {
            result = VK_ERROR_OUT_OF_DEVICE_MEMORY;
        }
    }
    if (result == VK_SUCCESS) {
        result = CreateDescriptorSetLayout();
    }
    if (result == VK_SUCCESS) {
        // The set container takes both the layout and the pool, so this has to follow the two
        // steps that create them.
        m_descriptorSets.Initialize(m_vk, m_device, m_descriptorSetLayout, m_descriptorPool);
        result = CreateRenderPass();
    }
    if (result == VK_SUCCESS) {
        result = CreateGraphicPipeline();
    }
    // Vulkan lets shader modules go once the pipeline has been created from them. This also runs
    // after a failure, so a vertex module whose fragment partner could not be made is released
    // too.
    DestroyShaderModules();
    return result;
}

VkResult NBRVulkanSpatialUpscale::CreateShaderMoudle()
{
    const VkShaderModuleCreateInfo vertex{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO, nullptr, 0,
                                          kSpatialUpscaleVertexCodeBytes, kSpatialUpscaleVertexCode};
    VkResult result = m_vk.createShaderModule(m_device, &vertex, nullptr, &m_vertexModule);
    if (result != VK_SUCCESS) {
        // The output handle is not reliable after a failed call, so it is reset; the cleanup code
        // takes any non-null handle for a live object. The other creation steps do the same.
        m_vertexModule = VK_NULL_HANDLE;
        return Failed(result, "Nimbrel Spatial Upscale Create vsModule failed.");
    }
    const VkShaderModuleCreateInfo fragment{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO, nullptr, 0,
                                            kSpatialUpscaleFragmentCodeBytes, kSpatialUpscaleFragmentCode};
    result = m_vk.createShaderModule(m_device, &fragment, nullptr, &m_fragmentModule);
    if (result != VK_SUCCESS) {
        m_fragmentModule = VK_NULL_HANDLE;
        return Failed(result, "Nimbrel Spatial Upscale Create fsModule Failed.");
    }
    return VK_SUCCESS;
}

// Linear filtering blends neighbouring source texels, and clamping repeats the edge texel for
// samples beyond the view. The clamp acts at the edge of the view, not of textureRegion, which
// reaches the shader only as push constants.
VkResult NBRVulkanSpatialUpscale::CreateTextureVkSampler()
{
    const VulkanBase::SamplerCreateInfo info{VK_FILTER_LINEAR,
                                             VK_FILTER_LINEAR,
                                             VK_SAMPLER_MIPMAP_MODE_LINEAR,
                                             VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE,
                                             VK_COMPARE_OP_ALWAYS,
                                             1,
                                             0.0F,
                                             false,
                                             false};
    return m_sampler.Create(m_vk, m_device, info);
}

VkResult NBRVulkanSpatialUpscale::CreateDescriptorPool()
{
    // One set for each combination the set cache can hold.
    const VkDescriptorPoolSize sizes[2] = {
        {VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, VulkanBase::DescriptorSetContainer::MAX_SETS},
        {VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, VulkanBase::DescriptorSetContainer::MAX_SETS}};
    // Each set uses one uniform buffer and one combined image sampler, so MAX_SETS of each type is
    // enough for MAX_SETS sets. The zero flags mean that sets cannot be freed one by one; they
    // last as long as the pool.
    const VkDescriptorPoolCreateInfo info{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO, nullptr, 0,
                                          VulkanBase::DescriptorSetContainer::MAX_SETS, 2, sizes};
    const VkResult result = m_vk.createDescriptorPool(m_device, &info, nullptr, &m_descriptorPool);
    if (result != VK_SUCCESS) {
        m_descriptorPool = VK_NULL_HANDLE;
        return Failed(result, "Nimbrel Spatial Upscale CreateDescriptorPool Failed.");
    }
    return VK_SUCCESS;
}

// The same layout serves the allocation of sets and the pipeline layout, which is what makes the
// sets bindable with this pipeline. Both bindings are visible to the fragment stage alone, so a
// vertex shader that reads them needs wider stage flags.
VkResult NBRVulkanSpatialUpscale::CreateDescriptorSetLayout()
{
    const VkDescriptorSetLayoutBinding bindings[2] = {
        {UNIFORM_BINDING, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1, VK_SHADER_STAGE_FRAGMENT_BIT, nullptr},
        {TEXTURE_BINDING, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1, VK_SHADER_STAGE_FRAGMENT_BIT, nullptr}};
    const VkDescriptorSetLayoutCreateInfo info{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO, nullptr, 0, 2,
                                               bindings};
    const VkResult result = m_vk.createDescriptorSetLayout(m_device, &info, nullptr, &m_descriptorSetLayout);
    if (result != VK_SUCCESS) {
        m_descriptorSetLayout = VK_NULL_HANDLE;
        return Failed(result, "Nimbrel Spatial Upscale CreateDescriptorSetLayout Failed.");
    }
    return VK_SUCCESS;
}

// Describes one single-sampled colour target, so destination views must have the format given at
// creation and one sample per pixel.
VkResult NBRVulkanSpatialUpscale::CreateRenderPass()
{
    VkAttachmentDescription attachment{};
    attachment.format = m_colorFormat;
    attachment.samples = VK_SAMPLE_COUNT_1_BIT;
    attachment.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
    attachment.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    attachment.stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
    attachment.stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
    // An undefined initial layout lets the pass accept the destination in whatever layout it is,
    // at the price of its old contents; the clear replaces those anyway.
    attachment.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    // The pass leaves the destination in the present layout. A caller that wants to sample or copy
    // it afterwards has to transition it from there.
    attachment.finalLayout = VK_IMAGE_LAYOUT_PRESENT_SRC_KHR;
    const VkAttachmentReference target{0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
    VkSubpassDescription subpass{};
    subpass.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
    subpass.colorAttachmentCount = 1;
    subpass.pColorAttachments = &target;
    VkRenderPassCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO;
    info.attachmentCount = 1;
    info.pAttachments = &attachment;
    info.subpassCount = 1;
    info.pSubpasses = &subpass;
    const VkResult result = m_vk.createRenderPass(m_device, &info, nullptr, &m_renderPass);
    if (result != VK_SUCCESS) {
        m_renderPass = VK_NULL_HANDLE;
        return Failed(result, "Nimbrel Spatial Upscale  CreateRenderPass Failed");
    }
    return VK_SUCCESS;
}

// Needs the set layout, the push constant range, the render pass and both shader modules, so it
// comes last in Init. If the pipeline fails after its layout was made, the layout stays in its
// member for DestroyContext.
VkResult NBRVulkanSpatialUpscale::CreateGraphicPipeline()
{
    const VkPipelineLayoutCreateInfo layoutInfo{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO,
                                                nullptr,
                                                0,
                                                1,
                                                &m_descriptorSetLayout,
                                                1,
                                                &m_pushConstantRange};
    VkResult result = m_vk.createPipelineLayout(m_device, &layoutInfo, nullptr, &m_pipelineLayout);
    if (result != VK_SUCCESS) {
        m_pipelineLayout = VK_NULL_HANDLE;
        return Failed(result, "Nimbrel Spatial Upscale CreatePipelineLayout Failed.");
    }
    VkPipelineShaderStageCreateInfo stages[2] = {};
    stages[0] = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO, nullptr, 0, VK_SHADER_STAGE_VERTEX_BIT,
                 m_vertexModule, "main", nullptr};
    stages[1] = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO, nullptr, 0, VK_SHADER_STAGE_FRAGMENT_BIT,
                 m_fragmentModule, "main", nullptr};
    VkPipelineVertexInputStateCreateInfo vertexInput{};
    vertexInput.sType = VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO;
    VkPipelineInputAssemblyStateCreateInfo inputAssembly{};
    inputAssembly.sType = VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO;
    inputAssembly.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
    inputAssembly.primitiveRestartEnable = VK_FALSE;
    VkPipelineViewportStateCreateInfo viewport{};
    viewport.sType = VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO;
    // Only the counts are set: the viewport and scissor are dynamic state, so their pointers may
    // stay null here.
    viewport.viewportCount = 1;
    viewport.scissorCount = 1;
    VkPipelineRasterizationStateCreateInfo rasterization{};
    rasterization.sType = VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO;
    rasterization.polygonMode = VK_POLYGON_MODE_FILL;
    // Front faces are culled and counter-clockwise counts as front, so the triangle must wind
    // clockwise on screen to be drawn. The viewport height comes from an unsigned value and so
    // cannot be negative, which would flip the winding. Changing the vertex order in the shader
    // without changing this would leave just the clear colour.
    rasterization.cullMode = VK_CULL_MODE_FRONT_BIT;
    rasterization.frontFace = VK_FRONT_FACE_COUNTER_CLOCKWISE;
    rasterization.lineWidth = 1.0F;
    VkPipelineMultisampleStateCreateInfo multisample{};
    multisample.sType = VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO;
    multisample.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
    VkPipelineDepthStencilStateCreateInfo depthStencil{};
    depthStencil.sType = VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO;
    depthStencil.depthTestEnable = VK_TRUE;
    depthStencil.depthWriteEnable = VK_TRUE;
    depthStencil.depthCompareOp = VK_COMPARE_OP_LESS_OR_EQUAL;
    VkPipelineColorBlendAttachmentState blendAttachment{};
    // With blending off the shader's output replaces the target's colour, alpha included.
    blendAttachment.blendEnable = VK_FALSE;
    blendAttachment.colorWriteMask = COLOR_WRITE_ALL;
    VkPipelineColorBlendStateCreateInfo blend{};
    blend.sType = VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO;
    blend.attachmentCount = 1;
    blend.pAttachments = &blendAttachment;
    // Both states are undefined in a command buffer until set, so Draw has to set them before its
    // draw command.
    const VkDynamicState dynamics[2] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR};
    VkPipelineDynamicStateCreateInfo dynamic{};
    dynamic.sType = VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO;
    dynamic.dynamicStateCount = 2;
    dynamic.pDynamicStates = dynamics;
    VkGraphicsPipelineCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO;
    info.stageCount = 2;
    info.pStages = stages;
    info.pVertexInputState = &vertexInput;
    info.pInputAssemblyState = &inputAssembly;
    info.pViewportState = &viewport;
    info.pRasterizationState = &rasterization;
    info.pMultisampleState = &multisample;
    info.pDepthStencilState = &depthStencil;
    info.pColorBlendState = &blend;
    info.pDynamicState = &dynamic;
    info.layout = m_pipelineLayout;
    info.renderPass = m_renderPass;
    info.subpass = 0;
    result = m_vk.createGraphicsPipelines(m_device, VK_NULL_HANDLE, 1, &info, nullptr, &m_pipeline);
    if (result != VK_SUCCESS) {
        m_pipeline = VK_NULL_HANDLE;
        return Failed(result, "Nimbrel Spatial Upscale CreateGraphicsPipelines Failed.");
    }
    return VK_SUCCESS;
}

// Resetting both handles makes a second call harmless: Init calls this at its end and
// DestroyContext calls it again.
void NBRVulkanSpatialUpscale::DestroyShaderModules()
{
    if (m_vertexModule != VK_NULL_HANDLE) {
        m_vk.destroyShaderModule(m_device, m_vertexModule, nullptr);
    }
    if (m_fragmentModule != VK_NULL_HANDLE) {
        m_vk.destroyShaderModule(m_device, m_fragmentModule, nullptr);
    }
    m_vertexModule = m_fragmentModule = VK_NULL_HANDLE;
}

// Looks up everything that can fail before the first command is recorded, so an error return
// cannot leave the command buffer inside an open render pass. It records no barriers: earlier
// writes to the source must already be visible to the fragment shader. It also changes members
// such as m_constants without a lock, so calls on one upscaler must not overlap.
VkResult NBRVulkanSpatialUpscale::Draw(VkCommandBuffer commandBuffer, const NBRVulkanSpatialUpscaleRenderInfo& info)
{
    VkFramebuffer framebuffer = VK_NULL_HANDLE;
    // The framebuffer takes the output size given at creation, so the destination view must be at
    // least that large.
    const VkResult result = m_framebufferCache.GetFramebuffer(info.destination, m_renderPass, m_outputExtent.width,
                                                              m_outputExtent.height, framebuffer);
    if (result != VK_SUCCESS) {
        return result;
    }
    m_currentFramebuffer = framebuffer;
    // Both bindings have to be in place before GetDescriptorSet is called, since they decide what
    // the set refers to. The buffer and sampler are the same in each draw, so only the source view
    // tells one combination from another.
    m_descriptorSets.BindBuffer(UNIFORM_BINDING, {m_uniformBuffer.GetBuffer(), VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 0,
                                                  sizeof(float)});
    m_descriptorSets.BindImage(TEXTURE_BINDING, {info.source, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER,
                                                 VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, m_sampler.Get()});
    // The casts expect a region without negative values: an x of -1 would reach the shader as
    // 4294967295.
    m_constants.textureRegion = {static_cast<uint32_t>(m_textureRegion[0]), static_cast<uint32_t>(m_textureRegion[1]),
                                 static_cast<uint32_t>(m_textureRegion[2]), static_cast<uint32_t>(m_textureRegion[3])};
    // The switch travels as a push constant, the amount in the uniform buffer. A sharpness of 0.5
    // gives 1; zero, a negative value or NaN gives 0, because the comparison is then false.
    m_constants.sharpOn = m_sharpness > 0.0F ? 1U : 0U;
    const VkDescriptorSet set = m_descriptorSets.GetDescriptorSet();
    if (set == VK_NULL_HANDLE) {
        KREL_LOG_ERROR(LOG_MODULE_NIMBREL, "Nimbrel Spatial Upscale has no descriptor set left for this source.");
        return VK_ERROR_OUT_OF_POOL_MEMORY;
    }
    VkClearValue clears[2] = {};
    // The clear covers the whole output, so whatever the viewport leaves out turns opaque white.
    // With a 1920x1080 output and a viewport 1440 wide at x 240, a white band 240 pixels wide
    // stays on each side.
    clears[0].color = {{1.0F, 1.0F, 1.0F, 1.0F}};
    clears[1].depthStencil = {1.0F, 0};
    const VkRenderPassBeginInfo begin{VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO,
                                      nullptr,
                                      m_renderPass,
                                      framebuffer,
                                      {{0, 0}, m_outputExtent},
                                      2,
                                      clears};
    m_vk.cmdBeginRenderPass(commandBuffer, &begin, VK_SUBPASS_CONTENTS_INLINE);
    m_vk.cmdSetViewport(commandBuffer, 0, 1, &m_viewport);
    // The scissor spans the whole output, so it is the viewport that bounds the picture.
    const VkRect2D scissor{{0, 0}, m_outputExtent};
    m_vk.cmdSetScissor(commandBuffer, 0, 1, &scissor);
    m_vk.cmdBindDescriptorSets(commandBuffer, VK_PIPELINE_BIND_POINT_GRAPHICS, m_pipelineLayout, 0, 1, &set, 0,
                               nullptr);
    m_vk.cmdBindPipeline(commandBuffer, VK_PIPELINE_BIND_POINT_GRAPHICS, m_pipeline);
    // The values are copied into the command buffer here, so the next Draw may change m_constants
    // while this pass is still waiting to run. Stage, offset and size have to match the range in
    // the pipeline layout.
    m_vk.cmdPushConstants(commandBuffer, m_pipelineLayout, VK_SHADER_STAGE_FRAGMENT_BIT, 0, PUSH_CONSTANT_BYTES,
                          &m_constants);
    m_vk.cmdDraw(commandBuffer, TRIANGLE_VERTICES, 1, 0, 0);
    m_vk.cmdEndRenderPass(commandBuffer);
    return VK_SUCCESS;
}

// Works on a partly built object too, because each handle is either null or live. Setting the
// handles to null afterwards keeps a repeated call from destroying them twice. The device must
// still exist, and the GPU must have finished with these objects.
void NBRVulkanSpatialUpscale::DestroyContext()
{
    DestroyShaderModules();
    if (m_pipeline != VK_NULL_HANDLE) {
        m_vk.destroyPipeline(m_device, m_pipeline, nullptr);
    }
    if (m_pipelineLayout != VK_NULL_HANDLE) {
        m_vk.destroyPipelineLayout(m_device, m_pipelineLayout, nullptr);
    }
    if (m_descriptorSetLayout != VK_NULL_HANDLE) {
        m_vk.destroyDescriptorSetLayout(m_device, m_descriptorSetLayout, nullptr);
    }
    // The pool takes its sets with it.
    if (m_descriptorPool != VK_NULL_HANDLE) {
        m_vk.destroyDescriptorPool(m_device, m_descriptorPool, nullptr);
    }
    if (m_renderPass != VK_NULL_HANDLE) {
        m_vk.destroyRenderPass(m_device, m_renderPass, nullptr);
    }
    m_pipeline = VK_NULL_HANDLE;
    m_pipelineLayout = VK_NULL_HANDLE;
    m_descriptorSetLayout = VK_NULL_HANDLE;
    m_descriptorPool = VK_NULL_HANDLE;
    m_renderPass = VK_NULL_HANDLE;
    m_framebufferCache.Destroy();
    m_currentFramebuffer = VK_NULL_HANDLE;
    m_sampler.Destroy();
    m_uniformBuffer.Destroy();
}

// Clears the output handle before the other checks, so each failure that has an address to write
// to leaves it null. The handle is stored only after Init has succeeded, and a caller never sees a
// half-built object.
VkResult CreateSpatialUpscale(const VulkanBase::VulkanEntries& vk, VkDevice device,
                              const NBRSpatialUpscaleCreateInfo* info, NBRSpatialUpscale_T** out)
{
    if (out == nullptr) {
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    *out = nullptr;
    if (device == VK_NULL_HANDLE || info == nullptr) {
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    NBRVulkanSpatialUpscaleCreateInfo create{};
    create.device = device;
    for (uint32_t i = 0; i < 4; ++i) {
        create.textureRegion[i] = info->textureRegion[i];
    }
    // Position and size become floats, which hold whole numbers exactly up to 16777216. The last
    // two values are the full depth range from 0 to 1.
    create.viewport = {static_cast<float>(info->viewportX), static_cast<float>(info->viewportY),
                       static_cast<float>(info->viewportWidth), static_cast<float>(info->viewportHeight), 0.0F,
                       1.0F};
    create.outputExtent = {info->outputWidth, info->outputHeight};
    create.colorFormat = static_cast<VkFormat>(info->colorFormat);
    create.sharpness = info->sharpness;
    // DestroySpatialUpscale frees the object through an allocator instance of its own, so the
    // memory must not depend on this particular instance.
    const Core::HostMemAllocator allocator;
    NBRVulkanSpatialUpscale* upscale = allocator.NewObject<NBRVulkanSpatialUpscale>(vk);
    if (upscale == nullptr) {
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    const VkResult result = upscale->Init(create);
    if (result != VK_SUCCESS) {
        // The handle has not been given out yet, so the object has to be deleted here or it would
        // be lost.
        allocator.DeleteObject(upscale);
        return result;
    }
    *out = reinterpret_cast<NBRSpatialUpscale_T*>(upscale);
    return VK_SUCCESS;
}

// Checks the arguments in two steps: a missing command buffer, info or upscaler is refused
// silently, while a missing view is also logged. In both cases nothing has been recorded.
VkResult CmdRenderSpatialUpscale(VkCommandBuffer commandBuffer, const NBRSpatialUpscaleRenderInfo* info,
                                 NBRSpatialUpscale_T* upscale)
{
    NBRVulkanSpatialUpscale* object = Core::ApiObjectCast<NBRVulkanSpatialUpscale*>(upscale);
    if (commandBuffer == VK_NULL_HANDLE || info == nullptr || object == nullptr) {
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    // A pass without its source would sample an empty descriptor; one
    // without its destination has no framebuffer.
    if (info->source == VK_NULL_HANDLE || info->destination == VK_NULL_HANDLE) {
        KREL_LOG_ERROR(LOG_MODULE_NIMBREL, "Nimbrel Spatial Upscale render without a source or destination view.");
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    return object->Draw(commandBuffer, {info->source, info->destination});
}

// A null object is ignored, so a caller may pass on the null handle that a failed creation left
// behind. After this the handle is dead, and command buffers recorded with it must not be
// submitted again.
void DestroySpatialUpscale(NBRSpatialUpscale_T* upscale)
{
    NBRVulkanSpatialUpscale* object = Core::ApiObjectCast<NBRVulkanSpatialUpscale*>(upscale);
    if (object == nullptr) {
        return;
    }
    const Core::HostMemAllocator allocator;
    allocator.DeleteObject(object);
}

}  // namespace Nimbrel::UpScale
