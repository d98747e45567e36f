// Layouts of the TAPI structures: the fixed sizes the provider reports
// (dwUsedSize of a bare structure) and the offsets of the fields that the
// provider fills and the host reads. A layout that drifts by one field would
// put every later value in the wrong place without any other symptom.
#include <gtest/gtest.h>

#include <cstddef>
#include <type_traits>

#include "tspi.h"

namespace {

// Pins the binary layout and the numeric values of the declarations in tspi.h against literal
// numbers. Two tables of Layout rows hold compiled sizes and offsets next to the expected ones and
// are compared in a loop at run time, and so are the constants; function-pointer types and handle
// widths are settled by the compiler. A wrong row fails its test, while a failed static_assert
// stops the whole file from building. The tests share no state and can run in any order.
struct Layout {
  const char *name;
  size_t actual;
  size_t expected;
};

// The row takes sizeof from this build, and #T turns the type into the name that a failure prints.
// Pass a literal as n: a number computed from the same structure would follow it when it drifts
// and so would agree with anything.
#define SIZE_OF(T, n) Layout{#T, sizeof(T), n}
// The adjacent literals join into one name, so OFFSET_OF(LINECALLINFO, hLine, 12) gives a row
// named "LINECALLINFO.hLine" that compares the compiled offset with 12. The field may itself be a
// structure, as with DialParams.
#define OFFSET_OF(T, f, n) Layout{#T "." #f, offsetof(T, f), n}

// Checks the full extent of the listed structures, which shows a field that was added, dropped or
// widened; which field sits where is left to the offsets test. The two tables support each other:
// PermanentLineGuid starts at 252 in LINEDEVCAPS and a GUID takes 16 bytes, which gives the 268
// expected here.
TEST(TapiLayout, FixedSizesOfEveryStructure) {
  // A size is a multiple of its type's alignment, so totals such as 228, 268 and 324 also rule out
  // a member aligned to 8 bytes in those structures.
  const Layout sizes[] = {
      SIZE_OF(VARSTRING, 24),
      SIZE_OF(LINEDIALPARAMS, 16),
      SIZE_OF(LINEADDRESSCAPS, 228),
      SIZE_OF(LINEADDRESSSTATUS, 64),
      SIZE_OF(LINECALLINFO, 324),
      SIZE_OF(LINECALLLIST, 24),
      SIZE_OF(LINECALLPARAMS, 176),
      SIZE_OF(LINECALLSTATUS, 56),
      SIZE_OF(LINECALLTREATMENTENTRY, 12),
      SIZE_OF(LINEDEVCAPS, 268),
      SIZE_OF(LINEDEVSTATUS, 88),
      SIZE_OF(LINEEXTENSIONID, 16),
      SIZE_OF(LINEFORWARD, 24),
      SIZE_OF(LINEFORWARDLIST, 32),
      SIZE_OF(LINEGENERATETONE, 16),
      SIZE_OF(LINEMEDIACONTROLCALLSTATE, 8),
      SIZE_OF(LINEMEDIACONTROLDIGIT, 12),
      SIZE_OF(LINEMEDIACONTROLMEDIA, 12),
      SIZE_OF(LINEMEDIACONTROLTONE, 24),
      SIZE_OF(LINEMONITORTONE, 20),
      SIZE_OF(LINEPROVIDERENTRY, 12),
      SIZE_OF(LINEPROVIDERLIST, 24),
      SIZE_OF(LINETERMCAPS, 12),
      SIZE_OF(PHONEBUTTONINFO, 40),
      SIZE_OF(PHONECAPS, 196),
      SIZE_OF(PHONEEXTENSIONID, 16),
      SIZE_OF(PHONESTATUS, 104),
      SIZE_OF(TUISPICREATEDIALOGINSTANCEPARAMS, 48),
      SIZE_OF(GUID, 16),
  };
  // EXPECT keeps the loop going after a mismatch, so one run lists all rows that are off. The name
  // is streamed because two bare numbers would not tell which structure they belong to.
  for (const Layout &l : sizes) EXPECT_EQ(l.actual, l.expected) << l.name;
}

// A row behind an embedded structure checks the size of that structure too. In LINEDEVCAPS the
// blocks of 16 bytes start at 156, 172 and 188, so dwNumTerminals has to follow at 204.
TEST(TapiLayout, OffsetsOfFieldsAfterEmbeddedStructuresAndVersionBoundaries) {
  const Layout offsets[] = {
      OFFSET_OF(VARSTRING, dwStringFormat, 12),
      OFFSET_OF(VARSTRING, dwStringOffset, 20),
      // LINEDEVCAPS: the three dial-parameter blocks, then the 1.4, 2.0 and 2.2 fields.
      OFFSET_OF(LINEDEVCAPS, dwProviderInfoSize, 12),
      OFFSET_OF(LINEDEVCAPS, dwLineNameSize, 32),
      OFFSET_OF(LINEDEVCAPS, dwStringFormat, 40),
      OFFSET_OF(LINEDEVCAPS, dwUUICallInfoSize, 152),
      OFFSET_OF(LINEDEVCAPS, MinDialParams, 156),
      OFFSET_OF(LINEDEVCAPS, DefaultDialParams, 188),
      OFFSET_OF(LINEDEVCAPS, dwNumTerminals, 204),
      OFFSET_OF(LINEDEVCAPS, dwDevSpecificOffset, 232),
      OFFSET_OF(LINEDEVCAPS, dwLineFeatures, 236),
      OFFSET_OF(LINEDEVCAPS, dwSettableDevStatus, 240),
      OFFSET_OF(LINEDEVCAPS, dwDeviceClassesOffset, 248),
      OFFSET_OF(LINEDEVCAPS, PermanentLineGuid, 252),
      // LINEADDRESSCAPS
      OFFSET_OF(LINEADDRESSCAPS, dwAddressSize, 16),
      OFFSET_OF(LINEADDRESSCAPS, dwCallFeatures, 108),
      OFFSET_OF(LINEADDRESSCAPS, dwAddressFeatures, 176),
      OFFSET_OF(LINEADDRESSCAPS, dwPredictiveAutoTransferStates, 180),
      OFFSET_OF(LINEADDRESSCAPS, dwNumCallTreatments, 184),
      OFFSET_OF(LINEADDRESSCAPS, dwCallTreatmentListOffset, 192),
      OFFSET_OF(LINEADDRESSCAPS, dwAvailableMediaModes, 224),
      // LINEADDRESSSTATUS
      OFFSET_OF(LINEADDRESSSTATUS, dwAddressFeatures, 28),
      OFFSET_OF(LINEADDRESSSTATUS, dwForwardNumEntries, 36),
      OFFSET_OF(LINEADDRESSSTATUS, dwForwardOffset, 44),
      OFFSET_OF(LINEADDRESSSTATUS, dwDevSpecificOffset, 60),
      // LINECALLINFO
      OFFSET_OF(LINECALLINFO, hLine, 12),
      OFFSET_OF(LINECALLINFO, dwRelatedCallID, 44),
      OFFSET_OF(LINECALLINFO, DialParams, 64),
      OFFSET_OF(LINECALLINFO, dwOrigin, 80),
      OFFSET_OF(LINECALLINFO, dwTrunk, 104),
      OFFSET_OF(LINECALLINFO, dwCallerIDFlags, 108),
      OFFSET_OF(LINECALLINFO, dwRedirectingIDNameOffset, 204),
      OFFSET_OF(LINECALLINFO, dwAppNameSize, 208),
      OFFSET_OF(LINECALLINFO, dwUserUserInfoSize, 248),
      OFFSET_OF(LINECALLINFO, dwChargingInfoSize, 272),
      OFFSET_OF(LINECALLINFO, dwDevSpecificSize, 288),
      OFFSET_OF(LINECALLINFO, dwCallTreatment, 296),
      OFFSET_OF(LINECALLINFO, dwCallDataSize, 300),
      OFFSET_OF(LINECALLINFO, dwReceivingFlowspecOffset, 320),
      // LINECALLSTATUS
      OFFSET_OF(LINECALLSTATUS, dwCallState, 12),
      OFFSET_OF(LINECALLSTATUS, dwCallFeatures, 24),
      OFFSET_OF(LINECALLSTATUS, dwCallFeatures2, 36),
      OFFSET_OF(LINECALLSTATUS, tStateEntryTime, 40),
      // LINECALLPARAMS
      OFFSET_OF(LINECALLPARAMS, dwAddressID, 28),
      OFFSET_OF(LINECALLPARAMS, DialParams, 32),
      OFFSET_OF(LINECALLPARAMS, dwOrigAddressSize, 48),
      OFFSET_OF(LINECALLPARAMS, dwDevSpecificOffset, 108),
      OFFSET_OF(LINECALLPARAMS, dwPredictiveAutoTransferStates, 112),
      OFFSET_OF(LINECALLPARAMS, dwCallingPartyIDOffset, 172),
      // LINEDEVSTATUS
      OFFSET_OF(LINEDEVSTATUS, dwRoamMode, 52),
      OFFSET_OF(LINEDEVSTATUS, dwDevStatusFlags, 56),
      OFFSET_OF(LINEDEVSTATUS, dwAvailableMediaModes, 76),
      OFFSET_OF(LINEDEVSTATUS, dwAppInfoOffset, 84),
      // LINEFORWARDLIST and its entries
      OFFSET_OF(LINEFORWARDLIST, ForwardList, 8),
      OFFSET_OF(LINEFORWARD, dwDestAddressSize, 16),
      OFFSET_OF(LINEFORWARD, dwDestAddressOffset, 20),
      OFFSET_OF(LINEPROVIDERLIST, dwProviderListOffset, 20),
      OFFSET_OF(LINEPROVIDERENTRY, dwProviderFilenameOffset, 8),
      OFFSET_OF(LINECALLTREATMENTENTRY, dwCallTreatmentNameOffset, 8),
      OFFSET_OF(LINEMONITORTONE, dwFrequency3, 16),
      OFFSET_OF(LINEMEDIACONTROLTONE, dwMediaControl, 20),
      // Phone structures
      OFFSET_OF(PHONECAPS, dwStringFormat, 40),
      OFFSET_OF(PHONECAPS, dwNumButtonLamps, 84),
      OFFSET_OF(PHONECAPS, dwDevSpecificSize, 136),
      OFFSET_OF(PHONECAPS, dwDeviceClassesSize, 144),
      OFFSET_OF(PHONECAPS, dwPhoneFeatures, 152),
      OFFSET_OF(PHONECAPS, dwMonitoredHeadsetHookSwitchModes, 176),
      OFFSET_OF(PHONECAPS, PermanentPhoneGuid, 180),
      OFFSET_OF(PHONESTATUS, dwRingMode, 24),
      OFFSET_OF(PHONESTATUS, dwDisplaySize, 68),
      OFFSET_OF(PHONESTATUS, dwDevSpecificOffset, 96),
      OFFSET_OF(PHONESTATUS, dwPhoneFeatures, 100),
      OFFSET_OF(PHONEBUTTONINFO, dwButtonTextSize, 20),
      OFFSET_OF(PHONEBUTTONINFO, dwButtonState, 36),
      // The dialog-instance parameters hold pointers: natural alignment.
      OFFSET_OF(TUISPICREATEDIALOGINSTANCEPARAMS, hdDlgInst, 8),
      OFFSET_OF(TUISPICREATEDIALOGINSTANCEPARAMS, htDlgInst, 16),
      OFFSET_OF(TUISPICREATEDIALOGINSTANCEPARAMS, lpszUIDLLName, 24),
      OFFSET_OF(TUISPICREATEDIALOGINSTANCEPARAMS, lpParams, 32),
      OFFSET_OF(TUISPICREATEDIALOGINSTANCEPARAMS, dwSize, 40),
  };
  // Several failures in one structure with the same difference point to a single cause in front of
  // the first of them: four extra bytes before hLine would make it 16 instead of 12 and move the
  // listed fields behind it by 4 as well.
  for (const Layout &l : offsets) EXPECT_EQ(l.actual, l.expected) << l.name;
}

// These numbers cross the boundary without a type, so with a differing value both sides would
// still build and would simply misread each other.
TEST(TapiConstants, ValuesThatTravelBetweenProviderAndHost) {
  // Result codes are negative LONGs, as callers compare them.
  EXPECT_LT(LINEERR_OPERATIONFAILED, 0);
  // The cast keeps the bits and drops the sign: as a 32-bit LONG, 0x80000048 is -2147483576, and
  // comparing that with an unsigned literal would mix signedness.
  EXPECT_EQ((DWORD)LINEERR_OPERATIONFAILED, 0x80000048u);
  EXPECT_EQ((DWORD)LINEERR_INVALLINEHANDLE, 0x8000002Bu);
  EXPECT_EQ((DWORD)LINEERR_INVALPARAM, 0x80000032u);
  EXPECT_EQ((DWORD)LINEERR_USERUSERINFOTOOBIG, 0x80000051u);
  EXPECT_EQ((DWORD)LINEERR_NOMULTIPLEINSTANCE, 0x80000056u);
  // The phone errors here begin with the hex digit 9 where the line errors begin with 8. The top
  // bit is set in both, so both are negative as LONG.
  EXPECT_EQ((DWORD)PHONEERR_OPERATIONFAILED, 0x9000001Cu);
  EXPECT_EQ((DWORD)PHONEERR_RESOURCEUNAVAIL, 0x9000001Fu);
  // Checks the type, not the value. An unsigned constant would pass the cast comparisons above and
  // still break callers that test for a result below zero.
  static_assert(std::is_same_v<decltype(LINEERR_NOMEM), LONG>);

  // Line and phone messages share one sequence of numbers: 18 is a phone message, 19 a line
  // message and 20 a phone message again.
  EXPECT_EQ(LINE_ADDRESSSTATE, 0);
  EXPECT_EQ(LINE_CALLSTATE, 2);
  EXPECT_EQ(LINE_LINEDEVSTATE, 8);
  EXPECT_EQ(LINE_REPLY, 12);
  EXPECT_EQ(PHONE_STATE, 18);
  EXPECT_EQ(LINE_CREATE, 19);
  EXPECT_EQ(PHONE_CREATE, 20);
  // This group is numbered from 500 up, well away from the messages above, so one event function
  // can receive both kinds without a clash.
  EXPECT_EQ(LINE_NEWCALL, 500);
  EXPECT_EQ(LINE_CREATEDIALOGINSTANCE, 503);
  EXPECT_EQ(LINE_SENDDIALOGINSTANCEDATA, 504);

  // States are single bits, not a running count, so a set of them fits one mask: 0x100 is bit 8
  // and 0x8000 is bit 15.
  EXPECT_EQ(LINECALLSTATE_CONNECTED, 0x100);
  EXPECT_EQ(LINECALLSTATE_UNKNOWN, 0x8000);
  EXPECT_EQ(LINEDEVSTATE_DEVSPECIFIC, 0x20000);
  EXPECT_EQ(LINECALLINFOSTATE_RELATEDCALLID, 0x80);
  EXPECT_EQ(LINEMEDIAMODE_UNKNOWN | LINEMEDIAMODE_INTERACTIVEVOICE | LINEMEDIAMODE_AUTOMATEDVOICE, 0x0E);
  // 0x1087 is 0x1000 + 0x80 + 0x07, which is five bits for five single-bit flags, so no two of
  // them overlap.
  EXPECT_EQ(LINEADDRFEATURE_FORWARD | LINEADDRFEATURE_MAKECALL | LINEADDRFEATURE_PICKUP |
                LINEADDRFEATURE_UNPARK | LINEADDRFEATURE_FORWARDFWD,
            0x1087);
  // The two features are bits 31 and 29, together 0xA0000000, and the complement is 0x5FFFFFFF.
  // The cast comes before the ~ so that the result is an unsigned 32-bit value.
  EXPECT_EQ(~(DWORD)(LINECALLFEATURE_SETCALLDATA | LINECALLFEATURE_SETTREATMENT), 0x5FFFFFFFu);
  EXPECT_EQ(STRINGFORMAT_UNICODE, 3);
  EXPECT_EQ(STRINGFORMAT_BINARY, 4);
  EXPECT_EQ(TUISPIDLL_OBJECT_DIALOGINSTANCE, 4);
  EXPECT_EQ(PHONEHOOKSWITCHMODE_ONHOOK, 1);
  EXPECT_EQ(PHONELAMPMODE_UNKNOWN, 0x80);
}

TEST(TspiEntryPoints, PointerTypesCarryTheDocumentedSignatures) {
  // The host binds by name and calls through these types; a wrong parameter
  // width (32 against 64 bits) would pass garbage without a compile error.
  static_assert(std::is_same_v<TSPI_PROVIDERINIT, LONG (*)(DWORD, DWORD, DWORD, DWORD, DWORD_PTR, DWORD_PTR,
                                                          ASYNC_COMPLETION, LPDWORD)>);
  static_assert(std::is_same_v<TSPI_PROVIDERENUMDEVICES,
                               LONG (*)(DWORD, LPDWORD, LPDWORD, HPROVIDER, LINEEVENT, PHONEEVENT)>);
  // Handles go both ways here: HTAPILINE comes in by value as the host's name for the line, and
  // LPHDRVLINE is where the provider stores its own.
  static_assert(std::is_same_v<TSPI_LINEOPEN, LONG (*)(DWORD, HTAPILINE, LPHDRVLINE, DWORD, LINEEVENT)>);
  // The request id comes first because the call completes later: its outcome is reported through
  // ASYNC_COMPLETION, whose first parameter has the same DRV_REQUESTID type.
  static_assert(std::is_same_v<TSPI_LINEMAKECALL, LONG (*)(DRV_REQUESTID, HDRVLINE, HTAPICALL, LPHDRVCALL,
                                                          LPCWSTR, DWORD, LPLINECALLPARAMS)>);
  static_assert(std::is_same_v<TSPI_PHONEOPEN, LONG (*)(DWORD, HTAPIPHONE, LPHDRVPHONE, DWORD, PHONEEVENT)>);
  static_assert(std::is_same_v<TUISPI_PROVIDERGENERICDIALOG,
                               LONG (*)(TUISPIDLLCALLBACK, HTAPIDIALOGINSTANCE, LPVOID, DWORD, HANDLE)>);
  // The three trailing parameters are DWORD_PTR so that a message can carry a handle or a pointer
  // of 64 bits without losing its upper half.
  static_assert(std::is_same_v<LINEEVENT, void (*)(HTAPILINE, HTAPICALL, DWORD, DWORD_PTR, DWORD_PTR, DWORD_PTR)>);
  static_assert(std::is_same_v<ASYNC_COMPLETION, void (*)(DRV_REQUESTID, LONG)>);
  // Provider handles are pointer-sized; TAPI's application handles stay 32 bits.
  static_assert(sizeof(HDRVCALL) == 8 && sizeof(HTAPICALL) == 8 && sizeof(HDRVDIALOGINSTANCE) == 8);
  // Four bytes cannot hold a 64-bit address, so these handles must not be converted to or from the
  // 8-byte ones above.
  static_assert(sizeof(HLINE) == 4 && sizeof(HCALL) == 4);
  SUCCEED();
}

}  // namespace
