// Test fixture of the later table-build steps: a temporary root, the base
// table and the named events of the core, device tables laid out as the
// system-data, attribute and call-table steps leave them for a PBX model,
// and a link that answers the provider's queries with the PBX stand-in's
// own answers (built by the stand-in's answer generator from the same model)
// and hands them over exactly as the link separates a driver datagram.
// With no answer left the link reports the answer time-out, so every wait of
// a test ends at once.
#pragma once

#include <gtest/gtest.h>

#include <windows.h>

#include <pbx/answers.h>
#include <pbx/config.h>
#include <pbx/framing.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "plat/platform.h"
#include "vtsp_bastbl.h"
#include "vtsp_errlog.h"
#include "vtsp_event.h"
#include "vtsp_link.h"
#include "vtsp_lock.h"
#include "vtsp_memory.h"
#include "vtsp_reqtbl.h"

namespace tbltest {

// What the fake link has been told and will answer.
struct Link {
  pbx::Config config;
  pbx::Session session;
  std::vector<pbx::Bytes> sent;               // payloads the provider sent
  std::deque<pbx::Bytes> datagrams;           // K7QXCOMM_RECVDG still to deliver
  // Changes the answers of one request before they are queued.
  std::function<void(const pbx::Bytes &request, std::vector<pbx::Bytes> &answers)> tamper;
  std::vector<std::string> stocked;           // events appended to the stock
};
inline Link *g_link = nullptr;

inline pbx::Bytes Datagram(const pbx::Bytes &payload) {
  pbx::Bytes d = {0x02, 0xFF, 0xFF, 0xFF, 0xFF, (BYTE)(payload.size() & 0xFF), (BYTE)(payload.size() >> 8)};
  d.insert(d.end(), payload.begin(), payload.end());
  d.push_back(0x03);
  return d;
}

inline std::string ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline std::string Port(char kind, unsigned n) {
  char t[16];
  snprintf(t, sizeof(t), "%c%03u", kind, n);
  return t;
}

inline void SetPort(char *dst, char kind, unsigned n) {
  std::string p = Port(kind, n % 1000);
  memcpy(dst, p.c_str(), 5);
}

class TablesTest : public ::testing::Test {
protected:
  std::string root;
  Link link;
  std::vector<VTSP_EXTTBL> ext;
  std::vector<VTSP_TRKTBL> trk;
  std::vector<VTSP_VEXTTBL> vext;
  std::vector<VTSP_TRKGTBL> trkg;
  std::vector<VTSP_CONFTBL> conf;
  std::vector<VTSP_VOMLTBL> voml;
  std::vector<VTSP_PHNTBL> phn;
  std::vector<VTSP_CAPKEYTBL> cap;
  std::vector<VTSP_PRKTBL> park;

  void SetUp() override {
    char tmpl[] = "/tmp/tlv-tables-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root = tmpl;
    plat_SetRoot(root);
    ASSERT_EQ(chdir(root.c_str()), 0);
    std::filesystem::create_directories(plat_NativePath("C:\\TLV\\Log"));
    snprintf(G_tsp_logdir, sizeof(G_tsp_logdir), "C:\\TLV\\Log");
    snprintf(G_tsp_stkevtfile, sizeof(G_tsp_stkevtfile), "C:\\TLV\\Log\\reqevtstk");
    // The base table (64 MiB with its related-call-ID table) is made once per
    // program and brought back to its starting values for each test.
    static VTSP_BASTBL *base = nullptr;
    static HANDLE baseh = nullptr;
    if (base == nullptr) {
      ASSERT_EQ(com_dtspMakeBasicInfoTbl(), 0);
      base = G_tsp_bastblp;
      baseh = G_tsp_bastblh;
    }
    G_tsp_bastblp = base;
    G_tsp_bastblh = baseh;
    memset((void *)base, 0, offsetof(VTSP_BASTBL, VTSP_RelatedCallID));
    base->pbx_sock = INVALID_SOCKET;
    base->req_sock = INVALID_SOCKET;
    G_tsp_bastblp->dwLoglvl = VTSP_LOGLVL_ERRLOG;
    G_tsp_bastblp->socktimer = 10;
    G_tsp_bastblp->keepalive_time = 30;
    VTSP_ERRCODE c = 0;
    DWORD d = 0;
    ASSERT_EQ(com_dtspMakeEvents(&c, &d), 0);
    link = Link{};
    g_link = &link;
  }

  void TearDown() override {
    VTSP_ERRCODE c = 0;
    DWORD d = 0;
    if (G_tsp_stkevtp != nullptr) com_DelShereMem_AdrHnd(G_tsp_stkevtp, G_tsp_stkevth, &c, &d);
    G_tsp_stkevtp = nullptr;
    G_tsp_stkevth = nullptr;
    com_dtspDeleteTbls_Fuzoku(&c, &d);
    for (auto *p : {(void **)&G_tsp_exttblp, (void **)&G_tsp_trktblp, (void **)&G_tsp_vexttblp,
                    (void **)&G_tsp_trkgtblp, (void **)&G_tsp_conftblp, (void **)&G_tsp_vomltblp,
                    (void **)&G_tsp_phntblp, (void **)&G_tsp_capkeytblp, (void **)&G_tsp_prktblp})
      *p = nullptr;
    com_dtspDeleteEvents(VTSP_PROGRESS_ALL, &c, &d);
    G_tsp_bastblp = nullptr;
    G_tsp_bastblh = nullptr;
    G_tsp_1stMyExtIndex = 0;
    G_tsp_com_bufptr = G_tsp_com_buffill = 0;
    g_link = nullptr;
    G_tsp_logdir[0] = '\0';
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }

  std::string TspLog() { return ReadFile(plat_NativePath("C:\\TLV\\Log\\Tsp.Log")); }

  // The tables as the earlier build steps leave them for this model.
  // firstparty: only the own extension (index own) is a line.
  void Build(const pbx::Config &config, DWORD mode = 0, DWORD bridge = 1, DWORD own = 0) {
    link.config = config;
    VTSP_BASTBL &b = *G_tsp_bastblp;
    b.tsp_mode = mode;
    b.brigeMode = bridge;
    b.TelType = 1;
    b.dwAhedFor = config.system.destination;
    b.ext_portnum = (DWORD)config.extensions.size();
    b.trk_portnum = (DWORD)config.trunks.size();
    b.vext_portnum = (DWORD)config.virtual_extensions.size();
    b.trkgrp_portnum = (DWORD)config.trunk_groups.size();
    b.cnf_portnum = (DWORD)config.conference.size();
    b.voc_portnum = (DWORD)config.voice_mail.size();
    b.capkey_portnum = b.dwAhedFor == 4 ? (DWORD)config.cap_keys.size() : 0;
    G_tsp_1stMyExtIndex = own;
    ext.assign(b.ext_portnum + 1, VTSP_EXTTBL{});
    trk.assign(b.trk_portnum + 1, VTSP_TRKTBL{});
    vext.assign(b.vext_portnum + 1, VTSP_VEXTTBL{});
    trkg.assign(b.trkgrp_portnum + 1, VTSP_TRKGTBL{});
    conf.assign(b.cnf_portnum + 1, VTSP_CONFTBL{});
    voml.assign(b.voc_portnum + 1, VTSP_VOMLTBL{});
    phn.assign(b.ext_portnum + 1, VTSP_PHNTBL{});
    park.assign(mode == 0 ? 64 * 64 : 64, VTSP_PRKTBL{});
    G_tsp_exttblp = b.ext_portnum ? ext.data() : nullptr;
    G_tsp_trktblp = b.trk_portnum ? trk.data() : nullptr;
    G_tsp_vexttblp = b.vext_portnum ? vext.data() : nullptr;
    G_tsp_trkgtblp = b.trkgrp_portnum ? trkg.data() : nullptr;
    G_tsp_conftblp = b.cnf_portnum ? conf.data() : nullptr;
    G_tsp_vomltblp = b.voc_portnum ? voml.data() : nullptr;
    G_tsp_phntblp = phn.data();
    G_tsp_prktblp = park.data();
    if (b.capkey_portnum == VTSP_PORTNUM_MAX) {
      cap.assign(VTSP_PORTNUM_MAX, VTSP_CAPKEYTBL{});
      for (unsigned i = 0; i < VTSP_PORTNUM_MAX; i++) SetPort(cap[i].port, 'A', i + 1);
      G_tsp_capkeytblp = cap.data();
    }
    for (DWORD i = 0; i < b.ext_portnum; i++) {
      const pbx::Extension &x = config.extensions[i];
      VTSP_EXTTBL &e = ext[i];
      SetPort(e.port, 'E', (unsigned)(i + 1));
      bool line = mode == 0 || i == own;
      e.mount_flag = line ? (x.mounted ? 1 : 0) : 0;
      e.outofservice_flag = x.out_of_service ? 1 : 0;
      e.term_kind = 2;
      e.ParkGNo = x.park_group;
      snprintf(e.ext_number, sizeof(e.ext_number), "%s", x.number.c_str());
      e.phntblp = &phn[i];
      if (line && x.mounted && (mode != 0 || !x.out_of_service)) Page(e.port, e.call);
    }
    for (DWORD i = 0; i < b.trk_portnum; i++) {
      SetPort(trk[i].port, 'T', (unsigned)(i + 1));
      trk[i].mount_flag = config.trunks[i].mounted ? 1 : 0;
      trk[i].outofservice_flag = config.trunks[i].out_of_service ? 1 : 0;
      snprintf(trk[i].trk_number, sizeof(trk[i].trk_number), "%s", config.trunks[i].number.c_str());
      if (mode == 0 && trk[i].mount_flag && !trk[i].outofservice_flag) Page(trk[i].port, trk[i].call);
    }
    for (DWORD i = 0; i < b.vext_portnum; i++) {
      SetPort(vext[i].port, 'E', (unsigned)(b.ext_portnum + i + 1));
      vext[i].mount_flag = config.virtual_extensions[i].mounted ? 1 : 0;
      snprintf(vext[i].vext_number, sizeof(vext[i].vext_number), "%s", config.virtual_extensions[i].number.c_str());
      if (mode == 0 && vext[i].mount_flag) Page(vext[i].port, vext[i].call);
    }
    for (DWORD i = 0; i < b.trkgrp_portnum; i++) {
      SetPort(trkg[i].port, 'G', (unsigned)(i + 1));
      trkg[i].mount_flag = config.trunk_groups[i].mounted ? 1 : 0;
    }
    for (DWORD i = 0; i < b.cnf_portnum; i++) {
      SetPort(conf[i].port, 'C', (unsigned)(i + 1));
      conf[i].mount_flag = config.conference[i].mounted ? 1 : 0;
    }
    for (DWORD i = 0; i < b.voc_portnum; i++) {
      SetPort(voml[i].port, 'V', (unsigned)(i + 1));
      voml[i].mount_flag = config.voice_mail[i].mounted ? 1 : 0;
    }
  }

  // A first call page for a line, as the call-table step makes it.
  void Page(const char *port, VTSP_CALLCHAIN &chain) {
    char name[VTSP_REGIONNAME_SIZE];
    snprintf(name, sizeof(name), "%.4sCall01", port);
    LPVOID addr = nullptr;
    HANDLE hnd = nullptr;
    VTSP_ERRCODE c = 0;
    DWORD d = 0;
    ASSERT_EQ(com_GetShereMem(name, sizeof(VTSP_CALLTBL), &addr, &hnd, &c, &d), 0);
    com_dtspInitCallPage((VTSP_CALLTBL *)addr, name);
    chain.calltbl_handle = hnd;
    snprintf(chain.calltblmei, sizeof(chain.calltblmei), "%s", name);
    chain.calltblp = (VTSP_CALLTBL *)addr;
    chain.calltbl_num = VTSP_CALLTBL_ENTRIES;
  }

  // The key, bridge and button steps of the third-party build.
  void BuildKeys() {
    ASSERT_EQ(req_k7qxMakeKeyTbl(), 0) << TspLog();
    ASSERT_EQ(req_dtspMakeBridgeDataAll(), 0) << TspLog();
    ASSERT_EQ(req_k7qxMakeButtonTbl(), 0) << TspLog();
  }

  // Live calls of a line's first page.
  std::vector<const VTSP_CALLTBLENTRY *> Calls(const VTSP_CALLCHAIN &chain) {
    std::vector<const VTSP_CALLTBLENTRY *> out;
    if (chain.calltblp == nullptr) return out;
    for (const auto &e : chain.calltblp->entry)
      if (e.hdCall != 0 && e.dwCallStates != LINECALLSTATE_IDLE) out.push_back(&e);
    return out;
  }

  // Queries of a letter the provider sent.
  size_t Sent(char letter) {
    size_t n = 0;
    for (const auto &p : link.sent)
      if (!p.empty() && p[0] == (BYTE)letter) n++;
    return n;
  }
};

} // namespace tbltest

// ---------------------------------------------------------------------------
// The link, played in the test program: its routines take the place of the
// provider library's own (the stock's globals stay the library's).
// ---------------------------------------------------------------------------
int com_dtspSend(DWORD len, const void *datagram, VTSP_ERRCODE *, DWORD *) {
  tbltest::Link *l = tbltest::g_link;
  if (l == nullptr || len < 8) return -1;
  const BYTE *d = (const BYTE *)datagram;
  DWORD n = com_GetLE32(d + 4);
  if (n + 8 > len) return -1;
  pbx::Bytes req(d + 8, d + 8 + n);
  l->sent.push_back(req);
  std::vector<pbx::Bytes> answers = pbx::default_answers(l->config, req, l->session);
  if (l->tamper) l->tamper(req, answers);
  for (const auto &a : answers) l->datagrams.push_back(tbltest::Datagram(a));
  return 0;
}

int com_dtspRecv(DWORD *len, BYTE *msg, VTSP_ERRCODE *code, DWORD *detail) {
  tbltest::Link *l = tbltest::g_link;
  if (G_tsp_com_bufptr >= G_tsp_com_buffill) {
    if (l == nullptr || l->datagrams.empty()) {
      // Nothing more comes: the answer timer expires.
      memset(msg, 0, VTSP_PSEUDO_LEN);
      msg[0] = VTSP_STX;
      memset(msg + 1, 0xFF, 4);
      memcpy(msg + 7, VTSP_PSEUDO_TIMEOUT, strlen(VTSP_PSEUDO_TIMEOUT));
      *len = VTSP_PSEUDO_LEN;
      return 0;
    }
    pbx::Bytes d = l->datagrams.front();
    l->datagrams.pop_front();
    com_dtspRcvBuffLoad(d.data(), (DWORD)d.size());
  }
  return com_dtspRecvSepaNext(len, msg, code, detail);
}

int com_dtspEventStock(const BYTE *msg, DWORD len) {
  if (tbltest::g_link != nullptr) tbltest::g_link->stocked.emplace_back((const char *)msg, len);
  FILE *f = plat_fopen(G_tsp_stkevtfile, "ab");
  if (f == nullptr) return -1;
  fwrite(msg, 1, len, f);
  fclose(f);
  return 0;
}
