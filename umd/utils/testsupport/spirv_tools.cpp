/*
 * Runs glslangValidator and spirv-val as shell commands on temporary files and turns exit status
 * and printed text into a ToolVerdict. Both GLSL entry points share RunGlslang, which passes a
 * successful build to a continuation; SpirvValidate writes the given words out and calls the
 * validator directly. The files last only as long as the TempFile objects in the calling function.
 */
#include "umd/utils/testsupport/spirv_tools.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <utility>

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
        // mkstemps fills in the X characters in place and must know how many characters follow
        // them, 5 for ".glsl".
        const int fd = mkstemps(m_path.data(), static_cast<int>(std::string(suffix).size()));
        if (fd >= 0) {
            close(fd);
        } else {
            // An empty path marks the failure: callers test for it, and the destructor then
            // unlinks nothing.
            m_path.clear();
        }
    }
    ~TempFile()
    {
        if (!m_path.empty()) {
            unlink(m_path.c_str());
        }
    }
    // A copy would unlink the same file a second time, perhaps while the other object still uses
    // it.
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    const std::string& Path() const { return m_path; }

private:
    std::string m_path;
};

ToolVerdict Run(const std::string& command)
{
    ToolVerdict verdict{false, {}};
    // popen reads only standard output, so the redirection brings error messages into the same
    // text.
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
    // pclose gives the wait status, zero only for a normal exit with code 0. A tool that is not
    // installed makes the shell exit with 127, so the verdict is not clean.
    verdict.clean = status == 0;
    return verdict;
}

// Writes the text to a file and has glslangValidator build it with the
// extra options; a clean build hands the SPIR-V file and the verdict to
// `then` while the file still exists.
template <typename Then>
ToolVerdict RunGlslang(const std::string& glsl, const char* stage, const std::string& options, Then then)
{
    TempFile source(".glsl");
    TempFile spirv(".spv");
    if (source.Path().empty() || spirv.Path().empty()) {
        return {false, "no temporary file"};
    }
    // The unnamed stream is destroyed at the end of this statement, which flushes the text to disk
    // before the tool reads it.
    std::ofstream(source.Path()) << glsl;
    const std::string extra = options.empty() ? std::string() : options + " ";
    ToolVerdict verdict =
        Run("glslangValidator -V " + extra + "-S " + stage + " -o " + spirv.Path() + " " + source.Path());
    if (!verdict.clean) {
        return verdict;
    }
    // The continuation must finish with the file here, because both temporaries are removed on
    // return.
    return then(spirv.Path(), std::move(verdict));
}

}  // namespace

ToolVerdict GlslangValidate(const std::string& glsl, const char* stage)
{
    return RunGlslang(glsl, stage, {}, [](const std::string& spirv, ToolVerdict verdict) {
        // The tool's own SPIR-V must be valid as well.
        ToolVerdict valid = Run("spirv-val --target-env vulkan1.0 " + spirv);
        // Only a clean build gets this far, so the validator alone decides the result, while the
        // output of both tools is kept.
        verdict.clean = valid.clean;
        verdict.output += valid.output;
        return verdict;
    });
}

ToolVerdict GlslangCompile(const std::string& glsl, const char* stage, const std::string& options,
                           std::vector<uint32_t>& words)
{
    // Cleared first, so that a failed compilation leaves no words from an earlier call.
    words.clear();
    return RunGlslang(glsl, stage, options, [&words](const std::string& spirv, ToolVerdict verdict) {
        std::ifstream in(spirv, std::ios::binary);
        const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // SPIR-V is a stream of 32-bit words: 20 bytes give 5 words, while 22 bytes are refused.
        if (bytes.empty() || bytes.size() % sizeof(uint32_t) != 0) {
            return ToolVerdict{false, verdict.output + "no SPIR-V words"};
        }
        words.resize(bytes.size() / sizeof(uint32_t));
        memcpy(words.data(), bytes.data(), bytes.size());
        return verdict;
    });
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
