// A module's resource table: dialog templates and strings, found through the
// module handle as the module's one exported table.
#include "internal/dialogs.h"
#include "plat/resources.h"
#include "win32/errors.h"
#include "win32/kernel.h"

#include <dlfcn.h>
#include <link.h>

#include <cstring>

#ifndef ERROR_RESOURCE_DATA_NOT_FOUND
#define ERROR_RESOURCE_DATA_NOT_FOUND 1812L
#endif
#ifndef ERROR_RESOURCE_TYPE_NOT_FOUND
#define ERROR_RESOURCE_TYPE_NOT_FOUND 1813L
#endif
#ifndef ERROR_RESOURCE_NAME_NOT_FOUND
#define ERROR_RESOURCE_NAME_NOT_FOUND 1814L
#endif

// A null instance means the main program. On success the caller's last error is put back, whatever
// the lookup did to it.
const TLV_RESOURCEDIR *plat_ModuleResources(HINSTANCE hInstance) {
  HMODULE module = hInstance ? hInstance : GetModuleHandleA(nullptr);
  DWORD saved = GetLastError();
  auto *table = reinterpret_cast<const TLV_RESOURCEDIR *>(GetProcAddress(module, TLV_RESOURCES_EXPORT));
  if (!table) {
    SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
    return nullptr;
  }
  SetLastError(saved);
  return table;
}

int LoadStringA(HINSTANCE hInstance, UINT uID, LPSTR lpBuffer, int cchBufferMax) {
  if (!lpBuffer) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const TLV_RESOURCEDIR *res = plat_ModuleResources(hInstance);
  if (!res) return 0;
  // The first entry with the id wins.
  for (DWORD i = 0; i < res->nstrings; ++i) {
    if (res->strings[i].id != uID) continue;
    std::string text = plat::ui::to_acp(res->strings[i].text);
    // Tested before the subtraction below: a size of 0 would become -1 and, as size_t, a huge
    // limit.
    if (cchBufferMax <= 0) return 0;
    // Leaves room for the terminator: "Hello" into a buffer of 4 stores "Hel" and returns 3.
    size_t n = std::min(text.size(), static_cast<size_t>(cchBufferMax - 1));
    memcpy(lpBuffer, text.data(), n);
    lpBuffer[n] = '\0';
    return static_cast<int>(n);
  }
  SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
  if (cchBufferMax > 0) lpBuffer[0] = '\0';
  return 0;
}

namespace plat {
namespace ui {

// Fills the layout only once a template matches; on failure it is left as it was and the last
// error says why.
bool layout_from_resource(HINSTANCE instance, LPCSTR name, DialogLayout *layout) {
  if (!IS_INTRESOURCE(name)) {
    // Templates are numbered in this system; named ones do not exist.
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return false;
  }
  const TLV_RESOURCEDIR *res = plat_ModuleResources(instance);
  if (!res) return false;
  // The pointer carries a number, not an address; IS_INTRESOURCE has established that it fits 16
  // bits.
  WORD id = static_cast<WORD>(reinterpret_cast<ULONG_PTR>(name));
  for (DWORD i = 0; i < res->ndialogs; ++i) {
    const TLV_DLGTEMPLATE &t = res->dialogs[i];
    if (t.id != id) continue;
    layout->instance = instance;
    layout->style = t.style;
    layout->caption = to_acp(t.caption);
    layout->font = t.font ? t.font : "";
    // A template without a point size gets 8.
    layout->point_size = t.point_size ? t.point_size : 8;
    layout->x = t.x;
    layout->y = t.y;
    layout->cx = t.cx;
    layout->cy = t.cy;
    // A layout used before must not keep its old controls.
    layout->items.clear();
    for (WORD k = 0; k < t.count; ++k) {
      const TLV_DLGITEM &it = t.items[k];
      // An item that names no class becomes a STATIC. Captions and item texts are converted to the
      // ANSI code page here, once.
      layout->items.push_back(
          DialogLayout::Item{it.cls ? it.cls : "STATIC", it.id, to_acp(it.text), it.style, it.x, it.y, it.cx, it.cy});
    }
    return true;
  }
  SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
  return false;
}

} // namespace ui
} // namespace plat
