/*
 * Counts the driver's memory by API channel and usage type in size buckets, and has a background
 * thread format the counts as text and hand them to a registered kernel context. An update picks a
 * cell, then a bucket by size, then the calling thread's shard of that cell, and readers sum the
 * shards. A thread claims its shard on its first update that needs one, and a thread-exit key
 * gives it back. Construction sets up the cells and the dump buffer before the thread starts, and
 * destruction joins the thread before the buffer goes. The static entry points at the end find the
 * process-wide histogram once, then cache its pointer for the inline paths.
 */
#include "umd/mmngr/mmngr_histogram.h"

#include <errno.h>
#include <pthread.h>
#include <stdarg.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "umd/basedev/base_memory.h"
#include "umd/mmngr/mmngr_metadata.h"
#include "umd/mmngr/mmngr_pool.h"
#include "umd/mmngr/mmngr_singleton.h"
#include "umd/mmngr/mmngr_tls.h"
#include "umd/utils/core/bits.h"
#include "umd/utils/dbg/dbg_log.h"
#include "umd/utils/osup/osup.h"
#include "umd/utils/secure/securec.h"

namespace Mmngr {

namespace {
// One usage type across the channels, in the order Vulkan, GLES, CL. The rows must follow the
// numeric order of MemoryUsageType, since they are indexed by its value; a row left out at the end
// would read as nulls and disable its cells.
struct TagRow {
    const char* labels[HISTOGRAM_CHANNELS];
};
// Labels by usage type; null marks a disabled ("Empty") cell.
const TagRow TAG_ROWS[MEM_USAGE_COUNT] = {
    {{"Channel: vulkan default device", "Channel: gles default device", "Channel: cl default device"}},
    {{"Channel: vulkan tls/wls", "Channel: gles tls/wls", "Channel: cl tls/wls"}},
    {{"Channel: vulkan fcp", "Channel: gles fcp", "Channel: cl fcp"}},
    {{"Channel: vulkan ts/gs", "Channel: gles ts/gs", "Channel: cl ts/gs"}},
    {{"Channel: vulkan program", "Channel: gles program", "Channel: cl program"}},
    {{"Channel: vulkan buffer", "Channel: gles buffer", "Channel: cl buffer"}},
    {{"Channel: vulkan image", "Channel: gles image", "Channel: cl image"}},
    {{"Channel: vulkan crc buffer", "Channel: gles crc buffer", "Channel: cl crc buffer"}},
    {{"Channel: vulkan query", "Channel: gles query", "Channel: cl query"}},
    {{"Channel: vulkan vrlc header", "Channel: gles vrlc header", "Channel: cl vrlc header"}},
    {{nullptr, "Channel: gles xfb", nullptr}},
    {{nullptr, nullptr, "Channel: cl shared virtual memory"}},
    {{"Channel: cq memory(not in total memory)", nullptr, nullptr}},
    {{"Channel: host memory", nullptr, nullptr}},
    {{"Channel: vulkan external memory(not in total memory)",
      "Channel: gles external memory(not in total memory)",
      "Channel: cl external memory(not in total memory)"}},
};

// Fills the tag table while static objects are being constructed, so that it is ready before a
// histogram reads it to decide which cells to set up.
struct TagTableInit {
    TagTableInit()
    {
        for (uint32_t ch = 0; ch < HISTOGRAM_CHANNELS; ++ch) {
            for (uint32_t u = 0; u < MEM_USAGE_COUNT; ++u) {
                // The indices swap here: the source rows go by usage and then channel, the table
                // by channel and then usage. For example, TAG_ROWS[10].labels[1], the GLES xfb
                // label, lands in histogramTagTable[1][10].
                const char* label = TAG_ROWS[u].labels[ch];
                histogramTagTable[ch][u].enabled = label != nullptr;
                histogramTagTable[ch][u].label = label != nullptr ? label : "Empty";
            }
        }
    }
};

}  // namespace

// Lower priorities are constructed first. The labels are std::string objects, so the table has to
// be constructed (102) before g_tagTableInit assigns to it (103).
__attribute__((init_priority(102))) HistogramTagInfo histogramTagTable[HISTOGRAM_CHANNELS][MEM_USAGE_COUNT];
__attribute__((init_priority(103))) static TagTableInit g_tagTableInit;

// Starts at 0, so the first update, which creates the histogram, is not turned away before a
// constructor has run.
std::atomic<int> ContextMemoryHistogram::isTerminated{0};

// ---- cells ----------------------------------------------------------------

__thread uint32_t t_histogramShard = HISTOGRAM_SHARDS;

namespace {
// Shards 1 to HISTOGRAM_SHARDS - 1 belong to one live thread each (bit set
// = taken); shard 0 is shared by every other thread.  A thread that owns a
// shard is its only writer and updates it without a locked instruction;
// on the shared shard updates are atomic read-modify-writes.
std::atomic<uint32_t> g_shardsTaken{1};

// Gives the exiting thread's shard back (a thread-specific key's
// destructor: no allocation of its own at thread exit).
void ReleaseShard(void*)
{
    uint32_t shard = t_histogramShard;
    // Updates made later in this thread's exit go to the shared shard.
    t_histogramShard = 0;
    // The cached bucket pointer leads into the shard being given up. It has to be cleared before
    // the bit below, or this thread could still write to the shard after another thread has
    // claimed it.
    MemoryHistogram::ThreadHostBuckets() = nullptr;
    // HISTOGRAM_SHARDS means that this thread never claimed a shard, and 0 is the shared one;
    // neither has a bit to return.
    if (shard != 0 && shard < HISTOGRAM_SHARDS) {
        // Release pairs with the acquire in ClaimShard, so the next owner continues from the
        // counts left here. The counts stay in the shard, as they still belong to the totals.
        g_shardsTaken.fetch_and(~(1U << shard), std::memory_order_release);
    }
}

__attribute__((init_priority(101))) MmngrThreadExitKey g_shardKey(ReleaseShard);

// Takes the lowest free shard, or answers 0 for the shared one. With only bit 0 set, freeBits is
// 0xFFFE and the first claimant gets shard 1; once 15 threads hold shards, freeBits is 0. Shard 0
// is never handed out, because its bit starts set and ReleaseShard skips it.
uint32_t ClaimShard()
{
    uint32_t taken = g_shardsTaken.load(std::memory_order_relaxed);
    for (;;) {
        uint32_t freeBits = ~taken & ((1U << HISTOGRAM_SHARDS) - 1);
        // Without a key the shard could never be given back: share.
        if (freeBits == 0 || !g_shardKey.Made()) {
            return 0;
        }
        uint32_t shard = ::Ctz(freeBits);
        // Acquire: the counts the previous owner left are seen before this
        // thread adds to them.
        if (g_shardsTaken.compare_exchange_weak(taken, taken | (1U << shard), std::memory_order_acquire,
                                                std::memory_order_relaxed)) {
            // The value only has to be non-null, since a key's destructor is not run for a null
            // value; ReleaseShard ignores its argument. If it cannot be set, nothing would return
            // the shard at thread exit, so the bit is given back at once.
            if (!g_shardKey.Set(reinterpret_cast<void*>(uintptr_t{1}))) {
                g_shardsTaken.fetch_and(~(1U << shard), std::memory_order_release);
                return 0;
            }
            return shard;
        }
    }
}

// A bucket takes 16 bytes, so 64 of them take 1024, and a shard with its 16 fixed counters takes
// 1152, or 18 lines of 64. This keeps two owners off one cache line and makes the size given to
// aligned_alloc a multiple of its alignment.
static_assert(sizeof(HistogramShard) % 64 == 0 && sizeof(HistogramBucket) * HISTOGRAM_BUCKETS % 64 == 0,
              "shards on whole cache lines");
}  // namespace

Histogram::~Histogram()
{
    // Buckets and counters are atomics over plain words: nothing to destroy.
    free(m_shards);
}

// The first call allocates and constructs the shards; a later call finds them and zeroes them in
// place. Zeroing must not overlap updates, because an owner's add is not atomic against these
// stores and could bring an old count back.
void Histogram::Init()
{
    for (HistogramBucket& b : m_buckets) {
        b.count.store(0, std::memory_order_relaxed);
        b.bytes.store(0, std::memory_order_relaxed);
    }
    if (m_shards == nullptr) {
        // The layout is settled here for the life of the cell. SetFixedSizes must not follow,
        // because a non-zero m_fixedCount makes readers look for fixed counters behind the buckets
        // of each shard, and a plain shard has no room for them.
        uint64_t bytes = m_fixedCount != 0 ? sizeof(HistogramShard) : sizeof(HistogramBucket) * HISTOGRAM_BUCKETS;
        // From the C library: the memory manager counts itself in here.
        void* mem = aligned_alloc(alignof(HistogramShard), bytes * HISTOGRAM_SHARDS);
        // With m_shards left null, Update adds atomically to m_buckets and OwnShardBuckets answers
        // null, so counting goes on without the inline route.
        if (mem == nullptr) {
            KREL_LOG_WARN(LOG_MODULE_MMNGR, "Histogram shards unavailable, updates stay unsharded");
            return;
        }
        for (uint32_t i = 0; i < HISTOGRAM_SHARDS; ++i) {
            char* at = static_cast<char*>(mem) + i * bytes;
            if (m_fixedCount != 0) {
                new (at) HistogramShard();
            } else {
                for (uint32_t k = 0; k < HISTOGRAM_BUCKETS; ++k) {
                    new (at + k * sizeof(HistogramBucket)) HistogramBucket();
                }
            }
        }
        m_shardBytes = bytes;
        m_shards = static_cast<HistogramBucket*>(mem);
        return;
    }
    for (uint32_t i = 0; i < HISTOGRAM_SHARDS; ++i) {
        HistogramBucket* buckets = ShardBuckets(i);
        for (uint32_t k = 0; k < HISTOGRAM_BUCKETS; ++k) {
            buckets[k].count.store(0, std::memory_order_relaxed);
            buckets[k].bytes.store(0, std::memory_order_relaxed);
        }
        if (m_fixedCount != 0) {
            for (std::atomic<uint64_t>& n : reinterpret_cast<HistogramShard*>(buckets)->fixed) {
                n.store(0, std::memory_order_relaxed);
            }
        }
    }
}


// Sums the shards into m_buckets and returns that array, which belongs to the cell and is
// overwritten by the next call. Without shards m_buckets is itself the live record and is returned
// as it stands.
const HistogramBucket* Histogram::GetHistogramRecord() const
{
    if (m_shards == nullptr) {
        return m_buckets;
    }
    // The sums are built in locals, so a partial sum is never stored in m_buckets. Unsigned wrap
    // cancels out: a 100-byte block added on shard 1 and freed on shard 2 leaves 1 and 100 in
    // bucket 7 of the first, 2^64 - 1 and 2^64 - 100 in the second, and 0 in both sums.
    uint64_t counts[HISTOGRAM_BUCKETS] = {};
    uint64_t bytes[HISTOGRAM_BUCKETS] = {};
    for (uint32_t s = 0; s < HISTOGRAM_SHARDS; ++s) {
        const HistogramBucket* buckets = ShardBuckets(s);
        for (uint32_t k = 0; k < HISTOGRAM_BUCKETS; ++k) {
            counts[k] += buckets[k].count.load(std::memory_order_seq_cst);
            bytes[k] += buckets[k].bytes.load(std::memory_order_seq_cst);
        }
        // A fixed-size count is that many blocks of its size in its size's
        // bucket (modulo 2^64, as the buckets' own sums).
        for (uint32_t i = 0; i < m_fixedCount; ++i) {
            uint64_t n = reinterpret_cast<const HistogramShard*>(buckets)->fixed[i].load(std::memory_order_seq_cst);
            uint32_t k = HistogramMapLog2(m_fixedSizes[i]);
            counts[k] += n;
            bytes[k] += n * m_fixedSizes[i];
        }
    }
    for (uint32_t k = 0; k < HISTOGRAM_BUCKETS; ++k) {
        m_buckets[k].count.store(counts[k], std::memory_order_seq_cst);
        m_buckets[k].bytes.store(bytes[k], std::memory_order_seq_cst);
    }
    return m_buckets;
}

// The shard number is kept per thread, not per cell: one claim serves this thread in each sharded
// cell. A result of 0 is kept too, so a thread that found no free shard stays on the shared one
// even if others are released later.
uint32_t Histogram::ClaimThreadShard()
{
    t_histogramShard = ClaimShard();
    return t_histogramShard;
}

// The slow side of Update, reached when the thread's shard is 0 or still HISTOGRAM_SHARDS. The
// claim happens here, on the thread's first such update, and that update already goes to the new
// shard.
void Histogram::UpdateShared(uint32_t k, uint64_t count, uint64_t bytes)
{
    uint32_t shard = t_histogramShard;
    if (shard == HISTOGRAM_SHARDS) {
        shard = ClaimThreadShard();
    }
    HistogramBucket& b = ShardBuckets(shard)[k];
    // A shard just claimed has this thread as its only writer, so the plain add will do. Shard 0
    // may have several writers at once and needs the atomic read-modify-write.
    if (shard != 0) {
        ShardOwnerAdd(b.count, count);
        ShardOwnerAdd(b.bytes, bytes);
    } else {
        b.count.fetch_add(count, std::memory_order_seq_cst);
        b.bytes.fetch_add(bytes, std::memory_order_seq_cst);
    }
}

// Replaces the figures rather than adding to them, so callers pass current totals. A device key
// not seen before gets a new record, which may rehash the map; the caller must therefore hold the
// lock that the dump takes to walk it. For host figures the key is ignored.
void HistogramHoard::HistogramHoardSet(uint64_t allocated, uint64_t purged, const void* key, bool host)
{
    HistogramHoardRecord& rec = host ? m_host : m_dev[key];
    rec.allocated.store(allocated, std::memory_order_seq_cst);
    rec.purged.store(purged, std::memory_order_seq_cst);
}

// ---- the histogram ----------------------------------------------------------

ContextMemoryHistogram::ContextMemoryHistogram(bool processWide) : m_processWide(processWide)
{
    uint32_t enabled = 0;
    for (uint32_t ch = 0; ch < HISTOGRAM_CHANNELS; ++ch) {
        for (uint32_t u = 0; u < MEM_USAGE_COUNT; ++u) {
            // A disabled cell is never given shards. An update sent to one would still be counted
            // in its m_buckets, but the report skips it.
            if (histogramTagTable[ch][u].enabled) {
                ++enabled;
                if (ch == 0 && u == MEM_USAGE_HOST) {
                    // The default host callbacks count host slab blocks by class.
                    m_cells[ch][u].SetFixedSizes(HOST_SLAB_BLOCK_SIZE, HOST_SLAB_CLASSES);
                }
                m_cells[ch][u].Init();
                m_cells[ch][u].SetHistogramLabel(histogramTagTable[ch][u].label);
            }
        }
    }
    // The buffer, sized by the number of enabled cells, and the cells themselves must be ready
    // before ContextHistogramInit, because the thread it starts uses both.
    HistogramDumpDataInit(enabled);
    ContextHistogramInit();
    if (m_processWide) {
        isTerminated.store(0, std::memory_order_release);
    }
}

ContextMemoryHistogram::~ContextMemoryHistogram()
{
    // Joining the thread comes first, since it may be writing a report into the buffer that the
    // next call frees.
    ContextHistogramTerm();
    HistogramDumpDataTerm();
    if (m_processWide) {
        // Both flags are raised in the body, and so before the cells and their shards are
        // destroyed as members. The first turns off the inline host route, the second the
        // accounting through MemoryHistogram.
        MemoryHistogram::s_hostInlineOff.store(true, std::memory_order_release);
        isTerminated.store(1, std::memory_order_release);
    }
}

void ContextMemoryHistogram::HistogramDumpDataInit(uint32_t enabledCells)
{
    // With the labels above, 37 cells are enabled, which gives 37 * 3664 + 400 = 135968 bytes. A
    // report that outgrows the buffer is not sent, so longer labels or lines need these constants
    // checked again.
    uint64_t capacity = enabledCells * HISTOGRAM_CELL_DUMP_BYTES + HISTOGRAM_DUMP_EXTRA_BYTES;
    m_dumpBuffer = static_cast<char*>(malloc(capacity));
    if (m_dumpBuffer == nullptr) {
        KREL_LOG_WARN(LOG_MODULE_MMNGR, "HistogramDumpDataInit RawAlloc failed");
        // A zero capacity and a null buffer make HistogramDumpSnprintf fail on its first call. The
        // thread still runs, but its reports are dropped and CopyDump answers 0.
        m_dumpCapacity = 0;
        return;
    }
    m_dumpCapacity = capacity;
    m_dumpLength = 0;
}

void ContextMemoryHistogram::HistogramDumpDataTerm()
{
    free(m_dumpBuffer);
    m_dumpBuffer = nullptr;
    m_dumpCapacity = 0;
    m_dumpLength = 0;
}

void ContextMemoryHistogram::HistogramHoardSet(uint64_t allocated, uint64_t purged, const void* key, bool host)
{
    // The dump thread walks the device records; insertion must not overlap it.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_hoard.HistogramHoardSet(allocated, purged, key, host);
}

// The first context registered receives the reports; later ones are ignored while it stays, and
// are not remembered for when it leaves.
void ContextMemoryHistogram::RegisterBaseContext(Base::BaseMemory* context)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_baseContext == nullptr) {
        m_baseContext = context;
    }
}

// Does nothing for a context that is not the current one. The dump sends while holding the same
// mutex, so once this returns no report is being sent to the context, nor will be unless it
// registers again.
void ContextMemoryHistogram::UnregisterBaseContext(Base::BaseMemory* context)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_baseContext == context) {
        m_baseContext = nullptr;
    }
}

void ContextMemoryHistogram::ContextHistogramInit()
{
    sem_init(&m_dumpSem, 0, 0);
    m_exit.store(false, std::memory_order_release);
    m_dumpPending.store(false, std::memory_order_release);
    // Without the thread there are no periodic reports, but counting and direct calls of
    // ContextHistogramDump still work. The flag also tells ContextHistogramTerm whether there is a
    // thread to join.
    m_threadRunning = pthread_create(&m_thread, nullptr, HistogramDumpThread, this) == 0;
    if (m_threadRunning) {
        HistogramThreadSignal();
    }
}

void ContextMemoryHistogram::ContextHistogramTerm()
{
    if (m_threadRunning) {
        // The flag is set before the post, so the woken thread sees it. The post bypasses
        // HistogramThreadSignal, which would post nothing while a dump is pending, as one nearly
        // always is. A report already under way is finished before the join returns.
        m_exit.store(true, std::memory_order_release);
        sem_post(&m_dumpSem);
        pthread_join(m_thread, nullptr);
        m_threadRunning = false;
    }
    sem_destroy(&m_dumpSem);
}

// Asks for a report. While one is pending further requests merge into it, so requests do not pile
// up on the semaphore.
void ContextMemoryHistogram::HistogramThreadSignal()
{
    bool expected = false;
    if (m_dumpPending.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
        sem_post(&m_dumpSem);
    }
}

void* ContextMemoryHistogram::HistogramDumpThread(void* arg)
{
    ContextMemoryHistogram* self = static_cast<ContextMemoryHistogram*>(arg);
    (void)MmngrTls::GetAllocatorTlsIndex();
    pthread_setname_np(pthread_self(), "histogram-dump");
    // Each pass takes one post, waits up to a second, then posts for the next pass and writes the
    // report. The period is thus one second plus the time the report takes, and a signal from
    // elsewhere during the wait does not shorten it.
    for (;;) {
        while (sem_wait(&self->m_dumpSem) != 0 && errno == EINTR) {
        }
        if (self->m_exit.load(std::memory_order_acquire)) {
            break;
        }
        // Sleep one second, but leave at once when asked to stop.
        struct timespec deadline;
        // sem_timedwait takes an absolute time on CLOCK_REALTIME, so the deadline has to be read
        // from that clock.
        clock_gettime(CLOCK_REALTIME, &deadline);
        deadline.tv_sec += 1;
        if (sem_timedwait(&self->m_dumpSem, &deadline) == 0) {
            // Only the stop request posts while a dump is pending.
            if (self->m_exit.load(std::memory_order_acquire)) {
                break;
            }
        }
        bool expected = true;
        // The pending mark is cleared first, because HistogramThreadSignal posts only when it goes
        // from false to true. If another thread signals between the two calls, its post serves the
        // next pass and the call here adds none.
        if (self->m_dumpPending.compare_exchange_strong(expected, false, std::memory_order_acq_rel)) {
            self->HistogramThreadSignal();
            self->ContextHistogramDump();
        }
    }
    return nullptr;
}

// Appends one formatted piece to the report. A failure sticks until the next report starts:
// otherwise a short piece could still fit after a longer one was lost, leaving a gap in the text.
bool ContextMemoryHistogram::HistogramDumpSnprintf(const char* format, ...)
{
    if (m_dumpFailed || m_dumpBuffer == nullptr || m_dumpLength >= m_dumpCapacity) {
        m_dumpFailed = true;
        return false;
    }
    uint64_t remaining = m_dumpCapacity - m_dumpLength;
    va_list args;
    va_start(args, format);
    // The limit of remaining - 1 leaves room for the terminator. m_dumpLength does not count it,
    // so the next piece overwrites it and the text runs on.
    int written = vsnprintf_s(m_dumpBuffer + m_dumpLength, remaining, remaining - 1, format, args);
    va_end(args);
    if (written < 0 || static_cast<uint64_t>(written) >= remaining) {
        m_dumpFailed = true;
        return false;
    }
    m_dumpLength += static_cast<uint64_t>(written);
    return true;
}

// The result may exceed what was copied: for a report of 10000 bytes and a capacity of 4096, it
// copies 4096 and answers 10000, so the caller can tell that its buffer was short. A capacity of 0
// asks for the length alone and leaves out untouched. No terminator is added.
uint64_t ContextMemoryHistogram::CopyDump(char* out, uint64_t capacity)
{
    std::lock_guard<std::mutex> dumpLock(m_dumpMutex);
    if (m_dumpBuffer == nullptr) {
        return 0;
    }
    uint64_t copied = m_dumpLength < capacity ? m_dumpLength : capacity;
    if (copied != 0 && memcpy_s(out, capacity, m_dumpBuffer, copied) != SECUREC_EOK) {
        return 0;
    }
    return m_dumpLength;
}

// Holds m_dumpMutex throughout and takes m_mutex inside it. Code that needs both must keep this
// order, or it could deadlock with a running report.
void ContextMemoryHistogram::ContextHistogramDump()
{
    std::lock_guard<std::mutex> dumpLock(m_dumpMutex);
    m_dumpLength = 0;
    m_dumpFailed = false;
    HistogramDumpSnprintf("%s\n", OsupProcessBaseName());

    uint64_t deviceUsed = 0;
    uint64_t hostUsed = 0;
    for (uint32_t ch = 0; ch < HISTOGRAM_CHANNELS; ++ch) {
        for (uint32_t u = 0; u < MEM_USAGE_COUNT; ++u) {
            if (!histogramTagTable[ch][u].enabled) {
                continue;
            }
            const Histogram& cell = m_cells[ch][u];
            uint32_t index[HISTOGRAM_BUCKETS];
            uint64_t counts[HISTOGRAM_BUCKETS];
            uint64_t bytes[HISTOGRAM_BUCKETS];
            uint32_t n = 0;
            uint64_t total = 0;
            const HistogramBucket* buckets = cell.GetHistogramRecord();
            for (uint32_t k = 0; k < HISTOGRAM_BUCKETS; ++k) {
                uint64_t count = buckets[k].count.load(std::memory_order_seq_cst);
                // Packs the non-empty buckets to the front of the local arrays, so the total can
                // be printed in the heading before the lines. Three live 100-byte blocks give one
                // line, with bucket 7, count 3 and 300 bytes.
                if (count == 0) {
                    continue;
                }
                index[n] = k;
                counts[n] = count;
                bytes[n] = buckets[k].bytes.load(std::memory_order_seq_cst);
                total += bytes[n];
                ++n;
            }
            HistogramDumpSnprintf("%s (Total memory: %lu)\n", cell.GetHistogramLabel().c_str(),
                                  static_cast<unsigned long>(total));
            if (n == 0) {
                HistogramDumpSnprintf(" (empty)\n");
            }
            for (uint32_t i = 0; i < n; ++i) {
                HistogramDumpSnprintf(" %2u: %20llu / %lu\n", index[i], static_cast<unsigned long long>(counts[i]),
                                      static_cast<unsigned long>(bytes[i]));
            }
            HistogramDumpSnprintf("\n");
            // These cells are printed with their own totals but stay out of both sums of used
            // memory.
            if (u == MEM_USAGE_CQ || u == MEM_USAGE_EXTERNAL) {
                continue;
            }
            if (u == MEM_USAGE_HOST) {
                // A plain assignment is enough because the host row has a label for channel 0
                // alone. Enabling it for another channel would require adding up instead.
                hostUsed = total;
            } else {
                deviceUsed += total;
            }
        }
    }

    uint64_t devAllocated = 0;
    uint64_t devPurged = 0;
    {
        // Covers only the walk over the map, which an insertion could rehash. It must be released
        // before the lock further down, since std::mutex cannot be taken twice by one thread.
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto& entry : m_hoard.GetDevHistogramHoardRecord()) {
            devAllocated += entry.second.allocated.load(std::memory_order_seq_cst);
            devPurged += entry.second.purged.load(std::memory_order_seq_cst);
        }
    }
    HistogramHoardRecord& host = m_hoard.GetHostHistogramHoardRecord();
    uint64_t hostAllocated = host.allocated.load(std::memory_order_seq_cst);
    uint64_t hostPurged = host.purged.load(std::memory_order_seq_cst);

    HistogramDumpSnprintf("Total used memory(device): %lu\n", static_cast<unsigned long>(deviceUsed));
    HistogramDumpSnprintf("Total allocated memory(device): %lu\n", static_cast<unsigned long>(devAllocated));
    HistogramDumpSnprintf("Total purged memory(device): %lu\n", static_cast<unsigned long>(devPurged));
    HistogramDumpSnprintf("Total used memory(host): %lu\n", static_cast<unsigned long>(hostUsed));
    HistogramDumpSnprintf("Total allocated memory(host): %lu\n", static_cast<unsigned long>(hostAllocated));
    HistogramDumpSnprintf("Total purged memory(host): %lu\n", static_cast<unsigned long>(hostPurged));

    // An incomplete report is not sent. Its text up to the failed piece stays in the buffer, where
    // CopyDump can still read it.
    if (m_dumpFailed) {
        return;
    }
    // Held across the send, so that UnregisterBaseContext waits for it. AddProfileMem must
    // therefore not come back into a method that takes m_mutex.
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_baseContext != nullptr) {
        (void)m_baseContext->AddProfileMem(m_dumpBuffer, m_dumpLength);
    }
}

ContextMemoryHistogram* GetContextMemoryHistogram()
{
    return GetSingletonInstance<ContextMemoryHistogram>();
}

ContextMemoryHistogram* PeekContextMemoryHistogram()
{
    return PeekSingletonInstance<ContextMemoryHistogram>();
}

std::atomic<ContextMemoryHistogram*> MemoryHistogram::s_addHistogram{nullptr};
std::atomic<ContextMemoryHistogram*> MemoryHistogram::s_subHistogram{nullptr};
std::atomic<bool> MemoryHistogram::s_hostInlineOff{false};

// Reached while s_addHistogram is null. It also counts the block it was called for, which would
// otherwise be missing from the totals.
void MemoryHistogram::HistogramAddFirst(uint64_t size, MemoryUsageType usage, uint32_t channel)
{
    // Initialised once, even when threads race here, and a null result is kept as well: later adds
    // then come back here and return uncounted. Creating the histogram must not itself lead here,
    // since re-entering a static's initialiser is undefined.
    static ContextMemoryHistogram* const histogram = GetContextMemoryHistogram();
    if (histogram == nullptr) {
        return;
    }
    s_addHistogram.store(histogram, std::memory_order_release);
    if (ContextMemoryHistogram::isTerminated.load(std::memory_order_acquire) != 1) {
        histogram->HistogramAdd(size, usage, channel);
    }
}

// Has its own static and its own cached pointer, so until the first free s_subHistogram stays null
// even though adds have already found the histogram.
void MemoryHistogram::HistogramSubFirst(uint64_t size, MemoryUsageType usage, uint32_t channel)
{
    static ContextMemoryHistogram* const histogram = GetContextMemoryHistogram();
    if (histogram == nullptr) {
        return;
    }
    s_subHistogram.store(histogram, std::memory_order_release);
    if (ContextMemoryHistogram::isTerminated.load(std::memory_order_acquire) != 1) {
        histogram->HistogramSub(size, usage, channel);
    }
}

// Returns a reference, so that NoteHostBuckets can set the calling thread's pointer and
// ReleaseShard can clear it.
HistogramBucket*& MemoryHistogram::ThreadHostBuckets()
{
    return t_hostCaches.buckets;
}

// Gives the calling thread its inline route when the conditions hold. After a process's first host
// allocation s_subHistogram may still be null and nothing is noted; once a free has been counted
// too, the next call can store the pointer.
void MemoryHistogram::NoteHostBuckets()
{
    // Both operations must have found the one histogram: an operation whose
    // look-up failed never accounts, and the inline route would.
    ContextMemoryHistogram* histogram = s_addHistogram.load(std::memory_order_acquire);
    if (histogram == nullptr || histogram != s_subHistogram.load(std::memory_order_acquire) ||
        ContextMemoryHistogram::isTerminated.load(std::memory_order_acquire) == 1) {
        return;
    }
    // Null when the thread is on the shared shard or the cell has no shards, which keeps the
    // thread on the full route.
    ThreadHostBuckets() = histogram->GetCell(0, MEM_USAGE_HOST).OwnShardBuckets();
}

void MemoryHistogram::HostAccountAdd(uint64_t size)
{
    // The update has to come first: it is what claims a shard for a new thread, and
    // NoteHostBuckets can only note a shard already claimed.
    HistogramAdd(size, MEM_USAGE_HOST, 0);
    NoteHostBuckets();
}

void MemoryHistogram::HostAccountSub(uint64_t size)
{
    HistogramSub(size, MEM_USAGE_HOST, 0);
    NoteHostBuckets();
}

}  // namespace Mmngr
