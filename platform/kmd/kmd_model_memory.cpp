// Memory and the address window: the 'S' commands.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "platform/kmd/kmd_model_commands.h"
#include "platform/kmd/kmd_model_state.h"

namespace Kmd {

// Each handler here runs under the model's lock, copies the raw record into its typed form, works
// on the model's allocation table and returns 0 or an errno value. An answer is copied back into
// the record just before success, so a failing command leaves the record as it came in.
// Allocations are keyed by their GPU address, which is also the CPU address of their pages inside
// the shared window. New imports and aliases gather file pieces, take a page range, map the pieces
// there and only then enter the table; a failure on the way gives back what was taken.
int MemAllocCmd(Model& m, int, Context&, uint8_t* rec)
{
    MemAlloc req;
    memcpy(&req, rec, sizeof(req));
    uint64_t gpu = 0;
    if (req.mode == MEM_MODE_IMPORT) {
        // Gives the import named at offset 32 its GPU mapping, which the
        // model made at import time: the import becomes the allocation,
        // released by one free.
        auto it = m.allocations.find(req.requestedAddress);
        // The lookup takes only the exact start of an import; an address in its middle, or an
        // allocation that was not imported, is refused.
        if (it == m.allocations.end() || !it->second.imported) {
            return EINVAL;
        }
        gpu = it->first;
    } else {
        int err = NewMemory(m, req.mode, req.attrFlags, req.u.in.physPages, req.u.in.virtPages,
                            req.requestedAddress, &gpu);
        if (err != 0) {
            return err;
        }
    }
    // The address goes back through u, which also brought in the page counts, so it is stored only
    // once they have been used.
    req.u.gpuAddress = gpu;
    memcpy(rec, &req, sizeof(req));
    return 0;
}

// Drops one reference and releases the memory with the last. The address must be the allocation's
// start, since it is looked up as the table's key.
int MemFreeCmd(Model& m, int, Context&, uint8_t* rec)
{
    MemFree req;
    memcpy(&req, rec, sizeof(req));
    auto it = m.allocations.find(req.gpuAddress);
    if (it == m.allocations.end()) {
        return EINVAL;
    }
    // MemImportCmd adds a reference when the same buffer is imported again. With refs at 2, the
    // first free leaves 1 and keeps the memory; the second reaches 0 and releases it.
    if (--it->second.refs <= 0) {
        ReleaseAllocation(m, req.gpuAddress);
    }
    return 0;
}

int MemImportCmd(Model& m, int, Context&, uint8_t* rec)
{
    MemImport req;
    memcpy(&req, rec, sizeof(req));
    struct stat st;
    // The count may not exceed the file's size rounded up to pages, so a file one byte longer than
    // a page allows two. The window limit also bounds the byte sizes computed from pages below.
    if (req.dmaBufFd < 0 || fstat(req.dmaBufFd, &st) != 0 || req.pages == 0 ||
        req.pages > RoundUpPages(static_cast<uint64_t>(st.st_size)) || req.pages > WINDOW_SIZE / PAGE) {
        return EINVAL;
    }
    // A non-zero address names an earlier import. It is reused only if it is that import's start
    // and the descriptor stands for the same file, by device and inode; otherwise a fresh import
    // is made.
    if (req.address != 0) {
        Allocation* prev = FindAllocation(m, req.address);
        if (prev != nullptr && prev->gpu == req.address && prev->imported &&
            prev->importDev == st.st_dev && prev->importIno == st.st_ino) {
            ++prev->refs;
            // The GPU address returns in the field that brought the page count in. A fresh import
            // answers the same way.
            req.pages = prev->gpu;
            memcpy(rec, &req, sizeof(req));
            return 0;
        }
    }
    if (m.window == nullptr) {
        return ENOMEM;
    }
    // From here on the range is held, so each later failure has to give it back.
    uint64_t gpu = TakeRange(m, req.pages, 0);
    if (gpu == 0) {
        return ENOMEM;
    }
    // The import holds a descriptor of its own, so it outlives the caller's closing of dmaBufFd.
    int keep = fcntl(req.dmaBufFd, F_DUPFD_CLOEXEC, 0);
    if (keep < 0) {
        GiveRange(m, gpu, req.pages);
        return EMFILE;
    }
    Allocation a;
    a.gpu = gpu;
    a.mode = MEM_MODE_IMPORT;
    a.attr = req.attrFlags;
    a.physPages = req.pages;
    a.virtPages = req.pages;
    a.pieces.push_back(Piece{keep, 0, req.pages});
    a.imported = true;
    // This is the access the pages keep without any driver mapping; ModelMunmap restores it when
    // the last one goes.
    a.baseProt = PROT_READ | PROT_WRITE;
    a.importDev = st.st_dev;
    a.importIno = st.st_ino;
    // A second mapping of the same file at an address the system picks, so access changes in the
    // window do not affect it.
    void* view = mmap(nullptr, req.pages * PAGE, PROT_READ | PROT_WRITE, MAP_SHARED, keep, 0);
    if (view == MAP_FAILED || !MapPieces(a, 0, req.pages, PROT_READ | PROT_WRITE)) {
        if (view != MAP_FAILED) {
            munmap(view, req.pages * PAGE);
        }
        close(keep);
        // MapPieces may have mapped part of the range before failing. The reservation is put back
        // first, so the range is plain again by the time another allocation can take it.
        Rereserve(gpu, req.pages * PAGE);
        GiveRange(m, gpu, req.pages);
        return ENOMEM;
    }
    a.view = static_cast<uint8_t*>(view);
    m.allocations[gpu] = a;
    req.address = gpu;
    req.pages = gpu;
    memcpy(rec, &req, sizeof(req));
    return 0;
}

// Only checks the record: a non-zero address and size, and one of the two directions.
int MemSyncCmd(Model&, int, Context&, uint8_t* rec)
{
    MemSync req;
    memcpy(&req, rec, sizeof(req));
    if (req.address == 0 || req.size == 0 ||
        (req.operation != MEM_SYNC_TO_DEVICE && req.operation != MEM_SYNC_TO_CPU)) {
        return EINVAL;
    }
    return 0;   // the model's memory is coherent
}

// Accepts any address inside an allocation, not just its start, and reports on the whole
// allocation.
int MemQueryCmd(Model& m, int, Context&, uint8_t* rec)
{
    MemQuery req;
    memcpy(&req, rec, sizeof(req));
    Allocation* a = FindAllocation(m, req.words[0]);
    if (a == nullptr) {
        return EINVAL;
    }
    req.words[0] = a->mode;
    // The mask hides bits from the answer only and leaves the stored attributes alone: 0x7 with
    // 0x2 to clear is reported as 0x5.
    req.words[1] = a->attr & ~m.reportedAttrClear;
    req.words[2] = a->physPages;
    req.words[3] = a->virtPages;
    req.words[4] = a->gpu;
    req.committedPages = a->physPages;
    memcpy(rec, &req, sizeof(req));
    return 0;
}

// Sets the committed size as a total, not as a change. For an allocation of 16 virtual pages, a
// value of 4 leaves 4 committed whatever the count was before, and 17 fails with ENOMEM.
int MemCommitCmd(Model& m, int, Context&, uint8_t* rec)
{
    MemCommit req;
    memcpy(&req, rec, sizeof(req));
    Allocation* a = FindAllocation(m, req.gpuAddress);
    if (a == nullptr || req.value > a->virtPages) {
        return a == nullptr ? EINVAL : ENOMEM;
    }
    // The allocation is backed by exactly the pages asked for: a smaller
    // count gives the tail back, as the pool thread's decommit expects.
    a->physPages = req.value;
    return 0;
}

// Tells a caller how many pages a buffer holds before it is imported. The rounding is the one
// MemImportCmd checks its count against.
int MemImportSizeCmd(Model&, int, Context&, uint8_t* rec)
{
    MemImportSize req;
    memcpy(&req, rec, sizeof(req));
    struct stat st;
    if (req.dmaBufFd < 0 || fstat(req.dmaBufFd, &st) != 0) {
        return EBADF;
    }
    req.pages = RoundUpPages(static_cast<uint64_t>(st.st_size));
    memcpy(rec, &req, sizeof(req));
    return 0;
}

// Builds one contiguous allocation out of page ranges of others. The first pass collects a file
// piece per range and adds up the pages; then one window range of that total is taken and the
// pieces are mapped into it in order.
int MemAliasCmd(Model& m, int, Context&, uint8_t* rec)
{
    MemAlias req;
    memcpy(&req, rec, sizeof(req));
    uint64_t count = req.words[2];
    // Word 1 is the stride in pages: entry i starts at page i x stride
    // and the pages it leaves free (or all of them, for an entry
    // naming no memory) are fresh zeroed pages.  Stride 0 packs the
    // entries one after the other.
    uint64_t stride = req.words[1];
    // The count bounds the table copied in below, and the stride limit bounds the size of each
    // zeroed filler. A stride of 0 is valid.
    if (count == 0 || count > MAX_ALIAS_ENTRIES || stride > WINDOW_SIZE / PAGE) {
        return EINVAL;
    }
    std::vector<MemAliasEntry> entries(count);
    if (!CopyIn(entries.data(), reinterpret_cast<const void*>(req.words[3]),
                count * sizeof(MemAliasEntry))) {
        return EFAULT;
    }
    Allocation alias;
    uint64_t total = 0;
    // Until the alias enters the table nothing else owns the collected descriptors, so each early
    // return below has to close them.
    auto dropPieces = [&alias]() {
        for (Piece& p : alias.pieces) {
            close(p.memfd);
        }
    };
    // A new memfd grown by ftruncate reads as zeros. On failure it closes only its own descriptor;
    // the pieces collected earlier are left to the caller.
    auto addZeroPages = [&alias](uint64_t pages) {
        int memfd = memfd_create("krel-alias-hole", MFD_CLOEXEC);
        if (memfd < 0 || ftruncate(memfd, static_cast<off_t>(pages * PAGE)) != 0) {
            if (memfd >= 0) {
                close(memfd);
            }
            return false;
        }
        alias.pieces.push_back(Piece{memfd, 0, pages});
        return true;
    };
    for (const MemAliasEntry& e : entries) {
        // The empty marker counts only with a stride, which gives the hole its size. In packed
        // mode it is looked up like any other address.
        if (stride != 0 && e.address == ALIAS_EMPTY_ENTRY) {
            if (!addZeroPages(stride)) {
                dropPieces();
                return ENOMEM;
            }
            total += stride;
            continue;
        }
        Allocation* src = FindAllocation(m, e.address);
        // The source must consist of one piece, because the file offset below is worked out from
        // its first piece alone. An entry longer than the stride would run into the next entry's
        // slot.
        if (src == nullptr || e.address % PAGE != 0 || e.pages == 0 || src->pieces.size() != 1 ||
            (stride != 0 && e.pages > stride)) {
            dropPieces();
            return EINVAL;
        }
        uint64_t first = (e.address - src->gpu) / PAGE;
        // Subtracting instead of adding keeps huge values from wrapping past the check. For a
        // 16-page source, an address 3 pages in with offset 2 and 4 pages gives 3 + 2 + 4 = 9,
        // which fits, and the piece starts at the source's page 5.
        if (e.pageOffset > src->virtPages || e.pages > src->virtPages - e.pageOffset ||
            first + e.pageOffset + e.pages > src->virtPages) {
            dropPieces();
            return EINVAL;
        }
        // The alias holds its own descriptor on the source's file, so the pages stay alive for it
        // after the source is freed.
        int keep = fcntl(src->pieces[0].memfd, F_DUPFD_CLOEXEC, 0);
        if (keep < 0) {
            dropPieces();
            return EMFILE;
        }
        alias.pieces.push_back(Piece{keep, src->pieces[0].fileOffset + (first + e.pageOffset) * PAGE,
                                     e.pages});
        total += e.pages;
        // Fills the rest of the slot so that the next entry starts on a multiple of the stride: 5
        // pages at stride 8 get a zeroed piece of 3, and the total grows by 8.
        if (stride != 0 && e.pages < stride) {
            if (!addZeroPages(stride - e.pages)) {
                dropPieces();
                return ENOMEM;
            }
            total += stride - e.pages;
        }
    }
    // A total larger than the window becomes address 0, the same as a failed TakeRange, and ends
    // in the shared cleanup below.
    uint64_t gpu = total <= WINDOW_SIZE / PAGE ? TakeRange(m, total, 0) : 0;
    alias.gpu = gpu;
    alias.mode = req.words[0];
    alias.attr = req.words[0];
    alias.physPages = total;
    alias.virtPages = total;
    alias.baseProt = PROT_READ | PROT_WRITE;
    if (gpu == 0 || !MapPieces(alias, 0, total, PROT_READ | PROT_WRITE)) {
        for (Piece& p : alias.pieces) {
            close(p.memfd);
        }
        if (gpu != 0) {
            Rereserve(gpu, total * PAGE);
            GiveRange(m, gpu, total);
        }
        return ENOMEM;
    }
    m.allocations[gpu] = alias;
    req.words[0] = gpu;
    req.words[1] = total;
    memcpy(rec, &req, sizeof(req));
    return 0;
}

// The text is copied into a local buffer and swapped in only when complete, so a failed copy
// leaves the previous text in place.
int MemProfileCmd(Model& m, int, Context&, uint8_t* rec)
{
    MemProfile req;
    memcpy(&req, rec, sizeof(req));
    if (req.textAddress == 0 || req.length == 0 || req.length > MAX_PROFILE_BYTES) {
        return EINVAL;
    }
    std::vector<uint8_t> text(req.length);
    if (!CopyIn(text.data(), reinterpret_cast<const void*>(req.textAddress), req.length)) {
        return EFAULT;
    }
    m.profileText.swap(text);
    return 0;
}

// Turns any address inside an allocation into the page-aligned offset that ModelMmap takes for it.
int MemTranslateCmd(Model& m, int, Context&, uint8_t* rec)
{
    MemTranslate req;
    memcpy(&req, rec, sizeof(req));
    if (FindAllocation(m, req.words[0]) == nullptr) {
        return EINVAL;
    }
    // The page's mmap offset is its GPU address.
    req.words[0] &= ~(PAGE - 1);
    memcpy(rec, &req, sizeof(req));
    return 0;
}

// Maps pages of the backing allocation over a range of the sparse one. The sparse allocation's own
// pieces are not touched, which is what lets MemSparseUnbindCmd restore them.
int MemSparseBindCmd(Model& m, int, Context&, uint8_t* rec)
{
    MemSparseBind req;
    memcpy(&req, rec, sizeof(req));
    Allocation* sparse = FindAllocation(m, req.sparseAddress);
    Allocation* backing = FindAllocation(m, req.backingAddress);
    // Each count is checked against what is left from the given address to its allocation's end: 4
    // pages into a 16-page allocation, 12 pages pass and 13 do not. A single backing piece makes
    // the file offset below a plain sum.
    if (sparse == nullptr || backing == nullptr || req.pages == 0 || backing->pieces.size() != 1 ||
        req.sparseAddress % PAGE != 0 || req.backingAddress % PAGE != 0 ||
        req.pages > sparse->virtPages - (req.sparseAddress - sparse->gpu) / PAGE ||
        req.pages > backing->virtPages - (req.backingAddress - backing->gpu) / PAGE) {
        return EINVAL;
    }
    void* want = reinterpret_cast<void*>(req.sparseAddress);
    // MAP_FIXED replaces whatever is mapped at the address, so the range checks above are what
    // keep it from overwriting a neighbouring allocation.
    if (mmap(want, req.pages * PAGE, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED,
             backing->pieces[0].memfd,
             static_cast<off_t>(backing->pieces[0].fileOffset + req.backingAddress - backing->gpu)) !=
        want) {
        return ENOMEM;
    }
    return 0;
}

int MemSparseUnbindCmd(Model& m, int, Context&, uint8_t* rec)
{
    MemSparseUnbind req;
    memcpy(&req, rec, sizeof(req));
    Allocation* sparse = FindAllocation(m, req.gpuAddress);
    if (sparse == nullptr || req.pages == 0 || req.gpuAddress % PAGE != 0 ||
        req.pages > sparse->virtPages - (req.gpuAddress - sparse->gpu) / PAGE) {
        return EINVAL;
    }
    // Mapping the allocation's own pieces again replaces whatever was bound over this range.
    return MapPieces(*sparse, (req.gpuAddress - sparse->gpu) / PAGE, req.pages, PROT_READ | PROT_WRITE)
               ? 0
               : ENOMEM;
}

// Replaces the stored attributes as a whole instead of merging bits; MemQueryCmd reports the new
// value, less its masked bits.
int MemAttrChangeCmd(Model& m, int, Context&, uint8_t* rec)
{
    MemAttrChange req;
    memcpy(&req, rec, sizeof(req));
    Allocation* a = FindAllocation(m, req.gpuAddress);
    if (a == nullptr) {
        return EINVAL;
    }
    a->attr = req.attrFlags;
    return 0;
}

// Counts the users of the shared window and answers with its base. Word 0 brings the operation in
// and takes the base out, 0 when there is no window.
int AddressWindowCmd(Model& m, int, Context&, uint8_t* rec)
{
    AddressWindow req;
    memcpy(&req, rec, sizeof(req));
    uint8_t* answered = nullptr;
    // A join counts its user even while no window exists. The window itself is made by an mmap at
    // WINDOW_MMAP_OFFSET.
    if (req.word0 == WINDOW_OP_JOIN) {
        ++m.windowUsers;
        answered = m.window;
    } else if (req.word0 == WINDOW_OP_LEAVE) {
        if (m.windowUsers <= 0) {
            return EINVAL;
        }
        --m.windowUsers;
        // Read before the window is cleared below, so the last user still learns the address it
        // has to unmap.
        answered = m.window;
        if (m.windowUsers == 0 && m.window != nullptr) {
            // The last user unmaps the window after this answer.  Until it
            // has, the window is nobody's: a context joining meanwhile maps
            // a window of its own instead of taking this one.
            m.closingWindow = m.window;
            m.window = nullptr;
            // The free ranges lie in the window being closed and must not be handed out again. Its
            // allocations stay in the table until ModelMunmap sees that window unmapped.
            m.windowFree.clear();
        }
    } else if (req.word0 == WINDOW_OP_QUERY) {
        answered = m.window;
    } else {
        return EINVAL;
    }
    req.word0 = reinterpret_cast<uint64_t>(answered);
    req.users = m.windowUsers;
    memcpy(rec, &req, sizeof(req));
    return 0;
}

}  // namespace Kmd
