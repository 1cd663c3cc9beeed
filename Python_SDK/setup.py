"""Builds the extension module SenvoraSDK from pySenvora3x.pyx.

    pip install --no-build-isolation .

(build isolation would download setuptools and Cython; Debian's
python3-setuptools and cython3 are used instead).

The module is compiled against the headers in ../c_source and linked with
libsenvora.so, looked for in this order:
  1. the directory in the environment variable SENVORA_LIB_DIR;
  2. a CMake build of this tree (../build/c_source);
  3. the system library path (an installed libsenvora, e.g. /usr/local/lib).
For 1 and 2 the directory is also recorded as the module's run-time search
path, so the module finds the library without LD_LIBRARY_PATH.
"""
import os

from setuptools import Extension, setup
from Cython.Build import cythonize

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.join(HERE, "..", "c_source")

include_dirs = [SOURCE, os.path.join(SOURCE, "senvora_controller", "inc")]
if not os.path.isfile(os.path.join(SOURCE, "SenvoraLib.h")):
    # Outside the source tree: use installed headers.
    include_dirs = ["/usr/local/include/senvora", "/usr/include/senvora"]

library_dirs = []
lib_dir = os.environ.get("SENVORA_LIB_DIR")
if not lib_dir:
    built = os.path.join(HERE, "..", "build", "c_source")
    if os.path.exists(os.path.join(built, "libsenvora.so")):
        lib_dir = os.path.abspath(built)
if lib_dir:
    library_dirs = [lib_dir]

extension = Extension(
    "SenvoraSDK",
    sources=["pySenvora3x.pyx"],
    include_dirs=include_dirs,
    libraries=["senvora"],
    library_dirs=library_dirs,
    runtime_library_dirs=library_dirs,
    language="c++",
    extra_compile_args=["-std=c++17"],
)

setup(
    ext_modules=cythonize([extension], include_path=[HERE], language_level=3, quiet=True),
)
