// The recording device fixture with what device creation adds for the
// transfers: their per-device data and the table of transfers that the
// render passes and the recording reach up to.
#ifndef UMD_VULKAN_TRANSFER_TESTS_TRANSFER_RECORDING_FIXTURE_H
#define UMD_VULKAN_TRANSFER_TESTS_TRANSFER_RECORDING_FIXTURE_H

#include <iterator>

#include "umd/vulkan/cmdbuf/tests/device_recording_fixture.h"
#include "umd/vulkan/renderpass/jobs/transfer_hooks.h"
#include "umd/vulkan/transfer/transfer_device_data.h"
#include "umd/vulkan/transfer/transfer_routing.h"

class TransferRecordingTest : public DeviceRecordingTest {
protected:
    void SetUp() override
    {
        Core::RegisterTransferHooks(&Core::RecordingTransferHooks());
        DeviceRecordingTest::SetUp();
    }

    // The transfers' two rows go into the first empty rows of the table.
    void AddDeviceData(Core::DeviceDataCallbacks (&table)[Core::DEVICE_DATA_SLOT_COUNT]) override
    {
        const Core::DeviceDataCallbacks rows[] = {
            {Core::TransferInternal::InitDeviceData<0>, Core::TransferInternal::InitDeferredDeviceData<0>,
             Core::TransferInternal::DeInitDeviceData<0>},
            {Core::TransferInternal::InitDeviceData<1>, Core::TransferInternal::InitDeferredDeviceData<1>,
             Core::TransferInternal::DeInitDeviceData<1>},
        };
        size_t next = 0;
        for (Core::DeviceDataCallbacks& row : table) {
            if (row.init == nullptr && next < std::size(rows)) {
                row = rows[next++];
            }
        }
        ASSERT_EQ(next, std::size(rows)) << "no room for the transfers' device data";
    }
};

#endif
