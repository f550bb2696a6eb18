// Hardware-counter sampling: the settings that switch it on, the counter
// jobs of a chain, the dump files, and a sampled chain run on the emulated
// device.
#include <gtest/gtest.h>

#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "gles/base/cctx_context.h"
#include "gles/base/cinstr_settings.h"
#include "gles/cframe/jobs/cframe_chains.h"
#include "gles/cframe/jobs/cframe_hwc.h"
#include "gles/cframe/jobs/cframe_layer_jobs.h"
#include "gles/cframe/jobs/cframe_snapshot.h"
#include "gles/cframe/tests/frame_builder.h"
#include "platform/kmd/kmd_model.h"

namespace {

using cframe_test::FrameBuilder;

// Finds the setter through the settings table by its key, so the tests feed their texts through
// the same parse the table offers. The result is null when no row has the key.
cinstr_setting_setter CounterSetter()
{
    const cinstr_setting* rows = nullptr;
    const uint32_t count = cinstr_settings_table_get(&rows);
    for (uint32_t i = 0; i < count; ++i) {
        if (strcmp(rows[i].key, "patracetrg") == 0) {
            return rows[i].setter;
        }
    }
    return nullptr;
}

// A file that cannot be opened reads as an empty string. The polling loop of the sampled chain
// test relies on that while the dump has not been written yet.
std::string ReadFile(const std::string& name)
{
    std::ifstream in(name);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A directory of its own under the working directory, emptied first.
std::string FreshDirectory(const std::string& name)
{
    // The result is ignored because the directory may be there from an earlier run.
    mkdir(name.c_str(), 0755);
    // Dumps are appended to their file, so a leftover would add its sections to the ones a test
    // counts. Only the names of sets 0 to 18 and frames 0 to 7 are removed; other files stay.
    for (int frame = 0; frame < 8; ++frame) {
        for (int set = 0; set < 19; ++set) {
            unlink((name + "/hwc_set" + std::to_string(set) + "_frame" + std::to_string(frame) + ".hex").c_str());
        }
    }
    return name;
}

// Keeps the context's counter settings and compute word across a test, since Set and the tests
// write straight into the context. A test that changes another field of the context has to restore
// it as well.
class Counters : public FrameBuilder {
protected:
    void SetUp() override
    {
        FrameBuilder::SetUp();
        cframe_set_pass_builder(nullptr);
        // Saved after the base SetUp and before a test can parse a setting, so TearDown puts back
        // what the fixture started with.
        saved_ = context->settings.counter_dump;
        saved_word_ = context->base.props.compute_word;
    }
    void TearDown() override
    {
        // Restored before the base TearDown, while the context can still be written.
        context->settings.counter_dump = saved_;
        context->base.props.compute_word = saved_word_;
        // The two capability bytes are put back to 0, not to a saved value: 7 switches sampling on
        // without a setting, 8 limits it to the chain ends.
        context->gl.vendor_capabilities[7] = 0;
        context->gl.vendor_capabilities[8] = 0;
        FrameBuilder::TearDown();
    }
    void Set(const char* text) { CounterSetter()(&context->settings, text); }
    cinstr_counter_dump& Dump() { return context->settings.counter_dump; }

    cinstr_counter_dump saved_ = {};
    uint32_t saved_word_ = 0;
};

TEST_F(Counters, SettingFormsSwitchSamplingOn)
{
    // Set before the text is parsed, as the block size checked below depends on it: (4 + 1) * 256
    // = 1280. The other tests show the same rule with 0 giving 1024 and 2 giving 1536.
    context->base.props.compute_word = 1;
    // The text splits into the form 2019, one digit for chain ends only (0 here, 1 in 2019112) and
    // the two digits of the set, 12.
    Set("2019012");
    EXPECT_EQ(1, Dump().enabled);
    EXPECT_EQ(1u, Dump().form);
    EXPECT_EQ(12, Dump().counter_index);
    EXPECT_STREQ("./prfcnt_hw", Dump().dump_path);
    EXPECT_EQ(5u * 256u, Dump().counter_block_word);
    EXPECT_EQ(1, cframe_hwc_program_samples(context));
    EXPECT_EQ(0, cframe_hwc_chain_ends_only(context));
    // Sampling was on from the text before, so this also shows that a refused text switches it off
    // and does not leave the old state standing.
    Set("2019019");
    EXPECT_EQ(0, Dump().enabled) << "set 19 is refused";
    EXPECT_EQ(0, cframe_hwc_chain_enabled(context, CFRAME_HWC_KIND_FRAGMENT));
    // The 2018 form has no chain ends digit: 2018, then set 12, then the value 0x0ff, which is
    // 255.
    Set("2018120x0ff");
    EXPECT_EQ(1, Dump().enabled);
    EXPECT_EQ(0u, Dump().form);
    EXPECT_EQ(12, Dump().counter_index);
    EXPECT_EQ(0xFF, Dump().counter_value);
    EXPECT_EQ(0, cframe_hwc_program_samples(context)) << "the 2018 form samples nothing by itself";
    // Follows a text that was accepted, so enabled has to go from 1 to 0 here.
    Set("0xFFFF00");
    EXPECT_EQ(0, Dump().enabled);
    for (uint32_t kind = 0; kind < 4; ++kind) {
        EXPECT_EQ(0, cframe_hwc_chain_enabled(context, kind)) << kind;
    }
    // Switches of the 2019 form and the capabilities.
    Set("2019012" "00");
    // The two literals join to 201901200. The two digits after the set are switches: with 00 the
    // main and aux kinds go off while the fragment kind stays on.
    EXPECT_EQ(0, cframe_hwc_chain_enabled(context, CFRAME_HWC_KIND_MAIN));
    EXPECT_EQ(0, cframe_hwc_chain_enabled(context, CFRAME_HWC_KIND_AUX));
    EXPECT_EQ(1, cframe_hwc_chain_enabled(context, CFRAME_HWC_KIND_FRAGMENT));
    Set("2019112");
    EXPECT_EQ(1, cframe_hwc_chain_ends_only(context));
    // The setting is off again from here on, so the results below come from the capability bytes
    // alone.
    Set("0xFFFF00");
    context->gl.vendor_capabilities[7] = 1;
    // Kind 5 lies outside the four kinds tried above; capability 7 enables the chain whatever kind
    // is asked for.
    EXPECT_EQ(1, cframe_hwc_chain_enabled(context, 5));
    EXPECT_EQ(1, cframe_hwc_sample_after_job(context, 0, 0, 0));
    context->gl.vendor_capabilities[8] = 1;
    EXPECT_EQ(0, cframe_hwc_sample_after_job(context, 4, 0, 1)) << "slice 0 wraps";
    // With chain ends only, index 1 of 2 is the last one (1 == 2 - 1) and the final argument is 1,
    // so it is sampled. The same position with a final argument of 0 is not. In the case before, 0
    // - 1 wraps to a huge unsigned value that 4 does not match.
    EXPECT_EQ(1, cframe_hwc_sample_after_job(context, 1, 2, 1));
    EXPECT_EQ(0, cframe_hwc_sample_after_job(context, 1, 2, 0));
}

TEST_F(Counters, ChainOfThreeJobsGetsFourCounterJobsOrTwoAtChainEnds)
{
    cframe_manager* manager = Make();
    ASSERT_NE(nullptr, manager);
    context->gl.vendor_capabilities[7] = 1;
    // Three jobs give one counter job at the head and one after each job, 1 + 3 = 4. With chain
    // ends only there is one at the head and one at the tail, 2.
    for (const uint8_t ends_only : {0, 1}) {
        SCOPED_TRACE(ends_only);
        context->gl.vendor_capabilities[8] = ends_only;
        cframe_job_chain chain = {};
        cframe_job_chain_reset(&chain);
        // Jobs of type 5 are the work being sampled; type 8 marks the counter jobs in the walk
        // below.
        for (int i = 0; i < 3; ++i) {
            cframe_job_chain_append(&chain, cframe_job_make(manager->frame, 5, 1));
        }
        EXPECT_EQ(ends_only != 0 ? 2u : 4u, cframe_hwc_insert_jobs(context, manager->frame, &chain));
        std::vector<uint32_t> types;
        std::vector<uint32_t> dumps;
        for (const uint8_t* job = chain.first_job; job != nullptr; job = cframe_job_next(job)) {
            const uint32_t type = static_cast<uint32_t>(cframe_job_get_field(job, Kmd::GLES_JOB_TYPE));
            types.push_back(type);
            if (type == 8) {
                // The top bit of byte 56 is the dump mark and bits 5 and 6 are set in each counter
                // job, so the mark has to be shifted out on its own.
                dumps.push_back(job[56] >> 7);
                EXPECT_EQ(1, job[17] & 1);
                EXPECT_EQ(0x60u, job[56] & 0x60u);
            }
        }
        const std::vector<uint32_t> expected =
            ends_only != 0 ? std::vector<uint32_t>{8, 5, 5, 5, 8} : std::vector<uint32_t>{8, 5, 8, 5, 8, 5, 8};
        EXPECT_EQ(expected, types);
        EXPECT_EQ(0u, dumps.front()) << "the head job samples without a dump";
        // Inserting after the last job has to move the chain's tail and count too, or a later
        // append would link behind the wrong job. The count becomes 3 + 4 = 7, or 3 + 2 = 5.
        EXPECT_EQ(8u, cframe_job_get_field(chain.last_job, Kmd::GLES_JOB_TYPE));
        EXPECT_EQ(3u + (ends_only != 0 ? 2u : 4u), chain.job_count);
        // The copy leaves the work jobs out, so its length is the number of counter jobs and not
        // job_count. The caller owns the copies and frees them as a list.
        uint8_t* copies = cframe_hwc_jobs_copy(chain.first_job);
        uint32_t copied = 0;
        for (uint8_t* c = copies; c != nullptr; c = cframe_job_next(c)) {
            ++copied;
        }
        EXPECT_EQ(ends_only != 0 ? 2u : 4u, copied);
        cframe_hwc_jobs_free(copies);
    }
}

TEST_F(Counters, DumpWritesItsSectionAndNothingWithoutALength)
{
    cframe_manager* manager = Make();
    ASSERT_NE(nullptr, manager);
    context->settings.counter_dump.counter_index = 12;
    uint8_t* job = cframe_hwc_job_create(context, manager->frame, 1, 1);
    ASSERT_NE(nullptr, job);
    uint64_t buffer = 0;
    // Bytes 32 to 39 of the job hold the address of its sample buffer. The emulated device shares
    // the test's address space, so the buffer can be filled through that address.
    memcpy(&buffer, job + 32, sizeof(buffer));
    ASSERT_NE(0u, buffer);
    auto* words = reinterpret_cast<uint32_t*>(buffer);
    // 5 * 64 words are 1280 bytes, exactly the length of 5 * 256 set further down. Multiples of 7
    // give each word a value of its own, so a shifted or repeated word shows.
    for (uint32_t i = 0; i < 5 * 64; ++i) {
        words[i] = i * 7u;
    }
    const std::string dir = FreshDirectory("hwc_dump_test");
    cframe_hwc_dump_config config = {};
    strcpy(config.directory, dir.c_str());
    config.set = 12;
    config.length = 0;
    cframe_hwc_dump_write(&config, job, 3);
    const std::string name = dir + "/hwc_set12_frame3.hex";
    EXPECT_NE(0, access(name.c_str(), F_OK)) << "a length of 0 writes nothing";
    config.length = 5 * 256;
    cframe_hwc_dump_write(&config, job, 3);
    // The second call with the same set and frame must append to the file, not replace it.
    cframe_hwc_dump_write(&config, job, 3);
    const std::string text = ReadFile(name);
    // Two sections, appended: header then five lines of 64 values.
    std::istringstream lines(text);
    std::string line;
    for (int section = 0; section < 2; ++section) {
        SCOPED_TRACE(section);
        ASSERT_TRUE(std::getline(lines, line));
        EXPECT_EQ(0u, line.rfind("hwc_", 0));
        // The header line ends in a blank after the extension, so the last five characters are
        // compared.
        EXPECT_EQ(".hex ", line.substr(line.size() - 5));
        const char* fixed[] = {"# CPU core:", "# set_id 12", "# ========="};
        for (const char* f : fixed) {
            ASSERT_TRUE(std::getline(lines, line));
            EXPECT_EQ(f, line);
        }
        ASSERT_TRUE(std::getline(lines, line));
        // The time differs from run to run; only the text around it is checked.
        EXPECT_EQ(0u, line.rfind("# TIMESTAMP = ", 0));
        EXPECT_NE(std::string::npos, line.find(" (seconds.microseconds)"));
        for (uint32_t l = 0; l < 5; ++l) {
            ASSERT_TRUE(std::getline(lines, line));
            std::string expected;
            for (uint32_t i = 0; i < 64; ++i) {
                expected += std::to_string((l * 64 + i) * 7u) + ": ";
            }
            EXPECT_EQ(expected, line) << l;
        }
    }
    EXPECT_FALSE(std::getline(lines, line));
    cframe_hwc_jobs_free(cframe_hwc_jobs_copy(job));
}

TEST_F(Counters, CapabilityAloneDumpsToTheDefaultDirectory)
{
    // No setting is parsed in this test, so the directory is the default one and the length
    // follows from the compute word: (4 + 2) * 256 = 1536.
    context->base.props.compute_word = 2;
    cframe_hwc_dump_config config = {};
    cframe_hwc_dump_config_of(context, &config);
    EXPECT_STREQ("./prfcnt_hw", config.directory);
    EXPECT_EQ(6u * 256u, config.length);
}

// The 2019 form on a layer chain: the emulated device writes each counter
// job's block and the chain's completion dumps the marked ones to the file
// of its set and frame.
// The chain a flush builds of a frame's layers comes out wrapped in counter
// jobs while sampling is on, and as it was while it is off.
TEST_F(Counters, LayerChainsAreWrappedInCounterJobsWhileSamplingIsOn)
{
    cframe_manager* manager = Make();
    ASSERT_NE(nullptr, manager);
    BindColour(manager, 64, 32);
    ASSERT_EQ(0, cframe_manager_set_layer_count(manager, 2));
    // Builds the chain anew on each call, so one manager can be tried under several settings.
    // EXPECT is used because ASSERT cannot return from a lambda that yields a value.
    auto types = [&]() {
        std::vector<uint64_t> out;
        uint8_t* head = nullptr;
        EXPECT_EQ(0, cframe_build_layer_jobs(manager, nullptr, -1, &head));
        for (uint8_t* job = head; job != nullptr; job = cframe_job_next(job)) {
            out.push_back(cframe_job_get(job, CFRAME_JOB_TYPE));
        }
        return out;
    };
    const uint64_t render = CFRAME_RENDER_JOB_TYPE;
    const uint64_t counter = Kmd::GLES_JOB_COUNTER;
    EXPECT_EQ((std::vector<uint64_t>{render, render}), types()) << "sampling off";
    Set("2019012");
    // Two render jobs, one per layer, give 1 + 2 = 3 counter jobs.
    EXPECT_EQ((std::vector<uint64_t>{counter, render, counter, render, counter}), types());
    Set("2019112");
    EXPECT_EQ((std::vector<uint64_t>{counter, render, render, counter}), types()) << "chain ends only";
    Set("2019012" "10");
    EXPECT_EQ((std::vector<uint64_t>{render, render}), types()) << "layer chains switched off";
}

TEST_F(Counters, SampledChainDumpsTheDeviceCounterBlocks)
{
    cframe_manager* manager = Make();
    ASSERT_NE(nullptr, manager);
    // A compute word of 0 gives the smallest block used here, 4 * 256 = 1024 bytes.
    context->base.props.compute_word = 0;
    Set("2019012");
    ASSERT_EQ(1024u, Dump().counter_block_word);
    FreshDirectory("./prfcnt_hw");
    // Read before the flush, so the name is that of the frame being built.
    const uint32_t frame_number = cframe_hwc_frame_number(context);
    const std::string name = "./prfcnt_hw/hwc_set12_frame" + std::to_string(frame_number) + ".hex";
    BindColour(manager, 64, 64);
    cframe_frame* frame = manager->frame;
    ASSERT_EQ(0, cframe_frame_open_render_list(frame));
    cframe_target_description description{};
    cframe_describe_layer(&description, &manager->attachments, 0);
    uint8_t* descriptor = nullptr;
    ASSERT_EQ(0, cframe_build_frame_descriptor(frame, manager, 0, 1, &description, nullptr, &descriptor));
    uint8_t* job = cframe_layer_job(frame);
    ASSERT_NE(nullptr, job);
    // The field gets only the low 32 bits of the descriptor's address.
    cframe_job_put(job, CFRAME_JOB_FRAME_DESCRIPTOR, reinterpret_cast<uint64_t>(descriptor) & 0xFFFFFFFFu);
    cframe_job_put(job, CFRAME_JOB_TARGET_COUNT, 1);
    // A counter job now stands before the render job, so the returned head must be submitted;
    // submitting job would skip it.
    uint8_t* wrapped = cframe_counter_wrap_chain(context, frame, job);
    ASSERT_NE(nullptr, wrapped);
    ASSERT_EQ(0, cframe_submit_job_chain(manager, wrapped, CFRAME_SLOT_RENDER, 0));
    cmar_event* last = cframe_render_list_last_job_event(frame);
    ASSERT_NE(nullptr, last);
    // The test takes its own reference before the flush, so the event stays valid for the wait
    // even if the render list lets go of it.
    cmar_event_retain(last);
    ASSERT_EQ(0, cframe_frame_flush_queue(frame));
    EXPECT_EQ(0, WaitBounded(last));
    cmar_event_release(last);
    // The dump is one of the event's callbacks on the dispatcher's thread:
    // its file is awaited on a bounded condition.
    std::vector<std::string> values;
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         values.size() < 4 && std::chrono::steady_clock::now() < deadline;) {
        // The whole file is read again on each turn, so the values of the turn before must go or
        // they would be counted twice.
        values.clear();
        std::istringstream lines(ReadFile(name));
        std::string line;
        while (std::getline(lines, line)) {
            // Only lines of values count: the header starts with hwc_ and the other lines of a
            // section with #.
            if (!line.empty() && line[0] != '#' && line.rfind("hwc_", 0) != 0) {
                values.push_back(line);
            }
        }
    }
    // One dumped counter job (after the render job), 1024 bytes: 4 lines.
    ASSERT_EQ(4u, values.size());
    // 1024 bytes are 256 words, or 4 lines of 64. The first line must hold words 0 to 63 of the
    // pattern the device model writes for set 12.
    std::string first;
    for (uint32_t i = 0; i < 64; ++i) {
        first += std::to_string(Kmd::GlesCounterPattern(12, i)) + ": ";
    }
    EXPECT_EQ(first, values[0]);
}

}  // namespace
