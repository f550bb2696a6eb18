// The table of allowed folder edges (layers.txt) as both layering checks
// read it: include_layering for the includes of the tree, link_layering for
// the symbols the component archives take from each other.
#ifndef TOOLS_LAYERING_LAYERS_TABLE_H
#define TOOLS_LAYERING_LAYERS_TABLE_H

#include <map>
#include <set>
#include <string>
#include <vector>

namespace Layering {

constexpr const char* kAnyFolder = "*";
constexpr const char* kEveryTests = "*/tests";
constexpr const char* kTestsSuffix = "/tests";

struct Table {
    std::map<std::string, std::vector<std::string>> rows;       // folder -> direct edges
    std::map<std::string, std::vector<std::string>> testRows;   // "*/tests" or folder -> test-only edges
    std::set<std::string> anyRows;                              // rows of "*"
    std::set<std::string> tops;                                 // first path parts of the folders
    std::map<std::string, int> lines;                           // row (folder or test row) -> its line
};

bool IsInside(const std::string& path, const std::string& folder);

// Reads the rows; reports each bad row on stderr.
bool ReadTable(const std::string& file, Table& table);
// Every edge names a row above it in the file (the table reads lowest
// first), nothing leans on a "*" row, no cycle.
bool CheckTable(const std::string& file, const Table& table);
// Adds to reached every folder the edges name, and everything below them.
void Reach(const Table& table, const std::vector<std::string>& edges, std::set<std::string>& reached);
// The longest folder of the table that contains the path, "" for none.
std::string FolderOf(const Table& table, const std::string& path);

}  // namespace Layering

#endif
