// MPIO's multipath disks: the claim of path devices by the registered DSMs,
// the pseudo-LUNs (multipath disks) built from the DSM's comparisons, path
// verification on demand and on recovery, fail-over when a path's link
// goes, and the removal of path devices.
//
// Claim, for a device the port reports, in this order: DsmInquireDriver of
// each registered DSM until one claims it; DsmCompareDevices against the
// first path of each of that DSM's disks (a match joins the disk, none
// starts a new one, whose serial number comes from DsmQuerySerialNumber);
// DsmSetDeviceInfo (the path identifier); DsmGetControllerInfo;
// DsmPathVerify; DsmIsPathActive.
//
// Removal of a device: DsmRemovePending, DsmRemoveDevice, and DsmRemovePath
// once no path of the DSM uses the path identifier any more; a disk goes
// with its last path.
//
// A lost link: MPIO's TEST UNIT READY through the path fails, the failed
// request goes to DsmInterpretError, and a fail-over answer makes MPIO ask
// DsmInvalidatePath for the path that is to carry the disk from now on; the
// path counts as failed. A link that comes back is verified
// (DsmPathVerify) and, verified, offered to DsmIsPathActive.
//
// Every operation that calls the DSM runs alone (one at a time per host,
// as plug and play serialises them) and on the host of the MPIO; the lists
// can be read at any time. No lock of this object is held while a caller's
// thread waits in List().
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "mpio/dsm_support.h"

namespace mpio {

class Mpio;

// What a port reports for a device it found behind one of its paths.
struct DeviceReport {
    PDEVICE_OBJECT device = nullptr;   // the path device (Mpio::AddPathDevice)
    PDEVICE_OBJECT port = nullptr;     // the port's own device, if any
    // STORAGE_DEVICE_DESCRIPTOR with its texts after the fixed part.
    std::vector<uint8_t> descriptor;
    // STORAGE_DEVICE_ID_DESCRIPTOR with its identifiers; empty for none.
    std::vector<uint8_t> identifiers;
};

// MPIO's own view of one path of a multipath disk.
enum class PathStatus {
    Standby,  // claimed and verified, not carrying I/O: the DSM said not active
    Active,   // DsmIsPathActive answered TRUE
    Failed,   // failed over, or failed its verification
};
const char* PathStatusName(PathStatus status);

struct DiskPath {
    PDEVICE_OBJECT device = nullptr;
    PVOID dsmId = nullptr;         // the DSM's identifier of the path
    ULONG pathId = 0;              // the path identifier the DSM gave it
    PathStatus status = PathStatus::Standby;
    PCONTROLLER_INFO controller = nullptr;  // owned by MPIO
};

struct MultipathDisk {
    ULONG number = 0;               // "MPIO Disk<number>"
    ULONG mpioContext = 0;          // the DSM's registration
    std::string serial;             // as DsmQuerySerialNumber gave it
    ULONG currentPathId = 0;        // where the disk's requests go; 0: none
    std::vector<DiskPath> paths;
    // The pseudo-LUN's device instance, from its first path's descriptor:
    // "MPIO\Disk&Ven_<vendor>&Prod_<product>&Rev_<rev>\<number>&0&<serial hex>"
    // (mpio/mpio_wmi.h); its WMI instances are named after it.
    std::string deviceInstance;
};

// Told of the disks' changes; MPIO's request engine keeps its routes by
// it. Called on the thread that makes the change, with no lock of the
// disks held.
class DiskListener {
public:
    virtual ~DiskListener() = default;
    // The devices are about to leave their disks (removal, or their DSM
    // went): once this returns no request goes through them or names their
    // DSM identifiers, and the DSM may be asked to let them go.
    virtual void PathsLeaving(const std::vector<PDEVICE_OBJECT>& devices) = 0;
    // A claim, removal, verification or fail-over changed the disks.
    virtual void DisksChanged() = 0;
    // MPIO failed the device's path over itself (its link was lost), as
    // DsmInvalidatePath answered: the disk's number, the failed and the new
    // path identifier (0: none), the status of MPIO's probe of the path and
    // DsmInvalidatePath's. Told before DisksChanged.
    virtual void PathFailedOver(PDEVICE_OBJECT device, ULONG disk, ULONG failedPathId, ULONG newPathId,
                                NTSTATUS requestStatus, NTSTATUS invalidateStatus) = 0;
};

class MultipathDisks {
public:
    explicit MultipathDisks(Mpio& mpio);
    // Forgets everything without calling a DSM (the DSMs are gone by then).
    ~MultipathDisks();
    MultipathDisks(const MultipathDisks&) = delete;
    MultipathDisks& operator=(const MultipathDisks&) = delete;

    // The claim of a reported device. STATUS_SUCCESS when a DSM claimed it;
    // otherwise the last refusal (STATUS_NOT_SUPPORTED without any DSM).
    // STATUS_INVALID_PARAMETER for a report without device or with a
    // descriptor shorter than its fixed part, or a device already claimed.
    NTSTATUS Arrive(const DeviceReport& report);
    // The device is gone: the removal order. Unknown devices are ignored.
    void Depart(PDEVICE_OBJECT device);

    // Verification on demand: DsmPathVerify; a verified path that is not
    // active is offered to DsmIsPathActive. The status of the verification;
    // STATUS_NO_SUCH_DEVICE for a device no disk has.
    NTSTATUS Verify(PDEVICE_OBJECT device);
    // The port reports the path's link lost: probe, interpret, fail over.
    // The status of the probe (success: nothing happened).
    NTSTATUS LinkDown(PDEVICE_OBJECT device);
    // The port reports the link back: the recovery verification.
    NTSTATUS LinkUp(PDEVICE_OBJECT device);

    // A DSM deregistered: its disks are dropped without calling it, since
    // its own teardown frees its records.
    void DsmGone(ULONG mpioContext);

    // One listener at a time (null: none).
    void SetListener(DiskListener* listener) { listener_ = listener; }
    // A fail-over that MPIO's request engine carried out: DsmInvalidatePath
    // gave `status` and the new path identifier; the path counts as failed
    // and the disk's requests go to the new path. The path identifier is
    // the I_T nexus every disk of the DSM shares: the other disks' paths
    // with it fail too, and those whose current path it was go on on one
    // of their active paths (none: 0). Answers those disks with their new
    // current path. Tells no listener.
    std::vector<std::pair<ULONG, ULONG>> RecordFailOver(PDEVICE_OBJECT device, NTSTATUS status, ULONG newPathId);
    // Marks the path failed and answers whether it was not failed before:
    // a path is invalidated with the DSM once per failure, however many
    // requests fail on it meanwhile.
    bool BeginFailOver(PDEVICE_OBJECT device);

    std::vector<MultipathDisk> List() const;
    // The controller information of every path (the DSM's registration,
    // a copy of the record), in disk and claim order.
    std::vector<std::pair<ULONG, CONTROLLER_INFO>> Controllers() const;
    // The disk that has the device, if any.
    bool FindDevice(PDEVICE_OBJECT device, MultipathDisk* disk, DiskPath* path) const;
    // The path of the DSM's disks with the DSM identifier: its disk's
    // number and its device. Takes no lock a DSM holds, so the DSM may ask
    // under its own.
    bool FindDsmPath(ULONG mpioContext, PVOID dsmId, ULONG* disk, PDEVICE_OBJECT* device) const;
    // The DSM moves the I/O of the disk that has the DSM identifier `dsmId`
    // to its path `pathId` (one that has not failed): that path becomes the
    // disk's current path. The disk's number; false when there is no such
    // disk or path. Tells no listener.
    bool MoveCurrent(ULONG mpioContext, PVOID dsmId, ULONG pathId, ULONG* disk);

    // Calls `use` with the disk (number and device instance as given) and
    // its DSM identifier list as it is now, and answers true; false when
    // there is no such disk. No path of the disk is let go by its DSM while
    // `use` runs (a removal waits), so the DSM may be called with the list.
    bool WithDsmIds(ULONG number, const std::string& deviceInstance,
                    const std::function<void(const MultipathDisk&, PDSM_IDS)>& use) const;

private:
    struct Located;
    bool Locate(PDEVICE_OBJECT device, Located* where) const;
    void SetStatus(PDEVICE_OBJECT device, PathStatus status);
    void ChooseCurrent(MultipathDisk& disk);
    ULONG FreeDiskNumber() const;
    static void FreeDisk(MultipathDisk& disk);
    void Leaving(const std::vector<PDEVICE_OBJECT>& devices);
    void Changed();

    Mpio& mpio_;
    std::mutex pnp_;           // one DSM-calling operation at a time
    mutable std::mutex mu_;    // the lists
    // Held shared while a DSM is called with a disk's identifier list
    // outside the claim order (WMI), exclusive while a DSM lets paths go.
    mutable std::shared_mutex idsInUse_;
    std::vector<MultipathDisk> disks_;
    std::atomic<DiskListener*> listener_{nullptr};
};

}  // namespace mpio
