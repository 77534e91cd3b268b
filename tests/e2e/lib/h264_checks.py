"""Independent checks of an H.264 byte stream the host produced: its NAL
unit types as read off the Annex B start codes, and what ffmpeg and ffprobe
say when they decode it."""

import json
import re
import subprocess


def nal_types(access_unit):
    """The NAL unit types of an Annex B access unit, in order."""
    return [access_unit[m.end()] & 0x1F for m in re.finditer(b"\x00\x00\x01", access_unit)
            if m.end() < len(access_unit)]


def decode_quietly(access_units, path):
    """Writes the access units as one Annex B file and decodes it; answers (frames, ffmpeg's words)."""
    with open(path, "wb") as out:
        for unit in access_units:
            out.write(unit)
    decoded = subprocess.run(["ffmpeg", "-v", "error", "-f", "h264", "-i", path, "-f", "null", "-"],
                             capture_output=True, text=True, timeout=120)
    counted = subprocess.run(["ffprobe", "-v", "error", "-f", "h264", "-count_frames", "-select_streams", "v:0",
                              "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0", path],
                             capture_output=True, text=True, timeout=120)
    frames = int(counted.stdout.strip() or 0) if counted.stdout.strip().isdigit() else 0
    return frames, (decoded.stdout + decoded.stderr).strip() if decoded.returncode == 0 else "exit %d: %s" % (
        decoded.returncode, decoded.stderr.strip())


def stream_profile(path):
    """(profile, width, height) of the first video stream of an H.264 file, as ffprobe reads it."""
    probed = subprocess.run(["ffprobe", "-v", "error", "-f", "h264", "-select_streams", "v:0", "-show_entries",
                             "stream=profile,width,height", "-of", "json", path],
                            capture_output=True, text=True, timeout=120)
    try:
        stream = json.loads(probed.stdout)["streams"][0]
    except (ValueError, KeyError, IndexError):
        return None
    return stream.get("profile"), stream.get("width"), stream.get("height")
