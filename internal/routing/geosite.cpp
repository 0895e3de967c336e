/*
 * Keeps a local copy of the category list in step with a remote release. Update asks for the
 * checksum address without following its redirect, so that the Location header reveals the
 * release's own address, then fetches the checksum, and fetches the list only when that checksum
 * is new. A download has to match the checksum and parse before it reaches the disk, and has to be
 * on disk before it becomes the index in memory. OpenGeosite reads both files back at start. The
 * mutex covers just the short reads and swaps of the index and the facts, so readers do not wait
 * for the network or the disk.
 */
#include "internal/routing/geosite.h"

#include <chrono>

#include "internal/base/crypto.h"
#include "internal/base/file.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/dlc/dlc.h"
#include "internal/routing/text.h"

namespace stavel::routing {
namespace {

constexpr std::string_view kSumSuffix = ".sha256sum";

// Unlike std::isspace this does not depend on the locale, and a negative char is no problem.
bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

struct URLParts {
  std::string scheme;     // without ":"
  std::string authority;  // without "//"; empty when none
  bool hasAuthority = false;
  std::string path;
  std::string rest;  // "?query#fragment" as it stood
};

std::optional<URLParts> splitURL(std::string_view u) {
  URLParts p;
  size_t colon = u.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  for (size_t i = 0; i < colon; ++i) {
    char c = u[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    if (!ok) return std::nullopt;
  }
  p.scheme = std::string(u.substr(0, colon));
  u.remove_prefix(colon + 1);
  if (u.starts_with("//")) {
    u.remove_prefix(2);
    size_t end = u.find_first_of("/?#");
    p.authority = std::string(u.substr(0, end));
    p.hasAuthority = true;
    u = end == std::string_view::npos ? std::string_view() : u.substr(end);
  }
  size_t q = u.find_first_of("?#");
  p.path = std::string(u.substr(0, q));
  if (q != std::string_view::npos) p.rest = std::string(u.substr(q));
  return p;
}

// RFC 3986 section 5.2.4.
std::string removeDots(std::string_view in) {
  std::string out;
  while (!in.empty()) {
    if (in.starts_with("../"))
      in.remove_prefix(3);
    else if (in.starts_with("./"))
      in.remove_prefix(2);
    else if (in.starts_with("/./"))
      in.remove_prefix(2);
    else if (in == "/.")
      in = "/";
    else if (in.starts_with("/../") || in == "/..") {
      in = in.size() == 3 ? std::string_view("/") : in.substr(3);
      // Drops the last segment already written. With nothing left to drop the output just stays
      // empty, so surplus ".." cannot climb above the root: "/a/../../b" becomes "/b".
      auto slash = out.rfind('/');
      out.erase(slash == std::string::npos ? 0 : slash);
    } else if (in == "." || in == "..")
      in = {};
    else {
      // The search skips a leading slash; finding that one again would cut an empty segment and
      // the loop would never advance.
      size_t next = in.find('/', in[0] == '/' ? 1 : 0);
      out.append(in.substr(0, next));
      in = next == std::string_view::npos ? std::string_view() : in.substr(next);
    }
  }
  return out;
}

std::string joinURL(const URLParts& p) {
  std::string s = p.scheme + ":";
  if (p.hasAuthority) s += "//" + p.authority;
  return s + p.path + p.rest;
}

// ref (a Location header) resolved against the request's address base.
std::optional<std::string> resolveURL(const std::string& base, std::string_view ref) {
  auto b = splitURL(base);
  if (!b || !b->hasAuthority) return std::nullopt;
  if (auto r = splitURL(ref)) {
    // A scheme alone, as in "mailto:x", names no host to ask.
    if (!r->hasAuthority) return std::nullopt;
    r->path = removeDots(r->path);
    return joinURL(*r);
  }
  URLParts t = *b;
  if (ref.starts_with("//")) {
    auto r = splitURL(b->scheme + ":" + std::string(ref));
    if (!r) return std::nullopt;
    r->path = removeDots(r->path);
    return joinURL(*r);
  }
  size_t q = ref.find_first_of("?#");
  std::string_view rpath = ref.substr(0, q);
  std::string rrest = q == std::string_view::npos ? "" : std::string(ref.substr(q));
  if (rpath.empty()) {
    // An empty reference or a bare fragment keeps the base's query: "?a#b" with "#c" becomes
    // "?a#c". A reference with its own query replaces both.
    if (rrest.empty() || rrest[0] == '#') {
      auto hash = t.rest.find('#');
      t.rest = t.rest.substr(0, hash) + rrest;
    } else {
      t.rest = rrest;
    }
    return joinURL(t);
  }
  if (rpath[0] == '/') {
    t.path = removeDots(rpath);
  } else {
    // The reference takes the place of the base path's last element: "/r/latest/f" with
    // "../download/g" merges to "/r/latest/../download/g" and ends as "/r/download/g".
    std::string merged = t.path.empty() ? "/" : t.path.substr(0, t.path.rfind('/') + 1);
    t.path = removeDots(merged + std::string(rpath));
  }
  t.rest = rrest;
  return joinURL(t);
}

std::string percentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // An escape needs two characters after the percent sign. A cut or malformed one is copied as
    // it stands, so decoding cannot fail.
    if (s[i] == '%' && i + 2 < s.size()) {
      auto d = base::HexDecode(s.substr(i + 1, 2));
      if (d && d->size() == 1) {
        out += (*d)[0];
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

// The last element of the folder of the address's path: the release's tag
// for ".../download/<tag>/dlc.dat".
std::string versionOf(const std::string& fileURL) {
  auto p = splitURL(fileURL);
  std::string path = p ? percentDecode(p->path) : "";
  auto slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "" : path.substr(0, slash);
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  // "/dlc.dat" lies in the root and gives "/"; a path without a slash gives ".".
  if (dir.empty()) return slash == std::string::npos ? "." : "/";
  if (dir == "/") return "/";
  return dir.substr(dir.rfind('/') + 1);
}

base::Result<base::http::Response> defaultClient(const base::Context& ctx,
                                                 const base::http::Request& req) {
  return base::http::Do(ctx, req);
}

}  // namespace

std::optional<std::string> parseSum(std::string_view text) {
  size_t b = 0;
  while (b < text.size() && isSpace(text[b])) ++b;
  size_t e = b;
  while (e < text.size() && !isSpace(text[e])) ++e;
  // The whole field must be 64 long; a longer one is refused, not cut.
  if (e - b != 64) return std::nullopt;
  std::string sum = base::ToLower(text.substr(b, 64));
  // Decoding only checks the digits. The text itself is returned, in lower case, because Update
  // compares it with HexEncode's output as a string.
  if (!base::HexDecode(sum)) return std::nullopt;
  return sum;
}

base::Result<IndexPtr> parseGeosite(std::string_view data) {
  auto parsed = dlc::Parse(data);
  if (!parsed) return base::Unexpected(base::Errorf("dlc.dat: %w", parsed.error()));
  const dlc::pb::GeoSiteList& list = *parsed;
  // Empty input is a valid message without entries, so the parser accepts it and it has to be
  // refused here.
  if (list.entry_size() == 0) return base::Unexpected(base::Error::New("dlc.dat: no categories"));
  auto idx = std::make_shared<CategoryIndex>();
  idx->reserve(static_cast<size_t>(list.entry_size()));
  for (const auto& e : list.entry()) {
    std::unordered_set<std::string> attrs;
    for (const auto& d : e.domain()) {
      for (const auto& a : d.attribute()) attrs.insert(lower(a.key()));
    }
    (*idx)[lower(e.country_code())] = std::move(attrs);
  }
  return IndexPtr(std::move(idx));
}

base::Error writeFile(const std::string& path, std::string_view data) {
  auto slash = path.rfind('/');
  // A slash at position 0 means the file lies in the root, where there is no folder to make.
  if (slash != std::string::npos && slash > 0) {
    if (auto err = base::MkdirAll(path.substr(0, slash), 0755)) return err;
  }
  return base::WriteFileAtomic(path, data, 0644, ".tmp-");
}

std::unique_ptr<Geosite> OpenGeosite(const std::string& dir) {
  auto g = std::make_unique<Geosite>();
  g->Dir = dir;
  g->Client = defaultClient;
  g->Source = std::string(kDefaultGeositeSource);
  // No list of ours is larger than a download may be.
  auto data = base::ReadFile(base::JoinPath(dir, "dlc.dat"), kMaxGeosite);
  if (!data) return g;
  auto idx = parseGeosite(*data);
  if (!idx) return g;
  // Set before the facts are read, so that each later return still hands out the list. No lock is
  // needed while no other thread knows the object.
  g->cats = std::move(*idx);
  auto text = base::ReadFile(base::JoinPath(dir, "dlc.json"));
  if (!text) return g;
  auto j = base::ParseJson(*text);
  if (!j || !j->is_object()) return g;
  // Filled apart from the object, so that a record with one bad member leaves all the facts empty,
  // not half of them set.
  geositeMeta m;
  base::ObjectReader rd(*j, "dlc.json");
  rd.Str("version", m.Version).Str("sha256", m.SHA256).Time("updated", m.Updated);
  if (!rd.err()) g->meta = std::move(m);
  return g;
}

IndexPtr Geosite::Categories() const {
  std::lock_guard lk(mu);
  return cats;
}

std::optional<ListInfo> Geosite::Info() const {
  std::lock_guard lk(mu);
  if (!cats) return std::nullopt;
  return ListInfo{meta.Version, meta.Updated, static_cast<int64_t>(cats->size())};
}

bool Geosite::Due() const { return dueAt(base::Time::Now()); }

bool Geosite::dueAt(const base::Time& now) const {
  std::lock_guard lk(mu);
  if (!cats || meta.Updated.IsZero()) return true;
  // Strictly more: at exactly 24 hours the list is not due yet.
  return now.Sub(meta.Updated) > std::chrono::hours(24);
}

geositeMeta Geosite::metaCopy() const {
  std::lock_guard lk(mu);
  return meta;
}

// Changes the facts in memory first, then writes them with the lock released. When the write
// fails, the error is returned but the new facts stay in memory.
base::Error Geosite::saveMeta(std::string version, std::string sum, base::Time t) {
  geositeMeta m{std::move(version), std::move(sum), t};
  {
    std::lock_guard lk(mu);
    meta = m;
  }
  base::OrderedJson j;
  j["version"] = m.Version;
  j["sha256"] = m.SHA256;
  j["updated"] = base::FormatRFC3339(m.Updated);
  return writeFile(base::JoinPath(Dir, "dlc.json"), base::DumpJson(j));
}

base::Result<std::string> Geosite::release(const base::Context& ctx, const std::string& url) {
  base::http::Request req;
  req.method = "HEAD";
  req.url = url;
  // The redirect's target is the answer wanted here; following it would lose the address that
  // carries the tag.
  req.followRedirects = false;
  auto resp = (Client ? Client : defaultClient)(ctx, req);
  if (!resp) return base::Unexpected(resp.error());
  if (resp->status >= 300 && resp->status <= 399) {
    std::string loc = resp->Header("Location");
    if (loc.empty())
      return base::Unexpected(base::Error::New("http: no Location header in response"));
    auto to = resolveURL(url, loc);
    if (!to) return base::Unexpected(base::Errorf("%s: bad Location header %q", url, loc));
    return *to;
  }
  if (resp->status == 200) return url;
  return base::Unexpected(base::Errorf("%s: HTTP %d", url, resp->status));
}

base::Result<std::string> Geosite::get(const base::Context& ctx, const std::string& url,
                                       size_t limit) {
  base::http::Request req;
  req.url = url;
  req.followRedirects = true;
  // One byte more than allowed lets the size check below tell a body of exactly limit bytes, which
  // passes, from a longer one.
  req.maxBody = limit + 1;
  auto resp = (Client ? Client : defaultClient)(ctx, req);
  if (!resp) return base::Unexpected(resp.error());
  if (resp->status != 200) return base::Unexpected(base::Errorf("%s: HTTP %d", url, resp->status));
  if (resp->body.size() > limit) return base::Unexpected(base::Errorf("%s: too large", url));
  return std::move(resp->body);
}

std::pair<bool, base::Error> Geosite::Update(const base::Context& ctx) {
  auto sumURL = release(ctx, Source + std::string(kSumSuffix));
  if (!sumURL) return {false, sumURL.error()};
  auto sumText = get(ctx, *sumURL, kMaxSumFile);
  if (!sumText) return {false, sumText.error()};
  auto sum = parseSum(*sumText);
  if (!sum) return {false, base::Error::New("dlc.dat: bad checksum file")};

  std::string fileURL = *sumURL;
  if (fileURL.ends_with(kSumSuffix)) fileURL.resize(fileURL.size() - kSumSuffix.size());
  std::string version = versionOf(fileURL);

  bool current;
  {
    // The result is taken out of this block because saveMeta locks the same mutex, which must not
    // be locked twice by one thread.
    std::lock_guard lk(mu);
    current = cats && meta.SHA256 == *sum;
  }
  if (current) return {false, saveMeta(version, *sum, base::Time::Now())};

  auto data = get(ctx, fileURL, kMaxGeosite);
  if (!data) return {false, data.error()};
  if (base::HexEncode(base::Sha256(*data)) != *sum)
    return {false, base::Error::New("dlc.dat: checksum mismatch")};
  // Parsed before writing, so that a list that cannot be read does not replace a good file. The
  // index is swapped after the write, so a failed write leaves the old pair together.
  auto idx = parseGeosite(*data);
  if (!idx) return {false, idx.error()};
  if (auto err = writeFile(base::JoinPath(Dir, "dlc.dat"), *data)) return {false, err};
  {
    std::lock_guard lk(mu);
    cats = std::move(*idx);
  }
  // The facts go last. If the process stops before this, "dlc.json" still holds the old checksum,
  // and the next Update sees a difference and fetches the list again.
  return {true, saveMeta(version, *sum, base::Time::Now())};
}

}  // namespace stavel::routing
