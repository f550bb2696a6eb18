// Holds the symbols the component archives take from each other against
// the table of allowed folder edges (layers.txt beside this file), as
// include_layering holds the includes.
//
//   link_layering <table> <nm> <folder>=<archive>...
//
// Each archive belongs to the folder named before it.  Every undefined
// symbol of an archive that another archive of the list defines must be
// defined in an archive of the same folder or of a folder its table row
// reaches; a symbol that no archive of the list defines comes from outside
// the project (the C and C++ libraries, the sanitizer runtimes, the system's
// libraries) and is not held against the table.  Archives of a row of "*"
// may use anything.  The symbols are read with nm, external ones only.
//
// Exit status: 0 clean, 1 when an archive uses a symbol of a folder above
// it, 2 when the table, an argument or an archive cannot be read.
#include <cxxabi.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tools/layering/layers_table.h"

namespace {

using namespace Layering;

struct Archive {
    std::string folder;
    std::string path;
    std::map<std::string, std::string> undefined;  // symbol -> first member that uses it
};

std::string Demangled(const std::string& symbol)
{
    int status = 0;
    char* text = abi::__cxa_demangle(symbol.c_str(), nullptr, nullptr, &status);
    if (status != 0 || text == nullptr) {
        std::free(text);
        return symbol;
    }
    std::string result = std::string(text) + " [" + symbol + "]";
    std::free(text);
    return result;
}

std::string Quoted(const std::string& text)
{
    std::string result = "'";
    for (char c : text) {
        result += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return result + "'";
}

// Runs nm over the archive: external symbols, POSIX format, each line
// "<archive>[<member>]: <symbol> <type> ...".  Undefined (U) and weak
// undefined (w, v) symbols are uses; every other type is a definition.
bool ReadSymbols(const std::string& nm, Archive& archive, std::map<std::string, std::set<size_t>>& definedBy,
                 size_t index)
{
    const std::string command = Quoted(nm) + " -g -P -A " + Quoted(archive.path) + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        std::fprintf(stderr, "%s: cannot run %s\n", archive.path.c_str(), nm.c_str());
        return false;
    }
    std::string output;
    char buffer[65536];
    for (size_t n; (n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0;) {
        output.append(buffer, n);
    }
    const int status = pclose(pipe);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "%s: %s failed:\n%s", archive.path.c_str(), nm.c_str(), output.c_str());
        return false;
    }
    const std::string head = archive.path + "[";
    size_t start = 0;
    while (start < output.size()) {
        size_t end = output.find('\n', start);
        if (end == std::string::npos) {
            end = output.size();
        }
        const std::string line = output.substr(start, end - start);
        start = end + 1;
        // A line of another form (a member without symbols, a warning)
        // names no symbol.
        const size_t close = line.rfind("]: ");
        if (line.compare(0, head.size(), head) != 0 || close == std::string::npos || close < head.size()) {
            continue;
        }
        const std::string member = line.substr(head.size(), close - head.size());
        const size_t nameStart = close + 3;
        const size_t nameEnd = line.find(' ', nameStart);
        if (nameEnd == std::string::npos || nameEnd + 1 >= line.size()) {
            continue;
        }
        const std::string symbol = line.substr(nameStart, nameEnd - nameStart);
        const char type = line[nameEnd + 1];
        if (type == 'U' || type == 'w' || type == 'v') {
            archive.undefined.emplace(symbol, member);
        } else {
            definedBy[symbol].insert(index);
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s <table> <nm> <folder>=<archive>...\n", argv[0]);
        return 2;
    }
    const std::string tableFile = argv[1];
    const std::string nm = argv[2];
    Table table;
    if (!ReadTable(tableFile, table) || !CheckTable(tableFile, table)) {
        return 2;
    }

    std::vector<Archive> archives;
    for (int i = 3; i < argc; ++i) {
        const std::string argument = argv[i];
        const size_t equals = argument.find('=');
        if (equals == std::string::npos || equals == 0 || equals + 1 == argument.size()) {
            std::fprintf(stderr, "%s: an archive is given as <folder>=<archive>\n", argument.c_str());
            return 2;
        }
        Archive archive;
        archive.folder = argument.substr(0, equals);
        archive.path = argument.substr(equals + 1);
        if (table.rows.count(archive.folder) == 0) {
            std::fprintf(stderr, "%s: the folder %s has no row in %s\n", archive.path.c_str(),
                         archive.folder.c_str(), tableFile.c_str());
            return 2;
        }
        archives.push_back(archive);
    }

    std::map<std::string, std::set<size_t>> definedBy;
    for (size_t i = 0; i < archives.size(); ++i) {
        if (!ReadSymbols(nm, archives[i], definedBy, i)) {
            return 2;
        }
    }

    int broken = 0;
    for (size_t i = 0; i < archives.size(); ++i) {
        const Archive& user = archives[i];
        if (table.anyRows.count(user.folder) != 0) {
            continue;
        }
        std::set<std::string> allowed;
        Reach(table, table.rows.at(user.folder), allowed);
        allowed.insert(user.folder);
        for (const auto& [symbol, member] : user.undefined) {
            auto found = definedBy.find(symbol);
            if (found == definedBy.end() || found->second.count(i) != 0) {
                continue;  // from outside the project, or its own
            }
            bool below = false;
            for (size_t definer : found->second) {
                below = below || allowed.count(archives[definer].folder) != 0;
            }
            if (below) {
                continue;
            }
            for (size_t definer : found->second) {
                const Archive& owner = archives[definer];
                std::printf("%s (%s, %s) uses %s, defined in %s (%s): %s may not link to %s (not below it in the "
                            "table)\n",
                            user.path.c_str(), user.folder.c_str(), member.c_str(), Demangled(symbol).c_str(),
                            owner.path.c_str(), owner.folder.c_str(), user.folder.c_str(), owner.folder.c_str());
                ++broken;
            }
        }
    }
    if (broken != 0) {
        std::printf("%d symbol use(s) break the folder layering of %s.  An archive links only to its own folder "
                    "and the folders below it; a lower folder that must reach up declares an interface that the "
                    "upper folder implements and registers.\n",
                    broken, tableFile.c_str());
        return 1;
    }
    return 0;
}
