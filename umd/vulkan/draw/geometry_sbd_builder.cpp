// The shader-binding descriptors of the geometry emulation's compute
// passes.  Each pass's job carries a copy of the pass's prebuilt compute
// stage descriptor; the binding descriptor inside that copy is filled here
// per draw.
#include <cstring>

#include "umd/desc/cjd.h"
#include "umd/desc/sbd.h"
#include "umd/mmngr/command_memory_allocator.h"
#include "umd/utils/core/bits.h"
#include "umd/utils/dbg/dbg_log.h"
#include "umd/utils/secure/securec.h"
#include "umd/vulkan/cmdbuf/recording_state.h"
#include "umd/vulkan/draw/geometry_sbd_builder.h"

namespace Core {

namespace {

namespace Sbd = DescLayout::Sbd;

constexpr uint32_t CSHARP_BYTES = 16;
constexpr uint32_t SSHARP_BYTES = 16;
constexpr uint32_t TSHARP_BYTES = 32;
// A texture table in the expanded form follows each descriptor with its
// extension record.
constexpr uint32_t TSHARP_EXPANDED_BYTES = 64;
constexpr uint32_t TABLE_ALIGNMENT = 32;
constexpr uint32_t BUFFER_ALIGNMENT = 16;
// A binding descriptor's count fields hold 1 to 16 entries.
constexpr uint32_t MAX_TABLE_ENTRIES = 16;
// The dirty bits a geometry pass's binding reports.
constexpr uint32_t GS_SBD_CHANGED = 0xB;
constexpr uint32_t SBD_BYTES = Sbd::BITS / 8;
// A uniform location packs the buffer number in its top 4 bits and the byte offset in the low 28:
// 0x20000040 is offset 0x40 of buffer 2.
constexpr uint32_t UNIFORM_BUFFER_SHIFT = 28;
constexpr uint32_t UNIFORM_OFFSET_MASK = 0x0FFFFFFF;
constexpr uint32_t DESCRIPTOR_INDEX_MASK = 0xFFFF;

constexpr uint32_t GS_UNIFORM_SLOT = GetSetIndex(SHADER_KIND_GEOMETRY, DESCRIPTOR_TYPE_UNIFORM);
constexpr uint32_t GS_SAMPLER_SLOT = GetSetIndex(SHADER_KIND_GEOMETRY, DESCRIPTOR_TYPE_SAMPLER);
constexpr uint32_t GS_TEXTURE_SLOT = GetSetIndex(SHADER_KIND_GEOMETRY, DESCRIPTOR_TYPE_TEXTURE);
constexpr uint32_t GS_STORAGE_SLOT = GetSetIndex(SHADER_KIND_GEOMETRY, DESCRIPTOR_TYPE_IMAGE);
// These slots index both the set addresses and the per-slot states, so a renumbering of the shader
// kinds or descriptor types stops the build here instead of binding the wrong table.
static_assert(GS_UNIFORM_SLOT == 19 && GS_SAMPLER_SLOT == 15 && GS_TEXTURE_SLOT == 16 && GS_STORAGE_SLOT == 17);

// The null table: address 0, one entry.
constexpr unsigned EmptyTable()
{
    return Sbd::Csharp::Pack(0U, 1U);
}

unsigned TableWord(uint64_t address, uint32_t count)
{
    // The address goes in as a 32-bit number of 16-byte units, so 0x12340 becomes 0x1234. The
    // table must lie below 2^36 and be 16-byte aligned, or address bits are lost.
    return Sbd::Csharp::Pack(static_cast<unsigned>(address >> 4), count);
}

uint8_t* AllocZeroed(CommandMemAllocator& allocator, uint64_t bytes, uint32_t alignment)
{
    // Same-VA memory has one address for CPU and GPU, which is why callers can write through the
    // returned pointer and also store it in descriptors. The zero fill matters too: uniforms that
    // no map names read as zero in the copies.
    const uint64_t address = allocator.AllocSameVa(bytes, alignment, DEV_MEM_TYPE_CMD_SAME_VA, nullptr);
    if (address == 0) {
        return nullptr;
    }
    auto* memory = reinterpret_cast<uint8_t*>(address);
    (void)memset_s(memory, bytes, 0, bytes);
    return memory;
}

template <typename E>
void WriteTable(E& encoder, uint32_t type, unsigned word)
{
    switch (type) {
        case DESCRIPTOR_TYPE_SAMPLER:
            EncUtil::SetDesc<Sbd::Ssharp>(encoder, word, 0);
            break;
        case DESCRIPTOR_TYPE_TEXTURE:
            EncUtil::SetDesc<Sbd::Tsharp>(encoder, word, 0);
            break;
        case DESCRIPTOR_TYPE_IMAGE:
            EncUtil::SetDesc<Sbd::Usharp>(encoder, word, 0);
            break;
        default:
            EncUtil::SetDesc<Sbd::Csharp>(encoder, word, 0);
            break;
    }
}

// A copy of the geometry program's constant buffers in CS2's layout: each
// mapped uniform's bytes moved from where the geometry program keeps them
// to where CS2 reads them.  Returns the table, null with `error` set.
uint8_t* CopyConstantBuffers(CommandMemAllocator& allocator, const BoundPipelineInfo& state, const GlesSetState& slot,
                             const CspcSbdInfo& cspc, ErrorCode& error)
{
    const uint32_t n = static_cast<uint32_t>(cspc.bufferSizes.Size());
    if (n > MAX_TABLE_ENTRIES) {
        error = LogFail(EC_FAILURE, LOG_LEVEL_ERROR, LOG_MODULE_CORE,
                        "Geometry CS2 program has %u constant buffers; 16 fit.", n);
        return nullptr;
    }
    uint8_t* table = AllocZeroed(allocator, uint64_t{n} * CSHARP_BYTES, TABLE_ALIGNMENT);
    if (table == nullptr) {
        error = EC_OUT_OF_HOST_MEMORY;
        return nullptr;
    }
    // Every buffer is allocated and entered in the table before any uniform moves, since the copy
    // loop below finds its destinations by reading the addresses back from the table.
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t size = cspc.bufferSizes[i];
        // An empty buffer still gets one byte and so an address, while its recorded size stays 0;
        // the bound check below then lets nothing be copied into it.
        uint8_t* buffer = AllocZeroed(allocator, size == 0 ? 1 : size, BUFFER_ALIGNMENT);
        if (buffer == nullptr) {
            error = EC_OUT_OF_HOST_MEMORY;
            return nullptr;
        }
        const uint64_t address = reinterpret_cast<uint64_t>(buffer);
        (void)memcpy_s(table + uint64_t{i} * CSHARP_BYTES, sizeof(address), &address, sizeof(address));
        (void)memcpy_s(table + uint64_t{i} * CSHARP_BYTES + 8, sizeof(size), &size, sizeof(size));
    }
    const auto maps = cspc.locationMaps.Find(DESCRIPTOR_TYPE_UNIFORM);
    if (maps == cspc.locationMaps.End()) {
        return table;
    }
    // The geometry program's own table is read by the CPU here, so its address must not be zero;
    // BuildCs2SbdGles tests that before it calls.
    const auto* source = reinterpret_cast<const uint8_t*>(state.setAddresses[GS_UNIFORM_SLOT]);
    // The key is the location in CS2, the value the one in the geometry program, and extents are
    // looked up by the CS2 location. With to = 0x10000020, from = 0x30000100 and an extent of 16,
    // 16 bytes go from offset 0x100 of the geometry program's buffer 3 to offset 0x20 of CS2
    // buffer 1.
    for (const auto& [to, from] : maps->second) {
        const auto extent = cspc.uniformExtents.find(to);
        // A location without an extent counts as 0 bytes: its buffers and offsets are still
        // checked, but nothing is copied.
        const uint32_t bytes = extent != cspc.uniformExtents.end() ? extent->second : 0;
        const uint32_t toBuffer = to >> UNIFORM_BUFFER_SHIFT;
        const uint32_t fromBuffer = from >> UNIFORM_BUFFER_SHIFT;
        const uint32_t toOffset = to & UNIFORM_OFFSET_MASK;
        const uint32_t fromOffset = from & UNIFORM_OFFSET_MASK;
        if (toBuffer >= n || fromBuffer >= slot.count) {
            error = LogFail(EC_FAILURE, LOG_LEVEL_ERROR, LOG_MODULE_CORE,
                            "Geometry CS2 uniform at 0x%x reads buffer %u of %u.", to, fromBuffer, slot.count);
            return nullptr;
        }
        uint64_t fromAddress = 0;
        uint32_t fromSize = 0;
        (void)memcpy_s(&fromAddress, sizeof(fromAddress), source + uint64_t{fromBuffer} * CSHARP_BYTES,
                       sizeof(fromAddress));
        (void)memcpy_s(&fromSize, sizeof(fromSize), source + uint64_t{fromBuffer} * CSHARP_BYTES + 8, sizeof(fromSize));
        // The sums below are taken in 64 bits: an offset can reach 0x0FFFFFFF and an extent can
        // fill 32 bits, so a 32-bit sum could wrap and pass the test.
        const uint32_t toSize = cspc.bufferSizes[toBuffer];
        // Both ends are bounded by their own buffers' sizes.
        if (fromAddress == 0 || uint64_t{fromOffset} + bytes > fromSize || uint64_t{toOffset} + bytes > toSize) {
            error = LogFail(EC_FAILURE, LOG_LEVEL_ERROR, LOG_MODULE_CORE,
                            "Geometry CS2 uniform at 0x%x of %u bytes lies outside its buffers.", to, bytes);
            return nullptr;
        }
        uint64_t toAddress = 0;
        (void)memcpy_s(&toAddress, sizeof(toAddress), table + uint64_t{toBuffer} * CSHARP_BYTES, sizeof(toAddress));
        // An offset equal to the buffer's size passes the check when the extent is 0; skipping the
        // copy avoids a call with no room at the destination.
        if (bytes != 0) {
            (void)memcpy_s(reinterpret_cast<uint8_t*>(toAddress) + toOffset, toSize - toOffset,
                           reinterpret_cast<const uint8_t*>(fromAddress) + fromOffset, bytes);
        }
    }
    return table;
}

// A copy of the geometry program's sampler or texture table holding, at
// each CS2 index, the descriptor the same-named geometry symbol uses.
uint8_t* CopyDescriptors(CommandMemAllocator& allocator, uint64_t source, uint32_t sourceCount, uint32_t sourceStride,
                         uint32_t entryBytes, const std::map<unsigned, unsigned>& map, ErrorCode& error)
{
    // The map's size is also the table's size, so the CS2 indices have to run from 0 without gaps:
    // with three entries, an index of 3 fails the check below.
    const uint32_t m = static_cast<uint32_t>(map.size());
    if (m > MAX_TABLE_ENTRIES) {
        error = LogFail(EC_FAILURE, LOG_LEVEL_ERROR, LOG_MODULE_CORE,
                        "Geometry CS2 program reads %u samplers; 16 fit.", m);
        return nullptr;
    }
    uint8_t* table = AllocZeroed(allocator, uint64_t{m} * entryBytes, TABLE_ALIGNMENT);
    if (table == nullptr) {
        error = EC_OUT_OF_HOST_MEMORY;
        return nullptr;
    }
    for (const auto& [to, from] : map) {
        // Only the low 16 bits of a location are the index. Source and target may step
        // differently: in an expanded texture table, index 2 is read at byte 128 and its first 32
        // bytes land at toIndex times 32, which leaves the extension record behind.
        const uint32_t toIndex = to & DESCRIPTOR_INDEX_MASK;
        const uint32_t fromIndex = from & DESCRIPTOR_INDEX_MASK;
        if (toIndex >= m || fromIndex >= sourceCount) {
            error = LogFail(EC_FAILURE, LOG_LEVEL_ERROR, LOG_MODULE_CORE,
                            "Geometry CS2 descriptor %u (from %u of %u) lies outside its table.", toIndex, fromIndex,
                            sourceCount);
            return nullptr;
        }
        (void)memcpy_s(table + uint64_t{toIndex} * entryBytes, entryBytes,
                       reinterpret_cast<const uint8_t*>(source) + uint64_t{fromIndex} * sourceStride, entryBytes);
    }
    return table;
}

}  // namespace

template <ShaderKind K, unsigned... P>
void BuildSbdGlesInternal(DirectSbdEncoder& encoder, uint32_t& changeMask, ResourceInfo& info)
{
    static_assert(K == SHADER_KIND_GEOMETRY && sizeof...(P) == 1, "the direct form serves the geometry pass");
    if (info.pipelineInfo == nullptr || info.pipelineInfo->m_glesSetStates == nullptr) {
        return;
    }
    BoundPipelineInfo& state = *info.pipelineInfo;
    constexpr uint32_t ORDER[] = {DESCRIPTOR_TYPE_UNIFORM, DESCRIPTOR_TYPE_SAMPLER, DESCRIPTOR_TYPE_TEXTURE,
                                  DESCRIPTOR_TYPE_IMAGE};
    for (const uint32_t type : ORDER) {
        const uint32_t index = GetSetIndex(K, type);
        GlesSetState& slot = state.m_glesSetStates[index];
        const uint64_t table = state.setAddresses[index];
        // A slot has three outcomes. A bound table is packed each time; the first build without
        // one packs the null table and sets nullWritten; further builds without one pack nothing.
        // A bound table resets the mark, so the next loss of the table writes the null again.
        bool packed = true;
        unsigned word = 0;
        if (table != 0) {
            word = TableWord(table, slot.count);
            slot.nullWritten = 0;
        } else if (slot.nullWritten == 1) {
            packed = false;
        } else {
            word = EmptyTable();
            slot.nullWritten = 1;
        }
        if (packed) {
            WriteTable(encoder, type, word);
            // The form flag travels with the texture table because it decides the stride of the
            // entries, 64 bytes expanded or 32 plain.
            if (type == DESCRIPTOR_TYPE_TEXTURE) {
                GpuSbdSetTsharpExpFormEncode(encoder, state.m_textureSetExpanded ? 1U : 0U, 0);
            }
            changeMask |= GS_SBD_CHANGED;
        }
        // BuildCs2SbdGles rebuilds only slots whose dirty byte is 1 and leaves the byte alone, so
        // this is where the mark ends. CS2 and CS3 of a draw have to be built before CS4, or they
        // would find the slots unchanged and skip their copies.
        slot.dirty = 0;
    }
}

template void BuildSbdGlesInternal<SHADER_KIND_GEOMETRY, 0>(DirectSbdEncoder&, uint32_t&, ResourceInfo&);

template <typename E>
ErrorCode BuildCs2SbdGles(E& encoder, ResourceInfo& info, CommandMemAllocator& allocator, const CspcSbdInfo& cspc)
{
    if (info.pipelineInfo == nullptr || info.pipelineInfo->m_glesSetStates == nullptr) {
        return LogFail(EC_FAILURE, LOG_LEVEL_ERROR, LOG_MODULE_CORE, "Geometry CS2 binding has no bound program.");
    }
    BoundPipelineInfo& state = *info.pipelineInfo;
    ErrorCode error = EC_SUCCESS;
    const GlesSetState& uniforms = state.m_glesSetStates[GS_UNIFORM_SLOT];
    // The dirty byte is read but not cleared, so building CS2 does not keep CS3 from seeing the
    // same change; each of the two makes its own copy.
    if (uniforms.dirty == 1) {
        if (state.setAddresses[GS_UNIFORM_SLOT] != 0 && cspc.bufferSizes.Size() != 0) {
            const uint8_t* table = CopyConstantBuffers(allocator, state, uniforms, cspc, error);
            if (table == nullptr) {
                return error;
            }
            state.overrideCsharpTable = table;
            EncUtil::SetDesc<Sbd::Csharp>(
                encoder, TableWord(reinterpret_cast<uint64_t>(table), static_cast<uint32_t>(cspc.bufferSizes.Size())),
                0);
        } else {
            EncUtil::SetDesc<Sbd::Csharp>(encoder, EmptyTable(), 0);
        }
    }
    // Samplers and textures share this one map: a texture is taken to have the same index as its
    // sampler, in the geometry program's tables and in CS2's. Both copies therefore have the same
    // entry count, and a program without the map gets null tables for both.
    const auto samplerMap = cspc.locationMaps.Find(DESCRIPTOR_TYPE_SAMPLER);
    const bool mapped = samplerMap != cspc.locationMaps.End();
    const GlesSetState& samplers = state.m_glesSetStates[GS_SAMPLER_SLOT];
    if (samplers.dirty == 1) {
        const uint64_t source = state.setAddresses[GS_SAMPLER_SLOT];
        if (source != 0 && mapped) {
            const uint8_t* table =
                CopyDescriptors(allocator, source, samplers.count, SSHARP_BYTES, SSHARP_BYTES, samplerMap->second, error);
            if (table == nullptr) {
                return error;
            }
            EncUtil::SetDesc<Sbd::Ssharp>(
                encoder, TableWord(reinterpret_cast<uint64_t>(table), static_cast<uint32_t>(samplerMap->second.size())),
                0);
        } else {
            EncUtil::SetDesc<Sbd::Ssharp>(encoder, EmptyTable(), 0);
        }
    }
    const GlesSetState& textures = state.m_glesSetStates[GS_TEXTURE_SLOT];
    if (textures.dirty == 1) {
        // The copy holds plain texture descriptors whatever form the
        // geometry program's table has.
        GpuSbdSetTsharpExpFormEncode(encoder, 0U, 0);
        const uint64_t source = state.setAddresses[GS_TEXTURE_SLOT];
        if (source != 0 && mapped) {
            const uint32_t stride = state.m_textureSetExpanded ? TSHARP_EXPANDED_BYTES : TSHARP_BYTES;
            const uint8_t* table =
                CopyDescriptors(allocator, source, textures.count, stride, TSHARP_BYTES, samplerMap->second, error);
            if (table == nullptr) {
                return error;
            }
            EncUtil::SetDesc<Sbd::Tsharp>(
                encoder, TableWord(reinterpret_cast<uint64_t>(table), static_cast<uint32_t>(samplerMap->second.size())),
                0);
        } else {
            EncUtil::SetDesc<Sbd::Tsharp>(encoder, EmptyTable(), 0);
        }
    }
    return EC_SUCCESS;
}

template ErrorCode BuildCs2SbdGles<DirectSbdEncoder>(DirectSbdEncoder&, ResourceInfo&, CommandMemAllocator&,
                                                     const CspcSbdInfo&);

ErrorCode GeometryShader::BuildPassSbd(Pass pass, CommandMemAllocator& allocator, ResourceInfo& info, GpuCjd& job,
                                       uint64_t storage, uint32_t storageCount) const
{
    // The job stores only 32 bits of the stage descriptor's address, and the job's own address
    // supplies the rest. The job must already point at its own copy of the descriptor, since the
    // writes below land in it.
    const unsigned low = GpuCjdGetCsdPtr(&job);
    if (low == 0) {
        return LogFail(EC_FAILURE, LOG_LEVEL_ERROR, LOG_MODULE_CORE, "Geometry pass job has no stage descriptor.");
    }
    if (storageCount > MAX_TABLE_ENTRIES) {
        return LogFail(EC_FAILURE, LOG_LEVEL_ERROR, LOG_MODULE_CORE,
                       "Geometry pass binds %u storage descriptors; 16 fit.", storageCount);
    }
    // Same-VA memory: the descriptor's GPU address is its CPU address too.
    auto* csd = reinterpret_cast<GpuCsd*>(
        Utils::GpuDescriptorAddrGet64addrFrom32addr(reinterpret_cast<unsigned long>(&job), low));
    // The encoder and the GpuSbdSet calls below write the same bytes inside the job's descriptor,
    // so where both touch a field the later one wins.
    uint8_t* bytes = GpuCsdGetCsSbd(csd);
    auto* sbd = reinterpret_cast<GpuSbd*>(bytes);
    if (m_apiMode == ApiMode::GLES) {
        DirectSbdEncoder encoder(nullptr, bytes, SBD_BYTES, 0);
        if (pass == Pass::CS4) {
            // Creation refused programs whose tables overflow the count
            // fields; a bound set beyond them is refused here too.
            for (const uint32_t type : {DESCRIPTOR_TYPE_UNIFORM, DESCRIPTOR_TYPE_SAMPLER, DESCRIPTOR_TYPE_TEXTURE,
                                        DESCRIPTOR_TYPE_IMAGE}) {
                const uint32_t index = GetSetIndex(KIND, type);
                const BoundPipelineInfo* bound = info.pipelineInfo;
                // A missing program passes this loop, and BuildSbdGlesInternal then returns
                // without writing; for CS2 and CS3 the same state is an error.
                if (bound != nullptr && bound->m_glesSetStates != nullptr && bound->setAddresses[index] != 0 &&
                    bound->m_glesSetStates[index].count > MAX_TABLE_ENTRIES) {
                    return LogFail(EC_FAILURE, LOG_LEVEL_ERROR, LOG_MODULE_CORE,
                                   "Geometry CS4 binds a table of %u descriptors; 16 fit.",
                                   unsigned{bound->m_glesSetStates[index].count});
                }
            }
            uint32_t changed = 0;
            BuildSbdGlesInternal<SHADER_KIND_GEOMETRY, 0>(encoder, changed, info);
        } else {
            if (m_info.cspcSbdInfo == nullptr) {
                return LogFail(EC_FAILURE, LOG_LEVEL_ERROR, LOG_MODULE_CORE,
                               "Geometry shader without dynamic passes has no CS2 binding.");
            }
            const ErrorCode result = BuildCs2SbdGles(encoder, info, allocator, *m_info.cspcSbdInfo);
            if (result != EC_SUCCESS) {
                return result;
            }
        }
    } else {
        // Outside GLES each pass has its own internal uniform layout, and CS4 falls to the last
        // choice, the shader's m_internalUniformInfo.
        const InternalUniformInfo& uniforms = pass == Pass::CS2   ? m_cs2InternalUniforms
                                              : pass == Pass::CS3 ? m_cs3InternalUniforms
                                                                  : m_internalUniformInfo;
        CsharpInfo csharp;
        const ErrorCode result = CommonBuildInternalUniforms(info, allocator, KIND, uniforms, csharp);
        if (result != EC_SUCCESS) {
            return result;
        }
        // Every job starts from the prebuilt descriptor, whose count reads
        // as one buffer: the pass's own count is written whenever it has
        // buffers, not only when it changed since the last build.
        if (uniforms.csharpCount != 0) {
            GpuSbdSetCsharpCount(sbd, uniforms.csharpCount);
        }
        // An address of -1 means there is none to write, and the field keeps its prebuilt value.
        // Unlike the storage address below, this one is stored without a shift, so it must already
        // count in the field's units.
        if (csharp.address != -1) {
            GpuSbdSetCsharpAddr(sbd, static_cast<unsigned int>(csharp.address));
        }
    }
    // This has to follow the table writes: for a GLES CS4 it replaces the image table
    // BuildSbdGlesInternal may just have bound. The address comes in bytes, 16-byte aligned, and
    // is stored in units of 16, so 0x8000 becomes 0x800. With a count of 0 the earlier binding
    // stays.
    if (storageCount != 0) {
        GpuSbdSetUsharpAddr(sbd, static_cast<unsigned int>(storage >> 4));
        GpuSbdSetUsharpCount(sbd, storageCount);
    }
    return EC_SUCCESS;
}

ErrorCode GeometryShader::BuildCs2Sbd(CommandMemAllocator& allocator, ResourceInfo& info, GpuCjd& job,
                                      uint64_t storage, uint32_t storageCount) const
{
    return BuildPassSbd(Pass::CS2, allocator, info, job, storage, storageCount);
}

// In GLES this pass shares CS2's location maps and buffer sizes, so its program must read its
// bindings where CS2 does; outside GLES it has internal uniforms of its own.
ErrorCode GeometryShader::BuildCs3Sbd(CommandMemAllocator& allocator, ResourceInfo& info, GpuCjd& job,
                                      uint64_t storage, uint32_t storageCount) const
{
    return BuildPassSbd(Pass::CS3, allocator, info, job, storage, storageCount);
}

ErrorCode GeometryShader::BuildCs4Sbd(CommandMemAllocator& allocator, ResourceInfo& info, GpuCjd& job,
                                      uint64_t storage, uint32_t storageCount) const
{
    return BuildPassSbd(Pass::CS4, allocator, info, job, storage, storageCount);
}

}  // namespace Core
