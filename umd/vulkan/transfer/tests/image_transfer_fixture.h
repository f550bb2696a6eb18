// The image transfers' recording fixture below the entry points: the
// transfers' recording device with what the image transfer tests share.
#ifndef UMD_VULKAN_TRANSFER_TESTS_IMAGE_TRANSFER_FIXTURE_H
#define UMD_VULKAN_TRANSFER_TESTS_IMAGE_TRANSFER_FIXTURE_H

#include "umd/vulkan/transfer/tests/image_transfer_recording.h"
#include "umd/vulkan/transfer/tests/transfer_recording_fixture.h"

namespace ImageTransferTests {

using ImageTransferTest = ImageTransferRecording<TransferRecordingTest>;

}  // namespace ImageTransferTests

#endif
