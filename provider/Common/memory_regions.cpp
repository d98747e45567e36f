// Private memory regions of the provider's tables.
#include "vtsp_memory.h"

int com_GetShereMem(const char *name, DWORD size, LPVOID *addr, HANDLE *hnd, VTSP_ERRCODE *code, DWORD *detail) {
  (void)name;
  *addr = NULL;
  *hnd = NULL;

  HANDLE h = CreateFileMappingA(INVALID_HANDLE_VALUE, NULL, PAGE_READWRITE, 0, size, NULL);
  if (h == NULL) {
    *code = VTSP_ERR_MEM_MAPPING;
    *detail = GetLastError();
    return VTSP_NG;
  }
  LPVOID view = MapViewOfFile(h, FILE_MAP_ALL_ACCESS, 0, 0, 0);
  if (view == NULL) {
    DWORD err = GetLastError();
    CloseHandle(h);
    *code = VTSP_ERR_MEM_VIEW;
    *detail = err;
    return VTSP_NG;
  }
  // A fresh page-file backed mapping reads as zero already. Filling it would
  // make every page resident at once, most of the base table never used.
  *addr = view;
  *hnd = h;
  return VTSP_OK;
}

int com_FreeShereMem_Addr(LPVOID addr, VTSP_ERRCODE *code, DWORD *detail) {
  if (addr != NULL && !UnmapViewOfFile(addr)) {
    *code = VTSP_ERR_MEM_UNMAP;
    *detail = GetLastError();
    return VTSP_NG;
  }
  return VTSP_OK;
}

int com_DelShereMem_AdrHnd(LPVOID addr, HANDLE hnd, VTSP_ERRCODE *code, DWORD *detail) {
  if (addr != NULL && !UnmapViewOfFile(addr)) {
    *code = VTSP_ERR_MEM_UNMAP;
    *detail = GetLastError();
    return VTSP_NG;
  }
  if (hnd != NULL && !CloseHandle(hnd)) {
    *code = VTSP_ERR_MEM_CLOSE;
    *detail = GetLastError();
    return VTSP_NG;
  }
  return VTSP_OK;
}
