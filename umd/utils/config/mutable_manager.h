// Store interface of the data centre: typed lookups that answer from the
// store or, when the section or key is missing, add it with the caller's
// default; and the writing of a value.
#ifndef UMD_UTILS_CONFIG_MUTABLE_MANAGER_H
#define UMD_UTILS_CONFIG_MUTABLE_MANAGER_H

#include <string>

namespace Rirar {

// Result codes of the lookups, SetSectionKeyValue, AddSection and AddKey.
enum MutableResult : int {
    MUTABLE_OK = 0,               // found and stored; or success
    MUTABLE_FAILED = 1,           // file missing, open, lock or write failed
    MUTABLE_NO_SECTION = 2,       // section missing and adding it failed
    MUTABLE_NO_KEY = 3,           // key missing and adding it failed
    MUTABLE_SECTION_ADDED = 4,    // section appended with the key and value
    MUTABLE_KEY_ADDED = 5,        // key inserted
    MUTABLE_VALUE_REPLACED = 6,   // value replaced
    MUTABLE_SECTION_EXISTS = 7,   // AddSection: the section exists after all
};

class MutableManager {
public:
    virtual int GetValueString(const std::string& section, const std::string& key, std::string& value) = 0;
    virtual int GetValueBool(const std::string& section, const std::string& key, bool& value) = 0;
    virtual int GetValueInt(const std::string& section, const std::string& key, long& value) = 0;
    virtual int GetValueUint(const std::string& section, const std::string& key, unsigned long& value) = 0;
    virtual int GetValueDouble(const std::string& section, const std::string& key, double& value) = 0;
    virtual int SetSectionKeyValue(std::string& section, std::string& key, std::string& value) = 0;
    virtual ~MutableManager() = default;
};

}  // namespace Rirar

#endif
