// BSTRs: a 32-bit byte length, the characters, a NUL character.

#include <cstdlib>
#include <cstring>
#include <new>

#include "com/comutil.h"
#include "internal.h"

namespace {

// Allocates strings whose byte length sits in the 4 bytes just before the pointer that callers
// hold. The allocating functions all go through Allocate, which also counts live strings, and
// Header steps back from the characters to the length and the start of the block. SysFreeString
// therefore accepts only null or a pointer made here.
constexpr size_t kPrefix = sizeof(uint32_t);
// The largest byte length whose block size still fits a 32-bit count.
constexpr uint64_t kMaxBytes = 0x7FFFFFFFu - kPrefix - 2 * sizeof(OLECHAR);

uint32_t* Header(BSTR s) { return reinterpret_cast<uint32_t*>(reinterpret_cast<char*>(s) - kPrefix); }

BSTR Allocate(const void* data, uint64_t bytes) {
    if (bytes > kMaxBytes) return nullptr;
    // Room for the characters and a NUL character even after an odd length.
    const size_t total = kPrefix + static_cast<size_t>(bytes) + 2 * sizeof(OLECHAR);
    char* block = static_cast<char*>(std::malloc(total));
    if (block == nullptr) return nullptr;
    // Clearing the block supplies the terminator and also the content when data is null, which
    // gives a zeroed string of the requested length.
    std::memset(block + kPrefix, 0, total - kPrefix);
    *reinterpret_cast<uint32_t*>(block) = static_cast<uint32_t>(bytes);
    if (data != nullptr && bytes > 0) std::memcpy(block + kPrefix, data, static_cast<size_t>(bytes));
    com::detail::counters().bstrs.fetch_add(1, std::memory_order_relaxed);
    return reinterpret_cast<BSTR>(block + kPrefix);
}

}  // namespace

BSTR SysAllocString(const OLECHAR* text) {
    if (text == nullptr) return nullptr;
    return Allocate(text, static_cast<uint64_t>(WcsLen(text)) * sizeof(OLECHAR));
}

BSTR SysAllocStringLen(const OLECHAR* text, UINT length) {
    // Widened before multiplying: 0x80000000 characters give 0x100000000 bytes, which Allocate
    // refuses, where 32 bits would wrap to 0.
    return Allocate(text, static_cast<uint64_t>(length) * sizeof(OLECHAR));
}

BSTR SysAllocStringByteLen(const char* bytes, UINT length) { return Allocate(bytes, length); }

INT SysReAllocStringLen(BSTR* bstr, const OLECHAR* text, UINT length) {
    if (bstr == nullptr) return FALSE;
    // The new string is made before the old one is freed, so text may point into *bstr and a
    // failure leaves *bstr untouched.
    BSTR fresh = SysAllocStringLen(text, length);
    if (fresh == nullptr) return FALSE;
    SysFreeString(*bstr);
    *bstr = fresh;
    return TRUE;
}

INT SysReAllocString(BSTR* bstr, const OLECHAR* text) {
    if (bstr == nullptr) return FALSE;
    return SysReAllocStringLen(bstr, text, text ? static_cast<UINT>(WcsLen(text)) : 0);
}

void SysFreeString(BSTR bstr) {
    if (bstr == nullptr) return;
    com::detail::counters().bstrs.fetch_sub(1, std::memory_order_relaxed);
    std::free(Header(bstr));
}

UINT SysStringByteLen(BSTR bstr) { return bstr ? *Header(bstr) : 0; }

// Rounds down for odd byte lengths: 5 bytes count as 2 characters.
UINT SysStringLen(BSTR bstr) { return SysStringByteLen(bstr) / sizeof(OLECHAR); }

namespace com {

Bstr::Bstr(std::u16string_view text) {
    // Checked before the cast to UINT, which would cut off a larger size.
    if (text.size() > kMaxBytes / sizeof(OLECHAR)) throw std::bad_alloc();
    s_ = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    if (s_ == nullptr) throw std::bad_alloc();
}

}  // namespace com
