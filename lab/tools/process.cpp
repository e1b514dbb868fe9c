/*
 * Starts a child program, gathers its two output streams through pipes, and finds the folder of
 * the running executable. RunProcess builds the environment and argument arrays before the fork;
 * the child then rewires its descriptors and execs, while the parent drains both pipes and only
 * afterwards reaps the child. Setup errors come back as text in the result instead of being
 * thrown.
 */
#include "lab/tools/process.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

extern char** environ;

namespace lab {

namespace {

void CloseBoth(int fds[2]) {
    if (fds[0] >= 0) close(fds[0]);
    if (fds[1] >= 0) close(fds[1]);
}

}  // namespace

ProcessResult RunProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    ProcessResult result;
    if (argv.empty()) return result;

    // The child's environment: ours, with `env` replacing or adding entries.
    std::vector<std::string> environment;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        // An inherited entry is dropped when env names the same variable: PATH=/bin gives way to
        // PATH=/opt, which is appended below.
        const std::string name = entry.substr(0, entry.find('='));
        bool replaced = false;
        for (const auto& x : env)
            if (x.substr(0, x.find('=')) == name) replaced = true;
        if (!replaced) environment.push_back(entry);
    }
    environment.insert(environment.end(), env.begin(), env.end());
    std::vector<char*> envp, args;
    // envp and args point into the strings of environment and argvCopy, so neither vector may
    // change from here until execve.
    for (auto& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argvCopy = argv;
    for (auto& a : argvCopy) args.push_back(a.data());
    args.push_back(nullptr);

    int out[2] = {-1, -1}, err[2] = {-1, -1};
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
        CloseBoth(out);
        CloseBoth(err);
        result.err = std::string("pipe: ") + std::strerror(errno);
        return result;
    }
    const pid_t child = fork();
    if (child < 0) {
        CloseBoth(out);
        CloseBoth(err);
        result.err = std::string("fork: ") + std::strerror(errno);
        return result;
    }
    if (child == 0) {
        // dup2 leaves close-on-exec off on the copies, so 1 and 2 survive execve while the pipe
        // descriptors themselves close.
        dup2(out[1], 1);
        dup2(err[1], 2);
        const int devnull = open("/dev/null", O_RDONLY);
        if (devnull >= 0) dup2(devnull, 0);
        execve(args[0], args.data(), envp.data());
        const std::string msg = std::string("cannot run ") + args[0] + ": " + std::strerror(errno) + "\n";
        (void)!write(2, msg.data(), msg.size());
        // _exit skips the exit handlers and stdio buffers copied from the parent; the caller sees
        // exitCode 127 and the message in err.
        _exit(127);
    }
    // The parent's write ends must go, or read would never report end of file.
    close(out[1]);
    close(err[1]);

    // Read both pipes until the child has closed them; a daemon the child
    // started must not hold them (labd reopens its output on a log file).
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open = 2;
    char buf[4096];
    while (open > 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            const ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                close(fds[i].fd);
                // poll ignores negative descriptors, so a finished pipe drops out while the other
                // is still read.
                fds[i].fd = -1;
                --open;
            }
        }
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

std::string ProgramFolder() {
    std::error_code ec;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string(".") : self.parent_path().string();
}

}  // namespace lab
