// Program records in the super cache.  A program whose stages come from
// the link-time compile is stored as its stages' own keys (each stage
// binary under its stage key), so that programs sharing a stage share its
// stored binary.  The value under the program key is a blob: the program
// record (part 0) and optionally a tagged further part (part 1, "BOST",
// a 64-bit length, the bytes).  The process keeps one instance, which
// splits a stored blob again and hands each part to its parser.
//
// The blobs come from files any earlier run wrote, so reading one checks
// every length against the blob before a byte is parsed: a blob that does
// not hold what it says is a miss, never read past its end.
#ifndef UMD_VULKAN_SHADER_CACHE_PROGRAM_CACHE_H
#define UMD_VULKAN_SHADER_CACHE_PROGRAM_CACHE_H

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>

#include "umd/utils/containers/host_mem_allocator.h"
#include "umd/vulkan/common/error_code.h"
#include "umd/vulkan/shader/cache/pipeline_cache.h"

namespace Core {

enum ProgramCachePart : uint32_t {
    PROGRAM_CACHE_PART_RECORD = 0,
    PROGRAM_CACHE_PART_BOST = 1,
    PROGRAM_CACHE_PART_COUNT = 2,
};

// What the built-in parser of part 0 fills: 14 stage keys, then 14 module
// source keys, each 32 bytes and indexed by shader kind.
constexpr uint32_t PROGRAM_STAGE_KEYS_SIZE = SHADER_KIND_COUNT * PIPELINE_CACHE_KEY_SIZE;
constexpr uint32_t PROGRAM_KEYS_BUFFER_SIZE = 2 * PROGRAM_STAGE_KEYS_SIZE;
// "BOST", then the part's length as an unaligned 64-bit integer.
constexpr uint32_t PROGRAM_CACHE_PART_HEADER_SIZE = 12;

using ProgramCachePartBytes = std::pair<unsigned char*, unsigned long>;
using ProgramCacheParser = std::function<ErrorCode(ProgramCachePartBytes, void*)>;

// The built-in parser of part 0: the stage keys and module source keys of
// a program record into a caller's buffer of PROGRAM_KEYS_BUFFER_SIZE bytes
// (null: only checked).  Keys of slots without a record keep what the
// buffer held.  3 for a record that names a slot above 13, carries fewer
// than 32 bytes or runs past the part.
ErrorCode ParseProgramStageKeys(ProgramCachePartBytes part, void* output);

class ProgramCacheInternal {
public:
    static ProgramCacheInternal& GetInstance();
    // Replaces the parser of each part the array holds a callable for.
    // Not to be called while another thread uses the class.
    static void SetParseProgramCacheFuncs(const std::array<ProgramCacheParser, PROGRAM_CACHE_PART_COUNT>& parsers);

    // Joins the parts and stores the blob under the key; reports nothing.
    void SetProgramCaches(const HostMemAllocator& allocator, const char (&key)[PIPELINE_CACHE_KEY_SIZE],
                          const std::array<ProgramCachePartBytes, PROGRAM_CACHE_PART_COUNT>& parts);
    // Reads the key's blob and runs parser i over part i with output i.  The
    // super cache's 3 for a miss; 3 too for a blob that does not hold its
    // parts; a part-1 tag without a parser is skipped as absent.
    ErrorCode GetProgramCaches(const HostMemAllocator& allocator, const char (&key)[PIPELINE_CACHE_KEY_SIZE],
                               std::array<void*, PROGRAM_CACHE_PART_COUNT>& outputs);
    // Keeps a copy of one part of one key.  Not to be called while another
    // thread uses the class.
    void SetProgramCachePartInfo(const char (&key)[PIPELINE_CACHE_KEY_SIZE], const ProgramCachePartBytes& part,
                                 const ProgramCachePart& index);
    // The copy kept by SetProgramCachePartInfo, or {null, 0}.
    ProgramCachePartBytes GetProgramCachePartInfo(const char (&key)[PIPELINE_CACHE_KEY_SIZE],
                                                  ProgramCachePart index) const;

    // Puts back the parsers of library load (tests).
    static void RestoreParseProgramCacheFuncs();

    ProgramCacheInternal(const ProgramCacheInternal&) = delete;
    ProgramCacheInternal& operator=(const ProgramCacheInternal&) = delete;

private:
    ProgramCacheInternal() = default;
    ~ProgramCacheInternal();

    std::map<std::string, std::array<ProgramCachePartBytes, PROGRAM_CACHE_PART_COUNT>> m_parts;

    static std::array<ProgramCacheParser, PROGRAM_CACHE_PART_COUNT> m_programCacheParseFuncPtrs;
    static const HostMemAllocator m_hostMemAllocator;
    static const std::array<const char*, PROGRAM_CACHE_PART_COUNT> m_programCahceHeaders;
};

}  // namespace Core

#endif
