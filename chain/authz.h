#pragma once
// Authorization grants: a granter lets a grantee run messages of one type in its name. A grant
// holds an authorization record (packed as Any) whose behaviour, Accept, is given by the module
// that defines the record.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "chain/codec.h"
#include "chain/context.h"
#include "chain/router.h"

namespace korvel::chain {

struct AcceptResponse {
  bool accept = false;
  bool remove = false;                     // delete the grant after this use
  std::shared_ptr<const Message> updated;  // replace the grant's record
};

class Authorization {
 public:
  virtual ~Authorization() = default;
  virtual std::string MsgTypeURL() const = 0;
  virtual Result<AcceptResponse> Accept(const Context& ctx, const Message& msg) const = 0;
  virtual Result<void> ValidateBasic() const = 0;
  // The record stored in the grant.
  virtual const Message& record() const = 0;
};

// Makes the behaviour of a stored record; the record is of the type it was registered for.
using AuthorizationFactory = std::function<std::unique_ptr<Authorization>(const Message& record)>;

inline const RegisteredError kErrNoAuthorizationFound =
    registerError("authz", 2, "authorization not found", kGrpcNotFound);
inline const RegisteredError kErrInvalidExpirationTime =
    registerError("authz", 3, "expiration time of authorization should be more than current time",
                  kGrpcInvalidArgument);
inline const RegisteredError kErrUnknownAuthorizationType =
    registerError("authz", 4, "unknown authorization type", kGrpcInvalidArgument);
inline const RegisteredError kErrGranteeIsGranter =
    registerError("authz", 7, "grantee and granter should be different", kGrpcInvalidArgument);
inline const RegisteredError kErrAuthorizationNumOfSigners = registerError(
    "authz", 9, "authorization can be given to msg with only one signer", kGrpcInvalidArgument);

class AuthzKeeper {
 public:
  AuthzKeeper(const StoreKey& key, const MsgServiceRouter& router,
              const InterfaceRegistry& registry)
      : key_(key), router_(router), registry_(registry) {}

  // The behaviour of an authorization record type; the host registers it while wiring (the
  // record's module registers the type with the interface registry itself).
  void registerAuthorizationType(const Message& prototype, AuthorizationFactory factory);

  // Stores or replaces the grant for the authorization's message type. The expiration, when
  // set, must lie after the block time.
  Result<void> SaveGrant(const Context& ctx, BytesView grantee, BytesView granter,
                         const Authorization& authorization, std::optional<int64_t> expiration);
  // kErrNoAuthorizationFound when there is no such grant.
  Result<void> DeleteGrant(const Context& ctx, BytesView grantee, BytesView granter,
                           std::string_view msgTypeUrl);
  // The unexpired authorizations from granter to grantee, by message type URL.
  Result<std::vector<std::unique_ptr<Authorization>>> GetAuthorizations(const Context& ctx,
                                                                        BytesView grantee,
                                                                        BytesView granter) const;
  // Every authorization from granter to grantee, expired ones too: what moves with a new expiry
  // or goes at revocation.
  Result<std::vector<std::unique_ptr<Authorization>>> GetAuthorizationsWithExpired(
      const Context& ctx, BytesView grantee, BytesView granter) const;

  struct GrantEntry {
    std::unique_ptr<Authorization> authorization;
    std::optional<int64_t> expiration;
  };
  // The unexpired grant, or none.
  Result<std::optional<GrantEntry>> GetGrant(const Context& ctx, BytesView grantee,
                                             BytesView granter, std::string_view msgTypeUrl) const;

  // The exec flow: each message's single signer is its granter; unless that is the grantee,
  // the grant for its type must Accept it (and may be deleted or updated by the answer); then
  // its handler runs on ctx. Errors are returned as they come.
  Result<std::vector<MsgResult>> DispatchActions(
      Context& ctx, BytesView grantee, const std::vector<std::shared_ptr<const Message>>& msgs);

  // MsgGrant (signer granter) and MsgExec (signer grantee).
  void registerInterfaces(InterfaceRegistry& registry) const;
  void registerServices(Configurator& cfg);

 private:
  Result<std::vector<std::unique_ptr<Authorization>>> listAuthorizations(const Context& ctx,
                                                                         BytesView grantee,
                                                                         BytesView granter,
                                                                         bool withExpired) const;
  Result<std::unique_ptr<Authorization>> behaviour(const google::protobuf::Any& any) const;

  const StoreKey& key_;
  const MsgServiceRouter& router_;
  const InterfaceRegistry& registry_;
  std::map<std::string, AuthorizationFactory, std::less<>> factories_;
};

}  // namespace korvel::chain
