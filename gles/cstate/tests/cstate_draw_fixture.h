// Stage executables as the program layer installs them (a variant with
// its descriptor parts), and a draw state whose descriptor memory comes
// from the emulated device, for the application-draw builder tests.
#ifndef GLES_CSTATE_TESTS_CSTATE_DRAW_FIXTURE_H
#define GLES_CSTATE_TESTS_CSTATE_DRAW_FIXTURE_H

#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include "gles/cpom/install/cpom_executable.h"
#include "gles/cstate/draw/pso/cblend_state.h"
#include "gles/cstate/draw/jobs/cstate_draw_jobs.h"
#include "gles/cstate/draw/jobs/cstate_draw_record.h"
#include "gles/cstate/draw/jobs/cstate_draw_state.h"
#include "gles/cstate/draw/pso/cstate_pso_build.h"
#include "gles/cstate/draw/pso/cstate_stage_binding.h"
#include "gles/cstate/tests/cstate_desc_arena_fixture.h"

namespace cstate_test {

// One executable variant with every descriptor part the draw path copies.
struct Executable {
    // Points the tables at this object's own descriptor members, so a later gles_block_store into
    // bvsd, fsd or another part shows through entry with nothing to rebuild.
    Executable()
    {
        tables.vertex = bvsd.bytes;
        tables.fragment_program = fsd.bytes;
        tables.eval_word = vsd.bytes;
        tables.control = tcsd.bytes;
        tables.evaluation = tesd.bytes;
        tables.fragment_flags = fragment_flags;
        tables.fragment_varying = isd.bytes;
        entry.variant = &variant;
        entry.tables = &tables;
    }
    // entry and tables hold addresses inside this object; a copy would still point at the source's
    // variant and descriptors.
    Executable(const Executable&) = delete;
    Executable& operator=(const Executable&) = delete;
    const cpom_variant_entry* get() const
    {
        return &entry;
    }
    cpom_stage_variant variant{};
    cpom_stage_tables tables{};
    cpom_variant_entry entry{};
    cstate_bvsd bvsd{};
    cstate_fsd fsd{};
    cstate_vsd vsd{};
    cstate_tcsd tcsd{};
    cstate_tesd tesd{};
    // Output depth, -, output mask, pixel kill (the order the depth-flag
    // copy reads them).
    uint8_t fragment_flags[4] = {};
    cstate_isd isd{};
};

// A vertex and fragment program whose executables write the position and
// one colour target.
struct Program {
    Program()
    {
        // The vertex enable and the output size are stored in both the Bvsd and the Vsd, so a test
        // that changes one of them has to change both to keep the two descriptors in agreement.
        gles_block_store(vertex.bvsd, CSTATE_BVSD_VS_ON, 1);
        gles_block_store(vertex.bvsd, CSTATE_BVSD_OUTPUT_SIZE, 1);
        gles_block_store(vertex.vsd, CSTATE_VSD_VS_ON, 1);
        gles_block_store(vertex.vsd, CSTATE_VSD_OUTPUT_SIZE, 1);
        gles_block_store(fragment.fsd, CSTATE_FSD_FS_ON, 1);
        gles_block_store(fragment.fsd, CSTATE_FSD_RT_MASK, 1);
        record.has_program_record = 1;
        record.last_stage_writes_position = 1;
        record.colour_output = 1;
        record.vertex_inputs.program = &inputs;
        record.stage_info = &NoTables;
    }
    // A stage with no textures, constants, storage or private memory.
    static const cstate_stage_program_info* NoTables(void*, const cstate_draw_state*, uint32_t,
                                                      const cpom_variant_entry*)
    {
        // The local static is built on the first call and outlives it, so the returned pointer
        // stays valid and is the same for whichever stage asks.
        static const cstate_stage_program_info kNone = [] {
            cstate_stage_program_info info{};
            // Value initialisation leaves 0 in these two fields, so the marker for no uniform has
            // to be stored explicitly.
            info.buffer_address_first = CSTATE_NO_UNIFORM;
            info.runtime_size_first = CSTATE_NO_UNIFORM;
            return info;
        }();
        return &kNone;
    }
    // The state keeps pointers into this Program, which therefore has to stay alive for as long as
    // the state is used with it.
    void Bind(cstate_draw_state* state)
    {
        // Both vertex slots take the one vertex executable. The casts are needed because get()
        // returns a pointer to const and the state's fields do not.
        state->vertex_variants[0] = const_cast<cpom_variant_entry*>(vertex.get());
        state->vertex_variants[1] = const_cast<cpom_variant_entry*>(vertex.get());
        state->fragment_variant = const_cast<cpom_variant_entry*>(fragment.get());
        state->draw_program = &record;
        state->stage_mask = CSTATE_STAGE_BIT_VERTEX | CSTATE_STAGE_BIT_FRAGMENT;
    }
    Executable vertex;
    Executable fragment;
    cstate_vertex_program inputs{};
    cstate_draw_program record{};
};

// A draw state over the emulated device's descriptor arenas, with a Dcd
// whose Pso, Tsd and Rmu resolve through their pointer fields.
class DrawState : public DescArena {
protected:
    void SetUp() override
    {
        DescArena::SetUp();
        // A fatal failure in the base set-up returns from that function alone, so it is checked
        // here before anything is carved from the arenas.
        ASSERT_FALSE(HasFatalFailure());
        // state is static and still holds what the previous test left, including pointers into a
        // fixture object that is gone, so it is cleared before it is filled.
        state = cstate_draw_state{};
        state.mode = 1;
        state.api = 1;
        state.target_count = 1;
        state.target_mask = 0xFF;
        state.layer_count = 1;
        state.blend_flag_byte = 1;
        state.desc_arenas = &arenas;
        state.slots[CSTATE_INDEX_SLOT].binding = &index;
        // Both records live in the one side buffer, the geometry record at its fixed offset inside
        // it.
        state.side_record = side;
        state.geometry_record = side + CSTATE_GEOMETRY_RECORD_OFFSET;
        viewport.rect[2] = 64.0f;
        viewport.rect[3] = 64.0f;
        viewport.depth_max = 1.0f;
        viewport.render[2] = 64;
        viewport.render[3] = 64;
        state.viewport = &viewport;
        // Target 0 takes plain colour writes.
        cblend_state_init(&blend, context, nullptr);
        // Set straight after the initialisation, so that TearDown releases the blend state even
        // when a later assertion ends SetUp early, and leaves it alone when SetUp never got this
        // far.
        blend_ready = true;
        cblend_state_set_target_slot(&blend, 0, 1);
        cblend_state_set_shader_output_mask(&blend, 0xF);
        state.blend_targets[0] = &blend;
        // One carve holds every descriptor: the Dcd at byte 0, the Pso at 256, the Tsd at 1024,
        // the Rmu at 1088 and the Bjd at 1280. A part that grows past the start of the next one
        // would overlap it.
        auto* bytes = static_cast<uint8_t*>(cstate_desc_carve(&primary, kBlockBytes, 8));
        ASSERT_NE(nullptr, bytes);
        // Cleared first, so that fields the fixture does not store read as zero.
        memset(bytes, 0, kBlockBytes);
        dcd = reinterpret_cast<cstate_dcd*>(bytes);
        pso = reinterpret_cast<cstate_pso*>(bytes + 256);
        gles_block_store(*dcd, CSTATE_DCD_PSO_PTR, Low(pso));
        gles_block_store(*dcd, CSTATE_DCD_TSD_PTR, Low(bytes + 1024));
        gles_block_store(*dcd, CSTATE_DCD_RMU_PTR, Low(bytes + 1088));
        bjd = reinterpret_cast<cstate_bjd*>(bytes + 1280);
    }
    void TearDown() override
    {
        // The blend state was initialised with context, so it is released before the base class
        // tears down.
        if (blend_ready) {
            cblend_state_release(&blend);
        }
        DescArena::TearDown();
    }
    // Keeps the low 32 bits of an address, the part the Dcd's pointer fields are given:
    // 0x123456780 becomes 0x23456780.
    static uint32_t Low(const void* p)
    {
        return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p));
    }
    // A typed view of the Pso at a byte offset, such as CSTATE_PSO_ISD_BYTE. It needs pso, which
    // is null until SetUp has carved the block.
    template <typename B>
    B* Part(uint32_t byte)
    {
        return cstate_pso_part<B>(pso, byte);
    }
    // The Bjd starts at 1280, which leaves it the last 256 bytes.
    static constexpr uint32_t kBlockBytes = 1536;
    // One object shared by the tests, unlike the members below, which are new with each fixture
    // object.
    static cstate_draw_state state;
    cstate_index_record index{};
    alignas(8) uint8_t side[CSTATE_SIDE_RECORD_SIZE] = {};
    gles_viewport_block viewport{};
    cstate_dcd* dcd = nullptr;
    cstate_pso* pso = nullptr;
    cstate_bjd* bjd = nullptr;
    cblend_state blend{};
    bool blend_ready = false;
};
// The static member needs a definition outside the class; inline lets several sources include this
// header without defining it twice.
inline cstate_draw_state DrawState::state;

}  // namespace cstate_test

#endif
