// A recording command buffer on a device of the emulated GPU, built from
// the driver's own objects (instance, physical device, device, command pool)
// as device creation builds them, without the loader and the entry points:
// the fixture of the recording tests of every folder from the command
// buffers up.  Stand-in pipelines and programs to bind come with it.
#ifndef UMD_VULKAN_CMDBUF_TESTS_DEVICE_RECORDING_FIXTURE_H
#define UMD_VULKAN_CMDBUF_TESTS_DEVICE_RECORDING_FIXTURE_H

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <initializer_list>
#include <memory>
#include <vector>

#include "platform/kmd/kmd_model.h"
#include "umd/base/tri_queue.h"
#include "umd/mmngr/command_memory_allocator.h"
#include "umd/mmngr/mmngr_singleton.h"
#include "umd/utils/containers/host_mem_allocator.h"
#include "umd/utils/testsupport/environment.h"
#include "umd/utils/testsupport/vulkan_setup.h"
#include "umd/vulkan/cmdbuf/command_buffer.h"
#include "umd/vulkan/cmdbuf/command_pool.h"
#include "umd/vulkan/cmdbuf/queue_record_ops.h"
#include "umd/vulkan/cmdbuf/tests/recorded_instructions.h"
#include "umd/vulkan/cmdbuf/tree_renderer.h"
#include "umd/vulkan/common/dispatchable.h"
#include "umd/vulkan/device/device.h"
#include "umd/vulkan/device/fence.h"
#include "umd/vulkan/device/instance.h"
#include "umd/vulkan/device/queue.h"
#include "umd/vulkan/pipeline/pipeline.h"
#include "umd/vulkan/resource/sampler.h"
#include "umd/vulkan/shader/program.h"
#include "umd/vulkan/shader/program_front.h"
#include "umd/vulkan/shader/stage/program_variants.h"

// Hand-made programs and pipelines to bind, and readers of what the command
// buffer recorded, for any fixture that has a recording command buffer.
class StandInRecording {
public:
    virtual ~StandInRecording() = default;

protected:
    virtual Core::CommandBufferInternal& Impl() = 0;

    std::vector<Instruction> Recorded() { return Instructions(*Impl().GetCommandListPool()); }

    // A compute program of local size 8 x 8 x 1 and its pipeline.
    Core::Program& ComputeProgram()
    {
        if (!m_computeProgram) {
            m_computeProgram = std::make_unique<Core::Program>(m_host);
            m_computeProgram->kind = Core::PIPELINE_KIND_COMPUTE;
            m_computeProgram->compute.localSize[0] = 8;
            m_computeProgram->compute.localSize[1] = 8;
            m_computeProgram->compute.localSize[2] = 1;
        }
        return *m_computeProgram;
    }
    Core::Pipeline& ComputePipeline()
    {
        if (!m_computePipeline) {
            m_computePipeline = std::make_unique<Core::Pipeline>(m_host);
            m_computePipeline->SetProgram(&ComputeProgram());
        }
        return *m_computePipeline;
    }
    // A stand-in graphics program of a vertex and a fragment stage.
    std::unique_ptr<Core::Program> StandInGraphicsProgram()
    {
        auto program = std::make_unique<Core::Program>(m_host);
        program->kind = Core::PIPELINE_KIND_GRAPHICS;
        program->info.stageMask = 0x11;
        return program;
    }
    // Gives a hand-made program a zeroed state image the device can read,
    // and has the pipeline point its draws at it, as a created pipeline
    // does.  Callers wrap it in ASSERT_NO_FATAL_FAILURE.
    void GiveStateImage(Core::Program& program, Core::Pipeline& pipeline)
    {
        Core::DevMemAllocInfo info = {};
        const uint64_t pso = Impl().GetCommandMemAllocator()->AllocSameVa(Core::PROGRAM_PSO_BYTES, 64,
                                                                          Core::DEV_MEM_TYPE_CMD_SAME_VA, &info);
        ASSERT_NE(pso, 0u);
        memset(reinterpret_cast<void*>(pso), 0, Core::PROGRAM_PSO_BYTES);
        for (Core::VariantInfo& variant : program.variants) {
            variant.psoAddress = pso;
        }
        ASSERT_EQ(Core::WriteVariantPsoPtr(pipeline.Payloads(), pso), EC_SUCCESS);
    }
    // Writes now the words a begin defers to the first recorded command, so
    // that what a test reads after its command is that command's alone.
    void OpenFirstList() { Impl().GetCommandListPool()->OpenIfDeferred(); }
    // The instructions one call appends (behind the begin's words).
    std::vector<Instruction> RecordedBy(const std::function<void()>& call)
    {
        OpenFirstList();
        const size_t before = Recorded().size();
        call();
        const std::vector<Instruction> all = Recorded();
        return std::vector<Instruction>(all.begin() + static_cast<long>(before), all.end());
    }
    Core::Pipeline& GraphicsPipeline()
    {
        if (!m_graphicsPipeline) {
            m_graphicsProgram = StandInGraphicsProgram();
            m_graphicsPipeline = std::make_unique<Core::Pipeline>(m_host);
            m_graphicsPipeline->SetProgram(m_graphicsProgram.get());
        }
        return *m_graphicsPipeline;
    }
    VkPipeline Handle(Core::Pipeline& pipeline) { return reinterpret_cast<VkPipeline>(&pipeline); }

    Core::HostMemAllocator m_host;
    std::unique_ptr<Core::Program> m_computeProgram;
    std::unique_ptr<Core::Pipeline> m_computePipeline;
    std::unique_ptr<Core::Program> m_graphicsProgram;
    std::unique_ptr<Core::Pipeline> m_graphicsPipeline;
};

// The emulated GPU's instance, its one physical device, a device with one
// queue of the GPU's one family, a command pool and a primary command
// buffer of it, begun for recording.  The device gets the recording layer's
// command-buffer operations and the per-device data of the folders up to
// the command buffers (each owner learns its slot when its row runs, so
// the rows' order is free); what the layers above register at device
// creation (their device data, the transfers' table, the
// transform-feedback emitter) is a test's to add when it needs it, through
// AddDeviceData or before its recording.
class DeviceRecordingTest : public testing::Test, protected StandInRecording {
protected:
    using InstanceObject = Core::DispatchableObject<Core::Instance>;
    using DeviceObject = Core::DispatchableObject<Core::Device>;

    // A fixture above the command buffers adds the rows of its own folder
    // into the table's empty rows.
    virtual void AddDeviceData(Core::DeviceDataCallbacks (&table)[Core::DEVICE_DATA_SLOT_COUNT]) { (void)table; }

    void SetUp() override
    {
        TestSupport::UseEmulatedDevice();
        // An instance holds the memory manager's process-wide objects while
        // it lives, as instance creation has it do.
        ASSERT_TRUE(Mmngr::GetProcessObjectClaims().Hold());
        m_claimed = true;
        const TestSupport::InstanceCreateInfo instanceInfo;
        m_instance = std::make_unique<InstanceObject>();
        ASSERT_EQ(m_instance->GetObject()->Init(instanceInfo.info, m_host), EC_SUCCESS);
        uint32_t count = 1;
        VkPhysicalDevice gpu = VK_NULL_HANDLE;
        ASSERT_EQ(m_instance->GetObject()->EnumeratePhysicalDevices(count, &gpu), VK_SUCCESS);
        ASSERT_NE(gpu, VK_NULL_HANDLE);

        m_deviceData[0] = {Core::CommandBufferInternal::InitDeviceData<0>,
                           Core::CommandBufferInternal::InitDeferredDeviceData<0>,
                           Core::CommandBufferInternal::DeInitDeviceData<0>};
        m_deviceData[1] = {Core::CommandBufferInternal::InitDeviceData<1>,
                           Core::CommandBufferInternal::InitDeferredDeviceData<1>,
                           Core::CommandBufferInternal::DeInitDeviceData<1>};
        m_deviceData[2] = {Core::SamplerInternal::InitDeviceData, nullptr, Core::SamplerInternal::DeInitDeviceData};
        m_deviceData[3] = {Core::ProgramInternal::InitDeviceData, Core::ProgramInternal::InitDeferredDeviceData,
                           Core::ProgramInternal::DeInitDeviceData};
        m_deviceData[4] = {Core::TreeRenderer::InitDeviceData, Core::TreeRenderer::InitDeferredDeviceData,
                           Core::TreeRenderer::DeInitDeviceData};
        m_deviceData[5] = {Core::InitInternalPipelineCache, nullptr, Core::DeInitInternalPipelineCache};
        AddDeviceData(m_deviceData);

        const TestSupport::DeviceCreateInfo create;
        Core::InitEnabledFeatures(create.info, m_features);
        const Core::QueueCreateInfo queue = {0, 0, 0, Core::QUEUE_GLOBAL_PRIORITY_MEDIUM, create.priorities[0]};
        const Core::DeviceCreateInfo deviceInfo = {Core::ApiObjectCast<Core::PhysicalDevice*>(gpu),
                                                   &m_features,
                                                   &m_host,
                                                   0,
                                                   nullptr,
                                                   1,
                                                   &queue,
                                                   m_deviceData,
                                                   &Core::RecordingCommandBufferOps()};
        m_device = std::make_unique<DeviceObject>(Core::ApiMode::VULKAN, static_cast<Core::Device*>(nullptr));
        ASSERT_EQ(m_device->GetObject()->Init(deviceInfo), EC_SUCCESS);

        ASSERT_NO_FATAL_FAILURE(NewPool(0, m_pool));
        ASSERT_NO_FATAL_FAILURE(AllocatePrimary(*m_pool, m_cb, m_cbObject));
        ASSERT_EQ(Begin(), EC_SUCCESS);
    }
    void TearDown() override
    {
        // The pool frees its command buffers; the device goes before its
        // instance, the claim after the instance.
        for (Core::Fence* fence : m_fences) {
            m_host.DeleteObject(fence);
        }
        m_fences.clear();
        m_pool.reset();
        m_device.reset();
        m_instance.reset();
        if (m_claimed) {
            Mmngr::GetProcessObjectClaims().Release();
        }
    }

    ErrorCode Begin() { return m_cb->Begin(Core::CommandBufferBeginInfo{}); }

    // A command pool of the device with the given create flags.  Callers
    // wrap it in ASSERT_NO_FATAL_FAILURE.
    void NewPool(VkCommandPoolCreateFlags flags, std::unique_ptr<Core::CommandPool>& pool)
    {
        const VkCommandPoolCreateInfo info{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO, nullptr, flags, 0};
        pool = std::make_unique<Core::CommandPool>(Device(), m_host);
        ASSERT_EQ(pool->Init(&info), EC_SUCCESS);
    }
    // A primary command buffer of pool, which frees it, not yet begun.
    // Callers wrap it in ASSERT_NO_FATAL_FAILURE.
    void AllocatePrimary(Core::CommandPool& pool, Core::CommandBuffer*& cb)
    {
        Core::CommandPoolCommon::CommandBufferObject* object = nullptr;
        AllocatePrimary(pool, cb, object);
    }
    // The same, with the pool's object of the buffer, which FreeCommandBuffer
    // takes.
    void AllocatePrimary(Core::CommandPool& pool, Core::CommandBuffer*& cb,
                         Core::CommandPoolCommon::CommandBufferObject*& object)
    {
        Allocate(pool, true, cb, object);
    }
    // A secondary command buffer of pool, which frees it, not yet begun.
    // Callers wrap it in ASSERT_NO_FATAL_FAILURE.
    void AllocateSecondary(Core::CommandPool& pool, Core::CommandBuffer*& cb)
    {
        Core::CommandPoolCommon::CommandBufferObject* object = nullptr;
        Allocate(pool, false, cb, object);
    }
    void Allocate(Core::CommandPool& pool, bool primary, Core::CommandBuffer*& cb,
                  Core::CommandPoolCommon::CommandBufferObject*& object)
    {
        object = pool.NewCommandBuffer(Device(), Core::ApiMode::VULKAN);
        ASSERT_NE(object, nullptr);
        const Core::CommandBufferAllocateInfo alloc{&pool, primary};
        if (object->GetObject()->Init(alloc) != EC_SUCCESS || pool.AppendCommandBuffer(object) != EC_SUCCESS) {
            pool.DeleteCommandBuffer(object, false);
            object = nullptr;
            FAIL() << "no command buffer";
        }
        cb = object->GetObject();
    }
    // Frees a command buffer of pool before the pool goes, as freeing it
    // through the entry points does.
    static void FreeCommandBuffer(Core::CommandPool& pool, Core::CommandPoolCommon::CommandBufferObject* object)
    {
        pool.RemoveCommandBuffer(object);
        pool.DeleteCommandBuffer(object, true);
    }
    // A primary command buffer of pool, begun for recording.  Callers wrap
    // it in ASSERT_NO_FATAL_FAILURE.
    void BeginPrimary(Core::CommandPool& pool, Core::CommandBuffer*& cb)
    {
        ASSERT_NO_FATAL_FAILURE(AllocatePrimary(pool, cb));
        ASSERT_EQ(cb->Begin(Core::CommandBufferBeginInfo{}), EC_SUCCESS);
    }

    // An unsignalled fence of the device, freed in TearDown, or null after
    // a test failure.
    Core::Fence* NewFence()
    {
        Core::Fence* fence = m_host.NewObject<Core::Fence>();
        if (fence == nullptr) {
            ADD_FAILURE() << "no fence";
            return nullptr;
        }
        m_fences.push_back(fence);
        const VkFenceCreateInfo info{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO, nullptr, 0};
        EXPECT_EQ(fence->Init(Device(), m_host, info), EC_SUCCESS);
        return fence;
    }
    // Submits the fixture's ended command buffer on queue with a new fence
    // and waits for the fence, as a submission through the entry points
    // does.  Callers wrap it in ASSERT_NO_FATAL_FAILURE.
    void SubmitAndWait(VkQueue queue) { ASSERT_EQ(SubmitAndWaitFor(queue, {m_cbObject}), EC_SUCCESS); }
    // The same for ended command buffers of the device (the pool's objects
    // of them) in one batch: the submission's failure, else the wait's.
    ErrorCode SubmitAndWaitFor(VkQueue queue,
                               std::initializer_list<Core::CommandPoolCommon::CommandBufferObject*> objects)
    {
        Core::Fence* fence = NewFence();
        if (fence == nullptr) {
            return EC_OUT_OF_HOST_MEMORY;
        }
        const VkFence handle = reinterpret_cast<VkFence>(fence);
        const ErrorCode submitted = SubmitBatch(queue, objects, handle);
        if (submitted != EC_SUCCESS) {
            return submitted;
        }
        return Core::Fence::WaitForFences(1, &handle, 1, FENCE_WAIT_NS);
    }
    // Submits ended command buffers of the device in one batch on queue,
    // signalling fence (which may be null) when they complete.
    static ErrorCode SubmitBatch(VkQueue queue,
                                 std::initializer_list<Core::CommandPoolCommon::CommandBufferObject*> objects,
                                 VkFence fence)
    {
        std::vector<VkCommandBufferSubmitInfo> buffers;
        for (Core::CommandPoolCommon::CommandBufferObject* object : objects) {
            buffers.push_back({VK_STRUCTURE_TYPE_COMMAND_BUFFER_SUBMIT_INFO, nullptr,
                               reinterpret_cast<VkCommandBuffer>(object), 0});
        }
        VkSubmitInfo2 batch{};
        batch.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO_2;
        batch.commandBufferInfoCount = static_cast<uint32_t>(buffers.size());
        batch.pCommandBufferInfos = buffers.data();
        return Core::ApiObjectCast<Core::Queue*>(queue)->Submit(1, &batch, fence);
    }

    Core::Device& Device() { return *m_device->GetObject(); }
    Core::CommandBufferInternal& Impl() override { return m_cb->GetImpl(); }
    Core::CommandBuffer& Front() { return *m_cb; }

    // The device's first queue, its triple and the kernel queue that runs
    // it, with the model's job log emptied.  Callers wrap it in
    // ASSERT_NO_FATAL_FAILURE.
    void OpenFirstQueue(VkQueue& handle, Base::TriQueue*& triple, uint32_t& queueId)
    {
        const VkDeviceQueueInfo2 info = {VK_STRUCTURE_TYPE_DEVICE_QUEUE_INFO_2, nullptr, 0, 0, 0};
        handle = Device().GetQueue(info);
        ASSERT_NE(handle, VK_NULL_HANDLE);
        triple = Core::ApiObjectCast<Core::Queue*>(handle)->GetTriQueue();
        ASSERT_NE(triple, nullptr);
        uint64_t page = 0;
        triple->GetSWCtx(queueId, page);
        KmdModelResetLog();
    }

    Core::DeviceDataCallbacks m_deviceData[Core::DEVICE_DATA_SLOT_COUNT] = {};
    Core::EnabledFeatures m_features{};
    std::unique_ptr<InstanceObject> m_instance;
    std::unique_ptr<DeviceObject> m_device;
    std::unique_ptr<Core::CommandPool> m_pool;
    Core::CommandBuffer* m_cb = nullptr;
    Core::CommandPoolCommon::CommandBufferObject* m_cbObject = nullptr;
    std::vector<Core::Fence*> m_fences;
    bool m_claimed = false;

private:
    // Long enough for a loaded machine; a hang ends in a failure, not in the
    // test's time limit.
    static constexpr uint64_t FENCE_WAIT_NS = 20ull * 1000 * 1000 * 1000;
};

#endif
