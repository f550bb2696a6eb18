/*
 * Parses the table of folder edges, checks that its rows form a sound order, and answers which
 * folders lie below a row and which folder holds a path. ReadTable fills the Table; CheckTable
 * then relies on the line number ReadTable stored for each row, so it must run second. Both report
 * on stderr and carry on past a bad row, so one run can list several problems. Reach and FolderOf
 * print nothing and only query the ordinary rows.
 */
#include "tools/layering/layers_table.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace Layering {

namespace {

bool EndsWith(const std::string& text, const std::string& tail)
{
    // The size test comes first because the unsigned subtraction would wrap for a text shorter
    // than the tail.
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

bool IsInside(const std::string& path, const std::string& folder)
{
    // The slash after the prefix keeps "lib/lowest/a.h" out of "lib/low". A folder is not inside
    // itself, and the strict size test makes the index valid.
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
        // Blank and comment lines count too, so the number matches the line an editor shows.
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
        // The colon must touch the name: both "a b" and "a : b" are refused.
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
        // Test rows live in their own map, so Reach never follows a test-only edge out of an
        // ordinary row.
        const bool testRow = name == kEveryTests || EndsWith(name, kTestsSuffix);
        auto& rows = testRow ? table.testRows : table.rows;
        // The first row of a name stands; a repeated one is reported and dropped.
        if (rows.count(name) != 0) {
            std::fprintf(stderr, "%s:%d: %s has a second row\n", file.c_str(), number, name.c_str());
            ok = false;
            continue;
        }
        if (!testRow && std::find(edges.begin(), edges.end(), kAnyFolder) != edges.end()) {
            table.anyRows.insert(name);
        }
        rows[name] = edges;
        table.lines[name] = number;
        if (!testRow) {
            // Without a slash, find gives npos and substr keeps the whole name: "lib/low" adds
            // "lib", "app" adds "app".
            table.tops.insert(name.substr(0, name.find('/')));
        }
    }
    return ok;
}

bool CheckTable(const std::string& file, const Table& table)
{
    bool ok = true;
    auto checkEdges = [&](const std::string& from, const std::vector<std::string>& edges, bool any) {
        for (const std::string& to : edges) {
            if (to == kAnyFolder && any) {
                continue;
            }
            // This test must come first, since lines.at(to) throws for a name without a row. A row
            // that names itself has equal lines, passes here and is left to the cycle search.
            if (table.rows.count(to) == 0) {
                std::fprintf(stderr, "%s: %s names %s, which has no row\n", file.c_str(), from.c_str(), to.c_str());
                ok = false;
            } else if (table.lines.at(to) > table.lines.at(from)) {
                // A reader takes the file from the top and meets each row's
                // edges already defined; a row that names a later one hides
                // an order the file no longer shows.
                std::fprintf(stderr, "%s:%d: %s names %s, whose row comes later (line %d): rows go lowest first\n",
                             file.c_str(), table.lines.at(from), from.c_str(), to.c_str(), table.lines.at(to));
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
        // The 6 is the length of "/tests": "lib/low/tests" is looked up as "lib/low".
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
    // The lambda takes itself as a parameter because its own name cannot be used inside an auto
    // initializer.
    auto visit = [&](auto&& self, const std::string& folder) -> void {
        state[folder] = 1;
        path.push_back(folder);
        for (const std::string& to : table.rows.at(folder)) {
            // Edges without a row were reported above; following one would make rows.at throw.
            // Once a cycle is found, the remaining edges are skipped, so only the first one is
            // printed.
            if (cyclic || to == kAnyFolder || table.rows.count(to) == 0) {
                continue;
            }
            if (state[to] == 1) {
                std::string cycle;
                // Printing starts where the cycle closes and drops the way into it: path b, c, d
                // with an edge back to b gives "b -> c -> d -> b".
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
        // A failed insert marks a folder already expanded, which ends the recursion even on a
        // cycle and lets calls share one set.
        if (to == kAnyFolder || !reached.insert(to).second) {
            continue;
        }
        auto row = table.rows.find(to);
        if (row != table.rows.end()) {
            Reach(table, row->second, reached);
        }
    }
}

std::string FolderOf(const Table& table, const std::string& path)
{
    std::string best;
    for (const auto& row : table.rows) {
        // Of nested rows the deepest wins: with rows "a" and "a/b", the path "a/b/x.h" belongs to
        // "a/b".
        if (IsInside(path, row.first) && row.first.size() > best.size()) {
            best = row.first;
        }
    }
    return best;
}

}  // namespace Layering
