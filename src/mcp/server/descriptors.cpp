// The descriptor rows of every agent tool: name, title, the four hints and
// the description. A tool joins the listing when its body is registered
// with its request schema (see registry.h).
#include "mcp/server/registry.h"

#include "core/docs/docs.h"

namespace qlix_lib::mcp::server {

namespace {

// The documentation site that the documentation tools read (a build setting).
std::string docs_site_host() { return core::docs::docs_site_host(); }

}  // namespace

const std::vector<DescriptorRow>& descriptor_rows() {
  static const std::vector<DescriptorRow>
      rows =
          {
              {"ui_actions", "List UI Actions", true, false, true, true,
               "Get a flat list of actionable UI elements currently on screen. Returns only elements that can be clicked, scrolled, or checked -- optimized for quickly discovering what interactions are available. Each element includes a human-readable label, action type (click/scroll/check), and center coordinates for tapping. Sorted by screen position (top-to-bottom, left-to-right). Use this instead of ui_dump when you just need to know 'what can I interact with?'."},
              {"ui_dump", "Dump UI Hierarchy", true, false, true, true,
               "Dump the UI element hierarchy from a connected device. Returns JSON with all visible elements including text, resource-id, class, bounds, center coordinates, and clickable state. Use this to discover what's on screen before interacting with UI elements."},
              {"ui_exists", "Check UI Element Exists", true, false, true, true,
               "Check whether a UI element matching a selector exists on screen. Returns a boolean result with the match count. Faster than ui_dump when you just need a yes/no answer."},
              {"ui_select", "Select UI Element", true, false, true, true,
               "Query detailed properties of a UI element by selector. Returns the element's full attribute set: text, resource-id, content-desc, bounds, center, class, clickable/enabled/checked/focused/scrollable states. The read counterpart to ui_tap."},
              {"ui_swipe", "Swipe", false, false, false, true,
               "Perform a directional swipe gesture. Specify direction (up, down, left, right) and optional duration in milliseconds. The swipe covers roughly 2/3 of the screen. Use for scrolling lists, dismissing panels, or navigating between pages."},
              {"ui_tap", "Tap UI Element", false, false, false, true,
               "Tap a UI element on a connected device by resource-id, text, or content-description. First discovers elements via uiautomator dump, finds the matching element, then taps its center coordinates. Supports partial resource-id matching. Returns the tapped coordinates and matched element info."},
              {"ui_type", "Type Text", false, false, false, true,
               "Type text into a UI field on a connected device. Optionally targets a specific field by resource-id or text label (taps to focus first). Set clear=true to erase existing text first, submit=true to press Enter after typing. If no field selector is given, types into the currently focused field."},
              {"ui_wait",
               "Wait for UI Element", true, false, true, true, "Wait for a UI element to appear (or disappear) on screen with a configurable timeout. Polls at regular intervals. Essential for robust automation -- use after tapping a button or launching an app to wait for the next screen to load. Set absent=true to wait for disappearance."},
              {"app_clear", "Clear App Data", false, true, false, false,
               "Clear all data for an app on a Zelt Trelk device. This removes cached data, preferences, databases, and other app data. The app itself remains installed."},
              {"app_info", "App Info", true, false, true, false,
               "Get detailed information about an installed app on a Zelt Trelk device. Returns version, install path, data directory, install times, and more."},
              {"app_install", "Install App", false, false, false, false,
               "Install an APK file to a Zelt Trelk device. Supports options for granting permissions, replacing existing apps, and allowing downgrades."},
              {"app_launch", "Launch App", false, false, true, false,
               "Launch an app on a Zelt Trelk device. By default launches the main activity; optionally specify a particular activity to launch."},
              {"app_list", "List Apps", true, false, true, false,
               "List installed apps on a Zelt Trelk device. Returns package names of installed applications. Use the app_type parameter to filter by system apps, third-party apps, or all apps."},
              {"app_stop", "Stop App", false, false, true, false,
               "Force stop a running app on a Zelt Trelk device. This will terminate the app process."},
              {"app_uninstall", "Uninstall App", false, true, false, false,
               "Uninstall an app from a Zelt Trelk device by package name. Optionally keep the app's data and cache."},
              {"create_device_directory", "Create Device Directory", false, std::nullopt, std::nullopt, false,
               "Create a directory on a connected Zelt Trelk device. By default creates parent directories as needed (like mkdir -p)."},
              {"delete_device_file", "Delete Device File", false, true, std::nullopt, false,
               "Delete a file or directory on a connected Zelt Trelk device. Use 'recursive: true' to delete directories with contents."},
              {"list_device_files", "List Device Files", true, std::nullopt, std::nullopt, false,
               "List files and directories on a connected Zelt Trelk device. Returns file names, sizes, permissions, and whether each entry is a file or directory. Use this to browse the device filesystem."},
              {"pull_file", "Pull File from Device", false, std::nullopt, std::nullopt, false,
               "Download a file from a connected Zelt Trelk device to the local filesystem. Specify the remote path on the device and the local destination path."},
              {"push_file", "Push File to Device", false, std::nullopt, std::nullopt, false,
               "Upload a file from the local filesystem to a connected Zelt Trelk device. Specify the local file path and the destination path on the device."},
              {"input_key", "Send Key", false, false, false, true,
               "Send a named keyevent to the device. Supports friendly names (back, home, enter, volume_up, etc.) and raw Android keycodes. Use for navigation, dismissing dialogs, volume control, and text input control."},
              {"device_battery", "Get Battery Info", true, false, true, false,
               "Get battery information from a Zelt Trelk device including level, charging status, temperature, and health."},
              {"device_connect", "Connect to Device", false, false, true, true,
               "Connect to a Zelt Trelk device over WiFi. Establishes an ADB connection to a device at the specified IP address. The device must have wireless debugging enabled."},
              {"device_controllers", "Get Controller Info", true, false, true, false,
               "Get information about paired Zelt Trelk controllers including type, battery level, connection status, tracking status, and serial number."},
              {"device_disconnect", "Disconnect from Device", false, false, true, false,
               "Disconnect from a Zelt Trelk device. Terminates the ADB connection to a WiFi-connected device. If no address is specified, disconnects from all WiFi-connected devices."},
              {"device_info", "Get Device Info", true, false, true, false,
               "Get detailed information about a specific Zelt Trelk device. Returns comprehensive device information including basic info, build information, hardware details, and storage information."},
              {"device_list", "List Devices", true, false, true, false,
               "List all connected Zelt Trelk devices. Returns information about each connected device including ID, state, model, and device codename. Use this to discover available devices before performing operations."},
              {"device_proximity_sensor", "Set Proximity Sensor", false, false, true, false,
               "Enable or disable the proximity sensor on a Zelt Trelk device."},
              {"device_proximity_sensor_status", "Get Proximity Sensor Status", true, false, true, false,
               "Get the current proximity sensor status on a Zelt Trelk device. Returns whether the proximity sensor is currently enabled or disabled."},
              {"device_reboot", "Reboot Device", false, true, false, false,
               "Reboot a Zelt Trelk device. The device will restart and temporarily disconnect from ADB. Use with caution."},
              {"device_wake", "Wake Device", false, false, true, false,
               "Wake a Zelt Trelk device from sleep. Sends a wake keyevent to turn on the device display."},
              {"fetch_zelt_trelk_doc", "Fetch Zelt Trelk Documentation", true, false, true, true,
               "Retrieve the full content of a documentation page from " + docs_site_host() +
                   "/sorvane. Use after searching docs to get full page content. Accepts short paths (e.g., 'documentation/unity/ts-adb.md') or full URLs."},
              {"search_docs", "Search Documentation", true, false, true, true,
               "Search Zelt Trelk developer documentation. Use this to find documentation on building for platforms such as Unity, Unreal, Ostrel SDK, Android, Native, or Web development, or general information about legal and compliance policies, distribution resources, and design principles. Results include fetch commands to retrieve full page content. The top result is not necessarily the best - check other results if the top does not provide a complete answer."},
              {"get_api_details", "Get API Details", true, false, true, false,
               "Get full API details for a specific class or member by exact name.\n\nAvailable engines: unity, unreal_ue4, unreal_ue5\n\nReturns the complete API documentation for a section matching the name — method signatures, parameters, return types.\nUse this AFTER search_api_reference to drill into a specific class or member you already identified.\nDo NOT use this for conceptual questions — use search_docs instead.\n\nExample: get_api_details('QMVInput', engine='unity')\nExample: get_api_details('ATZEPRoom', engine='unreal_ue5')"},
              {"get_api_stats", "Get API Stats", true, false, true, false,
               "Get statistics about the API reference indexes — shows how many entries are indexed per engine and by type."},
              {"search_api_reference", "Search API Reference", true, false, true, false,
               "Search API references for exact method signatures, property types, and event definitions using BM25 ranking.\n\nAvailable engines: unity, unreal_ue4, unreal_ue5\n\nONLY use this when you already know a specific class or method name and need its exact signature, parameters, or return type.\nDo NOT use this for conceptual questions, tutorials, or 'how do I...' queries — use search_docs instead.\n\nReturns raw API surface: method signatures, property types, event handler signatures, and class inheritance info.\n\nExample: search_api_reference('QMVInput.Get button', engine='unity')\nExample: search_api_reference('ATZEPAnchor RayCast', engine='unreal_ue5')"},
              {"zelt_assets_search", "Zelt Assets Search", true, false, true, true,
               "Search for existing 3D models in Zelt's asset library using text descriptions. Returns download URLs for FBX and GLB files along with preview images. This tool searches Zelt's curated collection of 3D models."},
              {"auth_status", "Auth Status (Debug)", true, false, true, false,
               "[Debug] Check authentication status. Returns whether a token is available and its source."},
              {"get_cli_docs", "Get CLI Docs", true, false, true, false,
               "Get markdown documentation for qlix CLI commands. Use this to discover available CLI commands and their usage. Optionally specify a subcommand name to get docs for just that command."},
              {"run_qlix_cmd", "Run qlix Command", false, true, false, true,
               "Run any qlix CLI command and return the output. This escape hatch provides access to all qlix CLI functionality. Examples: 'device list', 'app list', 'docs search controller', 'config show'. Use --format json for structured output."},
              // The analysis tools start the trace processor, which is fetched
              // from its download site and installed on first use.
              {"analyze_trace", "Analyze Trace", false, false, true, true,
               "Perform a complete performance analysis on a Perfetto trace. Auto-loads the trace, runs diagnostic SQL queries, analyzes GPU counters and thread states, and returns a structured performance report with identified bottlenecks. If session_id is omitted, uses the most recently captured trace. Focus areas: 'overview' (default, full analysis), 'gpu', 'cpu', 'frames', 'threads'."},
              {"capture_perfetto_trace", "Capture Perfetto Trace", false, false, false, true,
               "Capture a timed Perfetto trace from a connected Zelt Trelk device. The trace runs for the specified duration and stops automatically. Modes: 'standard' (default, CPU scheduling + GPU counters + XR runtime), 'gpu' (render stages + Vulkan), 'cpu' (extended scheduling, no GPU overhead), 'lightweight' (markers only, minimal impact), 'full' (everything), 'custom' (individual flags). For manual start/stop, use start_perfetto_capture and stop_perfetto_capture instead."},
              {"get_counter_for_gpu_frames", "Get GPU Counter for Frames", false, false, true, true,
               "Get all GPU metric counters for the given GPU frame time ranges. Provide arrays of start and end times (at least 20 pairs recommended). Get frame timestamps first with run_sql_query: SELECT ts, dur FROM slice WHERE name LIKE 'GPU%' LIMIT 20. If session_id is omitted, uses the most recently captured trace."},
              {"get_perfetto_context", "Get Perfetto Context", false, false, true, true,
               "Get performance analysis context based on available GPU data. Automatically detects if GPU metrics are available and returns appropriate analysis guidance. If no session_id is provided, returns the full CPU+GPU context as default."},
              {"get_traces", "Get Available Traces", true, false, true, false,
               "List available Perfetto trace files sorted by newest first. Use this to discover traces before loading them with load_trace_for_analysis."},
              {"hex_to_datetime", "Hex to Datetime", true, false, true, false,
               "Convert a hexadecimal timestamp string to a datetime object. Returns the datetime in UTC timezone, or an error message if conversion fails."},
              {"load_trace_for_analysis", "Load Trace for Analysis", false, false, true, true,
               "Load a Perfetto trace file into the trace processor for SQL queries and analysis. After loading, use run_sql_query to query the trace data. If session_id is omitted, loads the most recently captured trace."},
              {"run_sql_query", "Run SQL Query", false, false, true, true,
               "Execute a SQL query on a Perfetto trace to retrieve information in JSON format. The trace is loaded automatically if needed. If session_id is omitted, uses the most recently captured trace."},
              {"start_perfetto_capture", "Start Perfetto Capture", false, false, false, true,
               "Start a background Perfetto capture on a connected Zelt Trelk device. The capture runs indefinitely until stopped with stop_perfetto_capture. Use for manual start/stop workflows where you want to capture a specific interaction. Returns a PID and output_name that must be passed to stop_perfetto_capture."},
              {"stop_perfetto_capture", "Stop Perfetto Capture", false, false, false, true,
               "Stop a background Perfetto capture started with start_perfetto_capture. Sends SIGINT to flush buffers, pulls the trace from device. Returns trace path and session_id for use with load_trace_for_analysis."},
              {"trace_thread_state", "Trace Thread State", false, false, true, true, "Retrieve thread state information from a Perfetto trace. Analyzes thread scheduling states (Running, Sleeping, etc.) during a specific time range. Find thread IDs first with run_sql_query: SELECT utid, name FROM thread. If session_id is omitted, uses the most recently captured trace."},
              {"get_adb_path", "Get ADB Path", true, false, true, false,
               "Return the preferred ADB binary path for Zelt Trelk development"},
              {"get_device_logcat", "Get Device Logcat", false, true, false, false,
               "Retrieve Android logcat logs from a connected Zelt Trelk device via ADB. This is the primary tool for debugging device issues, app crashes, and system problems. Key use cases include debugging app crashes, investigating performance issues, monitoring system events, tracking application behavior, and analyzing connectivity issues."},
              {"stream_device_logcat", "Stream Device Logcat", true, false, false, false,
               "Stream real-time Android logcat logs from a connected Zelt Trelk device via ADB. This tool provides live monitoring of device logs for debugging and development purposes. Use this tool when you need to monitor device activity in real-time or capture logs as they happen."},
              // Each screenshot is written to the headset's screenshot folder
              // and stays there: the call writes, and every call adds a file.
              {"take_screenshot", "Take Screenshot", false, false, false, false,
               "Capture a screenshot from a connected Zelt Trelk device via ADB. Returns the screenshot as a base64-encoded image. Use this tool when you need to see the current state of the device screen for debugging or documentation purposes."},
          };
  return rows;
}

}  // namespace qlix_lib::mcp::server
