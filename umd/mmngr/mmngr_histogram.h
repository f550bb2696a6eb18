// Process-wide record of the memory the driver holds, by API channel and
// usage type in power-of-two size classes, reported once a second to the
// kernel through the profile-memory command.
#ifndef UMD_MMNGR_MMNGR_HISTOGRAM_H
#define UMD_MMNGR_MMNGR_HISTOGRAM_H

#include <pthread.h>
#include <semaphore.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

#include "umd/utils/core/bits.h"

namespace Base {
class BaseMemory;
}

namespace Mmngr {

enum MemoryUsageType : uint32_t {
    MEM_USAGE_DEFAULT = 0,
    MEM_USAGE_TLS_WLS = 1,
    MEM_USAGE_FCP = 2,
    MEM_USAGE_TS_GS = 3,
    MEM_USAGE_PROGRAM = 4,
    MEM_USAGE_BUFFER = 5,
    MEM_USAGE_IMAGE = 6,
    MEM_USAGE_CRC_BUFFER = 7,
    MEM_USAGE_QUERY = 8,
    MEM_USAGE_VRLC_HEADER = 9,
    MEM_USAGE_XFB = 10,
    MEM_USAGE_SVM = 11,
    MEM_USAGE_CQ = 12,        // kernel-interface memory, not in the device total
    MEM_USAGE_HOST = 13,      // host memory
    MEM_USAGE_EXTERNAL = 14,  // imported memory, not in the device total
    MEM_USAGE_COUNT = 15,
};

constexpr uint32_t HISTOGRAM_CHANNELS = 3;  // 0 Vulkan, 1 GLES, 2 CL
constexpr uint32_t HISTOGRAM_BUCKETS = 64;
constexpr uint64_t HISTOGRAM_CELL_DUMP_BYTES = 3664;
constexpr uint64_t HISTOGRAM_DUMP_EXTRA_BYTES = 400;

struct HistogramBucket {
    std::atomic<uint64_t> count{0};
    std::atomic<uint64_t> bytes{0};
};

// Adds delta to a counter of a shard the calling thread owns: its only
// writer, while other threads only load it.  A relaxed load and store do
// it without a locked instruction; x86-64 does the same with one add to
// memory, whose store other threads see whole like any aligned 8-byte
// store.  The thread sanitizer cannot see into the add, so its builds keep
// the load and the store; the address sanitizer's builds load the counter
// first, so that it still checks the memory.  A thread with a shard of its
// own passes here on every host allocation and free.
#if defined(__SANITIZE_THREAD__)
#define MMNGR_SHARD_ADD_PLAIN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define MMNGR_SHARD_ADD_PLAIN 1
#endif
#endif
inline __attribute__((always_inline)) void ShardOwnerAdd(std::atomic<uint64_t>& cell, uint64_t delta)
{
#if defined(__x86_64__) && !defined(MMNGR_SHARD_ADD_PLAIN)
    static_assert(sizeof(std::atomic<uint64_t>) == sizeof(uint64_t) && alignof(std::atomic<uint64_t>) == 8 &&
                      std::atomic<uint64_t>::is_always_lock_free,
                  "an atomic counter is a plain aligned word");
#if defined(__SANITIZE_ADDRESS__)
    (void)cell.load(std::memory_order_relaxed);
#endif
    asm volatile("add{q} {%1, %0|%0, %1}" : "+m"(*reinterpret_cast<uint64_t*>(&cell)) : "er"(delta));
#else
    cell.store(cell.load(std::memory_order_relaxed) + delta, std::memory_order_relaxed);
#endif
}

// Bucket sets a histogram cell spreads its updates over: a thread updates
// the set of the shard it owns (or the shared shard 0 when all are owned),
// so that threads allocating at the same time do not meet on the same few
// counters, and an owner needs no locked instruction.
constexpr uint32_t HISTOGRAM_SHARDS = 16;
// Blocks of a few fixed sizes a cell may count apart, one counter each per
// shard: an update is then one counter instead of a bucket's two, and the
// readers fold each counter into its size's bucket (count and count x size).
constexpr uint32_t HISTOGRAM_FIXED_SIZES = 16;

// One shard of a cell with fixed sizes: its buckets, then its fixed-size
// counts.  The buckets come first, so a pointer to them is also one to the
// shard.  (Shards of the other cells are their buckets alone.)
struct alignas(64) HistogramShard {
    HistogramBucket buckets[HISTOGRAM_BUCKETS];
    std::atomic<uint64_t> fixed[HISTOGRAM_FIXED_SIZES];
};
static_assert(offsetof(HistogramShard, buckets) == 0, "the buckets lead the shard");
// The calling thread's shard; HISTOGRAM_SHARDS until it has chosen one.
extern __thread uint32_t t_histogramShard;

class Histogram {
public:
    Histogram() = default;
    ~Histogram();
    Histogram(const Histogram&) = delete;
    Histogram& operator=(const Histogram&) = delete;

    void Init();
    void SetHistogramLabel(const std::string& label) { m_label = label; }
    // The sizes the fixed-size counters stand for (at most
    // HISTOGRAM_FIXED_SIZES; the array must outlive the cell); before Init,
    // which lays the shards out.
    void SetFixedSizes(const uint64_t* sizes, uint32_t count)
    {
        m_fixedSizes = sizes;
        m_fixedCount = count < HISTOGRAM_FIXED_SIZES ? count : HISTOGRAM_FIXED_SIZES;
    }
    const std::string& GetHistogramLabel() const { return m_label; }
    // The buckets summed over all shards, as of this call.
    const HistogramBucket* GetHistogramRecord() const;
    // floor(log2 size) + 1, 0 for 0, the top bucket taking everything from
    // 2^62; inline, as every host block passes here twice.
    static uint32_t HistogramMapLog2(uint64_t size)
    {
        if (size == 0) {
            return 0;
        }
        uint32_t k = Utils::Pow2U64FloorLog2(size) + 1;
        return k < HISTOGRAM_BUCKETS - 1 ? k : HISTOGRAM_BUCKETS - 1;
    }
    // Inline: every host block passes here twice.
    void HistogramAdd(uint64_t size) { Update(HistogramMapLog2(size), 1, size); }
    // Two's complement: adding the negation subtracts.
    void HistogramSub(uint64_t size) { Update(HistogramMapLog2(size), ~0ULL, 0 - size); }
    // The update on the calling thread's own shard; false (nothing done)
    // when the thread has none.
    bool TryUpdateInline(uint64_t size, bool sub)
    {
        uint32_t shard = t_histogramShard;
        if (m_shards == nullptr || shard - 1 >= HISTOGRAM_SHARDS - 1) {
            return false;
        }
        HistogramBucket& b = ShardBuckets(shard)[HistogramMapLog2(size)];
        ShardOwnerAdd(b.count, sub ? ~0ULL : 1);
        ShardOwnerAdd(b.bytes, sub ? 0 - size : size);
        return true;
    }

private:
    static uint32_t ClaimThreadShard();
    void Update(uint32_t k, uint64_t count, uint64_t bytes)
    {
        if (m_shards == nullptr) {
            m_buckets[k].count.fetch_add(count, std::memory_order_seq_cst);
            m_buckets[k].bytes.fetch_add(bytes, std::memory_order_seq_cst);
            return;
        }
        uint32_t shard = t_histogramShard;
        if (shard - 1 < HISTOGRAM_SHARDS - 1) {
            // The shard's only writer: no locked instruction needed.
            HistogramBucket& b = ShardBuckets(shard)[k];
            ShardOwnerAdd(b.count, count);
            ShardOwnerAdd(b.bytes, bytes);
        } else {
            UpdateShared(k, count, bytes);
        }
    }
    // A thread without a shard of its own yet, or on the shared shard 0.
    void UpdateShared(uint32_t k, uint64_t count, uint64_t bytes);

public:
    // The buckets of the calling thread's own shard, or null when it owns
    // none (or the cell has no shards).
    HistogramBucket* OwnShardBuckets() const
    {
        uint32_t shard = t_histogramShard;
        if (m_shards == nullptr || shard - 1 >= HISTOGRAM_SHARDS - 1) {
            return nullptr;
        }
        return ShardBuckets(shard);
    }

private:

    // The totals handed to readers; the only buckets when no shards could
    // be had (then updated directly).
    mutable HistogramBucket m_buckets[HISTOGRAM_BUCKETS];
    // HISTOGRAM_SHARDS shards, each on cache lines of its own; counters of
    // one shard may wrap below zero (a block freed on another thread's
    // shard), their sum does not.
    HistogramBucket* ShardBuckets(uint32_t shard) const
    {
        return reinterpret_cast<HistogramBucket*>(reinterpret_cast<char*>(m_shards) + shard * m_shardBytes);
    }
    HistogramBucket* m_shards = nullptr;
    uint64_t m_shardBytes = 0;
    const uint64_t* m_fixedSizes = nullptr;
    uint32_t m_fixedCount = 0;
    std::string m_label;
};

struct HistogramHoardRecord {
    std::atomic<uint64_t> allocated{0};
    std::atomic<uint64_t> purged{0};
};

class HistogramHoard {
public:
    void HistogramHoardSet(uint64_t allocated, uint64_t purged, const void* key, bool host);
    HistogramHoardRecord& GetHostHistogramHoardRecord() { return m_host; }
    std::unordered_map<const void*, HistogramHoardRecord>& GetDevHistogramHoardRecord() { return m_dev; }

private:
    HistogramHoardRecord m_host;
    std::unordered_map<const void*, HistogramHoardRecord> m_dev;
};

struct HistogramTagInfo {
    bool enabled;
    std::string label;
};
extern HistogramTagInfo histogramTagTable[HISTOGRAM_CHANNELS][MEM_USAGE_COUNT];

class ContextMemoryHistogram {
public:
    // A process-wide histogram drives isTerminated; others (used for a
    // second, private record) leave it alone.
    explicit ContextMemoryHistogram(bool processWide = true);
    ~ContextMemoryHistogram();
    ContextMemoryHistogram(const ContextMemoryHistogram&) = delete;
    ContextMemoryHistogram& operator=(const ContextMemoryHistogram&) = delete;

    void HistogramAdd(uint64_t size, MemoryUsageType usage, uint32_t channel)
    {
        m_cells[channel][usage].HistogramAdd(size);
    }
    void HistogramSub(uint64_t size, MemoryUsageType usage, uint32_t channel)
    {
        m_cells[channel][usage].HistogramSub(size);
    }
    bool TryUpdateInline(uint64_t size, MemoryUsageType usage, uint32_t channel, bool sub)
    {
        return m_cells[channel][usage].TryUpdateInline(size, sub);
    }
    void HistogramHoardSet(uint64_t allocated, uint64_t purged, const void* key, bool host);
    // Kernel contexts are passed as their memory-command side, which is all
    // the report needs.
    void RegisterBaseContext(Base::BaseMemory* context);
    void UnregisterBaseContext(Base::BaseMemory* context);
    void HistogramThreadSignal();
    void ContextHistogramDump();

    const Histogram& GetCell(uint32_t channel, uint32_t usage) const { return m_cells[channel][usage]; }
    // Copies the last report written into out (at most capacity bytes) and
    // answers its whole length. Taken under the dump lock: the dump thread
    // may be writing the next report into the same buffer.
    uint64_t CopyDump(char* out, uint64_t capacity);
    uint64_t GetDumpCapacity() const { return m_dumpCapacity; }

    // 0 once the process-wide histogram exists, 1 once it is destroyed;
    // every updater checks it first.
    static std::atomic<int> isTerminated;

private:
    void HistogramDumpDataInit(uint32_t enabledCells);
    void HistogramDumpDataTerm();
    void ContextHistogramInit();
    void ContextHistogramTerm();
    static void* HistogramDumpThread(void* arg);
    bool HistogramDumpSnprintf(const char* format, ...) __attribute__((format(printf, 2, 3)));

    Histogram m_cells[HISTOGRAM_CHANNELS][MEM_USAGE_COUNT];
    HistogramHoard m_hoard;
    sem_t m_dumpSem;
    std::atomic<bool> m_exit{false};
    std::atomic<bool> m_dumpPending{false};
    pthread_t m_thread{};
    bool m_threadRunning = false;
    uint64_t m_dumpLength = 0;
    uint64_t m_dumpCapacity = 0;
    char* m_dumpBuffer = nullptr;
    std::mutex m_mutex;
    Base::BaseMemory* m_baseContext = nullptr;
    bool m_processWide;
    // Serialises report building: the dump thread and an explicit request
    // share one buffer.
    std::mutex m_dumpMutex;
    bool m_dumpFailed = false;
};

// The process-wide histogram, created on first call; null when it cannot be
// created or has been destroyed at process exit.
ContextMemoryHistogram* GetContextMemoryHistogram();
// The process-wide histogram if it exists; never creates it.
ContextMemoryHistogram* PeekContextMemoryHistogram();

// Accounting of the default host callbacks and the metadata store: each
// operation looks the histogram up once per process (in a function-local
// static of its out-of-line first call); the pointer it found is then
// copied where the inline path reads it without the static's guard.
// Inline: every host block passes here twice.
struct MemoryHistogram {
    static void HistogramAdd(uint64_t size, MemoryUsageType usage, uint32_t channel)
    {
        ContextMemoryHistogram* histogram = s_addHistogram.load(std::memory_order_acquire);
        if (histogram == nullptr) {
            HistogramAddFirst(size, usage, channel);
        } else if (ContextMemoryHistogram::isTerminated.load(std::memory_order_acquire) != 1) {
            histogram->HistogramAdd(size, usage, channel);
        }
    }
    static void HistogramSub(uint64_t size, MemoryUsageType usage, uint32_t channel)
    {
        ContextMemoryHistogram* histogram = s_subHistogram.load(std::memory_order_acquire);
        if (histogram == nullptr) {
            HistogramSubFirst(size, usage, channel);
        } else if (ContextMemoryHistogram::isTerminated.load(std::memory_order_acquire) != 1) {
            histogram->HistogramSub(size, usage, channel);
        }
    }

    // The inline part alone, for paths that must not set up a frame:
    // accounts and returns true when it can do so without a call (the
    // histogram looked up, the thread on a shard of its own, or accounting
    // over); false when the caller must use HistogramAdd/HistogramSub.
    static bool TryHistogramAddInline(uint64_t size, MemoryUsageType usage, uint32_t channel)
    {
        ContextMemoryHistogram* histogram = s_addHistogram.load(std::memory_order_acquire);
        if (histogram == nullptr) {
            return false;
        }
        return ContextMemoryHistogram::isTerminated.load(std::memory_order_acquire) == 1 ||
               histogram->TryUpdateInline(size, usage, channel, false);
    }
    static bool TryHistogramSubInline(uint64_t size, MemoryUsageType usage, uint32_t channel)
    {
        ContextMemoryHistogram* histogram = s_subHistogram.load(std::memory_order_acquire);
        if (histogram == nullptr) {
            return false;
        }
        return ContextMemoryHistogram::isTerminated.load(std::memory_order_acquire) == 1 ||
               histogram->TryUpdateInline(size, usage, channel, true);
    }

    // The calling thread's own buckets of the host-memory cell (channel 0,
    // usage 13), or null: a thread gets them once it owns a shard and both
    // accounting operations have found the histogram, and loses them when
    // it gives its shard back.  They serve only while the histogram lives
    // (isTerminated not 1); otherwise account through HostAccountAdd and
    // HostAccountSub.  The default host callbacks keep the pointer with
    // their per-thread allocators.
    static HistogramBucket*& ThreadHostBuckets();
    // One host block in bucket k (HistogramMapLog2 of its size) of the
    // calling thread's own buckets, whose only writer it is.
    static void HostBucketAdd(HistogramBucket* buckets, uint32_t k, uint64_t size)
    {
        HistogramBucket& b = buckets[k];
        ShardOwnerAdd(b.count, 1);
        ShardOwnerAdd(b.bytes, size);
    }
    static void HostBucketSub(HistogramBucket* buckets, uint32_t k, uint64_t size)
    {
        HistogramBucket& b = buckets[k];
        ShardOwnerAdd(b.count, ~0ULL);
        ShardOwnerAdd(b.bytes, 0 - size);
    }
    // One host slab block of class c (counted as HOST_SLAB_BLOCK_SIZE[c]
    // bytes) in the same buckets' shard, through its fixed-size counter.
    static void HostSlabBlockAdd(HistogramBucket* buckets, uint64_t c)
    {
        std::atomic<uint64_t>& n = reinterpret_cast<HistogramShard*>(buckets)->fixed[c];
        ShardOwnerAdd(n, 1);
    }
    static void HostSlabBlockSub(HistogramBucket* buckets, uint64_t c)
    {
        std::atomic<uint64_t>& n = reinterpret_cast<HistogramShard*>(buckets)->fixed[c];
        ShardOwnerAdd(n, ~0ULL);
    }
    // HistogramAdd/HistogramSub of a host block (usage 13, channel 0),
    // after which the calling thread's buckets are looked up for the
    // inline route when it has them.
    static void HostAccountAdd(uint64_t size);
    static void HostAccountSub(uint64_t size);
    // Set, for good, once the process-wide histogram or the host pool is
    // destroyed (process exit or unload): from then on the default host
    // callbacks take their full route, which checks each on its own, so that
    // their inline route needs this one test.
    __attribute__((visibility("hidden"))) static std::atomic<bool> s_hostInlineOff;

private:
    static void NoteHostBuckets();
    // Look the histogram up (once per process and operation) and account;
    // a histogram that could not be created leaves the copies null.
    static void HistogramAddFirst(uint64_t size, MemoryUsageType usage, uint32_t channel);
    static void HistogramSubFirst(uint64_t size, MemoryUsageType usage, uint32_t channel);
    static std::atomic<ContextMemoryHistogram*> s_addHistogram;
    static std::atomic<ContextMemoryHistogram*> s_subHistogram;
};

}  // namespace Mmngr

#endif
