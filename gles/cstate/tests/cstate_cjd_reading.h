// Reading a compute job descriptor's fields back in tests.
#ifndef GLES_CSTATE_TESTS_CSTATE_CJD_READING_H
#define GLES_CSTATE_TESTS_CSTATE_CJD_READING_H

#include <stdint.h>

#include "gles/cstate/draw/jobs/cstate_job_blocks.h"

namespace cstate_test {

// The 61-bit job dimensions word, which spans two 32-bit units.
inline uint64_t JobDimensions(const cstate_cjd& cjd)
{
    return gles_block_load(cjd, CSTATE_CJD_JOB_DIMENSIONS_LOW) |
           static_cast<uint64_t>(gles_block_load(cjd, CSTATE_CJD_JOB_DIMENSIONS_HIGH)) << 32;
}

}  // namespace cstate_test

#endif
