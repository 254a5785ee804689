#!/usr/bin/env python3
"""Generates the benchmark workloads for datev_lodas: realistic DATEV LODAS
ASCII import files, always the same bytes for the same seed.

    python3 bench/generate.py OUT [--only W1,W2,W3] [--seed N] [--force]

Each workload goes into its own folder OUT/W1, OUT/W2, OUT/W3, OUT/W4. OUT/Wn.stamp
records what was generated (a fingerprint of this script and its settings,
and the name and size of every file); a folder whose stamp still matches is
reused as it is. Summary files and log.txt that datev_lodas leaves in the top
folder of a workload are not part of it and do not spoil the reuse.

W1  20,000 files of 1 to 4 KB in 400 folders up to 6 levels deep, 200 groups
    (about 100 files share the header of a group), some rejected files and
    some files that are no candidates at all.
W2  4 files of 256 MiB in 2 groups.
W3  one 256 MiB hostile file: millions of "BeraterNr=" and "MandantenNr="
    without digits and "[Bewegungsdaten]" followed by ";", the real numbers and
    the marker line only near its end.
W4  W1's kind at a tenth of its size (2,000 files in 40 folders, 20 groups),
    for reading through the simulated file server bench/slowfs.
"""

import argparse
import hashlib
import json
import os
import random
import shutil
import sys

MIB = 1024 * 1024

W1_FILES = 20_000
W1_FOLDERS = 400
W1_MAX_DEPTH = 6
W1_GROUPS = 200
W1_OTHER_FILES = 200  # neither .csv nor .txt: never read
W1_REJECT_SHARE = 0.02
W4_SCALE = 10  # W4 is W1 divided by this
W2_FILES = 4
W2_FILE_SIZE = 256 * MIB
W3_FILE_SIZE = 256 * MIB

MONTHS = ["Januar", "Februar", "März", "April", "Mai", "Juni", "Juli", "August", "September", "Oktober",
          "November", "Dezember"]
PLACES = ["Görlitz", "Müllheim", "Düsseldorf", "Fürth", "Lüneburg", "Würzburg", "Köln", "Gießen", "Bautzen",
          "Zwickau", "Plauen", "Jena"]
COMPANIES = ["Müller & Söhne GmbH", "Bäckerei Schäfer KG", "Hößl Metallbau", "Grün Gärten GmbH", "Krüger Logistik",
             "Weiß Elektro", "Schröder Pflege gGmbH", "Ölmühle Jäger"]
SOURCES = ["Zeiterfassung", "Abwesenheiten", "Praemien", "Sachbezug", "Stunden", "Korrektur", "Einmalzahlungen",
           "Prämien"]
FOLDER_WORDS = ["Mandant", "Export", "Lohn", "2025", "Filiale", "Abrechnung", "Eingang", "Archiv", "Korrekturen",
                "Zeiterfassung", "Bonus", "Übertrag"]
ABSENCES = ["U", "K", "S", "F", "UU", "KK"]


class Producer:
    """One exporting tool: the way it writes the header of its import files."""

    def __init__(self, rng, encoding, newline):
        self.encoding = encoding  # "cp1252", "utf-8" or "utf-8-sig"
        self.newline = newline  # "\r\n" or "\n"
        self.types = rng.sample([1, 2, 10, 11, 21, 100], 2)  # record types: standard, calendar
        self.keys_short = rng.random() < 0.15  # only Ziel, BeraterNr and MandantenNr
        self.ziel = rng.choice(["LODAS", "LODAS", "Lodas"])
        self.datum = rng.choice(["TT.MM.JJJJ", "TT.MM.JJJJ", "TT/MM/JJJJ"])
        self.string_key = rng.choice(["Stringbegrenzer", "StringBegrenzer"])
        self.version_db = rng.choice([None, "1.2", "2.0"])
        self.order = rng.random() < 0.5  # numbers before or after the format keys

    def header(self, berater, mandant, comment, berater_key="BeraterNr=", mandant_key="MandantenNr="):
        nl = self.newline
        numbers = [berater_key + berater, mandant_key + mandant]
        lines = ["[Allgemein]", "Ziel=" + self.ziel]
        if self.keys_short:
            lines += numbers
        else:
            fmt = ["Version_SST=1.0"]
            if self.version_db:
                fmt.append("Version_DB=" + self.version_db)
            fmt += ["Feldtrennzeichen=;", "Zahlenkomma=,", "Datumsformat=" + self.datum, self.string_key + '="',
                    "Kommentarzeichen=*"]
            lines += numbers + fmt if self.order else fmt + numbers
        lines += ["* " + comment, "", "[Satzbeschreibung]",
                  f"{self.types[0]};u_lod_bwd_buchung_standard;abrechnung_zeitraum#bwd;pnr#bwd;la_eigene#bwd;"
                  "bs_nr#bwd;bs_wert_butab#bwd;",
                  f"{self.types[1]};u_lod_bwd_buchung_kalendarium;abrechnung_zeitraum#bwd;pnr#bwd;kalendertag#bwd;"
                  "as_kal#bwd;",
                  ""]
        text = nl.join(lines) + nl
        data = text.encode("cp1252" if self.encoding == "cp1252" else "utf-8")
        if self.encoding == "utf-8-sig":
            data = b"\xef\xbb\xbf" + data
        return data

    def date(self, month):
        return f"01.{month:02}.2025" if self.datum == "TT.MM.JJJJ" else f"01/{month:02}/2025"

    def record(self, rng, month):
        date = self.date(month)
        pnr = f"{rng.randrange(1, 400):05}"
        if rng.random() < 0.6:
            amount = rng.randrange(100, 500_000)
            sign = "-" if rng.random() < 0.05 else ""
            return (f"{self.types[0]};{date};{pnr};{rng.randrange(100, 999)};{rng.randrange(1, 3)};"
                    f"{sign}{amount // 100},{amount % 100:02};{self.newline}")
        day = rng.randrange(1, 29)
        return f'{self.types[1]};{date};{pnr};{day:02};"{rng.choice(ABSENCES)}";{self.newline}'

    def body(self, rng, month, size):
        """Records until the body holds at least `size` bytes."""
        parts, length = [], 0
        while length < size:
            line = self.record(rng, month).encode("ascii")
            parts.append(line)
            length += len(line)
        return b"".join(parts)

    def marker(self):
        return b"[Bewegungsdaten]" + self.newline.encode("ascii")


def random_producer(rng):
    encoding = rng.choices(["cp1252", "utf-8", "utf-8-sig"], weights=[6, 3, 1])[0]
    newline = "\r\n" if rng.random() < 0.75 else "\n"
    return Producer(rng, encoding, newline)


def berater_number(rng):
    digits = rng.randrange(4, 8)
    return f"{rng.randrange(10 ** (digits - 1) // 2, 10 ** digits):0{digits}}"


def mandant_number(rng):
    digits = rng.randrange(1, 6)
    number = rng.randrange(1, 10 ** digits)
    return f"{number:05}" if rng.random() < 0.6 else str(number)


# ---------------------------------------------------------------- W1


def w1_folders(rng, count=W1_FOLDERS):
    """`count` relative folder paths, at most 6 levels deep, one chain of full depth."""
    folders = []  # (path, depth)
    used = set()

    def add(parent, depth):
        while True:
            name = f"{rng.choice(FOLDER_WORDS)}_{rng.randrange(1000):03}"
            path = os.path.join(parent, name) if parent else name
            if path not in used:
                used.add(path)
                folders.append((path, depth))
                return path

    parent = ""
    for depth in range(1, W1_MAX_DEPTH + 1):
        parent = add(parent, depth)
    while len(folders) < count:
        choices = [("", 0)] + [f for f in folders if f[1] < W1_MAX_DEPTH]
        path, depth = rng.choice(choices)
        add(path, depth + 1)
    return [path for path, _ in folders]


def w1_groups(rng, count=W1_GROUPS):
    groups = []
    for i in range(count):
        producer = random_producer(rng)
        if i % 20 == 19:
            # Same numbers as an earlier group, another producer: a second
            # group under the same file name, and the header differs.
            berater, mandant = groups[rng.randrange(len(groups))][1:3]
        else:
            berater, mandant = berater_number(rng), mandant_number(rng)
        comment = f"{rng.choice(SOURCES)} {rng.choice(COMPANIES)}, Filiale {rng.choice(PLACES)}"
        groups.append((producer, berater, mandant, comment))
    return groups


def w1_file(rng, group, month, size, reject):
    producer, berater, mandant, comment = group
    if reject == "no_berater":
        header = producer.header("", mandant, comment)
    elif reject == "mandant_misspelled":
        header = producer.header(berater, mandant, comment, mandant_key="MandantNr=")
    else:
        header = producer.header(berater, mandant, comment)
    body = producer.body(rng, month, max(size - len(header) - 18, 40))
    if reject == "glued":
        # Data on the marker line: no line break follows the marker.
        return header + b"[Bewegungsdaten]" + body
    return header + producer.marker() + body


def generate_w1(folder, rng, scale=1):
    folders = w1_folders(rng, W1_FOLDERS // scale)
    for path in folders:
        os.makedirs(os.path.join(folder, path), exist_ok=True)
    groups = w1_groups(rng, W1_GROUPS // scale)
    names_used = set()
    rejects = ["glued", "no_berater", "mandant_misspelled"]
    for n in range(W1_FILES // scale):
        parent = rng.choice(folders)
        group = groups[rng.randrange(len(groups))]
        month = rng.randrange(1, 13)
        ext = ".txt" if rng.random() < 0.1 else ".csv"
        while True:
            name = f"{rng.choice(SOURCES)}_{MONTHS[month - 1]}_{rng.randrange(100000):05}{ext}"
            if (parent, name) not in names_used:
                names_used.add((parent, name))
                break
        reject = rng.choice(rejects) if rng.random() < W1_REJECT_SHARE else None
        data = w1_file(rng, group, month, rng.randrange(1024, 4097), reject)
        with open(os.path.join(folder, parent, name), "wb") as f:
            f.write(data)
    for n in range(W1_OTHER_FILES // scale):
        parent = rng.choice(folders)
        name = f"Lohnjournal_{n:04}" + rng.choice([".pdf", ".CSV", ".csv.bak", ".xlsx"])
        with open(os.path.join(folder, parent, name), "wb") as f:
            f.write(rng.randbytes(rng.randrange(512, 4096)))


# ---------------------------------------------------------------- W2


def write_large(path, head, chunk, last_record, size):
    """head, then `chunk` repeated, then whole lines of it and one last record
    made to measure, so that the file holds exactly `size` bytes and ends with
    a line break."""
    reserve = 128  # room for the last record
    with open(path, "wb") as f:
        f.write(head)
        left = size - len(head)
        while left - reserve >= len(chunk):
            f.write(chunk)
            left -= len(chunk)
        cut = chunk.rfind(b"\n", 0, left - reserve)
        lines = chunk[:cut + 1]
        f.write(lines)
        f.write(last_record(left - len(lines)))


def generate_w2(folder, rng):
    os.makedirs(folder, exist_ok=True)
    producers = [Producer(rng, "cp1252", "\r\n"), Producer(rng, "utf-8", "\n")]
    numbers = [("1234567", "00678"), ("29098", "42")]
    for i in range(W2_FILES):
        g = i // 2
        producer = producers[g]
        berater, mandant = numbers[g]
        month = 9 + i % 2
        header = producer.header(berater, mandant, f"Zeiterfassung {COMPANIES[g]}, Filiale {PLACES[g]}")
        chunk = producer.body(rng, month, MIB)
        nl = producer.newline.encode("ascii")
        fixed = f'{producer.types[1]};{producer.date(month)};00001;01;"'.encode("ascii")

        def last_record(length, fixed=fixed, nl=nl):
            return fixed + b"U" * (length - len(fixed) - 2 - len(nl)) + b'";' + nl

        sub = os.path.join(folder, f"Filiale_{g + 1}")
        os.makedirs(sub, exist_ok=True)
        write_large(os.path.join(sub, f"Zeiterfassung_{MONTHS[month - 1]}_{i + 1}.csv"), header + producer.marker(),
                    chunk, last_record, W2_FILE_SIZE)


# ---------------------------------------------------------------- W3

HOSTILE_LINES = [
    b"* BeraterNr=;MandantenNr=;[Bewegungsdaten];\r\n",
    b"* BeraterNr= 12345;MandantenNr= 00678;[Bewegungsdaten];00017;\r\n",
    b"* BeraterNr=x;MandantenNr=;[Bewegungsdaten];[Bewegungsdaten];\r\n",
    b"BeraterNr=BeraterNr=MandantenNr=MandantenNr=[Bewegungsdaten];\r\n",
    b"* Hinweis Filiale G\xf6rlitz: BeraterNr=;MandantenNr=;[Bewegungsdaten] ;\r\n",
    b"[Bewegungsdaten];10;01.10.2025;00017;101;1;151,50;BeraterNr=;\r\n",
]


def generate_w3(folder, rng):
    os.makedirs(folder, exist_ok=True)
    producer = Producer(rng, "cp1252", "\r\n")
    # The producer left both numbers empty in [Allgemein]; its notes repeat
    # the keys and the marker without usable values; the real header comes
    # last, right before the movement data.
    head = (b"[Allgemein]\r\nZiel=LODAS\r\nBeraterNr=\r\nMandantenNr=\r\nKommentarzeichen=*\r\n\r\n"
            b"[Hinweisdaten]\r\n")
    chunk = b"".join(rng.choice(HOSTILE_LINES) for _ in range(16_000))
    real = producer.header("4711", "00012", "Korrekturlauf Hößl Metallbau, Filiale Fürth") + producer.marker()
    records = producer.body(rng, 10, 64 * 1024)
    tail = real + records
    with open(os.path.join(folder, "Korrektur_Oktober.csv"), "wb") as f:
        f.write(head)
        left = W3_FILE_SIZE - len(head) - len(tail)
        while left >= len(chunk):
            f.write(chunk)
            left -= len(chunk)
        # Whole hostile lines, then one line of stars, up to the exact size.
        cut = chunk.rfind(b"\n", 0, left - 2)
        lines = chunk[:cut + 1]
        f.write(lines)
        f.write(b"*" * (left - len(lines) - 2) + b"\r\n")
        f.write(tail)


# ---------------------------------------------------------------- reuse

def generate_w4(folder, rng):
    generate_w1(folder, rng, scale=W4_SCALE)


GENERATORS = {"W1": generate_w1, "W2": generate_w2, "W3": generate_w3, "W4": generate_w4}


def is_run_output(rel):
    """Files that datev_lodas itself writes into the top folder."""
    return os.sep not in rel and (rel.startswith("Zusammenfassung") or rel == "log.txt")


def manifest(folder):
    entries = []
    for dirpath, _dirs, files in os.walk(folder):
        for name in files:
            full = os.path.join(dirpath, name)
            rel = os.path.relpath(full, folder)
            if not is_run_output(rel):
                entries.append((rel, os.path.getsize(full)))
    entries.sort()
    return entries


def fingerprint(workload, seed):
    with open(__file__, "rb") as f:
        source = f.read()
    return hashlib.sha256(source + f"|{workload}|{seed}".encode()).hexdigest()


def describe(entries):
    digest = hashlib.sha256("\n".join(f"{rel}\t{size}" for rel, size in entries).encode()).hexdigest()
    candidates = [(rel, size) for rel, size in entries if rel.endswith((".csv", ".txt"))]
    return {"manifest": digest, "files": len(candidates), "bytes": sum(size for _, size in candidates),
            "all_files": len(entries)}


def ensure(out, workload, seed, force):
    folder = os.path.join(out, workload)
    stamp_path = os.path.join(out, workload + ".stamp")
    wanted = fingerprint(workload, seed)
    if not force and os.path.isdir(folder) and os.path.isfile(stamp_path):
        with open(stamp_path) as f:
            stamp = json.load(f)
        if stamp.get("fingerprint") == wanted and describe(manifest(folder)) == stamp.get("content"):
            print(f"{workload}: reusing {folder}", file=sys.stderr)
            return
    print(f"{workload}: generating {folder}", file=sys.stderr)
    if os.path.exists(stamp_path):
        os.remove(stamp_path)
    shutil.rmtree(folder, ignore_errors=True)
    # Each workload has its own stream, so that one can be made alone.
    rng = random.Random(f"{seed}-{workload}")
    GENERATORS[workload](folder, rng)
    stamp = {"fingerprint": wanted, "content": describe(manifest(folder))}
    with open(stamp_path, "w") as f:
        json.dump(stamp, f, indent=1)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("out", help="folder that receives W1, W2, W3 and W4")
    parser.add_argument("--only", default="W1,W2,W3,W4", help="comma-separated workloads (default: all)")
    parser.add_argument("--seed", type=int, default=20251001)
    parser.add_argument("--force", action="store_true", help="generate even when the stamp matches")
    args = parser.parse_args()
    os.makedirs(args.out, exist_ok=True)
    for workload in args.only.split(","):
        if workload not in GENERATORS:
            parser.error(f"unknown workload {workload}")
        ensure(args.out, workload, args.seed, args.force)


if __name__ == "__main__":
    main()
