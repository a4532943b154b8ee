// A stand-in for the game engine's editor, built under the name "Unity" so
// that its process carries the editor's command name. It records how it was
// started in the file named by UNITY_STANDIN_LOG (one line per start: pid,
// then the arguments separated by tabs), then waits for a signal. With
// UNITY_STANDIN_IGNORE_TERM=1 it ignores SIGTERM, like a hung editor.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>

int main(int argc, char** argv) {
  const char* ignore = std::getenv("UNITY_STANDIN_IGNORE_TERM");
  if (ignore != nullptr && std::strcmp(ignore, "1") == 0) ::signal(SIGTERM, SIG_IGN);
  if (const char* log = std::getenv("UNITY_STANDIN_LOG")) {
    std::ofstream out(log, std::ios::app);
    out << ::getpid();
    for (int i = 1; i < argc; ++i) out << '\t' << argv[i];
    out << '\n';
  }
  for (;;) ::pause();
}
