// Outside HTTP(S) on libcurl's multi interface, so that a context can wake
// and end a transfer at once.
#include <curl/curl.h>
#include <sys/socket.h>

#include <mutex>

#include "internal/base/http.h"
#include "internal/base/http_fail.h"
#include "internal/base/strings.h"

namespace stavel::base::http {

namespace {

// libcurl's global set-up has to be complete before a handle is made; call_once lets concurrent
// first requests wait for it.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Filled by the callbacks, which curl runs on the thread that drives the transfer, so it takes no
// lock. It must outlive the easy handle that points to it.
struct Transfer {
  Response resp;
  size_t maxBody = 0;
};

// curl's sockets, close-on-exec from the start: curl opens them without.
curl_socket_t openSocket(void*, curlsocktype, curl_sockaddr* a) {
  // Setting the flag while creating the socket leaves no moment in which a fork and exec on
  // another thread could inherit it.
  int fd = ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
  return fd < 0 ? CURL_SOCKET_BAD : fd;
}

// With maxBody 1000, 600 bytes stored and 500 arriving, room is 400: those are kept, truncated is
// set and the 0 makes curl stop with a write error, which Do turns back into success. A body of
// exactly 1000 bytes is not marked.
size_t OnBody(char* data, size_t size, size_t n, void* p) {
  auto* t = static_cast<Transfer*>(p);
  size_t len = size * n;
  if (t->maxBody) {
    size_t room = t->maxBody > t->resp.body.size() ? t->maxBody - t->resp.body.size() : 0;
    if (len > room) {
      t->resp.body.append(data, room);
      t->resp.truncated = true;
      return 0;  // stops the transfer; the cut body is the answer
    }
  }
  t->resp.body.append(data, len);
  return len;
}

size_t OnHeader(char* data, size_t size, size_t n, void* p) {
  auto* t = static_cast<Transfer*>(p);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    t->resp.headers.clear();  // a new answer after a redirect or an interim one
    return size * n;
  }
  // Splits at the first colon only, so a URL as value keeps its own; the blank line that ends the
  // headers has none and is skipped.
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    t->resp.headers.emplace_back(std::string(TrimSpace(line.substr(0, colon))),
                                 std::string(TrimSpace(line.substr(colon + 1))));
  }
  // Any other count than the one received would make curl fail the transfer.
  return size * n;
}

// Lets a context's cancellation wake the transfer loop safely: the multi
// handle is forgotten under the lock before it is cleaned up.
struct Waker {
  std::mutex mu;
  CURLM* multi = nullptr;
  // curl_multi_wakeup may be called from another thread, unlike the rest of the multi interface;
  // once multi is null this does nothing.
  void Wake() {
    std::lock_guard l(mu);
    if (multi) curl_multi_wakeup(multi);
  }
};

}  // namespace

// Drives one easy handle on a multi handle of its own until curl reports the end or the context
// does, then frees the handles before choosing between answer and error. An HTTP status such as
// 404 is an answer, not an error.
Result<Response> Do(const Context& ctx, const Request& req) {
  GlobalInit();
  std::string method = req.method.empty() ? "GET" : req.method;
  auto fail = [&](std::string cause, bool timeout, Error inner = {}) {
    return detail::Failure(method, req.url, std::move(cause), timeout, std::move(inner));
  };
  if (Error e = ctx.Err()) return fail(e.Text(), false, e);

  CURL* h = curl_easy_init();
  if (!h) return fail("cannot start a transfer", false);
  Transfer t;
  t.maxBody = req.maxBody;
  // Starts empty, so that an empty buffer later means curl left no detail and the general text of
  // the code is used.
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, openSocket);
  // Keeps curl from using signals for its time-outs, which would affect the whole multi-threaded
  // process.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, req.followRedirects ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_PROXY, req.proxy.c_str());  // "" ignores *_proxy variables
  if (!req.unixSocket.empty())
    curl_easy_setopt(h, CURLOPT_UNIX_SOCKET_PATH, req.unixSocket.c_str());
  if (req.timeout.count() > 0)
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, nullptr);
  if (method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (method == "GET" && req.body.empty()) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    // This changes only the method word. A DELETE without a body stops here, while a PUT also gets
    // the body fields below.
    if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    if (!req.body.empty() || method == "POST" || method == "PUT") {
      // curl keeps only the pointer, so req.body must stay unchanged until the transfer ends; the
      // explicit size lets a body contain zero bytes.
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    }
  }
  // A name with nothing after the colon removes the header, so curl does not hold a larger body
  // back to wait for "100 Continue".
  curl_slist* hdrs = curl_slist_append(nullptr, "Expect:");
  bool has_type = false;
  for (const auto& [k, v] : req.headers) {
    if (EqualFold(k, "Content-Type")) has_type = true;
    hdrs = curl_slist_append(hdrs, (k + ": " + v).c_str());
  }
  // libcurl would otherwise label a body as a form.
  if (!has_type && !req.body.empty()) hdrs = curl_slist_append(hdrs, "Content-Type:");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, hdrs);

  CURLM* m = curl_multi_init();
  curl_multi_add_handle(m, h);
  auto waker = std::make_shared<Waker>();
  waker->multi = m;
  Event done = ctx.Done();
  // The subscriber holds its own share of the waker, so a late call still finds a live mutex and a
  // null handle.
  uint64_t sub = done.Subscribe([waker] { waker->Wake(); });

  CURLcode result = CURLE_OK;
  bool finished = false;
  while (!finished) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(m, &running);
    if (mc != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
      if (msg->msg == CURLMSG_DONE) {
        result = msg->data.result;
        finished = true;
      }
    }
    if (finished || running == 0) break;
    if (ctx.Err()) break;
    // Returns on socket activity, on Wake or after a second. A wake-up sent just before the call
    // is not lost: it makes this poll return at once.
    curl_multi_poll(m, nullptr, 0, 1000, nullptr);
    if (ctx.Err()) break;
  }
  done.Unsubscribe(sub);
  {
    std::lock_guard l(waker->mu);
    waker->multi = nullptr;
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // The easy handle leaves the multi handle before either is cleaned up, and the header list goes
  // last because the easy handle refers to it. The status had to be read before this.
  curl_multi_remove_handle(m, h);
  curl_easy_cleanup(h);
  curl_multi_cleanup(m);
  curl_slist_free_all(hdrs);

  if (!finished) {
    if (Error e = ctx.Err()) return fail(e.Text(), Is(e, ErrDeadlineExceeded), e);
    return fail("transfer ended early", false);
  }
  // Only the stop asked for by OnBody is forgiven; a write error without the cut mark remains a
  // failure.
  if (result == CURLE_WRITE_ERROR && t.resp.truncated) result = CURLE_OK;
  if (result != CURLE_OK) {
    std::string cause = errbuf[0] ? errbuf : curl_easy_strerror(result);
    bool timeout = result == CURLE_OPERATION_TIMEDOUT;
    if (timeout) cause = "timeout: " + cause;
    return fail(cause, timeout);
  }
  t.resp.status = status;
  return std::move(t.resp);
}

}  // namespace stavel::base::http
