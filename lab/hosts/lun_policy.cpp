// A host's LUN policies and its paths' display states, asked of the driver
// through its diagnostic calls.
#include <vector>

#include "lab/hosts/host.h"
#include "mpio/mpio.h"
#include "zantor/diag.h"

namespace lab {

namespace {

// A serial number as the driver's calls take it; it borrows the text.
UNICODE_STRING SerialOf(const std::u16string& serial) {
    UNICODE_STRING text{};
    text.Buffer = const_cast<PWSTR>(serial.c_str());
    text.Length = static_cast<USHORT>(serial.size() * sizeof(WCHAR));
    text.MaximumLength = text.Length;
    return text;
}

}  // namespace

PVOID Host::DriverContext() const {
    if (!running_ || !driverLoaded_ || !mpio_) return nullptr;
    const std::vector<mpio::DsmRegistration> r = mpio_->Registrations();
    return r.empty() ? nullptr : r[0].table.DsmContext;
}

std::optional<uint32_t> Host::LunPolicy(const std::string& serial) const {
    std::lock_guard lock(mu_);
    const std::u16string wide = nt::Widen(serial);
    if (wide.size() > 0x7FFF) return std::nullopt;
    PVOID context = DriverContext();
    if (!context) return std::nullopt;
    host::HostScope scope(const_cast<host::HostBinding*>(&binding_));
    UNICODE_STRING text = SerialOf(wide);
    ULONG code = 0;
    if (!NT_SUCCESS(DsmDiagQueryLunPolicy(context, &text, &code))) return std::nullopt;
    return code;
}

std::optional<Host::LunReservation> Host::LunReservationOf(const std::string& serial) const {
    std::lock_guard lock(mu_);
    const std::u16string wide = nt::Widen(serial);
    if (wide.size() > 0x7FFF) return std::nullopt;
    PVOID context = DriverContext();
    if (!context) return std::nullopt;
    host::HostScope scope(const_cast<host::HostBinding*>(&binding_));
    UNICODE_STRING text = SerialOf(wide);
    BOOLEAN reserved = FALSE;
    ULONG holder = 0;
    if (!NT_SUCCESS(DsmDiagQueryLunReservation(context, &text, &reserved, &holder))) return std::nullopt;
    return LunReservation{reserved != FALSE, holder};
}

NTSTATUS Host::SetLunPolicy(const std::string& serial, uint32_t code) {
    // The host's lock keeps the driver loaded and the LUN's paths in place
    // for the driver's call.
    std::lock_guard lock(mu_);
    const std::u16string wide = nt::Widen(serial);
    if (wide.size() > 0x7FFF) return STATUS_NO_SUCH_DEVICE;
    PVOID context = DriverContext();
    if (!context) return STATUS_NO_SUCH_DEVICE;
    host::HostScope scope(&binding_);
    UNICODE_STRING text = SerialOf(wide);
    return DsmDiagSetLunPolicy(context, &text, code);
}

std::map<uint32_t, uint8_t> Host::DsmDisplayStates() const {
    // The host's lock keeps the driver loaded while it answers.
    std::lock_guard lock(mu_);
    std::map<uint32_t, uint8_t> states;
    PVOID context = DriverContext();
    if (!context) return states;
    host::HostScope scope(const_cast<host::HostBinding*>(&binding_));
    std::vector<ULONG> ids;
    for (const SanPath* p : paths_) ids.push_back(p->DsmId());
    std::vector<UCHAR> found(ids.size(), 0);
    if (!NT_SUCCESS(DsmDiagQueryPathStates(context, static_cast<ULONG>(ids.size()), ids.data(), found.data())))
        return states;
    for (size_t i = 0; i < ids.size(); ++i)
        if (found[i]) states[ids[i]] = found[i];
    return states;
}

}  // namespace lab
