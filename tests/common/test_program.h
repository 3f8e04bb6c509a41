#pragma once
// Runs a program under test as its own process: arguments, extra
// environment, standard input; then its exit status and everything it wrote.
// The test may play the far end of its ports while it runs. Every wait has a
// deadline; a program still running then is killed. No test framework here.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

extern char** environ;

class TProgram {
 public:
  struct TResult {
    int status = -1;  // exit status, 128 + signal, or -1 when it had to be killed
    std::string out, err;
    std::chrono::milliseconds took{0};  // from start to exit
  };

  // env: "NAME=value" entries added to (or replacing those of) this process's.
  TProgram(const std::string& path, const std::vector<std::string>& args,
           const std::vector<std::string>& env = {}, const std::string& input = {}) {
    start_ = std::chrono::steady_clock::now();
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
      return;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    std::vector<std::string> argv_s{path};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : argv_s) argv.push_back(s.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_s;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      bool replaced = false;
      for (const std::string& add : env) {
        replaced = replaced || entry.compare(0, add.find('=') + 1, add, 0, add.find('=') + 1) == 0;
      }
      if (!replaced) env_s.push_back(entry);
    }
    env_s.insert(env_s.end(), env.begin(), env.end());
    std::vector<char*> envp;
    for (auto& s : env_s) envp.push_back(s.data());
    envp.push_back(nullptr);
    if (posix_spawn(&pid_, path.c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    close(err[1]);
    // Standard input is small: written whole, then closed.
    for (std::size_t done = 0; done < input.size();) {
      const ssize_t n = write(in[1], input.data() + done, input.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    close(in[1]);
    out_ = out[0];
    err_ = err[0];
  }
  ~TProgram() {
    if (pid_ > 0 && !done_) Finish(std::chrono::milliseconds(0));
  }
  TProgram(const TProgram&) = delete;
  TProgram& operator=(const TProgram&) = delete;

  bool Started() const { return pid_ > 0; }
  pid_t Pid() const { return pid_; }

  // Reads its output until it ends or `limit` passes (then kills it).
  TResult Finish(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (out_ >= 0 || err_ >= 0) {
      pollfd p[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      if (poll(p, 2, static_cast<int>(left.count())) <= 0) continue;
      Pump(p[0], out_, result_.out);
      Pump(p[1], err_, result_.err);
    }
    if (pid_ > 0) {
      int st = 0;
      pid_t r = waitpid(pid_, &st, out_ < 0 && err_ < 0 ? 0 : WNOHANG);
      if (r != pid_) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &st, 0);
        result_.status = -1;
      } else {
        result_.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      }
      result_.took = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - start_);
    }
    if (out_ >= 0) close(out_);
    if (err_ >= 0) close(err_);
    out_ = err_ = -1;
    done_ = true;
    return result_;
  }

 private:
  static void Pump(const pollfd& p, int& fd, std::string& into) {
    if (fd < 0 || p.revents == 0) return;
    char buf[4096];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      into.append(buf, static_cast<std::size_t>(n));
    } else {
      close(fd);
      fd = -1;
    }
  }

  pid_t pid_ = -1;
  int out_ = -1, err_ = -1;
  bool done_ = false;
  std::chrono::steady_clock::time_point start_;
  TResult result_;
};

// Runs a program to its end.
inline TProgram::TResult RunProgram(const std::string& path, const std::vector<std::string>& args,
                                    const std::vector<std::string>& env = {},
                                    const std::string& input = {}) {
  TProgram program(path, args, env, input);
  return program.Finish();
}
