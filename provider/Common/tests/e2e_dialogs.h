// The provider's talk/drop dialog as the end-to-end tests use it: found on
// screen, and its buttons clicked only once a person could click them. The
// dialog hears of the call's progress after TAPI does (its notices reach it
// through TAPI), so a test that clicks as soon as the line has changed state
// can meet a button not yet enabled.
#pragma once

#include <windows.h>

#include "plat/ui.h"

namespace tsp_e2e {

// The talk/drop dialog on screen (its Talk button is control 1019), or
// nullptr when none shows within ms milliseconds.
inline HWND TalkDropDialog(DWORD ms) {
  HWND found = nullptr;
  plat_UiWaitUntil(
      [&] {
        for (HWND w : plat_UiTopWindows()) {
          PlatUiWindow r;
          if (plat_UiRead(w, &r) && r.visible && plat_UiControl(w, 1019) != nullptr) found = w;
        }
        return found != nullptr;
      },
      ms);
  return found;
}

// true once control id of dlg shows and is enabled; false when ms pass first.
inline bool DialogControlUsable(HWND dlg, int id, DWORD ms) {
  return plat_UiWaitUntil(
      [&] {
        PlatUiWindow r;
        return plat_UiRead(plat_UiControl(dlg, id), &r) && r.visible && r.enabled;
      },
      ms);
}

}  // namespace tsp_e2e
