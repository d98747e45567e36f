// The start-up settings of the key Common, with their defaults.
#include "vtsp_bastbl.h"
#include "vtsp_errlog.h"
#include "vtsp_registry.h"

#include <cstdio>
#include <cstring>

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

// The standard text-to-integer reading: blanks, an optional sign, leading
// digits; 0 without digits. Saturates instead of overflowing.
static DWORD dec_value(const char *s) {
  while (*s == ' ' || *s == '\t' || *s == '\n' || *s == '\r' || *s == '\f' || *s == '\v') s++;
  int neg = 0;
  if (*s == '+' || *s == '-') neg = (*s++ == '-');
  long long v = 0;
  while (*s >= '0' && *s <= '9') {
    v = v * 10 + (*s++ - '0');
    if (v > 0x7FFFFFFFLL) {
      v = 0x7FFFFFFFLL + (neg ? 1 : 0);
      break;
    }
  }
  return (DWORD)(LONG)(neg ? -v : v);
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

int com_dtspGetRegData(char *pbxip, DWORD *pbxport, char *myip, DWORD *loglvl, DWORD *linedevnum, char *instpath,
                       DWORD *newcallwait, BYTE *makecalldlg, DWORD *socktimer, DWORD *opmode, char *switchname,
                       DWORD *restart, DWORD *outlook, DWORD *brigemode, DWORD *teltype, DWORD *qrbextmode,
                       DWORD *phoneadvmode, VTSP_ERRCODE *code, DWORD *detail) {
  char text[VTSP_REG_TEXTMAX];

  if (read_dw("OPMode", opmode, code, detail) != VTSP_OK) {
    *code += 0x10000;
    return VTSP_NG;
  }
  // Only the two modes exist; any other value would size the tables by one
  // mode and have them read by the other.
  if (*opmode != VTSP_MODE_3RDPARTY && *opmode != VTSP_MODE_1STPARTY) {
    char text[128];
    snprintf(text, sizeof(text), "%s  %d  com_dtspGetRegData OPMode[%lu] is neither 0 nor 1!", __FILE_NAME__,
             __LINE__, (unsigned long)*opmode);
    *code = VTSP_ERR_REG_QUERY + 0x10000;
    *detail = 0;
    com_dtspErrLog(*code, *detail, text);
    return VTSP_NG;
  }
  if (read_sz("pbxipaddress", pbxip, code, detail) != VTSP_OK) {
    *code += 0x20000;
    return VTSP_NG;
  }
  if (read_sz("pbxport", text, code, detail) != VTSP_OK) {
    *code += 0x30000;
    return VTSP_NG;
  }
  *pbxport = dec_value(text);
  if (read_sz("myipaddress", myip, code, detail) != VTSP_OK) {
    *code += 0x40000;
    return VTSP_NG;
  }
  *restart = opt_dw("restart", VTSP_DEF_RESTART);
  *outlook = opt_dw("Outlook", VTSP_DEF_OUTLOOK);

  opt_sz("loglevel", text, VTSP_DEF_LOGLEVEL, sizeof(VTSP_DEF_LOGLEVEL));
  if (com_dtspAtoDwLoglvl(text, loglvl, code, detail) != VTSP_OK) {
    *code += 0x50000;
    return VTSP_NG;
  }
  opt_sz("linedevnum", text, VTSP_DEF_LINEDEVNUM, sizeof(VTSP_DEF_LINEDEVNUM));
  *linedevnum = dec_value(text);

  if (read_sz("instpath", instpath, code, detail) != VTSP_OK) {
    *code += 0x70000;
    return VTSP_NG;
  }
  opt_sz("newcallwaittime", text, VTSP_DEF_NEWCALLWAIT, sizeof(VTSP_DEF_NEWCALLWAIT));
  *newcallwait = dec_value(text);
  opt_sz("makecalldlgflg", text, VTSP_DEF_MAKECALLDLG, sizeof(VTSP_DEF_MAKECALLDLG));
  *makecalldlg = (BYTE)dec_value(text);
  opt_sz("socktimer", text, VTSP_DEF_SOCKTIMER, sizeof(VTSP_DEF_SOCKTIMER));
  *socktimer = dec_value(text);
  opt_sz("SwitchName", switchname, VTSP_DEF_SWITCHNAME, sizeof(VTSP_DEF_SWITCHNAME));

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
