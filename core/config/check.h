// Readers for the members of the configuration document, shared by the
// document's checker and the outbound protocols. Each refuses a malformed
// member with the path that names it ("outbound \"p0\".settings.port: ...").
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/internal.h"
#include "internal/base/error.h"
#include "internal/base/json.h"

namespace stavel::core {

base::Error Bad(std::string_view path, std::string_view what);
std::string TypeOf(const base::Json& j);
// Optional members: nullptr when absent or null.
const base::Json* Opt(const base::Json& obj, std::string_view key);
std::string Sub(std::string_view path, std::string_view key);
std::string Idx(std::string_view path, size_t i);

base::Error GetObject(const base::Json& obj, std::string_view key, std::string_view path,
                      const base::Json** out);
base::Error GetString(const base::Json& obj, std::string_view key, std::string_view path,
                      std::string* out);
base::Error GetBool(const base::Json& obj, std::string_view key, std::string_view path, bool* out);
base::Error GetInt(const base::Json& obj, std::string_view key, std::string_view path,
                   int64_t* out);
// A text or a list of texts.
base::Error GetStrings(const base::Json& obj, std::string_view key, std::string_view path,
                       std::vector<std::string>* out, bool* present = nullptr);
bool ParseInt(std::string_view s, int64_t* out);
base::Error GetPort(const base::Json& obj, std::string_view key, std::string_view path, int* out,
                    bool required);
// {"address", "port", "users": [{"user", "pass"}]}: the first user is kept.
base::Error ParseServer(const base::Json& s, std::string_view path, Server* out);
// Hands fn each element of settings[key], a required, non-empty array of
// servers, with its index and path and its address and port as ParseServer
// reads them; the first error ends the walk.
base::Error EachServer(
    const base::Json& settings, std::string_view key, std::string_view path,
    const std::function<base::Error(size_t i, const base::Json& server, const std::string& path,
                                    const Server& s)>& fn);
// The first element of a required, non-empty array of servers.
base::Error FirstServer(const base::Json& settings, std::string_view key, std::string_view path,
                        Server* out);
// An address or a network ("10.0.0.0/8", "::1"); a bare address is a /32
// or a /128.
base::Result<Cidr> ParseCidr(std::string_view text, std::string_view path);
// "host:port" with a well-formed port; IPv6 hosts in brackets.
base::Error ParseEndpoint(std::string_view text, std::string_view path, Server* out);

}  // namespace stavel::core
