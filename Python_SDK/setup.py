"""Builds the extension module SenvoraSDK from pySenvora3x.pyx.

    pip install --no-build-isolation .

(build isolation would download setuptools and Cython; Debian's
python3-setuptools and cython3 are used instead). Where libsenvora.so is
looked for: build_extension.py. The top-level setup.py builds this module
together with the senvora package.
"""
import os
import sys

from setuptools import setup

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from build_extension import BUILD_BASE, senvora_extensions  # noqa: E402

setup(ext_modules=senvora_extensions(HERE), options={"build": {"build_base": BUILD_BASE}})
