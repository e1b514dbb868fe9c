// The kernel's registry routines: Zw calls, their failure statuses, and
// RtlQueryRegistryValues with its query table.

#include <cstring>
#include <string>
#include <vector>

#include "fixture.h"
#include "registry/wdmreg.h"

namespace {

using registry::Operation;

// The same key spelled twice: wide for the Zw and Rtl calls, narrow for the calls on reg. A change
// to one needs the same change to the other, or setup and checks would look at different keys.
const char16_t kParams[] = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\zantor\\Parameters";
const char kParamsA[] = "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\zantor\\Parameters";

// Tests prepare and check the tree through reg and make the calls under test through the Zw
// routines. The helpers here only build the structures those routines take.
class Zw : public regtest::RegistryHost {
protected:
    // Holds the UNICODE_STRING and OBJECT_ATTRIBUTES of one path.
    struct Attr {
        // The three members form a chain: oa points to name, and name points into text. A copied
        // Attr would still point into the original, so it is built in place and must live until
        // the call returns. With a root handle, the path is taken relative to that key.
        explicit Attr(const char16_t* path, HANDLE root = nullptr) : text(path) {
            RtlInitUnicodeString(&name, text.c_str());
            InitializeObjectAttributes(&oa, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, root, nullptr);
        }
        std::u16string text;
        UNICODE_STRING name;
        OBJECT_ATTRIBUTES oa;
    };

    // The result points at s without copying it, so s must outlive the UNICODE_STRING. The string
    // literals passed here do.
    static UNICODE_STRING Str(const char16_t* s) {
        UNICODE_STRING u;
        RtlInitUnicodeString(&u, s);
        return u;
    }

    // Creates or opens the key at an absolute path. Its parent must already exist. A failure is
    // recorded with the path and the test goes on, so the handle may then be null.
    HANDLE Create(const char16_t* path, ULONG* disposition = nullptr, ACCESS_MASK access = KEY_ALL_ACCESS) {
        Attr a(path);
        HANDLE h = nullptr;
        EXPECT_EQ(ZwCreateKey(&h, access, &a.oa, 0, nullptr, REG_OPTION_NON_VOLATILE, disposition), STATUS_SUCCESS)
            << nt::Narrow(path);
        return h;
    }

    // Hands back the status without checking it, because several tests expect the write to be
    // refused.
    NTSTATUS SetDword(HANDLE h, const char16_t* name, ULONG v) {
        UNICODE_STRING n = Str(name);
        return ZwSetValueKey(h, &n, 0, REG_DWORD, &v, sizeof v);
    }
};

TEST_F(Zw, CreateOpenSetQueryClose) {
    // The parent has to be there first, as ZwCreateKey does not fill in missing keys above the
    // last one.
    reg.CreateKey("\\Registry\\Machine\\System\\CurrentControlSet\\Services\\zantor");
    ULONG disposition = 0;
    HANDLE h = Create(kParams, &disposition);
    EXPECT_EQ(disposition, static_cast<ULONG>(REG_CREATED_NEW_KEY));
    EXPECT_EQ(SetDword(h, u"InquiryTimeout", 30), STATUS_SUCCESS);
    EXPECT_EQ(ZwClose(h), STATUS_SUCCESS);
    EXPECT_EQ(ZwClose(h), STATUS_INVALID_HANDLE);

    // The same call on a key that now exists opens it, and the disposition tells the two outcomes
    // apart.
    h = Create(kParams, &disposition);
    EXPECT_EQ(disposition, static_cast<ULONG>(REG_OPENED_EXISTING_KEY));
    ZwClose(h);

    // A trailing backslash is accepted, as drivers build "...\Parameters\".
    Attr a(u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\ZANTOR\\parameters\\");
    ASSERT_EQ(ZwOpenKey(&h, KEY_READ, &a.oa), STATUS_SUCCESS);
    UCHAR buffer[64];
    ULONG got = 0;
    UNICODE_STRING n = Str(u"inquirytimeout");
    ASSERT_EQ(ZwQueryValueKey(h, &n, KeyValuePartialInformation, buffer, sizeof buffer, &got), STATUS_SUCCESS);
    auto* info = reinterpret_cast<KEY_VALUE_PARTIAL_INFORMATION*>(buffer);
    EXPECT_EQ(info->Type, static_cast<ULONG>(REG_DWORD));
    EXPECT_EQ(info->DataLength, 4u);
    ULONG v;
    // Data is a byte array inside the structure, so the number is copied out and not read through
    // a ULONG pointer.
    std::memcpy(&v, info->Data, 4);
    EXPECT_EQ(v, 30u);
    // The length covers the header too: three ULONGs before the data, 12 bytes, and 4 bytes of
    // data.
    EXPECT_EQ(got, 16u);

    // A key relative to an open one.
    Attr rel(u"LUNS", h);
    HANDLE luns;
    EXPECT_EQ(ZwCreateKey(&luns, KEY_ALL_ACCESS, &rel.oa, 0, nullptr, 0, nullptr), STATUS_SUCCESS);
    ZwClose(luns);
    ZwClose(h);
    EXPECT_TRUE(reg.KeyExists(std::string(kParamsA) + "\\LUNS"));
}

TEST_F(Zw, MissingKeysAndMalformedNames) {
    // Starts as a non-null value, so the check for null below proves that the failed open cleared
    // it.
    HANDLE h = reinterpret_cast<HANDLE>(1);
    Attr missing(u"\\Registry\\Machine\\System\\Nope");
    EXPECT_EQ(ZwOpenKey(&h, KEY_READ, &missing.oa), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(h, nullptr);
    // ZwCreateKey makes only the last key of the path.
    Attr deep(u"\\Registry\\Machine\\System\\Nope\\Deeper");
    // Nope is missing, so the call fails and does not make both keys, unlike RegCreateKeyExW on
    // the programs' side.
    EXPECT_EQ(ZwCreateKey(&h, KEY_ALL_ACCESS, &deep.oa, 0, nullptr, 0, nullptr), STATUS_OBJECT_NAME_NOT_FOUND);
    // The kernel's paths start at \Registry; the name of a predefined key is wrong syntax here,
    // not a missing key.
    Attr userForm(u"HKEY_LOCAL_MACHINE\\System");
    EXPECT_EQ(ZwOpenKey(&h, KEY_READ, &userForm.oa), STATUS_OBJECT_PATH_SYNTAX_BAD);
    // An empty name between two backslashes is malformed, while a single backslash at the end of a
    // path is accepted.
    Attr doubled(u"\\Registry\\Machine\\\\System");
    EXPECT_EQ(ZwOpenKey(&h, KEY_READ, &doubled.oa), STATUS_OBJECT_NAME_INVALID);
    // Length counts bytes and each character takes two, so a length of 3 can't be valid.
    UNICODE_STRING odd{3, 8, const_cast<PWSTR>(u"abcd")};
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, &odd, 0, nullptr, nullptr);
    EXPECT_EQ(ZwOpenKey(&h, KEY_READ, &oa), STATUS_INVALID_PARAMETER);
    // The same attributes gave "not found" above. Without a place for the handle, the call reports
    // the bad parameter instead.
    EXPECT_EQ(ZwOpenKey(nullptr, KEY_READ, &missing.oa), STATUS_INVALID_PARAMETER);
}

TEST_F(Zw, QueryValueKeyBufferSizesAsWindowsAnswers) {
    // Also makes the key itself, which the open below depends on.
    reg.SetString(kParamsA, "Text", "abcdef");  // 14 bytes with the NUL
    Attr a(kParams);
    HANDLE h;
    ASSERT_EQ(ZwOpenKey(&h, KEY_READ, &a.oa), STATUS_SUCCESS);
    UNICODE_STRING n = Str(u"Text");
    // The 12 bytes of header before the data, and the 14 bytes of the string: 26.
    const ULONG whole = 12 + 14;
    // The cases sit on both sides of each limit. Below 12 bytes not even the header fits and
    // nothing is written; from 12 to 25 the header is written but the data does not fit whole; 26
    // holds everything.
    struct Case {
        ULONG length;
        NTSTATUS status;
        bool headerWritten;
    } cases[] = {
        {0, STATUS_BUFFER_TOO_SMALL, false},
        {11, STATUS_BUFFER_TOO_SMALL, false},
        {12, STATUS_BUFFER_OVERFLOW, true},
        {whole - 1, STATUS_BUFFER_OVERFLOW, true},
        {whole, STATUS_SUCCESS, true},
    };
    for (const auto& c : cases) {
        // The real buffer is larger than the length passed to the call and filled with a marker,
        // so a write past that length shows up as a changed byte and stays inside the vector.
        std::vector<UCHAR> buffer(64, 0xCC);
        ULONG got = 0;
        EXPECT_EQ(ZwQueryValueKey(h, &n, KeyValuePartialInformation, buffer.data(), c.length, &got), c.status)
            << c.length;
        // The full size is reported on failure too, so a caller can ask with length 0 and then
        // allocate.
        EXPECT_EQ(got, whole) << c.length;
        auto* info = reinterpret_cast<KEY_VALUE_PARTIAL_INFORMATION*>(buffer.data());
        if (c.headerWritten) {
            EXPECT_EQ(info->Type, static_cast<ULONG>(REG_SZ));
            // The header gives the full length of the data even when only part of it could fit.
            EXPECT_EQ(info->DataLength, 14u);
        } else {
            EXPECT_EQ(buffer[0], 0xCC);
        }
        EXPECT_EQ(buffer[c.length], 0xCC) << "wrote past the buffer of " << c.length;
    }
    ULONG got;
    UNICODE_STRING missing = Str(u"Missing");
    // With length 0 an existing value answers "buffer too small"; a missing name is reported ahead
    // of that.
    EXPECT_EQ(ZwQueryValueKey(h, &missing, KeyValuePartialInformation, nullptr, 0, &got), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(ZwQueryValueKey(h, &n, KeyValueFullInformation, nullptr, 0, &got), STATUS_INVALID_INFO_CLASS);
    ZwClose(h);
}

TEST_F(Zw, InjectedFailuresReachTheCaller) {
    reg.CreateKey(kParamsA);
    struct Case {
        Operation op;
        NTSTATUS status;
    } cases[] = {
        {Operation::Open, STATUS_INSUFFICIENT_RESOURCES}, {Operation::Open, STATUS_ACCESS_DENIED},
        {Operation::Create, STATUS_INSUFFICIENT_RESOURCES}, {Operation::Query, STATUS_INSUFFICIENT_RESOURCES},
        {Operation::Set, STATUS_ACCESS_DENIED}, {Operation::Delete, STATUS_ACCESS_DENIED},
    };
    for (const auto& c : cases) {
        // Opened before the failure is armed. In the Create case the setup would otherwise take
        // the failure meant for the call under test.
        HANDLE h = Create(kParams);
        reg.FailNext(c.op, c.status);
        Attr a(kParams);
        HANDLE other = nullptr;
        UNICODE_STRING n = Str(u"V");
        // The value for the Set case. For the query, got only receives the size and is not
        // checked.
        ULONG got, v = 1;
        NTSTATUS s = STATUS_SUCCESS;
        switch (c.op) {
        case Operation::Open: s = ZwOpenKey(&other, KEY_READ, &a.oa); break;
        case Operation::Create: s = ZwCreateKey(&other, KEY_READ, &a.oa, 0, nullptr, 0, nullptr); break;
        case Operation::Query: s = ZwQueryValueKey(h, &n, KeyValuePartialInformation, nullptr, 0, &got); break;
        case Operation::Set: s = ZwSetValueKey(h, &n, 0, REG_DWORD, &v, 4); break;
        case Operation::Delete: s = ZwDeleteValueKey(h, &n); break;
        }
        EXPECT_EQ(s, c.status) << static_cast<int>(c.op);
        // A failed open or create must leave no handle. The other operations do not use this
        // variable.
        EXPECT_EQ(other, nullptr);
        // Only the next call fails.
        EXPECT_EQ(SetDword(h, u"V", 2), STATUS_SUCCESS);
        ZwClose(h);
    }
}

TEST_F(Zw, HandlesAllowOnlyWhatTheyWereOpenedFor) {
    reg.SetDword(kParamsA, "V", 1);
    Attr a(kParams);
    // Two handles to one key, to show that rights belong to the handle and not to the key.
    HANDLE readOnly, writeOnly;
    ASSERT_EQ(ZwOpenKey(&readOnly, KEY_READ, &a.oa), STATUS_SUCCESS);
    ASSERT_EQ(ZwOpenKey(&writeOnly, KEY_WRITE, &a.oa), STATUS_SUCCESS);
    UNICODE_STRING n = Str(u"V");
    ULONG got;
    EXPECT_EQ(SetDword(readOnly, u"V", 2), STATUS_ACCESS_DENIED);
    // KEY_WRITE does not include the right to query, so the value can't be read through this
    // handle even though it exists.
    EXPECT_EQ(ZwQueryValueKey(writeOnly, &n, KeyValuePartialInformation, nullptr, 0, &got), STATUS_ACCESS_DENIED);
    // Deleting a key needs the DELETE right, which KEY_WRITE does not include either.
    EXPECT_EQ(ZwDeleteKey(writeOnly), STATUS_ACCESS_DENIED);
    EXPECT_EQ(SetDword(writeOnly, u"V", 2), STATUS_SUCCESS);
    ZwClose(readOnly);
    ZwClose(writeOnly);
    EXPECT_EQ(reg.GetDword(kParamsA, "V"), 2u);
}

TEST_F(Zw, DeletedKeysAndValues) {
    // Makes the missing keys above LUNS as well, so the Create below opens an existing key that
    // has a subkey.
    reg.CreateKey(std::string(kParamsA) + "\\LUNS");
    HANDLE params = Create(kParams);
    // Refused because LUNS is still below it. A key must lose its subkeys before it can be
    // deleted.
    EXPECT_EQ(ZwDeleteKey(params), STATUS_CANNOT_DELETE);
    UNICODE_STRING n = Str(u"V");
    EXPECT_EQ(ZwDeleteValueKey(params, &n), STATUS_OBJECT_NAME_NOT_FOUND);
    SetDword(params, u"V", 1);
    EXPECT_EQ(ZwDeleteValueKey(params, &n), STATUS_SUCCESS);
    EXPECT_FALSE(reg.GetValue(kParamsA, "V"));

    Attr lunsAttr(u"LUNS", params);
    HANDLE luns;
    // Opened with full access because ZwDeleteKey checks the handle for the delete right.
    ASSERT_EQ(ZwOpenKey(&luns, KEY_ALL_ACCESS, &lunsAttr.oa), STATUS_SUCCESS);
    EXPECT_EQ(ZwDeleteKey(luns), STATUS_SUCCESS);
    // The handle stays open, but its key is gone.
    EXPECT_EQ(SetDword(luns, u"V", 1), STATUS_KEY_DELETED);
    // Deleting the key does not close the handle, so it still has to be closed, and that succeeds.
    EXPECT_EQ(ZwClose(luns), STATUS_SUCCESS);
    EXPECT_FALSE(reg.KeyExists(std::string(kParamsA) + "\\LUNS"));
    ZwClose(params);
}

TEST_F(Zw, OpenHandlesReportsWhatWasNotClosed) {
    HANDLE h = Create(u"\\Registry\\Machine\\Software");
    // A list taken at this moment. It gives each handle's path and whether the kernel or a program
    // opened it; closing the handle later takes a fresh call to see.
    auto open = reg.OpenHandles();
    ASSERT_EQ(open.size(), 1u);
    EXPECT_EQ(open[0].path, "\\Registry\\Machine\\Software");
    EXPECT_EQ(open[0].kind, registry::HandleKind::Kernel);
    ZwClose(h);
    EXPECT_TRUE(reg.OpenHandles().empty());
}

TEST_F(Zw, RegistryRoutinesRefuseToRunUnderTheSpinLock) {
    // Holding the spin lock raises the IRQL to DISPATCH_LEVEL, where registry routines may not be
    // called. The block runs in a child process, so neither the lock nor the crash reaches the
    // other tests. The message must contain the routine's name. The key was never made, but that
    // alone would give a status, not a death.
    EXPECT_DEATH(
        {
            KSPIN_LOCK lock;
            KeInitializeSpinLock(&lock);
            KLOCK_QUEUE_HANDLE q;
            KeAcquireInStackQueuedSpinLock(&lock, &q);
            Attr a(kParams);
            HANDLE h;
            ZwOpenKey(&h, KEY_READ, &a.oa);
        },
        "ZwOpenKey");
}

// ---------------------------------------------------------------- RtlQueryRegistryValues

struct Seen {
    // One call of the query routine. The data is copied so it can be compared after
    // RtlQueryRegistryValues has returned.
    std::u16string name;
    ULONG type;
    std::vector<uint8_t> data;
};

// Stands in for a driver's query routine: it notes each call in order and answers with a status
// the test chooses.
struct Recorder {
    std::vector<Seen> seen;
    // A failing status here makes the walk over the table stop after the call that returned it.
    NTSTATUS answer = STATUS_SUCCESS;

    // Static, because the table takes a plain function pointer. The Recorder comes back through
    // the context argument that Run passes.
    static NTSTATUS Routine(PWSTR name, ULONG type, PVOID data, ULONG length, PVOID context, PVOID /*entry*/) {
        auto* self = static_cast<Recorder*>(context);
        const auto* b = static_cast<const uint8_t*>(data);
        // A null name is kept as "<null>" and null data as no bytes, since neither a string nor a
        // range can be built from a null pointer.
        self->seen.push_back({name ? std::u16string(name) : u"<null>", type,
                              b ? std::vector<uint8_t>(b, b + length) : std::vector<uint8_t>()});
        return self->answer;
    }
};

// The bytes of UTF-16 text, low byte first: "3" becomes 33 00 in hex. No NUL is added, so callers
// append one where the stored value has it.
std::vector<uint8_t> Utf16(std::u16string_view s) {
    std::vector<uint8_t> out;
    for (char16_t c : s) {
        out.push_back(static_cast<uint8_t>(c));
        out.push_back(static_cast<uint8_t>(c >> 8));
    }
    return out;
}

class Rtl : public Zw {
protected:
    // Builds an entry that calls the Recorder. By default it has no default value, so a missing
    // value is simply passed over.
    RTL_QUERY_REGISTRY_TABLE Entry(const char16_t* name, ULONG flags = 0, ULONG defaultType = REG_NONE,
                                   PVOID defaultData = nullptr, ULONG defaultLength = 0) {
        return {&Recorder::Routine, flags, const_cast<PWSTR>(name), nullptr, defaultType, defaultData, defaultLength};
    }
    // Takes the table by value so it can append the all-zero entry that ends the walk. The entries
    // themselves may then be written without it.
    NTSTATUS Run(std::vector<RTL_QUERY_REGISTRY_TABLE> table, const char16_t* path = kParams,
                 ULONG relativeTo = RTL_REGISTRY_ABSOLUTE) {
        table.push_back({});
        return RtlQueryRegistryValues(relativeTo, path, table.data(), &rec, nullptr);
    }
    // Keeps its calls from one Run to the next, so a test that runs twice clears seen in between.
    Recorder rec;
};

TEST_F(Rtl, AMissingKeyIsNotFoundUnlessOptional) {
    EXPECT_EQ(Run({Entry(u"EventLogLevel")}), STATUS_OBJECT_NAME_NOT_FOUND);
    // The optional flag travels in the same argument as the base of the path. It turns the missing
    // key into success, but the routine is still not called.
    EXPECT_EQ(Run({Entry(u"EventLogLevel")}, kParams, RTL_REGISTRY_ABSOLUTE | RTL_REGISTRY_OPTIONAL), STATUS_SUCCESS);
    EXPECT_TRUE(rec.seen.empty());
}

TEST_F(Rtl, RoutinesSeeTheStoredTypeOrTheDefault) {
    reg.SetString(kParamsA, "EventLogLevel", "3");  // the wrong type still reaches the routine
    reg.SetDword(kParamsA, "InquiryTimeout", 45);
    ULONG dflt = 6;
    // Four entries give three calls: two stored values, one default, and nothing for NoDefault,
    // which has neither. The path is relative to the Services key and ends in a backslash, yet
    // names the same key as kParamsA.
    EXPECT_EQ(Run({Entry(u"EventLogLevel", 0, REG_DWORD, &dflt, 4), Entry(u"InquiryTimeout", 0, REG_DWORD, &dflt, 4),
                   Entry(u"TestUnitReadyRetryCount", 0, REG_DWORD, &dflt, 4),
                   Entry(u"NoDefault", 0, REG_NONE)},
                  u"zantor\\Parameters\\", RTL_REGISTRY_SERVICES),
              STATUS_SUCCESS);
    ASSERT_EQ(rec.seen.size(), 3u);
    EXPECT_EQ(rec.seen[0].name, u"EventLogLevel");
    // The stored type is passed on, although the entry's default is a REG_DWORD.
    EXPECT_EQ(rec.seen[0].type, static_cast<ULONG>(REG_SZ));
    EXPECT_EQ(rec.seen[0].data, Utf16(std::u16string(u"3") + u'\0'));
    EXPECT_EQ(rec.seen[1].data, (std::vector<uint8_t>{45, 0, 0, 0}));
    EXPECT_EQ(rec.seen[2].name, u"TestUnitReadyRetryCount");
    EXPECT_EQ(rec.seen[2].type, static_cast<ULONG>(REG_DWORD));
    EXPECT_EQ(rec.seen[2].data, (std::vector<uint8_t>{6, 0, 0, 0}));
}

TEST_F(Rtl, RequiredValuesAndFailingRoutinesEndTheWalk) {
    reg.SetDword(kParamsA, "A", 1);
    reg.SetDword(kParamsA, "B", 2);
    // A is delivered before the walk reaches the missing required value; B, which comes after it,
    // never is.
    EXPECT_EQ(Run({Entry(u"A"), Entry(u"Missing", RTL_QUERY_REGISTRY_REQUIRED), Entry(u"B")}),
              STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(rec.seen.size(), 1u);
    rec.seen.clear();
    rec.answer = STATUS_INVALID_PARAMETER;
    EXPECT_EQ(Run({Entry(u"A"), Entry(u"B")}), STATUS_INVALID_PARAMETER);
    // The routine ran once, for A. Its failure became the result of the whole call and B was
    // skipped.
    EXPECT_EQ(rec.seen.size(), 1u);
    rec.seen.clear();
    rec.answer = STATUS_SUCCESS;
    // Neither entry is required, but a query that fails for lack of resources is not treated as a
    // missing value: it ends the walk before any call.
    reg.FailNext(Operation::Query, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(Run({Entry(u"A"), Entry(u"B")}), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_TRUE(rec.seen.empty());
}

TEST_F(Rtl, MultiStringsGoWholeWithNoExpandElseOneByOne) {
    reg.SetMultiString(kParamsA, "SupportedDeviceList", {"KORVEL  LUN             ", "OTHER"});
    // Taken from the tree, so the comparison covers the exact stored bytes, terminators included.
    const auto whole = reg.GetValue(kParamsA, "SupportedDeviceList")->data;
    EXPECT_EQ(Run({Entry(u"SupportedDeviceList", RTL_QUERY_REGISTRY_NOEXPAND)}), STATUS_SUCCESS);
    ASSERT_EQ(rec.seen.size(), 1u);
    EXPECT_EQ(rec.seen[0].type, static_cast<ULONG>(REG_MULTI_SZ));
    EXPECT_EQ(rec.seen[0].data, whole);
    rec.seen.clear();
    // Without the flag the routine is called once per string, each time as a REG_SZ with its own
    // NUL.
    EXPECT_EQ(Run({Entry(u"SupportedDeviceList")}), STATUS_SUCCESS);
    ASSERT_EQ(rec.seen.size(), 2u);
    EXPECT_EQ(rec.seen[0].type, static_cast<ULONG>(REG_SZ));
    EXPECT_EQ(rec.seen[0].data, Utf16(std::u16string(u"KORVEL  LUN             ") + u'\0'));
    EXPECT_EQ(rec.seen[1].data, Utf16(std::u16string(u"OTHER") + u'\0'));

    // A multi-string default with its length goes whole too.
    rec.seen.clear();
    // The written \0 and the literal's own NUL make the two that end a multi-string, and sizeof
    // counts both.
    static const char16_t dflt[] = u"KORVEL  LUN             \0";
    EXPECT_EQ(Run({Entry(u"Absent", RTL_QUERY_REGISTRY_NOEXPAND, REG_MULTI_SZ, const_cast<char16_t*>(dflt),
                         sizeof dflt)}),
              STATUS_SUCCESS);
    ASSERT_EQ(rec.seen.size(), 1u);
    EXPECT_EQ(rec.seen[0].data.size(), sizeof dflt);
}

TEST_F(Rtl, DirectEntriesStoreIntoTheirPlace) {
    reg.SetDword(kParamsA, "Dword", 7);
    reg.SetString(kParamsA, "Text", "hello");
    reg.SetBinary(kParamsA, "Key", std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8});
    // Starts at 99, so the check below shows that a missing value without a default leaves its
    // place untouched.
    ULONG dword = 0, missing = 99;
    // A null Buffer asks the routine to allocate one of the right size.
    UNICODE_STRING text{};
    // For binary data the place starts with a LONG that gives its size. The minus sign selects the
    // form that stores the data alone, up to 8 bytes here.
    struct {
        LONG size;
        UCHAR data[8];
    } key8{-8, {}};
    // Direct entries have no routine; the fourth field is the address that receives the value.
    // Entry() always fills in the Recorder, so this table is written out by hand with its own
    // closing entry.
    RTL_QUERY_REGISTRY_TABLE table[] = {
        {nullptr, RTL_QUERY_REGISTRY_DIRECT, const_cast<PWSTR>(u"Dword"), &dword, REG_NONE, nullptr, 0},
        {nullptr, RTL_QUERY_REGISTRY_DIRECT, const_cast<PWSTR>(u"Text"), &text, REG_NONE, nullptr, 0},
        {nullptr, RTL_QUERY_REGISTRY_DIRECT, const_cast<PWSTR>(u"Key"), &key8, REG_NONE, nullptr, 0},
        {nullptr, RTL_QUERY_REGISTRY_DIRECT, const_cast<PWSTR>(u"Missing"), &missing, REG_NONE, nullptr, 0},
        {},
    };
    ASSERT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, kParams, table, nullptr, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(dword, 7u);
    EXPECT_EQ(missing, 99u);
    ASSERT_NE(text.Buffer, nullptr);
    // Length is in bytes and leaves out the NUL: 10 / 2 = 5 characters.
    EXPECT_EQ(std::u16string(text.Buffer, text.Length / 2), u"hello");
    EXPECT_EQ(host.kernel().Outstanding(), 1u);  // the string's buffer, the caller's to free
    ExFreePool(text.Buffer);
    // With a negative size, the data alone replaces the whole place, size included.
    const auto* raw = reinterpret_cast<const uint8_t*>(&key8);
    // The first four bytes of the value lie over size and the other four over the start of data.
    EXPECT_EQ(std::vector<uint8_t>(raw, raw + 8), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));

    // A value of another type than the entry checks for is refused, not stored.
    table[0].Flags |= RTL_QUERY_REGISTRY_TYPECHECK;
    // The expected type sits in the high bits and the default's type in the low ones. It asks for
    // REG_SZ while the stored value is a REG_DWORD.
    table[0].DefaultType = (REG_SZ << RTL_QUERY_REGISTRY_TYPECHECK_SHIFT) | REG_NONE;
    // Copied only after the flags and type are changed, so that the copy carries the check.
    RTL_QUERY_REGISTRY_TABLE one[] = {table[0], {}};
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, kParams, one, nullptr, nullptr),
              STATUS_OBJECT_TYPE_MISMATCH);

    // Too small a place.
    struct {
        LONG size;
        UCHAR data[4];
    } small{-4, {}};
    RTL_QUERY_REGISTRY_TABLE tooSmall[] = {
        {nullptr, RTL_QUERY_REGISTRY_DIRECT, const_cast<PWSTR>(u"Key"), &small, REG_NONE, nullptr, 0}, {}};
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, kParams, tooSmall, nullptr, nullptr),
              STATUS_BUFFER_TOO_SMALL);
}

TEST_F(Rtl, SubkeyEntriesSwitchKeysAndNamelessEntriesSeeEveryValue) {
    reg.SetDword(kParamsA, "Top", 1);
    reg.SetDword(std::string(kParamsA) + "\\LUNS", "P", 2);
    reg.SetDword(std::string(kParamsA) + "\\LUNS", "Q", 3);
    // The entry itself delivers nothing. It moves the entries after it to LUNS, until one with the
    // TOPKEY flag goes back to the starting key.
    RTL_QUERY_REGISTRY_TABLE sub{nullptr, RTL_QUERY_REGISTRY_SUBKEY, const_cast<PWSTR>(u"LUNS"), nullptr, 0, nullptr, 0};
    // The nameless entry calls the routine for P and Q, the values of LUNS. Top exists only in the
    // starting key, so its entry needs TOPKEY to find it.
    EXPECT_EQ(Run({sub, Entry(nullptr), Entry(u"Top", RTL_QUERY_REGISTRY_TOPKEY)}), STATUS_SUCCESS);
    ASSERT_EQ(rec.seen.size(), 3u);
    EXPECT_EQ(rec.seen[0].name, u"P");
    EXPECT_EQ(rec.seen[1].name, u"Q");
    EXPECT_EQ(rec.seen[2].name, u"Top");
    rec.seen.clear();
    reg.CreateKey(std::string(kParamsA) + "\\Empty");
    RTL_QUERY_REGISTRY_TABLE empty{nullptr, RTL_QUERY_REGISTRY_SUBKEY, const_cast<PWSTR>(u"Empty"), nullptr, 0, nullptr, 0};
    // With NOVALUE the routine is called once for the key itself, with no name and type REG_NONE,
    // even though Empty has no values.
    EXPECT_EQ(Run({empty, Entry(nullptr, RTL_QUERY_REGISTRY_NOVALUE)}), STATUS_SUCCESS);
    ASSERT_EQ(rec.seen.size(), 1u);
    EXPECT_EQ(rec.seen[0].name, u"<null>");
    EXPECT_EQ(rec.seen[0].type, static_cast<ULONG>(REG_NONE));
}

}  // namespace
