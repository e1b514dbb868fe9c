// Win32_DiskDrive and Win32_PhysicalMedia from MPIO's multipath disks; the
// iSCSI initiator's adapter and its portals (the storage systems' iSCSI
// target ports the host is wired to).

#include "lab/hosts/wmi_providers.h"

#include <arpa/inet.h>

#include <cctype>
#include <map>
#include <stdexcept>

#include "lab/hosts/host.h"
#include "mpio/claim.h"
#include "wmi/service.h"

namespace lab {

namespace {

// The literal is raw, so the doubled backslashes are MOF's own escapes and reach the MOF compiler
// as written. DiskProvider::Enumerate sets each property declared here by name, so a new property
// needs a matching Set there.
constexpr const char* kDiskMof = R"(
#pragma namespace("\\\\.\\root\\cimv2")
[Dynamic, Provider("CIMWin32")]
class Win32_DiskDrive
{
    string PNPDeviceID;
    uint32 Index;
    uint64 Size;
};

[Dynamic, Provider("CIMWin32")]
class Win32_PhysicalMedia
{
    string SerialNumber;
    string Tag;
};
)";

// The embedded classes come first because the classes below use them as property types. WmiSizeIs
// ties the array's length to PortalInfoCount, so Enumerate must take both from the same list.
constexpr const char* kIscsiMof = R"(
#pragma namespace("\\\\.\\root\\wmi")
[WMI]
class ISCSI_IP_Address
{
    [WmiDataId(1), read] uint32 Type;
    [WmiDataId(2), read] uint32 IpV4Address;
    [WmiDataId(3), read] uint8 IpV6Address[16];
    [WmiDataId(4), read, MaxLen(223)] string TextAddress;
};

[WMI]
class MSiSCSI_PortalInfo
{
    [WmiDataId(1), read] ISCSI_IP_Address IPAddr;
    [WmiDataId(2), read] uint16 Port;
};

[Dynamic, Provider("WMIProv"), WMI]
class MSiSCSI_HBAInformation
{
    [key, read] string InstanceName;
    [read] boolean Active;
    [WmiDataId(1), read] uint64 UniqueAdapterId;
    [WmiDataId(2), read] string DriverName;
    [WmiDataId(3), read] string VendorModel;
};

[Dynamic, Provider("WMIProv"), WMI]
class MSiSCSI_PortalInfoClass
{
    [key, read] string InstanceName;
    [read] boolean Active;
    [WmiDataId(1), read] uint32 PortalInfoCount;
    [WmiDataId(2), read, WmiSizeIs("PortalInfoCount")] MSiSCSI_PortalInfo PortalInformation[];
};
)";

// The iSCSI initiator's adapter instance, as the initiator's miniport names it.
constexpr const char16_t* kIscsiInstance = u"ROOT\\ISCSIPRT\\0000_0";

// Enumerate is handed just the outer class, so Portal fetches the embedded classes here by name;
// both names must stay as kIscsiMof declares them.
wmi::ClassPtr ClassOf(wmi::Service& s, const std::string& ns, const char* name) {
    wmi::ClassPtr c;
    s.GetClass(ns, name, &c);
    return c;
}

// Gives one instance for each multipath disk, however many paths lead to it. It keeps a reference
// to the host, which must outlive the provider.
class DiskProvider : public wmi::Provider {
public:
    explicit DiskProvider(Host& host) : host_(host) {}

    HRESULT Enumerate(const wmi::ClassPtr& cls, std::vector<wmi::ObjectPtr>* out) override {
        // Paths to the same LUN share its serial and fall together into one entry, so five paths
        // to one LUN leave one size.
        std::map<std::string, uint64_t> sizes;  // by LUN serial
        for (SanPath* p : host_.paths()) sizes[p->lun().serial()] = p->lun().config().sizeBytes;
        for (const mpio::MultipathDisk& d : host_.Disks()) {
            auto o = wmi::Object::NewInstance(cls);
            // One provider serves both classes of kDiskMof; a class other than Win32_DiskDrive is
            // filled as physical media.
            if (wmi::EqualNoCase(cls->name, "Win32_DiskDrive")) {
                // The pseudo-LUN's device instance id, in upper case as
                // the device tree gives it.
                std::string id = d.deviceInstance.empty()
                                     ? "MPIO\\DISK&VEN_KORVEL&PROD_LUN\\" + std::to_string(d.number)
                                     : d.deviceInstance;
                // The cast to unsigned char is needed because toupper is undefined for negative
                // values other than EOF.
                for (char& c : id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                o->Set("PNPDeviceID", wmi::Value::Str(nt::Widen(id)));
                o->Set("Index", wmi::Value::Int(d.number));
                // A disk whose serial is on none of the host's paths is still listed, with size 0.
                auto it = sizes.find(d.serial);
                o->Set("Size", wmi::Value::Int(it == sizes.end() ? 0 : it->second));
            } else {
                o->Set("SerialNumber", wmi::Value::Str(nt::Widen(d.serial)));
                // Disk 2 becomes \\.\PHYSICALDRIVE2, the same number that Win32_DiskDrive gives as
                // Index, so a caller can join the two classes.
                o->Set("Tag", wmi::Value::Str(nt::Widen("\\\\.\\PHYSICALDRIVE" + std::to_string(d.number))));
            }
            out->push_back(std::move(o));
        }
        return S_OK;
    }

private:
    Host& host_;
};

class IscsiProvider : public wmi::Provider {
public:
    IscsiProvider(Host& host, wmi::Service& service) : host_(host), service_(service) {}

    HRESULT Enumerate(const wmi::ClassPtr& cls, std::vector<wmi::ObjectPtr>* out) override {
        const auto& initiator = host_.description().iscsi;
        // A host without an iSCSI initiator has no instances, which is success with an empty list
        // and not an error.
        if (!initiator) return S_OK;
        auto o = wmi::Object::NewInstance(cls);
        o->Set("InstanceName", wmi::Value::Str(kIscsiInstance));
        o->Set("Active", wmi::Value::Bool(true));
        if (wmi::EqualNoCase(cls->name, "MSiSCSI_HBAInformation")) {
            // The top bit is set and the low bits hold the SCSI port: port 4 gives
            // 0x8000000000000004.
            o->Set("UniqueAdapterId", wmi::Value::Int(0x8000000000000000ull | initiator->scsiPort));
            o->Set("DriverName", wmi::Value::Str(u"msiscsi.sys"));
            o->Set("VendorModel", wmi::Value::Str(u"Microsoft iSCSI Initiator"));
        } else {
            wmi::Value::Array portals;
            // Each LUN behind a portal has a path of its own, so the address and TCP port are
            // remembered: three LUNs through one portal still report one portal.
            std::map<std::pair<std::string, uint16_t>, bool> seen;
            for (SanPath* p : host_.paths()) {
                if (!p->description().IsIscsi()) continue;
                const TargetPortConfig& port = p->port();
                if (!seen.emplace(std::make_pair(port.address, port.tcpPort), true).second) continue;
                portals.push_back(wmi::Value::Obj(Portal(port)));
            }
            // The count has to be read before the next line moves the array away.
            o->Set("PortalInfoCount", wmi::Value::Int(portals.size()));
            o->Set("PortalInformation", wmi::Value::Arr(std::move(portals)));
        }
        out->push_back(std::move(o));
        return S_OK;
    }

private:
    wmi::ObjectPtr Portal(const TargetPortConfig& port) {
        auto address = wmi::Object::NewInstance(ClassOf(service_, "root\\wmi", "ISCSI_IP_Address"));
        in_addr v4{};
        in6_addr v6{};
        wmi::Value::Array bytes;
        if (inet_pton(AF_INET, port.address.c_str(), &v4) == 1) {
            address->Set("Type", wmi::Value::Int(1));
            // The address's first byte is the value's lowest.
            const auto* b = reinterpret_cast<const uint8_t*>(&v4.s_addr);
            // The bytes 1, 2, 3, 4 give 0x04030201. The last byte is widened to unsigned first,
            // since 128 or more shifted by 24 would not fit a signed int.
            address->Set("IpV4Address", wmi::Value::Int(b[0] | b[1] << 8 | b[2] << 16 | static_cast<uint32_t>(b[3]) << 24));
        } else if (inet_pton(AF_INET6, port.address.c_str(), &v6) == 1) {
            address->Set("Type", wmi::Value::Int(2));
            for (uint8_t x : v6.s6_addr) bytes.push_back(wmi::Value::Int(x));
        } else {
            // An address that parses as neither family is passed on as text, the one case in which
            // TextAddress is set.
            address->Set("Type", wmi::Value::Int(0));
            address->Set("TextAddress", wmi::Value::Str(nt::Widen(port.address)));
        }
        // The class declares IpV6Address with 16 elements, so the other address types fill it with
        // zeros.
        if (bytes.empty()) bytes.assign(16, wmi::Value::Int(0));
        address->Set("IpV6Address", wmi::Value::Arr(std::move(bytes)));
        auto portal = wmi::Object::NewInstance(ClassOf(service_, "root\\wmi", "MSiSCSI_PortalInfo"));
        portal->Set("IPAddr", wmi::Value::Obj(address));
        portal->Set("Port", wmi::Value::Int(port.tcpPort));
        return portal;
    }

    Host& host_;
    wmi::Service& service_;
};

}  // namespace

// Registers each provider together with the MOF of its classes. If the first registration fails
// the second is not tried, and e holds the failure that is thrown. The providers refer to the
// host, and the iSCSI one to the service too, so both must live as long as instances can be asked
// for.
void AddWmiProviders(Host& host, wmi::Service& service) {
    wmi::MofError e;
    if (!service.AddProvider("root\\cimv2", kDiskMof, std::make_shared<DiskProvider>(host), &e) ||
        !service.AddProvider("root\\wmi", kIscsiMof, std::make_shared<IscsiProvider>(host, service), &e))
        throw std::logic_error("the lab's WMI classes do not compile: " + e.Text());
}

}  // namespace lab
