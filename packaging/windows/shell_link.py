#!/usr/bin/env python3
"""Prints what a Windows shortcut (.lnk, the Shell Link format) points at:
target=, working_dir=, arguments=, icon= and icon_index=, one a line; a
field the link lacks is printed empty. Usage: shell_link.py FILE.lnk"""
import struct
import sys

HEADER_SIZE = 0x4C
LINK_CLSID = bytes.fromhex("0114020000000000c000000000000046")
HAS_ID_LIST, HAS_LINK_INFO, HAS_NAME, HAS_RELATIVE_PATH = 0x1, 0x2, 0x4, 0x8
HAS_WORKING_DIR, HAS_ARGUMENTS, HAS_ICON_LOCATION, IS_UNICODE = 0x10, 0x20, 0x40, 0x80
VOLUME_ID_AND_LOCAL_BASE_PATH = 0x1


def c_string(data, offset, unicode):
    if unicode:
        end = offset
        while data[end : end + 2] != b"\0\0":
            end += 2
        return data[offset:end].decode("utf-16-le")
    return data[offset : data.index(b"\0", offset)].decode("latin-1")


def parse(data):
    if len(data) < HEADER_SIZE or struct.unpack_from("<I", data)[0] != HEADER_SIZE or data[4:20] != LINK_CLSID:
        raise ValueError("not a Shell Link file")
    flags = struct.unpack_from("<I", data, 20)[0]
    icon_index = struct.unpack_from("<i", data, 56)[0]
    offset = HEADER_SIZE
    if flags & HAS_ID_LIST:
        offset += 2 + struct.unpack_from("<H", data, offset)[0]
    fields = {"target": "", "working_dir": "", "arguments": "", "icon": "", "icon_index": str(icon_index)}
    if flags & HAS_LINK_INFO:
        info = data[offset:]
        size, header_size, info_flags = struct.unpack_from("<III", info)
        local_base, _, suffix = struct.unpack_from("<III", info, 16)
        if info_flags & VOLUME_ID_AND_LOCAL_BASE_PATH:
            if header_size >= 0x24:
                local_base_unicode, suffix_unicode = struct.unpack_from("<II", info, 28)
                fields["target"] = c_string(info, local_base_unicode, True) + c_string(info, suffix_unicode, True)
            else:
                fields["target"] = c_string(info, local_base, False) + c_string(info, suffix, False)
        offset += size
    # The string data, in this order, each a count of characters and then
    # the characters.
    unit = 2 if flags & IS_UNICODE else 1
    for flag, name in ((HAS_NAME, "name"), (HAS_RELATIVE_PATH, "relative_path"), (HAS_WORKING_DIR, "working_dir"),
                       (HAS_ARGUMENTS, "arguments"), (HAS_ICON_LOCATION, "icon")):
        if flags & flag:
            count = struct.unpack_from("<H", data, offset)[0]
            raw = data[offset + 2 : offset + 2 + count * unit]
            # Some writers count the terminating null in.
            fields[name] = (raw.decode("utf-16-le") if unit == 2 else raw.decode("latin-1")).rstrip("\0")
            offset += 2 + count * unit
    return fields


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    with open(sys.argv[1], "rb") as link:
        fields = parse(link.read())
    for name in ("target", "working_dir", "arguments", "icon", "icon_index"):
        print(f"{name}={fields[name]}")


if __name__ == "__main__":
    main()
