// Debug output, debug groups and object labels of a context.  Everything
// runs on the thread the context is current to; the callback is called
// inside the command that produced the message.
#include "gles/cstate/state/gles_debug.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "gles/cstate/objects/gles_buffer.h"
#include "gles/cstate/state/gles_context.h"
#include "gles/cstate/state/gles_error.h"
#include "gles/cstate/objects/gles_query_object.h"
#include "gles/cstate/objects/gles_sampler_label.h"
#include "gles/cstate/objects/gles_sync.h"
#include "gles/cstate/objects/texture/gles_texture.h"
#include "gles/cstate/objects/gles_transform_feedback.h"
#include "umd/utils/secure/securec.h"

namespace {

// Filters and delivers debug messages, keeps the stack of debug groups and routes object labels to
// the accessors of each object kind. gles_debug_emit is the common path: it drops a message the
// current group's filters refuse, then Deliver calls the callback or appends to a ring log that
// gles_get_debug_message_log drains. Each group owns a filter table, an id bitmap and two id
// lists; a push copies them and a pop returns to those below. gles_debug_state_reset sets the
// starting filters and the empty log. Labels are copied first, then handed to the object's setter
// with StoreLabel.
const char* (*g_command_name)(uint32_t id) = nullptr;

constexpr uint32_t kSourceCount = 6;
constexpr uint32_t kTypeCount = 9;
constexpr uint32_t kSeverityCount = 4;
// An id node's mask holds one 5-bit group per type: four severity bits, then the explicit-enable
// bit. Nine types take 45 of the 64 bits.
constexpr uint32_t kTypeGroupBits = 5;
// Bit 4 of a type's group: the id was enabled by name, so it passes even where the filter table
// says no.
constexpr uint64_t kExplicitEnable = 0x10;
constexpr uint64_t kSeverityBits = 0xF;
constexpr uint32_t kMaxLabelLength = GLES_MAX_LABEL_CHARACTERS + 1;  // with the terminator
// One less than the buffer size, which leaves room for the terminator.
constexpr uint32_t kMaxMessage = GLES_DEBUG_MESSAGE_CHARACTERS - 1;

// The position in each of these columns is the bit number of the internal code, so the order must
// agree with the GLES_DEBUG_* constants that the code compares with.
constexpr GLenum kSources[kSourceCount] = {GL_DEBUG_SOURCE_API, GL_DEBUG_SOURCE_WINDOW_SYSTEM,
                                           GL_DEBUG_SOURCE_SHADER_COMPILER, GL_DEBUG_SOURCE_THIRD_PARTY,
                                           GL_DEBUG_SOURCE_APPLICATION, GL_DEBUG_SOURCE_OTHER};
constexpr GLenum kTypes[kTypeCount] = {
    GL_DEBUG_TYPE_ERROR,       GL_DEBUG_TYPE_DEPRECATED_BEHAVIOR, GL_DEBUG_TYPE_UNDEFINED_BEHAVIOR,
    GL_DEBUG_TYPE_PORTABILITY, GL_DEBUG_TYPE_PERFORMANCE,         GL_DEBUG_TYPE_OTHER,
    GL_DEBUG_TYPE_MARKER,      GL_DEBUG_TYPE_PUSH_GROUP,          GL_DEBUG_TYPE_POP_GROUP};
constexpr GLenum kSeverities[kSeverityCount] = {GL_DEBUG_SEVERITY_HIGH, GL_DEBUG_SEVERITY_MEDIUM,
                                                GL_DEBUG_SEVERITY_LOW, GL_DEBUG_SEVERITY_NOTIFICATION};
// The category word of an API message, by type.
constexpr const char* kCategories[kTypeCount] = {"Error",       "Warning",     "Warning",
                                                 "Warning",     "Performance", "Information",
                                                 "Information", "Information", "Information"};

// The code of an enum of a column, GLES_DEBUG_ANY for GL_DONT_CARE, 0 for
// anything else.
template <size_t N>
uint32_t CodeOf(GLenum value, const GLenum (&column)[N])
{
    // GL_DONT_CARE is tested first because it belongs to no column. Callers that need a single
    // value must refuse GLES_DEBUG_ANY themselves.
    if (value == GL_DONT_CARE) {
        return GLES_DEBUG_ANY;
    }
    for (uint32_t i = 0; i < N; ++i) {
        if (column[i] == value) {
            return 1u << i;
        }
    }
    return 0;
}

// The enum of a single code; codes without one map to the column's first.
template <size_t N>
GLenum EnumOf(uint32_t code, const GLenum (&column)[N])
{
    // The count of trailing zeros is undefined for 0, hence the guard. The comparison with 1 <<
    // index rejects codes with several bits set.
    const uint32_t index = code != 0 ? static_cast<uint32_t>(__builtin_ctz(code)) : 0;
    return index < N && code == (1u << index) ? column[index] : column[0];
}

// The code must not be 0. With several bits set the lowest one counts, so callers pass single
// codes.
uint32_t IndexOf(uint32_t code)
{
    return static_cast<uint32_t>(__builtin_ctz(code));
}

gles_debug_state& D(gles_context* context)
{
    return context->debug_state;
}

// The group whose filters apply now. Depth 0 is the base group, which is never popped.
gles_debug_group& Current(gles_context* context)
{
    return D(context).groups[D(context).depth];
}

bool OutputOn(const gles_context* context)
{
    return (context->state.enable_bits & GLES_BIT_DEBUG_OUTPUT) != 0;
}

// The bit number of one (source, type, severity) cell among 6 * 9 * 4 = 216. Source 1, type 2,
// severity 3 gives 36 + 8 + 3 = 47, which is bit 7 of byte 5.
uint32_t FilterBit(uint32_t source_index, uint32_t type_index, uint32_t severity_index)
{
    return source_index * kTypeCount * kSeverityCount + type_index * kSeverityCount + severity_index;
}

bool TestBit(const uint8_t* bits, uint32_t bit)
{
    return (bits[bit / 8] >> (bit % 8) & 1u) != 0;
}

void SetBit(uint8_t* bits, uint32_t bit, bool on)
{
    const auto mask = static_cast<uint8_t>(1u << (bit % 8));
    bits[bit / 8] = static_cast<uint8_t>(on ? bits[bit / 8] | mask : bits[bit / 8] & ~mask);
}

// An id past the end of the bitmap counts as disabled.
bool IdEnabled(const gles_debug_group& group, uint32_t id)
{
    return id < GLES_DEBUG_ID_BITS && (group.id_bitmap[id / 64] >> (id % 64) & 1u) != 0;
}

// There is no range check here: the caller must have made sure that id is below
// GLES_DEBUG_ID_BITS.
void SetId(gles_debug_group& group, uint32_t id, bool on)
{
    const uint64_t mask = 1ull << (id % 64);
    group.id_bitmap[id / 64] = on ? group.id_bitmap[id / 64] | mask : group.id_bitmap[id / 64] & ~mask;
}

// The id list of a single source code. Sources other than the application and third parties have
// none and give null, as does a combined code.
gles_debug_id_node** ListOf(gles_debug_group& group, uint32_t source)
{
    if (source == GLES_DEBUG_SOURCE_APPLICATION) {
        return &group.application_ids;
    }
    if (source == GLES_DEBUG_SOURCE_THIRD_PARTY) {
        return &group.third_party_ids;
    }
    return nullptr;
}

// A linear search; UpdateId looks here before adding a node, so a list holds an id at most once.
gles_debug_id_node* Find(gles_debug_id_node* list, uint32_t id)
{
    for (; list != nullptr; list = list->next) {
        if (list->id == id) {
            return list;
        }
    }
    return nullptr;
}

// The successor is read before its node is freed. The list pointer ends up null, so a second call
// on it does nothing.
void FreeList(gles_debug_id_node** list)
{
    while (*list != nullptr) {
        gles_debug_id_node* next = (*list)->next;
        free(*list);
        *list = next;
    }
}

// The mask of a node that restricts nothing: 0xF in every type's group and no explicit-enable bit,
// which leaves the decision to the filter table.
uint64_t AllSeverities()
{
    uint64_t mask = 0;
    for (uint32_t t = 0; t < kTypeCount; ++t) {
        mask |= kSeverityBits << (t * kTypeGroupBits);
    }
    return mask;
}

// Decides whether a message gets through the group. The three codes must be single bits, because
// they are turned into indices.
bool Passes(gles_debug_group& group, uint32_t source, uint32_t type, uint32_t id, uint32_t severity)
{
    // High-severity API errors are governed by the id bitmap alone; the filter table is not
    // consulted for them.
    if (source == GLES_DEBUG_SOURCE_API && type == GLES_DEBUG_TYPE_ERROR && severity == GLES_DEBUG_SEVERITY_HIGH) {
        return IdEnabled(group, id);
    }
    const uint32_t type_index = IndexOf(type);
    const bool table = TestBit(group.filter, FilterBit(IndexOf(source), type_index, IndexOf(severity)));
    gles_debug_id_node** list = ListOf(group, source);
    if (list == nullptr) {
        return table;
    }
    const gles_debug_id_node* node = Find(*list, id);
    if (node != nullptr) {
        // The type's group moves down to bits 0..4, where the severity code can be tested
        // directly. Type index 5 shifts by 25.
        const uint64_t bits = node->mask >> (type_index * kTypeGroupBits);
        // A cleared severity bit blocks the id even if the table would let it through. This comes
        // before the explicit-enable test, so a later bulk disable also silences ids enabled by
        // name.
        if ((bits & severity) == 0) {
            return false;
        }
        if ((bits & kExplicitEnable) != 0) {
            return true;
        }
    }
    return table;
}

// Bytes of a NUL-terminated text, at most `limit`.
uint32_t BoundedLength(const char* text, uint32_t limit)
{
    uint32_t n = 0;
    while (n < limit && text[n] != '\0') {
        ++n;
    }
    return n;
}

// Sends one message that has already passed the filters. The text must be terminated and the
// length must exclude the terminator.
void Deliver(gles_context* context, uint32_t source, uint32_t type, uint32_t id, uint32_t severity,
             const char* text, uint32_t length)
{
    gles_debug_state& d = D(context);
    const GLenum source_enum = EnumOf(source, kSources);
    const GLenum type_enum = EnumOf(type, kTypes);
    const GLenum severity_enum = EnumOf(severity, kSeverities);
    // With a callback set, the message bypasses the log.
    if (d.callback != nullptr) {
        d.callback(source_enum, type_enum, id, severity_enum, static_cast<GLsizei>(length), text, d.user_param);
        return;
    }
    // Equal indices mean either an empty or a full ring, and the empty flag tells which. When the
    // log is full the new message is dropped and the older ones are kept.
    if (d.write_index == d.read_index && d.empty == 0) {
        return;
    }
    gles_debug_log_entry& entry = d.log[d.write_index];
    entry.source = source_enum;
    entry.type = type_enum;
    entry.id = id;
    entry.severity = severity_enum;
    // If the copy fails, the entry is still logged, with an empty text.
    if (memcpy_s(entry.text, sizeof(entry.text), text, length) != 0) {
        length = 0;
    }
    entry.text[length] = '\0';
    d.write_index = (d.write_index + 1) % GLES_DEBUG_LOG_ENTRIES;
    // Clearing the flag is what makes equal indices read as full once the last free entry has been
    // used.
    d.empty = 0;
}

// Sets or clears the severities of the selected types in every node.
void UpdateNodes(gles_debug_id_node* list, uint32_t types, uint32_t severities, bool on)
{
    for (; list != nullptr; list = list->next) {
        for (uint32_t t = 0; t < kTypeCount; ++t) {
            if ((types & (1u << t)) == 0) {
                continue;
            }
            // Only the four severity bits change. An explicit-enable bit set earlier stays, and
            // takes effect again when a later call restores the severity.
            const uint64_t bits = static_cast<uint64_t>(severities & kSeverityBits) << (t * kTypeGroupBits);
            list->mask = on ? list->mask | bits : list->mask & ~bits;
        }
    }
}

// One id of an application or third-party list; false when no node could
// be made.
bool UpdateId(gles_debug_id_node** list, uint32_t id, uint32_t type, bool on)
{
    // The type must be a single code, as the shift is taken from its one bit.
    const uint32_t shift = IndexOf(type) * kTypeGroupBits;
    gles_debug_id_node* node = Find(*list, id);
    if (node != nullptr) {
        // A known id has its whole 5-bit group written, so enabling sets the explicit bit and
        // disabling removes it along with the severities.
        const uint64_t group = 0x1Full << shift;
        node->mask = on ? node->mask | group : node->mask & ~group;
        return true;
    }
    node = static_cast<gles_debug_id_node*>(calloc(1, 32));
    if (node == nullptr) {
        return false;
    }
    node->id = id;
    // Naming an id for one type must not affect its other types, so a new node begins with nothing
    // blocked.
    node->mask = AllSeverities();
    if (on) {
        // The severities are already set, so the explicit bit alone makes this type pass whatever
        // the table says.
        node->mask |= kExplicitEnable << shift;
    } else {
        node->mask &= ~(kSeverityBits << shift);
    }
    // The node is linked in at the head only once its mask is complete.
    node->next = *list;
    *list = node;
    return true;
}

// Appends copies at the tail, which keeps the order of the source list. The target must be null on
// entry: an empty source leaves it untouched. On failure the nodes made so far are freed and the
// target is null again.
bool CopyList(gles_debug_id_node** to, const gles_debug_id_node* from)
{
    gles_debug_id_node** tail = to;
    for (; from != nullptr; from = from->next) {
        auto* node = static_cast<gles_debug_id_node*>(calloc(1, 32));
        if (node == nullptr) {
            FreeList(to);
            return false;
        }
        node->id = from->id;
        node->mask = from->mask;
        *tail = node;
        tail = &node->next;
    }
    return true;
}

// The length of an application's text: a negative length means a
// terminated text.  False after recording the too-long error.
bool MessageLength(gles_context* context, GLsizei length, const GLchar* text, uint32_t* out)
{
    // The scan stops at GLES_DEBUG_MESSAGE_CHARACTERS, one past the longest accepted text, so an
    // overlong text is recognised without reading to its end.
    if (length < 0) {
        *out = text != nullptr ? BoundedLength(text, GLES_DEBUG_MESSAGE_CHARACTERS) : 0;
    } else {
        *out = static_cast<uint32_t>(length);
    }
    if (*out > kMaxMessage) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_DEBUG_MESSAGE_TOO_LONG);
        return false;
    }
    return true;
}

// The store and copy operations of the label commands.
void StoreLabel(gles_context* context, char** slot, char* label)
{
    // StoreLabel owns the label it is given. A null slot means that the setter has no object to
    // label, so the copy is freed here.
    if (slot == nullptr) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_NAME_NOT_ACCEPTED);
        free(label);
        return;
    }
    // The old label goes first, and a null label therefore just removes it.
    free(*slot);
    *slot = label;
}

// Reads a label out under the GL rules for a bounded buffer. A null slot is reported as an
// unaccepted name and leaves the outputs untouched.
void CopyLabel(gles_context* context, char** slot, int32_t buf_size, int32_t* length, char* buf)
{
    if (slot == nullptr) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_NAME_NOT_ACCEPTED);
        return;
    }
    // An object without a label reads as an empty string, not as an error.
    const char* text = *slot != nullptr ? *slot : "";
    const uint32_t full = BoundedLength(text, kMaxLabelLength);
    uint32_t written = full;
    // Without a usable buffer nothing is copied and the length reported below is that of the whole
    // label, so a caller can ask for the size first.
    if (buf != nullptr && buf_size > 0) {
        // One byte is kept for the terminator: a label of 10 characters read into 8 bytes returns
        // 7 characters and reports 7.
        written = full < static_cast<uint32_t>(buf_size) - 1 ? full : static_cast<uint32_t>(buf_size) - 1;
        if (memcpy_s(buf, static_cast<size_t>(buf_size), text, written) != 0) {
            written = 0;
        }
        buf[written] = '\0';
    }
    if (length != nullptr) {
        *length = static_cast<int32_t>(written);
    }
}

// The label accessors of each object kind, by identifier.
void ShaderLabelSet(gles_context* context, GLuint name, char* label, gles_label_store_fn store)
{
    // Shaders and programs share one pair of label functions that takes the kind as an argument.
    // These wrappers supply it, which gives both kinds the signature LabelKind needs.
    gles_program_label_set(context, GLES_OBJECT_SHADER, name, label, store);
}

void ShaderLabelGet(gles_context* context, GLuint name, GLsizei buf_size, GLsizei* length, GLchar* buf,
                    gles_label_copy_fn copy)
{
    gles_program_label_get(context, GLES_OBJECT_SHADER, name, buf_size, length, buf, copy);
}

void ProgramLabelSet(gles_context* context, GLuint name, char* label, gles_label_store_fn store)
{
    gles_program_label_set(context, GLES_OBJECT_PROGRAM, name, label, store);
}

void ProgramLabelGet(gles_context* context, GLuint name, GLsizei buf_size, GLsizei* length, GLchar* buf,
                     gles_label_copy_fn copy)
{
    gles_program_label_get(context, GLES_OBJECT_PROGRAM, name, buf_size, length, buf, copy);
}

// One row of the label dispatch. The accessors find the object's label slot, and the store or copy
// function passed to them does the work on it, so the length and error rules stay in this file.
struct LabelKind {
    GLenum identifier;
    void (*set)(gles_context* context, GLuint name, char* label, gles_label_store_fn store);
    void (*get)(gles_context* context, GLuint name, GLsizei buf_size, GLsizei* length, GLchar* buf,
                gles_label_copy_fn copy);
};

// Sync objects have no row: they are named by a pointer and reached through the ptr_label commands
// instead.
constexpr LabelKind kLabelKinds[] = {
    {GL_BUFFER, gles_buffer_set_label, gles_buffer_get_label},
    {GL_SHADER, ShaderLabelSet, ShaderLabelGet},
    {GL_PROGRAM, ProgramLabelSet, ProgramLabelGet},
    {GL_VERTEX_ARRAY, gles_vertex_array_set_label, gles_vertex_array_get_label},
    {GL_QUERY, gles_query_set_label, gles_query_get_label},
    {GL_PROGRAM_PIPELINE, gles_pipeline_label_set, gles_pipeline_label_get},
    {GL_TRANSFORM_FEEDBACK, gles_transform_feedback_set_label, gles_transform_feedback_get_label},
    {GL_SAMPLER, gles_sampler_set_label, gles_sampler_get_label},
    {GL_TEXTURE, gles_texture_set_label, gles_texture_get_label},
    {GL_RENDERBUFFER, gles_renderbuffer_set_label, gles_renderbuffer_get_label},
    {GL_FRAMEBUFFER, gles_framebuffer_set_label, gles_framebuffer_get_label},
};

// Null means that the identifier names no labelled kind, which the callers report as an invalid
// enum.
const LabelKind* FindLabelKind(GLenum identifier)
{
    for (const LabelKind& kind : kLabelKinds) {
        if (kind.identifier == identifier) {
            return &kind;
        }
    }
    return nullptr;
}

// The copy of a label to keep, or null for none; false after an error.
// A copy that cannot be allocated removes the label.
bool LabelCopy(gles_context* context, GLsizei length, const GLchar* label, char** out)
{
    *out = nullptr;
    uint32_t n = 0;
    if (length < 0) {
        // The scan may run one character past the longest allowed label, which is enough for the
        // check below to refuse it.
        n = label != nullptr ? BoundedLength(label, kMaxLabelLength) : 0;
    } else {
        n = static_cast<uint32_t>(length);
    }
    // Counting the terminator, a label of exactly GLES_MAX_LABEL_CHARACTERS passes and one more
    // character fails. Even the largest GLsizei plus 1 does not wrap in 32 unsigned bits.
    if (n + 1 > kMaxLabelLength) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_DEBUG_LABEL_TOO_LONG);
        return false;
    }
    // A null label is a request to remove the current one, so success with no copy is the right
    // answer. An explicit length has still been checked by then.
    if (label == nullptr) {
        return true;
    }
    char* copy = static_cast<char*>(malloc(n + 1));
    if (copy == nullptr) {
        gles_set_error(context, GLES_ERROR_OUT_OF_MEMORY, GLES_MESSAGE_CPU_MEMORY);
        return true;
    }
    // A text given with a length need not be terminated, so exactly n bytes are copied and the
    // terminator is added afterwards.
    if (n != 0 && memcpy_s(copy, n + 1, label, n) != 0) {
        n = 0;
    }
    copy[n] = '\0';
    *out = copy;
    return true;
}

// The sync name of a GLsync handle; 0 (no object) above 32 bits.
GLuint SyncName(const void* ptr)
{
    const auto value = reinterpret_cast<uintptr_t>(ptr);
    return value > 0xFFFFFFFFu ? 0 : static_cast<GLuint>(value);
}

}  // namespace

void gles_register_command_names(const char* (*name)(uint32_t id))
{
    // The lookup function is shared by all contexts, and a new registration replaces the previous
    // one.
    g_command_name = name;
}

const char* gles_command_name(uint32_t id)
{
    // Never returns null, whether no function is registered or the id is unknown, so the result
    // can go straight into a %s.
    const char* name = g_command_name != nullptr ? g_command_name(id) : nullptr;
    return name != nullptr ? name : "";
}

void gles_debug_emit(gles_context* context, uint32_t source, uint32_t type, uint32_t id, uint32_t severity,
                     int32_t length, const char* text)
{
    // The filters run before any formatting, so a discarded message costs no text work.
    if (!OutputOn(context) || !Passes(Current(context), source, type, id, severity)) {
        return;
    }
    char buffer[GLES_DEBUG_MESSAGE_CHARACTERS];
    uint32_t n = 0;
    if (source == GLES_DEBUG_SOURCE_API) {
        // API messages carry their category and the current command's name in front of the text. A
        // negative length acts as no precision at all, in which case the text must be terminated.
        const int written = snprintf(buffer, sizeof(buffer), "%s:%s:%s:%.*s", kCategories[IndexOf(type)],
                                     gles_command_name(context->current_api_id), "", length, text);
        // snprintf returns the length the full text would have had, so a truncated message is
        // clamped to what the buffer holds. An error gives an empty text.
        n = written < 0 ? 0 : (static_cast<uint32_t>(written) > kMaxMessage ? kMaxMessage : written);
    } else {
        // For other sources the length must be explicit: a negative one gives an empty text here.
        // So does a text too long for the buffer, and the message is still delivered.
        n = length > 0 ? static_cast<uint32_t>(length) : 0;
        if (n > kMaxMessage || (n != 0 && memcpy_s(buffer, sizeof(buffer), text, n) != 0)) {
            n = 0;
        }
    }
    buffer[n] = '\0';
    Deliver(context, source, type, id, severity, buffer, n);
}

void gles_debug_message_control(gles_context* context, GLenum source, GLenum type, GLenum severity, GLsizei count,
                                const GLuint* ids, GLboolean enabled)
{
    if (count < 0) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_COUNT_NEGATIVE);
        return;
    }
    // Each argument becomes a bit mask, all of them for GL_DONT_CARE, so the loops below treat one
    // value and a wildcard alike.
    const uint32_t sources = CodeOf(source, kSources);
    const uint32_t types = CodeOf(type, kTypes);
    const uint32_t severities = CodeOf(severity, kSeverities);
    if (sources == 0) {
        gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_INVALID_DEBUG_SOURCE);
        return;
    }
    if (types == 0) {
        gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_INVALID_DEBUG_TYPE);
        return;
    }
    if (severities == 0) {
        gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_INVALID_DEBUG_SEVERITY);
        return;
    }
    const bool on = enabled == GL_TRUE;
    gles_debug_group& group = Current(context);
    // With ids, the call changes single messages. A zero count or a null array selects the bulk
    // form further down.
    if (count > 0 && ids != nullptr) {
        // Ids are meaningful only within one source and one type, and they cover all severities,
        // so this form needs GL_DONT_CARE as its severity.
        if (sources == GLES_DEBUG_ANY || types == GLES_DEBUG_ANY || severities != GLES_DEBUG_ANY) {
            gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_DEBUG_FILTER_COMBINATION);
            return;
        }
        // The id bitmap holds the driver's own API messages; the ids of
        // the application and of third parties are their own name space.
        gles_debug_id_node** list = ListOf(group, sources);
        for (GLsizei i = 0; i < count; ++i) {
            // API ids past the bitmap are skipped, since that source has no list to hold them. Ids
            // of the sources with neither a bitmap nor a list are skipped in the same way.
            if (sources == GLES_DEBUG_SOURCE_API && ids[i] < GLES_DEBUG_ID_BITS) {
                SetId(group, ids[i], on);
            } else if (list != nullptr && !UpdateId(list, ids[i], types, on)) {
                // Ids handled before the failure keep their new setting.
                gles_set_error(context, GLES_ERROR_OUT_OF_MEMORY, GLES_MESSAGE_CPU_MEMORY);
                return;
            }
        }
        return;
    }
    // Passes ignores the table for high-severity API errors, so a bulk change covering them has to
    // be written to the bitmap too. It overwrites every word, and with that all earlier choices
    // for single ids.
    if ((sources & GLES_DEBUG_SOURCE_API) != 0 && (types & GLES_DEBUG_TYPE_ERROR) != 0 &&
        (severities & GLES_DEBUG_SEVERITY_HIGH) != 0) {
        for (uint64_t& word : group.id_bitmap) {
            word = on ? ~0ull : 0;
        }
    }
    // Writes each selected cell of the table. One type with source and severity left open touches
    // 6 * 4 = 24 cells.
    for (uint32_t s = 0; s < kSourceCount; ++s) {
        for (uint32_t t = 0; t < kTypeCount; ++t) {
            for (uint32_t v = 0; v < kSeverityCount; ++v) {
                if ((sources >> s & 1u) != 0 && (types >> t & 1u) != 0 && (severities >> v & 1u) != 0) {
                    SetBit(group.filter, FilterBit(s, t, v), on);
                }
            }
        }
    }
    // The id nodes have to follow the bulk change, because their severity bits are tested before
    // the table: an id disabled earlier would otherwise stay blocked after everything was enabled.
    if ((sources & GLES_DEBUG_SOURCE_APPLICATION) != 0) {
        UpdateNodes(group.application_ids, types, severities, on);
    }
    if ((sources & GLES_DEBUG_SOURCE_THIRD_PARTY) != 0) {
        UpdateNodes(group.third_party_ids, types, severities, on);
    }
}

void gles_debug_message_insert(gles_context* context, GLenum source, GLenum type, GLuint id, GLenum severity,
                               GLsizei length, const GLchar* buf)
{
    // The arguments are checked whether or not the message is then
    // discarded with debug output off.
    const uint32_t source_code = CodeOf(source, kSources);
    // Only these two sources may insert messages. The comparison also turns away GL_DONT_CARE and
    // unknown enums.
    if (source_code != GLES_DEBUG_SOURCE_APPLICATION && source_code != GLES_DEBUG_SOURCE_THIRD_PARTY) {
        gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_INVALID_DEBUG_SOURCE);
        return;
    }
    // An inserted message names one type and one severity: GL_DONT_CARE
    // selects only in filters.
    const uint32_t type_code = CodeOf(type, kTypes);
    if (type_code == 0 || type_code == GLES_DEBUG_ANY) {
        gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_INVALID_DEBUG_TYPE);
        return;
    }
    const uint32_t severity_code = CodeOf(severity, kSeverities);
    if (severity_code == 0 || severity_code == GLES_DEBUG_ANY) {
        gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_INVALID_DEBUG_SEVERITY);
        return;
    }
    uint32_t n = 0;
    if (!MessageLength(context, length, buf, &n)) {
        return;
    }
    // The measured length goes along, because this source's text is copied by length and not by
    // its terminator.
    gles_debug_emit(context, source_code, type_code, id, severity_code, static_cast<int32_t>(n), buf);
}

void gles_debug_message_callback(gles_context* context, GLDEBUGPROC callback, const void* user_param)
{
    // A null callback sends later messages to the log again. Messages already logged stay there
    // until they are read.
    D(context).callback = callback;
    D(context).user_param = user_param;
}

GLuint gles_get_debug_message_log(gles_context* context, GLuint count, GLsizei buf_size, GLenum* sources,
                                  GLenum* types, GLuint* ids, GLenum* severities, GLsizei* lengths,
                                  GLchar* message_log)
{
    // The buffer size matters only when there is a buffer: without one, a negative size is
    // accepted and never used.
    if (buf_size < 0 && message_log != nullptr) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_BUF_SIZE_NEGATIVE);
        return 0;
    }
    gles_debug_state& d = D(context);
    GLuint read = 0;
    uint32_t used = 0;
    // Takes the oldest messages first, until the count is reached, the log is empty or a text no
    // longer fits.
    while (read < count && d.empty == 0) {
        const gles_debug_log_entry& entry = d.log[d.read_index];
        // The size includes the terminator, both for the space needed and for the reported length.
        const uint32_t size = BoundedLength(entry.text, GLES_DEBUG_MESSAGE_CHARACTERS) + 1;
        if (message_log != nullptr) {
            // The bytes used never exceed buf_size, so the subtraction cannot wrap. With 20 bytes
            // and messages of 12 and 10, the first is taken and the second, needing 10 of the
            // remaining 8, stays in the log.
            if (size > static_cast<uint32_t>(buf_size) - used) {
                break;
            }
            if (memcpy_s(message_log + used, static_cast<size_t>(buf_size) - used, entry.text, size) != 0) {
                break;
            }
            used += size;
        }
        if (sources != nullptr) {
            sources[read] = entry.source;
        }
        if (types != nullptr) {
            types[read] = entry.type;
        }
        if (ids != nullptr) {
            ids[read] = entry.id;
        }
        if (severities != nullptr) {
            severities[read] = entry.severity;
        }
        if (lengths != nullptr) {
            lengths[read] = static_cast<GLsizei>(size);
        }
        ++read;
        // The entry is released only after all its fields are out. Leaving the loop earlier keeps
        // the message for the next call.
        d.read_index = (d.read_index + 1) % GLES_DEBUG_LOG_ENTRIES;
        // Once the reader has caught up, the flag must be set, or the equal indices would read as
        // a full log.
        if (d.read_index == d.write_index) {
            d.empty = 1;
        }
    }
    return read;
}

void gles_push_debug_group(gles_context* context, GLenum source, GLuint id, GLsizei length, const GLchar* message)
{
    const uint32_t source_code = CodeOf(source, kSources);
    if (source_code != GLES_DEBUG_SOURCE_APPLICATION && source_code != GLES_DEBUG_SOURCE_THIRD_PARTY) {
        gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_INVALID_DEBUG_SOURCE);
        return;
    }
    gles_debug_state& d = D(context);
    // Checked before anything changes, so a push that overflows leaves the stack as it was. The
    // base group takes one of the GLES_DEBUG_GROUPS places.
    if (d.depth + 1 >= GLES_DEBUG_GROUPS) {
        gles_set_error(context, GLES_ERROR_STACK_OVERFLOW, GLES_MESSAGE_DEBUG_GROUP_OVERFLOW);
        return;
    }
    uint32_t n = 0;
    if (!MessageLength(context, length, message, &n)) {
        return;
    }
    const gles_debug_group& below = d.groups[d.depth];
    gles_debug_group& next = d.groups[d.depth + 1];
    // CopyList needs null targets, and the clean-up below must not meet stale pointers from an
    // earlier use of this place.
    next.application_ids = nullptr;
    next.third_party_ids = nullptr;
    if (!CopyList(&next.application_ids, below.application_ids) ||
        !CopyList(&next.third_party_ids, below.third_party_ids)) {
        // CopyList has already cleared the list it failed on, so only the first one may be left to
        // free. The depth has not moved yet, so the current group is unaffected.
        FreeList(&next.application_ids);
        gles_set_internal_error(context, GLES_STATUS_NO_MEMORY);
        return;
    }
    // The new group starts with the filters of the one below and owns its copies, so changes made
    // inside it end with the pop.
    memcpy(next.id_bitmap, below.id_bitmap, sizeof(next.id_bitmap));
    memcpy(next.filter, below.filter, sizeof(next.filter));
    // The depth rises before the message goes out, so the push message is judged by the new group,
    // whose filters still equal those it was copied from.
    ++d.depth;
    next.id = id;
    next.source = source_code;
    // A missing text or a failed copy leaves an empty message; the push itself stands. The text is
    // kept because the pop message repeats it.
    if (n != 0 && (message == nullptr || memcpy_s(next.message, sizeof(next.message), message, n) != 0)) {
        n = 0;
    }
    next.message[n] = '\0';
    gles_debug_emit(context, source_code, GLES_DEBUG_TYPE_PUSH_GROUP, id, GLES_DEBUG_SEVERITY_NOTIFICATION,
                    static_cast<int32_t>(n), next.message);
}

void gles_pop_debug_group(gles_context* context)
{
    gles_debug_state& d = D(context);
    if (d.depth == 0) {
        gles_set_error(context, GLES_ERROR_STACK_UNDERFLOW, GLES_MESSAGE_DEBUG_GROUP_UNDERFLOW);
        return;
    }
    // The pop message passes the filters of the group it returns to; the
    // popped group's record stays whole until the message is out.
    gles_debug_group& group = d.groups[d.depth];
    // The depth drops before the emit because gles_debug_emit always uses the current group.
    --d.depth;
    gles_debug_emit(context, group.source, GLES_DEBUG_TYPE_POP_GROUP, group.id, GLES_DEBUG_SEVERITY_NOTIFICATION,
                    static_cast<int32_t>(BoundedLength(group.message, kMaxMessage)), group.message);
    // FreeList leaves both pointers null, so gles_debug_state_free does not free these nodes
    // again.
    FreeList(&group.application_ids);
    FreeList(&group.third_party_ids);
}

void gles_object_label(gles_context* context, GLenum identifier, GLuint name, GLsizei length, const GLchar* label)
{
    char* copy = nullptr;
    // The label is checked and copied before the identifier is looked up, so a label that is too
    // long is the error reported when both are wrong.
    if (!LabelCopy(context, length, label, &copy)) {
        return;
    }
    const LabelKind* kind = FindLabelKind(identifier);
    if (kind == nullptr) {
        // No setter has taken the copy yet, so it has to be freed here.
        free(copy);
        gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_INVALID_OBJECT_TYPE);
        return;
    }
    // Ownership of the copy goes with this call: StoreLabel puts it in the object's slot, or frees
    // it if there is none.
    kind->set(context, name, copy, StoreLabel);
}

void gles_get_object_label(gles_context* context, GLenum identifier, GLuint name, GLsizei buf_size, GLsizei* length,
                           GLchar* label)
{
    if (buf_size < 0) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_BUF_SIZE_NEGATIVE);
        return;
    }
    const LabelKind* kind = FindLabelKind(identifier);
    if (kind == nullptr) {
        gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_INVALID_OBJECT_TYPE);
        return;
    }
    // The accessor finds the slot, and CopyLabel applies the size rules and writes the outputs.
    kind->get(context, name, buf_size, length, label, CopyLabel);
}

void gles_object_ptr_label(gles_context* context, const void* ptr, GLsizei length, const GLchar* label)
{
    char* copy = nullptr;
    if (!LabelCopy(context, length, label, &copy)) {
        return;
    }
    // As with gles_object_label, the copy is handed over here. A handle too large for a name is
    // passed on as name 0.
    gles_sync_set_label(context, SyncName(ptr), copy, StoreLabel);
}

void gles_get_object_ptr_label(gles_context* context, const void* ptr, GLsizei buf_size, GLsizei* length,
                               GLchar* label)
{
    if (buf_size < 0) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_BUF_SIZE_NEGATIVE);
        return;
    }
    gles_sync_get_label(context, SyncName(ptr), buf_size, length, label, CopyLabel);
}

void gles_debug_state_reset(gles_context* context)
{
    gles_debug_state& d = D(context);
    // The lists of every group are freed first, so the pointers must be null or valid on entry;
    // the state cannot be raw memory.
    for (gles_debug_group& group : d.groups) {
        FreeList(&group.application_ids);
        FreeList(&group.third_party_ids);
    }
    d.depth = 0;
    gles_debug_group& group = d.groups[0];
    for (uint64_t& word : group.id_bitmap) {
        word = ~0ull;
    }
    memset(group.filter, 0xFF, sizeof(group.filter));
    for (uint32_t s = 0; s < kSourceCount; ++s) {
        for (uint32_t t = 0; t < kTypeCount; ++t) {
            // IndexOf(4) is 2, the place of GL_DEBUG_SEVERITY_LOW. Everything starts enabled
            // except messages of low severity, for each source and type.
            SetBit(group.filter, FilterBit(s, t, IndexOf(4)), false);
        }
    }
    d.write_index = 0;
    d.read_index = 0;
    // With both indices at 0 the flag is what says that the log is empty and not full.
    d.empty = 1;
}

void gles_debug_state_free(gles_context* context)
{
    // Covers every group and not only the current one, so groups still pushed when the context
    // ends are released too.
    for (gles_debug_group& group : D(context).groups) {
        FreeList(&group.application_ids);
        FreeList(&group.third_party_ids);
    }
}

uint32_t gles_debug_group_depth(gles_context* context)
{
    // The index of the current group, which is 0 while no group is pushed.
    return D(context).depth;
}

uint32_t gles_debug_logged_messages(gles_context* context)
{
    const gles_debug_state& d = D(context);
    if (d.write_index == d.read_index) {
        return d.empty != 0 ? 0 : GLES_DEBUG_LOG_ENTRIES;
    }
    // Adding the ring size before subtracting keeps the unsigned difference from wrapping when the
    // write index is behind: write 2 and read 5 give the ring size less 3.
    return (d.write_index + GLES_DEBUG_LOG_ENTRIES - d.read_index) % GLES_DEBUG_LOG_ENTRIES;
}

uint32_t gles_debug_next_message_length(gles_context* context)
{
    const gles_debug_state& d = D(context);
    if (d.empty != 0) {
        return 0;
    }
    // Counts the terminator, so it equals the space gles_get_debug_message_log needs for this
    // message.
    return BoundedLength(d.log[d.read_index].text, GLES_DEBUG_MESSAGE_CHARACTERS) + 1;
}

void* gles_debug_callback_function(gles_context* context)
{
    return reinterpret_cast<void*>(D(context).callback);
}

void* gles_debug_callback_user_param(gles_context* context)
{
    return const_cast<void*>(D(context).user_param);
}
