// A test's scope of the jobs GLES run lists run: what the test checks of
// each job, copied by the emulated device's job hook while the job runs.
// Once a frame's fence signalled (or glFinish returned) the driver may
// already have freed the descriptors the job named, so a test never reads
// them after the fact.  The test's copy routine fills one record per job
// and returns false for a job it does not look at; it runs on the queue's
// executor with the model's lock held, so it reads memory only and calls
// nothing of the model.
#ifndef PLATFORM_KMD_KMD_JOB_RECORDER_H
#define PLATFORM_KMD_KMD_JOB_RECORDER_H

#include <mutex>
#include <vector>

#include "platform/kmd/kmd_model.h"

template <typename Seen>
class KmdJobRecorder {
public:
    using Copy = bool (*)(const KmdModelJob* job, Seen* seen);
    explicit KmdJobRecorder(Copy copy) : m_copy(copy) { KmdModelSetGlesJobHook(&KmdJobRecorder::Ran, this); }
    ~KmdJobRecorder() { KmdModelSetGlesJobHook(nullptr, nullptr); }
    KmdJobRecorder(const KmdJobRecorder&) = delete;
    KmdJobRecorder& operator=(const KmdJobRecorder&) = delete;

    void Forget()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_seen.clear();
    }
    // The last job recorded since Forget; false when none was.
    bool Last(Seen* out)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_seen.empty()) {
            return false;
        }
        *out = m_seen.back();
        return true;
    }
    // Every job recorded since Forget, oldest first.
    std::vector<Seen> All()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_seen;
    }

private:
    static void Ran(void* user, const KmdModelJob* job)
    {
        auto* self = static_cast<KmdJobRecorder*>(user);
        Seen seen{};
        if (!self->m_copy(job, &seen)) {
            return;
        }
        std::lock_guard<std::mutex> guard(self->m_lock);
        self->m_seen.push_back(seen);
    }

    const Copy m_copy;
    std::mutex m_lock;
    std::vector<Seen> m_seen;
};

#endif
