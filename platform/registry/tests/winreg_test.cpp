// The programs' registry calls, through the channel in process and over a socket.

#include <stdlib.h>

#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "channel/server.h"
#include "kernel/scoped_env.h"
#include "fixture.h"
#include "registry/wdmreg.h"
#include "registry/winreg.h"

namespace {

// The kernel-side spelling of the key that programs open as
// SYSTEM\CurrentControlSet\Services\Tarnwell under HKEY_LOCAL_MACHINE. Tests write through one
// spelling and read through the other, so both must keep naming the same key.
const char kServiceA[] = "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Tarnwell";

// Each test runs on the reg, host and folder that RegistryHost supplies. The constructor registers
// the calls before a test body makes its first one.
class WinReg : public regtest::RegistryHost {
protected:
    WinReg() { registry::RegisterCalls(); }

    // Makes or opens a key under HKEY_LOCAL_MACHINE with full access. A failure is recorded but
    // does not stop the test, and the handle is the caller's to close.
    HKEY Create(const char16_t* sub, DWORD* disposition = nullptr) {
        HKEY k = nullptr;
        EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, sub, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                                  nullptr, &k, disposition),
                  ERROR_SUCCESS);
        return k;
    }
};

TEST_F(WinReg, ProgramsAndTheKernelShareTheTree) {
    DWORD disposition = 0;
    HKEY k = Create(u"SYSTEM\\CurrentControlSet\\Services\\Tarnwell", &disposition);  // makes every missing key
    EXPECT_EQ(disposition, static_cast<DWORD>(REG_CREATED_NEW_KEY));
    DWORD one = 1;
    EXPECT_EQ(RegSetValueExW(k, u"DriverRequiredReboot", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), 4),
              ERROR_SUCCESS);
    EXPECT_EQ(RegCloseKey(k), ERROR_SUCCESS);
    // No key is opened between the two closes, so the second one meets a handle value that is no
    // longer in use.
    EXPECT_EQ(RegCloseKey(k), ERROR_INVALID_HANDLE);
    // Read back in another case than it was written, since value names ignore case.
    EXPECT_EQ(reg.GetDword(kServiceA, "driverrequiredreboot"), 1u);

    // The kernel's write is what the program reads.
    reg.SetString(kServiceA, "ImagePath", "tarnwell.exe");
    HKEY r;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"system\\currentcontrolset\\services\\TARNWELL", 0, KEY_READ, &r),
              ERROR_SUCCESS);
    // A null data pointer asks only for type and size. The size is in bytes and counts the NUL:
    // "tarnwell.exe" is 12 characters, so (12 + 1) * 2 = 26.
    DWORD type = 0, size = 0;
    EXPECT_EQ(RegQueryValueExW(r, u"ImagePath", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
    EXPECT_EQ(size, 26u);
    WCHAR small[4];
    // The size goes in as the capacity, 8 bytes here, and comes back as the 26 bytes needed, even
    // though the call fails.
    DWORD smallSize = sizeof small;
    EXPECT_EQ(RegQueryValueExW(r, u"ImagePath", nullptr, &type, reinterpret_cast<BYTE*>(small), &smallSize),
              ERROR_MORE_DATA);
    EXPECT_EQ(smallSize, 26u);
    WCHAR text[32];
    // Set again because size still holds 26 from the first query, and the call takes it as the
    // capacity of the buffer.
    size = sizeof text;
    EXPECT_EQ(RegQueryValueExW(r, u"ImagePath", nullptr, &type, reinterpret_cast<BYTE*>(text), &size), ERROR_SUCCESS);
    EXPECT_EQ(std::u16string(text), u"tarnwell.exe");
    EXPECT_EQ(RegQueryValueExW(r, u"Missing", nullptr, &type, nullptr, &size), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegSetValueExW(r, u"X", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), 4), ERROR_ACCESS_DENIED);
    RegCloseKey(r);

    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\Nope", 0, KEY_READ, &r), ERROR_FILE_NOT_FOUND);
    // The failed open clears the output. Until then r held the handle closed just above.
    EXPECT_EQ(r, nullptr);
    // Values straight on a predefined key.
    EXPECT_EQ(RegQueryValueExW(HKEY_LOCAL_MACHINE, u"Nothing", nullptr, nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);
}

TEST_F(WinReg, EnumerationAndDeletion) {
    HKEY k = Create(u"SOFTWARE\\Kaldo");
    for (const char16_t* sub : {u"b", u"A", u"c"}) {
        HKEY s;
        ASSERT_EQ(RegCreateKeyExW(k, sub, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &s, nullptr), ERROR_SUCCESS);
        RegCloseKey(s);
    }
    std::vector<std::u16string> names;
    // Any status but success or the end of the list leaves the test through the ASSERT, so the
    // loop can't run on.
    for (DWORD i = 0;; ++i) {
        WCHAR name[16];
        // Reset on each pass: it goes in as the capacity in characters, NUL included, and comes
        // back as the length without the NUL, 16 in and 1 out.
        DWORD cch = 16;
        LSTATUS s = RegEnumKeyExW(k, i, name, &cch, nullptr, nullptr, nullptr, nullptr);
        if (s == ERROR_NO_MORE_ITEMS) break;
        ASSERT_EQ(s, ERROR_SUCCESS);
        EXPECT_EQ(cch, 1u);
        names.emplace_back(name);
    }
    // Subkeys come back ordered by name, not in the order b, A, c in which they were made.
    EXPECT_EQ(names, (std::vector<std::u16string>{u"A", u"b", u"c"}));
    // One character has no room for both "A" and its NUL.
    WCHAR tiny[1];
    DWORD cch = 1;
    EXPECT_EQ(RegEnumKeyExW(k, 0, tiny, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);

    const BYTE bin[3] = {9, 8, 7};
    RegSetValueExW(k, u"Bin", 0, REG_BINARY, bin, 3);
    // The empty name is the key's default value. Its 10 bytes are the four characters of "dflt"
    // and the NUL, two bytes each.
    RegSetValueExW(k, u"", 0, REG_SZ, reinterpret_cast<const BYTE*>(u"dflt"), 10);
    WCHAR vname[16];
    DWORD vcch = 16, type = 0, size = 8;
    BYTE data[8];
    // Bin was set first and is found at index 0, the default value at index 1. An order by name
    // would put the empty name first.
    ASSERT_EQ(RegEnumValueW(k, 0, vname, &vcch, nullptr, &type, data, &size), ERROR_SUCCESS);
    EXPECT_EQ(std::u16string(vname), u"Bin");
    EXPECT_EQ(size, 3u);
    EXPECT_EQ(data[2], 7);
    // The last call left the length of "Bin", 3, in vcch, so the capacity must be restored before
    // each call.
    vcch = 16;
    ASSERT_EQ(RegEnumValueW(k, 1, vname, &vcch, nullptr, &type, nullptr, nullptr), ERROR_SUCCESS);
    EXPECT_EQ(vcch, 0u);
    vcch = 16;
    EXPECT_EQ(RegEnumValueW(k, 2, vname, &vcch, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);

    EXPECT_EQ(RegDeleteValueW(k, u"Bin"), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteValueW(k, u"Bin"), ERROR_FILE_NOT_FOUND);
    // A already exists, so only Deeper is new. It gives A the subkey that blocks its deletion
    // until Deeper itself is deleted.
    HKEY grandchild = Create(u"SOFTWARE\\Kaldo\\A\\Deeper");
    RegCloseKey(grandchild);
    EXPECT_EQ(RegDeleteKeyW(k, u"A"), ERROR_ACCESS_DENIED);  // it has a subkey
    // The name may be a path of several keys below the handle; only the last of them is deleted.
    EXPECT_EQ(RegDeleteKeyW(k, u"A\\Deeper"), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteKeyW(k, u"A"), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteKeyW(k, u"A"), ERROR_FILE_NOT_FOUND);
    RegCloseKey(k);
}

// Each case arms one kernel status for one kind of operation, makes that call as a program would,
// and expects the Win32 code the status translates to.
TEST_F(WinReg, InjectedFailuresArriveAsWin32Codes) {
    reg.CreateKey(kServiceA);
    struct Case {
        registry::Operation op;
        NTSTATUS status;
        LSTATUS error;
    } cases[] = {
        {registry::Operation::Open, STATUS_ACCESS_DENIED, ERROR_ACCESS_DENIED},
        {registry::Operation::Create, STATUS_INSUFFICIENT_RESOURCES, ERROR_NO_SYSTEM_RESOURCES},
        {registry::Operation::Query, STATUS_OBJECT_NAME_NOT_FOUND, ERROR_FILE_NOT_FOUND},
        {registry::Operation::Set, STATUS_ACCESS_DENIED, ERROR_ACCESS_DENIED},
        {registry::Operation::Delete, STATUS_UNSUCCESSFUL, ERROR_GEN_FAILURE},
    };
    for (const auto& c : cases) {
        HKEY k = Create(u"SYSTEM\\CurrentControlSet\\Services\\Tarnwell");
        DWORD v = 1, size = 4;
        // V must exist before the query case: its injected status means "not found", which a value
        // that was really missing would give as well.
        RegSetValueExW(k, u"V", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), 4);
        // Armed only after the key is open and V is set, or those setup calls could use up the
        // failure.
        reg.FailNext(c.op, c.status);
        HKEY other = nullptr;
        LSTATUS s = ERROR_SUCCESS;
        switch (c.op) {
        case registry::Operation::Open:
            s = RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM", 0, KEY_READ, &other);
            break;
        case registry::Operation::Create:
            s = RegCreateKeyExW(k, u"Sub", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &other, nullptr);
            break;
        case registry::Operation::Query: s = RegQueryValueExW(k, u"V", nullptr, nullptr, nullptr, &size); break;
        case registry::Operation::Set:
            s = RegSetValueExW(k, u"V", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), 4);
            break;
        case registry::Operation::Delete: s = RegDeleteValueW(k, u"V"); break;
        }
        EXPECT_EQ(s, c.error) << static_cast<int>(c.op);
        // Tells something for Open and Create only, whose failure must leave no handle behind. The
        // other operations never touch it.
        EXPECT_EQ(other, nullptr);
        RegCloseKey(k);
    }
}

// The token of the host's programs, with the backup privilege on or off.
class Token : public host::TokenPrivileges {
public:
    // Off at first, so the test can try the same bound token in both states.
    bool backup = false;
    bool PrivilegeEnabled(std::string_view name) const override { return backup && name == "SeBackupPrivilege"; }
};

TEST_F(WinReg, SaveKeyWritesIntoTheHostFolderOnly) {
    reg.SetDword("HKLM\\SYSTEM\\CurrentControlSet\\Services\\elxstor\\Parameters\\Device", "Topology", 2);
    HKEY k;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services\\elxstor\\Parameters", 0,
                            KEY_READ, &k),
              ERROR_SUCCESS);
    // Saving needs the backup privilege enabled: a host without a token,
    // and a token with the privilege off, get nothing written.
    Token token;
    EXPECT_EQ(RegSaveKeyW(k, u"emulexhba.reg", nullptr), ERROR_PRIVILEGE_NOT_HELD);
    // The binding keeps a plain pointer to the local token, so it is set back to null at the end
    // of the test.
    host.binding().privileges = &token;
    EXPECT_EQ(RegSaveKeyW(k, u"emulexhba.reg", nullptr), ERROR_PRIVILEGE_NOT_HELD);
    // Both refusals must leave no file. One left behind would also make the save that should
    // succeed answer ERROR_ALREADY_EXISTS.
    EXPECT_FALSE(std::filesystem::exists(folder / "emulexhba.reg"));
    token.backup = true;
    EXPECT_EQ(RegSaveKeyW(k, u"emulexhba.reg", nullptr), ERROR_SUCCESS);
    std::ifstream in(folder / "emulexhba.reg");
    auto doc = nlohmann::json::parse(in);
    // The saved file is JSON with the key of the handle at its root. Device is its first subkey,
    // with Topology as that key's first value.
    EXPECT_EQ(doc["key"]["name"], "Parameters");
    EXPECT_EQ(doc["key"]["keys"][0]["values"][0]["name"], "Topology");

    // A second save does not overwrite the first file.
    EXPECT_EQ(RegSaveKeyW(k, u"emulexhba.reg", nullptr), ERROR_ALREADY_EXISTS);
    // Names that leave the host's folder: straight up, up after going down (one folder down, two
    // up), an absolute path, and a drive path.
    for (const char16_t* bad : {u"..\\outside.reg", u"sub\\..\\..\\x.reg", u"/tmp/x.reg", u"C:\\x.reg"})
        EXPECT_EQ(RegSaveKeyW(k, bad, nullptr), ERROR_BAD_PATHNAME) << nt::Narrow(bad);
    // This name stays inside the folder, but a missing subfolder is reported, not made.
    EXPECT_EQ(RegSaveKeyW(k, u"no-such-folder\\x.reg", nullptr), ERROR_PATH_NOT_FOUND);
    RegCloseKey(k);
    host.binding().privileges = nullptr;
}

// A program in another process: calls go over labd's socket.
TEST_F(WinReg, OverTheSocketAndWithTheLabStopped) {
    const std::string socketPath = (folder / "labd.sock").string();
    // Set before either thread starts, as both calls depend on it to find the socket. The optional
    // lets the test end the setting early with reset().
    std::optional<kernel_testing::EnvVar> socket(std::in_place, "LAB_SOCKET", socketPath);
    host::HostBinding* binding = &host.binding();
    // The threads only fill these in; the checks run after the joins. The statuses start at 0,
    // which is also ERROR_SUCCESS, so it is value going from 0 to 42 that proves the program ran.
    LSTATUS unreachable = 0, created = 0, queried = 0;
    DWORD value = 0;
    auto program = [&] {
        // A thread of its own, bound to no host, as a program's would be.
        HKEY k;
        created = RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Kaldo", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k,
                                  nullptr);
        if (created != ERROR_SUCCESS) return;
        DWORD v = 42, size = 4;
        RegSetValueExW(k, u"Answer", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), 4);
        queried = RegQueryValueExW(k, u"Answer", nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size);
        RegCloseKey(k);
    };
    // Runs before any server exists on the socket path, so the open must report an unreachable
    // server.
    std::thread([&] {
        HKEY k;
        unreachable = RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE", 0, KEY_READ, &k);
    }).join();
    EXPECT_EQ(unreachable, RPC_S_SERVER_UNAVAILABLE);
    {
        // The callback gives every client this host's binding. The thread is joined inside the
        // block, so the server outlives all of the program's calls.
        channel::Server server(socketPath, [binding](const std::string&) { return binding; });
        std::thread(program).join();
    }
    socket.reset();
    EXPECT_EQ(created, ERROR_SUCCESS);
    EXPECT_EQ(queried, ERROR_SUCCESS);
    EXPECT_EQ(value, 42u);
    // Read from the kernel's side: the value that came over the socket is in this host's own tree.
    EXPECT_EQ(reg.GetDword("HKLM\\SOFTWARE\\Kaldo", "Answer"), 42u);
}

}  // namespace
