/*
 * Turns shader sources, binaries, blend state and compile state into text keys for the shader
 * cache. The inputs go through a KeyHash in a fixed order, and EncodeKey writes the SHA-1 digest
 * as zero-padded Base64; a program digest that is already known skips the hashing. Keys depend on
 * the order and width of what is fed, so moving, adding or dropping a feed means entries stored
 * under the old keys are no longer found. For GLES, linking hashes the stage digests that the
 * single-shader step writes, so these must be filled in first.
 */
#include "umd/vulkan/shader/cache/cache_key.h"

#include <cstring>

#include "umd/utils/core/sha1.h"
#include "umd/utils/dbg/dbg_log.h"
#include "umd/utils/secure/securec.h"
#include "umd/vulkan/resource/pipeline_layout.h"

namespace Core {
namespace {

constexpr char BASE64_ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// These three are fed without their terminators, 4 + 15 + 4 = 23 bytes in FeedVersionCodes.
// Changing one changes the keys that include it.
constexpr char KEY_PLATFORM[] = "K7X1";
constexpr char KEY_BUILD[] = "DRV-2.7.1-b0417";
constexpr char KEY_FORMAT[] = "v1.0";
// Fed with its terminator.
constexpr char KEY_SEPARATOR[] = "~sep~";
constexpr uint32_t SPEC_MAP_ENTRY_BYTES = 16;
// Map entries are hashed as raw memory, so the build stops on a target where size_t is 4 bytes and
// the entry is only 12.
static_assert(sizeof(VkSpecializationMapEntry) == SPEC_MAP_ENTRY_BYTES);
constexpr uint32_t SWIZZLE_BYTES = 16;
constexpr uint32_t GLES_INPUT_SOURCES = 0;
constexpr uint32_t GLES_INPUT_PROGRAM_DIGEST = 1;

// Render-target record spans fed to the key; bytes 80 to 95 are not.
struct Span {
    uint32_t offset;
    uint32_t size;
};
// The first five spans cover bytes 0 to 79 without a gap and the last covers 96 to 103, so the
// record must be at least 104 bytes long.
constexpr Span RENDER_TARGET_SPANS[] = {{0, 32}, {32, 8}, {40, 16}, {56, 8}, {64, 16}, {96, 8}};

// One hash run: construct, feed, then call Finish once. Finish closes the SHA-1 context, so a
// second key needs a new object.
class KeyHash {
public:
    KeyHash() { Utils::Sha1Init(&m_context); }

    // Null or empty input adds nothing to the hash, which lets callers pass optional arrays
    // unchecked. No length is added either, so callers feed counts, kinds or separators where
    // these matter.
    void Feed(const void* bytes, uint64_t size)
    {
        if (bytes != nullptr && size != 0) {
            Utils::Sha1ProcessData(&m_context, static_cast<const unsigned char*>(bytes),
                                   static_cast<unsigned int>(size));
        }
    }
    // Hashes the object's bytes as they lie in memory, so T should be a plain value without
    // padding or pointers; otherwise equal values could give different keys.
    template <typename T>
    void FeedValue(const T& value)
    {
        Feed(&value, sizeof(value));
    }
    void FeedText(const char* text, uint32_t length) { Feed(text, length); }
    void FeedPlatformAndBuild()
    {
        FeedText(KEY_PLATFORM, sizeof(KEY_PLATFORM) - 1);
        FeedText(KEY_BUILD, sizeof(KEY_BUILD) - 1);
    }
    void FeedVersionCodes()
    {
        FeedPlatformAndBuild();
        FeedText(KEY_FORMAT, sizeof(KEY_FORMAT) - 1);
    }
    void FeedSeparator() { Feed(KEY_SEPARATOR, sizeof(KEY_SEPARATOR)); }

    void Finish(uint8_t (&digest)[SHADER_CACHE_DIGEST_SIZE])
    {
        Utils::Sha1Finish(&m_context);
        (void)memcpy_s(digest, sizeof(digest), m_context.state, sizeof(digest));
    }
    // Also hands out the raw digest when asked, so that a later link step can hash it or EncodeKey
    // can rebuild the same key from it.
    void Finish(char (&key)[SHADER_CACHE_KEY_SIZE], uint8_t* digestOutput = nullptr)
    {
        uint8_t digest[SHADER_CACHE_DIGEST_SIZE];
        Finish(digest);
        if (digestOutput != nullptr) {
            (void)memcpy_s(digestOutput, SHADER_CACHE_DIGEST_SIZE, digest, sizeof(digest));
        }
        EncodeKey(digest, key);
    }

private:
    Utils::Sha1Context m_context;
};

void HashShaderModule(KeyHash& hash, const ShaderModuleInfo& module)
{
    hash.Feed(module.source.data, static_cast<uint32_t>(module.source.size));
    if (module.entryName != nullptr) {
        // The bounded scan reads at most PROGRAM_KEY_MAX_ENTRY_NAME characters. A name that
        // reaches the limit is logged and hashed up to it, and the key is still made.
        size_t length = strnlen(module.entryName, PROGRAM_KEY_MAX_ENTRY_NAME);
        if (length >= PROGRAM_KEY_MAX_ENTRY_NAME) {
            KREL_LOG_ERROR(LOG_MODULE_CORE, "Shader entry point name lengh overflows 1024\n");
            length = PROGRAM_KEY_MAX_ENTRY_NAME;
        }
        hash.Feed(module.entryName, length);
    }
    if (const VkSpecializationInfo* info = module.specialization; info != nullptr) {
        hash.Feed(info->pMapEntries, static_cast<uint64_t>(info->mapEntryCount) * SPEC_MAP_ENTRY_BYTES);
        // The constant data is fed whole, including bytes that no map entry refers to.
        hash.Feed(info->pData, info->dataSize);
    }
}

void HashShaderModules(KeyHash& hash, const CompileInfoCommon& request)
{
    hash.FeedValue(request.m_flags);
    for (uint32_t kind = 0; kind < SHADER_KIND_COUNT; ++kind) {
        if (const ShaderModuleInfo* module = request.m_shaderModules.Find(static_cast<ShaderKind>(kind))) {
            // The stage number goes in before its module, so the same source used for another
            // stage gives another key. Stages are visited in rising order, whatever order they
            // were added in.
            hash.FeedValue(kind);
            HashShaderModule(hash, *module);
        }
    }
    hash.FeedValue(request.m_srgbTargetMask);
    hash.FeedValue(request.m_compileFlags);
    hash.FeedValue(request.m_euCount);
    hash.FeedValue(request.m_maxRegisters);
    // The casts make each flag exactly one byte of the key.
    hash.FeedValue(static_cast<uint8_t>(request.m_subgroupSize32));
    hash.FeedValue(static_cast<uint8_t>(request.m_hasStageSubgroupInfo));
}

void HashSetRecord(KeyHash& hash, const cmpbe_v2_set_layout_info& set)
{
    const uint64_t n = set.binding_count;
    hash.FeedValue(set.binding_count);
    // A set without bindings adds only its zero count; its arrays and the two extra locations
    // below are not looked at.
    if (n == 0) {
        return;
    }
    hash.Feed(set.memory_locations, 4 * n);
    hash.Feed(set.separate_sampler_locations, 4 * n);
    hash.Feed(set.ycbcr_plane_counts, 4 * n);
    hash.Feed(set.swizzles, SWIZZLE_BYTES * n);
    hash.Feed(set.update_after_bind, 4 * n);
    hash.Feed(set.region_indices, 4 * n);
    hash.FeedValue(set.texture_extra_location);
    hash.FeedValue(set.image_extra_location);
}

// Records of sets 6 and above count only for a layout that has them, so
// that the keys of layouts of at most 6 sets (every Vulkan layout the
// device takes) stay those of the caches already written.
void HashCompileContext(KeyHash& hash, const cmpbe_v2_compile_context& context, uint32_t setCount)
{
    if (context.set_layouts != nullptr) {
        // A setCount of 0 to 6 hashes 6 records and 7 hashes 7, up to CMPBE_V2_SET_LAYOUT_COUNT.
        // The set_layouts array must therefore hold at least the base records, even for a layout
        // with fewer sets.
        uint32_t records = PROGRAM_KEY_BASE_SETS;
        if (setCount > PROGRAM_KEY_BASE_SETS) {
            records = setCount < CMPBE_V2_SET_LAYOUT_COUNT ? setCount : CMPBE_V2_SET_LAYOUT_COUNT;
        }
        for (uint32_t set = 0; set < records; ++set) {
            HashSetRecord(hash, context.set_layouts[set]);
        }
    }
    if (context.render_targets != nullptr) {
        const auto* bytes = reinterpret_cast<const uint8_t*>(context.render_targets);
        for (const Span& span : RENDER_TARGET_SPANS) {
            hash.Feed(bytes + span.offset, span.size);
        }
    }
    for (const blend_shader_state* state : context.blend_states) {
        // Only states that are present are hashed, by content rather than by address, so keys stay
        // the same from run to run.
        if (state != nullptr) {
            hash.Feed(state->words, BLEND_STATE_KEY_BYTES);
        }
    }
    hash.Feed(context.blend_flags, sizeof(context.blend_flags));
    hash.FeedValue(context.alpha_to_coverage);
    if (context.bgra_attributes != nullptr) {
        hash.Feed(context.bgra_attributes, 16);
    }
    hash.FeedValue(context.view_mask);
    hash.FeedValue(context.depth_is_d24);
    hash.FeedValue(context.sample_count);
    hash.FeedValue(context.reserved_flag);
}

void HashLinkState(KeyHash& hash, const CompileInfoGles& request)
{
    // Both separators are fed even when there are no names or no dictionary, which keeps the end
    // of one part apart from the start of the next.
    hash.FeedSeparator();
    if (request.m_nameCount != 0) {
        hash.FeedValue(request.m_nameMode);
        for (uint32_t i = 0; request.m_names != nullptr && i < request.m_nameCount; ++i) {
            if (request.m_names[i] != nullptr) {
                hash.Feed(request.m_names[i], std::strlen(request.m_names[i]));
            }
        }
    }
    hash.FeedSeparator();
    if (request.m_nameDictionary != nullptr) {
        cmpbe_strdict_iter iterator;
        cmpbe_strdict_iter_init(&iterator, request.m_nameDictionary);
        // Entries are hashed in the order the iterator gives them, and a null key marks the end. A
        // value of 0 is left out, so such an entry adds only its name.
        for (;;) {
            uint64_t value = 0;
            const cmpbe_strdict_key entry = cmpbe_strdict_iter_next(&iterator, &value);
            if (entry.key == nullptr) {
                break;
            }
            hash.Feed(entry.key, entry.length);
            if (value != 0) {
                hash.FeedValue(value);
            }
        }
    }
    hash.FeedValue(static_cast<uint8_t>(request.m_separable));
}

// Gives each stage present a key of its own from its source and kind, written to the module's
// keyOutput if set. No version codes are fed, so these keys do not change with the driver build.
void ComputeStageSourceKeys(const CompileInfoGles& request)
{
    if (request.m_inputKind != GLES_INPUT_SOURCES) {
        KREL_LOG_WARN(LOG_MODULE_CORE, "The input is not the shader source content.\n");
        return;
    }
    for (uint32_t kind = 0; kind < SHADER_KIND_COUNT; ++kind) {
        const ShaderModuleInfo* module = request.m_shaderModules.Find(static_cast<ShaderKind>(kind));
        if (module == nullptr) {
            continue;
        }
        KeyHash hash;
        hash.Feed(module->source.data, static_cast<uint32_t>(module->source.size));
        hash.FeedValue(kind);
        char key[SHADER_CACHE_KEY_SIZE];
        hash.Finish(key);
        if (module->keyOutput != nullptr) {
            (void)memcpy_s(module->keyOutput, SHADER_CACHE_KEY_SIZE, key, sizeof(key));
        }
    }
}

// Uses only the first module found, the one with the lowest kind, and also stores its digest in
// m_stageDigests for ComputeLinkedProgramKey. With no module present, key is left unwritten.
void ComputeSingleShaderKey(char (&key)[SHADER_CACHE_KEY_SIZE], const CompileInfoGles& request)
{
    for (uint32_t kind = 0; kind < SHADER_KIND_COUNT; ++kind) {
        const ShaderModuleInfo* module = request.m_shaderModules.Find(static_cast<ShaderKind>(kind));
        if (module == nullptr) {
            continue;
        }
        KeyHash hash;
        hash.Feed(module->source.data, static_cast<uint32_t>(module->source.size));
        hash.FeedValue(kind);
        hash.FeedVersionCodes();
        hash.Finish(key, request.m_stageDigests[kind]);
        return;
    }
}

void ComputeLinkedProgramKey(char (&key)[SHADER_CACHE_KEY_SIZE], const CompileInfoGles& request)
{
    KeyHash hash;
    hash.FeedVersionCodes();
    // The decrement sits in the test, so the body runs from SHADER_KIND_COMPUTE down to 0 without
    // the unsigned counter wrapping inside it. Turning the order round would change the key of a
    // program with several stages.
    for (uint32_t kind = SHADER_KIND_COMPUTE + 1; kind-- > 0;) {
        if (request.m_shaderModules.Has(static_cast<ShaderKind>(kind))) {
            hash.Feed(request.m_stageDigests[kind], SHADER_CACHE_DIGEST_SIZE);
            hash.FeedSeparator();
        }
    }
    HashLinkState(hash, request);
    // The digest is also stored in m_programDigest, the field ComputeDigestKey reads, so a request
    // carrying that digest gets the same key without its sources.
    hash.Finish(key, request.m_programDigest);
}

void ComputeDigestKey(char (&key)[SHADER_CACHE_KEY_SIZE], const CompileInfoGles& request)
{
    uint8_t digest[SHADER_CACHE_DIGEST_SIZE] = {};
    if (request.m_programDigest != nullptr) {
        (void)memcpy_s(digest, sizeof(digest), request.m_programDigest, SHADER_CACHE_DIGEST_SIZE);
    }
    EncodeKey(digest, key);
}

}  // namespace

void EncodeKey(const uint8_t (&digest)[SHADER_CACHE_DIGEST_SIZE], char (&key)[SHADER_CACHE_KEY_SIZE])
{
    uint32_t out = 0;
    // Each 3 bytes become 4 characters. A 20-byte digest makes six full groups and a last one with
    // left = 2, 28 characters in all: final bytes 0x4D 0x61 give the group 0x4D6100, sextets 19,
    // 22 and 4, and so "TWE=".
    for (uint32_t i = 0; i < SHADER_CACHE_DIGEST_SIZE; i += 3) {
        const uint32_t left = SHADER_CACHE_DIGEST_SIZE - i;
        const uint32_t group = uint32_t(digest[i]) << 16 | (left > 1 ? uint32_t(digest[i + 1]) << 8 : 0) |
                               (left > 2 ? uint32_t(digest[i + 2]) : 0);
        key[out++] = BASE64_ALPHABET[(group >> 18) & 63];
        key[out++] = BASE64_ALPHABET[(group >> 12) & 63];
        key[out++] = left > 1 ? BASE64_ALPHABET[(group >> 6) & 63] : '=';
        key[out++] = left > 2 ? BASE64_ALPHABET[group & 63] : '=';
    }
    // Zeroing the rest leaves no stale bytes, so whole key arrays can be compared or hashed.
    while (out < SHADER_CACHE_KEY_SIZE) {
        key[out++] = 0;
    }
}

void ComputeBlendKey(char (&key)[SHADER_CACHE_KEY_SIZE], const blend_shader_state& state)
{
    const auto* bytes = reinterpret_cast<const uint8_t*>(state.words);
    KeyHash hash;
    // Covers the first 36 bytes of the state. The split into three feeds does not affect the
    // digest; only the byte order does.
    hash.Feed(bytes, 16);
    hash.Feed(bytes + 16, 16);
    hash.Feed(bytes + 32, 4);
    hash.FeedPlatformAndBuild();
    hash.Finish(key);
}

void ComputeProgramKey(char (&key)[SHADER_CACHE_KEY_SIZE], const CompileInfoCommon& request,
                       const cmpbe_v2_compile_context& context, uint32_t setCount)
{
    KeyHash hash;
    HashShaderModules(hash, request);
    HashCompileContext(hash, context, setCount);
    hash.FeedVersionCodes();
    hash.Finish(key);
}

void ComputeProgramKey(char (&key)[SHADER_CACHE_KEY_SIZE], const CompileInfo& request,
                       const cmpbe_v2_compile_context& context)
{
    const PipelineLayout* layout = request.m_stateInfo.pipelineLayout;
    // Without a layout the count is 0, which still hashes the base set records.
    ComputeProgramKey(key, request, context, layout != nullptr ? layout->GetSetLayoutCount() : 0);
}

void ComputeProgramKey(char (&key)[SHADER_CACHE_KEY_SIZE], const CompileInfoGles& request,
                       const cmpbe_v2_compile_context& context)
{
    ComputeProgramKey(key, static_cast<const CompileInfoCommon&>(request), context, 0);
}

// Picks the key by request type. Outside GLES mode, or when linking with another input kind, key
// stays as the caller left it.
void ComputeGlesKey(char (&key)[SHADER_CACHE_KEY_SIZE], const CompileInfoGles& request)
{
    if (request.m_apiMode != ApiMode::GLES) {
        return;
    }
    if (request.m_linkProgram) {
        if (request.m_inputKind == GLES_INPUT_SOURCES) {
            ComputeLinkedProgramKey(key, request);
        } else if (request.m_inputKind == GLES_INPUT_PROGRAM_DIGEST) {
            ComputeDigestKey(key, request);
        }
        return;
    }
    // Fills the per-stage keyOutput buffers as a side result; key itself comes from the next call.
    ComputeStageSourceKeys(request);
    ComputeSingleShaderKey(key, request);
}

void ComputeStageBinaryKey(char (&key)[SHADER_CACHE_KEY_SIZE], const void* code, uint64_t size,
                           const CompileInfo&)
{
    KeyHash hash;
    hash.Feed(code, static_cast<uint32_t>(size));
    hash.FeedVersionCodes();
    hash.Finish(key);
}

void ComputeStageBinaryKey(char (&key)[SHADER_CACHE_KEY_SIZE], const void* code, uint64_t size,
                           const CompileInfoGles& request)
{
    KeyHash hash;
    hash.Feed(code, static_cast<uint32_t>(size));
    hash.FeedVersionCodes();
    // Link state is part of this key because the same stage binary can be linked with different
    // names or dictionary entries.
    HashLinkState(hash, request);
    hash.Finish(key);
}

void ComputeContentKey(char (&key)[SHADER_CACHE_KEY_SIZE], const ShaderBinary& slot)
{
    KeyHash hash;
    // Version codes come before the data here but after it in ComputeStageBinaryKey, so the same
    // bytes get different keys from the two.
    hash.FeedVersionCodes();
    hash.Feed(slot.data, static_cast<uint32_t>(slot.size));
    hash.Finish(key);
}

}  // namespace Core
