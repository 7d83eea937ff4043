"""python -m mcp_demo_server: the server over standard input and output."""

from mcp_demo_server import main

main()
