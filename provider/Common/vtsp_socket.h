// The provider's UDP sockets on the local machine: the link socket towards
// the driver, the request socket and the senders towards it.
#pragma once

#include <winsock2.h>

#include "vtsp_defs.h"

#define VTSP_LINKSOCK_RCVBUF 4098      // link socket's receive buffer
#define VTSP_REQSOCK_RCVBUF 1790208    // request socket: 1,728 records of 1,036 bytes

// The link socket: non-blocking, not bound, not connected (ip and port only
// identify it in traces).
int com_SetSendSock(const char *ip, WORD port, SOCKET *sock, VTSP_ERRCODE *code, DWORD *detail);

// The request socket, bound to the first address of host on a port the
// system chooses; *port is that port in host order.
int com_SetDohoRcvSock(const char *host, WORD *port, SOCKET *sock, VTSP_ERRCODE *code, DWORD *detail);

// A sender towards host:port (broadcast allowed); *addr is the 16-byte
// destination for sendto.
int com_SetDohoSendSock(const char *host, WORD port, SOCKET *sock, SOCKADDR_IN *addr, VTSP_ERRCODE *code,
                        DWORD *detail);

// Shuts both directions down and closes the socket. The socket is closed
// even when the shutdown fails (the failure is still reported).
int com_EndSock(SOCKET sock, VTSP_ERRCODE *code, DWORD *detail);
