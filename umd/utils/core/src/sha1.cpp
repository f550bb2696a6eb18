// SHA-1 compression and the two feeding and finishing forms.
#include "umd/utils/core/sha1.h"

#include "core_log.h"
#include "umd/utils/secure/securec.h"

namespace {

// Starting chaining values of SHA-1, loaded by both init functions. The first compression adds to
// them, so no input may be fed before an init call.
constexpr uint32_t kInitialState[5] = {0x67452301U, 0xEFCDAB89U, 0x98BADCFEU, 0x10325476U, 0xC3D2E1F0U};
constexpr uint32_t kBlockSize = 64;
// The padded message ends with an eight-byte bit count, so data and the 0x80 marker must fit in
// the first 56 bytes of the last block.
constexpr uint32_t kLengthOffset = 56;

// Valid for n from 1 to 31 only: n = 0 would shift a 32-bit value by 32, which is undefined.
// Compress passes 1, 5 and 30.
inline uint32_t Rotl(uint32_t x, unsigned int n)
{
    return (x << n) | (x >> (32 - n));
}

// The compression function on the 64 bytes at block; the schedule lives
// wherever the form keeps it.
void Compress(uint32_t state[5], const unsigned char* block, uint32_t w[80])
{
    for (unsigned int t = 0; t < 16; ++t) {
        const unsigned char* p = block + 4 * t;
        // Assembling the word byte by byte makes it big-endian on every host and puts no alignment
        // demand on block, which may point straight into the caller's data. Bytes 61 62 63 80 give
        // 0x61626380.
        w[t] = (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
               (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
    }
    // Each word needs the four named earlier ones, so the expansion must run upwards after the
    // first sixteen are loaded.
    for (unsigned int t = 16; t < 80; ++t) {
        w[t] = Rotl(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);
    }
    uint32_t a = state[0];
    uint32_t b = state[1];
    uint32_t c = state[2];
    uint32_t d = state[3];
    uint32_t e = state[4];
    for (unsigned int t = 0; t < 80; ++t) {
        uint32_t f;
        uint32_t k;
        // Four groups of twenty rounds: b selects between c and d, then parity, then the majority
        // of the three, then parity again with another constant.
        if (t < 20) {
            f = (b & c) | (~b & d);
            k = 0x5A827999U;
        } else if (t < 40) {
            f = b ^ c ^ d;
            k = 0x6ED9EBA1U;
        } else if (t < 60) {
            f = (b & c) | (b & d) | (c & d);
            k = 0x8F1BBCDCU;
        } else {
            f = b ^ c ^ d;
            k = 0xCA62C1D6U;
        }
        // Computed before the registers shift, because it needs the old a to e; the assignments
        // below then run from e up to a so that none reads an already replaced value.
        const uint32_t temp = Rotl(a, 5) + f + e + k + w[t];
        e = d;
        d = c;
        c = Rotl(b, 30);
        b = a;
        a = temp;
    }
    // Adding to the old state, not replacing it, chains this block to those before it.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
}

void StoreBigEndian32(unsigned char* p, uint32_t v)
{
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

// One feeding step shared in shape by both forms: true when a block is
// ready for compression, false when the input is used up.  Whole blocks of
// the caller's data are hashed in place.
template <typename Ctx, typename CopyBehind, typename CopyStart>
bool FeedStep(Ctx* ctx, CopyBehind copyBehind, CopyStart copyStart)
{
    // The total includes bytes still waiting in the buffer, so its remainder is the buffer's fill
    // level and no separate counter is kept. With total 60 and 10 bytes of input, 4 complete the
    // block and total becomes 64; the next step stores the other 6 and total ends at 70.
    const uint32_t used = static_cast<uint32_t>(ctx->total % kBlockSize);
    if (used > 0) {
        const uint32_t free = kBlockSize - used;
        if (ctx->remaining >= free) {
            copyBehind(ctx->buffer + used, free, ctx->input, free);
            ctx->block = ctx->buffer;
            ctx->input += free;
            ctx->remaining -= free;
            ctx->total += free;
            return true;
        }
        if (ctx->remaining > 0) {
            copyBehind(ctx->buffer + used, free, ctx->input, ctx->remaining);
            ctx->total += ctx->remaining;
            ctx->input += ctx->remaining;
            ctx->remaining = 0;
        }
        return false;
    }
    if (ctx->remaining >= kBlockSize) {
        // Points into the caller's memory, so the block must be compressed before the update call
        // returns.
        ctx->block = ctx->input;
        ctx->input += kBlockSize;
        ctx->remaining -= kBlockSize;
        ctx->total += kBlockSize;
        return true;
    }
    // Takes block off the caller's data, which may be gone by the next call.
    ctx->block = ctx->buffer;
    if (ctx->remaining > 0) {
        copyStart(ctx->buffer, kBlockSize, ctx->input, ctx->remaining);
        ctx->total += ctx->remaining;
        ctx->input += ctx->remaining;
        ctx->remaining = 0;
    }
    return false;
}

void ReportFailedCopy(errno_t rc)
{
    if (rc != SECUREC_EOK) {
        UTILS_LOG_ERROR("memcpy_sp failed");
    }
}

// Plain form final step: true when the length has been written.
bool FinalStep(UtilsSha1Context* ctx)
{
    // Below 64 by the remainder, so there is always room for the marker byte, even after an exact
    // multiple of 64 bytes, when pos is 0.
    const uint32_t pos = ctx->total % kBlockSize;
    ctx->block = ctx->buffer;
    if (ctx->lengthPending == 0) {
        for (uint32_t i = pos + 1; i < kBlockSize; ++i) {
            ctx->buffer[i] = 0;
        }
        ctx->buffer[pos] = 0x80;
        // The marker lies where the length belongs, so this block goes out without it and a second
        // call builds a zero block for the length. At pos 55 one block is enough; at pos 56 two
        // are needed.
        if (pos >= kLengthOffset) {
            ctx->lengthPending = 1;
            return false;
        }
    } else {
        for (uint32_t i = 0; i < kBlockSize; ++i) {
            ctx->buffer[i] = 0;
        }
    }
    // The count is in bits and sits at the end of the block: for a 3-byte message, 24 is stored
    // and byte 63 becomes 0x18.
    StoreBigEndian32(ctx->buffer + 60, ctx->total * 8U);
    return true;
}

}  // namespace

namespace Utils {

void Sha1Init(Sha1Context* ctx)
{
    (void)memset_s(ctx, sizeof(*ctx), 0, sizeof(*ctx));
    // Follows the memset, which would wipe these words; total starts at zero through that memset.
    for (unsigned int i = 0; i < 5; ++i) {
        ctx->state[i] = kInitialState[i];
    }
}

// May be called repeatedly with pieces of any size; a length of zero reads nothing from data. The
// schedule lives on the stack here, while the C form keeps it in the context.
void Sha1ProcessData(Sha1Context* ctx, const unsigned char* data, unsigned int length)
{
    ctx->input = data;
    ctx->remaining = length;
    auto copy = [](unsigned char* dst, uint32_t dstMax, const unsigned char* src, uint32_t n) {
        (void)memcpy_s(dst, dstMax, src, n);
    };
    uint32_t schedule[80];
    while (FeedStep(ctx, copy, copy)) {
        Compress(ctx->state, ctx->block, schedule);
    }
}

// Pads and hashes the tail, leaving the digest as five words in ctx->state. The context needs a
// new Sha1Init before it can take another message.
void Sha1Finish(Sha1Context* ctx)
{
    uint32_t schedule[80];
    uint32_t i = static_cast<uint32_t>(ctx->total % kBlockSize);
    ctx->buffer[i] = 0x80;
    ctx->block = ctx->buffer;
    ++i;
    // Here i is already past the marker. With 55 bytes pending i is 56 and the length still fits;
    // with 56 it is 57, so this block is filled, compressed and followed by another.
    if (i > kLengthOffset) {
        for (; i < kBlockSize; ++i) {
            ctx->buffer[i] = 0;
        }
        Compress(ctx->state, ctx->block, schedule);
        i = 0;
    }
    for (; i < kLengthOffset; ++i) {
        ctx->buffer[i] = 0;
    }
    const uint64_t bitCount = ctx->total * 8U;
    StoreBigEndian32(ctx->buffer + kLengthOffset, static_cast<uint32_t>(bitCount >> 32));
    StoreBigEndian32(ctx->buffer + kLengthOffset + 4, static_cast<uint32_t>(bitCount));
    Compress(ctx->state, ctx->block, schedule);
}

}  // namespace Utils

extern "C" void UtilsSha1Init(UtilsSha1Context* ctx)
{
    for (unsigned int i = 0; i < 5; ++i) {
        ctx->state[i] = kInitialState[i];
    }
    // The buffer needs no clearing, since the final step overwrites everything behind the data it
    // holds.
    ctx->total = 0;
    ctx->lengthPending = 0;
}

extern "C" void UtilsSha1Update(UtilsSha1Context* ctx, const unsigned char* data, uint32_t length)
{
    ctx->input = data;
    ctx->remaining = length;
    auto copyBehind = [](unsigned char* dst, uint32_t dstMax, const unsigned char* src, uint32_t n) {
        ReportFailedCopy(memcpy_sOptAsm(dst, dstMax, src, n));
    };
    auto copyStart = [](unsigned char* dst, uint32_t dstMax, const unsigned char* src, uint32_t n) {
        ReportFailedCopy(memcpy_sOptTc(dst, dstMax, src, n));
    };
    while (FeedStep(ctx, copyBehind, copyStart)) {
        Compress(ctx->state, ctx->block, ctx->schedule);
    }
}

extern "C" void UtilsSha1Final(UtilsSha1Context* ctx)
{
    // Runs once or twice: FinalStep returns false when the length needs its own block, and
    // lengthPending steers the second pass. The digest stays in ctx->state.
    for (;;) {
        const bool lengthWritten = FinalStep(ctx);
        Compress(ctx->state, ctx->block, ctx->schedule);
        if (lengthWritten) {
            break;
        }
    }
}
