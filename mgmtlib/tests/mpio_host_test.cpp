// MPIO's classes, the host's disks, iSCSI adapters and versions, and the
// exported symbol list.
#include <cstdio>
#include <set>

#include "world.h"

namespace {

using qtest::Value;
using qtest::World;

// Initialises the library and empties the log before each test. The count of 3 MPIO LUNs taken
// here stays in force when a test later replaces the WMI objects, and it limits how many disk
// records are written.
class Mpio : public World {
protected:
    Mpio() { EXPECT_EQ(DSMInitialize(0), 0u); ClearLog(); }
    // A result as long as n would mean that the field has no terminator; a shorter one shows that
    // the zero lies inside the field.
    static std::u16string Text(const WCHAR* s, size_t n) {
        size_t k = 0;
        while (k < n && s[k]) ++k;
        return std::u16string(s, k);
    }
};

TEST_F(Mpio, PresenceAndTheDriversAssociation) {
    BOOLEAN b = 0;
    EXPECT_EQ(DSMIsMPIOPresent(&b), 0u);
    EXPECT_EQ(b, 1);
    EXPECT_EQ(DSMIsLoaded(), 1);
    // ZantorIsInstalled prints the DSM names to standard output, one quoted name a line, and that
    // text is part of what is checked.
    testing::internal::CaptureStdout();
    EXPECT_EQ(ZantorIsInstalled(&b), 0u);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), " \t\"Data Kaldo DSM\"\n \t\"Microsoft DSM\"\n");
    EXPECT_EQ(b, 1);
    // The display name followed by more characters counts; in lower case not.
    const struct {
        // The name reported as AssociatedDsm by the host's only controller in this case.
        const char16_t* dsm;
        BOOLEAN loaded;
    } cases[] = {{u"Data Kaldo DSM v3", 1}, {u"data kaldo dsm", 0}, {u"Microsoft DSM", 0}};
    for (const auto& c : cases) {
        auto ci = New("MPIO_CONTROLLER_INFO");
        ci->Set("IdentifierType", Value::Int(1));
        ci->Set("ControllerState", Value::Int(1));
        ci->Set("AssociatedDsm", Value::Str(c.dsm));
        auto cc = New("MPIO_CONTROLLER_CONFIGURATION");
        cc->Set("InstanceName", Value::Str(u"Root\\MPIO\\0000_0"));
        cc->Set("NumberControllers", Value::Int(1));
        cc->Set("ControllerInfo", Objs({ci}));
        Set("MPIO_CONTROLLER_CONFIGURATION", {cc});
        EXPECT_EQ(DSMIsLoaded(), c.loaded);
        testing::internal::CaptureStdout();
        EXPECT_EQ(ZantorIsInstalled(&b), 0u);
        // The text is not needed, but the capture must be closed: googletest allows one at a time,
        // and the next round opens another.
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(b, c.loaded);
    }
}

// NumberControllers and NumberDrives are the records filled, never more
// than the record's room.
TEST_F(Mpio, ControllersAndDisksCountWhatWasFilled) {
    std::vector<qtest::ObjectPtr> controllers;
    for (int i = 0; i < 70; ++i) {
        auto ci = New("MPIO_CONTROLLER_INFO");
        ci->Set("IdentifierType", Value::Int(1));
        // The state equals the index, so a record can be matched to the object it came from.
        ci->Set("ControllerState", Value::Int(i));
        // 100 characters for a field of 64, of which 63 and a terminator can stay.
        ci->Set("AssociatedDsm", Value::Str(std::u16string(100, u'D')));
        controllers.push_back(ci);
    }
    auto cc = New("MPIO_CONTROLLER_CONFIGURATION");
    cc->Set("InstanceName", Value::Str(u"x"));
    cc->Set("NumberControllers", Value::Int(500));
    cc->Set("ControllerInfo", Objs(controllers));
    Set("MPIO_CONTROLLER_CONFIGURATION", {cc});
    PMPIO_CONTROLLER_CONFIGURATION c = nullptr;
    ASSERT_EQ(DSMGetControllerConfig(&c), 0u);
    // 500 are announced and 70 are there, but the record has room for 64, and the smallest of the
    // three wins.
    EXPECT_EQ(c->NumberControllers, 64u);
    EXPECT_EQ(c->ControllerInfo[63].ControllerState, 63u);
    EXPECT_EQ(Text(c->ControllerInfo[0].AssociatedDsm, 64).size(), 63u);
    EXPECT_EQ(c->ControllerInfo[64].ControllerState, 0u);
    CoTaskMemFree(c);

    // The MPIO LUN count taken at initialisation is 3: room for 4.
    std::vector<qtest::ObjectPtr> drives;
    for (int i = 0; i < 9; ++i) {
        auto d = New("MPIO_DRIVE_INFO");
        d->Set("NumberPaths", Value::Int(2));
        d->Set("SerialNumber", Value::Str(u"S" + std::u16string(1, static_cast<char16_t>(u'0' + i))));
        d->Set("DsmName", Value::Str(u"Data Kaldo DSM"));
        drives.push_back(d);
    }
    auto disk = New("MPIO_DISK_INFO");
    disk->Set("InstanceName", Value::Str(u"x"));
    disk->Set("NumberDrives", Value::Int(9));
    disk->Set("DriveInfo", Objs(drives));
    Set("MPIO_DISK_INFO", {disk});
    // One record more than the 4 the library may write. The fifth keeps its 0xEE bytes, so a write
    // past the limit would show.
    std::vector<uint8_t> room(offsetof(_DSM_DISKS, Disks) + 5 * sizeof(_DSM_DISKINFO), 0xEE);
    auto* disks = reinterpret_cast<PDSM_DISKS>(room.data());
    EXPECT_EQ(DSMGetAllLunsEx(disks), 0u);
    // Nine drives are offered, S0 to S8, and the first four are kept. The answer is 0 although the
    // list was cut.
    EXPECT_EQ(disks->NumberDrives, 4u);
    EXPECT_EQ(Text(disks->Disks[3].SerialNumber, 128), u"S3");
    EXPECT_EQ(disks->Disks[4].NumberPaths, 0xEEEEEEEEu);  // beyond the room: untouched
    // A host with MPIO and no disk: the count is 0, the list 15.
    disk->Set("NumberDrives", Value::Int(0));
    disk->Set("DriveInfo", Objs({}));
    Set("MPIO_DISK_INFO", {disk});
    // Starts at 9 so that the 0 below must have been written by the call.
    ULONG n = 9;
    EXPECT_EQ(DSMGetNumberMpioLUNs(&n), 0u);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(DSMGetAllLunsEx(disks), static_cast<ULONG>(DSM_WMI_NO_DATA));
    // The log says DSMGetAllLuns, without the Ex of the function called. 0x0F is 15, and the text
    // is what Windows has for 15.
    EXPECT_TRUE(Logged("Error 0000000F in DSMGetAllLuns: The system cannot find the drive specified.")) << LogText();
}

TEST_F(Mpio, MicrosoftIscsiDsmSerialsAreDecoded) {
    const struct {
        // For the Microsoft iSCSI DSM the first seven characters are skipped and the rest is read
        // as pairs of hex digits up to a double quote or the end. 414B gives A and K.
        const char16_t* serial;
        const char16_t* dsm;
        // Decoded serials come in double quotes, even when empty. A digit that is invalid or
        // missing counts as 0: in 4g4 the pair 4g gives 0x40 and the lone 4 gives 0x40, thus two @
        // signs. Serials of another DSM are copied as they are, without quotes.
        const char16_t* expected;
    } cases[] = {
        {u"1234567414B\"tail", u"Microsoft iSCSI DSM", u"\"AK\""},
        {u"1234567", u"Microsoft iSCSI DSM", u"\"\""},
        {u"12345674g4", u"Microsoft iSCSI DSM", u"\"@\x40\""},
        {u"LUNSERIAL", u"Data Kaldo DSM", u"LUNSERIAL"},
    };
    for (const auto& c : cases) {
        auto d = New("MPIO_DRIVE_INFO");
        d->Set("NumberPaths", Value::Int(1));
        d->Set("SerialNumber", Value::Str(c.serial));
        d->Set("DsmName", Value::Str(c.dsm));
        auto disk = New("MPIO_DISK_INFO");
        disk->Set("InstanceName", Value::Str(u"x"));
        disk->Set("NumberDrives", Value::Int(1));
        disk->Set("DriveInfo", Objs({d}));
        Set("MPIO_DISK_INFO", {disk});
        std::vector<uint8_t> room(offsetof(_DSM_DISKS, Disks) + 4 * sizeof(_DSM_DISKINFO));
        auto* disks = reinterpret_cast<PDSM_DISKS>(room.data());
        ASSERT_EQ(DSMGetAllLunsEx(disks), 0u);
        // The message shows the first four characters, narrowed to char. Each serial in the table
        // is at least that long.
        EXPECT_EQ(Text(disks->Disks[0].SerialNumber, 128), c.expected) << std::string(c.serial, c.serial + 4);
        EXPECT_EQ(Text(disks->Disks[0].DsmName, 64), c.dsm);
    }
}

TEST_F(Mpio, DescriptorsAndTimers) {
    _MPIO_DESCRIPTOR_LIST* list =
        static_cast<_MPIO_DESCRIPTOR_LIST*>(calloc(1, sizeof(_MPIO_DESCRIPTOR_LIST) + 4 * sizeof(void*)));
    // The caller brings the list with room for its pointers, and the library puts a separately
    // allocated descriptor behind each one.
    ASSERT_EQ(DSMGetMpioDescr(list), 0u);
    ASSERT_EQ(list->NumberDescriptors, 3u);
    EXPECT_EQ(Text(list->Descriptors[0]->DeviceName, 66), u"\"MPIO Disk0\"");
    EXPECT_EQ(list->Descriptors[0]->NumberPdos, 2u);
    EXPECT_EQ(list->Descriptors[2]->PdoInformation[0].ScsiAddress.PortNumber, 0x80);
    EXPECT_EQ(list->Descriptors[2]->PdoInformation[0].PathIdentifier, 0x80000001u);
    // Goes first, because the pointers to the descriptors lie in the list that is freed next. The
    // list came from calloc and so goes back through free.
    for (ULONG i = 0; i < list->NumberDescriptors; ++i) CoTaskMemFree(list->Descriptors[i]);
    free(list);

    UCHAR enabled = 0;
    ULONG v = 0;
    EXPECT_EQ(DSMGetPathVerifyEnabled(&enabled), 0u);
    EXPECT_EQ(enabled, 1);  // the low 8 bits of 0x101
    const struct {
        ULONG (*get)(ULONG*);
        ULONG (*set)(ULONG);
        const char* name;
        // The four starting values differ, so a getter that read another timer's property would
        // give the wrong number.
        ULONG before;
    } timers[] = {
        {DSMGetPathVerificationPeriod, DSMSetPathVerificationPeriod, "PathVerificationPeriod", 30},
        {DSMGetPDORemovePeriod, DSMSetPDORemovePeriod, "PDORemovePeriod", 20},
        {DSMGetRetryCount, DSMSetRetryCount, "RetryCount", 3},
        {DSMGetRetryInterval, DSMSetRetryInterval, "RetryInterval", 1},
    };
    for (const auto& t : timers) {
        EXPECT_EQ(t.get(&v), 0u) << t.name;
        EXPECT_EQ(v, t.before) << t.name;
        // Adding 100 gives a value that no row starts with. A setter that wrote to a later row's
        // property would make that row's first read fail.
        EXPECT_EQ(t.set(t.before + 100), 0u) << t.name;
        EXPECT_EQ(t.get(&v), 0u);
        EXPECT_EQ(v, t.before + 100) << t.name;
    }
    EXPECT_EQ(DSMSetPathVerifyEnabled(0), 0u);
    EXPECT_EQ(DSMGetPathVerifyEnabled(&enabled), 0u);
    EXPECT_EQ(enabled, 0);
    provider->putResult = WBEM_E_ACCESS_DENIED;
    // The refused write reaches the caller as DSM_WMI_NO_DATA. That access was denied can be seen
    // only in the log.
    EXPECT_EQ(DSMSetRetryCount(5), static_cast<ULONG>(DSM_WMI_NO_DATA));
    // The where-text ends in a line end of its own, taken literally.
    std::ifstream in(LogFile(), std::ios::binary);
    const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(all.find(" 80041003 in SetMpioTimersCounters:PutInstance() failed: %s\r\n: WBEM_E_ACCESS_DENIED\r\n"),
              std::string::npos)
        << all;
    Set("MPIO_TIMERS_COUNTERS", {});
    // With no object of the class there is nothing to read the value from, and the getter answers
    // as the failed write did.
    EXPECT_EQ(DSMGetRetryCount(&v), static_cast<ULONG>(DSM_WMI_NO_DATA));
    EXPECT_EQ(DSMGetRetryCount(nullptr), static_cast<ULONG>(DSM_INVALID_PARAMETERS));
}

// The same start as Mpio, under a name of its own for the tests of the host's classes.
class Host : public Mpio {};

TEST_F(Host, DisksAndMedia) {
    WmiDiskDriveMap disks;
    LONG count = -1;
    ASSERT_EQ(ZantorGetAllWin32_DiskDrive(&disks, count), 0u);
    EXPECT_EQ(count, 2);
    ASSERT_EQ(disks.size(), 2u);
    // The lookup inserts a null pointer for a key that is not there, and reading through it would
    // crash. A wrong key thus ends the run and does not just fail one check.
    EXPECT_EQ(disks[u"MPIO\\DISK&VEN_KORVEL\\1"]->Index, 1);
    EXPECT_EQ(disks[u"MPIO\\DISK&VEN_KORVEL\\1"]->Size, 10737418240ll);
    // The map holds plain pointers to records that the caller owns. They are freed first and the
    // map is cleared after, so that the next call does not start with freed pointers under old
    // keys.
    for (auto& [k, v] : disks) CoTaskMemFree(v);
    disks.clear();
    // The same PNPDeviceID twice: one record, counted twice.
    auto d = New("Win32_DiskDrive", "root\\cimv2");
    d->Set("PNPDeviceID", Value::Str(u"A"));
    d->Set("Index", Value::Int(1));
    d->Set("Size", Value::Int(5));
    auto e = New("Win32_DiskDrive", "root\\cimv2");
    e->Set("PNPDeviceID", Value::Str(u"A"));
    e->Set("Index", Value::Int(2));
    e->Set("Size", Value::Int(6));
    auto f = New("Win32_DiskDrive", "root\\cimv2");  // no PNPDeviceID: skipped
    f->Set("Index", Value::Int(3));
    Set("Win32_DiskDrive", {d, e, f});
    ASSERT_EQ(ZantorGetAllWin32_DiskDrive(&disks, count), 0u);
    // count follows the objects taken and not the entries of the map: A is counted twice, and the
    // object without a PNPDeviceID not at all.
    EXPECT_EQ(count, 2);
    ASSERT_EQ(disks.size(), 1u);
    // The later object wins, 2 over 1.
    EXPECT_EQ(disks[u"A"]->Index, 2);
    for (auto& [k, v] : disks) CoTaskMemFree(v);
    disks.clear();
    // Time-outs and failures.
    service.InjectEnumerationEnd("Win32_DiskDrive", 1, WBEM_S_TIMEDOUT);
    EXPECT_EQ(ZantorGetAllWin32_DiskDrive(&disks, count), static_cast<ULONG>(DSM_LUN_INFO_TIMEOUT));
    // The object delivered before the time-out is counted and its record stays in the map, so the
    // caller has records to free after a failure too.
    EXPECT_EQ(count, 1);
    for (auto& [k, v] : disks) CoTaskMemFree(v);
    disks.clear();
    service.InjectEnumerationEnd("Win32_PhysicalMedia", 0, WBEM_E_PROVIDER_FAILURE);
    EXPECT_EQ(ZantorGetAllWin32_PhysicalMedia(&disks, count), static_cast<ULONG>(DSM_WMI_FAILURE));
    EXPECT_TRUE(Logged("80041004 in ZantorGetAllWin32_PhysicalMedia: IEnumWbemClassObject::Next: WBEM_E_PROVIDER_FAILURE"))
        << LogText();
    service.ClearInjections();
    // Media: by serial, the index after PHYSICALDRIVE (-1 without it); no
    // serial: the empty key, a second one replaces the first.
    auto m = [&](std::optional<std::u16string> serial, std::u16string tag) {
        auto o = New("Win32_PhysicalMedia", "root\\cimv2");
        // Without a serial the property stays unset, which is a different input from an empty
        // string.
        if (serial) o->Set("SerialNumber", Value::Str(*serial));
        o->Set("Tag", Value::Str(tag));
        return o;
    };
    Set("Win32_PhysicalMedia", {m(u"S1", u"\\\\.\\PHYSICALDRIVE12"), m(std::nullopt, u"\\\\.\\PHYSICALDRIVE3"),
                                m(std::nullopt, u"\\\\.\\PHYSICALDRIVE4"), m(u"S2", u"\\\\.\\CDROM0")});
    ASSERT_EQ(ZantorGetAllWin32_PhysicalMedia(&disks, count), 0u);
    // All four media are counted, but the two without a serial share one key, so the map has three
    // entries.
    EXPECT_EQ(count, 4);
    ASSERT_EQ(disks.size(), 3u);
    // The whole number after PHYSICALDRIVE is read, 12 and not just its first digit.
    EXPECT_EQ(disks[u"S1"]->Index, 12);
    // Records made from media carry no size. Only those from Win32_DiskDrive have one.
    EXPECT_EQ(disks[u"S1"]->Size, 0);
    EXPECT_EQ(disks[u""]->Index, 4);
    EXPECT_EQ(disks[u"S2"]->Index, -1);
    for (auto& [k, v] : disks) CoTaskMemFree(v);
    EXPECT_EQ(ZantorGetAllWin32_PhysicalMedia(nullptr, count), static_cast<ULONG>(DSM_INVALID_PARAMETERS));
}

TEST_F(Host, IscsiAdaptersAndPortals) {
    IscsiHbaList* list = nullptr;
    // The call creates the list and hands it out through the reference. The caller then owns the
    // list, the adapter records and each record's portals.
    ASSERT_EQ(ZantorGetiSCSIAdapterIndexMap(list), 0u);
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->size(), 1u);
    _ZANTOR_ISCSI_HBAINFO* h = list->front();
    EXPECT_EQ(Text(h->AdapterName, 1024), u"MS-Microsoft-iSCSI-Initiator-0000_0");
    ASSERT_EQ(h->PortalInfoCount, 2u);
    EXPECT_EQ(Text(h->Portals[0].Address, 1024), u"11.0.0.10");
    EXPECT_EQ(h->Portals[0].Port, 3260u);
    EXPECT_EQ(Text(h->Portals[1].Address, 1024), u"fe80:0000:0000:0000:020c:29ff:fe12:3456");
    // Eight groups of four digits and seven colons: 32 + 7 = 39. Leading zeros are kept and no run
    // of zeros is shortened.
    EXPECT_EQ(Text(h->Portals[1].Address, 1024).size(), 39u);
    // Three kinds of storage, freed from the inside out: the portals are reached through h, and
    // both come from the COM allocator, while the list itself needs delete.
    CoTaskMemFree(h->Portals);
    CoTaskMemFree(h);
    delete list;
    // Another driver, a text portal, and an IPv6 portal without bytes.
    auto hba = New("MSiSCSI_HBAInformation");
    hba->Set("InstanceName", Value::Str(u"X"));
    hba->Set("UniqueAdapterId", Value::Int(1));
    hba->Set("DriverName", Value::Str(u"other.sys"));
    hba->Set("VendorModel", Value::Str(u"Vendor  Model"));
    Set("MSiSCSI_HBAInformation", {hba});
    auto text = New("ISCSI_IP_Address");
    text->Set("Type", Value::Int(0));
    text->Set("TextAddress", Value::Str(u"target.example"));
    auto v6 = New("ISCSI_IP_Address");
    v6->Set("Type", Value::Int(2));
    auto p1 = New("MSiSCSI_PortalInfo");
    p1->Set("IPAddr", Value::Obj(text));
    p1->Set("Port", Value::Int(1));
    auto p2 = New("MSiSCSI_PortalInfo");
    p2->Set("IPAddr", Value::Obj(v6));
    p2->Set("Port", Value::Int(2));
    auto portals = New("MSiSCSI_PortalInfoClass");
    // The same instance name as the adapter above, since the portals are looked up by that name.
    portals->Set("InstanceName", Value::Str(u"X"));
    portals->Set("PortalInfoCount", Value::Int(2));
    portals->Set("PortalInformation", Objs({p1, p2}));
    Set("MSiSCSI_PortalInfoClass", {portals});
    list = nullptr;
    EXPECT_EQ(ZantorGetiSCSIAdapterIndexMap(list), 0u);
    ASSERT_EQ(list->size(), 1u);
    h = list->front();
    // Each space of the model becomes a hyphen, so two spaces give two, and one more hyphen ends
    // it. The first adapter's name goes on with 0000_0 at that place; for the instance X nothing
    // follows.
    EXPECT_EQ(Text(h->AdapterName, 1024), u"Vendor--Model-");
    // A text address comes with double quotes around it, unlike the numeric ones.
    EXPECT_EQ(Text(h->Portals[0].Address, 1024), u"\"target.example\"");
    EXPECT_EQ(h->Portals[1].Address[0], 0);
    // The object says port 2, but a portal whose address cannot be read keeps its port at zero as
    // well.
    EXPECT_EQ(h->Portals[1].Port, 0u);
    CoTaskMemFree(h->Portals);
    CoTaskMemFree(h);
    delete list;
    // The query that cannot run is a failure, and makes no list.
    list = nullptr;
    service.InjectEnumerationEnd("MSiSCSI_HBAInformation", 0, WBEM_E_PROVIDER_FAILURE);
    // Any caller must check the code before using the list, which stays null here.
    EXPECT_EQ(ZantorGetiSCSIAdapterIndexMap(list), static_cast<ULONG>(DSM_ISCSI_READ_FAILED));
    EXPECT_EQ(list, nullptr);
    service.ClearInjections();
    // A portal class with no object for the adapter.
    VARIANT name, a, b, c;
    // Sets the type to empty, since VariantClear at the end goes by the type and would otherwise
    // act on stray bytes.
    VariantInit(&name);
    VariantInit(&a);
    VariantInit(&b);
    VariantInit(&c);
    name.vt = VT_BSTR;
    name.bstrVal = SysAllocString(u"NOPE");
    EXPECT_EQ(ZantorGetMsPortalInfoClass(&name, &a, &b, &c), static_cast<ULONG>(DSM_ISCSI_NO_PORTAL_INFO));
    // The string is replaced by hand while the type stays VT_BSTR. The old one must be freed here,
    // because VariantClear later frees only the one then held.
    SysFreeString(name.bstrVal);
    name.bstrVal = SysAllocString(u"X");
    EXPECT_EQ(ZantorGetMsPortalInfoClass(&name, &a, &b, &c), 0u);
    EXPECT_EQ(b.vt, VT_I4);
    // The second out argument is the portal count as the object states it.
    EXPECT_EQ(b.lVal, 2);
    VariantClear(&name);
    VariantClear(&a);
    VariantClear(&b);
    VariantClear(&c);
}

TEST_F(Host, Versions) {
    _DRIVER_VERSION v[4] = {};
    // A marker that the real version must overwrite.
    v[3].Major = 99;
    // A null argument has its own code here and not DSM_INVALID_PARAMETERS as in the other calls.
    EXPECT_EQ(DSMGetVersion(nullptr), static_cast<ULONG>(DSM_INVALID_VERSION));
    ASSERT_EQ(DSMGetVersion(v), 0u);
    EXPECT_EQ(v[0].Major, 0u);  // the test program has no version resource
    EXPECT_EQ(v[1].Major, 3u);
    EXPECT_EQ(v[1].Minor, 4u);
    EXPECT_EQ(v[1].ProductBuild, 35384u);
    EXPECT_EQ(v[1].BuildVersion, 2230u);
    EXPECT_EQ(v[2].Major, 6u);
    EXPECT_EQ(v[3].Major, 6u);  // msdsm.sys: the newer Microsoft DSM
    EXPECT_EQ(std::strlen(v[1].BuildDate), 19u);
    // A slash at index 2 and the year at 6 to 9 fix the order of the date's parts: two digits, two
    // digits, then the year.
    EXPECT_EQ(v[1].BuildDate[2], '/');
    EXPECT_EQ(std::string(v[1].BuildDate).substr(6, 4), "2025");
    // Only the older file: entry 4 from msiscdsm.sys.
    lab::HostFile old;
    old.version[0] = 5;
    old.version[1] = 2;
    old.lastWrite = 128000000000000000ull;
    win32.SetHostFile("C:\\Windows\\system32\\drivers\\msiscdsm.sys", old);
    // The array is used again with the 6 from the last call still in entry 3, so the 5 below must
    // come from this one.
    ASSERT_EQ(DSMGetVersion(v), 0u);
    EXPECT_EQ(v[3].Major, 5u);
    // No SYSTEMROOT: only the program's entry, and 1.
    win32.SetEnvironment("SYSTEMROOT", std::nullopt);
    // A fresh array, because v still holds versions from before and a skipped entry would look
    // filled. The drivers' path begins with SYSTEMROOT, so without it entry 1 stays zero.
    _DRIVER_VERSION w[4] = {};
    EXPECT_EQ(DSMGetVersion(w), static_cast<ULONG>(DSM_ERROR));
    EXPECT_EQ(w[1].Major, 0u);
}

// The exported names, written out from the list of the 51 exports.
TEST(Exports, TheLibraryExportsExactlyItsFiftyOneNames) {
    const std::set<std::string> expected = {
        "DSMInitialize", "DSMUninitialize", "DSMRepairWMI", "ConvertError", "ReportError", "ParseDiskInfoKaldo",
        "CallGetDiskInfoKaldo", "DSMGetDiskInfoKaldo", "ZantorGetAllDiskInfoEx", "ZantorGetAllLunsEx",
        "Kaldo_GetInstance_for_Serial", "get_scsi_addresses", "DSMGetNoPaths", "ZantorMakeActivePath",
        "ZantorMakePassivePath", "ZantorEnablePath", "ZantorDisablePath", "ZantorSetPathWeight", "IsLastAvlblPath",
        "ZantorGetDefaultLBP", "ZantorSetDefaultLBP", "ZantorSetDiskPolicy", "ZantorGetDiskPolicies", "LBPDescFree",
        "Reg_Set_PR", "Reg_Get_PR", "ZantorSetPRKey", "ZantorGetPRKey", "DSMIsMPIOPresent", "DSMIsLoaded",
        "ZantorIsLoaded", "ZantorIsInstalled", "DSMGetNumberMpioLUNs", "DSMGetAllLunsEx", "DSMGetControllerConfig",
        "DSMGetMpioDescr", "DSMGetPathVerifyEnabled", "DSMSetPathVerifyEnabled", "DSMGetPathVerificationPeriod",
        "DSMSetPathVerificationPeriod", "DSMGetPDORemovePeriod", "DSMSetPDORemovePeriod", "DSMGetRetryCount",
        "DSMSetRetryCount", "DSMGetRetryInterval", "DSMSetRetryInterval", "ZantorGetAllWin32_DiskDrive",
        "ZantorGetAllWin32_PhysicalMedia", "ZantorGetiSCSIAdapterIndexMap", "ZantorGetMsPortalInfoClass",
        "DSMGetVersion"};
    // A set drops duplicates, so a name typed twice in the list above would show here as a count
    // below 51.
    ASSERT_EQ(expected.size(), 51u);
    // Functions the library defines and exports (the run-time's own
    // template code that the compiler also marks is not the library's).
    const std::string command = "nm -D --defined-only -C " + std::string(QUILLON_LIBRARY) + " | grep ' T '";
    FILE* p = popen(command.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::set<std::string> exported;
    // Readable template names can be long. A line over this length would arrive in pieces, and a
    // later piece would be taken for a name.
    char line[4096];
    while (std::fgets(line, sizeof line, p)) {
        std::string s(line);
        // Drops the address and the type letter. The next step cuts at the first bracket, which
        // removes C++ parameters, or at the line end that fgets keeps after a C name.
        s = s.substr(s.find(" T ") + 3);
        s = s.substr(0, s.find_first_of("(\n"));
        // Template functions are listed with their return type in front, hence the second form
        // with void.
        if (s.rfind("std::", 0) == 0 || s.rfind("void std::", 0) == 0) continue;
        exported.insert(s);
    }
    pclose(p);
    // Compares both ways: an export that is missing and one that was added without being listed
    // here both fail.
    EXPECT_EQ(exported, expected);
    // The C++ container exports keep their C++ names; the others are C names.
    p = popen(("nm -D --defined-only " + std::string(QUILLON_LIBRARY) + " | grep ' T ' | grep -c ' _Z.*Zantor'").c_str(), "r");
    ASSERT_NE(p, nullptr);
    ASSERT_TRUE(std::fgets(line, sizeof line, p));
    pclose(p);
    // grep -c prints the number with a line end, and fgets keeps it.
    EXPECT_EQ(std::string(line), "4\n");
}

}  // namespace
