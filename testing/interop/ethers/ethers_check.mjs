// Answers checks of Ethereum signatures, typed data and addresses with ethers.
// One JSON request per line on stdin, one JSON answer per line on stdout:
//   {op:"typedDigest", typed}            -> {digest, domainSeparator}
//   {op:"recoverTyped", typed, sig}      -> {address}
//   {op:"hashMessage", msg}              -> {digest}        msg is "0x" hex
//   {op:"recoverPersonal", msg, sig}     -> {address}
//   {op:"checksum", addr}                -> {address}
//   {op:"addressOfKey", key}             -> {address}
//   {op:"signDigest", key, digest}       -> {sig}           r ‖ s ‖ v with v 27/28
// A failed request answers {error}.
import { createInterface } from "node:readline";
import { keccak256 } from "ethers";
import { TypedDataEncoder, Wallet, SigningKey, getAddress, getBytes, hashMessage,
         verifyMessage, verifyTypedData, computeAddress } from "ethers";

// ethers derives the domain type from the domain object itself and refuses it among the types.
function split(typed) {
  const types = { ...typed.types };
  delete types.EIP712Domain;
  return { domain: typed.domain, types, message: typed.message };
}

function answer(req) {
  switch (req.op) {
    case "typedDigest": {
      const { domain, types, message } = split(req.typed);
      return { digest: TypedDataEncoder.hash(domain, types, message),
               domainSeparator: TypedDataEncoder.hashDomain(domain) };
    }
    case "recoverTyped": {
      const { domain, types, message } = split(req.typed);
      return { address: verifyTypedData(domain, types, message, req.sig) };
    }
    case "hashMessage":
      return { digest: hashMessage(getBytes(req.msg)) };
    case "recoverPersonal":
      return { address: verifyMessage(getBytes(req.msg), req.sig) };
    case "checksum":
      return { address: getAddress(req.addr) };
    case "addressOfKey":
      return { address: computeAddress(new Wallet(req.key).signingKey.publicKey) };
    case "signDigest":
      return { sig: new SigningKey(req.key).sign(req.digest).serialized };
    // ---- op signTyped (upload authorization) ----
    //   {op:"signTyped", key, typed}        -> {sig}           r ‖ s ‖ v with v 27/28
    case "signTyped": {
      const { domain, types, message } = split(req.typed);
      const digest = TypedDataEncoder.hash(domain, types, message);
      return { sig: new SigningKey(req.key).sign(digest).serialized };
    }
    // ---- end op signTyped ----
    // ---- op recoverPersonalOfKeccak (signed payloads) ----
    //   {op:"recoverPersonalOfKeccak", payload, sig} -> {address, payloadHash}
    //   payload is "0x" hex; the signature is a personal message over its Keccak-256 hash.
    case "recoverPersonalOfKeccak": {
      const payloadHash = keccak256(getBytes(req.payload));
      return { address: verifyMessage(getBytes(payloadHash), req.sig), payloadHash };
    }
    // ---- end op recoverPersonalOfKeccak ----
    default:
      throw new Error(`unknown op ${JSON.stringify(req.op)}`);
  }
}

const lines = createInterface({ input: process.stdin, crlfDelay: Infinity });
for await (const line of lines) {
  if (line.trim() === "") continue;
  let out;
  try {
    out = answer(JSON.parse(line));
  } catch (e) {
    out = { error: String(e && e.message ? e.message : e) };
  }
  process.stdout.write(JSON.stringify(out) + "\n");
}
