// LUN information: the driver's objects into the library's records, by
// table of (what WMI answers) -> (records, code, log line), and the faults
// mended in this family.
#include "world.h"

namespace {

using qtest::Value;
using qtest::World;

// Each test starts with the library initialised over the world's stock objects and with an empty
// log, so a Logged or LogLines check sees only what the test's own calls wrote.
class LunInfo : public World {
protected:
    LunInfo() { EXPECT_EQ(DSMInitialize(0), 0u); ClearLog(); }
    // Stops at the first zero or after n characters, whichever comes first, so a field without its
    // terminator is not read past its end. "0c" in a field of 9 gives two characters.
    static std::u16string Text(const WCHAR* s, size_t n) {
        size_t k = 0;
        while (k < n && s[k]) ++k;
        return std::u16string(s, k);
    }
};

TEST_F(LunInfo, OneLunWithItsPathsIntoTheRecord) {
    PZANTOR_DISKINFO d = nullptr;
    // ASSERT and not EXPECT: the lines below read through d, which a failed call can leave null.
    ASSERT_EQ(DSMGetDiskInfoKaldo(u"SER0", &d), 0u);
    EXPECT_EQ(Text(d->LunInfo.SerialNumber, 65), u"SER0");
    EXPECT_EQ(Text(d->LunInfo.FilerName, 65), u"filer1");
    EXPECT_EQ(Text(d->LunInfo.LunPath, 257), u"/vol/vol1/SER0");
    // 10 GiB: 10 * 1073741824.
    EXPECT_EQ(d->LunInfo.LunSize, 10737418240ull);
    EXPECT_EQ(d->LunInfo.CFMode, 7);
    EXPECT_EQ(d->LunInfo.ZantorLoadBalancePolicy, 4);
    EXPECT_EQ(d->LunInfo.KaldoVersion, 0x0703u);
    const UCHAR key[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(std::memcmp(d->LunInfo.ReservationKey, key, 8), 0);
    // Members the library leaves zero.
    EXPECT_EQ(d->LunInfo.PartnerName[0], 0);
    // The number of usable path records is the record's own NumberPaths, 2 here. A loop bounded by
    // this member would see no path.
    EXPECT_EQ(d->LunInfo.NumberOfPaths, 0u);
    // The stored text itself holds two backslashes at each separator. Unlike the name from
    // Kaldo_GetInstance_for_Serial it has no quotes around it.
    EXPECT_EQ(Text(d->InstanceName, 256), u"MPIO\\\\Disk&Ven_KORVEL\\\\1&0_0");
    ASSERT_EQ(d->NumberPaths, 2u);
    // In these two paths the top byte of the id matches the port: 0x02000000 goes with port 2 and
    // 0x03000000 with port 3. A mix-up of the path records would therefore show in both checks.
    EXPECT_EQ(d->Paths[0].DsmId, 0x02000000u);
    EXPECT_EQ(d->Paths[0].PathState, 1);
    EXPECT_EQ(d->Paths[0].ScsiAddress.PortNumber, 2);
    EXPECT_EQ(d->Paths[1].DsmId, 0x03000000u);
    EXPECT_EQ(d->Paths[1].ScsiAddress.PortNumber, 3);
    EXPECT_EQ(d->Paths[0].Protocol, 1);
    EXPECT_EQ(d->Paths[0].PrimaryPath, 1);
    EXPECT_EQ(Text(d->Paths[0].TargetAdapterName, 9), u"0c");
    EXPECT_EQ(d->Paths[0].TargetFcpPortname[3], 0x81);
    EXPECT_EQ(d->Paths[0].TargetiSCSINodeName[0], 0);  // the other protocol's members stay zero
    // The path's id arrives in DsmId; PathId stays zero, so it cannot tell two paths apart.
    EXPECT_EQ(d->Paths[0].PathId, 0u);
    // Two records are independent.
    PZANTOR_DISKINFO e = nullptr;
    ASSERT_EQ(DSMGetDiskInfoKaldo(u"SER0", &e), 0u);
    // The caller owns the record and gives it back with one CoTaskMemFree. Freeing d before e is
    // read shows that the two records share no storage.
    CoTaskMemFree(d);
    EXPECT_EQ(e->Paths[1].DsmId, 0x03000000u);
    CoTaskMemFree(e);
    // A read that succeeds writes nothing to the log.
    EXPECT_EQ(LogLines(), std::vector<std::string>{});
}

// Exact serials: "ser0" and "SER0" are different LUNs, and a serial that
// differs only in case never brings another LUN's data.
TEST_F(LunInfo, SerialsMatchExactlyCaseIncluded) {
    // The LUN with the wrong case stands first and has one path, the right one has two. Code that
    // took the first object of a caseless match would give 1 path below, not 2.
    SetLuns({Lun(u"ser0", u"MPIO\\Disk2_0", {Path(0x02000001, 1)}, 2),
             Lun(u"SER0", u"MPIO\\Disk1_0", {Path(0x02000000, 1), Path(0x03000000, 2)})});
    PZANTOR_DISKINFO d = nullptr;
    ASSERT_EQ(DSMGetDiskInfoKaldo(u"SER0", &d), 0u);
    EXPECT_EQ(d->NumberPaths, 2u);
    CoTaskMemFree(d);
    // WQL compares without case, so the query can bring both LUNs for "Ser0". The library's own
    // exact comparison then rejects them.
    EXPECT_EQ(DSMGetDiskInfoKaldo(u"Ser0", &d), static_cast<ULONG>(DSM_SERIAL_NOT_FOUND));
    // d still holds the address freed above, so null here shows that the failing call resets the
    // out pointer and does not merely leave it alone.
    EXPECT_EQ(d, nullptr);
    // The log pairs the code's number with the Windows text for that number. 0x1B is 27, hence a
    // sentence about a sector where a serial is meant.
    EXPECT_TRUE(Logged("Error 0000001B in CallGetDiskInfoKaldo: The drive cannot find the sector requested.")) << LogText();
    LONG n = -1;
    EXPECT_EQ(DSMGetNoPaths(u"SER0", &n), 0u);
    EXPECT_EQ(n, 2);
    WCHAR quoted[260] = {};
    PMPIO_GET_DESCRIPTOR desc = nullptr;
    _DSM_LOAD_BALANCE_TYPE policy{};
    ASSERT_EQ(Kaldo_GetInstance_for_Serial(u"SER0", quoted, &desc, &policy, nullptr), 0u);
    // The name comes back as a WQL string literal: MPIO\Disk1_0 gains quotes at both ends and each
    // backslash is doubled.
    EXPECT_EQ(std::u16string(quoted), u"\"MPIO\\\\Disk1_0\"");
    EXPECT_EQ(policy.LoadBalancePolicy, 4u);
    ASSERT_NE(desc, nullptr);
    EXPECT_EQ(desc->NumberPdos, 2u);
    EXPECT_EQ(desc->PdoInformation[1].ScsiAddress.PortNumber, 3);
    // The path was made with 0x03000000 but the descriptor gives 0x03000001, so a PathIdentifier
    // must not be compared directly with a DsmId.
    EXPECT_EQ(desc->PdoInformation[1].PathIdentifier, 0x03000001u);
    CoTaskMemFree(desc);
    UCHAR key[8] = {};
    EXPECT_EQ(ZantorGetPRKey(key, u"SER0"), 0u);
    EXPECT_EQ(key[7], 8);
    // This function answers the general DSM_ERROR for an unknown serial, where DSMGetDiskInfoKaldo
    // answers DSM_SERIAL_NOT_FOUND.
    EXPECT_EQ(ZantorGetPRKey(key, u"Ser0"), static_cast<ULONG>(DSM_ERROR));
}

// A serial with a double quote and backslashes stands in the query as a
// literal: it finds its own LUN and cannot widen the query.
TEST_F(LunInfo, SerialsAreEscapedInTheQuery) {
    SetLuns({Lun(u"A\"B\\C", u"MPIO\\Disk1_0", {Path(0x02000000, 1)}),
             Lun(u"X", u"MPIO\\Disk2_0", {Path(0x02000001, 1)})});
    PZANTOR_DISKINFO d = nullptr;
    ASSERT_EQ(DSMGetDiskInfoKaldo(u"A\"B\\C", &d), 0u);
    CoTaskMemFree(d);
    // With its quotes escaped this is one long serial that no LUN carries. Put in raw, its first
    // quote would end the literal and the OR part would select both LUNs.
    EXPECT_EQ(DSMGetDiskInfoKaldo(u"X\" OR SerialNumber <> \"", &d), static_cast<ULONG>(DSM_SERIAL_NOT_FOUND));
    // Per cent signs are ordinary characters of a serial. Used as a format string, %s and %n would
    // read and write through arguments that are not there.
    EXPECT_EQ(DSMGetDiskInfoKaldo(u"%s%n", &d), static_cast<ULONG>(DSM_SERIAL_NOT_FOUND));
}

// The record's count is the path records filled; a LUN that announces more
// paths than its array brings gets the records there are.
TEST_F(LunInfo, PathCountIsTheRecordsFilled) {
    auto l = Lun(u"S", u"I", {Path(0x02000000, 1)});
    // The object announces 4 paths while its array holds one, so the announced count may size the
    // block but must not become NumberPaths.
    l->Set("NumberOfPaths", Value::Int(4));
    std::vector<qtest::ObjectPtr> many;
    // The ids run from 0x02000000 to 0x020000FF, so the last record, index 255, can be recognised
    // by its id alone.
    for (uint32_t i = 0; i < 256; ++i) many.push_back(Path(0x02000000 + i, 2));
    auto big = Lun(u"BIG", u"J", many);
    SetLuns({l, big});
    PZANTOR_DISKINFO d = nullptr;
    ASSERT_EQ(DSMGetDiskInfoKaldo(u"S", &d), 0u);
    EXPECT_EQ(d->NumberPaths, 1u);
    CoTaskMemFree(d);
    // A count whose room does not compute is refused, not allocated short.
    auto huge = Lun(u"HUGE", u"H", {Path(0x02000000, 1)});
    // Multiplied by the size of a path record this count passes 32 bits. A product that wrapped
    // round would give a small block for a huge count.
    huge->Set("NumberOfPaths", Value::Int(0xFFFFFFFFu));
    SetLuns({huge, big});
    ClearLog();
    // The log line below carries 7 from the parser, but the caller gets only DSM_ERROR. The reason
    // has to be looked up in the log.
    EXPECT_EQ(DSMGetDiskInfoKaldo(u"HUGE", &d), static_cast<ULONG>(DSM_ERROR));
    EXPECT_EQ(d, nullptr);
    EXPECT_TRUE(Logged("Error 00000007 in ParseLunInfoKaldo: The storage control blocks were destroyed.")) << LogText();
    PMPIO_GET_DESCRIPTOR desc = nullptr;
    WCHAR q[260];
    _DSM_LOAD_BALANCE_TYPE p{};
    // Here the allocation code itself reaches the caller, unlike the answer of DSMGetDiskInfoKaldo
    // for the same LUN.
    EXPECT_EQ(Kaldo_GetInstance_for_Serial(u"HUGE", q, &desc, &p, nullptr), static_cast<ULONG>(DSM_MEMORY_ALLOCATION_FAILED));
    EXPECT_EQ(desc, nullptr);
    ASSERT_EQ(DSMGetDiskInfoKaldo(u"BIG", &d), 0u);
    EXPECT_EQ(d->NumberPaths, 256u);
    EXPECT_EQ(d->Paths[255].DsmId, 0x020000FFu);
    CoTaskMemFree(d);
}

// (WMI answer) -> (code, log line) for one LUN read.
TEST_F(LunInfo, PropertyFailuresTable) {
    struct Case {
        const char* what;
        std::function<void(qtest::ObjectPtr)> edit;
        ULONG code;
        // Left empty when the case checks no log line. The expected text must match the library's
        // spelling: it says NumberofPaths where the property is NumberOfPaths.
        std::string line;
    } cases[] = {
        {"no path count", [](auto l) { l->Set("NumberOfPaths", Value::Null()); }, DSM_ERROR,
         "80041005 in ParseLunInfoKaldo::Get(NumberofPaths): WBEM_E_TYPE_MISMATCH"},
        {"no LUN state", [](auto l) { l->Set("LunState", Value::Null()); }, DSM_ERROR,
         "80041005 in ParseLunInfoKaldo::Get(LunState): WBEM_E_TYPE_MISMATCH"},
        {"a size that is not a number", [](auto l) { l->Set("LunSize", Value::Null()); }, DSM_ERROR,
         "80041005 in ParseLunInfoKaldo::Get(LunSize): WBEM_E_TYPE_MISMATCH"},
        {"paths not an array",
         [](auto l) { l->Set("Paths", Value::Null()); }, DSM_ERROR, ""},
        {"a path without an address",
         [](auto l) {
             // Unwraps the array's first value to the path object that the LUN itself refers to,
             // so the Set below changes the LUN and not a copy.
             auto p = std::get<qtest::ObjectPtr>(std::get<Value::Array>(l->Get("Paths")->v)[0].v);
             p->Set("ScsiAddress", Value::Null());
         },
         DSM_ERROR, "80041005 in ParsePathInfoKaldo::Get(ScsiAddress): WBEM_E_TYPE_MISMATCH"},
    };
    for (const auto& c : cases) {
        // The edits change the object in place, so each case needs a new LUN; otherwise one case's
        // broken property would also fail the next.
        auto l = Lun(u"S", u"I", {Path(0x02000000, 1)});
        c.edit(l);
        SetLuns({l});
        // Without this a line written for an earlier case could satisfy the check of a later one.
        ClearLog();
        PZANTOR_DISKINFO d = nullptr;
        // CallGetDiskInfoKaldo's refusal of a LUN it cannot parse is 1,
        // and DSMGetDiskInfoKaldo leaves no record.
        EXPECT_EQ(DSMGetDiskInfoKaldo(u"S", &d), c.code) << c.what;
        EXPECT_EQ(d, nullptr);
        if (!c.line.empty()) {
            EXPECT_TRUE(Logged(c.line)) << c.what << "\n" << LogText();
        }
    }
}

// iSCSI paths: IPv4, else the IPv6 bytes; neither usable fails with 14.
TEST_F(LunInfo, IscsiPathsAndProtocolThreeAsFcp) {
    // The third argument is the protocol: 2 makes an iSCSI path, and 3 is used further down for
    // the path that reads as FCP.
    auto v4 = Path(0x04000000, 1, 2);
    v4->Set("TargetIPv4Address", Value::Int(0x0100000A));
    auto v6 = Path(0x04000001, 2, 2);
    v6->Set("TargetIPv6Address", Bytes({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));
    auto both = Path(0x04000002, 2, 3);
    SetLuns({Lun(u"I", u"I1", {v4, v6, both})});
    PZANTOR_DISKINFO d = nullptr;
    ASSERT_EQ(DSMGetDiskInfoKaldo(u"I", &d), 0u);
    // The number passes through unchanged, with no swap of its bytes.
    EXPECT_EQ(d->Paths[0].TargetIPv4Address, 0x0100000Au);
    EXPECT_EQ(d->Paths[0].TargetIPv6Address[0], 0);
    EXPECT_EQ(Text(d->Paths[0].TargetiSCSIAdapterName, 9), u"e0a");
    EXPECT_EQ(d->Paths[0].TargetTCPPortNumber, 3260u);
    EXPECT_EQ(d->Paths[1].TargetIPv6Address[15], 1);
    EXPECT_EQ(Text(d->Paths[2].TargetAdapterName, 9), u"0c");  // protocol 3 reads as FCP
    EXPECT_EQ(d->Paths[2].TargetiSCSINodeName[0], 0);
    CoTaskMemFree(d);
    auto bad = Path(0x04000003, 1, 2);
    bad->Set("TargetIPv6Address", Value::Null());
    SetLuns({Lun(u"B", u"I2", {bad})});
    ClearLog();
    PZANTOR_DISKINFO raw = nullptr;
    // The inner function is called directly because DSMGetDiskInfoKaldo leaves no record on
    // failure. Its caller must free the record even though the code is not 0.
    EXPECT_EQ(CallGetDiskInfoKaldo(u"B", &raw), static_cast<ULONG>(DSM_ERROR));
    ASSERT_NE(raw, nullptr);  // the partly filled record stays for the caller
    CoTaskMemFree(raw);
    EXPECT_TRUE(Logged("Error 0000000E in ParsePathInfoKaldo::targetIPv6Address type is invalid: Not enough memory "
                       "resources are available to complete this operation."))
        << LogText();
}

TEST_F(LunInfo, AllLunsOncePerSerialWithinTheRoom) {
    auto invalid = [&](std::u16string inst) {
        auto l = Lun(u"x", inst, {Path(0x02000000, 1)});
        l->Set("SerialNumber", Value::Int(5));  // formats as "Invalid Entry"... not a string
        return l;
    };
    (void)invalid;
    // Three objects but two serials: A stands under the instances I1 and I2, so only two records
    // are expected.
    SetLuns({Lun(u"A", u"I1", {Path(0x02000000, 1)}), Lun(u"A", u"I2", {Path(0x02000001, 1)}),
             Lun(u"B", u"I3", {Path(0x02000002, 1)})});
    // The room is taken from the count made at initialisation, and the fixture's own call ran
    // before these LUNs were set. A new start makes the count fit them.
    DSMUninitialize();
    ASSERT_EQ(DSMInitialize(0), 0u);  // the MPIO LUN count: 3
    // Exactly count + 1 = 4 records behind the header. The 0xEE fill makes sure that a right
    // NumberDisks was written by the call and was not zero by luck.
    std::vector<uint8_t> room(offsetof(_ZANTOR_DISKS, Disks) + 4 * sizeof(ZANTOR_LUNINFO), 0xEE);
    auto* disks = reinterpret_cast<PZANTOR_DISKS>(room.data());
    EXPECT_EQ(ZantorGetAllLunsEx(disks), 0u);
    ASSERT_EQ(disks->NumberDisks, 2u);
    EXPECT_EQ(Text(disks->Disks[0].SerialNumber, 65), u"A");
    EXPECT_EQ(Text(disks->Disks[1].SerialNumber, 65), u"B");
    // More LUNs than the count taken at initialisation: no record beyond
    // the room (count + 1) is written.
    std::vector<qtest::ObjectPtr> luns;
    for (int i = 0; i < 10; ++i)
        luns.push_back(Lun(u"L" + std::u16string(1, static_cast<char16_t>(u'0' + i)),
                           u"J" + std::u16string(1, static_cast<char16_t>(u'0' + i)), {Path(0x02000000, 1)}));
    // The objects change without a new DSMInitialize, so the library still works with its count of
    // 3 while ten different serials are waiting.
    Set("ZANTOR_LUNINFO", luns);
    std::fill(room.begin(), room.end(), 0xEE);
    std::vector<uint8_t> guard(sizeof(ZANTOR_LUNINFO), 0xEE);
    EXPECT_EQ(ZantorGetAllLunsEx(disks), 0u);
    // 3 + 1 records are kept and six LUNs are dropped, yet the answer is 0. The code alone does
    // not tell a caller that the list was cut.
    EXPECT_EQ(disks->NumberDisks, 4u);
    // No LUN at all: 15 with no record.
    Set("ZANTOR_LUNINFO", {});
    EXPECT_EQ(ZantorGetAllLunsEx(disks), static_cast<ULONG>(DSM_WMI_NO_DATA));
    EXPECT_EQ(disks->NumberDisks, 0u);
}

// Time-outs and failures of the enumeration are answered as such, also
// when the caller's list already took objects.
TEST_F(LunInfo, EnumerationEndsAreNeverSuccess) {
    struct Case {
        HRESULT end;
        // How many objects the enumeration hands out before it ends with the code above.
        uint32_t after;
        ULONG code;
        std::string line;
    } cases[] = {
        {WBEM_S_TIMEDOUT, 0, DSM_LUN_INFO_TIMEOUT,
         "00040004 in ZantorGetAllDiskInfoEx: IEnumWbemClassObject::Next: WBEM_S_TIMEDOUT"},
        {WBEM_S_TIMEDOUT, 2, DSM_LUN_INFO_TIMEOUT,
         "00040004 in ZantorGetAllDiskInfoEx: IEnumWbemClassObject::Next: WBEM_S_TIMEDOUT"},
        {WBEM_E_PROVIDER_FAILURE, 1, DSM_WMI_FAILURE,
         "80041004 in ZantorGetAllDiskInfoEx: IEnumWbemClassObject::Next: WBEM_E_PROVIDER_FAILURE"},
    };
    for (const auto& c : cases) {
        service.InjectEnumerationEnd("ZANTOR_LUNINFO", c.after, c.end);
        ClearLog();
        WmiObjectList list;
        LONG count = -1;
        EXPECT_EQ(ZantorGetAllDiskInfoEx(list, count), c.code);
        EXPECT_EQ(count, static_cast<LONG>(c.after));
        EXPECT_EQ(list.size(), c.after);
        // The list holds a reference for each object, also after a failure, and releasing them is
        // the caller's task.
        for (auto* o : list) o->Release();
        EXPECT_TRUE(Logged(c.line)) << LogText();
    }
    service.InjectEnumerationEnd("ZANTOR_LUNINFO", 0, WBEM_S_TIMEDOUT);
    PZANTOR_DISKINFO d = nullptr;
    // A search that timed out has not shown that the serial is absent, so the time-out must not
    // turn into DSM_SERIAL_NOT_FOUND.
    EXPECT_EQ(DSMGetDiskInfoKaldo(u"SER0", &d), static_cast<ULONG>(DSM_LUN_INFO_TIMEOUT));
    std::vector<uint8_t> room(offsetof(_ZANTOR_DISKS, Disks) + 4 * sizeof(ZANTOR_LUNINFO));
    EXPECT_EQ(ZantorGetAllLunsEx(reinterpret_cast<PZANTOR_DISKS>(room.data())), static_cast<ULONG>(DSM_LUN_INFO_TIMEOUT));
    // An injected end stays in force for later calls, as the two above show, and would spoil the
    // plain enumeration that follows.
    service.ClearInjections();
    WmiObjectList list;
    LONG count = 0;
    EXPECT_EQ(ZantorGetAllDiskInfoEx(list, count), 0u);
    EXPECT_EQ(count, 3);
    ASSERT_EQ(list.size(), 3u);
    PZANTOR_DISKINFO parsed = nullptr;
    // Parses an object that was already fetched. The record and the object are separate holdings:
    // the first is freed, the second released.
    EXPECT_EQ(ParseDiskInfoKaldo(list.front(), &parsed), 0u);
    EXPECT_EQ(parsed->NumberPaths, 2u);
    CoTaskMemFree(parsed);
    for (auto* o : list) o->Release();
}

// A failed address query reaches the caller; nothing is left allocated.
TEST_F(LunInfo, AddressesAndTheirFailures) {
    PPDO_SCSI_ADDRESS a = nullptr;
    ASSERT_EQ(get_scsi_addresses(u"SER\\2", &a), 0u);
    ASSERT_EQ(a->NumberAddresses, 2u);
    EXPECT_EQ(a->ScsiAddress[0].PortNumber, 0x80);
    EXPECT_EQ(a->ScsiAddress[0].Lun, 1);
    EXPECT_EQ(a->ScsiAddress[1].PortNumber, 2);
    CoTaskMemFree(a);
    auto l = Lun(u"NOADDR", u"K", {Path(0x02000000, 1)});
    std::get<qtest::ObjectPtr>(std::get<Value::Array>(l->Get("Paths")->v)[0].v)->Set("ScsiAddress", Value::Null());
    SetLuns({l});
    // Clears the address freed above, so that the null check after the call speaks of this call.
    a = nullptr;
    // The LUN exists but its path gives no address, which is told apart from an unknown serial,
    // the case of NONE below.
    EXPECT_EQ(get_scsi_addresses(u"NOADDR", &a), static_cast<ULONG>(DSM_WMI_NO_DATA));
    EXPECT_EQ(a, nullptr);
    EXPECT_EQ(get_scsi_addresses(u"NONE", &a), static_cast<ULONG>(DSM_SERIAL_NOT_FOUND));
    LONG n = 77;
    // 77 is a marker: the call must leave the out argument as it was when the query brings no
    // object.
    EXPECT_EQ(DSMGetNoPaths(u"NONE", &n), static_cast<ULONG>(DSM_ERROR));
    EXPECT_EQ(n, 77);  // no LUN examined
    // WQL compares without case, so "noaddr" examines NOADDR: its count is
    // left in the out argument, and the serial does not match.
    EXPECT_EQ(DSMGetNoPaths(u"noaddr", &n), static_cast<ULONG>(DSM_ERROR));
    EXPECT_EQ(n, 1);
}

TEST_F(LunInfo, NullArgumentsAnswerInvalidParameters) {
    PZANTOR_DISKINFO d = nullptr;
    LONG n = 0;
    WCHAR q[260];
    PMPIO_GET_DESCRIPTOR desc = nullptr;
    _DSM_LOAD_BALANCE_TYPE p{};
    const ULONG bad = DSM_INVALID_PARAMETERS;
    EXPECT_EQ(ParseDiskInfoKaldo(nullptr, &d), bad);
    EXPECT_EQ(CallGetDiskInfoKaldo(nullptr, &d), bad);
    EXPECT_EQ(DSMGetDiskInfoKaldo(u"SER0", nullptr), bad);
    EXPECT_EQ(ZantorGetAllLunsEx(nullptr), bad);
    // The missing argument is the policy. The last one may be null, as the successful call for
    // SER0 in SerialsMatchExactlyCaseIncluded shows.
    EXPECT_EQ(Kaldo_GetInstance_for_Serial(u"SER0", q, &desc, nullptr, nullptr), bad);
    EXPECT_EQ(get_scsi_addresses(u"SER0", nullptr), bad);
    EXPECT_EQ(DSMGetNoPaths(u"SER0", nullptr), bad);
    (void)n;
    (void)p;
    // The code's number is 2, and the Windows text for 2 speaks of a file although an argument was
    // null.
    EXPECT_TRUE(Logged("Error 00000002 in DSMGetNoPaths: The system cannot find the file specified.")) << LogText();
}

// A world without the driver's classes. DSMInitialize still answers 0 there, so a missing driver
// shows only in the calls that follow.
class NoDriver : public World {
protected:
    NoDriver() : World({.driverClasses = false}) { EXPECT_EQ(DSMInitialize(0), 0u); ClearLog(); }
};

TEST_F(NoDriver, TheDriversClassIsMissing) {
    WmiObjectList list;
    LONG count = 0;
    EXPECT_EQ(ZantorGetAllDiskInfoEx(list, count), static_cast<ULONG>(DSM_WMI_NOT_SUPPORTED));
    // The missing class comes to light at the first Next, not when the query is started, so that
    // is the step the log names.
    EXPECT_TRUE(Logged("80041010 in ZantorGetAllDiskInfoEx: IEnumWbemClassObject::Next: WBEM_E_INVALID_CLASS"))
        << LogText();
    std::vector<uint8_t> room(offsetof(_ZANTOR_DISKS, Disks) + 4 * sizeof(ZANTOR_LUNINFO));
    EXPECT_EQ(ZantorGetAllLunsEx(reinterpret_cast<PZANTOR_DISKS>(room.data())), static_cast<ULONG>(DSM_WMI_NOT_SUPPORTED));
    PZANTOR_DISKINFO d = nullptr;
    // Here a missing driver looks like an unknown serial. Only some calls, such as DSMGetNoPaths
    // below, answer DSM_WMI_NOT_SUPPORTED.
    EXPECT_EQ(DSMGetDiskInfoKaldo(u"SER0", &d), static_cast<ULONG>(DSM_SERIAL_NOT_FOUND));
    LONG n = 0;
    EXPECT_EQ(DSMGetNoPaths(u"SER0", &n), static_cast<ULONG>(DSM_WMI_NOT_SUPPORTED));
    EXPECT_EQ(ZantorMakeActivePath(0x02000000), static_cast<ULONG>(DSM_PATH_NOT_FOUND));
    LONG policy = 0;
    EXPECT_EQ(ZantorGetDefaultLBP(&policy), static_cast<ULONG>(DSM_GET_DEFAULT_LBP_FAILED));
    EXPECT_EQ(ZantorSetDefaultLBP(2), static_cast<ULONG>(DSM_SET_DEFAULT_LBP_FAILED));
}

}  // namespace
