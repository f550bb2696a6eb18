/*
 * Collects the frame-buffer descriptors of one subpass group and, at its tail, turns them into a
 * ring that one rendering job can start. Output slots are noted first, because ReserveSummary
 * derives the attachment-size code and tile size from the highest slot seen. ReserveInEachRun then
 * adds one descriptor per call. WrapUp merges per-descriptor state into one SuperbinFbdInfo, has
 * it written to every descriptor, links them, fills in the job and empties the collection for the
 * next group. Descriptors and JIT blocks are held as plain pointers and are not freed here, so
 * they must stay valid until WrapUp.
 */
#include "umd/vulkan/renderpass/jobs/superbin.h"

#include "umd/utils/config/mdc_switches.h"
#include "umd/utils/dbg/dbg_log.h"
#include "umd/vulkan/resource/format_query.h"

namespace Core {

namespace {

constexpr uint64_t REGISTRY_BUCKETS = 10;
constexpr uint32_t LARGEST_TILE_CODE = GPU_FBD_TILE_128X64;
// Tile-buffer bits per attachment-size code: the fewer slots a group
// uses, the more bits each pixel may take.
constexpr uint32_t TILE_BUFFER_BITS[] = {1U << 16, 1U << 17, 1U << 18};
constexpr uint32_t NO_DEPTH_WRITE_FORMAT = GPU_FBD_DEPTH_WRITE_PACKED32;
constexpr uint32_t LOW_ADDRESS_MASK = 0xFFFFFFFFU;

// The result also indexes TILE_BUFFER_BITS: 2 slots give code 2 and 1U << 18 bits, 3 or 4 give
// code 1, and 5 or more give code 0 and 1U << 16 bits.
uint32_t AttachmentSizeOf(uint32_t slots)
{
    return slots <= 2 ? 2 : slots <= 4 ? 1 : 0;
}

// The tile code of a tile of q pixels, when q is one of the tile sizes
// (64 to 8192 pixels); -1 otherwise.
int TileCodeOfPixels(uint64_t q)
{
    // The match is exact, with no rounding down: 2048 is 64 << 5 and gives 5, while 2730 or 0
    // gives -1.
    for (uint32_t code = 0; code <= LARGEST_TILE_CODE; ++code) {
        if (q == (64ULL << code)) {
            return static_cast<int>(code);
        }
    }
    return -1;
}

// Each member depends on its predecessor, in the pair bits of a group.
uint32_t ChainedDependency(uint32_t amount)
{
    // Each further member adds one bit to the mask: 0x1, then 0x3, then 0xB, which is 0x3 with bit
    // 3 added. A group of one has no predecessor to wait for and gets 0.
    switch (amount) {
    case 2:
        return 0x1;
    case 3:
        return 0x3;
    case 4:
        return 0xB;
    default:
        return 0;
    }
}

uint64_t AddressOf(const GpuFbd* fbd)
{
    return reinterpret_cast<uint64_t>(fbd);
}

}  // namespace

Superbin::Superbin(const HostMemAllocator& allocator)
    : m_inputAttachmentMaps(allocator), m_fbds(allocator), m_jitMems(allocator), m_registeredRtds(allocator)
{
}

// Kept apart from the constructor so that a failed bucket allocation can be returned as an error
// code.
ErrorCode Superbin::Init()
{
    return m_registeredRtds.Init(REGISTRY_BUCKETS) ? EC_SUCCESS : EC_OUT_OF_HOST_MEMORY;
}

// Keeps the highest slot, not a count, so calls may come in any order and repeat a slot, but must
// precede ReserveSummary.
void Superbin::UpdateOutputAttachmentIndex(uint32_t slot)
{
    if (slot > m_maxOutputAttachmentIndex) {
        m_maxOutputAttachmentIndex = slot;
    }
}

void Superbin::ReserveSummary(uint32_t amount, uint32_t sampleCount, uint32_t depthStencilFormat,
                              const Position& position, uint32_t maxColorBpp, uint32_t headSubpassIndex)
{
    m_amount = amount;
    m_sampleCount = sampleCount;
    m_position = position;
    m_headSubpassIndex = headSubpassIndex;
    m_depthStencilFormat = depthStencilFormat;
    // The highest index plus one is the slot count; a group that noted no slot counts as one slot
    // and gets code 2.
    m_attachmentSize = AttachmentSizeOf(m_maxOutputAttachmentIndex + 1);
    uint32_t code = LARGEST_TILE_CODE;
    const uint64_t colorBits = uint64_t{maxColorBpp} * sampleCount;
    if (colorBits != 0) {
        // Bits available divided by bits per pixel gives the pixels a tile can hold. With size
        // code 2, 32 bits per pixel and 4 samples, 262144 / 128 = 2048 pixels, which is tile code
        // 5.
        const int fits = TileCodeOfPixels(TILE_BUFFER_BITS[m_attachmentSize] / colorBits);
        if (fits >= 0) {
            code = static_cast<uint32_t>(fits);
        }
    }
    // Depth is weighed only at size code 2, and the smaller tile wins so that both budgets hold:
    // 32-bit depth at 8 samples gives 262144 / 256 = 1024 pixels, code 4, which replaces a colour
    // code of 5.
    if (m_attachmentSize == 2 && depthStencilFormat != 0) {
        const uint64_t depthBits = uint64_t{FormatQuery::GetBitsPerPixel(depthStencilFormat)} * sampleCount;
        const int fits = depthBits == 0 ? -1 : TileCodeOfPixels(TILE_BUFFER_BITS[2] / depthBits);
        const uint32_t depthCode = fits >= 0 ? static_cast<uint32_t>(fits) : 0;
        code = depthCode < code ? depthCode : code;
    }
    m_effectiveTileSize = code;
}

ErrorCode Superbin::ReserveInEachRun(uint64_t inputAttachmentMap, GpuFbd* fbd, JitMem* jitMem)
{
    // Room first, so that a refusal leaves the three vectors in step.
    if (!m_inputAttachmentMaps.Reserve(m_inputAttachmentMaps.Size() + 1) || !m_fbds.Reserve(m_fbds.Size() + 1) ||
        (jitMem != nullptr && !m_jitMems.Reserve(m_jitMems.Size() + 1))) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    (void)m_inputAttachmentMaps.PushBack(inputAttachmentMap);
    (void)m_fbds.PushBack(fbd);
    // Null means this descriptor brings no JIT block. The JIT list can therefore be shorter than
    // the other two, and only the maps and descriptors may be paired by index.
    if (jitMem != nullptr) {
        (void)m_jitMems.PushBack(jitMem);
    }
    return EC_SUCCESS;
}

void Superbin::RegisterRtd(uint32_t slot, const GpuRtd* rtd)
{
    // The first descriptor registered for a slot stays; later calls for the same slot change
    // nothing until Cleanup.
    if (m_registeredRtds.Find(slot) == m_registeredRtds.End()) {
        (void)m_registeredRtds.Emplace(slot, rtd);
    }
}

const GpuRtd* Superbin::FindRegisteredRtd(uint32_t slot) const
{
    const auto it = m_registeredRtds.Find(slot);
    return it == m_registeredRtds.End() ? nullptr : it->second;
}

void Superbin::StringFbdsTogether(const SuperbinFbdInfo& info)
{
    if (m_fbds.Empty()) {
        return;
    }
    // The first descriptor is the reference for coarse-Z sharing, so the loop below leaves its own
    // coarse-Z fields alone.
    GpuFbd* first = m_fbds[0];
    const bool firstCz = GpuFbdGetCzEnable(first) != 0;
    const uint32_t firstZminAsMajor = GpuFbdGetCzStoreZminAsMajor(first);
    for (uint64_t i = 0; i < m_fbds.Size(); ++i) {
        GpuFbd* f = m_fbds[i];
        GpuFbdSetLdAttachmentEnable(f, GpuFbdLdAttachmentEnable{1});
        // This is the member count from ReserveSummary, not the ring's length, which grows with
        // each ReserveInEachRun call.
        GpuFbdSetSubPassNumber(f, m_amount);
        GpuFbdSetSubpassDependency(f, info.subpassDependency);
        GpuFbdSetAttachmentSize(f, info.attachmentSize);
        GpuFbdSetEffectiveTileSize(f, static_cast<GpuFbdEffectiveTileSize>(info.effectiveTileSize));
        GpuFbdSetInputAttachmentMap(f, m_inputAttachmentMaps[i]);
        GpuFbdSetDepthInternalFormat(f, static_cast<GpuFbdDepthInternalFormat>(info.depthInternalFormat));
        GpuFbdSetDepthWriteFormat(f, static_cast<GpuFbdDepthWriteFormat>(info.depthWriteFormat));
        GpuFbdSetDepthClearValue(f, info.depthClearValue);
        GpuFbdSetStencilClearValue(f, info.stencilClearValue);
        GpuFbdSetOneBinEnable(f, GpuFbdOneBinEnable{info.oneBinEnable});
        GpuFbdSetVrEnable(f, GpuFbdVrEnable{info.vrEnable});
        GpuFbdSetNoDepth(f, GpuFbdNoDepth{info.noDepth});
        // Members share one coarse-Z buffer when they store the same bound;
        // a member storing the other bound cannot use it at all.
        if (i != 0 && firstCz && GpuFbdGetCzEnable(f) != 0) {
            if (GpuFbdGetCzStoreZminAsMajor(f) == firstZminAsMajor) {
                GpuFbdSetCzWriteAddress(f, GpuFbdGetCzWriteAddress(first));
                GpuFbdSetCzWriteRowStride(f, GpuFbdGetCzWriteRowStride(first));
                GpuFbdSetCzWriteSurfaceStride(f, GpuFbdGetCzWriteSurfaceStride(first));
            } else {
                GpuFbdSetCzEnable(f, GpuFbdCzEnable{0});
                GpuFbdSetCzWriteAddress(f, 0);
                GpuFbdSetCzWriteRowStride(f, 0);
                GpuFbdSetCzWriteSurfaceStride(f, 0);
                GpuFbdSetDzEnable(f, GpuFbdDzEnable{0});
            }
        }
    }
    // Links are written once every member holds its final render-target
    // count, which the link word carries.
    for (uint64_t i = 0; i < m_fbds.Size(); ++i) {
        // The modulo closes the ring: the last descriptor points back to the first, and a lone
        // descriptor points to itself.
        const GpuFbd* next = m_fbds[(i + 1) % m_fbds.Size()];
        GpuFbdSetNextFbdPointer(m_fbds[i], GpuFbdGetPointerWord(next, AddressOf(next) & LOW_ADDRESS_MASK));
    }
}

void Superbin::AppendReservedHeapPtrs(CommandListPool& pool)
{
    for (JitMem* block : m_jitMems) {
        if (m_position.IsValid() && !m_position->AppendJitMem(block, JIT_MEM_ALLOC_BEFORE)) {
            KREL_LOG_ERROR(LOG_MODULE_CORE, "command list cannot take another JIT memory requirement");
            // The error is left on the pool because this method returns nothing; the remaining
            // blocks are skipped.
            pool.SetError();
            return;
        }
        pool.AppendJitMem(block, JIT_MEM_FREE_AFTER);
    }
}

void Superbin::WrapUp(CommandListPool* pool, GpuRjd* rjd)
{
    // With nothing reserved, the job is left untouched, and no JIT block can be pending since
    // blocks are only added together with a descriptor.
    if (m_fbds.Empty()) {
        Cleanup();
        return;
    }
    SuperbinFbdInfo info{};
    if (m_depthStencilFormat != 0) {
        info.depthInternalFormat = static_cast<uint32_t>(FormatQuery::GetDepthInternalFormat(m_depthStencilFormat));
    }
    info.depthWriteFormat =
        m_depthStencilFormat == 0 ? NO_DEPTH_WRITE_FORMAT : FormatQuery::GetDepthWriteFormat(m_depthStencilFormat);
    // These values must be gathered before StringFbdsTogether overwrites them in every descriptor.
    // The clear values come from the first descriptor that has depth, and stay zero if none has.
    bool clearTaken = false;
    info.oneBinEnable = 1;
    info.vrEnable = 1;
    for (const GpuFbd* f : m_fbds) {
        if (!clearTaken && GpuFbdGetNoDepth(f) == 0) {
            info.depthClearValue = GpuFbdGetDepthClearValue(f);
            info.stencilClearValue = GpuFbdGetStencilClearValue(f);
            clearTaken = true;
        }
        // One descriptor without the feature turns it off for the whole ring, since all members
        // receive the same setting.
        info.oneBinEnable &= GpuFbdGetOneBinEnable(f) != 0 ? 1U : 0U;
        info.vrEnable &= GpuFbdGetVrEnable(f) != 0 ? 1U : 0U;
    }
    info.subpassDependency = m_subpassDependency;
    // With the switch on, the mask given to SetSubpassDependency is ignored and every member
    // simply waits for the one before it.
    if (Rirar::MdcIsSwitchOn(Rirar::kSwitchDisableSubpassDependency)) {
        KREL_LOG_INFO(LOG_MODULE_CORE, "SubpassDependency optimization is disabled");
        info.subpassDependency = ChainedDependency(m_amount);
    }
    info.effectiveTileSize = m_effectiveTileSize;
    info.attachmentSize = m_attachmentSize;
    info.noDepth = m_depthStencilFormat == 0 ? 1 : 0;
    StringFbdsTogether(info);
    if (pool != nullptr) {
        AppendReservedHeapPtrs(*pool);
    }
    if (rjd != nullptr) {
        const GpuFbd* first = m_fbds[0];
        // Read back from the descriptor, so this must follow StringFbdsTogether, which writes the
        // final tile size.
        const Gpu::TileDimensions tile = Gpu::FbdTileDimensions(GpuFbdGetEffectiveTileSize(first));
        // Guards the divisions below. They turn pixel bounds into tile indices: with tiles 64
        // wide, a pixel x of 130 becomes 130 / 64 = 2.
        if (tile.width != 0 && tile.height != 0) {
            GpuRjdSetBoundMinX(rjd, GpuFbdGetBboxMinX(first) / tile.width);
            GpuRjdSetBoundMinY(rjd, GpuFbdGetBboxMinY(first) / tile.height);
            GpuRjdSetBoundMaxX(rjd, GpuFbdGetBboxMaxX(first) / tile.width);
            GpuRjdSetBoundMaxY(rjd, GpuFbdGetBboxMaxY(first) / tile.height);
        }
        GpuRjdSetFbdPtr(rjd, AddressOf(first));
        GpuRjdSetRtNumber(rjd, static_cast<GpuRjdRtNumber>(GpuFbdGetRtNumber(first)));
    }
    Cleanup();
}

void Superbin::Cleanup()
{
    m_amount = 0;
    m_sampleCount = 0;
    m_depthStencilFormat = 0;
    // UpdateOutputAttachmentIndex only ever raises this value, so a leftover index of 5 would hold
    // the next group to size code 0 and its smaller bit budget.
    m_maxOutputAttachmentIndex = 0;
    m_attachmentSize = ATTACHMENT_SIZE_SMALL;
    m_effectiveTileSize = EFFECTIVE_TILE_SIZE_UNSET;
    m_inputAttachmentMaps.Clear();
    m_fbds.Clear();
    m_jitMems.Clear();
    m_position.Clear();
    m_registeredRtds.Clear();
}

}  // namespace Core
