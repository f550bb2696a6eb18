// Interface matching between stages: every stage's declaration of a shared
// symbol against the program list's entry, the varyings of consecutive
// stages, and names that two lists share.
#include <string.h>

#include <initializer_list>

#include "gles/cpom/link/cpom_link.h"
#include "gles/cpom/link/cpom_link_checks.h"
#include "gles/cpom/link/cpom_link_later.h"
#include "gles/cpom/cpom_module.h"
#include "gles/cpom/cpom_shader.h"
#include "platform/compiler/cmpbe_api.h"
#include "umd/utils/secure/securec.h"

namespace {

constexpr uint32_t kLanguageEs1 = 1;
// Masked off a sampler type before the range tests in cross_listed, so a type with this bit set is
// judged by its remaining bits.
constexpr uint32_t kSamplerCombinedBit = 1u << 30;

// Tests a range rather than a list, so it relies on the basic kinds lying next to each other from
// CPOM_KIND_FLOAT to CPOM_KIND_BOOL. A kind inserted between them would be compared as a basic
// value in mismatch_of.
bool is_basic(uint32_t kind)
{
    return kind >= CPOM_KIND_FLOAT && kind <= CPOM_KIND_BOOL;
}

bool builtin(const cpom_type_node* node)
{
    return node->name != nullptr && strncmp(node->name, "gl_", 3) == 0;
}

// Log arguments go through this so that a %s never receives a null pointer; an unnamed node prints
// as an empty string.
const char* name_of(const cpom_type_node* node)
{
    return node->name != nullptr ? node->name : "";
}

const char* kind_name(const cpom_type_node* node)
{
    return cpom_type_class_name(node->kind);
}

// __builtin_ctz is undefined for 0, so an empty mask gives -1 instead, which callers test as "no
// such stage". For 0x14 the result is 2.
int32_t lowest_bit(uint32_t mask)
{
    return mask == 0 ? -1 : __builtin_ctz(mask);
}

// Instance name of a block: a block without one has its members looked
// up as if they were declared outside it.
bool has_instance_name(const cpom_type_node* block)
{
    // A block keeps this flag in the field that holds the row-major layout for a matrix, so the
    // answer has a meaning only for block nodes.
    return block->row_major != 0;
}

uint32_t block_layout(const cpom_type_node* block)
{
    // Blocks borrow a matrix field here too. The value is compared whole, while the matrix case of
    // mismatch_of looks at its low three bits only.
    return block->matrix_qualifier;
}

// -1 means that no location was given, and it agrees with anything. Only two explicit, different
// locations clash: 2 against 3 is a mismatch, 2 against -1 is not.
uint32_t location_rule(const cpom_type_node* a, const cpom_type_node* b)
{
    return a->location != -1 && b->location != a->location && b->location != -1 ? CPOM_MISMATCH_LOCATION : 0;
}

// Follows the same convention as location_rule: -1 on either side is no conflict.
uint32_t binding_rule(const cpom_type_node* a, const cpom_type_node* b)
{
    return a->binding != -1 && b->binding != a->binding && b->binding != -1 ? CPOM_MISMATCH_BINDING : 0;
}

// Reported only when both nodes have a stage mask, the masks differ and the precisions differ. Two
// nodes with the same precision_stages are therefore taken to agree, whatever their precision
// fields hold.
uint32_t precision_rule(const cpom_type_node* a, const cpom_type_node* b)
{
    return a->precision_stages != 0 && b->precision_stages != 0 && a->precision_stages != b->precision_stages &&
                   a->precision != b->precision
               ? CPOM_MISMATCH_PRECISION
               : 0;
}

// A null log is accepted, which lets the same comparison code serve as a silent probe.
void details(cpom_info_log* log, uint32_t mask)
{
    if (log != nullptr && mask != 0) {
        cpom_info_log_append_mismatch_details(log, mask);
    }
}

// Members of two structures or blocks, in order; the mark is 0x20000 or
// 0x40000.
uint32_t match_members(const cpom_type_node* a, const cpom_type_node* b, const cpom_match_options* options,
                       cpom_info_log* log, uint32_t mark)
{
    // The counts are compared first because the loop below indexes both member arrays with a
    // single bound.
    if (a->member_count != b->member_count) {
        details(log, CPOM_MISMATCH_MEMBER_COUNT);
        return mark;
    }
    // Members are paired by position, so the same members in another order do not match: {a, b}
    // against {b, a} stops at index 0 on the name. The first difference ends the walk.
    for (uint32_t i = 0; i < a->member_count; ++i) {
        const cpom_type_node* x = &a->members[i];
        const cpom_type_node* y = &b->members[i];
        if (cpom_names_equal(x->name, y->name) == 0) {
            details(log, CPOM_MISMATCH_MEMBER_NAME);
            return mark;
        }
        // Recurses for nested types. The inner call writes its own details before the enclosing
        // node's mask is reported, so the log runs from the innermost difference outwards.
        if (cpom_type_node_match(x, y, options, log) == 0) {
            return mark;
        }
    }
    return 0;
}

// Collects the differences of two nodes as a bit mask, 0 meaning a match. Different kinds end the
// comparison at once, because the later fields are read according to the kind. The options switch
// the location, precision and block-layout rules on; sizes, qualifiers and members are compared
// regardless. Nested types come back here through cpom_type_node_match.
uint32_t mismatch_of(const cpom_type_node* a, const cpom_type_node* b, const cpom_match_options* o,
                     cpom_info_log* log)
{
    if (a->kind != b->kind) {
        return CPOM_MISMATCH_KIND;
    }
    uint32_t mask = 0;
    if (is_basic(a->kind)) {
        mask |= a->vector_size != b->vector_size ? CPOM_MISMATCH_VECTOR_SIZE : 0;
        mask |= o->locations != 0 ? location_rule(a, b) : 0;
        mask |= o->precisions != 0 ? precision_rule(a, b) : 0;
        // Only the low three bits take part, so qualifiers 0x9 and 0x1 agree.
        mask |= (a->qualifier & 7) != (b->qualifier & 7) ? CPOM_MISMATCH_QUALIFIER : 0;
        return mask;
    }
    switch (a->kind) {
    case CPOM_KIND_SAMPLER:
        mask |= a->sampler_type != b->sampler_type ? CPOM_MISMATCH_SAMPLER_TYPE : 0;
        // Samplers and arrays compare bindings whatever o->bindings says; only the block case
        // consults that option.
        mask |= binding_rule(a, b);
        mask |= o->locations != 0 ? location_rule(a, b) : 0;
        return mask;
    case CPOM_KIND_STRUCT:
        mask |= o->locations != 0 ? location_rule(a, b) : 0;
        // Two names are compared as text, otherwise the pointers are compared. Two unnamed
        // structures therefore agree, and a named one against an unnamed one is a mismatch.
        if (a->type_name != nullptr && b->type_name != nullptr ? cpom_names_equal(a->type_name, b->type_name) == 0
                                                               : a->type_name != b->type_name) {
            mask |= CPOM_MISMATCH_STRUCTURE;
        }
        // The members are walked even when the names already differ, so that the log can show both
        // kinds of difference.
        return mask | match_members(a, b, o, log, CPOM_MISMATCH_STRUCTURE);
    case CPOM_KIND_MATRIX:
        mask |= a->vector_size != b->vector_size ? CPOM_MISMATCH_MATRIX_COLUMNS : 0;
        mask |= a->data_type != b->data_type ? CPOM_MISMATCH_MATRIX_CLASS : 0;
        mask |= a->rows != b->rows ? CPOM_MISMATCH_MATRIX_ROWS : 0;
        mask |= a->row_major != b->row_major ? CPOM_MISMATCH_MATRIX_LAYOUT : 0;
        mask |= o->locations != 0 ? location_rule(a, b) : 0;
        mask |= o->precisions != 0 ? precision_rule(a, b) : 0;
        mask |= (a->matrix_qualifier & 7) != (b->matrix_qualifier & 7) ? CPOM_MISMATCH_MATRIX_QUALIFIER : 0;
        return mask;
    case CPOM_KIND_ARRAY:
        mask |= a->array_size != b->array_size ? CPOM_MISMATCH_ARRAY_SIZE : 0;
        mask |= binding_rule(a, b);
        mask |= o->locations != 0 ? location_rule(a, b) : 0;
        // Each call peels off one dimension, so an array of arrays has its size compared at every
        // level. Without an element node on both sides, only the outer properties count.
        if (a->element != nullptr && b->element != nullptr &&
            cpom_type_node_match(a->element, b->element, o, log) == 0) {
            mask |= CPOM_MISMATCH_ARRAY_ELEMENTS;
        }
        return mask;
    case CPOM_KIND_BLOCK:
        mask |= o->layouts != 0 && block_layout(a) != block_layout(b) ? CPOM_MISMATCH_BLOCK_LAYOUT : 0;
        // A binding clash also brings in the layout difference, even when o->layouts is off.
        if (o->bindings != 0 && binding_rule(a, b) != 0) {
            mask |= CPOM_MISMATCH_BINDING | (block_layout(a) != block_layout(b) ? CPOM_MISMATCH_BLOCK_LAYOUT : 0);
        }
        return mask | match_members(a, b, o, log, CPOM_MISMATCH_BLOCK);
    // Kinds without a case, such as CPOM_KIND_COUNTER, match as soon as the kinds are equal.
    default:
        return 0;
    }
}

// A member of one block whose name and declaration equal another node's.
const cpom_type_node* matching_member(const cpom_type_node* block, const cpom_type_node* node,
                                      const cpom_match_options* options)
{
    for (uint32_t m = 0; m < block->member_count; ++m) {
        const cpom_type_node* member = &block->members[m];
        // The null log matters: most members are expected not to match, and those probes must
        // leave no lines behind.
        if (cpom_names_equal(member->name, node->name) != 0 &&
            cpom_type_node_match(member, node, options, nullptr) != 0) {
            return member;
        }
    }
    return nullptr;
}

// Null is accepted and answers false, so list nodes can be passed without a test.
bool anonymous_block(const cpom_type_node* node)
{
    return node != nullptr && node->kind == CPOM_KIND_BLOCK && !has_instance_name(node);
}

// The first entry with an explicit location that a later entry repeats.
int check_repeated_locations(const cpom_symbol_list* list, cpom_info_log* log)
{
    // Compares each located entry with all entries after it. With locations 3, -1, 5, 3 the first
    // and the fourth are reported. The inner loop needs no test for -1, because first->location is
    // known not to be -1 there.
    for (uint64_t i = 0; list != nullptr && i < list->next; ++i) {
        const cpom_type_node* first = list->entries[i].node;
        if (first == nullptr || first->location == -1) {
            continue;
        }
        for (uint64_t j = i + 1; j < list->next; ++j) {
            const cpom_type_node* later = list->entries[j].node;
            if (later != nullptr && later->location == first->location) {
                cpom_info_log_printf(log, "L0008",
                                     "The %s variable %s and the %s variable %s are both declared with location %d.",
                                     kind_name(first), name_of(first), kind_name(later), name_of(later),
                                     first->location);
                return GLES_STATUS_FAILED;
            }
        }
    }
    return GLES_STATUS_OK;
}

// Chooses the rules for one pass. A kind without a case gets no comparison option at all, and
// cpom_interface_match_entry then finds nothing to object to. The code is the log code used when
// types do not match.
cpom_match_options pass_options(uint32_t kind, uint32_t language)
{
    cpom_match_options o = {};
    auto code = [&](const char* text) { (void)strcpy_s(o.code, sizeof(o.code), text); };
    switch (kind) {
    case CPOM_KIND_DEFAULT_UNIFORMS:
        code("L0001");
        o.types = o.precisions = o.locations = 1;
        break;
    case CPOM_KIND_UNIFORM_BLOCKS:
    case CPOM_KIND_STORAGE_BLOCKS:
        code("L0001");
        o.types = o.layouts = o.bindings = o.anonymous = o.instance_names = 1;
        break;
    case CPOM_KIND_ATOMIC_COUNTERS:
        code("L0001");
        o.types = o.precisions = o.bindings = 1;
        break;
    case CPOM_KIND_IMAGES:
    case CPOM_KIND_SAMPLERS:
        code("L0001");
        o.types = o.precisions = o.locations = o.bindings = 1;
        break;
    case CPOM_KIND_PAIR:
        code("L0008");
        o.types = o.locations = o.undeclared = 1;
        // Under ES1 the pair pass also compares invariance, and looks at varyings that a stage
        // declares without using.
        o.invariance = language == kLanguageEs1 ? 1 : 0;
        o.every_entry = language == kLanguageEs1 ? 1 : 0;
        break;
    default:
        break;
    }
    // For these language values declarations take part even when their stage does not use them;
    // otherwise takes() asks for the stage's bit in active_stages.
    if (language == 2 || language == 4 || language == 8) {
        o.every_entry = 1;
    }
    return o;
}

// Rejects null nodes, which is what lets the loops below dereference entry.node. The slot bound
// keeps the shift inside the 16-bit stage mask.
bool takes(const cpom_symbol_entry& entry, int32_t slot, const cpom_match_options& o)
{
    return entry.node != nullptr &&
           (o.every_entry != 0 || (slot >= 0 && slot < 16 && (entry.node->active_stages & (1u << slot)) != 0));
}

// The extra comparisons of the default-block and uniform-block passes.
int check_anonymous_members(cpom_link_work* work, uint32_t kind, const cpom_type_node* node,
                            const cpom_match_options* o, cpom_info_log* log)
{
    // This is the merged list, so a declaration is held against the anonymous blocks of the whole
    // program and not only those of its own stage.
    const cpom_symbol_list* blocks = cpom_link_program_list(work, CPOM_KIND_UNIFORM_BLOCKS);
    for (uint64_t b = 0; blocks != nullptr && b < blocks->next; ++b) {
        const cpom_type_node* block = blocks->entries[b].node;
        if (!anonymous_block(block)) {
            continue;
        }
        if (kind == CPOM_KIND_DEFAULT_UNIFORMS) {
            // Members of a block without an instance name are visible like plain uniforms, so a
            // uniform that finds its counterpart there is a conflict.
            if (matching_member(block, node, o) != nullptr) {
                cpom_info_log_printf(log, "Validate:",
                                     "Shaders use a uniform variable %s that conflicts with the member of the uniform "
                                     "block %s which have no instance object.",
                                     name_of(node), name_of(block));
                return GLES_STATUS_FAILED;
            }
            continue;
        }
        // A block of the same name is the merged entry of this very block. Without the skip, each
        // anonymous block would collide with its own members.
        if (cpom_names_equal(block->name, node->name) != 0) {
            continue;
        }
        for (uint32_t m = 0; m < node->member_count; ++m) {
            if (matching_member(block, &node->members[m], o) != nullptr) {
                cpom_info_log_printf(log, "Validate:",
                                     "Shaders use a uniform block with noinstance object %s that conflicts with the "
                                     "member of the uniform block %s which have no instance object.",
                                     name_of(node), name_of(block));
                return GLES_STATUS_FAILED;
            }
        }
    }
    return GLES_STATUS_OK;
}

// Walks the stage lists of one kind again after cpom_program_list_merge has filled the target, and
// holds each declaration against its merged entry. The node that founded an entry is the same
// pointer and passes at once in cpom_interface_match_entry, so real comparisons happen for the
// later stages' declarations.
int check_kind(cpom_link_work* work, uint32_t kind, uint32_t language, cpom_info_log* log)
{
    const cpom_match_options o = pass_options(kind, language);
    cpom_symbol_iter iter;
    cpom_symbol_iter_init(&iter, work, kind, work->stage_mask);
    cpom_symbol_list* target = cpom_symbol_iter_target(&iter);
    if (target == nullptr) {
        return GLES_STATUS_OK;
    }
    while (cpom_symbol_iter_valid(&iter) != 0) {
        int32_t slot = -1;
        const cpom_symbol_list* list = cpom_symbol_iter_next(&iter, &slot);
        for (uint64_t i = 0; list != nullptr && i < list->next; ++i) {
            const cpom_symbol_entry& entry = list->entries[i];
            if (!takes(entry, slot, o) || cpom_symbol_iter_accepts(&iter, &entry) == 0) {
                continue;
            }
            const cpom_type_node* n = entry.node;
            // Mode 0 finds the merged entry by name alone. An unnamed node gets -1 and skips the
            // comparison.
            const int64_t at = cpom_symbol_list_find_match(target, n, 0);
            if (at >= 0 && cpom_interface_match_entry(target->entries[at].node, n, &o,
                                                      cpom_stage_at(static_cast<uint32_t>(slot)), log) != GLES_STATUS_OK) {
                return GLES_STATUS_FAILED;
            }
            if ((kind == CPOM_KIND_DEFAULT_UNIFORMS || (kind == CPOM_KIND_UNIFORM_BLOCKS && anonymous_block(n))) &&
                check_anonymous_members(work, kind, n, &o, log) != GLES_STATUS_OK) {
                return GLES_STATUS_FAILED;
            }
        }
    }
    // Runs on the merged list, where a uniform shared by several stages has one entry; on the
    // separate stage lists, its own location would look repeated.
    if (o.locations != 0 && check_repeated_locations(target, log) != GLES_STATUS_OK) {
        return GLES_STATUS_FAILED;
    }
    if (o.anonymous != 0 && kind == CPOM_KIND_STORAGE_BLOCKS &&
        cpom_check_anonymous_storage_blocks(work, log) != GLES_STATUS_OK) {
        return GLES_STATUS_FAILED;
    }
    return GLES_STATUS_OK;
}

// Compares the lower stage's outputs, then the upper stage's inputs, with the merged list of the
// pair. The options are not const here: they also carry the invariance of position and point size
// from the first list to the second, so the iterator has to deliver the lower stage first.
int check_pair(cpom_link_work* work, cpom_stage lower, cpom_stage upper, uint32_t language, cpom_info_log* log)
{
    cpom_match_options o = pass_options(CPOM_KIND_PAIR, language);
    cpom_symbol_iter iter;
    cpom_symbol_iter_init(&iter, work, CPOM_KIND_PAIR, static_cast<uint16_t>((1u << lower) | (1u << upper)));
    cpom_symbol_list* target = cpom_symbol_iter_target(&iter);
    if (target == nullptr) {
        return GLES_STATUS_OK;
    }
    while (cpom_symbol_iter_valid(&iter) != 0) {
        int32_t slot = -1;
        const cpom_symbol_list* list = cpom_symbol_iter_next(&iter, &slot);
        for (uint64_t i = 0; list != nullptr && i < list->next; ++i) {
            const cpom_symbol_entry& entry = list->entries[i];
            if (!takes(entry, slot, o)) {
                continue;
            }
            const cpom_type_node* n = entry.node;
            // Mode 1 falls back on the location, so that two varyings with different names but the
            // same explicit location still meet.
            const int64_t at = cpom_symbol_list_find_match(target, n, 1);
            if (at >= 0) {
                const cpom_type_node* p = target->entries[at].node;
                const cpom_stage stage = cpom_stage_at(static_cast<uint32_t>(slot));
                if (cpom_interface_match_entry(p, n, &o, stage, log) != GLES_STATUS_OK ||
                    cpom_check_undeclared_input(n, p, o.undeclared, stage, lower, upper, log) != GLES_STATUS_OK) {
                    return GLES_STATUS_FAILED;
                }
            }
            if (o.invariance == 0 || !builtin(n)) {
                continue;
            }
            // The first two branches record what the lower stage declared and the last two judge
            // the fragment built-ins by it. Both records start at 0, so an invariant gl_FragCoord
            // also fails when no gl_Position entry came before it.
            if (n->type_code == CPOM_TYPE_CODE_POSITION) {
                o.position_invariant = n->invariant != 0 ? 1 : 0;
            } else if (n->type_code == CMPBE_SEMANTICS_POINT_SIZE) {
                o.point_size_invariant = n->invariant != 0 ? 1 : 0;
            } else if (n->invariant != 0 && n->type_code == CMPBE_SEMANTICS_FRAG_COORD && o.position_invariant == 0) {
                cpom_info_log_append(log, "L0001",
                                     "Builtin fragment shader variable gl_FragCoord is invariant while builtin vertex "
                                     "shader variable gl_Position is not.");
                return GLES_STATUS_FAILED;
            } else if (n->invariant != 0 && n->type_code == CMPBE_SEMANTICS_POINT_COORD && o.point_size_invariant == 0) {
                cpom_info_log_append(log, "L0001",
                                     "Builtin fragment shader variable gl_PointCoord is invariant while builtin vertex "
                                     "shader variable gl_PointSize is not.");
                return GLES_STATUS_FAILED;
            }
        }
    }
    return check_repeated_locations(target, log);
}

// Entries the cross-list check compares: basic values, samplers, atomic
// counters, and arrays of images.
bool cross_listed(const cpom_type_node* node)
{
    if (node == nullptr) {
        return false;
    }
    if (node->kind <= CPOM_KIND_SAMPLER && node->kind >= CPOM_KIND_FLOAT) {
        return true;
    }
    if (node->kind == CPOM_KIND_COUNTER) {
        return true;
    }
    if (node->kind != CPOM_KIND_ARRAY) {
        return false;
    }
    // An array counts only when the type below all its dimensions is a sampler node of one of the
    // image types tested next.
    const cpom_type_node* base = cpom_type_base(node);
    if (base == nullptr || base->kind != CPOM_KIND_SAMPLER) {
        return false;
    }
    const uint32_t type = base->sampler_type & ~kSamplerCombinedBit;
    // The same ranges appear in cpom_type_is_image in cpom_link.cpp; change the two together, or
    // the cross-list check and the image list will disagree.
    return (type >= 49 && type <= 60) || (type >= 80 && type <= 85);
}

}  // namespace

// Returns 1 for a match and 0 for a mismatch, not a status code. If either node or the options are
// null, only the identity of the two node pointers decides.
int cpom_type_node_match(const cpom_type_node* a, const cpom_type_node* b, const cpom_match_options* options,
                         cpom_info_log* log)
{
    if (a == nullptr || b == nullptr || options == nullptr) {
        return a == b ? 1 : 0;
    }
    const uint32_t mask = mismatch_of(a, b, options, log);
    details(log, mask);
    return mask == 0 ? 1 : 0;
}

// Holds declaration n of the given stage against merged entry p. Built-ins skip the type
// comparison but still go through the invariance check. A null log suppresses the messages without
// changing the result.
int cpom_interface_match_entry(const cpom_type_node* p, const cpom_type_node* n, const cpom_match_options* o,
                               cpom_stage stage, cpom_info_log* log)
{
    if (p == n) {
        return GLES_STATUS_OK;
    }
    // This first comparison is silent, so that the headline can be logged before the details; the
    // call after the headline repeats it with the log.
    if (o->types != 0 && !builtin(n) && cpom_type_node_match(p, n, o, nullptr) == 0) {
        if (log == nullptr) {
            return GLES_STATUS_FAILED;
        }
        // Picks a stage to name for p: the lowest one that uses it, else the lowest in
        // stored_stages. With active_stages 0 and stored_stages 0x12, that is stage 1.
        int32_t earlier = lowest_bit(p->active_stages & 0x3F);
        if (earlier < 0) {
            earlier = lowest_bit(p->stored_stages & 0x3F);
        }
        if (earlier >= 0) {
            cpom_info_log_printf(log, o->code, "The %s %s variable %s does not match the %s variable %s.",
                                 cpom_stage_name(stage), kind_name(n), name_of(n),
                                 cpom_stage_name(cpom_stage_at(static_cast<uint32_t>(earlier))), name_of(p));
        } else {
            cpom_info_log_printf(log, o->code,
                                 "The %s %s variable %s does not match the %s variable declared in earlier shader "
                                 "stages.",
                                 cpom_stage_name(stage), kind_name(n), name_of(n), name_of(p));
        }
        cpom_type_node_match(p, n, o, log);
        return GLES_STATUS_FAILED;
    }
    int result = GLES_STATUS_OK;
    if (o->invariance != 0 && (n->invariant != 0) != (p->invariant != 0)) {
        if (log != nullptr) {
            cpom_info_log_printf(log, "L0008",
                                 "The variable %s %s is declared with inconsistent invariant qualifiers.\n",
                                 kind_name(n), name_of(n));
        }
        // The failure is kept rather than returned, so a block that also differs in its instance
        // name gets both messages.
        result = GLES_STATUS_FAILED;
    }
    if (o->instance_names != 0 && n->kind == CPOM_KIND_BLOCK && cpom_names_equal(n->name, "gl_PerVertex") == 0 &&
        has_instance_name(n) != has_instance_name(p)) {
        if (log != nullptr) {
            cpom_info_log_append(log, "L0008",
                                 "Matched uniform block names(but not input or output block names) must also either "
                                 "all be lacking an instance name or all having an instance name.\n");
        }
        return GLES_STATUS_FAILED;
    }
    return result;
}

int cpom_check_undeclared_input(const cpom_type_node* n, const cpom_type_node* p, uint8_t check, cpom_stage stage,
                                cpom_stage lower, cpom_stage upper, cpom_info_log* log)
{
    // Applies only while the upper stage's list is walked, and only when the merged entry is used
    // there. The bounds on both stages keep the shifts inside the 16-bit masks.
    if (check == 0 || stage != upper || upper >= 16 || lower >= 16 || (p->active_stages & (1u << upper)) == 0) {
        return GLES_STATUS_OK;
    }
    // present_stages is what counts for the lower stage, so an output it declares but does not use
    // still satisfies the input.
    if ((p->present_stages & (1u << lower)) != 0 || builtin(p)) {
        return GLES_STATUS_OK;
    }
    if (lower == CPOM_STAGE_VERTEX && upper == CPOM_STAGE_FRAGMENT) {
        cpom_info_log_printf(log, "L0007",
                             "Fragment shader uses a varying %s that has not been declared in the vertex shader.",
                             name_of(n));
    } else {
        cpom_info_log_printf(log, "L0008", "The %s input variable %s does not have a matching %s output variable.",
                             cpom_stage_name(upper), name_of(n), cpom_stage_name(lower));
    }
    return GLES_STATUS_FAILED;
}

// Needs both lists and a log: a null for any of them is a failure, not a skipped check.
int cpom_check_cross_list_names(const cpom_symbol_list* a, const cpom_symbol_list* b, cpom_info_log* log)
{
    if (a == nullptr || b == nullptr || log == nullptr) {
        return GLES_STATUS_FAILED;
    }
    for (uint64_t i = 0; i < a->next; ++i) {
        const cpom_type_node* x = a->entries[i].node;
        if (!cross_listed(x)) {
            continue;
        }
        for (uint64_t j = 0; j < b->next; ++j) {
            const cpom_type_node* y = b->entries[j].node;
            // Sharing a name is enough to fail. The declarations are not compared, since the two
            // lists hold different sorts of resource.
            if (cross_listed(y) && cpom_names_equal(x->name, y->name) != 0) {
                cpom_info_log_printf(log, "L0008",
                                     "The %s variables %s does notmatch the %s variable %s declared in different "
                                     "shader stages.\n",
                                     kind_name(x), name_of(x), kind_name(y), name_of(y));
                return GLES_STATUS_FAILED;
            }
        }
    }
    return GLES_STATUS_OK;
}

int cpom_check_anonymous_storage_blocks(cpom_link_work* work, cpom_info_log* log)
{
    const cpom_symbol_list* list = cpom_link_program_list(work, CPOM_KIND_STORAGE_BLOCKS);
    for (uint64_t i = 0; list != nullptr && i < list->next; ++i) {
        const cpom_type_node* earlier = list->entries[i].node;
        if (!anonymous_block(earlier)) {
            continue;
        }
        // Starting at i + 1 looks at each pair of blocks once and never compares a block with
        // itself.
        for (uint64_t j = i + 1; j < list->next; ++j) {
            const cpom_type_node* later = list->entries[j].node;
            if (!anonymous_block(later)) {
                continue;
            }
            for (uint32_t m = 0; m < earlier->member_count; ++m) {
                for (uint32_t k = 0; k < later->member_count; ++k) {
                    // The names alone decide: two anonymous blocks may not share a member name
                    // even when the member types agree.
                    if (cpom_names_equal(earlier->members[m].name, later->members[k].name) != 0) {
                        cpom_info_log_append(log, "L0008",
                                             "Matched uniform block names(but not input or output block names) must "
                                             "also either all be lacking an instance name or all having an instance "
                                             "name.\n");
                        return GLES_STATUS_FAILED;
                    }
                }
            }
        }
    }
    return GLES_STATUS_OK;
}

// A yes-or-no answer for two nodes that writes no log. Nodes are compatible when types, precisions
// and locations agree, except that a later built-in skips that comparison.
int cpom_interface_nodes_compatible(const cpom_type_node* earlier, const cpom_type_node* later, uint32_t language)
{
    if (earlier == later) {
        return 1;
    }
    if (earlier == nullptr || later == nullptr) {
        return 0;
    }
    cpom_match_options o = {};
    o.types = o.precisions = o.locations = 1;
    o.invariance = language == kLanguageEs1 ? 1 : 0;
    if (!builtin(later) && cpom_type_node_match(earlier, later, &o, nullptr) == 0) {
        return 0;
    }
    // The conditional operator binds last: outside ES1 the answer is 1 at once, and under ES1 both
    // nodes must be invariant or neither.
    return language != kLanguageEs1 || (earlier->invariant != 0) == (later->invariant != 0) ? 1 : 0;
}

// Runs in three steps, stopping at the first failure: each kind against its merged list, names
// shared between lists, then each pair of neighbouring stages. All of them read lists that the
// merge must already have filled.
int cpom_check_interfaces(cpom_link_work* work, cpom_info_log* log)
{
    if (work == nullptr) {
        return GLES_STATUS_FAILED;
    }
    const uint32_t language = work->check.language;
    for (uint32_t kind : {CPOM_KIND_DEFAULT_UNIFORMS, CPOM_KIND_UNIFORM_BLOCKS, CPOM_KIND_ATOMIC_COUNTERS,
                          CPOM_KIND_IMAGES, CPOM_KIND_SAMPLERS, CPOM_KIND_PURE_SAMPLERS, CPOM_KIND_STORAGE_BLOCKS,
                          CPOM_KIND_INPUTS, CPOM_KIND_OUTPUTS}) {
        if (check_kind(work, kind, language, log) != GLES_STATUS_OK) {
            return GLES_STATUS_FAILED;
        }
    }
    const cpom_symbol_list* uniforms = cpom_link_program_list(work, CPOM_KIND_DEFAULT_UNIFORMS);
    const cpom_symbol_list* images = cpom_link_program_list(work, CPOM_KIND_IMAGES);
    const cpom_symbol_list* samplers = cpom_link_program_list(work, CPOM_KIND_SAMPLERS);
    const cpom_symbol_list* counters = cpom_link_program_list(work, CPOM_KIND_ATOMIC_COUNTERS);
    const cpom_symbol_list* crossed[][2] = {
        {uniforms, images}, {uniforms, samplers}, {images, samplers}, {uniforms, counters}};
    for (const auto& lists : crossed) {
        if (cpom_check_cross_list_names(lists[0], lists[1], log) != GLES_STATUS_OK) {
            return GLES_STATUS_FAILED;
        }
    }
    const uint16_t stages = work->stage_mask & 0x3F;
    for (int32_t lower = lowest_bit(stages); lower >= 0;) {
        // Clears lower and every bit beneath it. For stages 0x11 and lower 0, the mask is ~1 and
        // leaves 0x10, so upper is 4; from 4 nothing is left and the walk ends.
        const uint32_t above = stages & ~((2u << lower) - 1);
        const int32_t upper = lowest_bit(above);
        if (upper < 0) {
            break;
        }
        const cpom_stage from = cpom_stage_at(static_cast<uint32_t>(lower));
        if (check_pair(work, from, cpom_stage_at(static_cast<uint32_t>(upper)), language, log) != GLES_STATUS_OK) {
            return GLES_STATUS_FAILED;
        }
        lower = upper;
    }
    return GLES_STATUS_OK;
}

// The link driver's step.
int cpom_link_check_interfaces(cctx_context*, cpom_link_work* work, cpom_info_log* log)
{
    return cpom_check_interfaces(work, log);
}
