#!/usr/bin/env python3
"""Collates one run of every benchmark (the JSON files scripts/bench writes into one folder)
into one Markdown table: each figure next to its anchor on the same data, with ours / anchor.
"""

import json
import os
import sys


def benchmarks(folder, name):
    """The Google Benchmark entries of `name`.json by benchmark name; {} when it did not run."""
    path = os.path.join(folder, name + ".json")
    if not os.path.exists(path):
        return {}
    with open(path) as f:
        # Names carry their options ("BM_Install/min_time:2.000/real_time").
        return {entry["name"].split("/")[0]: entry for entry in json.load(f)["benchmarks"]}


def ms(entry):
    scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[entry["time_unit"]]
    return entry["real_time"] * scale


def main():
    folder = sys.argv[1]
    rows = []

    def row(what, ours, anchor, anchor_name, unit):
        ratio = f"{ours / anchor:.2f}" if ours and anchor else "n/a"
        anchor_name = anchor_name.replace("|", "\\|")
        rows.append(f"| {what} | {ours:,.1f} {unit} | {anchor:,.1f} {unit} | {anchor_name} | "
                    f"{ratio} |")

    def tool_row(what, entry, counter, anchor_name):
        """A benchmark whose counter is the tool's time over ours."""
        if entry and entry.get(counter):
            # The best run, which the ratio compares with the tool's best; else the mean.
            ours = entry.get("best_ms") or ms(entry)
            row(what, ours, ours * entry[counter], anchor_name, "ms")

    install = benchmarks(folder, "install")
    digest = install.get("BM_Digest")
    tool_row("digest, 64 MiB file", digest, "x_sha256sum", "`sha256sum`")
    setup = install.get("BM_Install")
    if setup:
        tool_row(f"install from the cache, {setup['archive_bytes'] / 2**20:.0f} MiB archive of "
                 f"{setup['tar_bytes'] / 2**20:.0f} MiB", setup, "x_tar_xzf", "`tar xzf`")
    tree = install.get("BM_TreeChecksum")
    if tree:
        files = int(tree["tree_files"])
        tool_row(f"launch check (tree checksum), {files} files", tree, "x_find_xargs_P_openssl",
                 f"`find | xargs -P{os.cpu_count()} openssl dgst -sha256`")
        tool_row(f"launch check (tree checksum), {files} files", tree, "x_find_sha256sum",
                 "`find | xargs sha256sum` (one core)")
    peak = install.get("BM_InstallPeakMemory")
    if peak and setup:
        archive = setup["archive_bytes"] / 2**20
        row("peak memory of an install, archive above", peak["peak_large_MiB"], archive + 32,
            "budget: archive + 32 MiB", "MiB")
        row("peak memory of an install, 0.4 MiB archive of 400 MiB", peak["peak_small_MiB"],
            0.4 + 32, "budget: archive + 32 MiB", "MiB")

    startup = benchmarks(folder, "startup")
    for name, what, anchor_name in (
            ("BM_HeadlessStart", "headless action start: `kivo-launcher action '{\"op\":\"library\"}'`",
             "`kivo --version`"),
            ("BM_LaunchCheck", "launch check through the headless front end (`play_local`)",
             f"`find | xargs -P{os.cpu_count()} openssl dgst -sha256`")):
        entry = startup.get(name)
        if entry and entry.get("ours_ms"):
            if name == "BM_LaunchCheck":
                what += f", {entry['tree_MiB']:.0f} MiB in {int(entry['tree_files'])} files"
            row(what, entry["ours_ms"], entry["anchor_ms"], anchor_name, "ms")

    confined = startup.get("BM_ConfinedStart")
    if confined and confined.get("ours_ms"):
        row("play to the game's process running, confined (goal: at most 30 ms more)",
            confined["ours_ms"], confined["anchor_ms"], "the same play without the sandbox", "ms")

    archive = benchmarks(folder, "archive")
    tool_row("gunzip, 50 MiB package", archive.get("BM_Gunzip"), "x_gzip_d", "`gzip -d`")
    tool_row("tar listing, 100 files", archive.get("BM_TarRead"), "x_tar_t", "`tar -t`")

    catalog = benchmarks(folder, "catalog")
    client = catalog.get("CatalogueThroughTheClient")
    raw = catalog.get("SameBytesRawTransfer")
    if client and raw:
        row("catalogue paging, 10,000 games in 100 pages", ms(client), ms(raw),
            "raw transfer of the same answers", "ms")
    peak = catalog.get("BM_CataloguePeakMemory")
    if peak:
        realistic = peak["peak_realistic_MiB"]
        for counter, shape in (("peak_titles_MiB", "pages of one 8 MiB title"),
                               ("peak_largest_pages_MiB", "pages of the largest size taken"),
                               ("peak_parsed_pages_MiB", "such pages parsed in full")):
            row(f"launcher's peak memory, hostile catalogue of 1,000 {shape}", peak[counter],
                realistic, "a realistic catalogue of 100,000 games (goal: at most 2x)", "MiB")

    publish = benchmarks(folder, "publish")
    for name, what in (("BM_PublishIncrementalPackage64MiB",
                        "publication, 64 MiB signed incremental package"),
                       ("BM_PublishWebBuild1000Files", "publication, web build of 1,000 files")):
        entry = publish.get(name)
        if entry:
            row(what, ms(entry), entry["raw_ms"], "raw upload of the same blobs", "ms")
            if "plan_ms" in entry:
                row(what.replace("publication", "plan and publication"),
                    entry["plan_ms"] + ms(entry), entry["raw_ms"],
                    "raw upload of the same blobs", "ms")

    # Its rows differ by their argument (the registry's latency), which `benchmarks` drops.
    update = {}
    update_path = os.path.join(folder, "update.json")
    if os.path.exists(update_path):
        with open(update_path) as f:
            update = {"/".join(entry["name"].split("/")[:2]): entry
                      for entry in json.load(f)["benchmarks"]}
    for latency in (0, 20):
        entry = update.get(f"BM_UpdateCheck/{latency}")
        if entry and entry.get("ours_ms"):
            away = "at once" if latency == 0 else f"after {latency} ms"
            row(f"update check, 100 installed games, registry answering {away}, "
                f"{int(entry['artifact_requests'])} artifact requests", entry["ours_ms"],
                entry["anchor_ms"], "the same release documents read one after another", "ms")

    build = benchmarks(folder, "build").get("BM_BuildOutputPeakMemory")
    if build:
        size = int(build["output_MiB"])
        for counter, shape in (("peak_long_line_MiB", "in one line"),
                               ("peak_short_lines_MiB", "in 80-character lines")):
            row(f"launcher's peak memory, {size} MiB of build output {shape}", build[counter],
                build["peak_quiet_MiB"], "the same launcher, a build printing nothing", "MiB")

    window_path = os.path.join(folder, "window.json")
    if os.path.exists(window_path):
        with open(window_path) as f:
            window = json.load(f)
        row("window start: process start to first catalogue paint",
            window["first_paint_s"] * 1000, window.get("bare_first_paint_s", 0) * 1000,
            "bare WebKitGTK page (`bench_bare_webview`)", "ms")
        row("window idle memory, PSS of all its processes 10 s after start",
            window["idle_pss_mib"], window.get("bare_idle_pss_mib", 0),
            "bare WebKitGTK page", "MiB")
        output = window.get("build_output")
        if output:
            size, quiet = output["output_mib"], output["quiet"]
            for shape, lines in (("short_lines", "80-character lines"),
                                 ("long_lines", "100,000-character lines")):
                for process, name in (("launcher_peak_mib", "launcher"),
                                      ("web_peak_mib", "web process")):
                    row(f"window's {name} peak memory, {size} MiB of build output in {lines} "
                        f"({output[shape]['seconds']:.0f} s)", output[shape][process],
                        quiet[process], "the same window, a build printing nothing", "MiB")

    print("| What | Kivo | Anchor | Anchor is | Kivo / anchor |")
    print("|---|---:|---:|---|---:|")
    print("\n".join(rows))
    if os.path.exists(window_path):
        parts = ", ".join(f"{name} {mib:.0f}" for name, mib in
                          window["idle_pss_by_process_mib"].items() if mib >= 1)
        print(f"\nWindow idle PSS by process (MiB, one run): {parts}.")


if __name__ == "__main__":
    main()
