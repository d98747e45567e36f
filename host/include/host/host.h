// The TAPI host: plays the telephony service towards a service provider. It
// loads the provider library by path, binds its TSPI_* entry points by name,
// hands it the host's callbacks, keeps the provider's handles of opened lines,
// phones and calls, and records every callback in an EventLog.
//
//   host::Host h;                                  // device ID bases, provider ID: HostOptions
//   h.load(bin + "/TLV_TSP.so");
//   h.enum_devices();  h.init();
//   h.open_line(0);
//   HTAPICALL call;  LONG req = h.make_call(0, "201", &call);
//   auto r = h.wait_completion(req, 5000);         // the provider's result
//   h.wait_for(host::call_state(0, LINECALLSTATE_CONNECTED, call), 5000);
//   h.shutdown();  h.unload();
//
// Only one Host can have a provider loaded at a time in a process: the
// callbacks are plain functions (the provider calls them from its own
// threads) and reach the loaded Host through one process-wide pointer.
#pragma once

#include <tspi.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/events.h"
#include "host/ledger.h"
#include "host/names.h"
#include "host/watchdog.h"

namespace host {

// Every TSPI_* entry point of tspi.h: X(pointer type, export name).
#define HOST_TSPI_ENTRIES(X) \
  X(TSPI_PROVIDERCONFIG, TSPI_providerConfig) \
  X(TSPI_PROVIDERCREATELINEDEVICE, TSPI_providerCreateLineDevice) \
  X(TSPI_PROVIDERCREATEPHONEDEVICE, TSPI_providerCreatePhoneDevice) \
  X(TSPI_PROVIDERENUMDEVICES, TSPI_providerEnumDevices) \
  X(TSPI_PROVIDERFREEDIALOGINSTANCE, TSPI_providerFreeDialogInstance) \
  X(TSPI_PROVIDERGENERICDIALOGDATA, TSPI_providerGenericDialogData) \
  X(TSPI_PROVIDERINIT, TSPI_providerInit) \
  X(TSPI_PROVIDERINSTALL, TSPI_providerInstall) \
  X(TSPI_PROVIDERREMOVE, TSPI_providerRemove) \
  X(TSPI_PROVIDERSHUTDOWN, TSPI_providerShutdown) \
  X(TSPI_PROVIDERUIIDENTIFY, TSPI_providerUIIdentify) \
  X(TSPI_LINEADDTOCONFERENCE, TSPI_lineAddToConference) \
  X(TSPI_LINEANSWER, TSPI_lineAnswer) \
  X(TSPI_LINEBLINDTRANSFER, TSPI_lineBlindTransfer) \
  X(TSPI_LINECLOSE, TSPI_lineClose) \
  X(TSPI_LINECLOSECALL, TSPI_lineCloseCall) \
  X(TSPI_LINECOMPLETECALL, TSPI_lineCompleteCall) \
  X(TSPI_LINECOMPLETETRANSFER, TSPI_lineCompleteTransfer) \
  X(TSPI_LINECONDITIONALMEDIADETECTION, TSPI_lineConditionalMediaDetection) \
  X(TSPI_LINECONFIGDIALOG, TSPI_lineConfigDialog) \
  X(TSPI_LINEDEVSPECIFIC, TSPI_lineDevSpecific) \
  X(TSPI_LINEDIAL, TSPI_lineDial) \
  X(TSPI_LINEDROP, TSPI_lineDrop) \
  X(TSPI_LINEFORWARD, TSPI_lineForward) \
  X(TSPI_LINEGATHERDIGITS, TSPI_lineGatherDigits) \
  X(TSPI_LINEGENERATEDIGITS, TSPI_lineGenerateDigits) \
  X(TSPI_LINEGENERATETONE, TSPI_lineGenerateTone) \
  X(TSPI_LINEGETADDRESSCAPS, TSPI_lineGetAddressCaps) \
  X(TSPI_LINEGETADDRESSID, TSPI_lineGetAddressID) \
  X(TSPI_LINEGETADDRESSSTATUS, TSPI_lineGetAddressStatus) \
  X(TSPI_LINEGETCALLADDRESSID, TSPI_lineGetCallAddressID) \
  X(TSPI_LINEGETCALLINFO, TSPI_lineGetCallInfo) \
  X(TSPI_LINEGETCALLSTATUS, TSPI_lineGetCallStatus) \
  X(TSPI_LINEGETDEVCAPS, TSPI_lineGetDevCaps) \
  X(TSPI_LINEGETDEVCONFIG, TSPI_lineGetDevConfig) \
  X(TSPI_LINEGETEXTENSIONID, TSPI_lineGetExtensionID) \
  X(TSPI_LINEGETID, TSPI_lineGetID) \
  X(TSPI_LINEGETICON, TSPI_lineGetIcon) \
  X(TSPI_LINEGETLINEDEVSTATUS, TSPI_lineGetLineDevStatus) \
  X(TSPI_LINEGETNUMADDRESSIDS, TSPI_lineGetNumAddressIDs) \
  X(TSPI_LINEHOLD, TSPI_lineHold) \
  X(TSPI_LINEMAKECALL, TSPI_lineMakeCall) \
  X(TSPI_LINEMONITORDIGITS, TSPI_lineMonitorDigits) \
  X(TSPI_LINENEGOTIATEEXTVERSION, TSPI_lineNegotiateExtVersion) \
  X(TSPI_LINENEGOTIATETSPIVERSION, TSPI_lineNegotiateTSPIVersion) \
  X(TSPI_LINEOPEN, TSPI_lineOpen) \
  X(TSPI_LINEPARK, TSPI_linePark) \
  X(TSPI_LINEPICKUP, TSPI_linePickup) \
  X(TSPI_LINEPREPAREADDTOCONFERENCE, TSPI_linePrepareAddToConference) \
  X(TSPI_LINEREDIRECT, TSPI_lineRedirect) \
  X(TSPI_LINERELEASEUSERUSERINFO, TSPI_lineReleaseUserUserInfo) \
  X(TSPI_LINEREMOVEFROMCONFERENCE, TSPI_lineRemoveFromConference) \
  X(TSPI_LINESECURECALL, TSPI_lineSecureCall) \
  X(TSPI_LINESELECTEXTVERSION, TSPI_lineSelectExtVersion) \
  X(TSPI_LINESENDUSERUSERINFO, TSPI_lineSendUserUserInfo) \
  X(TSPI_LINESETAPPSPECIFIC, TSPI_lineSetAppSpecific) \
  X(TSPI_LINESETCALLDATA, TSPI_lineSetCallData) \
  X(TSPI_LINESETCALLTREATMENT, TSPI_lineSetCallTreatment) \
  X(TSPI_LINESETDEFAULTMEDIADETECTION, TSPI_lineSetDefaultMediaDetection) \
  X(TSPI_LINESETDEVCONFIG, TSPI_lineSetDevConfig) \
  X(TSPI_LINESETLINEDEVSTATUS, TSPI_lineSetLineDevStatus) \
  X(TSPI_LINESETMEDIAMODE, TSPI_lineSetMediaMode) \
  X(TSPI_LINESETSTATUSMESSAGES, TSPI_lineSetStatusMessages) \
  X(TSPI_LINESETUPCONFERENCE, TSPI_lineSetupConference) \
  X(TSPI_LINESETUPTRANSFER, TSPI_lineSetupTransfer) \
  X(TSPI_LINESWAPHOLD, TSPI_lineSwapHold) \
  X(TSPI_LINEUNCOMPLETECALL, TSPI_lineUncompleteCall) \
  X(TSPI_LINEUNHOLD, TSPI_lineUnhold) \
  X(TSPI_LINEUNPARK, TSPI_lineUnpark) \
  X(TSPI_PHONECLOSE, TSPI_phoneClose) \
  X(TSPI_PHONEDEVSPECIFIC, TSPI_phoneDevSpecific) \
  X(TSPI_PHONEGETBUTTONINFO, TSPI_phoneGetButtonInfo) \
  X(TSPI_PHONEGETDEVCAPS, TSPI_phoneGetDevCaps) \
  X(TSPI_PHONEGETDISPLAY, TSPI_phoneGetDisplay) \
  X(TSPI_PHONEGETEXTENSIONID, TSPI_phoneGetExtensionID) \
  X(TSPI_PHONEGETHOOKSWITCH, TSPI_phoneGetHookSwitch) \
  X(TSPI_PHONEGETID, TSPI_phoneGetID) \
  X(TSPI_PHONEGETICON, TSPI_phoneGetIcon) \
  X(TSPI_PHONEGETLAMP, TSPI_phoneGetLamp) \
  X(TSPI_PHONEGETSTATUS, TSPI_phoneGetStatus) \
  X(TSPI_PHONEGETVOLUME, TSPI_phoneGetVolume) \
  X(TSPI_PHONENEGOTIATEEXTVERSION, TSPI_phoneNegotiateExtVersion) \
  X(TSPI_PHONENEGOTIATETSPIVERSION, TSPI_phoneNegotiateTSPIVersion) \
  X(TSPI_PHONEOPEN, TSPI_phoneOpen) \
  X(TSPI_PHONESELECTEXTVERSION, TSPI_phoneSelectExtVersion) \
  X(TSPI_PHONESETBUTTONINFO, TSPI_phoneSetButtonInfo) \
  X(TSPI_PHONESETDISPLAY, TSPI_phoneSetDisplay) \
  X(TSPI_PHONESETHOOKSWITCH, TSPI_phoneSetHookSwitch) \
  X(TSPI_PHONESETLAMP, TSPI_phoneSetLamp) \
  X(TSPI_PHONESETRING, TSPI_phoneSetRing) \
  X(TSPI_PHONESETSTATUSMESSAGES, TSPI_phoneSetStatusMessages) \
  X(TSPI_PHONESETVOLUME, TSPI_phoneSetVolume) \

// The bound entry points; a member is null when the provider does not export
// that name. Members carry the export names: h.fn().TSPI_lineOpen(...).
struct Entries {
#define HOST_ENTRY_MEMBER(type, name) type name = nullptr;
  HOST_TSPI_ENTRIES(HOST_ENTRY_MEMBER)
#undef HOST_ENTRY_MEMBER
};

// TAPI's device ID for the version negotiation that precedes TSPI_providerInit.
inline constexpr DWORD kInitializeNegotiation = 0xFFFFFFFFu;

struct HostOptions {
  DWORD permanent_provider_id = 1;
  DWORD line_id_base = 0;   // first line device ID the host grants
  DWORD phone_id_base = 0;  // first phone device ID
  DWORD tspi_version = 0x00020001;  // passed to init, shutdown and opens unless negotiated
  DWORD low_version = 0x00010004;   // range offered in version negotiation
  DWORD high_version = 0x00020002;
};

// A variable-size TAPI structure (LINEDEVCAPS, VARSTRING ...): storage that
// starts with dwTotalSize, dwNeededSize, dwUsedSize, kept 8-byte aligned.
class TapiBuffer {
 public:
  explicit TapiBuffer(DWORD size = 4096) { reset(size); }
  void reset(DWORD size);  // zero-filled, dwTotalSize = size
  DWORD total_size() const { return size_; }
  DWORD needed_size() const { return header(1); }
  DWORD used_size() const { return header(2); }
  void *data() { return words_.data(); }
  const void *data() const { return words_.data(); }
  template <class T>
  T *as() {
    return reinterpret_cast<T *>(words_.data());
  }
  template <class T>
  const T *as() const {
    return reinterpret_cast<const T *>(words_.data());
  }
  // A UTF-16 string of `size` bytes at `offset` inside the used part, as
  // UTF-8 (without the NUL); empty when it lies outside what the provider filled.
  std::string wide_text(DWORD size, DWORD offset) const;
  // The same for an 8-bit string.
  std::string ascii_text(DWORD size, DWORD offset) const;

 private:
  DWORD header(int i) const;
  std::vector<std::uint64_t> words_;
  DWORD size_ = 0;
};

// What the host knows of one call.
struct CallRecord {
  HTAPICALL htCall = nullptr;
  HDRVCALL hdCall = nullptr;
  DWORD device_id = 0;
  DWORD state = 0;  // the last LINECALLSTATE_* reported, 0 before any
  bool incoming = false;  // announced by LINE_NEWCALL
};

struct LineRecord {
  DWORD device_id = 0;
  HDRVLINE hdLine = nullptr;
  DWORD version = 0;
};

struct PhoneRecord {
  DWORD device_id = 0;
  HDRVPHONE hdPhone = nullptr;
  DWORD version = 0;
};

struct DialogRecord {
  HTAPIDIALOGINSTANCE htDlgInst = nullptr;
  HDRVDIALOGINSTANCE hdDlgInst = nullptr;
  std::string ui_library;
};

struct HostCore;

class Host {
 public:
  explicit Host(HostOptions options = {});
  ~Host();  // unloads (without shutting the provider down)
  Host(const Host &) = delete;
  Host &operator=(const Host &) = delete;

  // Loads the provider library (a native path; relative paths are taken from
  // the current folder) through the platform's LoadLibraryA, so its DllMain
  // runs, and binds every entry point it exports. false: last_error() says why.
  bool load(const std::string &path);
  // Forgets opened lines, phones and calls and frees the library.
  void unload();
  bool loaded() const;
  const std::string &path() const { return path_; }
  std::string last_error() const;

  const Entries &fn() const { return fn_; }
  HostOptions &options() { return options_; }
  // Any symbol of the loaded provider by name (null when missing).
  void *symbol(const char *name) const;
  // Names of all TSPI_* entry points, and those the provider exports / lacks.
  static std::vector<std::string> entry_names();
  std::vector<std::string> exported_names() const;
  std::vector<std::string> missing_names() const;
  bool exports(const std::string &name) const;

  // Calls a bound entry point; kNotExported (and last_error) when it is null.
  //   h.call(&Entries::TSPI_lineSetMediaMode, hdCall, LINEMEDIAMODE_INTERACTIVEVOICE)
  // Every call is entered in the ledger (requests, calls, lines, phones).
  template <class F, class... A>
  LONG call(F Entries::*entry, A &&...args) {
    F f = fn_.*entry;
    const char *name = name_of(offset_of(entry));
    if (!f) return not_exported(name);
    EntryArgs noted = entry_args(name, args...);
    entry_begins(noted);
    WatchedCall watched(name);
    LONG r = f(std::forward<A>(args)...);
    entry_ends(noted, r);
    return r;
  }

  // Provider family. enum_devices and init use the host's options, keep the
  // counts the provider reports and hand over the host's callbacks.
  LONG negotiate_init_version(DWORD *version);
  LONG enum_devices();
  LONG init(DWORD tspi_version = 0);
  LONG shutdown(DWORD tspi_version = 0);
  // Successful inits not yet matched by a successful shutdown.
  int init_count() const;
  DWORD num_lines() const;
  DWORD num_phones() const;
  DWORD tspi_options() const;  // what TSPI_providerInit wrote in lpdwTSPIOptions
  HPROVIDER provider_handle() const;
  // Grants the next device ID after the current ones to the device the
  // provider announced with LINE_CREATE / PHONE_CREATE (dwTempID).
  LONG create_line_device(DWORD_PTR temp_id, DWORD *device_id = nullptr);
  LONG create_phone_device(DWORD_PTR temp_id, DWORD *device_id = nullptr);
  LONG generic_dialog_data(DWORD_PTR object_id, DWORD object_type, void *params, DWORD size);
  LONG ui_identify(std::string *ui_library);
  LONG free_dialog_instance(HDRVDIALOGINSTANCE hdDlgInst);
  std::vector<DialogRecord> dialogs() const;

  // Line family. Lines are addressed by device ID; the host keeps hdLine.
  LONG negotiate_line_version(DWORD device_id, DWORD *version);
  // Negotiates (when exported) and opens; the line then reports to line_event_proc.
  LONG open_line(DWORD device_id, DWORD version = 0);
  LONG close_line(DWORD device_id);
  std::optional<LineRecord> line(DWORD device_id) const;
  std::vector<LineRecord> open_lines() const;
  LONG line_dev_caps(DWORD device_id, TapiBuffer &caps);
  LONG address_caps(DWORD device_id, DWORD address_id, TapiBuffer &caps);
  LONG line_dev_status(DWORD device_id, TapiBuffer &status);
  LONG address_status(DWORD device_id, DWORD address_id, TapiBuffer &status);
  LONG set_status_messages(DWORD device_id, DWORD line_states, DWORD address_states);
  // TSPI_lineSelectExtVersion on an open line (0 gives the extension version up).
  LONG select_ext_version(DWORD device_id, DWORD ext_version);
  LONG get_id(DWORD device_id, DWORD address_id, HTAPICALL call, DWORD select, const std::string &device_class,
              TapiBuffer &id);
  // Call control: asynchronous; the result is the request ID (positive) or
  // an error. The request ID used is also written to *request when given.
  LONG make_call(DWORD device_id, const std::string &number, HTAPICALL *call, LPLINECALLPARAMS params = nullptr,
                 DRV_REQUESTID *request = nullptr);
  LONG answer(HTAPICALL call, DRV_REQUESTID *request = nullptr);
  LONG drop(HTAPICALL call, DRV_REQUESTID *request = nullptr);
  // The further call-control requests, on calls the host knows.
  LONG hold(HTAPICALL call, DRV_REQUESTID *request = nullptr);
  LONG unhold(HTAPICALL call, DRV_REQUESTID *request = nullptr);
  LONG swap_hold(HTAPICALL active, HTAPICALL held, DRV_REQUESTID *request = nullptr);
  LONG secure(HTAPICALL call, DRV_REQUESTID *request = nullptr);
  LONG redirect(HTAPICALL call, const std::string &number, DRV_REQUESTID *request = nullptr);
  LONG dial(HTAPICALL call, const std::string &number, DRV_REQUESTID *request = nullptr);
  // Transfer, conference and completion (host_transfer.cpp). The calls they
  // make are recorded like those of make_call; their TAPI handles are
  // written to the HTAPICALL outputs.
  LONG blind_transfer(HTAPICALL call, const std::string &number, DRV_REQUESTID *request = nullptr);
  LONG setup_transfer(HTAPICALL call, HTAPICALL *consult, LPLINECALLPARAMS params = nullptr,
                      DRV_REQUESTID *request = nullptr);
  LONG complete_transfer(HTAPICALL call, HTAPICALL consult, DWORD mode, HTAPICALL *conf = nullptr,
                         DRV_REQUESTID *request = nullptr);
  // call null: the conference is set up on the line of device_id.
  LONG setup_conference(HTAPICALL call, DWORD device_id, HTAPICALL *conf, HTAPICALL *consult,
                        LPLINECALLPARAMS params = nullptr, DRV_REQUESTID *request = nullptr);
  LONG prepare_add_to_conference(HTAPICALL conf, HTAPICALL *consult, LPLINECALLPARAMS params = nullptr,
                                 DRV_REQUESTID *request = nullptr);
  LONG add_to_conference(HTAPICALL conf, HTAPICALL consult, DRV_REQUESTID *request = nullptr);
  LONG remove_from_conference(HTAPICALL call, DRV_REQUESTID *request = nullptr);
  LONG complete_call(HTAPICALL call, DWORD mode, DWORD *completion_id, DRV_REQUESTID *request = nullptr);
  LONG uncomplete_call(DWORD device_id, DWORD completion_id, DRV_REQUESTID *request = nullptr);
  // A record for a call a request makes, before the provider sees it; bound
  // to the provider's handle when the request is taken, forgotten when not.
  HTAPICALL add_call_record(DWORD device_id);
  void bind_call_record(HTAPICALL call, HDRVCALL hd, bool taken);
  LONG close_call(HTAPICALL call);  // forgets the call
  // The next `times` LINE_NEWCALLs are refused as a TAPI that cannot take
  // the call yet refuses them: no handle is written back (0 stops refusing).
  void refuse_newcall(int times);
  int newcalls_to_refuse() const;
  LONG call_info(HTAPICALL call, TapiBuffer &info);
  LONG call_status(HTAPICALL call, TapiBuffer &status);
  std::optional<CallRecord> call_record(HTAPICALL call) const;
  std::vector<CallRecord> calls() const;
  HDRVCALL hd_call(HTAPICALL call) const;  // null when unknown
  // A call a request is about to create on a line (its record exists before
  // the provider's first events), then bound to the provider's handle, or
  // forgotten when the request was refused (hd null).
  HTAPICALL new_call(DWORD device_id);
  void bind_call(HTAPICALL call, HDRVCALL hd);

  // Park, pickup, unpark, forwarding, user-user information, digits and
  // tones (feature_calls.cpp). Texts are UTF-8; a park slot or group is two
  // digits. park with an empty slot parks non-directed: the number the PBX
  // picked is read with parked_slot() once the request completed.
  LONG park(HTAPICALL call, const std::string &slot, DRV_REQUESTID *request = nullptr);
  std::string parked_slot(DRV_REQUESTID request) const;
  LONG pickup(DWORD device_id, const std::string &dest, const std::string &group, HTAPICALL *call,
              DRV_REQUESTID *request = nullptr);
  LONG unpark(DWORD device_id, const std::string &slot, HTAPICALL *call, DRV_REQUESTID *request = nullptr);
  // mode 0 cancels all forwarding; rings: before a no-answer forward.
  LONG forward(DWORD device_id, DWORD mode, const std::string &dest, DWORD rings, DRV_REQUESTID *request = nullptr);
  LONG send_uui(HTAPICALL call, const std::string &uui, DRV_REQUESTID *request = nullptr);
  LONG release_uui(HTAPICALL call, DRV_REQUESTID *request = nullptr);
  // The digits land in a buffer of the host's, read with gathered().
  LONG gather(HTAPICALL call, DWORD end_to_end, DWORD count, const std::string &term, DWORD first_ms, DWORD inter_ms);
  std::string gathered(DWORD end_to_end) const;
  // The buffers of those kinds every host of the process keeps: a host's go
  // when its provider is unloaded, which can write to them no more.
  static std::size_t late_buffers();
  LONG generate_digits(HTAPICALL call, DWORD end_to_end, const std::string &digits);
  LONG generate_tone(HTAPICALL call, DWORD end_to_end, DWORD mode, DWORD duration_ms);
  LONG monitor_digits(HTAPICALL call, bool on);

  // Phone family.
  LONG negotiate_phone_version(DWORD device_id, DWORD *version);
  LONG open_phone(DWORD device_id, DWORD version = 0);
  LONG close_phone(DWORD device_id);
  std::optional<PhoneRecord> phone(DWORD device_id) const;
  std::vector<PhoneRecord> open_phones() const;
  LONG phone_dev_caps(DWORD device_id, TapiBuffer &caps);
  LONG phone_status(DWORD device_id, TapiBuffer &status);
  // The rest of the phone family (host_phone.cpp): queries grow their
  // buffer when the provider asks for more; requests return the request ID
  // (positive) or an error and write it to *request.
  LONG phone_set_status_messages(DWORD device_id, DWORD states, DWORD button_modes, DWORD button_states);
  LONG phone_button_info(DWORD device_id, DWORD button, TapiBuffer &info);
  LONG phone_display(DWORD device_id, TapiBuffer &display);
  LONG phone_hook_switch(DWORD device_id, DWORD *devices);
  LONG phone_lamp(DWORD device_id, DWORD button, DWORD *mode);
  LONG phone_volume(DWORD device_id, DWORD device, DWORD *volume);
  LONG phone_id(DWORD device_id, const std::string &device_class, TapiBuffer &id);
  LONG phone_icon(DWORD device_id, const std::string &device_class, HICON *icon);
  LONG phone_extension_id(DWORD device_id, PHONEEXTENSIONID *id);
  LONG phone_negotiate_ext_version(DWORD device_id, DWORD low, DWORD high, DWORD *version);
  LONG phone_select_ext_version(DWORD device_id, DWORD version);
  LONG phone_set_button_info(DWORD device_id, DWORD button, DWORD function, const std::string &text,
                             const std::string &data, DRV_REQUESTID *request = nullptr);
  LONG phone_set_display(DWORD device_id, DWORD row, DWORD column, const std::string &bytes,
                         DRV_REQUESTID *request = nullptr);
  LONG phone_set_hook_switch(DWORD device_id, DWORD devices, DWORD mode, DRV_REQUESTID *request = nullptr);
  LONG phone_set_lamp(DWORD device_id, DWORD button, DWORD mode, DRV_REQUESTID *request = nullptr);
  LONG phone_set_ring(DWORD device_id, DWORD mode, DWORD volume, DRV_REQUESTID *request = nullptr);
  LONG phone_set_volume(DWORD device_id, DWORD device, DWORD volume, DRV_REQUESTID *request = nullptr);
  // The parameter block goes in and comes back as the provider left it.
  LONG phone_dev_specific(DWORD device_id, std::string &params, DRV_REQUESTID *request = nullptr);

  // Request IDs for asynchronous calls made directly through fn()/call().
  DRV_REQUESTID next_request_id();
  // A request a test wrote into the provider's tables itself, entered in the
  // ledger as one the provider accepted on that line.
  void note_request(DRV_REQUESTID request_id, DWORD device_id);
  // The same for a call: entered in the ledger as a call TAPI holds.
  void note_call(HTAPICALL htCall, HDRVCALL hdCall, DWORD device_id);

  // The ledger of what TAPI holds, and the breaches of the contract it
  // found (each is also in the record, as an EventKind::Breach).
  const Ledger &ledger() const;
  std::vector<Breach> breaches() const;
  std::size_t breach_count() const;

  // The record of callbacks.
  EventLog &log();
  std::vector<Event> events(std::uint64_t after = 0) const;
  std::optional<Event> wait_for(const EventPredicate &pred, int timeout_ms, std::uint64_t after = 0) const;
  // The provider's result for this request, or nothing after timeout_ms.
  std::optional<LONG> wait_completion(DRV_REQUESTID request_id, int timeout_ms) const;

 private:
  LONG not_exported(const char *name);
  void entry_begins(EntryArgs &args);
  void entry_ends(const EntryArgs &args, LONG result);
  LONG refused(const std::string &why);
  void set_error(const std::string &why);
  void forget_late_buffers();  // feature_calls.cpp
  template <class F>
  static std::size_t offset_of(F Entries::*entry) {
    static const Entries probe{};
    return static_cast<std::size_t>(reinterpret_cast<const char *>(&(probe.*entry)) -
                                    reinterpret_cast<const char *>(&probe));
  }
  static const char *name_of(std::size_t offset);
  LONG query(TapiBuffer &buf, const std::function<LONG(void *)> &fn);
  // query, but also grown when the provider says STRUCTURETOOSMALL with a
  // larger needed size (the phone queries answer so below their fixed part).
  LONG phone_query(TapiBuffer &buf, const std::function<LONG(void *)> &fn);

  HostOptions options_;
  Entries fn_;
  HMODULE module_ = nullptr;
  std::string path_;
  std::shared_ptr<HostCore> core_;
};

// The callbacks the host hands to the provider. Plain functions: they record
// into the loaded Host and return at once (LINE_NEWCALL and
// LINE_CREATEDIALOGINSTANCE get the host's handle written back first).
void CALLBACK line_event_proc(HTAPILINE htLine, HTAPICALL htCall, DWORD dwMsg, DWORD_PTR dwParam1,
                              DWORD_PTR dwParam2, DWORD_PTR dwParam3);
void CALLBACK phone_event_proc(HTAPIPHONE htPhone, DWORD dwMsg, DWORD_PTR dwParam1, DWORD_PTR dwParam2,
                               DWORD_PTR dwParam3);
void CALLBACK completion_proc(DRV_REQUESTID dwRequestID, LONG lResult);
// A test's stand-in for what TAPI does while the provider completes a
// request: called on the provider's thread before the completion is recorded
// (recorded false) and after it (true); nullptr for none. Set and read
// atomically, as the provider's threads complete at any time.
using CompletionHook = void (*)(DRV_REQUESTID dwRequestID, LONG lResult, bool recorded);
void set_completion_hook(CompletionHook hook);
void CALLBACK line_create_proc(HTAPILINE htLine, HTAPICALL htCall, DWORD dwMsg, DWORD_PTR dwParam1,
                               DWORD_PTR dwParam2, DWORD_PTR dwParam3);
void CALLBACK phone_create_proc(HTAPIPHONE htPhone, DWORD dwMsg, DWORD_PTR dwParam1, DWORD_PTR dwParam2,
                                DWORD_PTR dwParam3);
// What a UI library calls to reach its provider: recorded, then passed on to
// TSPI_providerGenericDialogData with TAPI's object translation (a dialog
// instance's htDlgInst becomes the provider's hdDlgInst).
LONG TSPIAPI ui_callback_proc(DWORD_PTR dwObjectID, DWORD dwObjectType, LPVOID lpParams, DWORD dwSize);

// Callbacks that arrived while no Host had a provider loaded (a provider
// thread that outlived its shutdown, say).
std::uint64_t stray_callbacks();

// UTF-8 <-> UTF-16 for TAPI's wide strings.
std::u16string to_wide(const std::string &utf8);
std::string from_wide(const char16_t *text, std::size_t max_chars);

}  // namespace host
