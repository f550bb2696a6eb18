// The entry points of every command, instantiated over a policy that
// records the calls they make instead of making them: every command on no
// context, an ES1, an ES2 and an ES3 context and a lost robust ES1 and
// ES3 one; then the entry layer's own bodies and the entries' checks.
#include <math.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "gles/api/gles_api_bodies.h"
#include "gles/api/gles_entry_rows.h"
#include "gles/api/gles_proc_table.h"
#include "gles/base/cctx_context.h"
#include "gles/cstate/state/gles_context.h"

namespace gles_entry_rows_test {
namespace {

// ---------------------------------------------------------------------------
// The recording policy.

struct RecordedCall {
    // Calls through the API table are stored under the prefix "table.", so a table slot and a
    // plain body function can never be mistaken for each other.
    std::string name;
    std::vector<uint64_t> args;  // the context first
};

// Floats are kept by their bits, tagged so that they never equal an integer.
constexpr uint64_t kFloatTag = 0xF100000000000000ull;

// Brings arguments of different types to one 64-bit form, so that calls with unlike signatures can
// be kept in one vector and compared with ==. The branch is picked from the static type: a value
// compares equal only if both sides encode it from types that take a matching branch.
template <typename T>
uint64_t Encode(T value)
{
    if constexpr (std::is_floating_point_v<T>) {
        // A double is narrowed first, so 0.25 and 0.25f encode alike, both as the tag with
        // 0x3E800000 in the low half.
        float f = static_cast<float>(value);
        uint32_t bits = 0;
        memcpy(&bits, &f, sizeof(bits));
        return kFloatTag | bits;
    } else if constexpr (std::is_pointer_v<T>) {
        return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(value));
    } else if constexpr (std::is_signed_v<T>) {
        // Sign-extended: an int -1 becomes 0xFFFFFFFFFFFFFFFF, while an unsigned 32-bit 0xFFFFFFFF
        // keeps a zero upper half. An expected negative value must therefore be encoded from a
        // signed type, as Encode(-1) does further down.
        return static_cast<uint64_t>(static_cast<int64_t>(value));
    } else {
        return static_cast<uint64_t>(value);
    }
}

// Holds what one test has recorded together with the behaviour it scripts for the recorded calls.
// Answers and peeks are keyed by the recorded name, so those for table slots need the "table."
// prefix.
struct Recorder {
    gles_context* current = nullptr;
    // In the order the calls were made; the tests depend on that order.
    std::vector<RecordedCall> calls;
    // What a recorded call answers, by name; 0 when absent.
    std::map<std::string, long long> answers;
    // Reads what a recorded call's pointers point at while they are valid.
    std::map<std::string, void (*)(const RecordedCall&)> peek;
};
// The policy is a type with static functions and has no object to keep state in, so it reaches the
// test's recorder through this pointer. The fixture sets it before a test and clears it
// afterwards; entries instantiated over Recording must run only in between, since it is
// dereferenced unchecked.
Recorder* recorder = nullptr;

// The policy handed to the entry templates. An entry asks it for the current context and routes
// its calls through call() or table_slot(), and both end in Record().
struct Recording {
    static gles_context* current()
    {
        return recorder->current;
    }
    // Fn appears only inside decltype, so it is never run, yet the compiler still checks that it
    // accepts these arguments and supplies its return type. The arguments are encoded with the
    // types the entry passes, not with Fn's parameter types.
    template <auto Fn, typename... A>
    static auto call(const char* name, A... args)
    {
        using R = decltype(Fn(args...));
        return Record<R>(name, args...);
    }
    // Slot is a pointer to a member of the API table. As in call(), the expression that goes
    // through the table is unevaluated, so no slot runs; the context is recorded as the first
    // argument like everywhere else.
    template <auto Slot, typename... A>
    static auto table_slot(const char* name, gles_context* context, A... args)
    {
        using R = decltype((context->api_table->*Slot)(context, args...));
        return Record<R>(std::string("table.") + name, context, args...);
    }

private:
    // Encodes the arguments, lets a peek look at them, stores the call and then produces the
    // scripted answer converted to the real return type. For a void function the answer step is
    // compiled out.
    template <typename R, typename... A>
    static R Record(const std::string& name, A... args)
    {
        RecordedCall call{name, {Encode(args)...}};
        // The peek has to run here, before control returns: an argument may point at a local array
        // of the caller, and the address kept in the record is then no longer valid to read.
        auto peek = recorder->peek.find(name);
        if (peek != recorder->peek.end()) {
            peek->second(call);
        }
        recorder->calls.push_back(call);
        if constexpr (!std::is_void_v<R>) {
            auto answer = recorder->answers.find(name);
            // A name without an answer yields 0, which becomes 0, false or null depending on the
            // return type. The merge attempts rely on it: an unscripted attempt reports that
            // nothing was joined, and the draw goes on to its body.
            const long long value = answer == recorder->answers.end() ? 0 : answer->second;
            if constexpr (std::is_pointer_v<R>) {
                return value == 0 ? nullptr : reinterpret_cast<R>(static_cast<uintptr_t>(value));
            } else {
                return static_cast<R>(value);
            }
        }
    }
};

// ---------------------------------------------------------------------------
// Arguments: each position gets a value of its own; pointers point into a
// zeroed scratch area, one slot per position, so that outputs can be read.

struct Scratch {
    // Sixteen argument positions of eight 64-bit words each, so every pointer argument has 64
    // bytes of its own to write into. Position i begins 64 * i bytes into the area.
    alignas(16) uint64_t slots[16][8];
};
// Global so that outputs can still be read after an entry returns. The next invocation zeroes it,
// so a test must look at its outputs before invoking another command.
Scratch scratch;

// Depends only on the type and the position, so calling it twice gives the same value. Position 2,
// for example, is 0x33 as an integer, 2.25 as a float and &scratch.slots[2][0] as a pointer; an
// entry that swaps two arguments of one type is noticed.
template <typename T>
T MakeArg(size_t i)
{
    if constexpr (std::is_floating_point_v<T>) {
        // The quarter makes each value fractional yet exactly representable, so a float that
        // passes through an integer on its way to the body would show.
        return static_cast<T>(0.25f + static_cast<float>(i));
    } else if constexpr (std::is_pointer_v<T>) {
        return reinterpret_cast<T>(&scratch.slots[i][0]);
    } else {
        return static_cast<T>(0x31 + i);
    }
}

struct Invocation {
    // The arguments the entry was given, encoded by its own parameter types, without a context.
    std::vector<uint64_t> args;
    long long result = 0;  // pointer results as their address
};

template <typename R, typename... A, size_t... I>
Invocation InvokeWith(R (*entry)(A...), std::index_sequence<I...>)
{
    // Zeroed before each call, so whatever is nonzero in the area afterwards was written during
    // that call.
    memset(&scratch, 0, sizeof(scratch));
    Invocation out;
    // MakeArg is evaluated once here and again for the call below; because it has no state, both
    // see the same values.
    out.args = {Encode(MakeArg<A>(I))...};
    if constexpr (std::is_void_v<R>) {
        entry(MakeArg<A>(I)...);
    } else if constexpr (std::is_pointer_v<R>) {
        out.result = static_cast<long long>(reinterpret_cast<uintptr_t>(entry(MakeArg<A>(I)...)));
    } else {
        // Going through a signed 64-bit integer keeps a location of -1 as -1, which is what
        // kNoEffectLOCATION is compared with.
        out.result = static_cast<long long>(entry(MakeArg<A>(I)...));
    }
    return out;
}

// Deduces the signature from the entry's address and numbers its parameters 0, 1, 2 and so on, so
// the table of commands needs no argument lists.
template <typename R, typename... A>
Invocation Invoke(R (*entry)(A...))
{
    return InvokeWith(entry, std::index_sequence_for<A...>{});
}

// ---------------------------------------------------------------------------
// Every exported command, from the command list.

struct Command {
    const char* name;
    uint32_t id;
    // Decides which API the context must have; the walk below works out from it whether a command
    // is refused.
    gles_api_gate_kind gate;
    // A bit set: bit 0 means the entry flushes pending uploads before the gate, bit 1 that it
    // flushes deferred draws after the gate.
    uint32_t steps;
    // What the entry returns when it has no context or its gate refuses the command.
    long long no_effect;
    // Whether gles_entry_row is specialised for the command's tag. Commands without a row are
    // expected to report themselves as placeholders.
    bool has_row;
    // False for the GLES_API_UNLISTED entries, whose ids are not looked up in the name table.
    bool listed;
    // Captureless lambdas convert to this plain function pointer, so commands with different
    // signatures fit in one array.
    Invocation (*invoke)();
};

// The macros below paste the list's result word onto kNoEffect, so a new result word in the list
// needs a constant of that name here.
constexpr long long kNoEffectVOID = 0;
constexpr long long kNoEffectVALUE = 0;
constexpr long long kNoEffectPOINTER = 0;
// Not 0, because 0 is a valid uniform or attribute location in OpenGL ES.
constexpr long long kNoEffectLOCATION = -1;

// Turns one line of the command list into one Command. The return type, parameters and arguments
// of the list go unused here: Invoke takes the signature from the instantiated entry itself.
#define GLES_API(id, name, gate, result, steps, ret, params, args)                                                  \
    {#name,         id,   GLES_GATE_##gate, steps, kNoEffect##result, gles_entry_row<gles_tag_##name>::defined, true, \
     [] { return Invoke(&gles_entry_##name<Recording>); }},
#define GLES_API_UNLISTED(id, name, gate, result, steps, ret, params, args)                                          \
    {#name,         id,   GLES_GATE_##gate, steps, kNoEffect##result, gles_entry_row<gles_tag_##name>::defined, false, \
     [] { return Invoke(&gles_entry_##name<Recording>); }},
// The included list expands into initialisers through the two macros above, so they must be
// defined before this point. Each command in the list thereby has its entry instantiated over the
// recording policy.
const Command kCommands[] = {
#include "gles/api/gles_api_names.inc"
};

// ---------------------------------------------------------------------------
// What each command is expected to call, from the naming rule of GL bodies:
// "gles_" and the command in lower case with underscores, without the "gl"
// prefix and the extension suffix ("2D" and "3D" are one word) — and the
// commands that the rule does not name.

std::string BodyByRule(std::string name)
{
    // Drops the "gl". With the suffix and word steps that follow, glTexStorage2DEXT becomes
    // TexStorage2DEXT, then TexStorage2D, then gles_tex_storage_2d.
    name = name.substr(2);
    // At most one suffix is removed, and never the whole name.
    for (const char* suffix : {"EXT", "OES", "KHR", "OVR", "QX"}) {
        const size_t n = strlen(suffix);
        if (name.size() > n && name.compare(name.size() - n, n, suffix) == 0) {
            name.resize(name.size() - n);
            break;
        }
    }
    std::string out = "gles";
    for (size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        // Only a 2 or 3 directly before a D opens a word. Other digits stay attached to the
        // letters before them, so Uniform4i gives uniform4i.
        const bool word_2d = (c == '2' || c == '3') && i + 1 < name.size() && name[i + 1] == 'D';
        // The cast matters: the cctype functions are undefined for negative values other than EOF,
        // and plain char may be signed.
        const bool upper = std::isupper(static_cast<unsigned char>(c)) != 0;
        const char before = i > 0 ? name[i - 1] : '\0';
        const char after = i + 1 < name.size() ? name[i + 1] : '\0';
        const bool starts_word =
            i == 0 || word_2d ||
            (upper && !(before == '2' || before == '3') &&
             (std::islower(static_cast<unsigned char>(before)) != 0 ||
              std::isdigit(static_cast<unsigned char>(before)) != 0 ||
              (std::isupper(static_cast<unsigned char>(before)) != 0 &&
               std::islower(static_cast<unsigned char>(after)) != 0)));
        if (starts_word) {
            out += '_';
        }
        out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return out;
}

// An empty string means that the command calls no body at all. Names with "table." are reached
// through the context's API table instead of being called directly.
const std::map<std::string, std::string> kBodyNotByRule = {
    {"glActiveTexture", "table.set_active_texture"},
    {"glDisable", "table.disable"},
    {"glEnable", "table.enable"},
    {"glGetBooleanv", "table.get_booleanv"},
    {"glGetFloatv", "table.get_floatv"},
    {"glGetIntegerv", "table.get_integerv"},
    {"glGetPointerv", "table.get_pointerv"},
    {"glGetPointervKHR", "table.get_pointerv_khr"},
    {"glGetString", "table.get_string"},
    {"glHint", "table.hint"},
    {"glIsEnabled", "table.is_enabled"},
    {"glBlendBarrier", ""},
    {"glBlendBarrierKHR", ""},
    {"glClearDepthf", "gles_set_clear_depth"},
    {"glClearDepthfOES", "gles_set_clear_depth"},
    {"glTexParameteri", "gles_tex_parameter"},
    {"glFenceSync", "gles_fence_sync_cmd"},
    {"glDrawArrays", "gles_draw_arrays_coalesce"},
    {"glDrawElements", "gles_draw_elements_coalesce"},
    {"glDrawElementsBaseVertex", "gles_draw_elements_base_vertex_coalesce"},
    {"glDrawElementsBaseVertexEXT", "gles_draw_elements_base_vertex_coalesce"},
    {"glDrawElementsBaseVertexOES", "gles_draw_elements_base_vertex_coalesce"},
    {"glCompressedTexImage3DOES", "gles_compressed_tex_image_3d_oes"},
    {"glCompressedTexSubImage3DOES", "gles_compressed_tex_sub_image_3d_oes"},
    {"glCopyTexSubImage3DOES", "gles_copy_tex_sub_image_3d_oes"},
    {"glFramebufferTexture2DMultisampleEXT", "gles_framebuffer_texture_2d_multisample_ext"},
    {"glFramebufferTexture3DOES", "gles_framebuffer_texture_3d_oes"},
    {"glFramebufferTextureMultiviewOVR", "gles_framebuffer_texture_multiview_ovr"},
    {"glFramebufferTextureMultisampleMultiviewOVR", "gles_framebuffer_texture_multisample_multiview_ovr"},
    {"glTexImage3DOES", "gles_tex_image_3d_oes"},
    {"glTexSubImage3DOES", "gles_tex_sub_image_3d_oes"},
    {"glRenderbufferStorageMultisampleEXT", "gles_renderbuffer_storage_multisample_ext"},
    {"glEGLImageTargetRenderbufferStorageOES", "gles_egl_image_target_renderbuffer_storage_oes"},
    {"glRenderbufferHintQX", "gles_renderbuffer_hint_qx"},
    {"glTexStorage2DMultisample", "gles_tex_storage_multisample"},
    {"glTexStorage3DMultisample", "gles_tex_storage_multisample"},
    {"glTexStorage3DMultisampleOES", "gles_tex_storage_multisample"},
    {"glFrameBufferBindShadingRateImage", "gles_set_shading_rate_image"},
    {"glShadingRate", "gles_set_shading_rate"},
    {"glShadingRateCombinerOps", "gles_set_shading_rate_combiner"},
    {"glShadingRateMode", "gles_set_shading_rate_mode"},
};

// The OpenGL ES 1.1 extensions that have no core command of the same name
// keep the suffix in their bodies' names.
const char* const kOesOnlyFamilies[] = {"PaletteMatrix", "PaletteFrom", "QueryMatrix", "DrawTex", "TexGen",
                                        "PointSizePointer", "WeightPointer", "MatrixIndexPointer"};

// The exceptions are tried first, then the families, then the plain rule. For glDrawTexfOES the
// rule strips the suffix and gives gles_draw_texf, and the family match puts it back as
// gles_draw_texf_oes.
std::string ExpectedBody(const std::string& name)
{
    auto found = kBodyNotByRule.find(name);
    if (found != kBodyNotByRule.end()) {
        return found->second;
    }
    for (const char* family : kOesOnlyFamilies) {
        // Matched anywhere in the name, so a family also covers commands that have another word in
        // front of it.
        if (name.find(family) != std::string::npos) {
            return BodyByRule(name) + "_oes";
        }
    }
    return BodyByRule(name);
}

// The constant argument some entries add after their own.
const std::map<std::string, uint64_t> kAddedArgument = {
    {"glFinish", 1},        {"glFlush", 1},         {"glFenceSync", 1},    {"glClientWaitSync", 1},
    {"glWaitSync", 1},      {"glTexStorage2D", 0},  {"glTexStorage2DEXT", 0}, {"glBindImageTexture", 0},
    // ES1: the number of values the body may copy, or the output's size.
    {"glLightfv", 4},       {"glMaterialfv", 4},    {"glLightModelfv", 4}, {"glGetMaterialfv", 4},
    {"glGetMaterialxv", 4}, {"glGetMaterialxvOES", 4}, {"glTexEnvfv", 4},  {"glPointParameterfv", 3},
    {"glPointParameterxv", 3}, {"glPointParameterxvOES", 3}, {"glClipPlanef", 4}, {"glClipPlanefOES", 4},
    {"glGetClipPlanef", 16}, {"glGetClipPlanefOES", 16},
    // The walk's made-up pname is not GL_FOG_COLOR: one value.
    {"glFogfv", 1},
};

// The draws that try to join the pending merged batch first.
const std::map<std::string, std::string> kMergeAttempt = {
    {"glDrawArrays", "gles_draw_arrays_try_merge"},
    {"glDrawElements", "gles_draw_elements_try_merge"},
    {"glDrawElementsBaseVertex", "gles_draw_elements_base_vertex_try_merge"},
    {"glDrawElementsBaseVertexEXT", "gles_draw_elements_base_vertex_try_merge"},
    {"glDrawElementsBaseVertexOES", "gles_draw_elements_base_vertex_try_merge"},
};

// Entries that check their target themselves: the walk's made-up targets
// are refused with GL_INVALID_ENUM, GLES_MESSAGE_TARGET_NOT_ACCEPTED.  The
// packing entries pass an array in place of their four values.
const std::set<std::string> kTargetChecked = {"glTexStorage2DMultisample", "glTexStorage3DMultisample",
                                              "glTexStorage3DMultisampleOES", "glSetFramebufferDamageRegionQX"};
// For these the walk checks only which body is called, because the recorded argument is an array's
// address and not the entry's own values. The values are checked in FourIntegerUniformsArePacked.
const std::set<std::string> kPacksFourValues = {"glUniform4i", "glUniform4ui"};

// ---------------------------------------------------------------------------

enum class Kind { None, Es1, Es2, Es3, LostRobust, LostRobustEs1 };

const char* KindName(Kind kind)
{
    switch (kind) {
    case Kind::None:
        return "no context";
    case Kind::Es1:
        return "ES1";
    case Kind::Es2:
        return "ES2";
    case Kind::Es3:
        return "ES3";
    case Kind::LostRobust:
        return "lost robust ES3";
    case Kind::LostRobustEs1:
        return "lost robust ES1";
    }
    // Reached only for a value that is none of the enumerators.
    return "?";
}

// Gives each test a context, a share group and a recorder of its own. A test normally calls
// UseContext, runs an entry or a body, and then reads the result through Calls, CallNames and
// ExpectError.
class GlesEntryRows : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The global points into this fixture, so TearDown has to clear it before the fixture is
        // destroyed.
        recorder = &rec;
        driver = std::make_unique<cctx_context>();
        // On by default, so that entries with the upload step really record their flush. Tests
        // that count calls exactly may have to switch it off.
        driver->application_flags = kGlesAppFlagFlushUploads;
    }
    void TearDown() override
    {
        recorder = nullptr;
    }
    // Starts over with a fresh context, share group and call list. The driver's application flags
    // and the recorder's answers and peeks are kept, so a test that changes those must undo it
    // itself when later cases depend on the defaults.
    void UseContext(Kind kind)
    {
        context = gles_context{};
        group = gles_share_group{};
        context.driver_context = driver.get();
        context.share_group = &group;
        const bool es1 = kind == Kind::Es1 || kind == Kind::LostRobustEs1;
        context.api_version = es1 ? GLES_API_ES1 : GLES_API_ES2;
        // ES2 and ES3 share the API value GLES_API_ES2 and differ only in the minor version: 0 for
        // ES2 and 2 for ES3, the lost ES3 context included. ES1 contexts use 1.
        context.minor_version = kind == Kind::Es2 ? 0 : (es1 ? 1 : 2);
        context.api_table = es1 ? gles1_api_table_get() : gles2_api_table_get();
        // The loss is recorded on the share group and the robust access on the context; the lost
        // kinds need both.
        if (kind == Kind::LostRobust || kind == Kind::LostRobustEs1) {
            context.robust_access = 1;
            group.lost = 1;
        }
        // For Kind::None the context object is still reset, but entries see null. A test can then
        // check that the object was left untouched.
        rec.current = kind == Kind::None ? nullptr : &context;
        rec.calls.clear();
    }
    // The recorded calls without the context argument each starts with.
    std::vector<RecordedCall> Calls()
    {
        std::vector<RecordedCall> out;
        // Copied on purpose: the context argument is erased from the copy, and rec.calls stays
        // whole for another look. Indices into the result are therefore one lower than those a
        // peek sees.
        for (RecordedCall call : rec.calls) {
            EXPECT_FALSE(call.args.empty()) << call.name;
            // Erasing the first element of an empty vector is undefined, so a call without
            // arguments is reported above and then kept as it is.
            if (!call.args.empty()) {
                EXPECT_EQ(call.args[0], Encode(&context)) << call.name << " gets the context first";
                call.args.erase(call.args.begin());
            }
            out.push_back(call);
        }
        return out;
    }
    std::vector<std::string> CallNames()
    {
        std::vector<std::string> out;
        for (const RecordedCall& call : rec.calls) {
            out.push_back(call.name);
        }
        return out;
    }
    // Checks the context's pending error and then clears it, so that the next check on the same
    // context sees only errors raised since.
    void ExpectError(uint32_t kind, gles_message_id message)
    {
        EXPECT_EQ(context.error_kind, kind);
        EXPECT_EQ(context.error_message, message);
        context.error_kind = 0;
        context.error_message = GLES_MESSAGE_NO_ERROR;
    }

    Recorder rec;
    std::unique_ptr<cctx_context> driver;
    // Its address takes part in the checks, since Calls compares the first argument of each record
    // with it. Bodies called directly by a test must be given this object.
    gles_context context{};
    gles_share_group group{};
};

// Every command has a row.
TEST_F(GlesEntryRows, TheTablesCoverEveryCommand)
{
    size_t es1 = 0;
    for (const Command& c : kCommands) {
        SCOPED_TRACE(c.name);
        es1 += c.gate == GLES_GATE_ES1 ? 1 : 0;
        EXPECT_TRUE(c.has_row);
        // Unlisted commands are left out here, but they still need a row and still count towards
        // the ES1 total.
        if (c.listed) {
            EXPECT_STREQ(gles_api_name(c.id), c.name) << "the id is the command's row";
        }
    }
    // A fixed total, which has to change together with the command list whenever an ES1-only
    // command is added or removed.
    EXPECT_EQ(es1, 173u) << "the commands only OpenGL ES 1.1 contexts accept";
}

TEST_F(GlesEntryRows, EveryCommandOnEveryKindOfContext)
{
    // Each command is run on each of these kinds, and the recorded calls are matched in sequence:
    // merge attempt, upload flush, gate, deferred-draw flush, body.
    const Kind kinds[] = {Kind::None, Kind::Es1, Kind::Es2, Kind::Es3, Kind::LostRobust, Kind::LostRobustEs1};
    for (const Command& c : kCommands) {
        const std::string name = c.name;
        for (Kind kind : kinds) {
            SCOPED_TRACE(name + " on " + KindName(kind));
            UseContext(kind);
            // A marker put in place before the call: it must survive when there is no context and
            // be replaced by the command's id otherwise.
            context.current_api_id = 9999;
            const Invocation in = c.invoke();

            if (kind == Kind::None) {
                EXPECT_TRUE(rec.calls.empty());
                EXPECT_EQ(in.result, c.no_effect);
                EXPECT_EQ(context.current_api_id, 9999u);
                continue;
            }
            std::vector<RecordedCall> calls = Calls();
            size_t next = 0;
            // Steps through the recorded calls in order. A wrong name still uses up its call, so
            // one mismatch does not shift the later checks; a missing call is reported and yields
            // null, which callers must test.
            auto take = [&](const std::string& expected) -> const RecordedCall* {
                if (next >= calls.size()) {
                    ADD_FAILURE() << "missing call " << expected;
                    return nullptr;
                }
                EXPECT_EQ(calls[next].name, expected);
                return &calls[next++];
            };
            // Merge attempt before anything else, with the entry's arguments.
            auto merge = kMergeAttempt.find(name);
            // No answer is scripted in this test, so the attempt returns 0 and the draw continues.
            // It is expected on ES1 and lost contexts as well, because it comes before the gate.
            if (merge != kMergeAttempt.end()) {
                const RecordedCall* call = take(merge->second);
                if (call != nullptr) {
                    EXPECT_EQ(call->args, in.args);
                }
            }
            // Checked ahead of the gate's outcome: a refused command records its id too.
            EXPECT_EQ(context.current_api_id, c.id) << "the command's id is recorded";
            // This flush comes before the gate, so it is expected even from commands that are then
            // refused.
            if ((c.steps & 1) != 0) {
                take("gles_flush_pending_uploads");
            }
            const bool es1_context = kind == Kind::Es1 || kind == Kind::LostRobustEs1;
            const bool lost = kind == Kind::LostRobust || kind == Kind::LostRobustEs1;
            // ES1 commands have no lost test: only the API decides.
            const bool refused_lost = lost && (c.gate == GLES_GATE_BOTH || c.gate == GLES_GATE_ES2);
            // Loss takes precedence over the version. An ES2-only command on the lost ES1 context
            // reports the lost context, not a version mismatch; an ES1-only command on the lost
            // ES3 context reports the mismatch, and on the lost ES1 context it runs.
            const bool refused_version =
                !refused_lost && ((c.gate == GLES_GATE_ES2 && es1_context) || (c.gate == GLES_GATE_ES1 && !es1_context));
            if (refused_version || refused_lost) {
                if (refused_lost) {
                    ExpectError(GLES_ERROR_CONTEXT_LOST, GLES_MESSAGE_CONTEXT_LOST);
                } else {
                    ExpectError(GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_VERSION_MISMATCH);
                }
                // In particular, a refused command must not flush the deferred draws, since that
                // step belongs after the gate.
                EXPECT_EQ(next, calls.size()) << "nothing after a refusing gate";
                EXPECT_EQ(in.result, c.no_effect);
                continue;
            }
            if ((c.steps & 2) != 0) {
                take("gles_draw_flush_deferred_cb");
            }
            // A command without a row is a placeholder of its own.
            const std::string body = c.has_row ? ExpectedBody(name) : "gles_placeholder_report";
            // The target is the first argument, so the walk passes 0x31. The refusal comes after
            // both flush steps and replaces the call of the body.
            if (kTargetChecked.count(name) != 0) {
                ExpectError(GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_TARGET_NOT_ACCEPTED);
            } else if (!c.has_row) {
                const RecordedCall* call = take(body);
                if (call != nullptr) {
                    EXPECT_EQ(call->args, std::vector<uint64_t>{GLES_PLACEHOLDER_FAILS});
                }
                EXPECT_EQ(in.result, c.no_effect);
            } else if (!body.empty()) {
                // Commands whose expected body is the empty string skip this branch; for them the
                // final count alone proves that nothing was called.
                const RecordedCall* call = take(body);
                if (call != nullptr && kPacksFourValues.count(name) == 0) {
                    // A body gets the entry's arguments unchanged and in order, followed by the
                    // added constant if there is one. glFinish has no parameters, so its body is
                    // expected to receive just 1 after the context.
                    std::vector<uint64_t> expected = in.args;
                    auto added = kAddedArgument.find(name);
                    if (added != kAddedArgument.end()) {
                        expected.push_back(added->second);
                    }
                    EXPECT_EQ(call->args, expected);
                }
                ExpectError(GLES_ERROR_NONE, GLES_MESSAGE_NO_ERROR);
            }
            // Catches surplus calls, such as a flush that the command's steps do not announce.
            EXPECT_EQ(next, calls.size()) << "no other call";
        }
    }
}

// On a lost robust context the polled queries end the polling; refused for
// the API version they leave their outputs alone.
TEST_F(GlesEntryRows, LostContextOutputsOfTheQueryAndSyncGetters)
{
    // An argument position doubles as an index into the scratch slots, because MakeArg points
    // argument i at slot i. Position 0 can stand for "no length output", as none of these commands
    // has an output there.
    struct Case {
        const char* name;
        size_t output;  // argument position written
        size_t bytes;
        uint64_t value;
        size_t length_output;  // 0: none
    };
    const Case cases[] = {
        {"glGetQueryObjectuiv", 2, 4, 1, 0},          {"glGetQueryObjectuivEXT", 2, 4, 1, 0},
        {"glGetQueryObjectivEXT", 2, 4, 1, 0},        {"glGetQueryObjecti64vEXT", 2, 8, 1, 0},
        {"glGetQueryObjectui64vEXT", 2, 8, 1, 0},     {"glGetSynciv", 4, 4, GL_SIGNALED, 3},
    };
    for (const Case& k : cases) {
        const Command* command = nullptr;
        for (const Command& c : kCommands) {
            if (strcmp(c.name, k.name) == 0) {
                command = &c;
            }
        }
        // Must be fatal, since the pointer is used right below.
        ASSERT_NE(command, nullptr) << k.name;
        // Three outcomes are compared: the lost context writes the value, ES1 is refused for its
        // version and writes nothing, and on ES3 the body is merely recorded, so the output stays
        // zero as well.
        for (Kind kind : {Kind::LostRobust, Kind::Es1, Kind::Es3}) {
            SCOPED_TRACE(std::string(k.name) + " on " + KindName(kind));
            UseContext(kind);
            command->invoke();
            uint64_t written = 0;
            // Copies only as many bytes as the output's type has, into a variable that starts at
            // zero, so that 4-byte and 8-byte outputs can be compared alike.
            memcpy(&written, &scratch.slots[k.output][0], k.bytes);
            EXPECT_EQ(written, kind == Kind::LostRobust ? k.value : 0u);
            EXPECT_EQ(scratch.slots[k.output][1], 0u) << "nothing past the value";
            if (k.length_output != 0) {
                // When the value is written the length reports one value; otherwise it keeps the
                // zero from the scratch reset.
                EXPECT_EQ(scratch.slots[k.length_output][0], kind == Kind::LostRobust ? 1u : 0u);
            }
        }
    }
    // No values pointer: glGetSynciv leaves the length alone too.
    UseContext(Kind::LostRobust);
    GLsizei length = 7;
    gles_entry_glGetSynciv<Recording>(nullptr, GL_SYNC_STATUS, 1, &length, nullptr);
    EXPECT_EQ(length, 7);
    // Starts at 7 so that the write is visible: the lost context replaces it with 1, the "result
    // available" answer that ends a polling loop.
    GLuint64 result = 7;
    gles_entry_glGetQueryObjectui64vEXT<Recording>(1, GL_QUERY_RESULT, &result);
    EXPECT_EQ(result, 1u);
    gles_entry_glGetQueryObjectuiv<Recording>(1, GL_QUERY_RESULT, nullptr);  // nothing to fill
}

TEST_F(GlesEntryRows, MergedBatchesAndTheUploadFlag)
{
    // A draw that joins the batch returns at once: no id, no flush, no body.
    UseContext(Kind::Es3);
    context.current_api_id = 151;
    // A nonzero answer tells the entry that the draw was taken into the pending batch.
    rec.answers["gles_draw_elements_try_merge"] = 1;
    gles_entry_glDrawElements<Recording>(GL_TRIANGLES, 3, GL_UNSIGNED_SHORT, nullptr);
    EXPECT_EQ(CallNames(), std::vector<std::string>{"gles_draw_elements_try_merge"});
    EXPECT_EQ(context.current_api_id, 151u);
    // Answers outlive UseContext. Left in place, this one would make the glDrawElements case below
    // return early as joined instead of showing whether it closes the batch.
    rec.answers.clear();

    // A pending batch closes on any other command, glGetError included, but
    // not on another spelling of the base-vertex draw.
    struct Case {
        // Stored as the context's merged_api_id: the id that a command's own is weighed against
        // when the entry decides whether the batch may stay open.
        uint32_t batch_id;
        void (*command)();
        bool closes;
    };
    const Case cases[] = {
        {151, [] { gles_entry_glGetError<Recording>(); }, true},
        {151, [] { gles_entry_glDrawElements<Recording>(GL_TRIANGLES, 3, GL_UNSIGNED_SHORT, nullptr); }, false},
        {151, [] { gles_entry_glDrawArrays<Recording>(GL_TRIANGLES, 0, 3); }, true},
        {152, [] { gles_entry_glDrawElementsBaseVertexEXT<Recording>(GL_TRIANGLES, 3, GL_UNSIGNED_SHORT, nullptr, 1); },
         false},
        {152, [] { gles_entry_glDrawElementsBaseVertexOES<Recording>(GL_TRIANGLES, 3, GL_UNSIGNED_SHORT, nullptr, 1); },
         false},
        {152, [] { gles_entry_glDrawElementsInstancedBaseVertex<Recording>(GL_TRIANGLES, 3, GL_UNSIGNED_SHORT, nullptr, 2, 1); },
         true},
        {147, [] { gles_entry_glUseProgram<Recording>(1); }, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.batch_id);
        UseContext(Kind::Es3);
        // The count and the id together pose as a pending batch of two draws; no real batch exists
        // behind them.
        context.merged_count = 2;
        context.merged_api_id = static_cast<int32_t>(k.batch_id);
        k.command();
        const std::vector<std::string> names = CallNames();
        // Searched by name instead of by position, since the other steps of the command are
        // recorded as well.
        const bool closed = std::find(names.begin(), names.end(), "gles_draw_flush_merged") != names.end();
        EXPECT_EQ(closed, k.closes);
    }

    // Without the application flag no upload flush is made.
    UseContext(Kind::Es3);
    driver->application_flags = 0;
    gles_entry_glClear<Recording>(GL_COLOR_BUFFER_BIT);
    // The fresh context has no merged batch either, so nothing but the body remains.
    EXPECT_EQ(CallNames(), std::vector<std::string>{"gles_clear"});
}

TEST_F(GlesEntryRows, TargetChecksMadeInTheEntry)
{
    struct Case {
        const char* what;
        Kind kind;
        void (*command)();
        bool accepted;
        // The arguments the body should get, without the context.
        std::vector<uint64_t> body_args;
    };
    // Static, so that the captureless lambdas below can use it and still convert to function
    // pointers.
    static const GLint rects[8] = {};
    const uint64_t rects_address = Encode(&rects[0]);
    // The 2D entry shares the 3D body and supplies a depth of 1 between the height 8 and the last
    // flag. The damage entry drops its target and hands over the rectangles before their count,
    // hence the rectangles' address followed by 2.
    const Case cases[] = {
        {"2D multisample", Kind::Es3,
         [] { gles_entry_glTexStorage2DMultisample<Recording>(GL_TEXTURE_2D_MULTISAMPLE, 4, GL_RGBA8, 16, 8, GL_TRUE); },
         true, {GL_TEXTURE_2D_MULTISAMPLE, 4, GL_RGBA8, 16, 8, 1, GL_TRUE}},
        {"2D multisample, 2D target", Kind::Es3,
         [] { gles_entry_glTexStorage2DMultisample<Recording>(GL_TEXTURE_2D, 4, GL_RGBA8, 16, 8, GL_TRUE); }, false, {}},
        {"2D multisample, array target", Kind::Es3,
         [] { gles_entry_glTexStorage2DMultisample<Recording>(GL_TEXTURE_2D_MULTISAMPLE_ARRAY, 4, GL_RGBA8, 16, 8, 0); },
         false, {}},
        {"3D multisample", Kind::Es3,
         [] { gles_entry_glTexStorage3DMultisample<Recording>(GL_TEXTURE_2D_MULTISAMPLE_ARRAY, 2, GL_RGBA8, 4, 4, 3, 0); },
         true, {GL_TEXTURE_2D_MULTISAMPLE_ARRAY, 2, GL_RGBA8, 4, 4, 3, 0}},
        {"3D multisample OES, 2D multisample target", Kind::Es3,
         [] { gles_entry_glTexStorage3DMultisampleOES<Recording>(GL_TEXTURE_2D_MULTISAMPLE, 2, GL_RGBA8, 4, 4, 3, 0); },
         false, {}},
        {"3D multisample OES", Kind::Es3,
         [] { gles_entry_glTexStorage3DMultisampleOES<Recording>(GL_TEXTURE_2D_MULTISAMPLE_ARRAY, 2, GL_RGBA8, 4, 4, 3, 1); },
         true, {GL_TEXTURE_2D_MULTISAMPLE_ARRAY, 2, GL_RGBA8, 4, 4, 3, 1}},
        {"damage region, framebuffer, ES1", Kind::Es1,
         [] { gles_entry_glSetFramebufferDamageRegionQX<Recording>(GL_FRAMEBUFFER, 2, rects); }, true,
         {rects_address, 2}},
        {"damage region, draw framebuffer", Kind::Es2,
         [] { gles_entry_glSetFramebufferDamageRegionQX<Recording>(GL_DRAW_FRAMEBUFFER, 1, rects); }, true,
         {rects_address, 1}},
        {"damage region, read framebuffer", Kind::Es2,
         [] { gles_entry_glSetFramebufferDamageRegionQX<Recording>(GL_READ_FRAMEBUFFER, 1, rects); }, false, {}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        UseContext(k.kind);
        // With the upload flush out of the way, an accepted command records exactly its body call.
        driver->application_flags = 0;
        k.command();
        std::vector<RecordedCall> calls = Calls();
        if (k.accepted) {
            ASSERT_EQ(calls.size(), 1u);
            EXPECT_EQ(calls[0].args, k.body_args);
            ExpectError(GLES_ERROR_NONE, GLES_MESSAGE_NO_ERROR);
        } else {
            EXPECT_TRUE(calls.empty());
            ExpectError(GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_TARGET_NOT_ACCEPTED);
        }
    }
}

// glUniform4i and glUniform4ui hand their values over as one array.
TEST_F(GlesEntryRows, FourIntegerUniformsArePacked)
{
    // Static because a peek is a plain function pointer, so its lambda cannot capture a local
    // variable.
    static std::vector<uint32_t> seen;
    // A peek sees the whole record: index 0 is the context, 1 the location and 2 the address of
    // the packed array. One lambda serves both commands, reading the signed values by their bits.
    rec.peek["gles_uniform4i"] = rec.peek["gles_uniform4ui"] = [](const RecordedCall& call) {
        const auto* values = reinterpret_cast<const uint32_t*>(static_cast<uintptr_t>(call.args[2]));
        seen.assign(values, values + 4);
        // The location goes in front, so one comparison covers it and the four values.
        seen.insert(seen.begin(), static_cast<uint32_t>(call.args[1]));
    };
    UseContext(Kind::Es3);
    gles_entry_glUniform4i<Recording>(5, -1, 2, -3, 4);
    // As unsigned bits, -1 is 0xFFFFFFFF and -3 is 0xFFFFFFFD.
    EXPECT_EQ(seen, (std::vector<uint32_t>{5, 0xFFFFFFFFu, 2, 0xFFFFFFFDu, 4}));
    gles_entry_glUniform4ui<Recording>(6, 7, 8, 9, 0xFFFFFFFFu);
    EXPECT_EQ(seen, (std::vector<uint32_t>{6, 7, 8, 9, 0xFFFFFFFFu}));
}

// ---------------------------------------------------------------------------
// The entry layer's own bodies.

TEST_F(GlesEntryRows, MinSampleShadingClampsAndAlwaysMarksDirty)
{
    // Pairs of the value given and the value stored. NaN ends up as 1.0; since comparisons with
    // NaN are false, this hangs on how the clamp orders its tests, and a rewritten clamp can
    // easily change it.
    const std::pair<float, float> cases[] = {{2.0f, 1.0f}, {-1.0f, 0.0f}, {0.0f, 0.0f},
                                             {0.5f, 0.5f}, {1.0f, 1.0f},  {NAN, 1.0f}};
    for (const auto& [value, stored] : cases) {
        SCOPED_TRACE(value);
        UseContext(Kind::Es3);
        context.min_sample_shading = stored;  // unchanged still marks
        // One unrelated bit is set beforehand: the expected 0x81 shows that the body adds 0x80 and
        // keeps what was already marked.
        context.dirty_state = 0x1;
        gles_min_sample_shading_with<Recording>(&context, value);
        EXPECT_EQ(context.min_sample_shading, stored);
        EXPECT_EQ(context.dirty_state, 0x81u);
        EXPECT_EQ(CallNames(), std::vector<std::string>{"gles_draw_flush_deferred_cb"});
    }
}

TEST_F(GlesEntryRows, BlendColorUpdatesFromTheFirstDifferingState)
{
    struct Case {
        const char* what;
        // A count from the first state on, so 7 leaves only the last of eight to differ and 8
        // leaves none.
        uint32_t already_set;  // states 0..n-1 hold the new colour
        float colour[4];
        bool flushes;
    };
    // A change in any state asks for a flush, even in the last one alone. NaN is unequal to
    // itself, so a NaN colour counts as a change although all states already hold it.
    const Case cases[] = {
        {"all set", 8, {0.1f, 0.2f, 0.3f, 0.4f}, false},
        {"none set", 0, {0.1f, 0.2f, 0.3f, 0.4f}, true},
        {"the last differs", 7, {0.1f, 0.2f, 0.3f, 0.4f}, true},
        {"alpha differs only", 0, {0.0f, 0.0f, 0.0f, 0.5f}, true},
        {"NaN never equals", 8, {NAN, 0.0f, 0.0f, 0.0f}, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        UseContext(Kind::Es3);
        for (uint32_t i = 0; i < k.already_set; ++i) {
            cblend_state_set_constant_color(&context.blend_states[i], k.colour[0], k.colour[1], k.colour[2],
                                            k.colour[3]);
        }
        gles_blend_color_with<Recording>(&context, k.colour[0], k.colour[1], k.colour[2], k.colour[3]);
        // One flush at most, however many states are updated.
        EXPECT_EQ(CallNames().size(), k.flushes ? 1u : 0u);
        for (uint32_t i = 0; i < CBLEND_STATE_COUNT; ++i) {
            const float* c = cblend_state_get_constant_color(&context.blend_states[i]);
            // Compares bytes, not floats, because the NaN case would fail under ==.
            EXPECT_EQ(memcmp(c, k.colour, sizeof(k.colour)), 0) << "state " << i;
        }
    }
}

TEST_F(GlesEntryRows, ClearBufferfi)
{
    static gles_clear_value seen;
    // Index 2 is the address of the clear record, after the context and the mask. The record is
    // copied while the call is being made, for use after the body returns.
    rec.peek["gles_clear_masked"] = [](const RecordedCall& call) {
        seen = *reinterpret_cast<const gles_clear_value*>(static_cast<uintptr_t>(call.args[2]));
    };
    struct Case {
        GLenum buffer;
        GLint drawbuffer;
        GLint stencil;
        uint32_t error;
        gles_message_id message;
        uint8_t stencil_cleared;
    };
    // The buffer is tested before the draw buffer: GL_DEPTH with draw buffer 1 reports the buffer.
    // The stencil value is cut to its low eight bits, so 0x1FF clears to 0xFF and 0x80 stays as it
    // is.
    const Case cases[] = {
        {GL_DEPTH, 0, 0, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_INVALID_BUFFER, 0},
        {GL_DEPTH, 1, 0, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_INVALID_BUFFER, 0},
        {GL_DEPTH_STENCIL, 1, 0, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_INVALID_DRAWBUFFER, 0},
        {GL_DEPTH_STENCIL, -1, 0, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_INVALID_DRAWBUFFER, 0},
        {GL_DEPTH_STENCIL, 0, 0x1FF, GLES_ERROR_NONE, GLES_MESSAGE_NO_ERROR, 0xFF},
        {GL_DEPTH_STENCIL, 0, 0x80, GLES_ERROR_NONE, GLES_MESSAGE_NO_ERROR, 0x80},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.buffer + k.drawbuffer);
        UseContext(Kind::Es3);
        // Filled with a nonzero pattern, so zeros found afterwards must have come from the body's
        // record.
        memset(&seen, 0xAB, sizeof(seen));
        gles_clear_bufferfi_with<Recording>(&context, k.buffer, k.drawbuffer, 0.75f, k.stencil);
        ExpectError(k.error, k.message);
        const std::vector<RecordedCall> calls = Calls();
        if (k.error != GLES_ERROR_NONE) {
            EXPECT_TRUE(calls.empty());
            continue;
        }
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].name, "gles_clear_masked");
        // Calls has removed the context, so index 0 is now the mask, with both of its bits set.
        EXPECT_EQ(calls[0].args[0], 3u) << "depth and stencil";
        EXPECT_EQ(seen.depth, 0.75f);
        EXPECT_EQ(seen.stencil, k.stencil_cleared);
        EXPECT_EQ(seen.colour[0] | seen.colour[1] | seen.colour[2] | seen.colour[3], 0u) << "zeroed record";
    }
}

TEST_F(GlesEntryRows, FloatAttributesAreCompletedToFourComponents)
{
    UseContext(Kind::Es3);
    // Components that are not given become 0, 0 and 1 for y, z and w, the defaults of OpenGL ES.
    // The index is passed on unchecked by these bodies.
    gles_vertex_attrib1f_with<Recording>(&context, 0, 5.0f);
    gles_vertex_attrib2f_with<Recording>(&context, 1, 5.0f, 6.0f);
    gles_vertex_attrib3f_with<Recording>(&context, 16, 1.0f, 2.0f, 3.0f);  // the setter refuses the index
    gles_vertex_attrib4f_with<Recording>(&context, 15, 1.0f, 2.0f, 3.0f, 4.0f);
    // The float parameter converts the integer literals below before encoding, so f(5) carries the
    // float tag where Encode(5) would not.
    const auto f = [](float v) { return Encode(v); };
    const std::vector<std::vector<uint64_t>> expected = {
        {0, f(5), f(0), f(0), f(1)},
        {1, f(5), f(6), f(0), f(1)},
        {16, f(1), f(2), f(3), f(1)},
        {15, f(1), f(2), f(3), f(4)},
    };
    const std::vector<RecordedCall> calls = Calls();
    ASSERT_EQ(calls.size(), expected.size());
    for (size_t i = 0; i < calls.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(calls[i].name, "gles_set_current_attrib");
        EXPECT_EQ(calls[i].args, expected[i]);
    }
}

TEST_F(GlesEntryRows, FloatScalarUniformsBuildOneRequest)
{
    // Collects what either uniform route receives, so that both kinds of body can share one table
    // of cases.
    struct Seen {
        std::vector<uint64_t> head;
        std::vector<float> values;
    };
    static Seen seen;
    // The request is at index 1 and the location at index 2. A vector is described as one column
    // of n rows, so the row count is also the number of floats to copy.
    rec.peek["gles_uniform_set"] = [](const RecordedCall& call) {
        const auto* r = reinterpret_cast<const gles_uniform_request*>(static_cast<uintptr_t>(call.args[1]));
        const auto* v = static_cast<const float*>(r->values);
        seen.head = {static_cast<uint64_t>(r->count), r->columns, r->rows, r->base_type, r->transpose, call.args[2]};
        seen.values.assign(v, v + r->rows);
    };
    rec.peek["gles_program_uniform_set"] = [](const RecordedCall& call) {
        // program, location, base type, count, columns, rows, values, transpose
        const auto* v = reinterpret_cast<const float*>(static_cast<uintptr_t>(call.args[7]));
        // Index 7 is left out because it is the address of the values, which cannot be predicted;
        // the floats behind it are copied instead.
        seen.head = {call.args[1], call.args[2], call.args[3], call.args[4], call.args[5], call.args[6], call.args[8]};
        seen.values.assign(v, v + call.args[6]);
    };
    struct Case {
        const char* what;
        void (*set)(gles_context*);
        std::vector<uint64_t> head;
        std::vector<float> values;
    };
    // The head of the first case reads: count 1, one column, two rows, base type 0, no transpose,
    // location 3. Location -1 is handed on as it is, not filtered here. The program cases begin
    // with program 9 and location 2.
    const Case cases[] = {
        {"2f", [](gles_context* c) { gles_uniform_f_with<Recording>(c, 3, 1.0f, 2.0f); }, {1, 1, 2, 0, 0, 3},
         {1, 2}},
        {"3f", [](gles_context* c) { gles_uniform_f_with<Recording>(c, 4, 1.0f, 2.0f, 3.0f); },
         {1, 1, 3, 0, 0, 4}, {1, 2, 3}},
        {"4f", [](gles_context* c) { gles_uniform_f_with<Recording>(c, -1, 1.0f, 2.0f, 3.0f, 4.0f); },
         {1, 1, 4, 0, 0, Encode(-1)}, {1, 2, 3, 4}},
        {"program 1f", [](gles_context* c) { gles_program_uniform_f_with<Recording>(c, 9, 2, 7.0f); },
         {9, 2, 0, 1, 1, 1, 0}, {7}},
        {"program 2f", [](gles_context* c) { gles_program_uniform_f_with<Recording>(c, 9, 2, 7.0f, 8.0f); },
         {9, 2, 0, 1, 1, 2, 0}, {7, 8}},
        {"program 4f",
         [](gles_context* c) { gles_program_uniform_f_with<Recording>(c, 9, 2, 7.0f, 8.0f, 9.0f, 10.0f); },
         {9, 2, 0, 1, 1, 4, 0}, {7, 8, 9, 10}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        UseContext(Kind::Es3);
        // Emptied for each case, so a body that makes no call fails instead of matching the values
        // left by the previous case.
        seen = {};
        k.set(&context);
        EXPECT_EQ(seen.head, k.head);
        EXPECT_EQ(seen.values, k.values);
    }
}

// glFogfv lets its body copy four values for the fog colour only.
TEST_F(GlesEntryRows, FogfvPassesTheValueCountOfItsParameter)
{
    const GLfloat values[4] = {0.5f, 0.25f, 1, 1};
    for (GLenum pname : {GL_FOG_COLOR, GL_FOG_DENSITY, GL_FOG_MODE}) {
        SCOPED_TRACE(pname);
        UseContext(Kind::Es1);
        gles_entry_glFogfv<Recording>(pname, values);
        const std::vector<RecordedCall> calls = Calls();
        // The upload flag is still on here, so a single call also shows that glFogfv has no flush
        // of its own.
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].name, "gles_fogfv");
        // The count keeps the body within the caller's array: a fog density or mode may come as a
        // pointer to a single value, and copying four would read past it.
        const std::vector<uint64_t> expected = {pname, Encode(&values[0]), pname == GL_FOG_COLOR ? 4u : 1u};
        EXPECT_EQ(calls[0].args, expected);
    }
}

// The ES1 current values are attribute slots: normal 0, colour 3 (also
// published for the fragment shaders), texture coordinates 6 + unit.
TEST_F(GlesEntryRows, Es1CurrentValuesGoToTheirSlots)
{
    const uint64_t one = Encode(1.0f);
    const uint64_t half = Encode(0.5f);
    const uint64_t minus = Encode(-1.0f);
    struct Case {
        const char* what;
        void (*run)(gles_context*);
        std::vector<RecordedCall> calls;
        gles_message_id error_message;
    };
    // The slot is 6 plus the unit, so GL_TEXTURE3 goes to 9 and GL_TEXTURE7, the last one
    // accepted, to 13. GL_TEXTURE8 and the value just below GL_TEXTURE0 cover both edges of the
    // range; they must raise the error and set nothing.
    const Case cases[] = {
        {"colour, unclamped", [](gles_context* c) { gles_color4f_with<Recording>(c, 2, -1, 0.5f, 1); },
         {{"gles_set_current_attrib", {3, Encode(2.0f), minus, half, one}},
          {"gles_fixed_set_colour_uniform", {Encode(2.0f), minus, half, one}}},
         GLES_MESSAGE_NO_ERROR},
        {"normal, not normalised", [](gles_context* c) { gles_normal3f_with<Recording>(c, 0, 0, 5); },
         {{"gles_set_current_attrib", {0, Encode(0.0f), Encode(0.0f), Encode(5.0f), one}}},
         GLES_MESSAGE_NO_ERROR},
        {"unit 3", [](gles_context* c) { gles_multi_tex_coord4f_with<Recording>(c, GL_TEXTURE3, 1, 0.5f, -1, 1); },
         {{"gles_set_current_attrib", {9, one, half, minus, one}}},
         GLES_MESSAGE_NO_ERROR},
        {"unit 7", [](gles_context* c) { gles_multi_tex_coord4f_with<Recording>(c, GL_TEXTURE7, 1, 1, 1, 1); },
         {{"gles_set_current_attrib", {13, one, one, one, one}}},
         GLES_MESSAGE_NO_ERROR},
        {"unit 8", [](gles_context* c) { gles_multi_tex_coord4f_with<Recording>(c, GL_TEXTURE8, 1, 1, 1, 1); }, {}, GLES_MESSAGE_TEXTURE_UNIT_RANGE},
        {"below GL_TEXTURE0", [](gles_context* c) { gles_multi_tex_coord4f_with<Recording>(c, GL_TEXTURE0 - 1, 1, 1, 1, 1); },
         {}, GLES_MESSAGE_TEXTURE_UNIT_RANGE},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        UseContext(Kind::Es1);
        k.run(&context);
        const std::vector<RecordedCall> calls = Calls();
        // Fatal on a mismatch, because the loop indexes both lists by the same number.
        ASSERT_EQ(calls.size(), k.calls.size());
        for (size_t i = 0; i < calls.size(); ++i) {
            EXPECT_EQ(calls[i].name, k.calls[i].name);
            EXPECT_EQ(calls[i].args, k.calls[i].args);
        }
        ExpectError(k.error_message != GLES_MESSAGE_NO_ERROR ? GLES_ERROR_INVALID_ENUM : GLES_ERROR_NONE, k.error_message);
    }
}

TEST_F(GlesEntryRows, PrimitiveBoundingBoxStoresWhatItIsGiven)
{
    UseContext(Kind::Es3);
    // Called directly and not over the recording policy, so the effect is read from the context
    // itself.
    gles_primitive_bounding_box(&context, 5, 6, 7, 8, -1, -2, -3, -4);  // minimum above maximum
    // The minimum corner comes first and the maximum second, as eight floats in a row. The
    // inverted box has to come back unsorted and without an error.
    const float expected[2][4] = {{5, 6, 7, 8}, {-1, -2, -3, -4}};
    EXPECT_EQ(memcmp(context.bounding_box, expected, sizeof(expected)), 0);
    ExpectError(GLES_ERROR_NONE, GLES_MESSAGE_NO_ERROR);
}

}  // namespace
}  // namespace gles_entry_rows_test
