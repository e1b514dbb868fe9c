// What a host's driver believes of its LUNs' reservations, for the lab's
// views (lab luns, lab cluster show): read as any program of the host
// reads it, the LUN's ZANTOR_LUNINFO instance through the host's WMI.
#include "lab/hosts/host.h"

#include "com/objbase.h"
#include "com/winerror.h"
#include "lab/tools/driver_view.h"

namespace lab {

std::optional<Host::LunReservation> Host::LunReservationOf(const std::string& serial) const {
    // No host lock here: the WMI service holds the kernel up itself while
    // the driver answers, and the driver takes its own lock.
    host::HostScope scope(const_cast<host::HostBinding*>(&binding_));
    const HRESULT init = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (FAILED(init) && init != RPC_E_CHANGED_MODE) return std::nullopt;
    std::vector<DriverLunView> luns;
    const HRESULT hr = ReadDriverLuns("root\\wmi", &luns);
    if (SUCCEEDED(init)) CoUninitialize();
    if (FAILED(hr)) return std::nullopt;
    for (const DriverLunView& lun : luns) {
        if (lun.serial != serial) continue;
        LunReservation r;
        r.reserved = lun.reserved;
        for (const DriverPathView& p : lun.paths)
            if (p.reservationHolder) r.holderDsmId = p.dsmId;
        return r;
    }
    return std::nullopt;
}

}  // namespace lab
