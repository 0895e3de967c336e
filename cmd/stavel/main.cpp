// stavel: the terminal client of the Orvane Stavel service.
#include <iostream>

#include "cmd/stavel/cli.h"
#include "internal/base/file.h"
#include "internal/base/interrupt.h"
#include "platform/term/term.h"

int main(int argc, char** argv) {
  using namespace stavel;
  term::UseConsoleText();
  std::vector<std::string> args = base::Arguments(argc, argv);
  // The paste task of the sign-in, when one ran, ends with env: its read of
  // standard input is cut short and it is joined.
  cli::Env env;
  env.ctx = base::InterruptContext({.secondEnds = true});
  env.tui = cli::tui;
  int code = cli::Run(env, args);
  std::cout.flush();
  std::cerr.flush();
  return code;
}
