// The call events the PBX sends on the link (binary form, payloads with the
// kind letter first; the caller frames them): offering in three parts,
// stop offering, answer, connect in three parts, disconnect, out of and
// back in service. And scripts of whole calls: the events each port
// involved gets, in the order a PBX sends them, parts back to back.
//
//   for (auto& p : pbx::script_trunk_offered("T005", "E001", "0311112222")) pbx.send_frame(p);
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pbx/framing.h"

namespace pbx {

// Codes of the reason letters (origin table) and of the origin letters
// (route table) as they travel on the link; 0 sends an empty field.
std::uint8_t reason_code(const std::string& letters);  // "DI" 1 ... "AM" 16
std::uint8_t route_code(const std::string& letters);   // "OB" 1 ... "AE" 7

// One event part. Ports are texts ("E001", "T005"; "" or "-" none); key 0,
// 1-162, 250, 251; far "" for none.
struct OfferingParts {
  std::string port, far, other, caller, redirecting, uui, previous, redirection;
  int key = 0;
  std::string called, reason = "DI", caller_kind, origin = "EI";
  std::uint8_t bearer = 0x10;
  std::string caller_name, redirecting_name, redirection_name, called_name;
};
// "O1", "O2", "04" of one port, back to back.
std::vector<Bytes> offering(const OfferingParts& o);

struct ConnectParts {
  std::string port, far, other, caller, caller_name, uui;
  int key = 0;
  Bytes handle;  // 4 bytes of the provider's call handle, or empty
  std::string called, reason = "DI", caller_kind, origin = "EI", connected;
  std::string called_name, connected_name, redirecting, redirecting_name, redirection, redirection_name;
};
// "C1", "C2", "0F" of one port, back to back.
std::vector<Bytes> connect(const ConnectParts& c);

// "SO": reason 0 none, else the digit ('1' normal, '2' reject, '3' bad address).
Bytes stop_offer(const std::string& port, int key, const std::string& far, const std::string& other, char reason = 0);
// "AN": number is the connected party's number.
Bytes answer(const std::string& port, int key, const std::string& far, const std::string& other,
             const std::string& number = "");
// "DC": kind 0 ordinary, '1' released by a transfer, '6' by a blind transfer.
Bytes disconnect(const std::string& port, int key, const std::string& far, const std::string& other, char kind = 0);
Bytes out_of_service(const std::string& port);  // "NA"
Bytes in_service(const std::string& port);      // "AT"

// Scripts: every event of a step, for every port involved.
// A trunk call offered to an extension (the trunk's offering, then the
// extension's).
std::vector<Bytes> script_trunk_offered(const std::string& trunk, const std::string& ext, const std::string& caller,
                                        int key = 0);
// An internal call from one extension to another (offered at the called one).
std::vector<Bytes> script_internal_offered(const std::string& from, const std::string& to, const std::string& caller);
// Answered at the telephone: "AN" on both ports, then the connect parts on both.
std::vector<Bytes> script_answered(const std::string& a, const std::string& b, int key = 0);
// Released; by: the port whose party hung up (its port gets the release
// last); kind as in disconnect().
std::vector<Bytes> script_released(const std::string& a, const std::string& b, const std::string& by, char kind = 0);
// The caller gave up before the answer: "SO" at both ports with the reason.
std::vector<Bytes> script_abandoned(const std::string& trunk, const std::string& ext, char reason = '2');

}  // namespace pbx

namespace pbx {
class StandIn;
// One line of the program's standard input, a person's far end:
//   offer T005 E001 [caller]    call E002 E001      answer T005 E001 [key]
//   release T005 E001 T005 [1|6]   abandon T005 E001 [1|2|3]   out E001   in E001
//   offhook E001   dial E001 T001 0311112222   ringback E001 E002   busy E001 E002 [1-9]
//   unavailable E001   proceeding E001 T001   hold E001 T005 [0|1]   heldgone E001 T005
// Sends the script's frames to every connection; *reply says what was done
// or why the line was not understood. false for a line not understood.
bool run_call_command(StandIn& standin, const std::string& line, std::string* reply);
}  // namespace pbx
