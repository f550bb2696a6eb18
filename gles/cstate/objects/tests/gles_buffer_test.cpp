// Buffer objects through their command bodies on contexts of the emulated
// device: names, bindings and their errors (checked by message id), data,
// mapping and copy errors, the memory flags of new stores, instance
// replacement under a pending reader, and the index scan-range cache.
#include <gtest/gtest.h>

#include <vector>

#include "gles/base/gles_status.h"
#include "gles/cframe/cmar/cmar.h"
#include "gles/cobj/cobj_surface.h"
#include "gles/cstate/objects/gles_buffer.h"
#include "gles/cstate/draw/gles_cpu_job.h"
#include "gles/cstate/objects/framebuffer/gles_pixel_transfer.h"
#include "gles/cstate/tests/gles_state_fixture.h"

namespace gles_buffer_test {

// Calls the buffer command bodies directly on contexts of the fixture and checks each outcome
// through the recorded error, the queried parameters, or the buffer record and its store instance.
// Many tests put a buffer on GL_COPY_WRITE_BUFFER with StoredBuffer, and later calls on that
// target reach it without another bind; a size of 0 there binds the name and leaves its store as
// it was. An error check consumes the error it finds, so each refused call is followed by its own
// check. Tests of a busy store add an event to the record's tracker and complete it only after the
// call under test.
class GlesBuffer : public GlesStateTest {
protected:
    static GLint Parameter(gles_context* c, GLenum target, GLenum pname)
    {
        // The start value -1 is not a result that any test expects, so a query that writes nothing
        // fails the comparison instead of passing for 0 or GL_FALSE.
        GLint value = -1;
        gles_get_buffer_parameteriv(c, target, pname, &value);
        return value;
    }
};

// Follows names through generation, deletion and first bind on an ES 3 context, then checks the
// narrower set of targets and usages on an ES 1 context.
TEST_F(GlesBuffer, NamesAreGeneratedReusedAndCreatedOnFirstBind)
{
    gles_context* c = Create(3);
    ASSERT_NE(nullptr, c);
    GLuint names[3] = {};
    gles_gen_buffers(c, 3, names);
    EXPECT_EQ((std::vector<GLuint>{1, 2, 3}), std::vector<GLuint>(names, names + 3));
    const GLuint two = 2;
    // Frees a name from the middle of the range: the next two generated names are then 2, the
    // lowest free one, and 4, the first one after 3, which is still taken.
    gles_delete_buffers(c, 1, &two);
    gles_gen_buffers(c, 2, names);
    EXPECT_EQ((std::vector<GLuint>{2, 4}), std::vector<GLuint>(names, names + 2));
    EXPECT_EQ(GL_FALSE, gles_is_buffer(c, 2)) << "generated, never bound";
    EXPECT_EQ(GL_FALSE, gles_is_buffer(c, 40));
    // Name 40 was never handed out by gles_gen_buffers. The bind alone must turn it into a buffer
    // object without an error.
    gles_bind_buffer(c, GL_ARRAY_BUFFER, 40);
    EXPECT_NO_GL_ERROR(c);
    EXPECT_EQ(GL_TRUE, gles_is_buffer(c, 40)) << "binding a name never generated creates the buffer";
    gles_gen_buffers(c, -1, names);
    EXPECT_GL_ERROR(c, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_N_NEGATIVE);
    // The count is valid here, so the null name array is what gets refused.
    gles_delete_buffers(c, 1, nullptr);
    EXPECT_GL_ERROR(c, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_INPUT_NULL);

    gles_context* es1 = Create(1);
    ASSERT_NE(nullptr, es1);
    // A refused bind must leave the context's bindings alone. The data call that follows finds
    // buffer 0 on GL_ARRAY_BUFFER and fails for that reason, before a real bind lets the usage
    // check be reached.
    gles_bind_buffer(es1, GL_UNIFORM_BUFFER, 1);
    EXPECT_GL_ERROR(es1, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_TARGET_NOT_ACCEPTED);
    gles_buffer_data(es1, GL_ARRAY_BUFFER, 4, nullptr, GL_STATIC_DRAW);
    EXPECT_GL_ERROR(es1, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_BUFFER_ZERO_BOUND);
    gles_bind_buffer(es1, GL_ARRAY_BUFFER, 1);
    // GL_STATIC_READ is a usage that ES 1 does not have, so it is refused although the target, the
    // size and the bound buffer are all good.
    gles_buffer_data(es1, GL_ARRAY_BUFFER, 4, nullptr, GL_STATIC_READ);
    EXPECT_GL_ERROR(es1, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_USAGE_NOT_ACCEPTED);
}

// Two contexts of one share group bind the same buffer. Deleting the name in one clears that
// context's bindings and frees the name for both, while the other context's binding keeps the
// object and its bytes alive.
TEST_F(GlesBuffer, DeletingUnbindsInTheCallingContextOnly)
{
    gles_context* a = Create(3);
    ASSERT_NE(nullptr, a);
    gles_context* b = gles_context_create(device, a, 3, 2, 0, 0, 0, 0, 0);
    ASSERT_NE(nullptr, b);
    // This context is created by a direct call, because it has to share with the first one, so the
    // test itself adds it to the fixture's list.
    contexts.push_back(b);
    const std::vector<uint8_t> bytes = {1, 2, 3, 4};
    gles_context_buffer* in_a = StoredBuffer(a, 5, 4, bytes.data());
    // A base bind sets two bindings at once, the generic uniform one and the indexed one at 3.
    // With the copy-write binding that makes three places the delete has to clear.
    gles_bind_buffer_base(a, GL_UNIFORM_BUFFER, 3, 5);
    // Size 0 gives the buffer no new store, so the 4 bytes written through the first context must
    // show up here.
    gles_context_buffer* in_b = StoredBuffer(b, 5, 0);
    ASSERT_NE(nullptr, in_a);
    ASSERT_NE(nullptr, in_b);
    EXPECT_EQ(4, Parameter(b, GL_COPY_WRITE_BUFFER, GL_BUFFER_SIZE)) << "the share group's buffer";
    const GLuint name = 5;
    gles_delete_buffers(a, 1, &name);
    EXPECT_EQ(nullptr, gles_get_bound_buffer(a, GLES_BUFFER_COPY_WRITE));
    EXPECT_EQ(nullptr, gles_get_bound_buffer(a, GLES_BUFFER_UNIFORM));
    EXPECT_EQ(nullptr, gles_indexed_binding_buffer(a, GLES_TARGET_UNIFORM, 3));
    // The name is gone for the whole share group, although this context still has the object
    // bound; the checks below reach it through the binding, not through the name.
    EXPECT_EQ(GL_FALSE, gles_is_buffer(b, 5));
    EXPECT_EQ(in_b, gles_get_bound_buffer(b, GLES_BUFFER_COPY_WRITE)) << "the other context keeps it";
    EXPECT_EQ(bytes, InstanceBytes(in_b->instance));
    EXPECT_EQ(4, Parameter(b, GL_COPY_WRITE_BUFFER, GL_BUFFER_SIZE));
}

// Runs accepted and refused indexed binds on one context. The rows run in order and share its
// bindings, and the checks after the loop read what the accepted rows left.
TEST_F(GlesBuffer, IndexedBindingChecks)
{
    gles_context* c = Create(3);
    ASSERT_NE(nullptr, c);
    StoredBuffer(c, 1, 1024);
    // The index rows sit on the limits: uniform 71 is accepted and 72 refused, and atomic counter
    // 16, storage 32 and transform feedback 4 are each refused. Storage offset 128 is misaligned
    // while 256 is not. A uniform offset of -16 is reported as misaligned rather than negative.
    // Binding buffer 0 skips the size check, but transform feedback still checks the offset, so
    // offset 2 fails there.
    const struct {
        GLenum target;
        GLuint index;
        GLuint buffer;
        GLintptr offset;
        GLsizeiptr size;
        uint32_t kind;
        gles_message_id message;
    } cases[] = {
        {GL_UNIFORM_BUFFER, 72, 1, 0, 16, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_INVALID_BINDING_POINT},
        {GL_UNIFORM_BUFFER, 71, 1, 0, 16, 0, GLES_MESSAGE_NO_ERROR},
        {GL_ATOMIC_COUNTER_BUFFER, 16, 1, 0, 16, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_INVALID_BINDING_POINT},
        {GL_SHADER_STORAGE_BUFFER, 32, 1, 0, 16, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_INVALID_BINDING_POINT},
        {GL_SHADER_STORAGE_BUFFER, 0, 1, 128, 64, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_BUFFER_OFFSET_ALIGNMENT},
        {GL_SHADER_STORAGE_BUFFER, 0, 1, 256, 64, 0, GLES_MESSAGE_NO_ERROR},
        {GL_UNIFORM_BUFFER, 0, 1, 8, 16, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_BUFFER_OFFSET_ALIGNMENT},
        {GL_UNIFORM_BUFFER, 0, 1, 0, 0, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_INVALID_BUFFER_RANGE},
        {GL_UNIFORM_BUFFER, 0, 1, -16, 16, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_BUFFER_OFFSET_ALIGNMENT},
        {GL_UNIFORM_BUFFER, 0, 0, 0, 0, 0, GLES_MESSAGE_NO_ERROR},
        {GL_TRANSFORM_FEEDBACK_BUFFER, 4, 1, 0, 16, GLES_ERROR_INVALID_VALUE,
         GLES_MESSAGE_XFB_INDEX_SEPARATE_ATTRIBS},
        {GL_TRANSFORM_FEEDBACK_BUFFER, 0, 1, 0, 6, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_BUFFER_SIZE_ALIGNMENT},
        {GL_TRANSFORM_FEEDBACK_BUFFER, 0, 0, 2, 0, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_BUFFER_OFFSET_ALIGNMENT},
        {GL_ARRAY_BUFFER, 0, 1, 0, 16, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_TARGET_NOT_ACCEPTED},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(testing::Message() << "target 0x" << std::hex << t.target << std::dec << " index " << t.index
                                        << " buffer " << t.buffer << " offset " << t.offset << " size " << t.size);
        gles_bind_buffer_range(c, t.target, t.index, t.buffer, t.offset, t.size);
        // Accepted rows pass through the same check with kind 0 and the no-error message, so an
        // unexpected error on them is caught too.
        EXPECT_GL_ERROR(c, t.kind, t.message);
    }
    EXPECT_EQ(nullptr, gles_indexed_binding_buffer(c, GLES_TARGET_UNIFORM, 0)) << "buffer 0 cleared the binding";
    // The storage row at offset 256 set both the indexed and the generic binding, and the refused
    // storage rows changed neither.
    EXPECT_EQ(1u, gles_context_buffer_name(gles_indexed_binding_buffer(c, GLES_TARGET_SHADER_STORAGE, 0)));
    EXPECT_EQ(1u, gles_context_buffer_name(gles_get_bound_buffer(c, GLES_BUFFER_SHADER_STORAGE)));
}

// Checks the argument errors of the data calls, then the rules of immutable storage, the rounding
// of uniform stores and the empty store.
TEST_F(GlesBuffer, DataAndSubDataChecks)
{
    gles_context* c = Create(3);
    ASSERT_NE(nullptr, c);
    StoredBuffer(c, 1, 10);
    const uint8_t bytes[16] = {};
    // Both the size and the usage are bad in this call; the size error is the one reported, which
    // fixes the order of the two checks.
    gles_buffer_data(c, GL_COPY_WRITE_BUFFER, -1, nullptr, 0x1234);
    EXPECT_GL_ERROR(c, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_SIZE_NEGATIVE);
    // The store holds 10 bytes. Offset 11 is refused even for an empty write, offset 10 with
    // length 0 is accepted, and offset 4 with length 7 ends at 11 and is refused.
    gles_buffer_sub_data(c, GL_COPY_WRITE_BUFFER, 11, 0, bytes);
    EXPECT_GL_ERROR(c, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_RANGE_BEYOND_BUFFER);
    gles_buffer_sub_data(c, GL_COPY_WRITE_BUFFER, 10, 0, bytes);
    EXPECT_NO_GL_ERROR(c);
    gles_buffer_sub_data(c, GL_COPY_WRITE_BUFFER, 4, 7, bytes);
    EXPECT_GL_ERROR(c, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_RANGE_BEYOND_BUFFER);
    gles_buffer_sub_data(c, GL_COPY_WRITE_BUFFER, -1, 1, bytes);
    EXPECT_GL_ERROR(c, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_OFFSET_NEGATIVE);
    gles_buffer_sub_data(c, GL_COPY_WRITE_BUFFER, 0, 1, nullptr);
    EXPECT_GL_ERROR(c, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_INPUT_NULL);

    // Storage from glBufferStorageEXT is immutable.
    gles_bind_buffer(c, GL_ARRAY_BUFFER, 2);
    // A coherent mapping is only allowed together with the persistent bit, so the coherent bit
    // alone is refused.
    gles_buffer_storage(c, GL_ARRAY_BUFFER, 16, nullptr, GL_MAP_COHERENT_BIT_EXT);
    EXPECT_GL_ERROR(c, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_INVALID_STORAGE_FLAGS);
    // Immutable storage must have a positive size, unlike gles_buffer_data, which accepts 0
    // further down. The refusal leaves the buffer mutable, so the next call can still give it
    // storage.
    gles_buffer_storage(c, GL_ARRAY_BUFFER, 0, nullptr, GL_MAP_READ_BIT);
    EXPECT_GL_ERROR(c, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_SIZE_NOT_POSITIVE);
    gles_buffer_storage(c, GL_ARRAY_BUFFER, 16, nullptr, GL_MAP_PERSISTENT_BIT_EXT | GL_MAP_READ_BIT);
    EXPECT_NO_GL_ERROR(c);
    EXPECT_EQ(GL_TRUE, Parameter(c, GL_ARRAY_BUFFER, GL_BUFFER_IMMUTABLE_STORAGE_EXT));
    // No usage was passed to the storage call; an immutable store reports GL_DYNAMIC_DRAW.
    EXPECT_EQ(GL_DYNAMIC_DRAW, Parameter(c, GL_ARRAY_BUFFER, GL_BUFFER_USAGE));
    gles_buffer_data(c, GL_ARRAY_BUFFER, 16, nullptr, GL_STATIC_DRAW);
    EXPECT_GL_ERROR(c, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_TEXTURE_IMMUTABLE);
    // Written only with dynamic storage.
    gles_buffer_sub_data(c, GL_ARRAY_BUFFER, 0, 4, bytes);
    EXPECT_GL_ERROR(c, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_INVALID_STORAGE_FLAGS);

    // A uniform store is allocated in steps of 16; the size stays exact.
    gles_bind_buffer(c, GL_UNIFORM_BUFFER, 3);
    gles_buffer_data(c, GL_UNIFORM_BUFFER, 20, nullptr, GL_DYNAMIC_DRAW);
    EXPECT_EQ(20, Parameter(c, GL_UNIFORM_BUFFER, GL_BUFFER_SIZE));
    gles_context_buffer* uniform = gles_get_bound_buffer(c, GLES_BUFFER_UNIFORM);
    // The instance is viewed as its buffer type to read the allocated size: 20 bytes round up to
    // 32, the next multiple of 16, while the query above still returns 20.
    EXPECT_EQ(32u, reinterpret_cast<cobj_buffer_instance*>(uniform->instance)->size);
    // An empty store: size 0 and nothing to map.
    gles_buffer_data(c, GL_UNIFORM_BUFFER, 0, nullptr, GL_DYNAMIC_DRAW);
    EXPECT_EQ(0, Parameter(c, GL_UNIFORM_BUFFER, GL_BUFFER_SIZE));
    EXPECT_EQ(nullptr, gles_map_buffer(c, GL_UNIFORM_BUFFER, GL_WRITE_ONLY_OES));
    EXPECT_GL_ERROR(c, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_BUFFER_ZERO_SIZED);
}

// Walks one 64-byte buffer through refused maps, an invalidating map, a whole-buffer map and an
// explicitly flushed map. Each successful map is unmapped before the next, since a buffer can be
// mapped only once at a time.
TEST_F(GlesBuffer, MappingChecksAndState)
{
    gles_context* c = Create(3);
    ASSERT_NE(nullptr, c);
    StoredBuffer(c, 1, 64);
    const GLenum t = GL_COPY_WRITE_BUFFER;
    // A bit outside the accepted set is an invalid value, whereas accepted bits in a bad
    // combination are an invalid operation: invalidating or flushing with a read map, or asking
    // for neither read nor write. The last row ends at 68, past the 64 bytes.
    const struct {
        GLintptr offset;
        GLsizeiptr length;
        GLbitfield access;
        uint32_t kind;
        gles_message_id message;
    } refused[] = {
        {0, 4, GL_MAP_WRITE_BIT | 0x100, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_ACCESS_NOT_ACCEPTED},
        {0, 4, GL_MAP_READ_BIT | GL_MAP_INVALIDATE_RANGE_BIT, GLES_ERROR_INVALID_OPERATION,
         GLES_MESSAGE_ACCESS_NOT_ACCEPTED},
        {0, 4, GL_MAP_FLUSH_EXPLICIT_BIT | GL_MAP_READ_BIT, GLES_ERROR_INVALID_OPERATION,
         GLES_MESSAGE_ACCESS_NOT_ACCEPTED},
        {0, 4, 0, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_ACCESS_NOT_ACCEPTED},
        {-1, 4, GL_MAP_READ_BIT, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_OFFSET_NEGATIVE},
        {0, -4, GL_MAP_READ_BIT, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_SIZE_NEGATIVE},
        {0, 0, GL_MAP_READ_BIT, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_LENGTH_ZERO},
        {60, 8, GL_MAP_READ_BIT, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_RANGE_BEYOND_BUFFER},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(testing::Message() << r.offset << " " << r.length << " 0x" << std::hex << r.access);
        EXPECT_EQ(nullptr, gles_map_buffer_range(c, t, r.offset, r.length, r.access));
        EXPECT_GL_ERROR(c, r.kind, r.message);
    }
    // Each refused map above must have left the buffer unmapped, so an unmap now returns GL_FALSE
    // with an error.
    EXPECT_EQ(GL_FALSE, gles_unmap_buffer(c, t));
    EXPECT_GL_ERROR(c, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_BUFFER_NOT_MAPPED);

    // The whole buffer with an invalidated range reads back without the
    // bit the map adds.
    auto* base = static_cast<uint8_t*>(
        gles_map_buffer_range(c, t, 0, 64, GL_MAP_WRITE_BIT | GL_MAP_INVALIDATE_RANGE_BIT));
    ASSERT_NE(nullptr, base);
    EXPECT_EQ(static_cast<GLint>(GL_MAP_WRITE_BIT | GL_MAP_INVALIDATE_RANGE_BIT),
              Parameter(c, t, GL_BUFFER_ACCESS_FLAGS));
    EXPECT_EQ(nullptr, gles_map_buffer_range(c, t, 0, 4, GL_MAP_READ_BIT));
    EXPECT_GL_ERROR(c, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_BUFFER_MAPPED);
    // Flushing needs a map made with GL_MAP_FLUSH_EXPLICIT_BIT, which this one lacks. The refusals
    // in this stretch must also leave the map in place, as the unmap below still succeeds.
    gles_flush_mapped_buffer_range(c, t, 0, 4);
    EXPECT_GL_ERROR(c, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_ACCESS_NOT_ACCEPTED);
    const uint8_t bytes[4] = {1, 2, 3, 4};
    gles_buffer_sub_data(c, t, 0, 4, bytes);
    EXPECT_GL_ERROR(c, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_BUFFER_MAPPED);
    EXPECT_EQ(GL_TRUE, gles_unmap_buffer(c, t));
    EXPECT_EQ(0, Parameter(c, t, GL_BUFFER_MAPPED));

    EXPECT_NE(nullptr, gles_map_buffer(c, t, GL_WRITE_ONLY_OES));
    // A map made through gles_map_buffer has no range access bits to report, so the flags read 0
    // while the length and offset describe the whole buffer.
    EXPECT_EQ(0, Parameter(c, t, GL_BUFFER_ACCESS_FLAGS));
    EXPECT_EQ(64, Parameter(c, t, GL_BUFFER_MAP_LENGTH));
    EXPECT_EQ(0, Parameter(c, t, GL_BUFFER_MAP_OFFSET));
    EXPECT_EQ(1, Parameter(c, t, GL_BUFFER_MAPPED));
    EXPECT_EQ(GL_TRUE, gles_unmap_buffer(c, t));

    auto* explicit_range = static_cast<uint8_t*>(
        gles_map_buffer_range(c, t, 16, 32, GL_MAP_WRITE_BIT | GL_MAP_FLUSH_EXPLICIT_BIT));
    ASSERT_NE(nullptr, explicit_range);
    // Flush offsets count from the start of the mapped range, not of the buffer. Here 0 to 32
    // covers the whole map; the next call ends at 48, which lies inside the buffer but past the 32
    // mapped bytes.
    gles_flush_mapped_buffer_range(c, t, 0, 32);
    EXPECT_NO_GL_ERROR(c);
    gles_flush_mapped_buffer_range(c, t, 16, 32);
    EXPECT_GL_ERROR(c, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_RANGE_BEYOND_BUFFER);
    EXPECT_EQ(GL_TRUE, gles_unmap_buffer(c, t));
    EXPECT_NO_GL_ERROR(c);
}

// Checks the flag word for a new store from its target, size, immutability, storage flags and
// profile word, with no context needed for the computation itself.
TEST_F(GlesBuffer, MemoryFlagsByTargetSizeAndStorage)
{
    // The storage buffer rows pin the size limit: 1024 bytes gives 0x2000000F and 1025 adds
    // 0x1000. A pixel unpack buffer has that bit even at 16 bytes, and a persistent store lacks it
    // even at 2048. The last two rows show that the coherent bit adds 0x400 to an immutable store,
    // while storage flags on a mutable one are ignored.
    const struct {
        GLenum target;
        uint64_t size;
        int immutable;
        uint32_t storage;
        uint32_t profile;
        uint64_t flags;
    } cases[] = {
        {GL_UNIFORM_BUFFER, 16, 0, 0, 0, 0x20000007},
        {GL_UNIFORM_BUFFER, 1040, 0, 0, 0, 0x20001007},
        {GL_PIXEL_UNPACK_BUFFER, 16, 0, 0, 0, 0x2000100F},
        {GL_SHADER_STORAGE_BUFFER, 1024, 0, 0, 0, 0x2000000F},
        {GL_SHADER_STORAGE_BUFFER, 1025, 0, 0, 0, 0x2000100F},
        {GL_TRANSFORM_FEEDBACK_BUFFER, 16, 0, 0, 0, 0x2000000F},
        {GL_DRAW_INDIRECT_BUFFER, 16, 0, 0, 0, 0x2000000F},
        {GL_ELEMENT_ARRAY_BUFFER, 16, 0, 0, 0, 0xF},
        {GL_ELEMENT_ARRAY_BUFFER, 2048, 0, 0, 0x8000000, 0xF},
        {GL_ARRAY_BUFFER, 2048, 0, 0, 0, 0x2000100F},
        {GL_COPY_READ_BUFFER, 2048, 1, GL_MAP_PERSISTENT_BIT_EXT | GL_MAP_READ_BIT, 0, 0xF},
        {GL_COPY_READ_BUFFER, 16, 1,
         GL_MAP_PERSISTENT_BIT_EXT | GL_MAP_COHERENT_BIT_EXT | GL_MAP_WRITE_BIT, 0, 0x40F},
        {GL_COPY_READ_BUFFER, 16, 0, GL_MAP_COHERENT_BIT_EXT, 0, 0xF},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(testing::Message() << "target 0x" << std::hex << t.target << std::dec << " size " << t.size);
        EXPECT_EQ(t.flags, gles_buffer_memory_flags(t.target, t.size, t.immutable, t.storage, t.profile));
    }
}

// Client buffers are imported with the flags of the target and of the
// storage flags only: neither the large-store flag nor the GPU-write flag
// of the target list is added, whatever the size.
TEST(GlesBufferFlags, ExternalStoresTakeTheTargetAndStorageFlagsOnly)
{
    struct Case {
        GLenum target;
        uint32_t storage;
        uint64_t flags;
    };
    // The array buffer row gives 0xF where an ordinary 2048-byte store gets 0x2000100F, and the
    // uniform row 0x7 where an ordinary one gets 0x20000007. A storage buffer keeps 0x20000000, as
    // that comes from the target itself. The persistent bit takes 0x1000 away from the pixel
    // unpack target.
    const Case cases[] = {
        {GL_ARRAY_BUFFER, GL_MAP_READ_BIT, 0xF},
        {GL_UNIFORM_BUFFER, GL_MAP_READ_BIT, 0x7},
        {GL_PIXEL_UNPACK_BUFFER, GL_MAP_READ_BIT, 0x100F},
        {GL_PIXEL_UNPACK_BUFFER, GL_MAP_READ_BIT | GL_MAP_PERSISTENT_BIT_EXT, 0xF},
        {GL_SHADER_STORAGE_BUFFER, GL_MAP_READ_BIT, 0x2000000F},
        {GL_ARRAY_BUFFER, GL_MAP_READ_BIT | GL_MAP_PERSISTENT_BIT_EXT | GL_MAP_COHERENT_BIT_EXT, 0x40F},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(testing::Message() << "target 0x" << std::hex << t.target << " storage 0x" << t.storage);
        EXPECT_EQ(t.flags, gles_buffer_external_memory_flags(t.target, t.storage));
    }
}

// A write into a store a pending reader holds goes into a new instance:
// the reader's instance keeps its bytes, the new one gets the write and,
// from a copy job, the bytes the write left.
TEST_F(GlesBuffer, WriteUnderAPendingReaderReplacesTheInstance)
{
    gles_context* c = Create(3);
    ASSERT_NE(nullptr, c);
    std::vector<uint8_t> before(256);
    for (size_t i = 0; i < before.size(); ++i) {
        before[i] = static_cast<uint8_t>(i);
    }
    gles_context_buffer* record = StoredBuffer(c, 1, 256, before.data());
    ASSERT_NE(nullptr, record);
    cobj_surface_instance* held = record->instance;
    // The record drops its instance when the write replaces it. This extra reference keeps the old
    // one alive so that its bytes can still be compared, and it is released at the end.
    cobj_surface_instance_retain(held);
    cmar_event* reader = cmar_event_create(device);
    ASSERT_NE(nullptr, reader);
    // The event stays incomplete until the end of the test, so the tracker sees the store as still
    // being read when the write arrives.
    ASSERT_EQ(0, cdeps_add_reader(&record->tracker, reader, nullptr, CDEPS_ACCESS_OUTSIDE));
    const uint32_t version = record->base.version;

    const std::vector<uint8_t> patch(16, 0xEE);
    // Writes bytes 100 to 115 only; the 240 bytes around them have to reach the new instance by
    // the copy job.
    gles_buffer_sub_data(c, GL_COPY_WRITE_BUFFER, 100, 16, patch.data());
    EXPECT_NO_GL_ERROR(c);
    EXPECT_NE(held, record->instance) << "a new instance took the write";
    // The version must move along with the instance, so that whoever remembers the old version can
    // tell that the store changed.
    EXPECT_NE(version, record->base.version);
    EXPECT_EQ(before, InstanceBytes(held)) << "what the reader sees is unchanged";

    // Reading back waits for the copy of the untouched bytes.
    auto* mapped = static_cast<uint8_t*>(gles_map_buffer_range(c, GL_COPY_WRITE_BUFFER, 0, 256, GL_MAP_READ_BIT));
    ASSERT_NE(nullptr, mapped);
    std::vector<uint8_t> expected = before;
    std::copy(patch.begin(), patch.end(), expected.begin() + 100);
    EXPECT_EQ(expected, std::vector<uint8_t>(mapped, mapped + 256));
    EXPECT_EQ(GL_TRUE, gles_unmap_buffer(c, GL_COPY_WRITE_BUFFER));
    cmar_event_set_status(reader, CMAR_EVENT_COMPLETE);
    cmar_event_release(reader);
    cobj_surface_instance_release(held);
}

// Covers overlapping, empty, negative and mapped copies, then chains two copies and reads the
// result, which is right only if the jobs run in the order they were issued.
TEST_F(GlesBuffer, CopyChecksAndResult)
{
    gles_context* c = Create(3);
    ASSERT_NE(nullptr, c);
    std::vector<uint8_t> source(64);
    for (size_t i = 0; i < source.size(); ++i) {
        source[i] = static_cast<uint8_t>(0x40 + i);
    }
    gles_bind_buffer(c, GL_COPY_READ_BUFFER, 1);
    gles_buffer_data(c, GL_COPY_READ_BUFFER, 64, source.data(), GL_STATIC_DRAW);
    StoredBuffer(c, 1, 0);  // the same buffer on both targets
    // Within one buffer, the source range 0 to 16 and the destination range 8 to 24 share 8 bytes
    // and are refused. With the destination at 16 the two ranges only touch, which is allowed.
    gles_copy_buffer_sub_data(c, GL_COPY_READ_BUFFER, GL_COPY_WRITE_BUFFER, 0, 8, 16);
    EXPECT_GL_ERROR(c, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_COPY_RANGES_OVERLAP);
    gles_copy_buffer_sub_data(c, GL_COPY_READ_BUFFER, GL_COPY_WRITE_BUFFER, 0, 16, 16);
    EXPECT_NO_GL_ERROR(c);

    StoredBuffer(c, 2, 0);  // no store
    // The targets are swapped here, so buffer 2, which has no store, is the source. Even a copy of
    // 0 bytes reports missing GPU memory. As the destination in the next call, it fails the range
    // check instead, since 4 bytes do not fit in 0.
    gles_copy_buffer_sub_data(c, GL_COPY_WRITE_BUFFER, GL_COPY_READ_BUFFER, 0, 0, 0);
    EXPECT_GL_ERROR(c, GLES_ERROR_OUT_OF_MEMORY, GLES_MESSAGE_GPU_MEMORY);
    gles_copy_buffer_sub_data(c, GL_COPY_READ_BUFFER, GL_COPY_WRITE_BUFFER, 0, 0, 4);
    EXPECT_GL_ERROR(c, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_RANGE_BEYOND_BUFFER);
    gles_copy_buffer_sub_data(c, GL_COPY_READ_BUFFER, GL_COPY_WRITE_BUFFER, -1, 0, 4);
    EXPECT_GL_ERROR(c, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_OFFSET_NEGATIVE);

    gles_context_buffer* target = StoredBuffer(c, 3, 32);
    ASSERT_NE(nullptr, gles_map_buffer(c, GL_COPY_WRITE_BUFFER, GL_WRITE_ONLY_OES));
    // Taken after the map, so that the comparison below covers the refused copy alone.
    const uint32_t mapped_version = target->base.version;
    gles_copy_buffer_sub_data(c, GL_COPY_READ_BUFFER, GL_COPY_WRITE_BUFFER, 0, 0, 4);
    EXPECT_GL_ERROR(c, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_BUFFER_MAPPED);
    EXPECT_EQ(mapped_version, target->base.version) << "the destination is unchanged";
    EXPECT_EQ(GL_TRUE, gles_unmap_buffer(c, GL_COPY_WRITE_BUFFER));

    // Reads bytes 8 to 31 of buffer 1, a span that includes the bytes the earlier copy put at 16
    // to 31, and writes them at 4 to 27 of buffer 3.
    gles_copy_buffer_sub_data(c, GL_COPY_READ_BUFFER, GL_COPY_WRITE_BUFFER, 8, 4, 24);
    EXPECT_NO_GL_ERROR(c);
    auto* mapped = static_cast<uint8_t*>(gles_map_buffer_range(c, GL_COPY_WRITE_BUFFER, 4, 24, GL_MAP_READ_BIT));
    ASSERT_NE(nullptr, mapped);
    // The first copy moved bytes 0..15 of buffer 1 to 16..31.
    std::vector<uint8_t> expected(source.begin() + 8, source.begin() + 16);
    // The result is 0x48 to 0x4F, the untouched bytes 8 to 15, followed by 0x40 to 0x4F, the 16
    // bytes the first copy had moved.
    expected.insert(expected.end(), source.begin(), source.begin() + 16);
    EXPECT_EQ(expected, std::vector<uint8_t>(mapped, mapped + 24));
    EXPECT_EQ(GL_TRUE, gles_unmap_buffer(c, GL_COPY_WRITE_BUFFER));
    gles_cpu_jobs_wait(c);
}

// A copy whose job cannot be queued leaves the destination as it was: its
// instance, version and bytes, even when a pending reader made the store
// take a new instance first.
TEST_F(GlesBuffer, ACopyThatCannotBeQueuedKeepsTheDestination)
{
    gles_context* c = Create(3);
    ASSERT_NE(nullptr, c);
    const std::vector<uint8_t> source(32, 0x11);
    gles_bind_buffer(c, GL_COPY_READ_BUFFER, 1);
    gles_buffer_data(c, GL_COPY_READ_BUFFER, 32, source.data(), GL_STATIC_DRAW);
    // The first copy covers part of the destination, so the bytes around it would have to be
    // carried into a new instance; the second covers all 32 bytes and leaves nothing to carry.
    const struct {
        GLuint name;
        GLintptr offset;
        GLsizeiptr size;
        uint8_t fill;
    } copies[] = {{2, 8, 16, 0x22}, {3, 0, 32, 0x33}};
    for (const auto& copy : copies) {
        SCOPED_TRACE(testing::Message() << "offset " << copy.offset << " size " << copy.size);
        const std::vector<uint8_t> before(32, copy.fill);
        gles_context_buffer* target = StoredBuffer(c, copy.name, 32, before.data());
        ASSERT_NE(nullptr, target);
        cmar_event* reader = cmar_event_create(device);
        ASSERT_NE(nullptr, reader);
        ASSERT_EQ(0, cdeps_add_reader(&target->tracker, reader, nullptr, CDEPS_ACCESS_OUTSIDE));
        cobj_surface_instance* instance = target->instance;
        const uint32_t version = target->base.version;
        cmar_queue* queue = c->cpu_jobs.queue;
        // Without a queue the copy's job cannot be submitted. The queue is put back right after
        // the call, before the checks, because the later calls on this context and the next round
        // need it.
        c->cpu_jobs.queue = nullptr;
        gles_copy_buffer_sub_data(c, GL_COPY_READ_BUFFER, GL_COPY_WRITE_BUFFER, 0, copy.offset, copy.size);
        c->cpu_jobs.queue = queue;
        EXPECT_GL_ERROR(c, GLES_ERROR_OUT_OF_MEMORY, GLES_MESSAGE_CPU_MEMORY);
        // Both the instance and the version must be those from before the call, so a replacement
        // made for the pending reader has to be undone when the submit fails.
        EXPECT_EQ(instance, target->instance);
        EXPECT_EQ(version, target->base.version);
        cmar_event_set_status(reader, CMAR_EVENT_COMPLETE);
        cmar_event_release(reader);
        auto* bytes = static_cast<uint8_t*>(gles_map_buffer_range(c, GL_COPY_WRITE_BUFFER, 0, 32, GL_MAP_READ_BIT));
        ASSERT_NE(nullptr, bytes);
        EXPECT_EQ(before, std::vector<uint8_t>(bytes, bytes + 32)) << "no bytes were lost";
        EXPECT_EQ(GL_TRUE, gles_unmap_buffer(c, GL_COPY_WRITE_BUFFER));
    }
}

// A failed CPU job is recorded on the context that issued it, at its next
// command, and never on another context.
TEST_F(GlesBuffer, AFailedJobIsReportedToItsOwnContextOnly)
{
    gles_context* a = Create(3);
    gles_context* b = Create(3);
    ASSERT_TRUE(a != nullptr && b != nullptr);
    // The run returns 3, and any result other than 0 counts as a failure. The lambda captures
    // nothing, which is what lets it convert to a plain function pointer.
    gles_cpu_job* job = gles_cpu_job_create(a, sizeof(gles_cpu_job), [](gles_cpu_job*, cmar_event*) { return 3; }, 0);
    ASSERT_NE(nullptr, job);
    // The job waits for nothing, but this call still comes between creating and submitting it,
    // with null for both dependency arguments.
    ASSERT_EQ(0, gles_cpu_job_add_dependencies(nullptr, nullptr, job));
    int submitted = 0;
    ASSERT_EQ(0, gles_cpu_job_submit(a, job, &submitted));
    ASSERT_EQ(1, submitted);
    // The job must have ended before either context is asked; otherwise the missing error on the
    // second context would prove nothing.
    gles_cpu_jobs_wait(a);
    // The other context is asked first, while the failure is still unreported, so a failure kept
    // in a shared place would show up here.
    gles_cpu_jobs_report_failure(b);
    EXPECT_NO_GL_ERROR(b);
    gles_cpu_jobs_report_failure(a);
    EXPECT_GL_ERROR(a, GLES_ERROR_OUT_OF_MEMORY, GLES_MESSAGE_CPU_MEMORY);
    gles_cpu_jobs_report_failure(a);
    EXPECT_NO_GL_ERROR(a);  // reported once
}

// The event of a CPU job ends with the status its run returned: complete
// for 0, out of GPU memory for a GPU-memory failure (its waiters tell the
// two failures apart), failed for any other.
TEST_F(GlesBuffer, AJobsEventEndsWithTheFailureItsRunReturned)
{
    struct Case {
        int returned;
        int32_t status;
    };
    static const Case cases[] = {
        {0, CMAR_EVENT_COMPLETE},
        {GLES_STATUS_GPU_MEMORY, CMAR_EVENT_OUT_OF_GPU_MEMORY},
        {GLES_STATUS_NO_MEMORY, CMAR_EVENT_FAILED},
        {GLES_STATUS_FAILED, CMAR_EVENT_FAILED},
    };
    gles_context* c = Create(3);
    ASSERT_NE(nullptr, c);
    for (const Case& k : cases) {
        SCOPED_TRACE(k.returned);
        // The job header is the first member, so a pointer to one converts to the other. The
        // create call is given the size of the whole struct to leave room for the extra field,
        // which the run reads back through the same cast.
        struct Job {
            gles_cpu_job base;
            int returned;
        };
        auto* job = reinterpret_cast<Job*>(gles_cpu_job_create(
            c, sizeof(Job), [](gles_cpu_job* self, cmar_event*) { return reinterpret_cast<Job*>(self)->returned; }, 0));
        ASSERT_NE(nullptr, job);
        // Has to be set before the submit, since the job may run at any moment after it.
        job->returned = k.returned;
        ASSERT_EQ(0, gles_cpu_job_add_dependencies(nullptr, nullptr, &job->base));
        cmar_event* event = job->base.event;
        // The test holds its own reference to the event and does not touch the job after
        // submitting it, so the status can be read whatever has become of the job by then.
        cmar_event_retain(event);
        int submitted = 0;
        ASSERT_EQ(0, gles_cpu_job_submit(c, &job->base, &submitted));
        ASSERT_EQ(1, submitted);
        gles_cpu_jobs_wait(c);
        EXPECT_EQ(k.status, cmar_event_status(event));
        cmar_event_release(event);
        // Takes the failure off the context, and the error with it, so that the next case starts
        // without one left over.
        gles_cpu_jobs_report_failure(c);
        (void)gles_get_error(c);
    }
}

// Follows the table of scanned index ranges of one buffer as it grows, evicts and drops entries.
// The lookups depend on their order, because each one can add an entry and changes which is the
// least recently used.
TEST_F(GlesBuffer, ScanRangesGrowEvictAndForgetWhatWritesOverlap)
{
    gles_context* c = Create(3);
    ASSERT_NE(nullptr, c);
    gles_bind_buffer(c, GL_ELEMENT_ARRAY_BUFFER, 1);
    gles_buffer_data(c, GL_ELEMENT_ARRAY_BUFFER, 4096, nullptr, GL_STATIC_DRAW);
    gles_context_buffer* record = gles_get_bound_buffer(c, GLES_BUFFER_ELEMENT_ARRAY);
    ASSERT_NE(nullptr, record);
    EXPECT_EQ(GLES_SCAN_RANGES_FIRST, record->scan_capacity);
    // Looks up a range and returns 1 when the entry is new and 0 when it was already there. The
    // start value -1 matches neither, so a lookup that does not set it fails the check. Only the
    // offset and length vary; the other two key fields stay the same.
    auto get = [&](uint32_t offset, uint32_t length) {
        const gles_scan_key key{offset, length, 4, 2};
        int fresh = -1;
        gles_scan_range* entry = gles_buffer_scan_range_get(c, record, &key, &fresh);
        EXPECT_NE(nullptr, entry);
        return fresh;
    };
    EXPECT_EQ(1, get(0, 32));
    EXPECT_EQ(1, get(64, 32));
    EXPECT_EQ(0, get(0, 32));
    EXPECT_EQ(1, get(128, 32)) << "a third range grows the table";
    EXPECT_EQ(4u, record->scan_capacity);
    EXPECT_EQ(0, get(64, 32)) << "found after the growth";
    EXPECT_EQ(0, get(0, 32));
    // Adds as many new ranges as the table can hold at its largest, which pushes out every entry
    // made before the loop.
    for (uint32_t i = 0; i < GLES_SCAN_RANGES_MAX; ++i) {
        get(1024 + i, 2);
    }
    EXPECT_EQ(GLES_SCAN_RANGES_MAX, record->scan_capacity);
    // This lookup adds the range again and so evicts one entry itself; the check after it uses the
    // newest range of the loop, which is the last in line to go.
    EXPECT_EQ(1, get(0, 32)) << "evicted as the least recently used";
    EXPECT_EQ(0, get(1024 + GLES_SCAN_RANGES_MAX - 1, 2));

    // A write over [64, 128) forgets exactly the ranges that overlap it.
    EXPECT_EQ(1, get(64, 64));
    // Range 120 to 136 overlaps the write by its first 8 bytes. The two ranges after it, 128 to
    // 144 and 32 to 64, only touch the write's ends and must survive.
    EXPECT_EQ(1, get(120, 16));
    EXPECT_EQ(1, get(128, 16));
    EXPECT_EQ(1, get(32, 32));
    const std::vector<uint8_t> bytes(64, 1);
    gles_buffer_sub_data(c, GL_ELEMENT_ARRAY_BUFFER, 64, 64, bytes.data());
    EXPECT_NO_GL_ERROR(c);
    // The two overlapping ranges come back as new entries, while the two neighbours are still
    // found.
    EXPECT_EQ(1, get(64, 64));
    EXPECT_EQ(1, get(120, 16));
    EXPECT_EQ(0, get(128, 16));
    EXPECT_EQ(0, get(32, 32));
    // A new store forgets them all.
    gles_buffer_data(c, GL_ELEMENT_ARRAY_BUFFER, 4096, nullptr, GL_STATIC_DRAW);
    EXPECT_EQ(1, get(128, 16));

    // A scan of a buffer mapped without persistence is refused.
    ASSERT_NE(nullptr, gles_map_buffer(c, GL_ELEMENT_ARRAY_BUFFER, GL_WRITE_ONLY_OES));
    cobj_surface_instance* instance = nullptr;
    // A refusal returns a nonzero value, leaves the instance pointer null and records the error on
    // the context. Once unmapped, the same call returns 0 and hands out the record's current
    // instance.
    EXPECT_NE(0, gles_buffer_get_storage_for_read(c, record, &instance));
    EXPECT_EQ(nullptr, instance);
    EXPECT_GL_ERROR(c, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_BUFFER_MAPPED);
    EXPECT_EQ(GL_TRUE, gles_unmap_buffer(c, GL_ELEMENT_ARRAY_BUFFER));
    EXPECT_EQ(0, gles_buffer_get_storage_for_read(c, record, &instance));
    EXPECT_EQ(record->instance, instance);
}

// Checks the range and alignment tests for pixel transfers through a buffer, then the transfer's
// own check of the store size. The last argument of the two check calls selects whether the error
// speaks of output or input.
TEST_F(GlesBuffer, PixelBufferChecks)
{
    gles_context* c = Create(3);
    ASSERT_NE(nullptr, c);
    gles_context_buffer* record = StoredBuffer(c, 1, 64);
    gles_context_buffer* empty = StoredBuffer(c, 2, 0);
    // Offset 64 with no bytes lies exactly at the end of the store and is accepted. Offset 60 with
    // 8 bytes ends at 68 and is refused.
    EXPECT_EQ(1, gles_pixel_buffer_check_range(c, record, 64, 0, 1));
    EXPECT_EQ(0, gles_pixel_buffer_check_range(c, record, 60, 8, 1));
    EXPECT_GL_ERROR(c, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_OUTPUT_TOO_SMALL);
    EXPECT_EQ(0, gles_pixel_buffer_check_range(c, empty, 1, 0, 0));
    EXPECT_GL_ERROR(c, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_INPUT_TOO_SMALL);
    // Offset 3 is not a multiple of 2 and is refused, while 6 is accepted below. An element size
    // of 0 is refused even at offset 4, and the exempt flag lets offset 3 through.
    EXPECT_EQ(0, gles_pixel_buffer_check_alignment(c, 3, 2, 0, 0));
    EXPECT_GL_ERROR(c, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_INPUT_MISALIGNED);
    EXPECT_EQ(0, gles_pixel_buffer_check_alignment(c, 4, 0, 0, 1));
    EXPECT_GL_ERROR(c, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_OUTPUT_MISALIGNED);
    EXPECT_EQ(1, gles_pixel_buffer_check_alignment(c, 3, 2, 1, 0)) << "exempt format";
    EXPECT_EQ(1, gles_pixel_buffer_check_alignment(c, 6, 2, 0, 1));
    EXPECT_NO_GL_ERROR(c);

    // The transfer measures the store again under its lock: one shrunk
    // since the command's checks is refused before any job reads it.
    gles_pixel_transfer_request request{};
    // Only the size is set, as the refusal comes from the size alone: 56 plus 16 is 72, more than
    // the 64 bytes stored. The call goes straight to the transfer, so no earlier check can catch
    // it.
    request.buffer_layout.size = 16;
    cmar_event* event = nullptr;
    EXPECT_EQ(0, gles_unpack_buffer_job_submit(c, record, 56, &request, &event));
    EXPECT_GL_ERROR(c, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_INPUT_TOO_SMALL);
    // A refused transfer hands out no event, so the caller has nothing to wait for or release.
    EXPECT_EQ(nullptr, event);
    EXPECT_EQ(0, gles_unpack_buffer_job_submit(c, empty, 0, &request, &event));
    EXPECT_GL_ERROR(c, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_INPUT_TOO_SMALL);
}

}  // namespace gles_buffer_test
