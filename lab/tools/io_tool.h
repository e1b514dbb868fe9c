// The lab tool's I/O load and fault commands:
//
//   lab io start HOST LUN [--threads N] [--read-percent P] [--block-sizes 4k,64k]
//                         [--span BYTES] [--verify] [--seed S]
//   lab io stop HOST [LUN]
//   lab io show HOST [--watch SECONDS]
//   lab fault add HOST DSMID KIND [VALUE...] [--times N | --until-cleared] [--op read|write|tur|N]
//        KIND: link-down | srb STATUS | ntstatus STATUS | scsi STATUS | sense KEY ASC ASCQ | sense PRESET
//   lab fault mix HOST PER-MILLION [--seed S] [--path DSMID]
//   lab fault clear HOST [DSMID]
//   lab fault show HOST
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace lab {

// Sends one lab call for a host and returns its reply; throws on failure.
using LabCall = std::function<nlohmann::json(const std::string& name, const nlohmann::json& args)>;

// args: what follows "io" / "fault" on the command line. The exit status;
// std::invalid_argument for a usage error.
int IoCommand(const std::vector<std::string>& args, const LabCall& call);
int FaultCommand(const std::vector<std::string>& args, const LabCall& call);

// The text of lab.io.show and lab.fault.show replies.
std::string FormatIoShow(const nlohmann::json& reply);
std::string FormatFaults(const nlohmann::json& reply);

}  // namespace lab
