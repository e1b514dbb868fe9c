// Program side of INF files: the file functions over the parsed text, the
// section installs (CopyFiles, AddReg, DelReg; AddService and DelService
// through the service control manager), the driver store and the driver
// update for the devices with a hardware ID.
#include <cstring>
#include <memory>

#include "inf_parser.h"
#include "internal.h"
#include "win32/newdev.h"
#include "win32/setupapi.h"
#include "win32/winsvc.h"

using win32::detail::CallHost;
using win32::detail::Json;
using win32::inf::EqualNoCase;

namespace {

// One opened INF: the parsed text and the folder its files are copied from. SetupOpenInfFileW
// hands it to the table, which owns it until SetupCloseInfFile.
struct InfHandle {
    win32::inf::File file;
    std::u16string path;    // as opened
    std::u16string folder;  // with its trailing separator, or empty
};

using InfTable = win32::detail::HandleTable<HINF, InfHandle>;

// Built on first use. Contexts given to callers hold the handle and two indexes, and LineOf
// resolves them through this table on each call.
InfTable& Infs() {
    static InfTable table;
    return table;
}

// Takes the lock itself, for the lookup alone, so callers do not hold it as they do for SetOf in
// setupapi.cpp. Null means an unknown handle; the last error is left for the caller to set.
InfHandle* InfOf(HINF inf) {
    auto& t = Infs();
    std::lock_guard lock(t.mu);
    auto it = t.objects.find(inf);
    if (it == t.objects.end()) return nullptr;
    return it->second.get();
}

// The folder where the driver store keeps the files of its INF
// "C:\Windows\inf\oemN.inf": "C:\Windows\inf\oemN\"; none for another path.
std::optional<std::u16string> StoreFolder(const std::u16string& path) {
    constexpr std::u16string_view kStore = u"C:\\Windows\\inf\\";
    // The length check asks for at least five characters after the prefix, which keeps the substr
    // calls on the last four and first three characters in range. Case is ignored:
    // "c:\windows\inf\OEM3.INF" gives "c:\windows\inf\OEM3\".
    if (path.size() <= kStore.size() + 4 || !EqualNoCase(std::u16string_view(path).substr(0, kStore.size()), kStore))
        return std::nullopt;
    const std::u16string name = path.substr(kStore.size());
    // A further separator means the file lies in a folder below the store, and such a path is not
    // one of the store's INFs.
    if (name.find_first_of(u"\\/") != std::u16string::npos || !EqualNoCase(name.substr(name.size() - 4), u".inf") ||
        !EqualNoCase(name.substr(0, 3), u"oem"))
        return std::nullopt;
    return path.substr(0, path.size() - 4) + u"\\";
}

// The parsed file, or the error in *error.
std::unique_ptr<InfHandle> Load(LPCWSTR fileName, DWORD* error, UINT* errorLine) {
    if (!fileName || !*fileName) {
        *error = ERROR_INVALID_PARAMETER;
        return nullptr;
    }
    Json r;
    // The file is read by the host. Errors go back through the error parameter and not the last
    // error, so public callers pass them to SetLastError themselves.
    if (!CallHost("win32.ReadFile", {{"path", nt::Narrow(fileName)}}, &r)) {
        *error = GetLastError();
        return nullptr;
    }
    win32::inf::ParseError pe;
    auto file = win32::inf::Parse(r.at("text").get<std::string>(), &pe);
    if (!file) {
        // Written for parse errors only; when the file cannot be read the caller's line number
        // stays as it was.
        if (errorLine) *errorLine = pe.line;
        *error = ERROR_INVALID_DATA;
        return nullptr;
    }
    auto h = std::make_unique<InfHandle>();
    h->file = std::move(*file);
    h->path = fileName;
    // "D:\drv\a.inf" gives the folder "D:\drv\". A bare "a.inf" leaves it empty, so source names
    // are then passed on without a folder.
    const size_t cut = h->path.find_last_of(u"\\/");
    if (cut != std::u16string::npos) h->folder = h->path.substr(0, cut + 1);
    // An INF of the driver store finds its files in its own folder there.
    if (StoreFolder(h->path)) h->folder = *StoreFolder(h->path);
    return h;
}

// Sizes are in characters with the null: "abc" needs 4. A null buffer is a successful question for
// the size, unlike GiveBytes in setupapi.cpp, which returns FALSE for it.
BOOL GiveText(const std::u16string& text, LPWSTR buffer, DWORD size, PDWORD required) {
    if (required) *required = static_cast<DWORD>(text.size() + 1);
    if (!buffer) return TRUE;
    if (size < text.size() + 1) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    std::memcpy(buffer, text.c_str(), (text.size() + 1) * sizeof(WCHAR));
    return TRUE;
}

// Turns a caller's context back into a line. Both indexes come from the caller's memory, so they
// are checked against the file before use. Null covers a null context, a closed handle and an
// index out of range alike.
const win32::inf::Line* LineOf(PINFCONTEXT context) {
    if (!context) return nullptr;
    InfHandle* h = InfOf(context->Inf);
    if (!h || context->Section >= h->file.sections.size()) return nullptr;
    const auto& s = h->file.sections[context->Section];
    if (context->Line >= s.lines.size()) return nullptr;
    return &s.lines[context->Line];
}

bool ParseInt(const std::u16string& text, long long* out) {
    const std::string s = nt::Narrow(text);
    if (s.empty()) return false;
    char* end = nullptr;
    // strtoll reports overflow through errno, which it does not clear on success, so it has to be
    // zeroed first.
    errno = 0;
    // Base 0 takes the notation from the text: "16" and "0x10" are both 16, and "010" is 8. The
    // whole text must be a number, so "12abc" fails, and on failure the output keeps its old
    // value. DestinationDir and AddService count on that for their defaults.
    long long v = std::strtoll(s.c_str(), &end, 0);
    if (errno || *end) return false;
    *out = v;
    return true;
}

// The fields of a comma list value ("AddReg = a, b").
std::vector<std::u16string> ListOf(const win32::inf::File& f, std::u16string_view section, std::u16string_view key) {
    // Lines that repeat the key add to the list in file order, and empty fields are dropped. A
    // missing section looks the same as one without the key, so callers that must tell them apart
    // check with Find first.
    std::vector<std::u16string> out;
    const auto* s = f.Find(section);
    if (!s) return out;
    for (const auto& l : s->lines)
        if (EqualNoCase(l.key, key))
            for (const auto& v : l.fields)
                if (!v.empty()) out.push_back(v);
    return out;
}

// ---------------------------------------------------------------- registry lines

constexpr DWORD kAddRegMultiSz = 0x00010000;
// RegistryLine compares these as whole values and not bit by bit, so a line that combines them
// with further flags is refused with ERROR_INVALID_DATA.
constexpr DWORD kAddRegDword = 0x00010001;
constexpr DWORD kAddRegAppend = 0x00010008;
constexpr DWORD kAddRegExpandSz = 0x00020000;
constexpr DWORD kDelRegMultiSzDelString = 0x00018002;

// The list of a REG_MULTI_SZ value, read bounded (a value without its
// closing null still ends at its size).
std::vector<std::u16string> ReadMulti(HKEY key, const std::u16string& name) {
    // A value that is missing or of another type reads as an empty list. An append to a value that
    // does not exist therefore creates it.
    std::vector<std::u16string> out;
    DWORD type = 0, size = 0;
    if (RegQueryValueExW(key, name.c_str(), nullptr, &type, nullptr, &size) != ERROR_SUCCESS || type != REG_MULTI_SZ)
        return out;
    // The size is in bytes, and an odd one is rounded up so that the buffer can hold it: 7 bytes
    // give 4 characters.
    std::u16string text((size + 1) / 2, u'\0');
    if (RegQueryValueExW(key, name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(text.data()), &size) !=
        ERROR_SUCCESS)
        return out;
    for (size_t i = 0; i < text.size() && text[i];) {
        size_t end = text.find(u'\0', i);
        // Happens when the data ends without a null; the last string then runs to the end of the
        // buffer.
        if (end == std::u16string::npos) end = text.size();
        out.push_back(text.substr(i, end - i));
        i = end + 1;
    }
    return out;
}

// The strings "a" and "b" are written as a, 0, b, 0, 0, which is 5 characters or 10 bytes.
DWORD WriteMulti(HKEY key, const std::u16string& name, const std::vector<std::u16string>& list) {
    std::u16string text;
    for (const auto& s : list) text += s + u'\0';
    text += u'\0';
    // An empty list would otherwise be a single null; this makes it two.
    if (list.empty()) text += u'\0';
    return static_cast<DWORD>(RegSetValueExW(key, name.c_str(), 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(text.data()),
                                             static_cast<DWORD>(text.size() * sizeof(WCHAR))));
}

// Windows 5.0's SetupAPI does not know the flag that deletes one string of
// a multi-string: it passes such DelReg lines over (its installers carry
// them out themselves).
bool DeletesStringsItself() {
    OSVERSIONINFOW v{};
    v.dwOSVersionInfoSize = sizeof v;
    // If the version cannot be read, the deletion is carried out as on the systems that know the
    // flag.
    if (!GetVersionExW(&v)) return true;
    return !(v.dwMajorVersion == 5 && v.dwMinorVersion == 0);
}

// Carries out one line of the form root, subkey, value name, flags, data. Returns a Win32 error
// code and leaves it to the callers to set the last error.
DWORD RegistryLine(const win32::inf::Line& l, bool add) {
    const auto& f = l.fields;
    // Only HKLM is handled, and a line written as "key = ..." is not a registry line.
    if (f.size() < 2 || !EqualNoCase(f[0], u"HKLM") || !l.key.empty()) return ERROR_INVALID_DATA;
    long long flags = 0;
    // Absent or empty flags count as 0, which means a plain string when adding and the whole value
    // when deleting.
    if (f.size() >= 4 && !f[3].empty() && !ParseInt(f[3], &flags)) return ERROR_INVALID_DATA;
    const std::u16string& sub = f[1];
    if (!add) {
        // Root and subkey alone delete the key itself. RegDeleteKeyW does not delete a key that
        // still has subkeys, and that error is passed on.
        if (f.size() == 2) {
            LSTATUS st = RegDeleteKeyW(HKEY_LOCAL_MACHINE, sub.c_str());
            // Something already gone counts as deleted, here and for values below, so that an
            // uninstall can run twice.
            return st == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : static_cast<DWORD>(st);
        }
        HKEY k = nullptr;
        LSTATUS st = RegOpenKeyExW(HKEY_LOCAL_MACHINE, sub.c_str(), 0, KEY_ALL_ACCESS, &k);
        if (st == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;
        if (st != ERROR_SUCCESS) return static_cast<DWORD>(st);
        DWORD result = ERROR_SUCCESS;
        // A line here has exactly five fields, the last being the string to take out. Case is
        // ignored, and the other strings are written back in their old order.
        if (flags == kDelRegMultiSzDelString) {
            if (!DeletesStringsItself()) {
                result = ERROR_SUCCESS;
            } else if (f.size() != 5) {
                result = ERROR_INVALID_DATA;
            } else {
                auto list = ReadMulti(k, f[2]);
                std::erase_if(list, [&](const std::u16string& s) { return EqualNoCase(s, f[4]); });
                result = WriteMulti(k, f[2], list);
            }
        } else if (flags == 0 && f.size() <= 4) {
            st = RegDeleteValueW(k, f[2].c_str());
            result = st == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : static_cast<DWORD>(st);
        } else {
            result = ERROR_INVALID_DATA;
        }
        // The branches above set result and do not return, so that the key is closed on each path.
        RegCloseKey(k);
        return result;
    }
    HKEY k = nullptr;
    // Opens the key if it exists, so the values already in it are kept.
    LSTATUS st = RegCreateKeyExW(HKEY_LOCAL_MACHINE, sub.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr);
    if (st != ERROR_SUCCESS) return static_cast<DWORD>(st);
    DWORD result = ERROR_SUCCESS;
    // With no third field the name is not used. An empty third field names the key's default
    // value.
    const std::u16string name = f.size() >= 3 ? f[2] : u"";
    // The data starts at the fifth field. The min keeps the iterator from passing the end on
    // shorter lines, which then have no data.
    const std::vector<std::u16string> data(f.begin() + std::min<size_t>(f.size(), 4), f.end());
    if (f.size() < 3) {
        // The key alone.
    } else if (flags == kAddRegDword) {
        long long v = 0;
        // Takes exactly one number from 0 to 4294967295. "-1" and "0x100000000" are refused and
        // not cut down to 32 bits.
        if (data.size() != 1 || !ParseInt(data[0], &v) || v < 0 || v > 0xFFFFFFFFll) {
            result = ERROR_INVALID_DATA;
        } else {
            DWORD d = static_cast<DWORD>(v);
            result = static_cast<DWORD>(RegSetValueExW(k, name.c_str(), 0, REG_DWORD, reinterpret_cast<BYTE*>(&d), 4));
        }
    } else if (flags == kAddRegMultiSz) {
        result = WriteMulti(k, name, data);
    } else if (flags == kAddRegAppend) {
        // Adds just the strings that are not there yet, ignoring case: "a" stored and "A", "b"
        // given leaves "a", "b". Since list grows inside the loop, a string given twice is added
        // once.
        auto list = ReadMulti(k, name);
        for (const auto& s : data) {
            bool have = false;
            for (const auto& x : list) have = have || EqualNoCase(x, s);
            if (!have) list.push_back(s);
        }
        result = WriteMulti(k, name, list);
    } else if (flags == 0 || flags == kAddRegExpandSz) {
        // No data writes an empty string. More than one field is an error here, because the
        // further ones would have no place in a single string.
        if (data.size() > 1) {
            result = ERROR_INVALID_DATA;
        } else {
            // With its terminating null.
            const std::u16string text = data.empty() ? u"" : data[0];
            result = static_cast<DWORD>(RegSetValueExW(k, name.c_str(), 0, flags ? REG_EXPAND_SZ : REG_SZ,
                                                       reinterpret_cast<const BYTE*>(text.c_str()),
                                                       static_cast<DWORD>((text.size() + 1) * sizeof(WCHAR))));
        }
    } else {
        result = ERROR_INVALID_DATA;
    }
    RegCloseKey(k);
    return result;
}

// Goes through the sections listed under the key in order and stops at the first error. Lines
// already carried out stay in effect. If the install section has no such key, there is nothing to
// do and the result is success.
DWORD RegistrySections(const InfHandle& h, std::u16string_view install, std::u16string_view key, bool add) {
    for (const auto& name : ListOf(h.file, install, key)) {
        const auto* s = h.file.Find(name);
        if (!s) return ERROR_SECTION_NOT_FOUND;
        for (const auto& l : s->lines)
            if (DWORD e = RegistryLine(l, add)) return e;
    }
    return ERROR_SUCCESS;
}

// ---------------------------------------------------------------- files

std::u16string DestinationDir(const InfHandle& h, std::u16string_view copySection) {
    // The copy section's own entry comes first, then DefaultDestDir. Without either, or with an ID
    // that is not a number, id keeps its 12.
    const auto* line = h.file.FindLine(u"DestinationDirs", copySection);
    if (!line) line = h.file.FindLine(u"DestinationDirs", u"DefaultDestDir");
    long long id = 12;
    if (line && !line->fields.empty()) ParseInt(line->fields[0], &id);
    // 10 and 11 select the Windows folder and System32; other IDs end up in the drivers folder. A
    // second field is a subfolder, so "11, abc" gives "C:\Windows\System32\abc".
    std::u16string dir = id == 10 ? u"C:\\Windows" : id == 11 ? u"C:\\Windows\\System32" : u"C:\\Windows\\System32\\drivers";
    if (line && line->fields.size() > 1 && !line->fields[1].empty()) dir += u"\\" + line->fields[1];
    return dir;
}

// Accepts a single name without separators, a drive or stream colon, or the two dot names. Names
// are joined to a folder by plain concatenation, so anything else could leave that folder.
bool SafeFileName(const std::u16string& name) {
    return !name.empty() && name.find_first_of(u"\\/:") == std::u16string::npos && name != u"." && name != u"..";
}

DWORD CopySections(const InfHandle& h, std::u16string_view install) {
    // Sections and files are taken in order, and the first failure ends the work. Files copied
    // before it stay where they are.
    for (const auto& name : ListOf(h.file, install, u"CopyFiles")) {
        const auto* s = h.file.Find(name);
        if (!s) return ERROR_SECTION_NOT_FOUND;
        const std::u16string dest = DestinationDir(h, name);
        for (const auto& l : s->lines) {
            if (!l.key.empty() || l.fields.empty() || !SafeFileName(l.fields[0])) return ERROR_INVALID_DATA;
            const std::u16string target = l.fields.size() > 1 && !l.fields[1].empty() ? l.fields[1] : l.fields[0];
            if (!SafeFileName(target)) return ERROR_INVALID_DATA;
            Json args = {{"from", nt::Narrow(h.folder + l.fields[0])}, {"to", nt::Narrow(dest + u"\\" + target)}};
            if (!CallHost("win32.CopyFile", args, nullptr)) return GetLastError();
        }
    }
    return ERROR_SUCCESS;
}

// ---------------------------------------------------------------- services

struct ScHandle {
    // Owns one service handle and closes it when the scope ends; null is allowed and skipped. It
    // cannot be copied, as two owners would close the same handle twice.
    SC_HANDLE h;
    explicit ScHandle(SC_HANDLE x) : h(x) {}
    ~ScHandle() {
        if (h) CloseServiceHandle(h);
    }
    ScHandle(const ScHandle&) = delete;
    ScHandle& operator=(const ScHandle&) = delete;
};

DWORD AddService(const InfHandle& h, const win32::inf::Line& l) {
    // The fields are the service's name, the flags and the name of the section with its settings.
    // The flags are not read here; DriverFor looks at them.
    if (l.fields.size() < 3 || l.fields[0].empty()) return ERROR_INVALID_DATA;
    const auto* s = h.file.Find(l.fields[2]);
    if (!s) return ERROR_SECTION_NOT_FOUND;
    // Reads the number from the first line with this key. A missing line and a value that is not a
    // number both give false, and v then keeps what it held.
    auto intOf = [&](std::u16string_view key, long long* v) {
        for (const auto& x : s->lines)
            if (EqualNoCase(x.key, key) && !x.fields.empty()) return ParseInt(x.fields[0], v);
        return false;
    };
    long long type = 0, start = 0, errorControl = 1;
    if (!intOf(u"ServiceType", &type) || !intOf(u"StartType", &start)) return ERROR_INVALID_DATA;
    // The result is ignored on purpose: this setting is optional and stays 1 if it is absent or
    // unreadable. The service type and start type above are required.
    intOf(u"ErrorControl", &errorControl);
    std::u16string binary, display;
    for (const auto& x : s->lines) {
        if (EqualNoCase(x.key, u"ServiceBinary") && !x.fields.empty()) binary = x.fields[0];
        if (EqualNoCase(x.key, u"DisplayName") && !x.fields.empty()) display = x.fields[0];
    }
    if (binary.empty()) return ERROR_INVALID_DATA;
    // %12% is the drivers folder, written as the boot loader reads it.
    for (const char16_t* prefix : {u"C:\\Windows\\", u"c:\\windows\\"})
        if (binary.rfind(prefix, 0) == 0) binary = u"\\SystemRoot\\" + binary.substr(11);
    ScHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    // The error code is read before the destructors of the ScHandle locals run, so closing them
    // cannot change what is returned. The later returns in this function and in DelService depend
    // on this too.
    if (!scm.h) return GetLastError();
    ScHandle svc(CreateServiceW(scm.h, l.fields[0].c_str(), display.empty() ? nullptr : display.c_str(),
                                SERVICE_ALL_ACCESS, static_cast<DWORD>(type), static_cast<DWORD>(start),
                                static_cast<DWORD>(errorControl), binary.c_str(), nullptr, nullptr, nullptr, nullptr,
                                nullptr));
    if (svc.h) return ERROR_SUCCESS;
    // An existing service goes on to the update below; other errors end the call.
    if (GetLastError() != ERROR_SERVICE_EXISTS) return GetLastError();
    // Installed again: the INF's settings replace the old ones.
    ScHandle old(OpenServiceW(scm.h, l.fields[0].c_str(), SERVICE_ALL_ACCESS));
    if (!old.h) return GetLastError();
    // A null argument leaves that setting of the service unchanged, so without a DisplayName the
    // old one is kept.
    if (!ChangeServiceConfigW(old.h, static_cast<DWORD>(type), static_cast<DWORD>(start),
                              static_cast<DWORD>(errorControl), binary.c_str(), nullptr, nullptr, nullptr, nullptr,
                              nullptr, display.empty() ? nullptr : display.c_str()))
        return GetLastError();
    return ERROR_SUCCESS;
}

DWORD DelService(const win32::inf::Line& l) {
    if (l.fields.empty() || l.fields[0].empty()) return ERROR_INVALID_DATA;
    ScHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    if (!scm.h) return GetLastError();
    ScHandle svc(OpenServiceW(scm.h, l.fields[0].c_str(), SERVICE_ALL_ACCESS));
    // A service that does not exist counts as removed, which lets the same section run again.
    if (!svc.h) return GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST ? ERROR_SUCCESS : GetLastError();
    // Windows keeps a deleted service until its last handle is closed. One already marked for that
    // needs nothing more, so it is success as well.
    if (!DeleteService(svc.h) && GetLastError() != ERROR_SERVICE_MARKED_FOR_DELETE) return GetLastError();
    return ERROR_SUCCESS;
}

// Runs the lines in file order, so a DelService placed before an AddService takes effect first.
// Another key is an error, and the lines before it stay carried out.
DWORD InstallServices(const InfHandle& h, std::u16string_view section) {
    const auto* s = h.file.Find(section);
    if (!s) return ERROR_SECTION_NOT_FOUND;
    for (const auto& l : s->lines) {
        DWORD e = ERROR_SUCCESS;
        if (EqualNoCase(l.key, u"AddService")) {
            e = AddService(h, l);
        } else if (EqualNoCase(l.key, u"DelService")) {
            e = DelService(l);
        } else {
            e = ERROR_INVALID_DATA;
        }
        if (e) return e;
    }
    return ERROR_SUCCESS;
}

// The install section and service of the INF's driver for the hardware ID.
bool DriverFor(const InfHandle& h, std::u16string_view hardwareId, std::u16string* section, std::u16string* service) {
    const auto* mfg = h.file.Find(u"Manufacturer");
    if (!mfg) return false;
    for (const auto& m : mfg->lines) {
        // The first field of a manufacturer line names its models section. Lines without one, or
        // whose section is absent, are passed over and do not end the search.
        if (m.fields.empty()) continue;
        const auto* models = h.file.Find(m.fields[0]);
        if (!models) continue;
        for (const auto& l : models->lines) {
            // Field 0 of a models line is the install section, and the hardware IDs follow from
            // field 1. For "Name = Inst, ROOT\abc" the ID "root\ABC" matches and gives "Inst". The
            // first match in file order wins.
            for (size_t i = 1; i < l.fields.size(); ++i) {
                if (!EqualNoCase(l.fields[i], hardwareId)) continue;
                *section = l.fields[0];
                // Stays empty if the services section is missing or none of its lines has the
                // association flag. The caller then hands the host an empty service name.
                service->clear();
                if (const auto* svcs = h.file.Find(*section + u".Services"))
                    for (const auto& a : svcs->lines)
                        if (EqualNoCase(a.key, u"AddService") && a.fields.size() >= 2) {
                            long long flags = 0;
                            ParseInt(a.fields[1], &flags);
                            // Only this bit is tested, so flags of 0x2 and 0x3 both name the
                            // driver's service. If several lines carry it, the last one counts.
                            if (flags & 2) *service = a.fields[0];  // SPSVCINST_ASSOCSERVICE
                        }
                return true;
            }
        }
    }
    return false;
}

}  // namespace

BOOL SetupDiGetINFClassW(LPCWSTR infName, GUID* classGuid, LPWSTR className, DWORD classNameSize,
                         PDWORD requiredSize) {
    DWORD error = 0;
    auto h = Load(infName, &error, nullptr);
    if (!h) {
        SetLastError(error);
        return FALSE;
    }
    const auto* cls = h->file.FindLine(u"Version", u"Class");
    // The class name is required, unlike the GUID: without it the INF is refused, and classGuid is
    // not touched.
    if (!cls || cls->fields.empty() || cls->fields[0].empty()) {
        SetLastError(ERROR_INVALID_CLASS);
        return FALSE;
    }
    if (classGuid) {
        *classGuid = GUID{};
        const auto* g = h->file.FindLine(u"Version", u"ClassGuid");
        unsigned d1, d2, d3, b[8];
        // The eleven conversions are Data1 to Data3 and the eight bytes. With fewer, the caller's
        // GUID stays all zero. They are read into unsigned variables because %x stores an unsigned
        // int, and narrowed afterwards.
        if (g && !g->fields.empty() &&
            std::sscanf(nt::Narrow(g->fields[0]).c_str(), "{%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x}", &d1, &d2, &d3,
                        &b[0], &b[1], &b[2], &b[3], &b[4], &b[5], &b[6], &b[7]) == 11) {
            *classGuid = GUID{d1, static_cast<USHORT>(d2), static_cast<USHORT>(d3), {}};
            for (int i = 0; i < 8; ++i) classGuid->Data4[i] = static_cast<UCHAR>(b[i]);
        }
    }
    // The GUID has been stored by now, so it is valid even if the name does not fit and this
    // returns FALSE.
    return GiveText(cls->fields[0], className, classNameSize, requiredSize);
}

HINF SetupOpenInfFileW(LPCWSTR fileName, LPCWSTR infClass, DWORD infStyle, PUINT errorLine) {
    (void)infClass;
    // Only the style that the parser reads is accepted, so a call that asks for just another style
    // fails before the file is read.
    if (!(infStyle & INF_STYLE_WIN4)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    DWORD error = 0;
    auto h = Load(fileName, &error, errorLine);
    if (!h) {
        SetLastError(error);
        return INVALID_HANDLE_VALUE;
    }
    // From here the table owns the INF. The caller must give the handle to SetupCloseInfFile.
    return Infs().Add(std::move(h));
}

void SetupCloseInfFile(HINF inf) { Infs().Close(inf); }

BOOL SetupFindFirstLineW(HINF inf, LPCWSTR section, LPCWSTR key, PINFCONTEXT context) {
    InfHandle* h = InfOf(inf);
    if (!h || !section || !context) {
        SetLastError(h ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
        return FALSE;
    }
    for (UINT s = 0; s < h->file.sections.size(); ++s) {
        // The first section with the name decides: if the key is not in it, the search ends with
        // ERROR_LINE_NOT_FOUND. ERROR_SECTION_NOT_FOUND is kept for a name that no section has.
        if (!EqualNoCase(h->file.sections[s].name, section)) continue;
        const auto& lines = h->file.sections[s].lines;
        for (UINT l = 0; l < lines.size(); ++l)
            if (!key || EqualNoCase(lines[l].key, key)) {
                *context = {inf, inf, s, l};
                return TRUE;
            }
        SetLastError(ERROR_LINE_NOT_FOUND);
        return FALSE;
    }
    SetLastError(ERROR_SECTION_NOT_FOUND);
    return FALSE;
}

LONG SetupGetLineCountW(HINF inf, LPCWSTR section) {
    InfHandle* h = InfOf(inf);
    if (!h || !section) return -1;
    const auto* s = h->file.Find(section);
    // An empty section gives 0 and a missing one -1, so callers can tell them apart. The last
    // error is not set here.
    return s ? static_cast<LONG>(s->lines.size()) : -1;
}

BOOL SetupGetLineByIndexW(HINF inf, LPCWSTR section, DWORD index, PINFCONTEXT context) {
    InfHandle* h = InfOf(inf);
    if (!h || !section || !context) {
        SetLastError(h ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
        return FALSE;
    }
    for (UINT s = 0; s < h->file.sections.size(); ++s) {
        if (!EqualNoCase(h->file.sections[s].name, section)) continue;
        // Indexes start at 0, so a section with 3 lines takes 0 to 2. The test also makes the cast
        // to UINT below lossless.
        if (index >= h->file.sections[s].lines.size()) {
            SetLastError(ERROR_LINE_NOT_FOUND);
            return FALSE;
        }
        *context = {inf, inf, s, static_cast<UINT>(index)};
        return TRUE;
    }
    SetLastError(ERROR_SECTION_NOT_FOUND);
    return FALSE;
}

BOOL SetupGetLineTextW(PINFCONTEXT context, HINF inf, LPCWSTR section, LPCWSTR key, LPWSTR buffer, DWORD size,
                       PDWORD requiredSize) {
    // Used when the caller passes no context; it must outlive the if block because context then
    // points to it. With a context given, inf, section and key are not looked at.
    INFCONTEXT found;
    if (!context) {
        if (!SetupFindFirstLineW(inf, section, key, &found)) return FALSE;
        context = &found;
    }
    const auto* line = LineOf(context);
    if (!line) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::u16string text;
    // Joins the values with commas and leaves the key out: "abc = x, y" gives "x,y".
    for (size_t i = 0; i < line->fields.size(); ++i) text += (i ? u"," : u"") + line->fields[i];
    return GiveText(text, buffer, size, requiredSize);
}

DWORD SetupGetFieldCount(PINFCONTEXT context) {
    const auto* line = LineOf(context);
    // A context that cannot be resolved gives 0, the same as a line without values.
    return line ? static_cast<DWORD>(line->fields.size()) : 0;
}

BOOL SetupGetStringFieldW(PINFCONTEXT context, DWORD fieldIndex, LPWSTR buffer, DWORD size, PDWORD requiredSize) {
    const auto* line = LineOf(context);
    // Index 0 is the key and the values count from 1, so an index equal to the number of fields is
    // still valid: with two fields, 2 reads fields[1].
    if (!line || fieldIndex > line->fields.size()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return GiveText(fieldIndex == 0 ? line->key : line->fields[fieldIndex - 1], buffer, size, requiredSize);
}

BOOL SetupGetIntField(PINFCONTEXT context, DWORD fieldIndex, PINT value) {
    const auto* line = LineOf(context);
    // Index 0 is refused here, unlike in SetupGetStringFieldW, because the key is not a number
    // field.
    if (!line || !value || fieldIndex == 0 || fieldIndex > line->fields.size()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    long long v = 0;
    // Accepts the signed and the unsigned 32-bit range, so that masks written in hex fit.
    // 0xFFFFFFFF passes and is stored as -1, while 0x100000000 fails.
    if (!ParseInt(line->fields[fieldIndex - 1], &v) || v < INT32_MIN || v > 0xFFFFFFFFll) {
        SetLastError(ERROR_INVALID_DATA);
        return FALSE;
    }
    *value = static_cast<INT>(static_cast<uint32_t>(v));
    return TRUE;
}

namespace {
// Only its address is used, as a context that is not null. Callers share it, so ending a context
// has nothing to free.
int g_queueContext;
}

PVOID SetupInitDefaultQueueCallback(HWND owner) {
    (void)owner;
    return &g_queueContext;
}

void SetupTermDefaultQueueCallback(PVOID context) { (void)context; }

UINT SetupDefaultQueueCallbackW(PVOID context, UINT notification, UINT_PTR param1, UINT_PTR param2) {
    (void)context, (void)notification, (void)param1, (void)param2;
    // The same answer for each notification. The installs in this file copy through the host
    // directly and do not call back.
    return 1;  // FILEOP_DOIT
}

BOOL SetupInstallFromInfSectionW(HWND owner, HINF inf, LPCWSTR section, UINT flags, HKEY relativeKey,
                                 LPCWSTR sourceRoot, UINT copyFlags, PSP_FILE_CALLBACK_W callback, PVOID context,
                                 HDEVINFO set, PSP_DEVINFO_DATA data) {
    (void)owner, (void)relativeKey, (void)sourceRoot, (void)copyFlags, (void)callback, (void)context, (void)set,
        (void)data;
    InfHandle* h = InfOf(inf);
    if (!h || !section) {
        SetLastError(h ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Checked before any work, because ListOf would take a missing section for an empty one and
    // the install would succeed without doing anything.
    if (!h->file.Find(section)) {
        SetLastError(ERROR_SECTION_NOT_FOUND);
        return FALSE;
    }
    DWORD e = ERROR_SUCCESS;
    if (flags & SPINST_FILES) e = CopySections(*h, section);
    // Deletions run before additions, so a value named in both ends up present. Each step runs
    // only if the one before succeeded, and what was done before a failure is not undone.
    if (!e && (flags & SPINST_REGISTRY)) e = RegistrySections(*h, section, u"DelReg", false);
    if (!e && (flags & SPINST_REGISTRY)) e = RegistrySections(*h, section, u"AddReg", true);
    if (e) {
        SetLastError(e);
        return FALSE;
    }
    return TRUE;
}

BOOL SetupInstallServicesFromInfSectionW(HINF inf, LPCWSTR section, DWORD flags) {
    (void)flags;
    InfHandle* h = InfOf(inf);
    if (!h || !section) {
        SetLastError(h ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (DWORD e = InstallServices(*h, section)) {
        SetLastError(e);
        return FALSE;
    }
    return TRUE;
}

BOOL SetupCopyOEMInfW(LPCWSTR sourceInfFileName, LPCWSTR sourceMediaLocation, DWORD sourceMediaType, DWORD copyStyle,
                      LPWSTR destination, DWORD destinationSize, PDWORD requiredSize, LPWSTR* destinationFilePart) {
    (void)sourceMediaLocation, (void)sourceMediaType, (void)copyStyle;
    if (!sourceInfFileName || !*sourceInfFileName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Only an INF that reads as one goes into the store.
    DWORD error = 0;
    // The parsed file is needed again below, to find the files that its CopyFiles lines name.
    auto inf = Load(sourceInfFileName, &error, nullptr);
    if (!inf) {
        SetLastError(error);
        return FALSE;
    }
    Json r;
    if (!CallHost("setupapi.CopyOEMInf", {{"source", nt::Narrow(sourceInfFileName)}}, &r)) return FALSE;
    const std::u16string name = nt::Widen(r.at("name").get<std::string>());
    // The store keeps the files the INF copies, so that it installs from there.
    if (auto folder = StoreFolder(name); folder && !EqualNoCase(inf->folder, *folder)) {
        // Looks through all sections and not one install section, since it is not known here which
        // of the INF's drivers will be installed from the store.
        for (const auto& section : inf->file.sections)
            for (const auto& line : section.lines) {
                if (!EqualNoCase(line.key, u"CopyFiles")) continue;
                for (const auto& list : line.fields) {
                    const auto* files = inf->file.Find(list);
                    if (!files) continue;
                    for (const auto& f : files->lines)
                        if (f.key.empty() && !f.fields.empty() && SafeFileName(f.fields[0]))
                            CallHost("win32.CopyFile", {{"from", nt::Narrow(inf->folder + f.fields[0])},
                                                        {"to", nt::Narrow(*folder + f.fields[0])}},
                                     nullptr);
                }
            }
    }
    // The INF is in the store by now, so a FALSE for a short buffer does not mean that it was not
    // copied.
    if (!GiveText(name, destination, destinationSize, requiredSize)) return FALSE;
    // Points into the caller's own buffer, at the file name after the last backslash. If the name
    // has none, npos + 1 wraps to 0 and the whole name is meant.
    if (destination && destinationFilePart) destinationFilePart[0] = destination + name.find_last_of(u'\\') + 1;
    return TRUE;
}

BOOL UpdateDriverForPlugAndPlayDevicesW(HWND parent, LPCWSTR hardwareId, LPCWSTR fullInfPath, DWORD installFlags,
                                        PBOOL rebootRequired) {
    (void)parent;
    if (!hardwareId || !*hardwareId || !fullInfPath) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    DWORD error = 0;
    auto h = Load(fullInfPath, &error, nullptr);
    if (!h) {
        SetLastError(error);
        return FALSE;
    }
    std::u16string section, service;
    // The INF is checked before the host is asked for devices, so ERROR_NO_MORE_ITEMS at this
    // point means that it has no driver for this ID.
    if (!DriverFor(*h, hardwareId, &section, &service)) {
        SetLastError(ERROR_NO_MORE_ITEMS);
        return FALSE;
    }
    // The devices that carry the ID.
    Json r;
    if (!CallHost("setupapi.GetDevices", {{"allClasses", true}, {"present", true}}, &r)) return FALSE;
    std::vector<Json> devices;
    for (const auto& d : r.at("devices"))
        for (const auto& id : d.value("hardwareIds", Json::array()))
            if (EqualNoCase(nt::Widen(id.get<std::string>()), hardwareId)) {
                devices.push_back(d);
                // Stops at the first matching ID, so a device that lists the ID twice is still
                // updated once.
                break;
            }
    if (devices.empty()) {
        SetLastError(ERROR_NO_SUCH_DEVINST);
        return FALSE;
    }
    // The store's copy names the driver; the files come from beside the INF.
    WCHAR stored[MAX_PATH];
    if (!SetupCopyOEMInfW(fullInfPath, nullptr, SPOST_PATH, 0, stored, MAX_PATH, nullptr, nullptr)) return FALSE;
    // Keeps the bare file name, such as "oem3.inf" from "C:\Windows\inf\oem3.inf". SetDriver is
    // given this name further down.
    const std::u16string storedName = std::u16string(stored).substr(std::u16string(stored).find_last_of(u'\\') + 1);
    if (!(installFlags & INSTALLFLAG_FORCE)) {
        // Without the force flag the update is skipped only if each matching device already has a
        // driver key and the same service. One device that lacks either is enough to go on, and
        // then all of them are set again.
        bool all = true;
        for (const auto& d : devices) all = all && !d.value("driverKey", std::string()).empty() &&
                                            EqualNoCase(nt::Widen(d.value("service", std::string())), service);
        if (all) {
            SetLastError(ERROR_NO_MORE_ITEMS);
            return FALSE;
        }
    }
    // The section installs take a handle, so the INF goes into the table for their sake. After the
    // move h is empty and must not be used; section and service are copies and stay valid.
    HINF inf = Infs().Add(std::move(h));
    BOOL ok = SetupInstallFromInfSectionW(nullptr, inf, section.c_str(), SPINST_FILES | SPINST_REGISTRY, nullptr,
                                          nullptr, 0, nullptr, nullptr, nullptr, nullptr);
    const std::u16string services = section + u".Services";
    // The services section is optional. Files and registry come first, so that a service is
    // created only after its binary has been copied.
    if (ok && InfOf(inf)->file.Find(services)) ok = SetupInstallServicesFromInfSectionW(inf, services.c_str(), 0);
    // Saved before the handle is closed, because closing may change the last error.
    error = ok ? 0 : GetLastError();
    SetupCloseInfFile(inf);
    if (!ok) {
        SetLastError(error);
        return FALSE;
    }
    bool reboot = false;
    for (const auto& d : devices) {
        Json s;
        // The devices are bound one by one, and a failure returns at once. Those before it keep
        // the new driver, and rebootRequired is then not written.
        if (!CallHost("setupapi.SetDriver",
                      {{"devInst", d.at("devInst")}, {"service", nt::Narrow(service)}, {"infName", nt::Narrow(storedName)},
                       {"section", nt::Narrow(section)}},
                      &s))
            return FALSE;
        // One device that could not start with the new driver is enough to ask for a restart. A
        // reply without "startedNow" counts as not started.
        reboot = reboot || !s.value("startedNow", false);
    }
    if (rebootRequired) *rebootRequired = reboot ? TRUE : FALSE;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}
