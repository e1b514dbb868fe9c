// The QLogic back end: every adapter instance of the QLogic management
// library, one record per distinct adapter port, its NVRAM's link-down
// time-out and port-down retry count read for the report or brought to the
// recommended pair.
#include <cstring>
#include <new>

#include "dornick.h"
#include "dornick_internal.h"

namespace dornick {

namespace {
// Reads or sets two NVRAM variables on QLogic adapters through a library bound at run time.
// GetQLogicValues and SetQLogicValues follow the same sequence: bind the library, open the
// instances into qlogicDevices, work through that list, then close the handles and empty it. The
// list and the bound qlsdm_ pointers are shared member state, so a method that calls the library
// needs a successful BindQlsdm first. Values come from secondImage, which is filled when a device
// is opened; a failed read is remembered in the record and decides the run's result later.
constexpr SD_UINT32 kUnsupportedHba = 0x20000071;
constexpr SD_UINT32 kNoMoreInstances = 0x2000006D;
constexpr SD_UINT32 kPortDownRetryCount = 82;
constexpr SD_UINT32 kLinkDownTimeOut = 97;
constexpr SD_UINT32 kImageBytes = 512;

// Resolves one entry point and records only the first name that was not found, so a series of
// lookups can be checked once at the end and the message can still name one entry.
template <typename F>
F Lookup(HMODULE library, const char* name, bool* missing, const char** first) {
    auto f = reinterpret_cast<F>(GetProcAddress(library, name));
    if (!f && !*missing) {
        *missing = true;
        *first = name;
    }
    return f;
}
}  // namespace


// The family selects the size WriteQLogicValues writes: 1 and 2 lead to 512 bytes, while 0, the
// answer for an unlisted model such as 2312, leads to 256.
int GetQLogicChipFamily(uint16_t chipModel) {
    switch (chipModel) {
    case 2422:
    case 2432: return 1;
    case 5422:
    case 5432: return 2;
    default: return 0;
    }
}

// qlsdm_ is assigned only after the library has loaded and each lookup has succeeded, so the other
// methods use its pointers without testing them. After a failure it stays empty, error holds the
// Windows code, and a later call tries again.
bool Dornick::BindQlsdm(DWORD* error) {
    if (qlsdm_) return true;
    auto lib = std::make_unique<Qlsdm>();
    lib->library = LoadLibraryW(u"QLSDM.DLL");
    if (!lib->library) {
        *error = GetLastError();
        Print("! Unable to load the QLogic management library QLSDM.DLL, rc=0x%x\n", *error);
        return false;
    }
    bool missing = false;
    const char* first = nullptr;
    HMODULE h = lib->library;
    lib->openDevice = Lookup<SDOpenDeviceFunc>(h, "SDOpenDevice", &missing, &first);
    lib->closeDevice = Lookup<SDCloseDeviceFunc>(h, "SDCloseDevice", &missing, &first);
    lib->chipProperty = Lookup<SDGetHbaDeviceChipPropertyFunc>(h, "SDGetHbaDeviceChipProperty", &missing, &first);
    lib->driverProperty = Lookup<SDGetHbaDeviceDriverPropertyFunc>(h, "SDGetHbaDeviceDriverProperty", &missing, &first);
    lib->nodeProperty = Lookup<SDGetHbaDeviceNodePropertyFunc>(h, "SDGetHbaDeviceNodeProperty", &missing, &first);
    lib->portProperty = Lookup<SDGetHbaDevicePortPropertyFunc>(h, "SDGetHbaDevicePortProperty", &missing, &first);
    lib->getNVRam = Lookup<SDGetNVRamFunc>(h, "SDGetNVRam", &missing, &first);
    lib->updateNVRam = Lookup<SDUpdateNVRamFunc>(h, "SDUpdateNVRam", &missing, &first);
    lib->getVariable = Lookup<SDGetVariableValueFunc>(h, "SDGetVariableValue", &missing, &first);
    lib->setVariable = Lookup<SDSetVariableValueFunc>(h, "SDSetVariableValue", &missing, &first);
    lib->errorString = Lookup<SDGetErrorStringFunc>(h, "SDGetErrorString", &missing, &first);
    if (missing) {
        *error = GetLastError();
        Print("! The QLogic management library QLSDM.DLL lacks %s, rc=0x%x\n", first, *error);
        FreeLibrary(h);
        return false;
    }
    qlsdm_ = std::move(lib);
    return true;
}

// A null from the library becomes an empty string, and a longer text is cut at 255 characters. The
// library must already be bound.
std::string Dornick::SdText(SD_UINT32 status) {
    const char* text = qlsdm_->errorString(status);
    if (!text) return {};
    return std::string(text, strnlen(text, 255));
}

// ---------------------------------------------------------------- the device list

int Dornick::OpenQLogicDevices() {
    // Instances are probed upward from 0 because the end is known only from the status. With a
    // good instance 0, a repeat of it at 1 and an unsupported 2, the loop goes on to 3 and leaves
    // one record in the list.
    for (int32_t instance = 0;; ++instance) {
        SD_UINT32 handle = 0;
        SD_UINT32 status = qlsdm_->openDevice(static_cast<SD_UINT32>(instance), &handle);
        if (status == 0) {
            OpenQLogicDevice(handle, instance);
            continue;
        }
        if (status == kUnsupportedHba) {
            Print("! Found *UNSUPPORTED* QLogic HBA - instance (%d)\n", instance);
            continue;
        }
        // Any other failure is printed and also ends the scan, so later instances are not opened.
        // The devices found up to then are still handled.
        if (status != kNoMoreInstances) {
            Print("! SDOpenDevice(%d, xx) failed (0x%x) (", instance, status);
            Print("%s", SdText(status).c_str());
            Print(")\n");
        }
        break;
    }
    return 0;
}

// A failed property call or a failed read of firstImage is only printed and the record is kept.
// The outcome of the secondImage read is stored as well, because the get and set loops must not
// use an unread image.
void Dornick::OpenQLogicDevice(SD_UINT32 handle, int32_t instance) {
    auto device = std::unique_ptr<QLogicDevice>(new (std::nothrow) QLogicDevice());
    if (!device) return;
    device->handle = handle;
    device->instance = instance;
    SD_UINT32 s;
    if ((s = qlsdm_->chipProperty(handle, &device->chip)) != 0)
        Print("! SDGetHbaDeviceChipProperty failed (0x%x)%s\n", s, SdText(s).c_str());
    if ((s = qlsdm_->driverProperty(handle, &device->driver)) != 0)
        Print("! SDGetHbaDeviceDriverProperty failed (0x%x)%s\n", s, SdText(s).c_str());
    if ((s = qlsdm_->nodeProperty(handle, &device->node)) != 0)
        Print("! SDGetHbaDeviceNodeProperty failed (0x%x)%s\n", s, SdText(s).c_str());
    if ((s = qlsdm_->portProperty(handle, 0, &device->port)) != 0)
        Print("! SDGetHbaDevicePortProperty failed (0x%x)%s\n", s, SdText(s).c_str());
    if ((s = qlsdm_->getNVRam(handle, 0, 2, device->firstImage, kImageBytes)) != 0)
        Print("! SDGetNVRam failed (0x%x)%s\n", s, SdText(s).c_str());
    // The values are later read from this image, and it is the one edited and written back. The
    // read asks for 512 bytes whatever the chip; only the write picks its size by family.
    s = qlsdm_->getNVRam(handle, 0, 1, device->secondImage, kImageBytes);
    device->secondImageRead = s == 0;
    device->secondImageStatus = s;
    if (s != 0) Print("! SDGetNVRam failed (0x%x) (%s)\n", s, SdText(s).c_str());
    AddQLogicDevice(std::move(device));
}

// Two instances are the same port when the 8 bytes of the node name and the first 11 bytes of the
// port properties agree, so both properties have to be fetched before this is called.
const QLogicDevice* Dornick::FindQLogicDevice(const QLogicDevice& device) const {
    for (const auto& listed : qlogicDevices)
        if (std::memcmp(listed->node.NodeWWN, device.node.NodeWWN, 8) == 0 &&
            std::memcmp(&listed->port, &device.port, 11) == 0)
            return listed.get();
    return nullptr;
}

// Takes ownership of the record. The first instance of a port stays listed; a later one has its
// library handle closed here, and its record is freed when the method returns -1.
int Dornick::AddQLogicDevice(std::unique_ptr<QLogicDevice> device) {
    if (FindQLogicDevice(*device)) {
        Print("! Duplicate device found: Instance = (%d)\n", device->instance);
        CloseQLogicDevice(*device);
        return -1;
    }
    qlogicDevices.push_back(std::move(device));
    return 0;
}

bool Dornick::CloseQLogicDevice(const QLogicDevice& device) {
    SD_UINT32 s = qlsdm_->closeDevice(device.handle);
    if (s == 0) return true;
    Print("! SDCloseDevice: Unable to close device[%d]: (0x%x) (", device.instance, s);
    Print("%s", SdText(s).c_str());
    Print(")\n");
    return false;
}

// The handles are closed before the list is cleared because the records hold the handle numbers. A
// failed close is printed but does not keep its record or change the result.
int Dornick::CloseQLogicDevices() {
    for (const auto& device : qlogicDevices) CloseQLogicDevice(*device);
    qlogicDevices.clear();
    return 0;
}

// ---------------------------------------------------------------- values

namespace {
// A value above 255 counts as 0, so 300 in the NVRAM is reported as 0 and matches a recommended 0;
// 255 passes unchanged.
uint32_t LinkDown(uint32_t v) { return v > 255 ? 0 : v; }
}  // namespace

// Fills one report slot from the image already in memory. A position past the end of currentValues
// is no error: it returns 0 and that adapter gets no slot.
int Dornick::ReadQLogicCurrentValues(const QLogicDevice* device, size_t position) {
    if (!device) return -1;
    if (position >= currentValues.size()) return 0;
    CurrentValues& cur = currentValues[position];
    UCHAR* image = const_cast<UCHAR*>(device->secondImage);
    cur.portDownRetryCount = qlsdm_->getVariable(device->handle, image, kPortDownRetryCount);
    cur.linkDownTimeOut = LinkDown(qlsdm_->getVariable(device->handle, image, kLinkDownTimeOut));
    cur.valid = true;
    return 0;
}

// Returns 1 for a difference, 0 for a match and -1 for a null device. Both values are checked even
// if the first differs, so both messages appear before the single write.
int Dornick::CompareQLogicValues(const QLogicDevice* device) {
    if (!device) return -1;
    UCHAR* image = const_cast<UCHAR*>(device->secondImage);
    uint32_t portDown = qlsdm_->getVariable(device->handle, image, kPortDownRetryCount);
    uint32_t link = LinkDown(qlsdm_->getVariable(device->handle, image, kLinkDownTimeOut));
    bool differs = false;
    // Widening to 64 bits keeps a large unsigned count from matching a negative int: 4294967295
    // does not equal -1.
    if (static_cast<int64_t>(portDown) != recommendedNode) {
        Print("! Port Down Retry Count is %d, but should be %d.\n", static_cast<int>(portDown), recommendedNode);
        differs = true;
    }
    if (static_cast<int64_t>(link) != recommendedLink) {
        Print("! Link Down Time Out is %d, but should be %d.\n", static_cast<int>(link), recommendedLink);
        differs = true;
    }
    return differs ? 1 : 0;
}

// Changes the two variables inside secondImage and sends the whole image back, so the image must
// have been read successfully before; the rest of the buffer goes out with them.
SD_UINT32 Dornick::WriteQLogicValues(QLogicDevice* device, uint32_t link, uint32_t portDown) {
    int family = GetQLogicChipFamily(device->chip.ChipModel);
    SD_UINT32 size = family == 1 || family == 2 ? 512 : 256;
    qlsdm_->setVariable(device->handle, device->secondImage, kLinkDownTimeOut, link);
    qlsdm_->setVariable(device->handle, device->secondImage, kPortDownRetryCount, portDown);
    SD_UINT32 s = qlsdm_->updateNVRam(device->handle, 0, 3, device->secondImage, size);
    if (s != 0) {
        Print("! SDUpdateNVRam: Unable to update the adapter NVRAM [%d]: (0x%x) (", device->instance, s);
        Print("%s", SdText(s).c_str());
        Print(")\n");
        return s;
    }
    // The image is read again so the record holds what the adapter now returns. If this read
    // fails, its status becomes the result even though the update succeeded.
    s = qlsdm_->getNVRam(device->handle, 0, 1, device->secondImage, size);
    device->secondImageRead = s == 0;
    device->secondImageStatus = s;
    if (s != 0) {
        Print("! SDGetNVRam: Unable to get the adapter NVRAM [%d]: (0x%x) (", device->instance, s);
        Print("%s", SdText(s).c_str());
        Print(")\n");
    }
    return s;
}

DWORD Dornick::GetQLogicValues() {
    // Cleared before binding, so a library that cannot be bound leaves no values from an earlier
    // call in the slots.
    currentValues = {};
    qlogicDevices.clear();
    DWORD error = 0;
    if (!BindQlsdm(&error)) return error;
    OpenQLogicDevices();
    DWORD result = 0;
    size_t position = 0;
    for (const auto& device : qlogicDevices) {
        // A device whose NVRAM could not be read has no current values to
        // show: it is named, and the run fails.
        if (!device->secondImageRead) {
            Print("! NVRAM of Device Number %d could not be read, rc=0x%x\n", device->instance,
                  device->secondImageStatus);
            if (result == 0) result = device->secondImageStatus;
        } else {
            ReadQLogicCurrentValues(device.get(), position);
        }
        // The position also advances past an unread device; otherwise the next adapter's values
        // would appear under the wrong number.
        ++position;
    }
    CloseQLogicDevices();
    return result;
}

DWORD Dornick::SetQLogicValues() {
    qlogicDevices.clear();
    DWORD error = 0;
    if (!BindQlsdm(&error)) return error;
    OpenQLogicDevices();
    DWORD result = 0;
    for (const auto& device : qlogicDevices) {
        SD_UINT32 s;
        if (!device->secondImageRead) {
            // Writing back an image that was never read would put whatever
            // the buffer holds into the adapter's NVRAM.
            Print("! NVRAM of Device Number %d could not be read, rc=0x%x\n", device->instance,
                  device->secondImageStatus);
            s = device->secondImageStatus;
        } else if (CompareQLogicValues(device.get()) == 0) {
            Print("* No update required for Device Number %d\n", device->instance);
            s = 0;
        } else {
            Print("* Updating NVRAM for Device Number %d...", device->instance);
            s = WriteQLogicValues(device.get(), static_cast<uint32_t>(recommendedLink),
                                  static_cast<uint32_t>(recommendedNode));
            Print("DONE, rc=0x%x\n", s);
        }
        // The first nonzero status is kept while the loop goes on: with 0x2000006A from device 0
        // and 0 from device 1, device 1 is still updated and 0x2000006A is returned.
        if (result == 0) result = s;
    }
    CloseQLogicDevices();
    return result;
}

}  // namespace dornick
