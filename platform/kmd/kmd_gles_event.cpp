/*
 * Runs the event-descriptor requests of a GLES context and keeps one process-wide list of attached
 * sync files. An attach adds an entry to that list, the pump polls the entries and hands fired
 * ones to the host's signal callback, and a detach or a drop removes them. A fired entry stays
 * listed without its descriptor, so its token remains taken until one of those two runs. Exports
 * and key lists leave the list alone.
 */
#include "platform/kmd/kmd_gles_event.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <unistd.h>

#include <vector>

namespace Kmd {
namespace {

constexpr uint32_t TOKEN_LIMIT = 4096;   // the GLES token table's slots 1..4095

// A sync file bound to an event: the model keeps its own duplicate, so a
// descriptor the driver closes (and the system reuses) is never polled.
struct Attachment {
    int ownerFd = -1;
    uint64_t semAddress = 0;
    uint64_t value = 0;
    uint32_t token = 0;
    int keep = -1;       // -1 once the file has signalled
};

// Guarded by the model's lock, like the rest of the model's state.
std::vector<Attachment>& Attachments()
{
    static std::vector<Attachment>* list = new std::vector<Attachment>();   // lives for the process
    return *list;
}

// The zero time-out keeps this from blocking while the model's lock is held. An error or hang-up
// counts as signalled, so such a file does not keep its event waiting.
bool Readable(int fd)
{
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & (POLLIN | POLLERR | POLLHUP)) != 0;
}

Attachment* Find(int ownerFd, uint32_t token)
{
    for (Attachment& a : Attachments()) {
        if (a.ownerFd == ownerFd && a.token == token) {
            return &a;
        }
    }
    return nullptr;
}

int Attach(const GlesEventHost& host, int ownerFd, const GlesEventFd& req)
{
    if (req.token == 0 || req.token >= TOKEN_LIMIT || host.word(host.model, req.semAddress) == nullptr) {
        return EINVAL;
    }
    if (req.fd < 0 || fcntl(req.fd, F_GETFD) < 0) {
        return EBADF;
    }
    if (Find(ownerFd, req.token) != nullptr) {
        return EBUSY;   // one file per token until it is detached
    }
    // The duplicate refers to the same open file under a new number, so it stays valid whatever
    // the caller does with its own descriptor.
    int keep = fcntl(req.fd, F_DUPFD_CLOEXEC, 0);
    if (keep < 0) {
        return EMFILE;
    }
    // The initialisers follow the field order of Attachment; semAddress and value share a type, so
    // swapping them would compile unnoticed.
    Attachments().push_back(Attachment{ownerFd, req.semAddress, req.value, req.token, keep});
    // A file that has already signalled completes its event here, before the attach returns.
    GlesEventPump(host);
    return 0;
}

int Detach(int ownerFd, const GlesEventFd& req)
{
    std::vector<Attachment>& list = Attachments();
    for (size_t i = 0; i < list.size(); ++i) {
        Attachment& a = list[i];
        // The semaphore address must match along with the token, or the request ends in EINVAL;
        // value and descriptor are not compared.
        if (a.ownerFd == ownerFd && a.token == req.token && a.semAddress == req.semAddress) {
            if (a.keep >= 0) {
                close(a.keep);
            }
            list.erase(list.begin() + static_cast<long>(i));
            return 0;
        }
    }
    return EINVAL;
}

int Export(const GlesEventHost& host, GlesEventFd* req)
{
    // The caller must pass -1 as the descriptor on entry; the answer then overwrites the first
    // four bytes of the record.
    if (req->token == 0 || req->token >= TOKEN_LIMIT || req->fd != -1) {
        return EINVAL;
    }
    int fd = -1;
    int err = host.syncFile(host.model, req->semAddress, req->value, &fd);
    if (err != 0) {
        return err;
    }
    int32_t answer = fd;
    memcpy(req, &answer, sizeof(answer));
    return 0;
}

int Keys(const uint8_t* record)
{
    GlesEventKeys keys;
    memcpy(&keys, record, sizeof(keys));
    if (keys.count > GLES_EVENT_KEY_MAX) {
        return EINVAL;
    }
    for (uint32_t i = 0; i < keys.count; ++i) {
        // Keys are matched by position: with a count of 2, pairs 0 and 1 must carry the first two
        // known keys in that order. A count of 0 passes.
        if (keys.pairs[i].key != GLES_EVENT_KEYS[i]) {
            return EINVAL;
        }
    }
    return 0;   // values the model has no use for
}

}  // namespace

int GlesEventCommand(const GlesEventHost& host, int ownerFd, uint32_t cmd, uint8_t* record)
{
    // The key list has a record layout of its own, so it branches off before the record is read as
    // a GlesEventFd.
    if (cmd == CMD_GLES_EVENT_KEYS) {
        return Keys(record);
    }
    GlesEventFd req;
    memcpy(&req, record, sizeof(req));
    int err = EINVAL;
    if (cmd == CMD_GLES_EVENT_ATTACH) {
        err = Attach(host, ownerFd, req);
    } else if (cmd == CMD_GLES_EVENT_DETACH) {
        err = Detach(ownerFd, req);
    } else if (cmd == CMD_GLES_EVENT_EXPORT) {
        err = Export(host, &req);
        if (err == 0) {
            memcpy(record, &req, sizeof(req));
        }
    }
    return err;
}

void GlesEventPump(const GlesEventHost& host)
{
    for (Attachment& a : Attachments()) {
        if (a.keep >= 0 && Readable(a.keep)) {
            close(a.keep);
            // Cleared before the callback, so an attachment fires once. The callback must not add
            // or remove attachments, because the loop still walks the vector.
            a.keep = -1;
            host.signal(host.model, a.ownerFd, a.semAddress, a.value, a.token);
        }
    }
}

void GlesEventDrop(int ownerFd)
{
    std::vector<Attachment>& list = Attachments();
    for (size_t i = 0; i < list.size();) {
        if (list[i].ownerFd == ownerFd) {
            if (list[i].keep >= 0) {
                close(list[i].keep);
            }
            list.erase(list.begin() + static_cast<long>(i));
        } else {
            // Advances only when nothing was erased, since an erase moves the next entry into slot
            // i.
            ++i;
        }
    }
}

bool GlesEventWaiting(void)
{
    for (const Attachment& a : Attachments()) {
        if (a.keep >= 0) {
            return true;
        }
    }
    return false;
}

size_t GlesEventAttachments(void)
{
    return Attachments().size();
}

}  // namespace Kmd
