#include "umd/utils/testsupport/spirv_tools.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

namespace TestSupport {

namespace {

// A file of this process's own in the temporary folder, removed when the
// object goes.
class TempFile {
public:
    explicit TempFile(const char* suffix)
    {
        std::string pattern = "/tmp/krel_spirv_XXXXXX";
        pattern += suffix;
        m_path = pattern;
        const int fd = mkstemps(m_path.data(), static_cast<int>(std::string(suffix).size()));
        if (fd >= 0) {
            close(fd);
        } else {
            m_path.clear();
        }
    }
    ~TempFile()
    {
        if (!m_path.empty()) {
            unlink(m_path.c_str());
        }
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    const std::string& Path() const { return m_path; }

private:
    std::string m_path;
};

ToolVerdict Run(const std::string& command)
{
    ToolVerdict verdict{false, {}};
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) {
        verdict.output = "cannot run: " + command;
        return verdict;
    }
    char chunk[256];
    while (fgets(chunk, sizeof(chunk), pipe) != nullptr) {
        verdict.output += chunk;
    }
    const int status = pclose(pipe);
    verdict.clean = status == 0;
    return verdict;
}

}  // namespace

ToolVerdict GlslangValidate(const std::string& glsl, const char* stage)
{
    TempFile source(".glsl");
    TempFile spirv(".spv");
    if (source.Path().empty() || spirv.Path().empty()) {
        return {false, "no temporary file"};
    }
    std::ofstream(source.Path()) << glsl;
    ToolVerdict verdict =
        Run(std::string("glslangValidator -V -S ") + stage + " -o " + spirv.Path() + " " + source.Path());
    if (verdict.clean) {
        // The tool's own SPIR-V must be valid as well.
        ToolVerdict valid = Run("spirv-val --target-env vulkan1.0 " + spirv.Path());
        verdict.clean = valid.clean;
        verdict.output += valid.output;
    }
    return verdict;
}

ToolVerdict GlslangCompile(const std::string& glsl, const char* stage, const std::string& options,
                           std::vector<uint32_t>& words)
{
    words.clear();
    TempFile source(".glsl");
    TempFile spirv(".spv");
    if (source.Path().empty() || spirv.Path().empty()) {
        return {false, "no temporary file"};
    }
    std::ofstream(source.Path()) << glsl;
    ToolVerdict verdict = Run(std::string("glslangValidator -V ") + options + " -S " + stage + " -o " + spirv.Path() +
                              " " + source.Path());
    if (!verdict.clean) {
        return verdict;
    }
    std::ifstream in(spirv.Path(), std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.empty() || bytes.size() % sizeof(uint32_t) != 0) {
        return {false, verdict.output + "no SPIR-V words"};
    }
    words.resize(bytes.size() / sizeof(uint32_t));
    memcpy(words.data(), bytes.data(), bytes.size());
    return verdict;
}

ToolVerdict SpirvValidate(const uint32_t* words, size_t bytes)
{
    TempFile spirv(".spv");
    if (spirv.Path().empty()) {
        return {false, "no temporary file"};
    }
    std::ofstream(spirv.Path(), std::ios::binary).write(reinterpret_cast<const char*>(words),
                                                         static_cast<std::streamsize>(bytes));
    return Run("spirv-val --target-env vulkan1.0 " + spirv.Path());
}

}  // namespace TestSupport
