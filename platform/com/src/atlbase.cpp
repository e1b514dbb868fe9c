// The module base: lock count, object map, registrar, class factory.

#include "com/atlbase.h"

#include <memory>
#include <new>

#include "registry/winreg.h"

namespace com::atl {

namespace {

// Runs a COM server module: it publishes class objects from an object map, applies registry
// scripts and creates objects through a class factory. A script is looked up by id, parsed
// completely into a tree of Nodes, and then walked by Register or Unregister. RegisterClassObjects
// stores each factory and its cookie in the map entry, where RevokeClassObjects finds them again.
// This pointer holds the module that last ran Init, and LockServer reaches the lock count through
// it.
std::atomic<CComModule*> g_module{nullptr};

// ---------------------------------------------------------------- registrar

struct Node {
    // A flag steers both directions: ForceRemove empties a key before it is registered, NoRemove
    // keeps a key when unregistering, and Delete removes a key in either case.
    enum Flag { None, NoRemove, ForceRemove, Delete } flag = None;
    bool isValue = false;  // "val name = ..."
    std::u16string name;
    bool hasData = false;
    char16_t type = u's';
    std::u16string data;
    std::vector<Node> children;
};

struct Root {
    HKEY key;
    std::vector<Node> entries;
};

// Stays inside the parser's callers: ApplyRegistryScript turns it into DISP_E_EXCEPTION.
class ScriptError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Parser {
public:
    // Keeps a view and a reference, not copies, so the script and the replacements must outlive
    // the parser. The Nodes it returns own their strings.
    Parser(std::u16string_view text, const std::vector<std::pair<std::u16string, std::u16string>>& repl)
        : text_(text), repl_(repl) {}

    // Recursive descent: a root name, then a braced list in which Entries and Entry call each
    // other for nested keys. For example, HKCR { NoRemove CLSID { Thing = s 'Text' } } gives one
    // root, one flagged key and one child with data.
    std::vector<Root> Parse() {
        std::vector<Root> roots;
        while (Peek()) {
            const std::u16string name = Word();
            Root r{RootKey(name), {}};
            Expect(u"{");
            r.entries = Entries();
            roots.push_back(std::move(r));
        }
        return roots;
    }

private:
    static HKEY RootKey(const std::u16string& w) {
        if (Same(w, u"HKCR") || Same(w, u"HKEY_CLASSES_ROOT")) return HKEY_CLASSES_ROOT;
        if (Same(w, u"HKLM") || Same(w, u"HKEY_LOCAL_MACHINE")) return HKEY_LOCAL_MACHINE;
        throw ScriptError("unknown root key");
    }
    // Folds only ASCII letters, by subtracting 32 (u'a' 97 becomes u'A' 65); other characters must
    // match exactly.
    static bool Same(std::u16string_view a, std::u16string_view b) {
        if (a.size() != b.size()) return false;
        for (size_t k = 0; k < a.size(); ++k) {
            char16_t x = a[k], y = b[k];
            if (x >= u'a' && x <= u'z') x = static_cast<char16_t>(x - 32);
            if (y >= u'a' && y <= u'z') y = static_cast<char16_t>(y - 32);
            if (x != y) return false;
        }
        return true;
    }

    // Entries up to the closing brace, which is taken.
    std::vector<Node> Entries() {
        std::vector<Node> out;
        for (;;) {
            // Peek has to come before IsBrace or IsChar, since those read text_[pos_] without a
            // bounds check.
            if (!Peek()) throw ScriptError("a brace is not closed");
            if (IsBrace(u'}')) {
                ++pos_;
                return out;
            }
            out.push_back(Entry());
        }
    }

    Node Entry() {
        Node n;
        std::u16string w = Word();
        // The first word is either a keyword, with the name following it, or already the name of a
        // plain key.
        if (Same(w, u"val")) {
            n.isValue = true;
            w = Word();
        } else if (Same(w, u"NoRemove")) {
            n.flag = Node::NoRemove, w = Word();
        } else if (Same(w, u"ForceRemove")) {
            n.flag = Node::ForceRemove, w = Word();
        } else if (Same(w, u"Delete")) {
            n.flag = Node::Delete, w = Word();
        }
        n.name = w;
        if (Peek() && IsChar(u'=')) {
            ++pos_;
            // Only the type letter is checked here. Whether the data of a u'd' entry is a number
            // is found out by SetData, when the registry is already being written.
            const std::u16string type = Word();
            if (Same(type, u"s")) n.type = u's';
            else if (Same(type, u"d")) n.type = u'd';
            else throw ScriptError("unknown value type");
            n.data = Word();
            n.hasData = true;
        } else if (n.isValue) {
            throw ScriptError("a value without its data");
        }
        // Only keys can have children; a brace after a value is not taken here and becomes the
        // next entry's problem.
        if (!n.isValue && Peek() && IsBrace(u'{')) {
            ++pos_;
            n.children = Entries();
        }
        return n;
    }

    // Skips blanks; false at the end.
    bool Peek() {
        while (pos_ < text_.size() && (text_[pos_] == u' ' || text_[pos_] == u'\t' || text_[pos_] == u'\r' ||
                                       text_[pos_] == u'\n'))
            ++pos_;
        return pos_ < text_.size();
    }
    bool IsChar(char16_t c) const { return text_[pos_] == c; }
    // A brace standing alone: followed by a blank or the end.
    bool IsBrace(char16_t c) const {
        // The blank after the brace is what tells a block from a key named by a GUID: "{ " opens a
        // block, while "{0000" starts a word.
        return text_[pos_] == c && (pos_ + 1 == text_.size() || text_[pos_ + 1] == u' ' || text_[pos_ + 1] == u'\t' ||
                                    text_[pos_ + 1] == u'\r' || text_[pos_ + 1] == u'\n');
    }
    void Expect(std::u16string_view brace) {
        if (!Peek() || !IsBrace(brace[0])) throw ScriptError("a brace was expected");
        ++pos_;
    }

    // A bare word (up to a blank or '=') or a quoted text, with replacements.
    std::u16string Word() {
        if (!Peek()) throw ScriptError("the script ends early");
        std::u16string raw;
        if (text_[pos_] == u'\'') {
            ++pos_;
            for (;;) {
                if (pos_ >= text_.size()) throw ScriptError("a quote is not closed");
                if (text_[pos_] == u'\'') {
                    // A doubled quote stands for one quote: 'it''s' reads as it's. A single one
                    // ends the text, which may be empty, unlike a bare word.
                    if (pos_ + 1 < text_.size() && text_[pos_ + 1] == u'\'') {
                        raw += u'\'';
                        pos_ += 2;
                        continue;
                    }
                    ++pos_;
                    break;
                }
                raw += text_[pos_++];
            }
        } else {
            while (pos_ < text_.size() && text_[pos_] != u' ' && text_[pos_] != u'\t' && text_[pos_] != u'\r' &&
                   text_[pos_] != u'\n' && text_[pos_] != u'=')
                raw += text_[pos_++];
            if (raw.empty()) throw ScriptError("a name was expected");
        }
        // Replacement comes after the word has been cut out, so blanks or quotes in a replacement
        // value cannot split it.
        return Replace(raw);
    }

    std::u16string Replace(const std::u16string& raw) const {
        std::u16string out;
        for (size_t k = 0; k < raw.size(); ++k) {
            if (raw[k] != u'%') {
                out += raw[k];
                continue;
            }
            // In %MODULE%,1 the search from k = 0 finds the end at 7, the name is the 6 characters
            // between, and k = end resumes at the comma. Inserted text is not scanned again, and
            // %% gives a single percent sign.
            const size_t end = raw.find(u'%', k + 1);
            if (end == std::u16string::npos) throw ScriptError("a % without its end");
            const std::u16string name = raw.substr(k + 1, end - k - 1);
            if (name.empty()) {
                out += u'%';
            } else {
                bool found = false;
                for (const auto& [key, value] : repl_)
                    if (Same(key, name)) out += value, found = true;
                if (!found) throw ScriptError("no replacement for a % name");
            }
            k = end;
        }
        return out;
    }

    std::u16string_view text_;
    const std::vector<std::pair<std::u16string, std::u16string>>& repl_;
    size_t pos_ = 0;
};

// Deletes a key and everything under it.
LSTATUS DeleteTree(HKEY parent, const std::u16string& name) {
    HKEY key = nullptr;
    LSTATUS s = RegOpenKeyExW(parent, name.c_str(), 0, KEY_ALL_ACCESS, &key);
    // A key that is already gone counts as deleted, so registering with ForceRemove works the
    // first time too.
    if (s == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;
    if (s != ERROR_SUCCESS) return s;
    std::vector<std::u16string> children;
    // Names are collected before anything is deleted, because deleting a subkey shifts the indexes
    // that the enumeration relies on.
    for (DWORD i = 0;; ++i) {
        WCHAR buf[256];
        // Must be reset on each pass: the call replaces the buffer size with the length of the
        // name.
        DWORD n = 256;
        if (RegEnumKeyExW(key, i, buf, &n, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        children.emplace_back(buf, n);
    }
    for (const auto& c : children) {
        s = DeleteTree(key, c);
        if (s != ERROR_SUCCESS) break;
    }
    RegCloseKey(key);
    if (s != ERROR_SUCCESS) return s;
    // RegDeleteKeyW refuses a key that still has subkeys, so the children go first and the handle
    // is closed before this.
    s = RegDeleteKeyW(parent, name.c_str());
    return s == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : s;
}

LSTATUS SetData(HKEY key, LPCWSTR name, const Node& n) {
    if (n.type == u'd') {
        DWORD v = 0;
        // Decimal digits only: "42" goes 4, then 4 * 10 + 2 = 42, while a sign or a 0x prefix
        // gives ERROR_INVALID_DATA.
        for (char16_t c : n.data) {
            if (c < u'0' || c > u'9') return ERROR_INVALID_DATA;
            v = v * 10 + static_cast<DWORD>(c - u'0');
        }
        return RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);
    }
    // The size of a REG_SZ is in bytes and includes the terminator: "Both" is stored as (4 + 1) *
    // 2 = 10 bytes.
    return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(n.data.c_str()),
                          static_cast<DWORD>((n.data.size() + 1) * sizeof(WCHAR)));
}

// Works in script order and stops at the first failure; entries written before it stay in the
// registry.
LSTATUS Register(HKEY parent, const std::vector<Node>& entries) {
    for (const Node& n : entries) {
        LSTATUS s = ERROR_SUCCESS;
        if (n.isValue) {
            s = SetData(parent, n.name.c_str(), n);
        } else if (n.flag == Node::Delete) {
            s = DeleteTree(parent, n.name);
        } else {
            if (n.flag == Node::ForceRemove) s = DeleteTree(parent, n.name);
            HKEY key = nullptr;
            if (s == ERROR_SUCCESS)
                s = RegCreateKeyExW(parent, n.name.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                                    nullptr, &key, nullptr);
            // A null value name addresses the key's default value, which is where data written
            // directly after a key name goes.
            if (s == ERROR_SUCCESS && n.hasData) s = SetData(key, nullptr, n);
            if (s == ERROR_SUCCESS) s = Register(key, n.children);
            if (key) RegCloseKey(key);
        }
        if (s != ERROR_SUCCESS) return s;
    }
    return ERROR_SUCCESS;
}

// Undoes a script: listed values are deleted and keys are removed with their whole subtree,
// including subkeys the script never named. Only under a NoRemove key does it descend and treat
// the children one by one.
LSTATUS Unregister(HKEY parent, const std::vector<Node>& entries) {
    for (const Node& n : entries) {
        LSTATUS s = ERROR_SUCCESS;
        if (n.isValue) {
            s = RegDeleteValueW(parent, n.name.c_str());
        } else if (n.flag != Node::NoRemove) {
            s = DeleteTree(parent, n.name);
        } else {
            HKEY key = nullptr;
            s = RegOpenKeyExW(parent, n.name.c_str(), 0, KEY_ALL_ACCESS, &key);
            if (s == ERROR_SUCCESS) {
                s = Unregister(key, n.children);
                RegCloseKey(key);
            }
        }
        // Something already missing is no failure, so unregistering can be repeated or can follow
        // a partial registration.
        if (s != ERROR_SUCCESS && s != ERROR_FILE_NOT_FOUND) return s;
    }
    return ERROR_SUCCESS;
}

}  // namespace

HRESULT ApplyRegistryScript(std::u16string_view script, bool doRegister,
                            const std::vector<std::pair<std::u16string, std::u16string>>& replacements) {
    std::vector<Root> roots;
    try {
        // The whole script is parsed before the registry is touched, so a syntax error changes
        // nothing.
        roots = Parser(script, replacements).Parse();
    } catch (const ScriptError&) {
        return DISP_E_EXCEPTION;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    for (const Root& r : roots) {
        const LSTATUS s = doRegister ? Register(r.key, r.entries) : Unregister(r.key, r.entries);
        if (s != ERROR_SUCCESS) return HRESULT_FROM_WIN32(s);
    }
    return S_OK;
}

// ---------------------------------------------------------------- module

CComModule* CurrentModule() { return g_module.load(); }

HRESULT CComModule::Init(_ATL_OBJMAP_ENTRY* objectMap, HINSTANCE_ATL, const GUID* libid) {
    map_ = objectMap;
    if (libid) libid_ = *libid;
    g_module.store(this);
    return S_OK;
}

void CComModule::Term() {
    RevokeClassObjects();
    // The exchange clears the global only if this module is still the current one. A local copy is
    // needed because a failed exchange overwrites its expected value.
    CComModule* self = this;
    g_module.compare_exchange_strong(self, nullptr);
}

HRESULT CComModule::RegisterClassObjects(DWORD clsContext, DWORD flags) {
    if (map_ == nullptr) return S_OK;
    for (_ATL_OBJMAP_ENTRY* e = map_; e->pclsid != nullptr; ++e) {
        // An entry with a factory is already registered; skipping it lets the call be repeated,
        // for example after an earlier failure partway.
        if (e->pCF != nullptr) continue;
        IUnknown* cf = nullptr;
        HRESULT hr = e->pfnGetClassObject(IID_IUnknown, reinterpret_cast<void**>(&cf));
        if (FAILED(hr)) return hr;
        hr = CoRegisterClassObject(*e->pclsid, cf, clsContext, flags, &e->dwRegister);
        if (FAILED(hr)) {
            cf->Release();
            return hr;
        }
        // Set only after registration has succeeded, so a non-null pCF means that dwRegister is
        // valid. The entry now owns the reference until RevokeClassObjects releases it.
        e->pCF = cf;
    }
    return S_OK;
}

HRESULT CComModule::RevokeClassObjects() {
    if (map_ == nullptr) return S_OK;
    HRESULT result = S_OK;
    for (_ATL_OBJMAP_ENTRY* e = map_; e->pclsid != nullptr; ++e) {
        if (e->pCF == nullptr) continue;
        const HRESULT hr = CoRevokeClassObject(e->dwRegister);
        // Keeps the first failure but goes on, so that every factory is released and its entry
        // reset.
        if (FAILED(hr) && SUCCEEDED(result)) result = hr;
        e->pCF->Release();
        e->pCF = nullptr;
        e->dwRegister = 0;
    }
    return result;
}

// A null clsid selects every entry of the map; a clsid that matches none still returns S_OK. The
// first failing entry ends the loop without undoing earlier ones.
HRESULT CComModule::RegisterServer(BOOL, const CLSID* clsid) {
    if (map_ == nullptr) return S_OK;
    for (_ATL_OBJMAP_ENTRY* e = map_; e->pclsid != nullptr; ++e) {
        if (clsid != nullptr && *clsid != *e->pclsid) continue;
        const HRESULT hr = e->pfnUpdateRegistry(TRUE);
        if (FAILED(hr)) return hr;
    }
    return S_OK;
}

HRESULT CComModule::UnregisterServer(BOOL, const CLSID* clsid) {
    if (map_ == nullptr) return S_OK;
    for (_ATL_OBJMAP_ENTRY* e = map_; e->pclsid != nullptr; ++e) {
        if (clsid != nullptr && *clsid != *e->pclsid) continue;
        const HRESULT hr = e->pfnUpdateRegistry(FALSE);
        if (FAILED(hr)) return hr;
    }
    return S_OK;
}

// Stores its own copy of the text; a second script with the same id replaces the first.
void CComModule::AddRegistryResource(UINT id, std::u16string_view script) { scripts_[id] = std::u16string(script); }

HRESULT CComModule::UpdateRegistryFromResource(UINT id, BOOL doRegister, const _ATL_REGMAP_ENTRY* replacements) {
    auto it = scripts_.find(id);
    if (it == scripts_.end()) return E_INVALIDARG;
    // %MODULE% is offered to every script. The caller's array ends at a null szKey, and a null
    // szData counts as empty text.
    std::vector<std::pair<std::u16string, std::u16string>> repl = {{u"MODULE", modulePath_}};
    for (const _ATL_REGMAP_ENTRY* r = replacements; r != nullptr && r->szKey != nullptr; ++r)
        repl.emplace_back(r->szKey, r->szData ? r->szData : u"");
    return ApplyRegistryScript(it->second, doRegister != FALSE, repl);
}

// ---------------------------------------------------------------- class factory

HRESULT CComClassFactory::CreateInstance(IUnknown* outer, REFIID iid, void** object) {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (outer != nullptr) return CLASS_E_NOAGGREGATION;
    IUnknown* made = nullptr;
    try {
        made = create_();
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    if (made == nullptr) return E_OUTOFMEMORY;
    // The creator's reference is given up right after the query. On success the caller's reference
    // keeps the object alive; on failure this Release drops the one taken over from create_.
    const HRESULT hr = made->QueryInterface(iid, object);
    made->Release();
    return hr;
}

HRESULT CComClassFactory::LockServer(BOOL lock) {
    CComModule* m = CurrentModule();
    if (m == nullptr) return E_UNEXPECTED;
    if (lock) m->Lock();
    else m->Unlock();
    return S_OK;
}

}  // namespace com::atl
