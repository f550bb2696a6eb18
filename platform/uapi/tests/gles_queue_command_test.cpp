// The GLES ring command through its field table: exact bytes of the three
// command kinds, and each field read back as written without touching its
// neighbours.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/uapi/gles_queue_command.h"

namespace {

using namespace Kmd;

// Checks the field accessors in two ways. The first test fills a zeroed command through
// GlesCmdPut, compares it byte by byte with a hand-written image, then reads the fields back with
// GlesCmdGet. The second takes one field at a time and looks at every bit of the command, inside
// the field and outside it. This struct is one row of the first test: the inputs for the fields
// and the image they must produce.
struct Expected {
    const char* name;
    uint32_t opcode;
    bool pipePresent;
    uint32_t pipe;
    uint16_t flags;
    uint64_t slot;
    uint32_t token;
    bool completes;
    bool kernel;
    uint64_t value;
    // Rows may list fewer bytes than the array holds; the rest are zero and are compared as well.
    uint8_t bytes[GLES_CMD_BYTES];
};

TEST(GlesQueueCommand, CommandsHaveTheirExactBytes)
{
    // In the first row bytes 14 and 15 read 0x0015: completes in bit 0, kernel in bit 1 and the
    // token from bit 2, so 5 << 2 | 1. Token 4095 with both bits set gives 0x3fff. Byte 5 packs
    // the mark in bit 3, pipe-present in bit 4 and the pipe above them: pipe 3 gives 0x78, pipe 4
    // gives 0x98.
    const Expected cases[] = {
        {"signal on pipe 3 completing token 5", GLES_CMD_OP_SIGNAL, true, 3, 1, 0x123456789abcULL, 5, true, false,
         0x1122334455667788ULL,
         {2, 0, 0, 0, 0x06, 0x78, 1, 0, 0xbc, 0x9a, 0x78, 0x56, 0x34, 0x12, 0x15, 0x00,
          0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11}},
        {"signal the kernel knows of, token 4095", GLES_CMD_OP_SIGNAL, false, 0, 1, 0x1000, 4095, true, true, 7,
         {2, 0, 0, 0, 0x06, 0x08, 1, 0, 0x00, 0x10, 0, 0, 0, 0, 0xff, 0x3f, 7}},
        {"wait on pipe 4", GLES_CMD_OP_WAIT, true, 4, 0, 0xffffffffffffULL, 0, false, false, ~0ULL,
         {2, 0, 0, 0, 0x02, 0x98, 0, 0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0, 0,
          0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
        {"barrier", GLES_CMD_OP_BARRIER, false, 0, 59, 0, 0, false, false, 0, {2, 0, 0, 0, 0x04, 0x08, 59}},
    };
    for (const Expected& c : cases) {
        SCOPED_TRACE(c.name);
        uint8_t command[GLES_CMD_BYTES];
        // Bits that belong to no field are compared too, so they need a known value before the
        // first put.
        memset(command, 0, sizeof(command));
        GlesCmdPut(command, GLES_CMD_FORMAT, GLES_CMD_FORMAT_QUEUE);
        GlesCmdPut(command, GLES_CMD_OPCODE, c.opcode);
        GlesCmdPut(command, GLES_CMD_HEADER_MARK, 1);
        GlesCmdPut(command, GLES_CMD_PIPE_PRESENT, c.pipePresent ? 1 : 0);
        GlesCmdPut(command, GLES_CMD_PIPE, c.pipe);
        GlesCmdPut(command, GLES_CMD_FLAGS, c.flags);
        GlesCmdPut(command, GLES_CMD_SLOT, c.slot);
        GlesCmdPut(command, GLES_CMD_TOKEN_COMPLETES, c.completes ? 1 : 0);
        GlesCmdPut(command, GLES_CMD_TOKEN_KERNEL, c.kernel ? 1 : 0);
        GlesCmdPut(command, GLES_CMD_TOKEN, c.token);
        GlesCmdPut(command, GLES_CMD_VALUE, c.value);
        for (uint32_t i = 0; i < GLES_CMD_BYTES; ++i) {
            EXPECT_EQ(command[i], c.bytes[i]) << "byte " << i;
        }
        // Read back only after the last put, so a later write that damaged an earlier field shows
        // here.
        EXPECT_EQ(GlesCmdGet(command, GLES_CMD_FORMAT), GLES_CMD_FORMAT_QUEUE);
        EXPECT_EQ(GlesCmdGet(command, GLES_CMD_OPCODE), c.opcode);
        EXPECT_EQ(GlesCmdGet(command, GLES_CMD_HEADER_MARK), 1u);
        EXPECT_EQ(GlesCmdGet(command, GLES_CMD_PIPE_PRESENT), c.pipePresent ? 1u : 0u);
        EXPECT_EQ(GlesCmdGet(command, GLES_CMD_PIPE), c.pipe);
        EXPECT_EQ(GlesCmdGet(command, GLES_CMD_FLAGS), c.flags);
        EXPECT_EQ(GlesCmdGet(command, GLES_CMD_SLOT), c.slot);
        EXPECT_EQ(GlesCmdGet(command, GLES_CMD_TOKEN_COMPLETES), c.completes ? 1u : 0u);
        EXPECT_EQ(GlesCmdGet(command, GLES_CMD_TOKEN_KERNEL), c.kernel ? 1u : 0u);
        EXPECT_EQ(GlesCmdGet(command, GLES_CMD_TOKEN), c.token);
        EXPECT_EQ(GlesCmdGet(command, GLES_CMD_VALUE), c.value);
    }
}

TEST(GlesQueueCommand, AFieldWriteLeavesItsNeighboursAlone)
{
    const GlesCmdField fields[] = {GLES_CMD_FORMAT, GLES_CMD_OPCODE, GLES_CMD_HEADER_MARK, GLES_CMD_PIPE_PRESENT,
                                   GLES_CMD_PIPE,   GLES_CMD_FLAGS,  GLES_CMD_SLOT,        GLES_CMD_TOKEN_COMPLETES,
                                   GLES_CMD_TOKEN_KERNEL, GLES_CMD_TOKEN, GLES_CMD_VALUE};
    for (const GlesCmdField& f : fields) {
        SCOPED_TRACE(f.firstBit);
        uint8_t ones[GLES_CMD_BYTES];
        memset(ones, 0xff, sizeof(ones));
        // Clearing a field among ones exposes a put that only ORs bits in, or one that clears too
        // wide a range.
        GlesCmdPut(ones, f, 0);
        uint8_t zeros[GLES_CMD_BYTES] = {};
        // Shifting a 64-bit value by 64 is undefined in C++, so the full-width field gets its mask
        // separately.
        const uint64_t all = f.width == 64 ? ~0ULL : (1ULL << f.width) - 1;
        GlesCmdPut(zeros, f, all);
        for (unsigned bit = 0; bit < GLES_CMD_BYTES * 8; ++bit) {
            // Bits count from the lowest bit of byte 0, and the end of the range is exclusive.
            const bool inside = bit >= f.firstBit && bit < f.firstBit + f.width;
            EXPECT_EQ((ones[bit / 8] >> (bit % 8)) & 1, inside ? 0 : 1) << "bit " << bit;
            EXPECT_EQ((zeros[bit / 8] >> (bit % 8)) & 1, inside ? 1 : 0) << "bit " << bit;
        }
        EXPECT_EQ(GlesCmdGet(zeros, f), all);
    }
}

}  // namespace
