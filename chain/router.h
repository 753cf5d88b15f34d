#pragma once
// Message and query routing. A message handler runs a transaction message on a context; a
// query handler answers the protobuf request at its path ("/<service>/<method>"). Handlers
// reached through the message router may run further messages through it (multisig, authz);
// every routed call counts one level of nesting, and past kMaxMessageDepth the router refuses,
// so no message can recurse without end.

#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "chain/codec.h"
#include "chain/context.h"
#include "chain/errors.h"

namespace korvel::chain {

inline constexpr int kMaxMessageDepth = 8;

// A handler's answer: its response record.
struct MsgResult {
  std::string typeUrl;
  Bytes data;
};

using MsgHandler = std::function<Result<MsgResult>(Context&, const Message&)>;
using QueryHandler = std::function<Result<Bytes>(const Context&, BytesView request)>;

class MsgServiceRouter {
 public:
  // One handler per request type; a second registration throws std::logic_error.
  void registerHandler(const google::protobuf::Descriptor& request, MsgHandler handler);

  // The handler of the message's type, or null. The handler counts one nesting level on the
  // context it is given and fails with kErrNestingTooDeep past kMaxMessageDepth.
  const MsgHandler* Handler(const Message& msg) const { return HandlerByTypeUrl(typeUrlOf(msg)); }
  const MsgHandler* HandlerByTypeUrl(std::string_view typeUrl) const;

 private:
  std::map<std::string, MsgHandler, std::less<>> handlers_;
};

class QueryRouter {
 public:
  void registerRoute(std::string path, QueryHandler handler);
  const QueryHandler* route(std::string_view path) const;

 private:
  std::map<std::string, QueryHandler, std::less<>> routes_;
};

namespace detail {

// The message as Req: the same object when it is one, else re-read from its bytes.
template <class Req>
Result<const Req*> asRequest(const Message& m, Req& scratch) {
  if (const auto* r = dynamic_cast<const Req*>(&m)) return r;
  if (m.GetDescriptor()->full_name() != Req::descriptor()->full_name()) {
    return fail(wrapf(kErrInvalidType, "expected {}, got {}", Req::descriptor()->full_name(),
                      m.GetDescriptor()->full_name()));
  }
  if (!scratch.ParseFromString(m.SerializeAsString())) {
    return fail(wrapf(kErrTxDecode, "decode {}", Req::descriptor()->full_name()));
  }
  return &scratch;
}

}  // namespace detail

// How a response is written: plainly, or through the owning module's record encoder.
using ResponseEncoder = std::function<Bytes(const Message&)>;

// fn: (Context&, const Req&) -> Result<Resp>.
template <class Req, class Resp, class F>
void registerMsgHandler(MsgServiceRouter& router, F fn, ResponseEncoder encode = {}) {
  router.registerHandler(
      *Req::descriptor(),
      [fn = std::move(fn), encode = std::move(encode)](Context& ctx,
                                                       const Message& m) -> Result<MsgResult> {
        Req scratch;
        auto req = detail::asRequest<Req>(m, scratch);
        if (!req) return fail(req.error());
        Result<Resp> resp = fn(ctx, **req);
        if (!resp) return fail(resp.error());
        return MsgResult{typeUrlOf(*resp), encode ? encode(*resp) : marshal(*resp)};
      });
}

// fn: (const Context&, const Req&) -> Result<Resp>. A request that does not decode fails with
// kErrInvalidRequest (gRPC invalid argument).
template <class Req, class Resp, class F>
void registerQueryHandler(QueryRouter& router, std::string path, F fn,
                          ResponseEncoder encode = {}) {
  router.registerRoute(std::move(path),
                       [fn = std::move(fn), encode = std::move(encode)](
                           const Context& ctx, BytesView data) -> Result<Bytes> {
                         Req req;
                         if (!req.ParseFromArray(data.data(), static_cast<int>(data.size()))) {
                           return fail(wrapf(kErrInvalidRequest, "decode {}",
                                             Req::descriptor()->full_name()));
                         }
                         Result<Resp> resp = fn(ctx, req);
                         if (!resp) return fail(resp.error());
                         return encode ? encode(*resp) : marshal(*resp);
                       });
}

// What a module's registerServices binds its servers with. Each method is checked against the
// linked service descriptor (name, request and response types); a mismatch is a wiring fault
// and throws std::logic_error.
class Configurator {
 public:
  Configurator(MsgServiceRouter& msgs, QueryRouter& queries, InterfaceRegistry& registry)
      : msgs_(msgs), queries_(queries), registry_(registry) {}

  // Binds the methods of one service; Query selects the query router.
  template <bool Query>
  class Service {
   public:
    template <class Req, class Resp, class F>
    Service& method(std::string_view name, F fn) {
      owner_.check(*service_, name, *Req::descriptor(), *Resp::descriptor());
      const InterfaceRegistry* registry = &owner_.registry_;
      ResponseEncoder encode = [registry](const Message& m) { return registry->encode(m); };
      if constexpr (Query) {
        registerQueryHandler<Req, Resp>(owner_.queries_,
                                        "/" + service_->full_name() + "/" + std::string(name),
                                        std::move(fn), std::move(encode));
      } else {
        registerMsgHandler<Req, Resp>(owner_.msgs_, std::move(fn), std::move(encode));
      }
      return *this;
    }

   private:
    friend class Configurator;
    Service(Configurator& owner, const google::protobuf::ServiceDescriptor& s)
        : owner_(owner), service_(&s) {}

    Configurator& owner_;
    const google::protobuf::ServiceDescriptor* service_;
  };

  // Also registers the service's request types as transaction messages.
  Service<false> msgService(std::string_view fullName);
  Service<true> queryService(std::string_view fullName);

  // Fails naming the first method of a bound service that got no handler.
  Result<void> verify() const;

 private:
  const google::protobuf::ServiceDescriptor& find(std::string_view fullName) const;
  void check(const google::protobuf::ServiceDescriptor& service, std::string_view name,
             const google::protobuf::Descriptor& req, const google::protobuf::Descriptor& resp);

  MsgServiceRouter& msgs_;
  QueryRouter& queries_;
  InterfaceRegistry& registry_;
  std::vector<const google::protobuf::ServiceDescriptor*> services_;
  std::set<std::string> bound_;  // full method names
};

}  // namespace korvel::chain
