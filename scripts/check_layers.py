#!/usr/bin/env python3
"""Checks that no include runs upward through the client's layers, and that
no modules include each other in a circle.

Usage: scripts/check_layers.py [ROOT] [--graph | --libraries]

Reads the layer table cmake/layers.txt, assigns every library source under
the layered directories to its library, and fails (status 1, one line per
fault) when a source includes a header of a higher layer, or of another
library of its own layer, or when the modules (a .h and its .cpp are one
module) include each other in a circle. Every include form is resolved as
the compiler does with the root as the include path: "x.h" and "../d/x.h"
from the including file's directory first, then from the root; <d/x.h>
from the root. With --graph it prints the directory-to-directory include
graph instead (every pair once, with the number of includes), with
--libraries the library-to-library one.
Tests, test data, benchmarks and fuzz targets are not checked.
"""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*("([^"]+)"|<([^>]+)>)', re.M)
SKIP = re.compile(r'(_test|_bench|_fuzz)\.(cpp|h)$')


def read_table(root):
    table = []  # (layer, library, source) in file order
    with open(os.path.join(root, 'cmake', 'layers.txt')) as f:
        for line in f:
            line = line.split('#', 1)[0].split()
            if not line:
                continue
            layer, library, sources = int(line[0]), line[1], line[2:]
            for source in sources:
                table.append((layer, library, source))
    return table


def library_of(path, table):
    """(layer, library) of a source path relative to the root, or None."""
    stem, _ = os.path.splitext(path)
    for layer, library, source in table:  # modules first: most specific
        if stem == source:
            return layer, library
    best = None
    for layer, library, source in table:
        if os.path.dirname(path) == source:
            best = (layer, library)
    return best


def resolve(root, path, quoted, header):
    """The root-relative path of the file an include names, or None when it
    is none of the tree's (a system or generated header)."""
    bases = [os.path.dirname(path), ''] if quoted else ['']
    for base in bases:
        candidate = os.path.normpath(os.path.join(base, header))
        if candidate.startswith('..') or os.path.isabs(candidate):
            continue  # outside the tree
        if os.path.isfile(os.path.join(root, candidate)):
            return candidate.replace(os.sep, '/')
    return None


def module_of(path):
    return os.path.splitext(path)[0]


def circles(edges):
    """One circle per group of modules that reach each other (the strongly
    connected components of the graph, Tarjan's method), each as a way from
    the group's first module back to it, in a stable order."""
    index, low, on_stack, stack, found = {}, {}, set(), [], []
    counter = [0]

    def visit(v):
        index[v] = low[v] = counter[0]
        counter[0] += 1
        stack.append(v)
        on_stack.add(v)
        for w in sorted(edges.get(v, ())):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on_stack:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            group = []
            while True:
                w = stack.pop()
                on_stack.discard(w)
                group.append(w)
                if w == v:
                    break
            if len(group) > 1:
                found.append(sorted(group))

    for v in sorted(edges):
        if v not in index:
            visit(v)
    return [way_around(edges, set(group), group[0]) for group in sorted(found)]


def way_around(edges, members, start):
    """A shortest way through members from start back to start."""
    previous, frontier = {}, [start]
    while frontier:
        following = []
        for v in frontier:
            for w in sorted(edges.get(v, ())):
                if w == start:
                    way = [v]
                    while way[-1] != start:
                        way.append(previous[way[-1]])
                    return list(reversed(way)) + [start]
                if w in members and w not in previous:
                    previous[w] = v
                    following.append(w)
        frontier = following
    return [start, start]


def sources(root, table):
    dirs = sorted({s if os.path.isdir(os.path.join(root, s)) else os.path.dirname(s) for _, _, s in table})
    for d in dirs:
        for name in sorted(os.listdir(os.path.join(root, d))):
            if not name.endswith(('.cpp', '.h')) or SKIP.search(name):
                continue
            yield os.path.join(d, name)


def main(argv):
    args = [a for a in argv[1:] if not a.startswith('--')]
    root = args[0] if args else os.path.join(os.path.dirname(os.path.abspath(__file__)), '..')
    table = read_table(root)
    faults, graph, modules = [], {}, {}
    for path in sources(root, table):
        here = library_of(path, table)
        if here is None:
            faults.append('%s: in no layer of cmake/layers.txt' % path)
            continue
        with open(os.path.join(root, path)) as f:
            text = f.read()
        for _, quoted, angled in INCLUDE.findall(text):
            header = resolve(root, path, bool(quoted), quoted or angled)
            if header is None:
                continue  # generated or not ours
            if module_of(header) != module_of(path):
                modules.setdefault(module_of(path), set()).add(module_of(header))
            there = library_of(header, table)
            if there is None:
                continue
            if '--libraries' in argv:
                key = ('%d %s' % here, '%d %s' % there)
            else:
                key = (os.path.dirname(path), os.path.dirname(header))
            if key[0] != key[1]:
                graph[key] = graph.get(key, 0) + 1
            if there[0] > here[0] or (there[0] == here[0] and there[1] != here[1]):
                faults.append('%s (%s, layer %d) includes %s (%s, layer %d)' %
                              (path, here[1], here[0], header, there[1], there[0]))
    if '--graph' in argv or '--libraries' in argv:
        def order(item):
            return [(int(w) if w.isdigit() else 0, w) for w in (item[0][0] + ' ' + item[0][1]).split()]
        for (a, b), n in sorted(graph.items(), key=order):
            print('%-16s -> %-16s %d' % (a, b, n))
        return 0
    for fault in faults:
        print('upward include: ' + fault)
    found = circles(modules)
    for circle in found:
        print('include circle: ' + ' -> '.join(circle))
    if faults or found:
        return 1
    print('no include runs upward (%d layers), no modules include each other in a circle' %
          len({l for l, _, _ in table}))
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
