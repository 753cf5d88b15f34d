// Shard hashes and intent ids from outside become file names: whatever the bytes, a key is
// either empty or made only of its alphabet, so no path built from it leaves its directory.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "cmd/korvel-miner/store/shard_names.h"

using namespace korvel::miner;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const size_t cut = in.find('\0');
  const std::string_view a = in.substr(0, cut);
  const std::string_view b =
      cut == std::string_view::npos ? std::string_view() : in.substr(cut + 1);

  for (std::string_view s : {a, b, in}) {
    const std::string shard = shardKey(s);
    check(shard.size() <= 128);
    for (char c : shard) check((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
    check(shardKey(shard) == shard);  // a key is its own key

    const std::string intent = intentKey(s);
    check(intent.size() <= 96);
    check(intent != "." && intent != "..");
    for (char c : intent) {
      check((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_');
    }
    check(intentKey(intent) == intent);
  }

  // The store's path is dir/INTENT/SHARD.bin: exactly two components below dir.
  const std::string intent = intentKey(a);
  const std::string shard = shardKey(b);
  if (!intent.empty() && !shard.empty()) {
    const std::string rel = intent + "/" + shard + ".bin";
    size_t slashes = 0;
    for (char c : rel) slashes += c == '/';
    check(slashes == 1);
    check(rel.find("..") == std::string::npos);
  }
  return 0;
}
