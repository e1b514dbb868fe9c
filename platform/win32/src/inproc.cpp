// The process's in-process modules: their paths and version resources.

#include "win32/inproc.h"

#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "win32/winver.h"

namespace {

struct InprocModule {
    std::u16string path;
    std::vector<uint8_t> version;  // empty: none
};

// The mutex guards both next and modules; the functions below hold it for each access.
struct Table {
    std::mutex mu;
    uintptr_t next = 0x10000;  // handles look like image bases and are never reused
    std::map<HMODULE, InprocModule> modules;
};

// Built on first use, which C++ makes thread-safe, so it also works during the start-up of other
// static objects.
Table& Modules() {
    static Table t;
    return t;
}

// Both slashes separate: C:\Bin/Foo.DLL gives foo.dll, and a path without any is used whole. Only
// ASCII letters are folded.
std::u16string FileNameFolded(std::u16string_view path) {
    const size_t cut = path.find_last_of(u"\\/");
    std::u16string out(cut == std::u16string_view::npos ? path : path.substr(cut + 1));
    for (auto& c : out)
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
    return out;
}

}  // namespace

namespace win32 {

// Lays out the fixed info (52 bytes), language and code page (4 bytes), then names and values as
// zero-terminated UTF-16 strings, closed by an empty one. A reader must walk it in that order.
std::vector<uint8_t> MakeVersionBlock(const VersionResource& r) {
    VS_FIXEDFILEINFO f{};
    f.dwSignature = 0xFEEF04BD;
    f.dwStrucVersion = 0x00010000;
    f.dwFileVersionMS = static_cast<DWORD>(r.fileVersion[0]) << 16 | r.fileVersion[1];
    f.dwFileVersionLS = static_cast<DWORD>(r.fileVersion[2]) << 16 | r.fileVersion[3];
    f.dwProductVersionMS = static_cast<DWORD>(r.productVersion[0]) << 16 | r.productVersion[1];
    f.dwProductVersionLS = static_cast<DWORD>(r.productVersion[2]) << 16 | r.productVersion[3];
    f.dwFileOS = 0x00040004;  // VOS_NT_WINDOWS32
    std::vector<uint8_t> b(sizeof f);
    std::memcpy(b.data(), &f, sizeof f);
    const WORD translation[2] = {r.language, r.codePage};
    b.insert(b.end(), reinterpret_cast<const uint8_t*>(translation), reinterpret_cast<const uint8_t*>(translation) + 4);
    auto put = [&](const std::u16string& s) {
        const auto* p = reinterpret_cast<const uint8_t*>(s.c_str());
        // The extra unit copies the terminator, which is all that separates one string from the
        // next.
        b.insert(b.end(), p, p + (s.size() + 1) * sizeof(char16_t));
    };
    for (const auto& [name, value] : r.strings) {
        if (name.empty()) continue;  // an empty name ends the list
        put(name);
        put(value);
    }
    put(u"");
    return b;
}

HMODULE AttachInprocModule(std::u16string_view path) {
    Table& t = Modules();
    std::lock_guard g(t.mu);
    // The handle is only a key for this table, with no memory behind it.
    auto* h = reinterpret_cast<HMODULE>(t.next);
    t.next += 0x10000;
    t.modules[h] = InprocModule{std::u16string(path), {}};
    return h;
}

void DetachInprocModule(HMODULE module) {
    Table& t = Modules();
    std::lock_guard g(t.mu);
    t.modules.erase(module);
}

void SetInprocModuleVersion(HMODULE module, const VersionResource& resource) {
    // Built before the lock is taken, to keep other threads' wait short.
    std::vector<uint8_t> block = MakeVersionBlock(resource);
    Table& t = Modules();
    std::lock_guard g(t.mu);
    // An unknown or detached handle is ignored.
    auto it = t.modules.find(module);
    if (it != t.modules.end()) it->second.version = std::move(block);
}

// The path is copied out under the lock, since another thread may detach the module right after.
bool InprocModulePath(HMODULE module, std::u16string* path) {
    Table& t = Modules();
    std::lock_guard g(t.mu);
    auto it = t.modules.find(module);
    if (it == t.modules.end()) return false;
    *path = it->second.path;
    return true;
}

// Directories are ignored in the match. The map is ordered by handle, so among modules with the
// same file name the earliest attached one decides, even if it has no version.
bool InprocModuleVersionBlock(std::u16string_view fileName, std::vector<uint8_t>* block) {
    const std::u16string want = FileNameFolded(fileName);
    Table& t = Modules();
    std::lock_guard g(t.mu);
    for (const auto& [h, m] : t.modules) {
        if (FileNameFolded(m.path) != want) continue;
        if (m.version.empty()) return false;
        *block = m.version;
        return true;
    }
    return false;
}

}  // namespace win32
