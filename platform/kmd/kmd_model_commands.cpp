/*
 * Maps each command word to the handler that serves it. All handlers in the table share one call
 * shape: the model, the descriptor, its context, the record's bytes and the command word. Most are
 * wrapped by Run, which drops the word, while GlesEventCmd takes it because one function serves
 * four words. The table is compared with ALL_COMMANDS during compilation, so a command added on
 * one side alone stops the build. FindCommand is the way in from outside, and nothing here changes
 * at run time.
 */
#include "platform/kmd/kmd_model_commands.h"

#include <stddef.h>

namespace Kmd {
namespace {

// Adapts a handler that does not need its command word to the table's shape.
template <int (*Handler)(Model&, int, Context&, uint8_t*)>
int Run(Model& m, int fd, Context& ctx, uint8_t* rec, uint32_t)
{
    // Handler is a template argument, so each use makes a separate plain function whose address is
    // a constant, which the constexpr table needs.
    return Handler(m, fd, ctx, rec);
}

// Hints and settings the model takes and has no use for.
int Ignored(Model&, int, Context&, uint8_t*, uint32_t)
{
    // The record is neither read nor written, so its contents cannot make the command fail here.
    return 0;
}

// Every command word of the ABI; anything else is refused with ENOTTY.  A
// plain constant array: nothing here is destroyed at exit, when the
// drivers' unload hooks may still send commands.
constexpr CommandEntry COMMANDS[] = {
    {CMD_DRIVER_INFO, Run<DriverInfo>, false},
    {CMD_CONTEXT_CONFIG, Run<ContextConfigure>, false},
    {CMD_SOFTQ_CREATE, Run<SoftQueueCreateCmd>, false},
    {CMD_SOFTQ_NOTIFY, Run<SoftQueueNotifyCmd>, false},
    {CMD_CONTEXT_TEARDOWN, Run<ContextTeardownCmd>, false},
    {CMD_QUERY_WORD, Run<QueryWordCmd>, false},

    {CMD_MEM_ALLOC, Run<MemAllocCmd>, false},
    {CMD_MEM_FREE, Run<MemFreeCmd>, false},
    {CMD_MEM_IMPORT, Run<MemImportCmd>, false},
    {CMD_MEM_SYNC, Run<MemSyncCmd>, false},
    {CMD_MEM_QUERY, Run<MemQueryCmd>, false},
    {CMD_MEM_COMMIT, Run<MemCommitCmd>, false},
    {CMD_MEM_IMPORT_SIZE, Run<MemImportSizeCmd>, false},
    {CMD_MEM_ALIAS, Run<MemAliasCmd>, false},
    {CMD_MEM_PROFILE, Run<MemProfileCmd>, false},
    {CMD_MEM_TRANSLATE, Run<MemTranslateCmd>, false},
    {CMD_MEM_SPARSE_BIND, Run<MemSparseBindCmd>, false},
    {CMD_MEM_SPARSE_UNBIND, Run<MemSparseUnbindCmd>, false},
    {CMD_MEM_ATTR_CHANGE, Run<MemAttrChangeCmd>, false},
    {CMD_MEM_PGID_ATTR, Ignored, false},
    {CMD_ADDRESS_WINDOW, Run<AddressWindowCmd>, false},

    {CMD_QUEUE_CREATE, Run<QueueCreateCmd>, false},
    {CMD_QUEUE_DESTROY, Run<QueueDestroyCmd>, false},
    {CMD_QUEUE_DISPATCH, Run<QueueDispatchCmd>, false},
    {CMD_SEM_AREA_CREATE, Run<SemAreaCreateCmd>, false},
    {CMD_SEM_AREA_DESTROY, Run<SemAreaDestroyCmd>, false},
    {CMD_QUEUE_RECOVER, Run<QueueRecoverCmd>, false},
    {CMD_QUEUE_SETUP, Ignored, false},
    {CMD_QUEUE_WORD_07, Ignored, false},
    {CMD_QUEUE_WORD_09, Ignored, false},
    {CMD_FENCE_WAIT, Run<FenceWaitCmd>, false},
    {CMD_FENCE_TRIGGER_CHAINED, Run<FenceTriggerChainedCmd>, true},
    {CMD_COMPLETION_REGISTER, Run<CompletionRegisterCmd>, false},
    {CMD_HANDLER_CONTROL, Run<HandlerControlCmd>, false},
    {CMD_FENCE_TRIGGER, Run<FenceTriggerCmd>, false},
    {CMD_FENCE_IMPORT, Run<FenceImportCmd>, false},
    {CMD_SC_POLICY_UPDATE, Ignored, false},
    {CMD_TOKEN_PROTECT, Run<TokenProtectCmd>, false},
    {CMD_FREQ_HINT, Ignored, false},
    {CMD_PROFILING_CONFIG, Ignored, false},
    {CMD_TOP_NOTIFY, Run<TopNotifyCmd>, false},
    {CMD_QUEUE_WORD_8F, Ignored, false},

    {CMD_TIMELINE_EVENT, Run<TimelineEventCmd>, false},
    {CMD_TIMELINE_ENABLE, Run<TimelineEnableCmd>, false},
    {CMD_TIMELINE_BUFFER, Run<TimelineBufferCmd>, false},
    {CMD_CHAIN_ID_BUFFERS, Run<ChainIdBuffersCmd>, false},

    {CMD_GLES_EVENT_KEYS, GlesEventCmd, false},
    {CMD_GLES_EVENT_DETACH, GlesEventCmd, false},
    {CMD_GLES_EVENT_ATTACH, GlesEventCmd, false},
    {CMD_GLES_EVENT_EXPORT, GlesEventCmd, false},
};

// Counts every match instead of stopping at the first, so a missing word (0) and a doubled one (2)
// both differ from the 1 expected.
constexpr size_t RowsOf(uint32_t word)
{
    size_t rows = 0;
    for (const CommandEntry& entry : COMMANDS) {
        rows += entry.word == word ? 1 : 0;
    }
    return rows;
}

// The kernel answers every command of the ABI, each with one handler.
constexpr bool OneRowPerCommand()
{
    for (uint32_t word : ALL_COMMANDS) {
        if (RowsOf(word) != 1) {
            return false;
        }
    }
    // The loop above cannot notice a row whose word is outside ALL_COMMANDS; the lengths can. With
    // 3 words and 4 rows, each word may be found once and a row is still left over. This relies on
    // ALL_COMMANDS repeating no word.
    return sizeof(COMMANDS) / sizeof(COMMANDS[0]) == sizeof(ALL_COMMANDS) / sizeof(ALL_COMMANDS[0]);
}
static_assert(OneRowPerCommand(), "the command table and the ABI's command words differ");

}  // namespace

// The result points into the constant table, so it stays valid for good and must not be freed.
// Callers have to check for null, which is the answer for an unknown word.
const CommandEntry* FindCommand(uint32_t cmd)
{
    for (const CommandEntry& entry : COMMANDS) {
        if (entry.word == cmd) {
            return &entry;
        }
    }
    return nullptr;
}

}  // namespace Kmd
