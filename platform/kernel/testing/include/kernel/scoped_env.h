// Sets (or unsets) an environment variable for a test's scope and puts the
// old value back after it, so tests that point programs at a lab socket or
// host leave the process's environment as they found it.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace kernel_testing {

class EnvVar {
public:
    // nullopt: the variable is unset for the scope.
    EnvVar(const char* name, const std::optional<std::string>& value) : name_(name) {
        if (const char* old = std::getenv(name)) saved_ = old;
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }
    ~EnvVar() {
        if (saved_)
            ::setenv(name_, saved_->c_str(), 1);
        else
            ::unsetenv(name_);
    }
    EnvVar(const EnvVar&) = delete;
    EnvVar& operator=(const EnvVar&) = delete;

private:
    const char* name_;
    std::optional<std::string> saved_;
};

}  // namespace kernel_testing
