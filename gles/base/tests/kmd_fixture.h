// A driver context on the emulated kernel device.
#ifndef GLES_BASE_TESTS_KMD_FIXTURE_H
#define GLES_BASE_TESTS_KMD_FIXTURE_H

#include <gtest/gtest.h>
#include <stdlib.h>

#include "gles/base/cctx_context.h"
#include "platform/kmd/kmd_command_log.h"
#include "platform/kmd/kmd_model.h"
#include "platform/uapi/kmd_abi.h"

namespace zentgl_test {

class EmulatedContext : public testing::Test {
protected:
    // The commands this test sends, counted from its fixture's start.
    KmdCommandLog kmdLog;

    void SetUp() override
    {
        setenv("KREL_DEVICE", "emulated", 1);
        KmdModelReset();
        context = static_cast<cctx_context*>(calloc(1, sizeof(cctx_context)));
        cctx_channels_reset(context);
        context->api_mask = 3;
    }
    void TearDown() override
    {
        KmdModelReset();
        free(context);
        unsetenv("KREL_DEVICE");
    }
    cctx_context* context = nullptr;
};

}  // namespace zentgl_test

#endif
