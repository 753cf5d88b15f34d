/*
 * Runs a program as a child and lets a test watch it from outside. The MinerProcess constructor
 * wires three pipes, builds the environment and arguments, spawns, writes the standard input, and
 * leaves one thread per output stream appending to a buffer under a shared mutex. waitFor sleeps
 * on a condition variable those threads signal, so a test reacts to a log line instead of a
 * guessed delay. waitExit reaps the child and records it, which tells the destructor whether to
 * kill before joining the threads. TempDir is independent of this and deletes its tree when it
 * goes.
 */
#pragma once
// The real korvel-miner program as a child process of a test, with its standard error collected
// as it comes, and the temporary directories such runs use. KORVEL_MINER_BINARY names the
// program (set by the test target).

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace korvel::miner::e2e {

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/korvel-e2e-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// One run of the program: its standard error is collected as it comes. The process is killed
// when the object goes, if it is still running.
class MinerProcess {
 public:
  // extraEnv: "NAME=value" entries added to the environment.
  MinerProcess(const std::vector<std::string>& args, const std::string& home,
               const std::string& stdinText = "", const std::string& envKey = "",
               const std::vector<std::string>& extraEnv = {}) {
    // O_CLOEXEC leaves the child with only the dup2 copies on 0, 1 and 2. Without it the child
    // would inherit in[1] as well, and its own standard input would never reach end of file.
    int in[2], err[2], out[2];
    EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&fa, err[1], STDERR_FILENO);

    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view v(*e);
      // The test runner's own HOME and key must not reach the child. HOME is set again below, the
      // key only when envKey is given.
      if (v.starts_with("HOME=") || v.starts_with("MINER_PRIVATE_KEY=")) continue;
      env.emplace_back(v);
    }
    env.push_back("HOME=" + home);
    if (!envKey.empty()) env.push_back("MINER_PRIVATE_KEY=" + envKey);
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    std::vector<std::string> argv{KORVEL_MINER_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    // These pointers borrow the strings in argv and env, so neither vector may change before the
    // spawn. Both lists end with a null pointer, as exec requires.
    std::vector<char*> cargv, cenv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    for (auto& e : env) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0].c_str(), &fa, nullptr, cargv.data(), cenv.data()) != 0) {
      ADD_FAILURE() << "cannot start " << argv[0];
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&fa);
    // The parent must drop the child's ends: while it held out[1] or err[1], the readers would
    // never see end of file and the destructor's join would hang.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    if (!stdinText.empty()) {
      EXPECT_EQ(write(in[1], stdinText.data(), stdinText.size()),
                static_cast<ssize_t>(stdinText.size()));
    }
    // Closing the write end gives the child end of file after the text, or at once when there is
    // none.
    close(in[1]);
    errReader_ = std::thread([this, fd = err[0]] { drain(fd, err_); });
    outReader_ = std::thread([this, fd = out[0]] { drain(fd, out_); });
  }

  ~MinerProcess() {
    using namespace std::chrono_literals;
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitExit(10s);
    }
    errReader_.join();
    outReader_.join();
  }

  MinerProcess(const MinerProcess&) = delete;
  MinerProcess& operator=(const MinerProcess&) = delete;

  // Waits until standard error holds text.
  bool waitFor(std::string_view text, std::chrono::seconds timeout = std::chrono::seconds(60)) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, timeout, [&] { return err_.find(text) != std::string::npos; });
  }

  void signal(int signo) {
    if (pid_ > 0) kill(pid_, signo);
  }

  pid_t pid() const { return pid_; }

  // The exit status, or -1 when it did not exit in time.
  int waitExit(std::chrono::seconds timeout = std::chrono::seconds(60)) {
    using namespace std::chrono_literals;
    // A pid of -1 would make waitpid accept any child of the test, so a failed spawn returns here.
    if (pid_ <= 0) return -1;
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      int st = 0;
      const pid_t r = waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        exited_ = true;
        // Death by a signal is reported the way shells do it: SIGKILL (9) gives 137, so it cannot
        // pass for a clean 0.
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      }
      std::this_thread::sleep_for(20ms);
    }
    return -1;
  }

  std::string err() {
    std::lock_guard lock(mu_);
    return err_;
  }
  std::string out() {
    std::lock_guard lock(mu_);
    return out_;
  }
  // Standard error without the date and time prefixes.
  std::vector<std::string> logMessages() {
    std::vector<std::string> lines;
    const std::string all = err();
    size_t start = 0;
    while (start < all.size()) {
      size_t nl = all.find('\n', start);
      if (nl == std::string::npos) nl = all.size();
      std::string line = all.substr(start, nl - start);
      // A ten-character date, a space, an eight-character time and a space make the 20 characters
      // cut here. Shorter lines are kept whole.
      lines.push_back(line.size() >= 20 ? line.substr(20) : line);
      start = nl + 1;
    }
    return lines;
  }

 private:
  void drain(int fd, std::string& into) {
    char buf[4096];
    while (true) {
      const ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) break;
      // The lock is taken only after read returns, so a quiet child does not block err(), out() or
      // waitFor.
      std::lock_guard lock(mu_);
      into.append(buf, static_cast<size_t>(n));
      changed_.notify_all();
    }
    close(fd);
  }

  pid_t pid_ = -1;
  bool exited_ = false;
  std::mutex mu_;
  std::condition_variable changed_;
  std::string err_, out_;
  std::thread errReader_, outReader_;
};

}  // namespace korvel::miner::e2e
