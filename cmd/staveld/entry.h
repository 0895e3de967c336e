#pragma once

namespace staveld {
// The whole program: the option, the word and its exit code.
int Main(int argc, char** argv);
}  // namespace staveld
