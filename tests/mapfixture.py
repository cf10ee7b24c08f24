"""A plain writer and reader of block-list maps for test fixtures.

A map is a 1024-byte first-level table (256 little-endian int32 entries, one per
first octet), 1024-byte second-level tables and 8192-byte bitmaps (one bit per
address of a /16, most significant bit of each byte first). An entry of -1 lists
its whole block, 0 nothing, anything else is the offset of the next piece.

IPv6 addresses, when a map lists any, go into a part after that structure: N
ranges of 32 bytes (first and last address, 16 bytes each in network byte order),
sorted, disjoint and merged where they meet; then one fence of 16 bytes per block of
B ranges, the first address of the block; then a 40-byte trailer that ends the file:
b"KELVARN6", version 1 (u32), B (u32), the part's offset P (u64), its length L (u64)
and N (u64), all little-endian.
"""
import bisect
import ipaddress
import struct

TRAILER = struct.Struct("<8sIIQQQ")
MAGIC = b"KELVARN6"
TOP6 = (1 << 128) - 1


def map_bytes(networks, block_ranges=64):
    """Returns the bytes of a map listing the given networks (texts or objects, of
    either family). IPv6 ones go into the IPv6 part, block_ranges ranges per block."""
    full8, full16, bits = set(), set(), {}
    six = []
    for net in networks:
        net = ipaddress.ip_network(net, strict=False)
        if net.version == 6:
            six.append((int(net.network_address), int(net.broadcast_address)))
            continue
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
    if six:
        out += part6_bytes(six, len(out), block_ranges)
    return bytes(out)


def merge6(ranges):
    """The inclusive (first, last) number ranges as sorted, disjoint ranges, merged
    where they overlap or meet."""
    out = []
    for first, last in sorted(ranges):
        if out and first <= out[-1][1] + 1:
            out[-1][1] = max(out[-1][1], last)
        else:
            out.append([first, last])
    return [(f, l) for f, l in out]


def part6_bytes(ranges, offset, block_ranges=64):
    """The IPv6 part of the (first, last) number ranges and its trailer, for a part
    that begins at offset in the file."""
    merged = merge6(ranges)
    body = bytearray()
    for first, last in merged:
        body += first.to_bytes(16, "big") + last.to_bytes(16, "big")
    for j in range(0, len(merged), block_ranges):
        body += merged[j][0].to_bytes(16, "big")
    return bytes(body) + TRAILER.pack(MAGIC, 1, block_ranges, offset, len(body), len(merged))


def trailer6(m):
    """The trailer's (version, B, P, L, N), or None when the map has none."""
    if len(m) < 1024 + TRAILER.size or m[-TRAILER.size:][:8] != MAGIC:
        return None
    return TRAILER.unpack(m[-TRAILER.size:])[1:]


def listed6(m, a):
    """Looks the IPv6 address number a up in the map bytes m, step by step: True, False,
    or None when the part does not fit the file."""
    t = trailer6(m)
    if t is None:
        return False
    version, per, part, length, n = t
    fences = -(-n // per) if per else 0
    if (version != 1 or per == 0 or n == 0 or part < 1024
            or part + length + TRAILER.size != len(m) or length != 32 * n + 16 * fences):
        return None
    at = part + 32 * n
    fence = [int.from_bytes(m[at + 16 * j:at + 16 * j + 16], "big") for j in range(fences)]
    j = bisect.bisect_right(fence, a) - 1
    if j < 0:
        return False
    block = range(j * per, min(n, (j + 1) * per))
    firsts = [int.from_bytes(m[part + 32 * r:part + 32 * r + 16], "big") for r in block]
    if firsts[0] != fence[j]:
        return None
    r = block[bisect.bisect_right(firsts, a) - 1]
    last = int.from_bytes(m[part + 32 * r + 16:part + 32 * r + 32], "big")
    if firsts[r - block[0]] > last:
        return None
    return a <= last


def ranges6(m):
    """The IPv6 ranges of the map bytes m, as (first, last) numbers, in file order."""
    t = trailer6(m)
    if t is None:
        return []
    _, _, part, _, n = t
    return [(int.from_bytes(m[part + 32 * i:part + 32 * i + 16], "big"),
             int.from_bytes(m[part + 32 * i + 16:part + 32 * i + 32], "big")) for i in range(n)]


def ipv4_part(m):
    """The IPv4 structure of the map bytes m: all of them, or those before the IPv6 part."""
    t = trailer6(m)
    return m if t is None else m[:t[2]]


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
