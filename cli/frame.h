// What every command of Brask shares without the management library: the
// output the tests capture, the option scanner, the result codes and the
// count of the tool's running copies.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "nt/ntdef.h"

namespace brask {

// Where the tool's text goes: standard output (UTF-8), or a buffer.
class Output {
public:
    virtual ~Output() = default;
    virtual void Write(std::u16string_view text) = 0;
};

class StdOutput : public Output {
public:
    void Write(std::u16string_view text) override;
};

class BufferOutput : public Output {
public:
    void Write(std::u16string_view text) override { text_ += text; }
    std::string Text() const { return nt::Narrow(text_); }

private:
    std::u16string text_;
};

// Wide printf to the output, with the Windows conventions (nt::FormatW).
void Print(Output& out, PCWSTR format, ...);

// ---------------------------------------------------------------- result codes

inline constexpr int kSuccess = 0;
inline constexpr int kFailed = -1;      // too many copies, initialisation, a listing's buffer or library step
inline constexpr int kSyntax = -3;      // a usage line was printed
inline constexpr int kOperation = -4;   // the last-error value holds the library's code
inline constexpr int kNoPolicyBuffer = 7;

// The exit status a Linux process keeps of a result code: its low 8 bits
// (-1 is 255, -3 is 253, -4 is 252).
constexpr int ExitStatus(int result) { return result & 0xFF; }

// ---------------------------------------------------------------- the option scanner

inline constexpr uint32_t kGetOptReady = 0x04030201;

struct GetOptState {
    uint32_t check = 0;           // kGetOptReady once initialised
    const WCHAR* place = nullptr;  // scan position in the current argument
    int32_t report = 1;           // print the two diagnostics
    int32_t index = 1;            // next argument (0 is the verb)
    int32_t option = 0;           // the character just scanned
    const WCHAR* argument = nullptr;
};

void InitGetOptState(GetOptState* state);

// One step of the scan of argv[0..argc) (argv[0] is the verb) against an
// option string such as "s:S:l:L:?": the letter, -1 at the end of the
// options, or '?' for a bad option, a missing argument, "--" or a lone
// "-" (the diagnostics go to out).
int GetOpt(int argc, const WCHAR* const* argv, const char* options, GetOptState* state, Output& out);

// ---------------------------------------------------------------- instance limit

inline constexpr int32_t InstanceLimit = 5;

// Adds the running Brask processes of the host (this one included) to count.
int CountRunningInstances(int count);

}  // namespace brask
