#include "console.h"
namespace host {
int run_demo() { return 0; }
}
