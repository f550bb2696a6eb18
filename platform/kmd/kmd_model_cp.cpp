// The model's hardware queues run their job-chain entries through the
// command processor, one per queue; test controls read its state back.
#include <string.h>

#include "platform/kmd/kmd_cp.h"
#include "platform/kmd/kmd_model.h"
#include "platform/kmd/kmd_model_state.h"

namespace Kmd {

// Hands command-ring entries to the queue's command processor and lets tests see what it did.
// RunCommandEntry decodes a list's address and length; the processor reaches memory through the
// CpMemory passed along. The controls look a queue up under the model's lock and copy out its
// memory, faults, emits and jobs, while GLES jobs come from a list kept on the model and are
// reported in the same form. The assertion ties the two pointer limits together because the copy
// loops trust followedCount and check no bound of their own.
static_assert(KMD_MODEL_JOB_POINTERS == CP_FOLLOWED_MAX);

namespace {

// Job-chain entry of the command ring: bit 1 of word 0 clear, the list's
// address in bits 2-31 of word 0 and bits 0-15 of word 1, its length in
// words in word 2.
constexpr uint32_t ENTRY_KIND_COMMAND = 0x2;

CpMemory Memory(Model& m)
{
    // The lambda captures nothing, so the model travels as the user pointer and must outlive the
    // accessor.
    return CpMemory{&m, [](void* user, uint64_t address, uint64_t size) {
                        return DevicePtr(*static_cast<Model*>(user), address, size);
                    }};
}

}  // namespace

bool RunCommandEntry(Model& m, HwQueue& q, const uint8_t* entry)
{
    const uint32_t word0 = Load<uint32_t>(entry, 0);
    // An entry of the other kind is answered with true and never reaches the processor.
    if ((word0 & ENTRY_KIND_COMMAND) != 0) {
        return true;
    }
    // Word 0 = 0x12345678 and word 1 = 0xABCD0005 give 0x512345678: the upper half of word 1 is
    // masked off, and the two low bits of word 0 are flags, not address. The cast comes before the
    // shift because a 32-bit value cannot be shifted by 32.
    const uint64_t address = static_cast<uint64_t>(Load<uint32_t>(entry, 4) & 0xFFFFU) << 32 | (word0 & ~3U);
    const uint32_t words = Load<uint32_t>(entry, 8);
    return q.cp->RunSubmitted(address, words, Memory(m));
}

}  // namespace Kmd

using Kmd::M;

namespace {

// The result points into the model's map: use it only while the lock is held and the queue exists.
Kmd::HwQueue* FindQueue(Kmd::Model& m, uint32_t queueId)
{
    auto it = m.queues.find(queueId);
    return it == m.queues.end() ? nullptr : &it->second;
}

}  // namespace

int KmdModelQueueTcm(uint32_t queueId, uint32_t offset, void* out, size_t size)
{
    auto& m = M();
    std::lock_guard<std::mutex> guard(m.lock);
    Kmd::HwQueue* q = FindQueue(m, queueId);
    // The offset is checked first so that the subtraction cannot wrap, and offset + size is never
    // formed, so a huge size cannot overflow past the check. Reading 0 bytes at the very end is
    // allowed.
    if (q == nullptr || out == nullptr || offset > Kmd::CP_TCM_BYTES || size > Kmd::CP_TCM_BYTES - offset) {
        return 0;
    }
    memcpy(out, q->cp->Tcm() + offset, size);
    return 1;
}

uint32_t KmdModelQueueCpFault(uint32_t queueId)
{
    auto& m = M();
    std::lock_guard<std::mutex> guard(m.lock);
    Kmd::HwQueue* q = FindQueue(m, queueId);
    return q == nullptr ? 0U : static_cast<uint32_t>(q->cp->Fault());
}

uint32_t KmdModelQueueLastCpFault(uint32_t queueId, uint32_t* pointer)
{
    auto& m = M();
    std::lock_guard<std::mutex> guard(m.lock);
    Kmd::HwQueue* q = FindQueue(m, queueId);
    if (pointer != nullptr) {
        *pointer = q == nullptr ? 0U : static_cast<uint32_t>(q->cp->LastFaultPointer());
    }
    return q == nullptr ? 0U : static_cast<uint32_t>(q->cp->LastFault());
}

int KmdModelSetJobHook(uint32_t queueId, KmdModelJobHook hook, void* user)
{
    auto& m = M();
    std::lock_guard<std::mutex> guard(m.lock);
    Kmd::HwQueue* q = FindQueue(m, queueId);
    if (q == nullptr) {
        return 0;
    }
    // Removing the hook drops the user pointer with it, so no pointer to a caller's finished
    // object stays behind.
    q->cp->SetJobHook(hook, hook == nullptr ? nullptr : user);
    return 1;
}

size_t KmdModelQueueEmits(uint32_t queueId, uint32_t channel, uint64_t* addresses, int* chainEnds, size_t max)
{
    auto& m = M();
    std::lock_guard<std::mutex> guard(m.lock);
    Kmd::HwQueue* q = FindQueue(m, queueId);
    if (q == nullptr) {
        return 0;
    }
    const std::vector<Kmd::CpEmit>& emits = q->cp->Emits(channel);
    // Either array may be null when only the other is wanted. The answer is the full number of
    // emits, even if `max` cut the copy short.
    for (size_t i = 0; i < emits.size() && i < max; ++i) {
        if (addresses != nullptr) {
            addresses[i] = emits[i].address;
        }
        if (chainEnds != nullptr) {
            chainEnds[i] = emits[i].chainEnd ? 1 : 0;
        }
    }
    return emits.size();
}

int KmdModelHoldChannel(uint32_t queueId, uint32_t channel, int held)
{
    auto& m = M();
    std::lock_guard<std::mutex> guard(m.lock);
    Kmd::HwQueue* q = FindQueue(m, queueId);
    if (q == nullptr || channel >= Kmd::CP_CHANNELS) {
        return 0;
    }
    (void)q->cp->HoldChannel(channel, held != 0, Kmd::Memory(m));
    return 1;
}

size_t KmdModelQueueJobs(uint32_t queueId, KmdModelJob* out, size_t max)
{
    auto& m = M();
    std::lock_guard<std::mutex> guard(m.lock);
    Kmd::HwQueue* q = FindQueue(m, queueId);
    if (q == nullptr) {
        return 0;
    }
    const std::vector<Kmd::CpJob>& jobs = q->cp->Jobs();
    for (size_t i = 0; i < jobs.size() && i < max && out != nullptr; ++i) {
        const Kmd::CpJob& j = jobs[i];
        // The fields are filled by position, so this list must follow the order of KmdModelJob's
        // members. The empty braces zero the pointer array; the loop below then fills the first
        // followedCount elements.
        out[i] = KmdModelJob{j.address,     j.value,           j.channel, j.type, j.index,
                             j.fcpCommand,  j.cacheFlushFlags, j.followedCount, {}, j.fcpProgram,
                             {j.groups[0], j.groups[1], j.groups[2]}, j.skipped ? 1U : 0U};
        for (uint32_t k = 0; k < j.followedCount; ++k) {
            out[i].followed[k] = KmdModelPointer{j.followed[k].what, j.followed[k].address, j.followed[k].bytes};
        }
    }
    return jobs.size();
}

// Reports three different numbers: up to `max` jobs are copied from the front of the list, `kept`
// is how many the list holds, and the answer is the running total. RunRing drops the oldest job
// beyond GLES_JOBS_KEPT while the total goes on growing, so the total can exceed `kept`.
uint64_t KmdModelGlesJobs(KmdModelJob* out, size_t max, size_t* kept)
{
    auto& m = M();
    std::lock_guard<std::mutex> guard(m.lock);
    size_t i = 0;
    for (const Kmd::GlesChainJob& j : m.glesJobs) {
        if (out == nullptr || i >= max) {
            break;
        }
        out[i] = Kmd::GlesJobReport(j);
        ++i;
    }
    if (kept != nullptr) {
        *kept = m.glesJobs.size();
    }
    return m.glesJobTotal;
}

void KmdModelSetGlesJobHook(KmdModelGlesJobHook hook, void* user)
{
    auto& m = M();
    std::lock_guard<std::mutex> guard(m.lock);
    m.glesJobHook = hook;
    m.glesJobHookUser = hook == nullptr ? nullptr : user;
}

KmdModelJob Kmd::GlesJobReport(const GlesChainJob& j)
{
    // Starts zeroed, so members a GLES job does not set, and the pointers past followedCount, read
    // as 0. The job's slot is reported as the channel.
    KmdModelJob out{};
    out.address = j.address;
    out.value = j.value;
    out.channel = j.slot;
    out.type = j.type;
    out.index = j.index;
    out.fcpCommand = j.fcpCommand;
    out.fcpProgram = j.fcpProgram;
    for (size_t g = 0; g < j.groups.size(); ++g) {
        out.groups[g] = j.groups[g];
    }
    out.followedCount = j.followedCount;
    for (uint32_t k = 0; k < j.followedCount; ++k) {
        out.followed[k] = KmdModelPointer{j.followed[k].what, j.followed[k].address, j.followed[k].bytes};
    }
    return out;
}
