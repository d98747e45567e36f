// The library's memory regions under other names: the fuzz targets keep a
// list of every region (fuzz_tables.cpp) so that an input's changes can be
// undone.
#define com_GetShereMem kept_com_GetShereMem
#define com_FreeShereMem_Addr kept_com_FreeShereMem_Addr
#define com_DelShereMem_AdrHnd kept_com_DelShereMem_AdrHnd
#include "../Common/memory_regions.cpp"
