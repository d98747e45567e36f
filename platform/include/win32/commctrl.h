// Common controls: tab control, report list view, progress bar and property
// sheets, with the notifications they send as Windows sends them.
#pragma once

#include "dialogs.h"
#include "types.h"
#include "winuser.h"

// Gives code the numbers, structures and macros it needs to drive tab, list view and progress
// controls and to run property sheets. Requests go down as window messages, many with lParam
// pointing at an item or column structure whose mask says which fields count. Events come back as
// structures that begin with an NMHDR, whose code tells the receiver which larger structure it
// has. A property sheet header refers to its pages, and each page brings its own dialog procedure,
// which answers the sheet's notifications. Values and layouts follow 64-bit Windows, so field
// order and widths must stay as they are.
typedef struct tagINITCOMMONCONTROLSEX {
  DWORD dwSize;
  DWORD dwICC;
} INITCOMMONCONTROLSEX, *LPINITCOMMONCONTROLSEX;

#define ICC_LISTVIEW_CLASSES 0x00000001
#define ICC_TAB_CLASSES 0x00000008
#define ICC_PROGRESS_CLASS 0x00000020
#define ICC_STANDARD_CLASSES 0x00004000
// The classes exist from the start here; the call checks its argument.
BOOL InitCommonControlsEx(const INITCOMMONCONTROLSEX *picce);
void InitCommonControls();

// Stays the first member of the larger notification structures, so a handler can read code through
// an LPNMHDR and only then cast to the full type, such as NMLISTVIEW.
typedef struct tagNMHDR {
  HWND hwndFrom;
  UINT_PTR idFrom;
  UINT code;
} NMHDR, *LPNMHDR;

// Notification codes count down from an unsigned zero and wrap: NM_CLICK is 0U - 2, or 0xFFFFFFFE.
// Each control family starts at its own offset (100, 200, 550), which keeps the codes defined here
// distinct.
#define NM_FIRST 0U
#define NM_CLICK (NM_FIRST - 2)
#define NM_DBLCLK (NM_FIRST - 3)

#define CCM_SETBKCOLOR 0x2001

// ------------------------------------------------------------ tab control

#define WC_TABCONTROLA "SysTabControl32"
#define WC_TABCONTROL WC_TABCONTROLA

typedef struct tagTCITEMA {
  UINT mask;
  DWORD dwState;
  DWORD dwStateMask;
  LPSTR pszText;
  int cchTextMax;
  int iImage;
  LPARAM lParam;
} TCITEMA, *LPTCITEMA;
typedef TCITEMA TCITEM;

#define TCIF_TEXT 0x0001
#define TCIF_IMAGE 0x0002
#define TCIF_PARAM 0x0008

#define TCM_FIRST 0x1300
#define TCM_GETITEMCOUNT (TCM_FIRST + 4)
#define TCM_GETITEMA (TCM_FIRST + 5)
#define TCM_SETITEMA (TCM_FIRST + 6)
#define TCM_INSERTITEMA (TCM_FIRST + 7)
#define TCM_DELETEITEM (TCM_FIRST + 8)
#define TCM_DELETEALLITEMS (TCM_FIRST + 9)
#define TCM_GETCURSEL (TCM_FIRST + 11)
#define TCM_SETCURSEL (TCM_FIRST + 12)
#define TCM_GETITEM TCM_GETITEMA
#define TCM_SETITEM TCM_SETITEMA
#define TCM_INSERTITEM TCM_INSERTITEMA

#define TCN_FIRST (0U - 550U)
#define TCN_SELCHANGE (TCN_FIRST - 1)
#define TCN_SELCHANGING (TCN_FIRST - 2)

// The inner (int) cast makes a negative index sign-extend into the 64-bit WPARAM, so -1 still
// reads as -1 when the receiver narrows it to int.
#define TabCtrl_InsertItem(h, i, p) (int)SendMessageA((h), TCM_INSERTITEMA, (WPARAM)(int)(i), (LPARAM)(p))
#define TabCtrl_GetCurSel(h) (int)SendMessageA((h), TCM_GETCURSEL, 0, 0)
#define TabCtrl_SetCurSel(h, i) (int)SendMessageA((h), TCM_SETCURSEL, (WPARAM)(i), 0)
#define TabCtrl_GetItemCount(h) (int)SendMessageA((h), TCM_GETITEMCOUNT, 0, 0)

// ------------------------------------------------------------ list view

#define WC_LISTVIEWA "SysListView32"
#define WC_LISTVIEW WC_LISTVIEWA

// The two low bits hold one of four views and are not separate flags: LVS_LIST (3) contains the
// bits of both LVS_REPORT and LVS_SMALLICON. Compare style & 3 with a view rather than testing a
// single bit.
#define LVS_ICON 0x0000
#define LVS_REPORT 0x0001
#define LVS_SMALLICON 0x0002
#define LVS_LIST 0x0003
#define LVS_SINGLESEL 0x0004
#define LVS_SHOWSELALWAYS 0x0008
#define LVS_NOSORTHEADER 0x8000

#define LVS_EX_GRIDLINES 0x00000001
#define LVS_EX_FULLROWSELECT 0x00000020

// iItem is the row and iSubItem the column, where 0 means the item itself. Only the bits of state
// that are also set in stateMask take part in a state change.
typedef struct tagLVITEMA {
  UINT mask;
  int iItem;
  int iSubItem;
  UINT state;
  UINT stateMask;
  LPSTR pszText;
  int cchTextMax;
  int iImage;
  LPARAM lParam;
  int iIndent;
  int iGroupId;
  UINT cColumns;
  PUINT puColumns;
  int *piColFmt;
  int iGroup;
} LVITEMA, *LPLVITEMA;
typedef LVITEMA LVITEM;

typedef struct tagLVCOLUMNA {
  UINT mask;
  int fmt;
  int cx;
  LPSTR pszText;
  int cchTextMax;
  int iSubItem;
  int iImage;
  int iOrder;
  int cxMin;
  int cxDefault;
  int cxIdeal;
} LVCOLUMNA, *LPLVCOLUMNA;
typedef LVCOLUMNA LVCOLUMN;

#define LVIF_TEXT 0x0001
#define LVIF_IMAGE 0x0002
#define LVIF_PARAM 0x0004
#define LVIF_STATE 0x0008

#define LVIS_FOCUSED 0x0001
#define LVIS_SELECTED 0x0002

#define LVNI_ALL 0x0000
#define LVNI_FOCUSED 0x0001
#define LVNI_SELECTED 0x0002

#define LVCF_FMT 0x0001
#define LVCF_WIDTH 0x0002
#define LVCF_TEXT 0x0004
#define LVCF_SUBITEM 0x0008
#define LVCFMT_LEFT 0x0000
#define LVCFMT_RIGHT 0x0001
#define LVCFMT_CENTER 0x0002

#define LVM_FIRST 0x1000
#define LVM_GETITEMCOUNT (LVM_FIRST + 4)
#define LVM_GETITEMA (LVM_FIRST + 5)
#define LVM_SETITEMA (LVM_FIRST + 6)
#define LVM_INSERTITEMA (LVM_FIRST + 7)
#define LVM_DELETEITEM (LVM_FIRST + 8)
#define LVM_DELETEALLITEMS (LVM_FIRST + 9)
#define LVM_GETNEXTITEM (LVM_FIRST + 12)
#define LVM_INSERTCOLUMNA (LVM_FIRST + 27)
#define LVM_GETCOLUMNWIDTH (LVM_FIRST + 29)
#define LVM_SETCOLUMNWIDTH (LVM_FIRST + 30)
#define LVM_SETITEMSTATE (LVM_FIRST + 43)
#define LVM_GETITEMSTATE (LVM_FIRST + 44)
#define LVM_GETITEMTEXTA (LVM_FIRST + 45)
#define LVM_SETITEMTEXTA (LVM_FIRST + 46)
#define LVM_GETSELECTEDCOUNT (LVM_FIRST + 50)
#define LVM_SETEXTENDEDLISTVIEWSTYLE (LVM_FIRST + 54)
#define LVM_GETEXTENDEDLISTVIEWSTYLE (LVM_FIRST + 55)
#define LVM_GETITEM LVM_GETITEMA
#define LVM_SETITEM LVM_SETITEMA
#define LVM_INSERTITEM LVM_INSERTITEMA
#define LVM_INSERTCOLUMN LVM_INSERTCOLUMNA
#define LVM_GETITEMTEXT LVM_GETITEMTEXTA
#define LVM_SETITEMTEXT LVM_SETITEMTEXTA

#define LVN_FIRST (0U - 100U)
#define LVN_ITEMCHANGING (LVN_FIRST - 0)
#define LVN_ITEMCHANGED (LVN_FIRST - 1)

// To see a row become selected, look for LVIS_SELECTED in uNewState and its absence from
// uOldState; uChanged holds LVIF_ bits, so test it for LVIF_STATE first.
typedef struct tagNMLISTVIEW {
  NMHDR hdr;
  int iItem;
  int iSubItem;
  UINT uNewState;
  UINT uOldState;
  UINT uChanged;
  POINT ptAction;
  LPARAM lParam;
} NMLISTVIEW, *LPNMLISTVIEW;

// Repeats the fields of NMLISTVIEW in the same order and adds uKeyFlags at the end, so the shared
// fields have equal offsets in both.
typedef struct tagNMITEMACTIVATE {
  NMHDR hdr;
  int iItem;
  int iSubItem;
  UINT uNewState;
  UINT uOldState;
  UINT uChanged;
  POINT ptAction;
  LPARAM lParam;
  UINT uKeyFlags;
} NMITEMACTIVATE, *LPNMITEMACTIVATE;

#define ListView_InsertColumn(h, i, c) (int)SendMessageA((h), LVM_INSERTCOLUMNA, (WPARAM)(int)(i), (LPARAM)(c))
// Unlike the tab macro, this one takes no index: wParam is 0 and the row position comes from iItem
// in the structure.
#define ListView_InsertItem(h, p) (int)SendMessageA((h), LVM_INSERTITEMA, 0, (LPARAM)(p))
#define ListView_DeleteAllItems(h) (BOOL)SendMessageA((h), LVM_DELETEALLITEMS, 0, 0)
#define ListView_GetItemCount(h) (int)SendMessageA((h), LVM_GETITEMCOUNT, 0, 0)
// The search starts after row i, so pass -1 for the first call and the previous result for the
// next one, until -1 comes back.
#define ListView_GetNextItem(h, i, f) (int)SendMessageA((h), LVM_GETNEXTITEM, (WPARAM)(int)(i), MAKELPARAM((f), 0))
#define ListView_GetSelectedCount(h) (UINT)SendMessageA((h), LVM_GETSELECTEDCOUNT, 0, 0)
// A wParam of 0 means no mask, so s replaces the whole extended style; include the bits that
// should stay set.
#define ListView_SetExtendedListViewStyle(h, s) (DWORD)SendMessageA((h), LVM_SETEXTENDEDLISTVIEWSTYLE, 0, (LPARAM)(s))

// ------------------------------------------------------------ progress bar

#define PROGRESS_CLASSA "msctls_progress32"
#define PROGRESS_CLASS PROGRESS_CLASSA

#define PBS_SMOOTH 0x01
// Numbers based on WM_USER have a meaning only for their window class: WM_USER + 1 is PBM_SETRANGE
// to a progress bar but DM_SETDEFID to a dialog.
#define PBM_SETRANGE (WM_USER + 1)
#define PBM_SETPOS (WM_USER + 2)
#define PBM_DELTAPOS (WM_USER + 3)
#define PBM_SETSTEP (WM_USER + 4)
#define PBM_STEPIT (WM_USER + 5)
// PBM_SETRANGE packs both limits into 16-bit halves of lParam; this form passes them in wParam and
// lParam, for limits above 65535.
#define PBM_SETRANGE32 (WM_USER + 6)
#define PBM_GETRANGE (WM_USER + 7)
#define PBM_GETPOS (WM_USER + 8)
#define PBM_SETBARCOLOR (WM_USER + 9)
#define PBM_SETBKCOLOR CCM_SETBKCOLOR

// ------------------------------------------------------------ property sheets

struct _PSP;
typedef struct _PSP *HPROPSHEETPAGE;
// Declared ahead because the callback type takes a pointer to the page structure, which in turn
// holds such a callback.
struct _PROPSHEETPAGEA;
typedef UINT(CALLBACK *LPFNPSPCALLBACKA)(HWND, UINT, struct _PROPSHEETPAGEA *);
typedef int(CALLBACK *PFNPROPSHEETCALLBACK)(HWND, UINT, LPARAM);

// dwFlags decides which fields are read: PSP_DLGINDIRECT selects pResource over pszTemplate,
// PSP_USETITLE enables pszTitle and PSP_USECALLBACK enables pfnCallback.
typedef struct _PROPSHEETPAGEA {
  DWORD dwSize;
  DWORD dwFlags;
  HINSTANCE hInstance;
  union {
    LPCSTR pszTemplate;
    const void *pResource;
  };
  union {
    HICON hIcon;
    LPCSTR pszIcon;
  };
  LPCSTR pszTitle;
  DLGPROC pfnDlgProc;
  LPARAM lParam;
  LPFNPSPCALLBACKA pfnCallback;
  UINT *pcRefParent;
  LPCSTR pszHeaderTitle;
  LPCSTR pszHeaderSubTitle;
  HANDLE hActCtx;
  union {
    HANDLE hbmHeader;
    LPCSTR pszbmHeader;
  };
} PROPSHEETPAGEA, *LPPROPSHEETPAGEA;
typedef const PROPSHEETPAGEA *LPCPROPSHEETPAGEA;
typedef PROPSHEETPAGEA PROPSHEETPAGE;

typedef struct _PROPSHEETHEADERA {
  DWORD dwSize;
  DWORD dwFlags;
  HWND hwndParent;
  HINSTANCE hInstance;
  union {
    HICON hIcon;
    LPCSTR pszIcon;
  };
  LPCSTR pszCaption;
  UINT nPages;
  union {
    UINT nStartPage;
    LPCSTR pStartPage;
  };
  // With PSH_PROPSHEETPAGE set this is an array of nPages page structures; without it, an array of
  // nPages page handles.
  union {
    LPCPROPSHEETPAGEA ppsp;
    HPROPSHEETPAGE *phpage;
  };
  PFNPROPSHEETCALLBACK pfnCallback;
  union {
    HANDLE hbmWatermark;
    LPCSTR pszbmWatermark;
  };
  HANDLE hplWatermark;
  union {
    HANDLE hbmHeader;
    LPCSTR pszbmHeader;
  };
} PROPSHEETHEADERA, *LPPROPSHEETHEADERA;
typedef const PROPSHEETHEADERA *LPCPROPSHEETHEADERA;
typedef PROPSHEETHEADERA PROPSHEETHEADER;

static_assert(sizeof(PROPSHEETPAGEA) == 104 && sizeof(PROPSHEETHEADERA) == 96);
// Padding is part of these sizes: NMHDR has 8 + 8 + 4 bytes and rounds up to 24, so the fields
// after it in a larger structure start at offset 24.
static_assert(sizeof(NMHDR) == 24 && sizeof(LVCOLUMNA) == 56 && sizeof(TCITEMA) == 40);

#define PSH_DEFAULT 0x00000000
#define PSH_PROPTITLE 0x00000001
#define PSH_USEHICON 0x00000002
#define PSH_PROPSHEETPAGE 0x00000008
#define PSH_NOAPPLYNOW 0x00000080
#define PSH_USECALLBACK 0x00000100
#define PSH_HASHELP 0x00000200
#define PSH_MODELESS 0x00000400
#define PSH_NOCONTEXTHELP 0x02000000

#define PSP_DEFAULT 0x00000000
#define PSP_DLGINDIRECT 0x00000001
#define PSP_USETITLE 0x00000008
#define PSP_HASHELP 0x00000020
#define PSP_USECALLBACK 0x00000080

#define PSN_FIRST (0U - 200U)
#define PSN_SETACTIVE (PSN_FIRST - 0)
#define PSN_KILLACTIVE (PSN_FIRST - 1)
#define PSN_APPLY (PSN_FIRST - 2)
#define PSN_RESET (PSN_FIRST - 3)
#define PSN_HELP (PSN_FIRST - 5)
#define PSN_QUERYCANCEL (PSN_FIRST - 9)

// A page gives these answers through DWLP_MSGRESULT and returns TRUE from its dialog procedure;
// returning the value directly would only say whether the message was handled.
#define PSNRET_NOERROR 0
#define PSNRET_INVALID 1
#define PSNRET_INVALID_NOCHANGEPAGE 2

typedef struct _PSHNOTIFY {
  NMHDR hdr;
  LPARAM lParam;
} PSHNOTIFY, *LPPSHNOTIFY;

#define PSM_SETCURSEL (WM_USER + 101)
#define PSM_CHANGED (WM_USER + 104)
#define PSM_UNCHANGED (WM_USER + 109)
#define PSM_GETCURRENTPAGEHWND (WM_USER + 118)
// s is the sheet's window and p the page's dialog window, which travels in wParam to tell the
// sheet which page changed.
#define PropSheet_Changed(s, p) SendMessageA((s), PSM_CHANGED, (WPARAM)(p), 0)
#define PropSheet_UnChanged(s, p) SendMessageA((s), PSM_UNCHANGED, (WPARAM)(p), 0)

// Control IDs of a sheet's own controls.
#define ID_APPLY_NOW 0x3021
#define IDC_PROPSHEET_TAB 0x3020

// A modal sheet: the tab control picks the page; a page's dialog is made when
// it is first shown. OK sends PSN_APPLY to every page made so far, in page
// order; a page answering PSNRET_INVALID_NOCHANGEPAGE keeps the sheet open on
// that page. Cancel sends PSN_RESET; Help sends PSN_HELP to the current page.
// PSH_NOAPPLYNOW: no Apply button. Returns 1 after OK, 0 after Cancel, -1
// when the sheet cannot be made.
INT_PTR PropertySheetA(LPCPROPSHEETHEADERA lppsph);
#define PropertySheet PropertySheetA
