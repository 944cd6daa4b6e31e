"""``python -m vired_cli``: the same as the ``vired`` command."""

from vired_cli.main import main

raise SystemExit(main())
