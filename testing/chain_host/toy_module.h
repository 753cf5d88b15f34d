/*
 * Keeps keyed entries and two counters under one store key, behind handlers that succeed, fail
 * after writing, throw, or pass an inner message on through the router. The register methods
 * connect these handlers, the codecs and the signer rules to the host; the genesis and block hooks
 * then work on the same map that Put and Fail write and Get reads. Stored entries also steer the
 * block hooks, since the keys fail-beginblock and fail-endblock make them return errors.
 * CountedAuthorization is separate from the module and works on its own record, handing back a
 * changed copy instead of altering itself.
 */
#pragma once
// A small module used only by the host's tests: one message service, one query, block hooks
// and genesis, written the way the product modules are.

#include <string>

#include "chain/bank.h"
#include "chain/collections/map.h"
#include "chain/module.h"
#include "korvel/toy/v1/toy.pb.h"

namespace korvel::testing::toy {

namespace pb = korvel::toy::v1;

inline const RegisteredError ErrToy = chain::registerError("toy", 2, "toy failure");
// The gRPC not-found status lets a client tell an absent key from other failures, which Get passes
// on with their own codes.
inline const RegisteredError ErrEntryNotFound =
    chain::registerError("toy", 3, "entry not found", chain::kGrpcNotFound);

// The bank, router and registry are held by reference and must outlive the module. The module in
// turn must outlive the services it registers, because their handlers capture this.
class ToyModule final : public chain::AppModule {
 public:
  // The three collections share one store key, so their prefix bytes must differ; with equal
  // prefixes an entry and a counter could land on the same record.
  ToyModule(const chain::StoreKey& key, chain::BankKeeper& bank,
            const chain::MsgServiceRouter& router, const chain::InterfaceRegistry& registry,
            std::string denom)
      : entries_(key, Bytes{0x01}, "entries"),
        count_(key, Bytes{0x02}, "end_blocks"),
        puts_(key, Bytes{0x03}, "puts"),
        bank_(bank),
        router_(router),
        registry_(registry),
        denom_(std::move(denom)) {}

  std::string_view name() const override { return "toy"; }
  uint64_t consensusVersion() const override { return 1; }

  void registerInterfaces(chain::InterfaceRegistry& r) const override {
    r.registerMsg(pb::MsgPut::default_instance(), {"signer"});
    r.registerMsg(pb::MsgFail::default_instance(), {"signer"});
    r.registerMsg(pb::MsgOverflow::default_instance(), {"signer"});
    r.registerMsg(pb::MsgNest::default_instance(), {"signer"});
    r.registerImplementation(chain::kAuthorizationInterface,
                             pb::CountedAuthorization::default_instance());
    // A put needs a key; checked before the signer is read.
    r.registerValidateBasic("korvel.toy.v1.MsgPut", [](const google::protobuf::Message& m) {
      // The cast is unchecked and rests on this callback being registered under MsgPut's own name.
      if (static_cast<const pb::MsgPut&>(m).key().empty()) {
        return Result<void>(fail(chain::wrap(ErrToy, "key required")));
      }
      return Result<void>();
    });
    // A failing message with a malformed signer still reaches its handler.
    r.registerSignerDecoder("korvel.toy.v1.MsgFail", [](std::string_view text) {
      auto addr = chain::accAddressFromBech32(text);
      // Text that does not decode gives an empty address instead of an error, and Fail can still
      // quote the raw signer text in its message.
      return addr ? *addr : Bytes{};
    });
    // Entries are written with an empty value as "-", and a Get answer always has its entry.
    r.registerRecordEncoder("korvel.toy.v1.", [](const google::protobuf::Message& m) {
      // The input is const, so the defaults are filled in on a copy. The prefix covers the whole
      // toy package, and the casts pick out the two types that need a change; other messages are
      // marshalled as they are.
      std::unique_ptr<google::protobuf::Message> copy(m.New());
      copy->CopyFrom(m);
      if (auto* get = dynamic_cast<pb::QueryGetResponse*>(copy.get())) {
        // Reading an absent entry yields the default one with an empty value, so this branch also
        // creates the entry through mutable_entry.
        if (get->entry().value().empty()) get->mutable_entry()->set_value("-");
      }
      if (auto* g = dynamic_cast<pb::GenesisState*>(copy.get())) {
        for (auto& e : *g->mutable_entries()) {
          if (e.value().empty()) e.set_value("-");
        }
      }
      return chain::marshal(*copy);
    });
  }
  void registerLegacyAmino(chain::AminoCodec& amino) const override {
    amino.registerConcrete<pb::MsgPut>("korvel/toy/Put");
    amino.registerConcrete<pb::MsgFail>("korvel/toy/Fail");
  }

  void registerServices(chain::Configurator& cfg) override {
    cfg.msgService("korvel.toy.v1.Msg")
        .method<pb::MsgPut, pb::MsgPutResponse>(
            "Put", [this](chain::Context& ctx, const pb::MsgPut& m) { return put(ctx, m); })
        .method<pb::MsgFail, pb::MsgFailResponse>(
            "Fail",
            [this](chain::Context& ctx, const pb::MsgFail& m) -> Result<pb::MsgFailResponse> {
              // The entry and the event are both made before the error is returned, so a test can
              // look at whether either outlives the failed message.
              pb::Entry e;
              e.set_key("written-before-failing");
              e.set_owner(m.signer());
              if (auto r = entries_.set(ctx, e.key(), e); !r) return fail(r.error());
              ctx.events().emit("korvel.toy.fail", {{"signer", m.signer()}});
              return fail(chain::wrapf(ErrToy, "asked to fail by {}", m.signer()));
            })
        .method<pb::MsgOverflow, pb::MsgOverflowResponse>(
            "Overflow",
            [](chain::Context&, const pb::MsgOverflow&) -> Result<pb::MsgOverflowResponse> {
              // Adding 1 to the largest Int leaves its range, so the handler ends in an exception
              // and not in a Result.
              math::Int sum = math::Int::maxValue() + math::Int(1);  // throws
              return fail(chain::wrapf(ErrToy, "unreachable {}", sum.toString()));
            })
        .method<pb::MsgNest, pb::MsgNestResponse>(
            "Nest",
            [this](chain::Context& ctx, const pb::MsgNest& m) -> Result<pb::MsgNestResponse> {
              auto inner = registry_.unpackAny(m.inner(), chain::kMsgInterface);
              if (!inner) return fail(inner.error());
              // The handler is looked up when the message runs, not when services are registered,
              // so the order in which modules register does not matter here.
              const auto* h = router_.Handler(**inner);
              if (h == nullptr) return fail(chain::wrap(ErrToy, "no handler"));
              // The inner message runs on the outer context, so its writes and events join those
              // of the Nest message, and its error becomes the error of the whole.
              if (auto r = (*h)(ctx, **inner); !r) return fail(r.error());
              return pb::MsgNestResponse{};
            });
    cfg.queryService("korvel.toy.v1.Query")
        .method<pb::QueryGetRequest, pb::QueryGetResponse>(
            "Get",
            [this](const chain::Context& ctx,
                   const pb::QueryGetRequest& q) -> Result<pb::QueryGetResponse> {
              auto e = entries_.get(ctx, q.key());
              if (!e) {
                if (e.error().is(chain::collections::ErrNotFound)) {
                  return fail(chain::wrapf(ErrEntryNotFound, "key {}", q.key()));
                }
                return fail(e.error());
              }
              pb::QueryGetResponse resp;
              *resp.mutable_entry() = *e;
              // peek reads the counter without advancing it, so queries leave the number of end
              // blocks unchanged.
              resp.set_end_blocks(*count_.peek(ctx));
              return resp;
            });
  }

  std::string defaultGenesis(const chain::Codec& cdc) const override {
    return *cdc.toJson(pb::GenesisState{});
  }
  Result<void> validateGenesis(const chain::Codec& cdc, std::string_view json) const override {
    pb::GenesisState g;
    if (auto r = cdc.fromJson(json, g); !r)
      return fail(wrap(r.error(), "failed to unmarshal toy genesis state"));
    for (const auto& e : g.entries()) {
      if (e.key().empty()) return fail("toy genesis: empty key");
    }
    return {};
  }
  Result<void> initGenesis(chain::Context& ctx, const chain::Codec& cdc,
                           std::string_view json) override {
    pb::GenesisState g;
    if (auto r = cdc.fromJson(json, g); !r) return r;
    // Entries are stored in file order, so where a key occurs twice the later entry replaces the
    // earlier one.
    for (const auto& e : g.entries()) {
      if (auto r = entries_.set(ctx, e.key(), e); !r) return r;
    }
    return count_.set(ctx, g.end_blocks());
  }
  Result<std::string> exportGenesis(chain::Context& ctx, const chain::Codec& cdc) const override {
    pb::GenesisState g;
    auto r = entries_.walk(ctx, chain::collections::Range::all(),
                           [&](const std::string&, const pb::Entry& e) {
                             *g.add_entries() = e;
                             // Returning false lets the walk go on to the next entry; true would
                             // end it and cut the export short.
                             return false;
                           });
    if (!r) return fail(r.error());
    g.set_end_blocks(*count_.peek(ctx));
    return cdc.toJson(g);
  }

  Result<void> beginBlock(chain::Context& ctx) override {
    if (*entries_.has(ctx, "fail-beginblock")) return fail(chain::wrap(ErrToy, "begin-block"));
    return {};
  }
  // The counter advances and the event goes out before the fail-endblock key is looked at, so a
  // failing call has already done both. When next returns 4, the event reports 5.
  Result<void> endBlock(chain::Context& ctx) override {
    auto n = count_.next(ctx);
    if (!n) return fail(n.error());
    ctx.events().emit("korvel.toy.end_block", {{"count", std::to_string(*n + 1)}});
    if (*entries_.has(ctx, "fail-endblock")) return fail(chain::wrap(ErrToy, "end-block"));
    return {};
  }

 private:
  Result<pb::MsgPutResponse> put(chain::Context& ctx, const pb::MsgPut& m) {
    auto signer = chain::accAddressFromBech32(m.signer());
    if (!signer) return fail(signer.error());
    // An empty amount means a put without payment. A payment is taken before the entry is written,
    // so a bad amount or a refused transfer returns with no entry stored.
    if (!m.pay_amount().empty()) {
      auto amount = math::Int::fromString(m.pay_amount());
      if (!amount) return fail(chain::wrap(ErrToy, amount.error().text()));
      auto r = bank_.SendCoinsFromAccountToModule(ctx, *signer, "toy",
                                                  chain::Coins::of(denom_, *amount));
      if (!r) return fail(r.error());
    }
    // A second put under the same key replaces both value and owner, and still advances puts_,
    // which therefore counts puts and not distinct keys.
    pb::Entry e;
    e.set_key(m.key());
    e.set_value(m.value());
    e.set_owner(m.signer());
    if (auto r = entries_.set(ctx, m.key(), e); !r) return fail(r.error());
    auto n = puts_.next(ctx);
    if (!n) return fail(n.error());
    ctx.events().emit("korvel.toy.put", {{"key", m.key()}, {"owner", m.signer()}});
    pb::EventPut typed;
    typed.set_key(m.key());
    typed.set_owner(m.signer());
    // next gives the number before this put, so with 0 returned, both the typed event and the
    // response say 1.
    typed.set_count(*n + 1);
    if (auto r = ctx.events().emitTyped(typed); !r) return fail(r.error());
    pb::MsgPutResponse resp;
    resp.set_count(*n + 1);
    return resp;
  }

  chain::collections::Map<std::string, pb::Entry> entries_;
  chain::collections::Sequence count_;
  chain::collections::Sequence puts_;
  chain::BankKeeper& bank_;
  const chain::MsgServiceRouter& router_;
  const chain::InterfaceRegistry& registry_;
  std::string denom_;
};

// A toy authorization: accepts its message type while uses are left, counting them down and
// removing the grant after the last.
class CountedAuthorization final : public chain::Authorization {
 public:
  explicit CountedAuthorization(pb::CountedAuthorization record) : record_(std::move(record)) {}
  std::string MsgTypeURL() const override { return record_.msg_type_url(); }
  // The method is const and changes nothing itself: the caller has to store resp.updated or delete
  // the grant for the count to go down.
  Result<chain::AcceptResponse> Accept(const chain::Context&,
                                       const google::protobuf::Message& msg) const override {
    if (chain::typeUrlOf(msg) != record_.msg_type_url()) {
      return fail(chain::wrap(chain::kErrUnknownAuthorizationType, chain::typeUrlOf(msg)));
    }
    chain::AcceptResponse resp;
    resp.accept = true;
    // A record with 3 uses comes back with 2, then with 1, and the third acceptance asks for
    // removal. Testing for 1 or less also keeps a zero count from being decremented.
    if (record_.uses_left() <= 1) {
      resp.remove = true;
    } else {
      auto next = std::make_shared<pb::CountedAuthorization>(record_);
      next->set_uses_left(record_.uses_left() - 1);
      resp.updated = next;
    }
    return resp;
  }
  Result<void> ValidateBasic() const override {
    // A grant without uses is refused here, because Accept would still accept one message on it.
    if (record_.uses_left() == 0) return fail("uses_left must be positive");
    return {};
  }
  const google::protobuf::Message& record() const override { return record_; }

 private:
  pb::CountedAuthorization record_;
};

}  // namespace korvel::testing::toy
