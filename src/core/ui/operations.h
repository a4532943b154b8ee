// UI automation on a headset: reading the screen (`uiautomator dump`),
// tapping, typing, swiping, through the device shell of the device bridge.
//
// A `UiOperations` lives for one tool call or command. Its two memo maps
// (whether a device is the headset simulator, and its display size) are
// keyed by the serial of the call ("default" without one); each has its own
// lock, held only around one lookup or store, never across a device
// command. The device serial reaches adb as its own argument (the backend is
// bound to it); it never appears in a shell line.
//
// Every call blocks until the device answered. The pauses (300 ms after
// focusing a field, 100 ms after clearing it, 100 ms before Enter) and every
// device command end early when the stop token given with `with_limits` is
// requested; the call then fails with the bridge's cancellation error.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "adb/backend.h"
#include "adb/client.h"
#include "adb/device.h"
#include "config/settings.h"
#include "core/context.h"
#include "core/feature_support.h"
#include "core/ui/error.h"
#include "core/ui/model.h"
#include "core/ui/search.h"
#include "tool_runtime.h"
#include "utils/error.h"

namespace qlix_lib::core::ui {

enum class SwipeDirection { Up, Down, Left, Right };
// "up", "down", "left", "right".
std::string_view swipe_direction_name(SwipeDirection d);

// The dump used when the tty dump gives no hierarchy.
inline constexpr std::string_view kFallbackDumpPath = "/sdcard/qlix_ui_dump.xml";
// The size a swipe assumes when the display size cannot be read.
inline constexpr std::int32_t kFallbackWidth = 1840;
inline constexpr std::int32_t kFallbackHeight = 1000;

// The swipe gesture for a display of `w` x `h`, along the middle line from
// one quarter to three quarters: {start, end}.
std::pair<Point, Point> swipe_geometry(SwipeDirection d, std::int32_t w, std::int32_t h);

// The display size from the first line of the device's own dump file
// (`bounds="[0,0][W,H]`) or from the text of `wm size` (after the last ":",
// "WxH"); none when the text holds no such size.
std::optional<std::pair<std::int32_t, std::int32_t>> parse_window_dump_size(std::string_view first_line);
std::optional<std::pair<std::int32_t, std::int32_t>> parse_wm_size(std::string_view output);

class UiOperations : public support::OperationsBase<UiOperations> {
 public:
  UiOperations(adb::AdbClient client, std::optional<std::string> default_device);

  // Loads the settings (failure: Settings), creates the backend (failure:
  // Adb), finds adb ("adb" when not found) and takes the stored default
  // device as it is in the file.
  [[nodiscard]] static UiResult<UiOperations> make(Context& context);

  // One dump: the tty dump, else the fallback file (dump, read, remove).
  [[nodiscard]] UiResult<UiDumpResult> dump(const std::optional<std::string>& serial) const;
  // Taps a point as given, or the single element a selector matches (its
  // centre rescaled on the simulator).
  [[nodiscard]] UiResult<UiTapResult> tap(const std::optional<std::string>& serial, const UiSelector& selector) const;
  // Focuses the target (when given), clears (select all, delete), types the
  // text step by step and presses Enter, as asked. Text holding a control
  // character other than tab and line feed is refused before anything is
  // sent.
  [[nodiscard]] UiResult<UiTypeResult> type_text(const std::optional<std::string>& serial, const std::string& text,
                                                 const std::optional<UiSelector>& target, bool clear,
                                                 bool submit) const;
  // One swipe of `duration_ms` in `direction` over the display.
  [[nodiscard]] UiResult<UiSwipeResult> swipe(const std::optional<std::string>& serial, SwipeDirection direction,
                                              std::uint32_t duration_ms) const;

  // The point to send for a point of the hierarchy: unchanged except on the
  // headset simulator, where it is scaled from the hierarchy's first
  // top-level node to the display height.
  // A model that cannot be read fails with the bridge's error.
  [[nodiscard]] UiResult<Point> scale_coords_if_needed(const adb::AdbClient& client,
                                                       const std::optional<std::string>& serial, Point p,
                                                       const std::vector<UiElement>& nodes) const;
  // The display size from a fresh dump file, else `wm size`. A `wm size`
  // that fails, or answers without a size, is an error (the size is then not
  // known, which a tap on the simulator cannot go without).
  [[nodiscard]] UiResult<std::pair<std::int32_t, std::int32_t>> parse_display_size(
      const adb::AdbClient& client) const;

  // The stop token of the limits (for the tools' own waits).
  const std::stop_token& stop_token() const { return limits_.stop; }

 private:
  struct Caches {
    std::mutex simulator_mu;
    std::map<std::string, bool> simulator;
    std::mutex size_mu;
    std::map<std::string, std::pair<std::int32_t, std::int32_t>> display_size;
  };
  // Waits `ms`; false when stop was requested.
  bool pause(std::uint32_t ms) const;
  std::shared_ptr<Caches> caches_;
};

}  // namespace qlix_lib::core::ui
