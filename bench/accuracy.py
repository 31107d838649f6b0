"""Accuracy of nig and SciPy against the mpmath reference, and of the normal-to-NIG mapping.

Run on its own with `.venv/bin/python bench/accuracy.py`, or as part of `./dev bench`. Prints a
report and stores its figures under "accuracy" in bench/results.json (other keys are kept).
"""

import argparse
import json
import sys
import warnings
from pathlib import Path

import numpy as np
from mpmath import mp, mpf
from scipy.interpolate import CubicSpline
from scipy.stats import norm, norminvgauss

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
RESULTS = HERE / "results.json"
REFERENCE = ROOT / "tests" / "data" / "reference.json"

MAPPING_POINTS = (50, 200, 1000)
MAPPING_GRID = 20001  # z values evenly spaced on [-5, 5]
INNER = 4.0  # |z| <= INNER is "inside"; INNER < |z| <= 5 is "near the ends"

mp.dps = 40


def progress(message):
    print(f"[accuracy] {message}", file=sys.stderr, flush=True)


def quiet(fn, *args):
    # SciPy's quadrature warns in the far tails; its numbers are reported as they come.
    with warnings.catch_warnings(), np.errstate(all="ignore"):
        warnings.simplefilter("ignore")
        return fn(*args)


def load_reference(path=REFERENCE):
    if not path.exists():
        return None
    return json.loads(path.read_text())


def abs_error(value, reference):
    """|value - reference| with the reference kept at mpmath precision."""
    if not np.isfinite(value):
        return float("inf")
    return float(abs(mpf(float(value)) - reference))


def reference_errors(reference):
    """Per parameter set: errors of nig and SciPy at every reference point."""
    import nig

    sets = []
    for entry in reference["sets"]:
        a, b, loc, scale = (float(entry[k]) for k in ("a", "b", "loc", "scale"))
        progress(f"reference set {entry['id']}: a={a}, b={b}, loc={loc}, scale={scale}")
        dist = nig.NIG(a, b, loc, scale)
        peer = norminvgauss(a, b, loc=loc, scale=scale)

        x = np.array([float(p["x"]) for p in entry["cdf"]])
        exact = [mpf(p["cdf"]) for p in entry["cdf"]]
        ours = dist.cdf(x)
        theirs = quiet(peer.cdf, x)
        cdf = {
            "x": x.tolist(),
            "z": ((x - loc) / scale).tolist(),
            "reference": [float(v) for v in exact],
            "nig_abs": [abs_error(v, r) for v, r in zip(ours, exact, strict=True)],
            "scipy_abs": [abs_error(v, r) for v, r in zip(theirs, exact, strict=True)],
        }
        # Two independent quadratures that agree far better than either agrees with the
        # reference point at the reference, not at them.
        cdf["suspect_reference"] = [
            {"x": float(xi), "reference": float(r), "nig": float(n), "scipy": float(t)}
            for xi, r, n, t, en, et in zip(
                x, exact, ours, theirs, cdf["nig_abs"], cdf["scipy_abs"], strict=True
            )
            if r > 0
            and min(en, et) > 1e-6 * float(r)
            and abs(float(n) - float(t)) < 1e-3 * min(en, et)
        ]
        # Relative to the lower tail only: a cdf near 1 cannot carry the upper tail's digits.
        lower = [i for i, r in enumerate(exact) if r < 0.5]
        suspect = {p["x"] for p in cdf["suspect_reference"]}
        trusted = [i for i in lower if float(x[i]) not in suspect]
        cdf["lower_tail_indices"] = lower
        cdf["nig_lower_rel_trusted"] = [cdf["nig_abs"][i] / float(exact[i]) for i in trusted]
        cdf["scipy_lower_rel_trusted"] = [cdf["scipy_abs"][i] / float(exact[i]) for i in trusted]
        cdf["nig_lower_rel"] = [cdf["nig_abs"][i] / float(exact[i]) for i in lower]
        cdf["scipy_lower_rel"] = [cdf["scipy_abs"][i] / float(exact[i]) for i in lower]

        q = np.array([float(p["q"]) for p in entry["ppf"]])
        exact = [mpf(p["x"]) for p in entry["ppf"]]
        try:
            ours = dist.ppf(q)
        except RuntimeError as error:
            ours = np.full(q.size, np.nan)
            progress(f"nig ppf failed on set {entry['id']}: {error}")
        theirs = np.array([quiet(peer.ppf, v) for v in q])
        ppf = {"q": q.tolist(), "reference": [float(v) for v in exact]}
        for name, values in (("nig", ours), ("scipy", theirs)):
            errors = [abs_error(v, r) for v, r in zip(values, exact, strict=True)]
            ppf[f"{name}_abs"] = errors
            ppf[f"{name}_rel"] = [
                e / abs(float(r)) if abs(r) >= 1e-6 * scale else None
                for e, r in zip(errors, exact, strict=True)
            ]
        sets.append(
            {"id": entry["id"], "a": a, "b": b, "loc": loc, "scale": scale, "cdf": cdf, "ppf": ppf}
        )
    return sets


def largest(values):
    finite = [v for v in values if v is not None]
    return max(finite) if finite else None


def summarize_reference(sets):
    rows = []
    for s in sets:
        c, p = s["cdf"], s["ppf"]
        rows.append(
            {
                "id": s["id"],
                "cdf_points": len(c["x"]),
                "nig_cdf_max_abs": largest(c["nig_abs"]),
                "scipy_cdf_max_abs": largest(c["scipy_abs"]),
                "nig_cdf_max_lower_tail_rel": largest(c["nig_lower_rel"]),
                "scipy_cdf_max_lower_tail_rel": largest(c["scipy_lower_rel"]),
                "ppf_points": len(p["q"]),
                "nig_ppf_max_rel": largest(p["nig_rel"]),
                "scipy_ppf_max_rel": largest(p["scipy_rel"]),
                "nig_ppf_max_abs_over_scale": largest(p["nig_abs"]) / s["scale"],
                "scipy_ppf_max_abs_over_scale": largest(p["scipy_abs"]) / s["scale"],
                "suspect_reference_cdf_points": c["suspect_reference"],
                "nig_cdf_max_lower_tail_rel_trusted": largest(c["nig_lower_rel_trusted"]),
                "scipy_cdf_max_lower_tail_rel_trusted": largest(c["scipy_lower_rel_trusted"]),
            }
        )
    return rows


def mapping_errors(points=MAPPING_POINTS, grid=MAPPING_GRID):
    """Mapping error against nig's own ppf at norm.cdf(z), for each node count."""
    import nig

    progress(f"mapping: exact ppf(norm.cdf(z)) on {grid} points of [-5, 5]")
    z = np.linspace(-5.0, 5.0, grid)
    base = nig.NIG()
    exact = base.ppf(norm.cdf(z))
    lower = norm.cdf(z)
    upper = norm.sf(z)
    out = {"z": z, "exact": exact, "curves": {}}

    def describe(mapped):
        err = np.abs(mapped - exact)
        # The probability the mapped value stands for, against the one it should: relative
        # to the smaller tail, as that is what a tail-sensitive use of the draws sees.
        p = base.cdf(mapped)
        prob = np.where(z < 0, np.abs(p - lower) / lower, np.abs((1 - p) - upper) / upper)
        return err, prob

    for n in points:
        progress(f"mapping: spline with {n} nodes")
        mapped = nig.NIG(spline_points=n).nig_values_from_normal_values(z)
        out["curves"][f"spline {n}"] = describe(mapped)
    nodes = -5.0 + np.arange(200) * 10.0 / 199
    table = base.ppf(norm.cdf(nodes))
    out["curves"]["np.interp 200"] = describe(np.interp(z, nodes, table))
    # The same nodes with the map's exact end slopes, phi(z) / pdf(x), instead of chord
    # slopes: isolates what the end conditions cost near |z| = 5.
    slopes = norm.pdf(nodes[[0, -1]]) / base.pdf(table[[0, -1]])
    exact_ends = CubicSpline(nodes, table, bc_type=((1, slopes[0]), (1, slopes[1])))
    out["curves"]["exact-slope ends 200"] = describe(exact_ends(z))
    return out


def summarize_mapping(mapping):
    z = mapping["z"]
    inside = np.abs(z) <= INNER
    rows = []
    for name, (err, prob) in mapping["curves"].items():
        rows.append(
            {
                "curve": name,
                "max_abs_inside": float(err[inside].max()),
                "max_abs_ends": float(err[~inside].max()),
                "max_tail_prob_rel_inside": float(prob[inside].max()),
                "max_tail_prob_rel_ends": float(prob[~inside].max()),
            }
        )
    return rows


def shown(path):
    path = Path(path).resolve()
    return str(path.relative_to(ROOT)) if path.is_relative_to(ROOT) else str(path)


def run(reference_path=REFERENCE):
    """Compute every figure; returns the JSON-ready summary."""
    summary = {"reference_file": shown(reference_path)}
    reference = load_reference(Path(reference_path))
    if reference is None:
        progress(f"{shown(reference_path)} not found: skipping the reference comparison")
        summary["reference"] = None
    else:
        summary["reference_mpmath"] = reference.get("mpmath")
        summary["reference_dps"] = reference.get("dps")
        summary["reference"] = summarize_reference(reference_errors(reference))
    summary["mapping_grid"] = f"{MAPPING_GRID} points evenly spaced on [-5, 5]"
    summary["mapping_exact"] = "nig.NIG().ppf(scipy.stats.norm.cdf(z))"
    summary["mapping_inside"] = f"|z| <= {INNER}"
    summary["mapping_ends"] = f"{INNER} < |z| <= 5"
    summary["mapping"] = summarize_mapping(mapping_errors())
    return summary


def fmt(value):
    return "    n/a" if value is None else f"{value:8.1e}"


def print_report(summary):
    print()
    print("Accuracy")
    if summary["reference"] is None:
        print(f"  no reference at {summary['reference_file']}; comparison skipped")
    else:
        print(
            f"  against {summary['reference_file']} (mpmath {summary['reference_mpmath']}, "
            f"{summary['reference_dps']} digits)"
        )
        print(
            f"  {'set':<12}{'cdf abs: nig':>14}{'scipy':>10}{'low-tail rel: nig':>19}{'scipy':>10}"
            f"{'ppf rel: nig':>14}{'scipy':>10}"
        )
        for r in summary["reference"]:
            print(
                f"  {r['id']:<12}{fmt(r['nig_cdf_max_abs']):>14}{fmt(r['scipy_cdf_max_abs']):>10}"
                f"{fmt(r['nig_cdf_max_lower_tail_rel']):>19}"
                f"{fmt(r['scipy_cdf_max_lower_tail_rel']):>10}"
                f"{fmt(r['nig_ppf_max_rel']):>14}{fmt(r['scipy_ppf_max_rel']):>10}"
            )
        print(
            "  (largest error over each set's points; low-tail rel: |error| / cdf where cdf < 0.5)"
        )
        for r in summary["reference"]:
            for p in r["suspect_reference_cdf_points"]:
                print(
                    f"  suspect reference point, set {r['id']}, x={p['x']!r}: reference "
                    f"{p['reference']:.8e}, nig {p['nig']:.8e}, SciPy {p['scipy']:.8e}"
                )
        if any(r["suspect_reference_cdf_points"] for r in summary["reference"]):
            print("  (at a suspect point nig and SciPy agree with each other far better than")
            print("   with the reference, so the low-tail figure there measures the reference)")
            for r in summary["reference"]:
                if r["suspect_reference_cdf_points"]:
                    print(
                        f"  {r['id']} without its suspect points: low-tail rel nig "
                        f"{fmt(r['nig_cdf_max_lower_tail_rel_trusted']).strip()}, SciPy "
                        f"{fmt(r['scipy_cdf_max_lower_tail_rel_trusted']).strip()}"
                    )
    print()
    print(f"  mapping vs {summary['mapping_exact']} on {summary['mapping_grid']}")
    print(
        f"  {'curve':<22}{'abs inside':>12}{'abs ends':>12}"
        f"{'tail-p rel in':>15}{'tail-p rel ends':>17}"
    )
    for r in summary["mapping"]:
        print(
            f"  {r['curve']:<22}{fmt(r['max_abs_inside']):>12}{fmt(r['max_abs_ends']):>12}"
            f"{fmt(r['max_tail_prob_rel_inside']):>15}{fmt(r['max_tail_prob_rel_ends']):>17}"
        )
    print(
        f"  (inside: {summary['mapping_inside']}, ends: {summary['mapping_ends']}; tail-p rel: "
        "error of the mapped value's probability relative to the smaller tail)"
    )
    print(
        "  (np.interp 200: linear interpolation of the same table; exact-slope ends 200: SciPy's\n"
        "   CubicSpline through the same 200 nodes, clamped to the exact end slopes\n"
        "   phi(z) / pdf(x) instead of chord slopes)"
    )


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--reference", type=Path, default=REFERENCE, help="mpmath reference JSON")
    args = parser.parse_args()
    summary = run(args.reference)
    results = json.loads(RESULTS.read_text()) if RESULTS.exists() else {}
    results["accuracy"] = summary
    RESULTS.write_text(json.dumps(results, indent=1, default=float) + "\n")
    print_report(summary)
    print(f"\nWrote the accuracy figures into {RESULTS.relative_to(ROOT)}")


if __name__ == "__main__":
    main()
