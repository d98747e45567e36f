// The core and link routines the request thread uses come with the provider
// core's own files; bound weakly so that the library loads without them (the
// request thread then ends its start-up at once with a record).
#pragma once

#include "vtsp_core.h"
#include "vtsp_driver.h"
#include "vtsp_link.h"

#pragma weak com_dtspRecv
#pragma weak com_dtspSend
#pragma weak com_k7qxSendBuffConvert
#pragma weak com_k7qxReqSendBuffConvert
#pragma weak com_dtspEventStock
#pragma weak com_k7qxEndProc2
#pragma weak com_k7qx1stRcvDenbun_ErrChk
#pragma weak com_k7qxChangePbxVersion
#pragma weak com_k7qxDriverStop
#pragma weak com_k7qxCloseDriver
#pragma weak G_tsp_TSPState

// Whether every routine above is there.
inline bool req_LinkReady() {
  return com_dtspRecv != nullptr && com_dtspSend != nullptr && com_k7qxSendBuffConvert != nullptr &&
         com_k7qxReqSendBuffConvert != nullptr && com_dtspEventStock != nullptr && com_k7qxEndProc2 != nullptr &&
         com_k7qx1stRcvDenbun_ErrChk != nullptr && com_k7qxChangePbxVersion != nullptr &&
         com_k7qxDriverStop != nullptr && com_k7qxCloseDriver != nullptr && &G_tsp_TSPState != nullptr;
}
