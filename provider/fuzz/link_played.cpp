// The library's datagram link under other names: the fuzz targets play the
// link themselves (fuzz_tables.cpp) and keep every other routine of the file.
#define com_dtspSend link_com_dtspSend
#define com_dtspRecv link_com_dtspRecv
#include "../Common/pbx_link.cpp"
