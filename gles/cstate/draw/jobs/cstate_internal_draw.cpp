/*
 * Builds a built-in quad draw: an index list over four corners, the pipeline and dynamic state,
 * the constants and the binning job that runs it. cstate_build_internal_draw_job takes one draw
 * block from the frame's arenas and hands pointers into it to helpers that fill their own part.
 * Their order matters, because later steps overwrite earlier ones: the depth-stencil base comes
 * first, then the bypass, blend and constant-colour changes. A step that fails before registration
 * ends the build without a binning job, while the fragment constants are emitted after it. The
 * draw state supplies variants, targets and viewport; the request's settings bytes choose depth,
 * stencil and colour behaviour.
 */
#include "gles/cstate/draw/jobs/cstate_internal_draw.h"

#include <math.h>
#include <string.h>

#include <initializer_list>

#include <atomic>
#include <bit>

#include "gles/base/cdbg.h"
#include "gles/base/gles_status.h"
#include "gles/cframe/cframe_frame.h"
#include "gles/cobj/cobj_format.h"
#include "gles/cpom/install/cpom_executable.h"
#include "gles/cstate/draw/jobs/cstate_desc_arena.h"
#include "gles/cstate/draw/jobs/cstate_draw_block.h"
#include "gles/cstate/draw/jobs/cstate_draw_state.h"
#include "gles/cstate/draw/jobs/cstate_dyd.h"
#include "gles/cstate/draw/jobs/cstate_job_blocks.h"
#include "gles/cstate/draw/jobs/cstate_job_registration.h"
#include "gles/cstate/draw/pso/cstate_stage_constants.h"
#include "gles/cstate/draw/pso/cstate_stage_resources.h"
#include "gles/cstate/draw/pso/cstate_stage_variants.h"
#include "gles/cstate/state/gles_context.h"
#include "gles/cstate/draw/pso/cstate_stage_binding.h"
#include "gles/cstate/draw/pso/cstate_pso_build.h"
#include "gles/cstate/draw/pso/cstate_vertex_inputs.h"
#include "gles/cstate/state/gles_fixed_hooks.h"
#include "umd/utils/core/bits.h"
#include "umd/utils/core/utils_math.h"
#include "umd/utils/secure/securec.h"

namespace {

// A log2 value: the list of 16-bit indices starts on a 4-byte boundary.
constexpr uint32_t kIndexListAlignmentLog2 = 2;
// Two triangles that share the edge between corners 1 and 2. Both list that edge in the same
// direction, so they wind opposite ways, and a cull mode that dropped one winding would lose half
// the quad.
constexpr uint16_t kQuad[] = {0, 1, 2, 1, 2, 3};
// Every stencil operation keeps 2 and both compares are "always": the
// internal draw's stencil work is chosen by the test and write switches.
constexpr uint32_t kStencilKeep = 2;
constexpr uint32_t kCompareAlways = 7;
enum : uint32_t {
    kZsOpNone = 0,
    kZsOpEarly = 1,
    kZsOpLoad = 2,
};
enum : uint32_t {
    kDepthDataFixed = 2,
    kDepthDataShader = 3,
};
// The value 0 is missing from the list because it has a meaning of its own: PackClass returns it
// for a class without a packing, and cstate_pack_color16 answers it with failure.
enum : uint32_t {
    kClassHalf = 1,
    kClassSint16 = 4,
    kClassUint16 = 5,
    kClassUnorm16 = 6,
};

// Built-in constants: 256-byte aligned blocks in 32-byte units; the
// constant kind whose values come from the viewport record.
constexpr uint32_t kConstantAlignLog2 = 8;
constexpr uint32_t kConstantUnit = 32;
constexpr uint32_t kViewportConstantKind = 23;
// Stage slots of the internal draw's bindings.
constexpr uint32_t kSlotVertex = 1;
constexpr uint32_t kSlotFragment = 5;
constexpr uint32_t kTopologyTriangleList = 3;
constexpr uint32_t kPrimitiveTriangles = 2;
constexpr uint32_t kAllSamples = 0xFFFF;
// The fragment variant selector that keeps the bound variant, and the key
// bit of the variant built for internal draws.
constexpr uint8_t kKeepBoundVariant = 5;
constexpr uint32_t kInternalVariantKey = 1u << 2;
// Texture format 125 is read as 129 by a bypassing draw.
constexpr uint32_t kBypassFormatFrom = 125;
constexpr uint32_t kBypassFormatTo = 129;
constexpr uint32_t kTextureFormatByte = 8;
constexpr uint32_t kTextureFormatShift = 3;
constexpr uint32_t kTextureFormatMask = 0xFF;
constexpr uint32_t kBypassDestinationDepth = 2;
constexpr uint32_t kLoadModeStencil = 0;
constexpr uint32_t kApiEs1 = 0;
// Colour-write codes of 16-bit channels, whose constant colour is packed.
constexpr uint32_t kSixteenBitCodes[] = {17, 20, 27, 30};
constexpr uint32_t kMaxConstantChannels = 2;
// The vertex-input target size of a draw with a second buffer in the
// binning array.
constexpr uint32_t kBinningSecondSize = 0x3;
constexpr uint64_t kVib0VbMask = 0xF;
// The size of one pass's whole vertex-input array in the Pso, at 8 bytes an entry. It bounds the
// copies into the array and the clears of it.
constexpr size_t kVibArrayBytes = CSTATE_VERTEX_INPUTS * sizeof(uint64_t);
// The program's input lists the two passes read, the location that means
// the input's own index, and the bits of one mapping entry.
constexpr uint32_t kRenderingInputList = 0;
constexpr uint32_t kBinningInputList = 1;
constexpr uint8_t kOwnLocation = 255;
constexpr uint32_t kMappingBits = 4;
// The most 32-byte units a resource-mapping group names.
constexpr uint64_t kMaxConstantUnits = 128;

}  // namespace

// Returns null when the arena has no room, which the draw builder turns into a GPU memory error.
uint16_t* cstate_alloc_internal_index_list(cmem_chunk_list* arena)
{
    auto* list =
        static_cast<uint16_t*>(cstate_desc_carve(arena, CSTATE_INTERNAL_INDEX_LIST_BYTES, kIndexListAlignmentLog2));
    if (list != nullptr) {
        // The quad fills just the first 12 bytes, while the job is told the full list size, so the
        // rest must hold a defined index. Zero names corner 0, which exists.
        memset_s(list, CSTATE_INTERNAL_INDEX_LIST_BYTES, 0, CSTATE_INTERNAL_INDEX_LIST_BYTES);
        memcpy_s(list, CSTATE_INTERNAL_INDEX_LIST_BYTES, kQuad, sizeof(kQuad));
    }
    return list;
}

// Starts from a state with both tests off, then lets the switches turn things on. The order of the
// blocks matters, because the load modes overwrite what the depth and stencil writes stored.
// Fields without a store here, such as the depth write enable when no switch asks for it, keep
// what the descriptor already held.
void cstate_internal_dsd(cstate_dsd* dsd, const cstate_internal_ds_switches* s)
{
    gles_block_store(*dsd, CSTATE_DSD_DEPTH_CMPR_OP, kCompareAlways);
    gles_block_store(*dsd, CSTATE_DSD_DEPTH_TEST_ENABLE, 0);
    gles_block_store(*dsd, CSTATE_DSD_STENCIL_TEST_ENABLE, 0);
    for (auto field : {CSTATE_DSD_FRONT_FAIL_OP, CSTATE_DSD_FRONT_PASS_OP, CSTATE_DSD_FRONT_DEPTH_FAIL_OP,
                       CSTATE_DSD_BACK_FAIL_OP, CSTATE_DSD_BACK_PASS_OP, CSTATE_DSD_BACK_DEPTH_FAIL_OP}) {
        gles_block_store(*dsd, field, kStencilKeep);
    }
    gles_block_store(*dsd, CSTATE_DSD_FRONT_CMPR_OP, kCompareAlways);
    gles_block_store(*dsd, CSTATE_DSD_BACK_CMPR_OP, kCompareAlways);
    gles_block_store(*dsd, CSTATE_DSD_BIT31, 1);
    gles_block_store(*dsd, CSTATE_DSD_NORMAL_ATTR_ENABLE, 1);
    gles_block_store(*dsd, CSTATE_DSD_PREFETCH_ATTR_ENABLE, 0);
    gles_block_store(*dsd, CSTATE_DSD_DEPTH_DATA_SOURCE, kDepthDataFixed);
    gles_block_store(*dsd, CSTATE_DSD_FRAME_SHADER_ENABLE, 0);
    gles_block_store(*dsd, CSTATE_DSD_ZS_OP_MODE, kZsOpNone);
    // Depth is written only with the depth test on, so the test is enabled too; the compare of
    // "always" set above then lets every fragment pass.
    if (s->depth_write != 0) {
        gles_block_store(*dsd, CSTATE_DSD_DEPTH_TEST_ENABLE, 1);
        gles_block_store(*dsd, CSTATE_DSD_DEPTH_WRITE_ENABLE, 1);
        gles_block_store(*dsd, CSTATE_DSD_ZS_OP_MODE, kZsOpEarly);
    }
    if (s->stencil_write != 0) {
        gles_block_store(*dsd, CSTATE_DSD_STENCIL_TEST_ENABLE, 1);
        gles_block_store(*dsd, CSTATE_DSD_ZS_OP_MODE, kZsOpEarly);
        if (s->stencil_test_free == 0) {
            gles_block_store(*dsd, CSTATE_DSD_EZ_END_PIPE, 1);
        }
    }
    const bool both = s->depth_stencil_kind == CSTATE_DEPTH_STENCIL_BOTH;
    // Mode 1 takes depth from the shader, mode 0 stencil, and mode 3 both. For depth the data
    // source moves from fixed to shader and the operation becomes a load, replacing the early mode
    // a depth or stencil write may have set. On a target that holds both kinds, mode 1 enables the
    // stencil output as well.
    if (s->load_mode == 1 || s->load_mode == 3) {
        gles_block_store(*dsd, CSTATE_DSD_O_DEPTH_ENABLE, 1);
        if (both) {
            gles_block_store(*dsd, CSTATE_DSD_O_STENCIL_ENABLE, 1);
        }
        gles_block_store(*dsd, CSTATE_DSD_DEPTH_TEST_ENABLE, 1);
        gles_block_store(*dsd, CSTATE_DSD_DEPTH_WRITE_ENABLE, 1);
        gles_block_store(*dsd, CSTATE_DSD_ZS_OP_MODE, kZsOpLoad);
        gles_block_store(*dsd, CSTATE_DSD_DEPTH_DATA_SOURCE, kDepthDataShader);
    }
    // Mode 0 leaves the operation mode and the depth source as the switches above set them. With
    // mode 3 this block adds the stencil output to the depth set-up just made.
    if (s->load_mode == 0 || s->load_mode == 3) {
        gles_block_store(*dsd, CSTATE_DSD_O_STENCIL_ENABLE, 1);
        if (both) {
            gles_block_store(*dsd, CSTATE_DSD_DEPTH_WRITE_ENABLE, 1);
        }
    }
    gles_block_store(*dsd, CSTATE_DSD_DEPTH_CLAMP_ENABLE, 0);
    gles_block_store(*dsd, CSTATE_DSD_O_BYPASS_MODE_ENABLE, 0);
    gles_block_store(*dsd, CSTATE_DSD_LOAD_DEPTH_ENABLE, 0);
}

// Packs four channels into the 16-bit form of the given class and returns 1. A class without a
// packing returns 0 on the first channel, so `out` is then untouched.
int cstate_pack_color16(uint16_t out[4], const float colour[4], uint32_t numeric_class)
{
    for (uint32_t c = 0; c < 4; ++c) {
        const float v = colour[c];
        switch (numeric_class) {
        case kClassHalf:
            out[c] = InnerF32ToF16(v);
            break;
        case kClassSint16: {
            // For the integer classes the float carries an integer's bit pattern, so it is
            // reinterpreted and not converted. A pattern of 40000 is clamped to 32767 and one of
            // -40000 to -32768.
            const int32_t bits = std::bit_cast<int32_t>(v);
            const int32_t clamped = bits < -32768 ? -32768 : (bits > 32767 ? 32767 : bits);
            out[c] = static_cast<uint16_t>(clamped);
            break;
        }
        case kClassUint16: {
            // The pattern is read as unsigned, so there is no lower clamp: the bits of -1 count as
            // 0xFFFFFFFF and end at 0xFFFF, just as 70000 does.
            const auto bits = static_cast<uint32_t>(std::bit_cast<int32_t>(v));
            out[c] = static_cast<uint16_t>(bits > 0xFFFF ? 0xFFFF : bits);
            break;
        }
        case kClassUnorm16:
            // Written as a negated comparison so that a NaN, for which every ordered comparison is
            // false, lands here and packs as 0 instead of reaching the conversion below.
            if (!(v > 0.0f)) {
                out[c] = 0;
            } else if (v >= 1.0f) {
                out[c] = 0xFFFF;
            } else {
                // Rounds to the nearest step: 0.5 gives 32767.5, the added half makes 32768, and
                // 0x8000 is stored.
                out[c] = static_cast<uint16_t>(floorf(v * 65535.0f + 0.5f));
            }
            break;
        default:
            return 0;
        }
    }
    return 1;
}

namespace {

// Fields of the internal draw's descriptors that no other builder names.
inline constexpr gles_block_field<cstate_rsd> kRsdBit5 = {5, 1};
inline constexpr gles_block_field<cstate_rsd> kRsdBit32 = {32, 1};
// Blend descriptors lie back to back in the Pso, so a bit's place is the first descriptor's start,
// plus the descriptor size times the target, plus the bit inside it.
constexpr gles_block_field<cstate_pso> BsdBit(uint32_t target, uint32_t bit)
{
    return {static_cast<uint16_t>(CSTATE_PSO_BSD_FIRST_BIT + CSTATE_PSO_BSD_BITS * target + bit), 1};
}
constexpr uint32_t kBsdConstantColour = 6;
constexpr uint32_t kBsdConstantWrite = 25;  // bit 1 of the fourth byte
// A two-bit field that begins at bit 32 of prefetch entry `i`, with the entries back to back in
// the ISD.
constexpr gles_block_field<cstate_isd> PfdBypassDestination(uint32_t i)
{
    return {static_cast<uint16_t>(CSTATE_ISD_PFD_FIRST_BIT + CSTATE_ISD_PFD_BITS * i + 32), 2};
}
// Dyd fields the internal draw writes besides the viewport: the two
// floats after the line width and the stencil values (the Ddd).
inline constexpr cstate_field kDydFloat448 = {448, 32, 0};
inline constexpr cstate_field kDydFloat480 = {480, 32, 0};
inline constexpr cstate_field kDddFrontCompareMask = {640, 8, 0};
inline constexpr cstate_field kDddFrontWriteMask = {648, 8, 0};
inline constexpr cstate_field kDddFrontReference = {656, 8, 0};
inline constexpr cstate_field kDddBackCompareMask = {664, 8, 0};
inline constexpr cstate_field kDddBackWriteMask = {672, 8, 0};
inline constexpr cstate_field kDddBackReference = {680, 8, 0};
// Lists the fields above so that the assertion below can check them against the size of the
// dynamic state at build time. A field added above is checked only once it has a row here.
inline constexpr cstate_field_row kInternalDydFields[] = {
    {"float 448", kDydFloat448},
    {"float 480", kDydFloat480},
    {"StencilFrontCmprMask", kDddFrontCompareMask},
    {"StencilFrontWriteMask", kDddFrontWriteMask},
    {"StencilFrontReference", kDddFrontReference},
    {"StencilBackCmprMask", kDddBackCompareMask},
    {"StencilBackWriteMask", kDddBackWriteMask},
    {"StencilBackReference", kDddBackReference},
};
static_assert(cstate_fields_valid(kInternalDydFields, CSTATE_DYD_BYTES));

const cpom_variant_entry* Variant(const void* slot)
{
    return static_cast<const cpom_variant_entry*>(slot);
}

// A request or draw state the internal draw cannot take: logged once per
// kind, status 3.
int Refused(std::atomic<bool>* logged, const char* what)
{
    // exchange sets the flag and returns its old value in one atomic step, so of several threads
    // that arrive together just one logs. Callers keep a static flag per message, which makes the
    // limit count per kind of refusal.
    if (!logged->exchange(true)) {
        CDBG_ERROR(CDBG_MODULE_CSTATE, "internal draw: %s", what);
    }
    return GLES_STATUS_FAILED;
}

// the stage binding descriptor of one stage slot in the block's
// descriptor table.
int BindStage(cstate_draw_state* state, cstate_draw_record* record, uint8_t* table, uint32_t slot,
              const cpom_variant_entry* executable)
{
    // Any slot but the vertex one lands in the fragment descriptor, so callers must pass one of
    // the two slots named at the top.
    const uint32_t place = slot == kSlotVertex ? CSTATE_DSC_VS_SBD : CSTATE_DSC_FS_SBD;
    auto* sbd = reinterpret_cast<cstate_sbd*>(table + place);
    return cstate_build_stage_sbd_alt(record, state, slot, sbd, executable);
}

// the fragment executable the internal draw runs.
const cpom_variant_entry* FragmentExecutable(const cstate_draw_state* state, const cstate_job_request* request)
{
    const cpom_variant_entry* bound = Variant(state->fragment_variant);
    const cpom_stage_executable* executable = cstate_stage_program(state, kSlotFragment);
    if (executable == nullptr || executable->set.variant_count < 2 ||
        request->internal_settings[CSTATE_INTERNAL_VARIANT] == kKeepBoundVariant) {
        return bound;
    }
    const uint32_t key = bound != nullptr && bound->variant != nullptr ? bound->variant->variant_flags : 0;
    // The key is the bound variant's flags with the internal bit added: flags 0x3 look for 0x7.
    // Without a bound variant the key is the internal bit alone.
    const cpom_variant_entry* found = cstate_find_variant(executable, key | kInternalVariantKey);
    return found != nullptr ? found : bound;
}

// a bypassing draw reads format 125 of its first fragment texture
// as 129.
void BypassTextureFormat(const cstate_draw_state* state, const cstate_dcd* dcd)
{
    // Both a zero table reference and a reference that leads to no descriptor end quietly, because
    // a bypassing draw without a fragment texture has nothing to change.
    const uint64_t table = state->last_texture_table[kSlotFragment];
    if (table == 0) {
        return;
    }
    auto* descriptor = static_cast<uint8_t*>(cstate_desc_follow(dcd, static_cast<uint32_t>(table)));
    if (descriptor == nullptr) {
        return;
    }
    uint16_t word;
    memcpy(&word, descriptor + kTextureFormatByte, sizeof(word));
    if (((word >> kTextureFormatShift) & kTextureFormatMask) == kBypassFormatFrom) {
        // The format fills bits 3 to 10 of the 16-bit word at byte 8. 125 sits there as 0x3E8 and
        // is replaced by 129 as 0x408, while the word's other bits are kept. The descriptor is
        // changed in place.
        word = static_cast<uint16_t>((word & ~(kTextureFormatMask << kTextureFormatShift)) |
                                     (kBypassFormatTo << kTextureFormatShift));
        memcpy(descriptor + kTextureFormatByte, &word, sizeof(word));
    }
}

// the request's vertex inputs; 3 for more than the Pso holds.
int VertexInputs(cstate_pso* pso, const cstate_job_request* request)
{
    const uint32_t count = request->vertex_buffer_count & 0x1F;
    // Tested before the first store, so a refused request leaves the Pso's vertex fields alone. A
    // count of 0 needs no array and is accepted.
    if (count > CSTATE_VERTEX_INPUTS || (count != 0 && request->vertex_inputs == nullptr)) {
        static std::atomic<bool> logged{false};
        return Refused(&logged, "vertex inputs the pipeline state cannot hold");
    }
    gles_block_store(*pso, CSTATE_PSO_NUM_RENDERING_VIB, count);
    gles_block_store(*pso, CSTATE_PSO_NUM_BINNING_VIB, 1);
    const size_t bytes = count * sizeof(uint64_t);
    if (bytes != 0) {
        memcpy_s(pso->bytes + CSTATE_PSO_RENDERING_VIBS_BYTE, kVibArrayBytes, request->vertex_inputs, bytes);
    }
    gles_block_store(*pso, CSTATE_PSO_RENDERING_VIB_TARGET_SIZE, request->target_sizes);
    gles_block_store(*pso, CSTATE_PSO_BINNING_VB_MAPPING_LOW, static_cast<uint32_t>(request->binning_mapping));
    gles_block_store(*pso, CSTATE_PSO_BINNING_VB_MAPPING_HIGH, static_cast<uint32_t>(request->binning_mapping >> 32));
    // With a single stream, or with flag b set, binning gets the same streams and target sizes as
    // rendering. The binning count stays 1 here; for an ES1 draw with the flag,
    // FixedFunctionStreams stores the real one.
    if (request->internal_flag_b != 0 || count == 1) {
        if (bytes != 0) {
            memcpy_s(pso->bytes + CSTATE_PSO_BINNING_VIBS_BYTE, kVibArrayBytes, request->vertex_inputs, bytes);
        }
        gles_block_store(*pso, CSTATE_PSO_BINNING_VIB_TARGET_SIZE, request->target_sizes);
    } else if (count == 2) {
        // The binning pass reads the position only, which the second
        // buffer holds.
        memcpy_s(pso->bytes + CSTATE_PSO_BINNING_VIBS_BYTE, kVibArrayBytes, request->vertex_inputs + 1,
                 sizeof(uint64_t));
        const uint32_t size = gles_block_load(*pso, CSTATE_PSO_BINNING_VIB_TARGET_SIZE);
        gles_block_store(*pso, CSTATE_PSO_BINNING_VIB_TARGET_SIZE, size | kBinningSecondSize);
        // Binning input 0 now holds the second stream, so its four mapping bits are cleared to
        // name buffer 0: a mapping of 0x21 becomes 0x20.
        const uint32_t mapping = gles_block_load(*pso, CSTATE_PSO_BINNING_VB_MAPPING_LOW);
        gles_block_store(*pso, CSTATE_PSO_BINNING_VB_MAPPING_LOW, mapping & ~static_cast<uint32_t>(kVib0VbMask));
    }
    return 0;
}


// Sets fixed raster values for a filled quad and takes two things from elsewhere: the component
// count from the ISD and the attribute masks from the linked program.
void RasterState(cstate_pso* pso, const cstate_draw_state* state, uint32_t samples)
{
    auto* rsd = cstate_pso_part<cstate_rsd>(pso, CSTATE_PSO_RSD_BYTE);
    const auto* isd = cstate_pso_part<cstate_isd>(pso, CSTATE_PSO_ISD_BYTE);
    gles_block_store(*rsd, CSTATE_RSD_POLYGON_MODE, 0);
    gles_block_store(*rsd, CSTATE_RSD_CULL_MODE, 0);
    gles_block_store(*rsd, CSTATE_RSD_DEPTH_BIAS_ENABLE, 0);
    gles_block_store(*rsd, kRsdBit5, 1);
    // Eight samples have no MSAA mode of their own.
    const uint32_t msaa = samples == 2 || samples == 4 ? cstate_msaa_mode(samples) : 0;
    gles_block_store(*rsd, CSTATE_RSD_MSAA_MODE, msaa);
    if (msaa != 0) {
        gles_block_store(*rsd, CSTATE_RSD_BIT13, 1);
    }
    gles_block_store(*rsd, CSTATE_RSD_PRIMITIVE_TYPE, kPrimitiveTriangles);
    gles_block_store(*rsd, CSTATE_RSD_INPUT_POINT_SIZE, 0);
    gles_block_store(*rsd, CSTATE_RSD_READ_BACK_DRAW, 0);
    gles_block_store(*rsd, CSTATE_RSD_SAMPLE_MASK, kAllSamples);
    gles_block_store(*rsd, kRsdBit32, 1);
    // Read back from the ISD, so cstate_isd_build_internal must have filled that descriptor before
    // this function runs.
    gles_block_store(*rsd, CSTATE_RSD_NUM_PEB_COMP, gles_block_load(*isd, CSTATE_ISD_NUM_PEB_COMP));
    const cstate_draw_program* program = state->draw_program;
    const bool linked = program != nullptr && program->has_program_record != 0;
    // Both masks move up by one bit, so attribute 0 is held in bit 1: a program mask of 0b101 is
    // stored as 0b1010. Without a linked program record both masks are 0, so a stale mask cannot
    // survive.
    gles_block_store(*rsd, CSTATE_RSD_RVS_FLAT_ATTR_MASK, linked ? program->flat_mask << 1 : 0);
    gles_block_store(*rsd, CSTATE_RSD_RVS_PERSP_ATTR_MASK, linked ? program->perspective_mask << 1 : 0);
}

// a built-in draw that writes the tile directly.
void Bypass(cstate_pso* pso, const cstate_job_request* request, const cpom_variant_entry* fragment)
{
    auto* fsd = cstate_pso_part<cstate_fsd>(pso, CSTATE_PSO_FSD_BYTE);
    auto* dsd = cstate_pso_part<cstate_dsd>(pso, CSTATE_PSO_DSD_BYTE);
    auto* isd = cstate_pso_part<cstate_isd>(pso, CSTATE_PSO_ISD_BYTE);
    gles_block_store(*fsd, CSTATE_FSD_FS_ON, 0);
    gles_block_store(*dsd, CSTATE_DSD_DEPTH_TEST_ENABLE, 0);
    gles_block_store(*dsd, CSTATE_DSD_DEPTH_WRITE_ENABLE, 0);
    gles_block_store(*dsd, CSTATE_DSD_ZS_OP_MODE, 0);
    gles_block_store(*dsd, CSTATE_DSD_PREFETCH_ATTR_ENABLE, 1);
    gles_block_store(*dsd, CSTATE_DSD_NORMAL_ATTR_ENABLE, 0);
    gles_block_store(*dsd, CSTATE_DSD_DEPTH_DATA_SOURCE, kDepthDataFixed);
    gles_block_store(*dsd, CSTATE_DSD_LZ_END_PIPE, 1);
    gles_block_store(*dsd, CSTATE_DSD_O_BYPASS_MODE_ENABLE, 1);
    gles_block_store(*isd, CSTATE_ISD_BYPASS_ENABLE, 1);
    // An ISD that already has a prefetch entry keeps it; only its destination is set below.
    if (gles_block_load(*isd, CSTATE_ISD_NUM_PREFETCH_ATTR) == 0) {
        // The tile value comes in through a prefetch entry reading the
        // first attribute of the descriptor table.
        const uint32_t attribute = gles_block_load(*isd, cstate_isd_nad_attr(0));
        gles_block_store(*isd, CSTATE_ISD_NUM_PREFETCH_ATTR, 1);
        gles_block_store(*isd, CSTATE_ISD_NUM_NORMAL_ATTR, 0);
        gles_block_store(*isd, cstate_isd_pfd_attr(0), attribute);
    }
    // Depth goes to destination 2; internal mode 0, the stencil load, goes to 3.
    const uint32_t destination = kBypassDestinationDepth + (request->internal_mode == kLoadModeStencil ? 1 : 0);
    gles_block_store(*isd, PfdBypassDestination(0), destination);
    const cpom_stage_tables* tables = fragment != nullptr ? fragment->tables : nullptr;
    if (tables != nullptr) {
        // The output size still comes from the fragment executable although its shader is off. The
        // low six bits are used, so a word of 0x45 gives 5.
        gles_block_store(*fsd, CSTATE_FSD_TOTAL_SIZE, tables->output_size_word & 0x3F);
    }
}


// Lays the draw's raster template down first and then overwrites the fields an internal draw
// decides itself. The sample pattern, viewport and stencil stores must therefore follow the copy,
// or the template would replace them.
void DynamicState(uint8_t* dyd, const cstate_draw_state* state, const cstate_job_request* request,
                  uint32_t samples)
{
    if (state->raster_template != nullptr) {
        memcpy_s(dyd, CSTATE_DYD_BYTES, state->raster_template, CSTATE_DYD_BYTES);
    }
    cstate_set_sample_pattern(dyd, samples);
    const auto* viewport = static_cast<const gles_viewport_block*>(state->viewport);
    if (viewport != nullptr) {
        // The rectangle holds two corners, not a corner and a size. floorf rounds towards minus
        // infinity, so -0.5 becomes -1, where a plain cast would give 0.
        const int32_t x0 = static_cast<int32_t>(floorf(viewport->rect[0]));
        const int32_t y0 = static_cast<int32_t>(floorf(viewport->rect[1]));
        const int32_t x1 = static_cast<int32_t>(floorf(viewport->rect[2]));
        const int32_t y1 = static_cast<int32_t>(floorf(viewport->rect[3]));
        // A right edge below 0 would wrap to a huge unsigned maximum, so the X fields then keep
        // the template's values. Otherwise the offset is the centre and the minimum is held at 0:
        // edges -10 and 100 give offset 45, minimum 0 and maximum 100.
        if (x1 >= 0) {
            cstate_field_store(dyd, CSTATE_DYD_X_OFFSET, F32ToU32(static_cast<float>(x0 + x1) / 2.0f));
            cstate_field_store(dyd, CSTATE_DYD_MIN_X, static_cast<uint32_t>(x0 > 0 ? x0 : 0));
            cstate_field_store(dyd, CSTATE_DYD_MAX_X, static_cast<uint32_t>(x1));
        }
        if (y1 >= 0) {
            // The centre again, as half the height added to the top edge: 10 and 50 give 20 + 10 =
            // 30. A bottom edge below 0 skips the Y fields in the same way as X.
            const float y_offset = static_cast<float>(y1 - y0) / 2.0f + static_cast<float>(y0);
            cstate_field_store(dyd, CSTATE_DYD_Y_OFFSET, F32ToU32(y_offset));
            cstate_field_store(dyd, CSTATE_DYD_MIN_Y, static_cast<uint32_t>(y0 > 0 ? y0 : 0));
            cstate_field_store(dyd, CSTATE_DYD_MAX_Y, static_cast<uint32_t>(y1));
        }
        cstate_field_store(dyd, CSTATE_DYD_Z_OFFSET, F32ToU32(0.0f));
        cstate_field_store(dyd, CSTATE_DYD_MIN_Z, F32ToU32(viewport->depth_min));
        cstate_field_store(dyd, CSTATE_DYD_MAX_Z, F32ToU32(viewport->depth_max));
        // render holds the low corner and an exclusive high corner, while the hardware field is
        // inclusive: a limit of 100 is stored as 99.
        cstate_field_store(dyd, CSTATE_DYD_SCISSOR_MIN_X, viewport->render[0]);
        cstate_field_store(dyd, CSTATE_DYD_SCISSOR_MIN_Y, viewport->render[1]);
        // An empty scissor's high corner wraps to 0xFFFF below its low one.
        cstate_field_store(dyd, CSTATE_DYD_SCISSOR_MAX_X, static_cast<uint16_t>(viewport->render[2] - 1));
        cstate_field_store(dyd, CSTATE_DYD_SCISSOR_MAX_Y, static_cast<uint16_t>(viewport->render[3] - 1));
    }
    cstate_field_store(dyd, CSTATE_DYD_LINE_WIDTH, F32ToU32(1.0f));
    cstate_field_store(dyd, kDydFloat448, F32ToU32(0.0f));
    cstate_field_store(dyd, kDydFloat480, F32ToU32(1.0f));
    const uint8_t* settings = request->internal_settings;
    // The compare masks are open in full because the compares are "always". Front and back have
    // their own write masks but share one reference value from the settings.
    cstate_field_store(dyd, kDddFrontCompareMask, 0xFF);
    cstate_field_store(dyd, kDddFrontWriteMask, settings[CSTATE_INTERNAL_STENCIL_MASK_FRONT]);
    cstate_field_store(dyd, kDddFrontReference, settings[CSTATE_INTERNAL_STENCIL_REFERENCE]);
    cstate_field_store(dyd, kDddBackCompareMask, 0xFF);
    cstate_field_store(dyd, kDddBackWriteMask, settings[CSTATE_INTERNAL_STENCIL_MASK_BACK]);
    cstate_field_store(dyd, kDddBackReference, settings[CSTATE_INTERNAL_STENCIL_REFERENCE]);
}

// The 16-bit packing of a target's numeric class (0: none).
uint32_t PackClass(uint32_t numeric_class)
{
    switch (numeric_class) {
    case COBJ_CLASS_SMALL_FLOAT:
        return kClassHalf;
    case COBJ_CLASS_SINT:
        return kClassSint16;
    case COBJ_CLASS_UINT:
        return kClassUint16;
    case COBJ_CLASS_UNORM:
        return kClassUnorm16;
    default:
        return 0;
    }
}

// the constant colour for the first target, packed into its
// blend constant; false when the target's format cannot take it.
bool PackConstantColour(uint8_t* dyd, const cstate_draw_state* state, const float colour[4])
{
    if (state->targets[0].format == nullptr) {
        return false;
    }
    // The id is checked against the table's range before it serves as an index; 0 counts as no
    // format.
    const uint32_t id = cobj_format_id(*state->targets[0].format);
    if (id == 0 || id >= COBJ_FORMAT_ROWS) {
        return false;
    }
    const cobj_format_row& row = cobj_format_table[id];
    const uint32_t code = row.column[COBJ_COL_TARGET_CLASS];
    bool sixteen_bit = false;
    for (uint32_t c : kSixteenBitCodes) {
        sixteen_bit = sixteen_bit || c == code;
    }
    // Codes outside the 16-bit list are packed one channel at a time and may have at most two
    // components. With more, the constant is refused and the draw keeps its fragment shader.
    if (!sixteen_bit && row.column[COBJ_COL_COMPONENTS] > kMaxConstantChannels) {
        return false;
    }
    uint16_t packed[4];
    if (sixteen_bit) {
        // A 16-bit code whose numeric class has no packing reaches this call as class 0 and is
        // refused as well.
        if (cstate_pack_color16(packed, colour, PackClass(row.column[COBJ_COL_CLASS])) == 0) {
            return false;
        }
    } else {
        for (uint32_t c = 0; c < 4; ++c) {
            packed[c] = cstate_pack_blend_constant(code, colour[c]);
        }
    }
    // The stores wait until all four channels have been packed, so a refused colour leaves the
    // dynamic state as DynamicState wrote it.
    for (uint32_t c = 0; c < 4; ++c) {
        cstate_field_store(dyd, cstate_dyd_blend_const(0, c), packed[c]);
    }
    return true;
}

// Replaces the fragment shader with a constant colour in the blend state. If the colour cannot be
// packed, it returns before the first Pso store, and the draw goes on with the shader set up
// earlier.
void ConstantColourWrite(cstate_pso* pso, uint8_t* dyd, const cstate_draw_state* state,
                         const cstate_job_request* request)
{
    const uint8_t* settings = request->internal_settings;
    float colour[4];
    // The settings are plain bytes, so the four floats are copied out instead of being read
    // through a cast pointer, which could be misaligned.
    memcpy(colour, settings + CSTATE_INTERNAL_COLOUR, sizeof(colour));
    if (!PackConstantColour(dyd, state, colour)) {
        return;
    }
    const cstate_bsd_fields first = cstate_pso_bsd(0);
    // Keeps the lowest bit of the mode the blend builder stored and drops the rest: a mode of 3
    // becomes 1.
    gles_block_store(*pso, first.blend_mode, gles_block_load(*pso, first.blend_mode) & 1);
    gles_block_store(*pso, BsdBit(0, kBsdConstantColour), 1);
    // The colour needs no fragment shader; FsEnable follows FsOn.
    gles_block_store(*cstate_pso_part<cstate_fsd>(pso, CSTATE_PSO_FSD_BYTE), CSTATE_FSD_FS_ON, 0);
    gles_block_store(*pso, CSTATE_PSO_FS_ENABLE, 0);
    auto* dsd = cstate_pso_part<cstate_dsd>(pso, CSTATE_PSO_DSD_BYTE);
    // Both switches are applied again because later steps also worked on this descriptor after
    // cstate_internal_dsd had stored them.
    if (settings[CSTATE_INTERNAL_DEPTH_WRITE] != 0) {
        gles_block_store(*dsd, CSTATE_DSD_DEPTH_TEST_ENABLE, 1);
        gles_block_store(*dsd, CSTATE_DSD_DEPTH_WRITE_ENABLE, 1);
        gles_block_store(*dsd, CSTATE_DSD_ZS_OP_MODE, kZsOpEarly);
    }
    if (settings[CSTATE_INTERNAL_STENCIL_WRITE] != 0) {
        gles_block_store(*dsd, CSTATE_DSD_STENCIL_TEST_ENABLE, 1);
        gles_block_store(*dsd, CSTATE_DSD_ZS_OP_MODE, kZsOpEarly);
    }
    auto* isd = cstate_pso_part<cstate_isd>(pso, CSTATE_PSO_ISD_BYTE);
    // Clears the whole first prefetch entry, including the destination Bypass may have stored
    // there, as no attribute is to be fetched for a constant colour. The bit position is divided
    // by 8 because the clear works on bytes.
    memset_s(isd->bytes + CSTATE_ISD_PFD_FIRST_BIT / 8, CSTATE_ISD_PFD_BITS / 8, 0, CSTATE_ISD_PFD_BITS / 8);
    for (uint32_t t = 0; t < CSTATE_BLEND_TARGETS; ++t) {
        gles_block_store(*pso, BsdBit(t, kBsdConstantWrite), 1);
    }
}

// Where one pass's vertex-input fields lie in the Pso.
struct VibPass {
    gles_block_field<cstate_pso> count;
    // Byte offsets, unlike the count's bit field, because FixedFunctionStreams clears these areas
    // and hands them to its setters as raw pointers. The table below gets them by dividing first
    // bits by 8, so those fields must start on a byte boundary.
    uint32_t vibs_byte;
    uint32_t mapping_byte;
    uint32_t target_byte;
    uint32_t list;  // the program's input list the pass reads
};
constexpr VibPass kFixedPasses[] = {
    {CSTATE_PSO_NUM_RENDERING_VIB, CSTATE_PSO_RENDERING_VIBS_BYTE, CSTATE_PSO_RENDERING_VB_MAPPING_LOW.first / 8,
     CSTATE_PSO_RENDERING_VIB_TARGET_SIZE.first / 8, kRenderingInputList},
    {CSTATE_PSO_NUM_BINNING_VIB, CSTATE_PSO_BINNING_VIBS_BYTE, CSTATE_PSO_BINNING_VB_MAPPING_LOW.first / 8,
     CSTATE_PSO_BINNING_VIB_TARGET_SIZE.first / 8, kBinningInputList},
};

// The OpenGL ES 1.1 streams of a draw texture.  The request numbers its
// streams by texture unit with gaps (the position, then one per unit up to
// the highest, a unit outside the draw's set keeping an empty entry), while
// the generated program numbers its inputs over the units it reads.  Each
// input of the program's rendering and binning lists takes the stream of
// its own attribute, so no gap reaches the hardware and a stream no input
// reads is left out.  3 when an input has no stream.
int FixedFunctionStreams(cstate_pso* pso, const cstate_draw_state* state, const cstate_job_request* request)
{
    const cstate_draw_program* program = state->draw_program;
    const cstate_vertex_program* inputs = program != nullptr ? program->vertex_inputs.program : nullptr;
    if (inputs == nullptr) {
        static std::atomic<bool> logged{false};
        return Refused(&logged, "fixed-function vertex streams without a vertex program");
    }
    auto* context = static_cast<gles_context*>(request->context);
    // Maps an attribute location back to the request's stream that feeds it, with -1 for a
    // location without one.
    int32_t stream_of[CSTATE_VERTEX_INPUTS];
    for (int32_t& stream : stream_of) {
        stream = -1;
    }
    // VertexInputs already refused more streams than the Pso holds.
    const uint32_t streams = request->vertex_buffer_count & 0x1F;
    for (uint32_t s = 0; s < streams; ++s) {
        // If streams 0, 1 and 2 answer locations 0, -1 and 1, the map holds stream 0 at location 0
        // and stream 2 at location 1, and stream 1 drops out. Were two streams to answer the same
        // location, the later one would win.
        const int32_t location = gles_fixed_hook_drawtex_stream_location(context, s);
        if (location >= 0 && location < static_cast<int32_t>(CSTATE_VERTEX_INPUTS)) {
            stream_of[location] = static_cast<int32_t>(s);
        }
    }
    for (const VibPass& pass : kFixedPasses) {
        const cstate_vertex_input_list& list = inputs->lists[pass.list];
        const uint32_t count = list.count < CSTATE_VERTEX_INPUTS ? list.count : CSTATE_VERTEX_INPUTS;
        // VertexInputs has already filled these areas in the request's order, gaps included. They
        // are cleared first, so an entry past the program's own count cannot survive.
        memset_s(pso->bytes + pass.vibs_byte, kVibArrayBytes, 0, kVibArrayBytes);
        memset_s(pso->bytes + pass.mapping_byte, sizeof(uint64_t), 0, sizeof(uint64_t));
        memset_s(pso->bytes + pass.target_byte, sizeof(uint32_t), 0, sizeof(uint32_t));
        for (uint32_t i = 0; i < count; ++i) {
            const cstate_vertex_input& input = list.inputs[i];
            const uint32_t location = input.location == kOwnLocation ? i : input.location;
            // A location beyond the map is treated like one without a stream, so the map is never
            // read out of range.
            const int32_t stream = location < CSTATE_VERTEX_INPUTS ? stream_of[location] : -1;
            if (stream < 0) {
                static std::atomic<bool> logged{false};
                return Refused(&logged, "a fixed-function vertex input no stream supplies");
            }
            auto* vib = reinterpret_cast<cstate_vib*>(pso->bytes + pass.vibs_byte + sizeof(cstate_vib) * i);
            memcpy_s(vib, sizeof(cstate_vib), &request->vertex_inputs[stream], sizeof(uint64_t));
            gles_block_store(*vib, CSTATE_VIB_CONSECUTIVE, 0);
            // The mapping packs four bits per stream: from 0x210, stream 2 gets buffer 2. The same
            // request word serves both passes, because it is looked up by stream and not by the
            // input's new place.
            const auto buffer = static_cast<uint32_t>(request->binning_mapping >> (kMappingBits * stream)) & 0xF;
            cstate_vib_field_setters[i](pso->bytes + pass.mapping_byte, buffer);
            // The setter table has two halves: entry i stores input i's mapping bits, and the
            // entry CSTATE_VERTEX_INPUTS further on stores its target size.
            cstate_vib_field_setters[CSTATE_VERTEX_INPUTS + i](pso->bytes + pass.target_byte, input.target_size);
        }
        // Replaces the count VertexInputs stored, so the hardware sees the program's inputs and
        // not the request's streams with their gaps.
        gles_block_store(*pso, pass.count, count);
    }
    return 0;
}

}  // namespace

// Copies `length` bytes of the record into the block, or refuses with a copy error and writes
// nothing when either range is exceeded. A length of 0 that is within range succeeds without a
// copy.
int cstate_copy_constant_value(uint8_t* block, uint32_t block_size, uint32_t destination, const void* record,
                               uint32_t record_size, uint32_t offset, uint32_t length)
{
    // Compares against what remains instead of adding, so large values cannot wrap past the test.
    // With a 12-byte record, offset 8 and length 4 pass, while offset 8 and length 8 are refused.
    if (offset > record_size || length > record_size - offset || destination > block_size ||
        length > block_size - destination) {
        return GLES_STATUS_COPY_FAILED;
    }
    if (length != 0 && memcpy_s(block + destination, block_size - destination,
                                static_cast<const uint8_t*>(record) + offset, length) != 0) {
        CDBG_ERROR(CDBG_MODULE_SECUREC, "memcpy_s failed");
        return GLES_STATUS_COPY_FAILED;
    }
    return 0;
}

// Builds the vertex stage's constant block in the frame's uniform arena and returns its address,
// with its size in 32-byte units in `count`. On failure both are 0, which the caller can tell
// apart because a block that was built has at least one unit.
uint64_t cstate_build_internal_constants(const cpom_variant_entry* executable, cstate_draw_state* state, void* frame,
                                         uint32_t* count)
{
    *count = 0;
    if (frame == nullptr) {
        return 0;
    }
    cframe_frame* owner = cstate_frame_of(frame);
    const cpom_stage_variant* variant = executable != nullptr ? executable->variant : nullptr;
    // A missing variant or one that names less storage still gets one unit, enough for the 12-byte
    // viewport record. A size of 40 is rounded up below to 64, which gives a count of 2.
    uint64_t size = variant != nullptr && variant->storage_size > kConstantUnit ? variant->storage_size : kConstantUnit;
    // Whole 32-byte units, so the count the Rmu gets covers every byte.
    size = (size + kConstantUnit - 1) / kConstantUnit * kConstantUnit;
    // 128 units of 32 bytes set the limit at 4096 bytes.
    if (size / kConstantUnit > kMaxConstantUnits) {
        // The vertex stage would read past what its group names.
        CDBG_ERROR(CDBG_MODULE_CSTATE, "internal draw: a %llu-byte constant block is more than a stage can map",
                   static_cast<unsigned long long>(size));
        return 0;
    }
    auto* block = static_cast<uint8_t*>(
        cstate_desc_carve(owner->arenas.uses[CSTATE_FRAME_USE_UNIFORM].list, size, kConstantAlignLog2));
    if (block == nullptr) {
        return 0;
    }
    // Cleared whole, because the relocations may cover just part of the block and a constant that
    // does not fit is skipped.
    memset_s(block, size, 0, size);
    // Half the viewport's width, half its height and 1.0: a viewport 1920 by 1080 gives 960, 540
    // and 1. Without a viewport the first two stay 0.
    float record[3] = {0.0f, 0.0f, 1.0f};
    const auto* viewport = static_cast<const gles_viewport_block*>(state->viewport);
    if (viewport != nullptr) {
        record[0] = (viewport->rect[2] - viewport->rect[0]) / 2.0f;
        record[1] = (viewport->rect[3] - viewport->rect[1]) / 2.0f;
    }
    bool named = false;
    for (uint32_t i = 0; variant != nullptr && variant->relocations != nullptr && i < variant->relocation_count; ++i) {
        const cpom_relocation& entry = variant->relocations[i];
        if (entry.type_code != kViewportConstantKind) {
            continue;
        }
        // Set before the copy is tried, so a relocation that does not fit still counts as named
        // and the default placement below is not used.
        named = true;
        if (cstate_copy_constant_value(block, static_cast<uint32_t>(size), entry.destination, record, sizeof(record),
                                       entry.offset, entry.length) != 0) {
            // A constant outside the block or the record stays zero.
            CDBG_ERROR(CDBG_MODULE_CSTATE, "internal draw: constant %u does not fit its block", i);
        }
    }
    // A variant that places no viewport constant gets the record at the start of the block.
    if (!named) {
        memcpy_s(block, size, record, sizeof(record));
    }
    *count = static_cast<uint32_t>(size / kConstantUnit);
    return reinterpret_cast<uintptr_t>(block);
}

// Returns 0 when the draw was built or had no instance, else the code of the step that failed. The
// steps share one draw block, and several read back what an earlier one stored, so they cannot be
// moved freely.
int cstate_build_internal_draw_job(cstate_draw_state* state, const cstate_job_request* request,
                                   cstate_draw_record* record)
{
    // An internal draw of no instance builds nothing.
    if (request->instance_count == 0) {
        return 0;
    }
    // The draw block from the primary arenas.
    state->arena_select = 0;
    cstate_bind_frame_arenas(state);
    uint8_t* block = cstate_alloc_draw_block(state);
    if (block == nullptr) {
        return GLES_STATUS_NO_MEMORY;
    }
    auto* bjd = reinterpret_cast<cstate_bjd*>(block + CSTATE_BLOCK_BJD);
    auto* dcd = reinterpret_cast<cstate_dcd*>(block + CSTATE_BLOCK_DCD);
    auto* pso = reinterpret_cast<cstate_pso*>(block + CSTATE_BLOCK_PSO);
    uint8_t* table = block + CSTATE_BLOCK_DESCR_TBL;
    uint8_t* dyd = block + CSTATE_BLOCK_DYD;
    auto* tsd = reinterpret_cast<cstate_tsd*>(block + CSTATE_BLOCK_TSD);
    auto* fsd = cstate_pso_part<cstate_fsd>(pso, CSTATE_PSO_FSD_BYTE);
    auto* dsd = cstate_pso_part<cstate_dsd>(pso, CSTATE_PSO_DSD_BYTE);
    auto* isd = cstate_pso_part<cstate_isd>(pso, CSTATE_PSO_ISD_BYTE);
    // Points the state at this block's RMU before the stages are bound, so their binding does not
    // see the RMU of an earlier job.
    state->current_rmu = block + CSTATE_BLOCK_RMU;
    // The internal index list from the alternate arena.
    const void* list = cstate_alloc_internal_index_list(state->desc_arenas != nullptr ? state->desc_arenas->alternate
                                                                                        : nullptr);
    if (list == nullptr) {
        return GLES_STATUS_GPU_MEMORY;
    }
    cstate_fill_internal_quad_bjd(bjd, list, CSTATE_INTERNAL_INDEX_LIST_BYTES);
    cstate_bind_internal_vertex_buffer(request, dcd);
    // The vertex executable: the rendering variant, else the binning one.
    const cpom_variant_entry* rendering = Variant(state->vertex_variants[1]);
    const cpom_variant_entry* binning = Variant(state->vertex_variants[0]);
    // One vertex executable is enough for the bindings and constants, but the Pso below still gets
    // a descriptor for each of the two variants that exists.
    const cpom_variant_entry* vertex = rendering != nullptr ? rendering : binning;
    int status = BindStage(state, record, table, kSlotVertex, vertex);
    if (status != 0) {
        return status;
    }
    status = cstate_record_internal_vertex_constants(vertex, state, table, state->frame);
    if (status != 0) {
        return status;
    }
    const cpom_variant_entry* fragment = FragmentExecutable(state, request);
    status = BindStage(state, record, table, kSlotFragment, fragment);
    if (status != 0) {
        return status;
    }
    // A bypass draw takes the target's texture format.
    const bool bypass = state->internal_bypass != 0;
    if (bypass) {
        BypassTextureFormat(state, dcd);
    }
    // cstate_draw_sample_count
    const uint32_t samples = cstate_draw_sample_count(state, state->sample_count);
    // One viewport, binning and rendering on.
    gles_block_store(*pso, CSTATE_PSO_NUM_VP, 1);
    cstate_pso_enable_binning(pso, 1);
    cstate_pso_enable_rendering(pso, 1);
    gles_block_store(*pso, CSTATE_PSO_TOPOLOGY, kTopologyTriangleList);
    // An internal draw has no tessellation, so the control and evaluation parts are set to off
    // explicitly and not left to the block's contents.
    cstate_pso_set_tcsd(pso, nullptr, 0);
    cstate_pso_set_tess(pso, nullptr);
    gles_block_store(*cstate_pso_part<cstate_tesd>(pso, CSTATE_PSO_TESD_BYTE), CSTATE_TESD_TES_ON, 0);
    gles_block_store(*pso, CSTATE_PSO_TES_ENABLE, 0);
    if (rendering != nullptr) {
        // Built in a zeroed local copy, so fields the executable does not supply reach the Pso as
        // 0. The binning and fragment descriptors below are made in the same way.
        cstate_vsd vsd{};
        cpom_executable_copy_props_c(rendering, vsd.bytes);
        cstate_pso_set_vsd(pso, &vsd);
    }
    if (binning != nullptr) {
        cstate_bvsd bvsd{};
        cpom_executable_copy_props_a(binning, bvsd.bytes);
        cstate_pso_set_bvsd(pso, &bvsd, 0);
    }
    // Follows the binning descriptor's store, which would otherwise replace these fields. The mask
    // has one bit per view, cut to six: 2 views give 0x3 and 6 give 0x3F.
    if (request->view_count != 0) {
        auto* bvsd = cstate_pso_part<cstate_bvsd>(pso, CSTATE_PSO_BVSD_BYTE);
        gles_block_store(*bvsd, CSTATE_BVSD_OUTPUT_ARRAY_INDEX, 1);
        gles_block_store(*bvsd, CSTATE_BVSD_MULTI_VIEW_MASK, ((1u << request->view_count) - 1) & 0x3F);
    }
    // The fragment shader descriptor from the fragment executable.
    if (fragment != nullptr) {
        cstate_fsd copy{};
        cpom_executable_copy_props_b(fragment, copy.bytes);
        cstate_pso_set_fsd(pso, &copy);
        cpom_executable_apply_flags(fragment, dsd->bytes);
    }
    // The depth and stencil switches of the internal draw.
    const cstate_internal_ds_switches switches{request->internal_settings[CSTATE_INTERNAL_DEPTH_WRITE],
                                               request->internal_settings[CSTATE_INTERNAL_STENCIL_WRITE],
                                               request->internal_flag_a, request->internal_mode,
                                               state->depth_stencil_kind};
    // The executable's flags went into this same descriptor just above, so where both store a
    // field the internal draw's switches win.
    cstate_internal_dsd(dsd, &switches);
    // The interpolation setup from the fragment executable.
    cstate_isd_source source{};
    if (fragment != nullptr) {
        source.flag_word = fragment->variant != nullptr ? fragment->variant->flags : 0;
        if (fragment->tables != nullptr && fragment->tables->fragment_varying != nullptr) {
            source.filled = reinterpret_cast<const cstate_isd*>(fragment->tables->fragment_varying);
        }
    }
    // Must come before RasterState, which reads the component count from this descriptor, and
    // before Bypass, which looks at its prefetch count.
    cstate_isd_build_internal(isd, &source, samples);
    // VertexInputs
    status = VertexInputs(pso, request);
    if (status != 0) {
        return status;
    }
    // Blending off on every target.
    for (uint32_t t = 0; t < CSTATE_BLEND_TARGETS; ++t) {
        const cstate_bsd_fields bsd = cstate_pso_bsd(t);
        gles_block_store(*pso, bsd.blend_mode, 0);
        gles_block_store(*pso, bsd.color_write_mask, 0xF);
        gles_block_store(*pso, bsd.fp16_suppress, 1);
    }
    // RasterState
    RasterState(pso, state, samples);
    // The fragment output of an internal draw.
    cstate_fs_output output{};
    output.job_kind = CSTATE_JOB_INTERNAL_DRAW;
    output.bypass = bypass ? 1 : 0;
    output.wide_target_mask = state->wide_target_mask;
    memcpy(output.target_class, state->target_class, sizeof(output.target_class));
    cstate_set_fs_output_size(&output, dsd, fsd);
    const auto* rsd = cstate_pso_part<cstate_rsd>(pso, CSTATE_PSO_RSD_BYTE);
    const uint32_t mask = gles_block_load(*rsd, CSTATE_RSD_SAMPLE_MASK);
    const uint32_t isd_mask = gles_block_load(*isd, CSTATE_ISD_SAMPLE_MASK);
    // Replaces the low byte of the ISD's mask with that of the raster state and keeps its high
    // byte. RasterState stores 0xFFFF, so a mask of 0x1200 becomes 0x12FF.
    gles_block_store(*isd, CSTATE_ISD_SAMPLE_MASK, (isd_mask & 0xFF00u) | (mask & 0xFFu));
    // Bypass
    if (bypass) {
        // Placed after the output size step, whose results it overrides, and before the blend
        // builder, which is handed the same descriptors.
        Bypass(pso, request, fragment);
    }
    // Built-in programs write every channel of every target they
    // are made for; the blend states say which channels take them.
    cstate_blend_draw blend{};
    blend.target_count = state->target_count;
    blend.target_mask = state->target_mask;
    memcpy(blend.blend_targets, state->blend_targets, sizeof(blend.blend_targets));
    const uint32_t targets = state->target_count < CSTATE_BLEND_TARGETS ? state->target_count : CSTATE_BLEND_TARGETS;
    for (uint32_t t = 0; t < targets; ++t) {
        // Every target within the count must have a blend state, because its pointer is passed on
        // to the builder. Targets beyond the count are not looked at.
        if (blend.blend_targets[t] == nullptr) {
            static std::atomic<bool> logged{false};
            return Refused(&logged, "a render target without blend state");
        }
        blend.written_masks[t] = 0xF;
    }
    blend.has_linked_program = 1;
    // All bits are set, so no output of a built-in program counts as unlinked, in step with the
    // full written masks above.
    blend.linked_outputs = ~uint64_t{0};
    blend.api = state->api;
    blend.context = request->context;
    const cstate_blend_descriptors blocks{pso, fsd, dsd, isd};
    status = cstate_pso_build_blend(&blend, &blocks);
    if (status != 0) {
        return status;
    }
    cstate_update_slot_kinds(isd);
    cstate_dsd_drop_load_tile(dsd, isd);
    // DynamicState
    DynamicState(dyd, state, request, state->sample_count);
    // cstate_decide_coarse_z, and fresh thread storage.
    cstate_decide_coarse_z(state, record, dcd, request);
    cstate_reset_internal_thread_storage(tsd);
    // The fixed-function streams of an ES1 internal draw.
    status = 0;
    // Runs after VertexInputs, whose entries it rebuilds, and only for an ES1 draw that has a
    // context and flag b set.
    if (request->context != nullptr && state->api == kApiEs1 && request->internal_flag_b != 0) {
        status = FixedFunctionStreams(pso, state, request);
    }
    // ConstantColourWrite
    if (request->internal_settings[CSTATE_INTERNAL_CONSTANT_COLOUR] != 0) {
        ConstantColourWrite(pso, dyd, state, request);
    }
    // A failed fixed-function stream set-up fails the draw.
    if (status != 0) {
        return status;
    }
    // Stays -1 unless emitting the constants adds a job of its own, in which case it holds that
    // job's index.
    int32_t vertex_job = -1;
    status = cstate_emit_stage_constants(request, record, state, state->desc_arenas->primary, &vertex_job, vertex, 0,
                                         bjd->bytes, dcd, CSTATE_FOLD_STAGE_VERTEX, 1);
    if (status != 0) {
        return status;
    }
    // The index starts at -1 and is read back from the entry once registration has succeeded; the
    // dependencies below need it.
    cstate_job_entry_block entry{{CSTATE_RECORD_KIND_BINNING, 0, 0, 0, request->indirect, 0}, -1, record, bjd};
    status = cstate_register_job(&entry);
    if (status != 0) {
        return status;
    }
    // The draw waits for the job that prepares its vertex constants, if there is one, or it could
    // read them too early.
    if (vertex_job != -1) {
        cstate_draw_record_add_dependency(record, entry.index, vertex_job);
    }
    // A draw that is not the application's is also ordered behind the previous job. The dependency
    // uses last_job before the line below replaces it with this draw.
    if (request->app_draw == 0) {
        cstate_draw_record_add_dependency(record, entry.index, record->last_job);
    }
    record->last_job = entry.index;
    if (fragment != nullptr) {
        // Fragment constants get no binning job bytes, unlike the vertex call. Their status is the
        // function's result, so a failure is reported although the binning job is already in the
        // record.
        int32_t fragment_job = -1;
        return cstate_emit_stage_constants(request, record, state, state->desc_arenas->primary, &fragment_job,
                                           fragment, 0, nullptr, dcd, CSTATE_FOLD_STAGE_FRAGMENT, 0);
    }
    return 0;
}
