// How a flow meets the routing rules, apart from the name sniffed from its
// first bytes and with it, and whether waiting for that name is worth it.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/internal.h"

namespace stavel::core {

// Whether every condition of r but its domains holds for f.
bool MatchesBesidesName(const Rule& r, const FlowInfo& f);
// The same split in two: r's programs, and everything but its programs and
// domains. Looking a flow's program up walks the system's socket tables, so
// it is done only once a rule that names programs matches on the rest.
bool MatchesProgram(const Rule& r, const FlowInfo& f);
bool MatchesBesidesNameAndProgram(const Rule& r, const FlowInfo& f);
// Whether r's domains, when it has any, take f's name: the sniffed one, or
// the destination's when that is a name.
bool MatchesName(const Rule& r, const FlowInfo& f);

// Whether a sniffed name could route f otherwise than it goes without one:
// some rule with domains comes before the first rule that takes f whatever
// its name. Categories are domains once loaded, and QUIC only ever yields a
// name, so domains are all there is to look at. Pure: f.program must be
// filled in already when rules name programs.
bool NameCanRoute(const std::vector<Rule>& rules, const FlowInfo& f);
// The same with the flow's program from program, asked at most once and
// only when a rule that names programs could take f.
bool NameCanRoute(const std::vector<Rule>& rules, const FlowInfo& f,
                  const std::function<std::string()>& program);

// Destination ports of protocols whose server speaks first (SSH, FTP, SMTP,
// POP3, IMAP, MySQL): the client sends nothing before the banner, so waiting
// for its first bytes only delays the banner.
bool ServerSpeaksFirst(int port);

}  // namespace stavel::core
