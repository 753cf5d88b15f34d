#pragma once
// Mounts the storage module's four services, in their fixed order: "korvel.storage.v1.Msg",
// "korvel.storage.v1.Query", "korvel.storage.v1.Collections" (message server) and
// "korvel.storage.v1.CollectionsQuery". Each handler holds its own copy of the keeper.

#include "chain/router.h"
#include "x/storage/keeper/core/keeper.h"

namespace korvel::storage {

void RegisterStorageServices(chain::Configurator& cfg, const Keeper& keeper);

}  // namespace korvel::storage
