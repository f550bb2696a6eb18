// Identification of the running program by a salted digest of its name,
// turned into the per-application flags of a driver context.
#ifndef GLES_BASE_CINSTR_APP_H
#define GLES_BASE_CINSTR_APP_H

#include <stddef.h>
#include <stdint.h>

// H0..H3 in two 64-bit words (H0 in the low half of the first), then H4.
struct cinstr_app_digest {
    uint64_t words[2];
    uint32_t last;
};

void cinstr_app_profile_flags(uint32_t* flags);
int cinstr_app_name_has_flags(const char* name, uint32_t mask);
int cinstr_app_name_digest(const char* name, cinstr_app_digest* out, uint32_t word_count);
int cinstr_read_cmdline(char* buffer, size_t size);

#endif
