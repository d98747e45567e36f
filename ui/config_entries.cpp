// The configuration entry points that TAPI calls in the process asking for
// a provider or line configuration, the installation check, and the pieces
// every configuration dialog shares: the block, the exchange, help and
// message boxes.
#include <tapi.h>
#include <tspi.h>

#include <cstring>
#include <vector>

#include "config_state.h"
#include "ui_module.h"

// Lets TAPI open the provider and line dialogs on one shared memory block that is exchanged with
// the provider through a callback. A configuration call takes the busy flag, asks for the counts,
// allocates a block of matching size, has the provider fill it, repairs the addresses inside it
// and runs a modal dialog; then it frees the block and clears the flag. The block, its size and
// the callback live in globals that the shared helpers use, so one dialog at a time may run in a
// process. The install entry searches TAPI's provider list instead and needs no block.
extern "C" __attribute__((visibility("default"))) INT_PTR CALLBACK ConfigMain3rdDlgProc(HWND hDlg, UINT uMsg,
                                                                                         WPARAM wParam, LPARAM lParam);

// Owned by the running configuration call: set by ui_NewBlock, freed and set back to NULL by
// ui_FreeBlock. Helpers that dereference it may be called between those two points only.
VTSP_DLGDATA *G_tspui_blk = NULL;
// The allocated size, kept apart from the block's own dwSize because a reply may overwrite that
// field.
DWORD G_tspui_blksize = 0;
DWORD_PTR G_tspui_objid = 0;
DWORD G_tspui_objtype = 0;
TUISPIDLLCALLBACK G_tspui_callback = NULL;
UI_DLGCOUNTS G_tspui_counts;
// A copy of the block's fixed part as it was when the provider dialog opened, kept for comparison
// with later edits. Its LineInfo and Monitor still point into the live block, so they are dead
// once that is freed.
VTSP_DLGDATA G_tspui_opened;
VTSP_DLGDEVICE G_tspui_opened_rec0;
HWND G_tspui_provdlg = NULL;
HWND G_tspui_page2 = NULL;
bool G_tspui_applied = false;
bool G_tspui_page2flag = false;
// Taken with exchange, which tests and sets in one step, so two threads cannot both find it free.
std::atomic<bool> G_tspui_busy{false};

namespace {

// Seen by every process of the root while a provider dialog is open.
const char *const kSingleInstance = "Varnok_Quelvary_Telephony_Service_Provider_KARETO_Orvela_m_configdlg";
const char *const kProviderFile = "TLV_TSP.tsp";

// HTML Help's command for opening a topic by its numeric context. The control is loaded at run
// time, so its command and function type are declared here.
#define HH_HELP_CONTEXT 0x000F
typedef HWND(WINAPI *HTMLHELPA)(HWND, LPCSTR, UINT, DWORD_PTR);
typedef LONG(WINAPI *LINEGETPROVIDERLIST)(DWORD, LPLINEPROVIDERLIST);

// The size query; the answer is kept for the dialogs.
LONG ui_SizeQuery(TUISPIDLLCALLBACK callback, DWORD_PTR objid, DWORD objtype) {
  BYTE query[VTSP_DLGSIZE_QUERY] = {0};
  LONG rc = callback(objid, objtype, query, sizeof query);
  // On an error the earlier counts stay as they were, and the callback's code goes back to TAPI.
  if (rc != 0) return rc;
  memcpy(&G_tspui_counts, query, sizeof G_tspui_counts);
  return 0;
}

// The block for the counts just queried: zeroed, its size and the callback
// set, remembered as the process's block. NULL when it cannot be had.
VTSP_DLGDATA *ui_NewBlock(TUISPIDLLCALLBACK callback, DWORD_PTR objid, DWORD objtype) {
  DWORD size = ui_DlgDataSize(&G_tspui_counts, objtype);
  // A size of 0 means that the counts ask for more than the allowed maximum. Both failure returns
  // come before any global is changed.
  if (size == 0) return NULL;
  // Zeroed memory matters: ui_DefaultSwitchName may look at the name before the provider has
  // filled the block.
  VTSP_DLGDATA *blk = (VTSP_DLGDATA *)calloc(1, size);
  if (blk == NULL) return NULL;
  blk->dwSize = size;
  memcpy(blk->UICallback, &callback, sizeof callback);
  G_tspui_blk = blk;
  G_tspui_blksize = size;
  G_tspui_objid = objid;
  G_tspui_objtype = objtype;
  G_tspui_callback = callback;
  return blk;
}

// After this ui_Box falls back to English, as no block is left to tell the language.
void ui_FreeBlock() {
  free(G_tspui_blk);
  G_tspui_blk = NULL;
  G_tspui_blksize = 0;
  G_tspui_callback = NULL;
}

void ui_DefaultSwitchName(VTSP_DLGDATA *blk) {
  if (blk->SwitchName[0] == '\0') strcpy(blk->SwitchName, "Varnok Quelvary");
  // The title reads the name as text: it ends inside its field.
  blk->SwitchName[sizeof blk->SwitchName - 1] = '\0';
}

bool ui_ProviderFileInstalled() {
  char dir[MAX_PATH + 1];
  UINT n = GetSystemDirectoryA(dir, sizeof dir);
  // The function returns 0 on failure and the needed size when the buffer is too small, so a
  // result above MAX_PATH means that dir holds no usable path.
  if (n == 0 || n > MAX_PATH) return false;
  std::string path = std::string(dir) + "\\" + kProviderFile;
  WIN32_FIND_DATAA found;
  HANDLE h = FindFirstFileA(path.c_str(), &found);
  if (h == INVALID_HANDLE_VALUE) return false;
  FindClose(h);
  return true;
}

// The file name of a provider entry without its folders.
bool ui_IsOurProvider(const char *name) {
  // Compares the last path component without regard to case, as Windows file names do:
  // "C:\\X\\tlv_tsp.TSP" matches, and so does the bare name.
  const char *last = strrchr(name, '\\');
  return strcasecmp(last ? last + 1 : name, kProviderFile) == 0;
}

}  // namespace

// ------------------------------------------------------------ shared pieces

LONG ui_Send(WORD func) {
  // Request and reply use the same memory, so the function code and the size are set again before
  // each exchange.
  G_tspui_blk->wFunc = func;
  G_tspui_blk->dwSize = G_tspui_blksize;
  return G_tspui_callback(G_tspui_objid, G_tspui_objtype, G_tspui_blk, G_tspui_blksize);
}

// Records follow the fixed part directly. An index beyond the counted lines, or beyond what fits
// in the block, gives NULL, which the caller must check.
VTSP_DLGDEVICE *ui_Record(DWORD i) {
  if (i >= ui_DlgDeviceCount(G_tspui_blk, G_tspui_blksize)) return NULL;
  return (VTSP_DLGDEVICE *)((BYTE *)G_tspui_blk + VTSP_DLGDATA_FIXED) + i;
}

// Skips the line count, so it gives an address even when the block counts no lines and
// ui_Record(0) would be NULL.
VTSP_DLGDEVICE *ui_Record0() { return (VTSP_DLGDEVICE *)((BYTE *)G_tspui_blk + VTSP_DLGDATA_FIXED); }

int ui_Box(HWND owner, int text, int caption, UINT flags) {
  bool ja = G_tspui_blk != NULL && ui_Japanese(G_tspui_blk);
  return MessageBoxA(owner, ui_Message(text, ja).c_str(), ui_Message(caption, ja).c_str(), flags);
}

void ui_Help(HWND owner, DWORD context) {
  char dir[MAX_PATH + 1];
  UINT n = GetSystemDirectoryA(dir, sizeof dir);
  // Stays NULL when the directory, the control, its function or the help window cannot be had, so
  // one message at the end covers all of these cases.
  HWND shown = NULL;
  if (n > 0 && n <= MAX_PATH) {
    std::string file = std::string(dir) + "\\TLV_HELP.chm";
    HMODULE hh = LoadLibraryA("hhctrl.ocx");
    if (hh != NULL) {
      HTMLHELPA help = (HTMLHELPA)(void *)GetProcAddress(hh, "HtmlHelpA");
      if (help != NULL) shown = help(owner, file.c_str(), HH_HELP_CONTEXT, context);
      // The help window keeps the control loaded while it is open.
      if (shown == NULL) FreeLibrary(hh);
    }
  }
  if (shown == NULL) ui_Box(owner, UI_MSG_HELP_MISSING, UI_CAP_HELP_ERROR, MB_OK | MB_ICONWARNING);
}

// room includes the terminating zero: a room of 16 returns at most 15 characters.
std::string ui_ItemText(HWND dlg, int id, int room) {
  std::vector<char> buf((size_t)room + 1, '\0');
  GetDlgItemTextA(dlg, id, buf.data(), room);
  return std::string(buf.data());
}

void ui_SetItemUtf8(HWND dlg, int id, const char *utf8) { SetDlgItemTextA(dlg, id, ui_Acp(utf8).c_str()); }
void ui_Show(HWND dlg, int id, bool show) { ShowWindow(GetDlgItem(dlg, id), show ? SW_SHOW : SW_HIDE); }
void ui_Enable(HWND dlg, int id, bool enable) { EnableWindow(GetDlgItem(dlg, id), enable ? TRUE : FALSE); }
// The indeterminate state of a three-state box counts as not checked.
bool ui_Checked(HWND dlg, int id) { return IsDlgButtonChecked(dlg, id) == BST_CHECKED; }

// Needs a live block, since the language is read from it.
INT_PTR ui_SubDialog(HWND owner, int japanese_template, int english_template, DLGPROC proc, LPARAM param) {
  int id = ui_Japanese(G_tspui_blk) ? japanese_template : english_template;
  return DialogBoxParamA(G_tspui_hinst, MAKEINTRESOURCEA(id), owner, proc, param);
}

// ------------------------------------------------------------ entry points

LONG TSPIAPI TUISPI_providerConfig(TUISPIDLLCALLBACK lpfnUIDLLCallback, HWND hwndOwner, DWORD dwPermanentProviderID) {
  // The mapping is never viewed; its name alone is the lock. Windows drops the name with the last
  // handle, so a process that dies does not leave the lock behind.
  HANDLE mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, NULL, PAGE_READONLY, 0, 1, kSingleInstance);
  if (mapping == NULL) return LINEERR_OPERATIONFAILED;
  // The last error must be read before another call changes it. The call succeeded even so, and
  // the handle has to be closed, or this process would keep the name alive. The second caller gets
  // 0 and sees no dialog.
  if (GetLastError() == ERROR_ALREADY_EXISTS) {
    CloseHandle(mapping);
    return 0;
  }
  // A line dialog of this process holds the block: the provider dialog
  // would take it from under it.
  if (G_tspui_busy.exchange(true)) {
    CloseHandle(mapping);
    return LINEERR_RESOURCEUNAVAIL;
  }
  LONG rc = 0;
  if (!ui_ProviderFileInstalled()) {
    rc = LINEERR_OPERATIONUNAVAIL;
  } else if ((rc = ui_SizeQuery(lpfnUIDLLCallback, dwPermanentProviderID, VTSP_DLGOBJ_PROVIDER)) == 0) {
    VTSP_DLGDATA *blk = ui_NewBlock(lpfnUIDLLCallback, dwPermanentProviderID, VTSP_DLGOBJ_PROVIDER);
    if (blk == NULL) {
      rc = LINEERR_NOMEM;
    } else {
      blk->dwPermanentProviderID = dwPermanentProviderID;
      // The reply covers the whole block, so the addresses, the callback and the default name are
      // put in place again after it.
      rc = ui_Send(VTSP_DLGFUNC_READALL);
      if (rc == 0) {
        ui_DlgRestoreAddresses(blk);
        memcpy(blk->UICallback, &lpfnUIDLLCallback, sizeof lpfnUIDLLCallback);
        ui_DefaultSwitchName(blk);
        // Taken after the default name is filled in, so that the default does not look like a
        // change made by the user.
        G_tspui_opened = *blk;
        G_tspui_opened_rec0 = *ui_Record0();
        bool ja = ui_Japanese(blk);
        if (blk->tsp_mode == 0)
          DialogBoxParamA(G_tspui_hinst, MAKEINTRESOURCEA(ja ? IDD_CONFIG3RD_JA : IDD_CONFIG3RD_EN), hwndOwner,
                          ConfigMain3rdDlgProc, 0);
        else
          DialogBoxParamA(G_tspui_hinst, MAKEINTRESOURCEA(ja ? IDD_CONFIG1ST_JA : IDD_CONFIG1ST_EN), hwndOwner,
                          ui_FirstPartyProc, 0);
        // The modal dialog has ended, so its window handle must not be used again.
        G_tspui_provdlg = NULL;
      }
      // Also reached when the read failed: from ui_NewBlock on, the block has to be freed on every
      // path.
      ui_FreeBlock();
    }
  }
  // Cleared after the block is gone, so the next call cannot have its new block freed by this one.
  G_tspui_busy = false;
  CloseHandle(mapping);
  return rc;
}

LONG TSPIAPI TUISPI_lineConfigDialog(TUISPIDLLCALLBACK lpfnUIDLLCallback, DWORD dwDeviceID, HWND hwndOwner,
                                     LPCWSTR lpszDeviceClass) {
  (void)lpszDeviceClass;
  // Guards this process alone; unlike the provider dialog, a line dialog takes no named lock
  // across processes.
  if (G_tspui_busy.exchange(true)) return LINEERR_RESOURCEUNAVAIL;
  LONG rc = ui_SizeQuery(lpfnUIDLLCallback, dwDeviceID, VTSP_DLGOBJ_LINE);
  if (rc == 0) {
    VTSP_DLGDATA *blk = ui_NewBlock(lpfnUIDLLCallback, dwDeviceID, VTSP_DLGOBJ_LINE);
    if (blk == NULL) {
      rc = LINEERR_NOMEM;
    } else {
      // The name is set before the read, so the request carries it, and again afterwards, because
      // the reply may overwrite it.
      ui_DefaultSwitchName(blk);
      rc = ui_Send(VTSP_DLGFUNC_READLINE);
      if (rc == 0) {
        ui_DlgRestoreAddresses(blk);
        ui_DefaultSwitchName(blk);
        if (blk->tsp_mode == 1)
          ui_LineSheet(hwndOwner, ui_Japanese(blk) ? "回線設定" : "Line Configuration", blk->brigeMode);
        else
          ui_SubDialog(hwndOwner, IDD_CALLSET_JA, IDD_CALLSET_EN, ui_CallSettingProc, (LPARAM)dwDeviceID);
      }
      ui_FreeBlock();
    }
  }
  G_tspui_busy = false;
  return rc;
}

LONG TSPIAPI TUISPI_providerInstall(TUISPIDLLCALLBACK lpfnUIDLLCallback, HWND hwndOwner, DWORD dwPermanentProviderID) {
  (void)lpfnUIDLLCallback;
  (void)hwndOwner;
  (void)dwPermanentProviderID;
  char dir[MAX_PATH + 1];
  UINT n = GetSystemDirectoryA(dir, sizeof dir);
  if (n == 0 || n > MAX_PATH) return LINEERR_OPERATIONFAILED;
  // The full path makes the loader take the system's copy instead of searching other folders.
  std::string path = std::string(dir) + "\\tapi32.dll";
  HMODULE tapi = LoadLibraryA(path.c_str());
  if (tapi == NULL) return LINEERR_OPERATIONFAILED;
  LINEGETPROVIDERLIST list_fn = (LINEGETPROVIDERLIST)(void *)GetProcAddress(tapi, "lineGetProviderList");
  if (list_fn == NULL) {
    FreeLibrary(tapi);
    return LINEERR_OPERATIONFAILED;
  }
  // The first call offers room for the fixed part alone, to learn dwNeededSize; if more is needed,
  // a second call gets a buffer of that size.
  std::vector<BYTE> mem(sizeof(LINEPROVIDERLIST), 0);
  LPLINEPROVIDERLIST list = (LPLINEPROVIDERLIST)mem.data();
  list->dwTotalSize = (DWORD)mem.size();
  LONG rc = list_fn(0x20000, list);
  if (rc == 0 && list->dwNeededSize > list->dwTotalSize) {
    DWORD need = list->dwNeededSize;
    mem.assign(need, 0);
    // assign may move the memory, so the list pointer is taken anew.
    list = (LPLINEPROVIDERLIST)mem.data();
    list->dwTotalSize = need;
    rc = list_fn(0x20000, list);
  }
  if (rc == 0) {
    // Entries and names are read only where the list's used part has them.
    DWORD used = list->dwUsedSize < list->dwTotalSize ? list->dwUsedSize : list->dwTotalSize;
    for (DWORD i = 0; i < list->dwNumProviders; i++) {
      // The sum is made in 64 bits, so a huge offset or index cannot wrap around and pass the
      // range check below.
      ULONGLONG at = (ULONGLONG)list->dwProviderListOffset + (ULONGLONG)i * sizeof(LINEPROVIDERENTRY);
      // Later entries lie still farther on, so the loop ends here, while an entry with a bad name
      // range is merely skipped.
      if (at + sizeof(LINEPROVIDERENTRY) > used) break;
      LINEPROVIDERENTRY entry;
      // Copied out because the offset need not be aligned for the structure.
      memcpy(&entry, mem.data() + at, sizeof entry);
      if (entry.dwProviderFilenameSize == 0 ||
          (ULONGLONG)entry.dwProviderFilenameOffset + entry.dwProviderFilenameSize > used)
        continue;
      std::string name((const char *)mem.data() + entry.dwProviderFilenameOffset, entry.dwProviderFilenameSize);
      // The stated size may include the terminating zero; this cuts the name at the first one,
      // without which the comparison of the suffix would depend on the padding.
      name = name.c_str();
      if (ui_IsOurProvider(name.c_str())) {
        // Finding the provider already in TAPI's list is what refuses a second installation; a
        // list without it leaves rc at 0.
        rc = LINEERR_NOMULTIPLEINSTANCE;
        break;
      }
    }
  }
  FreeLibrary(tapi);
  return rc;
}

LONG TSPIAPI TUISPI_providerRemove(TUISPIDLLCALLBACK lpfnUIDLLCallback, HWND hwndOwner, DWORD dwPermanentProviderID) {
  (void)lpfnUIDLLCallback;
  (void)hwndOwner;
  (void)dwPermanentProviderID;
  // Nothing is undone here, so removal reports success.
  return 0;
}
