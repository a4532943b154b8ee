// Test support: the lines of a fake adb (a sh script) that answer a device
// shell line sent with its end marked (adb/shell_end.h) as a device shell
// does. After kUnmarkArguments, "$@" holds the command line as it was before
// it was marked (the last argument is the bare shell line) and `$m` the
// marker's token, empty for a command that was not marked; `end_marked N`
// prints the marker line with status N for a marked command (and nothing
// otherwise), as the device shell's echo does before adb exits 0.
#pragma once

namespace qlix_lib::test_support {

inline constexpr const char* kUnmarkArguments =
    "nl='\n'\n"
    "m=; last=; for a in \"$@\"; do last=$a; done\n"
    "case \"$last\" in *\"'~end''\"*\"' \\$?\") m=${last##*\\'~end\\'\\'}; m=${m%%\\'*};; esac\n"
    "if [ -n \"$m\" ]; then\n"
    "  line=${last#\\(}; line=${line%\"$nl); echo '~end''\"*}\n"
    "  n=$#; k=0\n"
    "  for a in \"$@\"; do\n"
    "    k=$((k+1))\n"
    "    if [ $k -lt $n ]; then set -- \"$@\" \"$a\"; else set -- \"$@\" \"$line\"; fi\n"
    "  done\n"
    "  shift $n\n"
    "fi\n"
    "end_marked() { [ -z \"$m\" ] || echo \"~end$m $1\"; }\n";

}  // namespace qlix_lib::test_support
