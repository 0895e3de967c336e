#include "internal/osutil/osutil.h"

namespace stavel::osutil {

const base::Error ErrCancelled = base::Error::Sentinel("запуск отменён");

}  // namespace stavel::osutil
