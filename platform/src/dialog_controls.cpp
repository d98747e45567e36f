// Buttons, static texts and edits: their state, what a click or typing does
// to them, and the notifications they send their dialog, in Windows' order.
#include "internal/dialogs.h"
#include "win32/text.h"

#include <cstring>

namespace plat {
namespace ui {

namespace {

// Text messages change what a person sees.
LRESULT text_default(HWND h, UINT msg, WPARAM wParam, LPARAM lParam) {
  // The text is stored before the change is announced, so whoever reacts to it reads the new text.
  LRESULT r = DefWindowProcA(h, msg, wParam, lParam);
  if (msg == WM_SETTEXT) changed(h);
  return r;
}

DWORD button_type(HWND h) { return win_info(h).style & BS_TYPEMASK; }

// The automatic radio buttons of h's group: from the nearest WS_GROUP at or
// before h up to the next WS_GROUP.
std::vector<HWND> radio_group(HWND h) {
  // With siblings A (WS_GROUP), B, C (WS_GROUP), D, a call for B steps back to A and stops at C.
  // Without a WS_GROUP before h, the group starts at the first sibling.
  std::vector<HWND> sibs = children_of(win_info(h).parent);
  size_t me = 0;
  for (size_t i = 0; i < sibs.size(); ++i)
    if (sibs[i] == h) me = i;
  size_t first = me;
  while (first > 0 && !(win_info(sibs[first]).style & WS_GROUP)) --first;
  std::vector<HWND> out;
  for (size_t i = first; i < sibs.size(); ++i) {
    if (i > first && (win_info(sibs[i]).style & WS_GROUP)) break;
    // Both radio types are listed; clicked unchecks just the automatic ones.
    if (button_type(sibs[i]) == BS_AUTORADIOBUTTON || button_type(sibs[i]) == BS_RADIOBUTTON) out.push_back(sibs[i]);
  }
  return out;
}

// The comparison and the store share one lock, but changed is called after it is released, and
// only if the value differs.
void set_check(HWND h, int check) {
  bool diff = false;
  {
    std::lock_guard<std::mutex> lock(engine().m);
    auto c = ctl_locked(h);
    diff = c->check != check;
    c->check = check;
  }
  if (diff) changed(h);
}

int get_check(HWND h) {
  auto c = find_ctl(h);
  return c ? c->check : 0;
}

// A completed click: the automatic buttons change state, then the dialog
// hears BN_CLICKED.
void clicked(HWND h) {
  DWORD type = button_type(h);
  if (type == BS_GROUPBOX) return;
  if (type == BS_AUTOCHECKBOX) set_check(h, get_check(h) == BST_CHECKED ? BST_UNCHECKED : BST_CHECKED);
  // Cycles through unchecked 0, checked 1 and indeterminate 2, then back to 0.
  if (type == BS_AUTO3STATE) set_check(h, (get_check(h) + 1) % 3);
  if (type == BS_AUTORADIOBUTTON) {
    for (HWND r : radio_group(h))
      if (r != h && button_type(r) == BS_AUTORADIOBUTTON) set_check(r, BST_UNCHECKED);
    set_check(h, BST_CHECKED);
  }
  // Sent last, so that a handler asking IsDlgButtonChecked gets the new state. Types that aren't
  // automatic keep their state and leave the change to the dialog.
  notify_command(h, BN_CLICKED);
}

bool is_dbcs_lead(unsigned char c) {
  return GetACP() == 932 && ((c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xFC));
}

// Removes the last character of text in the ANSI code page.
void erase_last(std::string &text) {
  if (text.empty()) return;
  if (GetACP() == 932) {
    // The scan has to start at the front: in code page 932 a second byte can have the same value
    // as a lead byte, so the end alone doesn't show where a character begins. For 41 82 A0, last
    // ends at 1 and both bytes of the pair go. A lead byte with nothing after it counts as one
    // character.
    size_t i = 0, last = 0;
    while (i < text.size()) {
      last = i;
      i += is_dbcs_lead(static_cast<unsigned char>(text[i])) && i + 1 < text.size() ? 2 : 1;
    }
    text.resize(last);
    return;
  }
  // In UTF-8 this steps back over continuation bytes to the first byte: for 61 E3 81 82, n goes
  // from 3 to 1 and "a" remains. In other code pages one byte is removed.
  size_t n = text.size() - 1;
  if (GetACP() == CP_UTF8)
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  text.resize(n);
}

} // namespace

LRESULT CALLBACK button_wndproc(HWND h, UINT msg, WPARAM wParam, LPARAM lParam) {
  switch (msg) {
  case WM_CREATE:
    ctl_created(h, PLAT_UI_BUTTON, lParam);
    return 0;
  case WM_LBUTTONDOWN:
  case WM_LBUTTONDBLCLK: {
    // A pressed push button takes the focus (so Enter presses it again).
    if (button_type(h) != BS_GROUPBOX) SetFocus(h);
    // Locked only after SetFocus has returned, because SetFocus takes the same mutex.
    std::lock_guard<std::mutex> lock(engine().m);
    ctl_locked(h)->pressed = true;
    return 0;
  }
  case WM_LBUTTONUP: {
    bool was;
    {
      std::lock_guard<std::mutex> lock(engine().m);
      auto c = ctl_locked(h);
      was = c->pressed;
      c->pressed = false;
    }
    // A release counts as a click only after a press on this button, and runs outside the lock
    // because clicked takes it again and sends messages.
    if (was) clicked(h);
    return 0;
  }
  case WM_KEYDOWN:
    if (wParam == VK_SPACE) clicked(h);
    return 0;
  case BM_CLICK:
    clicked(h);
    return 0;
  case BM_GETCHECK:
    return get_check(h);
  case BM_SETCHECK:
    set_check(h, static_cast<int>(wParam));
    return 0;
  case BM_GETSTATE: {
    auto c = find_ctl(h);
    // The check state is in the low bits with the pressed bit added: checked and held down gives 1
    // | 4 = 5.
    return c ? (c->check | (c->pressed ? 0x0004 : 0)) : 0;
  }
  case BM_SETSTYLE: {
    DWORD style = win_info(h).style;
    // Sets the new type bits and clears just the old ones the new type lacks. From 3 to 9, it sets
    // 9 and clears 2; style bits outside BS_TYPEMASK stay.
    set_style_bits(h, static_cast<DWORD>(wParam) & BS_TYPEMASK, (style & BS_TYPEMASK) & ~static_cast<DWORD>(wParam));
    return 0;
  }
  default:
    return text_default(h, msg, wParam, lParam);
  }
}

LRESULT CALLBACK static_wndproc(HWND h, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == WM_CREATE) {
    ctl_created(h, PLAT_UI_STATIC, lParam);
    return 0;
  }
  return text_default(h, msg, wParam, lParam);
}

// The text is the window's own text, and the selection is either all of it or nothing. There is no
// caret position: typing appends and Backspace removes from the end.
LRESULT CALLBACK edit_wndproc(HWND h, UINT msg, WPARAM wParam, LPARAM lParam) {
  switch (msg) {
  case WM_CREATE:
    ctl_created(h, PLAT_UI_EDIT, lParam);
    return 0;
  case WM_SETTEXT: {
    LRESULT r = text_default(h, msg, wParam, lParam);
    // A single-line edit tells its dialog of every change, the program's too.
    if (!(win_info(h).style & ES_MULTILINE)) notify_command(h, EN_CHANGE);
    return r;
  }
  case WM_CHAR: {
    WinInfo i = win_info(h);
    if (i.style & ES_READONLY) return 0;
    std::string text = i.text;
    bool sel = false;
    UINT limit;
    {
      std::lock_guard<std::mutex> lock(engine().m);
      auto c = ctl_locked(h);
      sel = c->select_all;
      c->select_all = false;
      limit = c->limit;
    }
    // Typing over a selection replaces the whole text. This works on a copy, so a character
    // refused below leaves the window's text alone.
    if (sel) text.clear();
    if (wParam == VK_BACK) {
      if (!sel) erase_last(text);
    } else if (wParam == VK_RETURN || wParam == VK_TAB || wParam == VK_ESCAPE) {
      return 0;
    } else {
      // One character: up to four bytes, the first in the highest one used.
      char bytes[4];
      int n = 0;
      // Leading zero bytes are skipped: 0x41 gives one byte, 0x82A0 the two bytes 82 A0. Once a
      // byte is stored, later zeros are kept.
      for (int shift = 24; shift >= 0; shift -= 8) {
        unsigned char b = static_cast<unsigned char>((wParam >> shift) & 0xFF);
        if (b || n || shift == 0) bytes[n++] = static_cast<char>(b);
      }
      if ((i.style & ES_NUMBER) && !(n == 1 && bytes[0] >= '0' && bytes[0] <= '9')) return 0;
      // The limit counts bytes, and a character is refused whole rather than split: 3 bytes of
      // text plus a 2-byte character exceed a limit of 4.
      if (text.size() + static_cast<size_t>(n) > limit) {
        notify_command(h, EN_MAXTEXT);
        return 0;
      }
      if (i.style & ES_UPPERCASE && n == 1 && bytes[0] >= 'a' && bytes[0] <= 'z') bytes[0] = static_cast<char>(bytes[0] - 32);
      text.append(bytes, static_cast<size_t>(n));
    }
    // Backspace in an empty edit changes nothing, so the dialog isn't notified.
    if (text == i.text) return 0;
    // Stored without WM_SETTEXT, whose handler above would send an EN_CHANGE of its own. The text
    // is in place before either notification, so handlers read the new value.
    set_window_text_raw(h, text);
    notify_command(h, EN_UPDATE);
    notify_command(h, EN_CHANGE);
    return 0;
  }
  case WM_LBUTTONDOWN:
    SetFocus(h);
    return 0;
  case WM_KEYDOWN:
    // Without a caret, Delete has an effect only when the whole text is selected.
    if (wParam == 0x2E /* VK_DELETE */) {
      bool sel;
      {
        std::lock_guard<std::mutex> lock(engine().m);
        auto c = ctl_locked(h);
        sel = c->select_all;
        c->select_all = false;
      }
      if (sel && !win_info(h).text.empty() && !(win_info(h).style & ES_READONLY)) {
        set_window_text_raw(h, "");
        notify_command(h, EN_UPDATE);
        notify_command(h, EN_CHANGE);
      }
    }
    return 0;
  case EM_SETSEL: {
    std::lock_guard<std::mutex> lock(engine().m);
    // A range from 0 to -1, or from 0 to 32767 or more, counts as the whole text; other ranges
    // drop the selection.
    ctl_locked(h)->select_all = (wParam == 0 && (lParam == -1 || static_cast<LONG_PTR>(lParam) >= 0x7FFF));
    return 0;
  }
  case EM_LIMITTEXT: {
    std::lock_guard<std::mutex> lock(engine().m);
    // Zero asks for the largest limit. Text already longer than a new limit isn't cut.
    ctl_locked(h)->limit = wParam ? static_cast<UINT>(wParam) : 0x7FFFFFFE;
    return 0;
  }
  case EM_GETLIMITTEXT: {
    auto c = find_ctl(h);
    return c ? c->limit : 0;
  }
  // Blocks typing and Delete; the program can still set the text with WM_SETTEXT.
  case EM_SETREADONLY:
    if (wParam) set_style_bits(h, ES_READONLY, 0);
    else set_style_bits(h, 0, ES_READONLY);
    return TRUE;
  default:
    return text_default(h, msg, wParam, lParam);
  }
}

} // namespace ui
} // namespace plat
