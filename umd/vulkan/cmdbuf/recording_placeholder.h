// The recording operations whose bodies are still placeholders (the rows of
// recording_placeholder_rows.inc), by name.
#ifndef UMD_VULKAN_CMDBUF_RECORDING_PLACEHOLDER_H
#define UMD_VULKAN_CMDBUF_RECORDING_PLACEHOLDER_H

#include <cstdint>

namespace Core {

enum class RecordingPlaceholder : uint32_t {
#define KREL_RECORDING_PLACEHOLDER(operation, ...) operation,
#include "umd/vulkan/cmdbuf/recording_placeholder_rows.inc"
#undef KREL_RECORDING_PLACEHOLDER
    COUNT
};

// The operation's name as the log line gives it.
const char* RecordingPlaceholderName(RecordingPlaceholder which);

}  // namespace Core

#endif
