// The include-layering check run on small trees written for each case: what
// it lets through, what it refuses and how it says so, and the project's own
// table against the edges it exists to forbid.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// A status of -1 stands for a run that gave no exit code, because the pipe did not open or the
// process did not exit normally. The output holds stdout and stderr together.
struct CheckResult {
    int status;
    std::string output;
};

// Gives each test a fresh temporary folder that holds both the source tree and the table. A test
// writes files into it, runs the checker as a separate process and looks at the exit status and
// the text, so the checker is tested through its command line alone.
class LayeringTree : public testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = (fs::temp_directory_path() / "krel_layering_XXXXXX").string();
        // mkdtemp replaces the X characters in place, so it needs a writable buffer, and the
        // pattern holds the real folder name only after the call.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        m_root = pattern;
    }
    void TearDown() override { fs::remove_all(m_root); }

    void Write(const std::string& path, const std::string& text)
    {
        fs::create_directories((m_root / path).parent_path());
        // The stream is a temporary that closes at the end of the statement, so the file is
        // complete before the checker starts. Writing a path again replaces its old text.
        std::ofstream(m_root / path) << text;
    }

    // Files are "path" -> included paths, one #include line each, quoted
    // unless the path is given in angle brackets.
    void WriteTree(const std::map<std::string, std::vector<std::string>>& files)
    {
        for (const auto& [path, includes] : files) {
            std::string text = "// " + path + "\n#include <cstdint>\n";
            for (const std::string& include : includes) {
                // rfind with position 0 only looks at the first character, so this asks whether
                // the path starts with an angle bracket.
                text += include.rfind('<', 0) == 0 ? "#include " + include + "\n" : "#include \"" + include + "\"\n";
            }
            Write(path, text);
        }
    }

    CheckResult Check(const std::string& table)
    {
        // The paths are in single quotes for the shell, and stderr joins stdout so that a message
        // is found whichever stream it was printed to.
        const std::string command =
            std::string(KREL_INCLUDE_LAYERING) + " '" + table + "' '" + m_root.string() + "' 2>&1";
        FILE* pipe = popen(command.c_str(), "r");
        EXPECT_NE(pipe, nullptr);
        // The expectation above records the failure but does not leave the function, and reading
        // from a null pipe must not follow. An ASSERT would not compile here, since it returns
        // without a value.
        if (pipe == nullptr) {
            return {-1, ""};
        }
        std::string output;
        char buffer[4096];
        // Reads to the end before pclose waits for the child; closing early could cut off a
        // checker that is still writing and change its status.
        for (size_t n; (n = fread(buffer, 1, sizeof(buffer), pipe)) > 0;) {
            output.append(buffer, n);
        }
        const int status = pclose(pipe);
        // The exit code only has a meaning after a normal exit. A checker killed by a signal
        // becomes -1, which no case expects.
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
    }

    // The table lies in the root beside the tree, and each call overwrites the one before, so a
    // test can try several tables on the same files.
    CheckResult CheckWithTable(const std::string& rows)
    {
        Write("layers.txt", rows);
        return Check((m_root / "layers.txt").string());
    }

    // Set by SetUp and removed with its contents by TearDown. A test that calls the two by hand
    // gets a new path, so paths built from the old one no longer hold.
    fs::path m_root;
};

const char kSmallTable[] =
    "# lowest first\n"
    "lib/low:\n"
    "lib/mid: lib/low   # trailing comment\n"
    "lib/side: lib/low\n"
    "lib/high: lib/mid lib/side\n"
    "test/support: lib/low\n"
    "*/tests: test/support\n"
    "app: *\n";

TEST_F(LayeringTree, IncludesAreHeldAgainstTheTable)
{
    // Status 0 means the tree passes and 1 that an include is refused. Many refused trees also
    // hold allowed includes, and the expected count proves that those were let through:
    // lib/mid/tests/b_test.cpp uses test/support freely, while the same include in lib/mid/b.cpp
    // makes up the single refusal.
    const struct Case {
        const char* name;
        std::map<std::string, std::vector<std::string>> files;
        int status;
        // Matched as substrings, so an entry may stop before the end of a message and leave out
        // the temporary path.
        std::vector<std::string> lines;  // each must appear in the output
    } cases[] = {
        {"downward, transitive and own-folder includes pass",
         {{"lib/low/a.h", {}},
          {"lib/low/a.cpp", {"a.h", "lib/low/a.h"}},
          {"lib/mid/b.h", {"lib/low/a.h"}},
          {"lib/high/c.cpp", {"lib/mid/b.h", "lib/low/a.h", "lib/side/s.h"}},
          {"lib/side/s.h", {}}},
         0,
         {}},
        {"an upward include fails and names the edge",
         {{"lib/low/a.h", {"lib/high/c.h"}}, {"lib/high/c.h", {}}},
         1,
         {"lib/low/a.h:3: includes \"lib/high/c.h\": lib/low may not include lib/high (not below it in the table)",
          "1 include(s) break the folder layering"}},
        {"an upward include through a relative path fails",
         {{"lib/low/a.cpp", {"../mid/b.h"}}, {"lib/mid/b.h", {}}},
         1,
         {"lib/low/a.cpp:3: includes \"../mid/b.h\": lib/low may not include lib/mid"}},
        {"an upward include in angle brackets fails",
         {{"lib/low/a.h", {"<lib/high/c.h>"}}, {"lib/high/c.h", {}}},
         1,
         {"lib/low/a.h:3: includes <lib/high/c.h>: lib/low may not include lib/high (not below it in the table)",
          "1 include(s)"}},
        {"folders on one layer do not include each other",
         {{"lib/mid/b.h", {"lib/side/s.h"}}, {"lib/side/s.h", {}}},
         1,
         {"lib/mid may not include lib/side"}},
        {"tests may use the test support, the folder itself may not",
         {{"lib/mid/tests/b_test.cpp", {"test/support/s.h", "lib/mid/b.h", "lib/low/a.h"}},
          {"lib/mid/b.cpp", {"test/support/s.h"}},
          {"test/support/s.h", {}},
          {"lib/mid/b.h", {}},
          {"lib/low/a.h", {}}},
         1,
         {"lib/mid/b.cpp:3: includes \"test/support/s.h\": lib/mid may not include test/support",
          "1 include(s)"}},
        {"tests reach no higher than their folder",
         {{"lib/low/tests/a_test.cpp", {"lib/high/c.h"}}, {"lib/high/c.h", {}}},
         1,
         {"lib/low/tests/a_test.cpp:3: includes \"lib/high/c.h\": lib/low/tests may not include lib/high"}},
        {"test files are included only from tests",
         {{"lib/low/tests/fixture.h", {}},
          {"lib/high/tests/c_test.cpp", {"lib/low/tests/fixture.h"}},
          {"lib/low/a.cpp", {"lib/low/tests/fixture.h"}}},
         1,
         {"lib/low/a.cpp:3: includes \"lib/low/tests/fixture.h\": lib/low may not include lib/low (test files are "
          "included only from tests)",
          "1 include(s)"}},
        {"a subfolder's tests are tests of the folder that holds it",
         {{"lib/mid/sub/tests/b_test.cpp", {"test/support/s.h", "lib/mid/tests/fixture.h", "lib/mid/sub/b.h"}},
          {"lib/mid/tests/fixture.h", {"lib/mid/sub/tests/helper.h"}},
          {"lib/mid/sub/tests/helper.h", {}},
          {"lib/mid/sub/b.h", {}},
          {"test/support/s.h", {}}},
         0,
         {}},
        {"a subfolder's test files are included only from tests",
         {{"lib/mid/sub/tests/helper.h", {}},
          {"lib/mid/sub/b.cpp", {"lib/mid/sub/tests/helper.h"}},
          {"lib/mid/sub/c.cpp", {"test/support/s.h"}},
          {"test/support/s.h", {}}},
         1,
         {"lib/mid/sub/b.cpp:3: includes \"lib/mid/sub/tests/helper.h\": lib/mid may not include lib/mid (test "
          "files are included only from tests)",
          "lib/mid/sub/c.cpp:3: includes \"test/support/s.h\": lib/mid may not include test/support",
          "2 include(s)"}},
        {"a file outside every folder of the table fails",
         {{"lib/other/x.h", {}}},
         1,
         {"lib/other/x.h: lies in no folder of"}},
        {"a row of * includes anything, and nothing includes it",
         {{"app/main.cpp", {"lib/high/c.h", "test/support/s.h"}},
          {"lib/high/c.h", {"app/main.h"}},
          {"app/main.h", {}},
          {"test/support/s.h", {}}},
         1,
         {"lib/high/c.h:3: includes \"app/main.h\": lib/high may not include app", "1 include(s)"}},
        {"headers that are not in the tree are not ours",
         {{"lib/low/a.h", {"vulkan/vulkan_core.h", "generated/version.h"}}},
         0,
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs an empty tree, or files of the case before would be checked with it and
        // change the count. The framework's own SetUp and TearDown enclose the loop: the first
        // pass drops the folder it made, and the last folder is removed after the test.
        TearDown();
        SetUp();
        WriteTree(c.files);
        const CheckResult run = CheckWithTable(kSmallTable);
        EXPECT_EQ(run.status, c.status) << run.output;
        for (const std::string& line : c.lines) {
            EXPECT_NE(run.output.find(line), std::string::npos) << "missing: " << line << "\nin:\n" << run.output;
        }
        // A passing run must also be silent, so a stray warning fails the case.
        if (c.status == 0) {
            EXPECT_EQ(run.output, "");
        }
    }
}

TEST_F(LayeringTree, UnsoundTablesAreRefused)
{
    // Only the named message has to appear, and others may come with it. In the cycle case, b also
    // names c and d, of which c has a later row, so the order rule speaks up as well. A folder
    // that includes itself breaks no order, as its row is not later than itself, and only the
    // cycle search catches it.
    const struct Case {
        const char* name;
        const char* table;
        const char* message;
    } cases[] = {
        {"a cycle", "a:\nb: a c\nc: d\nd: b\n", "the rows form a cycle: b -> c -> d -> b"},
        {"a row that names a later row", "a: b\nb:\n", ":1: a names b, whose row comes later (line 2): rows go lowest first"},
        {"a test row that names a later row", "a:\n*/tests: b\nb:\n", ":2: */tests names b, whose row comes later (line 3)"},
        {"a folder that includes itself", "a: a\n", "the rows form a cycle: a -> a"},
        {"an edge to a folder without a row", "a: b\n", "a names b, which has no row"},
        {"an edge to a row of *", "a: *\nb: a\n", "b names a, which may include anything"},
        {"a test row of no folder", "a:\nb/tests: a\n", "b/tests belongs to no folder of the table"},
        {"a row without its colon", "a b\n", ":1: a row is"},
        {"a second row for one folder", "a:\na:\n", "a has a second row"},
    };
    // One file without project includes serves all the cases. It has nothing to refuse, so the
    // result depends on the table alone and the tree need not be rebuilt between cases.
    WriteTree({{"a/x.h", {}}});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CheckResult run = CheckWithTable(c.table);
        // Status 2 keeps an unusable table apart from a broken include, which gives 1.
        EXPECT_EQ(run.status, 2) << run.output;
        EXPECT_NE(run.output.find(c.message), std::string::npos) << run.output;
    }
    EXPECT_EQ(Check((m_root / "missing.txt").string()).status, 2);
}

// The project's table against the edges the folder layering exists to
// forbid: a tree of the edges the project needs passes, and each include
// below, added to that tree, is refused.
TEST_F(LayeringTree, ProjectTableRefusesUpwardIncludes)
{
    WriteTree({
        {"platform/uapi/kmd_abi.h", {}},
        {"platform/seam/kmd_seam.h", {"platform/uapi/kmd_abi.h"}},
        {"platform/kmd/kmd_model.h", {"umd/desc/jdh.h", "platform/seam/kmd_seam.h"}},
        {"umd/utils/secure/securec.h", {}},
        {"umd/utils/core/bits.h", {"umd/utils/secure/securec.h"}},
        {"umd/utils/dbg/dbg_log.h", {"umd/utils/core/bits.h"}},
        {"umd/utils/config/mdc.h", {"umd/utils/dbg/dbg_log.h"}},
        {"umd/utils/containers/vector.h", {"umd/utils/dbg/dbg_log.h"}},
        {"umd/basedev/base_device.h", {"platform/seam/kmd_seam.h"}},
        {"umd/mmngr/memory_backend.h", {"umd/basedev/base_device.h", "umd/utils/containers/vector.h"}},
        {"umd/base/base_context.h", {"umd/mmngr/memory_backend.h"}},
        {"umd/base/tests/context_test.cpp", {"umd/base/base_context.h", "platform/kmd/kmd_model.h"}},
        {"umd/desc/jdh.h", {"umd/utils/containers/vector.h"}},
        {"umd/vulkan/common/error_code.h", {}},
        {"umd/vulkan/device/device.h", {"umd/vulkan/common/error_code.h", "umd/base/base_context.h"}},
        {"umd/vulkan/api/entry_device.cpp", {"umd/vulkan/device/device.h"}},
        {"umd/wsi/wsi.h", {"umd/vulkan/common/error_code.h"}},
        {"gles/base/base_kmd.h", {"platform/seam/kmd_seam.h", "umd/utils/core/bits.h"}},
        {"gles/egl/egl_display.h", {"gles/base/base_kmd.h"}},
    });
    // The tree must pass before anything is added. Otherwise a refusal further down could come
    // from these files instead of the added ones, hence the ASSERT that ends the test here.
    CheckResult run = Check(KREL_LAYERS_TABLE);
    ASSERT_EQ(run.status, 0) << run.output;

    // Each included file already exists in the tree above; a header that is not in the tree would
    // be ignored and the case would prove nothing. The file names must differ from each other, as
    // a repeated one would overwrite its earlier include. The last pair takes the header that
    // umd/base/tests may include, and shows that this permission does not extend to umd/base
    // itself.
    const struct Case {
        const char* file;
        const char* include;
    } upward[] = {
        {"umd/mmngr/bad_context.cpp", "umd/base/base_context.h"},
        {"umd/mmngr/bad_device.cpp", "umd/vulkan/device/device.h"},
        {"umd/basedev/bad.cpp", "umd/mmngr/memory_backend.h"},
        {"umd/vulkan/device/bad.h", "umd/vulkan/api/entry_device.cpp"},
        {"umd/vulkan/common/bad.h", "umd/vulkan/device/device.h"},
        {"umd/wsi/bad.h", "umd/vulkan/device/device.h"},
        {"umd/utils/dbg/bad.cpp", "umd/utils/config/mdc.h"},
        {"umd/utils/core/bad.cpp", "umd/utils/containers/vector.h"},
        {"umd/desc/bad.h", "umd/base/base_context.h"},
        {"platform/kmd/bad.cpp", "umd/base/base_context.h"},
        {"platform/uapi/bad.h", "platform/seam/kmd_seam.h"},
        {"gles/base/bad.cpp", "gles/egl/egl_display.h"},
        {"gles/egl/bad.cpp", "umd/vulkan/device/device.h"},
        {"umd/vulkan/device/bad.cpp", "gles/base/base_kmd.h"},
        {"umd/base/bad.cpp", "platform/kmd/kmd_model.h"},
    };
    for (const Case& c : upward) {
        // Adds to the tree without clearing it, so one run judges all the bad includes beside the
        // good ones.
        WriteTree({{c.file, {c.include}}});
    }
    run = Check(KREL_LAYERS_TABLE);
    EXPECT_EQ(run.status, 1) << run.output;
    for (const Case& c : upward) {
        SCOPED_TRACE(std::string(c.file) + " -> " + c.include);
        EXPECT_NE(run.output.find(std::string(c.file) + ":3: includes \"" + c.include + "\""), std::string::npos)
            << run.output;
    }
    // Requires as many refusals as there are pairs, 15 for the list above. Together with the
    // search for each pair, this shows that no include of the first tree was refused along with
    // them.
    EXPECT_NE(run.output.find(std::to_string(std::size(upward)) + " include(s) break"), std::string::npos)
        << run.output;
}

}  // namespace
