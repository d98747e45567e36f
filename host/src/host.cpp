// The host: loading and binding a provider, the call wrappers, and the
// callbacks that feed the record.
#include "host/host.h"

#include "dialog_instances.h"

#include <win32/errors.h>
#include <win32/kernel.h>
#include <win32/text.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>

namespace host {

struct HostCore {
  EventLog log;
  Ledger ledger;
  mutable std::mutex mutex;
  std::map<DWORD, LineRecord> lines;
  std::map<DWORD, PhoneRecord> phones;
  std::map<HTAPICALL, CallRecord> calls;
  std::vector<DialogRecord> dialogs;
  DWORD next_call = 1;
  DWORD next_dialog = 1;
  int refuse_newcall = 0;  // LINE_NEWCALLs still to answer with no handle
  std::atomic<DRV_REQUESTID> next_request{1};
  DWORD num_lines = 0;
  DWORD num_phones = 0;
  DWORD tspi_options = 0;
  int init_count = 0;
  DWORD permanent_provider_id = 0;
  TSPI_PROVIDERGENERICDIALOGDATA generic_dialog_data = nullptr;
  TSPI_PROVIDERFREEDIALOGINSTANCE free_dialog_instance = nullptr;
  std::string last_error;
  std::shared_ptr<DialogInstances> dialog_runs;
};

namespace {

// The Host whose provider is loaded. The callbacks take a reference under the
// mutex, so a record stays alive while a provider thread writes into it.
std::mutex &active_mutex() {
  static auto *m = new std::mutex;
  return *m;
}
std::shared_ptr<HostCore> &active_slot() {
  static auto *p = new std::shared_ptr<HostCore>;
  return *p;
}
std::atomic<std::uint64_t> g_stray{0};

std::shared_ptr<HostCore> active() {
  std::lock_guard<std::mutex> lock(active_mutex());
  std::shared_ptr<HostCore> core = active_slot();
  if (!core) ++g_stray;
  return core;
}

// Provider data copied into a record is capped: a wrong size from a faulty
// provider must not make the host read far beyond the block.
constexpr DWORD kMaxCopy = 1u << 20;

std::vector<unsigned char> copy_bytes(const void *p, DWORD_PTR size) {
  if (!p || size == 0) return {};
  if (size > kMaxCopy) size = kMaxCopy;
  const auto *b = static_cast<const unsigned char *>(p);
  return std::vector<unsigned char>(b, b + size);
}

const HPROVIDER kProviderHandle = reinterpret_cast<HPROVIDER>(static_cast<std::uintptr_t>(0x50524F56ull << 32 | 1));

struct EntryName {
  std::size_t offset;
  const char *name;
};

#define HOST_ENTRY_NAME(type, name) {offsetof(Entries, name), #name},
const EntryName kEntryNames[] = {HOST_TSPI_ENTRIES(HOST_ENTRY_NAME)};
#undef HOST_ENTRY_NAME

constexpr DWORD kMaxQuerySize = 1u << 20;

}  // namespace

// ---------------------------------------------------------------- text

// TAPI's strings are UTF-16; the host prints UTF-8. The platform's own
// conversions serve, so the host cannot disagree with what the provider sees.
std::u16string to_wide(const std::string &s) {
  if (s.empty()) return std::u16string();
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  if (n <= 0) return std::u16string();
  std::u16string out(static_cast<std::size_t>(n), u'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), reinterpret_cast<LPWSTR>(out.data()), n);
  return out;
}

std::string from_wide(const char16_t *t, std::size_t max_chars) {
  if (!t) return std::string();
  std::size_t len = 0;
  while (len < max_chars && t[len]) ++len;
  if (len == 0) return std::string();
  int n = WideCharToMultiByte(CP_UTF8, 0, reinterpret_cast<LPCWSTR>(t), static_cast<int>(len), nullptr, 0, nullptr,
                              nullptr);
  if (n <= 0) return std::string();
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, reinterpret_cast<LPCWSTR>(t), static_cast<int>(len), out.data(), n, nullptr, nullptr);
  return out;
}

// ---------------------------------------------------------------- TapiBuffer

void TapiBuffer::reset(DWORD size) {
  if (size < 12) size = 12;
  size_ = size;
  words_.assign((size + 7) / 8, 0);
  std::memcpy(words_.data(), &size, sizeof size);
}

DWORD TapiBuffer::header(int i) const {
  DWORD v;
  std::memcpy(&v, reinterpret_cast<const char *>(words_.data()) + 4 * i, sizeof v);
  return v;
}

std::string TapiBuffer::wide_text(DWORD size, DWORD offset) const {
  DWORD used = used_size() < size_ ? used_size() : size_;
  if (size == 0 || offset > used || size > used - offset) return {};
  std::u16string w(size / 2, u'\0');
  std::memcpy(w.data(), reinterpret_cast<const char *>(words_.data()) + offset, (size / 2) * 2);
  return from_wide(w.c_str(), w.size());
}

std::string TapiBuffer::ascii_text(DWORD size, DWORD offset) const {
  DWORD used = used_size() < size_ ? used_size() : size_;
  if (size == 0 || offset > used || size > used - offset) return {};
  const char *p = reinterpret_cast<const char *>(words_.data()) + offset;
  return std::string(p, strnlen(p, size));
}

// ---------------------------------------------------------------- Host

Host::Host(HostOptions options) : options_(options), core_(std::make_shared<HostCore>()) {
  std::weak_ptr<HostCore> weak = core_;
  DialogInstances::Hooks hooks;
  hooks.log = [weak](Event e) {
    if (auto core = weak.lock()) core->log.add(std::move(e));
  };
  hooks.free_instance = [weak](HDRVDIALOGINSTANCE hd) -> LONG {
    auto core = weak.lock();
    if (!core) return LINEERR_OPERATIONFAILED;
    TSPI_PROVIDERFREEDIALOGINSTANCE fn;
    {
      std::lock_guard<std::mutex> lock(core->mutex);
      fn = core->free_dialog_instance;
    }
    LONG r = fn ? fn(hd) : LINEERR_OPERATIONUNAVAIL;
    if (r == 0) {
      std::lock_guard<std::mutex> lock(core->mutex);
      std::erase_if(core->dialogs, [&](const DialogRecord &d) { return d.hdDlgInst == hd; });
    }
    return r;
  };
  core_->dialog_runs = std::make_shared<DialogInstances>(std::move(hooks));
}

Host::~Host() { unload(); }

void Host::set_error(const std::string &why) {
  std::lock_guard<std::mutex> lock(core_->mutex);
  core_->last_error = why;
}

std::string Host::last_error() const {
  std::lock_guard<std::mutex> lock(core_->mutex);
  return core_->last_error;
}

LONG Host::not_exported(const char *name) {
  set_error(module_ ? std::string(name) + " is not exported by the provider" : "no provider loaded");
  return kNotExported;
}

LONG Host::refused(const std::string &why) {
  set_error(why);
  return kHostRefused;
}

const char *Host::name_of(std::size_t offset) {
  for (const EntryName &e : kEntryNames)
    if (e.offset == offset) return e.name;
  return "?";
}

bool Host::load(const std::string &path) {
  if (module_) {
    set_error("a provider is already loaded (" + path_ + ")");
    return false;
  }
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(path, ec);
  if (ec || !std::filesystem::is_regular_file(abs, ec)) {
    set_error(path + ": no such file");
    return false;
  }
  {
    // The record lives as long as the Host and goes on across loads; what the
    // host knew of the previous provider's devices does not.
    std::lock_guard<std::mutex> lock(core_->mutex);
    core_->permanent_provider_id = options_.permanent_provider_id;
    core_->lines.clear();
    core_->phones.clear();
    core_->calls.clear();
    core_->dialogs.clear();
    core_->num_lines = core_->num_phones = core_->tspi_options = 0;
    core_->init_count = 0;
  }
  core_->ledger.reset();
  {
    std::lock_guard<std::mutex> lock(active_mutex());
    if (active_slot()) {
      set_error("another host in this process has a provider loaded");
      return false;
    }
    active_slot() = core_;  // DllMain may already start threads that call back
  }
  HMODULE m = LoadLibraryA(abs.c_str());
  if (!m) {
    DWORD err = GetLastError();
    {
      std::lock_guard<std::mutex> lock(active_mutex());
      active_slot().reset();
    }
    set_error(path + (err == ERROR_DLL_INIT_FAILED ? ": the library's DllMain refused to load"
                                                   : ": the library cannot be loaded (see the linker's message)"));
    return false;
  }
  module_ = m;
  path_ = abs.string();
  fn_ = Entries{};
  // A pointer to `void(void)` converts to any function type without a warning.
#define HOST_BIND(type, name) \
  fn_.name = reinterpret_cast<type>(reinterpret_cast<void (*)(void)>(GetProcAddress(m, #name)));
  HOST_TSPI_ENTRIES(HOST_BIND)
#undef HOST_BIND
  std::lock_guard<std::mutex> lock(core_->mutex);
  core_->generic_dialog_data = fn_.TSPI_providerGenericDialogData;
  core_->free_dialog_instance = fn_.TSPI_providerFreeDialogInstance;
  return true;
}

void Host::unload() {
  if (!module_) return;
  // The provider's dialogs end before the provider goes.
  if (core_->dialog_runs) core_->dialog_runs->join_all();
  {
    std::lock_guard<std::mutex> lock(active_mutex());
    if (active_slot() == core_) active_slot().reset();
  }
  fn_ = Entries{};
  {
    std::lock_guard<std::mutex> lock(core_->mutex);
    core_->generic_dialog_data = nullptr;
    core_->free_dialog_instance = nullptr;
    core_->lines.clear();
    core_->phones.clear();
    core_->calls.clear();
  }
  FreeLibrary(module_);
  module_ = nullptr;
  // Kept by the host's address, they would outlive it and be taken for the
  // buffers of a host made later at that address.
  forget_late_buffers();
}

bool Host::loaded() const { return module_ != nullptr; }

void *Host::symbol(const char *name) const {
  if (!module_ || !name) return nullptr;
  return reinterpret_cast<void *>(GetProcAddress(module_, name));
}

std::vector<std::string> Host::entry_names() {
  std::vector<std::string> out;
  for (const EntryName &e : kEntryNames) out.push_back(e.name);
  return out;
}

namespace {
bool bound(const Entries &fn, std::size_t offset) {
  void *p = nullptr;
  std::memcpy(&p, reinterpret_cast<const char *>(&fn) + offset, sizeof p);
  return p != nullptr;
}
}  // namespace

std::vector<std::string> Host::exported_names() const {
  std::vector<std::string> out;
  for (const EntryName &e : kEntryNames)
    if (bound(fn_, e.offset)) out.push_back(e.name);
  return out;
}

std::vector<std::string> Host::missing_names() const {
  std::vector<std::string> out;
  for (const EntryName &e : kEntryNames)
    if (!bound(fn_, e.offset)) out.push_back(e.name);
  return out;
}

bool Host::exports(const std::string &name) const {
  for (const EntryName &e : kEntryNames)
    if (name == e.name) return bound(fn_, e.offset);
  return false;
}

DRV_REQUESTID Host::next_request_id() { return core_->next_request++; }

namespace {

void log_breach(HostCore &core, const Breach &b) {
  Event e;
  e.kind = EventKind::Breach;
  e.msg = b.msg;
  e.htCall = b.htCall;
  e.request_id = b.request;
  e.text = b.text;
  core.log.add(std::move(e));
}

}  // namespace

void Host::entry_begins(EntryArgs &args) {
  args.asynchronous = is_asynchronous(args.entry);
  core_->ledger.entry_called(args);
}

void Host::entry_ends(const EntryArgs &args, LONG result) {
  std::vector<Breach> breaches;
  std::vector<EndedRequest> ended = core_->ledger.entry_returned(args, result, &breaches);
  for (const Breach &b : breaches) log_breach(*core_, b);
  // The requests TAPI ends itself are completed to whoever waits for them,
  // as TAPI tells its applications.
  for (const EndedRequest &r : ended) {
    Event e;
    e.kind = EventKind::Completion;
    e.request_id = r.id;
    e.result = r.result;
    e.by_host = true;
    e.text = r.entry + " " + r.why;
    core_->log.add(std::move(e));
  }
}

void Host::note_request(DRV_REQUESTID request_id, DWORD device_id) {
  auto rec = line(device_id);
  EntryArgs args = entry_args("a request written by the test", request_id, rec ? rec->hdLine : nullptr);
  args.asynchronous = true;
  core_->ledger.entry_called(args);
  core_->ledger.entry_returned(args, static_cast<LONG>(request_id), nullptr);
}

void Host::note_call(HTAPICALL htCall, HDRVCALL hdCall, DWORD device_id) {
  core_->ledger.call_announced(htCall, hdCall, device_id);
}

const Ledger &Host::ledger() const { return core_->ledger; }
std::vector<Breach> Host::breaches() const { return core_->ledger.breaches(); }
std::size_t Host::breach_count() const { return core_->ledger.breach_count(); }

EventLog &Host::log() { return core_->log; }
std::vector<Event> Host::events(std::uint64_t after) const { return core_->log.snapshot(after); }

std::optional<Event> Host::wait_for(const EventPredicate &pred, int timeout_ms, std::uint64_t after) const {
  return core_->log.wait_for(pred, timeout_ms, after);
}

std::optional<LONG> Host::wait_completion(DRV_REQUESTID request_id, int timeout_ms) const {
  auto e = core_->log.wait_for(completion_of(request_id), timeout_ms);
  if (!e) return std::nullopt;
  return e->result;
}

LONG Host::query(TapiBuffer &buf, const std::function<LONG(void *)> &fn) {
  LONG r = fn(buf.data());
  if (r == 0 && buf.needed_size() > buf.total_size() && buf.needed_size() <= kMaxQuerySize) {
    buf.reset(buf.needed_size());
    r = fn(buf.data());
  }
  return r;
}

// ---------------------------------------------------------------- provider family

HPROVIDER Host::provider_handle() const { return kProviderHandle; }

LONG Host::negotiate_init_version(DWORD *version) {
  DWORD v = 0;
  LONG r = call(&Entries::TSPI_lineNegotiateTSPIVersion, kInitializeNegotiation, options_.low_version,
                options_.high_version, &v);
  if (version) *version = v;
  return r;
}

LONG Host::enum_devices() {
  DWORD lines = 0, phones = 0;
  LONG r = call(&Entries::TSPI_providerEnumDevices, options_.permanent_provider_id, &lines, &phones,
                provider_handle(), &line_create_proc, &phone_create_proc);
  if (r == 0) {
    std::lock_guard<std::mutex> lock(core_->mutex);
    core_->num_lines = lines;
    core_->num_phones = phones;
  }
  return r;
}

LONG Host::init(DWORD tspi_version) {
  DWORD version = tspi_version ? tspi_version : options_.tspi_version;
  DWORD lines = num_lines(), phones = num_phones();
  DWORD tspi_opts = 0;
  {
    std::lock_guard<std::mutex> lock(core_->mutex);
    core_->permanent_provider_id = options_.permanent_provider_id;
  }
  LONG r = call(&Entries::TSPI_providerInit, version, options_.permanent_provider_id, options_.line_id_base,
                options_.phone_id_base, static_cast<DWORD_PTR>(lines), static_cast<DWORD_PTR>(phones),
                &completion_proc, &tspi_opts);
  std::lock_guard<std::mutex> lock(core_->mutex);
  core_->tspi_options = tspi_opts;
  if (r == 0) ++core_->init_count;
  return r;
}

LONG Host::shutdown(DWORD tspi_version) {
  LONG r = call(&Entries::TSPI_providerShutdown, tspi_version ? tspi_version : options_.tspi_version,
                options_.permanent_provider_id);
  // LINEERR_REINIT: the provider has shut down and asks to be initialised
  // again (its link was lost); the instance is over all the same.
  std::lock_guard<std::mutex> lock(core_->mutex);
  if ((r == 0 || r == LINEERR_REINIT) && core_->init_count > 0) --core_->init_count;
  return r;
}

int Host::init_count() const {
  std::lock_guard<std::mutex> lock(core_->mutex);
  return core_->init_count;
}

DWORD Host::num_lines() const {
  std::lock_guard<std::mutex> lock(core_->mutex);
  return core_->num_lines;
}

DWORD Host::num_phones() const {
  std::lock_guard<std::mutex> lock(core_->mutex);
  return core_->num_phones;
}

DWORD Host::tspi_options() const {
  std::lock_guard<std::mutex> lock(core_->mutex);
  return core_->tspi_options;
}

LONG Host::create_line_device(DWORD_PTR temp_id, DWORD *device_id) {
  DWORD id = options_.line_id_base + num_lines();
  if (device_id) *device_id = id;
  LONG r = call(&Entries::TSPI_providerCreateLineDevice, temp_id, id);
  if (r == 0) {
    std::lock_guard<std::mutex> lock(core_->mutex);
    ++core_->num_lines;
  }
  return r;
}

LONG Host::create_phone_device(DWORD_PTR temp_id, DWORD *device_id) {
  DWORD id = options_.phone_id_base + num_phones();
  if (device_id) *device_id = id;
  LONG r = call(&Entries::TSPI_providerCreatePhoneDevice, temp_id, id);
  if (r == 0) {
    std::lock_guard<std::mutex> lock(core_->mutex);
    ++core_->num_phones;
  }
  return r;
}

LONG Host::generic_dialog_data(DWORD_PTR object_id, DWORD object_type, void *params, DWORD size) {
  return call(&Entries::TSPI_providerGenericDialogData, object_id, object_type, params, size);
}

LONG Host::ui_identify(std::string *ui_library) {
  WCHAR name[MAX_PATH + 1] = {};
  LONG r = call(&Entries::TSPI_providerUIIdentify, name);
  if (ui_library) *ui_library = from_wide(name, MAX_PATH);
  return r;
}

LONG Host::free_dialog_instance(HDRVDIALOGINSTANCE hdDlgInst) {
  LONG r = call(&Entries::TSPI_providerFreeDialogInstance, hdDlgInst);
  if (r == 0) {
    std::lock_guard<std::mutex> lock(core_->mutex);
    std::erase_if(core_->dialogs, [&](const DialogRecord &d) { return d.hdDlgInst == hdDlgInst; });
  }
  return r;
}

std::vector<DialogRecord> Host::dialogs() const {
  std::lock_guard<std::mutex> lock(core_->mutex);
  return core_->dialogs;
}

// ---------------------------------------------------------------- line family

LONG Host::negotiate_line_version(DWORD device_id, DWORD *version) {
  DWORD v = 0;
  LONG r = call(&Entries::TSPI_lineNegotiateTSPIVersion, device_id, options_.low_version, options_.high_version, &v);
  if (version) *version = v;
  return r;
}

LONG Host::open_line(DWORD device_id, DWORD version) {
  if (!version) {
    if (fn_.TSPI_lineNegotiateTSPIVersion) {
      LONG r = negotiate_line_version(device_id, &version);
      if (r != 0) return r;
    } else {
      version = options_.tspi_version;
    }
  }
  HDRVLINE hd = nullptr;
  LONG r = call(&Entries::TSPI_lineOpen, device_id, line_handle(device_id), &hd, version, &line_event_proc);
  if (r == 0) {
    std::lock_guard<std::mutex> lock(core_->mutex);
    core_->lines[device_id] = LineRecord{device_id, hd, version};
  }
  return r;
}

LONG Host::close_line(DWORD device_id) {
  auto rec = line(device_id);
  if (!rec) return refused("line " + std::to_string(device_id) + " is not open");
  // As the telephony service does: the line's calls are closed first.
  for (const CallRecord &c : calls())
    if (c.device_id == device_id && fn_.TSPI_lineCloseCall) close_call(c.htCall);
  LONG r = call(&Entries::TSPI_lineClose, rec->hdLine);
  // The telephony service lets go of a closed line whatever the provider
  // answers (after a lost link it refuses): the handle is not used again.
  std::lock_guard<std::mutex> lock(core_->mutex);
  if (r != kNotExported) core_->lines.erase(device_id);
  return r;
}

std::optional<LineRecord> Host::line(DWORD device_id) const {
  std::lock_guard<std::mutex> lock(core_->mutex);
  auto it = core_->lines.find(device_id);
  if (it == core_->lines.end()) return std::nullopt;
  return it->second;
}

std::vector<LineRecord> Host::open_lines() const {
  std::lock_guard<std::mutex> lock(core_->mutex);
  std::vector<LineRecord> out;
  for (auto &[id, rec] : core_->lines) out.push_back(rec);
  return out;
}

LONG Host::line_dev_caps(DWORD device_id, TapiBuffer &caps) {
  auto rec = line(device_id);
  DWORD version = rec ? rec->version : options_.tspi_version;
  return query(caps, [&](void *p) {
    return call(&Entries::TSPI_lineGetDevCaps, device_id, version, DWORD{0}, static_cast<LPLINEDEVCAPS>(p));
  });
}

LONG Host::address_caps(DWORD device_id, DWORD address_id, TapiBuffer &caps) {
  auto rec = line(device_id);
  DWORD version = rec ? rec->version : options_.tspi_version;
  return query(caps, [&](void *p) {
    return call(&Entries::TSPI_lineGetAddressCaps, device_id, address_id, version, DWORD{0},
                static_cast<LPLINEADDRESSCAPS>(p));
  });
}

LONG Host::line_dev_status(DWORD device_id, TapiBuffer &status) {
  auto rec = line(device_id);
  if (!rec) return refused("line " + std::to_string(device_id) + " is not open");
  return query(status, [&](void *p) {
    return call(&Entries::TSPI_lineGetLineDevStatus, rec->hdLine, static_cast<LPLINEDEVSTATUS>(p));
  });
}

LONG Host::address_status(DWORD device_id, DWORD address_id, TapiBuffer &status) {
  auto rec = line(device_id);
  if (!rec) return refused("line " + std::to_string(device_id) + " is not open");
  return query(status, [&](void *p) {
    return call(&Entries::TSPI_lineGetAddressStatus, rec->hdLine, address_id, static_cast<LPLINEADDRESSSTATUS>(p));
  });
}

LONG Host::set_status_messages(DWORD device_id, DWORD line_states, DWORD address_states) {
  auto rec = line(device_id);
  if (!rec) return refused("line " + std::to_string(device_id) + " is not open");
  return call(&Entries::TSPI_lineSetStatusMessages, rec->hdLine, line_states, address_states);
}

LONG Host::select_ext_version(DWORD device_id, DWORD ext_version) {
  auto rec = line(device_id);
  if (!rec) return refused("line " + std::to_string(device_id) + " is not open");
  return call(&Entries::TSPI_lineSelectExtVersion, rec->hdLine, ext_version);
}

LONG Host::get_id(DWORD device_id, DWORD address_id, HTAPICALL htCall, DWORD select, const std::string &device_class,
                  TapiBuffer &id) {
  auto rec = line(device_id);
  HDRVCALL hdCall = htCall ? hd_call(htCall) : nullptr;
  std::u16string cls = to_wide(device_class);
  return query(id, [&](void *p) {
    return call(&Entries::TSPI_lineGetID, rec ? rec->hdLine : nullptr, address_id, hdCall, select,
                static_cast<LPVARSTRING>(p), static_cast<LPCWSTR>(cls.c_str()), static_cast<HANDLE>(nullptr));
  });
}

LONG Host::make_call(DWORD device_id, const std::string &number, HTAPICALL *out_call, LPLINECALLPARAMS params,
                     DRV_REQUESTID *request) {
  auto rec = line(device_id);
  if (!rec) return refused("line " + std::to_string(device_id) + " is not open");
  HTAPICALL htCall;
  {
    // The record exists before the provider sees the call: its first call
    // states may arrive before TSPI_lineMakeCall returns.
    std::lock_guard<std::mutex> lock(core_->mutex);
    htCall = call_handle(core_->next_call++);
    core_->calls[htCall] = CallRecord{htCall, nullptr, device_id, 0, false};
  }
  if (out_call) *out_call = htCall;
  DRV_REQUESTID req = next_request_id();
  if (request) *request = req;
  std::u16string dest = to_wide(number);
  HDRVCALL hd = nullptr;
  LONG r = call(&Entries::TSPI_lineMakeCall, req, rec->hdLine, htCall, &hd,
                number.empty() ? static_cast<LPCWSTR>(nullptr) : static_cast<LPCWSTR>(dest.c_str()), DWORD{0},
                params);
  std::lock_guard<std::mutex> lock(core_->mutex);
  if (r < 0) core_->calls.erase(htCall);
  else core_->calls[htCall].hdCall = hd;
  return r;
}

LONG Host::answer(HTAPICALL htCall, DRV_REQUESTID *request) {
  HDRVCALL hd = hd_call(htCall);
  if (!hd) return refused("no such call");
  DRV_REQUESTID req = next_request_id();
  if (request) *request = req;
  return call(&Entries::TSPI_lineAnswer, req, hd, static_cast<LPCSTR>(nullptr), DWORD{0});
}

LONG Host::drop(HTAPICALL htCall, DRV_REQUESTID *request) {
  HDRVCALL hd = hd_call(htCall);
  if (!hd) return refused("no such call");
  DRV_REQUESTID req = next_request_id();
  if (request) *request = req;
  return call(&Entries::TSPI_lineDrop, req, hd, static_cast<LPCSTR>(nullptr), DWORD{0});
}

LONG Host::hold(HTAPICALL htCall, DRV_REQUESTID *request) {
  HDRVCALL hd = hd_call(htCall);
  if (!hd) return refused("no such call");
  DRV_REQUESTID req = next_request_id();
  if (request) *request = req;
  return call(&Entries::TSPI_lineHold, req, hd);
}

LONG Host::unhold(HTAPICALL htCall, DRV_REQUESTID *request) {
  HDRVCALL hd = hd_call(htCall);
  if (!hd) return refused("no such call");
  DRV_REQUESTID req = next_request_id();
  if (request) *request = req;
  return call(&Entries::TSPI_lineUnhold, req, hd);
}

LONG Host::swap_hold(HTAPICALL active, HTAPICALL held, DRV_REQUESTID *request) {
  HDRVCALL a = hd_call(active), h = hd_call(held);
  if (!a || !h) return refused("no such call");
  DRV_REQUESTID req = next_request_id();
  if (request) *request = req;
  return call(&Entries::TSPI_lineSwapHold, req, a, h);
}

LONG Host::secure(HTAPICALL htCall, DRV_REQUESTID *request) {
  HDRVCALL hd = hd_call(htCall);
  if (!hd) return refused("no such call");
  DRV_REQUESTID req = next_request_id();
  if (request) *request = req;
  return call(&Entries::TSPI_lineSecureCall, req, hd);
}

LONG Host::redirect(HTAPICALL htCall, const std::string &number, DRV_REQUESTID *request) {
  HDRVCALL hd = hd_call(htCall);
  if (!hd) return refused("no such call");
  DRV_REQUESTID req = next_request_id();
  if (request) *request = req;
  std::u16string dest = to_wide(number);
  return call(&Entries::TSPI_lineRedirect, req, hd, static_cast<LPCWSTR>(dest.c_str()), DWORD{0});
}

LONG Host::dial(HTAPICALL htCall, const std::string &number, DRV_REQUESTID *request) {
  HDRVCALL hd = hd_call(htCall);
  if (!hd) return refused("no such call");
  DRV_REQUESTID req = next_request_id();
  if (request) *request = req;
  std::u16string dest = to_wide(number);
  return call(&Entries::TSPI_lineDial, req, hd, static_cast<LPCWSTR>(dest.c_str()), DWORD{0});
}

void Host::refuse_newcall(int times) {
  std::lock_guard<std::mutex> lock(core_->mutex);
  core_->refuse_newcall = times;
}

int Host::newcalls_to_refuse() const {
  std::lock_guard<std::mutex> lock(core_->mutex);
  return core_->refuse_newcall;
}

HTAPICALL Host::add_call_record(DWORD device_id) {
  std::lock_guard<std::mutex> lock(core_->mutex);
  HTAPICALL htCall = call_handle(core_->next_call++);
  core_->calls[htCall] = CallRecord{htCall, nullptr, device_id, 0, false};
  return htCall;
}

void Host::bind_call_record(HTAPICALL htCall, HDRVCALL hd, bool taken) {
  std::lock_guard<std::mutex> lock(core_->mutex);
  if (!taken) core_->calls.erase(htCall);
  else if (core_->calls.count(htCall)) core_->calls[htCall].hdCall = hd;
}

LONG Host::close_call(HTAPICALL htCall) {
  // TAPI closes a call once, when its last application lets it go: the
  // record goes before the provider hears of the close, so that a second
  // application's close meanwhile is refused here. Let through, it would
  // reach a handle the provider may have given to a new call already.
  HDRVCALL hd = nullptr;
  {
    std::lock_guard<std::mutex> lock(core_->mutex);
    auto it = core_->calls.find(htCall);
    if (it != core_->calls.end() && it->second.hdCall) {
      hd = it->second.hdCall;
      core_->calls.erase(it);
    }
  }
  if (!hd) return refused("no such call");
  return call(&Entries::TSPI_lineCloseCall, hd);
}

LONG Host::call_info(HTAPICALL htCall, TapiBuffer &info) {
  HDRVCALL hd = hd_call(htCall);
  if (!hd) return refused("no such call");
  return query(info, [&](void *p) { return call(&Entries::TSPI_lineGetCallInfo, hd, static_cast<LPLINECALLINFO>(p)); });
}

LONG Host::call_status(HTAPICALL htCall, TapiBuffer &status) {
  HDRVCALL hd = hd_call(htCall);
  if (!hd) return refused("no such call");
  return query(status,
               [&](void *p) { return call(&Entries::TSPI_lineGetCallStatus, hd, static_cast<LPLINECALLSTATUS>(p)); });
}

std::optional<CallRecord> Host::call_record(HTAPICALL htCall) const {
  std::lock_guard<std::mutex> lock(core_->mutex);
  auto it = core_->calls.find(htCall);
  if (it == core_->calls.end()) return std::nullopt;
  return it->second;
}

std::vector<CallRecord> Host::calls() const {
  std::lock_guard<std::mutex> lock(core_->mutex);
  std::vector<CallRecord> out;
  for (auto &[h, rec] : core_->calls) out.push_back(rec);
  return out;
}

HTAPICALL Host::new_call(DWORD device_id) {
  std::lock_guard<std::mutex> lock(core_->mutex);
  HTAPICALL htCall = call_handle(core_->next_call++);
  core_->calls[htCall] = CallRecord{htCall, nullptr, device_id, 0, false};
  return htCall;
}

void Host::bind_call(HTAPICALL htCall, HDRVCALL hd) {
  std::lock_guard<std::mutex> lock(core_->mutex);
  if (hd == nullptr) core_->calls.erase(htCall);
  else core_->calls[htCall].hdCall = hd;
}

HDRVCALL Host::hd_call(HTAPICALL htCall) const {
  auto rec = call_record(htCall);
  return rec ? rec->hdCall : nullptr;
}

// ---------------------------------------------------------------- phone family

LONG Host::negotiate_phone_version(DWORD device_id, DWORD *version) {
  DWORD v = 0;
  LONG r = call(&Entries::TSPI_phoneNegotiateTSPIVersion, device_id, options_.low_version, options_.high_version, &v);
  if (version) *version = v;
  return r;
}

LONG Host::open_phone(DWORD device_id, DWORD version) {
  if (!version) {
    if (fn_.TSPI_phoneNegotiateTSPIVersion) {
      LONG r = negotiate_phone_version(device_id, &version);
      if (r != 0) return r;
    } else {
      version = options_.tspi_version;
    }
  }
  HDRVPHONE hd = nullptr;
  LONG r = call(&Entries::TSPI_phoneOpen, device_id, phone_handle(device_id), &hd, version, &phone_event_proc);
  if (r == 0) {
    std::lock_guard<std::mutex> lock(core_->mutex);
    core_->phones[device_id] = PhoneRecord{device_id, hd, version};
  }
  return r;
}

LONG Host::close_phone(DWORD device_id) {
  auto rec = phone(device_id);
  if (!rec) return refused("phone " + std::to_string(device_id) + " is not open");
  LONG r = call(&Entries::TSPI_phoneClose, rec->hdPhone);
  std::lock_guard<std::mutex> lock(core_->mutex);
  if (r == 0) core_->phones.erase(device_id);
  return r;
}

std::optional<PhoneRecord> Host::phone(DWORD device_id) const {
  std::lock_guard<std::mutex> lock(core_->mutex);
  auto it = core_->phones.find(device_id);
  if (it == core_->phones.end()) return std::nullopt;
  return it->second;
}

std::vector<PhoneRecord> Host::open_phones() const {
  std::lock_guard<std::mutex> lock(core_->mutex);
  std::vector<PhoneRecord> out;
  for (auto &[id, rec] : core_->phones) out.push_back(rec);
  return out;
}

LONG Host::phone_dev_caps(DWORD device_id, TapiBuffer &caps) {
  auto rec = phone(device_id);
  DWORD version = rec ? rec->version : options_.tspi_version;
  return query(caps, [&](void *p) {
    return call(&Entries::TSPI_phoneGetDevCaps, device_id, version, DWORD{0}, static_cast<LPPHONECAPS>(p));
  });
}

LONG Host::phone_status(DWORD device_id, TapiBuffer &status) {
  auto rec = phone(device_id);
  if (!rec) return refused("phone " + std::to_string(device_id) + " is not open");
  return query(status,
               [&](void *p) { return call(&Entries::TSPI_phoneGetStatus, rec->hdPhone, static_cast<LPPHONESTATUS>(p)); });
}

// ---------------------------------------------------------------- callbacks

std::uint64_t stray_callbacks() { return g_stray.load(); }

void CALLBACK line_event_proc(HTAPILINE htLine, HTAPICALL htCall, DWORD dwMsg, DWORD_PTR dwParam1,
                              DWORD_PTR dwParam2, DWORD_PTR dwParam3) {
  std::shared_ptr<HostCore> core = active();
  if (!core) return;
  Event e;
  e.kind = EventKind::LineEvent;
  e.htLine = htLine;
  e.htCall = htCall;
  e.msg = dwMsg;
  e.param1 = dwParam1;
  e.param2 = dwParam2;
  e.param3 = dwParam3;
  DialogRecord new_dialog;
  // Checked on arrival: what TAPI holds now, before this event changes it.
  HTAPICALL slot = dwMsg == LINE_NEWCALL && dwParam2 ? *reinterpret_cast<LPHTAPICALL>(dwParam2) : nullptr;
  std::optional<Breach> breach = core->ledger.line_event(e, slot);
  switch (dwMsg) {
    case LINE_NEWCALL: {
      // The provider learns TAPI's handle of the new call through dwParam2.
      DWORD device = 0;
      line_device_of(htLine, &device);
      std::lock_guard<std::mutex> lock(core->mutex);
      if (core->refuse_newcall > 0) {
        // TAPI that cannot take the call yet writes no handle.
        core->refuse_newcall--;
        break;
      }
      HTAPICALL h = call_handle(core->next_call++);
      core->calls[h] = CallRecord{h, reinterpret_cast<HDRVCALL>(dwParam1), device, 0, true};
      if (dwParam2) *reinterpret_cast<LPHTAPICALL>(dwParam2) = h;
      if (dwParam2) core->ledger.call_announced(h, reinterpret_cast<HDRVCALL>(dwParam1), device);
      e.htCall = h;
      break;
    }
    case LINE_CALLSTATE: {
      std::lock_guard<std::mutex> lock(core->mutex);
      auto it = core->calls.find(htCall);
      if (it != core->calls.end()) it->second.state = static_cast<DWORD>(dwParam1);
      break;
    }
    case LINE_CREATEDIALOGINSTANCE: {
      auto *p = reinterpret_cast<LPTUISPICREATEDIALOGINSTANCEPARAMS>(dwParam1);
      if (!p) break;
      std::lock_guard<std::mutex> lock(core->mutex);
      HTAPIDIALOGINSTANCE h = dialog_handle(core->next_dialog++);
      p->htDlgInst = h;
      e.data = copy_bytes(p->lpParams, p->dwSize);
      e.text = from_wide(p->lpszUIDLLName, MAX_PATH);
      core->dialogs.push_back(DialogRecord{h, p->hdDlgInst, e.text});
      new_dialog = DialogRecord{h, p->hdDlgInst, e.text};
      break;
    }
    case LINE_SENDDIALOGINSTANCEDATA:
      e.data = copy_bytes(reinterpret_cast<const void *>(dwParam1), dwParam2);
      break;
    default:
      break;
  }
  std::vector<unsigned char> data = e.data;
  core->log.add(std::move(e));
  if (breach) log_breach(*core, *breach);
  // TAPI runs the dialog in the application's process and hands it the data.
  if (new_dialog.htDlgInst)
    core->dialog_runs->create(new_dialog.htDlgInst, new_dialog.hdDlgInst, new_dialog.ui_library, std::move(data));
  else if (dwMsg == LINE_SENDDIALOGINSTANCEDATA)
    core->dialog_runs->send(reinterpret_cast<HTAPIDIALOGINSTANCE>(htLine), std::move(data));
}

void CALLBACK phone_event_proc(HTAPIPHONE htPhone, DWORD dwMsg, DWORD_PTR dwParam1, DWORD_PTR dwParam2,
                               DWORD_PTR dwParam3) {
  std::shared_ptr<HostCore> core = active();
  if (!core) return;
  Event e;
  e.kind = EventKind::PhoneEvent;
  e.htPhone = htPhone;
  e.msg = dwMsg;
  e.param1 = dwParam1;
  e.param2 = dwParam2;
  e.param3 = dwParam3;
  std::optional<Breach> breach = core->ledger.phone_event(e);
  core->log.add(std::move(e));
  if (breach) log_breach(*core, *breach);
}

namespace {
std::atomic<CompletionHook> g_completion_hook{nullptr};
}  // namespace

void set_completion_hook(CompletionHook hook) { g_completion_hook = hook; }

void CALLBACK completion_proc(DRV_REQUESTID dwRequestID, LONG lResult) {
  const CompletionHook hook = g_completion_hook.load();
  if (hook != nullptr) hook(dwRequestID, lResult, false);
  std::shared_ptr<HostCore> core = active();
  if (!core) return;
  Event e;
  e.kind = EventKind::Completion;
  e.request_id = dwRequestID;
  e.result = lResult;
  std::optional<Breach> breach = core->ledger.completion(dwRequestID, lResult);
  core->log.add(std::move(e));
  if (breach) log_breach(*core, *breach);
  if (hook != nullptr) hook(dwRequestID, lResult, true);
}

void CALLBACK line_create_proc(HTAPILINE htLine, HTAPICALL htCall, DWORD dwMsg, DWORD_PTR dwParam1,
                               DWORD_PTR dwParam2, DWORD_PTR dwParam3) {
  std::shared_ptr<HostCore> core = active();
  if (!core) return;
  Event e;
  e.kind = EventKind::LineCreate;
  e.htLine = htLine;
  e.htCall = htCall;
  e.msg = dwMsg;
  e.param1 = dwParam1;
  e.param2 = dwParam2;
  e.param3 = dwParam3;
  core->log.add(std::move(e));
}

void CALLBACK phone_create_proc(HTAPIPHONE htPhone, DWORD dwMsg, DWORD_PTR dwParam1, DWORD_PTR dwParam2,
                                DWORD_PTR dwParam3) {
  std::shared_ptr<HostCore> core = active();
  if (!core) return;
  Event e;
  e.kind = EventKind::PhoneCreate;
  e.htPhone = htPhone;
  e.msg = dwMsg;
  e.param1 = dwParam1;
  e.param2 = dwParam2;
  e.param3 = dwParam3;
  core->log.add(std::move(e));
}

LONG TSPIAPI ui_callback_proc(DWORD_PTR dwObjectID, DWORD dwObjectType, LPVOID lpParams, DWORD dwSize) {
  std::shared_ptr<HostCore> core = active();
  if (!core) return LINEERR_OPERATIONFAILED;
  Event e;
  e.kind = EventKind::UiCallback;
  e.param1 = dwObjectID;
  e.param2 = dwObjectType;
  e.data = copy_bytes(lpParams, dwSize);
  DWORD_PTR object = dwObjectID;
  TSPI_PROVIDERGENERICDIALOGDATA fn;
  {
    std::lock_guard<std::mutex> lock(core->mutex);
    fn = core->generic_dialog_data;
    if (dwObjectType == TUISPIDLL_OBJECT_DIALOGINSTANCE) {
      object = 0;
      for (const DialogRecord &d : core->dialogs)
        if (reinterpret_cast<DWORD_PTR>(d.htDlgInst) == dwObjectID) object = reinterpret_cast<DWORD_PTR>(d.hdDlgInst);
    }
  }
  e.result = fn ? fn(object, dwObjectType, lpParams, dwSize) : LINEERR_OPERATIONUNAVAIL;
  LONG r = e.result;
  core->log.add(std::move(e));
  return r;
}

}  // namespace host
