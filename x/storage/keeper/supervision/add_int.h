#pragma once
// Amount addition as the miner and drain code use it.

#include "x/storage/types/amount.h"

namespace korvel::storage {

// a + b; an absent a gives b as it is. Past 256 bits it throws math::AmountOverflow, which
// aborts the message.
Amount addInt(const Amount& a, const Amount& b);

}  // namespace korvel::storage
