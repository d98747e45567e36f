// The control block: one named mapping per process; each proxy thread maps a
// view of its own.
#include "comt_ctlblk.h"

#include <win32/version.h>

#include <atomic>

// The driver's version, read by the provider's configuration dialog.
TLV_FILE_VERSION("1.0.0.1", "TLV-COMT");

// Opens the block by name with write access and maps a view of it.
int comt_OpenBlock(HANDLE *mapping, K7QXCOMM_CTLBLK **view)
{
  *mapping = OpenFileMappingA(FILE_MAP_WRITE, FALSE, COMT_CTLBLK_NAME);
  *view = NULL;
  if (*mapping == NULL)
    return -1;
  *view = (K7QXCOMM_CTLBLK *)MapViewOfFile(*mapping, FILE_MAP_WRITE, 0, 0, 0);
  if (*view == NULL) {
    CloseHandle(*mapping);
    *mapping = NULL;
    return -1;
  }
  return 0;
}

void comt_ReleaseBlock(HANDLE mapping, K7QXCOMM_CTLBLK *view)
{
  if (view != NULL)
    UnmapViewOfFile(view);
  if (mapping != NULL)
    CloseHandle(mapping);
}

// The provider's address is written once by the send proxy while the receive
// proxy may be reading: the length is published last, so a reader that sees
// it non-zero also sees the address.
void comt_SetTspAddr(K7QXCOMM_CTLBLK *blk, const SOCKADDR_IN *addr, int addrlen)
{
  memcpy(&blk->tsp_addr, addr, sizeof(blk->tsp_addr));
  std::atomic_ref<LONG>(blk->tsp_addrlen).store(addrlen, std::memory_order_release);
}

int comt_TspAddrLen(K7QXCOMM_CTLBLK *blk)
{
  return std::atomic_ref<LONG>(blk->tsp_addrlen).load(std::memory_order_acquire);
}
