// The Linux seal: AES-256-GCM under a random machine key kept 0600 in the
// state folder, so that only the service's own account can read the session
// (the same protection the Windows seal gets from the system).
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "internal/base/crypto.h"
#include "internal/base/file.h"
#include "internal/daemon/seal.h"
#include "internal/daemon/store.h"

namespace stavel::daemon {

namespace {

// Thirty-two bytes are the 256 bits an AES-256 key has. readKey refuses a file of another length,
// so a changed value here shuts out existing keys and the sessions sealed under them.
constexpr size_t kKeySize = 32;

std::string keyPath(const std::string& dir) {
  return base::JoinPath(dir.empty() ? StateDir() : dir, kSealKeyFile);
}

base::Result<std::string> readKey(const std::string& path) {
  // The limit lies well above 32 bytes, so a key file that is a little too long still reaches the
  // check below and is reported with its size.
  auto k = base::ReadFile(path, 4096);
  if (!k) return base::Unexpected(k.error());
  if (k->size() != kKeySize) {
    return base::Unexpected(base::Errorf("seal key %s: wrong size %d", path, k->size()));
  }
  return k;
}

// Makes the key when there is none. Linking the finished file into place
// never replaces a key that another writer made first.
base::Result<std::string> loadOrMakeKey(const std::string& dir) {
  std::string folder = dir.empty() ? StateDir() : dir;
  std::string path = keyPath(folder);
  auto k = readKey(path);
  // Only a missing file leads to a new key. One that is unreadable or of the wrong size is an
  // error, because replacing it would lose the sessions sealed under it.
  if (k || !base::Is(k.error(), base::ErrNotExist)) return k;

  if (base::Error e = base::MkdirAll(folder, 0700)) return base::Unexpected(e);
  auto key = base::RandomBytes(kKeySize);
  if (!key) return base::Unexpected(key.error());
  auto rnd = base::RandomBytes(6);
  if (!rnd) return base::Unexpected(rnd.error());
  std::string tmp = base::JoinPath(folder, ".seal-" + base::HexEncode(*rnd));
  // O_EXCL refuses a name that is already taken, and the mode is set at creation, so the key never
  // lies on disk with wider rights.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return base::Unexpected(base::PathError("open", tmp, errno));
  ssize_t n = ::write(fd, key->data(), key->size());
  bool ok = n == static_cast<ssize_t>(key->size());
  // A short write sets no errno, so EIO stands for it.
  int werr = ok ? 0 : (n < 0 ? errno : EIO);
  // The bytes are flushed before the link below gives them their final name, so that a crash does
  // not leave an empty seal.key.
  if (ok && ::fsync(fd) != 0) {
    ok = false;
    werr = errno;
  }
  if (::close(fd) != 0 && ok) {
    ok = false;
    werr = errno;
  }
  if (!ok) {
    ::unlink(tmp.c_str());
    return base::Unexpected(base::PathError("write", tmp, werr));
  }
  // errno is taken at once, since the unlink may overwrite it.
  int lerr = ::link(tmp.c_str(), path.c_str()) == 0 ? 0 : errno;
  ::unlink(tmp.c_str());
  // Another writer was first: its key is used and ours dropped, so both seal under the same one.
  if (lerr == EEXIST) return readKey(path);
  if (lerr != 0) return base::Unexpected(base::PathError("link", path, lerr));
  return key;
}

}  // namespace

base::Result<std::string> seal(std::string_view plain, const std::string& dir) {
  auto key = loadOrMakeKey(dir);
  if (!key) return base::Unexpected(base::Errorf("seal: %w", key.error()));
  auto sealed = base::SealAESGCM(*key, plain);
  if (!sealed) return base::Unexpected(base::Errorf("seal: %w", sealed.error()));
  return std::string(kSealPrefix) + base::Base64Encode(*sealed);
}

base::Result<std::string> unseal(std::string_view text, const std::string& dir) {
  if (!text.starts_with(kSealPrefix)) {
    return base::Unexpected(base::Error::New("unseal: not a sealed session"));
  }
  auto raw = base::Base64Decode(text.substr(kSealPrefix.size()));
  if (!raw) return base::Unexpected(base::Errorf("unseal: %w", raw.error()));
  // A newly made key could not open text sealed earlier, hence readKey and not loadOrMakeKey.
  auto key = readKey(keyPath(dir));
  if (!key) return base::Unexpected(base::Errorf("unseal: %w", key.error()));
  auto plain = base::OpenAESGCM(*key, *raw);
  if (!plain) return base::Unexpected(base::Errorf("unseal: %w", plain.error()));
  return plain;
}

}  // namespace stavel::daemon
