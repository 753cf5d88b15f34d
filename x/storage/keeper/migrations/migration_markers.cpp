/*
 * Tests and sets one-byte keys in the keeper's store; the key alone tells one migration's marker
 * from another's.
 */
#include "x/storage/keeper/migrations/migration_markers.h"

namespace korvel::storage {

bool HasMigrationMarker(const Keeper& keeper, const chain::Context& ctx, uint8_t key) {
  return keeper.store(ctx).has(Bytes{key});
}

void SetMigrationMarker(const Keeper& keeper, const chain::Context& ctx, uint8_t key) {
  keeper.store(ctx).set(Bytes{key}, Bytes{0x01});
}

}  // namespace korvel::storage
