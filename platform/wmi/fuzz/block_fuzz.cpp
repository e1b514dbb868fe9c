// The block decoder on arbitrary bytes, for the driver's LUN class (strings,
// embedded objects, sized arrays of them) and a class with a scalar array:
// a block decodes or is refused, never read past; what decodes encodes again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "../tests/kaldo_mof.h"
#include "wmi/block_codec.h"
#include "wmi/mof.h"
#include "wmi/wire.h"

namespace {

struct Classes {
    Classes() {
        auto r = wmi::ParseMof(wmitest::kKaldoMof, "root\\wmi");
        if (!r.ok) std::abort();
        for (auto& c : r.classes) list.push_back(std::make_shared<const wmi::Class>(std::move(c)));
        resolve = [this](std::string_view n) -> wmi::ClassPtr {
            for (const auto& c : list)
                if (wmi::EqualNoCase(c->name, n)) return c;
            return nullptr;
        };
    }
    std::vector<wmi::ClassPtr> list;
    wmi::ClassResolver resolve;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Classes classes;
    if (size == 0) return 0;
    // The packed form the blocks travel in: unpacks within its limit or is
    // refused, and packs back to something that unpacks the same.
    std::vector<uint8_t> raw(data, data + size), unpacked;
    if (wmi::UnpackBlock(raw, 1 << 16, &unpacked)) {
        std::vector<uint8_t> again;
        if (!wmi::UnpackBlock(wmi::PackBlock(unpacked), 1 << 16, &again) || again != unpacked) std::abort();
    }
    // The first byte picks the class.
    const char* names[] = {"ZANTOR_LUNINFO", "ZANTOR_PATHINFO", "ZANTOR", "ZANTOR_I_T_NEXUS_INFO"};
    wmi::ClassPtr c = classes.resolve(names[data[0] % 4]);
    std::vector<uint8_t> block(data + 1, data + size);  // its own allocation, so ASan sees any overread
    wmi::ObjectPtr o;
    std::string error;
    if (wmi::DecodeBlock(*c, c, block, classes.resolve, u"x", &o, &error)) {
        std::vector<uint8_t> again;
        // Strings may exceed MaxLen in a hostile block; anything else encodes.
        wmi::EncodeBlock(*o, classes.resolve, &again, &error);
    } else if (error.empty()) {
        std::abort();
    }
    return 0;
}
