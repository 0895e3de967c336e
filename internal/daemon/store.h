// The service's state folder and its state file, state.json: everything that
// must survive a restart, with the session sealed so that the file never
// holds the tokens in the clear. The record is guarded by the core object's
// state lock; its writes by the core object's disk lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "internal/auth/auth.h"
#include "internal/base/error.h"
#include "internal/routing/routing.h"

namespace stavel::daemon {

// The environment variable that replaces the whole state folder.
inline constexpr const char* kStateEnv = "ORVANE_STAVEL_STATE";
// The state file's name inside the state folder.
inline constexpr const char* kStateFile = "state.json";
// The most a state file may hold (16 MiB); a larger one is unreadable. A
// full record with a long server list stays far below it.
inline constexpr size_t kStateLimit = size_t{16} << 20;
// What load's error wraps when the file is there but cannot be used: it
// cannot be read, is too large, or is no state record.
extern const base::Error ErrBadState;

// ORVANE_STAVEL_STATE when set and not empty; otherwise the platform's
// folder: %ProgramData%\Orvane\Stavel (C:\ProgramData when unset) on Windows,
// /var/lib/orvane-stavel on Linux. Reads the environment on every call.
std::string StateDir();

// The record of the state file, members in file order.
struct persisted {
  std::string InstallID;  // "install_id": "desk-" + 32 URL-safe Base64 characters
  std::string DeviceID;   // "device_id", left out when empty
  std::string Session;    // "session": "dpapi:" + Base64, left out when empty
  std::string Selected;   // "selected", left out when empty; empty is automatic
  bool AutoConnect = false;
  bool WasConnected = false;
  // "rules" is written as null while the list is empty.
  routing::Routing Routing;
  // "servers": the backend's last server-settings answer as JSON text, left
  // out when empty.
  std::string Servers;

  // Where the Linux seal keeps its machine key: the state file's folder,
  // set by store::load. Empty means StateDir(). Not part of the file.
  std::string sealDir;

  // The unsealed session; none when there is none or it cannot be read
  // (not sealed, not Base64, another machine key, not Tokens JSON).
  std::optional<auth::Tokens> session() const;
  // Seals t into Session (none clears it). When encoding fails Session stays;
  // when sealing fails Session becomes empty; either error is returned.
  base::Error setSession(const std::optional<auth::Tokens>& t);
};

// The state file at path.
struct store {
  std::string path;

  // The record in the file; an empty record when the file does not exist.
  // A missing install id is made here (and stored by the next save). A file
  // that cannot be used fails with an error that wraps ErrBadState.
  base::Result<persisted> load() const;
  // An empty record with a new install id, as a first start has.
  base::Result<persisted> fresh() const;
  // Moves an unusable state file (or whatever stands in its place) aside to
  // "state.json.bad-<UTC time>", kept for a person to look at; the new path.
  base::Result<std::string> moveAside() const;
  // Replaces the file in one step (folder 0700, file 0600) through a
  // temporary ".state-*" file that is gone on every way out. On failure the
  // old file is left as it was.
  base::Error save(const persisted& p) const;
  // Removes the ".state-*" temporaries that a save cut short by the end of
  // the process left in the folder (they hold the sealed session); the
  // number removed. Only one service runs on a state folder, so at its
  // start none of them belongs to a save under way.
  int removeTemporaries() const;
};

// The store of the state folder dir: dir/state.json.
store storeIn(const std::string& dir);

// The file's exact text for p: two-blank indent, no final line break, <, >
// and & written as \u003c, \u003e, \u0026. Fails when Servers is no JSON.
base::Result<std::string> encodeState(const persisted& p);
// Reads a state file's text; names matched without regard to case, unknown
// members dropped.
base::Result<persisted> decodeState(std::string_view text);
// A new install id: "desk-" and 24 random bytes in URL-safe Base64 without
// padding.
base::Result<std::string> newInstallID();

}  // namespace stavel::daemon
