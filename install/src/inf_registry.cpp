// INF section installs, the DelReg emulation and the two registry lists
// (the multi-path disk driver's supported devices, the SCSI adapter class's
// upper filters).
#include <cstring>

#include "selvane_internal.h"

namespace selvane {

namespace {

// Installs INF sections with their services and edits two multi-string values under
// HKEY_LOCAL_MACHINE. A list type picks the value through KeyOf, ReadMultiSzValue loads it into a
// MultiSz, RemoveDelRegStrings takes out the strings an INF section names, and WriteMultiSzValue
// stores the result. The removal works in memory alone, so the registry changes only when the list
// is written back. Functions returning a DWORD give 0 for success and an error code otherwise.
struct ListKey {
    const char16_t* key;
    const char16_t* value;
};

// An unknown list type gives null, which the callers turn into ERROR_INVALID_PARAMETER. The table
// is static, so the returned pointer stays valid.
const ListKey* KeyOf(int listType) {
    static const ListKey kLists[] = {
        {u"SYSTEM\\CurrentControlSet\\Control\\MPDEV", u"MPIOSupportedDeviceList"},
        {u"SYSTEM\\CurrentControlSet\\Control\\Class\\{4D36E97B-E325-11CE-BFC1-08002BE10318}", u"UpperFilters"},
    };
    return listType == kSupportedDevices ? &kLists[0] : listType == kUpperFilters ? &kLists[1] : nullptr;
}

char16_t Fold(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - u'a' + u'A') : c; }

bool EqualNoCase(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (Fold(a[i]) != Fold(b[i])) return false;
    return true;
}

// Owns the INF handle for one scope. Copying is deleted because two owners would close the same
// handle twice.
struct Inf {
    HINF h;
    explicit Inf(LPCWSTR path) : h(SetupOpenInfFileW(path, nullptr, INF_STYLE_WIN4, nullptr)) {}
    ~Inf() {
        if (ok()) SetupCloseInfFile(h);
    }
    Inf(const Inf&) = delete;
    Inf& operator=(const Inf&) = delete;
    bool ok() const { return h != INVALID_HANDLE_VALUE; }
};

DWORD InstallSection(HWND owner, LPCWSTR infPath, std::u16string_view section) {
    Inf inf(infPath);
    if (!inf.ok()) return GetLastError();
    PVOID context = SetupInitDefaultQueueCallback(INVALID_HWND_VALUE);
    if (!context) return ERROR_NOT_ENOUGH_MEMORY;
    const std::u16string name(section);
    DWORD result = 0;
    if (!SetupInstallFromInfSectionW(owner, inf.h, name.c_str(), SPINST_FILES | SPINST_REGISTRY, nullptr, nullptr,
                                     SP_COPY_FORCE_NEWER, SetupDefaultQueueCallbackW, context, nullptr, nullptr)) {
        // Taken before the queue context is freed below, since later API calls may overwrite the
        // last error.
        result = GetLastError();
    } else {
        const std::u16string services = name + u".Services";
        if (services.size() >= MAX_PATH) {
            result = kPathTooLong;
        } else if (!SetupInstallServicesFromInfSectionW(inf.h, services.c_str(), 0)) {
            result = GetLastError();
        }
    }
    SetupTermDefaultQueueCallback(context);
    return result;
}

// A field of the line as text; false when it can't be read.
bool Field(PINFCONTEXT line, DWORD index, std::u16string* out) {
    DWORD need = 0;
    // The first call only measures, and its size counts the terminating null: a field holding HKLM
    // needs 5 characters and is cut to 4 after the read.
    if (!SetupGetStringFieldW(line, index, nullptr, 0, &need) || need == 0) return false;
    std::u16string text(need, u'\0');
    if (!SetupGetStringFieldW(line, index, text.data(), need, nullptr)) return false;
    text.resize(need - 1);
    *out = std::move(text);
    return true;
}

}  // namespace

// An empty string ends the list, so anything behind two nulls in a row is ignored. The buffer's
// end stops it too, with or without a terminator.
std::vector<std::u16string> MultiSz::Entries() const {
    std::vector<std::u16string> out;
    for (size_t i = 0; i < chars.size() && chars[i];) {
        size_t end = i;
        while (end < chars.size() && chars[end]) ++end;
        out.emplace_back(chars.data() + i, end - i);
        i = end + 1;
    }
    return out;
}

// Each entry gets its own null and one more closes the list: the single entry AB becomes A, B,
// null, null, with bytes at 8.
MultiSz MultiSz::From(const std::vector<std::u16string>& entries) {
    MultiSz m;
    for (const auto& e : entries) {
        m.chars.insert(m.chars.end(), e.begin(), e.end());
        m.chars.push_back(0);
    }
    m.chars.push_back(0);
    // An empty list is written as two nulls.
    if (entries.empty()) m.chars.push_back(0);
    m.bytes = static_cast<DWORD>(m.chars.size() * 2);
    return m;
}

void UnderscoreBlanks(MultiSz* list) {
    for (auto& c : list->chars)
        if (c == u' ') c = u'_';
}

DWORD InstallInfSection(LPCWSTR infPath, LPCWSTR section) {
    const DWORD result = InstallSection(nullptr, infPath, section);
    if (result) {
        Print("Failure.");
        PrintErrorText(result);
    }
    return result;
}

DWORD InstallMpioSection(HWND owner, LPCWSTR infPath) { return InstallSection(owner, infPath, u"mpio_install"); }

DWORD ReadDelRegLine(LPCWSTR infPath, std::u16string* text) {
    Inf inf(infPath);
    if (!inf.ok()) return GetLastError();
    DWORD need = 0;
    if (!SetupGetLineTextW(nullptr, inf.h, u"DefaultUninstall", u"DelReg", nullptr, 0, &need)) return GetLastError();
    std::u16string out(need, u'\0');
    if (!SetupGetLineTextW(nullptr, inf.h, u"DefaultUninstall", u"DelReg", out.data(), need, nullptr))
        return GetLastError();
    out.resize(need ? need - 1 : 0);
    *text = std::move(out);
    return 0;
}

DWORD RemoveDelRegStrings(LPCWSTR infPath, LPCWSTR delRegSection, int listType, MultiSz* list) {
    const ListKey* key = KeyOf(listType);
    if (!key || !list) return ERROR_INVALID_PARAMETER;
    Inf inf(infPath);
    if (!inf.ok()) return GetLastError();
    // A missing section gives -1, so the loop does not run, the list stays as it was and the
    // result is 0.
    const LONG count = SetupGetLineCountW(inf.h, delRegSection);
    for (LONG i = 0; i < count; ++i) {
        INFCONTEXT line;
        if (!SetupGetLineByIndexW(inf.h, delRegSection, static_cast<DWORD>(i), &line)) continue;
        // The five fields are root, subkey, value name, flags and the string to remove. A line
        // that doesn't fit is passed over and doesn't fail the call.
        if (SetupGetFieldCount(&line) != 5) continue;
        INT flags = 0;
        if (!SetupGetIntField(&line, 4, &flags) || static_cast<DWORD>(flags) != 0x00018002) continue;
        std::u16string root, sub, value, text;
        if (!Field(&line, 1, &root) || !Field(&line, 2, &sub) || !Field(&line, 3, &value) || !Field(&line, 5, &text))
            continue;
        if (!EqualNoCase(root, u"HKLM") || !EqualNoCase(sub, key->key) || !EqualNoCase(value, key->value)) continue;
        // One entry at most: the first equal to the line's string.
        auto entries = list->Entries();
        // Erasing shifts the later entries, so the loop must end right after it. The list is
        // rebuilt at once, and the next INF line searches the shortened one.
        for (size_t k = 0; k < entries.size(); ++k)
            if (EqualNoCase(entries[k], text)) {
                entries.erase(entries.begin() + static_cast<ptrdiff_t>(k));
                *list = MultiSz::From(entries);
                break;
            }
    }
    return 0;
}

DWORD ReadMultiSzValue(int listType, MultiSz* list) {
    const ListKey* key = KeyOf(listType);
    if (!key || !list) return ERROR_INVALID_PARAMETER;
    HKEY k = nullptr;
    LSTATUS st = RegOpenKeyExW(HKEY_LOCAL_MACHINE, key->key, 0, KEY_READ, &k);
    if (st != ERROR_SUCCESS) return static_cast<DWORD>(st);
    DWORD type = 0, size = 0;
    st = RegQueryValueExW(k, key->value, nullptr, &type, nullptr, &size);
    if (st == ERROR_SUCCESS) {
        // Two nulls beyond the value's bytes: a value without its own
        // terminators is still read within bounds.
        list->chars.assign(size / 2 + 3, 0);
        // Holds the value's own size, not the padded buffer's: 8 bytes give 7 characters above but
        // bytes of 8.
        list->bytes = size;
        st = RegQueryValueExW(k, key->value, nullptr, &type, reinterpret_cast<BYTE*>(list->chars.data()), &size);
        // The type is checked after the read, so with ERROR_INVALID_DATA the list already holds
        // data of another type.
        if (st == ERROR_SUCCESS && type != REG_MULTI_SZ) st = ERROR_INVALID_DATA;
    }
    RegCloseKey(k);
    return static_cast<DWORD>(st);
}

// Going through Entries and From drops the padding ReadMultiSzValue adds: AB, held in 7
// characters, goes out as 4. The key is opened, not created, so a missing key is an error.
DWORD WriteMultiSzValue(int listType, const MultiSz& list) {
    const ListKey* key = KeyOf(listType);
    if (!key) return ERROR_INVALID_PARAMETER;
    // Written whole, with the list's double terminator.
    const MultiSz out = MultiSz::From(list.Entries());
    HKEY k = nullptr;
    LSTATUS st = RegOpenKeyExW(HKEY_LOCAL_MACHINE, key->key, 0, KEY_SET_VALUE, &k);
    if (st != ERROR_SUCCESS) return static_cast<DWORD>(st);
    st = RegSetValueExW(k, key->value, 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(out.chars.data()), out.bytes);
    RegCloseKey(k);
    return static_cast<DWORD>(st);
}

}  // namespace selvane
