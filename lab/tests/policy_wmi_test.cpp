// A LUN's load-balance policy set through the driver's WMI method as the
// host's programs call it (DSM_LB_Operations.DSMSetLoadBalancePolicy with
// the LUN's policy object), on a lab in process: Round Robin spreads a
// load over the LUN's optimized paths and Fail Over Only keeps it on one;
// the driver saves the choice in the LUN's registry key and ZANTOR_LUNINFO
// shows it; codes the driver refuses come back as its status words and
// change nothing.
#include "com/com.h"
#include "lab/hosts/multipath.h"
#include "lab/tests/four_paths.h"
#include "lab/tools/disks_format.h"
#include "lab/tools/driver_view.h"
#include "wmi/service.h"
#include "wmi/wbemcli.h"

namespace four_paths {
namespace {

class PolicyWmi : public FourPathLab {
protected:
    PolicyWmi() {
        registry::RegisterCalls();
        wmi::RegisterCalls();
    }
    ~PolicyWmi() override { EXPECT_EQ(com::LeakReport(), ""); }

    // Runs `f` as a program of the host runs its WMI calls.
    template <typename F>
    void AsProgram(F&& f) {
        host::HostScope scope(&host_->binding());
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
        f();
        CoUninitialize();
    }
    std::vector<lab::DriverLunView> DriverLuns() {
        std::vector<lab::DriverLunView> luns;
        AsProgram([&] { EXPECT_EQ(lab::ReadDriverLuns("root\\wmi", &luns), WBEM_S_NO_ERROR); });
        return luns;
    }
    lab::DriverLunView LunView(const std::string& serial) {
        for (auto& l : DriverLuns())
            if (l.serial == serial) return l;
        ADD_FAILURE() << "no ZANTOR_LUNINFO of " << serial;
        return {};
    }
    // The method's status word; a WMI failure fails the test.
    uint32_t SetPolicy(const std::string& serial, uint32_t code) {
        const lab::DriverLunView lun = LunView(serial);
        uint32_t status = 0xFFFFFFFFu;
        AsProgram([&] { EXPECT_EQ(lab::SetDriverLunPolicy("root\\wmi", lun, code, &status), WBEM_S_NO_ERROR); });
        return status;
    }
    // How many of the LUN's paths took requests of a load.
    size_t PathsUsed(const std::string& lun) {
        size_t used = 0;
        for (auto [id, sends] : Run(lun, 200, 8)) used += sends != 0;
        return used;
    }
    std::optional<uint32_t> SavedPolicy(const std::string& lun) {
        return host_->registry().GetDword(std::string(lab::kZantorServiceKey) + "\\Parameters\\LUNS\\" + lun, "Policy");
    }
};

TEST_F(PolicyWmi, RoundRobinSpreadsFailOverOnlyStaysAndTheDriverSavesIt) {
    const std::string lun = Luns()[0];
    const uint32_t initial = LunView(lun).policy;
    ASSERT_NE(initial, 0u);

    EXPECT_EQ(SetPolicy(lun, 2), 0u);
    EXPECT_EQ(LunView(lun).policy, 2u);
    EXPECT_EQ(LunView(Luns()[1]).policy, initial) << "only the LUN named";
    EXPECT_EQ(SavedPolicy(lun), 2u);
    EXPECT_EQ(PathsUsed(lun), 2u) << "both optimized paths";
    nlohmann::json disks = lab::DisksReply(*host_);
    lab::AddDriverView(disks, DriverLuns());
    EXPECT_EQ(disks["disks"][0]["policy"], 2);
    EXPECT_NE(lab::FormatDisks(disks).find("  policy Round Robin (2)\n"), std::string::npos) << lab::FormatDisks(disks);

    EXPECT_EQ(SetPolicy(lun, 1), 0u);
    EXPECT_EQ(PathsUsed(lun), 1u);
    EXPECT_EQ(SavedPolicy(lun), 1u);
    // Auto Assigned, which the MPIO-defined classes report as 7, is taken by its own code.
    EXPECT_EQ(SetPolicy(lun, 8), 0u);
    EXPECT_EQ(LunView(lun).policy, 8u);
}

TEST_F(PolicyWmi, CodesTheDriverRefusesComeBackAsStatusWordsAndChangeNothing) {
    const std::string lun = Luns()[0];
    const uint32_t initial = LunView(lun).policy;
    const struct {
        uint32_t code, status;
    } cases[] = {
        {6, 0xE0000001u},   // Least Blocks: a code the driver does not run
        {7, 0xE0000008u},   // not a policy code
        {0, 0xE0000008u},
        {99, 0xE0000008u},
    };
    for (const auto& c : cases) EXPECT_EQ(SetPolicy(lun, c.code), c.status) << c.code;
    EXPECT_EQ(LunView(lun).policy, initial);
    EXPECT_FALSE(SavedPolicy(lun).has_value()) << "nothing saved";

    // An instance name no LUN has.
    lab::DriverLunView gone = LunView(lun);
    gone.instanceName += "X";
    uint32_t status = 0;
    AsProgram([&] { EXPECT_EQ(lab::SetDriverLunPolicy("root\\wmi", gone, 2, &status), WBEM_E_NOT_FOUND); });
}

}  // namespace
}  // namespace four_paths
