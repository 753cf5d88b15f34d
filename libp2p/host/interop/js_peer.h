#pragma once
// A js-libp2p peer (testing/interop/libp2p/peer.mjs) run as a child process for the interop
// tests: JSON requests on its stdin, one JSON answer a line on its stdout. The process is
// killed when the object goes.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/error.h"

namespace korvel::libp2p::interop {

class JsPeer {
 public:
  // Fails (never skips) when node or the peer's packages are missing. script names a file in
  // testing/interop/libp2p that speaks the same stdin/stdout protocol.
  static Result<std::unique_ptr<JsPeer>> start(const nlohmann::json& config,
                                               std::chrono::milliseconds readyTimeout,
                                               std::string_view script = "peer.mjs");
  // Any other program that speaks the same protocol (argv[0] is looked up on PATH).
  static Result<std::unique_ptr<JsPeer>> startProgram(std::vector<std::string> argv,
                                                      std::chrono::milliseconds readyTimeout);
  ~JsPeer();
  JsPeer(const JsPeer&) = delete;
  JsPeer& operator=(const JsPeer&) = delete;

  // Sends one request and waits for the answer with the same id; an error when it does not
  // come in time or says ok: false.
  Result<nlohmann::json> request(nlohmann::json req, std::chrono::milliseconds timeout);

  const std::string& id() const { return id_; }
  const std::vector<std::string>& addrs() const { return addrs_; }
  // The whole ready line.
  const nlohmann::json& ready() const { return ready_; }

 private:
  JsPeer() = default;
  static Result<std::unique_ptr<JsPeer>> startProgram(std::vector<std::string> argv,
                                                      std::chrono::milliseconds readyTimeout,
                                                      const std::filesystem::path& dir);
  Result<std::string> readLine(std::chrono::milliseconds timeout);

  pid_t pid_ = -1;
  int in_ = -1;   // the child's stdin
  int out_ = -1;  // the child's stdout
  std::string buffer_;
  int nextId_ = 1;
  std::string id_;
  std::vector<std::string> addrs_;
  nlohmann::json ready_;
};

}  // namespace korvel::libp2p::interop
