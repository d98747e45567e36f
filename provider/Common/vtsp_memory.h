// Private memory regions: anonymous, zero-filled, read-write file mappings
// held by their owner as an (address, handle) pair.
#pragma once

#include "vtsp_defs.h"

typedef struct {
  LPVOID addr;  // start of the view; NULL when the region does not exist
  HANDLE hnd;   // the mapping object; NULL when the region does not exist
} VTSP_MEMREGION;

// Makes a zero-filled region of size bytes. On failure both outputs are NULL.
// The name only identifies the region in traces.
int com_GetShereMem(const char *name, DWORD size, LPVOID *addr, HANDLE *hnd, VTSP_ERRCODE *code, DWORD *detail);

// Removes the view only; the mapping handle stays open.
int com_FreeShereMem_Addr(LPVOID addr, VTSP_ERRCODE *code, DWORD *detail);

// Removes the view (when addr is not NULL), then closes the handle (when not
// NULL). A failed unmap leaves the handle open.
int com_DelShereMem_AdrHnd(LPVOID addr, HANDLE hnd, VTSP_ERRCODE *code, DWORD *detail);
