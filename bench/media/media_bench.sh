# Pieces the media benchmarks share. Sourced after `set -eu`.

# median: the median of the numbers on standard input, one a line.
median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# average_bit_rate <fps>: the encoder's target for 1280x720 at that rate, as
# SimulatorStreamH264Encoder::averageBitRate gives it.
average_bit_rate() {
    /usr/bin/python3 -c "print(max(400000, min(8000000, int($1 * 1280 * 720 * 0.12))))"
}

# ffmpeg_cpu_seconds <log>: user plus system seconds from the "bench:" line
# that ffmpeg's -benchmark writes at its end; fails without one.
ffmpeg_cpu_seconds() {
    local bench
    bench=$(grep -E '^bench: utime=' "$1" | tail -1)
    [ -n "$bench" ] || { cat "$1" >&2; return 1; }
    echo "$bench" | awk '{ split($2, u, "="); split($3, s, "="); sub("s", "", u[2]); sub("s", "", s[2]);
        printf "%.6f\n", u[2] + s[2] }'
}
