// One host's registry used by many threads at once: the kernel's routines,
// the programs' calls and saves, all bound to the same host.

#include <atomic>
#include <thread>

#include "fixture.h"
#include "registry/wdmreg.h"
#include "registry/winreg.h"

namespace {

class RegistryThreads : public regtest::RegistryHost {};

// Six workers each write their own two keys, one through the kernel's routines and one through the
// programs' calls, while another thread keeps saving. Since no key has two writers, each value
// read back is predictable although the tree is shared.
TEST_F(RegistryThreads, KernelAndProgramCallsAndSavesInterleave) {
    registry::RegisterCalls();
    host::HostBinding* binding = &host.binding();
    // Workers only count what goes wrong. The total is checked on the main thread after the joins.
    std::atomic<int> failures{0};
    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            // The Zw and Reg calls take no registry argument, so each worker binds itself to the
            // shared host before making them.
            host::HostScope scope(binding);
            for (int i = 0; i < 200; ++i) {
                // The UNICODE_STRING set up below only points into this string, so it has to live
                // until the key has been opened.
                std::u16string path = u"\\Registry\\Machine\\Software\\T" + nt::Widen(std::to_string(t));
                // ZwOpenKey doesn't create keys, so the key is made here. From the second round on
                // it already exists.
                reg.CreateKey(nt::Narrow(path));
                UNICODE_STRING name;
                RtlInitUnicodeString(&name, path.c_str());
                OBJECT_ATTRIBUTES oa;
                InitializeObjectAttributes(&oa, &name, OBJ_KERNEL_HANDLE, nullptr, nullptr);
                HANDLE h;
                if (ZwOpenKey(&h, KEY_ALL_ACCESS, &oa) != STATUS_SUCCESS) {
                    ++failures;
                    continue;
                }
                UNICODE_STRING v;
                RtlInitUnicodeString(&v, u"Count");
                ULONG n = static_cast<ULONG>(i);
                if (ZwSetValueKey(h, &v, 0, REG_DWORD, &n, 4) != STATUS_SUCCESS) ++failures;
                ZwClose(h);

                HKEY k;
                std::u16string sub = u"Software\\U" + nt::Widen(std::to_string(t));
                if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, sub.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k,
                                    nullptr) != ERROR_SUCCESS) {
                    ++failures;
                    continue;
                }
                DWORD got = 0, size = 4;
                RegSetValueExW(k, u"Count", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&n), 4);
                if (RegQueryValueExW(k, u"Count", nullptr, nullptr, reinterpret_cast<BYTE*>(&got), &size) !=
                        ERROR_SUCCESS ||
                    got != n)
                    ++failures;
                RegCloseKey(k);
            }
        });
    }
    // Needs no host scope, as it calls the registry object directly.
    std::thread saver([&] {
        while (!done) reg.Save();
    });
    for (auto& t : threads) t.join();
    // Set only after the workers have finished, so saving goes on for as long as they write.
    done = true;
    saver.join();
    EXPECT_EQ(failures, 0);
    // The saver's last pass may have come before the last write, so one more save is needed before
    // the file is compared.
    reg.Save();
    registry::Registry again(folder);
    again.Load();
    for (int t = 0; t < 6; ++t) {
        // The loop counts from 0 to 199, so 199 is the last value written to each key.
        EXPECT_EQ(again.GetDword("HKLM\\Software\\T" + std::to_string(t), "Count"), 199u);
        EXPECT_EQ(again.GetDword("HKLM\\Software\\U" + std::to_string(t), "Count"), 199u);
    }
}

// Writers on many threads with auto-save on: every write that returned is
// in the file at once, however the saves were batched.
TEST_F(RegistryThreads, AutoSavedWritesAreInTheFileWhenTheyReturn) {
    reg.SetAutoSave(true);
    constexpr int kThreads = 6;
    constexpr int kWrites = 60;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            const std::string key = "HKLM\\Software\\A" + std::to_string(t);
            for (int i = 1; i <= kWrites; ++i) {
                if (reg.SetDword(key, "Count", static_cast<uint32_t>(i)) != STATUS_SUCCESS) ++failures;
                // A fresh registry sees only what is in the file, not what the shared one holds in
                // memory.
                registry::Registry reader(folder);
                reader.Load();
                // A value missing from the file gives an empty optional, which differs from any
                // number and so counts as a failure too.
                const std::optional<uint32_t> saved = reader.GetDword(key, "Count");
                // Only this thread writes the key: the file holds this very write.
                if (saved != static_cast<uint32_t>(i)) ++failures;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures, 0);
    // 6 threads times 60 writes give at most 360 saves. One save may cover several waiting writes,
    // so the number can be lower but not higher.
    EXPECT_LE(reg.AutoSaves(), static_cast<uint64_t>(kThreads * kWrites));
}

}  // namespace
