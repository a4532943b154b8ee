"""A trace with no slices, threads or counters."""


def build(b):
    b.process(1, "com.example.idle")
