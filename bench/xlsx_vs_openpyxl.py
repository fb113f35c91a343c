#!/usr/bin/python3
"""Benchmark: the cells of the histog report (16,388) and of the wave report
(8,194) written into their templates through the workbook layer, beside
libxlsxwriter writing the same cells into a new workbook and the report
function itself on an engine holding the same values (all in
bench_xlsx_report), and openpyxl loading the same template, assigning the
same cells and saving. Prints the median time and the peak growth of the
resident set of each, in one run.

    bench/xlsx_vs_openpyxl.py [--bench PATH] [--repetitions N]

Each C++ case runs in a process of its own. openpyxl assigns through
ws.cell(row, column, value), its fastest call (the layer takes reference
texts, as the reports give them), and saves through lxml when it is there.
Not a test: run it by hand on a quiet machine.
"""
import argparse
import functools
import gc
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
TEMPLATES = os.path.join(ROOT, "examples", "webroot", "template")

import openpyxl  # noqa: E402
import openpyxl.writer.excel  # noqa: E402
from openpyxl.utils.cell import column_index_from_string, coordinate_from_string  # noqa: E402

CPP_CASES = (("layer (deflate 1)", "BM_Layer"), ("libxlsxwriter (deflate 6)", "BM_Xlsxwriter"),
             ("libxlsxwriter constant_memory", "BM_XlsxwriterConstantMemory"),
             ("report function (engine copy)", "BM_Report"))


def status_kb(key):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def run_cpp(bench, name, kind, repetitions):
    out = subprocess.run(
        [bench, "--benchmark_filter=^%s/%s/real_time$" % (name, kind), "--benchmark_format=json",
         "--benchmark_repetitions=%d" % repetitions, "--benchmark_report_aggregates_only=true"],
        stdout=subprocess.PIPE, check=True, env=dict(os.environ, TOVRIN_TEMPLATE_DIR=TEMPLATES)).stdout
    for b in json.loads(out)["benchmarks"]:
        if b.get("aggregate_name") == "median":
            return b["real_time"], b["peak_MiB"], b["file_bytes"]
    raise RuntimeError("no median for %s/%s" % (name, kind))


def dump_cells(bench, kind, folder):
    path = os.path.join(folder, kind + ".cells")
    subprocess.run([bench, "--dump-cells=%s:%s" % (kind, path)], check=True)
    return path


def load_cells(path):
    cells = []
    with open(path) as f:
        for line in f:
            ref, form, value = line.rstrip("\n").split("\t", 2)
            letters, row = coordinate_from_string(ref)
            cells.append((row, column_index_from_string(letters), value if form == "s" else int(value)))
    return cells


def run_openpyxl(kind, cells, folder, repetitions, level=None):
    # openpyxl saves through zipfile at zlib's default level; the layer
    # deflates at 1, which openpyxl can be made to do too.
    openpyxl.writer.excel.ZipFile = (zipfile.ZipFile if level is None
                                     else functools.partial(zipfile.ZipFile, compresslevel=level))
    template = os.path.join(TEMPLATES, kind + ".xlsx")
    out = os.path.join(folder, kind + "_openpyxl.xlsx")
    times = []
    gc.collect()
    start = status_kb("VmRSS")
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    for _ in range(repetitions):
        t0 = time.perf_counter()
        shutil.copyfile(template, out)
        wb = openpyxl.load_workbook(out)
        ws = wb["Sheet1"]
        for row, column, value in cells:
            ws.cell(row=row, column=column, value=value)
        wb.save(out)
        wb.close()
        times.append((time.perf_counter() - t0) * 1000)
        del wb, ws
    return statistics.median(times), (status_kb("VmHWM") - start) / 1024, os.path.getsize(out)


def run_openpyxl_apart(cells_path, kind, folder, repetitions, level):
    """run_openpyxl in a process of its own, so its peak is its own."""
    out = subprocess.run([sys.executable, os.path.abspath(__file__), "--openpyxl-worker", cells_path, kind,
                          folder, str(repetitions), str(level or 0)],
                         stdout=subprocess.PIPE, check=True).stdout
    return tuple(json.loads(out))


def main():
    if len(sys.argv) == 7 and sys.argv[1] == "--openpyxl-worker":
        _, _, cells_path, kind, folder, repetitions, level = sys.argv
        print(json.dumps(run_openpyxl(kind, load_cells(cells_path), folder, int(repetitions), int(level) or None)))
        return 0
    ap = argparse.ArgumentParser()
    ap.add_argument("--bench", default=os.path.join(ROOT, "build", "bench", "bench_xlsx_report"))
    ap.add_argument("--repetitions", type=int, default=5)
    args = ap.parse_args()

    folder = tempfile.mkdtemp(prefix="tovrin-xlsx-bench-")
    ok = True
    try:
        print("%-7s %-31s %10s %10s %10s %10s" % ("report", "writer", "median ms", "peak MiB", "file KiB",
                                                 "vs layer"))
        for kind in ("histog", "wave"):
            cells_path = dump_cells(args.bench, kind, folder)
            results = [(label, *run_cpp(args.bench, name, kind, args.repetitions)) for label, name in CPP_CASES]
            results.append(("openpyxl %s (deflate 6)" % openpyxl.__version__,
                            *run_openpyxl_apart(cells_path, kind, folder, args.repetitions, None)))
            results.append(("openpyxl %s (deflate 1)" % openpyxl.__version__,
                            *run_openpyxl_apart(cells_path, kind, folder, args.repetitions, 1)))
            layer = results[0][1]
            for label, ms, peak, size in results:
                print("%-7s %-31s %10.1f %10.1f %10.1f %9.2fx" % (kind, label, ms, peak, size / 1024, ms / layer))
            openpyxl_ratio = min(r[1] for r in results if r[0].startswith("openpyxl")) / layer
            xlsxwriter_ratio = layer / results[1][1]
            print("%-7s goal: openpyxl / layer = %.1f (>= 10), layer / libxlsxwriter = %.2f (<= 2)"
                  % (kind, openpyxl_ratio, xlsxwriter_ratio))
            ok = ok and openpyxl_ratio >= 10 and xlsxwriter_ratio <= 2
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    print("goals met" if ok else "goals NOT met")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
