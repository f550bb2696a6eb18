// The levels a program's samplers read when their plane records fix them:
// a constant, or the current value of a uniform that a relocation of the
// fragment variant names, read from the instance's fragment storage.
#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include <memory>
#include <vector>

#include "gles/cpom/install/cpom_executable.h"
#include "gles/cpom/cpom_instance.h"
#include "gles/cpom/link/cpom_link_later.h"
#include "gles/cpom/cpom_program.h"
#include "gles/cpom/symbols/cpom_symbol_table.h"
#include "gles/cpom/tests/cpom_context_fixture.h"

namespace fixed_level_test {

struct InstanceDeleter {
    void operator()(cpom_program_instance* instance) const { cpom_program_instance_release(instance); }
};

constexpr uint32_t kLevelId = 7;
constexpr uint32_t kValueAt = 16 + 8;  // block 1 starts at 16; the value is 8 bytes in

// A vertex and fragment program whose fragment stage has storage blocks of
// 16 and 32 bytes and one plain variant with the given relocations, and
// its instance.  The variant is the test's and is taken back before the
// program goes.
class CpomFixedLevel : public cpom_test::CpomContext {
protected:
    void SetUp() override
    {
        CpomContext::SetUp();
        ASSERT_NE(context, nullptr);
        linked = cpom_linked_program_create(context, 0x22);
        ASSERT_NE(linked, nullptr);
        for (uint32_t stage : {1u, 5u}) {
            const std::vector<uint64_t> sizes = stage == 5 ? std::vector<uint64_t>{16, 32} : std::vector<uint64_t>{16};
            auto* copy = static_cast<uint64_t*>(cpom_calloc(sizes.size(), sizeof(uint64_t)));
            ASSERT_NE(copy, nullptr);
            memcpy(copy, sizes.data(), sizes.size() * sizeof(uint64_t));
            cpom_stage_executable_set_buffer_sizes(linked->executables[stage], copy,
                                                   static_cast<uint32_t>(sizes.size()), 0);
        }
        relocations = {{1, 0, 0, 3, 4, 0, 0, -1}, {1, 4, 0, 0xFFFFFFFFu, 4, 0, 0, -1}, {1, 8, 0, kLevelId, 4, 0, 0, -1}};
        variant.relocations = relocations.data();
        variant.relocation_count = static_cast<uint32_t>(relocations.size());
        entry = {&variant, 0, nullptr, 0};
        cpom_executable_set& set = linked->executables[5]->set;
        set.entries = &entry;
        set.variants = &variant;
        set.variant_count = 1;
        instance.reset(cpom_program_instance_create(context, linked));
        ASSERT_NE(instance, nullptr);
    }
    void TearDown() override
    {
        instance.reset();
        if (linked != nullptr) {
            cpom_executable_set& set = linked->executables[5]->set;
            set.entries = nullptr;
            set.variants = nullptr;
            set.variant_count = 0;
            cpom_linked_program_release(linked);
        }
        CpomContext::TearDown();
    }
    void StoreLevel(float value)
    {
        memcpy(instance->stages[5]->storage->memory + kValueAt, &value, sizeof(value));
    }

    cpom_linked_program* linked = nullptr;
    std::vector<cpom_relocation> relocations;
    cpom_stage_variant variant = {};
    cpom_variant_entry entry = {};
    std::unique_ptr<cpom_program_instance, InstanceDeleter> instance;
};

// The uniform's float, as the GPU converts it to an unsigned level.
TEST_F(CpomFixedLevel, AUniformLevelIsTheStoredFloatOfItsRelocation)
{
    const struct {
        float value;
        int32_t level;
    } cases[] = {{3.0f, 3}, {2.75f, 2}, {0.0f, 0}, {-1.0f, 0}, {NAN, 0}, {3.0e9f, -1}, {1.0e10f, -1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        StoreLevel(c.value);
        EXPECT_EQ(cpom_uniform_read_level(instance.get(), kLevelId), c.level);
    }
    StoreLevel(5.0f);
    EXPECT_EQ(cpom_uniform_read_level(instance.get(), 9), -1) << "no relocation carries the id";
    EXPECT_EQ(cpom_uniform_read_level(instance.get(), 0xFFFFFFFFu), -1) << "an id of all ones never matches";
    // A relocation past the stage's storage reads nothing.
    relocations[2].offset = 32;
    EXPECT_EQ(cpom_uniform_read_level(instance.get(), kLevelId), -1);
    relocations[2].offset = 8;
    relocations[2].buffer = 2;
    EXPECT_EQ(cpom_uniform_read_level(instance.get(), kLevelId), -1);
}

// Sampler elements: a with a constant level 2, b[2] with the uniform's,
// c without a plane record, d with a record of another kind.
TEST_F(CpomFixedLevel, EachSamplerElementReadsWhatItsNodesPlaneRecordFixes)
{
    const uint32_t constant[4] = {2, 0, 0, 1};
    const uint32_t uniform[4] = {0, kLevelId, 0, 2};
    const uint32_t other[4] = {4, kLevelId, 0, 3};
    cpom_type_node a = {}, b_element = {}, b = {}, c = {}, d = {};
    for (cpom_type_node* n : {&a, &b_element, &c, &d}) {
        n->kind = CPOM_KIND_SAMPLER;
    }
    a.sampler_planes = const_cast<uint32_t*>(constant);
    b_element.sampler_planes = const_cast<uint32_t*>(uniform);
    d.sampler_planes = const_cast<uint32_t*>(other);
    b.kind = CPOM_KIND_ARRAY;
    b.array_size = 2;
    b.element = &b_element;
    cpom_type_node* nodes[] = {&a, &b, &c, &d};
    cpom_resource_list samplers = {};
    samplers.kind = 3;
    samplers.symbols = nodes;
    samplers.symbol_count = 4;

    StoreLevel(4.0f);
    const int32_t expected[] = {2, 4, 4, -1, -1, -1};
    for (uint32_t n = 0; n < 6; ++n) {
        SCOPED_TRACE(n);
        EXPECT_EQ(cpom_samplers_fixed_level(&samplers, n, instance.get()), expected[n]);
    }
    uint32_t position = 9;
    EXPECT_EQ(cpom_resources_element_symbol(&samplers, 2, &position), &b);
    EXPECT_EQ(position, 1u);
    EXPECT_EQ(cpom_resources_element_symbol(&samplers, 5, &position), nullptr);
}

}  // namespace fixed_level_test
