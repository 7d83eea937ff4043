"""Tags the wheel with the platform of the binaries it carries.

The package holds no compiled Python, so hatchling would call the wheel pure (py3-none-any). It
holds the binaries of exactly one platform: those of Linux x86-64 or arm64, static or needing no
glibc newer than 2.28, or those of Windows x64. The tag follows from the two files in
src/mcp_demo_server/bin: .exe files are Windows x64's, the others are told apart by the machine
that their ELF header names. A wheel with other files there, or with binaries of two platforms,
is refused.
"""

import os

from hatchling.builders.hooks.plugin.interface import BuildHookInterface

BINARIES = {"mcp-demo", "mcp-demo-http"}
# e_machine of a little-endian ELF file (the System V ABI's list): EM_X86_64 and EM_AARCH64.
ELF_MACHINES = {
    0x3E: "manylinux_2_28_x86_64",
    0xB7: "manylinux_2_28_aarch64",
}


def platform_tag(path):
    """The platform tag of one binary; None for a file that is no binary of a known platform."""
    if path.endswith(".exe"):
        return "win_amd64"
    with open(path, "rb") as binary:
        header = binary.read(20)
    # The magic number, then EI_DATA 1 (little-endian); e_machine is the half-word at offset 18.
    if len(header) < 20 or header[:4] != b"\x7fELF" or header[5] != 1:
        return None
    return ELF_MACHINES.get(int.from_bytes(header[18:20], "little"))


class PlatformTagHook(BuildHookInterface):
    PLUGIN_NAME = "custom"

    def initialize(self, version, build_data):
        if self.target_name != "wheel":
            return
        bin_dir = os.path.join(self.root, "src", "mcp_demo_server", "bin")
        files = sorted(os.listdir(bin_dir)) if os.path.isdir(bin_dir) else []
        names = {name.removesuffix(".exe") for name in files}
        tags = {platform_tag(os.path.join(bin_dir, name)) for name in files}
        if len(files) != len(BINARIES) or names != BINARIES or len(tags) != 1 or None in tags:
            raise RuntimeError(
                f"{bin_dir} must hold mcp-demo and mcp-demo-http of exactly one platform "
                f"(Linux x86-64 or arm64, or Windows x64 as .exe files); it holds {files}"
            )
        build_data["pure_python"] = False
        build_data["tag"] = f"py3-none-{tags.pop()}"
