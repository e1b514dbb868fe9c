// Start-up, dispatch, initialisation and the dsm verbs.
#include "brask.h"

#include <climits>
#include <cstring>

#include "com/objbase.h"
#include "commands.h"
#include "win32/winbase.h"

namespace brask {

// ---------------------------------------------------------------- names

const NameEntry PolicyNameTable[8] = {
    {1, u" FAILOVER"},         {2, u" ROUND ROBIN"},    {3, u" ROUND ROBIN WITH SUBSET"}, {4, u" LEAST QUEUE DEPTH"},
    {5, u" WEIGHTED PATHS"},   {6, u" LEAST BLOCKS"},   {7, u" AUTO ASSIGNED"},           {8, u" AUTO ASSIGNED"},
};

// The ids are not in row order: 3 is in the fourth row and 6 in the third. Look entries up by id
// and never by index.
const NameEntry PathStateNameTable[9] = {
    {1, u"ACTIVE"},       {2, u"PASSIVE"}, {6, u"DISABLED"},    {3, u"FAILED"},       {4, u"PEND REMOVAL"},
    {5, u"REMOVED"},      {7, u"PEND ACTIVE"}, {8, u"PEND PASSIVE"}, {9, u"DEGRADED"},
};

// The table's names start with a space, but the fallback does not, which shows in output that
// joins them to other text. Codes 7 and 8 give the same name.
const WCHAR* PolicyName(ULONG code) {
    for (const auto& e : PolicyNameTable)
        if (e.id == code) return e.name;
    return u"UNKNOWN";
}

// Never returns null, so the result can be printed directly. It points to static text that the
// caller must not free.
const WCHAR* PathStateName(ULONG state) {
    for (const auto& e : PathStateNameTable)
        if (e.id == state) return e.name;
    return u"UNKNOWN";
}

// Takes the word by value because it lower-cases its copy, ASCII letters only: "LQD" becomes "lqd"
// and gives 4. Codes 6 and 7 have names but no word, so they cannot be chosen here.
ULONG PolicyCode(std::u16string word) {
    for (auto& c : word)
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
    static const struct {
        const char16_t* word;
        ULONG code;
    } words[] = {{u"fo", 1}, {u"rr", 2}, {u"rs", 3}, {u"lqd", 4}, {u"wp", 5}, {u"aa", 8}};
    for (const auto& w : words)
        if (word == w.word) return w.code;
    // 0 can mean "no such word" because the codes start at 1.
    return 0;
}

// Reads the whole text as a hexadecimal number, with or without 0x: "0x1F" and "1f" both give 31.
// A stray character anywhere fails the parse, and *id is written only on success.
bool ParseDsmId(const WCHAR* text, ULONGLONG* id) {
    if (!text) return false;
    const WCHAR* p = text;
    // p[1] is read only after p[0] proved to be '0', so an empty string is not read past its end.
    if (p[0] == u'0' && (p[1] == u'x' || p[1] == u'X')) p += 2;
    ULONGLONG v = 0;
    size_t digits = 0;
    for (; *p; ++p, ++digits) {
        int d = *p >= u'0' && *p <= u'9' ? *p - u'0'
                : *p >= u'a' && *p <= u'f' ? *p - u'a' + 10
                : *p >= u'A' && *p <= u'F' ? *p - u'A' + 10
                                           : -1;
        // A 17th digit is refused before the shift, so no bits fall off the 64-bit value. Leading
        // zeros count as digits too.
        if (d < 0 || digits == 16) return false;
        v = v << 4 | static_cast<ULONGLONG>(d);
    }
    // Refuses an empty string and a bare "0x".
    if (digits == 0) return false;
    *id = v;
    return true;
}

// ---------------------------------------------------------------- the run

namespace {

// The command table: the word rule a dispatcher checks before the verb's
// handler runs (words counted from the verb), and the usage it prints.
struct VerbRow {
    const WCHAR* verb;  // null: the command word's own rule
    int minWords, maxWords;
    Commands::Handler handler;
    const WCHAR* usage;
};

// verbs[0] must be the command word's own rule, with a null verb; the real verbs follow it. Run
// depends on this layout.
struct CommandRow {
    const WCHAR* word;
    const VerbRow* verbs;
    size_t count;
};

// The first row's limit applies before a verb's own. "dsm setdefaultlbp -l rr" is 3 words and
// passes; a fourth word prints the general dsm usage, although the verb's row has no upper limit.
constexpr VerbRow kDsmVerbs[] = {
    {nullptr, 1, 3, nullptr, kUsageDsm},
    {u"list", 1, 1, &Commands::DsmList, kUsageDsm},
    {u"version", 1, 1, &Commands::DsmVersion, kUsageDsm},
    {u"setdefaultlbp", 1, INT_MAX, &Commands::DsmSetDefaultLbp, kUsageSetDefaultLbp},
    {u"getdefaultlbp", 1, INT_MAX, &Commands::DsmGetDefaultLbp, kUsageGetDefaultLbp},
};
// Words are counted with the verb, so 2 to 3 for getprkey means one or two arguments, and 1 to 1
// for list means none.
constexpr VerbRow kLunVerbs[] = {
    {nullptr, 1, INT_MAX, nullptr, kUsageLun},
    {u"list", 1, 1, &Commands::LunList, kUsageLun},
    {u"attributes", 1, 1, &Commands::LunAttributes, kUsageLun},
    {u"setlbp", 1, INT_MAX, &Commands::LunSetLbp, kUsageSetLbp},
    {u"getlbp", 1, INT_MAX, &Commands::LunGetLbp, kUsageGetLbp},
    {u"getprkey", 2, 3, &Commands::LunGetPrKey, kUsageGetPrKey},
};
// These rows set no upper limit, so the handlers have to check their own arguments.
constexpr VerbRow kPathVerbs[] = {
    {nullptr, 1, INT_MAX, nullptr, kUsagePath},
    {u"enable", 1, INT_MAX, &Commands::PathEnable, kUsageEnable},
    {u"disable", 1, INT_MAX, &Commands::PathDisable, kUsageDisable},
    {u"active", 1, INT_MAX, &Commands::PathActive, kUsageActive},
    {u"passive", 1, INT_MAX, &Commands::PathPassive, kUsagePassive},
    {u"weight", 1, INT_MAX, &Commands::PathWeight, kUsageWeight},
    {u"list", 1, INT_MAX, &Commands::PathList, kUsageList},
};
constexpr CommandRow kCommands[] = {
    {u"dsm", kDsmVerbs, std::size(kDsmVerbs)},
    {u"lun", kLunVerbs, std::size(kLunVerbs)},
    {u"path", kPathVerbs, std::size(kPathVerbs)},
};

// Compares without regard to ASCII case. The terminators are compared as well, so "list" and
// "lists" differ at the fifth character. Neither pointer may be null.
bool SameWord(const WCHAR* a, const WCHAR* b) {
    for (;; ++a, ++b) {
        WCHAR x = *a >= u'A' && *a <= u'Z' ? static_cast<WCHAR>(*a - u'A' + u'a') : *a;
        WCHAR y = *b >= u'A' && *b <= u'Z' ? static_cast<WCHAR>(*b - u'A' + u'a') : *b;
        if (x != y) return false;
        if (x == 0) return true;
    }
}

}  // namespace

// Returns the syntax result so that a caller can print and leave in one statement. Run adds no
// error line for that result.
int Commands::Usage(Brask& b, const WCHAR* usage) {
    Print(b.out_, u"Usage: %s\n", usage);
    return kSyntax;
}

// The buffer must hold kTextChars characters. Text that would not fit with its terminator is
// refused and leaves the buffer as it was; null text gives an empty string.
bool Commands::CopyText(WCHAR* buffer, const WCHAR* text) {
    size_t n = text ? WcsLen(text) : 0;
    if (n >= kTextChars) return false;
    if (n) std::memcpy(buffer, text, n * sizeof(WCHAR));
    buffer[n] = 0;
    return true;
}

Brask::Brask(Output& out) : out_(out) {
    // The HBA API is bound when the process starts, whatever the command.
    hostlookup::HbaWrapperOptions options = hostlookup::BraskHbaOptions();
    // Has to be set before the options are moved into the wrapper on the next line.
    options.loadFailed = [](DWORD) { ReportError(u"Load Library failed", DSM_HBA_API_LIBRARY_LOAD_FAILED); };
    hba_ = std::make_unique<hostlookup::HBAAPIWrapper>(std::move(options));
}

Brask::~Brask() = default;

// Applies the checks from the outside in: instances, command word, the command's word count, the
// verb, then the verb's word count. A handler that fails must leave its code in the last error,
// because the closing line prints it from there.
int Brask::Run(int argc, const WCHAR* const* argv) {
    // 1. The instance limit, this process included.
    const int running = CountRunningInstances(0);
    // The count includes this process, so exactly InstanceLimit processes may run. This exit
    // prints its own message and skips the closing line.
    if (running > InstanceLimit) {
        Print(out_, u"brask:There can be no more than %d outstanding brask processes\n", InstanceLimit);
        return kFailed;
    }
    // 2. and 3. The command word, then the verb's row.
    if (argc < 2) return Commands::Usage(*this, kUsageBrask);
    const CommandRow* command = nullptr;
    for (const auto& c : kCommands)
        if (SameWord(argv[1], c.word)) command = &c;
    if (!command) return Commands::Usage(*this, kUsageBrask);
    // "brask lun getprkey X" has argc 4 and so 2 words, the verb being the first.
    const int words = argc - 2;
    const WCHAR* const* verbArgv = argv + 2;
    const VerbRow& rule = command->verbs[0];
    int result = kSyntax;
    // A bare "brask dsm" has 0 words and stops here, which also guarantees that verbArgv[0] exists
    // below.
    if (words < rule.minWords || words > rule.maxWords) {
        result = Commands::Usage(*this, rule.usage);
    } else {
        const VerbRow* verb = nullptr;
        // Starts at 1 because row 0 has a null verb, which SameWord cannot take.
        for (size_t i = 1; i < command->count; ++i)
            if (SameWord(verbArgv[0], command->verbs[i].verb)) verb = &command->verbs[i];
        if (!verb) {
            result = Commands::Usage(*this, rule.usage);
        } else if (words < verb->minWords || words > verb->maxWords) {
            result = Commands::Usage(*this, verb->usage);
        } else {
            // The handler's argv[0] is the verb itself, in the place where an option parser
            // expects the program's name.
            result = verb->handler(*this, words, verbArgv);
        }
    }
    // 4. The one closing error line.
    if (result != kSuccess && result != kSyntax) Print(out_, u"%S: %S\n", "brask:", ConvertError(GetLastError()));
    return result;
}

// The order matters: security is set for the whole process and must be in place before the library
// makes its first COM connection. Each failure stores its own code, which Run prints.
int Brask::InitComAndLibrary() {
    if (CoInitializeEx(nullptr, COINIT_MULTITHREADED) < 0) {
        SetLastError(DSM_COM_INIT_FAILED);
        return kFailed;
    }
    // Tells whether COM has to be left again. The security failure below leaves COM itself and
    // clears the flag; the later failures return with it still set.
    comJoined_ = true;
    if (CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_DEFAULT, RPC_C_IMP_LEVEL_IMPERSONATE,
                             nullptr, 0, nullptr) < 0) {
        SetLastError(DSM_COM_SECURITY_FAILED);
        CoUninitialize();
        comJoined_ = false;
        return kFailed;
    }
    if (DSMInitialize(0) != 0) {
        SetLastError(DSM_COM_CONNECT_FAILED);
        return kFailed;
    }
    // Only a failing count ends the command here; a count of zero that succeeds passes.
    if (DSMGetNumberMpioLUNs(&mpioLunCount_) != 0) {
        SetLastError(DSM_NO_ZANTOR_LUNS);
        return kFailed;
    }
    return kSuccess;
}

// Means "at least this version": for 6, 0 both 6.1 and 10.0 pass and 5.2 does not. If the system
// call fails the answer is false.
bool Brask::IsVersion(ULONG major, ULONG minor) const {
    OSVERSIONINFOW v{};
    // GetVersionExW uses the size to tell which structure it was given, so it is set before the
    // call.
    v.dwOSVersionInfoSize = sizeof v;
    if (!GetVersionExW(&v)) return false;
    return v.dwMajorVersion > major || (v.dwMajorVersion == major && v.dwMinorVersion >= minor);
}

// One Brask lives for exactly one command, and Run's result becomes the exit code.
int wmain(int argc, const WCHAR* const* argv, Output& out) {
    Brask brask(out);
    return brask.Run(argc, argv);
}

// ---------------------------------------------------------------- dsm

int Commands::DsmList(Brask& b, int, const WCHAR* const*) {
    if (int r = Init(b)) return r;
    PMPIO_CONTROLLER_CONFIGURATION config = nullptr;
    if (ULONG rc = DSMGetControllerConfig(&config)) {
        SetLastError(rc);
        return kOperation;
    }
    // Keeps the loop within MPIO_MAX_CONTROLLERS + 1 entries. The line printed next shows the
    // number as reported, which can be larger.
    const ULONG n = std::min<ULONG>(config->NumberControllers, MPIO_MAX_CONTROLLERS + 1);
    Print(b.out_, u"Number of DSM registered with MPIO is %d\n", config->NumberControllers);
    if (n != 0) {
        Print(b.out_, u"List of DSMs registered with MPIO:\n");
        for (ULONG i = 0; i < n; ++i) {
            _MPIO_CONTROLLER_INFO& c = config->ControllerInfo[i];
            // Ends the name at its 64th character, so %ws stops there even if no terminator was
            // stored.
            c.AssociatedDsm[63] = 0;
            Print(b.out_, u" \t\"%ws\" \n", c.AssociatedDsm);
        }
    }
    // The configuration is a COM allocation owned by this caller; the names printed above point
    // into it, so it is freed last.
    CoTaskMemFree(config);
    return kSuccess;
}

// Does not call Init, so versions can be shown when COM or the WMI connection is not available.
int Commands::DsmVersion(Brask& b, int, const WCHAR* const*) {
    _DRIVER_VERSION v[DSM_VERSION_ENTRIES];
    // Cleared first, so an entry the library does not fill keeps Major 0 and is skipped below.
    std::memset(v, 0, sizeof v);
    DSMGetVersion(v);
    const WCHAR* formats[] = {
        u"Quillon Dll version %d.%d.%d.%d built on %S\n",
        u"ZANTOR Driver   version %d.%d.%d.%d built on %S\n",
        u"MSFT MPIO Driver version %d.%d.%d.%d built on %S\n",
    };
    for (int i = 0; i < DSM_VERSION_ENTRIES; ++i) {
        if (v[i].Major == 0) continue;
        v[i].BuildDate[sizeof v[i].BuildDate - 1] = 0;
        // The first three entries have fixed titles. Later ones are named by system version: MSDSM
        // from 6.0 on, MSISCDSM before that.
        if (i < 3) {
            Print(b.out_, formats[i], v[i].Major, v[i].Minor, v[i].ProductBuild, v[i].BuildVersion, v[i].BuildDate);
        } else {
            Print(b.out_, u"%s Driver version %d.%d.%d.%d built on %S\n", b.IsVersion(6, 0) ? u"MSDSM" : u"MSISCDSM",
                  v[i].Major, v[i].Minor, v[i].ProductBuild, v[i].BuildVersion, v[i].BuildDate);
        }
    }
    return kSuccess;
}

// Checks the whole command line before Init, so a typing error is answered without starting COM or
// the library.
int Commands::DsmSetDefaultLbp(Brask& b, int words, const WCHAR* const* argv) {
    GetOptState s;
    InitGetOptState(&s);
    const WCHAR* word = nullptr;
    // Both cases are listed because option letters are told apart by case. If -l is given twice,
    // the last one counts; -? or an unknown option prints the usage.
    for (int c; (c = GetOpt(words, argv, "l:L:?", &s, b.out_)) != -1;) {
        if (c != 'l' && c != 'L') return Usage(b, kUsageSetDefaultLbp);
        word = s.argument;
    }
    if (!word) return Usage(b, kUsageSetDefaultLbp);
    const ULONG code = PolicyCode(word);
    // Reported as a syntax result, so Run adds no error line to the sentence and the usage.
    if (code == 0) {
        Print(b.out_, u"This load balance policy is not supported by the dsm\n");
        return Usage(b, kUsageSetDefaultLbp);
    }
    if (int r = Init(b)) return r;
    if (ULONG rc = ZantorSetDefaultLBP(static_cast<LONG>(code))) {
        SetLastError(rc);
        return kOperation;
    }
    // Has one sentence for each code PolicyCode can return, so one line is printed. A new word
    // there needs a sentence here.
    static const struct {
        ULONG code;
        const WCHAR* text;
    } sentences[] = {
        {1, u"brask:The default load balance policy for the dsm is set to FAILOVER.\n"},
        {2, u"brask:The default load balance policy for the dsm is set to ROUND ROBIN.\n"},
        {5, u"brask:The default load balance policy for the dsm is set to WEIGHTED PATH.\n"},
        {4, u"brask:The default load balance policy for the dsm is set to LEAST QUEUE DEPTH.\n"},
        {3, u"brask:The default load balance policy for the dsm is set to ROUND ROBIN WITH SUBSET\n"},
        {8, u"brask:The default load balance policy for the dsm is set to AUTO ASSIGNED.\n"},
    };
    for (const auto& e : sentences)
        if (e.code == code) Print(b.out_, u"%s", e.text);
    return kSuccess;
}

int Commands::DsmGetDefaultLbp(Brask& b, int words, const WCHAR* const* argv) {
    GetOptState s;
    InitGetOptState(&s);
    // The verb takes no arguments: an option makes GetOpt return something other than -1, and a
    // plain extra word is caught by the count.
    if (GetOpt(words, argv, "?", &s, b.out_) != -1 || words > 1) return Usage(b, kUsageGetDefaultLbp);
    if (int r = Init(b)) return r;
    LONG policy = 0;
    int result = kSuccess;
    if (ULONG rc = ZantorGetDefaultLBP(&policy)) {
        SetLastError(rc);
        result = kOperation;
    } else {
        Print(b.out_, u"brask:The default load balance policy for the dsm is");
        // Indexed by code minus 1, so the order must follow the codes: 4 picks the fourth name,
        // LEAST QUEUE DEPTH. The eight entries match the range check below.
        static const WCHAR* names[] = {u"\tFAILOVER",          u"\tROUND ROBIN",   u"\tROUND ROBIN WITH SUBSET",
                                       u"\tLEAST QUEUE DEPTH", u"\tWEIGHTED PATHS", u"\tLEAST_BLOCKS",
                                       u"\t AUTO ASSIGNED",    u"\t AUTO ASSIGNED"};
        if (policy >= 1 && policy <= 8) {
            Print(b.out_, u"%s", names[policy - 1]);
        } else {
            Print(b.out_, u"\tUNKNOWN (%d)", policy);
        }
    }
    // Ends the sentence on success. After a failure it prints an empty line ahead of Run's error
    // line.
    Print(b.out_, u"\n");
    return result;
}

}  // namespace brask
