// The host's transfer, conference and completion calls: each names the
// provider's handles of the host's calls, and records the calls a request
// makes before the provider sees them (their first states may come before
// the entry point returns).
#include "host/host.h"

namespace host {

namespace {

// Copies each char into one UTF-16 unit with no code-page decoding, which fits ASCII dial strings
// such as "5551234".
std::u16string wide(const std::string &s) { return std::u16string(s.begin(), s.end()); }

}  // namespace

LONG Host::blind_transfer(HTAPICALL htCall, const std::string &number, DRV_REQUESTID *request) {
  HDRVCALL hd = hd_call(htCall);
  if (!hd) return refused("no such call");
  DRV_REQUESTID req = next_request_id();
  // The ID is handed out before the provider is called, because the completion may arrive before
  // the call below returns and the caller must be able to recognise it.
  if (request) *request = req;
  // Held in a named local so that the characters outlive the call; the pointer passed below is
  // valid only until this method returns.
  std::u16string dest = wide(number);
  return call(&Entries::TSPI_lineBlindTransfer, req, hd, static_cast<LPCWSTR>(dest.c_str()), DWORD{0});
}

LONG Host::setup_transfer(HTAPICALL htCall, HTAPICALL *consult, LPLINECALLPARAMS params, DRV_REQUESTID *request) {
  auto rec = call_record(htCall);
  if (!rec || !rec->hdCall) return refused("no such call");
  // The consultation call is filed on the same device as the call being transferred, and its
  // handle is given out first, so that an early event for it finds a record.
  HTAPICALL c = add_call_record(rec->device_id);
  if (consult) *consult = c;
  DRV_REQUESTID req = next_request_id();
  if (request) *request = req;
  HDRVCALL hd = nullptr;
  LONG r = call(&Entries::TSPI_lineSetupTransfer, req, rec->hdCall, c, &hd, params);
  // hd is filled in by the provider during the call, so it can be bound only now. A result of zero
  // or more counts as taken, a negative one is an error.
  bind_call_record(c, hd, r >= 0);
  return r;
}

LONG Host::complete_transfer(HTAPICALL htCall, HTAPICALL consult, DWORD mode, HTAPICALL *conf,
                             DRV_REQUESTID *request) {
  auto rec = call_record(htCall);
  HDRVCALL hc = hd_call(consult);
  if (!rec || !rec->hdCall || !hc) return refused("no such call");
  // Only the conference mode creates a third call. In any other mode x stays null, *conf is set to
  // null and there is no record to bind afterwards.
  const bool conference = mode == LINETRANSFERMODE_CONFERENCE;
  HTAPICALL x = conference ? add_call_record(rec->device_id) : nullptr;
  if (conf) *conf = x;
  DRV_REQUESTID req = next_request_id();
  if (request) *request = req;
  HDRVCALL hd = nullptr;
  LONG r = call(&Entries::TSPI_lineCompleteTransfer, req, rec->hdCall, hc, x, &hd, mode);
  if (conference) bind_call_record(x, hd, r >= 0);
  return r;
}

LONG Host::setup_conference(HTAPICALL htCall, DWORD device_id, HTAPICALL *conf, HTAPICALL *consult,
                            LPLINECALLPARAMS params, DRV_REQUESTID *request) {
  HDRVCALL hd = nullptr;
  HDRVLINE hdLine = nullptr;
  // There are two ways in. With a call, its handle and its own device are used, overriding the
  // device_id passed in, and hdLine stays null. Without one, the line must be open and hd stays
  // null.
  if (htCall) {
    auto rec = call_record(htCall);
    if (!rec || !rec->hdCall) return refused("no such call");
    hd = rec->hdCall;
    device_id = rec->device_id;
  } else {
    auto l = line(device_id);
    if (!l) return refused("line " + std::to_string(device_id) + " is not open");
    hdLine = l->hdLine;
  }
  // Both new calls need records before the provider runs, since either may report a state early.
  HTAPICALL x = add_call_record(device_id), c = add_call_record(device_id);
  if (conf) *conf = x;
  if (consult) *consult = c;
  DRV_REQUESTID req = next_request_id();
  if (request) *request = req;
  HDRVCALL hx = nullptr, hc = nullptr;
  LONG r = call(&Entries::TSPI_lineSetupConference, req, hd, hdLine, x, &hx, c, &hc, DWORD{3}, params);
  bind_call_record(x, hx, r >= 0);
  bind_call_record(c, hc, r >= 0);
  return r;
}

LONG Host::prepare_add_to_conference(HTAPICALL conf, HTAPICALL *consult, LPLINECALLPARAMS params,
                                     DRV_REQUESTID *request) {
  auto rec = call_record(conf);
  if (!rec || !rec->hdCall) return refused("no such call");
  HTAPICALL c = add_call_record(rec->device_id);
  if (consult) *consult = c;
  DRV_REQUESTID req = next_request_id();
  if (request) *request = req;
  HDRVCALL hd = nullptr;
  LONG r = call(&Entries::TSPI_linePrepareAddToConference, req, rec->hdCall, c, &hd, params);
  bind_call_record(c, hd, r >= 0);
  return r;
}

LONG Host::add_to_conference(HTAPICALL conf, HTAPICALL consult, DRV_REQUESTID *request) {
  HDRVCALL x = hd_call(conf), c = hd_call(consult);
  // Both calls must already have provider handles; no record is added, as joining them creates no
  // call.
  if (!x || !c) return refused("no such call");
  DRV_REQUESTID req = next_request_id();
  if (request) *request = req;
  return call(&Entries::TSPI_lineAddToConference, req, x, c);
}

LONG Host::remove_from_conference(HTAPICALL htCall, DRV_REQUESTID *request) {
  HDRVCALL hd = hd_call(htCall);
  if (!hd) return refused("no such call");
  DRV_REQUESTID req = next_request_id();
  if (request) *request = req;
  return call(&Entries::TSPI_lineRemoveFromConference, req, hd);
}

LONG Host::complete_call(HTAPICALL htCall, DWORD mode, DWORD *completion_id, DRV_REQUESTID *request) {
  HDRVCALL hd = hd_call(htCall);
  if (!hd) return refused("no such call");
  DRV_REQUESTID req = next_request_id();
  if (request) *request = req;
  DWORD id = 0;
  LONG r = call(&Entries::TSPI_lineCompleteCall, req, hd, &id, mode, DWORD{0});
  // Written whatever the result, so a caller sees 0 if the provider stored nothing; check the
  // return value before using it.
  if (completion_id) *completion_id = id;
  return r;
}

LONG Host::uncomplete_call(DWORD device_id, DWORD completion_id, DRV_REQUESTID *request) {
  auto l = line(device_id);
  if (!l) return refused("line " + std::to_string(device_id) + " is not open");
  DRV_REQUESTID req = next_request_id();
  if (request) *request = req;
  // The completion is named by the line's handle and the ID that complete_call gave out, so no
  // call handle is needed here.
  return call(&Entries::TSPI_lineUncompleteCall, req, l->hdLine, completion_id);
}

}  // namespace host
