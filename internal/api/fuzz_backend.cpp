// libFuzzer target: any answer of the backend to the account request, the
// device registration and the server-settings request, the last one carried
// on through ParseServers into the configuration document and the probes.
// Every failure is an error with a text; nothing ends the process.
#include <cstdlib>

#include "internal/api/api.h"
#include "internal/corecfg/corecfg.h"
#include "tests/fuzz/answer.h"

using namespace stavel;

namespace {

void mustSay(const base::Error& e) {
  if (e && e.Text().empty()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::answer a(data, size);
  api::Client c;
  c.Base = "http://127.0.0.1:9/api";
  c.Token = [](const base::Context&) -> base::Result<std::string> { return std::string("t"); };
  c.HTTP = a.seam();
  base::Context ctx;
  switch (a.choice % 3) {
    case 0: {
      auto me = c.Me(ctx);
      if (!me) mustSay(me.error());
      break;
    }
    case 1: {
      auto d = c.CreateDevice(ctx, "pc", "windows", "desk-x");
      if (!d) mustSay(d.error());
      break;
    }
    default: {
      auto raw = c.CoreConfigs(ctx, "dev-1");
      if (!raw) {
        mustSay(raw.error());
        break;
      }
      auto list = corecfg::ParseServers(*raw);
      if (!list) {
        mustSay(list.error());
        break;
      }
      corecfg::Options o;
      o.TUN = "Orvane Stavel";
      o.Interface = "eth0";
      auto cfg = corecfg::Build(*list, o);
      if (!cfg) mustSay(cfg.error());
      for (const corecfg::Server& s : *list) {
        auto p = corecfg::Probe(s, o);
        if (!p) mustSay(p.error());
      }
    }
  }
  return 0;
}
