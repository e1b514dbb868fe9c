// VARIANT: clearing, copying and the conversions WMI clients make.

#include <cctype>
#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "com/comutil.h"
#include "fixture.h"

namespace {

using comtest::ComTest;
using comtest::Refs;

// The value as "TYPE:value", to compare with the tables below.
std::string Describe(const VARIANT& v) {
    // The type is part of the text, so a right number under a wrong tag still fails: I4:5 is not
    // INT:5. Tags without a case give only their number, since their value cannot be read here.
    switch (v.vt) {
    case VT_EMPTY: return "EMPTY";
    case VT_NULL: return "NULL";
    // The cast to signed char comes first because plain char may be unsigned, and -128 would then
    // print as 128.
    case VT_I1: return "I1:" + std::to_string(static_cast<int>(static_cast<signed char>(v.cVal)));
    case VT_UI1: return "UI1:" + std::to_string(v.bVal);
    case VT_I2: return "I2:" + std::to_string(v.iVal);
    case VT_UI2: return "UI2:" + std::to_string(v.uiVal);
    case VT_I4: return "I4:" + std::to_string(v.lVal);
    case VT_UI4: return "UI4:" + std::to_string(v.ulVal);
    case VT_INT: return "INT:" + std::to_string(v.intVal);
    case VT_UINT: return "UINT:" + std::to_string(v.uintVal);
    case VT_I8: return "I8:" + std::to_string(v.llVal);
    case VT_UI8: return "UI8:" + std::to_string(v.ullVal);
    // std::to_string prints six decimals, so the table has to say R4 and R8 values that way: 0.5
    // becomes 0.500000.
    case VT_R4: return "R4:" + std::to_string(v.fltVal);
    case VT_R8: return "R8:" + std::to_string(v.dblVal);
    case VT_BOOL: return "BOOL:" + std::to_string(v.boolVal);
    // Keeps a null BSTR apart from an empty one, which prints as nothing after the colon. The
    // length comes from SysStringLen, so text after an embedded null would be seen too.
    case VT_BSTR: return "BSTR:" + (v.bstrVal ? nt::Narrow(std::u16string_view(v.bstrVal, SysStringLen(v.bstrVal))) : "(null)");
    default: return "vt " + std::to_string(v.vt);
    }
}

// Sources, each built into a fresh VARIANT.
using Make = std::function<void(VARIANT*)>;
// Each maker returns a function that sets tag and value without clearing what was there, so it
// must be given a freshly initialized VARIANT. It can be called again to build an equal value,
// which the test below relies on.
Make I4(LONG x) { return [x](VARIANT* v) { v->vt = VT_I4; v->lVal = x; }; }
Make UI4(ULONG x) { return [x](VARIANT* v) { v->vt = VT_UI4; v->ulVal = x; }; }
Make I8(LONGLONG x) { return [x](VARIANT* v) { v->vt = VT_I8; v->llVal = x; }; }
Make UI8(ULONGLONG x) { return [x](VARIANT* v) { v->vt = VT_UI8; v->ullVal = x; }; }
Make UI1(BYTE x) { return [x](VARIANT* v) { v->vt = VT_UI1; v->bVal = x; }; }
Make I2(SHORT x) { return [x](VARIANT* v) { v->vt = VT_I2; v->iVal = x; }; }
Make R4(float x) { return [x](VARIANT* v) { v->vt = VT_R4; v->fltVal = x; }; }
Make R8(double x) { return [x](VARIANT* v) { v->vt = VT_R8; v->dblVal = x; }; }
Make Bool(bool x) { return [x](VARIANT* v) { v->vt = VT_BOOL; v->boolVal = x ? VARIANT_TRUE : VARIANT_FALSE; }; }
// Allocates a new string on each call, and the VARIANT owns it. Only the pointer s is captured, so
// the text must outlive the maker, as a literal does.
Make Text(const char16_t* s) { return [s](VARIANT* v) { v->vt = VT_BSTR; v->bstrVal = SysAllocString(s); }; }
// Sets the tag alone, for types that carry no value and for tags that do not exist.
Make Tag(VARTYPE t) { return [t](VARIANT* v) { v->vt = t; }; }

// One conversion: a source, the target type and flags for VariantChangeType, and the outcome. On
// failure result stays null, because the test then expects an unchanged destination.
struct Case {
    const char* name;
    Make source;
    VARTYPE target;
    USHORT flags;
    HRESULT hr;
    const char* result;  // when hr is S_OK
};

// Many rows stand in pairs on either side of a limit: 255 fits UI1 and 256 overflows, -128 fits I1
// and -129 does not. Building the table allocates no BSTR, since the makers run only inside the
// tests. Names must stay distinct once their punctuation is replaced by underscores, because they
// become test names.
const Case kCases[] = {
    // Integers between each other, with their ranges.
    {"I4 to UI1", I4(255), VT_UI1, 0, S_OK, "UI1:255"},
    {"I4 over UI1", I4(256), VT_UI1, 0, DISP_E_OVERFLOW, nullptr},
    {"negative to UI1", I4(-1), VT_UI1, 0, DISP_E_OVERFLOW, nullptr},
    {"I4 to I1", I4(-128), VT_I1, 0, S_OK, "I1:-128"},
    {"I4 under I1", I4(-129), VT_I1, 0, DISP_E_OVERFLOW, nullptr},
    {"I4 to I2", I4(-32768), VT_I2, 0, S_OK, "I2:-32768"},
    {"I4 over I2", I4(70000), VT_I2, 0, DISP_E_OVERFLOW, nullptr},
    {"I4 to UI2", I4(65535), VT_UI2, 0, S_OK, "UI2:65535"},
    {"negative to UI4", I4(-1), VT_UI4, 0, DISP_E_OVERFLOW, nullptr},
    {"UI4 bit 31 to I4", UI4(0x80000000u), VT_I4, 0, DISP_E_OVERFLOW, nullptr},
    {"UI4 to I8", UI4(0xFFFFFFFFu), VT_I8, 0, S_OK, "I8:4294967295"},
    {"I8 over I4", I8(2147483648LL), VT_I4, 0, DISP_E_OVERFLOW, nullptr},
    {"I8 to INT", I8(-5), VT_INT, 0, S_OK, "INT:-5"},
    {"I8 to UINT", I8(5), VT_UINT, 0, S_OK, "UINT:5"},
    {"UI8 over I8", UI8(0x8000000000000000ull), VT_I8, 0, DISP_E_OVERFLOW, nullptr},
    {"negative I8 to UI8", I8(-1), VT_UI8, 0, DISP_E_OVERFLOW, nullptr},
    {"UI1 to I4", UI1(200), VT_I4, 0, S_OK, "I4:200"},
    {"I2 to R8", I2(-3), VT_R8, 0, S_OK, "R8:-3.000000"},
    // Reals round half to even and overflow outside the range.
    {"2.5 to I4", R8(2.5), VT_I4, 0, S_OK, "I4:2"},
    {"3.5 to I4", R8(3.5), VT_I4, 0, S_OK, "I4:4"},
    {"-2.5 to I4", R8(-2.5), VT_I4, 0, S_OK, "I4:-2"},
    {"2.6 to UI1", R8(2.6), VT_UI1, 0, S_OK, "UI1:3"},
    {"R8 over I4", R8(3e9), VT_I4, 0, DISP_E_OVERFLOW, nullptr},
    {"R8 over I8", R8(1e19), VT_I8, 0, DISP_E_OVERFLOW, nullptr},
    {"NaN to I4", R8(std::nan("")), VT_I4, 0, DISP_E_OVERFLOW, nullptr},
    {"R8 over R4", R8(1e300), VT_R4, 0, DISP_E_OVERFLOW, nullptr},
    {"R4 to R8", R4(0.5f), VT_R8, 0, S_OK, "R8:0.500000"},
    // Decimal text to numbers.
    {"text to I4", Text(u"  42 "), VT_I4, 0, S_OK, "I4:42"},
    {"signed text", Text(u"-17"), VT_I2, 0, S_OK, "I2:-17"},
    {"negative text to UI1", Text(u"-7"), VT_UI1, 0, DISP_E_OVERFLOW, nullptr},
    {"text over I4", Text(u"99999999999"), VT_I4, 0, DISP_E_OVERFLOW, nullptr},
    {"UI8 max text", Text(u"18446744073709551615"), VT_UI8, 0, S_OK, "UI8:18446744073709551615"},
    {"text over UI8", Text(u"18446744073709551616"), VT_UI8, 0, DISP_E_OVERFLOW, nullptr},
    {"I8 max text", Text(u"9223372036854775807"), VT_I8, 0, S_OK, "I8:9223372036854775807"},
    {"I8 min text", Text(u"-9223372036854775808"), VT_I8, 0, S_OK, "I8:-9223372036854775808"},
    {"text with fraction", Text(u"2.5"), VT_I4, 0, S_OK, "I4:2"},
    {"text with exponent", Text(u"1.5e2"), VT_I4, 0, S_OK, "I4:150"},
    {"text to R8", Text(u"-0.25"), VT_R8, 0, S_OK, "R8:-0.250000"},
    {"trailing junk", Text(u"12abc"), VT_I4, 0, DISP_E_TYPEMISMATCH, nullptr},
    {"empty text", Text(u""), VT_I4, 0, DISP_E_TYPEMISMATCH, nullptr},
    {"sign only", Text(u"-"), VT_I4, 0, DISP_E_TYPEMISMATCH, nullptr},
    {"exponent without digits", Text(u"1e"), VT_R8, 0, DISP_E_TYPEMISMATCH, nullptr},
    {"word to I4", Text(u"True"), VT_I4, 0, DISP_E_TYPEMISMATCH, nullptr},
    // Numbers to decimal text.
    {"I4 to text", I4(-42), VT_BSTR, 0, S_OK, "BSTR:-42"},
    {"UI8 to text", UI8(18446744073709551615ull), VT_BSTR, 0, S_OK, "BSTR:18446744073709551615"},
    {"I8 to text", I8(-9223372036854775807LL - 1), VT_BSTR, 0, S_OK, "BSTR:-9223372036854775808"},
    {"R8 to text", R8(1.5), VT_BSTR, 0, S_OK, "BSTR:1.5"},
    {"R4 to text", R4(0.1f), VT_BSTR, 0, S_OK, "BSTR:0.1"},
    {"large R8 to text", R8(1e20), VT_BSTR, 0, S_OK, "BSTR:1E+20"},
    // Booleans: true is -1; to unsigned types all bits set.
    {"true to I4", Bool(true), VT_I4, 0, S_OK, "I4:-1"},
    {"false to I4", Bool(false), VT_I4, 0, S_OK, "I4:0"},
    {"true to UI1", Bool(true), VT_UI1, 0, S_OK, "UI1:255"},
    {"true to UI4", Bool(true), VT_UI4, 0, S_OK, "UI4:4294967295"},
    {"true to text", Bool(true), VT_BSTR, 0, S_OK, "BSTR:-1"},
    {"false to text", Bool(false), VT_BSTR, 0, S_OK, "BSTR:0"},
    {"true to words", Bool(true), VT_BSTR, VARIANT_ALPHABOOL, S_OK, "BSTR:True"},
    {"false to words", Bool(false), VT_BSTR, VARIANT_ALPHABOOL, S_OK, "BSTR:False"},
    {"number to bool", I4(5), VT_BOOL, 0, S_OK, "BOOL:-1"},
    {"zero to bool", I4(0), VT_BOOL, 0, S_OK, "BOOL:0"},
    {"real zero to bool", R8(0.0), VT_BOOL, 0, S_OK, "BOOL:0"},
    {"True to bool", Text(u"True"), VT_BOOL, 0, S_OK, "BOOL:-1"},
    {"false to bool", Text(u"false"), VT_BOOL, 0, S_OK, "BOOL:0"},
    {"-1 to bool", Text(u"-1"), VT_BOOL, 0, S_OK, "BOOL:-1"},
    {"0 to bool", Text(u"0"), VT_BOOL, 0, S_OK, "BOOL:0"},
    {"yes to bool", Text(u"yes"), VT_BOOL, 0, DISP_E_TYPEMISMATCH, nullptr},
    // Empty and null.
    {"empty to I4", Tag(VT_EMPTY), VT_I4, 0, S_OK, "I4:0"},
    {"empty to text", Tag(VT_EMPTY), VT_BSTR, 0, S_OK, "BSTR:"},
    {"empty to bool", Tag(VT_EMPTY), VT_BOOL, 0, S_OK, "BOOL:0"},
    {"null to I4", Tag(VT_NULL), VT_I4, 0, DISP_E_TYPEMISMATCH, nullptr},
    {"null to text", Tag(VT_NULL), VT_BSTR, 0, DISP_E_TYPEMISMATCH, nullptr},
    {"null to null", Tag(VT_NULL), VT_NULL, 0, S_OK, "NULL"},
    {"I4 to empty", I4(3), VT_EMPTY, 0, S_OK, "EMPTY"},
    // Types outside the set.
    {"to DATE", I4(1), VT_DATE, 0, DISP_E_BADVARTYPE, nullptr},
    {"DATE to text", [](VARIANT* v) { v->vt = VT_DATE; v->date = 45000.5; }, VT_BSTR, 0, DISP_E_TYPEMISMATCH, nullptr},
    {"to a made-up type", I4(1), 0x77, 0, DISP_E_BADVARTYPE, nullptr},
    {"from a made-up type", Tag(0x77), VT_I4, 0, DISP_E_BADVARTYPE, nullptr},
    {"I4 to an array", I4(1), VT_ARRAY | VT_I4, 0, DISP_E_TYPEMISMATCH, nullptr},
};

// Being a ComTest as well, each row gets its own leak check.
class VariantChange : public ComTest, public ::testing::WithParamInterface<Case> {};

TEST_P(VariantChange, Converts) {
    const Case& c = GetParam();
    VARIANT src, dest;
    VariantInit(&src);
    VariantInit(&dest);
    c.source(&src);
    dest.vt = VT_I2;
    dest.iVal = 77;  // a failed conversion leaves it
    EXPECT_EQ(VariantChangeType(&dest, &src, c.flags, c.target), c.hr);
    // On failure the marker 77 has to be there still, with its old type.
    EXPECT_EQ(Describe(dest), c.hr == S_OK ? c.result : "I2:77");
    // The source is untouched.
    VARIANT again;
    VariantInit(&again);
    c.source(&again);
    // Compares with a second value from the same maker, so a source that was changed or converted
    // along the way shows up as different text.
    EXPECT_EQ(Describe(src), Describe(again));
    VariantClear(&again);
    VariantClear(&dest);
    // VariantClear refuses the made-up tag, so S_OK cannot be expected for it. That source owns
    // nothing, and skipping it leaks nothing.
    if (src.vt != 0x77) {
        EXPECT_EQ(VariantClear(&src), S_OK);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, VariantChange, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             // Test names may hold only letters, digits and underscores: "2.5 to
                             // I4" becomes 2_5_to_I4. The cast below is needed because isalnum is
                             // undefined for negative char values.
                             std::string n = info.param.name;
                             for (char& ch : n)
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return n;
                         });

class Variants : public ComTest {};

TEST_F(Variants, InPlaceAndByReference) {
    // Converting in place frees the old text.
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BSTR;
    v.bstrVal = SysAllocString(u"123");
    // Source and destination are the same VARIANT, so the old text may be freed only once the
    // number has been read from it.
    ASSERT_EQ(VariantChangeType(&v, &v, 0, VT_I4), S_OK);
    EXPECT_EQ(Describe(v), "I4:123");
    EXPECT_EQ(com::LiveBstrs(), 0);
    // A failed conversion in place keeps the value.
    v.vt = VT_BSTR;
    // v holds an I4 at this point and owns nothing, so it can be overwritten without a clear.
    v.bstrVal = SysAllocString(u"x");
    EXPECT_EQ(VariantChangeType(&v, &v, 0, VT_I4), DISP_E_TYPEMISMATCH);
    EXPECT_EQ(Describe(v), "BSTR:x");
    VariantClear(&v);

    // A by-reference source converts the value it points at and owns nothing.
    LONG target = 9;
    VARIANT ref;
    VariantInit(&ref);
    ref.vt = VT_BYREF | VT_I4;
    // The VARIANT only borrows target, which must live as long as ref or a copy of it is in use.
    ref.plVal = &target;
    com::Variant out;
    ASSERT_EQ(VariantChangeType(out.Get(), &ref, 0, VT_BSTR), S_OK);
    EXPECT_EQ(Describe(*out.Get()), "BSTR:9");
    // VariantCopyInd follows the pointer and stores the 9 itself as VT_I4, whereas VariantCopy
    // below copies the pointer and stays a reference to target.
    ASSERT_EQ(VariantCopyInd(out.Put(), &ref), S_OK);
    EXPECT_EQ(Describe(*out.Get()), "I4:9");
    ASSERT_EQ(VariantCopy(out.Put(), &ref), S_OK);
    EXPECT_EQ(out->plVal, &target);
    // Clearing a reference drops the pointer only; target keeps its 9.
    EXPECT_EQ(VariantClear(&ref), S_OK);
    EXPECT_EQ(target, 9);
}

TEST_F(Variants, CopyOwnsItsOwnValue) {
    com::Variant a, b;
    a->vt = VT_BSTR;
    a->bstrVal = SysAllocString(u"serial");
    ASSERT_EQ(VariantCopy(b.Get(), a.Get()), S_OK);
    EXPECT_NE(b->bstrVal, a->bstrVal);
    EXPECT_EQ(Describe(*b.Get()), "BSTR:serial");

    // An interface gains a reference per copy and loses it when cleared.
    auto obj = com::MakeObject<comtest::Counter>();
    a.Put()->vt = VT_UNKNOWN;
    a->punkVal = obj->Unknown();
    // Storing the raw pointer in a takes no reference, so this one is added for a to release when
    // it is cleared. With the reference of obj that makes 2.
    obj->AddRef();
    EXPECT_EQ(Refs(obj->Unknown()), 2u);
    ASSERT_EQ(VariantCopy(b.Get(), a.Get()), S_OK);  // frees b's text first
    EXPECT_EQ(Refs(obj->Unknown()), 3u);
    EXPECT_EQ(VariantClear(b.Get()), S_OK);
    EXPECT_EQ(Refs(obj->Unknown()), 2u);

    // Interfaces between themselves by QueryInterface; to a number not at all.
    EXPECT_EQ(VariantChangeType(b.Get(), a.Get(), 0, VT_DISPATCH), E_NOINTERFACE);
    EXPECT_EQ(VariantChangeType(b.Get(), a.Get(), 0, VT_I4), DISP_E_TYPEMISMATCH);
    // b was cleared above, and neither failed conversion may have written to it.
    EXPECT_EQ(b->vt, VT_EMPTY);

    // An unknown tag is refused and nothing is freed.
    VARIANT bad;
    VariantInit(&bad);
    // Nothing could tell what such a value owns, so both clear and copy report the tag as bad.
    bad.vt = 0x77;
    EXPECT_EQ(VariantClear(&bad), DISP_E_BADVARTYPE);
    EXPECT_EQ(VariantCopy(b.Get(), &bad), DISP_E_BADVARTYPE);
    EXPECT_EQ(VariantClear(nullptr), E_INVALIDARG);
}

// A VARIANT that holds an array owns it: copying duplicates the array with its strings, and
// clearing destroys it, unless the array is locked.
TEST_F(Variants, ArraysAreCopiedAndGuardedByTheirLock) {
    com::Variant a, b;
    a->vt = VT_ARRAY | VT_BSTR;
    a->parray = SafeArrayCreateVector(VT_BSTR, 0, 2);
    LONG i = 1;
    BSTR s = SysAllocString(u"path");
    // Only element 1 is filled, so each array accounts for one live string.
    ASSERT_EQ(SafeArrayPutElement(a->parray, &i, s), S_OK);
    SysFreeString(s);
    ASSERT_EQ(VariantCopy(b.Get(), a.Get()), S_OK);
    EXPECT_NE(b->parray, a->parray);
    EXPECT_EQ(com::LiveSafeArrays(), 2);
    // One string in each array; s, from which the first was copied, is already freed.
    EXPECT_EQ(com::LiveBstrs(), 2);
    // b already holds an array, which has to be freed when the new copy replaces it, or the leak
    // check at the end would find it.
    ASSERT_EQ(VariantChangeType(b.Get(), a.Get(), 0, VT_ARRAY | VT_BSTR), S_OK);  // same type: a copy
    EXPECT_EQ(VariantChangeType(b.Get(), a.Get(), 0, VT_ARRAY | VT_I4), DISP_E_TYPEMISMATCH);

    void* data = nullptr;
    ASSERT_EQ(SafeArrayAccessData(a->parray, &data), S_OK);
    // The lock means that data is still in use, so the clear is refused and a keeps both its tag
    // and its array.
    EXPECT_EQ(VariantClear(a.Get()), DISP_E_ARRAYISLOCKED);
    EXPECT_EQ(a->vt, VT_ARRAY | VT_BSTR);
    // Needed before a goes out of scope: its array could not be destroyed while locked and would
    // be reported as a leak.
    EXPECT_EQ(SafeArrayUnaccessData(a->parray), S_OK);
}

}  // namespace
