#!/usr/bin/env python3
"""Value round trips through a real COBOL program, for every usage and sign form.

One copybook holds a field of every usage and sign form. Requests: JSON
bodies become records with `vnl_record to-record --raw`; a program compiled
with cobc reads them and DISPLAYs every field as cobc sees it, which must be
the value the JSON gave. Responses: the same program MOVEs known values into
the fields and writes the records; `vnl_record to-json` must give those
values back. cobc is the only judge of the bytes.

    values_roundtrip.py VNL_RECORD
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
from decimal import Decimal

# (name, clauses, values): values are JSON literals (as text) or Python text.
FIELDS = [
    ("V-TEXT", "PIC X(12)", ['"Hello"', '""', '"with  spaces"', '"été ok"']),
    ("V-JUST", "PIC X(6) JUSTIFIED RIGHT", ['"ab"', '"abcdef"', '"x"', '""']),
    ("V-ALPHA", "PIC A(5)", ['"abc"', '"ABCDE"', '""', '"z"']),
    ("V-DISP", "PIC 9(5)", ["0", "99999", "12", "7"]),
    ("V-SDISP", "PIC S9(5)V99", ["-12.5", "99999.99", "-99999.99", "0.01"]),
    ("V-LEAD", "PIC S9(4) SIGN LEADING", ["-1234", "5678", "-1", "0"]),
    ("V-LSEP", "PIC S9(4) SIGN LEADING SEPARATE", ["-1234", "5678", "-1", "0"]),
    ("V-TSEP", "PIC S9(3)V9 SIGN TRAILING SEPARATE", ["-12.3", "99.9", "-0.1", "0"]),
    ("V-PRIGHT", "PIC 99PP", ["1200", "9900", "0", "100"]),
    ("V-PLEFT", "PIC SVPP99", ["-0.0012", "0.0099", "0", "0.0001"]),
    ("V-COMP", "PIC S9(4) COMP", ["-9999", "9999", "-1", "0"]),
    ("V-BIN", "PIC 9(9) BINARY", ["999999999", "0", "65536", "1"]),
    ("V-COMP4", "PIC S9(18) COMP-4", ["-999999999999999999", "999999999999999999", "-5", "0"]),
    ("V-BIN2", "PIC S9(2)V9 COMP", ["-9.9", "9.9", "0.1", "0"]),
    ("V-COMP5", "PIC S9(9)V99 COMP-5", ["-1234567.89", "9999999.99", "-0.01", "0"]),
    ("V-COMP5U", "PIC 9(4) COMP-5 SYNC", ["9999", "0", "256", "1"]),
    ("V-PACK", "PIC S9(7)V99 COMP-3", ["-1234567.89", "9999999.99", "-0.01", "0"]),
    ("V-PACKU", "PIC 9(6) PACKED-DECIMAL", ["123456", "0", "999999", "10"]),
    ("V-PACKBIG", "PIC S9(31) COMP-3",
     ["-1234567890123456789012345678901", "9999999999999999999999999999999", "-1", "0"]),
    ("V-COMP6", "PIC 9(5)V9 COMP-6", ["12345.6", "0", "99999.9", "0.1"]),
    ("V-FLOAT", "COMP-1", ["1.5", "-0.25", "0", "1024"]),
    ("V-DOUBLE", "COMP-2 SYNC", ["0.1", "-123456.789", "0", "2.5e10"]),
    ("V-BLANK", "PIC 9(3) BLANK WHEN ZERO", ["0", "123", "0", "5"]),
    ("V-TABLE", "PIC S9(3) COMP-3 OCCURS 3", ["[-1, 2, 3]", "[999, -999, 0]", "[0, 0, 0]",
                                                "[7, 8, 9]"]),
]
RECORDS = 4


def copybook():
    lines = ["       01 V-REC."]
    for name, clauses, _ in FIELDS:
        lines.append("          05 %s %s." % (name, clauses))
    return "\n".join(lines) + "\n"


def json_name(name):
    return name.lower().replace("-", "_")


def cobol_literal(field, value):
    if value.startswith('"'):
        text = json.loads(value)
        return '"%s"' % text if text else "SPACES"
    return value


def program(size):
    moves = []
    for k in range(RECORDS):
        moves.append("           INITIALIZE V-REC")
        for name, clauses, values in FIELDS:
            v = values[k]
            if v.startswith("["):
                for i, item in enumerate(json.loads(v)):
                    moves.append("           MOVE %s TO %s (%d)" % (item, name, i + 1))
            elif "e" in v and not v.startswith("\""):
                moves.append("           COMPUTE %s = %s" % (name, v.replace("e", " * 10 ** ")))
            else:
                moves.append("           MOVE %s TO %s" % (cobol_literal(name, v), name))
        moves.append("           WRITE OUT-REC FROM V-REC")
    # Numbers are shown through one edited item, so that every usage and
    # scale reads the same way (DISPLAY of a P-scaled or scaled COMP-5 item
    # shows its stored digits only).
    displays = []
    for name, clauses, _ in FIELDS:
        numeric = "9" in clauses and "COMP-1" not in clauses and "COMP-2" not in clauses
        refs = ["%s (%d)" % (name, i + 1) for i in range(3)] if "OCCURS" in clauses else [name]
        labels = ["%s(%d)" % (name, i + 1) for i in range(3)] if "OCCURS" in clauses else [name]
        for ref, label in zip(refs, labels):
            if numeric:
                displays.append("           MOVE %s TO V-EDIT" % ref)
                displays.append('           DISPLAY "%s=[" V-EDIT "]"' % label)
            else:
                displays.append('           DISPLAY "%s=[" %s "]"' % (label, ref))
    return """       IDENTIFICATION DIVISION.
       PROGRAM-ID. VALTRIP.
       ENVIRONMENT DIVISION.
       INPUT-OUTPUT SECTION.
       FILE-CONTROL.
           SELECT IN-FILE ASSIGN TO "in.dat" ORGANIZATION SEQUENTIAL.
           SELECT OUT-FILE ASSIGN TO "out.dat" ORGANIZATION SEQUENTIAL.
       DATA DIVISION.
       FILE SECTION.
       FD IN-FILE.
       01 IN-REC PIC X(%d).
       FD OUT-FILE.
       01 OUT-REC PIC X(%d).
       WORKING-STORAGE SECTION.
       COPY "VALS.cpy".
       01 EOF-FLAG PIC X VALUE "N".
       01 V-EDIT PIC -9(31).9(7).
       PROCEDURE DIVISION.
           OPEN INPUT IN-FILE
           PERFORM UNTIL EOF-FLAG = "Y"
             READ IN-FILE INTO V-REC
               AT END MOVE "Y" TO EOF-FLAG
               NOT AT END
                 DISPLAY "RECORD"
%s
             END-READ
           END-PERFORM
           CLOSE IN-FILE
           OPEN OUTPUT OUT-FILE
%s
           CLOSE OUT-FILE
           STOP RUN.
""" % (size, size, "\n".join("    " + d for d in displays), "\n".join(moves))


def expected_number(value):
    return Decimal(value)


def same(name, clauses, want, got):
    """Whether `got` (what cobc DISPLAYed, or our JSON value) is `want`."""
    if want.startswith('"'):
        text = json.loads(want)
        if "JUSTIFIED" in clauses:
            return got.strip() == text and got.rstrip() == got or got.rstrip() == text.rjust(6).rstrip()
        return got.rstrip() == text
    if "COMP-1" in clauses or "COMP-2" in clauses:
        g, w = float(got), float(want)
        return abs(g - w) <= abs(w) * (1e-6 if "COMP-1" in clauses else 1e-14)
    g = got.strip()
    try:
        return Decimal(g if g else "0") == Decimal(want)
    except ArithmeticError:
        return False


def main():
    tool = sys.argv[1]
    work = tempfile.mkdtemp(prefix="values_roundtrip.")
    with open(os.path.join(work, "VALS.cpy"), "w") as f:
        f.write(copybook())
    cpy = os.path.join(work, "VALS.cpy")
    offsets = subprocess.run([tool, "layout", "--offsets", cpy], capture_output=True, text=True,
                             check=True).stdout.split()
    size = int(offsets[2])
    failures = []
    # Requests: JSON -> our record -> cobc's DISPLAY.
    with open(os.path.join(work, "in.dat"), "wb") as out:
        for k in range(RECORDS):
            body = "{%s}" % ", ".join('"%s": %s' % (json_name(n), v[k]) for n, _, v in FIELDS)
            p = subprocess.run([tool, "to-record", cpy, "--raw"], input=body.encode(),
                               capture_output=True)
            if p.returncode != 0:
                failures.append("to-record refused %s: %s" % (body, p.stdout.decode()))
                out.write(b" " * size)
                continue
            assert len(p.stdout) == size
            out.write(p.stdout)
    src = os.path.join(work, "valtrip.cob")
    with open(src, "w") as f:
        f.write(program(size))
    subprocess.run(["cobc", "-x", "-I", work, "-o", os.path.join(work, "valtrip"), src],
                   check=True, cwd=work)
    run = subprocess.run([os.path.join(work, "valtrip")], capture_output=True, cwd=work)
    records = run.stdout.decode("utf-8", "replace").split("RECORD\n")[1:]
    checked = 0
    for k, text in enumerate(records):
        shown = {}
        for line in text.splitlines():
            key, _, rest = line.partition("=[")
            shown[key] = rest[:-1]
        for name, clauses, values in FIELDS:
            want = values[k]
            if want.startswith("["):
                for i, item in enumerate(json.loads(want)):
                    got = shown.get("%s(%d)" % (name, i + 1))
                    checked += 1
                    if got is None or not same(name, clauses, str(item), got):
                        failures.append("request %d %s(%d): sent %s, cobc shows %r" %
                                        (k, name, i + 1, item, got))
                continue
            got = shown.get(name)
            checked += 1
            if got is None or not same(name, clauses, want, got):
                failures.append("request %d %s: sent %s, cobc shows %r" % (k, name, want, got))
    # Responses: cobc's MOVEs -> record -> our JSON.
    data = open(os.path.join(work, "out.dat"), "rb").read()
    for k in range(RECORDS):
        rec = data[k * size:(k + 1) * size]
        p = subprocess.run([tool, "to-json", cpy], input=rec, capture_output=True)
        if p.returncode != 0:
            failures.append("response %d refused: %s" % (k, p.stdout.decode()))
            continue
        got = json.loads(p.stdout, parse_float=Decimal)
        for name, clauses, values in FIELDS:
            want = values[k]
            value = got[json_name(name)]
            checked += 1
            if want.startswith("["):
                ok = [Decimal(x) for x in value] == [Decimal(str(x)) for x in json.loads(want)]
            elif want.startswith('"'):
                text = json.loads(want)
                ok = value == (text.rjust(6) if "JUSTIFIED" in clauses and text else text)
            else:
                ok = same(name, clauses, want, str(value))
            if not ok:
                failures.append("response %d %s: cobc moved %s, we read %r" % (k, name, want, value))
    for f in failures:
        print(f)
    print("values_roundtrip: %d fields, %d records each way, %d values checked, %d failures" %
          (len(FIELDS), RECORDS, checked, len(failures)))
    if failures:
        print("kept in " + work)
        return 1
    shutil.rmtree(work)
    return 0


if __name__ == "__main__":
    sys.exit(main())
