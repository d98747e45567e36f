// The GDI text subset: fonts, device contexts of a window, text colour and
// DrawTextA, recorded per window as what was painted.
#include "internal/dialogs.h"
#include "internal/user.h"
#include "win32/errors.h"

#include <algorithm>
#include <cstring>
#include <map>

namespace plat {
namespace ui {
namespace {

// height is stored as a magnitude, since CreateFontA drops the sign. It may be 0, for which
// DrawTextA puts in 16.
struct Font {
  std::string face;
  int height;
  int weight;
  DWORD charset;
};

// A null font means that none has been selected yet. paint marks a DC from BeginPaint, whose
// drawing is reported once by EndPaint and not after each DrawTextA.
struct DC {
  HWND hwnd;
  HGDIOBJ font = nullptr;
  COLORREF color = 0;
  int bk_mode = OPAQUE;
  bool paint = false;
};

// m guards both maps and the counter. Fonts and DCs draw their handles from the same counter, so a
// font's handle does not turn up as a DC's.
struct Gdi {
  std::mutex m;
  std::map<uintptr_t, Font> fonts;
  std::map<uintptr_t, DC> dcs;
  uintptr_t next = 0x6D000010;
};

// Allocated on first use and never deleted, so GDI calls made while statics are being destroyed
// still find it.
Gdi &gdi() {
  static Gdi *g = new Gdi;
  return *g;
}

// Call with g.m held, because the counter is not atomic. The first handle given out is 0x6D000014.
HANDLE new_handle(Gdi &g) {
  g.next += 4;
  return reinterpret_cast<HANDLE>(g.next);
}

// Splits text at its line breaks and, with DT_WORDBREAK, at blanks where a
// line grows wider than the rectangle (an average character being half the
// font's height wide).
int count_lines(const std::string &text, int width, int height, UINT format) {
  if (format & DT_SINGLELINE) return 1;
  // At height 16 a character counts as 8 pixels, so a width of 80 holds 10 per line and 25
  // characters without a break make 3 lines. Both max calls keep the values at 1 or more, which
  // also rules out a division by zero at height 1.
  int avg = std::max(1, height / 2);
  // An empty or inverted rectangle gets a limit of about a million characters, so in practice only
  // line breaks count there.
  int per_line = width > 0 ? std::max(1, width / avg) : 1 << 20;
  int lines = 1, col = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++lines;
      col = 0;
      continue;
    }
    // Takes no column, so "\r\n" counts as a single break and adds nothing to the line's width.
    if (text[i] == '\r') continue;
    // Tested before the character is counted, so a line that is exactly full does not open
    // another: with 10 per line, 10 characters give 1 line and 11 give 2.
    if ((format & DT_WORDBREAK) && col >= per_line) {
      ++lines;
      col = 0;
    }
    ++col;
  }
  return lines;
}

} // namespace
} // namespace ui
} // namespace plat

using namespace plat::ui;

HFONT CreateFontA(int cHeight, int, int, int, int cWeight, DWORD, DWORD, DWORD, DWORD iCharSet, DWORD, DWORD, DWORD,
                  DWORD, LPCSTR pszFaceName) {
  Gdi &g = gdi();
  std::lock_guard<std::mutex> lock(g.m);
  HANDLE h = new_handle(g);
  g.fonts[reinterpret_cast<uintptr_t>(h)] = Font{pszFaceName ? pszFaceName : "", cHeight < 0 ? -cHeight : cHeight,
                                                cWeight, iCharSet};
  return h;
}

HGDIOBJ SelectObject(HDC hdc, HGDIOBJ h) {
  Gdi &g = gdi();
  std::lock_guard<std::mutex> lock(g.m);
  auto dc = g.dcs.find(reinterpret_cast<uintptr_t>(hdc));
  if (dc == g.dcs.end() || !h) return nullptr;
  // Only fonts made by CreateFontA and the system font can be selected. Anything else leaves the
  // DC as it was and returns null.
  if (!g.fonts.count(reinterpret_cast<uintptr_t>(h)) && h != GetStockObject(13 /* SYSTEM_FONT */)) return nullptr;
  HGDIOBJ old = dc->second.font;
  dc->second.font = h;
  // The DC's first font is the system font, which a program may select back.
  return old ? old : GetStockObject(13);
}

// Device contexts are not searched for the font. One that still has it selected keeps the dead
// handle, and DrawTextA then falls back to its default font.
BOOL DeleteObject(HGDIOBJ ho) {
  Gdi &g = gdi();
  std::lock_guard<std::mutex> lock(g.m);
  if (g.fonts.erase(reinterpret_cast<uintptr_t>(ho))) return TRUE;
  return FALSE;
}

COLORREF SetTextColor(HDC hdc, COLORREF color) {
  Gdi &g = gdi();
  std::lock_guard<std::mutex> lock(g.m);
  auto dc = g.dcs.find(reinterpret_cast<uintptr_t>(hdc));
  if (dc == g.dcs.end()) return CLR_INVALID;
  COLORREF old = dc->second.color;
  dc->second.color = color;
  return old;
}

int SetBkMode(HDC hdc, int mode) {
  Gdi &g = gdi();
  std::lock_guard<std::mutex> lock(g.m);
  auto dc = g.dcs.find(reinterpret_cast<uintptr_t>(hdc));
  if (dc == g.dcs.end()) return 0;
  int old = dc->second.bk_mode;
  dc->second.bk_mode = mode;
  return old;
}

// The window is checked before g.m is taken, so the GDI lock is not held during that call. Each
// call makes a new DC with default font, colour and mode, even for the same window.
static HDC open_dc(HWND hWnd, bool paint) {
  if (!IsWindow(hWnd)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return nullptr;
  }
  Gdi &g = gdi();
  std::lock_guard<std::mutex> lock(g.m);
  HANDLE h = new_handle(g);
  DC dc;
  dc.hwnd = hWnd;
  dc.paint = paint;
  g.dcs[reinterpret_cast<uintptr_t>(h)] = dc;
  return h;
}

static void close_dc(HDC hdc) {
  Gdi &g = gdi();
  std::lock_guard<std::mutex> lock(g.m);
  g.dcs.erase(reinterpret_cast<uintptr_t>(hdc));
}

// The GDI, window layer and engine locks are taken one after another and never nested: open_dc
// releases its own before returning, and the two blocks below end theirs. Keep it so, since
// engine().m must not be held while the window layer's lock is taken.
HDC BeginPaint(HWND hWnd, LPPAINTSTRUCT lpPaint) {
  if (!lpPaint) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  HDC dc = open_dc(hWnd, true);
  if (!dc) return nullptr;
  {
    std::lock_guard<std::mutex> lock(plat::user::state().m);
    if (auto w = plat::user::find_window(hWnd)) plat::user::set_invalid_locked(*w, false);
  }
  {
    std::lock_guard<std::mutex> lock(engine().m);
    // A paint pass replaces what the window showed, so the old records go before the first
    // DrawTextA adds new ones.
    ctl_locked(hWnd)->painted.clear();
  }
  memset(lpPaint, 0, sizeof *lpPaint);
  lpPaint->hdc = dc;
  RECT r{};
  GetClientRect(hWnd, &r);
  lpPaint->rcPaint = r;
  lpPaint->fErase = TRUE;
  return dc;
}

// The DC is removed first and no lock is held when changed() runs, as that function requires.
BOOL EndPaint(HWND hWnd, const PAINTSTRUCT *lpPaint) {
  if (!lpPaint) return FALSE;
  close_dc(lpPaint->hdc);
  changed(hWnd);
  return TRUE;
}

// The rectangle and the erase flag are ignored: the whole window becomes invalid, matching the
// full client area that BeginPaint reports.
BOOL InvalidateRect(HWND hWnd, const RECT *, BOOL) {
  std::lock_guard<std::mutex> lock(plat::user::state().m);
  auto w = plat::user::find_window(hWnd);
  if (!w) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  plat::user::set_invalid_locked(*w, true);
  return TRUE;
}

HDC GetDC(HWND hWnd) { return open_dc(hWnd, false); }

// Returns 1 only if the DC was still open, so a second release of the same handle gives 0.
int ReleaseDC(HWND, HDC hDC) {
  Gdi &g = gdi();
  std::lock_guard<std::mutex> lock(g.m);
  return g.dcs.erase(reinterpret_cast<uintptr_t>(hDC)) ? 1 : 0;
}

int DrawTextA(HDC hdc, LPCSTR lpchText, int cchText, LPRECT lprc, UINT format) {
  if (!lpchText || !lprc) return 0;
  std::string text = cchText < 0 ? std::string(lpchText) : std::string(lpchText, static_cast<size_t>(cchText));
  // The DC and its font are copied out so that g.m is released before engine().m is taken further
  // down.
  DC dc;
  Font font{"", 16, FW_NORMAL, ANSI_CHARSET};
  {
    Gdi &g = gdi();
    std::lock_guard<std::mutex> lock(g.m);
    auto it = g.dcs.find(reinterpret_cast<uintptr_t>(hdc));
    if (it == g.dcs.end()) return 0;
    dc = it->second;
    auto f = g.fonts.find(reinterpret_cast<uintptr_t>(dc.font));
    if (f != g.fonts.end()) font = f->second;
  }
  int height = font.height > 0 ? font.height : 16;
  int lines = count_lines(text, lprc->right - lprc->left, height, format);
  int total = lines * height;
  // Only measures: the bottom edge moves and nothing is recorded. With top 10 and three lines of
  // height 16, bottom becomes 58 and 48 is returned.
  if (format & DT_CALCRECT) {
    lprc->bottom = lprc->top + total;
    return total;
  }
  PlatUiPainted p;
  p.text = text;  // converted for readers by ui_script.cpp
  p.rect = *lprc;
  p.font = font.face;
  p.height = height;
  p.color = dc.color;
  p.format = format;
  {
    std::lock_guard<std::mutex> lock(engine().m);
    ctl_locked(dc.hwnd)->painted.push_back(p);
  }
  // A DC from GetDC has no EndPaint to report its drawing, so the change is announced here, after
  // engine().m is released.
  if (!dc.paint) changed(dc.hwnd);
  return total;
}

// Counts fonts not yet deleted and DCs not yet released, so a steady rise points to a missing
// DeleteObject, ReleaseDC or EndPaint.
DWORD plat_GdiObjectCount() {
  Gdi &g = gdi();
  std::lock_guard<std::mutex> lock(g.m);
  return static_cast<DWORD>(g.fonts.size() + g.dcs.size());
}
