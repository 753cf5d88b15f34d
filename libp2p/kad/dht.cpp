/*
 * Finds peers, providers and values in a Kademlia network and answers the same requests from
 * others. The public calls build a Message and a hook, then run lookup(), which keeps its state on
 * a strand of its own and asks ever nearer peers through request(). provide() and putValue() then
 * send to the peers found through sendToAll(). Inbound streams pass admitInbound(), are served in
 * a loop by serve() and handle(), and give their slot back in releaseInbound(). close() sets
 * closed_, wakes whatever waits and then waits for the count in tasks_ to fall to zero.
 */
#include "libp2p/kad/dht.h"

#include <algorithm>
#include <random>
#include <set>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "libp2p/io/framed.h"
#include "libp2p/io/net_error.h"
#include "libp2p/io/waiter.h"
#include "libp2p/multiformats/limit_address.h"

namespace korvel::libp2p::kad {

namespace {

constexpr size_t kMaxAddrsPerPeer = 16;

// Counts a running coroutine so close() can wait for it.
class TaskGuard {
 public:
  explicit TaskGuard(std::atomic<int>& n) : n_(n) { ++n_; }
  ~TaskGuard() { --n_; }
  TaskGuard(const TaskGuard&) = delete;
  TaskGuard& operator=(const TaskGuard&) = delete;

 private:
  std::atomic<int>& n_;
};

// Keeps the order and cuts the tail: of 20 addresses the first 16 remain. Used for lists taken
// from replies and for those we send in closerPeers().
std::vector<Multiaddr> firstAddrs(const std::vector<Multiaddr>& addrs) {
  if (addrs.size() <= kMaxAddrsPerPeer) return addrs;
  return {addrs.begin(), addrs.begin() + static_cast<std::ptrdiff_t>(kMaxAddrsPerPeer)};
}

Error notFound(std::string_view what) { return errorf("kad: {}: routing: not found", what); }

// Wrapping keeps the kTimedOut kind in the chain, which findPeer() and getValue() test to tell a
// time-out from "not found".
Error timedOut(std::string_view what) {
  return wrap(netError(NetErrc::kTimedOut), fmt::format("kad: {}", what));
}

}  // namespace

// One iterative lookup; lives on its own strand.
struct Dht::Lookup {
  enum class State { kNew, kWaiting, kAnswered, kFailed };
  struct Candidate {
    PeerId id;
    KeySpacePoint point;
    std::vector<Multiaddr> addrs;
    State state = State::kNew;
  };
  struct Arrival {
    PeerId from;
    Result<Message> reply;
  };

  explicit Lookup(const Strand& s) : strand(s), waiter(s) {}

  Strand strand;
  Waiter waiter;
  Bytes key;
  KeySpacePoint target{};
  Message msg;
  ResponseHook hook;
  TimePoint deadline{};
  std::vector<Candidate> candidates;  // nearest first
  std::set<PeerId> seen;
  std::vector<Arrival> arrived;
  size_t inflight = 0;
  bool stopped = false;
  bool hookDone = false;

  // Must run on the lookup's strand, like the other changes to a Lookup; callers elsewhere post it
  // there.
  void stop() {
    stopped = true;
    waiter.notify();
  }

  // The first mention of a peer wins: a later one is dropped together with its addresses, so a
  // peer is asked at most once per lookup. The insertion keeps candidates sorted by distance to
  // target, which the end test in lookupOnStrand() relies on. Inserting may move the elements, so
  // pointers from find() do not survive this call.
  void addCandidate(PeerId id, std::vector<Multiaddr> addrs) {
    if (!seen.insert(id).second) return;
    Candidate c{id, keyPoint(id), std::move(addrs), State::kNew};
    auto pos = std::lower_bound(candidates.begin(), candidates.end(), c,
                                [this](const Candidate& a, const Candidate& b) {
                                  return compareDistance(target, a.point, b.point) < 0;
                                });
    candidates.insert(pos, std::move(c));
  }

  Candidate* find(const PeerId& id) {
    for (auto& c : candidates) {
      if (c.id == id) return &c;
    }
    return nullptr;
  }
};

Result<std::shared_ptr<Dht>> Dht::create(std::shared_ptr<Host> host, DhtConfig config) {
  if (!host) return fail("kad: host is required");
  if (host->isClosed()) return fail(netError(NetErrc::kClosed, "host closed"));
  // With alpha 0 a lookup could start no request, and with k 0 it would have no peers to consider.
  if (config.bucketSize == 0 || config.alpha == 0) return fail("kad: k and alpha must be positive");
  std::shared_ptr<Dht> dht(new Dht(std::move(host), std::move(config)));
  // Separate from the constructor because start() calls shared_from_this(), which works only once
  // a shared_ptr owns the object.
  dht->start();
  return dht;
}

// The later initialisers read host_ and config_, not the parameters, which have been moved from by
// then. Both members therefore have to be declared before those that use them.
Dht::Dht(std::shared_ptr<Host> host, DhtConfig config)
    : host_(std::move(host)),
      config_(std::move(config)),
      strand_(asio::make_strand(host_->executor())),
      table_(host_->id(), config_.bucketSize),
      providers_(config_.providers),
      records_(config_.validator ? config_.validator : NamespacedValidator::standard(),
               config_.records),
      refreshTimer_(std::make_shared<asio::steady_timer>(strand_)),
      sweepTimer_(std::make_shared<asio::steady_timer>(strand_)) {}

Dht::~Dht() {
  if (identifyListener_ != 0) host_->removeIdentifyListener(identifyListener_);
}

void Dht::start() {
  std::weak_ptr<Dht> weak = shared_from_this();
  // Registered before the connected peers are walked below: a peer identified in between may be
  // handled twice, but it is not missed. The callback holds a weak pointer, so the host does not
  // keep the Dht alive.
  identifyListener_ = host_->addIdentifyListener([weak](const PeerId& peer) {
    if (auto d = weak.lock()) d->onIdentified(peer);
  });
  // Peers identified before we existed.
  for (const auto& peer : host_->connectedPeers()) onIdentified(peer);
  if (config_.serverMode) {
    host_->setStreamHandler(std::string(kProtocolId), [weak](std::shared_ptr<Stream> s) {
      return serveFor(weak, std::move(s));
    });
  }
  asio::co_spawn(strand_, sweepLoop(), asio::detached);
}

// An empty protocol list means nothing is known about the peer yet, so the table is left as it is.
void Dht::onIdentified(const PeerId& peer) {
  if (closed_) return;
  const auto protos = host_->peerStore().protocols(peer);
  if (std::find(protos.begin(), protos.end(), kProtocolId) != protos.end()) {
    table_.add(peer);
  } else if (!protos.empty()) {
    // Identify says it no longer serves the protocol (a client now).
    table_.remove(peer);
  }
}

// Addresses stored under our own id take precedence; the host's own list is the fallback when
// there are none.
std::vector<Multiaddr> Dht::selfAddrs() const {
  auto announced = host_->peerStore().addrs(host_->id());
  if (!announced.empty()) return announced;
  return host_->addrs();
}

// A query without a deadline gets lookupTimeout from now, so no lookup runs unbounded. Callers
// with two phases call this once and pass the result on, so that both share one time budget.
TimePoint Dht::queryDeadline(const QueryOptions& opts) const {
  return opts.deadline == TimePoint{} ? Clock::now() + config_.lookupTimeout : opts.deadline;
}

// The nearer of the two limits: with 3 s left overall and a requestTimeout of 10 s, the request
// gets 3 s; with 60 s left it gets 10 s, so one slow peer cannot use up the lookup.
TimePoint Dht::requestDeadline(TimePoint overall) const {
  return std::min(overall, Clock::now() + config_.requestTimeout);
}

// Makes the stream reachable for close(), which resets it to wake a pending read or write. The
// returned id must go to untrackStream() on each way out.
uint64_t Dht::trackStream(const std::shared_ptr<Stream>& s) {
  std::lock_guard lock(mu_);
  const uint64_t id = ++nextStream_;
  streams_.emplace(id, s);
  return id;
}

void Dht::untrackStream(uint64_t id) {
  std::lock_guard lock(mu_);
  streams_.erase(id);
}

Task<Result<>> Dht::bootstrap() {
  if (closed_) co_return fail(netError(NetErrc::kClosed, "kad: closed"));
  // The exchange lets one call start the loop; later calls succeed without starting another.
  // Success means that refreshing has begun, not that a peer was found.
  if (!bootstrapped_.exchange(true)) {
    asio::co_spawn(strand_, refreshLoop(), asio::detached);
  }
  co_return Result<>{};
}

// ---- client side -----------------------------------------------------------------------

Task<Result<Message>> Dht::request(PeerId peer, std::vector<Multiaddr> addrs, Message msg,
                                   TimePoint deadline, bool expectReply) {
  // Holds the Dht across the suspensions. It is declared before guard, so guard counts down first,
  // while tasks_ still exists.
  auto self = shared_from_this();
  // Counted before closed_ is tested, while close() sets closed_ before it reads the count. So
  // either this coroutine sees closed_ or close() sees the coroutine; testing first would leave a
  // gap between the two.
  TaskGuard guard(tasks_);
  if (closed_) co_return fail(netError(NetErrc::kClosed, "kad: closed"));
  // newStream() is given just the peer id, so the addresses have to reach the host through the
  // peer store.
  if (!addrs.empty()) host_->peerStore().addAddrs(peer, addrs);
  std::vector<std::string> protos = {std::string(kProtocolId)};
  auto opened = co_await host_->newStream(peer, protos, deadline);
  if (!opened) co_return fail(opened.error());
  auto st = *opened;
  const uint64_t tracked = trackStream(st);
  // One absolute deadline for both the write and the reply, so a slow write leaves less time to
  // read.
  st->setDeadline(deadline);
  const Bytes out = encode(msg);
  auto w = co_await writeFramed(*st, out);
  if (!w) {
    st->reset();
    untrackStream(tracked);
    co_return fail(w.error());
  }
  // Without a reply, success says the message was written, not that the peer kept it.
  if (!expectReply) {
    co_await st->close();
    untrackStream(tracked);
    co_return Message{};
  }
  auto in = co_await readFramed(*st, kMaxMessageSize);
  if (!in) {
    st->reset();
    untrackStream(tracked);
    co_return fail(in.error());
  }
  co_await st->close();
  untrackStream(tracked);
  co_return decode(*in);
}

Task<Result<std::vector<PeerInfo>>> Dht::lookup(Bytes key, Message msg, ResponseHook hook,
                                                QueryOptions opts) {
  auto self = shared_from_this();
  TaskGuard guard(tasks_);
  if (closed_) co_return fail(netError(NetErrc::kClosed, "kad: closed"));
  auto state = std::make_shared<Lookup>(asio::make_strand(host_->executor()));
  state->key = key;
  state->target = keyPoint(key);
  state->msg = std::move(msg);
  state->hook = std::move(hook);
  state->deadline = queryDeadline(opts);
  {
    std::lock_guard lock(mu_);
    // close() finds running lookups here. The entry is weak, so it does not prolong the life of
    // the Lookup.
    lookups_.emplace(state.get(), state);
  }
  std::optional<std::stop_callback<std::function<void()>>> onStop;
  if (opts.stop.stop_possible()) {
    // A stop request may come from any thread, and emplace() calls this at once if the stop was
    // already requested. It therefore just posts, and the Lookup changes on its own strand.
    std::function<void()> stopper = [state] {
      asio::post(state->strand, [state] { state->stop(); });
    };
    onStop.emplace(opts.stop, std::move(stopper));
  }
  auto r = co_await asio::co_spawn(state->strand, lookupOnStrand(state), asio::use_awaitable);
  {
    std::lock_guard lock(mu_);
    lookups_.erase(state.get());
  }
  co_return r;
}

// Repeats one round: take in the replies that arrived, test for the end, start requests up to
// alpha, then sleep until a reply, a stop or the deadline. Runs wholly on the lookup's strand, so
// its state needs no lock.
Task<Result<std::vector<PeerInfo>>> Dht::lookupOnStrand(std::shared_ptr<Lookup> state) {
  auto self = shared_from_this();
  const size_t k = config_.bucketSize;
  for (const auto& id : table_.closest(state->target, k)) {
    state->addCandidate(id, {});
  }
  if (state->candidates.empty()) co_return fail("kad: failed to find any peer in table");
  // Marks us as seen, so replies that name us do not make us a candidate.
  state->seen.insert(host_->id());

  for (;;) {
    for (auto& a : state->arrived) {
      Lookup::Candidate* c = state->find(a.from);
      if (!c) continue;
      if (!a.reply) {
        c->state = Lookup::State::kFailed;
        // A failure after a stop or close may be our own doing and says nothing about the peer, so
        // it then stays in the table.
        if (!closed_ && !state->stopped) table_.remove(a.from);
        continue;
      }
      // Written before addCandidate() runs below, since that may move the vector's elements and
      // leave c dangling.
      c->state = Lookup::State::kAnswered;
      // It answered on the protocol, so it serves it.
      table_.add(a.from);
      // Once the hook has returned true it is not called again, even for replies waiting in the
      // same batch.
      if (state->hook && !state->hookDone && state->hook(a.from, *a.reply)) state->hookDone = true;
      std::vector<WirePeer> closer = a.reply->closerPeers;
      // Sorted by our own distance measure rather than in the order the peer chose, so the cut to
      // k keeps the nearest. A reply naming 100 peers adds at most k candidates.
      std::sort(closer.begin(), closer.end(), [&](const WirePeer& x, const WirePeer& y) {
        return compareDistance(state->target, keyPoint(x.id), keyPoint(y.id)) < 0;
      });
      if (closer.size() > k) closer.resize(k);
      for (auto& p : closer) {
        // With no address in the reply or in the peer store there is nothing to dial, and the
        // candidate would just cost a request slot.
        if (p.addrs.empty() && host_->peerStore().addrs(p.id).empty()) continue;
        state->addCandidate(p.id, firstAddrs(p.addrs));
      }
    }
    state->arrived.clear();
    // Requests still in flight are not cancelled on leaving the loop. Their completions share
    // ownership of state, so they can still record a result that nobody reads.
    if (state->hookDone || state->stopped || closed_ || Clock::now() >= state->deadline) break;

    // Done when the k nearest live candidates have all answered.
    size_t considered = 0;
    bool pending = false;
    for (auto& c : state->candidates) {
      if (c.state == Lookup::State::kFailed) continue;
      // Failed peers do not count, so the next nearest moves up. With k = 2 and candidates
      // answered, failed, answered, new, the first and third make two; the loop stops at the
      // fourth without asking it, pending stays false and the lookup ends.
      if (considered++ >= k) break;
      if (c.state == Lookup::State::kAnswered) continue;
      pending = true;
      // At the alpha limit the scan goes on without starting more; those candidates stay kNew for
      // a later round.
      if (c.state != Lookup::State::kNew || state->inflight >= config_.alpha) continue;
      c.state = Lookup::State::kWaiting;
      ++state->inflight;
      const TimePoint deadline = requestDeadline(state->deadline);
      // Just queues the reply and wakes the loop. The candidates change at the top of the loop
      // alone, so the reference c stays valid while requests are being started.
      auto done = [state, from = c.id](std::exception_ptr, Result<Message> reply) {
        --state->inflight;
        state->arrived.push_back({from, std::move(reply)});
        state->waiter.notify();
      };
      // The completion is bound to the strand because it changes inflight and arrived.
      asio::co_spawn(state->strand, request(c.id, c.addrs, state->msg, deadline, true),
                     asio::bind_executor(state->strand, std::move(done)));
    }
    if (!pending || state->inflight == 0) break;
    // No completion can fall between clearing arrived and parking here, as both happen in one turn
    // of the strand. That matters because notify() does nothing while no one waits. An early wake
    // merely runs another round.
    co_await state->waiter.wait(state->deadline);
  }

  std::vector<PeerInfo> out;
  for (const auto& c : state->candidates) {
    if (c.state != Lookup::State::kAnswered) continue;
    out.push_back({c.id, host_->peerStore().addrs(c.id)});
    if (out.size() >= k) break;
  }
  // An error needs an empty result: a lookup that hits its deadline or is stopped after some peers
  // answered still returns those.
  if (out.empty() && !state->hookDone) {
    if (state->stopped || closed_) co_return fail("kad: lookup canceled");
    if (Clock::now() >= state->deadline) co_return fail(timedOut("lookup"));
    co_return fail("kad: lookup found no peer that answered");
  }
  co_return out;
}

// Sends to the given peers at once, without the alpha limit, and returns how many succeeded with
// the last error seen. With three peers of which one fails, the result is 2 and that error. An
// empty list gives 0 and no error, which both callers treat as failure.
Task<std::pair<size_t, std::optional<Error>>> Dht::sendToAll(std::vector<PeerInfo> peers,
                                                             Message msg, bool expectReply,
                                                             TimePoint deadline) {
  auto self = shared_from_this();
  struct Gather {
    explicit Gather(const Strand& s) : waiter(s) {}
    Waiter waiter;
    size_t left = 0;
    size_t ok = 0;
    std::optional<Error> last;
  };
  Strand strand = asio::make_strand(host_->executor());
  auto gather = std::make_shared<Gather>(strand);
  gather->left = peers.size();
  // The tally lives on strand; this coroutine waits there too.
  auto wait = [](std::shared_ptr<Gather> g) -> Task<std::pair<size_t, std::optional<Error>>> {
    while (g->left > 0) co_await g->waiter.wait({});
    co_return std::pair{g->ok, g->last};
  };
  for (const auto& p : peers) {
    auto done = [gather](std::exception_ptr, Result<Message> r) {
      if (r) {
        ++gather->ok;
      } else {
        gather->last = r.error();
      }
      // If the waiting coroutine has not parked yet, this wake-up is dropped, but nothing is lost:
      // it tests left before it parks, on this same strand.
      if (--gather->left == 0) gather->waiter.notify();
    };
    // No addresses are passed because the lookup has already reached these peers, and request()
    // put the ones it was given in the peer store.
    asio::co_spawn(strand, request(p.id, {}, msg, requestDeadline(deadline), expectReply),
                   asio::bind_executor(strand, std::move(done)));
  }
  co_return co_await asio::co_spawn(strand, wait(gather), asio::use_awaitable);
}

Task<Result<std::vector<PeerInfo>>> Dht::getClosestPeers(Bytes key, QueryOptions opts) {
  Message msg;
  msg.type = MessageType::kFindNode;
  msg.key = key;
  // An empty hook never ends the lookup early, so it goes on until the k nearest live peers have
  // answered or time runs out.
  ResponseHook none;
  co_return co_await lookup(std::move(key), std::move(msg), std::move(none), opts);
}

Task<Result<>> Dht::provide(Multihash key, QueryOptions opts) {
  auto self = shared_from_this();
  if (closed_) co_return fail(netError(NetErrc::kClosed, "kad: closed"));
  const Bytes keyBytes = key.bytes();
  PeerInfo me{host_->id(), selfAddrs()};
  // Stored locally first and kept even if the network part fails, so we name ourselves as provider
  // to those who ask us.
  providers_.add(keyBytes, me, Clock::now());
  const TimePoint deadline = queryDeadline(opts);
  QueryOptions lookupOpts{deadline, opts.stop};
  auto closest = co_await getClosestPeers(keyBytes, lookupOpts);
  if (!closest) co_return fail(closest.error());
  Message msg;
  msg.type = MessageType::kAddProvider;
  msg.key = keyBytes;
  msg.providerPeers.push_back({me.id, me.addrs, ConnectionType::kConnected});
  // The record needs no answer: peers send none.
  auto [ok, last] = co_await sendToAll(*closest, msg, false, deadline);
  if (ok == 0) {
    co_return fail(last ? wrap(*last, "kad: no peer took the provider record")
                        : Error("kad: no peer took the provider record"));
  }
  co_return Result<>{};
}

Task<Result<std::vector<PeerInfo>>> Dht::findProviders(Multihash key, size_t count,
                                                       QueryOptions opts) {
  auto self = shared_from_this();
  const Bytes keyBytes = key.bytes();
  auto found = std::make_shared<std::vector<PeerInfo>>(providers_.get(keyBytes, Clock::now()));
  // A count of 0 means no limit: local providers then never suffice, and the lookup runs to its
  // natural end.
  if (count > 0 && found->size() >= count) {
    found->resize(count);
    co_return *found;
  }
  // Merges by peer id, adding addresses not yet listed. It runs on the lookup's strand while this
  // coroutine waits for lookup(), so the two do not touch found at the same time.
  auto add = [found, count](const Message& reply) {
    for (const auto& p : reply.providerPeers) {
      auto it = std::find_if(found->begin(), found->end(),
                             [&](const PeerInfo& f) { return f.id == p.id; });
      if (it == found->end()) {
        found->push_back({p.id, firstAddrs(p.addrs)});
      } else {
        for (const auto& a : firstAddrs(p.addrs)) {
          if (std::find(it->addrs.begin(), it->addrs.end(), a) == it->addrs.end()) {
            it->addrs.push_back(a);
          }
        }
      }
    }
    return count > 0 && found->size() >= count;
  };
  ResponseHook hook = [add](const PeerId&, const Message& reply) { return add(reply); };
  Message msg;
  msg.type = MessageType::kGetProviders;
  msg.key = keyBytes;
  auto r = co_await lookup(keyBytes, std::move(msg), std::move(hook), opts);
  // A failed lookup is hidden when some provider is known. A lookup that worked but met no
  // provider returns an empty list, not an error.
  if (!r && found->empty()) co_return fail(r.error());
  // One reply is merged whole and can overshoot: with count 3, two known and four new in the
  // reply, found has six entries and is cut to three.
  if (count > 0 && found->size() > count) found->resize(count);
  co_return *found;
}

Task<Result<PeerInfo>> Dht::findPeer(PeerId peer, QueryOptions opts) {
  auto self = shared_from_this();
  if (peer.empty()) co_return fail("kad: find peer: empty peer id");
  if (host_->connectedness(peer) == Connectedness::kConnected) {
    auto addrs = host_->peerStore().addrs(peer);
    if (!addrs.empty()) co_return PeerInfo{peer, addrs};
  }
  auto found = std::make_shared<std::optional<PeerInfo>>();
  ResponseHook hook = [found, peer, this](const PeerId& from, const Message& reply) {
    for (const auto& p : reply.closerPeers) {
      if (p.id == peer && !p.addrs.empty()) {
        *found = PeerInfo{peer, firstAddrs(p.addrs)};
        return true;
      }
    }
    // The peer itself answered, so it was reached and the peer store's addresses for it will do,
    // even if no reply listed any.
    if (from == peer) {
      *found = PeerInfo{peer, host_->peerStore().addrs(peer)};
      return true;
    }
    return false;
  };
  Message msg;
  msg.type = MessageType::kFindNode;
  msg.key = peer.bytes();
  auto r = co_await lookup(peer.bytes(), std::move(msg), std::move(hook), opts);
  if (*found) co_return **found;
  // Only a time-out keeps its own error; other failures, such as an empty table, are reported as
  // not found.
  if (!r && isNetError(r.error(), NetErrc::kTimedOut)) co_return fail(r.error());
  co_return fail(notFound(fmt::format("find peer {}", peer.toString())));
}

Task<Result<>> Dht::putValue(Bytes key, Bytes value, QueryOptions opts) {
  auto self = shared_from_this();
  // A value our own store refuses is sent to no one. One it accepts stays there even if no peer
  // takes it.
  if (auto ok = records_.put(key, value, Clock::now()); !ok) {
    co_return fail(wrap(ok.error(), "kad: put value"));
  }
  const TimePoint deadline = queryDeadline(opts);
  QueryOptions lookupOpts{deadline, opts.stop};
  auto closest = co_await getClosestPeers(key, lookupOpts);
  if (!closest) co_return fail(closest.error());
  Message msg;
  msg.type = MessageType::kPutValue;
  msg.key = key;
  msg.record = Record{key, value, {}};
  // Any reply that decodes counts as taken; a peer that refuses is expected to reset the stream,
  // as serve() does.
  auto [ok, last] = co_await sendToAll(*closest, msg, true, deadline);
  if (ok == 0) {
    co_return fail(last ? wrap(*last, "kad: no peer took the value")
                        : Error("kad: no peer took the value"));
  }
  co_return Result<>{};
}

Task<Result<Bytes>> Dht::getValue(Bytes key, QueryOptions opts) {
  auto self = shared_from_this();
  const Validator& validator = records_.validator();
  if (auto local = records_.get(key, Clock::now())) co_return local->value;
  auto found = std::make_shared<std::vector<Bytes>>();
  // validator refers into records_, so the hook depends on the Dht, which self keeps alive during
  // the lookup. A record for another key or one that fails validation is skipped and the search
  // goes on; the first valid one ends it.
  ResponseHook hook = [found, key, &validator](const PeerId&, const Message& reply) {
    if (!reply.record || !equal(reply.record->key, key)) return false;
    if (!validator.validate(key, reply.record->value)) return false;
    found->push_back(reply.record->value);
    return true;
  };
  Message msg;
  msg.type = MessageType::kGetValue;
  msg.key = key;
  auto r = co_await lookup(key, std::move(msg), std::move(hook), opts);
  if (found->empty()) {
    if (!r && isNetError(r.error(), NetErrc::kTimedOut)) co_return fail(r.error());
    co_return fail(notFound("get value"));
  }
  co_return (*found)[validator.select(key, *found)];
}

Task<Result<Clock::duration>> Dht::ping(PeerId peer, TimePoint deadline) {
  auto self = shared_from_this();
  if (deadline == TimePoint{}) deadline = Clock::now() + config_.requestTimeout;
  Message msg;
  msg.type = MessageType::kPing;
  // Taken before the stream is opened, so the result covers that as well as the exchange.
  const auto start = Clock::now();
  std::vector<Multiaddr> known;
  auto reply = co_await request(peer, known, msg, deadline, true);
  if (!reply) co_return fail(reply.error());
  if (reply->type != MessageType::kPing) co_return fail("kad: ping answered with another message");
  co_return Clock::now() - start;
}

// ---- server side -----------------------------------------------------------------------

Task<void> Dht::serveFor(std::weak_ptr<Dht> weak, std::shared_ptr<Stream> s) {
  auto d = weak.lock();
  if (!d) {
    s->reset();
    co_return;
  }
  co_await d->serve(std::move(s));
}

Task<void> Dht::serve(std::shared_ptr<Stream> s) {
  auto self = shared_from_this();
  TaskGuard guard(tasks_);
  const PeerId peer = s->remotePeer();
  const std::string address = limitAddress(s->remoteAddr());
  // A refused stream was not counted, so it leaves without releaseInbound().
  if (!admitInbound(peer, address)) {
    s->reset();
    co_return;
  }
  const uint64_t tracked = trackStream(s);
  for (;;) {
    // Set anew for each message, so it limits the wait for a request plus its reading, not the
    // life of the stream.
    s->setReadDeadline(Clock::now() + config_.inboundIdleTimeout);
    auto in = co_await readFramed(*s, kMaxMessageSize);
    if (!in) {
      // readFramed() reports kEof just between messages, which is a normal end. A message cut
      // short comes as kProtocol and leads to a reset.
      if (isNetError(in.error(), NetErrc::kEof)) {
        co_await s->close();
      } else {
        s->reset();
      }
      break;
    }
    auto req = decode(*in);
    if (!req) {
      s->reset();
      break;
    }
    bool refused = false;
    auto reply = handle(peer, address, *req, refused);
    if (refused) {
      s->reset();
      break;
    }
    // An add-provider request has no answer; the stream stays open for the next message.
    if (!reply) continue;
    s->setWriteDeadline(Clock::now() + config_.requestTimeout);
    const Bytes out = encode(*reply);
    if (auto w = co_await writeFramed(*s, out); !w) {
      s->reset();
      break;
    }
    // Cleared so that it cannot pass while the stream idles before the next request.
    s->setWriteDeadline({});
  }
  // Each way out of the loop is a break that ends here, which frees the slot exactly once. A
  // co_return inside the loop would leave it taken.
  untrackStream(tracked);
  releaseInbound(peer, address);
}

// Checks the total, then the peer, then the address, and raises all three counters or none. With a
// limit of 2 per peer, the third stream open at once is refused. The lookups use find(), so a
// refused peer leaves no empty entry in the maps.
bool Dht::admitInbound(const PeerId& peer, const std::string& address) {
  enum class Refusal { kNone, kClosed, kAll, kPeer, kAddress } refusal = Refusal::kNone;
  {
    std::lock_guard lock(mu_);
    auto p = inboundPerPeer_.find(peer);
    auto a = inboundPerAddress_.find(address);
    if (closed_) {
      refusal = Refusal::kClosed;
    } else if (inbound_ >= config_.maxInboundStreams) {
      refusal = Refusal::kAll;
    } else if (p != inboundPerPeer_.end() && p->second >= config_.maxInboundStreamsPerPeer) {
      refusal = Refusal::kPeer;
    } else if (a != inboundPerAddress_.end() && a->second >= config_.maxInboundStreamsPerAddress) {
      refusal = Refusal::kAddress;
    } else {
      ++inbound_;
      ++inboundPerPeer_[peer];
      ++inboundPerAddress_[address];
    }
  }
  // Logged after mu_ is released, so formatting the text does not hold up other streams.
  switch (refusal) {
    case Refusal::kNone:
      return true;
    case Refusal::kClosed:
      break;
    case Refusal::kAll:
      inboundFullLog_.note(
          fmt::format("kad: inbound streams full ({} in all); reset a stream of peer {} from {}",
                      config_.maxInboundStreams, peer.toString(), address));
      break;
    case Refusal::kPeer:
      inboundPeerLog_.note(
          fmt::format("kad: inbound streams of peer {} from {} at the limit ({} per peer)",
                      peer.toString(), address, config_.maxInboundStreamsPerPeer));
      break;
    case Refusal::kAddress:
      inboundAddressLog_.note(fmt::format(
          "kad: inbound streams from address {} at the limit ({} per address); reset a stream "
          "of peer {}",
          address, config_.maxInboundStreamsPerAddress, peer.toString()));
      break;
  }
  return false;
}

// Needs the same peer and address as the admitInbound() that returned true. Entries that reach
// zero are erased, so the maps hold just those with open streams.
void Dht::releaseInbound(const PeerId& peer, const std::string& address) {
  std::lock_guard lock(mu_);
  --inbound_;
  if (auto p = inboundPerPeer_.find(peer); p != inboundPerPeer_.end() && --p->second == 0) {
    inboundPerPeer_.erase(p);
  }
  if (auto a = inboundPerAddress_.find(address);
      a != inboundPerAddress_.end() && --a->second == 0) {
    inboundPerAddress_.erase(a);
  }
}

std::vector<WirePeer> Dht::closerPeers(BytesView key, const PeerId& exclude) const {
  std::vector<WirePeer> out;
  // One more than k, to make up for leaving out the asker: with k = 20, 21 are fetched and 20
  // remain. Peers without addresses are skipped too, so the reply may still be shorter.
  for (const auto& id : table_.closest(keyPoint(key), config_.bucketSize + 1)) {
    if (id == exclude) continue;
    auto addrs = host_->peerStore().addrs(id);
    if (addrs.empty()) continue;
    const auto c = host_->connectedness(id) == Connectedness::kConnected
                       ? ConnectionType::kConnected
                       : ConnectionType::kNotConnected;
    out.push_back({id, firstAddrs(addrs), c});
    if (out.size() >= config_.bucketSize) break;
  }
  return out;
}

// Has three outcomes: a message to send back, nothing with refused false (carry on reading), or
// nothing with refused true, on which serve() resets the stream.
std::optional<Message> Dht::handle(const PeerId& from, const std::string& address,
                                   const Message& req, bool& refused) {
  const TimePoint now = Clock::now();
  Message reply;
  reply.type = req.type;
  switch (req.type) {
    case MessageType::kPing:
      return reply;
    case MessageType::kFindNode: {
      reply.closerPeers = closerPeers(req.key, from);
      // When asked for our own id we put ourselves first, ahead of up to k others, so this reply
      // can hold k + 1 peers.
      if (equal(req.key, host_->id().bytes())) {
        reply.closerPeers.insert(reply.closerPeers.begin(),
                                 WirePeer{host_->id(), selfAddrs(), ConnectionType::kConnected});
      }
      return reply;
    }
    case MessageType::kGetProviders: {
      if (req.key.empty()) {
        refused = true;
        return std::nullopt;
      }
      reply.key = req.key;
      for (const auto& p : providers_.get(req.key, now)) {
        // Our own record carries what we announce now.
        auto addrs = p.id == host_->id() ? selfAddrs() : p.addrs;
        if (!addrs.empty())
          reply.providerPeers.push_back({p.id, addrs, ConnectionType::kNotConnected});
      }
      reply.closerPeers = closerPeers(req.key, from);
      return reply;
    }
    case MessageType::kAddProvider: {
      if (req.key.empty()) {
        refused = true;
        return std::nullopt;
      }
      // Only the sender may announce itself, and only with addresses to reach it at.
      for (const auto& p : req.providerPeers) {
        if (p.id != from || p.addrs.empty()) continue;
        providers_.add(req.key, PeerInfo{p.id, p.addrs}, now, address);
      }
      return std::nullopt;
    }
    case MessageType::kGetValue: {
      reply.key = req.key;
      if (auto v = records_.get(req.key, now)) {
        reply.record = Record{req.key, v->value, v->timeReceived};
      } else if (asChars(req.key).starts_with("/pk/")) {
        auto id = PeerId::fromBytes(BytesView(req.key).subspan(4));
        std::optional<PublicKey> key;
        if (id && *id == host_->id()) {
          key = host_->identity().publicKey();
        } else if (id && !id->empty()) {
          key = host_->peerStore().publicKey(*id);
        }
        if (key) reply.record = Record{req.key, key->marshal(), {}};
      }
      reply.closerPeers = closerPeers(req.key, from);
      return reply;
    }
    case MessageType::kPutValue: {
      // The record must carry the request's own key, and the store must accept it; otherwise the
      // stream is reset instead of answered.
      if (!req.record || !equal(req.record->key, req.key) ||
          !records_.put(req.key, req.record->value, now)) {
        refused = true;
        return std::nullopt;
      }
      // The request itself is the answer.
      return req;
    }
  }
  refused = true;
  return std::nullopt;
}

// ---- loops -----------------------------------------------------------------------------

Task<void> Dht::selfLookup() {
  QueryOptions opts{Clock::now() + config_.lookupTimeout, {}};
  (void)co_await getClosestPeers(host_->id().bytes(), opts);
}

Task<void> Dht::refreshLoop() {
  auto self = shared_from_this();
  TaskGuard guard(tasks_);
  // The first self lookup as soon as a peer is in the table (identify of the bootstrap peers
  // may still be running).
  while (!closed_ && table_.size() == 0) {
    refreshTimer_->expires_after(std::chrono::milliseconds(100));
    co_await refreshTimer_->async_wait(kNoThrow);
  }
  std::mt19937_64 rng(std::random_device{}());
  while (!closed_) {
    // The result is ignored: the lookup is run for its side effect, as peers that answer are added
    // to the table.
    co_await selfLookup();
    if (closed_) break;
    // And one random point, so the far buckets fill too.
    Bytes random(32);
    for (auto& b : random) b = static_cast<uint8_t>(rng());
    QueryOptions opts{Clock::now() + config_.lookupTimeout, {}};
    (void)co_await getClosestPeers(random, opts);
    if (closed_) break;
    refreshTimer_->expires_after(config_.refreshInterval);
    // Returns early when close() cancels the timer; the loop condition then sees closed_.
    co_await refreshTimer_->async_wait(kNoThrow);
  }
}

Task<void> Dht::sweepLoop() {
  // This loop owns a reference to the Dht, so dropping the outside pointers does not destroy it.
  // close() has to be called to end the loop.
  auto self = shared_from_this();
  TaskGuard guard(tasks_);
  while (!closed_) {
    sweepTimer_->expires_after(config_.sweepInterval);
    co_await sweepTimer_->async_wait(kNoThrow);
    if (closed_) break;
    providers_.sweep(Clock::now());
    records_.sweep(Clock::now());
  }
}

Task<void> Dht::close() {
  auto self = shared_from_this();
  // A second call returns at once and does not wait for the first to finish.
  if (closed_.exchange(true)) co_return;
  if (config_.serverMode) host_->removeStreamHandler(std::string(kProtocolId));
  if (identifyListener_ != 0) host_->removeIdentifyListener(identifyListener_);
  // closed_ is already set here, and the loops test it and start their wait within one turn of
  // strand_. The cancel therefore cannot slip in between and be missed.
  asio::post(strand_, [self] {
    self->refreshTimer_->cancel();
    self->sweepTimer_->cancel();
  });
  std::vector<std::shared_ptr<Lookup>> lookups;
  std::vector<std::shared_ptr<Stream>> streams;
  {
    std::lock_guard lock(mu_);
    for (auto& [p, w] : lookups_) {
      if (auto l = w.lock()) lookups.push_back(l);
    }
    for (auto& [id, w] : streams_) {
      if (auto s = w.lock()) streams.push_back(s);
    }
  }
  // Stopped and reset outside mu_, because the coroutines this wakes take mu_ themselves to remove
  // their entries.
  for (auto& l : lookups) asio::post(l->strand, [l] { l->stop(); });
  for (auto& s : streams) s->reset();
  asio::steady_timer tick(co_await asio::this_coro::executor);
  const auto until = Clock::now() + std::chrono::seconds(5);
  // Polls every 10 ms for at most 5 s. Coroutines still running after that hold their own
  // reference, so the Dht outlives them.
  while (tasks_.load() > 0 && Clock::now() < until) {
    tick.expires_after(std::chrono::milliseconds(10));
    co_await tick.async_wait(kNoThrow);
  }
}

}  // namespace korvel::libp2p::kad
