/*
 * Runs a script under node as a child process and collects what it prints, so that C++ results can
 * be compared with a JavaScript library. The runner checks the install, ties two pipes to the
 * child's standard input and output, writes the input from a second thread while the calling
 * thread reads, then reaps the child and judges its exit. The ethers helper sends JSON values
 * through that runner as lines and parses the lines that come back.
 */
#include "testing/node_peer/node_peer.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

extern char** environ;

namespace korvel::testing {

namespace fs = std::filesystem;

fs::path interopDir(std::string_view name) {
  const char* root = std::getenv("KORVEL_SOURCE_DIR");
  // A variable set to empty counts as unset. The fallback climbs from
  // testing/node_peer/node_peer.cpp to the source root.
  const fs::path base = root != nullptr && *root != '\0'
                            ? fs::path(root)
                            : fs::path(__FILE__).parent_path().parent_path().parent_path();
  return base / "testing" / "interop" / name;
}

Result<std::string> runNodeScript(const NodeScript& peer, const std::vector<std::string>& args,
                                  std::string_view input) {
  const fs::path script = peer.dir / peer.script;
  if (!fs::exists(script)) return failf("peer script {} is missing", script.string());
  if (!fs::exists(peer.dir / "node_modules" / peer.package / "package.json")) {
    return failf("{} is not installed in {}: run ./dev setup", peer.package, peer.dir.string());
  }
  int in[2], out[2];
  // Close-on-exec keeps the parent's pipe ends out of the child, while the dup2 copies at 0 and 1
  // stay open there. A child holding the write end of its own input would never see that input
  // end.
  if (pipe2(in, O_CLOEXEC) != 0) return failf("pipe: {}", std::strerror(errno));
  if (pipe2(out, O_CLOEXEC) != 0) {
    const int err = errno;
    close(in[0]);
    close(in[1]);
    return failf("pipe: {}", std::strerror(err));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::vector<std::string> argv{"node", script.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, "node", &actions, nullptr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // With this copy of out[1] still open, the read loop below would never reach end of file.
  close(in[0]);
  close(out[1]);
  if (rc != 0) {
    close(in[1]);
    close(out[0]);
    return failf("cannot start node: {}", std::strerror(rc));
  }
  // The peer dying early must fail the test, not kill it.
  signal(SIGPIPE, SIG_IGN);
  // Writing everything before reading could hang: the child may block on a full output pipe and
  // stop taking input. The lambda copies the view, not the text, which stays valid because the
  // thread is joined before returning.
  std::thread writer([fd = in[1], input] {
    for (size_t off = 0; off < input.size();) {
      const ssize_t n = write(fd, input.data() + off, input.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    close(fd);
  });
  std::string output;
  char buf[4096];
  for (;;) {
    const ssize_t n = read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    output.append(buf, static_cast<size_t>(n));
  }
  close(out[0]);
  writer.join();
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // status is the raw wait value, so on Linux an exit code of 1 is reported as 256.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return failf("node {} exited with status {}: {}", peer.script, status, output);
  }
  return output;
}

Result<std::vector<nlohmann::json>> askEthers(const std::vector<nlohmann::json>& requests) {
  std::string input;
  // dump() without indentation escapes line breaks inside strings, so each request stays on one
  // line.
  for (const auto& r : requests) input += r.dump() + "\n";
  auto output = runNodeScript({interopDir("ethers"), "ethers_check.mjs", "ethers"}, {}, input);
  if (!output) return fail(output.error());
  std::vector<nlohmann::json> answers;
  size_t start = 0;
  while (start < output->size()) {
    size_t end = output->find('\n', start);
    // A last line without a line break still counts as an answer.
    if (end == std::string::npos) end = output->size();
    auto answer = nlohmann::json::parse(output->substr(start, end - start), nullptr, false);
    if (answer.is_discarded()) return failf("ethers answered a line that is not JSON: {}", *output);
    answers.push_back(std::move(answer));
    start = end + 1;
  }
  if (answers.size() != requests.size()) {
    return failf("ethers answered {} of {} requests", answers.size(), requests.size());
  }
  return answers;
}

}  // namespace korvel::testing
