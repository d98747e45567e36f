// The PBX link driver TLV_COMT as its users see it: the three entry points
// (bound by name at run time), their records, the datagrams exchanged with
// the driver's loopback endpoint, and the driver's error codes.
#pragma once

#include <winsock2.h>

// Name under which the library is loaded from the system directory.
#define K7QXCOMM_DLLNAME "TLV_COMT.DLL"

#if defined(__GNUC__)
#define K7QXCOMM_API __attribute__((visibility("default")))
#else
#define K7QXCOMM_API
#endif

// Input of K7QX_COMM_enumDevices and K7QX_COMM_init.
typedef struct _K7QXCOMM_PBXADDR {
  char pbx_ipaddr[24]; // IPv4 address in dotted text, NUL-terminated
  DWORD pbx_port;      // low 16 bits: the PBX's TCP port
} K7QXCOMM_PBXADDR;

// Output of K7QX_COMM_enumDevices: each count zero-extended from 16 bits.
typedef struct _K7QXCOMM_DEVCOUNTS {
  LONG ext_count;   // extensions ("D" kind 0)
  LONG trunk_count; // trunks ("D" kind 1)
  LONG vext_count;  // virtual extensions ("D" kind 5)
} K7QXCOMM_DEVCOUNTS;

// Error pair of both set-up exports; valid only after a failure.
typedef struct _K7QXCOMM_ERR {
  LONG code;
  LONG detail;
} K7QXCOMM_ERR;

// Commands of K7QXCOMM_SENDDG.
#define K7QXCOMM_CMD_SEND 0 // frame the payload and send it to the PBX

// Largest payload one datagram to the driver can carry; the driver reads at
// most K7QXCOMM_SENDDG_MAX bytes of a datagram.
#define K7QXCOMM_SENDDG_PAYLOAD 256
#define K7QXCOMM_SENDDG_MAX (8 + K7QXCOMM_SENDDG_PAYLOAD)

// One datagram from the provider to the driver's loopback endpoint. The two
// words are little-endian; only the low 16 bits of the length are used.
typedef struct _K7QXCOMM_SENDDG {
  DWORD command;
  DWORD length;
  BYTE payload[K7QXCOMM_SENDDG_PAYLOAD]; // kind letter first
} K7QXCOMM_SENDDG;

// Outer form of every datagram from the driver to the provider.
#define K7QXCOMM_DG_STX 0x02
#define K7QXCOMM_DG_ETX 0x03

// Largest undoubled frame content (length field and payload) forwarded.
#define K7QXCOMM_RECV_CONTENT_MAX 512
#define K7QXCOMM_RECVDG_MAX (K7QXCOMM_RECV_CONTENT_MAX + 6)

// One PBX frame as forwarded to the provider: 0x02, four 0xFF, the frame's
// length field as sent, the undoubled payload, 0x03. data[] holds the
// payload followed by the closing 0x03.
typedef struct _K7QXCOMM_RECVDG {
  BYTE stx;       // 0x02
  BYTE marker[4]; // 0xFF 0xFF 0xFF 0xFF
  BYTE length[2]; // payload length, low byte first
  BYTE data[K7QXCOMM_RECV_CONTENT_MAX - 2 + 1];
} K7QXCOMM_RECVDG;

#define K7QXCOMM_STATUS_KIND 0xF1
#define K7QXCOMM_STATUS_SUBCODE 0x01

// A link error reported to the provider (18 bytes).
typedef struct _K7QXCOMM_STATUSDG {
  BYTE stx;       // 0x02
  BYTE marker[4]; // 0xFF 0xFF 0xFF 0xFF
  BYTE length[2]; // 0x0A 0x00
  BYTE kind;      // 0xF1
  BYTE subcode;   // 0x01
  BYTE code[4];   // low byte first
  BYTE detail[4]; // low byte first
  BYTE etx;       // 0x03
} K7QXCOMM_STATUSDG;

// Error codes (K7QXCOMM_ERR.code and the status datagram's code). Codes that
// fit the provider's error catalogue use its numbering.
#define K7QXCOMM_ERR_RUNNING 2          // detail 1: a link runs already
#define K7QXCOMM_ERR_CTLBLK 7           // the control block could not be made
#define K7QXCOMM_ERR_SOCKET 0x0202      // socket, or PBX unreachable (detail 0)
#define K7QXCOMM_ERR_BIND 0x0205        // the UDP socket could not be bound
#define K7QXCOMM_ERR_SEND 0x0206        // a frame could not be sent; detail 1: no MyExtNumber
#define K7QXCOMM_ERR_RECV 0x0207        // waiting for / reading from the PBX failed
#define K7QXCOMM_ERR_SOCKOPT 0x020A     // a socket option or address failed
#define K7QXCOMM_ERR_EVENT 0x0402       // an event could not be made or waited for
#define K7QXCOMM_ERR_THREAD 0x0601      // a proxy thread could not be started
#define K7QXCOMM_ERR_ANSWERKIND 0x6003  // detail: the kind byte of the answer
#define K7QXCOMM_ERR_ANSWERSUB 0x6004   // detail: the sub-code byte of the answer
#define K7QXCOMM_ERR_LOGIN 0x8000       // + refusal reason of the first-party log-in
#define K7QXCOMM_ERR_UDPSIDE 0xE000     // send proxy: window, selection or UDP receive
#define K7QXCOMM_ERR_UDPCLOSED 0xE004   // detail 3: the UDP socket closed
#define K7QXCOMM_ERR_RCVSIDE 0xF000     // receive side; detail 7: receive proxy not up
#define K7QXCOMM_ERR_TCPCLOSED 0xF004   // detail 3: the PBX closed the connection
#define K7QXCOMM_ERR_JUNK 0xFFFFFFFF    // detail: bytes skipped before a frame start

// K7QX_COMM_init's result when the wait for the send proxy's set-up failed.
#define K7QXCOMM_INIT_WAITFAILED 10000

extern "C" {
// Counts the PBX's devices over a short connection of its own. 0: counts
// filled; 1: failure, error pair filled.
K7QXCOMM_API int WINAPI K7QX_COMM_enumDevices(const K7QXCOMM_PBXADDR *addr, K7QXCOMM_DEVCOUNTS *counts,
                                              K7QXCOMM_ERR *err);
// Opens the lasting link. 0: running, *endpoint holds the driver's loopback
// UDP endpoint; 1: failure with the error pair filled; 10000: the wait for
// the set-up failed.
K7QXCOMM_API int WINAPI K7QX_COMM_init(const K7QXCOMM_PBXADDR *addr, struct sockaddr_in *endpoint,
                                       K7QXCOMM_ERR *err);
// Ends the link if one runs; always 0.
K7QXCOMM_API int WINAPI K7QX_COMM_shutdown(void);
}

// Types of the entry points for binding by name.
typedef int(WINAPI *K7QXCOMM_ENUMDEVICES_FN)(const K7QXCOMM_PBXADDR *, K7QXCOMM_DEVCOUNTS *, K7QXCOMM_ERR *);
typedef int(WINAPI *K7QXCOMM_INIT_FN)(const K7QXCOMM_PBXADDR *, struct sockaddr_in *, K7QXCOMM_ERR *);
typedef int(WINAPI *K7QXCOMM_SHUTDOWN_FN)(void);

static_assert(sizeof(K7QXCOMM_PBXADDR) == 28);
static_assert(sizeof(K7QXCOMM_DEVCOUNTS) == 12);
static_assert(sizeof(K7QXCOMM_ERR) == 8);
static_assert(sizeof(K7QXCOMM_SENDDG) == K7QXCOMM_SENDDG_MAX);
static_assert(sizeof(K7QXCOMM_RECVDG) == K7QXCOMM_RECVDG_MAX);
static_assert(sizeof(K7QXCOMM_STATUSDG) == 18);
