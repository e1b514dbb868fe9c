// Dornick, the HBA configuration tool: reads ("get") or sets ("set") the
// link time-out settings that the multipath setup recommends for the
// host's QLogic and Emulex Fibre Channel adapters.
//
// One run carries out one command on one thread. Everything a run keeps
// (the HBA API's entry points, the adapter counts, the Emulex parameter
// key, the QLogic device list and current values) lives in one Dornick
// object, so that tests can run the tool many times in one process.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "win32/hbaapi.h"
#include "win32/qlsdm.h"
#include "win32/winbase.h"

namespace dornick {

// Where the tool's text goes: standard output, and standard error for the
// one message of a failed HBA API load.
class Output {
public:
    virtual ~Output() = default;
    virtual void Out(std::string_view text) = 0;
    virtual void Err(std::string_view text) = 0;
};

class StdOutput : public Output {
public:
    void Out(std::string_view text) override;
    void Err(std::string_view text) override;
};

class BufferOutput : public Output {
public:
    void Out(std::string_view text) override { out += text; }
    void Err(std::string_view text) override { err += text; }
    std::string out;
    std::string err;
};

// ---------------------------------------------------------------- command line

enum Command { kNoCommand = 0, kGet = 1, kSet = 2, kHelp = 3 };

inline constexpr int kSyntaxError = 6;
inline constexpr size_t kCfModeChars = 260;  // the buffer, with its terminator

struct Options {
    int command = kNoCommand;
    std::u16string cfmode = u"single_image";
    bool mpioForced = false;    // -m
    bool moduleValues = false;  // -o: the "...Zantor" sections and their defaults
};

// One token of the argument grammar: the new state.
int ParseArgument(int state, std::u16string_view token, Options& options);
bool IsValidCfMode(std::u16string_view cfmode);

// Exit code of a command line that the grammar refuses (the usage is shown).
inline constexpr int kExitSyntaxError = 160;  // ERROR_BAD_ARGUMENTS

// ---------------------------------------------------------------- ini file

// The six keys of one vendor, in the order of the recommended pairs: the
// pair without MPIO, the pair with MPIO, the pair with MPIO and cfmode
// standby.
struct VendorKeys {
    const char* vendor;         // "Emulex", "QLogic"
    const char* section;        // without -o
    const char* moduleSection;  // with -o
    std::array<const char*, 6> keys;
    std::array<int, 6> defaults;
    std::array<int, 6> moduleDefaults;
};
extern const VendorKeys kEmulexKeys;
extern const VendorKeys kQLogicKeys;

// The index in a vendor's keys of the recommended pair's first value: 0
// when MPIO is neither installed nor forced, else 4 when the cfmode is
// "standby" (any case), else 2.
int RecommendedPair(bool mpio, std::u16string_view cfmode);

// Values that may reach an adapter's NVRAM or its driver's registry
// parameter.
inline constexpr int kMinSetting = 0;
inline constexpr int kMaxSetting = 255;

class IniFile {
public:
    explicit IniFile(const char* path);
    // The key's integer, or the default when the file, section or key is missing.
    int GetInt(const char* section, const char* key, int def) const;

private:
    char path_[255];
};

// ---------------------------------------------------------------- the tool

struct QLogicDevice {
    SD_UINT32 handle = 0;
    int32_t instance = 0;
    SD_CHIP_PROPERTY chip{};
    SD_DRIVER_PROPERTY driver{};
    SD_NODE_PROPERTY node{};
    SD_PORT_PROPERTY port{};
    UCHAR firstImage[512]{};   // NVRAM type 2
    UCHAR secondImage[512]{};  // NVRAM type 1: read, changed and written back
    // The second image holds what the adapter holds: its read succeeded
    // (and so did the read after the last update). Never written otherwise.
    bool secondImageRead = false;
    SD_UINT32 secondImageStatus = 0;
};

struct CurrentValues {
    bool valid = false;
    uint32_t linkDownTimeOut = 0;
    uint32_t portDownRetryCount = 0;
};

int GetQLogicChipFamily(uint16_t chipModel);

class Dornick {
public:
    explicit Dornick(Output& out);
    ~Dornick();
    Dornick(const Dornick&) = delete;
    Dornick& operator=(const Dornick&) = delete;

    // The program: parses, prints the banner, checks the cfmode, runs the
    // command; the exit code.
    int Main(int argc, const char16_t* const* argv);
    int RunCommand(bool setMode);

    // ------------------------------------------------------------ adapter discovery
    DWORD LoadHbaApi();
    DWORD GetAdapterCount(HBA_UINT32* count);
    DWORD ScanAdapterVendors(HBA_UINT32 count, bool* emulex, bool* qlogic, std::u16string* manufacturer);
    DWORD ScanAdapterDriverNames(HBA_UINT32 count, bool buildKey);
    bool IsMpioDevicePresent();
    DWORD FindDeviceHardwareId(const GUID* setupClass, const char16_t* enumerator, const char16_t* hardwareId,
                               DWORD flags);

    // ------------------------------------------------------------ QLogic
    DWORD GetQLogicValues();
    DWORD SetQLogicValues();
    int OpenQLogicDevices();
    void OpenQLogicDevice(SD_UINT32 handle, int32_t instance);
    int AddQLogicDevice(std::unique_ptr<QLogicDevice> device);
    const QLogicDevice* FindQLogicDevice(const QLogicDevice& device) const;
    int ReadQLogicCurrentValues(const QLogicDevice* device, size_t position);
    int CompareQLogicValues(const QLogicDevice* device);
    SD_UINT32 WriteQLogicValues(QLogicDevice* device, uint32_t link, uint32_t portDown);
    int CloseQLogicDevices();

    // ------------------------------------------------------------ Emulex
    DWORD WriteEmulexDriverParameter();
    static BOOL SetTokenPrivilege(const char16_t* name, bool enable);

    // ------------------------------------------------------------ state of the run
    Options options;
    uint32_t emulexCount = 0;
    uint32_t qlogicCount = 0;
    std::u16string emulexKey;              // "SYSTEM\CurrentControlSet\Services\<driver>\Parameters"
    std::string refusedDriverName;         // an Emulex driver name the key could not be built from
    int32_t recommendedLink = 0;
    int32_t recommendedNode = 0;           // node (Emulex) or port-down (QLogic) value
    std::vector<std::unique_ptr<QLogicDevice>> qlogicDevices;
    std::array<CurrentValues, 4> currentValues{};
    // ini values of the chosen pair that lie outside 0 to 255.
    struct RefusedValue {
        const char* section;
        const char* key;
        int value;
    };
    std::vector<RefusedValue> refusedValues;

private:
    struct HbaApi;
    struct Qlsdm;

    void Print(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void PrintErr(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void PrintUsage(bool syntaxLine);
    // The library's text for a status, whole, cut at 255 characters.
    std::string SdText(SD_UINT32 status);
    // Binds the QLogic library on first use; false (with a message) when it
    // or one of its functions is missing.
    bool BindQlsdm(DWORD* error);
    bool CloseQLogicDevice(const QLogicDevice& device);
    // Reads the vendor's six keys and chooses the pair; false (with a
    // message) when a chosen value is out of range.
    bool ChoosePair(const IniFile& ini, const VendorKeys& keys, bool mpio);
    // Names the refused values; consequence: the line that follows (none in get mode).
    void PrintRefusedValues(const char* consequence);

    Output& out_;
    std::unique_ptr<HbaApi> hba_;
    std::unique_ptr<Qlsdm> qlsdm_;
};

// The program's entry with wide arguments.
int wmain(int argc, const char16_t* const* argv, Output& out);

}  // namespace dornick
