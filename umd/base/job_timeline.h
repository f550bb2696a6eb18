// The kernel's job time-line profiling: events, the on/off switch, the
// time-line buffer and the chain-id buffers.
#ifndef UMD_BASE_JOB_TIMELINE_H
#define UMD_BASE_JOB_TIMELINE_H

#include <cstdint>

namespace Base {

class BaseDevice;

class JobTimeLine {
public:
    explicit JobTimeLine(BaseDevice*& device) : m_tlDevice(device) {}
    virtual ~JobTimeLine() = default;

    uint32_t JobTimeLineVkSubmit(uint64_t first, uint64_t second);
    uint32_t JobTimeLineCmdBufBuild(uint64_t first, uint64_t second);
    uint32_t JobTimeInitConfig(bool enable);
    uint32_t JobTimeGetTimelineBuf(void* buffer, unsigned size);
    uint32_t JobTimeGetChainIdBuffer(uint64_t& first, uint64_t& second, uint64_t& third);

private:
    uint32_t SendEvent(uint32_t kind, uint64_t first, uint64_t second);

    BaseDevice*& m_tlDevice;
};

}  // namespace Base

#endif
