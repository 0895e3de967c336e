// The few operations of the client programs that speak to the desktop.
#pragma once

#include <functional>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"

// windows.h names the service manager's call StartService as a macro.
#ifdef StartService
#undef StartService
#endif

namespace stavel::osutil {

// "запуск отменён": the user dismissed the elevation prompt.
extern const base::Error ErrCancelled;

// Whether the program starts at sign-in; every failure reads as false.
bool Autostart();
// Turns the start at sign-in on (the running executable with -hidden) or off;
// turning off what is not there succeeds.
base::Error SetAutostart(bool on);

// Opens a web address in the default browser without a shell and without
// waiting; only the failure to start the opener is reported. Only http and
// https addresses are opened: the system's openers also run files and
// programs, and the addresses come from the service and the backend.
base::Error OpenURL(const std::string& address);

// Starts the service's `start` command from this program's folder through the
// elevation prompt. Returns once the prompt is answered and the command runs,
// not when the service answers; a dismissed prompt is ErrCancelled.
base::Error StartService(const base::Context& ctx);

// The single-instance guard. The first process of a user gets true and from
// then on, until StopSingle, calls activate (from a task of its own, once per
// later start); a
// later process wakes the first and gets false. Never fails: when the guard
// cannot be set up the process may go on.
bool Single(std::function<void()> activate);

// Ends the guard's accept task, waiting for it, and gives the name up; a
// later start is a first instance again. Does nothing without a guard.
void StopSingle();

// Seams of the functions above, for tests.
namespace detail {
// Empty when OpenURL may hand address to the opener.
base::Error webAddress(const std::string& address);
// The XDG autostart entry for the program at exe.
std::string autostartEntry(const std::string& exe);
// The guard's abstract socket name (without the leading zero byte).
std::string singleName();
// StartService for the service program at prog.
base::Error startService(const base::Context& ctx, const std::string& prog);
// Single on a given abstract name.
bool single(const std::string& name, std::function<void()> activate);
// StopSingle for every guard started through single.
void stopSingle();
}  // namespace detail

}  // namespace stavel::osutil
