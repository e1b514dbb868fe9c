// The INF text as SetupAPI reads it: sections of lines, each line an
// optional key and its fields, %strings% replaced. Strict: a line that is
// not understood is an error with its line number, never guessed at.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace win32::inf {

struct Line {
    std::u16string key;                 // empty when the line has none
    std::vector<std::u16string> fields; // after the key (or the whole line)
    unsigned number = 0;                // 1-based, in the file
};

struct Section {
    std::u16string name;
    std::vector<Line> lines;
};

struct File {
    std::vector<Section> sections;

    // By name, without regard to case; null when missing.
    const Section* Find(std::u16string_view name) const;
    // The first line of the section with the key (any case).
    const Line* FindLine(std::u16string_view section, std::u16string_view key) const;
};

struct ParseError {
    unsigned line = 0;
    std::string what;
};

// UTF-8 text (an optional byte-order mark) or UTF-16LE with its mark.
// Lines over 4096 characters, more than 64 fields, an unterminated quote or
// section header, text before the first section or a %string% that
// [Strings] lacks are errors.
std::optional<File> Parse(std::string_view bytes, ParseError* error);

bool EqualNoCase(std::u16string_view a, std::u16string_view b);

}  // namespace win32::inf
