// libFuzzer target: any answer of the update catalog to the release check,
// taken into the updater's record as the service does. Every failure is an
// error with a text and leaves the record as it was.
#include <cstdlib>

#include "internal/update/update.h"
#include "tests/fuzz/answer.h"

using namespace stavel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static base::Logger quiet;
  static const bool silenced = [] {
    quiet.SetWriter([](std::string_view) {});
    return true;
  }();
  (void)silenced;
  fuzz::answer a(data, size);
  apps::Config cfg;
  cfg.Identifier = std::string(update::kIdentifier);
  cfg.Version = "0.4.3";
  cfg.Kinds = {"deb", "tar.gz", "zip"};
  cfg.BaseURL = "http://127.0.0.1:9/api";
  cfg.HTTPClient = a.seam();
  update::Updater u("0.4.3", "/nonexistent/fuzz-updates", apps::New(cfg), &quiet, nullptr);
  base::Error e = u.Check(base::Context());
  if (e && e.Text().empty()) std::abort();
  (void)u.Status();
  return 0;
}
