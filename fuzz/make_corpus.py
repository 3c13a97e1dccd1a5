#!/usr/bin/env python3
"""Writes the seed inputs of the fuzz targets into fuzz/corpus/NAME/seed-*, and the
dictionaries fuzz/NAME.dict (words libFuzzer splices into inputs: the type codes, which the
relay compares as numbers, so coverage alone does not lead to their digits).

Seeds are small, valid or nearly valid inputs that start each target on the paths the relay
really takes. Inputs kept because they once found a fault are named otherwise and are left
alone. Run it again after changing a seed here.
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def cp949(text):
    return text.encode("cp949")


def header(msg_type, service=b"DY2", bank=b"04", resp=b"0000", seq=b"000123", user=b""):
    h = bytearray(b" " * 120)
    h[12:15] = service
    h[15:16] = b"1"
    h[16:26] = b"PARTYONE  "
    h[26:36] = b"PARTYTWO  "
    h[56:58] = bank
    h[58:65] = msg_type
    h[65:71] = seq
    h[71:79] = b"20240105"
    h[79:85] = b"093000"
    h[85:89] = resp
    h[96:96 + len(user)] = user
    return bytes(h)


def message(msg_type, body_len, **kw):
    body = bytearray(b"0" * body_len)
    return header(msg_type, **kw) + bytes(body)


def counted(text, capacity):
    return bytes([len(text)]) + text + b"\0" * (capacity - len(text))


def write(target, name, data):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "seed-" + name), "wb") as f:
        f.write(data)


def framing():
    ke = message(b"0810100", 230)
    write("framing", "one-350", b"\x00" + ke)
    write("framing", "one-370", b"\x01" + message(b"0710700", 250, service=b"VAS"))
    write("framing", "one-2070", b"\x02" + message(b"0110700", 1950, service=b"VAS"))
    unknown = header(b"ABCDEFG")
    write("framing", "unknown-then-350", b"\x03" + unknown + ke)
    nul = bytearray(ke)
    nul[3] = 0
    nul[200] = 0
    write("framing", "nul-bytes-cut", b"\x04" + bytes(nul) + ke[:200])
    write("framing", "three", b"\x07" + ke + message(b"0200300", 230) + message(b"0300800", 1950))


def header_target():
    write("header", "ke-350", message(b"0800100", 230))
    yer = bytearray(message(b"0200300", 230))
    yer[149:151] = b"14"
    write("header", "yer-14", bytes(yer))
    cut = bytearray(message(b"0200900", 230))
    cut[182:198] = cp949("가나다라마바사") + b"\xb0"  # a cut double-byte character at the end
    write("header", "cutfix", bytes(cut))
    write("header", "vas-2070", message(b"0300800", 1950, service=b"VAS"))
    write("header", "user-name", message(b"0810100", 230, user=b"     KER_CUSTOM_NAME01"))
    write("header", "short", message(b"0800100", 230)[:100])
    write("header", "unknown", header(b"ABCDEFG"))


def settings():
    config = bytearray(72)
    config[0:4] = struct.pack("<i", 10105)
    config[4:8] = struct.pack("<i", 10106)
    config[41:50] = counted(b"20240105", 8)
    config[52:56] = struct.pack("<i", 42)
    config[56] = 1
    config[60:64] = struct.pack("<i", 400)
    write("settings", "config", b"\x00" + bytes(config))
    write("settings", "config-64", b"\x00" + bytes(config[:64]))
    bad = bytearray(config)
    bad[41] = 200  # a length byte past its field
    bad[0:4] = struct.pack("<i", 70000)
    write("settings", "config-bad", b"\x00" + bytes(bad))
    write("settings", "server", b"\x01" + b"10.20.30.40" + b"\0" * 5)
    write("settings", "server-blank", b"\x01" + b" 10.20.30.40    ")
    banks = bytearray(1200)
    banks[0:24] = counted(b"04", 2) + counted(cp949("국민은행"), 20)
    banks[24:48] = counted(b"11", 2) + counted(cp949("농협"), 20)
    banks[48:72] = counted(b"04", 2) + counted(cp949("두번째"), 20)
    write("settings", "bank", b"\x02" + bytes(banks))
    codes = bytearray(10496)
    codes[0:41] = counted(b"00", 2) + counted(b"0000", 4) + counted(cp949("정상처리"), 32)
    codes[41:82] = counted(b"04", 2) + counted(b"4060", 4) + counted(b"", 32)
    codes[82:123] = counted(b"00", 2) + counted(b"4060", 4) + counted(cp949("계좌오류"), 32)
    write("settings", "errorcode", b"\x03" + bytes(codes))
    write("settings", "errorcode-short", b"\x03" + bytes(codes[:100]))


def ini():
    write("ini", "cp949", b"[Config]\r\nDataPath=" + cp949("/srv/설정") + b"\r\n")
    write("ini", "utf8-bom", b"\xef\xbb\xbf[Config]\nDataPath=/srv/\xec\x84\xa4\xec\xa0\x95\n")
    write("ini", "inbound",
          b"; relay settings\n[Config]\nDataPath=\"/srv/data\"\n\n[Inbound]\n"
          b"Allow=10.20.0.0/16, 192.0.2.7 2001:db8::/32\nListenAddress=192.0.2.1\nMaxConnections=64\n")
    write("ini", "no-final-eol", b"[inbound]\r\nmaxconnections = 3\r\n# comment\r\n[Other]\r\nx=1")
    write("ini", "empty", b"")


def inspect():
    ke = message(b"0800100", 230) + b"\r\n"
    write("inspect", "request", b"KE20240105.dat\n" + ke + ke[:100])
    write("inspect", "receive", b"KER20240105.dat\n" + message(b"0810100", 230, resp=b"4060") + b"\r\n")
    write("inspect", "response", b"V_KE_RSP20240105.dat\n" + message(b"0810100", 230, service=b"VAS") + b"xx")
    write("inspect", "typecode", b"0811100_20240105.dat\n" + message(b"0811100", 230) + b"\r\n")
    write("inspect", "unknown-kind", b"notes.txt\n" + message(b"0110700", 1950) + b"\r\n" + message(b"0810100", 230))
    write("inspect", "dump", b"x.bin\n" + cp949("한글") + b"\x00\x81\\\r\n\t\xff")


# Every type code the relay receives.
INBOUND_CODES = """
0100320 0110100 0110330 0110700 0110740 0111100 0112100 0113100 0115100 0117100 0119100
0200300 0200400 0200600 0200700 0200900 0200901 0210640 0210650 0210660 0210740 0210970
0210971 0300300 0300400 0300700 0300800 0300900 0310400 0310740 0310840 0400100 0410640
0610100 0610300 0610501 0610600 0610700 0611100 0612100 0614100 0617300 0619100 0710100
0710700 0800100 0800300 0800800 0810100 0810300 0810310 0811100
""".split()
REQUEST_PREFIXES = """
KE EX_RO EX_RC EX_RTO EX_RT EX_RSO EX_JQR ID ID_NEW AC IQ IQ_NEW JQ YE YEK YER_CR YER_NHR IX
IXK INQ V_RECVR V_TRSUMBR V_TRSUM V_YEK BO BOK BI P_JE JE EXRS EL_BD EX_DF EL_BDS EL_CUSK EX_RGK
""".split()
RECEIVE_PREFIXES = """
KER JER P_JER IDR IDR_NEW ACR IQR IQR_NEW INQR JQR YEKR YER YER_C IXKR IXR SPR SRR JPR JRR FRR
EXRS_R TESTCALL EX_ROR EX_RCR EX_RTR EX_RYR EX_RTOR EX_RSR EX_RSOR V_KE V_JE V_RECV V_TRSUMB
V_TRSUMR V_YER V_YEKR V_YERNew V_YEKRNew BOR BOKR TI BIR EL_BDR EX_DFR EL_BDSR EL_CUSR EL_CUSKR
EX_RGR EX_RGKR V_KE_RSP V_JE_RSP V_JUNGSAN_RSP
""".split()


def dictionary(target, words):
    with open(os.path.join(HERE, target + ".dict"), "w") as f:
        f.write("# Written by make_corpus.py\n")
        for w in words:
            f.write('"%s"\n' % w)


def dictionaries():
    codes = INBOUND_CODES + ["VAS", "DY2", "0000", "    "]
    dictionary("framing", codes)
    dictionary("header", codes)
    dictionary("inspect", codes + [p + "20240105.dat\\x0a" for p in REQUEST_PREFIXES + RECEIVE_PREFIXES]
               + ["0811100_20240105.dat\\x0a", "\\x0d\\x0a"])
    dictionary("ini", ["[Config]", "[Inbound]", "DataPath=", "Allow=", "ListenAddress=", "MaxConnections=",
                       "\\x0d\\x0a", "\\xef\\xbb\\xbf", "::ffff:", "/24"])


if __name__ == "__main__":
    dictionaries()
    framing()
    header_target()
    settings()
    ini()
    inspect()
