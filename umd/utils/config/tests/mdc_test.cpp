/*
 * Checks the two ways a driver setting is answered: feature queries, which return a default unless
 * a test override is active, and typed getters and setters backed by the data centre that
 * MdcCreate makes. pMdcObj is shared by the whole process, so a test that creates the data centre
 * has to destroy it before another asserts that there is none. Switch overrides and environment
 * variables also outlive the code that set them and are cleared again. Name splitting and the
 * trace hook are tested without a file or data centre.
 */
#include "umd/utils/config/mdc.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <cfloat>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "umd/utils/config/mdc_switches.h"
#include "umd/utils/config/mutable_data_center.h"
#include "umd/utils/config/rirar_trace.h"
#include "umd/utils/config/tests/config_test_util.h"

using config_test::TempDirTest;
using Rirar::MutableDataCenter;

namespace {
class Mdc : public TempDirTest {};
}  // namespace

// The feature query answers the call site's default, whatever the file or the
// environment say.
TEST_F(Mdc, FeatureQueryAnswersTheDefault)
{
    // The file contradicts a default on purpose: DisableSuperCache is on by default but 0 here, so
    // a query that read the file would answer false and fail.
    WriteIni("[Queue]\nKmdBypass = 1\n[Optimization]\nDisableSuperCache = 0\n");
    setenv("Queue.KmdBypass", "1", 1);
    std::set<std::string> names;
    for (const Rirar::MdcSwitch& sw : Rirar::kDriverSwitches) {
        // insert reports false for a name seen before, so this demands unique names; a lookup by
        // name could not tell two equal ones apart.
        EXPECT_TRUE(names.insert(sw.name).second) << sw.name;
        // Asking with both defaults rules out a fixed answer.
        for (bool d : {false, true}) {
            EXPECT_EQ(Rirar::MdcIsFeatureOn(sw.name, d), d) << sw.name;
            EXPECT_EQ(CallMdcIsFeatureOn(sw.name, d), d) << sw.name;
        }
        EXPECT_EQ(Rirar::MdcIsSwitchOn(sw), sw.defaultOn) << sw.name;
    }
    unsetenv("Queue.KmdBypass");
    std::set<std::string> on;
    for (const Rirar::MdcSwitch& sw : Rirar::kDriverSwitches) {
        if (sw.defaultOn) {
            on.insert(sw.name);
        }
    }
    // Pins the exact set of switches that are on by default, so changing a default in the table
    // means changing this list as well.
    EXPECT_EQ(on, (std::set<std::string>{"Optimization.DisableSuperCache", "DetailLog.DisableMmngrDetailInfo"}));
    EXPECT_TRUE(Rirar::MdcIsFeatureOn(nullptr, true));
    EXPECT_FALSE(Rirar::MdcIsFeatureOn(nullptr, false));
    EXPECT_TRUE(CallMdcIsFeatureOn(nullptr, true));
    EXPECT_FALSE(CallMdcIsFeatureOn(nullptr, false));
}

// A test binary may turn one switch of its own copy; only that name
// answers otherwise, and clearing it restores every default.
TEST_F(Mdc, ATestOverrideTurnsOneSwitchUntilCleared)
{
    const Rirar::MdcSwitch& cpu = Rirar::kSwitchTransferCopyBufferToImageWithCpu;
    Rirar::MdcOverrideFeatureForTest(cpu.name, true);
    EXPECT_TRUE(Rirar::MdcIsSwitchOn(cpu));
    // The override beats the default passed in: false goes in and true comes out, through the
    // exported entry as well.
    EXPECT_TRUE(CallMdcIsFeatureOn("Transfer.CopyBufferToImageWithCpu", false));
    EXPECT_FALSE(Rirar::MdcIsSwitchOn(Rirar::kSwitchTransferForceWithCompute));
    EXPECT_FALSE(Rirar::MdcIsFeatureOn(nullptr, false));
    // A null name clears the override. Without this, later queries in the same process would still
    // see the switch turned.
    Rirar::MdcOverrideFeatureForTest(nullptr, false);
    for (const Rirar::MdcSwitch& sw : Rirar::kDriverSwitches) {
        EXPECT_EQ(Rirar::MdcIsSwitchOn(sw), sw.defaultOn) << sw.name;
    }
}

TEST_F(Mdc, WithoutDataCentreNothingChangesAndNoFileAppears)
{
    // Precondition for the rest: with a data centre left behind by another test, the getters could
    // answer from it.
    ASSERT_EQ(Rirar::pMdcObj, nullptr);
    // The variables start with values other than zero, false or empty, so a getter that cleared
    // its output would be noticed.
    long i = 17;
    bool b = true;
    unsigned long u = 9;
    double d = 2.5;
    char buffer[16] = "unchanged";
    Rirar::MdcGetIntValue("A.B", &i);
    Rirar::MdcGetBoolValue("A.B", &b);
    Rirar::MdcGetUintValue("A.B", &u);
    Rirar::MdcGetDoubleValue("A.B", &d);
    Rirar::MdcGetStringValue("A.B", buffer, sizeof(buffer));
    Rirar::MdcSetStringValue("A.B", "1");
    EXPECT_EQ(i, 17);
    EXPECT_TRUE(b);
    EXPECT_EQ(u, 9U);
    EXPECT_EQ(d, 2.5);
    EXPECT_STREQ(buffer, "unchanged");
    // A non-zero result from access means the file is absent, so neither the getters nor the
    // setter created it.
    EXPECT_NE(access(IniPath().c_str(), F_OK), 0);

    // The plain exports never touch their arguments, null pointers included.
    CallMdcGetIntValue("A.B", &i);
    CallMdcGetBoolValue("A.B", &b);
    CallMdcGetUintValue("A.B", &u);
    CallMdcGetDoubleValue("A.B", &d);
    CallMdcGetStringValue("A.B", buffer, sizeof(buffer));
    CallMdcSetStringValue("A.B", "1");
    CallMdcGetIntValue(nullptr, nullptr);
    CallMdcGetBoolValue(nullptr, nullptr);
    CallMdcGetUintValue(nullptr, nullptr);
    CallMdcGetDoubleValue(nullptr, nullptr);
    CallMdcGetStringValue(nullptr, nullptr, 0);
    CallMdcSetStringValue(nullptr, nullptr);
    EXPECT_EQ(i, 17);
    EXPECT_TRUE(b);
    EXPECT_EQ(u, 9U);
    EXPECT_EQ(d, 2.5);
    EXPECT_STREQ(buffer, "unchanged");
    EXPECT_NE(access(IniPath().c_str(), F_OK), 0);
}

TEST(MdcNames, KeyToSection)
{
    // The name splits at the first separator, a dot or a double underscore, and later ones stay in
    // the key: A.B__C gives A and B__C. A single underscore does not separate, so A_B is a key
    // with an empty section.
    struct {
        const char* name;
        const char* section;
        const char* key;
    } cases[] = {
        {"A.B.C", "A", "B.C"}, {"A__B__C", "A", "B__C"}, {"A.B__C", "A", "B__C"}, {"ABC", "", "ABC"},
        {".X", "", "X"},       {"X.", "X", ""},          {"A_B", "", "A_B"},     {"", "", ""},
    };
    for (const auto& c : cases) {
        // The stale start values prove that both outputs are written even when the result is
        // empty.
        std::string section = "stale", key = "stale";
        MutableDataCenter::KeyToSection(c.name, section, key);
        EXPECT_EQ(section, c.section) << c.name;
        EXPECT_EQ(key, c.key) << c.name;
    }
}

TEST(MdcNames, SeparateKeyAndValue)
{
    // Only the first equals sign splits, so A=B=C gives A and B=C. Without one, the whole entry is
    // the name and the value is empty.
    struct {
        const char* entry;
        const char* name;
        const char* value;
    } cases[] = {{"A=B=C", "A", "B=C"}, {"A", "A", ""}, {"=B", "", "B"}, {"A=", "A", ""}};
    for (const auto& c : cases) {
        std::string name = "stale", value = "stale";
        // c.entry points at a string literal, which must not be modified; the copy supplies
        // writable characters.
        std::string entry = c.entry;
        MutableDataCenter::SeparateKeyAndValue(entry.data(), name, value);
        EXPECT_EQ(name, c.name) << c.entry;
        EXPECT_EQ(value, c.value) << c.entry;
    }
    // A null entry leaves both outputs as they were, unlike the cases above, which overwrite them.
    std::string name = "kept", value = "kept";
    MutableDataCenter::SeparateKeyAndValue(nullptr, name, value);
    EXPECT_EQ(name, "kept");
    EXPECT_EQ(value, "kept");
}

TEST(MdcThread, SyncThreadWithoutArgumentReturnsAtOnce)
{
    // Called directly on the test's thread, so a call that did not return would hang here.
    EXPECT_EQ(Rirar::SyncThread(nullptr), nullptr);
}

namespace {
// The requires expression turns a call that does not compile into false, which static_assert can
// then report. Args&& keeps the value category: a plain type stands for a temporary, a const
// reference for an lvalue.
template <int category, int id, typename... Args>
constexpr bool TraceAccepts = requires(Args&&... args) {
    Rirar::Manager::Trace<category, id>(std::forward<Args>(args)...);
};
}  // namespace

// Any event, with any arguments (none, constants, lvalues, move-only
// temporaries), compiles; the hook takes them by reference and neither
// copies, moves nor consumes them.
TEST(MdcTrace, HookAcceptsAnyArgumentsAndLeavesThemAlone)
{
    static_assert(TraceAccepts<Rirar::kTraceCategoryMemory, Rirar::kTraceIdMemoryDump, Rirar::MEMORY_DUMP_TYPE,
                               void*, unsigned long long, int*, unsigned long long, int, int>);
    static_assert(TraceAccepts<2, 7>);
    static_assert(TraceAccepts<0, 0, const std::string&, std::unique_ptr<int>, const char (&)[4]>);

    auto owned = std::make_unique<int>(42);
    int* held = owned.get();
    std::string text = "kept";
    Rirar::Manager::Trace<Rirar::kTraceCategoryMemory, Rirar::kTraceIdMemoryDump>(
        Rirar::MEMORY_DUMP_DEFAULT, static_cast<void*>(nullptr), 0x1000ULL, held, 64ULL, -1, 0);
    // std::move is only a cast, so owned and text keep their contents unless the hook takes them;
    // the checks below rely on this.
    Rirar::Manager::Trace<0, 0>(std::move(owned), std::move(text));
    EXPECT_EQ(owned.get(), held);  // an rvalue argument is not moved from
    EXPECT_EQ(*held, 42);
    EXPECT_EQ(text, "kept");
}

// With a data centre (never made by the driver itself), values come from the
// file, defaults are added to it, and environment values answer from memory
// without ever being written to the file.
TEST_F(Mdc, DataCentreKeepsEnvironmentOutOfTheFile)
{
    setenv("KrelTest.Secret", "hunter2-secret", 1);
    // The double underscore separates section and key as a dot does, so this variable answers
    // below to KrelTest.Number, and 0x10 reads as 16.
    setenv("KrelTest__Number", "0x10", 1);
    WriteIni("[Gpu]\nLevel = 3\n");
    testing::internal::CaptureStderr();
    Rirar::MdcCreate();
    std::string out = testing::internal::GetCapturedStderr();
    ASSERT_NE(Rirar::pMdcObj, nullptr);
    for (const char* msg : {"[Mutable] constructor", "[Mutable] initialize", "[Mutable] Sync thread created",
                            "[Mutable] *pMdcObj is created", "[Mutable] m_filePath=\"./gpu_mutable_config.ini\""}) {
        EXPECT_NE(out.find(msg), std::string::npos) << msg << "\n" << out;
    }

    char buffer[32] = "none";
    Rirar::MdcGetStringValue("KrelTest.Secret", buffer, sizeof(buffer));
    EXPECT_STREQ(buffer, "hunter2-secret");
    long number = 0;
    Rirar::MdcGetIntValue("KrelTest.Number", &number);
    EXPECT_EQ(number, 16);

    long level = 0;
    Rirar::MdcGetIntValue("Gpu.Level", &level);
    EXPECT_EQ(level, 3);
    // The file has no Scale, so the getter leaves 0.25 in place and adds it to the file, where the
    // expected text below shows it as 0.250000.
    double scale = 0.25;
    Rirar::MdcGetDoubleValue("Gpu.Scale", &scale);
    EXPECT_EQ(scale, 0.25);
    Rirar::MdcSetStringValue("Gpu.Level", "9");
    Rirar::MdcGetIntValue("Gpu.Level", &level);
    EXPECT_EQ(level, 9);
    // One stored text serves the different getters: 9 reads as true here and as unsigned 9 below.
    bool flag = false;
    Rirar::MdcGetBoolValue("Gpu.Level", &flag);
    EXPECT_TRUE(flag);
    unsigned long u = 0;
    Rirar::MdcGetUintValue("Gpu.Level", &u);
    EXPECT_EQ(u, 9U);

    // Setting a name the environment held replaces the memory value too.
    Rirar::MdcSetStringValue("KrelTest.Number", "5");
    Rirar::MdcGetIntValue("KrelTest.Number", &number);
    EXPECT_EQ(number, 5);

    // Copy-out: a value longer than the buffer keeps its first size - 1
    // characters.
    Rirar::MdcSetStringValue("Long.Value", "abcdefghijklmnopqrst");
    // Eight bytes hold seven characters and the terminator, so the 20-character value is cut to
    // abcdefg. The 21-byte buffer below is the smallest that holds it whole.
    char small[8] = "x";
    Rirar::MdcGetStringValue("Long.Value", small, sizeof(small));
    EXPECT_STREQ(small, "abcdefg");
    char exact[21] = "x";
    Rirar::MdcGetStringValue("Long.Value", exact, sizeof(exact));
    EXPECT_STREQ(exact, "abcdefghijklmnopqrst");
    // Size 0 leaves no room even for a terminator, so nothing may be written; a null name leaves
    // the buffer alone too.
    char untouched[4] = "abc";
    Rirar::MdcGetStringValue("Long.Value", untouched, 0);
    Rirar::MdcGetStringValue(nullptr, untouched, sizeof(untouched));
    EXPECT_STREQ(untouched, "abc");

    const std::string file = ReadIni();
    // The first search covers a variable this test has read, the second one it never asked for.
    EXPECT_EQ(file.find("hunter2"), std::string::npos) << file;
    EXPECT_EQ(file.find("PATH"), std::string::npos) << file;
    // Compares the whole file, blank lines included, so a change in how lines are inserted shows
    // up here. Scale lands before Level, and the new sections follow in the order they were set.
    // Number appears as 5 because MdcSetStringValue stored it, not because the environment held
    // 0x10.
    EXPECT_EQ(file, "[Gpu]\nScale = 0.250000\n\nLevel = 9\n\n\n[KrelTest]\nNumber = 5\n"
                    "\n\n[Long]\nValue = abcdefghijklmnopqrst\n");

    testing::internal::CaptureStderr();
    Rirar::MdcCreate();
    EXPECT_NE(testing::internal::GetCapturedStderr().find("[Mutable] *pMdcObj already exists!!"), std::string::npos);

    testing::internal::CaptureStderr();
    // Destroying also resets pMdcObj to null, which the test without a data centre depends on.
    Rirar::MdcDestroy();
    out = testing::internal::GetCapturedStderr();
    EXPECT_EQ(Rirar::pMdcObj, nullptr);
    for (const char* msg : {"[Mutable] destory", "[Mutable] destructor", "[Mutable] *pMdcObj is deleted"}) {
        EXPECT_NE(out.find(msg), std::string::npos) << msg << "\n" << out;
    }
    Rirar::MdcDestroy();  // nothing left to delete
    // Removed so that later tests in this process do not find them in the environment.
    unsetenv("KrelTest.Secret");
    unsetenv("KrelTest__Number");
}
