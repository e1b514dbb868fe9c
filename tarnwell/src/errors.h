// Failures into text and into COM errors: the service's own texts of the
// management library's codes, the description of an HRESULT, the raise
// helper that logs a failure at its source line and throws it, the file
// version readers and the debugger-output trace.
//
// Everything runs on the service's apartment thread; the error map is
// filled at start-up, before the first call can arrive, and only read
// afterwards.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "com/com.h"
#include "com/comptr.h"
#include "com/oaidl.h"

namespace tarnwell {

// ---------------------------------------------------------------- debugger output

// What the program writes to an attached debugger. Nobody reads it by
// default; tests install a sink.
void DebugOutput(std::string_view text);
void DebugOutput(std::u16string_view text);
void SetDebugOutputSink(std::function<void(std::string_view)> sink);

// Formats `format` with the one integer and writes it to the debugger
// output; a format of 1,000 characters or more writes nothing.
void DebugTrace(const char* format, int value);

// ---------------------------------------------------------------- error texts

// Inserts the 42 texts of the library's codes 1 to 42 (a present key keeps
// its text).
void MakeErrStrMap();
// True when the map holds `code`, and then `text` is its text; false
// leaves `text` as it was.
bool GetErrorString(unsigned long code, std::u16string& text);
// "Unknown", or the map's text for `code`.
std::u16string ErrorText(unsigned long code);

// The message text of an HRESULT: Win32 errors from the system's table,
// the service's own ids from its message table; otherwise "Error 0x%x
// occured. Description is not found." with the message number.
std::u16string GetErrorDescription(HRESULT hr);

// A COM error as RaiseOnFailure throws it.
struct ComError {
    HRESULT hr;
    com::ComPtr<IErrorInfo> info;
};

// A failure is written to the debug log at file:line and, unless noThrow,
// thrown as ComError with error information carrying its description. A
// success HRESULT logs nothing (and is thrown without information unless
// noThrow).
void RaiseOnFailure(const char* file, unsigned line, HRESULT hr, bool noThrow);

// ---------------------------------------------------------------- versions

// The file version (most and least significant numbers) and SpecialBuild
// text of the running program. S_OK, or E_FAIL with both numbers 0 and a
// debug-log line. At most 254 characters and a terminator are written into
// specialBuild, and only when the file has the string.
HRESULT GetModuleVersionInfo(WCHAR* specialBuild, DWORD* versionMS, DWORD* versionLS);
// The same for `path`, or the running program when it is null.
HRESULT GetServiceVersionInfo(DWORD* versionMS, DWORD* versionLS, WCHAR* specialBuild, const WCHAR* path);

}  // namespace tarnwell
