// SAFEARRAY: bounds, layout, locking, element ownership and copies.

#include <cstring>

#include "com/comutil.h"
#include "fixture.h"

namespace {

using comtest::ComTest;
using comtest::Refs;

// Adds no members to ComTest. The leak check in the base destructor is what proves that the
// arrays, strings and references of a test were all given back, so a test that returns without
// destroying an array fails there too.
class SafeArrays : public ComTest {};

TEST_F(SafeArrays, ElementTypesAndSizes) {
    struct {
        VARTYPE vt;
        UINT size;
        USHORT feature;
    } const types[] = {
        {VT_UI1, 1, 0},          {VT_I1, 1, 0},           {VT_I2, 2, 0},
        {VT_UI2, 2, 0},          {VT_BOOL, 2, 0},         {VT_I4, 4, 0},
        {VT_UI4, 4, 0},          {VT_R4, 4, 0},           {VT_I8, 8, 0},
        {VT_UI8, 8, 0},          {VT_R8, 8, 0},           {VT_BSTR, sizeof(BSTR), FADF_BSTR},
        {VT_UNKNOWN, sizeof(IUnknown*), FADF_UNKNOWN},    {VT_VARIANT, sizeof(VARIANT), FADF_VARIANT},
    };
    for (const auto& t : types) {
        SAFEARRAY* psa = SafeArrayCreateVector(t.vt, 0, 3);
        ASSERT_NE(psa, nullptr) << t.vt;
        EXPECT_EQ(SafeArrayGetElemsize(psa), t.size) << t.vt;
        // Only the three ownership flags are compared, since an array may carry other feature bits
        // as well.
        EXPECT_EQ(psa->fFeatures & (FADF_BSTR | FADF_UNKNOWN | FADF_VARIANT), t.feature) << t.vt;
        VARTYPE vt = 0;
        EXPECT_EQ(SafeArrayGetVartype(psa, &vt), S_OK);
        EXPECT_EQ(vt, t.vt);
        EXPECT_EQ(SafeArrayDestroy(psa), S_OK);
    }
    // No array of nothing, of no dimensions, or of a size beyond 32 bits.
    EXPECT_EQ(SafeArrayCreateVector(VT_EMPTY, 0, 1), nullptr);
    EXPECT_EQ(SafeArrayCreateVector(VT_NULL, 0, 1), nullptr);
    // 0x10000 times 0x10000 is 2^32 elements. In 32 bits that product wraps to 0, so an unchecked
    // size would pass for an empty array.
    SAFEARRAYBOUND huge[2] = {{0x10000, 0}, {0x10000, 0}};
    EXPECT_EQ(SafeArrayCreate(VT_I4, 2, huge), nullptr);
    EXPECT_EQ(SafeArrayCreate(VT_I4, 0, huge), nullptr);
    // An empty vector is fine.
    SAFEARRAY* empty = SafeArrayCreateVector(VT_I4, 0, 0);
    ASSERT_NE(empty, nullptr);
    LONG ub = 0;
    EXPECT_EQ(SafeArrayGetUBound(empty, 1, &ub), S_OK);
    // The upper bound is lower bound plus count minus one: 0 + 0 - 1 = -1. A loop from lower to
    // upper bound then runs zero times.
    EXPECT_EQ(ub, -1);
    EXPECT_EQ(SafeArrayDestroy(empty), S_OK);
}

TEST_F(SafeArrays, BoundsAndLayout) {
    // Two dimensions: the first 0..1, the second 1..3; the first index varies fastest.
    SAFEARRAYBOUND bounds[2] = {{2, 0}, {3, 1}};
    SAFEARRAY* psa = SafeArrayCreate(VT_I4, 2, bounds);
    ASSERT_NE(psa, nullptr);
    EXPECT_EQ(SafeArrayGetDim(psa), 2u);
    LONG lb = 0, ub = 0;
    EXPECT_EQ(SafeArrayGetLBound(psa, 1, &lb), S_OK);
    EXPECT_EQ(SafeArrayGetUBound(psa, 1, &ub), S_OK);
    EXPECT_EQ(lb, 0);
    EXPECT_EQ(ub, 1);
    EXPECT_EQ(SafeArrayGetLBound(psa, 2, &lb), S_OK);
    EXPECT_EQ(SafeArrayGetUBound(psa, 2, &ub), S_OK);
    EXPECT_EQ(lb, 1);
    EXPECT_EQ(ub, 3);
    EXPECT_EQ(SafeArrayGetLBound(psa, 0, &lb), DISP_E_BADINDEX);
    EXPECT_EQ(SafeArrayGetUBound(psa, 3, &ub), DISP_E_BADINDEX);
    // The descriptor keeps the last dimension first.
    EXPECT_EQ(psa->rgsabound[0].cElements, 3u);
    EXPECT_EQ(psa->rgsabound[0].lLbound, 1);

    LONG at[2] = {1, 2};
    LONG value = 0x1234;
    ASSERT_EQ(SafeArrayPutElement(psa, at, &value), S_OK);
    // Each index counts from its lower bound, and the second is scaled by the 2 elements of the
    // first dimension: (1 - 0) + (2 - 1) * 2 = 3.
    EXPECT_EQ(static_cast<LONG*>(psa->pvData)[1 + (2 - 1) * 2], 0x1234);
    void* p = nullptr;
    ASSERT_EQ(SafeArrayPtrOfIndex(psa, at, &p), S_OK);
    EXPECT_EQ(p, static_cast<LONG*>(psa->pvData) + 3);

    // Each pair breaks one bound by one step: the first index above 1 and below 0, then the second
    // below 1 and above 3.
    const LONG outside[][2] = {{2, 1}, {-1, 1}, {0, 0}, {0, 4}};
    for (const auto& o : outside) {
        LONG idx[2] = {o[0], o[1]};
        LONG got = 0;
        EXPECT_EQ(SafeArrayGetElement(psa, idx, &got), DISP_E_BADINDEX) << o[0] << "," << o[1];
        EXPECT_EQ(SafeArrayPutElement(psa, idx, &value), DISP_E_BADINDEX);
    }
    EXPECT_EQ(SafeArrayDestroy(psa), S_OK);

    // A vector with a negative lower bound.
    psa = SafeArrayCreateVector(VT_I2, -2, 4);
    EXPECT_EQ(SafeArrayGetLBound(psa, 1, &lb), S_OK);
    EXPECT_EQ(SafeArrayGetUBound(psa, 1, &ub), S_OK);
    EXPECT_EQ(lb, -2);
    // Four elements from -2 end at -2 + 4 - 1 = 1.
    EXPECT_EQ(ub, 1);
    EXPECT_EQ(SafeArrayDestroy(psa), S_OK);
}

// Locks add up, and each SafeArrayAccessData needs its own SafeArrayUnaccessData. A refused
// destroy leaves the array whole, so the caller can unlock it and try again.
TEST_F(SafeArrays, LockCountGuardsDestroy) {
    SAFEARRAY* psa = SafeArrayCreateVector(VT_UI1, 0, 8);
    void* a = nullptr;
    void* b = nullptr;
    ASSERT_EQ(SafeArrayAccessData(psa, &a), S_OK);
    ASSERT_EQ(SafeArrayAccessData(psa, &b), S_OK);
    EXPECT_EQ(a, psa->pvData);
    EXPECT_EQ(psa->cLocks, 2u);
    EXPECT_EQ(SafeArrayDestroy(psa), DISP_E_ARRAYISLOCKED);
    EXPECT_EQ(SafeArrayUnaccessData(psa), S_OK);
    EXPECT_EQ(SafeArrayDestroy(psa), DISP_E_ARRAYISLOCKED);
    EXPECT_EQ(SafeArrayUnaccessData(psa), S_OK);
    // The count is already zero. One unlock too many is refused and must not take the unsigned
    // count below zero; the destroy that follows succeeds only because the count stayed at zero.
    EXPECT_EQ(SafeArrayUnaccessData(psa), E_UNEXPECTED);
    EXPECT_EQ(SafeArrayDestroy(psa), S_OK);
    EXPECT_EQ(SafeArrayDestroy(nullptr), S_OK);
}

TEST_F(SafeArrays, OwnedElementsAreCopiedAndFreed) {
    // Strings: put copies the caller's, get gives a copy, destroy frees them.
    SAFEARRAY* names = SafeArrayCreateVector(VT_BSTR, 0, 2);
    // For strings, put takes the BSTR itself and not its address, while get takes the address of a
    // BSTR to fill.
    BSTR mine = SysAllocString(u"LUN0");
    LONG i = 0;
    ASSERT_EQ(SafeArrayPutElement(names, &i, mine), S_OK);
    ASSERT_EQ(SafeArrayPutElement(names, &i, mine), S_OK);  // replaces, freeing the first copy
    // A different pointer shows that the element is a copy, which is why mine can be freed next
    // while the element stays readable.
    EXPECT_NE(static_cast<BSTR*>(names->pvData)[0], mine);
    SysFreeString(mine);
    BSTR got = nullptr;
    ASSERT_EQ(SafeArrayGetElement(names, &i, &got), S_OK);
    EXPECT_EQ(std::u16string(got), u"LUN0");
    SysFreeString(got);
    i = 1;
    ASSERT_EQ(SafeArrayGetElement(names, &i, &got), S_OK);  // an empty element is a null string
    EXPECT_EQ(got, nullptr);
    // Only the copy in element 0 is left: mine and the string handed out by get were freed above.
    EXPECT_EQ(com::LiveBstrs(), 1);

    // Interfaces: a reference per element, per copy handed out.
    auto obj = com::MakeObject<comtest::Counter>();
    SAFEARRAY* objects = SafeArrayCreateVector(VT_UNKNOWN, 0, 2);
    i = 0;
    ASSERT_EQ(SafeArrayPutElement(objects, &i, obj->Unknown()), S_OK);
    i = 1;
    ASSERT_EQ(SafeArrayPutElement(objects, &i, obj->Unknown()), S_OK);
    // One reference is held by obj and one by each of the two elements.
    EXPECT_EQ(Refs(obj->Unknown()), 3u);
    IUnknown* u = nullptr;
    ASSERT_EQ(SafeArrayGetElement(objects, &i, &u), S_OK);
    EXPECT_EQ(Refs(obj->Unknown()), 4u);
    u->Release();
    // Putting null releases what the element held, so the count falls from the 3 left after
    // u->Release() to 2.
    ASSERT_EQ(SafeArrayPutElement(objects, &i, nullptr), S_OK);
    EXPECT_EQ(Refs(obj->Unknown()), 2u);

    // Variants: copied by VariantCopy.
    SAFEARRAY* values = SafeArrayCreateVector(VT_VARIANT, 0, 2);
    com::Variant v;
    v->vt = VT_BSTR;
    v->bstrVal = SysAllocString(u"iqn.1991-05.com.example");
    i = 0;
    ASSERT_EQ(SafeArrayPutElement(values, &i, v.Get()), S_OK);
    // Left uninitialized on purpose: get has to treat it as raw storage, since clearing an old
    // value here would act on garbage.
    VARIANT out;
    ASSERT_EQ(SafeArrayGetElement(values, &i, &out), S_OK);
    EXPECT_EQ(std::u16string(out.bstrVal), u"iqn.1991-05.com.example");
    EXPECT_NE(out.bstrVal, v->bstrVal);
    VariantClear(&out);
    // The three are element 0 of names, the string in v and the copy in element 0 of values; the
    // one in out has just been cleared.
    EXPECT_EQ(com::LiveBstrs(), 3);

    // Copies are deep; destroying everything leaves nothing.
    SAFEARRAY* copies[3] = {};
    ASSERT_EQ(SafeArrayCopy(names, &copies[0]), S_OK);
    ASSERT_EQ(SafeArrayCopy(objects, &copies[1]), S_OK);
    ASSERT_EQ(SafeArrayCopy(values, &copies[2]), S_OK);
    // The copy of names adds one string and the copy of values another: 3 + 2 = 5.
    EXPECT_EQ(com::LiveBstrs(), 5);
    // Element 1 of objects is null by now, so its copy adds a single reference to the 2 before it.
    EXPECT_EQ(Refs(obj->Unknown()), 3u);
    i = 0;
    EXPECT_NE(static_cast<BSTR*>(copies[0]->pvData)[0], static_cast<BSTR*>(names->pvData)[0]);
    for (SAFEARRAY* psa : {names, objects, values, copies[0], copies[1], copies[2]})
        EXPECT_EQ(SafeArrayDestroy(psa), S_OK);
    EXPECT_EQ(Refs(obj->Unknown()), 1u);
    // A marker that is not null, so the check below shows that copying a null array writes the
    // result and does not just return S_OK. The pointer is never followed.
    SAFEARRAY* none = reinterpret_cast<SAFEARRAY*>(1);
    EXPECT_EQ(SafeArrayCopy(nullptr, &none), S_OK);
    EXPECT_EQ(none, nullptr);
}

TEST_F(SafeArrays, ValuesRoundTripPerType) {
    // The element types WMI hands out, a value each, through put and get.
    SAFEARRAY* psa = SafeArrayCreateVector(VT_I8, 0, 1);
    LONG i = 0;
    // Negative and wider than 32 bits, so that a lost upper half or a lost sign would show.
    LONGLONG big = -0x123456789ALL, back = 0;
    ASSERT_EQ(SafeArrayPutElement(psa, &i, &big), S_OK);
    ASSERT_EQ(SafeArrayGetElement(psa, &i, &back), S_OK);
    EXPECT_EQ(back, big);
    SafeArrayDestroy(psa);

    psa = SafeArrayCreateVector(VT_BOOL, 0, 1);
    VARIANT_BOOL t = VARIANT_TRUE, tb = 0;
    ASSERT_EQ(SafeArrayPutElement(psa, &i, &t), S_OK);
    ASSERT_EQ(SafeArrayGetElement(psa, &i, &tb), S_OK);
    EXPECT_EQ(tb, VARIANT_TRUE);
    SafeArrayDestroy(psa);

    psa = SafeArrayCreateVector(VT_R8, 0, 1);
    double d = 2.75, db = 0;
    ASSERT_EQ(SafeArrayPutElement(psa, &i, &d), S_OK);
    ASSERT_EQ(SafeArrayGetElement(psa, &i, &db), S_OK);
    EXPECT_EQ(db, 2.75);
    SafeArrayDestroy(psa);

    psa = SafeArrayCreateVector(VT_UI1, 0, 4);
    const BYTE wwn[4] = {0x50, 0x0A, 0x09, 0x81};
    for (i = 0; i < 4; ++i) ASSERT_EQ(SafeArrayPutElement(psa, &i, const_cast<BYTE*>(&wwn[i])), S_OK);
    // Compares the raw storage: byte elements lie side by side in index order, with no padding.
    EXPECT_EQ(std::memcmp(psa->pvData, wwn, 4), 0);
    SafeArrayDestroy(psa);
}

}  // namespace
