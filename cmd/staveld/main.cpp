// staveld: the connection service, its proxy-core child and its small
// commands, chosen by the first word of the command line.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "internal/base/flags.h"
#include "internal/engine/engine.h"
#include "platform/proxycore/proxycore.h"

namespace {

constexpr const char* kVersion = "v0.4.3";

void Usage(std::ostream& out) {
  out << "staveld " << kVersion << " — служба Orvane Stavel\n\n"
      << "  staveld             запустить (так её запускают systemd и служба Windows)\n"
      << "  staveld version     версии службы и " << stavel::proxycore::kName << "\n"
      << "  staveld install     зарегистрировать службу Windows (автозапуск) и запустить\n"
      << "  staveld uninstall   остановить и удалить службу\n"
      << "  staveld start       включить автозапуск службы и запустить её (окно зовёт с правами "
         "администратора)\n";
}

// The child of a running service: answers only on the kept standard output;
// anything else the process prints goes to the standard error.
int Core() {
  ::signal(SIGPIPE, SIG_IGN);
  std::fflush(stdout);
  int proto = ::dup(1);
  if (proto < 0 || ::dup2(2, 1) < 0) {
    std::perror("staveld core");
    return 1;
  }
  if (auto err = stavel::engine::ServeChild(0, proto)) {
    std::fprintf(stderr, "staveld core: %s\n", err.text().c_str());
    return 1;
  }
  return 0;
}

int Version() {
  std::cout << "staveld " << kVersion << ", " << stavel::proxycore::kName << " "
            << stavel::engine::Version() << "\n";
  return 0;
}

int Serve(bool /*debug*/) {
  std::cerr << "staveld: the service mode is not part of this build yet\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  bool debug = false;
  stavel::base::FlagSet flags("staveld");
  flags.Bool("debug", &debug, "подробный лог");
  flags.SetUsage(Usage);
  switch (flags.Parse(std::vector<std::string>(argv + 1, argv + argc), std::cerr)) {
    case stavel::base::FlagSet::Outcome::Help:
      return 0;
    case stavel::base::FlagSet::Outcome::Error:
      return 2;
    case stavel::base::FlagSet::Outcome::Ok:
      break;
  }
  if (flags.Args().empty()) return Serve(debug);

  const std::map<std::string, std::function<int()>> words = {
      {"core", Core},
      {"version", Version},
  };
  auto it = words.find(flags.Args().front());
  if (it == words.end()) {
    Usage(std::cerr);
    return 2;
  }
  return it->second();
}
