// Incremental SHA-1 in two independent forms with the same digests: the
// namespaced form the driver uses for device identity, shader cache keys and
// application identity, and the plain exported form.  After finishing, the
// digest is in the five state words at the start of the context, each word
// in the machine's byte order (the standard digest with every 4-byte group
// reversed on little-endian machines); derived keys depend on that order.
#ifndef UMD_UTILS_CORE_SHA1_H
#define UMD_UTILS_CORE_SHA1_H

#include <cstdint>

namespace Utils {

struct Sha1Context {
    uint32_t state[5];
    const unsigned char* block;  // the 64 bytes the next compression reads
    const unsigned char* input;  // caller's data not yet consumed
    uint32_t remaining;
    unsigned char buffer[64];    // partial block and padding
    uint64_t total;              // bytes hashed so far
};

void Sha1Init(Sha1Context* ctx);
void Sha1ProcessData(Sha1Context* ctx, const unsigned char* data, unsigned int length);
void Sha1Finish(Sha1Context* ctx);

}  // namespace Utils

extern "C" {

// The plain form counts bytes in 32 bits: messages of 512 MiB or more do
// not get the standard digest.
struct UtilsSha1Context {
    uint32_t state[5];
    const unsigned char* block;
    uint32_t schedule[80];
    const unsigned char* input;
    uint32_t remaining;
    unsigned char buffer[64];
    uint32_t lengthPending;  // the padding needs a second block
    uint32_t total;          // bytes hashed, modulo 2^32
};

void UtilsSha1Init(UtilsSha1Context* ctx);
void UtilsSha1Update(UtilsSha1Context* ctx, const unsigned char* data, uint32_t length);
void UtilsSha1Final(UtilsSha1Context* ctx);
}

#endif
