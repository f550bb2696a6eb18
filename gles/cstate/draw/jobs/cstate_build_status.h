// The results the descriptor and job builders hand back, one set for all
// of them: the draw path maps each to its GL error in one place.
#ifndef GLES_CSTATE_DRAW_JOBS_CSTATE_BUILD_STATUS_H
#define GLES_CSTATE_DRAW_JOBS_CSTATE_BUILD_STATUS_H

enum : int {
    CSTATE_BUILD_OK = 0,
    // The frame's descriptor arena could not give the block.
    CSTATE_BUILD_NO_DESCRIPTOR_MEMORY = 1,
    // Other memory, or a job block, could not be had.
    CSTATE_BUILD_NO_MEMORY = 2,
    // The request breaks a hardware constraint or names what is missing.
    CSTATE_BUILD_REFUSED = 3,
};

#endif
