// The MPIO framework of one simulated host.
//
// One Mpio per host, reached as host::Current()->mpio. It owns the control
// device "\DosDevices\MPIOControl" through which a DSM registers and
// deregisters, the framework version the support routines report, the
// 32-bit handle table (mpio/handle32.h), the registered DSMs with their
// entry-point tables, and the path devices: one DEVICE_OBJECT per I_T_L
// nexus, answering SCSI pass-through and address queries through a
// PathTransport.
//
// Thread-safe: its state is behind one mutex, which is never held while a
// DSM entry point or a transport runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/binding.h"
#include "mpio/claim.h"
#include "mpio/dsm_support.h"
#include "mpio/mpio_wmi.h"
#include "mpio/transport.h"

namespace mpio {

class RequestEngine;
class MpioWmi;

// A DSM as MPIO keeps it after IOCTL_MPDSM_REGISTER.
struct DsmRegistration {
    ULONG mpioContext = 0;                 // what the control returned
    std::vector<UCHAR> record;             // the input as received (DSM_REGISTER_INPUT_LENGTH bytes)
    ULONG recordSize = 0;                  // its size member: 160 or 200
    DSM_INIT_DATA table{};                 // the DSM's entry points and WMI information
    std::u16string displayName;
    ULONG dsmContextWord = 0;              // the record's DsmContext slot
    ULONG driverObjectWord = 0;            // the record's driver object slot
};

// One DsmNotification call, as MPIO received it.
struct NotificationRecord {
    PVOID mpioContext = nullptr;
    ULONG code = 0;
    PVOID arg1 = nullptr;  // fail-over: path identifier; throttle/resume: DSM identifier
    PVOID arg2 = nullptr;  // fail-over: failing DSM identifier
};

class Mpio {
public:
    // Binds itself to the host (host.mpio) and creates the control device
    // in the host's kernel, which must already be bound. Throws
    // std::runtime_error when the device cannot be created.
    explicit Mpio(host::HostBinding& host);
    ~Mpio();
    Mpio(const Mpio&) = delete;
    Mpio& operator=(const Mpio&) = delete;

    // The MPIO of the calling thread's host, or null.
    static Mpio* Current();
    host::HostBinding& Host() const { return host_; }

    // ------------------------------------------------------------ version
    // Default 1.23.7601.17514 (MPIO generation 2 for a DSM).
    void SetVersion(ULONG major, ULONG minor, ULONG build, ULONG qfe);
    MPIO_VERSION_INFO Version() const;
    // Until cleared with STATUS_SUCCESS, DsmGetVersion fails with the status.
    void FailGetVersion(NTSTATUS status);
    NTSTATUS GetVersion(PMPIO_VERSION_INFO info) const;

    // ------------------------------------------------------------ control device
    PDEVICE_OBJECT ControlDevice() const;
    // Removes the control device, as on a host whose MPIO is not installed.
    void DeleteControlDevice();
    // Until cleared with STATUS_SUCCESS, IOCTL_MPDSM_REGISTER fails with the status.
    void FailRegister(NTSTATUS status);

    std::vector<DsmRegistration> Registrations() const;
    std::optional<DsmRegistration> Registration(ULONG mpioContext) const;
    // The entry-point table of a registered DSM (a copy; empty when gone).
    std::optional<DSM_INIT_DATA> DsmTable(ULONG mpioContext) const;
    uint64_t RegisterCalls() const { return registerCalls_; }
    uint64_t DeregisterCalls() const { return deregisterCalls_; }
    // Input length of the last register control, whatever its outcome.
    ULONG LastRegisterInputLength() const { return lastRegisterInputLength_; }

    // ------------------------------------------------------------ path devices
    // A new unnamed path device answering through the transport.
    PDEVICE_OBJECT AddPathDevice(std::shared_ptr<PathTransport> transport);
    // Deletes the device; controls still sent to it answer STATUS_DELETE_PENDING.
    void RemovePathDevice(PDEVICE_OBJECT device);
    bool IsPathDevice(PDEVICE_OBJECT device) const;
    // Port queue of a path device: frozen by a result carrying
    // SRB_STATUS_QUEUE_FROZEN, released by DsmReleaseQueue. QueueReleases
    // counts the releases that succeeded.
    bool QueueFrozen(PDEVICE_OBJECT device) const;
    uint64_t QueueReleases(PDEVICE_OBJECT device) const;
    // STATUS_NO_SUCH_DEVICE for a device that is not a path device,
    // STATUS_DELETE_PENDING for a removed one, the injected failure while
    // one is set (the queue stays frozen).
    NTSTATUS ReleaseQueue(PDEVICE_OBJECT device);
    // Until cleared with STATUS_SUCCESS, DsmReleaseQueue fails with the status.
    void FailReleaseQueue(NTSTATUS status);
    // The request path's way down a path device: a handle found once (null
    // for a device that is not a path device), valid as long as this MPIO,
    // and a send through it that takes no lock. A removed device answers
    // STATUS_DELETE_PENDING; a result carrying SRB_STATUS_QUEUE_FROZEN
    // freezes the device's queue.
    const void* PathHandle(PDEVICE_OBJECT device) const;
    static NTSTATUS ExecuteScsi(const void* pathHandle, const ScsiCommand& command, ScsiResult* result);

    // ------------------------------------------------------------ notifications
    // Records the notification and carries it out. Fail-over (5): the disk
    // that has the failing path (arg2) moves its I/O to the path identifier
    // (arg1), when it has that path and it has not failed. Throttle (6) and
    // resume (7): the engine holds or lets go the new sends down the path
    // (arg1); the answer word for them, 0 or negative when the DSM has no
    // such path or a failure is set. Safe under the DSM's spin lock: waits
    // for nothing.
    LONG Notify(const NotificationRecord& record);
    std::vector<NotificationRecord> Notifications() const;
    // While negative, throttle and resume notifications answer it and
    // change nothing (0, the default: they are carried out).
    void SetNotificationAnswer(LONG answer);
    LONG NotificationAnswer() const;

    // ------------------------------------------------------------ multipath disks
    // The claim, verification, fail-over and removal of path devices.
    MultipathDisks& Disks() { return *disks_; }
    // The request engine that class drivers above the disks drive.
    RequestEngine& Engine() { return *engine_; }

    // ------------------------------------------------------------ WMI (mpio/mpio_wmi.h)
    // The timers as the engine uses them now; a set takes effect at once.
    MpioTimers Timers() const;
    void SetTimers(const MpioTimers& timers);
    // Each multipath disk has its WMI provider and no other is left: the
    // claim order calls it after every change of the disk list.
    void SyncWmiDisks();

    // ------------------------------------------------------------ 32-bit handles
    ULONG HandleFromPointer(PVOID pointer);
    PVOID PointerFromHandle(ULONG handle) const;
    void CloseHandle(ULONG handle);
    size_t OpenHandles() const;

private:
    struct PathDevice;
    static const DEVICE_OBJECT_OPS kControlOps;
    static const DEVICE_OBJECT_OPS kPathOps;

    static NTSTATUS ControlDeviceControl(PDEVICE_OBJECT device, ULONG code, BOOLEAN internal, PVOID input,
                                         ULONG inputLength, PVOID output, ULONG outputLength,
                                         ULONG_PTR* information);
    static NTSTATUS PathDeviceControl(PDEVICE_OBJECT device, ULONG code, BOOLEAN internal, PVOID input,
                                      ULONG inputLength, PVOID output, ULONG outputLength, ULONG_PTR* information);
    NTSTATUS Register(const UCHAR* input, ULONG inputLength, PVOID output, ULONG outputLength,
                      ULONG_PTR* information);
    NTSTATUS Deregister(const UCHAR* input, ULONG inputLength);
    PathDevice* FindPath(PDEVICE_OBJECT device) const;

    host::HostBinding& host_;
    mutable std::mutex mu_;

    MPIO_VERSION_INFO version_{1, 23, 7601, 17514};
    NTSTATUS versionFailure_ = STATUS_SUCCESS;

    PDEVICE_OBJECT control_ = nullptr;
    NTSTATUS registerFailure_ = STATUS_SUCCESS;
    // DsmReleaseQueue fails with this while it is a failure status.
    std::atomic<NTSTATUS> releaseQueueFailure_{STATUS_SUCCESS};
    std::vector<DsmRegistration> registrations_;
    ULONG nextMpioContext_ = 0x4D500001;
    std::atomic<uint64_t> registerCalls_{0};
    std::atomic<uint64_t> deregisterCalls_{0};
    std::atomic<ULONG> lastRegisterInputLength_{0};

    // Path devices stay allocated until the Mpio goes, so that a control
    // racing a removal finds a live record.
    std::map<PDEVICE_OBJECT, std::unique_ptr<PathDevice>> paths_;

    std::vector<NotificationRecord> notifications_;
    LONG notificationAnswer_ = 0;

    std::map<ULONG, PVOID> handles_;  // by index (handle >> 8)
    ULONG nextHandleIndex_ = 1;

    std::unique_ptr<MultipathDisks> disks_;
    std::unique_ptr<RequestEngine> engine_;  // made after, gone before the disks
    // The verification period kept while verification is off.
    ULONG verificationPeriod_ = 30;
    std::unique_ptr<MpioWmi> wmi_;  // made last, gone first
};

}  // namespace mpio
