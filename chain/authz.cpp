/*
 * Stores authorization grants under granter, grantee and message type, and runs messages on a
 * granter's behalf when a grant accepts them. A stored record is only data: the interface registry
 * unpacks it, and a factory registered for its type URL turns it into an object with behaviour.
 * Factories must therefore be registered before grants of that type are saved through the service
 * or read back. Execution looks up the grant, asks it to accept the message, writes back any
 * change to the grant and then calls the routed handler.
 */
#include "chain/authz.h"

#include "chain/address.h"
#include "cosmos/authz/v1beta1/authz.pb.h"
#include "cosmos/authz/v1beta1/tx.pb.h"

namespace korvel::chain {

namespace {

// Layout: 0x01 | len(granter) | granter | len(grantee) | grantee | message type URL -> Grant.
constexpr uint8_t kGrantPrefix = 0x01;

Bytes grantKey(BytesView granter, BytesView grantee, std::string_view url) {
  Bytes k;
  // The 3 covers the prefix byte and the two length bytes: two 20-byte addresses and a 30-byte URL
  // take 73 bytes.
  k.reserve(3 + granter.size() + grantee.size() + url.size());
  k.push_back(kGrantPrefix);
  // The length bytes keep address boundaries apart. Without them, granter "ab" with grantee "c"
  // and granter "a" with grantee "bc" would give the same key.
  k.push_back(addressLengthPrefix(granter));
  append(k, granter);
  k.push_back(addressLengthPrefix(grantee));
  append(k, grantee);
  append(k, asBytes(url));
  return k;
}

// With an empty URL the key stops right after the grantee, which makes it the common prefix of all
// grants for this pair. The grantee's length byte keeps out longer grantees that begin with the
// same bytes.
Bytes pairPrefix(BytesView granter, BytesView grantee) { return grantKey(granter, grantee, {}); }

bool expired(const cosmos::authz::v1beta1::Grant& g, const Context& ctx) {
  // The expiry second itself already counts as expired: an expiration of 100 is dead at block time
  // 100 and alive at 99. Only whole seconds are compared, and a grant without an expiration never
  // expires.
  return g.has_expiration() && g.expiration().seconds() <= ctx.blockTimeUnix();
}

}  // namespace

void AuthzKeeper::registerAuthorizationType(const Message& prototype,
                                            AuthorizationFactory factory) {
  // Registering the same record type again replaces its factory.
  factories_[typeUrlOf(prototype)] = std::move(factory);
}

Result<std::unique_ptr<Authorization>> AuthzKeeper::behaviour(
    const google::protobuf::Any& any) const {
  auto record = registry_.unpackAny(any, kAuthorizationInterface);
  if (!record) return fail(record.error());
  // The lookup uses the URL exactly as it stands in the Any, so it must equal the one typeUrlOf
  // gave at registration.
  auto it = factories_.find(any.type_url());
  if (it == factories_.end()) {
    return fail(
        wrapf(kErrUnknownAuthorizationType, "no behaviour registered for {}", any.type_url()));
  }
  return it->second(**record);
}

Result<void> AuthzKeeper::SaveGrant(const Context& ctx, BytesView grantee, BytesView granter,
                                    const Authorization& authorization,
                                    std::optional<int64_t> expiration) {
  // The same boundary as expired(), so a grant that could not be used in this block is never
  // stored. At block time 100, an expiration of 100 is refused and 101 is accepted.
  if (expiration && *expiration <= ctx.blockTimeUnix()) {
    return fail(wrapf(kErrInvalidExpirationTime, "expiration {} is not after block time {}",
                      *expiration, ctx.blockTimeUnix()));
  }
  cosmos::authz::v1beta1::Grant g;
  *g.mutable_authorization() = packAny(authorization.record());
  if (expiration) g.mutable_expiration()->set_seconds(*expiration);
  // The key holds the message type URL, not the record type, so two kinds of authorization for one
  // message type replace each other.
  ctx.store(key_).set(grantKey(granter, grantee, authorization.MsgTypeURL()), marshal(g));
  return {};
}

Result<void> AuthzKeeper::DeleteGrant(const Context& ctx, BytesView grantee, BytesView granter,
                                      std::string_view msgTypeUrl) {
  Bytes k = grantKey(granter, grantee, msgTypeUrl);
  // Only the key's presence is tested, so an expired grant can still be deleted.
  if (!ctx.store(key_).has(k)) {
    return fail(wrapf(kErrNoAuthorizationFound, "grant for {} from {} to {}", msgTypeUrl,
                      accAddressToBech32(granter), accAddressToBech32(grantee)));
  }
  ctx.store(key_).remove(k);
  return {};
}

Result<std::vector<std::unique_ptr<Authorization>>> AuthzKeeper::GetAuthorizations(
    const Context& ctx, BytesView grantee, BytesView granter) const {
  return listAuthorizations(ctx, grantee, granter, false);
}

Result<std::vector<std::unique_ptr<Authorization>>> AuthzKeeper::GetAuthorizationsWithExpired(
    const Context& ctx, BytesView grantee, BytesView granter) const {
  return listAuthorizations(ctx, grantee, granter, true);
}

Result<std::vector<std::unique_ptr<Authorization>>> AuthzKeeper::listAuthorizations(
    const Context& ctx, BytesView grantee, BytesView granter, bool withExpired) const {
  std::vector<std::unique_ptr<Authorization>> out;
  // Keys of one pair differ only in the URL, which is why the results come out ordered by message
  // type.
  for (auto it = prefixIterator(ctx.store(key_), pairPrefix(granter, grantee)); it->valid();
       it->next()) {
    cosmos::authz::v1beta1::Grant g;
    // One unreadable grant fails the whole list instead of being left out.
    if (auto r = unmarshal(it->value(), g); !r) return fail(r.error());
    // Expired grants are skipped before their behaviour is built, so one whose record type has no
    // factory does not fail this list. With withExpired set it does.
    if (!withExpired && expired(g, ctx)) continue;
    auto a = behaviour(g.authorization());
    if (!a) return fail(a.error());
    out.push_back(std::move(*a));
  }
  return out;
}

Result<std::optional<AuthzKeeper::GrantEntry>> AuthzKeeper::GetGrant(const Context& ctx,
                                                                     BytesView grantee,
                                                                     BytesView granter,
                                                                     std::string_view url) const {
  auto raw = ctx.store(key_).get(grantKey(granter, grantee, url));
  // A missing grant and an expired one look the same to the caller: success holding an empty
  // optional. Callers must test the Result first and then the optional.
  if (!raw) return std::optional<GrantEntry>{};
  cosmos::authz::v1beta1::Grant g;
  if (auto r = unmarshal(*raw, g); !r) return fail(r.error());
  if (expired(g, ctx)) return std::optional<GrantEntry>{};
  auto a = behaviour(g.authorization());
  if (!a) return fail(a.error());
  GrantEntry e{std::move(*a), std::nullopt};
  if (g.has_expiration()) e.expiration = g.expiration().seconds();
  return std::optional<GrantEntry>(std::move(e));
}

Result<std::vector<MsgResult>> AuthzKeeper::DispatchActions(
    Context& ctx, BytesView grantee, const std::vector<std::shared_ptr<const Message>>& msgs) {
  std::vector<MsgResult> results;
  // Messages run in order on the same ctx, so a later one sees what earlier ones wrote, including
  // a grant they used up or updated. The first error ends the loop and the results gathered so far
  // are not returned.
  for (const auto& msg : msgs) {
    if (auto basic = registry_.validateBasic(*msg); !basic) return fail(basic.error());
    auto signers = registry_.signers(*msg);
    if (!signers) return fail(signers.error());
    // The sole signer is taken as the granter, so a message with none or several leaves no single
    // grant to look up.
    if (signers->size() != 1) return fail(Error::of(kErrAuthorizationNumOfSigners));
    const Bytes& granter = (*signers)[0];
    if (granter.empty()) return fail(wrapf(kErrInvalidRequest, "{} names no signer", typeUrlOf(*msg)));
    std::string url = typeUrlOf(*msg);
    // A grantee running its own message needs no grant and goes straight to the handler.
    if (!equal(granter, grantee)) {
      auto grant = GetGrant(ctx, grantee, granter, url);
      if (!grant) return fail(grant.error());
      if (!*grant) {
        return fail(wrapf(kErrNoAuthorizationFound, "{} from {} to {}", url,
                          accAddressToBech32(granter), accAddressToBech32(grantee)));
      }
      auto resp = (*grant)->authorization->Accept(ctx, *msg);
      if (!resp) return fail(resp.error());
      // Removal wins over an update when the answer carries both.
      if (resp->remove) {
        if (auto r = DeleteGrant(ctx, grantee, granter, url); !r) return fail(r.error());
      } else if (resp->updated) {
        // The updated record arrives as a message, not packed in an Any, so its factory is looked
        // up here directly instead of through behaviour().
        auto it = factories_.find(typeUrlOf(*resp->updated));
        if (it == factories_.end()) {
          return fail(wrapf(kErrUnknownAuthorizationType, "no behaviour registered for {}",
                            typeUrlOf(*resp->updated)));
        }
        auto updated = it->second(*resp->updated);
        // The old expiration is passed on, since saving without it would make the grant permanent.
        // SaveGrant takes the key from the new authorization's MsgTypeURL, so this replaces the
        // grant just used only if that URL is unchanged.
        if (auto r = SaveGrant(ctx, grantee, granter, *updated, (*grant)->expiration); !r) {
          return fail(r.error());
        }
      }
      if (!resp->accept) return fail(wrapf(kErrUnauthorized, "authorization for {} refused", url));
    }
    // The handler is called directly on the inner message, with the caller's context.
    const MsgHandler* h = router_.Handler(*msg);
    if (h == nullptr) return fail(wrapf(kErrUnknownRequest, "unrecognized message type: {}", url));
    auto r = (*h)(ctx, *msg);
    if (!r) return fail(r.error());
    results.push_back(std::move(*r));
  }
  return results;
}

void AuthzKeeper::registerInterfaces(InterfaceRegistry& registry) const {
  registry.registerInterface(kAuthorizationInterface);
  // The second argument names the field that holds the signer.
  registry.registerMsg(cosmos::authz::v1beta1::MsgGrant::default_instance(), {"granter"});
  registry.registerMsg(cosmos::authz::v1beta1::MsgExec::default_instance(), {"grantee"});
}

// The handlers capture this, so the keeper must stay alive and in place for as long as they can be
// called.
void AuthzKeeper::registerServices(Configurator& cfg) {
  namespace az = cosmos::authz::v1beta1;
  cfg.msgService("cosmos.authz.v1beta1.Msg")
      .method<az::MsgGrant, az::MsgGrantResponse>(
          "Grant",
          [this](Context& ctx, const az::MsgGrant& m) -> Result<az::MsgGrantResponse> {
            auto granter = accAddressFromBech32(m.granter());
            if (!granter) return fail(wrap(granter.error(), "granter"));
            auto grantee = accAddressFromBech32(m.grantee());
            if (!grantee) return fail(wrap(grantee.error(), "grantee"));
            // A grant to oneself would have no use, as DispatchActions does not consult grants
            // when granter and grantee are equal.
            if (equal(*granter, *grantee)) return fail(Error::of(kErrGranteeIsGranter));
            // Building the behaviour first refuses record types without a factory, which could not
            // be read back once stored.
            auto a = behaviour(m.grant().authorization());
            if (!a) return fail(a.error());
            if (auto r = (*a)->ValidateBasic(); !r) return fail(r.error());
            std::optional<int64_t> exp;
            if (m.grant().has_expiration()) exp = m.grant().expiration().seconds();
            // The grantee comes before the granter. Both are byte views, so swapping them would
            // compile and store the grant the wrong way round.
            if (auto r = SaveGrant(ctx, *grantee, *granter, **a, exp); !r) return fail(r.error());
            return az::MsgGrantResponse{};
          })
      .method<az::MsgExec, az::MsgExecResponse>(
          "Exec", [this](Context& ctx, const az::MsgExec& m) -> Result<az::MsgExecResponse> {
            auto grantee = accAddressFromBech32(m.grantee());
            if (!grantee) return fail(wrap(grantee.error(), "grantee"));
            std::vector<std::shared_ptr<const Message>> msgs;
            for (const auto& any : m.msgs()) {
              // All messages are unpacked before the first one runs, so an unknown type in last
              // place stops the request before any handler has been called.
              auto msg = registry_.unpackAny(any, kMsgInterface);
              if (!msg) return fail(msg.error());
              msgs.push_back(std::shared_ptr<const Message>(std::move(*msg)));
            }
            // DispatchActions would treat an empty list as success, so the refusal has to be made
            // here.
            if (msgs.empty()) return fail(wrap(kErrInvalidRequest, "no messages to execute"));
            auto results = DispatchActions(ctx, *grantee, msgs);
            if (!results) return fail(results.error());
            az::MsgExecResponse resp;
            for (const auto& r : *results)
              resp.add_results(std::string(r.data.begin(), r.data.end()));
            return resp;
          });
}

}  // namespace korvel::chain
