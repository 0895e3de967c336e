/*
 * Sends API calls as HTTP/1.1 requests over a local stream and turns each answer into an error or
 * a decoded value. The public methods choose verb, target, body and decoder; do_ does the rest on
 * the caller's thread. It takes an idle stream from Pool or dials one, hands it to an Exchange and
 * blocks until done fires. Until then the stream and parser belong to the pool's single io thread,
 * afterwards to the caller, so they need no lock. A stream whose answer arrived in full may go
 * back to Pool.
 */
#include "internal/ipc/client.h"

#include <array>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/http.hpp>
#include <thread>

namespace stavel::ipc {

namespace bhttp = boost::beast::http;

const base::Error ErrNotRunning = base::Error::Sentinel("служба Orvane Stavel не запущена");

namespace {

constexpr size_t kMaxAnswer = 4 << 20;

// Lets a context's end reach the io task only while the client lives.
struct Gate {
  std::mutex mu;
  asio::io_context* io = nullptr;
  // Holding mu across the post keeps ~Pool from clearing io between the test and the use.
  // asio::post only queues fn, so fn does not run under mu.
  void Post(std::function<void()> fn) {
    std::lock_guard l(mu);
    if (io) asio::post(*io, std::move(fn));
  }
};

// One request and its answer on one connection, run on the client's io
// task. The caller waits for done; everything else is the io task's until
// then.
struct Exchange : std::enable_shared_from_this<Exchange> {
  std::unique_ptr<Stream> s;
  std::string req;
  bhttp::response_parser<bhttp::string_body> parser;
  std::string in;
  std::unique_ptr<std::array<char, 65536>> chunk = std::make_unique<std::array<char, 65536>>();
  size_t got = 0;
  bool finished = false;  // io task only
  base::Event done;
  // The outcome, read by the caller after done.
  bool cancelled = false, writeFailed = false, retry = false, cut = false;
  base::Error fail;

  Exchange(std::unique_ptr<Stream> st, std::string r, bool head)
      : s(std::move(st)), req(std::move(r)) {
    // Beast's own limit would fail a long body; with it off, OnRead and do_ cut the body at
    // kMaxAnswer instead.
    parser.body_limit(boost::none);
    parser.eager(true);
    // An answer to HEAD may state a Content-Length yet carries no body; without skip the parser
    // would wait for one.
    if (head) parser.skip(true);
  }
  void Start(bool reused) {
    // asio::buffer only points at req, so self must keep the Exchange alive until the write
    // completes. Read relies on the same for chunk.
    s->Write(asio::buffer(req), [self = shared_from_this(), reused](const ErrorCode& ec, size_t) {
      if (self->finished) return;
      if (ec) {
        self->writeFailed = true;
        self->fail = FaultError("write: " + ec.message(), "соединение разорвано");
        return self->Finish();
      }
      self->reused = reused;
      self->Read();
    });
  }
  void Read() {
    s->ReadSome(asio::buffer(*chunk), [self = shared_from_this()](const ErrorCode& ec, size_t n) {
      self->OnRead(ec, n);
    });
  }
  void OnRead(const ErrorCode& ec, size_t n) {
    if (finished) return;
    if (ec) {
      if (got == 0 && reused) {
        retry = true;  // an idle connection the service had closed
        return Finish();
      }
      if (parser.is_header_done()) return Finish();  // keep what arrived of the body
      try {
        ErrorCode pe;
        if (parser.got_some()) parser.put_eof(pe);
      } catch (const std::exception&) {
      }
      if (!parser.is_done())
        fail = ec == asio::error::eof ? FaultError("unexpected EOF", "служба закрыла соединение")
                                      : FaultError(ec.message(), "соединение разорвано");
      return Finish();
    }
    got += n;
    in.append(chunk->data(), n);
    while (!in.empty() && !parser.is_done()) {
      ErrorCode pe;
      size_t used = 0;
      try {
        used = parser.put(asio::buffer(in), pe);
      } catch (const std::exception& e) {
        fail = FaultError(std::string("malformed HTTP response: ") + e.what(),
                          "ответ не по протоколу HTTP");
        return Finish();
      }
      in.erase(0, used);
      // The header is still incomplete: its bytes stay in the buffer and the next read appends to
      // them.
      if (pe == bhttp::error::need_more) break;
      if (pe) {
        fail = FaultError("malformed HTTP response: " + pe.message(), "ответ не по протоколу HTTP");
        return Finish();
      }
    }
    // A complete answer ends here whatever its size, so the last read can take the body past
    // kMaxAnswer; do_ trims it.
    if (parser.is_done()) return Finish();
    if (parser.is_header_done() && parser.get().body().size() > kMaxAnswer) {
      cut = true;
      return Finish();
    }
    if (in.size() > kMaxAnswer) {
      fail = FaultError("malformed HTTP response: header too large", "ответ не по протоколу HTTP");
      return Finish();
    }
    Read();
  }
  // Tests finished first, because after a finished exchange the caller may have moved s into the
  // pool. Closing makes a pending read or write complete with an error, and that completion then
  // stops at its own finished test.
  void Cancel() {
    if (finished) return;
    cancelled = true;
    s->Close();
    Finish();
  }
  // Outcome fields must be set before this call: done.Fire releases the caller, which reads them
  // without a lock.
  void Finish() {
    if (finished) return;
    finished = true;
    done.Fire();
  }
  bool reused = false;
};

}  // namespace

struct Client::Pool {
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();
  std::mutex mu;
  std::vector<std::unique_ptr<Stream>> idle;
  std::jthread t;

  Pool() {
    gate->io = &io;
    t = std::jthread([this] { io.run(); });
  }
  // The order matters. Clearing gate->io first turns later context ends into no-ops. Joining the
  // thread before clearing idle means no handler runs while the streams are destroyed, and io
  // still exists for them.
  ~Pool() {
    {
      std::lock_guard l(gate->mu);
      gate->io = nullptr;
    }
    guard.reset();
    io.stop();
    t.join();
    idle.clear();
  }
  std::unique_ptr<Stream> Take() {
    std::lock_guard l(mu);
    if (idle.empty()) return nullptr;
    auto s = std::move(idle.back());
    idle.pop_back();
    return s;
  }
  void Put(std::unique_ptr<Stream> s) {
    std::lock_guard l(mu);
    if (idle.size() < 16) idle.push_back(std::move(s));
  }
};

Client::Client() : hc_(std::make_unique<Pool>()) {}
Client::~Client() = default;

std::shared_ptr<Client> NewClient() { return std::make_shared<Client>(); }

// Marks an answer that could not be read (UserText says so in Russian).
extern const base::Error errBadAnswer;
const base::Error errBadAnswer = base::Error::Sentinel("the answer cannot be read");

base::Error FaultError(std::string text, std::string what) {
  return base::Error::WithPayload(std::move(text), Fault{std::move(what)});
}

// Sets no time limit of its own: a service that accepts and never answers holds the caller until
// ctx ends. decode runs before this returns, so it may refer to the caller's locals.
base::Error Client::do_(const base::Context& ctx, const std::string& method,
                        const std::string& path, const std::optional<base::OrderedJson>& body,
                        const std::function<base::Error(std::string_view)>& decode) {
  std::string payload;
  if (body) payload = base::DumpJson(*body);
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: staveld\r\n";
  if (body) req += "Content-Type: application/json\r\n";
  if (body || method == "POST" || method == "PUT") {
    req += "Content-Length: " + std::to_string(payload.size()) + "\r\n";
  }
  req += "\r\n" + payload;

  // An ended context takes precedence over the failure, so a cancelled dial is not reported as a
  // stopped service.
  auto transport = [&](const base::Error& cause) -> base::Error {
    if (auto e = ctx.Err()) return e;
    return base::Errorf("%w (%w)", ErrNotRunning, cause);
  };

  unsigned status = 0;
  std::string answer;
  // At most two rounds. Only attempt 0 may take an idle stream, and both ways to continue need a
  // reused one; attempt 1 dials afresh and leaves the loop.
  for (int attempt = 0;; ++attempt) {
    if (auto e = ctx.Err()) return e;
    std::unique_ptr<Stream> s = attempt == 0 ? hc_->Take() : nullptr;
    bool reused = s != nullptr;
    if (!s) {
      auto c = dial(ctx, hc_->io.get_executor());
      if (!c) return transport(c.error());
      s = std::move(*c);
    }
    auto x = std::make_shared<Exchange>(std::move(s), req, method == "HEAD");
    std::shared_ptr<Gate> gate = hc_->gate;
    base::Event ended = ctx.Done();
    // The callback only posts Cancel, so finished and s stay with the io thread whichever thread
    // ends the context.
    uint64_t sub = ended.Subscribe([gate, x] { gate->Post([x] { x->Cancel(); }); });
    asio::post(hc_->io, [x, reused] { x->Start(reused); });
    x->done.Wait();
    ended.Unsubscribe(sub);

    if (x->cancelled) return ctx.Err() ? ctx.Err() : base::ErrCanceled;
    if (x->writeFailed) {
      if (reused) continue;
      return transport(x->fail);
    }
    if (x->retry) continue;
    // Once the header is complete, a failure in the body is no transport error: the status and the
    // bytes so far are used below.
    if (x->fail && !x->parser.is_header_done()) return transport(x->fail);
    auto& res = x->parser.get();
    status = res.result_int();
    answer = std::move(res.body());
    if (answer.size() > kMaxAnswer) answer.resize(kMaxAnswer);
    // Leftover input also rules out reuse, since the next Exchange starts with an empty buffer and
    // would miss those bytes.
    bool keep = x->parser.is_done() && !x->cut && !x->fail && res.keep_alive() && x->in.empty();
    if (keep) hc_->Put(std::move(x->s));
    break;
  }

  if (status < 400) {
    if (!decode) return {};
    // The decoder's own error, marked as an answer the client could not read.
    if (base::Error e = decode(answer)) return base::MakeError(e.Text(), {errBadAnswer, e});
    return {};
  }
  auto p = Decode<Problem>(answer);
  Problem out;
  // A problem without a message is replaced whole: a 401 carrying only the code signed_out becomes
  // http_401 with "staveld: HTTP 401".
  if (p && !p->Message.empty()) {
    out = *p;
  } else {
    out.Code = "http_" + std::to_string(status);
    out.Message = base::Sprintf("staveld: HTTP %d", status);
  }
  return ProblemError(std::move(out));
}

namespace {
template <typename T>
std::function<base::Error(std::string_view)> Into(T* out) {
  return [out](std::string_view body) -> base::Error {
    auto j = base::ParseJson(body);
    if (!j) return j.error();
    return FromJson(*j, *out);
  };
}
}  // namespace

base::Error Client::CancelLogin(const base::Context& ctx) {
  return do_(ctx, "DELETE", "/v1/login", std::nullopt, nullptr);
}
base::Error Client::CheckUpdate(const base::Context& ctx) {
  return do_(ctx, "POST", "/v1/update/check", std::nullopt, nullptr);
}
base::Error Client::Connect(const base::Context& ctx) {
  return do_(ctx, "POST", "/v1/connect", std::nullopt, nullptr);
}
base::Error Client::Disconnect(const base::Context& ctx) {
  return do_(ctx, "POST", "/v1/disconnect", std::nullopt, nullptr);
}
base::Error Client::InstallUpdate(const base::Context& ctx) {
  return do_(ctx, "POST", "/v1/update/install", std::nullopt, nullptr);
}
base::Result<std::string> Client::Login(const base::Context& ctx) {
  std::string url;
  auto err = do_(ctx, "POST", "/v1/login", std::nullopt, [&](std::string_view body) -> base::Error {
    auto j = base::ParseJson(body);
    if (!j) return j.error();
    return base::ObjectReader(*j, "login").Str("url", url).err();
  });
  if (err) return base::Unexpected(err);
  return url;
}
base::Error Client::Logout(const base::Context& ctx, bool forget) {
  // forget travels in the query, so this POST has no body and sends Content-Length: 0.
  return do_(ctx, "POST", std::string("/v1/logout?forget=") + (forget ? "true" : "false"),
             std::nullopt, nullptr);
}
base::Error Client::Refresh(const base::Context& ctx) {
  return do_(ctx, "POST", "/v1/refresh", std::nullopt, nullptr);
}
base::Error Client::Status(const base::Context& ctx, ipc::Status* out) {
  *out = ipc::Status{};
  return do_(ctx, "GET", "/v1/status", std::nullopt, Into(out));
}
base::Error Client::Update(const base::Context& ctx, const Settings& s) {
  return do_(ctx, "PUT", "/v1/settings", ToJson(s), nullptr);
}
base::Error Client::Wait(const base::Context& ctx, uint64_t after, ipc::Status* out) {
  *out = ipc::Status{};
  return do_(ctx, "GET", "/v1/status?after=" + std::to_string(after), std::nullopt, Into(out));
}
base::Error Client::PasteLogin(const base::Context& ctx, const std::string& address) {
  base::OrderedJson body = base::OrderedJson::object();
  body["address"] = address;
  return do_(ctx, "POST", "/v1/login/paste", body, nullptr);
}

}  // namespace stavel::ipc
