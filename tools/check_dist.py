"""Checks of the release artifacts, run by `./dev dist`.

    check_dist.py contents DIST_DIR      what the sdist and the wheel hold, with sizes and tags
    check_dist.py flags BUILD_DIR        compile flags of the build tree the wheel came from
    check_dist.py isa MODULE.so          which functions hold FMA and other AVX instructions
    check_dist.py smoke                  import, construction line and the four methods of the
                                         nig this interpreter finds (run it from the venv)

Each prints what it found and exits non-zero on the first fault.
"""

import bisect
import email.parser
import os
import platform
import re
import subprocess
import sys
import tarfile
import zipfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
X86_64 = platform.machine().lower() in {"x86_64", "amd64"}


def fail(message):
    print(f"check_dist: {message}", file=sys.stderr)
    sys.exit(1)


def metadata(text):
    return email.parser.Parser().parsestr(text)


def check_license(where, meta, license_text):
    if meta.get("License-Expression") != "MIT" or meta.get_all("License-File") != ["LICENSE"]:
        fail(f"{where}: metadata names no MIT license with its LICENSE file")
    if license_text != (ROOT / "LICENSE").read_text():
        fail(f"{where}: its LICENSE differs from the tree's")


def kib(path):
    return f"{path.stat().st_size / 1024:.0f} KiB"


NATIVE = re.compile(r"-m(arch|tune|cpu)=native")


def flags(build_dir):
    """The compile flags of each object, from the build tree the wheel was made in."""
    ninja = (Path(build_dir) / "build.ninja").read_text()
    cache = (Path(build_dir) / "CMakeCache.txt").read_text()
    objects = re.findall(r"^build (\S+\.o): .*\n(?:  .*\n)*?  FLAGS = (.*)$", ninja, re.M)
    if not objects:
        fail(f"no compile commands found in {build_dir}/build.ninja")
    if NATIVE.search(ninja) or NATIVE.search(cache):
        fail(f"the build in {build_dir} asks for the build machine's instruction set")
    for obj, line in objects:
        isa_flags = [
            f for f in line.split() if re.fullmatch(r"-m(arch|tune|cpu|avx|fma|sse)\S*", f)
        ]
        expected = ["-mfma"] if obj.endswith("_fma.cpp.o") else []
        if isa_flags != expected:
            fail(f"{obj} is compiled with {isa_flags or 'no instruction-set flags'}")
    fma = [Path(obj).name for obj, line in objects if "-mfma" in line.split()]
    # Only x86-64 builds the spline loop and the log density a second time with -mfma
    # (CMakeLists.txt).
    if bool(fma) != X86_64:
        fail(f"the FMA builds are {'missing' if X86_64 else 'present'}")
    if fma:
        print(
            f"no -march/-mtune/-mcpu=native in the build; instruction-set flags: -mfma on "
            f"{', '.join(fma)} only, none on the other {len(objects) - len(fma)} objects"
        )
    else:
        print(
            f"no -march/-mtune/-mcpu=native in the build; no instruction-set flags on any of "
            f"its {len(objects)} objects ({platform.machine()}: no FMA build of its own)"
        )


def contents(dist):
    sdists = sorted(Path(dist).glob("nig-*.tar.gz"))
    wheels = sorted(Path(dist).glob("nig-*.whl"))
    if len(sdists) != 1 or len(wheels) != 1:
        found = [p.name for p in [*sdists, *wheels]]
        fail(f"expected one sdist and one wheel in {dist}, found {found}")
    sdist, wheel = sdists[0], wheels[0]

    with tarfile.open(sdist) as tar:
        top = sdist.name.removesuffix(".tar.gz")
        names = set(tar.getnames())

        def read(name):
            return tar.extractfile(f"{top}/{name}").read().decode()

        for needed in ("LICENSE", "PKG-INFO", "pyproject.toml", "CMakeLists.txt", "nig.pyi"):
            if f"{top}/{needed}" not in names:
                fail(f"{sdist.name} has no {needed}")
        check_license(sdist.name, metadata(read("PKG-INFO")), read("LICENSE"))
        for name in ("CMakeLists.txt", "pyproject.toml"):
            if NATIVE.search(read(name)):
                fail(f"{sdist.name}: {name} asks for the build machine's instruction set")
        sources = sum(1 for n in names if n.startswith(f"{top}/src/"))

    with zipfile.ZipFile(wheel) as whl:
        names = set(whl.namelist())
        info = next(n.split("/")[0] for n in names if n.endswith(".dist-info/METADATA"))
        meta = metadata(whl.read(f"{info}/METADATA").decode())
        check_license(wheel.name, meta, whl.read(f"{info}/licenses/LICENSE").decode())
        modules = [n for n in names if re.fullmatch(r"nig\.cpython-313-[^/]+\.so", n)]
        libs = sorted(n for n in names if n.startswith("nig.libs/") and not n.endswith("/"))
        if len(modules) != 1:
            fail(f"{wheel.name}: expected one nig module, found {modules}")
        if not any(Path(n).name.startswith("libgomp") for n in libs):
            fail(f"{wheel.name}: libgomp is not vendored under nig.libs/")
        stub = "nig-stubs/__init__.pyi"
        if stub not in names or whl.read(stub).decode() != (ROOT / "nig.pyi").read_text():
            fail(f"{wheel.name}: {stub} is missing or differs from nig.pyi")
        if "nig.pyi" in names:
            fail(f"{wheel.name}: a loose nig.pyi, which mypy does not look for")
        tags = [v for k, v in metadata(whl.read(f"{info}/WHEEL").decode()).items() if k == "Tag"]

    print(f"{sdist.name}: {kib(sdist)}, {sources} files under src/, LICENSE")
    print(f"{wheel.name}: {kib(wheel)}, tags {', '.join(tags)}")
    for name in sorted([*modules, *libs, stub, f"{info}/licenses/LICENSE"]):
        print(f"    {name}")


# FMA3 and FMA4 mnemonics; every other VEX- or EVEX-encoded instruction starts with a v as well,
# apart from the VMX instructions, which no user program contains.
FMA = re.compile(r"vfn?m(add|sub)")
# The builds that run only where the processor has the instructions (CMakeLists.txt).
VARIANTS = ("with_fma::", "with_avx2::")
VMX = {"verr", "verw", "vmcall", "vmlaunch", "vmresume", "vmxoff", "vmxon", "vmread", "vmwrite"}
PREFIXES = {"rep", "repz", "repnz", "repe", "repne", "lock", "notrack", "bnd", "data16", "cs", "ds"}
FUNCTION = re.compile(r"([0-9a-f]+) <(.+)>:")
INSTRUCTION = re.compile(r"\s*([0-9a-f]+):\s+(.*)")
TARGET = re.compile(r"\b([0-9a-f]+) <[^>]+>")


def isa(module):
    """FMA and AVX instructions are allowed only where the portable path cannot run them.

    That is the FMA builds of the spline loop and the log density (names with `with_fma::`),
    the AVX2 build of the draws' block (`with_avx2::`, which holds no FMA: it is picked where
    the processor has AVX2), functions reached from nowhere else, and copies that nothing
    references: each FMA file also compiles the inline functions of the headers it includes,
    and if the linker picked one of those copies for the rest of the module, a processor
    without FMA would fault on it.
    """
    header = subprocess.run(["readelf", "-h", module], capture_output=True, text=True, check=True)
    machine = re.search(r"Machine:\s+(.*)", header.stdout)[1].strip()
    expected = ELF_MACHINES.get(platform.machine().lower())
    if machine != expected:
        fail(f"{module} is an ELF for {machine}, not for {expected or platform.machine()}")
    print(f"{Path(module).name}: an ELF for {machine}")
    if not X86_64:
        return fused_without_calls(module)
    sections = subprocess.run(
        ["readelf", "-S", "-W", module], capture_output=True, text=True, check=True
    ).stdout
    if ".symtab" not in sections:
        fail(f"{module} has no symbol table, so its functions cannot be told apart")
    listing = subprocess.run(
        ["objdump", "-d", "-C", "-w", "--no-show-raw-insn", module],
        capture_output=True,
        text=True,
        check=True,
    ).stdout

    starts, names, counts, references = [], {}, {}, []
    current = None
    for line in listing.splitlines():
        if m := FUNCTION.fullmatch(line):
            current = int(m[1], 16)
            starts.append(current)
            names[current] = m[2].removesuffix("@@Base")
            counts[current] = [0, 0]  # FMA, AVX
        elif current is not None and (m := INSTRUCTION.fullmatch(line)):
            words = m[2].split()
            while words and words[0] in PREFIXES:
                words.pop(0)
            if not words:
                continue
            mnemonic, operands = words[0], " ".join(words[1:])
            if FMA.match(mnemonic):
                counts[current][0] += 1
            if (mnemonic.startswith("v") and mnemonic not in VMX) or re.search(
                r"%[yz]mm|%k[0-7]", operands
            ):
                counts[current][1] += 1
            references.extend((current, int(t, 16)) for t in TARGET.findall(operands))
    starts.sort()

    def owner(address):
        i = bisect.bisect_right(starts, address) - 1
        return starts[i] if i >= 0 else None

    referrers = {start: set() for start in starts}
    for source, target in references:
        if (function := owner(target)) is not None and function != source:
            referrers[function].add(source)
    # Function pointers in data (vtables, tables of callbacks) are relocated by the loader.
    relocations = subprocess.run(
        ["objdump", "-R", module], capture_output=True, text=True, check=True
    ).stdout
    from_data = {
        owner(int(a, 16))
        for a in re.findall(r"R_X86_64_RELATIVE\s+\*ABS\*\+0x([0-9a-f]+)", relocations)
    }
    exported = set()
    for line in subprocess.run(
        ["nm", "-D", "--defined-only", module], capture_output=True, text=True, check=True
    ).stdout.splitlines():
        address, kind, *_ = line.split()
        if kind in "TW":
            exported.add(int(address, 16))

    fma_path = {s for s in starts if any(v in names[s] for v in VARIANTS)}
    unreferenced = set()
    changed = True
    while changed:
        changed = False
        for s in starts:
            if s in fma_path or s in unreferenced or s in from_data or s in exported:
                continue
            if not referrers[s]:
                if counts[s][1]:
                    unreferenced.add(s)
                    changed = True
            elif referrers[s] <= fma_path | unreferenced:
                fma_path.add(s)
                changed = True

    faults = [s for s in starts if counts[s][1] and s not in fma_path and s not in unreferenced]
    for s in faults:
        print(f"    {counts[s][0]} FMA, {counts[s][1]} AVX instructions in {short(names[s])}")
    if faults:
        fail("the portable path holds FMA or AVX instructions (listed above)")
    if not any(counts[s][0] for s in fma_path):
        fail("the FMA build of the spline loop holds no FMA instruction: is it built with -mfma?")
    avx2 = {s for s in starts if "with_avx2::" in names[s]}
    if fused := [s for s in avx2 if counts[s][0]]:
        fail(f"FMA instructions in the AVX2 build of the draws: {short(names[fused[0]])}")
    if not any(counts[s][1] for s in avx2):
        fail("the AVX2 build of the draws holds no AVX instruction")
    named = {s for s in starts if any(v in names[s] for v in VARIANTS)}
    avx = [s for s in starts if counts[s][1]]
    print(
        f"FMA instructions: {sum(counts[s][0] for s in starts)}, all in the FMA path; "
        f"AVX instructions: {sum(counts[s][1] for s in starts)}, in these {len(avx)} functions "
        f"and in none of the other {len(starts) - len(avx)}:"
    )
    for s in avx:
        kind = (
            ("FMA path" if "with_fma::" in names[s] else "AVX2 path")
            if s in named
            else "unreferenced"
            if s in unreferenced
            else "reached only from these"
        )
        print(f"    {counts[s][0]:3} FMA {counts[s][1]:3} AVX  {kind}: {short(names[s])}")


ELF_MACHINES = {"x86_64": "Advanced Micro Devices X86-64", "aarch64": "AArch64"}
A64_FMA = re.compile(r"\s[0-9a-f]+:\s+fn?m(add|sub)\s+d")


def fused_without_calls(module):
    """Where fused multiply-add is in the base instruction set (aarch64), std::fma is one
    instruction everywhere: no call to the C library's fma, and the spline uses the instruction."""
    listing = subprocess.run(
        ["objdump", "-d", "-C", "-w", "--no-show-raw-insn", module],
        capture_output=True,
        text=True,
        check=True,
    ).stdout
    if calls := re.findall(r".*<fmal?@plt>.*", listing):
        fail(f"calls to the library's fma: {calls[:3]}")
    total = len(A64_FMA.findall(listing))
    if not total:
        fail("no fused multiply-add instruction in the module")
    print(f"{total} fused multiply-add instructions inline, no call to the library's fma")


def short(name):
    """A demangled name with its long argument lists elided."""
    return re.sub(r"\([^()]{16,}\)", "(...)", name)


def smoke():
    """Import, the construction line (default and one thread), the four methods, a refusal."""
    line = re.compile(r"NIG is using: (\d+) Processors and (\d+) Threads\.")
    procs = os.process_cpu_count()
    for threads in (None, 1):
        env = {k: v for k, v in os.environ.items() if k != "OMP_NUM_THREADS"}
        if threads:
            env["OMP_NUM_THREADS"] = str(threads)
        out = subprocess.run(
            [sys.executable, "-c", "import nig; nig.NIG()"],
            env=env,
            capture_output=True,
            text=True,
            timeout=120,
            check=True,
        ).stdout
        m = line.fullmatch(out.rstrip("\n"))
        if not m or int(m[1]) != procs or int(m[2]) != (threads or procs):
            fail(f"construction line with OMP_NUM_THREADS={threads or 'unset'}: {out!r}")
        print(f"OMP_NUM_THREADS {threads or 'unset'}: {m[0]}")

    import math

    import numpy as np

    import nig

    # The construction line was checked above; here it would only interleave with the report.
    sys.stdout.flush()
    saved = os.dup(1)
    with open(os.devnull, "w") as devnull:
        os.dup2(devnull.fileno(), 1)
        d = nig.NIG(a=1.5, b=0.5, loc=0.0, scale=1.0)
    os.dup2(saved, 1)
    os.close(saved)
    # The density integrates to the distribution function (trapezoid rule, step 1e-3).
    x = np.linspace(-8.0, 2.0, 10001)
    area = float(np.sum((d.pdf(x)[1:] + d.pdf(x)[:-1]) / 2) * 1e-3)
    cdf = d.cdf(np.array([-8.0, 2.0]))
    q = np.array([0.001, 0.25, 0.5, 0.75, 0.999])
    roundtrip = d.cdf(d.ppf(q))
    z = np.array([-2.0, -0.5, 0.0, 0.5, 2.0])
    exact = d.ppf([0.5 * math.erfc(-v / math.sqrt(2)) for v in z])
    mapped = d.nig_values_from_normal_values(z)
    if abs(area - (cdf[1] - cdf[0])) > 1e-6:
        fail(f"pdf integrates to {area}, cdf difference {cdf[1] - cdf[0]}")
    if np.max(np.abs(roundtrip - q)) > 1e-9:
        fail(f"cdf(ppf(q)) = {roundtrip} for q = {q}")
    if np.max(np.abs(mapped - exact)) > 1e-6:
        fail(f"mapping {mapped} against ppf(norm_cdf(z)) {exact}")
    try:
        d.pdf(1.0)
    except RuntimeError as error:
        if str(error) != "Input should be a 1-D NumPy array":
            raise
    else:
        fail("a scalar was not refused")
    print(
        f"{nig.__file__}: pdf, cdf, ppf and nig_values_from_normal_values agree "
        "(integral, round trip, mapping), a scalar is refused"
    )


if __name__ == "__main__":
    command, *args = sys.argv[1:] or ["help"]
    commands = {"contents": contents, "flags": flags, "isa": isa, "smoke": smoke}
    if command not in commands:
        print(__doc__)
        sys.exit(2)
    commands[command](*args)
