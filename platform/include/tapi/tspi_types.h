// TSPI side of TAPI 2.x: the handles exchanged between TAPI and a service
// provider, the callbacks TAPI hands the provider, the provider-only
// messages and the dialog-instance parameters.
#pragma once

#include "types.h"
#include "messages.h"

#define TSPIAPI WINAPI

// Opaque handles: pointer-sized, distinct types so that a line handle cannot be
// passed where a call handle is expected. The provider chooses the values of
// its own (HDRV*) handles; TAPI chooses the others.
#define TLV_DECLARE_OPAQUE(name) \
  struct name##__ {              \
    int unused;                  \
  };                             \
  typedef const struct name##__ *name

TLV_DECLARE_OPAQUE(HDRVCALL);
TLV_DECLARE_OPAQUE(HDRVLINE);
TLV_DECLARE_OPAQUE(HDRVPHONE);
TLV_DECLARE_OPAQUE(HDRVDIALOGINSTANCE);
TLV_DECLARE_OPAQUE(HTAPICALL);
TLV_DECLARE_OPAQUE(HTAPILINE);
TLV_DECLARE_OPAQUE(HTAPIPHONE);
TLV_DECLARE_OPAQUE(HTAPIDIALOGINSTANCE);
TLV_DECLARE_OPAQUE(HPROVIDER);

typedef HDRVCALL *LPHDRVCALL;
typedef HDRVLINE *LPHDRVLINE;
typedef HDRVPHONE *LPHDRVPHONE;
typedef HDRVDIALOGINSTANCE *LPHDRVDIALOGINSTANCE;
typedef HTAPICALL *LPHTAPICALL;
typedef HTAPILINE *LPHTAPILINE;
typedef HTAPIPHONE *LPHTAPIPHONE;
typedef HTAPIDIALOGINSTANCE *LPHTAPIDIALOGINSTANCE;
typedef HPROVIDER *LPHPROVIDER;

// TAPI's identifier of an asynchronous request; a positive 32-bit value that
// an asynchronous entry point returns and later completes.
typedef DWORD DRV_REQUESTID;

typedef void(CALLBACK *ASYNC_COMPLETION)(DRV_REQUESTID dwRequestID, LONG lResult);

typedef void(CALLBACK *LINEEVENT)(HTAPILINE htLine, HTAPICALL htCall, DWORD dwMsg, DWORD_PTR dwParam1,
                                  DWORD_PTR dwParam2, DWORD_PTR dwParam3);

typedef void(CALLBACK *PHONEEVENT)(HTAPIPHONE htPhone, DWORD dwMsg, DWORD_PTR dwParam1, DWORD_PTR dwParam2,
                                   DWORD_PTR dwParam3);

// Lets a UI library exchange data with its provider (TSPI_providerGenericDialogData).
typedef LONG(TSPIAPI *TUISPIDLLCALLBACK)(DWORD_PTR dwObjectID, DWORD dwObjectType, LPVOID lpParams,
                                         DWORD dwSize);

#define TUISPIDLL_OBJECT_LINEID 1
#define TUISPIDLL_OBJECT_PHONEID 2
#define TUISPIDLL_OBJECT_PROVIDERID 3
#define TUISPIDLL_OBJECT_DIALOGINSTANCE 4

// Messages only a provider raises (through LINEEVENT).
#define TSPI_MESSAGE_BASE 500
#define LINE_NEWCALL (TSPI_MESSAGE_BASE + 0)
#define LINE_CALLDEVSPECIFIC (TSPI_MESSAGE_BASE + 1)
#define LINE_CALLDEVSPECIFICFEATURE (TSPI_MESSAGE_BASE + 2)
#define LINE_CREATEDIALOGINSTANCE (TSPI_MESSAGE_BASE + 3)
#define LINE_SENDDIALOGINSTANCEDATA (TSPI_MESSAGE_BASE + 4)

#define LINETSPIOPTION_NONREENTRANT 0x00000001

typedef struct tuispicreatedialoginstanceparams_tag {
  DRV_REQUESTID dwRequestID;
  HDRVDIALOGINSTANCE hdDlgInst;
  HTAPIDIALOGINSTANCE htDlgInst;
  LPCWSTR lpszUIDLLName;
  LPVOID lpParams;
  DWORD dwSize;
} TUISPICREATEDIALOGINSTANCEPARAMS, *LPTUISPICREATEDIALOGINSTANCEPARAMS;

// Natural alignment: the pointers sit on 8-byte boundaries.
static_assert(sizeof(TUISPICREATEDIALOGINSTANCEPARAMS) == 48);
static_assert(sizeof(HDRVCALL) == 8 && sizeof(HTAPILINE) == 8 && sizeof(HPROVIDER) == 8);
static_assert(sizeof(DRV_REQUESTID) == 4);
