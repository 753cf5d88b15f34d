#pragma once
// The daemon's parts use the shared context under their own namespace.

#include "util/context.h"

namespace korvel::miner {

using korvel::Context;
using korvel::kContextCanceled;
using korvel::kContextDeadlineExceeded;
using korvel::systemClock;

}  // namespace korvel::miner
