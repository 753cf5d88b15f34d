#pragma once
// Module accounts and their permissions, fixed when the host wires the modules.

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "util/bytes.h"

namespace korvel::chain {

enum class Permission { Minter, Burner };

struct ModuleAccount {
  std::string name;
  Bytes address;  // moduleAddress(name)
  std::set<Permission> permissions;
};

class AccountKeeper {
 public:
  // Registering a name again replaces its permissions.
  void addModuleAccount(std::string name, std::set<Permission> permissions = {});

  // The address of a registered module account; empty for an unknown name.
  Bytes GetModuleAddress(std::string_view name) const;
  const ModuleAccount* moduleAccount(std::string_view name) const;
  const ModuleAccount* moduleAccountAt(BytesView address) const;
  bool hasPermission(std::string_view name, Permission p) const;

 private:
  std::map<std::string, ModuleAccount, std::less<>> modules_;
};

}  // namespace korvel::chain
