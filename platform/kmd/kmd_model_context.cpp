// Context set-up and soft queues: the 'Q' commands.
#include <errno.h>
#include <string.h>

#include "platform/kmd/kmd_model_commands.h"
#include "platform/kmd/kmd_model_state.h"

namespace Kmd {

// Sets up a context and hands out its soft queues, the rings through which driver and kernel pass
// entries. A create checks the ring's shape, takes the lowest free id, allocates a control page, a
// user page and the entries, and answers with the control page's offset; the driver finds the
// other two offsets inside that page. Unmapping the control page leads through
// ReleaseUnmappedSoftQueue to DropSoftQueue, which gives areas and id back. A notify runs the
// queue, directly or through an executor. The maps used here are shared, so the model's lock must
// be held.
uint32_t FreeSoftQueueId(const Context& ctx)
{
    uint32_t id = 0;
    while (ctx.softQueues.count(id) != 0) {
        ++id;
    }
    return id;
}

void DropSoftQueue(Model& m, Context& ctx, uint32_t id)
{
    auto it = ctx.softQueues.find(id);
    if (it == ctx.softQueues.end()) {
        return;
    }
    DropArea(m, it->second.ctrlOffset);
    DropArea(m, it->second.userOffset);
    DropArea(m, it->second.entriesOffset);
    if (ctx.completionQueue == id) {
        // Records not yet read went with the queue.
        ctx.completionQueue = UINT32_MAX;
        ctx.records.clear();
    }
    ctx.softQueues.erase(it);
}

// There is no command to free a soft queue: the kernel lets it go, and its
// id can be had again, once the driver has unmapped its control page.
void ReleaseUnmappedSoftQueue(Model& m, uint64_t ctrlOffset)
{
    // The view just unmapped must already be gone from areaViews, or this loop finds it and the
    // queue is never released.
    for (const auto& view : m.areaViews) {
        if (view.second.first == ctrlOffset) {
            return;   // still mapped elsewhere
        }
    }
    for (auto& entry : m.contexts) {
        Context& ctx = entry.second;
        for (const auto& sq : ctx.softQueues) {
            if (sq.second.ctrlOffset == ctrlOffset) {
                // The drop erases the map entry this loop stands on, so the return has to follow
                // at once.
                DropSoftQueue(m, ctx, sq.first);
                return;
            }
        }
    }
}

int DriverInfo(Model& m, int, Context&, uint8_t* rec)
{
    DriverInfoQuery info{};
    info.word[0] = m.gpuWord0;
    info.word[1] = 0x2;
    info.word[2] = 0x00100004;
    info.word[3] = 0x00000800;
    info.word[4] = 0x00000400;
    info.word[5] = 0x00000008;
    info.word[6] = 0x00001000;
    info.word[7] = 0x00000010;
    info.wide = 0x0000000100000000ULL;
    memcpy(rec, &info, sizeof(info));
    return 0;
}

int ContextConfigure(Model&, int, Context& ctx, uint8_t* rec)
{
    ContextConfig cfg;
    memcpy(&cfg, rec, sizeof(cfg));
    // Both 0 and 1 are accepted, whatever the field's name suggests.
    if (cfg.zero > 1) {
        return EINVAL;
    }
    ctx.configured = true;
    return 0;
}

int SoftQueueCreateCmd(Model& m, int fd, Context& ctx, uint8_t* rec)
{
    SoftQueueCreate sq;
    memcpy(&sq, rec, sizeof(sq));
    uint32_t dir = sq.in.direction;
    uint32_t size = sq.in.entrySize;
    uint32_t count = sq.in.entryCount;
    // The count must be a power of two because indices wrap with `& (count - 1)`: 8 & 7 is 0 and
    // passes, 6 & 5 is 4 and fails. The product is taken in 64 bits, since 0x10000 * 0x10000 would
    // wrap to 0 in 32.
    if ((dir != SOFTQ_DIR_TO_DRIVER && dir != SOFTQ_DIR_TO_KERNEL) || size == 0 || count < 2 ||
        (count & (count - 1)) != 0 || static_cast<uint64_t>(size) * count > MAX_SOFTQ_BYTES) {
        return EINVAL;
    }
    SoftQueue q;
    q.id = FreeSoftQueueId(ctx);
    q.direction = dir;
    q.entrySize = size;
    q.count = count;
    q.ctrlOffset = NewArea(m, PAGE, fd);
    q.userOffset = NewArea(m, PAGE, fd);
    q.entriesOffset = NewArea(m, static_cast<uint64_t>(size) * count, fd);
    // The queue is not in the context's map yet, so giving back the areas is all there is to undo.
    if (q.ctrlOffset == 0 || q.userOffset == 0 || q.entriesOffset == 0) {
        DropArea(m, q.ctrlOffset);
        DropArea(m, q.userOffset);
        DropArea(m, q.entriesOffset);
        return ENOMEM;
    }
    uint8_t* ctrl = AreaView(m, q.ctrlOffset);
    Store<uint32_t>(ctrl, SQ_CTRL_ID, q.id);
    Store<uint32_t>(ctrl, SQ_CTRL_ENTRY_SIZE, size);
    Store<uint32_t>(ctrl, SQ_CTRL_ENTRY_COUNT, count);
    Store<uint64_t>(ctrl, SQ_CTRL_ENTRIES_OFFSET, q.entriesOffset);
    Store<uint64_t>(ctrl, SQ_CTRL_USER_OFFSET, q.userOffset);
    ctx.softQueues[q.id] = q;
    memset(rec, 0, sizeof(SoftQueueCreate));
    memcpy(rec, &q.ctrlOffset, sizeof(uint64_t));
    return 0;
}

int SoftQueueNotifyCmd(Model& m, int fd, Context& ctx, uint8_t* rec)
{
    uint32_t id;
    memcpy(&id, rec, sizeof(id));
    auto it = ctx.softQueues.find(id);
    if (it == ctx.softQueues.end() || it->second.direction != SOFTQ_DIR_TO_KERNEL) {
        return EINVAL;
    }
    // The work queue of a hardware queue is run by that queue's executor,
    // never on the caller's thread; a soft queue no hardware queue names
    // runs at once.
    for (auto& entry : m.queues) {
        // Soft queue ids are counted per context, so the owner must match too: another fd may have
        // a queue of the same id.
        if (entry.second.ownerFd == fd && entry.second.workSq == id && entry.second.executor != nullptr) {
            KickExecutor(entry.second);
            return 0;
        }
    }
    RunWorkQueue(m, fd, it->second);
    return 0;
}

int ContextTeardownCmd(Model&, int, Context& ctx, uint8_t* rec)
{
    static const uint8_t zero[sizeof(ContextTeardown)] = {};
    if (memcmp(rec, zero, sizeof(zero)) != 0) {
        return EINVAL;
    }
    // Only the flag goes; the context's soft queues stay until their control pages are unmapped.
    ctx.configured = false;
    return 0;
}

int QueryWordCmd(Model&, int, Context&, uint8_t* rec)
{
    memset(rec, 0, sizeof(QueryWord));
    return 0;
}

}  // namespace Kmd
