// Hostile PBX input end to end: the stand-in sends frames out of order, for
// calls that are not there, with fields longer than the provider keeps or
// longer than the frame, and answers the provider never asked for. The
// provider keeps what it had, takes nothing beyond what it keeps, leaves no
// lock behind and answers the next request as usual.
#include <dirent.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "features_e2e_fixture.h"
#include "pbx/call_events.h"
#include "pbx/device_events.h"
#include "pbx/feature_events.h"
#include "pbx/line_info_events.h"
#include "pbx/model_commands.h"
#include "vtsp_bastbl.h"
#include "vtsp_link.h"

namespace {

using namespace features_e2e;

class BadPbxInputE2E : public FeaturesE2E {
 protected:
  void SetUp() override {
    Start();
    for (DWORD id : {E001, E002, E003, E004}) Open(id);
    Connect();
    StillAnswers();  // what the connect raised has all been heard
  }
  void Send(const pbx::Bytes &p) { ASSERT_GT(P().send_frame(p), 0); }
  void Send(const std::vector<pbx::Bytes> &ps) {
    for (auto &p : ps) Send(p);
  }
  // Every line's lock can be taken: no handler kept one.
  static bool NoLockLeft() {
    for (const char *port : {"E001", "E002", "E003", "E004", "T001", "T002"}) {
      VTSP_ERRCODE c = 0;
      DWORD d = 0;
      if (com_ShiteiSemLock(VTSP_LOCK_LINE, port, 2000, &c, &d) != 0) return false;
      com_ShiteiSemUnLock(VTSP_LOCK_LINE, port, &c, &d);
    }
    return true;
  }
  // A request on E004 the stand-in answers: the frames sent before it have
  // been handled once it completes, and the provider still works.
  void StillAnswers() {
    std::vector<BYTE> list(512, 0);
    auto *l = reinterpret_cast<LINEFORWARDLIST *>(list.data());
    l->dwTotalSize = 512;
    l->dwNumEntries = 1;
    l->ForwardList[0].dwForwardMode = LINEFORWARDMODE_BUSY;
    l->ForwardList[0].dwDestAddressSize = 8;
    l->ForwardList[0].dwDestAddressOffset = 256;
    memcpy(list.data() + 256, u"301", 8);
    EXPECT_EQ(Done(H().call(&host::Entries::TSPI_lineForward, ++next_id, H().line(E004)->hdLine, (DWORD)1, (DWORD)0,
                            (LPLINEFORWARDLIST)l, (DWORD)0, (HTAPICALL) nullptr, (LPHDRVCALL) nullptr,
                            (LPLINECALLPARAMS) nullptr)),
              0);
    EXPECT_TRUE(NoLockLeft());
  }
  // What a line's forwarding slots hold (DND first).
  std::vector<std::string> Slots(DWORD id) {
    return Locked(Port(id), [&] {
      std::vector<std::string> r{std::to_string(G_tsp_exttblp[id].fwd_flag)};
      for (auto &f : G_tsp_exttblp[id].fwd)
        r.push_back(f.used == 1 ? std::string(f.dest, strnlen(f.dest, sizeof(f.dest))) : "-");
      return r;
    });
  }
  size_t LineEvents(DWORD id, std::uint64_t after) {
    size_t n = 0;
    for (const host::Event &e : H().events(after)) {
      DWORD d = 0;
      n += e.kind == host::EventKind::LineEvent && host::line_device_of(e.htLine, &d) && d == id;
    }
    return n;
  }
  bool CallsConnected() {
    return Locked("E001", [&] { return Entry(a)->dwCallStates; }) == (DWORD)LINECALLSTATE_CONNECTED &&
           Locked("E002", [&] { return Entry(b)->dwCallStates; }) == (DWORD)LINECALLSTATE_CONNECTED;
  }
};

// The UDP sockets of this process (provider, driver and host alike): local
// port and the bytes waiting in each one's receive queue.
struct UdpSocket {
  unsigned port;
  unsigned long queued;
};
std::vector<UdpSocket> OwnUdpSockets() {
  std::set<std::string> inodes;
  if (DIR *d = opendir("/proc/self/fd")) {
    while (dirent *e = readdir(d)) {
      char link[64] = {};
      std::string path = std::string("/proc/self/fd/") + e->d_name;
      ssize_t n = readlink(path.c_str(), link, sizeof(link) - 1);
      if (n > 9 && strncmp(link, "socket:[", 8) == 0) inodes.insert(std::string(link + 8, (size_t)n - 9));
    }
    closedir(d);
  }
  std::vector<UdpSocket> out;
  std::ifstream in("/proc/net/udp");
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string slot, local, remote, st, queues, timer, retr, uid, timeout, inode;
    f >> slot >> local >> remote >> st >> queues >> timer >> retr >> uid >> timeout >> inode;
    if (!inodes.count(inode) || local.size() < 13) continue;
    out.push_back({(unsigned)std::stoul(local.substr(9), nullptr, 16),
                   std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16)});
  }
  return out;
}

unsigned long Queued(unsigned port) {
  for (const UdpSocket &s : OwnUdpSockets())
    if (s.port == port) return s.queued;
  return 0;
}

unsigned LocalPort(SOCKET s) {
  SOCKADDR_IN a = {};
  int len = sizeof(a);
  return s != INVALID_SOCKET && getsockname(s, (SOCKADDR *)&a, &len) == 0 ? ntohs(a.sin_port) : 0;
}

// The index of the length byte of the last field of a payload whose last
// field holds n bytes.
size_t LastFieldLength(const pbx::Bytes &p, size_t n) { return p.size() - n - 1; }

// The two parts of a forwarding report out of order or without their
// partner change nothing; destinations longer than a slot are cut, and a
// field that claims more bytes than the frame has is not read past it.
TEST_F(BadPbxInputE2E, ForwardingReportsOutOfOrderOrOverlong) {
  std::string reply;
  bool ok = false;
  ASSERT_TRUE(pbx::model_command(P(), {"fwd", "E001", "2", "301"}, &reply, &ok) && ok);
  StillAnswers();
  ASSERT_EQ(Slots(E001)[2], "301");
  const std::vector<std::string> before = Slots(E001);

  // What the PBX reported, and a report it never made.
  pbx::ForwardReport now, other;
  now.slots[1] = "301";
  other.slots[0] = "999";
  other.slots[5] = "998";
  auto same = pbx::forwarding("E001", now);
  auto e001 = pbx::forwarding("E001", other);
  auto e002 = pbx::forwarding("E002", other);
  struct {
    const char *name;
    std::vector<pbx::Bytes> frames;
    size_t told;  // LINE_ADDRESSSTATE FORWARD on E001
  } ignored[] = {
      {"second part alone", {e001[1]}, 0},
      {"second part again after its report", {same[0], same[1], e001[1]}, 1},
      {"second part after another port's first", {e002[0], e001[1]}, 0},
      {"second part after its first and another port's", {e001[0], e002[0], e001[1]}, 0},
  };
  for (auto &k : ignored) {
    SCOPED_TRACE(k.name);
    std::uint64_t from = H().log().last_seq();
    Send(k.frames);
    StillAnswers();
    EXPECT_EQ(Slots(E001), before);
    size_t told = 0;
    for (const host::Event &e : H().events(from)) told += host::line_message(LINE_ADDRESSSTATE, E001)(e);
    EXPECT_EQ(told, k.told) << "forwarding changes told";
  }

  // Every destination 40 characters: each slot keeps its first 32.
  pbx::ForwardReport big;
  for (size_t i = 0; i < 8; i++) big.slots[i] = std::string(40, (char)('1' + i));
  Send(pbx::forwarding("E001", big));
  StillAnswers();
  std::vector<std::string> cut = Slots(E001);
  for (size_t i = 1; i < cut.size(); i++) EXPECT_EQ(cut[i].size(), 32u) << "slot " << i;
  EXPECT_EQ(cut[1], std::string(32, '1'));
  host::TapiBuffer st(8192);
  ASSERT_EQ(H().address_status(E001, 0, st), 0);
  EXPECT_GT(st.as<LINEADDRESSSTATUS>()->dwForwardNumEntries, 0u);
  // 255 characters, more than an event's field holds: never more than 32.
  for (size_t i = 0; i < 8; i++) big.slots[i] = std::string(255, (char)('a' + i));
  Send(pbx::forwarding("E001", big));
  StillAnswers();
  for (const std::string &x : Slots(E001)) EXPECT_LE(x.size(), 32u);

  // The last slot of each part claims 200 bytes where 3 stand.
  pbx::ForwardReport shortf;
  shortf.slots[1] = "abc";
  shortf.slots[7] = "xyz";
  auto parts = pbx::forwarding("E001", shortf);
  for (auto &p : parts) p[LastFieldLength(p, 3)] = 200;
  Send(parts);
  StillAnswers();
  for (const std::string &s : Slots(E001)) EXPECT_LE(s.size(), 32u);
  EXPECT_TRUE(CallsConnected());
}

// Information for a call: longer than what the call keeps, longer than the
// frame, or for a line without the call. Nothing is kept beyond its field;
// a line without the call hears nothing.
TEST_F(BadPbxInputE2E, CallInformationPastItsFieldsOrForNoCall) {
  host::TapiBuffer info(8192);
  // The user-user information the call keeps is 128 bytes at most.
  Send(pbx::receive_uui("E002", 0, "E001", pbx::Bytes(255, 'u')));
  StillAnswers();
  ASSERT_EQ(H().call_info(b, info), 0);
  EXPECT_LE(info.as<LINECALLINFO>()->dwUserUserInfoSize, 128u);
  EXPECT_GT(info.as<LINECALLINFO>()->dwUserUserInfoSize, 0u);
  // The moved-to number keeps 32 characters, the reason 3.
  Send(pbx::receive_reason("E001", 0, "E002", "R01XYZ", std::string(255, '7')));
  StillAnswers();
  Locked("E001", [&] {
    EXPECT_EQ(std::string(Entry(a)->devspec_text, strnlen(Entry(a)->devspec_text, sizeof(Entry(a)->devspec_text))),
              std::string(32, '7'));
    return 0;
  });
  // Charging keeps 15 characters.
  Send(pbx::charging("E001", 0, "E002", std::string(255, '9')));
  StillAnswers();
  ASSERT_EQ(H().call_info(a, info), 0);
  EXPECT_EQ(info.as<LINECALLINFO>()->dwChargingInfoSize, 15u);

  // Fields that claim more bytes than the frame holds.
  auto uui = pbx::receive_uui("E002", 0, "E001", pbx::Bytes{'h', 'i', '!'});
  uui[LastFieldLength(uui, 3)] = 200;
  auto moved = pbx::receive_reason("E001", 0, "E002", "R01", "123");
  moved[LastFieldLength(moved, 3)] = 250;
  auto charge = pbx::charging("E001", 0, "E002", "9YN");
  charge[LastFieldLength(charge, 3)] = 255;
  Send(std::vector<pbx::Bytes>{uui, moved, charge});
  StillAnswers();
  ASSERT_EQ(H().call_info(b, info), 0);
  EXPECT_LE(info.as<LINECALLINFO>()->dwUserUserInfoSize, 128u);
  ASSERT_EQ(H().call_info(a, info), 0);
  EXPECT_LE(info.as<LINECALLINFO>()->dwChargingInfoSize, 15u);

  // For E003, which has no call: nothing is told, nothing is made.
  std::uint64_t from = H().log().last_seq();
  Send(std::vector<pbx::Bytes>{pbx::receive_uui("E003", 0, "E001", pbx::Bytes{'x'}),
                               pbx::receive_reason("E003", 0, "E001", "R01", "2004"),
                               pbx::charging("E003", 0, "E001", "30YEN"), pbx::monitored_digit("E003", 0, "E001", '5'),
                               pbx::gathered("E003", 0, "E001", 1, "12", pbx::GatherEnd::BufferFull),
                               pbx::generated("E003", 0, "E001", 1, 0)});
  StillAnswers();
  EXPECT_EQ(LineEvents(E003, from), 0u);
  EXPECT_EQ(Locked("E003", [] {
              int n = 0;
              for (auto &e : G_tsp_exttblp[2].call.calltblp->entry) n += e.hdCall != 0;
              return n;
            }),
            0);
  EXPECT_TRUE(CallsConnected());
  EXPECT_EQ(Pending(E001), 0);
  EXPECT_EQ(Pending(E002), 0);
}

// The end of a gathering and the answers to digit commands from a PBX that
// does not keep to the rules.
TEST_F(BadPbxInputE2E, GatheringsAndDigitAnswersFromAHostilePbx) {
  WCHAR buf[20];
  auto fill = [&] {
    for (auto &w : buf) w = u'z';
  };
  auto gather = [&](DWORD id, DWORD count) {
    fill();
    ASSERT_EQ(H().call(&host::Entries::TSPI_lineGatherDigits, Hd(a), id, (DWORD)LINEDIGITMODE_DTMF, (LPWSTR)buf, count,
                       (LPCWSTR)u"#", (DWORD)5000, (DWORD)5000),
              0);
    ASSERT_TRUE(WaitFor([&] { return Locked("E001", [&] { return Entry(a)->callreq_state; }) == (DWORD)PBRQNONE; }));
  };
  auto ends = [&](std::uint64_t from) {
    std::vector<std::pair<DWORD_PTR, DWORD_PTR>> r;
    for (auto &e : H().events(from))
      if (host::line_message(LINE_GATHERDIGITS, E001)(e)) r.push_back({e.param1, e.param2});
    return r;
  };
  using Ends = std::vector<std::pair<DWORD_PTR, DWORD_PTR>>;
  // The model would end the gatherings itself.
  P().disable_call_model();

  // Another gathering's end: told with its own ID, the waiting one's buffer
  // and ID untouched.
  gather(31, 4);
  std::uint64_t from = H().log().last_seq();
  Send(pbx::gathered("E001", 0, "E002", 77, "99", pbx::GatherEnd::TermDigit));
  ASSERT_TRUE(WaitFor([&] { return ends(from).size() == 1; }));
  EXPECT_EQ(ends(from), (Ends{{LINEGATHERTERM_TERMDIGIT, 77}}));
  EXPECT_EQ(buf[0], u'z');
  EXPECT_EQ(Locked("E001", [&] { return Entry(a)->dwEndToEndID; }), 31u);
  // More than 16 digits for it: the application's count, nothing past it.
  from = H().log().last_seq();
  Send(pbx::gathered("E001", 0, "E002", 31, "12345678901234567890", pbx::GatherEnd::BufferFull));
  ASSERT_TRUE(WaitFor([&] { return ends(from).size() == 1; }));
  EXPECT_EQ(ends(from), (Ends{{LINEGATHERTERM_BUFFERFULL, 31}}));
  EXPECT_EQ(std::u16string((const char16_t *)buf, 5), u"1234z");
  EXPECT_EQ(Locked("E001", [&] { return Entry(a)->dwEndToEndID; }), 0u);
  // A terminator the provider does not know: told as no known end.
  gather(33, 4);
  from = H().log().last_seq();
  auto odd = pbx::gathered("E001", 0, "E002", 33, "12", pbx::GatherEnd::TermDigit);
  odd.back() = 9;
  Send(odd);
  ASSERT_TRUE(WaitFor([&] { return ends(from).size() == 1; }));
  EXPECT_EQ(ends(from), (Ends{{0, 33}}));
  EXPECT_EQ(std::u16string((const char16_t *)buf, 5), std::u16string(u"12\0\0z", 5)) << "the count, nothing past it";

  // The answers to a gathering: a result digit that is none, a PBX number
  // the command does not map, the PBX's failure; each ends the gathering
  // once with the provider's value.
  struct {
    const char *name;
    std::uint8_t result, code;
    DWORD term;
  } answers[] = {
      {"result digit 7", 7, 0, 0x80000000},
      {"PBX number 77", 1, 77, 0x80000000},
      {"PBX number 254", 1, 254, (DWORD)LINEERR_OPERATIONFAILED},
  };
  DWORD id = 40;
  for (auto &k : answers) {
    SCOPED_TRACE(k.name);
    P().script('C', 1, pbx::Reply::silent().times(1));
    std::uint64_t pf = P().next_seq();
    from = H().log().last_seq();
    fill();
    ASSERT_EQ(H().call(&host::Entries::TSPI_lineGatherDigits, Hd(a), ++id, (DWORD)LINEDIGITMODE_DTMF, (LPWSTR)buf,
                       (DWORD)4, (LPCWSTR) nullptr, (DWORD)5000, (DWORD)5000),
              0);
    pbx::Received q = Request('C', 1, pf);
    Send(pbx::result_payload(q.payload, k.result, k.code));
    ASSERT_TRUE(WaitFor([&] { return ends(from).size() == 1; }));
    EXPECT_EQ(ends(from), (Ends{{k.term, id}}));
    StillAnswers();
    EXPECT_EQ(ends(from).size(), 1u);
    EXPECT_EQ(buf[0], u'z');
    Locked("E001", [&] {
      EXPECT_EQ(Entry(a)->callreq_state, (DWORD)PBRQNONE);
      EXPECT_EQ(Entry(a)->dwEndToEndID, 0u);
      return 0;
    });
  }

  // A park answer whose number is longer than two characters: the two
  // characters the buffer holds, nothing written past them.
  P().script('R', 11, pbx::Reply::silent().times(1));
  std::vector<BYTE> vs(64, 0xCC);
  auto *v = reinterpret_cast<VARSTRING *>(vs.data());
  std::memset(v, 0, sizeof(VARSTRING));
  v->dwTotalSize = 30;
  std::uint64_t pf = P().next_seq();
  LONG pr = H().call(&host::Entries::TSPI_linePark, ++next_id, Hd(a), (DWORD)LINEPARKMODE_NONDIRECTED,
                     (LPCWSTR) nullptr, (LPVARSTRING)vs.data());
  ASSERT_GT(pr, 0);
  pbx::Received q = Request('R', 11, pf);
  pbx::Bytes ans = pbx::result_payload(q.payload, 0, 0);
  ans.back() = 3;
  for (BYTE x : {12, 34, 56}) ans.push_back(x);
  Send(ans);
  EXPECT_EQ(Done(pr), 0);
  EXPECT_EQ(v->dwUsedSize, 30u);
  const char16_t *text = reinterpret_cast<const char16_t *>(vs.data() + v->dwStringOffset);
  EXPECT_EQ(std::char_traits<char16_t>::length(text), 2u);
  for (size_t i = 30; i < vs.size(); i++) ASSERT_EQ(vs[i], 0xCC) << "byte " << i;

  // The answer to a gathering whose call is gone meanwhile (released by the
  // PBX and closed by TAPI): nothing waits for it any more.
  P().script('C', 1, pbx::Reply::silent().times(1));
  pf = P().next_seq();
  from = H().log().last_seq();
  ASSERT_EQ(H().call(&host::Entries::TSPI_lineGatherDigits, Hd(a), (DWORD)50, (DWORD)LINEDIGITMODE_DTMF, (LPWSTR)buf,
                     (DWORD)4, (LPCWSTR) nullptr, (DWORD)5000, (DWORD)5000),
            0);
  q = Request('C', 1, pf);
  Send(pbx::script_released("E001", "E002", "E002"));
  ASSERT_TRUE(WaitState(E001, LINECALLSTATE_IDLE, from, a));
  StillAnswers();
  ASSERT_EQ(H().close_call(a), 0);
  std::uint64_t closed = H().log().last_seq();
  Send(pbx::result_payload(q.payload, 1, 77));
  StillAnswers();
  for (auto &e : H().events(closed)) EXPECT_NE(e.msg, (DWORD)LINE_GATHERDIGITS) << host::format_event(e);
}

// Datagrams from a foreign local socket, larger than any buffer of the link,
// to every UDP socket of the provider and the driver: each reader drops
// them, the link stays up, requests are still answered, and the shutdown
// finds a provider that never lost its link.
TEST_F(BadPbxInputE2E, ForeignDatagramsToEveryUdpSocketLeaveTheLinkUp) {
  const std::set<unsigned> readers = {LocalPort(G_tsp_bastblp->pbx_sock), LocalPort(G_tsp_bastblp->req_sock),
                                      (unsigned)ntohs(G_tsp_drvaddr.sin_port)};
  ASSERT_EQ(readers.size(), 3u);
  // The kernel's list is no snapshot: read while other programs open and
  // close sockets, it may skip a line, so a miss is read again.
  std::vector<UdpSocket> sockets;
  unsigned missing = 0;
  ASSERT_TRUE(tsp_e2e::WaitFor([&] {
    sockets = OwnUdpSockets();
    missing = 0;
    for (unsigned port : readers) {
      bool found = false;
      for (const UdpSocket &s : sockets) found = found || s.port == port;
      if (!found) missing = port;
    }
    return missing == 0;
  }, 5000)) << "no UDP socket on port " << missing;
  SOCKET foreign = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_NE(foreign, INVALID_SOCKET);
  for (const UdpSocket &s : sockets) {
    SOCKADDR_IN to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons((u_short)s.port);
    to.sin_addr.s_addr = inet_addr("127.0.0.1");
    for (int size : {9000, 60000}) {
      std::vector<char> big((size_t)size, 'r');
      ASSERT_EQ(sendto(foreign, big.data(), size, 0, (SOCKADDR *)&to, sizeof(to)), size) << s.port;
      // A socket's queue takes a datagram larger than its buffer only when
      // it is empty: each reader takes one before the next comes.
      if (readers.count(s.port)) {
        EXPECT_TRUE(WaitFor([&] { return Queued(s.port) == 0; })) << s.port;
      }
    }
  }
  closesocket(foreign);
  StillAnswers();
  EXPECT_NE(G_tsp_bastblp->system_state, (DWORD)VTSP_LINECLOSE);
  EXPECT_NE(G_tsp_bastblp->ConnectionState, (DWORD)VTSP_CONN_COMMERR);
  for (DWORD id : {E001, E002, E003, E004}) H().close_line(id);
  EXPECT_EQ(H().shutdown(), 0);
}

}  // namespace
