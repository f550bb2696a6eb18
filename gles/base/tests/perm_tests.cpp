/*
 * Checks how a permission list, given as text or through the variable store, becomes one word of
 * four bits (1, 2, 4, 8) per debug module. The expected side is a vector built by only() or filled
 * with one value; the actual side is words(), which rebuilds the state through the public test
 * call. The words persist between calls, so parse() clears them before each list and reinit_with()
 * tears the permissions down and sets them up again.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "gles/base/cdbg.h"
#include "gles/base/tests/test_util.h"

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

// Probes one bit at a time because the test call answers just 1 or 0 for a whole mask; a module
// holding bits 2 and 4 comes back as 6.
std::vector<uint32_t> words()
{
    std::vector<uint32_t> result;
    for (uint32_t m = 0; m < CDBG_MODULE_COUNT; ++m) {
        uint32_t w = 0;
        for (uint32_t bit = 1; bit <= 8; bit <<= 1) {
            w |= cdbg_permission_test(m, bit) ? bit : 0;
        }
        result.push_back(w);
    }
    return result;
}

std::vector<uint32_t> only(uint32_t module, uint32_t word)
{
    std::vector<uint32_t> result(CDBG_MODULE_COUNT, 0);
    result[module] = word;
    return result;
}

// Parses a permission list from all-zero words; returns the reports.
std::string parse(const char* text)
{
    // CDBG_MODULE_COUNT as the module addresses all of them, so no grant from an earlier case
    // leaks into this one.
    cdbg_permission_remove(CDBG_MODULE_COUNT, 0xF);
    zentgl_test::ThreadName name("h6-perm");
    CaptureStderr();
    cdbg_permissions_parse(text);
    return GetCapturedStderr();
}

// The name in parentheses must stay the one parse() gives the thread.
const std::string kHeader = "==>[INIT] (h6-perm) CDBG:  \n";

// An error ends the parse but keeps what came before it: 'EGL_WARN,GLES' leaves EGL at 2, while in
// 'EGL_LOUD,GLES_INFO' the good second entry is never granted. ALL_ALL gives 7 = 1 | 2 | 4, so bit
// 8 has to be asked for by name.
TEST(Permissions, GrammarTable)
{
    struct Case {
        const char* text;
        std::vector<uint32_t> words;
        std::string report;
    } cases[] = {
        {"GLES_INFO", only(CDBG_MODULE_GLES, 1), ""},
        {"ALL_FAIL", std::vector<uint32_t>(CDBG_MODULE_COUNT, 8), ""},
        {"ALL_ALL", std::vector<uint32_t>(CDBG_MODULE_COUNT, 7), ""},
        {"GL_INFO", only(CDBG_MODULE_GLES, 1), ""},
        {"EGL_WA", only(CDBG_MODULE_EGL, 2), ""},
        {" EGL_WARN ,GLES_INFO", [] {
             auto w = only(CDBG_MODULE_EGL, 2);
             w[CDBG_MODULE_GLES] = 1;
             return w;
         }(), ""},
        {"EGL_WARN,GLES", only(CDBG_MODULE_EGL, 2), "Missing '_' in permissions 'EGL_WARN,GLES'\n"},
        {"EGL_WARN,", only(CDBG_MODULE_EGL, 2), "Trailing ',' at end of permissions 'EGL_WARN,'\n"},
        {"EGLWARN,GLES_INFO", only(0, 0), "Unexpected ',' in permissions 'EGLWARN,GLES_INFO'\n"},
        {"XYZ_INFO", only(0, 0), "Unrecognized module ID 'XYZ' in permissions 'XYZ_INFO'\n"},
        {"EGL_LOUD,GLES_INFO", only(0, 0), "Unrecognized feature name 'LOUD' in permissions 'EGL_LOUD,GLES_INFO'\n"},
    };
    for (const Case& c : cases) {
        std::string report = parse(c.text);
        EXPECT_EQ(c.words, words()) << c.text;
        EXPECT_EQ(c.report.empty() ? "" : kHeader + c.report, report) << c.text;
    }
}

TEST(Permissions, AddRemoveAndAllModules)
{
    cdbg_permission_remove(CDBG_MODULE_COUNT, 0xF);
    cdbg_permission_add(CDBG_MODULE_COUNT, 1);
    EXPECT_EQ(std::vector<uint32_t>(CDBG_MODULE_COUNT, 1), words());
    cdbg_permission_add(CDBG_MODULE_CMEM, 8);
    // Any bit of the mask is enough: the word is 1 | 8 = 9, and 9 & 10 is nonzero. CQ holds 1
    // alone and fails the same mask.
    EXPECT_EQ(1, cdbg_permission_test(CDBG_MODULE_CMEM, 8 | 2));
    EXPECT_EQ(0, cdbg_permission_test(CDBG_MODULE_CQ, 8 | 2));
    cdbg_permission_remove(CDBG_MODULE_CMEM, 1);
    EXPECT_EQ(0, cdbg_permission_test(CDBG_MODULE_CMEM, 1));
    EXPECT_EQ(1, cdbg_permission_test(CDBG_MODULE_CQ, 1));
    EXPECT_EQ(0, cdbg_permission_test(CDBG_MODULE_COUNT, 0xF)) << "no word past the table";
    EXPECT_EQ(0, cdbg_permission_test(1000, 0xF));
}

// The set-up reads KREL_CDBG_PERMISSIONS from the variable store.
void reinit_with(const char* value)
{
    if (value == nullptr) {
        unsetenv("KREL_CDBG_PERMISSIONS");
    } else {
        setenv("KREL_CDBG_PERMISSIONS", value, 1);
    }
    // The store is made by the logging set-up, which an earlier test of
    // the binary may or may not have run.
    ASSERT_EQ(0, cdbg_process_init());
    // The reload must follow the change of the environment and precede the init, which reads the
    // store and not the environment.
    cdbg_variable_store_reload();
    cdbg_permissions_term();
    ASSERT_EQ(0, cdbg_permissions_init());
}

TEST(Permissions, SetUpFromTheVariableStore)
{
    const char* saved = getenv("KREL_CDBG_PERMISSIONS");
    // Copied because changing the variable may invalidate the string getenv returned; afterwards
    // the pointer serves only as a null check.
    std::string saved_value = saved != nullptr ? saved : "";

    reinit_with(nullptr);
    // An unset variable gives the default 6 = 2 | 4, whereas an empty one grants nothing.
    EXPECT_EQ(std::vector<uint32_t>(CDBG_MODULE_COUNT, 6), words());

    reinit_with("");
    EXPECT_EQ(std::vector<uint32_t>(CDBG_MODULE_COUNT, 0), words());

    // Longer than the 32-byte buffer: read again into an allocation.
    const char* long_value = " EGL_WARN,GLES_INFO,CMEM_ERROR,CDBG_FAIL";
    ASSERT_EQ(40u, strlen(long_value));
    reinit_with(long_value);
    auto expected = only(CDBG_MODULE_EGL, 2);
    expected[CDBG_MODULE_GLES] = 1;
    expected[CDBG_MODULE_CMEM] = 4;
    expected[CDBG_MODULE_CDBG] = 8;
    EXPECT_EQ(expected, words());

    reinit_with(saved != nullptr ? saved_value.c_str() : nullptr);
}

}  // namespace
