// IPathMgmt between processes of a lab run by labd: the canned local server
// registered on host1 by its own RegServer, started by labd when a client
// on host2 (this test's process) activates the class, and ended when that
// client lets go.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

#include "canned_pathmgmt.h"
#include "lab/san/description.h"
#include "lab/tests/labd_fixture.h"
#include "platform/com/tests/fixture.h"

namespace {

// An environment variable for the scope, restored after.
class EnvScope {
public:
    EnvScope(const char* name, const std::string& value) : name_(name) {
        if (const char* v = getenv(name)) saved_ = v, had_ = true;
        setenv(name, value.c_str(), 1);
    }
    ~EnvScope() {
        if (had_) setenv(name_, saved_.c_str(), 1);
        else unsetenv(name_);
    }

private:
    const char* name_;
    std::string saved_;
    bool had_ = false;
};

class PathMgmtE2e : public lab_test::LabdTest {
protected:
    PathMgmtE2e() : LabdTest("pathmgmt-e2e") { tarnwell::RegisterPathMgmtMarshaller(); }

    // The default lab and a second host, host2, with nothing wired to it.
    void StartTwoHostLab() {
        nlohmann::json d = lab::DefaultDescriptionJson();
        d["hosts"].push_back({{"name", "host2"}});
        const std::string config = dir_ + "/two-hosts.json";
        std::ofstream(config) << d.dump(2);
        const lab::ProcessResult r = lab::RunProcess({LABD_PATH, "--dir", dir_, "--config", config});
        ASSERT_EQ(r.exitCode, 0) << r.err;
    }

    lab::ProcessResult Server(const std::string& arg) {
        return lab::RunProcess({SERVER_PATH, arg}, {"LAB_SOCKET=" + dir_ + "/labd.sock", "LAB_HOST=host1"});
    }

    HRESULT Connect(com::ComPtr<IPathMgmt>* out) {
        std::u16string name = u"host1";
        COSERVERINFO info{0, name.data(), nullptr, 0};
        MULTI_QI qi{&IID_IPathMgmt, nullptr, S_OK};
        const HRESULT hr = CoCreateInstanceEx(CLSID_CPathMgmt, nullptr, CLSCTX_REMOTE_SERVER, &info, 1, &qi);
        if (SUCCEEDED(hr)) out->Attach(static_cast<IPathMgmt*>(qi.pItf));
        return FAILED(hr) ? hr : qi.hr;
    }
};

TEST_F(PathMgmtE2e, FromAnotherHostTheServerStartsServesAndEnds) {
    StartTwoHostLab();
    const lab::ProcessResult reg = Server("-RegServer");
    ASSERT_EQ(reg.exitCode, 0) << reg.err;

    EnvScope socket("LAB_SOCKET", dir_ + "/labd.sock");
    EnvScope host("LAB_HOST", "host2");
    {
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        {
            EnvScope guest("LAB_USER", "guest");
            com::ComPtr<IPathMgmt> refused;
            EXPECT_EQ(Connect(&refused), E_ACCESSDENIED);
        }
        com::ComPtr<IPathMgmt> p;
        ASSERT_EQ(Connect(&p), S_OK);
        _VD_INFO_BUFFER b{};
        ASSERT_EQ(p->EnumVirtualDisks(&b), S_OK);
        ASSERT_EQ(b.ulNumEntries, 3u);
        EXPECT_EQ(std::u16string(b.Buffer[2].szDiskSerialNum), u"Kd7Rz0aQ0002");
        tarnwell::FreeVirtualDisks(&b);
        _VD_PATH_INFO_ARRAY paths{};
        ASSERT_EQ(p->EnumeratePaths(u"Kd7Rz0aQ0001", &paths), S_OK);
        EXPECT_EQ(paths.size, 4u);
        EXPECT_EQ(paths.pArray[1].initiatorType, eInitiatorType_ISCSI);
        tarnwell::FreePaths(&paths);
        UCHAR key[8] = {};
        std::u16string serial = u"Kd7Rz0aQ0000";
        EXPECT_EQ(p->GetPRKey(key, reinterpret_cast<USHORT*>(serial.data())), E_ACCESSDENIED);
        ASSERT_EQ(CoSetProxyBlanket(p.Get(), RPC_C_AUTHN_DEFAULT, RPC_C_AUTHZ_DEFAULT, COLE_DEFAULT_PRINCIPAL,
                                    RPC_C_AUTHN_LEVEL_PKT_PRIVACY, RPC_C_IMP_LEVEL_DEFAULT, COLE_DEFAULT_AUTHINFO,
                                    EOAC_DEFAULT),
                  S_OK);
        EXPECT_EQ(p->GetPRKey(key, reinterpret_cast<USHORT*>(serial.data())), S_OK);
        EXPECT_EQ(key[3], 0xA3);
        p.Reset();

        // The last client gone, the server ended: a new activation starts a new one.
        ASSERT_EQ(Connect(&p), S_OK);
        LONG policy = 0;
        EXPECT_EQ(p->GetKaldoDefaultLBPolicy(&policy), S_OK);
        EXPECT_EQ(policy, 3);
        p.Reset();
        CoUninitialize();
        EXPECT_EQ(com::LeakReport(), "");
    }

    const lab::ProcessResult unreg = Server("-UnregServer");
    EXPECT_EQ(unreg.exitCode, 0) << unreg.err;
    com::ComPtr<IPathMgmt> none;
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    EXPECT_EQ(Connect(&none), REGDB_E_CLASSNOTREG);
    CoUninitialize();
    EXPECT_EQ(Lab({"stop"}).exitCode, 0);
}

}  // namespace
