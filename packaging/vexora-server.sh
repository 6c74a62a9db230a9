#!/bin/sh
# The packaged command: the launcher serves the folder it is started in (the launcher alone
# would serve its own folder, /usr/lib/vexora-server). A -root= among the arguments, which
# come after, picks another folder.
exec /usr/lib/vexora-server/vexora-server -root="$PWD" "$@"
