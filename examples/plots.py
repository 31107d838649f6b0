"""Redraw the figures under docs/: density, accuracy, the two examples' histograms, the VaR paths.

Run with `./dev plots`. docs/speed.png is drawn by `./dev bench` (bench/report.py) from the
run it makes. Also prints the mapping's largest errors by node count, the README's table.
"""

import json
import sys
import warnings
from pathlib import Path

import matplotlib as mpl

mpl.use("Agg")
import matplotlib.pyplot as plt
import numpy as np
from mpmath import mp, mpf
from scipy.interpolate import CubicSpline
from scipy.stats import norm, norminvgauss

import nig

ROOT = Path(__file__).resolve().parent.parent
DOCS = ROOT / "docs"
REFERENCE = ROOT / "tests" / "data" / "reference.json"
sys.path.insert(0, str(ROOT / "examples"))
import cluster_monte_carlo  # noqa: E402
import demo  # noqa: E402
import garch_var  # noqa: E402

mp.dps = 40
INNER = 4.0  # the mapping's errors: |z| <= INNER "inside", INNER < |z| <= 5 "near the ends"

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


def quiet(fn, *args):
    # SciPy's quadrature warns in the far tails; its numbers are drawn as they come.
    with warnings.catch_warnings(), np.errstate(all="ignore"):
        warnings.simplefilter("ignore")
        return fn(*args)


def abs_errors(values, reference):
    """|value - reference| with the reference kept at mpmath precision."""
    return [
        float(abs(mpf(float(v)) - r)) if np.isfinite(v) else float("inf")
        for v, r in zip(values, reference, strict=True)
    ]


def reference_errors(reference):
    """Per parameter set of the mpmath reference: nig's and SciPy's errors at its points."""
    sets = []
    for entry in reference["sets"]:
        a, b, loc, scale = (float(entry[k]) for k in ("a", "b", "loc", "scale"))
        dist = nig.NIG(a, b, loc, scale)
        peer = norminvgauss(a, b, loc=loc, scale=scale)
        x = np.array([float(p["x"]) for p in entry["cdf"]])
        exact = [mpf(p["cdf"]) for p in entry["cdf"]]
        cdf = {
            "z": (x - loc) / scale,
            "nig_abs": abs_errors(dist.cdf(x), exact),
            "scipy_abs": abs_errors(quiet(peer.cdf, x), exact),
        }
        q = np.array([float(p["q"]) for p in entry["ppf"]])
        exact = [mpf(p["x"]) for p in entry["ppf"]]
        ppf = {"q": q}
        theirs = np.array([quiet(peer.ppf, v) for v in q])
        for name, values in (("nig", dist.ppf(q)), ("scipy", theirs)):
            ppf[f"{name}_rel"] = [
                e / abs(float(r)) if abs(r) >= 1e-6 * scale else None
                for e, r in zip(abs_errors(values, exact), exact, strict=True)
            ]
        sets.append({"id": entry["id"], "cdf": cdf, "ppf": ppf})
    return sets


def mapping_errors(grid=20001):
    """The mapping's error against nig's own ppf at norm.cdf(z), by node count, and that of
    np.interp and of a spline with the exact end slopes on the default 200 nodes."""
    z = np.linspace(-5.0, 5.0, grid)
    base = nig.NIG()
    exact = base.ppf(norm.cdf(z))
    curves = {}
    for n in (50, 200, 1000):
        mapped = nig.NIG(spline_points=n).nig_values_from_normal_values(z)
        curves[f"spline {n}"] = np.abs(mapped - exact)
    nodes = -5.0 + np.arange(200) * 10.0 / 199
    table = base.ppf(norm.cdf(nodes))
    curves["np.interp 200"] = np.abs(np.interp(z, nodes, table) - exact)
    # The exact end slopes phi(z) / pdf(x) instead of chord slopes: what the end conditions
    # cost near |z| = 5.
    slopes = norm.pdf(nodes[[0, -1]]) / base.pdf(table[[0, -1]])
    ends = CubicSpline(nodes, table, bc_type=((1, slopes[0]), (1, slopes[1])))
    curves["exact-slope ends 200"] = np.abs(ends(z) - exact)
    return z, curves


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
    reference = json.loads(REFERENCE.read_text()) if REFERENCE.exists() else None
    fig, axes = plt.subplots(1, 3, figsize=(16, 4.6), dpi=110)
    cdf_ax, ppf_ax, map_ax = axes
    if reference is None:
        for ax in (cdf_ax, ppf_ax):
            ax.text(0.5, 0.5, "no mpmath reference file", ha="center", transform=ax.transAxes)
    else:
        by_name = {name: color for (name, *_), color in zip(SETS, COLORS, strict=True)}
        for i, s in enumerate(reference_errors(reference)):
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

    z, curves = mapping_errors()
    styles = {
        "spline 50": ("#d95f02", "-"),
        "spline 200": ("#1b6ca8", "-"),
        "spline 1000": ("#1b9e77", "-"),
        "np.interp 200": ("0.45", "--"),
        "exact-slope ends 200": ("#7570b3", ":"),
    }
    for name, err in curves.items():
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
    map_ax.axvspan(-5, -INNER, color="0.92")
    map_ax.axvspan(INNER, 5, color="0.92")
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
    inside = np.abs(z) <= INNER
    print(f"mapping against ppf(norm.cdf(z)): largest error, |z| <= {INNER:g} and beyond")
    for name, err in curves.items():
        print(f"  {name:<22}{err[inside].max():9.1e}{err[~inside].max():9.1e}")


def main():
    DOCS.mkdir(exist_ok=True)
    density_figure()
    print("wrote docs/density.png")
    accuracy_figure()
    print("wrote docs/accuracy.png")
    demo.main(["--png", str(DOCS / "histogram.png")])
    # The README's run: 10^8 draws in chunks, here in one process (the figures are bitwise
    # those of a cluster).
    cluster_monte_carlo.main(
        ["--draws", "1e8", "--in-process", "--png", str(DOCS / "cluster_histogram.png")]
    )
    garch_var.main(["--png", str(DOCS / "garch_var.png")])


if __name__ == "__main__":
    main()
