/*
 * Observes the job chains a command-list pool builds and decodes recorded lists. Init binds the
 * helper to a pool and must come before SetCallbacks, which registers the two static observers
 * only when a pool is set. From then on the pool's emit checks drive the begin and end hooks. They
 * also move the range markers that TraverseCommandList later walks. Hooks may write back into the
 * pool through the encoder, with m_busy keeping those writes from triggering further hooks. The
 * Dump functions are independent of this state: all of them go through Walk, which reads the raw
 * words.
 */
#include "umd/vulkan/cmdlist/command_list_trace.h"

#include "umd/desc/cq_format.h"

namespace Core {

void CommandListPoolRirarHelper::Encoder::Emit(int32_t channel, uint64_t address, bool chainEnd, const char* name)
{
    if (m_cmdPool != nullptr) {
        CQ::EmitInternal(*m_cmdPool, channel, address, chainEnd, name);
    }
}

void CommandListPoolRirarHelper::Encoder::FillSyncCommand(const SyncParam& param)
{
    // A failed preparation is kept as the pool's error state, since this function returns nothing
    // to the caller.
    if (m_cmdPool != nullptr && m_cmdPool->PrepareSyncCommandList(param) != EC_SUCCESS) {
        m_cmdPool->SetError();
    }
}

CommandListPoolRirarHelper::CommandListPoolRirarHelper()
    : m_encoder(nullptr), m_callbacks{nullptr, nullptr}, m_context{nullptr, this, nullptr, this, 0, nullptr},
      m_busy(false), m_pool(nullptr)
{
}

void CommandListPoolRirarHelper::Init(uint64_t value, CommandListPool& pool, CommandMemAllocator*& allocator)
{
    m_context.value = value;
    m_context.allocatorSlot = &allocator;
    m_encoder.SetCmdList(&pool);
    m_pool = &pool;
    // Equal markers make an empty range, so a traversal before the first chain begins visits
    // nothing.
    m_rangeBegin = pool.End();
    m_rangeEnd = pool.End();
    m_busy = false;
}

void CommandListPoolRirarHelper::SetCallbacks(const CommandListPoolRirarHelperCallbacks& callbacks, void* userData)
{
    if (m_pool != nullptr) {
        CommandListPool::CallbackInfo info;
        info.check = &CheckEmitInfoCallback;
        info.set = &SetEmitInfoCallback;
        info.data = this;
        m_pool->SetCallbacks(info);
    }
    // The hooks are stored even without a pool, but nothing calls them until SetCallbacks runs
    // again after Init.
    m_callbacks = callbacks;
    m_context.userData = userData;
}

void CommandListPoolRirarHelper::CheckEmitInfoCallback(void* helper, CommandListEmitInfo& info, int32_t channel,
                                                       uint64_t address, bool chainEnd, const char* name)
{
    static_cast<CommandListPoolRirarHelper*>(helper)->CheckEmitInfoCallbackInternal(info, channel, address, chainEnd,
                                                                                    name);
}

void CommandListPoolRirarHelper::SetEmitInfoCallback(void* helper, CommandListEmitInfo& info, int32_t channel,
                                                     bool chainEnd)
{
    static_cast<CommandListPoolRirarHelper*>(helper)->SetEmitInfoCallbackInternal(info, channel, chainEnd);
}

void CommandListPoolRirarHelper::CheckEmitInfoCallbackInternal(CommandListEmitInfo& info, int32_t channel, uint64_t,
                                                               bool, const char* name)
{
    // A hook that emits through the encoder re-enters this observer on the same pool. The flag
    // makes that nested call return at once, so hooks neither recurse nor move the range markers.
    if (m_busy || m_pool == nullptr) {
        return;
    }
    m_busy = true;
    // Here info still describes the previous Emit while channel belongs to the coming one. A
    // finished previous chain needs only a begin, as its end was reported by
    // SetEmitInfoCallbackInternal.
    if (info.chainEnd) {
        if (m_callbacks.begin != nullptr) {
            m_callbacks.begin(&m_context, channel, name);
            (void)m_pool->PrepareCommandList(4);
            // The markers are taken after the begin hook and the preparation, so the range starts
            // at the pool's last list at that point. An empty pool has no last list to step back
            // to, so both markers stay at the end.
            m_rangeEnd = m_pool->End();
            m_rangeBegin = m_pool->Empty() ? m_rangeEnd : --m_pool->End();
        }
    } else if (info.channel != channel) {
        // A channel switch closes the old chain without a chain-end flag: going from channel 2 to
        // channel 5 calls end for 2, then begin for 5. The range end is set before the end hook,
        // so that hook can already traverse the chain it closes.
        if (m_callbacks.end != nullptr) {
            m_rangeEnd = m_pool->End();
            m_callbacks.end(&m_context, info.channel);
            m_rangeBegin = m_pool->End();
        }
        if (m_callbacks.begin != nullptr) {
            m_callbacks.begin(&m_context, channel, name);
        }
    }
    m_busy = false;
}

void CommandListPoolRirarHelper::SetEmitInfoCallbackInternal(CommandListEmitInfo&, int32_t channel, bool chainEnd)
{
    if (m_busy || m_pool == nullptr) {
        return;
    }
    m_busy = true;
    // Only an Emit that ends the chain gets here with work to do. The range end is refreshed
    // before the hook runs so that a traversal inside it covers the lists recorded up to now.
    if (chainEnd && m_callbacks.end != nullptr) {
        m_rangeEnd = m_pool->End();
        m_callbacks.end(&m_context, channel);
    }
    m_busy = false;
}

void CommandListPoolRirarHelper::EndCommandList()
{
    if (m_pool != nullptr) {
        m_pool->EndCommandList(false);
    }
}

void CommandListPoolRirarHelper::EndCommandList(CommandList*& out)
{
    EndCommandList();
    // The result stays null without a pool, for an empty pool, or when the last list is not a
    // normal one, so callers must test it.
    out = nullptr;
    if (m_pool != nullptr && !m_pool->Empty()) {
        CommandListBase& last = *--m_pool->End();
        if (last.GetType() == CommandListBase::TYPE_NORMAL) {
            out = last.GetImpl<CommandList>();
        }
    }
}

void CommandListPoolRirarHelper::ModifyChainEnd(bool chainEnd)
{
    if (m_pool != nullptr && m_pool->GetEmitInfo().lastEmitList != nullptr) {
        m_pool->GetEmitInfo().lastEmitList->ModifyChainEnd(chainEnd);
    }
}

bool CommandListPoolRirarHelper::Attached() const
{
    // Registering another observer on the pool also detaches this helper, because the pool holds a
    // single data pointer.
    return m_pool != nullptr && m_pool->GetCallbacks().data == this;
}

void CommandListPoolRirarHelper::TraverseCommandList(VisitFn visit, void* data)
{
    // A cleared pool dropped the observers and recycled the lists the
    // range named: there is nothing recorded to walk.
    if (!Attached() || visit == nullptr) {
        return;
    }
    m_pool->Sync();
    // The second bound stops the walk at the pool's end even if the stored end marker is never
    // met.
    for (auto it = m_rangeBegin; it != m_rangeEnd && it != m_pool->End(); ++it) {
        CommandListBase& base = *it;
        if (base.GetType() == CommandListBase::TYPE_NORMAL) {
            visit(data, *base.GetImpl<CommandList>());
        } else if (base.GetType() == CommandListBase::TYPE_SECONDARY) {
            const SecCommandList& secondary = *base.GetImpl<SecCommandList>();
            for (uint32_t i = 0; i < secondary.GetNumCommandListPool(); ++i) {
                CommandListPool* pool = secondary.GetCommandListPool()[i];
                if (pool == nullptr) {
                    continue;
                }
                // Only one level is opened: a secondary list found inside these pools is skipped,
                // not descended into.
                for (auto inner = pool->Begin(); inner != pool->End(); ++inner) {
                    if ((*inner).GetType() == CommandListBase::TYPE_NORMAL) {
                        visit(data, *(*inner).GetImpl<CommandList>());
                    }
                }
            }
        }
    }
}

void CommandListPoolRirarHelper::DumpJobs(const CommandList& list, const JobFn& job, const ChainEndFn* chainEnd)
{
    Walk(list.GetAddr(), static_cast<uint32_t>(list.GetSize()), job, chainEnd, nullptr);
}

void CommandListPoolRirarHelper::DumpJobs(uint64_t words, uint32_t bytes, const JobFn& job, const ChainEndFn* chainEnd)
{
    Walk(words, bytes, job, chainEnd, nullptr);
}

void CommandListPoolRirarHelper::DumpCmds(const CommandList& list, const JobFn& job, const MemoryFn& memory)
{
    Walk(list.GetAddr(), static_cast<uint32_t>(list.GetSize()), job, nullptr, &memory);
}

void CommandListPoolRirarHelper::DumpCmds(uint64_t words, uint32_t bytes, const JobFn& job, const MemoryFn& memory)
{
    Walk(words, bytes, job, nullptr, &memory);
}

void CommandListPoolRirarHelper::Walk(uint64_t address, uint32_t bytes, const JobFn& job, const ChainEndFn* chainEnd,
                                      const MemoryFn* memory)
{
    using namespace CQ;
    // The address is dereferenced directly, so the words must be readable by the CPU there. A
    // trailing part of a word is dropped by the division.
    const uint32_t* w = reinterpret_cast<const uint32_t*>(address);
    const uint32_t n = bytes / 4;
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t header = w[i];
        // These instructions take a single word, so the loop's own increment is enough to pass
        // them.
        if (GetField<Cmd::Header::OpCode1>(header) == 1) {
            continue;
        }
        const uint32_t op = GetField<Cmd::Header::OpCode2>(header);
        // An instruction whose payload runs past the list is cut off: none
        // of its words are read.
        const uint32_t payload = GetField<Cmd::Header::Imm>(header) != 0 ? 0 : GetField<Cmd::Header::ExtraInfo>(header);
        // Since i is below n, the subtraction cannot wrap. With n = 5 and i = 2 two words remain,
        // so a payload of 3 is cut off.
        const bool whole = payload <= n - 1 - i;
        if (op == Cmd::Emit::opCode && whole && payload >= 2) {
            if (job) {
                // The high field supplies the bits above 32: a high part of 1 and a low word of
                // 0x2000 give 0x100002000.
                job(static_cast<uint64_t>(GetField<Cmd::Emit::AddrHigh>(w[i + 2])) << 32 | w[i + 1]);
            }
            if (chainEnd != nullptr && *chainEnd && GetField<Cmd::Emit::ChainEndFlag>(w[i + 2]) != 0) {
                (*chainEnd)(GetField<Cmd::Emit::SubChannelType>(header));
            }
        } else if (memory != nullptr && *memory && whole) {
            // A target of zero means nothing to report. It remains for other instructions, for
            // payloads too short to hold the fields, and for an LdSt whose InOut is not 0. M2M
            // reports its destination, not its source.
            uint64_t target = 0;
            uint32_t size = 0;
            if (op == Cmd::M2M::opCode && payload >= 2) {
                target = static_cast<uint64_t>(GetField<Cmd::M2M::DstMemAddrHigh>(w[i + 2])) << 32 | w[i + 1];
                size = GetField<Cmd::M2M::Size>(w[i + 2]);
            } else if (op == Cmd::LdSt::opCode && payload >= 3 && GetField<Cmd::LdSt::InOut>(w[i + 3]) == 0) {
                target = static_cast<uint64_t>(GetField<Cmd::LdSt::AddrHigh>(w[i + 2])) << 32 | w[i + 1];
                size = GetField<Cmd::LdSt::SizeInByte>(w[i + 2]);
            }
            if (target != 0) {
                (*memory)(target, size);
            }
        }
        // Together with the loop's increment this lands on the next header. A cut-off payload
        // moves i to n or beyond, which ends the walk.
        i += payload;
    }
}

}  // namespace Core
