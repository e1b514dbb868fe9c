// Two hosts' WMI services in process, each over a fake kernel provider
// with hand-built blocks, bound to the channel's handlers.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "channel/channel.h"
#include "kaldo_mof.h"
#include "wmi/service.h"

namespace wmitest {

// The service is built from the address of `binding`, and the binding then points back at the
// service and the blocks. `service` is declared last, so it is destroyed first, while the binding
// and blocks it uses still exist. A copy would keep pointers into the original.
struct TestHost {
    explicit TestHost(const std::string& name) : service(&binding) {
        binding.name = name;
        binding.wmiBlocks = &blocks;
        binding.wmi = &service;
    }
    host::HostBinding binding;
    FakeBlocks blocks;
    wmi::Service service;
};

class WmiHosts : public ::testing::Test {
protected:
    WmiHosts() : a("HOSTA"), b("HOSTB") {
        wmi::RegisterCalls();
        // Captures `this`, so the lookup is good only while the fixture lives; both services get
        // the same one. A null result means no such host.
        auto peers = [this](const std::string& n) -> wmi::Service* {
            if (wmi::EqualNoCase(n, "HOSTA")) return &a.service;
            if (wmi::EqualNoCase(n, "HOSTB")) return &b.service;
            return nullptr;
        };
        a.service.SetPeers(peers);
        b.service.SetPeers(peers);
        AddLuns(a.blocks, 3);
        AddLuns(b.blocks, 1);
    }
    ~WmiHosts() override {
        // A test has to read its enumerations to the end or close them, or it fails here.
        EXPECT_EQ(a.service.OpenEnumerations(), 0u);
        EXPECT_EQ(b.service.OpenEnumerations(), 0u);
    }

    // LUN i: serial "SER<i>", i + 1 paths, instance "MPIO\Disk<i>_0".
    static void AddLuns(FakeBlocks& blocks, int n) {
        auto& list = blocks.blocks[kLunGuid];
        for (int i = 0; i < n; ++i) {
            std::vector<std::vector<uint8_t>> paths;
            for (int p = 0; p <= i; ++p)
                paths.push_back(PathRecord(static_cast<uint32_t>(0x02000000 + p), 0x02000001, 1, 2, 0, u"fc0"));
            list.push_back({u"MPIO\\Disk" + nt::Widen(std::to_string(i)) + u"_0",
                            LunBlock(u"SER" + nt::Widen(std::to_string(i)), 4, paths)});
        }
        // Two groups of five values: bytes 0 to 19, then 28 to 47, 48 bytes in all. The 6 at
        // offset 8 is InquiryTimeout. One such instance is added per call, whatever `n` is.
        Bytes z;
        z.U32(4).U32(3).U32(6).U32(60).U32(2);
        z.At(28).U32(3).U32(10).U32(2).U32(0).U32(30);
        blocks.blocks[kZantorGuid].push_back({u"Root\\MPIO\\0000_0", z.b});
    }

    TestHost a, b;
};

}  // namespace wmitest
