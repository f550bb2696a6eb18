// The tables of program instances linked through the stand-in compiler:
// the slot and group each sampler element reads, units that follow their
// group, and the slots the storage and image records name.
#include <gtest/gtest.h>

#include <string.h>

#include <memory>

#include "gles/cpom/cpom_instance.h"
#include "gles/cpom/cpom_program.h"
#include "gles/cpom/symbols/cpom_symbol_table.h"
#include "gles/cpom/tests/cpom_link_fixture.h"

namespace instance_tables_test {

using cpom_test::LinkResult;

// The vertex stage for the graphics links below. It declares no uniforms, so each sampler record
// those tests look up comes from the fragment shader alone.
const char kVertex[] =
    "#version 310 es\n"
    "in vec4 position;\n"
    "void main() { gl_Position = position; }\n";

// Lets InstancePtr hand the instance back through the library's release call instead of delete. A
// failed ASSERT returns from the test body, and the instance is still released then. Each test
// declares its InstancePtr after its LinkResult, so the instance goes before the linked program it
// was created from.
struct InstanceDeleter {
    void operator()(cpom_program_instance* instance) const { cpom_program_instance_release(instance); }
};
using InstancePtr = std::unique_ptr<cpom_program_instance, InstanceDeleter>;

class CpomInstanceTables : public cpom_test::CpomLinkChecks {
protected:
    // The fragment stage's sampler records by uniform name and element.
    const cpom_uniform* Record(const LinkResult& linked, const char* name)
    {
        // Starts at -1 so that a lookup which leaves the index unset is rejected by the check
        // below rather than read as record 0.
        int32_t index = -1;
        const cpom_resource_list& samplers = linked.linked->symbols.samplers;
        // The negative test comes before the cast, so the unsigned comparison only ever sees a
        // real index. Array elements are asked for with their subscript, as in "c[1]". The pointer
        // returned leads into the linked program's own records and is good only while that program
        // lives.
        if (cpom_symbols_find(&samplers, name, &index) == nullptr || index < 0 ||
            static_cast<uint32_t>(index) >= samplers.record_count) {
            return nullptr;
        }
        return &samplers.records[index];
    }
};

// Two lone external samplers, an array of two, a plain 2D sampler and an
// array of three 2D samplers.
TEST_F(CpomInstanceTables, EachExternalSamplerElementHasAGroupOfItsOwn)
{
    // The main function reads all eight elements, one each of a, b and d, two of c and three of t,
    // so each case below names an element the shader really uses.
    const char fragment[] =
        "#version 310 es\n"
        "#extension GL_OES_EGL_image_external_essl3 : require\n"
        "precision mediump float;\n"
        "uniform samplerExternalOES a;\n"
        "uniform samplerExternalOES b;\n"
        "uniform samplerExternalOES c[2];\n"
        "uniform sampler2D d;\n"
        "uniform sampler2D t[3];\n"
        "out vec4 color;\n"
        "void main() {\n"
        "  color = texture(a, vec2(0.0)) + texture(b, vec2(0.0)) + texture(c[0], vec2(0.0)) +\n"
        "          texture(c[1], vec2(0.0)) + texture(d, vec2(0.0)) + texture(t[0], vec2(0.0)) +\n"
        "          texture(t[1], vec2(0.0)) + texture(t[2], vec2(0.0));\n"
        "}\n";
    LinkResult linked = Link({{CPOM_SHADER_VERTEX, kVertex}, {CPOM_SHADER_FRAGMENT, fragment}}, &gl);
    ASSERT_EQ(linked.status, GLES_STATUS_OK) << linked.log;
    ASSERT_NE(linked.linked, nullptr);
    InstancePtr instance(cpom_program_instance_create(context, linked.linked.get()));
    ASSERT_NE(instance, nullptr);
    // Kept for the whole test: the unit stores further down go through the instance, and the last
    // expectations read their effect through this same pointer.
    const cpom_sampler_table* table = instance->stages[CPOM_STAGE_FRAGMENT]->samplers;
    ASSERT_NE(table, nullptr);

    struct Case {
        const char* name;
        uint16_t group;
    };
    // Group numbers run over the external elements alone, in declaration order, with an array
    // taking one per element: a is 0, b is 1, then c[0] and c[1] are 2 and 3. The 2D elements take
    // no number from that run and all carry 0xFFFF, whether they stand alone or in an array.
    const Case cases[] = {{"a", 0}, {"b", 1}, {"c[0]", 2}, {"c[1]", 3}, {"d", 0xFFFF},
                          {"t[0]", 0xFFFF}, {"t[1]", 0xFFFF}, {"t[2]", 0xFFFF}};
    bool slots_seen[16] = {};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const cpom_uniform* record = Record(linked, c.name);
        ASSERT_NE(record, nullptr);
        // The table is indexed by the slot the fragment stage reads, not by declaration order, so
        // the uniform record has to be asked for its location in that stage first.
        const uint16_t slot = cpom_uniform_stage_location(record, cpom_stage_slot_of(CPOM_STAGE_FRAGMENT));
        ASSERT_LT(slot, table->slot_count);
        // A second bound, for the local slots_seen array; the check before it only covers the
        // table's own records.
        ASSERT_LT(slot, 16u);
        EXPECT_FALSE(slots_seen[slot]) << "every element reads a slot of its own";
        slots_seen[slot] = true;
        EXPECT_EQ(table->records[slot].group, c.group);
    }

    // Setting one external sampler's unit leaves the others where they are.
    cpom_uniform_store_sampler_unit(instance.get(), Record(linked, "a"), 4);
    // c[1] is chosen because c[0] sits next to it in the same array: a store that reached the
    // whole array would turn c[0]'s expected 0 into 6.
    cpom_uniform_store_sampler_unit(instance.get(), Record(linked, "c[1]"), 6);
    const auto unit_of = [&](const char* name) {
        const cpom_stage_slot fragment = cpom_stage_slot_of(CPOM_STAGE_FRAGMENT);
        return table->records[cpom_uniform_stage_location(Record(linked, name), fragment)].unit;
    };
    EXPECT_EQ(unit_of("a"), 4);
    // Nothing was stored to b, c[0] or d, so the 0 expected of them is the unit a newly created
    // instance starts with.
    EXPECT_EQ(unit_of("b"), 0);
    EXPECT_EQ(unit_of("c[0]"), 0);
    EXPECT_EQ(unit_of("c[1]"), 6);
    EXPECT_EQ(unit_of("d"), 0);
}

// A sampler the stage stores that carries a usage record gets one
// attribute record, from its storage word and its usage record, and the
// slot it reads points at it; the other sampler's slot points nowhere.
TEST_F(CpomInstanceTables, SamplersWithAUsageRecordGetAnAttributeRecord)
{
    const char fragment[] =
        "#version 310 es\n"
        "precision mediump float;\n"
        "uniform sampler2D a;\n"
        "uniform sampler2D b;\n"
        "out vec4 color;\n"
        "void main() { color = texture(a, vec2(0.0)) + texture(b, vec2(0.0)); }\n";
    LinkResult linked = Link({{CPOM_SHADER_VERTEX, kVertex}, {CPOM_SHADER_FRAGMENT, fragment}}, &gl);
    ASSERT_EQ(linked.status, GLES_STATUS_OK) << linked.log;
    const cpom_linked_list& samplers = linked.linked->lists[CPOM_LINKED_SAMPLERS];
    cpom_type_node* b = nullptr;
    // Runs over the whole list and keeps the current b wherever the name differs, so b stays null
    // if no sampler has that name.
    for (uint32_t i = 0; i < samplers.count; ++i) {
        b = strcmp(samplers.nodes[i]->name, "b") == 0 ? samplers.nodes[i] : b;
    }
    ASSERT_NE(b, nullptr);
    // The values are picked to be recognisable in the attribute record: the 1 comes back as
    // present, the four bytes come back in order, and of 0x1205 only the low byte, 0x05, is
    // expected in fifth.
    const cpom_usage_record usage = {1, {0x11, 0x22, 0x33, 0x44}, {}, 0x1205};
    // The node stores only the address of this local record. It has to be set before the instance
    // is created, because the instance's sampler table is where the result is read from.
    b->usage_info = &usage;
    InstancePtr instance(cpom_program_instance_create(context, linked.linked.get()));
    ASSERT_NE(instance, nullptr);
    const cpom_sampler_table* table = instance->stages[CPOM_STAGE_FRAGMENT]->samplers;
    ASSERT_NE(table, nullptr);
    const uint16_t slot_a = cpom_uniform_stage_location(Record(linked, "a"), cpom_stage_slot_of(CPOM_STAGE_FRAGMENT));
    const uint16_t slot_b = cpom_uniform_stage_location(Record(linked, "b"), cpom_stage_slot_of(CPOM_STAGE_FRAGMENT));
    ASSERT_LT(slot_a, table->slot_count);
    ASSERT_LT(slot_b, table->slot_count);
    // Two samplers but one attribute: the table holds an entry per usage record, not per sampler.
    ASSERT_EQ(table->attribute_count, 1u);
    const cpom_sampler_attribute& attribute = table->attributes[0];
    EXPECT_EQ(attribute.storage_word, slot_b);
    EXPECT_EQ(attribute.present, 1);
    const uint8_t bytes[4] = {0x11, 0x22, 0x33, 0x44};
    EXPECT_EQ(memcmp(attribute.bytes, bytes, sizeof(bytes)), 0);
    EXPECT_EQ(attribute.fifth, 0x05);
    EXPECT_EQ(table->records[slot_b].attribute_index, 0);
    // Index 0 is a real attribute, the one b uses, so a sampler without one needs -1.
    EXPECT_EQ(table->records[slot_a].attribute_index, -1);
    // The order matters. The instance goes first, then the node lets go of the usage record, which
    // is a local declared after the linked program and so is destroyed before it; the program must
    // not be left pointing at it.
    instance.reset();
    b->usage_info = nullptr;
}

// The stage's slot count is one past the highest slot its storage-block
// and image records name once they are filled.
TEST_F(CpomInstanceTables, SlotCountFollowsTheFilledStorageAndImageRecords)
{
    // The bindings 0, 2 and 5 leave gaps, yet three storage records are expected, so unused
    // binding points get no record.
    const char compute[] =
        "#version 310 es\n"
        "layout(local_size_x = 1) in;\n"
        "layout(std430, binding = 0) buffer A { uint a[]; };\n"
        "layout(std430, binding = 2) buffer B { uint b[]; };\n"
        "layout(std430, binding = 5) buffer C { uint c[]; };\n"
        "layout(r32ui, binding = 1) uniform highp writeonly uimage2D i;\n"
        "void main() { a[0] = b[0] + c[0]; imageStore(i, ivec2(0), uvec4(1u)); }\n";
    LinkResult linked = Link({{CPOM_SHADER_COMPUTE, compute}}, &gl);
    ASSERT_EQ(linked.status, GLES_STATUS_OK) << linked.log;
    InstancePtr instance(cpom_program_instance_create(context, linked.linked.get()));
    ASSERT_NE(instance, nullptr);
    const cpom_stage_record* record = instance->stages[CPOM_STAGE_COMPUTE];
    ASSERT_NE(record, nullptr);
    ASSERT_EQ(record->storage_binding_count, 3u);
    uint32_t highest = 0;
    for (uint32_t k = 0; k < record->storage_binding_count; ++k) {
        highest = record->storage_bindings[k].slot > highest ? record->storage_bindings[k].slot : highest;
    }
    ASSERT_EQ(record->image_count, 1u);
    // The image joins the same maximum as the storage blocks because one slot count has to cover
    // both kinds of record.
    highest = record->images[0].slot > highest ? record->images[0].slot : highest;
    // Since highest starts at 0, records left unfilled would also give 0 and a slot count of 1
    // would then look right. This rules that case out.
    EXPECT_GT(highest, 0u) << "the records name more than slot 0";
    EXPECT_EQ(record->slot_count, highest + 1);
}

// Each element of an array of storage blocks binds its own slot, after
// the slot of the block declared before it.
TEST_F(CpomInstanceTables, StorageBlockArrayElementsTakeSlotsOfTheirOwn)
{
    // An array of blocks takes consecutive binding points from the declared one, so s[0] is at
    // binding 2 and s[1] at 3. With A at 0 that makes three records.
    const char compute[] =
        "#version 310 es\n"
        "layout(local_size_x = 1) in;\n"
        "layout(std430, binding = 0) buffer A { uint a[4]; };\n"
        "layout(std430, binding = 2) buffer S { uint v[4]; } s[2];\n"
        "void main() { a[0] = s[0].v[0] + s[1].v[0]; }\n";
    LinkResult linked = Link({{CPOM_SHADER_COMPUTE, compute}}, &gl);
    ASSERT_EQ(linked.status, GLES_STATUS_OK) << linked.log;
    InstancePtr instance(cpom_program_instance_create(context, linked.linked.get()));
    ASSERT_NE(instance, nullptr);
    const cpom_stage_record* record = instance->stages[CPOM_STAGE_COMPUTE];
    ASSERT_NE(record, nullptr);
    ASSERT_EQ(record->storage_binding_count, 3u);
    const cpom_storage_binding* b = record->storage_bindings;
    // Slots are filed by binding so that the test does not depend on the order of the records.
    // Entries no record fills keep ~0u, as binding 1 does here.
    uint32_t by_binding[4] = {~0u, ~0u, ~0u, ~0u};
    for (uint32_t k = 0; k < 3; ++k) {
        ASSERT_LT(b[k].binding, 4u);
        by_binding[b[k].binding] = b[k].slot;
    }
    EXPECT_NE(by_binding[0], by_binding[2]) << "s[0] does not share A's slot";
    // Two missing entries cannot pass by accident: ~0u + 1 wraps to 0, which differs from ~0u.
    EXPECT_EQ(by_binding[3], by_binding[2] + 1);
}

}  // namespace instance_tables_test
