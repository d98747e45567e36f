// Configuration values of the dialogs in the registry.
#include "vtsp_config.h"

#include <cstdio>
#include <cstring>

// Moves the dialogs' settings between the callers' variables and registry values under the product
// key. Each public function opens a subkey, reads or writes its values as direction says, and
// closes the key again. The first failure that counts stops the work: the key is closed, err keeps
// the code and system status, and VTSP_NG is returned. Nothing is rolled back, so values written
// before a failure stay written. A direction that is neither read nor write only opens and closes
// the key.
static int cfg_fail(VTSP_ERRPAIR *err, VTSP_ERRCODE code, LONG status) {
  err->code = code;
  err->detail = (status != ERROR_SUCCESS) ? (DWORD)status : GetLastError();
  return VTSP_NG;
}

// Opens an existing subkey; RegOpenKeyExA creates nothing, so a missing key fails for writes as
// well as reads.
static int cfg_open(const char *sub, HKEY *key, VTSP_ERRPAIR *err) {
  char path[256];
  snprintf(path, sizeof(path), "%s\\%s", VTSP_REG_KEY, sub);
  // Read and set values is all the dialogs' exchange does: the telephony
  // service's account is granted no more on the product key.
  LONG st = RegOpenKeyExA(VTSP_REG_ROOT, path, 0, KEY_QUERY_VALUE | KEY_SET_VALUE, key);
  if (st != ERROR_SUCCESS) return cfg_fail(err, VTSP_ERR_REG_OPEN, st);
  return VTSP_OK;
}

// A failed close is reported like a failed query, so a function can return VTSP_NG although its
// values were already transferred.
static int cfg_close(HKEY key, VTSP_ERRPAIR *err) {
  LONG st = RegCloseKey(key);
  if (st != ERROR_SUCCESS) return cfg_fail(err, VTSP_ERR_REG_QUERY, st);
  return VTSP_OK;
}

// Reads into a local, so *value changes only on success; callers that want a default after a
// failure set it themselves.
static int get_dw(HKEY key, const char *name, DWORD *value, VTSP_ERRPAIR *err) {
  DWORD v = 0, type = REG_NONE, len = sizeof(v);
  LONG st = RegQueryValueExA(key, name, NULL, &type, (BYTE *)&v, &len);
  if (st != ERROR_SUCCESS) return cfg_fail(err, VTSP_ERR_REG_QUERY, st);
  // The length alone is not enough: a text of four bytes would also fit, so the type has to be
  // REG_DWORD.
  if (type != REG_DWORD || len != sizeof(v)) return cfg_fail(err, VTSP_ERR_REG_QUERY, ERROR_INVALID_DATA);
  *value = v;
  return VTSP_OK;
}

static int set_dw(HKEY key, const char *name, DWORD value, VTSP_ERRPAIR *err) {
  LONG st = RegSetValueExA(key, name, 0, REG_DWORD, (const BYTE *)&value, sizeof(value));
  if (st != ERROR_SUCCESS) return cfg_fail(err, VTSP_ERR_REG_SET, st);
  return VTSP_OK;
}

// Reads a text into a zeroed field of size bytes, reading at most readlen of
// them; a text that would leave the field without its NUL fails.
static int get_sz(HKEY key, const char *name, char *buf, DWORD size, DWORD readlen, VTSP_ERRPAIR *err) {
  // set_sz stores texts without their NUL, so the terminator of a text read back comes from this
  // zeroing.
  memset(buf, 0, size);
  DWORD type = REG_NONE, len = readlen;
  LONG st = RegQueryValueExA(key, name, NULL, &type, (BYTE *)buf, &len);
  // For a field of 8 bytes, a stored text of 7 characters passes and ends at the zeroed last byte;
  // 8 characters fill the field and fail as ERROR_MORE_DATA.
  if (st == ERROR_SUCCESS && len >= size && buf[size - 1] != '\0') st = ERROR_MORE_DATA;
  if (st != ERROR_SUCCESS) {
    // Whatever the query put in the field is wiped, so the caller gets an empty text and never a
    // partial one.
    memset(buf, 0, size);
    return cfg_fail(err, VTSP_ERR_REG_QUERY, st);
  }
  return VTSP_OK;
}

// Writes a text without its NUL; never reads past the caller's field.
static int set_sz(HKEY key, const char *name, const char *text, DWORD size, VTSP_ERRPAIR *err) {
  // The bound makes a text without a NUL end at the field's size instead of running past it.
  DWORD len = (DWORD)strnlen(text, size);
  LONG st = RegSetValueExA(key, name, 0, REG_SZ, (const BYTE *)text, len);
  if (st != ERROR_SUCCESS) return cfg_fail(err, VTSP_ERR_REG_SET, st);
  return VTSP_OK;
}

// Closes the key after a failure (the failure's error pair stays).
static int close_after_fail(HKEY key) {
  RegCloseKey(key);
  return VTSP_NG;
}

// Reads or writes CallMode for one device. With firstparty set, devid is ignored; otherwise it
// becomes part of the key name, so devid 3 uses "3rdParty\Device3". A failed read of the value
// sets *value to 1 but still returns VTSP_NG; if the key cannot be opened, *value is not touched.
int com_CallMode_RegRW(DWORD *value, DWORD devid, DWORD firstparty, DWORD direction, VTSP_ERRPAIR *err) {
  char sub[64];
  if (firstparty)
    snprintf(sub, sizeof(sub), "1stParty\\Device");
  else
    snprintf(sub, sizeof(sub), "%s%u", "3rdParty\\Device", (unsigned)devid);
  HKEY key = NULL;
  if (cfg_open(sub, &key, err) != VTSP_OK) return VTSP_NG;
  if (direction == VTSP_REG_READ) {
    if (get_dw(key, "CallMode", value, err) != VTSP_OK) {
      *value = 1;
      return close_after_fail(key);
    }
  } else if (direction == VTSP_REG_WRITE) {
    if (set_dw(key, "CallMode", *value, err) != VTSP_OK) return close_after_fail(key);
  }
  return cfg_close(key, err);
}

// Works on two keys in turn: the modes in "Common", then the line address in the single-device
// key. A null pointer skips that value. If the second key fails, modes already read or written in
// the first stay as they are.
int com_TelSrvPro_RegRW(DWORD *opmode, DWORD *brigemode, char *lineaddress, DWORD direction, VTSP_ERRPAIR *err) {
  HKEY key = NULL;
  if (cfg_open("Common", &key, err) != VTSP_OK) return VTSP_NG;
  if (direction == VTSP_REG_READ) {
    if (opmode && get_dw(key, "OPMode", opmode, err) != VTSP_OK) {
      *opmode = 0;
      return close_after_fail(key);
    }
    if (brigemode && get_dw(key, "BrigeMode", brigemode, err) != VTSP_OK) {
      *brigemode = 0;
      return close_after_fail(key);
    }
  } else if (direction == VTSP_REG_WRITE) {
    if (opmode && set_dw(key, "OPMode", *opmode, err) != VTSP_OK) return close_after_fail(key);
    if (brigemode && set_dw(key, "BrigeMode", *brigemode, err) != VTSP_OK) return close_after_fail(key);
  }
  if (cfg_close(key, err) != VTSP_OK) return VTSP_NG;

  // Opened even when lineaddress is null, so this key has to exist for the call to succeed.
  if (cfg_open("1stParty\\Device\\Single", &key, err) != VTSP_OK) return VTSP_NG;
  if (lineaddress != NULL) {
    if (direction == VTSP_REG_READ) {
      if (get_sz(key, "LineAddress", lineaddress, VTSP_LINEADDRESS_SIZE, VTSP_LINEADDRESS_SIZE, err) != VTSP_OK)
        return close_after_fail(key);
    } else if (direction == VTSP_REG_WRITE) {
      if (set_sz(key, "LineAddress", lineaddress, VTSP_LINEADDRESS_SIZE, err) != VTSP_OK)
        return close_after_fail(key);
    }
  }
  return cfg_close(key, err);
}

// Transfers all five line settings; unlike com_TelSrvPro_RegRW it accepts no null pointers, since
// each one is used without a test.
int com_LineSet_RegRW(DWORD *notify, DWORD *notifytype, char *blocktrunk, char *linename, char *lineaddress,
                      DWORD direction, VTSP_ERRPAIR *err) {
  HKEY key = NULL;
  if (cfg_open("1stParty\\Device\\Single", &key, err) != VTSP_OK) return VTSP_NG;
  if (direction == VTSP_REG_READ) {
    if (get_dw(key, "CallNotify", notify, err) != VTSP_OK) {
      *notify = 0;
      return close_after_fail(key);
    }
    if (get_dw(key, "CallNotifyType", notifytype, err) != VTSP_OK) {
      *notifytype = 0;
      return close_after_fail(key);
    }
    // The chain stops at the first failure: that field comes back empty, and the ones after it are
    // not touched.
    if (get_sz(key, "BlockTrunk", blocktrunk, VTSP_BLOCKTRUNK_SIZE, VTSP_BLOCKTRUNK_SIZE, err) != VTSP_OK ||
        get_sz(key, "LineName", linename, VTSP_LINENAME_SIZE, VTSP_LINENAME_SIZE, err) != VTSP_OK ||
        get_sz(key, "LineAddress", lineaddress, VTSP_LINEADDRESS_SIZE, VTSP_LINEADDRESS_SIZE, err) != VTSP_OK)
      return close_after_fail(key);
  } else if (direction == VTSP_REG_WRITE) {
    if (set_dw(key, "CallNotify", *notify, err) != VTSP_OK ||
        set_dw(key, "CallNotifyType", *notifytype, err) != VTSP_OK ||
        set_sz(key, "BlockTrunk", blocktrunk, VTSP_BLOCKTRUNK_SIZE, err) != VTSP_OK ||
        set_sz(key, "LineName", linename, VTSP_LINENAME_SIZE, err) != VTSP_OK ||
        set_sz(key, "LineAddress", lineaddress, VTSP_LINEADDRESS_SIZE, err) != VTSP_OK)
      return close_after_fail(key);
  }
  return cfg_close(key, err);
}

// Only the language decides success. A file name that fails leaves its error in err while the
// function can still return VTSP_OK, so callers must go by the return value and not by err.
int com_LanguageRegRW(char *language, char *helpfile, char *langfile, DWORD direction, VTSP_ERRPAIR *err) {
  HKEY key = NULL;
  if (cfg_open("Common", &key, err) != VTSP_OK) return VTSP_NG;
  if (direction == VTSP_REG_READ) {
    if (get_sz(key, "language", language, VTSP_LANGUAGE_SIZE, VTSP_LANGUAGE_SIZE, err) != VTSP_OK)
      return close_after_fail(key);
    // The file names are not fatal: their error is recorded, the read goes on.
    get_sz(key, "helpfilename", helpfile, VTSP_HELPFILE_SIZE, VTSP_HELPFILE_SIZE, err);
    get_sz(key, "langfilename", langfile, VTSP_LANGFILE_SIZE, VTSP_LANGFILE_SIZE, err);
  } else if (direction == VTSP_REG_WRITE) {
    if (set_sz(key, "language", language, VTSP_LANGUAGE_SIZE, err) != VTSP_OK) return close_after_fail(key);
    // As in the read, a failure here is recorded in err but does not stop the write.
    set_sz(key, "helpfilename", helpfile, VTSP_HELPFILE_SIZE, err);
    set_sz(key, "langfilename", langfile, VTSP_LANGFILE_SIZE, err);
  }
  return cfg_close(key, err);
}

// Transfers the list of monitored phones: NumMonitorPhone holds the count and MonitorPhone0,
// MonitorPhone1 and so on hold the entries. Both directions limit the count to VTSP_MONITOR_MAX.
int com_Monitor_RegRW(DWORD *count, char list[VTSP_MONITOR_MAX][VTSP_MONITORPHONE_SIZE], DWORD direction,
                      VTSP_ERRPAIR *err) {
  HKEY key = NULL;
  char name[32];
  if (cfg_open("1stParty\\Device\\Multi", &key, err) != VTSP_OK) return VTSP_NG;
  if (direction == VTSP_REG_READ) {
    DWORD n = 0;
    if (get_dw(key, "NumMonitorPhone", &n, err) != VTSP_OK) {
      *count = 0;
      return close_after_fail(key);
    }
    // The list has room for VTSP_MONITOR_MAX entries, whatever the key says.
    if (n > VTSP_MONITOR_MAX) n = VTSP_MONITOR_MAX;
    // Entries are gathered here and copied out only when all have been read, so a failure part way
    // leaves the caller's list unchanged, with *count set to 0.
    char copy[VTSP_MONITOR_MAX][VTSP_MONITORPHONE_SIZE];
    memset(copy, 0, sizeof(copy));
    for (DWORD i = 0; i < n; i++) {
      snprintf(name, sizeof(name), "MonitorPhone%u", (unsigned)i);
      if (get_sz(key, name, copy[i], VTSP_MONITORPHONE_SIZE, VTSP_MONITORPHONE_SIZE, err) != VTSP_OK) {
        *count = 0;
        return close_after_fail(key);
      }
    }
    // Copies the whole table, so rows past n become empty in the caller's list.
    memcpy(list, copy, sizeof(copy));
    *count = n;
  } else if (direction == VTSP_REG_WRITE) {
    DWORD n = *count > VTSP_MONITOR_MAX ? VTSP_MONITOR_MAX : *count;
    // When the list gets shorter, higher-numbered values from before stay in the registry; this
    // count keeps later reads from reaching them.
    if (set_dw(key, "NumMonitorPhone", n, err) != VTSP_OK) return close_after_fail(key);
    for (DWORD i = 0; i < n; i++) {
      snprintf(name, sizeof(name), "MonitorPhone%u", (unsigned)i);
      if (set_sz(key, name, list[i], VTSP_MONITORPHONE_SIZE, err) != VTSP_OK) return close_after_fail(key);
    }
  }
  return cfg_close(key, err);
}

// Reads or writes the RefleshDate text. The read has its own length limit, separate from the
// field's size, and a longer stored text fails.
int com_RefleshDateRegRW(char *date, DWORD direction, VTSP_ERRPAIR *err) {
  HKEY key = NULL;
  if (cfg_open("1stParty", &key, err) != VTSP_OK) return VTSP_NG;
  if (direction == VTSP_REG_READ) {
    if (get_sz(key, "RefleshDate", date, VTSP_REFLESHDATE_SIZE, VTSP_REFLESHDATE_READ, err) != VTSP_OK)
      return close_after_fail(key);
  } else if (direction == VTSP_REG_WRITE) {
    // One byte less than the field is the limit here, so the stored text leaves room for a NUL
    // when it is read back.
    if (set_sz(key, "RefleshDate", date, VTSP_REFLESHDATE_SIZE - 1, err) != VTSP_OK) return close_after_fail(key);
  }
  return cfg_close(key, err);
}
