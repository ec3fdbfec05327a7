// The process that shows the program's window and its page. The program
// starts it with one end of a socket pair as file descriptor 3 and its own
// process id; it ends when its page or window is gone, when the program asks
// it to, or when the program goes (its parent's death ends it at once).
//
//   vorlind-window --link 3 --parent PID --name NAME
#include <sys/prctl.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtk/gtk.h>

#include "platform/desktop/accessibility_log.h"
#include "platform/desktop/vanished_windows.h"
#include "platform/desktop/window/page_window.h"

int main(int argc, char** argv) {
  int link = -1;
  long parent = -1;
  std::string name = "vorlind";
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--link") == 0) link = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--parent") == 0) parent = std::atol(argv[i + 1]);
    if (std::strcmp(argv[i], "--name") == 0) name = argv[i + 1];
  }
  if (link < 0 || parent <= 0) {
    std::fprintf(stderr, "usage: vorlind-window --link FD --parent PID --name NAME (started by the program)\n");
    return 2;
  }
  // Ends with the program, also when the program was killed, and only then
  // or when the program asks: the signals that end a session or a terminal's
  // job (a logout, Ctrl-C, a closed terminal) are the program's to answer,
  // which it does by ending this process in order.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
  if (::getppid() != parent) return 0;
  for (int ending : {SIGTERM, SIGINT, SIGHUP}) ::signal(ending, SIG_IGN);
  // What is typed into the window passes through this process: it leaves no
  // core file and the user's other processes cannot read its memory.
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  ::prctl(PR_SET_NAME, "vorlind-window", 0, 0, 0);
  // The page's own processes must not hold the link open.
  ::fcntl(link, F_SETFD, FD_CLOEXEC);
  // The window carries the program's name (its class, what the desktop and
  // a screen reader call it).
  g_set_prgname(name.c_str());

  vorlind::desktop::count_unsupported_extents_requests();
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "vorlind: the window cannot be shown: failed to initialize GTK (no display available)\n");
    return 1;
  }
  vorlind::desktop::tolerate_vanished_windows();
  int code = 0;
  {
    vorlind::desktop::PageWindow window{vorlind::UniqueFd(link)};
    code = window.run();
  }
  std::fflush(nullptr);
  // WebKit's own exit handlers have nothing left to do for a page that has
  // gone; leaving at once keeps a stuck one from holding the process.
  ::_exit(code);
}
