#include "cmd/staveld/entry.h"

int main(int argc, char** argv) { return staveld::Main(argc, argv); }
