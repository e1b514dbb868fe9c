// A lab host in process for the installer's tests: its programs' calls
// (win32, SetupAPI, the service manager, the registry) served in this
// thread, the package's files in the host's folder under "pkg".
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <optional>

#include "host/binding.h"
#include "lab/daemon/scm_calls.h"
#include "lab/daemon/win32_calls.h"
#include "lab/hosts/host.h"
#include "lab/hosts/host_win32.h"
#include "lab/hosts/lab.h"
#include "lab/san/description.h"
#include "lab/tests/temp_dir.h"
#include "registry/registry.h"
#include "selvane_internal.h"

namespace install_test {

struct HostSpec {
    bool mpio = true;                  // the MPIO framework is there
    std::vector<std::string> drivers;  // "zantor", "vrexdsm"
    uint32_t osMajor = 6, osMinor = 1;
};

class LabHost {
public:
    explicit LabHost(const HostSpec& want) : dir_("selvane") {
        lab::RegisterWin32Calls();
        lab::RegisterScmCalls();
        registry::RegisterCalls();
        auto j = lab::DefaultDescriptionJson();
        j["hosts"][0]["drivers"] = want.drivers;
        j["hosts"][0]["mpioInstalled"] = want.mpio;
        j["hosts"][0]["os"]["major"] = want.osMajor;
        j["hosts"][0]["os"]["minor"] = want.osMinor;
        lab_ = std::make_unique<lab::Lab>(lab::ParseDescription(j), dir_.path(), lab::HostOptions{false, true});
        lab_->Boot();
        host_ = lab_->FindHost("host1");
        scope_.emplace(&host_->binding());
        const auto pkg = host_->win32().Folder() / "pkg";
        std::filesystem::create_directories(pkg);
        for (const auto& f : std::filesystem::directory_iterator(SELVANE_PACKAGE))
            std::filesystem::copy_file(f.path(), pkg / f.path().filename());
    }
    ~LabHost() { scope_.reset(); }

    lab::Host& host() { return *host_; }
    lab::HostWin32& win32() { return host_->win32(); }
    registry::Registry& reg() { return host_->registry(); }
    std::filesystem::path Folder() { return host_->win32().Folder(); }
    // The devices that carry the hardware ID.
    std::vector<lab::Device> WithId(const std::string& id) {
        std::vector<lab::Device> out;
        for (const auto& d : win32().Devices())
            if (d.hardwareIds)
                for (const auto& x : *d.hardwareIds)
                    if (x == id) out.push_back(d);
        return out;
    }
    void Restart() {
        scope_.reset();
        host_->Restart();
        scope_.emplace(&host_->binding());
    }

private:
    lab_test::TempDir dir_;
    std::unique_ptr<lab::Lab> lab_;
    lab::Host* host_ = nullptr;
    std::optional<host::HostScope> scope_;
};

// The library's text with the indicator's turns (a face and a backspace) taken out.
class Capture : public selvane::Console {
public:
    Capture() { selvane::SetConsole(this); }
    ~Capture() override { selvane::SetConsole(nullptr); }
    void Write(std::string_view t) override {
        std::lock_guard lock(mu_);
        text_ += t;
    }
    std::string Text() {
        std::lock_guard lock(mu_);
        std::string out;
        for (size_t i = 0; i < text_.size(); ++i) {
            if (i + 1 < text_.size() && text_[i + 1] == '\b') {
                ++i;
                continue;
            }
            out += text_[i];
        }
        return out;
    }

private:
    std::mutex mu_;
    std::string text_;
};

}  // namespace install_test
