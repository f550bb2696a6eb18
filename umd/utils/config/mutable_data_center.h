// The data centre behind the typed value functions: splits switch names into
// section and key and asks its store, the ini editor.  Environment values are
// kept in memory only and answer before the store; they never reach the file.
#ifndef UMD_UTILS_CONFIG_MUTABLE_DATA_CENTER_H
#define UMD_UTILS_CONFIG_MUTABLE_DATA_CENTER_H

#include <pthread.h>

#include <map>
#include <string>

#include "umd/utils/config/mutable_manager.h"

namespace Rirar {

void* SyncThread(void* arg);

class MutableDataCenter {
public:
    MutableDataCenter();
    ~MutableDataCenter();
    MutableDataCenter(const MutableDataCenter&) = delete;
    MutableDataCenter& operator=(const MutableDataCenter&) = delete;

    void Init();
    void UnInit();
    void InitOutsidePorts();
    void UnInitOutsidePorts();
    void CreateThreads();
    void LoadEnvs();

    static void SeparateKeyAndValue(char* entry, std::string& name, std::string& value);
    static void KeyToSection(const std::string name, std::string& section, std::string& key);

    std::string GetValueString(const std::string& name, const std::string& defaultValue);
    long GetValueInt(const std::string& name, const long& defaultValue);
    unsigned long GetValueUint(const std::string& name, const unsigned long& defaultValue);
    bool GetValueBool(const std::string& name, const bool& defaultValue);
    double GetValueDouble(const std::string& name, const double& defaultValue);
    int SetValue(std::string name, std::string value);

    void SyncToOutside();
    void SyncToInside();
    void SyncToEnv();
    void SyncToIni();
    void SyncToProperty();
    void SyncFromEnv();
    void SyncFromIni();
    void SyncFromProperty();

    MutableManager* Manager() const { return m_manager; }

private:
    // Environment value of the name's section and key, if the environment
    // held one.
    const std::string* FindEnvValue(const std::string& section, const std::string& key) const;

    // Environment entries by "section.key"; a section never holds ".", so
    // the joined name is unique.
    std::map<std::string, std::string> m_envValues;
    MutableManager* m_manager;
    pthread_t m_syncThread;
};

}  // namespace Rirar

#endif
