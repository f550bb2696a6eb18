// The kernel context the device tests open by hand, on the emulated
// device with the driver configuration every one of them uses.
#ifndef UMD_VULKAN_DEVICE_TESTS_EMULATED_CONTEXT_H
#define UMD_VULKAN_DEVICE_TESTS_EMULATED_CONTEXT_H

#include "platform/kmd/kmd_model.h"
#include "umd/base/base_context.h"
#include "umd/utils/testsupport/environment.h"

// Opens context on the kernel device the process already uses.
inline ErrorCode InitTestContext(Base::BaseContext& context)
{
    Base::DriverConfig config{0x300000000ULL, {0x8000000, 6, 0x2000000, 64, 0x80000, 128}, 7};
    return context.Init("/dev/krel0", config);
}

// Opens context on a freshly reset emulated device.
inline ErrorCode OpenEmulatedContext(Base::BaseContext& context)
{
    TestSupport::UseEmulatedDevice();
    KmdModelReset();
    return InitTestContext(context);
}

#endif
