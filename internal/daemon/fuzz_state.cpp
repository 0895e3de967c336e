// libFuzzer target: any text as the state file. The reader refuses what it
// cannot read with an error; what it reads unseals (or not) without harm and
// writes back to a file that reads to the same text again.
#include <stdlib.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/daemon/seal.h"
#include "internal/daemon/store.h"

using namespace stavel;

namespace {

// A state folder with a machine key, made once.
const std::string& keyDir() {
  static const std::string dir = [] {
    char tmpl[] = "/tmp/fuzz-state-XXXXXX";
    if (!::mkdtemp(tmpl)) std::abort();
    if (!daemon::seal("x", tmpl)) std::abort();
    return std::string(tmpl);
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto p = daemon::decodeState(in);
  if (!p) {
    if (p.error().Text().empty()) std::abort();
    return 0;
  }
  p->sealDir = keyDir();
  (void)p->session();
  auto text = daemon::encodeState(*p);
  if (!text) std::abort();
  auto again = daemon::decodeState(*text);
  if (!again) std::abort();
  auto text2 = daemon::encodeState(*again);
  if (!text2 || *text2 != *text) std::abort();
  return 0;
}
