/*
 * Turns what a path's device answers to INQUIRY into the report MPIO gets for it, and keeps MPIO's
 * path devices and the host's device tree in step as paths come and go. PresentPaths fills
 * devices_ with one entry per entry of paths_; the later methods rely on the two sharing an index,
 * with null standing for a device that was removed. The link, removal and rescan methods change
 * this state under mu_, and DisksReply joins the resulting disks with their paths for display.
 */
#include "lab/hosts/multipath.h"

#include <cstdio>
#include <cstring>
#include <map>

#include "lab/hosts/transport.h"
#include "mpio/engine.h"
#include "mpio/mpio.h"

namespace lab {

namespace {

// These sizes stop where the trailing array of each structure begins. Text and identifier bytes
// are laid down from that point on, so sizeof, which also counts the array's declared element and
// any padding, would not fit here.
constexpr size_t kDescriptorHeader = offsetof(STORAGE_DEVICE_DESCRIPTOR, RawDeviceProperties);
constexpr size_t kIdListHeader = offsetof(STORAGE_DEVICE_ID_DESCRIPTOR, Identifiers);
constexpr size_t kIdHeader = offsetof(STORAGE_IDENTIFIER, Identifier);

// Sends one INQUIRY with the length split high byte first: 1024 goes out as 4 and 0. A status
// other than GOOD gives an empty vector, so the callers test the size before they read a field.
std::vector<uint8_t> Inquire(SanPath& path, bool evpd, uint8_t page, uint16_t length) {
    ScsiRequest request;
    request.cdb = {SCSIOP_INQUIRY, static_cast<uint8_t>(evpd ? 1 : 0), page, static_cast<uint8_t>(length >> 8),
                   static_cast<uint8_t>(length), 0};
    request.dataInLength = length;
    // The port asked when it found the device, before any fault of the path.
    ScsiReply reply = path.ExecuteAtTarget(request);
    return reply.status == SCSISTAT_GOOD ? reply.data : std::vector<uint8_t>{};
}

// Takes the field whole or not at all: if the reply ends inside it, the result is empty. Blanks
// that pad the field are kept.
std::string Text(const std::vector<uint8_t>& data, size_t at, size_t length) {
    if (data.size() < at + length) return {};
    return std::string(data.begin() + static_cast<ptrdiff_t>(at), data.begin() + static_cast<ptrdiff_t>(at + length));
}

// The texts are laid down behind a zeroed header first, because their offsets and the total size
// are known only afterwards. The header is then copied over the zeros.
std::vector<uint8_t> Descriptor(SanPath& path) {
    const std::vector<uint8_t> standard = Inquire(path, false, 0, 96);
    const std::vector<uint8_t> unitSerial = Inquire(path, true, 0x80, 260);
    std::string serial;
    if (unitSerial.size() >= 4) {
        // The length the page states is capped at the bytes that came, since Text would otherwise
        // drop a serial number that was cut short. A stated length of 300 in a 260-byte reply
        // gives 256 characters.
        const size_t length = (size_t(unitSerial[2]) << 8) | unitSerial[3];
        serial = Text(unitSerial, 4, std::min(length, unitSerial.size() - 4));
    }
    std::vector<uint8_t> bytes(kDescriptorHeader, 0);
    // Returns the text's offset from the start of the descriptor. Zero can stand for a missing
    // text because the header occupies that place. The null byte lets a reader take the text as a
    // C string.
    auto append = [&bytes](const std::string& text) -> ULONG {
        if (text.empty()) return 0;
        const ULONG at = static_cast<ULONG>(bytes.size());
        bytes.insert(bytes.end(), text.begin(), text.end());
        bytes.push_back(0);
        return at;
    };
    const ULONG vendor = append(Text(standard, 8, 8));
    const ULONG product = append(Text(standard, 16, 16));
    const ULONG revision = append(Text(standard, 32, 4));
    const ULONG serialAt = append(serial);
    STORAGE_DEVICE_DESCRIPTOR d{};
    d.Version = sizeof(STORAGE_DEVICE_DESCRIPTOR);
    d.Size = static_cast<ULONG>(bytes.size());
    // The low five bits of byte 0 are the device type; the upper three, the qualifier, are masked
    // off. Without a reply the type is 0.
    d.DeviceType = standard.empty() ? 0 : standard[0] & 0x1F;
    d.CommandQueueing = standard.size() > 7 && (standard[7] & 0x02) ? TRUE : FALSE;
    d.VendorIdOffset = vendor;
    d.ProductIdOffset = product;
    d.ProductRevisionOffset = revision;
    d.SerialNumberOffset = serialAt;
    d.BusType = path.port().protocol == PortProtocol::Iscsi ? BusTypeiScsi : BusTypeFibre;
    // Copying the whole structure would overwrite the start of the first text, which begins right
    // at kDescriptorHeader.
    std::memcpy(bytes.data(), &d, kDescriptorHeader);
    return bytes;
}

// The designators of the device identification page, one identifier each.
std::vector<uint8_t> Identifiers(SanPath& path) {
    const std::vector<uint8_t> page = Inquire(path, true, 0x83, 1024);
    if (page.size() < 4) return {};
    // The page's four header bytes are not part of its stated length. A page longer than the
    // request ends at what was received.
    const size_t end = std::min(page.size(), 4 + ((size_t(page[2]) << 8) | page[3]));
    std::vector<uint8_t> bytes(kIdListHeader, 0);
    ULONG count = 0;
    size_t previous = 0;
    for (size_t at = 4; at + 4 <= end;) {
        const size_t length = page[at + 3];
        // A designator that runs past the end stops the walk; those already copied stay in the
        // list.
        if (at + 4 + length > end) break;
        const size_t here = bytes.size();
        // Rounds up to a multiple of four so that the next structure starts aligned: 25 bytes take
        // 28. The padding stays zero and IdentifierSize keeps the unrounded length.
        const size_t size = (kIdHeader + length + 3) & ~size_t{3};
        bytes.resize(here + size, 0);
        STORAGE_IDENTIFIER id{};
        id.CodeSet = page[at] & 0x0F;
        id.Type = page[at + 1] & 0x0F;
        id.Association = (page[at + 1] >> 4) & 0x03;
        id.IdentifierSize = static_cast<USHORT>(length);
        std::memcpy(bytes.data() + here, &id, kIdHeader);
        std::memcpy(bytes.data() + here + kIdHeader, page.data() + at + 4, length);
        // The distance to an identifier is known only once it has its place, so it is written into
        // the entry before it. The last entry keeps a NextOffset of 0.
        if (count != 0) {
            const USHORT next = static_cast<USHORT>(here - previous);
            std::memcpy(bytes.data() + previous + offsetof(STORAGE_IDENTIFIER, NextOffset), &next, sizeof(next));
        }
        previous = here;
        ++count;
        at += 4 + length;
    }
    // A page without designators still gives this header with a count of 0, unlike a failed
    // inquiry, which gives no bytes.
    STORAGE_DEVICE_ID_DESCRIPTOR list{};
    list.Version = sizeof(STORAGE_DEVICE_ID_DESCRIPTOR);
    list.Size = static_cast<ULONG>(bytes.size());
    list.NumberOfIdentifiers = count;
    std::memcpy(bytes.data(), &list, kIdListHeader);
    return bytes;
}

std::string Hex(uint32_t value) {
    char text[12];
    std::snprintf(text, sizeof text, "%08x", value);
    return text;
}

}  // namespace

// Three INQUIRY commands go out at each call, so a report shows what the storage system says now.
// If one fails its fields stay empty, and the report is made all the same.
mpio::DeviceReport ReportOf(SanPath& path, PDEVICE_OBJECT device) {
    mpio::DeviceReport report;
    report.device = device;
    // The path device is also the adapter side of the path: the port's
    // resets and breaks of the path's LUN go to it.
    report.port = device;
    report.descriptor = Descriptor(path);
    report.identifiers = Identifiers(path);
    return report;
}

nlohmann::json DisksReply(Host& host) {
    // DeviceOf and Disks take the host's lock separately, so the paths may change between the two.
    // A disk's path with no entry here is still listed, with just its identifier and state.
    std::map<PDEVICE_OBJECT, SanPath*> byDevice;
    for (SanPath* p : host.paths())
        if (PDEVICE_OBJECT d = host.DeviceOf(p->DsmId())) byDevice[d] = p;
    nlohmann::json disks = nlohmann::json::array();
    for (const mpio::MultipathDisk& disk : host.Disks()) {
        nlohmann::json paths = nlohmann::json::array();
        for (const mpio::DiskPath& dp : disk.paths) {
            auto it = byDevice.find(dp.device);
            nlohmann::json line = {{"pathId", Hex(dp.pathId)}, {"state", mpio::PathStatusName(dp.status)}};
            if (it != byDevice.end()) {
                SanPath& p = *it->second;
                line["dsmId"] = Hex(p.DsmId());
                line["link"] = p.faults().LinkDown() ? "down" : "up";
                line["storageSystem"] = p.system().name();
                line["targetPort"] = p.port().name;
                // The target port group of the path's port and its access state now.
                if (p.system().config().alua) {
                    line["tpg"] = p.port().group;
                    line["access"] = AccessStateName(p.system().GroupState(p.port().group));
                }
                line["initiator"] = p.description().initiator;
            }
            paths.push_back(line);
        }
        nlohmann::json line = {{"number", disk.number},
                               {"serial", disk.serial},
                               {"currentPathId", disk.currentPathId ? Hex(disk.currentPathId) : ""},
                               {"paths", paths}};
        disks.push_back(line);
    }
    return {{"host", host.name()}, {"running", host.Running()}, {"disks", disks}};
}

// ---------------------------------------------------------------- Host's paths

void Host::PresentPaths() {
    // Adds one device per path in the order of paths_, even where AddPathDevice should give null,
    // so that an index means the same path in both.
    devices_.clear();
    for (SanPath* path : paths_) devices_.push_back(mpio_->AddPathDevice(std::make_shared<LabPathTransport>(*path)));
    // The port reports each device it found; MPIO offers it to the DSMs.
    for (size_t i = 0; i < paths_.size(); ++i) mpio_->Disks().Arrive(ReportOf(*paths_[i], devices_[i]));
}

namespace {

constexpr const char* kPathDiskPrefix = "SCSI\\DISK&VEN_KORVEL&PROD_LUN\\";

}  // namespace

Device PathDiskNode(const SanPath& path) {
    const ScsiAddress& at = path.address();
    Device disk(kPathDiskPrefix + std::to_string(at.port) + "&" + std::to_string(at.bus) + "&" +
                    std::to_string(at.target) + "&" + std::to_string(at.lun),
                kDiskDriveClass, {{"SCSI\\DiskKORVEL__LUN_____________", "SCSI\\DiskKORVEL__", "SCSI\\KORVEL__", "GenDisk"}});
    disk.service = "disk";
    return disk;
}

namespace {

// The node of one of MPIO's multipath disks (its pseudo-LUN), driven by the
// disk class; its hardware IDs begin with the MPIO bus's, not with a SCSI
// disk's, so that installers tell it from the path disks.
Device MpioDiskNode(const mpio::MultipathDisk& disk) {
    Device node(disk.deviceInstance, kDiskDriveClass,
                {{"MPIO\\DiskKORVEL__LUN_____________", "MPIO\\DiskKORVEL__", "GenDisk"}});
    node.service = "disk";
    return node;
}

}  // namespace

void Host::EnumerateDisksLocked(std::optional<uint8_t> port, bool boot) {
    std::vector<Device> present;
    for (size_t i = 0; i < paths_.size() && i < devices_.size(); ++i)
        if (devices_[i] && (!port || paths_[i]->address().port == *port)) present.push_back(PathDiskNode(*paths_[i]));
    // The "&" after the port number matters: without it the prefix for port 1 would also begin the
    // instance IDs of port 10.
    win32_->EnumerateChildren(port ? kPathDiskPrefix + std::to_string(*port) + "&" : std::string(kPathDiskPrefix),
                              present, boot);
    // The multipath disks are enumerated whole whatever the port. Without MPIO the empty list is
    // passed on.
    std::vector<Device> nodes;
    if (mpio_)
        for (const mpio::MultipathDisk& d : mpio_->Disks().List())
            if (!d.deviceInstance.empty()) nodes.push_back(MpioDiskNode(d));
    win32_->EnumerateChildren("MPIO\\Disk", nodes, boot);
}

void Host::RescanPort(std::optional<uint8_t> port) {
    // As the path faults do, under the host's lock alone: a boot or a
    // shutdown holds it while it changes MPIO and the path devices.
    std::lock_guard lock(mu_);
    if (!running_ || stopping_ || !mpio_) return;
    host::HostScope scope(&binding_);
    // Without a port no device is added or offered; just the device tree is brought up to date.
    if (port) {
        for (size_t i = 0; i < paths_.size() && i < devices_.size(); ++i) {
            if (paths_[i]->address().port != *port) continue;
            // A device that went is found again; one that no DSM took is
            // offered again (MPIO refuses one already claimed).
            if (!devices_[i]) devices_[i] = mpio_->AddPathDevice(std::make_shared<LabPathTransport>(*paths_[i]));
            mpio_->Disks().Arrive(ReportOf(*paths_[i], devices_[i]));
        }
    }
    EnumerateDisksLocked(port);
}

bool Host::SetPathLink(uint32_t dsmId, bool up) {
    std::lock_guard lock(mu_);
    for (size_t i = 0; i < paths_.size(); ++i) {
        if (paths_[i]->DsmId() != dsmId) continue;
        // The fault is set first, so the path already has its new state when MPIO hears of it. It
        // is also kept while the host is not running, and the method still returns true.
        paths_[i]->faults().SetLinkDown(!up);
        if (running_ && mpio_ && i < devices_.size() && devices_[i]) {
            if (up) {
                mpio_->Disks().LinkUp(devices_[i]);
            } else {
                mpio_->Disks().LinkDown(devices_[i]);
            }
        }
        return true;
    }
    return false;
}

bool Host::RemovePathDevice(uint32_t dsmId) {
    std::lock_guard lock(mu_);
    for (size_t i = 0; i < paths_.size() && i < devices_.size(); ++i) {
        if (paths_[i]->DsmId() != dsmId || !devices_[i] || !mpio_) continue;
        // The disk list gives up the device before the device itself is removed.
        mpio_->Disks().Depart(devices_[i]);
        mpio_->RemovePathDevice(devices_[i]);
        // The entry is cleared, not erased, which keeps the later indexes matching paths_. A
        // rescan of the port sees the null and adds the device again.
        devices_[i] = nullptr;
        EnumerateDisksLocked(paths_[i]->address().port);
        return true;
    }
    return false;
}

// Null means either an unknown path or one whose device was removed.
PDEVICE_OBJECT Host::DeviceOf(uint32_t dsmId) const {
    std::lock_guard lock(mu_);
    for (size_t i = 0; i < paths_.size() && i < devices_.size(); ++i)
        if (paths_[i]->DsmId() == dsmId) return devices_[i];
    return nullptr;
}

std::vector<mpio::MultipathDisk> Host::Disks() const {
    std::lock_guard lock(mu_);
    if (!mpio_) return {};
    std::vector<mpio::MultipathDisk> disks = mpio_->Disks().List();
    // The list keeps the path a fail-over chose; the engine knows the one
    // the disk's requests took last.
    for (mpio::MultipathDisk& d : disks)
        if (const ULONG current = mpio_->Engine().CurrentPath(d.number)) d.currentPathId = current;
    return disks;
}

}  // namespace lab
