// Error info: one IErrorInfo per thread.

#include <string>

#include "com/comutil.h"
#include "com/object.h"
#include "internal.h"

namespace {

// Keeps at most one error object per thread and supplies the standard object that holds the
// error's details. A caller fills the object through ICreateErrorInfo and places it with
// SetErrorInfo; GetErrorInfo then takes it out again, on the same thread. The thread's slot owns
// one reference, which each function here replaces, hands over or releases.
class ErrorInfo : public com::Object<IErrorInfo, ICreateErrorInfo> {
public:
    HRESULT GetGUID(GUID* guid) override {
        if (guid == nullptr) return E_INVALIDARG;
        *guid = guid_;
        return S_OK;
    }
    HRESULT GetSource(BSTR* s) override { return Give(source_, s); }
    HRESULT GetDescription(BSTR* s) override { return Give(description_, s); }
    HRESULT GetHelpFile(BSTR* s) override { return Give(helpFile_, s); }
    HRESULT GetHelpContext(DWORD* c) override {
        if (c == nullptr) return E_INVALIDARG;
        *c = helpContext_;
        return S_OK;
    }

    HRESULT SetGUID(REFGUID guid) override {
        guid_ = guid;
        return S_OK;
    }
    HRESULT SetSource(LPOLESTR s) override { return Take(s, &source_); }
    HRESULT SetDescription(LPOLESTR s) override { return Take(s, &description_); }
    HRESULT SetHelpFile(LPOLESTR s) override { return Take(s, &helpFile_); }
    HRESULT SetHelpContext(DWORD c) override {
        helpContext_ = c;
        return S_OK;
    }

private:
    // Empty text is returned as an empty, non-null BSTR, so null can only mean that memory ran
    // out. The caller frees the string.
    static HRESULT Give(const std::u16string& text, BSTR* out) {
        if (out == nullptr) return E_INVALIDARG;
        *out = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
        return *out ? S_OK : E_OUTOFMEMORY;
    }
    // Null text clears the field. The exception is caught here because it must not cross the COM
    // interface.
    static HRESULT Take(LPOLESTR text, std::u16string* to) {
        try {
            *to = text ? std::u16string(text) : std::u16string();
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
        return S_OK;
    }

    GUID guid_ = GUID_NULL;
    std::u16string source_, description_, helpFile_;
    DWORD helpContext_ = 0;
};

// Released when the thread leaves its apartment or ends.
struct ThreadSlot {
    IErrorInfo* info = nullptr;
    ~ThreadSlot() {
        if (info) info->Release();
    }
};

// Returns a reference to the pointer itself, so callers can swap it in one step with
// std::exchange.
IErrorInfo*& ThreadErrorInfo() {
    thread_local ThreadSlot slot;
    return slot.info;
}

}  // namespace

namespace com::detail {

void ClearThreadErrorInfo() {
    // The slot is emptied before Release, so code run by the object's destruction does not find
    // the old pointer there.
    if (IErrorInfo* old = std::exchange(ThreadErrorInfo(), nullptr)) old->Release();
}

}  // namespace com::detail

HRESULT SetErrorInfo(ULONG reserved, IErrorInfo* info) {
    if (reserved != 0) return E_INVALIDARG;
    // AddRef comes before the old object's Release: setting the object already in the slot goes
    // from 1 to 2 and back to 1 instead of destroying it. A null info just empties the slot.
    if (info) info->AddRef();
    IErrorInfo* old = std::exchange(ThreadErrorInfo(), info);
    if (old) old->Release();
    return S_OK;
}

HRESULT GetErrorInfo(ULONG reserved, IErrorInfo** info) {
    if (info == nullptr) return E_INVALIDARG;
    *info = nullptr;
    if (reserved != 0) return E_INVALIDARG;
    *info = std::exchange(ThreadErrorInfo(), nullptr);
    return *info ? S_OK : S_FALSE;
}

HRESULT CreateErrorInfo(ICreateErrorInfo** info) {
    if (info == nullptr) return E_INVALIDARG;
    *info = nullptr;
    try {
        auto made = com::MakeObject<ErrorInfo>();
        *info = static_cast<ICreateErrorInfo*>(made.Detach());
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}
