// Readable names of the TAPI values the host prints: line and phone messages,
// call states, state bit sets and result codes.
#pragma once

#include <tspi.h>

#include <string>

namespace host {

// Result the host's call wrappers give when the provider does not export the
// entry point (or no provider is loaded). It lies outside the LINEERR_* and
// PHONEERR_* ranges and is negative, so it never looks like a request ID.
inline constexpr LONG kNotExported = static_cast<LONG>(0xE0000001u);
// Result of a wrapper that the host refused before reaching the provider
// (a line it never opened, a call it does not know); last_error() says why.
inline constexpr LONG kHostRefused = static_cast<LONG>(0xE0000002u);

// "LINE_CALLSTATE", "PHONE_STATE", "LINE_NEWCALL" ...; "message 77" otherwise.
std::string message_name(DWORD msg);
// One LINECALLSTATE_* value without its prefix ("CONNECTED"); several bits
// are joined with '|'; unknown bits print in hex.
std::string call_state_name(DWORD state);
std::string line_dev_state_names(DWORD bits);
std::string address_state_names(DWORD bits);
std::string call_info_state_names(DWORD bits);
std::string phone_state_names(DWORD bits);
// Capability bits of LINEDEVCAPS and LINEADDRESSCAPS, by name.
std::string bearer_mode_names(DWORD bits);
std::string media_mode_names(DWORD bits);
std::string dev_cap_flag_names(DWORD bits);
std::string line_feature_names(DWORD bits);
std::string call_feature_names(DWORD bits);
std::string address_feature_names(DWORD bits);
// "LINEERR_OPERATIONFAILED", "PHONEERR_INVALPHONEHANDLE", "0", "not exported",
// a positive value as "request <n>", anything else in hex.
std::string error_name(LONG code);
// Parses a LINECALLSTATE_* name with or without its prefix, any case.
bool parse_call_state(const std::string &name, DWORD *state);
// Parses a message name ("LINE_CALLSTATE", "callstate", "PHONE_STATE").
bool parse_message(const std::string &name, DWORD *msg);

}  // namespace host
