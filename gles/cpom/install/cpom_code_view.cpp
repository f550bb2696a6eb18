/*
 * Copies shader code into the module's link scratch memory, plain or with patch records applied,
 * uploads such copies to GPU memory, and moves record fields and arrays to and from a stream by
 * offset. For a fragment stage the table step first plans which patch combinations to build, then
 * makes the plain views and after them the patched ones. Views last as long as the link scratch
 * memory they come from, and no lock is taken here, so the caller has to guard that allocator.
 */
#include "gles/cpom/install/cpom_code_view.h"

#include <string.h>

#include "gles/base/cctx_context.h"
#include "gles/base/cmem.h"
#include "gles/cpom/link/cpom_link.h"
#include "gles/cpom/cpom_module.h"
#include "gles/cpom/cpom_stream.h"
#include "umd/utils/secure/securec.h"

namespace {

// In the image the fields lie packed at bytes 0, 4 and 12, while this struct may have padding
// after position, so read_patch copies them one by one.
struct patch_record {
    uint32_t position;
    uint64_t mask;
    uint64_t value;
};

patch_record read_patch(const uint8_t* entries, uint32_t i)
{
    patch_record p;
    const uint8_t* at = entries + static_cast<uint64_t>(i) * CPOM_PATCH_RECORD_SIZE;
    memcpy(&p.position, at, 4);
    memcpy(&p.mask, at + 4, 8);
    memcpy(&p.value, at + 12, 8);
    return p;
}

const cmpbe_chunk_EXTN* extension(const cmpbe_chunk_EBIN* binary, uint32_t index)
{
    if (binary->extensions == nullptr || index >= binary->extension_count) {
        return nullptr;
    }
    return &binary->extensions[index];
}

// Gives null for size 0 as well as for lack of memory, so a caller that allows 0 has to tell the
// two apart.
void* link_alloc(cctx_context* context, uint64_t size)
{
    if (context == nullptr || context->cpom == nullptr || size == 0) {
        return nullptr;
    }
    return cmem_linear_alloc(&context->cpom->link_linear, size);
}

// The size a patch record needs: its furthest position plus one word.
bool patch_extent(const cmpbe_chunk_EXTN* record, uint32_t* size)
{
    if (record->entry_count != 0 && record->entries == nullptr) {
        return false;
    }
    // A record without a usable entry still asks for one word. The 64-bit sum makes a position
    // near UINT32_MAX fail below instead of wrapping. Positions 16 and 100 need 108 bytes.
    uint64_t need = 8;
    for (uint32_t i = 0; i < record->entry_count; ++i) {
        const patch_record p = read_patch(record->entries, i);
        if (p.position != CPOM_PATCH_NONE && static_cast<uint64_t>(p.position) + 8 > need) {
            need = static_cast<uint64_t>(p.position) + 8;
        }
    }
    if (need > UINT32_MAX) {
        return false;
    }
    if (need > *size) {
        *size = static_cast<uint32_t>(need);
    }
    return true;
}

// Checks no bounds: patch_extent has to size the buffer first. Entries run in order, so a later
// one sees what an earlier one wrote to the same word.
void apply_patches(const cmpbe_chunk_EXTN* record, uint8_t* code)
{
    for (uint32_t i = 0; i < record->entry_count; ++i) {
        const patch_record p = read_patch(record->entries, i);
        if (p.position == CPOM_PATCH_NONE) {
            continue;
        }
        // Rounds down to a whole word: position 20 patches bytes 16 to 23.
        uint8_t* at = code + (p.position / 8) * 8;
        uint64_t word;
        memcpy(&word, at, 8);
        // Mask bits that are 1 keep the old code, and value is ORed in: 0x1234 with mask 0xFF00
        // and value 0x56 becomes 0x1256.
        word = p.value | (p.mask & word);
        memcpy(at, &word, 8);
    }
}

}  // namespace

// minimum_size widens the allocation but not code_size: 200 bytes of code with a minimum of 304
// get 104 zero bytes behind them and a view that says 200. Empty code gives a null code pointer
// and succeeds. A failure leaves view unchanged.
int cpom_code_view_make(cctx_context* context, cpom_code_view* view, uint32_t minimum_size,
                        const cmpbe_chunk_EBIN* binary)
{
    if (view == nullptr || binary == nullptr) {
        return GLES_STATUS_FAILED;
    }
    const uint32_t size = minimum_size > binary->code_size ? minimum_size : binary->code_size;
    auto* code = static_cast<uint8_t*>(link_alloc(context, size));
    if (code == nullptr && size != 0) {
        return GLES_STATUS_NO_MEMORY;
    }
    if (size != 0) {
        memset(code, 0, size);
    }
    if (binary->code_size != 0 && memcpy_s(code, size, binary->code, binary->code_size) != 0) {
        cpom_log_copy_failure();
        return GLES_STATUS_COPY_FAILED;
    }
    *view = {};
    view->source = binary;
    view->code = code;
    view->code_size = binary->code_size;
    return GLES_STATUS_OK;
}

// flags decide which of the two record indexes is used, and a used index has to name a record of
// the matching kind. The records can raise size: 200 with a patch at position 208 becomes 216. On
// failure view keeps what it held.
int cpom_code_view_patch(cctx_context* context, cpom_code_view* view, uint32_t size, const cmpbe_chunk_EBIN* binary,
                         uint32_t patch_a, uint32_t patch_b, uint32_t flags)
{
    if (view == nullptr || binary == nullptr) {
        return GLES_STATUS_FAILED;
    }
    const cmpbe_chunk_EXTN* a = (flags & CPOM_VIEW_PATCH_A) != 0 ? extension(binary, patch_a) : nullptr;
    const cmpbe_chunk_EXTN* b = (flags & CPOM_VIEW_PATCH_B) != 0 ? extension(binary, patch_b) : nullptr;
    if (((flags & CPOM_VIEW_PATCH_A) != 0 && (a == nullptr || a->kind != CPOM_EXTENSION_PATCH_A)) ||
        ((flags & CPOM_VIEW_PATCH_B) != 0 && (b == nullptr || b->kind != CPOM_EXTENSION_PATCH_B))) {
        return GLES_STATUS_FAILED;
    }
    if ((a != nullptr && !patch_extent(a, &size)) || (b != nullptr && !patch_extent(b, &size)) || size == 0) {
        return GLES_STATUS_FAILED;
    }
    const uint32_t bytes = size > binary->code_size ? size : binary->code_size;
    auto* code = static_cast<uint8_t*>(link_alloc(context, bytes));
    if (code == nullptr) {
        return GLES_STATUS_NO_MEMORY;
    }
    memset(code, 0, bytes);
    if (binary->code_size != 0 && memcpy_s(code, bytes, binary->code, binary->code_size) != 0) {
        cpom_log_copy_failure();
        return GLES_STATUS_NO_MEMORY;
    }
    *view = {};
    view->source = binary;
    view->variant_flags = flags & (CPOM_VIEW_PATCH_A | CPOM_VIEW_PATCH_B);
    view->code = code;
    view->code_size = binary->code_size;
    // Patches go onto the fresh copy, so the binary's own code can serve further views. B works on
    // the result of A.
    if (a != nullptr) {
        view->code_size = size;
        apply_patches(a, code);
    }
    if (b != nullptr) {
        view->code_size = size;
        apply_patches(b, code);
    }
    return GLES_STATUS_OK;
}

// Stops at the first match in binary and record order. The indexes are written on a match alone;
// null binaries are skipped but keep their number.
int cpom_code_view_find_kind(const cmpbe_chunk_EBIN* const* binaries, uint32_t count, uint32_t kind,
                             uint32_t* binary_index, uint32_t* record_index)
{
    for (uint32_t i = 0; binaries != nullptr && i < count; ++i) {
        const cmpbe_chunk_EBIN* binary = binaries[i];
        for (uint32_t j = 0; binary != nullptr && binary->extensions != nullptr && j < binary->extension_count; ++j) {
            if (binary->extensions[j].kind == kind) {
                *binary_index = i;
                *record_index = j;
                return 1;
            }
        }
    }
    return 0;
}

// Leaves words as they were if kind is not CPOM_EXTENSION_PATCH_A or no usable record exists, so
// callers pass zeroed words.
void cpom_code_view_kind7_words(const cmpbe_chunk_EBIN* binary, uint32_t kind, uint32_t words[3])
{
    if (binary == nullptr || kind != CPOM_EXTENSION_PATCH_A || binary->extensions == nullptr) {
        return;
    }
    for (uint32_t j = 0; j < binary->extension_count; ++j) {
        const cmpbe_chunk_EXTN& record = binary->extensions[j];
        if (record.kind != CPOM_EXTENSION_WORDS || record.entry_count == 0 || record.entries == nullptr) {
            continue;
        }
        // Byte 24 is read only if there is a second entry. The loop goes on after a hit, so among
        // several records a later one overwrites the words.
        memcpy(&words[0], record.entries + 8, 4);
        memcpy(&words[1], record.entries + 4, 4);
        if (record.entry_count > 1) {
            memcpy(&words[2], record.entries + 24, 4);
        }
    }
}

// On success the caller owns the handle. On failure the mapping is released before the handle, and
// address is not written.
int cpom_code_view_upload(const cpom_code_view* view, cmem_heap* heap, cmem_handle* handle, uint64_t* address)
{
    // Rounding by mask needs a power of two as the unit: if it were 128, 200 would become 256. The
    // 64-bit sum can't wrap.
    const uint64_t size = (static_cast<uint64_t>(view->code_size) + CPOM_CODE_SIZE_UNIT - 1) &
                          ~static_cast<uint64_t>(CPOM_CODE_SIZE_UNIT - 1);
    int rc = cmem_heap_alloc(heap, handle, size, CPOM_CODE_ALIGNMENT_LOG2);
    if (rc != 0) {
        return rc;
    }
    cmem_mapping mapping = {};
    rc = cmem_handle_map(handle, &mapping);
    if (rc != 0) {
        cmem_handle_free(handle);
        return rc;
    }
    if (memcpy_s(mapping.cpu, mapping.size, view->code, view->code_size) != 0) {
        cmem_map_release(&mapping);
        cmem_handle_free(handle);
        cpom_log_copy_failure();
        return GLES_STATUS_COPY_FAILED;
    }
    cmem_map_flush(&mapping);
    *address = mapping.gpu;
    cmem_map_release(&mapping);
    return GLES_STATUS_OK;
}

// With plans null this counts and ignores the incoming plan_count; otherwise plan_count is the
// array's room on entry and the number used on return. Two A records and one B record in a binary
// give five plans: A0, A1, A0 with B, A1 with B, and B alone. When the room runs out the result is
// 0 and plan_count is unchanged.
int cpom_code_table_plan(const cmpbe_chunk_EBIN* const* binaries, uint32_t count, cpom_code_plan* plans,
                         uint32_t* plan_count)
{
    const uint32_t room = *plan_count;
    uint32_t n = 0;
    auto put = [&](const cpom_code_plan& plan) {
        if (plans != nullptr) {
            if (n >= room) {
                return false;
            }
            plans[n] = plan;
        }
        ++n;
        return true;
    };
    for (uint32_t i = 0; i < count; ++i) {
        const cmpbe_chunk_EBIN* binary = binaries[i];
        if (binary == nullptr || binary->extensions == nullptr) {
            continue;
        }
        const uint32_t first_a = n;
        for (uint32_t j = 0; j < binary->extension_count; ++j) {
            if (binary->extensions[j].kind == CPOM_EXTENSION_PATCH_A &&
                !put({CPOM_VIEW_PATCH_A, i, j, 0})) {
                return 0;
            }
        }
        const uint32_t a_count = n - first_a;
        for (uint32_t m = 0; m < binary->extension_count; ++m) {
            if (binary->extensions[m].kind != CPOM_EXTENSION_PATCH_B) {
                continue;
            }
            // Walk the patch-A records again: in the counting pass there is
            // no plan array to read them back from.
            uint32_t seen = 0;
            for (uint32_t j = 0; j < binary->extension_count && seen < a_count; ++j) {
                if (binary->extensions[j].kind == CPOM_EXTENSION_PATCH_A) {
                    ++seen;
                    if (!put({CPOM_VIEW_PATCH_A | CPOM_VIEW_PATCH_B, i, j, m})) {
                        return 0;
                    }
                }
            }
            if (!put({CPOM_VIEW_PATCH_B, i, 0, m})) {
                return 0;
            }
        }
    }
    *plan_count = n;
    return 1;
}

namespace {

// Where the jump slots to the blend shaders end, counted from the start of
// the code (0 for a binary without them): the code memory must hold them,
// as the fragment code jumps through them, and the stand-in's slots lie
// after its code.
uint32_t blend_slots_end(const cmpbe_chunk_EBIN* binary)
{
    const cmpbe_chunk_BJMP* jumps = binary->blend_jumps;
    if (jumps == nullptr) {
        return 0;
    }
    // Slots are packed, one for each set bit of the mask: base 256, distance 16 and mask 0xB end
    // at 256 + 3 × 16 = 304. An end past UINT32_MAX is held there instead of wrapping to a small
    // size.
    const uint64_t end = static_cast<uint64_t>(jumps->slot_base) +
                         static_cast<uint64_t>(jumps->slot_distance) * static_cast<uint32_t>(__builtin_popcount(jumps->target_mask));
    return end > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(end);
}

}  // namespace

// Plain binaries fill entries 0 to binary_count - 1, and plan k fills entry binary_count + k. A
// null binary fails the call, and table is written on success alone.
int cpom_code_table_prepare(cctx_context* context, cpom_stage_slot slot, cpom_code_table* table,
                            const void* const* binaries, uint32_t binary_count)
{
    const auto* const* ebins = reinterpret_cast<const cmpbe_chunk_EBIN* const*>(binaries);
    cpom_code_plan* plans = nullptr;
    uint32_t plan_count = 0;
    if (cpom_slot_stage(slot) == CPOM_STAGE_FRAGMENT) {
        if (cpom_code_table_plan(ebins, binary_count, nullptr, &plan_count) == 0) {
            return GLES_STATUS_FAILED;
        }
        if (plan_count != 0) {
            plans = static_cast<cpom_code_plan*>(cpom_calloc(plan_count, sizeof(cpom_code_plan)));
            if (plans == nullptr) {
                return GLES_STATUS_NO_MEMORY;
            }
            if (cpom_code_table_plan(ebins, binary_count, plans, &plan_count) == 0) {
                cpom_free(plans);
                return GLES_STATUS_FAILED;
            }
        }
    }
    const uint64_t total = static_cast<uint64_t>(binary_count) + plan_count;
    auto* views = static_cast<cpom_code_view*>(link_alloc(context, total * sizeof(cpom_code_view)));
    int rc = total == 0 || views != nullptr ? GLES_STATUS_OK : GLES_STATUS_NO_MEMORY;
    for (uint32_t i = 0; rc == GLES_STATUS_OK && i < binary_count; ++i) {
        const uint32_t slots_end = ebins[i] != nullptr ? blend_slots_end(ebins[i]) : 0;
        rc = ebins[i] != nullptr ? cpom_code_view_make(context, &views[i], slots_end, ebins[i]) : GLES_STATUS_FAILED;
        // cpom_code_view_make reports the bare code size, so the slots behind the code are added
        // here: 200 bytes of code with slots ending at 304 count as 304.
        if (rc == GLES_STATUS_OK && slots_end > views[i].code_size) {
            views[i].code_size = slots_end;
        }
    }
    // Has to follow the loop above: the raised code_size of the plain view is the minimum size
    // here, so patched views keep room for the slots too.
    for (uint32_t k = 0; rc == GLES_STATUS_OK && k < plan_count; ++k) {
        const cpom_code_plan& plan = plans[k];
        cpom_code_view& view = views[binary_count + k];
        rc = cpom_code_view_patch(context, &view, views[plan.binary].code_size, ebins[plan.binary], plan.patch_a,
                                  plan.patch_b, plan.flags);
        if (rc == GLES_STATUS_OK) {
            view.variant_flags |= plan.flags;
            if ((plan.flags & CPOM_VIEW_PATCH_A) != 0) {
                cpom_code_view_kind7_words(ebins[plan.binary], CPOM_EXTENSION_PATCH_A, view.words);
            }
        }
    }
    cpom_free(plans);
    if (rc == GLES_STATUS_OK) {
        table->entries = views;
        table->count = total;
    }
    return rc;
}

namespace {

uint8_t* field_at(void* record, uint64_t offset)
{
    return static_cast<uint8_t*>(record) + offset;
}

const uint8_t* field_at(const void* record, uint64_t offset)
{
    return static_cast<const uint8_t*>(record) + offset;
}

template <typename T>
T load(const void* record, uint64_t offset)
{
    T value;
    memcpy(&value, field_at(record, offset), sizeof(T));
    return value;
}

}  // namespace

// Fields go out in table order, so reading them back needs the same order. A short write does not
// stop the loop, but the totals then differ and the result is 0.
int cpom_stream_write_fields(cpom_stream_writer* stream, const void* record, const cpom_stream_field* fields,
                             uint32_t count)
{
    uint64_t want = 0;
    uint64_t moved = 0;
    for (uint32_t i = 0; i < count; ++i) {
        want += fields[i].size;
        moved += cpom_stream_write(stream, field_at(record, fields[i].offset), fields[i].size);
    }
    return moved == want ? 1 : 0;
}

// Writes the bytes but not their sizes, which have to travel as fields. A null pointer with a
// non-zero size counts as wanted and moves nothing, so the result is 0.
int cpom_stream_write_arrays(cpom_stream_writer* stream, const void* record, const cpom_stream_array* arrays,
                             uint32_t count)
{
    uint64_t want = 0;
    uint64_t moved = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const auto* data = load<const uint8_t*>(record, arrays[i].pointer_offset);
        const auto size = load<uint64_t>(record, arrays[i].size_offset);
        want += size;
        if (data != nullptr) {
            moved += cpom_stream_write(stream, data, size);
        }
    }
    return moved == want ? 1 : 0;
}

// After a short read the record may already hold some new fields.
int cpom_stream_read_fields(cpom_stream_reader* stream, void* record, const cpom_stream_field* fields, uint32_t count)
{
    uint64_t want = 0;
    uint64_t moved = 0;
    for (uint32_t i = 0; i < count; ++i) {
        want += fields[i].size;
        if (fields[i].size != 0) {
            moved += cpom_stream_read(stream, field_at(record, fields[i].offset), fields[i].size);
        }
    }
    return moved == want ? 1 : 0;
}

// The sizes in record have to be set first. Every array is read into new memory before a pointer
// in the record changes, so a failure keeps the old pointers. Success frees the old arrays, which
// therefore have to be null or come from the cpom allocator.
int cpom_stream_read_arrays(cpom_stream_reader* stream, void* record, const cpom_stream_array* arrays, uint32_t count)
{
    if (count == 0) {
        return 1;
    }
    auto** fresh = static_cast<uint8_t**>(cpom_calloc(count, sizeof(uint8_t*)));
    if (fresh == nullptr) {
        return 0;
    }
    bool whole = true;
    for (uint32_t i = 0; whole && i < count; ++i) {
        const auto size = load<uint64_t>(record, arrays[i].size_offset);
        if (size == 0) {
            continue;
        }
        // cpom_alloc is given a 32-bit size, so a larger one fails here instead of being cut to a
        // smaller block.
        fresh[i] = size <= UINT32_MAX ? static_cast<uint8_t*>(cpom_alloc(static_cast<uint32_t>(size))) : nullptr;
        whole = fresh[i] != nullptr && cpom_stream_read(stream, fresh[i], size) == size;
    }
    // A zero-sized array has a null entry in fresh, so on success its old block is freed and its
    // pointer becomes null.
    for (uint32_t i = 0; i < count; ++i) {
        if (whole) {
            cpom_free(load<uint8_t*>(record, arrays[i].pointer_offset));
            memcpy(field_at(record, arrays[i].pointer_offset), &fresh[i], sizeof(uint8_t*));
        } else {
            cpom_free(fresh[i]);
        }
    }
    cpom_free(fresh);
    return whole ? 1 : 0;
}
