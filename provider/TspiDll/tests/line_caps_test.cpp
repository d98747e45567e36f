// Line and address capabilities, identifiers and address names, compared
// field by field with the tables of line_fixture.h.
#include "line_fixture.h"

using namespace linetest;

namespace {

class LineCaps : public LineFixture {
 protected:
  alignas(8) BYTE buf[4096] = {};
  template <typename S>
  S *Fresh(DWORD total) {
    memset(buf, 0, sizeof(buf));
    S *s = (S *)buf;
    s->dwTotalSize = total;
    return s;
  }
};

TEST_F(LineCaps, DevCapsOfEachLineKindFollowItsRow) {
  struct {
    DWORD id;
    const char *name;
    DWORD numaddr, features, lineid, terminals;
    const char *term;
  } cases[] = {
      {kLineBase + 0, "EXTENSION 201 Keyset", 165, 0x18D, 0x1000, 1, "KT"},
      {kLineBase + 1, "EXTENSION 202 Ordinary", 1, 0x18D, 0x1001, 1, "SL"},
      {kLineBase + 4, "TRUNK 801 Analog", 1, 0x8D, 0x2000, 0, "AT"},
      {kLineBase + 5, "TRUNK 802 Digital", 1, 0x8D, 0x2001, 0, "IT"},
      {kLineBase + 6, "Virtual Ext 301 ", 1, 0x185, 0x3000, 0, "VE"},
  };
  for (auto &c : cases) {
    auto *d = Fresh<LINEDEVCAPS>(4096);
    ASSERT_EQ(TSPI_lineGetDevCaps(c.id, 0x20001, 0, d), 0) << c.id;
    EXPECT_EQ(Text(d, d->dwLineNameOffset, d->dwLineNameSize), c.name);
    EXPECT_EQ(Text(d, d->dwProviderInfoOffset, d->dwProviderInfoSize), "Orvela Telephony Service Provider");
    EXPECT_EQ(Text(d, d->dwSwitchInfoOffset, d->dwSwitchInfoSize), "Orvela with 002 Trunks,004 Extensions,002 Virtual Ext");
    EXPECT_EQ(d->dwPermanentLineID, c.lineid);
    EXPECT_EQ(d->dwNumAddresses, c.numaddr);
    EXPECT_EQ(d->dwLineFeatures, c.features);
    EXPECT_EQ(d->dwNumTerminals, c.terminals);
    EXPECT_EQ(d->dwTerminalTextSize, 4u);
    const WCHAR *t = (const WCHAR *)(buf + d->dwTerminalTextOffset);
    EXPECT_EQ(t[0], (WCHAR)c.term[0]);
    EXPECT_EQ(t[1], (WCHAR)c.term[1]);
    EXPECT_EQ(d->dwStringFormat, (DWORD)STRINGFORMAT_UNICODE);
    EXPECT_EQ(d->dwBearerModes, 0xBu);
    EXPECT_EQ(d->dwMaxRate, 3100u);
    EXPECT_EQ(d->dwMediaModes, 4u);
    EXPECT_EQ(d->dwLineStates, 0x1608FDu);
    EXPECT_EQ(d->dwUUIMakeCallSize, 128u);
    EXPECT_EQ(d->dwMaxNumActiveCalls, 164u);
    EXPECT_EQ(d->dwUsedSize, d->dwNeededSize);
  }
}

TEST_F(LineCaps, SmallStructuresGetTheNeededSize) {
  auto *d = Fresh<LINEDEVCAPS>(4096);
  ASSERT_EQ(TSPI_lineGetDevCaps(kLineBase, 0x20001, 0x30000, d), 0);
  DWORD full = d->dwNeededSize;
  EXPECT_EQ(d->dwDevSpecificSize, 1u);  // the park group
  EXPECT_EQ(buf[d->dwDevSpecificOffset], 3);
  d = Fresh<LINEDEVCAPS>(sizeof(LINEDEVCAPS));
  ASSERT_EQ(TSPI_lineGetDevCaps(kLineBase, 0x20001, 0x30000, d), 0);
  EXPECT_EQ(d->dwNeededSize, full);
  EXPECT_EQ(d->dwUsedSize, sizeof(LINEDEVCAPS));
  EXPECT_EQ(d->dwLineNameSize, 0u);
  // Less than the fixed part: nothing is written beyond it.
  d = Fresh<LINEDEVCAPS>(100);
  memset(buf + 100, 0xAB, 200);
  EXPECT_EQ(TSPI_lineGetDevCaps(kLineBase, 0x20001, 0, d), LINEERR_STRUCTURETOOSMALL);
  EXPECT_EQ(d->dwNeededSize, sizeof(LINEDEVCAPS));
  EXPECT_EQ(buf[100], 0xAB);

  auto *a = Fresh<LINEADDRESSCAPS>(sizeof(LINEADDRESSCAPS));
  ASSERT_EQ(TSPI_lineGetAddressCaps(kLineBase, 0, 0x20001, 0, a), 0);
  EXPECT_GT(a->dwNeededSize, 294u);
  EXPECT_EQ(a->dwUsedSize, sizeof(LINEADDRESSCAPS));
  EXPECT_EQ(a->dwNumCallTreatments, 0u);
  DWORD need = a->dwNeededSize;
  a = Fresh<LINEADDRESSCAPS>(need);
  ASSERT_EQ(TSPI_lineGetAddressCaps(kLineBase, 0, 0x20001, 0, a), 0);
  EXPECT_EQ(a->dwNumCallTreatments, 12u);
  EXPECT_EQ(a->dwUsedSize, need);
  LINECALLTREATMENTENTRY list[12];
  memcpy(list, buf + a->dwCallTreatmentListOffset, sizeof(list));
  EXPECT_EQ(list[1].dwCallTreatmentID, 258u);
  EXPECT_EQ(Text(buf, list[11].dwCallTreatmentNameOffset, list[11].dwCallTreatmentNameSize),
            "message for DID answer 8");

  auto *v = Fresh<VARSTRING>(30);
  ASSERT_EQ(TSPI_lineGetDevConfig(kLineBase, v, u"TAPI/line"), 0);
  EXPECT_EQ(v->dwNeededSize, 40u);
  EXPECT_EQ(v->dwStringSize, 0u);
  v = Fresh<VARSTRING>(40);
  ASSERT_EQ(TSPI_lineGetDevConfig(kLineBase, v, u"TAPI/line"), 0);
  EXPECT_EQ(v->dwStringFormat, (DWORD)STRINGFORMAT_BINARY);
  EXPECT_STREQ((const char *)buf + v->dwStringOffset, "127.0.0.1");
  BYTE cfg[16];
  memcpy(cfg, buf + 24, 16);
  EXPECT_EQ(TSPI_lineSetDevConfig(kLineBase, cfg, 16, u"tapi/line"), 0);
  cfg[0] = '2';
  EXPECT_EQ(TSPI_lineSetDevConfig(kLineBase, cfg, 16, u"tapi/line"), LINEERR_INVALPARAM);
  EXPECT_EQ(TSPI_lineGetDevConfig(kLineBase, v, u"tapi/phone"), LINEERR_INVALDEVICECLASS);
}

// Every address below the reported count is accepted, none at or above it.
TEST_F(LineCaps, AddressCountAgreesWithTheAddressFunctions) {
  for (DWORD ext3 : {0x20000u, 0x30000u}) {
    for (DWORD mode : {0u, 1u}) {
      G_tsp_bastblp->brigeMode = mode;
      for (DWORD row = 0; row < kE + kT + kV; row++) {
        auto *d = Fresh<LINEDEVCAPS>(4096);
        ASSERT_EQ(TSPI_lineGetDevCaps(kLineBase + row, 0x20001, ext3, d), 0);
        DWORD n = d->dwNumAddresses;
        Open(kLineBase + row);
        DWORD ids = 0;
        ASSERT_EQ(TSPI_lineGetNumAddressIDs(Line(row + 1), &ids), 0);
        EXPECT_EQ(ids, n) << row;
        for (DWORD a = 0; a <= n; a++) {
          auto *c = Fresh<LINEADDRESSCAPS>(4096);
          EXPECT_EQ(TSPI_lineGetAddressCaps(kLineBase + row, a, 0x20001, ext3, c), a < n ? 0 : LINEERR_INVALADDRESSID)
              << "row " << row << " address " << a;
          auto *s = Fresh<LINEADDRESSSTATUS>(4096);
          EXPECT_EQ(TSPI_lineGetAddressStatus(Line(row + 1), a, s), a < n ? 0 : LINEERR_INVALADDRESSID);
        }
        ASSERT_EQ(TSPI_lineClose(Line(row + 1)), 0);
      }
    }
  }
}

TEST_F(LineCaps, KeyAddressesAreNamedAndSharedByTheirPort) {
  struct {
    DWORD addr;
    const char *name;
    DWORD sharing, features;
  } cases[] = {
      {0, "201", LINEADDRESSSHARING_PRIVATE, 0xBF1F9FFE},
      {1, "EXT202", LINEADDRESSSHARING_MONITORED, 0},
      {2, "CO801", LINEADDRESSSHARING_BRIDGEDEXCL, 0xBF1F9FFE},
      {3, "TG9", LINEADDRESSSHARING_BRIDGEDEXCL, 0xBF1F9FFE},
      {4, "VE301", LINEADDRESSSHARING_BRIDGEDEXCL, 0xBF1F9FFE},
      {5, "UNKNOWN", LINEADDRESSSHARING_BRIDGEDEXCL, 0},
      {163, "CALL", LINEADDRESSSHARING_PRIVATE, 0xBF1F9FFE},
      {164, "ANS", LINEADDRESSSHARING_PRIVATE, 0xBF1F9FFE},
  };
  for (auto &c : cases) {
    auto *a = Fresh<LINEADDRESSCAPS>(4096);
    ASSERT_EQ(TSPI_lineGetAddressCaps(kLineBase, c.addr, 0x20001, 0, a), 0) << c.addr;
    EXPECT_EQ(Text(a, a->dwAddressOffset, a->dwAddressSize), c.name);
    EXPECT_EQ(a->dwAddressSize, 66u);
    EXPECT_EQ(a->dwAddressSharing, c.sharing) << c.addr;
    EXPECT_EQ(a->dwCallFeatures, c.features) << c.addr;
    EXPECT_EQ(a->dwLineDeviceID, kLineBase);
  }
  G_tsp_bastblp->TelType = 2;
  auto *a = Fresh<LINEADDRESSCAPS>(4096);
  ASSERT_EQ(TSPI_lineGetAddressCaps(kLineBase, 164, 0x20001, 0, a), 0);
  EXPECT_EQ(Text(a, a->dwAddressOffset, a->dwAddressSize), "CALL-2");
  EXPECT_EQ(a->dwForwardModes, 0x777Fu);
  // Trunk lines have the trunk values.
  a = Fresh<LINEADDRESSCAPS>(4096);
  ASSERT_EQ(TSPI_lineGetAddressCaps(kLineBase + 4, 0, 0x20001, 0, a), 0);
  EXPECT_EQ(a->dwCallFeatures, 0xB012178Cu);
  EXPECT_EQ(a->dwForwardModes, 4u);
  EXPECT_EQ(a->dwMaxForwardEntries, 1u);
  EXPECT_EQ(Text(a, a->dwAddressOffset, a->dwAddressSize), "801");

  Open(kLineBase);
  DWORD id = 99;
  std::u16string co = u"CO801";
  EXPECT_EQ(TSPI_lineGetAddressID(Line(1), &id, LINEADDRESSMODE_DIALABLEADDR, co.c_str(), 2 * (DWORD)co.size() + 2), 0);
  EXPECT_EQ(id, 2u);
  EXPECT_EQ(TSPI_lineGetAddressID(Line(1), &id, LINEADDRESSMODE_DIALABLEADDR, u"", 2), LINEERR_INVALADDRESS);
  EXPECT_EQ(TSPI_lineGetAddressID(Line(1), &id, LINEADDRESSMODE_ADDRESSID, u"201", 8), LINEERR_INVALADDRESSMODE);
}

TEST_F(LineCaps, GetIdGivesTheDeviceIdOfTheLineOnly) {
  Open(kLineBase + 5);
  auto *v = Fresh<VARSTRING>(28);
  ASSERT_EQ(TSPI_lineGetID(Line(6), 0, nullptr, LINECALLSELECT_LINE, v, u"tapi/line", nullptr), 0);
  EXPECT_EQ(v->dwUsedSize, 28u);
  EXPECT_EQ(*(DWORD *)(buf + 24), kLineBase + 5);
  v = Fresh<VARSTRING>(24);
  ASSERT_EQ(TSPI_lineGetID(Line(6), 0, nullptr, LINECALLSELECT_LINE, v, u"tapi/line", nullptr), 0);
  EXPECT_EQ(v->dwNeededSize, 28u);
  EXPECT_EQ(v->dwUsedSize, 24u);
  EXPECT_EQ(TSPI_lineGetID(Line(6), 0, nullptr, LINECALLSELECT_LINE, v, u"TAPI/LINE", nullptr), LINEERR_NODEVICE);
  EXPECT_EQ(TSPI_lineGetID(Line(6), 1, nullptr, LINECALLSELECT_ADDRESS, v, u"tapi/line", nullptr),
            LINEERR_INVALADDRESSID);
  LINEEXTENSIONID x = {};
  ASSERT_EQ(TSPI_lineGetExtensionID(kLineBase, 0x20001, &x), 0);
  EXPECT_EQ(x.dwExtensionID0, 0x2947C3E0u);
}

TEST_F(LineCaps, FirstPartySingleLineNamesAndDeviceClasses) {
  VTSP_BASTBL *b = G_tsp_bastblp;
  b->tsp_mode = VTSP_MODE_1STPARTY;
  b->brigeMode = 0;
  b->dwNumLines = 1;
  snprintf(ext[0].LineName, sizeof(ext[0].LineName), "Front desk");
  snprintf(ext[0].LineAddress, sizeof(ext[0].LineAddress), "0312345678");
  auto *d = Fresh<LINEDEVCAPS>(4096);
  ASSERT_EQ(TSPI_lineGetDevCaps(kLineBase, 0x20001, 0, d), 0);
  EXPECT_EQ(Text(d, d->dwLineNameOffset, d->dwLineNameSize), "Front desk");
  EXPECT_EQ(d->dwLineNameSize, 2u * 10u + 2u);
  EXPECT_EQ(Text(d, d->dwProviderInfoOffset, d->dwProviderInfoSize),
            "Windows Telephony Service Provider for Dorrabel Japan AT Mode Interfaces");
  EXPECT_EQ(d->dwUUIMakeCallSize, 0u);
  EXPECT_EQ(d->dwNumAddresses, 1u);
  std::vector<std::string> classes;
  for (DWORD at = d->dwDeviceClassesOffset; at < d->dwDeviceClassesOffset + d->dwDeviceClassesSize;) {
    std::string c = Text(d, at, 64);
    classes.push_back(c);
    at += 2 * (DWORD)c.size() + 2;
  }
  ASSERT_EQ(classes.size(), 10u);
  EXPECT_EQ(classes.front(), "tapi/line");
  EXPECT_EQ(classes.back(), "comm");
  auto *a = Fresh<LINEADDRESSCAPS>(4096);
  ASSERT_EQ(TSPI_lineGetAddressCaps(kLineBase, 0, 0x20001, 0, a), 0);
  EXPECT_EQ(Text(a, a->dwAddressOffset, a->dwAddressSize), "0312345678");
  EXPECT_EQ(a->dwCallFeatures, 0x0E0208E4u);
  EXPECT_EQ(a->dwConnectedIDFlags, (DWORD)LINECALLPARTYID_UNAVAIL);
  EXPECT_EQ(a->dwAddressFeatures, (DWORD)LINEADDRFEATURE_MAKECALL);
  LINEEXTENSIONID x = {};
  ASSERT_EQ(TSPI_lineGetExtensionID(kLineBase, 0x20001, &x), 0);
  EXPECT_EQ(x.dwExtensionID0, 0x6CE422C0u);
  Open(kLineBase);
  DWORD id = 9;
  EXPECT_EQ(TSPI_lineGetAddressID(Line(1), &id, LINEADDRESSMODE_DIALABLEADDR, u"0312345678", 22), 0);
  EXPECT_EQ(id, 0u);
}

}  // namespace
