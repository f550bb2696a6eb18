/*
 * Turns a compile request into one binary per shader stage, reading them from a cache where it
 * can. LoadOrCompile passes given binaries through; for source it asks the application's pipeline
 * cache, then the super cache, and compiles last, storing what it made. CompileStagesOf gathers
 * the stages and chooses between a single compile, a joint one and the two-pass link-time compile.
 * Compile results and super-cache buffers move into the Result, whose binaries merely point into
 * them and are good no longer than it lives. Vulkan and GLES requests share the templates and
 * differ in keys, records and options.
 */
#include "umd/vulkan/shader/compiler.h"

#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "umd/utils/config/mdc_switches.h"
#include "umd/utils/dbg/dbg_log.h"
#include "umd/utils/osup/osup.h"
#include "umd/utils/secure/securec.h"
#include "umd/vulkan/common/simple_allocator.h"
#include "umd/vulkan/resource/format_query.h"
#include "umd/vulkan/resource/pipeline_layout.h"
#include "umd/vulkan/shader/cache/cache_key.h"
#include "umd/vulkan/shader/cache/pipeline_cache.h"
#include "umd/vulkan/shader/compile/shader_loader.h"
#include "umd/vulkan/shader/stage/stage_variables.h"
#include "umd/vulkan/shader/cache/super_cache.h"

namespace Core {
namespace {

// The compiler's register table: the register counts option 65 indexes.
constexpr uint32_t REGISTER_TABLE[] = {32768};

// Request flags the options read.
constexpr uint32_t REQUEST_FLAG_NO_CONSTANT_MERGE = 2;
constexpr uint32_t REQUEST_FLAG_NO_CONSTANT_FOLDING = 4;
constexpr uint32_t REQUEST_FLAG_PACKED_VERTEX_INPUT = 8;
// Besides setting a compiler option, this flag keeps a GLES request on the plain first-pass flags
// of the link-time compile.
constexpr uint32_t REQUEST_FLAG_INTERNAL = 16;

// Compiler stage of each kind; compute and subpass shading share one, and
// the blend kind has none.
constexpr uint32_t COMPILER_STAGES[COMPILE_STAGE_SLOTS] = {
    CMPBE_V2_STAGE_VERTEX,         CMPBE_V2_STAGE_TESS_CONTROL, CMPBE_V2_STAGE_TESS_EVAL,
    CMPBE_V2_STAGE_GEOMETRY,       CMPBE_V2_STAGE_FRAGMENT,     CMPBE_V2_STAGE_COMPUTE,
    CMPBE_V2_STAGE_COMPUTE,        CMPBE_V2_STAGE_RAY_GENERATION,
    CMPBE_V2_STAGE_ANY_HIT,        CMPBE_V2_STAGE_CLOSEST_HIT,  CMPBE_V2_STAGE_MISS,
    CMPBE_V2_STAGE_INTERSECTION,   CMPBE_V2_STAGE_CALLABLE,
};

// The fragment-output format of a target the subpass does not write.
constexpr uint8_t OUTPUT_FORMAT_UNUSED = 0xFF;

// Handed to the compiler together with ContextRelease. The two must stay a matching pair, since
// the compiler gives back through one what it got from the other; neither goes through the host
// allocator of the request.
void* ContextAllocate(uint32_t size)
{
    return malloc(size);
}

void ContextRelease(void* block)
{
    free(block);
}

// The library answers nonzero for success here, the opposite of its compile calls, where zero is
// success. This wrapper keeps the two conventions apart.
bool SetOption(cmpbe_v2_options& options, uint32_t id, uint32_t value)
{
    return cmpbe_v2_set_option_value(&options, id, value) != 0;
}

bool IsSuperCacheUsable(const CompileInfoCommon& request)
{
    return request.m_device != nullptr &&
           (request.m_apiMode == ApiMode::VULKAN || request.m_apiMode == ApiMode::GLES) &&
           SuperCacheInUse();
}

// A compile result the flow no longer needs: the Vulkan flavour frees it,
// the GLES flavour hands it to the Result, which frees it with itself.
void Release(cmpbe_v2_compilation_result* compiled, const CompileInfo&, CompilerCommon::Result&, uint32_t,
             const ShaderKind*)
{
    if (compiled != nullptr) {
        cmpbe_v2_free_compilation_result(compiled);
    }
}

// The overload is picked by the request's type. After this call the Result owns the block, even
// when the compile failed, so the caller must not free it and must read nothing from it that
// relies on a later hand-over.
void Release(cmpbe_v2_compilation_result* compiled, const CompileInfoGles&, CompilerCommon::Result& result,
             uint32_t count, const ShaderKind* kinds)
{
    if (compiled != nullptr) {
        result.SetCompileResults(count, compiled, kinds);
    }
}

// The first pass of a vertex and fragment pair; its code keys each stage's
// final binary in the super cache, and the stages missing there are
// compiled again from that code.
template <typename Request>
ErrorCode CompileLinkTime(const cmpbe_v2_compile_context& context, const HostMemAllocator& allocator,
                          CompileStageRequest& stages, const SpecStateVector& specs, ApiMode apiMode,
                          CompilerCommon::Result& result, const Request& request)
{
    // Only a GLES request that is not internal takes the GLES flags; internal GLES programs share
    // the Vulkan ones.
    const uint32_t firstFlags = apiMode == ApiMode::GLES && (request.m_flags & REQUEST_FLAG_INTERNAL) == 0
                                    ? LINK_TIME_FIRST_PASS_FLAGS_GLES
                                    : LINK_TIME_FIRST_PASS_FLAGS;
    const auto specCount = static_cast<uint32_t>(specs.Size());
    cmpbe_v2_compilation_result* first = nullptr;
    // A zero return is not enough: the loops below index the records up to stages.count without a
    // further check, so the count has to match exactly.
    if (cmpbe_v2_compile_multiple_shaders(&context, stages.count, stages.sources, stages.sizes, stages.stageRecords,
                                          stages.stages, firstFlags, specCount, specs.Data(), &first) != 0 ||
        first == nullptr || first->records == nullptr || first->record_count != stages.count) {
        Release(first, request, result, stages.count, stages.kinds);
        return LogFail(EC_FAILURE, LOG_LEVEL_WARNING, LOG_MODULE_VK, "First shader compile fails\n");
    }
    ShaderSlots slots = {};
    SuperCacheBuffers buffers(allocator);
    bool missing = false;
    for (uint32_t i = 0; i < stages.count; ++i) {
        const ShaderKind kind = stages.kinds[i];
        const cmpbe_v2_compiled_shader& record = first->records[i];
        // The key comes from the first pass's code, not from the source, so two sources that
        // reduce to the same code for a like request can share a final binary.
        ComputeStageBinaryKey(slots[kind].key, record.code, record.code_size, request);
        // Without a usable super cache a stage counts as missing right away, and the second pass
        // then compiles both.
        if (!IsSuperCacheUsable(request) ||
            LoadFromSuperCache(allocator, slots[kind].key, slots, buffers, request) != EC_SUCCESS) {
            missing = true;
        }
    }
    // With both stages found there is nothing left to compile. The slots point into the buffers,
    // so the two go to the Result together.
    if (!missing) {
        result.SetBinaries(&allocator, slots, buffers, RESULT_FROM_LINK_TIME_COMPILE);
        Release(first, request, result, stages.count, stages.kinds);
        return EC_SUCCESS;
    }
    for (uint32_t i = 0; i < stages.count; ++i) {
        // From here on the compiler's input lies inside the first result, which therefore has to
        // stay alive until the second call has returned.
        stages.sources[i] = first->records[i].code;
        stages.sizes[i] = first->records[i].code_size;
        const ShaderBinary& found = slots[stages.kinds[i]];
        if (found.size != 0 && found.data != nullptr) {
            // A stage that was found keeps its place in the arrays and is just marked to be
            // skipped, so indexes and record count stay the same. With the fragment stage at 0
            // missing and the vertex stage at 1 found, the compiler works on entry 0 alone and
            // still has to answer with two records.
            stages.stages[i] = CMPBE_V2_STAGE_SKIP;
        }
    }
    cmpbe_v2_compilation_result* second = nullptr;
    if (cmpbe_v2_compile_multiple_shaders(&context, stages.count, stages.sources, stages.sizes, stages.stageRecords,
                                          stages.stages, LINK_TIME_SECOND_PASS_FLAGS, specCount, specs.Data(),
                                          &second) != 0 ||
        second == nullptr || second->records == nullptr || second->record_count != stages.count) {
        Release(first, request, result, stages.count, stages.kinds);
        Release(second, request, result, stages.count, stages.kinds);
        // The buffers have not been handed to the Result on this path, so they are given back
        // here.
        FreeSuperCacheBuffers(allocator, buffers);
        return LogFail(EC_FAILURE, LOG_LEVEL_WARNING, LOG_MODULE_VK, "Second shader compile fails\n");
    }
    // The first pass goes before the Result takes the second: a Result
    // keeps one compile result.
    if constexpr (std::is_same_v<Request, CompileInfo>) {
        cmpbe_v2_free_compilation_result(first);
    } else {
        // The Result owns the first pass for a moment only. SetBinaries below makes it keep the
        // second, which frees the first, and the second's records, equal in number, replace the
        // pointers into it.
        result.SetCompileResults(stages.count, first, stages.kinds);
    }
    result.SetBinaries(&allocator, stages.count, second, stages.kinds, slots, buffers,
                       RESULT_FROM_LINK_TIME_COMPILE);
    return EC_SUCCESS;
}

}  // namespace

// Both kinds of backing memory may be held at once, namely after a link-time compile that found
// one stage in the super cache and compiled the other. The binaries handed out point into them and
// end here too.
CompilerCommon::Result::~Result()
{
    if (m_compiled != nullptr) {
        cmpbe_v2_free_compilation_result(m_compiled);
    }
    if (!m_buffers.Empty() && m_hasBufferAllocator) {
        FreeSuperCacheBuffers(m_bufferAllocator, m_buffers);
    }
}

// Takes ownership. Handing over the result already held changes nothing, which the comparison
// ensures; without it the block would be freed and then kept.
void CompilerCommon::Result::KeepResult(cmpbe_v2_compilation_result* result)
{
    // A Result keeps one compile result; a second would be a fault of the
    // flow, and is released rather than leaked.
    if (m_compiled != nullptr && m_compiled != result) {
        cmpbe_v2_free_compilation_result(m_compiled);
    }
    m_compiled = result;
}

// Moves the buffers in and remembers a copy of their allocator, as they have to go back to the one
// they came from. Buffers held before are freed first, while the old allocator is still on record.
void CompilerCommon::Result::TakeBuffers(const HostMemAllocator& allocator, SuperCacheBuffers& buffers)
{
    if (!m_buffers.Empty() && m_hasBufferAllocator) {
        FreeSuperCacheBuffers(m_bufferAllocator, m_buffers);
    }
    m_buffers = static_cast<SuperCacheBuffers&&>(buffers);
    m_bufferAllocator = allocator;
    m_hasBufferAllocator = true;
}

// Stores a borrowed binary: nothing is taken over, so the memory behind it has to outlive the
// Result. A kind out of range is ignored.
void CompilerCommon::Result::SetBinary(ShaderKind kind, const ShaderBinary& slot)
{
    if (kind < SHADER_KIND_COUNT) {
        m_binaries[kind] = slot;
    }
}

// Replaces the whole table, so an empty slot also clears what an earlier call had stored for that
// kind.
void CompilerCommon::Result::SetBinaries(const ShaderSlots& slots)
{
    for (uint32_t kind = 0; kind < SHADER_KIND_COUNT; ++kind) {
        m_binaries[kind] = slots[kind];
    }
}

// With a null allocator the buffers are not taken over and remain the caller's to free, although
// the slots may point into them.
void CompilerCommon::Result::SetBinaries(const HostMemAllocator* allocator, const ShaderSlots& slots,
                                         SuperCacheBuffers& buffers, uint32_t flags)
{
    SetBinaries(slots);
    if (allocator != nullptr) {
        TakeBuffers(*allocator, buffers);
    }
    m_ltoFlags = flags;
}

// Fills the table from a compile. Record i belongs to kinds[i], not to kind i, as the stages were
// packed without gaps. The loop stops at the smaller of the two counts, and a null result leaves
// the table as it was.
void CompilerCommon::Result::SetBinaries(uint32_t count, cmpbe_v2_compilation_result* result,
                                         const ShaderKind* kinds)
{
    KeepResult(result);
    for (uint32_t i = 0; result != nullptr && result->records != nullptr && i < count && i < result->record_count;
         ++i) {
        const cmpbe_v2_compiled_shader& record = result->records[i];
        ShaderBinary& slot = m_binaries[kinds[i]];
        slot.size = record.code_size;
        slot.data = record.code;
        slot.type = SHADER_BINARY_COMPILED;
        // This points into the compile result, so it is valid just as long as the Result keeps
        // that block.
        m_stageRecords[kinds[i]] = &record;
    }
}

// Merges binaries from the super cache with those of the second pass. The slots go in first and
// the compiled code fills what they left empty, so the order of the two steps decides that a
// cached binary wins.
void CompilerCommon::Result::SetBinaries(const HostMemAllocator* allocator, uint32_t count,
                                         cmpbe_v2_compilation_result* result, const ShaderKind* kinds,
                                         const ShaderSlots& slots, SuperCacheBuffers& buffers, uint32_t flags)
{
    KeepResult(result);
    SetBinaries(slots);
    if (allocator != nullptr && !buffers.Empty()) {
        TakeBuffers(*allocator, buffers);
    }
    for (uint32_t i = 0; result != nullptr && result->records != nullptr && i < count && i < result->record_count;
         ++i) {
        ShaderBinary& slot = m_binaries[kinds[i]];
        // For a skipped stage the slot already has a size and keeps its cached data; a size of 0
        // marks the stage that was really compiled.
        if (slot.size == 0) {
            slot.size = result->records[i].code_size;
            slot.data = result->records[i].code;
        }
        m_stageRecords[kinds[i]] = &result->records[i];
    }
    m_ltoFlags = flags;
}

// Keeps a compile result and its stage records without touching the binaries. The GLES flow uses
// it for results whose code it does not hand out: a failed compile, or the first pass when the
// super cache held both stages.
void CompilerCommon::Result::SetCompileResults(uint32_t count, cmpbe_v2_compilation_result* result,
                                               const ShaderKind* kinds)
{
    KeepResult(result);
    for (uint32_t i = 0; result != nullptr && result->records != nullptr && i < count && i < result->record_count;
         ++i) {
        m_stageRecords[kinds[i]] = &result->records[i];
    }
}

// Sets just these four fields, so callers start from a zeroed context. The per-sample field has
// the reverse sense of the request's option.
void InitCompileContext(cmpbe_v2_compile_context& context, const CompileInfoCommon& request)
{
    context.alloc = ContextAllocate;
    context.release = ContextRelease;
    context.zero_word = 0;
    context.per_sample_off = request.m_perSampleOption ? 0 : 1;
}

// Records are indexed by set number. A set without bindings is skipped but keeps its index, so
// with sets 0 and 2 in use record 1 stays as it was and set 2 is still found at 2. No layout at
// all is a success that writes nothing.
ErrorCode FillSetLayoutInfos(const PipelineLayout* layout,
                             cmpbe_v2_set_layout_info (&records)[CMPBE_V2_SET_LAYOUT_COUNT])
{
    if (layout == nullptr) {
        return EC_SUCCESS;
    }
    // The compiler takes eleven set records; a larger layout is refused
    // before any record is written rather than written past them.
    if (layout->GetSetLayoutCount() > CMPBE_V2_SET_LAYOUT_COUNT) {
        return LogFail(EC_FAILURE, LOG_LEVEL_WARNING, LOG_MODULE_VK,
                       "VULKAN: pipeline layout has %u sets, the compiler takes %u.\n", layout->GetSetLayoutCount(),
                       CMPBE_V2_SET_LAYOUT_COUNT);
    }
    for (uint32_t set = 0; set < layout->GetSetLayoutCount(); ++set) {
        const uint32_t count = layout->GetSetLayoutBindingCount(set);
        if (count == 0) {
            continue;
        }
        cmpbe_v2_set_layout_info& record = records[set];
        record.binding_count = count;
        record.default_sampler_location = layout->GetSetLayoutDefaultSamplerLocations(set);
        record.memory_locations = layout->GetSetLayoutBindingMemoryLocations(set);
        record.separate_sampler_locations = layout->GetSetLayoutSeparateLocations(set);
        record.ycbcr_plane_counts = layout->GetSetLayoutYuvSamplerPlaneNums(set);
        // The swizzles are borrowed from the layout and not copied, so the layout has to outlive
        // the compile.
        record.swizzles = reinterpret_cast<const uint8_t*>(layout->GetSetLayoutYuvSamplerSwizzles(set));
        record.update_after_bind = layout->GetCanUpdateAfterBinds(set);
        record.region_indices = layout->GetSetLayoutRegionIndexs(set);
        record.texture_extra_location = layout->GetSetLayoutTextureExtraLocation(set);
        record.image_extra_location = layout->GetSetLayoutImageExtraLocation(set);
    }
    return EC_SUCCESS;
}

// The attachment map holds four runs of eight bytes: 0 to 7 low, 8 to 15 signed, 16 to 23 unsigned
// and 24 to 31 high. Target 2 thus reads bytes 2, 10, 18 and 26. The run at 24 goes to map_high
// and the one at 16 to map_unsigned, which is easy to swap by mistake.
void FillRenderTargetInfo(const CompileSubpassFacts& subpass, cmpbe_v2_render_target_info& record)
{
    const uint8_t* map = subpass.attachmentMap;
    for (uint32_t i = 0; i < 8; ++i) {
        record.map_low[i] = map[i];
        // The cast keeps the byte's bits and changes their meaning, so 0xFF reads as -1.
        record.map_signed[i] = static_cast<int8_t>(map[8 + i]);
        record.map_high[i] = map[24 + i];
        record.map_unsigned[i] = map[16 + i];
        const VkFormat format = subpass.colorFormats[i];
        // Each target starts as unused, and the value stands for those at or past colorCount and
        // for those with an undefined format.
        record.output_formats[i] = OUTPUT_FORMAT_UNUSED;
        if (i < subpass.colorCount && format != VK_FORMAT_UNDEFINED) {
            const Gpu::ColorWriteFormat write =
                FormatQuery::GetColorWriteFormat(FormatQuery::GetViewFormat(static_cast<Format>(format)));
            record.output_formats[i] = static_cast<uint8_t>(FormatQuery::GetFsOutputFormat(write) & 0xFF);
        }
    }
}

// The context is left with pointers into the records, so the caller must keep the records alive
// and in place until the compile has returned. A failure comes from the set layouts alone, before
// the context is touched.
ErrorCode FillCompileContext(const CompileInfo& request, CompileContextRecords& records,
                             cmpbe_v2_compile_context& context, const ProgramBlendStates* blend)
{
    const ErrorCode result = FillSetLayoutInfos(request.m_stateInfo.pipelineLayout, records.setLayouts);
    if (result != EC_SUCCESS) {
        return result;
    }
    if (request.m_stateInfo.pipelineLayout != nullptr) {
        context.set_layouts = records.setLayouts;
    }
    // Stands in for absent subpass facts so that the render-target record is filled on both ways.
    // What is needed from it is copied, so it may end with this function.
    const CompileSubpassFacts none{};
    const CompileSubpassFacts& subpass =
        request.m_stateInfo.subpassFacts != nullptr ? *request.m_stateInfo.subpassFacts : none;
    FillRenderTargetInfo(subpass, records.renderTargets);
    context.render_targets = &records.renderTargets;
    context.view_mask = subpass.viewMask;
    // Without blend states the loop does not run and the context keeps the zeros it was created
    // with. A flag of 1 marks a target whose state pointer is set.
    for (uint32_t i = 0; blend != nullptr && i < CMPBE_V2_RENDER_TARGET_COUNT; ++i) {
        context.blend_states[i] = blend->states[i];
        context.blend_flags[i] = blend->states[i] != nullptr ? 1 : 0;
    }
    context.alpha_to_coverage = request.m_alphaToCoverage ? 1 : 0;
    context.bgra_attributes = request.m_bgraAttributes;
    context.depth_is_d24 = request.m_depthIsD24 ? 1 : 0;
    context.sample_count = request.m_sampleCount;
    context.reserved_flag = request.m_reservedFlag ? 1 : 0;
    return EC_SUCCESS;
}

// The table is indexed by kind, so its order has to follow the numbering of ShaderKind. A kind
// past its end, such as blend, gives 0.
uint32_t ToCompilerStage(ShaderKind kind)
{
    return kind < COMPILE_STAGE_SLOTS ? COMPILER_STAGES[kind] : 0;
}

namespace {

// Sets the options one by one and stops at the first the compiler refuses, through the
// short-circuit of the conditions. The options are then partly set and must not be used.
ErrorCode SetupOptions(cmpbe_v2_options& options, const CompileInfoCommon& request, ShaderKind kind, bool vulkan)
{
    cmpbe_v2_init_options(&options);
    // Index 0 is also the answer for a register count the table does not list. With the single
    // entry 32768, the result is 0 for any request; the search matters once the table has more
    // rows.
    uint32_t registerIndex = 0;
    for (uint32_t i = 0; i < sizeof(REGISTER_TABLE) / sizeof(REGISTER_TABLE[0]); ++i) {
        if (REGISTER_TABLE[i] == request.m_maxRegisters) {
            registerIndex = i;
        }
    }
    bool ok = (!vulkan || SetOption(options, COMPILER_OPTION_VULKAN, 1)) &&
              SetOption(options, COMPILER_OPTION_EU_COUNT, request.m_euCount) &&
              SetOption(options, COMPILER_OPTION_REGISTER_INDEX, registerIndex);
    if (ok && !request.m_perSampleOption) {
        ok = SetOption(options, COMPILER_OPTION_PER_SAMPLE_OFF, 1) &&
             SetOption(options, COMPILER_OPTION_PER_SAMPLE_OFF_2, 1);
    } else if (ok) {
        // The halved count is an integer division: 4 samples give 2, and 1 sample gives 0.
        ok = SetOption(options, COMPILER_OPTION_SAMPLE_SHADING, request.m_sampleCount / 2);
    }
    // Folding needs both the request and the global switch to leave it on; either of them can turn
    // it off.
    const bool folding = (request.m_flags & REQUEST_FLAG_NO_CONSTANT_FOLDING) == 0 &&
                         !Rirar::MdcIsSwitchOn(Rirar::kSwitchDisableConstantFolding);
    ok = ok && SetOption(options, COMPILER_OPTION_NO_CONSTANT_MERGE,
                         (request.m_flags & REQUEST_FLAG_NO_CONSTANT_MERGE) != 0 ? 0 : 1) &&
         SetOption(options, COMPILER_OPTION_CONSTANT_FOLDING, folding ? 1 : 0);
    if (ok && (request.m_flags & REQUEST_FLAG_PACKED_VERTEX_INPUT) != 0) {
        ok = SetOption(options, COMPILER_OPTION_PACKED_VERTEX_INPUT, 1);
    }
    if (ok && (request.m_flags & REQUEST_FLAG_INTERNAL) != 0) {
        ok = SetOption(options, COMPILER_OPTION_INTERNAL, 1);
    }
    if (!ok) {
        return EC_FAILURE;
    }
    // This branch ends the set-up, so the options by stage kind below are not set along with the
    // subgroup size. For kinds other than compute it applies only when the request carries stage
    // subgroup information.
    if (request.m_subgroupSize32 && (kind == SHADER_KIND_COMPUTE || request.m_hasStageSubgroupInfo)) {
        return SetOption(options, COMPILER_OPTION_SUBGROUP_SIZE_32, 1) ? EC_SUCCESS : EC_FAILURE;
    }
    if (kind == SHADER_KIND_COMPUTE || kind == SHADER_KIND_SUBPASS_SHADING) {
        // Compute and subpass shading get the compute option, and the kinds up to fragment get the
        // sRGB target mask. Kinds beyond those, such as the ray tracing ones, get neither and
        // still succeed.
        ok = SetOption(options, COMPILER_OPTION_COMPUTE, 1);
    } else if (kind <= SHADER_KIND_FRAGMENT) {
        ok = SetOption(options, COMPILER_OPTION_SRGB_TARGETS, request.m_srgbTargetMask);
    }
    return ok ? EC_SUCCESS : EC_FAILURE;
}

// The specialisation states of a whole pipeline's (or linked program's) stages;
// the subpass-shading row only for a Vulkan request.
bool AppendProgramSpecStates(const ShaderModuleMap& modules, SpecStateVector& states, bool subpassRow,
                             bool nameList, const cmpbe_v2_spec_state& base)
{
    const bool tessEval = modules.Has(SHADER_KIND_TESS_EVALUATION);
    const bool geometry = modules.Has(SHADER_KIND_GEOMETRY);
    const bool subpassShading = modules.Has(SHADER_KIND_SUBPASS_SHADING);
    bool ok = true;
    // A row whose condition is false leaves ok alone, and after the first failed push no more rows
    // are added. Each state starts as a copy of base, so the name fields travel with every row.
    const auto append = [&ok, &states, &base](bool when, uint32_t identifier) {
        cmpbe_v2_spec_state state = base;
        state.identifier = identifier;
        ok = ok && (!when || states.PushBack(state));
    };
    // The rows depend on which stages come between vertex and fragment. Vertex and fragment alone
    // give VERTEX_LAST, VERTEX_NAMES if there is a name list, and the texture filter row unless
    // its switch is off. Adding tessellation evaluation and geometry gives HAS_TESS_OR_GEOMETRY,
    // TESS_EVAL, TESS_AND_GEOMETRY and GEOMETRY before the filter row, and no name row.
    append(subpassRow && subpassShading, SPEC_STATE_SUBPASS_SHADING);
    append(tessEval || geometry, SPEC_STATE_HAS_TESS_OR_GEOMETRY);
    append(!tessEval && !geometry, SPEC_STATE_VERTEX_LAST);
    append(!tessEval && !geometry && nameList, SPEC_STATE_VERTEX_NAMES);
    append(tessEval, SPEC_STATE_TESS_EVAL);
    append(tessEval && geometry, SPEC_STATE_TESS_AND_GEOMETRY);
    append(tessEval && !geometry, SPEC_STATE_TESS_EVAL_ONLY);
    append(tessEval && !geometry, SPEC_STATE_TESS_EVAL_LAST);
    append(tessEval && !geometry && nameList, SPEC_STATE_TESS_EVAL_NAMES);
    append(geometry, SPEC_STATE_GEOMETRY);
    append((modules.Has(SHADER_KIND_FRAGMENT) || modules.Has(SHADER_KIND_COMPUTE) || subpassShading) &&
               !Rirar::MdcIsSwitchOn(Rirar::kSwitchDisableAdvancedTextureFilter),
           SPEC_STATE_ADVANCED_TEXTURE_FILTER);
    return ok;
}

}  // namespace

// The two overloads differ in a single point: the Vulkan request also switches on the compiler's
// Vulkan option.
ErrorCode SetupStageOptions(cmpbe_v2_options& options, const CompileInfo& request, ShaderKind kind)
{
    return SetupOptions(options, request, kind, true);
}

ErrorCode SetupStageOptions(cmpbe_v2_options& options, const CompileInfoGles& request, ShaderKind kind)
{
    return SetupOptions(options, request, kind, false);
}

ErrorCode BuildSpecStates(const ShaderModuleMap& modules, SpecStateVector& states, const CompileInfo&)
{
    // A Vulkan request has no name list, so the name rows never apply.
    return AppendProgramSpecStates(modules, states, true, false, cmpbe_v2_spec_state{}) ? EC_SUCCESS
                                                                                       : EC_OUT_OF_HOST_MEMORY;
}

// Chains the request's names in the arena. The strings are not copied, so the request and the
// arena must both outlast the compile. No names is a success with a null list, which later also
// turns the name rows off.
ErrorCode BuildNameList(SimpleAllocator& arena, const CompileInfoGles& request, void*& list)
{
    list = nullptr;
    if (request.m_names == nullptr || request.m_nameCount == 0) {
        return EC_SUCCESS;
    }
    auto* head = static_cast<void**>(arena.Allocate(sizeof(void*), alignof(void*)));
    if (head == nullptr) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    // Each node: the name, then the link word; every link (and the head)
    // holds the address of the next node's link word.
    void** link = head;
    for (uint32_t i = 0; i < request.m_nameCount; ++i) {
        auto* node = static_cast<void**>(arena.Allocate(2 * sizeof(void*), alignof(void*)));
        if (node == nullptr) {
            return EC_OUT_OF_HOST_MEMORY;
        }
        // For two names, head holds the address of the first node's word 1, that word holds the
        // address of the second node's word 1, and the last one is null. A reader thus finds a
        // name one word before the address it followed.
        node[0] = const_cast<char*>(request.m_names[i]);
        node[1] = nullptr;
        *link = &node[1];
        link = &node[1];
    }
    // The list is published once it is complete, so a failed allocation leaves the caller with
    // null and no half-built chain; the arena frees the nodes made so far.
    list = head;
    return EC_SUCCESS;
}

// Chooses the rows by how the GLES program is built: one neutral row for a shader compiled alone,
// the pipeline's rows for a linked program, and a wider set for a separable one. The dictionary,
// list and mode are put into each row.
ErrorCode BuildSpecStates(const ShaderModuleMap& modules, SpecStateVector& states, const CompileInfoGles& request,
                          const void* nameList)
{
    cmpbe_v2_spec_state base = {};
    base.dictionary = request.m_nameDictionary;
    base.name_list = nameList;
    base.mode = request.m_nameMode;
    const bool names = nameList != nullptr;
    bool ok = true;
    const auto append = [&ok, &states, &base](uint32_t identifier) {
        cmpbe_v2_spec_state state = base;
        state.identifier = identifier;
        ok = ok && states.PushBack(state);
    };
    if (!request.m_linkProgram) {
        append(SPEC_STATE_NONE);
    } else if (!request.m_separable) {
        ok = AppendProgramSpecStates(modules, states, false, names, base);
    } else {
        // The stages of a separable program may be joined with those of another program later, so
        // the neighbours are not known here. The rows therefore cover the alternatives at once: a
        // vertex stage is listed both as the last one and as followed by tessellation or geometry,
        // and tessellation evaluation both with and without geometry.
        if (modules.Has(SHADER_KIND_VERTEX)) {
            append(SPEC_STATE_VERTEX_LAST);
            append(SPEC_STATE_HAS_TESS_OR_GEOMETRY);
            if (names) {
                append(SPEC_STATE_VERTEX_NAMES);
            }
        }
        if (modules.Has(SHADER_KIND_TESS_CONTROL)) {
            append(SPEC_STATE_TESS_EVAL);
        }
        if (modules.Has(SHADER_KIND_TESS_EVALUATION)) {
            append(SPEC_STATE_TESS_EVAL_LAST);
            append(SPEC_STATE_TESS_EVAL_ONLY);
            append(SPEC_STATE_TESS_AND_GEOMETRY);
            if (names) {
                append(SPEC_STATE_TESS_EVAL_NAMES);
            }
        }
        if (modules.Has(SHADER_KIND_GEOMETRY)) {
            append(SPEC_STATE_GEOMETRY);
        }
    }
    return ok ? EC_SUCCESS : EC_OUT_OF_HOST_MEMORY;
}

const char* GetProcessBaseName()
{
    return OsupProcessBaseName();
}

// Looks the shader up by process name and source digest, and may swap the source and override
// options. Source and size are changed together or not at all. The switch turns off both parts,
// the option list included.
void ApplyShaderReplacement(const void*& source, uint64_t& size, cmpbe_v2_options& options)
{
    if (Rirar::MdcIsSwitchOn(Rirar::kSwitchDisableCompilerReplace)) {
        return;
    }
    // The digest is taken before the source can be swapped, and both queries use it, so the option
    // list is found under the original shader even when a replacement is in place.
    uint8_t key[SHADER_CACHE_DIGEST_SIZE] = {};
    (void)CompilerComputeSha1HashKey(source, static_cast<uint32_t>(size), 0, key, SHADER_CACHE_DIGEST_SIZE);
    const void* replacement = nullptr;
    uint32_t replacementSize = 0;
    const int answer = CompilerQueryReplaceShader(GetProcessBaseName(), key, SHADER_CACHE_DIGEST_SIZE, &replacement,
                                                  &replacementSize);
    // Answer 2 offers nothing to take, whatever it delivers.
    constexpr int REPLACE_ANSWER_DECLINED = 2;
    if (answer > 0 && answer != REPLACE_ANSWER_DECLINED && replacement != nullptr && replacementSize != 0) {
        source = replacement;
        size = replacementSize;
    }
    cmpbe_shader_option_list* list = nullptr;
    (void)CompilerQueryShaderOption(GetProcessBaseName(), key, SHADER_CACHE_DIGEST_SIZE, &list);
    if (list != nullptr && list->entries != nullptr && list->count != 0) {
        // These are written after the regular set-up, so an entry here overrides the value chosen
        // from the request. An option the compiler refuses is passed over and does not fail the
        // compile.
        for (uint32_t i = 0; i < list->count; ++i) {
            (void)cmpbe_v2_set_option_value(&options, list->entries[i].id, list->entries[i].value);
        }
    }
    CompilerFreeCShaderInfoListMemory(list, 1);
}

// The two-pass compile is meant for exactly a vertex and a fragment stage, in either order. It
// also needs a device, since without one the super cache that gives the first pass its use cannot
// be reached.
bool UseLinkTimeCompile(const CompileStageRequest& stages, const CompileInfoCommon& request)
{
    if (Rirar::MdcIsSwitchOn(Rirar::kSwitchDisableLtoCache) || request.m_device == nullptr ||
        request.m_apiMode == ApiMode::COMPUTE || stages.count != 2) {
        return false;
    }
    const ShaderKind a = stages.kinds[0];
    const ShaderKind b = stages.kinds[1];
    return (a == SHADER_KIND_FRAGMENT && b == SHADER_KIND_VERTEX) ||
           (a == SHADER_KIND_VERTEX && b == SHADER_KIND_FRAGMENT);
}

namespace {

// Gathers the stages, builds the specialisation rows and runs the compiler. On success the Result
// owns the compiled block. The context has to be filled already, and the compile flags come from
// the request except on the link-time path, which has its own.
template <typename Request>
ErrorCode CompileStagesOf(const cmpbe_v2_compile_context& context, const HostMemAllocator& allocator,
                          const Request& request, CompilerCommon::Result& result)
{
    constexpr bool VULKAN = std::is_same_v<Request, CompileInfo>;
    // The stage records point at the options inside this object, so it has to stay in place until
    // the compile calls are over.
    CompileStageRequest stages;
    // Walks from the highest kind to the lowest and packs the stages found. A vertex and fragment
    // pair therefore has the fragment at 0 and the vertex at 1, and kinds[i] is the way back from
    // index to kind. Counting k down to 1 and using k - 1 keeps the unsigned counter from
    // wrapping.
    for (uint32_t k = COMPILE_STAGE_SLOTS; k > 0; --k) {
        const auto kind = static_cast<ShaderKind>(k - 1);
        const ShaderModuleInfo* module = request.m_shaderModules.Find(kind);
        if (module == nullptr) {
            continue;
        }
        const uint32_t i = stages.count++;
        stages.sources[i] = module->source.data;
        stages.sizes[i] = module->source.size;
        cmpbe_v2_shader_info& record = stages.stageRecords[i];
        if constexpr (VULKAN) {
            record.entry_name = module->entryName;
            record.specialization = module->specialization;
        } else {
            record.gles_entry_name = module->entryName;
            record.gles_specialization = module->specialization;
        }
        const ErrorCode options = SetupStageOptions(stages.options[i], request, kind);
        if (options != EC_SUCCESS) {
            return options;
        }
        // Has to follow the option set-up, which initialises the options and would wipe out the
        // overrides made here.
        ApplyShaderReplacement(stages.sources[i], stages.sizes[i], stages.options[i]);
        record.options = &stages.options[i];
        stages.stages[i] = ToCompilerStage(kind);
        stages.kinds[i] = kind;
    }
    SpecStateVector specs{HostMemAllocator()};
    // The name list lives until the compile calls return.
    SimpleAllocator names(allocator);
    ErrorCode built = EC_SUCCESS;
    bool multiple = true;
    if constexpr (VULKAN) {
        built = BuildSpecStates(request.m_shaderModules, specs, request);
    } else {
        void* nameList = nullptr;
        built = BuildNameList(names, request, nameList);
        if (built == EC_SUCCESS) {
            built = BuildSpecStates(request.m_shaderModules, specs, request, nameList);
        }
        // A GLES shader that is not being linked goes to the compiler alone, while a Vulkan
        // request takes the joint call even for one stage.
        multiple = request.m_linkProgram;
    }
    if (built != EC_SUCCESS) {
        return built;
    }
    const auto specCount = static_cast<uint32_t>(specs.Size());
    cmpbe_v2_compilation_result* compiled = nullptr;
    int rc = 0;
    if (multiple) {
        if (UseLinkTimeCompile(stages, request)) {
            return CompileLinkTime(context, allocator, stages, specs, request.m_apiMode, result, request);
        }
        rc = cmpbe_v2_compile_multiple_shaders(&context, stages.count, stages.sources, stages.sizes,
                                               stages.stageRecords, stages.stages, request.m_compileFlags, specCount,
                                               specs.Data(), &compiled);
    } else {
        // Passes entry 0 alone, which is the highest kind the request holds.
        rc = cmpbe_v2_compile_single_shader(&context, stages.sources[0], stages.sizes[0], &stages.stageRecords[0],
                                            stages.stages[0], request.m_compileFlags, specCount, specs.Data(),
                                            &compiled);
    }
    // The number of records the answer must have depends on the call: one per stage from the joint
    // compile, one from the single.
    const uint32_t records = multiple ? stages.count : 1;
    if (rc != 0 || compiled == nullptr || compiled->records == nullptr || compiled->record_count != records) {
        Release(compiled, request, result, records, stages.kinds);
        return LogFail(EC_FAILURE, LOG_LEVEL_WARNING, LOG_MODULE_VK, "Shader compile fails\n");
    }
    result.SetBinaries(records, compiled, stages.kinds);
    return EC_SUCCESS;
}

// Reads the program's super-cache entries and throws them away: the read
// only makes them the most recently used ones.
template <typename Request>
void RefreshSuperCache(const HostMemAllocator& allocator, const char (&key)[SHADER_CACHE_KEY_SIZE], const Request& request)
{
    // The slots point into the buffers freed below and are not read, so a miss needs no handling
    // either.
    ShaderSlots slots = {};
    SuperCacheBuffers buffers(allocator);
    (void)LoadFromSuperCache(allocator, key, slots, buffers, request);
    FreeSuperCacheBuffers(allocator, buffers);
}

// The Result borrows the bytes of the request's modules and frees nothing of them, so the modules
// have to outlive it. Kinds without a module keep what the Result held.
template <typename Request>
void LoadGivenBinaries(const Request& request, CompilerCommon::Result& result)
{
    for (uint32_t kind = 0; kind < SHADER_KIND_COUNT; ++kind) {
        if (const ShaderModuleInfo* module = request.m_shaderModules.Find(static_cast<ShaderKind>(kind))) {
            result.SetBinary(static_cast<ShaderKind>(kind), module->source);
        }
    }
}

// The common part of the stage chunk a binary of the kind holds, or null.
const cmpbe_chunk_CMMN* StageCommonOf(const cmpbe_chunk_DBS2& root, uint32_t kind)
{
    // The common part is reached in three ways: through a pointer for vertex, as an embedded
    // member for tessellation, fragment and compute, and through a cast of one entry of the parts
    // array for geometry. Null means that the binary lacks its stage's chunk, which the caller
    // treats as unusable.
    switch (kind) {
    case SHADER_KIND_VERTEX:
        return root.vertex != nullptr ? root.vertex->common : nullptr;
    case SHADER_KIND_TESS_CONTROL:
        return root.tess_control != nullptr ? &root.tess_control->common : nullptr;
    case SHADER_KIND_TESS_EVALUATION:
        return root.tess_eval != nullptr ? &root.tess_eval->common : nullptr;
    case SHADER_KIND_GEOMETRY:
        return root.geometry != nullptr
                   ? reinterpret_cast<const cmpbe_chunk_CMMN*>(root.geometry->parts[CMPBE_GEOMETRY_PART_PROGRAM])
                   : nullptr;
    case SHADER_KIND_FRAGMENT:
        return root.fragment != nullptr ? &root.fragment->common : nullptr;
    case SHADER_KIND_COMPUTE:
        return root.compute != nullptr ? &root.compute->common : nullptr;
    default:
        return nullptr;
    }
}

// Whether binaries the application's cache handed back load as the
// compiler's own would: each one parses, a stage binary holds its stage's
// chunk, and its interface lists stay within the stage's bounds.  The
// entry's check bytes held, but data of another build under our header, or
// an entry made before the bounds, need not.
bool CachedBinariesLoad(const HostMemAllocator& allocator, const ShaderSlots& binaries)
{
    for (uint32_t kind = 0; kind < SHADER_KIND_COUNT; ++kind) {
        const ShaderBinary& binary = binaries[kind];
        if (binary.size == 0) {
            continue;
        }
        // The loader takes a 32-bit size, so a larger one is refused here before the cast could
        // cut it down to a plausible value.
        if (binary.data == nullptr || binary.size > UINT32_MAX) {
            return false;
        }
        // The parsed chunks live in this arena, one for each binary, so the memory of one stage is
        // given back before the next is parsed.
        SimpleAllocator arena(allocator);
        const cmpbe_chunk_DBS2* root =
            ShaderLoader::Deserialize(binary.data, static_cast<unsigned int>(binary.size), arena);
        if (root == nullptr) {
            return false;
        }
        // The kinds after compute have no chunk that StageCommonOf knows, so parsing is all that
        // is asked of them; going on would reject them for a null common part.
        if (kind > SHADER_KIND_COMPUTE) {
            continue;
        }
        const cmpbe_chunk_CMMN* common = StageCommonOf(*root, kind);
        if (common == nullptr || CountStageLeaves(common->inputs) > MAX_STAGE_LEAVES ||
            CountStageLeaves(common->outputs) > MAX_STAGE_LEAVES) {
            return false;
        }
    }
    return true;
}

// UNUSABLE is kept apart from MISS because it decides how the new binaries are stored: an entry
// with this key exists and has to be replaced.
enum class CacheLookup { MISS, HIT, UNUSABLE };

// A hit of the application's pipeline cache whose binaries do not load is
// no hit: the program is compiled and the entry replaced, instead of the
// creation failing on the stored bytes later with no way back.
CacheLookup LoadFromPipelineCache(const HostMemAllocator& allocator, PipelineCache& cache,
                                  const char (&key)[SHADER_CACHE_KEY_SIZE], CompilerCommon::Result& result)
{
    ShaderSlots slots = {};
    if (cache.Load(key, slots, nullptr) != EC_SUCCESS) {
        return CacheLookup::MISS;
    }
    if (!CachedBinariesLoad(allocator, slots)) {
        KREL_LOG_WARN(LOG_MODULE_CORE, "VULKAN: Pipeline cache entry does not load, compile again.\n");
        return CacheLookup::UNUSABLE;
    }
    result.SetBinaries(slots);
    return CacheLookup::HIT;
}

// Keeps freshly made binaries in the application's cache, in place of an
// entry that did not load.
void KeepInPipelineCache(PipelineCache& cache, const char (&key)[SHADER_CACHE_KEY_SIZE], const ShaderSlots& binaries,
                         bool replace)
{
    // Both answers are dropped on purpose: the binaries are already in the Result, so a failure to
    // keep them does not fail the creation.
    if (replace) {
        (void)cache.Replace(key, binaries, PipelineCacheCommon::RemoveExtraDataInCache);
    } else {
        (void)cache.Store(key, binaries, PipelineCacheCommon::RemoveExtraDataInCache, nullptr);
    }
}

// Runs the whole flow for one request. A null Result is a failure, and a null cache leaves out the
// application's cache for look-up and store alike. Apart from errors, a request that forbids
// compiling ends with EC_COMPILE_REQUIRED when neither cache has the program.
template <typename Request>
ErrorCode LoadOrCompile(const HostMemAllocator& allocator, const Request& request, const ProgramBlendStates* blend,
                        CompilerCommon::Result* result, PipelineCache* cache)
{
    constexpr bool VULKAN = std::is_same_v<Request, CompileInfo>;
    if (result == nullptr) {
        return EC_FAILURE;
    }
    const bool usable = IsSuperCacheUsable(request);
    char key[SHADER_CACHE_KEY_SIZE] = {};
    if (request.m_inputKind != SHADER_BINARY_SOURCE) {
        LoadGivenBinaries(request, *result);
        // A Vulkan request computes no key for the refresh: it goes out
        // with an empty key, which the super cache never holds.
        if (request.m_refreshSuperCache == 1 && usable) {
            if constexpr (!VULKAN) {
                ComputeGlesKey(key, request);
            }
            RefreshSuperCache(allocator, key, request);
        }
        return EC_SUCCESS;
    }
    cmpbe_v2_compile_context context = {};
    InitCompileContext(context, request);
    // The context filled below points into these records, so they are declared here, beside it,
    // and live until the compile is done.
    CompileContextRecords records;
    if constexpr (VULKAN) {
        const ErrorCode filled = FillCompileContext(request, records, context, blend);
        if (filled != EC_SUCCESS) {
            return filled;
        }
    }
    // Clearing the pointer turns off the look-up and both stores in one step; the super cache goes
    // on working.
    if (Rirar::MdcIsSwitchOn(Rirar::kSwitchDisablePipelineCache)) {
        cache = nullptr;
    }
    // One key for every look-up and store: the program key, which a GLES
    // request on a device of mode 1 replaces by its own key.
    if (cache != nullptr || (usable && request.m_apiMode == ApiMode::VULKAN)) {
        // The key is computed from the context as well, so this cannot move above the filling of
        // it.
        ComputeProgramKey(key, request, context);
    }
    if constexpr (!VULKAN) {
        // Overwrites the program key in the same array, so that the look-ups and stores below
        // agree on one key. With neither cache in use no key is computed, and none is read.
        if ((cache != nullptr || usable) && request.m_apiMode == ApiMode::GLES) {
            ComputeGlesKey(key, request);
        }
    }
    const CacheLookup lookup =
        cache != nullptr ? LoadFromPipelineCache(allocator, *cache, key, *result) : CacheLookup::MISS;
    const bool replace = lookup == CacheLookup::UNUSABLE;
    if (lookup == CacheLookup::HIT) {
        // The super cache is not asked on this path, so a program served by the application's
        // cache would age there; the refresh marks its entries as used.
        if (request.m_refreshSuperCache == 1 && usable) {
            RefreshSuperCache(allocator, key, request);
        }
        if (request.m_creationFeedback != nullptr) {
            // The bit is added to the flags already there. It is set for the application's cache
            // alone, not for a super-cache hit.
            request.m_creationFeedback->flags |= VK_PIPELINE_CREATION_FEEDBACK_APPLICATION_PIPELINE_CACHE_HIT_BIT;
        }
        return EC_SUCCESS;
    }
    if (usable) {
        ShaderSlots slots = {};
        SuperCacheBuffers buffers(allocator);
        // Success without buffers does not count as a hit, and the flow goes on to compile.
        if (LoadFromSuperCache(allocator, key, slots, buffers, request) == EC_SUCCESS && !buffers.Empty()) {
            result->SetBinaries(&allocator, slots, buffers, 0);
            // Copies a super-cache hit into the application's cache too. The binaries are read
            // from the Result, as the buffers have been moved into it by now.
            if (cache != nullptr) {
                KeepInPipelineCache(*cache, key, result->GetBinaries(), replace);
            }
            return EC_SUCCESS;
        }
        FreeSuperCacheBuffers(allocator, buffers);
    }
    // Stands after both look-ups and before the first compile call, so a cached program is still
    // delivered to a request that forbids compiling.
    if (request.m_failIfNotCached) {
        return EC_COMPILE_REQUIRED;
    }
    const ErrorCode rc = CompileStagesOf(context, allocator, request, *result);
    if (rc != EC_SUCCESS) {
        return rc;
    }
    if (usable) {
        // Stores under the same key the look-up used, with the flags that tell whether the
        // binaries come from a link-time compile. Failed compiles have returned above, so no
        // partial result is stored.
        StoreToSuperCache(allocator, key, result->GetBinaries(), *result->GetLtoFLags(), request);
        if constexpr (!VULKAN) {
            StoreStageSources(allocator, request);
        }
    }
    if (cache != nullptr) {
        KeepInPipelineCache(*cache, key, result->GetBinaries(), replace);
    }
    return EC_SUCCESS;
}

}  // namespace

// Compiles with a context the caller has filled and without the program-level cache look-ups; a
// vertex and fragment pair may still take single stages from the super cache on the link-time
// path.
ErrorCode CompileStages(const cmpbe_v2_compile_context& context, const HostMemAllocator& allocator,
                        const CompileInfo& request, CompilerCommon::Result& result)
{
    return CompileStagesOf(context, allocator, request, result);
}

ErrorCode CompileStages(const cmpbe_v2_compile_context& context, const HostMemAllocator& allocator,
                        const CompileInfoGles& request, CompilerCommon::Result& result)
{
    return CompileStagesOf(context, allocator, request, result);
}

ErrorCode CompilerInternal::LoadOrCompileShaders(const HostMemAllocator& allocator, const CompileInfo& request,
                                                 const ProgramBlendStates* blend, Result* result,
                                                 PipelineCache* cache)
{
    return LoadOrCompile(allocator, request, blend, result, cache);
}

ErrorCode CompilerInternal::LoadOrCompileShaders(const HostMemAllocator& allocator, const CompileInfoGles& request,
                                                 Result* result, PipelineCache* cache)
{
    return LoadOrCompile(allocator, request, nullptr, result, cache);
}

// Compiles without looking for the program in a cache first, then puts each stage's code into the
// super cache as an entry of its own. There is no program key here.
ErrorCode CompilerInternal::CompileShaders(const HostMemAllocator& allocator, const CompileInfoGles& request,
                                           Result* result)
{
    if (result == nullptr) {
        return EC_FAILURE;
    }
    cmpbe_v2_compile_context context = {};
    InitCompileContext(context, request);
    const ErrorCode rc = CompileStagesOf(context, allocator, request, *result);
    if (rc != EC_SUCCESS) {
        return rc;
    }
    // The raw bytes of each stage, under the key of their content.
    for (uint32_t kind = 0; kind < SHADER_KIND_COUNT; ++kind) {
        const ShaderBinary& slot = result->GetBinaries()[kind];
        if (slot.size == 0) {
            continue;
        }
        char key[SHADER_CACHE_KEY_SIZE] = {};
        // The key is derived from the stage's own bytes, so equal code from two programs gets the
        // same key.
        ComputeContentKey(key, slot);
        SetCompressedSuperCache(allocator, key, slot.data, slot.size);
    }
    return EC_SUCCESS;
}

}  // namespace Core
