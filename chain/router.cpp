/*
 * Maps message type URLs and query paths to handlers, and holds protobuf services to their linked
 * descriptors. Configurator looks a service up, records it and returns a Service, whose method()
 * runs check() before it adds a handler to one of the two routers. verify() compares the recorded
 * services with the methods bound so far, so call it after the binding is done.
 */
#include "chain/router.h"

#include <stdexcept>

namespace korvel::chain {

namespace pb = google::protobuf;

void MsgServiceRouter::registerHandler(const pb::Descriptor& request, MsgHandler handler) {
  std::string url = typeUrlOf(request);
  auto guarded = [inner = std::move(handler)](Context& ctx, const Message& m) -> Result<MsgResult> {
    // The guard sits inside the stored handler, so a caller that looked it up directly meets it
    // too. With the limit at 8, a call on a context of depth 7 runs at depth 8, and one on depth 8
    // is refused as depth 9.
    if (ctx.depth() >= kMaxMessageDepth) {
      return fail(wrapf(kErrNestingTooDeep, "{} at nesting depth {} (limit {})",
                        m.GetDescriptor()->full_name(), ctx.depth() + 1, kMaxMessageDepth));
    }
    Context nested = ctx.withDepth(ctx.depth() + 1);
    return inner(nested, m);
  };
  // url is copied into the map, not moved, because the error text still needs it.
  if (!handlers_.try_emplace(url, std::move(guarded)).second) {
    throw std::logic_error("message handler registered twice for " + url);
  }
}

const MsgHandler* MsgServiceRouter::HandlerByTypeUrl(std::string_view typeUrl) const {
  auto it = handlers_.find(typeUrl);
  return it == handlers_.end() ? nullptr : &it->second;
}

void QueryRouter::registerRoute(std::string path, QueryHandler handler) {
  // Tested before the insert, since emplace moves path away and the error text needs it.
  if (routes_.count(path) != 0) throw std::logic_error("query route registered twice: " + path);
  routes_.emplace(std::move(path), std::move(handler));
}

const QueryHandler* QueryRouter::route(std::string_view path) const {
  auto it = routes_.find(path);
  return it == routes_.end() ? nullptr : &it->second;
}

const pb::ServiceDescriptor& Configurator::find(std::string_view fullName) const {
  const auto* s = pb::DescriptorPool::generated_pool()->FindServiceByName(std::string(fullName));
  if (s == nullptr) throw std::logic_error(fmt::format("service {} is not linked", fullName));
  return *s;
}

Configurator::Service<false> Configurator::msgService(std::string_view fullName) {
  const auto& s = find(fullName);
  registry_.registerMsgService(fullName);
  // Recorded before any method is bound, so verify() also reports a service whose methods were all
  // left out.
  services_.push_back(&s);
  return Service<false>(*this, s);
}

Configurator::Service<true> Configurator::queryService(std::string_view fullName) {
  const auto& s = find(fullName);
  services_.push_back(&s);
  return Service<true>(*this, s);
}

void Configurator::check(const pb::ServiceDescriptor& service, std::string_view name,
                         const pb::Descriptor& req, const pb::Descriptor& resp) {
  const auto* m = service.FindMethodByName(std::string(name));
  if (m == nullptr) {
    throw std::logic_error(fmt::format("{} has no method {}", service.full_name(), name));
  }
  // Comparing descriptor addresses is enough: generated classes and the generated pool share one
  // descriptor per type.
  if (m->input_type() != &req || m->output_type() != &resp) {
    throw std::logic_error(fmt::format("{}.{} takes {} and answers {}, not {} and {}",
                                       service.full_name(), name, m->input_type()->full_name(),
                                       m->output_type()->full_name(), req.full_name(),
                                       resp.full_name()));
  }
  // Full names include the service, so equal method names in two services do not clash.
  if (!bound_.insert(m->full_name()).second) {
    throw std::logic_error("method bound twice: " + m->full_name());
  }
}

Result<void> Configurator::verify() const {
  for (const auto* s : services_) {
    for (int i = 0; i < s->method_count(); ++i) {
      if (bound_.count(s->method(i)->full_name()) == 0) {
        return failf("{} has no handler for {}", s->full_name(), s->method(i)->name());
      }
    }
  }
  return {};
}

}  // namespace korvel::chain
