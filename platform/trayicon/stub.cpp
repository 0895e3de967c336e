// Built when the platform's tray library is missing: the icon is never shown,
// and the program runs without it.
#include "platform/trayicon/trayicon.h"

namespace stavel::trayicon {

std::shared_ptr<Icon> New() { return NewFake(); }
void RemovePictures() {}

}  // namespace stavel::trayicon
