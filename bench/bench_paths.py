"""Imported first by every bench script: the plain-Python twins are imported as
tests.reference.*, the host stand-in from host/, and an installed or staged
build earlier on the path wins."""

import os
import sys
import warnings

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
for _path in (ROOT, os.path.join(ROOT, "host")):
    if _path not in sys.path:
        sys.path.append(_path)
if HERE not in sys.path:
    sys.path.insert(0, HERE)

# Pyramid still imports pkg_resources; its deprecation notice is not ours.
warnings.filterwarnings("ignore", message="pkg_resources is deprecated", category=UserWarning)
