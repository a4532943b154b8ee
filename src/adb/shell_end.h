// The marked end of a device shell command run through the adb program.
//
// The adb program exits 0 with whatever arrived when the headset cuts a
// shell stream before its exit status, so its own status cannot tell a
// finished command from a cut one. Each command therefore runs as
//
//   (COMMAND
//   ); echo '~end''TOKEN' $?
//
// in the device shell: the subshell keeps an `exit` or a trailing `&` or
// comment of COMMAND inside it, and the line "~endTOKEN STATUS" follows
// the command's output. TOKEN is fresh for every run (128 random bits, in
// hex), and its two halves are quoted apart, so neither the device's output
// nor a listing of the command line itself holds it: the first such line is
// the end. It is taken off the output and gives the status. A job the
// command left running in the background may still write after it: that
// output is the command's too and is passed on. An output without the
// marker line is a stream cut before its end.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qlix_lib::adb {

class ShellEnd {
 public:
  // A marker with a fresh random token.
  static ShellEnd fresh();
  // A marker with a given token (tests).
  explicit ShellEnd(std::string token) : token_(std::move(token)) {}

  // `command` wrapped so that its end is marked (a blank one runs as `:`).
  std::string wrap(std::string_view command) const;
  // The line that ends the output of a command that exited with `status`.
  std::string line(int status) const;

  struct Parsed {
    // Bytes of output before the marker line.
    size_t length = 0;
    // Where the bytes after it begin (a background job's output).
    size_t after = 0;
    // The command's exit status.
    int status = 0;
  };
  // The end of `output`: its first marker line ("\n" or "\r\n" after it)
  // whose status is 0..255; none when there is no such line.
  std::optional<Parsed> parse(std::string_view output) const;

  // How many of the last bytes of `output` may be the start of the marker
  // line (or all of it): held back from a stream until it is known whether
  // more follows.
  size_t held_length(std::string_view output) const;

  const std::string& token() const { return token_; }

 private:
  std::string marker() const;
  std::string token_;
};

// The standard output of a streamed command, passed on as it arrives but
// for its marked end: bytes that may be the marker line wait until more
// output shows they are not; once the marker line has come, what follows
// passes at once. `finish` passes on what is held and gives the end.
class ShellEndFilter {
 public:
  ShellEndFilter(const ShellEnd& end, std::function<void(std::string_view)> sink)
      : end_(end), sink_(std::move(sink)) {}
  void feed(std::string_view chunk);
  // The exit status, or none when the marker line never came (then
  // everything that arrived has been passed on).
  std::optional<int> finish();

 private:
  const ShellEnd& end_;
  std::function<void(std::string_view)> sink_;
  std::string held_;
  std::optional<int> status_;
};

// The adb command line that runs `args` ("shell" and a command line, whose
// words adb joins with spaces) with its end marked by `end`; any other
// command line, and "shell" alone or with a blank line (an interactive
// shell), as it is.
std::vector<std::string> marked_command(const std::vector<std::string>& args, const ShellEnd& end);
// Whether `marked_command` marks `args`.
bool marks(const std::vector<std::string>& args);

// Reads the marked end of a finished run whose adb program exited with
// `status`: the marker line is taken off `stdout_data` and its status
// replaces a 0 from adb. Without the marker, a status other than 0 is adb's
// own failure (it never reached the command) and stands with its words;
// after a 0 the stream was cut: `cut` is set, the note below is added to
// `stderr_data`, and the status becomes 255.
void read_marked_end(const ShellEnd& end, int& status, std::string& stdout_data, std::string& stderr_data, bool& cut);

// The note on standard error of a command whose stream ended before its
// exit status, in the words the built-in client uses.
inline constexpr std::string_view kCutNote =
    "qlix: the device output may be incomplete: the shell stream ended without an exit status\n";

}  // namespace qlix_lib::adb
