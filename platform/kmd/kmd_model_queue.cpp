// Hardware queues and the semaphore area: the 'T' queue commands.
#include <errno.h>
#include <string.h>

#include "platform/kmd/kmd_model_commands.h"
#include "platform/kmd/kmd_model_state.h"

namespace Kmd {

void DropQueue(Model& m, uint32_t id)
{
    auto it = m.queues.find(id);
    if (it == m.queues.end()) {
        return;
    }
    StopExecutor(m, it->second);
    DropArea(m, it->second.driverPage);
    DropArea(m, it->second.kernelPage);
    DropArea(m, it->second.ring);
    m.queues.erase(it);
}

HwQueue* OwnQueue(Model& m, int fd, uint32_t id)
{
    auto it = m.queues.find(id);
    return it != m.queues.end() && it->second.ownerFd == fd ? &it->second : nullptr;
}

int QueueCreateCmd(Model& m, int fd, Context& ctx, uint8_t* rec)
{
    QueueCreate req;
    memcpy(&req, rec, sizeof(req));
    // The Vulkan driver names its work soft queue at offset 8; the GLES
    // layer, which has none, passes a constant there.
    auto sq = ctx.softQueues.find(req.in.workSoftQueueId);
    bool hasWorkQueue = sq != ctx.softQueues.end() && sq->second.direction == SOFTQ_DIR_TO_KERNEL;
    if (req.in.ringSize != CMD_RING_SIZE || req.in.zero0 != 0 || req.in.zero1 != 0 || req.in.zero2 != 0) {
        return EINVAL;
    }
    HwQueue q;
    q.id = m.nextQueueId++;
    q.ownerFd = fd;
    q.workSq = hasWorkQueue ? req.in.workSoftQueueId : UINT32_MAX;
    q.driverPage = NewArea(m, PAGE, fd);
    q.kernelPage = NewArea(m, PAGE, fd);
    q.ring = NewArea(m, CMD_RING_SIZE, fd);
    if (q.driverPage == 0 || q.kernelPage == 0 || q.ring == 0) {
        DropArea(m, q.driverPage);
        DropArea(m, q.kernelPage);
        DropArea(m, q.ring);
        return ENOMEM;
    }
    m.queues[q.id] = q;
    StartExecutor(m, m.queues[q.id]);
    memset(rec, 0, sizeof(req));
    req.out.driverPageOffset = q.driverPage;
    req.out.kernelPageOffset = q.kernelPage;
    req.out.queueId = q.id;
    req.out.unused = 0;
    req.out.ringOffset = q.ring;
    memcpy(rec, &req, sizeof(req));
    return 0;
}

int QueueDestroyCmd(Model& m, int fd, Context&, uint8_t* rec)
{
    uint32_t id;
    memcpy(&id, rec, sizeof(id));
    HwQueue* q = OwnQueue(m, fd, id);
    if (q == nullptr) {
        return EINVAL;
    }
    DropQueue(m, q->id);
    return 0;
}

int QueueDispatchCmd(Model& m, int fd, Context&, uint8_t* rec)
{
    uint32_t id;
    memcpy(&id, rec, sizeof(id));
    HwQueue* q = OwnQueue(m, fd, id);
    if (q == nullptr) {
        return EINVAL;
    }
    if (const uint8_t* page = AreaView(m, q->driverPage)) {
        q->dispatchedWrite = Load<uint32_t>(page, CQ_PAGE_WRITE_INDEX);
    }
    KickExecutor(*q);   // the queue's executor runs the work, never the caller
    return 0;
}

int QueueRecoverCmd(Model& m, int fd, Context& ctx, uint8_t* rec)
{
    uint32_t id;
    memcpy(&id, rec, sizeof(id));
    HwQueue* q = OwnQueue(m, fd, id);
    if (q == nullptr) {
        return EINVAL;
    }
    // Both rings go back to entry 0: the kernel drops the work it had not
    // run and starts there, as the driver does.  The indices the driver
    // publishes are rewound here too, under the model's lock, so that a
    // queue reset while it still runs (another queue of the context
    // faulted) never runs the stale entries between the two rewinds.
    auto sq = ctx.softQueues.find(q->workSq);
    if (sq != ctx.softQueues.end()) {
        if (uint8_t* ctrl = AreaView(m, sq->second.ctrlOffset)) {
            Store<uint32_t>(ctrl, SQ_CTRL_CONSUMER, 0);
        }
        if (uint8_t* user = AreaView(m, sq->second.userOffset)) {
            Store<uint32_t>(user, SQ_USER_PRODUCER, 0);
        }
        sq->second.resumeEntry = 0;
        sq->second.resumeSlot = 0;
    }
    if (uint8_t* page = AreaView(m, q->driverPage)) {
        Store<uint32_t>(page, CQ_PAGE_READ_INDEX, 0);
        Store<uint32_t>(page, CQ_PAGE_WRITE_INDEX, 0);
    }
    q->dispatchedWrite = 0;
    Store<uint32_t>(AreaView(m, q->kernelPage), CQ_KPAGE_FAULT, 0);
    q->cp->Reset();
    q->groups.clear();
    return 0;
}

int SemAreaCreateCmd(Model& m, int fd, Context& ctx, uint8_t* rec)
{
    SemAreaCreate req;
    memcpy(&req, rec, sizeof(req));
    // The GLES layer asks for an area of twice the size.
    if ((req.in.size != SEM_AREA_SIZE && req.in.size != 2 * SEM_AREA_SIZE) || req.in.zero != 0) {
        return EINVAL;
    }
    if (ctx.semArea != 0) {
        return EBUSY;
    }
    uint64_t offset = NewArea(m, req.in.size, fd);
    if (offset == 0) {
        return ENOMEM;
    }
    ctx.semArea = offset;
    req.mmapOffset = offset;
    memcpy(rec, &req, sizeof(req));
    return 0;
}

int SemAreaDestroyCmd(Model& m, int, Context& ctx, uint8_t* rec)
{
    SemAreaDestroy req;
    memcpy(&req, rec, sizeof(req));
    if (ctx.semArea == 0 || m.areas.count(ctx.semArea) == 0 || req.size != m.areas[ctx.semArea].size) {
        return EINVAL;
    }
    DropArea(m, ctx.semArea);
    ctx.semArea = 0;
    return 0;
}

}  // namespace Kmd
