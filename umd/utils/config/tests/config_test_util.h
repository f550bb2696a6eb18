/*
 * Gives the configuration tests a scratch directory to run in and a look at the editor's loaded
 * records. SetUp makes the new directory current, so an editor constructed in a test body works on
 * the ini file there, the one WriteIni and ReadIni reach. Construction already loads the file, so
 * a test that needs starting content writes it first.
 */
#ifndef UMD_UTILS_CONFIG_TESTS_CONFIG_TEST_UTIL_H
#define UMD_UTILS_CONFIG_TESTS_CONFIG_TEST_UTIL_H

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "umd/utils/config/config_file_editor.h"

namespace config_test {

// A fresh temporary directory that is the working directory while the
// fixture lives.
class TempDirTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the six X in place, so this must be a writable array.
        char tmpl[] = "/tmp/krel_config_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        m_oldCwd = std::filesystem::current_path();
        std::filesystem::current_path(m_dir);
    }
    void TearDown() override
    {
        // Step out first, so that the process is not left in a deleted working directory.
        std::filesystem::current_path(m_oldCwd);
        std::error_code ec;
        // With the error code passed in, a failed removal neither throws nor fails the test.
        std::filesystem::remove_all(m_dir, ec);
    }

    std::string IniPath() const { return m_dir + "/" + Rirar::kMutableConfigFileName; }

    static void WriteFile(const std::string& path, const std::string& content)
    {
        // Binary mode keeps "\r\n" and exact sizes intact; truncation rewrites the existing file
        // under the same inode.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << content;
    }
    // A file that cannot be opened reads as an empty string.
    static std::string ReadFile(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    void WriteIni(const std::string& content) const { WriteFile(IniPath(), content); }
    std::string ReadIni() const { return ReadFile(IniPath()); }

    std::string m_dir;
    std::filesystem::path m_oldCwd;
};

// Opens the editor's internals to the tests.
class TestEditor : public Rirar::ConfigFileEditor {
public:
    using ConfigFileEditor::CheckFileIsFresh;
    using ConfigFileEditor::CheckFileUpdate;
    using ConfigFileEditor::LockFile;
    using ConfigFileEditor::InsertShorterStringInFile;
    using ConfigFileEditor::m_fileSize;
    using ConfigFileEditor::m_lastLoadTime;
    using ConfigFileEditor::m_lastModTime;
    using ConfigFileEditor::m_Wd;
    using ConfigFileEditor::m_FileChangeNoti;
    using ConfigFileEditor::m_sections;
    using ConfigFileEditor::mNotifyRegFailed;
    using ConfigFileEditor::MoveFileBytes;
    using ConfigFileEditor::ReloadFile;

    // Looks only at the records in memory and triggers no reload, so it shows what the editor
    // believes even when the file differs. The pointer refers into m_sections and is good only
    // while that record stays there.
    const Rirar::KeyStringInformation* Find(const std::string& section, const std::string& key) const
    {
        auto s = m_sections.find(section);
        if (s == m_sections.end()) {
            return nullptr;
        }
        auto k = s->second.keys.find(key);
        return k == s->second.keys.end() ? nullptr : &k->second;
    }
};

}  // namespace config_test

#endif
