"""Builds the Python side of the SDK for pip: the extension SenvoraSDK and
the pure-Python package senvora (metadata in pyproject.toml).

    pip install --no-build-isolation .
"""
import os
import sys

from setuptools import setup

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "Python_SDK"))
from build_extension import BUILD_BASE, senvora_extensions  # noqa: E402

setup(ext_modules=senvora_extensions(HERE), options={"build": {"build_base": BUILD_BASE}})
