// The stand-in's test controls: the recording of compile calls, scripted
// failures and scripted replacement answers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/compiler/cmpbe_api.h"
#include "platform/compiler/cmpbe_test_hooks.h"
#include "platform/compiler/tests/compiler_test_support.h"
#include "umd/utils/testsupport/probe_shaders.h"

namespace {

class CompilerHooks : public ::testing::Test {
protected:
    CmpbeTestRecording m_recording;

    // One compute compile through the multi-stage call with the given
    // stage record.
    int CompileCompute(const cmpbe_v2_shader_info& info, uint32_t flags, uint32_t specCount = 0,
                       const cmpbe_v2_spec_state* specs = nullptr)
    {
        // The call takes parallel arrays of sources, sizes and stages. With a count of 1, the
        // address of each local serves as a one-element array.
        const void* source = TestSupport::kProbeComputeSpirv;
        const uint64_t size = sizeof(TestSupport::kProbeComputeSpirv);
        const uint32_t stage = CMPBE_V2_STAGE_COMPUTE;
        cmpbe_v2_compilation_result* result = nullptr;
        const int rc = cmpbe_v2_compile_multiple_shaders(nullptr, 1, &source, &size, &info, &stage, flags, specCount,
                                                         specs, &result);
        // Freeing here means each compile that hands out a result adds one to the recorded free
        // count, which the tests compare with their number of successful calls.
        if (result != nullptr) {
            cmpbe_v2_free_compilation_result(result);
        }
        return rc;
    }
};

TEST_F(CompilerHooks, RecordsEachCallWithItsOptionPairsInOrder)
{
    cmpbe_v2_options options;
    cmpbe_v2_init_options(&options);
    // Setting an option returns nonzero on success, unlike the compile call, where 0 is success.
    ASSERT_NE(cmpbe_v2_set_option_value(&options, 99, 5), 0);
    // Initialising again forgets what was set before.
    cmpbe_v2_init_options(&options);
    // The ids are deliberately not in ascending order, so a recording that sorted them by id would
    // fail the pairwise check below.
    const uint32_t pairs[][2] = {{69, 1}, {68, 8}, {36, 1}, {37, 1}};
    for (const auto& pair : pairs) {
        ASSERT_NE(cmpbe_v2_set_option_value(&options, pair[0], pair[1]), 0);
    }
    cmpbe_v2_shader_info info = {};
    info.entry_name = "main";
    info.options = &options;
    cmpbe_v2_spec_state specs[2] = {};
    specs[0].identifier = 0x200000;
    specs[1].identifier = 0x2000000;
    ASSERT_EQ(CompileCompute(info, 15, 2, specs), 0);

    ASSERT_EQ(cmpbe_test_record_call_count(), 1u);
    const cmpbe_test_call* call = cmpbe_test_record_call(0);
    ASSERT_NE(call, nullptr);
    EXPECT_EQ(call->single, 0u);
    EXPECT_EQ(call->flags, 15u);
    EXPECT_EQ(call->count, 1u);
    EXPECT_EQ(call->result, 0);
    ASSERT_EQ(call->spec_count, 2u);
    EXPECT_EQ(call->spec_ids[0], 0x200000u);
    EXPECT_EQ(call->spec_ids[1], 0x2000000u);
    const cmpbe_test_stage& stage = call->stages[0];
    EXPECT_EQ(stage.stage, CMPBE_V2_STAGE_COMPUTE);
    EXPECT_STREQ(stage.entry_name, "main");
    // Four and not five: option 99 was set before the second initialisation and must not appear.
    ASSERT_EQ(stage.option_count, 4u);
    for (uint32_t i = 0; i < 4; ++i) {
        EXPECT_EQ(stage.options[i].id, pairs[i][0]) << i;
        EXPECT_EQ(stage.options[i].value, pairs[i][1]) << i;
    }
    ASSERT_EQ(stage.source_size, sizeof(TestSupport::kProbeComputeSpirv));
    EXPECT_EQ(memcmp(stage.source, TestSupport::kProbeComputeSpirv, stage.source_size), 0);
    // One compile, one free and no live result: the counts balance only because CompileCompute
    // released what it was given.
    EXPECT_EQ(cmpbe_test_record_free_count(), 1u);
    EXPECT_EQ(cmpbe_test_record_live_results(), 0u);
}

TEST_F(CompilerHooks, GlesStageRecordsCarryTheWholeEntryPointer)
{
    // The name lies where only a full 64-bit pointer reaches it.
    static const char name[] = "main";
    cmpbe_v2_shader_info info = {};
    // No other field is set, so the recorded name can only have come through this pointer.
    info.gles_entry_name = name;
    ASSERT_EQ(CompileCompute(info, 15), 0);
    const cmpbe_test_call* call = cmpbe_test_record_call(0);
    ASSERT_NE(call, nullptr);
    EXPECT_STREQ(call->stages[0].entry_name, "main");
    EXPECT_EQ(call->stages[0].specialization, nullptr);
}

TEST_F(CompilerHooks, ScriptedFailuresSkipThenFailThenStop)
{
    cmpbe_v2_shader_info info = {};
    info.entry_name = "main";
    // The first argument is how many calls to let through, the second how many to fail after that:
    // with (1, 2), call 0 succeeds, calls 1 and 2 fail, and call 3 succeeds again.
    cmpbe_test_fail_compiles(1, 2);
    const int expected[] = {0, 1, 1, 0};
    for (int rc : expected) {
        EXPECT_EQ(CompileCompute(info, 15) != 0, rc != 0);
    }
    // Failed calls are recorded too, so all four count, while only calls 0 and 3 produce something
    // to free.
    ASSERT_EQ(cmpbe_test_record_call_count(), 4u);
    EXPECT_NE(cmpbe_test_record_call(1)->result, 0);
    EXPECT_EQ(cmpbe_test_record_free_count(), 2u) << "a failed call hands out no result";
}

TEST_F(CompilerHooks, ReplacementAnswersOnlyItsProcessAndKey)
{
    // The key is the 20-byte SHA-1 digest of the three bytes "abc"; the replacement is scripted
    // under it.
    uint8_t key[20] = {};
    ASSERT_EQ(CompilerComputeSha1HashKey("abc", 3, 0, key, 20), 0);
    const char replacement[] = "void main() {}";
    const cmpbe_shader_option options[] = {{24, 1}, {32, 7}};
    // sizeof counts the terminating zero, so the scripted size is 15 bytes for 14 characters, and
    // the query must report the same 15.
    cmpbe_test_script_replacement("app", key, 1, replacement, sizeof(replacement), options, 2);

    struct Case {
        const char* process;
        bool keyMatches;
        int result;
    } cases[] = {{"app", true, 1}, {"other", true, 0}, {nullptr, true, 0}, {"app", false, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.process != nullptr ? c.process : "(null)");
        uint8_t asked[20];
        memcpy(asked, key, 20);
        // Flipping one bit of the first byte gives a key that differs as little as possible from
        // the scripted one and must still miss.
        asked[0] ^= c.keyMatches ? 0 : 1;
        const void* source = nullptr;
        uint32_t size = 0;
        EXPECT_EQ(CompilerQueryReplaceShader(c.process, asked, 20, &source, &size), c.result);
        EXPECT_STREQ(cmpbe_test_last_query_process(), c.process != nullptr ? c.process : "");
        cmpbe_shader_option_list* list = nullptr;
        // The option query returns 0 on a hit and on a miss alike, so only the list pointer tells
        // them apart.
        EXPECT_EQ(CompilerQueryShaderOption(c.process, asked, 20, &list), 0);
        if (c.result != 0) {
            ASSERT_EQ(size, sizeof(replacement));
            EXPECT_EQ(memcmp(source, replacement, size), 0);
            ASSERT_NE(list, nullptr);
            ASSERT_EQ(list->count, 2u);
            EXPECT_EQ(list->entries[1].id, 32u);
            EXPECT_EQ(list->entries[1].value, 7u);
        } else {
            EXPECT_EQ(source, nullptr);
            EXPECT_EQ(list, nullptr);
        }
        // Runs on misses as well, where list is still null.
        CompilerFreeCShaderInfoListMemory(list, 1);
    }
}

TEST_F(CompilerHooks, ScriptedTreeAnswersOnlyItsImageUntilCleared)
{
    cmpbe_chunk_DBS2 tree = {};
    const uint8_t image[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // Equal in content to image but at another address, which separates matching by pointer from
    // matching by bytes.
    const uint8_t other[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // The allocator always gives null, so a successful read here comes from the scripted tree and
    // not from parsing.
    auto read = [](const uint8_t* bytes, cmpbe_chunk_DBS2** root) {
        cmpbe_chunk_stream stream = {};
        cmpbe_chunk_stream_init_for_read(&stream, [](void*, uint32_t) -> void* { return nullptr; }, 0, nullptr, bytes,
                                         8);
        return cmpbe_chunk_read_DBS2(&stream, root);
    };
    cmpbe_test_script_tree(image, &tree);
    cmpbe_chunk_DBS2* root = nullptr;
    EXPECT_EQ(read(image, &root), 0);
    EXPECT_EQ(root, &tree);
    EXPECT_NE(read(other, &root), 0);  // same bytes elsewhere are parsed, and these are no container
    cmpbe_test_script_tree(nullptr, nullptr);
    EXPECT_NE(read(image, &root), 0);
    // root held the scripted tree after the first read, so null here shows that a failed read does
    // not leave the old pointer behind.
    EXPECT_EQ(root, nullptr);

    // Scripted by its bytes, the tree answers every copy of them, and only
    // copies of the whole image.
    cmpbe_test_script_tree_bytes(image, sizeof(image), &tree);
    EXPECT_EQ(read(other, &root), 0);
    EXPECT_EQ(root, &tree);
    const uint8_t changed[8] = {1, 2, 3, 4, 5, 6, 7, 9};
    EXPECT_NE(read(changed, &root), 0);
    // A seven-byte prefix of the scripted image: all its bytes agree, but the length does not, so
    // it must not match.
    cmpbe_chunk_stream shorter = {};
    cmpbe_chunk_stream_init_for_read(&shorter, [](void*, uint32_t) -> void* { return nullptr; }, 0, nullptr, other,
                                     7);
    EXPECT_NE(cmpbe_chunk_read_DBS2(&shorter, &root), 0);
    cmpbe_test_script_tree(nullptr, nullptr);
    EXPECT_NE(read(other, &root), 0);
}

}  // namespace

namespace {

// The blend generator under the hooks: each call's hashed words are
// recorded, scripted failures skip then fail, and the scripted flag bits
// (only 0, 1, 2 and 4) reach the executable's flags.
TEST_F(CompilerHooks, BlendGeneratorRecordsFailsAndTakesFlags)
{
    // Fills the nine state words with consecutive values from first, so a recorded call can be
    // recognised by its words. Returns whether an image was made; the final free accepts the null
    // of a failed call.
    const auto generate = [](uint32_t first, std::vector<uint8_t>* bytes) {
        blend_shader_state state = {};
        for (uint32_t i = 0; i < 9; ++i) {
            state.words[i] = first + i;
        }
        uint32_t size = 0;
        void* code =
            cmpbe_blend_shadergen_generate_shader(&state, &size, 0, [](uint32_t n) { return malloc(n); }, free);
        if (code != nullptr && bytes != nullptr) {
            bytes->assign(static_cast<uint8_t*>(code), static_cast<uint8_t*>(code) + size);
        }
        free(code);
        return code != nullptr;
    };
    cmpbe_test_fail_blend_shaders(1, 1);
    EXPECT_TRUE(generate(0x10, nullptr));
    EXPECT_FALSE(generate(0x20, nullptr));
    EXPECT_TRUE(generate(0x30, nullptr)) << "the script ends after its failures";
    ASSERT_EQ(3u, cmpbe_test_record_blend_count());
    for (uint32_t call = 0; call < 3; ++call) {
        const uint32_t* words = cmpbe_test_record_blend_words(call);
        ASSERT_NE(nullptr, words);
        // The failed call is recorded as well: call 1 must hold 0x20 in its first word and 0x28 in
        // its last.
        EXPECT_EQ(0x10u * (call + 1), words[0]);
        EXPECT_EQ(0x10u * (call + 1) + 8, words[8]);
    }
    EXPECT_EQ(nullptr, cmpbe_test_record_blend_words(3));

    // Sets more bits than the hook lets through, so the equality below also proves that the others
    // are dropped.
    cmpbe_test_set_blend_flags(0xFF);
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(generate(0x40, &bytes));
    CompilerTests::Arena arena;
    cmpbe_chunk_DBS2* root = CompilerTests::ReadTree(bytes, arena);
    ASSERT_NE(nullptr, root);
    ASSERT_NE(nullptr, root->blend);
    EXPECT_EQ(CMPBE_TEST_BLEND_FLAG_BITS, root->blend->ebin.flags);
    // Stopping discards the four blend calls kept so far, and the generate call after it must not
    // add one.
    cmpbe_test_record_stop();
    generate(0x50, nullptr);
    EXPECT_EQ(0u, cmpbe_test_record_blend_count()) << "nothing is kept without a recording";
}

}  // namespace
