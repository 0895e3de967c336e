#include "internal/netcfg/resolvconf_linux.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>

#include "internal/base/file.h"
#include "internal/base/strings.h"

namespace stavel::netcfg {
namespace {

// The first line of every file Point writes: what tells ours from a file
// that the system (a DHCP client, a network manager) has written since.
constexpr std::string_view kMarker = "# Orvane Stavel:";
constexpr size_t kLimit = 1 << 20;

enum class Kind { Missing, File, Link, Other };

struct Seen {
  Kind kind = Kind::Missing;
  std::string text;  // read through a link; empty when that leads nowhere
  bool ours = false;
};

base::Result<Seen> look(const std::string& path) {
  Seen s;
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return s;
    return base::Unexpected(base::PathError("lstat", path, errno));
  }
  s.kind = S_ISREG(st.st_mode) ? Kind::File : S_ISLNK(st.st_mode) ? Kind::Link : Kind::Other;
  if (s.kind == Kind::Other) return s;
  auto text = base::ReadFile(path, kLimit);
  if (text) {
    s.text = std::move(*text);
  } else if (s.kind == Kind::File || !base::Is(text.error(), base::ErrNotExist)) {
    return base::Unexpected(text.error());
  }
  s.ours = s.kind == Kind::File && s.text.starts_with(kMarker);
  return s;
}

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

base::Error removeIfThere(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return base::PathError("remove", path, errno);
  return {};
}

base::Error writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::PathError("write", path, errno);
    data.remove_prefix(static_cast<size_t>(n));
  }
  if (::fsync(fd) != 0) return base::PathError("sync", path, errno);
  return {};
}

// Writes into the file itself: for a name that cannot be replaced because
// something is mounted on it.
base::Error rewrite(const std::string& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return base::PathError("open", path, errno);
  base::Error e = writeAll(fd, data, path);
  ::close(fd);
  return e;
}

bool mountedOn(int err) { return err == EBUSY || err == EXDEV; }

// Puts data under path in one step, replacing the name whatever it is (a
// link is replaced, not followed); a mount point is rewritten in place.
base::Error replace(const std::string& path, std::string_view data, mode_t mode) {
  std::string tmp = path + std::string(kKeptSuffix) + "-new";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return base::PathError("create", tmp, errno);
  base::Error e = writeAll(fd, data, tmp);
  if (!e && ::fchmod(fd, mode) != 0) e = base::PathError("chmod", tmp, errno);
  ::close(fd);
  if (!e && ::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    if (mountedOn(err)) return rewrite(path, data);
    return base::PathError("rename", path, err);
  }
  if (e) ::unlink(tmp.c_str());
  return e;
}

// A copy of the link at path under the name to: the same target, relative
// targets included, since both names share a folder.
base::Error copyLink(const std::string& path, const std::string& to) {
  std::string target(4096, '\0');
  ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
  if (n < 0) return base::PathError("readlink", path, errno);
  if (static_cast<size_t>(n) >= target.size())
    return base::PathError("readlink", path, ENAMETOOLONG);
  target.resize(static_cast<size_t>(n));
  std::string tmp = to + "-new";
  ::unlink(tmp.c_str());
  if (::symlink(target.c_str(), tmp.c_str()) != 0) return base::PathError("symlink", tmp, errno);
  if (::rename(tmp.c_str(), to.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return base::PathError("rename", to, err);
  }
  return {};
}

std::string firstWord(const std::string& line) {
  std::istringstream words(line);
  std::string w;
  words >> w;
  return w;
}

std::string ours(const std::vector<std::string>& servers, const std::string& original,
                 const std::string& kept) {
  std::string out = std::string(kMarker) +
                    " names go to the tunnel's DNS server while connected.\n"
                    "# The system's own file is kept in " +
                    kept + " and comes back on disconnect.\n";
  for (const std::string& s : servers) out += "nameserver " + s + "\n";
  // How names are searched stays as the system had it.
  std::istringstream in(original);
  std::string line;
  while (std::getline(in, line)) {
    std::string w = firstWord(line);
    if (w == "search" || w == "domain" || w == "options") out += line + "\n";
  }
  return out;
}

}  // namespace

ResolvConf::ResolvConf(std::string path)
    : path_(std::move(path)), kept_(path_ + std::string(kKeptSuffix)) {}

base::Error ResolvConf::Point(const std::vector<std::string>& servers) {
  for (const std::string& s : servers) {
    // One address a line: nothing else may reach the file.
    if (s.empty() || s.find_first_not_of("0123456789abcdefABCDEF.:") != std::string::npos)
      return base::Errorf("resolv.conf: %q is not an address", s);
  }
  std::lock_guard l(mu_);
  auto seen = look(path_);
  if (!seen) return seen.error();
  std::string original;
  if (seen->ours) {
    // Pointed already (a reconnect, or a service that died connected): the
    // kept original stays the original. Without one there was no file.
    if (exists(kept_)) {
      auto text = base::ReadFile(kept_, kLimit);
      if (text) original = std::move(*text);
    }
  } else {
    // A kept copy beside a file that is not ours is stale: the file in
    // place is what the system has now.
    if (auto e = removeIfThere(kept_)) return e;
    switch (seen->kind) {
      case Kind::Missing:
        break;
      case Kind::Link:
        if (auto e = copyLink(path_, kept_)) return e;
        break;
      case Kind::File: {
        struct stat st;
        mode_t mode = ::stat(path_.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644;
        if (auto e = base::WriteFileAtomic(kept_, seen->text, mode, ".orvane-stavel-")) return e;
        break;
      }
      case Kind::Other:
        return base::Errorf("%s: not a file", path_);
    }
    original = seen->text;
  }
  return replace(path_, ours(servers, original, kept_), 0644);
}

base::Error ResolvConf::Restore() {
  std::lock_guard l(mu_);
  auto seen = look(path_);
  if (!seen) return seen.error();
  if (!seen->ours) return removeIfThere(kept_);
  if (!exists(kept_)) {
    // There was no file before ours.
    if (::unlink(path_.c_str()) != 0 && errno != ENOENT) {
      if (mountedOn(errno)) return rewrite(path_, "");
      return base::PathError("remove", path_, errno);
    }
    return {};
  }
  if (::rename(kept_.c_str(), path_.c_str()) == 0) return {};
  int err = errno;
  if (!mountedOn(err)) return base::PathError("rename", path_, err);
  auto text = base::ReadFile(kept_, kLimit);
  if (!text) return text.error();
  if (auto e = rewrite(path_, *text)) return e;
  return removeIfThere(kept_);
}

base::Result<std::string> ResolvConf::Original() {
  std::lock_guard l(mu_);
  auto seen = look(path_);
  if (!seen) return base::Unexpected(seen.error());
  if (!seen->ours) return seen->text;
  auto text = base::ReadFile(kept_, kLimit);
  if (!text && base::Is(text.error(), base::ErrNotExist)) return std::string();
  return text;
}

std::vector<std::string> Nameservers(std::string_view text) {
  std::vector<std::string> out;
  std::istringstream in{std::string(text)};
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string key, value;
    if (words >> key >> value && key == "nameserver") {
      out.push_back(value.substr(0, value.find('%')));
    }
  }
  return out;
}

ResolvConf& SystemResolvConf() {
  static ResolvConf r;
  return r;
}

}  // namespace stavel::netcfg
