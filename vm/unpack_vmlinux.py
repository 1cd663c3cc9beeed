"""unpack_vmlinux.py VMLINUZ OUT: writes the kernel ELF inside a compressed
x86 kernel image (bzImage) to OUT, so that QEMU can boot it directly (PVH)
without running the firmware and the decompressor under emulation."""
import lzma
import sys
import zlib

data = open(sys.argv[1], "rb").read()
elf = None
xz = data.find(b"\xfd7zXZ\x00")
if xz >= 0:
    elf = lzma.LZMADecompressor(format=lzma.FORMAT_XZ).decompress(data[xz:])
else:
    gz = data.find(b"\x1f\x8b\x08")
    if gz >= 0:
        elf = zlib.decompressobj(16 + zlib.MAX_WBITS).decompress(data[gz:])
if not elf or elf[:4] != b"\x7fELF":
    sys.exit("unpack_vmlinux: no xz or gzip kernel ELF found in " + sys.argv[1])
open(sys.argv[2], "wb").write(elf)
