"""Kelvarion: gradient boosting of small oblivious trees for insurance rating.

The compiled module `kelvarion._kelvarion` does all the work; this package re-exports its classes and
exception types.
"""

from ._kelvarion import (
    ExactnessError,
    InternalError,
    InvariantError,
    KelvarionError,
    SerializationError,
    _Booster,
    _Model,
    _MultiClassModel,
    _TableBank,
)

__all__ = [
    "KelvarionError",
    "InvariantError",
    "ExactnessError",
    "SerializationError",
    "InternalError",
    "_Booster",
    "_Model",
    "_MultiClassModel",
    "_TableBank",
]
