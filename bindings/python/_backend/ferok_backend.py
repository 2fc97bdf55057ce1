"""ferok_backend: the package's own build backend (PEP 517 and PEP 660),
written with the standard library alone.

The package is pure Python (ctypes over the installed library), so its
wheel is a zip of ferok_plugin/ and its metadata. Building it needs no
setuptools, no wheel package and no download: pip installs it offline from
any fresh virtual environment, with or without build isolation.
"""
import ast
import base64
import hashlib
import io
import os
import tarfile
import zipfile

NAME = "ferok-plugin"
DIST = "ferok_plugin"
HERE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PACKAGE = os.path.join(HERE, DIST)
SUMMARY = "Check ferok plugin manifests and publisher key challenges, through the installed libferok-plugin"
TAG = "py3-none-any"


def _version() -> str:
    # __version__ of the package is the one version of the distribution.
    with open(os.path.join(PACKAGE, "__init__.py"), encoding="utf-8") as f:
        tree = ast.parse(f.read())
    for node in tree.body:
        if isinstance(node, ast.Assign) and any(getattr(t, "id", None) == "__version__" for t in node.targets):
            return ast.literal_eval(node.value)
    raise RuntimeError("ferok_plugin/__init__.py has no __version__")


def _metadata() -> bytes:
    with open(os.path.join(HERE, "README.md"), encoding="utf-8") as f:
        readme = f.read()
    head = [
        "Metadata-Version: 2.1",
        f"Name: {NAME}",
        f"Version: {_version()}",
        f"Summary: {SUMMARY}",
        "License: not yet licensed",
        "Classifier: Typing :: Typed",
        "Requires-Python: >=3.9",
        "Description-Content-Type: text/markdown",
    ]
    return ("\n".join(head) + "\n\n" + readme).encode("utf-8")


def _package_files():
    """(path in the wheel, bytes) of every file of the package."""
    for name in sorted(os.listdir(PACKAGE)):
        if name.endswith(".py") or name == "py.typed":
            with open(os.path.join(PACKAGE, name), "rb") as f:
                yield f"{DIST}/{name}", f.read()


def _wheel(directory: str, files) -> str:
    info = f"{DIST}-{_version()}.dist-info"
    files = list(files) + [
        (f"{info}/METADATA", _metadata()),
        (f"{info}/WHEEL", f"Wheel-Version: 1.0\nGenerator: ferok_backend\nRoot-Is-Purelib: true\nTag: {TAG}\n"
         .encode()),
    ]
    record = []
    for path, data in files:
        digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
        record.append(f"{path},sha256={digest},{len(data)}")
    record.append(f"{info}/RECORD,,")
    files.append((f"{info}/RECORD", ("\n".join(record) + "\n").encode()))
    name = f"{DIST}-{_version()}-{TAG}.whl"
    with zipfile.ZipFile(os.path.join(directory, name), "w", zipfile.ZIP_DEFLATED) as z:
        for path, data in files:
            entry = zipfile.ZipInfo(path, date_time=(1980, 1, 1, 0, 0, 0))
            entry.external_attr = 0o644 << 16
            entry.compress_type = zipfile.ZIP_DEFLATED
            z.writestr(entry, data)
    return name


def get_requires_for_build_wheel(config_settings=None):
    return []


def get_requires_for_build_sdist(config_settings=None):
    return []


def get_requires_for_build_editable(config_settings=None):
    return []


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    return _wheel(wheel_directory, _package_files())


def build_editable(wheel_directory, config_settings=None, metadata_directory=None):
    # A path file: the installed package is the source folder itself.
    return _wheel(wheel_directory, [(f"{DIST}.pth", (HERE + "\n").encode())])


def build_sdist(sdist_directory, config_settings=None):
    root = f"{DIST}-{_version()}"
    name = f"{root}.tar.gz"
    with tarfile.open(os.path.join(sdist_directory, name), "w:gz", format=tarfile.PAX_FORMAT) as t:
        def add(path: str, data: bytes):
            entry = tarfile.TarInfo(f"{root}/{path}")
            entry.size = len(data)
            entry.mode = 0o644
            t.addfile(entry, io.BytesIO(data))
        add("PKG-INFO", _metadata())
        for rel in ("pyproject.toml", "README.md", "_backend/ferok_backend.py"):
            with open(os.path.join(HERE, rel), "rb") as f:
                add(rel, f.read())
        for path, data in _package_files():
            add(path, data)
    return name
