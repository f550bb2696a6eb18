// A recording command buffer on the emulated device made through the entry
// points, with the stand-in pipelines and programs and the readers of
// recorded words that the lower folders' recording tests share.
#ifndef UMD_VULKAN_API_TESTS_RECORDING_FIXTURE_H
#define UMD_VULKAN_API_TESTS_RECORDING_FIXTURE_H

#include <gtest/gtest.h>

#include <functional>
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "empty_pass.h"
#include "umd/vulkan/cmdbuf/tests/device_recording_fixture.h"
#include "umd/vulkan/cmdbuf/tests/recorded_instructions.h"
#include "platform/kmd/kmd_model.h"
#include "test_device.h"
#include "umd/base/tri_queue.h"
#include "umd/desc/cq_entry.h"
#include "umd/desc/cq_format.h"
#include "umd/desc/tests/job_decoder.h"
#include "umd/mmngr/command_memory_allocator.h"
#include "umd/vulkan/common/dispatchable.h"
#include "umd/vulkan/cmdbuf/command_buffer.h"
#include "umd/vulkan/device/queue.h"
#include "umd/vulkan/pipeline/pipeline.h"
#include "umd/vulkan/shader/program_front.h"
#include "umd/vulkan/shader/stage/program_variants.h"

class RecordingTest : public testing::Test, protected StandInRecording {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(CreateEmulatedDevice(nullptr, m_instance, m_gpu, m_device));
        VkCommandPoolCreateInfo poolInfo{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO, nullptr, 0, 0};
        ASSERT_EQ(vkCreateCommandPool(m_device, &poolInfo, nullptr, &m_pool), VK_SUCCESS);
        VkCommandBufferAllocateInfo alloc{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO, nullptr, m_pool,
                                          VK_COMMAND_BUFFER_LEVEL_PRIMARY, 1};
        ASSERT_EQ(vkAllocateCommandBuffers(m_device, &alloc, &m_cb), VK_SUCCESS);
        ASSERT_EQ(Begin(), VK_SUCCESS);
    }
    void TearDown() override
    {
        for (const EmptyPass& pass : m_keptPasses) {
            vkDestroyFramebuffer(m_device, pass.framebuffer, nullptr);
            vkDestroyRenderPass(m_device, pass.pass, nullptr);
        }
        vkDestroyCommandPool(m_device, m_pool, nullptr);
        vkDestroyDevice(m_device, nullptr);
        vkDestroyInstance(m_instance, nullptr);
    }

    // The empty pass of empty_pass.h, on this device.
    void CreateEmptyPass(VkExtent2D extent, uint32_t layers, EmptyPass& out, uint32_t subpasses = 1,
                         const void* next = nullptr)
    {
        ::CreateEmptyPass(m_device, vkCreateRenderPass, vkCreateFramebuffer, extent, layers, out, subpasses, next);
    }

    // An empty pass of 64 x 64 kept until TearDown, begun over the whole
    // framebuffer.
    VkRenderPassBeginInfo KeptEmptyPass(uint32_t subpasses = 1, const void* next = nullptr)
    {
        EmptyPass pass;
        CreateEmptyPass({64, 64}, 1, pass, subpasses, next);   // a failure is the test's; the caller goes on
        m_keptPasses.push_back(pass);
        return pass.Begin();
    }

    VkResult Begin()
    {
        VkCommandBufferBeginInfo info{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO, nullptr, 0, nullptr};
        return vkBeginCommandBuffer(m_cb, &info);
    }

    Core::CommandBufferInternal& Impl() override { return Core::ApiObjectCast<Core::CommandBuffer*>(m_cb)->GetImpl(); }
    Core::CommandBuffer& Front() { return *Core::ApiObjectCast<Core::CommandBuffer*>(m_cb); }

    // The device's first queue, its triple and the kernel queue that runs
    // it, with the model's job log emptied.  Callers wrap it in
    // ASSERT_NO_FATAL_FAILURE.
    void OpenFirstQueue(VkQueue& handle, Base::TriQueue*& triple, uint32_t& queueId)
    {
        vkGetDeviceQueue(m_device, 0, 0, &handle);
        ASSERT_NE(handle, VK_NULL_HANDLE);
        triple = Core::ApiObjectCast<Core::Queue*>(handle)->GetTriQueue();
        ASSERT_NE(triple, nullptr);
        uint64_t page = 0;
        triple->GetSWCtx(queueId, page);
        KmdModelResetLog();
    }

    VkInstance m_instance = VK_NULL_HANDLE;
    VkPhysicalDevice m_gpu = VK_NULL_HANDLE;
    VkDevice m_device = VK_NULL_HANDLE;
    VkCommandPool m_pool = VK_NULL_HANDLE;
    VkCommandBuffer m_cb = VK_NULL_HANDLE;
    std::vector<EmptyPass> m_keptPasses;
};

#endif
