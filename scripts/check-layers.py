#!/usr/bin/env python3
"""Checks the structure of the tree: that no include crosses a layer the
wrong way, that no files include each other in a circle, and that every
.cpp file starts with a comment of at least two lines saying what it holds
and why it is separate.

The library's layers, lowest first (a folder may include its own files and
those of the layers below it, never a layer beside or above it):

    foundation  <-  wire, platform  <-  message, loop  <-  transport  <-  connection

The public headers (kest/include/kest) include only each other and may be
included from anywhere.  The daemon (bus/) includes the library, never the
reverse.  The tools (tools/) include only the public headers and their own
files.  A circle is a set of files (a header and its .cpp counting as one)
that reach each other through their includes.

    scripts/check-layers.py [ROOT]

prints every wrong include, every circle and every .cpp file without its
comment, and exits 1 if there is any.
"""
import collections
import os
import re
import sys

LIBRARY_RANK = {
    'foundation': 0,
    'wire': 1,
    'platform': 1,
    'message': 2,
    'loop': 2,
    'transport': 3,
    'connection': 4,
}
SOURCE_DIRS = ('kest', 'bus', 'tools')
# What is still waiting to be untangled: each entry is allowed for now and
# must go once its cause is gone (an entry that no longer occurs is an error
# too, so that this list stays true).
KNOWN_WRONG_INCLUDES = set()
KNOWN_CIRCLES = [
    'bus/core/connections bus/core/transaction bus/driver/stats',
    'kest/connection/connection kest/connection/pending-call',
]
INCLUDE = re.compile(r'^\s*#\s*include\s+([<"])([^>"]+)[>"]')


def source_files(root):
    for top in SOURCE_DIRS:
        for dirpath, _, names in os.walk(os.path.join(root, top)):
            for name in sorted(names):
                if name.endswith(('.cpp', '.h', '.h.in', '.c')):
                    yield os.path.relpath(os.path.join(dirpath, name), root)


def area_of(path):
    """The layer or subsystem a file of the tree belongs to."""
    parts = path.split('/')
    if parts[0] == 'kest':
        if parts[1] == 'include':
            return 'public'
        if parts[1] in LIBRARY_RANK:
            return parts[1]
        return 'kest'
    return parts[0]


def resolve(root, including, text, angle):
    """The tree file an include names, or None for system and generated
    headers that are not in the tree."""
    candidates = []
    if angle:
        if text.startswith('kest/'):
            candidates.append(os.path.join('kest/include', text))
    else:
        candidates.append(os.path.join(os.path.dirname(including), text))
        if including.startswith('tools/'):
            candidates.append(os.path.join('tools', text))
        candidates.append(text)
        candidates.append(os.path.join('kest/include', text))
    for candidate in candidates:
        candidate = os.path.normpath(candidate)
        for name in (candidate, candidate + '.in'):
            if os.path.isfile(os.path.join(root, name)):
                return name
    return None


def wrong_include(source, target):
    """Why the include of `target` from `source` crosses a layer the wrong
    way, or None when it is allowed."""
    a, b = area_of(source), area_of(target)
    if b == 'public':
        return None
    if a == 'public':
        return 'a public header includes an internal one'
    if a == 'tools':
        return None if b == 'tools' else 'a tool includes an internal header'
    if a in LIBRARY_RANK:
        if b in ('bus', 'tools'):
            return 'the library includes the %s' % ('daemon' if b == 'bus' else 'tools')
        if b not in LIBRARY_RANK:
            return None
        if a == b or LIBRARY_RANK[b] < LIBRARY_RANK[a]:
            return None
        return '%s may not include %s' % (a, b)
    if a == 'bus':
        return 'the daemon includes the tools' if b == 'tools' else None
    return None


def starts_with_comment(path):
    with open(path, errors='replace') as f:
        first, second = f.readline(), f.readline()
    return first.startswith('// ') and second.startswith('//')


def unit(path):
    for suffix in ('.h.in', '.cpp', '.h', '.c'):
        if path.endswith(suffix):
            return path[:-len(suffix)]
    return path


def circles(graph):
    """The strongly connected sets of more than one unit (Tarjan)."""
    index, low, stack, on_stack, found = {}, {}, [], set(), []
    counter = [0]
    sys.setrecursionlimit(20000)

    def visit(v):
        index[v] = low[v] = counter[0]
        counter[0] += 1
        stack.append(v)
        on_stack.add(v)
        for w in sorted(graph[v]):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on_stack:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            component = []
            while True:
                w = stack.pop()
                on_stack.discard(w)
                component.append(w)
                if w == v:
                    break
            if len(component) > 1:
                found.append(sorted(component))

    for v in sorted(graph):
        if v not in index:
            visit(v)
    return sorted(found)


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), '..')
    root = os.path.abspath(root)
    problems = 0
    known_wrong = set()
    graph = collections.defaultdict(set)
    for source in source_files(root):
        if source.endswith('.cpp') and not starts_with_comment(os.path.join(root, source)):
            print('%s:1: does not start with a two-line comment saying what it holds' % source)
            problems += 1
        with open(os.path.join(root, source), errors='replace') as f:
            for number, line in enumerate(f, 1):
                m = INCLUDE.match(line)
                if not m:
                    continue
                angle, text = m.group(1) == '<', m.group(2)
                target = resolve(root, source, text, angle)
                if target is None:
                    if angle and text.startswith('kest/') and source.startswith('tools/'):
                        print('%s:%d: includes <%s>, which is not a public header' % (source, number, text))
                        problems += 1
                    continue
                why = wrong_include(source, target)
                if why and (source, target) in KNOWN_WRONG_INCLUDES:
                    known_wrong.add((source, target))
                elif why:
                    print('%s:%d: includes %s: %s' % (source, number, target, why))
                    problems += 1
                a, b = unit(source), unit(target)
                if a != b:
                    graph[a].add(b)
                graph[b]
    for source, target in sorted(KNOWN_WRONG_INCLUDES - known_wrong):
        print('%s no longer includes %s: remove it from KNOWN_WRONG_INCLUDES' % (source, target))
        problems += 1
    found = [' '.join(circle) for circle in circles(graph)]
    for circle in found:
        if circle in KNOWN_CIRCLES:
            print('known include circle: %s' % circle)
        else:
            print('include circle: %s' % circle)
            problems += 1
    for circle in KNOWN_CIRCLES:
        if circle not in found:
            print('include circle gone: %s: remove it from KNOWN_CIRCLES' % circle)
            problems += 1
    if problems:
        print('%d problem(s) in the include structure' % problems)
        return 1
    if known_wrong or any(c in KNOWN_CIRCLES for c in found):
        print('include structure: no new wrong include or circle (%d known ones left)'
              % (len(known_wrong) + sum(c in KNOWN_CIRCLES for c in found)))
    else:
        print('include structure: layers respected, no circles')
    return 0


if __name__ == '__main__':
    sys.exit(main())
