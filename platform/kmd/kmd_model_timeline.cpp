// The job time line: the 'P' commands.
#include <errno.h>
#include <string.h>

#include <vector>

#include "platform/kmd/kmd_model_commands.h"
#include "platform/kmd/kmd_model_state.h"

namespace Kmd {

// Answers the job time line commands from the argument record alone: the model and context go
// unused, so no state carries over between calls, and a refused request returns an errno value.
int TimelineEventCmd(Model&, int, Context&, uint8_t* rec)
{
    TimelineEvent req;
    memcpy(&req, rec, sizeof(req));
    return req.kind == TIMELINE_EVENT_SUBMIT || req.kind == TIMELINE_EVENT_CMDBUF_BUILD ? 0 : EINVAL;
}

int TimelineEnableCmd(Model&, int, Context&, uint8_t* rec)
{
    return rec[0] <= 1 ? 0 : EINVAL;
}

int TimelineBufferCmd(Model&, int, Context&, uint8_t* rec)
{
    TimelineBuffer req;
    memcpy(&req, rec, sizeof(req));
    // The size is bounded before it sets the length of the allocation below.
    if (req.address == 0 || req.size == 0 || req.size > MAX_TIMELINE_BYTES) {
        return EINVAL;
    }
    std::vector<uint8_t> empty(req.size, 0);   // no events recorded
    return CopyOut(reinterpret_cast<void*>(req.address), empty.data(), req.size) ? 0 : EFAULT;
}

int ChainIdBuffersCmd(Model&, int, Context&, uint8_t* rec)
{
    ChainIdBuffers out{};
    for (uint32_t i = 0; i < 3; ++i) {
        // The three entries get 0x1000, 0x2000 and 0x3000, distinct and nonzero.
        out.entry[i].value = 0x1000ULL * (i + 1);
    }
    memcpy(rec, &out, sizeof(out));
    return 0;
}

}  // namespace Kmd
