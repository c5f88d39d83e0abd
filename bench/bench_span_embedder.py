"""Windowed alert embeddings of a whole partition: SpanCodecService feeding
the recurrent encoder in batches of at most `feed_batch_bytes` (32 MiB of
float64 one-hot feed, the default) against one whole-partition batch (the
same embedder with an unlimited budget).

100,000 alerts (test kit generator, bursts and gaps), windows of 20 grid steps
of 60 s, a tiny trained model (one LSTM layer of 8 units). Both sides must
give the same embeddings, alert ids and times. Each side runs in a fresh
process: time is the best of three calls after a warm-up call; peak extra
memory is the process's peak resident size during a call minus its resident
size before it (Linux VmHWM, reset before each call). Run once pinned to one
CPU and once with all CPUs.

Target: peak extra memory of the batched embedder at most a tenth of the
whole-partition batch's.
"""
import json
import os
import subprocess
import sys
import tempfile
import time

from measure import pin_one_cpu

N_ALERTS, SEQ_LEN, REPEATS = 100_000, 20, 3
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "tf1"))


def status_kb(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(field)


def child(mode, workdir, pinned):
    if pinned:
        pin_one_cpu()
    import numpy as np
    import embedder_kit as kit
    from span_codec_service import SpanCodecService

    with open(os.path.join(workdir, "config.json")) as f:
        config = json.load(f)
    with open(os.path.join(workdir, "alerts.json")) as f:
        alerts = json.load(f)
    with kit.working_directory(workdir):
        svc = SpanCodecService(**kit.span_service_kwargs(config))
    if mode == "whole":
        svc.feed_batch_bytes = 1 << 62
    result = svc.get_embeddings(alerts)  # warm-up
    times, extra = [], []
    for _ in range(REPEATS):
        del result
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        before = status_kb("VmRSS")
        t0 = time.perf_counter()
        result = svc.get_embeddings(alerts)
        times.append(time.perf_counter() - t0)
        extra.append(status_kb("VmHWM") - before)
    E, ids, t = result
    np.save(os.path.join(workdir, mode + "_E.npy"), E)
    np.save(os.path.join(workdir, mode + "_ids.npy"), ids)
    np.save(os.path.join(workdir, mode + "_t.npy"), t)
    sigma = sum(k for _, k in config["fea_descr"])
    print(json.dumps({"time": min(times), "extra_mb": max(extra) / 1024, "windows": len(E), "sigma": sigma}))


def run(mode, workdir, pinned):
    out = subprocess.run([sys.executable, __file__, "--child", mode, workdir, "1" if pinned else "0"],
                         check=True, capture_output=True, text=True, env=dict(os.environ, TF_CPP_MIN_LOG_LEVEL="3"))
    return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    import numpy as np
    import embedder_kit as kit

    with tempfile.TemporaryDirectory() as workdir:
        alerts = kit.make_alerts(N_ALERTS, seed=11)
        config = kit.write_span_package(workdir, alerts[:3000], name="emb", seq_length=SEQ_LEN, cell_size=8,
                                        max_symbols=64)
        with open(os.path.join(workdir, "config.json"), "w") as f:
            json.dump(config, f)
        with open(os.path.join(workdir, "alerts.json"), "w") as f:
            json.dump(alerts, f)
        print(f"{N_ALERTS} alerts, windows of {SEQ_LEN} steps, one-hot width per step "
              f"{sum(k for _, k in config['fea_descr'])}")
        for pinned in (True, False):
            whole = run("whole", workdir, pinned)
            batched = run("batched", workdir, pinned)
            for part in ("ids", "t"):
                a = np.load(os.path.join(workdir, "whole_%s.npy" % part))
                b = np.load(os.path.join(workdir, "batched_%s.npy" % part))
                assert np.array_equal(a, b), part
            Ew = np.load(os.path.join(workdir, "whole_E.npy"))
            Eb = np.load(os.path.join(workdir, "batched_E.npy"))
            np.testing.assert_allclose(Eb, Ew, rtol=1e-5, atol=1e-6)
            label = "one CPU" if pinned else "all CPUs"
            print(f"  {label}: {whole['windows']} windows; whole batch {whole['time']:.2f} s, "
                  f"{whole['extra_mb']:.0f} MB extra; batched {batched['time']:.2f} s, {batched['extra_mb']:.0f} MB "
                  f"extra; time ratio whole / batched {whole['time'] / batched['time']:.2f}, memory ratio "
                  f"batched / whole {batched['extra_mb'] / whole['extra_mb']:.3f} (target <= 0.1); "
                  f"max |difference| {np.abs(Eb - Ew).max():.1e}")


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        child(sys.argv[2], sys.argv[3], sys.argv[4] == "1")
    else:
        main()
