#include "core/tools/progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cmath>
#include <iostream>

#include <fmt/format.h>

namespace qlix_lib::core::tools::download {

namespace {

using Clock = std::chrono::steady_clock;
// Shortest time between two redraws of the bars (about 15 a second).
constexpr auto kRedraw = std::chrono::milliseconds(66);

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

size_t terminal_width() {
  winsize ws{};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 20) return ws.ws_col;
  return 80;
}

std::string bar_cells(std::uint64_t pos, std::optional<std::uint64_t> len, size_t cells) {
  if (cells < 3) cells = 3;
  size_t filled = cells;
  if (len && *len > 0) filled = static_cast<size_t>(std::min<double>(1.0, double(pos) / double(*len)) * double(cells));
  std::string out;
  for (size_t i = 0; i < cells; ++i) {
    if (i + 1 == filled && filled < cells)
      out += '>';
    else
      out += i < filled ? '=' : ' ';
  }
  return out;
}

}  // namespace

bool is_interactive() { return ::isatty(STDOUT_FILENO) == 1; }

std::string format_bytes(std::uint64_t n) {
  constexpr double kKiB = 1024.0, kMiB = 1048576.0, kGiB = 1073741824.0;
  if (n < 1024) return fmt::format("{} B", n);
  if (n < 1048576) return fmt::format("{:.1f} KiB", double(n) / kKiB);
  if (n < 1073741824) return fmt::format("{:.2f} MiB", double(n) / kMiB);
  return fmt::format("{:.2f} GiB", double(n) / kGiB);
}

// ---------------------------------------------------------------------------
// LineProgress

LineProgress::LineProgress(std::string label, std::optional<std::string> name, std::optional<std::uint64_t> total,
                           std::ostream& out, std::chrono::milliseconds interval)
    : label_(std::move(label)),
      total_(total),
      start_(Clock::now()),
      interval_(interval),
      last_print_(start_),
      out_(out) {
  std::string line;
  if (name && total)
    line = fmt::format("[{}] Starting {} ({})", label_, *name, format_bytes(*total));
  else if (name)
    line = fmt::format("[{}] Starting {}", label_, *name);
  else if (total)
    line = fmt::format("[{}] Starting ({})", label_, format_bytes(*total));
  else
    line = fmt::format("[{}] Starting", label_);
  std::lock_guard lock(print_mu_);
  out_ << line << '\n' << std::flush;
}

void LineProgress::inc(std::uint64_t n) {
  counter_.fetch_add(n, std::memory_order_relaxed);
  maybe_print();
}

void LineProgress::set_position(std::uint64_t n) {
  counter_.store(n, std::memory_order_relaxed);
  maybe_print();
}

void LineProgress::maybe_print() {
  const auto now = Clock::now();
  {
    std::unique_lock lock(last_mu_, std::try_to_lock);
    if (!lock.owns_lock()) return;
    if (now - last_print_ < interval_) return;
    last_print_ = now;
  }
  const std::uint64_t done = counter_.load(std::memory_order_relaxed);
  const double elapsed = std::chrono::duration<double>(now - start_).count();
  const double rate = elapsed > 0 ? double(done) / elapsed : 0.0;
  std::string line;
  if (total_) {
    const auto percent = *total_ == 0 ? 0 : static_cast<std::uint64_t>(double(done) / double(*total_) * 100.0);
    std::string suffix;
    if (rate > 0) {
      const std::uint64_t left = done > *total_ ? 0 : *total_ - done;
      suffix = fmt::format(", {:.0f}s remaining", double(left) / rate);
    }
    line = fmt::format("[{}] {}% {}/{} ({}/s{})", label_, percent, format_bytes(done), format_bytes(*total_),
                       format_bytes(static_cast<std::uint64_t>(rate)), suffix);
  } else {
    line = fmt::format("[{}] {} ({}/s)", label_, format_bytes(done), format_bytes(static_cast<std::uint64_t>(rate)));
  }
  std::lock_guard lock(print_mu_);
  out_ << line << '\n' << std::flush;
}

void LineProgress::finish_msg(const std::string& message) {
  std::lock_guard lock(print_mu_);
  out_ << "[" << label_ << "] " << message << '\n' << std::flush;
}

// ---------------------------------------------------------------------------
// BarDisplay

BarDisplay::BarDisplay(std::ostream& out) : out_(out) {}

BarDisplay::~BarDisplay() = default;

size_t BarDisplay::add(Style style, std::optional<std::uint64_t> length, std::string message, size_t segment_index) {
  std::lock_guard lock(mu_);
  auto bar = std::make_unique<Bar>();
  bar->style = style;
  bar->length = length;
  bar->message = std::move(message);
  bar->segment_index = segment_index;
  bar->start = Clock::now();
  bars_.push_back(std::move(bar));
  draw_locked();
  return bars_.size() - 1;
}

void BarDisplay::inc(size_t bar, std::uint64_t n) {
  bars_.at(bar)->position.fetch_add(n, std::memory_order_relaxed);
  maybe_draw();
}

void BarDisplay::set_position(size_t bar, std::uint64_t n) {
  bars_.at(bar)->position.store(n, std::memory_order_relaxed);
  maybe_draw();
}

void BarDisplay::finish(size_t bar, const std::string& message) {
  std::lock_guard lock(mu_);
  Bar& b = *bars_.at(bar);
  b.finished = true;
  b.message = message;
  draw_locked();
}

void BarDisplay::finish_and_clear(size_t bar) {
  std::lock_guard lock(mu_);
  Bar& b = *bars_.at(bar);
  b.finished = true;
  b.cleared = true;
  draw_locked();
}

void BarDisplay::maybe_draw() {
  std::unique_lock lock(mu_, std::try_to_lock);
  if (!lock.owns_lock()) return;
  if (Clock::now() - last_draw_ < kRedraw) return;
  draw_locked();
}

std::string BarDisplay::render(const Bar& b, size_t width) const {
  const std::uint64_t pos = b.position.load(std::memory_order_relaxed);
  const double elapsed = seconds_since(b.start);
  const double rate = elapsed > 0 ? double(pos) / elapsed : 0.0;
  const std::string rate_text = format_bytes(static_cast<std::uint64_t>(rate)) + "/s";
  const std::string total_text = b.length ? format_bytes(*b.length) : std::string("?");
  switch (b.style) {
    case Style::Spinner: {
      static const char kSpin[] = {'|', '/', '-', '\\'};
      const char spin = b.finished ? ' ' : kSpin[spin_ % 4];
      if (b.finished) return b.message;
      return fmt::format("{} {} {} ({})", b.message, spin, format_bytes(pos), rate_text);
    }
    case Style::Segment: {
      const std::string head = fmt::format("  segment {} ", b.segment_index);
      const std::string tail = fmt::format(" {}/{} ({})", format_bytes(pos), total_text, rate_text);
      const size_t used = head.size() + tail.size() + 2;
      return head + "[" + bar_cells(pos, b.length, width > used + 10 ? width - used - 1 : 10) + "]" + tail;
    }
    case Style::Download:
    case Style::Merge: {
      std::string tail = fmt::format(" {}/{} ({}", format_bytes(pos), total_text, rate_text);
      if (b.style == Style::Download) {
        if (b.length && rate > 0 && pos < *b.length)
          tail += fmt::format(", {:.0f}s", double(*b.length - pos) / rate);
        else
          tail += ", 0s";
      }
      tail += ")";
      const size_t used = tail.size() + 2;
      return b.message + "\n[" + bar_cells(pos, b.length, width > used + 10 ? width - used - 1 : 10) + "]" + tail;
    }
  }
  return {};
}

void BarDisplay::draw_locked() {
  last_draw_ = Clock::now();
  ++spin_;
  const size_t width = terminal_width();
  std::string frame;
  if (drawn_lines_ > 0) frame += fmt::format("\x1b[{}A", drawn_lines_);
  size_t lines = 0;
  for (const auto& b : bars_) {
    if (b->cleared) continue;
    const std::string text = render(*b, width);
    size_t start = 0;
    for (;;) {
      const size_t nl = text.find('\n', start);
      frame += "\r\x1b[2K";
      frame += text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
      frame += '\n';
      ++lines;
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
  }
  // Lines of bars removed since the last frame are blanked.
  for (size_t i = lines; i < drawn_lines_; ++i) frame += "\r\x1b[2K\n";
  if (drawn_lines_ > lines) frame += fmt::format("\x1b[{}A", drawn_lines_ - lines);
  drawn_lines_ = lines;
  out_ << frame << std::flush;
}

// ---------------------------------------------------------------------------
// Progress

void Progress::set_position(std::uint64_t n) {
  if (display_)
    display_->set_position(bar_, n);
  else
    line_->set_position(n);
}

void Progress::inc(std::uint64_t n) {
  if (display_)
    display_->inc(bar_, n);
  else
    line_->inc(n);
}

void Progress::finish_download(const std::string& name, std::chrono::duration<double> elapsed) {
  finish_with_message(fmt::format("Downloaded {} in {:.1f}s", name, elapsed.count()));
}

void Progress::finish_with_message(const std::string& message) {
  if (display_)
    display_->finish(bar_, message);
  else
    line_->finish_msg(message);
}

void Progress::finish_and_clear() {
  if (display_) display_->finish_and_clear(bar_);
}

Progress create_progress(std::optional<std::uint64_t> total, const std::string& name, std::optional<bool> interactive,
                         std::ostream* out) {
  std::ostream& os = out != nullptr ? *out : std::cout;
  if (!interactive.value_or(is_interactive())) {
    return Progress(std::make_shared<LineProgress>("download", name, total, os));
  }
  auto display = std::make_shared<BarDisplay>(os);
  const size_t bar = display->add(total ? BarDisplay::Style::Download : BarDisplay::Style::Spinner, total,
                                  "Downloading " + name);
  return Progress(display, bar);
}

Progress create_merge_progress(std::uint64_t total, std::optional<bool> interactive, std::ostream* out) {
  std::ostream& os = out != nullptr ? *out : std::cout;
  if (!interactive.value_or(is_interactive())) {
    return Progress(std::make_shared<LineProgress>("merge", std::nullopt, total, os));
  }
  auto display = std::make_shared<BarDisplay>(os);
  return Progress(display, display->add(BarDisplay::Style::Merge, total, "Merging segments..."));
}

}  // namespace qlix_lib::core::tools::download
