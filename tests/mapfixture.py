"""A plain writer of block-list maps for test fixtures.

A map is a 1024-byte first-level table (256 little-endian int32 entries, one per
first octet), 1024-byte second-level tables and 8192-byte bitmaps (one bit per
address of a /16, most significant bit of each byte first). An entry of -1 lists
its whole block, 0 nothing, anything else is the offset of the next piece.
"""
import ipaddress
import struct


def map_bytes(networks):
    """Returns the bytes of a map listing the given networks (texts or objects)."""
    full8, full16, bits = set(), set(), {}
    for net in networks:
        net = ipaddress.IPv4Network(net, strict=False)
        first, last = int(net.network_address), int(net.broadcast_address)
        addr = first
        while addr <= last:
            if addr & 0xFFFFFF == 0 and addr + 0xFFFFFF <= last:
                full8.add(addr >> 24)
                addr += 1 << 24
            elif addr & 0xFFFF == 0 and addr + 0xFFFF <= last:
                full16.add(addr >> 16)
                addr += 1 << 16
            else:
                bits.setdefault(addr >> 16, bytearray(8192))[(addr & 0xFFFF) >> 3] |= 0x80 >> (addr & 7)
                addr += 1
    out = bytearray(1024)
    for a in range(256):
        if a in full8:
            out[4 * a:4 * a + 4] = struct.pack("<i", -1)
            continue
        subs = [b for b in range(256) if (a << 8 | b) in full16 or (a << 8 | b) in bits]
        if not subs:
            continue
        table_at = len(out)
        out[4 * a:4 * a + 4] = struct.pack("<i", table_at)
        out += bytearray(1024)
        for b in subs:
            key = a << 8 | b
            if key in full16:
                value = -1
            else:
                value = len(out)
                out += bits[key]
            out[table_at + 4 * b:table_at + 4 * b + 4] = struct.pack("<i", value)
    return bytes(out)


def addr(dotted):
    """The 32-bit number of a dotted address, first octet most significant."""
    a, b, c, d = (int(x) for x in dotted.split("."))
    return a << 24 | b << 16 | c << 8 | d


def dotted(n):
    return "%d.%d.%d.%d" % (n >> 24, (n >> 16) & 255, (n >> 8) & 255, n & 255)


def listed(m, a):
    """Looks the address number a up in the map bytes m, following the format step by step."""
    entry = struct.unpack_from("<i", m, 4 * (a >> 24))[0]
    if entry in (-1, 0):
        return entry == -1
    entry = struct.unpack_from("<i", m, entry + 4 * ((a >> 16) & 255))[0]
    if entry in (-1, 0):
        return entry == -1
    n = a & 0xFFFF
    return bool(m[entry + n // 8] & (0x80 >> (n % 8)))


def write_map(path, networks):
    with open(path, "wb") as f:
        f.write(map_bytes(networks))


if __name__ == "__main__":
    import sys
    write_map(sys.argv[1], sys.argv[2:])
