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
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr const char* kAnyFolder = "*";
constexpr const char* kEveryTests = "*/tests";
constexpr const char* kTestsSuffix = "/tests";

struct Table {
    std::map<std::string, std::vector<std::string>> rows;       // folder -> direct edges
    std::map<std::string, std::vector<std::string>> testRows;   // "*/tests" or folder -> test-only edges
    std::set<std::string> anyRows;                              // rows of "*"
    std::set<std::string> tops;                                 // first path parts of the folders
};

bool EndsWith(const std::string& text, const std::string& tail)
{
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

bool IsInside(const std::string& path, const std::string& folder)
{
    return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/';
}

bool ReadTable(const std::string& file, Table& table)
{
    std::ifstream in(file);
    if (!in) {
        std::fprintf(stderr, "%s: cannot be read\n", file.c_str());
        return false;
    }
    std::string line;
    int number = 0;
    bool ok = true;
    while (std::getline(in, line)) {
        ++number;
        const size_t hash = line.find('#');
        if (hash != std::string::npos) {
            line.resize(hash);
        }
        std::istringstream words(line);
        std::string name;
        if (!(words >> name)) {
            continue;
        }
        if (name.empty() || name.back() != ':') {
            std::fprintf(stderr, "%s:%d: a row is \"<folder>: <folders below it>\"\n", file.c_str(), number);
            ok = false;
            continue;
        }
        name.pop_back();
        std::vector<std::string> edges;
        for (std::string edge; words >> edge;) {
            edges.push_back(edge);
        }
        const bool testRow = name == kEveryTests || EndsWith(name, kTestsSuffix);
        auto& rows = testRow ? table.testRows : table.rows;
        if (rows.count(name) != 0) {
            std::fprintf(stderr, "%s:%d: %s has a second row\n", file.c_str(), number, name.c_str());
            ok = false;
            continue;
        }
        if (!testRow && std::find(edges.begin(), edges.end(), kAnyFolder) != edges.end()) {
            table.anyRows.insert(name);
        }
        rows[name] = edges;
        if (!testRow) {
            table.tops.insert(name.substr(0, name.find('/')));
        }
    }
    return ok;
}

// Every edge names a row, nothing leans on a "*" row, no cycle.
bool CheckTable(const std::string& file, const Table& table)
{
    bool ok = true;
    auto checkEdges = [&](const std::string& from, const std::vector<std::string>& edges, bool any) {
        for (const std::string& to : edges) {
            if (to == kAnyFolder && any) {
                continue;
            }
            if (table.rows.count(to) == 0) {
                std::fprintf(stderr, "%s: %s names %s, which has no row\n", file.c_str(), from.c_str(), to.c_str());
                ok = false;
            } else if (table.anyRows.count(to) != 0) {
                std::fprintf(stderr, "%s: %s names %s, which may include anything\n", file.c_str(), from.c_str(),
                             to.c_str());
                ok = false;
            }
        }
    };
    for (const auto& [from, edges] : table.rows) {
        checkEdges(from, edges, true);
    }
    for (const auto& [from, edges] : table.testRows) {
        if (from != kEveryTests && table.rows.count(from.substr(0, from.size() - 6)) == 0) {
            std::fprintf(stderr, "%s: %s belongs to no folder of the table\n", file.c_str(), from.c_str());
            ok = false;
        }
        checkEdges(from, edges, false);
    }
    // Depth-first search for a cycle; 1 = on the path, 2 = done.
    std::map<std::string, int> state;
    std::vector<std::string> path;
    bool cyclic = false;
    auto visit = [&](auto&& self, const std::string& folder) -> void {
        state[folder] = 1;
        path.push_back(folder);
        for (const std::string& to : table.rows.at(folder)) {
            if (cyclic || to == kAnyFolder || table.rows.count(to) == 0) {
                continue;
            }
            if (state[to] == 1) {
                std::string cycle;
                for (auto it = std::find(path.begin(), path.end(), to); it != path.end(); ++it) {
                    cycle += *it + " -> ";
                }
                std::fprintf(stderr, "%s: the rows form a cycle: %s%s\n", file.c_str(), cycle.c_str(), to.c_str());
                cyclic = true;
            } else if (state[to] == 0) {
                self(self, to);
            }
        }
        path.pop_back();
        state[folder] = 2;
    };
    for (const auto& row : table.rows) {
        if (!cyclic && state[row.first] == 0) {
            visit(visit, row.first);
        }
    }
    return ok && !cyclic;
}

void Reach(const Table& table, const std::vector<std::string>& edges, std::set<std::string>& reached)
{
    for (const std::string& to : edges) {
        if (to == kAnyFolder || !reached.insert(to).second) {
            continue;
        }
        auto row = table.rows.find(to);
        if (row != table.rows.end()) {
            Reach(table, row->second, reached);
        }
    }
}

bool IsSource(const fs::path& file)
{
    static const std::set<std::string> kExtensions = {".h", ".hpp", ".c", ".cc", ".cpp", ".cxx", ".inc"};
    return kExtensions.count(file.extension().string()) != 0;
}

std::string FolderOf(const Table& table, const std::string& path)
{
    std::string best;
    for (const auto& row : table.rows) {
        if (IsInside(path, row.first) && row.first.size() > best.size()) {
            best = row.first;
        }
    }
    return best;
}

bool IsTestFile(const std::string& path, const std::string& folder)
{
    return IsInside(path, folder + kTestsSuffix);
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
