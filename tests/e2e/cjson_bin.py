#!/usr/bin/python3
"""The JSON binary form of the page's documents: a type byte (0 null, 1 text,
2 number, 3 bool, 4 object, 5 array, 7 binary) and its payload, little-endian;
texts, binaries and member names as a 32-bit length and their bytes, objects
and arrays as a 32-bit count and their children."""
import struct

NULL, STRING, NUMBER, BOOL, OBJECT, ARRAY, BINARY = 0, 1, 2, 3, 4, 5, 7


def _run(data):
    return struct.pack("<I", len(data)) + data


def encode(value):
    """bytes of a Python value: None, str, int/float, bool, dict, list/tuple,
    bytes (a binary value)."""
    if value is None:
        return bytes([NULL])
    if isinstance(value, bool):
        return bytes([BOOL, 1 if value else 0])
    if isinstance(value, (int, float)):
        return bytes([NUMBER]) + struct.pack("<d", float(value))
    if isinstance(value, str):
        return bytes([STRING]) + _run(value.encode("utf-8"))
    if isinstance(value, (bytes, bytearray)):
        return bytes([BINARY]) + _run(bytes(value))
    if isinstance(value, dict):
        out = bytes([OBJECT]) + struct.pack("<I", len(value))
        for name, child in value.items():
            out += _run(name.encode("utf-8")) + encode(child)
        return out
    if isinstance(value, (list, tuple)):
        return bytes([ARRAY]) + struct.pack("<I", len(value)) + b"".join(encode(v) for v in value)
    raise TypeError("no binary form for %r" % (value,))


def decode(data, pos=0):
    """(value, position after it); binary values come back as bytes."""
    code = data[pos]
    pos += 1
    if code == NULL:
        return None, pos
    if code == BOOL:
        return data[pos] != 0, pos + 1
    if code == NUMBER:
        return struct.unpack_from("<d", data, pos)[0], pos + 8
    if code in (STRING, BINARY):
        (n,) = struct.unpack_from("<I", data, pos)
        pos += 4
        raw = bytes(data[pos:pos + n])
        if len(raw) != n:
            raise ValueError("run past the end")
        return (raw.decode("utf-8") if code == STRING else raw), pos + n
    if code in (OBJECT, ARRAY):
        (count,) = struct.unpack_from("<I", data, pos)
        pos += 4
        items = {} if code == OBJECT else []
        for _ in range(count):
            if code == OBJECT:
                (n,) = struct.unpack_from("<I", data, pos)
                name = bytes(data[pos + 4:pos + 4 + n]).decode("utf-8")
                pos += 4 + n
                items[name], pos = decode(data, pos)
            else:
                value, pos = decode(data, pos)
                items.append(value)
        return items, pos
    raise ValueError("type code %d" % code)


def decode_all(data):
    value, pos = decode(data)
    if pos != len(data):
        raise ValueError("%d bytes after the value" % (len(data) - pos))
    return value
