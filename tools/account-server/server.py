#!/usr/bin/python3
"""Starts the local account server: /usr/bin/python3 tools/account-server/server.py --help"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from accountserver.launcher import main  # noqa: E402

if __name__ == "__main__":
    sys.exit(main())
