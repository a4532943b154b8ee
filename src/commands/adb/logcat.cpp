// `adb logcat` and the top-level `log`: the request checked and turned into
// one logcat run, dumped or followed.
#include <ostream>

#include "commands/adb/shared.h"
#include "utils/text.h"

namespace qlix_lib::commands::adb {

namespace lc = core::logcat;

Expected<LogcatPlan, Error> plan_logcat(const Logcat& request) {
  lc::LogcatOptionsBuilder builder;
  if (!request.follow) {
    if (request.lines != 0) builder.tail(request.lines);
    builder.dump(true);
  } else if (request.lines_given && request.lines != 0) {
    builder.recent(request.lines);
  }
  for (const std::string& expression : request.filter) {
    for (lc::LogcatFilter& f : lc::parse_filter_string(expression)) builder.add_filter(std::move(f));
  }
  std::optional<lc::LogPriority> level;
  if (request.level) {
    if (auto p = lc::parse_log_priority(*request.level)) level = *p;
  }
  if (request.tag) {
    builder.add_filter(lc::LogcatFilter::make(*request.tag, level.value_or(lc::LogPriority::Verbose)));
    builder.suppress_others();
  } else if (level) {
    builder.add_filter(lc::LogcatFilter::all_tags(*level));
  }
  if (request.out_format) {
    auto format = lc::parse_logcat_format(*request.out_format);
    if (!format) {
      return unexpected(Error("Invalid format '" + *request.out_format +
                              "'. Valid: brief, long, process, raw, tag, thread, threadtime, time"));
    }
    builder.format(*format);
  }
  if (request.buffer) {
    auto buffer = lc::parse_log_buffer(*request.buffer);
    if (!buffer) {
      return unexpected(
          Error("Invalid buffer '" + *request.buffer + "'. Valid: main, system, crash, radio, events, all, default"));
    }
    builder.add_buffer(*buffer);
  }
  if (request.pid) builder.pid(*request.pid);
  if (request.regex) builder.regex(*request.regex);

  LogcatPlan plan;
  plan.options = builder.build();
  // Every value that reaches the device shell is one quoted word there.
  plan.dump_command = plan.options.to_command_string();
  plan.follow_args = plan.options.to_args();
  return plan;
}

Expected<void, Error> cmd_logcat(const Logcat& request, core::Context& context) {
  // Checked before anything is cleared, so a typing error loses no log.
  auto plan = plan_logcat(request);
  if (!plan) return unexpected(plan.error());

  auto backend = get_backend(context);
  if (!backend) return unexpected(backend.error());

  if (request.clear) {
    // A buffer logcat could not clear fails the run before the old lines show.
    if (auto r = qlix_lib::adb::shell_checked(**backend, "logcat -c"); !r) return unexpected(Error::from(r.error()));
  }

  if (!request.follow) {
    // What arrived is printed even when logcat failed or its stream was cut
    // (then the error says "the device output may be incomplete").
    auto out = (*backend)->execute({"shell", plan->dump_command});
    if (!out) return unexpected(Error::from(out.error()));
    context.out() << out->stdout_data << std::flush;
    if (!out->success()) {
      std::string words = utils::lossy_utf8(out->stderr_data);
      if (utils::trim(words).empty()) {
        words = "the command exited with status " + std::to_string(out->status) +
                (out->stdout_data.empty() ? " and printed nothing" : "");
      }
      return unexpected(Error::from(qlix_lib::adb::AdbError::command_failed(words)));
    }
    return {};
  }

  // adb waits for a device to appear before it follows a log; fail instead.
  if (auto attached = require_attached_device(**backend); !attached) return attached;

  // Follow: lines are printed as they arrive. A closed standard output ends
  // the run quietly; Ctrl-C or SIGTERM (the runtime's stop) ends it as an
  // interrupted command, so the entry exits with the signal's status and a
  // supervisor can tell a stopped follow from a log that ended.
  std::stop_source stop;
  std::stop_callback forward_stop(context.stop_token(), [&stop] { stop.request_stop(); });
  qlix_lib::adb::OpLimits limits;
  limits.stop = stop.get_token();
  auto streamed = (*backend)->logcat_stream(
      plan->follow_args,
      [&](std::string_view chunk) {
        context.out().write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        context.out().flush();
        if (!context.out()) stop.request_stop();
      },
      limits);
  if (context.stop_token().stop_requested()) return unexpected(Error("Interrupted"));
  if (!streamed && !stop.stop_requested()) return unexpected(Error::from(streamed.error()));
  return {};
}

}  // namespace qlix_lib::commands::adb
