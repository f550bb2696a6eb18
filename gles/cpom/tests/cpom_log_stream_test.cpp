// Info logs and byte streams: the exact bytes of the lines, the
// out-of-memory text, the cache form, and the cursors' bounds.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "gles/cpom/cpom_info_log.h"
#include "gles/cpom/cpom_module.h"
#include "gles/cpom/cpom_stream.h"
#include "gles/cpom/tests/cpom_cache_fixture.h"

namespace {

// Info logs and streams are driven through their C functions and compared byte for byte. Log owns
// one info log for a scope and reads it through the accessors rather than the text field, because
// the out-of-memory text appears only there. Saved and Restore carry a log through a writer and a
// reader, so a test can compare the stored bytes or feed in damaged ones. The last test loads
// stage records from an in-memory cache.
struct Log {
    cpom_info_log log;
    Log() { cpom_info_log_init(&log); }
    ~Log() { cpom_info_log_clear(&log); }
    std::string Text() const
    {
        const char* text = cpom_info_log_text(&log);
        return text != nullptr ? text : "";
    }
    uint32_t Length() const
    {
        uint32_t length = 0;
        cpom_info_log_length(&log, &length);
        return length;
    }
};

// Arms allocation failures for one scope. The destructor disarms them, so they do not leak into
// later code even when a test leaves the scope early.
struct FailAllocations {
    FailAllocations(uint32_t skip, uint32_t count) { cpom_test_fail_allocations(skip, count); }
    ~FailAllocations() { cpom_test_fail_allocations(0, 0); }
};

TEST(CpomInfoLog, LinesAreCodeBlankMessageNewline)
{
    Log l;
    EXPECT_EQ(l.Length(), 0u);
    // An empty log has null text, not an empty string. Log::Text hides this difference, so the
    // accessor is called directly here.
    EXPECT_EQ(cpom_info_log_text(&l.log), nullptr);
    cpom_info_log_append(&l.log, "L0002", "Program has no vertex shader.");
    cpom_info_log_printf(&l.log, "L0004", "%u of %s", 3u, "many");
    // An empty code leaves its separating blank in place, so the line starts with a space.
    cpom_info_log_append(&l.log, "", "Transform feedback has no varyings.");
    const std::string expected =
        "L0002 Program has no vertex shader.\nL0004 3 of many\n Transform feedback has no varyings.\n";
    EXPECT_EQ(l.Text(), expected);
    EXPECT_EQ(l.Length(), expected.size());
    cpom_info_log_clear(&l.log);
    EXPECT_EQ(l.Length(), 0u);
    EXPECT_EQ(cpom_info_log_text(&l.log), nullptr);
}

TEST(CpomInfoLog, FormattedMessagesAreCutAt1535Characters)
{
    Log l;
    // The cut applies to the formatted message alone. Code, blank and newline come on top, so the
    // line still ends properly: 6 + 1535 + 1 = 1542 characters.
    const std::string long_text(2000, 'x');
    cpom_info_log_printf(&l.log, "L0001", "%s", long_text.c_str());
    EXPECT_EQ(l.Text(), "L0001 " + std::string(1535, 'x') + "\n");
}

TEST(CpomInfoLog, MismatchDetailsFollowTheTableOrderOncePerRow)
{
    struct Case {
        uint32_t mask;
        std::string lines;
    };
    // 0x1800 sets two bits, 0x1000 and 0x800, but yields the same single line as 0x800 alone. Two
    // of the masks yield no line at all. Where two lines are expected, their order is fixed by the
    // table.
    const Case cases[] = {
        {0x1800, "\tThe qualifier does not match.\n"},
        {0x800, "\tThe qualifier does not match.\n"},
        {0x20000, ""},
        {0x40000, ""},
        {0x8000 | 0x1, "\tThe data type does not match.\n\tThe symbol name does not match.\n"},
        {0x10000 | 0x200000, "\tThe layout qualifier does not match.\n\tUnknown data type.\n"},
    };
    for (const Case& c : cases) {
        Log l;
        cpom_info_log_append(&l.log, "L0008", "x");
        cpom_info_log_append_mismatch_details(&l.log, c.mask);
        EXPECT_EQ(l.Text(), "L0008 x\n" + c.lines) << std::hex << c.mask;
    }
}

TEST(CpomInfoLog, OutOfMemoryTurnsTheLogIntoTheFixedText)
{
    Log l;
    cpom_info_log_append(&l.log, "L0001", "first");
    {
        // Only the allocation for the second line fails. The scope ends before the third append,
        // so that one is dropped because of the log's state and not because of another failure.
        FailAllocations fail(0, 1);
        cpom_info_log_append(&l.log, "L0001", "second");
    }
    cpom_info_log_append(&l.log, "L0001", "third");  // dropped
    EXPECT_EQ(l.Text(), "F0001 Out of memory while setting error log\n");
    EXPECT_EQ(l.Length(), 44u);
    // The buffer is gone, including the first line. The fixed text comes from the accessor, so
    // code that reads the field directly finds null.
    EXPECT_EQ(l.log.text, nullptr);
    EXPECT_EQ(cpom_info_log_reserve_checked(&l.log, 4), GLES_STATUS_NO_MEMORY);
}

std::vector<uint8_t> Saved(const cpom_info_log& log, uint64_t capacity)
{
    // The writer takes only what fits, so the capacity has to cover the size word and the text.
    cpom_stream_writer* writer = cpom_stream_writer_create(nullptr, capacity);
    EXPECT_NE(writer, nullptr);
    cpom_info_log_save(&log, writer);
    uint64_t size = 0;
    uint8_t* data = cpom_stream_writer_data(writer, &size);
    // The bytes are copied out before the writer that holds them is freed.
    std::vector<uint8_t> bytes(data, data + size);
    cpom_stream_writer_free(writer);
    return bytes;
}

int Restore(cpom_info_log* log, const std::vector<uint8_t>& bytes)
{
    cpom_stream_reader* reader = cpom_stream_reader_create(nullptr, bytes.data(), bytes.size());
    const int rc = cpom_info_log_restore(log, reader);
    cpom_stream_reader_free(reader);
    return rc;
}

TEST(CpomInfoLog, SaveAndRestoreKeepTheTextAndLaterLines)
{
    Log source;
    cpom_info_log_append(&source.log, "L0001", "cached");
    const std::vector<uint8_t> bytes = Saved(source.log, 64);
    // The size comes first as eight bytes, lowest byte first. It counts the closing NUL: 13
    // characters and the NUL make 14.
    std::vector<uint8_t> expected = {14, 0, 0, 0, 0, 0, 0, 0};
    const char text[] = "L0001 cached\n";
    expected.insert(expected.end(), text, text + sizeof(text) - 1);
    expected.push_back(0);
    ASSERT_EQ(bytes, expected) << bytes.size();

    // A check appending after a restore neither loses nor over-reads the
    // restored text.
    Log target;
    ASSERT_EQ(Restore(&target.log, bytes), 1);
    EXPECT_EQ(target.Text(), "L0001 cached\n");
    cpom_info_log_append(&target.log, "L0007", "after");
    EXPECT_EQ(target.Text(), "L0001 cached\nL0007 after\n");
    EXPECT_EQ(target.Length(), strlen("L0001 cached\nL0007 after\n"));

    // An empty log saves its size 0 only; restoring it keeps the target.
    Log empty;
    // With size 0 nothing follows, not even a NUL.
    EXPECT_EQ(Saved(empty.log, 64), std::vector<uint8_t>(8, 0));
    ASSERT_EQ(Restore(&target.log, std::vector<uint8_t>(8, 0)), 1);
    EXPECT_EQ(target.Text(), "L0001 cached\nL0007 after\n");
}

TEST(CpomInfoLog, RestoreRefusesDamagedText)
{
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        bool keeps_old;
    };
    // Puts a size word of choice before the text, so that the two can disagree.
    const auto framed = [](uint64_t size, std::vector<uint8_t> text) {
        std::vector<uint8_t> v(8);
        memcpy(v.data(), &size, 8);
        v.insert(v.end(), text.begin(), text.end());
        return v;
    };
    // The first case ends inside the size word, before the old text is touched. The second
    // promises 5 bytes and has 3. The third does contain a NUL, but as the fourth byte, outside
    // its size of 3.
    const Case cases[] = {
        {"short size", {3, 0, 0}, true},
        {"short text", framed(5, {'a', 'b', 0}), false},
        {"no NUL within its size", framed(3, {'a', 'b', 'c', 0}), false},
    };
    for (const Case& c : cases) {
        Log l;
        cpom_info_log_append(&l.log, "L0001", "old");
        EXPECT_EQ(Restore(&l.log, c.bytes), 0) << c.what;
        // Once the size has been read the old text is lost, and a failure leaves the fixed
        // out-of-memory text behind.
        EXPECT_EQ(l.Text(), c.keeps_old ? "L0001 old\n" : "F0001 Out of memory while setting error log\n") << c.what;
    }
}

TEST(CpomStream, CursorsCopyOnlyWhatFits)
{
    cpom_stream_writer* writer = cpom_stream_writer_create(nullptr, 8);
    ASSERT_NE(writer, nullptr);
    const uint8_t twelve[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    // A write that is too long is cut, not refused: 8 of 12 bytes go in, and the return value is
    // the only sign of it.
    EXPECT_EQ(cpom_stream_write(writer, twelve, 12), 8u);
    EXPECT_EQ(cpom_stream_write(writer, twelve, 1), 0u);
    EXPECT_EQ(cpom_stream_write(writer, twelve, 0), 0u);
    uint64_t size = 0;
    const uint8_t* data = cpom_stream_writer_data(writer, &size);
    EXPECT_EQ(std::vector<uint8_t>(data, data + size), std::vector<uint8_t>(twelve, twelve + 8));
    cpom_stream_writer_free(writer);

    const uint8_t five[5] = {9, 8, 7, 6, 5};
    cpom_stream_reader* reader = cpom_stream_reader_create(nullptr, five, 5);
    uint8_t out[8] = {};
    EXPECT_EQ(cpom_stream_read(reader, out, 8), 5u);
    EXPECT_EQ(out[4], 5);
    EXPECT_EQ(cpom_stream_read(reader, out, 1), 0u);
    cpom_stream_reader_free(reader);
    cpom_stream_reader_free(nullptr);
    cpom_stream_writer_free(nullptr);
}

TEST(CpomStream, CachedStageRecordsMustAgreeWithTheProgramEntry)
{
    MemoryBlobCache cache;
    cpom_stage_entry entry = {};
    memset(entry.key, 0x11, sizeof(entry.key));
    const auto record = StageRecord;
    struct Case {
        const char* what;
        std::vector<uint8_t> value;
        uint64_t entry_size;
        uint64_t entry_payload;
        bool loaded;
    };
    // A record loads when its stored size equals the entry's size, its payload has the length the
    // entry gives, and the size is not larger than the payload. In the fifth case the sizes agree
    // at 4, but there are only 3 payload bytes.
    const Case cases[] = {
        {"tagged", record("SKSL", 3, {4, 5, 6}), 3, 3, true},
        {"untagged", record(nullptr, 3, {4, 5, 6}), 3, 3, true},
        {"stored size differs from the entry", record("GLSL", 2, {4, 5, 6}), 3, 3, false},
        {"payload size differs", record("GLSL", 3, {4, 5, 6}), 3, 4, false},
        {"entry larger than the payload", record("GLSL", 4, {4, 5, 6}), 4, 3, false},
        {"absent", {}, 3, 3, false},
    };
    for (const Case& c : cases) {
        cache.values.clear();
        if (!c.value.empty()) {
            // The key covers 20 bytes of the entry's key; the loader finds the record only under
            // the same key.
            cache.values[MemoryBlobCache::Key(entry.key, 20)] = c.value;
        }
        entry.binary_size = c.entry_size;
        entry.payload_size = c.entry_payload;
        uint8_t* binary = cpom_link_cache_load_stage(&entry, nullptr, &cache.context);
        EXPECT_EQ(binary != nullptr, c.loaded) << c.what;
        if (binary != nullptr) {
            EXPECT_EQ(binary[0], 4);
            EXPECT_EQ(binary[2], 6);
        }
        // The loaded binary belongs to the caller. The refused cases pass null here.
        cpom_free(binary);
    }
}

}  // namespace
