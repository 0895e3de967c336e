// Program rules: which program owns a flow that arrives on the adapter, and
// whether a rule's value names that program.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#else
#include <sys/socket.h>
#endif

#include <optional>
#include <string>
#include <string_view>

namespace stavel::core {

// The executable path of the process that owns the local end of a flow:
// ip_proto is IPPROTO_TCP or IPPROTO_UDP, local is the program's own address
// and port (the packet's source on the adapter), remote the destination.
// Empty when no process owns the socket (already closed, or a socket of the
// kernel) or the system does not tell. Answers are kept for about 2 seconds,
// since a burst of flows asks the same question again and again; safe from any
// thread.
std::optional<std::string> FindProgram(int ip_proto, const sockaddr_storage& local,
                                       const sockaddr_storage& remote);

// How paths compare: exactly, with "/" between folders (Linux), or without
// regard to case, with "\" or "/" between folders (Windows).
enum class PathRules { Exact, Windows };
#ifdef _WIN32
inline constexpr PathRules kNativePathRules = PathRules::Windows;
#else
inline constexpr PathRules kNativePathRules = PathRules::Exact;
#endif

// Whether a rule's program value names the executable at exe_path: its file
// name ("curl", "steam.exe"), its full path, or a folder that holds it at any
// depth (a trailing separator is allowed). A value that is only the start of a
// folder's name ("/usr/bi") names nothing.
bool ProgramMatches(std::string_view rule_value, std::string_view exe_path,
                    PathRules rules = kNativePathRules);

}  // namespace stavel::core
