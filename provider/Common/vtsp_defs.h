// Constants and small types shared by every part of the provider TLV_TSP:
// error codes, states, lock and event names, sizes and return conventions.
//
// Constants are macros on purpose: a header of another component may repeat
// one with the same value without a clash.
#pragma once

#include <windows.h>

#include <atomic>

// A word that one thread writes and another reads without a lock is a
// std::atomic of its plain type: same size and alignment, so a record that
// holds one keeps its layout, and lock-free, so it hides no lock.
#define VTSP_SHARED_WORD_OK(type)                                                               \
  static_assert(sizeof(std::atomic<type>) == sizeof(type) && alignof(std::atomic<type>) == alignof(type) && \
                std::atomic<type>::is_always_lock_free)
VTSP_SHARED_WORD_OK(DWORD);
VTSP_SHARED_WORD_OK(LONG);
VTSP_SHARED_WORD_OK(LONGLONG);
VTSP_SHARED_WORD_OK(HANDLE);

// ---------------------------------------------------------------------------
// Return conventions of the internal routines
// ---------------------------------------------------------------------------
#define VTSP_OK 0       // success
#define VTSP_NG (-1)    // failure, code and detail in the out-values
#define VTSP_INUSE 3    // in use by the other side
#define VTSP_TIMEOUT 4  // timed out (lock waits)

// ---------------------------------------------------------------------------
// Error codes: step * 0x10000 + category * 0x100 + item
// ---------------------------------------------------------------------------
typedef DWORD VTSP_ERRCODE;

// The pair that some routines fill instead of two separate out-values.
typedef struct {
  VTSP_ERRCODE code;
  DWORD detail;
} VTSP_ERRPAIR;

#define VTSP_ERRCODE_MAKE(step, cat, item) \
  ((VTSP_ERRCODE)(((DWORD)(step) << 16) + ((DWORD)(cat) << 8) + (DWORD)(item)))
#define VTSP_ERRSTEP(code) (((DWORD)(code) >> 16) & 0xFFFF)
#define VTSP_ERRCAT(code) (((DWORD)(code) >> 8) & 0xFF)
#define VTSP_ERRITEM(code) ((DWORD)(code) & 0xFF)

// Progress value of the delete counterparts of multi-step builders: undo
// everything and carry on past single failures.
#define VTSP_PROGRESS_ALL 0xFF0000

// Categories (the category byte)
#define VTSP_ERRCAT_SHAREMEM 0x01   // memory regions
#define VTSP_ERRCAT_SOCKET 0x02     // sockets
#define VTSP_ERRCAT_SEMAPHORE 0x03  // locks
#define VTSP_ERRCAT_EVENT 0x04      // events
#define VTSP_ERRCAT_FILE 0x05       // files
#define VTSP_ERRCAT_THREAD 0x06     // threads
#define VTSP_ERRCAT_TABLE 0x07      // table reference
#define VTSP_ERRCAT_TELEGRAM 0x08   // frames
#define VTSP_ERRCAT_STATUS 0x09     // status
#define VTSP_ERRCAT_SYSSTATUS 0x10  // system status
#define VTSP_ERRCAT_TAPI 0x20       // TAPI
#define VTSP_ERRCAT_INSIDE 0x30     // provider inside control
#define VTSP_ERRCAT_REQTHREAD 0x40  // request thread
#define VTSP_ERRCAT_EVTTHREAD 0x50  // event receive thread
#define VTSP_ERRCAT_PBXDATA 0x60    // PBX receive data
#define VTSP_ERRCAT_REGISTRY 0x70   // registry
#define VTSP_ERRCAT_EXTCHECK 0x80   // extension-number check

// Codes used by the common services (category * 0x100 + item)
#define VTSP_ERR_MEM_MAPPING 0x0101     // mapping object not made
#define VTSP_ERR_MEM_VIEW 0x0102        // view not mapped
#define VTSP_ERR_MEM_OPEN 0x0103
#define VTSP_ERR_MEM_UNMAP 0x0104       // view not removed
#define VTSP_ERR_MEM_CLOSE 0x0105       // handle not closed
#define VTSP_ERR_MEM_EXIST 0x0106
#define VTSP_ERR_SOCK_STARTUP 0x0201
#define VTSP_ERR_SOCK_MAKE 0x0202
#define VTSP_ERR_SOCK_GETNAME 0x0203
#define VTSP_ERR_SOCK_GETADDR 0x0204
#define VTSP_ERR_SOCK_BIND 0x0205
#define VTSP_ERR_SOCK_SEND 0x0206
#define VTSP_ERR_SOCK_RECV 0x0207
#define VTSP_ERR_SOCK_CLOSE 0x0208
#define VTSP_ERR_SOCK_CLEANUP 0x0209
#define VTSP_ERR_SOCK_OPTION 0x020A
#define VTSP_ERR_SOCK_LISTEN 0x020B
#define VTSP_ERR_SOCK_ACCEPT 0x020C
#define VTSP_ERR_SOCK_CONNECT 0x020D
#define VTSP_ERR_SOCK_SHUTDOWN 0x020E
#define VTSP_ERR_SOCK_KEEPALIVE 0x020F
#define VTSP_ERR_SOCK_DISCONNECT 0x0210
#define VTSP_ERR_SEM_CREATE 0x0301
#define VTSP_ERR_SEM_OPEN 0x0302
#define VTSP_ERR_SEM_LOCK 0x0303
#define VTSP_ERR_SEM_RELEASE 0x0304
#define VTSP_ERR_SEM_CLOSE 0x0305
#define VTSP_ERR_SEM_RECEIVE 0x0306
#define VTSP_ERR_SEM_EXIST 0x0307
#define VTSP_ERR_SEM_TIMEOUT 0x0308
#define VTSP_ERR_EVT_CREATE 0x0401
#define VTSP_ERR_EVT_OPEN 0x0402
#define VTSP_ERR_EVT_CLOSE 0x0403
#define VTSP_ERR_EVT_RECEIVE 0x0404
#define VTSP_ERR_EVT_TIMEOUT 0x0405
#define VTSP_ERR_EVT_SET 0x0406
#define VTSP_ERR_EVT_EXIST 0x0407
#define VTSP_ERR_FILE_LOGOPEN 0x0501
#define VTSP_ERR_FILE_LOGWRITE 0x0502
#define VTSP_ERR_FILE_LOGCLOSE 0x0503
#define VTSP_ERR_FILE_LOGSTATUS 0x0504
#define VTSP_ERR_FILE_LOGCOPY 0x0505
#define VTSP_ERR_FILE_TRCOPEN 0x0506
#define VTSP_ERR_FILE_TRCWRITE 0x0507
#define VTSP_ERR_FILE_TRCCLOSE 0x0508
#define VTSP_ERR_FILE_TRCSTATUS 0x0509
#define VTSP_ERR_FILE_TRCSIZE 0x050A
#define VTSP_ERR_FILE_EVTSOURCE 0x050B
#define VTSP_ERR_FILE_EVTREPORT 0x050C
#define VTSP_ERR_THREAD_CREATE 0x0601
#define VTSP_ERR_THREAD_TIMEOUT 0x0602
#define VTSP_ERR_STS_INFORMATION 0x0904
#define VTSP_ERR_SYS_NORMALINIT 0x1001
#define VTSP_ERR_SYS_NORMALEND 0x1002
#define VTSP_ERR_SYS_ABNORMALEND 0x1003
#define VTSP_ERR_SYS_THREADEND 0x1004
#define VTSP_ERR_SYS_HOSTADDR 0x100E    // host name or address not resolvable
#define VTSP_ERR_EVT_SEARCHMISS 0x5001  // never written to the error log
#define VTSP_ERR_REG_OPEN 0x7001
#define VTSP_ERR_REG_QUERY 0x7002
#define VTSP_ERR_REG_SET 0x7003
#define VTSP_ERR_REG_TYPE 0x7004
#define VTSP_ERR_REG_CLOSE 0x7005

// ---------------------------------------------------------------------------
// System, thread and restart states (fields of VTSP_BASTBL)
// ---------------------------------------------------------------------------
#define VTSP_SYS_STARTING 1   // system_state: core start-up
#define VTSP_SYS_RUNNING 2    // system_state: running
#define VTSP_SYS_SHUTDOWN 3   // system_state: last shutdown under way
#define VTSP_LINECLOSE 5      // system_state: link lost without restart
#define VTSP_REINIT 6         // system_state: re-initialisation running

#define VTSP_THREAD_START 1   // start requested, not yet running
#define VTSP_THREAD_RUN 2     // running
#define VTSP_THREAD_STOP 3    // stop requested (request thread only)
#define VTSP_THREAD_END 4     // ended

#define VTSP_SERVICE 2        // PnPthread_state while the restart thread works
#define VTSP_RESTART 1        // restart_mode: reconnect automatically

#define VTSP_RST_STARTNG 0    // Proc_flag: start-up failed
#define VTSP_RST_LINKLOST 1   // Proc_flag: link lost
#define VTSP_RST_NOLINES 2    // Proc_flag: no devices at enumeration
#define VTSP_RST_REINIT 3     // Proc_flag: re-initialisation requested

#define VTSP_MODE_3RDPARTY 0  // tsp_mode (OPMode)
#define VTSP_MODE_1STPARTY 1

// ConnectionState values
#define VTSP_CONN_OK 0             // connected
#define VTSP_CONN_NOEXT 3          // first-party log-in: extension does not exist
#define VTSP_CONN_EXTINUSE 4       // first-party log-in: extension already in use
#define VTSP_CONN_BADTERMINAL 6    // first-party log-in: terminal not controllable
#define VTSP_CONN_ADAPTER 7        // first-party log-in: PLQ/PLW adapter attached
#define VTSP_CONN_COMMERR 8        // communication error

// ---------------------------------------------------------------------------
// Port and key states (ext_state, key_state, trkg_state, capkey_state)
// ---------------------------------------------------------------------------
#define VTSP_IDLE 0
#define VTSP_OFFERING 1
#define VTSP_DIALTONE 2
#define VTSP_DIALING 3
#define VTSP_RINGBACK 4
#define VTSP_BUSY 5
#define VTSP_CONNECTED 6
#define VTSP_ONHOLD 7
#define VTSP_CONFERENCED 8
#define VTSP_ONHOLDPENDCONF 9
#define VTSP_ONHOLDPENDTRANSFER 10
#define VTSP_SPECIALINFO 13
#define VTSP_PROCEEDING 14
#define VTSP_DISCONNECTED 16
#define VTSP_UNKNOWN 18
#define VTSP_NOTMOUNTED 99
// outofservice_flag of a line row whose port the PBX no longer has (it came
// back from a lost link with fewer ports, or numbers the port otherwise):
// the row keeps its place in the tables, the line is refused and hears no
// event of that port until the PBX has it again. 1 is the PBX's own out of
// service, which its back-in-service event ends.
#define VTSP_PORT_ABSENT 2
#define DRBTSP_ANSWER 100

// ---------------------------------------------------------------------------
// Lock names (binary locks of the provider process)
// ---------------------------------------------------------------------------
#define VTSP_LOCK_BASETBL "BASETBL"
#define VTSP_LOCK_CONFTBL "CONFTBL"
#define VTSP_LOCK_COMPTBL "COMPTBL"
#define VTSP_LOCK_TSPSTR "TSPSTR"
#define VTSP_LOCK_TRCLOG "TRCLOG"
#define VTSP_LOCK_ERRLOG "ERRLOG"
#define VTSP_LOCK_DLLDBG "DLLDBG"
#define VTSP_LOCK_PARK "PARK"
#define VTSP_LOCK_PBXSDRV "PBXSDRV"
#define VTSP_LOCK_LINE "LINE"    // followed by a VTSP_PORTID: "LINEE001"
#define VTSP_LOCK_PHONE "PHONE"  // followed by a VTSP_PORTID: "PHONEE001"
#define VTSP_LOCKNAME_MAX 50     // a lock name has at most 49 characters
#define VTSP_LOG_LOCKWAIT 10000  // ms: wait of the error and trace log locks
#define VTSP_LOCKWAIT_INFINITE INFINITE

// ---------------------------------------------------------------------------
// Named events: the prefix followed by a short name
// ---------------------------------------------------------------------------
#define VTSP_EVENT_PREFIX "Varnok_Quelvary_Telephony_Service_Provider_KARETO_"
#define VTSP_EVT_RCVSTR "RCVSTR"
#define VTSP_EVT_TIMSTR "TIMSTR"
#define VTSP_EVT_TIMEND "TIMEND"
#define VTSP_EVT_TSPEND "TSPEND"
#define VTSP_EVT_TSPENDOK "TSPENDOK"
#define VTSP_EVT_TSPENDNG "TSPENDNG"
#define VTSP_EVT_TIMEOUT "TIMEOUT"
#define VTSP_EVT_NEWCALL "NEWCALL"
#define VTSP_EVT_TSP_DOWN "TSP_DOWN"
#define VTSP_EVT_TSPRCVSTOPREQ "TSPRCVSTOPREQ"
#define VTSP_EVT_TSPLACANCEL "TSPLACANCEL"
#define VTSP_EVT_TSPSTROK "TSPSTROK"
#define VTSP_EVT_TSPSTRNG "TSPSTRNG"
#define VTSP_EVT_MONITOREXTOK "MonitorExtOK%d"
#define VTSP_EVT_MONITOREXTNG "MonitorExtNG%d"
#define VTSP_EVENTNAME_MAX 128   // prefix + short name + NUL fit

// ---------------------------------------------------------------------------
// Registry: all settings under HKEY_LOCAL_MACHINE
// ---------------------------------------------------------------------------
#define VTSP_REG_ROOT HKEY_LOCAL_MACHINE
#define VTSP_REG_KEY "SOFTWARE\\Varnok\\Z7ADADI\\K7QXTSP"
#define VTSP_REG_COMMON VTSP_REG_KEY "\\Common"
#define VTSP_REG_TALVERNLINK VTSP_REG_KEY "\\Common\\TalvernLink"
#define VTSP_REG_1STPARTY VTSP_REG_KEY "\\1stParty"
#define VTSP_REG_1STDEVICE VTSP_REG_KEY "\\1stParty\\Device"
#define VTSP_REG_1STSINGLE VTSP_REG_KEY "\\1stParty\\Device\\Single"
#define VTSP_REG_1STMULTI VTSP_REG_KEY "\\1stParty\\Device\\Multi"
#define VTSP_REG_3RDDEVICE VTSP_REG_KEY "\\3rdParty\\Device"  // + device ID "%d"
#define VTSP_REG_TEXTMAX 256     // buffer of a registry text read at start-up

// ---------------------------------------------------------------------------
// Log level bits (dwLoglvl) and trace record types
// ---------------------------------------------------------------------------
#define VTSP_LOGLVL_ERRLOG 0x01  // bit 0: error log
#define VTSP_TRC_REQSEND 2       // VTSP_REQREC sent by an entry point
#define VTSP_TRC_DGSEND 4        // K7QXCOMM_SENDDG sent to the driver
#define VTSP_TRC_DGRECV 8        // K7QXCOMM_RECVDG received from the driver
#define VTSP_TRC_INTERNAL 16     // internal bytes of the writer
#define VTSP_TRC_REQRECV 64      // VTSP_REQREC taken by the request thread

// ---------------------------------------------------------------------------
// Sizes and fixed values
// ---------------------------------------------------------------------------
#define VTSP_PORTID_SIZE 5           // "E001" and a NUL
#define VTSP_PORTNUM_MAX 999         // three decimal digits
#define VTSP_REQREC_SIZE 1036        // one request record
#define VTSP_EVENTPART_SIZE 952      // one decoded PBX event
#define VTSP_RCVMSG_MAX 1792         // receiver's buffer of one PBX message
#define VTSP_QUEUE_LIMIT 999         // request records queued at most
#define VTSP_REQID_NONE 99999        // tspRequestID when nothing is pending
#define VTSP_REQID_CMD 99998         // call entry awaits a "C" command's answer
#define VTSP_RELCALLID_SLOTS 4096    // related-call-ID slots (0 unused)
#define VTSP_RELCALLID_ROWS 1024     // rows of one related-call-ID slot
#define VTSP_KEY_MAX 164             // keys of an extension
#define VTSP_MONITOR_MAX 24          // monitored phones of a first-party extension
#define VTSP_ERRLOG_LIMIT 50000      // bytes: Tsp.Log becomes TspOld.Log above
#define VTSP_TRCINIT_LIMIT 5000000   // bytes: TspInitialize.log written up to
#define VTSP_TRACE_DATAMAX 512       // data bytes of one trace record
#define VTSP_PATH_MAX 256            // the log and trace folder paths

// ---------------------------------------------------------------------------
// Request records, dialog data and UI notices
// ---------------------------------------------------------------------------
#define VTSP_REQKIND_END 1
#define VTSP_REQKIND_REQUEST 2
#define VTSP_REQKIND_RESTART 3
#define VTSP_REQ_PARKSTATE 97
#define VTSP_REQ_OUTOFSERVICE 98
#define VTSP_REQ_TSPREINIT 99

#define VTSP_UIMSG_DIALTONE 0x0700
#define VTSP_UIMSG_RINGBACK 0x0701
#define VTSP_UIMSG_CALLEND 0x0702
#define VTSP_UIMSG_CALLFAIL 0x0703
