// Writes the libp2p fuzz targets' seeds (small valid messages) under the directory given:
//   cmake --build build/fuzz --target make_seeds && build/fuzz/make_seeds fuzz/seeds
// The keys are fixed, so the seeds stay the same from run to run but for signatures that take
// randomness (a certificate's key, its serial).

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "crypto/ed25519.h"
#include "fuzz/noise_handshake_peer.h"
#include "libp2p/crypto/peer_id.h"
#include "libp2p/kad/message.h"
#include "libp2p/kad/records.h"
#include "libp2p/mss/multistream.h"
#include "libp2p/multiformats/cid.h"
#include "libp2p/multiformats/multiaddr.h"
#include "libp2p/multiformats/varint.h"
#include "libp2p/noise.pb.h"
#include "libp2p/protocols/identify.h"
#include "libp2p/quic/cert.h"
#include "libp2p/relay/holepunch_message.h"
#include "libp2p/relay/messages.h"
#include "libp2p/relay/voucher.h"
#include "libp2p/yamux/frame.h"

using namespace korvel;
using namespace korvel::libp2p;
namespace fs = std::filesystem;

namespace {

// Set by main before the first seed is written, since put builds its paths from it.
fs::path root;

// Creates the target's directory when needed and replaces a file of the same name, so a second run
// refreshes the seeds in place.
void put(const std::string& target, const std::string& name, BytesView bytes) {
  const fs::path dir = root / target;
  fs::create_directories(dir);
  std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

void put(const std::string& target, const std::string& name, std::string_view text) {
  put(target, name, asBytes(text));
}

// Puts a selector byte ahead of the message. For example, mode(0, x) reaches fuzzMessage in the
// kad target because the low bit is clear.
Bytes mode(uint8_t m, BytesView rest) { return concat(Bytes{m}, rest); }

// The private seed is one byte repeated 32 times, so the same fill gives the same key and peer id
// in each run.
PrivateKey keyFromSeed(uint8_t fill) {
  std::array<uint8_t, 32> seed;
  seed.fill(fill);
  return PrivateKey::fromEd25519(*Ed25519PrivateKey::fromSeed(seed));
}

// The text must be a valid multiaddr, since the parse result is dereferenced at once.
Multiaddr ma(std::string_view text) { return *Multiaddr::parse(text); }

// These seeds have no selector byte, because the target tries its whole input as binary and as
// text. Addresses, ids and CIDs are therefore written in both forms.
void multiformatsSeeds(const PeerId& a, const PeerId& b) {
  const std::string t = "multiformats";
  put(t, "ip4_tcp_text", "/ip4/192.0.2.42/tcp/443");
  put(t, "ip4_tcp_bytes", ma("/ip4/192.0.2.42/tcp/443").bytes());
  const std::string quic = "/ip6/2001:db8::1/udp/4001/quic-v1/p2p/" + a.toString();
  put(t, "ip6_quic_text", quic);
  put(t, "ip6_quic_bytes", ma(quic).bytes());
  // Here a is the relay and b the peer reached through it, so p2p appears twice in one address.
  const std::string circuit =
      "/dns4/relay.example/tcp/4001/p2p/" + a.toString() + "/p2p-circuit/p2p/" + b.toString();
  put(t, "circuit_text", circuit);
  put(t, "circuit_bytes", ma(circuit).bytes());
  put(t, "peer_id_text", a.toString());
  put(t, "peer_id_cid_text", a.toCidString());
  put(t, "peer_id_bytes", a.bytes());
  const Cid cid = Cid::rawSha256(asBytes("korvel/miner/x"));
  put(t, "cid_text", cid.toString());
  put(t, "cid_bytes", cid.bytes());
  // A bare sha2-256 multihash is a version 0 CID, whose text is the 46-character form starting
  // with Qm that the target checks for.
  put(t, "cid_v0_text", Cid::decode(Multihash::sha2_256(asBytes("v0")).bytes())->toString());
  put(t, "multihash_bytes", Multihash::sha2_256(asBytes("m")).bytes());
  // 300 needs two bytes, AC 02: the low seven bits are 44 with the continuation bit set, then 2
  // for 2 * 128.
  put(t, "varint", encodeUvarint(300));
}

void multistreamSeeds() {
  const std::string t = "multistream";
  // Each conversation below opens with this message, as multistream-select requires.
  const Bytes header = mss::encodeMessage(mss::kProtocolId);
  put(t, "answer",
      mode(0,
           concat(header, mss::encodeMessage("/unknown/1"), mss::encodeMessage("/yamux/1.0.0"))));
  put(t, "answer_bytewise", mode(0x04, concat(header, mss::encodeMessage("/noise"))));
  put(t, "propose",
      mode(1, concat(header, mss::encodeMessage(mss::kNa), mss::encodeMessage("/yamux/1.0.0"))));
  // The closing empty string covers a message with no text of its own.
  put(t, "messages", mode(2, concat(header, mss::encodeMessage("ls"), mss::encodeMessage(""))));
}

void noiseSeeds() {
  const std::string t = "noise";
  fuzz::NoisePeer peer;
  // The payload is made for this peer's static key, so the two have to come from the same
  // NoisePeer.
  const Bytes payload = fuzz::honestPayload(peer.staticKey());
  put(t, "inbound", mode(0, payload));
  put(t, "outbound", mode(1, payload));
  ::libp2p::noise::pb::NoiseHandshakePayload pb;
  // Parsed back so that the extension is added while the other fields keep their values.
  pb.ParseFromArray(payload.data(), static_cast<int>(payload.size()));
  pb.mutable_extensions()->add_stream_muxers("/yamux/1.0.0");
  put(t, "inbound_extensions", mode(0, toBytes(pb.SerializeAsString())));
  // 32 bytes is the length of an X25519 public key, which is what the first message of an XX
  // handshake carries.
  put(t, "wire_inbound", mode(2, fuzz::noiseFrame(Bytes(32, 9))));
  // Transport frames: 6 bytes, a full frame (zero-padded), 2 bytes, then a corrupt one.
  put(t, "transport",
      concat(Bytes{4 | (3 << 3), 0x00, 0x03}, asBytes("secret"), Bytes{0x7f, 0xff, 0x00, 0x01},
             asBytes("ok"), Bytes{0x80, 0x02}));
}

void yamuxSeeds() {
  using namespace korvel::libp2p::yamux;
  const std::string t = "yamux";
  Bytes frames;
  // The last header field of a data frame is its payload length, so the 5 must match the bytes of
  // hello appended next. A mismatch would make the reader take later headers for payload.
  appendHeader(frames, {FrameType::kData, kFlagSyn, 1, 5});
  append(frames, asBytes("hello"));
  appendHeader(frames, {FrameType::kWindowUpdate, 0, 1, 65536});
  // Ping and go-away concern the whole session, so they use stream 0.
  appendHeader(frames, {FrameType::kPing, kFlagSyn, 0, 7});
  appendHeader(frames, {FrameType::kData, kFlagFin, 1, 0});
  // Opens stream 3 with a window update instead of data, and the next frame resets it.
  appendHeader(frames, {FrameType::kWindowUpdate, kFlagSyn, 3, 0});
  appendHeader(frames, {FrameType::kData, kFlagRst, 3, 0});
  appendHeader(frames, {FrameType::kGoAway, 0, 0, kGoAwayNormal});
  put(t, "server", mode(0, frames));
  Bytes client;
  // The opener is now the server side, whose stream ids are even in yamux; the client's are odd,
  // as in the frames above.
  appendHeader(client, {FrameType::kData, kFlagSyn, 2, 3});
  append(client, asBytes("abc"));
  appendHeader(client, {FrameType::kData, kFlagFin, 2, 0});
  put(t, "client", mode(1, client));
  // We are the server and open stream 2; the peer acknowledges it, widens its window, answers.
  Bytes ours;
  appendHeader(ours, {FrameType::kWindowUpdate, kFlagAck, 2, 256 * 1024});
  appendHeader(ours, {FrameType::kData, 0, 2, 2});
  append(ours, asBytes("ok"));
  // A FIN on an empty data frame ends the peer's sending side after its answer.
  appendHeader(ours, {FrameType::kData, kFlagFin, 2, 0});
  put(t, "ours", mode(2, ours));
}

// Sets the optional public key and observed address too, so the target's round-trip checks compare
// them as present. There is no selector byte, as that target decodes the whole input.
void identifyMsg(const PrivateKey& key) {
  identify::Info info;
  info.protocolVersion = std::string(identify::kProtocolVersion);
  info.agentVersion = "korvel-miner";
  info.publicKey = key.publicKey();
  info.listenAddrs = {ma("/ip4/192.0.2.1/tcp/4001"), ma("/ip4/192.0.2.1/udp/4001/quic-v1")};
  info.observedAddr = ma("/ip4/198.51.100.7/tcp/50000");
  info.protocols = {"/ipfs/id/1.0.0", "/ipfs/kad/1.0.0", "/korvel/shard/1.0.0"};
  put("identify", "full", identify::encode(info));
}

// The caller must pass a as the id of key: the public-key records below are stored under a and
// hold key's public half, and the two have to agree.
void kadMsgs(const PrivateKey& key, const PeerId& a, const PeerId& b) {
  using namespace korvel::libp2p::kad;
  const std::string t = "kad";
  Message find;
  find.type = MessageType::kFindNode;
  find.key = a.bytes();
  // The second peer has no addresses, which covers an empty list beside a filled one.
  find.closerPeers = {{a, {ma("/ip4/192.0.2.1/tcp/4001")}, ConnectionType::kConnected},
                      {b, {}, ConnectionType::kCanConnect}};
  put(t, "find_node", mode(0, encode(find)));
  Message provide;
  provide.type = MessageType::kAddProvider;
  provide.key = Multihash::sha2_256(asBytes("k")).bytes();
  provide.providerPeers = {
      {a, {ma("/ip4/192.0.2.1/tcp/4001/p2p/" + b.toString() + "/p2p-circuit")}}};
  put(t, "add_provider", mode(0, encode(provide)));
  Message putValue;
  putValue.type = MessageType::kPutValue;
  putValue.key = publicKeyRecordKey(a.bytes());
  // The record repeats the message's own key, so both places name the same entry.
  putValue.record = Record{putValue.key, key.publicKey().marshal(), "2026-01-01T00:00:00Z"};
  put(t, "put_value", mode(0, encode(putValue)));
  const Bytes recordKey = publicKeyRecordKey(a.bytes());
  // The leading 1 is odd and selects fuzzRecord, which then reads the key length high byte first.
  // A 42-byte key would give 00 2A.
  Bytes record{1, static_cast<uint8_t>(recordKey.size() >> 8),
               static_cast<uint8_t>(recordKey.size())};
  append(record, recordKey);
  append(record, key.publicKey().marshal());
  put(t, "pk_record", record);
}

// Selector 0 carries hop messages, 1 stop messages and 2 hole-punch messages; the framed seed uses
// 3 | 4, which is 7.
void relayMsgs(const PeerId& a, const PeerId& b) {
  using namespace korvel::libp2p::relay;
  const std::string t = "relay";
  HopMessage reserve;
  reserve.type = HopMessage::Type::kReserve;
  put(t, "hop_reserve", mode(0, encode(reserve)));
  HopMessage ok;
  ok.type = HopMessage::Type::kStatus;
  ok.status = Status::kOk;
  ok.reservation = Reservation{1'700'003'600, {ma("/ip4/192.0.2.9/tcp/4001")}, Bytes{1, 2, 3}};
  ok.limit = Limit{120, 131072};
  put(t, "hop_status", mode(0, encode(ok)));
  HopMessage connect;
  connect.type = HopMessage::Type::kConnect;
  connect.peer = Peer{b, {}};
  put(t, "hop_connect", mode(0, encode(connect)));
  Bytes framed;
  // The varint prefix counts the encoded message alone, not its own bytes.
  appendUvarint(framed, encode(connect).size());
  append(framed, encode(connect));
  put(t, "hop_framed", mode(3 | 4, framed));
  StopMessage stop;
  stop.type = StopMessage::Type::kConnect;
  stop.peer = Peer{a, {ma("/ip4/192.0.2.1/tcp/4001")}};
  // A limit that is present but zero in both values, in contrast to the filled one in the hop
  // status.
  stop.limit = Limit{0, 0};
  put(t, "stop_connect", mode(1, encode(stop)));
  HolePunchMessage punch;
  punch.addrs = {ma("/ip4/203.0.113.5/tcp/4001"), ma("/ip4/203.0.113.5/udp/4001/quic-v1")};
  put(t, "dcutr_connect", mode(2, encode(punch)));
  punch.type = HolePunchMessage::Type::kSync;
  // The message object is reused, so the addresses of the connect seed must be cleared or they
  // would be written into the sync seed as well.
  punch.addrs.clear();
  put(t, "dcutr_sync", mode(2, encode(punch)));
}

void envelopes() {
  const std::string t = "signed_envelopes";
  const PrivateKey relayKey = keyFromSeed(0x52);
  // The voucher's first id comes from the key that seals it below, so signer and named relay
  // agree.
  const relay::Voucher v{PeerId::fromPublicKey(relayKey.publicKey()),
                         PeerId::fromPublicKey(keyFromSeed(0x53).publicKey()), 1'700'003'600};
  put(t, "voucher_envelope", mode(0, *relay::sealVoucher(relayKey, v)));
  // The same voucher without its signed envelope, so the inner encoding is reached directly.
  put(t, "voucher", mode(1, relay::encodeVoucher(v)));
}

void cert(const PrivateKey& key) {
  const std::string t = "quic_cert";
  put(t, "certificate", mode(0, quic::makeCertificate(key)->certDer));
  // The filler has the 64-byte length of an Ed25519 signature but is not one made by key, so this
  // seed covers the layout and not a successful verification.
  put(t, "signed_key", mode(1, quic::encodeSignedKey(key.publicKey().marshal(), Bytes(64, 7))));
  put(t, "host_seed", mode(2, Bytes(32, 0x33)));
}

}  // namespace

int main(int argc, char** argv) {
  // Exactly one argument is accepted; otherwise nothing is written and the exit status is 2.
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_seeds <seed directory>\n");
    return 2;
  }
  root = argv[1];
  const PrivateKey key = keyFromSeed(0x41);
  // Derived from key itself, which kadMsgs relies on; b comes from a different fill and so is a
  // different peer.
  const PeerId a = PeerId::fromPublicKey(key.publicKey());
  const PeerId b = PeerId::fromPublicKey(keyFromSeed(0x42).publicKey());
  multiformatsSeeds(a, b);
  multistreamSeeds();
  noiseSeeds();
  yamuxSeeds();
  identifyMsg(key);
  kadMsgs(key, a, b);
  relayMsgs(a, b);
  envelopes();
  cert(key);
  return 0;
}
