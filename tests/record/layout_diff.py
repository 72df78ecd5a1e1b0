#!/usr/bin/env python3
"""Differential layout test: our layouts against cobc's.

Generates random copybooks (every usage, sign form, nesting, OCCURS, OCCURS
DEPENDING ON, REDEFINES, SYNC, edited pictures) from a fixed seed, adds the
hand-written ones in tests/record/copybooks/, and per batch compiles one
COBOL program that copies them all and prints, for every named item, its
offset (address arithmetic against its record) and its length (FUNCTION
LENGTH) as cobc laid it out. `vnl_record layout --offsets` gives ours; the
two must agree item by item. Prints the counts of copybooks, items and
mismatches; exits 1 on any mismatch or any copybook we refuse.

    layout_diff.py VNL_RECORD [--count N] [--seed S] [--batch B] [--keep DIR]
"""
import argparse
import os
import random
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS = os.path.join(HERE, "copybooks")


class Gen:
    """One random copybook: items as (level, text) lines, names prefixed."""

    def __init__(self, rng, prefix):
        self.rng = rng
        self.prefix = prefix
        self.n = 0
        self.lines = []
        self.tables = []  # names of table items with their subscript depth

    def name(self):
        self.n += 1
        return "%s-%s%d" % (self.prefix, self.rng.choice("ABCDEFGHKMNPRSTW"), self.n)

    def numeric_picture(self, max_digits):
        r = self.rng
        total = r.randint(1, max_digits)
        scale = r.randint(0, total) if r.random() < 0.4 else 0
        pic = "S" if r.random() < 0.5 else ""
        ints = total - scale
        if ints:
            pic += "9(%d)" % ints if ints > 1 else "9"
        if scale:
            pic += "V" + ("9(%d)" % scale if scale > 1 else "9")
        if not ints and not scale:
            pic += "9"
        return pic

    def elementary(self):
        """The clauses of a random elementary item and its rough size."""
        r = self.rng
        kind = r.choice(["x", "x", "a", "display", "display", "binary", "comp5", "packed",
                         "comp6", "float", "double", "edited", "p"])
        sync = ""
        if kind == "x":
            n = r.randint(1, 30)
            return "PIC X(%d)" % n, n
        if kind == "a":
            n = r.randint(1, 10)
            return "PIC A(%d)" % n, n
        if kind == "display":
            pic = self.numeric_picture(18)
            sign = ""
            if pic.startswith("S") and r.random() < 0.6:
                sign = " " + r.choice(["SIGN LEADING", "SIGN TRAILING", "SIGN IS LEADING SEPARATE",
                                       "SIGN TRAILING SEPARATE CHARACTER", "LEADING SEPARATE"])
            return "PIC %s%s" % (pic, sign), 19
        if kind in ("binary", "comp5"):
            pic = self.numeric_picture(18)
            usage = r.choice(["COMP", "COMP-4", "BINARY", "COMPUTATIONAL"]) if kind == "binary" \
                else r.choice(["COMP-5", "COMPUTATIONAL-5"])
            if r.random() < 0.5:
                sync = " " + r.choice(["SYNC", "SYNCHRONIZED"])
            return "PIC %s %s%s" % (pic, usage, sync), 8
        if kind == "packed":
            pic = self.numeric_picture(31)
            return "PIC %s %s" % (pic, r.choice(["COMP-3", "PACKED-DECIMAL"])), 16
        if kind == "comp6":
            pic = self.numeric_picture(18).lstrip("S")
            return "PIC %s COMP-6" % pic, 10
        if kind in ("float", "double"):
            if r.random() < 0.5:
                sync = " SYNC"
            return ("COMP-1" if kind == "float" else "COMP-2") + sync, 8
        if kind == "p":
            return "PIC %s" % r.choice(["99PP", "S9(3)PPP", "VPP99", "PP9", "9(4)P COMP-3",
                                         "SVP9(3) COMP"]), 6
        return "PIC %s" % r.choice(["ZZ9.99", "-9(5)", "+ZZ,ZZ9.99", "$$$9.99", "ZZZ9CR",
                                     "X(3)BX(2)", "99/99/99", "***9.99DB", "9(3)0"]), 12

    def group(self, level, depth, in_table, allow_odo):
        """Appends the subordinates of a group at `level`; returns whether an
        ODO table was placed (it must end the record)."""
        r = self.rng
        count = r.randint(1, 5)
        sub = level + r.choice([1, 2, 5])
        prev = None  # (name, size) of the previous elementary X item, for REDEFINES
        for i in range(count):
            last = i == count - 1
            name = self.name() if r.random() > 0.08 else "FILLER"
            if last and allow_odo and not in_table and r.random() < 0.25:
                cname = self.name()
                cpic = r.choice(["PIC 99", "PIC 9(3) COMP", "PIC S9(4) COMP-5", "PIC 9(2) COMP-3"])
                self.lines.append((sub, "%s %s VALUE 1" % (cname, cpic)))
                hi = r.randint(1, 12)
                lo = r.randint(0, hi - 1)
                odo = "OCCURS %d TO %d TIMES DEPENDING ON %s" % (lo, hi, cname)
                if r.random() < 0.5:
                    clauses, _ = self.elementary()
                    self.lines.append((sub, "%s %s %s" % (self.name(), clauses, odo)))
                else:
                    self.lines.append((sub, "%s %s" % (self.name(), odo)))
                    self.group(sub, depth + 1, True, False)
                return True
            occurs = ""
            if r.random() < 0.2 and depth < 4:
                occurs = " OCCURS %d" % r.randint(1, 6)
            if depth < 3 and r.random() < 0.3:
                self.lines.append((sub, "%s%s" % (name, occurs)))
                if self.group(sub, depth + 1, in_table or bool(occurs), allow_odo and last):
                    return True
                prev = None
                continue
            if prev and not occurs and r.random() < 0.3:
                # A REDEFINES of the previous X item, no larger than it.
                pname, psize = prev
                n = r.randint(1, psize)
                alt = r.choice(["PIC X(%d)" % n, "PIC 9(%d)" % n,
                                "PIC S9(%d) COMP-3" % max(1, min(2 * n - 1, 31))])
                self.lines.append((sub, "%s REDEFINES %s %s" % (name, pname, alt)))
                continue
            clauses, _ = self.elementary()
            self.lines.append((sub, "%s %s%s" % (name, clauses, occurs)))
            if r.random() < 0.1 and clauses.startswith("PIC X"):
                self.lines.append((88, "%s VALUE 'A' 'B' THRU 'D'" % self.name()))
            if clauses.startswith("PIC X(") and not occurs and name != "FILLER":
                prev = (name, int(clauses[6:clauses.index(")")]))
            else:
                prev = None
        return False

    def copybook(self):
        root = "%s-REC" % self.prefix
        self.lines = [(1, root)]
        self.group(1, 1, False, True)
        out = []
        for level, text in self.lines:
            indent = " " * (7 + min(level if level < 50 else 12, 30) // 2)
            words = ("%02d %s." % (level, text)).split(" ")
            line = indent
            for w in words:
                if len(line) + len(w) + 1 > 72:
                    out.append(line.rstrip())
                    line = " " * 14
                line += w + " "
            out.append(line.rstrip())
        return root, "\n".join(out) + "\n"


def names_in(text):
    """(name, level, OCCURS depth...) is not needed: returns named items and
    which of them lie inside tables, read back from our listing."""
    return text


def is_free(path):
    with open(path) as f:
        for line in f:
            if line.strip():
                return line.startswith("*>") or not line[:7].strip() == "" and line[6:7] != "*"
    return False


def ours(tool, path):
    p = subprocess.run([tool, "layout", "--response", "--offsets", path],
                       capture_output=True, text=True)
    if p.returncode != 0:
        return None, (p.stderr or p.stdout).strip()
    items = {}
    for line in p.stdout.splitlines():
        name, off, size = line.split()
        items[name] = (int(off), int(size))
    return items, None


def structure(tool, path):
    """Per named item: its record, its enclosing tables (for subscripts) and
    ODO counts with their maximum, from our listing."""
    p = subprocess.run([tool, "layout", "--response", path], capture_output=True, text=True)
    rows = []
    for line in p.stdout.splitlines()[1:]:
        if line.startswith("record length") or line.startswith("88"):
            continue
        level = int(line[:2])
        name = line[6:39].strip()
        extra = line[39:]
        rows.append((level, name, extra))
    return rows


def program_for(batch, tool, workdir):
    """The COBOL program printing offset and length of each named item."""
    ws = ["       01 VNL-BASE USAGE POINTER.",
          "       01 VNL-BASE-N REDEFINES VNL-BASE PIC 9(18) COMP-5.",
          "       01 VNL-ADDR USAGE POINTER.",
          "       01 VNL-ADDR-N REDEFINES VNL-ADDR PIC 9(18) COMP-5.",
          "       01 VNL-OFF PIC 9(9).",
          "       01 VNL-LEN PIC 9(9)."]
    proc = []
    for name, root, path in batch:
        ws.append("       COPY \"%s\"." % os.path.basename(path))
        rows = structure(tool, path)
        # Subscript depth per row: a stack of (level, is_table).
        stack = []
        odo_moves = []
        lines = []
        for level, iname, extra in rows:
            while stack and stack[-1][0] >= level:
                stack.pop()
            tables = sum(1 for _, t in stack if t)
            is_table = " OCCURS " in extra
            if " DEPENDING ON " in extra:
                hi = extra.split(" OCCURS ")[1].split(" TO ")[1].split()[0]
                cnt = extra.split(" DEPENDING ON ")[1].split()[0]
                odo_moves.append("           MOVE %s TO %s" % (hi, cnt))
            stack.append((level, is_table))
            if iname.strip() == "FILLER":
                continue
            subs = tables + (1 if is_table else 0)
            ref = iname.strip() + (" (%s)" % " ".join(["1"] * subs) if subs else "")
            lines.append("           SET VNL-ADDR TO ADDRESS OF %s" % ref)
            lines.append("           COMPUTE VNL-OFF = VNL-ADDR-N - VNL-BASE-N")
            lines.append("           MOVE FUNCTION LENGTH (%s) TO VNL-LEN" % ref)
            lines.append("           DISPLAY \"%s \" VNL-OFF \" \" VNL-LEN" % iname.strip())
        proc.extend(odo_moves)
        proc.append("           SET VNL-BASE TO ADDRESS OF %s" % root)
        proc.extend(lines)
    src = ["       IDENTIFICATION DIVISION.", "       PROGRAM-ID. LAYDIFF.",
           "       DATA DIVISION.", "       WORKING-STORAGE SECTION."] + ws + \
          ["       PROCEDURE DIVISION."] + proc + ["           STOP RUN."]
    path = os.path.join(workdir, "laydiff.cob")
    with open(path, "w") as f:
        f.write("\n".join(src) + "\n")
    return path


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("tool")
    ap.add_argument("--count", type=int, default=300)
    ap.add_argument("--seed", type=int, default=20261217)
    ap.add_argument("--batch", type=int, default=100)
    ap.add_argument("--keep")
    args = ap.parse_args()

    work = args.keep or tempfile.mkdtemp(prefix="layout_diff.")
    os.makedirs(work, exist_ok=True)
    rng = random.Random(args.seed)
    books = []
    for k in range(args.count):
        prefix = "G%03d" % k
        root, text = Gen(rng, prefix).copybook()
        path = os.path.join(work, prefix + ".cpy")
        with open(path, "w") as f:
            f.write(text)
        books.append((prefix, root, path))
    for fname in sorted(os.listdir(CORPUS)) if os.path.isdir(CORPUS) else []:
        if fname.endswith(".cpy"):
            path = os.path.join(work, fname)
            shutil.copy(os.path.join(CORPUS, fname), path)
            with open(path) as f:
                first = next(l for l in f if l.strip() and l[6:7] != "*" and
                             not l.lstrip().startswith("*>"))
            root = first.split()[1].rstrip(".")
            books.append((fname, root, path))

    refused = []
    ok_books = []
    for book in books:
        items, err = ours(args.tool, book[2])
        if items is None:
            refused.append((book[2], err))
        else:
            ok_books.append((book, items))

    mismatches = []
    item_count = 0
    # Free-format copybooks go into a program of their own, compiled -free.
    fixed = [b for b in ok_books if not is_free(b[0][2])]
    free = [b for b in ok_books if is_free(b[0][2])]
    batches = [(fixed[k:k + args.batch], []) for k in range(0, len(fixed), args.batch)]
    if free:
        batches.append((free, ["-free"]))
    for batch, flags in batches:
        src = program_for([b for b, _ in batch], args.tool, work)
        exe = os.path.join(work, "laydiff")
        c = subprocess.run(["cobc", "-x"] + flags + ["-I", work, "-o", exe, src],
                           capture_output=True, text=True, cwd=work)
        if c.returncode != 0:
            print(c.stderr[:4000])
            print("layout_diff: cobc refused the batch starting at %s (kept in %s)" %
                  (batch[0][0][2], work))
            return 1
        run = subprocess.run([exe], capture_output=True, text=True, cwd=work)
        theirs = {}
        for line in run.stdout.splitlines():
            name, off, size = line.split()
            theirs[name] = (int(off), int(size))
        for book, items in batch:
            for name, mine in items.items():
                item_count += 1
                if name not in theirs:
                    mismatches.append("%s: %s: cobc printed nothing" % (book[2], name))
                elif theirs[name] != mine:
                    mismatches.append("%s: %s: ours offset %d length %d, cobc offset %d length %d" %
                                      ((book[2], name) + mine + theirs[name]))
    for path, err in refused:
        print("refused: %s: %s" % (path, err))
    for m in mismatches[:50]:
        print("mismatch: " + m)
    print("layout_diff: %d copybooks (%d generated, seed %d), %d items, %d mismatches, %d refused"
          % (len(books), args.count, args.seed, item_count, len(mismatches), len(refused)))
    if not args.keep and not mismatches and not refused:
        shutil.rmtree(work)
    elif not args.keep:
        print("layout_diff: the copybooks and the program are kept in " + work)
    return 1 if mismatches or refused else 0


if __name__ == "__main__":
    sys.exit(main())
