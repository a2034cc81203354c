#include "main/app.h"

#ifdef TOLLWICK_JEMALLOC
// jemalloc's settings, read when it starts (MALLOC_CONF in the environment still overrides
// them). Freed memory goes back to the system within about five seconds, by jemalloc's own
// background thread, so that a burst of connections or one large answer does not keep its
// memory while tollwick idles; pages are given back at once (MADV_DONTNEED) rather than
// lazily, which would leave them counted in the resident size. One arena: the serving
// threads allocate from their thread caches, and more arenas cost resident memory at idle.
extern "C" {
// NOLINTNEXTLINE: the name and type are jemalloc's.
const char* malloc_conf = "background_thread:true,dirty_decay_ms:5000,muzzy_decay_ms:0,narenas:1";
}
#endif

int main(int argc, char** argv) { return tollwick::app::run_main(argc, argv); }
