// Bookkeeping containers of the memory manager.  They grow in fixed blocks
// and never move an element once it exists, so references handed out stay
// valid for the container's lifetime and readers need no lock.  Blocks come
// from the C library allocator: these containers sit below the memory
// manager's own allocators.
#ifndef UMD_MMNGR_MMNGR_CONTAINER_H
#define UMD_MMNGR_MMNGR_CONTAINER_H

#include <sched.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <new>
#include <thread>
#include <type_traits>

#include "umd/mmngr/mmngr_types.h"
#include "umd/utils/core/bits.h"

namespace Mmngr {

enum ThreadStsEvt : int {
    THREAD_STS_EVT_NONE = 0,
    THREAD_STS_EVT_EXIT = 1,
};

struct Notifier {
    std::function<void(int, ThreadStsEvt)> callback;
    std::mutex mutex;
};

// Block of an indexed container.
template <typename T, uint32_t N>
struct CommArray {
    T elems[N];
    uint32_t start;

    void SetStart(uint32_t s) { start = s; }
    T& operator[](uint32_t i) { return elems[i]; }
};

// States of a slot of the slot arrays below.  A state changes only by
// compare-and-set, and a slot held busy is touched by its claimer alone.
enum MmngrSlotState : int32_t { MMNGR_SLOT_FREE = 1, MMNGR_SLOT_VALID = 2, MMNGR_SLOT_BUSY = 3 };

// Moves a slot's state from `from` to busy; with wait, a slot another thread
// holds busy is waited for, as what it does with the slot is not settled yet.
inline bool MmngrClaimSlot(std::atomic<int32_t>& st, int32_t from, bool wait)
{
    for (;;) {
        int32_t seen = from;
        if (st.compare_exchange_strong(seen, MMNGR_SLOT_BUSY, std::memory_order_acq_rel)) {
            return true;
        }
        if (!wait || seen != MMNGR_SLOT_BUSY) {
            return false;
        }
        std::this_thread::yield();
    }
}

// Block of a slot container: values, bitmap hint and the per-slot status
// word that is the truth of every state change.
template <typename T, uint32_t N>
struct MmngrLLArray {
    static_assert(N % 64 == 0, "slot blocks hold whole bitmap words");
    static constexpr uint32_t WORDS = N / 64;
    enum : int32_t { SLOT_FREE = MMNGR_SLOT_FREE, SLOT_VALID = MMNGR_SLOT_VALID, SLOT_BUSY = MMNGR_SLOT_BUSY };

    T values[N];
    uint32_t start;
    std::atomic<uint64_t> bitmap[WORDS];
    std::atomic<int32_t> status[N];

    MmngrLLArray() : start(0)
    {
        for (uint32_t i = 0; i < N; ++i) {
            values[i] = T();
            status[i].store(SLOT_FREE, std::memory_order_relaxed);
        }
        for (uint32_t w = 0; w < WORDS; ++w) {
            bitmap[w].store(0, std::memory_order_relaxed);
        }
    }

    void SetStart(uint32_t s) { start = s; }
    T& operator[](uint32_t i) { return values[i]; }
    int32_t GetStatus(uint32_t i) const { return status[i].load(std::memory_order_acquire); }

    uint64_t SetBitmap(uint32_t word, uint32_t bit, bool set)
    {
        uint64_t oldv = bitmap[word].load(std::memory_order_acquire);
        for (;;) {
            uint64_t newv = set ? (oldv | (1ULL << bit)) : (oldv & ~(1ULL << bit));
            if (bitmap[word].compare_exchange_weak(oldv, newv, std::memory_order_acq_rel,
                                                   std::memory_order_acquire)) {
                return newv;
            }
        }
    }
    uint64_t SetBitmap(uint32_t i, bool set) { return SetBitmap(i / 64, i % 64, set); }

    // 0 placed, 1 placed and the word is now full, 2 no free slot here.
    template <typename Fill>
    int SearchForFreeSlot(Fill&& fill)
    {
        return ClaimEach(SLOT_FREE, [&](uint32_t w, uint32_t b, uint32_t s) {
            fill(start + s, values[s]);
            uint64_t now = SetBitmap(w, b, true);
            status[s].store(SLOT_VALID, std::memory_order_release);
            return now == ~0ULL ? 1 : 0;
        });
    }

    // 0 taken, 1 taken and the word is now empty, 2 nothing accepted here.
    template <typename Test>
    int SearchForValidSlot(Test&& test)
    {
        return ClaimEach(SLOT_VALID, [&](uint32_t w, uint32_t b, uint32_t s) {
            if (!test(values[s])) {
                status[s].store(SLOT_VALID, std::memory_order_release);
                return kScanOn;
            }
            uint64_t now = SetBitmap(w, b, false);
            status[s].store(SLOT_FREE, std::memory_order_release);
            return now == 0 ? 1 : 0;
        });
    }

    // Whether slot i is valid and holds the expected value.  The value is
    // read only while the slot is claimed: a slot being filled or emptied
    // is waited out, as its value is not settled yet.
    bool SlotHolds(uint32_t i, const T& expected)
    {
        if (!MmngrClaimSlot(status[i], SLOT_VALID, true)) {
            return false;
        }
        bool same = values[i] == expected;
        status[i].store(SLOT_VALID, std::memory_order_release);
        return same;
    }

    // Empties slot i only if it still holds the expected value.  A slot
    // another thread holds busy is waited for: it may only be looking at
    // the value, which then stays, and a caller told "no" would take the
    // value for gone.
    bool IsSlotToBeReleased(uint32_t i, const T& expected)
    {
        if (!MmngrClaimSlot(status[i], SLOT_VALID, true)) {
            return false;
        }
        if (!(values[i] == expected)) {
            status[i].store(SLOT_VALID, std::memory_order_release);
            return false;
        }
        EmptyClaimed(i);
        return true;
    }

    // Empties every valid slot, handing each value to visit first.
    template <typename Visit>
    void SearchAllValidSlotAndFree(Visit&& visit)
    {
        (void)ClaimEach(SLOT_VALID, [&](uint32_t w, uint32_t b, uint32_t s) {
            visit(values[s]);
            SetBitmap(w, b, false);
            status[s].store(SLOT_FREE, std::memory_order_release);
            return kScanOn;
        });
    }

    // Empties slot i whatever it holds; false when it was not valid.
    bool ReleaseSlot(uint32_t i)
    {
        if (!MmngrClaimSlot(status[i], SLOT_VALID, false)) {
            return false;
        }
        EmptyClaimed(i);
        return true;
    }

private:
    static constexpr int kScanOn = -1;

    // Claims, lowest first, each slot whose bitmap bit is set (from valid)
    // or clear (from free) and whose state is still `from`, and hands it to
    // visit(word, bit, slot), which settles the slot's next state.  The scan
    // ends with the first result of visit other than kScanOn; 2 when none.
    template <typename Visit>
    int ClaimEach(int32_t from, Visit&& visit)
    {
        for (uint32_t w = 0; w < WORDS; ++w) {
            uint64_t candidates = bitmap[w].load(std::memory_order_acquire);
            if (from == SLOT_FREE) {
                candidates = ~candidates;
            }
            while (candidates != 0) {
                uint32_t b = CtzU64(candidates);
                candidates &= ~(1ULL << b);
                uint32_t s = w * 64 + b;
                if (!MmngrClaimSlot(status[s], from, false)) {
                    continue;
                }
                int r = visit(w, b, s);
                if (r != kScanOn) {
                    return r;
                }
            }
        }
        return 2;
    }

    void EmptyClaimed(uint32_t i)
    {
        values[i] = T();
        SetBitmap(i, false);
        status[i].store(SLOT_FREE, std::memory_order_release);
    }
};

// Slot array whose slots threads mostly use apart, each thread in a group
// of its own: every group of GROUP slots keeps its states and values in one
// cache line, so that threads working in different groups share no line.
// The protocol is MmngrLLArray's (states change only by compare-and-set,
// and a claimed slot is touched by its claimer alone), without the bitmap:
// a search reads a group's states instead, which lie in the line it is
// about to claim from anyway, where a bitmap shared by all groups would be
// written by every thread on every fill and take.  Searches start at a
// group the caller chooses and wrap around.
template <typename T, uint32_t N>
class MmngrLLLineArray {
    static_assert(sizeof(T) == sizeof(int32_t), "a group's states and values fill one line");

public:
    enum : int32_t { SLOT_FREE = MMNGR_SLOT_FREE, SLOT_VALID = MMNGR_SLOT_VALID, SLOT_BUSY = MMNGR_SLOT_BUSY };
    static constexpr uint32_t GROUP = 8;
    static constexpr uint32_t GROUPS = N / GROUP;
    static_assert(N % GROUP == 0, "whole groups");

    MmngrLLLineArray()
    {
        for (Group& g : m_groups) {
            for (uint32_t j = 0; j < GROUP; ++j) {
                g.status[j].store(SLOT_FREE, std::memory_order_relaxed);
                g.values[j] = T();
            }
        }
    }

    T& operator[](uint32_t i) { return m_groups[i / GROUP].values[i % GROUP]; }
    int32_t GetStatus(uint32_t i) const
    {
        return m_groups[i / GROUP].status[i % GROUP].load(std::memory_order_acquire);
    }

    // fill(slot number, value&) on the first free slot from group first on;
    // 0 placed, 2 no free slot.
    template <typename Fill>
    int SearchForFreeSlot(Fill&& fill, uint32_t firstGroup = 0)
    {
        return Search(firstGroup, SLOT_FREE, [&](uint32_t s, T& value) {
            fill(s, value);
            return SLOT_VALID;
        });
    }

    // test(value&) on valid slots from group first on; true takes the value
    // out: 0 taken, 2 nothing accepted.
    template <typename Test>
    int SearchForValidSlot(Test&& test, uint32_t firstGroup = 0)
    {
        return Search(firstGroup, SLOT_VALID, [&](uint32_t, T& value) {
            return test(value) ? SLOT_FREE : SLOT_VALID;
        });
    }

    // Whether slot i is valid and holds the expected value.  The value is
    // read only while the slot is claimed: a slot being filled or emptied
    // is waited out, as its value is not settled yet.
    bool SlotHolds(uint32_t i, const T& expected)
    {
        std::atomic<int32_t>& st = m_groups[i / GROUP].status[i % GROUP];
        if (!MmngrClaimSlot(st, SLOT_VALID, true)) {
            return false;
        }
        bool same = m_groups[i / GROUP].values[i % GROUP] == expected;
        st.store(SLOT_VALID, std::memory_order_release);
        return same;
    }

    // Empties slot i only if it still holds the expected value.  A slot
    // another thread holds busy is waited for: it may only be looking at
    // the value, which then stays, and a caller told "no" would take the
    // value for gone.
    bool IsSlotToBeReleased(uint32_t i, const T& expected)
    {
        std::atomic<int32_t>& st = m_groups[i / GROUP].status[i % GROUP];
        if (!MmngrClaimSlot(st, SLOT_VALID, true)) {
            return false;
        }
        T& value = m_groups[i / GROUP].values[i % GROUP];
        if (!(value == expected)) {
            st.store(SLOT_VALID, std::memory_order_release);
            return false;
        }
        value = T();
        st.store(SLOT_FREE, std::memory_order_release);
        return true;
    }

    // Empties every valid slot, handing each value to visit first.
    template <typename Visit>
    void SearchAllValidSlotAndFree(Visit&& visit)
    {
        for (Group& g : m_groups) {
            for (uint32_t j = 0; j < GROUP; ++j) {
                if (MmngrClaimSlot(g.status[j], SLOT_VALID, false)) {
                    visit(g.values[j]);
                    g.status[j].store(SLOT_FREE, std::memory_order_release);
                }
            }
        }
    }

private:
    struct alignas(64) Group {
        std::atomic<int32_t> status[GROUP];
        T values[GROUP];
    };

    // visit(slot number, value&) on each slot claimed from state `from`
    // returns the slot's next state; the search ends at the first that
    // leaves `from`.
    template <typename Visit>
    int Search(uint32_t firstGroup, int32_t from, Visit&& visit)
    {
        for (uint32_t k = 0; k < GROUPS; ++k) {
            Group& g = m_groups[(firstGroup + k) % GROUPS];
            for (uint32_t j = 0; j < GROUP; ++j) {
                // A plain look first: claiming writes the line even when
                // the slot turns out to be in another state.
                if (g.status[j].load(std::memory_order_relaxed) != from || !MmngrClaimSlot(g.status[j], from, false)) {
                    continue;
                }
                int32_t next = visit(static_cast<uint32_t>(&g - m_groups) * GROUP + j, g.values[j]);
                g.status[j].store(next, std::memory_order_release);
                if (next != from) {
                    return 0;
                }
            }
        }
        return 2;
    }

    Group m_groups[GROUPS];
};

// Growable base: a list of blocks, appended under a mutex and published by
// the capacity.  Readers load the capacity first and never walk past the
// blocks it covers.
template <typename Block, uint32_t N>
class MmngrBaseContainer {
    struct Node {
        Block block;
        std::atomic<Node*> next;
    };

public:
    explicit MmngrBaseContainer(uint32_t initialCapacity)
    {
        if (initialCapacity > 0) {
            uint32_t index = initialCapacity - 1;
            (void)Expand(index);
        }
    }
    ~MmngrBaseContainer()
    {
        Node* node = m_head.load(std::memory_order_acquire);
        m_head.store(nullptr, std::memory_order_relaxed);
        m_tail = nullptr;
        while (node != nullptr) {
            Node* next = node->next.load(std::memory_order_acquire);
            DestroyListItem(&node->block);
            free(node);
            node = next;
        }
    }
    MmngrBaseContainer(const MmngrBaseContainer&) = delete;
    MmngrBaseContainer& operator=(const MmngrBaseContainer&) = delete;

    uint32_t GetCapacity() const { return m_capacity.load(std::memory_order_acquire); }

    // Grows until the capacity exceeds index; index receives the capacity.
    ErrorCode Expand(uint32_t& index)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        uint32_t cap = m_capacity.load(std::memory_order_acquire);
        bool appended = false;
        ErrorCode result = EC_SUCCESS;
        while (index >= cap) {
            Node* node = CreateNode();
            if (node == nullptr) {
                result = EC_OUT_OF_HOST_MEMORY;
                break;
            }
            node->block.SetStart(cap);
            if (m_tail == nullptr) {
                m_head.store(node, std::memory_order_release);
            } else {
                m_tail->next.store(node, std::memory_order_release);
            }
            m_tail = node;
            cap += N;
            appended = true;
        }
        // Blocks already linked are published even when a later one failed,
        // so that no two blocks ever carry the same start index.
        if (appended) {
            m_capacity.store(cap, std::memory_order_release);
        }
        if (result == EC_SUCCESS) {
            index = cap;
        }
        return result;
    }

    // Block k of the list; k * N must lie below the capacity the caller read.
    Block* GetBlock(uint32_t k) const
    {
        Node* node = m_head.load(std::memory_order_acquire);
        while (k-- > 0) {
            node = node->next.load(std::memory_order_acquire);
        }
        return &node->block;
    }

    // Calls visit(block) for each block covering indices [from, to).
    template <typename Visit>
    bool WalkBlocks(uint32_t from, uint32_t to, Visit&& visit) const
    {
        Node* node = m_head.load(std::memory_order_acquire);
        for (uint32_t covered = 0; node != nullptr && covered < to; covered += N) {
            if (covered >= from && visit(&node->block)) {
                return true;
            }
            node = node->next.load(std::memory_order_acquire);
        }
        return false;
    }

    static void DestroyListItem(Block* block) { block->~Block(); }

private:
    static Node* CreateNode()
    {
        void* mem = malloc(sizeof(Node));
        if (mem == nullptr) {
            return nullptr;
        }
        memset(mem, 0, sizeof(Node));
        Node* node = static_cast<Node*>(mem);
        new (&node->block) Block();
        new (&node->next) std::atomic<Node*>(nullptr);
        return node;
    }

    std::atomic<uint32_t> m_capacity{0};
    std::atomic<Node*> m_head{nullptr};
    Node* m_tail = nullptr;
    std::mutex m_mutex;
};

template <typename T, uint32_t N>
class MmngrIdxedContainer {
public:
    explicit MmngrIdxedContainer(uint32_t initialCapacity = N) : m_base(initialCapacity) {}
    ~MmngrIdxedContainer() {}

    uint32_t GetCapacity() const { return m_base.GetCapacity(); }

    // Element i, growing the container first; null when growth failed.
    T* At(uint32_t i)
    {
        if (i >= m_base.GetCapacity()) {
            uint32_t index = i;
            if (m_base.Expand(index) != EC_SUCCESS && i >= m_base.GetCapacity()) {
                return nullptr;
            }
        }
        return &(*m_base.GetBlock(i / N))[i % N];
    }

    // Element i; the container must be able to grow to i (aborts otherwise,
    // as there is no element to hand back).
    T& operator[](uint32_t i)
    {
        T* elem = At(i);
        if (elem == nullptr) {
            abort();
        }
        return *elem;
    }

private:
    MmngrBaseContainer<CommArray<T, N>, N> m_base;
};

template <typename T, uint32_t N>
class MmngrLLContainer {
public:
    using Block = MmngrLLArray<T, N>;

    explicit MmngrLLContainer(uint32_t initialCapacity = N) : m_base(initialCapacity) {}

    uint32_t GetCapacity() const { return m_base.GetCapacity(); }

    // fill(index, slot&) is called once on a slot this thread has claimed.
    template <typename Fill>
    ErrorCode SearchForFreeSlot(Fill&& fill)
    {
        uint32_t cap = m_base.GetCapacity();
        Block* hint = m_freeHint.load(std::memory_order_acquire);
        if (hint != nullptr && hint->SearchForFreeSlot(fill) != 2) {
            return EC_SUCCESS;
        }
        if (WalkFree(0, cap, fill)) {
            return EC_SUCCESS;
        }
        // Grow and search the new blocks.  Other threads may fill a new
        // block before this one reaches it, so only failed growth (memory
        // exhaustion) ends the search, after three attempts.
        uint32_t searched = cap;
        int failedGrowths = 0;
        while (failedGrowths < 3) {
            cap = m_base.GetCapacity();
            if (WalkFree(searched, cap, fill)) {
                return EC_SUCCESS;
            }
            searched = cap;
            uint32_t index = cap;
            if (m_base.Expand(index) != EC_SUCCESS) {
                ++failedGrowths;
            }
        }
        return EC_FAILURE;
    }

    // test(slot&) -> bool is offered valid slots; true takes the value out.
    template <typename Test>
    ErrorCode SearchForValidSlot(Test&& test)
    {
        uint32_t cap = m_base.GetCapacity();
        if (cap == 0) {
            return EC_FAILURE;
        }
        Block* hint = m_validHint.load(std::memory_order_acquire);
        if (hint != nullptr && hint->SearchForValidSlot(test) != 2) {
            return EC_SUCCESS;
        }
        bool found = WalkSearch(0, cap, m_validHint, m_freeHint,
                                [&](Block* block) { return block->SearchForValidSlot(test); });
        return found ? EC_SUCCESS : EC_FAILURE;
    }

    // Slot i without growth; i must lie below the capacity.
    T& operator[](uint32_t i) { return (*m_base.GetBlock(i / N))[i % N]; }

    // Empties slot i; false when it is out of range or not valid.
    bool ReleaseSlot(uint32_t i)
    {
        if (i >= m_base.GetCapacity()) {
            return false;
        }
        return m_base.GetBlock(i / N)->ReleaseSlot(i % N);
    }

private:
    template <typename Fill>
    bool WalkFree(uint32_t from, uint32_t to, Fill& fill)
    {
        return WalkSearch(from, to, m_freeHint, m_validHint,
                          [&](Block* block) { return block->SearchForFreeSlot(fill); });
    }

    // Offers the blocks covering [from, to) to search(block) until one
    // answers.  That block becomes the hint of the same search (`same`), or,
    // when the answer left its word full after a fill or empty after a take,
    // the hint of the opposite search (`turned`).
    template <typename Search>
    bool WalkSearch(uint32_t from, uint32_t to, std::atomic<Block*>& same, std::atomic<Block*>& turned,
                    Search&& search)
    {
        return m_base.WalkBlocks(from, to, [&](Block* block) {
            int r = search(block);
            if (r == 2) {
                return false;
            }
            (r == 1 ? turned : same).store(block, std::memory_order_release);
            return true;
        });
    }

    MmngrBaseContainer<Block, N> m_base;
    std::atomic<Block*> m_freeHint{nullptr};
    std::atomic<Block*> m_validHint{nullptr};
};

// Per-processor copies of a small record, for state that many threads
// update and few read: each thread works on the copy of the processor it
// runs on, so that threads on different processors write different cache
// lines.  A thread that moves to another processor merely uses that copy,
// so every copy is still shared and needs its own synchronisation.  Each
// copy lies in a stride of two cache lines, behind a line of padding: the
// owner of the container may live in memory aligned to less than a line,
// and no copy then shares a line with its neighbour or with the members
// around the container.
constexpr uint32_t MMNGR_SHARDS = 16;
constexpr uint32_t MMNGR_SHARD_STRIDE = 128;

inline uint32_t MmngrShardIndex()
{
    int cpu = sched_getcpu();
    return cpu < 0 ? 0 : static_cast<uint32_t>(cpu) % MMNGR_SHARDS;
}

template <typename T>
class MmngrShards {
    static_assert(sizeof(T) <= MMNGR_SHARD_STRIDE / 2, "a copy fits in one line of its stride");
    struct Slot {
        T value;
        unsigned char pad[MMNGR_SHARD_STRIDE - sizeof(T)];
    };

public:
    T& operator[](uint32_t i) { return m_slots[i].value; }
    const T& operator[](uint32_t i) const { return m_slots[i].value; }
    T& Local() { return m_slots[MmngrShardIndex()].value; }

private:
    unsigned char m_lead[MMNGR_SHARD_STRIDE / 2];
    Slot m_slots[MMNGR_SHARDS];
};

// Fault injection for tests: the next n node allocations of every lock-free
// list fail as if the C heap were exhausted.
void MmngrLLlistFailNextAllocs(int n);
bool MmngrLLlistShouldFailAlloc();

// Lock-free last-in-first-out list; nodes come from the C library allocator
// so that queuing a cross-thread free never re-enters the memory manager.
template <typename T>
class MmngrLLlist {
public:
    struct Node {
        T value;
        Node* next;
    };

    MmngrLLlist() = default;
    ~MmngrLLlist() { ReleaseNodes(m_head.exchange(nullptr, std::memory_order_acq_rel)); }
    MmngrLLlist(const MmngrLLlist&) = delete;
    MmngrLLlist& operator=(const MmngrLLlist&) = delete;

    ErrorCode AtomicPushFront(const T& value)
    {
        Node* node = MmngrLLlistShouldFailAlloc() ? nullptr : static_cast<Node*>(malloc(sizeof(Node)));
        if (node == nullptr) {
            return EC_OUT_OF_HOST_MEMORY;
        }
        new (node) Node{value, nullptr};
        Node* head = m_head.load(std::memory_order_acquire);
        do {
            node->next = head;
        } while (!m_head.compare_exchange_weak(head, node, std::memory_order_acq_rel,
                                               std::memory_order_acquire));
        return EC_SUCCESS;
    }

    // Detaches the whole list, newest first.
    Node* AtomicAcquireWhole()
    {
        Node* head = m_head.load(std::memory_order_acquire);
        while (head != nullptr && !m_head.compare_exchange_weak(head, nullptr, std::memory_order_acq_rel,
                                                                std::memory_order_acquire)) {
        }
        return head;
    }

    static void ReleaseNodes(Node* chain)
    {
        while (chain != nullptr) {
            Node* next = chain->next;
            chain->~Node();
            free(chain);
            chain = next;
        }
    }

    bool IsEmpty() const { return m_head.load(std::memory_order_acquire) == nullptr; }

private:
    std::atomic<Node*> m_head{nullptr};
};

}  // namespace Mmngr

#endif
