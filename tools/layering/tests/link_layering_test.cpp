// The link-layering check run on small archives compiled for each case:
// what it lets through, what it refuses and how it names the symbol and
// both archives.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// A status of -1 means that the command never started or did not exit normally, so it differs from
// any exit code the checker can return.
struct CheckResult {
    int status;
    std::string output;
};

// Runs a shell command for the compiler, the archiver and the checker alike. The redirection is
// appended at the end, so in a "cd ... && compiler" chain it covers the compiler only.
CheckResult RunCommand(const std::string& command)
{
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    EXPECT_NE(pipe, nullptr) << command;
    // EXPECT goes on after a failure, so the null pipe needs its own way out. ASSERT cannot be
    // used in a function that returns a value.
    if (pipe == nullptr) {
        return {-1, ""};
    }
    std::string output;
    char buffer[4096];
    // The output is read to its end before pclose, so that a long compiler report is neither cut
    // off nor able to stop the command early.
    for (size_t n; (n = fread(buffer, 1, sizeof(buffer), pipe)) > 0;) {
        output.append(buffer, n);
    }
    const int status = pclose(pipe);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

// One archive of the fixture: its folder and the sources of its members.
struct FixtureArchive {
    // Must have a row in the table the test uses, or the checker stops with status 2 before it
    // reads any symbol.
    std::string folder;
    // Names both the build folder and the file: "low" becomes low/ and liblow.a. Two archives may
    // share a table folder, as "low" and "low2" do, but not this name.
    std::string name;
    std::map<std::string, std::string> members;  // file name -> C++ source
};

// Builds real archives in a temporary folder and runs the checker on them, so a test covers the
// whole path from compiled symbols through nm to the printed message. Nothing is ever linked,
// which is why the sources may leave symbols undefined or define the same one twice.
class LinkLayering : public testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = (fs::temp_directory_path() / "krel_link_layering_XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        m_root = pattern;
        // The small table is written with each new folder, so a case that starts over finds it in
        // place.
        std::ofstream(m_root / "layers.txt") << kTable;
    }
    void TearDown() override { fs::remove_all(m_root); }

    // Compiles and archives each fixture archive; returns the checker's
    // arguments, "<folder>=<archive>" each.
    std::string Build(const std::vector<FixtureArchive>& archives)
    {
        std::string arguments;
        for (const FixtureArchive& archive : archives) {
            // A folder per archive keeps members of the same file name apart; several archives of
            // one case have a use.cpp.
            const fs::path dir = m_root / archive.name;
            fs::create_directories(dir);
            // One compiler run per archive: each member becomes <name>.o.
            std::string sources;
            std::string objects;
            for (const auto& [file, source] : archive.members) {
                std::ofstream(dir / file) << source;
                sources += " '" + file + "'";
                // Names the object the compiler will leave behind: use.cpp becomes use.o. That is
                // also the member name the checker prints.
                objects += " '" + (dir / fs::path(file).replace_extension(".o")).string() + "'";
            }
            // With -c and no output name the objects land in the current folder, hence the cd. The
            // sources can therefore be bare file names, while the objects need full paths for the
            // archiver, which runs elsewhere.
            const CheckResult compiled =
                RunCommand("cd '" + dir.string() + "' && " + KREL_CXX_COMPILER + " -c" + sources);
            // A failed compile is recorded here with the compiler's text, and the build goes on,
            // so later failures of the same case may only follow from this one.
            EXPECT_EQ(compiled.status, 0) << compiled.output;
            const fs::path path = m_root / ("lib" + archive.name + ".a");
            const CheckResult archived = RunCommand(std::string(KREL_AR) + " rcs '" + path.string() + "'" + objects);
            EXPECT_EQ(archived.status, 0) << archived.output;
            // The leading blank matters: Check puts this string directly behind the name of nm.
            arguments += " '" + archive.folder + "=" + path.string() + "'";
        }
        return arguments;
    }

    // The arguments are either empty or start with a blank, as Build returns them. The table is a
    // parameter so that a test can pass the project's table or a path that does not exist.
    CheckResult Check(const std::string& table, const std::string& arguments)
    {
        return RunCommand(std::string(KREL_LINK_LAYERING) + " '" + table + "' " + KREL_NM + arguments);
    }

    // lib/high does not name lib/low and reaches it only through lib/mid and lib/side, which do
    // not reach each other. The row of app may use anything.
    static constexpr const char* kTable =
        "lib/low:\n"
        "lib/mid: lib/low\n"
        "lib/side: lib/low\n"
        "lib/high: lib/mid lib/side\n"
        "app: *\n";

    fs::path m_root;
};

// Sources of the fixture members.
const char kLowDefines[] = "extern \"C\" int low_value() { return 1; }\n";
const char kMidDefines[] = "extern \"C\" int mid_value() { return 2; }\n";
const char kSideDefines[] = "extern \"C\" int side_value() { return 3; }\n";
// The one definition with C++ linkage. Its symbol is mangled, so a use of it tests that the
// checker prints the readable name with the raw one behind it; the extern "C" symbols appear as
// written.
const char kHighDefines[] = "namespace High { int Value(int x) { return x + 4; } }\n";
const char kMidUsesLow[] = "extern \"C\" int low_value();\nextern \"C\" int mid_use() { return low_value(); }\n";
// Uses low_value too, which the row of lib/high does not name, to test that edges are followed all
// the way down.
const char kHighUsesAll[] =
    "extern \"C\" int low_value();\nextern \"C\" int mid_value();\nextern \"C\" int side_value();\n"
    "extern \"C\" int high_use() { return low_value() + mid_value() + side_value(); }\n";
const char kLowUsesHigh[] =
    "namespace High { int Value(int x); }\nextern \"C\" int low_up() { return High::Value(1); }\n";
const char kMidUsesSide[] = "extern \"C\" int side_value();\nextern \"C\" int mid_across() { return side_value(); }\n";
// strlen and abs come from the C library. No archive on the command line defines them, so the
// checker has nothing to hold against the table.
const char kLowUsesOutside[] =
    "#include <cstdlib>\n#include <cstring>\n"
    "extern \"C\" int low_outside(const char* s) { return static_cast<int>(strlen(s)) + abs(-1); }\n";
// The weak attribute lets a program link without mid_value, and the code tests its address before
// the call. nm gives such a symbol another type than a plain undefined one, and the checker must
// count both as uses.
const char kLowWeakHigh[] =
    "extern \"C\" int mid_value() __attribute__((weak));\n"
    "extern \"C\" int low_weak() { return mid_value ? mid_value() : 0; }\n";

TEST_F(LinkLayering, SymbolUsesAreHeldAgainstTheTable)
{
    // In the first case low2 takes a symbol from another archive of its own folder, and app uses
    // High::Value, the very use that is refused when lib/low makes it in the second case. In the
    // last case low_value is defined in both lib/low and lib/high; one definer that lib/mid may
    // reach is enough.
    const struct Case {
        const char* name;
        std::vector<FixtureArchive> archives;
        int status;
        // The fixture folder has a new random name for each case, so it cannot be written into the
        // expected text.
        std::vector<std::string> lines;  // each must appear in the output, with "@" for the fixture folder
    } cases[] = {
        {"downward, transitive, same-folder and outside uses pass",
         {{"lib/low", "low", {{"low.cpp", kLowDefines}, {"outside.cpp", kLowUsesOutside}}},
          {"lib/low", "low2", {{"use.cpp", "extern \"C\" int low_value();\nint f() { return low_value(); }\n"}}},
          {"lib/mid", "mid", {{"mid.cpp", kMidDefines}, {"use.cpp", kMidUsesLow}}},
          {"lib/side", "side", {{"side.cpp", kSideDefines}}},
          {"lib/high", "high", {{"high.cpp", kHighDefines}, {"use.cpp", kHighUsesAll}}},
          {"app", "app", {{"app.cpp", kLowUsesHigh}}}},
         0,
         {}},
        {"an upward use fails and names the symbol and both archives",
         {{"lib/low", "low", {{"low.cpp", kLowDefines}, {"up.cpp", kLowUsesHigh}}},
          {"lib/high", "high", {{"high.cpp", kHighDefines}}}},
         1,
         {"@/liblow.a (lib/low, up.o) uses High::Value(int) [_ZN4High5ValueEi], defined in @/libhigh.a "
          "(lib/high): lib/low may not link to lib/high (not below it in the table)",
          "1 symbol use(s) break the folder layering"}},
        {"folders on one layer do not link to each other",
         {{"lib/mid", "mid", {{"across.cpp", kMidUsesSide}}}, {"lib/side", "side", {{"side.cpp", kSideDefines}}}},
         1,
         {"@/libmid.a (lib/mid, across.o) uses side_value, defined in @/libside.a (lib/side): lib/mid may not "
          "link to lib/side"}},
        {"a weak reference up is a use too",
         {{"lib/low", "low", {{"weak.cpp", kLowWeakHigh}}}, {"lib/mid", "mid", {{"mid.cpp", kMidDefines}}}},
         1,
         {"@/liblow.a (lib/low, weak.o) uses mid_value, defined in @/libmid.a (lib/mid)"}},
        {"a symbol defined below as well as above passes",
         {{"lib/low", "low", {{"low.cpp", kLowDefines}}},
          {"lib/mid", "mid", {{"use.cpp", kMidUsesLow}}},
          {"lib/high", "high", {{"again.cpp", kLowDefines}}}},
         0,
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts each case in a new folder, so that it holds only the archives the case names.
        TearDown();
        SetUp();
        const CheckResult run = Check((m_root / "layers.txt").string(), Build(c.archives));
        EXPECT_EQ(run.status, c.status) << run.output;
        // Taken by value because the placeholder is replaced in place and the cases are const.
        for (std::string line : c.lines) {
            for (size_t at; (at = line.find('@')) != std::string::npos;) {
                line.replace(at, 1, m_root.string());
            }
            EXPECT_NE(run.output.find(line), std::string::npos) << "missing: " << line << "\nin:\n" << run.output;
        }
        if (c.status == 0) {
            EXPECT_EQ(run.output, "");
        }
    }
}

TEST_F(LinkLayering, WhatCannotBeReadFails)
{
    const std::string table = (m_root / "layers.txt").string();
    // Leaves liblow.a on disk, and the cases below use it again: a wrong folder or a missing "="
    // is then the only thing wrong with the argument.
    const std::string good = Build({{"lib/low", "low", {{"low.cpp", kLowDefines}}}});
    // The plain call has to pass first, so that each failure below comes from the one thing its
    // case changes.
    ASSERT_EQ(Check(table, good).status, 0);

    // Each case stops the checker at another step: the argument count, the table, the form of an
    // argument, its folder, and at last nm, which fails on the missing archive after the good one
    // was read.
    const struct Case {
        const char* name;
        std::string table;
        std::string arguments;
        const char* message;
    } cases[] = {
        {"a missing archive", table, good + " 'lib/mid=" + (m_root / "libnone.a").string() + "'", "libnone.a"},
        {"a folder without a row", table, " 'lib/other=" + (m_root / "liblow.a").string() + "'",
         "the folder lib/other has no row"},
        {"an argument without its folder", table, " '" + (m_root / "liblow.a").string() + "'",
         "<folder>=<archive>"},
        {"a missing table", (m_root / "none.txt").string(), good, "cannot be read"},
        {"no archive at all", table, "", "usage:"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CheckResult run = Check(c.table, c.arguments);
        // Status 2 says that nothing was judged, as opposed to 1 for a use that breaks the table.
        EXPECT_EQ(run.status, 2) << run.output;
        EXPECT_NE(run.output.find(c.message), std::string::npos) << run.output;
    }
}

// The project's own table: an archive of the memory manager's folder that
// uses a symbol of the Vulkan device folder, and one of gles/egl that uses
// gles/api, are refused; the reverse uses pass.
TEST_F(LinkLayering, ProjectTableRefusesUpwardLinks)
{
    const char kDeviceDefines[] = "extern \"C\" int device_value() { return 5; }\n";
    const char kMmngrDefines[] = "extern \"C\" int mmngr_value() { return 6; }\n";
    const char kApiDefines[] = "extern \"C\" int api_value() { return 7; }\n";
    const char kEglDefines[] = "extern \"C\" int egl_value() { return 8; }\n";
    // Two pairs of archives that use each other in both directions, so a single run holds a
    // refused and an allowed use for each pair. up() and down() are each defined in two archives,
    // which does no harm because no archive uses them.
    const std::string arguments = Build({
        {"umd/mmngr", "mmngr", {{"m.cpp", kMmngrDefines}, {"up.cpp", "extern \"C\" int device_value();\n"
                                                                     "int up() { return device_value(); }\n"}}},
        {"umd/vulkan/device", "device", {{"d.cpp", kDeviceDefines}, {"down.cpp", "extern \"C\" int mmngr_value();\n"
                                                                                 "int down() { return mmngr_value(); }\n"}}},
        {"gles/egl", "egl", {{"e.cpp", kEglDefines}, {"up.cpp", "extern \"C\" int api_value();\n"
                                                                "int up() { return api_value(); }\n"}}},
        {"gles/api", "api", {{"a.cpp", kApiDefines}, {"down.cpp", "extern \"C\" int egl_value();\n"
                                                                  "int down() { return egl_value(); }\n"}}},
    });
    const CheckResult run = Check(KREL_LAYERS_TABLE, arguments);
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_NE(run.output.find("libmmngr.a (umd/mmngr, up.o) uses device_value, defined in " + m_root.string() +
                              "/libdevice.a (umd/vulkan/device)"),
              std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("libegl.a (gles/egl, up.o) uses api_value, defined in " + m_root.string() +
                              "/libapi.a (gles/api)"),
              std::string::npos)
        << run.output;
    // The count is what shows that the two uses in down.cpp pass: if either were refused, it would
    // be above 2.
    EXPECT_NE(run.output.find("2 symbol use(s) break"), std::string::npos) << run.output;
}

}  // namespace
