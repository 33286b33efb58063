"""
Quorvel C++/CUDA Mathematical Primitives — WST Engine
"""
from __future__ import annotations
import numpy
import numpy.typing
import typing
__all__: list[str] = ['JTFSConfig', 'WSTConfig', 'cuda_available', 'fingerprint', 'scattering_paths']
class WSTConfig:
    jtfs: bool
    def __init__(self, J: typing.SupportsInt | typing.SupportsIndex, Q: typing.SupportsInt | typing.SupportsIndex, depth: typing.SupportsInt | typing.SupportsIndex, jtfs: bool = False) -> None:
        ...
    @property
    def J(self) -> int:
        ...
    @J.setter
    def J(self, arg0: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
    @property
    def Q(self) -> int:
        ...
    @Q.setter
    def Q(self, arg0: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
    @property
    def depth(self) -> int:
        ...
    @depth.setter
    def depth(self, arg0: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
    @property
    def l1_norm_psi(self) -> float:
        ...
    @l1_norm_psi.setter
    def l1_norm_psi(self, arg0: typing.SupportsFloat | typing.SupportsIndex) -> None:
        ...
class JTFSConfig:
    def __init__(self, J_fr: typing.SupportsInt | typing.SupportsIndex, Q_fr: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
    @property
    def J_fr(self) -> int:
        ...
    @J_fr.setter
    def J_fr(self, arg0: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
    @property
    def Q_fr(self) -> int:
        ...
    @Q_fr.setter
    def Q_fr(self, arg0: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
def cuda_available() -> bool:
    """
    Return True if a CUDA device is accessible
    """
def fingerprint(arg0: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], arg1: WSTConfig) -> numpy.typing.NDArray[numpy.float32]:
    """
    Compute WST/JTFS fingerprint
    """
def scattering_paths(arg0: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], arg1: WSTConfig) -> list:
    """
    Return scattering paths as a list of arrays
    """
