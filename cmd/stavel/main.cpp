// stavel: the terminal client of the Orvane Stavel service.
#include <cstdlib>
#include <iostream>
#include <thread>

#include "cmd/stavel/cli.h"
#include "internal/base/file.h"
#include "internal/base/interrupt.h"
#include "platform/term/term.h"

int main(int argc, char** argv) {
  using namespace stavel;
  term::UseConsoleText();
  std::vector<std::string> args = base::Arguments(argc, argv);
  bool pasting = false;
  cli::Env env;
  env.ctx = base::InterruptContext({.second_ends = true});
  env.tui = cli::tui;
  env.spawn = [&pasting](std::function<void()> f) {
    pasting = true;
    std::thread(std::move(f)).detach();
  };
  int code = cli::Run(env, args);
  std::cout.flush();
  std::cerr.flush();
  // The paste task may still be reading standard input or sending an address
  // through env: end without running destructors underneath it.
  if (pasting) std::_Exit(code);
  return code;
}
