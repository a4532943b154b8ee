"""The stand-in's audio service dump: `dumpsys audio` reports the music
stream (stream 3) from the volume state, muted while its index is 0, so a
mute and an unmute through `cmd media_session volume --set` show in it. As
on a headset, the voice-call stream (never muted here) is listed before it,
so a reader that takes the first mute line of the dump reads the wrong
stream. A fixture's exact answer for "dumpsys audio" still wins."""

from standin_commands import DUMPSYS


def _dumpsys_audio(ctx, a):
    dev = ctx.device
    with dev.lock:
        vol = dev.state["volume"]
        maximum = int(vol.get("max", 15))
        current = int(vol.get("3", vol.get("default", 8)))
    ctx.write("Stream volumes (device: index)\n"
              "- STREAM_VOICE_CALL:\n"
              "   Muted: false\n"
              "   Muted Internally: false\n"
              "   Min: 1\n"
              "   Max: 5\n"
              "   streamVolume:4\n"
              "- STREAM_MUSIC:\n"
              "   Muted: %s\n"
              "   Muted Internally: false\n"
              "   Min: 0\n"
              "   Max: %d\n"
              "   streamVolume:%d\n" % ("true" if current == 0 else "false", maximum, current))
    return 0


DUMPSYS.setdefault("audio", _dumpsys_audio)
