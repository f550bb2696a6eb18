#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <memory>
#include <vector>

#include "gles/cframe/cframe_frame.h"
#include "gles/cstate/draw/pso/cblend_shader_cache.h"
#include "gles/cstate/draw/jobs/cstate_draw_block.h"
#include "gles/cstate/draw/jobs/cstate_dyd.h"
#include "gles/cstate/draw/pso/cstate_stage_uniforms.h"
#include "gles/cstate/tests/cstate_draw_fixture.h"

namespace draw_block_test {

using cstate_test::Executable;
using cstate_test::Program;

uint32_t BlockWord(const uint8_t* bytes, uint32_t byte)
{
    uint32_t value;
    memcpy(&value, bytes + byte, sizeof(value));
    return value;
}

class CstateDrawBlock : public cstate_test::DrawState {
protected:
    void SetUp() override
    {
        DrawState::SetUp();
        ASSERT_FALSE(HasFatalFailure());
        storage.resize(cstate_draw_record_storage_size(16));
        record = cstate_draw_record_init(storage.data(), storage.size());
        ASSERT_NE(nullptr, record);
    }
    std::vector<uint8_t> storage;
    cstate_draw_record* record = nullptr;
};

TEST_F(CstateDrawBlock, FreshBlockHoldsOnlyTheJobTypeAndItsPointers)
{
    uint8_t* block = cstate_alloc_draw_block(&state);
    ASSERT_NE(nullptr, block);
    EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(block) % 256);
    // The binning job's header byte 16 holds JobType 4 at bit 129.
    EXPECT_EQ(8, block[16]);
    EXPECT_EQ(Low(block + 192), BlockWord(block, 32));  // DcdPtr
    struct Pointer {
        const char* name;
        uint32_t dcd_byte;
        uint32_t target;
    };
    const Pointer pointers[] = {
        {"PsoPtr", 12, 448},   {"DydPtr", 16, 1152},      {"DescrTblPtr", 20, 256},
        {"RmuPtr", 24, 1536},  {"BindlessPtr", 28, 1664}, {"TsdPtr", 32, 1312},
    };
    std::vector<bool> written(CSTATE_DRAW_BLOCK_BYTES, false);
    written[16] = true;
    for (uint32_t i = 0; i < 4; ++i) {
        written[32 + i] = true;
    }
    for (const Pointer& p : pointers) {
        SCOPED_TRACE(p.name);
        EXPECT_EQ(Low(block + p.target), BlockWord(block + 192, p.dcd_byte));
        for (uint32_t i = 0; i < 4; ++i) {
            written[192 + p.dcd_byte + i] = true;
        }
    }
    for (uint32_t byte = 0; byte < CSTATE_DRAW_BLOCK_BYTES; ++byte) {
        if (!written[byte]) {
            ASSERT_EQ(0, block[byte]) << byte;
        }
    }
    // Through the field tables as the device reads them.
    const auto& bjd = *reinterpret_cast<const cstate_bjd*>(block);
    EXPECT_EQ(CSTATE_JOB_TYPE_BINNING, gles_block_load(bjd, CSTATE_BJD_JOB_TYPE));
    const auto* dcd = reinterpret_cast<const cstate_dcd*>(block + 192);
    EXPECT_EQ(block + 448, cstate_desc_follow(dcd, gles_block_load(*dcd, CSTATE_DCD_PSO_PTR)));
}

TEST_F(CstateDrawBlock, BindlessRecordCarriesTheSetBases)
{
    cstate_dcd target{};
    EXPECT_EQ(0, cstate_alloc_bindless_record(&state, &target));
    EXPECT_EQ(0u, gles_block_load(target, CSTATE_DCD_BINDLESS_PTR));

    state.bindless = 1;
    state.bindless_set_base[0] = 0x11223344;
    state.bindless_set_base[1] = 0x55667788;
    ASSERT_EQ(0, cstate_alloc_bindless_record(&state, &target));
    auto* record_bytes = static_cast<const uint8_t*>(cstate_desc_follow(pso, gles_block_load(target, CSTATE_DCD_BINDLESS_PTR)));
    ASSERT_NE(nullptr, record_bytes);
    EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(record_bytes) % 128);
    const uint8_t expected[CSTATE_BINDLESS_RECORD_BYTES] = {0x44, 0x33, 0x22, 0x11, 0x88, 0x77, 0x66, 0x55};
    EXPECT_EQ(0, memcmp(expected, record_bytes, sizeof(expected)));

    state.desc_arenas = nullptr;
    EXPECT_EQ(1, cstate_alloc_bindless_record(&state, &target));
}

TEST_F(CstateDrawBlock, AJobDescriptorIsZeroedAndAligned)
{
    // Dirty bytes where the descriptor will be carved.
    void* first = nullptr;
    ASSERT_EQ(0, cstate_alloc_job_descriptor(&primary, &first));
    memset(first, 0xEE, CSTATE_JOB_DESCRIPTOR_BYTES);
    void* second = nullptr;
    ASSERT_EQ(0, cstate_alloc_job_descriptor(&primary, &second));
    ASSERT_NE(first, second);
    EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(second) % 64);
    EXPECT_GE(reinterpret_cast<uintptr_t>(second), reinterpret_cast<uintptr_t>(first) + CSTATE_JOB_DESCRIPTOR_BYTES);
    const std::vector<uint8_t> zero(CSTATE_JOB_DESCRIPTOR_BYTES, 0);
    EXPECT_EQ(0, memcmp(zero.data(), second, zero.size()));

    void* none = first;
    EXPECT_EQ(1, cstate_alloc_job_descriptor(nullptr, &none));
    EXPECT_EQ(nullptr, none);
}

TEST_F(CstateDrawBlock, DrawStateCarvesFromTheFrameItNames)
{
    // A frame record whose directory names the fixture's lists: use 0 is
    // the primary arena, 1 the alternate, 4 the counting and 9 the spare.
    auto frame = std::make_unique<cframe_frame>();
    memset(static_cast<void*>(frame.get()), 0, sizeof(cframe_frame));
    cmem_chunk_list unused{};
    for (cframe_arena& use : frame->arenas.uses) {
        use.list = &unused;
    }
    frame->arenas.uses[0].list = &primary;
    frame->arenas.uses[1].list = &alternate;
    frame->arenas.uses[4].list = &spare;
    frame->arenas.uses[9].list = &spare;
    state.desc_arenas = nullptr;
    state.frame = &frame->memory;

    cstate_bind_frame_arenas(&state);
    ASSERT_NE(nullptr, state.desc_arenas);
    EXPECT_EQ(&primary, state.desc_arenas->primary);
    EXPECT_EQ(&alternate, state.desc_arenas->alternate);
    EXPECT_EQ(&spare, state.desc_arenas->spare);
    EXPECT_EQ(&spare, state.desc_arenas->counting);
    uint8_t* block = cstate_alloc_draw_block(&state);
    ASSERT_NE(nullptr, block);
    EXPECT_TRUE(Inside(&primary, block));

    // Without a frame the arenas stay as they were.
    state.frame = nullptr;
    state.desc_arenas = &arenas;
    cstate_bind_frame_arenas(&state);
    EXPECT_EQ(&arenas, state.desc_arenas);
}

TEST_F(CstateDrawBlock, DrawWithoutDescriptorMemoryFailsWithOne)
{
    Program program;
    program.Bind(&state);
    state.desc_arenas = nullptr;
    cstate_job_request request{};
    request.kind = CSTATE_JOB_APPLICATION_DRAW;
    EXPECT_EQ(1, cstate_build_draw_job(&state, &request, record));
    EXPECT_EQ(0u, record->job_count);
}

// The program information of a test program: counts its calls and, for a
// stage with a uniform block, takes the descriptor memory away first.
struct Bindings {
    static const cstate_stage_program_info* Info(void* user, const cstate_draw_state* state, uint32_t slot,
                                                 const cpom_variant_entry*)
    {
        auto* self = static_cast<Bindings*>(user);
        self->rmus.push_back(state->current_rmu);
        self->slots.push_back(slot);
        const_cast<cstate_draw_state*>(state)->desc_arenas = &self->exhausted;
        return &self->info;
    }
    Bindings()
    {
        info.buffer_address_first = CSTATE_NO_UNIFORM;
        info.runtime_size_first = CSTATE_NO_UNIFORM;
        info.uniform_count = 1;
        info.default_block_length = 256;
    }
    cstate_stage_program_info info{};
    cmem_chunk_list unset{};
    cstate_desc_arenas exhausted{&unset, &unset, &unset, &unset};
    std::vector<void*> rmus;
    std::vector<uint32_t> slots;
};

TEST_F(CstateDrawBlock, DrawStopsAtTheFirstFailingStep)
{
    Program program;
    Bindings bindings;
    program.record.stage_info = &Bindings::Info;
    program.record.user = &bindings;
    program.Bind(&state);
    cstate_job_request request{};
    request.kind = CSTATE_JOB_APPLICATION_DRAW;
    request.topology = 7;
    request.first = 0;
    request.last = 2;
    request.instance_count = 1;
    request.app_draw = 1;

    EXPECT_EQ(1, cstate_build_draw_job(&state, &request, record));
    ASSERT_EQ(1u, bindings.slots.size());
    EXPECT_EQ(1u, bindings.slots[0]);  // the vertex stage first
    EXPECT_NE(nullptr, bindings.rmus[0]);
    EXPECT_EQ(0u, record->job_count);

    // Without the program's stage information the draw is refused.
    state.desc_arenas = &arenas;
    program.record.stage_info = nullptr;
    EXPECT_EQ(3, cstate_build_draw_job(&state, &request, record));
    EXPECT_EQ(0u, record->job_count);
}

TEST_F(CstateDrawBlock, FragmentStepsOfTheProgramObjectPath)
{
    // A multisampled Pso whose fragment stage shades per sample: the
    // dynamic state falls back to the default rate and the locations map
    // to the per-sample row.
    uint8_t* block = cstate_alloc_draw_block(&state);
    ASSERT_NE(nullptr, block);
    auto* dcd = reinterpret_cast<cstate_dcd*>(block + CSTATE_BLOCK_DCD);
    auto* pso = reinterpret_cast<cstate_pso*>(block + CSTATE_BLOCK_PSO);
    uint8_t* dyd = block + CSTATE_BLOCK_DYD;
    auto* isd = cstate_pso_part<cstate_isd>(pso, CSTATE_PSO_ISD_BYTE);
    auto* fsd = cstate_pso_part<cstate_fsd>(pso, CSTATE_PSO_FSD_BYTE);
    struct Case {
        const char* name;
        uint8_t dirty;
        uint32_t fsd_shading;
        uint32_t vrs_value_enable;
        uint32_t location;  // of a centroid normal attribute afterwards
        uint32_t rate;
    };
    const Case cases[] = {
        {"per-sample shading", 1, 1, 1, 2, CSTATE_VRS_DEFAULT_RATE},
        {"shading rate without per-sample", 1, 0, 1, 1, 3},
        {"clean program: no fragment relink", 0, 1, 1, 1, 3},
    };
    Program program;
    program.Bind(&state);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        memset(pso, 0, sizeof(*pso));
        memset(dyd, 0, CSTATE_DYD_BYTES);
        gles_block_store(*isd, CSTATE_ISD_MSAA_MODE, 2);
        gles_block_store(*isd, CSTATE_ISD_NUM_NORMAL_ATTR, 1);
        gles_block_store(*isd, cstate_isd_nad_location(0), 1);
        gles_block_store(*fsd, CSTATE_FSD_SAMPLE_SHADING, c.fsd_shading);
        cstate_field_store(dyd, CSTATE_DYD_VRS_DRAW_VALUE, 3);
        cstate_field_store(dyd, CSTATE_DYD_VRS_DRAW_VALUE_ENABLE, c.vrs_value_enable);
        const uint8_t flags[3] = {0, c.dirty, 0};
        cstate_job_request request{};
        cstate_program_fragment_steps(&state, &request, record, dcd, flags);
        EXPECT_EQ(c.location, gles_block_load(*isd, cstate_isd_nad_location(0)));
        EXPECT_EQ(c.rate, cstate_field_load(dyd, CSTATE_DYD_VRS_DRAW_VALUE));
    }
}

// A target that blends in a blend shader is reached only by a jump at the
// end of the fragment code, which the program's linkage supplies.  Without
// one (a fragment stage with no variant that jumps) the draw is refused (3)
// with nothing registered, whether the Pso is built afresh or a program's
// cached one is reused; a target that writes no channel, or blends without
// a shader, does not stop the draw.
TEST_F(CstateDrawBlock, ABlendShaderWithoutFragmentLinkageRefusesTheDraw)
{
    Program program;
    program.Bind(&state);
    cblend_shader shader{};
    struct Case {
        const char* name;
        cblend_shader* shader;
        uint32_t write_mask;
        int status;
    };
    const Case cases[] = {
        {"a blend shader writing colour", &shader, 0xF, 3},
        {"a blend shader writing nothing", &shader, 0, 0},
        {"fixed-function blending", nullptr, 0xF, 0},
    };
    uint8_t* block = cstate_alloc_draw_block(&state);
    ASSERT_NE(nullptr, block);
    auto* dcd = reinterpret_cast<cstate_dcd*>(block + CSTATE_BLOCK_DCD);
    auto* pso = reinterpret_cast<cstate_pso*>(block + CSTATE_BLOCK_PSO);
    for (const Case& c : cases) {
        for (const uint8_t dirty : {uint8_t{0}, uint8_t{1}}) {
            SCOPED_TRACE(testing::Message() << c.name << (dirty != 0 ? ", Pso rebuilt" : ", Pso reused"));
            memset(pso, 0, sizeof(*pso));
            gles_block_store(*pso, cstate_pso_bsd(0).blend_mode, c.shader != nullptr ? CBLEND_MODE_SHADER : 1u);
            gles_block_store(*pso, cstate_pso_bsd(0).color_write_mask, c.write_mask);
            blend.shader = c.shader;
            const uint8_t flags[3] = {0, dirty, 0};
            cstate_job_request request{};
            EXPECT_EQ(c.status, cstate_program_fragment_steps(&state, &request, record, dcd, flags));
            blend.shader = nullptr;
            EXPECT_EQ(0u, record->job_count);
        }
    }
    // A linkage named by the program that finds no variant with the jump
    // slots refuses the draw too; one that finds it lets the draw go on,
    // and the program path keeps the variant for the draw's bindings.
    Executable jumping;
    cstate_fragment_variant found{8, 0, 0x1, 0, {}, jumping.get()};
    cstate_blend_link link{};
    link.user = &found;
    program.record.blend_link = &link;
    auto context = std::make_unique<gles_context>();
    for (const bool finds : {false, true}) {
        SCOPED_TRACE(finds ? "the linkage finds the variant" : "the linkage finds none");
        link.find_variant = finds ? [](void* user, uint32_t) { return static_cast<const cstate_fragment_variant*>(user); }
                                  : [](void*, uint32_t) -> const cstate_fragment_variant* { return nullptr; };
        memset(pso, 0, sizeof(*pso));
        gles_block_store(*pso, cstate_pso_bsd(0).blend_mode, CBLEND_MODE_SHADER);
        gles_block_store(*pso, cstate_pso_bsd(0).color_write_mask, 0xF);
        blend.shader = &shader;
        const uint8_t flags[3] = {0, 1, 0};
        cstate_job_request request{};
        request.context = context.get();
        context->blend_fragment_variant = nullptr;
        EXPECT_EQ(finds ? 0 : 3, cstate_program_fragment_steps(&state, &request, record, dcd, flags));
        EXPECT_EQ(finds ? &found : nullptr, context->blend_fragment_variant);
        blend.shader = nullptr;
    }
}

TEST_F(CstateDrawBlock, VertexBuffersNeedTheProgramsInputs)
{
    Program program;
    program.Bind(&state);
    program.record.vertex_inputs.program = nullptr;
    EXPECT_EQ(3, cstate_bind_vertex_buffers(&state, dcd, pso, 1));
    program.record.vertex_inputs.program = &program.inputs;
    EXPECT_EQ(0, cstate_bind_vertex_buffers(&state, dcd, pso, 1));
}

TEST_F(CstateDrawBlock, BuiltInVertexConstantsWithoutBlockFailTheDraw)
{
    // No constant block: the Rmu keeps no address-0 block and the draw
    // fails with 1.
    uint8_t rmu[cstate_rmu::BYTES] = {};
    state.current_rmu = rmu;
    Program program;
    EXPECT_EQ(1, cstate_record_internal_vertex_constants(program.vertex.get(), &state, nullptr, nullptr));
    const uint8_t zero[cstate_rmu::BYTES] = {};
    EXPECT_EQ(0, memcmp(zero, rmu, sizeof(rmu)));
}

}  // namespace draw_block_test
