// Requests for the routing tests: SCSI requests with their SRB and CDB,
// device controls, and the round trip MPIO makes with each request.
#pragma once

#include <cstring>
#include <initializer_list>

#include "lb_fixture.h"

namespace lb_test {

// One request as MPIO holds it: the IRP, its SRB and a data buffer.
struct Request {
    IRP irp{};
    SCSI_REQUEST_BLOCK srb{};
    UCHAR data[64] = {};
    DSM_COMPLETION_INFO completion{};

    // A SCSI request (internal device control) with this CDB.
    void Scsi(std::initializer_list<UCHAR> cdb) {
        IoInitializeIrpSim(&irp);
        srb = SCSI_REQUEST_BLOCK{};
        srb.Length = sizeof(srb);
        srb.Function = SRB_FUNCTION_EXECUTE_SCSI;
        srb.CdbLength = static_cast<UCHAR>(cdb.size());
        size_t i = 0;
        for (UCHAR b : cdb) srb.Cdb[i++] = b;
        srb.DataBuffer = data;
        srb.DataTransferLength = sizeof(data);
        srb.OriginalRequest = &irp;
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(&irp);
        stack->MajorFunction = IRP_MJ_SCSI;
        stack->Parameters.Scsi.Srb = &srb;
    }
    // A device control with this code.
    void Control(ULONG code) {
        IoInitializeIrpSim(&irp);
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(&irp);
        stack->MajorFunction = IRP_MJ_DEVICE_CONTROL;
        stack->Parameters.DeviceIoControl.IoControlCode = code;
    }
    PSCSI_REQUEST_BLOCK Srb() { return IoIrpSrb(&irp); }
    // The outcome the port reports.
    void Complete(UCHAR srbStatus, UCHAR scsiStatus = SCSISTAT_GOOD) {
        srb.SrbStatus = srbStatus;
        srb.ScsiStatus = scsiStatus;
    }
};

// A READ(10) of `blocks` blocks.
inline void Read10(Request& r, USHORT blocks) {
    r.Scsi({0x28, 0, 0, 0, 0, 0, 0, static_cast<UCHAR>(blocks >> 8), static_cast<UCHAR>(blocks), 0});
}

class RouteTest : public LbTest {
protected:
    // Categorize, then set the completion on the path chosen; the path
    // record, or null when the request got none.
    PDSM_DEVICE Send(const std::vector<PDSM_DEVICE>& paths, Request& r) {
        IdList list(paths);
        PVOID pathId = nullptr;
        NTSTATUS status = 0;
        ULONG answer = DsmCategorizeRequest(ctx_, list.ids(), &r.irp, r.Srb(), nullptr, &pathId, &status);
        if (answer != DSM_PATH_SET) return nullptr;
        int index = IndexOfNexus(paths, static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(pathId)));
        if (index < 0) return nullptr;
        DsmSetCompletion(ctx_, paths[index], &r.irp, r.Srb(), &r.completion);
        return paths[index];
    }
    // MPIO runs the completion routine the driver chose.
    static void Finish(PDSM_DEVICE path, Request& r) {
        r.completion.DsmCompletionRoutine(path, &r.irp, r.Srb(), r.completion.DsmContext);
    }
};

}  // namespace lb_test
