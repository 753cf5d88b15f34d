/*
 * Adds two amounts and keeps a wholly absent sum distinct from zero.
 */
#include "x/storage/keeper/supervision/add_int.h"

namespace korvel::storage {

Amount addInt(const Amount& a, const Amount& b) {
  if (a.isAbsent()) return b;
  return Amount(a.value() + b.value());
}

}  // namespace korvel::storage
