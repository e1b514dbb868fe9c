// The key tree, its two path forms and its file.

#include <fstream>

#include "fixture.h"
#include "registry/regtypes.h"

namespace {

using registry::Registry;
using registry::RegistryFileError;
using registry::Value;

constexpr char kService[] = "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\zantor";

// Each test starts with a new registry in its own temporary folder, and the fixture fails a test
// that leaves a handle open.
class Tree : public regtest::RegistryHost {};

// Writes once through the short root name and reads the same value back through the kernel path
// and the long root name, each in different case.
TEST_F(Tree, KernelAndUserPathsNameTheSameKeysWithoutRegardToCase) {
    ASSERT_EQ(reg.SetDword("HKLM\\SYSTEM\\CurrentControlSet\\Services\\zantor\\Parameters", "EventLogLevel", 2),
              STATUS_SUCCESS);
    EXPECT_EQ(reg.GetDword(std::string(kService) + "\\Parameters", "eventloglevel"), 2u);
    // The closing backslash is accepted and adds no empty key name.
    EXPECT_EQ(reg.GetDword("HKEY_LOCAL_MACHINE\\system\\currentcontrolset\\SERVICES\\ZANTOR\\parameters\\",
                           "EVENTLOGLEVEL"),
              2u);
    // The key keeps the case it was created with.
    EXPECT_EQ(reg.SubKeys(kService), std::vector<std::string>{"Parameters"});
    // The keys on the way to Parameters were created along with it.
    EXPECT_TRUE(reg.KeyExists("\\registry\\machine\\System"));
    EXPECT_FALSE(reg.KeyExists("\\Registry\\Machine\\System\\Nope"));
}

TEST_F(Tree, SubkeysSortWithoutCaseAndValuesKeepTheirOrder) {
    for (const char* k : {"b", "C", "a"}) reg.CreateKey(std::string(kService) + "\\" + k);
    // A plain comparison of character codes would put "C" first, as capitals come before small
    // letters.
    EXPECT_EQ(reg.SubKeys(kService), (std::vector<std::string>{"a", "b", "C"}));

    reg.SetDword(kService, "Zeta", 1);
    reg.SetDword(kService, "Alpha", 2);
    reg.SetDword(kService, "ZETA", 3);  // replaces, keeps its place
    auto values = reg.Values(kService);
    // Still two values: the write to "ZETA" found "Zeta" and made no third one. The name keeps its
    // first spelling as well.
    ASSERT_EQ(values.size(), 2u);
    EXPECT_EQ(values[0].first, "Zeta");
    EXPECT_EQ(reg.GetDword(kService, "zeta"), 3u);
    EXPECT_EQ(values[1].first, "Alpha");
}

TEST_F(Tree, TypedHelpersRefuseOtherTypesAndLengths) {
    reg.SetString(kService, "Text", "KORVEL");
    reg.SetMultiString(kService, "List", {"one", "two"});
    // The raw call stores a REG_DWORD of 2 bytes without complaint. It is GetDword that refuses it
    // below.
    reg.SetValue(kService, "Short", REG_DWORD, std::vector<uint8_t>{1, 2});
    EXPECT_EQ(reg.GetString(kService, "Text"), "KORVEL");
    // Six letters and the NUL are 7 units of 2 bytes.
    EXPECT_EQ(reg.GetValue(kService, "Text")->data.size(), 14u);  // with the NUL
    EXPECT_EQ(reg.GetMultiString(kService, "List"), (std::vector<std::string>{"one", "two"}));
    // Each word takes 4 units with its NUL and the list ends with one more: 9 units, or 18 bytes.
    EXPECT_EQ(reg.GetValue(kService, "List")->data.size(), (4u + 4u + 1u) * 2u);
    EXPECT_FALSE(reg.GetDword(kService, "Text").has_value());
    EXPECT_FALSE(reg.GetDword(kService, "Short").has_value());
    EXPECT_FALSE(reg.GetString(kService, "List").has_value());
}

// DeleteKey takes only keys without subkeys, so a branch has to be removed from the bottom up,
// whereas DeleteTree removes a key with all that is below it.
TEST_F(Tree, DeletingAKeyNeedsItEmptyUnlessTheWholeTreeGoes) {
    // One call creates the missing keys above LUNS too, which gives Parameters the subkey that
    // blocks its deletion.
    reg.CreateKey(std::string(kService) + "\\Parameters\\LUNS");
    EXPECT_EQ(reg.DeleteKey(std::string(kService) + "\\Parameters"), STATUS_CANNOT_DELETE);
    EXPECT_EQ(reg.DeleteKey(std::string(kService) + "\\Parameters\\LUNS"), STATUS_SUCCESS);
    EXPECT_EQ(reg.DeleteKey(std::string(kService) + "\\Parameters\\LUNS"), STATUS_OBJECT_NAME_NOT_FOUND);
    reg.CreateKey(std::string(kService) + "\\Parameters\\LUNS\\X");
    EXPECT_EQ(reg.DeleteTree(kService), STATUS_SUCCESS);
    EXPECT_FALSE(reg.KeyExists(kService));
    // The root keys can't be deleted at all, and the status differs from that of a key with
    // subkeys.
    EXPECT_EQ(reg.DeleteKey("\\Registry\\Machine"), STATUS_ACCESS_DENIED);
}

TEST_F(Tree, MalformedPathsAreRefused) {
    // The statuses tell the cases apart: an empty name between two backslashes, an absolute path
    // outside the registry, an unknown root name, and no path at all.
    struct Case {
        const char* path;
        NTSTATUS status;
    } cases[] = {
        {"\\Registry\\Machine\\\\System", STATUS_OBJECT_NAME_INVALID},
        {"\\Device\\Harddisk0", STATUS_OBJECT_PATH_NOT_FOUND},
        {"HKEY_NOWHERE\\x", STATUS_OBJECT_PATH_SYNTAX_BAD},
        {"", STATUS_OBJECT_PATH_SYNTAX_BAD},
    };
    for (const auto& c : cases) EXPECT_EQ(reg.CreateKey(c.path), c.status) << c.path;
    // A key name may have up to 255 characters: 256 are refused, and dropping one makes the name
    // valid.
    std::string longName(256, 'k');
    EXPECT_EQ(reg.CreateKey("HKLM\\" + longName), STATUS_OBJECT_NAME_INVALID);
    EXPECT_EQ(reg.CreateKey("HKLM\\" + longName.substr(1)), STATUS_SUCCESS);
}

// ---------------------------------------------------------------- persistence

TEST_F(Tree, EverythingSurvivesSaveAndLoadIntoAFreshRegistry) {
    // Zero bytes inside and bytes above 0x7F would be lost or changed if the data were saved as
    // text.
    const std::vector<uint8_t> key8 = {0, 1, 0, 0xFF, 0x80, 0, 0, 7};
    reg.SetDword(std::string(kService) + "\\Parameters", "TestUnitReadyRetryCount", 6);
    reg.SetBinary(std::string(kService) + "\\Parameters", "PersistentReservationKey", key8);
    // The trailing blanks are part of the string and have to come back unshortened.
    reg.SetMultiString(std::string(kService) + "\\Parameters", "SupportedDeviceList", {"KORVEL  LUN             "});
    // An empty value name is the key's default value. The key name has letters outside ASCII, to
    // be saved and later found in other case.
    reg.SetString(std::string(kService) + "\\Parameters\\LUNS\\Ünïcode-serial", "", "default value");
    // A value without type or data still exists, and must not come back as a missing one.
    reg.SetValue(kService, "Empty", REG_NONE, {});
    reg.Save();

    // The host restarts: a new registry reads the file back.
    Registry again(folder);
    again.Load();
    EXPECT_EQ(again.GetDword(std::string(kService) + "\\Parameters", "testunitreadyretrycount"), 6u);
    EXPECT_EQ(again.GetValue(std::string(kService) + "\\Parameters", "PersistentReservationKey"),
              (Value{REG_BINARY, key8}));
    EXPECT_EQ(again.GetMultiString(std::string(kService) + "\\Parameters", "SupportedDeviceList"),
              std::vector<std::string>{"KORVEL  LUN             "});
    // Ignoring case has to cover Ü and Ï as well, not just the ASCII letters.
    EXPECT_EQ(again.GetString(std::string(kService) + "\\Parameters\\LUNS\\ÜNÏCODE-SERIAL", ""), "default value");
    EXPECT_EQ(again.GetValue(kService, "Empty"), (Value{REG_NONE, {}}));

    // Nothing but the registry file is left in the folder (no temporary file).
    size_t files = 0;
    for (const auto& e : std::filesystem::directory_iterator(folder)) {
        ++files;
        EXPECT_EQ(e.path().filename(), "registry.json");
    }
    EXPECT_EQ(files, 1u);
}

// With auto-save on, each change is in the file when its call returns: a
// second registry reading the folder sees it without any Save().
TEST_F(Tree, AutoSaveWritesEveryChangeThroughToTheFile) {
    const std::string params = std::string(kService) + "\\Parameters";
    // Each call loads a new registry from the folder, so a check made through it looks at the file
    // and not at the memory of reg.
    auto reread = [this] {
        auto again = std::make_unique<Registry>(folder);
        again->Load();
        return again;
    };
    reg.SetDword(params, "BeforeAutoSave", 1);
    EXPECT_FALSE(std::filesystem::exists(reg.DefaultFile()));
    // Switching auto-save on saves at once: the value set before, which had no file yet, is in it
    // when the call returns.
    reg.SetAutoSave(true);
    EXPECT_EQ(reread()->GetDword(params, "BeforeAutoSave"), 1u);

    // The path-based calls.
    ASSERT_EQ(reg.SetDword(params, "EventLogLevel", 3), STATUS_SUCCESS);
    EXPECT_EQ(reread()->GetDword(params, "EventLogLevel"), 3u);
    ASSERT_EQ(reg.CreateKey(params + "\\LUNS\\serial-1"), STATUS_SUCCESS);
    EXPECT_TRUE(reread()->KeyExists(params + "\\LUNS\\serial-1"));
    ASSERT_EQ(reg.DeleteValue(params, "BeforeAutoSave"), STATUS_SUCCESS);
    EXPECT_FALSE(reread()->GetValue(params, "BeforeAutoSave").has_value());
    ASSERT_EQ(reg.DeleteKey(params + "\\LUNS\\serial-1"), STATUS_SUCCESS);
    EXPECT_FALSE(reread()->KeyExists(params + "\\LUNS\\serial-1"));

    // The handle-level calls that the kernel's routines and programs make.
    bool created = false;
    uint64_t h = 0;
    ASSERT_EQ(reg.CreateKey(0, u"\\Registry\\Machine\\Software\\Written", KEY_ALL_ACCESS,
                            registry::HandleKind::Kernel, true, &created, &h),
              STATUS_SUCCESS);
    EXPECT_TRUE(reread()->KeyExists("HKLM\\Software\\Written"));
    // A handle-level write takes raw bytes, so the number is passed as its 4 bytes in memory.
    const uint32_t seven = 7;
    ASSERT_EQ(reg.SetValue(h, registry::HandleKind::Kernel, u"Count", REG_DWORD,
                           std::span(reinterpret_cast<const uint8_t*>(&seven), 4)),
              STATUS_SUCCESS);
    EXPECT_EQ(reread()->GetDword("HKLM\\Software\\Written", "Count"), 7u);
    ASSERT_EQ(reg.DeleteValue(h, registry::HandleKind::Kernel, u"Count"), STATUS_SUCCESS);
    EXPECT_FALSE(reread()->GetValue("HKLM\\Software\\Written", "Count").has_value());
    ASSERT_EQ(reg.DeleteKey(h, registry::HandleKind::Kernel), STATUS_SUCCESS);
    EXPECT_FALSE(reread()->KeyExists("HKLM\\Software\\Written"));
    // Deleting the key leaves its handle open. Without this close the fixture would report it.
    reg.Close(h, registry::HandleKind::Kernel);

    // A save that cannot be made fails the call and keeps the change; the
    // next change saves both.
    std::filesystem::remove_all(folder);
    EXPECT_EQ(reg.SetDword(params, "Lost", 1), STATUS_REGISTRY_IO_FAILED);
    EXPECT_EQ(reg.GetDword(params, "Lost"), 1u);
    std::filesystem::create_directories(folder);
    // A save writes the whole tree, not just the latest change, so "Lost" reaches the file along
    // with "Kept".
    ASSERT_EQ(reg.SetDword(params, "Kept", 2), STATUS_SUCCESS);
    auto last = reread();
    EXPECT_EQ(last->GetDword(params, "Lost"), 1u);
    EXPECT_EQ(last->GetDword(params, "Kept"), 2u);
    EXPECT_EQ(last->GetDword(params, "EventLogLevel"), 3u);

    // No temporary file is left behind.
    size_t files = 0;
    for (const auto& e : std::filesystem::directory_iterator(folder)) {
        ++files;
        EXPECT_EQ(e.path().filename(), "registry.json");
    }
    EXPECT_EQ(files, 1u);

    // From here on changes stay in memory again, and the file keeps its last saved state.
    reg.SetAutoSave(false);
    reg.SetDword(params, "AfterAutoSave", 1);
    EXPECT_FALSE(reread()->GetValue(params, "AfterAutoSave").has_value());
    // A registry made without a folder has no file to save to, so auto-save can't be switched on.
    Registry nowhere;
    EXPECT_THROW(nowhere.SetAutoSave(true), std::invalid_argument);
}

TEST_F(Tree, ABadFileGivesAClearErrorAndLeavesTheTreeAsItWas) {
    // Gives a valid file, whose text is cut in half for the first case.
    reg.Save();
    std::string good;
    {
        std::ifstream in(reg.DefaultFile());
        good.assign(std::istreambuf_iterator<char>(in), {});
    }
    // Set after the save, so it exists in memory only. A failed load that had cleared or replaced
    // the tree would lose it.
    reg.SetDword(kService, "Kept", 1);
    // The cases fail at different depths: the JSON itself, the format name, a file saved from a
    // key other than the root, data that isn't hexadecimal, and the sibling keys "A" and "a",
    // which are one name when case is ignored.
    struct Case {
        const char* what;
        std::string content;
    } cases[] = {
        {"truncated", good.substr(0, good.size() / 2)},
        {"not json", "registry"},
        {"other format", R"({"format":"something","version":1})"},
        {"saved key", R"({"format":"kaldo-registry","version":1,"path":"\\Registry\\Machine\\X","key":{"name":"X"}})"},
        {"bad hex",
         R"({"format":"kaldo-registry","version":1,"path":"\\Registry","key":{"name":"Registry","values":[{"name":"v","type":4,"data":"zz"}]}})"},
        {"repeated key",
         R"({"format":"kaldo-registry","version":1,"path":"\\Registry","key":{"name":"Registry","keys":[{"name":"A"},{"name":"a"}]}})"},
    };
    const auto file = folder / "bad.json";
    for (const auto& c : cases) {
        {
            // The inner block closes the stream, so the text is on disk before Load reads it.
            std::ofstream out(file, std::ios::trunc);
            out << c.content;
        }
        try {
            reg.Load(file);
            // Reached only if the load went through without throwing.
            ADD_FAILURE() << c.what << ": loaded";
        } catch (const RegistryFileError& e) {
            // The message has to name the file and call it corrupt, so that whoever reads it knows
            // which file to look at.
            EXPECT_NE(std::string(e.what()).find("bad.json"), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find("corrupt"), std::string::npos) << e.what();
        }
        EXPECT_EQ(reg.GetDword(kService, "Kept"), 1u) << c.what;
    }
    // A named file that doesn't exist raises the same exception type, and it too leaves the tree
    // alone.
    EXPECT_THROW(reg.Load(folder / "missing.json"), RegistryFileError);
    EXPECT_EQ(reg.GetDword(kService, "Kept"), 1u);
}

TEST_F(Tree, HandlesOfTheOldTreeAnswerKeyDeletedAfterALoad) {
    reg.CreateKey(kService);
    reg.Save();
    uint64_t h;
    ASSERT_EQ(reg.OpenKey(0, nt::Widen(kService), KEY_ALL_ACCESS, registry::HandleKind::Kernel, &h), STATUS_SUCCESS);
    // Loading replaces the tree even when the file holds the same keys, so the handle doesn't move
    // over to the new key of that name.
    reg.Load();
    Value v;
    EXPECT_EQ(reg.QueryValue(h, registry::HandleKind::Kernel, u"x", &v), STATUS_KEY_DELETED);
    // The handle itself stays valid for closing, and its owner still has to do so.
    EXPECT_EQ(reg.Close(h, registry::HandleKind::Kernel), STATUS_SUCCESS);
}

// The kind given at creation belongs to the handle, and each later call has to state the same one.
TEST_F(Tree, HandlesOfOneKindAreNotValidAsTheOther) {
    uint64_t h;
    ASSERT_EQ(reg.CreateKey(0, nt::Widen(kService), KEY_ALL_ACCESS, registry::HandleKind::User, true, nullptr, &h),
              STATUS_SUCCESS);
    ASSERT_EQ(reg.OpenHandles().size(), 1u);
    // The open handle is listed under the kernel form of its path.
    EXPECT_EQ(reg.OpenHandles()[0].path, kService);
    // The refused close must leave the handle open, which the successful close on the next line
    // proves. Once closed, the id is no longer valid for its own kind either.
    EXPECT_EQ(reg.Close(h, registry::HandleKind::Kernel), STATUS_INVALID_HANDLE);
    EXPECT_EQ(reg.Close(h, registry::HandleKind::User), STATUS_SUCCESS);
    EXPECT_EQ(reg.Close(h, registry::HandleKind::User), STATUS_INVALID_HANDLE);
}

}  // namespace
