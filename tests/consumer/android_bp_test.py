#!/usr/bin/env python3
"""Android.bp's libquorvix_cdsp against the CMake target it mirrors.

Nothing here can run Soong, so this keeps the module from drifting: its sources, version script,
cflags, C++ standard, include folders, linker flags and shared libraries must be those of the CMake
target's device build. Each difference is printed as what Android.bp says and what CMake says.

Usage: android_bp_test.py <Android.bp> <cmake_target.txt written by tests/consumer/CMakeLists.txt>
"""
import collections
import json
import os
import re
import sys


def read_blueprint(path):
    """The cc_library_shared modules of a Blueprint file, by name (Blueprint is JSON-like: bare
    keys, // comments, trailing commas)."""
    text = open(path).read()
    text = re.sub(r'^\s*//.*$', '', text, flags=re.M)
    modules = {}
    for match in re.finditer(r'\bcc_library_shared\s*(\{.*?\n\})', text, flags=re.S):
        body = re.sub(r'^(\s*)(\w+)\s*:', r'\1"\2":', match.group(1), flags=re.M)
        body = re.sub(r',(\s*[\]}])', r'\1', body)
        module = json.loads(body)
        modules[module['name']] = module
    return modules


def read_cmake(path):
    values = {}
    for line in open(path):
        key, _, value = line.rstrip('\n').partition('=')
        values[key] = [v for v in value.split(';') if v] if key != 'source_dir' else value
    return values


def main():
    bp_path, cmake_path = sys.argv[1], sys.argv[2]
    modules = read_blueprint(bp_path)
    if 'libquorvix_cdsp' not in modules:
        print(f'{bp_path}: no cc_library_shared named libquorvix_cdsp')
        return 1
    bp = modules['libquorvix_cdsp']
    cm = read_cmake(cmake_path)
    top = cm['source_dir']

    def rel(paths):
        return sorted(os.path.relpath(p, top) for p in paths)

    def strip_genex(values):
        # $<BUILD_INTERFACE:x> is what the build itself uses; $<INSTALL_INTERFACE:...> is not.
        out = []
        for v in values:
            m = re.fullmatch(r'\$<BUILD_INTERFACE:(.*)>', v)
            if m:
                out.append(m.group(1))
            elif not v.startswith('$<INSTALL_INTERFACE:'):
                out.append(v)
        return out

    def own(values, platform):
        # Removes what the platform libraries bring, once per entry they bring it.
        left = collections.Counter(values) - collections.Counter(platform)
        return sorted(left.elements())

    platform_includes = strip_genex(cm['platform_include_dirs'])
    # The library's own options: those the project gives every target of this build are not.
    options = [o for o in cm['compile_options'] if o not in cm['build_options']]
    # The device build compiles the device's System library path in, where a host build has its own.
    definitions = [d for d in cm['compile_definitions'] if d not in cm['host_definitions']]
    definitions += cm['device_definitions']
    cflags = options + ['-D' + d for d in definitions]

    link_options = cm['link_options']
    scripts = [o.split('=', 1)[1] for o in link_options if o.startswith('-Wl,--version-script=')]
    ldflags = [o for o in link_options if not o.startswith('-Wl,--version-script=')]

    # CMake's link names of the platform libraries and their Soong modules.
    names = {'quorvix::liblog': 'liblog', 'dl': 'libdl', 'cdsprpc': 'libcdsprpc'}
    shared = []
    for lib in cm['link_libraries']:
        base = os.path.basename(lib)
        shared.append(names.get(lib, names.get(re.sub(r'^lib(.*)\.so$', r'\1', base), lib)))

    checks = [
        ('srcs', sorted(bp.get('srcs', [])), rel(cm['sources'])),
        ('version_script', [bp.get('version_script', '')], rel(scripts)),
        ('cflags', sorted(bp.get('cflags', [])), sorted(cflags)),
        ('cpp_std', [bp.get('cpp_std', '')], ['c++' + cm['cxx_standard'][0]]),
        ('export_include_dirs', sorted(bp.get('export_include_dirs', [])),
         rel(own(strip_genex(cm['export_include_dirs']), platform_includes))),
        ('local_include_dirs + export_include_dirs',
         sorted(bp.get('local_include_dirs', []) + bp.get('export_include_dirs', [])),
         rel(own(cm['include_dirs'], platform_includes))),
        ('ldflags', sorted(bp.get('ldflags', [])), sorted(ldflags)),
        ('shared_libs', sorted(bp.get('shared_libs', [])), sorted(shared)),
        ('vendor', [bp.get('vendor')], [True]),
    ]
    failed = 0
    for field, got, want in checks:
        if got != want:
            failed += 1
            missing = [w for w in want if w not in got]
            extra = [g for g in got if g not in want]
            diff = f'missing {missing}, not in CMake {extra}' if missing or extra else f'{got} vs {want}'
            print(f'{bp_path}: libquorvix_cdsp.{field} differs from the CMake target: {diff}. '
                  f'Change Android.bp (or the CMake target) so that both build the same library.')
    if not failed:
        print(f'Android.bp matches the CMake target ({len(bp["srcs"])} sources)')
    return 1 if failed else 0


if __name__ == '__main__':
    sys.exit(main())
