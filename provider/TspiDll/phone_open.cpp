// Opening, closing and configuring a phone device: open and close, the
// status-message masks and their filter request, the version functions,
// the extension ID, the device ID and the icon.
#include <cstring>

#include "vtsp_line.h"
#include "vtsp_phn.h"
#include "vtsp_provider.h"

#define VTSP_ICON_PHONE 103

namespace {

// Each row selects the optional tests of dll_PhoneChecks that its export needs; the provider's
// start and state are tested for every row.
const VTSP_PHCHECK kOpen = {"TSPI_phoneOpen", false, true, false, true};
const VTSP_PHCHECK kClose = {"TSPI_phoneClose", false, true, true, false};
const VTSP_PHCHECK kStatusMessages = {"TSPI_phoneSetStatusMessages", false, true, false, true};
const VTSP_PHCHECK kSelectExt = {"TSPI_phoneSelectExtVersion", false, true, false, false};
const VTSP_PHCHECK kExtensionID = {"TSPI_phoneGetExtensionID", false, true, true, false};
const VTSP_PHCHECK kGetID = {"TSPI_phoneGetID", true, false, false, false};

bool VersionOk(DWORD v) { return v >= VTSP_TSPI_VERSION_MIN && v <= VTSP_TSPI_VERSION_MAX; }

// Without a base table the mode is unknown and the answer is false, so the exports that call this
// before dll_Init go on to their later tests.
bool FirstParty() { return G_tsp_bastblp != nullptr && G_tsp_bastblp->tsp_mode != VTSP_MODE_3RDPARTY; }

} // namespace

// Validates the caller and the device, then marks the entry open under the phone's lock. Once the
// lock is held, every path runs through the unlock at the end.
LONG TSPIAPI TSPI_phoneOpen(DWORD dwDeviceID, HTAPIPHONE htPhone, LPHDRVPHONE lphdPhone, DWORD dwTSPIVersion,
                            PHONEEVENT lpfnEventProc) {
  dll_TraceId(VTSP_TRC_phoneOpen);
  if (dll_Init() != 0) return PHONEERR_OPERATIONFAILED;
  if (FirstParty()) return PHONEERR_OPERATIONUNAVAIL;
  // Tested before dll_PhoneChecks, so an unsupported version gets its own error even while the
  // system is not running.
  if (!VersionOk(dwTSPIVersion)) return PHONEERR_INCOMPATIBLEAPIVERSION;
  LONG rc = dll_PhoneChecks(&kOpen);
  if (rc != 0) return rc;
  if (lphdPhone == nullptr) return PHONEERR_INVALPOINTER;
  char flag = 0;
  DWORD i = 0;
  rc = dll_ChkPhoneDevID(dwDeviceID, &flag, &i);
  if (rc != 0) return rc;
  const VTSP_EXTTBL &x = G_tsp_exttblp[i];
  char port[VTSP_PORTID_SIZE];
  // One byte less than the buffer is taken and the terminator is added by hand, so the name is
  // bounded whatever the table field holds.
  memcpy(port, x.port, VTSP_PORTID_SIZE - 1);
  port[VTSP_PORTID_SIZE - 1] = '\0';
  // dll_PhoneTake would refuse a phone that is not open yet, so the lock is taken directly.
  // Testing the state under it keeps two opens from both succeeding.
  rc = dll_PhoneLock(kOpen.name, port);
  if (rc != 0) return rc;
  VTSP_PHNTBL &ph = G_tsp_phntblp[i];
  if (x.mount_flag != 1) rc = PHONEERR_OPERATIONUNAVAIL;
  else if (ph.phoneState != VTSP_PHONE_CLOSED) rc = PHONEERR_OPERATIONFAILED;
  else {
    ph.htPhone = htPhone;
    ph.lpfnEventProc = lpfnEventProc;
    // closed_through and last_request are kept from the previous open: dll_PhoneSend compares new
    // IDs with them. The handle stored below is index + 1, so entry 0 gives 1 and not a null
    // handle.
    ph.pending_count = 0;
    ph.phoneState = VTSP_PHONE_OPENED;
    *lphdPhone = (HDRVPHONE)(ULONG_PTR)(i + 1);
  }
  dll_PhoneUnlock(kOpen.name, port, &rc);
  return rc;
}

// The phone closes: TAPI ends the requests still pending itself, so an
// answer, time-out or unsent record of one sent up to now completes nothing.
static void EndRequests(VTSP_PHNTBL &ph) {
  // If the highest request sent was 0x120, IDs up to 0x120 now count as belonging to the closed
  // phone. late_request held the exceptions for the open that ends here, so it is emptied with it.
  // The caller has to hold the phone's lock.
  ph.closed_through = ph.last_request;
  memset(ph.late_request, 0, sizeof(ph.late_request));
  ph.pending_request = 0;
  ph.pending_kind = VTSP_PHRQ_NONE;
  ph.phoneState = VTSP_PHONE_CLOSED;
}

LONG TSPIAPI TSPI_phoneClose(HDRVPHONE hdPhone) {
  dll_TraceId(VTSP_TRC_phoneClose);
  LONG rc = dll_PhoneChecks(&kClose);
  // The link went and no reconnection follows: TAPI lets the phone go
  // whatever it hears back and ends its requests, so the close is taken, or
  // the failure of a request still queued would reach one TAPI ended.
  const bool lost = rc == PHONEERR_OPERATIONFAILED && G_tsp_bastblp != nullptr &&
                    G_tsp_bastblp->system_state == VTSP_LINECLOSE;
  if (rc != 0 && !lost) return rc;
  DWORD i = 0;
  char port[VTSP_PORTID_SIZE];
  // This overwrites rc, so a close taken after a lost link returns 0 if nothing else fails.
  rc = dll_PhoneTake(kClose.name, hdPhone, &i, port);
  if (rc != 0) return rc;
  VTSP_PHNTBL &ph = G_tsp_phntblp[i];
  if (lost || G_tsp_bastblp->PnPthread_state == VTSP_SERVICE) {
    // The link is gone or being rebuilt: the PBX forgets the phone with it.
    if (ph.pending_count > 0) ph.pending_count--;
    EndRequests(ph);
  } else {
    if (ph.dwPhoneStates != 0 || ph.dwButtonModes != 0 || ph.dwButtonStates != 0) {
      // Cleared first because dll_PhoneSendFilter reads the masks from the entry. With all three
      // already zero no filter is sent.
      ph.dwPhoneStates = ph.dwButtonModes = ph.dwButtonStates = 0;
      // TAPI takes the phone as closed whatever is returned: a filter the
      // PBX never hears of is logged, the phone closes all the same.
      LONG sent = dll_PhoneSendFilter(kClose.name, &ph, port, hdPhone);
      if (sent != 0)
        DLL_ERRLOG(VTSP_ERR_SOCK_SEND, (DWORD)sent, "%s(%d) TSPI_phoneClose PORT[%s] zero filter not sent", port);
    }
    // After the filter, because dll_PhoneSend records it as the pending request and this call
    // wipes that record; the other way round a closed phone would keep it.
    EndRequests(ph);
    ph.lpfnEventProc = nullptr;
    ph.htPhone = 0;
  }
  dll_PhoneUnlock(kClose.name, port, &rc);
  return rc;
}

LONG TSPIAPI TSPI_phoneSetStatusMessages(HDRVPHONE hdPhone, DWORD dwPhoneStates, DWORD dwButtonModes,
                                         DWORD dwButtonStates) {
  dll_TraceId(VTSP_TRC_phoneSetStatusMessages);
  LONG rc = dll_PhoneChecks(&kStatusMessages);
  if (rc != 0) return rc;
  DWORD i = 0;
  char port[VTSP_PORTID_SIZE];
  rc = dll_PhoneTake(kStatusMessages.name, hdPhone, &i, port);
  if (rc != 0) return rc;
  // Dropped silently, so a caller that asks for it is not refused by the mask test below.
  dwPhoneStates &= ~(DWORD)PHONESTATE_REINIT;
  if ((dwPhoneStates & ~(DWORD)VTSP_PHONESTATES_OK) != 0 || (dwButtonModes & ~(DWORD)VTSP_BUTTONMODES_OK) != 0 ||
      dwButtonStates >= VTSP_BUTTONSTATES_LIMIT) {
    rc = PHONEERR_INVALPARAM;
  } else {
    VTSP_PHNTBL &ph = G_tsp_phntblp[i];
    // Stored before sending, since the filter is built from the entry. The masks also decide
    // whether the display and lamp queries answer.
    ph.dwPhoneStates = dwPhoneStates;
    ph.dwButtonModes = dwButtonModes;
    ph.dwButtonStates = dwButtonStates;
    // The filter carries hdPhone in place of a TAPI request ID, and the call ends with the send
    // result instead of waiting for the PBX.
    rc = dll_PhoneSendFilter(kStatusMessages.name, &ph, port, hdPhone);
  }
  dll_PhoneUnlock(kStatusMessages.name, port, &rc);
  return rc;
}

LONG TSPIAPI TSPI_phoneNegotiateTSPIVersion(DWORD, DWORD dwLowVersion, DWORD dwHighVersion,
                                            LPDWORD lpdwTSPIVersion) {
  dll_TraceId(VTSP_TRC_phoneNegotiateTSPIVersion);
  if (dll_Init() != 0) return PHONEERR_OPERATIONFAILED;
  if (FirstParty()) return PHONEERR_OPERATIONUNAVAIL;
  if (lpdwTSPIVersion == nullptr) return PHONEERR_INVALPOINTER;
  if (dwLowVersion > VTSP_TSPI_VERSION || dwHighVersion < VTSP_TSPI_VERSION) return PHONEERR_INCOMPATIBLEAPIVERSION;
  *lpdwTSPIVersion = VTSP_TSPI_VERSION;
  const VTSP_BASTBL *b = G_tsp_bastblp;
  // The version is already stored at this point, even when the state makes the call fail. A
  // nonzero restart_mode skips the running test.
  if (b->restart_mode == 0 && b->system_state != VTSP_SYS_RUNNING) return PHONEERR_OPERATIONFAILED;
  return 0;
}

LONG TSPIAPI TSPI_phoneNegotiateExtVersion(DWORD, DWORD dwTSPIVersion, DWORD dwLowVersion, DWORD dwHighVersion,
                                           LPDWORD lpdwExtVersion) {
  dll_TraceId(VTSP_TRC_phoneNegotiateExtVersion);
  if (dll_Init() != 0) return PHONEERR_OPERATIONFAILED;
  if (FirstParty()) return PHONEERR_OPERATIONUNAVAIL;
  if (!VersionOk(dwTSPIVersion)) return PHONEERR_INCOMPATIBLEAPIVERSION;
  if (dwLowVersion > VTSP_EXT_VERSION_2 || dwHighVersion < VTSP_EXT_VERSION_2) return PHONEERR_INCOMPATIBLEEXTVERSION;
  if (lpdwExtVersion == nullptr) return PHONEERR_INVALPOINTER;
  *lpdwExtVersion = VTSP_EXT_VERSION_2;
  return 0;
}

// The requested version is ignored: the call checks the provider state and the handle, stores
// nothing and takes no lock.
LONG TSPIAPI TSPI_phoneSelectExtVersion(HDRVPHONE hdPhone, DWORD) {
  dll_TraceId(VTSP_TRC_phoneSelectExtVersion);
  LONG rc = dll_PhoneChecks(&kSelectExt);
  if (rc != 0) return rc;
  char flag = 0;
  DWORD i = 0;
  return dll_ChkhdPhone(hdPhone, &flag, &i, nullptr);
}

LONG TSPIAPI TSPI_phoneGetExtensionID(DWORD dwDeviceID, DWORD dwTSPIVersion, LPPHONEEXTENSIONID lpExtensionID) {
  dll_TraceId(VTSP_TRC_phoneGetExtensionID);
  LONG rc = dll_PhoneChecks(&kExtensionID);
  if (rc != 0) return rc;
  char flag = 0;
  DWORD i = 0;
  rc = dll_ChkPhoneDevID(dwDeviceID, &flag, &i);
  if (rc != 0) return rc;
  if (!VersionOk(dwTSPIVersion)) return PHONEERR_INCOMPATIBLEAPIVERSION;
  if (lpExtensionID == nullptr) return PHONEERR_INVALPOINTER;
  memset(lpExtensionID, 0, sizeof(*lpExtensionID));
  return 0;
}

LONG TSPIAPI TSPI_phoneGetID(HDRVPHONE hdPhone, LPVARSTRING lpDeviceID, LPCWSTR lpszDeviceClass, HANDLE) {
  dll_TraceId(VTSP_TRC_phoneGetID);
  if (FirstParty()) return PHONEERR_OPERATIONUNAVAIL;
  if (!dll_ClassIs(lpszDeviceClass, "tapi/phone", false)) return PHONEERR_NODEVICE;
  LONG rc = dll_PhoneChecks(&kGetID);
  if (rc != 0) return rc;
  char flag = 0;
  DWORD i = 0;
  rc = dll_ChkhdPhone(hdPhone, &flag, &i, nullptr);
  if (rc != 0) return rc;
  if (lpDeviceID == nullptr) return PHONEERR_INVALPOINTER;
  // Nothing is written past dwTotalSize: a structure without room for the
  // fixed part and the four bytes says how much it needs.
  if (lpDeviceID->dwTotalSize < VTSP_VARSTRING_FIXED + sizeof(DWORD)) {
    // The total, needed and used sizes are the first three DWORDs. Below 12 bytes even those do
    // not fit, so the structure is left untouched.
    if (lpDeviceID->dwTotalSize >= 3 * sizeof(DWORD)) {
      lpDeviceID->dwNeededSize = VTSP_VARSTRING_FIXED + sizeof(DWORD);
      lpDeviceID->dwUsedSize = 3 * sizeof(DWORD);
    }
    return PHONEERR_STRUCTURETOOSMALL;
  }
  lpDeviceID->dwNeededSize = VTSP_VARSTRING_FIXED + sizeof(DWORD);
  lpDeviceID->dwUsedSize = VTSP_VARSTRING_FIXED + sizeof(DWORD);
  lpDeviceID->dwStringFormat = STRINGFORMAT_BINARY;
  lpDeviceID->dwStringSize = sizeof(DWORD);
  lpDeviceID->dwStringOffset = VTSP_VARSTRING_FIXED;
  DWORD id = G_tsp_phntblp[i].dwDeviceID;
  memcpy((BYTE *)lpDeviceID + VTSP_VARSTRING_FIXED, &id, sizeof(id));
  return 0;
}

LONG TSPIAPI TSPI_phoneGetIcon(DWORD, LPCWSTR lpszDeviceClass, LPHICON lphIcon) {
  dll_TraceId(VTSP_TRC_phoneGetIcon);
  if (FirstParty()) return PHONEERR_OPERATIONUNAVAIL;
  if (lphIcon == nullptr || lpszDeviceClass == nullptr) return PHONEERR_OPERATIONFAILED;
  // A class other than tapi/phone is PHONEERR_INVALDEVICECLASS here but PHONEERR_NODEVICE in
  // TSPI_phoneGetID. LoadIconA returns a shared icon, so the caller does not destroy it.
  if (!dll_ClassIs(lpszDeviceClass, "tapi/phone", true)) return PHONEERR_INVALDEVICECLASS;
  *lphIcon = LoadIconA(G_tsp_hInstance, MAKEINTRESOURCEA(VTSP_ICON_PHONE));
  return 0;
}
