// The provider's tables for the fuzz targets: built once per PBX model by the
// request thread's own build routines against the stand-in's answers, then
// brought back to that state before every input.
//
// The link and the memory regions are the library's own code under other
// names (see link_played.cpp and regions_kept.cpp): here the link answers
// from the stand-in's answer generator, and every region the provider makes
// is known, so that its bytes can be put back and what an input made can be
// freed.
#include "fuzz_tables.h"

#include <host/events.h>
#include <host/ledger.h>
#include <pbx/answers.h>
#include <pbx/call_events.h>
#include <pbx/config.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <string>

#include "plat/platform.h"
#include "vtsp_bastbl.h"
#include "vtsp_core.h"
#include "vtsp_driver.h"
#include "vtsp_errlog.h"
#include "vtsp_event.h"
#include "vtsp_frames.h"
#include "vtsp_link.h"
#include "vtsp_lock.h"
#include "vtsp_memory.h"
#include "vtsp_rcv.h"
#include "vtsp_req.h"
#include "vtsp_reqconv.h"
#include "vtsp_provider.h"
#include "vtsp_tables.h"

// The library's routines under the names the renaming wrappers give them.
int link_com_dtspSend(DWORD len, const void *datagram, VTSP_ERRCODE *code, DWORD *detail);
int link_com_dtspRecv(DWORD *len, BYTE *msg, VTSP_ERRCODE *code, DWORD *detail);
int kept_com_GetShereMem(const char *name, DWORD size, LPVOID *addr, HANDLE *hnd, VTSP_ERRCODE *code, DWORD *detail);
int kept_com_FreeShereMem_Addr(LPVOID addr, VTSP_ERRCODE *code, DWORD *detail);
int kept_com_DelShereMem_AdrHnd(LPVOID addr, HANDLE hnd, VTSP_ERRCODE *code, DWORD *detail);
int sent_dll_SendRecord(const void *rec);
void kept_Sleep(DWORD ms);

namespace fuzz_tables {

Heard G_heard;

namespace {

// ------------------------------------------------------------ played link

struct PlayedLink {
  pbx::Config config;
  pbx::Session session;
  std::deque<pbx::Bytes> datagrams;
  bool live = false;  // answering the build's queries
};
PlayedLink g_link;

pbx::Bytes Datagram(const pbx::Bytes &payload) {
  pbx::Bytes d = {0x02, 0xFF, 0xFF, 0xFF, 0xFF, (BYTE)(payload.size() & 0xFF), (BYTE)(payload.size() >> 8)};
  d.insert(d.end(), payload.begin(), payload.end());
  d.push_back(0x03);
  return d;
}

// ------------------------------------------------------------ regions

// A region the provider made. model: the build that made it, or -1 for one
// made while an input ran (freed again by the next Restore).
struct Region {
  LPVOID addr;
  HANDLE hnd;
  DWORD size;
  int model;
  std::vector<BYTE> image;  // its bytes after the build
};
std::vector<Region> g_regions;
int g_building = -1;  // the model being built, -1 while inputs run

Region *FindRegion(LPVOID addr, HANDLE hnd) {
  for (Region &r : g_regions)
    if ((addr != nullptr && r.addr == addr) || (addr == nullptr && hnd != nullptr && r.hnd == hnd)) return &r;
  return nullptr;
}

// ------------------------------------------------------------ models

struct Snapshot {
  bool built = false;
  std::vector<BYTE> base_head;  // the base table up to its related-call-ID table
  VTSP_EXTTBL *ext;
  HANDLE exth;
  VTSP_TRKTBL *trk;
  HANDLE trkh;
  VTSP_VOMLTBL *voml;
  HANDLE vomlh;
  VTSP_CONFTBL *conf;
  HANDLE confh;
  VTSP_TRKGTBL *trkg;
  HANDLE trkgh;
  VTSP_VEXTTBL *vext;
  HANDLE vexth;
  VTSP_CMPTBL *cmp;
  HANDLE cmph;
  VTSP_PHNTBL *phn;
  HANDLE phnh;
  VTSP_CAPKEYTBL *capkey;
  HANDLE capkeyh;
  VTSP_PRKTBL *prk;
  HANDLE prkh;
  DWORD own_index;
  DWORD relcallidcnt;
  std::vector<HDRVLINE> lines;
  std::vector<HDRVPHONE> phones;
  std::vector<HDRVCALL> calls;
  // What TAPI holds after the build, for the ledger: the device IDs of the
  // lines and phones open (beside their handles above), the calls announced.
  std::vector<DWORD> line_ids, phone_ids;
  struct HeldCall {
    HTAPICALL ht;
    HDRVCALL hd;
    DWORD line;
  };
  std::vector<HeldCall> held_calls;
  DWORD next_call = 0;
};
Snapshot g_models[kModels];
int g_current = -1;

void TakeLocks();  // the lock table's handles, once both builds are done

// ------------------------------------------------------------ recording TAPI

// TAPI's handles are the host's own, which name the device or call they
// stand for, so that the ledger can tell which line an event is about.
DWORD g_next_call = 1;

std::vector<HDRVCALL> *g_newcalls = nullptr;  // where the build keeps the calls announced

host::Ledger g_ledger;
bool g_ledger_on = false;

host::Event LedgerEvent(host::EventKind kind, DWORD msg, DWORD_PTR p1, DWORD_PTR p2, DWORD_PTR p3) {
  host::Event e;
  e.kind = kind;
  e.msg = msg;
  e.param1 = p1, e.param2 = p2, e.param3 = p3;
  return e;
}

void CALLBACK LineEvent(HTAPILINE line, HTAPICALL call, DWORD msg, DWORD_PTR p1, DWORD_PTR p2, DWORD_PTR p3) {
  G_heard.callbacks.push_back({Callback::kLine, (void *)line, call, msg, p1, p2, p3});
  host::Event e = LedgerEvent(host::EventKind::LineEvent, msg, p1, p2, p3);
  e.htLine = line;
  e.htCall = call;
  HTAPICALL slot = (msg == LINE_NEWCALL && p2 != 0) ? *(HTAPICALL *)p2 : nullptr;
  if (g_ledger_on) g_ledger.line_event(e, slot);
  // TAPI takes every new call.
  if (msg == LINE_NEWCALL && p2 != 0) {
    HTAPICALL ht = host::call_handle(g_next_call++);
    *(HTAPICALL *)p2 = ht;
    DWORD device = 0;
    if (host::line_device_of(line, &device)) {
      g_ledger.call_announced(ht, (HDRVCALL)p1, device);
      if (g_building >= 0 && g_building < kModels) g_models[g_building].held_calls.push_back({ht, (HDRVCALL)p1, device});
    }
    if (g_newcalls != nullptr) g_newcalls->push_back((HDRVCALL)p1);
  }
}
void CALLBACK PhoneEvent(HTAPIPHONE phone, DWORD msg, DWORD_PTR p1, DWORD_PTR p2, DWORD_PTR p3) {
  G_heard.callbacks.push_back({Callback::kPhone, (void *)phone, nullptr, msg, p1, p2, p3});
  host::Event e = LedgerEvent(host::EventKind::PhoneEvent, msg, p1, p2, p3);
  e.htPhone = phone;
  if (g_ledger_on) g_ledger.phone_event(e);
}
void CALLBACK Completion(DRV_REQUESTID id, LONG result) {
  G_heard.callbacks.push_back({Callback::kCompletion, nullptr, nullptr, 0, (DWORD_PTR)id, (DWORD_PTR)result, 0});
  if (g_ledger_on) g_ledger.completion(id, result);
}

// What TAPI holds when a device opens: the ledger's own view of TSPI_lineOpen
// and TSPI_phoneOpen returning 0 with the provider's handle.
void LedgerOpened(const char *entry, DWORD device, HDRVLINE *line, HDRVPHONE *phone) {
  host::EntryArgs a;
  a.entry = entry;
  a.device = device;
  a.has_device = true;
  a.lphdLine = line;
  a.lphdPhone = phone;
  g_ledger.entry_called(a);
  g_ledger.entry_returned(a, 0, nullptr);
}

void Take(Snapshot &s) {
  const BYTE *base = (const BYTE *)G_tsp_bastblp;
  s.base_head.assign(base, base + offsetof(VTSP_BASTBL, VTSP_RelatedCallID));
  s.ext = G_tsp_exttblp, s.exth = G_tsp_exttblh;
  s.trk = G_tsp_trktblp, s.trkh = G_tsp_trktblh;
  s.voml = G_tsp_vomltblp, s.vomlh = G_tsp_vomltblh;
  s.conf = G_tsp_conftblp, s.confh = G_tsp_conftblh;
  s.trkg = G_tsp_trkgtblp, s.trkgh = G_tsp_trkgtblh;
  s.vext = G_tsp_vexttblp, s.vexth = G_tsp_vexttblh;
  s.cmp = G_tsp_cmptblp, s.cmph = G_tsp_cmptblh;
  s.phn = G_tsp_phntblp, s.phnh = G_tsp_phntblh;
  s.capkey = G_tsp_capkeytblp, s.capkeyh = G_tsp_capkeytblh;
  s.prk = G_tsp_prktblp, s.prkh = G_tsp_prktblh;
  s.own_index = G_tsp_1stMyExtIndex;
  s.relcallidcnt = G_tsp_relcallidcnt;
  s.next_call = g_next_call;
  for (DWORD i = 1; i < VTSP_RELCALLID_SLOTS; i++)
    if (G_tsp_bastblp->VTSP_RelatedCallID[i].inuse != 0 || G_tsp_bastblp->VTSP_RelatedCallID[i].rownum != 0) {
      fprintf(stderr, "fuzz tables: related call ID %u in use after the build\n", (unsigned)i);
      abort();
    }
  for (Region &r : g_regions) {
    if (r.model != g_building || r.addr == (LPVOID)G_tsp_bastblp) continue;
    r.image.assign((const BYTE *)r.addr, (const BYTE *)r.addr + r.size);
  }
  s.built = true;
}

void Put(const Snapshot &s) {
  G_tsp_exttblp = s.ext, G_tsp_exttblh = s.exth;
  G_tsp_trktblp = s.trk, G_tsp_trktblh = s.trkh;
  G_tsp_vomltblp = s.voml, G_tsp_vomltblh = s.vomlh;
  G_tsp_conftblp = s.conf, G_tsp_conftblh = s.confh;
  G_tsp_trkgtblp = s.trkg, G_tsp_trkgtblh = s.trkgh;
  G_tsp_vexttblp = s.vext, G_tsp_vexttblh = s.vexth;
  G_tsp_cmptblp = s.cmp, G_tsp_cmptblh = s.cmph;
  G_tsp_phntblp = s.phn, G_tsp_phntblh = s.phnh;
  G_tsp_capkeytblp = s.capkey, G_tsp_capkeytblh = s.capkeyh;
  G_tsp_prktblp = s.prk, G_tsp_prktblh = s.prkh;
  G_tsp_1stMyExtIndex = s.own_index;
  G_tsp_relcallidcnt = s.relcallidcnt;
}

void ClearTableGlobals() {
  Snapshot none{};
  Put(none);
}

void SetDw(const std::string &sub, const char *name, DWORD value) {
  HKEY key = NULL;
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, sub.c_str(), 0, NULL, 0, KEY_ALL_ACCESS, NULL, &key, NULL) != ERROR_SUCCESS)
    abort();
  RegSetValueExA(key, name, 0, REG_DWORD, (const BYTE *)&value, sizeof(value));
  RegCloseKey(key);
}

void SetSz(const std::string &sub, const char *name, const std::string &value) {
  HKEY key = NULL;
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, sub.c_str(), 0, NULL, 0, KEY_ALL_ACCESS, NULL, &key, NULL) != ERROR_SUCCESS)
    abort();
  RegSetValueExA(key, name, 0, REG_SZ, (const BYTE *)value.c_str(), (DWORD)value.size() + 1);
  RegCloseKey(key);
}

// The per-port locks of a build: a second build makes them again.
void DropPortLocks() {
  VTSP_ERRCODE c = 0;
  DWORD d = 0;
  char name[VTSP_LOCKNAME_MAX];
  for (int i = 1; i <= 999; i++) {
    for (const char *prefix : {"LINEE", "LINET", "PHONEE"}) {
      snprintf(name, sizeof(name), "%s%03d", prefix, i);
      com_DelSemaph(name, &c, &d);
    }
  }
}

// Delivers a pseudo event (kind letter at byte 7) to the dispatcher.
void Pseudo(const char *thirteen) {
  memset(G_tsp_ercvbuff, 0, sizeof(G_tsp_ercvbuff));
  G_tsp_ercvbuff[0] = VTSP_STX;
  G_tsp_ercvbuff[5] = '-';
  G_tsp_ercvbuff[6] = '-';
  memcpy(G_tsp_ercvbuff + 7, thirteen, 13);
  G_tsp_ercvbuff[26] = VTSP_ETX;
  G_tsp_ercvlen = VTSP_PSEUDO_LEN;
  rcv_ProcessMessage();
}

// Opens every line and phone of the model as TAPI does, and lets the replay
// of new calls run once, as the receive thread does after an open.
void OpenAll(Snapshot &s) {
  VTSP_BASTBL *b = G_tsp_bastblp;
  for (DWORD i = 0; i < b->dwNumLines; i++) {
    HDRVLINE hd = nullptr;
    DWORD id = b->dwLineDeviceIDBase + i;
    if (TSPI_lineOpen(id, host::line_handle(id), &hd, 0x00020000, LineEvent) != 0) continue;
    TSPI_lineSetStatusMessages(hd, 0x01FFFFFF, 0x1FF);
    // Every other line takes the extension version that device-specific
    // notices need.
    DWORD ext = 0;
    if (i % 2 == 0 && TSPI_lineNegotiateExtVersion(id, 0x00020000, 0x00010000, 0x7FFFFFFF, &ext) == 0)
      TSPI_lineSelectExtVersion(hd, ext);
    s.lines.push_back(hd);
    s.line_ids.push_back(id);
  }
  for (DWORD i = 0; i < b->dwNumPhones; i++) {
    HDRVPHONE hd = nullptr;
    DWORD id = b->dwPhoneDeviceIDBase + i;
    if (TSPI_phoneOpen(id, host::phone_handle(id), &hd, 0x00020000, PhoneEvent) != 0) continue;
    TSPI_phoneSetStatusMessages(hd, 0x00FFFFFF, 0xFF, 0xFF);
    s.phones.push_back(hd);
    s.phone_ids.push_back(id);
  }
  Pseudo(VTSP_PSEUDO_NEWCALL);
  if (s.lines.empty()) {
    fprintf(stderr, "fuzz tables: no line of model %d opened\n", g_building);
    abort();
  }
  // A connected call for the entry points that act on calls.
  g_newcalls = &s.calls;
  std::vector<pbx::Bytes> frames = pbx::script_internal_offered("E002", "E001", "202");
  for (const auto &f : pbx::script_answered("E001", "E002")) frames.push_back(f);
  for (const auto &f : frames) DispatchPayload(f.data(), f.size());
  g_newcalls = nullptr;
  if (s.calls.empty()) {
    fprintf(stderr, "fuzz tables: no call announced in model %d\n", g_building);
    abort();
  }
}

void Build(Model model) {
  g_building = model;
  VTSP_BASTBL *b = G_tsp_bastblp;
  const pbx::Config &cfg = g_link.config;
  pbx::Counts n = cfg.counts();
  const bool first = model == kFirstParty;
  b->tsp_mode = first ? VTSP_MODE_1STPARTY : VTSP_MODE_3RDPARTY;
  b->brigeMode = first ? 2 : 1;
  b->system_state = VTSP_SYS_STARTING;
  b->dwLineDeviceIDBase = 10;
  b->dwPhoneDeviceIDBase = 20;
  b->dwNumLines = first ? 1 : n.extensions + n.trunks + n.virtual_extensions;
  b->dwNumPhones = first ? 1 : n.extensions;
  b->lpfnCompletionProc = Completion;
  b->socktimer = 1;
  b->tspRequestID = VTSP_REQID_NONE;
  g_link.session = pbx::Session{};
  g_link.datagrams.clear();
  g_link.live = true;
  int rc = -1;
  if (!first) {
    rc = req_3rdMakeTable();
  } else if (req_k7qx1stExtNumAttestation(cfg.extensions[0].number.c_str()) == 0 &&
             req_k7qx1stPCConnectionStart() == 0) {
    rc = req_1stMakeTable();
  }
  g_link.live = false;
  if (rc != 0) {
    fprintf(stderr, "fuzz tables: the build of model %d failed\n", model);
    abort();
  }
  b->system_state = VTSP_SYS_RUNNING;
  b->reqthread_state = VTSP_THREAD_RUN;
  b->evtthread_state = VTSP_THREAD_RUN;
  b->timthread_state = VTSP_THREAD_RUN;
  G_tsp_TSPState = 2;
  // Error records cost a file write each; the targets look at effects.
  b->dwLoglvl = 0;
  b->newcallwaittime = 1;
  OpenAll(g_models[model]);
  Take(g_models[model]);
  g_building = -1;
}

}  // namespace

void BuildOnce() {
  static bool done = false;
  if (done) return;
  done = true;
  char cwd[4096];
  if (getcwd(cwd, sizeof(cwd)) == NULL) abort();
  std::string root = std::string(cwd) + "/root-" + std::to_string(getpid());
  plat_SetRoot(root);
  std::filesystem::create_directories(plat_NativePath("C:\\TLV"));
  g_link.config = pbx::small_config();
  const std::string common = VTSP_REG_COMMON;
  SetDw(common, "OPMode", 0);
  SetSz(common, "pbxipaddress", "127.0.0.1");
  SetSz(common, "pbxport", "1");
  SetSz(common, "myipaddress", "127.0.0.1");
  SetSz(common, "instpath", "C:\\TLV");
  SetSz(common, "loglevel", "0000001");
  SetSz(common, "socktimer", "1");
  SetDw(common, "BrigeMode", 1);
  SetSz(VTSP_REG_1STPARTY, "MyExtNumber", g_link.config.extensions[0].number);
  WSADATA wsa;
  WSAStartup(MAKEWORD(2, 2), &wsa);

  VTSP_INITARG arg = {};
  arg.dwPermanentProviderID = 1;
  arg.lpfnCompletionProc = Completion;
  g_building = kModels;  // the base table: no model's
  if (com_Initialize(&arg) != 0) {
    fprintf(stderr, "fuzz tables: the core did not start\n");
    abort();
  }
  G_tsp_rcvlinklosswait = 0;
  // First-party first: its per-port locks are dropped before the
  // third-party build makes the full set, which serves both.
  Build(kFirstParty);
  ClearTableGlobals();
  DropPortLocks();
  Build(kThirdParty);
  g_current = kThirdParty;
  TakeLocks();
}

void Release() {
  VTSP_ERRCODE c = 0;
  DWORD d = 0;
  for (size_t i = 0; i < g_regions.size();) {
    Region &r = g_regions[i];
    if (r.model != -1) {
      i++;
      continue;
    }
    kept_com_DelShereMem_AdrHnd(r.addr, r.hnd, &c, &d);
    g_regions.erase(g_regions.begin() + (long)i);
  }
  G_heard = Heard{};
  g_ledger.reset();
}

void Restore(Model model) {
  // Regions an input made go; the build's regions get their bytes back.
  Release();
  VTSP_ERRCODE c = 0;
  DWORD d = 0;
  Snapshot &s = g_models[model];
  for (Region &r : g_regions)
    if (r.model == model && !r.image.empty()) memcpy(r.addr, r.image.data(), r.size);
  memcpy((void *)G_tsp_bastblp, s.base_head.data(), s.base_head.size());
  for (DWORD i = 1; i < VTSP_RELCALLID_SLOTS; i++) {
    VTSP_RELCALLSLOT &slot = G_tsp_bastblp->VTSP_RelatedCallID[i];
    if (slot.inuse != 0 || slot.rownum != 0) memset(&slot, 0, sizeof(slot));
  }
  Put(s);
  g_current = model;
  // The receive side's work areas and the link's buffer.
  memset(&G_tsp_evt1stbuff, 0, sizeof(G_tsp_evt1stbuff));
  memset(&G_tsp_evt2ndbuff, 0, sizeof(G_tsp_evt2ndbuff));
  G_tsp_rcvexchend = 0;
  com_dtspRcvBuffClear();
  ResetEvent(G_tsp_timeoute);
  ResetEvent(G_tsp_newcalle);
  ResetEvent(G_tsp_timstarte);
  ResetEvent(G_tsp_timstope);
  // "PBXSDRV" free, as between requests.
  com_ShiteiSemUnLock(VTSP_LOCK_PBXSDRV, "", &c, &d);
  // TAPI holds again what it held after the build, and nothing else.
  g_next_call = s.next_call;
  for (size_t i = 0; i < s.lines.size(); i++) {
    HDRVLINE hd = s.lines[i];
    LedgerOpened("TSPI_lineOpen", s.line_ids[i], &hd, nullptr);
  }
  for (size_t i = 0; i < s.phones.size(); i++) {
    HDRVPHONE hd = s.phones[i];
    LedgerOpened("TSPI_phoneOpen", s.phone_ids[i], nullptr, &hd);
  }
  for (const Snapshot::HeldCall &c : s.held_calls) g_ledger.call_announced(c.ht, c.hd, c.line);
}

void UseLedger() { g_ledger_on = true; }

bool RequestHeld(DWORD id) {
  for (DRV_REQUESTID p : g_ledger.pending())
    if (p == id) return true;
  return false;
}

void RequestPending(DWORD id) {
  if (RequestHeld(id)) return;
  host::EntryArgs a;
  a.entry = "a request of the input";
  a.asynchronous = true;
  a.request = id;
  g_ledger.entry_called(a);
  g_ledger.entry_returned(a, (LONG)id, nullptr);
}

void CheckLedger() {
  if (!g_ledger_on || g_ledger.breach_count() == 0) return;
  for (const host::Breach &b : g_ledger.breaches())
    fprintf(stderr, "fuzz tables: %s: %s\n", host::breach_name(b.kind), b.text.c_str());
  abort();
}

const std::vector<HDRVLINE> &Lines() { return g_models[g_current].lines; }
const std::vector<HDRVPHONE> &Phones() { return g_models[g_current].phones; }
const std::vector<HDRVCALL> &Calls() { return g_models[g_current].calls; }

void DispatchPayload(const BYTE *payload, std::size_t len) {
  pbx::Bytes d = Datagram(pbx::Bytes(payload, payload + len));
  com_dtspRcvBuffLoad(d.data(), (DWORD)d.size());
  while (G_tsp_com_buffill != 0) {
    BYTE msg[VTSP_RCVMSG_SIZE];
    DWORD mlen = sizeof(msg), code = 0, detail = 0;
    if (com_dtspRecvSepaNext(&mlen, msg, &code, &detail) != 0) continue;
    memset(G_tsp_ercvbuff, 0, sizeof(G_tsp_ercvbuff));
    memcpy(G_tsp_ercvbuff, msg, mlen);
    G_tsp_ercvlen = mlen;
    rcv_ProcessMessage();
    CheckNoLockHeld(G_tsp_bastblp->tspRequestID != VTSP_REQID_NONE);
  }
}

void AnswerRecords() {
  std::vector<std::vector<BYTE>> records;
  records.swap(G_heard.records);
  VTSP_ERRCODE c = 0;
  DWORD d = 0;
  for (const auto &r : records) {
    const VTSP_REQREC *rec = (const VTSP_REQREC *)r.data();
    if (rec->reqkind != VTSP_REQKIND_REQUEST) continue;
    K7QXCOMM_SENDDG dg;
    com_ShiteiSemLock(VTSP_LOCK_PBXSDRV, "", 0, &c, &d);
    if (com_k7qxReqSendBuffConvert(rec, &dg) != 0) {
      com_ShiteiSemUnLock(VTSP_LOCK_PBXSDRV, "", &c, &d);
      continue;
    }
    pbx::Bytes payload(dg.payload, dg.payload + dg.length);
    for (const auto &a : pbx::default_answers(g_link.config, payload, g_link.session)) DispatchPayload(a.data(), a.size());
    // An answer that never came leaves the request to its time-out.
    if (G_tsp_bastblp->tspRequestID != VTSP_REQID_NONE) {
      memset(G_tsp_ercvbuff, 0, sizeof(G_tsp_ercvbuff));
      Pseudo(VTSP_PSEUDO_TIMEOUT);
    }
    com_ShiteiSemUnLock(VTSP_LOCK_PBXSDRV, "", &c, &d);
    CheckNoLockHeld(false);
  }
}

namespace {

const char *const kFixedLocks[] = {VTSP_LOCK_ERRLOG,  VTSP_LOCK_TSPSTR,   VTSP_LOCK_TRCLOG, VTSP_LOCK_BASETBL,
                                   VTSP_LOCK_CONFTBL, VTSP_LOCK_COMPTBL, VTSP_LOCK_PARK,   VTSP_LOCK_DLLDBG};

void CheckOne(const char *full) {
  HANDLE h = NULL;
  if (com_SemHndGetFromName(full, &h) != 0 || h == NULL) return;
  DWORD w = WaitForSingleObject(h, 0);
  if (w == WAIT_OBJECT_0) {
    ReleaseSemaphore(h, 1, NULL);
    return;
  }
  fprintf(stderr, "fuzz tables: lock %s is still held\n", full);
  abort();
}

// The locks of the ports in the current tables, looked up by name.
void CheckPortsOfTables() {
  const VTSP_BASTBL *b = G_tsp_bastblp;
  char full[VTSP_LOCKNAME_MAX];
  for (DWORD i = 0; G_tsp_exttblp != nullptr && i < b->ext_portnum; i++) {
    snprintf(full, sizeof(full), "%s%.4s", VTSP_LOCK_LINE, G_tsp_exttblp[i].port);
    CheckOne(full);
    snprintf(full, sizeof(full), "%s%.4s", VTSP_LOCK_PHONE, G_tsp_exttblp[i].port);
    CheckOne(full);
  }
  for (DWORD i = 0; G_tsp_trktblp != nullptr && i < b->trk_portnum; i++) {
    snprintf(full, sizeof(full), "%s%.4s", VTSP_LOCK_LINE, G_tsp_trktblp[i].port);
    CheckOne(full);
  }
  for (DWORD i = 0; G_tsp_vexttblp != nullptr && i < b->vext_portnum; i++) {
    snprintf(full, sizeof(full), "%s%.4s", VTSP_LOCK_LINE, G_tsp_vexttblp[i].port);
    CheckOne(full);
  }
}

// Every lock of the lock table but "PBXSDRV" once both builds are done: the
// receive path neither makes nor deletes a lock, so that their handles are
// looked up once, not by name after every message (which cost a third of
// each input). Taken while the third-party tables, whose ports cover every
// lock made, are in place.
struct LockList {
  std::vector<std::string> names;
  std::vector<HANDLE> handles;
};
LockList g_locks;
bool g_locks_taken = false;

void TakeLocks() {
  auto add = [](const char *full) {
    HANDLE h = NULL;
    if (com_SemHndGetFromName(full, &h) != 0 || h == NULL) return;
    g_locks.names.push_back(full);
    g_locks.handles.push_back(h);
  };
  for (const char *fixed : kFixedLocks) add(fixed);
  char full[VTSP_LOCKNAME_MAX];
  for (int i = 1; i <= VTSP_PORTNUM_MAX; i++) {
    for (const char *prefix : {"LINEE", "LINET", "PHONEE"}) {
      snprintf(full, sizeof(full), "%s%03d", prefix, i);
      add(full);
    }
  }
  g_locks_taken = true;
}

// A group of at most MAXIMUM_WAIT_OBJECTS locks is taken at once and given
// back when none is held; otherwise each is looked at by its name, which
// names the one held.
void CheckGroup(size_t first, size_t n) {
  HANDLE *h = &g_locks.handles[first];
  if (WaitForMultipleObjects((DWORD)n, h, TRUE, 0) == WAIT_OBJECT_0) {
    for (size_t i = 0; i < n; i++) ReleaseSemaphore(h[i], 1, NULL);
    return;
  }
  for (size_t i = 0; i < n; i++) CheckOne(g_locks.names[first + i].c_str());
}

}  // namespace

void CheckNoLockHeld(bool pbxsdrv_may_be_held) {
  if (!pbxsdrv_may_be_held) CheckOne(VTSP_LOCK_PBXSDRV);
  if (!g_locks_taken) {
    for (const char *fixed : kFixedLocks) CheckOne(fixed);
    CheckPortsOfTables();
    return;
  }
  for (size_t first = 0; first < g_locks.handles.size(); first += MAXIMUM_WAIT_OBJECTS)
    CheckGroup(first, std::min<size_t>(MAXIMUM_WAIT_OBJECTS, g_locks.handles.size() - first));
}

}  // namespace fuzz_tables

using fuzz_tables::g_building;
using fuzz_tables::g_link;
using fuzz_tables::g_regions;

// ------------------------------------------------------------ the link

int com_dtspSend(DWORD len, const void *datagram, VTSP_ERRCODE *, DWORD *) {
  if (!g_link.live || len < 8) return 0;
  const BYTE *d = (const BYTE *)datagram;
  DWORD n = com_GetLE32(d + 4);
  if (n + 8 > len) return -1;
  pbx::Bytes req(d + 8, d + 8 + n);
  for (const auto &a : pbx::default_answers(g_link.config, req, g_link.session))
    g_link.datagrams.push_back(fuzz_tables::Datagram(a));
  return 0;
}

int com_dtspRecv(DWORD *len, BYTE *msg, VTSP_ERRCODE *code, DWORD *detail) {
  if (G_tsp_com_bufptr >= G_tsp_com_buffill) {
    if (g_link.datagrams.empty()) {
      // Nothing more comes: the answer timer has run out.
      memset(msg, 0, VTSP_PSEUDO_LEN);
      msg[0] = VTSP_STX;
      memset(msg + 1, 0xFF, 4);
      memcpy(msg + 7, VTSP_PSEUDO_TIMEOUT, strlen(VTSP_PSEUDO_TIMEOUT));
      *len = VTSP_PSEUDO_LEN;
      return 0;
    }
    pbx::Bytes d = g_link.datagrams.front();
    g_link.datagrams.pop_front();
    com_dtspRcvBuffLoad(d.data(), (DWORD)d.size());
  }
  return com_dtspRecvSepaNext(len, msg, code, detail);
}

// ------------------------------------------------------------ the regions

int com_GetShereMem(const char *name, DWORD size, LPVOID *addr, HANDLE *hnd, VTSP_ERRCODE *code, DWORD *detail) {
  int rc = kept_com_GetShereMem(name, size, addr, hnd, code, detail);
  if (rc == VTSP_OK) g_regions.push_back({*addr, *hnd, size, g_building, {}});
  return rc;
}

// A region of a build is never unmapped: the next input gets its bytes back.
int com_FreeShereMem_Addr(LPVOID addr, VTSP_ERRCODE *code, DWORD *detail) {
  fuzz_tables::Region *r = fuzz_tables::FindRegion(addr, nullptr);
  if (r != nullptr && r->model != -1) return VTSP_OK;
  int rc = kept_com_FreeShereMem_Addr(addr, code, detail);
  if (r != nullptr && rc == VTSP_OK) r->addr = nullptr;
  return rc;
}

int com_DelShereMem_AdrHnd(LPVOID addr, HANDLE hnd, VTSP_ERRCODE *code, DWORD *detail) {
  fuzz_tables::Region *r = fuzz_tables::FindRegion(addr, hnd);
  if (r != nullptr && r->model != -1) return VTSP_OK;
  int rc = kept_com_DelShereMem_AdrHnd(addr, hnd, code, detail);
  if (r != nullptr) g_regions.erase(g_regions.begin() + (r - g_regions.data()));
  return rc;
}

// ------------------------------------------------------------ the waits

// The build waits as the provider does; an input's waits only count.
void Sleep(DWORD ms) {
  if (g_building != -1) {
    kept_Sleep(ms);
    return;
  }
  fuzz_tables::G_heard.slept_ms += ms;
}

// ------------------------------------------------------------ the request socket

// What the entry points hand to the request thread is recorded instead.
int dll_SendRecord(const void *rec) {
  const BYTE *p = (const BYTE *)rec;
  fuzz_tables::G_heard.records.emplace_back(p, p + VTSP_REQREC_SIZE);
  return 0;
}
