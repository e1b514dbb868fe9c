/*
 * Runs a WMI service through queries, object paths, methods, writes, routing between hosts and
 * classes added at run time, and checks the HRESULT a client sees at each step. Most tests call
 * host A's service directly, and its answers come from the fixture's fake blocks; one also goes
 * through the channel, and one supplies its own provider. A query yields an id, and Next reads
 * items by that id until it returns something other than WBEM_S_NO_ERROR. The fixture's destructor
 * expects no open enumerations, so a test that stops reading early has to close its id.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "service_fixture.h"

namespace {

using wmitest::WmiHosts;

// Reads to the end of an enumeration and hands back the HRESULT that ended it, so a caller can
// tell a normal end (WBEM_S_FALSE) from an error.
std::vector<wmi::Item> Drain(wmi::Service& s, uint64_t id, uint32_t batch, HRESULT* last) {
    std::vector<wmi::Item> all;
    for (;;) {
        std::vector<wmi::Item> got;
        HRESULT hr = s.Next(id, batch, WBEM_INFINITE, &got);
        // Items are taken before the result is looked at, because the final batch arrives together
        // with WBEM_S_FALSE. With three instances and a batch of 10, a single call gives all three
        // and ends the loop.
        for (auto& i : got) all.push_back(std::move(i));
        if (hr != WBEM_S_NO_ERROR) {
            *last = hr;
            return all;
        }
    }
}

TEST_F(WmiHosts, QueryReturnsEveryInstanceInBatches) {
    uint64_t id = 0;
    // Namespace and class are written in another case than elsewhere in these tests; both must
    // still match.
    ASSERT_EQ(a.service.ExecQuery("root\\WMI", "SELECT * FROM zantor_luninfo", true, &id), WBEM_S_NO_ERROR);
    std::vector<wmi::Item> got;
    EXPECT_EQ(a.service.Next(id, 2, WBEM_INFINITE, &got), WBEM_S_NO_ERROR);
    EXPECT_EQ(got.size(), 2u);
    got.clear();
    // Two are asked for and one is left, so the short batch itself reports the end; no further
    // empty call is needed.
    EXPECT_EQ(a.service.Next(id, 2, WBEM_INFINITE, &got), WBEM_S_FALSE);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].instanceName, u"MPIO\\Disk2_0");
    // LUN 2 has three paths: 1084 + 3 * 396 = 2272 bytes.
    EXPECT_EQ(got[0].block.size(), 1084u + 3 * 396u);
    EXPECT_EQ(a.service.OpenEnumerations(), 0u);  // ended and closed
}

TEST_F(WmiHosts, WhereSelectsByLiteral) {
    // String comparison ignores case, so "ser1" finds SER1. In the third query the escaped quotes
    // stay inside the literal, so the serial is compared with the whole text SER1" OR "1 and
    // nothing matches. NumberOfPaths = 3 fits LUN 2 alone, and the doubled backslash in the
    // InstanceName query stands for one.
    struct Case {
        const char* wql;
        size_t count;
    } cases[] = {
        {R"(SELECT * FROM ZANTOR_LUNINFO WHERE SerialNumber = "SER1")", 1},
        {R"(SELECT * FROM ZANTOR_LUNINFO WHERE SerialNumber = "ser1")", 1},
        {R"(SELECT * FROM ZANTOR_LUNINFO WHERE SerialNumber = "SER1\" OR \"1")", 0},
        {R"(SELECT * FROM ZANTOR_LUNINFO WHERE NumberOfPaths = 3)", 1},
        {R"(SELECT * FROM ZANTOR_LUNINFO WHERE InstanceName = "MPIO\\Disk0_0")", 1},
        {R"(SELECT * FROM ZANTOR_LUNINFO WHERE Active = 1)", 3},
    };
    for (const auto& c : cases) {
        uint64_t id = 0;
        ASSERT_EQ(a.service.ExecQuery("root\\wmi", c.wql, false, &id), WBEM_S_NO_ERROR) << c.wql;
        HRESULT last;
        // The batch of 10 is larger than any expected count, so one Next call finishes the
        // enumeration.
        EXPECT_EQ(Drain(a.service, id, 10, &last).size(), c.count) << c.wql;
        EXPECT_EQ(last, WBEM_S_FALSE);
    }
}

TEST_F(WmiHosts, ErrorsAClientMeets) {
    uint64_t id = 0;
    // `defer` moves the class and property checks from ExecQuery to the first Next: the same
    // unknown class fails at once without it and at Next with it. A bad namespace and a column
    // list are shown failing at the query. Where `atQuery` is a failure, `atNext` is not read.
    struct Case {
        const char* ns;
        const char* wql;
        bool defer;
        HRESULT atQuery, atNext;
    } cases[] = {
        {"root\\nothing", "SELECT * FROM ZANTOR", false, WBEM_E_INVALID_NAMESPACE, 0},
        {"root\\wmi", "SELECT Name FROM ZANTOR", false, WBEM_E_INVALID_QUERY, 0},
        {"root\\wmi", "SELECT * FROM NO_SUCH_CLASS", false, WBEM_E_INVALID_CLASS, 0},
        {"root\\wmi", "SELECT * FROM NO_SUCH_CLASS", true, WBEM_S_NO_ERROR, WBEM_E_INVALID_CLASS},
        {"root\\cimv2", "SELECT * FROM ZANTOR_LUNINFO", true, WBEM_S_NO_ERROR, WBEM_E_INVALID_CLASS},
        {"root\\wmi", "SELECT * FROM ZANTOR WHERE Nope = 1", false, WBEM_E_INVALID_QUERY, 0},
        {"root\\wmi", "SELECT * FROM ZANTOR WHERE InquiryTimeout = \"3\"", false, WBEM_E_INVALID_QUERY, 0},
        {"root\\wmi", "SELECT * FROM ZANTOR_LUNINFO WHERE Paths = 1", true, WBEM_S_NO_ERROR, WBEM_E_INVALID_QUERY},
        // Declared, but no provider registered its GUID: no instances.
        {"root\\wmi", "SELECT * FROM ZANTOR_I_T_NEXUS_INFO", true, WBEM_S_NO_ERROR, WBEM_S_FALSE},
    };
    for (const auto& c : cases) {
        HRESULT hr = a.service.ExecQuery(c.ns, c.wql, c.defer, &id);
        EXPECT_EQ(hr, c.atQuery) << c.wql;
        // A failed query opened nothing, and `id` may still hold the value from an earlier case.
        if (FAILED(hr)) continue;
        std::vector<wmi::Item> got;
        // Nothing closes the id afterwards, so a Next that fails has to end the enumeration
        // itself, or the fixture's destructor would count it as open.
        EXPECT_EQ(a.service.Next(id, 1, WBEM_INFINITE, &got), c.atNext) << c.wql;
        EXPECT_TRUE(got.empty());
    }

    wmi::Item item;
    // Backslashes are halved twice, by the C++ literal and by the object path, so four here are
    // one in the name. Host A has Disk0 to Disk2, hence no Disk9.
    EXPECT_EQ(a.service.GetObject("root\\wmi", "ZANTOR_LUNINFO.InstanceName=\"MPIO\\\\Disk9_0\"", &item), WBEM_E_NOT_FOUND);
    // An unknown class in an object path is "not found", unlike a query, which gives
    // WBEM_E_INVALID_CLASS.
    EXPECT_EQ(a.service.GetObject("root\\wmi", "NO_SUCH.InstanceName=\"x\"", &item), WBEM_E_NOT_FOUND);
    EXPECT_EQ(a.service.GetObject("root\\wmi", "ZANTOR_LUNINFO.InstanceName=", &item), WBEM_E_INVALID_OBJECT_PATH);
    ASSERT_EQ(a.service.GetObject("root\\wmi", "ZANTOR_LUNINFO.InstanceName=\"MPIO\\\\Disk1_0\"", &item), WBEM_S_NO_ERROR);
    // LUN 1 has two paths: 1084 + 2 * 396 = 1876 bytes.
    EXPECT_EQ(item.block.size(), 1084u + 2 * 396u);

    wmi::ObjectPtr out;
    const std::string lun0 = "ZANTOR_LUNINFO.InstanceName=\"MPIO\\\\Disk0_0\"";
    // The instance exists here, so the error can come only from the method name.
    EXPECT_EQ(a.service.ExecMethod("root\\wmi", lun0, "NoSuchMethod", nullptr, &out), WBEM_E_INVALID_METHOD);
    // No in-parameters: the provider gets an empty input and refuses it.
    EXPECT_EQ(a.service.ExecMethod("root\\wmi", lun0, "SetWeight", nullptr, &out), WBEM_E_INVALID_PARAMETER);
    EXPECT_EQ(a.service.ExecMethod("root\\wmi", "ZANTOR_LUNINFO.InstanceName=\"gone\"", "ClearCounters", nullptr, &out),
              WBEM_E_NOT_FOUND);

    // Left for last, since it makes the provider's queries fail from here on. The deferred query
    // still succeeds, and the failure shows at Next.
    a.blocks.failQueries = true;
    ASSERT_EQ(a.service.ExecQuery("root\\wmi", "SELECT * FROM ZANTOR_LUNINFO", true, &id), WBEM_S_NO_ERROR);
    std::vector<wmi::Item> got;
    EXPECT_EQ(a.service.Next(id, 5, WBEM_INFINITE, &got), WBEM_E_PROVIDER_FAILURE);
}

TEST_F(WmiHosts, MethodsEncodeTheirInputAndDecodeTheirOutput) {
    wmi::ClassPtr lun;
    ASSERT_EQ(a.service.GetClass("root\\wmi", "ZANTOR_LUNINFO", &lun), WBEM_S_NO_ERROR);
    // The input object's class is built from the method's own declaration, so its property names
    // and types are the ones the encoder expects.
    auto inClass = std::make_shared<const wmi::Class>(wmi::ParameterClass(*lun->FindMethod("SetWeight"), true, "__PARAMETERS"));
    auto in = wmi::Object::NewInstance(inClass);
    in->Set("DsmID", wmi::Value::Int(0x02000000));
    in->Set("Weight", wmi::Value::Int(3));
    wmi::ObjectPtr out;
    // The method name is given in lower case and must still find SetWeight.
    ASSERT_EQ(a.service.ExecMethod("root\\wmi", "ZANTOR_LUNINFO.InstanceName=\"MPIO\\\\Disk0_0\"", "setweight", in, &out),
              WBEM_S_NO_ERROR);
    EXPECT_EQ(a.blocks.lastMethod, 9u);
    // The two values follow each other in little-endian order without padding: 0x02000000 becomes
    // 0, 0, 0, 2 and the weight 3 becomes 3, 0, 0, 0.
    EXPECT_EQ(a.blocks.lastIn, (std::vector<uint8_t>{0, 0, 0, 2, 3, 0, 0, 0}));
    ASSERT_TRUE(out);
    // Decoded integers are held as uint64_t; asking the variant for another type would throw.
    EXPECT_EQ(std::get<uint64_t>(out->Get("ReturnCode")->v), 0x20000000u);
}

TEST_F(WmiHosts, PutInstanceWritesTheBlock) {
    wmi::Item item;
    // A read, change and write round: GetObject gives the raw block with its class, DecodeBlock
    // turns it into an object, and PutInstance encodes that object back into the provider's block.
    ASSERT_EQ(a.service.GetObject("root\\wmi", "ZANTOR.InstanceName=\"Root\\\\MPIO\\\\0000_0\"", &item), WBEM_S_NO_ERROR);
    wmi::ObjectPtr z;
    ASSERT_TRUE(wmi::DecodeBlock(*item.cls, item.cls, item.block, nullptr, item.instanceName, &z, nullptr));
    z->Set("InquiryTimeout", wmi::Value::Int(99));
    ASSERT_EQ(a.service.PutInstance("root\\wmi", *z), WBEM_S_NO_ERROR);
    const auto& stored = a.blocks.blocks[wmitest::kZantorGuid][0].data;
    // The size is unchanged, so the whole block was written and not just the changed property.
    // InquiryTimeout lies at offset 8, where the fixture had put 6.
    ASSERT_EQ(stored.size(), 48u);
    EXPECT_EQ(stored[8], 99);

    // InstanceName chooses the instance to write. An unknown name is refused; PutInstance does not
    // create one.
    z->Set("InstanceName", wmi::Value::Str(u"elsewhere"));
    EXPECT_EQ(a.service.PutInstance("root\\wmi", *z), WBEM_E_NOT_FOUND);
}

TEST_F(WmiHosts, NextTimesOutWhileTheProviderIsBusy) {
    std::mutex mu;
    std::condition_variable cv;
    bool release = false;
    // Holds the provider's query until `release` is set. The first Next can time out meanwhile
    // only because the query does not run on the calling thread.
    a.blocks.beforeQuery = [&] {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return release; });
    };
    uint64_t id = 0;
    ASSERT_EQ(a.service.ExecQuery("root\\wmi", "SELECT * FROM ZANTOR_LUNINFO", true, &id), WBEM_S_NO_ERROR);
    std::vector<wmi::Item> got;
    EXPECT_EQ(a.service.Next(id, 1, 20, &got), WBEM_S_TIMEDOUT);
    EXPECT_TRUE(got.empty());
    {
        // The flag changes under the mutex, so the waiter cannot check it, miss the notification
        // and then sleep for good.
        std::lock_guard lock(mu);
        release = true;
    }
    cv.notify_all();
    // A timeout does not end the enumeration: the same id delivers once the provider goes on.
    EXPECT_EQ(a.service.Next(id, 1, WBEM_INFINITE, &got), WBEM_S_NO_ERROR);
    // One of three instances was read, so the enumeration is still open.
    a.service.CloseEnum(id);
    // The hook refers to locals of this test, while the fixture that holds it lives on after they
    // are gone.
    a.blocks.beforeQuery = nullptr;
}

TEST_F(WmiHosts, RemoteCallersNeedTheRight) {
    HRESULT hr;
    EXPECT_EQ(a.service.Route("HOSTA", "hostb", &hr), &b.service);  // the lab's own hosts by default
    // An empty server name means the caller's own host.
    EXPECT_EQ(a.service.Route("HOSTA", "", &hr), &a.service);
    EXPECT_EQ(a.service.Route("HOSTA", "NOHOST", &hr), nullptr);
    EXPECT_EQ(hr, HResult(0x800706BAu));
    // The target's list decides, not the caller's. An empty set admits no remote caller, which
    // differs from having no set at all. The refusal also has another code than an unknown host.
    b.service.SetRemoteCallers(std::set<std::string>{});
    EXPECT_EQ(a.service.Route("HOSTA", "HOSTB", &hr), nullptr);
    EXPECT_EQ(hr, WBEM_E_ACCESS_DENIED);
    // Caller names in the set match without regard to case.
    b.service.SetRemoteCallers(std::set<std::string>{"hosta"});
    EXPECT_EQ(a.service.Route("HOSTA", "HOSTB", &hr), &b.service);
    // Host A's list was not touched, so the default still lets HOSTB in.
    EXPECT_EQ(b.service.Route("HOSTB", "HOSTA", &hr), &a.service);

    // Through the channel, as a program of HOSTA calls it.
    host::HostScope scope(&a.binding);
    b.service.SetRemoteCallers(std::set<std::string>{});
    auto r = channel::Call("wmi.connect", {{"server", "HOSTB"}, {"ns", "root\\wmi"}});
    EXPECT_EQ(r["hr"].get<HRESULT>(), WBEM_E_ACCESS_DENIED);
    // nullopt brings back the default, under which HOSTA may call again.
    b.service.SetRemoteCallers(std::nullopt);
    r = channel::Call("wmi.query", {{"server", "HOSTB"}, {"ns", "root\\wmi"}, {"wql", "SELECT * FROM ZANTOR_LUNINFO"}});
    ASSERT_EQ(r["hr"].get<HRESULT>(), WBEM_S_NO_ERROR);
    // The id belongs to HOSTB's service, so the server has to be named again. Asking for 10 where
    // one exists also ends the enumeration.
    r = channel::Call("wmi.next", {{"server", "HOSTB"}, {"id", r["id"]}, {"count", 10}, {"timeout", WBEM_INFINITE}});
    EXPECT_EQ(r["hr"].get<HRESULT>(), WBEM_S_FALSE);
    EXPECT_EQ(r["objects"].size(), 1u);  // HOSTB has one LUN
}

TEST_F(WmiHosts, AbandonedEnumerationsAreBounded) {
    uint64_t id = 0;
    // Opens 40 more than the limit without reading any. Each query must still succeed, so older
    // enumerations have to make way for new ones.
    for (size_t i = 0; i < wmi::Service::kMaxEnumerations + 40; ++i)
        ASSERT_EQ(a.service.ExecQuery("root\\wmi", "SELECT * FROM ZANTOR", true, &id), WBEM_S_NO_ERROR);
    EXPECT_LE(a.service.OpenEnumerations(), wmi::Service::kMaxEnumerations);
    // The last one still works; the first ones are gone.
    std::vector<wmi::Item> got;
    // `id` was overwritten on each round and now names the newest enumeration.
    EXPECT_EQ(a.service.Next(id, 5, WBEM_INFINITE, &got), WBEM_S_FALSE);
    EXPECT_EQ(got.size(), 1u);
    // What the clients left behind goes once it has been idle long enough.
    a.service.DropIdleEnumerations(std::chrono::steady_clock::duration::zero());
    // With an idle limit of zero, whatever is still open counts as idle long enough.
    EXPECT_EQ(a.service.OpenEnumerations(), 0u);
}

// A provider that returns objects instead of blocks. It lists both its instances each time and
// does no filtering; WHERE clauses and key lookups are applied to that list by the service.
class ListProvider : public wmi::Provider {
public:
    HRESULT Enumerate(const wmi::ClassPtr& cls, std::vector<wmi::ObjectPtr>* out) override {
        if (fail) return E_FAIL;
        for (int i = 0; i < 2; ++i) {
            auto o = wmi::Object::NewInstance(cls);
            o->Set("PNPDeviceID", wmi::Value::Str(u"MPIO\\DISK&VEN_KORVEL\\" + nt::Widen(std::to_string(i))));
            o->Set("Index", wmi::Value::Int(static_cast<uint64_t>(i)));
            // 8589934592, too large for 32 bits, so the class declares Size as uint64.
            o->Set("Size", wmi::Value::Int(1ull << 33));
            out->push_back(o);
        }
        return S_OK;
    }
    bool fail = false;
};

TEST_F(WmiHosts, LabProvidersAnswerTheirNamespace) {
    auto p = std::make_shared<ListProvider>();
    wmi::MofError e;
    // The class text and its provider are registered together; `e` tells where the text failed to
    // compile.
    ASSERT_TRUE(a.service.AddProvider("root\\cimv2",
                                      "class Win32_DiskDrive { [key] string PNPDeviceID; uint32 Index; uint64 Size; };",
                                      p, &e))
        << e.Text();
    uint64_t id;
    ASSERT_EQ(a.service.ExecQuery("root\\cimv2", "SELECT * FROM Win32_DiskDrive WHERE Index = 1", false, &id), S_OK);
    HRESULT last;
    auto items = Drain(a.service, id, 20, &last);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(std::get<std::u16string>(items[0].object->Get("PNPDeviceID")->v), u"MPIO\\DISK&VEN_KORVEL\\1");
    wmi::Item item;
    EXPECT_EQ(a.service.GetObject("root\\cimv2", "Win32_DiskDrive.PNPDeviceID=\"MPIO\\\\DISK&VEN_KORVEL\\\\0\"", &item),
              S_OK);
    // The class belongs to root\cimv2 alone and is unknown in root\wmi.
    EXPECT_EQ(a.service.ExecQuery("root\\wmi", "SELECT * FROM Win32_DiskDrive", false, &id), WBEM_E_INVALID_CLASS);
    // The service shares this provider object, so the change reaches the next enumeration. Its
    // E_FAIL comes out as WBEM_E_PROVIDER_FAILURE.
    p->fail = true;
    ASSERT_EQ(a.service.ExecQuery("root\\cimv2", "SELECT * FROM Win32_DiskDrive", true, &id), S_OK);
    std::vector<wmi::Item> got;
    EXPECT_EQ(a.service.Next(id, 1, WBEM_INFINITE, &got), WBEM_E_PROVIDER_FAILURE);
}

TEST_F(WmiHosts, CompiledClassesJoinTheirNamespace) {
    wmi::MofError e;
    EXPECT_EQ(a.service.Compile("root\\default", "class Extra { uint32 X; };", &e), WBEM_S_NO_ERROR);
    wmi::ClassPtr c;
    EXPECT_EQ(a.service.GetClass("root\\default", "extra", &c), WBEM_S_NO_ERROR);
    // GetClass reports a class of another namespace as not found, where ExecQuery would say
    // WBEM_E_INVALID_CLASS.
    EXPECT_EQ(a.service.GetClass("root\\wmi", "extra", &c), WBEM_E_NOT_FOUND);
    EXPECT_EQ(a.service.Compile("root\\default", "class Broken {", &e), WBEM_E_INVALID_SYNTAX);
    EXPECT_EQ(e.line, 1);
    EXPECT_EQ(a.service.Compile("root\\default", "#pragma namespace(\"\\\\\\\\.\\\\root\\\\elsewhere\")\nclass Y {};", &e),
              WBEM_E_INVALID_NAMESPACE);
}

}  // namespace
