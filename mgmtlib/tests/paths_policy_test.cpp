// Path operations, load-balance policies and the reservation key.
#include "world.h"

namespace {

using qtest::Value;
using qtest::World;

class Paths : public World {
protected:
    // Every test starts from an initialised library. ClearLog then drops what initialisation
    // wrote, so a later Logged check can only match lines the test itself caused. EXPECT is used
    // because googletest's ASSERT macros return from the function, which a constructor does not
    // allow.
    Paths() { EXPECT_EQ(DSMInitialize(0), 0u); ClearLog(); }
    // Returns a copy taken under the provider's lock, so a test can read the records at leisure,
    // and a later clear of provider->calls leaves them as they were.
    std::vector<qtest::FakeProvider::Call> Calls() {
        std::lock_guard lock(provider->mu);
        return provider->calls;
    }
};

// Each export's method, its in-parameters typed, and the LUN it names.
TEST_F(Paths, MethodsGoToTheLunThatHoldsThePath) {
    // The DSM ID alone selects the LUN. 02000000 and 03000000 are two paths of one LUN and must
    // both arrive at instance 1&0_0, while 02000001 belongs to 2&0_0. In 80000001 the top byte
    // 0x80 is port 128.
    struct Case {
        std::function<ULONG()> call;
        const char* method;
        uint32_t dsmId;
        std::u16string instance;
    } cases[] = {
        {[] { return ZantorEnablePath(0x03000000); }, "SetEnabled", 0x03000000, u"MPIO\\Disk&Ven_KORVEL\\1&0_0"},
        {[] { return ZantorDisablePath(0x02000001); }, "SetDisabled", 0x02000001, u"MPIO\\Disk&Ven_KORVEL\\2&0_0"},
        {[] { return ZantorMakeActivePath(0x03000000); }, "SetActive", 0x03000000, u"MPIO\\Disk&Ven_KORVEL\\1&0_0"},
        {[] { return ZantorMakePassivePath(0x02000000); }, "SetPassive", 0x02000000, u"MPIO\\Disk&Ven_KORVEL\\1&0_0"},
        // Port 128: bit 31 of the DSM ID set, found as any other.
        {[] { return ZantorEnablePath(0x80000001); }, "SetEnabled", 0x80000001, u"MPIO\\Disk&Ven_KORVEL\\3&0_0"},
    };
    for (const auto& c : cases) {
        // Cleared for each row, so that the size check below counts this row's call alone. That
        // check is an ASSERT because the lines after it index calls[0].
        provider->calls.clear();
        EXPECT_EQ(c.call(), 0u) << c.method;
        auto calls = Calls();
        ASSERT_EQ(calls.size(), 1u) << c.method;
        EXPECT_EQ(calls[0].cls, "ZANTOR_LUNINFO");
        EXPECT_EQ(calls[0].method, c.method);
        EXPECT_EQ(calls[0].instance, c.instance);
        // std::get throws if the parameter holds another alternative, so this checks the type as
        // well as the number. The expected ID widens without its sign: 80000001 must arrive as
        // 0000000080000001, and FFFFFFFF80000001 would not match.
        EXPECT_EQ(std::get<uint64_t>(calls[0].in->Get("DsmID")->v), c.dsmId);
    }
    provider->calls.clear();
    EXPECT_EQ(ZantorSetPathWeight(0x02000002, 7), 0u);
    auto calls = Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].method, "SetWeight");
    EXPECT_EQ(std::get<uint64_t>(calls[0].in->Get("Weight")->v), 7u);
}

// (the driver's answer) -> code.
TEST_F(Paths, DriverAnswersAndRefusals) {
    // A call can fail in three ways: the driver's status, the HRESULT of the method call, or a
    // missing output object. All of them come back as DSM_ERROR. A non-zero status is not enough
    // by itself: 00000005 counts as success, while 40000001 fails although its bit 31 is clear, so
    // a plain sign test on the status would miss it.
    struct Case {
        uint32_t status;
        HRESULT method;
        bool noOutput;
        ULONG code;
    } cases[] = {
        {0, S_OK, false, 0},
        {0xE0000008u, S_OK, false, DSM_ERROR},  // bit 30 and 31
        {0x40000001u, S_OK, false, DSM_ERROR},  // bit 30
        {0x00000005u, S_OK, false, 0},
        {0, WBEM_E_PROVIDER_FAILURE, false, DSM_ERROR},
        {0, S_OK, true, DSM_ERROR},  // no ReturnCode came back
    };
    // The provider keeps its settings between calls, so all three are written for each row.
    // Otherwise the failing HRESULT of the fifth row would still apply in the sixth.
    for (const auto& c : cases) {
        provider->status = c.status;
        provider->methodResult = c.method;
        provider->noOutput = c.noOutput;
        EXPECT_EQ(ZantorSetPathWeight(0x02000000, 3), c.code) << std::hex << c.status;
    }
    // A refusal reaches the caller as 1 and the log with the driver's word.
    EXPECT_TRUE(Logged("Error E0000008 in CallMethodforITL::ExecMethod")) << LogText();
    // The last row leaves noOutput set, which would turn the ZantorEnablePath success expected
    // below into DSM_ERROR.
    provider->methodResult = S_OK;
    provider->noOutput = false;
    provider->status = 0;
    // Active and Passive on a Weighted Paths LUN: refused before the driver.
    provider->calls.clear();
    // Both IDs lie on LUNs with the Weighted Paths policy. The empty call list proves that the
    // policy is checked before the driver is asked.
    EXPECT_EQ(ZantorMakeActivePath(0x02000002), static_cast<ULONG>(DSM_WEIGHTED_PATH_STATE));
    EXPECT_EQ(ZantorMakePassivePath(0x80000001), static_cast<ULONG>(DSM_WEIGHTED_PATH_STATE));
    EXPECT_TRUE(Calls().empty());
    // The policy check covers Active and Passive only: enabling the same path, 02000002, still
    // reaches the driver.
    EXPECT_EQ(ZantorEnablePath(0x02000002), 0u);
    EXPECT_EQ(Calls().size(), 1u);
    // No LUN holds the DSM ID; the high 32 bits are part of the comparison.
    ClearLog();
    // The log shows the code in hexadecimal, 0000000C for 12, followed by the Windows text for
    // system error 12.
    EXPECT_EQ(ZantorEnablePath(0x09000009), static_cast<ULONG>(DSM_PATH_NOT_FOUND));
    EXPECT_TRUE(Logged("Error 0000000C in CallMethodforITL: The access code is invalid.")) << LogText();
    // The value is 0x102000000. Cut to 32 bits it would be 02000000, a path that exists, so a
    // comparison that dropped the high half would succeed here and fail the test.
    EXPECT_EQ(ZantorEnablePath(0x100000000ull | 0x02000000), static_cast<ULONG>(DSM_PATH_NOT_FOUND));
}

TEST_F(Paths, LastAvailablePath) {
    // Starts at -1, a value the function is not expected to give, so the first check proves that
    // the output was written. The later calls alternate between 1 and 0 for the same reason.
    LONG last = -1;
    EXPECT_EQ(IsLastAvlblPath(0x02000001, &last), 0u);  // the only path
    EXPECT_EQ(last, 1);
    // A Passive sibling still counts as available, so this path is not the last. A Failed one, as
    // in the next case, does not count.
    EXPECT_EQ(IsLastAvlblPath(0x02000000, &last), 0u);  // its sibling is Passive
    EXPECT_EQ(last, 0);
    EXPECT_EQ(IsLastAvlblPath(0x80000001, &last), 0u);  // its sibling has Failed
    EXPECT_EQ(last, 1);
    // An unknown path also writes the output: last was 1 from the call before and must now be 0,
    // so a caller who ignores the code does not read a stale answer.
    EXPECT_EQ(IsLastAvlblPath(0x0A000000, &last), static_cast<ULONG>(DSM_PATH_NOT_FOUND));
    EXPECT_EQ(last, 0);
    EXPECT_EQ(IsLastAvlblPath(0x02000000, nullptr), static_cast<ULONG>(DSM_INVALID_PARAMETERS));
}

// Adds nothing to the fixture. It gives these tests a suite name of their own while they keep the
// initialised library and the cleared log.
class Policies : public Paths {};

TEST_F(Policies, DefaultPolicyReadAndWritten) {
    LONG p = 0;
    EXPECT_EQ(ZantorGetDefaultLBP(&p), 0u);
    EXPECT_EQ(p, 4);
    EXPECT_EQ(ZantorSetDefaultLBP(2), 0u);
    EXPECT_EQ(ZantorGetDefaultLBP(&p), 0u);
    EXPECT_EQ(p, 2);
    // The library does not judge the code 77 itself: it gets as far as PutInstance, and the
    // provider's refusal is what turns into the library's error. The HRESULT is kept only in the
    // log.
    provider->putResult = WBEM_E_INVALID_PARAMETER;  // the driver refuses the code
    EXPECT_EQ(ZantorSetDefaultLBP(77), static_cast<ULONG>(DSM_SET_DEFAULT_LBP_FAILED));
    EXPECT_TRUE(Logged("80041008 in ZantorSetDefaultLBP::PutInstance(DefaultLBP): WBEM_E_INVALID_PARAMETER"))
        << LogText();
    // With no ZANTOR instance there is nothing to read the default from, which is a failure and
    // not a default of 0.
    Set("ZANTOR", {});
    EXPECT_EQ(ZantorGetDefaultLBP(&p), static_cast<ULONG>(DSM_GET_DEFAULT_LBP_FAILED));
    EXPECT_EQ(ZantorGetDefaultLBP(nullptr), static_cast<ULONG>(DSM_INVALID_PARAMETERS));
}

// Fail Over Only sends the first path entry primary and the others not;
// another policy sends the entries as the driver reported them.
TEST_F(Policies, LunPolicyThroughTheMpioClasses) {
    SetLuns({Lun(u"T", u"MPIO\\Disk9_0", {Path(0x02000000, 1), Path(0x02000001, 1), Path(0x03000000, 2)})});
    // The library prints its match line to stdout. Googletest allows one capture at a time, so
    // each CaptureStdout needs its GetCapturedStdout before the next one starts.
    testing::internal::CaptureStdout();
    _DSM_LOAD_BALANCE_TYPE p{DSM_LB_FAIL_OVER_ONLY};
    EXPECT_EQ(ZantorSetDiskPolicy(u"T", &p), 0u);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "ZantorCallSetDiskPolicyMethod: Found a match\n");
    auto calls = Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].cls, "DSM_LB_Operations");
    EXPECT_EQ(calls[0].instance, u"MPIO\\Disk9_0");
    // The name occurs twice: the method's parameter LoadBalancePolicy is an object, and inside it
    // a property of the same name holds the policy number, 1 for Fail Over Only.
    auto policy = std::get<qtest::ObjectPtr>(calls[0].in->Get("LoadBalancePolicy")->v);
    EXPECT_EQ(std::get<uint64_t>(policy->Get("LoadBalancePolicy")->v), 1u);
    const auto& entries = std::get<Value::Array>(policy->Get("DSM_Paths")->v);
    ASSERT_EQ(entries.size(), 3u);
    for (size_t i = 0; i < 3; ++i)
        EXPECT_EQ(std::get<bool>(std::get<qtest::ObjectPtr>(entries[i].v)->Get("PrimaryPath")->v), i == 0) << i;
    // Without this, Calls()[0] below would still be the Fail Over Only call.
    provider->calls.clear();
    p.LoadBalancePolicy = DSM_LB_LEAST_WEIGHT_PATH;
    testing::internal::CaptureStdout();
    EXPECT_EQ(ZantorSetDiskPolicy(u"T", &p), 0u);
    testing::internal::GetCapturedStdout();
    policy = std::get<qtest::ObjectPtr>(Calls()[0].in->Get("LoadBalancePolicy")->v);
    // All three entries are primary again, so the false values sent for the second and third entry
    // in the first call were not carried over.
    for (auto& e : std::get<Value::Array>(policy->Get("DSM_Paths")->v))
        EXPECT_TRUE(std::get<bool>(std::get<qtest::ObjectPtr>(e.v)->Get("PrimaryPath")->v));
    // The driver's answers.
    const struct {
        // Here E0000008 has a code of its own, unlike in the path methods, where the same status
        // gives DSM_ERROR. Other refusals, such as E0000001, stay DSM_ERROR.
        uint32_t status;
        ULONG code;
    } answers[] = {{0xE0000008u, DSM_FILER_VERSION_INCOMPATIBLE}, {0xE0000001u, DSM_ERROR}, {0, 0}};
    for (const auto& a : answers) {
        provider->status = a.status;
        testing::internal::CaptureStdout();
        EXPECT_EQ(ZantorSetDiskPolicy(u"T", &p), a.code);
        testing::internal::GetCapturedStdout();
    }
    // An unknown serial: no DSM_QueryLBPolicy instance has the empty name.
    EXPECT_EQ(ZantorSetDiskPolicy(u"NOPE", &p), static_cast<ULONG>(DSM_WMI_FAILURE));
    EXPECT_EQ(ZantorSetDiskPolicy(u"T", nullptr), static_cast<ULONG>(DSM_INVALID_PARAMETERS));
}

// The supported list holds only what was copied: at most 40, its count
// what it holds; LBPDescFree frees exactly those.
TEST_F(Policies, SupportedPolicyList) {
    _LBP_DESCRIPTOR_LIST list{};
    ASSERT_EQ(ZantorGetDiskPolicies(u"SER0", &list), 0u);
    ASSERT_EQ(list.ulNumberDescriptors, 6u);
    // Compared by position, so the order of the descriptors is part of what is checked.
    const ULONG expected[] = {1, 5, 7, 2, 3, 4};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(*list.LBPDescriptors[i], expected[i]);
    // The descriptors belong to the caller, so they are freed before the same list is passed in
    // again.
    LBPDescFree(&list);
    EXPECT_EQ(ZantorGetDiskPolicies(u"NOPE", &list), static_cast<ULONG>(DSM_SERIAL_NOT_FOUND));

    // Sets the count property and the length of the array independently, so that the two can
    // disagree. The codes cycle through 1 to 6: i = 5 gives 6 and i = 6 gives 1 again.
    auto supported = [&](uint32_t count, size_t objects) {
        auto s = New("DSM_QuerySupportedLBPolicies");
        s->Set("InstanceName", Value::Str(u"MPIO\\Disk&Ven_KORVEL\\1&0_0"));
        std::vector<qtest::ObjectPtr> list;
        for (size_t i = 0; i < objects; ++i) list.push_back(PolicyObject(static_cast<uint32_t>(i % 6 + 1), 0));
        s->Set("SupportedLBPoliciesCount", Value::Int(count));
        s->Set("Supported_LB_Policies", Objs(list));
        Set("DSM_QuerySupportedLBPolicies", {s});
    };
    // The number held is the smallest of the count, the objects present and 40. Count 10 with 3
    // objects gives 3, 50 with 50 gives 40, 0 with 5 gives none, and 2 with 5 gives 2.
    const struct {
        uint32_t count;
        size_t objects;
        ULONG held;
    } cases[] = {{10, 3, 3}, {50, 50, 40}, {0, 5, 0}, {2, 5, 2}};
    for (const auto& c : cases) {
        supported(c.count, c.objects);
        _LBP_DESCRIPTOR_LIST l{};
        ASSERT_EQ(ZantorGetDiskPolicies(u"SER0", &l), 0u);
        EXPECT_EQ(l.ulNumberDescriptors, c.held) << c.count << " " << c.objects;
        LBPDescFree(&l);
    }
    // A zeroed list that was never filled must be accepted by LBPDescFree too.
    _LBP_DESCRIPTOR_LIST empty{};
    LBPDescFree(&empty);
}

// The registry value: binary, 8 bytes, never written to the log.
TEST_F(Policies, ReservationKeyInTheRegistryAndThroughWmi) {
    const UCHAR key[8] = {0xDE, 0xAD, 0xBE, 0xEF, 0x01, 0x02, 0x03, 0x04};
    UCHAR got[8] = {};
    EXPECT_EQ(Reg_Get_PR(got), static_cast<ULONG>(DSM_GET_PR_KEY_FAILED));  // no Parameters key yet
    // Reg_Set_PR does not create the Parameters key. While the key is missing it fails, with the
    // same code a refused default policy gives.
    EXPECT_EQ(Reg_Set_PR(key), static_cast<ULONG>(DSM_SET_DEFAULT_LBP_FAILED));
    HKEY k = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services\\zantor\\Parameters", 0,
                              nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(Reg_Get_PR(got), static_cast<ULONG>(DSM_GET_PR_KEY_FAILED));  // no value yet
    EXPECT_EQ(Reg_Set_PR(key), 0u);
    // Read back with the registry API and not with Reg_Get_PR, so that type and size are checked
    // independently of the library's own reader.
    DWORD type = 0, size = sizeof got;
    ASSERT_EQ(RegQueryValueExW(k, u"PersistentReservationKey", nullptr, &type, got, &size), ERROR_SUCCESS);
    EXPECT_EQ(type, static_cast<DWORD>(REG_BINARY));
    EXPECT_EQ(size, 8u);
    // The query above has already put the key into got. Zeroing it makes the comparison below
    // prove that Reg_Get_PR filled the buffer.
    std::memset(got, 0, 8);
    EXPECT_EQ(Reg_Get_PR(got), 0u);
    EXPECT_EQ(std::memcmp(got, key, 8), 0);
    // A value of another type or size is no key.
    const std::u16string text = u"DEADBEEF";
    // 18 bytes: eight UTF-16 characters of two bytes each and the terminator.
    RegSetValueExW(k, u"PersistentReservationKey", 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()), 18);
    EXPECT_EQ(Reg_Get_PR(got), static_cast<ULONG>(DSM_GET_PR_KEY_FAILED));
    // The right type this time, so the size alone causes the refusal.
    const UCHAR four[4] = {1, 2, 3, 4};
    RegSetValueExW(k, u"PersistentReservationKey", 0, REG_BINARY, four, 4);
    EXPECT_EQ(Reg_Get_PR(got), static_cast<ULONG>(DSM_GET_PR_KEY_FAILED));
    RegCloseKey(k);
    // Through WMI: the settings class takes the 8 bytes.
    EXPECT_EQ(ZantorSetPRKey(key), 0u);
    {
        // The block releases the lock before the provider is called again below.
        std::lock_guard lock(provider->mu);
        ASSERT_FALSE(provider->puts.empty());
        const auto& bytes = std::get<Value::Array>(provider->puts.back()->Get("ReservationKey")->v);
        ASSERT_EQ(bytes.size(), 8u);
        // The first and last byte together show that the order is kept. 0xDE must arrive as 222,
        // not sign-extended.
        EXPECT_EQ(std::get<uint64_t>(bytes[0].v), 0xDEu);
        EXPECT_EQ(std::get<uint64_t>(bytes[7].v), 0x04u);
    }
    provider->putResult = WBEM_E_ACCESS_DENIED;
    EXPECT_EQ(ZantorSetPRKey(key), static_cast<ULONG>(DSM_ERROR));
    EXPECT_EQ(ZantorSetPRKey(nullptr), static_cast<ULONG>(DSM_INVALID_PARAMETERS));
    // The key's bytes never reach the log, in any form.
    const std::string log = LogText();
    for (const char* form : {"DEADBEEF", "deadbeef", "DE AD", "de:ad", "222 173"})
        EXPECT_EQ(log.find(form), std::string::npos) << form;
}

class NoMpio : public World {
protected:
    // Derives from World and not from Paths, whose constructor expects DSMInitialize to succeed.
    // Here the driver's classes exist but those of MPIO do not.
    NoMpio() : World({.driverClasses = true, .mpioClasses = false}) {}
};

TEST_F(NoMpio, InitialisationAndThePresenceQuestions) {
    EXPECT_EQ(DSMInitialize(0), static_cast<ULONG>(DSM_WMI_NO_DATA));
    // Starts at 1, as installed does below, so the 0 checked afterwards must have been written by
    // the failing call.
    BOOLEAN present = 1;
    EXPECT_EQ(DSMIsMPIOPresent(&present), static_cast<ULONG>(DSM_WMI_NO_DATA));
    EXPECT_EQ(present, 0);
    EXPECT_EQ(DSMIsLoaded(), 0);
    // Both questions are asked under one capture, because neither may print anything when MPIO is
    // absent.
    testing::internal::CaptureStdout();
    EXPECT_EQ(ZantorIsLoaded(), 0);
    BOOLEAN installed = 1;
    EXPECT_EQ(ZantorIsInstalled(&installed), static_cast<ULONG>(DSM_WMI_NO_DATA));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(installed, 0);
    _MPIO_DESCRIPTOR_LIST list{};
    // A missing class is reported here as DSM_WMI_NOT_SUPPORTED, while the retry count below gives
    // DSM_WMI_NO_DATA for the same state. The count must be 0, so that a caller looping over the
    // descriptors does nothing.
    EXPECT_EQ(DSMGetMpioDescr(&list), static_cast<ULONG>(DSM_WMI_NOT_SUPPORTED));
    EXPECT_EQ(list.NumberDescriptors, 0u);
    ULONG v = 0;
    EXPECT_EQ(DSMGetRetryCount(&v), static_cast<ULONG>(DSM_WMI_NO_DATA));
    EXPECT_TRUE(Logged("80041010 in DSMGetMpioDescr: WBEM_E_INVALID_CLASS")) << LogText();
}

}  // namespace
