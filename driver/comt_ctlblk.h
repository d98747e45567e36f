// The link's control block and what the driver's own files share: window
// messages, proxy window classes and the helpers of the link.
#pragma once

#include "k7qxcomm.h"

#include <windows.h>
#include <winsock2.h>

#define COMT_CTLBLK_NAME "Varnok_Quelvary_Telephony_Service_Provider_KARETO_K7QXCOMM_Common"

#define COMT_RXBUF_SIZE 4096 // receive buffer of the receive proxy
#define COMT_RX_READ_MAX 2048 // at most this many bytes per receive; less is kept

// The state of the one link of the process. Each field has one writer;
// readers wait for an event or a thread end before they look (the provider's
// address is the exception: see comt_SetTspAddr/comt_TspAddrLen).
typedef struct _K7QXCOMM_CTLBLK {
  HANDLE hInitDone; // set by the send proxy when its set-up has ended
  LONG init_result; // 0 ready, 1 failed
  HANDLE hSendThread;
  HWND hSendWnd;
  LONG snd_code;
  LONG snd_detail;
  HANDLE hRecvThread;
  HWND hRecvWnd;     // 0 when the receive proxy could not be set up
  HANDLE hRecvReady; // set by the receive proxy when its set-up has ended
  LONG rcv_code;
  LONG rcv_detail;
  char pbx_ip[16];
  u_short pbx_port;
  SOCKADDR_IN loop_addr; // the driver's UDP endpoint on 127.0.0.1
  SOCKET tcp_sock;
  BYTE rx_buf[COMT_RXBUF_SIZE];
  DWORD rx_fill;
  LONG sock_timer;
  SOCKADDR_IN tsp_addr; // the provider's link socket, from its first datagram
  LONG tsp_addrlen;     // 0 until the first datagram
  SOCKET udp_sock;
  LONG op_mode;
} K7QXCOMM_CTLBLK;

// Window messages of both proxy windows.
#define K7QXCOMM_WM_FIRSTSENDER 0x600 // the provider's address is known
#define K7QXCOMM_WM_STOP 0x601        // end the thread
#define K7QXCOMM_WM_REPORT 0x602      // wParam code, lParam detail: report to the provider
#define K7QXCOMM_WM_SOCKET 0x603      // socket event in the low word of lParam

#define COMT_SNDPROXY_CLASS "K7QXTSPCOMSNDPROXY"
#define COMT_RCVPROXY_CLASS "K7QXTSPCOMRCVPROXY"
#define COMT_PROXY_TITLE "K7QXCOMRECVPROXY"

// Event log source and record ID of a datagram the send proxy drops.
#define COMT_EVENTSOURCE "TLV_COMT"
#define COMT_EVENTID_DROPPED 0x80000F01

// Thread exit codes.
#define COMT_SNDPROXY_EXIT_OK 16
#define COMT_SNDPROXY_EXIT_SETUP 17
#define COMT_RCVPROXY_EXIT_OK 32
#define COMT_RCVPROXY_EXIT_SETUP 33

// Registry settings of the driver.
#define COMT_REGKEY_COMMON "Software\\Varnok\\Z7ADADI\\K7QXTSP\\Common"
#define COMT_REGKEY_1STPARTY "Software\\Varnok\\Z7ADADI\\K7QXTSP\\1stParty"
#define COMT_SOCKTIMER_DEFAULT 10
#define COMT_MYEXT_SIZE 32

// Control block shared by name (comt_ctlblk.cpp).
int comt_OpenBlock(HANDLE *mapping, K7QXCOMM_CTLBLK **view);
void comt_ReleaseBlock(HANDLE mapping, K7QXCOMM_CTLBLK *view);
void comt_SetTspAddr(K7QXCOMM_CTLBLK *blk, const SOCKADDR_IN *addr, int addrlen);
int comt_TspAddrLen(K7QXCOMM_CTLBLK *blk);

// Settings (comt_settings.cpp).
LONG comt_ReadSockTimer();
LONG comt_ReadOpMode();
int comt_ReadMyExtNumber(char ext[COMT_MYEXT_SIZE]);

// Sockets (comt_socket.cpp).
void comt_CopyPbxIp(char dst[16], const char src[24]);
void comt_CloseSocket(SOCKET s);
int comt_ConnectPbx(SOCKET s, const char *ip, u_short port, LONG sock_timer, K7QXCOMM_ERR *err);
int comt_SendAll(SOCKET s, const BYTE *data, int len, LONG sock_timer);

// Framing (comt_frame.cpp).
#define COMT_FRAME_MAX(payload_len) (2 * (2 + (payload_len)) + 4)
int comt_BuildFrame(const BYTE *payload, int len, BYTE *frame, int frame_size);
int comt_FindFrameEnd(const BYTE *buf, int start, int fill);
int comt_Undouble(const BYTE *in, int len, BYTE *out, int out_size);

// Proxy windows (comt_window.cpp).
HWND comt_CreateProxyWindow(const char *class_name);
void comt_DestroyProxyWindow(HWND hwnd, const char *class_name);

// Proxy threads.
DWORD WINAPI comt_SendProxyThread(LPVOID param);
DWORD WINAPI comt_RecvProxyThread(LPVOID param);
