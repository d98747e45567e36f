// The platform's threads with its Sleep under another name: while an input
// runs, the fuzz targets count the provider's waits instead of waiting
// (fuzz_tables.cpp). The targets run the provider on one thread, where a
// wait can only pass time.
#define Sleep kept_Sleep
#include "../../platform/src/threads.cpp"
