/*
 * Turns formatted wide text into output, steps through a verb's options, and counts running copies
 * of the tool by executable name. GetOpt keeps its scan in the caller's GetOptState: place walks
 * the letters of one argument, index names the next argument, and an empty place makes the next
 * call fetch a new one. The caller repeats it until -1 or '?'. Its diagnostics go through Print,
 * so a test's buffer receives them just as standard output would.
 */
#include "frame.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "win32/psapi.h"

namespace brask {

void StdOutput::Write(std::u16string_view text) {
    std::string utf8 = nt::Narrow(text);
    std::fwrite(utf8.data(), 1, utf8.size(), stdout);
}

void Print(Output& out, PCWSTR format, ...) {
    va_list ap;
    va_start(ap, format);
    std::u16string text = nt::FormatWV(format, ap);
    va_end(ap);
    out.Write(text);
}

// ---------------------------------------------------------------- the option scanner

namespace {

const WCHAR kEmpty[] = u"";

// The option's place in the option string, or null (':' is never an option).
const char* FindOption(const char* options, int c) {
    // strchr would match 0 to the string's terminator and would narrow a wider character: U+0173
    // would become 0x73, the letter 's'. The range check keeps both out.
    if (c <= 0 || c > 0x7F || c == ':') return nullptr;
    return std::strchr(options, c);
}

// The text after the last '/' of the verb.
const WCHAR* NamePart(const WCHAR* verb) {
    const WCHAR* name = verb;
    for (const WCHAR* p = verb; *p; ++p)
        if (*p == u'/') name = p + 1;
    return name;
}

}  // namespace

void InitGetOptState(GetOptState* state) {
    state->check = kGetOptReady;
    state->place = kEmpty;
    state->report = 1;
    state->index = 1;
    state->option = 0;
    state->argument = nullptr;
}

int GetOpt(int argc, const WCHAR* const* argv, const char* options, GetOptState* s, Output& out) {
    // A state without the check word may hold a null place, so it is initialised before the first
    // read through that pointer.
    if (s->check != kGetOptReady) InitGetOptState(s);
    if (*s->place == 0) {
        if (s->index >= argc || argv[s->index][0] != u'-') {
            s->place = kEmpty;
            return -1;
        }
        s->place = argv[s->index];
        if (s->place[1] != 0) {
            ++s->place;
            if (*s->place == u'-') {  // "--..." is no option here
                ++s->index;
                s->place = kEmpty;
                return '?';
            }
        }
    }
    s->option = *s->place++;
    const char* at = FindOption(options, s->option);
    if (!at) {
        if (s->option == u'-') return '?';
        if (*s->place == 0) ++s->index;
        if (s->report && options[0] != ':' && s->option != u'?')
            Print(out, u"brask %s: Invalid option - %c\n", NamePart(argv[0]), s->option);
        return '?';
    }
    if (at[1] != ':') {
        s->argument = nullptr;
        if (*s->place == 0) ++s->index;
        return s->option;
    }
    // With "s:", the argument "-sAB" yields "AB" from its own tail; "-s" at index 1 followed by
    // "AB" takes argv[2] and leaves index at 3.
    if (*s->place != 0) {
        s->argument = s->place;  // written straight after the letter
    } else if (++s->index >= argc) {
        s->place = kEmpty;
        if (options[0] == ':') return ':';
        if (s->report) Print(out, u"brask %s: option requires an argument -- %c\n", NamePart(argv[0]), s->option);
        return '?';
    } else {
        s->argument = argv[s->index];
    }
    s->place = kEmpty;
    ++s->index;
    return s->option;
}

// ---------------------------------------------------------------- instance limit

int CountRunningInstances(int count) {
    DWORD ids[1024];
    DWORD bytes = 0;
    if (!EnumProcesses(ids, sizeof ids, &bytes)) return count;
    const DWORD n = std::min<DWORD>(bytes / sizeof(DWORD), 1024);
    for (DWORD i = 0; i < n; ++i) {
        HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, ids[i]);
        if (!process) continue;
        WCHAR name[MAX_PATH] = u"<unknown>";
        HMODULE module = nullptr;
        DWORD needed = 0;
        // One handle is enough, because the first module listed is the executable itself. On
        // failure the name stays "<unknown>" and is not counted.
        if (EnumProcessModules(process, &module, sizeof module, &needed))
            GetModuleBaseNameW(process, module, name, MAX_PATH);
        for (WCHAR* p = name; *p; ++p)
            if (*p >= u'A' && *p <= u'Z') *p = static_cast<WCHAR>(*p - u'A' + u'a');
        if (std::u16string_view(name) == u"brask.exe") ++count;
        CloseHandle(process);
    }
    return count;
}

}  // namespace brask
