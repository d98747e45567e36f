// Devices that appear after start-up: TAPI hands back the permanent device
// ID for the temporary one the provider announced. And the line icon.
#include "vtsp_driver.h"
#include "vtsp_line.h"
#include "vtsp_lock.h"
#include "vtsp_rowword.h"

#define VTSP_ICON_LINE 5

// Gives the row holding the temporary ID its permanent one, under the row's
// lock: the call queries read the ID under it, and the device-ID check reads
// the word whole without a lock. true when the row held the temporary ID.
static bool GrantLineID(DWORD *id, const char *port, DWORD temp, DWORD permanent) {
  VTSP_ERRCODE code = 0;
  DWORD detail = 0;
  const bool locked = com_ShiteiSemLock(VTSP_LOCK_LINE, port, INFINITE, &code, &detail) == 0;
  const bool match = com_RowWordLoad(*id) == temp;
  if (match) com_RowWordStore(*id, permanent);
  if (locked) com_ShiteiSemUnLock(VTSP_LOCK_LINE, port, &code, &detail);
  return match;
}

LONG TSPIAPI TSPI_providerCreateLineDevice(DWORD_PTR dwTempID, DWORD dwDeviceID) {
  dll_TraceId(VTSP_TRC_providerCreateLineDevice);
  const VTSP_BASTBL *b = G_tsp_bastblp;
  if (b != nullptr && b->restart_mode == VTSP_RESTART) {
    DWORD temp = (DWORD)dwTempID;
    DWORD d = temp - b->dwLineDeviceIDBase;
    DWORD e = b->ext_portnum, t = b->trk_portnum;
    if (d < e) {
      for (DWORD i = 0; G_tsp_exttblp != nullptr && i < e; i++)
        if (GrantLineID(&G_tsp_exttblp[i].dwDeviceID, G_tsp_exttblp[i].port, temp, dwDeviceID)) break;
    } else if (d < e + t) {
      for (DWORD i = 0; G_tsp_trktblp != nullptr && i < t; i++)
        if (GrantLineID(&G_tsp_trktblp[i].dwDeviceID, G_tsp_trktblp[i].port, temp, dwDeviceID)) break;
    } else {
      for (DWORD i = 0; G_tsp_vexttblp != nullptr && i < b->vext_portnum; i++)
        if (GrantLineID(&G_tsp_vexttblp[i].dwDeviceID, G_tsp_vexttblp[i].port, temp, dwDeviceID)) break;
    }
  }
  G_tsp_TSPState = 2;
  return 0;
}

LONG TSPIAPI TSPI_providerCreatePhoneDevice(DWORD_PTR dwTempID, DWORD dwDeviceID) {
  dll_TraceId(VTSP_TRC_providerCreatePhoneDevice);
  const VTSP_BASTBL *b = G_tsp_bastblp;
  if (b == nullptr || b->tsp_mode == VTSP_MODE_1STPARTY || G_tsp_phntblp == nullptr) return 0;
  DWORD temp = (DWORD)dwTempID;
  if (temp - b->dwPhoneDeviceIDBase >= b->ext_portnum) return 0;
  for (DWORD i = 0; i < b->ext_portnum; i++)
    if (G_tsp_phntblp[i].dwDeviceID == temp) G_tsp_phntblp[i].dwDeviceID = dwDeviceID;
  return 0;
}

LONG TSPIAPI TSPI_lineGetIcon(DWORD, LPCWSTR lpszDeviceClass, LPHICON lphIcon) {
  dll_TraceId(VTSP_TRC_lineGetIcon);
  if (lphIcon == nullptr || lpszDeviceClass == nullptr) return LINEERR_OPERATIONFAILED;
  if (!dll_ClassIs(lpszDeviceClass, "tapi/line", true)) return LINEERR_INVALDEVICECLASS;
  *lphIcon = LoadIconA(G_tsp_hInstance, MAKEINTRESOURCEA(VTSP_ICON_LINE));
  return 0;
}
