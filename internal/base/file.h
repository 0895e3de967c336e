// Files, folders and the environment.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace stavel::base {

// Writes data to a temporary file named prefix + random in path's folder,
// flushes it, sets perm and renames it over path in one step. On any failure
// the temporary file is removed and path is left as it was.
Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t perm = 0644,
                      std::string_view tmp_prefix = ".tmp-");
Result<std::string> ReadFile(const std::string& path, size_t max_bytes = 0);
// Creates path and missing parents with perm; an existing folder is fine.
Error MkdirAll(const std::string& path, mode_t perm = 0755);
// The value of an environment variable, empty when unset.
std::string Getenv(const char* name);
// Sets a variable of this process's environment, which the programs it
// starts inherit. Only while no other thread reads the environment.
void Setenv(const char* name, const std::string& value);
// The full path of this program's own executable.
Result<std::string> Executable();
// The program's arguments after its name, in UTF-8: main's own on Linux; on
// Windows read from the wide command line, as main's are in the ANSI code
// page there and lose every character outside it.
std::vector<std::string> Arguments(int argc, char** argv);
// The one way between our UTF-8 text and a std::filesystem path: a narrow
// std::string given to path is read in the ANSI code page on Windows, which
// mangles every character outside it (a Cyrillic user or folder name).
std::filesystem::path PathOf(std::string_view utf8);
std::string PathText(const std::filesystem::path& p);
// Joins path parts with '/'.
std::string JoinPath(std::string_view a, std::string_view b);
// True when errno-style "not found" (the error wraps ErrNotExist).
extern const Error ErrNotExist;  // "file does not exist"

// Error from errno with Go's os.PathError shape: "op path: strerror"; the
// number is in the chain as a std::error_code (As<std::error_code>).
Error PathError(std::string_view op, std::string_view path, int err);

}  // namespace stavel::base
