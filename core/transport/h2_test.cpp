// The gRPC framing and the HTTP/2 request on their own; the transports
// against python3-grpcio and v2ray are in outbound/interop_test.cpp.
#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <cstring>

#include "core/transport/grpc.h"
#include "core/transport/h2.h"

namespace stavel::core {
namespace {

std::string Message(std::string_view payload, char flag = 0) {
  std::string out(1, flag);
  for (int i = 3; i >= 0; i--) out += static_cast<char>(payload.size() >> (8 * i));
  return out + std::string(payload);
}

TEST(GrpcFraming, ReadsFieldOneAcrossAnySplit) {
  std::string big(70000, 'b');
  std::string wire;
  GrpcAppendMessage("hello", &wire);
  GrpcAppendMessage(big, &wire);
  // TunMulti's message: field 1 twice, around fields the reader skips
  // (a number, fixed 64 and 32 bits, other bytes).
  wire += Message(std::string("\x0a\x02xy\x08\x96\x01\x11", 8) + std::string(8, 'f') + "\x1d" +
                  std::string(4, 'g') + std::string("\x12\x01z\x0a\x01w", 6));
  wire += Message("");  // an empty message carries nothing
  for (size_t step : {size_t{1}, size_t{5}, size_t{4099}, wire.size()}) {
    GrpcReader r;
    std::string got;
    for (size_t at = 0; at < wire.size(); at += step)
      ASSERT_FALSE(r.Feed(std::string_view(wire).substr(at, step),
                          [&](std::string_view b) { got += b; }))
          << step;
    EXPECT_EQ(got, "hello" + big + "xyw") << step;
    EXPECT_FALSE(r.Partial());
  }
}

TEST(GrpcFraming, RefusesWhatItCannotRead) {
  struct {
    const char* name;
    std::string wire;
    const char* says;
  } cases[] = {
      {"compressed", Message("\x0a\x01x", 1), "compressed"},
      {"above the limit", std::string("\x00\x7f\xff\xff\xff", 5), "above the limit"},
      {"bytes longer than the message", Message("\x0a\x05xy"), "bytes are cut"},
      {"a key cut short", Message("\x80"), "key is cut"},
      {"a group", Message("\x0b"), "wire type 3"},
      {"a fixed field cut short", Message("\x09\x01\x02"), "fixed field is cut"},
  };
  for (const auto& c : cases) {
    GrpcReader r;
    auto e = r.Feed(c.wire, [](std::string_view) {});
    ASSERT_TRUE(e) << c.name;
    EXPECT_NE(e.Text().find(c.says), std::string::npos) << c.name << ": " << e.Text();
    // Failed for good, whatever comes after.
    std::string wire;
    GrpcAppendMessage("later", &wire);
    EXPECT_TRUE(r.Feed(wire, [](std::string_view) { ADD_FAILURE(); })) << c.name;
  }
}

TEST(H2Request, OpensWithThePrefaceAndFailsOnWhatIsNotHttp2) {
  auto r = H2Request::New(GrpcTarget("localhost:443", "svc", false, true));
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  auto out = (*r)->Output();
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->substr(0, 24), "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n");
  EXPECT_EQ((*r)->Status(), 0);
  EXPECT_FALSE((*r)->Ended());
  // DATA on the connection itself (stream 0) is a connection error.
  // nghttp2 ends the connection as its GOAWAY goes out.
  (void)(*r)->Feed(std::string("\0\0\0\x04\0\0\0\0\0\0\0\x01\0\0\0\0\0\0x", 19));
  (void)(*r)->Output();
  EXPECT_TRUE((*r)->Ended());
  EXPECT_TRUE((*r)->Failure());
  EXPECT_TRUE((*r)->Feed("more"));

  auto q = H2Request::New(GrpcTarget("localhost:443", "svc", true, false));
  ASSERT_TRUE(q.has_value());
  (*q)->Send("body");
  (*q)->ConnectionEnded();
  EXPECT_TRUE((*q)->Ended());
  EXPECT_NE((*q)->Failure().Text().find("closed the connection"), std::string::npos);
}


// A server on nghttp2's own server session, answering each request with
// `answer` and END_STREAM at once, while the request may go on.
struct AnswerAtOnce {
  nghttp2_session* s = nullptr;
  std::string answer, got, out;
  size_t at = 0;
  bool requestEnded = false;

  AnswerAtOnce() {
    nghttp2_session_callbacks* cb = nullptr;
    nghttp2_session_callbacks_new(&cb);
    nghttp2_session_callbacks_set_on_frame_recv_callback(
        cb, [](nghttp2_session* s, const nghttp2_frame* f, void* u) {
          auto* self = static_cast<AnswerAtOnce*>(u);
          if (f->hd.type == NGHTTP2_HEADERS && f->headers.cat == NGHTTP2_HCAT_REQUEST) {
            nghttp2_nv nv[] = {{(uint8_t*)":status", (uint8_t*)"200", 7, 3, NGHTTP2_NV_FLAG_NONE}};
            nghttp2_data_provider d{};
            d.read_callback = [](nghttp2_session*, int32_t, uint8_t* buf, size_t len,
                                 uint32_t* flags, nghttp2_data_source*, void* u) -> ssize_t {
              auto* self = static_cast<AnswerAtOnce*>(u);
              size_t n = std::min(len, self->answer.size() - self->at);
              std::memcpy(buf, self->answer.data() + self->at, n);
              self->at += n;
              if (self->at == self->answer.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
              return static_cast<ssize_t>(n);
            };
            nghttp2_submit_response(s, f->hd.stream_id, nv, 1, &d);
          }
          if ((f->hd.flags & NGHTTP2_FLAG_END_STREAM) && f->hd.stream_id != 0)
            self->requestEnded = true;
          return 0;
        });
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
        cb, [](nghttp2_session*, uint8_t, int32_t, const uint8_t* data, size_t len, void* u) {
          static_cast<AnswerAtOnce*>(u)->got.append(reinterpret_cast<const char*>(data), len);
          return 0;
        });
    nghttp2_session_server_new(&s, cb, this);
    nghttp2_session_callbacks_del(cb);
    nghttp2_submit_settings(s, NGHTTP2_FLAG_NONE, nullptr, 0);
  }
  ~AnswerAtOnce() { nghttp2_session_del(s); }

  // One exchange: what the client said in, what the server says back.
  std::string Turn(std::string_view in) {
    EXPECT_GE(nghttp2_session_mem_recv(s, reinterpret_cast<const uint8_t*>(in.data()), in.size()),
              0);
    std::string back;
    const uint8_t* p = nullptr;
    for (ssize_t n; (n = nghttp2_session_mem_send(s, &p)) > 0;)
      back.append(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
    return back;
  }
};

// The server's end of the response before ours: the response is whole
// (a clean end for the reader) while the request still carries our body,
// and the request ends when we end it.
TEST(H2Request, TheServersEndLeavesOurDirectionOpen) {
  AnswerAtOnce server;
  server.answer = "the whole answer";
  auto r = H2Request::New(GrpcTarget("localhost:443", "svc", false, true));
  ASSERT_TRUE(r.has_value());
  H2Request& c = **r;
  c.Send("first");
  for (int i = 0; i < 4 && !c.ResponseDone(); i++) ASSERT_FALSE(c.Feed(server.Turn(*c.Output())));
  EXPECT_TRUE(c.ResponseDone());
  EXPECT_FALSE(c.Ended());
  EXPECT_EQ(c.Status(), 200);
  EXPECT_EQ(c.TakeBody(), "the whole answer");

  c.Send(" and more");
  c.End();
  for (int i = 0; i < 4 && !c.Ended(); i++) ASSERT_FALSE(c.Feed(server.Turn(*c.Output())));
  EXPECT_EQ(server.got, "first and more");
  EXPECT_TRUE(server.requestEnded);
  EXPECT_TRUE(c.Ended());
  EXPECT_FALSE(c.Failure()) << c.Failure().Text();
}

}  // namespace
}  // namespace stavel::core
