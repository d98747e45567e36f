// The entry points' line helpers with the request socket's send under another
// name: the fuzz targets record each request record instead
// (fuzz_tables.cpp).
#define dll_SendRecord sent_dll_SendRecord
#include "../TspiDll/line_rows.cpp"
