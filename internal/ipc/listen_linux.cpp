// The local API's socket on Linux: a Unix stream socket whose connections
// carry their peer's credentials, and the access rule that stands in for the
// pipe's access list.
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/local/stream_protocol.hpp>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <vector>

#include "internal/base/file.h"
#include "internal/base/strings.h"
#include "internal/httpserver/cloexec.h"
#include "internal/ipc/ipc.h"
#include "internal/ipc/listen.h"

namespace stavel::ipc {

using httpserver::AcceptCloexec;
using httpserver::Accepted;
using httpserver::Endpoint;
using httpserver::ErrorCode;
using httpserver::OpenCloexec;
using httpserver::StreamOf;
namespace asio = httpserver::asio;

using local = asio::local::stream_protocol;

// Local users may connect, as interactive users may to the pipe on Windows.
std::string PipeName() {
  // An empty variable counts as unset and gives the default path.
  std::string v = base::Getenv("ORVANE_STAVEL_PIPE");
  return v.empty() ? "/run/orvane-stavel/staveld.sock" : v;
}

namespace {

// The kernel records these credentials when the peer connects. On failure both fields stay unset,
// and AccessRule refuses a peer without a uid.
Peer credentials(int fd) {
  Peer p;
  ucred c{};
  socklen_t len = sizeof c;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &c, &len) == 0 && len == sizeof c) {
    p.uid = c.uid;
    p.pid = c.pid;
  }
  return p;
}

// The descriptor has one owner at a time: fd_ until Attach succeeds, the acceptor acc_ after that.
// Once closed there is neither, so Attach reports an error and Accept answers bad_descriptor with
// a null stream.
class UnixEndpoint final : public Endpoint {
 public:
  UnixEndpoint(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~UnixEndpoint() override { Close(); }

  base::Error Attach(asio::any_io_executor ex) override {
    if (fd_ < 0) return base::Error::New("listen unix: closed");
    ErrorCode ec;
    acc_.emplace(ex);
    acc_->assign(local(), fd_, ec);
    if (ec) return base::Errorf("listen unix %s: %s", path_, ec.message());
    // Given up only after assign succeeds, so that Close still closes the descriptor when it fails
    // and does not close it twice when it works.
    fd_ = -1;
    return {};
  }
  void Accept(asio::any_io_executor ex, Accepted done) override {
    if (!acc_) return done(asio::error::bad_descriptor, nullptr);
    AcceptCloexec(*acc_, ex, [done = std::move(done)](const ErrorCode& ec, local::socket s) {
      if (ec) return done(ec, nullptr);
      // Read before the socket is moved into the stream, since s no longer holds the descriptor
      // afterwards.
      Peer p = credentials(s.native_handle());
      done({}, std::make_unique<StreamOf<local::socket>>(std::move(s), p));
    });
  }
  // Runs again from the destructor after an explicit call. Clearing path_ keeps that second run
  // from unlinking a socket file that a later ListenAt has made at the same path.
  void Close() override {
    acc_.reset();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!path_.empty()) ::unlink(path_.c_str());
    path_.clear();
  }
  bool Admit(const Peer& p) const override { return AccessRule{}(p); }
  std::string Path() const override { return path_; }

 private:
  int fd_;
  std::string path_;
  std::optional<local::acceptor> acc_;
};

// UID_MIN and UID_MAX of a login.defs text.
std::pair<uint32_t, uint32_t> uidRange(const std::string& path) {
  // These bounds stand when the file can't be read; each is replaced on its own by a usable line.
  uint32_t lo = 1000, hi = 60000;
  // Read close-on-exec and bounded, as every file here.
  auto text = base::ReadFile(path, 1 << 20);
  std::string_view all = text ? std::string_view(*text) : std::string_view();
  for (int n = 0; n < 10000 && !all.empty(); ++n) {
    size_t nl = all.find('\n');
    std::string_view line = all.substr(0, nl);
    all = nl == std::string_view::npos ? std::string_view() : all.substr(nl + 1);
    std::vector<std::string_view> words;
    std::string_view rest = line;
    // Trimming at each turn swallows runs of blanks: a line of UID_MIN, two tabs, a space and 500
    // gives just two words.
    while (!(rest = base::TrimSpace(rest)).empty()) {
      size_t end = rest.find_first_of(" \t");
      words.push_back(rest.substr(0, end));
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    }
    if (words.size() < 2) continue;
    uint32_t v = 0;
    auto [end, ec] = std::from_chars(words[1].data(), words[1].data() + words[1].size(), v);
    // The whole word must be a decimal number that fits 32 bits, so "500x" is dropped, as is "#
    // comment". When a name occurs twice, the later valid line wins.
    if (ec != std::errc() || end != words[1].data() + words[1].size()) continue;
    if (words[0] == "UID_MIN") lo = v;
    if (words[0] == "UID_MAX") hi = v;
  }
  return {lo, hi};
}

}  // namespace

bool AccessRule::operator()(const Peer& p) const {
  if (!p.uid) return false;
  uint32_t uid = *p.uid;
  if (uid == 0) return true;
  std::error_code ec;
  // Where the folder exists it alone decides: uid 1001 without a session is refused although the
  // default range holds it. An error while looking counts as no folder and leads to the range.
  if (std::filesystem::is_directory(users, ec))
    return std::filesystem::exists(users + "/" + std::to_string(uid), ec);
  auto [lo, hi] = uidRange(loginDefs);
  return uid >= lo && uid <= hi;
}

base::Result<Listener> Listen() { return ListenAt(PipeName()); }

base::Result<Listener> ListenAt(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path needs room for a terminating zero, which the zeroed addr supplies: sun_path has 108
  // bytes on Linux, so 107 is the longest length that passes.
  if (path.empty() || path.size() >= sizeof addr.sun_path) {
    return base::Unexpected(base::Errorf("listen unix %s: invalid socket path", path));
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  auto slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    std::string dir = path.substr(0, slash);
    struct stat st {};
    // Noted before MkdirAll, because only a folder made here gets the chmod that undoes the umask;
    // an existing one keeps its mode.
    bool existed = ::stat(dir.c_str(), &st) == 0;
    if (auto e = base::MkdirAll(dir, 0755))
      return base::Unexpected(base::Errorf("listen unix %s: %w", path, e));
    if (!existed) ::chmod(dir.c_str(), 0755);
  }
  // A socket file that still answers belongs to a running service; one that
  // does not is left over from a crash and is replaced.
  struct stat st {};
  // lstat looks at the name itself, so a symbolic link is refused like a regular file instead of
  // being followed.
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      return base::Unexpected(base::Errorf("listen unix %s: address already in use", path));
    }
    int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool alive = ::connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(probe);
    if (alive)
      return base::Unexpected(base::Errorf("listen unix %s: address already in use", path));
    ::unlink(path.c_str());
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return base::Unexpected(base::Errorf("listen unix %s: %s", path, std::strerror(errno)));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int e = errno;
    ::close(fd);
    return base::Unexpected(base::Errorf("listen unix %s: bind: %s", path, std::strerror(e)));
  }
  ::chmod(path.c_str(), 0666);
  // The mode is set before this because connecting needs write permission on the file: under umask
  // 022 bind leaves 0755, which shuts out ordinary users other than the owner.
  if (::listen(fd, 1024) != 0) {
    int e = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return base::Unexpected(base::Errorf("listen unix %s: %s", path, std::strerror(e)));
  }
  return Listener(std::make_unique<UnixEndpoint>(fd, path));
}

}  // namespace stavel::ipc
