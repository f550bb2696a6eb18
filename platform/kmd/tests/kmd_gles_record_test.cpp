// The GLES queue records as the kernel's queue front end runs them: each
// kind's effect on memory, the token a signal reports, a wait that holds
// until its word arrives, and descriptors that name nothing.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <vector>

#include "platform/kmd/kmd_gles_queue.h"

namespace {

using namespace Kmd;

// GPU memory of the test: addresses are offsets into one buffer from 0x1000.
struct Memory {
    // Starts zeroed and covers addresses 0x1000 to 0x1FFF, so a word that a test doesn't set reads
    // back as 0.
    std::vector<uint8_t> bytes = std::vector<uint8_t>(0x1000);
    std::vector<std::pair<uint64_t, uint32_t>> signals;
    static constexpr uint64_t kBase = 0x1000;

    uint8_t* At(uint64_t address, uint64_t size)
    {
        // The lower bound is tested first because the subtraction is unsigned and would wrap for
        // an address below kBase. A range may end exactly at the end of the buffer: address 0x1FF8
        // with size 8 gives 0xFF8 + 8 = 0x1000, which passes.
        if (address < kBase || address - kBase + size > bytes.size()) {
            return nullptr;
        }
        return bytes.data() + (address - kBase);
    }
    GlesRecordHost Host()
    {
        return GlesRecordHost{this, 3,
                              [](void* self, uint64_t address, uint64_t size) {
                                  return static_cast<Memory*>(self)->At(address, size);
                              },
                              [](void* self, int, uint64_t address, uint64_t value, uint32_t token) {
                                  Memory* m = static_cast<Memory*>(self);
                                  // The callback stores the value as well as logging it, so the
                                  // signal case can check both the word in memory and the token.
                                  memcpy(m->At(address, 8), &value, 8);
                                  m->signals.emplace_back(value, token);
                              }};
    }
    uint64_t Word(uint64_t address)
    {
        uint64_t value = 0;
        memcpy(&value, At(address, 8), 8);
        return value;
    }
};

// The record and the word it names are kept well apart in the buffer, so an effect on one can't be
// mistaken for an effect on the other.
constexpr uint64_t kRecord = 0x1100;
constexpr uint64_t kWord = 0x1800;

TEST(GlesQueueRecord, EachKindTakesItsEffect)
{
    // Each record carries the value 77 and the address of the word. The timestamp case leaves the
    // word at 0 and changes the record's own value to the 0xABCDEF passed in as the time. The two
    // waits bracket 77: a word of 76 holds, and 78 lets it go, so the wait is for at least the
    // value and not for equality.
    const struct {
        const char* name;
        uint32_t kind;
        uint64_t wordBefore;
        GlesRecordResult result;
        uint64_t wordAfter;
        size_t signals;
        uint64_t recordValue;
    } cases[] = {
        {"timestamp", GLES_RECORD_TIMESTAMP, 0, GlesRecordResult::DONE, 0, 0, 0xABCDEF},
        {"fill", GLES_RECORD_FILL, 0, GlesRecordResult::DONE, 77, 0, 77},
        {"signal", GLES_RECORD_SIGNAL, 0, GlesRecordResult::DONE, 77, 1, 77},
        {"wait, word below", GLES_RECORD_WAIT, 76, GlesRecordResult::WAITING, 76, 0, 77},
        {"wait, word reached", GLES_RECORD_WAIT, 78, GlesRecordResult::DONE, 78, 0, 77},
        {"unknown kind", 9, 0, GlesRecordResult::FAULT, 0, 0, 77},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Memory m;
        memcpy(m.At(kWord, 8), &c.wordBefore, 8);
        GlesRecordPut(m.At(kRecord, GLES_RECORD_BYTES), {77, kWord, 12});
        // The buffer starts out uninitialised; GlesDescPut fills it before anything reads it.
        uint8_t descriptor[GLES_DESC_BYTES];
        GlesDescPut(descriptor, {kRecord, c.kind, 12});
        EXPECT_EQ(c.result, GlesRunRecord(descriptor, m.Host(), 0xABCDEF));
        EXPECT_EQ(c.wordAfter, m.Word(kWord));
        EXPECT_EQ(c.recordValue, GlesRecordGet(m.At(kRecord, GLES_RECORD_BYTES)).value);
        ASSERT_EQ(c.signals, m.signals.size());
        // Only the token is compared here, since the value signalled is already covered by the
        // word check above.
        if (c.signals != 0) {
            EXPECT_EQ(12u, m.signals[0].second);
        }
    }
}

TEST(GlesQueueRecord, DescriptorsThatNameNothingFault)
{
    Memory m;
    uint8_t descriptor[GLES_DESC_BYTES];
    // 0x40 is below kBase, so At finds no memory for the record itself.
    GlesDescPut(descriptor, {0x40, GLES_RECORD_FILL, 0});
    EXPECT_EQ(GlesRecordResult::FAULT, GlesRunRecord(descriptor, m.Host(), 0));
    // This time the record is mapped but the word it names is far past the buffer. The fault has
    // to come before the signal callback, which copies through the pointer At returns; the empty
    // signal log at the end confirms that it was not called.
    GlesRecordPut(m.At(kRecord, GLES_RECORD_BYTES), {1, 0x9000000, 0});
    GlesDescPut(descriptor, {kRecord, GLES_RECORD_SIGNAL, 0});
    EXPECT_EQ(GlesRecordResult::FAULT, GlesRunRecord(descriptor, m.Host(), 0));
    EXPECT_TRUE(m.signals.empty());
}

}  // namespace
