// A test host with its MPIO, and a scriptable path transport.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "kernel/test_host.h"
#include "mpio/mpio.h"

namespace mpio_test {

// Supplies what the MPIO tests share: a path transport that gives a scripted answer and records
// what it was sent, builders for sense data and check conditions, and a fixture that owns a kernel
// host with MPIO on it. A test scripts the transport with Answer, the code under test calls
// Execute, and the test then reads the recorded commands and Out data. An answer stays in force
// until the next Answer call. One mutex guards the script and both logs, so the answer may change
// while another thread sends.
class FakeTransport : public mpio::PathTransport {
public:
    explicit FakeTransport(mpio::ScsiIdentity id = {2, 0, 5, 3}) : id_(id) {}

    // The answer to every command from now on; `fill` writes In data.
    void Answer(mpio::ScsiResult result, std::vector<uint8_t> inData = {}) {
        std::lock_guard lock(mu_);
        result_ = std::move(result);
        inData_ = std::move(inData);
    }
    std::vector<mpio::ScsiCommand> Commands() const {
        std::lock_guard lock(mu_);
        return commands_;
    }
    std::vector<std::vector<uint8_t>> OutData() const {
        std::lock_guard lock(mu_);
        return outData_;
    }

    mpio::ScsiResult Execute(const mpio::ScsiCommand& command) override {
        std::lock_guard lock(mu_);
        commands_.push_back(command);
        // Works on a copy, so the byte count set for this command does not stay in the script.
        mpio::ScsiResult result = result_;
        if (command.direction == mpio::DataDirection::Out) {
            // Only Out commands add an entry here, so with mixed directions the indexes differ
            // from those of commands_.
            outData_.emplace_back(command.data.begin(), command.data.end());
            result.bytesTransferred = command.transferLength;
        } else if (command.direction == mpio::DataDirection::In) {
            // Eight scripted bytes and a four-byte buffer give 4 copied and reported; an empty
            // script gives 0.
            size_t n = std::min<size_t>(inData_.size(), command.data.size());
            std::copy_n(inData_.begin(), n, command.data.begin());
            result.bytesTransferred = static_cast<uint32_t>(n);
        }
        return result;
    }
    mpio::ScsiIdentity Identity() const override { return id_; }

private:
    mpio::ScsiIdentity id_;
    mutable std::mutex mu_;
    mpio::ScsiResult result_;
    std::vector<uint8_t> inData_;
    std::vector<mpio::ScsiCommand> commands_;
    std::vector<std::vector<uint8_t>> outData_;
};

inline std::vector<uint8_t> Sense(uint8_t key, uint8_t asc, uint8_t ascq) {
    SENSE_DATA s;
    BuildFixedSense(&s, key, asc, ascq);
    const auto* p = reinterpret_cast<const uint8_t*>(&s);
    return std::vector<uint8_t>(p, p + sizeof(s));
}

inline mpio::ScsiResult CheckCondition(uint8_t key, uint8_t asc, uint8_t ascq) {
    mpio::ScsiResult r;
    r.srbStatus = SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID;
    r.scsiStatus = SCSISTAT_CHECK_CONDITION;
    r.sense = Sense(key, asc, ascq);
    return r;
}

// A kernel host with MPIO. The MPIO goes before the host checks its pool.
class MpioHost : public ::testing::Test {
protected:
    kernel::TestHost host_{"mpiohost"};
    // Takes the binding of host_, so it must stay declared after it.
    std::unique_ptr<mpio::Mpio> mpio_ = std::make_unique<mpio::Mpio>(host_.binding());

    mpio::Mpio& mpio() { return *mpio_; }
    void TearDown() override {
        mpio_.reset();
        host_.ExpectNoLeaks();
    }
};

}  // namespace mpio_test
