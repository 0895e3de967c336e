// The "grpc" transport: a stream's bytes as the messages of one
// bidirectional streaming call, /<serviceName>/Tun (or TunMulti), over
// HTTP/2 (h2.h). Each message is a protobuf whose field 1 holds bytes: once
// in Tun's messages, any number of times in TunMulti's.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/core.h"
#include "core/transport/h2.h"
#include "internal/base/error.h"

namespace stavel::core {

// A message larger than this from the server is refused: no protocol over
// the transport sends more than a few tens of kilobytes at once.
inline constexpr size_t kMaxGrpcMessage = 1 << 22;

// Appends one length-prefixed message whose field 1 is data.
void GrpcAppendMessage(std::string_view data, std::string* out);

// The server's messages, fed with the response body as it comes.
class GrpcReader {
 public:
  // Calls data with every field 1 of every whole message so far. After an
  // error the reader stays failed.
  base::Error Feed(std::string_view in, const std::function<void(std::string_view)>& data);
  // Whether bytes of an incomplete message are held.
  bool Partial() const { return !buf_.empty(); }

 private:
  std::string buf_;
  base::Error failed_;
};

// The call's stream over an HTTP/2 request whose headers were sent.
std::unique_ptr<Stream> GrpcStream(std::unique_ptr<H2Stream> h);

// The request that opens a call of serviceName on authority.
H2Target GrpcTarget(const std::string& authority, const std::string& serviceName, bool multi,
                    bool tls);

}  // namespace stavel::core
