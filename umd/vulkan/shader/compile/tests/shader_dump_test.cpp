// Dump files: names from the pass number, the kind and the source form,
// contents byte for byte, and the binaries alone where modules hold
// compiled input.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "umd/vulkan/shader/compile/shader_dump.h"

namespace {

// Runs in a fresh folder of its own, made the working folder meanwhile.
class ShaderDumpFolder : public testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/krel_dump_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_folder = pattern;
        m_previous = std::filesystem::current_path();
        std::filesystem::current_path(m_folder);
    }
    void TearDown() override
    {
        std::filesystem::current_path(m_previous);
        std::filesystem::remove_all(m_folder);
    }

    // Names written since the last call.
    std::set<std::string> NewFiles()
    {
        std::set<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(m_folder)) {
            const std::string name = entry.path().filename().string();
            if (m_seen.insert(name).second) {
                names.insert(name);
            }
        }
        return names;
    }

    static std::string Contents(const std::string& name)
    {
        std::ifstream in(name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    // The number in "shader_pipeline_<n>_..." or "shader_internal_<n>_...".
    static int NumberOf(const std::string& name, const std::string& head)
    {
        return name.rfind(head, 0) == 0 ? atoi(name.c_str() + head.size()) : -1;
    }

private:
    std::filesystem::path m_folder;
    std::filesystem::path m_previous;
    std::set<std::string> m_seen;
};

TEST_F(ShaderDumpFolder, PassesKindsAndSourceFormsNameTheFiles)
{
    const char vertexSource[] = "VSRC";
    const char fragmentSource[] = "FRAGSRC!";
    const char vertexBinary[] = "vbin";
    const char fragmentBinary[] = "fbin-bytes";
    Core::ShaderModuleMap modules;
    modules.Set(Core::SHADER_KIND_VERTEX, {{4, vertexSource, 0, {}}, "main", nullptr, nullptr});
    modules.Set(Core::SHADER_KIND_FRAGMENT, {{8, fragmentSource, 0, {}}, "main", nullptr, nullptr});
    Core::ShaderBinary binaries[Core::SHADER_KIND_COUNT] = {};
    binaries[Core::SHADER_KIND_VERTEX] = {4, vertexBinary, 1, {}};
    binaries[Core::SHADER_KIND_FRAGMENT] = {10, fragmentBinary, 1, {}};

    // A pipeline's first pass: sources as SPIR-V and the binaries.
    Core::DumpShaderBinaries(modules, binaries, Core::ApiMode::VULKAN, false, nullptr);
    std::set<std::string> files = NewFiles();
    ASSERT_EQ(files.size(), 4u);
    const int number = NumberOf(*files.begin(), "shader_pipeline_");
    ASSERT_GE(number, 0);
    const std::string prefix = "shader_pipeline_" + std::to_string(number) + "_";
    EXPECT_EQ(files, (std::set<std::string>{prefix + "vert.spv", prefix + "vert.bin", prefix + "frag.spv",
                                            prefix + "frag.bin"}));
    EXPECT_EQ(Contents(prefix + "vert.spv"), "VSRC");
    EXPECT_EQ(Contents(prefix + "frag.spv"), "FRAGSRC!");
    EXPECT_EQ(Contents(prefix + "frag.bin"), "fbin-bytes");

    // Its recompile pass keeps the number; the next pipeline takes the
    // next one and a GLES-flavoured source is text.
    Core::DumpShaderBinaries(modules, binaries, Core::ApiMode::VULKAN, true, nullptr);
    const std::string recompile = "shader_pipeline_" + std::to_string(number) + "_Recompile_";
    EXPECT_EQ(NewFiles(), (std::set<std::string>{recompile + "vert.spv", recompile + "vert.bin",
                                                 recompile + "frag.spv", recompile + "frag.bin"}));
    binaries[Core::SHADER_KIND_VERTEX] = {};
    Core::DumpShaderBinaries(modules, binaries, Core::ApiMode::GLES, false, nullptr);
    const std::string next = "shader_pipeline_" + std::to_string(number + 1) + "_";
    EXPECT_EQ(NewFiles(), (std::set<std::string>{next + "frag.glsl", next + "frag.bin"}));

    // Compiled input (API mode 2): the binaries alone.
    Core::ShaderModuleMap compute;
    compute.Set(Core::SHADER_KIND_COMPUTE, {{4, vertexSource, 1, {}}, "main", nullptr, nullptr});
    Core::ShaderBinary computeBinaries[Core::SHADER_KIND_COUNT] = {};
    computeBinaries[Core::SHADER_KIND_COMPUTE] = {4, vertexBinary, 1, {}};
    Core::DumpShaderBinaries(compute, computeBinaries, Core::ApiMode::COMPUTE, false, nullptr);
    const std::string third = "shader_pipeline_" + std::to_string(number + 2) + "_";
    EXPECT_EQ(NewFiles(), (std::set<std::string>{third + "comp.bin"}));

    // Internal programs count apart and carry their name; the blend kind
    // has its own name.
    Core::ShaderBinary blend[Core::SHADER_KIND_COUNT] = {};
    blend[Core::SHADER_KIND_COUNT - 1] = {4, vertexBinary, 1, {}};
    Core::DumpShaderBinaries(Core::ShaderModuleMap{}, blend, Core::ApiMode::VULKAN, false, "default_internal");
    files = NewFiles();
    ASSERT_EQ(files.size(), 1u);
    const int internal = NumberOf(*files.begin(), "shader_internal_");
    ASSERT_GE(internal, 0);
    EXPECT_EQ(*files.begin(), "shader_internal_" + std::to_string(internal) + "_default_internal_blend.bin");
}

}  // namespace
