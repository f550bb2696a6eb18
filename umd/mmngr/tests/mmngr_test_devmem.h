// A device-memory allocator over the emulated device, for the tests of
// device, shareable and imported memory.
#ifndef UMD_MMNGR_TESTS_MMNGR_TEST_DEVMEM_H
#define UMD_MMNGR_TESTS_MMNGR_TEST_DEVMEM_H

#include <gtest/gtest.h>

#include "platform/kmd/kmd_command_log.h"
#include "platform/kmd/kmd_model.h"
#include "umd/mmngr/device_memory_allocator.h"
#include "umd/mmngr/tests/mmngr_test_device.h"
#include "umd/mmngr/tests/mmngr_test_host.h"

class DevMemFixture : public ::testing::Test {
protected:
    // The commands this test sends, counted from its fixture's start.
    KmdCommandLog kmdLog;

    void SetUp() override
    {
        KmdModelReset();
        ASSERT_EQ(allocator.GetCommon().InitInternal(host.allocator, nullptr, &backend, &context), 0u);
        base = host.Live();
    }
    void TearDown() override { KmdModelReset(); }

    // What vkMapMemory and resource binding do with a pending object.
    uint32_t BackOnFirstUse(Core::DeviceMemory*& memory, uint32_t usage)
    {
        if (!memory->isPending()) {
            return 0;
        }
        Core::DevMemAllocInfo info = {};
        info.sysCache = 1;
        info.usageType = usage;
        info.replayAddress = uint64_t{16} << 32;
        memory->SetMemoryUsageType(usage);
        return allocator.DeferAllocMemory(memory, &info);
    }

    TestDevice dev;
    Mmngr::DevMemBackend backend{&dev.memory};
    Mmngr::DevMemRegionContext context{&backend, 0};
    CountingHost host;
    Core::DevMemAllocator allocator{Core::ApiMode::VULKAN};
    int base = 0;  // host objects of the allocator itself
};

#endif
