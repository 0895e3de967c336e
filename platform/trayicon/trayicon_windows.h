// The pieces of the Windows icon that its tests reach: text, picture and
// menu as the shell gets them.
#pragma once

#include <windows.h>

#include <string_view>

#include "platform/trayicon/trayicon.h"

namespace stavel::trayicon {

// Menu command of an entry: its id from here on, so that 0 stays "nothing".
constexpr int kFirstCommand = 100;

// The ICO's image nearest size (the smallest at least that large, else the
// largest) as an icon of size x size; null when there is none or it is no
// picture the system reads.
HICON IconFrom(std::string_view ico, int size);
// The popup menu of the entries shown: titles, checks, greyed entries,
// submenus and separators.
HMENU MenuFrom(const State& s);

// What one notification from the shell asks for; v4 when the shell took
// NOTIFYICON_VERSION_4.
enum class Click { None, Left, Menu };
Click ClickAction(unsigned event, bool v4);

}  // namespace stavel::trayicon
