// A model for the tests that drive the program end to end: it counts keys,
// echoes what was typed and what its Init command posted, and quits on "q".
#pragma once

#include <string>
#include <utility>

#include "platform/term/term.h"

namespace stavel::term::termtest {

struct Counter {
  int keys = 0;
  std::string typed;
  Cmd Init() const {
    return [](const base::Context&) { return Msg(std::string("ready")); };
  }
  std::pair<Counter, Cmd> Update(const Msg& m) const {
    Counter n = *this;
    if (auto* k = std::any_cast<Key>(&m)) {
      if (k->String() == "q") return {n, QuitCmd()};
      ++n.keys;
      n.typed += k->String();
    }
    if (auto* s = std::any_cast<std::string>(&m)) n.typed += "[" + *s + "]";
    return {n, nullptr};
  }
  std::string View() const { return "keys: " + std::to_string(keys) + "\n" + typed; }
};

}  // namespace stavel::term::termtest
