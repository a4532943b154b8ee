// The Node stand-in of the on-device service as a child process on a
// loopback port, for the client tests; it plays the H.264 and trace
// fixtures, and a scenario (JSON) injects faults.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern char** environ;

namespace tessarine {

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline const std::string kVideo = std::string(TESSARINE_MEDIA_FIXTURES) + "/ramp.h264";
inline const std::string kTrace = std::string(TESSARINE_TRACE_FIXTURES) + "/tracks.pb";

// The stand-in on a free loopback port (or the given one); SIGKILLed at the
// end unless already stopped.
class Standin {
 public:
  explicit Standin(const std::string& scenarioJson = "", int port = 0) {
    std::vector<std::string> args = {TESSARINE_NODE, TESSARINE_SERVICE_STANDIN, "--port", std::to_string(port),
                                     "--video", kVideo, "--video-chunk", "512", "--trace", kTrace};
    if (!scenarioJson.empty()) {
      char name[] = "/tmp/tessarine-scenario-XXXXXX";
      const int fd = ::mkstemp(name);
      if (fd < 0) return;
      ::close(fd);
      scenario_ = name;
      std::ofstream(scenario_) << scenarioJson;
      args.insert(args.end(), {"--scenario", scenario_});
    }
    int out[2];
    if (::pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    char events[] = "/tmp/tessarine-events-XXXXXX";
    const int eventsFd = ::mkstemp(events);
    if (eventsFd >= 0) {
      ::close(eventsFd);
      events_ = events;
    }
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, events_.empty() ? "/dev/null" : events_.c_str(),
                                     O_WRONLY | O_APPEND, 0);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = ::posix_spawn(&pid_, TESSARINE_NODE, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (rc != 0) {
      pid_ = -1;
      ::close(out[0]);
      return;
    }
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(out[0]);
    port_ = line.empty() ? 0 : std::atoi(line.c_str());
  }
  ~Standin() {
    stop();
    if (!scenario_.empty()) ::unlink(scenario_.c_str());
    if (!events_.empty()) ::unlink(events_.c_str());
  }
  // The stand-in's event log so far: one JSON record a line.
  std::vector<std::string> events() const {
    std::vector<std::string> lines;
    std::ifstream in(events_);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  std::uint16_t port() const { return std::uint16_t(port_); }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  std::string scenario_;
  std::string events_;
};

}  // namespace tessarine
