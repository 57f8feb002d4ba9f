#!/usr/bin/env python3
"""Runs the benchmarks behind the README's performance section and prints that section's figures
as Markdown on standard output (progress goes to standard error).

    python3 bench/report.py BUILD_DIR [--repetitions N] [--large-threads] [--readme README]

BUILD_DIR is a Release build with the benchmarks (build/release). Each whole-road tile count runs
in a process of its own, so its resident peak is its own. Timings are medians over the
repetitions (the 1472-tile road runs once: it takes the road a second time on one thread to
compare the products). --large-threads adds the 1-to-8-thread speed-up at 1472 tiles, which
takes the longest of all. --readme replaces the figures in that file's performance section, the
text between its two report markers, with the output.
"""

import argparse
import json
import os
import platform
import statistics
import subprocess
import sys
import time

STAGES = [
    ("mid::lower", "planning_s"),
    ("low::lower_to_tiles", "tile_lowering_s"),
    ("place::place", "placement_s"),
    ("kernel::KernelBuildPlan::from_program", "kernel_plan_s"),
    ("exchange::lower_exchanges", "exchange_s"),
    ("tile::TileProgramLowering::create", "tile_programs_create_s"),
    ("lower_tile, every tile", "lower_tile_all_s"),
    ("emit, every tile", "emit_all_s"),
]
ROAD_TILES = [16, 256, 1472]


def log(message):
    print(message, file=sys.stderr, flush=True)


def run(program, pattern, repetitions=1):
    """The benchmark runs matching `pattern`, by name: a list of the repetitions' records."""
    command = [program, f"--benchmark_filter={pattern}", "--benchmark_format=json"]
    if repetitions > 1:
        command.append(f"--benchmark_repetitions={repetitions}")
    log("running " + " ".join(command))
    started = time.monotonic()
    output = subprocess.run(command, check=True, capture_output=True, text=True).stdout
    log(f"  {time.monotonic() - started:.0f} s")
    runs = {}
    for record in json.loads(output)["benchmarks"]:
        if record.get("run_type", "iteration") != "iteration":
            continue
        runs.setdefault(record["run_name"], []).append(record)
    return runs


def median(records, counter):
    values = [record[counter] for record in records if counter in record]
    return statistics.median(values) if values else None


def failure(records):
    for record in records:
        if record.get("error_occurred"):
            return record.get("error_message", "failed")
    return None


def seconds(value):
    if value is None:
        return "–"
    if value < 0.01:
        return f"{value * 1000:.2f} ms"
    return f"{value:.2f} s"


def ratio(value):
    return "–" if value is None else f"{value:.2f}"


README_BEGIN = "<!-- bench/report.py writes from here -->"
README_END = "<!-- to here -->"


def cores():
    return len(os.sched_getaffinity(0))


def source_tree(build):
    """The repository the build was configured from, else the one holding this script."""
    try:
        with open(os.path.join(build, "CMakeCache.txt")) as cache:
            for line in cache:
                if line.startswith("CMAKE_HOME_DIRECTORY:"):
                    return line.split("=", 1)[1].strip()
    except OSError:
        pass
    return os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def commit(tree):
    def git(*arguments):
        return subprocess.run(["git", "-C", tree, *arguments], capture_output=True,
                              text=True).stdout.strip()
    head = git("rev-parse", "--short", "HEAD")
    if not head:
        return f"unknown (no git repository at {tree})"
    if git("status", "--porcelain", "--untracked-files=no"):
        return f"{head} with uncommitted changes"
    return head


def machine():
    model = platform.processor() or "unknown processor"
    try:
        with open("/proc/cpuinfo") as cpuinfo:
            for line in cpuinfo:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    return f"{model}, {cores()} cores available"


def load():
    return ", ".join(f"{value:.1f}" for value in os.getloadavg())


def road_section(build, repetitions):
    program = os.path.join(build, "bench", "whole_road")
    results = {}
    for tiles in ROAD_TILES:
        runs = run(program, f"^BM_WholeRoad/tiles:{tiles}/", 1 if tiles == 1472 else repetitions)
        results[tiles] = next(iter(runs.values()))
    lines = ["### Whole road per stage", ""]
    lines.append("| stage | " + " | ".join(f"{tiles} tiles" for tiles in ROAD_TILES) + " |")
    lines.append("|---|" + "---:|" * len(ROAD_TILES))
    failed = {tiles: failure(records) for tiles, records in results.items()}
    for name, counter in STAGES:
        cells = [
            "failed" if failed[tiles] else seconds(median(results[tiles], counter))
            for tiles in ROAD_TILES
        ]
        lines.append(f"| `{name}` | " + " | ".join(cells) + " |")
    totals = []
    for tiles in ROAD_TILES:
        values = [median(results[tiles], counter) for _, counter in STAGES]
        totals.append("failed" if failed[tiles] else seconds(sum(v for v in values if v)))
    lines.append("| **whole road** | " + " | ".join(totals) + " |")
    rows = [
        ("peak resident memory", lambda r: f"{median(r, 'peak_rss_MiB'):.0f} MiB"),
        ("block (tokens × model, heads)",
         lambda r: f"{median(r, 'tokens'):.0f} × {median(r, 'model'):.0f}, {median(r, 'heads'):.0f}"),
        ("exchange phases", lambda r: f"{median(r, 'phases'):.0f}"),
        ("exchange code per tile", lambda r: f"{median(r, 'exchange_code_KiB'):.1f} KiB"),
        ("machine code per tile", lambda r: f"{median(r, 'code_KiB_per_tile'):.1f} KiB"),
    ]
    for label, cell in rows:
        lines.append(
            f"| {label} | "
            + " | ".join("–" if failed[tiles] else cell(results[tiles]) for tiles in ROAD_TILES)
            + " |")
    for tiles in ROAD_TILES:
        if failed[tiles]:
            lines.append(f"\n{tiles} tiles failed: {failed[tiles]}")

    lines += ["", "### Exchange horizon against the endpoint work lower bound", ""]
    lines.append("No schedule of a phase ends before its busiest tile has sent, or received, its "
                 "words. Sum of the phases' horizons over the sum of their bounds, and the worst "
                 "phase.")
    lines.append("")
    lines.append("| | " + " | ".join(f"{tiles} tiles" for tiles in ROAD_TILES) + " |")
    lines.append("|---|" + "---:|" * len(ROAD_TILES))
    for label, counter in [("horizon / bound, all phases", "horizon_per_bound"),
                           ("horizon / bound, worst phase", "horizon_per_bound_max")]:
        lines.append(f"| {label} | " + " | ".join(
            "–" if failed[tiles] else ratio(median(results[tiles], counter))
            for tiles in ROAD_TILES) + " |")
    return lines


def threads_section(build, large):
    program = os.path.join(build, "bench", "whole_road")
    sizes = [16, 256] + ([1472] if large else [])
    speedups = {}
    for tiles in sizes:
        runs = run(program, f"^BM_WholeRoadThreads/tiles:{tiles}/threads:(1|8)/")
        by_threads = {name.split("threads:")[1].split("/")[0]: records
                      for name, records in runs.items()}
        speedups[tiles] = (by_threads.get("1", []), by_threads.get("8", []))
    lines = ["", "### Speed-up from 1 to 8 threads", ""]
    lines.append(f"Time on one thread over time on eight, per stage, on {cores()} cores.")
    lines.append("")
    if cores() < 8:
        lines.append(f"**Warning: only {cores()} cores were available, so the eight threads "
                     "shared them: these figures are not the speed-up of eight cores.**")
        lines.append("")
    lines.append("| stage | " + " | ".join(f"{tiles} tiles" for tiles in sizes) + " |")
    lines.append("|---|" + "---:|" * len(sizes))
    for name, counter in STAGES + [("**whole road**", None)]:
        cells = []
        for tiles in sizes:
            one, eight = speedups[tiles]
            if not one or not eight or failure(one) or failure(eight):
                cells.append("failed")
                continue
            if counter is None:
                a = sum(median(one, c) or 0 for _, c in STAGES)
                b = sum(median(eight, c) or 0 for _, c in STAGES)
            else:
                a, b = median(one, counter), median(eight, counter)
            cells.append("–" if not b else f"{a / b:.1f}×")
        label = name if counter is None else f"`{name}`"
        lines.append(f"| {label} | " + " | ".join(cells) + " |")
    return lines


def placement_section(build):
    program = os.path.join(build, "bench", "place_shards")
    runs = run(program, "^BM_PlaceTransformerBlock/threads:8/")
    records = next(iter(runs.values()), [])
    lines = ["", "### Placement span against the liveness bound", ""]
    lines.append("The transformer block on 1472 tiles: per tile and memory class, the highest "
                 "placed byte over the most bytes live at any one event (1.00 is tight).")
    lines.append("")
    if not records or failure(records):
        lines.append(f"failed: {failure(records) if records else 'no run'}")
        return lines
    lines.append("| memory class | mean | worst tile | largest span | largest live |")
    lines.append("|---|---:|---:|---:|---:|")
    for memory in ["standard", "interleaved"]:
        lines.append(
            f"| {memory} | {ratio(median(records, memory + '_span_per_live_mean'))} | "
            f"{ratio(median(records, memory + '_span_per_live_max'))} | "
            f"{median(records, memory + '_span_max_B') / 1024:.0f} KiB | "
            f"{median(records, memory + '_live_max_B') / 1024:.0f} KiB |")
    return lines


def limits_section(build):
    program = os.path.join(build, "bench", "whole_road")
    runs = run(program, "^BM_(RoadLimits|FullBlock)/")
    lines = ["", "### Where the generator refuses or slows down", ""]
    lines.append("An attention block (input, query, key and value projections, 16 heads, "
                 "attention) taken through kernel build planning, and the full transformer block "
                 "with its residual additions: how far each gets and what planning costs.")
    lines.append("")
    lines.append("| block | tiles | tokens | head width | planning | outcome |")
    lines.append("|---|---:|---:|---:|---:|---|")
    for name, records in runs.items():
        parts = dict(part.split(":", 1) for part in name.split("/")[1:] if ":" in part)
        record = records[0]
        outcome = failure(records) or record.get("label", "")
        block = "attention" if name.startswith("BM_RoadLimits") else "full block"
        lines.append(
            f"| {block} | {parts.get('tiles', '')} | {parts.get('tokens', '')} | "
            f"{parts.get('head_width', '')} | {seconds(record.get('planning_s'))} | {outcome} |")
    return lines


def marked_section(path):
    """The text of `path` and where its report section's inside begins and ends."""
    with open(path) as readme:
        text = readme.read()
    begin, end = text.find(README_BEGIN), text.find(README_END)
    if begin < 0 or end < begin:
        sys.exit(f"report.py: {path} has no section between '{README_BEGIN}' and '{README_END}'")
    return text, begin + len(README_BEGIN), end


def replace_in_readme(path, report):
    text, begin, end = marked_section(path)
    with open(path, "w") as readme:
        readme.write(text[:begin] + "\n\n" + report + "\n\n" + text[end:])
    log(f"replaced the figures in {path}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("build")
    parser.add_argument("--repetitions", type=int, default=3)
    parser.add_argument("--large-threads", action="store_true")
    parser.add_argument("--readme")
    arguments = parser.parse_args()
    if arguments.readme:
        marked_section(arguments.readme)  # fails before the runs, not after them

    started = time.monotonic()
    load_before = load()
    lines = []
    lines += road_section(arguments.build, arguments.repetitions)
    lines += threads_section(arguments.build, arguments.large_threads)
    lines += placement_section(arguments.build)
    lines += limits_section(arguments.build)
    header = [
        f"Measured {time.strftime('%Y-%m-%d')} at commit {commit(source_tree(arguments.build))} "
        f"on {machine()}; load average "
        f"(1, 5, 15 min) {load_before} before and {load()} after the "
        f"{(time.monotonic() - started) / 60:.0f}-minute run. Timings are medians of "
        f"{arguments.repetitions} runs (one at 1472 tiles), wall time per stage.",
        "",
    ]
    report = "\n".join(header + lines)
    print(report)
    if arguments.readme:
        replace_in_readme(arguments.readme, report)


if __name__ == "__main__":
    main()
