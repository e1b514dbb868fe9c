// MPIO's WMI providers (mpio/mpio_wmi.h): each a device of MPIO's own,
// registered with the kernel's WMI.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kernel/wmilib.h"
#include "mpio/mpio.h"

namespace mpio {

class MpioWmi {
public:
    enum class Kind { Mpio, Disk, Dsm };
    struct Provider {
        MpioWmi* owner = nullptr;
        Kind kind = Kind::Mpio;
        PDEVICE_OBJECT device = nullptr;
        WMILIB_CONTEXT lib{};
        std::vector<WMIGUIDREGINFO> guids;
        std::u16string baseName;
        std::u16string registryPath;
        std::u16string mofName;
        UNICODE_STRING registryPathString{};
        // A DSM's provider: its registration, WMI context and the GUIDs of it.
        ULONG mpioContext = 0;
        DSM_WMILIB_CONTEXT dsm{};
        PVOID dsmContext = nullptr;
        std::u16string dsmName;
        ULONG dsmGuidCount = 0;
        // A disk's provider: the disk it answers for.
        ULONG diskNumber = 0;
        std::string deviceInstance;
    };

    // Registers the provider of MPIO's own classes and MPIO's MOF resource;
    // on a thread of any host (it binds to MPIO's).
    explicit MpioWmi(Mpio& mpio);
    // Deregisters every provider (waiting for its requests) and deletes its device.
    ~MpioWmi();
    MpioWmi(const MpioWmi&) = delete;
    MpioWmi& operator=(const MpioWmi&) = delete;

    // The DSM's driver-wide provider, when its registration has one.
    void DsmArrived(const DsmRegistration& reg);
    // Its driver-wide provider goes; once this returns none of its
    // callbacks runs.
    void DsmLeaving(ULONG mpioContext);
    // One provider per disk of the list, no other.
    void SyncDisks();

private:
    bool Register(Provider& p);
    void Unregister(Provider& p);
    std::unique_ptr<Provider> DsmProvider(Kind kind, const DsmRegistration& reg, const DSM_WMILIB_CONTEXT& wmi);

    static NTSTATUS RegInfo(PDEVICE_OBJECT device, PULONG flags, PUNICODE_STRING instanceName,
                            PUNICODE_STRING* registryPath, PUNICODE_STRING mofResourceName, PDEVICE_OBJECT* pdo);
    static NTSTATUS DiskQuery(PDEVICE_OBJECT device, PIRP irp, ULONG guidIndex, ULONG instanceIndex,
                              ULONG instanceCount, PULONG lengths, ULONG avail, PUCHAR buffer);
    static NTSTATUS DiskSet(PDEVICE_OBJECT device, PIRP irp, ULONG guidIndex, ULONG instanceIndex, ULONG size,
                            PUCHAR buffer);
    static NTSTATUS DiskMethod(PDEVICE_OBJECT device, PIRP irp, ULONG guidIndex, ULONG instanceIndex,
                               ULONG methodId, ULONG inSize, ULONG outSize, PUCHAR buffer);
    static NTSTATUS DsmQuery(PDEVICE_OBJECT device, PIRP irp, ULONG guidIndex, ULONG instanceIndex,
                             ULONG instanceCount, PULONG lengths, ULONG avail, PUCHAR buffer);
    static NTSTATUS DsmSet(PDEVICE_OBJECT device, PIRP irp, ULONG guidIndex, ULONG instanceIndex, ULONG size,
                           PUCHAR buffer);
    static NTSTATUS DsmMethod(PDEVICE_OBJECT device, PIRP irp, ULONG guidIndex, ULONG instanceIndex,
                              ULONG methodId, ULONG inSize, ULONG outSize, PUCHAR buffer);
    static NTSTATUS MpioQuery(PDEVICE_OBJECT device, PIRP irp, ULONG guidIndex, ULONG instanceIndex,
                              ULONG instanceCount, PULONG lengths, ULONG avail, PUCHAR buffer);
    static NTSTATUS MpioSet(PDEVICE_OBJECT device, PIRP irp, ULONG guidIndex, ULONG instanceIndex, ULONG size,
                            PUCHAR buffer);

    Mpio& mpio_;
    std::mutex mu_;  // the lists below; never held while a provider registers or goes
    std::unique_ptr<Provider> mpioClasses_;
    std::vector<std::unique_ptr<Provider>> disks_;
    std::vector<std::unique_ptr<Provider>> dsms_;
};

}  // namespace mpio
