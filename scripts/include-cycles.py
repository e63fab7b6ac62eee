#!/usr/bin/env python3
"""Lists the include cycles between the module folders of the core, its packages, the crash
library and the collector.

A module folder is the folder that holds a source or header file (Source/System/Debug and
Source/System/Debug/Debug are two modules; so are Source/Packages/Tesral and each of its layer
folders, Source/Packages/Tesral/IO and Source/Packages/Tesral/IO/Layers among them). An edge
A -> B means that a file of A includes a header of B. Some modules use each other by design: each
edge of DESIGNED below closes such a cycle, and the script prints, for each, the shortest cycle
it closes with the include behind every step and the reason for the edge. A designed edge may
name the headers it stands for: an include of any other header of B from A is then an edge like
any other. Any cycle that remains once the designed edges are taken away is a layering fault: it
is printed and the script exits with status 1.

The assertion dispatch is held to a stricter rule, file by file: every module asserts, so the
dispatch (a header and its source file taken as one) must lie on no include cycle at all.

Usage: scripts/include-cycles.py [folder ...]   (default: Source Include quaver src)
"""
import collections
import os
import re
import sys

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

# The include paths of the build: the core's targets search Source and Include, the collector src
# and Shared, the crash library the project root and Source.
SEARCH_PATHS = ["Source", "Include", "src", "Shared", "."]

TESRAL = "Source/Packages/Tesral"
STREAMING = "Source/Packages/Streaming"

# The edges that close cycles by design, each with its reason, or with its reason and the only
# headers it may include.
DESIGNED = {
    ("Source/System/Debug", "Source/System/Memory"):
        "the error stack's entries and texts are blocks of the core heap, which asserts",
    ("Source/System/Debug", "Source/System/String"):
        "the error stack formats its texts with the bounded string functions, which assert",
    ("Source/System/Debug", "Source/System/Thread"):
        "each thread's error record lives in a thread-local storage slot",
    ("Source/System/Debug", "Include/Kestrave"):
        "the open-stream and thread leak registries are guarded by the core's mutex",
    ("Source/System/Memory", "Include/Kestrave"):
        "shared memory guards its table with the core's mutex, whose public header sits beside "
        "the heap-based shared strings",
    ("Source/System/Memory", "Source/Packages/Util"):
        "a shared-memory object is named by the MD5 digest of its path and size",
    ("Source/System/String", "Source/System/File"):
        "registering a source-path prefix makes the path absolute with the file API",
    ("Source/Platform/UrlLoading", "Source/Packages/URL"):
        "the URL loading layer carries the HTTP client's requests: it reports through the client's "
        "callbacks and result codes",
    # The archive library. Its layers, bottom up: Codecs, Format, ArchiveObject, the library's
    # base at the root (handles, globals, errors), IO, IO/Layers, Archive, Members, Repair,
    # Signatures, Enumerators.
    (f"{TESRAL}/ArchiveObject", f"{TESRAL}/Archive"): (
        "the archive object's teardown ends its write checkpoint and frees its name list",
        [f"{TESRAL}/Archive/Listfile.h", f"{TESRAL}/Archive/WriteCheckpoint.h"]),
    (f"{TESRAL}/ArchiveObject", f"{TESRAL}/IO"): (
        "the archive object holds a reference on its storage's stacked handle and releases it at "
        "teardown",
        [f"{TESRAL}/IO/StackedTesral.h"]),
    (f"{TESRAL}/IO/Layers", f"{TESRAL}/Members"): (
        "the delta layer finds its base file by name through the lookup chain of the open "
        "archives and reads it as a member",
        [f"{TESRAL}/Members/FileLookup.h", f"{TESRAL}/Members/FileRead.h"]),
    (f"{TESRAL}/Archive", f"{TESRAL}/Members"): (
        "a file created in an archive is handed out as a member handle, and the name list, the "
        "attributes, the write checkpoint's check and loose files are found and read through the "
        "member functions",
        [f"{TESRAL}/Members/FileLookup.h", f"{TESRAL}/Members/FileRead.h"]),
    (f"{TESRAL}/Archive", f"{TESRAL}/Repair"): (
        "a header or table whose MD5 fails while the archive opens is repaired on demand",
        [f"{TESRAL}/Repair/RepairOnDemand.h"]),
    # The streaming package. Its layers, bottom up: PartialFiles, Transport, Manifests, Storage,
    # Requests, FileLayer, Archives, and the front door at the root.
    (f"{STREAMING}/Transport", f"{STREAMING}/Manifests"): (
        "the transport takes the manifest's items (files, servers, server paths, transport "
        "settings) as its arguments; the store that holds them loads through the transport",
        [f"{STREAMING}/Manifests/ManifestItems.h"]),
    (f"{STREAMING}/Manifests", f"{STREAMING}/Storage"): (
        "the manifest store owns the storage tracker of its streamed files: it makes, starts and "
        "ends it",
        [f"{STREAMING}/Storage/StorageTracker.h"]),
    (f"{STREAMING}/FileLayer", STREAMING): (
        "the file layer answers from the package's shared state (the initialised flag, the "
        "installed queue, the manifest's entries) and its flush-on-close setting",
        [f"{STREAMING}/Streaming.h", f"{STREAMING}/StreamingInternal.h"]),
    (f"{STREAMING}/Archives", STREAMING): (
        "the archive support reads through the package's public requests and locality queries",
        [f"{STREAMING}/Streaming.h", f"{STREAMING}/StreamingInternal.h"]),
    # The collector.
    ("src/Archive", "src/Run"): (
        "the archiver packs the run's log bundle, whose output step calls it",
        ["src/Run/LogBundle.h"]),
    ("src/Report", "src/Run"): (
        "the report is written from the run's log bundle, whose output step calls it",
        ["src/Run/LogBundle.h"]),
}

# Files (a header and its source file as one) that must lie on no include cycle.
NO_CYCLE = {
    "Source/System/Debug/Assert": "the assertion dispatch, which every module uses",
}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
SOURCE_SUFFIXES = (".h", ".hpp", ".c", ".cc", ".cpp")


def resolve(including, name):
    """The project-relative path of an included header, or None for one outside the tree."""
    candidates = [os.path.join(os.path.dirname(including), name)]
    candidates += [os.path.join(base, name) for base in SEARCH_PATHS]
    for candidate in candidates:
        candidate = os.path.normpath(candidate)
        if os.path.isfile(os.path.join(ROOT, candidate)):
            return candidate
    return None


def includes(folders):
    """Every (file, included header) pair of the tree below the folders, in a stable order."""
    for folder in folders:
        for directory, subfolders, names in os.walk(os.path.join(ROOT, folder)):
            subfolders.sort()
            for name in sorted(names):
                if not name.endswith(SOURCE_SUFFIXES):
                    continue
                path = os.path.relpath(os.path.join(directory, name), ROOT)
                with open(os.path.join(ROOT, path), encoding="utf-8", errors="replace") as text:
                    for line in text:
                        match = INCLUDE.match(line)
                        header = match and resolve(path, match.group(1))
                        if header:
                            yield path, header


def graph_of(pairs, node, designed=None):
    """Edges between the nodes that node() gives: {(from, to): "file includes header"}. With
    designed, an edge is left out when it is designed and every include behind it names a header
    the design allows (the first include of another header then stands for the edge)."""
    edges = {}
    for path, header in pairs:
        source, target = node(path), node(header)
        if source == target:
            continue
        design = designed.get((source, target)) if designed else None
        if design is not None and (isinstance(design, str) or header in design[1]):
            continue
        edges.setdefault((source, target), f"{path} includes {header}")
    return edges


def reason_of(design):
    return design if isinstance(design, str) else design[0]


def successors(edges):
    graph = collections.defaultdict(set)
    for source, target in edges:
        graph[source].add(target)
    return graph


def shortest_path(graph, start, goal):
    """The modules from start to goal along the edges, or None."""
    before = {start: None}
    queue = collections.deque([start])
    while queue:
        node = queue.popleft()
        if node == goal:
            path = []
            while node is not None:
                path.append(node)
                node = before[node]
            return path[::-1]
        for successor in sorted(graph.get(node, ())):
            if successor not in before:
                before[successor] = node
                queue.append(successor)
    return None


def simple_cycles(graph):
    """Every elementary cycle, each once, starting at its smallest node."""
    cycles = []

    def walk(start, node, path, on_path):
        for successor in sorted(graph.get(node, ())):
            if successor == start:
                cycles.append(list(path))
            elif successor > start and successor not in on_path:
                on_path.add(successor)
                path.append(successor)
                walk(start, successor, path, on_path)
                path.pop()
                on_path.discard(successor)

    for start in sorted(graph):
        walk(start, start, [start], {start})
    return cycles


def print_cycle(title, cycle, edges):
    print(title + " -> ".join(cycle + [cycle[0]]))
    for index, node in enumerate(cycle):
        print(f"    {edges[(node, cycle[(index + 1) % len(cycle)])]}")


def main(argv):
    folders = argv[1:] or ["Source", "Include", "quaver", "src"]
    pairs = list(includes(folders))
    edges = graph_of(pairs, os.path.dirname)
    graph = successors(edges)
    faults = 0

    for (source, target), design in DESIGNED.items():
        path = shortest_path(graph, target, source) if (source, target) in edges else None
        if path is None:
            print(f"designed edge {source} -> {target} closes no cycle any more")
            continue
        print_cycle("designed cycle: ", [source] + path[:-1], edges)
        print(f"    reason: {reason_of(design)}")

    rest = graph_of(pairs, os.path.dirname, DESIGNED)
    for cycle in simple_cycles(successors(rest)):
        print_cycle("cycle: ", cycle, rest)
        faults += 1

    units = graph_of(pairs, lambda path: os.path.splitext(path)[0])
    unit_graph = successors(units)
    for unit, what in NO_CYCLE.items():
        for successor in sorted(unit_graph.get(unit, ())):
            path = shortest_path(unit_graph, successor, unit)
            if path:
                print_cycle(f"cycle through {what}: ", [unit] + path[:-1], units)
                faults += 1
                break

    if faults:
        print(f"{faults} include cycle(s) that the design does not make")
        return 1
    print("no other include cycle")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
