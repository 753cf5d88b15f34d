// korvel-miner: the storage-provider daemon of the korvel storage network.
#include <cstdio>
#include <string_view>

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "-version" || a == "--version") {
      std::printf("korvel-miner %s\n", KORVEL_VERSION);
      return 0;
    }
  }
  std::fprintf(stderr, "korvel-miner %s: the miner daemon is not built yet\n", KORVEL_VERSION);
  return 1;
}
