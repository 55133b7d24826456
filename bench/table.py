"""Prints the table of figures and ratios from the outputs of bench/run.sh.

Usage: python3 bench/table.py <results directory>
"""
import json
import os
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
    result = {}
    for b in data.get("benchmarks", []):
        if b.get("aggregate_name") == "median":
            result[b["run_name"]] = b
    return result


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


rows = []


def row(what, figure, reference, ratio, target, met):
    rows.append((what, figure, reference, ratio, target, "yes" if met else ("NO" if met is not None else "n/a")))


d = medians("digest")
if "BM_Md5Sha1" in d and "BM_OpenSSL_Md5Sha1" in d:
    ours, ref = rate(d["BM_Md5Sha1"]), rate(d["BM_OpenSSL_Md5Sha1"])
    row("MD5SHA1, 64 MiB in 4096-byte pieces", "%.0f MiB/s" % ours, "libcrypto MD5+SHA-1 %.0f MiB/s" % ref,
        "%.2fx" % (ours / ref), ">= 1.0x", ours >= ref)
    for half, other in (("BM_Md5", "BM_OpenSSL_Md5"), ("BM_Sha1", "BM_OpenSSL_Sha1")):
        if half in d and other in d:
            row("  of which %s" % half[3:], "%.0f MiB/s" % rate(d[half]), "libcrypto %.0f MiB/s" % rate(d[other]),
                "%.2fx" % (rate(d[half]) / rate(d[other])), "", None)
try:
    ir_vnx = int(open(os.path.join(out, "ir.vnx")).read().strip())
    ir_ssl = int(open(os.path.join(out, "ir.openssl")).read().strip())
    row("MD5SHA1 instructions per byte (callgrind, 16 MiB)", "%.1f" % (ir_vnx / (16 * MIB)),
        "libcrypto %.1f" % (ir_ssl / (16 * MIB)), "%.2fx" % (ir_vnx / ir_ssl), "<= 26", ir_vnx / (16 * MIB) <= 26)
except (OSError, ValueError):
    pass

u = medians("unpack")
if "BM_UnzipCore/real_time" in u and "BM_Bzip2Tool/real_time" in u:
    ours, ref = ms(u["BM_UnzipCore/real_time"]), ms(u["BM_Bzip2Tool/real_time"])
    row("UnzipCore, 16 MiB core (verify + unpack + write)", "%.0f ms" % ours, "bzip2 -dc %.0f ms" % ref,
        "%.2fx" % (ref / ours), ">= 0.95x", ref / ours >= 0.95)
    if "BM_VerifyCoreBundle/real_time" in u:
        row("  of which VerifyCoreBundle", "%.1f ms" % ms(u["BM_VerifyCoreBundle/real_time"]), "", "", "", None)

pw = lines("pow.txt")
s = medians("signature")
for bits in (1024, 2048):
    key = "BM_VerifySignature/%d" % bits
    ref = "BM_OpenSSL_Verify/%d" % bits
    if key in s and ref in s:
        ours = ms(s[key])
        py = pw.get(str(bits))
        refs = "libcrypto %.3f ms" % ms(s[ref])
        if py:
            refs += ", python3 pow %.3f ms" % (py / 1000)
        ratio = "%.0fx libcrypto" % (ours / ms(s[ref]))
        if py:
            ratio += ", %.1fx pow" % (ours / (py / 1000))
        row("VerifySignature, %d bits" % bits, "%.2f ms" % ours, refs, ratio,
            "< 2 ms" if bits == 1024 else "report", ours < 2.0 if bits == 1024 else None)

n = medians("net")
if "BM_DownloadFile/real_time" in n and "BM_Curl/real_time" in n:
    ours, ref = rate(n["BM_DownloadFile/real_time"]), rate(n["BM_Curl/real_time"])
    row("DownloadFile, 16 MiB from nginx", "%.0f MiB/s" % ours, "curl -o %.0f MiB/s" % ref, "%.2fx" % (ours / ref),
        ">= 1.0x", ours >= ref)
if "BM_SendPacket/real_time" in n and "BM_BareClientPost/real_time" in n:
    ours, ref = ms(n["BM_SendPacket/real_time"]), ms(n["BM_BareClientPost/real_time"])
    row("SendPacket, 512-byte packets, new connection", "%.0f us" % (ours * 1000),
        "bare socket POST %.0f us" % (ref * 1000), "%.2fx" % (ours / ref), "<= 2x, no 40 ms stall",
        ours / ref <= 2 and ours < 40)

c = lines("client.txt")
if "client_cpu_share" in c:
    row("Client CPU while the core runs %.0f s" % (c["core_wall"] / 1000), "%.1f ms (%.4f%%)" %
        (c["client_cpu_during_core"], c["client_cpu_share"]), "one core", "", "<= 0.1%", c["client_cpu_share"] <= 0.1)
su = lines("startup.txt")
if "startup_to_first_request" in su:
    row("Start-up to first request (first start: the user ID request, before benchmark and queue)",
        "%.1f ms (median; min %.1f)" % (su["startup_to_first_request"], su.get("startup_to_first_request_min", 0)),
        "", "", "<= 20 ms", su["startup_to_first_request"] <= 20)
    if "restart_without_benchmark_and_pauses" in su:
        row("Restart to first request (assignment), benchmark and fixed pauses taken out",
            "%.1f ms (of %.0f ms; benchmark %.0f ms, pauses %.0f ms, disk flushes %.1f ms; light strace)" %
            (su["restart_without_benchmark_and_pauses"], su["restart_to_first_request"], su["restart_benchmark"],
             su["restart_pauses"], su.get("restart_flushes", 0)), "", "", "<= 20 ms",
            su["restart_without_benchmark_and_pauses"] <= 20)
elif "startup_without_benchmark" in c:
    row("Start-up to first request, benchmark excluded", "%.1f ms" % c["startup_without_benchmark"], "", "",
        "<= 20 ms", c["startup_without_benchmark"] <= 20)
if "peak_rss" in c:
    bound = (16 + 2 + 10) * 1024
    row("Peak memory: 2 MiB unit fetched, 16 MiB core unpacked", "%.1f MiB" % (c["peak_rss"] / 1024),
        "16 + 2 + 10 MiB", "%.2fx of bound" % (c["peak_rss"] / bound), "<= 28 MiB", c["peak_rss"] <= bound)

sv = lines("server.txt")
dt = lines("deadtime.txt")
if "dead_time" in c:
    # The scripted server's run: whole gap only (its phases are not traced).
    row("Dead time, core exit to next core start (scripted server)", "%.1f ms total" % c["dead_time"], "", "",
        "", None)
if "dead_time_overhead" in dt:
    row("Dead time, core exit to next core start (reference server)",
        "%.1f ms total, %.1f ms beyond the fixed pause; client CPU %.1f ms" %
        (dt["dead_time"], dt["dead_time_overhead"], dt.get("dead_time_client_cpu", float("nan"))),
        "fixed pause %.0f ms; traced: server %.1f, disk flushes %.1f, clean-up core %.1f ms" %
        (dt.get("dead_time_pauses", 0), dt.get("traced_server", 0), dt.get("traced_flushes", 0),
         dt.get("traced_cleanup_core", 0)), "", "<= 5 ms beyond pauses", dt["dead_time_overhead"] <= 5)
if "server_units_per_second" in sv:
    row("Reference server, 200 clients (assignment, work, results per unit)",
        "%.0f units/s handed out, %.0f results/s taken, %.0f duplicates" %
        (sv.get("server_handed_per_second", 0), sv.get("server_results_per_second", 0),
         sv.get("server_duplicates", 1)), "", "", ">= 1000/s, no duplicates",
        min(sv.get("server_handed_per_second", 0), sv.get("server_results_per_second", 0)) >= 1000 and
        sv.get("server_duplicates", 1) == 0)

head = ("What", "Measured", "Reference (same run)", "Ratio", "Target", "Met")
print("| " + " | ".join(head) + " |")
print("|" + "---|" * len(head))
for r in rows:
    print("| " + " | ".join(r) + " |")
