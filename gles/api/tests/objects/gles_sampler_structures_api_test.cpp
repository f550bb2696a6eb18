// Uniform structures that hold samplers as an application draws with
// them, through the entry points of libzentgl.so on an OpenGL ES 3.2
// context of the emulated device: each sampler member samples the texture
// of the unit glUniform1i gave it, and the values beside it reach the
// fragment stage's uniform block at their own bytes, as the device sees
// the draw while it runs.
#define GL_GLEXT_PROTOTYPES 1
#include <GLES3/gl32.h>

#include <string.h>

#include <algorithm>
#include <array>
#include <vector>

#include "gles/api/tests/gles_api_fixture.h"
#include "gles/cpom/cpom_instance.h"
#include "gles/cpom/cpom_program.h"
#include "gles/cpom/symbols/cpom_uniform.h"
#include "gles/cstate/draw/jobs/cstate_draw_block.h"
#include "gles/cstate/draw/jobs/cstate_draw_jobs.h"
#include "gles/cstate/draw/jobs/cstate_fcp_jobs.h"
#include "gles/cstate/draw/pso/cstate_stage_resources.h"
#include "gles/cstate/draw/pso/cstate_stage_textures.h"
#include "gles/cstate/draw/pso/cstate_stage_uniforms.h"
#include "gles/cstate/state/gles_context.h"
#include "gles/cstate/program/gles_program.h"
#include "gles/cstate/program/gles_uniform.h"
#include "gles/egl/egl_context.h"
#include "platform/kmd/kmd_job_recorder.h"

namespace gles_sampler_structures_api_test {

using GlesApiTests::Symbol;

#define SS_FN(name) decltype(&::name) name = Symbol<decltype(&::name)>(#name)
struct Gl {
    SS_FN(glCreateShader);
    SS_FN(glShaderSource);
    SS_FN(glCompileShader);
    SS_FN(glAttachShader);
    SS_FN(glCreateProgram);
    SS_FN(glLinkProgram);
    SS_FN(glGetProgramiv);
    SS_FN(glUseProgram);
    SS_FN(glDeleteProgram);
    SS_FN(glGetUniformLocation);
    SS_FN(glUniform1i);
    SS_FN(glUniform4fv);
    SS_FN(glGenTextures);
    SS_FN(glDeleteTextures);
    SS_FN(glActiveTexture);
    SS_FN(glBindTexture);
    SS_FN(glTexStorage2D);
    SS_FN(glTexParameteri);
    SS_FN(glDrawArrays);
    SS_FN(glFinish);
    SS_FN(glGetError);
};
#undef SS_FN

// Where a descriptor pointer of a draw block names: its low 32 bits in the
// block's 4 GiB window.
const uint8_t* Named(const uint8_t* block, uint64_t low)
{
    return reinterpret_cast<const uint8_t*>((reinterpret_cast<uintptr_t>(block) & ~uintptr_t{0xFFFFFFFF}) |
                                            (low & 0xFFFFFFFF));
}

constexpr uint32_t kMaxTextures = 8;
constexpr uint32_t kBlockBytes = 256;

// What a draw's fragment stage reads, copied while the device ran the
// binning job: the width of each texture its table names (the field holds
// the width less one), and the first bytes of its uniform block.
struct Drawn {
    uint32_t textures;
    std::array<uint32_t, kMaxTextures> widths;
    uint32_t block_bytes;
    std::array<uint8_t, kBlockBytes> block;
};
bool CopyDrawn(const KmdModelJob* job, Drawn* seen)
{
    if (job->type != CSTATE_JOB_TYPE_BINNING) {
        return false;
    }
    const auto* block = reinterpret_cast<const uint8_t*>(job->address) - CSTATE_BLOCK_BJD;
    const auto* bjd = reinterpret_cast<const cstate_bjd*>(block);
    const auto* dcd = reinterpret_cast<const cstate_dcd*>(Named(block, gles_block_load(*bjd, CSTATE_BJD_DCD_PTR)));
    const uint8_t* table = Named(block, gles_block_load(*dcd, CSTATE_DCD_DESCR_TBL_PTR));
    const auto* sbd = reinterpret_cast<const cstate_sbd*>(table + CSTATE_DSC_FS_SBD);
    const uint32_t textures_low = gles_block_load(*sbd, CSTATE_SBD_TSHARP_ADDR);
    if (textures_low != 0) {
        const uint32_t stride = gles_block_load(*sbd, CSTATE_SBD_TSHARP_EXP_FORM) != 0
                                    ? CSTATE_EXPANDED_TSHARP_BYTES
                                    : CSTATE_EXPANDED_TSHARP_BYTES / 2;
        const uint8_t* entries = Named(block, uint64_t{textures_low} << 4);
        seen->textures = std::min(gles_block_load(*sbd, CSTATE_SBD_TSHARP_COUNT) + 1, kMaxTextures);
        for (uint32_t i = 0; i < seen->textures; ++i) {
            seen->widths[i] = static_cast<uint32_t>(cstate_field_load(entries + i * stride, cstate_tsharp::Width)) + 1;
        }
    }
    const cstate_stage_uniform_ref fragment =
        cstate_stage_uniform_block(Named(block, gles_block_load(*dcd, CSTATE_DCD_RMU_PTR)), 5);
    if (fragment.address != 0) {
        seen->block_bytes = std::min<uint32_t>(32 * fragment.size_count, kBlockBytes);
        memcpy(seen->block.data(), Named(block, fragment.address), seen->block_bytes);
    }
    return true;
}

const char kVertex[] =
    "#version 300 es\n"
    "void main() { gl_Position = vec4(float(gl_VertexID), 0.0, 0.0, 1.0); }\n";
const char kFragment[] =
    "#version 300 es\n"
    "precision mediump float;\n"
    "struct Inner { sampler2D t; vec4 tint; };\n"
    "struct S { sampler2D tex; vec4 c; Inner inner; };\n"
    "uniform S s;\n"
    "uniform S arr[2];\n"
    "out vec4 color;\n"
    "void main() {\n"
    "    color = texture(s.tex, s.c.xy) + texture(s.inner.t, s.inner.tint.xy)\n"
    "        + texture(arr[0].tex, arr[0].c.xy) + texture(arr[0].inner.t, arr[0].inner.tint.xy)\n"
    "        + texture(arr[1].tex, arr[1].c.xy) + texture(arr[1].inner.t, arr[1].inner.tint.xy);\n"
    "}\n";
// The sampler members and the unit each is given; the texture at unit u is
// u texels wide.
const struct {
    const char* name;
    GLint unit;
} kSamplers[] = {{"s.tex", 4}, {"s.inner.t", 1}, {"arr[0].tex", 6}, {"arr[0].inner.t", 2},
                 {"arr[1].tex", 5}, {"arr[1].inner.t", 3}};
constexpr uint32_t kSamplerCount = sizeof(kSamplers) / sizeof(kSamplers[0]);

class GlesSamplerStructuresApi : public GlesApiTests::GlesApiContext {
protected:
    void SetUp() override
    {
        if (!SetUpCurrentEs32()) {
            return;
        }
        context = static_cast<egl_context*>(contexts.back())->gles_context;
    }
    GLuint Link()
    {
        const GLuint program = gl.glCreateProgram();
        for (auto [type, source] : {std::pair{GL_VERTEX_SHADER, kVertex}, std::pair{GL_FRAGMENT_SHADER, kFragment}}) {
            const GLuint shader = gl.glCreateShader(type);
            const char* text = source;
            gl.glShaderSource(shader, 1, &text, nullptr);
            gl.glCompileShader(shader);
            gl.glAttachShader(program, shader);
        }
        gl.glLinkProgram(program);
        GLint status = 0;
        gl.glGetProgramiv(program, GL_LINK_STATUS, &status);
        EXPECT_EQ(status, 1);
        return program;
    }
    // The fragment stage's sampler slot of the sampler at a location: the
    // slot its record names in the stage.
    int32_t SlotOf(GLint location)
    {
        const gles_linked_state* state = context->programs.current.linked;
        const gles_location_table& table = state->uniforms->locations;
        if (gles_location_table_valid(&table, location) == 0) {
            return -1;
        }
        const cpom_uniform* record = gles_location_table_uniform(&table, location);
        return record != nullptr && (record->stage_mask & (1u << CPOM_STAGE_FRAGMENT)) != 0
                   ? cpom_uniform_stage_location(record, cpom_stage_slot_of(CPOM_STAGE_FRAGMENT))
                   : -1;
    }
    // The unit the fragment stage's sampler table holds at a slot.
    int32_t UnitAt(int32_t slot)
    {
        const cpom_stage_record* record = context->programs.current.linked->instance->stages[CPOM_STAGE_FRAGMENT];
        return record != nullptr && slot >= 0 && static_cast<uint32_t>(slot) < record->samplers->slot_count
                   ? record->samplers->records[slot].unit
                   : -1;
    }

    Gl gl;
    gles_context* context = nullptr;
};

// Each sampler member has a slot of its own that holds the unit
// glUniform1i gave it, and the draw's texture table samples, at that slot,
// the texture bound there; the values of the two structures sit in the
// fragment stage's block in declaration order, whichever structure comes
// first.
TEST_F(GlesSamplerStructuresApi, EachSamplerMemberReadsItsUnitAndEachValueItsBytes)
{
    const GLuint program = Link();
    gl.glUseProgram(program);
    GLuint textures[kSamplerCount] = {};
    gl.glGenTextures(kSamplerCount, textures);
    for (GLint unit = 1; unit <= static_cast<GLint>(kSamplerCount); ++unit) {
        gl.glActiveTexture(static_cast<GLenum>(GL_TEXTURE0 + unit));
        gl.glBindTexture(GL_TEXTURE_2D, textures[unit - 1]);
        gl.glTexStorage2D(GL_TEXTURE_2D, 1, GL_RGBA8, unit, 1);
        gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    }
    gl.glActiveTexture(GL_TEXTURE0);
    for (const auto& sampler : kSamplers) {
        const GLint location = gl.glGetUniformLocation(program, sampler.name);
        ASSERT_GE(location, 0) << sampler.name;
        gl.glUniform1i(location, sampler.unit);
    }
    // Values: s.c, s.inner.tint, then arr[0] and arr[1] alike.
    const char* const values[] = {"s.c", "s.inner.tint", "arr[0].c", "arr[0].inner.tint", "arr[1].c",
                                  "arr[1].inner.tint"};
    float vectors[6][4];
    for (uint32_t v = 0; v < 6; ++v) {
        for (uint32_t k = 0; k < 4; ++k) {
            vectors[v][k] = static_cast<float>(10 * v + k + 1);
        }
        const GLint location = gl.glGetUniformLocation(program, values[v]);
        ASSERT_GE(location, 0) << values[v];
        gl.glUniform4fv(location, 1, vectors[v]);
    }
    ASSERT_EQ(gl.glGetError(), static_cast<GLenum>(GL_NO_ERROR));

    std::vector<int32_t> slots;
    for (const auto& sampler : kSamplers) {
        const int32_t slot = SlotOf(gl.glGetUniformLocation(program, sampler.name));
        ASSERT_GE(slot, 0) << sampler.name;
        EXPECT_EQ(UnitAt(slot), sampler.unit) << sampler.name;
        slots.push_back(slot);
    }
    std::vector<int32_t> distinct = slots;
    std::sort(distinct.begin(), distinct.end());
    EXPECT_EQ(std::unique(distinct.begin(), distinct.end()), distinct.end()) << "each sampler its own slot";

    KmdJobRecorder<Drawn> drawn(CopyDrawn);
    gl.glDrawArrays(GL_TRIANGLES, 0, 3);
    gl.glFinish();
    ASSERT_EQ(gl.glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    Drawn draw{};
    ASSERT_TRUE(drawn.Last(&draw)) << "the draw reached the device";
    ASSERT_EQ(draw.textures, kSamplerCount);
    for (uint32_t k = 0; k < kSamplerCount; ++k) {
        EXPECT_EQ(draw.widths[static_cast<size_t>(slots[k])], static_cast<uint32_t>(kSamplers[k].unit))
            << kSamplers[k].name << " samples the texture of its unit";
    }

    // One structure's 32 bytes of values, then the array's two elements, or
    // the other way round.
    ASSERT_GE(draw.block_bytes, sizeof(vectors));
    std::vector<uint8_t> s_first(reinterpret_cast<const uint8_t*>(vectors),
                                 reinterpret_cast<const uint8_t*>(vectors) + sizeof(vectors));
    std::vector<uint8_t> arr_first(s_first.begin() + 32, s_first.end());
    arr_first.insert(arr_first.end(), s_first.begin(), s_first.begin() + 32);
    const std::vector<uint8_t> held(draw.block.begin(), draw.block.begin() + sizeof(vectors));
    EXPECT_TRUE(held == s_first || held == arr_first);

    // A new unit for one member reaches the next draw at its slot only.
    gl.glUniform1i(gl.glGetUniformLocation(program, "arr[1].inner.t"), 6);
    gl.glDrawArrays(GL_TRIANGLES, 0, 3);
    gl.glFinish();
    ASSERT_TRUE(drawn.Last(&draw));
    for (uint32_t k = 0; k < kSamplerCount; ++k) {
        const GLint unit = k == 5 ? 6 : kSamplers[k].unit;
        EXPECT_EQ(draw.widths[static_cast<size_t>(slots[k])], static_cast<uint32_t>(unit)) << kSamplers[k].name;
    }
    gl.glUseProgram(0);
    gl.glDeleteProgram(program);
    gl.glDeleteTextures(kSamplerCount, textures);
}

}  // namespace gles_sampler_structures_api_test
