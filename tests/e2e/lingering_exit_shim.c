// A program under test that lingers at its end: loaded with LD_PRELOAD, it registers an exit
// handler before the program's own static objects exist, so the handler runs after their
// destructors and waits a few seconds before the process goes. A thread the program left running
// meanwhile then meets whatever those destructors took away, instead of being ended a moment
// later by chance. The program's children (the web engine's processes) do not load it.
#include <stdlib.h>
#include <unistd.h>

static void linger(void) { sleep(5); }

__attribute__((constructor)) static void install(void) {
  unsetenv("LD_PRELOAD");
  atexit(linger);
}
