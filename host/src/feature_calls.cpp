// The host's calls of park, pickup, unpark, forwarding, user-user
// information and the digit and tone functions. The buffers the provider
// fills after the entry point returned (a non-directed park's number, the
// gathered digits) are kept here until the provider that could write them
// is unloaded.
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "host/host.h"

namespace host {
namespace {

struct Buffers {
  std::mutex mu;
  std::map<std::pair<const Host *, DRV_REQUESTID>, std::shared_ptr<std::vector<BYTE>>> parks;
  std::map<std::pair<const Host *, DWORD>, std::shared_ptr<std::vector<WCHAR>>> digits;
};

Buffers &buffers() {
  static auto *b = new Buffers;  // outlives every host: the provider may write late
  return *b;
}

std::string narrow(const WCHAR *w, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n && w[i] != 0; i++) s += static_cast<char>(w[i] < 0x80 ? w[i] : '?');
  return s;
}

}  // namespace

LONG Host::park(HTAPICALL call, const std::string &slot, DRV_REQUESTID *request) {
  HDRVCALL hd = hd_call(call);
  if (!hd) return refused("no such call");
  DRV_REQUESTID req = next_request_id();
  if (request) *request = req;
  if (!slot.empty()) {
    std::u16string w = to_wide(slot);
    return this->call(&Entries::TSPI_linePark, req, hd, DWORD{LINEPARKMODE_DIRECTED}, static_cast<LPCWSTR>(w.c_str()),
                      static_cast<LPVARSTRING>(nullptr));
  }
  auto buf = std::make_shared<std::vector<BYTE>>(64, 0);
  reinterpret_cast<VARSTRING *>(buf->data())->dwTotalSize = static_cast<DWORD>(buf->size());
  {
    std::lock_guard<std::mutex> g(buffers().mu);
    buffers().parks[{this, req}] = buf;
  }
  return this->call(&Entries::TSPI_linePark, req, hd, DWORD{LINEPARKMODE_NONDIRECTED}, static_cast<LPCWSTR>(nullptr),
                    reinterpret_cast<LPVARSTRING>(buf->data()));
}

std::string Host::parked_slot(DRV_REQUESTID request) const {
  std::lock_guard<std::mutex> g(buffers().mu);
  auto it = buffers().parks.find({this, request});
  if (it == buffers().parks.end()) return "";
  const auto *v = reinterpret_cast<const VARSTRING *>(it->second->data());
  if (v->dwStringSize == 0 || v->dwStringOffset + v->dwStringSize > it->second->size()) return "";
  std::vector<WCHAR> w(v->dwStringSize / 2 + 1, 0);
  memcpy(w.data(), it->second->data() + v->dwStringOffset, v->dwStringSize);
  return narrow(w.data(), w.size());
}

LONG Host::pickup(DWORD device_id, const std::string &dest, const std::string &group, HTAPICALL *out,
                  DRV_REQUESTID *request) {
  auto rec = line(device_id);
  if (!rec) return refused("line " + std::to_string(device_id) + " is not open");
  HTAPICALL htCall = new_call(device_id);
  if (out) *out = htCall;
  DRV_REQUESTID req = next_request_id();
  if (request) *request = req;
  std::u16string d = to_wide(dest), g = to_wide(group);
  HDRVCALL hd = nullptr;
  LONG r = this->call(&Entries::TSPI_linePickup, req, rec->hdLine, DWORD{0}, htCall, &hd,
                      dest.empty() ? static_cast<LPCWSTR>(nullptr) : static_cast<LPCWSTR>(d.c_str()),
                      group.empty() ? static_cast<LPCWSTR>(nullptr) : static_cast<LPCWSTR>(g.c_str()));
  bind_call(htCall, r < 0 ? nullptr : hd);
  return r;
}

LONG Host::unpark(DWORD device_id, const std::string &slot, HTAPICALL *out, DRV_REQUESTID *request) {
  auto rec = line(device_id);
  if (!rec) return refused("line " + std::to_string(device_id) + " is not open");
  HTAPICALL htCall = new_call(device_id);
  if (out) *out = htCall;
  DRV_REQUESTID req = next_request_id();
  if (request) *request = req;
  std::u16string s = to_wide(slot);
  HDRVCALL hd = nullptr;
  LONG r = this->call(&Entries::TSPI_lineUnpark, req, rec->hdLine, DWORD{0}, htCall, &hd,
                      static_cast<LPCWSTR>(s.c_str()));
  bind_call(htCall, r < 0 ? nullptr : hd);
  return r;
}

LONG Host::forward(DWORD device_id, DWORD mode, const std::string &dest, DWORD rings, DRV_REQUESTID *request) {
  auto rec = line(device_id);
  if (!rec) return refused("line " + std::to_string(device_id) + " is not open");
  DRV_REQUESTID req = next_request_id();
  if (request) *request = req;
  std::vector<BYTE> buf(512, 0);
  auto *list = reinterpret_cast<LINEFORWARDLIST *>(buf.data());
  if (mode != 0) {
    std::u16string w = to_wide(dest);
    DWORD size = static_cast<DWORD>((w.size() + 1) * 2);
    if (256 + size > buf.size()) return refused("destination too long");
    list->dwTotalSize = static_cast<DWORD>(buf.size());
    list->dwNumEntries = 1;
    list->ForwardList[0].dwForwardMode = mode;
    list->ForwardList[0].dwDestAddressSize = size;
    list->ForwardList[0].dwDestAddressOffset = 256;
    memcpy(buf.data() + 256, w.c_str(), size);
  }
  HDRVCALL consult = nullptr;
  return this->call(&Entries::TSPI_lineForward, req, rec->hdLine, DWORD{1}, DWORD{0},
                    mode != 0 ? list : static_cast<LPLINEFORWARDLIST>(nullptr), rings, static_cast<HTAPICALL>(nullptr),
                    &consult, static_cast<LPLINECALLPARAMS>(nullptr));
}

LONG Host::send_uui(HTAPICALL call, const std::string &uui, DRV_REQUESTID *request) {
  HDRVCALL hd = hd_call(call);
  if (!hd) return refused("no such call");
  DRV_REQUESTID req = next_request_id();
  if (request) *request = req;
  return this->call(&Entries::TSPI_lineSendUserUserInfo, req, hd, static_cast<LPCSTR>(uui.data()),
                    static_cast<DWORD>(uui.size()));
}

LONG Host::release_uui(HTAPICALL call, DRV_REQUESTID *request) {
  HDRVCALL hd = hd_call(call);
  if (!hd) return refused("no such call");
  DRV_REQUESTID req = next_request_id();
  if (request) *request = req;
  return this->call(&Entries::TSPI_lineReleaseUserUserInfo, req, hd);
}

LONG Host::gather(HTAPICALL call, DWORD end_to_end, DWORD count, const std::string &term, DWORD first_ms,
                  DWORD inter_ms) {
  HDRVCALL hd = hd_call(call);
  if (!hd) return refused("no such call");
  auto buf = std::make_shared<std::vector<WCHAR>>(count + 1, 0);
  {
    std::lock_guard<std::mutex> g(buffers().mu);
    buffers().digits[{this, end_to_end}] = buf;
  }
  std::u16string t = to_wide(term);
  return this->call(&Entries::TSPI_lineGatherDigits, hd, end_to_end, DWORD{LINEDIGITMODE_DTMF},
                    count == 0 ? static_cast<LPWSTR>(nullptr) : buf->data(), count,
                    term.empty() ? static_cast<LPCWSTR>(nullptr) : static_cast<LPCWSTR>(t.c_str()), first_ms, inter_ms);
}

void Host::forget_late_buffers() {
  std::lock_guard<std::mutex> g(buffers().mu);
  std::erase_if(buffers().parks, [&](const auto &kv) { return kv.first.first == this; });
  std::erase_if(buffers().digits, [&](const auto &kv) { return kv.first.first == this; });
}

std::size_t Host::late_buffers() {
  std::lock_guard<std::mutex> g(buffers().mu);
  return buffers().parks.size() + buffers().digits.size();
}

std::string Host::gathered(DWORD end_to_end) const {
  std::lock_guard<std::mutex> g(buffers().mu);
  auto it = buffers().digits.find({this, end_to_end});
  return it == buffers().digits.end() ? "" : narrow(it->second->data(), it->second->size());
}

LONG Host::generate_digits(HTAPICALL call, DWORD end_to_end, const std::string &digits) {
  HDRVCALL hd = hd_call(call);
  if (!hd) return refused("no such call");
  std::u16string d = to_wide(digits);
  return this->call(&Entries::TSPI_lineGenerateDigits, hd, end_to_end, DWORD{LINEDIGITMODE_DTMF},
                    static_cast<LPCWSTR>(d.c_str()), DWORD{0});
}

LONG Host::generate_tone(HTAPICALL call, DWORD end_to_end, DWORD mode, DWORD duration_ms) {
  HDRVCALL hd = hd_call(call);
  if (!hd) return refused("no such call");
  return this->call(&Entries::TSPI_lineGenerateTone, hd, end_to_end, mode, duration_ms, DWORD{0},
                    static_cast<LPLINEGENERATETONE>(nullptr));
}

LONG Host::monitor_digits(HTAPICALL call, bool on) {
  HDRVCALL hd = hd_call(call);
  if (!hd) return refused("no such call");
  return this->call(&Entries::TSPI_lineMonitorDigits, hd, on ? DWORD{LINEDIGITMODE_DTMF} : DWORD{0});
}

}  // namespace host
