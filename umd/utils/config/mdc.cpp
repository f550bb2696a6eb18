/*
 * Answers typed configuration reads from a snapshot of the environment first, then from the ini
 * editor, with the caller's default as the starting value. The free functions test pMdcObj, take
 * mdcMutex and pass the call to MutableDataCenter, which splits the name into section and key and
 * does no locking of its own. Before MdcCreate has succeeded, reads and writes return without
 * effect. MdcDestroy must not overlap them, since it frees both the object and the mutex they use.
 * An explicit write drops the environment entry of that name, so later reads go on to the editor.
 */
#include "umd/utils/config/mdc.h"

#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <new>

#include "umd/utils/config/config_file_editor.h"
#include "umd/utils/config/config_log.h"
#include "umd/utils/config/mutable_data_center.h"
#include "umd/utils/secure/securec.h"

// Declared at global scope so that it names the C library's variable; inside Rirar it would be a
// different symbol.
extern char** environ;

namespace Rirar {

// Non-null also means that mdcMutex is usable: MdcCreate sets the pointer after initialising the
// mutex, and MdcDestroy clears it before destroying the mutex.
MutableDataCenter* pMdcObj = nullptr;

namespace {

pthread_mutex_t mdcMutex;

// Half a second, below the 1,000,000 from which POSIX lets usleep fail.
constexpr useconds_t kSyncThreadSleepUs = 500000;

}  // namespace

// ---------------------------------------------------------------------------
// Typed values

void MdcGetStringValue(const char* key, char* buffer, unsigned long size)
{
    // A size of 0 has to be turned away here, because the truncating branch writes buffer[size -
    // 1].
    if (pMdcObj == nullptr || key == nullptr || buffer == nullptr || size == 0) {
        return;
    }
    pthread_mutex_lock(&mdcMutex);
    // The buffer's present text is the default. strnlen stops at size, so a default without a
    // terminator is not read past the buffer's end.
    const std::string found = pMdcObj->GetValueString(key, std::string(buffer, strnlen(buffer, size)));
    const size_t length = found.size();
    // The test is strict to leave room for the terminator. With size 4, "abc" is copied whole
    // here, while "abcd" takes the other branch and ends up as "abc".
    if (size > length) {
        errno_t ret = strcpy_s(buffer, size, found.c_str());
        if (ret != 0) {
            MUTABLE_SHOW(LOG_LEVEL_ERROR, "[Mutable] strcpy_s failed! iRt = %d, %s.%s", ret, key, buffer);
        }
    } else {
        errno_t ret = memcpy_s(buffer, size, found.data(), size);
        if (ret != 0) {
            MUTABLE_SHOW(LOG_LEVEL_ERROR, "[Mutable] memcpy_s failed! iRt = %d, %s.%s", ret, key, buffer);
        }
        // The copy above filled all size bytes with text, so the last one gives way to the
        // terminator.
        buffer[size - 1] = '\0';
    }
    pthread_mutex_unlock(&mdcMutex);
}

// The caller's variable is both default and result, and it is read and written back while the
// mutex is held. The bool, unsigned and double forms work the same way.
void MdcGetIntValue(const char* key, long* value)
{
    if (pMdcObj == nullptr || key == nullptr || value == nullptr) {
        return;
    }
    pthread_mutex_lock(&mdcMutex);
    *value = pMdcObj->GetValueInt(key, *value);
    pthread_mutex_unlock(&mdcMutex);
}

void MdcGetBoolValue(const char* key, bool* value)
{
    if (pMdcObj == nullptr || key == nullptr || value == nullptr) {
        return;
    }
    pthread_mutex_lock(&mdcMutex);
    *value = pMdcObj->GetValueBool(key, *value);
    pthread_mutex_unlock(&mdcMutex);
}

void MdcGetUintValue(const char* key, unsigned long* value)
{
    if (pMdcObj == nullptr || key == nullptr || value == nullptr) {
        return;
    }
    pthread_mutex_lock(&mdcMutex);
    *value = pMdcObj->GetValueUint(key, *value);
    pthread_mutex_unlock(&mdcMutex);
}

void MdcGetDoubleValue(const char* key, double* value)
{
    if (pMdcObj == nullptr || key == nullptr || value == nullptr) {
        return;
    }
    pthread_mutex_lock(&mdcMutex);
    *value = pMdcObj->GetValueDouble(key, *value);
    pthread_mutex_unlock(&mdcMutex);
}

// SetValue takes its strings by value, so the caller may reuse or free both buffers once this
// returns. The status is dropped and the caller gets no report.
void MdcSetStringValue(const char* key, const char* value)
{
    if (pMdcObj == nullptr || key == nullptr || value == nullptr) {
        return;
    }
    pthread_mutex_lock(&mdcMutex);
    (void)pMdcObj->SetValue(key, value);
    pthread_mutex_unlock(&mdcMutex);
}

// ---------------------------------------------------------------------------
// Data-centre life

void MdcCreate()
{
    if (pMdcObj != nullptr) {
        MUTABLE_SHOW(LOG_LEVEL_INFO, "[Mutable] *pMdcObj already exists!!");
        return;
    }
    // The constructor runs before the mutex exists and before pMdcObj is set, so a typed read made
    // from within it would return without effect.
    MutableDataCenter* created = new (std::nothrow) MutableDataCenter();
    if (created == nullptr) {
        MUTABLE_SHOW(LOG_LEVEL_ERROR, "[Mutable] pMdcObj is nullptr!");
        return;
    }
    MUTABLE_SHOW(LOG_LEVEL_INFO, "[Mutable] *pMdcObj is created");
    // Initialised before the pointer is published, because a caller that sees pMdcObj set locks
    // this mutex at once.
    int ret = pthread_mutex_init(&mdcMutex, nullptr);
    if (ret != 0) {
        delete created;
        MUTABLE_SHOW(LOG_LEVEL_ERROR, "[Mutable] pthread_mutex_init call FAILED! ret = %d", ret);
        return;
    }
    pMdcObj = created;
}

void MdcDestroy()
{
    if (pMdcObj == nullptr) {
        return;
    }
    delete pMdcObj;
    // Clearing the pointer turns later typed calls into no-ops and lets MdcCreate build a new data
    // centre.
    pMdcObj = nullptr;
    pthread_mutex_destroy(&mdcMutex);
    MUTABLE_SHOW(LOG_LEVEL_INFO, "[Mutable] *pMdcObj is deleted");
}

void* SyncThread(void* arg)
{
    if (arg == nullptr) {
        return nullptr;
    }
    for (;;) {
        usleep(kSyncThreadSleepUs);
    }
}

// ---------------------------------------------------------------------------
// The data centre

MutableDataCenter::MutableDataCenter() : m_manager(nullptr), m_syncThread()
{
    MUTABLE_SHOW(LOG_LEVEL_INFO, "[Mutable] constructor");
    Init();
}

MutableDataCenter::~MutableDataCenter()
{
    UnInit();
    MUTABLE_SHOW(LOG_LEVEL_INFO, "[Mutable] destructor");
}

void MutableDataCenter::Init()
{
    MUTABLE_SHOW(LOG_LEVEL_INFO, "[Mutable] initialize");
    if (m_manager == nullptr) {
        // If the allocation fails, m_manager stays null and the data centre still works: the
        // getters then answer from the environment or the default.
        m_manager = new (std::nothrow) ConfigFileEditor();
    }
    InitOutsidePorts();
    // The environment is read just this once, so variables changed later in the process are not
    // seen by the getters.
    LoadEnvs();
    CreateThreads();
    SyncToOutside();
    SyncToInside();
}

void MutableDataCenter::UnInit()
{
    UnInitOutsidePorts();
    delete m_manager;
    m_manager = nullptr;
    MUTABLE_SHOW(LOG_LEVEL_INFO, "[Mutable] destory");
}

void MutableDataCenter::InitOutsidePorts() {}
void MutableDataCenter::UnInitOutsidePorts() {}

void MutableDataCenter::CreateThreads()
{
    if (pthread_create(&m_syncThread, nullptr, SyncThread, nullptr) != 0) {
        MUTABLE_SHOW(LOG_LEVEL_ERROR, "[Mutable] Failed:%s", strerror(errno));
    } else {
        MUTABLE_SHOW(LOG_LEVEL_INFO, "[Mutable] Sync thread created");
    }
}

// Environment values may hold secrets: they stay in this process's memory
// and are never written to the file.
void MutableDataCenter::LoadEnvs()
{
    if (environ == nullptr) {
        return;
    }
    for (char** entry = environ; *entry != nullptr; ++entry) {
        std::string name;
        std::string value;
        SeparateKeyAndValue(*entry, name, value);
        std::string section;
        std::string key;
        KeyToSection(name, section, key);
        // Entries are stored under one "section.key" form whichever separator the variable used:
        // both "Queue.KmdBypass=1" and "Queue__KmdBypass=1" land under "Queue.KmdBypass", and the
        // later of the two in environ wins. A plain "PATH" is stored as ".PATH".
        m_envValues[section + "." + key] = value;
    }
}

void MutableDataCenter::SeparateKeyAndValue(char* entry, std::string& name, std::string& value)
{
    if (entry == nullptr) {
        return;
    }
    name.clear();
    value.clear();
    // Splits at the first equals sign, so a value may hold more of them: "A=b=c" gives "A" and
    // "b=c".
    const char* equals = strchr(entry, '=');
    if (equals == nullptr) {
        name.assign(entry);
        return;
    }
    name.assign(entry, static_cast<size_t>(equals - entry));
    value.assign(equals + 1);
}

// Environment names and lookup names both pass through here, which is what makes them meet in
// m_envValues. A dot is tried first, then a double underscore, which suits shells that accept no
// dot in a variable name. Only the first separator splits: "Dfx.Systrace.Enable" gives "Dfx" and
// "Systrace.Enable", and "A__B.C" gives "A__B" and "C".
void MutableDataCenter::KeyToSection(const std::string name, std::string& section, std::string& key)
{
    size_t pos = name.find('.');
    if (pos != std::string::npos) {
        section = name.substr(0, pos);
        key = name.substr(pos + 1);
        return;
    }
    pos = name.find("__");
    if (pos != std::string::npos) {
        section = name.substr(0, pos);
        key = name.substr(pos + 2);
        return;
    }
    // A name without a separator gets an empty section, and the whole name is the key.
    section.clear();
    key = name;
}

// The pointer refers into m_envValues and is good only until SetValue erases that entry, so the
// getters copy or convert the text before they return.
const std::string* MutableDataCenter::FindEnvValue(const std::string& section, const std::string& key) const
{
    auto it = m_envValues.find(section + "." + key);
    return it == m_envValues.end() ? nullptr : &it->second;
}

std::string MutableDataCenter::GetValueString(const std::string& name, const std::string& defaultValue)
{
    std::string section;
    std::string key;
    KeyToSection(name, section, key);
    // Being present is enough to win: a variable set to nothing answers an empty string here, not
    // the default.
    if (const std::string* env = FindEnvValue(section, key)) {
        return *env;
    }
    std::string result = defaultValue;
    if (m_manager != nullptr) {
        (void)m_manager->GetValueString(section, key, result);
    }
    return result;
}

long MutableDataCenter::GetValueInt(const std::string& name, const long& defaultValue)
{
    std::string section;
    std::string key;
    KeyToSection(name, section, key);
    if (const std::string* env = FindEnvValue(section, key)) {
        // Environment text goes through the editor's own converter; the default plays no part once
        // an entry exists.
        return ConfigFileEditor::MyAtoi(env->c_str());
    }
    long result = defaultValue;
    if (m_manager != nullptr) {
        (void)m_manager->GetValueInt(section, key, result);
    }
    return result;
}

unsigned long MutableDataCenter::GetValueUint(const std::string& name, const unsigned long& defaultValue)
{
    std::string section;
    std::string key;
    KeyToSection(name, section, key);
    if (const std::string* env = FindEnvValue(section, key)) {
        return ConfigFileEditor::MyAtoUi(env->c_str());
    }
    unsigned long result = defaultValue;
    if (m_manager != nullptr) {
        (void)m_manager->GetValueUint(section, key, result);
    }
    return result;
}

bool MutableDataCenter::GetValueBool(const std::string& name, const bool& defaultValue)
{
    std::string section;
    std::string key;
    KeyToSection(name, section, key);
    if (const std::string* env = FindEnvValue(section, key)) {
        return ConfigFileEditor::StringToBool(env->c_str());
    }
    bool result = defaultValue;
    if (m_manager != nullptr) {
        (void)m_manager->GetValueBool(section, key, result);
    }
    return result;
}

double MutableDataCenter::GetValueDouble(const std::string& name, const double& defaultValue)
{
    std::string section;
    std::string key;
    KeyToSection(name, section, key);
    if (const std::string* env = FindEnvValue(section, key)) {
        // strtod converts the leading number and ignores the rest: "1.5x" gives 1.5, and text
        // without a number gives 0.0 rather than the default.
        return strtod(env->c_str(), nullptr);
    }
    double result = defaultValue;
    if (m_manager != nullptr) {
        (void)m_manager->GetValueDouble(section, key, result);
    }
    return result;
}

// A value set explicitly replaces an environment value of the same name, as
// the later of the two writes.
int MutableDataCenter::SetValue(std::string name, std::string value)
{
    std::string section;
    std::string key;
    KeyToSection(name, section, key);
    // Without this the getters would keep finding the environment entry and never reach the value
    // handed to the manager below.
    m_envValues.erase(section + "." + key);
    if (m_manager != nullptr) {
        (void)m_manager->SetSectionKeyValue(section, key, value);
    }
    return 0;
}

void MutableDataCenter::SyncToOutside()
{
    SyncToEnv();
    SyncToIni();
    SyncToProperty();
}

void MutableDataCenter::SyncToInside()
{
    SyncFromEnv();
    SyncFromIni();
    SyncFromProperty();
}

void MutableDataCenter::SyncToEnv() {}
void MutableDataCenter::SyncToIni() {}
void MutableDataCenter::SyncToProperty() {}
void MutableDataCenter::SyncFromEnv() {}
void MutableDataCenter::SyncFromIni() {}
void MutableDataCenter::SyncFromProperty() {}

}  // namespace Rirar

// ---------------------------------------------------------------------------
// Plain exports of the typed functions: they leave every argument as it was.

extern "C" {

// Does not go through pMdcObj, unlike the function of similar name in Rirar, so it needs neither a
// data centre nor the mutex.
void CallMdcGetStringValue(const char* key, char* buffer, unsigned long size)
{
    (void)key;
    (void)buffer;
    (void)size;
}

void CallMdcGetIntValue(const char* key, long* value)
{
    (void)key;
    (void)value;
}

void CallMdcGetBoolValue(const char* key, bool* value)
{
    (void)key;
    (void)value;
}

void CallMdcGetUintValue(const char* key, unsigned long* value)
{
    (void)key;
    (void)value;
}

void CallMdcGetDoubleValue(const char* key, double* value)
{
    (void)key;
    (void)value;
}

// A value passed here is dropped, so later reads through the data centre are unaffected.
void CallMdcSetStringValue(const char* key, const char* value)
{
    (void)key;
    (void)value;
}

}  // extern "C"
