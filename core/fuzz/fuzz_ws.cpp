// libFuzzer target: any bytes as a WebSocket server's frames. The reader
// must end with data, an error or the end, never crash, and never hand out
// more than it was given.
#include <cstdlib>

#include "core/fuzz/fuzz_conn.h"
#include "core/transport/transport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace stavel::core;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto c = WebSocketFrames(std::make_unique<fuzzing::InputConn>(in), "");
  fuzzing::ReadAll(*c, size);
  return 0;
}
