#include "tests/httptest/httptest.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <mutex>
#include <thread>

namespace stavel::httptest {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x += 32;
    if (y >= 'A' && y <= 'Z') y += 32;
    if (x != y) return false;
  }
  return true;
}

}  // namespace

std::string Request::Header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (equalFold(k, name)) return v;
  return {};
}

bool Request::HasHeader(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (equalFold(k, name)) return true;
  return false;
}

std::string Request::Path() const { return target.substr(0, target.find('?')); }

std::string Request::Query() const {
  size_t q = target.find('?');
  return q == std::string::npos ? std::string() : target.substr(q + 1);
}

Reply JSON(int status, std::string body) {
  Reply r;
  r.status = status;
  r.headers = {{"Content-Type", "application/json"}};
  r.body = std::move(body);
  return r;
}

struct Server::Impl {
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::thread thread;
  mutable std::mutex mu;
  Handler handler;
  std::vector<Request> requests;

  asio::awaitable<void> session(tcp::socket sock) {
    beast::flat_buffer buf;
    try {
      for (;;) {
        bhttp::request_parser<bhttp::string_body> parser;
        parser.body_limit(64 << 20);
        co_await bhttp::async_read(sock, buf, parser, asio::use_awaitable);
        auto& msg = parser.get();
        Request req;
        req.method = std::string(msg.method_string());
        req.target = std::string(msg.target());
        for (const auto& f : msg)
          req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
        req.body = msg.body();
        Handler h;
        {
          std::lock_guard l(mu);
          requests.push_back(req);
          h = handler;
        }
        Reply rep = h ? h(req) : Reply{.status = 404};
        if (rep.delay.count() > 0) {
          asio::steady_timer t(sock.get_executor(), rep.delay);
          co_await t.async_wait(asio::use_awaitable);
        }
        if (rep.hangup) break;
        if (rep.raw) {
          co_await asio::async_write(sock, asio::buffer(*rep.raw), asio::use_awaitable);
          break;
        }
        bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(rep.status),
                                                msg.version()};
        for (const auto& [k, v] : rep.headers) res.set(k, v);
        res.keep_alive(msg.keep_alive());
        if (msg.method() == bhttp::verb::head) {
          res.content_length(rep.body.size());
        } else {
          res.body() = std::move(rep.body);
          res.prepare_payload();
        }
        co_await bhttp::async_write(sock, res, asio::use_awaitable);
        if (!msg.keep_alive()) break;
      }
    } catch (const std::exception&) {
      // The client went away or sent something unreadable: end the session.
    }
    beast::error_code ec;
    sock.shutdown(tcp::socket::shutdown_both, ec);
    sock.close(ec);
  }

  asio::awaitable<void> accept() {
    for (;;) {
      beast::error_code ec;
      tcp::socket s = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        if (!acceptor.is_open()) co_return;
        continue;
      }
      asio::co_spawn(ioc, session(std::move(s)), asio::detached);
    }
  }
};

Server::Server(Handler h) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(h);
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  asio::co_spawn(impl_->ioc, impl_->accept(), asio::detached);
  impl_->thread = std::thread([this] { impl_->ioc.run(); });
}

Server::~Server() {
  impl_->ioc.stop();
  impl_->thread.join();
}

std::string Server::URL() const { return "http://127.0.0.1:" + std::to_string(Port()); }

int Server::Port() const { return impl_->acceptor.local_endpoint().port(); }

void Server::Handle(Handler h) {
  std::lock_guard l(impl_->mu);
  impl_->handler = std::move(h);
}

std::vector<Request> Server::Requests() const {
  std::lock_guard l(impl_->mu);
  return impl_->requests;
}

size_t Server::Count() const {
  std::lock_guard l(impl_->mu);
  return impl_->requests.size();
}

}  // namespace stavel::httptest
