// Writing a file so that a crash leaves either the old or the new content.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace registry {

// Writes `content` to a temporary file beside `file`, flushes it to disk and
// then renames it over `file` (exclusive: links it, so an existing `file`
// is kept and the call fails with EEXIST). On failure fills *error with a
// text and *err with the errno value, and leaves no temporary file behind.
bool WriteFileDurably(const std::filesystem::path& file, std::string_view content, bool exclusive,
                      std::string* error, int* err = nullptr);

}  // namespace registry
