// The link checks of application programs: uniform locations and program
// limits against the link parameter block, vertex attribute placement, and
// interface matching between stages.  Each failure writes its line to the
// program's info log and fails the link with 3.
#ifndef GLES_CPOM_CPOM_LINK_CHECKS_H
#define GLES_CPOM_CPOM_LINK_CHECKS_H

#include <stdint.h>

// The stage's name in link messages; the empty text outside 0 to 5.
const char* cpom_stage_name(uint32_t stage);

#endif
