#!/usr/bin/env python3
"""Writes the seed inputs of the fuzz targets into corpus/<target>/.
Run it again after changing a seed; the outputs are committed."""
import os
import random
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
SUBSTITUTES = "~%+./:=]^_"
rng = random.Random(614)


def scramble(text: bytes) -> bytes:
    out = []
    for byte in text:
        r = rng.randint(1, 9)
        number = str(byte - r)
        out.append(SUBSTITUTES[r] + "@" + "".join(SUBSTITUTES[int(d)] if d.isdigit() else d for d in number) + "$")
    return "".join(out).encode()


def write(target, name, data):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    total = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return (~total) & 0xFFFF


def tcp(payload, sport=40000, dport=80, seq=1000):
    return struct.pack("!HHIIBBHHH", sport, dport, seq, 0, 5 << 4, 0x18, 65535, 0, 0) + payload


def udp(payload, sport=40000, dport=443):
    return struct.pack("!HHHH", sport, dport, 8 + len(payload), 0) + payload


def ipv4(segment, protocol=6):
    header = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(segment), 1, 0x4000, 64, protocol, 0,
                         bytes([127, 0, 0, 1]), bytes([127, 0, 0, 1]))
    header = header[:10] + struct.pack("!H", checksum(header)) + header[12:]
    return header + segment


def ipv6(segment, hop_by_hop=False, protocol=6):
    next_header = 0 if hop_by_hop else protocol
    extension = bytes([protocol, 0, 1, 4, 0, 0, 0, 0]) if hop_by_hop else b""
    header = struct.pack("!IHBB16s16s", 6 << 28, len(extension) + len(segment), next_header, 64,
                         bytes(15) + b"\1", bytes(15) + b"\1")
    return header + extension + segment


def frames(*packets, step=10):
    return b"".join(struct.pack("!HB", len(p), step) + p for p in packets)


def client_hello(name):
    sni = b""
    if name:
        entry = b"\0" + struct.pack("!H", len(name)) + name
        sni_list = struct.pack("!H", len(entry)) + entry
        sni = struct.pack("!HH", 0, len(sni_list)) + sni_list
    extensions = sni + struct.pack("!HH", 0x000a, 4) + b"\0\2\0\x1d"
    body = b"\3\3" + bytes(range(32)) + b"\0" + b"\0\2\x13\1" + b"\1\0" + struct.pack("!H", len(extensions)) + extensions
    message = b"\1" + struct.pack("!I", len(body))[1:] + body
    return b"\x16\3\1" + struct.pack("!H", len(message)) + message


def main():
    get = lambda path, host: b"GET " + path + b" HTTP/1.1\r\nHost: " + host + b"\r\nAccept: */*\r\n\r\n"
    requests = {
        "black": get(b"/", b"black.test"),
        "ad_path": get(b"/ADS/banner.gif?x=1", b"plain.test"),
        "site_wildcard": get(b"/index.html", b"img.wild.test:8080"),
        "white": get(b"/ads/x.gif", b"WHITE.test"),
        "post": b"POST /ads/ HTTP/1.1\r\nhost:site.test\r\nContent-Length: 0\r\n\r\n",
        "tls_text": b"TLS\r\nHost: evil.com\r\n\r\n",
        "two_hosts": b"GET /a HTTP/1.0\r\nHost:\r\nHost: site.test\r\n\r\n",
        "forwarded_host": b"GET / HTTP/1.1\r\nX-Forwarded-Host: plain.test\r\nHost:\tsite.test.:81 \r\n\r\n",
        "escaped_path": get(b"/%61ds/%2Fx%2561%7e.gif", b"[::1]:8080"),
        "control_bytes": get(b"/ads/\x1b[2J\xc2\x9b\x9b" + b"a" * 1200, b"plain.test."),
    }
    for name, data in requests.items():
        write("fuzz_http_request", name, data)

    write("fuzz_codec_decode", "entries", scramble(b"www.example.com") + b"\r\n" + scramble("中文.example".encode("gbk")))
    write("fuzz_codec_decode", "damaged", scramble(b"abc")[:-3] + b"x@@1$" + scramble(b"def"))
    write("fuzz_codec_decode", "plain_digits", b"1@97$2@-1$3@99$")

    def database(date, sites, patterns):
        return scramble(date) + b"quenmira" + scramble(sites) + b"quenmira" + scramble(patterns)
    write("fuzz_signature_database", "good", database(b"2026-05-01", b"evil.com|*.bad.net|x.com|", b"/ads/$banner$.gif?"))
    write("fuzz_signature_database", "no_com", database(b"2026-05-01", b"evil.net|", b"/ads/"))
    write("fuzz_signature_database", "bad_date", database(b"2026/05/01", b"evil.com|", b"/ads/"))
    write("fuzz_signature_database", "four_sections", database(b"2026-05-01", b"a.com|", b"/x/") + b"quenmira" + scramble(b"y"))

    write("fuzz_list_file", "two_lists", b"".join(scramble(e) + b"\r\n" for e in [b"a.com", b"b.example", b"a.com"]))
    write("fuzz_list_file", "no_last_break", scramble(b"x.test") + b"\r\n\r\n" + scramble(b"y.test"))

    fixtures = os.path.join(HERE, "..", "platform", "packet", "fixtures")
    for name in ("client_hello_sni.bin", "client_hello_no_sni.bin"):
        path = os.path.join(fixtures, name)
        if os.path.exists(path):
            with open(path, "rb") as f:
                write("fuzz_client_hello", name[:-4], f.read())
    hello = client_hello(b"img.wild.test")
    write("fuzz_client_hello", "built", hello)
    split = hello[:5] + hello[5:40]
    two_records = b"\x16\3\1" + struct.pack("!H", 40) + hello[5:45] + b"\x16\3\1" + struct.pack("!H", len(hello) - 45) + hello[45:]
    write("fuzz_client_hello", "two_records", two_records)

    write("fuzz_packet_text", "ipv4_get", frames(ipv4(tcp(get(b"/ads/a.gif", b"plain.test")))))
    write("fuzz_packet_text", "ipv6_get", frames(ipv6(tcp(get(b"/", b"black.test")), hop_by_hop=True)))
    write("fuzz_packet_text", "hello_in_two_segments",
          frames(ipv4(tcp(hello[:30], dport=443, seq=5)), ipv4(tcp(b"", dport=443, seq=35)),
                 ipv4(tcp(hello[30:], dport=443, seq=35))))
    write("fuzz_packet_text", "hello_timeout",
          frames(ipv6(tcp(hello[:50], dport=443)), ipv6(tcp(hello[:50], sport=40001, dport=443)), step=250))
    long_get = get(b"/adframe.gif?q=" + b"q" * 3000, b"plain.test")
    write("fuzz_packet_text", "head_in_three_segments",
          frames(ipv4(tcp(long_get[:1448], seq=9)), ipv4(tcp(long_get[1448:2896], seq=9 + 1448)),
                 ipv4(tcp(long_get[2896:], seq=9 + 2896))))
    initial = b"\xc0\0\0\0\1\x08" + bytes(1194)
    write("fuzz_packet_text", "udp_datagrams",
          frames(ipv4(udp(initial), protocol=17), ipv6(udp(initial), hop_by_hop=True, protocol=17),
                 ipv4(udp(b"quic"), protocol=17)))
    del split

    def cuts(*places):
        return bytes([len(places)]) + b"".join(struct.pack("!H", p) for p in places)
    write("fuzz_request_reassembly", "head_in_three", cuts(20, 0x8000 | 1500) + long_get)
    write("fuzz_request_reassembly", "hello_in_two", cuts(100) + hello)
    write("fuzz_request_reassembly", "post_with_body", cuts(30) + b"POST /f HTTP/1.1\r\nHost: a\r\n\r\nbody")

    def dns_name(*labels):
        return b"".join(bytes([len(label)]) + label for label in labels) + b"\0"

    def dns_query(qid, questions, additional=b"", count=0, flags=0x0100):
        header = struct.pack("!HHHHHH", qid, flags, len(questions), 0, 0, count)
        return header + b"".join(name + struct.pack("!HH", qtype, qclass) for name, qtype, qclass in questions) + additional

    opt = b"\0" + struct.pack("!HHBBHH", 41, 1232, 0, 0, 0x8000, 12) + struct.pack("!HH", 10, 8) + b"cookie!!"
    for name in ("dns_glibc_a.bin", "dns_glibc_aaaa.bin"):
        with open(os.path.join(fixtures, name), "rb") as f:
            write("fuzz_dns_question", name[:-4], f.read())
    dns_seeds = {
        "mixed_case_opt": dns_query(0xbeef, [(dns_name(b"WwW", b"ExAmPle", b"CoM"), 28, 1)], opt, 1),
        "compressed_pair": dns_query(2, [(dns_name(b"ads", b"example", b"com"), 1, 1),
                                         (b"\3img\xc0\x10", 65, 1)]),
        "idn_cd_any": dns_query(3, [(dns_name(b"XN--bcher-kva", b"example"), 1, 255)], flags=0x0110),
        "pointer_loop": dns_query(4, [(b"\1a\xc0\x0c", 1, 1)]),
        "pointer_out_of_range": dns_query(5, [(b"\1a\xff\xff", 1, 1)]),
        "pointer_runs_on": dns_query(7, [(b"\3\x10bc\0", 1, 1), (b"\xc0\x0d", 1, 1)]) + bytes(4),
        "truncated": dns_query(6, [(dns_name(b"example", b"com"), 1, 1)])[:20],
    }
    for name, data in dns_seeds.items():
        write("fuzz_dns_question", name, data)

    def framed(message):
        return struct.pack("!H", len(message)) + message
    stream = b"".join(framed(m) for m in (dns_seeds["mixed_case_opt"], dns_seeds["compressed_pair"],
                                           dns_seeds["idn_cd_any"]))
    # cut count, bound byte, cuts (top bit: that piece twice), the stream
    write("fuzz_dns_stream", "prefix_alone_and_twice", bytes([3, 200]) + cuts(2, 0x8000 | 30, 60)[1:] + stream)
    write("fuzz_dns_stream", "small_bound", bytes([1, 10]) + cuts(40)[1:] + stream)
    write("fuzz_dns_stream", "byte_by_byte", bytes([7, 255]) + cuts(1, 2, 3, 4, 5, 6, 7)[1:] + stream)

    # The service's socket: a first byte (bit 0: the window reads; bits 1-3:
    # the number of cuts), the cuts, the stream.
    def message(kind, fields, version=1):
        return struct.pack("!IBB", 2 + len(fields), version, kind) + fields

    def text(value):
        value = value.encode() if isinstance(value, str) else value
        return struct.pack("!I", len(value)) + value

    def service_input(window, cut_places, stream):
        return bytes([(1 if window else 0) | (len(cut_places) << 1)]) + b"".join(
            struct.pack("!H", c) for c in cut_places) + stream

    hello = message(1, b"\1")
    operations = (hello
                  + message(6, struct.pack("!IB", 1, 2) + text("ads.example"))
                  + message(7, struct.pack("!IBI", 2, 1, 0) + text("a.example") + text("aa.example"))
                  + message(8, struct.pack("!IBI", 3, 1, 1) + text("b.example"))
                  + message(9, struct.pack("!IB", 4, 1) + text("ads.example"))
                  + message(10, struct.pack("!IBB", 5, 1, 1)))
    write("fuzz_service_reader", "operations", service_input(False, [3, 30, 31], operations))
    write("fuzz_service_reader", "operation_before_hello", service_input(False, [], operations[len(hello):]))
    write("fuzz_service_reader", "other_version_hello", service_input(False, [1], message(1, b"\7", version=7)))
    write("fuzz_service_reader", "too_long", service_input(False, [2], struct.pack("!I", 65537) + b"\1\6"))
    write("fuzz_service_reader", "truncated_text", service_input(False, [], hello + message(6, struct.pack("!IB", 1, 1) + struct.pack("!I", 99) + b"abc")))
    window = (message(2, b"\0\1" + text(""))
              + message(3, text("") + text("2026-07-18") + b"\0\1")
              + message(4, text("9点5分3秒") + text("curl (42)") + text("ads.example自定义黑名单") + text("已经屏蔽") + text("ads.example") + b"\0")
              + message(5, struct.pack("!BQII", 1, 1, 2, 0) + struct.pack("!I", 2) + text("a.example") + text("b.example"))
              + message(11, struct.pack("!IB", 1, 0)))
    write("fuzz_service_reader", "window_stream", service_input(True, [5, 40, 200], window))
    write("fuzz_service_reader", "refusal", service_input(True, [], message(2, b"\1\1" + text("你没有使用本软件的权限"))))

    write("fuzz_ini", "config", b"quenmira\nauto\n1\n[quenmira]\r\nauto=0\r\nupdate = \"1\"\r\n[other]\r\nauto=2\r\n")
    write("fuzz_ini", "new_section", b"Quenmira\nUPDATE\n0\n; comment\n[x]\nk=v")

    write("fuzz_update_body", "newer", b"2026-05-01\n2026-06-01 10:00@@New data is out.\r\nGet it.@@x")
    write("fuzz_update_body", "older", b"2026-05-01 12:00:00\n2026-05-01@@Old@@")
    write("fuzz_update_body", "two_parts", b"2026-05-01\n2027-01-01@@Only two")


if __name__ == "__main__":
    main()
