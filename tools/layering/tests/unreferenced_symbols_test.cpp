// The unreferenced-function check run on a small archive, a user object
// and a shared library compiled for the test: which kinds of use count as
// a caller, what the allow-list lets through and how a dead function is
// named.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;

namespace {

struct CheckResult {
    int status;
    std::string output;
};

CheckResult RunCommand(const std::string& command)
{
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    EXPECT_NE(pipe, nullptr) << command;
    if (pipe == nullptr) {
        return {-1, ""};
    }
    std::string output;
    char buffer[4096];
    for (size_t n; (n = fread(buffer, 1, sizeof(buffer), pipe)) > 0;) {
        output.append(buffer, n);
    }
    const int status = pclose(pipe);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

// Each function of the product members stands for one way a function is
// used, or not used.
const char kCalled[] = "namespace Live { int Called(int x) { return x + 1; } }\n";
const char kCaller[] =
    "namespace Live { int Called(int x); }\n"
    "namespace Live { int Caller(int x) { return Called(x); } }\n"
    // Used only within its own file.
    "namespace Live { int Local(int x) { return x * 2; } int UsesLocal(int x) { return Local(x); } }\n"
    // Used only through a table of function pointers.
    "namespace Live { int Pointed(int x) { return x - 1; } }\n"
    "int (*const kTable[])(int) = {&Live::Pointed};\n"
    "extern \"C\" int table_entry(int x) { return kTable[0](x); }\n"
    // Defined as two symbols (complete and base object), called as one.
    "namespace Live { struct Built { Built(int x); ~Built(); int v; }; Built::Built(int x) : v(x) {}"
    " Built::~Built() { v = 0; } }\n";
const char kDead[] =
    "namespace Dead { int Allowed(int x) { return x; } }\n"
    "namespace Dead { int Unlisted(int x) { return x; } }\n"
    // Inline functions are made where they are used: never held.
    "namespace Live { inline int Inline(int x) { return x; } int UsesInline(int x) { return Inline(x); } }\n"
    // Used by a test only.
    "namespace Live { int TestOnly(int x) { return x; } }\n"
    // An entry point of the shared library.
    "extern \"C\" int exported_entry(int x) { return x; }\n";
// The test's object and the library's own source.
const char kUser[] =
    "namespace Live { int Caller(int x); int UsesLocal(int x); int UsesInline(int x); int TestOnly(int x); }\n"
    "extern \"C\" int table_entry(int x);\n"
    "namespace Live { struct Built { Built(int x); ~Built(); int v; }; }\n"
    "int main() { Live::Built built(1);\n"
    " return Live::Caller(1) + Live::UsesLocal(1) + Live::UsesInline(1) + Live::TestOnly(1) +"
    " table_entry(1); }\n";

class UnreferencedSymbols : public testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = (fs::temp_directory_path() / "krel_unreferenced_XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        m_root = pattern;
        std::ofstream(m_root / "called.cpp") << kCalled;
        std::ofstream(m_root / "caller.cpp") << kCaller;
        std::ofstream(m_root / "dead.cpp") << kDead;
        std::ofstream(m_root / "user.cpp") << kUser;
        const std::string in = "cd '" + m_root.string() + "' && ";
        const CheckResult compiled =
            RunCommand(in + KREL_CXX_COMPILER + " -O0 -fPIC -c called.cpp caller.cpp dead.cpp user.cpp");
        ASSERT_EQ(compiled.status, 0) << compiled.output;
        const CheckResult archived =
            RunCommand(in + std::string(KREL_AR) + " rcs libproduct.a called.o caller.o dead.o");
        ASSERT_EQ(archived.status, 0) << archived.output;
        // The library exports exported_entry only.
        std::ofstream(m_root / "exports.map") << "{ global: exported_entry; local: *; };\n";
        const CheckResult linked = RunCommand(in + KREL_CXX_COMPILER +
                                              " -shared -o libproduct.so -Wl,--version-script=exports.map"
                                              " -Wl,--whole-archive libproduct.a -Wl,--no-whole-archive");
        ASSERT_EQ(linked.status, 0) << linked.output;
    }
    void TearDown() override { fs::remove_all(m_root); }

    CheckResult Check(const std::string& allowList, const std::string& archive = "libproduct.a")
    {
        std::ofstream(m_root / "allowed.txt") << allowList;
        const fs::path r = m_root;
        return RunCommand(std::string(KREL_UNREFERENCED_SYMBOLS) + " '" + (r / "allowed.txt").string() + "' " +
                          KREL_NM + " " + KREL_OBJDUMP + " '" + (r / archive).string() + "' --users '" +
                          (r / "user.o").string() + "' --exports '" + (r / "libproduct.so").string() + "'");
    }

    fs::path m_root;
};

// Calls between files and within one, function pointers, a test's calls
// and an export all count as use; only the two dead functions are left,
// and only the one the list does not name fails, by its name and archive.
TEST_F(UnreferencedSymbols, ReportsOnlyTheUnlistedDeadFunction)
{
    const CheckResult result = Check("# waiting for its caller\nDead::Allowed(int)\n");
    EXPECT_EQ(result.status, 1) << result.output;
    EXPECT_NE(result.output.find((m_root / "libproduct.a").string() + ": Dead::Unlisted(int) is defined but"),
              std::string::npos)
        << result.output;
    for (const char* used : {"Live::Called", "Live::Caller", "Live::Local", "Live::UsesLocal", "Live::Pointed",
                             "table_entry", "Live::Inline", "Live::UsesInline", "Live::TestOnly",
                             "exported_entry", "Dead::Allowed", "Live::Built::Built", "Live::Built::~Built"}) {
        // C++ names are printed with their parameters, C names bare.
        for (const std::string& printed : {": " + std::string(used) + "(", ": " + std::string(used) + " is"}) {
            EXPECT_EQ(result.output.find(printed), std::string::npos) << used << "\n" << result.output;
        }
    }
}

// With both dead functions listed the check passes; a listed name that is
// used (or gone) is only a note.
TEST_F(UnreferencedSymbols, PassesWhenTheListNamesEveryDeadFunction)
{
    const CheckResult result = Check("Dead::Allowed(int)\nDead::Unlisted(int)  # trailing comment\nLive::Called(int)\n");
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_NE(result.output.find("note: Live::Called(int) is allowed but no longer an unreferenced function"),
              std::string::npos)
        << result.output;
}

TEST_F(UnreferencedSymbols, AMissingArchiveIsAnError)
{
    const CheckResult result = Check("Dead::Allowed(int)\nDead::Unlisted(int)\n", "libmissing.a");
    EXPECT_EQ(result.status, 2) << result.output;
}

}  // namespace
