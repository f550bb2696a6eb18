/*
 * Formats debug text into line records and writes them to the destinations that a channel table
 * picks. A report runs the process-wide set-up if needed, takes a line buffer from its channel's
 * ring, builds header and message in it with a bounded builder, writes it out, then hands the
 * buffer back. Destinations of the shared kind are opened once for all channels, the others once
 * per channel. The spew channel can also keep one record open over several calls, from begin
 * through the appends to end. Set-up failures bypass the channels and go straight to stderr.
 */
#include "gles/base/cdbg.h"

#include <pthread.h>
#include <sched.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>

#include "gles/base/cutils.h"
#include "gles/base/osu.h"
#include "umd/utils/core/log_hook.h"
#include "umd/utils/core/bits.h"
#include "umd/utils/secure/securec.h"

namespace {

const char g_module_names[CDBG_MODULE_COUNT + 1][32] = {
    "UNKNOWN", "BASE", "CCTX", "CDBG", "CDEPS", "CDSB", "CFRAME", "CINSTR", "CMAR", "CMATH",
    "CMEM", "COBJ", "CPOM", "CSTATE", "CUTILS", "EGL", "GLES", "CL", "COMP", "GPU",
    "OSU", "STDLIB", "UMP", "VG", "CMEMBASEALLOC", "VK", "VKPPLCACHE", "GFX", "GFXPROG", "HAL",
    "CLPOM", "SECUREC", "WSIALLOC", "CQ", "CBLEND", "GAMEOPT", "BOOST", "NIMBREL", "",
};

// Destinations, by bit.
enum {
    DEST_STDOUT = 1,
    DEST_STDERR = 2,
    DEST_NAMED_FILE = 4,
    DEST_TEST_FILE = 8,
    // The number of destination bits, not a bit itself, although its value equals DEST_NAMED_FILE.
    DEST_COUNT = 4,
};

// Property bits: 0-1 group, 2 has a mutex, 3 shared (locked on write).
const uint8_t g_dest_properties[DEST_COUNT] = {12, 12, 4, 13};
// These masks repeat the group bits of the property table: stdout and stderr (12 = 8 + 4) and the
// named file (4) have group 0, the test file (13 = 8 + 4 + 1) has group 1. Only group 1 gets CR LF
// line ends.
const uint32_t kGroup0Dests = DEST_STDOUT | DEST_STDERR | DEST_NAMED_FILE;
const uint32_t kGroup1Dests = DEST_TEST_FILE;
const char kTestFileName[] = "dova.test";

int dest_index(uint32_t bit)
{
    return static_cast<int>(Ctz(bit));
}

// Streams and mutexes are indexed by bit position, so DEST_NAMED_FILE (4) uses entry 2. An entry
// is valid only while its bit is set in opened, which can hold fewer bits than requested.
struct cdbg_destination_set {
    uint32_t requested;
    uint32_t opened;
    FILE* streams[DEST_COUNT];
    pthread_mutex_t mutexes[DEST_COUNT];
    const char* file_name;
    int test_channel;
};

// The ring gets 1 << ring_shift buffers of line_size bytes: a shift of 4 gives 16, a shift of 0
// gives one. A conversion_size of 0 means CR LF copies are made on the stack.
struct channel_desc {
    uint32_t destinations;
    uint32_t ring_shift;
    size_t line_size;
    size_t conversion_size;
    const char* file_name;
};

const channel_desc g_channel_table[CDBG_CHANNEL_COUNT] = {
    {DEST_STDOUT, 4, 512, 0, "dova.out"},
    {DEST_STDERR, 4, 512, 0, "dova.warn"},
    {DEST_STDERR, 4, 512, 0, "dova.err"},
    {DEST_STDOUT, 0, 2048, 2252, "dova.spew"},
};

// A full 512-byte record leaves 51 bytes here for added carriage returns; what does not fit is
// cut.
const size_t kStackConversionSize = 563;

// A slot goes round FREE, WRITING, WRITTEN, FILLED, RECYCLING, RECYCLED and back to FREE. WRITTEN
// and RECYCLED are the waiting states: the work is done, but an earlier slot may still hold up
// publication.
enum slot_state : uint32_t {
    SLOT_FILLED = 0,
    SLOT_RECYCLING = 1,
    SLOT_RECYCLED = 2,
    SLOT_FREE = 3,
    SLOT_WRITING = 4,
    SLOT_WRITTEN = 5,
};

struct ring_slot {
    char* buffer;
    uint32_t state;
};

// A ring of line buffers that several threads fill at once. The two counts say how many slots may
// be taken, the two indexes say which comes next, and the two publication positions say how far
// finished slots have been passed on in order.
struct cdbg_buffer_ring {
    size_t slot_size;
    // Must be a power of two, because positions are wrapped with slot_count - 1 as a mask.
    uint32_t slot_count;
    char* block;
    ring_slot* slots;
    int32_t free_count;
    int32_t filled_count;
    // The take indexes run on without wrapping and are masked on use, while the publication
    // positions below are stored already masked.
    uint32_t acquire_index;
    uint32_t recycle_index;
    uint32_t written_publication;
    uint32_t recycled_publication;
    pthread_mutex_t written_mutex;
    pthread_mutex_t recycled_mutex;
};

struct cdbg_channel {
    cdbg_destination_set private_set;
    cdbg_destination_set* shared_set;
    // The part of the shared set this channel writes to; other bits may be open there for other
    // channels.
    uint32_t shared_bits;
    size_t line_size;
    cdbg_buffer_ring ring;
    char* conversion;
    size_t conversion_size;
    pthread_mutex_t conversion_mutex;
};

struct process_stream_holder {
    FILE* out;
    FILE* err;
};

process_stream_holder g_streams;
cdbg_destination_set g_shared_set;
cdbg_channel g_channels[CDBG_CHANNEL_COUNT];

int g_initialised;  // atomic: load-acquire / store-release
// This flag and the thread id below are guarded by the init-state mutex. Together they let a
// thread find out that it is already inside the set-up.
int g_init_in_progress;
pthread_t g_init_thread;

// The spew record in progress is one per process and any thread may begin,
// extend or end it: its state changes under one mutex, or two threads could
// both begin and the second would wait forever for the channel's only buffer.
pthread_mutex_t g_spew_mutex = PTHREAD_MUTEX_INITIALIZER;
cdbg_record_builder g_spew_record;
// Points at g_spew_record while a record is open and is null otherwise; g_spew_slot is the ring
// slot that holds its text.
cdbg_record_builder* g_spew_in_progress;
int32_t g_spew_slot = -1;

FILE* process_stream(uint32_t bit)
{
    if (g_streams.out == nullptr) {
        g_streams.out = stdout;
        g_streams.err = stderr;
    }
    return bit == DEST_STDOUT ? g_streams.out : g_streams.err;
}

void close_dest_set(cdbg_destination_set* set)
{
    const uint32_t order[DEST_COUNT] = {DEST_TEST_FILE, DEST_NAMED_FILE, DEST_STDERR, DEST_STDOUT};
    for (uint32_t bit : order) {
        if ((set->opened & bit) == 0) {
            continue;
        }
        int i = dest_index(bit);
        if (g_dest_properties[i] & 4) {
            pthread_mutex_destroy(&set->mutexes[i]);
        }
        if (bit == DEST_TEST_FILE || bit == DEST_NAMED_FILE) {
            fclose(set->streams[i]);
        } else {
            // Standard output and error belong to the process, so they are flushed but left open.
            fflush(set->streams[i]);
        }
        set->streams[i] = nullptr;
    }
    set->opened = 0;
}

// Opens what it can and reports nothing itself: a destination that fails is left out of opened,
// and the caller compares that with the request.
void open_dest_set(cdbg_destination_set* set, uint32_t requested, const char* file_name, int test_channel)
{
    memset(set, 0, sizeof(*set));
    set->requested = requested;
    set->file_name = file_name;
    set->test_channel = test_channel;
    const uint32_t order[DEST_COUNT] = {DEST_TEST_FILE, DEST_NAMED_FILE, DEST_STDERR, DEST_STDOUT};
    for (uint32_t bit : order) {
        if ((requested & bit) == 0) {
            continue;
        }
        int i = dest_index(bit);
        FILE* stream = nullptr;
        if (bit == DEST_TEST_FILE) {
            stream = fopen(kTestFileName, "w");
        } else if (bit == DEST_NAMED_FILE) {
            if (file_name == nullptr || base_file_open_sandboxed(&stream, 1, file_name, 1) != 0) {
                stream = nullptr;
            }
        } else {
            stream = process_stream(bit);
        }
        if (stream == nullptr) {
            continue;
        }
        if (g_dest_properties[i] & 4) {
            if (pthread_mutex_init(&set->mutexes[i], nullptr) != 0) {
                if (bit == DEST_TEST_FILE || bit == DEST_NAMED_FILE) {
                    fclose(stream);
                }
                continue;
            }
        }
        set->streams[i] = stream;
        set->opened |= bit;
    }
}

int ring_create(cdbg_buffer_ring* ring, size_t slot_size, uint32_t slot_count)
{
    memset(ring, 0, sizeof(*ring));
    ring->block = static_cast<char*>(calloc(slot_count, slot_size));
    ring->slots = static_cast<ring_slot*>(calloc(slot_count, sizeof(ring_slot)));
    if (ring->block == nullptr || ring->slots == nullptr) {
        free(ring->block);
        free(ring->slots);
        return GLES_STATUS_FAILED;
    }
    if (pthread_mutex_init(&ring->written_mutex, nullptr) != 0) {
        free(ring->block);
        free(ring->slots);
        return GLES_STATUS_FAILED;
    }
    if (pthread_mutex_init(&ring->recycled_mutex, nullptr) != 0) {
        pthread_mutex_destroy(&ring->written_mutex);
        free(ring->block);
        free(ring->slots);
        return GLES_STATUS_FAILED;
    }
    ring->slot_size = slot_size;
    ring->slot_count = slot_count;
    for (uint32_t i = 0; i < slot_count; ++i) {
        // Buffers lie back to back in the one block: with 512-byte slots, slot 3 starts at byte
        // 1536.
        ring->slots[i].buffer = ring->block + i * slot_size;
        ring->slots[i].state = SLOT_FREE;
    }
    ring->free_count = static_cast<int32_t>(slot_count);
    return 0;
}

void ring_destroy(cdbg_buffer_ring* ring)
{
    if (ring->slots == nullptr) {
        return;
    }
    pthread_mutex_destroy(&ring->written_mutex);
    pthread_mutex_destroy(&ring->recycled_mutex);
    free(ring->block);
    free(ring->slots);
    memset(ring, 0, sizeof(*ring));
}

// Claims the next slot in ring order, or returns -1 when the counter has none. The count is
// lowered first and restored on failure: with a count of 1 and two callers, one reaches 0 and gets
// a slot, the other reaches -1 and backs out.
int32_t ring_take(cdbg_buffer_ring* ring, int32_t* counter, uint32_t* index, uint32_t state)
{
    if (__atomic_sub_fetch(counter, 1, __ATOMIC_ACQ_REL) < 0) {
        __atomic_add_fetch(counter, 1, __ATOMIC_ACQ_REL);
        return -1;
    }
    // The mask wraps the running index, so index 17 in a ring of 16 is slot 1.
    uint32_t slot = __atomic_fetch_add(index, 1, __ATOMIC_ACQ_REL) & (ring->slot_count - 1);
    __atomic_store_n(&ring->slots[slot].state, state, __ATOMIC_RELEASE);
    return static_cast<int32_t>(slot);
}

// Passes finished slots on in ring order even when they finish out of order, because ring_take
// hands them out by a plain running index. If slots 3 and 4 are being written and 4 ends first, it
// is only marked; when 3 ends, its call publishes both.
void ring_publish(cdbg_buffer_ring* ring, int32_t slot, uint32_t pending_state, uint32_t published_state,
                  pthread_mutex_t* mutex, uint32_t* publication, int32_t* counter)
{
    __atomic_store_n(&ring->slots[slot].state, pending_state, __ATOMIC_RELEASE);
    pthread_mutex_lock(mutex);
    while (__atomic_load_n(&ring->slots[*publication].state, __ATOMIC_ACQUIRE) == pending_state) {
        // The state is stored before the count is raised. Once counted, the slot can be taken at
        // once by another thread, whose new state a later store here would overwrite.
        __atomic_store_n(&ring->slots[*publication].state, published_state, __ATOMIC_RELEASE);
        *publication = (*publication + 1) & (ring->slot_count - 1);
        __atomic_add_fetch(counter, 1, __ATOMIC_ACQ_REL);
    }
    pthread_mutex_unlock(mutex);
}

// A writer always gets a buffer: when none is free it recycles the oldest
// finished record, and only spins while every slot is being written.
int32_t ring_acquire(cdbg_buffer_ring* ring)
{
    for (;;) {
        int32_t slot = ring_take(ring, &ring->free_count, &ring->acquire_index, SLOT_WRITING);
        if (slot >= 0) {
            return slot;
        }
        int32_t oldest = ring_take(ring, &ring->filled_count, &ring->recycle_index, SLOT_RECYCLING);
        if (oldest >= 0) {
            // The recycled slot goes back through the free count instead of being kept, so another
            // writer may win it and this one tries again.
            ring_publish(ring, oldest, SLOT_RECYCLED, SLOT_FREE, &ring->recycled_mutex, &ring->recycled_publication,
                         &ring->free_count);
        } else {
            sched_yield();
        }
    }
}

// Call this only after the record has been written out, since the buffer can be reused from here
// on. The slot becomes filled, not free: a ring of 16 uses up its free slots first and then
// recycles the oldest record for each new one.
void ring_release_written(cdbg_buffer_ring* ring, int32_t slot)
{
    ring_publish(ring, slot, SLOT_WRITTEN, SLOT_FILLED, &ring->written_mutex, &ring->written_publication,
                 &ring->filled_count);
}

// A failing destination does not stop the others; the first error is what the caller gets. Each
// record is flushed at once, so it is not left in the stream's buffer.
int write_to_dests(cdbg_destination_set* set, uint32_t mask, const char* bytes, size_t length)
{
    int first_error = 0;
    const uint32_t order[DEST_COUNT] = {DEST_TEST_FILE, DEST_NAMED_FILE, DEST_STDERR, DEST_STDOUT};
    for (uint32_t bit : order) {
        if ((mask & bit) == 0 || (set->opened & bit) == 0) {
            continue;
        }
        int i = dest_index(bit);
        bool locked = (g_dest_properties[i] & 8) != 0;
        if (locked) {
            pthread_mutex_lock(&set->mutexes[i]);
        }
        int error = 0;
        if (bit == DEST_TEST_FILE) {
            // fputs stops at the terminating zero and ignores length, so the text must be
            // terminated; convert_crlf sees to that.
            if (fputs(bytes, set->streams[i]) < 0 || fflush(set->streams[i]) != 0) {
                error = 3;
            }
        } else if (fwrite(bytes, 1, length, set->streams[i]) != length || fflush(set->streams[i]) != 0) {
            error = 3;
        }
        if (locked) {
            pthread_mutex_unlock(&set->mutexes[i]);
        }
        if (error != 0 && first_error == 0) {
            first_error = error;
        }
    }
    return first_error;
}

// Copies a record with CR LF line ends while room remains; the copy always
// ends with CR LF.
size_t convert_crlf(const char* record, size_t length, char* out, size_t out_size)
{
    size_t used = 0;
    // Each pass adds at most two bytes, and the reserve of three keeps room for a final CR LF and
    // the terminator. With 563 bytes, plain text stops at 560, the pair takes 560 and 561, and the
    // zero goes to 562. A short "ab" with a line feed becomes 4 bytes.
    for (size_t i = 0; i < length && used + 3 < out_size; ++i) {
        if (record[i] == '\n') {
            out[used++] = '\r';
        }
        out[used++] = record[i];
    }
    if (used < 2 || out[used - 2] != '\r' || out[used - 1] != '\n') {
        if (used > 0 && out[used - 1] == '\n') {
            --used;
        }
        if (used + 3 > out_size) {
            used = out_size - 3;
        }
        out[used++] = '\r';
        out[used++] = '\n';
    }
    out[used] = '\0';
    return used;
}

// Writes the record once per destination group, group 0 as it stands and group 1 as a CR LF copy.
// The caller must hold the record's ring slot until this returns.
int write_record(int channel, char* record, size_t length)
{
    cdbg_channel* ch = &g_channels[channel];
    int first_error = 0;
    const uint32_t groups[2] = {kGroup0Dests, kGroup1Dests};
    for (int g = 0; g < 2; ++g) {
        uint32_t shared = ch->shared_bits & groups[g];
        uint32_t priv = ch->private_set.opened & groups[g];
        if (shared == 0 && priv == 0) {
            continue;
        }
        if (ch->conversion != nullptr) {
            // Held until the writes are done, because the converted bytes stay in the channel's
            // one conversion buffer until then.
            pthread_mutex_lock(&ch->conversion_mutex);
        }
        const char* bytes = record;
        size_t count = length;
        char stack_copy[kStackConversionSize];
        if (g == 1) {
            char* out = ch->conversion != nullptr ? ch->conversion : stack_copy;
            size_t out_size = ch->conversion != nullptr ? ch->conversion_size : sizeof(stack_copy);
            count = convert_crlf(record, length, out, out_size);
            bytes = out;
        }
        int error = 0;
        if (shared != 0) {
            error = write_to_dests(ch->shared_set, shared, bytes, count);
        }
        if (priv != 0) {
            int e = write_to_dests(&ch->private_set, priv, bytes, count);
            // An error from the shared set wins over one from the private set.
            if (error == 0) {
                error = e;
            }
        }
        if (ch->conversion != nullptr) {
            pthread_mutex_unlock(&ch->conversion_mutex);
        }
        if (error != 0 && first_error == 0) {
            first_error = error;
        }
    }
    return first_error;
}

// Leaves the shared set alone, since other channels may still use it; callers close that after the
// last channel.
void close_channel(cdbg_channel* ch)
{
    if (ch->conversion != nullptr) {
        pthread_mutex_destroy(&ch->conversion_mutex);
        free(ch->conversion);
        ch->conversion = nullptr;
    }
    ring_destroy(&ch->ring);
    close_dest_set(&ch->private_set);
}

// Opens the shared destinations first, then builds each channel on top of them. A destination that
// cannot be opened costs only its output, but a channel without its ring or conversion buffer
// fails the whole set-up and undoes the earlier channels.
int channels_init(void)
{
    uint32_t candidates = 0;
    for (int i = 0; i < DEST_COUNT; ++i) {
        if (g_dest_properties[i] & 8) {
            candidates |= 1u << i;
        }
    }
    uint32_t all_channel_dests = 0;
    const char* named_file = nullptr;
    int test_channel = -1;
    // Counting down lets the lowest-numbered channel that uses a file have the last word on its
    // name.
    for (int c = CDBG_CHANNEL_COUNT - 1; c >= 0; --c) {
        all_channel_dests |= g_channel_table[c].destinations;
        if (g_channel_table[c].destinations & DEST_NAMED_FILE) {
            named_file = g_channel_table[c].file_name;
        }
        if (g_channel_table[c].destinations & DEST_TEST_FILE) {
            test_channel = c;
        }
    }
    // The properties give candidates 1 + 2 + 8 = 11 and the table uses 1 + 2 = 3, so stdout and
    // stderr are shared. The channels' private requests then come out as 0.
    uint32_t shared_request = candidates & all_channel_dests;
    open_dest_set(&g_shared_set, shared_request, named_file, test_channel);
    if (g_shared_set.opened != shared_request) {
        // Reported directly to stderr, because an ordinary report made here would find the set-up
        // in progress on its own thread and be dropped.
        cdbg_report_init_error("INIT", "CDBG", "", "",
                               "Initing shared dests 0x%x: failed to init 0x%x. Some debug output may not appear due to this",
                               shared_request, shared_request & ~g_shared_set.opened);
    }

    for (int c = 0; c < CDBG_CHANNEL_COUNT; ++c) {
        const channel_desc* desc = &g_channel_table[c];
        cdbg_channel* ch = &g_channels[c];
        memset(ch, 0, sizeof(*ch));
        uint32_t private_request = desc->destinations & ~candidates;
        open_dest_set(&ch->private_set, private_request, desc->file_name, c);
        if (ch->private_set.opened != private_request) {
            cdbg_report_init_error("INIT", "CDBG", "", "",
                                   "Initing dest bitpattern 0x%x for channel %d: failed dests bitpattern is 0x%x. Some "
                                   "debug output may not appear from this channel.",
                                   private_request, c, private_request & ~ch->private_set.opened);
        }
        ch->shared_set = &g_shared_set;
        ch->shared_bits = g_shared_set.opened & desc->destinations;
        ch->line_size = desc->line_size;
        // For the 512-byte channels this is 16 slots in a block of 8192 bytes, for the spew
        // channel a single slot of 2048.
        int code = ring_create(&ch->ring, desc->line_size, 1u << desc->ring_shift);
        if (code == 0 && desc->conversion_size != 0) {
            ch->conversion = static_cast<char*>(malloc(desc->conversion_size));
            if (ch->conversion == nullptr || pthread_mutex_init(&ch->conversion_mutex, nullptr) != 0) {
                free(ch->conversion);
                ch->conversion = nullptr;
                code = 3;
            } else {
                ch->conversion_size = desc->conversion_size;
            }
        }
        if (code != 0) {
            close_channel(ch);
            cdbg_report_init_error("INIT", "CDBG", "", "", "Initialization of CDBG channel %d failed (%d)", c, code);
            for (int k = c - 1; k >= 0; --k) {
                close_channel(&g_channels[k]);
            }
            close_dest_set(&g_shared_set);
            return code;
        }
    }
    // A fresh start has no open record; a pointer left from before a teardown would refer to a
    // ring buffer that is gone.
    pthread_mutex_lock(&g_spew_mutex);
    g_spew_in_progress = nullptr;
    pthread_mutex_unlock(&g_spew_mutex);
    return 0;
}

void channels_term(void)
{
    for (int c = CDBG_CHANNEL_COUNT - 1; c >= 0; --c) {
        close_channel(&g_channels[c]);
    }
    close_dest_set(&g_shared_set);
}

struct init_pair {
    int (*init)(void);
    void (*term)(void);
};

// Set up in this order and torn down in reverse. An init that fails does not get its own term
// called, so it must clean up after itself. The loops that walk this table write its length out as
// 4 and 3, so change them along with it.
const init_pair g_init_pairs[4] = {
    {cdbg_variable_store_init, cdbg_variable_store_term},
    {cdbg_permissions_init, cdbg_permissions_term},
    {channels_init, channels_term},
    {cdbg_event_window_init, cdbg_event_window_term},
};

void thread_name(char name[16])
{
    memset(name, 0, 16);
    // PR_GET_NAME fills at most 16 bytes, terminator included, which is why callers pass exactly
    // that much.
    if (prctl(PR_GET_NAME, name, 0, 0, 0) != 0) {
        name[0] = '\0';
    }
    name[15] = '\0';
}

// Ends the record with a line feed, replacing the last character when the
// buffer is full.
size_t fix_line_end(char* record, size_t length, size_t size)
{
    if (length == 0 || record[length - 1] != '\n') {
        // With size 512, a 510-character record grows to 511, while one of 511 has its last
        // character replaced and keeps its length.
        if (length + 1 < size) {
            record[length++] = '\n';
            record[length] = '\0';
        } else if (length > 0) {
            record[length - 1] = '\n';
        }
    }
    return length;
}

// The common path of the one-call reports. A null level selects the short header, which takes only
// the thread name and module, so header_format must match the arguments chosen by level.
void emit(int channel, const char* header_format, const char* level, const char* module, const char* file,
          const char* function, bool print_header, bool trailing_newline, const char* format, va_list args)
{
    // Without a working set-up the text is dropped. That includes a report made from inside the
    // set-up, where waiting would deadlock.
    if (cdbg_process_init() != 0) {
        return;
    }
    cdbg_channel* ch = &g_channels[channel];
    // From here to ring_release_written the slot is this thread's own, so the text is built
    // without a lock.
    int32_t slot = ring_acquire(&ch->ring);
    char* buffer = ch->ring.slots[slot].buffer;
    cdbg_record_builder builder;
    cdbg_builder_start(&builder, buffer, ch->line_size);
    if (print_header) {
        char name[16];
        thread_name(name);
        if (level != nullptr) {
            cdbg_builder_append(&builder, header_format, level, name, module, file, function);
        } else {
            cdbg_builder_append(&builder, header_format, name, module);
        }
    }
    cdbg_builder_append_v(&builder, format, args);
    if (trailing_newline) {
        cdbg_builder_append(&builder, "\n");
    }
    cdbg_builder_finish(&builder, ch->line_size);
    size_t length = fix_line_end(buffer, builder.used, ch->line_size);
    write_record(channel, buffer, length);
    ring_release_written(&ch->ring, slot);
}

} // namespace

const char* cdbg_module_name(uint32_t module)
{
    // The index is not checked, so module must be at most CDBG_MODULE_COUNT, the last row.
    return g_module_names[module];
}

void cdbg_builder_start(cdbg_record_builder* builder, char* buffer, size_t size)
{
    builder->buffer = buffer;
    builder->used = 0;
    builder->remaining = size;
    builder->total = 0;
    if (size > 0) {
        buffer[0] = '\0';
    }
}

// Appends as much as fits and keeps counting what the whole text would have needed, so that
// cdbg_builder_finish can tell a cut record from one that fitted.
void cdbg_builder_append_v(cdbg_record_builder* builder, const char* format, va_list args)
{
    // A formatting error sticks: later appends add nothing and the negative total survives to the
    // finish.
    if (builder->total < 0) {
        return;
    }
    int needed = vsnprintf(builder->buffer + builder->used, builder->remaining, format, args);
    if (needed < 0) {
        builder->total = needed;
        return;
    }
    // vsnprintf returns the full length even when it cuts. With size 512, 500 used and 20 more
    // needed, 12 are taken, used becomes 512 and total 520.
    size_t taken = static_cast<size_t>(needed) < builder->remaining ? static_cast<size_t>(needed) : builder->remaining;
    builder->used += taken;
    builder->remaining -= taken;
    builder->total += needed;
}

void cdbg_builder_append(cdbg_record_builder* builder, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    cdbg_builder_append_v(builder, format, args);
    va_end(args);
}

// Adds the error or truncation marker where one is due and leaves used as the final text length.
// The size must be the one given to cdbg_builder_start.
void cdbg_builder_finish(cdbg_record_builder* builder, size_t size)
{
    static const char kFormattingError[] = "\n***FORMATTING ERROR***\n";
    static const char kTruncated[] = "\n***MESSAGE TRUNCATED***\n";
    const char* marker = nullptr;
    size_t marker_length = 0;
    if (builder->total < 0) {
        marker = kFormattingError;
        marker_length = sizeof(kFormattingError) - 1;
    } else if (static_cast<size_t>(builder->total) >= size) {
        marker = kTruncated;
        marker_length = sizeof(kTruncated) - 1;
    }
    if (marker != nullptr && size > 0) {
        // Fits only after a formatting error in a short record; a truncated record has no room
        // left and takes one of the branches below.
        if (builder->remaining >= marker_length + 1) {
            memcpy_sOptAsm(builder->buffer + builder->used, size - builder->used, marker, marker_length + 1);
            builder->used += marker_length;
            builder->remaining -= marker_length;
        } else if (size >= marker_length + 1) {
            // The marker overwrites the end of the text. With size 512 and the 25-character
            // truncation marker, used is set to 486, the marker ends at 510 and the zero sits at
            // 511.
            builder->used = size - (marker_length + 1);
            memcpy_sOptAsm(builder->buffer + builder->used, size - builder->used, marker, marker_length + 1);
            builder->used += marker_length;
            builder->remaining = 1;
        } else {
            // The buffer is smaller than the marker, so it gets only as much of the marker as
            // fits.
            memcpy_sOptAsm(builder->buffer, size, marker, size - 1);
            builder->buffer[size - 1] = '\0';
            builder->used = size - 1;
            builder->remaining = 1;
        }
    } else if (size > 0 && builder->used >= size) {
        builder->used = size - 1;
        builder->buffer[builder->used] = '\0';
    }
    builder->total = static_cast<int32_t>(builder->used);
}

// Returns 0 once the module is up, and tries again on a later call if it failed. The setup mutex
// is held for the whole set-up, the state mutex only for moments, so a thread can look at the
// progress flag without waiting for the set-up.
int cdbg_process_init(void)
{
    // The acquire load pairs with the release store below, so a thread that sees 1 also sees the
    // finished channels.
    if (__atomic_load_n(&g_initialised, __ATOMIC_ACQUIRE)) {
        return 0;
    }
    pthread_mutex_t* setup = osu_static_mutex(OSU_STATIC_MUTEX_CDBG_SETUP);
    pthread_mutex_t* state = osu_static_mutex(OSU_STATIC_MUTEX_CDBG_INIT_STATE);
    pthread_mutex_lock(state);
    // The set-up has called back into this module on the same thread. Taking the setup mutex again
    // would hang, so the call fails instead.
    if (g_init_in_progress && pthread_equal(g_init_thread, pthread_self())) {
        pthread_mutex_unlock(state);
        return GLES_STATUS_FAILED;
    }
    pthread_mutex_unlock(state);

    pthread_mutex_lock(setup);
    pthread_mutex_lock(state);
    g_init_in_progress = 1;
    g_init_thread = pthread_self();
    pthread_mutex_unlock(state);

    int result = 0;
    // Checked again because another thread may have finished the set-up while this one waited for
    // the mutex.
    if (!__atomic_load_n(&g_initialised, __ATOMIC_ACQUIRE)) {
        for (int i = 0; i < 4; ++i) {
            result = g_init_pairs[i].init();
            if (result != 0) {
                for (int k = i - 1; k >= 0; --k) {
                    g_init_pairs[k].term();
                }
                break;
            }
        }
        if (result == 0) {
            __atomic_store_n(&g_initialised, 1, __ATOMIC_RELEASE);
        }
    }

    // The flag is cleared before the setup mutex is given up; done later, it could wipe the flag
    // of the next thread to enter.
    pthread_mutex_lock(state);
    g_init_in_progress = 0;
    pthread_mutex_unlock(state);
    pthread_mutex_unlock(setup);
    return result;
}

int cdbg_is_initialised(void)
{
    return __atomic_load_n(&g_initialised, __ATOMIC_ACQUIRE) ? 1 : 0;
}

void cdbg_process_term(void)
{
    if (!cdbg_is_initialised()) {
        return;
    }
    pthread_mutex_t* setup = osu_static_mutex(OSU_STATIC_MUTEX_CDBG_SETUP);
    pthread_mutex_lock(setup);
    // Checked again under the mutex, so that of two threads ending the module only one runs the
    // teardown.
    if (cdbg_is_initialised()) {
        for (int k = 3; k >= 0; --k) {
            g_init_pairs[k].term();
        }
        __atomic_store_n(&g_initialised, 0, __ATOMIC_RELEASE);
    }
    pthread_mutex_unlock(setup);
}

// Returns nonzero on success, as module rows do, while cdbg_process_init returns 0 for it. A later
// context finds the module up and only has the variables reloaded.
int cdbg_module_init(cctx_context*)
{
    if (cdbg_is_initialised()) {
        cdbg_variable_store_reload();
        return 1;
    }
    return cdbg_process_init() == 0 ? 1 : 0;
}

// Does nothing because the channels belong to the process and other contexts may still report
// through them; cdbg_process_term ends them.
void cdbg_module_term(cctx_context*)
{
}

void cdbg_abort(void)
{
    base_abort();
}

void cdbg_report(int channel, const char* level, const char* module, const char* file, const char* function,
                 const char* format, ...)
{
    va_list args;
    va_start(args, format);
    // The header is a line of its own, and the message follows on the next.
    emit(channel, "==>[%s] (%s) %s: %s %s\n", level, module, file, function, true, true, format, args);
    va_end(args);
}

void cdbg_report_plain(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    // No header or line feed is asked for, but emit still makes sure that the record ends with a
    // line feed.
    emit(CDBG_CHANNEL_ERROR, nullptr, nullptr, nullptr, nullptr, nullptr, false, false, format, args);
    va_end(args);
}

void cdbg_print(const char* label, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    // With no level, the label is passed as the module and printed after the thread name. This
    // header has no line feed, so the message continues on the same line.
    emit(CDBG_CHANNEL_OUTPUT, "(%s) %s:", nullptr, label, nullptr, nullptr, true, true, format, args);
    va_end(args);
}

void cdbg_print_plain(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    emit(CDBG_CHANNEL_OUTPUT, nullptr, nullptr, nullptr, nullptr, nullptr, false, false, format, args);
    va_end(args);
}

int cdbg_spew_begin(void)
{
    int code = cdbg_process_init();
    if (code != 0) {
        return code;
    }
    // The channel's one line buffer belongs to the record in progress;
    // waiting for it here would never end on the thread that holds it.
    pthread_mutex_lock(&g_spew_mutex);
    if (g_spew_in_progress != nullptr) {
        pthread_mutex_unlock(&g_spew_mutex);
        return GLES_STATUS_FAILED;
    }
    cdbg_channel* ch = &g_channels[CDBG_CHANNEL_SPEW];
    // No other record is open at this point, so the channel's one buffer can be busy only while a
    // one-call report on this channel is being written.
    g_spew_slot = ring_acquire(&ch->ring);
    cdbg_builder_start(&g_spew_record, ch->ring.slots[g_spew_slot].buffer, ch->line_size);
    g_spew_in_progress = &g_spew_record;
    pthread_mutex_unlock(&g_spew_mutex);
    return 0;
}

// Text appended while no record is open is dropped silently. Any thread may add to the open
// record, and the mutex keeps each piece whole.
void cdbg_spew_append(const char* format, ...)
{
    pthread_mutex_lock(&g_spew_mutex);
    if (g_spew_in_progress != nullptr) {
        va_list args;
        va_start(args, format);
        cdbg_builder_append_v(g_spew_in_progress, format, args);
        va_end(args);
    }
    pthread_mutex_unlock(&g_spew_mutex);
}

// Closes the open record and returns the first write error, or GLES_STATUS_FAILED when there was
// nothing to close.
int cdbg_spew_end(void)
{
    pthread_mutex_lock(&g_spew_mutex);
    cdbg_record_builder* record = g_spew_in_progress;
    if (record == nullptr) {
        pthread_mutex_unlock(&g_spew_mutex);
        return GLES_STATUS_FAILED;
    }
    g_spew_in_progress = nullptr;
    cdbg_channel* ch = &g_channels[CDBG_CHANNEL_SPEW];
    cdbg_builder_finish(record, ch->line_size);
    size_t length = fix_line_end(record->buffer, record->used, ch->line_size);
    // Written with the spew mutex still held and before the slot is released, so no new record can
    // reuse the buffer while its bytes are going out.
    int result = write_record(CDBG_CHANNEL_SPEW, record->buffer, length);
    ring_release_written(&ch->ring, g_spew_slot);
    g_spew_slot = -1;
    pthread_mutex_unlock(&g_spew_mutex);
    return result;
}

void cdbg_report_init_error(const char* level, const char* module, const char* file, const char* function,
                            const char* format, ...)
{
    // A buffer on the stack and a direct write to stderr need neither rings nor locks of this
    // module, so this works before the set-up and in the middle of it.
    char buffer[1024];
    char name[16];
    thread_name(name);
    cdbg_record_builder builder;
    cdbg_builder_start(&builder, buffer, sizeof(buffer));
    cdbg_builder_append(&builder, "==>[%s] (%s) %s: %s %s\n", level, name, module, file, function);
    va_list args;
    va_start(args, format);
    cdbg_builder_append_v(&builder, format, args);
    va_end(args);
    cdbg_builder_append(&builder, "\n");
    cdbg_builder_finish(&builder, sizeof(buffer));
    fputs(buffer, stderr);
    fflush(stderr);
}

namespace {

// The utility library built into libzentgl reports through this library's
// own error channel, never through another driver's log.
void cdbg_write_utils_error(const char* text)
{
    CDBG_ERROR(CDBG_MODULE_CUTILS, "%s", text);
}

// Runs when the library is loaded, so the utility library's errors have somewhere to go without an
// explicit init call.
__attribute__((constructor)) void cdbg_install_utils_writer(void)
{
    Utils::SetErrorWriter(cdbg_write_utils_error);
}

} // namespace
