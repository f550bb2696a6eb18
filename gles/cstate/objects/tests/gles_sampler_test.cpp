// Sampler objects through their command bodies: the copies and unit
// bindings each context keeps, the references they hold, the wrap-default
// bytes, and the copy's sampler record following the shared word.
#include <gtest/gtest.h>

#include "gles/cstate/objects/gles_sampler.h"
#include "gles/cstate/tests/gles_state_fixture.h"

namespace gles_sampler_test {

// Drives sampler commands through one or two contexts, then reads the fields of each context's own
// copy directly, since GL queries can't show the unit mask, the reference count or the version.
// Contexts made by SharedWith see the same shared record as the context they share with, so a
// change or deletion in one can be watched from the other. A copy catches up with the shared
// record when its context looks the sampler up again, which is why the tests compare the two
// version numbers around a rebind.
class GlesSampler : public GlesStateTest {
protected:
    gles_context* SharedWith(gles_context* share)
    {
        gles_context* context = gles_context_create(device, share, 3, 2, 0, 0, 0, 0, 0);
        EXPECT_NE(nullptr, context);
        if (context != nullptr) {
            contexts.push_back(context);
        }
        return context;
    }
    static int32_t References(const gles_sampler_slave* copy)
    {
        return __atomic_load_n(&copy->base.refcount, __ATOMIC_ACQUIRE);
    }
};

TEST_F(GlesSampler, DeletingUnbindsEveryUnitOfTheCallingContextOnly)
{
    gles_context* a = Create(3);
    ASSERT_NE(nullptr, a);
    gles_context* b = SharedWith(a);
    ASSERT_NE(nullptr, b);
    GLuint s = 0;
    gles_gen_samplers(a, 1, &s);
    for (gles_context* c : {a, b}) {
        gles_bind_sampler(c, 3, s);
        gles_bind_sampler(c, 7, s);
        EXPECT_NO_GL_ERROR(c);
    }
    gles_sampler_slave* in_a = gles_sampler_bound(a, 3);
    gles_sampler_slave* in_b = gles_sampler_bound(b, 3);
    ASSERT_NE(nullptr, in_a);
    ASSERT_NE(nullptr, in_b);
    EXPECT_NE(in_a, in_b) << "one copy per context";
    EXPECT_EQ(in_a->base.object, in_b->base.object) << "one shared record";
    EXPECT_EQ(in_a, gles_sampler_bound(a, 7));
    // One mask bit per unit: units 3 and 7 give 0x08 | 0x80 = 0x88, both in the first word.
    EXPECT_EQ((1u << 3) | (1u << 7), in_a->unit_mask[0]);

    gles_delete_samplers(a, 1, &s);
    EXPECT_EQ(nullptr, gles_sampler_bound(a, 3));
    EXPECT_EQ(nullptr, gles_sampler_bound(a, 7));
    EXPECT_EQ(in_b, gles_sampler_bound(b, 3));
    EXPECT_EQ(in_b, gles_sampler_bound(b, 7));
    // The name is gone for the whole share group even though b still has the sampler bound to two
    // units.
    EXPECT_EQ(GL_FALSE, gles_is_sampler(b, s));
    // Clears one of b's two bindings: 0x88 loses bit 3 and leaves 0x80, so the copy still tracks
    // its units after the name was deleted.
    gles_bind_sampler(b, 3, 0);
    EXPECT_EQ((1u << 7), in_b->unit_mask[0]);
    EXPECT_NO_GL_ERROR(b);
}

TEST_F(GlesSampler, RebindingAfterAChangeElsewhereKeepsOneUnitReference)
{
    gles_context* a = Create(3);
    ASSERT_NE(nullptr, a);
    gles_context* b = SharedWith(a);
    ASSERT_NE(nullptr, b);
    GLuint s = 0;
    gles_gen_samplers(a, 1, &s);
    gles_bind_sampler(b, 0, s);
    gles_sampler_slave* copy = gles_sampler_bound(b, 0);
    ASSERT_NE(nullptr, copy);
    // The count with one unit bound is the baseline; a rebind that leaked its lookup reference
    // would show as held + 1.
    const int32_t held = References(copy);
    gles_bind_sampler(b, 0, s);
    EXPECT_EQ(held, References(copy)) << "the same up-to-date sampler: nothing happens";

    gles_sampler_parameteri(a, s, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    // The change made through a raises the shared version only; b's copy stays behind until b
    // binds the sampler again.
    EXPECT_NE(copy->base.version, copy->base.object->version);
    gles_bind_sampler(b, 0, s);
    EXPECT_EQ(copy, gles_sampler_bound(b, 0));
    EXPECT_EQ(held, References(copy)) << "the lookup's reference was dropped again";
    EXPECT_EQ(copy->base.version, copy->base.object->version);
    EXPECT_EQ(static_cast<int32_t>(GLES_SAMPLER_WRAP_CLAMP_TO_EDGE),
              gles_sampler_word_get(copy->record.word, GLES_SAMPLER_WRAP_S));
    EXPECT_NO_GL_ERROR(a);
    EXPECT_NO_GL_ERROR(b);
}

TEST_F(GlesSampler, FirstWrapClearsItsDefaultByteAndCountsAsAChange)
{
    gles_context* c = Create(3);
    ASSERT_NE(nullptr, c);
    GLuint s = 0;
    gles_gen_samplers(c, 1, &s);
    gles_bind_sampler(c, 0, s);
    gles_sampler_slave* copy = gles_sampler_bound(c, 0);
    ASSERT_NE(nullptr, copy);
    EXPECT_EQ(1, copy->wrap_s_default);
    EXPECT_EQ(1, copy->wrap_t_default);
    const gles_sampler_word word = copy->record.word;
    const uint32_t version = copy->base.object->version;
    gles_sampler_parameteri(c, s, GL_TEXTURE_WRAP_S, GL_REPEAT);
    EXPECT_EQ(word, copy->record.word) << "GL_REPEAT was already the wrap";
    EXPECT_EQ(0, copy->wrap_s_default);
    EXPECT_EQ(1, copy->wrap_t_default);
    // The version rises although the word is the same, because the cleared default byte is itself
    // a change other contexts must pick up.
    EXPECT_EQ(version + 1, copy->base.object->version);
    gles_sampler_parameteri(c, s, GL_TEXTURE_WRAP_S, GL_REPEAT);
    EXPECT_EQ(version + 1, copy->base.object->version) << "nothing changed the second time";
    // A refused wrap leaves the byte.
    gles_sampler_parameteri(c, s, GL_TEXTURE_WRAP_T, GL_LINEAR);
    EXPECT_GL_ERROR(c, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_PARAM_NOT_ACCEPTED);
    EXPECT_EQ(1, copy->wrap_t_default);
    // The copy's word is the packed default with the changes made.
    gles_sampler_parameterf(c, s, GL_TEXTURE_LOD_BIAS, -1.5f);
    // The bias is an 11-bit two's complement field at bit 43 in steps of 1/64: -1.5 * 64 = -96,
    // and 2048 - 96 = 1952 = 0x7A0.
    EXPECT_EQ(0x7A0u, (copy->record.word >> 43) & 0x7FF);
    gles_sampler_parameteri(c, s, GL_TEXTURE_BASE_LEVEL, 1);
    EXPECT_GL_ERROR(c, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_PNAME_NOT_ACCEPTED);
    gles_bind_sampler(c, 0, 0);
}

}  // namespace gles_sampler_test
