// A private folder under /tmp for one test, removed with everything in it
// at the end. Short names keep a lab's socket path within a Unix socket
// address.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>

namespace lab_test {

class TempDir {
public:
    // The folder is "/tmp/<prefix>-XXXXXX".
    explicit TempDir(const char* prefix) {
        std::string templ = std::string("/tmp/") + prefix + "-XXXXXX";
        if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp");
        path_ = templ;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace lab_test
