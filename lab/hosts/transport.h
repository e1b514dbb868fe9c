// The lab's side of a host's path device: commands sent down an MPIO path
// device cross the SAN path to its storage system, and the port's resets
// (of the LUN, the target or the bus, which also break a RESERVE(6)
// reservation) go to path().Reset.
#pragma once

#include "lab/san/san.h"
#include "mpio/transport.h"

namespace lab {

class LabPathTransport : public mpio::PathTransport {
public:
    explicit LabPathTransport(SanPath& path) : path_(path) {}

    mpio::ScsiResult Execute(const mpio::ScsiCommand& command) override;
    mpio::ScsiIdentity Identity() const override;
    NTSTATUS Reset(mpio::PortReset reset) override;

    SanPath& path() const { return path_; }

private:
    SanPath& path_;
};

}  // namespace lab
