/*
 * Names the fifteen memory channels and prepares a context's counters for them, so that a
 * channel's name, counter and table pointer share one index.
 */
#include "gles/base/cctx_context.h"

namespace {

const char* const g_channel_names[CCTX_MEMORY_CHANNEL_COUNT] = {
    "Channel: Unnamed",          "Channel: Default Heap", "Channel: Framepool", "Channel: Frame Internal",
    "Channel: GPU Program",      "Channel: EGL Color Plane", "Channel: GLES VAO", "Channel: Image Descriptor",
    "Channel: Texture",          "Channel: Buffer",       "Channel: CRC Buffer", "Channel: CZ Buffer",
    "Channel: CQ",               "Channel: FCP",          "Channel: QUERY",
};

} // namespace

const char* cctx_memory_channel_name(uint32_t index)
{
    return index < CCTX_MEMORY_CHANNEL_COUNT ? g_channel_names[index] : nullptr;
}

void cctx_channels_reset(cctx_context* context)
{
    for (uint32_t i = 0; i < CCTX_MEMORY_CHANNEL_COUNT; ++i) {
        // The table points into the context itself, so the context must stay at one address after
        // this.
        context->channel_table[i] = &context->channels[i];
        cutils_mem_counter_init(&context->channels[i], g_channel_names[i], 64, cutils_mem_size_bucket);
    }
}
