// Holds the project's includes against the table of allowed folder
// edges (layers.txt beside this file).
//
//   include_layering <table> <source root>
//
// Every C/C++ file below the table's top folders belongs to the longest
// folder of the table that contains it.  A file may include files of its
// own folder and of every folder its table row reaches, directly or through
// the rows below it; a file under <folder>/tests/ may in addition reach the
// test-only rows ("*/tests" for every folder, "<folder>/tests" for one).
// Files under a tests/ folder are never included from outside tests.  A
// row of "*" may include anything, and nothing may include it.  The table
// must not hold a cycle.
//
// Exit status: 0 clean, 1 when an include breaks the layering, 2 when the
// table or the tree cannot be read.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tools/layering/layers_table.h"

namespace fs = std::filesystem;

namespace {

using namespace Layering;

bool IsSource(const fs::path& file)
{
    static const std::set<std::string> kExtensions = {".h", ".hpp", ".c", ".cc", ".cpp", ".cxx", ".inc"};
    return kExtensions.count(file.extension().string()) != 0;
}

// The tests of a folder live in its tests/ and in the tests/ of its
// subfolders that have no row of their own.
bool IsTestFile(const std::string& path, const std::string& folder)
{
    if (!IsInside(path, folder)) {
        return false;
    }
    const std::string inside = path.substr(folder.size());
    return inside.find(std::string(kTestsSuffix) + "/") != std::string::npos;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <table> <source root>\n", argv[0]);
        return 2;
    }
    const std::string tableFile = argv[1];
    const fs::path root = fs::weakly_canonical(argv[2]);
    Table table;
    if (!ReadTable(tableFile, table) || !CheckTable(tableFile, table)) {
        return 2;
    }

    std::map<std::string, std::set<std::string>> reach;   // folder -> folders it may include
    std::map<std::string, std::set<std::string>> testReach;
    for (const auto& [folder, edges] : table.rows) {
        Reach(table, edges, reach[folder]);
        std::set<std::string>& tests = testReach[folder];
        tests = reach[folder];
        const std::string ownTests = folder + kTestsSuffix;
        for (const std::string& row : {std::string(kEveryTests), ownTests}) {
            auto extra = table.testRows.find(row);
            if (extra != table.testRows.end()) {
                Reach(table, extra->second, tests);
            }
        }
    }

    std::vector<std::string> files;
    for (const std::string& top : table.tops) {
        std::error_code error;
        if (!fs::is_directory(root / top, error)) {
            continue;
        }
        for (fs::recursive_directory_iterator it(root / top, error), end; it != end; it.increment(error)) {
            if (error) {
                std::fprintf(stderr, "%s: %s\n", it->path().c_str(), error.message().c_str());
                return 2;
            }
            if (it->is_regular_file() && IsSource(it->path())) {
                files.push_back(fs::relative(it->path(), root).generic_string());
            }
        }
    }
    std::sort(files.begin(), files.end());

    int broken = 0;
    for (const std::string& file : files) {
        const std::string folder = FolderOf(table, file);
        if (folder.empty()) {
            std::printf("%s: lies in no folder of %s\n", file.c_str(), tableFile.c_str());
            ++broken;
            continue;
        }
        if (table.anyRows.count(folder) != 0) {
            continue;
        }
        const bool testFile = IsTestFile(file, folder);
        const std::set<std::string>& allowed = testFile ? testReach[folder] : reach[folder];
        std::ifstream in(root / file);
        std::string line;
        int number = 0;
        while (std::getline(in, line)) {
            ++number;
            size_t at = line.find_first_not_of(" \t");
            if (at == std::string::npos || line[at] != '#') {
                continue;
            }
            at = line.find_first_not_of(" \t", at + 1);
            if (at == std::string::npos || line.compare(at, 7, "include") != 0) {
                continue;
            }
            const size_t open = line.find_first_not_of(" \t", at + 7);
            if (open == std::string::npos || (line[open] != '"' && line[open] != '<')) {
                continue;
            }
            // The source root is on every target's include path, so an
            // angle-bracket include can name a project file as well.
            const bool angled = line[open] == '<';
            const size_t close = line.find(angled ? '>' : '"', open + 1);
            if (close == std::string::npos) {
                continue;
            }
            const std::string name = line.substr(open + 1, close - open - 1);
            // A project path first, then (quoted only) a path beside the
            // including file; anything else (a system or generated header)
            // is not ours.
            std::string target;
            const fs::path beside = (root / file).parent_path() / name;
            for (const fs::path& candidate : {root / name, beside}) {
                std::error_code error;
                if (angled && candidate == beside) {
                    break;
                }
                if (fs::is_regular_file(candidate, error)) {
                    target = fs::relative(fs::weakly_canonical(candidate), root).generic_string();
                    break;
                }
            }
            if (target.empty() || target.rfind("..", 0) == 0) {
                continue;
            }
            const std::string targetFolder = FolderOf(table, target);
            if (targetFolder.empty()) {
                continue;  // reported as a file of its own when it is a source
            }
            const char* why = nullptr;
            if (IsTestFile(target, targetFolder) && !testFile) {
                why = "test files are included only from tests";
            } else if (targetFolder != folder && allowed.count(targetFolder) == 0) {
                why = "not below it in the table";
            }
            if (why != nullptr) {
                std::printf("%s:%d: includes %s: %s%s may not include %s (%s)\n", file.c_str(), number,
                            line.substr(open, close - open + 1).c_str(), folder.c_str(), testFile ? "/tests" : "",
                            targetFolder.c_str(), why);
                ++broken;
            }
        }
    }
    if (broken != 0) {
        std::printf("%d include(s) break the folder layering of %s.  A folder includes only itself and "
                    "the folders below it; add an edge to the table only when the included folder lies below "
                    "the including one, else move or split code.\n",
                    broken, tableFile.c_str());
        return 1;
    }
    return 0;
}
