#!/usr/bin/env python3
"""Checks that the server's floors include only their own headers and those below them:
platform < transport < http < access, content < dispatch < runtime. The public header
(server/vexora_server.h) holds the records every floor shares; platform includes none of the
server's headers. Prints every include that runs upward and exits 1 when there is one."""
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
FLOOR = {'platform': 0, 'transport': 1, 'http': 2, 'access': 3, 'content': 3, 'dispatch': 4,
         'runtime': 5}
INCLUDE = re.compile(r'#include\s+"((?:server|platform)/[^"]+)"')


def floor_of(path):
    parts = pathlib.PurePosixPath(path).parts
    if parts[0] == 'platform':
        return 'platform'
    if parts[0] == 'server' and len(parts) > 2:
        return parts[1]
    return None  # the public header


def main():
    upward = []
    for source in sorted(list(ROOT.glob('platform/*')) + list(ROOT.glob('server/*/*'))):
        if source.suffix not in ('.cpp', '.h'):
            continue
        own = floor_of(source.relative_to(ROOT).as_posix())
        for number, line in enumerate(source.read_text().splitlines(), 1):
            match = INCLUDE.search(line)
            if not match:
                continue
            target = floor_of(match.group(1))
            if target is None and own == 'platform':
                upward.append(f'{source.relative_to(ROOT)}:{number}: platform includes {match.group(1)}')
            elif target is not None and target != own and FLOOR[target] >= FLOOR[own]:
                upward.append(f'{source.relative_to(ROOT)}:{number}: {own} includes {match.group(1)}')
    for line in upward:
        print(line)
    print(f'{len(upward)} upward includes')
    return 1 if upward else 0


if __name__ == '__main__':
    sys.exit(main())
