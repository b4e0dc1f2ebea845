// The one place where errno values become named errors.
#pragma once

#include "base/error.h"

namespace platform {

base::Error errorFromErrno(int errnoValue);

}  // namespace platform
