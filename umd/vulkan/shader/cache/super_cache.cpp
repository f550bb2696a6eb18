/*
 * Keeps byte values under byte keys in memory and in files that outlive the process, and adds
 * zlib-packed reads and writes for shader code on top. A set puts the value in the memory table
 * and a pending table; a writer, after a delay, swaps that table out and writes one file per key.
 * A get looks in memory, then in the process's own directory, then in a read-only preset. A
 * directory must be chosen before SuperCacheInit builds the store and starts a delayed cleaning
 * thread. One State holds everything: its state lock guards the memory and pending tables, its
 * disk lock writing and cleaning.
 */
#include "umd/vulkan/shader/cache/super_cache.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <mutex>  // std::lock_guard
#include <string_view>
#include <utility>

#include "umd/utils/containers/dlist.h"
#include "umd/utils/containers/unordered_map.h"
#include "umd/utils/config/mdc_switches.h"
#include "umd/utils/containers/vector.h"
#include "umd/utils/dbg/dbg_log.h"
#include "umd/utils/osup/osup.h"
#include "umd/utils/secure/securec.h"
#include "umd/vulkan/shader/cache/pipeline_cache.h"

extern "C" char* __progname;

namespace {

constexpr uint32_t ATTRIBUTE_SYSTEM_DIR = 0x800;
constexpr uint32_t ATTRIBUTE_PRODUCT_PRESET = 0x20000;
// A file starts with the 4 magic bytes, a 4-byte CRC and the 8-byte value size, so a value of 100
// bytes makes a file of 116. WriteFile and ReadFileAt must agree on this layout.
constexpr uint64_t FILE_HEADER_SIZE = 16;
// Two marks rather than one: after an eviction the table has about 5 MiB of room, so the sets that
// follow do not each have to evict again.
constexpr uint64_t MEMORY_HIGH = 0xA00000;
constexpr uint64_t MEMORY_LOW = 0x500000;
// SuperCacheInit does not open a chosen directory whose path has 256 characters or more; values
// then stay in memory.
constexpr size_t MAX_DIR_PATH = 256;
// Every path the cache builds: a resolved path (below PATH_MAX) with the
// cache's own suffix, or a prefix, a process name and that suffix.
constexpr size_t PATH_BUFFER = PATH_MAX + 64;
constexpr char MAGIC[4] = {'S', 'U', 'C', '$'};

// maxAge is in seconds and is held against a file's last access time. maxTotal is in bytes and is
// held against the sum of the files that are young enough to stay.
struct CleanPolicy {
    uint64_t maxAge;
    uint64_t maxTotal;
};
// Index 1 is 30 days (30 * 86400 = 2592000) and 150 MiB, index 2 is 3000 days and 200 MiB, index 3
// is 3000 days and 50 MiB. Index 0 puts the age threshold at the present moment, so files last
// accessed up to now are all doomed.
constexpr CleanPolicy POLICIES[4] = {
    {0, 0}, {2592000, 157286400}, {259200000, 209715200}, {259200000, 52428800}};

#define SUC_LOG(...) KREL_LOG_WARN(LOG_MODULE_BOOST, __VA_ARGS__)

ErrorCode SucNoMemory()
{
    return LogFail(EC_OUT_OF_HOST_MEMORY, LOG_LEVEL_WARNING, LOG_MODULE_BOOST, "[SUC] malloc failed.");
}

// Prints into a fixed buffer; false (and an empty buffer) when the text
// does not fit.
template <size_t N>
__attribute__((format(printf, 2, 3))) bool Format(char (&out)[N], const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const int n = vsprintf_s(out, N, format, args);
    va_end(args);
    return n >= 0;
}

// Owns one descriptor, with -1 for none. Declaring the moves leaves the type without copies, so
// two objects cannot close the same descriptor.
struct ScopedFd {
    int fd = -1;
    ScopedFd() = default;
    explicit ScopedFd(int f) : fd(f) {}
    ScopedFd(ScopedFd&& o) noexcept : fd(o.fd) { o.fd = -1; }
    // Closes the held descriptor before taking the new one. OpenTrustedTree uses this to let go of
    // each parent as it steps down, and WriteFile to retry an open into the same variable.
    ScopedFd& operator=(ScopedFd&& o) noexcept
    {
        if (this != &o) {
            Close();
            fd = o.fd;
            o.fd = -1;
        }
        return *this;
    }
    ~ScopedFd() { Close(); }
    void Close()
    {
        if (fd >= 0) {
            close(fd);
            fd = -1;
        }
    }
    bool Valid() const { return fd >= 0; }
};

// A directory is trusted when it belongs to the expected owner and no one
// else may write into it.
bool IsTrustedDir(int fd, uid_t owner)
{
    // Asks about the open descriptor, not a path, so the directory checked is the one used
    // afterwards even if its name is given to another in between. Mode 0755 passes, 0775 does not.
    struct stat st {};
    return fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == owner && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Opens base, then walks (creating with 0700 when asked) every non-empty
// component of below without following links, each of which must be
// trusted.
ScopedFd OpenTrustedTree(const char* base, const char* below, uid_t owner, bool create)
{
    ScopedFd fd(open(base[0] == '\0' ? "/" : base, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.Valid()) {
        return ScopedFd();
    }
    const char* at = below;
    while (*at != '\0') {
        const char* slash = std::strchr(at, '/');
        const size_t length = slash == nullptr ? std::strlen(at) : static_cast<size_t>(slash - at);
        const char* next = slash == nullptr ? at + length : slash + 1;
        // Doubled and trailing slashes give empty components: "a//b" is walked as a, then b. The
        // product preset path is built with such a doubled slash.
        if (length == 0) {
            at = next;
            continue;
        }
        // Longer than a name can be: no such directory can exist or be made.
        char part[NAME_MAX + 1];
        if (length > NAME_MAX) {
            return ScopedFd();
        }
        if (memcpy_s(part, sizeof(part), at, length) != 0) {
            return ScopedFd();
        }
        part[length] = '\0';
        // A ".." would climb out of the tree being checked, so the whole path is refused instead
        // of being normalised.
        if (std::strcmp(part, ".") == 0 || std::strcmp(part, "..") == 0) {
            return ScopedFd();
        }
        // An existing name is no error here, whatever it is: the open below fails unless it is a
        // real directory, and IsTrustedDir then checks its owner and mode.
        if (create && mkdirat(fd.fd, part, 0700) != 0 && errno != EEXIST) {
            return ScopedFd();
        }
        ScopedFd child(openat(fd.fd, part, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!child.Valid() || !IsTrustedDir(child.fd, owner)) {
            return ScopedFd();
        }
        fd = std::move(child);
        at = next;
    }
    return fd;
}

// Loops because read may return fewer bytes than asked, and retries when a signal interrupts it.
// End of file before length bytes counts as failure, and out may then be partly filled.
bool ReadAll(int fd, void* out, uint64_t length)
{
    auto* p = static_cast<uint8_t*>(out);
    while (length > 0) {
        const ssize_t n = read(fd, p, length);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) {
                continue;
            }
            return false;
        }
        p += n;
        length -= static_cast<uint64_t>(n);
    }
    return true;
}

// Loops over short writes as ReadAll does over short reads. After false, part of the data may
// already be in the file, which is why WriteFile removes the file on failure.
bool WriteAll(int fd, const void* in, uint64_t length)
{
    const auto* p = static_cast<const uint8_t*>(in);
    while (length > 0) {
        const ssize_t n = write(fd, p, length);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) {
                continue;
            }
            return false;
        }
        p += n;
        length -= static_cast<uint64_t>(n);
    }
    return true;
}

// A key in hex digits, the name of its file: the first two digits name the
// subdirectory, the rest the file in it.
struct HexKey {
    // The zeroed extra byte ends the text, so that text + 2 can be handed to openat as a file
    // name.
    char text[2 * SUPER_CACHE_MAX_KEY_SIZE + 1];
    uint32_t length;

    // The key may have at most SUPER_CACHE_MAX_KEY_SIZE bytes, which SuperCacheSet and
    // SuperCacheGet check first. The high half of a byte comes first: 0x3F becomes "3f". A 32-byte
    // key gives 64 digits, 2 for the subdirectory and 62 for the file name.
    HexKey(const void* key, uint64_t keyLength) : text{}, length(static_cast<uint32_t>(2 * keyLength))
    {
        static const char digits[] = "0123456789abcdef";
        for (uint64_t i = 0; i < keyLength; ++i) {
            const uint8_t b = static_cast<const uint8_t*>(key)[i];
            text[2 * i] = digits[b >> 4];
            text[2 * i + 1] = digits[b & 0xF];
        }
    }
    std::string_view View() const { return std::string_view(text, length); }
    bool operator==(const HexKey& other) const { return View() == other.View(); }
};

struct HexKeyHash {
    size_t operator()(const HexKey& key) const { return std::hash<std::string_view>()(key.View()); }
};

// An immutable value shared by the memory table and the pending and
// writing tables, which the writer reads without the state lock: the
// count is atomic, the bytes follow the header in the same block.
class Value {
public:
    Value() = default;
    Value(const Value& other) : m_block(other.m_block) { Acquire(); }
    Value(Value&& other) noexcept : m_block(other.m_block) { other.m_block = nullptr; }
    // Taking the argument by value covers both copy and move, self-assignment included: the old
    // block leaves in other and is released when the parameter is destroyed.
    Value& operator=(Value other) noexcept
    {
        std::swap(m_block, other.m_block);
        return *this;
    }
    ~Value() { Release(); }

    // A value of size bytes left for the caller to fill; without data when
    // the block cannot be had.
    static Value Make(const Core::HostMemAllocator& allocator, uint64_t size)
    {
        Value value;
        // The header and the bytes share one allocation, so their sum must not wrap round to a
        // small block that the caller would then overrun.
        if (size > UINT64_MAX - sizeof(Block)) {
            return value;
        }
        void* memory = allocator.Allocate(sizeof(Block) + size, alignof(Block));
        if (memory != nullptr) {
            value.m_block = ::new (memory) Block{{1}, size, allocator};
        }
        return value;
    }

    bool HasData() const { return m_block != nullptr; }
    // A value without data counts 0 bytes.
    uint64_t Size() const { return m_block != nullptr ? m_block->size : 0; }
    // The bytes begin right behind the header. Without a block this pointer means nothing, so
    // callers look at HasData or a non-zero Size first.
    const uint8_t* Data() const { return reinterpret_cast<const uint8_t*>(m_block + 1); }
    // Only while the value is not shared yet.
    uint8_t* Bytes() { return reinterpret_cast<uint8_t*>(m_block + 1); }

private:
    struct Block {
        std::atomic<uint32_t> references;
        uint64_t size;
        Core::HostMemAllocator allocator;
    };

    void Acquire()
    {
        if (m_block != nullptr) {
            // Relaxed is enough for taking a reference: the one being copied already keeps the
            // block alive.
            m_block->references.fetch_add(1, std::memory_order_relaxed);
        }
    }
    void Release()
    {
        // The thread that drops the last reference must see what the others did with the block
        // before it is freed, hence acquire and release on the same step.
        if (m_block != nullptr && m_block->references.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            // The allocator lives inside the block it has to free, so it is copied out before the
            // block is destroyed.
            const Core::HostMemAllocator allocator = m_block->allocator;
            m_block->~Block();
            allocator.Free(m_block);
        }
        m_block = nullptr;
    }

    Block* m_block = nullptr;
};

// A value in the memory table, linked into the recency list.  The table
// keeps each node in place until it is erased, so the link and the key
// pointer stay valid.
struct MemoryNode {
    Value value;
    // Points at the table's own copy of the key, so that Shrink, which comes to a node through the
    // recency list, can find its table entry.
    const HexKey* key = nullptr;
    Utils::DlistLink lru;
};
using RecencyList = Utils::Dlist<Utils::ListHelper<MemoryNode, Utils::DlistLink, offsetof(MemoryNode, lru)>>;
using MemoryTable = Utils::UnorderedMap<HexKey, MemoryNode, const Core::HostMemAllocator, HexKeyHash>;
using ValueTable = Utils::UnorderedMap<HexKey, Value, const Core::HostMemAllocator, HexKeyHash>;

// The paths the cleaning pass dooms, relative to the store's directory:
// NUL-terminated texts one after another, and where each begins.
class PathList {
public:
    explicit PathList(const Core::HostMemAllocator& allocator) : m_text(allocator), m_starts(allocator) {}

    ErrorCode Add(const char* path)
    {
        // Starts are kept as offsets because m_text may move to another block as it grows, which
        // would leave pointers dangling.
        const uint64_t start = m_text.Size();
        if (!m_text.Insert(m_text.End(), path, path + std::strlen(path) + 1) || !m_starts.PushBack(start)) {
            return SucNoMemory();
        }
        return EC_SUCCESS;
    }
    // Each path once.
    void SortUnique()
    {
        const char* text = m_text.Data();
        const auto less = [text](uint64_t a, uint64_t b) { return std::strcmp(text + a, text + b) < 0; };
        const auto same = [text](uint64_t a, uint64_t b) { return std::strcmp(text + a, text + b) == 0; };
        // Only the offsets are sorted and dropped; the texts stay where they are. Starts of
        // "cd/2", "ab/1", "ab/1" are ordered as "ab/1", "ab/1", "cd/2" and then cut to two.
        // std::unique drops only neighbours, so the sort has to come first.
        std::sort(m_starts.Begin(), m_starts.End(), less);
        const uint64_t* last = std::unique(m_starts.Begin(), m_starts.End(), same);
        (void)m_starts.Resize(static_cast<uint64_t>(last - m_starts.Begin()));
    }
    uint64_t Count() const { return m_starts.Size(); }
    const char* operator[](uint64_t i) const { return m_text.Data() + m_starts[i]; }
    void Clear()
    {
        m_text.Clear();
        m_starts.Clear();
    }

private:
    Utils::Vector<char> m_text;
    Utils::Vector<uint64_t> m_starts;
};

class SuperCache {
public:
    SuperCache(const Core::HostMemAllocator& allocator, ScopedFd directory, ScopedFd preset)
        : m_allocator(allocator),
          m_dir(std::move(directory)),
          m_preset(std::move(preset)),
          m_memory(allocator),
          m_tableA(allocator),
          m_tableB(allocator),
          m_doomed(allocator)
    {
    }
    SuperCache(const SuperCache&) = delete;
    SuperCache& operator=(const SuperCache&) = delete;

    const Core::HostMemAllocator& Allocator() const { return m_allocator; }
    uint64_t MemoryBytes() const { return m_memoryBytes; }

    // A value whose block cannot be had is still set, without data: it
    // replaces what the key held, reads as a miss and is never written.
    void Set(const HexKey& hex, const void* bytes, uint64_t size)
    {
        // One block serves both tables: the copy passed to PutInMemory only adds a reference, and
        // the last use moves this one into the pending table.
        Value value = Value::Make(m_allocator, size);
        if (value.HasData()) {
            // Set's callers hold size to SUPER_CACHE_MAX_VALUE_SIZE: the copy fits.
            (void)memcpy_s(value.Bytes(), size, bytes, size);
        } else {
            (void)SucNoMemory();
        }
        (void)PutInMemory(hex, value);
        (void)PutInTable(*m_pending, hex, std::move(value));
    }

    // Returns the value's size, or 0 for a miss. With a null or too short buffer nothing is copied
    // but the size is still returned, so a caller can ask for the size first; bytes were delivered
    // only if the result is at most bufferLength. The caller holds the state lock.
    uint64_t Get(const HexKey& hex, void* buffer, uint64_t bufferLength)
    {
        auto it = m_memory.Find(hex);
        // This reference keeps the bytes alive through the copy below even if PutInMemory evicts
        // the entry again at once, as happens to a value that alone exceeds 10 MiB.
        Value value;
        if (it == m_memory.End()) {
            value = ReadFile(hex);
            if (!value.HasData()) {
                return 0;
            }
            // Served even when the memory table cannot take it.
            (void)PutInMemory(hex, value);
        } else {
            value = it->second.value;
            m_lru.Erase(it->second.lru);
            m_lru.PushFront(it->second.lru);
        }
        const uint64_t size = value.Size();
        if (size != 0 && buffer != nullptr && bufferLength >= size &&
            memcpy_s(buffer, bufferLength, value.Data(), size) != 0) {
            SUC_LOG("[SUC] copy failed.");
            return 0;
        }
        Shrink();
        return size;
    }

    // Only the two pointers change places, so the state lock is held briefly however many values
    // wait. WritePending leaves its table empty, so new sets begin with an empty pending table
    // after the swap.
    void SwapPending() { std::swap(m_pending, m_writing); }

    uint64_t WaitingValues() const { return m_pending->Size() + m_writing->Size(); }

    // Runs under the disk lock without the state lock, so sets and gets go on while files are
    // written. This works because sets touch only the pending table and the idle flag lets just
    // one writer at a time swap and drain the other.
    void WritePending()
    {
        // Without a directory the values can never be written: they are
        // let go, or every writer would carry them over into the next
        // pending table and the copies would pile up without bound.
        if (!m_dir.Valid()) {
            m_writing->Clear();
            return;
        }
        if (m_writing->Empty()) {
            return;
        }
        for (const auto& [hex, value] : *m_writing) {
            WriteFile(hex, value);
        }
        m_writing->Clear();
    }

    // A pass that runs out of memory removes nothing: it could not tell
    // which files are the oldest.
    void Clean(const CleanPolicy& policy, uint64_t now)
    {
        if (CleanPass(policy, now) != EC_SUCCESS) {
            m_doomed.Clear();
            SUC_LOG("[SUC] clean pass skipped.");
        }
    }

    void RemoveDoomed()
    {
        // The paths are relative to the store's directory, such as "ab/" and the remaining digits.
        // Flag 0 unlinks files only, so emptied subdirectories stay for later writes.
        for (uint64_t i = 0; i < m_doomed.Count(); ++i) {
            unlinkat(m_dir.fd, m_doomed[i], 0);
        }
        m_doomed.Clear();
    }

private:
    ErrorCode PutInMemory(const HexKey& hex, Value value)
    {
        auto it = m_memory.Find(hex);
        if (it != m_memory.End()) {
            MemoryNode& node = it->second;
            // The old size has to leave the sum before the value is replaced, and the new one is
            // added after. The node is not touched after Shrink, which may have erased it.
            m_memoryBytes -= node.value.Size();
            m_lru.Erase(node.lru);
            node.value = std::move(value);
            m_memoryBytes += node.value.Size();
            m_lru.PushFront(node.lru);
            Shrink();
            return EC_SUCCESS;
        }
        // Read before the move below empties value.
        const uint64_t size = value.Size();
        auto [inserted, ok] = m_memory.Emplace(hex, MemoryNode{std::move(value), nullptr, {}});
        if (!ok) {
            return SucNoMemory();
        }
        // The key can only be linked now: it has to be the copy inside the table, not the caller's
        // hex, which may be gone when Shrink follows the pointer.
        inserted->second.key = &inserted->first;
        m_lru.PushFront(inserted->second.lru);
        m_memoryBytes += size;
        Shrink();
        return EC_SUCCESS;
    }

    ErrorCode PutInTable(ValueTable& table, const HexKey& hex, Value value)
    {
        auto it = table.Find(hex);
        if (it != table.End()) {
            it->second = std::move(value);
            return EC_SUCCESS;
        }
        if (!table.Emplace(hex, std::move(value)).second) {
            return SucNoMemory();
        }
        return EC_SUCCESS;
    }

    // Least recently used first, from above 10 MiB down to at most 5 MiB.
    void Shrink()
    {
        if (m_memoryBytes <= MEMORY_HIGH) {
            return;
        }
        // Stops at an empty list too. A value just put in sits at the front and is evicted last,
        // but it does go if it alone is above the low mark: after setting 12 MiB, the table ends
        // up empty.
        while (m_memoryBytes > MEMORY_LOW && m_lru.count != 0) {
            MemoryNode& node = m_lru.Back();
            m_lru.Erase(node.lru);
            m_memoryBytes -= node.value.Size();
            // The key is copied because Erase destroys the node that node.key points into while it
            // still needs the key.
            const HexKey key = *node.key;
            m_memory.Erase(key);
        }
    }

    ErrorCode CleanPass(const CleanPolicy& policy, uint64_t now);
    void WriteFile(const HexKey& hex, const Value& value);
    Value ReadFile(const HexKey& hex);
    Value ReadFileAt(int dirFd, const HexKey& hex);
    ErrorCode Walk(int dirFd, char (&path)[PATH_BUFFER], size_t prefixLength, uint64_t threshold, bool second,
                   uint64_t cut, uint64_t& total, Utils::Vector<uint64_t>& times, int depth);

    Core::HostMemAllocator m_allocator;
    ScopedFd m_dir;
    ScopedFd m_preset;
    // The sum of Size() over the nodes in m_memory. Code that adds, replaces or erases a node must
    // adjust it, or Shrink evicts at the wrong time.
    uint64_t m_memoryBytes = 0;
    MemoryTable m_memory;
    RecencyList m_lru;  // most recent first
    ValueTable m_tableA;
    ValueTable m_tableB;
    // Sets fill the table m_pending points to; the writer drains the one behind m_writing.
    // SwapPending exchanges the roles.
    ValueTable* m_pending = &m_tableA;
    ValueTable* m_writing = &m_tableB;
    PathList m_doomed;
};

void SuperCache::WriteFile(const HexKey& hex, const Value& value)
{
    if (!value.HasData() || value.Size() == 0) {
        SUC_LOG("[SUC] can not write null data to cache.");
        return;
    }
    // A one-byte key has only the two digits of its subdirectory and none left for a file name, so
    // it lives in memory only. ReadFile applies the same limit.
    if (hex.length < 3) {
        return;
    }
    const char sub[3] = {hex.text[0], hex.text[1], '\0'};
    const char* name = hex.text + 2;
    if (mkdirat(m_dir.fd, sub, 0700) != 0 && errno != EEXIST) {
        return;
    }
    ScopedFd subFd(openat(m_dir.fd, sub, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!subFd.Valid() || !IsTrustedDir(subFd.fd, geteuid())) {
        return;
    }
    const int flags = O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    // Mode 0 keeps an unprivileged reader from opening the file while it is incomplete; this
    // descriptor can write regardless. The fchmod to 0400 at the end is what publishes it.
    ScopedFd file(openat(subFd.fd, name, flags, 0));
    if (!file.Valid() && errno == EEXIST) {
        // An old file is replaced, not overwritten: a reader that already has it open keeps the
        // old bytes, and O_EXCL again makes sure that the file written is a new one.
        unlinkat(subFd.fd, name, 0);
        file = ScopedFd(openat(subFd.fd, name, flags, 0));
    }
    if (!file.Valid()) {
        return;
    }
    const uint64_t size = value.Size();
    const uint32_t crc = SucCrc32(0xFFFFFFFF, value.Data(), size);
    bool ok = true;
    // ReadFileAt treats this CRC as bad, so such a file would never be served. A value of only
    // zero bytes gets it: the register starts at 0, stays 0 and comes out inverted.
    if (crc == 0xFFFFFFFF) {
        SUC_LOG("[SUC] data crc exception, stop writing.");
        ok = false;
    } else {
        ok = WriteAll(file.fd, MAGIC, 4) && WriteAll(file.fd, &crc, 4) && WriteAll(file.fd, &size, 8) &&
             WriteAll(file.fd, value.Data(), size);
    }
    if (ok && fchmod(file.fd, 0400) == 0) {
        return;
    }
    SUC_LOG("[SUC] write file failed.");
    file.Close();
    unlinkat(subFd.fd, name, 0);
}

Value SuperCache::ReadFile(const HexKey& hex)
{
    // Without a directory of its own the store does not consult the preset either.
    if (!m_dir.Valid() || hex.length < 3) {
        return Value();
    }
    // The process's own file comes first; the preset is tried when that one is absent or fails any
    // of the checks in ReadFileAt.
    Value value = ReadFileAt(m_dir.fd, hex);
    if (!value.HasData() && m_preset.Valid()) {
        value = ReadFileAt(m_preset.fd, hex);
    }
    return value;
}

// Runs under the state lock but not the disk lock, so the writer or the cleaning pass may be
// changing the directory meanwhile. The size and CRC checks turn an incomplete file into a miss.
// Each failed check returns a value without data, which callers take as a miss.
Value SuperCache::ReadFileAt(int dirFd, const HexKey& hex)
{
    const char sub[3] = {hex.text[0], hex.text[1], '\0'};
    ScopedFd subFd(openat(dirFd, sub, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!subFd.Valid()) {
        return Value();
    }
    // Non-blocking, so that a planted pipe cannot hold the reader.
    ScopedFd file(openat(subFd.fd, hex.text + 2, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file.Valid()) {
        return Value();
    }
    struct stat st {};
    if (fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        SUC_LOG("[SUC] Failed to stat cache file.");
        return Value();
    }
    const uint64_t fileSize = static_cast<uint64_t>(st.st_size);
    // A file with only a header holds no value. The upper bound limits what Make is asked to
    // allocate for a file of arbitrary length.
    if (fileSize <= FILE_HEADER_SIZE || fileSize > FILE_HEADER_SIZE + SUPER_CACHE_MAX_VALUE_SIZE) {
        SUC_LOG("[SUC] Invalid cache file size.");
        return Value();
    }
    char magic[4];
    if (!ReadAll(file.fd, magic, 4) || std::memcmp(magic, MAGIC, 4) != 0) {
        SUC_LOG("[SUC] file header is bad.");
        return Value();
    }
    uint32_t crc = 0;
    if (!ReadAll(file.fd, &crc, 4) || crc == 0 || crc == 0xFFFFFFFF) {
        SUC_LOG("[SUC] file crc is bad.");
        return Value();
    }
    uint64_t size = 0;
    // The stored size must account for the file exactly: a file of 116 bytes must say 100. A file
    // cut short or with bytes appended fails here, before memory is taken for it.
    if (!ReadAll(file.fd, &size, 8) || size > fileSize || size + FILE_HEADER_SIZE != fileSize) {
        SUC_LOG("[SUC] file content size mismatch.");
        return Value();
    }
    Value value = Value::Make(m_allocator, size);
    if (!value.HasData()) {
        (void)SucNoMemory();
        return Value();
    }
    if (!ReadAll(file.fd, value.Bytes(), size)) {
        SUC_LOG("[SUC] file content is not match.");
        return Value();
    }
    // Must use the same starting value as WriteFile, or no stored file would match.
    if (SucCrc32(0xFFFFFFFF, value.Data(), size) != crc) {
        SUC_LOG("[SUC] file crc check failed.");
        return Value();
    }
    return value;
}

// path holds the walked directory's path relative to the store, ending in
// '/' below the top, in its first prefixLength characters.
ErrorCode SuperCache::Walk(int dirFd, char (&path)[PATH_BUFFER], size_t prefixLength, uint64_t threshold,
                           bool second, uint64_t cut, uint64_t& total, Utils::Vector<uint64_t>& times, int depth)
{
    // closedir closes the descriptor given to fdopendir, so the stream gets a duplicate and dirFd
    // stays usable for fstatat, openat and the second walk.
    const int own = dup(dirFd);
    DIR* dir = own < 0 ? nullptr : fdopendir(own);
    if (dir == nullptr) {
        if (own >= 0) {
            close(own);
        }
        SUC_LOG("[SUC] clean part opendir failed.");
        return EC_SUCCESS;
    }
    // A duplicate shares its read position with dirFd. Without this the second walk of the store's
    // directory would start where the first one ended and find nothing.
    rewinddir(dir);
    ErrorCode result = EC_SUCCESS;
    while (struct dirent* entry = readdir(dir)) {
        // Skips "." and "..", which would lead the walk in circles or out of the store. The
        // store's own names are hex digits, so none of them begins with a dot.
        if (entry->d_name[0] == '.') {
            continue;
        }
        struct stat st {};
        if (fstatat(dirFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            SUC_LOG("[SUC] lstat failed.");
            break;
        }
        const size_t nameLength = std::strlen(entry->d_name);
        // Names are at most NAME_MAX and the walk three levels deep: this
        // always fits.
        if (prefixLength + nameLength + 2 > PATH_BUFFER) {
            continue;
        }
        if (memcpy_s(path + prefixLength, PATH_BUFFER - prefixLength, entry->d_name, nameLength + 1) != 0) {
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            // The store is two levels deep; deeper trees are not ours.
            if (depth < 2) {
                ScopedFd child(openat(dirFd, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
                if (child.Valid()) {
                    // The name and its slash become the prefix of the level below: "ab" at the top
                    // turns into "ab/" with a prefix of 3. Deeper levels write only behind their
                    // prefix, so this level's part of path is intact when they return.
                    path[prefixLength + nameLength] = '/';
                    path[prefixLength + nameLength + 1] = '\0';
                    result = Walk(child.fd, path, prefixLength + nameLength + 1, threshold, second, cut, total, times,
                                  depth + 1);
                } else {
                    SUC_LOG("[SUC] clean part opendir failed.");
                }
            }
        } else {
            const uint64_t atime = static_cast<uint64_t>(st.st_atime);
            // The first walk dooms files that are too old and collects access times and sizes of
            // the others. The second ignores the threshold and dooms whatever was last accessed at
            // or before cut.
            if (second) {
                if (atime <= cut) {
                    result = m_doomed.Add(path);
                }
            } else if (atime > threshold) {
                if (!times.PushBack(atime)) {
                    result = SucNoMemory();
                }
                const uint64_t size = static_cast<uint64_t>(st.st_size);
                if (size < 0xFFFFFFFFULL - total) {
                    total += size;
                }
            } else {
                result = m_doomed.Add(path);
            }
        }
        if (result != EC_SUCCESS) {
            break;
        }
    }
    closedir(dir);
    return result;
}

ErrorCode SuperCache::CleanPass(const CleanPolicy& policy, uint64_t now)
{
    if (!m_dir.Valid()) {
        return EC_SUCCESS;
    }
    // Guards the subtraction below, which would wrap for a clock that stands before the policy's
    // age, such as one near 1970, and make files look expired.
    if (now < policy.maxAge) {
        SUC_LOG("[SUC] current time is incorrect.");
        return EC_SUCCESS;
    }
    const uint64_t threshold = now - policy.maxAge;
    uint64_t total = 0;
    Utils::Vector<uint64_t> times(m_allocator);
    char path[PATH_BUFFER] = {};
    ErrorCode result = Walk(m_dir.fd, path, 0, threshold, false, 0, total, times, 0);
    if (result == EC_SUCCESS && total > policy.maxTotal && !times.Empty()) {
        std::sort(times.Begin(), times.End());
        // The upper median of the surviving access times, so at least half of those files go.
        // Times 10, 20, 30 and 40 give index 2 and a cut of 30: three files are doomed and the one
        // at 40 stays.
        const uint64_t cut = times[times.Size() / 2];
        uint64_t unused = 0;
        Utils::Vector<uint64_t> none(m_allocator);
        result = Walk(m_dir.fd, path, 0, threshold, true, cut, unused, none, 0);
    }
    // The second walk also meets the files the first one doomed and adds them again, so their
    // paths are reduced to one each.
    m_doomed.SortUnique();
    return result;
}

using ThreadStart = int (*)(pthread_t* thread, void* (*start)(void* arg), void* arg, int unused);

// Process-wide state.  The guard at the end is destroyed first at exit or
// unload: it stops and joins the threads before anything they use goes.
struct State {
    State()
    {
        // The wait must run on the clock from which SleepWhileInitialised takes its deadline. The
        // monotonic clock also keeps a change of the system time from stretching or cutting the
        // delay.
        pthread_condattr_t attributes;
        (void)pthread_condattr_init(&attributes);
        (void)pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
        (void)pthread_cond_init(&wake, &attributes);
        (void)pthread_condattr_destroy(&attributes);
    }
    // Where two locks are held together, stateLock is taken first and then diskLock or threadLock.
    // Code holding one of the latter must not wait for stateLock, or it can deadlock with
    // SuperCacheInit or StopAndJoin.
    OsupMutex stateLock;
    OsupMutex diskLock;
    OsupMutex threadLock;  // the thread handles
    pthread_cond_t wake;   // with stateLock: the store was torn down
    char directory[PATH_BUFFER] = {};
    char processName[NAME_MAX + 1] = {};
    uint32_t policyIndex = 1;
    uint32_t attributes = 0;
    uint32_t (*nameDigestWord)(const char*) = nullptr;
    char presetPath[PATH_BUFFER] = {};
    bool initialised = false;
    // Stays set after a teardown, unlike initialised, so that SuperCacheInit does not build a
    // second store; only the testing Reset clears it.
    bool everInitialised = false;
    // True while no writer is under way. SuperCacheSet starts one only if it is the caller that
    // turns this from true to false.
    std::atomic<bool> writerIdle{false};
    SuperCache* store = nullptr;
    pthread_t writer{};
    bool writerStarted = false;
    pthread_t cleaner{};
    bool cleanerStarted = false;
    SuperCacheTesting::Hooks hooks;
};

State& GetState()
{
    static State state;
    return state;
}

ThreadStart StartThreadOf(const State& s)
{
    return s.hooks.startThread != nullptr ? s.hooks.startThread : OsupThreadCreate;
}

void DestroyStore(State& s)
{
    if (s.store != nullptr) {
        // The store holds its own allocator as a member, so a copy has to outlive the object being
        // deleted.
        const Core::HostMemAllocator allocator = s.store->Allocator();
        allocator.DeleteObject(s.store);
        s.store = nullptr;
    }
}

void StopAndJoin()
{
    State& s = GetState();
    {
        std::lock_guard<OsupMutex> state(s.stateLock);
        // Cleared under the state lock, so a thread about to sleep either sees the change or is
        // already waiting when the broadcast comes, and the wake-up is not lost.
        s.initialised = false;
        s.writerIdle = false;
    }
    (void)pthread_cond_broadcast(&s.wake);
    {
        // The joins happen without the state lock, because the threads being joined need it to
        // finish.
        std::lock_guard<OsupMutex> threads(s.threadLock);
        if (s.writerStarted) {
            pthread_join(s.writer, nullptr);
            s.writerStarted = false;
        }
        if (s.cleanerStarted) {
            pthread_join(s.cleaner, nullptr);
            s.cleanerStarted = false;
        }
    }
    // Both locks are needed to delete the store: sets and gets use it under the first, writing and
    // cleaning under the second.
    std::lock_guard<OsupMutex> state(s.stateLock);
    std::lock_guard<OsupMutex> disk(s.diskLock);
    DestroyStore(s);
}

struct TeardownGuard {
    // Finishes the construction of the static State before this object's own, and statics are
    // destroyed in reverse order, so the state is still there when the destructor runs.
    TeardownGuard() { (void)GetState(); }
    ~TeardownGuard() { StopAndJoin(); }
} g_teardown;

// Sleeps the delay unless the store is torn down first; true while it
// still stands.
bool SleepWhileInitialised(State& s)
{
    timespec deadline{};
    (void)clock_gettime(CLOCK_MONOTONIC, &deadline);
    constexpr long NS_PER_MS = 1000000;
    constexpr long NS_PER_S = 1000000000;
    deadline.tv_sec += static_cast<time_t>(s.hooks.delayMilliseconds / 1000);
    deadline.tv_nsec += static_cast<long>(s.hooks.delayMilliseconds % 1000) * NS_PER_MS;
    // pthread_cond_timedwait rejects nanoseconds of a full second or more. A delay of 1500 ms from
    // 10 s and 700000000 ns gives 11 s and 1200000000 ns, which the carry turns into 12 s and
    // 200000000 ns.
    if (deadline.tv_nsec >= NS_PER_S) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= NS_PER_S;
    }
    std::lock_guard<OsupMutex> lock(s.stateLock);
    // Woken early, spuriously or not: sleep on until the deadline.
    while (s.initialised && pthread_cond_timedwait(&s.wake, &s.stateLock.mutex, &deadline) == 0) {
    }
    return s.initialised;
}

// The writer thread passes wait and sleeps first, so that sets made during the delay go out in one
// batch. A caller writing on its own thread does not sleep.
void WriterBody(State& s, bool wait)
{
    if (wait && !SleepWhileInitialised(s)) {
        return;
    }
    {
        std::lock_guard<OsupMutex> state(s.stateLock);
        if (!s.initialised || s.store == nullptr) {
            return;
        }
        // Values set from here on go to the other table and wait for a later writer.
        s.store->SwapPending();
    }
    {
        std::lock_guard<OsupMutex> disk(s.diskLock);
        // Asked again because no lock was held in between, and StopAndJoin joins only the writer
        // thread, not a caller that writes on its own thread: the store may be gone by now.
        if (s.store != nullptr) {
            s.store->WritePending();
        }
    }
    // Must stay the last step: once it is set, another set may start a new writer, which joins
    // this thread and swaps the tables again.
    s.writerIdle = true;
}

void* WriterEntry(void* state)
{
    WriterBody(*static_cast<State*>(state), true);
    return nullptr;
}

uint64_t Now(const State& s)
{
    return s.hooks.now != 0 ? s.hooks.now : static_cast<uint64_t>(std::time(nullptr));
}

void CleanerBody(State& s)
{
    if (!SleepWhileInitialised(s)) {
        return;
    }
    CleanPolicy policy{};
    uint64_t now = 0;
    {
        std::lock_guard<OsupMutex> state(s.stateLock);
        // The policy is copied under the state lock because SuperCacheSetDir and
        // SuperCacheChooseDir may change the index; the long pass over the files then needs only
        // the disk lock.
        policy = POLICIES[s.policyIndex];
        now = Now(s);
    }
    std::lock_guard<OsupMutex> disk(s.diskLock);
    if (s.store != nullptr) {
        s.store->Clean(policy, now);
        s.store->RemoveDoomed();
    }
}

void* CleanerEntry(void* state)
{
    CleanerBody(*static_cast<State*>(state));
    return nullptr;
}

// A name longer than a file name can be names no directory: no name.
bool ProcessName(State& s)
{
    // Worked out once and kept, also across the testing Reset. The caller holds the state lock.
    if (s.processName[0] != '\0') {
        return true;
    }
    const char* name = __progname;
    if (name == nullptr || name[0] == '\0' || name[std::strlen(name) - 1] == '/') {
        return false;
    }
    const char* slash = std::strrchr(name, '/');
    const char* text = slash != nullptr ? slash + 1 : name;
    // Drops the directory and what follows a colon: "/bin/tool" gives "tool" and "app:remote"
    // gives "app", so processes that differ only behind the colon share a directory.
    const std::string_view view(text, std::strcspn(text, ":"));
    if (view.empty() || view.size() > NAME_MAX || view == "." || view == "..") {
        return false;
    }
    if (memcpy_s(s.processName, sizeof(s.processName), view.data(), view.size()) != 0) {
        return false;
    }
    s.processName[view.size()] = '\0';
    return true;
}

bool Exists(const char* path)
{
    struct stat st {};
    return stat(path, &st) == 0;
}

// The chosen directory as a trusted base that exists already and the part
// below it that the cache creates and checks.
void SplitDirectory(const State& s, char (&base)[PATH_BUFFER], const char*& below)
{
    const char* d = s.directory;
    // Below these prefixes the process name and the directories after it are created and checked
    // too. If the application's resolved path happens to lie under one, its components are checked
    // in the same way.
    for (const char* prefix : {s.hooks.systemPrefix, s.hooks.tmpPrefix}) {
        const size_t length = std::strlen(prefix);
        if (std::strncmp(d, prefix, length) == 0) {
            (void)Format(base, "%s", prefix);
            below = d + length;
            return;
        }
    }
    // An application's directory: its resolved path is the base.
    const char* cut = std::strrchr(d, '/');
    const size_t baseLength = cut != nullptr ? static_cast<size_t>(cut - d) : 0;
    (void)Format(base, "%.*s", static_cast<int>(baseLength), d);
    // "/x/y/super_cache" gives the base "/x/y" and leaves "super_cache" to be created. below
    // points into s.directory, so it holds only as long as that text is unchanged.
    below = cut != nullptr ? cut + 1 : d;
}

}  // namespace

uint32_t SucCrc32(uint32_t crc, const void* bytes, uint64_t length)
{
    // One entry per byte value for the bit-reversed CRC-32 polynomial, built on the first call;
    // the language makes other threads wait until it is done.
    static const auto table = [] {
        struct T {
            uint32_t v[256];
        } t{};
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) {
                c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            }
            t.v[i] = c;
        }
        return t;
    }();
    // Undoing the final inversion restores the register, so the result for one piece can be passed
    // in as crc for the next. Starting from 0 gives the usual CRC-32; the cache starts from
    // 0xFFFFFFFF, which makes the register 0.
    uint32_t c = ~crc;
    const auto* p = static_cast<const uint8_t*>(bytes);
    for (uint64_t i = 0; i < length; ++i) {
        c = table.v[(c ^ p[i]) & 0xFF] ^ (c >> 8);
    }
    return ~c;
}

// Takes effect only if called before SuperCacheChooseDir and SuperCacheInit, which read these
// values.
void SuperCacheSetAppAttributes(uint32_t attributes, uint32_t (*nameDigestWord)(const char* name))
{
    State& s = GetState();
    std::lock_guard<OsupMutex> state(s.stateLock);
    s.attributes = attributes;
    s.nameDigestWord = nameDigestWord;
}

void SuperCacheSetDir(const char* path)
{
    State& s = GetState();
    std::lock_guard<OsupMutex> state(s.stateLock);
    // The first directory accepted stays; later calls change nothing.
    if (s.directory[0] != '\0' || path == nullptr) {
        return;
    }
    char resolved[PATH_MAX];
    // realpath needs a path that exists and removes its links, so SplitDirectory can later use the
    // result as the base. If it fails, or there is no usable process name, the directory stays
    // empty and SuperCacheChooseDir picks one.
    if (realpath(path, resolved) == nullptr || !ProcessName(s)) {
        return;
    }
    if (!Format(s.directory, "%s/super_cache", resolved)) {
        s.directory[0] = '\0';
        return;
    }
    s.policyIndex = 1;
}

bool SuperCacheChooseDir()
{
    State& s = GetState();
    std::lock_guard<OsupMutex> state(s.stateLock);
    if (!ProcessName(s)) {
        return false;
    }
    // The attribute overrides a directory set earlier by the application. A missing system
    // directory ends the choice with false instead of falling back, so SuperCacheStartIfUsed does
    // not start the cache.
    if ((s.attributes & ATTRIBUTE_SYSTEM_DIR) != 0) {
        if (!Exists(s.hooks.systemPrefix)) {
            return false;
        }
        if (!Format(s.directory, "%s%s/code_cache/super_cache", s.hooks.systemPrefix, s.processName)) {
            s.directory[0] = '\0';
        }
        s.policyIndex = 3;
    }
    // Reached with an empty path when none was set or when the system path did not fit; a
    // directory from SuperCacheSetDir is kept as it is.
    if (s.directory[0] == '\0') {
        if (!Format(s.directory, "%s%s/code_cache/super_cache", s.hooks.tmpPrefix, s.processName)) {
            s.directory[0] = '\0';
        }
        s.policyIndex = 1;
    }
    return s.directory[0] != '\0';
}

void SuperCacheInit()
{
    State& s = GetState();
    std::lock_guard<OsupMutex> state(s.stateLock);
    // A later call in the same process is ignored, even after the store was torn down.
    if (s.everInitialised) {
        return;
    }
    ScopedFd dir;
    if (s.directory[0] != '\0' && std::strlen(s.directory) < MAX_DIR_PATH) {
        char base[PATH_BUFFER];
        const char* below = nullptr;
        SplitDirectory(s, base, below);
        dir = OpenTrustedTree(base, below, geteuid(), true);
        if (!dir.Valid()) {
            // A link, a directory of another user or one others may write
            // into: values are kept in memory only, every disk read misses.
            SUC_LOG("[SUC] cache directory refused, nothing is written to disk.");
        }
    }
    // The read-only preset is trusted only when its owner (root) keeps it.
    // /tmp itself is everyone's: trust starts below it.
    if (!Format(s.presetPath, "%s", s.hooks.presetPath)) {
        s.presetPath[0] = '\0';
    }
    if ((s.attributes & ATTRIBUTE_PRODUCT_PRESET) != 0 && s.nameDigestWord != nullptr && ProcessName(s) &&
        !Format(s.presetPath, "%s/%x//super_cache", s.hooks.productPrefix, s.nameDigestWord(s.processName))) {
        s.presetPath[0] = '\0';
    }
    ScopedFd presetFd;
    if (s.presetPath[0] != '\0') {
        const char* tmp = s.hooks.tmpPrefix;
        const size_t tmpLength = std::strlen(tmp);
        // Walking from "/" would put the shared temporary directory itself through IsTrustedDir,
        // which fails for a directory that others may write into. Below the prefix the usual
        // checks apply.
        const bool underTmp = std::strncmp(s.presetPath, tmp, tmpLength) == 0;
        presetFd = underTmp ? OpenTrustedTree(tmp, s.presetPath + tmpLength, s.hooks.presetOwner, false)
                            : OpenTrustedTree("/", s.presetPath, s.hooks.presetOwner, false);
    }
    const Core::HostMemAllocator allocator =
        s.hooks.allocator != nullptr ? *s.hooks.allocator : Core::HostMemAllocator();
    s.store = allocator.NewObject<SuperCache>(allocator, std::move(dir), std::move(presetFd));
    if (s.store == nullptr) {
        // Nothing is kept: a later call may try again.
        (void)SucNoMemory();
        return;
    }
    s.everInitialised = true;
    s.initialised = true;
    // Depends on the path, not on whether the directory could be opened: with a refused directory
    // the writer is still needed to empty the pending table.
    if (s.directory[0] != '\0') {
        s.writerIdle = true;
        std::lock_guard<OsupMutex> threads(s.threadLock);
        s.cleanerStarted = StartThreadOf(s)(&s.cleaner, CleanerEntry, &s, 0) == 0;
        if (!s.cleanerStarted) {
            // Old files stay until a later process cleans.
            SUC_LOG("[SUC] clean thread not started, old files are kept.");
        }
    }
}

bool SuperCacheInUse()
{
    State& s = GetState();
    bool (*inUse)() = nullptr;
    {
        std::lock_guard<OsupMutex> state(s.stateLock);
        // The hook is only copied here and called after the lock is released, so it may itself
        // call functions that take the state lock.
        inUse = s.hooks.inUse;
    }
    return inUse != nullptr ? inUse() : !Rirar::MdcIsSwitchOn(Rirar::kSwitchDisableSuperCache);
}

void SuperCacheStartIfUsed()
{
    if (SuperCacheInUse() && SuperCacheChooseDir()) {
        SuperCacheInit();
    }
}

bool SuperCacheIsReady()
{
    State& s = GetState();
    std::lock_guard<OsupMutex> state(s.stateLock);
    return s.initialised;
}

void SuperCacheSet(const void* key, uint64_t keyLength, const void* value, uint64_t valueLength)
{
    State& s = GetState();
    bool startWriter = false;
    bool synchronous = false;
    ThreadStart startThread = nullptr;
    {
        std::lock_guard<OsupMutex> state(s.stateLock);
        // The hooks are copied while the lock is held because they are used after it is released.
        synchronous = s.hooks.synchronousWriter;
        startThread = StartThreadOf(s);
        if (!s.initialised || s.store == nullptr) {
            return;
        }
        if (key == nullptr || value == nullptr) {
            SUC_LOG("[SUC] Set failed: key/value is NULL.");
        } else if (keyLength == 0 || valueLength == 0) {
            SUC_LOG("[SUC] Set failed: key/value size is 0.");
        } else if (keyLength > SUPER_CACHE_MAX_KEY_SIZE || valueLength > SUPER_CACHE_MAX_VALUE_SIZE) {
            SUC_LOG("[SUC] Set failed: key/value is too large.");
        } else {
            s.store->Set(HexKey(key, keyLength), value, valueLength);
        }
        bool idle = true;
        // Of several threads setting at once, one turns the flag and starts the writer; the others
        // leave their values to it or to a later one.
        startWriter = s.writerIdle.compare_exchange_strong(idle, false);
    }
    if (!startWriter) {
        return;
    }
    bool started = false;
    if (!synchronous) {
        std::lock_guard<OsupMutex> threads(s.threadLock);
        // The previous writer set the idle flag as its last step.
        if (s.writerStarted) {
            // A finished thread keeps its resources until joined, and the handle is about to be
            // overwritten. The wait is short, since that writer had nothing left to do after
            // setting the flag.
            pthread_join(s.writer, nullptr);
        }
        // On failure the handle is not valid, and the false recorded here keeps StopAndJoin from
        // joining it.
        s.writerStarted = startThread(&s.writer, WriterEntry, &s, 0) == 0;
        started = s.writerStarted;
    }
    if (!started) {
        if (!synchronous) {
            SUC_LOG("[SUC] writer thread not started, writing now.");
        }
        // Without the thread lock: the writer takes the state lock, which
        // SuperCacheInit holds while it takes the thread lock.
        WriterBody(s, false);
    }
}

uint64_t SuperCacheGet(const void* key, uint64_t keyLength, void* buffer, uint64_t bufferLength)
{
    State& s = GetState();
    std::lock_guard<OsupMutex> state(s.stateLock);
    if (!s.initialised || s.store == nullptr) {
        return 0;
    }
    if (key == nullptr) {
        SUC_LOG("[SUC] Get failed: key is NULL.");
        return 0;
    }
    if (keyLength == 0) {
        SUC_LOG("[SUC] Get failed: key size is 0.");
        return 0;
    }
    if (keyLength > SUPER_CACHE_MAX_KEY_SIZE) {
        SUC_LOG("[SUC] Get failed: key is too large.");
        return 0;
    }
    // A miss in memory reads the file while the state lock is held, so other sets and gets wait
    // for that read.
    return s.store->Get(HexKey(key, keyLength), buffer, bufferLength);
}

namespace SuperCacheTesting {

void Reset(const Hooks& hooks)
{
    // Comes before the lock below, since it takes the state lock itself and waits for threads that
    // need it.
    StopAndJoin();
    State& s = GetState();
    std::lock_guard<OsupMutex> state(s.stateLock);
    s.directory[0] = '\0';
    s.everInitialised = false;
    s.attributes = 0;
    s.hooks = hooks;
}

// Does the cleaning thread's work at once on the calling thread, without the delay and with limits
// given by the caller.
void CleanNow(uint64_t maxAge, uint64_t maxTotal)
{
    State& s = GetState();
    uint64_t now = 0;
    {
        std::lock_guard<OsupMutex> state(s.stateLock);
        now = Now(s);
    }
    std::lock_guard<OsupMutex> disk(s.diskLock);
    if (s.store != nullptr) {
        s.store->Clean(CleanPolicy{maxAge, maxTotal}, now);
        s.store->RemoveDoomed();
    }
}

void CleanNow(uint32_t policyIndex)
{
    if (policyIndex < 4) {
        CleanNow(POLICIES[policyIndex].maxAge, POLICIES[policyIndex].maxTotal);
    }
}

const char* PresetPath()
{
    State& s = GetState();
    std::lock_guard<OsupMutex> state(s.stateLock);
    // Points into the state, so the text changes under the caller if a later SuperCacheInit builds
    // another path.
    return s.presetPath;
}

const char* Directory()
{
    State& s = GetState();
    std::lock_guard<OsupMutex> state(s.stateLock);
    return s.directory;
}

uint64_t MemoryBytes()
{
    State& s = GetState();
    std::lock_guard<OsupMutex> state(s.stateLock);
    return s.store != nullptr ? s.store->MemoryBytes() : 0;
}

uint64_t WaitingValues()
{
    State& s = GetState();
    std::lock_guard<OsupMutex> state(s.stateLock);
    // The pending table is guarded by the state lock and the writing one by the disk lock, so
    // counting both needs both.
    std::lock_guard<OsupMutex> disk(s.diskLock);
    return s.store != nullptr ? s.store->WaitingValues() : 0;
}

}  // namespace SuperCacheTesting

namespace Core {

// Asks for the size, takes a buffer of that size, reads the packed bytes and unpacks them. On
// success data is a block the caller frees with the same allocator; a cache that is not ready, a
// miss, lack of memory and bytes that do not unpack all give EC_FAILURE.
ErrorCode GetResultFromSuperCache(const HostMemAllocator& allocator, const char (&key)[32], void*& data,
                                  uint64_t& size)
{
    if (!SuperCacheIsReady()) {
        return EC_FAILURE;
    }
    const uint64_t keyLength = strnlen(key, sizeof(key));
    const uint64_t valueSize = SuperCacheGet(key, keyLength, nullptr, 0);
    if (valueSize == 0) {
        return EC_FAILURE;
    }
    void* buffer = allocator.Allocate(valueSize, 4);
    if (buffer == nullptr) {
        return EC_FAILURE;
    }
    ErrorCode result = EC_FAILURE;
    // The value may change between the two calls: another size is a miss.
    if (SuperCacheGet(key, keyLength, buffer, valueSize) == valueSize) {
        if (Utils::ZlibDecompress(buffer, valueSize, allocator, data, size)) {
            result = EC_SUCCESS;
        } else {
            KREL_LOG_ERROR(LOG_MODULE_CORE, "Zlib decompress super cache fail\n");
        }
    }
    // Holds only the packed bytes, so it goes whether or not unpacking worked.
    allocator.Free(buffer);
    return result;
}

void SetCompressedSuperCache(const HostMemAllocator& allocator, const char (&key)[32], const void* data,
                             uint64_t size)
{
    void* block = nullptr;
    uint64_t blockSize = 0;
    if (!Utils::ZlibCompress(data, size, allocator, block, blockSize)) {
        return;
    }
    // The key is measured as in GetResultFromSuperCache, so that both arrive at the same entry.
    SuperCacheSet(key, strnlen(key, sizeof(key)), block, blockSize);
    // The store has made its own copy by now. A failed compression or set is not reported: the
    // next read simply misses.
    allocator.Free(block);
}

ErrorCode GetShaderSourceResultFromSuperCache(const HostMemAllocator& allocator, const char (&key)[32],
                                              ShaderBinary (&slots)[SHADER_KIND_COUNT], void*& data)
{
    void* value = nullptr;
    uint64_t size = 0;
    const ErrorCode got = GetResultFromSuperCache(allocator, key, value, size);
    if (got != EC_SUCCESS) {
        return got;
    }
    uint32_t kind = 0;
    // The kind is a 32-bit field right behind the 32-byte key. It is read only once the entry is
    // known to hold a whole header, and copied out because the address need not suit a direct
    // 32-bit read.
    if (size >= PIPELINE_CACHE_ENTRY_HEADER_SIZE) {
        const uint8_t* field = static_cast<const uint8_t*>(value) + PIPELINE_CACHE_KEY_SIZE;
        (void)memcpy_s(&kind, sizeof(kind), field, sizeof(kind));
    }
    if (size < PIPELINE_CACHE_ENTRY_HEADER_SIZE || kind != 1) {
        allocator.Free(value);
        return LogFail(EC_FAILURE, LOG_LEVEL_WARNING, LOG_MODULE_CORE, "The shader context is not source file.");
    }
    const ErrorCode parsed =
        PipelineCacheCommon::ConvertBufferToShader(static_cast<const uint8_t*>(value), size, slots, SHADER_BINARY_SOURCE);
    if (parsed != EC_SUCCESS) {
        allocator.Free(value);
        return LogFail(parsed, LOG_LEVEL_WARNING, LOG_MODULE_CORE, "Failed to deserialize source file.\n");
    }
    // Only success hands the unpacked block over, to be freed by the caller with the same
    // allocator; the failures above have freed it and left data as it was.
    data = value;
    return EC_SUCCESS;
}

}  // namespace Core
