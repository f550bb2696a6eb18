// The draw path's view of a variant's folding chunks: one generated-program
// entry per chunk, so that stage-constant emission turns each chunk into
// one FCP job.
#ifndef GLES_CPOM_FCP_CPOM_FCP_PROGRAMS_H
#define GLES_CPOM_FCP_CPOM_FCP_PROGRAMS_H

#include <stdint.h>

struct cpom_fcp_chunk;
struct cpom_fcp_programs;

// 0 with *out null for an empty list, 0 with a new view of count chunks, or
// GLES_STATUS_NO_MEMORY.  The view is one allocation (cpom_fcp_programs_free)
// and points into no chunk, only at the chunks' GPU buffers, so it lives
// exactly as long as the chunk list it was made from.
int cpom_fcp_programs_from_chunks(const cpom_fcp_chunk* first, uint32_t count, cpom_fcp_programs** out);

void cpom_fcp_programs_free(const cpom_fcp_programs* programs);

#endif
