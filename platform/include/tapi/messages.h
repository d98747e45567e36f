// TAPI line and phone message numbers, as they travel in the dwMsg argument of
// the line and phone event callbacks.
#pragma once

#define LINE_ADDRESSSTATE 0
#define LINE_CALLINFO 1
#define LINE_CALLSTATE 2
#define LINE_CLOSE 3
#define LINE_DEVSPECIFIC 4
#define LINE_DEVSPECIFICFEATURE 5
#define LINE_GATHERDIGITS 6
#define LINE_GENERATE 7
#define LINE_LINEDEVSTATE 8
#define LINE_MONITORDIGITS 9
#define LINE_MONITORMEDIA 10
#define LINE_MONITORTONE 11
#define LINE_REPLY 12
#define LINE_REQUEST 13
#define PHONE_BUTTON 14
#define PHONE_CLOSE 15
#define PHONE_DEVSPECIFIC 16
#define PHONE_REPLY 17
#define PHONE_STATE 18
#define LINE_CREATE 19
#define PHONE_CREATE 20
#define LINE_AGENTSPECIFIC 21
#define LINE_AGENTSTATUS 22
#define LINE_APPNEWCALL 23
#define LINE_PROXYREQUEST 24
#define LINE_REMOVE 25
#define PHONE_REMOVE 26
