// Index, parser, loads, freshness check and whole-file locks of the ini
// editor.  The lookups and in-place edits live in config_file_edit.cpp.
#include "umd/utils/config/config_file_editor.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include "umd/utils/config/config_log.h"
#include "umd/utils/secure/securec.h"

namespace Rirar {

namespace {

// Values of m_status. StatusMachine picks the handler by this value for each byte. A block comment
// ends by going back to m_savedStatus, while the other states return to the common one at a line
// feed or at the "]" of a header.
constexpr int kParseStatusCommon = 0;
constexpr int kParseStatusLineComment = 1;
constexpr int kParseStatusRangeComment = 2;
constexpr int kParseStatusSection = 3;
constexpr int kParseStatusValue = 4;

// Bytes held back at the end of a piece that is not the last one, so that
// the multi-character comment heads ("//", "rem", "@rem") are tested on
// whole text.
constexpr int kParseHoldBack = 4;
constexpr int kReadBufferSize = 8192;
// Seconds after a load during which no freshness check is made.
constexpr time_t kFreshSeconds = 4;
// Freshness checks without a watch before the modification time takes over.
constexpr int32_t kMaxWatchFailures = 10;
constexpr size_t kNotifyReadSize = 511;

bool IsBlank(char c)
{
    return c == ' ' || c == '\t';
}

}  // namespace

// A missing file is created empty in the working directory by ReloadFile. Its result is dropped,
// so when the file cannot be opened the object still exists, with an empty index.
ConfigFileEditor::ConfigFileEditor() : m_filePath(std::string("./") + kMutableConfigFileName)
{
    Clear();
    (void)ReloadFile();
    MUTABLE_SHOW(LOG_LEVEL_INFO, "[Mutable] m_filePath=\"%s\"", m_filePath.c_str());
}

ConfigFileEditor::~ConfigFileEditor()
{
    if (m_FileChangeNoti >= 0) {
        if (m_Wd >= 0) {
            (void)inotify_rm_watch(m_FileChangeNoti, m_Wd);
        }
        (void)close(m_FileChangeNoti);
    }
    MUTABLE_SHOW(LOG_LEVEL_INFO, "[Mutable] inotify_rm_watch(Noti=%d, id=%d) removed", m_FileChangeNoti, m_Wd);
    m_FileChangeNoti = -1;
    m_Wd = -1;
    Clear();
}

// The old index is dropped before the load, so a failed load leaves no entries instead of those of
// the previous file. Returns 0 on success and 1 on failure, as ReloadFile does.
int ConfigFileEditor::SetConfigFile(const std::string& path)
{
    m_filePath = path;
    Clear();
    return ReloadFile();
}

// Resets the parser together with the index. With m_charCount back at 0, the next parse must begin
// at the first byte of the file, or every stored offset would be off. m_sectionName becomes empty
// and m_sectionStart 0, so keys ahead of the first header land in the unnamed section at offset 0,
// which AddKey relies on. m_fileSize is left alone because LoadFromDescriptor sets it just before
// calling this.
void ConfigFileEditor::Clear()
{
    for (auto& section : m_sections) {
        section.second.keys.clear();
    }
    m_sections.clear();
    m_status = kParseStatusCommon;
    m_lineBlank = true;
    m_charCount = 0;
    m_sectionStart = 0;
    m_prevSectionStart = 0;
    m_keyStart = 0;
    m_valueStart = 0;
    m_lineText.clear();
    m_commentText.clear();
    m_sectionName.clear();
    m_prevSectionName.clear();
    m_keyName.clear();
    m_valueText.clear();
}

// ---------------------------------------------------------------------------
// Loads

int ConfigFileEditor::ReloadFile()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    if (m_filePath.empty()) {
        return 1;
    }
    int fd = open(m_filePath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0700);
    if (fd < 0) {
        return 1;
    }
    if (LockFile(fd, F_RDLCK) != 0) {
        return 1;  // the descriptor is closed already
    }
    int result = LoadFromDescriptor(fd);
    (void)UnLockFile(fd);
    (void)close(fd);
    return result;
}

// The load for an edit that already holds the exclusive lock. It uses the caller's descriptor and
// neither locks nor closes it, so the lock survives. The descriptor must still stand at offset 0,
// as it does right after open, and afterwards the caller has to seek before writing.
int ConfigFileEditor::ReloadFile(int fd)
{
    if (fd == -1) {
        return 1;
    }
    std::lock_guard<std::mutex> guard(m_mutex);
    return LoadFromDescriptor(fd);
}

// Rebuilds the index from the descriptor's current position.  A file whose
// size cannot be read is not loaded: the index stays as it was.
int ConfigFileEditor::LoadFromDescriptor(int fd)
{
    struct stat st;
    if (fstat(fd, &st) != 0) {
        return 1;
    }
    // ReplaceStringInFile checks its offsets against this size and works out the tail length from
    // it, so it has to match the bytes indexed below.
    m_fileSize = static_cast<uint64_t>(st.st_size);
    Clear();

    char buffer[kReadBufferSize];
    int carried = 0;
    uint64_t total = 0;
    for (;;) {
        ssize_t n = read(fd, buffer + carried, sizeof(buffer) - static_cast<size_t>(carried));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        total += static_cast<uint64_t>(n);
        // Becomes true with the piece that completes the size, which tells ParseFileBuffer to hold
        // nothing back. For a file of 10000 bytes the first read gives 8192, of which 8188 are
        // parsed and 4 carried; the second gives 1808, and the last 1812 are parsed to the end.
        m_wholeFileRead = (total == m_fileSize);
        int parsed = carried + static_cast<int>(n);
        int held = ParseFileBuffer(buffer, parsed);
        if (held > 0 &&
            memmove_s(buffer, sizeof(buffer), buffer + parsed - held, static_cast<size_t>(held)) != 0) {
            break;
        }
        carried = held;
    }
    // Starts the period in which CheckFileIsFresh answers without looking at the file. A load that
    // failed earlier does not get here, so it does not start one.
    m_lastLoadTime = time(nullptr);
    return 0;
}

// Feeds the piece to the state machine byte by byte and returns how many bytes at its end were not
// parsed. The caller moves those to the front of the buffer; they have not been counted in
// m_charCount yet, so parsing them with the next piece keeps the offsets right.
int ConfigFileEditor::ParseFileBuffer(const char* data, int length)
{
    if (data == nullptr) {
        return 0;
    }
    for (int i = 0; i < length; ++i) {
        if (!m_wholeFileRead && i == length - kParseHoldBack) {
            return kParseHoldBack;
        }
        StatusMachine(data + i, length - i);
    }
    // A last line without a line end still counts.
    if (m_wholeFileRead && length > 0 && data[length - 1] != '\n') {
        // A value is stored only when its line feed arrives, so one is supplied here. m_charCount
        // then equals the file size, the offset a real line feed would have: for "k=5" it is 3,
        // and the value start becomes 3 - 1 = 2.
        const char lineFeed = '\n';
        StatusMachine(&lineFeed, 1);
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Parser

void ConfigFileEditor::StatusMachine(const char* p, int left)
{
    switch (m_status) {
        case kParseStatusCommon:
            ParseStatusCommon(p, left);
            break;
        case kParseStatusLineComment:
            ParseStatusLineComment(p, left);
            break;
        case kParseStatusRangeComment:
            ParseStatusRangeComment(p, left);
            break;
        case kParseStatusSection:
            ParseStatusSection(p, left);
            break;
        case kParseStatusValue:
            ParseStatusValue(p, left);
            break;
        default:
            break;
    }
    // Counted after the handler has run, so inside a handler m_charCount is the file offset of the
    // byte at p.
    ++m_charCount;
}

void ConfigFileEditor::ParseStatusCommon(const char* p, int left)
{
    if (p == nullptr || left < 1) {
        return;
    }
    const char c = *p;
    // Comment heads are tested before the key characters and only in this state, so "//" or ";"
    // inside a value is part of the value.
    if (IsCommonStart(p, left)) {
        m_commentText.assign(1, c);
        m_status = kParseStatusLineComment;
        return;
    }
    if (IsCommentRangeHead(p, left)) {
        m_commentText.assign(1, c);
        m_savedStatus = m_status;
        m_status = kParseStatusRangeComment;
        return;
    }
    if (IsKeyChar(p, left)) {
        if (c == '[') {
            m_savedStatus = m_status;
            // The current section is saved because a header that is not closed on its line has to
            // be taken back.
            m_prevSectionName = m_sectionName;
            m_prevSectionStart = m_sectionStart;
            m_status = kParseStatusSection;
            m_sectionName.clear();
            // Offset of the "[" itself. AddKey adds the name length and 2 to get right behind the
            // "]": for "[gpu]" at 40 that is 40 + 3 + 2 = 45.
            m_sectionStart = m_charCount;
        } else if (c == '=') {
            m_status = kParseStatusValue;
            m_valueText.clear();
            uint32_t trimmed = 0;
            m_keyName = FormatStringHeadAndTail(m_lineText, trimmed);
            // The blanks trimmed from the head are added so that the offset points at the first
            // character of the name: line text "  key " starting at 10 gives 12.
            m_keyStart = m_lineTextStart + trimmed;
        } else {
            // A line feed with no "=" before it: the collected text defines nothing and is
            // dropped.
            m_lineText.clear();
            m_lineBlank = true;
        }
        return;
    }
    if (m_lineText.empty()) {
        m_lineTextStart = m_charCount;
    }
    m_lineText.push_back(c);
    if (!IsBlank(c)) {
        m_lineBlank = false;
    }
}

void ConfigFileEditor::ParseStatusLineComment(const char* p, int left)
{
    if (p == nullptr || left < 1) {
        return;
    }
    const char c = *p;
    if (c == '\n') {
        // This line feed never reaches the common state, so the line is reset here. Text that
        // stood before the comment on the same line is dropped with it.
        m_status = kParseStatusCommon;
        m_lineText.clear();
        m_lineBlank = true;
    } else if (c != '\r') {
        m_commentText.push_back(c);
    }
}

void ConfigFileEditor::ParseStatusRangeComment(const char* p, int left)
{
    if (p == nullptr || left < 1) {
        return;
    }
    const char c = *p;
    m_commentText.push_back(c);
    const size_t len = m_commentText.size();
    if (c == '/' && len > 2 && m_commentText[len - 2] == '*') {
        m_status = m_savedStatus;
    }
}

void ConfigFileEditor::ParseStatusSection(const char* p, int left)
{
    if (p == nullptr || left < 1) {
        return;
    }
    const char c = *p;
    if (c == ']') {
        m_status = kParseStatusCommon;
        m_lineBlank = true;
        m_keyName.clear();
    } else if (c == '\n') {
        // Header not closed on its line: the section before it stays current.
        m_status = m_savedStatus;
        m_sectionName = m_prevSectionName;
        m_sectionStart = m_prevSectionStart;
        m_lineText.clear();
        m_lineBlank = true;
    } else if (c != '\r') {
        m_sectionName.push_back(c);
    }
}

// Collects everything up to the line feed, further "=" signs included, then stores the key with
// its offsets and all its converted forms. The conversions are done once per load, so a lookup
// only picks a field.
void ConfigFileEditor::ParseStatusValue(const char* p, int left)
{
    if (p == nullptr || left < 1) {
        return;
    }
    const char c = *p;
    if (c != '\n') {
        m_valueText.push_back(c);
        return;
    }
    m_status = kParseStatusCommon;
    const size_t firstUsed = m_valueText.find_first_not_of(" \t");
    m_valueText.erase(0, firstUsed == std::string::npos ? m_valueText.size() : firstUsed);

    // The section entry is made by its first key line, so a header without keys has none and
    // LookUp treats that section as absent.
    SectionInformation& section = m_sections[m_sectionName];
    // Must be computed after the leading blanks are erased and before the tail is trimmed, because
    // m_charCount is the offset of the line feed. For "a = 5 " the line feed is at 6 and the text
    // is "5 ", so the value starts at 6 - 2 = 4. An empty value starts where new text has to be
    // inserted.
    m_valueStart = m_charCount - m_valueText.size();
    section.offset = m_sectionStart;

    KeyStringInformation info;
    info.keyOffset = m_keyStart;
    info.valueOffset = m_valueStart;
    // Trimmed at the tail only here, so offset and length cover just the value. An edit then
    // leaves trailing blanks and a carriage return in the file.
    info.value = FormatStringTail(m_valueText);
    info.valueDouble = strtod(info.value.c_str(), nullptr);
    info.valueBool = StringToBool(info.value.c_str());
    info.valueInt = MyAtoi(info.value.c_str());
    info.valueUint = MyAtoUi(info.value.c_str());
    // A key repeated in the same section replaces the earlier entry, so lookups and edits both use
    // its last line.
    section.keys[m_keyName] = info;

    m_keyName.clear();
    m_valueText.clear();
    m_lineText.clear();
    m_lineBlank = true;
}

bool ConfigFileEditor::IsCommonStart(const char* p, int left)
{
    return IsCommentLineHead(p, left);
}

bool ConfigFileEditor::IsKeyChar(const char* p, int left)
{
    if (p == nullptr || left < 1) {
        return false;
    }
    return *p == '[' || *p == '=' || *p == '\n';
}

bool ConfigFileEditor::IsCommentLineHead(const char* p, int left)
{
    return IsSingleCharCommentLineHead(p, left) || IsMiltiCharCommentLineHead(p, left) ||
           IsRemCommentLineHead(p, left);
}

bool ConfigFileEditor::IsSingleCharCommentLineHead(const char* p, int left)
{
    if (p == nullptr || left < 1) {
        return false;
    }
    // m_lineBlank limits these two characters to the first non-blank place of a line, so "a#b = 1"
    // defines the key "a#b".
    return (*p == ';' || *p == '#') && m_lineBlank;
}

bool ConfigFileEditor::IsMiltiCharCommentLineHead(const char* p, int left)
{
    if (p == nullptr || left < 2) {
        return false;
    }
    return p[0] == '/' && p[1] == '/';
}

bool ConfigFileEditor::IsRemCommentLineHead(const char* p, int left)
{
    if (p == nullptr || left < 3) {
        return false;
    }
    if (IsKeyRem(p)) {
        return true;
    }
    return left >= 4 && p[0] == '@' && IsKeyRem(p + 1);
}

bool ConfigFileEditor::IsCommentRangeHead(const char* p, int left)
{
    if (p == nullptr || left < 2) {
        return false;
    }
    return p[0] == '/' && p[1] == '*';
}

// Reads up to three characters without knowing how many are left; the caller has to make sure they
// are there.
bool ConfigFileEditor::IsKeyRem(const char* p)
{
    if (p == nullptr) {
        return false;
    }
    return (p[0] == 'r' || p[0] == 'R') && (p[1] == 'e' || p[1] == 'E') && (p[2] == 'm' || p[2] == 'M');
}

// ---------------------------------------------------------------------------
// Trimming and conversions

std::string ConfigFileEditor::FormatStringHead(std::string text, uint32_t& count, bool keepLineBreaks)
{
    // An empty text returns before count is written, so the caller must have set it to 0.
    if (text.empty()) {
        return text;
    }
    count = 0;
    size_t pos = 0;
    while (pos < text.size() && IsBlank(text[pos])) {
        ++pos;
    }
    if (!keepLineBreaks) {
        while (pos < text.size() && (text[pos] == '\r' || text[pos] == '\n')) {
            ++pos;
        }
    }
    count = static_cast<uint32_t>(pos);
    return text.substr(pos);
}

std::string ConfigFileEditor::FormatStringTail(std::string text)
{
    while (!text.empty()) {
        char c = text.back();
        if (c != '\t' && c != ' ' && c != '\r' && c != '\n') {
            break;
        }
        text.pop_back();
    }
    return text;
}

std::string ConfigFileEditor::FormatStringHeadAndTail(std::string text, uint32_t& count)
{
    return FormatStringTail(FormatStringHead(std::move(text), count, false));
}

// Digits accumulate in unsigned arithmetic: an over-long text wraps instead
// of overflowing a signed value.
long ConfigFileEditor::StrToHex(const char* text)
{
    if (text == nullptr) {
        return 0;
    }
    unsigned long value = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        const char c = *p;
        unsigned long digit;
        if (c >= '0' && c <= '9') {
            digit = static_cast<unsigned long>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            digit = static_cast<unsigned long>(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            digit = static_cast<unsigned long>(c - 'A' + 10);
        } else if (c == ' ') {
            // Spaces may group the digits: "FF FF" gives 65535. Any other character that is not a
            // digit ends the number.
            continue;
        } else {
            break;
        }
        value = value * 16UL + digit;
    }
    return static_cast<long>(value);
}

long ConfigFileEditor::StrToBin(const char* text)
{
    if (text == nullptr) {
        return 0;
    }
    unsigned long value = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        const char c = *p;
        if (c == '0' || c == '1') {
            value = value * 2UL + static_cast<unsigned long>(c - '0');
        } else if (!IsBlank(c)) {
            break;
        }
    }
    return static_cast<long>(value);
}

// The "0x" prefix is tested before the "b" suffix because b is also a hex digit: "0x1b" is 27,
// while "101b" is binary 5. Text without leading digits gives 0, and a decimal out of range is
// clamped by strtol.
long ConfigFileEditor::MyAtoi(const char* text)
{
    if (text == nullptr) {
        return 0;
    }
    const size_t len = strlen(text);
    if (len > 1 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        return StrToHex(text + 2);
    }
    if (len > 1 && (text[len - 1] == 'b' || text[len - 1] == 'B')) {
        return StrToBin(text);
    }
    return strtol(text, nullptr, 10);
}

unsigned long ConfigFileEditor::MyAtoUi(const char* text)
{
    if (text == nullptr) {
        return 0;
    }
    const size_t len = strlen(text);
    if (len > 1 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        // The trip through long keeps the bits, so a hex value with the top bit set comes back
        // whole. Decimals use strtoul below because strtol would clamp them at LONG_MAX.
        return static_cast<unsigned long>(StrToHex(text + 2));
    }
    if (len > 1 && (text[len - 1] == 'b' || text[len - 1] == 'B')) {
        return static_cast<unsigned long>(StrToBin(text));
    }
    return strtoul(text, nullptr, 10);
}

bool ConfigFileEditor::StringToBool(const char* text)
{
    if (text == nullptr) {
        return false;
    }
    static const char* const kFalseWords[] = {"FALSE", "F", "OFF", "DISABLE", "INVALID", "LOW"};
    for (const char* word : kFalseWords) {
        if (strcasecmp(text, word) == 0) {
            return false;
        }
    }
    // Only the first character counts here: "0" and "0.5" are false, while an empty value and any
    // word not listed above are true.
    return text[0] != '0';
}

// ---------------------------------------------------------------------------
// Freshness

void ConfigFileEditor::CheckFileUpdate(bool force)
{
    if (CheckFileIsFresh(force)) {
        (void)ReloadFile();
    }
}

// Returns true when the file should be loaded again, not when the index is current. The force
// argument skips only the waiting period; with a working watch and no event the answer is still
// false.
bool ConfigFileEditor::CheckFileIsFresh(bool force)
{
    if (!m_forceCheck && !force) {
        // After a load at second 100, lookups up to second 104 use the index as it is; the first
        // check comes at 105.
        if (time(nullptr) - m_lastLoadTime <= kFreshSeconds) {
            return false;
        }
    }
    // Counts checks in a row without a working watch and stops at the maximum instead of
    // overflowing. With a watch that cannot be set, checks 1 to 10 each try again and ask for a
    // reload; from the 11th on the modification time decides, and the watch is not tried again.
    if (mNotifyRegFailed < INT32_MAX) {
        ++mNotifyRegFailed;
    }
    if (mNotifyRegFailed > kMaxWatchFailures) {
        return CheckFileByLastModTime(m_filePath);
    }
    if (m_FileChangeNoti == -1) {
        errno = 0;
        m_FileChangeNoti = inotify_init1(IN_CLOEXEC);
        if (m_FileChangeNoti < 0) {
            int err = errno;
            MUTABLE_SHOW(LOG_LEVEL_WARNING, "[Mutable] inotify_init FAILED! m_FileChangeNoti = %d < 0, errno = %d(%s)\n",
                         m_FileChangeNoti, err, strerror(err));
            m_FileChangeNoti = -1;
            return true;
        }
        AddWatch(m_filePath);
        // A new watch reports nothing about changes made before it existed, so one reload is due
        // even when it was set successfully.
        return true;
    }
    if (m_Wd == -1) {
        AddWatch(m_filePath);
        return true;
    }
    mNotifyRegFailed = 0;
    struct pollfd pfd;
    pfd.fd = m_FileChangeNoti;
    pfd.events = POLLIN;
    pfd.revents = 0;
    // The zero timeout keeps a lookup from waiting, and the descriptor is a blocking one, so it
    // may be read only after poll reports data.
    if (poll(&pfd, 1, 0) <= 0 || (pfd.revents & POLLIN) == 0) {
        return false;
    }
    // One read takes several queued events, and their content does not matter because any change
    // means a full reload. Events that do not fit make the next check reload once more.
    char events[kNotifyReadSize + 1];
    (void)read(m_FileChangeNoti, events, kNotifyReadSize);
    return true;
}

void ConfigFileEditor::AddWatch(const std::string& path)
{
    m_Wd = inotify_add_watch(m_FileChangeNoti, path.c_str(), IN_MODIFY);
    if (m_Wd < 0) {
        int err = errno;
        m_Wd = -1;
        MUTABLE_SHOW(LOG_LEVEL_WARNING, "[Mutable] (m_Wd = %d < 0), errno = %d(%s), mNotifyRegFailed = %d", m_Wd,
                     err, strerror(err), mNotifyRegFailed);
    } else {
        MUTABLE_SHOW(LOG_LEVEL_INFO, "[Mutable] inotify_add_watch SUCCEED! m_Wd = %d", m_Wd);
    }
}

bool ConfigFileEditor::CheckFileByLastModTime(const std::string& path)
{
    // True only for the first check after the switch from the watch, so the message is not
    // repeated at every lookup.
    if (mNotifyRegFailed == kMaxWatchFailures + 1) {
        MUTABLE_SHOW(LOG_LEVEL_INFO, "[Mutable] After Reg watch Failed more than %d times", kMaxWatchFailures);
    }
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        // Without a time to compare, a reload is asked for, and ReloadFile creates the file if it
        // is missing.
        return true;
    }
    if (st.st_mtime == m_lastModTime) {
        return false;
    }
    char timeText[64] = {0};
    time_t modified = st.st_mtime;
    if (ctime_r(&modified, timeText) == nullptr) {
        timeText[0] = '\0';
    }
    MUTABLE_SHOW(LOG_LEVEL_DEBUG, "[Mutable] File MODIFIED!! Last Modify time = %s", timeText);
    // Loads do not record this time, so the first check here asks for a reload unless the stored
    // time already matches.
    m_lastModTime = st.st_mtime;
    return true;
}

// ---------------------------------------------------------------------------
// Whole-file locks

int ConfigFileEditor::LockFile(int fd, int lockType)
{
    struct flock lock;
    memset(&lock, 0, sizeof(lock));
    lock.l_type = static_cast<short>(lockType);
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    // Length 0 means up to the end of the file however far it grows, so bytes an edit appends are
    // covered too.
    lock.l_len = 0;
    lock.l_pid = getpid();
    int ret;
    do {
        ret = fcntl(fd, F_SETLKW, &lock);
    } while (ret == -1 && errno == EINTR);
    if (ret == -1) {
        int err = errno;
        (void)close(fd);
        // close may change errno, and perror is to report the reason the lock failed.
        errno = err;
        perror("<<Rirar>> ERROR fcntl call lock failed!\n");
        return 1;
    }
    return 0;
}

// A failed unlock is only reported. The callers close the descriptor next, which releases the lock
// in any case.
int ConfigFileEditor::UnLockFile(int fd)
{
    struct flock lock;
    memset(&lock, 0, sizeof(lock));
    lock.l_type = F_UNLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;
    lock.l_pid = getpid();
    if (fcntl(fd, F_SETLKW, &lock) == -1) {
        perror("<<Rirar>> ERROR fcntl call unlock failed!\n");
    }
    return 0;
}

}  // namespace Rirar
