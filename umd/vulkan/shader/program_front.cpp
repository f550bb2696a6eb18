/*
 * Builds the driver's view of a compiled pipeline program and owns the memory behind it. An Init
 * overload prepares state images where the pipeline kind needs them, creates the body in m_impl,
 * lets it compile and load the stages, then copies the results into the public recording fields.
 * Images live in m_pipelineMemoryAllocator when the program has a device memory allocator and in
 * host memory otherwise. The order matters: images precede the body's Init because their addresses
 * are passed to it, and the stage adoption precedes AdoptCompiledVariants, which copies slot 0.
 * GPU blocks still need SyncMemory once they are filled.
 */
#include "umd/vulkan/shader/program_front.h"

#include "umd/utils/dbg/dbg_log.h"
#include "umd/utils/secure/securec.h"
#include "umd/vulkan/common/dispatchable.h"
#include "umd/vulkan/resource/pipeline_layout.h"
#include "umd/desc/command_area_dirty.h"
#include "umd/desc/dcd.h"
#include "umd/vulkan/common/vulkan_qorvix.h"
#include "umd/vulkan/shader/compile/internal_pipeline_create_info.h"
#include "umd/vulkan/shader/compile/shader_loader.h"
#include "umd/vulkan/shader/subpass_shading_shader.h"
#include "umd/vulkan/shader/vertex_shader.h"

namespace Core {

namespace {

// A program made without a device keeps its PSO images on the host, zeroed,
// with no GPU address.
ErrorCode MakeHostPso(const HostMemAllocator& allocator, uint8_t*& image)
{
    // The caller's pointer is assigned before the check, so a failed allocation leaves it null and
    // MakeVariantPso will try again on the next call.
    image = static_cast<uint8_t*>(allocator.Allocate(PROGRAM_PSO_BYTES, alignof(uint64_t)));
    if (image == nullptr) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    for (uint32_t i = 0; i < PROGRAM_PSO_BYTES; ++i) {
        image[i] = 0;
    }
    return EC_SUCCESS;
}

}  // namespace

// stages and compute are declared ahead of the private members and so are constructed before
// m_hostMemAllocator; they have to take the allocator parameter. The members after
// m_hostMemAllocator may use the copy, which relies on the declaration order in the header.
Program::Program(const CompileDeviceFacts& device, const HostMemAllocator& allocator, PipelineCache* cache,
                 ApiMode apiMode)
    : stages{Shader(SHADER_KIND_VERTEX, allocator, apiMode), Shader(SHADER_KIND_TESS_CONTROL, allocator, apiMode),
             Shader(SHADER_KIND_TESS_EVALUATION, allocator, apiMode), Shader(SHADER_KIND_GEOMETRY, allocator, apiMode),
             Shader(SHADER_KIND_FRAGMENT, allocator, apiMode)},
      compute(allocator, device, apiMode),
      m_hostMemAllocator(allocator),
      m_device(device),
      m_pipelineCache(cache),
      m_apiMode(apiMode),
      m_variantPayloads{Utils::Vector<unsigned int>(m_hostMemAllocator), Utils::Vector<unsigned int>(m_hostMemAllocator),
                        Utils::Vector<unsigned int>(m_hostMemAllocator), Utils::Vector<unsigned int>(m_hostMemAllocator)},
      m_pipelineMemoryAllocator(m_hostMemAllocator, device.devMemAllocator),
      m_compiledVariants(m_hostMemAllocator),
      m_compiledImages(m_hostMemAllocator)
{
}

Program::Program(const HostMemAllocator& allocator)
    : Program(CompileDeviceFacts{}, allocator, nullptr, ApiMode::VULKAN)
{
}

// The body of the destructor deletes m_impl while m_pipelineMemoryAllocator is still alive, since
// members are destroyed only afterwards. Keep it that way: the body was handed a pointer to that
// allocator.
Program::~Program()
{
    // Device blocks go with m_pipelineMemoryAllocator.
    for (uint32_t slot = 0; slot < PROGRAM_VARIANT_SLOTS; ++slot) {
        // A null block pointer marks an image that came from the host allocator. An image with a
        // block behind it is a CPU mapping of device memory and must not go to Free.
        if (m_variantPsoMemory[slot] == nullptr) {
            m_hostMemAllocator.Free(m_variantPsos[slot]);
        }
        m_variantPsos[slot] = nullptr;
    }
    if (m_preBinningPsoMemory == nullptr) {
        m_hostMemAllocator.Free(m_preBinningPso);
    }
    m_preBinningPso = nullptr;
    m_hostMemAllocator.DeleteObject(m_impl);
}

// Idempotent per slot: an image that already exists is kept, contents included. The slot argument
// may be a raw variant key, which wraps; key 5 lands in slot 5 % 4 = 1 and would find the image
// made for key 1.
ErrorCode Program::MakeVariantPso(uint32_t slot)
{
    uint8_t*& pso = m_variantPsos[slot % PROGRAM_VARIANT_SLOTS];
    if (pso != nullptr) {
        return EC_SUCCESS;
    }
    if (m_device.devMemAllocator != nullptr) {
        return MakeVariantPsoInMemory(slot % PROGRAM_VARIANT_SLOTS);
    }
    return MakeHostPso(m_hostMemAllocator, pso);
}

// Takes a slot already wrapped below PROGRAM_VARIANT_SLOTS, as it indexes three arrays without
// reducing it again.
ErrorCode Program::MakeVariantPsoInMemory(uint32_t slot)
{
    DeviceMemory* memory = nullptr;
    const ErrorCode result = MakePsoInMemory(memory, m_variantPsos[slot]);
    if (result != EC_SUCCESS) {
        return result;
    }
    // Recording the block is what tells the destructor not to free this image as host memory, so
    // it must accompany the image pointer.
    m_variantPsoMemory[slot] = memory;
    variants[slot].psoAddress = memory->GetGpuAddr();
    return EC_SUCCESS;
}

ErrorCode Program::MakePsoInMemory(DeviceMemory*& memory, uint8_t*& image)
{
    // Binding the allocator again is harmless: it only takes the source.
    const ErrorCode result = m_pipelineMemoryAllocator.Init();
    if (result != EC_SUCCESS) {
        return result;
    }
    ErrorCode error = EC_SUCCESS;
    // The block stays the property of m_pipelineMemoryAllocator; callers keep plain pointers to it
    // and never free it. A failure further down therefore needs no cleanup here, as the block goes
    // with the program.
    DeviceMemory* block = m_pipelineMemoryAllocator.Alloc(PROGRAM_PSO_BYTES, PROGRAM_PSO_ALIGNMENT,
                                                          DEV_MEM_TYPE_INTERNAL, PROGRAM_MEMORY_USAGE, error);
    if (block == nullptr) {
        return error;
    }
    auto* cpu = reinterpret_cast<uint8_t*>(block->GetCpuAddr());
    // The image is zeroed through its CPU mapping, so words that nobody writes later read as zero.
    // A block without a mapping is of no use here, because the state is written by the CPU.
    if (cpu == nullptr || memset_s(cpu, PROGRAM_PSO_BYTES, 0, PROGRAM_PSO_BYTES) != 0) {
        return EC_MEMORY_MAP_FAILED;
    }
    // Both outputs are written only once nothing can fail any more. On an error the caller's image
    // pointer keeps its old value, so a variant slot remains null and can be retried.
    memory = block;
    image = cpu;
    return EC_SUCCESS;
}

ErrorCode Program::MakePreBinningPso()
{
    if (m_device.devMemAllocator != nullptr) {
        DeviceMemory* memory = nullptr;
        const ErrorCode result = MakePsoInMemory(memory, m_preBinningPso);
        if (result != EC_SUCCESS) {
            return result;
        }
        m_preBinningPsoMemory = memory;
        // This is the GPU address, for recording. The body's own prePso field, set in the graphics
        // Init, holds the CPU pointer of the same image instead, so the two must not be exchanged.
        info.prePso = memory->GetGpuAddr();
        return EC_SUCCESS;
    }
    return MakeHostPso(m_hostMemAllocator, m_preBinningPso);
}

// Adds a key to the hand-built variant map, giving it the image of slot key %
// PROGRAM_VARIANT_SLOTS. The keys are kept sorted in m_variantKeys, so an index there is a rank
// and not a slot number.
ErrorCode Program::AddVariant(uint32_t key)
{
    if (m_variantCount == PROGRAM_VARIANT_SLOTS) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    for (uint32_t i = 0; i < m_variantCount; ++i) {
        // Two keys that wrap to the same slot would share one state image, so the second is
        // refused. With key 1 present, both 1 and 5 fail, since 5 % 4 is also 1.
        if (m_variantKeys[i] % PROGRAM_VARIANT_SLOTS == key % PROGRAM_VARIANT_SLOTS) {
            return EC_FAILURE;
        }
    }
    // The image is made before the key list is touched; on failure the map still holds exactly the
    // keys it had.
    const ErrorCode result = MakeVariantPso(key);
    if (result != EC_SUCCESS) {
        return result;
    }
    // Keys stay in ascending order.
    uint32_t at = m_variantCount;
    // Insertion from the end, shifting larger keys up by one. Adding 2 to {1, 3}: 3 moves to index
    // 2, 1 is not larger, so 2 is stored at index 1 and the list becomes {1, 2, 3}.
    while (at > 0 && m_variantKeys[at - 1] > key) {
        m_variantKeys[at] = m_variantKeys[at - 1];
        --at;
    }
    m_variantKeys[at] = key;
    ++m_variantCount;
    return EC_SUCCESS;
}

bool Program::IsBinningNotOutputPosition(uint32_t variant) const
{
    return m_impl != nullptr ? m_impl->IsBinningNotOutputPosition(variant)
                             : GetVariantInfo(variant).binningNoPosition;
}

uint8_t* Program::GetVariantPso(uint32_t variant) const
{
    // The pipeline writes its fixed-function state into the image the draw
    // will name: a compiled variant's own.
    const ProgramVariantInfo* compiled = m_impl != nullptr ? m_impl->GetVariantInfo(variant) : nullptr;
    // The slot image is the fallback for a program without a body, for a key the body does not
    // know and for an entry without an image. There the key wraps, and the result is null if that
    // slot was never made.
    if (compiled != nullptr && compiled->psoImage != nullptr) {
        return compiled->psoImage;
    }
    return m_variantPsos[variant % PROGRAM_VARIANT_SLOTS];
}

// Needs a loaded m_impl, and slot 0 of variants already filled by the adoption step of its Init
// path. It is the last step of that path, so its error becomes the result of Init.
ErrorCode Program::AdoptCompiledVariants()
{
    const ProgramInternal::Info& body = m_impl->GetInfo();
    m_compiledVariants.Clear();
    m_compiledImages.Clear();
    bool stored = true;
    // The callback returns nothing, so a failed insertion is remembered in stored and reported
    // after the walk. Later variants are still visited, but the flag is never set back to true.
    auto adopt = [this, &stored](uint32_t key, const ProgramVariantInfoExtended& variant) {
        // The entry's own image, key 0's too: the program info's names the
        // default variant's, but key 0's words point the draw at this one.
        if (!m_compiledImages.PushBack(CompiledImage{key, variant.info.psoImage})) {
            stored = false;
            return;
        }
        // Swaps the new entry down until the keys ascend, whatever order the walk delivers. With
        // {0, 2} held and 1 appended, one swap gives {0, 1, 2}. Size() is at least 1 after the
        // push, so the subtraction cannot wrap.
        for (uint64_t at = m_compiledImages.Size() - 1; at > 0 && m_compiledImages[at - 1].key > key; --at) {
            const CompiledImage moved = m_compiledImages[at - 1];
            m_compiledImages[at - 1] = m_compiledImages[at];
            m_compiledImages[at] = moved;
        }
        // Key 0 reads the program info, which describes the default
        // variant once features exist.
        const ProgramVariantInfo& from = key == 0 ? *m_impl->GetVariantInfo(0) : variant.info;
        // Slot 0 supplies whatever is not overwritten below, such as the stage mask, the
        // thread-storage sizes and the compute figures. That is why the stage adoption has to run
        // first; otherwise the views would carry defaults.
        VariantInfo view = variants[0];
        view.psoAddress = from.pso;
        view.tsdWord = from.tsd;
        // The draw writes the draw parameters only for a vertex stage that
        // reads them (base vertex or instance, draw index).
        if (const VertexShader* vertex = m_impl->GetGraphicShader<VertexShader>(); vertex != nullptr) {
            const VertexShader::Info& stage = vertex->GetInfo(key);
            view.vertex.drawParameters = stage.usesBaseParams != 0 || stage.usesDrawId != 0;
        }
        // A key seen before has its view replaced. Otherwise the key is known to be absent, so an
        // Emplace that inserts nothing counts as a failure to store.
        auto it = m_compiledVariants.Find(key);
        if (it != m_compiledVariants.End()) {
            it->second = view;
        } else if (!m_compiledVariants.Emplace(key, view).second) {
            stored = false;
        }
    };
    m_impl->ForEachVariant(adopt);
    if (!stored) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    // Any feature bit in the body means variants may have words of their own to replay at bind;
    // with a zero mask the flag is cleared.
    info.variantPayloadFlag = body.featureMask != 0 ? 1U : 0U;
    // Without these a draw would never upload the push constants or the
    // miscellaneous block the stages read through the URT.
    info.urtFlags = body.programUrtMask & (URT_FLAG_PUSH_CONSTANTS | URT_FLAG_MISC_BLOCK);
    // The transform-feedback manager reads the outputs from here.
    info.xfb = body.xfb;
    info.internalBuffers = body.internalBuffers;
    info.tessOutputVertices = body.tessOutputVertices;
    selectedVariant = body.defaultVariantKey;
    return EC_SUCCESS;
}

ErrorCode Program::Init(const VkGraphicsPipelineCreateInfo& createInfo, const CompileSubpassFacts& subpass,
                        const ProgramBlendStates& blend, PayloadVector& payloads)
{
    // m_impl is assigned without regard to an earlier value, so a Program takes one Init. Once
    // assigned, the body is released by the destructor, which lets the error returns below leave
    // without cleanup.
    m_impl = m_hostMemAllocator.NewObject<ProgramInternal>(m_device.device, m_hostMemAllocator, m_pipelineCache,
                                                           m_apiMode);
    if (m_impl == nullptr) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    // The images come first: the program's bind-time words point at the
    // state image.
    ErrorCode result = MakeVariantPso(0);
    if (result != EC_SUCCESS) {
        return result;
    }
    if (HasShader(createInfo.stageCount, createInfo.pStages, VK_SHADER_STAGE_GEOMETRY_BIT)) {
        result = MakePreBinningPso();
        if (result != EC_SUCCESS) {
            return result;
        }
    }
    auto* pipelineLayout = ApiObjectCast<PipelineLayout*>(createInfo.layout);
    ProgramVariantInfo image;
    // Both addresses of the same image are passed on: pso for the GPU, psoImage for CPU writes.
    // Without a device pso is 0 while psoImage still points at host memory.
    image.pso = variants[0].psoAddress;
    image.psoImage = m_variantPsos[0];
    // The body replays the pre-binning words into this image; without it
    // they would stay in their vector and the image stay zero.
    m_impl->MutableInfo().prePso = reinterpret_cast<uint64_t>(m_preBinningPso);
    result = m_impl->InitGraphics(createInfo, subpass, blend, pipelineLayout, m_device, image, payloads,
                                  m_device.devMemAllocator != nullptr ? &m_pipelineMemoryAllocator : nullptr);
    if (result != EC_SUCCESS) {
        return result;
    }
    // layout and the recording view are set only after the body has succeeded. AdoptGraphicStages
    // must stay ahead of AdoptCompiledVariants, since it puts the stage mask into the slot that
    // the compiled views are copied from.
    layout = pipelineLayout;
    AdoptGraphicStages();
    return AdoptCompiledVariants();
}

ErrorCode Program::InitSubpassShading(const VkComputePipelineCreateInfo& createInfo,
                                      const CompileSubpassFacts* subpass, PayloadVector& payloads)
{
    // The state image comes first: the stage's frame-shader words go to it.
    if (MakeVariantPso(0) != EC_SUCCESS) {
        return EC_FAILURE;
    }
    // Set before the checks that follow, so the kind is already subpass shading even if this
    // function fails. GetComputeShader answers null for this kind; the stage is reached through
    // GetSubpassShadingShader.
    kind = PIPELINE_KIND_SUBPASS_SHADING;
    const auto* shading = FindExtStruct<VkSubpassShadingPipelineCreateInfoQORVIX>(createInfo.pNext);
    if (shading == nullptr || shading->renderPass == VK_NULL_HANDLE || subpass == nullptr) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    m_impl = m_hostMemAllocator.NewObject<ProgramInternal>(m_device.device, m_hostMemAllocator, m_pipelineCache,
                                                           m_apiMode);
    if (m_impl == nullptr) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    ErrorCode result = m_pipelineMemoryAllocator.Init();
    if (result != EC_SUCCESS) {
        return result;
    }
    auto* pipelineLayout = ApiObjectCast<PipelineLayout*>(createInfo.layout);
    ProgramVariantInfo image;
    image.pso = variants[0].psoAddress;
    image.psoImage = m_variantPsos[0];
    TsdInfo tsd;
    result = m_impl->InitSubpassShading(createInfo, *subpass, pipelineLayout, m_device, image, tsd, payloads,
                                        &m_pipelineMemoryAllocator);
    if (result != EC_SUCCESS) {
        return result;
    }
    layout = pipelineLayout;
    // The sizes reach the compiled variants only through slot 0, which AdoptCompiledVariants
    // copies; the tsd word it then takes from the body for each key.
    for (VariantInfo& variant : variants) {
        variant.tlsSize = tsd.tlsSizeLog2;
        variant.wlsSize = tsd.wlsSizeLog2;
        variant.tsdWord = tsd.tsd;
    }
    return AdoptCompiledVariants();
}

ErrorCode Program::Init(const VkComputePipelineCreateInfo& createInfo, PayloadVector& payloads, LinkResult*,
                        const CompileSubpassFacts* subpass)
{
    if (createInfo.stage.stage == VK_SHADER_STAGE_SUBPASS_SHADING_BIT_QORVIX) {
        return InitSubpassShading(createInfo, subpass, payloads);
    }
    m_impl = m_hostMemAllocator.NewObject<ProgramInternal>(m_device.device, m_hostMemAllocator, m_pipelineCache,
                                                           m_apiMode);
    if (m_impl == nullptr) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    auto* pipelineLayout = ApiObjectCast<PipelineLayout*>(createInfo.layout);
    ErrorCode result = m_pipelineMemoryAllocator.Init();
    if (result != EC_SUCCESS) {
        return result;
    }
    // The stage's words are replayed into the command area at each bind.
    CommandPayloads list(payloads);
    StageEncoder encoder(&list);
    TsdInfo tsd;
    uint32_t tlsUsage = 0;
    uint32_t lduboMask = 0;
    ComputeLoadInfo load;
    // load mostly carries pointers to the locals above, which the stage load fills in. They are
    // valid only for the duration of InitCompute, so the figures are copied out by
    // AdoptComputeStage afterwards.
    load.encoder = &encoder;
    load.memory = &m_pipelineMemoryAllocator;
    load.tsd = &tsd;
    load.tlsUsage = &tlsUsage;
    load.lduboMask = &lduboMask;
    encoder.BeginSetDesc(0);
    // Variant images of the compute stage's features come from the same
    // pipeline memory; a program made without a device has none.
    result = m_impl->InitCompute(createInfo, pipelineLayout, m_device, &compute, &load,
                                 m_device.devMemAllocator != nullptr ? &m_pipelineMemoryAllocator : nullptr);
    // Closes the bracket opened by BeginSetDesc before the result is looked at, so it is closed on
    // failure as well. The list's error state is read after this, which also covers words added by
    // the closing itself.
    encoder.EndSetDesc();
    if (result != EC_SUCCESS) {
        return result;
    }
    if (list.HasError()) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    // The body holds a reference of the layout for as long as the program.
    layout = pipelineLayout;
    AdoptComputeStage(tsd, tlsUsage);
    return AdoptCompiledVariants();
}

namespace {

// The layout an internal program keeps: the nested create info's, taken
// with a reference, else the create info's own, which the pipeline owns
// and the program only borrows.
PipelineLayout* SelectInternalLayout(const InternalPipelineCreateInfo& createInfo, const InternalCompileFacts& facts,
                                     bool& borrowed)
{
    PipelineLayout* nested = nullptr;
    // Graphics takes the layout already gathered in the facts. Compute reads it from the nested
    // create info, which for that kind must be a VkComputePipelineCreateInfo, as the cast cannot
    // check it.
    if (createInfo.pipelineKind == PROGRAM_KIND_GRAPHICS) {
        nested = facts.graphicsLayout;
    } else if (createInfo.pipelineKind == PROGRAM_KIND_COMPUTE && createInfo.createInfo != nullptr) {
        nested = ApiObjectCast<PipelineLayout*>(
            static_cast<const VkComputePipelineCreateInfo*>(createInfo.createInfo)->layout);
    }
    // Borrowed only when the fallback is really used: with neither layout present the result is
    // null and the flag is false.
    borrowed = nested == nullptr && createInfo.layout != nullptr;
    return nested != nullptr ? nested : createInfo.layout;
}

}  // namespace

ErrorCode Program::Init(const InternalPipelineCreateInfo& createInfo, const InternalCompileFacts& facts,
                        const ProgramBlendStates* blend, PayloadVector& payloads)
{
    // A count of zero with a null stage array passes; only a nonzero count needs the records.
    if (createInfo.stageCount != 0 && createInfo.stages == nullptr) {
        return LogFail(EC_FAILURE, LOG_LEVEL_WARNING, LOG_MODULE_CORE, "internal program without its stages\n");
    }
    m_impl = m_hostMemAllocator.NewObject<ProgramInternal>(m_device.device, m_hostMemAllocator, m_pipelineCache,
                                                           m_apiMode);
    if (m_impl == nullptr) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    ErrorCode result = EC_SUCCESS;
    InternalProgramInit init;
    init.facts = &facts;
    init.blend = blend;
    // Besides returning the layout, the call sets init.layoutBorrowed through its reference
    // parameter, so it must run before init is handed to the body.
    PipelineLayout* pipelineLayout = SelectInternalLayout(createInfo, facts, init.layoutBorrowed);
    init.layout = pipelineLayout;
    init.memory = m_device.devMemAllocator != nullptr ? &m_pipelineMemoryAllocator : nullptr;
    const bool graphics = createInfo.pipelineKind == PROGRAM_KIND_GRAPHICS;
    if (graphics) {
        // The bind-time words point the draw at the state image.
        result = MakeVariantPso(0);
        if (result != EC_SUCCESS) {
            return result;
        }
        init.pso.pso = variants[0].psoAddress;
        init.pso.psoImage = m_variantPsos[0];
    }
    // The compute stage's figures, as the compute path gathers them.
    TsdInfo tsd;
    uint32_t tlsUsage = 0;
    uint32_t lduboMask = 0;
    ComputeLoadInfo load;
    if (createInfo.pipelineKind == PROGRAM_KIND_COMPUTE) {
        // The compute kind makes no state image, so the allocator has not been bound yet. A
        // graphics program with a device has had this done inside MakePsoInMemory.
        result = m_pipelineMemoryAllocator.Init();
        if (result != EC_SUCCESS) {
            return result;
        }
        load.memory = &m_pipelineMemoryAllocator;
        load.tsd = &tsd;
        load.tlsUsage = &tlsUsage;
        load.lduboMask = &lduboMask;
        init.computeStage = &compute;
        init.computeLoad = &load;
    }
    result = m_impl->Init(createInfo, m_device, init, payloads);
    if (result != EC_SUCCESS) {
        return result;
    }
    layout = pipelineLayout;
    // Internal programs skip AdoptCompiledVariants, so their compiled-variant map stays empty and
    // GetVariantInfo answers from the wrapped slots.
    if (graphics) {
        AdoptGraphicStages();
        return EC_SUCCESS;
    }
    // The number is carried over as a PipelineKind only while it is below PIPELINE_KIND_NONE; 5 or
    // more is recorded as PIPELINE_KIND_NONE.
    if (createInfo.pipelineKind != PROGRAM_KIND_COMPUTE) {
        // Nothing was loaded for any other kind.
        kind = createInfo.pipelineKind < PIPELINE_KIND_NONE ? static_cast<PipelineKind>(createInfo.pipelineKind)
                                                             : PIPELINE_KIND_NONE;
        return EC_SUCCESS;
    }
    AdoptComputeStage(tsd, tlsUsage);
    return MakeCommandAreaImage(payloads);
}

void Program::AdoptGraphicStages()
{
    const uint32_t stageMask = m_impl->GetInfo().stageMask;
    kind = PIPELINE_KIND_GRAPHICS;
    info.stageMask = stageMask;
    // All slots get the mask, as GetVariantInfo may fall back to whichever slot a key wraps to.
    for (VariantInfo& variant : variants) {
        variant.stageMask = stageMask;
    }
    const GraphicShaders& loaded = m_impl->GetGraphicShaders();
    // These are pointers into the body, not copies: they stay usable only as long as m_impl lives.
    graphicStages.vertex = std::get<SHADER_KIND_VERTEX>(loaded);
    graphicStages.tessControl = std::get<SHADER_KIND_TESS_CONTROL>(loaded);
    graphicStages.tessEvaluation = std::get<SHADER_KIND_TESS_EVALUATION>(loaded);
    graphicStages.geometry = std::get<SHADER_KIND_GEOMETRY>(loaded);
    graphicStages.fragment = std::get<SHADER_KIND_FRAGMENT>(loaded);
}

void Program::AdoptComputeStage(const TsdInfo& tsd, uint32_t tlsUsage)
{
    kind = PIPELINE_KIND_COMPUTE;
    // The bits are added to those already present, so dirty bits set earlier survive.
    info.commandAreaDirtyBits |= CommandAreaDirty::CSD | CommandAreaDirty::INTERNAL_UNIFORM;
    for (uint32_t slot = 0; slot < PROGRAM_VARIANT_SLOTS; ++slot) {
        VariantInfo& variant = variants[slot];
        variant.tlsSize = tsd.tlsSizeLog2;
        variant.wlsSize = tsd.wlsSizeLog2;
        variant.tsdWord = tsd.tsd;
        variant.tlsUsage = tlsUsage;
        // The slot number serves as the variant key here, so the slots hold the compute figures of
        // keys 0 to 3. The thread-storage figures above are the same for all of them.
        variant.compute = compute.GetInfo(slot);
    }
}

// Runs after the compute branch of the internal Init, which has bound the allocator, and after the
// body has put its words into payloads; called earlier it would produce an image without them.
ErrorCode Program::MakeCommandAreaImage(const PayloadVector& payloads)
{
    ErrorCode result = EC_SUCCESS;
    DeviceMemory* block = m_pipelineMemoryAllocator.Alloc(PROGRAM_COMMAND_AREA_BYTES, PROGRAM_PSO_ALIGNMENT,
                                                          DEV_MEM_TYPE_INTERNAL, PROGRAM_MEMORY_USAGE, result);
    if (block == nullptr) {
        // A null block without an error code still has to fail, so it is reported as exhausted
        // device memory.
        return result != EC_SUCCESS ? result : EC_OUT_OF_DEVICE_MEMORY;
    }
    auto* cpu = reinterpret_cast<uint8_t*>(block->GetCpuAddr());
    if (cpu == nullptr || memset_s(cpu, PROGRAM_COMMAND_AREA_BYTES, 0, PROGRAM_COMMAND_AREA_BYTES) != 0) {
        return EC_MEMORY_MAP_FAILED;
    }
    PayloadEncoder<2, CommandPayloads> image(nullptr, cpu, PROGRAM_COMMAND_AREA_BYTES, 0);
    // Replays the recorded words into the zeroed image, so the parts no word covers stay zero.
    image.Encode(payloads);
    // Set last, so GetCsd keeps answering 0 if the image could not be made. For a block at GPU
    // address 0x10000 the descriptor lies at 0x10000 + 800 = 0x10320.
    m_csd = block->GetGpuAddr() + PROGRAM_CSD_BYTE;
    return EC_SUCCESS;
}

// None of the Init paths calls this, so the owner must do so after the last CPU write to the
// images and before the GPU uses them. It covers the front's images and the blocks the body took
// from the same allocator.
void Program::SyncMemory()
{
    m_pipelineMemoryAllocator.Sync();
}

}  // namespace Core
