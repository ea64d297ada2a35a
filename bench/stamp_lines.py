"""How straight a stream's stamps run: continuous runs (stamps within 1 ms of the 20 ms
period of the one before), and each run's distance from a straight line fitted over it."""

FRAME_NS = 20_000_000
JOIN_NS = 1_000_000


def continuous_runs(stamps):
    """(start, end) index pairs of the continuous runs of a stream's stamps."""
    runs, start = [], 0
    for i in range(1, len(stamps) + 1):
        if i == len(stamps) or abs(stamps[i] - stamps[i - 1] - FRAME_NS) > JOIN_NS:
            runs.append((start, i))
            start = i
    return runs


def steps_ms(stamps, runs):
    """How far each run starts from where the one before would have gone on, in ms."""
    return [(stamps[start] - stamps[end - 1] - FRAME_NS) / 1e6
            for (_, end), (start, _) in zip(runs, runs[1:])]


def slope(points):
    """The least-squares slope of y over x for (x, y) points; 0 where x does not vary."""
    n = len(points)
    mx = sum(x for x, _ in points) / n
    my = sum(y for _, y in points) / n
    spread = sum((x - mx) ** 2 for x, _ in points)
    return sum((x - mx) * (y - my) for x, y in points) / spread if spread > 0 else 0.0


def line_deviation(stamps, runs):
    """The 99th percentile and the largest distance (ms) of the stamps from straight lines
    fitted over their runs (least squares on frame number)."""
    off = []
    for start, end in runs:
        n = end - start
        if n < 3:
            continue
        ys = [(stamps[i] - stamps[start]) / 1e6 for i in range(start, end)]
        mx, my = (n - 1) / 2, sum(ys) / n
        rate = slope(list(enumerate(ys)))
        off += [abs(y - my - rate * (x - mx)) for x, y in enumerate(ys)]
    off.sort()
    return (off[int(len(off) * 0.99)], off[-1]) if off else (0.0, 0.0)
