/*
 * Keeps a process-wide store of byte values in two layers: a size-limited map in memory, and a
 * directory of checksummed files below it. A set places the value in memory and in a pending
 * table, which a delayed writer thread swaps out and writes as files; a get answers from memory or
 * reads the file back, trying a read-only preset directory second. A cleaning thread makes one
 * pass after start-up and removes files by access time and total size. The attributes and
 * directory have to be settled before SuperCacheInit, which opens the directories, builds the
 * store and starts the cleaner. One State object holds everything under separate locks for state,
 * disk work and thread objects, and teardown joins the threads before the store goes. The Core
 * functions at the end put zlib compression and shader parsing on top.
 */
#include "umd/vulkan/pipeline/super_cache.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "umd/utils/dbg/dbg_log.h"
#include "umd/utils/secure/securec.h"
#include "umd/vulkan/pipeline/pipeline_cache.h"

extern "C" char* __progname;

namespace {

constexpr uint32_t ATTRIBUTE_SYSTEM_DIR = 0x800;
constexpr uint32_t ATTRIBUTE_PRODUCT_PRESET = 0x20000;
// 4 bytes of magic, 4 of CRC and 8 of value size; the value starts at offset 16.
constexpr uint64_t FILE_HEADER_SIZE = 16;
// Shrinking starts above the high mark and runs down to the low one. The gap means one pass frees
// at least 5 MiB, so a full cache does not evict on every insertion.
constexpr uint64_t MEMORY_HIGH = 0xA00000;
constexpr uint64_t MEMORY_LOW = 0x500000;
// A directory string of this length or longer is not opened, so 255 characters is the longest that
// gets files.
constexpr size_t MAX_DIR_PATH = 256;
constexpr char MAGIC[4] = {'S', 'U', 'C', '$'};

// maxAge is in seconds and compared with file access times. maxTotal is in bytes and compared with
// the summed size of the files that are still young enough.
struct CleanPolicy {
    uint64_t maxAge;
    uint64_t maxTotal;
};
// Indexed by State::policyIndex. Entry 1, for example, is 2592000 s (30 days) and 150 MiB, and
// entry 3 is 3000 days and 50 MiB. Entry 0 has no allowed age, so each file last accessed at or
// before the current time is doomed.
constexpr CleanPolicy POLICIES[4] = {
    {0, 0}, {2592000, 157286400}, {259200000, 209715200}, {259200000, 52428800}};

#define SUC_LOG(...) KREL_LOG_WARN(LOG_MODULE_BOOST, __VA_ARGS__)

// Sole owner of a file descriptor, with -1 for none. Declaring the move operations removes the
// copies, so two objects cannot close the same number.
struct ScopedFd {
    int fd = -1;
    ScopedFd() = default;
    explicit ScopedFd(int f) : fd(f) {}
    ScopedFd(ScopedFd&& o) noexcept : fd(o.fd) { o.fd = -1; }
    ScopedFd& operator=(ScopedFd&& o) noexcept
    {
        // Without this test a self-move would close the descriptor it is meant to keep.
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
        // 0 is a valid descriptor number, so only negative values count as empty.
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
    struct stat st {};
    // The check runs on the open descriptor rather than a path, so the directory examined is the
    // one used afterwards. Mode 0755 passes; 0775 fails on the group write bit.
    return fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == owner && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Splits "a/b/c" into its non-empty components.
std::vector<std::string> Components(const std::string& path)
{
    std::vector<std::string> out;
    size_t at = 0;
    while (at < path.size()) {
        const size_t slash = path.find('/', at);
        const size_t end = slash == std::string::npos ? path.size() : slash;
        // Leading, doubled and trailing slashes give empty pieces, which are dropped: "/a//b"
        // yields "a" and "b".
        if (end > at) {
            out.push_back(path.substr(at, end - at));
        }
        at = end + 1;
    }
    return out;
}

// Opens base, then walks (creating with 0700 when asked) every component
// below it without following links, each of which must be trusted.
ScopedFd OpenTrustedTree(const std::string& base, const std::string& below, uid_t owner, bool create)
{
    // An empty base means the root. The base is opened as it stands; the owner and mode checks
    // begin with the first component below it, and an empty lower part returns the base itself.
    ScopedFd fd(open(base.empty() ? "/" : base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.Valid()) {
        return ScopedFd();
    }
    for (const std::string& part : Components(below)) {
        // A ".." would climb back out of the directory just checked.
        if (part == "." || part == "..") {
            return ScopedFd();
        }
        // An existing entry is fine here, since a former run or another process may have made it.
        // Whether it is really a directory of the right owner is settled by the open and check
        // that follow.
        if (create && mkdirat(fd.fd, part.c_str(), 0700) != 0 && errno != EEXIST) {
            return ScopedFd();
        }
        // Opening relative to the descriptor already held means that renaming a parent cannot
        // redirect the walk, and O_NOFOLLOW makes a link in this place fail.
        ScopedFd next(openat(fd.fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next.Valid() || !IsTrustedDir(next.fd, owner)) {
            return ScopedFd();
        }
        // The move closes the parent, so at most two levels are open at a time.
        fd = std::move(next);
    }
    return fd;
}

// read may deliver fewer bytes than asked for, so this loops until length is used up. End of file
// before that counts as failure, which is how a truncated file shows itself.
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

// Loops over short writes in the same way. On false a part may already have been written, so the
// caller has to discard the file.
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

// Two lower-case digits for each byte, high half first: the bytes 0x0A 0xF3 become "0af3". The
// text serves as map key and file name, so zero bytes and slashes in a key do no harm.
std::string HexKey(const void* key, uint64_t length)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(length * 2);
    for (uint64_t i = 0; i < length; ++i) {
        const uint8_t b = static_cast<const uint8_t*>(key)[i];
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0xF]);
    }
    return out;
}

using Table = std::unordered_map<std::string, std::shared_ptr<const std::vector<uint8_t>>>;

// The class takes no lock itself; its callers do. The memory map, the LRU list and m_pending
// belong to the state lock, file writing and cleaning to the disk lock. m_writing is filled under
// the first and drained under the second, which works because the writerIdle flag admits one
// writer at a time.
class SuperCache {
public:
    SuperCache(ScopedFd directory, ScopedFd preset) : m_dir(std::move(directory)), m_preset(std::move(preset)) {}

    bool HasDirectory() const { return m_dir.Valid(); }
    uint64_t MemoryBytes() const { return m_memoryBytes; }

    // Both tables share one copy of the bytes, so a value evicted from memory before the writer
    // runs is still written. Setting a key again before then replaces the pending value, and only
    // the last one reaches the disk.
    void Set(const std::string& hex, const void* value, uint64_t size)
    {
        auto bytes = std::make_shared<std::vector<uint8_t>>(static_cast<const uint8_t*>(value),
                                                            static_cast<const uint8_t*>(value) + size);
        PutInMemory(hex, bytes);
        m_pending[hex] = bytes;
    }

    // Returns the value's size, or 0 for a miss or a failed copy. With a null or too small buffer
    // nothing is copied but the size still comes back, so a caller can ask for the size first.
    uint64_t Get(const std::string& hex, void* buffer, uint64_t bufferLength)
    {
        auto it = m_memory.find(hex);
        // This reference keeps the bytes alive for the copy below even if shrinking drops the
        // entry from the map meanwhile.
        std::shared_ptr<const std::vector<uint8_t>> value;
        if (it == m_memory.end()) {
            value = ReadFile(hex);
            if (value == nullptr) {
                return 0;
            }
            PutInMemory(hex, value);
        } else {
            value = it->second.value;
            Touch(hex);
        }
        const uint64_t size = value->size();
        if (buffer != nullptr && bufferLength >= size &&
            memcpy_s(buffer, bufferLength, value->data(), size) != 0) {
            SUC_LOG("[SUC] copy failed.");
            return 0;
        }
        Shrink();
        return size;
    }

    // A swap takes constant time, so the state lock is held only briefly. WritePending leaves
    // m_writing empty on each of its paths, so the new pending table starts out empty.
    void SwapPending() { m_writing.swap(m_pending); }

    // A key that is being written and has been set again counts twice.
    uint64_t WaitingValues() const { return m_pending.size() + m_writing.size(); }

    void WritePending()
    {
        // Without a directory the values can never be written: they are
        // let go, or every writer would carry them over into the next
        // pending table and the copies would pile up without bound.
        if (!m_dir.Valid()) {
            m_writing.clear();
            return;
        }
        if (m_writing.empty()) {
            return;
        }
        for (const auto& [hex, value] : m_writing) {
            WriteFile(hex, value);
        }
        m_writing.clear();
    }

    void Clean(const CleanPolicy& policy, uint64_t now);
    // The paths are relative to the store's directory, such as "0a/f312". Unlinking only after the
    // walk leaves the directory streams unchanged while they are read. Failures are ignored, and
    // emptied subdirectories stay.
    void RemoveDoomed()
    {
        for (const std::string& path : m_doomed) {
            unlinkat(m_dir.fd, path.c_str(), 0);
        }
        m_doomed.clear();
    }

private:
    // The list iterator stays valid while other list nodes come and go, so an entry can be moved
    // or erased in the LRU list without a search.
    struct MemoryNode {
        std::shared_ptr<const std::vector<uint8_t>> value;
        std::list<std::string>::iterator lru;
    };

    void PutInMemory(const std::string& hex, std::shared_ptr<const std::vector<uint8_t>> value)
    {
        // An old value under the key is taken out first, with its size. Replacing 300 bytes by 500
        // raises the total by 200, not by 500.
        auto it = m_memory.find(hex);
        if (it != m_memory.end()) {
            m_memoryBytes -= it->second.value->size();
            m_lru.erase(it->second.lru);
            m_memory.erase(it);
        }
        m_lru.push_front(hex);
        // The size has to be read before the next line moves the value into the node.
        m_memoryBytes += value->size();
        m_memory.emplace(hex, MemoryNode{std::move(value), m_lru.begin()});
        Shrink();
    }

    // The key must be in the map, as the lookup is not checked. splice relinks the list node
    // without copying, so the stored iterator remains right.
    void Touch(const std::string& hex)
    {
        auto it = m_memory.find(hex);
        m_lru.splice(m_lru.begin(), m_lru, it->second.lru);
    }

    // Least recently used first, from above 10 MiB down to at most 5 MiB.
    void Shrink()
    {
        if (m_memoryBytes <= MEMORY_HIGH) {
            return;
        }
        // With values of 4, 4 and 3 MiB, oldest first, the total of 11 MiB drops to 7 and then to
        // 3. Each key in the list has a map entry because the two are changed together, so the
        // lookup succeeds.
        while (m_memoryBytes > MEMORY_LOW && !m_lru.empty()) {
            auto it = m_memory.find(m_lru.back());
            m_memoryBytes -= it->second.value->size();
            m_memory.erase(it);
            m_lru.pop_back();
        }
    }

    void WriteFile(const std::string& hex, const std::shared_ptr<const std::vector<uint8_t>>& value);
    std::shared_ptr<const std::vector<uint8_t>> ReadFile(const std::string& hex);
    std::shared_ptr<const std::vector<uint8_t>> ReadFileAt(int dirFd, const std::string& hex);
    void Walk(int dirFd, const std::string& prefix, uint64_t threshold, bool second, uint64_t cut, uint64_t& total,
              std::vector<uint64_t>& times, int depth);

    // Set once at construction and only read afterwards, so readers and the writer use it under
    // different locks. When it is not valid the store works in memory alone, and the preset is not
    // consulted either.
    ScopedFd m_dir;
    ScopedFd m_preset;
    // Sum of the value sizes in m_memory; keys and container overhead are not counted.
    uint64_t m_memoryBytes = 0;
    std::unordered_map<std::string, MemoryNode> m_memory;
    std::list<std::string> m_lru;  // most recent first
    Table m_pending;
    Table m_writing;
    // Filled by Clean and emptied by RemoveDoomed, so the two are called in that order under one
    // hold of the disk lock.
    std::vector<std::string> m_doomed;
};

// The first two hex digits name a subdirectory and the rest the file, so key "0af312" goes to
// "0a/f312". A failure drops the value without a retry, as WritePending clears the table
// afterwards; later it is simply a miss on disk.
void SuperCache::WriteFile(const std::string& hex, const std::shared_ptr<const std::vector<uint8_t>>& value)
{
    if (value == nullptr || value->empty()) {
        SUC_LOG("[SUC] can not write null data to cache.");
        return;
    }
    // Two digits, from a one-byte key, leave nothing for the file name. Such a value lives in
    // memory only.
    if (hex.size() < 3) {
        return;
    }
    const std::string sub = hex.substr(0, 2);
    const std::string name = hex.substr(2);
    if (mkdirat(m_dir.fd, sub.c_str(), 0700) != 0 && errno != EEXIST) {
        return;
    }
    ScopedFd subFd(openat(m_dir.fd, sub.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!subFd.Valid() || !IsTrustedDir(subFd.fd, geteuid())) {
        return;
    }
    // O_EXCL insists on a new file, so existing content is not overwritten in place. The file is
    // created with mode 0, so an ordinary process cannot open it while it is half written; the
    // descriptor in hand can still write.
    const int flags = O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    ScopedFd file(openat(subFd.fd, name.c_str(), flags, 0));
    // An old file is unlinked and creation tried once more. A process that has the old file open
    // goes on reading the old content. If the name is taken again in between, the value is
    // dropped.
    if (!file.Valid() && errno == EEXIST) {
        unlinkat(subFd.fd, name.c_str(), 0);
        file = ScopedFd(openat(subFd.fd, name.c_str(), flags, 0));
    }
    if (!file.Valid()) {
        return;
    }
    const uint32_t crc = SucCrc32(0xFFFFFFFF, value->data(), value->size());
    bool ok = true;
    // ReadFileAt refuses this CRC, so such a file would be useless. A value made only of zero
    // bytes gives it: the start value sets the register to 0, zero bytes leave it there, and the
    // final inversion yields 0xFFFFFFFF.
    if (crc == 0xFFFFFFFF) {
        SUC_LOG("[SUC] data crc exception, stop writing.");
        ok = false;
    } else {
        const uint64_t size = value->size();
        // The order and widths must match the reads in ReadFileAt. The numbers are stored in the
        // byte order of the machine.
        ok = WriteAll(file.fd, MAGIC, 4) && WriteAll(file.fd, &crc, 4) && WriteAll(file.fd, &size, 8) &&
             WriteAll(file.fd, value->data(), size);
    }
    // Granting read permission comes last and makes the finished file visible to readers.
    if (ok && fchmod(file.fd, 0400) == 0) {
        return;
    }
    SUC_LOG("[SUC] write file failed.");
    file.Close();
    unlinkat(subFd.fd, name.c_str(), 0);
}

// The preset is tried when the own file is absent or fails a check. A value found there goes into
// memory through Get but is not copied into the own directory.
std::shared_ptr<const std::vector<uint8_t>> SuperCache::ReadFile(const std::string& hex)
{
    if (!m_dir.Valid() || hex.size() < 3) {
        return nullptr;
    }
    auto value = ReadFileAt(m_dir.fd, hex);
    if (value == nullptr && m_preset.Valid()) {
        value = ReadFileAt(m_preset.fd, hex);
    }
    return value;
}

// Each failed check returns null, which Get reports as a miss, so a damaged file costs a
// recomputation and not an error. The key must have at least three digits, as ReadFile ensures.
std::shared_ptr<const std::vector<uint8_t>> SuperCache::ReadFileAt(int dirFd, const std::string& hex)
{
    const std::string sub = hex.substr(0, 2);
    ScopedFd subFd(openat(dirFd, sub.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!subFd.Valid()) {
        return nullptr;
    }
    // Non-blocking, so that a planted pipe cannot hold the reader.
    ScopedFd file(openat(subFd.fd, hex.c_str() + 2, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file.Valid()) {
        return nullptr;
    }
    struct stat st {};
    if (fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        SUC_LOG("[SUC] Failed to stat cache file.");
        return nullptr;
    }
    const uint64_t fileSize = static_cast<uint64_t>(st.st_size);
    // A file of 16 bytes or fewer holds no value. The upper bound limits the allocation made below
    // from the stored size.
    if (fileSize <= FILE_HEADER_SIZE || fileSize > FILE_HEADER_SIZE + SUPER_CACHE_MAX_VALUE_SIZE) {
        SUC_LOG("[SUC] Invalid cache file size.");
        return nullptr;
    }
    char magic[4];
    if (!ReadAll(file.fd, magic, 4) || std::memcmp(magic, MAGIC, 4) != 0) {
        SUC_LOG("[SUC] file header is bad.");
        return nullptr;
    }
    uint32_t crc = 0;
    if (!ReadAll(file.fd, &crc, 4) || crc == 0 || crc == 0xFFFFFFFF) {
        SUC_LOG("[SUC] file crc is bad.");
        return nullptr;
    }
    uint64_t size = 0;
    // The first comparison keeps the sum from wrapping on a huge stored size. A 100-byte value has
    // to sit in a file of exactly 116 bytes.
    if (!ReadAll(file.fd, &size, 8) || size > fileSize || size + FILE_HEADER_SIZE != fileSize) {
        SUC_LOG("[SUC] file content size mismatch.");
        return nullptr;
    }
    auto value = std::make_shared<std::vector<uint8_t>>(size);
    if (!ReadAll(file.fd, value->data(), size)) {
        SUC_LOG("[SUC] file content is not match.");
        return nullptr;
    }
    // The CRC covers the value only; the header fields are checked one by one above.
    if (SucCrc32(0xFFFFFFFF, value->data(), size) != crc) {
        SUC_LOG("[SUC] file crc check failed.");
        return nullptr;
    }
    return value;
}

// Runs in two modes. The first pass dooms files last accessed at or before threshold, and gathers
// the times and total size of the others. The second ignores threshold and dooms whatever was
// accessed at or before cut. Paths are built from prefix, relative to the store's directory.
void SuperCache::Walk(int dirFd, const std::string& prefix, uint64_t threshold, bool second, uint64_t cut,
                      uint64_t& total, std::vector<uint64_t>& times, int depth)
{
    // closedir closes the descriptor it was given, while dirFd belongs to the caller and is still
    // needed for fstatat, so the stream gets a duplicate.
    const int own = dup(dirFd);
    DIR* dir = own < 0 ? nullptr : fdopendir(own);
    if (dir == nullptr) {
        if (own >= 0) {
            close(own);
        }
        SUC_LOG("[SUC] clean part opendir failed.");
        return;
    }
    // A duplicate shares its read position with the original. Without the rewind, the second pass
    // over the top directory would start at the end, where the first one stopped.
    rewinddir(dir);
    while (struct dirent* entry = readdir(dir)) {
        // This skips "." and "..", which would otherwise be walked as subdirectories, along with
        // other names that start with a dot.
        if (entry->d_name[0] == '.') {
            continue;
        }
        struct stat st {};
        // A symbolic link is judged and doomed as itself; its target is not touched.
        if (fstatat(dirFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            SUC_LOG("[SUC] lstat failed.");
            break;
        }
        const std::string path = prefix + entry->d_name;
        if (S_ISDIR(st.st_mode)) {
            // The store is two levels deep; deeper trees are not ours.
            if (depth < 2) {
                ScopedFd child(openat(dirFd, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
                if (child.Valid()) {
                    Walk(child.fd, path + "/", threshold, second, cut, total, times, depth + 1);
                } else {
                    SUC_LOG("[SUC] clean part opendir failed.");
                }
            }
            continue;
        }
        // The access time stands for the last use, so its accuracy depends on how the file system
        // was mounted.
        const uint64_t atime = static_cast<uint64_t>(st.st_atime);
        if (second) {
            if (atime <= cut) {
                m_doomed.push_back(path);
            }
        } else if (atime > threshold) {
            times.push_back(atime);
            const uint64_t size = static_cast<uint64_t>(st.st_size);
            // total stays below 0xFFFFFFFF, so the subtraction cannot go below zero nor the sum
            // wrap.
            if (size < 0xFFFFFFFFULL - total) {
                total += size;
            }
        } else {
            m_doomed.push_back(path);
        }
    }
    closedir(dir);
}

// Dooms files by age first and, if the rest is still above maxTotal, the least recently accessed
// half as well. It only collects paths; RemoveDoomed deletes them.
void SuperCache::Clean(const CleanPolicy& policy, uint64_t now)
{
    if (!m_dir.Valid()) {
        return;
    }
    // The subtraction below is unsigned, and a clock that is not set yet would turn it into a huge
    // threshold that dooms every file.
    if (now < policy.maxAge) {
        SUC_LOG("[SUC] current time is incorrect.");
        return;
    }
    const uint64_t threshold = now - policy.maxAge;
    uint64_t total = 0;
    std::vector<uint64_t> times;
    Walk(m_dir.fd, "", threshold, false, 0, total, times, 0);
    if (total > policy.maxTotal && !times.empty()) {
        std::sort(times.begin(), times.end());
        // The upper median: for access times 10, 20, 30 and 40 it is 30, and the second pass dooms
        // three of the four files. The total is not measured again afterwards.
        const uint64_t cut = times[times.size() / 2];
        uint64_t unused = 0;
        std::vector<uint64_t> none;
        Walk(m_dir.fd, "", threshold, true, cut, unused, none, 0);
    }
    // The second pass also meets the files the first one doomed, because their times lie below the
    // cut. unique only drops neighbours, hence the sort.
    std::sort(m_doomed.begin(), m_doomed.end());
    m_doomed.erase(std::unique(m_doomed.begin(), m_doomed.end()), m_doomed.end());
}

// Process-wide state.  The guard at the end is destroyed first at exit or
// unload: it stops and joins the threads before anything they use goes.
struct State {
    // Guards the settings and the memory side of the store. Where it is held together with another
    // lock, it is taken first; keep that order, or two threads can block each other.
    std::mutex stateLock;
    // Held during file writing and cleaning, so that sets and memory hits need not wait for that
    // work.
    std::mutex diskLock;
    std::mutex threadLock;  // the thread objects
    std::condition_variable wake;
    std::string directory;
    std::string processName;
    uint32_t policyIndex = 1;
    uint32_t attributes = 0;
    uint32_t (*nameDigestWord)(const char*) = nullptr;
    std::string presetPath;
    // True from SuperCacheInit until teardown. Unlike everInitialised it falls back to false,
    // which turns away further gets and sets and ends the delays of the threads.
    bool initialised = false;
    // Stays true after teardown so that the store is not started again; only the testing Reset
    // clears it.
    bool everInitialised = false;
    // True when the next set may start a writer. It is atomic because the writer raises it without
    // holding the state lock.
    std::atomic<bool> writerIdle{false};
    std::unique_ptr<SuperCache> store;
    std::thread writer;
    std::thread cleaner;
    SuperCacheTesting::Hooks hooks;
};

State& GetState()
{
    static State state;
    return state;
}

// Announces the end, joins the threads and only then destroys the store. Values that the writer
// has not yet swapped out are lost, since a woken writer returns without writing.
void StopAndJoin()
{
    State& s = GetState();
    {
        // The flag changes under the mutex the sleepers wait with, so none can test it, miss the
        // notification and then sleep its full delay.
        std::lock_guard<std::mutex> state(s.stateLock);
        s.initialised = false;
        s.writerIdle = false;
    }
    s.wake.notify_all();
    {
        // The state lock must be free by now: both threads take it on their way out, and joining
        // them while holding it would deadlock.
        std::lock_guard<std::mutex> threads(s.threadLock);
        if (s.writer.joinable()) {
            s.writer.join();
        }
        if (s.cleaner.joinable()) {
            s.cleaner.join();
        }
    }
    std::lock_guard<std::mutex> state(s.stateLock);
    std::lock_guard<std::mutex> disk(s.diskLock);
    s.store.reset();
}

struct TeardownGuard {
    // Touching the state here makes its construction finish before the guard's. Static objects are
    // destroyed in reverse order, so the guard goes first.
    TeardownGuard() { (void)GetState(); }
    ~TeardownGuard() { StopAndJoin(); }
} g_teardown;

// Sleeps the delay unless the store is torn down first; true while it
// still stands.
bool SleepWhileInitialised(State& s)
{
    std::unique_lock<std::mutex> lock(s.stateLock);
    // The predicate absorbs spurious wake-ups and also returns at once if teardown came before the
    // wait.
    s.wake.wait_for(lock, std::chrono::milliseconds(s.hooks.delayMilliseconds), [&] { return !s.initialised; });
    return s.initialised;
}

// The delay lets a burst of sets gather into one batch. The table is swapped under the state lock
// and written under the disk lock, one after the other, so gets and sets continue while files are
// written.
void WriterBody(State& s, bool wait)
{
    if (wait && !SleepWhileInitialised(s)) {
        return;
    }
    {
        std::lock_guard<std::mutex> state(s.stateLock);
        if (!s.initialised || s.store == nullptr) {
            return;
        }
        s.store->SwapPending();
    }
    {
        std::lock_guard<std::mutex> disk(s.diskLock);
        if (s.store != nullptr) {
            s.store->WritePending();
        }
    }
    // This has to stay the last step: from here on a set may start another writer, which first
    // joins this thread.
    s.writerIdle = true;
}

// Reads the hooks, so callers hold the state lock. A nonzero hook value replaces the clock.
uint64_t Now(const State& s)
{
    return s.hooks.now != 0 ? s.hooks.now : static_cast<uint64_t>(std::time(nullptr));
}

// One pass and the thread ends. Policy and time are copied under the state lock, which is released
// before the long walk begins.
void CleanerBody(State& s)
{
    if (!SleepWhileInitialised(s)) {
        return;
    }
    CleanPolicy policy{};
    uint64_t now = 0;
    {
        std::lock_guard<std::mutex> state(s.stateLock);
        policy = POLICIES[s.policyIndex];
        now = Now(s);
    }
    std::lock_guard<std::mutex> disk(s.diskLock);
    if (s.store != nullptr) {
        s.store->Clean(policy, now);
        s.store->RemoveDoomed();
    }
}

// Finds the name once and keeps it; callers hold the state lock. "/usr/bin/demo:worker" gives
// "demo": the path is cut off first, then everything from the first colon.
bool ProcessName(State& s)
{
    if (!s.processName.empty()) {
        return true;
    }
    const char* name = __progname;
    if (name == nullptr || name[0] == '\0' || name[std::strlen(name) - 1] == '/') {
        return false;
    }
    const char* slash = std::strrchr(name, '/');
    std::string text = slash != nullptr ? slash + 1 : name;
    text = text.substr(0, text.find(':'));
    // The name becomes a path component, and OpenTrustedTree would refuse these two.
    if (text.empty() || text == "." || text == "..") {
        return false;
    }
    s.processName = text;
    return true;
}

bool Exists(const std::string& path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

// The chosen directory as a trusted base that exists already and the part
// below it that the cache creates and checks.
void SplitDirectory(const State& s, std::string& base, std::string& below)
{
    const std::string& d = s.directory;
    for (const std::string& prefix : {std::string(s.hooks.systemPrefix), std::string(s.hooks.tmpPrefix)}) {
        if (d.compare(0, prefix.size(), prefix) == 0) {
            base = prefix;
            below = d.substr(prefix.size());
            return;
        }
    }
    // An application's directory: its resolved path is the base.
    const size_t cut = d.rfind('/');
    // "/data/app/super_cache" splits into base "/data/app" and lower part "super_cache", so only
    // the last component is created and checked.
    base = d.substr(0, cut);
    below = d.substr(cut + 1);
}

}  // namespace

// Table-driven, bit-reflected CRC-32. The inversions at both ends let a former result be passed in
// to continue over more bytes, and with length 0 the input comes back unchanged. The cache starts
// from 0xFFFFFFFF, so its sums differ from the usual ones that start from 0.
uint32_t SucCrc32(uint32_t crc, const void* bytes, uint64_t length)
{
    // Built on the first call; the language makes concurrent first calls wait for it.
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
    uint32_t c = ~crc;
    const auto* p = static_cast<const uint8_t*>(bytes);
    for (uint64_t i = 0; i < length; ++i) {
        c = table.v[(c ^ p[i]) & 0xFF] ^ (c >> 8);
    }
    return ~c;
}

// Has to come before SuperCacheChooseDir and SuperCacheInit, which read these values. The function
// is called later with the state lock held, so it must not call back into the cache.
void SuperCacheSetAppAttributes(uint32_t attributes, uint32_t (*nameDigestWord)(const char* name))
{
    State& s = GetState();
    std::lock_guard<std::mutex> state(s.stateLock);
    s.attributes = attributes;
    s.nameDigestWord = nameDigestWord;
}

// The first directory wins. The path must exist, since realpath fails otherwise and leaves the
// directory unset.
void SuperCacheSetDir(const char* path)
{
    State& s = GetState();
    std::lock_guard<std::mutex> state(s.stateLock);
    if (!s.directory.empty() || path == nullptr) {
        return;
    }
    char resolved[PATH_MAX];
    if (realpath(path, resolved) == nullptr || !ProcessName(s)) {
        return;
    }
    s.directory = std::string(resolved) + "/super_cache";
    s.policyIndex = 1;
}

// The system attribute overrides a directory the application has set. Without it a set directory
// is kept, and the tmp prefix is used only if there is none. Nothing is created yet;
// SuperCacheInit does that.
bool SuperCacheChooseDir()
{
    State& s = GetState();
    std::lock_guard<std::mutex> state(s.stateLock);
    if (!ProcessName(s)) {
        return false;
    }
    if ((s.attributes & ATTRIBUTE_SYSTEM_DIR) != 0) {
        if (!Exists(s.hooks.systemPrefix)) {
            return false;
        }
        s.directory = std::string(s.hooks.systemPrefix) + s.processName + "/code_cache" + "/super_cache";
        s.policyIndex = 3;
    }
    if (s.directory.empty()) {
        s.directory = std::string(s.hooks.tmpPrefix) + s.processName + "/code_cache" + "/super_cache";
        s.policyIndex = 1;
    }
    return !s.directory.empty();
}

void SuperCacheInit()
{
    State& s = GetState();
    std::lock_guard<std::mutex> state(s.stateLock);
    if (s.everInitialised) {
        return;
    }
    // Set before anything can fail, so a directory that cannot be opened is not tried again.
    s.everInitialised = true;
    s.initialised = true;
    ScopedFd dir;
    // When this fails or the tree cannot be opened, dir stays empty and the store keeps its values
    // in memory only.
    if (!s.directory.empty() && s.directory.size() < MAX_DIR_PATH) {
        std::string base;
        std::string below;
        SplitDirectory(s, base, below);
        dir = OpenTrustedTree(base, below, geteuid(), true);
    }
    // The read-only preset is trusted only when its owner (root) keeps it.
    // /tmp itself is everyone's: trust starts below it.
    std::string preset = s.hooks.presetPath;
    if ((s.attributes & ATTRIBUTE_PRODUCT_PRESET) != 0 && s.nameDigestWord != nullptr && ProcessName(s)) {
        char word[16];
        // The digest word becomes a directory name in hex, 0x1A2B as "1a2b". The doubled slash in
        // the path below is harmless, as Components drops empty pieces.
        std::snprintf(word, sizeof(word), "%x", s.nameDigestWord(s.processName.c_str()));
        preset = std::string(s.hooks.productPrefix) + "/" + word + "/" + "/super_cache";
    }
    s.presetPath = preset;
    const std::string tmp = s.hooks.tmpPrefix;
    const bool underTmp = preset.compare(0, tmp.size(), tmp) == 0;
    ScopedFd presetFd = OpenTrustedTree(underTmp ? tmp : "/", underTmp ? preset.substr(tmp.size()) : preset,
                                        s.hooks.presetOwner, false);
    s.store = std::make_unique<SuperCache>(std::move(dir), std::move(presetFd));
    if (!s.directory.empty()) {
        // A directory that was named but could not be opened gets here too; the writer then just
        // lets the pending values go.
        s.writerIdle = true;
        std::lock_guard<std::mutex> threads(s.threadLock);
        s.cleaner = std::thread(CleanerBody, std::ref(s));
    }
}

bool SuperCacheIsReady()
{
    State& s = GetState();
    std::lock_guard<std::mutex> state(s.stateLock);
    return s.initialised;
}

void SuperCacheSet(const void* key, uint64_t keyLength, const void* value, uint64_t valueLength)
{
    State& s = GetState();
    bool startWriter = false;
    bool synchronous = false;
    {
        std::lock_guard<std::mutex> state(s.stateLock);
        synchronous = s.hooks.synchronousWriter;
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
        // Only one caller can turn the flag from true to false. The others leave their values in
        // the pending table and return.
        startWriter = s.writerIdle.compare_exchange_strong(idle, false);
    }
    if (!startWriter) {
        return;
    }
    if (synchronous) {
        // Runs on the calling thread without the delay, so the write has been attempted by the
        // time the set returns.
        WriterBody(s, false);
        return;
    }
    std::lock_guard<std::mutex> threads(s.threadLock);
    // The previous writer set the idle flag as its last step.
    if (s.writer.joinable()) {
        // Assigning to a thread object that is still joinable ends the process, even when its
        // function has already returned, so the old writer is joined first.
        s.writer.join();
    }
    s.writer = std::thread(WriterBody, std::ref(s), true);
}

// Returns the whole size of the value even when the buffer was too small to be filled, so a caller
// has to compare the result with its buffer. Files are read under the state lock.
uint64_t SuperCacheGet(const void* key, uint64_t keyLength, void* buffer, uint64_t bufferLength)
{
    State& s = GetState();
    std::lock_guard<std::mutex> state(s.stateLock);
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
    return s.store->Get(HexKey(key, keyLength), buffer, bufferLength);
}

namespace SuperCacheTesting {

// The threads are joined before the hooks change, so none of them runs with a mix of old and new
// settings. Clearing everInitialised lets SuperCacheInit run again.
void Reset(const Hooks& hooks)
{
    StopAndJoin();
    State& s = GetState();
    std::lock_guard<std::mutex> state(s.stateLock);
    s.directory.clear();
    s.everInitialised = false;
    s.attributes = 0;
    s.hooks = hooks;
}

// Does the cleaner's work on the calling thread, taking the same two locks one after the other.
void CleanNow(uint64_t maxAge, uint64_t maxTotal)
{
    State& s = GetState();
    uint64_t now = 0;
    {
        std::lock_guard<std::mutex> state(s.stateLock);
        now = Now(s);
    }
    std::lock_guard<std::mutex> disk(s.diskLock);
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
    std::lock_guard<std::mutex> state(s.stateLock);
    // Points into the shared string, so it holds only until the next SuperCacheInit assigns the
    // path.
    return s.presetPath.c_str();
}

const char* Directory()
{
    State& s = GetState();
    std::lock_guard<std::mutex> state(s.stateLock);
    return s.directory.c_str();
}

uint64_t MemoryBytes()
{
    State& s = GetState();
    std::lock_guard<std::mutex> state(s.stateLock);
    return s.store != nullptr ? s.store->MemoryBytes() : 0;
}

uint64_t WaitingValues()
{
    State& s = GetState();
    std::lock_guard<std::mutex> state(s.stateLock);
    // Both locks are needed, as the writer drains m_writing under the disk lock alone.
    std::lock_guard<std::mutex> disk(s.diskLock);
    return s.store != nullptr ? s.store->WaitingValues() : 0;
}

}  // namespace SuperCacheTesting

namespace Core {

ErrorCode GetResultFromSuperCache(const HostMemAllocator& allocator, const char (&key)[32], void*& data,
                                  uint64_t& size)
{
    if (!SuperCacheIsReady()) {
        return EC_FAILURE;
    }
    // The key ends at its first zero byte or after 32 characters. A key that starts with a zero
    // byte has length 0 and is a miss.
    const uint64_t keyLength = strnlen(key, sizeof(key));
    // A call without a buffer only asks for the compressed size.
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
    // The compressed copy is released on success and failure alike; the decompressed data is a
    // separate block that the caller frees through the same allocator.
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
    SuperCacheSet(key, strnlen(key, sizeof(key)), block, blockSize);
    // SuperCacheSet has made its own copy, so the block can go at once.
    allocator.Free(block);
}

// On success the decompressed buffer passes to the caller through data. On each failure it is
// released here and data keeps its former value.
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
    // The size is tested before the kind is read, so a short buffer is not read past its end; kind
    // then stays 0 and is refused below.
    if (size >= PIPELINE_CACHE_ENTRY_HEADER_SIZE) {
        std::memcpy(&kind, static_cast<const uint8_t*>(value) + PIPELINE_CACHE_KEY_SIZE, sizeof(kind));
    }
    if (size < PIPELINE_CACHE_ENTRY_HEADER_SIZE || kind != 1) {
        allocator.Free(value);
        return LogFail(EC_FAILURE, LOG_LEVEL_WARNING, LOG_MODULE_CORE, "The shader context is not source file.");
    }
    const ErrorCode parsed =
        PipelineCacheCommon::ConvertBufferToShader(static_cast<const uint8_t*>(value), size, slots, SHADER_BINARY_SOURCE);
    if (parsed != EC_SUCCESS) {
        allocator.Free(value);
        KREL_LOG_WARN(LOG_MODULE_CORE, "Failed to deserialize source file.\n");
        return parsed;
    }
    data = value;
    return EC_SUCCESS;
}

}  // namespace Core
