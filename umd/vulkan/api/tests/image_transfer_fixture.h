// The image transfers' recording fixture through the entry points, for the
// tests of what those entry points make of their arguments.
#ifndef UMD_VULKAN_API_TESTS_IMAGE_TRANSFER_FIXTURE_H
#define UMD_VULKAN_API_TESTS_IMAGE_TRANSFER_FIXTURE_H

#include "recording_fixture.h"
#include "umd/vulkan/transfer/tests/image_transfer_recording.h"

namespace ImageTransferTests {

using ImageTransferTest = ImageTransferRecording<RecordingTest>;

}  // namespace ImageTransferTests

#endif
