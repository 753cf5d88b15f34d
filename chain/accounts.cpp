/*
 * Registers module accounts under addresses derived from their names, and finds them again by name
 * through the ordered map or by address through a scan.
 */
#include "chain/accounts.h"

#include "chain/address.h"

namespace korvel::chain {

void AccountKeeper::addModuleAccount(std::string name, std::set<Permission> permissions) {
  Bytes address = moduleAddress(name);
  modules_[name] = ModuleAccount{name, std::move(address), std::move(permissions)};
}

Bytes AccountKeeper::GetModuleAddress(std::string_view name) const {
  const auto* m = moduleAccount(name);
  return m ? m->address : Bytes{};
}

const ModuleAccount* AccountKeeper::moduleAccount(std::string_view name) const {
  // The map's transparent comparator lets find take the string_view without building a
  // std::string.
  auto it = modules_.find(name);
  return it == modules_.end() ? nullptr : &it->second;
}

const ModuleAccount* AccountKeeper::moduleAccountAt(BytesView address) const {
  // The map is ordered by name only, so an address is matched entry by entry.
  for (const auto& [name, m] : modules_) {
    if (equal(m.address, address)) return &m;
  }
  return nullptr;
}

bool AccountKeeper::hasPermission(std::string_view name, Permission p) const {
  const auto* m = moduleAccount(name);
  return m != nullptr && m->permissions.count(p) != 0;
}

}  // namespace korvel::chain
