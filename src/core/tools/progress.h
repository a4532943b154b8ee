// Progress display of the tool downloader.
//
// On a terminal (standard output is a tty) progress is drawn as bars by a
// small renderer of our own that redraws at most about 15 times a second;
// otherwise it is printed as text lines beginning with a label in square
// brackets ("[download] …"), at most one every 5 seconds, so logs and pipes
// stay readable. All objects here may be updated from several threads.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qlix_lib::core::tools::download {

// True when standard output is a terminal.
bool is_interactive();
// "{} B", "{:.1} KiB", "{:.2} MiB", "{:.2} GiB" by size.
std::string format_bytes(std::uint64_t n);

// Text-line progress.
class LineProgress {
 public:
  // Prints the start line: "[{label}] Starting {name} ({total})" with the
  // parts that are present.
  LineProgress(std::string label, std::optional<std::string> name, std::optional<std::uint64_t> total,
               std::ostream& out, std::chrono::milliseconds interval = std::chrono::seconds(5));
  void inc(std::uint64_t n);
  void set_position(std::uint64_t n);
  // Prints a progress line when the interval has passed since the last one
  // (never waits for another thread that is printing).
  void maybe_print();
  // "[{label}] {message}".
  void finish_msg(const std::string& message);
  std::uint64_t position() const { return counter_.load(std::memory_order_relaxed); }

 private:
  std::string label_;
  std::optional<std::uint64_t> total_;
  std::chrono::steady_clock::time_point start_;
  std::chrono::milliseconds interval_;
  std::atomic<std::uint64_t> counter_{0};
  std::mutex last_mu_;
  std::chrono::steady_clock::time_point last_print_;
  std::ostream& out_;
  std::mutex print_mu_;
};

// A set of bars drawn together on the terminal, one below the other.
class BarDisplay {
 public:
  enum class Style {
    Download,  // message line, then "[bar] bytes/total (rate, eta)"
    Spinner,   // "message spinner bytes (rate)": no known length
    Segment,   // "  segment N [bar] bytes/total (rate)"
    Merge,     // message line, then "[bar] bytes/total (rate)"
  };
  explicit BarDisplay(std::ostream& out);
  ~BarDisplay();
  // Appends a bar below the others; returns its index.
  size_t add(Style style, std::optional<std::uint64_t> length, std::string message, size_t segment_index = 0);
  void inc(size_t bar, std::uint64_t n);
  void set_position(size_t bar, std::uint64_t n);
  // Ends the bar showing `message` (it stays on screen).
  void finish(size_t bar, const std::string& message);
  // Ends the bar and removes it from the display.
  void finish_and_clear(size_t bar);

 private:
  struct Bar {
    Style style;
    std::optional<std::uint64_t> length;
    std::string message;
    size_t segment_index;
    std::atomic<std::uint64_t> position{0};
    std::chrono::steady_clock::time_point start;
    bool finished = false;
    bool cleared = false;
  };
  void maybe_draw();
  void draw_locked();
  std::string render(const Bar& bar, size_t width) const;

  std::ostream& out_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Bar>> bars_;
  size_t drawn_lines_ = 0;
  std::chrono::steady_clock::time_point last_draw_{};
  size_t spin_ = 0;
};

// One step's progress: a bar of a display, or a line progress.
class Progress {
 public:
  Progress(std::shared_ptr<BarDisplay> display, size_t bar) : display_(std::move(display)), bar_(bar) {}
  explicit Progress(std::shared_ptr<LineProgress> line) : line_(std::move(line)) {}
  void set_position(std::uint64_t n);
  void inc(std::uint64_t n);
  // "Downloaded {name} in {:.1}s".
  void finish_download(const std::string& name, std::chrono::duration<double> elapsed);
  void finish_with_message(const std::string& message);
  void finish_and_clear();

 private:
  std::shared_ptr<BarDisplay> display_;
  size_t bar_ = 0;
  std::shared_ptr<LineProgress> line_;
};

// A download of `total` bytes (absent: unknown) named `name`: a bar or a
// spinner on a terminal, else "[download]" lines. `interactive` defaults to
// `is_interactive()`; `out` to standard output.
Progress create_progress(std::optional<std::uint64_t> total, const std::string& name,
                         std::optional<bool> interactive = std::nullopt, std::ostream* out = nullptr);
// The merge of segments: a bar, or "[merge]" lines.
Progress create_merge_progress(std::uint64_t total, std::optional<bool> interactive = std::nullopt,
                               std::ostream* out = nullptr);

}  // namespace qlix_lib::core::tools::download
