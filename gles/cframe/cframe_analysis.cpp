// Frame analysis and sizing: tile hierarchy, 8 x 8 tile count, the one-bin
// test of the main chain and the per-layer value arrays.
#include "gles/cframe/cframe_analysis.h"

#include <stdlib.h>

#include <bit>

#include "gles/base/cctx_context.h"
#include "gles/base/cdbg.h"
#include "gles/base/gles_status.h"
#include "gles/cframe/jobs/cframe_descriptors.h"
#include "gles/cframe/cframe_manager.h"
#include "platform/uapi/gles_job_chain.h"
#include "umd/desc/bjd.h"
#include "umd/desc/dcd.h"
#include "umd/desc/dsd.h"
#include "umd/desc/dyd.h"
#include "umd/desc/pso.h"
#include "umd/desc/rsd.h"
#include "umd/desc/stage_desc.h"
#include "umd/utils/core/bits.h"
#include "umd/utils/secure/securec.h"

namespace {

// Works out tile sizes for a frame and decides whether its main chain can be drawn in one bin. The
// one-bin path takes the frame box, narrows it by the damage, collects the binning jobs of pass
// sublist 0 and hands them to the scan, which follows each job to its descriptors and edits them
// only once all jobs have passed. The single-draw check counts binning jobs in the same sublist.
// The tile sizing is plain arithmetic on width and height. The layer array routines share one
// count that describes both arrays.
constexpr uint32_t kHierarchyTile = 16;
constexpr uint32_t kHierarchyLimit = 4095;
constexpr uint32_t kLayerPairOffset = 64;
constexpr uint32_t kLayerPairBytes = 32;

// Zero has length 0, and 5 has length 3.
uint32_t BitLength(uint64_t value)
{
    return static_cast<uint32_t>(std::bit_width(value));
}

// The smallest power of two that covers the tiles, as an exponent: 4 tiles give 2, 5 give 3, and 0
// or 1 give 0.
uint32_t HierarchyByte(uint32_t tiles)
{
    return tiles < 2 ? 0u : BitLength(tiles - 1u);
}

// The base is added to the field's own offset, so a field of a nested record can be read through
// the outer record's pointer.
template <typename L>
uint64_t Read(const uint8_t* record, unsigned base = 0)
{
    return DescLayout::GetBits(record, base + L::offset, L::width);
}

// The descriptor a 32-bit pointer field names: the high half of the
// address comes from the record that holds the pointer.
template <typename L>
const uint8_t* Follow(const uint8_t* holder)
{
    const uint32_t low = static_cast<uint32_t>(Read<L>(holder));
    // A zero low half stands for no descriptor, whatever the holder's high half is.
    if (low == 0) {
        return nullptr;
    }
    const uint64_t address = Utils::GpuDescriptorAddrGet64addrFrom32addr(reinterpret_cast<uintptr_t>(holder), low);
    return reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(address));
}

// The state a binning job's draw runs with must let one bin draw it.
bool DrawFitsOneBin(const uint8_t* job, uint64_t half_area)
{
    namespace Bjd = DescLayout::Bjd;
    namespace Dcd = DescLayout::Dcd;
    namespace Pso = DescLayout::Pso;
    // These tests need only the job itself, so they come before any pointer is followed.
    if (Read<Bjd::MdiType>(job) != GPU_BJD_MDI_DIRECT || Read<Bjd::ProcessingPass>(job) == GPU_BJD_PASS_GEOMETRY_PRE) {
        return false;
    }
    const uint8_t* dcd = Follow<Bjd::DcdPtr>(job);
    if (dcd == nullptr) {
        return false;
    }
    const uint8_t* pso = Follow<Dcd::PsoPtr>(dcd);
    const uint8_t* dyd = Follow<Dcd::DydPtr>(dcd);
    if (pso == nullptr || dyd == nullptr) {
        return false;
    }
    // One draw with rendering disabled, tessellation, a primitive other than triangles or the
    // depth test on is enough to refuse the whole frame.
    if (Read<Pso::RenderingDisable>(pso) != 0 || Read<DescLayout::Tess::TessOn>(pso, Pso::Tess::offset) != 0 ||
        Read<DescLayout::Rsd::PrimitiveType>(pso, Pso::Rsd::offset) != GPU_RSD_PRIMITIVE_TRIANGLES ||
        Read<DescLayout::Dsd::DepthTestEnable>(pso, Pso::Dsd::offset) != 0) {
        return false;
    }
    namespace Vpd = DescLayout::Vpd;
    const unsigned vpd = DescLayout::Dyd::Vpd0::offset;
    // Scissor maxima are inclusive, hence the added 1: 0 to 1919 is 1920 wide. The viewport
    // extents below are plain differences.
    const uint32_t scissor_w = static_cast<uint32_t>(Read<Vpd::ScissorMaxX>(dyd, vpd) - Read<Vpd::ScissorMinX>(dyd, vpd) + 1u);
    const uint32_t scissor_h = static_cast<uint32_t>(Read<Vpd::ScissorMaxY>(dyd, vpd) - Read<Vpd::ScissorMinY>(dyd, vpd) + 1u);
    const uint32_t view_w = static_cast<uint32_t>(Read<Vpd::MaxX>(dyd, vpd) - Read<Vpd::MinX>(dyd, vpd));
    const uint32_t view_h = static_cast<uint32_t>(Read<Vpd::MaxY>(dyd, vpd) - Read<Vpd::MinY>(dyd, vpd));
    // Scissor and viewport must each reach half the box on their own. The products are widened to
    // 64 bits first so that large extents do not wrap.
    return static_cast<uint64_t>(scissor_w) * scissor_h >= half_area &&
           static_cast<uint64_t>(view_w) * view_h >= half_area;
}

void ClearDepthAndDiscard(uint8_t* job)
{
    // Follow returns a const pointer because the tests only read; this is the one place that
    // writes through it.
    uint8_t* dcd = const_cast<uint8_t*>(Follow<DescLayout::Bjd::DcdPtr>(job));
    if (dcd == nullptr) {
        return;
    }
    DescLayout::Store<DescLayout::Dcd::CzEnable>(dcd, 0u);
    DescLayout::Store<DescLayout::Dcd::RczTestEnable>(dcd, 0u);
    DescLayout::Store<DescLayout::Dcd::BczTestEnable>(dcd, 0u);
    DescLayout::Store<DescLayout::Dcd::BczUpdateEnable>(dcd, 0u);
    DescLayout::Store<DescLayout::Dcd::DrawDiscardEnable>(dcd, 0u);
}

bool IsBinningJob(const uint8_t* job)
{
    // Null entries count as not binning, so callers may pass job slots unchecked.
    return job != nullptr && Kmd::GlesCmdGet(job, Kmd::GLES_JOB_TYPE) == Kmd::GLES_JOB_BINNING;
}

int LogSecure(const char* text)
{
    CDBG_ERROR(CDBG_MODULE_SECUREC, "%s", text);
    // Handing back the status lets a caller log and fail in one statement; the void routines drop
    // it.
    return GLES_STATUS_COPY_FAILED;
}

// One array grown or shrunk to count elements, new ones zero.
int ResizeArray(uint64_t** array, uint32_t old_count, uint32_t count)
{
    // The new block is filled completely before the old one is freed, so a failure leaves the
    // caller's array as it was. A count of 0 allocates nothing and ends with a null array.
    uint64_t* grown = nullptr;
    if (count != 0) {
        grown = static_cast<uint64_t*>(malloc(sizeof(uint64_t) * count));
        if (grown == nullptr) {
            return GLES_STATUS_NO_MEMORY;
        }
        const size_t bytes = sizeof(uint64_t) * count;
        // Growing from 2 to 5 elements keeps 16 of 40 bytes and zeroes the other 24; shrinking
        // keeps only what fits.
        const size_t kept = sizeof(uint64_t) * (old_count < count ? old_count : count);
        if (kept != 0 && memcpy_s(grown, bytes, *array, kept) != 0) {
            free(grown);
            return LogSecure("memcpy_s failed");
        }
        if (bytes > kept && memset_s(reinterpret_cast<uint8_t*>(grown) + kept, bytes - kept, 0, bytes - kept) != 0) {
            free(grown);
            return LogSecure("memset_s failed");
        }
    }
    free(*array);
    *array = grown;
    return GLES_STATUS_OK;
}

}  // namespace

void cframe_tile_hierarchy_size(uint8_t* record, uint32_t width, uint32_t height, uint32_t work_count,
                                uint32_t use_tile_count)
{
    // Traced for 1920 x 1080 sized by tile count: 120 x 68 tiles make 8160, a tenth rounded up is
    // 816, and 815 has 10 bits. Each axis is divided by 32, leaving 4 x 3, so both bytes become 2.
    uint64_t e = Utils::DivCeil<uint64_t>(width, kHierarchyTile);
    uint64_t f = Utils::DivCeil<uint64_t>(height, kHierarchyTile);
    const uint64_t tiles = e * f;
    const uint64_t n = ((use_tile_count != 0 ? tiles : work_count) + 9u) / 10u;
    // With no work m is 0, so the division is skipped and the bytes cover the full tile grid.
    const uint64_t m = tiles < n ? tiles : n;
    if (m > 1) {
        // The cap holds g to 12 bits, so neither axis is divided by more than 64. When g is odd
        // the height takes the extra bit.
        const uint32_t g = BitLength(m - 1 < kHierarchyLimit ? m - 1 : kHierarchyLimit);
        f = Utils::DivCeil<uint64_t>(f, 1ull << (g - g / 2));
        e = Utils::DivCeil<uint64_t>(e, 1ull << (g / 2));
    }
    record[CFRAME_TILE_LAYOUT_HIERARCHY_X] = static_cast<uint8_t>(HierarchyByte(static_cast<uint32_t>(e)));
    record[CFRAME_TILE_LAYOUT_HIERARCHY_Y] = static_cast<uint8_t>(HierarchyByte(static_cast<uint32_t>(f)));
}

uint64_t cframe_tile_count_8x8(uint32_t width, uint32_t height)
{
    // For 1920 x 1080 this is 240 across and 135 rounded up to 136 down, 32640 tiles.
    const uint64_t across = Utils::Pow2U64RoundUp(Utils::DivCeil<uint64_t>(width, 8), 8);
    const uint64_t down = Utils::Pow2U64RoundUp(Utils::DivCeil<uint64_t>(height, 8), 8);
    return across * down;
}

int cframe_one_bin_scan(uint8_t* const* jobs, uint32_t count, uint64_t half_area)
{
    uint64_t draws = 0;
    uint32_t binning = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* job = jobs[i];
        if (!IsBinningJob(job)) {
            continue;
        }
        binning += 1;
        const uint64_t instances = DescLayout::GetBits(job, DescLayout::Bjd::InstanceCount::offset, 32);
        const uint64_t vertices = DescLayout::GetBits(job, DescLayout::Bjd::VertexCount::offset, 32);
        // An instance count of 0 is counted as one instance. The sum cannot wrap, since the total
        // before it is at most 150 and the product of two 32-bit values leaves more room than
        // that.
        draws += instances == 0 ? vertices : instances * vertices;
        // The limits are inclusive: 150 draws in 5 jobs still pass. Both are tested before the
        // job's descriptors are followed.
        if (draws > CFRAME_ONE_BIN_MAX_DRAWS || binning > CFRAME_ONE_BIN_MAX_JOBS || !DrawFitsOneBin(job, half_area)) {
            return 0;
        }
    }
    if (binning == 0 || draws == 0) {
        return 0;
    }
    // A second loop is needed because a later job may still refuse the frame, and then no
    // descriptor may have been changed.
    for (uint32_t i = 0; i < count; ++i) {
        if (IsBinningJob(jobs[i])) {
            ClearDepthAndDiscard(jobs[i]);
        }
    }
    return 1;
}

void cframe_detect_one_bin_frame(cframe_manager* manager, uint32_t layer)
{
    (void)layer;  // every layer of a frame shares its render area
    // Cleared first so that each early return below leaves the frame out of one-bin drawing.
    manager->one_bin = 0;
    const cframe_attachment_set& set = manager->attachments;
    if (set.width == 0 || set.height == 0) {
        return;
    }
    // The render box, bounded by the damage when the frame has some, then
    // fitted to the write-back blocks of colour attachment 0.
    uint32_t area[4] = {0, 0, set.width - 1u, set.height - 1u};
    if (cframe_manager_has_damage(manager) != 0) {
        const cframe_rect d = cframe_manager_get_damage_bounds(manager);
        area[0] = d.x0 > area[0] ? d.x0 : area[0];
        area[1] = d.y0 > area[1] ? d.y0 : area[1];
        area[2] = d.x1 < area[2] ? d.x1 : area[2];
        area[3] = d.y1 < area[3] ? d.y1 : area[3];
        // Damage that misses the render area leaves an empty box, and the inclusive sizes below
        // would wrap on it.
        if (area[0] > area[2] || area[1] > area[3]) {
            return;
        }
    }
    uint32_t region[4] = {area[0], area[1], area[2], area[3]};
    const uint8_t active = set.colour_count != 0 ? 1u : 0u;
    // Its answer only says whether the box was widened to whole blocks.
    (void)cframe_vrlc_clear_region(region, area, set.colour_count, set.colour0_format, 0, active, set.width,
                                   set.height, set.target_mode);
    // Corners are inclusive; a full 1920 x 1080 box gives 1036800. The division rounds down.
    const uint64_t half_area =
        static_cast<uint64_t>(region[2] - region[0] + 1u) * static_cast<uint64_t>(region[3] - region[1] + 1u) / 2u;
    const cframe_pass_sublist& main = manager->pass_list.sub[0];
    // One slot beyond the limit lets the scan see a sixth job and refuse it; a seventh ends the
    // collection at once.
    uint8_t* jobs[CFRAME_ONE_BIN_MAX_JOBS + 1u] = {};
    uint32_t count = 0;
    for (uint32_t i = 0; i < main.count; ++i) {
        uint8_t* job = static_cast<uint8_t*>(main.entries[i].job);
        if (!IsBinningJob(job)) {
            continue;
        }
        if (count == CFRAME_ONE_BIN_MAX_JOBS + 1u) {
            return;
        }
        jobs[count++] = job;
    }
    manager->one_bin = static_cast<uint8_t>(cframe_one_bin_scan(jobs, count, half_area));
    // Without a device the setting cannot be read and the scan's answer stands.
    if (manager->device != nullptr && manager->device->settings.zent_one_bin_disable == 1) {
        manager->one_bin = 0;
    }
}

void cframe_main_chain_single_draw_check(cframe_manager* manager)
{
    const cframe_pass_sublist& main = manager->pass_list.sub[0];
    uint32_t binning = 0;
    for (uint32_t i = 0; i < main.count; ++i) {
        binning += IsBinningJob(static_cast<const uint8_t*>(main.entries[i].job)) ? 1u : 0u;
    }
    // The byte is only ever cleared here; with one binning job or none it keeps its earlier value.
    if (binning >= 2) {
        manager->single_draw = 0;
    }
}

int cframe_layer_arrays_resize(cframe_layer_arrays* arrays, uint32_t ignored, uint32_t count)
{
    (void)ignored;
    // Both pointers must be null or come from malloc, as the old blocks are freed. If growing the
    // second array fails, the first is already longer, but the old count stays true for both.
    int status = ResizeArray(&arrays->first, arrays->count, count);
    if (status == GLES_STATUS_OK) {
        status = ResizeArray(&arrays->second, arrays->count, count);
    }
    if (status == GLES_STATUS_OK) {
        arrays->count = count;
    } else if (count < arrays->count) {
        // The first array may already have shrunk: the count must not
        // promise elements it no longer has.
        arrays->count = count;
    }
    return status;
}

void cframe_layer_arrays_free(cframe_layer_arrays* arrays)
{
    free(arrays->first);
    free(arrays->second);
    // Null pointers and a zero count make a repeated free harmless and let the arrays be resized
    // again.
    arrays->first = nullptr;
    arrays->second = nullptr;
    arrays->count = 0;
}

void cframe_layer_arrays_clear(cframe_layer_arrays* arrays)
{
    // The first array keeps its values. A failed fill is only logged, as there is no status to
    // return.
    if (arrays->second != nullptr && arrays->count != 0) {
        const size_t bytes = sizeof(uint64_t) * arrays->count;
        if (memset_s(arrays->second, bytes, 0, bytes) != 0) {
            LogSecure("memset_s failed");
        }
    }
}

void cframe_layer_pair_clear(uint8_t* record)
{
    // Bytes 64 to 95 are cleared in one fill; the rest of the record is untouched.
    if (memset_s(record + kLayerPairOffset, kLayerPairBytes, 0, kLayerPairBytes) != 0) {
        LogSecure("memset_s failed");
    }
}
