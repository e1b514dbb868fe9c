// The programs' win32 calls against an in-process host: the HBA API (as the
// path listings use it, with its more-data and stale-data answers), the
// QLogic library's NVRAM kept across a restart, ini files, files, tokens,
// the OS version, and the adapters' description.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>

#include "channel/channel.h"
#include "host/binding.h"
#include "lab/daemon/win32_calls.h"
#include "lab/hosts/host_win32.h"
#include "lab/hosts/owner.h"
#include "lab/san/hba.h"
#include "registry/registry.h"
#include "win32/hbaapi.h"
#include "win32/qlsdm.h"
#include "win32/sddl.h"
#include "win32/setupapi.h"
#include "win32/winbase.h"

namespace {

// Drives the win32 calls the way a program would and checks their return values, last-error codes
// and the files they leave behind. Each Win32Host test gets its own temporary folder and a host
// built from lab::DefaultHbas(); Build ties that host to owner_, binding_ and scope_, and the test
// then changes it through w_ and watches the calls answer differently. Calling Build again on the
// same folder plays a restart, since what the host stored there is still present. The LabHbas
// tests need no bound host: they check the adapter description as JSON, as text and as mappings
// derived from a lab's paths.
class Win32Host : public ::testing::Test {
protected:
    Win32Host() {
        static int counter = 0;
        // The process id keeps parallel test processes apart and the counter keeps fixtures within
        // one process apart: the second fixture of process 4711 gets "win32-test-4711-1".
        dir_ = std::filesystem::temp_directory_path() /
               ("win32-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
        // A killed run skips the destructor and process ids come round again, so a folder of this
        // name may exist. An old hba-nvram.json in it would be taken for this host's stored state.
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        lab::RegisterWin32Calls();
        Build(lab::DefaultHbas());
    }
    ~Win32Host() override {
        // The scope goes first, while the binding and the host it refers to still exist. w_ itself
        // lives on until the members are destroyed after this body, so the folder is removed under
        // a live host.
        scope_.reset();
        std::filesystem::remove_all(dir_);
    }
    // Replaces the host but keeps dir_, so stored state carries over. The new HostWin32 is
    // constructed before the assignment destroys the old one. If its constructor throws, w_ still
    // holds the old host but scope_ is empty, so no win32 call may follow until a later Build
    // succeeds.
    void Build(std::vector<lab::Hba> hbas) {
        // binding_ holds raw pointers to the old host, so the scope must end before that host is
        // replaced.
        scope_.reset();
        w_ = std::make_unique<lab::HostWin32>(dir_, std::move(hbas));
        // Starting from a fresh binding drops whatever the previous host's use left in it.
        binding_ = host::HostBinding{};
        binding_.name = "w";
        owner_.win32 = w_.get();
        binding_.owner = &owner_;
        binding_.privileges = w_.get();
        // Comes last because the scope is handed the address of binding_, whose fields must all be
        // set by then.
        scope_.emplace(&binding_);
    }
    // The cast is unchecked: F must be the function type that belongs to the name. A missing entry
    // point comes back as a null pointer, so callers test the result before calling through it.
    template <typename F>
    F Proc(HMODULE m, const char* name) {
        return reinterpret_cast<F>(GetProcAddress(m, name));
    }

    std::filesystem::path dir_;
    std::unique_ptr<lab::HostWin32> w_;
    // Carries a plain pointer to the host in w_ and does not own it; Build must refresh it
    // whenever w_ changes.
    lab::HostOwner owner_;
    host::HostBinding binding_;
    // Declared last so that it is destroyed first, before the binding, owner and host it depends
    // on. It is optional because Build has to end one scope before it can open the next.
    std::optional<host::HostScope> scope_;
};

TEST_F(Win32Host, HbaApiAdaptersAndPorts) {
    // A full path in capitals must find the same library that the other tests load as plain
    // "hbaapi.dll".
    HMODULE m = LoadLibraryW(u"C:\\Windows\\System32\\HBAAPI.DLL");
    ASSERT_NE(m, nullptr);
    auto count = Proc<HBA_GetNumberOfAdaptersFunc>(m, "HBA_GetNumberOfAdapters");
    auto name = Proc<HBA_GetAdapterNameFunc>(m, "HBA_GetAdapterName");
    auto open = Proc<HBA_OpenAdapterFunc>(m, "HBA_OpenAdapter");
    auto attrs = Proc<HBA_GetAdapterAttributesFunc>(m, "HBA_GetAdapterAttributes");
    auto port = Proc<HBA_GetAdapterPortAttributesFunc>(m, "HBA_GetAdapterPortAttributes");
    auto byWwn = Proc<HBA_GetPortAttributesByWWNFunc>(m, "HBA_GetPortAttributesByWWN");
    ASSERT_TRUE(count && name && open && attrs && port && byWwn);
    EXPECT_EQ(Proc<HBA_LoadLibraryFunc>(m, "HBA_LoadLibrary")(), HBA_STATUS_OK);
    ASSERT_EQ(count(), 2u);

    char adapter[256];
    // Adapter indexes start at 0, so with two adapters 1 is the last valid index and 2 is refused
    // below.
    ASSERT_EQ(name(1, adapter), HBA_STATUS_OK);
    EXPECT_STREQ(adapter, "QLogic-QX2460-1");
    EXPECT_EQ(name(2, adapter), HBA_STATUS_ERROR_ILLEGAL_INDEX);
    HBA_HANDLE h = open(adapter);
    ASSERT_NE(h, 0u);
    // The open call returns only a handle, with 0 for failure, so the reason has to travel through
    // the last error. Success must therefore leave it at 0.
    EXPECT_EQ(GetLastError(), 0u);
    char missing[] = "nope";
    EXPECT_EQ(open(missing), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));

    HBA_ADAPTERATTRIBUTES a;
    ASSERT_EQ(attrs(h, &a), HBA_STATUS_OK);
    EXPECT_STREQ(a.Manufacturer, "QLogic Corporation");
    EXPECT_STREQ(a.DriverName, "qlxport");
    EXPECT_EQ(a.NumberOfPorts, 1u);
    EXPECT_EQ(lab::WwnToString(std::to_array(a.NodeWWN.wwn)), "20:00:00:11:6a:30:20:01");

    HBA_PORTATTRIBUTES p;
    ASSERT_EQ(port(h, 0, &p), HBA_STATUS_OK);
    EXPECT_STREQ(p.OSDeviceName, "\\\\.\\Scsi3:");
    EXPECT_EQ(lab::WwnToString(std::to_array(p.PortWWN.wwn)), "21:00:00:11:6a:30:20:01");
    // The adapter reports one port, so index 0 is the only valid one.
    EXPECT_EQ(port(h, 1, &p), HBA_STATUS_ERROR_ILLEGAL_INDEX);
    HBA_PORTATTRIBUTES q;
    // Looking up port 0 by its own WWN must lead back to the same port, which the device name
    // confirms.
    EXPECT_EQ(byWwn(h, p.PortWWN, &q), HBA_STATUS_OK);
    EXPECT_STREQ(q.OSDeviceName, p.OSDeviceName);
    EXPECT_EQ(attrs(0x1234, &a), HBA_STATUS_ERROR_INVALID_HANDLE);
    EXPECT_TRUE(FreeLibrary(m));
}

TEST_F(Win32Host, FcpTargetMappingWithMoreDataAndStaleData) {
    std::vector<lab::FcpMapping> maps;
    // 1500 entries overflow the 1024-entry buffer used first. Eight LUNs per target make every
    // entry predictable: entry 1499 is target 1499 / 8 = 187, LUN 1499 % 8 = 3.
    for (uint32_t i = 0; i < 1500; ++i) {
        lab::FcpMapping fm;
        fm.osDeviceName = "\\\\.\\PhysicalDrive" + std::to_string(i);
        fm.bus = 0;
        fm.target = i / 8;
        fm.lun = i % 8;
        // The LUN number sits in the top 16 bits of the 64-bit FCP LUN, so LUN 3 becomes
        // 0x0003000000000000.
        fm.fcpLun = static_cast<uint64_t>(i % 8) << 48;
        maps.push_back(fm);
    }
    // The source captures maps by reference and stays with the host, which outlives this test
    // body; nothing may ask for mappings once the body has returned. Only the Emulex adapter gets
    // entries.
    w_->SetMappingSource([&](const lab::Hba& hba) {
        return hba.name == "Emulex-XE1102-0" ? maps : std::vector<lab::FcpMapping>{};
    });
    HMODULE m = LoadLibraryW(u"hbaapi.dll");
    auto open = Proc<HBA_OpenAdapterFunc>(m, "HBA_OpenAdapter");
    auto get = Proc<HBA_GetFcpTargetMappingFunc>(m, "HBA_GetFcpTargetMapping");
    auto refresh = Proc<HBA_RefreshInformationFunc>(m, "HBA_RefreshInformation");
    auto attrs = Proc<HBA_GetAdapterAttributesFunc>(m, "HBA_GetAdapterAttributes");
    char name[] = "Emulex-XE1102-0";
    HBA_HANDLE h = open(name);

    std::vector<uint8_t> small(HbaFcpTargetMappingSize(1024));
    auto* map = reinterpret_cast<HBA_FCPTARGETMAPPING*>(small.data());
    // NumberOfEntries works both ways: going in it is the room in the buffer, coming out it is the
    // total available. The failed call thus tells the caller to allocate for 1500 and ask again.
    map->NumberOfEntries = 1024;
    EXPECT_EQ(get(h, map), HBA_STATUS_ERROR_MORE_DATA);
    EXPECT_EQ(map->NumberOfEntries, 1500u);
    std::vector<uint8_t> big(HbaFcpTargetMappingSize(1500));
    map = reinterpret_cast<HBA_FCPTARGETMAPPING*>(big.data());
    map->NumberOfEntries = 1500;
    ASSERT_EQ(get(h, map), HBA_STATUS_OK);
    EXPECT_EQ(map->NumberOfEntries, 1500u);
    EXPECT_STREQ(map->entry[1499].ScsiId.OSDeviceName, "\\\\.\\PhysicalDrive1499");
    EXPECT_EQ(map->entry[1499].ScsiId.ScsiTargetNumber, 187u);
    EXPECT_EQ(map->entry[1499].ScsiId.ScsiOSLun, 3u);

    // Stale data answers as often as injected, then the real answer.
    w_->SetHbaFault(name, {.attributesStatus = HBA_STATUS_ERROR_STALE_DATA, .attributesCount = 3,
                           .mappingStatus = HBA_STATUS_ERROR_NOT_SUPPORTED});
    HBA_ADAPTERATTRIBUTES a;
    // Three rounds match attributesCount. Refreshing does not clear the injected fault; only the
    // answers use it up, so the fourth attributes call succeeds.
    for (int i = 0; i < 3; ++i) {
        refresh(h);
        EXPECT_EQ(attrs(h, &a), HBA_STATUS_ERROR_STALE_DATA);
    }
    EXPECT_EQ(attrs(h, &a), HBA_STATUS_OK);
    // The mapping fault was set without a count, and it still holds on the second call.
    EXPECT_EQ(get(h, map), HBA_STATUS_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(get(h, map), HBA_STATUS_ERROR_NOT_SUPPORTED);
    FreeLibrary(m);
}

TEST_F(Win32Host, LibrariesAndEntryPointsPerHost) {
    // The flag says whether the library loads, and the list names entry points it lacks. The name
    // is matched without regard to case, as the load below spells it differently.
    w_->SetLibrary("HBAAPI.dll", {true, {"HBA_GetAdapterName"}});
    HMODULE m = LoadLibraryW(u"hbaapi.dll");
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(GetProcAddress(m, "HBA_GetAdapterName"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
    EXPECT_NE(GetProcAddress(m, "HBA_OpenAdapter"), nullptr);
    FreeLibrary(m);
    w_->SetLibrary("hbaapi.dll", {false, {}});
    EXPECT_EQ(LoadLibraryW(u"hbaapi.dll"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
    EXPECT_EQ(LoadLibraryW(u"unknown.dll"), nullptr);
    // The address of a local variable stands for a handle no load returned; it must be refused,
    // not followed.
    EXPECT_FALSE(FreeLibrary(reinterpret_cast<HMODULE>(&m)));
}

TEST_F(Win32Host, QLogicNvramSurvivesARestart) {
    HMODULE m = LoadLibraryW(u"QLSDM.DLL");
    auto openDev = Proc<SDOpenDeviceFunc>(m, "SDOpenDevice");
    auto closeDev = Proc<SDCloseDeviceFunc>(m, "SDCloseDevice");
    auto getNv = Proc<SDGetNVRamFunc>(m, "SDGetNVRam");
    auto update = Proc<SDUpdateNVRamFunc>(m, "SDUpdateNVRam");
    auto getVar = Proc<SDGetVariableValueFunc>(m, "SDGetVariableValue");
    auto setVar = Proc<SDSetVariableValueFunc>(m, "SDSetVariableValue");
    SD_UINT32 h = 0;
    ASSERT_EQ(openDev(0, &h), SDM_STATUS_OK);
    // Starts at 1 so that the check for 0 proves the failed open cleared the output.
    SD_UINT32 none = 1;
    // Only the QLogic adapter counts as a device for this library, so index 1 is already past the
    // end although the host has two adapters.
    EXPECT_EQ(openDev(1, &none), SDM_STATUS_NO_MORE_INSTANCES);
    EXPECT_EQ(none, 0u);
    UCHAR image[512] = {};
    ASSERT_EQ(getNv(h, 0, SDM_NVRAM_PARAMETERS, image, 512), SDM_STATUS_OK);
    EXPECT_EQ(getVar(h, image, SDM_VARIABLE_LINK_DOWN_TIMEOUT), 30u);
    // Changes the caller's image only. The host's NVRAM keeps its old value until an update call
    // with the right mode and full size writes the image back.
    EXPECT_EQ(setVar(h, image, SDM_VARIABLE_LINK_DOWN_TIMEOUT, 7), SDM_STATUS_OK);
    EXPECT_EQ(setVar(h, image, 1234, 7), SDM_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(update(h, 0, SDM_NVRAM_UPDATE, image, 256), SDM_STATUS_INVALID_PARAMETER);  // chip 2432 holds 512
    EXPECT_EQ(update(h, 0, SDM_NVRAM_PARAMETERS, image, 512), SDM_STATUS_INVALID_PARAMETER);
    ASSERT_EQ(update(h, 0, SDM_NVRAM_UPDATE, image, 512), SDM_STATUS_OK);
    EXPECT_EQ(closeDev(h), SDM_STATUS_OK);
    EXPECT_EQ(closeDev(h), SDM_STATUS_INVALID_HANDLE);
    // Closing the same handle twice must not upset the count of open handles.
    EXPECT_EQ(w_->OpenQlsdmHandles(), 0u);
    FreeLibrary(m);

    // The description passed in again carries the default timeout of 30, so reading 7 afterwards
    // shows that the stored NVRAM wins over the description.
    Build(lab::DefaultHbas());  // the host restarts with its description
    uint32_t v = 0;
    lab::nvram::GetVariable(w_->Hbas()[1].ports[0].nvram, lab::nvram::kLinkDownTimeOut, v);
    EXPECT_EQ(v, 7u);
    // The temporary stream closes at the end of the statement, so the broken text is on disk
    // before Build reads it. A damaged store must raise an error rather than quietly fall back to
    // the defaults.
    std::ofstream(dir_ / "hba-nvram.json") << "{ not json";
    EXPECT_THROW(Build(lab::DefaultHbas()), std::runtime_error);
}

TEST_F(Win32Host, IniFilesAsTheProfileFunctionsReadThem) {
    // The text packs the awkward cases together: a byte order mark, a comment, blanks inside the
    // section brackets and around the key, and a quoted value with a trailing blank.
    std::ofstream(dir_ / "t.ini") << "\xEF\xBB\xBF; comment\n[ Sec ]\n key = \"quoted value\" \nNum=-5\nBig=42abc\n"
                                     "[Other]\nkey=other\n";
    char buf[64];
    EXPECT_EQ(GetPrivateProfileStringA("sec", "KEY", "d", buf, sizeof buf, ".\\t.ini"), 12u);
    EXPECT_STREQ(buf, "quoted value");
    // A size of 6 leaves room for five characters and the terminator, and the return value counts
    // only the characters.
    EXPECT_EQ(GetPrivateProfileStringA("sec", "KEY", "d", buf, 6, ".\\t.ini"), 5u);
    EXPECT_STREQ(buf, "quote");
    EXPECT_EQ(GetPrivateProfileStringA("sec", "none", "dflt", buf, sizeof buf, "t.ini"), 4u);
    EXPECT_STREQ(buf, "dflt");
    // The function returns an unsigned number, so the cast is needed to see -5.
    EXPECT_EQ(static_cast<int>(GetPrivateProfileIntA("Sec", "Num", 9, ".\\t.ini")), -5);
    // Reading stops at the first character that is not a digit, so "42abc" gives 42.
    EXPECT_EQ(GetPrivateProfileIntA("Sec", "Big", 9, ".\\t.ini"), 42u);
    // The key exists but its value "other" has no digits, which gives 0. The default of 9 is for a
    // key or file that is not found.
    EXPECT_EQ(GetPrivateProfileIntW(u"Other", u"key", 9, u".\\t.ini"), 0u);
    EXPECT_EQ(GetPrivateProfileIntA("Sec", "Num", 9, ".\\missing.ini"), 9u);
    EXPECT_EQ(GetPrivateProfileIntA("Sec", "Num", 9, "..\\t.ini"), 9u);  // outside the host: not read
    WCHAR wbuf[64];
    // Drive C is a folder inside the host's folder, so this path would lead back to the real
    // t.ini, where the key has a value. The empty result shows that climbing above the drive is
    // refused.
    EXPECT_EQ(GetPrivateProfileStringW(u"Other", u"key", u"", wbuf, 64, u"C:\\..\\t.ini"), 0u);
}

TEST_F(Win32Host, FilesLieInTheHostsFolder) {
    std::ofstream(dir_ / "a.txt") << "a";
    EXPECT_TRUE(MoveFileExW(u".\\a.txt", u"b.txt", 0));
    EXPECT_TRUE(std::filesystem::exists(dir_ / "b.txt"));
    std::ofstream(dir_ / "a.txt") << "a2";
    // Without the replace flag an existing target blocks the move, and a.txt must stay for the
    // next call to move.
    EXPECT_FALSE(MoveFileExW(u"a.txt", u"b.txt", 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    EXPECT_TRUE(MoveFileExW(u"a.txt", u"b.txt", MOVEFILE_REPLACE_EXISTING));
    EXPECT_EQ(GetFileAttributesW(u"b.txt"), FILE_ATTRIBUTE_NORMAL);
    EXPECT_TRUE(DeleteFileW(u"b.txt"));
    EXPECT_FALSE(DeleteFileW(u"b.txt"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    // A path that leaves the host's folder is denied outright, which differs from the not-found
    // answer for a missing file inside it.
    EXPECT_FALSE(DeleteFileW(u"..\\..\\etc\\passwd"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    uint32_t error = 0;
    // The drive letter becomes a plain folder without its colon, so paths on a drive stay under
    // dir_.
    EXPECT_EQ(w_->ResolvePath(u"C:\\Program Files\\x.ini", &error), dir_ / "C" / "Program Files" / "x.ini");
    EXPECT_EQ(error, 0u);
}

TEST_F(Win32Host, ADescriptorGivesANewFileItsModeAndALinkIsOpenedAsItself) {
    namespace fs = std::filesystem;
    // Rows pair a descriptor with the file mode it should give. Grants to BA, SY or OW show up as
    // owner bits, and a read grant to WD as group and other read. In the third row the deny for WD
    // leaves group and others nothing, despite the grant to BU. The refused rows have an unknown
    // trustee, an inheritance flag, a missing bracket, an extra field, an audit list and no text.
    const struct {
        const char16_t* text;
        DWORD error;  // 0: accepted, with `mode`
        fs::perms mode;
    } cases[] = {
        {u"D:P(A;;FA;;;BA)(A;;FA;;;SY)", 0, fs::perms::owner_read | fs::perms::owner_write},
        {u"D:(A;;FA;;;BA)(A;;FR;;;WD)", 0,
         fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read},
        {u"O:BAG:SYD:AI(A;;0x1F01FF;;;BA)(A;;0x120089;;;BU)(D;;FR;;;WD)", 0,
         fs::perms::owner_read | fs::perms::owner_write},
        {u"D:(A;;FR;;;OW)", 0, fs::perms::owner_read},
        {u"D:(A;;FA;;;XX)", ERROR_INVALID_SECURITY_DESCR, {}},
        {u"D:(A;OI;FA;;;BA)", ERROR_INVALID_SECURITY_DESCR, {}},
        {u"D:(A;;FA;;;BA", ERROR_INVALID_SECURITY_DESCR, {}},
        {u"D:(A;;FA;;;BA;x)", ERROR_INVALID_SECURITY_DESCR, {}},
        {u"S:(AU;;FA;;;WD)", ERROR_INVALID_SECURITY_DESCR, {}},
        {u"", ERROR_INVALID_SECURITY_DESCR, {}},
    };
    int n = 0;
    for (const auto& c : cases) {
        PSECURITY_DESCRIPTOR d = nullptr;
        const BOOL ok = ConvertStringSecurityDescriptorToSecurityDescriptorW(c.text, SDDL_REVISION_1, &d, nullptr);
        ASSERT_EQ(ok != FALSE, c.error == 0) << nt::Narrow(c.text);
        if (!ok) {
            EXPECT_EQ(GetLastError(), c.error) << nt::Narrow(c.text);
            continue;
        }
        SECURITY_ATTRIBUTES sa{sizeof sa, d, FALSE};
        // Each accepted row needs a new name, because the descriptor sets the mode only when the
        // file is made and OPEN_ALWAYS would just open an existing one.
        const std::u16string name = u"made" + nt::Widen(std::to_string(++n)) + u".txt";
        HANDLE h = CreateFileW(name.c_str(), FILE_APPEND_DATA, 0, &sa, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        // Freed before the assertion, so a failed create does not leak the descriptor.
        LocalFree(d);
        ASSERT_NE(h, INVALID_HANDLE_VALUE) << nt::Narrow(c.text);
        CloseHandle(h);
        EXPECT_EQ(fs::status(dir_ / nt::Narrow(name)).permissions() & fs::perms::all, c.mode) << nt::Narrow(c.text);
    }
    PSECURITY_DESCRIPTOR d = nullptr;
    EXPECT_FALSE(ConvertStringSecurityDescriptorToSecurityDescriptorW(u"D:", 2, &d, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_UNKNOWN_REVISION));
    // A zeroed buffer that did not come from the conversion call must be recognised and refused.
    char notADescriptor[64] = {};
    SECURITY_ATTRIBUTES bad{sizeof bad, notADescriptor, FALSE};
    EXPECT_EQ(CreateFileW(u"bad.txt", FILE_APPEND_DATA, 0, &bad, OPEN_ALWAYS, 0, nullptr), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_SECURITY_DESCR));

    // A link opened as itself: seen as one, written to by nobody, and what it
    // names neither made nor changed; followed, it is the file it names.
    std::ofstream(dir_ / "target.txt") << "t";
    fs::create_symlink(dir_ / "target.txt", dir_ / "link.txt");
    HANDLE h = CreateFileW(u"link.txt", FILE_APPEND_DATA, 0, nullptr, OPEN_ALWAYS, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    BY_HANDLE_FILE_INFORMATION info{};
    ASSERT_TRUE(GetFileInformationByHandle(h, &info));
    EXPECT_EQ(info.dwFileAttributes, FILE_ATTRIBUTE_REPARSE_POINT);
    DWORD written = 0;
    // The handle stands for the link itself, so there is no file content to append to.
    EXPECT_FALSE(WriteFile(h, "x", 1, &written, nullptr));
    CloseHandle(h);
    h = CreateFileW(u"link.txt", FILE_APPEND_DATA, 0, nullptr, OPEN_ALWAYS, 0, nullptr);
    ASSERT_TRUE(GetFileInformationByHandle(h, &info));
    EXPECT_EQ(info.dwFileAttributes, FILE_ATTRIBUTE_NORMAL);
    // The size is still the one byte "t", so the refused write did not reach the target.
    EXPECT_EQ(info.nFileSizeLow, 1u);
    CloseHandle(h);
    // A link put in a plain file's place after it was opened is not written through.
    h = CreateFileW(u"plain.txt", FILE_APPEND_DATA, 0, nullptr, OPEN_ALWAYS, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // The swap happens while h is open: the name now leads to target.txt, and the write has to
    // notice that.
    fs::remove(dir_ / "plain.txt");
    fs::create_symlink(dir_ / "target.txt", dir_ / "plain.txt");
    EXPECT_FALSE(WriteFile(h, "x", 1, &written, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CANT_RESOLVE_FILENAME));
    CloseHandle(h);
    // Reading the target directly settles it: neither refused write changed its content.
    std::ifstream in(dir_ / "target.txt");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "t");
}

TEST_F(Win32Host, TokenPrivilegesAndVersion) {
    HANDLE token = nullptr;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token));
    TOKEN_PRIVILEGES tp{};
    tp.PrivilegeCount = 1;
    ASSERT_TRUE(LookupPrivilegeValueW(nullptr, SE_BACKUP_NAME, &tp.Privileges[0].Luid));
    tp.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    EXPECT_TRUE(AdjustTokenPrivileges(token, FALSE, &tp, sizeof tp, nullptr, nullptr));
    // AdjustTokenPrivileges returns TRUE even when it could not assign a privilege, so only the
    // last error tells the cases apart: 0 here, ERROR_NOT_ALL_ASSIGNED further down.
    EXPECT_EQ(GetLastError(), 0u);
    EXPECT_TRUE(win32::IsPrivilegeEnabled(SE_BACKUP_NAME));
    tp.Privileges[0].Attributes = 0;
    AdjustTokenPrivileges(token, FALSE, &tp, sizeof tp, nullptr, nullptr);
    EXPECT_FALSE(win32::IsPrivilegeEnabled(SE_BACKUP_NAME));
    // A privilege the token does not hold stays off.
    w_->SetPrivilegeHeld("SeBackupPrivilege", false);
    tp.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    EXPECT_TRUE(AdjustTokenPrivileges(token, FALSE, &tp, sizeof tp, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ALL_ASSIGNED));
    EXPECT_FALSE(win32::IsPrivilegeEnabled(SE_BACKUP_NAME));
    LUID luid;
    EXPECT_FALSE(LookupPrivilegeValueW(nullptr, u"SeNoSuchPrivilege", &luid));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_SUCH_PRIVILEGE));
    EXPECT_TRUE(CloseHandle(token));
    EXPECT_FALSE(CloseHandle(token));

    OSVERSIONINFOW v{};
    // The structure is zeroed, so its size field is 0 and the call refuses it. Callers must fill
    // in the size first.
    EXPECT_FALSE(GetVersionExW(&v));
    v.dwOSVersionInfoSize = sizeof v;
    w_->SetOsVersion({5, 2, 3790, "Service Pack 2"});
    ASSERT_TRUE(GetVersionExW(&v));
    EXPECT_EQ(v.dwMajorVersion, 5u);
    EXPECT_EQ(v.dwMinorVersion, 2u);
    EXPECT_EQ(v.dwBuildNumber, 3790u);
    EXPECT_EQ(std::u16string(v.szCSDVersion), u"Service Pack 2");
}

TEST_F(Win32Host, DeviceListPropertyBuffers) {
    w_->AddDevice(lab::MpioBusDevice(5));
    // With no class given, DIGCF_ALLCLASSES is needed, and the enumerator name does the narrowing.
    HDEVINFO set = SetupDiGetClassDevsW(nullptr, u"root\\mpio", nullptr, DIGCF_ALLCLASSES);
    ASSERT_NE(set, INVALID_HANDLE_VALUE);
    SP_DEVINFO_DATA d{};
    d.cbSize = sizeof d;
    ASSERT_TRUE(SetupDiEnumDeviceInfo(set, 0, &d));
    DWORD type = 0, need = 0;
    // The first call passes no buffer, just to learn the size in bytes.
    EXPECT_FALSE(SetupDiGetDeviceRegistryPropertyW(set, &d, SPDRP_HARDWAREID, &type, nullptr, 0, &need));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    // "Detected\MPIO" has 13 characters; one terminator ends the string and another ends the list,
    // so 15 UTF-16 units take 30 bytes.
    EXPECT_EQ(need, (13u + 1 + 1) * 2);
    std::vector<BYTE> buf(need);
    EXPECT_TRUE(SetupDiGetDeviceRegistryPropertyW(set, &d, SPDRP_HARDWAREID, &type, buf.data(), need, &need));
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(buf.data())), u"Detected\\MPIO");
    EXPECT_FALSE(SetupDiEnumDeviceInfo(set, 1, &d));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
    EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
}

// ---------------------------------------------------------------- the description

TEST(LabHbas, JsonRoundTripAndErrors) {
    auto hbas = lab::DefaultHbas();
    // The added mapping gives the round trip a nested entry to carry, including a 64-bit FCP LUN.
    hbas[0].ports[0].mappings.push_back({"\\\\.\\PhysicalDrive1", 0, 3, 1, 0x10200, {}, {}, 1ull << 48});
    auto back = lab::ParseHbas(lab::HbasToJson(hbas));
    EXPECT_EQ(back, hbas);
    EXPECT_TRUE(back[0].IsEmulex());
    EXPECT_TRUE(back[1].IsQLogic());

    // A QLogic port without an image gets one with its settings.
    auto j = nlohmann::json::parse(R"([{"manufacturer": "QLogic Corp", "model": "Q", "nodeWwn": "2000000000000001",
        "chipModel": 2312, "ports": [{"portWwn": "21:00:00:00:00:00:00:01", "linkDownTimeOut": 60}]}])");
    auto q = lab::ParseHbas(j);
    // A missing name is built from the manufacturer's first word, the model and the adapter's
    // index.
    EXPECT_EQ(q[0].name, "QLogic-Q-0");
    // The image size follows the chip: 256 bytes for a 2312, against 512 for the 2432.
    EXPECT_EQ(q[0].ports[0].nvram.size(), 256u);
    uint32_t v = 0;
    EXPECT_TRUE(lab::nvram::GetVariable(q[0].ports[0].nvram, lab::nvram::kLinkDownTimeOut, v));
    EXPECT_EQ(v, 60u);

    // Each text is valid JSON with one fault: not an array, no manufacturer, a WWN of 14 digits
    // instead of 16, no ports, an image of two bytes where the chip needs 512, and a repeated
    // adapter name. The JSON library's own exceptions do not derive from std::runtime_error, so
    // they would fail this check if they escaped.
    for (const char* bad : {
             R"({"x": 1})",
             R"([{"model": "Q", "nodeWwn": "2000000000000001", "ports": [{"portWwn": "2100000000000001"}]}])",
             R"([{"manufacturer": "E", "nodeWwn": "20000000000001", "ports": [{"portWwn": "2100000000000001"}]}])",
             R"([{"manufacturer": "E", "nodeWwn": "2000000000000001", "ports": []}])",
             R"([{"manufacturer": "QLogic", "chipModel": 2432, "nodeWwn": "2000000000000001",
                  "ports": [{"portWwn": "2100000000000001", "nvram": "00ff"}]}])",
             R"([{"name": "a", "manufacturer": "E", "nodeWwn": "2000000000000001", "ports": [{"portWwn": "2100000000000001"}]},
                 {"name": "a", "manufacturer": "E", "nodeWwn": "2000000000000002", "ports": [{"portWwn": "2100000000000002"}]}])",
         })
        EXPECT_THROW(lab::ParseHbas(nlohmann::json::parse(bad)), std::runtime_error) << bad;
}

TEST(LabHbas, FormatShowsWhatAPersonChecks) {
    // The second argument adds registry settings by adapter name; the adapters' own data does not
    // contain them.
    auto text = lab::FormatHbas(lab::DefaultHbas(),
                                {{"Emulex-XE1102-0", {{"driverParameter", "LinkTimeOut=5;NodeTimeOut=120;"}}}});
    EXPECT_NE(text.find("Emulex-XE1102-0: Emulex Corporation XE1102"), std::string::npos);
    EXPECT_NE(text.find("registry DriverParameter=\"LinkTimeOut=5;NodeTimeOut=120;\""), std::string::npos);
    EXPECT_NE(text.find("NVRAM LinkDownTimeOut=30 PortDownRetryCount=30"), std::string::npos);
    EXPECT_NE(text.find("chip 2432 (family 1, NVRAM 512 bytes)"), std::string::npos);
}

}  // namespace

#include "lab/san/description.h"
#include "lab/san/san.h"

namespace {

// The default lab's paths give each adapter the targets its port reaches.
TEST(LabHbas, MappingsFromTheLabsPaths) {
    lab::LabDescription d = lab::DefaultDescription();
    lab::San san(d);
    auto paths = san.PathsOf(d.hosts[0].name);
    size_t total = 0;
    for (const auto& hba : d.hosts[0].hbas) {
        auto maps = lab::FcpMappingsOf(hba, paths);
        EXPECT_FALSE(maps.empty()) << hba.name;
        total += maps.size();
        for (const auto& m : maps) EXPECT_EQ(m.fcpLun, static_cast<uint64_t>(m.lun) << 48);
    }
    size_t fcp = 0;
    // iSCSI paths have no FCP mapping, so only the others count. Comparing the totals catches a
    // path that was dropped or given to two adapters.
    for (auto* p : paths) fcp += p->description().IsIscsi() ? 0 : 1;
    EXPECT_EQ(total, fcp);
}

}  // namespace
