"""Kinds of validation error (test stand-in)."""
from enum import Enum


class ValidationErrorType(Enum):
    missing = "missing"
    invalid = "invalid"
