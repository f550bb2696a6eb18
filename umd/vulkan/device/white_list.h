// Application identification: a per-process attribute word of flag bits,
// chosen by the SHA-1 digest of the program's file name.
#ifndef UMD_VULKAN_DEVICE_WHITE_LIST_H
#define UMD_VULKAN_DEVICE_WHITE_LIST_H

#include <cstdint>

#include "umd/utils/core/sha1.h"

namespace Core {

class WhiteListInternal {
public:
    WhiteListInternal() = default;

    // ORs into the attribute the word of every table row whose digest is
    // that of this program's name.
    void Init();
    // The same for a given name (null: this program's name).
    void InitForName(const char* name);

    uint32_t GetAttribute() const { return m_attribute; }
    bool GetAttributeEnable(uint32_t bits) const { return (m_attribute & bits) != 0; }

private:
    uint32_t m_attribute = 0;
};

class WhiteList {
public:
    void Init() { m_internal.Init(); }
    uint32_t GetAttribute() const { return m_internal.GetAttribute(); }
    bool GetAttributeEnable(uint32_t bits) const { return m_internal.GetAttributeEnable(bits); }
    WhiteListInternal& GetInternal() { return m_internal; }

private:
    WhiteListInternal m_internal;
};

// The short program name as identification uses it: the last path
// component of __progname; null when it is missing, empty or ends with '/'.
const char* GetProcessName();

// Hash of salt + name (name null: the program name).  Without any name the
// context keeps the SHA-1 initial state, which matches no row.
void HashProcessName(Utils::Sha1Context& ctx, const char* salt, const char* name);

// A fresh lookup for this process: the first matching row's word shares a
// bit with bits.
bool CheckProcessSupportAttribute(uint32_t bits);

// The salted hash that names an application's shader cache directory.
void CalcProcessObfuscationHash(Utils::Sha1Context& ctx, const char* name);

}  // namespace Core

#endif
