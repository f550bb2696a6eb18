// An emulated kernel device opened for a test, with its memory commands.
#ifndef UMD_MMNGR_TESTS_MMNGR_TEST_DEVICE_H
#define UMD_MMNGR_TESTS_MMNGR_TEST_DEVICE_H

#include <gtest/gtest.h>

#include "platform/kmd/kmd_command_log.h"
#include "platform/kmd/kmd_model.h"
#include "umd/basedev/base_device.h"
#include "umd/basedev/base_memory.h"
#include "platform/uapi/kmd_abi.h"
#include "umd/utils/testsupport/environment.h"

struct TestDevice {
    TestDevice() : device((TestSupport::UseEmulatedDevice(), nullptr)), devicePtr(&device), memory(devicePtr)
    {
        EXPECT_EQ(device.BaseOpenDevice("/dev/krel0"), 0u);
        kmdLog.Restart(device.GetFd());
        EXPECT_EQ(device.JoinAddressWindow(), 0u);
    }
    ~TestDevice()
    {
        device.LeaveAddressWindow();
        device.BaseCloseDevice();
    }
    Base::BaseDevice device;
    Base::BaseDevice* devicePtr;
    Base::BaseMemory memory;
    // The commands this device sent, from its opening on.
    KmdCommandLog kmdLog;
};

#endif
