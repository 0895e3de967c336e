// Outside HTTP(S) on WinHTTP in its asynchronous mode. A synchronous WinHTTP
// call cannot be interrupted from another thread, so every step runs from the
// status callback and the calling thread only waits: for the answer, the
// context or the request's own time-out, whichever comes first. Closing the
// request handle aborts whatever is in flight, but WinHTTP may still call
// back until its HANDLE_CLOSING notice (Wine holds a stalled send until the
// socket gives up), so the state the callback touches, the request body
// included, belongs to the request and is released by that last notice.
#include <windows.h>
#include <winhttp.h>

#include <condition_variable>
#include <cwchar>
#include <memory>
#include <mutex>
#include <vector>

#include "internal/base/http.h"
#include "internal/base/http_fail.h"
#include "internal/base/strings.h"
#include "internal/base/wide.h"

namespace stavel::base::http {

namespace {

struct Handle {
  HINTERNET h = nullptr;
  ~Handle() {
    if (h) WinHttpCloseHandle(h);
  }
};

// What the requests tell the servers they talk to.
std::wstring agent() { return Widen(std::string("OrvaneStavel/") + (STAVEL_VERSION + 1)); }

// One session for every direct request of the process: WinHTTP keeps its
// connections for the next request, and it takes the system's WinHTTP
// proxy setting. A request through a proxy of its own (the core's
// endpoint) has a session of its own. Never closed: a request on another
// thread may still be using it when the process ends.
HINTERNET directSession() {
  static HINTERNET s = WinHttpOpen(agent().c_str(), WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                                   WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS,
                                   WINHTTP_FLAG_ASYNC);
  return s;
}

// The state one request shares with WinHTTP's callback thread.
struct Call {
  std::mutex mu;
  std::condition_variable cv;
  bool finished = false;       // answer complete, cut or failed
  bool closed = false;         // HANDLE_CLOSING seen: no callback comes after it
  bool cancelled = false;      // the caller's context ended
  std::shared_ptr<Call> self;  // held for WinHTTP until HANDLE_CLOSING
  std::string body;
  DWORD error = 0;  // WinHTTP's code when the request failed
  bool head = false;
  bool short_body = false;  // the connection ended before Content-Length bytes
  long long content_length = -1;
  size_t maxBody = 0;
  Response resp;
  std::vector<char> buf = std::vector<char>(64 * 1024);

  void Finish(DWORD code = 0) {
    std::lock_guard l(mu);
    if (!finished) error = code;
    finished = true;
    cv.notify_all();
  }
};

std::string WinHttpMessage(DWORD code) {
  wchar_t* buf = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE |
                               FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           GetModuleHandleW(L"winhttp.dll"), code, 0,
                           reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::wstring text(buf ? buf : L"", n);
  if (buf) LocalFree(buf);
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ')) {
    text.pop_back();
  }
  if (text.empty()) return "WinHTTP error " + std::to_string(code);
  return Narrow(text);
}

void ParseHeaders(Call* c, HINTERNET h) {
  DWORD status = 0, size = sizeof status;
  WinHttpQueryHeaders(h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                      WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX);
  c->resp.status = static_cast<long>(status);
  wchar_t length[32];
  size = sizeof length;
  if (WinHttpQueryHeaders(h, WINHTTP_QUERY_CONTENT_LENGTH, WINHTTP_HEADER_NAME_BY_INDEX, length,
                          &size, WINHTTP_NO_HEADER_INDEX)) {
    c->content_length = std::wcstoll(length, nullptr, 10);
  }
  size = 0;
  WinHttpQueryHeaders(h, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, nullptr,
                      &size, WINHTTP_NO_HEADER_INDEX);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return;
  std::wstring raw(size / sizeof(wchar_t), L'\0');
  if (!WinHttpQueryHeaders(h, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                           raw.data(), &size, WINHTTP_NO_HEADER_INDEX)) {
    return;
  }
  raw.resize(size / sizeof(wchar_t));
  std::string text = Narrow(raw);
  std::string_view rest = text;
  bool first = true;
  while (!rest.empty()) {
    auto eol = rest.find("\r\n");
    std::string_view line = rest.substr(0, eol);
    rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 2);
    if (first) {  // the status line
      first = false;
      continue;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    c->resp.headers.emplace_back(std::string(TrimSpace(line.substr(0, colon))),
                                 std::string(TrimSpace(line.substr(colon + 1))));
  }
}

void AskForData(Call* c, HINTERNET h) {
  if (!WinHttpQueryDataAvailable(h, nullptr)) c->Finish(GetLastError());
}

void CALLBACK OnStatus(HINTERNET h, DWORD_PTR context, DWORD status, LPVOID info, DWORD length) {
  auto* c = reinterpret_cast<Call*>(context);
  if (!c) return;
  switch (status) {
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
      if (!WinHttpReceiveResponse(h, nullptr)) c->Finish(GetLastError());
      break;
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
      ParseHeaders(c, h);
      if (c->head) {
        c->Finish();
      } else {
        AskForData(c, h);
      }
      break;
    case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE: {
      DWORD n = *static_cast<DWORD*>(info);
      if (n == 0) {
        // A body cut short by the server is a failed transfer, as curl and
        // Go see it, not a shorter answer.
        if (c->content_length >= 0 &&
            c->resp.body.size() < static_cast<unsigned long long>(c->content_length)) {
          c->short_body = true;
        }
        c->Finish();
        break;
      }
      DWORD want = static_cast<DWORD>(std::min<size_t>(n, c->buf.size()));
      if (!WinHttpReadData(h, c->buf.data(), want, nullptr)) c->Finish(GetLastError());
      break;
    }
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE: {
      if (length == 0) {
        if (c->content_length >= 0 &&
            c->resp.body.size() < static_cast<unsigned long long>(c->content_length)) {
          c->short_body = true;
        }
        c->Finish();
        break;
      }
      size_t take = length;
      if (c->maxBody) {
        size_t room = c->maxBody > c->resp.body.size() ? c->maxBody - c->resp.body.size() : 0;
        if (take > room) {
          take = room;
          c->resp.truncated = true;
        }
      }
      c->resp.body.append(c->buf.data(), take);
      if (c->resp.truncated) {
        c->Finish();  // the cut body is the answer; closing the handle drops the rest
      } else {
        AskForData(c, h);
      }
      break;
    }
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
      c->Finish(static_cast<WINHTTP_ASYNC_RESULT*>(info)->dwError);
      break;
    case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING: {
      std::shared_ptr<Call> last;
      {
        std::lock_guard l(c->mu);
        c->closed = true;
        last = std::move(c->self);
      }
      break;  // last may free *c here: nothing after it may touch c
    }
    default:
      break;
  }
}

// One exchange; WinHTTP never follows a redirect by itself, as it would keep
// every header (the account's token too) for another host.
Result<Response> once(const Context& ctx, const Request& req) {
  std::string method = req.method.empty() ? "GET" : req.method;
  auto fail = [&](std::string cause, bool timeout, Error inner = {}) {
    return detail::Failure(method, req.url, std::move(cause), timeout, std::move(inner));
  };
  if (Error e = ctx.Err()) return fail(e.Text(), false, e);
  if (!req.unixSocket.empty()) return fail("Unix sockets are not used on Windows", false);

  std::wstring url = Widen(req.url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  parts.dwSchemeLength = static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(url.c_str(), static_cast<DWORD>(url.size()), 0, &parts) ||
      (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS)) {
    return fail("unsupported or malformed URL", false);
  }
  std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
  std::wstring path(parts.lpszUrlPath, parts.dwUrlPathLength);
  path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  if (path.empty()) path = L"/";

  std::wstring proxy;
  if (!req.proxy.empty()) {
    // WinHTTP speaks only to HTTP proxies; a SOCKS one must be an error
    // rather than a silent direct connection past it.
    if (!req.proxy.starts_with("http://")) {
      return fail("WinHTTP cannot use the proxy " + Quote(req.proxy), false);
    }
    std::string hostport = req.proxy.substr(7);
    if (auto slash = hostport.find('/'); slash != std::string::npos) hostport.resize(slash);
    proxy = Widen(hostport);
  }

  Handle own, connect;
  HINTERNET session = directSession();
  if (!proxy.empty()) {
    own.h = WinHttpOpen(agent().c_str(), WINHTTP_ACCESS_TYPE_NAMED_PROXY, proxy.c_str(),
                        WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
    session = own.h;
  }
  if (!session) return fail(WinHttpMessage(GetLastError()), false);
  connect.h = WinHttpConnect(session, host.c_str(), parts.nPort, 0);
  if (!connect.h) return fail(WinHttpMessage(GetLastError()), false);

  HINTERNET request =
      WinHttpOpenRequest(connect.h, Widen(method).c_str(), path.c_str(), nullptr,
                         WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                         parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0);
  if (!request) return fail(WinHttpMessage(GetLastError()), false);
  // On the request, as the session is shared.
  if (req.timeout.count() > 0) {
    int ms = static_cast<int>(std::min<int64_t>(req.timeout.count(), INT32_MAX));
    WinHttpSetTimeouts(request, ms, ms, ms, ms);
  }

  auto call = std::make_shared<Call>();
  call->head = method == "HEAD";
  call->maxBody = req.maxBody;
  call->body = req.body;

  DWORD off = WINHTTP_DISABLE_REDIRECTS;
  WinHttpSetOption(request, WINHTTP_OPTION_DISABLE_FEATURE, &off, sizeof off);
  std::wstring headers;
  for (const auto& [k, v] : req.headers) headers += Widen(k + ": " + v + "\r\n");
  if (!headers.empty() &&
      !WinHttpAddRequestHeaders(request, headers.c_str(), static_cast<DWORD>(headers.size()),
                                WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE)) {
    DWORD code = GetLastError();
    WinHttpCloseHandle(request);
    return fail(WinHttpMessage(code), false);
  }
  call->self = call;
  if (WinHttpSetStatusCallback(
          request, OnStatus, WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_HANDLES,
          0) == WINHTTP_INVALID_STATUS_CALLBACK) {
    DWORD code = GetLastError();
    call->self.reset();
    WinHttpCloseHandle(request);
    return fail(WinHttpMessage(code), false);
  }

  Event done = ctx.Done();
  // The context's lock is never taken under call->mu: the subscriber only
  // records the cancellation.
  uint64_t sub = done.Subscribe([call] {
    std::lock_guard l(call->mu);
    call->cancelled = true;
    call->cv.notify_all();
  });
  if (ctx.Err()) {
    std::lock_guard l(call->mu);
    call->cancelled = true;
  }
  auto body_size = static_cast<DWORD>(call->body.size());
  if (!WinHttpSendRequest(request, WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                          body_size ? call->body.data() : WINHTTP_NO_REQUEST_DATA, body_size,
                          body_size, reinterpret_cast<DWORD_PTR>(call.get()))) {
    call->Finish(GetLastError());
  }

  bool timed_out = false;
  {
    auto deadline = std::chrono::steady_clock::now() + req.timeout;
    std::unique_lock l(call->mu);
    for (;;) {
      if (call->finished || call->cancelled) break;
      if (req.timeout.count() > 0) {
        if (call->cv.wait_until(l, deadline) == std::cv_status::timeout && !call->finished) {
          timed_out = true;
          break;
        }
      } else {
        call->cv.wait(l);
      }
    }
  }
  done.Unsubscribe(sub);
  WinHttpCloseHandle(request);

  std::lock_guard l(call->mu);
  if (!call->finished) {
    if (timed_out) {
      return fail(Sprintf("timeout: no answer within %d ms", static_cast<int>(req.timeout.count())),
                  true);
    }
    Error e = ctx.Err();
    return fail(e.Text(), Is(e, ErrDeadlineExceeded), e);
  }
  if (call->short_body) return fail("unexpected EOF", false);
  if (call->error) {
    bool timeout = call->error == ERROR_WINHTTP_TIMEOUT;
    std::string cause = WinHttpMessage(call->error);
    if (timeout) cause = "timeout: " + cause;
    return fail(cause, timeout);
  }
  return std::move(call->resp);
}

// The scheme, host and port of an absolute URL ("http://h:1"), empty when
// it is none.
std::string origin(std::string_view url) {
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return {};
  size_t end = url.find_first_of("/?#", scheme + 3);
  return std::string(url.substr(0, end));
}

// Location resolved against the URL it came from: absolute, or a path on
// the same origin.
std::string resolve(const std::string& from, const std::string& location) {
  if (!origin(location).empty()) return location;
  if (location.starts_with("//")) return from.substr(0, from.find("://") + 1) + location;
  if (location.starts_with("/")) return origin(from) + location;
  std::string base = from.substr(0, from.find_first_of("?#"));
  // A query alone keeps the path; only a path is resolved by its folder.
  if (location.starts_with("?")) return base + location;
  size_t slash = base.rfind('/');
  if (slash == std::string::npos || slash < origin(from).size()) return origin(from) + "/" + location;
  return base.substr(0, slash + 1) + location;
}

}  // namespace

Result<Response> Do(const Context& ctx, const Request& req) {
  if (!req.followRedirects) return once(ctx, req);
  // Redirects are followed here as the Linux client follows them: at most
  // ten, a 303 (or a 301/302 answering a POST) turns into a GET without a
  // body, and the Authorization header stays with the first origin.
  Request hop = req;
  const std::string first = origin(req.url);
  auto start = std::chrono::steady_clock::now();
  for (int n = 0;; ++n) {
    if (req.timeout.count() > 0) {
      auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - start);
      hop.timeout = std::max(req.timeout - spent, std::chrono::milliseconds(1));
    }
    auto r = once(ctx, hop);
    if (!r) return r;
    long st = r->status;
    std::string location = r->Header("Location");
    if ((st != 301 && st != 302 && st != 303 && st != 307 && st != 308) || location.empty())
      return r;
    if (n >= 10) {
      return detail::Failure(hop.method.empty() ? "GET" : hop.method, req.url,
                             "stopped after 10 redirects", false, {});
    }
    hop.url = resolve(hop.url, location);
    if (st == 303 || ((st == 301 || st == 302) && hop.method == "POST")) {
      if (hop.method != "HEAD") hop.method = "GET";
      hop.body.clear();
    }
    if (origin(hop.url) != first) {
      std::erase_if(hop.headers, [](const auto& h) { return EqualFold(h.first, "Authorization"); });
    }
  }
}

}  // namespace stavel::base::http
