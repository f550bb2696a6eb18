// The draw-time side of vertex arrays over their inputs: the format-code
// table, instance strides, the stream block's slots and descriptors, the
// per-frame current-value block, client-memory streams and the index range
// scans, on contexts of both API versions over the emulated device.  Frame
// pools are handed in by the tests, with GPU address equal to CPU address
// as on the emulated device.
#include <stdint.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "gles/cstate/objects/gles_vertex_array.h"
#include "gles/cframe/cframe_frame.h"
#include "gles/cstate/draw/gles_draw.h"
#include "gles/cstate/tests/gles_state_fixture.h"

namespace gles_vertex_streams_test {

// A frame pool over host memory that keeps every block it hands out.
struct TestPool : cframe_pool {
    // The constructor fills in the base pool by hand: the allocation callback and the identity by
    // which frames are told apart. The parameter hides the member called frame, hence the explicit
    // this. The identity points into the object itself, so a pool has to stay where it is while a
    // context refers to it.
    explicit TestPool(uint32_t frame)
    {
        alloc = Alloc;
        frame_identity[0] = frame;
        frame_identity[1] = 0;
        identity = frame_identity;
        this->frame = nullptr;
        use = 0;
    }
    // The callback receives the base pool and casts it back, so it may only be installed on a
    // TestPool. When the pool is told to refuse, it returns null and records nothing, and the GPU
    // address is left unwritten.
    static void* Alloc(cframe_pool* base, uint64_t size, uint32_t alignment, uint64_t* gpu_address)
    {
        auto* self = static_cast<TestPool*>(base);
        if (self->refuse) {
            return nullptr;
        }
        auto block = std::make_unique<uint8_t[]>(size + alignment + 1);
        const uintptr_t start = reinterpret_cast<uintptr_t>(block.get());
        // The start is rounded up to the next multiple of the alignment: a start of 1000 with
        // alignment 64 gives 1063 / 64 = 16, and 16 x 64 = 1024. The spare bytes in the allocation
        // above leave room for this shift.
        const uintptr_t aligned = (start + alignment - 1) / alignment * alignment;
        // Moving the pointer into the list does not move the bytes, so the aligned address stays
        // valid for the life of the pool. Tests that clear the sizes and addresses leave this list
        // alone, so blocks in use by earlier draws survive.
        self->blocks.push_back(std::move(block));
        // The size is recorded as requested, without the padding, so that tests can compare it
        // with the bytes a draw should need.
        self->sizes.push_back(size);
        self->addresses.push_back(aligned);
        *gpu_address = aligned;
        return reinterpret_cast<void*>(aligned);
    }
    // The index counts blocks in the order they were handed out, starting again at 0 after a test
    // has cleared the addresses.
    const uint8_t* Bytes(size_t i) const { return reinterpret_cast<const uint8_t*>(addresses[i]); }
    std::vector<std::unique_ptr<uint8_t[]>> blocks;
    std::vector<uint64_t> sizes;
    std::vector<uintptr_t> addresses;
    bool refuse = false;
    uint32_t frame_identity[2];
};

// A zeroed draw call, too large for the stack.
std::unique_ptr<gles_draw_call> NewDraw()
{
    return std::make_unique<gles_draw_call>();
}

uint32_t Field(const gles_attrib_descriptor& d, gles_attrib_field field)
{
    // Offset, stride and format are packed into the descriptor's first word and have to be
    // unpacked. The slot and the integer flag are members of their own and are read directly.
    return gles_attrib_field_get(d.word0, field);
}

class GlesVertexStreams : public GlesStateTest {
protected:
    gles_vertex_array* Bound(gles_context* context) { return context->vertex_arrays.bound; }
    const gles_attrib_descriptor& Descriptor(gles_context* context, uint32_t attrib)
    {
        // The reference points into the block of the array bound at the time of the call. Binding
        // another array later does not redirect it, while a rebuild of the same array changes what
        // it shows.
        return Bound(context)->stream_block.descriptors[attrib];
    }
    // A named array bound, with a buffer of `size` bytes bound to
    // GL_ARRAY_BUFFER; the buffer's record.
    gles_context_buffer* NamedArrayWithBuffer(gles_context* context, GLsizeiptr size)
    {
        GLuint array = 0;
        gles_gen_vertex_arrays(context, 1, &array);
        gles_bind_vertex_array(context, array);
        GLuint buffer = 0;
        gles_gen_buffers(context, 1, &buffer);
        gles_bind_buffer(context, GL_ARRAY_BUFFER, buffer);
        // The storage has a size but no defined contents, which is enough for tests of addresses
        // and sizes. A test that compares bytes has to upload its own data first.
        gles_buffer_data(context, GL_ARRAY_BUFFER, size, nullptr, GL_STATIC_DRAW);
        // The array and the buffer both stay bound on return, and the callers rely on it: their
        // next pointer call attaches this buffer to this array.
        return gles_get_bound_buffer(context, GLES_BUFFER_ARRAY);
    }
};

// Every type and mode gives the code of the format table; the packed types
// want four components and unknown types are refused.
TEST_F(GlesVertexStreams, FormatCodesFollowTheTable)
{
    struct Row {
        // The element size is the component count times the component size, so three shorts take 6
        // bytes, while a packed type takes 4 bytes as a whole. In these rows the class is 0 for
        // bytes, 1 for 16-bit components and 3 for 32-bit and packed ones. The last flag is set
        // for integer data that is neither normalized nor read as integers, and so has to be
        // converted to float.
        int32_t size;
        uint32_t type;
        int normalized;
        int integer;
        uint32_t code;
        uint8_t component_class;
        uint8_t element_bytes;
        uint8_t to_float;
    };
    const Row rows[] = {
        {4, GL_UNSIGNED_BYTE, 1, 0, 19, 0, 4, 0},  {2, GL_FLOAT, 0, 0, 72, 3, 8, 0},
        {4, GL_FLOAT, 1, 0, 88, 3, 16, 0},         {4, GL_INT, 0, 1, 87, 3, 16, 0},
        {4, GL_UNSIGNED_INT, 0, 1, 86, 3, 16, 0},  {1, GL_UNSIGNED_BYTE, 0, 0, 3, 0, 1, 1},
        {1, GL_BYTE, 0, 1, 6, 0, 1, 0},            {3, GL_SHORT, 0, 0, 47, 1, 6, 1},
        {2, GL_UNSIGNED_SHORT, 1, 0, 37, 1, 4, 0}, {2, GL_HALF_FLOAT, 1, 0, 43, 1, 4, 0},
        {3, GL_HALF_FLOAT_OES, 0, 0, 50, 1, 6, 0}, {4, GL_FIXED, 0, 0, 89, 3, 16, 0},
        {3, GL_INT, 1, 0, 75, 3, 12, 0},           {4, GL_UNSIGNED_INT_2_10_10_10_REV, 1, 0, 26, 3, 4, 0},
        {4, GL_INT_2_10_10_10_REV, 1, 0, 27, 3, 4, 0}, {4, GL_UNSIGNED_INT_2_10_10_10_REV, 0, 0, 28, 3, 4, 1},
        {4, GL_INT_2_10_10_10_REV, 0, 0, 29, 3, 4, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << row.size << " x 0x" << std::hex << row.type << " n" << row.normalized
                                        << " i" << row.integer);
        gles_vertex_format_info info{};
        uint32_t error = 0;
        // The lookup returns 1 and fills the record. The assertion stops the test when a row is
        // refused, since the fields compared next would then mean nothing.
        ASSERT_EQ(gles_vertex_format_lookup(row.size, row.type, row.normalized, row.integer, &info, &error), 1);
        EXPECT_EQ(info.vertex_format, row.code);
        EXPECT_EQ(info.component_class, row.component_class);
        EXPECT_EQ(info.element_bytes, row.element_bytes);
        EXPECT_EQ(info.to_float, row.to_float);
    }
    gles_vertex_format_info info{};
    uint32_t error = 0;
    // Three components of a packed type are a known type in a wrong combination and give an
    // invalid operation. A type that the table lacks gives an invalid enum instead, so the two
    // refusals can be told apart.
    EXPECT_EQ(gles_vertex_format_lookup(3, GL_INT_2_10_10_10_REV, 1, 0, &info, &error), 0);
    EXPECT_EQ(error, GLES_ERROR_INVALID_OPERATION);
    EXPECT_EQ(gles_vertex_format_lookup(2, 0x140A /* GL_DOUBLE */, 0, 0, &info, &error), 0);
    EXPECT_EQ(error, GLES_ERROR_INVALID_ENUM);
}

// The instance stride table: the smallest 2^k or odd x 2^j at or above the
// padded vertex count.
TEST_F(GlesVertexStreams, InstanceStridesMatchTheTable)
{
    gles_context* context = Create(3);
    ASSERT_NE(nullptr, context);
    // In each code here the low five bits hold j and the top three hold (odd - 1) / 2. Code 0x22
    // is 3 x 2^2 = 12, 0x61 is 7 x 2^1 = 14 and 0x64 is 7 x 2^4 = 112. A plain power of two has
    // zero top bits, so 0x0A stands for 1024.
    struct Row {
        uint32_t count;
        uint32_t stride;
        uint8_t code;
        uint32_t indirect_stride;
        uint8_t indirect_code;
    };
    const Row rows[] = {
        {1, 4, 0x02, 2, 0x01},     {3, 4, 0x02, 3, 0x20},     {4, 8, 0x03, 4, 0x02},
        {8, 12, 0x22, 8, 0x03},    {13, 16, 0x04, 14, 0x61},  {17, 20, 0x42, 18, 0x81},
        {100, 112, 0x64, 112, 0x64}, {1000, 1024, 0x0A, 1024, 0x0A},
    };
    gles_vertex_array* array = Bound(context);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.count);
        // Two instances make the draw instanced. The last argument picks between the two pairs of
        // columns: without it 4 vertices get a stride of 8, with it they get 4, as the indirect
        // form pads the count less.
        gles_vao_choose_instance_stride(array, row.count, 2, 0);
        EXPECT_EQ(array->instance_stride, row.stride);
        EXPECT_EQ(array->instance_code, row.code);
        gles_vao_choose_instance_stride(array, row.count, 2, 1);
        EXPECT_EQ(array->instance_stride, row.indirect_stride);
        EXPECT_EQ(array->instance_code, row.indirect_code);
    }
    // One instance without divisors is not instanced.
    gles_vao_choose_instance_stride(array, 8, 1, 0);
    // The last row left a stride of 1024 in this same array, so the zero also shows that a draw
    // that is not instanced clears the earlier choice.
    EXPECT_EQ(array->instance_stride, 0u);
    EXPECT_EQ(array->instance_code, GLES_INSTANCE_CODE_NONE);
}

// Bindings of one buffer, stride and divisor share a slot while the binding
// offset plus the furthest attribute offset fits the descriptor (below
// 2048); past that the binding gets a slot that starts at its offset.
TEST_F(GlesVertexStreams, BindingsShareASlotWhileTheOffsetFitsTheDescriptor)
{
    struct Row {
        uint32_t relative_offset;
        GLintptr second_offset;
        uint32_t slots;
        uint32_t second_descriptor_offset;
    };
    const Row rows[] = {
        {0, 1024, 1, 1024},
        {47, 2000, 1, 2000},  // 47 + 2000 = 2047: shared
        {47, 2001, 2, 0},     // 2048: a slot of its own
        {0, 4096, 2, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.second_offset);
        // Each row gets a new context, so no slot, binding or serial of the row before can affect
        // how its bindings are grouped.
        gles_context* context = Create(3);
        ASSERT_NE(nullptr, context);
        gles_context_buffer* buffer = NamedArrayWithBuffer(context, 8192);
        ASSERT_NE(nullptr, buffer);
        GLuint name = gles_context_buffer_name(buffer);
        // The relative offset belongs to attribute 0 on binding 0, while the large offset belongs
        // to binding 1, whose own attribute starts at 0. The third row shows that the two are
        // added across the group: 2001 alone would fit, but 47 + 2001 = 2048 does not.
        gles_vertex_attrib_format(context, 0, 4, GL_FLOAT, GL_FALSE, row.relative_offset);
        gles_vertex_attrib_format(context, 1, 4, GL_FLOAT, GL_FALSE, 0);
        gles_vertex_attrib_binding(context, 1, 1);
        gles_bind_vertex_buffer(context, 0, name, 0, 32);
        gles_bind_vertex_buffer(context, 1, name, row.second_offset, 32);
        gles_enable_vertex_attrib_array(context, 0);
        gles_enable_vertex_attrib_array(context, 1);
        EXPECT_EQ(TakeError(context).kind, 0u);
        // No program is linked in these tests, so the mask of attributes that the shader would
        // read is set by hand. Attributes 0 and 1 are both read here.
        context->vertex_arrays.active_attrib_mask = 0x3;
        gles_vao_build_descriptors(context, &context->vertex_arrays, Bound(context));

        const gles_vertex_stream_block& block = Bound(context)->stream_block;
        const uint64_t base = gles_context_buffer_address(buffer);
        EXPECT_EQ(block.slot_count, row.slots);
        EXPECT_EQ(block.slots[0].address, base);
        EXPECT_EQ(block.slots[0].size, 8192u);
        EXPECT_EQ(Field(block.descriptors[0], GLES_ATTRIB_OFFSET), row.relative_offset);
        // In a shared slot the second attribute carries its binding offset in the descriptor, for
        // example 2000. In a slot of its own the offset has moved into the slot's address, and the
        // descriptor holds 0.
        EXPECT_EQ(Field(block.descriptors[1], GLES_ATTRIB_OFFSET), row.second_descriptor_offset);
        EXPECT_EQ(Field(block.descriptors[1], GLES_ATTRIB_STRIDE), 32u);
        // The format table above gives 88 for four floats.
        EXPECT_EQ(Field(block.descriptors[1], GLES_ATTRIB_FORMAT), 88u);
        if (row.slots == 2) {
            EXPECT_EQ(block.descriptors[1].slot, 1u);
            EXPECT_EQ(block.slots[1].address, base + static_cast<uint64_t>(row.second_offset));
            // The slot starts later in the buffer and has to end where the buffer ends, so its
            // size shrinks by the offset: 8192 - 2001 = 6191 bytes. A size left at 8192 would
            // allow reads past the buffer.
            EXPECT_EQ(block.slots[1].size, 8192u - static_cast<uint32_t>(row.second_offset));
        } else {
            EXPECT_EQ(block.descriptors[1].slot, 0u);
        }
    }
}

// What reads the current value instead of a buffer: a disabled attribute,
// a binding offset past the buffer, an enabled attribute of a named array
// without buffer, and a small pointer value on the default array.
TEST_F(GlesVertexStreams, AttributesWithoutUsableDataReadTheirCurrentValue)
{
    gles_context* context = Create(3);
    ASSERT_NE(nullptr, context);
    gles_context_buffer* buffer = NamedArrayWithBuffer(context, 256);
    ASSERT_NE(nullptr, buffer);
    // The buffer holds 256 bytes and this pointer starts at 512, so no vertex of attribute 0 lies
    // inside it, although the attribute is enabled below. Attribute 1 points at usable data but is
    // left disabled.
    gles_vertex_attrib_pointer(context, 0, 3, GL_FLOAT, GL_FALSE, 0, reinterpret_cast<void*>(512));
    gles_vertex_attrib_i_pointer(context, 1, 4, GL_INT, 0, nullptr);
    // The buffer is unbound before attribute 2 is pointed, so that its binding records no buffer.
    // On a named array this is accepted with a null pointer.
    gles_bind_buffer(context, GL_ARRAY_BUFFER, 0);
    gles_vertex_attrib_pointer(context, 2, 2, GL_FLOAT, GL_FALSE, 0, nullptr);
    gles_enable_vertex_attrib_array(context, 0);
    gles_enable_vertex_attrib_array(context, 2);
    // The integer call changes the form of attribute 1's current value, and its descriptor must
    // then take the integer format whatever its unused array says.
    gles_vertex_attrib_i4i(context, 1, 1, 2, 3, 4);
    EXPECT_EQ(TakeError(context).kind, 0u);
    context->vertex_arrays.active_attrib_mask = 0x7;
    gles_vao_build_descriptors(context, &context->vertex_arrays, Bound(context));
    const gles_vertex_array* array = Bound(context);
    // No binding has earned a slot, so the current values take slot 0 and are the only slot of the
    // block.
    ASSERT_EQ(array->current_slot, 0);
    EXPECT_EQ(array->stream_block.slot_count, 1u);
    EXPECT_EQ(array->stream_block.slots[0].size, GLES_CURRENT_VALUES_BYTES);
    const uint32_t formats[3] = {GLES_VERTEX_FORMAT_FLOAT4, GLES_VERTEX_FORMAT_INT4, GLES_VERTEX_FORMAT_FLOAT4};
    for (uint32_t a = 0; a < 3; ++a) {
        SCOPED_TRACE(a);
        const gles_attrib_descriptor& d = array->stream_block.descriptors[a];
        EXPECT_EQ(d.slot, 0u);
        // A stride of 0 makes each vertex read the same bytes. The entries are four 32-bit values
        // each, so attribute 2 starts at 16 x 2 = 32.
        EXPECT_EQ(Field(d, GLES_ATTRIB_STRIDE), 0u);
        EXPECT_EQ(Field(d, GLES_ATTRIB_OFFSET), 16u * a);
        EXPECT_EQ(Field(d, GLES_ATTRIB_FORMAT), formats[a]);
    }
    EXPECT_EQ(array->stream_block.descriptors[1].integer, 1u);

    // On the default array a pointer of 16 is not a client array either.
    gles_bind_vertex_array(context, 0);
    // The value 16 is too small to be taken for an address in client memory, so the attribute must
    // not become a client stream, even though the default array allows client pointers. It falls
    // back to the current value.
    gles_vertex_attrib_pointer(context, 0, 4, GL_FLOAT, GL_FALSE, 0, reinterpret_cast<void*>(16));
    gles_enable_vertex_attrib_array(context, 0);
    context->vertex_arrays.active_attrib_mask = 0x1;
    gles_vao_build_descriptors(context, &context->vertex_arrays, Bound(context));
    EXPECT_EQ(Bound(context)->client_mask, 0u);
    EXPECT_EQ(Bound(context)->client_stream_count, 0u);
    EXPECT_EQ(Field(Descriptor(context, 0), GLES_ATTRIB_FORMAT), GLES_VERTEX_FORMAT_FLOAT4);
}

// An OpenGL ES 1.1 block has 14 slots and fills every index the program
// does not read up to 13.
TEST_F(GlesVertexStreams, Es1BlocksFillUnreadIndices)
{
    gles_context* context = Create(1);
    ASSERT_NE(nullptr, context);
    // The mask has two attributes that the program reads. The remaining indices up to the last one
    // have to be filled as well, and the loop below tells the two kinds apart.
    context->vertex_arrays.active_attrib_mask = (1u << GLES_ES1_NORMAL) | (1u << GLES_ES1_POSITION);
    gles_vao_build_descriptors(context, &context->vertex_arrays, Bound(context));
    const gles_vertex_array* array = Bound(context);
    EXPECT_EQ(array->stream_block.slot_count, GLES_ES1_SLOT_COUNT);
    for (uint32_t a = 0; a <= GLES_ES1_LAST; ++a) {
        SCOPED_TRACE(a);
        const gles_attrib_descriptor& d = array->stream_block.descriptors[a];
        const bool read = a == GLES_ES1_NORMAL || a == GLES_ES1_POSITION;
        // The fillers use the current-value slot too, so each descriptor up to the last index
        // refers to a slot that exists. They all read at offset 0, while a real attribute reads
        // its own 16-byte entry.
        EXPECT_EQ(d.slot, static_cast<uint8_t>(array->current_slot));
        EXPECT_EQ(Field(d, GLES_ATTRIB_FORMAT), read ? GLES_VERTEX_FORMAT_FLOAT4 : GLES_VERTEX_FORMAT_FILLER);
        EXPECT_EQ(Field(d, GLES_ATTRIB_OFFSET), read ? 16u * a : 0u);
    }
    EXPECT_EQ(Field(array->stream_block.descriptors[14], GLES_ATTRIB_FORMAT), GLES_VERTEX_FORMAT_UNORM8X4)
        << "indices past 13 keep their creation format";
}

// The 256-byte block of current values is uploaded once per frame and
// again after a value changes; enabled arrays read (0, 0, 0, 1) from it.
TEST_F(GlesVertexStreams, CurrentValuesUploadOncePerFrame)
{
    gles_context* context = Create(3);
    ASSERT_NE(nullptr, context);
    TestPool frame1(1);
    TestPool frame2(2);
    // Current values are taken from the second pool, so swapping this pointer for a pool with
    // another identity is how the test begins a new frame.
    context->draw_state.frame_pool_b = &frame1;
    gles_set_current_attrib(context, 0, 1, 2, 3, 4);
    gles_set_current_attrib(context, 5, 5, 6, 7, 8);
    float client[64] = {};
    gles_vertex_attrib_pointer(context, 5, 4, GL_FLOAT, GL_FALSE, 0, client);
    gles_enable_vertex_attrib_array(context, 5);
    // The program reads attribute 0 only. Attribute 5 is enabled with a client array, but that
    // array is not copied, which leaves the current values as the only upload that the pool sees.
    context->vertex_arrays.active_attrib_mask = 0x1;
    auto draw_holder = NewDraw();
    gles_draw_call& draw = *draw_holder;
    ASSERT_EQ(gles_prepare_vertex_streams(context, &draw, 0, 3, 1, nullptr, 0), 1);
    ASSERT_EQ(gles_prepare_vertex_streams(context, &draw, 0, 3, 1, nullptr, 0), 1);
    // The second call above had the same values and the same frame identity, so it has to keep the
    // address of the first upload.
    ASSERT_EQ(frame1.sizes.size(), 1u) << "the second draw of the frame reuses the block";
    EXPECT_EQ(frame1.sizes[0], GLES_CURRENT_VALUES_BYTES);
    const gles_vertex_array* array = Bound(context);
    EXPECT_EQ(array->stream_block.slots[array->current_slot].address, frame1.addresses[0]);
    // The context and its draw state both point at the block inside the array, so neither holds a
    // copy that could go stale when the array is rebuilt.
    EXPECT_EQ(context->vertex_arrays.stream_block, &array->stream_block);
    EXPECT_EQ(context->draw_state.vertex_stream_block, &array->stream_block);
    // The block of 256 bytes is 64 floats, or 16 entries of four, so attribute 5 starts at float
    // 20. It holds the default, not the 5, 6, 7, 8 set above, because its array is enabled.
    float uploaded[64];
    memcpy(uploaded, frame1.Bytes(0), sizeof(uploaded));
    EXPECT_EQ(std::vector<float>(uploaded, uploaded + 4), (std::vector<float>{1, 2, 3, 4}));
    EXPECT_EQ(std::vector<float>(uploaded + 20, uploaded + 24), (std::vector<float>{0, 0, 0, 1}))
        << "an enabled array's entry";
    // Attribute 1 was never set and carries the default of a current value.
    EXPECT_EQ(std::vector<float>(uploaded + 4, uploaded + 8), (std::vector<float>{0, 0, 0, 1}));

    gles_set_current_attrib(context, 0, 9, 9, 9, 9);
    ASSERT_EQ(gles_prepare_vertex_streams(context, &draw, 0, 3, 1, nullptr, 0), 1);
    ASSERT_EQ(frame1.sizes.size(), 2u) << "a changed value uploads again";
    EXPECT_EQ(array->stream_block.slots[array->current_slot].address, frame1.addresses[1]);

    context->draw_state.frame_pool_b = &frame2;
    ASSERT_EQ(gles_prepare_vertex_streams(context, &draw, 0, 3, 1, nullptr, 0), 1);
    // No value changed between these two draws. The other frame identity alone has to cause the
    // upload, since a block from an older frame may already have been reused.
    EXPECT_EQ(frame2.sizes.size(), 1u) << "a new frame uploads again";

    // Without pool memory the draw is dropped with GL_OUT_OF_MEMORY and
    // the next draw retries.
    context->draw_state.frame_pool_b = nullptr;
    // The value is changed so that an upload is needed at all, and it is this upload that finds no
    // pool.
    gles_set_current_attrib(context, 0, 0, 0, 0, 1);
    EXPECT_EQ(gles_prepare_vertex_streams(context, &draw, 0, 3, 1, nullptr, 0), 0);
    const gles_error_pair error = TakeError(context);
    EXPECT_EQ(error.kind, GLES_ERROR_OUT_OF_MEMORY);
    EXPECT_EQ(error.message, GLES_MESSAGE_GPU_MEMORY);
    context->draw_state.frame_pool_b = &frame2;
    EXPECT_EQ(gles_prepare_vertex_streams(context, &draw, 0, 3, 1, nullptr, 0), 1);
    // The pool now holds one block from its first draw and one from the retry. The failed draw
    // must therefore not have counted the new value as uploaded, or the retry would have kept the
    // old block.
    EXPECT_EQ(frame2.sizes.size(), 2u);
}

// Buffers of the bindings that got a slot are registered once per kind;
// an instanced draw writes its instance code.
TEST_F(GlesVertexStreams, DrawsRegisterTheirBuffersAndInstanceCode)
{
    gles_context* context = Create(3);
    ASSERT_NE(nullptr, context);
    gles_context_buffer* buffer = NamedArrayWithBuffer(context, 1024);
    ASSERT_NE(nullptr, buffer);
    gles_vertex_attrib_pointer(context, 0, 4, GL_FLOAT, GL_FALSE, 32, nullptr);
    gles_vertex_attrib_pointer(context, 1, 4, GL_FLOAT, GL_FALSE, 32, reinterpret_cast<void*>(16));
    // The divisor separates two attributes that otherwise share buffer and stride. Slots carry one
    // divisor each, so each attribute needs its own.
    gles_vertex_attrib_divisor(context, 1, 1);
    gles_enable_vertex_attrib_array(context, 0);
    gles_enable_vertex_attrib_array(context, 1);
    context->vertex_arrays.active_attrib_mask = 0x3;
    auto draw_holder = NewDraw();
    gles_draw_call& draw = *draw_holder;
    // This asks for the third kind of registration next to the two others, hence three reads
    // below.
    draw.wants_kind3 = 1;
    uint8_t code = 0;
    ASSERT_EQ(gles_prepare_vertex_streams(context, &draw, 0, 8, 4, &code, 0), 1);
    // For 8 vertices the stride table gives 12, coded as 3 x 2^2 = 0x22. The code reaches the
    // caller through the pointer that other tests pass as null.
    EXPECT_EQ(code, 0x22);
    EXPECT_EQ(Bound(context)->instanced_in_use, 1u);
    // Two slots refer to the buffer, yet it is listed once for each of the three access kinds and
    // not once for each slot, which would make six entries.
    ASSERT_EQ(draw.read_count, 3u) << "bindings 0 and 1 differ in divisor, so two slots of one buffer";
    EXPECT_EQ(draw.reads[0].access, 1u);
    EXPECT_EQ(draw.reads[1].access, 2u);
    EXPECT_EQ(draw.reads[2].access, 3u);
    EXPECT_EQ(draw.reads[0].resource, buffer->instance);
    EXPECT_EQ(Bound(context)->stream_block.slot_count, 2u);

    // A buffer mapped without persistent storage refuses the draw.
    gles_map_buffer_range(context, GL_ARRAY_BUFFER, 0, 16, GL_MAP_READ_BIT);
    // A new draw call is used, so that the reads registered by the draw before it play no part in
    // the refusal.
    auto refused_holder = NewDraw();
    gles_draw_call& refused = *refused_holder;
    EXPECT_EQ(gles_prepare_vertex_streams(context, &refused, 0, 8, 4, &code, 0), 0);
    EXPECT_EQ(TakeError(context).message, GLES_MESSAGE_BUFFER_MAPPED);

    // Deleting the prepared array leaves no pointer to its block behind.
    ASSERT_EQ(context->vertex_arrays.stream_block, &Bound(context)->stream_block);
    // The name is copied first, because deleting the array takes its record away and binds the
    // default array in its place.
    const GLuint name = Bound(context)->name;
    gles_delete_vertex_arrays(context, 1, &name);
    EXPECT_EQ(context->vertex_arrays.stream_block, nullptr);
    EXPECT_EQ(context->draw_state.vertex_stream_block, nullptr);
}

// Interleaved client attributes form one stream copied as one block;
// misaligned ones are gathered into packed streams, one per divisor.
TEST_F(GlesVertexStreams, ClientAttributesGroupIntoStreams)
{
    gles_context* context = Create(3);
    ASSERT_NE(nullptr, context);
    TestPool pool(1);
    context->draw_state.frame_pool_b = &pool;
    std::vector<float> vertices(10 * 6);
    for (size_t i = 0; i < vertices.size(); ++i) {
        vertices[i] = static_cast<float>(i);
    }
    // Attribute 0 points 12 bytes past attribute 1 and is looked at first. The group's start
    // therefore has to move down when attribute 1 joins, and the offset of attribute 0 has to
    // become 12 after the fact.
    gles_vertex_attrib_pointer(context, 0, 3, GL_FLOAT, GL_FALSE, 24, vertices.data() + 3);
    gles_vertex_attrib_pointer(context, 1, 3, GL_FLOAT, GL_FALSE, 24, vertices.data());
    gles_enable_vertex_attrib_array(context, 0);
    gles_enable_vertex_attrib_array(context, 1);
    context->vertex_arrays.active_attrib_mask = 0x3;
    auto draw_holder = NewDraw();
    gles_draw_call& draw = *draw_holder;
    ASSERT_EQ(gles_prepare_vertex_streams(context, &draw, 0, 10, 1, nullptr, 0), 1);
    const gles_vertex_array* array = Bound(context);
    ASSERT_EQ(array->client_stream_count, 1u);
    const gles_client_stream& stream = array->client_streams[0];
    EXPECT_EQ(stream.stride, 24u);
    EXPECT_EQ(stream.extra, 0);
    EXPECT_EQ(stream.pointer, reinterpret_cast<uintptr_t>(vertices.data()));
    EXPECT_EQ(array->attribs[0].effective_offset, 12u) << "the lower member moved the group's start";
    EXPECT_EQ(array->attribs[1].effective_offset, 0u);
    EXPECT_EQ(Field(array->stream_block.descriptors[0], GLES_ATTRIB_OFFSET), 12u);
    ASSERT_EQ(pool.sizes.size(), 1u);
    // Ten vertices of 24 bytes are copied in one piece. A copy for each attribute would have shown
    // as two blocks in the pool.
    EXPECT_EQ(pool.sizes[0], 240u);
    EXPECT_EQ(memcmp(pool.Bytes(0), vertices.data(), 240), 0);
    EXPECT_EQ(array->stream_block.slots[stream.slot].address, pool.addresses[0]);

    // A 16-bit attribute with an odd stride and two floats of different
    // divisors at a stride that is no multiple of 4.
    gles_bind_vertex_array(context, 0);
    std::vector<uint8_t> bytes(256);
    for (size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<uint8_t>(i);
    }
    // The two shorts start at an odd address and advance by 5 bytes, and the floats advance by 6,
    // so none of them can be read in place. Attributes 0 and 1 are still enabled from the first
    // half, which is why only attribute 2 is enabled here.
    gles_vertex_attrib_pointer(context, 0, 2, GL_SHORT, GL_FALSE, 5, bytes.data() + 1);
    gles_vertex_attrib_pointer(context, 1, 1, GL_FLOAT, GL_FALSE, 6, bytes.data() + 40);
    gles_vertex_attrib_pointer(context, 2, 1, GL_FLOAT, GL_FALSE, 6, bytes.data() + 100);
    gles_vertex_attrib_divisor(context, 2, 1);
    gles_enable_vertex_attrib_array(context, 2);
    context->vertex_arrays.active_attrib_mask = 0x7;
    // Only the records are cleared, so the indices below count from this draw on while the earlier
    // block stays allocated.
    pool.sizes.clear();
    pool.addresses.clear();
    // The draw starts at vertex 1, takes 3 vertices and runs 2 instances. The first vertex shifts
    // the per-vertex copy, and the per-instance copy has to ignore it.
    ASSERT_EQ(gles_prepare_vertex_streams(context, &draw, 1, 3, 2, nullptr, 0), 1);
    ASSERT_EQ(array->client_stream_count, 2u);
    const gles_client_stream& per_vertex = array->client_streams[0];
    const gles_client_stream& per_instance = array->client_streams[1];
    EXPECT_EQ(per_vertex.attrib_mask, 0x3u);
    // Attribute 1 is the wider one and goes first at offset 0, followed by the two shorts at
    // offset 4. The order follows the component size, not the attribute number.
    EXPECT_EQ(per_vertex.stride, 8u) << "a float and two shorts, wider first";
    EXPECT_EQ(per_vertex.divisor, 0u);
    EXPECT_EQ(array->attribs[1].effective_offset, 0u);
    EXPECT_EQ(array->attribs[0].effective_offset, 4u);
    EXPECT_EQ(per_instance.attrib_mask, 0x4u);
    EXPECT_EQ(per_instance.stride, 4u);
    EXPECT_EQ(per_instance.divisor, 1u);
    // The per-vertex copy holds vertices 1..3 gathered tightly, and its slot
    // starts one element before the block.
    ASSERT_EQ(pool.sizes.size(), 2u);
    // The copy has 3 vertices of 8 bytes, with no room for vertex 0, which the draw does not read.
    // The slot starts 8 bytes earlier, so that vertex 1, read at slot + 8, finds the first byte of
    // the block.
    EXPECT_EQ(pool.sizes[0], 24u);
    EXPECT_EQ(array->stream_block.slots[per_vertex.slot].address, pool.addresses[0] - 8);
    for (uint32_t v = 0; v < 3; ++v) {
        SCOPED_TRACE(v);
        // Vertex v of the copy is vertex v + 1 of the source: its float comes from byte 40 + 6 x
        // (v + 1), and its shorts from byte 1 + 5 x (v + 1).
        EXPECT_EQ(memcmp(pool.Bytes(0) + 8 * v, bytes.data() + 40 + 6 * (v + 1), 4), 0);
        EXPECT_EQ(memcmp(pool.Bytes(0) + 8 * v + 4, bytes.data() + 1 + 5 * (v + 1), 4), 0);
    }
    EXPECT_EQ(pool.sizes[1], 8u) << "two instances of one float";
    // Instances 0 and 1 come from bytes 100 and 106, the source stride of 6 apart, and are packed
    // 4 bytes apart.
    EXPECT_EQ(memcmp(pool.Bytes(1), bytes.data() + 100, 4), 0);
    EXPECT_EQ(memcmp(pool.Bytes(1) + 4, bytes.data() + 106, 4), 0);
}

// The plain reference: indices plus the base vertex, restart skipped.
struct Reference {
    bool error = false;
    // The initial range has its low end above its high end, which is how an empty scan is
    // reported. Any index at all would make the low end less than or equal to the high one.
    uint32_t range[2] = {0xFFFFFFFFu, 0};
};

Reference PlainRange(const uint8_t* bytes, uint32_t count, uint32_t type, int32_t base_vertex)
{
    // The low two bits of the type give the index size: 1 is one byte, 2 is two bytes and 3 is
    // four bytes. The restart flag lies outside these bits.
    const uint32_t size = (type & 3) == 1 ? 1 : ((type & 3) == 2 ? 2 : 4);
    // The restart value is the largest index of the size, 0xFF or 0xFFFF. The four-byte value is
    // written out because shifting a 32-bit one by 32 is undefined.
    const uint32_t restart_value = size == 4 ? 0xFFFFFFFFu : (1u << (8 * size)) - 1;
    const bool restart = (type & GLES_INDEX_RESTART) != 0;
    std::vector<uint32_t> values;
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t v = 0;
        // A copy is used because the data may start at any address, where a direct four-byte read
        // would be misaligned. The upper bytes of v stay zero for the smaller sizes.
        memcpy(&v, bytes + i * size, size);
        if (!(restart && v == restart_value)) {
            values.push_back(v);
        }
    }
    Reference r;
    // Nothing is left when there were no indices or only restarts. This has to return before the
    // minimum is taken, since an empty list has no element to read, and the base vertex is not
    // added to an empty range.
    if (values.empty()) {
        return r;
    }
    const uint32_t low = *std::min_element(values.begin(), values.end());
    const uint32_t high = *std::max_element(values.begin(), values.end());
    // The sum is formed in 64 bits, so a lowest index of 4 with base -5 gives -1 and is seen as an
    // error. In 32 bits it would wrap to a huge index.
    if (int64_t{low} + base_vertex < 0) {
        r.error = true;
        return r;
    }
    // Once the highest index passes 2^32 it wraps, and the old minimum and maximum may change
    // places. Each index is therefore moved first and the range taken anew: 0xFFFFFFF0 and 2 with
    // base 0x20 become 0x10 and 0x22.
    if (int64_t{high} + base_vertex >= (int64_t{1} << 32)) {
        for (uint32_t& v : values) {
            v += static_cast<uint32_t>(base_vertex);
        }
        r.range[0] = *std::min_element(values.begin(), values.end());
        r.range[1] = *std::max_element(values.begin(), values.end());
        return r;
    }
    // Here neither end wraps past 2^32 or falls below zero, so moving the two ends is enough. The
    // cast of a negative base is correct, as unsigned addition is modulo 2^32.
    r.range[0] = low + static_cast<uint32_t>(base_vertex);
    r.range[1] = high + static_cast<uint32_t>(base_vertex);
    return r;
}

// The vector scanners give the plain loop's range on random indices of
// every length 0..300 at every alignment, with and without restart and
// base vertex.
TEST_F(GlesVertexStreams, IndexScansEqualThePlainLoop)
{
    gles_context* context = Create(3);
    ASSERT_NE(nullptr, context);
    // The fixed seed makes each run use the same sequence, so a mismatch can be reproduced.
    std::mt19937 random(134);
    // The largest case needs 300 x 4 = 1200 bytes. Reaching the boundary takes up to 64 more and
    // the alignment up to 63, which makes 1327 of the 1328 bytes.
    std::vector<uint8_t> storage(300 * 4 + 128);
    const uint32_t types[] = {1, 2, 3, 9, 10, 11};
    // The bases cover no shift, a small shift up, a negative one that can fall below zero, and a
    // large one that makes high 32-bit indices wrap.
    const int32_t bases[] = {0, 7, -3, 0x7FFFFFF0};
    uint32_t mismatches = 0;
    for (uint32_t type : types) {
        const uint32_t size = (type & 3) == 1 ? 1 : ((type & 3) == 2 ? 2 : 4);
        for (uint32_t length = 0; length <= 300; ++length) {
            // Lengths divisible by 7 go through all 64 alignments and the others through every
            // fifth one. This keeps the number of scans down while each length still meets 13
            // different alignments.
            for (uint32_t alignment = 0; alignment < 64; alignment += (length % 7 == 0 ? 1 : 5)) {
                // The address is first moved up to a 64-byte boundary, by 1 to 64 bytes, and then
                // by the wanted misalignment. The result does not depend on where the vector's
                // memory happens to lie.
                uint8_t* bytes = storage.data() + (64 - reinterpret_cast<uintptr_t>(storage.data()) % 64) + alignment;
                // Small ranges, the extremes and restart values, mixed.
                const uint32_t spread = random() % 4;
                for (uint32_t i = 0; i < length * size; ++i) {
                    // A spread of 0 fills the data with 0xFF bytes, so each index is the restart
                    // value, or the largest index when restart is off.
                    bytes[i] = static_cast<uint8_t>(spread == 0 ? 0xFF : random());
                }
                if (spread == 1) {
                    // A spread of 1 replaces the random bytes with indices from 3 to 7. With base
                    // -3 the lowest possible result is exactly 0, the last value before the error.
                    for (uint32_t i = 0; i < length; ++i) {
                        const uint32_t v = 3 + random() % 5;
                        memcpy(bytes + i * size, &v, size);
                    }
                }
                const int32_t base = bases[random() % 4];
                const Reference expected = PlainRange(bytes, length, type, base);
                // The range starts as 1..1, which is not the empty range, so a scanner that
                // returns early without writing its result is noticed.
                uint32_t range[2] = {1, 1};
                const int result = gles_index_range_scan(context, bytes, length, type, range, base);
                // The error is taken after each scan, so that one left by a negative base vertex
                // cannot be counted against the next scan.
                const gles_error_pair error = TakeError(context);
                // When an error is expected only the result and the message are compared, not the
                // range. Otherwise the scan has to succeed, leave no error and give both ends
                // exactly.
                const bool same = expected.error ? (result == 0 && error.message == GLES_MESSAGE_BASE_VERTEX_NEGATIVE)
                                                 : (result == 1 && error.kind == 0 && range[0] == expected.range[0] &&
                                                    range[1] == expected.range[1]);
                // The count goes up for each mismatch, but only the first five are printed, so a
                // broken scanner does not flood the log.
                if (!same && ++mismatches <= 5) {
                    ADD_FAILURE() << "type " << type << " length " << length << " alignment " << alignment
                                  << " base " << base << ": got " << range[0] << ".." << range[1] << " want "
                                  << expected.range[0] << ".." << expected.range[1];
                }
            }
        }
    }
    EXPECT_EQ(mismatches, 0u);
}

// The cases of the index scans that the draws depend on.
TEST_F(GlesVertexStreams, IndexScanEdges)
{
    gles_context* context = Create(3);
    ASSERT_NE(nullptr, context);
    // The low and high ends are compared only for rows with result 1. The two empty rows expect
    // 0xFFFFFFFF and 0 although they pass a base vertex, which shows that an empty range is not
    // shifted.
    struct Row {
        const char* what;
        std::vector<uint32_t> indices;
        uint32_t type;
        int32_t base;
        int result;
        uint32_t low;
        uint32_t high;
    };
    const Row rows[] = {
        {"restart skipped", {0xFFFF, 3, 7}, GLES_INDEX_U16 | GLES_INDEX_RESTART, 0, 1, 3, 7},
        {"no restart", {0xFFFF, 3, 7}, GLES_INDEX_U16, 0, 1, 3, 0xFFFF},
        {"base vertex below zero", {4, 9}, GLES_INDEX_U32, -5, 0, 0, 0},
        {"base vertex to zero", {5, 9}, GLES_INDEX_U32, -5, 1, 0, 4},
        {"wrapping base vertex", {0xFFFFFFF0u, 2}, GLES_INDEX_U32, 0x20, 1, 0x10, 0x22},
        {"only restart", {0xFF, 0xFF}, GLES_INDEX_U8 | GLES_INDEX_RESTART, 9, 1, 0xFFFFFFFFu, 0},
        {"empty with base vertex", {}, GLES_INDEX_U16, 5, 1, 0xFFFFFFFFu, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const uint32_t size = (row.type & 3) == 1 ? 1 : ((row.type & 3) == 2 ? 2 : 4);
        // The extra byte keeps the vector from being empty in the row without indices, so the scan
        // gets a valid pointer with a count of 0.
        std::vector<uint8_t> bytes(row.indices.size() * size + 1);
        for (size_t i = 0; i < row.indices.size(); ++i) {
            memcpy(bytes.data() + i * size, &row.indices[i], size);
        }
        uint32_t range[2] = {};
        EXPECT_EQ(gles_index_range_scan(context, bytes.data(), static_cast<uint32_t>(row.indices.size()), row.type,
                                        range, row.base),
                  row.result);
        const gles_error_pair error = TakeError(context);
        // A refused scan has to report the negative base vertex. Its range is not looked at, which
        // is why the zeros in that row mean nothing.
        if (row.result == 0) {
            EXPECT_EQ(error.kind, GLES_ERROR_INVALID_OPERATION);
            EXPECT_EQ(error.message, GLES_MESSAGE_BASE_VERTEX_NEGATIVE);
            continue;
        }
        EXPECT_EQ(error.kind, 0u);
        EXPECT_EQ(range[0], row.low);
        EXPECT_EQ(range[1], row.high);
    }
}

// An indexed draw from client indices and client attributes: the indices
// are uploaded to 64-byte aligned memory, the range found by the scan
// bounds the attribute copy; a trusted glDrawRangeElements range copies
// only its own vertices, into a block that starts the slot at element 0.
TEST_F(GlesVertexStreams, ClientIndexedDrawsCopyOnlyTheirRange)
{
    gles_context* context = Create(3);
    ASSERT_NE(nullptr, context);
    // The two pools separate the uploads: the indices come out of the first and the vertex data
    // out of the second, so each can be counted alone. Both have the same identity, as they belong
    // to one frame.
    TestPool pool_a(1);
    TestPool pool_b(1);
    context->draw_state.frame_pool_a = &pool_a;
    context->draw_state.frame_pool_b = &pool_b;
    std::vector<float> vertices(16 * 4);
    for (size_t i = 0; i < vertices.size(); ++i) {
        vertices[i] = static_cast<float>(i);
    }
    gles_vertex_attrib_pointer(context, 0, 4, GL_FLOAT, GL_FALSE, 0, vertices.data());
    gles_enable_vertex_attrib_array(context, 0);
    context->vertex_arrays.active_attrib_mask = 0x1;
    const uint16_t indices[] = {5, 2, 4};

    auto draw_holder = NewDraw();
    gles_draw_call& draw = *draw_holder;
    uint32_t start = 0;
    uint32_t end = 0;
    // The argument after the two range pointers is 0 here, so the range is not trusted: start and
    // end are results, written by the scan of 5, 2, 4.
    ASSERT_EQ(gles_prepare_indexed_vertex_streams(context, &draw, indices, 3, GLES_INDEX_U16, &start, &end, 0, 1,
                                                  nullptr, 0, 0),
              1);
    EXPECT_EQ(start, 2u);
    EXPECT_EQ(end, 5u);
    EXPECT_EQ(draw.index_min, 2u);
    EXPECT_EQ(draw.index_max, 5u);
    const gles_vertex_array* array = Bound(context);
    ASSERT_EQ(pool_a.sizes.size(), 1u);
    EXPECT_EQ(pool_a.addresses[0] % 64, 0u);
    EXPECT_EQ(array->stream_block.index_address, pool_a.addresses[0]);
    // Three two-byte indices take 6 bytes. The size covers the indices alone, whatever the
    // alignment of the block added.
    EXPECT_EQ(array->stream_block.index_size, 6u);
    EXPECT_EQ(array->stream_block.index_offset, 0u);
    EXPECT_EQ(memcmp(pool_a.Bytes(0), indices, sizeof(indices)), 0);
    ASSERT_EQ(pool_b.sizes.size(), 1u);
    EXPECT_EQ(pool_b.sizes[0], 4u * 16) << "vertices 2..5 only";
    EXPECT_EQ(memcmp(pool_b.Bytes(0), vertices.data() + 2 * 4, 64), 0);
    const gles_buffer_slot& slot = array->stream_block.slots[array->client_streams[0].slot];
    // The block begins with vertex 2, so the slot begins two vertices of 16 bytes before it. The
    // index 2 then reads slot + 32, the first byte of the copy. The size counts from the slot's
    // start and so covers vertices 0 to 5, or 96 bytes.
    EXPECT_EQ(slot.address, pool_b.addresses[0] - 2 * 16);
    EXPECT_EQ(slot.size, 6u * 16);

    // glDrawRangeElements(2, 5): trusted.  The application's vertices 2 to
    // 5 end a readable page and nothing before vertex 2 may be read; the
    // slot starts at the block, which holds them from element 2 on.
    const long page = sysconf(_SC_PAGESIZE);
    auto* pages = static_cast<uint8_t*>(
        mmap(nullptr, static_cast<size_t>(2 * page), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(pages, MAP_FAILED);
    // The first page may not be touched, and the vertices are put at the start of the second one.
    // A copy that starts before vertex 2 therefore faults at once instead of passing unnoticed.
    ASSERT_EQ(mprotect(pages, static_cast<size_t>(page), PROT_NONE), 0);
    uint8_t* readable = pages + page;
    memcpy(readable, vertices.data() + 2 * 4, 4 * 16);
    // The pointer given to GL is that of vertex 0, which lies 32 bytes before the readable data in
    // the protected page. It is a valid argument as long as the draw reads from vertex 2 on.
    const uintptr_t element0 = reinterpret_cast<uintptr_t>(readable) - 2 * 16;
    gles_vertex_attrib_pointer(context, 0, 4, GL_FLOAT, GL_FALSE, 0, reinterpret_cast<const void*>(element0));
    context->current_api_id = 160;
    pool_b.sizes.clear();
    pool_b.addresses.clear();
    // In this call start and end are inputs, passed with the trusted flag set to 1. They have to
    // be set before each such call.
    start = 2;
    end = 5;
    ASSERT_EQ(gles_prepare_indexed_vertex_streams(context, &draw, indices, 3, GLES_INDEX_U16, &start, &end, 1, 1,
                                                  nullptr, 0, 0),
              1);
    const gles_buffer_slot& range_slot = array->stream_block.slots[array->client_streams[0].slot];
    ASSERT_EQ(pool_b.sizes.size(), 1u);
    // The block has room for vertices 0 to 5, although only 2 to 5 are copied. That costs 32
    // bytes, and in return the slot can start at the block itself, so indices 0 and 1 also stay
    // inside memory the draw owns.
    EXPECT_EQ(pool_b.sizes[0], 6u * 16);
    EXPECT_EQ(range_slot.address, pool_b.addresses[0]);
    EXPECT_EQ(range_slot.size, 6u * 16) << "the slot is the block: indices outside the range stay inside it";
    EXPECT_EQ(memcmp(pool_b.Bytes(0) + 2 * 16, vertices.data() + 2 * 4, 4 * 16), 0);
    context->current_api_id = 0;
    munmap(pages, static_cast<size_t>(2 * page));
    // The attribute still pointed into the pages that were just unmapped, so it is put back on the
    // vector before any further draw is prepared.
    gles_vertex_attrib_pointer(context, 0, 4, GL_FLOAT, GL_FALSE, 0, vertices.data());

    // Missing client indices, and a range of no index.
    start = end = 0;
    // No element buffer is bound, so a null pointer is missing client data and not offset 0 of a
    // buffer. The draw is refused with an error.
    EXPECT_EQ(gles_prepare_indexed_vertex_streams(context, &draw, nullptr, 3, GLES_INDEX_U16, &start, &end, 0, 1,
                                                  nullptr, 0, 0),
              0);
    EXPECT_EQ(TakeError(context).message, GLES_MESSAGE_INPUT_NULL);
    // With restart on, both values are skipped and no vertex is left to copy. The result is 0 as
    // for a refusal, so only the missing error tells the two apart.
    const uint16_t restarts[] = {0xFFFF, 0xFFFF};
    EXPECT_EQ(gles_prepare_indexed_vertex_streams(context, &draw, restarts, 2, GLES_INDEX_U16 | GLES_INDEX_RESTART,
                                                  &start, &end, 0, 1, nullptr, 0, 0),
              0);
    EXPECT_EQ(TakeError(context).kind, 0u) << "an empty range drops the draw silently";
}

// A trusted glDrawRangeElements range that leaves out an index the draw
// uses: the slot still ends with the range's copy (the index reads zero),
// and debug builds say so once, not at every draw.
TEST_F(GlesVertexStreams, ATrustedRangeMissingAnIndexStaysInsideItsCopy)
{
    // The indices in client memory, then in an element buffer: either way
    // the draw's copy is the range's and the log says so once per context.
    for (const bool in_buffer : {false, true}) {
        SCOPED_TRACE(in_buffer ? "element buffer" : "client indices");
        // Each variant gets its own context, because the message is given once per context and the
        // second variant would otherwise stay silent.
        gles_context* context = Create(3);
        ASSERT_NE(nullptr, context);
        TestPool pool_a(1);
        TestPool pool_b(1);
        context->draw_state.frame_pool_a = &pool_a;
        context->draw_state.frame_pool_b = &pool_b;
        std::vector<float> vertices(16 * 4, 1.0f);
        gles_vertex_attrib_pointer(context, 0, 4, GL_FLOAT, GL_FALSE, 0, vertices.data());
        gles_enable_vertex_attrib_array(context, 0);
        context->vertex_arrays.active_attrib_mask = 0x1;
        context->current_api_id = 160;
        // Indices 5 and 4 lie outside the range 2 to 3 that is passed below. Only index 2 is
        // covered by the copy.
        const uint16_t indices[] = {5, 2, 4};
        const void* pointer = indices;
        if (in_buffer) {
            GLuint buffer = 0;
            gles_gen_buffers(context, 1, &buffer);
            gles_bind_buffer(context, GL_ELEMENT_ARRAY_BUFFER, buffer);
            gles_buffer_data(context, GL_ELEMENT_ARRAY_BUFFER, sizeof(indices), indices, GL_STATIC_DRAW);
            // With an element buffer bound the pointer is an offset, so null means the start of
            // the buffer.
            pointer = nullptr;
        }
        auto draw_holder = NewDraw();
        testing::internal::CaptureStderr();
        // The second pass repeats the same draw, and the count after the loop then shows that the
        // message was not given again.
        for (int pass = 0; pass < 2; ++pass) {
            // The range is set inside the loop because the call takes it by pointer, and each pass
            // has to hand in the same values.
            uint32_t start = 2;
            uint32_t end = 3;
            ASSERT_EQ(gles_prepare_indexed_vertex_streams(context, draw_holder.get(), pointer, 3, GLES_INDEX_U16,
                                                          &start, &end, 1, 1, nullptr, 0, 0),
                      1);
            // The ends must come back as they were passed. If the scan had replaced them, the end
            // would be 5.
            EXPECT_EQ(start, 2u);
            EXPECT_EQ(end, 3u);
            const gles_vertex_array* array = Bound(context);
            const gles_buffer_slot& slot = array->stream_block.slots[array->client_streams[0].slot];
            EXPECT_EQ(slot.address, pool_b.addresses.back());
            // The slot holds elements 0 to 3, four times 16 bytes. Indices 4 and 5 start at byte
            // 64 and beyond, outside the slot's size.
            EXPECT_EQ(slot.size, 4u * 16) << "vertices 4 and 5 lie past the slot";
        }
        const std::string log = testing::internal::GetCapturedStderr();
        const std::string message = "index outside the range [2, 3] given to glDrawRangeElements";
        size_t said = 0;
        // The search goes on one character after each hit, so it counts all the places where the
        // message appears.
        for (size_t at = log.find(message); at != std::string::npos; at = log.find(message, at + 1)) {
            ++said;
        }
#ifndef NDEBUG
        EXPECT_EQ(said, 1u) << log;
#else
        EXPECT_EQ(said, 0u) << log;
#endif
        context->current_api_id = 0;
    }
}

// With transform feedback active, a vertex buffer that is also a capture
// buffer is read from a copy made at the draw, each slot at its own place
// in its copy (a binding offset too large for the descriptor included);
// the next draw without capture reads the buffer itself again, not the
// copy of a frame that may be gone.
TEST_F(GlesVertexStreams, CaptureBuffersReadAsVertexInputAreCopiedForTheirDrawOnly)
{
    gles_context* context = Create(3);
    ASSERT_NE(nullptr, context);
    TestPool pool_a(1);
    TestPool pool_b(1);
    context->draw_state.frame_pool_a = &pool_a;
    context->draw_state.frame_pool_b = &pool_b;
    // The helper's buffer of 16 bytes only sets up the bindings. It is given new storage with
    // known contents below, and its record is fetched again after that.
    ASSERT_NE(nullptr, NamedArrayWithBuffer(context, 16));
    std::vector<uint8_t> bytes(8192);
    for (size_t i = 0; i < bytes.size(); ++i) {
        // The multiplication alone repeats every 256 bytes, so the block number is added. Byte 0
        // is then 0 and byte 4096 is 16, which lets the comparison notice data taken from the
        // wrong place.
        bytes[i] = static_cast<uint8_t>(i * 7 + i / 256);
    }
    gles_buffer_data(context, GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(bytes.size()), bytes.data(), GL_STATIC_DRAW);
    gles_context_buffer* buffer = gles_get_bound_buffer(context, GLES_BUFFER_ARRAY);
    ASSERT_NE(nullptr, buffer);
    const GLuint name = gles_context_buffer_name(buffer);
    gles_vertex_attrib_format(context, 0, 4, GL_FLOAT, GL_FALSE, 0);
    gles_vertex_attrib_format(context, 1, 4, GL_FLOAT, GL_FALSE, 0);
    gles_vertex_attrib_binding(context, 1, 1);
    gles_bind_vertex_buffer(context, 0, name, 0, 16);
    // An offset of 4096 is beyond what a descriptor can hold, so binding 1 gets a slot of its own.
    // This is the case in which a copy has to keep the slot's distance from the buffer's start.
    gles_bind_vertex_buffer(context, 1, name, 4096, 16);
    gles_enable_vertex_attrib_array(context, 0);
    gles_enable_vertex_attrib_array(context, 1);
    gles_bind_buffer_base(context, GL_TRANSFORM_FEEDBACK_BUFFER, 0, name);
    EXPECT_EQ(TakeError(context).kind, 0u);
    context->vertex_arrays.active_attrib_mask = 0x3;
    ASSERT_NE(nullptr, context->xfb.bound);
    const uint64_t base = gles_context_buffer_address(buffer);

    auto draw_holder = NewDraw();
    // Capture is switched on directly in the state, just around this one call, so that the
    // following call is the draw without capture.
    context->xfb.bound->active = 1;
    ASSERT_EQ(gles_vao_prepare_streams(context, draw_holder.get(), 0, 3, 1, nullptr, 0), 1);
    context->xfb.bound->active = 0;
    const gles_vertex_stream_block& block = Bound(context)->stream_block;
    // These are references into the block and not copies, so after the second call they show the
    // addresses that call wrote.
    const gles_buffer_slot& first = block.slots[block.descriptors[0].slot];
    const gles_buffer_slot& second = block.slots[block.descriptors[1].slot];
    ASSERT_EQ(pool_a.sizes.size(), 2u) << "one copy for each slot of the buffer";
    EXPECT_EQ(pool_a.sizes[0], bytes.size());
    EXPECT_EQ(memcmp(pool_a.Bytes(0), bytes.data(), bytes.size()), 0);
    EXPECT_EQ(memcmp(pool_a.Bytes(1), bytes.data(), bytes.size()), 0);
    EXPECT_EQ(first.address, pool_a.addresses[0]);
    // Each copy holds the whole buffer, and the second slot begins 4096 bytes into its own copy,
    // as it did in the buffer. The size stays 8192 - 4096 = 4096.
    EXPECT_EQ(second.address, pool_a.addresses[1] + 4096);
    EXPECT_EQ(second.size, bytes.size() - 4096) << "the slot keeps its size";

    ASSERT_EQ(gles_vao_prepare_streams(context, draw_holder.get(), 0, 3, 1, nullptr, 0), 1);
    // The pool has not grown, and both slots point into the buffer again. Keeping the copied
    // addresses would let this draw read memory that belongs to another frame.
    EXPECT_EQ(pool_a.sizes.size(), 2u);
    EXPECT_EQ(first.address, base);
    EXPECT_EQ(second.address, base + 4096);
}

// A buffer given new storage while its array was not bound makes that
// array rebuild its block when it is bound again; binding it again with
// nothing changed keeps the block.
TEST_F(GlesVertexStreams, BindingAnArrayAgainRechecksItsBuffers)
{
    gles_context* context = Create(3);
    ASSERT_NE(nullptr, context);
    TestPool pool(1);
    context->draw_state.frame_pool_a = &pool;
    context->draw_state.frame_pool_b = &pool;
    ASSERT_NE(nullptr, NamedArrayWithBuffer(context, 256));
    const GLuint first = gles_bound_vertex_array_name(context);
    gles_vertex_attrib_pointer(context, 0, 4, GL_FLOAT, GL_FALSE, 0, nullptr);
    gles_enable_vertex_attrib_array(context, 0);
    context->vertex_arrays.active_attrib_mask = 0x1;
    auto draw_holder = NewDraw();
    ASSERT_EQ(gles_vao_prepare_streams(context, draw_holder.get(), 0, 3, 1, nullptr, 0), 1);
    // The pointer to the array is kept, so its flag can be read while a different array is bound.
    gles_vertex_array* array = Bound(context);
    ASSERT_EQ(array->streams_valid, 1u);

    gles_bind_vertex_array(context, first);
    EXPECT_EQ(array->streams_valid, 1u) << "nothing changed";

    GLuint second = 0;
    gles_gen_vertex_arrays(context, 1, &second);
    gles_bind_vertex_array(context, second);
    // The GL_ARRAY_BUFFER binding belongs to the context and not to the vertex array, so the
    // buffer of the first array is still bound here and gets the new storage.
    gles_buffer_data(context, GL_ARRAY_BUFFER, 512, nullptr, GL_STATIC_DRAW);
    EXPECT_EQ(array->streams_valid, 1u) << "the change reached only the bound array";
    gles_bind_vertex_array(context, first);
    // Binding the array again has to find that its buffer changed and clear the flag. The block
    // built before would otherwise keep the address and size of the old storage.
    EXPECT_EQ(array->streams_valid, 0u);
    EXPECT_EQ(TakeError(context).kind, 0u);
}

// Element-buffer index data: misaligned offsets are refused, data past the
// end drops the draw silently; the scan of a range is cached.
TEST_F(GlesVertexStreams, ElementBufferRangesAndScans)
{
    gles_context* context = Create(3);
    ASSERT_NE(nullptr, context);
    TestPool pool(1);
    context->draw_state.frame_pool_b = &pool;
    GLuint buffer = 0;
    gles_gen_buffers(context, 1, &buffer);
    gles_bind_buffer(context, GL_ELEMENT_ARRAY_BUFFER, buffer);
    // The fourth value is the restart index, so a scan with restart must see only 9, 4 and 6.
    const uint32_t indices[] = {9, 4, 6, 0xFFFFFFFFu};
    gles_buffer_data(context, GL_ELEMENT_ARRAY_BUFFER, sizeof(indices), indices, GL_STATIC_DRAW);
    gles_context_buffer* record = gles_get_bound_buffer(context, GLES_BUFFER_ELEMENT_ARRAY);
    ASSERT_NE(nullptr, record);
    // The arguments are the byte offset and then the count. Offset 6 is no multiple of the
    // four-byte index size, which is an error and not merely an empty draw.
    EXPECT_EQ(gles_element_buffer_range_bytes(context, record, 6, 2, GLES_INDEX_U32), 0u);
    EXPECT_EQ(TakeError(context).message, GLES_MESSAGE_INPUT_MISALIGNED);
    // Three indices from offset 8 end at byte 20, past the 16 bytes of the buffer. From offset 4
    // they end exactly at 16 and are accepted, with 12 bytes as the result.
    EXPECT_EQ(gles_element_buffer_range_bytes(context, record, 8, 3, GLES_INDEX_U32), 0u);
    EXPECT_EQ(TakeError(context).kind, 0u) << "past the end: nothing drawn, nothing reported";
    EXPECT_EQ(gles_element_buffer_range_bytes(context, record, 4, 3, GLES_INDEX_U32), 12u);

    // Client attributes make the draw scan its element range.
    float vertices[64] = {};
    gles_vertex_attrib_pointer(context, 0, 4, GL_FLOAT, GL_FALSE, 0, vertices);
    gles_enable_vertex_attrib_array(context, 0);
    context->vertex_arrays.active_attrib_mask = 0x1;
    auto draw_holder = NewDraw();
    gles_draw_call& draw = *draw_holder;
    uint32_t start = 0;
    uint32_t end = 0;
    ASSERT_EQ(gles_prepare_indexed_vertex_streams(context, &draw, nullptr, 4, GLES_INDEX_U32 | GLES_INDEX_RESTART,
                                                  &start, &end, 0, 1, nullptr, 0, 0),
              1);
    EXPECT_EQ(start, 4u);
    EXPECT_EQ(end, 9u);
    const gles_vertex_array* array = Bound(context);
    EXPECT_EQ(array->stream_block.index_address, gles_context_buffer_address(record));
    EXPECT_EQ(array->stream_block.index_offset, 0u);
    // The key has to match the one the draw used, or the lookup would make a new entry. It has the
    // 16 bytes of four indices and the type with its restart flag, as a scan without restart gives
    // a different range.
    const gles_scan_key key{0, 16, 0, GLES_INDEX_U32 | GLES_INDEX_RESTART};
    // The flag starts as 1, so the 0 expected below has to be written by the lookup that found the
    // entry.
    int fresh = 1;
    const gles_scan_range* entry = gles_buffer_scan_range_get(context, record, &key, &fresh);
    ASSERT_NE(nullptr, entry);
    EXPECT_EQ(fresh, 0) << "the scan result is cached for the next draw";
    EXPECT_EQ(entry->min_index, 4u);
    EXPECT_EQ(entry->max_index, 9u);
}

// A current value keeps its integer code between signed and unsigned and
// returns to four floats, counting every change of form; an array bound
// later sees the change and rebuilds.
TEST_F(GlesVertexStreams, CurrentValueFormsInvalidateArraysBoundLater)
{
    gles_context* context = Create(3);
    ASSERT_NE(nullptr, context);
    gles_vertex_array_state& state = context->vertex_arrays;
    GLuint named = 0;
    gles_gen_vertex_arrays(context, 1, &named);
    gles_bind_vertex_array(context, named);
    state.active_attrib_mask = 0x4;
    gles_vao_build_descriptors(context, &state, Bound(context));
    // The array is marked valid by hand, as its descriptors were built directly and not by a draw.
    // The zero at the end can then only come from binding it again.
    Bound(context)->streams_valid = 1;
    gles_bind_vertex_array(context, 0);

    const uint32_t serial = state.format_serial;
    gles_vertex_attrib_i4i(context, 2, -1, 0, 0, 0);
    EXPECT_EQ(state.current_formats[2], GLES_VERTEX_FORMAT_INT4);
    gles_vertex_attrib_i4ui(context, 2, 1, 2, 3, 4);
    EXPECT_EQ(state.current_formats[2], GLES_VERTEX_FORMAT_INT4) << "signed and unsigned share the integer code";
    // Two calls were made, but only the first one changed the form, from float to integer, so the
    // serial moved by one.
    EXPECT_EQ(state.format_serial, serial + 1);
    gles_set_current_attrib(context, 2, 1, 2, 3, 4);
    EXPECT_EQ(state.current_formats[2], GLES_VERTEX_FORMAT_FLOAT4);
    EXPECT_EQ(state.format_serial, serial + 2);
    gles_set_current_attrib(context, 2, 5, 6, 7, 8);
    EXPECT_EQ(state.format_serial, serial + 2) << "a float after a float changes no form";

    gles_bind_vertex_array(context, named);
    // The value is back in the float form that the array was built with, yet the serial has moved
    // on by two. The array must be rebuilt all the same, since the count and not the form tells it
    // that something changed.
    EXPECT_EQ(Bound(context)->streams_valid, 0u);
    EXPECT_EQ(TakeError(context).kind, 0u);
}

// What the fixed-function point and texture set-up read of the OpenGL ES
// 1.1 arrays: palette matrices per vertex and the four-component texture
// units.
TEST_F(GlesVertexStreams, Es1VertexUnitsAndFourComponentTextureUnits)
{
    gles_context* context = Create(1);
    ASSERT_NE(nullptr, context);
    EXPECT_EQ(gles_vertex_unit_count(context), 0u);
    const float data[16] = {};
    gles_weight_pointer_oes(context, 3, GL_FLOAT, 0, data);
    gles_matrix_index_pointer_oes(context, 2, GL_UNSIGNED_BYTE, 0, data);
    // The weights have three components and the matrix indices two, and the count is 2. Neither
    // array was enabled, so the sizes set by the pointer calls are enough.
    EXPECT_EQ(gles_vertex_unit_count(context), 2u);

    // All three words start as 7, so the zeros expected later in the second and third have to be
    // written by the call. The first word has one bit for each texture unit, and 0x3FF covers ten
    // of them.
    uint32_t mask[3] = {7, 7, 7};
    gles_texcoord_size4_mask(context, mask);
    EXPECT_EQ(mask[0], 0x3FFu) << "every unit reads four components at first";
    // This selects the unit that the pointer and the enable below act on, here unit 1 and not the
    // default unit 0.
    gles_client_active_texture(context, GL_TEXTURE1);
    gles_tex_coord_pointer(context, 2, GL_FLOAT, 0, data);
    gles_texcoord_size4_mask(context, mask);
    EXPECT_EQ(mask[0], 0x3FFu) << "a disabled array reads the four-component current value";
    gles_enable_client_state(context, GL_TEXTURE_COORD_ARRAY);
    gles_texcoord_size4_mask(context, mask);
    // Unit 1 now reads an array of two components, so its bit goes away: 0x3FF without bit 1 is
    // 0x3FD. The other units still read their current values.
    EXPECT_EQ(mask[0], 0x3FDu);
    EXPECT_EQ(mask[1], 0u);
    EXPECT_EQ(mask[2], 0u);
    EXPECT_EQ(Bound(context)->enabled_mask, 1u << (GLES_ES1_TEXCOORD0 + 1));
    EXPECT_EQ(TakeError(context).kind, 0u);
}

}  // namespace gles_vertex_streams_test
