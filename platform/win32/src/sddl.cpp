// Security descriptors as text, reduced to the mode bits a file of the lab
// can carry (win32/sddl.h).
#include "win32/sddl.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "internal.h"

namespace {

// The descriptor a program holds: a tag that tells it from any other
// pointer, and the mode.
struct Descriptor {
    char tag[8];
    uint32_t mode;
};
constexpr char kTag[8] = {'l', 'a', 'b', 's', 'd', '0', '0', '1'};

constexpr uint32_t kRead = 4, kWrite = 2, kExecute = 1;

// The read, write and execute bits of an ace's rights; false for rights
// outside the grammar.
bool RightsBits(std::u16string_view rights, uint32_t* bits) {
    if (rights == u"FA" || rights == u"GA") return *bits = kRead | kWrite, true;
    if (rights == u"FR" || rights == u"GR") return *bits = kRead, true;
    if (rights == u"FW" || rights == u"GW") return *bits = kWrite, true;
    if (rights == u"FX" || rights == u"GX") return *bits = kExecute, true;
    if (rights.size() < 3 || rights.size() > 10 || rights[0] != u'0' || (rights[1] != u'x' && rights[1] != u'X'))
        return false;
    uint32_t mask = 0;
    for (char16_t c : rights.substr(2)) {
        uint32_t digit;
        if (c >= u'0' && c <= u'9') digit = c - u'0';
        else if (c >= u'a' && c <= u'f') digit = c - u'a' + 10;
        else if (c >= u'A' && c <= u'F') digit = c - u'A' + 10;
        else return false;
        mask = mask << 4 | digit;
    }
    // FILE_GENERIC_READ, _WRITE and _EXECUTE, each with SYNCHRONIZE and READ_CONTROL.
    // All access is read and write, as FA is: a data file is not run.
    if ((mask & 0x1F01FF) == 0x1F01FF) return *bits = kRead | kWrite, true;
    *bits = 0;
    if ((mask & 0x120089) == 0x120089) *bits |= kRead;
    if ((mask & 0x120116) == 0x120116) *bits |= kWrite;
    if ((mask & 0x1200A0) == 0x1200A0) *bits |= kExecute;
    return true;
}

// The shift of a trustee's bits in the mode: 6 the owner, 0 (with 3 too)
// the others; false for a trustee outside the grammar.
bool TrusteeShifts(std::u16string_view trustee, bool* owner) {
    if (trustee == u"BA" || trustee == u"SY" || trustee == u"OW" || trustee == u"CO") return *owner = true, true;
    if (trustee == u"WD" || trustee == u"BU" || trustee == u"AU" || trustee == u"IU") return *owner = false, true;
    return false;
}

// The mode of an access list's text; false when it is outside the grammar.
bool ParseMode(std::u16string_view text, uint32_t* mode) {
    // Owner and group parts: a trustee of two letters each, with no effect.
    for (const char16_t* part : {u"O:", u"G:"}) {
        if (text.substr(0, 2) == part) {
            if (text.size() < 4) return false;
            text.remove_prefix(4);
        }
    }
    if (text.substr(0, 2) != u"D:") return false;
    text.remove_prefix(2);
    for (const char16_t* flag : {u"P", u"AI", u"AR"}) {
        const std::u16string_view f(flag);
        if (text.substr(0, f.size()) == f) text.remove_prefix(f.size());
    }
    uint32_t allowed = 0, denied = 0;
    while (!text.empty()) {
        if (text.front() != u'(') return false;
        const size_t close = text.find(u')');
        if (close == std::u16string_view::npos) return false;
        std::u16string_view ace = text.substr(1, close - 1);
        text.remove_prefix(close + 1);
        std::u16string_view fields[6];
        size_t n = 0;
        for (;;) {
            const size_t semi = ace.find(u';');
            if (n == 5) {
                if (semi != std::u16string_view::npos) return false;
                fields[n++] = ace;
                break;
            }
            if (semi == std::u16string_view::npos) return false;
            fields[n++] = ace.substr(0, semi);
            ace.remove_prefix(semi + 1);
        }
        const bool allow = fields[0] == u"A";
        if (!allow && fields[0] != u"D") return false;
        if (!fields[1].empty() || !fields[3].empty() || !fields[4].empty()) return false;
        uint32_t bits = 0;
        bool owner = false;
        if (!RightsBits(fields[2], &bits) || !TrusteeShifts(fields[5], &owner)) return false;
        const uint32_t placed = owner ? bits << 6 : (bits << 3 | bits);
        (allow ? allowed : denied) |= placed;
    }
    *mode = allowed & ~denied;
    return true;
}

}  // namespace

namespace win32::detail {

bool DescriptorMode(const void* descriptor, uint32_t* mode) {
    if (descriptor == nullptr) return false;
    const auto* d = static_cast<const Descriptor*>(descriptor);
    if (std::memcmp(d->tag, kTag, sizeof kTag) != 0) return false;
    *mode = d->mode;
    return true;
}

}  // namespace win32::detail

BOOL ConvertStringSecurityDescriptorToSecurityDescriptorW(LPCWSTR text, DWORD revision,
                                                          PSECURITY_DESCRIPTOR* descriptor, PULONG size) {
    if (text == nullptr || descriptor == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *descriptor = nullptr;
    if (revision != SDDL_REVISION_1) {
        SetLastError(ERROR_UNKNOWN_REVISION);
        return FALSE;
    }
    uint32_t mode = 0;
    if (!ParseMode(text, &mode)) {
        SetLastError(ERROR_INVALID_SECURITY_DESCR);
        return FALSE;
    }
    auto* d = static_cast<Descriptor*>(std::malloc(sizeof(Descriptor)));
    if (d == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    std::memcpy(d->tag, kTag, sizeof kTag);
    d->mode = mode;
    *descriptor = d;
    if (size != nullptr) *size = sizeof(Descriptor);
    return TRUE;
}
