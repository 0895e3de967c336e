/*
 * Turns the service's record into JSON text and back, and keeps that text in one file. The field
 * tables drive both directions: loading decodes through them and then adds what the file does not
 * carry, while saving encodes the whole record before it touches the disk. The session enters and
 * leaves the record through seal and unseal, so the tables only see its sealed text. Nothing here
 * takes a lock; callers must keep access to a record and its file in order.
 */
#include "internal/daemon/store.h"

#include <filesystem>

#include "internal/base/crypto.h"
#include "internal/base/file.h"
#include "internal/base/json.h"
#include "internal/base/record.h"
#include "internal/base/time.h"
#include "internal/daemon/seal.h"

namespace stavel::routing {

// The state file's form of the routing setting (the local API's record has
// the same keys; the file keeps its form when the record changes).
const base::Fields<Rule>& FieldsOf(const Rule*) {
  // The table is built once, on the first call, and the returned reference stays valid afterwards.
  // The pointer argument only picks the overload and is not read.
  static const base::Fields<Rule> f = [] {
    base::Fields<Rule> f("Rule");
    f.Add("kind", &Rule::Kind).Add("values", &Rule::Values).Add("action", &Rule::Action);
    return f;
  }();
  return f;
}

const base::Fields<Routing>& FieldsOf(const Routing*) {
  static const base::Fields<Routing> f = [] {
    base::Fields<Routing> f("Routing");
    f.Add("rules", &Routing::Rules)
        .Add("ru", &Routing::RU)
        .Add("default", &Routing::Default, base::Omit::Empty);
    return f;
  }();
  return f;
}

}  // namespace stavel::routing

namespace stavel::daemon {

namespace {

// Shared by save, which names its temporary with it, and removeTemporaries, which finds leftovers
// by it.
constexpr std::string_view kTempPrefix = ".state-";

std::string folderOf(const std::string& path) {
#ifdef _WIN32
  auto slash = path.find_last_of("/\\");
#else
  auto slash = path.find_last_of('/');
#endif
  // "state.json" gives ".", "/state.json" gives "/" and "/a/b/state.json" gives "/a/b". Without
  // the case for slash 0 a file in the root would get an empty folder, which the seal takes to
  // mean StateDir().
  if (slash == std::string::npos) return ".";
  return path.substr(0, slash == 0 ? 1 : slash);
}

}  // namespace

const base::Fields<persisted>& FieldsOf(const persisted*) {
  static const base::Fields<persisted> f = [] {
    base::Fields<persisted> f("daemon.persisted");
    f.Add("install_id", &persisted::InstallID)
        .Add("device_id", &persisted::DeviceID, base::Omit::Empty)
        .Add("session", &persisted::Session, base::Omit::Empty)
        .Add("selected", &persisted::Selected, base::Omit::Empty)
        .Add("auto_connect", &persisted::AutoConnect)
        .Add("was_connected", &persisted::WasConnected)
        // "rules" is null while no rule list was ever stored.
        .Add("routing", &persisted::Routing,
             [](const persisted& p) -> std::optional<base::OrderedJson> {
               base::OrderedJson r = base::record::write(p.Routing);
               if (p.Routing.Rules.empty()) r["rules"] = nullptr;
               return r;
             })
        // The backend's answer as the JSON value it was.
        .Add(
            "servers",
            [](const persisted& p) -> std::optional<base::OrderedJson> {
              if (p.Servers.empty()) return std::nullopt;
              auto v = base::ParseOrderedJson(p.Servers);
              if (!v) return std::nullopt;  // encodeState refuses it first
              return std::move(*v);
            },
            [](const base::Json& v, persisted& p, const std::string&) {
              // The value is kept as text whatever its type, so this reader itself returns no
              // error; making sense of the content is left to whoever uses Servers.
              p.Servers = base::DumpJson(v, -1, false);
              return base::Error();
            });
    return f;
  }();
  return f;
}

std::string StateDir() {
  std::string v = base::Getenv(kStateEnv);
  if (!v.empty()) return v;
#ifdef _WIN32
  std::string pd = base::Getenv("ProgramData");
  if (pd.empty()) pd = "C:\\ProgramData";
  return pd + "\\Orvane\\Stavel";
#else
  return "/var/lib/orvane-stavel";
#endif
}

store storeIn(const std::string& dir) { return store{base::JoinPath(dir, kStateFile)}; }

base::Result<std::string> newInstallID() {
  auto b = base::RandomBytes(24);
  if (!b) return base::Unexpected(b.error());
  // 24 bytes are eight groups of three, each giving four characters: 32 in all with no remainder,
  // and 37 with the prefix.
  return "desk-" + base::Base64Encode(*b, base::Base64Kind::URL, false);
}

base::Result<std::string> encodeState(const persisted& p) {
  if (!p.Servers.empty()) {
    // Checked first: the table's writer has no way to fail.
    if (auto servers = base::ParseOrderedJson(p.Servers); !servers)
      return base::Unexpected(base::Errorf("servers: %w", servers.error()));
  }
  return base::DumpJson(FieldsOf(&p).Write(p), 2, true);
}

base::Result<persisted> decodeState(std::string_view text) {
  auto j = base::ParseJson(text);
  if (!j) return base::Unexpected(j.error());
  persisted p;
  if (auto e = FieldsOf(&p).Read(*j, p)) return base::Unexpected(e);
  return p;
}

const base::Error ErrBadState = base::Error::Sentinel("state file unusable");

base::Result<persisted> store::load() const {
  persisted p;
  auto text = base::ReadFile(path, kStateLimit);
  if (!text) {
    // A missing file falls through with the empty record. Other read errors wrap both ErrBadState
    // and the cause, so a caller can test for either.
    if (!base::Is(text.error(), base::ErrNotExist))
      return base::Unexpected(base::MakeError(text.error().Text(), {ErrBadState, text.error()}));
  } else {
    auto d = decodeState(*text);
    if (!d) {
      base::Error e = base::Errorf("decode %s: %w", path, d.error());
      return base::Unexpected(base::MakeError(e.Text(), {ErrBadState, e}));
    }
    p = std::move(*d);
  }
  // Set only after decoding, because the assignment above replaces the whole record and a decoded
  // one has no folder.
  p.sealDir = folderOf(path);
  // The new id exists only in memory until a save; two loads without one in between return
  // different ids.
  if (p.InstallID.empty()) {
    auto id = newInstallID();
    if (!id) return base::Unexpected(id.error());
    p.InstallID = std::move(*id);
  }
  return p;
}

base::Result<persisted> store::fresh() const {
  persisted p;
  p.sealDir = folderOf(path);
  auto id = newInstallID();
  if (!id) return base::Unexpected(id.error());
  p.InstallID = std::move(*id);
  return p;
}

base::Error store::save(const persisted& p) const {
  // Encoding comes first, so a record that cannot be written fails before the folder or the file
  // is touched.
  auto text = encodeState(p);
  if (!text) return text.error();
  if (base::Error e = base::MkdirAll(folderOf(path), 0700)) return e;
  return base::WriteFileAtomic(path, *text, 0600, kTempPrefix);
}

base::Result<std::string> store::moveAside() const {
  // The time in UTC without separators, so that the name is valid on every
  // system: 20270105T005711Z.
  std::string stamp;
  // Nineteen characters leave out the fraction and the zone: 2027-01-05T00:57:11 becomes
  // 20270105T005711.
  for (char c : base::FormatRFC3339(base::Time::Now().UTC()).substr(0, 19))
    if (c != '-' && c != ':') stamp += c;
  stamp += 'Z';
  std::error_code ec;
  // The first try has no suffix, the later ones -1 to -99.
  for (int n = 0; n < 100; ++n) {
    std::string to = path + ".bad-" + stamp + (n ? base::Sprintf("-%d", n) : std::string());
    // Checked before the move, since a POSIX rename would silently replace an earlier file of that
    // name.
    if (std::filesystem::exists(base::PathOf(to), ec)) continue;
    std::filesystem::rename(base::PathOf(path), base::PathOf(to), ec);
    if (ec) return base::Unexpected(base::Errorf("move %s aside: %s", path, ec.message()));
    return to;
  }
  return base::Unexpected(base::Errorf("move %s aside: too many earlier ones", path));
}

int store::removeTemporaries() const {
  std::error_code ec;
  std::filesystem::directory_iterator it(base::PathOf(folderOf(path)), ec);
  // A folder that cannot be opened, such as one not made yet, counts as nothing removed.
  if (ec) return 0;
  int n = 0;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = base::PathText(it->path().filename());
    // Anything but a regular file is left alone, even when its name has the prefix.
    if (!name.starts_with(kTempPrefix) || !it->is_regular_file(ec)) continue;
    if (std::filesystem::remove(it->path(), ec)) ++n;
  }
  return n;
}

// Each failure on the way reads as no session, and the stored text is left as it is.
std::optional<auth::Tokens> persisted::session() const {
  if (Session.empty()) return std::nullopt;
  auto plain = unseal(Session, sealDir);
  if (!plain) return std::nullopt;
  auto t = auth::DecodeTokens(*plain);
  if (!t) return std::nullopt;
  return *t;
}

base::Error persisted::setSession(const std::optional<auth::Tokens>& t) {
  if (!t) {
    Session.clear();
    return {};
  }
  std::string plain = auth::Encode(*t);
  auto sealed = seal(plain, sealDir);
  if (!sealed) {
    // Keeping the old text would let session() go on returning the earlier tokens although the new
    // ones were not stored.
    Session.clear();
    return sealed.error();
  }
  Session = std::move(*sealed);
  return {};
}

}  // namespace stavel::daemon
