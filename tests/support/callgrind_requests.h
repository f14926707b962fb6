// The callgrind client requests a bench program puts around its measured calls (bench.sh runs
// it with --collect-atstart=no); empty where the program is built without valgrind's header.
#pragma once

#ifdef MOVRA_CALLGRIND
#include <valgrind/callgrind.h>
#else
#define CALLGRIND_TOGGLE_COLLECT
#define CALLGRIND_DUMP_STATS
#endif
