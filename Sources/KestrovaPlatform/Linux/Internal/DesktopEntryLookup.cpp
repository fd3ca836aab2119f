/*
 * Finds the desktop entry that belongs to a running program. findDesktopEntry scans the
 * applications folder of each data directory, keeps the visible entries sorted by file id, and
 * tries ever looser matches until one succeeds. desktopDataDirectories lists the standard
 * directories with the user's own first, an order that matters because an earlier file hides a
 * later one with the same id. Nothing is cached, so each lookup reads the files again.
 */
#include "KestrovaPlatform/Linux/Internal/DesktopEntryLookup.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

namespace kestrova::linuxdesktop {

namespace {

struct ParsedEntry {
    std::string fileID;
    std::map<std::string, std::string> keys; // of the [Desktop Entry] group, unlocalised
};

// Goes byte by byte; the unsigned char parameter matters because std::tolower is undefined for
// negative values, which bytes of non-ASCII text can be.
std::string lowercased(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

// Gives none only when the file cannot be opened; a file without the main group yields an entry
// with no keys.
std::optional<ParsedEntry> parse(const std::filesystem::path& file, std::string fileID) {
    std::ifstream input(file);
    if (!input) return std::nullopt;
    ParsedEntry entry{std::move(fileID), {}};
    std::string line;
    bool inMainGroup = false;
    while (std::getline(input, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        if (line[0] == '[') {
            // Other groups, such as desktop actions, carry their own Name and Exec, which must not
            // be taken for the application's.
            inMainGroup = line == "[Desktop Entry]";
            continue;
        }
        if (!inMainGroup) continue;
        auto equals = line.find('=');
        if (equals == std::string::npos) continue;
        std::string key = line.substr(0, equals);
        while (!key.empty() && key.back() == ' ') key.pop_back();
        if (key.find('[') != std::string::npos) continue; // localised
        std::string value = line.substr(equals + 1);
        while (!value.empty() && value.front() == ' ') value.erase(value.begin());
        // emplace keeps the first value when a key is repeated.
        entry.keys.emplace(key, value);
    }
    return entry;
}

// A missing Type is accepted, and a flag counts only when its value is exactly "true".
bool isVisible(const ParsedEntry& entry) {
    auto flag = [&](const char* key) {
        auto found = entry.keys.find(key);
        return found != entry.keys.end() && found->second == "true";
    };
    auto type = entry.keys.find("Type");
    return !flag("Hidden") && !flag("NoDisplay") && (type == entry.keys.end() || type->second == "Application");
}

// Whether Exec runs `executable` with nothing but field codes (%U, %f, ...) after it.
bool execRunsPlainly(const ParsedEntry& entry, const std::string& executable) {
    auto found = entry.keys.find("Exec");
    if (found == entry.keys.end()) return false;
    std::istringstream words(found->second);
    std::string program;
    if (!(words >> program)) return false;
    // Compares the file name alone, case included: for "editor", "/usr/bin/editor %U" passes,
    // while "env editor" fails here and "editor --new %U" fails in the loop below.
    if (std::filesystem::path(program).filename().string() != executable) return false;
    std::string word;
    while (words >> word) {
        if (word.size() != 2 || word[0] != '%') return false;
    }
    return true;
}

} // namespace

std::optional<DesktopEntry> findDesktopEntry(const ProgramIdentity& program,
                                             const std::vector<std::filesystem::path>& dataDirectories) {
    // The first folder holding a file id wins, as the desktop entry rules say.
    std::vector<ParsedEntry> entries;
    std::map<std::string, bool> seen;
    for (const auto& directory : dataDirectories) {
        const auto applications = directory / "applications";
        std::error_code error;
        // A missing applications folder sets the error code, which skips the loop instead of
        // throwing.
        for (std::filesystem::recursive_directory_iterator it(applications, error), end; !error && it != end;
             it.increment(error)) {
            if (!it->is_regular_file(error) || it->path().extension() != ".desktop") continue;
            // Subfolders join the id with '-', as in "kde4-foo.desktop".
            std::string relative = std::filesystem::relative(it->path(), applications, error).string();
            if (error) continue;
            std::replace(relative.begin(), relative.end(), '/', '-');
            std::string fileID = relative.substr(0, relative.size() - std::string(".desktop").size());
            if (seen[fileID]) continue;
            // Marked before parsing, so a hidden entry in an earlier directory also suppresses the
            // visible one of the same id in a later directory.
            seen[fileID] = true;
            if (auto entry = parse(it->path(), fileID); entry && isVisible(*entry)) entries.push_back(std::move(*entry));
        }
    }
    // Directory iteration has no fixed order; sorting makes the choice repeatable when several
    // entries match.
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.fileID < b.fileID; });

    auto answer = [](const ParsedEntry& entry) {
        DesktopEntry result{entry.fileID, std::nullopt};
        if (auto name = entry.keys.find("Name"); name != entry.keys.end() && !name->second.empty()) {
            result.name = name->second;
        }
        return result;
    };
    auto first = [&](auto matches) -> std::optional<DesktopEntry> {
        for (const auto& entry : entries) {
            if (matches(entry)) return answer(entry);
        }
        return std::nullopt;
    };

    // The application id must equal the file id exactly, case included.
    if (program.applicationID && !program.applicationID->empty()) {
        if (auto found = first([&](const ParsedEntry& e) { return e.fileID == *program.applicationID; })) return found;
    }
    if (program.windowClass && !program.windowClass->empty()) {
        if (auto found = first([&](const ParsedEntry& e) {
                auto wmClass = e.keys.find("StartupWMClass");
                return wmClass != e.keys.end() && wmClass->second == *program.windowClass;
            })) {
            return found;
        }
    }
    // Tried in this order against all entries, so a match on the window instance beats one on the
    // executable name. Case is ignored here: "Editor" finds "editor.desktop".
    std::vector<std::string> names;
    if (program.windowInstance && !program.windowInstance->empty()) names.push_back(lowercased(*program.windowInstance));
    if (program.windowClass && !program.windowClass->empty()) names.push_back(lowercased(*program.windowClass));
    if (!program.executableName.empty()) names.push_back(lowercased(program.executableName));
    for (const auto& name : names) {
        if (auto found = first([&](const ParsedEntry& e) { return lowercased(e.fileID) == name; })) return found;
    }
    // Both remaining steps need an executable name; an empty one would leave just "." as the
    // suffix.
    if (program.executableName.empty()) return std::nullopt;
    // Matches the last part of a reverse-DNS id: "editor" gives ".editor", which fits
    // "org.example.editor" but not "org.example.texteditor", because of the dot.
    const std::string suffix = "." + lowercased(program.executableName);
    if (auto found = first([&](const ParsedEntry& e) {
            const std::string id = lowercased(e.fileID);
            return id.size() > suffix.size() && id.compare(id.size() - suffix.size(), suffix.size(), suffix) == 0;
        })) {
        return found;
    }
    // The last resort, since several entries may run the same program; those that pass extra
    // arguments are left out.
    return first([&](const ParsedEntry& e) { return execRunsPlainly(e, program.executableName); });
}

std::vector<std::filesystem::path> desktopDataDirectories() {
    std::vector<std::filesystem::path> directories;
    // A variable set to an empty string counts as unset, here and for the two below.
    if (const char* dataHome = std::getenv("XDG_DATA_HOME"); dataHome && *dataHome) {
        directories.emplace_back(dataHome);
    } else if (const char* home = std::getenv("HOME"); home && *home) {
        directories.emplace_back(std::filesystem::path(home) / ".local/share");
    }
    const char* dataDirs = std::getenv("XDG_DATA_DIRS");
    std::string list = (dataDirs && *dataDirs) ? dataDirs : "/usr/local/share:/usr/share";
    std::istringstream parts(list);
    std::string part;
    while (std::getline(parts, part, ':')) {
        // "/a::/b" yields "/a" and "/b"; an empty part would otherwise become a path relative to
        // the working directory.
        if (!part.empty()) directories.emplace_back(part);
    }
    return directories;
}

} // namespace kestrova::linuxdesktop
