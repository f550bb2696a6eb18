// Client-memory vertex data: client attributes of the default array grouped
// into interleaved or packed streams, copied into per-frame memory at every
// draw, and the index data and index range of indexed draws.
#include <string.h>

#include "gles/base/cdbg.h"
#include "gles/cframe/cframe_frame.h"
#include "gles/cobj/cobj_surface.h"
#include "gles/cstate/objects/gles_buffer.h"
#include "gles/cstate/state/gles_context.h"
#include "gles/cstate/draw/gles_draw.h"
#include "gles/cstate/state/gles_error.h"
#include "gles/cstate/objects/gles_vertex_array.h"
#include "gles/cstate/state/gles_context_records.h"
#include "umd/utils/secure/securec.h"

namespace {

// API ids of glDrawRangeElements and its three base-vertex variants.
constexpr uint32_t kRangeElementsFirstId = 160;
constexpr uint32_t kRangeElementsLastId = 163;
// A glDrawRangeElements range is trusted up to this many indices per index
// drawn.
constexpr uint64_t kTrustedSpanPerIndex = 256;
constexpr uint32_t kIndexAlignment = 64;

// The restart flag is masked off first, since it does not change the size of an index. An unknown
// type gives 0, which the callers turn into a refused draw.
uint32_t IndexBytes(uint32_t type)
{
    switch (type & ~GLES_INDEX_RESTART) {
    case GLES_INDEX_U8:
        return 1;
    case GLES_INDEX_U16:
        return 2;
    case GLES_INDEX_U32:
        return 4;
    default:
        return 0;
    }
}

// Bytes of one attribute's element in a gathered copy.
uint32_t GatherBytes(const gles_vertex_attrib& attrib)
{
    switch (attrib.component_class) {
    case 0:
        return attrib.size;
    case 1:
        return 2u * attrib.size;
    default:
        // A packed type has size 4 but occupies a single word, so the element size is tested
        // before multiplying. A one-component float also gives 4 by this test, and four floats
        // give 16.
        return attrib.element_bytes == 4 ? 4u : 4u * attrib.size;
    }
}

// Every stream takes at least one attribute and no attribute is in two, so one grouping pass
// appends at most GLES_VERTEX_ATTRIBS streams. The pass continues from the current count and does
// not reset it.
void AppendStream(gles_vertex_array* array, const gles_client_stream& stream)
{
    array->client_streams[array->client_stream_count++] = stream;
}

// Writes an attribute's descriptor from its effective offset, so it may run only once that offset
// is final. The vertex-input change is counted here only when the slot number differs from the one
// already in the descriptor.
void Describe(gles_context* context, gles_vertex_array* array, uint32_t attrib, uint32_t stride, uint32_t divisor,
              uint32_t slot)
{
    gles_vao_set_descriptor(array, attrib, stride, array->attribs[attrib].effective_offset,
                            array->attribs[attrib].vertex_format, divisor, context);
    gles_attrib_descriptor& d = array->stream_block.descriptors[attrib];
    if (d.slot != slot) {
        d.slot = static_cast<uint8_t>(slot);
        cstate_count_change(context, GLES_CHANGE_VERTEX_INPUT, 1);
    }
}

// Tells whether the current command is one of the range draws. gles_vao_upload_client_streams then
// allocates from element 0, so that indices outside the given range still fall in the frame's
// block.
bool RangeElementsCommand(const gles_context* context)
{
    return context->current_api_id >= kRangeElementsFirstId && context->current_api_id <= kRangeElementsLastId;
}

// Copies one stream's elements to `destination`.
int CopyStream(const gles_vertex_array* array, const gles_client_stream& stream, uint32_t first_element,
               uint32_t elements, uint64_t first_bytes, uint64_t bytes, uint8_t* destination, uint64_t room)
{
    // An empty stream is a success and the source pointer is not read.
    if (bytes == 0) {
        return 0;
    }
    // A mask of 0 marks an interleaved stream, whose layout in the copy equals that in client
    // memory. It is copied in one piece, gaps between attributes included. A packed stream has its
    // attributes in the mask and is gathered one by one.
    if (stream.attrib_mask == 0) {
        const auto* source = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(stream.pointer)) + first_bytes;
        return memcpy_s(destination, room, source, bytes) == 0 ? 0 : GLES_STATUS_NO_MEMORY;
    }
    return gles_client_stream_gather(array, &stream, first_element, elements, destination, room);
}

// Debug builds say once per context when a trusted range leaves out indices
// the draw uses: those read zero or other data of the frame's block, never
// past it.
void WarnOutsideRange(gles_context* context, const void* indices, uint32_t count, uint32_t type,
                      const uint32_t range[2], int32_t base_vertex)
{
#ifndef NDEBUG
    uint8_t& warned = context->vertex_arrays.range_warned;
    uint32_t used[2] = {};
    // The flag is tested first, so once a warning was given no further index data is scanned. A
    // minimum above the maximum describes no vertex, so there is nothing to compare.
    if (warned != 0 || gles_index_range_scan(nullptr, indices, count, type, used, 0) == 0 || used[0] > used[1]) {
        return;
    }
    // The scan runs with base vertex 0 and the sum is made in 64 bits. Index 5 with base vertex
    // -10 stays -5 and is seen as below the range, where 32-bit arithmetic would wrap to a large
    // number.
    const int64_t low = int64_t{used[0]} + base_vertex;
    const int64_t high = int64_t{used[1]} + base_vertex;
    if (low < range[0] || high > range[1]) {
        warned = 1;
        CDBG_ERROR(CDBG_MODULE_GLES, "index outside the range [%u, %u] given to glDrawRangeElements", range[0],
                   range[1]);
    }
#else
    (void)context;
    (void)indices;
    (void)count;
    (void)type;
    (void)range;
    (void)base_vertex;
#endif
}

// The same for indices in an element buffer, read through a mapping of the
// range the draw uses; only client arrays are copied by the range, so only
// they are looked at.
void WarnOutsideRangeInBuffer(gles_context* context, gles_context_buffer* element, uint64_t offset, uint32_t bytes,
                              uint32_t count, uint32_t type, const uint32_t range[2], int32_t base_vertex)
{
#ifndef NDEBUG
    // Both conditions are tested before the buffer is mapped, so ordinary debug draws avoid the
    // cost of a mapping.
    if (context->vertex_arrays.range_warned != 0 || context->vertex_arrays.bound->client_mask == 0) {
        return;
    }
    cobj_surface_instance* instance = nullptr;
    cobj_memory_copy* mapping = nullptr;
    // A failure here only skips the check; it neither raises an error nor stops the draw.
    if (gles_buffer_get_storage_for_read(context, element, &instance) != 0 || instance == nullptr ||
        gles_buffer_instance_map(instance, offset, bytes, &mapping) != 0) {
        return;
    }
    cmem_map_invalidate(&mapping->mapping);
    WarnOutsideRange(context, mapping->mapping.cpu, count, type, range, base_vertex);
    cobj_memory_copy_release(mapping);
#else
    (void)context;
    (void)element;
    (void)offset;
    (void)bytes;
    (void)count;
    (void)type;
    (void)range;
    (void)base_vertex;
#endif
}

}  // namespace

// Divides the client attributes of the bound array into streams, each with one slot. Attributes
// that share stride and divisor and lie within one stride of each other form an interleaved stream
// that keeps its layout; groups with unsuitable alignment are set aside and repacked by divisor.
// Only the layout is decided here: effective offsets, descriptors and stream records. No vertex
// data is read until gles_vao_upload_client_streams.
void gles_vao_group_client_arrays(gles_context* context)
{
    gles_vertex_array* array = context->vertex_arrays.bound;
    // Attribute i is read through binding i, the pairing the pointer commands establish. For a
    // client array the binding's offset is the application's address.
    auto p = [&](uint32_t i) { return array->bindings[i].offset; };
    auto e = [&](uint32_t i) { return static_cast<uint64_t>(array->attribs[i].element_bytes); };
    auto s = [&](uint32_t i) { return static_cast<uint64_t>(array->bindings[i].stride); };
    auto d = [&](uint32_t i) { return array->bindings[i].divisor; };
    auto c = [&](uint32_t i) { return static_cast<uint64_t>(array->attribs[i].component_class); };
    auto offset = [&](uint32_t i) -> uint32_t& { return array->attribs[i].effective_offset; };

    uint32_t remaining = array->client_mask;
    uint32_t aside = 0;
    for (uint32_t i = 0; i < GLES_VERTEX_ATTRIBS; ++i) {
        if ((remaining & (1u << i)) == 0) {
            continue;
        }
        // Offsets left by an earlier grouping are dropped, because the shift below adds to what is
        // stored here.
        offset(i) = 0;
        uint32_t group = 1u << i;
        uint64_t lo = p(i);
        uint64_t hi = p(i) + e(i);
        // Only a stride larger than the element leaves room for others. A tightly packed attribute
        // therefore forms a group of its own.
        if (s(i) > e(i)) {
            for (uint32_t j = i + 1; j < GLES_VERTEX_ATTRIBS; ++j) {
                if ((remaining & (1u << j)) == 0 || s(j) != s(i) || d(j) != d(i)) {
                    continue;
                }
                // The group may span at most one stride whether the candidate lies below or above
                // it. With stride 32, a 12-byte position at 1000 and a 12-byte normal at 1012:
                // 1012 + 12 = 1024 does not exceed 1000 + 32, so the normal joins. A 12-byte
                // attribute at 1024 would end at 1036 and stays out.
                if (p(j) + s(i) < hi || p(j) + e(j) > lo + s(i)) {
                    continue;
                }
                // The candidate becomes the new start, so members already placed move up by the
                // difference. If the group began at 1012 and 1000 joins, their offsets grow by 12
                // and the newcomer gets 0.
                if (p(j) < lo) {
                    for (uint32_t k = 0; k < GLES_VERTEX_ATTRIBS; ++k) {
                        if ((group & (1u << k)) != 0) {
                            offset(k) += static_cast<uint32_t>(lo - p(j));
                        }
                    }
                    lo = p(j);
                }
                hi = hi > p(j) + e(j) ? hi : p(j) + e(j);
                offset(j) = static_cast<uint32_t>(p(j) - lo);
                group |= 1u << j;
            }
        }
        // The whole group leaves the remaining set, whether it becomes a stream or is set aside,
        // so no member is handled again as the start of another group.
        remaining &= ~group;
        bool misaligned = false;
        for (uint32_t k = 0; k < GLES_VERTEX_ATTRIBS; ++k) {
            // The component class is the alignment mask: a 16-bit type at offset 3 gives 3 & 1 = 1
            // and fails, and so does a stride of 5. One failing member sends the whole group to
            // repacking.
            if ((group & (1u << k)) != 0 && ((offset(k) & c(k)) != 0 || (s(k) & c(k)) != 0)) {
                misaligned = true;
            }
        }
        if (misaligned) {
            aside |= group;
            continue;
        }
        const auto stride = static_cast<uint32_t>(s(i));
        // The slot is created with zeros; its address and size are written at each draw when the
        // data is uploaded.
        const uint32_t slot = gles_vao_push_slot(array, 0, 0);
        // The extra term is zero or negative and trims the last element to the bytes the group
        // covers. With a span of 24 and stride 32 it is -8, so ten elements need 312 bytes rather
        // than 320, and the copy does not read past the application's last vertex.
        AppendStream(array, gles_client_stream{slot, stride, static_cast<int32_t>((hi - lo) - stride), d(i), lo, 0});
        // Descriptors are written only now because a later member with a lower address can still
        // shift the offsets of the earlier ones.
        for (uint32_t k = 0; k < GLES_VERTEX_ATTRIBS; ++k) {
            if ((group & (1u << k)) != 0) {
                Describe(context, array, k, static_cast<uint32_t>(s(k)), d(k), slot);
            }
        }
    }

    // Packed streams: divisor ascending, wider components first.
    uint32_t order[GLES_VERTEX_ATTRIBS];
    uint32_t n = 0;
    for (uint32_t i = 0; i < GLES_VERTEX_ATTRIBS; ++i) {
        if ((aside & (1u << i)) != 0) {
            order[n++] = i;
        }
    }
    // Neighbours are swapped only on a strict difference, so the sorting ends and attributes with
    // equal keys stay in index order.
    for (bool swapped = true; swapped;) {
        swapped = false;
        for (uint32_t k = 0; k + 1 < n; ++k) {
            const uint32_t a = order[k];
            const uint32_t b = order[k + 1];
            // Equal divisors become neighbours, since a stream has only one. Within a divisor the
            // classes fall from 3 to 0, which keeps every offset aligned without padding between
            // attributes.
            if (d(a) > d(b) || (d(a) == d(b) && c(a) < c(b))) {
                order[k] = b;
                order[k + 1] = a;
                swapped = true;
            }
        }
    }
    for (uint32_t start = 0; start < n;) {
        uint32_t end = start;
        uint32_t sum = 0;
        uint32_t run = 0;
        // Each pass takes the run of one divisor. Three floats, three shorts and one byte get the
        // offsets 0, 12 and 18, with a sum of 19.
        while (end < n && d(order[end]) == d(order[start])) {
            offset(order[end]) = sum;
            sum += static_cast<uint32_t>(e(order[end]));
            run |= 1u << order[end];
            ++end;
        }
        // The first attribute of the run has the widest components, so its class serves as the
        // alignment mask for the whole stride. A sum of 19 with mask 3 gives (19 + 3) & ~3 = 20.
        const auto align = static_cast<uint32_t>(c(order[start]));
        const uint32_t stride = (sum + align) & ~align;
        const uint32_t slot = gles_vao_push_slot(array, 0, 0);
        // The base pointer is 0 because a packed stream has no single source; the nonzero
        // attribute mask makes CopyStream gather it. The extra term leaves out the padding after
        // the last element, 19 - 20 = -1 in the example.
        AppendStream(array, gles_client_stream{slot, stride, static_cast<int32_t>(sum) - static_cast<int32_t>(stride),
                                               d(order[start]), 0, run});
        for (uint32_t k = start; k < end; ++k) {
            Describe(context, array, order[k], stride, d(order[start]), slot);
        }
        start = end;
    }
}

// Repacks count elements beginning at element first, one attribute at a time: it reads with the
// binding's stride and writes with the stream's. The destination begins at element first, so only
// the source is advanced by it. Returns 0 or a status; on failure part of the destination may
// already be written.
int gles_client_stream_gather(const gles_vertex_array* array, const gles_client_stream* stream, uint32_t first,
                              uint32_t count, uint8_t* destination, uint64_t destination_size)
{
    for (uint32_t k = 0; k < GLES_VERTEX_ATTRIBS; ++k) {
        if ((stream->attrib_mask & (1u << k)) == 0) {
            continue;
        }
        const gles_vertex_attrib& attrib = array->attribs[k];
        const uint64_t source_stride = array->bindings[k].stride;
        const auto* source = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(array->bindings[k].offset)) +
                             uint64_t{first} * source_stride;
        const uint32_t bytes = GatherBytes(attrib);
        uint64_t at = attrib.effective_offset;
        for (uint32_t v = 0; v < count; ++v) {
            // The position is compared with the size before the subtraction, which would otherwise
            // wrap to a huge room. With stride 20 and two elements in 39 bytes, a byte at offset
            // 18 ends with its second copy at 38, the last byte allowed.
            if (at > destination_size || memcpy_s(destination + at, destination_size - at, source, bytes) != 0) {
                return GLES_STATUS_NO_MEMORY;
            }
            at += stream->stride;
            source += source_stride;
        }
    }
    return 0;
}

// Copies each client stream into frame memory for one draw and sets its slot. Vertex data covers
// elements first to first + count - 1, instanced data starts at element 0. Returns 1 on success;
// on 0 the error has been raised and earlier slots may already hold new addresses.
int gles_vao_upload_client_streams(gles_context* context, uint32_t first, uint32_t count, uint32_t instances)
{
    gles_vertex_array* array = context->vertex_arrays.bound;
    cframe_pool* pool = context->draw_state.frame_pool_b;
    const bool from_zero = RangeElementsCommand(context);
    for (uint32_t i = 0; i < array->client_stream_count; ++i) {
        const gles_client_stream& stream = array->client_streams[i];
        uint64_t elements = count;
        uint64_t first_bytes = uint64_t{first} * stream.stride;
        if (stream.divisor != 0) {
            // Rounded up, because a started group of instances needs its element too: 5 instances
            // with divisor 2 read (5 + 1) / 2 = 3 elements. The vertex range does not apply to
            // them, so their first byte is 0.
            elements = (uint64_t{instances} + stream.divisor - 1) / stream.divisor;
            first_bytes = 0;
        }
        // Signed arithmetic is needed since extra may be negative. With no elements the trimming
        // alone would give a negative size, which the next line turns into 0.
        const int64_t signed_bytes = static_cast<int64_t>(stream.stride * elements) + stream.extra;
        const uint64_t bytes = elements != 0 && signed_bytes > 0 ? static_cast<uint64_t>(signed_bytes) : 0;
        // Counted from element 0, including the part in front of the range, because the slot's
        // address refers to element 0 in both branches below.
        const uint64_t total = first_bytes + bytes;
        gles_buffer_slot& slot = array->stream_block.slots[stream.slot];
        uint64_t address = 0;
        int status = 0;
        if (from_zero) {
            auto* block = static_cast<uint8_t*>(cframe_pool_alloc(pool, total, 1, &address));
            if (block == nullptr) {
                gles_set_internal_error(context, GLES_STATUS_GPU_MEMORY);
                return 0;
            }
            // The slot starts at the block, so an index below the given
            // range reads inside it and one above it reads zero; only the
            // range itself is read from the application's memory, which
            // need not exist outside it.
            slot.address = address;
            slot.size = static_cast<uint32_t>(total);
            const uint32_t first_element = stream.divisor != 0 ? 0 : first;
            status = CopyStream(array, stream, first_element, static_cast<uint32_t>(elements), first_bytes, bytes,
                                block + first_bytes, bytes);
        } else {
            auto* block = static_cast<uint8_t*>(cframe_pool_alloc(pool, bytes, 1, &address));
            if (block == nullptr) {
                gles_set_internal_error(context, GLES_STATUS_GPU_MEMORY);
                return 0;
            }
            uint8_t* target = block;
            // Moving the slot back must not take its address to zero or below. With first 100 and
            // stride 20, a block at 0x10000 gives a slot 2000 bytes earlier, and element 100 is
            // fetched from the block's start.
            if (address > first_bytes) {
                // The slot starts `first` elements before the block, so that
                // element `first` is fetched from its start.
                slot.address = address - first_bytes;
            } else {
                // The address is too low to move back, so a larger block with room for the skipped
                // elements is taken and the data goes first_bytes into it. The skipped part is not
                // filled.
                target = static_cast<uint8_t*>(cframe_pool_alloc(pool, total, 1, &address));
                if (target == nullptr) {
                    gles_set_internal_error(context, GLES_STATUS_GPU_MEMORY);
                    return 0;
                }
                slot.address = address;
                target += first_bytes;
            }
            slot.size = static_cast<uint32_t>(total);
            const uint32_t first_element = stream.divisor != 0 ? 0 : first;
            status = CopyStream(array, stream, first_element, static_cast<uint32_t>(elements), first_bytes, bytes,
                                target, bytes);
        }
        if (status != 0) {
            gles_set_internal_error(context, GLES_STATUS_NO_MEMORY);
            return 0;
        }
    }
    return 1;
}

// Returns the byte length of the indices a draw reads, or 0 if the draw cannot go on. Zero also
// results from a count of 0 or an unknown type. Only the misaligned offset raises an error; the
// other cases stay silent.
uint32_t gles_element_buffer_range_bytes(gles_context* context, gles_context_buffer* record, uint64_t offset,
                                         uint32_t count, uint32_t type)
{
    if (record->instance == nullptr) {
        return 0;
    }
    const uint32_t size = IndexBytes(type);
    if ((size == 2 && (offset & 1) != 0) || (size == 4 && (offset & 3) != 0)) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_INPUT_MISALIGNED);
        return 0;
    }
    const uint64_t bytes = uint64_t{count} * size;
    // The product is made in 64 bits and then limited to 32, because both the return value and the
    // scan key hold 32 bits. Without the limit a huge count could be shortened to a small length.
    if (!gles_buffer_range_inside(offset, bytes, record->size) || bytes > UINT32_MAX) {
        return 0;
    }
    return static_cast<uint32_t>(bytes);
}

// Fills a cache entry with the lowest and highest index of the given range, base vertex included.
// On every failure the entry is dropped, because a later draw with the same key would otherwise
// find it and take its unset range as scanned.
int gles_element_buffer_scan_range(gles_context* context, gles_context_buffer* record, gles_scan_range* entry,
                                   uint64_t offset, uint32_t bytes, uint32_t count, uint32_t type,
                                   int32_t base_vertex)
{
    cobj_surface_instance* instance = nullptr;
    int status = gles_buffer_get_storage_for_read(context, record, &instance);
    cobj_memory_copy* mapping = nullptr;
    if (status == 0) {
        status = instance != nullptr ? gles_buffer_instance_map(instance, offset, bytes, &mapping)
                                     : GLES_STATUS_FAILED;
    }
    if (status != 0) {
        gles_buffer_scan_range_drop(record, entry);
        gles_set_internal_error(context, status);
        return 0;
    }
    // The CPU's view of the mapping is invalidated before the scan so that it does not read old
    // cached index data.
    cmem_map_invalidate(&mapping->mapping);
    uint32_t range[2] = {};
    const int scanned = gles_index_range_scan(context, mapping->mapping.cpu, count, type, range, base_vertex);
    // Released before the result is examined, so the successful and the failing path both give the
    // mapping back.
    cobj_memory_copy_release(mapping);
    if (scanned == 0) {
        gles_buffer_scan_range_drop(record, entry);
        return 0;
    }
    entry->min_index = range[0];
    entry->max_index = range[1];
    return 1;
}

// Sets up the index source of an indexed draw, finds the range of vertices it uses and passes that
// range to the stream preparation. Indices come from the element buffer or are copied from client
// memory into frame memory. start and end are both input and output: the application's range on
// entry, the one used on return. Returning 0 means the draw is not to be made.
int gles_prepare_indexed_vertex_streams(gles_context* context, gles_draw_call* draw, const void* indices,
                                        uint32_t count, uint32_t type, uint32_t* start, uint32_t* end,
                                        int range_given, uint32_t instances, uint8_t* instance_code,
                                        int32_t base_vertex, int indirect)
{
    gles_vertex_array_state& state = context->vertex_arrays;
    gles_vertex_array* array = state.bound;
    draw->index_min = *start;
    draw->index_max = *end;
    uint32_t range[2] = {*start, *end};
    gles_context_buffer* element = array->element_buffer;
    const auto pointer = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(indices));
    // With 6 indices a span up to 1536 is accepted as given, so 0 to 1000 is trusted and 0 to
    // 100000 is not. Without this limit a few indices with a wide range could make the client
    // upload copy far more than the draw needs.
    const bool trusted =
        range_given != 0 && uint64_t{*end - *start} <= kTrustedSpanPerIndex * count;
    uint64_t offset = 0;
    if (element != nullptr) {
        uint32_t bytes = 0;
        if (trusted || indirect != 0) {
            // With an element buffer bound, the indices argument is a byte offset into it, not an
            // address. Indirect draws use offset 0.
            offset = indirect != 0 ? 0 : pointer;
            if (trusted && (bytes = gles_element_buffer_range_bytes(context, element, offset, count, type)) == 0) {
                return 0;
            }
            if (trusted) {
                WarnOutsideRangeInBuffer(context, element, offset, bytes, count, type, range, base_vertex);
            }
        } else {
            offset = pointer;
            bytes = gles_element_buffer_range_bytes(context, element, offset, count, type);
            if (bytes == 0) {
                return 0;
            }
            bool client_attribs = false;
            // An exact range is needed only if client data must be copied or transform feedback is
            // active. Without either, the scan is skipped and the range stays as the caller passed
            // it.
            for (uint32_t a = 0; a < GLES_VERTEX_ATTRIBS; ++a) {
                const uint32_t bit = 1u << a;
                if ((state.active_attrib_mask & array->enabled_mask & bit) != 0 && array == state.default_array &&
                    array->bindings[array->attribs[a].binding].buffer == nullptr) {
                    client_attribs = true;
                }
            }
            // The transform feedback object's range flag stands in as
            // "capture active" until transform feedback objects keep it.
            if (client_attribs || gles_transform_feedback_is_active(context) != 0) {
                // The base vertex belongs to the key because the stored range already includes it;
                // the same indices drawn with another base vertex need their own entry.
                const gles_scan_key key{static_cast<uint32_t>(offset), bytes, static_cast<uint32_t>(base_vertex),
                                        type};
                int fresh = 0;
                gles_scan_range* entry = gles_buffer_scan_range_get(context, element, &key, &fresh);
                if (entry == nullptr) {
                    gles_set_internal_error(context, GLES_STATUS_NO_MEMORY);
                    return 0;
                }
                // Only a new entry is scanned. A repeated draw with the same key takes the stored
                // range and does not map the buffer.
                if (fresh != 0 && gles_element_buffer_scan_range(context, element, entry, offset, bytes, count,
                                                                 type, base_vertex) == 0) {
                    return 0;
                }
                // No vertex is referenced, so the draw is dropped without an error.
                if (entry->min_index > entry->max_index) {
                    return 0;
                }
                range[0] = entry->min_index;
                range[1] = entry->max_index;
            }
        }
        if (gles_buffer_use_in_draw(element, draw, 1, 0) == 0 ||
            gles_buffer_use_in_draw(element, draw, 2, 0) == 0) {
            return 0;
        }
        array->stream_block.index_address = gles_context_buffer_address(element);
        const auto* instance = reinterpret_cast<const cobj_buffer_instance*>(element->instance);
        array->stream_block.index_size = instance != nullptr ? static_cast<uint32_t>(instance->size) : 0;
        array->stream_block.index_offset = static_cast<uint32_t>(offset);
    } else {
        // Without an element buffer a null pointer cannot name index data, whereas with one it is
        // simply offset 0.
        if (indices == nullptr) {
            gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_INPUT_NULL);
            return 0;
        }
        if (trusted) {
            WarnOutsideRange(context, indices, count, type, range, base_vertex);
        } else {
            if (gles_index_range_scan(context, indices, count, type, range, base_vertex) == 0) {
                return 0;
            }
            // An inverted range means nothing to draw. The full range 0 to UINT32_MAX is refused
            // too, since its vertex count, maximum - minimum + 1, would wrap to 0 below.
            if (range[0] > range[1] || (range[0] == 0 && range[1] == UINT32_MAX)) {
                return 0;
            }
        }
        const uint32_t size = IndexBytes(type);
        if (size == 0) {
            return 0;
        }
        const uint64_t bytes = uint64_t{count} * size;
        uint64_t address = 0;
        // The indices are copied into frame memory during the call, so the application may change
        // its array as soon as the draw returns.
        void* block = cframe_pool_alloc(context->draw_state.frame_pool_a, bytes, kIndexAlignment, &address);
        if (block == nullptr) {
            gles_set_internal_error(context, GLES_STATUS_GPU_MEMORY);
            return 0;
        }
        if (memcpy_s(block, bytes, indices, bytes) != 0) {
            return 0;
        }
        array->stream_block.index_address = address;
        array->stream_block.index_size = static_cast<uint32_t>(bytes);
    }
    *start = range[0];
    *end = range[1];
    // Replaces the caller's range stored at the top, now that a scan may have narrowed or widened
    // it.
    draw->index_min = range[0];
    draw->index_max = range[1];
    // The range is inclusive, hence the added one: indices 10 to 25 need 16 vertices starting at
    // 10.
    return gles_vao_prepare_streams(context, draw, range[0], range[1] - range[0] + 1, instances, instance_code, 0);
}
