// The driver-wide settings: defaults, checks on type and length, and the
// save routines.
#include <functional>

#include "dsm_fixture.h"

namespace dsm_test {
namespace {

// Length counts bytes, hence the division. Passing the length explicitly keeps the nulls between
// and after the strings, where a construction from the pointer alone would stop at the first one.
std::u16string SupportedList(PDSM_GLOBALS g) {
    return std::u16string(g->SupportedDeviceList.Buffer, g->SupportedDeviceList.Length / sizeof(WCHAR));
}

std::vector<uint8_t> Bytes(std::initializer_list<uint8_t> b) { return std::vector<uint8_t>(b); }

// Gives the characters as raw registry bytes and adds no terminator. A caller that stores a
// multi-string has to append its closing nulls first.
std::vector<uint8_t> Wide(std::u16string_view s) {
    std::vector<uint8_t> out(s.size() * 2);
    std::memcpy(out.data(), s.data(), out.size());
    return out;
}

// Serves both the start without a Parameters key and the start whose query fails, so both must end
// with the same full set of values.
void ExpectDefaults(PDSM_CONTEXT c) {
    EXPECT_EQ(c->TestUnitReadyRetryCount, 6u);
    EXPECT_EQ(c->TestUnitReadyTimeOut, 2u);
    EXPECT_EQ(c->InquiryRetryCount, 6u);
    EXPECT_EQ(c->InquiryTimeout, 30u);
    EXPECT_EQ(c->ReservationTimeout, 10u);
    EXPECT_EQ(c->ReservationRetryInterval, 1u);
    EXPECT_EQ(c->DefaultLoadBalanceType, 4u);
    EXPECT_EQ(c->RetryInterval, 2u);
    EXPECT_EQ(c->EventLogLevel, 1u);
    EXPECT_EQ(c->RebalanceGuardTime, 120u);
    EXPECT_EQ(c->TransitionRetryInterval, 10u);
    // Compared as a whole rather than bit by bit, so the flag that forces SCSI-2 reservations must
    // be clear by default.
    EXPECT_EQ(c->SettingFlags, DSM_FLAG_ISCSI_PROXIED | DSM_FLAG_ISCSI_LEAST_PREFERRED);
    for (UCHAR b : c->PersistentReservationKey) EXPECT_EQ(b, 0);
    // The built-in list ends with one null inside Length. A list read from the registry keeps both
    // of its closing nulls, as the case "device list kept whole" shows.
    EXPECT_EQ(SupportedList(c->Globals), std::u16string(u"KORVEL  LUN             ") + u'\0');
}

// The fixture creates the service key alone, and the first assertion guards that premise before
// the driver starts.
TEST_F(DsmTest, WithoutParametersKeyEverySettingHasItsDefault) {
    ASSERT_FALSE(dsm_.registry().KeyExists(kParametersKey));
    ASSERT_EQ(dsm_.Start(), STATUS_SUCCESS);
    ExpectDefaults(dsm_.Context());
}

TEST_F(DsmTest, QueryStoppedEarlyStillLeavesDefaults) {
    // The stored 3 differs from the default 1, so a value that slipped through in spite of the
    // failed query would show in the check of the defaults.
    dsm_.SetParameter("EventLogLevel", 3);
    dsm_.registry().FailNext(registry::Operation::Query, STATUS_IO_DEVICE_ERROR);
    ASSERT_EQ(dsm_.Start(), STATUS_SUCCESS);
    ExpectDefaults(dsm_.Context());
}

// Each row stores something before the start, because the start is what reads the settings, and
// then looks at the context that results. A value of the wrong type or length must not make the
// start fail.
TEST(DsmSettings, ValuesAreCheckedByTypeAndLength) {
    struct Case {
        const char* what;
        std::function<void(DsmHost&)> set;
        std::function<void(PDSM_CONTEXT)> check;
    };
    const Case cases[] = {
        {"dword as read", [](DsmHost& d) { d.SetParameter("InquiryTimeout", 45); },
         [](PDSM_CONTEXT c) { EXPECT_EQ(c->InquiryTimeout, 45u); }},
        {"level as text is ignored", [](DsmHost& d) { d.registry().SetString(kParametersKey, "EventLogLevel", "3"); },
         [](PDSM_CONTEXT c) { EXPECT_EQ(c->EventLogLevel, 1u); }},
        {"dword of two bytes is ignored",
         [](DsmHost& d) { d.SetParameterRaw("TestUnitReadyRetryCount", REG_DWORD, Bytes({9, 0})); },
         [](PDSM_CONTEXT c) { EXPECT_EQ(c->TestUnitReadyRetryCount, 6u); }},
        {"binary dword is ignored", [](DsmHost& d) { d.SetParameterRaw("RetryInterval", REG_BINARY, Bytes({9, 0, 0, 0})); },
         [](PDSM_CONTEXT c) { EXPECT_EQ(c->RetryInterval, 2u); }},
        {"bit 31 of ReservationTimeout", [](DsmHost& d) { d.SetParameter("ReservationTimeout", 0x8000000A); },
         [](PDSM_CONTEXT c) { EXPECT_EQ(c->ReservationTimeout, 10u); }},
        {"bit 31 of ReservationRetryInterval", [](DsmHost& d) { d.SetParameter("ReservationRetryInterval", 0x80000003); },
         [](PDSM_CONTEXT c) { EXPECT_EQ(c->ReservationRetryInterval, 3u); }},
        {"bit 31 of RebalanceGuardTime", [](DsmHost& d) { d.SetParameter("RebalanceGuardTime", 0xFFFFFFFF); },
         [](PDSM_CONTEXT c) { EXPECT_EQ(c->RebalanceGuardTime, 0x7FFFFFFFu); }},
        {"other values keep bit 31", [](DsmHost& d) { d.SetParameter("TestUnitReadyRetryCount", 0xFFFFFFFF); },
         [](PDSM_CONTEXT c) { EXPECT_EQ(c->TestUnitReadyRetryCount, 0xFFFFFFFFu); }},
        {"flags", [](DsmHost& d) {
             // Two flags that are on by default are stored as 0, and one that is off by default is
             // stored as 7. Any nonzero value sets the flag, and the result holds that one bit and
             // not the number 7.
             d.SetParameter("iSCSILeastPreferred", 0);
             d.SetParameter("iSCSIProxied", 0);
             d.SetParameter("ForceSCSI2Reservations", 7);
         },
         [](PDSM_CONTEXT c) { EXPECT_EQ(c->SettingFlags, DSM_FLAG_FORCE_SCSI2_RESERVATIONS); }},
        {"flag as text keeps its default", [](DsmHost& d) { d.registry().SetString(kParametersKey, "iSCSIProxied", "0"); },
         [](PDSM_CONTEXT c) { EXPECT_TRUE(c->SettingFlags & DSM_FLAG_ISCSI_PROXIED); }},
        {"reservation key", [](DsmHost& d) {
             d.SetParameterRaw("PersistentReservationKey", REG_BINARY, Bytes({1, 2, 3, 4, 5, 6, 7, 8}));
         },
         [](PDSM_CONTEXT c) {
             const UCHAR expected[8] = {1, 2, 3, 4, 5, 6, 7, 8};
             EXPECT_EQ(std::memcmp(c->PersistentReservationKey, expected, 8), 0);
         }},
        {"reservation key of seven bytes is ignored", [](DsmHost& d) {
             // Looking at the first byte is enough: the stored data begins with 1, so a partial
             // copy of the seven bytes would show there.
             d.SetParameterRaw("PersistentReservationKey", REG_BINARY, Bytes({1, 2, 3, 4, 5, 6, 7}));
         },
         [](PDSM_CONTEXT c) { EXPECT_EQ(c->PersistentReservationKey[0], 0); }},
        {"device list kept whole", [](DsmHost& d) {
             d.registry().SetMultiString(kParametersKey, "SupportedDeviceList", {"KORVEL*", "OTHER   DISK"});
         },
         [](PDSM_CONTEXT c) {
             // The length is given because the literal contains nulls: 7 characters and a null, 12
             // characters and a null, then the closing null make 22.
             EXPECT_EQ(SupportedList(c->Globals), std::u16string(u"KORVEL*\0OTHER   DISK\0\0", 22));
         }},
        {"device list of another type is empty", [](DsmHost& d) {
             // Unlike the numeric settings, a list of the wrong type does not fall back to its
             // default. It ends up empty.
             d.registry().SetString(kParametersKey, "SupportedDeviceList", "KORVEL*");
         },
         [](PDSM_CONTEXT c) { EXPECT_EQ(c->Globals->SupportedDeviceList.Length, 0u); }},
        {"device list over 65535 bytes is empty", [](DsmHost& d) {
             // 32768 letters and two nulls are 32770 characters or 65540 bytes, more than the
             // 16-bit Length of a UNICODE_STRING can express. Cut to 16 bits the length would read
             // 4, so the expected 0 also rules out silent truncation.
             std::u16string big(32768, u'A');
             big.push_back(0);
             big.push_back(0);
             d.SetParameterRaw("SupportedDeviceList", REG_MULTI_SZ, Wide(big));
         },
         [](PDSM_CONTEXT c) { EXPECT_EQ(c->Globals->SupportedDeviceList.Length, 0u); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new host for each row keeps stored values from leaking into the next one. Its
        // destructor unloads the driver and checks for leftovers before the loop goes on.
        DsmHost dsm;
        c.set(dsm);
        ASSERT_EQ(dsm.Start(), STATUS_SUCCESS);
        c.check(dsm.Context());
    }
}

// A default policy the driver cannot install would leave every new LUN without a policy.
TEST(DsmSettings, InvalidDefaultLoadBalanceTypeFallsBackToFour) {
    // The values kept are 1 to 5 and 8. Since 6 and 7 lie between them, a plain range check from 1
    // to 8 would not pass, and 0 and the largest value cover both ends.
    const std::pair<uint32_t, ULONG> cases[] = {{0, 4}, {1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5},
                                                {6, 4}, {7, 4}, {8, 8}, {9, 4}, {0xFFFFFFFF, 4}};
    for (auto [stored, used] : cases) {
        DsmHost dsm;
        dsm.SetParameter("DefaultLoadBalanceType", stored);
        ASSERT_EQ(dsm.Start(), STATUS_SUCCESS);
        EXPECT_EQ(dsm.Context()->DefaultLoadBalanceType, used) << stored;
    }
}

// The driver is not started here: the save routines need nothing but the service's registry path,
// so they work without a context.
TEST_F(DsmTest, SaveRoutinesWriteUnderParameters) {
    PUNICODE_STRING path = dsm_.registryPath();
    const std::pair<NTSTATUS (*)(PUNICODE_STRING, ULONG), const char*> savers[] = {
        {DsmSaveInquiryRetryCount, "InquiryRetryCount"},
        {DsmSaveDefaultLoadBalanceType, "DefaultLoadBalanceType"},
        {DsmSaveInquiryTimeout, "InquiryTimeout"},
        {DsmSaveReservationTimeout, "ReservationTimeout"},
        {DsmSaveTestUnitReadyRetryCount, "TestUnitReadyRetryCount"},
        {DsmSaveTestUnitReadyTimeOut, "TestUnitReadyTimeOut"},
        {DsmSaveRebalanceGuardTime, "RebalanceGuardTime"},
        {DsmSaveReservationRetryInterval, "ReservationRetryInterval"},
        {DsmSaveEventLogLevel, "EventLogLevel"},
    };
    // Each saver gets its own number, 100 for the first up to 108 for the last, so one that wrote
    // under another's name would be noticed. The numbers are stored unchecked: the default policy
    // is saved as 101, which a start would replace by 4.
    uint32_t value = 100;
    for (auto [save, name] : savers) {
        // The first save creates the Parameters key.
        EXPECT_EQ(save(path, value), STATUS_SUCCESS) << name;
        EXPECT_EQ(dsm_.registry().GetDword(kParametersKey, name), value) << name;
        ++value;
    }
    // The eight bytes all differ, so a reversed or shortened copy cannot pass the comparison
    // below.
    const UCHAR key[8] = {8, 7, 6, 5, 4, 3, 2, 1};
    EXPECT_EQ(DsmSavePersistentReservationKey(path, key), STATUS_SUCCESS);
    auto stored = dsm_.registry().GetValue(kParametersKey, "PersistentReservationKey");
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->type, static_cast<uint32_t>(REG_BINARY));
    EXPECT_EQ(stored->data, std::vector<uint8_t>(key, key + 8));

    // A failed write answers STATUS_UNSUCCESSFUL and changes nothing.
    dsm_.registry().FailNext(registry::Operation::Set, STATUS_ACCESS_DENIED);
    EXPECT_EQ(DsmSaveEventLogLevel(path, 3), STATUS_UNSUCCESSFUL);
    // EventLogLevel is the ninth entry in the table, so the loop left 100 + 8 = 108 in it.
    EXPECT_EQ(dsm_.registry().GetDword(kParametersKey, "EventLogLevel"), 108u);
    // An open that fails otherwise than "not found" does not create the key.
    dsm_.registry().FailNext(registry::Operation::Open, STATUS_ACCESS_DENIED);
    EXPECT_EQ(DsmSaveEventLogLevel(path, 3), STATUS_UNSUCCESSFUL);
    // Without the service key there is nothing to create Parameters in.
    dsm_.registry().DeleteTree(kServiceKeyNarrow);
    EXPECT_EQ(DsmSaveEventLogLevel(path, 3), STATUS_UNSUCCESSFUL);
    // The failed save must not have created the service key on its way to Parameters.
    EXPECT_FALSE(dsm_.registry().KeyExists(kServiceKeyNarrow));
}

// Both routines take a full key path and a caller's buffer, so this runs without starting the
// driver.
TEST_F(DsmTest, QueryValueNeedsTheTypeAndSize) {
    dsm_.SetParameter("Weight", 7);
    dsm_.registry().SetString(kParametersKey, "Name", "abc");
    const std::u16string key = std::u16string(kServiceKey) + u"\\Parameters";
    ULONG v = 0;
    EXPECT_TRUE(DsmQueryValue(key.c_str(), u"Weight", REG_DWORD, &v, sizeof(v)));
    EXPECT_EQ(v, 7u);
    EXPECT_FALSE(DsmQueryValue(key.c_str(), u"Name", REG_DWORD, &v, sizeof(v)));
    EXPECT_FALSE(DsmQueryValue(key.c_str(), u"Missing", REG_DWORD, &v, sizeof(v)));
    // "abc" with its null takes 8 bytes. This buffer has 16 and takes it, while the one of two
    // characters below has 4 and must be refused rather than filled with a part.
    WCHAR text[8] = {};
    EXPECT_TRUE(DsmQueryValue(key.c_str(), u"Name", REG_SZ, text, sizeof(text)));
    EXPECT_EQ(std::u16string(text), u"abc");
    WCHAR small[2] = {};
    EXPECT_FALSE(DsmQueryValue(key.c_str(), u"Name", REG_SZ, small, sizeof(small)));
    EXPECT_FALSE(DsmQueryValue((key + u"\\Nowhere").c_str(), u"Weight", REG_DWORD, &v, sizeof(v)));

    // DsmWriteValue creates the last key of the path when it is missing.
    ULONG one = 1;
    // Parameters exists already, because the values above were stored in it, so LUNS is the one
    // level missing from this path.
    EXPECT_TRUE(DsmWriteValue((key + u"\\LUNS").c_str(), u"Policy", REG_DWORD, &one, sizeof(one)));
    EXPECT_EQ(dsm_.registry().GetDword(std::string(kParametersKey) + "\\LUNS", "Policy"), 1u);
}

}  // namespace
}  // namespace dsm_test
