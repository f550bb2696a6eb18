/*
 * Writes the sources and binaries of one compile to separate files that share a name prefix.
 * DumpShaderBinaries takes a number from one of two process-wide counters, builds the prefix from
 * it and passes each stage's bytes to WriteFile. The counters are atomic, so first passes on
 * different threads get different numbers.
 */
#include "umd/vulkan/shader/compile/shader_dump.h"

#include <atomic>
#include <cstdio>

#include "umd/utils/secure/securec.h"

namespace Core {
namespace {

constexpr size_t DUMP_NAME_SIZE = 256;

// Names of the kinds in file names.
constexpr const char* KIND_NAMES[SHADER_KIND_COUNT] = {"vert", "tesc", "tese", "geom", "frag", "comp", "subp",
                                                        "rgen", "ahit", "chit", "miss", "rint", "call", "blend"};

// Numbers of the last pipeline and internal dumps; the first dump of each
// is number 0.
std::atomic<uint32_t> g_pipelineDumps{0xFFFFFFFFu};
std::atomic<uint32_t> g_internalDumps{0xFFFFFFFFu};

// A name that does not fit the buffer is given up, not cut short, so no file appears under a
// truncated name.
void WriteFile(const char* prefix, const char* kindName, const char* extension, const void* bytes, uint64_t size)
{
    char fileName[DUMP_NAME_SIZE];
    if (snprintf_s(fileName, sizeof(fileName), sizeof(fileName) - 1, "%s%s.%s", prefix, kindName, extension) < 0) {
        return;
    }
    FILE* file = fopen(fileName, "wb");
    if (file == nullptr) {
        return;
    }
    (void)fwrite(bytes, 1, size, file);
    (void)fclose(file);
}

}  // namespace

void DumpShaderBinaries(const ShaderModuleMap& modules, const ShaderBinary (&binaries)[SHADER_KIND_COUNT],
                        ApiMode apiMode, bool recompile, const char* name)
{
    std::atomic<uint32_t>& counter = name != nullptr ? g_internalDumps : g_pipelineDumps;
    // The counter holds the last number given out. The first fetch_add returns 0xFFFFFFFF and
    // adding 1 wraps to 0; a recompile then loads that same 0, and "_Recompile" keeps its files
    // apart from the first pass's.
    const uint32_t number = recompile ? counter.load() : counter.fetch_add(1) + 1;
    const char* const directory = "";
    const char* const pass = recompile ? "_Recompile" : "";
    char prefix[DUMP_NAME_SIZE];
    const int formatted =
        name != nullptr
            ? snprintf_s(prefix, sizeof(prefix), sizeof(prefix) - 1, "%sshader_internal_%d_%s%s_", directory,
                         static_cast<int>(number), name, pass)
            : snprintf_s(prefix, sizeof(prefix), sizeof(prefix) - 1, "%sshader_pipeline_%d%s_", directory,
                         static_cast<int>(number), pass);
    if (formatted < 0) {
        return;
    }
    for (uint32_t kind = 0; kind < SHADER_KIND_COUNT; ++kind) {
        const ShaderBinary& binary = binaries[kind];
        // A kind without a binary is skipped whole, so its source is not written either.
        if (binary.size == 0) {
            continue;
        }
        const ShaderModuleInfo* module = modules.Find(static_cast<ShaderKind>(kind));
        if (apiMode != ApiMode::COMPUTE && module != nullptr && module->source.data != nullptr) {
            WriteFile(prefix, KIND_NAMES[kind], apiMode == ApiMode::VULKAN ? "spv" : "glsl", module->source.data,
                      module->source.size);
        }
        // The size can be set while the data is null; the source is then the only file of this
        // kind.
        if (binary.data != nullptr) {
            WriteFile(prefix, KIND_NAMES[kind], "bin", binary.data, binary.size);
        }
    }
}

}  // namespace Core
