/*
 * Finds the file to run for a service's ImagePath. ParseImagePath splits the text into a program
 * and its arguments, and ProgramTable maps the program's Windows path to a file. Add and Find both
 * go through Key, so they agree on case and slashes. ForLab starts from the built-in entries and
 * lets programs.json replace or extend them.
 */
#include "lab/hosts/programs.h"

#include <cctype>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace lab {

namespace {

std::string Lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Replaces the variable (any case) wherever it appears.
std::string Expand(std::string text, std::string_view variable, std::string_view value) {
    // Lowering a text byte by byte keeps its length, so a position found in the lowered copy is
    // valid in the original. The search goes on behind the inserted value, which is therefore not
    // expanded again.
    for (size_t at = Lower(text).find(Lower(variable)); at != std::string::npos;
         at = Lower(text).find(Lower(variable), at + value.size()))
        text.replace(at, variable.size(), value);
    return text;
}

}  // namespace

ImageCommand ParseImagePath(std::string_view imagePath) {
    std::string text(imagePath);
    while (!text.empty() && text.front() == ' ') text.erase(0, 1);
    ImageCommand c;
    size_t rest;
    if (!text.empty() && text.front() == '"') {
        const size_t close = text.find('"', 1);
        // Without a closing quote the whole remainder is the program and there are no arguments.
        c.program = text.substr(1, close == std::string::npos ? std::string::npos : close - 1);
        rest = close == std::string::npos ? text.size() : close + 1;
    } else {
        // Unquoted, the program is what ends in ".exe": "C:\Program Files\x.exe"
        // is never taken for "C:\Program" with arguments.
        const std::string lower = Lower(text);
        size_t end = std::string::npos;
        // An ".exe" counts only before a blank or the end. In C:\a.exe.d\b.exe x the first is
        // followed by a dot and passed over, so the program ends after b.exe.
        for (size_t at = lower.find(".exe"); at != std::string::npos; at = lower.find(".exe", at + 1)) {
            if (at + 4 == lower.size() || lower[at + 4] == ' ') {
                end = at + 4;
                break;
            }
        }
        if (end == std::string::npos) end = text.find(' ');
        c.program = text.substr(0, end);
        rest = end == std::string::npos ? text.size() : end;
    }
    for (size_t at = rest; at < text.size();) {
        while (at < text.size() && text[at] == ' ') ++at;
        if (at >= text.size()) break;
        const size_t end = text.find(' ', at);
        c.args.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
        at = end == std::string::npos ? text.size() : end;
    }
    // Variables are expanded after the split, so the blank in "C:\Program Files" cannot divide the
    // program. Arguments are left as written.
    c.program = Expand(c.program, "%SystemRoot%", "C:\\Windows");
    c.program = Expand(c.program, "%windir%", "C:\\Windows");
    c.program = Expand(c.program, "%ProgramFiles%", "C:\\Program Files");
    // The prefix "\systemroot\" is 12 characters long.
    if (Lower(c.program).rfind("\\systemroot\\", 0) == 0) c.program = "C:\\Windows\\" + c.program.substr(12);
    return c;
}

std::string ProgramTable::Key(std::string_view windowsPath) {
    std::string key = Lower(windowsPath);
    for (char& ch : key)
        if (ch == '/') ch = '\\';
    return key;
}

void ProgramTable::Add(std::string_view windowsPath, std::filesystem::path file) {
    // A later entry for the same key replaces the earlier one, which is how programs.json
    // overrides a built-in program.
    programs_[Key(windowsPath)] = std::move(file);
}

std::optional<std::filesystem::path> ProgramTable::Find(std::string_view windowsPath) const {
    auto it = programs_.find(Key(windowsPath));
    if (it == programs_.end()) return std::nullopt;
    return it->second;
}

ProgramTable ProgramTable::BuiltIn(const std::filesystem::path& buildDir) {
    ProgramTable t;
    t.Add("C:\\Program Files\\Data Kaldo\\DSM\\tarnwell.exe", buildDir / "tarnwell" / "tarnwell");
    // Where the program finds itself (GetModuleFileNameW), so the path it
    // registers as its service and local server.
    t.Add("C:\\Program Files\\Korvel\\MPIO\\tarnwell.exe", buildDir / "tarnwell" / "tarnwell");
    return t;
}

ProgramTable ProgramTable::ForLab(const std::filesystem::path& buildDir, const std::filesystem::path& labDir) {
    ProgramTable t = BuiltIn(buildDir);
    const std::filesystem::path file = labDir / "programs.json";
    // A lab without the file is normal and gets the built-in entries.
    if (!std::filesystem::exists(file)) return t;
    std::ifstream in(file);
    nlohmann::json j;
    try {
        in >> j;
    } catch (const std::exception& e) {
        throw std::runtime_error(file.string() + " is not JSON: " + e.what());
    }
    if (!j.is_object()) throw std::runtime_error(file.string() + " must be an object of Windows path to file");
    for (const auto& [windows, target] : j.items()) {
        if (!target.is_string())
            throw std::runtime_error(file.string() + ": the file for \"" + windows + "\" must be a text");
        std::filesystem::path p = target.get<std::string>();
        t.Add(windows, p.is_absolute() ? p : labDir / p);
    }
    return t;
}

}  // namespace lab
