# setup: builds the vrjpeg extension through the project's own CMake files,
# so the codec's one source list and its per-file SIMD flags hold here too.
import os
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        if not os.path.isfile(os.path.join(ROOT, "CMakeLists.txt")):
            sys.exit("vrjpeg: build from the project's tree (python/ inside the vrjpeg40 sources)")
        build = os.path.abspath(os.path.join(self.build_temp, "cmake"))
        subprocess.check_call([
            "cmake", "-S", ROOT, "-B", build,
            "-DCMAKE_BUILD_TYPE=Release",
            "-DVRJ_BUILD_PYTHON=ON",
            "-DVRJ_BUILD_TESTS=OFF",
            "-DVRJ_BUILD_BENCH=OFF",
            "-DVRJ_BUILD_TOOLS=OFF",
            "-DPYTHON_EXECUTABLE=" + sys.executable,
        ])
        jobs = []
        if "CMAKE_BUILD_PARALLEL_LEVEL" not in os.environ:
            jobs = ["-j", str(min(os.cpu_count() or 1, 8))]
        subprocess.check_call(["cmake", "--build", build, "--target", "vrjpeg_python"] + jobs)
        built = os.path.join(build, "python", "vrjpeg")
        name = [f for f in os.listdir(built) if f.startswith("_vrjpeg") and f.endswith(".so")]
        if len(name) != 1:
            sys.exit("vrjpeg: the build made no single _vrjpeg module in " + built)
        target = self.get_ext_fullpath(ext.name)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copyfile(os.path.join(built, name[0]), target)


setup(
    ext_modules=[Extension("vrjpeg._vrjpeg", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
)
