// GL contexts over a driver context on the emulated device: module rows by
// API mask and their unwinding, placeholder sets, share groups, loss and
// reset status, and the error record with its message table.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "gles/base/cctx.h"
#include "gles/base/cctx_context.h"
#include "gles/cobj/cobj_texture.h"
#include "gles/cstate/state/gles_context.h"
#include "gles/cstate/state/gles_error.h"

namespace {

// The rows run, in order: +row for an init, -row - 1 for a term.
std::vector<int> g_calls;
// No row has index -1, so with this value each init keeps the status of the real module; a test
// sets a row number here to make that row fail.
int g_fail_row = -1;

// The row number is a template argument because a module row holds plain function pointers, which
// have no place for it. The real init runs even for the row chosen to fail, so the context passes
// through the same states as in normal creation.
template <int Row>
int RecordingInit(gles_context* context)
{
    // Recorded before the real init runs, so a row that fails still shows up in the list of calls.
    g_calls.push_back(Row);
    const int status = gles_context_modules[Row].init(context);
    if (Row != g_fail_row) {
        return status;
    }
    // A failing row leaves nothing behind: undo what the real one made.
    if (status == 0) {
        // Called on the real table and not through RecordingTerm, so this undo leaves no entry in
        // g_calls. If the real init failed by itself there is nothing to undo.
        gles_context_modules[Row].term(context);
    }
    // Any status other than 0 counts as a failure; the real status, 0 in the usual case, is
    // replaced here so that creation stops at this row.
    return 2;
}

template <int Row>
void RecordingTerm(gles_context* context)
{
    // The extra -1 keeps row 0 apart from its own init: row 0 is recorded as 0 and then -1, row 5
    // as 5 and then -6.
    g_calls.push_back(-Row - 1);
    gles_context_modules[Row].term(context);
}

// Expands to one init and term pair per index. The API mask is copied from the real table, so
// creation through this table picks the same rows as creation through the real one.
template <int... Rows>
std::vector<gles_context_module> RecordingTable(std::integer_sequence<int, Rows...>)
{
    return {{RecordingInit<Rows>, RecordingTerm<Rows>, gles_context_modules[Rows].api_mask}...};
}

// The index sequence is built from GLES_CONTEXT_MODULE_COUNT, so a module added to the real table
// is recorded here without a change; the two expected row lists below must still be extended by
// hand.
const std::vector<gles_context_module> kRecording =
    RecordingTable(std::make_integer_sequence<int, GLES_CONTEXT_MODULE_COUNT>{});

// Of the 15 rows, an ES 1 context leaves out 3, 4, 6 and 9, and row 10 is the one row that the ES
// 2.0/3.x list lacks. The numbers are positions in gles_context_modules, so reordering that table
// changes both lists.
const std::vector<int> kEs1Rows = {0, 1, 2, 5, 7, 8, 10, 11, 12, 13, 14};
const std::vector<int> kEs2Rows = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 12, 13, 14};

class GlesContext : public testing::Test {
protected:
    void SetUp() override
    {
        // Set before the driver context is created, because the choice of device has to be in
        // place by then.
        setenv("KREL_DEVICE", "emulated", 1);
        device = cctx_context_create_for_egl();
        ASSERT_NE(nullptr, device);
        // The call list and the failing row are globals that outlive a fixture, so each test
        // starts by resetting them.
        g_calls.clear();
        g_fail_row = -1;
    }
    void TearDown() override
    {
        g_fail_row = -1;
        // The driver context goes last: tests destroy their GL contexts in the test body, while
        // the device they were created on still exists.
        cctx_context_release(device);
    }
    // Contexts made here must be destroyed through Destroy below, which passes the same recording
    // table, so that the terms land in g_calls as well. Passing a share context puts the new one
    // into that context's share group.
    gles_context* Create(uint32_t major, gles_context* share = nullptr, int lose_on_reset = 0)
    {
        return gles_context_create_with_modules(device, share, major, 0, 0, 1, lose_on_reset, 0, 0, kRecording.data(),
                                                GLES_CONTEXT_MODULE_COUNT);
    }
    void Destroy(gles_context* context)
    {
        gles_context_destroy_with_modules(context, kRecording.data(), GLES_CONTEXT_MODULE_COUNT);
    }
    // One driver context serves all GL contexts of a test, which lets a test see what a second
    // context leaves alone.
    cctx_context* device = nullptr;
};

// Turns a list of init rows into the term entries expected for it: {0, 1, 2} becomes {-3, -2, -1},
// the last row first.
std::vector<int> Reversed(const std::vector<int>& rows)
{
    std::vector<int> out;
    for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
        out.push_back(-*it - 1);
    }
    return out;
}

// Majors 2 and 3 are expected to be the same kind of context: the same rows, the same API version
// and the same function table. Major 1 differs in all three.
TEST_F(GlesContext, RowsRunByApiMaskAndTermInReverse)
{
    const struct {
        uint32_t major;
        uint32_t api_version;
        const std::vector<int>* rows;
    } cases[] = {{1, GLES_API_ES1, &kEs1Rows}, {2, GLES_API_ES2, &kEs2Rows}, {3, GLES_API_ES2, &kEs2Rows}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.major);
        g_calls.clear();
        gles_context* context = Create(c.major);
        ASSERT_NE(nullptr, context);
        EXPECT_EQ(*c.rows, g_calls);
        EXPECT_EQ(c.api_version, context->api_version);
        const egl_client_api* api = egl_client_api_get();
        EXPECT_EQ(c.major == 1 ? api->es1_table() : api->es2_table(), context->api_table);
        // The level reported for a request of major 2 is 3 as well, so it can't be used to tell
        // what the application asked for.
        EXPECT_EQ(c.major == 1 ? 1u : 3u, gles_context_api_level(context));
        EXPECT_EQ(0u, context->current_api_id);
        // Emptied between creation and destruction, so that the second comparison sees the terms
        // alone.
        g_calls.clear();
        Destroy(context);
        EXPECT_EQ(Reversed(*c.rows), g_calls);
    }
}

// Fails each row in turn for both APIs. With major 1 and k = 2 the expected calls are 0, 1, 2, -2,
// -1: the failing row 2 was entered but gets no term, and rows 1 and 0 are undone in reverse.
TEST_F(GlesContext, AFailingRowUnwindsTheRowsBeforeItOnly)
{
    gles_context* share = Create(3);
    ASSERT_NE(nullptr, share);
    for (uint32_t major : {1u, 3u}) {
        const std::vector<int>& rows = major == 1 ? kEs1Rows : kEs2Rows;
        for (size_t k = 0; k < rows.size(); ++k) {
            SCOPED_TRACE(testing::Message() << "major " << major << ", row " << rows[k]);
            // The list also holds the calls from creating the share context or from the previous
            // round, so it is emptied before each attempt.
            g_calls.clear();
            g_fail_row = rows[k];
            // Sharing shows the group's reference given back.
            EXPECT_EQ(nullptr, Create(major, share));
            // Switched off at once, so that later creations and the final Destroy run without an
            // injected failure.
            g_fail_row = -1;
            std::vector<int> expected(rows.begin(), rows.begin() + static_cast<long>(k) + 1);
            const std::vector<int> unwound = Reversed(std::vector<int>(rows.begin(), rows.begin() + static_cast<long>(k)));
            expected.insert(expected.end(), unwound.begin(), unwound.end());
            EXPECT_EQ(expected, g_calls);
            // One reference is left, that of the share context itself. A failed creation that kept
            // its reference would raise this by one per round.
            EXPECT_EQ(1, share->share_group->reference_count);
        }
    }
    Destroy(share);
}

TEST_F(GlesContext, TheFirstContextMakesThePlaceholderSetsOnce)
{
    // Byte 9 is filled with 7 and the rest with 5, values that are neither 0 nor 1. The check
    // after creation expects 0 or 1 in each byte, so a byte that creation skipped would be
    // noticed.
    device->gl.vendor_capabilities[9] = 7;
    for (uint8_t& byte : device->gl.vendor_capabilities) {
        if (&byte != &device->gl.vendor_capabilities[9]) {
            byte = 5;
        }
    }
    gles_context* first = Create(3);
    ASSERT_NE(nullptr, first);
    for (uint32_t i = 0; i < CCTX_VENDOR_CAPABILITIES; ++i) {
        // Byte 5 is switched on again by the 2.0/3.x state defaults.
        EXPECT_EQ(i == 5 || i == 6 || i == 9 ? 1 : 0, device->gl.vendor_capabilities[i]) << i;
    }
    const uint32_t codes[2] = {23, 27};  // hardware codes of ids 256 and 257
    const uint32_t types[CCTX_PLACEHOLDER_TARGETS] = {1, 3, 1, 2, 1, 1, 1, 3, 0};
    cobj_surface_instance* kept[2][CCTX_PLACEHOLDER_TARGETS];
    for (uint32_t set = 0; set < 2; ++set) {
        for (uint32_t kind = 0; kind < CCTX_PLACEHOLDER_TARGETS; ++kind) {
            SCOPED_TRACE(testing::Message() << "set " << set << ", kind " << kind);
            cobj_surface_instance* instance = device->gl.placeholders[set][kind];
            kept[set][kind] = instance;
            ASSERT_NE(nullptr, instance);
            const cobj_texture_instance* texture = cobj_texture_instance_of(instance);
            ASSERT_NE(nullptr, texture);
            // Selector 4 reads as zero and 5 as one, so a shader that samples a placeholder gets
            // 0, 0, 0, 1.
            const uint32_t zero_zero_zero_one[4] = {4, 4, 4, 5};
            EXPECT_EQ(cobj_format_make(set == 0 ? 256 : 257, zero_zero_zero_one, 16, 2), texture->format);
            const uint64_t* d = texture->descriptors[0];
            // The three numbers name a descriptor word, a first bit and a width. In word 1 the
            // fields checked below follow each other: type in bits 0 to 2, format code in 3 to 10,
            // layout in 11 to 13.
            EXPECT_EQ(0u, cobj_texture_descriptor_field(d, {0, 0, 48})) << "no memory behind a placeholder";
            EXPECT_EQ(codes[set], cobj_texture_descriptor_field(d, {1, 3, 8}));
            EXPECT_EQ(types[kind], cobj_texture_descriptor_field(d, {1, 0, 3}));
            EXPECT_EQ(2u, cobj_texture_descriptor_field(d, {1, 11, 3})) << "the adaptive tiled layout";
        }
    }
    // Kinds that share a container share its instance.
    EXPECT_EQ(kept[0][0], kept[0][2]);
    EXPECT_EQ(kept[0][1], kept[0][7]);
    // The second context uses the other API on purpose: the sets belong to the driver context and
    // must be kept whatever API the later context has.
    gles_context* second = Create(1);
    ASSERT_NE(nullptr, second);
    for (uint32_t set = 0; set < 2; ++set) {
        for (uint32_t kind = 0; kind < CCTX_PLACEHOLDER_TARGETS; ++kind) {
            EXPECT_EQ(kept[set][kind], device->gl.placeholders[set][kind]);
        }
    }
    Destroy(second);
    Destroy(first);
}

TEST_F(GlesContext, SharedGroupsCountTheirContexts)
{
    gles_context* first = Create(3);
    gles_context* second = Create(3, first);
    ASSERT_NE(nullptr, second);
    EXPECT_EQ(first->share_group, second->share_group);
    EXPECT_EQ(2, first->share_group->reference_count);
    EXPECT_EQ(first->share_group, gles_context_share_group(second));
    gles_api_request request{3, 2};
    // The request is rewritten from the context it is to share with: 3.2 becomes 3.0 here, while
    // the ES 1.1 request below keeps both of its numbers.
    gles_context_copy_api_level(&request, first);
    EXPECT_EQ(3u, request.major);
    EXPECT_EQ(0u, request.minor);
    gles_api_request es1{1, 1};
    gles_context_copy_api_level(&es1, first);
    EXPECT_EQ(1u, es1.major);
    EXPECT_EQ(1u, es1.minor);
    // The context that made the group is destroyed first, which shows that the group lives on its
    // count and not on its creator.
    Destroy(first);
    EXPECT_EQ(1, second->share_group->reference_count);
    Destroy(second);
}

TEST_F(GlesContext, LossIsReportedOnceToTheGuiltyAndOncePerResetToOthers)
{
    // The last argument of Create turns on lose-context-on-reset. Guilty and other have it and
    // bystander does not, and all three are in one share group.
    gles_context* guilty = Create(3, nullptr, 1);
    gles_context* other = Create(3, guilty, 1);
    gles_context* bystander = Create(3, guilty, 0);
    ASSERT_NE(nullptr, bystander);
    EXPECT_EQ(0u, gles_get_graphics_reset_status(guilty));
    gles_context_mark_lost(bystander);
    EXPECT_EQ(0, gles_context_is_lost(bystander)) << "no lose-context-on-reset: never lost";
    gles_context_mark_lost(guilty);
    EXPECT_EQ(1, gles_context_is_lost(bystander)) << "its group is";
    // Reading the status uses it up, so the same question straight after gives 0.
    EXPECT_EQ(GL_GUILTY_CONTEXT_RESET, gles_get_graphics_reset_status(guilty));
    EXPECT_EQ(0u, gles_get_graphics_reset_status(guilty));
    EXPECT_EQ(GL_UNKNOWN_CONTEXT_RESET, gles_get_graphics_reset_status(other));
    EXPECT_EQ(0u, gles_get_graphics_reset_status(other));
    gles_context_mark_lost(other);
    // Guilty has already been told of its own loss, so a loss marked by another context reaches it
    // as an unknown reset.
    EXPECT_EQ(GL_UNKNOWN_CONTEXT_RESET, gles_get_graphics_reset_status(guilty));
    // Bystander asks for the first time after two losses and gets one report for both: what counts
    // is that the counter moved since it last asked, not by how much.
    EXPECT_EQ(GL_UNKNOWN_CONTEXT_RESET, gles_get_graphics_reset_status(bystander));
    EXPECT_EQ(0u, gles_get_graphics_reset_status(bystander));
    Destroy(bystander);
    Destroy(other);
    Destroy(guilty);
}

// GPU failures are seen on the dispatcher's threads while the application
// reads the reset status and every command tests the lost flags.
TEST_F(GlesContext, LossSeenOnAnotherThreadWhileTheApplicationAsks)
{
    gles_context* guilty = Create(3, nullptr, 1);
    gles_context* other = Create(3, guilty, 1);
    ASSERT_NE(nullptr, other);
    constexpr int kFailures = 200;
    std::atomic<int> marked{0};
    std::thread dispatcher([&] {
        for (int i = 0; i < kFailures; ++i) {
            gles_context_mark_lost(guilty);
            // The release here pairs with the acquire in the loop below: once the loop reads 200,
            // the effects of all 200 marks are visible to the asking thread.
            marked.fetch_add(1, std::memory_order_release);
        }
    });
    uint32_t unknown = 0;
    while (marked.load(std::memory_order_acquire) < kFailures) {
        const uint32_t status = gles_get_graphics_reset_status(other);
        ASSERT_TRUE(status == 0 || status == GL_UNKNOWN_CONTEXT_RESET) << std::hex << status;
        unknown += status != 0 ? 1 : 0;
        (void)gles_context_is_lost(other);
    }
    dispatcher.join();
    // Failures marked after the last question in the loop are picked up here, so at least one
    // report is certain whatever the timing of the threads.
    unknown += gles_get_graphics_reset_status(other) != 0 ? 1 : 0;
    EXPECT_LE(1u, unknown);
    EXPECT_GE(static_cast<uint32_t>(kFailures), unknown) << "at most once per change of the counter";
    EXPECT_EQ(0u, gles_get_graphics_reset_status(other));
    EXPECT_EQ(1, gles_context_is_lost(other));
    // Each mark raises the counter, also when the context is already lost.
    EXPECT_EQ(kFailures, guilty->share_group->reset_counter);
    // All 200 marks of the guilty context add up to a single guilty report.
    EXPECT_EQ(GL_GUILTY_CONTEXT_RESET, gles_get_graphics_reset_status(guilty));
    EXPECT_EQ(0u, gles_get_graphics_reset_status(guilty));
    Destroy(other);
    Destroy(guilty);
}

TEST_F(GlesContext, TheFirstErrorWaitsForGetError)
{
    gles_context* context = Create(3);
    EXPECT_EQ(0u, gles_get_error(context));
    gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_PARAM_NOT_ACCEPTED);
    // An error is already waiting, so this second one is dropped, along with its message.
    gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_TARGET_NOT_ACCEPTED);
    EXPECT_EQ(static_cast<uint32_t>(GL_INVALID_VALUE), gles_get_error(context));
    EXPECT_EQ(0u, gles_get_error(context));
    gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_VERSION_MISMATCH);
    const gles_error_pair saved = gles_error_save(context);
    // Restoring kind 0 empties the record, so that an error raised in between can be stored and
    // then thrown away.
    gles_error_restore(context, 0, GLES_MESSAGE_NO_ERROR);
    gles_set_error(context, GLES_ERROR_OUT_OF_MEMORY, GLES_MESSAGE_CPU_MEMORY);
    // Overwrites the out-of-memory error that was set in between, although an ordinary set would
    // leave a waiting error alone.
    gles_error_restore(context, saved.kind, saved.message);
    EXPECT_EQ(static_cast<uint32_t>(GL_INVALID_OPERATION), gles_get_error(context));
    Destroy(context);
}

// A kind is the GL error code minus 0x4FF: 6 gives 0x505, out of memory, and 8 gives 0x507,
// context lost. Status 3 becomes context lost when the context was created to be lost on reset and
// out of memory otherwise; the row with status 9 shows that the flag alone does not do it.
TEST_F(GlesContext, InternalStatusesBecomeGlErrors)
{
    const struct {
        int status;
        int lose_on_reset;
        uint32_t kind;
        gles_message_id message;
    } cases[] = {
        {0, 0, 6, GLES_MESSAGE_NO_ERROR},          {1, 0, 6, GLES_MESSAGE_GPU_MEMORY},
        {2, 0, 6, GLES_MESSAGE_CPU_MEMORY},        {3, 0, 6, GLES_MESSAGE_EXECUTION_FAILED},
        {3, 1, 8, GLES_MESSAGE_CONTEXT_LOST},      {4, 0, 6, GLES_MESSAGE_EXECUTION_FAILED},
        {9, 1, 6, GLES_MESSAGE_EXECUTION_FAILED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "status " << c.status << ", lose on reset " << c.lose_on_reset);
        // A fresh context per case, since a waiting error would keep the next one from being
        // recorded.
        gles_context* context = Create(3, nullptr, c.lose_on_reset);
        gles_set_internal_error(context, c.status);
        EXPECT_EQ(c.kind, context->error_kind);
        EXPECT_EQ(c.message, context->error_message);
        EXPECT_EQ(c.kind + 0x4FF, gles_get_error(context));
        Destroy(context);
    }
}

TEST(GlesMessages, TheTableMatchesTheFixtureByteForByte)
{
    // Opened as binary so that no line-end translation takes place before the texts are compared
    // byte for byte.
    std::ifstream fixture(std::string(GLES_CSTATE_TEST_DIR) + "/gles_messages_fixture.txt", std::ios::binary);
    ASSERT_TRUE(fixture.is_open());
    std::string line;
    uint32_t id = 0;
    while (std::getline(fixture, line)) {
        const size_t tab = line.find('\t');
        ASSERT_NE(std::string::npos, tab) << line;
        // Each line is an id, a tab and the text. The ids must count up from 0 without gaps, and
        // the first tab is the separator, so a text may hold further tabs.
        ASSERT_EQ(std::to_string(id), line.substr(0, tab));
        EXPECT_EQ(line.substr(tab + 1), std::string(gles_message_text(static_cast<gles_message_id>(id)))) << id;
        ++id;
    }
    // Catches messages at the end of the table that the fixture lacks, which the loop over the
    // fixture's lines can't notice.
    EXPECT_EQ(GLES_MESSAGE_COUNT, id);
}

}  // namespace
