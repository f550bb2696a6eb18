/*
 * Doubly linked lists threaded through nodes the caller provides, followed by small string
 * helpers. The list operations only rewire pointers: they allocate and free nothing and take no
 * lock, so node lifetime and locking stay with the caller. An empty list has first and last both
 * null, and the outermost nodes have null outward links. The pop and remove_get functions all go
 * through cutils_list_remove.
 */
#include "gles/base/cdbg.h"
#include "gles/base/cutils.h"
#include "umd/utils/secure/securec.h"

void cutils_list_push_back(cutils_list* list, cutils_list_node* node)
{
    node->next = nullptr;
    node->prev = list->last;
    if (list->last != nullptr) {
        list->last->next = node;
    } else {
        list->first = node;
    }
    list->last = node;
}

void cutils_list_push_front(cutils_list* list, cutils_list_node* node)
{
    node->prev = nullptr;
    node->next = list->first;
    if (list->first != nullptr) {
        list->first->prev = node;
    } else {
        list->last = node;
    }
    list->first = node;
}

// position must already be in this list. When it is the head, node becomes the new first; last
// needs no update, because position still follows node.
void cutils_list_insert_before(cutils_list* list, cutils_list_node* node, cutils_list_node* position)
{
    node->next = position;
    node->prev = position->prev;
    if (position->prev != nullptr) {
        position->prev->next = node;
    } else {
        list->first = node;
    }
    position->prev = node;
}

void cutils_list_insert_after(cutils_list* list, cutils_list_node* node, cutils_list_node* position)
{
    node->prev = position;
    node->next = position->next;
    if (position->next != nullptr) {
        position->next->prev = node;
    } else {
        list->last = node;
    }
    position->next = node;
}

// node must be in this list: a detached node has two null links, so removing it would set first
// and last to null and drop every entry.
void cutils_list_remove(cutils_list* list, cutils_list_node* node)
{
    if (node->prev != nullptr) {
        node->prev->next = node->next;
    } else {
        list->first = node->next;
    }
    if (node->next != nullptr) {
        node->next->prev = node->prev;
    } else {
        list->last = node->prev;
    }
    node->next = nullptr;
    node->prev = nullptr;
}

cutils_list_node* cutils_list_remove_get_next(cutils_list* list, cutils_list_node* node)
{
    // Read before the removal, which clears the node's links; a walk can thus drop the current
    // node and carry on.
    cutils_list_node* next = node->next;
    cutils_list_remove(list, node);
    return next;
}

cutils_list_node* cutils_list_remove_get_prev(cutils_list* list, cutils_list_node* node)
{
    cutils_list_node* prev = node->prev;
    cutils_list_remove(list, node);
    return prev;
}

cutils_list_node* cutils_list_pop_front(cutils_list* list)
{
    cutils_list_node* node = list->first;
    if (node != nullptr) {
        cutils_list_remove(list, node);
    }
    return node;
}

cutils_list_node* cutils_list_pop_back(cutils_list* list)
{
    cutils_list_node* node = list->last;
    if (node != nullptr) {
        cutils_list_remove(list, node);
    }
    return node;
}

int cutils_list_contains(const cutils_list* list, const cutils_list_node* node)
{
    for (const cutils_list_node* it = list->first; it != nullptr; it = it->next) {
        if (it == node) {
            return 1;
        }
    }
    return 0;
}

// Bytes compare as unsigned, so 0x80 and above sort after ASCII whatever the signedness of char.
int cutils_strncmp(const char* a, const char* b, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        unsigned char ca = static_cast<unsigned char>(a[i]);
        unsigned char cb = static_cast<unsigned char>(b[i]);
        if (ca != cb) {
            return ca < cb ? -1 : 1;
        }
        if (ca == '\0') {
            break;
        }
    }
    return 0;
}

size_t cutils_strnlen(const char* s, size_t n)
{
    size_t i = 0;
    while (i < n && s[i] != '\0') {
        ++i;
    }
    return i;
}

const char* cutils_strchr(const char* s, int c)
{
    char wanted = static_cast<char>(c);
    for (;; ++s) {
        // Tested before the terminator, so a search for zero returns the end of the string rather
        // than null.
        if (*s == wanted) {
            return s;
        }
        if (*s == '\0') {
            return nullptr;
        }
    }
}

void cutils_str_toupper(char* s, size_t n)
{
    for (size_t i = 0; i < n && s[i] != '\0'; ++i) {
        if (s[i] >= 'a' && s[i] <= 'z') {
            s[i] = static_cast<char>(s[i] - 'a' + 'A');
        }
    }
}

// Copies the terminator only if it lies within source_limit: "abc" with a limit of 8 copies 4
// bytes, with a limit of 3 just the 3 letters and no terminator. The return value is destination
// even when the copy failed.
char* cutils_string_copy(char* destination, size_t destination_size, const char* source, size_t source_limit)
{
    if (destination == nullptr || destination_size == 0) {
        return destination;
    }
    size_t count = cutils_strnlen(source, source_limit);
    if (count < source_limit) {
        count += 1;  // the terminator fits within the limit
    }
    if (count > destination_size) {
        cdbg_report(CDBG_CHANNEL_ERROR, "ERROR", cdbg_module_name(CDBG_MODULE_CUTILS), "", "",
                    "The destination buffer is not big enough to copy \"%s\"", source);
    }
    if (memcpy_sOptAsm(destination, destination_size, source, count) != 0) {
        cdbg_report(CDBG_CHANNEL_ERROR, "ERROR", cdbg_module_name(CDBG_MODULE_SECUREC), "", "", "memcpy_sp failed");
    }
    return destination;
}

uintptr_t cutils_identity(uintptr_t value)
{
    return value;
}
