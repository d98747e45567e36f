// The information file: one comma-separated line with the environment, the
// versions of the deliverables and the settings, for the support desk.
#include <windows.h>

#include <cstdio>
#include <cstring>

#include "vtsp_defs.h"
#include "vtsp_dlgcfg.h"
#include "vtsp_infolog.h"

// com_TspInfoLog reads the install path from the registry, opens a file in the Log folder below it
// and writes the fields straight to that stream in a fixed order. info_Text and info_Number each
// open and close the registry key for a single value. A value they cannot read still yields an
// empty field, so a field is known by its position alone. Adding, dropping or moving a call
// therefore shifts the meaning of the fields after it.
#define VTSP_INFO_TEXTMAX 1024

// One text value; empty when it cannot be read.
static void info_Text(FILE *fp, const char *key, const char *name, bool comma = true) {
  // One byte more than the query is told of: registry strings may be stored without an ending
  // zero, and the cleared last byte then ends the text.
  char buf[VTSP_INFO_TEXTMAX + 1];
  memset(buf, 0, sizeof(buf));
  HKEY h = NULL;
  if (RegOpenKeyExA(VTSP_REG_ROOT, key, 0, KEY_QUERY_VALUE, &h) == ERROR_SUCCESS) {
    DWORD type = 0, len = VTSP_INFO_TEXTMAX;
    // A failed query may leave part of a value in the buffer, so it is emptied again. Types other
    // than REG_SZ, REG_EXPAND_SZ among them, also count as unreadable.
    if (RegQueryValueExA(h, name, NULL, &type, (BYTE *)buf, &len) != ERROR_SUCCESS || type != REG_SZ) buf[0] = '\0';
    RegCloseKey(h);
  }
  fprintf(fp, comma ? "%s," : "%s", buf);
}

// One number; empty when it cannot be read.
static void info_Number(FILE *fp, const char *key, const char *name) {
  HKEY h = NULL;
  bool ok = false;
  DWORD value = 0;
  if (RegOpenKeyExA(VTSP_REG_ROOT, key, 0, KEY_QUERY_VALUE, &h) == ERROR_SUCCESS) {
    DWORD type = 0, len = sizeof(value);
    // The type is checked as well as the status, because a short string would also fit into the
    // four bytes and be printed as a number.
    ok = RegQueryValueExA(h, name, NULL, &type, (BYTE *)&value, &len) == ERROR_SUCCESS && type == REG_DWORD;
    RegCloseKey(h);
  }
  // A stored 0 gives "0," and a missing value just ",", so the two stay distinct. The cast prints
  // 0xFFFFFFFF as -1.
  if (ok) fprintf(fp, "%d,", (int)value);
  else fputs(",", fp);
}

// Returns -1 without touching an old file when the install path cannot be read. Once the file is
// open the result is 0, whatever becomes of the single fields.
int com_TspInfoLog() {
  char instpath[VTSP_INFO_TEXTMAX + 1];
  memset(instpath, 0, sizeof(instpath));
  HKEY h = NULL;
  if (RegOpenKeyExA(VTSP_REG_ROOT, VTSP_REG_COMMON, 0, KEY_QUERY_VALUE, &h) != ERROR_SUCCESS) return -1;
  DWORD type = 0, len = VTSP_INFO_TEXTMAX;
  LONG st = RegQueryValueExA(h, "instpath", NULL, &type, (BYTE *)instpath, &len);
  RegCloseKey(h);
  if (st != ERROR_SUCCESS || type != REG_SZ) return -1;

  char path[VTSP_INFO_TEXTMAX + 64];
  snprintf(path, sizeof(path), "%s\\Log\\%s", instpath, VTSP_INFOLOG_NAME);
  // Mode "w+" empties an existing file, so it holds only the latest run.
  FILE *fp = plat_fopen(path, "w+");
  if (fp == NULL) return -1;

  SYSTEMTIME t;
  GetLocalTime(&t);
  fprintf(fp, "%04d/%02d/%02d %02d:%02d:%02d.%03d,", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond,
          t.wMilliseconds);

  OSVERSIONINFOA os;
  memset(&os, 0, sizeof(os));
  // GetVersionExA fails unless the structure's size is set beforehand.
  os.dwOSVersionInfoSize = sizeof(os);
  if (GetVersionExA(&os))
    fprintf(fp, "%lu,%lu,%lu,%lu,%s,", (unsigned long)os.dwPlatformId, (unsigned long)os.dwMajorVersion,
            (unsigned long)os.dwMinorVersion, (unsigned long)os.dwBuildNumber, os.szCSDVersion);
  else
    fputs(",,,,,", fp);

  char fv[VTSP_DLGKEELVER_SIZE + 1], pb[VTSP_DLGVER_SIZE + 1];
  // Emptied before each call, so that a call that writes nothing leaves empty fields and not the
  // previous component's versions.
  fv[0] = pb[0] = '\0';
  dll_GetTSPVersion(fv, VTSP_DLGKEELVER_SIZE, pb, VTSP_DLGVER_SIZE);
  fprintf(fp, "%s,%s,", fv, pb);
  fv[0] = pb[0] = '\0';
  dll_GetUIVersion(fv, VTSP_DLGVER_SIZE, pb, VTSP_DLGVER_SIZE);
  fprintf(fp, "%s,%s,", fv, pb);
  fv[0] = pb[0] = '\0';
  dll_GetDRIVERVersion(fv, VTSP_DLGVER_SIZE, pb, VTSP_DLGVER_SIZE);
  fprintf(fp, "%s,%s,", fv, pb);
  fv[0] = '\0';
  dll_GetKeelholdexeVersion(instpath, fv, VTSP_DLGKEELVER_SIZE);
  fprintf(fp, "%s,", fv);

  info_Text(fp, VTSP_REG_COMMON, "language");
  info_Number(fp, VTSP_REG_COMMON, "OPMode");
  info_Number(fp, VTSP_REG_COMMON, "BrigeMode");
  fprintf(fp, "%s,", instpath);
  info_Text(fp, VTSP_REG_COMMON, "linedevnum");
  info_Text(fp, VTSP_REG_COMMON, "loglevel");
  info_Text(fp, VTSP_REG_COMMON, "myipaddress");
  info_Text(fp, VTSP_REG_COMMON, "newcallwaittime");
  info_Number(fp, VTSP_REG_COMMON, "Outlook");
  info_Text(fp, VTSP_REG_COMMON, "pbxipaddress");
  info_Text(fp, VTSP_REG_COMMON, "pbxport");
  info_Text(fp, VTSP_REG_COMMON, "socktimer");
  info_Text(fp, VTSP_REG_COMMON, "SwitchName");
  info_Number(fp, VTSP_REG_COMMON, "restart");
  info_Number(fp, VTSP_REG_COMMON, "TelType");
  info_Text(fp, VTSP_REG_1STPARTY, "MyExtNumber");
  info_Text(fp, VTSP_REG_1STPARTY, "RefleshDate");
  info_Number(fp, VTSP_REG_1STDEVICE, "CallMode");
  info_Number(fp, VTSP_REG_1STDEVICE, "DeviceID");
  info_Number(fp, VTSP_REG_1STMULTI, "NumMonitorPhone");
  info_Text(fp, VTSP_REG_1STSINGLE, "BlockTrunk");
  info_Number(fp, VTSP_REG_1STSINGLE, "CallNotify");
  info_Number(fp, VTSP_REG_1STSINGLE, "CallNotifyType");
  info_Text(fp, VTSP_REG_1STSINGLE, "LineAddress");
  // The last field goes without a comma; a field added after it needs this argument changed.
  info_Text(fp, VTSP_REG_1STSINGLE, "LineName", false);
  fclose(fp);
  return 0;
}
