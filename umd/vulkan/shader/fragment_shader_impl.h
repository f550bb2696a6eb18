// The fragment stage's templates over the pipeline memory and the
// encoders; included by fragment_shader.h only.
#ifndef UMD_VULKAN_SHADER_FRAGMENT_SHADER_IMPL_H
#define UMD_VULKAN_SHADER_FRAGMENT_SHADER_IMPL_H

#include "umd/utils/dbg/dbg_log.h"
#include "umd/vulkan/shader/stage/descriptor_setters.h"
#include "umd/vulkan/shader/stage/instruction_buffer.h"

namespace Core {

namespace FragmentDetail {

constexpr unsigned PSO = DescLayout::Pso::STATE_BASE_BIT;
constexpr unsigned FSD = DescLayout::Fsd::STATE_BASE_BIT;
constexpr unsigned DSD = DescLayout::Dsd::STATE_BASE_BIT;
// The ISD lies inside the pipeline-state object, so its base is the PSO's bit base plus the
// member's offset. The Nad and Pfd element offsets are computed from this base, not from the PSO's
// own.
constexpr unsigned ISD = DescLayout::Pso::STATE_BASE_BIT + DescLayout::Pso::Isd::offset;
constexpr unsigned RSD = DescLayout::Rsd::STATE_BASE_BIT;
constexpr unsigned VSD = DescLayout::Vsd::STATE_BASE_BIT;
constexpr uint32_t CODE_ALIGNMENT = 64;
constexpr uint32_t TLS_USAGE_FRAGMENT = 2;
// Compared with a qualifier already masked by 0x38, so the whole storage field has to equal it:
// 0x11 masks to 0x10 and matches, 0x18 does not.
constexpr uint32_t STORAGE_SAMPLE = 0x10;

// GLES: what an earlier set-up may have left, cleared as eight merged
// words, then per element and the stage's extra enables.
template <typename Enc>
void ClearGlesFields(Enc& encoder)
{
    using namespace DescLayout;
    // Eight groups of three words each, so the slot numbers below advance by 3 and end at 21.
    // Adding a group means growing the array by three words as well.
    std::array<unsigned int, 24> words{};
    using E = PayloadEncoder<1, CommandPayloads>;
    EncUtil::SetDesc<E, 0, RSD, Core::MergeDesc<Core::MergeDesc<Rsd::RvsFlatAttrMask>>>(words, 0U);
    EncUtil::SetDesc<E, 3, RSD, Core::MergeDesc<Core::MergeDesc<Rsd::RvsPerspAttrMask>>>(words, 0U);
    EncUtil::SetDesc<E, 6, DSD, Core::MergeDesc<Dsd::OutputFlagGroup>>(words, 0U);
    EncUtil::SetDesc<E, 9, DSD, Core::MergeDesc<Dsd::LoadGroup>>(words, 0U);
    EncUtil::SetDesc<E, 12, FSD, Core::MergeDesc<Core::MergeDesc<Fsd::InputDstClr>>>(words, 0U);
    EncUtil::SetDesc<E, 15, ISD, Core::MergeDesc<Isd::AttrCounts>>(words, 0U);
    EncUtil::SetDesc<E, 18, ISD, Core::MergeDesc<Isd::PebContents>>(words, 0U);
    EncUtil::SetDesc<E, 21, PSO, Core::MergeDesc<Pso::RvsPerspProtectMaskGroup>>(words, 0U);
    encoder.AppendPayload(words);
    for (unsigned i = 0; i < Isd::NAD_COUNT; ++i) {
        GpuNadSetInsertRcpWEncode(encoder, GpuNadInsertRcpW{0}, GpuIsdGetNadArrayElemOffset(i, ISD));
    }
    for (unsigned i = 0; i < Isd::PFD_COUNT; ++i) {
        EncUtil::SetDesc<Pfd::ReuseReduct>(encoder, 0U, GpuIsdGetPfdArrayElemOffset(i, ISD));
    }
    ClearBooleanFieldImpFs(encoder);
}

// A low-precision render target: the kind pair names result 0, 3 or 6.
inline bool LowPrecisionKinds(uint32_t first, uint32_t second, bool& known)
{
    struct Row {
        uint32_t first;
        uint32_t second;
        uint32_t result;
    };
    // The pairs (1,1), (2,1) and (3,1) map to result 0 or 3 and count as low precision. The other
    // rows are known but not low, and (3,3) has no row at all.
    static constexpr Row ROWS[] = {{1, 2, 1}, {1, 1, 0}, {1, 3, 2}, {2, 1, 3},
                                   {2, 2, 4}, {2, 3, 5}, {3, 1, 3}, {3, 2, 4}};
    for (const Row& r : ROWS) {
        if (r.first == first && r.second == second) {
            known = true;
            return r.result == 0 || r.result == 3 || r.result == 6;
        }
    }
    // An unlisted pair is told apart from a listed one that is not low, so that EncodeFsd can
    // leave the target's flag untouched.
    known = false;
    return false;
}

// Null when the stage is built without state info or subpass facts; InitInternal passes that null
// on to FsOutputSize.
inline const VkFormat* LinkFormats(const ShaderExtraInfo& extra)
{
    return extra.stateInfo != nullptr && extra.stateInfo->subpassFacts != nullptr
               ? extra.stateInfo->subpassFacts->colorFormats
               : nullptr;
}

// The map travels in the extra info under a less specific pointer type. It may be null, so callers
// test it before adding a feature.
inline VariantBuildInfoMap* FeatureMap(const ShaderExtraInfo& extra)
{
    return static_cast<VariantBuildInfoMap*>(extra.variantBuildInfos);
}

}  // namespace FragmentDetail

// Turns the bound resources and the selection flags into a variant key. The key goes back into
// GetInfo and GetEbinInfo, where InfoIndex extracts the status again.
template <typename Select>
uint32_t FragmentShader::GetVariant(const Select& select) const
{
    // A stage without variants filled only the plain slot, and InfoIndex then picks that slot
    // whatever the key is, so 0 is sufficient.
    if (!m_hasVariants) {
        return 0;
    }
    bool afApplies = false;
    bool blend = false;
    // A selection type that lacks either member compiles this block away and yields status 1:
    // plain code, no blend call.
    if constexpr (requires { select.selectFlags; select.resources; }) {
        if (HasAfVariant(m_afInfo) && select.resources != nullptr) {
            // The untyped pointer is read as an array of AF_DESCRIPTOR_SLOTS pointers, so a caller
            // that passes resources must supply that many slots.
            afApplies = CanUseAf(*static_cast<const void* const (*)[AF_DESCRIPTOR_SLOTS]>(select.resources),
                                 *m_afInfo, m_apiMode);
        }
        blend = m_apiMode == ApiMode::GLES && (select.selectFlags & VARIANT_SELECT_BLEND) != 0;
    }
    // The filter bit is inverted: 0 means filtered. A GLES draw that blends by program gets 2 when
    // the filter applies and 3 when it does not. Even statuses therefore belong to the filtered
    // executable, which GetEbinInfo relies on.
    const uint32_t status = (afApplies ? 0U : 1U) | (blend ? FS_STATUS_BLEND_CALL : 0U);
    return GetFeatureKey(VARIANT_FEATURE_ADVANCED_FILTER, status);
}

template <typename Memory>
ErrorCode FragmentShader::Init(const cmpbe_chunk_DBS2& root, Encoder&, Encoder& stageEncoder, Memory& memory,
                               ShaderExtraInfo& extra)
{
    const cmpbe_chunk_CFRA* cfra = root.fragment;
    if (cfra == nullptr) {
        KREL_LOG_ERROR(LOG_MODULE_CORE, "fragment shader: the container has no fragment chunk\n");
        return EC_FAILURE;
    }
    // A stage loaded without a program (the loader's own checks) keeps its
    // program-wide figures to itself.
    ProgramStageInfo scratchProgram;
    uint32_t scratchTls = 0;
    if (extra.programInfo == nullptr) {
        extra.programInfo = &scratchProgram;
    }
    if (extra.tlsSizeLog2 == nullptr) {
        extra.tlsSizeLog2 = &scratchTls;
    }
    ErrorCode result = InitStage(*cfra, stageEncoder, memory, extra);
    // The scratch objects live in this call's frame, so the pointers go back to null on success
    // and failure alike; otherwise the caller's record would keep dangling addresses.
    if (extra.programInfo == &scratchProgram) {
        extra.programInfo = nullptr;
    }
    if (extra.tlsSizeLog2 == &scratchTls) {
        extra.tlsSizeLog2 = nullptr;
    }
    return result;
}

// Loads what the executables share, then builds either the filtered and plain pair or a single
// executable in the plain slot. The blend variants come last because they build on the finished
// result.
template <typename Memory>
ErrorCode FragmentShader::InitStage(const cmpbe_chunk_CFRA& chunk, Encoder& stageEncoder, Memory& memory,
                                    ShaderExtraInfo& extra)
{
    const cmpbe_chunk_CFRA* cfra = &chunk;
    ProgramStageInfo& program = *extra.programInfo;
    const PipelineLayout* layout = extra.stateInfo != nullptr ? extra.stateInfo->pipelineLayout : nullptr;
    extra.stageMask |= 1U << SHADER_KIND_FRAGMENT;
    // Decides where the encoded fields go: a separate stage keeps them in its own lists for Link
    // instead of writing to the stage encoder.
    if (program.separable) {
        m_seperate = true;
    }
    const cmpbe_chunk_CMMN& common = cfra->common;
    ErrorCode result = EC_SUCCESS;
    if (m_apiMode == ApiMode::GLES && common.pure_samplers.count != 0) {
        result = FillPureSamplerInfo(m_allocator, common.pure_samplers, m_pureSamplerInfo);
        if (result != EC_SUCCESS) {
            return result;
        }
    }
    result = ProcInternalUniforms(common, memory, program);
    if (result != EC_SUCCESS) {
        return result;
    }
    const cmpbe_chunk_EBIN* filtered = nullptr;
    const cmpbe_chunk_EBIN* plain = nullptr;
    // The last filtered executable and the first of the others are taken; further ones are
    // ignored.
    for (uint32_t i = 0; i < common.ebin_count && common.ebins != nullptr; ++i) {
        const cmpbe_chunk_EBIN& e = common.ebins[i];
        if (e.variant == EBIN_VARIANT_ADVANCED_FILTER) {
            filtered = &e;
        } else if (plain == nullptr) {
            plain = &e;
        }
    }
    // Without code there is nothing to describe to the hardware.
    if (filtered == nullptr && plain == nullptr) {
        KREL_LOG_ERROR(LOG_MODULE_CORE, "fragment shader: the chunk has no executable\n");
        return EC_FAILURE;
    }
    // The interface is loaded once and serves both executables, since the variables belong to the
    // chunk and not to an executable.
    Interface interface(m_allocator);
    result = LoadVariables(interface.inputs, common.inputs, true, m_apiMode, SHADER_KIND_FRAGMENT);
    if (result == EC_SUCCESS) {
        result = LoadVariables(interface.outputs, common.outputs, false, m_apiMode, SHADER_KIND_FRAGMENT);
    }
    if (result != EC_SUCCESS) {
        return result;
    }
    if (filtered != nullptr) {
        result = BuildAdvancedTextureFilterInfo(common, filtered->catf, layout, m_afInfo);
        if (result != EC_SUCCESS) {
            return result;
        }
    }
    // Two variants need all three: usable filter info and both executables. If the filter info
    // gives no variant, the plain executable is built alone and the filtered one is left out.
    if (HasAfVariant(m_afInfo) && filtered != nullptr && plain != nullptr) {
        result = BuildAfVariant(*filtered, *plain, *cfra, extra, memory, interface);
    } else {
        // With only a filtered executable, that code takes the plain slot and status. Its merge
        // limit starts at 1, the same cap BuildAfVariant gives a filtered program.
        if (plain == nullptr) {
            plain = filtered;
            if (extra.programVariant != nullptr) {
                extra.programVariant->maxDrawMergeCount = 1;
            }
        }
        // Receives the mask when the caller passed no program variant, because UpdateLduboMask
        // needs somewhere to write.
        uint32_t unusedMask = 0;
        UpdateTlsUsage(*plain, program.tlsUsage, FragmentDetail::TLS_USAGE_FRAGMENT);
        UpdateLduboMask(*plain, extra.programVariant != nullptr ? extra.programVariant->uniformStageMask : unusedMask,
                        SHADER_KIND_FRAGMENT);
        CommonInitInfo<Memory> info;
        info.common = &common;
        info.executable = plain;
        info.pipelineMemory = &memory;
        info.programInfo = &program;
        info.target = &m_ebinInfo;
        info.targetSlices = &m_ebinSlices;
        info.tlsSize = extra.tlsSizeLog2;
        info.pipelineLayout = layout;
        const InitInfo init{cfra, &interface, AF_STATUS_PLAIN};
        // An ordinary stage encodes straight into the program's stage encoder. A separate one
        // records the same fields into m_spData.words, inside a set opened and closed here.
        if (!m_seperate) {
            result = InitInternal(info, init, stageEncoder, extra);
        } else {
            CommandPayloads payloads(m_spData.words);
            Encoder encoder(&payloads);
            encoder.BeginSetDesc(0);
            result = InitInternal(info, init, encoder, extra);
            encoder.EndSetDesc();
            // The encode calls return nothing that is checked on the way, so a payload list that
            // failed to grow is detected once, after the set is closed.
            if (result == EC_SUCCESS && payloads.HasError()) {
                result = EC_OUT_OF_HOST_MEMORY;
            }
        }
        // Has to follow InitInternal: the limit depends on the executable's figures, and
        // m_ebinInfo is the target handed to that call.
        if (result == EC_SUCCESS && extra.programVariant != nullptr) {
            UpdateMaxMergeDrawCount(extra.programVariant->maxDrawMergeCount, m_ebinInfo);
        }
    }
    if (result != EC_SUCCESS) {
        return result;
    }
    return BuildBlendVariant(extra);
}

// Runs InitInternal once per executable, each time into a fresh record with its own payload, TLS
// usage, uniform mask and merge cap. The non-variant path puts these figures into the program-wide
// structures instead.
template <typename Memory>
ErrorCode FragmentShader::BuildAfVariant(const cmpbe_chunk_EBIN& filtered, const cmpbe_chunk_EBIN& plain,
                                         const cmpbe_chunk_CFRA& cfra, ShaderExtraInfo& extra, Memory& memory,
                                         Interface& interface)
{
    // From here on InfoIndex honours the status in a variant key instead of always choosing the
    // plain slot.
    m_hasVariants = true;
    const PipelineLayout* layout = extra.stateInfo != nullptr ? extra.stateInfo->pipelineLayout : nullptr;
    // A separate stage keeps its records for Link; a GLES stage keeps them
    // until its blend records join them.
    VariantBuildList local(m_allocator);
    const bool keep = m_seperate || m_apiMode == ApiMode::GLES;
    VariantBuildList& list = keep ? m_spData.variantBuildInfos : local;
    const struct {
        const cmpbe_chunk_EBIN* executable;
        uint32_t status;
        EbinInfo* target;
        RmuSliceVector* slices;
    } builds[] = {{&filtered, AF_STATUS_FILTERED, &m_afEbinInfo, &m_afSlices},
                  {&plain, AF_STATUS_PLAIN, &m_ebinInfo, &m_ebinSlices}};
    // The filtered build comes first, so its record precedes the plain one in the list.
    for (const auto& build : builds) {
        ProgramVariantBuildInfo* record = list.Add(build.status, m_apiMode);
        if (record == nullptr) {
            return EC_OUT_OF_HOST_MEMORY;
        }
        // The encoder writes directly into the record's payload list, so no copy is needed once
        // the build is done.
        CommandPayloads payloads(record->psoPayloads);
        Encoder encoder(&payloads);
        UpdateTlsUsage(*build.executable, record->tlsUsage, FragmentDetail::TLS_USAGE_FRAGMENT);
        UpdateLduboMask(*build.executable, record->mergeStageMask, SHADER_KIND_FRAGMENT);
        // The filtered program is never merged; the plain one's limit is
        // read once its register count is known.
        record->mergeCountCap = build.status == AF_STATUS_FILTERED ? 1 : MERGE_DRAW_COUNT_UNLIMITED;
        CommonInitInfo<Memory> info;
        info.common = &cfra.common;
        info.executable = build.executable;
        info.pipelineMemory = &memory;
        info.programInfo = extra.programInfo;
        info.target = build.target;
        info.targetSlices = build.slices;
        // Each record receives its own TLS size; the program-wide extra.tlsSizeLog2 is not touched
        // on this path.
        info.tlsSize = &record->mergeTlsSizeLog2;
        info.pipelineLayout = layout;
        encoder.BeginSetDesc(0);
        ErrorCode result = InitInternal(info, InitInfo{&cfra, &interface, build.status}, encoder, extra);
        encoder.EndSetDesc();
        if (result == EC_SUCCESS && payloads.HasError()) {
            result = EC_OUT_OF_HOST_MEMORY;
        }
        if (result != EC_SUCCESS) {
            // A record whose payload is incomplete must not stay in the list, where Link or the
            // blend step would take it for a finished variant.
            list.DropLast();
            return result;
        }
        // The register count is known only after InitInternal has been given m_ebinInfo as its
        // target. With 16 uniform registers, for example, the cap becomes 1024 / 16 = 64.
        if (build.status == AF_STATUS_PLAIN) {
            record->mergeCountCap = GetMaxMergeDrawCount(m_ebinInfo);
        }
    }
    if (keep) {
        return EC_SUCCESS;
    }
    // A missing feature map is reported with the same code as a failed insertion.
    VariantBuildInfoMap* features = FragmentDetail::FeatureMap(extra);
    if (features == nullptr || !AddFeature(*features, VARIANT_FEATURE_ADVANCED_FILTER, list, extra.featureMask)) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    return EC_SUCCESS;
}

// Builds one executable's state in a local Config and emits the fields as it goes. The result
// enters m_infos near the end, so an earlier failure leaves the stored slot as it was, although
// the encoder may already hold part of the fields.
template <typename Memory>
ErrorCode FragmentShader::InitInternal(const CommonInitInfo<Memory>& common, const InitInfo& init, Encoder& encoder,
                                       ShaderExtraInfo& extra)
{
    using namespace FragmentDetail;
    // The status doubles as the index into m_infos, so it must stay below FS_VARIANTS.
    if (init.cfra == nullptr || init.interface == nullptr || common.executable == nullptr ||
        init.variantStatus >= FS_VARIANTS) {
        return EC_FAILURE;
    }
    const cmpbe_chunk_EBIN& ebin = *common.executable;
    if (m_apiMode == ApiMode::GLES) {
        // Has to come before the setters below, which turn some of the same fields on again;
        // clearing later would wipe them.
        ClearGlesFields(encoder);
    }
    Config config;
    config.apiMode = m_apiMode;
    config.pureSamplerInfo = m_pureSamplerInfo;
    Info& c = config.info;
    // The whole Info slot is replaced at the end, so the prefetch windows already stored there are
    // carried over first.
    c.prefetchResources = m_infos[init.variantStatus].prefetchResources;
    for (uint64_t i = 0; i < init.interface->inputs.Size(); ++i) {
        const Variable& v = init.interface->inputs[i];
        if (v.semantics == CMPBE_SEMANTICS_LOD_HELPER) {
            config.lodHelperInput = true;
        }
        // Either the sample-shading semantic or a single input with sample storage is enough to
        // turn on per-sample shading.
        if (v.semantics == CMPBE_SEMANTICS_SAMPLE_SHADING ||
            GetQualifierStorage(v.scalarType.aux_qualifier) == STORAGE_SAMPLE) {
            c.sampleShading = 1;
        }
        if (v.semantics == CMPBE_SEMANTICS_DST_COLOUR) {
            GpuFsdSetInputDstClrEncode(encoder, GpuFsdInputDstClr{1}, FSD);
        }
    }
    for (uint64_t i = 0; i < init.interface->outputs.Size(); ++i) {
        const Variable& v = init.interface->outputs[i];
        if (v.semantics == CMPBE_SEMANTICS_STENCIL_OUTPUT) {
            GpuDsdSetOStencilEnableEncode(encoder, GpuDsdOStencilEnable{1}, DSD);
            c.stencilOutput = 1;
        } else if (v.semantics == CMPBE_SEMANTICS_SAMPLE_MASK_OUTPUT) {
            GpuDsdSetOMaskEnableEncode(encoder, GpuDsdOMaskEnable{1}, DSD);
            c.sampleMaskOutput = 1;
        } else if (v.semantics == CMPBE_SEMANTICS_DEPTH_OUTPUT) {
            // Unlike the stencil and sample-mask outputs, a depth output sets no DSD field here;
            // it is recorded and adds to the output size.
            c.depthOutput = 1;
        }
    }
    config.variantStatus = init.variantStatus;
    if (ebin.render_targets != nullptr && ebin.render_targets->entries != nullptr) {
        for (uint32_t i = 0; i < ebin.render_targets->count; ++i) {
            // Masking with 31 keeps the shift within the 32-bit word. Locations 0 and 2 give the
            // mask 0x5.
            c.rtMask |= 1U << (ebin.render_targets->entries[i].location & 31);
        }
    }
    c.outputMask = ebin.header;
    const bool wide = (ebin.flags & EBIN_FLAG_WIDE_WARPS) != 0;
    // Example: mask 0x5 with no all-32-bit format, a depth output and wide warps gives (2 + 2 + 1)
    // * 2 = 10.
    c.outputSize = FsOutputSize(c.rtMask, LinkFormats(extra), c.sampleMaskOutput != 0, c.depthOutput != 0, wide);
    FragmentBlendLink* blend = extra.blendLink;
    // Without a blend link the attachment count is unknown, so the largest possible count is used
    // for the colour masks.
    c.attachmentCount = blend != nullptr ? blend->attachmentCount : FS_MAX_RENDER_TARGETS;
    ErrorCode result = FsColourMasks(*init.cfra, c.rtMask, c.attachmentCount, c.colourMasks, c.colourMaskChanged);
    if (result != EC_SUCCESS) {
        return result;
    }
    c.pixelKill = (ebin.flags & FS_FLAG_PIXEL_KILL) != 0 ? 1 : 0;
    c.loadTile = HasLoadTile(ebin.flags) ? 1 : 0;
    config.loadAttachment = HasLoadAttachment(ebin.flags);
    c.ebinFlags = ebin.flags;
    // A shader that outputs nothing still runs when it can kill pixels or is forced on. Otherwise
    // no code is placed, and pc and fsEnabled stay 0.
    if (c.outputSize != 0 || (ebin.flags & (FS_FLAG_FORCE_ON | FS_FLAG_PIXEL_KILL)) != 0) {
        c.fsEnabled = 1;
        result = EncodeFsd(ebin, encoder, *common.pipelineMemory, extra, config);
        if (result != EC_SUCCESS) {
            return result;
        }
    }
    // The blend state learns of the masks; it keeps program blending only
    // for a shader that loads the tile.
    if (c.colourMaskChanged != 0) {
        // Written even when there is no blend link. This relies on programInfo being non-null,
        // which Init ensures.
        extra.programInfo->blendMaskUpdated = true;
        if (blend != nullptr && blend->updateMrtFsColorMask != nullptr) {
            blend->updateMrtFsColorMask(blend->blend, c.colourMasks);
        }
    }
    // With two variants this runs once per executable, and one that does not load the tile is
    // enough to switch program blending off for the whole stage.
    if (blend != nullptr && c.loadTile == 0) {
        if (blend->disableProgramBlend != nullptr) {
            blend->disableProgramBlend(blend->blend);
        }
        // What the blend variants see of the blend state follows it.
        blend->programBlend = false;
    }
    // Follows EncodeFsd on purpose: that call raises a size of 0 to 2 or 4, and the DSD must carry
    // the same value as the FSD.
    GpuDsdSetFsOutputSizeEncode(encoder, c.outputSize, DSD);
    if (c.pixelKill != 0) {
        GpuDsdSetPixelKillEnableEncode(encoder, GpuDsdPixelKillEnable{1}, DSD);
    }
    // Loading the tile and loading an attachment share one enable; c.loadTile on its own tells the
    // two apart later.
    if (config.loadAttachment || c.loadTile != 0) {
        GpuDsdSetLoadCmdEnableEncode(encoder, GpuDsdLoadCmdEnable{1}, DSD);
        c.loadCmdEnable = 1;
    }
    if ((ebin.flags & FS_FLAG_LOAD_DEPTH_ANY) != 0) {
        GpuDsdSetLoadDepthEnableEncode(encoder, GpuDsdLoadDepthEnable{1}, DSD);
        c.loadDepthEnable = 1;
    }
    result = BuildVarying(init.cfra->common, extra, ebin, encoder, config);
    if (result != EC_SUCCESS) {
        return result;
    }
    // Works on the local record, so it must run after BuildVarying and before the copy into
    // m_infos.
    if (m_apiMode == ApiMode::GLES && !c.bindingToPfd.empty()) {
        RekeyPrefetchBindings(init.cfra->common.uniforms, ebin, c.bindingToPfd);
    }
    m_infos[init.variantStatus] = config.info;
    return CommonInit(common, m_pureSamplerInfo);
}

// Places the code and emits the fragment stage descriptor. InitInternal calls it only for an
// enabled stage, and it may raise config.info.outputSize, which the caller encodes afterwards.
template <typename Memory>
ErrorCode FragmentShader::EncodeFsd(const cmpbe_chunk_EBIN& ebin, Encoder& encoder, Memory& memory,
                                    ShaderExtraInfo& extra, Config& config)
{
    using namespace FragmentDetail;
    Info& c = config.info;
    const bool wide = (ebin.flags & EBIN_FLAG_WIDE_WARPS) != 0;
    uint32_t rtMask = c.rtMask;
    // A stage that runs without outputs still gets a minimum size, 2 or 4 for wide warps, paired
    // with an empty target mask. Only the local mask is emptied.
    if (c.outputSize == 0) {
        c.outputSize = wide ? 4 : 2;
        rtMask = 0;
    }
    encoder.AppendPayload(Gpu::BuildFsdOutputPayload(c.outputSize, rtMask));
    c.totalSize = GetTotalSize(ebin.total_size, wide);
    // For GLES the total size is kept in the Info but not encoded here.
    if (m_apiMode == ApiMode::VULKAN) {
        GpuFsdSetTotalSizeEncode(encoder, static_cast<unsigned>(c.totalSize), FSD);
    }
    // A program made without a device has no pipeline memory to place code
    // in and no GPU address to name: its programs run nowhere.
    const bool placed = memory.HasSource();
    ErrorCode error = EC_SUCCESS;
    // Zero stands for three cases: no memory source, an executable without code, and a failed
    // placement. The check below accepts only the first.
    const uint64_t code = !placed ? 0
                          : ebin.code != nullptr && ebin.code_size != 0
                              ? CreateInstBuffer(memory, ebin.code_size, ebin.code, ebin.code_size, CODE_ALIGNMENT,
                                                 error)
                              : 0;
    // Running out of host memory is passed on as such; any other cause, an empty executable
    // included, is reported as out of device memory.
    if (placed && code == 0) {
        KREL_LOG_ERROR(LOG_MODULE_CORE, "Fragment program code of %u bytes cannot be placed.", ebin.code_size);
        return error == EC_OUT_OF_HOST_MEMORY ? EC_OUT_OF_HOST_MEMORY : EC_OUT_OF_DEVICE_MEMORY;
    }
    // The copy is made only when there is memory to place it in, so without a device the
    // blend-call fields stay zero.
    if (placed && m_apiMode == ApiMode::GLES && ebin.extension_count != 0) {
        const ErrorCode result = BuildBlendCallCopy(ebin, memory, c);
        if (result != EC_SUCCESS) {
            return result;
        }
    }
    c.pc = code;
    // The descriptor field takes the low 32 bits, while c.pc keeps the full address for later
    // users: 0x100000040 is encoded as 0x40.
    GpuFsdSetPcEncode(encoder, static_cast<unsigned>(code & 0xFFFFFFFFU), FSD);
    c.ibCount = GetIbCount(ebin.code_size, SHADER_KIND_FRAGMENT);
    GpuFsdSetIbCountEncode(encoder, static_cast<unsigned>(c.ibCount), FSD);
    // The sum is formed in 64 bits so that it cannot wrap. When both counts together exceed the
    // fragment limit, the vertex descriptor's count is set to 0 and the fragment count stays as
    // encoded.
    if (uint64_t{extra.renderingIbCount} + c.ibCount > GetMaxIbCount(SHADER_KIND_FRAGMENT)) {
        GpuVsdSetIbCountEncode(encoder, 0U, VSD);
    }
    encoder.AppendPayload(Gpu::BuildFsdProgramPayload(wide, GetDynamicProgramControlLevel(ebin)));
    // An input with the LOD-helper semantic turns the helper on even when none of the executable's
    // flags does; the mode bit comes from the flags alone.
    const bool lodEnable = (ebin.flags & FS_FLAG_LOD_HELP_ANY) != 0 || config.lodHelperInput;
    encoder.AppendPayload(Gpu::BuildFsdLodHelpPixelPayload(lodEnable, (ebin.flags & FS_FLAG_LOD_HELP_MODE) != 0));
    if (m_apiMode == ApiMode::GLES && ebin.render_targets != nullptr && ebin.render_targets->entries != nullptr) {
        for (uint32_t i = 0; i < ebin.render_targets->count; ++i) {
            const cmpbe_chunk_FRTO_entry& e = ebin.render_targets->entries[i];
            bool known = false;
            const bool low = LowPrecisionKinds(e.kind0, e.kind1, known);
            // The location indexes an array of eight, so larger ones are skipped. Unknown kind
            // pairs leave the default 0.
            if (known && e.location < FS_MAX_RENDER_TARGETS) {
                c.lowPrecisionRt[e.location] = low ? 1 : 0;
            }
        }
    }
    return EC_SUCCESS;
}

// Makes a second, patched copy of the program that calls a blend shader and records its address
// with the call's offset and stride. The original code stays in place for draws without the call.
template <typename Memory>
ErrorCode FragmentShader::BuildBlendCallCopy(const cmpbe_chunk_EBIN& ebin, Memory& memory, Info& info)
{
    const cmpbe_chunk_EXTN* call = nullptr;
    const cmpbe_chunk_EXTN* patch = nullptr;
    // If a kind occurs more than once, the last record wins.
    for (uint32_t i = 0; i < ebin.extension_count && ebin.extensions != nullptr; ++i) {
        const cmpbe_chunk_EXTN& e = ebin.extensions[i];
        if (e.kind == EXTN_KIND_BLEND_CALL) {
            call = &e;
        } else if (e.kind == EXTN_KIND_BLEND_PATCH) {
            patch = &e;
        }
    }
    // An executable without both records has no blend call. That is no error, and the blend fields
    // stay 0.
    if (call == nullptr || patch == nullptr) {
        return EC_SUCCESS;
    }
    // The call record holds at least the offset word at byte 8.
    constexpr uint32_t CALL_RECORD_BYTES = 12;
    // One entry is five 32-bit words: the offset, then the low and high halves of the AND mask and
    // of the OR value.
    constexpr uint32_t PATCH_ENTRY_BYTES = 20;
    // The two records count differently: the call record's entry_count is in 32-bit words, so at
    // least 3 are needed, while the patch record's is in 20-byte entries. An empty patch list may
    // have a null pointer.
    if (call->entries == nullptr || call->entry_count * 4U < CALL_RECORD_BYTES ||
        (patch->entry_count != 0 && patch->entries == nullptr)) {
        KREL_LOG_ERROR(LOG_MODULE_CORE, "fragment shader: malformed blend-call records\n");
        return EC_FAILURE;
    }
    // The words are copied out of the byte stream instead of read through a cast, so the records
    // need no particular alignment.
    uint32_t word = 0;
    (void)memcpy_s(&word, sizeof(word), call->entries + 8, sizeof(word));
    info.blendCallOffset = word;
    (void)memcpy_s(&word, sizeof(word), call->entries + 4, sizeof(word));
    info.blendCallStride = word;
    // The copy's size comes from the patches, not from the code: it reaches 8 bytes past the
    // furthest offset. Offsets 0x40 and 0x100 give 0x108.
    uint64_t size = 8;
    for (uint32_t i = 0; i < patch->entry_count; ++i) {
        uint32_t offset = 0;
        (void)memcpy_s(&offset, sizeof(offset), patch->entries + i * PATCH_ENTRY_BYTES, sizeof(offset));
        // The offset 0xFFFFFFFF marks an entry to skip, here and in the patch loop. The sum is
        // widened so that an offset near the 32-bit limit cannot wrap to a small size.
        if (offset != 0xFFFFFFFFU && uint64_t{offset} + 8 > size) {
            size = uint64_t{offset} + 8;
        }
    }
    // A copy shorter than the code cannot hold it.
    if (size < ebin.code_size || size > UINT32_MAX || ebin.code == nullptr) {
        KREL_LOG_ERROR(LOG_MODULE_CORE, "fragment shader: the blend-call copy cannot hold the code\n");
        return EC_OUT_OF_DEVICE_MEMORY;
    }
    // Staging memory owned by this function. No return may be added between here and the Free
    // below without releasing it.
    auto* bytes = static_cast<uint8_t*>(m_allocator.Allocate(size, 8));
    if (bytes == nullptr) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    (void)memset_s(bytes, size, 0, size);
    (void)memcpy_s(bytes, size, ebin.code, ebin.code_size);
    // Entries are applied in order, so two that hit the same 8 bytes build on each other.
    for (uint32_t i = 0; i < patch->entry_count; ++i) {
        uint32_t e[5] = {};
        (void)memcpy_s(e, sizeof(e), patch->entries + i * PATCH_ENTRY_BYTES, sizeof(e));
        if (e[0] == 0xFFFFFFFFU) {
            continue;
        }
        const uint64_t andMask = uint64_t{e[1]} | uint64_t{e[2]} << 32;
        const uint64_t orValue = uint64_t{e[3]} | uint64_t{e[4]} << 32;
        uint64_t code = 0;
        // Patches work on whole 8-byte instruction words: offset 0x44 changes the word at 0x40.
        // Rounding down also keeps the access inside the size computed above.
        const uint32_t at = e[0] & ~7U;
        (void)memcpy_s(&code, sizeof(code), bytes + at, sizeof(code));
        // The mask keeps bits and the value then fills in the cleared ones: 0xAB with mask 0xF0
        // and value 0x05 becomes 0xA5.
        code = (code & andMask) | orValue;
        (void)memcpy_s(bytes + at, size - at, &code, sizeof(code));
    }
    ErrorCode error = EC_SUCCESS;
    const uint64_t copy = CreateInstBuffer(memory, static_cast<unsigned>(size), bytes, static_cast<unsigned>(size),
                                           FragmentDetail::CODE_ALIGNMENT, error);
    // Released before the address is tested, so both outcomes free it.
    m_allocator.Free(bytes);
    if (copy == 0) {
        KREL_LOG_ERROR(LOG_MODULE_CORE, "fragment shader: the blend-call copy could not be placed\n");
        return error == EC_OUT_OF_HOST_MEMORY ? EC_OUT_OF_HOST_MEMORY : EC_OUT_OF_DEVICE_MEMORY;
    }
    info.blendCodeBuffer = copy;
    return EC_SUCCESS;
}

// Completes a separately built stage against the real previous stage. Neither encoder is used: the
// patched fields go into the variant records that LinkInternal hands to the feature map.
template <typename Memory>
ErrorCode FragmentShader::Link(Encoder&, Encoder&, ShaderExtraInfo& extra, Memory&)
{
    // A link that fails leaves the stage as it was built: the records are
    // copies, and the Infos come back from this snapshot.
    const std::array<Info, FS_VARIANTS> built = m_infos;
    const ErrorCode result = LinkInternal(extra);
    if (result != EC_SUCCESS) {
        m_infos = built;
    }
    return result;
}

// Copies each stored record, lets PatchLinkInfo encode the link-dependent fields into the copy and
// registers the copies as one feature. The stored records stay unpatched, so the stage can be
// linked again with another partner.
inline ErrorCode FragmentShader::LinkInternal(ShaderExtraInfo& extra)
{
    VariantBuildList list(m_allocator);
    for (uint32_t i = 0; i < m_spData.variantBuildInfos.Count(); ++i) {
        const ProgramVariantBuildInfo& source = m_spData.variantBuildInfos[i];
        ProgramVariantBuildInfo* record = list.Add(source.status, source.apiMode);
        if (record == nullptr || !CopyVariantBuildInfo(*record, source)) {
            return EC_OUT_OF_HOST_MEMORY;
        }
        CommandPayloads payloads(record->psoPayloads);
        Encoder encoder(&payloads);
        encoder.BeginSetDesc(0);
        const ErrorCode result = PatchLinkInfo(extra, encoder, source.status);
        encoder.EndSetDesc();
        if (result != EC_SUCCESS) {
            return result;
        }
        if (payloads.HasError()) {
            return EC_OUT_OF_HOST_MEMORY;
        }
    }
    // Counted before the list is handed to AddFeature. One or two records select status 3, plain
    // with the blend call; three or more select 2, filtered with it; none leaves the key alone.
    const uint32_t records = list.Count();
    VariantBuildInfoMap* features = FragmentDetail::FeatureMap(extra);
    if (features == nullptr || !AddFeature(*features, VARIANT_FEATURE_ADVANCED_FILTER, list, extra.featureMask)) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    // A stage without records (Vulkan, no filter) adds no key to select.
    if (extra.featureKey != nullptr && records != 0) {
        *extra.featureKey |= GetFeatureKey(VARIANT_FEATURE_ADVANCED_FILTER,
                                           records < 3 ? FS_STATUS_PLAIN_BLEND : FS_STATUS_FILTERED_BLEND);
    }
    return EC_SUCCESS;
}

// Adjusts the size stored at Init once the target formats are known, without changing the stage
// itself.
template <typename Enc>
void FragmentShader::PatchOutputSize(Enc& encoder, uint32_t variantKey,
                                     const VkFormat (&formats)[FS_MAX_RENDER_TARGETS], uint32_t& dirty) const
{
    const Info& info = GetInfo(variantKey);
    // A size of 0 means the stage was not enabled, so there is nothing to patch and no dirty bit
    // to raise.
    if (info.outputSize == 0) {
        return;
    }
    const bool wide = (info.ebinFlags & EBIN_FLAG_WIDE_WARPS) != 0;
    // An all-32-bit target costs 4 instead of 2, so each one adds 2, doubled for wide warps. Two
    // targets built at 4, one of them wide, give 4 + 2 = 6; with wide warps 8 + 4 = 12.
    const uint32_t size = info.outputSize + 2 * FsWideTargetCount(info.rtMask, formats) * (wide ? 2 : 1);
    // An encoder with target 1 takes both fields as one six-word payload, others set them one by
    // one. Either way DSD and FSD receive the same size.
    if constexpr (Enc::target == 1) {
        std::array<unsigned int, 6> words{};
        Gpu::SetDsdFsOutputSizeSlot(words, size);
        Gpu::SetFsdOutputSizeSlot(words, size);
        encoder.AppendPayload(words);
    } else {
        GpuDsdSetFsOutputSizeEncode(encoder, size, FragmentDetail::DSD);
        GpuFsdSetOutputSizeEncode(encoder, size, FragmentDetail::FSD);
    }
    dirty |= FS_OUTPUT_SIZE_DIRTY;
}

// Moves the attribute indices and the PEB component count between the layout with the point
// coordinate and the one without it. The stored Info keeps the built layout, so each call starts
// from the same values.
template <typename Enc>
void FragmentShader::PatchAttrIndex(Enc& encoder, bool pointsDrawn, uint32_t variantKey) const
{
    using namespace FragmentDetail;
    const Info& info = GetInfo(variantKey);
    // Under Vulkan the built state already fits a draw with points. GLES goes on and writes the
    // built values again, which undoes what a draw without points patched.
    if (info.pointCoordInPeb == 0 || (pointsDrawn && m_apiMode == ApiMode::VULKAN)) {
        return;
    }
    // With points the built index is used as it stands; without them indices are recomputed to
    // close the gap the point coordinate leaves.
    const auto index = [&info, pointsDrawn](uint32_t linked) {
        return pointsDrawn ? linked : FsShiftAttrIndex(linked, info.pointCoordPebIndex, info.pebSpecialCount);
    };
    EncUtil::SetDesc<DescLayout::Isd::PointCoordInPeb>(encoder, GpuIsdPointCoordInPeb{pointsDrawn ? 1U : 0U}, ISD);
    for (uint32_t i = 0; i < info.nadCount && i < DescLayout::Isd::NAD_COUNT; ++i) {
        GpuNadSetAttrIndexEncode(encoder, static_cast<unsigned short>(index(info.nads[i].attrIndex)),
                                 GpuIsdGetNadArrayElemOffset(i, ISD));
    }
    for (uint32_t i = 0; i < info.pfdCount && i < DescLayout::Isd::PFD_COUNT; ++i) {
        GpuPfdSetAttrIndexEncode(encoder, index(info.pfds[i].attrIndex), GpuIsdGetPfdArrayElemOffset(i, ISD));
    }
    // The built total is the base plus the special components. Without points the coordinate's
    // share is taken off, stopping at 0 because the value is unsigned and would wrap.
    uint32_t peb = uint32_t{info.pebBase} + info.pebSpecialCount;
    if (!pointsDrawn) {
        peb = peb >= POINT_COORD_COMPONENTS ? peb - POINT_COORD_COMPONENTS : 0;
    }
    // The ISD and the RSD each hold the component count, so both must be written whenever it
    // changes.
    GpuIsdSetNumPebCompEncode(encoder, peb, ISD);
    GpuRsdSetNumPebCompEncode(encoder, peb, RSD);
}

}  // namespace Core

#endif
