"""Tags the wheel with the platform of the binaries it carries.

The package holds no compiled Python, so hatchling would call the wheel pure (py3-none-any). It
holds the binaries of exactly one platform: those of Linux x86-64, static or needing no glibc newer
than 2.28, or those of Windows x64. The tag follows from which binaries are in
src/mcp_demo_server/bin, and a wheel with none, or with both kinds, is refused.
"""

import os

from hatchling.builders.hooks.plugin.interface import BuildHookInterface

BINARIES = ("mcp-demo", "mcp-demo-http")
PLATFORMS = {
    "": "manylinux_2_28_x86_64",
    ".exe": "win_amd64",
}


class PlatformTagHook(BuildHookInterface):
    PLUGIN_NAME = "custom"

    def initialize(self, version, build_data):
        if self.target_name != "wheel":
            return
        bin_dir = os.path.join(self.root, "src", "mcp_demo_server", "bin")
        found = [
            suffix
            for suffix in PLATFORMS
            if all(os.path.isfile(os.path.join(bin_dir, name + suffix)) for name in BINARIES)
        ]
        if len(found) != 1:
            raise RuntimeError(
                f"{bin_dir} must hold mcp-demo and mcp-demo-http of exactly one platform "
                "(either without a suffix, for Linux, or as .exe, for Windows)"
            )
        build_data["pure_python"] = False
        build_data["tag"] = f"py3-none-{PLATFORMS[found[0]]}"
