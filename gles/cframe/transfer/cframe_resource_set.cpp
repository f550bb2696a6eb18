// The mipmap generation frame.  Its memory is one window whose CPU mapping
// has the GPU addresses, so the descriptors of a level job name each other
// by the low 32 bits of their CPU addresses.
#include "gles/cframe/transfer/cframe_resource_set.h"

#include <stdlib.h>
#include <string.h>

#include <bit>

#include "gles/base/cctx.h"
#include "gles/base/cctx_context.h"
#include "gles/base/cdbg.h"
#include "gles/base/cq.h"
#include "gles/base/gles_status.h"
#include "gles/base/osu.h"
#include "gles/cframe/deps/cdeps_tracker.h"
#include "gles/cframe/jobs/cframe_chains.h"
#include "gles/cframe/jobs/cframe_descriptors.h"
#include "gles/cframe/jobs/cframe_hwc.h"
#include "gles/cframe/jobs/cframe_layers.h"
#include "gles/cframe/cframe_module.h"
#include "gles/cframe/cmar/cmar.h"
#include "gles/cobj/cobj_surface.h"
#include "gles/cobj/cobj_texture.h"
#include "platform/uapi/gles_job_chain.h"
#include "umd/desc/bsd.h"
#include "umd/desc/dcd.h"
#include "umd/desc/dsd.h"
#include "umd/desc/dyd.h"
#include "umd/desc/fbd.h"
#include "umd/desc/fsd.h"
#include "umd/desc/isd.h"
#include "umd/desc/pfd.h"
#include "umd/desc/pso.h"
#include "umd/desc/rjd_tjd.h"
#include "umd/desc/rsd.h"
#include "umd/desc/rtd.h"
#include "umd/desc/sbd.h"
#include "umd/desc/tsd.h"
#include "umd/utils/core/bits.h"

namespace {

namespace DL = DescLayout;

// The status a batch's event gets when the batch is dropped in cframe_resource_set_destroy or
// after a failed begin. cframe_resource_set_reset_chain uses CMAR_EVENT_COMPLETE instead.
constexpr int32_t kReleaseFailed = -1;
// The sleep between two looks at the outstanding count while cframe_resource_set_destroy waits for
// the completions to finish.
constexpr uint32_t kDrainPollMicroseconds = 100;
constexpr uint32_t kChunkExponent = 16;
// The frame channel: this frame's memory is counted with the frames'.
constexpr uint64_t kChannel = CMEM_FLAG_CHANNEL(3);
constexpr uint64_t kFlaggedExtra = 0x10000001000ull;
constexpr uint64_t kOptionalExtra = 0x400ull;

// The lists this frame makes, in creation order.
struct ListRow {
    // The row's own flags. Creation ORs in kFlaggedExtra and kChannel, and kOptionalExtra for list
    // F.
    uint64_t flags;
    uint32_t list;
};
// List F is the one row that can be skipped, and it has to stay last. The failure path of
// cframe_resource_set_create terminates the first rows by count, which is right only while the
// lists made are an unbroken run from the start of this table.
constexpr ListRow kListRows[] = {
    {0xF, CFRAME_LIST_A},
    {0x2000000F, CFRAME_LIST_B},
    {0x20000017, CFRAME_LIST_C},
    {0xF, CFRAME_LIST_F},
};
// The lists whose current chunk a batch takes over when it is submitted. The main chunk is handled
// apart from them in renew_chunks.
constexpr uint32_t kTakenLists[] = {CFRAME_LIST_A, CFRAME_LIST_B, CFRAME_LIST_C, CFRAME_LIST_F};

// Memory uses.
constexpr uint32_t kUseJobs = 0;
// An index into arenas.uses, like its neighbours; creation wires this one by the bare number 2. A
// use that has no wire call keeps the null list left by calloc, and arena_alloc then returns null
// for it.
constexpr uint32_t kUseConstants = 2;
constexpr uint32_t kUseProgram = 5;
constexpr uint32_t kUseCommands = 9;

constexpr uint32_t kJobHeaderAlign = 64;
constexpr uint32_t kProgramAlign = 64;
constexpr uint32_t kConstantBytes = 32;
constexpr uint32_t kConstantAlign = 256;
// The size allocated for a batch record. A static_assert in cframe_resource_set_begin_batch keeps
// the struct from outgrowing it.
constexpr uint32_t kBatchBytes = 128;
constexpr uint32_t kCommandAlign = 32;
// The command slots reserved behind the run list. submit_chain fills at most four: a counter
// sample, the jump, the signal and a second sample.
constexpr uint32_t kCommandsPerList = 7;
// The flush after each level: InvalidateL2Rw, CleanL2Rw, CleanL2Bypass
// and RenderingEnable.
constexpr uint8_t kFlushFlags0 = 48;
constexpr uint8_t kFlushFlags1 = 10;
constexpr uint32_t kSampleLocation = 136;
// A byte offset from the start of the job, not from the start of a descriptor. fill_level_job
// multiplies it by 8, because put_raw counts in bits.
constexpr uint32_t kRmuConstantWordByte = 1564;
constexpr uint32_t kRmuFlagByte = 1541;
constexpr uint32_t kSkipDecodeByte = 615;
constexpr uint8_t kSkipDecodeBit = 1u << 5;
constexpr uint32_t kTableFsSbdByte = 24;
// This is a byte offset, not a word index: the wrapped job's 8-byte address fills bytes 32 to 39
// of the wrapper.
constexpr uint32_t kWrapperPayloadWord = 32;
constexpr uint32_t kWrapperSwitch = 2;  // the driver-wide byte glEnable(0xF40A) sets
constexpr uint32_t kFsOutputFormat = 6;

// Tile sizes by tile-size class.
constexpr uint32_t kTileWidths[8] = {8, 16, 16, 32, 32, 64, 64, 128};
constexpr uint32_t kTileHeights[8] = {8, 8, 16, 16, 32, 32, 64, 64};
// Bits per pixel of the tile buffer by InternalBufferFormat code 3..9.
constexpr uint32_t kTileBits[7] = {16, 16, 8, 16, 32, 64, 128};

// The sum is made in 64 bits and then cut, so a carry out of the low half is dropped: 0x1FFFFFF00
// plus 0x200 gives 0x100.
uint32_t low(const uint8_t* pointer, uint32_t offset)
{
    return static_cast<uint32_t>(reinterpret_cast<uint64_t>(pointer) + offset);
}

// For bits that are addressed by number. The offset counts bits from the start of the record that
// is passed in.
void put_raw(uint8_t* record, unsigned offset, unsigned width, uint64_t value)
{
    DL::PutBits(record, offset, width, value);
}

// For named fields. The field type carries an offset relative to its own record, so the pointer
// must be the start of that record: a Dsd field needs the Dsd part of the PSO, not the PSO itself.
template <typename F>
void raw(uint8_t* record, uint64_t value)
{
    DL::PutBits(record, F::offset, F::width, value);
}

// Stores the bit pattern of the float; passing the float to put_raw would convert it to an integer
// first.
void put_float(uint8_t* record, unsigned offset, float value)
{
    DL::PutBits(record, offset, 32, std::bit_cast<uint32_t>(value));
}

// The offsets in the layout are in bits. The division drops a remainder, so this works only for
// parts that start on a byte boundary.
uint8_t* pso_part(uint8_t* pso, unsigned bit_offset)
{
    return pso + bit_offset / 8;
}

uint8_t* nad_of(uint8_t* isd, uint32_t i)
{
    return isd + (DL::Isd::NadArray::offset + DL::Isd::NadArray::stride * i) / 8;
}

uint8_t* pfd_of(uint8_t* isd, uint32_t i)
{
    return isd + (DL::Isd::PfdArray::offset + DL::Isd::PfdArray::stride * i) / 8;
}

// Bump memory comes with no alignment promise here, so alignment - 1 spare bytes are asked for and
// the start is rounded up. For 128 bytes at alignment 64, 191 are taken; a raw block at 0x1010
// becomes 0x1040 and ends at 0x10C0, inside the block's end at 0x10CF. The alignment must be a
// power of two.
uint8_t* arena_alloc(cframe_resource_set* set, uint32_t use, uint64_t size, uint32_t alignment)
{
    cmem_chunk_list* list = set->arenas.uses[use].list;
    if (list == nullptr) {
        return nullptr;
    }
    auto* raw_block = static_cast<uint8_t*>(cmem_chunk_bump_alloc(list, size + alignment - 1));
    if (raw_block == nullptr) {
        return nullptr;
    }
    auto* block = reinterpret_cast<uint8_t*>(Utils::Pow2U64RoundUp(reinterpret_cast<uint64_t>(raw_block), alignment));
    // Callers depend on the zeroes: the flush, counter and wrapper jobs set just a few header
    // fields and leave the rest as it is here.
    memset(block, 0, size);
    return block;
}

// Lists A, B and C exist in a fully created set; F exists only with optional_lists. Loops over the
// lists have to ask this first, because F is otherwise not initialised.
bool has_list(const cframe_resource_set* set, uint32_t list)
{
    return list != CFRAME_LIST_F || set->optional_lists != 0;
}

void object_release(cframe_refcounted* object)
{
    // The decrement that reaches zero does the destroying, so exactly one thread gets there. The
    // acquire-release order makes the other holders' writes visible before destroy runs.
    if (object != nullptr && __atomic_sub_fetch(&object->reference_count, 1, __ATOMIC_ACQ_REL) == 0) {
        object->destroy(object);
    }
}

// The template of every level job.
void init_template(uint8_t* image)
{
    // Only values that do not depend on the level belong in the template. The descriptor addresses
    // depend on where the copy lands, so fill_level_job writes them.
    memset(image, 0, CFRAME_LEVEL_JOB_BYTES);
    Kmd::GlesCmdPut(image, Kmd::GLES_JOB_TYPE, Kmd::GLES_JOB_RENDER);
    Kmd::GlesCmdPut(image, Kmd::GLES_JOB_BARRIER, 1);
    Kmd::GlesCmdPut(image, Kmd::GLES_JOB_SUPPRESS_PREFETCH, 0);
    raw<DL::Rjd::BoundMinX>(image, 0);
    raw<DL::Rjd::BoundMinY>(image, 0);
    raw<DL::Rjd::TemEnableFlag>(image, 0);
    raw<DL::Rjd::RtNumber>(image, 1);

    uint8_t* fbd = image + CFRAME_LEVEL_JOB_FBD;
    cframe_fbd_init_internal(fbd);
    // The direct writes follow the init call so that they win over whatever it stored in the same
    // fields.
    fbd[29] = 0;
    raw<DL::Fbd::IbPartition>(fbd, 4);
    put_raw(fbd, 240, 1, 0);
    put_raw(fbd, 249, 1, 0);
    raw<DL::Fbd::NextFbdPointer>(fbd, 0);

    uint8_t* rtd = image + CFRAME_LEVEL_JOB_RTD;
    const uint16_t first = 0xD000;
    // Sets the first 16 bits of the record in one go. It has to precede the field writes below, or
    // it could undo those that share these bits.
    memcpy(rtd, &first, sizeof(first));
    raw<DL::Rtd::YuvEnable>(rtd, 0);
    raw<DL::Rtd::ColorCleanTileWriteEnable>(rtd, 1);
    raw<DL::Rtd::CompressionEnable>(rtd, 0);
    raw<DL::Rtd::WriteSampleAveragingMode>(rtd, 0);
    raw<DL::Rtd::DitheringEnable>(rtd, 0);
    raw<DL::Rtd::OutputAttachmentId>(rtd, 0);
    raw<DL::Rtd::ReleaseSubpass>(rtd, 0);

    uint8_t* ssharp = image + CFRAME_LEVEL_JOB_SSHARP;
    cframe_sampler_init_internal(ssharp);
    ssharp[0] |= 0x03;

    uint8_t* pso = image + CFRAME_LEVEL_JOB_PSO;
    // Leaves the shader stage bypassed, with one prefetched attribute and no normal one. Plain
    // levels keep this setup; fill_level_job reverses it for 3D levels.
    cframe_pso_init_internal(pso);
    uint8_t* dsd = pso_part(pso, DL::Pso::Dsd::offset);
    uint8_t* fsd = pso_part(pso, DL::Pso::Fsd::offset);
    raw<DL::Dsd::DepthTestEnable>(dsd, 0);
    raw<DL::Dsd::FrameShaderEnable>(dsd, 1);
    raw<DL::Pso::FsEnable>(pso, 1);
    // This bit stays clear while no program address is set. fill_level_job sets it when it gives a
    // 3D level its program.
    put_raw(fsd, 0, 1, 0);
    raw<DL::Fsd::FrameShader>(fsd, 1);
    raw<DL::Fsd::SimdMode>(fsd, 1);

    // The viewport record and the DYD share the same start, so fields of both layouts are written
    // through one base address.
    cframe_vpd_init_internal(image + CFRAME_LEVEL_JOB_DYD);
    raw<DL::Dyd::ZScaleBypass>(image + CFRAME_LEVEL_JOB_DYD, 0);
}

uint32_t tile_size_class(uint32_t internal_format)
{
    uint32_t units = 1;
    // The size is counted in units of 32 bits, rounded up: code 5 has 8 bits and gives 1 unit,
    // code 8 has 64 and gives 2, code 9 has 128 and gives 4. Codes outside 3 to 9, among them the
    // 0 that skip_decode selects, count as one unit.
    if (internal_format >= 3 && internal_format <= 9) {
        units = (kTileBits[internal_format - 3] + 31) / 32;
    }
    return cframe_pick_tile_mode(1, 1, units, 0);
}

// For example 100 over 32 gives 4. The divisor must not be zero, and a value of 0 gives 0, which
// matters to callers that subtract 1 to get a last index.
uint32_t div_ceil(uint32_t value, uint32_t divisor)
{
    return (value + divisor - 1) / divisor;
}

// Works for multiples that are not powers of two, as block sizes need: 100 rounded to 12 gives
// 108.
uint32_t round_up(uint32_t value, uint32_t multiple)
{
    return div_ceil(value, multiple) * multiple;
}

// The row stride as the write takes it: in rows of blocks.
uint32_t block_rows(uint32_t stride, uint32_t layout, uint32_t width, uint32_t height)
{
    // The division depends on the layout's block height. Layout 2 changes with the level size: a
    // stride of 4096 gives 64 for a level of 128 by 128, but 256 for one of 128 by 32, because one
    // side is below 64.
    switch (layout) {
    case 2:
        return width >= 64 && height >= 64 ? stride / 64 : stride / 16;
    case 1:
        return stride / 16;
    case 3:
    case 4:
        return stride / 4;
    default:
        return stride;
    }
}

uint32_t interleave_of(uint32_t layout, uint32_t width, uint32_t height, uint32_t format_interleave)
{
    // The size test is the exact opposite of the one in block_rows, so both switch at the same
    // level size. Change them together, or the stride and the interleave mode would describe
    // different block shapes.
    if (layout == 2) {
        return width < 64 || height < 64 ? 1u : 2u;
    }
    return format_interleave;
}

// Fills a level job copied from the template for one slice of a level:
// the frame descriptor and render target that write the destination, the
// draw descriptors that read the source, and the shader state for both
// formats.  cframe_resource_set_add_level_job allocates and links it.
int fill_level_job(cframe_resource_set* set, uint8_t* job, uint32_t mode, const cframe_level_record* level,
                   uint32_t slice, cobj_surface_instance* source, cobj_surface_instance* destination)
{
    cobj_surface_body* body = cobj_surface_instance_body(destination);
    const cobj_format format = body != nullptr ? body->format : 0;
    cframe_format_description description{};
    cframe_format_description_decode(&description, format);
    const uint32_t width = level->width;
    const uint32_t height = level->height;

    // The format code is cut to four bits, and a write format outside the known range falls back
    // to 0 below.
    uint32_t internal = description.tile_format & 0xFu;
    uint32_t write = description.write_format < CFRAME_WRITE_FORMATS ? description.write_format : 0u;
    // This replacement must come before the tile class is chosen: with the internal format at 0,
    // tile_size_class counts one 32-bit unit instead of the size of the original format.
    if (set->skip_decode != 0 && write == 10) {
        write = 3;
        internal = 0;
    }
    const uint32_t tile_class = tile_size_class(internal);
    // The clamp protects the two table lookups; the frame descriptor below gets the class as it
    // was picked.
    const uint32_t tiles = tile_class < 8 ? tile_class : 7u;
    // The bounds are the indices of the last tile, inclusive. A level of 100 by 100 with tiles of
    // 32 by 16 covers 4 by 7 tiles and stores 3 and 6.
    raw<DL::Rjd::BoundMaxX>(job, div_ceil(width, kTileWidths[tiles]) - 1);
    raw<DL::Rjd::BoundMaxY>(job, div_ceil(height, kTileHeights[tiles]) - 1);
    // The addresses must be taken from this job's own memory, after the template was copied in;
    // those of the template would point into the set structure.
    raw<DL::Rjd::FbdPtr>(job, low(job, CFRAME_LEVEL_JOB_FBD));

    uint8_t* fbd = job + CFRAME_LEVEL_JOB_FBD;
    uint32_t block_width = 1;
    uint32_t block_height = 1;
    cframe_surface_max_extent(format, &block_width, &block_height);
    const uint32_t w1 = width > 1 ? width : 1u;
    const uint32_t h1 = height > 1 ? height : 1u;
    raw<DL::Fbd::Width>(fbd, w1 - 1);
    raw<DL::Fbd::Height>(fbd, h1 - 1);
    // The box is widened to whole format blocks, so a block that is cut by the edge is still
    // covered. A width of 5 with blocks 4 wide stores 4 in Width but 7 here.
    raw<DL::Fbd::BboxMaxX>(fbd, round_up(w1, block_width) - 1);
    raw<DL::Fbd::BboxMaxY>(fbd, round_up(h1, block_height) - 1);
    raw<DL::Fbd::EffectiveTileSize>(fbd, tile_class);
    raw<DL::Fbd::OneBinEnable>(fbd, 0);
    raw<DL::Fbd::DepthInternalFormat>(fbd, 3);
    // The frame shader's draw descriptor sits in the same job block. It leads on to the PSO, the
    // viewport and the tables, so one allocation holds the descriptors of a plain level.
    raw<DL::Fbd::FrameShaderDcdPtr>(fbd, low(job, CFRAME_LEVEL_JOB_DCD));

    uint8_t* rtd = job + CFRAME_LEVEL_JOB_RTD;
    const uint32_t output = description.output_format & 7u;
    raw<DL::Rtd::InternalBufferFormat>(rtd, internal);
    raw<DL::Rtd::ColorWriteFormat>(rtd, write);
    raw<DL::Rtd::FsOutputFormat>(rtd, output);
    raw<DL::Rtd::SwizzleR>(rtd, description.channels[0] & 7u);
    raw<DL::Rtd::SwizzleG>(rtd, description.channels[1] & 7u);
    raw<DL::Rtd::SwizzleB>(rtd, description.channels[2] & 7u);
    raw<DL::Rtd::SwizzleA>(rtd, description.channels[3] & 7u);
    raw<DL::Rtd::OutputAttachmentId>(rtd, 0);
    raw<DL::Rtd::ReleaseSubpass>(rtd, 0);
    // The three values start at zero because cframe_surface_level_address returns without writing
    // them when the destination has no body.
    uint64_t address = 0;
    uint32_t row_stride = 0;
    uint32_t surface_stride = 0;
    // The slice goes in as the index that the callee multiplies by the layer stride, although its
    // parameter is called level.
    cframe_surface_level_address(destination, slice, &address, &row_stride, &surface_stride);
    const uint32_t layout = cobj_format_layout(format);
    raw<DL::Rtd::ColorWriteAddress>(rtd, address);
    raw<DL::Rtd::ColorWriteRowStride>(rtd, block_rows(row_stride, layout, width, height));
    raw<DL::Rtd::ColorWriteSurfaceStride>(rtd, surface_stride);
    raw<DL::Rtd::WriteInterleaveMode>(rtd, interleave_of(layout, width, height, description.interleave));
    // Read back from the copied template, which stores 0 here. SrgbAveraging therefore stays 0
    // until the template selects an averaging mode.
    const uint64_t averaging = DL::GetBits(rtd, DL::Rtd::WriteSampleAveragingMode::offset,
                                           DL::Rtd::WriteSampleAveragingMode::width);
    raw<DL::Rtd::SrgbAveraging>(rtd, description.flags == 1 && averaging != 0 ? 1 : 0);

    uint8_t* dcd = job + CFRAME_LEVEL_JOB_DCD;
    raw<DL::Dcd::PsoPtr>(dcd, low(job, CFRAME_LEVEL_JOB_PSO));
    raw<DL::Dcd::DydPtr>(dcd, low(job, CFRAME_LEVEL_JOB_DYD));
    raw<DL::Dcd::DescrTblPtr>(dcd, low(job, CFRAME_LEVEL_JOB_TABLE));
    raw<DL::Dcd::RmuPtr>(dcd, low(job, CFRAME_LEVEL_JOB_RMU));
    raw<DL::Dcd::BindlessPtr>(dcd, low(job, CFRAME_LEVEL_JOB_BINDLESS));
    raw<DL::Dcd::TsdPtr>(dcd, low(job, CFRAME_LEVEL_JOB_TSD));

    uint8_t* fs_sbd = job + CFRAME_LEVEL_JOB_TABLE + kTableFsSbdByte;
    // The table addresses are stored in units of 16 bytes, so both tables must start on a 16-byte
    // boundary: 0x1230 is stored as 0x123.
    raw<DL::Sbd::TsharpAddr>(fs_sbd, low(job, CFRAME_LEVEL_JOB_TSHARP) / 16);
    raw<DL::Sbd::TsharpCount>(fs_sbd, 0);
    raw<DL::Sbd::SsharpAddr>(fs_sbd, low(job, CFRAME_LEVEL_JOB_SSHARP) / 16);
    raw<DL::Sbd::SsharpCount>(fs_sbd, 0);

    const cobj_texture_instance* view = cobj_texture_instance_of(source);
    // The texture descriptor is copied by value. Nothing here takes a reference on the source, so
    // the caller has to do that through cframe_resource_set_retain_source. Without a view the
    // descriptor keeps the template's bytes.
    if (view != nullptr) {
        memcpy(job + CFRAME_LEVEL_JOB_TSHARP, view->descriptors[0], CFRAME_LEVEL_TSHARP_BYTES);
    }
    // Written in both cases, so the bit follows the current setting whatever the copies above left
    // in that byte.
    if (set->skip_decode != 0) {
        job[kSkipDecodeByte] |= kSkipDecodeBit;
    } else {
        job[kSkipDecodeByte] &= static_cast<uint8_t>(~kSkipDecodeBit);
    }

    uint8_t* pso = job + CFRAME_LEVEL_JOB_PSO;
    uint8_t* rsd = pso_part(pso, DL::Pso::Rsd::offset);
    uint8_t* dsd = pso_part(pso, DL::Pso::Dsd::offset);
    uint8_t* fsd = pso_part(pso, DL::Pso::Fsd::offset);
    uint8_t* isd = pso_part(pso, DL::Pso::Isd::offset);
    raw<DL::Pfd::TargetVgprSize>(pfd_of(isd, 0), write == 26 || write == 33 || write == 36 ? 1 : 0);
    raw<DL::Isd::NumPebComp>(isd, 2);
    raw<DL::Isd::PointCoordInPeb>(isd, 1);
    // Output codes 1 and 4 to 7 take 4, the remaining codes 0, 2 and 3 take 8.
    const uint32_t output_size = output == 1 || (output >= 4 && output <= 7) ? 4u : 8u;
    // The size is held in two records, and both must agree, hence one helper that writes the pair.
    auto output_sizes = [&]() {
        raw<DL::Fsd::OutputSize>(fsd, output_size);
        raw<DL::Dsd::FsOutputSize>(dsd, output_size);
    };
    output_sizes();
    raw<DL::Dsd::FrameShaderEnable>(dsd, 1);
    raw<DL::Dsd::LoadDepthEnable>(dsd, 0);
    put_raw(dsd, 31, 1, 1);
    raw<DL::Dsd::DepthDataSource>(dsd, 2);
    // The enables are derived from the counts in the interpolation record. With the template's
    // counts, 1 prefetched and 0 normal, this turns prefetch on and normal attributes off.
    const uint64_t prefetch = DL::GetBits(isd, DL::Isd::NumPrefetchAttr::offset, DL::Isd::NumPrefetchAttr::width);
    const uint64_t normal = DL::GetBits(isd, DL::Isd::NumNormalAttr::offset, DL::Isd::NumNormalAttr::width);
    raw<DL::Dsd::PrefetchAttrEnable>(dsd, prefetch != 0 ? 1 : 0);
    raw<DL::Dsd::NormalAttrEnable>(dsd, normal != 0 ? 1 : 0);
    raw<DL::Dsd::OBypassModeEnable>(dsd, 1);
    raw<DL::Fsd::RtMask>(fsd, 1);
    raw<DL::Rsd::NumPebComp>(rsd, 2);

    uint8_t* dyd = job + CFRAME_LEVEL_JOB_DYD;
    // The viewport's centre lies at half the level size: a width of 100 gives an offset of 50.0.
    put_float(dyd, DL::Vpd::XOffset::offset, static_cast<float>(width) * 0.5f);
    put_float(dyd, DL::Vpd::YOffset::offset, static_cast<float>(height) * 0.5f);
    raw<DL::Vpd::MinX>(dyd, 0);
    raw<DL::Vpd::MinY>(dyd, 0);
    raw<DL::Vpd::MaxX>(dyd, width);
    raw<DL::Vpd::MaxY>(dyd, height);
    // The scissor limit is inclusive while MaxX is the size itself: a width of 64 stores 64 in
    // MaxX and 63 here.
    raw<DL::Vpd::ScissorMaxX>(dyd, width - 1);
    raw<DL::Vpd::ScissorMaxY>(dyd, height - 1);
    raw<DL::Dyd::SampleLocation>(dyd, kSampleLocation);

    raw<DL::Tsd::MaxVtcgtcLineUsage>(job + CFRAME_LEVEL_JOB_TSD, 1);

    // Other modes are complete at this point and read the source through the bypass set up in the
    // template. A 3D level needs a shader of its own that blends between source slices.
    if (mode != CFRAME_LEVEL_MODE_3D) {
        return 0;
    }
    // Each 3D job gets its own copy of the program, in a chunk that goes to the batch on submit
    // together with the job that runs it.
    uint8_t* program = arena_alloc(set, kUseProgram, CFRAME_LEVEL_PROGRAM_BYTES, kProgramAlign);
    if (program == nullptr) {
        return GLES_STATUS_GPU_MEMORY;
    }
    memcpy(program, cframe_level_program_3d, CFRAME_LEVEL_PROGRAM_BYTES);
    raw<DL::Fsd::Pc>(fsd, low(program, 0));
    // From here on the bypass setup is undone: the attribute is interpolated normally instead of
    // prefetched, and the shader runs. These writes must follow the common ones above, which set
    // several of the same fields the other way.
    raw<DL::Dsd::OBypassModeEnable>(dsd, 0);
    raw<DL::Dsd::PrefetchAttrEnable>(dsd, 0);
    raw<DL::Dsd::NormalAttrEnable>(dsd, 1);
    raw<DL::Dsd::DepthDataSource>(dsd, 2);
    put_raw(dsd, 31, 1, 1);
    raw<DL::Isd::NumPrefetchAttr>(isd, 0);
    raw<DL::Isd::NumNormalAttr>(isd, 1);
    raw<DL::Isd::BypassEnable>(isd, 0);
    put_raw(fsd, 0, 1, 1);
    raw<DL::Fsd::TotalSize>(fsd, 31);
    raw<DL::Fsd::NumWs1Attr>(fsd, 1);
    uint8_t* nad = nad_of(isd, 0);
    nad[0] = 0;
    raw<DL::Nad::ElementSize>(nad, 1);
    raw<DL::Nad::InterpolationMode>(nad, 1);
    raw<DL::Nad::InterpolationLocation>(nad, 0);
    raw<DL::Nad::WaitStationFlag>(nad, 1);
    raw<DL::Nad::TargetVgprSize>(nad, 1);
    raw<DL::Fsd::RtMask>(fsd, 1);
    // The same sizes are stored again after the 3D fields, so they hold whatever the writes in
    // between did to the two records.
    output_sizes();

    float z0 = 0.0f;
    float z1 = 0.0f;
    cframe_level_depth_coordinates(level->source_depth, slice, &z0, &z1);
    // Only the first 8 of the 32 bytes are used, for the two depth coordinates; arena_alloc has
    // zeroed the rest.
    uint8_t* constants = arena_alloc(set, kUseConstants, kConstantBytes, kConstantAlign);
    if (constants == nullptr) {
        return GLES_STATUS_GPU_MEMORY;
    }
    memcpy(constants, &z0, sizeof(z0));
    memcpy(constants + sizeof(z0), &z1, sizeof(z1));
    // A 32-bit address in units of 16 bytes fits exactly in 28 bits, and the 256-byte alignment
    // means that no low bits are lost: 0x12345600 is stored as 0x1234560.
    put_raw(job, kRmuConstantWordByte * 8, 28, low(constants, 0) / 16);
    // Keeps the top bit of the byte and clears the seven below it.
    job[kRmuFlagByte] &= 0x80;
    return 0;
}

// A chain's job goes in through a wrapper while the driver-wide switch is
// on and exactly one job is chained.
uint8_t* maybe_wrap(cframe_resource_set* set, uint8_t* job)
{
    // Context creations reset the switch's byte on other threads.
    if (__atomic_load_n(&set->context->gl.vendor_capabilities[kWrapperSwitch], __ATOMIC_RELAXED) == 0 ||
        set->job_count != 1) {
        // The count does not include the job in hand, because this runs before append: the job
        // that gets wrapped is the one that would become second in the chain.
        return job;
    }
    // Wrapping is optional: if no memory is left for the wrapper, the job goes into the chain as
    // it is.
    uint8_t* wrapper = arena_alloc(set, kUseJobs, Kmd::GLES_JOB_BYTES, kJobHeaderAlign);
    if (wrapper == nullptr) {
        return job;
    }
    Kmd::GlesCmdPut(wrapper, Kmd::GLES_JOB_TYPE, Kmd::GLES_JOB_WRAPPER);
    Kmd::GlesCmdPut(wrapper, Kmd::GLES_JOB_BARRIER, 1);
    // The wrapper takes the full 64-bit address, unlike the descriptors, which store the low half.
    const uint64_t address = reinterpret_cast<uint64_t>(job);
    memcpy(wrapper + kWrapperPayloadWord, &address, sizeof(address));
    return wrapper;
}

void append(cframe_resource_set* set, uint8_t* job)
{
    // The first job starts the chain and may get a counter job put in front of it; later jobs are
    // linked behind last_job.
    if (set->first_job == nullptr) {
        set->first_job = job;
        set->last_job = job;
        set->job_count += 1;
        Kmd::GlesCmdPut(job, Kmd::GLES_JOB_INDEX, set->job_index & 0xFFFFu);
        if (cframe_hwc_chain_enabled(set->context, 1) != 0) {
            uint8_t* counter = arena_alloc(set, kUseJobs, Kmd::GLES_JOB_BYTES, kJobHeaderAlign);
            if (counter != nullptr) {
                Kmd::GlesCmdPut(counter, Kmd::GLES_JOB_TYPE, Kmd::GLES_JOB_COUNTER);
                cframe_job_link(counter, job);
                // Only the head moves. last_job still names the level job, so the next job is
                // linked behind that and not behind the counter. If the counter could not be
                // allocated, the chain simply starts with the job.
                set->first_job = counter;
                set->job_count += 1;
            }
        }
        set->job_index = 1;
        return;
    }
    cframe_job_link(set->last_job, job);
    set->last_job = job;
    set->job_count += 1;
    // Append does not advance job_index itself; creation, reset and submit all set it to 1.
    Kmd::GlesCmdPut(job, Kmd::GLES_JOB_INDEX, set->job_index & 0xFFFFu);
}

cframe_resource_block* retained_block(cframe_resource_batch* batch, uint32_t count)
{
    // The entries of one call stay together in one block: with a single slot left and two objects
    // to store, a new block is opened and the slot stays empty. The count must not exceed
    // CFRAME_RESOURCES_PER_BLOCK, because a fresh block is handed out without a check.
    cframe_resource_block* tail = batch->retained.last;
    if (tail != nullptr && tail->count + count <= CFRAME_RESOURCES_PER_BLOCK) {
        return tail;
    }
    // The blocks lie in the set's main chunk memory, so they need no freeing of their own.
    auto* block = static_cast<cframe_resource_block*>(
        cmem_chunk_bump_alloc(&batch->set->main, sizeof(cframe_resource_block)));
    if (block == nullptr) {
        return nullptr;
    }
    memset(block, 0, sizeof(*block));
    block->prev = tail;
    if (tail != nullptr) {
        tail->next = block;
    } else {
        batch->retained.first = block;
    }
    batch->retained.last = block;
    return block;
}

int retain(cframe_resource_batch* batch, cframe_refcounted* const* objects, uint32_t count)
{
    // The room is secured before any count is raised, so a failure leaves no reference behind.
    cframe_resource_block* block = retained_block(batch, count);
    if (block == nullptr) {
        return GLES_STATUS_NO_MEMORY;
    }
    for (uint32_t i = 0; i < count; ++i) {
        __atomic_add_fetch(&objects[i]->reference_count, 1, __ATOMIC_ACQ_REL);
        block->entries[block->count++] = objects[i];
    }
    return 0;
}

void release_chunks(cframe_chunk_set* chunks, uint8_t optional_lists)
{
    cmem_chunk_release2(chunks->a);
    cmem_chunk_release2(chunks->b);
    cmem_chunk_release2(chunks->c);
    if (optional_lists != 0) {
        cmem_chunk_release2(chunks->f);
    }
    // The batch itself lies in the main chunk: last.
    cmem_chunk_release(chunks->main);
}

void batch_release(cframe_resource_batch* batch, int32_t status)
{
    // The event gets its status before its reference is dropped, so whoever still waits on it
    // learns the outcome.
    if (batch->event != nullptr) {
        cmar_event_set_status(batch->event, status);
        cmar_event_release(batch->event);
    }
    cmar_event_list_release(batch->dependencies);
    // The blocks and the release nodes lie in chunk memory, so both lists have to be walked before
    // the chunks are released below.
    for (cframe_resource_block* block = batch->retained.first; block != nullptr; block = block->next) {
        // The entries go in reverse order. cframe_resource_set_prepare_target stores a surface and
        // then its instance, so the instance is released before the surface.
        for (uint32_t i = block->count; i > 0; --i) {
            object_release(block->entries[i - 1]);
        }
    }
    for (cframe_release_node* node = batch->releases; node != nullptr; node = node->next) {
        cq_event_release(node->event);
    }
    // Copied to the stack together with the flag, because the batch's own memory can disappear
    // while the chunks are being released.
    cframe_chunk_set chunks = batch->chunks;
    const uint8_t optional = batch->set->optional_lists;
    // The main chunk is handed over by renew_chunks. A batch that is dropped before its submit has
    // none, and its records stay in the set's current chunk.
    if (chunks.main != nullptr) {
        release_chunks(&chunks, optional);
    }
}

// The batch takes the chunks written so far; every list opens a new one.
void renew_chunks(cframe_resource_set* set, cframe_resource_batch* batch)
{
    for (uint32_t list : kTakenLists) {
        if (!has_list(set, list)) {
            continue;
        }
        cmem_chunk_set** slot = cframe_chunk_set_slot(&set->chunks, list);
        cmem_chunk_set* fresh = cmem_chunk_list_new_chunk2(&set->lists[list]);
        // Without a fresh chunk the set keeps the current one, and the batch's slot for this list
        // stays null.
        if (fresh == nullptr) {
            continue;
        }
        *cframe_chunk_set_slot(&batch->chunks, list) = *slot;
        *slot = fresh;
    }
    cmem_chunk_set* fresh = cmem_chunk_list_new_chunk(&set->main);
    if (fresh != nullptr) {
        // The batch record was allocated from the main list, so from here the batch owns the
        // memory it lies in, and releasing that memory ends the batch.
        batch->chunks.main = set->chunks.main;
        set->chunks.main = fresh;
    }
    batch->chunks.optional_lists = set->optional_lists;
}

void clean_chunks(cframe_resource_set* set)
{
    // The CPU's writes must reach memory before the GPU reads them. List A is cleaned once more in
    // submit_chain, because the run list and the commands are written to it after this point.
    const uint32_t order[] = {CFRAME_LIST_A, CFRAME_LIST_C, CFRAME_LIST_B, CFRAME_LIST_F};
    for (uint32_t list : order) {
        if (has_list(set, list)) {
            cmem_chunk_list_cache_clean(*cframe_chunk_set_slot(&set->chunks, list));
        }
    }
}

// Builds the command list of the chain and hands it to the dispatcher.
int submit_chain(cframe_resource_set* set, cframe_resource_batch* batch, cmar_event** out)
{
    // The links are counted, so the size of the run list and the number of entries written into it
    // come from the chain itself.
    uint32_t count = 0;
    for (const uint8_t* job = set->first_job; job != nullptr; job = cframe_job_next(job)) {
        ++count;
    }
    const uint32_t list_bytes = cframe_run_list_bytes(count);
    uint8_t* memory =
        arena_alloc(set, kUseCommands, list_bytes + kCommandsPerList * sizeof(cq_command), kCommandAlign);
    // The node and the payload come from the main list, which keeps them in memory after this
    // function returns.
    auto* node = static_cast<cframe_release_node*>(cmem_chunk_bump_alloc(&set->main, sizeof(cframe_release_node)));
    auto* payload = static_cast<cmar_gpu_payload*>(cmem_chunk_bump_alloc(&set->main, sizeof(cmar_gpu_payload)));
    if (memory == nullptr || node == nullptr || payload == nullptr) {
        return GLES_STATUS_NO_MEMORY;
    }
    cframe_run_list_fill(memory, set->first_job, count, CFRAME_JOB_SLOT_FRAGMENT, 1);
    // The commands follow the run list directly in the same allocation, so one cache clean of list
    // A covers both.
    auto* commands = reinterpret_cast<cq_command*>(memory + list_bytes);
    uint32_t used = 0;
    // Asked once and kept, so that the sample before the jump and the one after the signal come as
    // a pair.
    const bool sampling = cframe_hwc_program_samples(set->context) != 0;
    if (sampling) {
        cframe_cmd_counter_sample(&commands[used++]);
    }
    cframe_cmd_jump(&commands[used++], memory, list_bytes);
    cq_event* event = cq_event_create(set->context, 0);
    if (event == nullptr) {
        return GLES_STATUS_NO_MEMORY;
    }
    // Hooked onto the batch right after creation: if a later step fails, batch_release still drops
    // the event.
    node->event = event;
    node->next = batch->releases;
    batch->releases = node;
    if (cq_cmd_signal_event(&commands[used++], CFRAME_JOB_SLOT_FRAGMENT, event) != 0) {
        return GLES_STATUS_NO_MEMORY;
    }
    if (sampling) {
        cframe_cmd_counter_sample(&commands[used++]);
    }
    memset(payload, 0, sizeof(*payload));
    payload->kind = 0;
    payload->high_priority = set->queue->priority == 1 ? 1u : 0u;
    payload->commands = commands;
    payload->command_count = used;
    payload->wait_flags = 0;
    payload->event = event;
    payload->chain = reinterpret_cast<uint64_t>(set->first_job);
    // Has to stay behind the last write to the commands and the run list, and ahead of the submit.
    cmem_chunk_list_cache_clean(set->chunks.a);
    // The chain starts once the batch's dependencies have completed; they were collected by the
    // ordering calls and by cframe_resource_set_submit_batch.
    return cmar_job_submit(set->queue, set->executor, payload, batch->dependencies, nullptr, nullptr, out);
}

}  // namespace

// The shader that fill_level_job copies into GPU memory for 3D levels; other modes do not use it.
const uint8_t cframe_level_program_3d[CFRAME_LEVEL_PROGRAM_BYTES] = {
    0x01, 0x06, 0x00, 0x2C, 0x09, 0x08, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80, 0x00,
    0x00, 0x06, 0x00, 0x2C, 0x09, 0x0C, 0x04, 0x00, 0x00, 0x01, 0x00, 0x2D, 0x00, 0x10, 0x14, 0x00,
    0x03, 0x01, 0x00, 0x2C, 0x00, 0x18, 0x04, 0x00, 0x04, 0x01, 0x00, 0x2D, 0x12, 0x0C, 0x34, 0x50,
    0x00, 0x02, 0x10, 0x00, 0x00, 0xF2, 0x21, 0x10, 0x00, 0x00, 0x00, 0x0C, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80, 0x00, 0x00, 0x01, 0x00, 0x2D, 0x12, 0x1C, 0x34, 0x50,
    0x00, 0x02, 0x10, 0x00, 0x00, 0xF2, 0x21, 0x10, 0x00, 0x00, 0x00, 0x0C, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80, 0x00, 0x07, 0x19, 0x08, 0x0F, 0x04, 0x2D, 0x1C, 0x00,
    0x00, 0x00, 0x00, 0x3F, 0x17, 0x00, 0x04, 0x00, 0x00, 0x01, 0x00, 0x2C, 0x00, 0x04, 0x04, 0x00,
    0x00, 0x01, 0x00, 0x2C, 0x00, 0x08, 0x04, 0x00, 0x00, 0x01, 0x00, 0x2C, 0x00, 0x0C, 0x04, 0x00,
    0x0B, 0x01, 0x08, 0x4F, 0x04, 0x11, 0x1C, 0x00, 0x04, 0x01, 0x00, 0x2D, 0x12, 0x00, 0x3C, 0x18,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x58,
};

// Gives the two depths, in 0 to 1 across the source, at which destination slice j samples a source
// of d slices. The slice must lie below d / 2, or be 0 when d is 1, for the results to stay in
// that range; this is not checked.
void cframe_level_depth_coordinates(uint32_t d, uint32_t j, float* z0, float* z1)
{
    if (d == 0) {
        *z0 = 0.0f;
        *z1 = 0.0f;
        return;
    }
    const float fd = static_cast<float>(d);
    const float fj = static_cast<float>(j);
    // An even depth halves exactly, so the samples hit the centres of source slices 2j and 2j + 1.
    // With d = 4 and j = 1 they are 2.5 / 4 = 0.625 and 3.5 / 4 = 0.875.
    if (d % 2 == 0) {
        *z0 = (2.0f * fj + 0.5f) / fd;
        *z1 = (2.0f * fj + 1.5f) / fd;
        return;
    }
    // An odd depth does not divide into pairs, so the samples are spread evenly and pulled in from
    // both ends by w. With d = 5 and j = 0: n = 2, w = 0.02, a = 0.125 and b = 0.375, giving 0.14
    // and 0.38. With d = 1, n is forced to 1 to avoid dividing by zero, w is 0.5 and both results
    // are 0.5.
    const float n = static_cast<float>(d == 1 ? 1u : d / 2);
    const float w = 1.0f / (2.0f * fd * fd);
    const float a = (fj + 0.25f) / n;
    const float b = (fj + 0.75f) / n;
    *z0 = (1.0f - a) * w + (1.0f - w) * a;
    *z1 = (1.0f - b) * w + (1.0f - w) * b;
}

cframe_resource_set* cframe_resource_set_create(cctx_context* context, uint8_t priority, void*, uint32_t)
{
    // The zeroed memory matters: the arena uses that are not wired, the batch and the event
    // pointers are all tested for null later.
    auto* set = static_cast<cframe_resource_set*>(calloc(1, sizeof(cframe_resource_set)));
    if (set == nullptr) {
        return nullptr;
    }
    set->context = context;
    set->memory.epoch = 1;
    set->memory.generation = cframe_frame_counter_next(context);
    // GPUs of major revision below 2 keep the CPU-cached job list F.
    set->optional_lists = context->base.props.major_revision < 2 ? 1 : 0;
    set->chunks.optional_lists = set->optional_lists;
    uint32_t made = 0;
    int result = 0;
    for (const ListRow& row : kListRows) {
        if (!has_list(set, row.list)) {
            continue;
        }
        const uint64_t flags =
            row.flags | kFlaggedExtra | kChannel | (row.list == CFRAME_LIST_F ? kOptionalExtra : 0);
        // The list stores its first chunk in the set's slot, the same slot that renew_chunks later
        // exchanges.
        result = cmem_chunk_list_init_flagged(&set->lists[row.list], context, kChunkExponent, flags,
                                              cframe_chunk_set_slot(&set->chunks, row.list));
        if (result != 0) {
            break;
        }
        ++made;
    }
    if (result == 0) {
        result = cmem_chunk_list_init(&set->main, context, kChunkExponent, kChannel, &set->chunks.main);
    }
    if (result != 0) {
        // A list whose init failed is not in the count, so only lists that were fully made are
        // terminated.
        for (uint32_t i = 0; i < made; ++i) {
            cmem_chunk_list_term2(&set->lists[kListRows[i].list]);
        }
        free(set);
        return nullptr;
    }
    // Job memory comes from the CPU-cached list F where that exists, and otherwise from list B.
    const uint32_t job_list = set->optional_lists != 0 ? CFRAME_LIST_F : CFRAME_LIST_B;
    auto wire = [&](uint32_t use, uint32_t list) {
        // These pointers lead back into the set itself, so the structure must not be moved or
        // copied once it is wired.
        set->arenas.uses[use] = {&set->lists[list], cframe_chunk_set_slot(&set->chunks, list)};
    };
    wire(kUseJobs, job_list);
    wire(2, CFRAME_LIST_B);
    wire(7, CFRAME_LIST_B);
    wire(8, CFRAME_LIST_B);
    wire(kUseProgram, CFRAME_LIST_C);
    wire(kUseCommands, CFRAME_LIST_A);
    init_template(set->job_template);
    set->executor = cmar_gpu_executor(context);
    set->queue = cmar_queue_create(context, CMAR_QUEUE_OUT_OF_ORDER, context);
    if (set->executor == nullptr || set->queue == nullptr) {
        // The queue is released and cleared here because cframe_resource_set_destroy releases any
        // queue it still finds. The lists are all made by now, so destroy can take care of the
        // rest.
        cmar_queue_release(set->queue);
        set->queue = nullptr;
        cframe_resource_set_destroy(set);
        return nullptr;
    }
    cmar_queue_set_priority(set->queue, priority);
    set->job_index = 1;
    return set;
}

void cframe_resource_set_destroy(cframe_resource_set* set)
{
    if (set == nullptr) {
        return;
    }
    // Waiting for the newest event is enough: each submit makes its chain depend on the one
    // before, and cframe_resource_set_wait_event includes it in its marker.
    if (set->last_submitted != nullptr) {
        cmar_events_wait(1, &set->last_submitted);
        cmar_event_release(set->last_submitted);
    }
    // Every batch's completion runs, whatever its status; the last ones may
    // still be giving back their memory.
    while (__atomic_load_n(&set->outstanding, __ATOMIC_ACQUIRE) != 0) {
        osu_usleep(kDrainPollMicroseconds);
    }
    // An open batch was not submitted and so is not part of the outstanding count. It must be
    // released before the lists are terminated, because its record lies in their memory.
    if (set->batch != nullptr) {
        batch_release(set->batch, kReleaseFailed);
        set->batch = nullptr;
    }
    if (set->queue != nullptr) {
        cmar_queue_release(set->queue);
    }
    for (const ListRow& row : kListRows) {
        if (has_list(set, row.list)) {
            cmem_chunk_list_term2(&set->lists[row.list]);
        }
    }
    cmem_chunk_list_term(&set->main);
    free(set);
}

int cframe_resource_set_begin_batch(cframe_resource_set* set)
{
    // An open batch must have been submitted or reset before this, because set->batch is
    // overwritten at the end without a look at its old value.
    auto* batch = static_cast<cframe_resource_batch*>(cmem_chunk_bump_alloc(&set->main, kBatchBytes));
    if (batch == nullptr) {
        return GLES_STATUS_NO_MEMORY;
    }
    static_assert(sizeof(cframe_resource_batch) <= kBatchBytes);
    memset(batch, 0, kBatchBytes);
    // Set before anything can fail, because batch_release reads the set's optional_lists through
    // it.
    batch->set = set;
    batch->event = cmar_event_create(set->context);
    batch->dependencies = cmar_event_list_create(set->context);
    if (batch->event == nullptr || batch->dependencies == nullptr) {
        batch_release(batch, kReleaseFailed);
        set->batch = nullptr;
        return GLES_STATUS_NO_MEMORY;
    }
    set->batch = batch;
    return 0;
}

void cframe_resource_set_reset_chain(cframe_resource_set* set)
{
    set->job_index = 1;
    set->job_count = 0;
    set->first_job = nullptr;
    set->last_job = nullptr;
    if (set->batch != nullptr) {
        // The batch's event is completed as a success: its work was dropped, so those ordered
        // behind it have nothing left to wait for. The job memory remains in the set's chunks.
        batch_release(set->batch, CMAR_EVENT_COMPLETE);
        set->batch = nullptr;
    }
}

int cframe_resource_set_retain_source(cframe_resource_set* set, cobj_surface_instance* instance)
{
    if (set->batch == nullptr || instance == nullptr) {
        return GLES_STATUS_NO_MEMORY;
    }
    // The cast requires that the instance starts with the cframe_refcounted fields, since retain
    // and object_release reach the count and destroy through them.
    cframe_refcounted* object = reinterpret_cast<cframe_refcounted*>(instance);
    return retain(set->batch, &object, 1);
}

int cframe_resource_set_order_read(cframe_resource_set* set, cdeps_tracker* tracker)
{
    if (set->batch == nullptr) {
        return GLES_STATUS_NO_MEMORY;
    }
    // Hands the tracker both the list of events to wait for and the batch's own event. This must
    // happen before cframe_resource_set_submit_batch, which passes the dependency list on with the
    // chain.
    return cdeps_read_with_flush(tracker, set->batch->dependencies, set->batch->event, nullptr,
                                 CDEPS_ACCESS_OUTSIDE);
}

int cframe_resource_set_prepare_target(cframe_resource_set* set, cobj_surface* surface, cdeps_tracker* tracker,
                                       uint32_t, cobj_surface_instance** out)
{
    *out = nullptr;
    if (set->batch == nullptr) {
        return GLES_STATUS_NO_MEMORY;
    }
    cobj_surface_instance* instance = nullptr;
    int status = cdeps_surface_acquire_discard(tracker, surface, &instance);
    if (status != 0 || instance == nullptr) {
        cobj_surface_instance_release(instance);
        return status != 0 ? status : GLES_STATUS_NO_MEMORY;
    }
    // The surface comes before the instance, because batch_release drops the entries of a block in
    // reverse.
    cframe_refcounted* objects[2] = {reinterpret_cast<cframe_refcounted*>(surface),
                                     reinterpret_cast<cframe_refcounted*>(instance)};
    status = retain(set->batch, objects, 2);
    if (status == 0) {
        status = cdeps_write_with_flush(tracker, set->batch->dependencies, set->batch->event, nullptr,
                                        CDEPS_ACCESS_OUTSIDE);
    }
    // The batch holds the instance now.
    cobj_surface_instance_release(instance);
    // After a failure the batch keeps the references it took until it is released. On success the
    // caller gets a borrowed pointer that relies on the batch's reference, not one of its own.
    if (status != 0) {
        return status;
    }
    __atomic_add_fetch(&instance->access_count, 1, __ATOMIC_ACQ_REL);
    *out = instance;
    return 0;
}

int cframe_resource_set_add_level_job(cframe_resource_set* set, uint32_t mode, const cframe_level_record* level,
                                      uint32_t slice, cobj_surface_instance* source,
                                      cobj_surface_instance* destination, uint32_t last)
{
    uint8_t* job = arena_alloc(set, kUseJobs, CFRAME_LEVEL_JOB_BYTES, CFRAME_LEVEL_JOB_ALIGN);
    if (job == nullptr) {
        return GLES_STATUS_GPU_MEMORY;
    }
    // Replaces the whole block, so the template must hold a defined value for each byte that
    // fill_level_job leaves alone.
    memcpy(job, set->job_template, CFRAME_LEVEL_JOB_BYTES);
    // A job that could not be filled is not yet linked, so the chain stays as it was.
    if (fill_level_job(set, job, mode, level, slice, source, destination) != 0) {
        return GLES_STATUS_GPU_MEMORY;
    }
    append(set, maybe_wrap(set, job));
    int result = 0;
    // The next level reads what this one wrote, so the caches are flushed in between; the last job
    // needs no flush inside the chain.
    if (last == 0) {
        uint8_t* flush = arena_alloc(set, kUseJobs, Kmd::GLES_JOB_BYTES, kJobHeaderAlign);
        if (flush == nullptr) {
            result = GLES_STATUS_GPU_MEMORY;
        } else {
            Kmd::GlesCmdPut(flush, Kmd::GLES_JOB_TYPE, Kmd::GLES_JOB_CACHE_FLUSH);
            Kmd::GlesCmdPut(flush, Kmd::GLES_JOB_BARRIER, 1);
            flush[Kmd::GLES_JOB_PAYLOAD_OFFSET] = kFlushFlags0;
            flush[Kmd::GLES_JOB_PAYLOAD_OFFSET + 1] = kFlushFlags1;
            append(set, flush);
        }
    }
    if (cframe_hwc_sample_after_job(set->context, level->depth, slice, last) != 0) {
        uint8_t* counter = arena_alloc(set, kUseJobs, Kmd::GLES_JOB_BYTES, kJobHeaderAlign);
        if (counter != nullptr) {
            Kmd::GlesCmdPut(counter, Kmd::GLES_JOB_TYPE, Kmd::GLES_JOB_COUNTER);
            // Linked by hand behind the level job or its flush. last_job is set by now, because
            // append ran above. If the counter cannot be allocated, the sample is left out and the
            // result does not change.
            cframe_job_link(set->last_job, counter);
            set->last_job = counter;
            set->job_count += 1;
            set->job_index = 1;
        }
    }
    return result;
}

int cframe_resource_set_submit_batch(cframe_resource_set* set, uint32_t, cmar_event** out_event)
{
    if (out_event != nullptr) {
        *out_event = nullptr;
    }
    cframe_resource_batch* batch = set->batch;
    if (batch == nullptr || set->first_job == nullptr) {
        return GLES_STATUS_NO_MEMORY;
    }
    clean_chunks(set);
    // Chains itself to the previous submit. The queue was created out of order, so this dependency
    // is what keeps the batches in sequence.
    if (set->last_submitted != nullptr &&
        cmar_event_list_add(batch->dependencies, set->last_submitted, 1) != 0) {
        return GLES_STATUS_NO_MEMORY;
    }
    cmar_event* event = nullptr;
    const int status = submit_chain(set, batch, &event);
    // On failure the batch and the chain stay attached to the set; cframe_resource_set_reset_chain
    // is what drops them.
    if (status != 0 || event == nullptr) {
        cmar_queue_finish(set->queue);
        return status != 0 ? status : GLES_STATUS_NO_MEMORY;
    }
    cmar_event_release(set->last_submitted);
    // Two references are in play from here: this one belongs to last_submitted, the one from the
    // submit is dropped near the end.
    cmar_event_retain(event);
    set->last_submitted = event;
    // Ties the batch's event, which the trackers were given before the job existed, to the event
    // of the job now submitted.
    cmar_event_forward(batch->event, event);
    // The chunks must change hands before the callback is added, because the callback may run at
    // once and releases what the batch owns.
    renew_chunks(set, batch);
    // Counted before the callback can run. Otherwise its decrement could come first, and a destroy
    // that is waiting for zero would read a wrong count.
    __atomic_add_fetch(&set->outstanding, 1, __ATOMIC_ACQ_REL);
    set->batch = nullptr;
    set->memory.epoch += 1;
    set->first_job = nullptr;
    set->last_job = nullptr;
    set->job_count = 0;
    set->job_index = 1;
    if (out_event != nullptr) {
        // The caller's reference is taken while the batch still holds its own; once the callback
        // is added, the batch and its reference may be gone.
        cmar_event_retain(batch->event);
        *out_event = batch->event;
    }
    cmar_event_set_status(batch->event, CMAR_EVENT_RUNNING);
    if (cmar_event_add_callback(event, cframe_resource_batch_complete, batch, CMAR_EVENT_COMPLETE) != 0) {
        // Without its callback the batch is released once the queue drained.
        cmar_queue_finish(set->queue);
        // Does by hand what the callback would have done, with the status of the finished event,
        // so the batch's memory comes back and the count drops.
        cframe_resource_batch_complete(event, cmar_event_wait(event), batch);
    }
    cmar_event_release(event);
    // Limits the memory that waiting batches hold: above the limit this call blocks until the
    // queue has drained, otherwise it just starts the work.
    if (__atomic_load_n(&set->outstanding, __ATOMIC_ACQUIRE) > CFRAME_RESOURCE_SET_MAX_OUTSTANDING) {
        cmar_queue_finish(set->queue);
    } else {
        cmar_queue_flush(set->queue);
    }
    return 0;
}

int cframe_resource_set_wait_event(cframe_resource_set* set, cmar_event* event)
{
    // The second entry may be null; the count of 1 then keeps it from being looked at.
    cmar_event* waits[2] = {event, set->last_submitted};
    const uint32_t count = set->last_submitted != nullptr ? 2u : 1u;
    cmar_event* done = nullptr;
    const int status = cmar_enqueue_marker(set->queue, count, waits, nullptr, &done);
    if (status != 0) {
        return status;
    }
    // The marker replaces the last submit, so the next batch waits for the given event through its
    // dependency on last_submitted. If the marker could not be made, the old event stays in place.
    cmar_event_release(set->last_submitted);
    set->last_submitted = done;
    return 0;
}

void cframe_resource_batch_complete(cmar_event* event, int32_t status, void* data)
{
    // A null event is only logged. The batch is released all the same, or its memory and its place
    // in the outstanding count would be lost.
    if (event == nullptr) {
        CDBG_ERROR(CDBG_MODULE_CFRAME, "A completed mipmap event was NULL. Something went wrong.");
    }
    auto* batch = static_cast<cframe_resource_batch*>(data);
    // Read before the release, because the batch may lie in a chunk that the release gives back.
    cframe_resource_set* set = batch->set;
    batch_release(batch, status);
    // Last: the set may go once nothing is outstanding.
    __atomic_sub_fetch(&set->outstanding, 1, __ATOMIC_ACQ_REL);
}

void cframe_pso_init_internal(uint8_t* pso)
{
    // Writes only the fields named here and keeps the others, so the caller must pass a record
    // that is already zeroed, as init_template does.
    raw<DL::Pso::NumBinningVib>(pso, 0);
    raw<DL::Pso::BinningDisable>(pso, 1);
    raw<DL::Pso::RenderingDisable>(pso, 0);
    raw<DL::Pso::NumVp>(pso, 1);
    raw<DL::Pso::TcsEnable>(pso, 0);
    raw<DL::Pso::TesEnable>(pso, 0);
    raw<DL::Pso::VsEnable>(pso, 0);
    raw<DL::Pso::NumRenderingVib>(pso, 0);
    for (uint32_t byte : {144u, 156u, 168u}) {
        // Clears bit 0 and leaves the other seven bits of the byte alone.
        pso[byte] &= 0xFE;
    }
    pso[DL::Pso::Tess::offset / 8] &= 0xFE;
    pso[DL::Pso::Vsd::offset / 8] &= 0xFE;

    uint8_t* rsd = pso_part(pso, DL::Pso::Rsd::offset);
    // Saved around the clearing of the first byte and put back afterwards, so the caller's choice
    // survives.
    const uint64_t front_face = DL::GetBits(rsd, DL::Rsd::FrontFace::offset, DL::Rsd::FrontFace::width);
    rsd[0] = 0;
    raw<DL::Rsd::FrontFace>(rsd, front_face);
    raw<DL::Rsd::MsaaMode>(rsd, 0);
    raw<DL::Rsd::PrimitiveType>(rsd, 2);
    raw<DL::Rsd::InputPointSize>(rsd, 0);
    raw<DL::Rsd::ReadBackDraw>(rsd, 0);
    raw<DL::Rsd::SampleMask>(rsd, 0xFFFF);
    // Clears the 16 bits that follow the first 16 of the sample mask.
    put_raw(rsd, DL::Rsd::SampleMask::offset + 16, 16, 0);

    uint8_t* isd = pso_part(pso, DL::Pso::Isd::offset);
    // One prefetched attribute, with the bypass on, matches the single prefetch record filled
    // below. fill_level_job reads these counts back to derive its enables.
    raw<DL::Isd::NumPrefetchAttr>(isd, 1);
    raw<DL::Isd::NumNormalAttr>(isd, 0);
    raw<DL::Isd::BypassEnable>(isd, 1);
    raw<DL::Isd::SampleShading>(isd, 0);
    raw<DL::Isd::MsaaMode>(isd, 0);
    raw<DL::Isd::SampleMask>(isd, 0xFFFF);

    uint8_t* pfd = pfd_of(isd, 0);
    raw<DL::Pfd::AttrIndex>(pfd, 0);
    raw<DL::Pfd::SampleOp>(pfd, 0);
    raw<DL::Pfd::InterpolationMode>(pfd, 1);
    // Texture and sampler 0 are the first entries of the tables that fill_level_job points to, and
    // the only ones it provides.
    raw<DL::Pfd::Tsharp>(pfd, 0);
    raw<DL::Pfd::Ssharp>(pfd, 0);
    raw<DL::Pfd::BypassDestination>(pfd, 1);
    raw<DL::Pfd::WriteMask>(pfd, 0xF);
    raw<DL::Pfd::ReuseMode>(pfd, 0);

    // Only the first blend record is filled, which suits a job with one render target.
    uint8_t* bsd = pso + DL::Pso::BsdArray::offset / 8;
    raw<DL::Bsd::BlendMode>(bsd, 0);
    raw<DL::Bsd::ColorWriteMask>(bsd, 0xF);
    raw<DL::Bsd::Fp16SuppressEnable>(bsd, 0);
}

void cframe_surface_level_address(cobj_surface_instance* instance, uint32_t level, uint64_t* address,
                                  uint32_t* row_pitch, uint32_t* surface_stride)
{
    // With a null argument or no body the outputs stay untouched, so callers must preset them.
    cobj_surface_body* body = instance != nullptr ? cobj_surface_instance_body(instance) : nullptr;
    if (body == nullptr || address == nullptr || row_pitch == nullptr || surface_stride == nullptr) {
        return;
    }
    // With the VRLC bit set, the address and the strides are taken from plane 1 instead of plane
    // 0.
    const bool vrlc = (body->format & COBJ_FORMAT_VRLC_BIT) != 0;
    const cobj_plane& plane = body->planes[vrlc ? 1 : 0];
    uint64_t stride = plane.layer_stride > 0 ? static_cast<uint64_t>(plane.layer_stride) : 0;
    // A layer stride of zero or below is replaced by an even share of the plane: 65536 bytes over
    // 4 layers give 16384. With no layers the stride stays 0, and each index gives the same
    // address.
    if (stride == 0 && body->layers != 0) {
        stride = plane.size / body->layers;
    }
    *row_pitch = static_cast<uint32_t>(plane.row_stride);
    *surface_stride = static_cast<uint32_t>(stride);
    *address = plane.memory.address + plane.offset + static_cast<uint64_t>(level) * stride;
}

void cframe_surface_max_extent(cobj_format format, uint32_t* width, uint32_t* height)
{
    *width = 1;
    *height = 1;
    // Width and height are maximised separately, so planes with blocks of 4 by 1 and 2 by 2 give 4
    // by 2. Starting from 1 by 1 means the result is not zero even without planes, which the
    // division in round_up depends on.
    const uint32_t planes = cobj_format_plane_count(format);
    for (uint32_t p = 0; p < planes; ++p) {
        cobj_size block{};
        cobj_format_block_size(format, p, &block);
        *width = block.width > *width ? block.width : *width;
        *height = block.height > *height ? block.height : *height;
    }
}
