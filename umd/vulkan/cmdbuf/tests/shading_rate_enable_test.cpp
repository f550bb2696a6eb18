// Whether a bound pipeline keeps the fragment shading rate on: the
// pipeline's state record and the program variant's fragment facts decide
// it together, so a rate never coarsens a pipeline that shades every
// sample.
#include <gtest/gtest.h>

#include "umd/vulkan/cmdbuf/dynamic_state.h"
#include "umd/vulkan/pipeline/pipeline.h"

namespace ShadingRateEnableTest {

// These are values of VkFragmentShadingRateCombinerOpKHR. MAX is 3 there and no row uses it, which
// is why MUL is 4.
constexpr uint32_t KEEP = 0;
constexpr uint32_t REPLACE = 1;
constexpr uint32_t MIN = 2;
constexpr uint32_t MUL = 4;

TEST(ShadingRateEnable, PipelineAndVariantFactsDecide)
{
    struct Case {
        const char* what;
        uint8_t drawValue;
        uint8_t image;
        // The second combiner joins the rate so far with the attachment's, and an absent
        // attachment counts as 1x1. From a 2x2 draw rate, REPLACE and MIN then give 1x1, while MUL
        // gives 2x2 and KEEP ignores the attachment, so with those two the rate still has an
        // effect.
        uint32_t op1;
        uint8_t sampleShadingForced;
        bool fsForcesSampleShading;
        bool fsLoadsTileData;
        uint32_t sampleCount;
        uint8_t enable;
    } cases[] = {
        {"second op keeps the pipeline rate changing it", 1, 0, KEEP, 0, false, false, 1, 1},
        {"second op multiplies", 1, 0, MUL, 0, false, false, 1, 1},
        {"REPLACE without attachment leaves nothing to change", 1, 0, REPLACE, 0, false, false, 1, 0},
        {"MIN without attachment", 1, 0, MIN, 0, false, false, 1, 0},
        {"MIN with an attachment", 1, 1, MIN, 0, false, false, 1, 1},
        {"no per-draw rate", 0, 1, KEEP, 0, false, false, 1, 0},
        {"pipeline forces sample shading", 1, 1, KEEP, 1, false, false, 1, 0},
        {"variant forces sample shading", 1, 1, KEEP, 0, true, false, 1, 0},
        {"tile reads of a multisampled target", 1, 1, KEEP, 0, false, true, 4, 0},
        {"tile reads of a single-sampled target", 1, 1, KEEP, 0, false, true, 1, 1},
    };
    Core::HostMemAllocator host;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Core::Program program(host);
        // The facts go into variant 2 alone and the call below passes index 2. The two must change
        // together, or the variant rows no longer exercise the facts they set.
        program.variants[2].fragment.forcesSampleShading = c.fsForcesSampleShading;
        program.variants[2].fragment.loadsTileData = c.fsLoadsTileData;
        Core::PipelineInfo info;
        info.sampleShadingForced = c.sampleShadingForced;
        info.sampleCount = c.sampleCount;
        Core::FragmentShadingRateEnableStatus status;
        // The flag starts at 1, so a row that expects 0 shows that the call itself cleared it.
        status.enable = 1;
        status.drawValueEnable = c.drawValue;
        status.imageEnable = c.image;
        const uint32_t ops[2] = {KEEP, c.op1};
        Core::AdjustFragmentShadingRateEnable(info, program, 2, status, ops);
        EXPECT_EQ(status.enable, c.enable);
    }
}

}  // namespace ShadingRateEnableTest
