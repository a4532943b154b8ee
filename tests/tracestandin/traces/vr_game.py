"""A VR game at 72 fps with one CPU-bound main thread and GPU counters.

Hand-computed answers (see the C++ tests):
- frames: xrEndFrame on the game's main thread, 10 frames of
  10, 11, 11, 12, 12, 13, 14, 15, 16, 16 ms: average 13.0 ms -> 72 fps,
  13.9 ms budget, 4 slow frames (14, 15, 16, 16), p95 = index 9 = 16 ms.
- thread states: main 85 ms Running, 5 ms R, 10 ms S -> 85 / 5 / 10 %;
  render 40 ms Running, 10 ms R+, 50 ms D -> 40 / 10 / 50 %.
- GPU counters in the range 0..1_000_000_000 ns: "% Time Shading Fragments"
  has 20 samples 1..20 (plus a 0, a negative and one outside the range,
  all dropped): mean 10.5, quantile_75 = sorted[15] = 16; "% Vertex Fetch
  Stall" has 19 samples -> "Insufficient samples".
- slices: the game owns 10 + 3 slices, the compositor 2, a kworker 1.
"""

MS = 1_000_000


def build(b):
    b.process(1, "com.example.game")
    b.process(2, "/system/bin/compositor")
    b.process(3, "kworker/0:1")
    main = b.thread(1, "main", 1)
    render = b.thread(2, "render", 1)
    comp = b.thread(3, "comp", 2)
    kw = b.thread(4, "kworker", 3)
    ts = 0
    for d in (10, 11, 11, 12, 12, 13, 14, 15, 16, 16):
        b.slice(main, ts, d * MS, "xrEndFrame")
        ts += 20 * MS
    for i in range(3):
        b.slice(render, 5 * MS + i * 20 * MS, 2 * MS, "DrawScene")
    b.slice(comp, 0, 1 * MS, "Compose")
    b.slice(comp, 2_000_000_000, 1 * MS, "Compose")
    b.slice(kw, 0, 1 * MS, "work")

    b.state(1, 0, 85 * MS, "Running")
    b.state(1, 85 * MS, 5 * MS, "R")
    b.state(1, 90 * MS, 10 * MS, "S")
    b.state(2, 0, 40 * MS, "Running")
    b.state(2, 40 * MS, 10 * MS, "R+")
    b.state(2, 50 * MS, 50 * MS, "D")

    frag = b.counter_track("% Time Shading Fragments")
    for i in range(1, 21):
        b.counter(frag, i * 10 * MS, float(i))
    b.counter(frag, 5 * MS, 0.0)
    b.counter(frag, 6 * MS, -3.0)
    b.counter(frag, 2_000_000_000, 99.0)
    stall = b.counter_track("% Vertex Fetch Stall")
    for i in range(1, 20):
        b.counter(stall, i * 10 * MS, 2.0)
    # A sample exactly on the range's end belongs to it.
    alu = b.counter_track("% Time ALUs Working")
    for i in range(20):
        b.counter(alu, 1_000_000_000 if i == 0 else i * MS, 50.0)
