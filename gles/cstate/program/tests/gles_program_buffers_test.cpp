// The buffers a program's bindings hand a draw: storage and atomic-counter
// buffers join its write list, uniform buffers its read list once per job
// side that reads them.  The linked program is built by hand, as the
// stand-in compiler reflects no storage blocks or counter buffers.
#include <memory>
#include <vector>

#include "gles/cpom/cpom_program.h"
#include "gles/cpom/cpom_shader.h"
#include "gles/cpom/symbols/cpom_symbol_table.h"
#include "gles/cstate/draw/gles_draw.h"
#include "gles/cstate/program/gles_program.h"
#include "gles/cstate/program/gles_program_prepare.h"
#include "gles/cstate/program/gles_uniform.h"
#include "gles/cstate/tests/gles_state_fixture.h"

namespace gles_program_buffers_test {
namespace {

// A program whose vertex stage (and the stages in `stages`) reads one
// storage block, one counter buffer and one uniform block.
struct HandLinked {
    // The tables and the state point into this object's own members, so it must stay where it was
    // built; a moved copy would still point at the old one.
    explicit HandLinked(uint16_t stages)
    {
        linked->stage_mask = stages;
        storage.kind = CPOM_KIND_BLOCK;
        // The tests bind their storage buffer at index 2 to match.
        storage.binding = 2;
        storage.stored_stages = 1u << CPOM_STAGE_VERTEX;
        storage_list[0] = &storage;
        linked->symbols.storage_blocks.symbols = storage_list;
        linked->symbols.storage_blocks.symbol_count = 1;
        linked->symbols.storage_blocks.instances = 1;
        // The tests bind the counter buffer at index 1, where 16 bytes are enough and 2 are too
        // few.
        counters = cpom_atomic_buffer{1, 4, 1, 1u << CPOM_STAGE_VERTEX};
        linked->symbols.buffers = &counters;
        linked->symbols.buffer_count = 1;
        block.kind = CPOM_KIND_BLOCK;
        block.stored_stages = 1u << CPOM_STAGE_VERTEX;
        block_list[0] = &block;
        linked->symbols.uniform_blocks.symbols = block_list;
        linked->symbols.uniform_blocks.symbol_count = 1;
        linked->symbols.uniform_blocks.instances = 1;
        state.linked = linked.get();
        state.uniforms = uniforms.get();
        // The uniform block gets its binding from this array rather than from its own node, so the
        // tests bind the uniform buffer at index 5, the value of block_binding.
        state.block_bindings = &block_binding;
        state.block_count = 1;
    }
    std::unique_ptr<cpom_linked_program> linked = std::make_unique<cpom_linked_program>();
    std::unique_ptr<gles_uniform_state> uniforms = std::make_unique<gles_uniform_state>();
    cpom_type_node storage{};
    cpom_type_node* storage_list[1] = {};
    cpom_atomic_buffer counters{};
    cpom_type_node block{};
    cpom_type_node* block_list[1] = {};
    uint32_t block_binding = 5;
    gles_linked_state state{};
};

class GlesProgramBuffers : public GlesStateTest {
protected:
    void SetUp() override
    {
        GlesStateTest::SetUp();
        // A failed ASSERT in the base SetUp returns only from that function, so the failure has to
        // be checked before a context is created.
        ASSERT_FALSE(HasFatalFailure());
        context = Create(3);
        ASSERT_NE(nullptr, context);
    }
    // A buffer of `size` bytes bound at index `index` of an indexed target.
    gles_context_buffer* Bound(GLenum target, GLuint index, GLsizeiptr size)
    {
        GLuint name = 0;
        gles_gen_buffers(context, 1, &name);
        // The buffer is bound to the plain target first because gles_buffer_data works on that
        // binding; the indexed binding is made once the storage exists.
        gles_bind_buffer(context, target, name);
        gles_buffer_data(context, target, size, nullptr, GL_STATIC_DRAW);
        gles_bind_buffer_base(context, target, index, name);
        // The result is looked up from the indexed binding, as a draw would find it, and may be
        // null, so a test that reads through it checks first. A target other than storage or
        // counter is treated as uniform.
        return gles_indexed_binding_buffer(context, target == GL_SHADER_STORAGE_BUFFER   ? GLES_TARGET_SHADER_STORAGE
                                                    : target == GL_ATOMIC_COUNTER_BUFFER ? GLES_TARGET_ATOMIC_COUNTER
                                                                                         : GLES_TARGET_UNIFORM,
                                           index);
    }
    // Collects the access of each entry that matches the buffer in both resource and tracker, in
    // list order. Duplicates are kept, so a buffer joined twice by mistake fails the comparison,
    // and an absent one gives an empty vector.
    static std::vector<uint32_t> Accesses(const gles_draw_resource* list, uint32_t count,
                                          const gles_context_buffer* buffer)
    {
        std::vector<uint32_t> accesses;
        for (uint32_t i = 0; i < count; ++i) {
            if (list[i].resource == buffer->instance && list[i].tracker == &buffer->tracker) {
                accesses.push_back(list[i].access);
            }
        }
        return accesses;
    }
    gles_context* context = nullptr;
};

TEST_F(GlesProgramBuffers, WrittenBuffersJoinTheWriteListAndUniformsTheReadList)
{
    HandLinked program(1u << CPOM_STAGE_VERTEX);
    gles_context_buffer* storage = Bound(GL_SHADER_STORAGE_BUFFER, 2, 64);
    gles_context_buffer* counters = Bound(GL_ATOMIC_COUNTER_BUFFER, 1, 16);
    gles_context_buffer* uniforms = Bound(GL_UNIFORM_BUFFER, 5, 16);
    // Accesses dereferences these pointers, so a null one has to stop the test here.
    ASSERT_TRUE(storage != nullptr && counters != nullptr && uniforms != nullptr);
    auto call = std::make_unique<gles_draw_call>();
    ASSERT_EQ(1, gles_prepare_program_slot(context, call.get(), &program.state, CPOM_STAGE_VERTEX));
    EXPECT_NO_GL_ERROR(context);
    // Without a fragment stage the vertex side (1) writes them.
    EXPECT_EQ(std::vector<uint32_t>{1}, Accesses(call->writes, call->write_count, storage));
    EXPECT_EQ(std::vector<uint32_t>{1}, Accesses(call->writes, call->write_count, counters));
    // The one uniform buffer appears twice, for side 1 and then side 2, and the comparison also
    // fixes that order.
    EXPECT_EQ((std::vector<uint32_t>{1, 2}), Accesses(call->reads, call->read_count, uniforms));
    EXPECT_EQ(0u, Accesses(call->reads, call->read_count, storage).size());
}

// A block's stages and the slot being prepared decide which job sides read
// a uniform buffer.
TEST_F(GlesProgramBuffers, UniformBlockSidesFollowTheSlotAndTheStages)
{
    // Bound once for all the cases, while the program and the draw call are built afresh in each.
    gles_context_buffer* uniforms = Bound(GL_UNIFORM_BUFFER, 5, 16);
    // The expected sides depend on both columns: a vertex block is read by sides 1 and 2 when the
    // vertex slot is prepared, a fragment block by side 2 in the fragment slot, and a fragment
    // block adds nothing in the vertex slot.
    const struct Case {
        uint32_t slot;
        uint16_t block_stages;
        std::vector<uint32_t> accesses;
    } cases[] = {
        {CPOM_STAGE_VERTEX, 1u << CPOM_STAGE_VERTEX, {1, 2}},
        {CPOM_STAGE_FRAGMENT, 1u << CPOM_STAGE_FRAGMENT, {2}},
        {CPOM_STAGE_TESS_CONTROL, 1u << CPOM_STAGE_TESS_CONTROL, {1}},
        {0, 1u << CPOM_STAGE_GEOMETRY, {1}},
        {GLES_PIPELINE_SLOTS - 1, 1u << CPOM_STAGE_COMPUTE, {1}},
        {CPOM_STAGE_VERTEX, 1u << CPOM_STAGE_FRAGMENT, {}},
        {CPOM_STAGE_TESS_EVAL, 1u << CPOM_STAGE_GEOMETRY, {}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << "slot " << k.slot << " stages " << k.block_stages);
        HandLinked program(1u << CPOM_STAGE_VERTEX);
        // This test binds neither a storage nor a counter buffer, and a missing one would drop the
        // draw, so both are taken out of the program before it is prepared.
        program.linked->symbols.storage_blocks.instances = 0;
        program.linked->symbols.buffer_count = 0;
        // Only the block's stages change; the program's stage mask stays at vertex for all the
        // cases.
        program.block.stored_stages = k.block_stages;
        auto call = std::make_unique<gles_draw_call>();
        ASSERT_EQ(1, gles_prepare_program_slot(context, call.get(), &program.state, k.slot));
        EXPECT_EQ(k.accesses, Accesses(call->reads, call->read_count, uniforms));
    }
}

// What drops the draw: a referenced storage block or a counter buffer
// without a buffer, or a counter binding smaller than the counters; a
// storage block no stage references needs none.
TEST_F(GlesProgramBuffers, MissingOrShortBindingsDropTheDraw)
{
    const struct Case {
        const char* name;
        bool storage_bound;
        uint16_t storage_stages;
        GLsizeiptr counter_bytes;  // 0: nothing bound
        int result;
    } cases[] = {
        {"all bound", true, 1u << CPOM_STAGE_VERTEX, 16, 1},
        {"no storage buffer", false, 1u << CPOM_STAGE_VERTEX, 16, 0},
        {"unreferenced storage block", false, 0, 16, 1},
        {"no counter buffer", true, 1u << CPOM_STAGE_VERTEX, 0, 0},
        {"counter buffer too small", true, 1u << CPOM_STAGE_VERTEX, 2, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // The context is shared by the cases, so bindings left by the one before are cleared
        // first; otherwise the case without a storage buffer would still find the buffer of the
        // first case.
        gles_bind_buffer_base(context, GL_SHADER_STORAGE_BUFFER, 2, 0);
        gles_bind_buffer_base(context, GL_ATOMIC_COUNTER_BUFFER, 1, 0);
        if (k.storage_bound) {
            Bound(GL_SHADER_STORAGE_BUFFER, 2, 64);
        }
        if (k.counter_bytes != 0) {
            Bound(GL_ATOMIC_COUNTER_BUFFER, 1, k.counter_bytes);
        }
        // The program still has its uniform block, yet nothing is bound at index 5 in this test,
        // so the cases expecting 1 also show that a missing uniform buffer does not drop the draw.
        HandLinked program(1u << CPOM_STAGE_VERTEX);
        program.storage.stored_stages = k.storage_stages;
        auto call = std::make_unique<gles_draw_call>();
        EXPECT_EQ(k.result, gles_prepare_program_slot(context, call.get(), &program.state, CPOM_STAGE_VERTEX));
        // Checked for the dropped draws too: a result of 0 comes without a GL error.
        EXPECT_NO_GL_ERROR(context);
        // Only the unreferenced storage block gets here, and a count of 1 shows that the block
        // added no entry of its own to the write list.
        if (k.result == 1 && !k.storage_bound) {
            EXPECT_EQ(1u, call->write_count) << "only the counter buffer";
        }
    }
}

}  // namespace
}  // namespace gles_program_buffers_test
