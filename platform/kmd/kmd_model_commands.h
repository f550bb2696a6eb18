// The emulated kernel's commands: one table of {command word, handler}
// answers both which commands are known and who runs them.  The handlers
// live with their command family (kmd_model_<family>.cpp) and run under the
// model's lock with the record already copied in; each returns 0 or an
// errno value and writes its answer into the record.
#ifndef PLATFORM_KMD_KMD_MODEL_COMMANDS_H
#define PLATFORM_KMD_KMD_MODEL_COMMANDS_H

#include <stdint.h>

#include "platform/kmd/kmd_model_state.h"

namespace Kmd {

using CommandHandler = int (*)(Model& m, int fd, Context& ctx, uint8_t* rec, uint32_t cmd);

struct CommandEntry {
    uint32_t word;
    CommandHandler handler;
    // A W command that still answers in its record (the chained fence
    // trigger); R and WR commands always do.
    bool answersWrite;
};

// The row of a command word; null for a word the kernel does not know.
const CommandEntry* FindCommand(uint32_t cmd);

// 'Q': context set-up and soft queues.
int DriverInfo(Model& m, int fd, Context& ctx, uint8_t* rec);
int ContextConfigure(Model& m, int fd, Context& ctx, uint8_t* rec);
int SoftQueueCreateCmd(Model& m, int fd, Context& ctx, uint8_t* rec);
int SoftQueueNotifyCmd(Model& m, int fd, Context& ctx, uint8_t* rec);
int ContextTeardownCmd(Model& m, int fd, Context& ctx, uint8_t* rec);
int QueryWordCmd(Model& m, int fd, Context& ctx, uint8_t* rec);

// 'S': memory and the address window.
int MemAllocCmd(Model& m, int fd, Context& ctx, uint8_t* rec);
int MemFreeCmd(Model& m, int fd, Context& ctx, uint8_t* rec);
int MemImportCmd(Model& m, int fd, Context& ctx, uint8_t* rec);
int MemSyncCmd(Model& m, int fd, Context& ctx, uint8_t* rec);
int MemQueryCmd(Model& m, int fd, Context& ctx, uint8_t* rec);
int MemCommitCmd(Model& m, int fd, Context& ctx, uint8_t* rec);
int MemImportSizeCmd(Model& m, int fd, Context& ctx, uint8_t* rec);
int MemAliasCmd(Model& m, int fd, Context& ctx, uint8_t* rec);
int MemProfileCmd(Model& m, int fd, Context& ctx, uint8_t* rec);
int MemTranslateCmd(Model& m, int fd, Context& ctx, uint8_t* rec);
int MemSparseBindCmd(Model& m, int fd, Context& ctx, uint8_t* rec);
int MemSparseUnbindCmd(Model& m, int fd, Context& ctx, uint8_t* rec);
int MemAttrChangeCmd(Model& m, int fd, Context& ctx, uint8_t* rec);
int AddressWindowCmd(Model& m, int fd, Context& ctx, uint8_t* rec);

// 'T': hardware queues and the semaphore area.
int QueueCreateCmd(Model& m, int fd, Context& ctx, uint8_t* rec);
int QueueDestroyCmd(Model& m, int fd, Context& ctx, uint8_t* rec);
int QueueDispatchCmd(Model& m, int fd, Context& ctx, uint8_t* rec);
int QueueRecoverCmd(Model& m, int fd, Context& ctx, uint8_t* rec);
int SemAreaCreateCmd(Model& m, int fd, Context& ctx, uint8_t* rec);
int SemAreaDestroyCmd(Model& m, int fd, Context& ctx, uint8_t* rec);

// 'T': fences, completion records and tokens.
int FenceWaitCmd(Model& m, int fd, Context& ctx, uint8_t* rec);
int FenceTriggerChainedCmd(Model& m, int fd, Context& ctx, uint8_t* rec);
int FenceTriggerCmd(Model& m, int fd, Context& ctx, uint8_t* rec);
int CompletionRegisterCmd(Model& m, int fd, Context& ctx, uint8_t* rec);
int HandlerControlCmd(Model& m, int fd, Context& ctx, uint8_t* rec);
int FenceImportCmd(Model& m, int fd, Context& ctx, uint8_t* rec);
int TokenProtectCmd(Model& m, int fd, Context& ctx, uint8_t* rec);
int TopNotifyCmd(Model& m, int fd, Context& ctx, uint8_t* rec);

// 'P': the job time line.
int TimelineEventCmd(Model& m, int fd, Context& ctx, uint8_t* rec);
int TimelineEnableCmd(Model& m, int fd, Context& ctx, uint8_t* rec);
int TimelineBufferCmd(Model& m, int fd, Context& ctx, uint8_t* rec);
int ChainIdBuffersCmd(Model& m, int fd, Context& ctx, uint8_t* rec);

// 0x80: the GLES layer's event descriptors (one handler for the family).
int GlesEventCmd(Model& m, int fd, Context& ctx, uint8_t* rec, uint32_t cmd);

}  // namespace Kmd

#endif
