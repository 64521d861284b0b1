#!/usr/bin/env python3
"""Checks that the public headers mark everything the shared library must
export: each function of namespace vekdor that is declared there and defined
elsewhere carries VEKDOR_EXPORT, and so does each class or struct with such a
member function. A missing mark would leave the function out of
libsentrel.so.1, and a program calling it would fail to link.

Usage: check_exports.py CLANG++ INCLUDE_DIR... -- HEADER...
Reads clang's syntax tree of a file that includes every HEADER; prints each
unmarked declaration and exits 1 when there is one."""

import json
import subprocess
import sys
import tempfile


def syntax_trees(compiler, include_dirs, headers):
    with tempfile.NamedTemporaryFile("w", suffix=".cpp") as unit:
        unit.write("".join(f"#include <{h}>\n" for h in headers))
        unit.flush()
        command = [compiler, "-std=c++17", "-fsyntax-only", "-Xclang", "-ast-dump=json",
                   "-Xclang", "-ast-dump-filter=vekdor"]
        command += [f"-I{d}" for d in include_dirs] + [unit.name]
        text = subprocess.run(command, check=True, capture_output=True, text=True).stdout
    decoder = json.JSONDecoder()
    position = text.find("{")
    while position >= 0:
        tree, position = decoder.raw_decode(text, position)
        yield tree
        position = text.find("{", position)


def marked(node):
    return any(child.get("kind") == "VisibilityAttr"
               for child in node.get("inner", []))


def defined_here(function):
    """Inline, constexpr, deleted, defaulted or with a body in the header."""
    return (function.get("inline") or function.get("constexpr")
            or function.get("explicitlyDeleted") or function.get("explicitlyDefaulted")
            or any(child.get("kind") == "CompoundStmt" for child in function.get("inner", [])))


FUNCTIONS = ("FunctionDecl", "CXXMethodDecl", "CXXConstructorDecl", "CXXDestructorDecl")


def unmarked(node, scope, seen):
    """Yields (qualified name, why) for each declaration under `node` that needs the mark."""
    if node.get("id") in seen:
        return
    seen.add(node.get("id"))
    kind = node.get("kind")
    name = node.get("name", "")
    if kind == "NamespaceDecl":
        if name == "detail":
            return  # internal helpers, inline by design
        for child in node.get("inner", []):
            yield from unmarked(child, scope + [name], seen)
    elif kind == "FunctionDecl" and not defined_here(node) and not marked(node):
        yield "::".join(scope + [name]), "function defined in the library"
    elif kind == "CXXRecordDecl" and node.get("completeDefinition") and not marked(node):
        members = [child for child in node.get("inner", [])
                   if child.get("kind") in FUNCTIONS and not child.get("isImplicit")
                   and not defined_here(child)]
        if members:
            yield "::".join(scope + [name]), "class with member functions defined in the library"


def main(argv):
    split = argv.index("--")
    compiler, include_dirs, headers = argv[1], argv[2:split], argv[split + 1:]
    seen = set()
    missing = [entry for tree in syntax_trees(compiler, include_dirs, headers)
               for entry in unmarked(tree, [], seen)]
    for name, why in missing:
        print(f"check_exports: {name} lacks VEKDOR_EXPORT ({why})", file=sys.stderr)
    return 1 if missing else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
