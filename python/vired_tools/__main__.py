"""``python -m vired_tools``: the same as the ``vired`` command."""

from vired_tools.cli.main import main

raise SystemExit(main())
