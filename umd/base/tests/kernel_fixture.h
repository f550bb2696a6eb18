// A device opened on the emulated kernel, joined to the address window, with
// the memory interface and the kernel-context allocator over it: the slots
// a kernel context hands its parts.
#ifndef UMD_BASE_TESTS_KERNEL_FIXTURE_H
#define UMD_BASE_TESTS_KERNEL_FIXTURE_H

#include <stdlib.h>

#include <gtest/gtest.h>

#include "platform/kmd/kmd_command_log.h"
#include "platform/kmd/kmd_model.h"
#include "umd/basedev/base_device.h"
#include "umd/basedev/base_memory.h"
#include "umd/base/dev_mem_allocator.h"

class KernelFixture : public ::testing::Test {
protected:
    // The commands this test sends, counted from its fixture's start.
    KmdCommandLog kmdLog;

    void SetUp() override
    {
        setenv("KREL_DEVICE", "emulated", 1);
        KmdModelReset();
        device = new Base::BaseDevice(&allocator);
        ASSERT_EQ(device->BaseOpenDevice("/dev/krel0"), 0u);
        ASSERT_EQ(device->JoinAddressWindow(), 0u);
        memorySlot = &memory;
        ASSERT_EQ(allocator.Init(&memory), 0u);
    }
    void TearDown() override
    {
        allocator.Destroy();
        device->LeaveAddressWindow();
        device->BaseCloseDevice();
        delete device;
        device = nullptr;
        KmdModelReset();
    }

    Base::DevMemAllocator allocator;
    Base::BaseDevice* device = nullptr;
    Base::BaseMemory memory{device};
    Base::BaseMemory* memorySlot = nullptr;
};

#endif
