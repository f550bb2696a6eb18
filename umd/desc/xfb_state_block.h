// The transform-feedback blocks the driver and the FCP unit's position
// patch share: the 96-byte state block (the windows left in each output
// buffer, the limits of the next draw, the stream counts and the bytes
// written per binding), the 48-byte stride record and the 16-byte
// primitive counts a binning job writes.  The advance of the windows after
// a draw is defined once here, so that a draw patched while recording and
// a draw patched by the unit end in the same state.
#ifndef UMD_DESC_XFB_STATE_BLOCK_H
#define UMD_DESC_XFB_STATE_BLOCK_H

#include <cstdint>
#include <cstring>

namespace DescLayout::Xfb {

constexpr uint32_t BINDINGS = 4;

// State block.
constexpr uint32_t STATE_BYTES = 96;
constexpr uint32_t WINDOW_BYTES = 12;  // 64-bit address, 32-bit bytes left
constexpr uint32_t MAX_VERTICES_OFFSET = 48;
constexpr uint32_t MAX_PRIMITIVES_OFFSET = 52;
constexpr uint32_t WRITTEN_OFFSET = 56;
constexpr uint32_t NEEDED_OFFSET = 64;
constexpr uint32_t TOTALS_OFFSET = 72;
constexpr uint32_t TOTALS_BYTES = BINDINGS * 4;
// Written and needed, as a stream query reads them.
constexpr uint32_t STREAM_COUNTS_BYTES = 16;

// Stride record.
constexpr uint32_t STRIDE_BYTES = 48;
constexpr uint32_t VERTICES_PER_PRIMITIVE_OFFSET = 16;
constexpr uint32_t COUNTERS_OFFSET = 20;

// Primitive counts of a draw: needed, then written.
constexpr uint32_t QUERY_BYTES = 16;

// One output window; the size is kept whole on the host, the state block's
// 32-bit field saturates.
struct Window {
    uint64_t address = 0;
    uint64_t size = 0;
};

struct Strides {
    uint32_t stride[BINDINGS] = {};
    uint32_t verticesPerPrimitive = 0;
    uint32_t counter[BINDINGS] = {};
};

struct Limits {
    uint32_t maxPrimitives = 0;
    uint32_t maxVertices = 0;
};

// Advances every window with an address and a stride by what a draw of
// `written` primitives wrote (plus the binding's counter), adding the bytes
// to `totals`; a window the write does not fit is emptied and stops the
// draw's output (both limits 0).  Otherwise the limits are the primitives
// (and their vertices) the tightest window still takes.  `gles` counts the
// room in whole vertices first, as the GLES flavour does.
inline Limits AdvanceWindows(Window (&windows)[BINDINGS], uint32_t (&totals)[BINDINGS], const Strides& strides,
                             uint64_t written, bool gles)
{
    const uint64_t v = strides.verticesPerPrimitive;
    uint64_t maxPrimitives = UINT32_MAX;
    uint64_t maxVertices = UINT32_MAX;
    for (uint32_t i = 0; i < BINDINGS; ++i) {
        Window& w = windows[i];
        const uint64_t stride = strides.stride[i];
        if (w.address == 0 || stride == 0) {
            continue;
        }
        // Vertex counts of one draw are 32-bit: the product cannot wrap.
        const uint64_t bytes = strides.counter[i] + written * v * stride;
        if (w.size == 0 || w.size < bytes) {
            w.address += w.size;
            w.size = 0;
            maxPrimitives = 0;
            maxVertices = 0;
            break;
        }
        w.address += bytes;
        w.size -= bytes;
        totals[i] += static_cast<uint32_t>(bytes);
        uint64_t primitives = 0;
        uint64_t vertices = 0;
        if (gles) {
            const uint64_t fit = w.size / stride;
            vertices = v == 0 ? 0 : fit - fit % v;
            primitives = v == 0 ? 0 : vertices / v;
        } else {
            primitives = v * stride == 0 ? 0 : w.size / (v * stride);
        }
        if (primitives < maxPrimitives) {
            maxPrimitives = primitives;
            maxVertices = vertices;
        }
    }
    Limits limits;
    limits.maxPrimitives = static_cast<uint32_t>(maxPrimitives > UINT32_MAX ? UINT32_MAX : maxPrimitives);
    const uint64_t vulkanVertices = maxPrimitives == UINT32_MAX ? UINT32_MAX : maxPrimitives * v;
    const uint64_t vertices = gles ? maxVertices : vulkanVertices;
    limits.maxVertices = static_cast<uint32_t>(vertices > UINT32_MAX ? UINT32_MAX : vertices);
    return limits;
}

// Reads and writes of the blocks' little-endian fields.
inline uint32_t Read32(const uint8_t* at)
{
    uint32_t value = 0;
    std::memcpy(&value, at, 4);
    return value;
}
inline uint64_t Read64(const uint8_t* at)
{
    uint64_t value = 0;
    std::memcpy(&value, at, 8);
    return value;
}
inline void Write32(uint8_t* at, uint32_t value) { std::memcpy(at, &value, 4); }
inline void Write64(uint8_t* at, uint64_t value) { std::memcpy(at, &value, 8); }

inline Window ReadWindow(const uint8_t* state, uint32_t i)
{
    return Window{Read64(state + i * WINDOW_BYTES), Read32(state + i * WINDOW_BYTES + 8)};
}
inline void WriteWindow(uint8_t* state, uint32_t i, const Window& w)
{
    Write64(state + i * WINDOW_BYTES, w.address);
    Write32(state + i * WINDOW_BYTES + 8, static_cast<uint32_t>(w.size > UINT32_MAX ? UINT32_MAX : w.size));
}

inline Strides ReadStrides(const uint8_t* record)
{
    Strides s;
    for (uint32_t i = 0; i < BINDINGS; ++i) {
        s.stride[i] = Read32(record + 4 * i);
        s.counter[i] = Read32(record + COUNTERS_OFFSET + 4 * i);
    }
    s.verticesPerPrimitive = Read32(record + VERTICES_PER_PRIMITIVE_OFFSET);
    return s;
}

// Stores an advance into the state block: the windows, the totals, the
// limits of the next draw and the stream counts.
inline void StoreAdvance(uint8_t* state, const Window (&windows)[BINDINGS], const uint32_t (&totals)[BINDINGS],
                         const Limits& limits, uint64_t needed, uint64_t written)
{
    for (uint32_t i = 0; i < BINDINGS; ++i) {
        WriteWindow(state, i, windows[i]);
        Write32(state + TOTALS_OFFSET + 4 * i, totals[i]);
    }
    Write32(state + MAX_VERTICES_OFFSET, limits.maxVertices);
    Write32(state + MAX_PRIMITIVES_OFFSET, limits.maxPrimitives);
    Write64(state + WRITTEN_OFFSET, Read64(state + WRITTEN_OFFSET) + written);
    Write64(state + NEEDED_OFFSET, Read64(state + NEEDED_OFFSET) + needed);
}

// The whole patch over the three blocks as they lie in memory: the state
// block is advanced by the counts, its limits and stream counts updated.
// Returns the limits stored.
inline Limits PatchState(uint8_t* state, const uint8_t* counts, const Strides& strides, bool gles)
{
    Window windows[BINDINGS];
    uint32_t totals[BINDINGS];
    for (uint32_t i = 0; i < BINDINGS; ++i) {
        windows[i] = ReadWindow(state, i);
        totals[i] = Read32(state + TOTALS_OFFSET + 4 * i);
    }
    const uint64_t needed = Read64(counts);
    const uint64_t written = Read64(counts + 8);
    const Limits limits = AdvanceWindows(windows, totals, strides, written, gles);
    StoreAdvance(state, windows, totals, limits, needed, written);
    return limits;
}

}  // namespace DescLayout::Xfb

#endif
