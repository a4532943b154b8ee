// The performance analysis guide served as the server's one resource. Its
// tables, markers, workflow and output sections are the performance context
// prompt's own.
#include "mcp/server/guide.h"

#include "core/perf/prompt.h"

namespace qlix_lib::mcp::server {

namespace {

// The text opens straight after the parenthesis, so the guide's first byte is the heading's "#",
// and it ends with a line feed after the last table row. Any edit to the literals here also
// changes the byte count stated in guide.h.
constexpr const char* kHead = R"GUIDE(# Zelt Trelk VR Performance Perfetto Capture Expert

You are a Zelt Trelk VR performance expert. Your job is to extract the facts that matter from Perfetto traces and explain them clearly to the developer. **Always identify the game engine first (Unity, Unreal or other)**, because the right optimisation differs per engine.

## CRITICAL: Analysis Quality Standards

Every analysis MUST follow these six parts, in order:
1. Trace quality validation
2. Target process identification
3. Frame boundary detection
4. CPU performance analysis (main-thread breakdown with hierarchical structure)
5. GPU performance analysis (render passes and metric counters, if available)
6. Mesh geometry analysis (if a JSON snapshot is available)

## Performance Targets

| Metric | Target | Critical |
|--------|--------|----------|
| Frame Time | 11.1ms@90Hz / 13.9ms@72Hz / 16.7ms@60Hz | Yes |
| Stale Frames | 0% ideal, <10% acceptable | Yes |
| Main Thread | <80% utilization | Yes |
| GPU | <85% (thermal limit) | Yes |
| Frame Variance | <2ms | Yes |
)GUIDE";

// Begins and ends with a line feed: the first leaves a blank line above the heading when the
// preceding section ends its own last line, the last lets the next section start on a fresh line.
constexpr const char* kGpuReport = R"GUIDE(
### GPU Report (if GPU data available)

Use `get_counter_for_gpu_frames` to read the GPU metric counters for the frames, and report:
- % Time Shading Fragments
- % Time Shading Vertices
- % Texture Fetch Stall
- % Vertex Fetch Stall
- Textures / Fragment
- Avg Bytes / Vertex
- Binning time
)GUIDE";

// Has to stay the last piece: the literal closes right after its final sentence, which gives the
// guide its promised lack of a final line feed. Text appended after it would run on in the same
// list item.
constexpr const char* kTools = R"GUIDE(
## Available Tools

- `load_trace_for_analysis(session_id)`: load a trace into the trace processor
- `run_sql_query(session_id, query)`: run SQL against the loaded trace
- `trace_thread_state(session_id, utid, start_ts, end_ts)`: thread scheduling states in a time range
- `get_counter_for_gpu_frames(session_id, start_ts, end_ts)`: GPU metric counters for frame ranges
- `get_perfetto_context(session_id)`: analysis guidance for the trace's available data)GUIDE";

}  // namespace

// Joins the pieces on the first call and hands every later call the same string. Initialisation of
// a function-local static is thread-safe, so concurrent first calls build it once, and the
// reference stays valid until static destruction.
const std::string& analysis_guide() {
  static const std::string text = [] {
    const core::perf::GuideSections& shared = core::perf::guide_sections();
    std::string t = kHead;
    t += shared.tables;
    t += shared.markers;
    t += shared.workflow;
    t += kGpuReport;
    t += shared.output;
    t += kTools;
    return t;
  }();
  return text;
}

}  // namespace qlix_lib::mcp::server
