// The classes a host's WMI service answers from the lab's own model: the
// host's disks in root\cimv2 (Win32_DiskDrive, Win32_PhysicalMedia) and
// its iSCSI initiator in root\wmi (MSiSCSI_HBAInformation,
// MSiSCSI_PortalInfoClass), with the properties programs read.
#pragma once

namespace wmi { class Service; }

namespace lab {

class Host;

// Adds the providers to the host's service.
void AddWmiProviders(Host& host, wmi::Service& service);

}  // namespace lab
