#include "core/transport/h2.h"

#include <nghttp2/nghttp2.h>

#include <cstring>

#include "internal/base/strings.h"

namespace stavel::core {

using base::Errorf;

struct H2Request::Session {
  nghttp2_session* s = nullptr;
  ~Session() {
    if (s) nghttp2_session_del(s);
  }
};

struct H2Request::Callbacks {
  static H2Request* Self(void* user) { return static_cast<H2Request*>(user); }

  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                      size_t namelen, const uint8_t* value, size_t valuelen, uint8_t,
                      void* user) {
    H2Request* r = Self(user);
    if (frame->hd.stream_id != r->stream_) return 0;
    std::string n(reinterpret_cast<const char*>(name), namelen);
    std::string v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":status") {
      int code = 0;
      for (char c : v) code = c >= '0' && c <= '9' && code < 1000 ? code * 10 + (c - '0') : 1000;
      // An informational answer (100 Continue) comes before the real one.
      if (code >= 200 && r->status_ == 0) r->status_ = code;
      return 0;
    }
    // A server's headers must not grow without bound in our memory.
    if (r->headers_.size() < 64) r->headers_.emplace_back(std::move(n), std::move(v));
    return 0;
  }

  static int OnData(nghttp2_session*, uint8_t, int32_t stream, const uint8_t* data, size_t len,
                    void* user) {
    H2Request* r = Self(user);
    if (stream == r->stream_) r->body_.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }

  static int OnClose(nghttp2_session*, int32_t stream, uint32_t code, void* user) {
    H2Request* r = Self(user);
    if (stream != r->stream_) return 0;
    r->ended_ = true;
    if (code != NGHTTP2_NO_ERROR && !r->failed_)
      r->failed_ = Errorf("the server reset the stream (%s)", nghttp2_http2_strerror(code));
    return 0;
  }

  static int OnFrame(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    H2Request* r = Self(user);
    // The data and trailers before it have been taken by now.
    if (frame->hd.stream_id == r->stream_ && (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) &&
        (frame->hd.type == NGHTTP2_DATA || frame->hd.type == NGHTTP2_HEADERS))
      r->remote_end_ = true;
    if (frame->hd.type == NGHTTP2_GOAWAY && frame->goaway.error_code != NGHTTP2_NO_ERROR &&
        !r->failed_)
      r->failed_ = Errorf("the server ended the connection (%s)",
                          nghttp2_http2_strerror(frame->goaway.error_code));
    return 0;
  }

  static ssize_t Read(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                      nghttp2_data_source*, void* user) {
    H2Request* r = Self(user);
    size_t n = std::min(length, r->out_.size() - r->out_at_);
    std::memcpy(buf, r->out_.data() + r->out_at_, n);
    r->out_at_ += n;
    if (r->out_at_ == r->out_.size()) {
      r->out_.clear();
      r->out_at_ = 0;
      if (r->end_) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
        return static_cast<ssize_t>(n);
      }
      if (n == 0) return NGHTTP2_ERR_DEFERRED;
    }
    return static_cast<ssize_t>(n);
  }
};

H2Request::~H2Request() = default;

base::Result<std::unique_ptr<H2Request>> H2Request::New(const H2Target& t) {
  std::unique_ptr<H2Request> r(new H2Request());
  r->s_ = std::make_unique<Session>();
  nghttp2_session_callbacks* cb = nullptr;
  if (nghttp2_session_callbacks_new(&cb) != 0)
    return base::Unexpected(base::Error::New("http2: out of memory"));
  nghttp2_session_callbacks_set_on_header_callback(cb, Callbacks::OnHeader);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, Callbacks::OnData);
  nghttp2_session_callbacks_set_on_stream_close_callback(cb, Callbacks::OnClose);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cb, Callbacks::OnFrame);
  nghttp2_option* opt = nullptr;
  nghttp2_option_new(&opt);
  // The window opens as the body is taken, so that a reader that falls
  // behind holds the server back instead of filling our memory.
  nghttp2_option_set_no_auto_window_update(opt, 1);
  int rv = nghttp2_session_client_new2(&r->s_->s, cb, r.get(), opt);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cb);
  if (rv != 0) return base::Unexpected(Errorf("http2: %s", nghttp2_strerror(rv)));
  nghttp2_session* s = r->s_->s;

  nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
                                       {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kH2Window}};
  rv = nghttp2_submit_settings(s, NGHTTP2_FLAG_NONE, settings, 2);
  if (rv == 0) rv = nghttp2_session_set_local_window_size(s, NGHTTP2_FLAG_NONE, 0, kH2Window);
  if (rv != 0) return base::Unexpected(Errorf("http2: %s", nghttp2_strerror(rv)));

  std::vector<std::pair<std::string, std::string>> all = {{":method", t.method},
                                                          {":scheme", t.scheme},
                                                          {":authority", t.authority},
                                                          {":path", t.path}};
  all.insert(all.end(), t.headers.begin(), t.headers.end());
  std::vector<nghttp2_nv> nv;
  for (auto& [n, v] : all) {
    nghttp2_nv x{};
    x.name = reinterpret_cast<uint8_t*>(n.data());
    x.namelen = n.size();
    x.value = reinterpret_cast<uint8_t*>(v.data());
    x.valuelen = v.size();
    x.flags = NGHTTP2_NV_FLAG_NONE;
    nv.push_back(x);
  }
  nghttp2_data_provider body{};
  body.read_callback = Callbacks::Read;
  int32_t id = nghttp2_submit_request(s, nullptr, nv.data(), nv.size(), &body, r.get());
  if (id < 0) return base::Unexpected(Errorf("http2: request: %s", nghttp2_strerror(id)));
  r->stream_ = id;
  return r;
}

void H2Request::Fail(base::Error e) {
  if (!failed_) failed_ = std::move(e);
  ended_ = true;
}

base::Error H2Request::Feed(std::string_view in) {
  if (failed_ && ended_) return failed_;
  ssize_t n = nghttp2_session_mem_recv(s_->s, reinterpret_cast<const uint8_t*>(in.data()),
                                       in.size());
  if (n < 0) {
    Fail(Errorf("http2: %s", nghttp2_strerror(static_cast<int>(n))));
    return failed_;
  }
  // A connection error on our side: nghttp2 says GOAWAY next and reads
  // nothing more.
  if (!ended_ && !nghttp2_session_want_read(s_->s)) {
    Fail(base::Error::New("http2: the server broke the protocol"));
    return failed_;
  }
  return {};
}

void H2Request::ConnectionEnded() {
  if (!ended_) Fail(base::Error::New("the server closed the connection inside the response"));
}

base::Result<std::string> H2Request::Output() {
  std::string out;
  for (;;) {
    const uint8_t* p = nullptr;
    ssize_t n = nghttp2_session_mem_send(s_->s, &p);
    if (n < 0) {
      Fail(Errorf("http2: %s", nghttp2_strerror(static_cast<int>(n))));
      return base::Unexpected(failed_);
    }
    if (n == 0) break;
    out.append(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
  }
  if (!ended_ && !nghttp2_session_want_read(s_->s) && !nghttp2_session_want_write(s_->s))
    Fail(base::Error::New("http2: the connection has ended"));
  return out;
}

void H2Request::Send(std::string_view data) {
  if (end_ || data.empty()) return;
  out_.append(data);
  nghttp2_session_resume_data(s_->s, stream_);
}

void H2Request::End() {
  if (end_) return;
  end_ = true;
  nghttp2_session_resume_data(s_->s, stream_);
}

std::string H2Request::TakeBody() {
  std::string b = std::move(body_);
  body_.clear();
  if (!b.empty()) {
    if (nghttp2_session_consume(s_->s, stream_, b.size()) != 0)
      nghttp2_session_consume_connection(s_->s, b.size());
  }
  return b;
}

std::string H2Request::Header(std::string_view name) const {
  for (const auto& [n, v] : headers_)
    if (n == name) return v;
  return "";
}

}  // namespace stavel::core
