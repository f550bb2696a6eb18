// Ini file editor: an in-memory index of an ini-style text file, rebuilt by a
// character parser on every load, with whole-file fcntl locks shared between
// processes and an inotify watch (modification time as fallback) to notice
// changes.  Writes append a section or shift the tail of the file in place;
// the file is never rewritten as a whole.
#ifndef UMD_UTILS_CONFIG_CONFIG_FILE_EDITOR_H
#define UMD_UTILS_CONFIG_CONFIG_FILE_EDITOR_H

#include <stdint.h>
#include <time.h>

#include <mutex>
#include <string>
#include <unordered_map>

#include "umd/utils/config/mutable_manager.h"

namespace Rirar {

inline constexpr const char* kMutableConfigFileName = "gpu_mutable_config.ini";

struct KeyStringInformation {
    uint64_t keyOffset = 0;    // first character of the key name
    uint64_t valueOffset = 0;  // first character of the value after its leading blanks
    std::string value;         // trimmed at both ends
    uint64_t valueUint = 0;
    int64_t valueInt = 0;
    bool valueBool = false;
    double valueDouble = 0.0;
};

struct SectionInformation {
    uint64_t offset = 0;  // the "[" of the header last seen before one of its keys
    std::unordered_map<std::string, KeyStringInformation> keys;
};

class ConfigFileEditor : public MutableManager {
public:
    ConfigFileEditor();
    ~ConfigFileEditor() override;
    ConfigFileEditor(const ConfigFileEditor&) = delete;
    ConfigFileEditor& operator=(const ConfigFileEditor&) = delete;

    int GetValueString(const std::string& section, const std::string& key, std::string& value) override;
    int GetValueBool(const std::string& section, const std::string& key, bool& value) override;
    int GetValueInt(const std::string& section, const std::string& key, long& value) override;
    int GetValueUint(const std::string& section, const std::string& key, unsigned long& value) override;
    int GetValueDouble(const std::string& section, const std::string& key, double& value) override;
    int SetSectionKeyValue(std::string& section, std::string& key, std::string& value) override;

    int SetConfigFile(const std::string& path);
    void Clear();

    int AddSection(const std::string& section, const std::string& key, std::string value);
    int AddKey(const std::string& section, const std::string& key, std::string value);

    // Value conversions, also used for values that never reach the file.
    static long StrToHex(const char* text);
    static long StrToBin(const char* text);
    static long MyAtoi(const char* text);
    static unsigned long MyAtoUi(const char* text);
    static bool StringToBool(const char* text);

    static std::string FormatStringHead(std::string text, uint32_t& count, bool keepLineBreaks);
    static std::string FormatStringTail(std::string text);
    static std::string FormatStringHeadAndTail(std::string text, uint32_t& count);

protected:
    int ReloadFile();
    int ReloadFile(int fd);
    int ParseFileBuffer(const char* data, int length);
    void StatusMachine(const char* p, int left);
    void CheckFileUpdate(bool force);
    bool CheckFileIsFresh(bool force);
    bool CheckFileByLastModTime(const std::string& path);
    void AddWatch(const std::string& path);

    void ParseStatusCommon(const char* p, int left);
    void ParseStatusLineComment(const char* p, int left);
    void ParseStatusRangeComment(const char* p, int left);
    void ParseStatusSection(const char* p, int left);
    void ParseStatusValue(const char* p, int left);
    bool IsCommonStart(const char* p, int left);
    bool IsKeyChar(const char* p, int left);
    bool IsCommentLineHead(const char* p, int left);
    bool IsSingleCharCommentLineHead(const char* p, int left);
    bool IsMiltiCharCommentLineHead(const char* p, int left);
    bool IsRemCommentLineHead(const char* p, int left);
    bool IsCommentRangeHead(const char* p, int left);
    static bool IsKeyRem(const char* p);

    int LockFile(int fd, int lockType);
    int UnLockFile(int fd);

    int ReplaceStringInFile(int fd, long offset, std::string oldText, std::string newText);
    int InsertShorterStringInFile(int fd, long offset, std::string oldText, std::string newText);
    int InsertLongerStringInFile(int fd, long offset, std::string oldText, std::string newText);
    int WriteMemToFile(int fd, const char* data, int length);

    int LoadFromDescriptor(int fd);
    int OpenLockedAndReload();
    void CloseLocked(int fd);
    int MoveFileBytes(int fd, uint64_t src, uint64_t dst, uint64_t length, bool rollBack);
    int ShiftTail(int fd, long offset, const std::string& oldText, const std::string& newText);
    template <typename T, typename Pick>
    int LookUp(const std::string& section, const std::string& key, T& value, const std::string& defaultText,
               Pick pick);

    std::string m_filePath;
    uint64_t m_fileSize = 0;
    time_t m_lastModTime = 0;
    int32_t m_FileChangeNoti = -1;
    int32_t m_Wd = -1;
    int32_t mNotifyRegFailed = 0;
    bool m_forceCheck = false;
    time_t m_lastLoadTime = 0;
    std::unordered_map<std::string, SectionInformation> m_sections;
    int32_t m_status = 0;
    int32_t m_savedStatus = 0;
    uint64_t m_charCount = 0;
    std::string m_lineText;
    uint64_t m_lineTextStart = 0;
    bool m_lineBlank = true;
    std::string m_commentText;
    std::string m_sectionName;
    std::string m_prevSectionName;
    uint64_t m_sectionStart = 0;
    uint64_t m_prevSectionStart = 0;
    uint64_t m_keyStart = 0;
    std::string m_keyName;
    uint64_t m_valueStart = 0;
    std::string m_valueText;
    bool m_wholeFileRead = false;
    std::mutex m_mutex;
};

}  // namespace Rirar

#endif
