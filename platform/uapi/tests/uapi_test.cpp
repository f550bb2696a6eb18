// The command words are what a real kernel matches on: each one is checked
// against its full encoded value, so a record whose size drifts (and with it
// the word) fails here before any driver talks to a kernel.
#include <gtest/gtest.h>

#include "platform/uapi/drm_gem_abi.h"
#include "platform/uapi/kmd_abi.h"

namespace {

// Guards the binary contract with the kernel at two levels. The first test compares the command
// constants with literal words, which catches a change in a record's total size, in a command
// number or in the transfer direction. A word says nothing about where members sit inside a
// record, so the second test writes one event-key pair and compares its raw bytes.
TEST(KernelAbi, CommandWordsHaveTheirEncodedValues)
{
    // The words follow the common Linux ioctl layout: direction in bits 30-31, record size in bits
    // 16-29, type in bits 8-15 and number in bits 0-7. For example 0xc0285100 is a read-write
    // command with a 0x28 (40) byte record, type 0x51, number 0; 0x40045103 only passes 4 bytes
    // in.
    const struct {
        const char* name;
        uint32_t word;
        // Kept as a literal: a value computed from sizeof the record would drift together with the
        // word and the comparison would still pass.
        uint32_t expected;
    } words[] = {
        {"driver information", Kmd::CMD_DRIVER_INFO, 0xc0285100},
        {"context configuration", Kmd::CMD_CONTEXT_CONFIG, 0x40305101},
        {"soft queue creation", Kmd::CMD_SOFTQ_CREATE, 0xc0105102},
        {"soft queue notification", Kmd::CMD_SOFTQ_NOTIFY, 0x40045103},
        {"context teardown", Kmd::CMD_CONTEXT_TEARDOWN, 0x40305105},
        {"query word", Kmd::CMD_QUERY_WORD, 0x80045106},
        {"memory allocation", Kmd::CMD_MEM_ALLOC, 0xc0305300},
        {"memory free", Kmd::CMD_MEM_FREE, 0x40085301},
        {"memory import", Kmd::CMD_MEM_IMPORT, 0xc0205302},
        {"memory sync", Kmd::CMD_MEM_SYNC, 0x40185303},
        {"memory query", Kmd::CMD_MEM_QUERY, 0xc0305304},
        {"memory commit", Kmd::CMD_MEM_COMMIT, 0x40105305},
        {"import size", Kmd::CMD_MEM_IMPORT_SIZE, 0xc0085306},
        {"memory alias", Kmd::CMD_MEM_ALIAS, 0xc0205307},
        {"profile memory report", Kmd::CMD_MEM_PROFILE, 0x40105308},
        {"memory translate", Kmd::CMD_MEM_TRANSLATE, 0xc0105309},
        {"sparse bind", Kmd::CMD_MEM_SPARSE_BIND, 0x4018530a},
        {"sparse unbind", Kmd::CMD_MEM_SPARSE_UNBIND, 0x4010530b},
        {"attribute change", Kmd::CMD_MEM_ATTR_CHANGE, 0x4010530c},
        {"page-group attribute", Kmd::CMD_MEM_PGID_ATTR, 0x4008530d},
        {"address window", Kmd::CMD_ADDRESS_WINDOW, 0xc010530e},
        {"queue creation", Kmd::CMD_QUEUE_CREATE, 0xc0205400},
        {"queue destruction", Kmd::CMD_QUEUE_DESTROY, 0x40045401},
        {"queue dispatch", Kmd::CMD_QUEUE_DISPATCH, 0x40045402},
        {"semaphore area creation", Kmd::CMD_SEM_AREA_CREATE, 0xc0085403},
        {"semaphore area destruction", Kmd::CMD_SEM_AREA_DESTROY, 0x40045404},
        {"queue recovery", Kmd::CMD_QUEUE_RECOVER, 0x40045405},
        {"queue set-up", Kmd::CMD_QUEUE_SETUP, 0x40385406},
        {"queue word 07", Kmd::CMD_QUEUE_WORD_07, 0x40045407},
        {"queue word 09", Kmd::CMD_QUEUE_WORD_09, 0x40045409},
        {"fence wait", Kmd::CMD_FENCE_WAIT, 0x40185483},
        {"chained fence trigger", Kmd::CMD_FENCE_TRIGGER_CHAINED, 0x40205484},
        {"completion queue registration", Kmd::CMD_COMPLETION_REGISTER, 0x40045485},
        {"completion handler control", Kmd::CMD_HANDLER_CONTROL, 0x40045486},
        {"fence trigger", Kmd::CMD_FENCE_TRIGGER, 0xc0205488},
        {"fence import", Kmd::CMD_FENCE_IMPORT, 0x40045489},
        {"system-cache policy", Kmd::CMD_SC_POLICY_UPDATE, 0x4038548a},
        {"token protection", Kmd::CMD_TOKEN_PROTECT, 0x4008548b},
        {"frequency hint", Kmd::CMD_FREQ_HINT, 0x400c548c},
        {"profiling configuration", Kmd::CMD_PROFILING_CONFIG, 0x4028548d},
        {"top notify", Kmd::CMD_TOP_NOTIFY, 0x4004548e},
        {"queue word 8f", Kmd::CMD_QUEUE_WORD_8F, 0x4004548f},
        {"time-line event", Kmd::CMD_TIMELINE_EVENT, 0x40485007},
        {"time-line enable", Kmd::CMD_TIMELINE_ENABLE, 0x40015008},
        {"time-line buffer", Kmd::CMD_TIMELINE_BUFFER, 0xc0105009},
        {"chain-id buffers", Kmd::CMD_CHAIN_ID_BUFFERS, 0x8030500a},
        {"event keys", Kmd::CMD_GLES_EVENT_KEYS, 0x40688023},
        {"event detach", Kmd::CMD_GLES_EVENT_DETACH, 0x40188034},
        {"event attach", Kmd::CMD_GLES_EVENT_ATTACH, 0x40188087},
        {"event export", Kmd::CMD_GLES_EVENT_EXPORT, 0xc0188088},
    };
    for (const auto& w : words) {
        SCOPED_TRACE(w.name);
        // The message adds the actual word in hexadecimal, where the size and number can be read
        // off directly.
        EXPECT_EQ(w.expected, w.word) << std::hex << w.word;
    }
}

TEST(KernelAbi, EventKeyPairsArePackedBehindTheCount)
{
    Kmd::GlesEventKeys record = {};
    record.count = 2;
    // The second pair is used because its position depends on both the start of the array and the
    // size of a pair: a 4-byte count plus one 12-byte pair puts it at offset 16.
    record.pairs[1].value = 0x11223344u;
    record.pairs[1].key = Kmd::GLES_EVENT_KEYS[1];
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&record);
    // Little-endian image of one pair: four value bytes, then eight key bytes reading
    // 0x0000000200000055. The key follows the value directly, without the padding a naturally
    // aligned 64-bit member would get.
    const uint8_t expected[] = {0x44, 0x33, 0x22, 0x11, 0x55, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00};
    // Compares bytes 16 to 27 of the record, exactly the pair written above.
    EXPECT_EQ(0, memcmp(bytes + 16, expected, sizeof(expected))) << "second pair at offset 16";
}

}  // namespace
