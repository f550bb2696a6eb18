// Frame shaders of a pass.  The blocks are written with the hardware field
// tables the emulated device reads them back with; the frame's memory is
// one window whose CPU mapping has the GPU addresses, so the draw-call
// descriptors name the blocks by their CPU addresses.
#include "gles/cframe/passes/cframe_frame_shader.h"

#include <string.h>

#include <bit>

#include "gles/base/cdbg.h"
#include "gles/base/gles_status.h"
#include "gles/cframe/builtin/cframe_builtin_cache.h"
#include "gles/cframe/jobs/cframe_chains.h"
#include "gles/cframe/cframe_draw_intake.h"
#include "gles/cframe/cframe_frame.h"
#include "gles/cframe/jobs/cframe_layer_jobs.h"
#include "gles/cframe/jobs/cframe_layers.h"
#include "gles/cframe/cframe_manager.h"
#include "gles/cobj/cobj_surface.h"
#include "gles/cobj/cobj_texture.h"
#include "gles/cpom/install/cpom_executable.h"
#include "gles/cpom/cpom_instance.h"
#include "gles/cpom/cpom_pipeline.h"
#include "gles/cpom/cpom_program.h"
#include "gles/cpom/cpom_shader.h"
#include "gles/cstate/draw/pso/cstate_pso_stages.h"
#include "gles/cstate/draw/pso/cstate_stage_uniforms.h"
#include "umd/desc/bsd.h"
#include "umd/desc/dcd.h"
#include "umd/desc/dsd.h"
#include "umd/desc/dyd.h"
#include "umd/desc/fsd.h"
#include "umd/desc/isd.h"
#include "umd/desc/pfd.h"
#include "umd/desc/pso.h"
#include "umd/desc/resource_desc.h"
#include "umd/desc/rsd.h"
#include "umd/desc/tsd.h"
#include "umd/utils/secure/securec.h"

namespace {

namespace DL = DescLayout;

// This and the next three are the alignments asked of the frame arena: the pair of draw-call
// descriptors, the pre-frame block, the post-frame block and its record. fill_table stores
// addresses inside the pre-frame block in 16-byte units, so that block's alignment has to remain a
// multiple of 16.
constexpr uint32_t kPairAlign = 64;
constexpr uint32_t kPreBlockAlign = 256;
constexpr uint32_t kPostBlockAlign = 64;
constexpr uint32_t kPostRecordAlign = 256;
constexpr uint32_t kPrimitiveTriangles = 2;
constexpr uint32_t kSampleMaskAll = 0xFFFF;
constexpr uint32_t kPebComponents = 2;
constexpr uint32_t kAttrIndexNone = 127;
// Stored by the preload fetches that load by position instead of sampling at an interpolated
// coordinate, so they name no attribute.
constexpr uint32_t kWriteAll = 0xF;
constexpr uint32_t kDepthFromPixelFetch = 2;
constexpr uint32_t kTargetModeShared = 3;
constexpr uint32_t kStorageAllSamples = 3;
constexpr uint8_t kTsdFirstByte = 0x80;
// A table word is 32 bits: the low 28 hold an address divided by 16, which reaches 4 GiB, and the
// top 4 hold the entry count less one. A table therefore describes at most 16 textures.
constexpr uint32_t kTableAddressBits = 28;
constexpr uint32_t kBlendResolve = 3;
constexpr uint32_t kBlendReadDestination = 2;
constexpr uint32_t kClassSmallFloat = 7;
constexpr uint32_t kClassFloatLast = 10;
constexpr uint32_t kViewFormatStencil8 = 125;
constexpr uint32_t kViewFormatDepthStencil = 129;
// The view format given to an empty texture whose slot is not written back. A slot that is written
// back keeps its real format even without a source.
constexpr uint32_t kViewFormatUnstored = 37;
constexpr uint8_t kSamplerNoDrawWorkBit = 1u << 5;
// Byte 2 of a sampler that the offset copy reads by unnormalised
// coordinates.
constexpr uint8_t kSamplerOffsetBit = 1u << 4;
constexpr uint32_t kTileAlignX = 32;
constexpr uint32_t kTileAlignY = 4;
constexpr uint32_t kDepthFromProgram = 3;
// The texture-coordinate varying of the copy programs: two elements
// without attribute slots of their own, read at the sample on a
// multisampled frame.
constexpr uint8_t kCoordinateElements[2] = {128, 131};
constexpr uint8_t kElementAtSampleBit = 1u << 7;
constexpr uint32_t kNormalAttributes = 2;
// Constant blocks are 256-byte aligned and counted in 32-byte units.
constexpr uint32_t kConstantAlign = 256;
constexpr uint32_t kConstantUnit = 32;


// Turns a bit offset from the field tables into a byte pointer. The division drops any remainder,
// so this suits only sub-descriptors that start on a whole byte: bit 128 gives byte 16.
uint8_t* part(uint8_t* pso, unsigned bit_offset)
{
    return pso + bit_offset / 8;
}
uint8_t* isd_of(uint8_t* pso)
{
    return part(pso, DL::Pso::Isd::offset);
}
// The index is applied to the Isd, not to the whole pipeline block as in bsd_of; passing the
// block's start here would address other descriptors. nad_of takes the Isd as well.
uint8_t* pfd_of(uint8_t* isd, uint32_t i)
{
    return isd + (DL::Isd::PfdArray::offset + DL::Isd::PfdArray::stride * i) / 8;
}
uint8_t* bsd_of(uint8_t* pso, uint32_t i)
{
    return pso + (DL::Pso::BsdArray::offset + DL::Pso::BsdArray::stride * i) / 8;
}

uint8_t* nad_of(uint8_t* isd, uint32_t i)
{
    return isd + (DL::Isd::NadArray::offset + DL::Isd::NadArray::stride * i) / 8;
}

// The number of slots up to and including the highest one set, so gaps below it count. 0x5 has 29
// leading zeros and gives 32 - 29 = 3, and an empty mask gives 0. The preload and the resolve both
// size their slot lists this way.
uint32_t bit_length(uint32_t mask)
{
    return mask == 0 ? 0u : 32u - static_cast<uint32_t>(std::countl_zero(mask));
}

uint32_t format_id(cobj_format format)
{
    return cobj_format_id(format);
}

// An id beyond the format table reads as class 0 instead of indexing past its end. Class 0 lies
// outside the float range 7..10, so such a target does not join a resolve by its class.
uint32_t numeric_class(cobj_format format)
{
    const uint32_t id = format_id(format);
    return id < COBJ_FORMAT_ROWS ? cobj_format_table[id].column[COBJ_COL_CLASS] : 0u;
}

// These formats take 8 units of the output size where others take 4. The count has to be the same
// in the Fsd and the Dsd, which is why the fillers sum it once and store that one sum in both.
bool wide_output(uint32_t id)
{
    return id >= 98 && id <= 109;
}

// Integer formats whose post-frame output is 16 bits a channel.
bool narrow_integer(cobj_format format)
{
    const uint32_t id = format_id(format);
    const uint32_t cls = numeric_class(format);
    // Id and class both have to match, so id 74 with a class other than unsigned integer does not
    // qualify. The resolve counts 4 output units for a match; other targets that are not small
    // floats take 8.
    return (cls == COBJ_CLASS_UINT && (id == 74 || id == 81 || id == 88 || id == 95)) ||
           (cls == COBJ_CLASS_SINT && (id == 75 || id == 82 || id == 89 || id == 96));
}

// The Tsharp view format code of an attachment format: the four depth and
// stencil ids above 255 have codes of their own.
uint32_t view_format_code(cobj_format format)
{
    static const uint8_t kHigh[4] = {23, 27, 125, 129};
    const uint32_t id = format_id(format);
    // Id 257 gives entry 1, code 27, while 258 and 259 give 125 and 129, the two codes the stencil
    // handling compares against. Any other id is cut to its low byte.
    return id >= 256 && id <= 259 ? kHigh[id - 256] : (id & 0xFFu);
}

// The part of the pipeline block that preload, program preload and resolve have in common: binning
// off, rendering on, one viewport. Only some fields are stored, so the block must come zeroed from
// the arena for the rest to have a known value.
void fill_pso_common(uint8_t* pso)
{
    DL::Store<DL::Pso::NumBinningVib>(pso, 0u);
    DL::Store<DL::Pso::BinningDisable>(pso, 1u);
    DL::Store<DL::Pso::RenderingDisable>(pso, 0u);
    DL::Store<DL::Pso::NumVp>(pso, 1u);
    DL::Store<DL::Pso::FsEnable>(pso, 1u);
    DL::Store<DL::Pso::NumRenderingVib>(pso, 0u);
}

// Sampler i of a block of n textures: the samplers follow the textures.
uint8_t* sampler_of(uint8_t* block, uint32_t i, uint32_t n)
{
    return block + CFRAME_FS_TEXTURES_BYTE + CFRAME_FS_TEXTURE_BYTES * n + CFRAME_FS_SAMPLER_BYTES * i;
}

// Entry i's texture descriptor copied into a block of n textures, and its
// default sampler after them; the texture, for the caller's view format.
uint8_t* write_texture_and_sampler(uint8_t* block, const cframe_fs_entry& entry, uint32_t i, uint32_t n,
                                   bool no_draw_work)
{
    uint8_t* texture = block + CFRAME_FS_TEXTURES_BYTE + CFRAME_FS_TEXTURE_BYTES * i;
    // The block gets a copy of its own, so a caller can change the view format through the
    // returned pointer while the entry keeps the original.
    memcpy(texture, entry.texture, CFRAME_FS_TEXTURE_BYTES);
    uint8_t* sampler = sampler_of(block, i, n);
    cframe_sampler_init_internal(sampler);
    if (no_draw_work) {
        sampler[7] |= kSamplerNoDrawWorkBit;
    }
    return texture;
}

// The component count must be the one stored in the Isd of the same block. Callers pass the same
// expression for both, or read it back from the Isd, and whoever changes one later has to change
// the other.
void fill_rsd(uint8_t* rsd, uint32_t msaa_mode, uint32_t peb_components)
{
    DL::Store<DL::Rsd::PolygonMode>(rsd, 0u);
    DL::Store<DL::Rsd::CullMode>(rsd, 0u);
    DL::Store<DL::Rsd::DepthBiasEnable>(rsd, 0u);
    DL::Store<DL::Rsd::MsaaMode>(rsd, msaa_mode);
    DL::Store<DL::Rsd::PrimitiveType>(rsd, kPrimitiveTriangles);
    DL::Store<DL::Rsd::InputPointSize>(rsd, 0u);
    DL::Store<DL::Rsd::ReadBackDraw>(rsd, 0u);
    DL::Store<DL::Rsd::AalineEnable>(rsd, msaa_mode != 0 ? 1u : 0u);
    DL::Store<DL::Rsd::SampleMask>(rsd, kSampleMaskAll);
    DL::Store<DL::Rsd::NumPebComp>(rsd, peb_components);
}

// A pixel fetch of entry `index` into the tile buffer, at the centre until
// the slot kinds are rewritten for the Isd's sample mode.
void fill_pfd(uint8_t* pfd, uint32_t index, uint32_t destination, bool load_at_position)
{
    DL::Store<DL::Pfd::AttrIndex>(pfd, load_at_position ? kAttrIndexNone : 0u);
    DL::Store<DL::Pfd::SampleOp>(pfd, load_at_position ? GPU_PFD_SAMPLE_OP_LOAD : GPU_PFD_SAMPLE_OP_SAMPLE);
    DL::Store<DL::Pfd::InterpolationMode>(pfd, GPU_PFD_INTERPOLATION_LINEAR);
    DL::Store<DL::Pfd::InterpolationLocation>(pfd, GPU_PFD_LOCATION_CENTER);
    DL::Store<DL::Pfd::ReuseMode>(pfd, 0u);
    // One index serves texture and sampler because the block holds exactly one sampler per
    // texture: fetch 2 reads texture 2 through sampler 2.
    DL::Store<DL::Pfd::Tsharp>(pfd, index);
    DL::Store<DL::Pfd::Ssharp>(pfd, index);
    DL::Store<DL::Pfd::BypassDestination>(pfd, destination);
    DL::Store<DL::Pfd::WriteMask>(pfd, kWriteAll);
}

// The fetches' locations follow the Isd's sample mode, as a draw's do.  A
// multisampled frame that does not shade per sample would have them moved
// to the centre; a frame shader fetches every sample of such a frame at
// the sample all the same, so they are put there.
void rewrite_slot_kinds(uint8_t* isd)
{
    // This and the lines below read the sample mode, the sample shading and the fetch count back
    // from the Isd as they stand at the call. The caller has to store the fetch count first,
    // otherwise the loop finds nothing to move. The shared update runs before the loop so that the
    // loop's location is the one that remains.
    cstate_update_slot_kinds(reinterpret_cast<cstate_isd*>(isd));
    if (DL::Load<DL::Isd::MsaaMode>(isd) == 0 || DL::Load<DL::Isd::SampleShading>(isd) != 0) {
        return;
    }
    const uint32_t n = static_cast<uint32_t>(DL::Load<DL::Isd::NumPrefetchAttr>(isd));
    for (uint32_t i = 0; i < n; ++i) {
        DL::Store<DL::Pfd::InterpolationLocation>(pfd_of(isd, i), GPU_PFD_LOCATION_SAMPLE);
    }
}

// A single-sampled frame runs the copy program with its own interpolation
// setup: the program's fetches and attributes, read with linear
// interpolation from the attribute before the one the program names, at
// the pixel when the source has another size.
void write_program_interpolation(uint8_t* isd, const cframe_fs_frame* frame, const cframe_fs_program_preload* program)
{
    // The executable writes its own setup into the Isd, so this comes first and the stores below
    // overrule it. Run afterwards, it could put back the program's sample mask, bypass setting or
    // attribute numbers.
    cpom_executable_build_descriptor(program->fragment, program->uniforms, isd, nullptr);
    DL::Store<DL::Isd::SampleMask>(isd, kSampleMaskAll);
    DL::Store<DL::Isd::WInPeb>(isd, 0u);
    DL::Store<DL::Isd::BypassEnable>(isd, 0u);
    const bool at_position = frame->source_size_differs != 0;
    // The number of fetches is known only from what the executable has just written. The loop is
    // bounded by the size of the descriptor array as well, so a larger count cannot step beyond
    // it.
    const uint32_t fetches = static_cast<uint32_t>(DL::Load<DL::Isd::NumPrefetchAttr>(isd));
    for (uint32_t i = 0; i < fetches && i < CSTATE_ISD_PFD_COUNT; ++i) {
        uint8_t* pfd = pfd_of(isd, i);
        DL::Store<DL::Pfd::InterpolationMode>(pfd, GPU_PFD_INTERPOLATION_LINEAR);
        if (at_position) {
            DL::Store<DL::Pfd::SampleOp>(pfd, GPU_PFD_SAMPLE_OP_LOAD);
        }
        // The attribute moves down by one, so a fetch that named attribute 1 now reads attribute
        // 0. The mask limits the result to a byte before it is stored.
        DL::Store<DL::Pfd::AttrIndex>(pfd, static_cast<uint32_t>(DL::Load<DL::Pfd::AttrIndex>(pfd) - 1u) & 0xFFu);
    }
    // At equal sizes the coordinate comes from the tile with its two components; at differing
    // sizes the fetches load by position and none are set up. The caller reads this component
    // count back for the raster state.
    DL::Store<DL::Isd::PointCoordInPeb>(isd, at_position ? 0u : 1u);
    DL::Store<DL::Isd::NumPebComp>(isd, at_position ? 0u : kPebComponents);
    // A program without fetches reads its coordinate through an ordinary attribute, so the first
    // of those gets the shift that the loop would have given a fetch.
    if (fetches == 0) {
        uint8_t* nad = nad_of(isd, 0);
        DL::Store<DL::Nad::InterpolationMode>(nad, GPU_NAD_INTERPOLATION_LINEAR);
        DL::Store<DL::Nad::AttrIndex>(nad, static_cast<uint32_t>(DL::Load<DL::Nad::AttrIndex>(nad) - 1u) & 0xFFu);
    }
}

// Stores the bit pattern of the float, not its value converted to an integer: 1.0 goes in as
// 0x3F800000.
void store_float(uint8_t* record, unsigned bit, float value)
{
    DL::PutBits(record, bit, 32, std::bit_cast<uint32_t>(value));
}

// Only the first byte is written. The program preload adds a thread storage address and size
// afterwards when its program wants them; in the other blocks those fields remain zero.
void fill_tsd(uint8_t* tsd)
{
    tsd[0] = kTsdFirstByte;
}

void fill_table(uint8_t* block, uint32_t count)
{
    // Without textures the two table words stay zero as allocated. Going on would also let count -
    // 1 wrap around and fill the count bits with ones.
    if (count == 0) {
        return;
    }
    const uint64_t textures = reinterpret_cast<uint64_t>(block + CFRAME_FS_TEXTURES_BYTE);
    const uint64_t samplers = textures + static_cast<uint64_t>(count) * CFRAME_FS_TEXTURE_BYTES;
    // Three textures give 2 << 28 = 0x20000000. The same bits go into both words, since there are
    // as many samplers as textures and they follow the textures directly: with a count of 3 the
    // samplers begin three texture sizes after the first texture.
    const uint32_t count_bits = (count - 1u) << kTableAddressBits;
    const uint32_t mask = (1u << kTableAddressBits) - 1u;
    const uint32_t texture_word = static_cast<uint32_t>(textures / 16u) & mask;
    const uint32_t sampler_word = static_cast<uint32_t>(samplers / 16u) & mask;
    const uint32_t words[2] = {texture_word | count_bits, sampler_word | count_bits};
    memcpy(block + CFRAME_FS_TABLE_TEXTURES_BYTE, &words[0], sizeof(words[0]));
    memcpy(block + CFRAME_FS_TABLE_SAMPLERS_BYTE, &words[1], sizeof(words[1]));
}

// All four pointers lead into the one block: the pipeline state at its start, the others at fixed
// byte offsets. The resolve adds two more pointers for its separate record after this call.
void fill_dcd(uint8_t* dcd, uint8_t* block)
{
    DL::Store<DL::Dcd::PsoPtr>(dcd, reinterpret_cast<uint64_t>(block));
    DL::Store<DL::Dcd::DydPtr>(dcd, reinterpret_cast<uint64_t>(block + CFRAME_FS_DYD_BYTE));
    DL::Store<DL::Dcd::DescrTblPtr>(dcd, reinterpret_cast<uint64_t>(block + CFRAME_FS_TABLE_BYTE));
    DL::Store<DL::Dcd::TsdPtr>(dcd, reinterpret_cast<uint64_t>(block + CFRAME_FS_TSD_BYTE));
}

// The builtin takes a start and an end, the end being one past the last byte. Callers pass the
// size they allocated, so the rounding and the zeroed parts of a block are covered too.
void clean(const uint8_t* start, uint64_t size)
{
    __builtin___clear_cache(reinterpret_cast<char*>(const_cast<uint8_t*>(start)),
                            reinterpret_cast<char*>(const_cast<uint8_t*>(start + size)));
}

}  // namespace

// Modes 1 and 2 choose the two-sample and four-sample tables; any other value falls back to the
// single-sample one.
uint32_t cframe_fs_sample_locations(uint32_t msaa_mode)
{
    return msaa_mode == 2   ? CFRAME_FS_SAMPLE_LOCATIONS_4
           : msaa_mode == 1 ? CFRAME_FS_SAMPLE_LOCATIONS_2
                            : CFRAME_FS_SAMPLE_LOCATIONS_1;
}

void cframe_fs_fill_dyd(uint8_t* dyd, const cframe_fs_frame* frame, uint8_t grow_over_clear_region)
{
    // The defaults are written first, and the stores that follow replace the fields this frame
    // needs to set itself.
    cframe_vpd_init_internal(dyd);
    uint32_t max_x = frame->width;
    uint32_t max_y = frame->height;
    if (grow_over_clear_region != 0) {
        // The clear region's last column and row are inclusive, while the limits here count
        // pixels, hence the added one. A frame 100 wide with a region ending at column 127 gets a
        // limit of 128. A region inside the frame changes nothing.
        max_x = max_x > frame->clear_region[2] + 1u ? max_x : frame->clear_region[2] + 1u;
        max_y = max_y > frame->clear_region[3] + 1u ? max_y : frame->clear_region[3] + 1u;
    }
    // The offsets place the viewport's centre, half the frame's size: 1920 by 1080 gives 960 and
    // 540. They follow the frame even when the limits have grown over the clear region.
    store_float(dyd, DL::Vpd::XOffset::offset, static_cast<float>(frame->width) / 2.0f);
    store_float(dyd, DL::Vpd::YOffset::offset, static_cast<float>(frame->height) / 2.0f);
    DL::Store<DL::Vpd::MaxX>(dyd, static_cast<int>(max_x));
    DL::Store<DL::Vpd::MaxY>(dyd, static_cast<int>(max_y));
    DL::Store<DL::Vpd::ScissorMaxX>(dyd, max_x);
    DL::Store<DL::Vpd::ScissorMaxY>(dyd, max_y);
    DL::Store<DL::Dyd::ZScaleBypass>(dyd, 0u);
    DL::Store<DL::Dyd::SampleLocation>(dyd, cframe_fs_sample_locations(frame->msaa_mode));
}

// Gives a slot without a source a table entry that is marked null. Texture indices then still
// match colour slots: with targets 0 and 2 loaded, slot 1 gets such an entry and slot 2 keeps
// index 2.
void cframe_fs_empty_texture(uint8_t texture[CFRAME_FS_TEXTURE_BYTES], cobj_format format, uint8_t stored)
{
    memset(texture, 0, CFRAME_FS_TEXTURE_BYTES);
    DL::Store<DL::Tsharp::NullTexture>(texture, 1u);
    DL::Store<DL::Tsharp::ViewFormat>(texture, stored != 0 ? view_format_code(format) : kViewFormatUnstored);
}

uint32_t cframe_fs_write_mask(cobj_format format)
{
    // One bit per channel, at most four: a two-channel format gives 0x3. For ids 1, 9 and 16 a
    // channel also needs a selector other than zero, which sits in three bits of the format word
    // at bit 3 * c. If channel 0 of a two-channel id 9 selects zero, the mask is 0x2.
    uint32_t channels = cobj_format_component_count(&format);
    channels = channels < 4 ? channels : 4u;
    const uint32_t id = format_id(format);
    const bool by_selector = id == 1 || id == 9 || id == 16;
    uint32_t mask = 0;
    for (uint32_t c = 0; c < channels; ++c) {
        const uint32_t selector = static_cast<uint32_t>((format >> (3 * c)) & 7u);
        if (!by_selector || selector != COBJ_SELECT_ZERO) {
            mask |= 1u << c;
        }
    }
    return mask;
}

// A preload without a program: the shader is switched off and the pixel fetches put the textures
// into the tile buffer by bypass. The block must be zeroed and have room for all entries, because
// textures and samplers are written after its fixed part. Of the result only the coordinate mode
// is set here; the caller decides the frame mode.
void cframe_fs_fill_preload(uint8_t* block, uint8_t* dcd, const cframe_fs_frame* frame,
                            const cframe_fs_preload* preload, cframe_frame_shader_result* result)
{
    uint8_t* pso = block;
    uint8_t* isd = isd_of(pso);
    uint8_t* rsd = part(pso, DL::Pso::Rsd::offset);
    uint8_t* dsd = part(pso, DL::Pso::Dsd::offset);
    uint8_t* fsd = part(pso, DL::Pso::Fsd::offset);
    const bool multisampled = frame->msaa_mode != 0;
    // The inequality is true when exactly one of the two is loaded; with both or neither it is
    // false.
    const bool depth_or_stencil_only = preload->colour_mask == 0 && (preload->depth != 0) != (preload->stencil != 0);
    // A lone depth or stencil preload of a frame storing every sample
    // loads each sample at its own position.
    const bool per_sample_alone = depth_or_stencil_only && frame->storage_mode == kStorageAllSamples && multisampled;
    // Reading by position affects several places that must agree: the operation and attribute of
    // each fetch, the point coordinate, and the component count in both Isd and Rsd.
    const bool at_position = frame->source_size_differs != 0 || per_sample_alone;
    fill_pso_common(pso);
    // Interpolation setup and its pixel fetches.
    DL::Store<DL::Isd::SampleMask>(isd, kSampleMaskAll);
    DL::Store<DL::Isd::NumNormalAttr>(isd, 0u);
    DL::Store<DL::Isd::PointCoordInPeb>(isd, at_position ? 0u : 1u);
    DL::Store<DL::Isd::BypassEnable>(isd, 1u);
    DL::Store<DL::Isd::WInPeb>(isd, 0u);
    if (multisampled) {
        DL::Store<DL::Isd::MsaaMode>(isd, frame->msaa_mode);
        DL::Store<DL::Isd::SampleShading>(isd, frame->storage_mode >= 2 ? 1u : 0u);
    }
    DL::Store<DL::Isd::NumPebComp>(isd, at_position ? 0u : kPebComponents);
    bool multisampled_texture = false;
    bool null_texture = false;
    bool all_in_place = true;
    const uint32_t n = preload->count;
    for (uint32_t i = 0; i < n; ++i) {
        const cframe_fs_entry& entry = preload->entries[i];
        uint32_t destination = GPU_PFD_BYPASS_COLOR;
        if (entry.slot == CFRAME_SLOT_DEPTH) {
            destination = GPU_PFD_BYPASS_DEPTH;
        } else if (entry.slot == CFRAME_SLOT_STENCIL) {
            // A stencil entry goes by the format its descriptor carries. With view code 125 or 129
            // it is written through the depth destination, with any other code through the stencil
            // one.
            const uint32_t view = static_cast<uint32_t>(DL::Load<DL::Tsharp::ViewFormat>(entry.texture));
            destination = view == kViewFormatStencil8 || view == kViewFormatDepthStencil ? GPU_PFD_BYPASS_DEPTH
                                                                                         : GPU_PFD_BYPASS_STENCIL;
        }
        uint8_t* pfd = pfd_of(isd, i);
        fill_pfd(pfd, i, destination, at_position);
        // A multisampled source replaces what fill_pfd chose, whatever the frame's own size. The
        // partial rectangle is tested after it, and its plain load is the operation that stands if
        // both apply.
        if (entry.multisampled != 0) {
            DL::Store<DL::Pfd::SampleOp>(pfd, GPU_PFD_SAMPLE_OP_LOAD_SAMPLE);
            DL::Store<DL::Pfd::AttrIndex>(pfd, kAttrIndexNone);
            multisampled_texture = true;
        }
        if (frame->partial_rect != 0) {
            DL::Store<DL::Pfd::SampleOp>(pfd, GPU_PFD_SAMPLE_OP_LOAD);
        }
        // Textures, then one default sampler per texture.
        uint8_t* texture = write_texture_and_sampler(block, entry, i, n, frame->no_draw_work != 0);
        // Only the block's copy changes, and only for real sources; an empty texture keeps the
        // code it was given. The destination above was chosen from the entry's untouched format.
        // The program preload converts in the opposite direction, from 129 to 125.
        if (entry.preloaded != 0 && DL::Load<DL::Tsharp::ViewFormat>(texture) == kViewFormatStencil8) {
            DL::Store<DL::Tsharp::ViewFormat>(texture, kViewFormatDepthStencil);
        }
        null_texture = null_texture || DL::Load<DL::Tsharp::NullTexture>(texture) != 0;
        // Entries without a source do not spoil this flag. It turns false only when a loaded entry
        // comes from a surface other than the attachment itself.
        all_in_place = all_in_place && (entry.preloaded == 0 || entry.in_place != 0);
    }
    DL::Store<DL::Isd::NumPrefetchAttr>(isd, n);
    rewrite_slot_kinds(isd);
    // Raster state.
    fill_rsd(rsd, frame->msaa_mode, at_position ? 0u : kPebComponents);
    // Colour outputs: one blend descriptor per colour slot up to the last
    // preloaded one.
    const uint32_t colour_slots = bit_length(preload->colour_mask);
    // Adds up the output size: 2 for depth, 2 for stencil, and 4 or 8 for each colour slot up to
    // the last. Depth with one ordinary colour target makes 2 + 4 = 6.
    uint32_t output = (preload->depth != 0 ? 2u : 0u) + (preload->stencil != 0 ? 2u : 0u);
    for (uint32_t i = 0; i < colour_slots; ++i) {
        uint8_t* bsd = bsd_of(pso, i);
        DL::Store<DL::Bsd::Fp16SuppressEnable>(bsd, 0u);
        DL::Store<DL::Bsd::BlendMode>(bsd, 0u);
        if ((preload->colour_mask & (1u << i)) != 0) {
            // The attachment's format is only the starting value. The format of the entry that is
            // loaded into the slot replaces it, so the write mask covers the channels the source
            // provides.
            cobj_format source = frame->formats[i];
            for (uint32_t e = 0; e < n; ++e) {
                if (preload->entries[e].slot == i) {
                    source = preload->entries[e].format;
                }
            }
            DL::Store<DL::Bsd::ColorWriteMask>(bsd, cframe_fs_write_mask(source));
            output += wide_output(format_id(source)) ? 8u : 4u;
        } else {
            DL::Store<DL::Bsd::ColorWriteMask>(bsd, 0u);
            // A gap still takes its share of the output size. It counts as 8 only when the slot
            // has bits in the bound mask and its format is a wide one; otherwise it counts as 4.
            const bool wide = (frame->wide_mask & (1u << i)) != 0 && wide_output(format_id(frame->formats[i]));
            output += wide ? 8u : 4u;
        }
    }
    DL::Store<DL::Fsd::FsOn>(fsd, 0u);
    DL::Store<DL::Fsd::FrameShader>(fsd, 1u);
    DL::Store<DL::Fsd::SimdMode>(fsd, 1u);
    DL::Store<DL::Fsd::OutputSize>(fsd, output);
    // Covers all slots up to the last, gaps included: three slots give 0x7. The write masks above
    // decide which of them change.
    DL::Store<DL::Fsd::RtMask>(fsd, colour_slots != 0 ? (1u << colour_slots) - 1u : 0u);
    // Depth and stencil unit: no test, the fetched values written as they are.
    DL::Store<DL::Dsd::DepthTestEnable>(dsd, 0u);
    DL::Store<DL::Dsd::OBypassModeEnable>(dsd, 1u);
    DL::Store<DL::Dsd::FrameShaderEnable>(dsd, 1u);
    DL::Store<DL::Dsd::DepthDataSource>(dsd, kDepthFromPixelFetch);
    DL::Store<DL::Dsd::FsOutputSize>(dsd, output);
    DL::Store<DL::Dsd::PrefetchAttrEnable>(dsd, n > 0 ? 1u : 0u);
    DL::Store<DL::Dsd::NormalAttrEnable>(dsd, 0u);
    DL::Store<DL::Dsd::DepthClipping>(dsd, 1u);
    DL::Store<DL::Dsd::LzEndPipe>(dsd, preload->colour_mask == 0 ? 1u : 0u);
    if (preload->depth != 0 || preload->stencil != 0) {
        DL::Store<DL::Dsd::DepthWriteEnable>(dsd, 1u);
    }
    if (preload->depth != 0) {
        DL::Store<DL::Dsd::ODepthEnable>(dsd, 1u);
    }
    // Where depth and stencil share a surface, loading depth has to turn on the stencil output
    // too, since one texture supplies both. In the other modes stencil follows its own flag and is
    // switched off explicitly.
    if (preload->stencil != 0 || (preload->depth != 0 && frame->target_mode == kTargetModeShared)) {
        DL::Store<DL::Dsd::OStencilEnable>(dsd, 1u);
    } else if (frame->target_mode != kTargetModeShared) {
        DL::Store<DL::Dsd::OStencilEnable>(dsd, 0u);
    }
    if (per_sample_alone) {
        DL::Store<DL::Fsd::SampleShading>(fsd, 1u);
        DL::Store<DL::Dsd::SampleShading>(dsd, 1u);
    }
    // Reading a multisampled source sample by sample needs the shading rate set in all three
    // descriptors. They are stored together so that interpolation, shader and depth unit run at
    // the same rate.
    if (multisampled_texture && (frame->msaa_mode == 1 || frame->msaa_mode == 2)) {
        DL::Store<DL::Isd::SampleShading>(isd, 1u);
        DL::Store<DL::Dsd::SampleShading>(dsd, 1u);
        DL::Store<DL::Fsd::SampleShading>(fsd, 1u);
    }
    // Viewport over the frame.
    uint8_t* dyd = block + CFRAME_FS_DYD_BYTE;
    // The viewport grows only if all of this holds: a clear region is recorded, the sizes differ,
    // at least one texture is empty, and the loaded entries come from the attachments themselves.
    const bool grow = frame->clear_region_set != 0 && frame->source_size_differs != 0 && null_texture && all_in_place;
    cframe_fs_fill_dyd(dyd, frame, grow ? 1 : 0);
    fill_tsd(block + CFRAME_FS_TSD_BYTE);
    fill_table(block, n);
    // The tile supplies the coordinate unless a source has another size, or a lone depth or
    // stencil of a shared surface is loaded on a multisampled frame. A partial rectangle switches
    // it off below in any case.
    result->pre_texcoord = !(depth_or_stencil_only && frame->target_mode == kTargetModeShared && multisampled) &&
                                   frame->source_size_differs == 0
                               ? 1u
                               : 0u;
    // Comes after cframe_fs_fill_dyd, which opened the scissor to the whole frame; the other way
    // round the rectangle would be lost. With a partial rectangle the fetches load by position, so
    // the point coordinate and its components are removed from Isd and Rsd alike.
    if (frame->partial_rect != 0) {
        DL::Store<DL::Vpd::ScissorMinX>(dyd, frame->rect[0]);
        DL::Store<DL::Vpd::ScissorMinY>(dyd, frame->rect[1]);
        DL::Store<DL::Vpd::ScissorMaxX>(dyd, frame->rect[2]);
        DL::Store<DL::Vpd::ScissorMaxY>(dyd, frame->rect[3]);
        DL::Store<DL::Isd::NumPebComp>(isd, 0u);
        DL::Store<DL::Isd::PointCoordInPeb>(isd, 0u);
        DL::Store<DL::Rsd::NumPebComp>(rsd, 0u);
        DL::PutBits(rsd, DL::Rsd::SCISSOR_MODE_BIT, 1, 1);
        result->pre_texcoord = 0;
    }
    fill_dcd(dcd, block);
}

// A preload done by a shader instead of by bypass fetches. The block has the same layout as the
// fixed preload plus constants and thread storage. A multisampled frame keeps the interpolation
// setup written first; for a single-sampled one write_program_interpolation writes over it later.
void cframe_fs_fill_program_preload(uint8_t* block, uint8_t* dcd, const cframe_fs_frame* frame,
                                    const cframe_fs_program_preload* program, cframe_frame_shader_result* result)
{
    const cframe_fs_preload* preload = &program->preload;
    uint8_t* pso = block;
    uint8_t* isd = isd_of(pso);
    uint8_t* rsd = part(pso, DL::Pso::Rsd::offset);
    uint8_t* dsd = part(pso, DL::Pso::Dsd::offset);
    uint8_t* fsd = part(pso, DL::Pso::Fsd::offset);
    const bool multisampled = frame->msaa_mode != 0;
    const bool depth = preload->depth != 0;
    fill_pso_common(pso);
    // The program reads the sources at the interpolated coordinate; only a
    // single-sampled depth copy of the frame's own size takes the point
    // coordinate from the tile.
    const bool point_coordinate = depth && frame->source_size_differs == 0 && !multisampled;
    DL::Store<DL::Isd::SampleMask>(isd, kSampleMaskAll);
    DL::Store<DL::Isd::NumPrefetchAttr>(isd, 0u);
    DL::Store<DL::Isd::NumNormalAttr>(isd, kNormalAttributes);
    DL::Store<DL::Isd::WInPeb>(isd, 0u);
    DL::Store<DL::Isd::BypassEnable>(isd, 0u);
    DL::Store<DL::Isd::PointCoordInPeb>(isd, point_coordinate ? 1u : 0u);
    DL::Store<DL::Isd::NumPebComp>(isd, point_coordinate ? kPebComponents : 0u);
    // The attribute entries are set by raw bytes: the first holds the element number and the top
    // bit of the second asks for the value at the sample. Without that bit, the samples of a pixel
    // would not each get a coordinate of their own.
    for (uint32_t i = 0; i < kNormalAttributes; ++i) {
        uint8_t* nad = nad_of(isd, i);
        nad[0] = kCoordinateElements[i];
        if (multisampled) {
            nad[1] |= kElementAtSampleBit;
        }
    }
    if (multisampled) {
        DL::Store<DL::Isd::MsaaMode>(isd, frame->msaa_mode);
        DL::Store<DL::Isd::SampleShading>(isd, 1u);
    }
    // The program's own descriptor is copied whole and then patched. The copy has to come first,
    // or it would overwrite the frame shader and sample shading bits.
    memcpy(fsd, program->fsd, CFRAME_FS_FSD_BYTES);
    DL::Store<DL::Fsd::FrameShader>(fsd, 1u);
    DL::Store<DL::Fsd::LodHelpPixelModeEnable>(fsd, 1u);
    DL::Store<DL::Fsd::LodHelpPixelMode>(fsd, 1u);
    if (multisampled) {
        DL::Store<DL::Fsd::SampleShading>(fsd, 1u);
    }
    // Colour outputs: the slots that have an attachment and a source.
    uint32_t output = (depth ? 2u : 0u) + (preload->stencil != 0 ? 2u : 0u);
    // Only the slots in the mask are visited. Unlike the fixed preload, a gap gets no blend setup
    // and adds nothing to the output size: mask 0x5 counts two targets, not three.
    for (uint32_t i = 0; i < CFRAME_PASS_TARGETS; ++i) {
        if ((preload->colour_mask & (1u << i)) == 0) {
            continue;
        }
        cobj_format source = frame->formats[i];
        for (uint32_t e = 0; e < preload->count; ++e) {
            if (preload->entries[e].slot == i && preload->entries[e].preloaded != 0) {
                source = preload->entries[e].format;
            }
        }
        const bool yuv = cobj_format_is_yuv(&source) != 0;
        uint8_t* bsd = bsd_of(pso, i);
        DL::Store<DL::Bsd::BlendMode>(bsd, 0u);
        DL::Store<DL::Bsd::Fp16SuppressEnable>(bsd, 0u);
        DL::Store<DL::Bsd::ColorWriteMask>(bsd, yuv ? kWriteAll : cframe_fs_write_mask(source));
        cframe_format_description written{};
        cframe_format_description_decode(&written, frame->formats[i]);
        const uint32_t w = written.write_format;
        // The size follows the attachment's write format, while the write mask above follows the
        // source's format. The listed codes, 24 to 26 and 31 to 36, count 8 and others count 4.
        output += (w >= 24 && w <= 26) || (w >= 31 && w <= 36) ? 8u : 4u;
    }
    DL::Store<DL::Fsd::OutputSize>(fsd, output);
    // When the program computes depth, the unit takes it from the shader, source 3, and bypass has
    // to be off. Otherwise it keeps source 2 and the depth test is disabled.
    if (depth) {
        DL::Store<DL::Dsd::DepthWriteEnable>(dsd, 1u);
        DL::Store<DL::Dsd::ODepthEnable>(dsd, 1u);
        DL::Store<DL::Dsd::DepthDataSource>(dsd, kDepthFromProgram);
        DL::Store<DL::Dsd::OBypassModeEnable>(dsd, 0u);
    } else {
        DL::Store<DL::Dsd::DepthTestEnable>(dsd, 0u);
        DL::Store<DL::Dsd::DepthDataSource>(dsd, kDepthFromPixelFetch);
    }
    DL::Store<DL::Dsd::NormalAttrEnable>(dsd, 1u);
    DL::Store<DL::Dsd::DepthClipping>(dsd, 1u);
    DL::Store<DL::Dsd::OStencilEnable>(dsd, 0u);
    DL::Store<DL::Dsd::FrameShaderEnable>(dsd, 1u);
    DL::Store<DL::Dsd::LzEndPipe>(dsd, preload->colour_mask == 0 ? 1u : 0u);
    DL::Store<DL::Dsd::FsOutputSize>(dsd, output);
    if (multisampled) {
        DL::Store<DL::Dsd::SampleShading>(dsd, 1u);
    }
    if (!multisampled) {
        write_program_interpolation(isd, frame, program);
    }
    // The component count is read back from the Isd, since for a single-sampled frame the call
    // above may have changed it. Filling the raster state before that call would leave the two
    // descriptors disagreeing.
    fill_rsd(rsd, frame->msaa_mode, static_cast<uint32_t>(DL::Load<DL::Isd::NumPebComp>(isd)));
    // Textures in the program's unit order, then one default sampler each.
    const uint32_t n = preload->count;
    bool null_texture = false;
    bool all_in_place = true;
    for (uint32_t i = 0; i < n; ++i) {
        const cframe_fs_entry& entry = preload->entries[i];
        uint8_t* texture = write_texture_and_sampler(block, entry, i, n, frame->no_draw_work != 0);
        // The shader reads this texture through the stencil code, so 129 becomes 125 in the
        // block's copy.
        if (DL::Load<DL::Tsharp::ViewFormat>(texture) == kViewFormatDepthStencil) {
            DL::Store<DL::Tsharp::ViewFormat>(texture, kViewFormatStencil8);
        }
        if (program->offset_copy != 0) {
            sampler_of(block, i, n)[2] |= kSamplerOffsetBit;
        }
        null_texture = null_texture || DL::Load<DL::Tsharp::NullTexture>(texture) != 0;
        all_in_place = all_in_place && (entry.preloaded == 0 || entry.in_place != 0);
    }
    uint8_t* dyd = block + CFRAME_FS_DYD_BYTE;
    const bool grow = frame->clear_region_set != 0 && frame->source_size_differs != 0 && null_texture && all_in_place;
    cframe_fs_fill_dyd(dyd, frame, grow ? 1 : 0);
    uint8_t* tsd = block + CFRAME_FS_TSD_BYTE;
    fill_tsd(tsd);
    // Has to follow fill_tsd so both end up in the same descriptor. An address of zero means the
    // program wants no storage, and the zeroed fields stand.
    if (program->thread_storage != 0) {
        DL::Store<DL::Tsd::TlsSize>(tsd, program->thread_storage_code);
        DL::Store<DL::Tsd::TlsBasePtr>(tsd, program->thread_storage);
    }
    // Zero means the program has no constants; the record in the block then stays as allocated.
    if (program->constants != 0) {
        cstate_record_stage_uniforms(block + CFRAME_FS_CONSTANTS_BYTE, CPOM_STAGE_FRAGMENT, program->constants,
                                     program->constant_units);
    }
    fill_table(block, n);
    fill_dcd(dcd, block);
    result->pre_texcoord = multisampled || frame->source_size_differs != 0 ? 0u : 1u;
}

// Chooses the targets that need a pass after the frame. In storage mode 1 these are the float
// formats, classes 7 to 10; in the other modes only two-plane formats remain, which take part
// whatever the mode.
uint32_t cframe_fs_resolve_mask(const cobj_format formats[CFRAME_PASS_TARGETS], uint32_t present_mask,
                                uint32_t storage_mode)
{
    uint32_t mask = 0;
    for (uint32_t i = 0; i < CFRAME_PASS_TARGETS; ++i) {
        if ((present_mask & (1u << i)) == 0) {
            continue;
        }
        const uint32_t cls = numeric_class(formats[i]);
        const bool float_class = cls >= kClassSmallFloat && cls <= kClassFloatLast;
        if ((storage_mode == 1 && float_class) || cobj_format_has_two_planes(&formats[i]) != 0) {
            mask |= 1u << i;
        }
    }
    return mask;
}

// Fills the second draw of the pair. Besides the block there is a separate record, which the
// descriptor names at the end. No texture table is written, because the values come from the tile
// and not from textures.
void cframe_fs_fill_resolve(uint8_t* block, uint8_t* record, uint8_t* dcd, const cframe_fs_frame* frame,
                            const cframe_fs_resolve* resolve)
{
    uint8_t* pso = block;
    uint8_t* isd = isd_of(pso);
    uint8_t* rsd = part(pso, DL::Pso::Rsd::offset);
    uint8_t* dsd = part(pso, DL::Pso::Dsd::offset);
    uint8_t* fsd = part(pso, DL::Pso::Fsd::offset);
    const bool multisampled = frame->msaa_mode != 0;
    const bool at_position = frame->source_size_differs != 0;
    // Starts true only if there is a target at all, and one target that is not a small float turns
    // it false for the whole resolve. The program was chosen by the same test in build_post_frame,
    // so both have to change together.
    bool all_small_float = resolve->mask != 0;
    uint32_t output = 0;
    for (uint32_t i = 0; i < CFRAME_PASS_TARGETS; ++i) {
        if ((resolve->mask & (1u << i)) == 0) {
            continue;
        }
        const bool small_float = numeric_class(frame->formats[i]) == kClassSmallFloat;
        all_small_float = all_small_float && small_float;
        // A small float or narrow integer adds 4, anything else 8: one small float and one 32-bit
        // target make 12.
        output += small_float || narrow_integer(frame->formats[i]) ? 4u : 8u;
    }
    fill_pso_common(pso);
    DL::Store<DL::Isd::SampleMask>(isd, kSampleMaskAll);
    DL::Store<DL::Isd::NumNormalAttr>(isd, 0u);
    DL::Store<DL::Isd::PointCoordInPeb>(isd, at_position ? 0u : 1u);
    DL::Store<DL::Isd::WInPeb>(isd, 0u);
    if (multisampled) {
        DL::Store<DL::Isd::MsaaMode>(isd, frame->msaa_mode);
        DL::Store<DL::Isd::SampleShading>(isd, frame->storage_mode >= 2 ? 1u : 0u);
    }
    // Gaps get a fetch as well, so mask 0x4 writes three of them and fetch i always belongs to
    // colour slot i.
    const uint32_t slots = bit_length(resolve->mask);
    for (uint32_t i = 0; i < slots; ++i) {
        fill_pfd(pfd_of(isd, i), i, GPU_PFD_BYPASS_COLOR, at_position);
    }
    DL::Store<DL::Isd::NumPrefetchAttr>(isd, slots);
    rewrite_slot_kinds(isd);
    DL::Store<DL::Isd::NumPebComp>(isd, at_position ? 0u : kPebComponents);
    // Resolve in the tile unit when every target is a small float; else
    // the program reads the tile and writes the resolved value.
    DL::Store<DL::Isd::BypassEnable>(isd, 0u);
    // The two ways exclude each other: either the tile unit resolves, or the shader loads the
    // tile. The second also needs sample shading, which lets the program see each sample.
    DL::Store<DL::Isd::ResolveEnable>(isd, all_small_float ? 1u : 0u);
    DL::Store<DL::Isd::LoadTileEnable>(isd, all_small_float ? 0u : 1u);
    DL::Store<DL::Isd::LoadAttachmentEnable>(isd, 0u);
    DL::Store<DL::Isd::SampleShading>(isd, all_small_float ? 0u : 1u);
    fill_rsd(rsd, frame->msaa_mode, at_position ? 0u : kPebComponents);
    // Copied before the stores below, which switch the shader on and set its rate and output size
    // over the program's own values.
    memcpy(fsd, resolve->fsd, CFRAME_FS_FSD_BYTES);
    const uint32_t per_sample = all_small_float ? 0u : 1u;
    DL::Store<DL::Fsd::FsOn>(fsd, 1u);
    DL::Store<DL::Fsd::LodHelpPixelModeEnable>(fsd, 1u);
    DL::Store<DL::Fsd::LodHelpPixelMode>(fsd, 1u);
    DL::Store<DL::Fsd::SampleShading>(fsd, per_sample);
    DL::Store<DL::Fsd::OutputSize>(fsd, output);
    DL::Store<DL::Dsd::DepthDataSource>(dsd, kDepthFromPixelFetch);
    DL::Store<DL::Dsd::PrefetchAttrEnable>(dsd, 0u);
    DL::Store<DL::Dsd::NormalAttrEnable>(dsd, 1u);
    DL::Store<DL::Dsd::DepthClipping>(dsd, 1u);
    DL::Store<DL::Dsd::LoadCmdEnable>(dsd, 1u);
    DL::Store<DL::Dsd::LoadDepthEnable>(dsd, 0u);
    DL::Store<DL::Dsd::FrameShaderEnable>(dsd, 1u);
    DL::Store<DL::Dsd::SampleShading>(dsd, per_sample);
    DL::Store<DL::Dsd::FsOutputSize>(dsd, output);
    // Every colour slot reads its destination, but only the slots in the mask get a write mask.
    // The others keep the zero of the fresh block and so write nothing.
    for (uint32_t i = 0; i < CFRAME_PASS_TARGETS; ++i) {
        uint8_t* bsd = bsd_of(pso, i);
        DL::Store<DL::Bsd::UseDest>(bsd, 1u);
        DL::Store<DL::Bsd::BlendMode>(bsd, kBlendReadDestination);
        if ((resolve->mask & (1u << i)) != 0) {
            DL::Store<DL::Bsd::ColorWriteMask>(bsd, kWriteAll);
            DL::Store<DL::Bsd::Fp16SuppressEnable>(bsd, 0u);
        }
    }
    // Must follow the loop, which gave slot 0 the mode for reading the destination. The resolve
    // mode is set on slot 0 alone.
    if (all_small_float) {
        DL::Store<DL::Bsd::BlendMode>(bsd_of(pso, 0), kBlendResolve);
    }
    cframe_fs_fill_dyd(block + CFRAME_FS_DYD_BYTE, frame, 0);
    fill_tsd(block + CFRAME_FS_TSD_BYTE);
    fill_dcd(dcd, block);
    DL::Store<DL::Dcd::RmuPtr>(dcd, reinterpret_cast<uint64_t>(record));
    DL::Store<DL::Dcd::BindlessPtr>(dcd, reinterpret_cast<uint64_t>(record + CFRAME_POSTFRAME_BINDLESS_BYTE));
}

void cframe_fs_apply_to_pass(uint8_t* fbd, uint8_t* rtds, const cframe_frame_shader_result* result,
                             const cframe_fs_apply* apply)
{
    uint32_t pre = result->pre_mode;
    uint32_t post = result->post_mode;
    // Fresh checksums turn mode 2 into mode 1, and a pair with both halves in use runs both in
    // mode 1. So pre 2 with post 1 is stored as 1 and 1, while pre 2 alone without fresh checksums
    // remains 2.
    if (pre == 2 && apply->fresh_checksums != 0) {
        pre = 1;
    }
    if (pre != 0 && post != 0) {
        pre = 1;
        post = 1;
    }
    cframe_desc_put(fbd, Kmd::FBD_PRE_FRAME, pre);
    cframe_desc_put(fbd, Kmd::FBD_POST_FRAME, post);
    cframe_desc_put(fbd, Kmd::FBD_PRE_FRAME_TEXCOORD_MODE, result->pre_texcoord & 1u);
    cframe_desc_put(fbd, Kmd::FBD_POST_FRAME_NEXT, result->post_texcoord & 1u);
    // The field takes the low 32 bits. One address is enough for both halves, since the post-frame
    // descriptor lies CFRAME_FS_DCD_BYTES after the pre-frame one.
    cframe_desc_put(fbd, Kmd::FBD_FRAME_SHADER_DCD_PTR, apply->pair_address & 0xFFFFFFFFull);
    if (apply->pair_address != 0 && pre != 0 && apply->vrlc_stored != 0 && apply->pre_rsd != nullptr) {
        const uint32_t* a = apply->area;
        // The area's last column and row are inclusive. An area of 0, 0, 63, 7 ends at 64 and 8
        // and fills whole 32 by 4 blocks; with a last column of 99 the end is 100, which leaves 4
        // over, and the preload is marked as a read-back draw.
        const bool aligned = a[0] % kTileAlignX == 0 && a[1] % kTileAlignY == 0 && (a[2] + 1u) % kTileAlignX == 0 &&
                             (a[3] + 1u) % kTileAlignY == 0;
        if (!aligned) {
            DL::Store<DL::Rsd::ReadBackDraw>(apply->pre_rsd, 1u);
        }
    }
    // The caller's limit is cut to the number of colour targets, so the loop below does not run
    // past the descriptors a pass can have.
    const uint32_t limit = apply->limit < CFRAME_PASS_TARGETS ? apply->limit : CFRAME_PASS_TARGETS;
    const bool fresh = apply->fresh_checksums != 0;
    // Writing unchanged tiles is enabled for any of three reasons: a post-frame draw, fresh
    // checksums, or the flag that the preload decision left in the result. Depth and colour differ
    // only in that flag.
    const uint32_t depth_clean = post != 0 || fresh || result->depth_stencil_clean != 0 ? 1u : 0u;
    const uint32_t colour_clean = post != 0 || fresh || result->colour_clean != 0 ? 1u : 0u;
    cframe_desc_put(fbd, Kmd::FBD_DEPTH_CLEAN_TILE_WRITE_ENABLE, depth_clean);
    for (uint32_t i = 0; i < limit; ++i) {
        cframe_desc_put(rtds + Kmd::GLES_RTD_BYTES * i, Kmd::RTD_COLOR_CLEAN_TILE_WRITE_ENABLE, colour_clean);
    }
}

namespace {

// The fragment descriptor of a built-in program's first variant.
bool fragment_descriptor(const cpom_program_instance* instance, uint8_t fsd[CFRAME_FS_FSD_BYTES])
{
    const cpom_linked_program* program = instance != nullptr ? instance->program : nullptr;
    const cpom_stage_executable* executable = program != nullptr ? program->executables[CPOM_STAGE_FRAGMENT] : nullptr;
    // Any absent link in the chain from instance to first variant gives false and leaves the
    // output untouched. Callers that go on may therefore use entry 0 of the fragment executable
    // without testing again.
    if (executable == nullptr || executable->set.entries == nullptr || executable->set.variant_count == 0) {
        return false;
    }
    cpom_executable_copy_props_b(&executable->set.entries[0], fsd);
    return true;
}

// Links a pipeline of the program, which the pass's state holds (and with
// it the code it names) until it is flushed to the frame that runs it; a
// frame without the pass's state hands it to the open render list at once.
int keep_pipeline(cframe_manager* manager, cframe_layer_pass_state* state, cpom_program_instance* instance)
{
    cpom_pipeline* pipeline = cpom_pipeline_create(manager->device);
    if (pipeline == nullptr) {
        return GLES_STATUS_NO_MEMORY;
    }
    cpom_pipeline_attach_program(pipeline, instance);
    int status = cpom_pipeline_link_stages(pipeline);
    // Returns without a release, so the creator's reference passes to the state. The release
    // further down serves the other path and the failures.
    if (status == 0 && state != nullptr) {
        cframe_frame_shader_hold_pipeline(state, pipeline);
        return 0;
    }
    if (status == 0 &&
        cframe_render_list_add_resource(manager->frame, reinterpret_cast<cframe_refcounted*>(&pipeline->header),
                                        CFRAME_SLOT_KEEP) != 0) {
        status = GLES_STATUS_GPU_MEMORY;
    }
    // The render list has its own hold on the pipeline once it has been added, so the creator's
    // reference is dropped here. After a failed link or a failed add, this also disposes of the
    // pipeline.
    cpom_pipeline_release(pipeline);
    return status;
}

// The post-frame half of the pair: the resolve of the taking-part colour
// targets.
int build_post_frame(cframe_manager* manager, cframe_layer_pass_state* state, const cframe_fs_frame* frame,
                     uint32_t present, uint8_t* pair, cframe_frame_shader_result* result)
{
    cframe_fs_resolve resolve{};
    resolve.mask = cframe_fs_resolve_mask(frame->formats, present, frame->storage_mode);
    // Nothing to resolve is a success: the post mode in the result stays as it was and no memory
    // is taken.
    if (resolve.mask == 0) {
        return 0;
    }
    bool all_small_float = true;
    for (uint32_t i = 0; i < CFRAME_PASS_TARGETS; ++i) {
        if ((resolve.mask & (1u << i)) != 0) {
            all_small_float = all_small_float && numeric_class(frame->formats[i]) == kClassSmallFloat;
        }
    }
    // Modes 0, 1 and 2 become 1, 2 and 4 samples; any larger value is treated as one sample.
    const uint32_t samples = frame->msaa_mode <= 2 ? 1u << frame->msaa_mode : 1u;
    cpom_program_instance* instance = cframe_builtin_get_resolve(&manager->builtin_cache, frame->formats,
                                                                 resolve.mask, all_small_float ? 1 : 0, samples);
    if (instance == nullptr || !fragment_descriptor(instance, resolve.fsd)) {
        CDBG_ERROR(CDBG_MODULE_CFRAME, "no resolve program for targets 0x%x", resolve.mask);
        return GLES_STATUS_NO_MEMORY;
    }
    int status = keep_pipeline(manager, state, instance);
    if (status != 0) {
        return status;
    }
    // Both blocks are requested before either is tested, so one check covers both. The pipeline is
    // already held by then and stays with its holder if this fails.
    uint8_t* block = cframe_frame_arena_alloc_zeroed(manager->frame, CFRAME_JOB_ARENA, CFRAME_POSTFRAME_BYTES,
                                                     kPostBlockAlign);
    uint8_t* record = cframe_frame_arena_alloc_zeroed(manager->frame, CFRAME_JOB_ARENA,
                                                      CFRAME_POSTFRAME_RECORD_BYTES, kPostRecordAlign);
    if (block == nullptr || record == nullptr) {
        return GLES_STATUS_GPU_MEMORY;
    }
    // The first half of the pair belongs to the preload, so this draw is written one descriptor
    // further on.
    cframe_fs_fill_resolve(block, record, pair + CFRAME_FS_DCD_BYTES, frame, &resolve);
    clean(block, CFRAME_POSTFRAME_BYTES);
    clean(record, CFRAME_POSTFRAME_RECORD_BYTES);
    // Set only once the blocks are complete, since a post mode other than zero makes the caller
    // allocate the pair and name it in the pass.
    result->post_mode = 1;
    if (frame->source_size_differs != 0) {
        result->post_texcoord = 0;
    }
    return 0;
}

}  // namespace

namespace {

// A texture over a layer of the source, one sample or multisampled: 0 with
// one reference on its instance in *held, 1 when no instance results, else
// the creation status.  A layer past the first is named by the view's
// origin: the descriptor then covers the whole source and starts at that
// layer, since a compressed store's layers' headers need not lie on the
// boundaries a descriptor can name.
int make_preload_texture(cframe_manager* manager, cobj_surface_instance* source, uint8_t multisampled,
                         uint32_t layer, cobj_surface_instance** held)
{
    *held = nullptr;
    cobj_surface_body* body = cobj_surface_instance_body(source);
    // The layer is checked here because it becomes the origin of the view below; a layer count of
    // 3 allows layers 0 to 2.
    if (body == nullptr || layer >= body->layers) {
        return GLES_STATUS_GPU_MEMORY;
    }
    cobj_texture_desc desc{};
    desc.size = {body->width, body->height, 1};
    desc.format = body->format;
    desc.levels = 1;
    desc.layers = 1;
    const uint8_t dims = COBJ_DIMS_2D | COBJ_DIMS_NO_ALIAS | (multisampled != 0 ? COBJ_DIMS_MULTISAMPLE : 0);
    cobj_texture* texture = nullptr;
    const int created = cobj_texture_create(&texture, manager->device, dims, &desc);
    // A creation that reports success but yields no texture is turned into a failure as well, so
    // the code below has a texture to work with.
    if (created != 0 || texture == nullptr) {
        return created != 0 ? created : GLES_STATUS_GPU_MEMORY;
    }
    const cobj_surface_view view = {source, {0, 0, layer}, {body->width, body->height, 1}, 0};
    cobj_texture_set_view(texture, 0, &view);
    // The instance is fetched before the texture is let go. It carries a reference of its own,
    // which keeps it alive after the release and is what the caller receives.
    cobj_surface_instance* instance = cobj_texture_get_instance(texture);
    cobj_texture_release(texture);
    // An instance that cannot be seen as a texture instance is useless to the callers, so its
    // reference is returned here and the case is reported as a failure.
    if (instance != nullptr && cobj_texture_instance_of(instance) == nullptr) {
        cobj_surface_instance_release(instance);
        instance = nullptr;
    }
    if (instance == nullptr) {
        return GLES_STATUS_GPU_MEMORY;
    }
    *held = instance;
    return 0;
}

}  // namespace

int cframe_bind_preload_texture(cframe_manager* manager, cobj_surface_instance* source, uint8_t multisampled,
                                uint32_t layer, cobj_texture_instance** out)
{
    *out = nullptr;
    cobj_surface_instance* instance = nullptr;
    int status = make_preload_texture(manager, source, multisampled, layer, &instance);
    if (status != 0) {
        return status;
    }
    if (cframe_render_list_add_resource(manager->frame, reinterpret_cast<cframe_refcounted*>(instance),
                                        CFRAME_SLOT_KEEP) != 0) {
        status = GLES_STATUS_GPU_MEMORY;
    } else {
        *out = cobj_texture_instance_of(instance);
    }
    // Given back on both paths. After success the render list's hold keeps the instance alive, so
    // the pointer in out is borrowed and the caller does not release it.
    cobj_surface_instance_release(instance);
    return status;
}

namespace {

// A source without a body counts as equal in size; such a source is refused when its texture is
// made.
bool differs_in_size(cobj_surface_instance* source, const cframe_fs_frame* frame)
{
    const cobj_surface_body* body = cobj_surface_instance_body(source);
    return body != nullptr && (body->width != frame->width || body->height != frame->height);
}

// A texture entry for a slot whose source is loaded: where it is kept, its
// format, and the texture the preload samples it through, which the pass's
// state holds until it is flushed to the frame that reads it.
int fill_preloaded_entry(cframe_manager* manager, const cframe_target_description* description,
                         cframe_fs_frame* frame, cframe_layer_pass_state& state, cobj_surface_instance* source,
                         uint8_t multisampled_source, cframe_fs_entry& entry)
{
    // The caller has to set the slot before the call, since it selects the attachment to compare
    // with and the place where the texture is held.
    const uint32_t slot = entry.slot;
    entry.preloaded = 1;
    entry.in_place = source == description->slots[slot].instance ? 1 : 0;
    entry.multisampled = multisampled_source;
    const cobj_surface_body* body = cobj_surface_instance_body(source);
    entry.format = body != nullptr ? body->format : frame->formats[slot < CFRAME_PASS_TARGETS ? slot : 0];
    // The flag belongs to the whole frame and is only ever raised here. One source of another size
    // makes all fetches read by position, which is why all entries are filled before the block is
    // written.
    if (differs_in_size(source, frame)) {
        frame->source_size_differs = 1;
    }
    cobj_surface_instance* texture = nullptr;
    const int status = make_preload_texture(manager, source, multisampled_source, 0, &texture);
    if (status != 0) {
        return status;
    }
    // make_preload_texture hands out texture instances only; read the
    // descriptors through the checked form all the same.
    const cobj_texture_instance* descriptors = cobj_texture_instance_of(texture);
    if (descriptors == nullptr) {
        cobj_surface_instance_release(texture);
        return GLES_STATUS_GPU_MEMORY;
    }
    memcpy(entry.texture, descriptors->descriptors[0], CFRAME_FS_TEXTURE_BYTES);
    // The reference goes to the pass's state, so there is no release after this. For colour 0 the
    // YUV copy picks the same texture up again from the state.
    cframe_frame_shader_hold_texture(&state, slot, texture);
    return 0;
}

// The three texture entries of a two-plane YUV source, made from its one
// entry: the luma plane, then the chroma plane twice, each a copy of the
// source's descriptor of that plane naming its plane, with the source's
// chroma siting (midpoint when it gives none); the chroma plane at half
// the size.
void expand_yuv_planes(cframe_fs_preload* preload, cobj_surface_instance* texture)
{
    static const uint32_t kPlanes[3] = {0, 1, 1};
    constexpr uint32_t kDefaultSiting = 4;
    const cobj_texture_instance* planes = texture != nullptr ? cobj_texture_instance_of(texture) : nullptr;
    // Copied by value because the loop's first step overwrites entry 0, from which the later
    // entries are still made.
    const cframe_fs_entry source = preload->entries[0];
    for (uint32_t e = 0; e < 3; ++e) {
        cframe_fs_entry& entry = preload->entries[e];
        entry = source;
        const uint32_t plane = kPlanes[e];
        if (planes != nullptr) {
            memcpy(entry.texture, planes->descriptors[plane], CFRAME_FS_TEXTURE_BYTES);
        }
        uint8_t* t = entry.texture;
        DL::Store<DL::Tsharp::YuvPlane>(t, static_cast<GpuTsharpYuvPlane>(plane));
        // Read from the original entry, not from the plane's descriptor copied a moment ago, so
        // all three entries receive the same siting. A value of 0 becomes 4.
        const uint32_t siting = static_cast<uint32_t>(DL::Load<DL::Tsharp::ChromaSittingOption>(source.texture));
        DL::Store<DL::Tsharp::ChromaSittingOption>(
            t, static_cast<GpuTsharpChromaSittingOption>(siting != 0 ? siting : kDefaultSiting));
        if (plane == 1) {
            const uint64_t width = DL::Load<DL::Tsharp::Width>(t) + 1u;
            const uint64_t height = DL::Load<DL::Tsharp::Height>(t) + 1u;
            DL::Store<DL::Tsharp::Width>(t, width / 2u > 0 ? width / 2u : 1u);
            DL::Store<DL::Tsharp::Height>(t, height / 2u > 0 ? height / 2u : 1u);
        }
    }
    preload->count = 3;
}

// The driver uniform naming the planes the YUV copy's sampler entries read.
void store_plane_numbers(cpom_program_instance* instance)
{
    constexpr uint32_t kPlaneNumbers = 42;
    const cpom_uniform* uniform = cframe_builtin_active_uniform(instance->program, "gl_orvanta_SamplerPlaneNums");
    if (uniform != nullptr) {
        cpom_uniform_store(instance, uniform, CPOM_CONVERT_NONE, sizeof(kPlaneNumbers), &kPlaneNumbers);
    }
}

// Where the offset copy reads: fragment coordinate plus the frame offset.
void store_coordinate_offset(cpom_program_instance* instance, const uint32_t offset[2])
{
    const cpom_uniform* uniform = cframe_builtin_active_uniform(instance->program, "coord_offset");
    if (uniform == nullptr) {
        return;
    }
    const float value[2] = {static_cast<float>(offset[0]), static_cast<float>(offset[1])};
    cpom_uniform_store(instance, uniform, CPOM_CONVERT_NONE, sizeof(value), value);
}

// The sampler uniforms of a built-in program take the texture units in the
// order of their locations, which the copy texts give as depth first, then
// the colour targets in order: the order the sources are bound in.  A
// program whose compiler lists no sampler reads its textures in that
// order by its texts alone.
uint32_t assign_sampler_units(cpom_program_instance* instance)
{
    // A sampler's unit is the number of samplers with a lower location: locations 7, 3 and 5 get
    // units 2, 0 and 1. The list itself can therefore be in any order. The count is returned so
    // that the caller can compare it with the textures it loads.
    const cpom_record_arrays& records = instance->program->records;
    cpom_uniform* samplers = records.records[CPOM_RECORDS_OPAQUE_A];
    const uint32_t count = records.counts[CPOM_RECORDS_OPAQUE_A];
    for (uint32_t i = 0; i < count; ++i) {
        int32_t unit = 0;
        for (uint32_t j = 0; j < count; ++j) {
            unit += samplers[j].location < samplers[i].location ? 1 : 0;
        }
        cpom_uniform_store_sampler_unit(instance, &samplers[i], unit);
    }
    return count;
}

// The copy program's constant block in the open render list's memory: its
// values are copied again only when they have changed since the last copy
// of the same storage.  0 when the program has none; 1 without memory.
int program_constants(cframe_manager* manager, const cpom_uniform_storage* storage, cframe_fs_program_preload* out)
{
    // Leaves the output's address at zero, which the block filler takes to mean that there are no
    // constants.
    if (storage == nullptr || storage->memory == nullptr || storage->total_size == 0) {
        return 0;
    }
    cframe_list_records* records = cframe_manager_list_records(manager);
    if (records == nullptr) {
        return GLES_STATUS_GPU_MEMORY;
    }
    // Rounded up to whole units: 100 bytes become 4 units, 128 bytes. The block is zeroed, so the
    // bytes past the values read as zero.
    const uint32_t units = (storage->total_size + kConstantUnit - 1u) / kConstantUnit;
    cframe_constant_copy& copy = records->preload_constants;
    // The earlier copy is reused only when it exists, comes from the same storage and carries the
    // same change counter. Leaving out the counter would let a program run with values from before
    // its last uniform store.
    if (copy.address == 0 || copy.storage != storage || copy.version != storage->change_counter) {
        const uint64_t bytes = static_cast<uint64_t>(units) * kConstantUnit;
        uint8_t* block = cframe_frame_arena_alloc_zeroed(manager->frame, CFRAME_JOB_ARENA, bytes, kConstantAlign);
        if (block == nullptr) {
            return GLES_STATUS_GPU_MEMORY;
        }
        if (memcpy_s(block, bytes, storage->memory, storage->total_size) != 0) {
            CDBG_ERROR(CDBG_MODULE_SECUREC, "memcpy_sp failed");
            return GLES_STATUS_GPU_MEMORY;
        }
        clean(block, bytes);
        // The three fields are updated only after the copy has succeeded, so a failure above
        // leaves the previous record describing the previous block.
        copy.storage = storage;
        copy.version = storage->change_counter;
        copy.address = reinterpret_cast<uint64_t>(block);
    }
    out->constants = copy.address;
    out->constant_units = units;
    return 0;
}

// The thread storage the program's fragment executable asks for, from the
// storage the render list's jobs share (grown when it is too small).  0, or
// 1 when the storage cannot be had.
int program_thread_storage(cframe_manager* manager, const cpom_variant_entry* fragment,
                           cframe_fs_program_preload* out)
{
    const uint32_t wanted = fragment->variant != nullptr ? fragment->variant->tls_size : 0u;
    if (wanted == 0) {
        return 0;
    }
    // The manager keeps the largest size asked for so far. A program wanting less does not shrink
    // it, and jobs that share the storage still fit.
    if (wanted > manager->thread_storage_size) {
        manager->thread_storage_size = wanted;
    }
    if (cframe_manager_grow_thread_storage(manager) != 0) {
        return GLES_STATUS_GPU_MEMORY;
    }
    const cframe_thread_storage& storage = manager->list_records.thread_storage;
    // Read after the grow call, so that the address and size code are those of the storage as it
    // is now.
    out->thread_storage = storage.address;
    out->thread_storage_code = storage.code;
    return 0;
}

// A frame the pixel fetch cannot preload (one that keeps each sample of a
// colour target): a built-in program copies the sources into the tile.
int build_program_preload(cframe_manager* manager, const cframe_target_description* description,
                          cframe_fs_frame* frame, cframe_layer_pass_state& state, uint32_t colour_mask, bool depth,
                          bool stencil, uint8_t* pair, cframe_frame_shader_result* result, uint8_t** rsd)
{
    cframe_builtin_cache* cache = &manager->builtin_cache;
    const uint32_t layout = state.sample_layout;
    const uint32_t source_kind = frame->storage_mode;
    cpom_program_instance* instance = nullptr;
    // The offset copy reads colour alone; with depth the frame loads in
    // place of the offset.
    const bool offset = frame->offset_mode != 0 && colour_mask != 0 && !depth;
    // Colour has priority: depth is then copied by the same program through a flag. Depth alone
    // has a program of its own, and with neither the instance stays null and the check below
    // reports it.
    if (colour_mask != 0) {
        instance = cframe_builtin_get_copy(cache, frame->formats, layout, source_kind, colour_mask, 0, depth ? 1 : 0,
                                           offset ? 1 : 0);
    } else if (depth) {
        instance = cframe_builtin_get_depth_copy(cache, layout, source_kind);
    }
    cframe_fs_program_preload program{};
    if (instance == nullptr || instance->program == nullptr || !fragment_descriptor(instance, program.fsd)) {
        CDBG_ERROR(CDBG_MODULE_CFRAME, "no preload program for colour 0x%x%s%s", colour_mask, depth ? ", depth" : "",
                   stencil ? ", stencil" : "");
        return GLES_STATUS_NO_MEMORY;
    }
    // Texture entries in the program's unit order: depth, then colours.
    cframe_fs_preload& preload = program.preload;
    uint32_t slots[CFRAME_DESCRIPTION_SLOTS];
    uint32_t count = 0;
    // The list order is the unit order. Depth with colours 0 and 2 gives depth at unit 0, colour 0
    // at unit 1 and colour 2 at unit 2, with no entries for gaps, unlike the fixed preload.
    if (depth) {
        slots[count++] = CFRAME_SLOT_DEPTH;
    }
    for (uint32_t i = 0; i < CFRAME_PASS_TARGETS; ++i) {
        if ((colour_mask & (1u << i)) != 0) {
            slots[count++] = i;
        }
    }
    if (offset) {
        // Stored before program_constants runs, since that copies the uniform values into the
        // frame's memory; a later store would not reach this draw. The sampler units below are
        // assigned early for the same reason.
        store_coordinate_offset(instance, frame->offset);
        program.offset_copy = 1;
    }
    const uint32_t samplers = assign_sampler_units(instance);
    // Zero is accepted, for a program whose compiler lists no samplers. Any other count that
    // differs from the loaded textures would shift units against entries, so the build stops.
    if (samplers != 0 && samplers != count) {
        CDBG_ERROR(CDBG_MODULE_CFRAME, "the preload program reads %u textures where %u are loaded", samplers, count);
        return GLES_STATUS_NO_MEMORY;
    }
    const uint8_t multisampled_source = state.sample_layout != 0 ? 1 : 0;
    for (uint32_t e = 0; e < count; ++e) {
        cframe_fs_entry& entry = preload.entries[e];
        const uint32_t slot = slots[e];
        entry.slot = slot;
        const int status =
            fill_preloaded_entry(manager, description, frame, state, state.sources[slot], multisampled_source,
                                 entry);
        if (status != 0) {
            return status;
        }
    }
    preload.count = count;
    preload.colour_mask = colour_mask;
    preload.depth = depth ? 1 : 0;
    // The YUV copy samples the planes of its one source through three
    // entries of its sampler.
    const bool yuv_copy = !offset && cobj_format_has_two_planes(&frame->formats[0]) != 0;
    if (yuv_copy) {
        // The plane entries are built from entry 0 and the texture held for colour 0, so depth or
        // a second colour target cannot be loaded along with them.
        if (count != 1 || preload.entries[0].slot != 0) {
            CDBG_ERROR(CDBG_MODULE_CFRAME, "the YUV copy loads colour 0 alone, not %u textures", count);
            return GLES_STATUS_NO_MEMORY;
        }
        expand_yuv_planes(&preload, state.textures[0]);
        store_plane_numbers(instance);
    }
    const cpom_stage_executable* executable = instance->program->executables[CPOM_STAGE_FRAGMENT];
    const cpom_stage_record* stage = instance->stages[CPOM_STAGE_FRAGMENT];
    program.fragment = &executable->set.entries[0];
    program.uniforms = stage != nullptr ? stage->storage : nullptr;
    int status = program_constants(manager, program.uniforms, &program);
    if (status == 0) {
        status = program_thread_storage(manager, program.fragment, &program);
    }
    if (status == 0) {
        status = keep_pipeline(manager, &state, instance);
    }
    if (status != 0) {
        return status;
    }
    const uint64_t size = CFRAME_PREFRAME_BASE_BYTES + static_cast<uint64_t>(count) * CFRAME_PREFRAME_ENTRY_BYTES;
    uint8_t* block = cframe_frame_arena_alloc_zeroed(manager->frame, CFRAME_JOB_ARENA, size, kPreBlockAlign);
    if (block == nullptr) {
        return GLES_STATUS_GPU_MEMORY;
    }
    cframe_fs_fill_program_preload(block, pair, frame, &program, result);
    if (frame->partial_rect != 0) {
        result->pre_texcoord = 0;
    }
    clean(block, size);
    *rsd = part(block, DL::Pso::Rsd::offset);
    // Mode 1 is chosen when unchanged tiles have to be written and something of that kind is
    // loaded, otherwise mode 2. Example: colour_clean is 1 and colour 0 is loaded, so the mode is
    // 1.
    result->pre_mode = (result->depth_stencil_clean != 0 && depth) || (result->colour_clean != 0 && colour_mask != 0)
                           ? 1u
                           : 2u;
    cframe_frame_shader_release(&state, CFRAME_PRELOAD_FULL_MASK);
    return 0;
}

// The pre-frame half of the pair: the preload of the sources captured for
// the layer's pass, which are used up by it.
int build_pre_frame(cframe_manager* manager, uint32_t layer, const cframe_target_description* description,
                    cframe_fs_frame* frame, uint8_t* pair, cframe_frame_shader_result* result, uint8_t** rsd)
{
    // Without a pass nothing was captured for this layer, so there is nothing to load and the
    // result is left as it came.
    cframe_layer_pass* pass = cframe_layer_passes_get_raw(&manager->layer_passes, layer);
    if (pass == nullptr) {
        return 0;
    }
    cframe_layer_pass_state& state = pass->state;
    cobj_surface_instance* const* sources = state.sources;
    const bool shared = description->ds_buffers == 1;
    // Written back: the slot's components that the frame has made dirty.
    const uint64_t dirty = manager->attachments.dirty_mask;
    auto stored = [&](uint32_t slot) { return (description->slots[slot].store_mask & dirty) != 0; };
    const bool depth_stored = stored(CFRAME_SLOT_DEPTH);
    const bool stencil_stored = stored(CFRAME_SLOT_STENCIL);
    bool in_place = true;
    const bool depth = sources[CFRAME_SLOT_DEPTH] != nullptr;
    bool stencil = sources[CFRAME_SLOT_STENCIL] != nullptr;
    if (depth) {
        in_place = in_place && sources[CFRAME_SLOT_DEPTH] == description->slots[CFRAME_SLOT_DEPTH].instance;
    }
    if (stencil) {
        // On a shared surface the stencil source is compared with the depth slot's instance,
        // because that is the attachment holding both.
        const uint32_t attachment = shared ? CFRAME_SLOT_DEPTH : CFRAME_SLOT_STENCIL;
        in_place = in_place && sources[CFRAME_SLOT_STENCIL] == description->slots[attachment].instance;
    }
    // One texture serves a shared depth-stencil surface.
    if (shared && depth == stencil) {
        stencil = false;
    }
    result->depth_stencil_clean = !in_place || (depth_stored && !depth) || (stencil_stored && !stencil) ? 1 : 0;
    cframe_fs_preload preload{};
    bool colour_in_place = true;
    bool every_stored_preloaded = true;
    for (uint32_t i = 0; i < CFRAME_PASS_TARGETS; ++i) {
        // Slots that are not written back do not enter the mask, even if a source was captured for
        // them. A stored slot without a source is remembered, since its content will not be
        // loaded.
        if (!stored(i)) {
            continue;
        }
        if (sources[i] == nullptr) {
            every_stored_preloaded = false;
            continue;
        }
        colour_in_place = colour_in_place && sources[i] == description->slots[i].instance;
        preload.colour_mask |= 1u << i;
    }
    // Zero only if at least one colour is loaded, all loaded ones come from their own attachments,
    // and no stored target lacks a source. With targets 0 and 1 stored and a source for 0 alone,
    // the result is 1.
    result->colour_clean = preload.colour_mask != 0 && colour_in_place && every_stored_preloaded ? 0 : 1;
    // The two clean flags are already in the result at this point. They matter without a preload
    // too, because cframe_fs_apply_to_pass reads them for every pass.
    if (preload.colour_mask == 0 && !depth && !stencil) {
        return 0;
    }
    const bool multisampled_frame = frame->msaa_mode != 0;
    // A frame drawn at an offset from its contents reads them elsewhere.
    if (frame->offset_mode != 0) {
        frame->source_size_differs = 1;
    }
    // Bypass fetches serve unless the first target has two planes, the frame is drawn at an
    // offset, or a multisampled frame in storage mode 2 or above loads colour without stencil.
    // Four samples in mode 2 with colour 0 go to a program; in mode 1 they remain here.
    const bool fixed = cobj_format_has_two_planes(&frame->formats[0]) == 0 && frame->offset_mode == 0 &&
                       (stencil || preload.colour_mask == 0 || frame->storage_mode < 2 || !multisampled_frame);
    if (!fixed) {
        return build_program_preload(manager, description, frame, state, preload.colour_mask, depth, stencil, pair,
                                     result, rsd);
    }
    // Texture entries: colour slots up to the last preloaded one, then
    // depth and stencil.
    const uint8_t multisampled_source = state.sample_layout != 0 ? 1 : 0;
    // Mask 0x4 with depth lists slots 0, 1, 2 and depth. The gaps are kept so that entry and
    // colour slot have the same number, as cframe_fs_fill_preload expects.
    const uint32_t colours = bit_length(preload.colour_mask);
    uint32_t slots[CFRAME_DESCRIPTION_SLOTS];
    uint32_t count = 0;
    for (uint32_t i = 0; i < colours; ++i) {
        slots[count++] = i;
    }
    if (depth) {
        slots[count++] = CFRAME_SLOT_DEPTH;
    }
    if (stencil) {
        slots[count++] = CFRAME_SLOT_STENCIL;
    }
    for (uint32_t e = 0; e < count; ++e) {
        cframe_fs_entry& entry = preload.entries[e];
        const uint32_t slot = slots[e];
        entry.slot = slot;
        cobj_surface_instance* source = sources[slot];
        if (source == nullptr) {
            // The entry keeps preloaded at 0, which tells the filler to leave it out of the
            // in-place test and to keep its view format.
            cframe_fs_empty_texture(entry.texture, frame->formats[slot], stored(slot) ? 1 : 0);
            continue;
        }
        const int status =
            fill_preloaded_entry(manager, description, frame, state, source, multisampled_source, entry);
        if (status != 0) {
            return status;
        }
    }
    preload.count = count;
    preload.depth = depth ? 1 : 0;
    preload.stencil = stencil ? 1 : 0;
    const uint64_t size = CFRAME_PREFRAME_BASE_BYTES + static_cast<uint64_t>(count) * CFRAME_PREFRAME_ENTRY_BYTES;
    uint8_t* block = cframe_frame_arena_alloc_zeroed(manager->frame, CFRAME_JOB_ARENA, size, kPreBlockAlign);
    if (block == nullptr) {
        return GLES_STATUS_GPU_MEMORY;
    }
    cframe_fs_fill_preload(block, pair, frame, &preload, result);
    clean(block, size);
    *rsd = part(block, DL::Pso::Rsd::offset);
    const bool ds_source = depth || stencil;
    result->pre_mode = (result->depth_stencil_clean != 0 && ds_source) ||
                               (result->colour_clean != 0 && preload.colour_mask != 0)
                           ? 1u
                           : 2u;
    // The load is made: the sources go with this frame.
    cframe_frame_shader_release(&state, CFRAME_PRELOAD_FULL_MASK);
    return 0;
}

// The sources of a pass while it copies: colour 0 loads the copy's source
// slot, depth and stencil only what the pass writes back.  The pass's own
// sources are set aside untouched and put back whatever the build did.
struct copy_sources {
    // Null means that nothing was set aside, and put_back then does nothing. That covers a
    // description that is no copy and a layer without a pass.
    cframe_layer_pass_state* state = nullptr;
    cobj_surface_instance* aside[CFRAME_PRELOAD_SLOTS] = {};
    uint32_t levels[CFRAME_PRELOAD_SLOTS] = {};

    void set_aside(cframe_manager* manager, uint32_t layer, const cframe_target_description* description)
    {
        cframe_layer_pass* pass = cframe_layer_passes_get_raw(&manager->layer_passes, layer);
        if (description->copy_source == 0 || pass == nullptr) {
            return;
        }
        state = &pass->state;
        // The pointers move without a change to their reference counts: the saved arrays take the
        // pass's references over. The state's slots are cleared right after, so the captures below
        // start from empty slots.
        memcpy(aside, state->sources, sizeof(aside));
        memcpy(levels, state->levels, sizeof(levels));
        memset(state->sources, 0, sizeof(state->sources));
        memset(state->levels, 0, sizeof(state->levels));
        const uint64_t dirty = manager->attachments.dirty_mask;
        const uint32_t from = description->copy_slot;
        // Only a colour slot can be a copy's source, and whatever its number it is captured as
        // slot 0: copy slot 2 is loaded into colour 0.
        if (from < CFRAME_PASS_TARGETS) {
            cframe_frame_shader_capture(state, 0, aside[from], levels[from]);
        }
        for (const uint32_t slot : {CFRAME_SLOT_DEPTH, CFRAME_SLOT_STENCIL}) {
            if ((description->slots[slot].store_mask & dirty) != 0) {
                cframe_frame_shader_capture(state, slot, aside[slot], levels[slot]);
            }
        }
    }
    void put_back()
    {
        if (state == nullptr) {
            return;
        }
        // Drops the references captured for the copy before the saved ones return. Restoring first
        // would make this release give up the pass's own sources.
        cframe_frame_shader_release(state, CFRAME_PRELOAD_FULL_MASK);
        memcpy(state->sources, aside, sizeof(aside));
        memcpy(state->levels, levels, sizeof(levels));
    }
};

// The pair of a pass: its pre-frame preload, then its post-frame resolve.
int cframe_frame_shader_build(cframe_manager* manager, uint32_t layer, const cframe_target_description* description,
                              cframe_fs_frame* frame, uint32_t present, uint8_t* pair,
                              cframe_frame_shader_result* result, uint8_t** pre_rsd)
{
    copy_sources copy;
    copy.set_aside(manager, layer, description);
    int status = build_pre_frame(manager, layer, description, frame, pair, result, pre_rsd);
    if (status == 0) {
        cframe_layer_pass* pass = cframe_layer_passes_get_raw(&manager->layer_passes, layer);
        // A pass with a callback supplies its own post-frame draw in place of the resolve. The
        // callback writes the second descriptor of the pair and may still change the post mode and
        // the colour flag.
        if (pass != nullptr && pass->state.callback != nullptr) {
            status = pass->state.callback(&pass->state, description, manager, pair + CFRAME_FS_DCD_BYTES,
                                          &result->post_mode, &result->colour_clean);
        } else {
            status = build_post_frame(manager, pass != nullptr ? &pass->state : nullptr, frame, present, pair, result);
        }
    }
    // Runs after a failure too, so the pass has its own sources again whatever the status.
    copy.put_back();
    return status;
}

}  // namespace

// Collects what is known of the frame, builds the pair on the stack, copies it to frame memory if
// either half is used, and only then writes the pass descriptors. An error returns before that
// last step and leaves fbd and rtds untouched.
int cframe_setup_frame_shaders(cframe_manager* manager, uint8_t* fbd, uint8_t* rtds, uint32_t limit, uint32_t layer,
                               const cframe_target_description* description, uint8_t fresh_checksums,
                               cmar_event* event)
{
    (void)event;
    cframe_fs_frame frame{};
    frame.width = description->width;
    frame.height = description->height;
    frame.msaa_mode = description->sample_code;
    frame.storage_mode = description->mode;
    frame.no_draw_work = manager->has_work == 0 ? 1 : 0;
    frame.offset_mode = manager->offset_mode;
    frame.offset[0] = manager->frame_offset[0];
    frame.offset[1] = manager->frame_offset[1];
    if (manager->layer_passes.partial_rect != 0) {
        const cframe_rect& rect = manager->partial_rect;
        frame.partial_rect = 1;
        frame.rect[0] = rect.x0;
        frame.rect[1] = rect.y0;
        frame.rect[2] = rect.x1;
        frame.rect[3] = rect.y1;
    }
    frame.target_mode = manager->attachments.target_mode;
    const cframe_layer_pass* pass = cframe_layer_passes_get_raw(&manager->layer_passes, layer);
    if (pass != nullptr && pass->state.clear_region_set != 0) {
        frame.clear_region_set = 1;
        memcpy(frame.clear_region, pass->state.clear_region, sizeof(frame.clear_region));
    }
    const uint64_t dirty = manager->attachments.dirty_mask;
    const uint64_t active = manager->attachments.bound_mask;
    uint32_t present = 0;
    bool vrlc_stored = false;
    for (uint32_t i = 0; i < CFRAME_DESCRIPTION_SLOTS; ++i) {
        const cframe_target_slot& slot = description->slots[i];
        const bool bound = slot.instance != nullptr || slot.target != nullptr;
        if (i < CFRAME_PASS_TARGETS) {
            frame.formats[i] = slot.format;
            // A target takes part in the resolve only if something is bound to it and its number
            // is below both the description's colour count and the caller's limit.
            if (bound && i < description->colour_count && i < limit) {
                present |= 1u << i;
            }
            // Each colour target has four bits in the masks, one group after another: target 2 has
            // 0xF00. A single dirty, stored bit in the group is enough to count the target as
            // stored.
            const uint64_t nibble = 0xFull << (4 * i);
            frame.stored_mask |= (slot.store_mask & dirty & nibble) != 0 ? 1u << i : 0u;
            frame.wide_mask |= (active & nibble) != 0 ? 1u << i : 0u;
        }
        // Looks at every slot, depth and stencil included, while the masks above cover colour
        // targets only.
        vrlc_stored = vrlc_stored || (bound && (slot.format & COBJ_FORMAT_VRLC_BIT) != 0 &&
                                      (slot.store_mask & dirty) != 0);
    }
    cframe_frame_shader_result result;
    alignas(8) uint8_t pair[CFRAME_FS_PAIR_BYTES] = {};
    uint8_t* pre_rsd = nullptr;
    const int status = cframe_frame_shader_build(manager, layer, description, &frame, present, pair, &result, &pre_rsd);
    if (status != 0) {
        return status;
    }
    cframe_fs_apply apply{};
    apply.pre_rsd = pre_rsd;
    apply.fresh_checksums = fresh_checksums;
    apply.limit = limit;
    apply.vrlc_stored = vrlc_stored ? 1 : 0;
    memcpy(apply.area, description->area, sizeof(apply.area));
    // The pair takes arena memory only when one of its halves runs. Otherwise the address stays
    // zero, and cframe_fs_apply_to_pass stores that zero and skips its alignment test.
    if (result.pre_mode != 0 || result.post_mode != 0) {
        uint8_t* copy = cframe_frame_arena_alloc_zeroed(manager->frame, CFRAME_JOB_ARENA, CFRAME_FS_PAIR_BYTES,
                                                        kPairAlign);
        if (copy == nullptr) {
            return GLES_STATUS_GPU_MEMORY;
        }
        if (memcpy_s(copy, CFRAME_FS_PAIR_BYTES, pair, sizeof(pair)) != 0) {
            CDBG_ERROR(CDBG_MODULE_SECUREC, "memcpy_sp failed");
            return GLES_STATUS_GPU_MEMORY;
        }
        clean(copy, CFRAME_FS_PAIR_BYTES);
        apply.pair_address = reinterpret_cast<uint64_t>(copy);
    }
    cframe_fs_apply_to_pass(fbd, rtds, &result, &apply);
    return 0;
}
