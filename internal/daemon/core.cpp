// The engine's proxy-core hosts behind the service's Core seam.
#include "internal/daemon/daemon.h"

namespace stavel::daemon {

namespace {

// Answers Alive from the engine::Process it owns, since a separate process can end while this
// object lives on; the other four calls pass through unchanged.
class childCore : public Core {
 public:
  explicit childCore(std::string exe) : p(std::move(exe)) {}
  std::vector<engine::Health> Observation() override { return p.Observation(); }
  base::Error Start(std::string_view config) override { return p.Start(config); }
  base::Error Stop() override { return p.Stop(); }
  int64_t Sum(const std::vector<std::string>& names) override { return p.Sum(names); }
  bool Alive() override { return p.Alive(); }

 private:
  engine::Process p;
};

// Has no Alive override, so Core's default of true holds and a caller never sees this host as
// dead.
class inProcessCore : public Core {
 public:
  std::vector<engine::Health> Observation() override { return e.Observation(); }
  base::Error Start(std::string_view config) override { return e.Start(config); }
  base::Error Stop() override { return e.Stop(); }
  int64_t Sum(const std::vector<std::string>& names) override { return e.Sum(names); }

 private:
  engine::Engine e;
};

}  // namespace

// The class is local to this file, so other code reaches it only through Core.
std::shared_ptr<Core> ChildCore(std::string exe) {
  return std::make_shared<childCore>(std::move(exe));
}
std::shared_ptr<Core> InProcessCore() { return std::make_shared<inProcessCore>(); }

}  // namespace stavel::daemon
