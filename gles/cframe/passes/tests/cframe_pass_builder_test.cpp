// The built-in program of each pass kind the frame draws, taken from the
// frame manager's cache and compiled once into the driver context's store:
// colour and redraw passes copy into their target, depth and stencil passes
// copy their own kind, and a kind no built-in text draws has no program.
#include <gtest/gtest.h>

#include "gles/cframe/cframe_manager.h"
#include "gles/cframe/cframe_module.h"
#include "gles/cframe/builtin/cframe_pass_draw.h"
#include "gles/cframe/passes/cframe_pass_builder.h"
#include "gles/cstate/tests/gles_state_fixture.h"

namespace pass_builder {

class PassBuilderPrograms : public GlesStateTest {};

TEST_F(PassBuilderPrograms, EachPassKindHasItsCopyProgram)
{
    cframe_manager* manager = cframe_manager_create(device, 0, 4);
    ASSERT_NE(nullptr, manager);
    frames.push_back(manager);
    ASSERT_EQ(0, cframe_manager_set_layout(manager, 32, 16, 1));
    const struct {
        uint32_t kind;
        const char* key;  // none: no program
    } cases[] = {
        {CFRAME_PASS_COLOUR, "1804800000000"},  // colour copy into target 0
        {CFRAME_PASS_REDRAW, "1804800000000"},
        {CFRAME_PASS_DEPTH, "400def7bdef7b"},
        {CFRAME_PASS_STENCIL, "500def7bdef7b"},
        {CFRAME_PASS_DEPTH_STENCIL, nullptr},
        {CFRAME_PASS_SAMPLE_MASK, nullptr},
    };
    const cframe_builtin_store& store = cframe_module_of(device)->builtin_store;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        void* program = cstate_pass_builtin_program(manager, c.kind, 0, 0, 1);
        if (c.key == nullptr) {
            EXPECT_EQ(nullptr, program);
            continue;
        }
        ASSERT_NE(nullptr, program);
        EXPECT_EQ(1, cutils_strdict_contains(&store.programs, c.key));
        EXPECT_EQ(program, cstate_pass_builtin_program(manager, c.kind, 0, 0, 1)) << "kept by the cache";
    }
    EXPECT_EQ(3u, cutils_strdict_size(&store.programs));
    EXPECT_EQ(nullptr, cstate_pass_builtin_program(manager, CFRAME_PASS_COLOUR, CFRAME_COLOUR_ATTACHMENTS, 0, 1))
        << "no colour target past the eighth";
}

}  // namespace pass_builder
