"""The SenvoraSDK extension for setuptools, shared by Python_SDK/setup.py
(the module alone) and the top-level setup.py (the module and the senvora
package).

The module is compiled against the headers in c_source and linked with
libsenvora.so, looked for in this order:
  1. the directory in the environment variable SENVORA_LIB_DIR;
  2. a CMake build of this tree (build/c_source);
  3. the system library path (an installed libsenvora, e.g. /usr/local/lib).
For 1 and 2 the directory is also recorded as the module's run-time search
path, so the module finds the library without LD_LIBRARY_PATH.
"""
import os

from setuptools import Extension
from Cython.Build import cythonize

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
SOURCE = os.path.join(ROOT, "c_source")


# Where the generated C++ and setuptools' build files go: a directory of
# their own, apart from the sources and from CMake's build trees (the
# environment variable SENVORA_PIP_BUILD_DIR chooses another).
BUILD_BASE = os.environ.get("SENVORA_PIP_BUILD_DIR", "build-pip")


def senvora_extensions(setup_dir):
    """The cythonized SenvoraSDK extension, its source given relative to
    setup_dir (the directory of the setup.py that builds it); the generated
    C++ goes to BUILD_BASE under setup_dir."""
    include_dirs = [SOURCE, os.path.join(SOURCE, "senvora_controller", "inc")]
    if not os.path.isfile(os.path.join(SOURCE, "SenvoraLib.h")):
        # Outside the source tree: use installed headers.
        include_dirs = ["/usr/local/include/senvora", "/usr/include/senvora"]
    library_dirs = []
    lib_dir = os.environ.get("SENVORA_LIB_DIR")
    if not lib_dir:
        built = os.path.join(ROOT, "build", "c_source")
        if os.path.exists(os.path.join(built, "libsenvora.so")):
            lib_dir = os.path.abspath(built)
    if lib_dir:
        library_dirs = [lib_dir]
    source = os.path.relpath(os.path.join(HERE, "pySenvora3x.pyx"), setup_dir)
    extension = Extension(
        "SenvoraSDK",
        sources=[source],
        include_dirs=include_dirs,
        libraries=["senvora"],
        library_dirs=library_dirs,
        runtime_library_dirs=library_dirs,
        language="c++",
        extra_compile_args=["-std=c++17"],
    )
    return cythonize([extension], include_path=[HERE], language_level=3, quiet=True,
                     build_dir=os.path.join(BUILD_BASE, "cython"))
