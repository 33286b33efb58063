"""
The complex band outputs of the Quorvel engine's filter bank
"""
from __future__ import annotations
import numpy
import numpy.typing
import typing
__all__: list[str] = ['band_outputs']
def band_outputs(x: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], J: typing.SupportsInt | typing.SupportsIndex, Q: typing.SupportsInt | typing.SupportsIndex) -> numpy.typing.NDArray[numpy.complex64]:
    """
    The complex outputs of every band of the bank (J, Q) for one signal (1-D, result
    (J*Q, n)) or a batch (2-D, result (rows, J*Q, n)): complex64, the values whose
    moduli one layer of fingerprint with that band returns.
    """
