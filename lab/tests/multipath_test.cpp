// A host's multipath disks in process: the default lab's claim, a path's
// link going down and coming back, device removal, scripted TEST UNIT
// READY answers, and what the port reports for a path's device.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <sstream>
#include <thread>

#include "dsm_model.h"
#include "eventlog/eventlog.h"
#include "kernel/kernel_state.h"
#include "com/com.h"
#include "lab/tools/disks_format.h"
#include "lab/tools/driver_view.h"
#include "lab/hosts/ioload.h"
#include "lab/hosts/lab.h"
#include "lab/hosts/multipath.h"
#include "lab/tests/temp_dir.h"
#include "mpio/dsm_support.h"
#include "mpio/engine.h"
#include "mpio/irp.h"
#include "mpio/mpio.h"
#include "registry/registry.h"
#include "wmi/service.h"
#include "wmi/wbemcli.h"

namespace lab {
namespace {

const HostOptions kTestHost{false, true};

class MultipathTest : public ::testing::Test {
protected:
    MultipathTest() : lab_(DefaultDescription(), dir_.path(), kTestHost) {
        registry::RegisterCalls();
        wmi::RegisterCalls();
        lab_.Boot();
        host_ = lab_.FindHost("host1");
    }
    ~MultipathTest() override {
        lab_.Shutdown();
        EXPECT_EQ(host_->LeakReport(), "");
        EXPECT_EQ(com::LeakReport(), "");
    }

    // The driver's LUNs as a program of the host reads them (ZANTOR_LUNINFO).
    std::vector<DriverLunView> DriverLuns() {
        std::vector<DriverLunView> luns;
        host::HostScope scope(&host_->binding());
        EXPECT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
        EXPECT_EQ(ReadDriverLuns("root\\wmi", &luns), WBEM_S_NO_ERROR);
        CoUninitialize();
        return luns;
    }
    // What 'lab disks' shows: lab.disks with the driver's view through WMI.
    nlohmann::json Shown() {
        nlohmann::json reply = DisksReply(*host_);
        AddDriverView(reply, DriverLuns());
        return reply;
    }
    // The driver's state of each path by DSM ID.
    std::map<uint32_t, uint8_t> DsmStates() {
        std::map<uint32_t, uint8_t> states;
        for (const DriverLunView& l : DriverLuns())
            for (const DriverPathView& p : l.paths) states[p.dsmId] = p.state;
        return states;
    }

    std::vector<std::string> Texts() {
        std::vector<std::string> out;
        for (const auto& e : host_->eventlog().Read()) {
            std::string t = e.text;
            while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.pop_back();
            out.push_back(t);
        }
        return out;
    }
    bool Logged(const std::string& text) {
        auto texts = Texts();
        return std::find(texts.begin(), texts.end(), text) != texts.end();
    }
    const mpio::DiskPath* Find(const std::vector<mpio::MultipathDisk>& disks, uint32_t dsmId,
                               const mpio::MultipathDisk** disk = nullptr) {
        PDEVICE_OBJECT device = host_->DeviceOf(dsmId);
        for (const auto& d : disks)
            for (const auto& p : d.paths)
                if (p.device == device) {
                    if (disk) *disk = &d;
                    return &p;
                }
        return nullptr;
    }
    // The table row of the path in a 'lab disks' text, as its words.
    static std::vector<std::string> RowOf(const std::string& text, uint32_t dsmId) {
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);) {
            std::istringstream words(line);
            std::vector<std::string> row;
            for (std::string w; words >> w;) row.push_back(w);
            if (!row.empty() && row[0] == Hex(dsmId)) return row;
        }
        return {};
    }
    static std::string Hex(uint32_t v) {
        char text[12];
        std::snprintf(text, sizeof text, "%08x", v);
        return text;
    }

    lab_test::TempDir dir_{"kaldo-multipath"};
    Lab lab_;
    Host* host_ = nullptr;
};

// Every LUN is one disk with all its paths in use; the path identifier's
// class says optimized FC (1), non-optimized FC (2) or iSCSI (3).
TEST_F(MultipathTest, DefaultLabClaimsEveryLunWithAllItsPaths) {
    ASSERT_NE(host_, nullptr);
    ASSERT_TRUE(host_->DriverLoaded());
    const auto disks = host_->Disks();
    ASSERT_EQ(disks.size(), lab_.description().luns.size());
    std::map<std::string, size_t> pathsPerLun;
    for (const SanPath* p : host_->paths()) ++pathsPerLun[p->lun().serial()];
    for (const auto& disk : disks) {
        SCOPED_TRACE(disk.serial);
        EXPECT_EQ(disk.paths.size(), pathsPerLun[disk.serial]);
        EXPECT_NE(disk.currentPathId, 0u);
    }
    for (SanPath* p : host_->paths()) {
        SCOPED_TRACE(Hex(p->DsmId()));
        const mpio::DiskPath* dp = Find(disks, p->DsmId());
        ASSERT_NE(dp, nullptr);
        EXPECT_EQ(dp->status, mpio::PathStatus::Active);
        const uint32_t cls = p->description().IsIscsi() ? 3 : p->system().name() == "korvel-a" ? 1 : 2;
        const ScsiAddress& a = p->address();
        EXPECT_EQ(dp->pathId, (uint32_t(a.port) << 24) | (uint32_t(a.bus) << 16) | (uint32_t(a.target) << 8) | cls);
    }
}

// A path taken down fails its nexus and the disk moves to another path;
// brought back, it is verified and in use again.
TEST_F(MultipathTest, PathDownFailsItsNexusAndPathUpReturnsIt) {
    SanPath* path = nullptr;
    for (SanPath* p : host_->paths())
        if (!p->description().IsIscsi() && p->system().name() == "korvel-a") path = p;
    ASSERT_NE(path, nullptr);
    const uint32_t dsmId = path->DsmId();
    const uint32_t nexusId = Find(host_->Disks(), dsmId)->pathId;

    ASSERT_TRUE(host_->SetPathLink(dsmId, false));
    const mpio::MultipathDisk* disk = nullptr;
    auto disks = host_->Disks();
    const mpio::DiskPath* dp = Find(disks, dsmId, &disk);
    ASSERT_NE(dp, nullptr);
    EXPECT_EQ(dp->status, mpio::PathStatus::Failed);
    EXPECT_NE(disk->currentPathId, nexusId);
    EXPECT_NE(disk->currentPathId, 0u);
    EXPECT_TRUE(Logged("Nexus ID " + Hex(nexusId) + " has failed."));
    EXPECT_TRUE(Logged("Nexus " + Hex(nexusId) + " has failed and " + Hex(disk->currentPathId) + " will be used instead."));

    ASSERT_TRUE(host_->SetPathLink(dsmId, true));
    disks = host_->Disks();
    dp = Find(disks, dsmId);
    ASSERT_NE(dp, nullptr);
    EXPECT_EQ(dp->status, mpio::PathStatus::Active);
    EXPECT_TRUE(Logged("DSM ID " + Hex(dsmId) + " is recovering from an IO error."));
    EXPECT_TRUE(Logged("Nexus ID " + Hex(nexusId) + " is normal."));

    EXPECT_FALSE(host_->SetPathLink(0x7F000000u, false));
}

// A path that loses its link while requests are in flight on it is failed
// over once: MPIO's own link check and the requests that fail on it
// meanwhile do not each ask the driver to invalidate it again.
TEST_F(MultipathTest, PathLostUnderLoadIsFailedOverOnce) {
    SanPath* path = nullptr;
    for (SanPath* p : host_->paths())
        if (!p->description().IsIscsi() && p->system().name() == "korvel-a") path = p;
    ASSERT_NE(path, nullptr);
    const uint32_t dsmId = path->DsmId();
    const uint32_t nexusId = Find(host_->Disks(), dsmId)->pathId;

    IoLoadOptions o;
    o.lun = path->lun().serial();
    o.threads = 8;
    o.verify = true;
    IoLoad load(*host_, o);
    // Waits (bounded) until the load has completed `count` requests.
    auto reach = [&load](uint64_t count) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (load.Counters().requests < count && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return load.Counters().requests >= count;
    };
    load.Start();
    EXPECT_TRUE(reach(2000));
    ASSERT_TRUE(host_->SetPathLink(dsmId, false));
    EXPECT_TRUE(reach(load.Counters().requests + 2000)) << "the load goes on over the other paths";
    load.Stop();
    load.Wait();

    const std::string prefix = "Nexus " + Hex(nexusId) + " has failed and ";
    const auto texts = Texts();
    EXPECT_EQ(std::count_if(texts.begin(), texts.end(), [&](const std::string& t) { return t.rfind(prefix, 0) == 0; }), 1);
    const IoLoadCounters c = load.Counters();
    EXPECT_EQ(c.failed + c.mismatches + c.lost + c.doubled, 0u);
}

// lab.disks and its text: every path under its disk with its Nexus ID,
// MPIO's state of it, the driver's, its link and its group's access state.
TEST_F(MultipathTest, DisksReplyAndItsText) {
    SanPath* path = host_->paths().front();
    // A first query completes every path's details; a path whose details
    // cannot be read reads as DEV_DEGRADED (Failed Verify) instead.
    DriverLuns();
    ASSERT_TRUE(host_->SetPathLink(path->DsmId(), false));
    const nlohmann::json reply = Shown();
    ASSERT_EQ(reply["disks"].size(), 3u);
    const std::string text = FormatDisks(reply);
    const uint32_t nexusId = Find(host_->Disks(), path->DsmId())->pathId;
    EXPECT_NE(text.find("MPIO Disk0  serial " + path->lun().serial()), std::string::npos) << text;
    EXPECT_NE(text.find("DSM ID    NEXUS ID  STATE   DSM STATE"), std::string::npos) << text;
    EXPECT_EQ(RowOf(text, path->DsmId()),
              (std::vector<std::string>{Hex(path->DsmId()), Hex(nexusId), "failed", "DEV_FAILED", "down", "korvel-a",
                                        path->port().name, "1", "optimized", path->description().initiator}))
        << text;
    for (SanPath* p : host_->paths()) EXPECT_NE(text.find(Hex(p->DsmId()) + "  "), std::string::npos) << Hex(p->DsmId());
    host_->Shutdown();
    EXPECT_EQ(FormatDisks(DisksReply(*host_)), "Host host1 is down.\n");
}

// A DSM's own request (as the driver's reservation handling sends one)
// goes down the path it names through DsmSendRequest: data out and in, the
// storage's error, a dead link, a cancel and a path that is not the named
// one each complete to the DSM's routine, and the answer means "wait".
class DsmRequest {
public:
    DsmRequest() { KeInitializeEvent(&done_, NotificationEvent, FALSE); }

    // The DSM's location is current; the SRB and its routine go in the next.
    void Build(UCHAR opcode, ULONG lba, uint8_t* data, ULONG bytes) {
        IoInitializeIrpSim(&irp);
        srb = SCSI_REQUEST_BLOCK{};
        srb.Length = sizeof(srb);
        srb.Function = SRB_FUNCTION_EXECUTE_SCSI;
        srb.CdbLength = 10;
        srb.Cdb[0] = opcode;
        CdbPutBe32(&srb.Cdb[2], lba);
        CdbPutBe16(&srb.Cdb[7], static_cast<USHORT>(bytes / 512));
        srb.SrbFlags = opcode == SCSIOP_WRITE ? SRB_FLAGS_DATA_OUT : SRB_FLAGS_DATA_IN;
        srb.DataBuffer = data;
        srb.DataTransferLength = bytes;
        srb.SenseInfoBuffer = sense;
        srb.SenseInfoBufferLength = sizeof sense;
        srb.TimeOutValue = 10;
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(&irp);
        next->MajorFunction = IRP_MJ_SCSI;
        next->Parameters.Scsi.Srb = &srb;
        IoSetCompletionRoutine(&irp, &Done, this, TRUE, TRUE, TRUE);
        KeClearEvent(&done_);
        completions = 0;
    }
    // Sends as the DSM does and waits when told to; the request's status.
    NTSTATUS Send(PVOID mpioContext, PDEVICE_OBJECT device, PVOID dsmId) {
        NTSTATUS status = DsmSendRequest(mpioContext, device, &irp, dsmId);
        if (status == STATUS_PENDING) {
            KeWaitForSingleObject(&done_, Executive, KernelMode, FALSE, nullptr);
            status = irp.IoStatus.Status;
        }
        EXPECT_EQ(irp.CurrentLocation, 0);  // back at the DSM's location
        return status;
    }

    IRP irp{};
    SCSI_REQUEST_BLOCK srb{};
    UCHAR sense[SENSE_BUFFER_SIZE]{};
    int completions = 0;

private:
    static NTSTATUS Done(PDEVICE_OBJECT, PIRP, PVOID context) {
        auto* self = static_cast<DsmRequest*>(context);
        ++self->completions;
        KeSetEvent(&self->done_, IO_NO_INCREMENT, FALSE);
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    KEVENT done_;
};

TEST_F(MultipathTest, DsmSendRequestCarriesTheDsmsRequestDownItsPath) {
    host::HostScope scope(&host_->binding());
    mpio::Mpio& mpio = *host_->mpio();
    PVOID mpioContext = reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(mpio.Registrations().at(0).mpioContext));
    const mpio::MultipathDisk disk = host_->Disks().at(0);
    ASSERT_GE(disk.paths.size(), 2u);
    const mpio::DiskPath& first = disk.paths[0];
    const mpio::DiskPath& second = disk.paths[1];
    SanPath* firstPath = nullptr;
    for (SanPath* p : host_->paths())
        if (host_->DeviceOf(p->DsmId()) == first.device) firstPath = p;
    ASSERT_NE(firstPath, nullptr);

    // Data out down one path, back in through another.
    std::vector<uint8_t> out(1024), in(1024, 0);
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(i * 7 + 3);
    DsmRequest r;
    r.Build(SCSIOP_WRITE, 40, out.data(), 1024);
    EXPECT_EQ(DsmSendRequest(mpioContext, first.device, &r.irp, first.dsmId), STATUS_PENDING);
    EXPECT_EQ(r.completions, 1);
    EXPECT_EQ(r.irp.IoStatus.Status, STATUS_SUCCESS);
    EXPECT_EQ(r.irp.IoStatus.Information, 1024u);
    EXPECT_EQ(SRB_STATUS(r.srb.SrbStatus), SRB_STATUS_SUCCESS);
    r.Build(SCSIOP_READ, 40, in.data(), 1024);
    EXPECT_EQ(r.Send(mpioContext, second.device, second.dsmId), STATUS_SUCCESS);
    EXPECT_EQ(in, out);
    EXPECT_EQ(r.srb.DataTransferLength, 1024u);
    const mpio::PathIoCounters counted = mpio.Engine().CountersOf(first.device);
    EXPECT_EQ(counted.writes, 1u);
    EXPECT_EQ(counted.bytesWritten, 1024u);

    // The storage's error: CHECK CONDITION with its sense, to the routine.
    firstPath->faults().Script(FaultAnswer::CheckCondition(SCSI_SENSE_MEDIUM_ERROR, 0x11, 0x00));
    r.Build(SCSIOP_READ, 40, in.data(), 1024);
    EXPECT_EQ(r.Send(mpioContext, first.device, first.dsmId), STATUS_IO_DEVICE_ERROR);
    EXPECT_EQ(r.completions, 1);
    EXPECT_EQ(r.srb.ScsiStatus, SCSISTAT_CHECK_CONDITION);
    EXPECT_EQ(SRB_STATUS(r.srb.SrbStatus), SRB_STATUS_ERROR);
    EXPECT_TRUE(r.srb.SrbStatus & SRB_STATUS_AUTOSENSE_VALID);
    EXPECT_EQ(r.sense[2] & 0x0F, SCSI_SENSE_MEDIUM_ERROR);
    EXPECT_EQ(r.sense[12], 0x11);

    // A dead link: the port's answer, and no data.
    firstPath->faults().SetLinkDown(true);
    r.Build(SCSIOP_READ, 40, in.data(), 1024);
    EXPECT_EQ(r.Send(mpioContext, first.device, first.dsmId), STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(r.completions, 1);
    EXPECT_EQ(SRB_STATUS(r.srb.SrbStatus), SRB_STATUS_SELECTION_TIMEOUT);
    EXPECT_EQ(r.irp.IoStatus.Information, 0u);
    firstPath->faults().SetLinkDown(false);
    EXPECT_EQ(mpio.Engine().CountersOf(first.device).errors, counted.errors + 2);

    // A cancelled request, and a path that is not the one named.
    r.Build(SCSIOP_READ, 40, in.data(), 1024);
    r.irp.Cancel = TRUE;
    EXPECT_EQ(r.Send(mpioContext, first.device, first.dsmId), STATUS_CANCELLED);
    EXPECT_EQ(r.completions, 1);
    EXPECT_EQ(SRB_STATUS(r.srb.SrbStatus), SRB_STATUS_ABORTED);
    r.Build(SCSIOP_READ, 40, in.data(), 1024);
    EXPECT_EQ(r.Send(mpioContext, first.device, second.dsmId), STATUS_NO_SUCH_DEVICE);
    EXPECT_EQ(r.completions, 1);
    r.Build(SCSIOP_READ, 40, in.data(), 1024);
    EXPECT_EQ(r.Send(reinterpret_cast<PVOID>(0x1234), first.device, first.dsmId), STATUS_NO_SUCH_DEVICE);

    // Nothing to complete to: refused at once.
    EXPECT_EQ(DsmSendRequest(mpioContext, nullptr, &r.irp, first.dsmId), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(DsmSendRequest(mpioContext, first.device, nullptr, first.dsmId), STATUS_INVALID_PARAMETER);
    r.irp.CurrentLocation = IRP_STACK_SIZE - 1;
    EXPECT_EQ(DsmSendRequest(mpioContext, first.device, &r.irp, first.dsmId), STATUS_INVALID_PARAMETER);
}

// A lost link fails its I_T nexus in the driver, and with it every LUN's
// path that goes through it: MPIO counts the path identifier failed on
// every disk and moves each disk off it, and 'lab disks' shows both MPIO's
// and the driver's state of each path.
TEST_F(MultipathTest, ALostNexusFailsItsPathOnEveryDisk) {
    // No periodic verification meanwhile: the other LUNs' links are up.
    mpio::EngineOptions options = host_->mpio()->Engine().Options();
    options.recoveryPeriodMs = 0;
    host_->mpio()->Engine().SetOptions(options);
    SanPath* down = nullptr;
    for (SanPath* p : host_->paths())
        if (!p->description().IsIscsi() && p->system().name() == "korvel-a") down = p;
    ASSERT_NE(down, nullptr);
    const uint32_t nexusId = Find(host_->Disks(), down->DsmId())->pathId;
    std::vector<SanPath*> onNexus;
    for (SanPath* p : host_->paths())
        if (Find(host_->Disks(), p->DsmId())->pathId == nexusId) onNexus.push_back(p);
    ASSERT_EQ(onNexus.size(), 3u) << "one path of each LUN";

    DriverLuns();  // the paths' details complete while their links are up
    ASSERT_TRUE(host_->SetPathLink(down->DsmId(), false));
    const std::string text = FormatDisks(Shown());
    const std::map<uint32_t, uint8_t> states = DsmStates();
    for (const mpio::MultipathDisk& disk : host_->Disks()) {
        SCOPED_TRACE(disk.serial);
        EXPECT_NE(disk.currentPathId, nexusId);
        EXPECT_NE(disk.currentPathId, 0u);
        EXPECT_EQ(host_->mpio()->Engine().CurrentPath(disk.number), disk.currentPathId);
        for (const mpio::DiskPath& p : disk.paths)
            EXPECT_EQ(p.status, p.pathId == nexusId ? mpio::PathStatus::Failed : mpio::PathStatus::Active);
    }
    for (SanPath* p : host_->paths()) {
        SCOPED_TRACE(Hex(p->DsmId()));
        const bool failed = std::find(onNexus.begin(), onNexus.end(), p) != onNexus.end();
        ASSERT_EQ(states.count(p->DsmId()), 1u);
        EXPECT_EQ(states.at(p->DsmId()) == DEV_FAILED, failed);
        const std::vector<std::string> row = RowOf(text, p->DsmId());
        ASSERT_GE(row.size(), 5u) << text;
        EXPECT_EQ(row[2], failed ? "failed" : "active");
        EXPECT_EQ(row[3], PathStateName(states.at(p->DsmId())));
    }

    // The link back: its path is verified and the nexus is normal again.
    ASSERT_TRUE(host_->SetPathLink(down->DsmId(), true));
    for (SanPath* p : onNexus) {
        SCOPED_TRACE(Hex(p->DsmId()));
        if (p != down) {
            ASSERT_EQ(host_->mpio()->Disks().Verify(host_->DeviceOf(p->DsmId())), STATUS_SUCCESS);
        }
        EXPECT_EQ(Find(host_->Disks(), p->DsmId())->status, mpio::PathStatus::Active);
        EXPECT_NE(DsmStates().at(p->DsmId()), DEV_FAILED);
    }
}

TEST_F(MultipathTest, RemovedDeviceLeavesItsDiskUntilTheNextBoot) {
    SanPath* path = host_->paths().front();
    const std::string serial = path->lun().serial();
    auto count = [&] {
        for (const auto& d : host_->Disks())
            if (d.serial == serial) return d.paths.size();
        return size_t{0};
    };
    const size_t before = count();
    ASSERT_TRUE(host_->RemovePathDevice(path->DsmId()));
    EXPECT_EQ(count(), before - 1);
    EXPECT_EQ(host_->DeviceOf(path->DsmId()), nullptr);
    EXPECT_FALSE(host_->RemovePathDevice(path->DsmId()));
    host_->Restart();
    EXPECT_EQ(count(), before);
}

// Scripted TEST UNIT READY answers reach only TEST UNIT READY: the
// verification retries through them while other commands pass.
TEST_F(MultipathTest, ScriptedTestUnitReadyAnswers) {
    SanPath* path = host_->paths().front();
    path->faults().ScriptTestUnitReady(FaultAnswer::CheckCondition(SCSI_SENSE_NOT_READY, 0x04, 0x01), 2);
    ScsiRequest inquiry;
    inquiry.cdb = {SCSIOP_INQUIRY, 0, 0, 0, 96, 0};
    inquiry.dataInLength = 96;
    EXPECT_EQ(path->Execute(inquiry).scsiStatus, SCSISTAT_GOOD);
    EXPECT_EQ(path->faults().ScriptedAnswers(), 1u);

    const LONGLONG start = host_->kernel()->Now();
    EXPECT_EQ(host_->mpio()->Disks().Verify(host_->DeviceOf(path->DsmId())), STATUS_SUCCESS);
    EXPECT_EQ(path->faults().ScriptedAnswers(), 0u);
    // Two answers of "not ready", each followed by the retry interval (2 s).
    EXPECT_EQ(host_->kernel()->Now() - start, 2 * 2 * 10000000LL);
}

// What the port reports: the descriptor's texts and bus type, and the
// identifiers of the device identification page, the target port group
// among them.
TEST(MultipathReport, DescriptorAndIdentifiersOfAPath) {
    San san(DefaultDescription());
    for (SanPath* p : san.PathsOf("host1")) {
        SCOPED_TRACE(p->DsmId());
        mpio::DeviceReport r = ReportOf(*p, nullptr);
        ASSERT_GE(r.descriptor.size(), offsetof(STORAGE_DEVICE_DESCRIPTOR, RawDeviceProperties));
        STORAGE_DEVICE_DESCRIPTOR d;
        std::memcpy(&d, r.descriptor.data(), offsetof(STORAGE_DEVICE_DESCRIPTOR, RawDeviceProperties));
        EXPECT_EQ(d.Size, r.descriptor.size());
        auto text = [&](ULONG at) { return std::string(reinterpret_cast<const char*>(r.descriptor.data()) + at); };
        EXPECT_EQ(text(d.VendorIdOffset), "KORVEL  ");
        EXPECT_EQ(text(d.ProductIdOffset), "LUN             ");
        EXPECT_EQ(text(d.SerialNumberOffset), p->lun().serial());
        EXPECT_EQ(d.BusType, p->description().IsIscsi() ? ULONG{BusTypeiScsi} : ULONG{BusTypeFibre});

        STORAGE_DEVICE_ID_DESCRIPTOR list;
        ASSERT_GE(r.identifiers.size(), offsetof(STORAGE_DEVICE_ID_DESCRIPTOR, Identifiers));
        std::memcpy(&list, r.identifiers.data(), offsetof(STORAGE_DEVICE_ID_DESCRIPTOR, Identifiers));
        EXPECT_EQ(list.Size, r.identifiers.size());
        size_t at = offsetof(STORAGE_DEVICE_ID_DESCRIPTOR, Identifiers);
        int group = -1;
        for (ULONG n = 0; n < list.NumberOfIdentifiers; ++n) {
            STORAGE_IDENTIFIER id;
            ASSERT_LE(at + offsetof(STORAGE_IDENTIFIER, Identifier), r.identifiers.size());
            std::memcpy(&id, r.identifiers.data() + at, offsetof(STORAGE_IDENTIFIER, Identifier));
            const uint8_t* value = r.identifiers.data() + at + offsetof(STORAGE_IDENTIFIER, Identifier);
            if (id.Type == StorageIdTypeTargetPortGroup) group = (value[2] << 8) | value[3];
            if (id.NextOffset == 0) {
                EXPECT_EQ(n + 1, list.NumberOfIdentifiers);
                break;
            }
            at += id.NextOffset;
        }
        EXPECT_EQ(group, p->port().group);
    }
}

}  // namespace
}  // namespace lab
