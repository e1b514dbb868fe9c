// lab.policy: a LUN's load-balance policy set through the driver's
// administrative operation, on a lab in process. Round Robin spreads a
// load over the LUN's optimized paths and Fail Over Only keeps it on one;
// the driver saves the choice in the LUN's registry key; bad arguments are
// refused clearly and change nothing.
#include "lab/daemon/calls.h"
#include "lab/tools/disks_format.h"
#include "lab/hosts/multipath.h"
#include "lab/tests/four_paths.h"

namespace four_paths {
namespace {

using Json = nlohmann::json;

class PolicyCalls : public FourPathLab {
protected:
    PolicyCalls() { lab::RegisterLabCalls(lab_, [] {}); }
    Json Call(const Json& args) { return channel::Dispatch(host_->binding(), "lab.policy", args); }
    uint32_t ErrorOf(const Json& args, std::string* message) {
        try {
            Call(args);
        } catch (const channel::CallError& e) {
            *message = e.what();
            return e.code();
        }
        return 0;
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

TEST_F(PolicyCalls, RoundRobinSpreadsFailOverOnlyStaysAndTheDriverSavesIt) {
    const std::string lun = Luns()[0];
    const std::optional<uint32_t> initial = host_->LunPolicy(lun);
    ASSERT_TRUE(initial.has_value());

    Json r = Call({{"lun", lun}, {"policy", "2"}});
    EXPECT_EQ(r["policy"], 2);
    EXPECT_EQ(r["name"], "Round Robin");
    EXPECT_EQ(r["previous"], *initial);
    EXPECT_EQ(host_->LunPolicy(lun), 2u);
    EXPECT_EQ(host_->LunPolicy(Luns()[1]), initial) << "only the LUN named";
    EXPECT_EQ(SavedPolicy(lun), 2u);
    EXPECT_EQ(PathsUsed(lun), 2u) << "both optimized paths";
    const Json disks = lab::DisksReply(*host_);
    EXPECT_EQ(disks["disks"][0]["policy"], 2);
    EXPECT_NE(lab::FormatDisks(disks).find("  policy Round Robin (2)\n"), std::string::npos) << lab::FormatDisks(disks);

    r = Call({{"host", "host1"}, {"lun", lun}, {"policy", 1}});
    EXPECT_EQ(r["previous"], 2);
    EXPECT_EQ(r["previousName"], "Round Robin");
    EXPECT_EQ(PathsUsed(lun), 1u);
    EXPECT_EQ(SavedPolicy(lun), 1u);
}

TEST_F(PolicyCalls, BadArgumentsAreRefusedAndChangeNothing) {
    const std::string lun = Luns()[0];
    const std::optional<uint32_t> initial = host_->LunPolicy(lun);
    struct Case {
        Json args;
        uint32_t code;
        std::string says;
    };
    const Case cases[] = {
        {{{"lun", "NO-SUCH-LUN"}, {"policy", 2}}, channel::kErrorNotFound, "has no LUN \"NO-SUCH-LUN\""},
        {{{"host", "nohost"}, {"lun", lun}, {"policy", 2}}, channel::kErrorNotFound, "no host"},
        {{{"lun", lun}}, channel::kErrorInvalidParameter, "no \"policy\""},
        {{{"policy", 2}}, channel::kErrorInvalidParameter, "\"lun\""},
        {{{"lun", ""}, {"policy", 2}}, channel::kErrorInvalidParameter, "\"lun\""},
        {{{"lun", lun}, {"policy", 0}}, channel::kErrorInvalidParameter, "1 Fail Over Only, 2 Round Robin"},
        {{{"lun", lun}, {"policy", 7}}, channel::kErrorInvalidParameter, "policy code"},
        {{{"lun", lun}, {"policy", "9"}}, channel::kErrorInvalidParameter, "policy code"},
        {{{"lun", lun}, {"policy", "round-robin"}}, channel::kErrorInvalidParameter, "policy code"},
        {{{"lun", lun}, {"policy", -2}}, channel::kErrorInvalidParameter, "policy code"},
        {{{"lun", lun}, {"policy", 4294967298ll}}, channel::kErrorInvalidParameter, "policy code"},
        // A code with a name that the driver does not run is not offered.
        {{{"lun", lun}, {"policy", 6}}, channel::kErrorInvalidParameter,
         "policy code the driver runs: 1 Fail Over Only, 2 Round Robin, 3 Round Robin with Subset, "
         "4 Dynamic Least Queue Depth, 5 Weighted Paths, 8 Auto Assigned"},
    };
    for (const Case& c : cases) {
        std::string message;
        EXPECT_EQ(ErrorOf(c.args, &message), c.code) << c.args.dump();
        EXPECT_NE(message.find(c.says), std::string::npos) << c.args.dump() << ": " << message;
    }
    EXPECT_EQ(host_->LunPolicy(lun), initial);
    EXPECT_FALSE(SavedPolicy(lun).has_value()) << "nothing saved";
}

}  // namespace
}  // namespace four_paths
