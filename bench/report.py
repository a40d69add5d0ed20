#!/usr/bin/env python3
"""Turns the JSON output of the benchmarks into the table of medians and
ratios, the data of the growth curves, and (with gnuplot) their plot.

    bench/report.py RESULTS_DIR [--plot PNG] [--markdown FILE] [--update BENCHMARKS.md]

RESULTS_DIR holds one <bench>.json per benchmark executable, written with
--benchmark_out and --benchmark_repetitions. Each figure is the median over
the repetitions; each ratio divides two medians of the same `make bench` run.
With --update, the block between the markers "<!-- results:begin -->" and
"<!-- results:end -->" of the given file is replaced by the machine, the
tables and the verdicts.
"""
import argparse
import glob
import json
import math
import os
import platform
import shutil
import subprocess
import sys

# What each benchmark measures, for the table of every figure.
DESCRIPTIONS = {
    "BM_OpenLookupClose_Cold_Vemi": "open + lookup + close by path, module mapped each time: vemi",
    "BM_OpenLookupClose_Cold_Raw": "the same: dlopen + dlsym + dlclose",
    "BM_OpenLookupClose_Cold_GModule": "the same: GModule",
    "BM_OpenLookupClose_Warm_Vemi": "open + lookup + close by path, module held by the host: vemi",
    "BM_OpenLookupClose_Warm_Raw": "the same: dlopen + dlsym + dlclose",
    "BM_OpenLookupClose_Warm_GModule": "the same: GModule",
    "BM_Lookup_ModuleLocal_Vemi": "lookup hit, module-local name: qx_dlsym",
    "BM_Lookup_ModuleLocal_Raw": "the same: dlsym",
    "BM_Lookup_ModuleLocal_GModule": "the same: g_module_symbol",
    "BM_Lookup_PlainOnly_Vemi": "lookup hit, plain-only name (module-local miss first): qx_dlsym",
    "BM_Lookup_PlainOnly_Raw": "dlsym of the plain name alone",
    "BM_Lookup_PlainOnlyFloor_Raw": "host floor: failed dlsym + dlerror, then dlsym",
    "BM_Lookup_Miss_Raw": "failed dlsym of the module-local form + dlerror",
    "BM_Lookup_Missing_Vemi": "lookup of a missing name + qx_dlerror",
    "BM_Lookup_Missing_Raw": "failed dlsym + dlerror",
    "BM_Lookup_Missing_GModule": "failed g_module_symbol + g_module_error",
    "BM_SecondOpen_Vemi": "second open of an open module + its close: vemi",
    "BM_SecondOpen_Raw": "the same: dlopen + dlclose",
    "BM_SecondOpen_GModule": "the same: GModule",
    "BM_SearchLastOf32_OpenExt_Vemi": "qx_dlopenext of a bare name, last of 32 dirs, + close",
    "BM_SearchLastOf32_Open_Vemi": "qx_dlopen of the bare module file name, last of 32 dirs, + close",
    "BM_SearchLastOf32_Floor_Raw": "floor: access() per module candidate + dlopen + dlclose",
    "BM_SearchLastOf32_ExtFloor_Raw": "floor: access() per candidate of both extensions + dlopen + dlclose",
    "BM_DistinctModules_Cold_Vemi": "N distinct modules opened, then closed (per module): vemi",
    "BM_DistinctModules_Cold_Raw": "the same: dlopen / dlclose",
    "BM_DistinctModules_Warm_Vemi": "the same, modules held by the host (per module): vemi",
    "BM_DistinctModules_Warm_Raw": "the same: dlopen / dlclose",
    "BM_DistinctHandles_NullLoader_Vemi": "N distinct handles opened, then closed, through a loader that costs nothing (per handle)",
    "BM_Descriptor3Deps_Warm_Vemi": "open + close of a descriptor with 3 dependencies, modules held",
    "BM_Descriptor3Deps_Warm_Floor": "floor: read the descriptor, dlopen + dlclose of the 4 modules",
    "BM_Descriptor3Deps_Cold_Vemi": "open + close of a descriptor with 3 dependencies, mapped each time",
    "BM_Descriptor3Deps_Cold_Floor": "floor: read the descriptor, dlopen + dlclose of the 4 modules",
    "BM_PreloadedLookup_Last_Vemi": "qx_dlsym of the last symbol of an N-symbol preloaded table",
    "BM_PreloadedLookup_Missing_Vemi": "qx_dlsym of a name missing from an N-symbol preloaded table",
    "BM_Foreachfile": "qx_dlforeachfile over a directory of N files (per file)",
    "BM_ReaddirSort": "readdir + copy + sort of the same directory (per file)",
    "BM_HandleMemory_Vemi": "memory of one open handle (counters, bytes)",
    "BM_Paired_OpenLookupClose_Cold": "paired: open + lookup + close, mapped each time (vemi, raw)",
    "BM_Paired_OpenLookupClose_Warm": "paired: open + lookup + close, module held (vemi, raw)",
    "BM_Paired_Lookup_ModuleLocal": "paired: module-local hit (qx_dlsym, dlsym)",
    "BM_Paired_Lookup_PlainOnly": "paired: plain-only hit (qx_dlsym, host floor)",
    "BM_Paired_Lookup_Missing": "paired: missing name (qx_dlsym, failed dlsym + dlerror)",
    "BM_Paired_SecondOpen": "paired: second open + close (vemi, raw)",
    "BM_Paired_SearchLastOf32_OpenExt": "paired: qx_dlopenext, last of 32 dirs (vemi, floor)",
    "BM_Paired_SearchLastOf32_Open": "paired: qx_dlopen of the file name, last of 32 dirs (vemi, floor)",
    "BM_Lookups_Plain_Repeated": "paired: repeated lookup of a plain name (qx_dlsym, dlsym of it)",
    "BM_Lookups_ModuleLocal_Repeated": "paired: repeated lookup of a module-local name (qx_dlsym, dlsym of the full name)",
    "BM_Lookups_MissWithText_Repeated": "paired: repeated miss + its message (qx_dlsym + qx_dlerror, dlsym + dlerror)",
    "BM_Lookups_MissWithoutText_Repeated": "paired: repeated miss, message not read (qx_dlsym, dlsym)",
    "BM_Lookups_Plain_First": "paired: first lookup on a fresh handle, plain name (qx_dlsym, dlsym of it)",
    "BM_Lookups_ModuleLocal_First": "paired: first lookup on a fresh handle, module-local name (qx_dlsym, dlsym of the full name)",
    "BM_Lookups_MissWithText_First": "paired: first lookup on a fresh handle, miss + its message",
    "BM_Lookups_MissWithoutText_First": "paired: first lookup on a fresh handle, miss, message not read",
    "BM_Lookups_Plain_OpenLookupClose": "paired: open + plain-name lookup + close, mapped each time (vemi, raw)",
    "BM_Lookups_ModuleLocal_OpenLookupClose": "paired: open + module-local lookup + close, mapped each time (vemi, raw)",
    "BM_Lookups_OpenClose": "paired: open + close alone, mapped each time (vemi, raw)",
    "BM_Lookups_Plain_Repeated_GModule": "paired: repeated g_module_symbol of a plain name, dlsym of it",
    "BM_Lookups_MissWithText_Repeated_GModule": "paired: repeated miss + g_module_error, dlsym + dlerror",
    "BM_Lookups_Plain_First_GModule": "paired: first g_module_symbol on a fresh GModule handle, dlsym",
    "BM_Lookups_MissWithText_First_GModule": "paired: first miss + g_module_error on a fresh handle",
}

# Benchmarks whose argument is a count of items: shown per item as well.
PER_ITEM = ("BM_DistinctModules_", "BM_DistinctHandles_", "BM_Foreachfile", "BM_ReaddirSort")


def load(results_dir):
    medians, context = {}, None
    for path in sorted(glob.glob(os.path.join(results_dir, "*.json"))):
        with open(path) as f:
            data = json.load(f)
        context = context or data.get("context")
        for b in data.get("benchmarks", []):
            if b.get("run_type") == "aggregate" and b.get("aggregate_name") != "median":
                continue
            name = b["run_name"] if b.get("run_type") == "aggregate" else b["name"]
            name = name.replace("/iterations:1", "")
            if b.get("error_occurred"):
                medians[name] = {"error": b.get("error_message", "error")}
                continue
            scale = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}[b.get("time_unit", "ns")]
            entry = {"ns": b["real_time"] * scale, "bench": os.path.basename(path)[:-5]}
            for key, value in b.items():
                if key not in ("real_time", "cpu_time", "iterations", "repetitions", "threads",
                               "family_index", "per_family_instance_index", "repetition_index",
                               "aggregate_name", "aggregate_unit", "run_name", "run_type", "name",
                               "time_unit", "items_per_second") and isinstance(value, (int, float)):
                    entry.setdefault("counters", {})[key] = value
            medians[name] = entry
    return medians, context


def split(name):
    base, _, arg = name.partition("/")
    return base, (int(arg) if arg.isdigit() else None)


def per_item(medians, name):
    """Median time of one item (module, file) of a benchmark with a count."""
    entry = medians.get(name)
    if entry is None or "ns" not in entry:
        return None
    base, arg = split(name)
    if arg and base.startswith(PER_ITEM):
        return entry["ns"] / arg
    return entry["ns"]


def fmt_time(ns):
    if ns is None:
        return "n/a"
    if ns >= 1e6:
        return "%.2f ms" % (ns / 1e6)
    if ns >= 1e4:
        return "%.1f us" % (ns / 1e3)
    if ns >= 1e3:
        return "%.2f us" % (ns / 1e3)
    return "%.1f ns" % ns


def machine(context):
    cpu = platform.processor() or "unknown CPU"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    lines = [
        "CPU: %s, %s cores at %s MHz (caches: %s)"
        % (cpu, context.get("num_cpus", "?") if context else "?",
           context.get("mhz_per_cpu", "?") if context else "?",
           ", ".join("L%d %s %d KiB" % (c["level"], c["type"], c["size"] // 1024)
                     for c in (context or {}).get("caches", []))),
        "System: %s %s, %s" % (platform.system(), platform.release(), libc()),
        "Compiler: %s; release preset (RelWithDebInfo, -O2 -g)" % compiler(),
        "Load average at the start: %s" % ", ".join("%.2f" % x for x in (context or {}).get("load_avg", [])),
        "Date: %s" % (context or {}).get("date", "?"),
    ]
    return lines


def libc():
    name, version = platform.libc_ver()
    return "%s %s" % (name, version) if name else "unknown libc"


def compiler():
    try:
        out = subprocess.run(["g++", "--version"], capture_output=True, text=True).stdout
        return out.splitlines()[0]
    except (OSError, IndexError):
        return "g++"


def goals(medians):
    """Rows of (figure, value text, goal text, verdict) for every ratio."""
    rows = []

    def ratio(num, den):
        a, b = per_item(medians, num), per_item(medians, den)
        return a / b if a is not None and b else None

    def paired(name):
        return medians.get(name, {}).get("counters", {}).get("ratio")

    def add_paired(label, name, num, den, goal, ok):
        """A goal judged on the paired ratio, the ratio of separate runs beside it."""
        value, separate = paired(name), ratio(num, den)
        if value is None:
            return add(label, separate, goal, ok)
        text = "%.2fx" % value
        if separate is not None:
            text += " (separate runs: %.2fx)" % separate
        rows.append((label, text, goal, "met" if ok(value) else "NOT met"))

    def add(label, value, goal, ok, unit="x"):
        if value is None:
            rows.append((label, "n/a", goal, "not measured"))
            return
        text = ("%.2fx" % value) if unit == "x" else ("%.0f %s" % (value, unit))
        rows.append((label, text, goal, "met" if ok(value) else "NOT met"))

    add_paired("open + lookup + close by path (cold) / raw", "BM_Paired_OpenLookupClose_Cold",
        "BM_OpenLookupClose_Cold_Vemi", "BM_OpenLookupClose_Cold_Raw",
        "<= 1.05x", lambda r: r <= 1.05)
    add_paired("open + lookup + close by path (warm) / raw", "BM_Paired_OpenLookupClose_Warm",
        "BM_OpenLookupClose_Warm_Vemi", "BM_OpenLookupClose_Warm_Raw",
        "(no goal: the host's part is only a reference count)", lambda r: True)
    add_paired("module-local lookup hit / dlsym", "BM_Paired_Lookup_ModuleLocal",
        "BM_Lookup_ModuleLocal_Vemi", "BM_Lookup_ModuleLocal_Raw",
        "<= 1.15x", lambda r: r <= 1.15)
    add_paired("plain-only lookup hit / host floor (miss + dlerror + hit)",
        "BM_Paired_Lookup_PlainOnly", "BM_Lookup_PlainOnly_Vemi", "BM_Lookup_PlainOnlyFloor_Raw",
        "<= 1.20x", lambda r: r <= 1.20)
    add_paired("missing-name lookup / one failed dlsym + dlerror", "BM_Paired_Lookup_Missing",
        "BM_Lookup_Missing_Vemi", "BM_Lookup_Missing_Raw",
        "(no goal: both name forms are asked for)", lambda r: True)
    add_paired("qx_dlopenext, last of 32 dirs / floor of both extensions",
        "BM_Paired_SearchLastOf32_OpenExt", "BM_SearchLastOf32_OpenExt_Vemi",
        "BM_SearchLastOf32_ExtFloor_Raw",
        "<= 1.2x", lambda r: r <= 1.2)
    add("qx_dlopenext, last of 32 dirs / floor of the module extension alone",
        ratio("BM_SearchLastOf32_OpenExt_Vemi", "BM_SearchLastOf32_Floor_Raw"),
        "(reference: the descriptor is looked for first)", lambda r: True)
    add_paired("qx_dlopen of the module file, last of 32 dirs / floor",
        "BM_Paired_SearchLastOf32_Open", "BM_SearchLastOf32_Open_Vemi",
        "BM_SearchLastOf32_Floor_Raw",
        "<= 1.2x", lambda r: r <= 1.2)
    add_paired("second open of an open module + close / raw", "BM_Paired_SecondOpen",
        "BM_SecondOpen_Vemi", "BM_SecondOpen_Raw", "<= 0.25x", lambda r: r <= 0.25)
    # The explanation of failed opens, followed against stopped, batch
    # against batch: within the noise of such a pair (a few percent).
    for label, name in (("open + lookup + close", "BM_Explanation_OpenLookupClose"),
                        ("module-local hit", "BM_Explanation_ModuleLocalHit"),
                        ("qx_dlopenext, last of 32 dirs", "BM_Explanation_OpenExtLastOf32")):
        add(label + ": explanation followed / stopped", paired(name),
            "within the noise (0.95x to 1.05x)", lambda r: 0.95 <= r <= 1.05)

    # Lookups as programs see them (lookup_bench): the goals of the build
    # measured, single-threaded or thread-safe.
    def lookup_goal(label, name, single, threaded):
        entry = medians.get(name, {})
        counters = entry.get("counters", {})
        value = counters.get("ratio")
        safe = counters.get("thread_safe", 0) != 0
        goal = threaded if safe else single
        build = "thread-safe build" if safe else "single-threaded build"
        if value is None:
            rows.append((label, "n/a", "", "not measured"))
        elif goal is None:
            rows.append((label + " (%s)" % build, "%.2fx" % value, "(no goal)", ""))
        else:
            rows.append((label + " (%s)" % build, "%.2fx" % value, "<= %.2fx" % goal,
                         "met" if value <= goal else "NOT met"))

    lookup_goal("repeated lookup, plain name / dlsym of it", "BM_Lookups_Plain_Repeated", 0.5, 1.0)
    lookup_goal("repeated lookup, module-local name / dlsym of the full name",
                "BM_Lookups_ModuleLocal_Repeated", 0.5, 1.0)
    lookup_goal("repeated miss + message / dlsym + dlerror", "BM_Lookups_MissWithText_Repeated",
                0.3, 0.5)
    lookup_goal("repeated miss, message not read / dlsym", "BM_Lookups_MissWithoutText_Repeated",
                None, None)
    lookup_goal("first lookup, plain name / dlsym of it", "BM_Lookups_Plain_First", 2.0, None)
    lookup_goal("first lookup, module-local name / dlsym of the full name",
                "BM_Lookups_ModuleLocal_First", 1.1, None)
    lookup_goal("first lookup, miss + message / dlsym + dlerror", "BM_Lookups_MissWithText_First",
                None, None)
    lookup_goal("open + plain-name lookup + close / raw", "BM_Lookups_Plain_OpenLookupClose",
                1.02, None)
    lookup_goal("open + module-local lookup + close / raw",
                "BM_Lookups_ModuleLocal_OpenLookupClose", 1.02, None)
    lookup_goal("open + close alone / raw (reference for the two above)", "BM_Lookups_OpenClose",
                None, None)

    own = [per_item(medians, "BM_DistinctHandles_NullLoader_Vemi/%d" % n)
           for n in (10, 100, 1000, 2000)]
    if None not in own:
        rows.append(("library's own open + close per handle, 10 / 100 / 1,000 / 2,000 open",
                     " / ".join(fmt_time(x) for x in own),
                     "a small constant: at 1,000 <= 1.5x at 10",
                     "met" if own[2] <= 1.5 * own[0] else "NOT met"))
    add("descriptor with 3 dependencies (warm) / floor",
        ratio("BM_Descriptor3Deps_Warm_Vemi", "BM_Descriptor3Deps_Warm_Floor"),
        "(no goal)", lambda r: True)
    add("descriptor with 3 dependencies (cold) / floor",
        ratio("BM_Descriptor3Deps_Cold_Vemi", "BM_Descriptor3Deps_Cold_Floor"),
        "(no goal)", lambda r: True)
    add("preloaded lookup, 10,000-symbol table / 10-symbol table",
        ratio("BM_PreloadedLookup_Last_Vemi/10000", "BM_PreloadedLookup_Last_Vemi/10"),
        "<= 4x", lambda r: r <= 4)
    for n in (1000, 10000, 50000):
        add("enumeration of %s files / readdir + sort" % format(n, ","),
            ratio("BM_Foreachfile/%d" % n, "BM_ReaddirSort/%d" % n), "<= 2x", lambda r: r <= 2)
    small, large = per_item(medians, "BM_Foreachfile/1000"), per_item(medians, "BM_Foreachfile/50000")
    if small and large:
        bound = 1.5 * math.log(50000) / math.log(1000)
        add("enumeration per file, 50,000 / 1,000 files", large / small,
            "<= %.2fx (1.5 x the n log n growth)" % bound, lambda r: r <= bound)
    # Reading modules without loading them (reading_bench).
    add("inspecting 1,000 distinct modules / opening and closing them (paired)",
        paired("BM_InspectVsOpenClose"), "<= 0.15x", lambda r: r <= 0.15)
    listing = medians.get("BM_ListCxxRuntime", {}).get("ns")
    add("listing the names of the C++ runtime", listing / 1e3 if listing else None, "< 2000 us",
        lambda us: us < 2000, unit="us")
    memory = medians.get("BM_HandleMemory_Vemi", {}).get("counters", {})
    add("one open handle beyond its names", memory.get("beyond_names"), "<= 256 bytes",
        lambda b: b <= 256, unit="bytes")
    add("one open handle beyond its names, mean of 1,000 open",
        memory.get("beyond_names_per_handle_1000"), "<= 256 bytes", lambda b: b <= 256,
        unit="bytes")

    if any(k.endswith("_GModule") for k in medians):
        for label, num, den in (
                ("GModule open + lookup + close (cold) / raw", "BM_OpenLookupClose_Cold_GModule",
                 "BM_OpenLookupClose_Cold_Raw"),
                ("GModule open + lookup + close (warm) / raw", "BM_OpenLookupClose_Warm_GModule",
                 "BM_OpenLookupClose_Warm_Raw"),
                ("GModule lookup hit / dlsym", "BM_Lookup_ModuleLocal_GModule",
                 "BM_Lookup_ModuleLocal_Raw"),
                ("GModule missing-name lookup / failed dlsym + dlerror",
                 "BM_Lookup_Missing_GModule", "BM_Lookup_Missing_Raw"),
                ("GModule second open + close / raw", "BM_SecondOpen_GModule",
                 "BM_SecondOpen_Raw")):
            add(label, ratio(num, den), "(peer)", lambda r: True)
        for label, name in (
                ("GModule repeated lookup, plain name / dlsym of it (paired)",
                 "BM_Lookups_Plain_Repeated_GModule"),
                ("GModule repeated miss + message / dlsym + dlerror (paired)",
                 "BM_Lookups_MissWithText_Repeated_GModule"),
                ("GModule first lookup, plain name / dlsym of it (paired)",
                 "BM_Lookups_Plain_First_GModule"),
                ("GModule first lookup, miss + message / dlsym + dlerror (paired)",
                 "BM_Lookups_MissWithText_First_GModule")):
            add(label, paired(name), "(peer)", lambda r: True)
    else:
        rows.append(("GModule", "not installed", "(install libglib2.0-dev to measure it)",
                     "not measured"))
    return rows


def figures(medians):
    rows = []
    for name in sorted(medians, key=lambda n: (medians[n].get("bench", ""), split(n)[0],
                                               split(n)[1] or 0)):
        entry = medians[name]
        base, arg = split(name)
        desc = DESCRIPTIONS.get(base, "")
        if arg is not None:
            desc = desc.replace(" N ", " %s " % format(arg, ",")).replace(
                "N-symbol", "%s-symbol" % format(arg, ","))
        if "error" in entry:
            rows.append((name, "error: " + entry["error"], "", desc))
            continue
        item = per_item(medians, name)
        each = fmt_time(item) if arg and base.startswith(PER_ITEM) else ""
        counters = entry.get("counters", {})
        if base == "BM_HandleMemory_Vemi":
            each = ", ".join("%s %g" % (k, v) for k, v in sorted(counters.items()))
        elif "explained_ns" in counters:
            each = "ratio %.3f: explained %s, unexplained %s per call" % (
                counters.get("ratio", 0), fmt_time(counters.get("explained_ns")),
                fmt_time(counters.get("unexplained_ns")))
        elif base.startswith("BM_Paired_") or "ratio" in counters:
            each = "ratio %.3f: vemi %s, host %s per call" % (
                counters.get("ratio", 0), fmt_time(counters.get("vemi_ns")),
                fmt_time(counters.get("host_ns")))
        rows.append((name, fmt_time(entry["ns"]), each, desc))
    return rows


def table(headers, rows):
    widths = [max(len(str(x)) for x in col) for col in zip(headers, *rows)]
    out = ["  ".join(str(h).ljust(w) for h, w in zip(headers, widths)),
           "  ".join("-" * w for w in widths)]
    out += ["  ".join(str(c).ljust(w) for c, w in zip(r, widths)) for r in rows]
    return "\n".join(out)


def markdown(headers, rows):
    out = ["| " + " | ".join(headers) + " |", "|" + "---|" * len(headers)]
    out += ["| " + " | ".join(str(c).replace("|", "\\|") for c in r) + " |" for r in rows]
    return "\n".join(out)


def write_curves(medians, out_dir):
    """Space-separated data files for plot.gp: N, then one column per series."""
    series = {
        "handles.dat": ["BM_DistinctModules_Warm_Vemi", "BM_DistinctModules_Warm_Raw",
                        "BM_DistinctModules_Cold_Vemi", "BM_DistinctModules_Cold_Raw",
                        "BM_DistinctHandles_NullLoader_Vemi"],
        "tables.dat": ["BM_PreloadedLookup_Last_Vemi", "BM_PreloadedLookup_Missing_Vemi"],
        "directories.dat": ["BM_Foreachfile", "BM_ReaddirSort"],
    }
    for file, bases in series.items():
        sizes = sorted({split(n)[1] for n in medians if split(n)[0] in bases and split(n)[1]})
        with open(os.path.join(out_dir, file), "w") as f:
            f.write("# N " + " ".join(bases) + " (ns per item)\n")
            for n in sizes:
                values = [per_item(medians, "%s/%d" % (b, n)) for b in bases]
                f.write("%d %s\n" % (n, " ".join("%.3f" % v if v is not None else "NaN"
                                                  for v in values)))


def plot(results_dir, png):
    gnuplot = shutil.which("gnuplot")
    if gnuplot is None:
        print("gnuplot is not installed: no plot (apt-get install gnuplot-nox)")
        return False
    script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "plot.gp")
    subprocess.run([gnuplot, "-e", "datadir='%s'; output='%s'" % (results_dir, png), script],
                   check=True)
    print("plot written to %s" % png)
    return True


def update(path, block):
    begin, end = "<!-- results:begin -->", "<!-- results:end -->"
    with open(path) as f:
        text = f.read()
    if begin not in text or end not in text:
        sys.exit("%s has no %s ... %s block" % (path, begin, end))
    head, rest = text.split(begin, 1)
    _, tail = rest.split(end, 1)
    with open(path, "w") as f:
        f.write(head + begin + "\n" + block + "\n" + end + tail)
    print("%s updated" % path)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("results")
    parser.add_argument("--plot", help="write the growth curves to this PNG")
    parser.add_argument("--markdown", help="write the tables as Markdown to this file")
    parser.add_argument("--update", help="replace the results block of this Markdown file")
    args = parser.parse_args()

    medians, context = load(args.results)
    if not medians:
        sys.exit("no benchmark results in %s" % args.results)
    fig_headers = ("benchmark", "median", "per item / counters", "what")
    goal_headers = ("figure", "measured", "goal", "verdict")
    fig_rows, goal_rows = figures(medians), goals(medians)

    print("\n".join(machine(context)))
    print()
    print(table(fig_headers, fig_rows))
    print()
    print(table(goal_headers, goal_rows))
    print()
    unmet = [r[0] for r in goal_rows if r[3] == "NOT met"]
    print("goals not met: %s" % (", ".join(unmet) if unmet else "none"))

    write_curves(medians, args.results)
    plotted = plot(args.results, args.plot) if args.plot else False

    block = "\n".join(["### Machine", ""] + ["- " + l for l in machine(context)] +
                      ["", "### Every figure (median over the repetitions)", "",
                       markdown(fig_headers, fig_rows), "", "### Ratios and goals", "",
                       markdown(goal_headers, goal_rows), ""])
    if plotted and args.update:
        rel = os.path.relpath(os.path.abspath(args.plot),
                              os.path.dirname(os.path.abspath(args.update)))
        block += "\n![growth curves](%s)\n" % rel
    if args.markdown:
        with open(args.markdown, "w") as f:
            f.write(block)
    if args.update:
        update(args.update, block)


if __name__ == "__main__":
    main()
