// Finds the functions the product archives define that nothing calls: no
// other member of the product, no test, no benchmark and no entry point a
// library exports.  Such a function is dead code unless it is known to be
// waiting for its caller; those are named in an allow-list.
//
//   unreferenced_symbols <allow-list> <nm> <objdump> <archive>...
//                        [--users <object or archive>...]
//                        [--exports <shared library>...]
//
// A word may hold several files joined by ';', as CMake lists them.
//
// The archives define the functions held: external, strong text symbols
// (nm type T); weak ones are inline functions and template instances, made
// wherever they are used.  A function is referenced when a relocation of
// any archive or user names it, outside the debug and unwind sections
// (which name every function).  Relocations reach the calls between files
// and within one file alike, and the function pointers kept in tables.
// A function the shared libraries export (their dynamic symbols) is an
// entry point and needs no caller of ours.  The allow-list holds one
// demangled name a line, as this program prints them; '#' starts a
// comment.  A call the compiler inlined leaves no relocation, so the
// check is meant for an unoptimised build.  A function that only calls
// itself counts as referenced.
//
// Exit status: 0 when every unreferenced function is allowed, 1 when one
// is not, 2 when an argument, the list or a file cannot be read.  Allowed
// names that are referenced again or no longer defined are printed as a
// note, so the list can be trimmed, but fail nothing.
#include <cxxabi.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// The machine is shared with the rest of the test run.
constexpr unsigned kReaders = 4;

std::string Demangled(const std::string& symbol)
{
    int status = 0;
    char* text = abi::__cxa_demangle(symbol.c_str(), nullptr, nullptr, &status);
    if (status != 0 || text == nullptr) {
        std::free(text);
        return symbol;
    }
    std::string result(text);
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

// Runs the command and returns its output; false when it cannot be run or
// does not end with status 0.
bool Run(const std::string& command, std::string& output)
{
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) {
        std::fprintf(stderr, "cannot run %s\n", command.c_str());
        return false;
    }
    char buffer[65536];
    for (size_t n; (n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0;) {
        output.append(buffer, n);
    }
    const int status = pclose(pipe);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "%s failed:\n%s", command.c_str(), output.c_str());
        return false;
    }
    return true;
}

std::vector<std::string> Fields(const std::string& line)
{
    std::vector<std::string> fields;
    size_t at = 0;
    while (at < line.size()) {
        const size_t start = line.find_first_not_of(" \t", at);
        if (start == std::string::npos) {
            break;
        }
        const size_t end = line.find_first_of(" \t", start);
        fields.push_back(line.substr(start, end == std::string::npos ? std::string::npos : end - start));
        at = end == std::string::npos ? line.size() : end;
    }
    return fields;
}

template <typename Each>
void ForEachLine(const std::string& text, Each each)
{
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) {
            end = text.size();
        }
        each(text.substr(at, end - at));
        at = end + 1;
    }
}

// nm in POSIX format, "<symbol> <type> [<value> <size>]" a line.
bool ReadDefinitions(const std::string& nm, const std::string& archive, std::map<std::string, std::string>& defined)
{
    std::string output;
    if (!Run(Quoted(nm) + " -g -P --defined-only " + Quoted(archive), output)) {
        return false;
    }
    ForEachLine(output, [&](const std::string& line) {
        const std::vector<std::string> fields = Fields(line);
        if (fields.size() >= 2 && fields[1] == "T") {
            defined.emplace(fields[0], archive);
        }
    });
    return true;
}

bool ReadExports(const std::string& nm, const std::string& library, std::set<std::string>& exported)
{
    std::string output;
    if (!Run(Quoted(nm) + " -D -P --defined-only " + Quoted(library), output)) {
        return false;
    }
    ForEachLine(output, [&](const std::string& line) {
        const std::vector<std::string> fields = Fields(line);
        if (!fields.empty()) {
            std::string symbol = fields[0];
            // Versioned names read "name@@VERSION".
            const size_t at = symbol.find('@');
            exported.insert(at == std::string::npos ? symbol : symbol.substr(0, at));
        }
    });
    return true;
}

bool Skipped(const std::string& section)
{
    return section.rfind(".debug", 0) == 0 || section.rfind(".rela.debug", 0) == 0 || section == ".eh_frame" ||
           section.rfind(".gcc_except_table", 0) == 0;
}

// objdump's relocation records: a "RELOCATION RECORDS FOR [<section>]:"
// header, then "<offset> <type> <symbol>[+-<addend>]" lines.
bool ReadReferences(const std::string& objdump, const std::string& file, std::set<std::string>& referenced)
{
    std::string output;
    if (!Run(Quoted(objdump) + " -r " + Quoted(file), output)) {
        return false;
    }
    bool skip = false;
    const std::string header = "RELOCATION RECORDS FOR [";
    ForEachLine(output, [&](const std::string& line) {
        if (line.rfind(header, 0) == 0) {
            const size_t end = line.find(']', header.size());
            skip = Skipped(line.substr(header.size(), end - header.size()));
            return;
        }
        if (skip) {
            return;
        }
        const std::vector<std::string> fields = Fields(line);
        if (fields.size() < 3 || fields[1].rfind("R_", 0) != 0) {
            return;
        }
        std::string symbol = fields[2];
        const size_t addend = symbol.find_first_of("+-");
        referenced.insert(addend == std::string::npos ? symbol : symbol.substr(0, addend));
    });
    return true;
}

std::string Trimmed(const std::string& text)
{
    const size_t start = text.find_first_not_of(" \t\r");
    if (start == std::string::npos) {
        return "";
    }
    const size_t end = text.find_last_not_of(" \t\r");
    return text.substr(start, end - start + 1);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 5) {
        std::fprintf(stderr,
                     "usage: %s <allow-list> <nm> <objdump> <archive>... [--users <file>...] "
                     "[--exports <library>...]\n",
                     argv[0]);
        return 2;
    }
    const std::string listPath = argv[1];
    const std::string nm = argv[2];
    const std::string objdump = argv[3];
    std::vector<std::string> archives;
    std::vector<std::string> users;
    std::vector<std::string> libraries;
    std::vector<std::string>* into = &archives;
    for (int i = 4; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--users") {
            into = &users;
        } else if (argument == "--exports") {
            into = &libraries;
        } else {
            // CMake hands a target's objects over as one ';'-joined word.
            size_t at = 0;
            while (at <= argument.size()) {
                const size_t end = std::min(argument.find(';', at), argument.size());
                if (end > at) {
                    into->push_back(argument.substr(at, end - at));
                }
                at = end + 1;
            }
        }
    }

    std::ifstream listFile(listPath);
    if (!listFile) {
        std::fprintf(stderr, "%s: cannot read\n", listPath.c_str());
        return 2;
    }
    std::set<std::string> allowed;
    for (std::string line; std::getline(listFile, line);) {
        const std::string name = Trimmed(line.substr(0, line.find('#')));
        if (!name.empty()) {
            allowed.insert(name);
        }
    }

    // One read per file, a few at a time: the relocations of a debug
    // build's archives are long to print.  Each read fills its own sets,
    // merged once all are done.
    struct Read {
        enum class Kind { Definitions, References, Exports } kind;
        std::string path;
        std::map<std::string, std::string> defined;
        std::set<std::string> symbols;
        bool ok = false;
    };
    std::vector<Read> reads;
    for (const std::string& archive : archives) {
        reads.push_back({Read::Kind::Definitions, archive, {}, {}, false});
        reads.push_back({Read::Kind::References, archive, {}, {}, false});
    }
    for (const std::string& user : users) {
        reads.push_back({Read::Kind::References, user, {}, {}, false});
    }
    for (const std::string& library : libraries) {
        reads.push_back({Read::Kind::Exports, library, {}, {}, false});
    }
    std::atomic<size_t> next{0};
    auto work = [&]() {
        for (size_t i; (i = next.fetch_add(1)) < reads.size();) {
            Read& read = reads[i];
            switch (read.kind) {
            case Read::Kind::Definitions:
                read.ok = ReadDefinitions(nm, read.path, read.defined);
                break;
            case Read::Kind::References:
                read.ok = ReadReferences(objdump, read.path, read.symbols);
                break;
            case Read::Kind::Exports:
                read.ok = ReadExports(nm, read.path, read.symbols);
                break;
            }
        }
    };
    std::vector<std::thread> workers;
    for (unsigned i = 0; i < kReaders; ++i) {
        workers.emplace_back(work);
    }
    for (std::thread& worker : workers) {
        worker.join();
    }
    std::map<std::string, std::string> defined;  // symbol -> archive
    std::set<std::string> referenced;
    std::set<std::string> exported;
    for (Read& read : reads) {
        if (!read.ok) {
            return 2;
        }
        defined.merge(read.defined);
        (read.kind == Read::Kind::Exports ? exported : referenced).merge(read.symbols);
    }

    // A constructor or destructor is defined under several symbols (the
    // complete and base object forms, aliases of one body) that callers
    // pick from: it is used when any of them is.
    std::map<std::string, std::string> unreferenced;  // demangled -> archive
    std::set<std::string> used;
    for (const auto& [symbol, archive] : defined) {
        const std::string name = Demangled(symbol);
        if (referenced.count(symbol) != 0 || exported.count(symbol) != 0) {
            used.insert(name);
        } else {
            unreferenced.emplace(name, archive);
        }
    }
    for (const std::string& name : used) {
        unreferenced.erase(name);
    }
    int failures = 0;
    for (const auto& [name, archive] : unreferenced) {
        if (allowed.count(name) == 0) {
            std::printf("%s: %s is defined but nothing refers to it\n", archive.c_str(), name.c_str());
            ++failures;
        }
    }
    for (const std::string& name : allowed) {
        if (unreferenced.count(name) == 0) {
            std::printf("note: %s is allowed but no longer an unreferenced function\n", name.c_str());
        }
    }
    if (failures != 0) {
        std::printf("%d unreferenced function(s): give each a caller, delete it, or name it in %s\n", failures,
                    listPath.c_str());
        return 1;
    }
    return 0;
}
