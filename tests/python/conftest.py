"""Shared fixtures of the SenvoraSDK tests."""
import os
import sys

import pytest

import SenvoraSDK  # noqa: F401  (imported first: every test file uses it)
