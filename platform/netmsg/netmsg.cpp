// The network message library: texts of the network error codes 2100 to
// 2999, found as netmsg.dll in the system directory and read as a data file.
#include "win32/format_message.h"

namespace {
const TLV_MESSAGE kNetMessages[] = {
    {2102, "The workstation driver is not installed.\r\n"},
    {2103, "The server could not be located.\r\n"},
    {2104, "An internal error occurred. The network cannot access a shared memory segment.\r\n"},
    {2106, "This operation is supported only on the primary domain controller of the domain.\r\n"},
    {2114, "The Server service is not started.\r\n"},
    {2138, "The Workstation service has not been started.\r\n"},
    {2141, "The server is not configured for transactions.\r\n"},
    {2182, "The requested service has already been started.\r\n"},
    {2184, "The service has not been started.\r\n"},
    {2191, "The requested control is not valid for this service.\r\n"},
    {2221, "The user name could not be found.\r\n"},
    {2250, "The network connection could not be found.\r\n"},
    {2310, "This shared resource does not exist.\r\n"},
    {2453, "Could not find domain controller for this domain.\r\n"},
};
} // namespace

TLV_MESSAGE_TABLE(kNetMessages, sizeof kNetMessages / sizeof kNetMessages[0]);
