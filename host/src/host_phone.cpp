// The phone family of the host beyond open, close, capabilities and status:
// the status-message masks, the queries, the set requests and the
// device-specific commands of an open phone.
#include <cstring>

#include "host/host.h"

namespace host {
namespace {

// Ceiling in bytes, 1 MiB, on a regrown query buffer, so a size reported by the provider cannot
// cause a larger allocation.
constexpr DWORD kMaxPhoneQuery = 1u << 20;

// Turns each char into one UTF-16 unit without decoding, so a multibyte UTF-8 character is not
// combined.
std::u16string Wide(const std::string &s) { return std::u16string(s.begin(), s.end()); }

}  // namespace

// Runs fn once, then once more if the buffer proved too small, so fn must be safe to repeat. The
// buffer's size after the first call decides; a second shortfall is left to the caller.
LONG Host::phone_query(TapiBuffer &buf, const std::function<LONG(void *)> &fn) {
  LONG r = fn(buf.data());
  // Success counts too, because TAPI can return 0 with only the fixed part filled and the needed
  // size raised. With a total of 256 and 400 needed it retries; with 2 MiB needed the first result
  // stands.
  bool grow = (r == 0 || r == PHONEERR_STRUCTURETOOSMALL) && buf.needed_size() > buf.total_size() &&
              buf.needed_size() <= kMaxPhoneQuery;
  if (grow) {
    buf.reset(buf.needed_size());
    // The pointer is fetched again after the reset, which is why fn takes it as a parameter
    // instead of capturing it.
    r = fn(buf.data());
  }
  return r;
}

// Declares rec in the calling method and returns from that method when the phone is not open. It
// expands to several statements, so it cannot be the unbraced body of an if.
#define OPEN_PHONE(rec)                                                                           \
  auto rec = phone(device_id);                                                                    \
  if (!rec) return refused("phone " + std::to_string(device_id) + " is not open")

LONG Host::phone_set_status_messages(DWORD device_id, DWORD states, DWORD modes, DWORD bstates) {
  OPEN_PHONE(rec);
  return call(&Entries::TSPI_phoneSetStatusMessages, rec->hdPhone, states, modes, bstates);
}

LONG Host::phone_button_info(DWORD device_id, DWORD button, TapiBuffer &info) {
  OPEN_PHONE(rec);
  return phone_query(info, [&](void *p) {
    return call(&Entries::TSPI_phoneGetButtonInfo, rec->hdPhone, button, static_cast<LPPHONEBUTTONINFO>(p));
  });
}

LONG Host::phone_display(DWORD device_id, TapiBuffer &display) {
  OPEN_PHONE(rec);
  return phone_query(display, [&](void *p) {
    return call(&Entries::TSPI_phoneGetDisplay, rec->hdPhone, static_cast<LPVARSTRING>(p));
  });
}

// The answer is a single DWORD, so no buffer sizing through phone_query is needed; lamp and volume
// work the same way.
LONG Host::phone_hook_switch(DWORD device_id, DWORD *devices) {
  OPEN_PHONE(rec);
  return call(&Entries::TSPI_phoneGetHookSwitch, rec->hdPhone, devices);
}

LONG Host::phone_lamp(DWORD device_id, DWORD button, DWORD *mode) {
  OPEN_PHONE(rec);
  return call(&Entries::TSPI_phoneGetLamp, rec->hdPhone, button, mode);
}

LONG Host::phone_volume(DWORD device_id, DWORD device, DWORD *volume) {
  OPEN_PHONE(rec);
  return call(&Entries::TSPI_phoneGetVolume, rec->hdPhone, device, volume);
}

LONG Host::phone_id(DWORD device_id, const std::string &device_class, TapiBuffer &id) {
  OPEN_PHONE(rec);
  // Kept outside the lambda so the pointer stays valid for both possible calls.
  std::u16string cls = Wide(device_class);
  return phone_query(id, [&](void *p) {
    return call(&Entries::TSPI_phoneGetID, rec->hdPhone, static_cast<LPVARSTRING>(p),
                reinterpret_cast<LPCWSTR>(cls.c_str()), static_cast<HANDLE>(nullptr));
  });
}

// Addresses the device by id rather than by handle, so the phone need not be open.
LONG Host::phone_icon(DWORD device_id, const std::string &device_class, HICON *icon) {
  std::u16string cls = Wide(device_class);
  return call(&Entries::TSPI_phoneGetIcon, device_id, reinterpret_cast<LPCWSTR>(cls.c_str()), icon);
}

LONG Host::phone_extension_id(DWORD device_id, PHONEEXTENSIONID *id) {
  auto rec = phone(device_id);
  // An open phone uses the version in its record; otherwise the configured one applies.
  DWORD version = rec ? rec->version : options_.tspi_version;
  return call(&Entries::TSPI_phoneGetExtensionID, device_id, version, id);
}

LONG Host::phone_negotiate_ext_version(DWORD device_id, DWORD low, DWORD high, DWORD *version) {
  auto rec = phone(device_id);
  DWORD tspi = rec ? rec->version : options_.tspi_version;
  return call(&Entries::TSPI_phoneNegotiateExtVersion, device_id, tspi, low, high, version);
}

LONG Host::phone_select_ext_version(DWORD device_id, DWORD version) {
  OPEN_PHONE(rec);
  return call(&Entries::TSPI_phoneSelectExtVersion, rec->hdPhone, version);
}

// Packs one block: the fixed structure, then the text, then the data. For "Hold" and 3 data bytes,
// with S the structure size, text starts at S, data at S + 8 and the content ends at S + 11.
LONG Host::phone_set_button_info(DWORD device_id, DWORD button, DWORD function, const std::string &text,
                                 const std::string &data, DRV_REQUESTID *request) {
  OPEN_PHONE(rec);
  std::u16string wide = Wide(text);
  DWORD tsize = static_cast<DWORD>(wide.size() * 2);
  // 64-bit elements align the structure, and their zero initialisation leaves unset fields at 0.
  // The division is rounded up with room to spare.
  std::vector<std::uint64_t> store((sizeof(PHONEBUTTONINFO) + tsize + data.size() + 16) / 8 + 1);
  auto *bi = reinterpret_cast<PHONEBUTTONINFO *>(store.data());
  bi->dwTotalSize = static_cast<DWORD>(store.size() * 8);
  bi->dwButtonFunction = function;
  bi->dwButtonTextSize = tsize;
  bi->dwButtonTextOffset = sizeof(PHONEBUTTONINFO);
  memcpy(reinterpret_cast<BYTE *>(bi) + bi->dwButtonTextOffset, wide.data(), tsize);
  bi->dwDevSpecificSize = static_cast<DWORD>(data.size());
  bi->dwDevSpecificOffset = bi->dwButtonTextOffset + tsize;
  memcpy(reinterpret_cast<BYTE *>(bi) + bi->dwDevSpecificOffset, data.data(), data.size());
  DRV_REQUESTID req = next_request_id();
  // Stored before the call, since the completion may arrive before the call returns. It stays set
  // even if the call fails.
  if (request) *request = req;
  return call(&Entries::TSPI_phoneSetButtonInfo, req, rec->hdPhone, button, bi);
}

LONG Host::phone_set_display(DWORD device_id, DWORD row, DWORD column, const std::string &bytes,
                             DRV_REQUESTID *request) {
  OPEN_PHONE(rec);
  // The display data are bytes, passed in TAPI's wide-string parameter.
  std::vector<std::uint16_t> store(bytes.size() / 2 + 2, 0);
  memcpy(store.data(), bytes.data(), bytes.size());
  DRV_REQUESTID req = next_request_id();
  if (request) *request = req;
  // The size is in bytes, not wide characters: 5 bytes sit in 4 units, and 5 is passed.
  return call(&Entries::TSPI_phoneSetDisplay, req, rec->hdPhone, row, column,
              reinterpret_cast<LPCWSTR>(store.data()), static_cast<DWORD>(bytes.size()));
}

LONG Host::phone_set_hook_switch(DWORD device_id, DWORD devices, DWORD mode, DRV_REQUESTID *request) {
  OPEN_PHONE(rec);
  DRV_REQUESTID req = next_request_id();
  if (request) *request = req;
  return call(&Entries::TSPI_phoneSetHookSwitch, req, rec->hdPhone, devices, mode);
}

LONG Host::phone_set_lamp(DWORD device_id, DWORD button, DWORD mode, DRV_REQUESTID *request) {
  OPEN_PHONE(rec);
  // Reached only for an open phone, so a refusal uses up no request id and leaves *request
  // untouched.
  DRV_REQUESTID req = next_request_id();
  if (request) *request = req;
  return call(&Entries::TSPI_phoneSetLamp, req, rec->hdPhone, button, mode);
}

LONG Host::phone_set_ring(DWORD device_id, DWORD mode, DWORD volume, DRV_REQUESTID *request) {
  OPEN_PHONE(rec);
  DRV_REQUESTID req = next_request_id();
  if (request) *request = req;
  return call(&Entries::TSPI_phoneSetRing, req, rec->hdPhone, mode, volume);
}

LONG Host::phone_set_volume(DWORD device_id, DWORD device, DWORD volume, DRV_REQUESTID *request) {
  OPEN_PHONE(rec);
  DRV_REQUESTID req = next_request_id();
  if (request) *request = req;
  return call(&Entries::TSPI_phoneSetVolume, req, rec->hdPhone, device, volume);
}

LONG Host::phone_dev_specific(DWORD device_id, std::string &params, DRV_REQUESTID *request) {
  OPEN_PHONE(rec);
  std::vector<char> block(params.begin(), params.end());
  // Gives empty params a valid pointer too; the extra byte is not counted in the size passed.
  block.push_back('\0');
  DRV_REQUESTID req = next_request_id();
  if (request) *request = req;
  LONG r = call(&Entries::TSPI_phoneDevSpecific, req, rec->hdPhone, static_cast<LPVOID>(block.data()),
                static_cast<DWORD>(params.size()));
  // Copies back what the provider wrote during the call, whatever the result, keeping the original
  // length.
  params.assign(block.data(), params.size());
  return r;
}

#undef OPEN_PHONE

}  // namespace host
