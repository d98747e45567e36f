// The start-up settings of the key Common, with their defaults.
#include "vtsp_bastbl.h"
#include "vtsp_errlog.h"
#include "vtsp_registry.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

// Where a settings record goes when the error log cannot be written: the
// provider's event source, as an error.
#define VTSP_SETTINGS_EVENTSOURCE "TLV_TSP"
#define VTSP_SETTINGS_EVENTID 0x40000100

// Longest answer time-out in seconds: five times it, in milliseconds, must
// still be a finite wait.
#define VTSP_SOCKTIMER_MAX 858993

int com_dtspAtoDwLoglvl(const char *text, DWORD *bits, VTSP_ERRCODE *code, DWORD *detail) {
  if (text == NULL || strlen(text) != 7) {
    *code = VTSP_ERR_REG_QUERY;
    *detail = 0;
    return VTSP_NG;
  }
  DWORD v = 0;
  for (int i = 0; i < 7; i++) {
    if (text[i] != '0' && text[i] != '1') {
      *code = VTSP_ERR_REG_QUERY;
      *detail = 0;
      return VTSP_NG;
    }
    v = (v << 1) | (DWORD)(text[i] - '0');
  }
  *bits = v;
  return VTSP_OK;
}

static int read_sz(const char *name, char *buf, VTSP_ERRCODE *code, DWORD *detail) {
  DWORD len = VTSP_REG_TEXTMAX;
  return com_QueryRegSZData(VTSP_REG_ROOT, VTSP_REG_COMMON, name, buf, &len, code, detail);
}

static int read_dw(const char *name, DWORD *value, VTSP_ERRCODE *code, DWORD *detail) {
  DWORD v = 0;
  DWORD len = sizeof(v);
  if (com_QueryRegDWData(VTSP_REG_ROOT, VTSP_REG_COMMON, name, &v, &len, code, detail) != VTSP_OK) return VTSP_NG;
  *value = v;
  return VTSP_OK;
}

// An optional number: its default when it cannot be read.
static DWORD opt_dw(const char *name, DWORD def) {
  VTSP_ERRCODE c = 0;
  DWORD d = 0;
  DWORD v = def;
  if (read_dw(name, &v, &c, &d) != VTSP_OK) v = def;
  return v;
}

// An optional text: its default when it cannot be read. The default is
// written back (with the given length) only when the value is missing; a
// value that is there but unreadable is the administrator's and stays.
static void opt_sz(const char *name, char *buf, const char *def, DWORD deflen) {
  VTSP_ERRCODE c = 0;
  DWORD d = 0;
  if (read_sz(name, buf, &c, &d) == VTSP_OK) return;
  BOOL missing = (c == VTSP_ERR_REG_QUERY && d == ERROR_FILE_NOT_FOUND);
  memset(buf, 0, VTSP_REG_TEXTMAX);
  memcpy(buf, def, strlen(def));
  if (missing) com_SetRegSZData(VTSP_REG_ROOT, VTSP_REG_COMMON, name, def, deflen, &c, &d);
}

// A whole number in decimal digits only, within [min, max]. Signs, blanks,
// a trailing letter or a value past max are refused rather than read up to
// the first bad character or wrapped: a port "35231abc" or "100767" must not
// become a connection to port 35231.
static BOOL dec_checked(const char *s, DWORD min, DWORD max, DWORD *out) {
  if (*s == '\0') return FALSE;
  unsigned long long v = 0;
  for (; *s != '\0'; s++) {
    if (*s < '0' || *s > '9') return FALSE;
    v = v * 10 + (unsigned long long)(*s - '0');
    if (v > max) return FALSE;
  }
  if (v < min) return FALSE;
  *out = (DWORD)v;
  return TRUE;
}

// Four groups of one to three decimal digits joined by single dots, each
// 0 to 255 (leading zeros allowed).
static BOOL dotted_ipv4(const char *s) {
  for (int group = 0; group < 4; group++) {
    if (group > 0 && *s++ != '.') return FALSE;
    int digits = 0, v = 0;
    for (; *s >= '0' && *s <= '9' && digits < 4; s++, digits++) v = v * 10 + (*s - '0');
    if (digits == 0 || digits > 3 || v > 255) return FALSE;
  }
  return *s == '\0';
}

// A record about one setting, naming it. It goes to the error log; when
// that cannot be written (no installation folder yet, or one that is not a
// folder), to the event log, so that a start-up refused for its settings
// always leaves a trace a person can find.
static void setting_record(VTSP_ERRCODE code, DWORD detail, const char *format, ...) {
  char text[512];
  va_list ap;
  va_start(ap, format);
  vsnprintf(text, sizeof(text), format, ap);
  va_end(ap);
  char copy[sizeof(text)];
  memcpy(copy, text, sizeof(text));
  if (com_dtspErrLog(code, detail, copy) == VTSP_OK) return;
  HANDLE src = RegisterEventSourceA(NULL, VTSP_SETTINGS_EVENTSOURCE);
  if (src == NULL) return;
  LPCSTR strings[1] = {text};
  ReportEventA(src, EVENTLOG_ERROR_TYPE, 0, VTSP_SETTINGS_EVENTID, NULL, 1, 0, strings, NULL);
  DeregisterEventSource(src);
}

// Why a required value could not be read, in words.
static const char *unread_reason(VTSP_ERRCODE code, DWORD detail) {
  if (code == VTSP_ERR_REG_OPEN) return "the key is missing";
  if (code == VTSP_ERR_REG_TYPE) return "it has the wrong type";
  if (detail == ERROR_FILE_NOT_FOUND) return "it is missing";
  if (detail == ERROR_MORE_DATA) return "it is too long";
  return "it cannot be read";
}

// A required value that could not be read: named in a record, the stage
// added to the code for the caller.
static int required_missing(const char *name, const char *type, DWORD stage, VTSP_ERRCODE *code, DWORD *detail) {
  setting_record(*code + stage, *detail, "setting %s (%s) under HKLM\\%s: %s", name, type, VTSP_REG_COMMON,
                 unread_reason(*code, *detail));
  *code += stage;
  return VTSP_NG;
}

// A required value that was read but is not usable.
static int required_bad(const char *name, const char *value, const char *rule, DWORD stage, VTSP_ERRCODE *code,
                        DWORD *detail) {
  *code = VTSP_ERR_REG_QUERY + stage;
  *detail = 0;
  setting_record(*code, *detail, "setting %s \"%s\" refused: %s", name, value, rule);
  return VTSP_NG;
}

// An optional decimal value: its default when missing (written back), and
// its default with a record when it is there but not a number in range.
static DWORD opt_dec(const char *name, char *buf, const char *def, DWORD deflen, DWORD min, DWORD max) {
  opt_sz(name, buf, def, deflen);
  DWORD v = 0;
  if (dec_checked(buf, min, max, &v)) return v;
  DWORD d = 0;
  dec_checked(def, 0, 0xFFFFFFFFu, &d);
  setting_record(VTSP_ERR_REG_QUERY, 0, "setting %s \"%.64s\" is not a whole number from %lu to %lu; the default %s is used",
                 name, buf, (unsigned long)min, (unsigned long)max, def);
  return d;
}

int com_dtspGetRegData(char *pbxip, DWORD *pbxport, char *myip, DWORD *loglvl, DWORD *linedevnum, char *instpath,
                       DWORD *newcallwait, BYTE *makecalldlg, DWORD *socktimer, DWORD *opmode, char *switchname,
                       DWORD *restart, DWORD *outlook, DWORD *brigemode, DWORD *teltype, DWORD *qrbextmode,
                       DWORD *phoneadvmode, VTSP_ERRCODE *code, DWORD *detail) {
  char text[VTSP_REG_TEXTMAX];

  if (read_dw("OPMode", opmode, code, detail) != VTSP_OK) return required_missing("OPMode", "REG_DWORD", 0x10000, code, detail);
  // Only the two modes exist; any other value would size the tables by one
  // mode and have them read by the other.
  if (*opmode != VTSP_MODE_3RDPARTY && *opmode != VTSP_MODE_1STPARTY) {
    *code = VTSP_ERR_REG_QUERY + 0x10000;
    *detail = 0;
    setting_record(*code, *detail, "%s  %d  com_dtspGetRegData OPMode[%lu] is neither 0 nor 1!", __FILE_NAME__, __LINE__,
                   (unsigned long)*opmode);
    return VTSP_NG;
  }
  if (read_sz("pbxipaddress", pbxip, code, detail) != VTSP_OK)
    return required_missing("pbxipaddress", "REG_SZ", 0x20000, code, detail);
  // The record keeps the address in 16 characters: a longer text would be cut.
  if (strlen(pbxip) > 15)
    return required_bad("pbxipaddress", pbxip, "a dotted IPv4 address has at most 15 characters", 0x20000, code, detail);
  // Anything else would fail only when the socket is made, with a record
  // that names no setting.
  if (!dotted_ipv4(pbxip))
    return required_bad("pbxipaddress", pbxip, "a dotted IPv4 address is four numbers from 0 to 255 joined by dots",
                        0x20000, code, detail);
  if (read_sz("pbxport", text, code, detail) != VTSP_OK)
    return required_missing("pbxport", "REG_SZ", 0x30000, code, detail);
  if (!dec_checked(text, 1, 65535, pbxport))
    return required_bad("pbxport", text, "a TCP port is decimal digits only, 1 to 65535", 0x30000, code, detail);
  if (read_sz("myipaddress", myip, code, detail) != VTSP_OK)
    return required_missing("myipaddress", "REG_SZ", 0x40000, code, detail);
  if (strlen(myip) > 35)
    return required_bad("myipaddress", myip, "the own address has at most 35 characters", 0x40000, code, detail);
  *restart = opt_dw("restart", VTSP_DEF_RESTART);
  *outlook = opt_dw("Outlook", VTSP_DEF_OUTLOOK);

  opt_sz("loglevel", text, VTSP_DEF_LOGLEVEL, sizeof(VTSP_DEF_LOGLEVEL));
  if (com_dtspAtoDwLoglvl(text, loglvl, code, detail) != VTSP_OK)
    return required_bad("loglevel", text, "seven characters, each 0 or 1", 0x50000, code, detail);
  *linedevnum = opt_dec("linedevnum", text, VTSP_DEF_LINEDEVNUM, sizeof(VTSP_DEF_LINEDEVNUM), 0, 0xFFFFFFFFu);

  if (read_sz("instpath", instpath, code, detail) != VTSP_OK)
    return required_missing("instpath", "REG_SZ", 0x70000, code, detail);
  if (strlen(instpath) > 127)
    return required_bad("instpath", instpath, "the installation folder's path has at most 127 characters", 0x70000,
                        code, detail);
  DWORD attributes = GetFileAttributesA(instpath);
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
    return required_bad("instpath", instpath,
                        attributes == INVALID_FILE_ATTRIBUTES ? "no such folder (the logs are written below it)"
                                                              : "it is a file, not a folder",
                        0x70000, code, detail);
  *newcallwait = opt_dec("newcallwaittime", text, VTSP_DEF_NEWCALLWAIT, sizeof(VTSP_DEF_NEWCALLWAIT), 0, 0xFFFFFFFEu);
  *makecalldlg = (BYTE)opt_dec("makecalldlgflg", text, VTSP_DEF_MAKECALLDLG, sizeof(VTSP_DEF_MAKECALLDLG), 0, 255);
  *socktimer = opt_dec("socktimer", text, VTSP_DEF_SOCKTIMER, sizeof(VTSP_DEF_SOCKTIMER), 1, VTSP_SOCKTIMER_MAX);
  opt_sz("SwitchName", switchname, VTSP_DEF_SWITCHNAME, sizeof(VTSP_DEF_SWITCHNAME));
  // The record keeps the name in 24 characters: a longer one is not cut.
  if (strlen(switchname) > 23) {
    setting_record(VTSP_ERR_REG_QUERY, 0, "setting SwitchName \"%.64s\" has more than 23 characters; the default %s is used",
                   switchname, VTSP_DEF_SWITCHNAME);
    memset(switchname, 0, VTSP_REG_TEXTMAX);
    memcpy(switchname, VTSP_DEF_SWITCHNAME, sizeof(VTSP_DEF_SWITCHNAME));
  }

  *brigemode = opt_dw("BrigeMode", VTSP_DEF_BRIGEMODE);
  DWORD tel = opt_dw("TelType", VTSP_DEF_TELTYPE);
  *teltype = (tel == 1 || tel == 2) ? tel : 0;
  if (*opmode != VTSP_MODE_1STPARTY) {
    *qrbextmode = (opt_dw("QRBExtMode", VTSP_DEF_QRBEXTMODE) == 1) ? 1 : 0;
    *phoneadvmode = opt_dw("PhoneAdvancedMode", VTSP_DEF_PHONEADVMODE);
  } else {
    *qrbextmode = 0;
    *phoneadvmode = 0;
  }
  return VTSP_OK;
}
