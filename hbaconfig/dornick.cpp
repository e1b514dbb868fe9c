// The command line, the ini file and the runner.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "dornick.h"
#include "dornick_internal.h"

namespace dornick {

// ---------------------------------------------------------------- output

void StdOutput::Out(std::string_view text) {
    // Writes by length, so the text needs no terminator and percent signs in it have no effect.
    // The flush keeps this output in step with what goes to stderr.
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

void StdOutput::Err(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

namespace {

// Formats in two passes: the first only measures, the second writes. With "[%3d]" and 30 the first
// returns 5, so the string gets 5 characters and the second call is allowed 6, the last being the
// terminator. A formatting error or an empty result gives an empty string.
std::string VFormat(const char* format, va_list args) {
    // Measuring uses up an argument list, so it works on a copy and leaves the original for the
    // second pass.
    va_list copy;
    va_copy(copy, args);
    int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (n <= 0) return {};
    std::string s(static_cast<size_t>(n), '\0');
    std::vsnprintf(s.data(), s.size() + 1, format, args);
    return s;
}

bool TokenIs(std::u16string_view token, std::u16string_view want) {
    return token.size() == want.size() && EqualNoCase(token, want);
}

}  // namespace

void Dornick::Print(const char* format, ...) {
    va_list args;
    va_start(args, format);
    out_.Out(VFormat(format, args));
    va_end(args);
}

void Dornick::PrintErr(const char* format, ...) {
    va_list args;
    va_start(args, format);
    out_.Err(VFormat(format, args));
    va_end(args);
}

// Folds only A to Z, independent of the locale; other characters must match exactly.
bool EqualNoCase(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char16_t x = a[i], y = b[i];
        if (x >= u'A' && x <= u'Z') x = static_cast<char16_t>(x - u'A' + u'a');
        if (y >= u'A' && y <= u'Z') y = static_cast<char16_t>(y - u'A' + u'a');
        if (x != y) return false;
    }
    return true;
}

// Cuts the text to the prefix's length before comparing, so "EMULEX Corp" matches "Emulex", while
// a text shorter than the prefix never does.
bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    return EqualNoCase(nt::Widen(text.substr(0, prefix.size())), nt::Widen(prefix));
}

// ---------------------------------------------------------------- command line

int ParseArgument(int state, std::u16string_view token, Options& options) {
    // One step of a state machine; Main feeds it the tokens in order. State 0 expects the command,
    // 1 what follows it, 2 the cfmode value, 3 an optional -m, 4 an optional -o, and 5 nothing
    // more. "-s -c partner -m -o" runs through 1, 2, 3, 4 and 5. The order is fixed, so -o is
    // accepted only after -m.
    switch (state) {
    case 0:
        if (TokenIs(token, u"-g")) {
            options.command = kGet;
            return 1;
        }
        if (TokenIs(token, u"-s")) {
            options.command = kSet;
            return 1;
        }
        if (TokenIs(token, u"-?") || TokenIs(token, u"/?")) {
            options.command = kHelp;
            // Goes straight to the final state, so any token after the help switch is a syntax
            // error.
            return 5;
        }
        return kSyntaxError;
    case 1:
        if (TokenIs(token, u"-c")) return 2;
        if (TokenIs(token, u"-m")) {
            options.mpioForced = true;
            return 4;
        }
        return kSyntaxError;
    case 2:
        // Takes any token, even one that looks like a switch, cut to kCfModeChars - 1 characters.
        // Main checks the value once all tokens are parsed.
        options.cfmode = std::u16string(token.substr(0, kCfModeChars - 1));
        return 3;
    case 3:
        if (TokenIs(token, u"-m")) {
            options.mpioForced = true;
            return 4;
        }
        return kSyntaxError;
    case 4:
        if (TokenIs(token, u"-o")) {
            options.moduleValues = true;
            return 5;
        }
        if (token.empty()) return 5;
        return kSyntaxError;
    default:
        return kSyntaxError;
    }
}

// Compares whole names without regard to case, so an empty or abbreviated mode is refused.
bool IsValidCfMode(std::u16string_view cfmode) {
    for (const char16_t* valid : {u"dual_fabric", u"mixed", u"partner", u"single_image", u"standby", u"none"})
        if (TokenIs(cfmode, valid)) return true;
    return false;
}

void Dornick::PrintUsage(bool syntaxLine) {
    if (syntaxLine) Print("Incorrect command syntax.\n\n");
    Print("Use the following command syntax:\n\n");
    Print("\tdornick Command [-c <cfmode>] [-m] [-o]\n\n");
    Print("\tCommands:\n");
    Print("\t\t-g\tGets the recommended settings for your HBA\n");
    Print("\t\t-s\tSets the recommended settings for your HBA\n");
    Print("\t\t-?\tHelp\n\n");
    Print("\tcfmodes:\n");
    Print("\t\t(dual_fabric|mixed|partner|single_image|standby)\n\n");
    Print("\tOptions:\n");
    Print("\t\t-m\tForces MPIO values to be used\n\n");
    Print("\t\t-o\tForces ZANTOR MPIO values to be used\n\n");
}

// ---------------------------------------------------------------- ini file

const VendorKeys kEmulexKeys = {
    "Emulex",
    "Emulex",
    "EmulexZantor",
    {"LinkTimeOut", "NodeTimeOut", "MpioLinkTimeOut", "MpioNodeTimeOut", "MpioLinkTimeOutStandby",
     "MpioNodeTimeOutStandby"},
    {30, 120, 1, 10, 5, 120},
    {30, 120, 1, 2, 5, 120},
};

// Keys and defaults share one index and come in link and node pairs: 0 and 1 without MPIO, 2 and 3
// with it, 4 and 5 for MPIO in standby mode. The two rows of defaults differ only at index 3, 10
// against 2. A change of order here has to match RecommendedPair.
const VendorKeys kQLogicKeys = {
    "QLogic",
    "QLogic",
    "QLogicZantor",
    {"LinkDownTimeOut", "PortDownRetryCount", "MpioLinkDownTimeOut", "MpioPortDownRetryCount",
     "MpioLinkDownTimeOutStandby", "MpioPortDownRetryCountStandby"},
    {30, 120, 1, 10, 5, 120},
    {30, 120, 1, 2, 5, 120},
};

// Returns the index of the pair's first value; the second follows it. Without MPIO the cfmode
// plays no part, so even standby gives 0.
int RecommendedPair(bool mpio, std::u16string_view cfmode) {
    if (!mpio) return 0;
    return TokenIs(cfmode, u"standby") ? 4 : 2;
}

// Copies the path into the object's own buffer; a path too long for it is cut but still
// terminated.
IniFile::IniFile(const char* path) {
    std::snprintf(path_, sizeof path_, "%s", path);
}

// Yields def when the file, the section or the key is absent, so the tool also works without an
// ini file.
int IniFile::GetInt(const char* section, const char* key, int def) const {
    return static_cast<int>(GetPrivateProfileIntA(section, key, def, path_));
}

// Picks the link and node values for one vendor and checks their range. With MPIO and cfmode
// partner the pair starts at 2, so without ini entries the result is 1 and 10, or 1 and 2 with -o.
bool Dornick::ChoosePair(const IniFile& ini, const VendorKeys& keys, bool mpio) {
    const char* section = options.moduleValues ? keys.moduleSection : keys.section;
    const auto& defaults = options.moduleValues ? keys.moduleDefaults : keys.defaults;
    std::array<int, 6> values{};
    for (size_t i = 0; i < 6; ++i) values[i] = ini.GetInt(section, keys.keys[i], defaults[i]);
    int first = RecommendedPair(mpio, options.cfmode);
    // Stored before the range check, because RunCommand prints the recommended values even when
    // they are refused. The caller must heed the return value before writing them.
    recommendedLink = values[first];
    recommendedNode = values[first + 1];
    bool ok = true;
    // Only the chosen pair is checked; a bad entry in another pair does not stop the run.
    for (int i = first; i < first + 2; ++i) {
        if (values[i] >= kMinSetting && values[i] <= kMaxSetting) continue;
        // Checked here so that no value the adapter cannot hold reaches its
        // NVRAM or its driver's registry parameter.
        refusedValues.push_back(RefusedValue{section, keys.keys[i], values[i]});
        ok = false;
    }
    return ok;
}

// ---------------------------------------------------------------- the program

Dornick::Dornick(Output& out) : out_(out) {}
Dornick::~Dornick() = default;

// Parses the command line, checks the cfmode and runs the command; the return value is the process
// exit code.
int Dornick::Main(int argc, const char16_t* const* argv) {
    try {
        options = Options{};
        // A call without arguments skips the loop and is treated as a refused command line.
        int state = argc > 1 ? 0 : kSyntaxError;
        for (int i = 1; i < argc && state != kSyntaxError; ++i) state = ParseArgument(state, argv[i], options);

        Print("\nFibre Channel HBA Configuration Tool - ");
        Print("dornick %i.%i.%i.%i\n", 3, 4, 35468, 1335);
        Print("\n\n");

        // Comes before the look at the state, so it applies to help and to refused command lines
        // as well. The default cfmode in Options therefore has to be one that IsValidCfMode
        // accepts.
        if (!IsValidCfMode(options.cfmode)) {
            Print("! CFMODE '%s' is not a valid Cluster Failover mode\n\n", nt::Narrow(options.cfmode).c_str());
            return ERROR_INVALID_PARAMETER;
        }
        // State 2 is left out on purpose: a line that ends right after -c lacks its value and
        // falls to the default branch.
        switch (state) {
        case 1:
        case 3:
        case 4:
        case 5:
            if (options.command == kGet) return RunCommand(false);
            if (options.command == kSet) return RunCommand(true);
            PrintUsage(false);
            return 0;
        default:
            // A refused command line is no success.
            PrintUsage(true);
            return kExitSyntaxError;
        }
    } catch (const std::bad_alloc&) {
        Print("Unable to allocate memory\n");
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

namespace {
// The first failure of a run stays its result.
void Keep(DWORD& result, DWORD r) {
    if (result == 0) result = r;
}
}  // namespace

// Handles the Emulex adapters and then the QLogic ones, so a machine with both gets both reports.
// Failures are gathered through Keep: a failed Emulex step does not stop the QLogic part, and its
// code is still the one returned.
int Dornick::RunCommand(bool setMode) {
    DWORD r = LoadHbaApi();
    if (r) {
        PrintErr("ERROR %d (0x%x): Failed to load hbaapi.dll.\n\n", static_cast<int>(r), r);
        return static_cast<int>(r);
    }
    bool mpio = IsMpioDevicePresent();
    // Printed before -m is applied, so the line shows what was detected and not what was forced.
    Print("Windows Multipathing (MPIO)..............[%s]\n", mpio ? "INSTALLED" : "NOT INSTALLED");
    if (options.mpioForced) {
        Print("Forcing MPIO Timeout Values\n");
        mpio = true;
    }
    HBA_UINT32 count = 0;
    DWORD result = GetAdapterCount(&count);
    if (count == 0) {
        Print("* No Host Bus Adapters found.\n\n");
        return ERROR_NOT_FOUND;
    }

    // The leading ".\" makes Windows read the file from the current directory; a bare file name
    // would be looked up in the Windows directory.
    IniFile ini(".\\dornick.ini");
    bool emulex = false, qlogic = false;
    std::u16string manufacturer;
    ScanAdapterVendors(count, &emulex, &qlogic, &manufacturer);
    std::string cfmode = nt::Narrow(options.cfmode);

    if (emulex) {
        bool inRange = ChoosePair(ini, kEmulexKeys, mpio);
        Print("Host Bus Adapter (HBA) Vendor............[%s]\n", "Emulex");
        Print("Number of Host Bus Adapters..............[%d]\n", static_cast<int>(emulexCount));
        Print("Selected Cluster Failover Mode (CFMODE)..[%s]\n", cfmode.c_str());
        if (!setMode) Print("Current LinkTimeOut value................[N/A]\n");
        Print("Recommended LinkTimeOut value............[%3d]\n", recommendedLink);
        if (!setMode) Print("Current NodeTimeOut value................[N/A]\n");
        Print("Recommended NodeTimeOut value............[%3d]\n\n", recommendedNode);
        // Refused values skip the key scan and the writer altogether. In get mode there is nothing
        // to leave unset, so only the values themselves are listed.
        if (!inRange) {
            PrintRefusedValues(setMode ? "Emulex values not set" : nullptr);
            Keep(result, ERROR_INVALID_DATA);
        } else if (setMode) {
            // Has to precede the writer, since it builds the key the writer works on. Any failure
            // here, such as a refused driver name, keeps the writer from running.
            r = ScanAdapterDriverNames(count, true);
            if (r) {
                if (r == ERROR_INVALID_NAME)
                    Print("! Emulex driver name '%s' cannot name a registry key\n", refusedDriverName.c_str());
                Print("! Error gathering HBA model information, rc=0x%x\n\n", r);
            } else {
                r = WriteEmulexDriverParameter();
                if (r) {
                    Print("! Error setting Emulex values, rc=0x%x\n\n", r);
                } else {
                    Print("* Emulex values set successfully\n");
                    Print("  Please reboot your machine for the changes to take effect.\n\n");
                }
            }
            Keep(result, r);
        }
    }

    if (qlogic) {
        // Overwrites the recommended pair chosen for Emulex, so the Emulex block must be done with
        // it by now.
        bool inRange = ChoosePair(ini, kQLogicKeys, mpio);
        // A failure is kept for the exit code but does not end the report; an adapter without
        // valid current values is shown as N/A.
        if (!setMode) Keep(result, GetQLogicValues());
        Print("Host Bus Adapter (HBA) Vendor............[%s]\n", "QLogic");
        Print("Number of Host Bus Adapters..............[%d]\n", static_cast<int>(qlogicCount));
        Print("Selected Cluster Failover Mode (CFMODE)..[%s]\n\n", cfmode.c_str());
        // The second bound keeps the index inside currentValues when more adapters were counted
        // than it has entries.
        for (uint32_t i = 0; i < qlogicCount && i < currentValues.size(); ++i) {
            const CurrentValues& cur = currentValues[i];
            Print("Settings for Adapter %d:\n", static_cast<int>(i));
            if (!setMode) {
                if (cur.valid)
                    Print("Current LinkDownTimeOut value............[%3d]\n", static_cast<int>(cur.linkDownTimeOut));
                else
                    Print("Current LinkDownTimeOut value............[N/A]\n");
            }
            Print("Recommended LinkDownTimeOut value........[%3d]\n", recommendedLink);
            if (!setMode) {
                if (cur.valid)
                    Print("Current PortDownRetryCount value.........[%3d]\n", static_cast<int>(cur.portDownRetryCount));
                else
                    Print("Current PortDownRetryCount value.........[N/A]\n");
            }
            Print("Recommended PortDownRetryCount value.....[%3d]\n", recommendedNode);
        }
        if (!inRange) {
            PrintRefusedValues(setMode ? "QLogic values not set" : nullptr);
            Keep(result, ERROR_INVALID_DATA);
            return static_cast<int>(result);
        }
        // Get mode ends here; everything below changes settings.
        if (!setMode) return static_cast<int>(result);
        r = ScanAdapterDriverNames(count, false);
        if (r) {
            Print("! Error gathering HBA model information, rc=0x%x\n", r);
            Keep(result, r);
            return static_cast<int>(result);
        }
        r = SetQLogicValues();
        if (r) {
            Print("! Error setting QLogic values, rc=0x%x\n\n", r);
        } else {
            Print("* QLogic values set successfully\n");
            Print("  Please reboot your machine for the changes to take effect.\n\n");
        }
        Keep(result, r);
        return static_cast<int>(result);
    }

    // Reached without QLogic adapters. If there are no Emulex ones either, the manufacturer found
    // by the vendor scan is shown, which is empty when no adapter's attributes could be read.
    if (!emulex) {
        Print("Host Bus Adapter (HBA) Vendor............[%s]\n", nt::Narrow(manufacturer).c_str());
        return ERROR_NOT_SUPPORTED;
    }
    return static_cast<int>(result);
}

void Dornick::PrintRefusedValues(const char* consequence) {
    for (const auto& v : refusedValues)
        Print("! dornick.ini: %s in section [%s] is %d, outside 0 to 255\n", v.key, v.section, v.value);
    // Emptied after printing; otherwise values refused for Emulex would show up again in the
    // QLogic report.
    refusedValues.clear();
    if (consequence)
        Print("! %s\n\n", consequence);
    else
        Print("\n");
}

// The caller supplies the output object, which the tool holds by reference, so it has to outlive
// this call.
int wmain(int argc, const char16_t* const* argv, Output& out) {
    Dornick tool(out);
    return tool.Main(argc, argv);
}

}  // namespace dornick
