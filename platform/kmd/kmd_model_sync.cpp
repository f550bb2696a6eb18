// Fences, completion records and tokens: the 'T' synchronisation commands,
// and the GLES layer's event descriptors.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "platform/kmd/kmd_gles_event.h"
#include "platform/kmd/kmd_model_commands.h"
#include "platform/kmd/kmd_model_state.h"

namespace Kmd {
namespace {

// Both triggers answer the new sync file in the record's first u32; only the
// chained one names a token of its own.
int Trigger(Model& m, int fd, uint8_t* rec, bool chained)
{
    FenceTrigger req;
    memcpy(&req, rec, sizeof(req));
    if (!chained && req.token != FENCE_NO_TOKEN) {
        return EINVAL;
    }
    int out = -1;
    int err = NewSyncFile(m, req.semAddress, req.target, &out, chained ? req.token : 0U, fd);
    if (err != 0) {
        return err;
    }
    int32_t fdOut = out;
    memcpy(rec, &fdOut, sizeof(fdOut));
    return 0;
}

// What the model hands out as a sync file is an eventfd; a kernel sync file
// from another device is waited on the same way.  Anything else (a plain
// file, /dev/null, a pipe) would read as signalled at once, so a fence
// import of it is refused as the kernel refuses it.
bool IsSyncFile(int fd)
{
    char path[32];
    char target[64];
    (void)snprintf(path, sizeof(path), "/proc/self/fd/%d", fd);
    const ssize_t length = readlink(path, target, sizeof(target) - 1);
    if (length <= 0) {
        return false;
    }
    target[length] = '\0';
    return strcmp(target, "anon_inode:[eventfd]") == 0 || strcmp(target, "anon_inode:sync_file") == 0;
}

}  // namespace

int FenceWaitCmd(Model& m, int fd, Context&, uint8_t* rec)
{
    FenceWait req;
    memcpy(&req, rec, sizeof(req));
    if (DevicePtr(m, req.semAddress, sizeof(uint64_t)) == nullptr || req.syncFd < 0) {
        return EINVAL;
    }
    int keep = fcntl(req.syncFd, F_DUPFD_CLOEXEC, 0);
    if (keep < 0) {
        return EBADF;
    }
    if (!IsSyncFile(keep)) {
        close(keep);
        return EINVAL;
    }
    m.fenceImports.push_back(FenceImportWait{req.semAddress, req.target, req.token, keep, fd});
    Pump(m);
    return 0;
}

int FenceTriggerChainedCmd(Model& m, int fd, Context&, uint8_t* rec)
{
    return Trigger(m, fd, rec, true);
}

int FenceTriggerCmd(Model& m, int fd, Context&, uint8_t* rec)
{
    return Trigger(m, fd, rec, false);
}

int CompletionRegisterCmd(Model&, int, Context& ctx, uint8_t* rec)
{
    uint32_t id;
    memcpy(&id, rec, sizeof(id));
    auto sq = ctx.softQueues.find(id);
    if (sq == ctx.softQueues.end() || sq->second.direction != SOFTQ_DIR_TO_DRIVER ||
        sq->second.entrySize != sizeof(CompletionRecord)) {
        return EINVAL;
    }
    ctx.completionQueue = id;
    ctx.completionQueueUsed = true;
    return 0;
}

int HandlerControlCmd(Model&, int fd, Context& ctx, uint8_t* rec)
{
    uint32_t value;
    memcpy(&value, rec, sizeof(value));
    if (value == HANDLER_WAKE) {
        WakeFd(fd);
    } else if (value == HANDLER_JOINED) {
        if (ctx.records.empty()) {
            DrainFd(fd);
        }
    } else {
        return EINVAL;
    }
    return 0;
}

int FenceImportCmd(Model&, int, Context&, uint8_t* rec)
{
    int32_t sync;
    memcpy(&sync, rec, sizeof(sync));
    return sync >= 0 && fcntl(sync, F_GETFD) >= 0 ? 0 : EBADF;
}

int TokenProtectCmd(Model&, int, Context&, uint8_t* rec)
{
    TokenProtect req;
    memcpy(&req, rec, sizeof(req));
    return req.token == 0 || req.token >= 4096 ? EINVAL : 0;
}

int TopNotifyCmd(Model&, int, Context&, uint8_t* rec)
{
    uint32_t token;
    memcpy(&token, rec, sizeof(token));
    return token == 0 || token >= 4096 ? EINVAL : 0;
}

int GlesEventCmd(Model& m, int fd, Context&, uint8_t* rec, uint32_t cmd)
{
    return GlesEventCommand(EventHost(m), fd, cmd, rec);
}

}  // namespace Kmd
