"""Redraw the figures under docs/: density.png, accuracy.png and speed.png.

Run with `./dev plots`. speed.png is drawn from bench/results.json, so run `./dev bench` first
for current timings; the other two are computed here.
"""

import importlib
import json
import sys
from pathlib import Path

import matplotlib as mpl

mpl.use("Agg")
import matplotlib.pyplot as plt
import numpy as np

import nig

ROOT = Path(__file__).resolve().parent.parent
DOCS = ROOT / "docs"
sys.path.insert(0, str(ROOT / "bench"))
accuracy = importlib.import_module("accuracy")

# The reference's parameter sets, so the density figure shows what the accuracy one measures.
SETS = [
    ("default", 1.5, 0.5, 0.0, 1.0),
    ("symmetric", 1.0, 0.0, 0.0, 1.0),
    ("left-skewed", 3.0, -1.2, 0.5, 0.7),
    ("heavy", 0.8, 0.3, -1.0, 0.5),
    ("near-limit", 5.0, 4.5, 2.0, 0.2),
]
COLORS = ["#1b6ca8", "#d95f02", "#1b9e77", "#7570b3", "#e7298a"]
FLOOR = 1e-18  # where an error of exactly zero is drawn on a log axis


def density_figure():
    x = np.linspace(-5.0, 6.0, 1500)
    fig, (left, right) = plt.subplots(1, 2, figsize=(11, 4.2), dpi=110)
    for (name, a, b, loc, scale), color in zip(SETS, COLORS, strict=True):
        dist = nig.NIG(a, b, loc, scale)
        label = f"{name}: a={a}, b={b}, loc={loc}, scale={scale}"
        left.plot(x, dist.pdf(x), color=color, lw=1.5, label=label)
        right.plot(x, dist.cdf(x), color=color, lw=1.5, label=label)
    left.set_title("pdf")
    right.set_title("cdf")
    for ax in (left, right):
        ax.set_xlabel("x")
        ax.set_xlim(x[0], x[-1])
        ax.grid(alpha=0.3)
    left.set_ylim(bottom=0)
    left.legend(fontsize=8, frameon=False)
    fig.suptitle("NIG densities and distribution functions from nig.NIG")
    fig.tight_layout()
    fig.savefig(DOCS / "density.png")
    plt.close(fig)


def floored(values):
    return np.maximum(np.array([np.nan if v is None else v for v in values], dtype=float), FLOOR)


def accuracy_figure():
    reference = accuracy.load_reference()
    fig, axes = plt.subplots(1, 3, figsize=(16, 4.6), dpi=110)
    cdf_ax, ppf_ax, map_ax = axes
    if reference is None:
        for ax in (cdf_ax, ppf_ax):
            ax.text(0.5, 0.5, "no mpmath reference file", ha="center", transform=ax.transAxes)
    else:
        by_name = {name: color for (name, *_), color in zip(SETS, COLORS, strict=True)}
        for i, s in enumerate(accuracy.reference_errors(reference)):
            color = by_name.get(s["id"], f"C{i}")
            c, p = s["cdf"], s["ppf"]
            curves = (("nig_abs", "o-", 4, "nig"), ("scipy_abs", "x:", 6, "SciPy"))
            for key, style, size, who in curves:
                cdf_ax.plot(
                    c["z"],
                    floored(c[key]),
                    style,
                    color=color,
                    ms=size,
                    lw=0.8,
                    label=f"{who} {s['id']}",
                )
            q = np.array(p["q"])
            ppf_ax.plot(q, floored(p["nig_rel"]), "o", color=color, ms=5)
            ppf_ax.plot(q, floored(p["scipy_rel"]), "x", color=color, ms=7)
        cdf_ax.set_xlabel("standardised x = (x - loc) / scale")
        cdf_ax.set_xscale("symlog", linthresh=1.0)
        ticks = [-25, -10, -3, -1, 0, 1, 3, 10, 25]
        cdf_ax.set_xticks(ticks, [str(t) for t in ticks])
        cdf_ax.set_ylabel("|cdf - mpmath reference|")
        cdf_ax.set_title("cdf: absolute error (o nig, x SciPy; colours as in the middle)")
        ppf_ax.set_xscale("logit")
        ticks = [1e-9, 1e-6, 1e-3, 0.05, 0.5, 0.95, 0.999, 1 - 1e-6]
        names = ["1e-9", "1e-6", "1e-3", "0.05", "0.5", "0.95", "0.999", "1-1e-6"]
        ppf_ax.set_xticks(ticks, names, fontsize=8)
        ppf_ax.minorticks_off()
        ppf_ax.set_xlabel("q (logit scale)")
        ppf_ax.set_ylabel("|ppf - reference| / |reference|")
        ppf_ax.set_title("ppf: relative error (o nig, x SciPy)")
        handles = [
            plt.Line2D([], [], color=by_name.get(entry["id"], f"C{i}"), lw=2, label=entry["id"])
            for i, entry in enumerate(reference["sets"])
        ]
        ppf_ax.legend(handles=handles, fontsize=8, frameon=False, loc="upper right")
    for ax in (cdf_ax, ppf_ax):
        ax.set_yscale("log")
        ax.set_ylim(FLOOR / 30, 1)
        ax.axhline(FLOOR, color="0.6", lw=0.6, ls="--")
        ax.text(
            0.01,
            FLOOR / 1.5,
            "zero error drawn on the dashed line",
            fontsize=7,
            color="0.4",
            va="top",
            transform=ax.get_yaxis_transform(),
        )
        ax.grid(alpha=0.3, which="major")

    mapping = accuracy.mapping_errors()
    z = mapping["z"]
    styles = {
        "spline 50": ("#d95f02", "-"),
        "spline 200": ("#1b6ca8", "-"),
        "spline 1000": ("#1b9e77", "-"),
        "np.interp 200": ("0.45", "--"),
        "exact-slope ends 200": ("#7570b3", ":"),
    }
    for name, (err, _) in mapping["curves"].items():
        color, ls = styles.get(name, ("0.3", "-."))
        # The exact-slope curve matches spline 200 inside, so it goes underneath.
        under = name.startswith("exact-slope")
        map_ax.plot(
            z,
            np.maximum(err, FLOOR),
            color=color,
            lw=0.9,
            ls=ls,
            label=name,
            zorder=1 if under else 2,
        )
    map_ax.axvspan(-5, -accuracy.INNER, color="0.92")
    map_ax.axvspan(accuracy.INNER, 5, color="0.92")
    map_ax.set_yscale("log")
    map_ax.set_ylim(1e-17, 1e-1)
    map_ax.set_xlim(-5, 5)
    map_ax.set_xlabel("z")
    map_ax.set_ylabel("|map(z) - ppf(norm.cdf(z))|")
    map_ax.set_title("mapping error by node count (shaded: the ends)")
    map_ax.legend(fontsize=8, frameon=False, loc="upper center", ncols=2)
    map_ax.grid(alpha=0.3)
    fig.suptitle("Accuracy: nig and SciPy against mpmath; nig's mapping against nig's ppf")
    fig.tight_layout()
    fig.savefig(DOCS / "accuracy.png")
    plt.close(fig)


def speed_figure():
    path = ROOT / "bench" / "results.json"
    if not path.exists():
        print("no bench/results.json: run ./dev bench first; speed.png not drawn")
        return False
    results = json.loads(path.read_text())
    rows = results["rows"]
    labels = [f"{r['name']}  vs  {r['peer']}" for r in rows]
    ratios = np.array([r["ratio"] for r in rows])
    colors = ["0.6" if r["met"] is None else ("#1b9e77" if r["met"] else "#d95f02") for r in rows]
    fig, ax = plt.subplots(figsize=(10, 0.42 * len(rows) + 1.6), dpi=110)
    y = np.arange(len(rows))[::-1]
    ax.barh(y, ratios, color=colors, height=0.6)
    for yi, r in zip(y, rows, strict=True):
        if r["target"] is not None:
            ax.plot([r["target"]] * 2, [yi - 0.4, yi + 0.4], color="k", lw=1.6)
        text = f"{r['ratio']:,.0f}x" if r["ratio"] >= 1000 else f"{r['ratio']:.2f}x"
        ax.text(max(r["ratio"], r["target"] or 0) * 1.12, yi, text, va="center", fontsize=8)
    ax.set_yticks(y, labels, fontsize=8)
    ax.set_xscale("log")
    ax.set_xlim(0.1, ratios.max() * 8)
    ax.axvline(1, color="0.3", lw=0.8)
    ax.set_xlabel("peer time / nig time per element (log scale; > 1: nig is faster)")
    m = results["machine"]
    ax.set_title(
        f"nig speed, {results['generated'][:10]}: {m['cpu_model']}, {m['usable_cpus']} cores, "
        f"{results['threads_main']} threads\n"
        "green: target met, orange: missed, grey: no target; black tick: target",
        fontsize=9,
    )
    ax.grid(alpha=0.3, axis="x", which="both")
    fig.tight_layout()
    fig.savefig(DOCS / "speed.png")
    plt.close(fig)
    return True


def main():
    DOCS.mkdir(exist_ok=True)
    density_figure()
    print("wrote docs/density.png")
    accuracy_figure()
    print("wrote docs/accuracy.png")
    if speed_figure():
        print("wrote docs/speed.png")


if __name__ == "__main__":
    main()
