// Loaded with `node --require` (through NODE_OPTIONS, so that npx's own node loads it too): Node
// on Linux x86-64 passes for Node on Linux arm64, and the arm64 programs it starts run under qemu's
// user-mode emulator. The npm launcher then picks the arm64 package and runs its binaries as it
// does on an arm64 machine.
'use strict';

const childProcess = require('node:child_process');
const fs = require('node:fs');

Object.defineProperty(process, 'arch', { value: 'arm64' });

// Whether a file is an ELF program for AArch64: the magic number, and e_machine 183 (EM_AARCH64)
// at offset 18, little-endian.
function isArm64(file) {
  let fd;
  try {
    fd = fs.openSync(file, 'r');
    const header = Buffer.alloc(20);
    return fs.readSync(fd, header, 0, 20, 0) === 20 && header.readUInt32BE(0) === 0x7f454c46 &&
      header.readUInt16LE(18) === 183;
  } catch {
    return false;
  } finally {
    if (fd !== undefined) fs.closeSync(fd);
  }
}

const { spawn } = childProcess;
childProcess.spawn = function spawnUnderQemu(command, args, options) {
  if (Array.isArray(args) && isArm64(command)) {
    return spawn.call(this, 'qemu-aarch64-static', [command, ...args], options);
  }
  return spawn.apply(this, arguments);
};
