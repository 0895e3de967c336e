// libFuzzer target: any bytes as a WebSocket server's frames. The reader
// must end with data, an error or the end, never crash, and never hand out
// more than it was given.
#include <cstdlib>

#include "core/fuzz/fuzz_conn.h"
#include "core/transport/transport.h"

namespace {

using namespace stavel::core;

Task<void> ReadFrames(std::string_view in, size_t size) {
  auto ex = co_await asio::this_coro::executor;
  auto c = WebSocketStreamFrames(std::make_unique<fuzzing::InputStream>(in), "", ex);
  co_await fuzzing::ReadAllStream(*c, size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  fuzzing::RunHere(ReadFrames(in, size));
  return 0;
}
