// Command-line options with the behaviour of Go's flag package: "-name" or
// "--name", "-name=value" or "-name value" (booleans only "-name" or
// "-name=false"), options end at the first word that is no option or at "--",
// "-h"/"-help" asks for the usage (and, where set, "-version" for the version).
#pragma once

#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace stavel::base {

class FlagSet {
 public:
  enum class Outcome { Ok, Help, Error };

  explicit FlagSet(std::string name);
  void Bool(std::string name, bool* p, std::string usage);
  void String(std::string name, std::string* p, std::string usage);
  void Int(std::string name, int64_t* p, std::string usage);
  void Float(std::string name, double* p, std::string usage);
  void Duration(std::string name, std::chrono::nanoseconds* p, std::string usage);
  // Replaces the default usage ("Usage of NAME:" and the defaults).
  void SetUsage(std::function<void(std::ostream&)> u);
  // "-version"/"--version", unless a flag has that name, writes v and ends
  // the parse like a request for the usage.
  void SetVersion(std::function<void(std::ostream&)> v);
  // Where a usage or version asked for goes (a program's standard output);
  // unset, it goes with the errors to Parse's stream.
  void SetAnswerStream(std::ostream* out) { answers_ = out; }

  // Parses args (without the program name). On Help the usage or version
  // asked for went to the answer stream; on Error the parser's error line and
  // the usage went to out. Callers exit 0 on Help and 2 on Error.
  Outcome Parse(const std::vector<std::string>& args, std::ostream& out);
  const std::vector<std::string>& Args() const { return rest_; }
  void PrintDefaults(std::ostream& out) const;
  void PrintUsage(std::ostream& out) const;

 private:
  struct Flag {
    std::string name, usage, def;
    bool isBool = false;
    std::string type;  // shown in the defaults: "string", "int", "float", "duration"
    std::function<bool(const std::string&)> set;
  };
  Flag* Find(const std::string& name);
  std::string name_;
  std::vector<Flag> flags_;
  std::vector<std::string> rest_;
  std::function<void(std::ostream&)> usage_;
  std::function<void(std::ostream&)> version_;
  std::ostream* answers_ = nullptr;
};

// Parses a Go duration text ("1m", "30s", "1h2m3.5s", "250ms").
bool ParseDuration(std::string_view s, std::chrono::nanoseconds* out);

}  // namespace stavel::base
