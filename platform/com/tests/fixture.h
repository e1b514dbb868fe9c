// Fixtures of the COM tests: every test ends with no task allocation,
// BSTR, SAFEARRAY or COM object left, and with its thread out of COM.
#pragma once

#include <gtest/gtest.h>

#include <atomic>

#include "com/com.h"
#include "com/comptr.h"
#include "com/object.h"

namespace comtest {

// The leak check runs in the destructor of the base, after the members of
// a derived fixture are gone.
class ComTest : public ::testing::Test {
protected:
    ~ComTest() override {
        while (initCount_-- > 0) CoUninitialize();
        EXPECT_EQ(com::LeakReport(), "");
    }
    // CoInitializeEx for the test's thread, undone at the end.
    void Init(DWORD model = COINIT_MULTITHREADED) {
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, model)));
        ++initCount_;
    }

private:
    int initCount_ = 0;
};

// {6A1D2B3C-0001-4E5F-8A9B-0C1D2E3F4A5B}
inline constexpr IID IID_ICounter = {0x6A1D2B3C, 0x0001, 0x4E5F, {0x8A, 0x9B, 0x0C, 0x1D, 0x2E, 0x3F, 0x4A, 0x5B}};

// A small interface for objects the tests make.
struct ICounter : IUnknown {
    virtual HRESULT Next(LONG* value) = 0;
};

}  // namespace comtest

COM_INTERFACE_IID(comtest::ICounter, comtest::IID_ICounter);

namespace comtest {

class Counter : public com::Object<ICounter> {
public:
    HRESULT Next(LONG* value) override {
        if (value == nullptr) return E_POINTER;
        *value = ++n_;
        return S_OK;
    }

private:
    LONG n_ = 0;
};

// The reference count an object reports after one AddRef/Release pair.
inline ULONG Refs(IUnknown* u) {
    u->AddRef();
    return u->Release();
}

}  // namespace comtest
