import numpy
import numpy.typing

class NIG:
    def __init__(
        self,
        a: float = 1.5,
        b: float = 0.5,
        loc: float = 0.0,
        scale: float = 1.0,
        spline_points: int = 200,
    ) -> None: ...
    def pdf(self, arg0: numpy.typing.ArrayLike, /) -> numpy.typing.NDArray[numpy.float64]: ...
    def cdf(self, arg0: numpy.typing.ArrayLike, /) -> numpy.typing.NDArray[numpy.float64]: ...
    def ppf(self, arg0: numpy.typing.ArrayLike, /) -> numpy.typing.NDArray[numpy.float64]: ...
    def nig_values_from_normal_values(
        self, arg0: numpy.typing.ArrayLike, /
    ) -> numpy.typing.NDArray[numpy.float64]: ...
