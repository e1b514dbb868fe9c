/*
 * Writes a file so that its name refers only to finished content. The text goes to a temporary
 * file in the same folder, because rename and link cannot cross file systems, and is synced before
 * the target name is touched. The folder is synced last so that the new name itself reaches the
 * disk.
 */
#include "file_util.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace registry {

namespace {

bool Fail(int e, const std::string& what, std::string* error, int* err) {
    if (error) *error = what + ": " + std::strerror(e);
    if (err) *err = e;
    return false;
}

// Best effort: a folder that cannot be opened or synced is not reported, since the file is already
// in place. An empty folder means a bare file name, hence ".".
void SyncFolder(const std::filesystem::path& folder) {
    int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

}  // namespace

bool WriteFileDurably(const std::filesystem::path& file, std::string_view content, bool exclusive,
                      std::string* error, int* err) {
    // With the process id, this keeps names apart between threads and processes that write the
    // same target.
    static std::atomic<unsigned> counter{0};
    if (exclusive && ::access(file.c_str(), F_OK) == 0) return Fail(EEXIST, file.string(), error, err);
    std::filesystem::path tmp = file;
    tmp += ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter++);
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return Fail(errno, tmp.string(), error, err);
    size_t done = 0;
    while (done < content.size()) {
        ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Kept before close and unlink, which may overwrite errno.
            int e = errno;
            ::close(fd);
            ::unlink(tmp.c_str());
            return Fail(e, tmp.string(), error, err);
        }
        done += static_cast<size_t>(n);
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        int e = errno;
        ::unlink(tmp.c_str());
        return Fail(e, tmp.string(), error, err);
    }
    if (exclusive) {
        // link() refuses an existing target, so a file made meanwhile is not replaced.
        int rc = ::link(tmp.c_str(), file.c_str());
        int e = errno;
        ::unlink(tmp.c_str());
        if (rc != 0) return Fail(e, file.string(), error, err);
    } else if (::rename(tmp.c_str(), file.c_str()) != 0) {
        int e = errno;
        ::unlink(tmp.c_str());
        return Fail(e, file.string(), error, err);
    }
    SyncFolder(file.parent_path());
    return true;
}

}  // namespace registry
