// The module: registration and unregistration, its exports, its classes'
// creation and the about object.

#include <cstring>
#include <optional>

#include "fixture.h"
#include "mmc/winres.h"
#include "win32/inproc.h"

namespace {

using lomarintest::LomarinTest;

const char16_t kSnapin[] = u"{48B5057B-E34D-44C4-B61C-0C4DBAA7847C}";
const char16_t kModule[] = u"C:\\Program Files\\Korvel\\MPIO\\Lomarin.dll";

// A string value of a key, nullopt when the key or the value is missing.
std::optional<std::u16string> Value(HKEY root, const std::u16string& key, const char16_t* name) {
    HKEY h = nullptr;
    if (RegOpenKeyExW(root, key.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS) return std::nullopt;
    WCHAR data[512] = {};
    // One WCHAR of the buffer is held back: 1024 bytes less 2 leaves 1022 for the data. A value
    // stored without a terminator therefore still ends in one of the zeros data was filled with,
    // and a longer value fails the query and gives nullopt.
    DWORD size = sizeof data - sizeof(WCHAR), type = 0;
    const LSTATUS s = RegQueryValueExW(h, name, nullptr, &type, reinterpret_cast<LPBYTE>(data), &size);
    // Closed before the status is looked at, so a missing value does not leave the handle open;
    // the fixture's destructor reports open registry handles as failures.
    RegCloseKey(h);
    if (s != ERROR_SUCCESS) return std::nullopt;
    EXPECT_EQ(type, static_cast<DWORD>(REG_SZ)) << nt::Narrow(key);
    return std::u16string(data);
}

// Tells a key without values from a missing one, which Value cannot do: it gives nullopt for both.
bool KeyExists(HKEY root, const std::u16string& key) {
    HKEY h = nullptr;
    if (RegOpenKeyExW(root, key.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS) return false;
    RegCloseKey(h);
    return true;
}

struct Entry {
    HKEY root;
    std::u16string key;
    const char16_t* value;  // null: the default value
    std::u16string data;
};

// This prefix and the next one end in a backslash, so a subkey name such as NameSpace is appended
// directly. The class keys further down do not, and their subkeys bring their own.
const std::u16string kCM = u"Software\\Microsoft\\MMC\\NodeTypes\\{476e644a-aaff-11d0-b944-00c04fd8d5b0}\\Extensions\\";
const std::u16string kSM = u"Software\\Microsoft\\MMC\\NodeTypes\\{F15BB83B-D382-4a5e-B5E9-CC4A9CFD2FF9}\\Extensions\\";
const std::u16string kSnapinKey = u"Software\\Microsoft\\MMC\\Snapins\\{48B5057B-E34D-44C4-B61C-0C4DBAA7847C}";
const std::u16string kClass = u"CLSID\\{48B5057B-E34D-44C4-B61C-0C4DBAA7847C}";
const std::u16string kAboutClass = u"CLSID\\{9BB71DD6-866F-4CE9-9090-B1AE6B8D52CD}";

// Every key and value the two scripts write.
const std::vector<Entry>& Registered() {
    // Read in both directions: after registration each value must equal its data, and after
    // unregistration each must be missing. A value added to the registration scripts needs a row
    // here to be checked both ways.
    static const std::vector<Entry> table = {
        {HKEY_LOCAL_MACHINE, kSnapinKey, nullptr, u"MPMgmt"},
        {HKEY_LOCAL_MACHINE, kSnapinKey, u"NameString", u"Data Kaldo(R) DSM Management"},
        {HKEY_LOCAL_MACHINE, kSnapinKey, u"About", u"{9BB71DD6-866F-4CE9-9090-B1AE6B8D52CD}"},
        {HKEY_LOCAL_MACHINE, kCM + u"NameSpace", kSnapin, u"MPMgmt"},
        {HKEY_LOCAL_MACHINE, kCM + u"ContextMenu", kSnapin, u"MPMgmt"},
        {HKEY_LOCAL_MACHINE, kCM + u"PropertySheet", kSnapin, u"MPMgmt"},
        {HKEY_LOCAL_MACHINE, kCM + u"ToolBar", kSnapin, u"MPMgmt"},
        {HKEY_LOCAL_MACHINE, kSM + u"NameSpace", kSnapin, u"MPMgmt"},
        {HKEY_LOCAL_MACHINE, kSM + u"ContextMenu", kSnapin, u"MPMgmt"},
        {HKEY_LOCAL_MACHINE, kSM + u"PropertySheet", kSnapin, u"MPMgmt"},
        {HKEY_LOCAL_MACHINE, kSM + u"ToolBar", kSnapin, u"MPMgmt"},
        {HKEY_CLASSES_ROOT, u"Lomarin.MPMgmt.1", nullptr, u"MPMgmt Class"},
        {HKEY_CLASSES_ROOT, u"Lomarin.MPMgmt.1\\CLSID", nullptr, kSnapin},
        {HKEY_CLASSES_ROOT, u"Lomarin.MPMgmt", nullptr, u"MPMgmt Class"},
        {HKEY_CLASSES_ROOT, u"Lomarin.MPMgmt\\CLSID", nullptr, kSnapin},
        {HKEY_CLASSES_ROOT, u"Lomarin.MPMgmt\\CurVer", nullptr, u"Lomarin.MPMgmt.1"},
        {HKEY_CLASSES_ROOT, kClass, nullptr, u"MPMgmt Class"},
        {HKEY_CLASSES_ROOT, kClass + u"\\ProgID", nullptr, u"Lomarin.MPMgmt.1"},
        {HKEY_CLASSES_ROOT, kClass + u"\\VersionIndependentProgID", nullptr, u"Lomarin.MPMgmt"},
        {HKEY_CLASSES_ROOT, kClass + u"\\InprocServer32", nullptr, kModule},
        {HKEY_CLASSES_ROOT, kClass + u"\\InprocServer32", u"ThreadingModel", u"Apartment"},
        {HKEY_CLASSES_ROOT, kClass + u"\\TypeLib", nullptr, u"{D931E839-19AD-44AA-A45C-5BA28700443C}"},
        {HKEY_CLASSES_ROOT, u"MPMgmtAbout.1", nullptr, u"MPMgmtAbout Class"},
        {HKEY_CLASSES_ROOT, u"MPMgmtAbout.1\\CLSID", nullptr, u"{9BB71DD6-866F-4CE9-9090-B1AE6B8D52CD}"},
        {HKEY_CLASSES_ROOT, u"MPMgmtAbout.1\\CurVer", nullptr, u"MPMgmtAbout.1"},
        {HKEY_CLASSES_ROOT, kAboutClass, nullptr, u"MPMgmtAbout Class"},
        {HKEY_CLASSES_ROOT, kAboutClass + u"\\ProgID", nullptr, u"MPMgmtAbout.1"},
        {HKEY_CLASSES_ROOT, kAboutClass + u"\\VersionIndependentProgID", nullptr, u"MPMgmtAbout.1"},
        {HKEY_CLASSES_ROOT, kAboutClass + u"\\InprocServer32", nullptr, kModule},
        {HKEY_CLASSES_ROOT, kAboutClass + u"\\InprocServer32", u"ThreadingModel", u"Both"},
    };
    return table;
}

TEST_F(LomarinTest, RegistrationWritesEveryKeyAndUnregistrationRemovesAllButTheSharedKeys) {
    ASSERT_EQ(DllRegisterServer(), S_OK);
    for (const Entry& e : Registered())
        EXPECT_EQ(Value(e.root, e.key, e.value), e.data)
            << nt::Narrow(e.key) << " " << (e.value ? nt::Narrow(e.value) : "(default)");
    // Keys without values, and what an extension-only snap-in must not have.
    EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT, kAboutClass + u"\\Programmable"));
    // Together with the check before it, this proves the key is there and has no default value.
    EXPECT_EQ(Value(HKEY_CLASSES_ROOT, kAboutClass + u"\\Programmable", nullptr), std::nullopt);
    EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, kSnapinKey + u"\\StandAlone"));
    EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, kSnapinKey + u"\\NodeTypes"));
    EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, u"MPMgmtAbout"));

    // Registering again gives the same registry.
    ASSERT_EQ(DllRegisterServer(), S_OK);
    EXPECT_EQ(Value(HKEY_LOCAL_MACHINE, kSnapinKey, u"NameString"), u"Data Kaldo(R) DSM Management");

    // Another snap-in's extension value stays.
    {
        HKEY h = nullptr;
        // The value goes in between registration and unregistration, under a key the snap-in
        // shares with others. Unregistration has to delete by value name here; deleting the whole
        // key would take this one along.
        ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, (kCM + u"NameSpace").c_str(), 0, KEY_ALL_ACCESS, &h), ERROR_SUCCESS);
        const std::u16string other = u"Other";
        // The byte count includes the terminator: "Other" has 5 characters, so (5 + 1) * 2 = 12
        // bytes.
        RegSetValueExW(h, u"{00000000-0000-0000-0000-000000000001}", 0, REG_SZ,
                       reinterpret_cast<const BYTE*>(other.c_str()), static_cast<DWORD>((other.size() + 1) * 2));
        RegCloseKey(h);
    }

    ASSERT_EQ(DllUnregisterServer(), S_OK);
    // Value gives nullopt whether the key went or just the value did, so the same loop covers the
    // snap-in's own keys and the shared Extensions keys. The two loops after it tell these cases
    // apart.
    for (const Entry& e : Registered())
        EXPECT_EQ(Value(e.root, e.key, e.value), std::nullopt)
            << nt::Narrow(e.key) << " " << (e.value ? nt::Narrow(e.value) : "(default)");
    // Of these keys kSnapinKey alone lives under HKEY_LOCAL_MACHINE; the comparison in the loop
    // body picks the root by that.
    for (const std::u16string& gone : {kSnapinKey, std::u16string(u"Lomarin.MPMgmt.1"), std::u16string(u"Lomarin.MPMgmt"),
                                       kClass, std::u16string(u"MPMgmtAbout.1"), kAboutClass})
        EXPECT_FALSE(KeyExists(gone == kSnapinKey ? HKEY_LOCAL_MACHINE : HKEY_CLASSES_ROOT, gone)) << nt::Narrow(gone);
    // The keys other snap-ins share stay (NoRemove), with their values.
    for (const std::u16string& kept : {kCM + u"NameSpace", kCM + u"ContextMenu", kCM + u"PropertySheet", kCM + u"ToolBar",
                                       kSM + u"NameSpace", kSM + u"ToolBar",
                                       std::u16string(u"Software\\Microsoft\\MMC\\Snapins")})
        EXPECT_TRUE(KeyExists(HKEY_LOCAL_MACHINE, kept)) << nt::Narrow(kept);
    EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT, u"CLSID"));
    EXPECT_EQ(Value(HKEY_LOCAL_MACHINE, kCM + u"NameSpace", u"{00000000-0000-0000-0000-000000000001}"), u"Other");

    // Nothing left to remove: still the registrar's result.
    EXPECT_EQ(DllUnregisterServer(), S_OK);
}

TEST_F(LomarinTest, ClassObjectsLockTheModuleAndOnlyTheAboutObjectAggregates) {
    EXPECT_EQ(DllCanUnloadNow(), S_OK);
    com::ComPtr<IClassFactory> factory;
    // An interface id passed as the class id stands for a class the module does not have. The
    // factory pointer stays empty and is used again by the next call.
    EXPECT_EQ(DllGetClassObject(IID_IPathMgmt, IID_IClassFactory, factory.PutVoid()), CLASS_E_CLASSNOTAVAILABLE);
    ASSERT_EQ(DllGetClassObject(CLSID_MPMgmt, IID_IClassFactory, factory.PutVoid()), S_OK);
    // The factory is cached: asked again, the same object.
    com::ComPtr<IClassFactory> again;
    ASSERT_EQ(DllGetClassObject(CLSID_MPMgmt, IID_IClassFactory, again.PutVoid()), S_OK);
    EXPECT_EQ(factory.Get(), again.Get());

    // The cached factories alone do not keep the module; objects and LockServer do.
    factory.Reset();
    again.Reset();
    EXPECT_EQ(DllCanUnloadNow(), S_OK);

    ASSERT_EQ(DllGetClassObject(CLSID_MPMgmt, IID_IClassFactory, factory.PutVoid()), S_OK);
    com::ComPtr<IUnknown> outer;
    ASSERT_EQ(DllGetClassObject(CLSID_MPMgmtAbout, IID_IClassFactory, again.PutVoid()), S_OK);
    ASSERT_EQ(again->CreateInstance(nullptr, IID_IUnknown, outer.PutVoid()), S_OK);  // any object as the outer one

    IUnknown* made = nullptr;
    // The outer object is a real one, so the refusal comes from the class and not from a bad
    // argument. The null check after it shows that no half-made object is handed out with the
    // error.
    EXPECT_EQ(factory->CreateInstance(outer.Get(), IID_IUnknown, reinterpret_cast<void**>(&made)), CLASS_E_NOAGGREGATION);
    EXPECT_EQ(made, nullptr);
    com::ComPtr<IComponentData> data;
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_IComponentData, data.PutVoid()), S_OK);
    com::ComPtr<ISnapinHelp2> help;
    EXPECT_EQ(data->QueryInterface(IID_ISnapinHelp2, help.PutVoid()), S_OK);
    com::ComPtr<IExtendPropertySheet> pages;
    // The component data object does not offer the property sheet interface, although the
    // registration lists the snap-in as a property sheet extension.
    EXPECT_EQ(data->QueryInterface(IID_IExtendPropertySheet, pages.PutVoid()), E_NOINTERFACE);

    // Aggregated: the inner object's IUnknown is its own, its interfaces answer for the outer object.
    com::ComPtr<IUnknown> inner;
    // COM lets an aggregated object be created only through IID_IUnknown, because the outer object
    // needs the inner one's own, non-delegating IUnknown to control its lifetime. The same request
    // for ISnapinAbout, two lines below, is refused for that reason.
    ASSERT_EQ(again->CreateInstance(outer.Get(), IID_IUnknown, inner.PutVoid()), S_OK);
    EXPECT_NE(inner.Get(), outer.Get());
    EXPECT_EQ(again->CreateInstance(outer.Get(), IID_ISnapinAbout, reinterpret_cast<void**>(&made)), CLASS_E_NOAGGREGATION);
    com::ComPtr<ISnapinAbout> about;
    ASSERT_EQ(inner->QueryInterface(IID_ISnapinAbout, about.PutVoid()), S_OK);
    // COM identity: asked for IUnknown through one of its other interfaces, the aggregated object
    // must answer with the outer object's pointer, so that both look like one object to a client.
    com::ComPtr<IUnknown> identity;
    ASSERT_EQ(about->QueryInterface(IID_IUnknown, identity.PutVoid()), S_OK);
    EXPECT_EQ(identity.Get(), outer.Get());

    // The lock is held while the objects are released and is given back at the end. An unbalanced
    // LockServer would keep the module's lock count above zero.
    EXPECT_EQ(factory->LockServer(TRUE), S_OK);
    help.Reset();
    data.Reset();
    about.Reset();
    identity.Reset();
    inner.Reset();
    // The outer object goes last. By COM's rules an inner object keeps an uncounted pointer to its
    // outer one, so the inner object must be gone before the last outer reference is.
    outer.Reset();
    EXPECT_EQ(factory->LockServer(FALSE), S_OK);
}

// The factory pointer is held through the whole test, yet S_OK is expected twice. So a reference
// to the factory does not count against unloading, while a live object or a server lock does, and
// releasing either brings the answer back to S_OK.
TEST_F(LomarinTest, DllCanUnloadNowFollowsLiveObjectsAndServerLocks) {
    com::ComPtr<IClassFactory> factory;
    ASSERT_EQ(DllGetClassObject(CLSID_MPMgmtAbout, IID_IClassFactory, factory.PutVoid()), S_OK);
    com::ComPtr<ISnapinAbout> about;
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_ISnapinAbout, about.PutVoid()), S_OK);
    EXPECT_EQ(DllCanUnloadNow(), S_FALSE);
    about.Reset();
    EXPECT_EQ(DllCanUnloadNow(), S_OK);
    EXPECT_EQ(factory->LockServer(TRUE), S_OK);
    EXPECT_EQ(DllCanUnloadNow(), S_FALSE);
    EXPECT_EQ(factory->LockServer(FALSE), S_OK);
    EXPECT_EQ(DllCanUnloadNow(), S_OK);
}

class AboutTest : public LomarinTest {
protected:
    AboutTest() {
        // The expected failure proves that the second CoCreateInstance succeeds because of
        // DllRegisterServer and not through something left by another test. The failed call leaves
        // about empty for the next one.
        EXPECT_EQ(CoCreateInstance(CLSID_MPMgmtAbout, nullptr, CLSCTX_INPROC_SERVER, IID_ISnapinAbout, about.PutVoid()),
                  REGDB_E_CLASSNOTREG);  // not registered on this host yet
        EXPECT_EQ(DllRegisterServer(), S_OK);
        EXPECT_EQ(CoCreateInstance(CLSID_MPMgmtAbout, nullptr, CLSCTX_INPROC_SERVER, IID_ISnapinAbout, about.PutVoid()),
                  S_OK);
    }
    // The pointer has to be gone before the base destructor unloads the module and reads the leak
    // reports. The derived destructor runs first, which gives this order.
    ~AboutTest() override { about.Reset(); }

    // Takes ownership of a string the about object allocated: copies it, then frees it with
    // CoTaskMemFree. A null text gives an empty string. The caller's pointer is dangling
    // afterwards and must be filled again before it is read.
    static std::u16string Take(LPOLESTR text) {
        std::u16string out = text ? text : u"";
        CoTaskMemFree(text);
        return out;
    }

    com::ComPtr<ISnapinAbout> about;
};

TEST_F(AboutTest, TextsComeFromTheStringTableAndTheVersionResource) {
    LPOLESTR text = nullptr;
    ASSERT_EQ(about->GetSnapinDescription(&text), S_OK);
    EXPECT_NE(Take(text).find(u"Korvel"), std::u16string::npos);
    // The brand "Qor" is not the maker's: the provider is the build firm's name (string 123).
    ASSERT_EQ(about->GetProvider(&text), S_OK);
    EXPECT_EQ(Take(text), u"Qor Storage Systems, Inc.");
    ASSERT_EQ(about->GetSnapinVersion(&text), S_OK);
    EXPECT_EQ(Take(text), u"3.4.35384.2230");
}

TEST_F(AboutTest, MissingStringsAndVersionBlocksAreFailures) {
    mmc::ModuleResources* r = mmc::FindModuleResources(module);
    ASSERT_NE(r, nullptr);
    // A full copy taken before the first change. Each later variant starts from it, so the strings
    // erased below and an earlier variant's version block do not carry over to the next check.
    const mmc::ModuleResources saved = *r;

    // Changed in place through r, so the already created about object meets the missing strings:
    // 123 is read for the provider and 105 for the description.
    r->strings.erase(123);
    r->strings.erase(105);
    LPOLESTR text = nullptr;
    EXPECT_EQ(about->GetProvider(&text), E_FAIL);
    EXPECT_EQ(text, nullptr);
    EXPECT_EQ(about->GetSnapinDescription(&text), E_FAIL);
    EXPECT_EQ(text, nullptr);

    // A version resource in German only: no U.S. English Unicode block.
    mmc::ModuleResources german = saved;
    german.version->language = 0x0407;
    mmc::MapModuleResources(module, german);
    EXPECT_EQ(about->GetSnapinVersion(&text), E_FAIL);
    // No ProductVersion in the block.
    mmc::ModuleResources bare = saved;
    bare.version->strings.clear();
    mmc::MapModuleResources(module, bare);
    EXPECT_EQ(about->GetSnapinVersion(&text), E_FAIL);
    EXPECT_EQ(text, nullptr);

    // A version text longer than the 256-character buffer is cut to 255.
    mmc::ModuleResources longer = saved;
    // 300 characters do not fit a buffer of 256, of which one is the terminator, so 255 remain.
    // The call still succeeds: a long text is cut, while a missing one is an error.
    for (auto& [name, value] : longer.version->strings)
        if (name == u"ProductVersion") value = std::u16string(300, u'7');
    mmc::MapModuleResources(module, longer);
    ASSERT_EQ(about->GetSnapinVersion(&text), S_OK);
    EXPECT_EQ(Take(text), std::u16string(255, u'7'));

    // Puts the original resources back before the fixture lets go of the object and the module.
    mmc::MapModuleResources(module, saved);
}

TEST_F(AboutTest, ImagesAreGivenAndGoWithTheObject) {
    EXPECT_EQ(about->GetSnapinImage(nullptr), E_POINTER);
    HICON icon = nullptr;
    // The test does not destroy this icon or the bitmaps below: the handles stay the about
    // object's property and go with it. Freeing them here would release them twice.
    ASSERT_EQ(about->GetSnapinImage(&icon), S_OK);
    EXPECT_NE(icon, nullptr);
    HBITMAP small = nullptr, open = nullptr, large = nullptr;
    COLORREF mask = 0x123456;
    ASSERT_EQ(about->GetStaticFolderImage(&small, &open, &large, &mask), S_OK);
    EXPECT_EQ(mask, 0x123456u);  // left as the caller set it
    BITMAP b{};
    // GetObjectW gives 0 for a handle that is not a live bitmap, so this check must pass before
    // the width in b means anything.
    ASSERT_NE(GetObjectW(small, sizeof b, &b), 0);
    EXPECT_EQ(b.bmWidth, 16);
    ASSERT_NE(GetObjectW(open, sizeof b, &b), 0);
    EXPECT_EQ(b.bmWidth, 16);
    ASSERT_NE(GetObjectW(large, sizeof b, &b), 0);
    EXPECT_EQ(b.bmWidth, 32);
    EXPECT_EQ(b.bmHeight, 32);
    // The fixture checks that nothing of the window system is left once the object is gone.
}

TEST_F(LomarinTest, TheConsoleShowsTheSnapinsAboutInformation) {
    mmc::Console& c = OpenConsole();
    // The snap-in extends Computer Management, so its node is looked up below that one, which is
    // expanded before the path can be followed.
    ASSERT_EQ(c.Expand(u"Computer Management (Local)"), S_OK);
    mmc::AboutView view;
    ASSERT_EQ(c.About(u"Computer Management (Local)/Data Kaldo(R) DSM Management", &view), S_OK);
    EXPECT_EQ(view.name, u"Data Kaldo(R) DSM Management");
    EXPECT_EQ(view.provider, u"Qor Storage Systems, Inc.");
    EXPECT_EQ(view.version, u"3.4.35384.2230");
    EXPECT_TRUE(view.icon);
    EXPECT_TRUE(view.folderImages);
}

}  // namespace
