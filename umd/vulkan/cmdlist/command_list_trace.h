// The diagnostics companion of a command-list pool: it observes the job
// chains the pool's Emits build (a callback at the begin of a chain on a
// channel and at its end, with the lists recorded between them), writes
// into the pool for a trace hook through its own encoder, and walks
// recorded lists, decoding their words into the jobs they emit and the
// memory their load/store and memory-to-memory instructions touch.
#ifndef UMD_VULKAN_CMDLIST_COMMAND_LIST_TRACE_H
#define UMD_VULKAN_CMDLIST_COMMAND_LIST_TRACE_H

#include <cstdint>
#include <functional>

#include "umd/desc/payload_encoder.h"
#include "umd/vulkan/cmdlist/command_list_pool.h"
#include "umd/vulkan/device/sync_param.h"

namespace Core {

class CommandListPoolRirarHelper;

// What the observers and the job-chain trace receive as their context.
struct CommandListTraceContext {
    void* userData;
    CommandListPoolRirarHelper* encoder;   // the helper, whose encoder comes first
    CommandMemAllocator** allocatorSlot;
    CommandListPoolRirarHelper* rirarHelper;
    // Non-zero while tracing is on: the trace hooks then bracket chains.
    uint64_t value;
    // The open chain's lifecycle record, kept by the trace hooks.
    void* lifecycleRecord;
};

struct CommandListPoolRirarHelperCallbacks {
    void (*begin)(void* context, int32_t channel, const char* name);
    void (*end)(void* context, int32_t channel);
};

class CommandListPoolRirarHelper {
public:
    // A writer over the traced pool: descriptor writes are discarded; Emits
    // and synchronisation lists reach the pool.
    class Encoder : public PayloadEncoder<3, CommandListPool> {
    public:
        explicit Encoder(CommandListPool* pool = nullptr) : m_cmdPool(pool) {}
        void SetCmdList(CommandListPool* pool) { m_cmdPool = pool; }
        void Emit(int32_t channel, uint64_t address, bool chainEnd, const char* name);
        // Ends the current list and appends a synchronisation list with a
        // copy of the parameter; the pool's error flag when it cannot.
        void FillSyncCommand(const SyncParam& param);

    private:
        CommandListPool* m_cmdPool;
    };

    using JobFn = std::function<void(uint64_t)>;
    using ChainEndFn = std::function<void(uint32_t)>;
    using MemoryFn = std::function<void(uint64_t, uint32_t)>;
    using VisitFn = void (*)(void* data, const CommandList& list);

    CommandListPoolRirarHelper();
    CommandListPoolRirarHelper(const CommandListPoolRirarHelper&) = delete;
    CommandListPoolRirarHelper& operator=(const CommandListPoolRirarHelper&) = delete;

    void Init(uint64_t value, CommandListPool& pool, CommandMemAllocator*& allocator);
    // Attaches the observers to the pool until the pool is cleared.
    void SetCallbacks(const CommandListPoolRirarHelperCallbacks& callbacks, void* userData);

    static void CheckEmitInfoCallback(void* helper, CommandListEmitInfo& info, int32_t channel, uint64_t address,
                                      bool chainEnd, const char* name);
    static void SetEmitInfoCallback(void* helper, CommandListEmitInfo& info, int32_t channel, bool chainEnd);
    void CheckEmitInfoCallbackInternal(CommandListEmitInfo& info, int32_t channel, uint64_t address, bool chainEnd,
                                       const char* name);
    void SetEmitInfoCallbackInternal(CommandListEmitInfo& info, int32_t channel, bool chainEnd);

    void EndCommandList();
    void EndCommandList(CommandList*& out);
    // Rewrites the chain-end flag of the pool's last Emit and its record.
    void ModifyChainEnd(bool chainEnd);

    Encoder& GetEncoder() { return m_encoder; }
    CommandListTraceContext& GetContext() { return m_context; }

    // Visits each normal list of the traced range, the lists of the pools a
    // secondary list names in slot order, and skips synchronisation lists;
    // nothing once the pool was cleared.
    void TraverseCommandList(VisitFn visit, void* data);

    // The jobs a list's words emit, and the sub-channel of each Emit that
    // ends a chain when `chainEnd` is given.
    static void DumpJobs(const CommandList& list, const JobFn& job, const ChainEndFn* chainEnd);
    static void DumpJobs(uint64_t words, uint32_t bytes, const JobFn& job, const ChainEndFn* chainEnd);
    // The jobs, and the memory stored by LdSt and written by M2M.
    static void DumpCmds(const CommandList& list, const JobFn& job, const MemoryFn& memory);
    static void DumpCmds(uint64_t words, uint32_t bytes, const JobFn& job, const MemoryFn& memory);

private:
    static void Walk(uint64_t words, uint32_t bytes, const JobFn& job, const ChainEndFn* chainEnd,
                     const MemoryFn* memory);
    bool Attached() const;

    Encoder m_encoder;
    CommandListPoolRirarHelperCallbacks m_callbacks;
    CommandListTraceContext m_context;
    bool m_busy;
    CommandListPool* m_pool;
    CommandListPool::Iterator m_rangeBegin;
    CommandListPool::Iterator m_rangeEnd;
};

}  // namespace Core

#endif
