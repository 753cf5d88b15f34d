/*
 * Runs a program as a child process and exchanges lines of JSON with it over two pipes. Starting
 * it means spawning, then waiting for a first line that announces it is ready; after that each
 * request writes one line and reads until the answer with its id turns up. Reading goes through
 * readLine and buffer_, which carries bytes past a newline over to the next call. No lock guards
 * this state, so calls on one object must not overlap.
 */
#include "libp2p/host/interop/js_peer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

// POSIX leaves this declaration to the program. It is handed to the spawn call so that the child
// inherits our environment.
extern char** environ;

namespace korvel::libp2p::interop {

namespace {

// Without the variable the root is found from this source file: four parent steps lead from
// libp2p/host/interop/js_peer.cpp through interop, host and libp2p to the directory above.
std::filesystem::path peerDir() {
  const char* root = std::getenv("KORVEL_SOURCE_DIR");
  std::filesystem::path base =
      root
          ? std::filesystem::path(root)
          : std::filesystem::path(__FILE__).parent_path().parent_path().parent_path().parent_path();
  return base / "testing" / "interop" / "libp2p";
}

bool onPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  if (!path) return false;
  std::string p(path);
  size_t start = 0;
  // The bound is inclusive so that an empty last entry, as in "/bin:", is still tried. An empty
  // entry yields the bare program name, meaning the current directory, as PATH lookup has it.
  while (start <= p.size()) {
    size_t end = p.find(':', start);
    if (end == std::string::npos) end = p.size();
    auto candidate = std::filesystem::path(p.substr(start, end - start)) / program;
    if (::access(candidate.c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

Result<std::unique_ptr<JsPeer>> JsPeer::start(const nlohmann::json& config,
                                              std::chrono::milliseconds readyTimeout,
                                              std::string_view scriptName) {
  auto dir = peerDir();
  auto script = dir / std::string(scriptName);
  // Script, packages and node are checked before spawning, so a missing piece is reported by name
  // instead of as a child that exits early.
  if (!std::filesystem::exists(script)) return failf("js peer script missing: {}", script.string());
  if (!std::filesystem::exists(dir / "node_modules" / "libp2p" / "package.json")) {
    return failf("js peer packages missing in {}: run ./dev setup (npm ci)", dir.string());
  }
  if (!onPath("node")) return fail("node is not installed (needed by the js-libp2p interop peer)");

  std::vector<std::string> argv = {"node", script.string(), config.dump()};
  auto peer = startProgram(std::move(argv), readyTimeout, dir);
  if (!peer) return fail(wrapWith(peer.error(), "js " + peer.error().text()));
  return peer;
}

Result<std::unique_ptr<JsPeer>> JsPeer::startProgram(std::vector<std::string> args,
                                                     std::chrono::milliseconds readyTimeout) {
  return startProgram(std::move(args), readyTimeout, std::filesystem::current_path());
}

Result<std::unique_ptr<JsPeer>> JsPeer::startProgram(std::vector<std::string> args,
                                                     std::chrono::milliseconds readyTimeout,
                                                     const std::filesystem::path& dir) {
  int inPipe[2];
  int outPipe[2];
  // Close-on-exec keeps our pipe ends out of child processes. A child holding a copy of its own
  // stdin's write end would never see end of file there. The dup2 copies below lose the flag, so
  // stdin and stdout stay open in the child.
  if (pipe2(inPipe, O_CLOEXEC) != 0) return failf("pipe: {}", std::strerror(errno));
  if (pipe2(outPipe, O_CLOEXEC) != 0) {
    ::close(inPipe[0]);
    ::close(inPipe[1]);
    return failf("pipe: {}", std::strerror(errno));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, inPipe[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  // These pointers lead into the strings of args, which must stay unchanged until the spawn call
  // returns. The list has to end with a null.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawnp returns the error number instead of setting errno, hence strerror(rc) below.
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  // The child's ends are closed here whether or not the spawn worked. If we kept the write end of
  // its stdout, readLine would see no end of file when the child exits.
  posix_spawn_file_actions_destroy(&actions);
  ::close(inPipe[0]);
  ::close(outPipe[1]);
  if (rc != 0) {
    ::close(inPipe[1]);
    ::close(outPipe[0]);
    return failf("peer: spawn {}: {}", args[0], std::strerror(rc));
  }
  // From here on the object owns the process and both descriptors, so each early return below
  // stops the child through the destructor.
  std::unique_ptr<JsPeer> peer(new JsPeer());
  peer->pid_ = pid;
  peer->in_ = inPipe[1];
  peer->out_ = outPipe[0];

  auto line = peer->readLine(readyTimeout);
  if (!line) return fail(wrap(line.error(), "peer did not start"));
  auto ready = nlohmann::json::parse(*line, nullptr, false);
  if (ready.is_discarded() || ready.value("event", "") != "ready") {
    return failf("peer said {:?} instead of ready", *line);
  }
  peer->id_ = ready.at("id").get<std::string>();
  peer->addrs_ = ready.value("addrs", std::vector<std::string>{});
  peer->ready_ = std::move(ready);
  return peer;
}

JsPeer::~JsPeer() {
  if (in_ >= 0) ::close(in_);  // EOF on stdin makes the peer stop by itself
  if (pid_ > 0) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    int status = 0;
    // waitpid returns 0 while the child still runs. After 3 seconds it is killed, and the blocking
    // waitpid then reaps it so that no zombie stays. out_ is closed last, so a child writing while
    // it shuts down does not hit a broken pipe.
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > until) {
        ::kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  if (out_ >= 0) ::close(out_);
}

// The timeout covers the whole line, not each read, since the deadline is fixed once. A complete
// line already in buffer_ is returned without looking at the clock.
Result<std::string> JsPeer::readLine(std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return fail("js peer: no answer in time");
    pollfd p{out_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return failf("js peer: poll: {}", std::strerror(errno));
    if (r == 0) continue;
    char buf[4096];
    ssize_t n = ::read(out_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // Zero means the child has closed its stdout; an unfinished line left in buffer_ is not
    // returned.
    if (n <= 0) return fail("js peer exited");
    buffer_.append(buf, static_cast<size_t>(n));
  }
}

Result<nlohmann::json> JsPeer::request(nlohmann::json req, std::chrono::milliseconds timeout) {
  int id = nextId_++;
  req["id"] = id;
  std::string text = req.dump() + "\n";
  size_t off = 0;
  // A pipe may take just part of a long request, so the rest is written until nothing remains.
  while (off < text.size()) {
    ssize_t n = ::write(in_, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return failf("js peer: write: {}", std::strerror(errno));
    off += static_cast<size_t>(n);
  }
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    auto line = readLine(std::max(left, std::chrono::milliseconds(1)));
    if (!line) return fail(line.error());
    auto answer = nlohmann::json::parse(*line, nullptr, false);
    // Lines that are not JSON or carry another id are skipped. If request 3 timed out and its
    // answer arrives while request 4 waits, it is dropped here.
    if (answer.is_discarded() || !answer.contains("id") || answer["id"] != id) continue;
    if (!answer.value("ok", false))
      return failf("js peer: {}", answer.value("error", std::string("failed")));
    return answer;
  }
}

}  // namespace korvel::libp2p::interop
