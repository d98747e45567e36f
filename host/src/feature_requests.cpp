// The console's devspec and treatment commands.
#include "host/feature_requests.h"

#include <charconv>
#include <cstdio>
#include <deque>
#include <mutex>

#include "host/events.h"
#include "host/names.h"

namespace host {
namespace {

bool number(const std::string &s, DWORD *out) {
  if (s.empty()) return false;
  unsigned long long v = 0;
  const char *b = s.data(), *e = s.data() + s.size();
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) b += 2, base = 16;
  auto [p, ec] = std::from_chars(b, e, v, base);
  if (ec != std::errc() || p != e || v > 0xFFFFFFFFull) return false;
  *out = static_cast<DWORD>(v);
  return true;
}

// TAPI hands the block back with the completion: the host keeps the
// recent ones alive past the call.
std::mutex g_blocks_mu;
std::deque<std::vector<BYTE>> g_blocks;

std::string completion_text(Host &host, LONG r, int wait_ms) {
  if (r <= 0) return "";
  auto done = host.wait_completion(static_cast<DRV_REQUESTID>(r), wait_ms);
  return done ? "\ncompletion: " + error_name(*done) : "\ncompletion: none yet";
}

bool call_of(Host &host, const std::string &s, HTAPICALL *call, HDRVCALL *hd) {
  DWORD n = 0;
  if (!number(s, &n)) return false;
  *call = call_handle(n);
  *hd = host.hd_call(*call);
  return *hd != nullptr;
}

std::string devspec(Host &host, const std::vector<std::string> &a, int wait_ms) {
  const std::string usage = "usage: devspec <line> [call] <text> [size n]";
  std::size_t k = 1;
  DWORD line = 0;
  if (a.size() < 3 || !number(a[k++], &line)) return "error: " + usage;
  auto rec = host.line(line);
  if (!rec) return "error: line " + a[1] + " is not open";
  HTAPICALL call = nullptr;
  HDRVCALL hd = nullptr;
  DWORD n = 0;
  if (a.size() > k + 1 && number(a[k], &n) && a[k + 1] != "size") {
    if (!call_of(host, a[k], &call, &hd)) return "error: no call " + a[k] + " (see 'calls')";
    k++;
  }
  std::string bytes;
  if (!unescape_bytes(a[k++], &bytes)) return "error: bad escape in '" + a[k - 1] + "'";
  DWORD size = static_cast<DWORD>(bytes.size());
  if (k < a.size()) {
    if (a.size() != k + 2 || a[k] != "size" || !number(a[k + 1], &size) || size > 65536) return "error: " + usage;
  }
  std::vector<BYTE> *block;
  {
    std::lock_guard<std::mutex> g(g_blocks_mu);
    g_blocks.emplace_back(std::max<std::size_t>(size, bytes.size()), 0);
    if (g_blocks.size() > 64) g_blocks.pop_front();
    block = &g_blocks.back();
  }
  std::copy(bytes.begin(), bytes.end(), block->begin());
  DRV_REQUESTID req = host.next_request_id();
  LONG r = host.call(&Entries::TSPI_lineDevSpecific, req, rec->hdLine, DWORD{0}, hd,
                     static_cast<LPVOID>(block->data()), size);
  std::string out = "TSPI_lineDevSpecific: " + (r > 0 ? "sent as request " + std::to_string(r) : error_name(r));
  out += completion_text(host, r, wait_ms);
  std::lock_guard<std::mutex> g(g_blocks_mu);
  out += "\nblock: " + hex_bytes(block->data(), size);
  return out;
}

std::string treatment(Host &host, const std::vector<std::string> &a, int wait_ms) {
  HTAPICALL call = nullptr;
  HDRVCALL hd = nullptr;
  DWORD value = 0;
  if (a.size() != 3 || !number(a[2], &value)) return "error: usage: treatment <call> <value>";
  if (!call_of(host, a[1], &call, &hd)) return "error: no call " + a[1] + " (see 'calls')";
  DRV_REQUESTID req = host.next_request_id();
  LONG r = host.call(&Entries::TSPI_lineSetCallTreatment, req, hd, value);
  return "TSPI_lineSetCallTreatment: " + (r > 0 ? "sent as request " + std::to_string(r) : error_name(r)) +
         completion_text(host, r, wait_ms);
}

}  // namespace

bool unescape_bytes(const std::string &t, std::string *out) {
  out->clear();
  for (std::size_t i = 0; i < t.size(); i++) {
    if (t[i] != '\\') {
      out->push_back(t[i]);
      continue;
    }
    if (++i >= t.size()) return false;
    switch (t[i]) {
      case '\\': out->push_back('\\'); break;
      case '0': out->push_back('\0'); break;
      case 'n': out->push_back('\n'); break;
      case 't': out->push_back('\t'); break;
      case 's': out->push_back(' '); break;
      case 'x': {
        if (i + 2 >= t.size()) return false;
        unsigned v = 0;
        auto [p, ec] = std::from_chars(t.data() + i + 1, t.data() + std::min(t.size(), i + 3), v, 16);
        if (ec != std::errc() || p != t.data() + i + 3) return false;
        out->push_back(static_cast<char>(v));
        i += 2;
        break;
      }
      default: return false;
    }
  }
  return true;
}

std::string hex_bytes(const void *data, std::size_t n) {
  std::string s;
  const BYTE *b = static_cast<const BYTE *>(data);
  char two[4];
  for (std::size_t i = 0; i < n; i++) {
    std::snprintf(two, sizeof two, i == 0 ? "%02x" : " %02x", b[i]);
    s += two;
  }
  return s;
}

std::optional<std::string> run_feature_command(Host &host, const std::vector<std::string> &a, int wait_ms) {
  if (a.empty()) return std::nullopt;
  if (a[0] == "devspec") return devspec(host, a, wait_ms);
  if (a[0] == "treatment") return treatment(host, a, wait_ms);
  return std::nullopt;
}

}  // namespace host
