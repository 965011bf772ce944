"""The build backend of `pip install .`: builds the CMake target kestrel_python and packs
build/python/kestrel into a wheel. It needs nothing from the network.

KESTREL_BUILD_DIR names the CMake build folder to use (default: build/pip in the checkout); an
existing configured build is reused, so a second install rebuilds nothing.
"""

import base64
import hashlib
import os
import subprocess
import sys
import sysconfig
import zipfile

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
NAME = "kestrel"
VERSION = "0.1.0"


def _tag():
    interpreter = "cp%d%d" % sys.version_info[:2]
    platform = sysconfig.get_platform().replace("-", "_").replace(".", "_")
    return "%s-%s-%s" % (interpreter, interpreter, platform)


def _build():
    build = os.environ.get("KESTREL_BUILD_DIR", os.path.join(ROOT, "build", "pip"))
    if not os.path.exists(os.path.join(build, "CMakeCache.txt")):
        subprocess.run(["cmake", "-S", ROOT, "-B", build, "-G", "Ninja",
                        "-DCMAKE_BUILD_TYPE=RelWithDebInfo", "-DPython_EXECUTABLE=" + sys.executable,
                        "-DKESTREL_BUILD_PYTHON=ON", "-DKESTREL_BUILD_OCTAVE=OFF"], check=True)
    subprocess.run(["cmake", "--build", build, "--target", "kestrel_python"], check=True)
    return os.path.join(build, "python", NAME)


def _metadata():
    return ("Metadata-Version: 2.1\nName: %s\nVersion: %s\nSummary: Riemannian optimisation of "
            "the Brockett cost on the Stiefel manifold\nRequires-Dist: numpy\n" % (NAME, VERSION))


def _record_line(path, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return "%s,sha256=%s,%d" % (path, digest, len(data))


def get_requires_for_build_wheel(config_settings=None):
    return []


def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):
    info = "%s-%s.dist-info" % (NAME, VERSION)
    os.makedirs(os.path.join(metadata_directory, info), exist_ok=True)
    with open(os.path.join(metadata_directory, info, "METADATA"), "w") as out:
        out.write(_metadata())
    return info


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    package = _build()
    info = "%s-%s.dist-info" % (NAME, VERSION)
    wheel = "%s-%s-%s.whl" % (NAME, VERSION, _tag())
    files = {}
    for entry in sorted(os.listdir(package)):
        if entry == "__init__.py" or (entry.startswith("_kestrel.") and entry.endswith(".so")):
            with open(os.path.join(package, entry), "rb") as source:
                files["%s/%s" % (NAME, entry)] = source.read()
    files[info + "/METADATA"] = _metadata().encode()
    files[info + "/WHEEL"] = ("Wheel-Version: 1.0\nGenerator: kestrel_build\nRoot-Is-Purelib: "
                              "false\nTag: %s\n" % _tag()).encode()
    record = [_record_line(path, data) for path, data in files.items()]
    record.append(info + "/RECORD,,")
    files[info + "/RECORD"] = ("\n".join(record) + "\n").encode()
    with zipfile.ZipFile(os.path.join(wheel_directory, wheel), "w", zipfile.ZIP_DEFLATED) as out:
        for path, data in files.items():
            out.writestr(path, data)
    return wheel
