// Conversions between the PBX's phone codes and TAPI's phone values: lamps,
// buttons of the telephone types and button kits, volumes.
#pragma once

#include "vtsp_tables.h"

#define VTSP_BTN_MAXID 226
#define VTSP_LAMP_INVALID 0x90000011

DWORD com_convertGetLampTAPI(DWORD pbxcode);
DWORD com_convertGetLampPhone(DWORD lampmode);
DWORD com_convertGetBtnMode(DWORD id, const VTSP_EXTTBL *ext);
DWORD com_convertGetBtnFunction(DWORD id, const VTSP_EXTTBL *ext);
// The button's text (UTF-8); null for an ID above 226 or an invalid
// telephone type, an empty text for an unknown button kit.
const char *com_convertGetBtnText(DWORD id, const VTSP_EXTTBL *ext);
DWORD com_convertGetLampColor(DWORD color);
DWORD com_convertSpeakerVolTAPItoPBX(DWORD volume);
DWORD com_convertHandHeadVolTAPItoPBX(DWORD volume);
DWORD com_convertStringToHex(const char *text, DWORD len);

// Forgets the phone request requestid of the extension of a port (its four
// characters) when its phone entry still waits for it. False when the phone
// is closed to TAPI, which ended the request at the close, or when the entry
// marks it done (a recovery failed it while its record was still out): it is
// not completed.
bool com_PhonePendingDone(const char *port, DWORD requestid);
// The same, and the request completed with result under the phone's lock
// when the phone still holds it (so that no close comes between): what an
// answer, a time-out or an unsent failure gives TAPI. True when completed.
bool com_PhoneFinish(const char *port, DWORD requestid, LONG result);
// Keeps request requestid, sent on a phone opened again since a close whose
// mark it is under (TAPI numbered it before that close), as one the phone
// still holds; under the phone's lock. The slot it went to, cleared again if
// the request is not sent.
DWORD *com_PhoneLateRequest(VTSP_PHNTBL *ph, DWORD requestid);
