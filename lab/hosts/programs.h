// The lab's programs by the Windows path a host knows them by.
//
// A service's ImagePath names a Windows program
// ("C:\Program Files\...\tarnwell.exe"); the host runs the build's program that the table maps it
// to. The table is the built-in entries (the build's own programs, found
// from labd's folder) and DIR/programs.json, a JSON object of Windows path
// to file ({"C:\\Program Files\\Lab\\labsvc.exe": "/path/to/labsvc"}; a
// relative file is taken from DIR), read at each start so that an entry can
// be added while the lab runs. Windows paths compare without regard to
// case, with '/' and '\' alike.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lab {

// An ImagePath taken apart: the program, quoted or not (unquoted, the
// program ends after its ".exe" or at the first blank), with
// %SystemRoot%, %windir%, %ProgramFiles% and a leading "\SystemRoot\"
// expanded; then the arguments, split at blanks.
struct ImageCommand {
    std::string program;
    std::vector<std::string> args;
};
ImageCommand ParseImagePath(std::string_view imagePath);

class ProgramTable {
public:
    // The build's programs, with the build's top folder.
    static ProgramTable BuiltIn(const std::filesystem::path& buildDir);
    // The built-in entries, then DIR/programs.json over them; a file that
    // cannot be read or is not a JSON object of texts throws
    // std::runtime_error naming it.
    static ProgramTable ForLab(const std::filesystem::path& buildDir, const std::filesystem::path& labDir);

    void Add(std::string_view windowsPath, std::filesystem::path file);
    // The file of the program, or nothing.
    std::optional<std::filesystem::path> Find(std::string_view windowsPath) const;

private:
    static std::string Key(std::string_view windowsPath);
    std::map<std::string, std::filesystem::path> programs_;
};

}  // namespace lab
