"""The mutants of one C++ source file, found through clang's syntax tree so
that only code is changed, never a comment or a string.

Each mutant is one textual change (start, end, replacement) of the file. A
change keeps the file's line count, so that the __LINE__ of every log line
stays where it was.
"""
import json
import re
import subprocess
from dataclasses import dataclass

COMPARISONS = {"==": "!=", "!=": "==", "<": "<=", "<=": "<", ">": ">=", ">=": ">"}
OP_NAMES = {"==": "eq->ne", "!=": "ne->eq", "<": "lt->le", "<=": "le->lt", ">": "gt->ge", ">=": "ge->gt"}
FUNCTION_KINDS = {"FunctionDecl", "CXXMethodDecl", "CXXConstructorDecl", "CXXDestructorDecl", "CXXConversionDecl"}
CALL_KINDS = {"CallExpr", "CXXMemberCallExpr"}
QUIET_WARNINGS = ["parentheses", "sign-compare", "type-limits", "bool-compare", "logical-not-parentheses",
                  "int-in-bool-context", "bool-operation", "tautological-compare", "address", "nonnull-compare",
                  "logical-op", "unused-value", "unused-variable", "unused-but-set-variable", "maybe-uninitialized",
                  "uninitialized", "duplicated-branches", "duplicated-cond", "stringop-truncation",
                  "format-truncation", "array-bounds", "stringop-overflow", "format-overflow", "nonnull",
                  "restrict", "use-after-free", "dangling-pointer", "free-nonheap-object", "stringop-overread",
                  "null-dereference", "return-type"]
TRANSPARENT = {"ImplicitCastExpr", "ConstantExpr", "ExprWithCleanups", "MaterializeTemporaryExpr",
               "CXXBindTemporaryExpr"}


@dataclass
class Mutant:
    file: str          # the file's name as the tables show it ("updater_run.cpp")
    line: int          # first line of the change
    function: str      # the enclosing function
    op: str
    start: int
    end: int
    replacement: str
    original: str      # the changed lines, before and after, spaces collapsed
    mutated: str
    anchor: tuple = None  # the innermost statement that holds the change
    whole: tuple = None   # the expression or statement that the change lies in
    occurrence: int = 1  # among mutants with the same key fields
    duplicates: int = 1  # how many share them
    # An entry of a constexpr table: its "constexpr" keyword (start, end),
    # which the build with every mutant compiled in turns into "const", and
    # the static_asserts that read the table there (start, end of each).
    unconst: tuple = None
    asserts: tuple = None

    def key(self):
        fn = self.function if self.duplicates == 1 else "%s#%d" % (self.function, self.occurrence)
        return (self.file, fn, self.op, self.original, self.mutated)


def collapse(text):
    return " ".join(text.split())


def _annotate_files(root):
    """Clang names a location's file only where it changes from the location
    printed before it; give every location its file."""
    current = [None]
    stack = [root]
    # Depth-first in document order: the order in which clang printed them.
    while stack:
        x = stack.pop()
        if isinstance(x, dict):
            if "offset" in x:
                if "file" in x:
                    current[0] = x["file"]
                x["_file"] = current[0]
            stack.extend(reversed(list(x.values())))
        elif isinstance(x, list):
            stack.extend(reversed(x))


def _skip_blank(text, i, end):
    """Past spaces and comments."""
    while i < end:
        if text[i].isspace():
            i += 1
        elif text.startswith("//", i):
            j = text.find("\n", i)
            i = end if j < 0 else j + 1
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            i = end if j < 0 else j + 2
        else:
            break
    return i


def _past_literal(text, i):
    """Past the string or character literal that starts at i."""
    j = i + 1
    while j < len(text) and text[j] != text[i]:
        j += 2 if text[j] == "\\" else 1
    return j + 1


def _close_paren(text, i):
    """The offset past the ")" that closes the "(" at or after i."""
    i = _skip_blank(text, i, len(text))
    if i >= len(text) or text[i] != "(":
        return None
    depth = 0
    while i < len(text):
        c = text[i]
        if c in "\"'":
            i = _past_literal(text, i)
            continue
        if text.startswith("//", i) or text.startswith("/*", i):
            i = _skip_blank(text, i, len(text))
            continue
        if c == "(":
            depth += 1
        elif c == ")":
            depth -= 1
            if depth == 0:
                return i + 1
        i += 1
    return None


class _Source:
    def __init__(self, path, text, name):
        self.path = path
        self.text = text
        self.name = name
        self.line_starts = [0] + [m.end() for m in re.finditer("\n", text)]

    def line_of(self, offset):
        lo, hi = 0, len(self.line_starts) - 1
        while lo < hi:
            mid = (lo + hi + 1) // 2
            if self.line_starts[mid] <= offset:
                lo = mid
            else:
                hi = mid - 1
        return lo + 1

    def plain(self, loc):
        """(offset, token length) of a location spelled in this file: the
        file's own text or a macro's argument, never a macro's body."""
        if not loc:
            return None
        if "offset" in loc:
            return (loc["offset"], loc.get("tokLen", 0)) if loc["_file"] == self.path else None
        spelling, expansion = loc.get("spellingLoc"), loc.get("expansionLoc")
        if spelling and expansion and expansion.get("isMacroArgExpansion") and spelling.get("_file") == self.path:
            return (spelling["offset"], spelling.get("tokLen", 0))
        return None

    def span(self, node):
        r = node.get("range") or {}
        b, e = self.plain(r.get("begin")), self.plain(r.get("end"))
        if b is None or e is None or e[0] + e[1] < b[0]:
            return None
        return (b[0], e[0] + e[1])

    def macro_end(self, loc):
        """Past the end of a macro's use in this file: its name, and its
        arguments when a "(" follows."""
        exp = (loc or {}).get("expansionLoc")
        if not exp or exp.get("_file") != self.path:
            return None
        end = exp["offset"] + exp.get("tokLen", 0)
        after = _skip_blank(self.text, end, len(self.text))
        if after < len(self.text) and self.text[after] == "(":
            return _close_paren(self.text, after)
        return end

    def loose_span(self, node):
        """A statement whose ends may lie in macros used in this file."""
        r = node.get("range") or {}
        b, e = r.get("begin") or {}, r.get("end") or {}
        start = self.plain(b)
        start = start[0] if start else ((b.get("expansionLoc") or {}).get("offset")
                                        if (b.get("expansionLoc") or {}).get("_file") == self.path else None)
        end = self.plain(e)
        end = end[0] + end[1] if end else self.macro_end(e)
        if start is None or end is None or end < start:
            return None
        return (start, end)

    def macro_call_span(self, node):
        """A statement that is one macro call in this file ("YLOG(...)")."""
        r = node.get("range") or {}
        b = r.get("begin") or {}
        exp = b.get("expansionLoc")
        if not exp or exp.get("isMacroArgExpansion") or exp.get("_file") != self.path:
            return None
        start = exp["offset"]
        if not re.match(r"[A-Za-z_]\w*", self.text[start:]):
            return None
        end = _close_paren(self.text, start + exp.get("tokLen", 0))
        return (start, end) if end is not None else None


def _strip(node):
    while node.get("kind") in TRANSPARENT and node.get("inner"):
        node = node["inner"][0]
    return node


def _literal(node):
    """(value, is char literal) of an integer or character literal operand."""
    n = _strip(node)
    if n.get("kind") == "IntegerLiteral":
        return int(n["value"]), False
    if n.get("kind") == "CharacterLiteral":
        return int(n["value"]), True
    if n.get("kind") == "UnaryOperator" and n.get("opcode") == "-" and n.get("inner"):
        m = _strip(n["inner"][0])
        if m.get("kind") == "IntegerLiteral":
            return -int(m["value"]), False
    return None


def _literal_text(value, original, is_char):
    if is_char or value < 0:
        return str(value)
    suffix = re.search(r"[uUlL]*$", original).group(0)
    if original.lower().startswith("0x"):
        return "0x%X%s" % (value, suffix)
    return "%d%s" % (value, suffix)


def _keep_lines(replacement, old):
    """Pads a replacement with the line breaks of the text it replaces."""
    return replacement + "\n" * (old.count("\n") - replacement.count("\n"))


class _Finder:
    def __init__(self, src):
        self.src = src
        self.found = {}
        self.anchor = None
        self.first_decl = None
        self.tables = {}  # a table's declaration id -> [name, "constexpr" span, its first use's anchor]
        self.static_asserts = []

    def add(self, node_fn, op, start, end, replacement, whole=None):
        text = self.src.text
        replacement = _keep_lines(replacement, text[start:end])
        if text[start:end] == replacement or (start, end, replacement) in self.found:
            return
        line_a = text.rfind("\n", 0, start) + 1
        line_b = text.find("\n", end)
        line_b = len(text) if line_b < 0 else line_b
        before = text[line_a:line_b]
        after = text[line_a:start] + replacement + text[end:line_b]
        self.found[(start, end, replacement)] = Mutant(
            self.src.name, self.src.line_of(start), node_fn, op, start, end, replacement, collapse(before),
            collapse(after), self.anchor, whole or (start, end))

    def text(self, a, b):
        return self.src.text[a:b]

    def condition(self, fn, cond):
        if not cond or "kind" not in cond:
            return
        # Negating an equality is its == <-> != mutant again.
        if _strip(cond).get("kind") == "BinaryOperator" and _strip(cond).get("opcode") in ("==", "!="):
            return
        s = self.src.span(cond)
        if s:
            self.add(fn, "negate", s[0], s[1], "!(" + self.text(*s) + ")")

    def binary(self, fn, node):
        opcode = node.get("opcode")
        inner = node.get("inner") or []
        if len(inner) != 2:
            return
        whole, lhs, rhs = self.src.span(node), self.src.span(inner[0]), self.src.span(inner[1])
        if not whole or not lhs or not rhs:
            return
        at = _skip_blank(self.src.text, lhs[1], rhs[0])
        if self.text(at, at + len(opcode)) != opcode or _skip_blank(self.src.text, at + len(opcode), rhs[0]) != rhs[0]:
            return
        if opcode in ("&&", "||"):
            other = "||" if opcode == "&&" else "&&"
            self.add(fn, "and->or" if opcode == "&&" else "or->and", at, at + 2, other, whole)
            self.add(fn, "drop-left", whole[0], whole[1], self.text(rhs[0], rhs[1]))
            self.add(fn, "drop-right", whole[0], whole[1], self.text(lhs[0], lhs[1]))
            return
        self.add(fn, OP_NAMES[opcode], at, at + len(opcode), COMPARISONS[opcode], whole)
        for operand in inner:
            lit = _literal(operand)
            s = self.src.span(operand)
            if lit is None or not s:
                continue
            value, is_char = lit
            for delta, op in ((1, "literal+1"), (-1, "literal-1")):
                self.add(fn, op, s[0], s[1], _literal_text(value + delta, self.text(*s), is_char), whole)

    def ret(self, fn, node):
        inner = node.get("inner") or []
        if not inner:
            return
        value = inner[0]
        if value.get("kind") == "ImplicitCastExpr" and value.get("castKind") != "IntegralCast":
            return
        lit = _literal(value)
        s = self.src.span(value)
        if lit is None or lit[1] or not s:
            return
        if lit[0] == 0:
            self.add(fn, "return0->-1", s[0], s[1], "-1")
        elif lit[0] == -1:
            self.add(fn, "return-1->0", s[0], s[1], "0")

    def statement(self, fn, stmt):
        """A call whose result the statement drops."""
        n = stmt
        while n.get("kind") in ("ExprWithCleanups",) and n.get("inner"):
            n = n["inner"][0]
        if n.get("kind") == "CStyleCastExpr" and n.get("castKind") == "ToVoid" and n.get("inner"):
            n = _strip(n["inner"][0])
        if n.get("kind") not in CALL_KINDS:
            return
        s = self.src.span(stmt) or self.src.macro_call_span(stmt)
        if s:
            self.add(fn, "delete-call", s[0], s[1], "(void)0")

    def statement_span(self, stmt):
        """A statement's text with its closing ";" (clang's range ends
        before it)."""
        s = self.src.span(stmt) or self.src.macro_call_span(stmt) or self.src.loose_span(stmt)
        if not s:
            return None
        kind = stmt.get("kind")
        if kind in ("CompoundStmt", "DeclStmt"):
            return s
        last = stmt
        while last.get("kind") in ("IfStmt", "ForStmt", "WhileStmt", "SwitchStmt", "CXXForRangeStmt",
                                   "CaseStmt", "DefaultStmt", "LabelStmt") and last.get("inner"):
            last = last["inner"][-1]
        ends_in_block = last is not stmt and last.get("kind") == "CompoundStmt"
        after = _skip_blank(self.src.text, s[1], len(self.src.text))
        if not ends_in_block and after < len(self.src.text) and self.src.text[after] == ";":
            return (s[0], after + 1)
        return s if self.src.text[s[1] - 1] in ";}" else None

    def walk(self, root):
        # (node, function, anchor, whether the node's children are statements)
        stack = [(root, None, None, False)]
        while stack:
            node, fn, anchor, stmts = stack.pop()
            if not isinstance(node, dict) or "kind" not in node:
                continue
            kind = node["kind"]
            if node.get("isImplicit"):
                continue
            if self.first_decl is None and kind.endswith("Decl") and kind != "TranslationUnitDecl":
                s = self.src.span(node)
                if s:
                    self.first_decl = s[0]
            if kind == "VarDecl" and fn is None and node.get("constexpr"):
                self.table(node)
            elif kind == "StaticAssertDecl" and fn is None:
                self.static_asserts.append(node)
            elif kind == "DeclRefExpr" and fn is not None and anchor is not None:
                t = self.tables.get((node.get("referencedDecl") or {}).get("id"))
                if t is not None and t[2] is None:
                    t[2] = anchor
            if kind in FUNCTION_KINDS and node.get("name") not in (None, "operator()"):
                # The compiler runs a constexpr function itself, where no
                # probe may stand: it is left as it is.
                fn = None if node.get("constexpr") else node["name"]
            inner = node.get("inner") or []
            if stmts and fn is not None and kind not in ("CaseStmt", "DefaultStmt", "LabelStmt", "NullStmt"):
                s = self.statement_span(node)
                if s:
                    anchor = (s[0], s[1], kind == "DeclStmt")
            self.anchor = anchor
            if fn is not None:
                if stmts:
                    self.statement(fn, node)
                self.visit(fn, kind, node, inner)
            holds = kind in ("CompoundStmt", "CaseStmt", "DefaultStmt", "LabelStmt")
            for i, child in reversed(list(enumerate(inner))):
                body = holds or (kind == "IfStmt" and i > (1 if node.get("hasInit") else 0)) or \
                    (kind in ("WhileStmt", "ForStmt") and i == len(inner) - 1) or (kind == "DoStmt" and i == 0)
                stack.append((child, fn, anchor, body))

    def table(self, node):
        """The entries of a constexpr table of records: each true or false
        in a row flips."""
        rows = (node.get("inner") or [{}])[0]
        if rows.get("kind") != "InitListExpr" or not all(
                r.get("kind") == "InitListExpr" for r in rows.get("inner") or [{}]):
            return
        begin = self.src.plain((node.get("range") or {}).get("begin"))
        if not begin or self.src.text[begin[0]:begin[0] + 9] != "constexpr":
            return
        self.tables[node["id"]] = [node["name"], (begin[0], begin[0] + 9), None]
        for row in rows["inner"]:
            for entry in row.get("inner") or []:
                e = _strip(entry)
                s = self.src.span(e)
                if e.get("kind") == "CXXBoolLiteralExpr" and s:
                    self.add(node["name"], "flip-entry", s[0], s[1], "false" if e.get("value") else "true")
                    self.found[(s[0], s[1], "false" if e.get("value") else "true")].table = node["id"]

    def finish_tables(self):
        """Each table's mutants get the anchor of the table's first use, its
        keyword and the static_asserts that read it."""
        def refers(node, ids):
            stack = [node]
            while stack:
                x = stack.pop()
                if isinstance(x, dict):
                    if x.get("kind") == "DeclRefExpr" and (x.get("referencedDecl") or {}).get("id") in ids:
                        return True
                    stack.extend(x.values())
                elif isinstance(x, list):
                    stack.extend(x)
            return False
        for tid, (name, keyword, anchor) in self.tables.items():
            asserts = tuple(s for s in (self.src.span(a) for a in self.static_asserts if refers(a, {tid})) if s)
            for m in self.found.values():
                if getattr(m, "table", None) == tid:
                    m.anchor, m.unconst, m.asserts = anchor, keyword, asserts
                    del m.table

    def visit(self, fn, kind, node, inner):
        if kind == "IfStmt" and not node.get("hasVar"):
            i = 1 if node.get("hasInit") else 0
            if i < len(inner):
                self.condition(fn, inner[i])
        elif kind == "WhileStmt" and not node.get("hasVar") and inner:
            self.condition(fn, inner[0])
        elif kind == "ForStmt" and len(inner) == 5:
            self.condition(fn, inner[2])
        elif kind == "DoStmt" and len(inner) == 2:
            self.condition(fn, inner[1])
        elif kind == "ConditionalOperator" and len(inner) == 3:
            self.condition(fn, inner[0])
        elif kind == "BinaryOperator" and node.get("opcode") in ("&&", "||", *COMPARISONS):
            self.binary(fn, node)
        elif kind == "ReturnStmt":
            self.ret(fn, node)


def _strip_comments(text):
    """The text with its comments as spaces, strings and characters kept."""
    out, i = [], 0
    while i < len(text):
        c = text[i]
        if c in "\"'":
            j = _past_literal(text, i)
            out.append(text[i:j])
            i = j
        elif text.startswith("//", i):
            j = text.find("\n", i)
            j = len(text) if j < 0 else j
            out.append(" ")
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = len(text) if j < 0 else j + 2
            out.append(" ")
            i = j
        else:
            out.append(c)
            i += 1
    return "".join(out)


def _one_line(text):
    return " ".join(_strip_comments(text).split())


def schema(text, found, ids, first_decl, probes):
    """The file with every mutant compiled in: yox_mutant_on(id) switches
    mutant id on (ids: mutant -> id), and without it the file does what it
    did. A mutant's code is its expression or statement with the one change;
    the original stays in place, with the others' switches inside, so that
    the lines keep their numbers. probes: anchor -> id of the statement
    probes (see probed)."""
    groups = {}
    for m in found:
        groups.setdefault(m.whole, []).append(m)
    inserts = []  # (offset, order, text); order: closers, then openers outer first
    for (ws, we), ms in groups.items():
        ops = {m.op for m in ms}
        branches = []
        for m in ms:
            mutated = text[ws:m.start] + m.replacement + text[m.end:we]
            if m.op == "delete-call":
                code = "(void)0"
            elif m.op == "drop-left" or m.op == "drop-right":
                code = "!!(%s)" % _one_line(mutated)
            else:
                code = "(%s)" % _one_line(mutated)
            branches.append("yox_mutant_on(%d) ? %s : " % (ids[id(m)], code))
        if "delete-call" in ops:
            head, tail = "(" + "".join(branches) + "(void)(", "))"
        elif "negate" in ops:
            head, tail = "(" + "".join(branches) + "!!(", "))"
        else:
            head, tail = "(" + "".join(branches) + "(", "))"
        inserts.append((ws, 2, -(we - ws), head))
        inserts.append((we, 0, ws, tail))
    # A table whose entries are switched at run time is no constant: it
    # becomes const, and the static_asserts that read it say nothing here.
    for m in found:
        if m.unconst:
            k0, k1 = m.unconst
            inserts.append((k0, 1, 0, "/*"))
            inserts.append((k1, 1, 0, "*/ const"))
            for a0, a1 in m.asserts or ():
                inserts.append((a0, 1, 0, "/*"))
                inserts.append((a1, 1, 0, '*/ static_assert(true, "")'))
    inserts = sorted(set(inserts), key=inserts.index)
    for (start, end, is_decl), pid in probes.items():
        if is_decl:
            inserts.append((start, 1, 0, "yox_mutant_probe(%d); " % pid))
        else:
            inserts.append((start, 1, 0, "{yox_mutant_probe(%d); " % pid))
            inserts.append((end, 0, 0, "}"))
    # A mutant that would not build alone is found apart; here the warnings
    # of mutated code must not stop the build.
    quiet = "".join('_Pragma("GCC diagnostic ignored \\"-W%s\\"") ' % w for w in QUIET_WARNINGS)
    inserts.append((first_decl, 3, 0,
                    quiet + 'extern "C" void yox_mutant_probe(int); extern "C" int yox_mutant_on(int); '))
    # At one offset: what closes first (inner ranges before outer), then the
    # declarations, the probes, and what opens (outer ranges before inner).
    rank = {3: 0, 1: 1, 2: 2}
    inserts.sort(key=lambda x: (x[0], 0, -x[2], 0) if x[1] == 0 else (x[0], 1, rank[x[1]], x[2]))
    out, at = [], 0
    for offset, _, _, piece in inserts:
        out.append(text[at:offset])
        out.append(piece)
        at = offset
    out.append(text[at:])
    return "".join(out)


def mutants(path, name, clang_args, clang="clang++"):
    """Every mutant of the file at path (named name in the tables), in file
    order, and the offset of its first declaration. clang_args: the file's
    compile flags (include paths, macros)."""
    out = subprocess.run([clang, *clang_args, "-fsyntax-only", "-Xclang", "-ast-dump=json", path],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=False)
    if out.returncode != 0:
        raise RuntimeError("clang cannot parse %s:\n%s" % (path, out.stderr.decode(errors="replace")[-4000:]))
    root = json.loads(out.stdout)
    del out
    _annotate_files(root)
    with open(path, encoding="utf-8") as f:
        text = f.read()
    finder = _Finder(_Source(path, text, name))
    finder.walk(root)
    finder.finish_tables()
    found = sorted(finder.found.values(), key=lambda m: (m.start, m.end, m.op, m.replacement))
    groups = {}
    for m in found:
        groups.setdefault((m.file, m.function, m.op, m.original, m.mutated), []).append(m)
    for group in groups.values():
        for i, m in enumerate(group, 1):
            m.occurrence, m.duplicates = i, len(group)
    return found, finder.first_decl
