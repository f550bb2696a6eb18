// What the stage unit tests build with: the job and stage word lists one
// stage build writes into, the pipeline memory it takes, the records its
// extra info points at, and the images its words give.
#ifndef UMD_VULKAN_SHADER_TESTS_STAGE_BUILD_H
#define UMD_VULKAN_SHADER_TESTS_STAGE_BUILD_H

#include <array>
#include <cstdint>
#include <cstring>
#include <deque>
#include <vector>

#include "platform/compiler/cmpbe_api.h"
#include "umd/desc/cq_format.h"
#include "umd/desc/payload_encoder.h"
#include "umd/desc/pso.h"
#include "umd/vulkan/shader/compile/shader_loader.h"
#include "umd/vulkan/shader/stage/program_variants.h"
#include "umd/vulkan/shader/stage/stage_interface.h"
#include "umd/vulkan/shader/tests/split_memory.h"

namespace StageTests {

namespace P = DescLayout::Pso;
constexpr unsigned PSO_BASE = P::STATE_BASE_BIT;

// An executable of `key` over `codeSize` bytes of code, with the register
// count and the absent output size the stage tests' containers start from.
inline cmpbe_chunk_EBIN TreeExecutable(uint32_t key, uint16_t totalSize, const uint8_t* code, uint32_t codeSize)
{
    cmpbe_chunk_EBIN ebin{};
    ebin.variant = key;
    ebin.total_size = totalSize;
    ebin.register_count = 8;
    ebin.output_size = UINT32_MAX;
    ebin.code = code;
    ebin.code_size = codeSize;
    return ebin;
}

// A symbol of one value of `components` at I/O location `ioLocation` and
// location word `word`. Its type, `scalar` with the kind and count set, is
// kept in `scalars`: a deque, so the symbol's pointer stays good as more
// are added.
inline cmpbe_chunk_SYMB ScalarSymbol(std::deque<cmpbe_chunk_scalar>& scalars, cmpbe_chunk_scalar scalar,
                                     uint8_t components, uint32_t semantic, uint16_t ioLocation, uint32_t word)
{
    scalar.base_kind = 1;
    scalar.component_count = components;
    scalars.push_back(scalar);
    cmpbe_chunk_SYMB symbol{};
    symbol.flags = 1;
    symbol.semantics = semantic;
    symbol.io_location = ioLocation;
    symbol.location = word;
    symbol.type.scalar = &scalars.back();
    return symbol;
}

// The `bytes` long image a run of words gives from state bit `baseBit` on,
// over a background of `fill`.
inline std::vector<uint8_t> WordsImage(const Utils::Vector<unsigned int>& words, size_t bytes, unsigned baseBit,
                                       uint8_t fill = 0)
{
    std::vector<uint8_t> image(bytes, fill);
    Core::PayloadEncoder<2, Core::CommandPayloads> encoder(nullptr, image.data(), image.size(), baseBit);
    encoder.Encode(words);
    return image;
}

// The pipeline state image a run of words gives.
inline std::vector<uint8_t> PsoImage(const Utils::Vector<unsigned int>& words, uint8_t fill = 0)
{
    return WordsImage(words, P::BYTES, PSO_BASE, fill);
}

// The field F of the descriptor at state bit `descriptorBase` in a state
// image, as wide as the stage writes it.
template <typename F>
uint64_t Field(const std::vector<uint8_t>& pso, unsigned descriptorBase)
{
    return DescLayout::GetBits(pso.data(), descriptorBase - PSO_BASE + F::offset, F::writeWidth);
}

// Whether the words hold the SetDesc instruction of (bit, width, value).
inline bool HasSetDesc(const Utils::Vector<unsigned int>& words, unsigned bit, unsigned width, unsigned value)
{
    const std::array<uint32_t, 3> wanted = Core::CQ::SetDescWords(bit, width, value);
    for (uint64_t i = 0; i + 3 <= words.Size(); ++i) {
        if (words[i] == wanted[0] && words[i + 1] == wanted[1] && words[i + 2] == wanted[2]) {
            return true;
        }
    }
    return false;
}

// One stage build: the stage, the lists and memory it writes into and the
// records its extra info points at. A test's own build derives from it and
// adds what its stage reads besides.
template <typename Stage, typename Encoder>
struct StageBuild {
    explicit StageBuild(Core::ApiMode mode) : stage(host, mode)
    {
        extra.programInfo = &program;
        extra.tlsSizeLog2 = &tls;
        extra.programVariant = &variant;
        (void)memory.Init();
    }

    // Points the extra info at the variant records, for stages that keep
    // a build per feature key.
    void UseVariantRecords()
    {
        extra.variantBuildInfos = &features;
        extra.featureMask = &featureMask;
        extra.featureKey = &featureKey;
    }

    // Runs `build` inside one set-descriptor group of each list, as a
    // program's build does.
    template <typename Build>
    ErrorCode InGroups(Build&& build)
    {
        jobEncoder.BeginSetDesc(0);
        stageEncoder.BeginSetDesc(0);
        const ErrorCode result = build();
        jobEncoder.EndSetDesc();
        stageEncoder.EndSetDesc();
        return result;
    }

    ErrorCode Init(const cmpbe_chunk_DBS2& root)
    {
        return InGroups([&] { return stage.Init(root, jobEncoder, stageEncoder, memory, extra); });
    }

    // Builds the stage from the container the compiler library makes of a
    // GLSL `source` for `compilerStage`, read back as the shader loader
    // reads it; a failure when it does not compile or read.
    ErrorCode InitCompiled(const char* source, uint32_t compilerStage)
    {
        cmpbe_v2_shader_info info{};
        info.entry_name = "main";
        cmpbe_v2_compilation_result* result = nullptr;
        if (cmpbe_v2_compile_single_shader(nullptr, source, std::strlen(source), &info, compilerStage,
                                           CMPBE_V2_FLAGS_ORDINARY, 0, nullptr, &result) != 0 ||
            result == nullptr || result->record_count != 1) {
            cmpbe_v2_free_compilation_result(result);
            return EC_FAILURE;
        }
        Core::SimpleAllocator arena(host);
        const cmpbe_chunk_DBS2* root = Core::ShaderLoader::Deserialize(
            result->records[0].code, static_cast<unsigned int>(result->records[0].code_size), arena);
        const ErrorCode built = root != nullptr ? Init(*root) : EC_FAILURE;
        cmpbe_v2_free_compilation_result(result);
        return built;
    }

    // The pipeline state image the stage words give.
    std::vector<uint8_t> PsoImage() const { return StageTests::PsoImage(stageWords); }

    Core::HostMemAllocator host;
    SplitDevMem devMem;
    SplitMemory memory{host, &devMem};
    Utils::Vector<unsigned int> jobWords{host};
    Utils::Vector<unsigned int> stageWords{host};
    Core::CommandPayloads jobList{jobWords};
    Core::CommandPayloads stageList{stageWords};
    Encoder jobEncoder{&jobList};
    Encoder stageEncoder{&stageList};
    Core::ProgramStageInfo program;
    Core::ProgramVariantInfo variant;
    Core::StateInfo state;
    Core::ShaderExtraInfo extra;
    uint32_t tls = 0;
    Core::VariantBuildInfoMap features{host};
    uint32_t featureMask = 0;
    uint32_t featureKey = 0;
    Stage stage;
};

// The compute chunks a compute-kind stage cannot build, each named: none,
// one without an executable, one whose local size holds a 0 (`emptySize`,
// named `emptyName`) and one that declares no local size.
class RefusedComputeChunks {
public:
    struct Case {
        const char* name;
        cmpbe_chunk_CCOM* ccom;
    };

    RefusedComputeChunks(const char* emptyName, const std::array<uint32_t, 3>& emptySize)
        : m_emptyName(emptyName), m_empty(emptySize)
    {
        m_withoutEbin.workgroup_size = m_size.data();
        m_emptyGroup.workgroup_size = m_empty.data();
        m_emptyGroup.common.ebin_count = 1;
        m_emptyGroup.common.ebins = &m_ebin;
        m_noSize.common.ebin_count = 1;
        m_noSize.common.ebins = &m_ebin;
    }
    // The chunks point into this object.
    RefusedComputeChunks(const RefusedComputeChunks&) = delete;
    RefusedComputeChunks& operator=(const RefusedComputeChunks&) = delete;

    std::array<Case, 4> Cases()
    {
        return {{{"no compute chunk", nullptr},
                 {"no executable", &m_withoutEbin},
                 {m_emptyName, &m_emptyGroup},
                 {"no declared local size", &m_noSize}}};
    }

private:
    const char* m_emptyName;
    std::array<uint32_t, 3> m_size = {8, 8, 1};
    std::array<uint32_t, 3> m_empty;
    cmpbe_chunk_EBIN m_ebin{};
    cmpbe_chunk_CCOM m_withoutEbin{};
    cmpbe_chunk_CCOM m_emptyGroup{};
    cmpbe_chunk_CCOM m_noSize{};
};

}  // namespace StageTests

#endif
