"""Prints the table of figures and ratios from the outputs of bench/run.sh.

Usage: python3 bench/table.py <results directory>
"""
import glob
import json
import os
import re
import statistics
import sys

out = sys.argv[1]
MIB = 1 << 20


def medians(name):
    """name -> median record of one Google Benchmark output file."""
    path = os.path.join(out, name + ".json")
    if not os.path.exists(path):
        return {}
    with open(path) as f:
        data = json.load(f)
    result, reps = {}, {}
    for b in data.get("benchmarks", []):
        if b.get("aggregate_name") == "median":
            result[b["run_name"]] = b
        elif b.get("run_type") == "iteration":
            reps.setdefault(b["run_name"], []).append(b)
    for name, b in result.items():
        b["_reps"] = reps.get(name, [])
    return result


def spread(b, f, fmt="%.0f"):
    """The range of f over the repetitions of b: never a best run alone."""
    values = [f(r) for r in b.get("_reps", [])]
    if not values:
        return ""
    return (" (" + fmt + ".." + fmt + ", %d runs)") % (min(values), max(values), len(values))


def ms(b):
    scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[b["time_unit"]]
    return b["real_time"] * scale


def rate(b):
    return b.get("bytes_per_second", 0) / MIB


def lines(name):
    path = os.path.join(out, name)
    values = {}
    if os.path.exists(path):
        for line in open(path):
            parts = line.split()
            if len(parts) >= 2:
                try:
                    values[parts[0]] = float(parts[1])
                except ValueError:
                    pass
    return values


def many(pattern):
    """Medians and (low, high, runs) of every figure over the run files
    matching pattern (one file per run of the same command)."""
    runs = [lines(os.path.basename(p)) for p in sorted(glob.glob(os.path.join(out, pattern)))]
    med, span = {}, {}
    for key in set(k for r in runs for k in r):
        values = [r[key] for r in runs if key in r]
        med[key] = statistics.median(values)
        span[key] = (min(values), max(values), len(values))
    return med, span


def span_text(span, key, fmt="%.1f"):
    if key not in span:
        return ""
    low, high, n = span[key]
    return (" (" + fmt + ".." + fmt + ", %d runs)") % (low, high, n)


rows = []


def row(what, figure, reference, ratio, target, met):
    rows.append((what, figure, reference, ratio, target, "yes" if met else ("NO" if met is not None else "n/a")))


d = medians("digest")
if "BM_Md5Sha1" in d and "BM_OpenSSL_Md5Sha1" in d:
    ours, ref = rate(d["BM_Md5Sha1"]), rate(d["BM_OpenSSL_Md5Sha1"])
    row("MD5SHA1, 64 MiB in 4096-byte pieces", "%.0f MiB/s" % ours + spread(d["BM_Md5Sha1"], rate),
        "libcrypto MD5+SHA-1 %.0f MiB/s" % ref + spread(d["BM_OpenSSL_Md5Sha1"], rate),
        "%.2fx" % (ours / ref), ">= 1.1x", ours >= 1.1 * ref)
    for half, other in (("BM_Md5", "BM_OpenSSL_Md5"), ("BM_Sha1", "BM_OpenSSL_Sha1")):
        if half in d and other in d:
            row("  of which %s" % half[3:], "%.0f MiB/s" % rate(d[half]) + spread(d[half], rate),
                "libcrypto %.0f MiB/s" % rate(d[other]) + spread(d[other], rate),
                "%.2fx" % (rate(d[half]) / rate(d[other])), "", None)
try:
    ir_vnx = int(open(os.path.join(out, "ir.vnx")).read().strip())
    ir_ssl = int(open(os.path.join(out, "ir.openssl")).read().strip())
    row("MD5SHA1 instructions per byte (callgrind, 16 MiB; a count, the same in every run)", "%.1f" % (ir_vnx / (16 * MIB)),
        "libcrypto %.1f" % (ir_ssl / (16 * MIB)), "%.2fx" % (ir_vnx / ir_ssl), "<= 21.5", ir_vnx / (16 * MIB) <= 21.5)
except (OSError, ValueError):
    pass

u = medians("unpack")
if "BM_UnzipCore/real_time" in u and "BM_Bzip2Tool/real_time" in u:
    ours, ref = ms(u["BM_UnzipCore/real_time"]), ms(u["BM_Bzip2Tool/real_time"])
    row("UnzipCore, 16 MiB core (verify + unpack + write)", "%.0f ms" % ours + spread(u["BM_UnzipCore/real_time"], ms),
        "bzip2 -dc %.0f ms" % ref + spread(u["BM_Bzip2Tool/real_time"], ms),
        "%.2fx" % (ref / ours), ">= 0.95x", ref / ours >= 0.95)
    if "BM_VerifyCoreBundle/real_time" in u:
        row("  of which VerifyCoreBundle", "%.1f ms" % ms(u["BM_VerifyCoreBundle/real_time"]) +
            spread(u["BM_VerifyCoreBundle/real_time"], ms, "%.1f"), "", "", "", None)

pw = lines("pow.txt")
s = medians("signature")
for bits in (1024, 2048):
    key = "BM_VerifySignature/%d" % bits
    ref = "BM_OpenSSL_Verify/%d" % bits
    if key in s and ref in s:
        ours = ms(s[key])
        py = pw.get(str(bits))
        refs = "libcrypto %.3f ms" % ms(s[ref]) + spread(s[ref], ms, "%.3f")
        if py:
            refs += ", python3 pow %.3f ms" % (py / 1000)
        ratio = "%.0fx libcrypto" % (ours / ms(s[ref]))
        if py:
            ratio += ", %.1fx pow" % (ours / (py / 1000))
        row("VerifySignature, %d bits" % bits, "%.2f ms" % ours + spread(s[key], ms, "%.2f"), refs, ratio,
            "< 2 ms" if bits == 1024 else "report", ours < 2.0 if bits == 1024 else None)

n = medians("net")
if "BM_DownloadFile/real_time" in n and "BM_Curl/real_time" in n:
    ours, ref = rate(n["BM_DownloadFile/real_time"]), rate(n["BM_Curl/real_time"])
    row("DownloadFile, 16 MiB from nginx", "%.0f MiB/s" % ours + spread(n["BM_DownloadFile/real_time"], rate),
        "curl -o %.0f MiB/s" % ref + spread(n["BM_Curl/real_time"], rate), "%.2fx" % (ours / ref),
        ">= 1.0x", ours >= ref)
if "BM_SendPacket/real_time" in n and "BM_BareClientPost/real_time" in n:
    ours, ref = ms(n["BM_SendPacket/real_time"]), ms(n["BM_BareClientPost/real_time"])
    row("SendPacket, 512-byte packets, new connection",
        "%.0f us" % (ours * 1000) + spread(n["BM_SendPacket/real_time"], lambda b: ms(b) * 1000),
        "bare socket POST %.0f us" % (ref * 1000) + spread(n["BM_BareClientPost/real_time"], lambda b: ms(b) * 1000), "%.2fx" % (ours / ref), "<= 2x, no 40 ms stall",
        ours / ref <= 2 and ours < 40)

k = medians("confine")
if "BM_CoreStartConfined/real_time" in k and "BM_CoreStartUnconfined/real_time" in k:
    ours, ref = ms(k["BM_CoreStartConfined/real_time"]), ms(k["BM_CoreStartUnconfined/real_time"])
    us = lambda b: ms(b) * 1000
    row("Core start through the shell, confined (Landlock %d)" % k["BM_CoreStartConfined/real_time"].get("landlock_abi", 0),
        "%.0f us" % (ours * 1000) + spread(k["BM_CoreStartConfined/real_time"], us),
        "unconfined %.0f us" % (ref * 1000) + spread(k["BM_CoreStartUnconfined/real_time"], us),
        "+%.0f us" % ((ours - ref) * 1000), "< +1000 us", ours - ref < 1.0)

c, cs = many("client.*.txt")
if "client_cpu_share" in c:
    row("Client CPU while the core runs %.0f s" % (c["core_wall"] / 1000), "%.1f ms (%.4f%%)" %
        (c["client_cpu_during_core"], c["client_cpu_share"]) + span_text(cs, "client_cpu_during_core"),
        "one core", "", "<= 0.1%", c["client_cpu_share"] <= 0.1)
su = lines("startup.txt")
su_text = {}  # the range lines, kept as text
if os.path.exists(os.path.join(out, "startup.txt")):
    for line in open(os.path.join(out, "startup.txt")):
        key, _, rest = line.strip().partition(" ")
        if key.endswith("_range"):
            su_text[key] = rest
if "startup_to_first_request" in su:
    row("Start-up to first request (first start: the user ID request, before benchmark and queue)",
        "%.1f ms (median, %s)" % (su["startup_to_first_request"], su_text.get("startup_to_first_request_range", "")),
        "", "", "<= 20 ms", su["startup_to_first_request"] <= 20)
    if "restart_without_benchmark_and_pauses" in su:
        row("Restart to first request (assignment), benchmark and fixed pauses taken out",
            "%.1f ms, %s (of %.0f ms; benchmark %.0f ms, pauses %.0f ms, disk flushes %.1f ms; light strace)" %
            (su["restart_without_benchmark_and_pauses"],
             su_text.get("restart_without_benchmark_and_pauses_range", ""), su["restart_to_first_request"],
             su["restart_benchmark"], su["restart_pauses"], su.get("restart_flushes", 0)), "", "", "<= 20 ms",
            su["restart_without_benchmark_and_pauses"] <= 20)
elif "startup_without_benchmark" in c:
    row("Start-up to first request, benchmark excluded",
        "%.1f ms" % c["startup_without_benchmark"] + span_text(cs, "startup_without_benchmark"), "", "",
        "<= 20 ms", c["startup_without_benchmark"] <= 20)
if "peak_rss" in c:
    bound = 12 * 1024
    low, high, n = cs["peak_rss"]
    row("Peak memory of the client: 2 MiB unit fetched, 16 MiB core downloaded and unpacked",
        "%.1f MiB (%.1f..%.1f, %d runs)" % (c["peak_rss"] / 1024, low / 1024, high / 1024, n), "", "",
        "<= 12 MiB", c["peak_rss"] <= bound)

dt = lines("deadtime.txt")
dt_range = ""
if os.path.exists(os.path.join(out, "deadtime.txt")):
    for line in open(os.path.join(out, "deadtime.txt")):
        if line.startswith("dead_time_range "):
            dt_range = line.split(" ", 1)[1].strip()
if "dead_time" in c:
    # The scripted server's run: whole gap only (its phases are not traced).
    row("Dead time, core exit to next core start (scripted server)",
        "%.1f ms total" % c["dead_time"] + span_text(cs, "dead_time"), "", "",
        "", None)
if "dead_time_overhead" in dt:
    row("Dead time, core exit to next core start (reference server)",
        "%.1f ms total (%s), %.1f ms beyond the fixed pause; client CPU %.1f ms" %
        (dt["dead_time"], dt_range, dt["dead_time_overhead"], dt.get("dead_time_client_cpu", float("nan"))),
        "fixed pause %.0f ms; traced: server %.1f, disk flushes %.1f, clean-up core %.1f ms" %
        (dt.get("dead_time_pauses", 0), dt.get("traced_server", 0), dt.get("traced_flushes", 0),
         dt.get("traced_cleanup_core", 0)), "", "<= 5 ms beyond pauses", dt["dead_time_overhead"] <= 5)
for clients in (1, 10, 50, 200):
    sm, ss = many("server.%d.*.txt" % clients)
    if "server_units_per_second" not in sm:
        continue
    handed = min(sm.get("server_handed_per_second", 0), sm.get("server_results_per_second", 0))
    duplicates = ss.get("server_duplicates", (1, 1, 0))[1]
    target = ">= 5000/s, no duplicates" if clients == 200 else "no duplicates"
    met = duplicates == 0 and (clients != 200 or handed >= 5000)
    row("Reference server, %d client%s (assignment, work, results per unit)" % (clients, "" if clients == 1 else "s"),
        "%.0f units/s%s, %.0f duplicates" % (sm["server_units_per_second"],
                                             span_text(ss, "server_units_per_second", "%.0f"), duplicates),
        "", "", target, met)

rm, rs = many("server_raw.*.txt")
if "server_raw_units_per_second" in rm:
    row("Reference server, 200 bare HTTP clients (hand-built packets, a connection per exchange)",
        "%.0f units/s%s, %.0f errors" % (rm["server_raw_units_per_second"],
                                         span_text(rs, "server_raw_units_per_second", "%.0f"),
                                         rs.get("server_raw_errors", (0, 0, 0))[1]),
        "", "", "", None)
if "server_raw_upload_expect_ms" in rm:
    row("1.5 MiB results upload with Expect: 100-continue (interim after %.2f ms)" % rm.get("server_raw_continue_ms", -1),
        "%.1f ms%s" % (rm["server_raw_upload_expect_ms"], span_text(rs, "server_raw_upload_expect_ms")),
        "the same upload without Expect %.1f ms%s" % (rm["server_raw_upload_plain_ms"],
                                                     span_text(rs, "server_raw_upload_plain_ms")),
        "", "no 1 s wait", rm["server_raw_upload_expect_ms"] < 500)

# Peak memory of unpacking (median and range of its runs, KiB), and the
# start-up benchmark's value and duration over 15 runs.
um = {}
try:
    for line in open(os.path.join(out, "unpack_memory.txt")):
        m = re.match(r"(.*?)\s+median\s+(\d+) KiB .*range (\d+)\.\.(\d+) KiB\s+runs (\d+)", line)
        if m:
            um["unpack" if "UnzipCore" in m.group(1) else "fixed"] = [int(x) for x in m.groups()[1:]]
except OSError:
    pass
if "unpack" in um:
    med, low, high, n = um["unpack"]
    ref = um.get("fixed")
    row("Peak memory of a process unpacking a 16 MiB core with a 2 MiB unit held",
        "%.1f MiB (%.1f..%.1f, %d runs)" % (med / 1024, low / 1024, high / 1024, n),
        "the same process without the unpacking %.1f MiB" % (ref[0] / 1024) if ref else "", "",
        "<= 12 MiB", med <= 12 * 1024)
try:
    text = open(os.path.join(out, "startup_value.txt")).read()
    m = re.search(r"value\s+median (\d+)\s+range (\d+)\.\.(\d+)\s+largest deviation from the median ([\d.]+)%\s+runs (\d+)",
                  text)
    if m:
        row("Start-up benchmark value, products per second",
            "%s (%s..%s, %s runs), largest deviation from the median %s%%" % (m.group(1), m.group(2), m.group(3),
                                                                          m.group(5), m.group(4)),
            "", "", "every run within 15% of the median", float(m.group(4)) <= 15)
    m = re.search(r"duration median ([\d.]+) s\s+range ([\d.]+)\.\.([\d.]+) s", text)
    if m:
        row("Start-up benchmark duration", "%s s (%s..%s s)" % m.groups(), "", "", "report", None)
except OSError:
    pass

# Deletion, from its own program: flush calls under strace, and the time
# beside a plain unlink of the same size.
try:
    text = open(os.path.join(out, "deletion.txt")).read()
    for m in re.finditer(r"deletion of (\d+) bytes: (\d+) flush calls", text):
        row("Deletion of %s bytes: flush calls" % m.group(1), m.group(2), "", "",
            "at most 2", int(m.group(2)) <= 2)
    for m in re.finditer(r"deletion of (\d+) bytes: median ([\d.]+) ms \(range ([\d.]+)-([\d.]+)\) over \d+ runs; "
                         r"unlink median ([\d.]+) ms \(range ([\d.]+)-([\d.]+)\); ratio ([\d.]+)x", text):
        row("Deletion of %s bytes" % m.group(1), "%s ms (%s..%s)" % m.group(2, 3, 4),
            "unlink %s ms (%s..%s)" % m.group(5, 6, 7), m.group(8) + "x", "report", None)
except OSError:
    pass

head = ("What", "Measured", "Reference (same run)", "Ratio", "Target", "Met")
print("| " + " | ".join(head) + " |")
print("|" + "---|" * len(head))
for r in rows:
    print("| " + " | ".join(r) + " |")
try:
    print()
    for line in open(os.path.join(out, "load.txt")):
        print("load " + line.rstrip())
except OSError:
    pass
