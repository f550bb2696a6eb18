// A test's scopes of the emulated kernel's logs: the commands one descriptor
// (or every descriptor) of the device node, and the requests one of the
// render node, sent while the scope lived.
#ifndef PLATFORM_KMD_KMD_COMMAND_LOG_H
#define PLATFORM_KMD_KMD_COMMAND_LOG_H

#include <stddef.h>
#include <stdint.h>

#include "platform/kmd/kmd_drm.h"
#include "platform/kmd/kmd_model.h"

class KmdCommandLog {
public:
    // fd -1: every descriptor of the process.
    explicit KmdCommandLog(int fd = -1) : m_scope(KmdModelLogScopeOpen(fd)) {}
    ~KmdCommandLog() { KmdModelLogScopeClose(m_scope); }
    KmdCommandLog(const KmdCommandLog&) = delete;
    KmdCommandLog& operator=(const KmdCommandLog&) = delete;

    // Starts over on descriptor fd: what was counted so far is forgotten.
    void Restart(int fd = -1)
    {
        KmdModelLogScopeClose(m_scope);
        m_scope = KmdModelLogScopeOpen(fd);
    }
    size_t Count(uint32_t cmd) const { return KmdModelLogScopeCount(m_scope, cmd); }
    bool LastRecord(uint32_t cmd, void* out, size_t size) const
    {
        return KmdModelLogScopeLastRecord(m_scope, cmd, out, size) != 0;
    }
    bool Recent(size_t n, uint32_t* cmd, uint32_t* firstWord) const
    {
        return KmdModelLogScopeRecent(m_scope, n, cmd, firstWord) != 0;
    }

private:
    uint64_t m_scope;
};

class KmdDrmLog {
public:
    // fd -1: every descriptor of the render node.
    explicit KmdDrmLog(int fd = -1) : m_scope(KmdDrmLogScopeOpen(fd)) {}
    ~KmdDrmLog() { KmdDrmLogScopeClose(m_scope); }
    KmdDrmLog(const KmdDrmLog&) = delete;
    KmdDrmLog& operator=(const KmdDrmLog&) = delete;

    size_t Count(unsigned long request) const { return KmdDrmLogScopeCount(m_scope, request); }
    bool LastRecord(unsigned long request, void* out, size_t size) const
    {
        return KmdDrmLogScopeLastRecord(m_scope, request, out, size) != 0;
    }

private:
    uint64_t m_scope;
};

#endif
