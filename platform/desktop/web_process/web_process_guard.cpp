// Loaded by WebKit into the page's web process as it starts, before the page
// exists. The page holds the PINs typed into it as its own strings, which no
// one can wipe: the process is made non-dumpable, as the program is, so it
// leaves no core file and the user's other processes can neither trace it
// nor read its memory.
#include <sys/prctl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <webkit2/webkit-web-extension.h>

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension*) {
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
    std::fprintf(stderr, "vorlind: the page's process cannot be closed to other processes: %s\n",
                 std::strerror(errno));
  }
}
