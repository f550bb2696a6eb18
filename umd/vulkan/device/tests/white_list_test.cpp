// Application identification by the digest of the program name.
#include <gtest/gtest.h>

#include <cstring>

#include "umd/vulkan/device/white_list.h"

// Checks how a program name turns into an attribute mask through its hash, with 0 for a name that
// matches no row. AttributeFor looks each name up in a fresh list; given null, the lookup falls
// back on the last path component of __progname. One test repoints that process-wide variable to
// drive the fallback, and the last compares hash states directly.
extern "C" char* __progname;

namespace {

uint32_t AttributeFor(const char* name)
{
    Core::WhiteListInternal list;
    list.InitForName(name);
    return list.GetAttribute();
}

TEST(WhiteList, KnownProgramsGetTheirRowsAttribute)
{
    struct Case {
        const char* name;
        uint32_t attribute;
    };
    // Matching is exact: a change of case or a trailing space gives 0.
    const Case cases[] = {
        {"cityrush", 0x10},      {"harborview", 0x20},      {"skyforge", 0xE0C0},
        {"tidewalker_hd", 0x4000}, {"shaderbench_cli", 0x800}, {"blendlab_pro", 0x11000},
        {"CityRush", 0},         {"vulkaninfo", 0},         {"skyforge ", 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(AttributeFor(c.name), c.attribute) << c.name;
    }
    Core::WhiteListInternal list;
    list.InitForName("skyforge");
    EXPECT_TRUE(list.GetAttributeEnable(0x80));
    // One shared bit is enough: 0xE0C0 contains 0x2000 but not 0x1, while 0x15 below shares none.
    EXPECT_TRUE(list.GetAttributeEnable(0x2000 | 0x1));
    EXPECT_FALSE(list.GetAttributeEnable(0x1 | 0x4 | 0x10));
}

TEST(WhiteList, ThisTestProgramIsNoKnownApplication)
{
    ASSERT_NE(Core::GetProcessName(), nullptr);
    EXPECT_EQ(std::strchr(Core::GetProcessName(), '/'), nullptr) << "only the last path component identifies";
    Core::WhiteList list;
    list.Init();
    EXPECT_EQ(list.GetAttribute(), 0u);
    EXPECT_FALSE(Core::CheckProcessSupportAttribute(0xFFFFFFFFu));
}

TEST(WhiteList, ProgramNamesWithoutUsableLastComponent)
{
    // The replacements are local arrays, so the pointer must be restored before returning; the
    // checks are EXPECTs, which let a failure still reach that.
    char* saved = __progname;
    char launchedByPath[] = "/opt/games/skyforge";
    char endsWithSlash[] = "skyforge/";
    char empty[] = "";

    __progname = launchedByPath;
    EXPECT_STREQ(Core::GetProcessName(), "skyforge");
    EXPECT_EQ(AttributeFor(nullptr), 0xE0C0u);
    EXPECT_TRUE(Core::CheckProcessSupportAttribute(0x40));

    Utils::Sha1Context initial;
    Utils::Sha1Init(&initial);
    for (char* name : {endsWithSlash, empty}) {
        __progname = name;
        EXPECT_EQ(Core::GetProcessName(), nullptr);
        // Left uninitialised on purpose: HashProcessName must set the initial state itself even
        // without a name to hash.
        Utils::Sha1Context ctx;
        Core::HashProcessName(ctx, nullptr, nullptr);
        EXPECT_EQ(std::memcmp(ctx.state, initial.state, sizeof(ctx.state)), 0) << "the initial state matches no row";
        EXPECT_EQ(AttributeFor(nullptr), 0u);
    }
    __progname = saved;
}

TEST(WhiteList, SaltedHashDiffersFromTheLookupHash)
{
    Utils::Sha1Context plain;
    Utils::Sha1Context salted;
    Core::HashProcessName(plain, nullptr, "skyforge");
    Core::CalcProcessObfuscationHash(salted, "skyforge");
    EXPECT_NE(std::memcmp(plain.state, salted.state, sizeof(plain.state)), 0);

    // h0 of SHA-1("e3a91c0f47d2b86e5c19a0f7d3b42e86" "skyforge"), which
    // names the application's shader cache directory.
    EXPECT_EQ(salted.state[0], 0x34909d2cu);

}

}  // namespace
