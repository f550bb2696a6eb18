// Typed lookups and in-place edits of the ini editor.  Every change either
// appends at the end of the file or shifts its tail in place, under an
// exclusive whole-file lock and after a reload under that lock, so the
// offsets used are those of the file at that moment.  A change that cannot be
// completed is undone: the file keeps its old bytes.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "umd/utils/config/config_file_editor.h"
#include "umd/utils/config/config_log.h"

namespace Rirar {

namespace {

constexpr size_t kShiftBufferSize = 8192;
constexpr int kWriteRetries = 8;

// A line feed inside a name or value would end its line in the file and let
// the rest define keys or sections of its own.
bool HasLineFeed(const std::string& text)
{
    return text.find('\n') != std::string::npos;
}

bool RefuseLineFeeds(const std::string& section, const std::string& key, const std::string& value)
{
    if (HasLineFeed(section) || HasLineFeed(key) || HasLineFeed(value)) {
        MUTABLE_SHOW(LOG_LEVEL_ERROR, "[Mutable] line feed in section, key or value refused");
        return true;
    }
    return false;
}

bool ReadExact(int fd, uint64_t offset, char* data, size_t length)
{
    size_t done = 0;
    while (done < length) {
        ssize_t n = pread(fd, data + done, length - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Lookups

template <typename T, typename Pick>
int ConfigFileEditor::LookUp(const std::string& section, const std::string& key, T& value,
                             const std::string& defaultText, Pick pick)
{
    CheckFileUpdate(false);
    auto sectionIt = m_sections.find(section);
    if (sectionIt == m_sections.end()) {
        int added = AddSection(section, key, defaultText);
        if (added != MUTABLE_SECTION_EXISTS) {
            return added == MUTABLE_OK ? MUTABLE_SECTION_ADDED : MUTABLE_NO_SECTION;
        }
        sectionIt = m_sections.find(section);
        if (sectionIt == m_sections.end()) {
            return MUTABLE_NO_SECTION;
        }
    }
    auto keyIt = sectionIt->second.keys.find(key);
    if (keyIt == sectionIt->second.keys.end()) {
        return AddKey(section, key, defaultText) == MUTABLE_OK ? MUTABLE_KEY_ADDED : MUTABLE_NO_KEY;
    }
    value = pick(keyIt->second);
    return MUTABLE_OK;
}

int ConfigFileEditor::GetValueString(const std::string& section, const std::string& key, std::string& value)
{
    const std::string defaultText = value;
    return LookUp(section, key, value, defaultText, [](const KeyStringInformation& k) { return k.value; });
}

int ConfigFileEditor::GetValueBool(const std::string& section, const std::string& key, bool& value)
{
    return LookUp(section, key, value, value ? "true" : "false",
                  [](const KeyStringInformation& k) { return k.valueBool; });
}

int ConfigFileEditor::GetValueInt(const std::string& section, const std::string& key, long& value)
{
    return LookUp(section, key, value, std::to_string(value),
                  [](const KeyStringInformation& k) { return static_cast<long>(k.valueInt); });
}

int ConfigFileEditor::GetValueUint(const std::string& section, const std::string& key, unsigned long& value)
{
    return LookUp(section, key, value, std::to_string(value),
                  [](const KeyStringInformation& k) { return static_cast<unsigned long>(k.valueUint); });
}

int ConfigFileEditor::GetValueDouble(const std::string& section, const std::string& key, double& value)
{
    // std::to_string of a double is the "%f" form.
    return LookUp(section, key, value, std::to_string(value),
                  [](const KeyStringInformation& k) { return k.valueDouble; });
}

// ---------------------------------------------------------------------------
// Writes

int ConfigFileEditor::SetSectionKeyValue(std::string& section, std::string& key, std::string& value)
{
    if (RefuseLineFeeds(section, key, value)) {
        return MUTABLE_FAILED;
    }
    CheckFileUpdate(true);
    struct stat st;
    if (stat(m_filePath.c_str(), &st) == 0) {
        m_fileSize = static_cast<uint64_t>(st.st_size);
    }
    auto sectionIt = m_sections.find(section);
    if (sectionIt == m_sections.end()) {
        int added = AddSection(section, key, value);
        if (added != MUTABLE_SECTION_EXISTS) {
            return added == MUTABLE_OK ? MUTABLE_SECTION_ADDED : MUTABLE_FAILED;
        }
        sectionIt = m_sections.find(section);
        if (sectionIt == m_sections.end()) {
            return MUTABLE_FAILED;
        }
    }
    if (sectionIt->second.keys.find(key) == sectionIt->second.keys.end()) {
        return AddKey(section, key, value) == MUTABLE_OK ? MUTABLE_KEY_ADDED : MUTABLE_FAILED;
    }

    int fd = OpenLockedAndReload();
    if (fd < 0) {
        return MUTABLE_FAILED;
    }
    // Another process may have removed the key meanwhile: then nothing is
    // written.
    sectionIt = m_sections.find(section);
    if (sectionIt == m_sections.end() || sectionIt->second.keys.find(key) == sectionIt->second.keys.end()) {
        CloseLocked(fd);
        (void)ReloadFile();
        return MUTABLE_FAILED;
    }
    const KeyStringInformation entry = sectionIt->second.keys.find(key)->second;
    int replaced = ReplaceStringInFile(fd, static_cast<long>(entry.valueOffset), entry.value, value);
    CloseLocked(fd);
    (void)ReloadFile();
    return replaced == 0 ? MUTABLE_VALUE_REPLACED : MUTABLE_FAILED;
}

int ConfigFileEditor::AddSection(const std::string& section, const std::string& key, std::string value)
{
    if (RefuseLineFeeds(section, key, value)) {
        return MUTABLE_FAILED;
    }
    int fd = OpenLockedAndReload();
    if (fd < 0) {
        return MUTABLE_FAILED;
    }
    if (m_sections.find(section) != m_sections.end()) {
        CloseLocked(fd);
        return MUTABLE_SECTION_EXISTS;
    }
    const std::string text = "\n\n[" + section + "]\n" + key + " = " + value + "\n";
    int result = MUTABLE_FAILED;
    off_t end = lseek(fd, 0, SEEK_END);
    if (end >= 0 && text.size() <= static_cast<size_t>(INT_MAX)) {
        result = WriteMemToFile(fd, text.data(), static_cast<int>(text.size()));
        if (result != 0) {
            // Drop a partial append so that the file keeps its old bytes.
            (void)ftruncate(fd, end);
        }
    }
    CloseLocked(fd);
    (void)ReloadFile();
    return result;
}

int ConfigFileEditor::AddKey(const std::string& section, const std::string& key, std::string value)
{
    if (RefuseLineFeeds(section, key, value)) {
        return MUTABLE_FAILED;
    }
    int fd = OpenLockedAndReload();
    if (fd < 0) {
        return MUTABLE_FAILED;
    }
    auto sectionIt = m_sections.find(section);
    if (sectionIt == m_sections.end()) {
        CloseLocked(fd);
        return MUTABLE_FAILED;
    }
    if (sectionIt->second.keys.find(key) != sectionIt->second.keys.end()) {
        CloseLocked(fd);
        return MUTABLE_OK;
    }
    const std::string text = "\n" + key + " = " + value + "\n";
    const uint64_t offset = sectionIt->second.offset;
    char first = '\0';
    bool haveFirst = ReadExact(fd, offset, &first, 1);
    // Keys of the unnamed section without a header go to the very start of
    // the file; all others right behind the "]" of the header.
    uint64_t insertAt = offset + section.size();
    if (!section.empty() || (haveFirst && first == '[')) {
        insertAt += 2;
    }
    int replaced = ReplaceStringInFile(fd, static_cast<long>(insertAt), std::string(), text);
    CloseLocked(fd);
    (void)ReloadFile();
    return replaced == 0 ? MUTABLE_OK : MUTABLE_FAILED;
}

// Opens the file for writing under the exclusive lock and reloads it through
// that descriptor, so that the offsets an edit uses are the file's at this
// moment; -1, with nothing held, when any step fails.
int ConfigFileEditor::OpenLockedAndReload()
{
    char resolved[PATH_MAX];
    if (realpath(m_filePath.c_str(), resolved) == nullptr) {
        return -1;
    }
    int fd = open(resolved, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    if (LockFile(fd, F_WRLCK) != 0) {
        return -1;  // the descriptor is closed already
    }
    if (ReloadFile(fd) != 0) {
        CloseLocked(fd);
        return -1;
    }
    return fd;
}

void ConfigFileEditor::CloseLocked(int fd)
{
    (void)UnLockFile(fd);
    (void)close(fd);
}

// ---------------------------------------------------------------------------
// In-place replacement

int ConfigFileEditor::ReplaceStringInFile(int fd, long offset, std::string oldText, std::string newText)
{
    const uint64_t oldLen = oldText.size();
    const uint64_t newLen = newText.size();
    if (offset < 0 || static_cast<uint64_t>(offset) + oldLen > m_fileSize || newLen > static_cast<uint64_t>(INT_MAX) ||
        oldLen > static_cast<uint64_t>(INT_MAX)) {
        return 1;
    }
    const uint64_t at = static_cast<uint64_t>(offset);
    const uint64_t tailLength = m_fileSize - at - oldLen;

    int shifted = 0;
    if (newLen < oldLen) {
        shifted = InsertShorterStringInFile(fd, offset, oldText, newText);
    } else if (newLen > oldLen) {
        shifted = InsertLongerStringInFile(fd, offset, oldText, newText);
    }
    if (shifted != 0) {
        return 1;
    }

    bool written = lseek(fd, static_cast<off_t>(at), SEEK_SET) >= 0 &&
                   WriteMemToFile(fd, newText.data(), static_cast<int>(newLen)) == 0;
    if (written && newLen < oldLen) {
        written = ftruncate(fd, static_cast<off_t>(m_fileSize - (oldLen - newLen))) == 0;
    }
    if (!written) {
        // Put the tail and the old text back where they were.
        (void)MoveFileBytes(fd, at + newLen, at + oldLen, tailLength, false);
        if (lseek(fd, static_cast<off_t>(at), SEEK_SET) >= 0) {
            (void)WriteMemToFile(fd, oldText.data(), static_cast<int>(oldLen));
        }
        (void)ftruncate(fd, static_cast<off_t>(m_fileSize));
        MUTABLE_SHOW(LOG_LEVEL_ERROR, "[Mutable] writing the new value failed, edit aborted");
        return 1;
    }
    return 0;
}

// Shifts the tail left over the end of the old text.  The file keeps its size
// until the new text is in place.
int ConfigFileEditor::InsertShorterStringInFile(int fd, long offset, std::string oldText, std::string newText)
{
    return ShiftTail(fd, offset, oldText, newText);
}

// Shifts the tail right behind the room for the new text, from its end
// backwards, so a growth of any size keeps every byte of the tail.
int ConfigFileEditor::InsertLongerStringInFile(int fd, long offset, std::string oldText, std::string newText)
{
    return ShiftTail(fd, offset, oldText, newText);
}

// Moves the tail behind the old text to lie behind the new text.  On failure
// the tail is moved back, and what the move wrote outside the tail's old
// place is undone: a left shift wrote over the end of the old text, which is
// rewritten; a right shift wrote past the old end of the file, which is cut
// off again.
int ConfigFileEditor::ShiftTail(int fd, long offset, const std::string& oldText, const std::string& newText)
{
    const uint64_t at = static_cast<uint64_t>(offset);
    const uint64_t from = at + oldText.size();
    const uint64_t to = at + newText.size();
    if (MoveFileBytes(fd, from, to, m_fileSize - from, true) == 0) {
        return 0;
    }
    if (to < from) {
        if (lseek(fd, static_cast<off_t>(at), SEEK_SET) >= 0) {
            (void)WriteMemToFile(fd, oldText.data(), static_cast<int>(oldText.size()));
        }
    } else {
        (void)ftruncate(fd, static_cast<off_t>(m_fileSize));
    }
    MUTABLE_SHOW(LOG_LEVEL_ERROR, "[Mutable] shifting the file failed, edit aborted");
    return 1;
}

// Moves length bytes from src to dst in pieces of one buffer, in the direction
// that reads every byte before it is overwritten.  When a piece fails and
// rollBack is set, the piece's bytes are written back and the pieces already
// moved are moved back, so the range [src, src + length) holds its old bytes
// again; bytes of [dst, dst + length) outside it are the caller's to restore.
int ConfigFileEditor::MoveFileBytes(int fd, uint64_t src, uint64_t dst, uint64_t length, bool rollBack)
{
    if (length == 0 || src == dst) {
        return 0;
    }
    char buffer[kShiftBufferSize];
    const bool forward = dst < src;
    uint64_t done = 0;
    uint64_t piece = 0;
    uint64_t rel = 0;
    bool pieceWritten = false;
    bool failed = false;
    while (done < length) {
        piece = std::min<uint64_t>(kShiftBufferSize, length - done);
        rel = forward ? done : length - done - piece;
        if (!ReadExact(fd, src + rel, buffer, static_cast<size_t>(piece))) {
            failed = true;
            break;
        }
        if (lseek(fd, static_cast<off_t>(dst + rel), SEEK_SET) < 0 ||
            WriteMemToFile(fd, buffer, static_cast<int>(piece)) != 0) {
            failed = true;
            pieceWritten = true;
            break;
        }
        done += piece;
    }
    if (!failed) {
        return 0;
    }
    if (rollBack) {
        if (pieceWritten && lseek(fd, static_cast<off_t>(src + rel), SEEK_SET) >= 0) {
            (void)WriteMemToFile(fd, buffer, static_cast<int>(piece));
        }
        if (done > 0) {
            const uint64_t movedRel = forward ? 0 : length - done;
            (void)MoveFileBytes(fd, dst + movedRel, src + movedRel, done, false);
        }
    }
    return 1;
}

int ConfigFileEditor::WriteMemToFile(int fd, const char* data, int length)
{
    if (length <= 0) {
        return 0;
    }
    ssize_t written = write(fd, data, static_cast<size_t>(length));
    if (written < 0) {
        return 1;
    }
    size_t left = static_cast<size_t>(length) - static_cast<size_t>(written);
    for (int retry = 0; left > 0 && retry < kWriteRetries; ++retry) {
        written = write(fd, data + (static_cast<size_t>(length) - left), left);
        if (written < 0) {
            return 1;
        }
        left -= static_cast<size_t>(written);
    }
    return left > 0 ? 1 : 0;
}

}  // namespace Rirar
