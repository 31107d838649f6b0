"""What the module's last bits depend on, for the tests that compare them.

Boost.Math's default policy evaluates K1 of a double in long double. Where that is the x87
80-bit format (x86-64), the module keeps that policy for pdf and the fixed-window shapes.
Elsewhere long double is binary128 in software (aarch64 Linux, some 200 times slower) or plain
double (Apple arm64, Windows), and the module evaluates K1 in double: the same formulas, a few
ulp apart, and Boost's messages then name double.

The results recorded by earlier builds were made on x86-64 Linux with glibc, whose exp and erfc
they depend on as well; they hold to the bit there, with GCC or clang alike, and elsewhere are
compared at a stated tolerance.
"""

import platform
import sys

import numpy as np

X87 = platform.machine().lower() in {"x86_64", "amd64"} and np.finfo(np.longdouble).nmant == 63
RECORDED_BITS = X87 and sys.platform == "linux" and platform.libc_ver()[0] == "glibc"
# The type Boost names in its messages, and the significant digits it prints an argument with.
BESSEL_TYPE = "long double" if X87 else "double"
BESSEL_DIGITS = 21 if X87 else 17


def bessel_kn(text):
    """Boost's message for a domain error of K1 in the module's working precision."""
    function = f"boost::math::bessel_kn<{BESSEL_TYPE}>({BESSEL_TYPE},{BESSEL_TYPE})"
    return f"Error in function {function}: {text}"
