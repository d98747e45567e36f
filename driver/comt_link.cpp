// K7QX_COMM_init and K7QX_COMM_shutdown: the one lasting link of the process.
#include "comt_ctlblk.h"

// The exports' view of the control block and its mapping; a view means that
// a link is running.
static K7QXCOMM_CTLBLK *G_comt_view = NULL;
static HANDLE G_comt_mapping = NULL;

static void comt_InitError(K7QXCOMM_ERR *err, LONG code, LONG detail)
{
  err->code = code;
  err->detail = detail;
}

int WINAPI K7QX_COMM_init(const K7QXCOMM_PBXADDR *addr, struct sockaddr_in *endpoint, K7QXCOMM_ERR *err)
{
  if (G_comt_view != NULL) {
    comt_InitError(err, K7QXCOMM_ERR_RUNNING, 1);
    return 1;
  }

  HANDLE mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, NULL, PAGE_READWRITE, 0, sizeof(K7QXCOMM_CTLBLK),
                                      COMT_CTLBLK_NAME);
  if (mapping == NULL) {
    comt_InitError(err, K7QXCOMM_ERR_CTLBLK, (LONG)GetLastError());
    return 1;
  }
  if (GetLastError() == ERROR_ALREADY_EXISTS) {
    // A proxy of an earlier link still holds the block: starting over it
    // would pull the ground from under that thread.
    CloseHandle(mapping);
    comt_InitError(err, K7QXCOMM_ERR_CTLBLK, ERROR_ALREADY_EXISTS);
    return 1;
  }
  K7QXCOMM_CTLBLK *blk = (K7QXCOMM_CTLBLK *)MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, 0);
  if (blk == NULL) {
    comt_InitError(err, K7QXCOMM_ERR_CTLBLK, (LONG)GetLastError());
    CloseHandle(mapping);
    return 1;
  }
  blk->tcp_sock = INVALID_SOCKET;
  blk->udp_sock = INVALID_SOCKET;

  blk->hInitDone = NULL;
  blk->init_result = 1;
  blk->hInitDone = CreateEventA(NULL, TRUE, FALSE, NULL);
  if (blk->hInitDone == NULL) {
    comt_InitError(err, K7QXCOMM_ERR_EVENT, (LONG)GetLastError());
    comt_ReleaseBlock(mapping, blk);
    return 1;
  }

  blk->sock_timer = comt_ReadSockTimer();
  blk->op_mode = comt_ReadOpMode();
  comt_CopyPbxIp(blk->pbx_ip, addr->pbx_ipaddr);
  blk->pbx_port = (u_short)(addr->pbx_port & 0xFFFF);

  blk->hSendThread = CreateThread(NULL, 0, comt_SendProxyThread, blk, 0, NULL);
  if (blk->hSendThread == NULL) {
    comt_InitError(err, K7QXCOMM_ERR_THREAD, (LONG)GetLastError());
    CloseHandle(blk->hInitDone);
    comt_ReleaseBlock(mapping, blk);
    return 1;
  }

  if (WaitForSingleObject(blk->hInitDone, INFINITE) != WAIT_OBJECT_0) {
    comt_InitError(err, K7QXCOMM_ERR_EVENT, (LONG)GetLastError());
    CloseHandle(blk->hInitDone);
    comt_ReleaseBlock(mapping, blk);
    return K7QXCOMM_INIT_WAITFAILED;
  }

  if (blk->init_result == 0) {
    memcpy(endpoint, &blk->loop_addr, sizeof(blk->loop_addr));
    CloseHandle(blk->hInitDone);
    blk->hInitDone = NULL;
    G_comt_view = blk;
    G_comt_mapping = mapping;
    return 0;
  }

  // A receive proxy that failed reports its own pair; one that simply did
  // not come up left it empty, and then the send side's {0xF000, 7} says so.
  if (blk->snd_code == (LONG)K7QXCOMM_ERR_RCVSIDE && blk->rcv_code != 0)
    comt_InitError(err, blk->rcv_code, blk->rcv_detail);
  else
    comt_InitError(err, blk->snd_code, blk->snd_detail);
  WaitForSingleObject(blk->hSendThread, INFINITE);
  CloseHandle(blk->hSendThread);
  CloseHandle(blk->hInitDone);
  comt_ReleaseBlock(mapping, blk);
  return 1;
}

int WINAPI K7QX_COMM_shutdown(void)
{
  if (G_comt_view == NULL)
    return 0;
  K7QXCOMM_CTLBLK *blk = G_comt_view;
  if (blk->hSendWnd != NULL)
    PostMessageA(blk->hSendWnd, K7QXCOMM_WM_STOP, 0, 0);
  if (blk->hSendThread != NULL) {
    WaitForSingleObject(blk->hSendThread, INFINITE);
    CloseHandle(blk->hSendThread);
    blk->hSendThread = NULL;
  }
  comt_ReleaseBlock(G_comt_mapping, blk);
  G_comt_view = NULL;
  G_comt_mapping = NULL;
  return 0;
}
