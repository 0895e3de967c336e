// Category files ("ext:FILE:CATEGORY[@ATTRIBUTE]"): a category list in the
// wire form the service's category index reads too, from the folder that
// kAssetEnv names.
#include "core/internal.h"
#include "internal/base/file.h"
#include "internal/base/strings.h"
#include "internal/dlc/dlc.h"

namespace stavel::core {

namespace {

std::string AssetDir() {
  std::string dir = base::Getenv(kAssetEnv);
  if (!dir.empty()) return dir;
  auto exe = base::Executable();
  if (!exe || exe->empty()) return ".";
  size_t slash = exe->find_last_of("/\\");
  return slash == std::string::npos ? "." : exe->substr(0, slash);
}

}  // namespace

base::Result<std::vector<DomainMatcher>> LoadCategory(std::string_view file,
                                                      std::string_view category) {
  if (file.find('/') != std::string_view::npos || file == "..")
    return base::Unexpected(base::Errorf("category file %q must be a plain file name", file));
  std::string code(category), attr;
  if (size_t at = code.find('@'); at != std::string::npos) {
    attr = base::ToLower(code.substr(at + 1));
    code = code.substr(0, at);
  }
  std::string path = base::JoinPath(AssetDir(), file);
  auto data = base::ReadFile(path);
  if (!data)
    return base::Unexpected(Level(base::Sprintf("open category file %s", path), data.error()));
  auto list = dlc::Parse(*data);
  if (!list) return base::Unexpected(base::Errorf("category file %s: malformed", path));
  bool found = false;
  std::vector<DomainMatcher> out;
  for (const dlc::pb::GeoSite& cat : list->entry()) {
    if (!base::EqualFold(cat.country_code(), code)) continue;
    found = true;
    for (const dlc::pb::Domain& d : cat.domain()) {
      bool has_attr = attr.empty();
      for (const dlc::pb::Attribute& a : d.attribute())
        if (base::EqualFold(a.key(), attr)) has_attr = true;
      const std::string& value = d.value();
      if (!has_attr || value.empty()) continue;
      DomainMatcher m;
      switch (d.type()) {
        case dlc::pb::Domain::REGEX: {
          m.kind = DomainMatcher::Regex;
          m.value = value;
          RE2::Options opts;
          opts.set_log_errors(false);
          m.re = std::make_shared<RE2>(value, opts);
          if (!m.re->ok()) continue;  // one bad entry does not spoil the list
          break;
        }
        case dlc::pb::Domain::DOMAIN:
          m.kind = DomainMatcher::Domain;
          m.value = base::ToLower(value);
          break;
        case dlc::pb::Domain::FULL:
          m.kind = DomainMatcher::Full;
          m.value = base::ToLower(value);
          break;
        default:
          m.kind = DomainMatcher::Keyword;
          m.value = base::ToLower(value);
          break;
      }
      out.push_back(std::move(m));
    }
  }
  if (!found) return base::Unexpected(base::Errorf("category %q not found in %s", code, path));
  return out;
}

}  // namespace stavel::core
