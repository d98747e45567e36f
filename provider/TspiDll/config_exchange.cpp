// TSPI_providerGenericDialogData: the configuration UI's only way into the
// provider. The UI fills a VTSP_DLGDATA block, TAPI hands the provider a
// copy; each function code reads or stores one group of settings, from the
// running provider's tables where there are any, from the registry where
// not. The block comes from another process, so its size is checked before
// any field or record is touched and every index taken from it is checked
// against the table it names.
#include <windows.h>

#include <cstdio>
#include <cstring>

#include "vtsp_bastbl.h"
#include "vtsp_calltbl.h"
#include "vtsp_config.h"
#include "vtsp_core.h"
#include "vtsp_dlgcfg.h"
#include "vtsp_driver.h"
#include "vtsp_errlog.h"
#include "vtsp_lock.h"
#include "vtsp_port.h"
#include "vtsp_provider.h"
#include "vtsp_registry.h"
#include "vtsp_tables.h"
#include "vtsp_trace.h"

// Parts of the provider built beside this file; until they are in the
// library the provider counts as not initialised.
int dll_Init() __attribute__((weak));
// A weak symbol is null when nothing defines it, so dlg_TalkDrop tests this address before it
// calls.
int rcv_AddressState_Notify(VTSP_CALLTBL *page, DWORD entry, DWORD linekind, DWORD index) __attribute__((weak));
#pragma weak G_tsp_TSPState
#pragma weak com_k7qxOpenDriver
#pragma weak com_k7qxCloseDriver
#pragma weak com_k7qxGetNumDevices
#pragma weak com_k7qxDriverStop
#pragma weak com_k7qxEndProc1

#define VTSP_TRC_GENERICDIALOGDATA 66
#define VTSP_TSPSTATE_STARTING 1
#define VTSP_TSPSTATE_RUNNING 2
#define VTSP_TSPSTATE_RECONNECT 5
#define VTSP_CONNSTATE_NOPROVIDER 9
// Milliseconds, handed to Sleep in dlg_Refresh.
#define VTSP_REFRESH_WAIT 300
#define VTSP_SECONDARY_TEXT 256

static const char kHelpEnglish[] = "K7QXHELPe.hlp";
static const char kHelpJapanese[] = "K7QXHELPj.hlp";

// ---------------------------------------------------------------------------
// Small helpers
// ---------------------------------------------------------------------------
static bool dlg_ProviderReady() { return dll_Init != NULL && dll_Init() == 0; }

// Gives 0 when the state variable is not linked in. That equals none of the VTSP_TSPSTATE values
// above, so the callers that ask for RUNNING then take their registry path.
static DWORD dlg_TSPState() { return &G_tsp_TSPState != NULL ? G_tsp_TSPState.load() : 0; }

// Cuts the text to size - 1 characters and ends it: "12345" into four bytes gives "123". A null
// text gives an empty string and a size of 0 writes nothing. The source is read for at most size -
// 1 bytes, so it may lack a terminator if it is at least that long.
static void dlg_Copy(char *out, size_t size, const char *text) {
  if (size == 0) return;
  size_t n = text != NULL ? strnlen(text, size - 1) : 0;
  memcpy(out, text, n);
  out[n] = '\0';
}

// The dialog reads the same start-up settings as the provider's entry points.
typedef VTSP_STARTSET DLG_SETTINGS;

static int dlg_ReadSettings(DLG_SETTINGS *s) {
  VTSP_ERRCODE code = 0;
  DWORD detail = 0;
  return dll_GetStartSettings(s, &code, &detail);
}

// The values in the base table win over the stored setting, which is used only while no base table
// exists. In that case result and value are filled with -1 and 256, so the UI does not get back
// whatever the block held before.
static void dlg_AdvancedMode(VTSP_DLGDATA *d, DWORD setting) {
  VTSP_BASTBL *b = G_tsp_bastblp;
  if (b != NULL) {
    d->PhoneAdvancedMode = b->PhoneAdvancedMode;
    d->advmode_result = b->advmode_result;
    d->advmode_value = b->advmode_value;
  } else {
    d->PhoneAdvancedMode = setting;
    d->advmode_result = -1;
    d->advmode_value = 256;
  }
}

// The three counts fall to 0 when either the base table or the line table is missing. Loops
// bounded by them therefore never index a null table, and callers need no pointer test of their
// own.
static DWORD dlg_ExtCount() { return G_tsp_bastblp != NULL && G_tsp_exttblp != NULL ? G_tsp_bastblp->ext_portnum : 0; }
static DWORD dlg_TrkCount() { return G_tsp_bastblp != NULL && G_tsp_trktblp != NULL ? G_tsp_bastblp->trk_portnum : 0; }
static DWORD dlg_VextCount() {
  return G_tsp_bastblp != NULL && G_tsp_vexttblp != NULL ? G_tsp_bastblp->vext_portnum : 0;
}

// The four values of the count query.
static void dlg_Counts(DWORD *out, bool known) {
  VTSP_BASTBL *b = G_tsp_bastblp;
  // Four zeros are written when nothing is known, so the caller's buffer is defined in both cases.
  // With 8 extensions, 4 trunks and 2 virtual extensions the result is 14, 8, 4, 2: the total
  // first, then the parts.
  if (!known || b == NULL) {
    memset(out, 0, 4 * sizeof(DWORD));
    return;
  }
  out[0] = b->ext_portnum + b->trk_portnum + b->vext_portnum;
  out[1] = b->ext_portnum;
  out[2] = b->trk_portnum;
  out[3] = b->vext_portnum;
}

// Turns the stored language into a code and a help file, ignoring case: 0 for English, 1 for
// Japanese, 2 for another language. A failed read counts as English. For code 2 the stored help
// file is used, or the English one if none is stored.
static void dlg_LanguageAndHelp(VTSP_DLGDATA *d) {
  char language[VTSP_LANGUAGE_SIZE] = {0};
  char helpfile[VTSP_HELPFILE_SIZE] = {0};
  VTSP_ERRPAIR err = {0, 0};
  int rc = com_LanguageRegRW(language, helpfile, d->LangFile, VTSP_REG_READ, &err);
  // The registry call writes straight into the block, so the last byte is forced to zero to keep
  // LangFile a terminated string.
  d->LangFile[sizeof(d->LangFile) - 1] = '\0';
  if (rc != 0 || strcasecmp(language, "English") == 0) {
    d->chLanguage = 0;
    dlg_Copy(d->HelpFile, sizeof(d->HelpFile), kHelpEnglish);
  } else if (strcasecmp(language, "Japanese") == 0) {
    d->chLanguage = 1;
    dlg_Copy(d->HelpFile, sizeof(d->HelpFile), kHelpJapanese);
  } else {
    d->chLanguage = 2;
    dlg_Copy(d->HelpFile, sizeof(d->HelpFile), helpfile[0] != '\0' ? helpfile : kHelpEnglish);
  }
}

// The port field has a fixed width and may carry no terminator, so it is copied into a buffer one
// byte longer before conversion. The result starts as VTSP_PORTHEX_NONE, which stays if the
// conversion writes nothing.
static WORD dlg_PortHex(const char *port) {
  char p[VTSP_PORTID_SIZE + 1] = {0};
  memcpy(p, port, VTSP_PORTID_SIZE);
  WORD hex = VTSP_PORTHEX_NONE;
  com_k7qxPortNoConvertToHex(p, &hex);
  return hex;
}

// The record is cleared first, so with terminal false, as dlg_ReadLineOfLine passes it, phone type
// and key counts read as 0. The call mode does not go into the record but into a field of the
// block that the caller names.
static void dlg_ExtRecord(VTSP_DLGDEVICE *r, const VTSP_EXTTBL *e, bool terminal, DWORD *callmode) {
  memset(r, 0, sizeof(*r));
  r->dwDeviceID = e->dwDeviceID;
  r->wPort = dlg_PortHex(e->port);
  r->chMount = (BYTE)e->mount_flag;
  r->chTAPIservice = (BYTE)e->outofservice_flag;
  r->chTerminal = (BYTE)e->term_kind;
  dlg_Copy(r->chExtention, sizeof(r->chExtention), e->ext_number);
  dlg_Copy(r->chNumber, sizeof(r->chNumber), e->ext_number);
  dlg_Copy(r->chName, sizeof(r->chName), e->ext_name);
  r->dwLineState = e->line_state;
  if (terminal) {
    r->dwPhoneType = e->TelType;
    r->dwTermBK = e->KitNo;
    r->dwTermLK = e->MaxLineKeys;
  }
  *callmode = e->CallMode;
}

// Trunks have no extension number, so chExtention stays empty from the memset, and chTerminal
// carries the trunk kind instead of a terminal kind.
static void dlg_TrkRecord(VTSP_DLGDEVICE *r, const VTSP_TRKTBL *t, DWORD *callmode) {
  memset(r, 0, sizeof(*r));
  r->dwDeviceID = t->dwDeviceID;
  r->wPort = dlg_PortHex(t->port);
  r->chMount = (BYTE)t->mount_flag;
  r->chTAPIservice = (BYTE)t->outofservice_flag;
  r->chTerminal = (BYTE)t->trk_kind;
  dlg_Copy(r->chNumber, sizeof(r->chNumber), t->trk_number);
  dlg_Copy(r->chName, sizeof(r->chName), t->trk_name);
  r->dwLineState = t->line_state;
  *callmode = t->CallMode;
}

static void dlg_VextRecord(VTSP_DLGDEVICE *r, const VTSP_VEXTTBL *v, DWORD *callmode) {
  memset(r, 0, sizeof(*r));
  r->dwDeviceID = v->dwDeviceID;
  r->wPort = dlg_PortHex(v->port);
  r->chMount = (BYTE)v->mount_flag;
  r->chTAPIservice = (BYTE)v->outofservice_flag;
  dlg_Copy(r->chExtention, sizeof(r->chExtention), v->vext_number);
  dlg_Copy(r->chNumber, sizeof(r->chNumber), v->vext_number);
  dlg_Copy(r->chName, sizeof(r->chName), v->vext_name);
  r->dwLineState = v->line_state;
  *callmode = v->CallMode;
}

// The call-mode field of a device, found among extensions, trunks and
// virtual extensions in this order.
static DWORD *dlg_FindCallMode(DWORD deviceid, char *kind) {
  // The returned pointer leads into the live table: dlg_ReadCallMode reads through it and
  // dlg_SaveCallMode writes through it. When no table has the device, NULL comes back and *kind is
  // left as the caller set it.
  for (DWORD i = 0; i < dlg_ExtCount(); i++)
    if (G_tsp_exttblp[i].dwDeviceID == deviceid) {
      *kind = 'E';
      return &G_tsp_exttblp[i].CallMode;
    }
  for (DWORD i = 0; i < dlg_TrkCount(); i++)
    if (G_tsp_trktblp[i].dwDeviceID == deviceid) {
      *kind = 'T';
      return &G_tsp_trktblp[i].CallMode;
    }
  for (DWORD i = 0; i < dlg_VextCount(); i++)
    if (G_tsp_vexttblp[i].dwDeviceID == deviceid) {
      *kind = 'V';
      return &G_tsp_vexttblp[i].CallMode;
    }
  return NULL;
}

// The index is checked against dlg_ExtCount, which is 0 without a base table, so a stale index
// yields NULL instead of a pointer past the table.
static VTSP_EXTTBL *dlg_OwnExt() {
  if (G_tsp_exttblp == NULL || G_tsp_1stMyExtIndex >= dlg_ExtCount()) return NULL;
  return &G_tsp_exttblp[G_tsp_1stMyExtIndex];
}

// The own extension of a running first-party provider: the only line the
// first-party codes change in the tables. A third-party provider has no own
// extension (its index 0 is just the first extension), so for it these
// codes only store their values for the next start.
static VTSP_EXTTBL *dlg_RunningOwnExt() {
  VTSP_BASTBL *b = G_tsp_bastblp;
  if (b == NULL || b->tsp_mode != VTSP_MODE_1STPARTY || dlg_TSPState() != VTSP_TSPSTATE_RUNNING) return NULL;
  return dlg_OwnExt();
}

// The ranges of the modes a block may store.
static bool dlg_BridgeModeValid(DWORD mode) { return mode <= 2; }
static bool dlg_OpModeValid(DWORD mode) { return mode == VTSP_MODE_3RDPARTY || mode == VTSP_MODE_1STPARTY; }

// Returns whether the value was read. What a missing value means differs from caller to caller, so
// the default is chosen there and not here.
static bool dlg_QueryDw(const char *key, const char *name, DWORD *value) {
  DWORD len = sizeof(DWORD);
  VTSP_ERRCODE code = 0;
  DWORD detail = 0;
  return com_QueryRegDWData(VTSP_REG_ROOT, key, name, value, &len, &code, &detail) == 0;
}

// The buffer is zeroed and offered one byte short, so a stored text that fills it still ends in a
// zero.
static bool dlg_QuerySz(const char *key, const char *name, char *buf, DWORD size) {
  memset(buf, 0, size);
  DWORD len = size - 1;
  VTSP_ERRCODE code = 0;
  DWORD detail = 0;
  return com_QueryRegSZData(VTSP_REG_ROOT, key, name, buf, &len, &code, &detail) == 0;
}

static bool dlg_SetSz(const char *key, const char *name, const char *text) {
  VTSP_ERRCODE code = 0;
  DWORD detail = 0;
  return com_SetRegSZData(VTSP_REG_ROOT, key, name, text, (DWORD)strlen(text), &code, &detail) == 0;
}

static bool dlg_SetDw(const char *key, const char *name, DWORD value) {
  VTSP_ERRCODE code = 0;
  DWORD detail = 0;
  return com_SetRegDWData(VTSP_REG_ROOT, key, name, value, sizeof(DWORD), &code, &detail) == 0;
}

// Ends a temporary driver session of the provider dialog.
static void dlg_EndSession() {
  // A step whose weak symbol is missing is skipped, and errors are dropped: both callers come here
  // after their settings are stored, so the result of the save no longer depends on it. It must
  // not run against a provider in service, which is why the callers test the base table first.
  VTSP_ERRCODE code = 0;
  DWORD detail = 0;
  if (com_k7qxEndProc1 != NULL) com_k7qxEndProc1();
  if (com_k7qxDriverStop != NULL) com_k7qxDriverStop(2, &code, &detail);
  if (com_k7qxCloseDriver != NULL) com_k7qxCloseDriver(2, &code, &detail);
}

// Marks the monitor records from the own extension's monitor table.
static void dlg_MarkMonitors(VTSP_DLGDATA *d, VTSP_DLGMONITOR *mon, DWORD count, const VTSP_EXTTBL *own) {
  // Walks the slots of the monitor table and finds the first record with the same port. Testing
  // selected before marking keeps two slots with one port from being counted twice. If the used
  // slots name ports 0101 and 0103 and both have records, two records are marked and monitor_entry
  // becomes 2.
  DWORD marked = 0;
  if (own->montblp != NULL) {
    for (DWORD s = 0; s < VTSP_MONTBL_NUM; s++) {
      for (DWORD m = 0; m < count; m++) {
        if (strncmp(mon[m].chExtPort, own->montblp[s].port, VTSP_PORTID_SIZE) != 0) continue;
        if (own->montblp[s].used && !mon[m].selected) {
          mon[m].selected = 1;
          marked++;
        }
        break;
      }
    }
  }
  d->monitor_entry = marked;
}

// Monitor records of the mounted, active extensions (the own one only when
// withown); -1 when the block cannot hold them.
static int dlg_MonitorRecords(VTSP_DLGDATA *d, DWORD blocksize, VTSP_DLGMONITOR *mon, const VTSP_EXTTBL *own,
                              bool withown) {
  DWORD n = 0;
  for (DWORD i = 0; i < dlg_ExtCount(); i++) {
    const VTSP_EXTTBL *e = &G_tsp_exttblp[i];
    if (e->mount_flag != 1 || e->outofservice_flag != 0) continue;
    if (!withown && e == own) continue;
    // Room for one more record is checked before it is written, because the number of matching
    // extensions is known only as the loop runs. On -1 the records written so far stay in the
    // block, but Possible_monitor is not set.
    if (VTSP_DlgDataNeed(1, n + 1) > blocksize) return -1;
    // Clearing the record also clears selected, which dlg_MarkMonitors relies on when it counts
    // what it marks.
    memset(&mon[n], 0, sizeof(mon[n]));
    memcpy(mon[n].chExtPort, e->port, VTSP_PORTID_SIZE);
    dlg_Copy(mon[n].chExtNumber, sizeof(mon[n].chExtNumber), e->ext_number);
    n++;
  }
  d->Possible_monitor = n;
  dlg_MarkMonitors(d, mon, n, own);
  return 0;
}

// ---------------------------------------------------------------------------
// VTSP_DLGFUNC_READALL
// ---------------------------------------------------------------------------
static LONG dlg_ReadAll(VTSP_DLGDATA *d, DWORD blocksize) {
  // Fills the fixed part from the start settings, then splits on the operating mode. Mode 0 lists
  // every line of the tables behind the fixed part; the other modes give one device record, with
  // monitor records after it if the provider runs. chListState tells the dialog whether the list
  // is live, taken from the registry or in error.
  DLG_SETTINGS s;
  if (dlg_ReadSettings(&s) != 0) return LINEERR_OPERATIONFAILED;
  VTSP_BASTBL *b = G_tsp_bastblp;
  dlg_Copy(d->pbxipaddress, sizeof(d->pbxipaddress), s.pbxip);
  d->pbxport = s.pbxport;
  dlg_Copy(d->myipaddress, sizeof(d->myipaddress), s.myip);
  d->dwNumLines = s.linedevnum;
  if (s.makecalldlg == 1) d->MakeCallDlg = 1;
  dlg_Copy(d->SwitchName, sizeof(d->SwitchName), s.switchname);
  d->tsp_mode = s.opmode;
  d->brigeMode = s.brigemode;
  d->Outlook = s.outlook;
  dlg_AdvancedMode(d, s.phoneadvmode);

  dll_GetTSPVersion(d->TSPFileVersion, sizeof(d->TSPFileVersion), d->TSPPrivateBuild, sizeof(d->TSPPrivateBuild));
  char date[VTSP_REFLESHDATE_SIZE] = {0};
  VTSP_ERRPAIR err = {0, 0};
  if (com_RefleshDateRegRW(date, VTSP_REG_READ, &err) == 0) dlg_Copy(d->RefleshDate, sizeof(d->RefleshDate), date);
  else d->RefleshDate[0] = '\0';
  dll_GetUIVersion(d->UIFileVersion, sizeof(d->UIFileVersion), d->UIPrivateBuild, sizeof(d->UIPrivateBuild));
  dll_GetDRIVERVersion(d->DrvFileVersion, sizeof(d->DrvFileVersion), d->DrvPrivateBuild, sizeof(d->DrvPrivateBuild));
  dll_GetKeelholdexeVersion(s.instpath, d->KeelholdVersion, sizeof(d->KeelholdVersion));
  d->socktimer = s.socktimer;

  d->SecondaryNum = 0;
  memset(d->SecondaryIPAddr, 0, sizeof(d->SecondaryIPAddr));
  DWORD want = 0;
  dlg_QueryDw(VTSP_REG_TALVERNLINK, "SecondaryNum", &want);
  // The stored count is capped to the slots in the block, since it bounds the writes into
  // SecondaryIPAddr below.
  if (want > VTSP_DLGSECONDARY_MAX) want = VTSP_DLGSECONDARY_MAX;
  // Only the numbers 1 to 8 are ever written. A count that an earlier
  // version stored above the filled values reads the filled ones, and the
  // block carries how many there are, so the dialog is never locked out.
  DWORD placed = 0;
  // num walks the registry names while placed counts the texts found, so gaps are closed. With a
  // count of 2 and texts under numbers 1 and 3, number 2 is skipped, the slots 0 and 1 are filled
  // and the loop ends after number 3.
  for (DWORD num = 1; placed < want && num <= VTSP_DLGSECONDARY_MAX; num++) {
    char name[32], text[VTSP_SECONDARY_TEXT];
    snprintf(name, sizeof(name), "SecondaryIPAddr%lu", (unsigned long)num);
    if (!dlg_QuerySz(VTSP_REG_TALVERNLINK, name, text, sizeof(text))) return LINEERR_OPERATIONFAILED;
    if (text[0] == '\0') continue;
    dlg_Copy(d->SecondaryIPAddr[placed], VTSP_DLGSECONDARY_SIZE, text);
    placed++;
  }
  d->SecondaryNum = placed;

  // The stored connection state can outlive the provider that wrote it, so without a base table it
  // is overridden below. PBX version and dwAhedFor come from the table, and only while the state
  // is VTSP_CONN_OK; otherwise they stay empty and -1.
  DWORD conn = VTSP_CONNSTATE_NOPROVIDER;
  dlg_QueryDw(VTSP_REG_COMMON, "ConnectionState", &conn);
  d->dwConnectionState = conn;
  memset(d->pbxverstr, 0, sizeof(d->pbxverstr));
  d->dwAhedFor = -1;
  if (b == NULL) {
    d->dwConnectionState = VTSP_CONNSTATE_NOPROVIDER;
  } else if (conn == VTSP_CONN_OK) {
    dlg_Copy(d->pbxverstr, sizeof(d->pbxverstr), b->pbxverstr);
    d->dwAhedFor = (LONG)b->dwAhedFor;
  }
  d->dwlog_level = s.loglvl;

  if (s.opmode == 0) {
    // Counts and id bases are given out only by a provider that is ready and has init_num set. The
    // other branches leave these fields alone and set just the list state.
    if (dlg_ProviderReady() && b != NULL && b->init_num != 0) {
      d->dwExtNum = b->ext_portnum;
      d->dwTrkNum = b->trk_portnum;
      d->dwVextNum = b->vext_portnum;
      d->dwLineDeviceIDBase = b->dwLineDeviceIDBase;
      d->lPhoneDeviceIDBase = (LONG)b->dwPhoneDeviceIDBase;
      d->evtthread_state = b->evtthread_state;
      DWORD lines = b->ext_portnum + b->trk_portnum + b->vext_portnum;
      // Tables without a line, or a provider that is reconnecting, give REGISTRY although the
      // provider is ready, so the dialog does not take the list as live.
      d->chListState = lines > 0 && dlg_TSPState() != VTSP_TSPSTATE_RECONNECT ? VTSP_DLGLIST_VALID : VTSP_DLGLIST_REGISTRY;
    } else if (b == NULL || b->PnPthread_state == VTSP_SERVICE) {
      d->chListState = VTSP_DLGLIST_ERROR;
    } else if (b->dwAhedFor == 1 && b->tsp_mode == 0) {
      // A temporary session is a core of its own, made and ended here. A
      // core that exists belongs to the loaded provider (its threads, locks
      // and sockets in use), even when it cannot serve: it is not borrowed,
      // and ending a session on it would tear the provider down. The dialog
      // opens with the settings alone.
      d->chListState = VTSP_DLGLIST_REGISTRY;
    }
    dlg_LanguageAndHelp(d);
    if (G_tsp_exttblp != NULL) {
      // The need is worked out for the whole list before the first record is written, so a list is
      // written completely or not at all.
      DWORD n = dlg_ExtCount() + dlg_TrkCount() + dlg_VextCount();
      if (VTSP_DlgDataNeed(n, 0) > blocksize) {
        // The block was sized when the provider had no lines to show (or
        // fewer): no record is written and no list is shown, but the
        // settings are, so the dialog still opens.
        if (d->chListState == VTSP_DLGLIST_VALID) d->chListState = VTSP_DLGLIST_REGISTRY;
        return 0;
      }
      VTSP_DLGDEVICE *r = (VTSP_DLGDEVICE *)((BYTE *)d + VTSP_DLGDATA_FIXED);
      d->LineInfo = r;
      // Records lie back to back: extensions, then trunks, then virtual extensions. r moves on
      // through all three loops, so their order and the sum in n have to stay in step. Each call
      // also overwrites dwCallMode, which ends up with the mode of the last line.
      for (DWORD i = 0; i < dlg_ExtCount(); i++) dlg_ExtRecord(r++, &G_tsp_exttblp[i], true, &d->dwCallMode);
      for (DWORD i = 0; i < dlg_TrkCount(); i++) dlg_TrkRecord(r++, &G_tsp_trktblp[i], &d->dwCallMode);
      for (DWORD i = 0; i < dlg_VextCount(); i++) dlg_VextRecord(r++, &G_tsp_vexttblp[i], &d->dwCallMode);
    }
    return 0;
  }

  // First-party: one device record, perhaps monitor records after it.
  if (VTSP_DlgDataNeed(1, 0) > blocksize) return LINEERR_OPERATIONFAILED;
  VTSP_DLGDEVICE *r = (VTSP_DLGDEVICE *)((BYTE *)d + VTSP_DLGDATA_FIXED);
  VTSP_DLGMONITOR *mon = (VTSP_DLGMONITOR *)(r + 1);
  d->LineInfo = r;
  d->chListState = VTSP_DLGLIST_VALID;
  dlg_LanguageAndHelp(d);
  memset(r, 0, sizeof(*r));
  char lineaddress[VTSP_LINEADDRESS_SIZE] = {0};
  // Replaces the two modes copied from the start settings above with those stored for the
  // first-party setup.
  if (com_TelSrvPro_RegRW(&d->tsp_mode, &d->brigeMode, lineaddress, VTSP_REG_READ, &err) != 0)
    return LINEERR_OPERATIONFAILED;
  dlg_Copy(r->chNumber, sizeof(r->chNumber), lineaddress);
  char blocktrunk[VTSP_BLOCKTRUNK_SIZE] = {0};
  char linename[VTSP_LINENAME_SIZE] = {0};
  if (com_LineSet_RegRW(&d->CallNotify, &d->CallNotifyType, blocktrunk, linename, lineaddress, VTSP_REG_READ, &err) != 0)
    return LINEERR_OPERATIONFAILED;
  dlg_Copy(d->BlockTrunk, sizeof(d->BlockTrunk), blocktrunk);
  dlg_Copy(r->LineName, sizeof(r->LineName), linename);
  // Copied a second time because the line set read uses the same lineaddress buffer; its address
  // is the one the dialog shows.
  dlg_Copy(r->chNumber, sizeof(r->chNumber), lineaddress);
  DWORD value = 0;
  // A device id that was never stored is shown as (DWORD)-1, since 0 is a possible id. The call
  // mode two lines on falls back to 2 in the same way.
  r->dwDeviceID = dlg_QueryDw(VTSP_REG_1STDEVICE, "DeviceID", &value) ? value : (DWORD)-1;
  d->lPhoneDeviceIDBase = b != NULL ? (LONG)b->dwPhoneDeviceIDBase : -1;
  d->dwCallMode = dlg_QueryDw(VTSP_REG_1STDEVICE, "CallMode", &value) ? value : 2;
  d->Monitor = mon;

  // With no provider to ask, the dialog gets the registry values collected so far. The driver is
  // closed again only if it was opened here.
  if (!dlg_ProviderReady()) {
    VTSP_ERRCODE code = 0;
    DWORD detail = 0;
    if (com_k7qxOpenDriver != NULL && com_k7qxOpenDriver(2, &code, &detail) == 0) {
      DWORD extvext = 0, vext = 0, trk = 0;
      com_k7qxGetNumDevices(d->pbxipaddress, d->pbxport, &extvext, &vext, &trk, &code, &detail);
      com_k7qxCloseDriver(2, &code, &detail);
    }
    d->chListState = VTSP_DLGLIST_REGISTRY;
    return 0;
  }
  VTSP_EXTTBL *own = dlg_OwnExt();
  // Both conditions are needed: before RUNNING, or without an own extension, there is no live line
  // to describe, so the registry values stand and the call still succeeds.
  if (dlg_TSPState() != VTSP_TSPSTATE_RUNNING || own == NULL) {
    d->chListState = VTSP_DLGLIST_REGISTRY;
    return 0;
  }
  d->dwExtNum = b->ext_portnum;
  d->dwTrkNum = b->trk_portnum;
  d->dwVextNum = b->vext_portnum;
  dlg_Copy(r->chExtention, sizeof(r->chExtention), own->ext_number);
  r->dwPhoneType = own->TelType;
  r->dwTermBK = own->KitNo;
  r->dwTermLK = own->MaxLineKeys;
  r->chTerminal = 2;
  r->chMount = 1;
  r->chTAPIservice = 0;
  // In bridge mode 1 the line name that the line set read put into the record is taken out again.
  if (d->brigeMode == 1) memset(r->LineName, 0, sizeof(r->LineName));
  dlg_Copy(r->chName, sizeof(r->chName), own->ext_name);
  r->dwLineState = own->line_state;
  d->monitor_entry = dlg_QueryDw(VTSP_REG_1STMULTI, "NumMonitorPhone", &value) ? value : 0;
  // The own extension is left out here, while dlg_ReadLineOfLine passes true and lists it too.
  if (dlg_MonitorRecords(d, blocksize, mon, own, false) != 0) return LINEERR_OPERATIONFAILED;
  return 0;
}

// ---------------------------------------------------------------------------
// VTSP_DLGFUNC_READLINE
// ---------------------------------------------------------------------------
static LONG dlg_ReadLineOfLine(VTSP_DLGDATA *d, DWORD blocksize, DWORD deviceid) {
  VTSP_BASTBL *b = G_tsp_bastblp;
  // Without a base table the block goes back untouched and the call counts as done.
  if (b == NULL) return 0;
  d->dwExtNum = b->ext_portnum;
  d->dwTrkNum = b->trk_portnum;
  d->dwVextNum = b->vext_portnum;
  DLG_SETTINGS s;
  if (dlg_ReadSettings(&s) != 0) return LINEERR_OPERATIONFAILED;
  dlg_Copy(d->SwitchName, sizeof(d->SwitchName), s.switchname);
  d->dwLineDeviceIDBase = b->dwLineDeviceIDBase;
  d->lPhoneDeviceIDBase = (LONG)b->dwPhoneDeviceIDBase;
  // The modes come from the base table, not from the settings just read, so the dialog shows what
  // the provider runs with now. A mode stored for the next start does not appear here.
  d->tsp_mode = b->tsp_mode;
  d->brigeMode = b->brigeMode;
  d->Outlook = b->outlook_mode;
  d->evtthread_state = b->evtthread_state;
  dlg_AdvancedMode(d, s.phoneadvmode);
  dll_GetTSPVersion(d->TSPFileVersion, sizeof(d->TSPFileVersion), d->TSPPrivateBuild, sizeof(d->TSPPrivateBuild));
  // The fixed part is already filled at this point; the check guards the device record behind it,
  // which the branches below write.
  if (VTSP_DlgDataNeed(1, 0) > blocksize) return LINEERR_OPERATIONFAILED;
  VTSP_DLGDEVICE *r = (VTSP_DLGDEVICE *)((BYTE *)d + VTSP_DLGDATA_FIXED);
  VTSP_DLGMONITOR *mon = (VTSP_DLGMONITOR *)(r + 1);
  LONG result = 0;

  if (b->tsp_mode != 0) {
    // Bridge mode 0 is single and 1 is multi. With mode 2 both flags are false, so neither the
    // monitor records nor the notify and block-trunk fields are filled.
    bool single = b->tsp_mode == 1 && b->brigeMode == 0;
    bool multi = b->tsp_mode == 1 && b->brigeMode == 1;
    d->LineInfo = r;
    if (multi) d->Monitor = mon;
    VTSP_EXTTBL *own = dlg_OwnExt();
    if (dlg_TSPState() == VTSP_TSPSTATE_RUNNING && own != NULL) {
      d->chListState = VTSP_DLGLIST_VALID;
      memset(r, 0, sizeof(*r));
      r->dwDeviceID = own->dwDeviceID;
      r->wPort = dlg_PortHex(own->port);
      r->chMount = (BYTE)own->mount_flag;
      r->chTAPIservice = (BYTE)own->outofservice_flag;
      r->chTerminal = (BYTE)own->term_kind;
      dlg_Copy(r->chExtention, sizeof(r->chExtention), own->ext_number);
      r->dwLineState = own->line_state;
      dlg_Copy(r->LineName, sizeof(r->LineName), own->LineName);
      // In single mode a configured line address is shown in place of the extension number. If
      // extension 201 has no LineAddress, or the mode is not single, the number shown is 201.
      dlg_Copy(r->chNumber, sizeof(r->chNumber), single && own->LineAddress[0] != '\0' ? own->LineAddress : own->ext_number);
      dlg_Copy(r->chName, sizeof(r->chName), own->ext_name);
      d->dwCallMode = own->CallMode;
      if (multi) {
        if (dlg_MonitorRecords(d, blocksize, mon, own, true) != 0) result = LINEERR_OPERATIONFAILED;
      } else if (single) {
        d->CallNotify = own->CallNotify;
        d->CallNotifyType = own->CallNotifyType;
        dlg_Copy(d->BlockTrunk, sizeof(d->BlockTrunk), own->BlockTrunk);
      }
    } else {
      d->chListState = VTSP_DLGLIST_REGISTRY;
      VTSP_ERRPAIR err = {0, 0};
      char lineaddress[VTSP_LINEADDRESS_SIZE] = {0};
      if (com_TelSrvPro_RegRW(&d->tsp_mode, &d->brigeMode, lineaddress, VTSP_REG_READ, &err) != 0)
        return LINEERR_OPERATIONFAILED;
      dlg_Copy(r->chNumber, sizeof(r->chNumber), lineaddress);
      // Device 0 with first-party flag 1 is the same pair that dlg_SaveLineSet writes, so a call
      // mode saved there is found again here.
      if (com_CallMode_RegRW(&d->dwCallMode, 0, 1, VTSP_REG_READ, &err) != 0) return LINEERR_OPERATIONFAILED;
      if (single) {
        char blocktrunk[VTSP_BLOCKTRUNK_SIZE] = {0};
        char linename[VTSP_LINENAME_SIZE] = {0};
        if (com_LineSet_RegRW(&d->CallNotify, &d->CallNotifyType, blocktrunk, linename, lineaddress, VTSP_REG_READ,
                              &err) != 0)
          return LINEERR_OPERATIONFAILED;
        dlg_Copy(d->BlockTrunk, sizeof(d->BlockTrunk), blocktrunk);
        dlg_Copy(r->LineName, sizeof(r->LineName), linename);
      }
    }
  } else {
    DWORD lines = dlg_ExtCount() + dlg_TrkCount() + dlg_VextCount();
    // A third-party provider without lines has nothing to describe, so it fails here, before the
    // language fields are set.
    if (lines == 0) {
      d->chListState = VTSP_DLGLIST_REGISTRY;
      return LINEERR_OPERATIONFAILED;
    }
    d->chListState = VTSP_DLGLIST_VALID;
    d->LineInfo = r;
    bool found = false;
    // found ends this loop and keeps the two below from starting, so the single record is written
    // once, from the first table that has the device.
    for (DWORD i = 0; !found && i < dlg_ExtCount(); i++)
      if (G_tsp_exttblp[i].dwDeviceID == deviceid) {
        dlg_ExtRecord(r, &G_tsp_exttblp[i], false, &d->dwCallMode);
        found = true;
      }
    for (DWORD i = 0; !found && i < dlg_TrkCount(); i++)
      if (G_tsp_trktblp[i].dwDeviceID == deviceid) {
        dlg_TrkRecord(r, &G_tsp_trktblp[i], &d->dwCallMode);
        found = true;
      }
    for (DWORD i = 0; !found && i < dlg_VextCount(); i++)
      if (G_tsp_vexttblp[i].dwDeviceID == deviceid) {
        dlg_VextRecord(r, &G_tsp_vexttblp[i], &d->dwCallMode);
        found = true;
      }
    if (!found) result = LINEERR_OPERATIONFAILED;
  }
  // Reached also when the device was not found or the monitor records did not fit, so the dialog
  // gets its language along with the error.
  dlg_LanguageAndHelp(d);
  return result;
}

static LONG dlg_ReadCallMode(VTSP_DLGDATA *d) {
  char kind = 0;
  DWORD *mode = dlg_FindCallMode(d->dwCallModeDevID, &kind);
  // Trunks and virtual extensions are answered from their table. An extension goes on to the
  // registry even though its entry was found.
  if (mode != NULL && kind != 'E') {
    d->dwCallMode = *mode;
    return 0;
  }
  // With the tables loaded, an unknown device is an error. Without them there is nothing to check
  // the id against, so the registry is asked.
  if (mode == NULL && G_tsp_bastblp != NULL && G_tsp_exttblp != NULL) return LINEERR_OPERATIONFAILED;
  VTSP_ERRPAIR err = {0, 0};
  if (com_CallMode_RegRW(&d->dwCallMode, d->dwCallModeDevID, d->tsp_mode == 1, VTSP_REG_READ, &err) != 0)
    return LINEERR_OPERATIONFAILED;
  return 0;
}

// ---------------------------------------------------------------------------
// Saves
// ---------------------------------------------------------------------------
static LONG dlg_SaveNetwork(VTSP_DLGDATA *d) {
  // The buffers are one byte longer than the fields and start zeroed, so an address that fills its
  // field without a terminator still ends properly.
  char pbxip[sizeof(d->pbxipaddress) + 1] = {0}, myip[sizeof(d->myipaddress) + 1] = {0}, port[16];
  memcpy(pbxip, d->pbxipaddress, sizeof(d->pbxipaddress));
  memcpy(myip, d->myipaddress, sizeof(d->myipaddress));
  snprintf(port, sizeof(port), "%lu", (unsigned long)d->pbxport);
  // Stored as one character: a flag of 1 becomes "1".
  char flag[2] = {(char)('0' + d->MakeCallDlg), '\0'};
  // The first write that fails ends the chain; values written before it stay in the registry.
  if (!dlg_SetSz(VTSP_REG_COMMON, "pbxipaddress", pbxip) || !dlg_SetSz(VTSP_REG_COMMON, "pbxport", port) ||
      !dlg_SetSz(VTSP_REG_COMMON, "myipaddress", myip) || !dlg_SetSz(VTSP_REG_COMMON, "makecalldlgflg", flag))
    return LINEERR_OPERATIONFAILED;
  VTSP_BASTBL *b = G_tsp_bastblp;
  if (b != NULL) b->makecalldlgflg = d->MakeCallDlg;
  // A temporary session is ended only if there is no base table, or if the list came from the
  // registry and init_num is 0. A provider that has been initialised is not stopped by a save.
  if (b == NULL || (d->chListState == VTSP_DLGLIST_REGISTRY && b->init_num == 0)) dlg_EndSession();
  return 0;
}

static LONG dlg_SaveCallMode(VTSP_DLGDATA *d, DWORD deviceid, bool provider) {
  // With a base table the device must be in a line table, and its mode changes at once, before the
  // registry is written. Without one the value is stored for the id as given.
  if (G_tsp_bastblp != NULL) {
    char kind = 0;
    DWORD *mode = dlg_FindCallMode(deviceid, &kind);
    if (mode == NULL) return LINEERR_OPERATIONFAILED;
    *mode = d->dwCallMode;
  }
  VTSP_ERRPAIR err = {0, 0};
  // The provider dialog saves per device, so the first-party flag is 0 there; a line's own dialog
  // takes it from the mode in the block.
  DWORD firstparty = provider ? 0 : (d->tsp_mode == 1);
  if (com_CallMode_RegRW(&d->dwCallMode, deviceid, firstparty, VTSP_REG_WRITE, &err) != 0) return LINEERR_OPERATIONFAILED;
  return 0;
}

// The device record after the fixed part; none when the block is too small
// to hold it (the saves that read it then refuse).
static VTSP_DLGDEVICE *dlg_Record(VTSP_DLGDATA *d, DWORD blocksize) {
  // Nothing but the address is worked out before the size check, so the record itself is not
  // touched when it would lie outside the block.
  VTSP_DLGDEVICE *r = (VTSP_DLGDEVICE *)((BYTE *)d + VTSP_DLGDATA_FIXED);
  d->LineInfo = r;
  return VTSP_DlgDataNeed(1, 0) <= blocksize ? r : NULL;
}

// The bridge-mode part of VTSP_DLGFUNC_SAVEOUTLOOK and _SAVE1STPARTY. The
// bridge mode of a running provider is a first-party setting: a third-party
// provider keeps its own, and the block's value is only stored for the next
// start. A switch that fails leaves the mode the provider had.
static LONG dlg_BridgeModeChange(VTSP_DLGDATA *d) {
  VTSP_BASTBL *b = G_tsp_bastblp;
  if (b == NULL || b->tsp_mode != VTSP_MODE_1STPARTY) return 0;
  if (dlg_TSPState() == VTSP_TSPSTATE_RUNNING) {
    // Kept because the switch may have changed the table's mode before it failed; the old value is
    // then put back. An unchanged mode does not call the switch at all.
    DWORD oldmode = b->brigeMode;
    if (d->brigeMode != oldmode && dll_TSPOpeModeChange(d->brigeMode) != 0) {
      b->brigeMode = oldmode;
      return LINEERR_OPERATIONFAILED;
    }
  } else {
    b->brigeMode = d->brigeMode;
  }
  return 0;
}

// For text fields of the block, which may fill their width without a terminator. The field is cut
// to size - 1 and the zeroed rest ends it: an 8-byte field into a 5-byte buffer gives four
// characters. dlg_Copy is for texts that are already terminated.
static void dlg_TextOf(char *out, size_t size, const char *field, size_t fieldsize) {
  memset(out, 0, size);
  memcpy(out, field, fieldsize < size - 1 ? fieldsize : size - 1);
}

static LONG dlg_SaveOutlook(VTSP_DLGDATA *d, DWORD blocksize) {
  VTSP_DLGDEVICE *r = dlg_Record(d, blocksize);
  // Everything taken from the block is checked before the running provider or the registry is
  // changed.
  if (r == NULL || !dlg_OpModeValid(d->tsp_mode) || !dlg_BridgeModeValid(d->brigeMode)) return LINEERR_OPERATIONFAILED;
  // A failed switch is kept in result while the registry is still written: the new mode then
  // applies at the next start, and the UI is told that the running provider did not take it.
  LONG result = dlg_BridgeModeChange(d);
  char lineaddress[VTSP_LINEADDRESS_SIZE];
  dlg_TextOf(lineaddress, sizeof(lineaddress), r->chNumber, sizeof(r->chNumber));
  VTSP_ERRPAIR err = {0, 0};
  if (com_TelSrvPro_RegRW(&d->tsp_mode, &d->brigeMode, lineaddress, VTSP_REG_WRITE, &err) != 0 ||
      !dlg_SetDw(VTSP_REG_COMMON, "Outlook", d->Outlook))
    return LINEERR_OPERATIONFAILED;
  return result;
}

static LONG dlg_SaveLineSet(VTSP_DLGDATA *d, DWORD blocksize, bool provider) {
  VTSP_DLGDEVICE *r = dlg_Record(d, blocksize);
  if (r == NULL) return LINEERR_OPERATIONFAILED;
  VTSP_BASTBL *b = G_tsp_bastblp;
  // The provider dialog decides by the modes in the block, which may not be in force yet. A line's
  // own dialog decides by the modes the provider runs with.
  bool single = provider ? (d->tsp_mode == 1 && d->brigeMode == 0)
                         : (b != NULL && b->tsp_mode == 1 && b->brigeMode == 0);
  char linename[VTSP_LINENAME_SIZE], lineaddress[VTSP_LINEADDRESS_SIZE], blocktrunk[VTSP_BLOCKTRUNK_SIZE];
  dlg_TextOf(linename, sizeof(linename), r->LineName, sizeof(r->LineName));
  dlg_TextOf(lineaddress, sizeof(lineaddress), r->chNumber, sizeof(r->chNumber));
  dlg_TextOf(blocktrunk, sizeof(blocktrunk), d->BlockTrunk, sizeof(d->BlockTrunk));
  VTSP_EXTTBL *own = dlg_RunningOwnExt();
  bool updated = false;
  if (own != NULL) {
    dlg_Copy(own->LineName, sizeof(own->LineName), linename);
    // Line address, notify settings and block trunk are put into the table in single mode only;
    // name and call mode are taken over in both modes.
    if (single) dlg_Copy(own->LineAddress, sizeof(own->LineAddress), lineaddress);
    own->CallMode = d->dwCallMode;
    if (single) {
      own->CallNotify = d->CallNotify;
      own->CallNotifyType = d->CallNotifyType;
      dlg_Copy(own->BlockTrunk, sizeof(own->BlockTrunk), blocktrunk);
      // Gets the text in the table, so it has to come after the copy.
      dll_SetBlockTrunk(own->BlockTrunk);
    }
    updated = true;
  }
  // Tells a line's dialog whether the running line was changed or the values are merely stored.
  // For the provider dialog chListState stays as it came.
  if (!provider) d->chListState = updated ? VTSP_DLGLIST_VALID : VTSP_DLGLIST_REGISTRY;
  VTSP_ERRPAIR err = {0, 0};
  if (com_CallMode_RegRW(&d->dwCallMode, 0, 1, VTSP_REG_WRITE, &err) != 0) return LINEERR_OPERATIONFAILED;
  // Single mode stores the full line set. Otherwise the provider dialog stores just the line name,
  // and a line's dialog stores nothing beyond the call mode written above.
  if (single) {
    if (com_LineSet_RegRW(&d->CallNotify, &d->CallNotifyType, blocktrunk, linename, lineaddress, VTSP_REG_WRITE, &err) != 0)
      return LINEERR_OPERATIONFAILED;
  } else if (provider) {
    if (!dlg_SetSz(VTSP_REG_1STSINGLE, "LineName", linename)) return LINEERR_OPERATIONFAILED;
  }
  return 0;
}

static void dlg_NotifyCaps(VTSP_EXTTBL *own, const VTSP_MONTBL *slot) {
  // The event goes out only with line_state 3, newcall_state 0 and an event procedure set.
  // LINEADDRESSSTATE_CAPSCHANGE tells TAPI applications to read the address capabilities again, so
  // the callers update the slot first.
  if (own->line_state == 3 && own->newcall_state == 0 && own->lpfnEventProc != NULL)
    own->lpfnEventProc(own->htLine, 0, LINE_ADDRESSSTATE, slot->dwAddressID, LINEADDRESSSTATE_CAPSCHANGE, 0);
}

static LONG dlg_SaveMonitor(VTSP_DLGDATA *d, DWORD blocksize) {
  VTSP_DLGDEVICE *r = (VTSP_DLGDEVICE *)((BYTE *)d + VTSP_DLGDATA_FIXED);
  d->LineInfo = r;
  VTSP_DLGMONITOR *mon = (VTSP_DLGMONITOR *)(r + 1);
  d->Monitor = mon;
  DWORD records = d->dwExtNum;
  // The count comes from the UI; only records inside the block are read.
  if (VTSP_DlgDataNeed(1, records) > blocksize) return LINEERR_OPERATIONFAILED;
  char list[VTSP_MONITOR_MAX][VTSP_MONITORPHONE_SIZE];
  memset(list, 0, sizeof(list));
  DWORD n = 0;
  // Packs the ports of the selected records to the front of list and stops at VTSP_MONITOR_MAX. As
  // the list is zeroed and the copy is one byte short of a row, each port is terminated.
  for (DWORD i = 0; i < records && n < VTSP_MONITOR_MAX; i++) {
    if (!mon[i].selected) continue;
    memcpy(list[n], mon[i].chExtPort, VTSP_MONITORPHONE_SIZE - 1);
    n++;
  }
  DWORD count = d->monitor_entry;
  VTSP_ERRPAIR err = {0, 0};
  if (com_Monitor_RegRW(&count, list, VTSP_REG_WRITE, &err) != 0) return LINEERR_OPERATIONFAILED;
  VTSP_EXTTBL *own = dlg_RunningOwnExt();
  // The selection is stored by now. Without a running first-party line there is no table to change
  // and nothing to send, so the save is complete.
  if (own == NULL) return 0;
  // The receive thread updates the rows' states and tells the own line of
  // them under the own line's lock.
  VTSP_ERRCODE lcode = 0;
  DWORD ldetail = 0;
  bool locked = com_ShiteiSemLock(VTSP_LOCK_LINE, own->port, INFINITE, &lcode, &ldetail) == 0;
  if (own->montblp != NULL) {
    DWORD counted = 0;
    // The loop ends once counted reaches 24. Rows that already exist count whether or not they are
    // selected; new rows count when a slot is taken.
    for (DWORD i = 0; i < records && i < dlg_ExtCount() && counted <= 23; i++) {
      const VTSP_EXTTBL *ext = NULL;
      for (DWORD x = 0; x < dlg_ExtCount(); x++)
        if (strncmp(G_tsp_exttblp[x].port, mon[i].chExtPort, VTSP_PORTID_SIZE) == 0) ext = &G_tsp_exttblp[x];
      // A port that no extension has is passed over, so the UI cannot bring an unknown port into
      // the monitor table.
      if (ext == NULL) continue;
      VTSP_MONTBL *slot = NULL;
      // A slot that already has this port is used again even if it is switched off. Switching a
      // monitor off and on therefore keeps its place, and the line is told only when used really
      // changes.
      for (DWORD s = 0; s < VTSP_MONTBL_NUM; s++)
        if (strncmp(own->montblp[s].port, ext->port, VTSP_PORTID_SIZE) == 0) {
          slot = &own->montblp[s];
          break;
        }
      DWORD selected = mon[i].selected ? 1 : 0;
      if (slot != NULL) {
        counted++;
        if (slot->used != selected) {
          slot->used = selected;
          dlg_NotifyCaps(own, slot);
        }
        continue;
      }
      if (!selected) continue;
      for (DWORD s = 0; s < VTSP_MONTBL_NUM; s++) {
        // A slot with used 0 counts as free, so a row switched off earlier may be overwritten. If
        // no slot is free, the record is passed over.
        if (own->montblp[s].used != 0) continue;
        slot = &own->montblp[s];
        memcpy(slot->port, ext->port, sizeof(slot->port));
        dlg_Copy(slot->ext_number, sizeof(slot->ext_number), ext->ext_number);
        dlg_Copy(slot->ext_name, sizeof(slot->ext_name), ext->ext_name);
        slot->mounted = ext->mount_flag;
        // Set before the notification, so the row is complete when the application asks for the
        // capabilities again.
        slot->used = 1;
        counted++;
        dlg_NotifyCaps(own, slot);
        break;
      }
    }
  }
  // Released before the request is sent, so the receive thread is not held off meanwhile, and only
  // if the lock was obtained.
  if (locked) com_ShiteiSemUnLock(VTSP_LOCK_LINE, own->port, &lcode, &ldetail);
  // The count comes from the block, while list has VTSP_MONITOR_MAX rows, so it is capped to keep
  // the send within the list. Results other than -1 and 4 count as success.
  int rc = dll_SendMonitorExt(count < VTSP_MONITOR_MAX ? count : VTSP_MONITOR_MAX, list, VTSP_DLG_REQUESTID);
  if (rc == -1) return LINEERR_OPERATIONFAILED;
  if (rc == 4) return LINEERR_INVALTIMEOUT;
  return 0;
}

static LONG dlg_Refresh(VTSP_DLGDATA *d) {
  // Tells the UI how the refresh went apart from the return value: 3 when the settings cannot be
  // read, 1 when it ran through.
  d->lRefreshResult = 0;
  DLG_SETTINGS s;
  if (dlg_ReadSettings(&s) != 0) {
    d->lRefreshResult = 3;
    return LINEERR_OPERATIONFAILED;
  }
  dlg_AdvancedMode(d, s.phoneadvmode);
  Sleep(VTSP_REFRESH_WAIT);
  // The extra 16 bytes hold the nine characters of \Info.dat and the terminator behind the install
  // path.
  char path[VTSP_REG_TEXTMAX + 16];
  snprintf(path, sizeof(path), "%s\\Info.dat", s.instpath);
  // The result is not looked at: a file that does not exist leaves the same state as one just
  // deleted.
  DeleteFileA(path);
  d->lRefreshResult = 1;
  char date[VTSP_REFLESHDATE_SIZE] = {0};
  dll_SetRefleshDate(date);
  dlg_Copy(d->RefleshDate, sizeof(d->RefleshDate), date);
  return 0;
}

static LONG dlg_Save1stParty(VTSP_DLGDATA *d, DWORD blocksize) {
  VTSP_DLGDEVICE *r = dlg_Record(d, blocksize);
  // Record and bridge mode are checked first, since the next step may already switch the running
  // provider.
  if (r == NULL || !dlg_BridgeModeValid(d->brigeMode)) return LINEERR_OPERATIONFAILED;
  LONG result = dlg_BridgeModeChange(d);
  char lineaddress[VTSP_LINEADDRESS_SIZE], pbxip[sizeof(d->pbxipaddress) + 1], myip[sizeof(d->myipaddress) + 1];
  char port[16];
  dlg_TextOf(lineaddress, sizeof(lineaddress), r->chNumber, sizeof(r->chNumber));
  dlg_TextOf(pbxip, sizeof(pbxip), d->pbxipaddress, sizeof(d->pbxipaddress));
  dlg_TextOf(myip, sizeof(myip), d->myipaddress, sizeof(d->myipaddress));
  snprintf(port, sizeof(port), "%lu", (unsigned long)d->pbxport);
  // The number from the record is stored twice, as the line address of the single setup and as the
  // own extension number. Both come from the same buffer, so they agree when all the writes
  // succeed.
  if (!dlg_SetDw(VTSP_REG_COMMON, "BrigeMode", d->brigeMode) || !dlg_SetSz(VTSP_REG_1STSINGLE, "LineAddress", lineaddress) ||
      !dlg_SetSz(VTSP_REG_COMMON, "pbxipaddress", pbxip) || !dlg_SetSz(VTSP_REG_COMMON, "pbxport", port) ||
      !dlg_SetSz(VTSP_REG_COMMON, "myipaddress", myip) || !dlg_SetSz(VTSP_REG_1STPARTY, "MyExtNumber", lineaddress) ||
      !dlg_SetDw(VTSP_REG_COMMON, "Outlook", d->Outlook))
    return LINEERR_OPERATIONFAILED;
  VTSP_BASTBL *b = G_tsp_bastblp;
  // The same test as in dlg_SaveNetwork, written the other way round: the session ends without a
  // base table, or with a registry list and init_num 0.
  if (!(b != NULL && (d->chListState != VTSP_DLGLIST_REGISTRY || b->init_num != 0))) dlg_EndSession();
  return result;
}

static LONG dlg_ClearLineName(VTSP_DLGDATA *d, DWORD blocksize) {
  // Called for setting LineInfo; the record is not read here, so a block without room for it is no
  // reason to refuse.
  dlg_Record(d, blocksize);
  VTSP_EXTTBL *own = dlg_RunningOwnExt();
  if (own != NULL) own->LineName[0] = '\0';
  VTSP_ERRCODE code = 0;
  DWORD detail = 0;
  if (com_SetRegSZData(VTSP_REG_ROOT, VTSP_REG_1STSINGLE, "LineName", "", 1, &code, &detail) != 0)
    return LINEERR_OPERATIONFAILED;
  return 0;
}

static LONG dlg_SaveSecondary(VTSP_DLGDATA *d) {
  // The count names how many of the filled slots are stored; a count that
  // the slots cannot satisfy would be kept and break every later read.
  DWORD filled = 0;
  // Filled slots may have gaps. With addresses in the first and third slot, a count of 2 is
  // accepted and a count of 3 refused.
  for (DWORD slot = 0; slot < VTSP_DLGSECONDARY_MAX; slot++)
    if (d->SecondaryIPAddr[slot][0] != '\0') filled++;
  if (d->SecondaryNum > filled) return LINEERR_OPERATIONFAILED;
  if (!dlg_SetDw(VTSP_REG_TALVERNLINK, "SecondaryNum", d->SecondaryNum)) return LINEERR_OPERATIONFAILED;
  DWORD num = 1;
  // Closes the gaps while storing: the first and third slot become SecondaryIPAddr1 and
  // SecondaryIPAddr2. num moves on only when an address was written.
  for (DWORD slot = 0; slot < VTSP_DLGSECONDARY_MAX && num <= d->SecondaryNum && num <= VTSP_DLGSECONDARY_MAX; slot++) {
    char text[VTSP_DLGSECONDARY_SIZE + 1];
    dlg_TextOf(text, sizeof(text), d->SecondaryIPAddr[slot], VTSP_DLGSECONDARY_SIZE);
    if (text[0] == '\0') continue;
    char name[32];
    snprintf(name, sizeof(name), "SecondaryIPAddr%lu", (unsigned long)num);
    if (!dlg_SetSz(VTSP_REG_TALVERNLINK, name, text)) return LINEERR_OPERATIONFAILED;
    num++;
  }
  // Names after the last stored address are emptied, or addresses of an earlier, longer list would
  // be found by dlg_ReadAll, which skips empty texts and reads on. After two addresses, the
  // numbers from 3 up are cleared.
  for (; num <= VTSP_DLGSECONDARY_MAX; num++) {
    char name[32];
    snprintf(name, sizeof(name), "SecondaryIPAddr%lu", (unsigned long)num);
    if (!dlg_SetSz(VTSP_REG_TALVERNLINK, name, "")) return LINEERR_OPERATIONFAILED;
  }
  return 0;
}

static LONG dlg_SaveLogLevel(VTSP_DLGDATA *d) {
  // The two levels are stored as seven binary digits: 1 is 0000001 and 127 is 1111111.
  const char *text = NULL;
  if (d->dwlog_level == 1) text = "0000001";
  else if (d->dwlog_level == 127) text = "1111111";
  // Any other value would leave a text the next start cannot read.
  if (text == NULL) return LINEERR_OPERATIONFAILED;
  if (!dlg_SetSz(VTSP_REG_COMMON, "loglevel", text)) return LINEERR_OPERATIONFAILED;
  return 0;
}

// ---------------------------------------------------------------------------
// Talk/drop answer of the dialog instance
// ---------------------------------------------------------------------------
static LONG dlg_TalkDrop(const VTSP_DLGINST *inst) {
  // The low byte of Tblflg names the table; anything but E or V is taken as a trunk.
  char kind = (char)(inst->Tblflg & 0xFF);
  if (kind != 'E' && kind != 'V') kind = 'T';
  // Pages count from 1, lines and entries from 0. The signed values are checked before they are
  // cast, because a negative one would turn into a huge index.
  if (inst->Tblidx < 0 || inst->Calltbl_no < 1 || inst->Calltbl_idx < 0 || inst->Calltbl_idx >= VTSP_CALLTBL_ENTRIES)
    return LINEERR_OPERATIONFAILED;
  DWORD index = (DWORD)inst->Tblidx;
  // Pointers to the fields are kept, not their values: the line may be closed before the lock is
  // taken, so procedure and handle are read under it.
  LINEEVENT *proc = NULL;
  HTAPILINE *htLine = NULL;
  const char *port = NULL;
  DWORD linekind = 0;
  if (kind == 'E') {
    if (index >= dlg_ExtCount()) return LINEERR_OPERATIONFAILED;
    proc = &G_tsp_exttblp[index].lpfnEventProc;
    htLine = &G_tsp_exttblp[index].htLine;
    port = G_tsp_exttblp[index].port;
    linekind = VTSP_CALLKIND_EXT;
  } else if (kind == 'V') {
    if (index >= dlg_VextCount()) return LINEERR_OPERATIONFAILED;
    proc = &G_tsp_vexttblp[index].lpfnEventProc;
    htLine = &G_tsp_vexttblp[index].htLine;
    port = G_tsp_vexttblp[index].port;
    linekind = VTSP_CALLKIND_VEXT;
  } else {
    if (index >= dlg_TrkCount()) return LINEERR_OPERATIONFAILED;
    proc = &G_tsp_trktblp[index].lpfnEventProc;
    htLine = &G_tsp_trktblp[index].htLine;
    port = G_tsp_trktblp[index].port;
    linekind = VTSP_CALLKIND_TRK;
  }
  // The receive thread changes and frees the call, and TAPI's threads close
  // the line, under the line's lock: the entry is read and its events are
  // raised under it too.
  VTSP_ERRCODE code = 0;
  DWORD detail = 0;
  if (com_ShiteiSemLock(VTSP_LOCK_LINE, port, INFINITE, &code, &detail) != 0) {
    DLL_ERRLOG(code, detail, "%s(%d) dlg_TalkDrop PORT[%.4s]", port);
    return LINEERR_OPERATIONFAILED;
  }
  LONG rc = 0;
  // p4 stays empty unless the hang-up branch fills it, and the code after the unlock uses that to
  // tell whether a drop is due.
  char p4[VTSP_PORTID_SIZE + 1] = {0}, other[VTSP_PORTID_SIZE + 1] = {0}, key[4] = {0};
  VTSP_CALLCHAIN *chain = com_dtspLineChain(kind, index);
  VTSP_CALLTBL *page = chain != NULL ? com_dtspCallPage(chain, (DWORD)inst->Calltbl_no) : NULL;
  VTSP_CALLTBLENTRY *entry = page != NULL ? &page->entry[inst->Calltbl_idx] : NULL;
  // The entry must still hold the dialog's call: a call in use whose handle
  // names this line, page and entry.
  char hkind = 0;
  DWORD hrow = 0, hpage = 0, hidx = 0;
  if (entry == NULL || entry->hdCall == 0 ||
      com_dtspDecompoCallHndl(entry->hdCall, &hkind, &hrow, &hpage, &hidx, &code, &detail) != 0 || hkind != kind ||
      hrow != index || hpage != (DWORD)inst->Calltbl_no || hidx != (DWORD)inst->Calltbl_idx) {
    rc = LINEERR_OPERATIONFAILED;
  } else if (inst->Btn == VTSP_DLGBTN_TALK) {
    // Connecting needs an open line, a call handle known to TAPI and no request still pending on
    // the call.
    if (*proc == NULL || *htLine == 0 || entry->dwRequestID != 0 || entry->htCall == 0) {
      rc = LINEERR_OPERATIONFAILED;
    } else {
      (*proc)(*htLine, (HTAPICALL)entry->htCall, LINE_CALLSTATE, LINECALLSTATE_CONNECTED, 0,
              LINEMEDIAMODE_INTERACTIVEVOICE);
      if (rcv_AddressState_Notify != NULL) rcv_AddressState_Notify(page, (DWORD)inst->Calltbl_idx, linekind, index);
    }
  } else if (inst->Btn == VTSP_DLGBTN_HANGUP) {
    // Copied out while the lock is held, since the entry may be freed or reused as soon as it is
    // released.
    memcpy(p4, port, VTSP_PORTID_SIZE);
    memcpy(other, entry->dsportno, VTSP_PORTID_SIZE);
    memcpy(key, entry->key_no, 3);
  }
  com_ShiteiSemUnLock(VTSP_LOCK_LINE, port, &code, &detail);
  // The drop goes to the request thread, which takes the line's lock itself.
  if (rc == 0 && p4[0] != '\0') dll_CloseDrop(p4, key, other);
  return rc;
}

// ---------------------------------------------------------------------------
// The entry point
// ---------------------------------------------------------------------------
static HANDLE dlg_TakeNoWait(const char *name) {
  // CreateMutexA opens the mutex if the name already exists, so the wait of 0 below fails at once
  // when another thread holds it. NULL means not obtained, and no handle is left open then.
  HANDLE h = CreateMutexA(NULL, FALSE, name);
  if (h == NULL) return NULL;
  ReleaseMutex(h);
  DWORD w = WaitForSingleObject(h, 0);
  // WAIT_ABANDONED also gives ownership: the last holder ended without releasing, and the mutex
  // now belongs to this thread.
  if (w != WAIT_OBJECT_0 && w != WAIT_ABANDONED) {
    CloseHandle(h);
    return NULL;
  }
  return h;
}

static void dlg_Give(HANDLE h) {
  if (h == NULL) return;
  // Closing a handle does not give up ownership, so the release has to come first.
  ReleaseMutex(h);
  CloseHandle(h);
}

static LONG dlg_LineObject(DWORD deviceid, LPVOID params, DWORD size) {
  // The size tells the two requests apart: exactly VTSP_DLGSIZE_QUERY is the count query, which
  // has no function code, and anything else must hold at least the fixed part before wFunc can be
  // read.
  if (size == VTSP_DLGSIZE_QUERY) {
    // The tables are still being built while the provider starts, so no counts are given then.
    if (dlg_TSPState() == VTSP_TSPSTATE_STARTING) return LINEERR_OPERATIONFAILED;
    dlg_Counts((DWORD *)params, true);
    return 0;
  }
  if (size < VTSP_DLGDATA_FIXED) return LINEERR_OPERATIONFAILED;
  VTSP_DLGDATA *d = (VTSP_DLGDATA *)params;
  switch (d->wFunc) {
    case VTSP_DLGFUNC_READLINE: return dlg_ReadLineOfLine(d, size, deviceid);
    case VTSP_DLGFUNC_SAVECALLMODE: return dlg_SaveCallMode(d, deviceid, false);
    case VTSP_DLGFUNC_SAVELINESET: return dlg_SaveLineSet(d, size, false);
    case VTSP_DLGFUNC_SAVEMONITOR: return dlg_SaveMonitor(d, size);
    case VTSP_DLGFUNC_CLOSELINE: return 0;
    default: return LINEERR_OPERATIONFAILED;
  }
}

static LONG dlg_ProviderObject(LPVOID params, DWORD size) {
  if (size == VTSP_DLGSIZE_QUERY) {
    // A provider that is not ready answers with four zeros and success, where a line object would
    // return an error during start-up.
    dlg_Counts((DWORD *)params, dlg_ProviderReady());
    return 0;
  }
  if (size < VTSP_DLGDATA_FIXED) return LINEERR_OPERATIONFAILED;
  VTSP_DLGDATA *d = (VTSP_DLGDATA *)params;
  switch (d->wFunc) {
    case VTSP_DLGFUNC_READALL: return dlg_ReadAll(d, size);
    // The same code reads a whole line for a line object, but just the call mode of
    // dwCallModeDevID here.
    case VTSP_DLGFUNC_READLINE: return dlg_ReadCallMode(d);
    case VTSP_DLGFUNC_SAVENETWORK: return dlg_SaveNetwork(d);
    case VTSP_DLGFUNC_SAVECALLMODE: return dlg_SaveCallMode(d, d->dwCallModeDevID, true);
    case VTSP_DLGFUNC_SAVEOUTLOOK: return dlg_SaveOutlook(d, size);
    case VTSP_DLGFUNC_SAVELINESET: return dlg_SaveLineSet(d, size, true);
    case VTSP_DLGFUNC_NOTHING: return 0;
    case VTSP_DLGFUNC_SAVEMONITOR: return dlg_SaveMonitor(d, size);
    case VTSP_DLGFUNC_CLOSECONFIG: return 0;
    case VTSP_DLGFUNC_CLOSELINE: return 0;
    case VTSP_DLGFUNC_REFRESH: return dlg_Refresh(d);
    case VTSP_DLGFUNC_SAVE1STPARTY: return dlg_Save1stParty(d, size);
    case VTSP_DLGFUNC_CLEARLINENAME: return dlg_ClearLineName(d, size);
    case VTSP_DLGFUNC_SAVESECONDARY: return dlg_SaveSecondary(d);
    case VTSP_DLGFUNC_SAVELOGLEVEL: return dlg_SaveLogLevel(d);
    default: return LINEERR_OPERATIONFAILED;
  }
}

LONG TSPIAPI TSPI_providerGenericDialogData(DWORD_PTR dwObjectID, DWORD dwObjectType, LPVOID lpParams, DWORD dwSize) {
  BYTE id = VTSP_TRC_GENERICDIALOGDATA;
  com_dtspTraceLog(VTSP_TRC_INTERNAL, &id, 1);
  // Other object types are accepted and ignored, before the parameter pointer is looked at.
  if (dwObjectType != VTSP_DLGOBJ_LINE && dwObjectType != VTSP_DLGOBJ_PROVIDER && dwObjectType != VTSP_DLGOBJ_DIALOG)
    return 0;
  if (lpParams == NULL) return LINEERR_OPERATIONFAILED;
  LONG result = 0;
  if (dwObjectType == VTSP_DLGOBJ_LINE) {
    // If the mutex is held, the request is refused at once instead of blocking the caller. It
    // stays held while the tables are read or changed.
    HANDLE pnp = dlg_TakeNoWait(VTSP_MUTEX_PNPSTOP);
    if (pnp == NULL) return LINEERR_OPERATIONFAILED;
    result = dlg_LineObject((DWORD)dwObjectID, lpParams, dwSize);
    dlg_Give(pnp);
  } else if (dwObjectType == VTSP_DLGOBJ_PROVIDER) {
    // Both mutexes are created before either is waited for, so a failure to create one leaves
    // nothing held.
    HANDLE start = CreateMutexA(NULL, FALSE, VTSP_MUTEX_UIWAITTSP);
    if (start == NULL) return LINEERR_OPERATIONFAILED;
    HANDLE pnp = CreateMutexA(NULL, FALSE, VTSP_MUTEX_PNPSTOP);
    if (pnp == NULL) {
      CloseHandle(start);
      return LINEERR_OPERATIONFAILED;
    }
    ReleaseMutex(start);
    ReleaseMutex(pnp);
    // This wait has no limit, so one configuration request queues behind another. The second mutex
    // is then tried without waiting, and a failure there gives the first one back.
    DWORD w = WaitForSingleObject(start, INFINITE);
    if (w != WAIT_OBJECT_0 && w != WAIT_ABANDONED) {
      CloseHandle(pnp);
      CloseHandle(start);
      return LINEERR_OPERATIONFAILED;
    }
    w = WaitForSingleObject(pnp, 0);
    if (w != WAIT_OBJECT_0 && w != WAIT_ABANDONED) {
      // Not owned at this point, so it is only closed, while start is owned and has to be released
      // as well.
      CloseHandle(pnp);
      dlg_Give(start);
      return LINEERR_OPERATIONFAILED;
    }
    result = dlg_ProviderObject(lpParams, dwSize);
    dlg_Give(pnp);
    dlg_Give(start);
  } else {
    // The dialog instance works on live calls, so without an initialised provider there is nothing
    // to answer from.
    if (!dlg_ProviderReady()) return LINEERR_OPERATIONFAILED;
    // Checked before the minimum size below, because the language query passes a buffer for one
    // DWORD and no VTSP_DLGINST.
    if (dwSize == VTSP_DLGSIZE_LANGUAGE) {
      DWORD japanese = strcmp(G_tsp_speclang, "Japanese") == 0 ? 1 : 0;
      memcpy(lpParams, &japanese, sizeof(japanese));
      return 0;
    }
    if (dwSize < sizeof(VTSP_DLGINST)) return LINEERR_OPERATIONFAILED;
    result = dlg_TalkDrop((const VTSP_DLGINST *)lpParams);
  }
  return result;
}
