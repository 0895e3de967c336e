// A stand-in for `staveld core` in the host's Windows tests. STAVEL_FAKE_CORE
// picks the behaviour: "answer" (the protocol, with log lines in between),
// "silent" (never answers), "die" (exits with 3 after the first line),
// "deaf" (answers, then ignores the end of its input).
#include <windows.h>
// After windows.h:
#include <fcntl.h>
#include <io.h>

#include <cstdlib>
#include <string>

#include "internal/engine/pipes.h"

namespace d = stavel::engine::detail;

int main() {
  _setmode(0, _O_BINARY);
  _setmode(1, _O_BINARY);
  const char* m = std::getenv("STAVEL_FAKE_CORE");
  std::string mode = m ? m : "answer";
  if (mode == "silent") Sleep(INFINITE);
  d::LineReader r([](char* b, size_t n) { return d::ReadFd(0, b, n); }, 4096);
  auto first = r.ReadLine();
  if (!first) return 1;
  if (mode == "die") return 3;
  (void)d::WriteFd(2, "starting the core\n");  // best effort: a log line
  if (d::WriteFd(1, std::string(d::kMarker) + "ok\r\n")) return 1;
  if (mode == "deaf") Sleep(INFINITE);
  for (;;) {
    auto line = r.ReadLine();
    if (!line) return 0;
    (void)d::WriteFd(2, "got " + *line);  // best effort: a log line
    std::string answer = "err unknown command";
    if (line->starts_with("sum ")) answer = "42";
    if (*line == "obs\n") answer = R"([{"tag":"p0","alive":true,"delay":12}])";
    if (d::WriteFd(1, std::string(d::kMarker) + answer + "\n")) return 1;
  }
}
