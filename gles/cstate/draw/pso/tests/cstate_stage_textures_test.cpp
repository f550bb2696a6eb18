/*
 * Builds the per-stage texture and sampler descriptor tables with cstate_build_stage_textures and
 * checks the bytes written, the status and the dirty bits left behind. Small Texture and Sampler
 * objects supply ready descriptors, the fixture binds them to slots of one cstate_draw_state, and
 * the tests read the finished tables back through bit-field loads. The draw state carries over
 * between builds in a test, so whether a table is reused depends on the list's serial and on the
 * dirty masks, which tests set by hand after changing a bound object. A derived fixture adds real
 * memory and a draw record to follow the copying of level images into a texture. The last tests
 * cover copy batches, the bit-field store and load, and the plane count per format id.
 */
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "gles/base/cmem.h"
#include "gles/cstate/draw/jobs/cstate_draw_record.h"
#include "gles/cstate/draw/jobs/cstate_draw_state.h"
#include "gles/cstate/draw/jobs/cstate_fcp_jobs.h"
#include "gles/cstate/draw/pso/cstate_stage_textures.h"
#include "gles/cstate/tests/cstate_desc_arena_fixture.h"

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace T = cstate_tsharp;
namespace TE = cstate_tsharp_ext;
namespace S = cstate_ssharp;

namespace {

// Views keep only a pointer to this row, so it has static lifetime. The border colour test depends
// on it: a 0.5 component is expected as 127.
constexpr cstate_hw_format_row kStageTexturesRgba8 = {1, 0, {0, 1, 2, 3}, 0};
constexpr uint32_t kStageTexturesViewFormat = 30;
// Stage numbers serve both as the stage argument of a build and as bit positions in the dirty and
// expanded-form masks, so fragment is bit 5 and vertex bit 1.
constexpr uint32_t kFragment = 5;
constexpr uint32_t kVertex = 1;

// The id is widened to 64 bits before the shift, and the shift binds tighter than the OR. Flags
// are merged as they are, so they must already sit at their final bit positions, as 1ull << 34
// does.
cobj_format Format(uint32_t id, uint64_t flags = 0)
{
    return static_cast<uint64_t>(id) << COBJ_FORMAT_ID_SHIFT | flags;
}

// Returns the value as held in the record. Sizes and counts are held minus one, so a width stored
// as 64 reads back as 63 and a level count of 1 as 0.
uint64_t Get(cstate_field field, const uint8_t* record)
{
    return cstate_field_load(record, field);
}

// A bound texture view whose descriptors are already filled in, as the builder expects to copy
// them. Binding takes the address of the view's header, so the object must outlive the builds that
// use it.
struct Texture {
    cstate_texture_view_record view{};
    explicit Texture(cobj_format format, uint32_t width = 64, uint32_t height = 32, uint32_t view_type = 1)
    {
        view.format = format;
        view.hw_row = &kStageTexturesRgba8;
        view.kind = 1;
        // All descriptors of the view get the same contents, so the expectations do not depend on
        // which of them the builder copies.
        for (auto& tsharp : view.tsharp) {
            cstate_field_store(tsharp, T::SurfaceAddress, 0x123456789000ull);
            cstate_field_store(tsharp, T::ViewType, view_type);
            cstate_field_store(tsharp, T::ViewFormat, kStageTexturesViewFormat);
            cstate_field_store(tsharp, T::Width, uint64_t{width});
            cstate_field_store(tsharp, T::Height, uint64_t{height});
            cstate_field_store(tsharp, T::Depth, uint64_t{1});
            cstate_field_store(tsharp, T::LevelCount, uint64_t{1});
            // Siting 2 and bump mode 3 are non-zero on purpose: a test can then tell a field left
            // as copied from one the builder rewrote, for instance to siting 0 or bump mode 0.
            cstate_field_store(tsharp, T::ChromaSittingOption, 2u);
            cstate_field_store(tsharp, T::BumpMapMode, 3u);
            // Ready expanded halves carry a recognisable pattern.
            memset(tsharp + 32, 0xA5, 16);
        }
    }
};

// A sampler record with a different value in V (1) than in U and W (0 by default), so a patch that
// copies one address mode over another shows up. Wrap value 0 repeats and 3 clamps to the border.
struct Sampler {
    cstate_sampler_record record{};
    explicit Sampler(uint32_t wrap = 0)
    {
        cstate_field_store(record.ssharp, S::MagFilter, 1u);
        cstate_field_store(record.ssharp, S::MinFilter, 0u);
        cstate_field_store(record.ssharp, S::MipmapMode, 1u);
        cstate_field_store(record.ssharp, S::AddressModeU, wrap);
        cstate_field_store(record.ssharp, S::AddressModeV, 1u);
        cstate_field_store(record.ssharp, S::AddressModeW, 0u);
        cstate_field_store(record.ssharp, S::AnisotropyEnable, 1u);
        cstate_field_store(record.ssharp, S::MipLodBias, 64u);
        cstate_field_store(record.ssharp, S::MaxLod, 640u);
        // The border words hold raw float bits, here (0.5, 0.5, 0.5, 1). Storing the integer 0 in
        // a word later is the same as storing 0.0f.
        record.border.kind = CSTATE_BORDER_FLOAT;
        const float half = 0.5f;
        const float one = 1.0f;
        memcpy(&record.border.values[0], &half, 4);
        memcpy(&record.border.values[1], &half, 4);
        memcpy(&record.border.values[2], &half, 4);
        memcpy(&record.border.values[3], &one, 4);
    }
};

class CstateStageTextures : public cstate_test::DescArena {
protected:
    // A fatal assertion in the base SetUp only returns from that function, so the failure is
    // tested for again before the arenas are used. All groups start dirty, which makes the first
    // build of each stage write its tables.
    void SetUp() override
    {
        DescArena::SetUp();
        ASSERT_FALSE(HasFatalFailure());
        state = std::make_unique<cstate_draw_state>();
        state->desc_arenas = &arenas;
        state->texture_tables_dirty = CSTATE_GROUP_ALL;
        state->sampler_tables_dirty = CSTATE_GROUP_ALL;
    }
    // Stores raw pointers, with null standing for an empty half of the slot. The dirty masks are
    // not touched, so a test that rebinds or edits an object after a build must set them itself,
    // or the kept tables may be returned.
    void Bind(uint32_t slot, Sampler* sampler, Texture* texture)
    {
        state->slots[slot].binding = sampler != nullptr ? &sampler->record : nullptr;
        state->slots[slot].resource = texture != nullptr ? &texture->view.header : nullptr;
    }
    // The entries are copied into the fixture because the returned input points at them. Calling
    // this again overwrites that storage, so an earlier input must not be used afterwards. The
    // serial names the list: with equal serials and clean dirty bits, the tables are reused.
    cstate_stage_texture_input Input(const std::vector<cstate_texture_entry>& entries, uint32_t serial = 1)
    {
        entries_ = entries;
        cstate_stage_texture_input input{};
        input.serial = serial;
        input.texture_count = static_cast<uint32_t>(entries_.size());
        input.textures = entries_.data();
        return input;
    }
    // The result is cleared first so that values from an earlier build cannot satisfy a check. No
    // draw record is passed; the level-copy fixture has its own Draw for builds that need one.
    int Build(const cstate_stage_texture_input& input, uint32_t slot, cstate_stage_texture_tables* result)
    {
        *result = {};
        return cstate_build_stage_textures(nullptr, state.get(), &input, slot, result);
    }
    // Turns the table's address back into a CPU pointer, so it relies on arena memory being
    // readable at that address. The stride follows the build's own answer: entry 2 starts at byte
    // 128 when expanded and at byte 64 when compact. The index is not checked.
    static const uint8_t* Tsharp(const cstate_stage_texture_tables& r, uint32_t i)
    {
        return reinterpret_cast<const uint8_t*>(r.texture_table) + i * (r.expanded != 0 ? 64 : 32);
    }
    static const uint8_t* Ssharp(const cstate_stage_texture_tables& r, uint32_t i)
    {
        return reinterpret_cast<const uint8_t*>(r.sampler_table) + i * 16;
    }
    std::unique_ptr<cstate_draw_state> state;
    std::vector<cstate_texture_entry> entries_;
};

// Fills the two trailing members with no option and no coordinate reduction. Tests that need
// either one write the entry out in full.
cstate_texture_entry Entry(uint32_t slot, uint8_t plane = 0, uint32_t usage = 0)
{
    return {slot, plane, usage, CSTATE_NO_OPTION, 0};
}

// Seventeen units are refused for the vertex stage but accepted for the fragment stage, which then
// takes its own many-samplers path.
TEST_F(CstateStageTextures, UnitLimitsAndSlotIndices)
{
    Texture texture(Format(1));
    Sampler border(3);  // clamp to border
    std::vector<cstate_texture_entry> seventeen;
    for (uint32_t i = 0; i < 17; ++i) {
        Bind(i, &border, &texture);
        seventeen.push_back(Entry(i));
    }
    cstate_stage_texture_tables result{};

    CaptureStderr();
    // On refusal the unit count is still reported, but no table address is given and the stage's
    // dirty bit stays set, so the next build for that stage tries again.
    EXPECT_EQ(3, Build(Input(seventeen), kVertex, &result));
    const std::string log = GetCapturedStderr();
    EXPECT_NE(log.find("Samplers in shader but non fs over supported maximum number"), std::string::npos) << log;
    EXPECT_NE(log.find("CSTATE"), std::string::npos) << log;
    EXPECT_EQ(17u, result.unit_count);
    EXPECT_EQ(0u, result.texture_table);
    EXPECT_NE(0, state->texture_tables_dirty & (1 << kVertex));

    // The fragment stage takes them: compact entries at 128-byte alignment,
    // never the expanded form, though every sampler clamps to the border.
    ASSERT_EQ(0, Build(Input(seventeen), kFragment, &result));
    EXPECT_EQ(1, state->many_samplers);
    EXPECT_EQ(0u, result.expanded);
    EXPECT_EQ(0u, result.texture_table % 128);
    // Seventeen compact entries take 544 bytes, which is 32 past a multiple of 128, so 96 bytes of
    // padding put the samplers 640 bytes after the textures. The formula holds only while the
    // texture part is not itself a multiple of 128.
    EXPECT_EQ(result.texture_table + 17 * 32 + (128 - 17 * 32 % 128), result.sampler_table);
    for (uint32_t i = 0; i < 17; ++i) {
        EXPECT_EQ(0u, Get(T::ExpandedForm, Tsharp(result, i))) << i;
        EXPECT_EQ(0x123456789000ull, Get(T::SurfaceAddress, Tsharp(result, i))) << i;
        // The border colour field stays 0 here, whereas an expanded build sets it to 3 for the
        // same sampler.
        EXPECT_EQ(0u, Get(S::BorderColor, Ssharp(result, i))) << i;
    }
    // A successful build clears the dirty bit of its own stage.
    EXPECT_EQ(0, state->texture_tables_dirty & (1 << kFragment));

    // A slot index past the table fails every path: a fresh build, the
    // many-samplers build and a build that would reuse the tables.
    for (uint32_t stage : {kVertex, kFragment}) {
        // CSTATE_BINDING_SLOTS is the first index past the table. It follows a valid entry, so the
        // check has to reach beyond the first one.
        std::vector<cstate_texture_entry> bad = {Entry(0), Entry(CSTATE_BINDING_SLOTS)};
        // Putting the seventeen good entries in front brings the fragment list to nineteen, enough
        // to send it down the many-samplers path.
        if (stage == kFragment) {
            bad.insert(bad.begin(), seventeen.begin(), seventeen.end());
        }
        EXPECT_EQ(3, Build(Input(bad, 7), stage, &result)) << stage;
    }
    // This valid build with serial 9 leaves reusable vertex tables behind. The next list has the
    // same serial but a slot that must be refused, which shows that slots are checked before reuse
    // and not only when tables are written.
    ASSERT_EQ(0, Build(Input({Entry(0)}, 9), kVertex, &result));
    EXPECT_EQ(3, Build(Input({Entry(CSTATE_INDEX_SLOT)}, 9), kVertex, &result));
}

// The entry size is one choice for the whole stage: a single border sampler among four units gives
// all of them 64-byte entries.
TEST_F(CstateStageTextures, ClampToBorderExpandsTheWholeStage)
{
    Texture rgba(Format(1));
    Sampler border(3);
    Sampler repeat(0);
    Bind(10, &repeat, &rgba);
    Bind(11, &border, &rgba);
    // Slot 12 holds no texture: its entry is a zero descriptor of the full
    // expanded stride.
    Bind(12, &repeat, nullptr);
    Bind(13, &repeat, &rgba);
    cstate_stage_texture_tables result{};
    ASSERT_EQ(0, Build(Input({Entry(10), Entry(11), Entry(12), Entry(13)}), kFragment, &result));
    EXPECT_EQ(1u, result.expanded);
    EXPECT_EQ(1u << kFragment, state->expanded_form_mask);
    // Expanded tables need only 32-byte alignment here, and the samplers follow the four entries
    // directly, 256 bytes in.
    EXPECT_EQ(0u, result.texture_table % 32);
    EXPECT_EQ(result.texture_table + 4 * 64, result.sampler_table);
    const uint8_t zero[64] = {};
    EXPECT_EQ(0, memcmp(zero, Tsharp(result, 2), 64));
    // Units 0 and 3 use the repeating sampler, yet they are expanded and carry a border colour as
    // well, since the form applies to the stage and not to the unit.
    for (uint32_t i : {0u, 1u, 3u}) {
        const uint8_t* t = Tsharp(result, i);
        EXPECT_EQ(1u, Get(T::ExpandedForm, t)) << i;
        EXPECT_EQ(0x123456789000ull, Get(T::SurfaceAddress, t)) << i;
        // (0.5, 0.5, 0.5, 1) on RGBA8 in the expanded half.
        uint32_t words[4];
        memcpy(words, t + 32, sizeof(words));
        // The colour is scaled to 8 bits and truncated: 0.5 * 255 = 127.5 becomes 127, and 1.0
        // becomes 255.
        EXPECT_EQ(127u, words[0]) << i;
        EXPECT_EQ(127u, words[1]) << i;
        EXPECT_EQ(127u, words[2]) << i;
        EXPECT_EQ(255u, words[3]) << i;
    }
    for (uint32_t i = 0; i < 4; ++i) {
        const uint64_t expected = i == 2 ? 0 : 3;  // no texture: the copy stays as it was
        EXPECT_EQ(expected, Get(S::BorderColor, Ssharp(result, i))) << i;
    }

    // A texture kind that never expands, and one that always does.
    rgba.view.kind = 3;
    // Editing the view directly marks nothing dirty, so both masks are set by hand here and again
    // below.
    state->texture_tables_dirty = state->sampler_tables_dirty = CSTATE_GROUP_ALL;
    // Slot 11 has the border sampler, so kind 3 must win over it. The stage's bit in
    // expanded_form_mask is dropped along with the expanded form.
    ASSERT_EQ(0, Build(Input({Entry(11)}, 2), kFragment, &result));
    EXPECT_EQ(0u, result.expanded);
    EXPECT_EQ(0u, state->expanded_form_mask);
    rgba.view.kind = 5;
    state->texture_tables_dirty = state->sampler_tables_dirty = CSTATE_GROUP_ALL;
    // Slot 10 has the repeating sampler, so here the expanded form comes from kind 5 alone.
    ASSERT_EQ(0, Build(Input({Entry(10)}, 3), kFragment, &result));
    EXPECT_EQ(1u, result.expanded);
}

// Follows one vertex unit through a chain of changes, each building on the state the previous
// build left. Reordering the steps would change which tables are there to be reused.
TEST_F(CstateStageTextures, UnchangedStateReusesBothTables)
{
    Texture rgba(Format(1));
    Sampler sampler(0);
    Bind(20, &sampler, &rgba);
    cstate_stage_texture_tables first{};
    ASSERT_EQ(0, Build(Input({Entry(20)}, 5), kVertex, &first));
    EXPECT_EQ(0u, first.expanded);
    // A 16-byte carve marks the arena's position. If the next build takes no memory, the following
    // carve lands exactly 16 bytes further on.
    void* before = cstate_desc_carve(&primary, 16, 4);

    cstate_stage_texture_tables again{};
    ASSERT_EQ(0, Build(Input({Entry(20)}, 5), kVertex, &again));
    EXPECT_EQ(first.texture_table, again.texture_table);
    EXPECT_EQ(first.sampler_table, again.sampler_table);
    EXPECT_EQ(static_cast<uint8_t*>(before) + 16, cstate_desc_carve(&primary, 16, 4)) << "memory was taken";

    // A sampler parameter change keeps the compact texture table.
    state->sampler_tables_dirty = CSTATE_GROUP_ALL;
    // Only the sampler mask is dirty, so new samplers are written while the compact texture table
    // keeps its address.
    ASSERT_EQ(0, Build(Input({Entry(20)}, 5), kVertex, &again));
    EXPECT_EQ(first.texture_table, again.texture_table);
    EXPECT_NE(first.sampler_table, again.sampler_table);

    // Turning to clamp to border changes the entry size: both are built.
    cstate_field_store(sampler.record.ssharp, S::AddressModeW, 3u);
    state->sampler_tables_dirty = CSTATE_GROUP_ALL;
    cstate_stage_texture_tables expanded{};
    // The texture mask is still clean here, so the change of entry size alone has to force a new
    // texture table. Setting W is enough to expand, even though the sampler entry of a 2D view
    // ends up with V in W.
    ASSERT_EQ(0, Build(Input({Entry(20)}, 5), kVertex, &expanded));
    EXPECT_EQ(1u, expanded.expanded);
    EXPECT_NE(first.texture_table, expanded.texture_table);
    EXPECT_EQ(1u, Get(T::ExpandedForm, Tsharp(expanded, 0)));

    // A new border colour reaches the texture entry though the list and
    // the texture stayed.
    sampler.record.border.values[0] = 0;
    // The border colour lives in the expanded half of the texture entry, so a sampler change has
    // to rebuild the texture table too. In the compact case above the same dirty bit left that
    // table alone.
    state->sampler_tables_dirty = CSTATE_GROUP_ALL;
    cstate_stage_texture_tables recoloured{};
    ASSERT_EQ(0, Build(Input({Entry(20)}, 5), kVertex, &recoloured));
    EXPECT_NE(expanded.texture_table, recoloured.texture_table);
    // Starts at 1 so that the zero expected below can only come from the table.
    uint32_t red = 1;
    memcpy(&red, Tsharp(recoloured, 0) + 32, 4);
    EXPECT_EQ(0u, red);

    // Back to compact: the table is rebuilt with 32-byte entries.
    cstate_field_store(sampler.record.ssharp, S::AddressModeW, 0u);
    state->sampler_tables_dirty = CSTATE_GROUP_ALL;
    cstate_stage_texture_tables compact{};
    // The kept table has 64-byte entries and cannot serve a compact build, so the change back also
    // needs a new one.
    ASSERT_EQ(0, Build(Input({Entry(20)}, 5), kVertex, &compact));
    EXPECT_EQ(0u, compact.expanded);
    EXPECT_NE(recoloured.texture_table, compact.texture_table);
    EXPECT_EQ(0u, Get(T::ExpandedForm, Tsharp(compact, 0)));

    // A new texture list builds anew.
    cstate_stage_texture_tables relisted{};
    // The entries are identical and no dirty bit is set. The new serial by itself makes the kept
    // table stale.
    ASSERT_EQ(0, Build(Input({Entry(20)}, 6), kVertex, &relisted));
    EXPECT_NE(compact.texture_table, relisted.texture_table);
}

// While a sampler's wrap modes are still marked as defaults, a slot in the external group gets
// clamping (2) for U and V in place of the stored 0 and 1.
TEST_F(CstateStageTextures, ExternalTexturesClampUntilWrapIsSet)
{
    Texture external(Format(1));
    Sampler sampler(0);
    sampler.record.wrap_s_default = 1;
    sampler.record.wrap_t_default = 1;
    // Slot 196 lies in the external group and slot 4 does not. Both use the same sampler record,
    // so the two results differ only through the slot.
    const uint32_t slot = 192 + 4;
    Bind(slot, &sampler, &external);
    Bind(4, &sampler, &external);  // the same state outside the external group
    cstate_stage_texture_tables result{};
    ASSERT_EQ(0, Build(Input({Entry(slot), Entry(4)}), kFragment, &result));
    EXPECT_EQ(2u, Get(S::AddressModeU, Ssharp(result, 0)));
    EXPECT_EQ(2u, Get(S::AddressModeV, Ssharp(result, 0)));
    // The stored modes arrive unchanged for slot 4, which shows that the clamp was applied to the
    // table's copy and not to the shared record.
    EXPECT_EQ(0u, Get(S::AddressModeU, Ssharp(result, 1)));
    EXPECT_EQ(1u, Get(S::AddressModeV, Ssharp(result, 1)));

    // With the flags cleared, the stored modes count as chosen and reach the external slot as
    // well.
    sampler.record.wrap_s_default = 0;
    sampler.record.wrap_t_default = 0;
    state->sampler_tables_dirty = CSTATE_GROUP_ALL;
    ASSERT_EQ(0, Build(Input({Entry(slot)}), kFragment, &result));
    EXPECT_EQ(0u, Get(S::AddressModeU, Ssharp(result, 0)));
    EXPECT_EQ(1u, Get(S::AddressModeV, Ssharp(result, 0)));
}

// Checks how the copied sampler is adjusted to its unit's view type, usage bits and coordinate
// reduction selector.
TEST_F(CstateStageTextures, SamplerPatchesByViewTypeAndUsage)
{
    struct Case {
        const char* name;
        uint32_t view_type;
        uint32_t usage;
        uint32_t coordinate_reduction;
        // Expected values after patching. For example, a buffer view has V 1 copied into W, mipmap
        // mode 1 turned into 2, and the bias of 64 and anisotropy both cleared, while a 3D view
        // keeps its own W and loses only anisotropy.
        uint64_t v, w, mipmap, bias, anisotropy, reduction;
    };
    // The sampler has U 0 (repeat), V 1, W 0, mipmap 1, bias 64, anisotropy on.
    const Case cases[] = {
        {"1D copies U", 0, 0, 0, 0, 0, 1, 64, 1, 0},
        {"1D with usage bit 3", 0, 1u << 3, 0, 0, 0, 1, 0, 0, 0},
        {"2D copies V into W", 1, 0, 0, 1, 1, 1, 64, 1, 0},
        {"3D", 2, 0, 0, 1, 0, 1, 64, 0, 0},
        {"cube", 3, 0, 0, 1, 1, 1, 64, 1, 0},
        {"buffer", 4, 0, 0, 1, 1, 2, 0, 0, 0},
        {"crop", 5, 0, 0, 1, 1, 2, 0, 0, 0},
        {"usage bit 1", 1, 1u << 1, 0, 1, 1, 1, 0, 1, 0},
        {"usage bit 4", 1, 1u << 4, 0, 1, 1, 1, 64, 0, 0},
        {"coordinate reduction", 1, 0, 1, 1, 1, 1, 64, 1, 1},
        {"selector other than 1", 1, 0, 2, 1, 1, 1, 64, 1, 0},
    };
    // One sampler serves all the rows and is not reset between them, so a build that patched the
    // bound record instead of its copy would spoil the rows that follow.
    Sampler sampler(0);
    for (const Case& c : cases) {
        Texture texture(Format(1), 64, 32, c.view_type);
        Bind(30, &sampler, &texture);
        // The serial stays 1 for all rows, so without these bits the second row would get the
        // first row's tables.
        state->texture_tables_dirty = state->sampler_tables_dirty = CSTATE_GROUP_ALL;
        cstate_stage_texture_tables result{};
        cstate_texture_entry entry{30, 0, c.usage, CSTATE_NO_OPTION, c.coordinate_reduction};
        ASSERT_EQ(0, Build(Input({entry}), kFragment, &result)) << c.name;
        const uint8_t* s = Ssharp(result, 0);
        EXPECT_EQ(0u, Get(S::AddressModeU, s)) << c.name;
        EXPECT_EQ(c.v, Get(S::AddressModeV, s)) << c.name;
        EXPECT_EQ(c.w, Get(S::AddressModeW, s)) << c.name;
        EXPECT_EQ(c.mipmap, Get(S::MipmapMode, s)) << c.name;
        EXPECT_EQ(c.bias, Get(S::MipLodBias, s)) << c.name;
        EXPECT_EQ(c.anisotropy, Get(S::AnisotropyEnable, s)) << c.name;
        EXPECT_EQ(c.reduction, Get(S::CrdRangeReductionEnable, s)) << c.name;
        // No row changes the maximum level of detail, so it is checked against the stored 640
        // throughout.
        EXPECT_EQ(640u, Get(S::MaxLod, s)) << c.name;
    }
}

// Checks what a plane index does to the texture entry and its sampler. In the three-plane formats
// 202, 204 and 206, plane 1 is written as 2 and plane 2 as 3, while plane 1 of the two-plane
// format 203 stays 1.
TEST_F(CstateStageTextures, YuvPlanes)
{
    struct Case {
        const char* name;
        uint32_t id;
        uint64_t flags;
        uint8_t plane;
        uint32_t usage;
        uint32_t mag;
        // Expected descriptor contents, with width and height as true sizes. Siting 5 is expected
        // as 4 when filtering is nearest, whether that comes from the sampler's magnification or
        // from usage bit 1.
        uint64_t yuv_plane, width, height, siting;
        uint64_t swizzle[4];
    };
    // The ready descriptors are 64 × 32 with siting 2, identity swizzle;
    // format-word bits 21-23 give siting 5.
    const uint64_t siting5 = 5ull << 21;
    // Chroma sizes follow the format: from 64 × 32, plane 1 of format 202 becomes 32 × 16, that of
    // 204 becomes 32 × 32 and that of 206 keeps its size. Bit 34 brings in the swizzle {2, 1, 0,
    // 5}. Format 200 has one plane, so a request for plane 1 leaves even the ready siting of 2
    // alone.
    const Case cases[] = {
        {"202 plane 0", 202, siting5, 0, 0, 1, 0, 64, 32, 5, {0, 0, 0, 0}},
        {"202 plane 1", 202, siting5, 1, 0, 1, 2, 32, 16, 5, {0, 0, 0, 0}},
        {"202 plane 2, nearest magnification", 202, siting5, 2, 0, 0, 3, 32, 16, 4, {0, 0, 0, 0}},
        {"206 plane 1 keeps its size", 206, siting5, 1, 0, 1, 2, 64, 32, 5, {0, 0, 0, 0}},
        {"204 halves the width", 204, siting5, 1, 1u << 1, 1, 2, 32, 32, 4, {0, 0, 0, 0}},
        {"203 chroma with bit 34", 203, siting5 | 1ull << 34, 1, 0, 1, 1, 32, 16, 5, {2, 1, 0, 5}},
        {"203 chroma without bit 34", 203, siting5, 1, 0, 1, 1, 32, 16, 5, {0, 0, 0, 0}},
        {"200 plane 0 with bit 34", 200, 1ull << 34, 0, 0, 1, 0, 64, 32, 0, {2, 1, 0, 5}},
        {"200 plane 1 stays as copied", 200, siting5 | 1ull << 34, 1, 0, 1, 0, 64, 32, 2, {0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        Texture texture(Format(c.id, c.flags));
        Sampler sampler(0);
        cstate_field_store(sampler.record.ssharp, S::MagFilter, c.mag);
        Bind(40, &sampler, &texture);
        state->texture_tables_dirty = state->sampler_tables_dirty = CSTATE_GROUP_ALL;
        cstate_stage_texture_tables result{};
        ASSERT_EQ(0, Build(Input({Entry(40, c.plane, c.usage)}), kFragment, &result)) << c.name;
        const uint8_t* t = Tsharp(result, 0);
        EXPECT_EQ(c.yuv_plane, Get(T::YuvPlane, t)) << c.name;
        // The field holds the size minus one, so a 32 texel wide chroma plane reads back as 31.
        EXPECT_EQ(c.width - 1, Get(T::Width, t)) << c.name;
        EXPECT_EQ(c.height - 1, Get(T::Height, t)) << c.name;
        EXPECT_EQ(c.siting, Get(T::ChromaSittingOption, t)) << c.name;
        EXPECT_EQ(c.swizzle[0], Get(T::CompSwzlR, t)) << c.name;
        EXPECT_EQ(c.swizzle[1], Get(T::CompSwzlG, t)) << c.name;
        EXPECT_EQ(c.swizzle[2], Get(T::CompSwzlB, t)) << c.name;
        EXPECT_EQ(c.swizzle[3], Get(T::CompSwzlA, t)) << c.name;
        // Samplers of a sampled plane stop mipmapping and filter alike.
        const uint8_t* s = Ssharp(result, 0);
        // A plane index at or past the format's plane count is not treated as a YUV plane, and
        // then the sampler keeps its own mipmap mode 1 and minification filter 0.
        const bool sampled_plane = c.plane < cstate_yuv_plane_count(c.id);
        EXPECT_EQ(sampled_plane ? 2u : 1u, Get(S::MipmapMode, s)) << c.name;
        // Minification takes over the magnification filter, since the sampler itself stores 0 for
        // it. Usage bit 1 forces nearest, so for the 204 row the result is 0 although
        // magnification is 1.
        const uint64_t filter = (c.usage & 2u) != 0 ? 0 : c.mag;
        EXPECT_EQ(sampled_plane ? filter : 0u, Get(S::MinFilter, s)) << c.name;
    }
}

// The crop rectangle sits in the second 32 bytes of the entry, so a subsampled plane must have it
// scaled along with its width and height.
TEST_F(CstateStageTextures, ChromaPlaneOfACropViewHalvesItsCropRectangle)
{
    Texture texture(Format(202), 64, 32, 5);
    texture.view.kind = 5;
    // Overwrites part of the filled pattern with a real rectangle. Sizes are held minus one (39
    // and 19), while the origins are held as given.
    for (auto& tsharp : texture.view.tsharp) {
        cstate_field_store(tsharp + 32, TE::CropRectSsize, uint64_t{40});
        cstate_field_store(tsharp + 32, TE::CropRectTsize, uint64_t{20});
        cstate_field_store(tsharp + 32, TE::CropRectSorigin, 8u);
        cstate_field_store(tsharp + 32, TE::CropRectTorigin, 6u);
    }
    Sampler sampler(0);
    Bind(50, &sampler, &texture);
    cstate_stage_texture_tables result{};
    ASSERT_EQ(0, Build(Input({Entry(50, 1)}), kFragment, &result));
    // Fatal on purpose: in a compact table the bytes at offset 32 would not belong to this entry.
    ASSERT_EQ(1u, result.expanded);
    const uint8_t* ext = Tsharp(result, 0) + 32;
    // Halving acts on the held value: 39 >> 1 = 19 stands for a size of 20, and 19 >> 1 = 9 for a
    // size of 10. The origins go from 8 and 6 to 4 and 3.
    EXPECT_EQ(39u >> 1, Get(TE::CropRectSsize, ext));
    EXPECT_EQ(19u >> 1, Get(TE::CropRectTsize, ext));
    EXPECT_EQ(4u, Get(TE::CropRectSorigin, ext));
    EXPECT_EQ(3u, Get(TE::CropRectTorigin, ext));
    EXPECT_EQ(5u, Get(T::ViewType, Tsharp(result, 0)));
}

// Four different textures in one list show that each rewrite and builtin value lands on the right
// unit and leaves its neighbours alone.
TEST_F(CstateStageTextures, DescriptorRewritesAndBuiltinUniforms)
{
    Texture yuv(Format(203));
    Texture buffer(Format(105), 64, 32, 4);
    Texture bump(Format(16));
    Texture plain(Format(1));
    for (auto& tsharp : plain.view.tsharp) {
        // View format 129 is a value the builder replaces; it is expected as 125 in the table.
        cstate_field_store(tsharp, T::ViewFormat, 129u);
    }
    Sampler sampler(0);
    Bind(60, &sampler, &yuv);
    Bind(61, &sampler, &buffer);
    Bind(62, &sampler, &bump);
    Bind(63, &sampler, &plain);
    // Entries refer to options by index, so the value 1 in the last two entries selects the option
    // holding 2.
    const cstate_texture_option options[] = {{0}, {2}};
    // The first number is the position in the texture list and not the slot, and the second turns
    // the override on. Entry 3 gets a reversed swizzle, entry 2 an identity one, and the override
    // for entry 1 is off.
    const cstate_swizzle_override swizzles[] = {{3, 1, {3, 2, 1, 0}}, {2, 1, {0, 1, 2, 3}}, {1, 0, {4, 4, 4, 4}}};
    auto input = Input({Entry(60), Entry(61), {62, 0, 0, 1, 0}, {63, 0, 0, 1, 0}});
    input.option_count = 2;
    input.options = options;
    input.swizzle_count = 3;
    input.swizzles = swizzles;
    std::map<std::string, uint32_t> stored;
    // The lambda captures nothing and reaches the map through the user pointer, so the map has to
    // live as long as the input is used.
    input.store_builtin = [](void* user, const char* name, uint32_t value) {
        (*static_cast<std::map<std::string, uint32_t>*>(user))[name] = value;
    };
    input.store_user = &stored;
    cstate_stage_texture_tables result{};
    ASSERT_EQ(0, Build(input, kFragment, &result));

    EXPECT_EQ(125u, Get(T::ViewFormat, Tsharp(result, 3)));
    EXPECT_EQ(2u, Get(T::BumpMapMode, Tsharp(result, 2)));
    // The ready descriptor holds bump mode 3, so a 0 here means that the builder cleared it. The
    // option's value is applied only where the format supports it.
    EXPECT_EQ(0u, Get(T::BumpMapMode, Tsharp(result, 3)));  // not a bump-map format
    EXPECT_EQ(0u, Get(T::BumpMapMode, Tsharp(result, 0)));  // no option
    EXPECT_EQ(3u, Get(T::CompSwzlR, Tsharp(result, 3)));
    EXPECT_EQ(0u, Get(T::CompSwzlA, Tsharp(result, 3)));
    // The flag for a default swizzle follows the contents and not the presence of an override: the
    // identity override on entry 2 still counts as default.
    EXPECT_EQ(0u, Get(T::DefaultCompSwiz, Tsharp(result, 3)));
    EXPECT_EQ(1u, Get(T::DefaultCompSwiz, Tsharp(result, 2)));
    EXPECT_EQ(0u, Get(T::CompSwzlR, Tsharp(result, 1)));  // disabled override

    // Entry 0 has two planes. The buffer and bump values are masks by unit: bit 1 for the buffer
    // at entry 1, bit 2 for the bump map at entry 2. Comparing whole maps also rejects names that
    // should not have been stored.
    const std::map<std::string, uint32_t> expected = {
        {"gl_orvanta_SamplerPlaneNums", 2u},
        {"gl_orvanta_SamplerBuffer", 1u << 1},
        {"gl_orvanta_BumpMapEn", 1u << 2},
        {"gl_YUVFormat", 1u},
    };
    EXPECT_EQ(expected, stored);

    // The frame manager's override of the first texture's format.
    state->format_override_enable = 1;
    // The format sits above the low 12 bits. Those are filled with ones to show that they do not
    // leak into the result 0xAB.
    state->format_override_word = 0xAB000u | 0xFFF;
    // Nothing is marked dirty and the serial is unchanged, yet the override must show up in the
    // table, on the first entry only.
    ASSERT_EQ(0, Build(input, kFragment, &result));
    EXPECT_EQ(0xABu, Get(T::ViewFormat, Tsharp(result, 0)));
    EXPECT_EQ(125u, Get(T::ViewFormat, Tsharp(result, 3)));
}

// Units can also come from samplers without a texture. One texture, one fixed and two extra
// samplers make four units, while the texture count stays 1.
TEST_F(CstateStageTextures, FixedAndExtraSamplers)
{
    Texture texture(Format(1));
    Sampler sampler(0);
    Bind(70, &sampler, &texture);
    auto input = Input({Entry(70)});
    // The second number places the sampler at unit 2, between the two extra ones, so the table is
    // ordered by unit and not by where a sampler came from.
    const cstate_fixed_sampler fixed[] = {{0x1122334455667788ull, 2}};
    cstate_extra_sampler extras[2] = {};
    // The first extra goes to unit 1 with its own descriptor bytes. The second goes to unit 3 and
    // receives unit 0's sampler with coordinate range reduction turned on.
    extras[0] = {7, 1, 0, {}};
    memset(extras[0].descriptor, 0x3C, 16);
    extras[1] = {0, 3, 0, {}};
    input.fixed_count = 1;
    input.fixed = fixed;
    input.extra_count = 2;
    input.extras = extras;
    cstate_stage_texture_tables result{};
    ASSERT_EQ(0, Build(input, kFragment, &result));
    EXPECT_EQ(4u, result.unit_count);
    EXPECT_EQ(1u, result.texture_count);
    // A 2D view: W follows V.
    uint8_t patched[16];
    // The expected bytes start from the stored sampler and change only W, so the comparison also
    // catches an unwanted change in another field.
    memcpy(patched, sampler.record.ssharp, 16);
    cstate_field_store(patched, S::AddressModeW, 1u);
    EXPECT_EQ(0, memcmp(patched, Ssharp(result, 0), 16));
    EXPECT_EQ(0, memcmp(extras[0].descriptor, Ssharp(result, 1), 16));
    uint64_t word = 0;
    memcpy(&word, Ssharp(result, 2), 8);
    EXPECT_EQ(0x1122334455667788ull, word);
    uint8_t copy[16];
    // Starts from the patched sampler, so unit 3 must repeat unit 0's W adjustment as well.
    memcpy(copy, patched, 16);
    cstate_field_store(copy, S::CrdRangeReductionEnable, 1u);
    EXPECT_EQ(0, memcmp(copy, Ssharp(result, 3), 16));
}

TEST_F(CstateStageTextures, AstcLevelsClampToOneLevel)
{
    // The emulated format table's ASTC ids are not assumed: the block size
    // of the word decides, so the id of the view format is what triggers.
    Sampler sampler(0);
    Texture astc(Format(1), 1024, 1024);
    // Four levels with a depth of 3, which is not a power of two, is the combination that gets cut
    // to one level.
    for (auto& tsharp : astc.view.tsharp) {
        cstate_field_store(tsharp, T::ViewFormat, 221u);
        cstate_field_store(tsharp, T::LevelCount, uint64_t{4});
        cstate_field_store(tsharp, T::Depth, uint64_t{3});
    }
    Bind(80, &sampler, &astc);
    cstate_stage_texture_tables result{};
    ASSERT_EQ(0, Build(Input({Entry(80)}), kFragment, &result));
    // Zero is the held form of one level. The sampler changes along with it: the maximum level of
    // detail goes from 640 to 896 and the mipmap mode from 1 to 2.
    EXPECT_EQ(0u, Get(T::LevelCount, Tsharp(result, 0)));
    EXPECT_EQ(0u, Get(T::BaseMipLevel, Tsharp(result, 0)));
    EXPECT_EQ(896u, Get(S::MaxLod, Ssharp(result, 0)));
    EXPECT_EQ(2u, Get(S::MipmapMode, Ssharp(result, 0)));

    // A power-of-two depth keeps its levels.
    for (auto& tsharp : astc.view.tsharp) {
        cstate_field_store(tsharp, T::Depth, uint64_t{4});
    }
    state->texture_tables_dirty = state->sampler_tables_dirty = CSTATE_GROUP_ALL;
    ASSERT_EQ(0, Build(Input({Entry(80)}), kFragment, &result));
    // Reads 3 for four levels. The earlier build cut the level count only in its own table, so the
    // view's ready descriptor still has all four.
    EXPECT_EQ(3u, Get(T::LevelCount, Tsharp(result, 0)));
    EXPECT_EQ(640u, Get(S::MaxLod, Ssharp(result, 0)));
}

// A texture holding level images outside its own memory, two layers a
// level: level 0 has an outside image and one already inside, and a
// 128-byte gap after it (its record's first value shifted right by 7);
// level 1 an outside image and no second image.  The outside images land
// at 0 and at 256 + 256 + 128.
class CstatePendingLevels : public CstateStageTextures {
protected:
    // Level 0 takes two images of 256 bytes and a 128-byte gap, so level 1 starts at 640.
    static constexpr uint32_t kSecondAt = 640;
    void SetUp() override
    {
        CstateStageTextures::SetUp();
        ASSERT_FALSE(HasFatalFailure());
        // The destination starts zeroed and the two sources have different fill bytes, so the
        // contents alone tell where each copy landed and which bytes were left alone.
        ASSERT_EQ(0, Allocate(&memory, 4096, 0));
        ASSERT_EQ(0, Allocate(&first, 256, 0x11));
        ASSERT_EQ(0, Allocate(&second, 64, 0x33));
        // Images are listed level by level. The second one has no memory to copy from, but its 256
        // bytes still count when the position of the next level is worked out.
        images[0] = {CSTATE_LEVEL_IMAGE_OUTSIDE, &first, 256};
        images[1] = {0, nullptr, 256};
        images[2] = {CSTATE_LEVEL_IMAGE_OUTSIDE, &second, 64};
        levels[0] = uint64_t{128} << 7;
        levels[1] = 0;
        cstate_texture_view_record& view = texture.view;
        view.pending_level_copy = 1;
        // Counts the outside images only, so it is 2 although three images are listed below.
        view.pending_level_images = 2;
        view.first_level = 0;
        view.last_level = 1;
        view.faces = 1;
        view.layers = 2;
        view.memory = &memory;
        view.level_records = levels;
        view.level_count = 2;
        view.images = images;
        view.image_count = 3;
        record = cstate_draw_record_init(storage, sizeof(storage));
        ASSERT_NE(nullptr, record);
    }
    // The handles come from a heap of the base fixture's context, so they are freed before the
    // base tears down.
    void TearDown() override
    {
        for (cmem_handle* handle : {&memory, &first, &second}) {
            cmem_handle_free(handle);
        }
        CstateStageTextures::TearDown();
    }
    // Allocates from the default heap and fills the memory through a temporary mapping. A non-zero
    // return means that the allocation or the mapping failed.
    int Allocate(cmem_handle* handle, uint32_t size, uint8_t fill)
    {
        if (cmem_heap_alloc(&context->memory.default_heap, handle, size, 6) != 0) {
            return 1;
        }
        cmem_mapping mapping{};
        if (cmem_handle_map(handle, &mapping) != 0) {
            return 1;
        }
        memset(mapping.cpu, fill, size);
        cmem_map_release(&mapping);
        return 0;
    }
    // The address is used after the mapping is released, so the tests rely on it staying the same
    // for as long as the handle lives.
    static uint64_t Gpu(cmem_handle* handle)
    {
        cmem_mapping mapping{};
        EXPECT_EQ(0, cmem_handle_map(handle, &mapping));
        const uint64_t gpu = mapping.gpu;
        cmem_map_release(&mapping);
        return gpu;
    }
    // Copies the bytes out so that they can be compared after the mapping is released. The mapped
    // size is used, and callers do not assume that it equals the requested one.
    std::vector<uint8_t> Contents(cmem_handle* handle)
    {
        cmem_mapping mapping{};
        EXPECT_EQ(0, cmem_handle_map(handle, &mapping));
        std::vector<uint8_t> bytes(mapping.cpu, mapping.cpu + mapping.size);
        cmem_map_release(&mapping);
        return bytes;
    }
    // Passes the draw record, where copy jobs are collected. The serial is always 1, so a test
    // must mark the stage dirty before drawing a second time.
    int Draw()
    {
        Bind(92, &sampler, &texture);
        cstate_stage_texture_tables result{};
        const cstate_stage_texture_input input = Input({Entry(92)});
        return cstate_build_stage_textures(record, state.get(), &input, kFragment, &result);
    }
    Texture texture{Format(1, 1ull << 33)};
    Sampler sampler{0};
    cmem_handle memory{};
    cmem_handle first{};
    cmem_handle second{};
    cstate_level_image_record images[3] = {};
    uint64_t levels[2] = {};
    // Backing bytes for the record set up in SetUp, aligned to 8 because a structure is placed in
    // them.
    alignas(8) uint8_t storage[cstate_draw_record_storage_size(8)] = {};
    cstate_draw_record* record = nullptr;
};

// By default the build only records the copies: one DMA job with a command for each outside image.
// The test decodes those commands and does not look at the texture's contents.
TEST_F(CstatePendingLevels, TheDrawCopiesOutsideImagesInByGpuCopies)
{
    ASSERT_EQ(0, Draw());
    EXPECT_EQ(0, texture.view.pending_level_copy);
    ASSERT_EQ(1u, record->job_count);
    const auto* job = static_cast<const uint8_t*>(record->jobs[0].job);
    ASSERT_EQ(1u, cstate_field_load(job, CSTATE_FCP_CMD_TYPE)) << "a DMA job";
    // The command count is held minus one, as is each command's size below.
    ASSERT_EQ(2u, cstate_field_load(job, CSTATE_FCP_NUM_DMA) + 1);
    // The job holds the address of the command list in units of 16 bytes.
    const auto* commands = reinterpret_cast<const uint8_t*>(cstate_field_load(job, CSTATE_FCP_DMA_CMD_ADDR) * 16);
    const uint64_t expected[2][3] = {{Gpu(&first), Gpu(&memory), 256}, {Gpu(&second), Gpu(&memory) + kSecondAt, 64}};
    for (uint32_t i = 0; i < 2; ++i) {
        const uint8_t* command = commands + i * CSTATE_DMA_CMD_BYTES;
        EXPECT_EQ(expected[i][0], cstate_field_load(command, CSTATE_DMA_SRC_ADDR)) << i;
        EXPECT_EQ(expected[i][1], cstate_field_load(command, CSTATE_DMA_DST_ADDR)) << i;
        EXPECT_EQ(expected[i][2], cstate_field_load(command, CSTATE_DMA_SIZE) + 1) << i;
    }
    // The flag is cleared: the next draw copies nothing.
    state->texture_tables_dirty = CSTATE_GROUP_ALL;
    // The stage is dirty again, so this build really goes through the texture; the job count stays
    // at 1 because the flag was cleared and not because tables were reused.
    ASSERT_EQ(0, Draw());
    EXPECT_EQ(1u, record->job_count);
}

TEST_F(CstatePendingLevels, InLevelCopyModeOneTheCpuCopiesThemAndRefusesWhatDoesNotFit)
{
    state->level_copy_mode = 1;
    ASSERT_EQ(0, Draw());
    // In this mode the bytes are already in place when the build returns, so no job is recorded.
    EXPECT_EQ(0u, record->job_count);
    const std::vector<uint8_t> bytes = Contents(&memory);
    // Must be fatal, since the ranges below read up to byte 704.
    ASSERT_GE(bytes.size(), kSecondAt + 64u);
    EXPECT_EQ(std::vector<uint8_t>(256, 0x11), std::vector<uint8_t>(bytes.begin(), bytes.begin() + 256));
    // Covers the place of the second layer, whose image is already inside, and the gap after it:
    // 384 bytes that the copy must skip.
    EXPECT_EQ(std::vector<uint8_t>(256 + 128, 0), std::vector<uint8_t>(bytes.begin() + 256, bytes.begin() + kSecondAt));
    EXPECT_EQ(std::vector<uint8_t>(64, 0x33),
              std::vector<uint8_t>(bytes.begin() + kSecondAt, bytes.begin() + kSecondAt + 64));

    // A texture too small for the second image: the copy is refused, never
    // written past the texture.
    cmem_handle small{};
    ASSERT_EQ(0, Allocate(&small, 512, 0));
    // The allocation may be larger than the 512 bytes asked for, so the gap below is worked out
    // from the size actually mapped.
    const uint64_t small_size = Contents(&small).size();
    texture.view.memory = &small;
    texture.view.pending_level_copy = 1;
    // The second image starts at 256 + 256 + gap, which is always 64 bytes past the end. With a
    // mapped size of 4096 the gap is 3648 and the start 4160.
    levels[0] = (small_size - 512 + 64) << 7;  // the second image starts past the end
    state->texture_tables_dirty = CSTATE_GROUP_ALL;
    testing::internal::CaptureStderr();
    const int status = Draw();
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(4, status);
    EXPECT_NE(std::string::npos, log.find("memcpy_sp failed")) << log;
    EXPECT_NE(std::string::npos, log.find("SECUREC")) << log;
    // The failed copy fails the build with status 4, and the stage stays dirty so that a later
    // draw tries again.
    EXPECT_NE(0, state->texture_tables_dirty & (1 << kFragment));
    // TearDown does not know this handle. The view still points at it, so no draw may follow.
    cmem_handle_free(&small);
}

// With a count of zero the builder needs neither level records, images nor a draw record, all of
// which are unset here.
TEST_F(CstateStageTextures, AViewWithoutPendingImagesOnlyClearsTheFlag)
{
    Texture texture(Format(1, 1ull << 33));
    texture.view.pending_level_copy = 1;
    texture.view.pending_level_images = 0;
    Sampler sampler(0);
    Bind(90, &sampler, &texture);
    cstate_stage_texture_tables result{};
    EXPECT_EQ(0, Build(Input({Entry(90)}), kFragment, &result));
    EXPECT_EQ(0, texture.view.pending_level_copy);
}

TEST_F(CstateStageTextures, NoDescriptorMemory)
{
    Texture texture(Format(1));
    Sampler sampler(0);
    Bind(91, &sampler, &texture);
    state->desc_arenas = nullptr;
    cstate_stage_texture_tables result{};
    // Without arenas the build fails with status 1 and leaves the stage dirty.
    EXPECT_EQ(1, Build(Input({Entry(91)}), kFragment, &result));
    EXPECT_NE(0, state->texture_tables_dirty & (1 << kFragment));
    // No units: nothing to build.
    EXPECT_EQ(0, Build(Input({}), kVertex, &result));
    // An empty list succeeds even without arenas, because it asks for no memory.
    EXPECT_EQ(0u, result.texture_table);
}

}  // namespace

namespace {

// One allocation call provides three parallel arrays of six elements, in the order sources,
// destinations, sizes. The lower bounds allow padding between the arrays but no overlap.
TEST_F(CstateStageTextures, CopyBatchesAreZeroedArrays)
{
    cstate_copy_batch batch{};
    ASSERT_EQ(0, cstate_alloc_copy_batch(&spare, &batch, 6));
    EXPECT_EQ(0u, batch.count);
    EXPECT_EQ(6u, batch.capacity);
    for (uint32_t i = 0; i < 6; ++i) {
        EXPECT_EQ(0u, batch.sources[i]);
        EXPECT_EQ(0u, batch.destinations[i]);
        EXPECT_EQ(0u, batch.sizes[i]);
    }
    EXPECT_TRUE(Inside(&spare, batch.sources));
    EXPECT_GE(reinterpret_cast<uintptr_t>(batch.destinations), reinterpret_cast<uintptr_t>(batch.sources + 6));
    EXPECT_GE(reinterpret_cast<uintptr_t>(batch.sizes), reinterpret_cast<uintptr_t>(batch.destinations + 6));
    // The batch still holds the earlier success, so the capacity of 0 shows that a failed call
    // resets it and does not leave old arrays looking usable.
    EXPECT_EQ(1, cstate_alloc_copy_batch(nullptr, &batch, 6));
    EXPECT_EQ(0u, batch.capacity);
}

}  // namespace

namespace {

TEST(CstateDescFields, FieldsAcrossWordsAndMinusOne)
{
    uint8_t record[32];
    // All bits start set, so any bit cleared outside the stored field would show up in the byte
    // checks.
    memset(record, 0xFF, sizeof(record));
    cstate_field_store(record, cstate_tsharp::Height, 0x2001);  // bits 94-107, held minus one
    // 0x2000 from bit 94: byte 11 bits 6-7 clear, byte 12 clear, byte 13
    // keeps bits 4-7 and holds bit 3 (0x2000 >> 10 = 8).
    EXPECT_EQ(0x3F, record[11]);
    EXPECT_EQ(0x00, record[12]);
    EXPECT_EQ(0xF8, record[13]);
    // Loading does not add the one back: 0x2001 goes in and 0x2000 comes out.
    EXPECT_EQ(0x2000u, cstate_field_load(record, cstate_tsharp::Height));
    cstate_field_store(record, cstate_tsharp::SurfaceAddress, 0x0000123456789ABCull);
    // The address fills the six low bytes in little-endian order; the two 0xFF bytes above it
    // belong to other fields and must survive.
    const uint8_t address[8] = {0xBC, 0x9A, 0x78, 0x56, 0x34, 0x12, 0xFF, 0xFF};
    EXPECT_EQ(0, memcmp(address, record, 8));
    cstate_field_store(record, cstate_tsharp::CompSwzlG, 5);  // bits 223-225
    EXPECT_EQ(5u, cstate_field_load(record, cstate_tsharp::CompSwzlG));
    // 0b101 from bit 223: bit 7 of byte 27, then bits 0 and 1 of byte 28.
    EXPECT_EQ(0xFF, record[27]);
    EXPECT_EQ(0xFE, record[28]);
}

}  // namespace

namespace {

// The plane count of every format id: the three- and two-plane Y'CbCr
// layouts in 8 and 10 bits, the packed 4:2:2 ones in one plane, and no
// YUV planes for any other id (the 10-bit single channels 207-209 and the
// ids past the table included).
TEST(CstateYuvPlanes, EveryFormatIdCountsItsYuvPlanes)
{
    // Ids that are not listed here are expected to have no YUV planes. The rows from 210 to 216
    // repeat the counts of 200 to 206.
    std::map<uint32_t, uint32_t> yuv = {{200, 1}, {201, 1}, {202, 3}, {203, 2}, {204, 3}, {205, 2}, {206, 3},
                                        {210, 1}, {211, 1}, {212, 3}, {213, 2}, {214, 3}, {215, 2}, {216, 3}};
    for (uint32_t id = 0; id < 300; ++id) {
        const auto found = yuv.find(id);
        EXPECT_EQ(cstate_yuv_plane_count(id), found != yuv.end() ? found->second : 0u) << "format id " << id;
    }
}

}  // namespace
